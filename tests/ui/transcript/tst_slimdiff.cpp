/*
 * Checks the diff counting and the slim diff widget against git itself, against hand-written diffs
 * and against rendered pixels. One group of data rows goes through a temporary repository, where
 * git's output and numstat are the reference for both the counters and the view's line numbers.
 * Another group flattens the view's rows to text and compares them whole. The remaining tests
 * measure heights and compare grabbed images to see how text direction affects painting. The
 * repository is shared by the git rows and has to be initialised before they run.
 */
#include "core/git/textdiff.h"
#include "tests/support/testenv.h"
#include "ui/transcript/chatslimdiffview.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace {

using Line = ChatSlimDiffView::Line;

// Numbering starts at 1, so index 9 holds "prefix 10", and an entry's number matches its line in a
// written file until something is inserted.
QStringList numbered(int count, const QString &prefix)
{
    QStringList lines;
    for (int i = 1; i <= count; ++i)
        lines << QStringLiteral("%1 %2").arg(prefix).arg(i);
    return lines;
}

QString rowsOf(const QList<Line> &lines)
{
    // Indexed directly by the row's kind, so the order must follow the enum's values, and a new
    // kind needs an entry here before it may reach this helper.
    static const char *const kinds[] = {"+", "-", " ", "@", "~"};
    QStringList out;
    for (const Line &line : lines)
        out << QStringLiteral("%1%2|%3|%4|%5")
                   .arg(QLatin1String(kinds[line.kind]))
                   .arg(line.text)
                   .arg(line.oldLine)
                   .arg(line.newLine)
                   .arg(line.hiddenCount);
    return out.join(QLatin1Char('\n'));
}

} // namespace

// Qt Test runs initTestCase() first and, if it fails, none of the tests. It pairs each test with
// the slot of the same name plus _data, so the two must be renamed together.
class TestSlimDiff : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void gitDiffs_data();
    void gitDiffs();
    void rows_data();
    void rows();
    void heights();
    void rightToLeftReadsLeftToRight_data();
    void rightToLeftReadsLeftToRight();
    void sentenceReadsInItsOwnDirection_data();
    void sentenceReadsInItsOwnDirection();

private:
    QString git(const QStringList &args);
    void writeFile(const QString &name, const QStringList &lines);
    QTemporaryDir m_repo;
};

// Runs git in the temporary repository and waits for it. A null string means failure and an empty
// one means success without output, so callers test isNull() where silence is normal.
QString TestSlimDiff::git(const QStringList &args)
{
    QProcess process;
    process.setWorkingDirectory(m_repo.path());
    // The identity lets commit work on a machine with no git configuration, and autocrlf is turned
    // off so that line endings stay as written.
    process.start(QStringLiteral("git"), QStringList{QStringLiteral("-c"), QStringLiteral("user.name=t"),
                                                     QStringLiteral("-c"), QStringLiteral("user.email=t@example.org"),
                                                     QStringLiteral("-c"), QStringLiteral("core.autocrlf=false")}
                                             + args);
    // waitForFinished() is also false when git could not be started, so a missing git ends here
    // just as a timeout of 30 seconds does.
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        qWarning() << args << process.readAllStandardError();
        return QString();
    }
    QString out = QString::fromUtf8(process.readAllStandardOutput());
    // Keeps successful empty output apart from the null string that stands for failure.
    return out.isNull() ? QStringLiteral("") : out;
}

// Ends the last line with a line feed too, so git adds no "No newline at end of file" marker to
// the diffs.
void TestSlimDiff::writeFile(const QString &name, const QStringList &lines)
{
    QFile file(QDir(m_repo.path()).filePath(name));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
}

void TestSlimDiff::initTestCase()
{
    QVERIFY(m_repo.isValid());
    // A quiet init prints nothing, so only the null check can tell success from failure.
    QVERIFY(!git({QStringLiteral("init"), QStringLiteral("-q")}).isNull());
}

// git's own diff of a file: every row names the line of the old or new file
// it shows, and the counts match git's numstat.
void TestSlimDiff::gitDiffs_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QStringList>("changed");

    QStringList sql = numbered(30, QStringLiteral("SELECT"));
    QStringList sqlAfter = sql;
    sql.insert(9, QStringLiteral("-- x"));
    QTest::newRow("SQL comment line removed") << sql << sqlAfter << QStringList{QStringLiteral("--- x")};

    QStringList c = numbered(30, QStringLiteral("int a"));
    QStringList cAfter = c;
    cAfter.insert(14, QStringLiteral("++i;"));
    QTest::newRow("C increment added") << c << cAfter << QStringList{QStringLiteral("+++i;")};

    QStringList both = numbered(40, QStringLiteral("x"));
    QStringList bothAfter = both;
    both.insert(3, QStringLiteral("-- gone"));
    bothAfter[20] = QStringLiteral("++j;");
    bothAfter.append(QStringLiteral("--- not a header"));
    QTest::newRow("header-like lines in two hunks")
        << both << bothAfter
        << QStringList{QStringLiteral("--- gone"), QStringLiteral("+++j;"), QStringLiteral("+--- not a header")};

    QTest::newRow("new file counts its lines, not its last line feed") << QStringList() << QStringList{QStringLiteral("++a"), QStringLiteral("b")}
                              << QStringList{QStringLiteral("+++a")};
}

void TestSlimDiff::gitDiffs()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    QFETCH(QStringList, changed);
    // A name made from the row's tag gives each row its own file, so commits of earlier rows in
    // the shared repository do not affect its diff.
    const QString name = QStringLiteral("f%1.txt").arg(QTest::currentDataTag() ? qHash(QString::fromUtf8(QTest::currentDataTag())) : 0);
    // An empty list means the file does not exist yet: nothing is committed, and the whole text
    // has to show up as added.
    if (!before.isEmpty()) {
        writeFile(name, before);
        git({QStringLiteral("add"), name});
        git({QStringLiteral("commit"), QStringLiteral("-qm"), QStringLiteral("base")});
    }
    writeFile(name, after);
    // Plain git diff ignores untracked files, so a new file needs this intent-to-add entry to
    // appear. A file that is already tracked keeps its committed content in the index, and its
    // changes stay visible.
    git({QStringLiteral("add"), QStringLiteral("-N"), name});
    const QString diff = git({QStringLiteral("diff"), QStringLiteral("--"), name});
    QVERIFY(!diff.isEmpty());
    // The line feeds on both sides make this a whole-line match, proving that git really printed
    // the header-like line the row is about.
    for (const QString &line : changed)
        QVERIFY2(diff.contains(QLatin1Char('\n') + line + QLatin1Char('\n')), qPrintable(diff));

    // Numstat prints added, removed and name separated by tabs, so the first two fields are the
    // expected counts.
    const QStringList stat =
        git({QStringLiteral("diff"), QStringLiteral("--numstat"), QStringLiteral("--"), name}).split(QLatin1Char('\t'));
    QCOMPARE(TextDiff::addedLines(diff), stat.value(0).toInt());
    QCOMPARE(TextDiff::removedLines(diff), stat.value(1).toInt());

    ChatSlimDiffView view;
    view.setUnifiedDiff(diff, true);
    int added = 0;
    int removed = 0;
    // Row numbers are 1-based and the lists 0-based, hence the minus one. The view cuts long diffs
    // even when expanded, as heights() shows, so data rows must stay short for the totals to
    // match.
    for (const Line &line : view.lines()) {
        if (line.kind == Line::Added) {
            ++added;
            QCOMPARE(line.text, after.value(line.newLine - 1));
        } else if (line.kind == Line::Removed) {
            ++removed;
            QCOMPARE(line.text, before.value(line.oldLine - 1));
        } else if (line.kind == Line::Context) {
            QCOMPARE(line.text, before.value(line.oldLine - 1));
            QCOMPARE(line.text, after.value(line.newLine - 1));
        }
    }
    QCOMPARE(added, TextDiff::addedLines(diff));
    QCOMPARE(removed, TextDiff::removedLines(diff));

    // Our own diff of the same texts counts the same, a new file included.
    const QString ours = TextDiff::unified(name, before.isEmpty() ? QString() : before.join(QLatin1Char('\n')) + QLatin1Char('\n'),
                                           after.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    ChatSlimDiffView mine;
    mine.setUnifiedDiff(ours, true);
    // The expected counts come from the rows of git's diff. A new file passes an empty old text,
    // because a lone line feed would count as one removed empty line.
    QCOMPARE(TextDiff::addedLines(ours), added);
    QCOMPARE(TextDiff::removedLines(ours), removed);
}

void TestSlimDiff::rows_data()
{
    QTest::addColumn<QString>("diff");
    QTest::addColumn<bool>("expanded");
    QTest::addColumn<QString>("rows");

    QTest::newRow("empty diff is one empty line") << QString() << false << " |1|1|0";
    QTest::newRow("hunk numbers") << "@@ -12,3 +12,3 @@\n a\n-b\n+c\n" << false
                                  << "@@@ -12,3 +12,3 @@|0|0|0\n a|12|12|0\n-b|13|0|0\n+c|0|13|0";
    QTest::newRow("two unchanged lines stay collapsed") << "@@ -1,4 +1,4 @@\n-a\n b\n c\n+d\n" << false
                                                        << "@@@ -1,4 +1,4 @@|0|0|0\n-a|1|0|0\n b|2|1|0\n c|3|2|0\n+d|0|3|0";
    QTest::newRow("three unchanged lines fold when collapsed")
        << "@@ -1,5 +1,5 @@\n-a\n b\n c\n d\n+e\n" << false << "@@@ -1,5 +1,5 @@|0|0|0\n-a|1|0|0\n~3 unchanged line(s)|0|0|3\n+e|0|4|0";
    QTest::newRow("seven unchanged lines stay expanded")
        << "@@ -1,9 +1,9 @@\n-a\n 1\n 2\n 3\n 4\n 5\n 6\n 7\n+e\n" << true
        << "@@@ -1,9 +1,9 @@|0|0|0\n-a|1|0|0\n 1|2|1|0\n 2|3|2|0\n 3|4|3|0\n 4|5|4|0\n 5|6|5|0\n 6|7|6|0\n 7|8|7|0\n+e|0|8|0";
    QTest::newRow("removed SQL comment inside a hunk") << "--- a/q.sql\n+++ b/q.sql\n@@ -1,2 +1,1 @@\n a\n--- x\n"
                                                      << true << "@@@ -1,2 +1,1 @@|0|0|0\n a|1|1|0\n--- x|2|0|0";
    QTest::newRow("added increment inside a hunk") << "--- a/i.c\n+++ b/i.c\n@@ -1,1 +1,2 @@\n a\n+++i;\n" << true
                                                  << "@@@ -1,1 +1,2 @@|0|0|0\n a|1|1|0\n+++i;|0|2|0";
    // With no hunk header to give a start, both sides count from 1. Once the two file headers are
    // past, "+--- kept" is an ordinary added line.
    QTest::newRow("listing without hunks after its headers")
        << "--- a/big\n+++ b/big\n-old\n+new\n+--- kept\n" << true << "-old|1|0|0\n+new|0|1|0\n+--- kept|0|2|0";
    QTest::newRow("git's file headers and modes never show")
        << "diff --git a/n b/n\nnew file mode 100644\nindex 0000000..1\n--- /dev/null\n+++ b/n\n@@ -0,0 +1 @@\n+x\n"
        << true << "@@@ -0,0 +1 @@|0|0|0\n+x|0|1|0";
    QTest::newRow("no newline marker belongs to neither side")
        << "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n" << true
        << "@@@ -1 +1 @@|0|0|0\n-a|1|0|0\n \\ No newline at end of file|0|0|0\n+b|0|1|0";
    // The start is held at 1000000000, which fits an int and leaves room to count on from there.
    QTest::newRow("hunk start past the int range is held")
        << "@@ -99999999999999,1 +99999999999999,1 @@\n-a\n+b\n" << true
        << "@@@ -99999999999999,1 +99999999999999,1 @@|0|0|0\n-a|1000000000|0|0\n+b|0|1000000000|0";
    QTest::newRow("plain message") << "No textual differences." << false << " No textual differences.|1|1|0";
}

void TestSlimDiff::rows()
{
    QFETCH(QString, diff);
    QFETCH(bool, expanded);
    QFETCH(QString, rows);
    ChatSlimDiffView view;
    view.setUnifiedDiff(diff, expanded);
    QCOMPARE(rowsOf(view.lines()), rows);
}

// The diff has 61 rows, a header and 60 additions, which is more than either state shows.
// Collapsed, 9 rows remain with an ellipsis as the last; expanded, 49 remain. At 20 pixels a row
// that gives heights of 180 and 980.
void TestSlimDiff::heights()
{
    QStringList changed;
    for (int i = 0; i < 60; ++i)
        changed << QStringLiteral("+line %1").arg(i);
    const QString diff = QStringLiteral("@@ -0,0 +1,60 @@\n") + changed.join(QLatin1Char('\n')) + QLatin1Char('\n');
    ChatSlimDiffView view;
    view.setUnifiedDiff(diff, false);
    QCOMPARE(view.lines().size(), 9);
    QCOMPARE(view.lines().last().text, QStringLiteral("\u2026"));
    QCOMPARE(view.sizeHint(), QSize(120, 180));
    view.setUnifiedDiff(diff, true);
    QCOMPARE(view.lines().size(), 49);
    QCOMPARE(view.minimumSizeHint().height(), 980);
    view.resize(300, 980);
    const QImage shot = view.grab().toImage();
    QVERIFY(!shot.isNull());
}

void TestSlimDiff::rightToLeftReadsLeftToRight_data()
{
    QTest::addColumn<QString>("diff");
    QTest::newRow("hunk header") << "@@ -1,1 +1,1 @@\n";
    QTest::newRow("code with a comment") << "@@ -1,1 +1,1 @@\n-# Vorlex\n+return 0; // done\n";
    // The added line begins with Persian letters, so a direction guessed from the text would turn
    // right to left, even in a left-to-right page.
    QTest::newRow("Persian text in code") << QString::fromUtf8("@@ -1 +1 @@\n-x = \"\u0633\u0644\u0627\u0645\"; // ok\n"
                                                               "+\u06cc\u0627\u062f\u062f\u0627\u0634\u062a.md: 1\n");
}

// Code and diffs read left to right in a right-to-left page too: the lines
// come out as they do in a left-to-right one, pixel for pixel.
void TestSlimDiff::rightToLeftReadsLeftToRight()
{
    QFETCH(QString, diff);
    // A view with the wrong direction is reported as a null image, since QVERIFY returns without a
    // value and cannot be used in a lambda that returns one.
    const auto paint = [&diff](Qt::LayoutDirection direction) {
        QWidget page;
        page.setLayoutDirection(direction);
        // The page owns the view. As its child, the view would inherit the page's direction unless
        // it sets its own, which is the case under test.
        auto *view = new ChatSlimDiffView(&page);
        view->setUnifiedDiff(diff, true);
        view->resize(360, view->sizeHint().height());
        if (view->layoutDirection() != Qt::LeftToRight)
            return QImage();
        return view->grab().toImage();
    };
    const QImage leftToRight = paint(Qt::LeftToRight);
    const QImage rightToLeft = paint(Qt::RightToLeft);
    QVERIFY(!leftToRight.isNull());
    QVERIFY2(!rightToLeft.isNull(), "the diff took the page's direction");
    QCOMPARE(rightToLeft, leftToRight);
}

void TestSlimDiff::sentenceReadsInItsOwnDirection_data()
{
    QTest::addColumn<QString>("sentence");
    QTest::addColumn<bool>("rightToLeft");
    QTest::newRow("English sentence") << "No textual differences." << false;
    QTest::newRow("Persian sentence") << QString::fromUtf8("تفاوت متنی وجود ندارد.") << true;
}

// A sentence shown in place of a diff reads in its own direction: the full
// stop of a Persian one stands at its left end, before its first word, so the
// words are drawn further right than they are without it. An English one
// keeps its words where they are and the stop after them.
void TestSlimDiff::sentenceReadsInItsOwnDirection()
{
    QFETCH(QString, sentence);
    QFETCH(bool, rightToLeft);
    // A fixed width and one pixel format for both images leave the text as the only thing that can
    // differ.
    const auto paint = [](const QString &text) {
        ChatSlimDiffView view;
        view.setUnifiedDiff(text, false);
        view.resize(400, view.sizeHint().height());
        return view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    const QImage with = paint(sentence);
    QString bare = sentence;
    // Drops just the full stop, so each sentence in the data has to end in exactly one.
    bare.chop(1);
    const QImage without = paint(bare);
    QCOMPARE(with.size(), without.size());
    // The columns the words take without the stop, past the line number.
    const QRgb ground = without.pixel(without.width() - 1, without.height() / 2);
    // Finds the rightmost column that differs from the background, which is sampled at the right
    // edge halfway down. The sentence must therefore end short of the 400 pixel width.
    int last = -1;
    for (int x = 45; x < without.width(); ++x) {
        for (int y = 0; y < without.height(); ++y) {
            if (without.pixel(x, y) != ground)
                last = x;
        }
    }
    // Guards the comparison below: if no words had been painted, last would still be -1 and the
    // rectangle empty.
    QVERIFY(last > 60);
    // Both end columns are included, so last = 200 gives a width of 156. An English stop falls to
    // the right of this area and leaves it unchanged, while a Persian one pushes the words across
    // it.
    const QRect words(45, 0, last - 45 + 1, without.height());
    QCOMPARE(with.copy(words) != without.copy(words), rightToLeft);
}

// The test class is declared in a source file, so its moc output has to be included here, after
// the class.
VORLEX_TEST_GUI_MAIN(TestSlimDiff)
#include "tst_slimdiff.moc"
