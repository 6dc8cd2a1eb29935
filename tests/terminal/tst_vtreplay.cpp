#include "core/terminal/ansitexthelper.h"
#include "core/terminal/charwidth.h"
#include "core/terminal/vtscreen.h"
#include "tests/support/testenv.h"
#include "tests/terminal/screendump.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <vterm.h>

// Output of real programs, recorded once in an 80x24 tmux pane
// (fixtures/record.sh), replayed through the UTF-8 decoder and the screen,
// and compared with what tmux showed at each checkpoint: text, history and
// cursor. Where the screen differs from tmux on purpose, the recordings stay
// clear of it: they hold no wide or combining characters, and colours are
// not compared with tmux. Sequences outside the screen's set (vim's and
// less's queries and key modes) do occur and leave no trace here.
//
// The same recordings, more of them (fixtures/record-script.sh, vim and less
// on a file of wide, combining and emoji characters among them) and short
// sequences for each control function are also fed to libvterm, and the
// screens compared: text, cursor, alternate screen, the bold, underline,
// inverse and foreground of every written cell and the background of every
// cell, erased ones included.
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

// xterm's colour for an index of 16 to 255.
QColor xtermColour(int index)
{
    if (index < 232) {
        const int v = index - 16;
        const auto level = [](int c) { return c == 0 ? 0 : 55 + 40 * c; };
        return QColor(level(v / 36), level((v / 6) % 6), level(v % 6));
    }
    const int grey = 8 + 10 * (index - 232);
    return QColor(grey, grey, grey);
}

// libvterm's screen fed the same bytes.
class Reference {
public:
    Reference(int cols, int rows) : m_cols(cols), m_rows(rows), m_vt(vterm_new(rows, cols))
    {
        vterm_set_utf8(m_vt, 1);
        m_screen = vterm_obtain_screen(m_vt);
        m_callbacks.settermprop = [](VTermProp prop, VTermValue *value, void *user) {
            if (prop == VTERM_PROP_ALTSCREEN)
                static_cast<Reference *>(user)->m_alt = value->boolean;
            return 1;
        };
        m_callbacks.sb_pushline = [](int, const VTermScreenCell *, void *user) {
            ++static_cast<Reference *>(user)->m_history;
            return 1;
        };
        vterm_screen_set_callbacks(m_screen, &m_callbacks, this);
        vterm_screen_enable_altscreen(m_screen, 1);
        vterm_screen_reset(m_screen, 1);
    }
    ~Reference() { vterm_free(m_vt); }
    Reference(const Reference &) = delete;
    Reference &operator=(const Reference &) = delete;

    void feed(QByteArrayView bytes) { vterm_input_write(m_vt, bytes.data(), size_t(bytes.size())); }
    void setSize(int cols, int rows)
    {
        m_cols = cols;
        m_rows = rows;
        vterm_set_size(m_vt, rows, cols);
    }
    // Lines pushed into the scrollback so far.
    [[nodiscard]] int history() const { return m_history; }
    // A colour as the screen names it: the default, one of the sixteen
    // table colours, or the RGB value of any other.
    [[nodiscard]] QString colourName(VTermColor colour, bool background) const
    {
        if (background ? VTERM_COLOR_IS_DEFAULT_BG(&colour) : VTERM_COLOR_IS_DEFAULT_FG(&colour))
            return QStringLiteral("default");
        if (VTERM_COLOR_IS_INDEXED(&colour) && colour.indexed.idx < 16)
            return QStringLiteral("i%1").arg(colour.indexed.idx);
        // libvterm's own 256-colour table is not xterm's; the index is what
        // the program chose, shown in xterm's colours as the screen keeps them.
        if (VTERM_COLOR_IS_INDEXED(&colour))
            return xtermColour(colour.indexed.idx).name();
        vterm_screen_convert_color_to_rgb(m_screen, &colour);
        return QColor(colour.rgb.red, colour.rgb.green, colour.rgb.blue).name();
    }
    [[nodiscard]] bool alt() const { return m_alt; }
    [[nodiscard]] VTermPos cursor() const
    {
        VTermPos pos{};
        vterm_state_get_cursorpos(vterm_obtain_state(m_vt), &pos);
        return pos;
    }
    // The second cell of a wide character holds this.
    static constexpr uint32_t kContinuation = 0xFFFFFFFF;
    [[nodiscard]] VTermScreenCell cell(int row, int col) const
    {
        VTermScreenCell cell{};
        vterm_screen_get_cell(m_screen, VTermPos{row, col}, &cell);
        return cell;
    }

private:
    int m_cols;
    int m_rows;
    VTerm *m_vt;
    VTermScreen *m_screen = nullptr;
    VTermScreenCallbacks m_callbacks{};
    bool m_alt = false;
    int m_history = 0;
};

QString colourName(bool set, qint8 index, const QColor &colour)
{
    if (!set)
        return QStringLiteral("default");
    if (index >= 0)
        return QStringLiteral("i%1").arg(index);
    return colour.name();
}

QString attributeCode(bool bold, bool underline, bool inverse)
{
    return QStringLiteral("%1%2%3").arg(bold ? u'b' : u'-', underline ? u'u' : u'-', inverse ? u'i' : u'-');
}

// The first difference between the screen and libvterm's, or empty.
QString differenceFromReference(const VtScreen &screen, const Reference &reference)
{
    if (screen.altScreenShown() != reference.alt())
        return QStringLiteral("alternate screen: %1, libvterm %2").arg(screen.altScreenShown()).arg(reference.alt());
    const VTermPos cursor = reference.cursor();
    const int x = std::min(screen.cursorX(), screen.cols() - 1);
    if (x != cursor.col || screen.cursorY() != cursor.row)
        return QStringLiteral("cursor %1,%2, libvterm %3,%4").arg(x).arg(screen.cursorY()).arg(cursor.col).arg(cursor.row);
    for (int row = 0; row < screen.rows(); ++row) {
        const int absolute = screen.historyCount() + row;
        QString theirs;
        QStringList theirAttributes;
        QStringList ourAttributes;
        QStringList theirBackgrounds;
        QStringList ourBackgrounds;
        // The column the last wide character covers: past it, a trailing
        // half libvterm left behind when its start was overwritten shows blank
        // (libvterm then reports the narrow character before it as wide).
        int covered = -1;
        for (int col = 0; col < screen.cols(); ++col) {
            const VTermScreenCell cell = reference.cell(row, col);
            if (cell.chars[0] == Reference::kContinuation) {
                if (col > covered)
                    theirs += u' ';
                continue;
            }
            covered = col + std::min<int>(cell.width, terminalCharWidth(cell.chars[0])) - 1;
            // Every cell's background, erased ones included (bce).
            const VtScreen::Cell ourCell = screen.cellAt(absolute, col);
            theirBackgrounds << QString::number(col) + u':' + reference.colourName(cell.bg, true);
            ourBackgrounds << QString::number(col) + u':' + colourName(ourCell.hasBg, ourCell.bgIndex, ourCell.bg);
            // A cell holds its character and the combining marks joined to it.
            qsizetype count = 0;
            while (count < VTERM_MAX_CHARS_PER_CELL && cell.chars[count] != 0)
                ++count;
            theirs += count == 0 ? QStringLiteral(" ")
                                 : QString::fromUcs4(reinterpret_cast<const char32_t *>(cell.chars), count);
            if (cell.chars[0] == 0)
                continue;
            // Written cells: their attributes and foreground too.
            const VtScreen::Cell &ours = ourCell;
            theirAttributes << QString::number(col)
                                   + attributeCode(cell.attrs.bold, cell.attrs.underline, cell.attrs.reverse)
                                   + u'/' + reference.colourName(cell.fg, false);
            ourAttributes << QString::number(col) + attributeCode(ours.bold, ours.underline, ours.inverse) + u'/'
                                 + colourName(ours.hasFg, ours.fgIndex, ours.fg);
        }
        while (theirs.endsWith(u' '))
            theirs.chop(1);
        const QString ours = screen.textRange(absolute, 0, absolute, screen.cols());
        if (ours != theirs)
            return QStringLiteral("row %1:\n  ours     \"%2\"\n  libvterm \"%3\"").arg(row).arg(ours, theirs);
        if (ourAttributes != theirAttributes)
            return QStringLiteral("row %1 attributes:\n  ours     %2\n  libvterm %3")
                .arg(row)
                .arg(ourAttributes.join(u' '), theirAttributes.join(u' '));
        if (ourBackgrounds != theirBackgrounds) {
            qsizetype first = 0;
            while (ourBackgrounds.at(first) == theirBackgrounds.at(first))
                ++first;
            return QStringLiteral("row %1 backgrounds from column %2:\n  ours     %3\n  libvterm %4")
                .arg(row)
                .arg(first)
                .arg(ourBackgrounds.mid(first, 6).join(u' '), theirBackgrounds.mid(first, 6).join(u' '));
        }
    }
    return {};
}

} // namespace

class TestVtReplay : public QObject {
    Q_OBJECT
private slots:
    void replay_data();
    void replay();
    void matchesLibvterm_data();
    void matchesLibvterm();
    void shrinkMatchesLibvterm_data();
    void shrinkMatchesLibvterm();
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

// Each row: bytes for an 80x24 screen, compared with libvterm's after every
// one of `checkpoints` equal stretches.
void TestVtReplay::matchesLibvterm_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("checkpoints");

    for (const char *program : {"bash", "vim", "less", "htop", "curses", "vimend", "vimwide", "lesswide", "vimblue"})
        QTest::addRow("%s recording", program) << resource(QString::fromLatin1(program) + QStringLiteral(".bin")) << 64;

    const QByteArray full(80, 'x');
    const QList<QPair<const char *, QByteArray>> sequences = {
        {"erase characters", "abcdefghij\x1b[1;3H\x1b[4X\r\nfield: old text|\x1b[2;8H\x1b[8X\x1b[1;75Hwxyz\x1b[99X"},
        {"erase characters at the pending wrap", full + "\x1b[X"},
        {"repeat", "-\x1b[9b|ab\x1b[3b\r\n=\x1b[200bX\r\n\x1b[bY\x1b[0bZ"},
        {"repeat a line-drawing character", "\x1b(0q\x1b[5b\x1b(B\x1b[3b"},
        {"repeat at the pending wrap", full + "\x1b[5b"},
        {"absolute column", "abc\x1b[10`X\x1b[`Y\x1b[999`Z"},
        {"tab forward and back", "\x1b[1;40H\x1b[2ZX\x1b[3IY\x1b[2;1H\x1b[ZA\x1b[99IB"},
        {"tab stops set and cleared", "\x1b[3g\x1b[5G\x1bH\x1b[20G\x1bH\r\tA\tB\tC\r\n\x1b[2;21H\x1b[g\r\t\tD"},
        {"default tab stop cleared", "\x1b[1;9H\x1b[0g\r\tE\x1b[2;1H\t\t\t\x1b[3gF\r\tG"},
        {"insert mode", "abcdef\x1b[1;3H\x1b[4hXY\x1b[4lZ\r\n" + full + "\x1b[2;1H\x1b[4h>>\x1b[4l"},
        {"insert mode wraps", "\x1b[2;1Hnext line\x1b[1;76Hwxyz\x1b[1;76H\x1b[4habcdef\x1b[4l"},
        {"wrap off", "\x1b[?7l\x1b[1;75Habcdefghij\r\nnext\x1b[?7h\x1b[3;78Habcd"},
        {"wrap off at the bottom corner", "top\x1b[24;79Hq\x1b[?7ljk\x1b[?7h"},
        {"origin mode", "\x1b[5;10r\x1b[?6h\x1b[Htop\x1b[99;1Hbottom\x1b[3;5Hmid\x1b[2dV\x1b[AW\x1b[?6lhome"},
        {"origin mode scrolls its region", "\x1b[5;10r\x1b[?6h\x1b[6;1Hline\n\n\nscrolled\x1b[2;4r\x1b[?6h\x1b[3;3Hs"},
        {"region homes the cursor", "\x1b[5;5H\x1b[3;10rX"},
        {"line drawing", "\x1b(0lqqk\r\nx  x\r\nmqqj\x1b(B ok\r\n\x1b(0_`abcdefghijklmnopqrstuvwxyz{|}~\x1b(BZ"},
        {"shift out and in", "\x1b)0a\x0eqqq\x0f" "b\x0ex\x1b)Bx\x0fy"},
        {"prefixed and intermediate forms ignored",
         "\x1b[?4mU\x1b[>4;2mV\x1b" "7\x1b[5;5H\x1b[>1uW\x1b[<u\x1b[=5u\x1b[?3C\x1b[>3CX\x1b[2 @Y\x1b[1 AZ"},
        {"the alternate screen keeps the cursor", "abc\x1b[5;10H\x1b[?1049hX\x1b[?1049lY"},
        {"1047 keeps the cursor both ways", "main\x1b[3;7H\x1b[?1047hA\x1b[9;2HB\x1b[?1047lC"},
        {"1048 saves and restores the cursor", "\x1b[4;4H\x1b[?1048h\x1b[10;10HX\x1b[?1048lY"},
        {"1049 entered twice", "\x1b[6;6Ha\x1b[?1049h\x1b[8;8Hb\x1b[?1049hc\x1b[?1049ld"},
        {"del ignored", "abc\x7f\x7f" "d"},
        {"wide character at the right edge", "\x1b[1;80H\xf0\x9f\x98\x80x\r\n" + QByteArray(79, 'y') + "\xf0\x9f\x98\x80z"},
        {"huge scroll count", "top\x1b[9999S\x1b[9999Tbottom"},
        // Erased, inserted and scrolled-in cells take the pen's colours.
        {"erase to the line end in the pen's background", "\x1b[44mtext\x1b[K\x1b[0m after"},
        {"erase display and characters in the pen's colours",
         "abc\r\nxyz\x1b[45m\x1b[J\x1b[1;2H\x1b[46m\x1b[2X\x1b[1;8H\x1b[1K\x1b[2;2H\x1b[33;41m\x1b[1J"},
        {"insert and delete characters and lines in the pen's background",
         "abcdef\r\nline2\r\nline3\x1b[1;2H\x1b[42m\x1b[2@\x1b[1P\x1b[2;1H\x1b[43m\x1b[L\x1b[3;1H\x1b[M"},
        {"scrolled-in lines take the pen's background",
         "\x1b[3;10r\x1b[10;1H\x1b[44m\n\n\x1b[S\x1b[T\x1b[3;1H\x1bM\x1b[r\x1b[24;1H\x1b[48;5;202m\n\x1b[48;2;10;20;30m\n"},
        {"256 and RGB colours of erased cells", "\x1b[48;5;18m\x1b[2J\x1b[38;5;220mX\x1b[48;2;1;2;3m\x1b[K"},
        {"an inverse pen erases without inverse", "\x1b[7;41mI\x1b[K\x1b[27mJ\x1b[m"},
        {"a reset pen erases to the default", "\x1b[44m\x1b[2J\x1b[m\x1b[5;1H\x1b[K"},
        // Strings: skipped to their end whatever their length, and cut off by CAN and SUB.
        {"OSC 52 of 6000 bytes", "\x1b]52;c;" + QByteArray(6000, 'Q') + "\x07" "after"},
        {"an overlong OSC ended by ST", "before\x1b]0;" + QByteArray(5000, 'T') + "\x1b\\after"},
        {"CAN cancels an OSC string", "\x1b]0;title\x18" "after"},
        {"SUB cancels an OSC string", "\x1b]0;title\x1a" "after"},
        {"CAN cancels a DCS string", "\x1bP1$qm\x18" "after"},
        {"SUB cancels a DCS string", "\x1bPq#0;2;0;0;0\x1a" "after"},
        // An ESC other than ST ends a string and starts the next sequence.
        {"an escape ends an OSC and starts a CSI", "a\x1b]0;title\x1b[31mred\x1b[m"},
        {"an escape ends a DCS and starts a CSI", "a\x1bPqz\x1b[1mbold\x1b[m"},
        {"intermediates after ESC", "a\x1b Fb\x1b-Ac\x1b(%5d\x1b$Be\x1b(\r\n0qf\x1b(B"},
    };
    for (const auto &[name, bytes] : sequences)
        QTest::newRow(name) << bytes << 1;
}

void TestVtReplay::matchesLibvterm()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, checkpoints);
    QVERIFY(!bytes.isEmpty());

    VtScreen screen;
    screen.setSize(80, 24);
    Reference reference(80, 24);
    QByteArray pending;
    qsizetype done = 0;
    for (int n = 1; n <= checkpoints; ++n) {
        // Checkpoints fall between characters: libvterm takes a UTF-8
        // sequence cut between two writes for two bad ones.
        qsizetype until = bytes.size() * n / checkpoints;
        while (until < bytes.size() && (quint8(bytes.at(until)) & 0xC0) == 0x80)
            ++until;
        const QByteArrayView piece = QByteArrayView(bytes).sliced(done, until - done);
        screen.feed(AnsiTextHelper::decodeUtf8Incremental(&pending, piece));
        reference.feed(piece);
        done = until;
        const QString difference = differenceFromReference(screen, reference);
        QVERIFY2(difference.isEmpty(), qPrintable(QStringLiteral("after %1 bytes: %2").arg(done).arg(difference)));
    }
}

// Each row: bytes for an 80x24 screen, then a new size; the screens and the
// lines pushed into the history compared with libvterm's.
void TestVtReplay::shrinkMatchesLibvterm_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("cols");
    QTest::addColumn<int>("rows");
    QByteArray lines;
    for (int i = 0; i < 5; ++i)
        lines += "line " + QByteArray::number(i) + "\r\n";
    QByteArray many;
    for (int i = 0; i < 20; ++i)
        many += "row " + QByteArray::number(i) + "\r\n";
    QTest::newRow("blank rows below the prompt") << lines + "$ " << 80 << 10;
    QTest::newRow("fewer blank rows than the surplus") << many + "$ " << 80 << 10;
    QTest::newRow("text below the cursor") << lines + "\x1b[10;1Hlow\x1b[3;1H" << 80 << 8;
    QTest::newRow("narrower and lower") << many + "$ " << 40 << 12;
    QTest::newRow("blank rows in the pen's background") << lines + "\x1b[44m\x1b[J\x1b[m$ " << 80 << 10;
    QTest::newRow("alternate screen") << lines + "\x1b[?1049h\x1b[Hfull\x1b[20;1Hbottom\x1b[5;1H" << 80 << 10;
}

void TestVtReplay::shrinkMatchesLibvterm()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, cols);
    QFETCH(int, rows);
    VtScreen screen;
    screen.setSize(80, 24);
    Reference reference(80, 24);
    QByteArray pending;
    screen.feed(AnsiTextHelper::decodeUtf8Incremental(&pending, bytes));
    reference.feed(bytes);
    QVERIFY2(differenceFromReference(screen, reference).isEmpty(), qPrintable(differenceFromReference(screen, reference)));
    screen.setSize(cols, rows);
    reference.setSize(cols, rows);
    const QString difference = differenceFromReference(screen, reference);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QCOMPARE(screen.historyCount(), reference.history());
}

VORLEX_TEST_MAIN(TestVtReplay)
#include "tst_vtreplay.moc"
