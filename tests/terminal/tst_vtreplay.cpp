#include "core/terminal/ansitexthelper.h"
#include "core/terminal/vtscreen.h"
#include "tests/support/testenv.h"
#include "tests/terminal/screendump.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

// Output of real programs, recorded once in an 80x24 tmux pane
// (fixtures/record.sh), replayed through the UTF-8 decoder and the screen,
// and compared with what tmux showed at each checkpoint: text, history and
// cursor. Where the screen differs from tmux on purpose, the recordings stay
// clear of it: they hold no wide or combining characters, and colours (tmux
// erases with the current background, the screen with default blanks) are
// not compared. Sequences outside the screen's set (htop's erase-characters,
// vim's and less's queries and key modes) do occur and leave no trace here.
namespace {

QByteArray resource(const QString &name)
{
    QFile file(QStringLiteral(":/replay/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QStringList withoutTrailingBlankLines(QStringList lines)
{
    while (!lines.isEmpty() && lines.constLast().trimmed().isEmpty())
        lines.removeLast();
    return lines;
}

struct Checkpoint {
    qsizetype offset = -1;
    int x = 0;
    int y = 0;
    bool alt = false;
    int history = 0;
    QStringList lines;
};

Checkpoint readCheckpoint(const QByteArray &data)
{
    Checkpoint check;
    QStringList lines = QString::fromUtf8(data).split(u'\n');
    static const QRegularExpression header(
        QStringLiteral("^offset=(\\d+) cursor=(\\d+),(\\d+) alt=([01]) history=(\\d+)$"));
    const QRegularExpressionMatch match = header.match(lines.value(0));
    if (!match.hasMatch())
        return check;
    check.offset = match.captured(1).toLongLong();
    check.x = match.captured(2).toInt();
    check.y = match.captured(3).toInt();
    check.alt = match.captured(4) == QLatin1String("1");
    check.history = match.captured(5).toInt();
    lines.removeFirst();
    // tmux keeps trailing blanks where a program wrote spaces; the screen
    // does not.
    for (QString &line : lines) {
        qsizetype end = line.size();
        while (end > 0 && line.at(end - 1) == u' ')
            --end;
        line.truncate(end);
    }
    check.lines = withoutTrailingBlankLines(lines);
    return check;
}

} // namespace

class TestVtReplay : public QObject {
    Q_OBJECT
private slots:
    void replay_data();
    void replay();
};

void TestVtReplay::replay_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<int>("checkpoint");
    QTest::addColumn<int>("chunk");

    const QList<QPair<const char *, int>> recordings = {{"bash", 4}, {"vim", 4}, {"less", 4}, {"htop", 3}};
    for (const auto &[program, checkpoints] : recordings) {
        for (int n = 1; n <= checkpoints; ++n) {
            // Odd chunk sizes cut escape sequences and UTF-8 characters apart.
            for (const int chunk : {4096, 7, 1})
                QTest::addRow("%s %d in %d-byte chunks", program, n, chunk) << QString::fromLatin1(program) << n
                                                                             << chunk;
        }
    }
}

void TestVtReplay::replay()
{
    QFETCH(QString, program);
    QFETCH(int, checkpoint);
    QFETCH(int, chunk);

    const QByteArray bytes = resource(program + QStringLiteral(".bin"));
    QVERIFY(!bytes.isEmpty());
    const Checkpoint check = readCheckpoint(resource(QStringLiteral("%1.%2.txt").arg(program).arg(checkpoint)));
    QVERIFY(check.offset > 0 && check.offset <= bytes.size());

    VtScreen screen;
    screen.setSize(80, 24);
    QByteArray pending;
    for (qsizetype pos = 0; pos < check.offset; pos += chunk) {
        const QByteArrayView piece = QByteArrayView(bytes).sliced(pos, std::min<qsizetype>(chunk, check.offset - pos));
        screen.feed(AnsiTextHelper::decodeUtf8Incremental(&pending, piece));
    }
    QVERIFY(pending.isEmpty());

    QCOMPARE(screen.altScreenShown(), check.alt);
    // tmux hides the history while the alternate screen is shown.
    const QString text = check.alt ? screen.visibleText() : screen.snapshotText();
    QCOMPARE(withoutTrailingBlankLines(text.split(u'\n')), check.lines);
    if (!check.alt)
        QCOMPARE(screen.historyCount(), check.history);
    // tmux reports a cursor waiting to wrap on the last column.
    QCOMPARE(std::min(screen.cursorX(), screen.cols() - 1), check.x);
    QCOMPARE(screen.cursorY(), check.y);
}

VORLEX_TEST_MAIN(TestVtReplay)
#include "tst_vtreplay.moc"
