/*
 * Feeds terminal output to a screen held in memory and checks the text, cursor, colours, modes and
 * history that come out. Small helpers turn a readable escape notation into control characters and
 * build screens already sized, fed or filled with numbered lines. Table-driven tests then compare
 * the rendered rows, the pen or a dump of the whole state with expected values. Others compare two
 * ways to one state: input whole or in pieces, one huge count or many single steps, a reset screen
 * or a new one. Rows are counted from the oldest history line, so the visible screen starts at the
 * row equal to the history count.
 */
#include "core/terminal/vtscreen.h"
#include "tests/support/testenv.h"
#include "tests/terminal/screendump.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTest>

#include <climits>

namespace {

// Control characters written as "^[" (ESC), "^G" (BEL), "^H" (BS) and "^?" (DEL).
QString vt(const char *text)
{
    // The replacements work on the finished string, so "^[[2J" becomes ESC, "[2J". The text ends
    // at its first NUL as any C string does, which is why rows that need a NUL append a QChar(0)
    // instead.
    QString out = QString::fromUtf8(text);
    out.replace(QLatin1String("^["), QStringLiteral("\x1b"));
    out.replace(QLatin1String("^G"), QStringLiteral("\x07"));
    out.replace(QLatin1String("^H"), QStringLiteral("\x08"));
    out.replace(QLatin1String("^?"), QStringLiteral("\x7f"));
    return out;
}

VtScreen fed(const QString &input, int cols = 80, int rows = 24)
{
    // The size is set before the input goes in, because wrapping, clamping and scrolling all
    // depend on it. The default 80x24 is what the coordinates in the tables assume: column 79 is
    // the last one and row 23 the bottom.
    VtScreen screen;
    screen.setSize(cols, rows);
    screen.feed(input);
    return screen;
}

// A screen whose every row (history included) says which one it is.
VtScreen numbered(int cols, int rows, int lines)
{
    VtScreen screen;
    screen.setSize(cols, rows);
    // The line break goes before each line except the first, so the cursor ends behind the last
    // line's text and no blank row follows. With 24 rows, 24 lines leave the history empty and 30
    // lines push 6 into it.
    for (int i = 0; i < lines; ++i)
        screen.feed(QStringLiteral("%1line %2").arg(i ? QStringLiteral("\r\n") : QString()).arg(i));
    return screen;
}

// The second field of statm is the resident set in pages, taken here as 4096 bytes each. Where the
// file can't be read or has too few fields the result is -1, and the caller must then leave out
// its memory check.
qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * 4096 : -1;
}

} // namespace

// Qt Test runs the private slots as tests, and a slot whose name ends in _data fills the table for
// the slot it is named after. The tests share no screen; each builds its own, so they can run
// singly or be reordered. Q_OBJECT in a source file is what makes the .moc include at the end
// necessary.
class TestVtScreen : public QObject {
    Q_OBJECT
private slots:
    void feed_data();
    void feed();
    // Shares the table of feed(), so a row added there is tested in pieces as well. Only the input
    // column is read here; the expected text and cursor are replaced by the dump of the whole
    // input.
    void feedInPieces_data() { feed_data(); }
    void feedInPieces();
    void sgr_data();
    void sgr();
    void controlsInsideSequences_data();
    void controlsInsideSequences();
    void privateModes_data();
    void privateModes();

    void wrapAndCarriageReturn();
    void backspaceKeepsTextButEchoErases();
    void historyKeepsLast5000();
    void partialRegionDropsScrolledLines();
    void eraseDisplayAndHistory();
    void alternateScreenRestoresMain();
    void mode47SwitchesWithoutSavingTheCursor();
    void cursorUpAboveRegion();
    void insertDeleteLinesBelowRegion();
    void scrollRegionParameters_data();
    void scrollRegionParameters();
    void oscStringsAreBounded();
    void resize();
    void sizingAFreshScreenKeepsItEmpty();
    void sizeIsClamped();
    void historyKeepsOldWidth();
    void readers();
    void resetKeepsSize();

    void hugeCountsEqualSteps_data();
    void hugeCountsEqualSteps();
    void hugeRelativeMoves_data();
    void hugeRelativeMoves();
    void hugeScrollsOfABlankScreen();
    void endlessCsiKeepsMemoryBounded();
    void randomInputKeepsInvariants();
};

// Each row: the input, the visible rows joined with "|" without trailing
// blanks, and the cursor.
void TestVtScreen::feed_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("lines");
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");

    QTest::newRow("plain text") << vt("hello") << "hello" << 5 << 0;
    QTest::newRow("cr lf") << vt("ab\r\ncd") << "ab|cd" << 2 << 1;
    // A line feed alone moves down and leaves the column: "ab" ends at column 2, so "cd" fills
    // columns 2 and 3 of the next row and the cursor stops at 4.
    QTest::newRow("lf keeps the column") << vt("ab\ncd") << "ab|  cd" << 4 << 1;
    QTest::newRow("vt and ff feed lines") << vt("a\vb\fc") << "a| b|  c" << 3 << 2;
    QTest::newRow("cr overwrites") << vt("abc\rX") << "Xbc" << 1 << 0;
    QTest::newRow("bs moves left and keeps text") << vt("abc^H^H") << "abc" << 1 << 0;
    QTest::newRow("bs then overwrite") << vt("abc^HX") << "abX" << 3 << 0;
    QTest::newRow("del is ignored") << vt("abc^?^?d") << "abcd" << 4 << 0;
    QTest::newRow("bs at column 0") << vt("^H") << "" << 0 << 0;
    // The way a line editor inserts a word: the text is 18 characters long, five backspaces go
    // back to 13, "big world" runs to 22 and five more end at 17. If a backspace erased here, the
    // final "world" would be lost.
    QTest::newRow("readline redraw after insert") << vt("$ echo hello world^H^H^H^H^Hbig world^H^H^H^H^H")
                                                  << "$ echo hello big world" << 17 << 0;
    QTest::newRow("tab") << vt("a\tb") << "a       b" << 9 << 0;
    // Column 78 in the sequence is 77 counted from 0. The stops lie every 8 columns and the next
    // would be 80, beyond the screen, so the tab ends on the last column, 79.
    QTest::newRow("tab at 77") << vt("^[[78G\t") << "" << 79 << 0;
    QTest::newRow("tab at 79 stays") << vt("^[[80G\t") << "" << 79 << 0;
    QTest::newRow("nul and bel ignored") << QStringLiteral("a") + QChar(0) + vt("b^Gc") << "abc" << 3 << 0;
    QTest::newRow("c1 codes are printed") << QStringLiteral("a\u0085b") << QStringLiteral("a\u0085b") << 3 << 0;
    QTest::newRow("home") << vt("abc^[[H") << "abc" << 0 << 0;
    QTest::newRow("home with zeros") << vt("^[[3;3H^[[0;0H") << "" << 0 << 0;
    // Positions in sequences count from 1 and the expected cursor from 0: row 5 becomes 4, and
    // column 200 is clamped to 79.
    QTest::newRow("position clamped") << vt("^[[5;200H") << "" << 79 << 4;
    QTest::newRow("f positions too") << vt("^[[2;3fX") << "|  X" << 3 << 1;
    QTest::newRow("erase below") << vt("abc\r\ndef^[[1;2H^[[J") << "a" << 1 << 0;
    // Both directions of erasing include the cursor's own cell. With the cursor on the "e" of
    // "def", the row above and columns 0 and 1 go, and only "f" stays.
    QTest::newRow("erase above") << vt("abc\r\ndef^[[2;2H^[[1J") << "|  f" << 1 << 1;
    QTest::newRow("erase line right") << vt("abcdef^[[1;3H^[[K") << "ab" << 2 << 0;
    QTest::newRow("erase line left") << vt("abcdef^[[1;3H^[[1K") << "   def" << 2 << 0;
    QTest::newRow("erase whole line") << vt("abcdef^[[1;3H^[[2K") << "" << 2 << 0;
    QTest::newRow("up") << vt("^[[5;5H^[[2A") << "" << 4 << 2;
    QTest::newRow("down stops at bottom") << vt("^[[99B") << "" << 0 << 23;
    QTest::newRow("right stops at last column") << vt("^[[999C") << "" << 79 << 0;
    QTest::newRow("left stops at 0") << vt("abc^[[9D") << "abc" << 0 << 0;
    QTest::newRow("zero count moves one") << vt("abc^[[0D") << "abc" << 2 << 0;
    QTest::newRow("next line") << vt("^[[3;5H^[[E") << "" << 0 << 3;
    QTest::newRow("previous line") << vt("^[[3;5H^[[2F") << "" << 0 << 0;
    QTest::newRow("column absolute") << vt("^[[10G") << "" << 9 << 0;
    QTest::newRow("column absolute clamped") << vt("^[[999G") << "" << 79 << 0;
    QTest::newRow("row absolute") << vt("^[[5d") << "" << 0 << 4;
    QTest::newRow("insert chars") << vt("abcdef^[[1;2H^[[2@") << "a  bcdef" << 1 << 0;
    QTest::newRow("delete chars") << vt("abcdef^[[1;2H^[[2P") << "adef" << 1 << 0;
    // The row holds 78 x, "y" and "z". Two blanks at column 2 move the 76 x from there on to
    // columns 4 to 79, and "yz" falls off the edge without wrapping to the next row.
    QTest::newRow("insert chars on a full line drops what is pushed out")
        << QString(78, u'x') + vt("yz^[[1;3H^[[2@") << "xx  " + QString(76, u'x') << 2 << 0;
    QTest::newRow("insert chars far past the edge blanks the rest")
        << QString(80, u'x') + vt("^[[1;5H^[[9999@") << "xxxx" << 4 << 0;
    // Deleting 76 cells at column 2 takes columns 2 to 77, exactly the remaining x, so "yz" moves
    // from 78 and 79 to 2 and 3.
    QTest::newRow("delete chars on a full line pulls the rest left")
        << QString(78, u'x') + vt("yz^[[1;3H^[[76P") << "xxyz" << 2 << 0;
    QTest::newRow("delete chars far past the edge blanks the rest")
        << QString(80, u'x') + vt("^[[1;5H^[[9999P") << "xxxx" << 4 << 0;
    QTest::newRow("insert line") << vt("a\r\nb\r\nc^[[2;1H^[[L") << "a||b|c" << 0 << 1;
    QTest::newRow("delete line") << vt("a\r\nb\r\nc^[[2;1H^[[M") << "a|c" << 0 << 1;
    QTest::newRow("scroll up") << vt("a\r\nb^[[S") << "b" << 1 << 1;
    QTest::newRow("scroll down") << vt("a\r\nb^[[T") << "|a|b" << 1 << 1;
    QTest::newRow("save and restore with esc") << vt("ab^[7cd^[8X") << "abXd" << 3 << 0;
    QTest::newRow("save and restore with csi") << vt("ab^[[scd^[[uX") << "abXd" << 3 << 0;
    QTest::newRow("index") << vt("a^[Db") << "a| b" << 2 << 1;
    QTest::newRow("next line esc") << vt("a^[Eb") << "a|b" << 1 << 1;
    // "a" leaves the cursor at column 1 of row 1. Reverse index goes up and keeps the column, so
    // "b" lands at column 1 of row 0, behind a blank.
    QTest::newRow("reverse index") << vt("^[[2;1Ha^[Mb") << " b|a" << 2 << 0;
    QTest::newRow("reverse index at top scrolls") << vt("a^[[H^[Mb") << "b|a" << 1 << 0;
    QTest::newRow("full reset") << vt("abc^[[5;5H^[c") << "" << 0 << 0;
    QTest::newRow("alignment test swallowed") << vt("^[#8x") << "x" << 1 << 0;
    QTest::newRow("line drawing set") << vt("^[(0lqk^[(Bq") << QStringLiteral("\u250c\u2500\u2510q") << 4 << 0;
    QTest::newRow("line drawing leaves other characters") << vt("^[(0AZ_~^[(B") << QStringLiteral("AZ_\u00b7") << 4 << 0;
    // Two cases in one row. Choosing set A takes G0 out of line drawing, so the first q is a
    // letter; giving line drawing to G1 changes nothing until a shift out selects G1, so the
    // second q is a letter too.
    QTest::newRow("other sets read as ascii") << vt("^[(0^[(Aq^[)0q") << "qq" << 2 << 0;
    QTest::newRow("shift out to g1 and back") << vt("^[)0q\x0eq\x0fq") << QStringLiteral("q\u2500q") << 3 << 0;
    QTest::newRow("reset leaves line drawing") << vt("^[(0^[cq") << "q" << 1 << 0;
    // The second escape starts anew; "ESC A" is nothing.
    QTest::newRow("esc esc") << vt("^[^[A") << "" << 0 << 0;
    QTest::newRow("unknown escape") << vt("^[Zb") << "b" << 1 << 0;
    QTest::newRow("keypad modes ignored") << vt("^[=a^[>b") << "ab" << 2 << 0;
    QTest::newRow("osc ended by bel") << vt("a^[]0;title^Gb") << "ab" << 2 << 0;
    QTest::newRow("osc ended by st") << vt("a^[]0;title^[\\b") << "ab" << 2 << 0;
    // As xterm: an ESC ends the string, "ESC x" is nothing and the BEL rings.
    QTest::newRow("esc inside osc ends it") << vt("a^[]0;t^[xy^Gb") << "ayb" << 3 << 0;
    QTest::newRow("dcs ended by st") << vt("a^[Pzz^[\\b") << "ab" << 2 << 0;
    // Unlike in an OSC, the BEL does not end the string, so the "b" after it is still swallowed
    // and only "a" shows.
    QTest::newRow("bel inside dcs is data") << vt("a^[P1$r^Gb") << "a" << 1 << 0;
    // As xterm: the line feed is done and "c" ends the sequence.
    QTest::newRow("lf inside csi is done") << vt("ab^[[1\nc") << "ab" << 2 << 1;
    QTest::newRow("esc inside csi starts the next") << vt("^[[1^[[2Cx") << "  x" << 3 << 0;
    QTest::newRow("unknown final ignored") << vt("^[[5xA") << "A" << 1 << 0;
    QTest::newRow("gt form of a move ignored") << vt("^[[>3C") << "" << 0 << 0;
    QTest::newRow("question mark form of a move ignored") << vt("^[[?3C") << "" << 0 << 0;
    QTest::newRow("lt and equals forms ignored") << vt("^[[<3C^[[=3C") << "" << 0 << 0;
    // The cursor is saved at column 2 of row 0 and then moved to column 4 of row 1. Staying there
    // proves that the marked form was not taken for a plain "u", which would have brought it back
    // to 2,0.
    QTest::newRow("gt 1 u is no cursor restore") << vt("ab^[7^[[2;5H^[[>1u") << "ab" << 4 << 1;
    QTest::newRow("kitty key mode pop is no cursor restore") << vt("ab^[7^[[2;5H^[[<u") << "ab" << 4 << 1;
    QTest::newRow("question mark form of erase ignored") << vt("abc^[[1;1H^[[?K") << "abc" << 0 << 0;
    QTest::newRow("intermediate makes another function") << vt("abc^[[1;1H^[[2 @") << "abc" << 0 << 0;
    QTest::newRow("space A is no cursor up") << vt("^[[5;5H^[[1 A") << "" << 4 << 4;
    // The number does not fit an int and reads as 0, and a count of 0 moves by one: row 4 becomes
    // 3. Clamping it to the largest int would have given row 0.
    QTest::newRow("value beyond int reads 0") << vt("^[[5;5H^[[99999999999A") << "" << 4 << 3;
    QTest::newRow("minus sign makes another function") << vt("^[[5;5H^[[-3A") << "" << 4 << 4;
    QTest::newRow("erase chars") << vt("abcdef^[[1;2H^[[3X") << "a   ef" << 1 << 0;
    QTest::newRow("erase chars default one") << vt("abc^[[1;2H^[[X") << "a c" << 1 << 0;
    QTest::newRow("erase chars stops at the edge") << vt("^[[1;78Habc^[[1;79H^[[999X") << QString(77, u' ') + "a" << 78 << 0;
    QTest::newRow("erase chars keeps the row below") << vt("abc^[[2;1Hbelow^[[1;1H^[[2147483647X") << "|below" << 0 << 0;
    // The count is of further copies: "b" is written once and repeated three times, which makes
    // four before the "c".
    QTest::newRow("repeat") << vt("ab^[[3bc") << "abbbbc" << 6 << 0;
    QTest::newRow("repeat default one") << vt("a^[[b") << "aa" << 2 << 0;
    // The character to repeat is the last one printed, and controls in between don't clear it: "a"
    // is repeated twice at the start of the next row.
    QTest::newRow("repeat across controls") << vt("a\r\n^[[2b") << "a|aa" << 2 << 1;
    // "a" stands at column 77, so only columns 78 and 79 are left for the 99 copies. The repeat
    // does not wrap, but it leaves the wrap pending, and the "z" therefore starts the next row.
    QTest::newRow("repeat stops at the end of the line") << vt("^[[1;78Ha^[[99bz") << QString(77, u' ') + "aaa|z" << 1 << 1;
    QTest::newRow("repeat with nothing written") << vt("^[[5b") << "" << 0 << 0;
    QTest::newRow("repeat a surrogate pair") << QStringLiteral("\U0001F600") + vt("^[[2b")
                                             << QStringLiteral("\U0001F600\U0001F600\U0001F600") << 6 << 0;
    QTest::newRow("repeat in insert mode") << vt("xy^[[1;1H^[[4ha^[[2b^[[4l") << "aaaxy" << 3 << 0;
    QTest::newRow("absolute column with backquote") << vt("abc^[[10`X") << "abc      X" << 10 << 0;
    QTest::newRow("absolute column clamped") << vt("^[[999`") << "" << 79 << 0;
    QTest::newRow("tab forward count") << vt("^[[3I") << "" << 24 << 0;
    QTest::newRow("tab forward past the last stop") << vt("^[[99I") << "" << 79 << 0;
    QTest::newRow("tab back") << vt("^[[1;20H^[[Z") << "" << 16 << 0;
    QTest::newRow("tab back count") << vt("^[[1;20H^[[2Z") << "" << 8 << 0;
    QTest::newRow("tab back stops at 0") << vt("^[[1;20H^[[99Z") << "" << 0 << 0;
    // With the row full the cursor stands at 80, one past the last column. Going back finds the
    // stop at 72, and the text stays as it is.
    QTest::newRow("tab back from the pending wrap") << QString(80, u'x') + vt("^[[Z") << QString(80, u'x') << 72 << 0;
    QTest::newRow("tab stop set") << vt("^[[1;4H^[H\r\t") << "" << 3 << 0;
    // The cursor is put on column 8, a default stop, and clears it; from the left margin the tab
    // then runs on to 16.
    QTest::newRow("tab stop cleared") << vt("^[[1;9H^[[g\r\t") << "" << 16 << 0;
    QTest::newRow("tab stop cleared with 0") << vt("^[[1;9H^[[0g\r\t") << "" << 16 << 0;
    QTest::newRow("all tab stops cleared") << vt("^[[3g\t") << "" << 79 << 0;
    QTest::newRow("unknown tab clear") << vt("^[[1;9H^[[5g\r\t") << "" << 8 << 0;
    QTest::newRow("reset restores tab stops") << vt("^[[3g^[c\t") << "" << 8 << 0;
    QTest::newRow("insert mode") << vt("abcdef^[[1;3H^[[4hXY^[[4lZ") << "abXYZdef" << 5 << 0;
    QTest::newRow("insert mode pushes cells off the edge") << QString(80, u'x') + vt("^[[1;1H^[[4h>^[[4l")
                                                           << ">" + QString(79, u'x') << 1 << 0;
    // "x" takes the last column and "y" wraps to the second row, where insert mode still holds and
    // pushes "ab" to the right instead of overwriting it.
    QTest::newRow("insert mode wraps") << vt("^[[2;1Hab^[[1;80H^[[4hxy^[[4l") << QString(79, u' ') + "x|yab" << 1 << 1;
    QTest::newRow("insert mode off by reset") << vt("^[[4h^[cab^[[1;1Hxy") << "xy" << 2 << 0;
    QTest::newRow("private 4h is not insert mode") << vt("ab^[[1;1H^[[?4hX") << "Xb" << 1 << 0;
    // "a" and "b" take columns 77 and 78; "c" to "f" are all written to 79, each over the one
    // before. The cursor stays at 79 and not at 80, since no wrap is waiting.
    QTest::newRow("wrap off overwrites the last column") << vt("^[[?7l^[[1;78Habcdef") << QString(77, u' ') + "abf" << 79 << 0;
    // Turning the wrap on again does not revive one that was suppressed: "d" still overwrites the
    // "c" at column 79, and only "e", after a normal write to the last column, goes to the next
    // row.
    QTest::newRow("wrap off and on again") << vt("^[[?7l^[[1;79Habc^[[?7hde") << QString(78, u' ') + "ad|e" << 1 << 1;
    // The expected text is "top", 23 row separators and "y" behind 79 blanks. Had the second
    // character wrapped, the screen would have scrolled and "top" would be gone.
    QTest::newRow("wrap off at the bottom corner does not scroll")
        << vt("top^[[24;80H^[[?7lxy") << "top" + QString(23, u'|') + QString(79, u' ') + "y" << 79 << 23;
    QTest::newRow("wrap on again after reset") << vt("^[[?7l^[c^[[1;80Hxy") << QString(79, u' ') + "x|y" << 1 << 1;
    QTest::newRow("origin mode homes to the region") << vt("^[[5;10r^[[2;2H^[[?6h") << "" << 0 << 4;
    // The region 5;10 covers rows 4 to 9 counted from 0. In origin mode row 2 is the region's
    // second, 4 + 1 = 5, while the column still counts from the screen's left edge.
    QTest::newRow("origin mode positions in the region") << vt("^[[5;10r^[[?6h^[[2;3HX") << "|||||  X" << 3 << 5;
    QTest::newRow("origin mode keeps the cursor in the region") << vt("^[[5;10r^[[?6h^[[99;1H") << "" << 0 << 9;
    QTest::newRow("origin mode row absolute") << vt("^[[5;10r^[[?6h^[[3d") << "" << 0 << 6;
    QTest::newRow("origin mode off homes to the screen") << vt("^[[5;10r^[[?6h^[[3;3H^[[?6l") << "" << 0 << 0;
    QTest::newRow("region homes the cursor") << vt("^[[5;5H^[[3;10r") << "" << 0 << 0;
    QTest::newRow("region in origin mode homes to its top") << vt("^[[?6h^[[3;10r") << "" << 0 << 2;
    QTest::newRow("origin mode off by reset") << vt("^[[5;10r^[[?6h^[c^[[2;1H") << "" << 0 << 1;
    QTest::newRow("utf-16 pair takes two cells") << QStringLiteral("\U0001F600x") << QStringLiteral("\U0001F600x") << 3 << 0;
    // One column is left and two are needed, so the last column stays blank and the character
    // moves to the next row as a whole. With the "x" after it the cursor ends at 3.
    QTest::newRow("wide character at the right edge wraps whole")
        << vt("^[[1;80H") + QStringLiteral("\U0001F600x") << QStringLiteral("|\U0001F600x") << 3 << 1;
    QTest::newRow("wide character after 79 columns wraps whole")
        << QString(79, u'y') + QStringLiteral("\U0001F600") << QString(79, u'y') + QStringLiteral("|\U0001F600") << 2 << 1;
    // The wrap happens on the bottom row and so scrolls the screen by one. "top" leaves for the
    // history and does not appear among the visible rows any more.
    QTest::newRow("wide character at the edge of the bottom row scrolls")
        << vt("top^[[24;80H") + QStringLiteral("\U0001F600")
        << QString(22, u'|') + QStringLiteral("|\U0001F600") << 2 << 23;
    QTest::newRow("wide character that fits at the edge") << vt("^[[1;79H") + QStringLiteral("\U0001F600")
                                                          << QString(78, u' ') + QStringLiteral("\U0001F600") << 80 << 0;
    // With no wrap allowed, the character is moved back to fit into columns 78 and 79, though the
    // cursor was at 79. The cursor remains on the last column with no wrap pending.
    QTest::newRow("wide character at the edge with wrap off") << vt("^[[?7l^[[1;80H") + QStringLiteral("\U0001F600")
                                                              << QString(78, u' ') + QStringLiteral("\U0001F600") << 79 << 0;
    QTest::newRow("wide character at the edge in insert mode") << vt("^[[4h^[[1;80H") + QStringLiteral("\U0001F600")
                                                               << QStringLiteral("|\U0001F600") << 2 << 1;
    // Display widths by East Asian Width and emoji data.
    const QString han = QStringLiteral("\u4E2D");
    QTest::newRow("CJK character takes two columns") << han + "x" << han + "x" << 3 << 0;
    QTest::newRow("Hangul syllable takes two columns") << QStringLiteral("\uD55C\uAE00x")
                                                       << QStringLiteral("\uD55C\uAE00x") << 5 << 0;
    QTest::newRow("fullwidth letter takes two columns") << QStringLiteral("\uFF21x") << QStringLiteral("\uFF21x") << 3 << 0;
    QTest::newRow("emoji in the BMP takes two columns") << QStringLiteral("\u2615x") << QStringLiteral("\u2615x") << 3 << 0;
    QTest::newRow("combining mark joins the character before it") << QStringLiteral("e\u0301x")
                                                                  << QStringLiteral("e\u0301x") << 2 << 0;
    QTest::newRow("combining mark joins a wide character") << han + QStringLiteral("\u0301x")
                                                           << han + QStringLiteral("\u0301x") << 3 << 0;
    // The mark takes no column of its own, so it must neither trigger the waiting wrap nor move
    // the cursor, which stays at 80.
    QTest::newRow("combining mark at the pending wrap joins the last column")
        << vt("^[[1;80He") + QStringLiteral("\u0301") << QString(79, u' ') + QStringLiteral("e\u0301") << 80 << 0;
    // What counts is the cell to the left of the cursor, not the last character written: the
    // cursor is back at column 1, so the mark joins the "a" and not the "b".
    QTest::newRow("combining mark after a cursor move joins the cell before the cursor")
        << vt("ab^[[1;2H") + QStringLiteral("\u0301") << QStringLiteral("a\u0301b") << 1 << 0;
    QTest::newRow("wide character at the right edge wraps whole") << vt("^[[1;80H") + han << "|" + han << 2 << 1;
    QTest::newRow("wide character after 79 columns wraps whole") << QString(79, u'y') + han
                                                                 << QString(79, u'y') + "|" + han << 2 << 1;
    QTest::newRow("wide character that fits at the edge") << vt("^[[1;79H") + han << QString(78, u' ') + han << 80 << 0;
    QTest::newRow("wide character at the edge with wrap off") << vt("^[[?7l^[[1;80H") + han
                                                              << QString(78, u' ') + han << 79 << 0;
    QTest::newRow("wide characters filling the row wrap after it") << QString(41, han.at(0))
                                                                   << QString(40, han.at(0)) + "|" + han << 2 << 1;
    // From column 1, 39 wide characters fill columns 1 to 78. Column 79 alone can't hold the
    // fortieth, so it stays blank and that character starts the next row.
    QTest::newRow("wide characters from an odd column never split") << "x" + QString(40, han.at(0))
                                                                    << "x" + QString(39, han.at(0)) + "|" + han << 2 << 1;
    // Half a wide character can't be shown, so writing over either of its cells blanks the other.
    // Here "x" goes to column 1 and column 0 turns into a space.
    QTest::newRow("narrow character on the trailing half blanks the wide one")
        << han + vt("^[[1;2Hx") << QStringLiteral(" x") << 2 << 0;
    QTest::newRow("narrow character on the start blanks the trailing half") << han + han + vt("^[[1;1Hx")
                                                                           << "x " + han << 1 << 0;
    QTest::newRow("wide character in insert mode pushes two cells") << vt("ab^[[1;1H^[[4h") + han + vt("^[[4l")
                                                                    << han + "ab" << 2 << 0;
}

void TestVtScreen::feed()
{
    QFETCH(QString, input);
    QFETCH(QString, lines);
    QFETCH(int, x);
    QFETCH(int, y);
    const VtScreen screen = fed(input);
    QCOMPARE(screenLines(screen), lines);
    // The column runs from 0 to 80 on the 80-column screen: 80 means that the last column has been
    // written and the wrap waits for the next character.
    QCOMPARE(screen.cursorX(), x);
    QCOMPARE(screen.cursorY(), y);
}

// The parser state carries over between calls: every two-piece split and
// random chunks give the screen of the whole input.
void TestVtScreen::feedInPieces()
{
    QFETCH(QString, input);
    // The reference is fed to a screen set to 80x24, while the pieces below go to screens left at
    // their initial size. The comparison therefore also relies on the two sizes being the same.
    const QString whole = dumpScreen(fed(input));
    // The cuts include 0 and the full length, where one of the two pieces is empty. They fall
    // between UTF-16 units, so sequences, strings and surrogate pairs are all cut in the middle at
    // some point.
    for (qsizetype cut = 0; cut <= input.size(); ++cut) {
        VtScreen screen;
        screen.feed(input.left(cut));
        screen.feed(input.mid(cut));
        QCOMPARE(dumpScreen(screen), whole);
    }
    // The seed comes from the row's input, so the chunk lengths differ from row to row without
    // being drawn anew on each run.
    QRandomGenerator random(qHash(input));
    for (int round = 0; round < 20; ++round) {
        VtScreen screen;
        for (qsizetype pos = 0; pos < input.size();) {
            // The upper bound is exclusive: the chunks have 1 to 4 units. The last may reach past
            // the end, where mid() shortens it, and the position passing the size ends the loop.
            const qsizetype len = random.bounded(1, 5);
            screen.feed(QStringView(input).mid(pos, len));
            pos += len;
        }
        QCOMPARE(dumpScreen(screen), whole);
    }
}

void TestVtScreen::sgr_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("pen");

    // The pen is written as three flags for bold, underline and inverse, then the foreground and
    // background as ARGB; "-" stands for a colour that isn't set.
    const QString plain = QStringLiteral("b0u0i0 fg=- bg=-");
    QTest::newRow("red") << vt("^[[31m") << "b0u0i0 fg=#ffc4213f bg=-";
    QTest::newRow("bright green") << vt("^[[92m") << "b0u0i0 fg=#ff1c9143 bg=-";
    // The codes of one sequence are applied from left to right, so the bright background replaces
    // the one set just before it.
    QTest::newRow("background and bright background") << vt("^[[44;103m") << "b0u0i0 fg=- bg=#ff9c7200";
    QTest::newRow("bold underline inverse") << vt("^[[1;4;7m") << "b1u1i1 fg=- bg=-";
    QTest::newRow("and off again") << vt("^[[1;4;7m^[[22;24;27m") << plain;
    QTest::newRow("bold off with 22") << vt("^[[1m^[[22m") << plain;
    QTest::newRow("italic ignored") << vt("^[[3m") << plain;
    QTest::newRow("reset with 0") << vt("^[[1;31m^[[0m") << plain;
    QTest::newRow("reset with empty") << vt("^[[1;31m^[[m") << plain;
    QTest::newRow("default colours") << vt("^[[31;41m^[[39;49m") << plain;
    // Indexes from 16 to 231 form a cube of 6 x 6 x 6 colours. 196 - 16 = 180 = 5 * 36, which is
    // red level 5 and no green or blue; level 5 is 55 + 40 * 5 = 255.
    QTest::newRow("256 cube red") << vt("^[[38;5;196m") << "b0u0i0 fg=#ffff0000 bg=-";
    // From 232 on the indexes are greys in steps of 10 starting at 8: 8 + 10 * (244 - 232) = 128,
    // which is 0x80.
    QTest::newRow("256 grey") << vt("^[[48;5;244m") << "b0u0i0 fg=- bg=#ff808080";
    QTest::newRow("256 low index") << vt("^[[38;5;0m") << "b0u0i0 fg=#ff1e1e1c bg=-";
    QTest::newRow("256 bright index") << vt("^[[38;5;8m") << "b0u0i0 fg=#ff5c5b56 bg=-";
    // 110 - 16 = 94 = 2 * 36 + 3 * 6 + 4, so the levels are 2, 3 and 4. They give 55 + 40 * level
    // = 135, 175 and 215, or 87, af and d7 in hex.
    QTest::newRow("256 cube mixed") << vt("^[[38;5;110m") << "b0u0i0 fg=#ff87afd7 bg=-";
    QTest::newRow("256 first grey") << vt("^[[38;5;232m") << "b0u0i0 fg=#ff080808 bg=-";
    // An index past the end is taken as 255, the last grey: 8 + 10 * 23 = 238, or 0xee.
    QTest::newRow("256 beyond 255") << vt("^[[38;5;999m") << "b0u0i0 fg=#ffeeeeee bg=-";
    QTest::newRow("256 without index") << vt("^[[38;5m") << plain;
    QTest::newRow("truecolor") << vt("^[[38;2;10;20;30m") << "b0u0i0 fg=#ff0a141e bg=-";
    QTest::newRow("truecolor out of range") << vt("^[[38;2;300;0;0m") << "b0u0i0 fg=invalid bg=-";
    // With fewer than three components no colour is set, and the codes after the 38 are read on
    // their own: the 2 changes nothing here and the 1 turns bold on.
    QTest::newRow("truecolor too short") << vt("^[[38;2;1m") << "b1u0i0 fg=- bg=-";
    QTest::newRow("colon form resets") << vt("^[[1m^[[38:5:1m") << plain;
    // The colour takes exactly the two parameters after the 38. The first 1 is the index, the same
    // red that code 31 gives, and the second is a code of its own, bold.
    QTest::newRow("colour then more codes") << vt("^[[38;5;1;1m") << "b1u0i0 fg=#ffc4213f bg=-";
    QTest::newRow("gt form ignored") << vt("^[[>4;2m") << plain;
    QTest::newRow("question mark 4 (a query) is no underline") << vt("^[[?4m") << plain;
    QTest::newRow("question mark form ignored") << vt("^[[?1;31m") << plain;
    QTest::newRow("intermediate form ignored") << vt("^[[1 m") << plain;
    QTest::newRow("a marker after the start voids it") << vt("^[[1m^[[0;?m") << "b1u0i0 fg=- bg=-";
}

void TestVtScreen::sgr()
{
    QFETCH(QString, input);
    QFETCH(QString, pen);
    // The "X" makes the pen visible in a cell. Both the pen itself and what was stored with the
    // character are compared, so a loss between the two would show.
    const VtScreen screen = fed(input + QStringLiteral("X"));
    QCOMPARE(penText(screen.pen()), pen);
    const VtScreen::Cell cell = screen.cellAt(0, 0);
    QCOMPARE(cell.ch, QChar(u'X'));
    QCOMPARE(cellText(cell), pen);
}

void TestVtScreen::controlsInsideSequences_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("pen");

    const QString plain = QStringLiteral("b0u0i0 fg=- bg=-");
    const QString red = QStringLiteral("b0u0i0 fg=#ffc4213f bg=-");
    // As xterm reads them: a control inside a sequence is done where it
    // stands and the sequence goes on; CAN cancels it, ESC starts the next.
    QTest::newRow("a line feed is done, the colour still set") << QStringLiteral("\x1b[3\n1mX") << "\nX" << red;
    // The carriage return acts at once, in the middle of the sequence: the cursor goes to column
    // 0, "3" and "1" still join to 31, and the red "X" replaces the "a".
    QTest::newRow("a carriage return is done") << QStringLiteral("ab\x1b[3\r1mX") << "Xb" << red;
    QTest::newRow("a backspace is done") << QStringLiteral("ab\x1b[3\b1mX") << "aX" << red;
    QTest::newRow("a tab is done") << QStringLiteral("\x1b[3\t1mX") << "        X" << red;
    QTest::newRow("a DEL is nothing") << QStringLiteral("\x1b[3\x7f" "1mX") << "X" << red;
    QTest::newRow("an escape starts the next sequence") << QStringLiteral("\x1b[31\x1b[1mX") << "X"
                                                        << "b1u0i0 fg=- bg=-";
    QTest::newRow("an escape after an escape starts anew") << QStringLiteral("\x1b\x1b[31mX") << "X" << red;
    // After the cancel the parser is back in plain text, so the "m" that would have ended the
    // sequence is printed and the pen stays as it was.
    QTest::newRow("CAN cancels it") << QStringLiteral("\x1b[31\x18mX") << "mX" << plain;
    // The question mark must be remembered across the line feed. Without it, the rest would be
    // read as an ordinary colour sequence and the "X" would be bold and red.
    QTest::newRow("a query stays one past a line feed") << QStringLiteral("\x1b[?1\n;31mX") << "\nX" << plain;
    QTest::newRow("an intermediate after a control voids it") << QStringLiteral("\x1b[31\r mX") << "X" << plain;
    // A string is ended by ST, cancelled by CAN or SUB, and any other ESC
    // in it ends it and starts the next sequence: "ESC [" there is a CSI.
    QTest::newRow("an escape ends an OSC and starts a CSI")
        << QStringLiteral("a\x1b]0;title\x1b[31mX") << "aX" << red;
    QTest::newRow("an escape ends a DCS and starts a CSI") << QStringLiteral("a\x1bPqz\x1b[31mX") << "aX" << red;
    QTest::newRow("an escape other than ST ends an OSC") << QStringLiteral("a\x1b]0;t\x1bxyX") << "ayX" << plain;
    QTest::newRow("a BEL inside a DCS is its data") << QStringLiteral("a\x1bP1$r\x07zz\x1b\\X") << "aX" << plain;
    QTest::newRow("an APC string shows nothing")
        << QStringLiteral("a\x1b_Gf=100,a=T;iVBOR\n\x1b\\X") << "aX" << plain;
    QTest::newRow("a PM string shows nothing") << QStringLiteral("a\x1b^note\x1b\\X") << "aX" << plain;
    QTest::newRow("an SOS string shows nothing") << QStringLiteral("a\x1bXsos\x07\x1b\\X") << "aX" << plain;
    QTest::newRow("SUB cancels an APC string") << QStringLiteral("a\x1b_zz\x1aX") << "aX" << plain;
    QTest::newRow("an escape ends an APC string") << QStringLiteral("a\x1b_zz\x1b[31mX") << "aX" << red;
    // Any of 0x20 to 0x2f after ESC is an intermediate, as many as come.
    QTest::newRow("seven-bit controls chosen") << QStringLiteral("a\x1b FX") << "aX" << plain;
    QTest::newRow("a 96-character set") << QStringLiteral("a\x1b-AX") << "aX" << plain;
    // Both "(" and "%" are intermediates and the "5" is the final character. Ending the sequence
    // one character early would print the "5" before the "X".
    QTest::newRow("a set named by two intermediates") << QStringLiteral("a\x1b(%5X") << "aX" << plain;
    QTest::newRow("a multibyte set") << QStringLiteral("a\x1b$BX") << "aX" << plain;
    // The line feed moves to row 1 and keeps column 1, then the "0" still completes the choice of
    // line drawing. The q becomes a horizontal line at column 1, and the "X", which that set
    // leaves alone, follows at column 2.
    QTest::newRow("a line feed between a set's intermediate and final")
        << QStringLiteral("a\x1b(\n0qX") << QStringLiteral("a\n \u2500X") << plain;
}

// Fed whole and one character at a time, as a pty may hand it over.
void TestVtScreen::controlsInsideSequences()
{
    QFETCH(QString, input);
    QFETCH(QString, text);
    QFETCH(QString, pen);
    VtScreen bytes;
    bytes.setSize(80, 24);
    for (const QChar ch : std::as_const(input))
        bytes.feed(QStringView(&ch, 1));
    // Both screens must give the same text and pen. The blanks at the line ends and the blank rows
    // at the bottom are cut first, so the table's text holds just what was written.
    for (const VtScreen &screen : {fed(input), bytes}) {
        QStringList lines = screen.visibleText().split(QLatin1Char('\n'));
        for (QString &line : lines) {
            while (line.endsWith(QLatin1Char(' ')))
                line.chop(1);
        }
        while (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        QCOMPARE(lines.join(QLatin1Char('\n')), text);
        // The cell to look at is derived from the expected text: the line breaks give the row, and
        // the first "X" of the last line gives the column. For "a\n X" that is row 1, column 1. A
        // row of the table therefore needs an "X" in its last line, with nothing but one-column
        // characters before it.
        const qsizetype row = text.count(QLatin1Char('\n'));
        const qsizetype col = text.mid(text.lastIndexOf(QLatin1Char('\n')) + 1).indexOf(QLatin1Char('X'));
        const VtScreen::Cell cell = screen.cellAt(int(row), int(col));
        QCOMPARE(cell.ch, QChar(u'X'));
        QCOMPARE(cellText(cell), pen);
    }
}

void TestVtScreen::privateModes_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("modes");

    QTest::newRow("defaults") << QString() << "visible=1 appkeys=0 paste=0 alt=0";
    QTest::newRow("hide cursor") << vt("^[[?25l") << "visible=0 appkeys=0 paste=0 alt=0";
    QTest::newRow("two modes in one") << vt("^[[?1;2004h") << "visible=1 appkeys=1 paste=1 alt=0";
    QTest::newRow("set and reset") << vt("^[[?1;2004h^[[?2004l") << "visible=1 appkeys=1 paste=0 alt=0";
    QTest::newRow("alt 47") << vt("^[[?47h") << "visible=1 appkeys=0 paste=0 alt=1";
    QTest::newRow("alt 1047") << vt("^[[?1047h") << "visible=1 appkeys=0 paste=0 alt=1";
    QTest::newRow("alt 1049 and back") << vt("^[[?1049h^[[?1049l") << "visible=1 appkeys=0 paste=0 alt=0";
    QTest::newRow("no parameter") << vt("^[[?h") << "visible=1 appkeys=0 paste=0 alt=0";
    // The numbers are those of the cursor's visibility and the application cursor keys, but
    // without the question mark they must leave both modes alone.
    QTest::newRow("plain h is not private") << vt("^[[25l^[[1h") << "visible=1 appkeys=0 paste=0 alt=0";
    QTest::newRow("unknown mode") << vt("^[[?9999h") << "visible=1 appkeys=0 paste=0 alt=0";
    QTest::newRow("reset clears modes") << vt("^[[?1;2004;1049h^[[?25l^[c") << "visible=1 appkeys=0 paste=0 alt=0";
}

void TestVtScreen::privateModes()
{
    QFETCH(QString, input);
    QFETCH(QString, modes);
    const VtScreen screen = fed(input);
    QCOMPARE(QStringLiteral("visible=%1 appkeys=%2 paste=%3 alt=%4")
                 .arg(int(screen.cursorVisible()))
                 .arg(int(screen.applicationCursorKeys()))
                 .arg(int(screen.bracketedPaste()))
                 .arg(int(screen.altScreenShown())),
             modes);
}

void TestVtScreen::wrapAndCarriageReturn()
{
    const QString line(80, u'x');
    VtScreen screen = fed(line);
    // A full row does not wrap at once. The cursor waits at 80, and only the next printed
    // character moves on; a carriage return in between goes back to column 0 of the same row, so a
    // line of exactly 80 characters does not leave a blank row behind.
    QCOMPARE(screen.cursorX(), 80);
    QCOMPARE(screen.cursorY(), 0);
    screen.feed(QStringLiteral("y"));
    QCOMPARE(screenLines(screen), line + QStringLiteral("|y"));
    QCOMPARE(screen.cursorX(), 1);
    QCOMPARE(screen.cursorY(), 1);

    screen = fed(line + QStringLiteral("\r"));
    QCOMPARE(screen.cursorX(), 0);
    QCOMPARE(screen.cursorY(), 0);

    // The deferred wrap on the bottom row of the region scrolls it.
    screen = fed(vt("top^[[24;1H") + line + QStringLiteral("z"));
    QCOMPARE(screen.historyCount(), 1);
    QCOMPARE(screen.textRange(0, 0, 0, 80), QStringLiteral("top"));
    QCOMPARE(screen.cursorY(), 23);
    QCOMPARE(screen.lastNonEmptyLine(), QStringLiteral("z"));
}

void TestVtScreen::backspaceKeepsTextButEchoErases()
{
    VtScreen screen;
    screen.feed(vt("^[[31mab^H^?"));
    QCOMPARE(screenLines(screen), QStringLiteral("ab"));
    // DEL from a program does nothing at all.
    QCOMPARE(screen.cursorX(), 1);

    VtScreen echo;
    echo.feedEcho(vt("^[[31mab^H"));
    QCOMPARE(screenLines(echo), QStringLiteral("a"));
    QCOMPARE(echo.cursorX(), 1);
    // The erased cell carries the pen, as a space written by the program would.
    QVERIFY(echo.cellAt(0, 1).hasFg);
    echo.feedEcho(vt("^?^H"));
    QCOMPARE(screenLines(echo), QString());
    QCOMPARE(echo.cursorX(), 0);

    // Direct calls follow the same split.
    VtScreen direct = fed(QStringLiteral("ab"));
    // The cursor goes from 2 to 1 with the "b" untouched. The backspace that follows steps to 0
    // and blanks the cell it reaches, which leaves " b".
    direct.cursorLeft();
    QCOMPARE(screenLines(direct), QStringLiteral("ab"));
    direct.backspace();
    QCOMPARE(screenLines(direct), QStringLiteral(" b"));
}

void TestVtScreen::historyKeepsLast5000()
{
    VtScreen screen = numbered(80, 24, 5010 + 24);
    QCOMPARE(screen.historyCount(), 5000);
    QCOMPARE(screen.textRange(0, 0, 0, 80), QStringLiteral("line 10"));
    QCOMPARE(screen.textRange(5000, 0, 5000, 80), QStringLiteral("line 5010"));
    QVERIFY(!screen.isEmpty());
    // Row 0 now holds what was row 10: readers keeping rows count with it.
    QCOMPARE(screen.droppedLines(), 10);
    // The cursor is on the bottom row, so each of the three line feeds scrolls. The history is
    // already full, and every line pushed in drops the oldest: 10 + 3 = 13.
    screen.feed(vt("\n\n\n"));
    QCOMPARE(screen.droppedLines(), 13);
}

void TestVtScreen::partialRegionDropsScrolledLines()
{
    VtScreen screen = numbered(80, 24, 24);
    screen.feed(vt("^[[6;11r^[[11;1H\n"));
    QCOMPARE(screen.historyCount(), 0);
    QCOMPARE(screen.textRange(5, 0, 5, 80), QStringLiteral("line 6"));
    QCOMPARE(screen.textRange(9, 0, 9, 80), QStringLiteral("line 10"));
    QCOMPARE(screen.textRange(10, 0, 10, 80), QString());
    QCOMPARE(screen.textRange(11, 0, 11, 80), QStringLiteral("line 11"));

    // The alternate screen never feeds the history, even when scrolled whole.
    screen.feed(vt("^[[r^[[?1049h^[[24;1H\n\n\n^[[5S"));
    QCOMPARE(screen.historyCount(), 0);
}

void TestVtScreen::eraseDisplayAndHistory()
{
    VtScreen screen = numbered(80, 24, 30);
    QCOMPARE(screen.historyCount(), 6);
    // This clears the visible rows only: the 6 history lines and the cursor stay, and nothing
    // counts as dropped. Clearing the history further down removes those 6 and does count them, so
    // that positions kept by a reader can be shifted.
    screen.feed(vt("^[[2J"));
    QCOMPARE(screenLines(screen), QString());
    QCOMPARE(screen.historyCount(), 6);
    QCOMPARE(screen.cursorY(), 23);
    QCOMPARE(screen.droppedLines(), 0);
    screen.feed(vt("^[[3J"));
    QCOMPARE(screen.historyCount(), 0);
    QCOMPARE(screen.droppedLines(), 6);
    QVERIFY(screen.isEmpty());
    screen.reset();
    // A reset discards the 24 screen rows as well, and they are added to the 6 history lines
    // dropped before. The counter itself survives the reset.
    QCOMPARE(screen.droppedLines(), 6 + 24);
    // Erasing keeps the pen's background (bce) but no other attribute.
    screen.feed(vt("^[[1;4;7;44m^[[H^[[2K"));
    for (const VtScreen::Cell &cell : {screen.cellAt(0, 0), screen.cellAt(0, 79)}) {
        QVERIFY(cell.hasBg);
        QCOMPARE(cell.bgIndex, 4);
        QVERIFY(!cell.bold && !cell.underline && !cell.inverse);
        QCOMPARE(cell.ch, QChar(u' '));
    }
    screen.feed(vt("^[[0m^[[2J"));
    QVERIFY(!screen.cellAt(5, 5).hasBg);
}

void TestVtScreen::alternateScreenRestoresMain()
{
    VtScreen screen = numbered(80, 24, 5);
    // Mode 1049 saves the cursor and the pen on entry and restores both on leaving. Bold, red and
    // cell 3,2 are set here, then all three are changed on the alternate screen, so getting them
    // back can only come from the saved state.
    screen.feed(vt("^[[1;31m^[[3;4H"));
    const QString mainText = screen.visibleText();
    screen.feed(vt("^[[?1049h"));
    QVERIFY(screen.altScreenShown());
    QCOMPARE(screenLines(screen), QString());
    // The cursor stays in its cell.
    QCOMPARE(screen.cursorX(), 3);
    QCOMPARE(screen.cursorY(), 2);
    screen.feed(vt("^[[0;32mfull screen app^[[24;1H\n\n\nmore^[[10;10H"));
    QCOMPARE(screen.historyCount(), 0);
    screen.feed(vt("^[[?1049l"));
    QVERIFY(!screen.altScreenShown());
    QCOMPARE(screen.visibleText(), mainText);
    QCOMPARE(screen.cursorX(), 3);
    QCOMPARE(screen.cursorY(), 2);
    QCOMPARE(penText(screen.pen()), QStringLiteral("b1u0i0 fg=#ffc4213f bg=-"));

    // Leaving when not on the alternate screen changes nothing.
    const QString before = dumpScreen(screen);
    screen.feed(vt("^[[?47l"));
    QCOMPARE(dumpScreen(screen), before);
}

// 47 switches screens and saves no cursor (xterm's control sequences): the
// cursor stays where it was on entry and where it moved on leaving, and the
// main screen's text comes back.
void TestVtScreen::mode47SwitchesWithoutSavingTheCursor()
{
    VtScreen screen = numbered(80, 24, 5);
    screen.feed(vt("^[[3;4H"));
    const QString mainText = screen.visibleText();
    screen.feed(vt("^[[?47h"));
    QVERIFY(screen.altScreenShown());
    QCOMPARE(screenLines(screen), QString());
    QCOMPARE(screen.cursorX(), 3);
    QCOMPARE(screen.cursorY(), 2);
    screen.feed(vt("^[[8;6Halt"));
    screen.feed(vt("^[[?47l"));
    QVERIFY(!screen.altScreenShown());
    QCOMPARE(screen.visibleText(), mainText);
    // "alt" was written from column 5 of row 7, so its end is at column 8. The cursor keeps that
    // place on the main screen instead of going back to 3,2.
    QCOMPARE(screen.cursorX(), 8);
    QCOMPARE(screen.cursorY(), 7);
}

void TestVtScreen::cursorUpAboveRegion()
{
    VtScreen screen = fed(vt("^[[5;10r^[[2;1H^[[A"));
    QCOMPARE(screen.cursorY(), 4);
    screen.feed(vt("^[[20;1H^[[B"));
    QCOMPARE(screen.cursorY(), 9);
}

void TestVtScreen::insertDeleteLinesBelowRegion()
{
    for (const char *seq : {"^[[L", "^[[M"}) {
        VtScreen screen = numbered(80, 24, 24);
        screen.feed(vt("^[[3;8r^[[12;3H") + vt(seq));
        QCOMPARE(screen.textRange(11, 0, 11, 80), QString());
        QCOMPARE(screen.textRange(10, 0, 10, 80), QStringLiteral("line 10"));
        QCOMPARE(screen.textRange(12, 0, 12, 80), QStringLiteral("line 12"));
        QCOMPARE(screen.textRange(2, 0, 2, 80), QStringLiteral("line 2"));
    }
}

void TestVtScreen::scrollRegionParameters_data()
{
    QTest::addColumn<QString>("sequence");
    QTest::addColumn<int>("top");
    QTest::addColumn<int>("bottom");
    QTest::newRow("top and bottom") << vt("^[[3;10r") << 2 << 9;
    QTest::newRow("no parameters") << vt("^[[r") << 0 << 23;
    QTest::newRow("top alone reaches the last row") << vt("^[[5r") << 4 << 23;
    QTest::newRow("both empty") << vt("^[[;r") << 0 << 23;
    QTest::newRow("both zero") << vt("^[[0;0r") << 0 << 23;
    QTest::newRow("bottom of zero is the last row") << vt("^[[5;0r") << 4 << 23;
    QTest::newRow("empty bottom is the last row") << vt("^[[4;r") << 3 << 23;
    QTest::newRow("bottom past the screen") << vt("^[[2;999r") << 1 << 23;
    QTest::newRow("both past the screen") << vt("^[[2147483647;2147483647r") << 23 << 23;
}

void TestVtScreen::scrollRegionParameters()
{
    QFETCH(QString, sequence);
    QFETCH(int, top);
    QFETCH(int, bottom);
    // The cursor is first moved to 4,4, so that the homing done by setting a region can be seen.
    VtScreen screen = fed(vt("^[[1;1Hfirst^[[5;5H") + sequence);
    QCOMPARE(screen.scrollTop(), top);
    QCOMPARE(screen.scrollBottom(), bottom);
    // Home, which is the top of the screen outside origin mode.
    QCOMPARE(screen.cursorX(), 0);
    QCOMPARE(screen.cursorY(), 0);
    // A line feed on the bottom row scrolls the region when the region
    // reaches it, and nothing else.
    screen.feed(vt("^[[24;1Hlast\r\n"));
    const int history = screen.historyCount();
    // Only a region that ends on row 23 scrolls when the line feed comes there. Then "last" moves
    // up to row 22, unless the region is row 23 alone, in which case it is lost. "first" leaves
    // row 0 only if the region starts at the top as well; in that case it goes to the history,
    // which is why the history count is read after the feed.
    const bool scrolls = bottom == 23;
    QCOMPARE(screen.textRange(history + 22, 0, history + 22, 80),
             scrolls && top < 22 ? QStringLiteral("last") : QString());
    QCOMPARE(screen.textRange(history + 23, 0, history + 23, 80), scrolls ? QString() : QStringLiteral("last"));
    QCOMPARE(screen.textRange(history, 0, history, 80), top == 0 && scrolls ? QString() : QStringLiteral("first"));
}

void TestVtScreen::oscStringsAreBounded()
{
    // A string of any length is skipped to its end and none of it shows;
    // nothing of it is kept, so its length costs no memory.
    for (const int length : {10, 4095, 4097, 6000, 200000}) {
        VtScreen screen = fed(vt("^[]52;c;") + QString(length, u'Q') + vt("^Gafter"));
        QCOMPARE(screenLines(screen), QStringLiteral("after"));
        screen = fed(vt("^[]0;") + QString(length, u'Q') + vt("^[\\after"));
        QCOMPARE(screenLines(screen), QStringLiteral("after"));
        // Without an end the string is still open, so nothing may show, however long it gets.
        screen = fed(vt("^[]0;") + QString(length, u'Q'));
        QCOMPARE(screenLines(screen), QString());
        screen = fed(vt("^[P1$q") + QString(length, u'Q') + vt("^[\\after"));
        QCOMPARE(screenLines(screen), QStringLiteral("after"));
    }
}

void TestVtScreen::resize()
{
    // The three blank rows below the cursor go first; the other eleven
    // lines of the surplus leave the top for the history.
    VtScreen screen = numbered(80, 24, 21);
    QCOMPARE(screen.cursorY(), 20);
    screen.setSize(80, 10);
    QCOMPARE(screen.historyCount(), 11);
    QCOMPARE(screen.cursorY(), 9);
    QCOMPARE(screen.textRange(0, 0, 0, 80), QStringLiteral("line 0"));
    QCOMPARE(screen.textRange(11, 0, 11, 80), QStringLiteral("line 11"));
    // Growing adds blank rows at the bottom and does not take lines back out of the history, so
    // the count stays at 11 and the cursor on row 9.
    screen.setSize(80, 24);
    QCOMPARE(screen.historyCount(), 11);
    QCOMPARE(screen.rows(), 24);
    QCOMPARE(screen.cursorY(), 9);
    // The visible screen starts at row 11, the number of history lines. Screen rows 10 to 23 are
    // 14 blank rows, and joined they hold 13 line breaks.
    QCOMPARE(screen.textRange(11 + 10, 0, 11 + 23, 80), QString(13, u'\n'));

    // The region is reset and text is never re-wrapped.
    screen.feed(vt("^[[3;5r^[[H") + QString(80, u'w'));
    screen.setSize(40, 24);
    QCOMPARE(screen.scrollTop(), 0);
    QCOMPARE(screen.scrollBottom(), 23);
    QCOMPARE(screen.textRange(11, 0, 11, 80), QString(40, u'w'));
    // The cursor was waiting at 80 behind the full row. Since the text is cut at 40 and not
    // wrapped, the cursor is clamped to the last column that is left.
    QCOMPARE(screen.cursorX(), 39);

    // On the alternate screen the surplus is cut from the bottom, and the
    // kept main screen follows the new size.
    VtScreen alt = numbered(80, 24, 24);
    alt.feed(vt("^[[?1049h^[[20;1Hbottom^[[H"));
    alt.setSize(60, 10);
    QCOMPARE(alt.historyCount(), 0);
    QCOMPARE(screenLines(alt), QString());
    alt.feed(vt("^[[?1049l"));
    QCOMPARE(alt.cols(), 60);
    QCOMPARE(screenLines(alt).split(u'|').size(), 10);
    QCOMPARE(alt.textRange(0, 0, 0, 60), QStringLiteral("line 0"));
    QCOMPARE(alt.cursorY(), 9);
}

void TestVtScreen::sizingAFreshScreenKeepsItEmpty()
{
    VtScreen screen;
    screen.setSize(80, 10);
    QVERIFY(screen.isEmpty());
    QCOMPARE(screen.historyCount(), 0);
    QCOMPARE(screen.rows(), 10);
    // A cursor moved on an empty screen comes along, clamped.
    screen.feed(vt("^[[20;1H"));
    screen.setSize(80, 24);
    screen.feed(vt("^[[20;1H"));
    // The cursor is on row 19 of 24 and ends on 11, the last of 12. The blank rows cut off must
    // not be pushed into the history, because a history line, even a blank one, makes the screen
    // count as not empty.
    screen.setSize(80, 12);
    QCOMPARE(screen.cursorY(), 11);
    QVERIFY(screen.isEmpty());
}

void TestVtScreen::sizeIsClamped()
{
    VtScreen screen;
    screen.setSize(10, 5);
    QCOMPARE(screen.cols(), 20);
    QCOMPARE(screen.rows(), 8);
    screen.setSize(1000, 1000);
    QCOMPARE(screen.cols(), 400);
    QCOMPARE(screen.rows(), 200);
    screen.feed(QStringLiteral("kept"));
    const QString before = dumpScreen(screen);
    // The size is limited to 20 to 400 columns and 8 to 200 rows. 999 by 999 thus comes out as the
    // present size, and the text, cursor and all else in the dump have to stay as they were.
    screen.setSize(999, 999);
    QCOMPARE(dumpScreen(screen), before);
}

void TestVtScreen::historyKeepsOldWidth()
{
    VtScreen screen = fed(QString(40, u'n'), 40, 8);
    // The line feed on the last of the 8 rows scrolls the row of "n" into the history, where it
    // keeps its 40 cells whatever the width becomes later.
    screen.feed(vt("^[[8;1H\n"));
    QCOMPARE(screen.historyCount(), 1);
    screen.setSize(80, 8);
    QCOMPARE(screen.cellAt(0, 39).ch, QChar(u'n'));
    QCOMPARE(screen.cellAt(0, 40).ch, QChar(u' '));
    // Cells that were never stored read as default ones: columns past the old width of 40, columns
    // past the present width, and rows before the first or after the last. Callers may ask for
    // them without checking the range first.
    QCOMPARE(screen.cellAt(0, 79), VtScreen::Cell());
    screen.setSize(20, 8);
    QCOMPARE(screen.cellAt(0, 19).ch, QChar(u'n'));
    QCOMPARE(screen.cellAt(0, 20), VtScreen::Cell());
    QCOMPARE(screen.cellAt(-1, 0), VtScreen::Cell());
    QCOMPARE(screen.cellAt(screen.totalRows(), 0), VtScreen::Cell());
}

void TestVtScreen::readers()
{
    VtScreen screen = fed(vt("  first  \r\nsecond line\r\n\r\n   last one   \r\n"));
    // The two ends may come in either order; the end column is exclusive and the blanks at a
    // line's end are dropped. From column 2 of row 0 to column 3 of row 1 that is "first" and
    // "sec".
    QCOMPARE(screen.textRange(1, 3, 0, 2), QStringLiteral("first\nsec"));
    QCOMPARE(screen.textRange(0, 2, 1, 3), QStringLiteral("first\nsec"));
    QCOMPARE(screen.textRange(1, 3, 1, 3), QString());
    QCOMPARE(screen.textRange(1, 9, 1, 2), QStringLiteral("cond li"));
    // Ends outside the screen are pulled to its limits. The blanks before "first" are kept, unlike
    // those behind it.
    QCOMPARE(screen.textRange(-5, -5, 1, 999), QStringLiteral("  first\nsecond line"));
    QCOMPARE(screen.lastNonEmptyLine(), QStringLiteral("last one"));
    QCOMPARE(screen.snapshotText(), screen.visibleText());

    VtScreen pushed = numbered(80, 24, 25);
    pushed.feed(vt("^[[2J"));
    QCOMPARE(pushed.lastNonEmptyLine(), QString());
    QCOMPARE(pushed.snapshotText(), QStringLiteral("line 0") + QString(24, u'\n'));

    VtScreen blankHistory;
    QVERIFY(blankHistory.isEmpty());
    blankHistory.feed(vt("^[[S"));
    QCOMPARE(blankHistory.historyCount(), 1);
    QVERIFY(!blankHistory.isEmpty());
}

void TestVtScreen::resetKeepsSize()
{
    VtScreen screen = numbered(100, 30, 40);
    // Changes as much state as possible before the reset: the pen, the region, the saved cursor,
    // three modes, the cursor's visibility and the text on the alternate screen. Together with the
    // 10 history lines all of it has to be gone for the dumps to match.
    screen.feed(vt("^[[1;44m^[[5;9r^[7^[[?1;2004;1049h^[[?25lx"));
    screen.reset();
    VtScreen fresh;
    fresh.setSize(100, 30);
    QCOMPARE(dumpScreen(screen), dumpScreen(fresh));
    // The saved slot is back to home and the default pen.
    screen.feed(vt("^[[5;5H^[8"));
    QCOMPARE(screen.cursorX(), 0);
    QCOMPARE(screen.cursorY(), 0);
}

// A count from program output runs in one step with the result of the
// one-line step repeated that often; a scroll up never moves more than the
// region's height, so a full-screen one pushes at most a screenful to the
// history.
void TestVtScreen::hugeCountsEqualSteps_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<char>("final");

    // The setups differ in where the cursor is relative to the region. "Full screen" and
    // "alternate screen" have no narrower one, "region" covers rows 2 to 5 with the cursor on row
    // 3, and "below region" ends at row 3 with the cursor on row 6.
    const QString fullScreen = vt("^[[4;7H");
    const QString region = vt("^[[3;6r^[[4;7H");
    const QString alt = vt("^[[?1049hone^[[2;1Htwo^[[8;1Hthree^[[4;7H");
    const QString belowRegion = vt("^[[2;4r^[[7;3H");
    for (const char final : {'S', 'T', 'L', 'M', '@', 'P', 'B', 'C', 'A', 'D', 'E', 'F'}) {
        const QByteArray f(1, final);
        QTest::addRow("%s full screen", f.constData()) << fullScreen << final;
        QTest::addRow("%s region", f.constData()) << region << final;
        QTest::addRow("%s alternate screen", f.constData()) << alt << final;
        QTest::addRow("%s below region", f.constData()) << belowRegion << final;
    }
}

void TestVtScreen::hugeCountsEqualSteps()
{
    QFETCH(QString, setup);
    QFETCH(char, final);

    // 20x8 with 30 numbered lines: 22 history lines and a full screen.
    const auto start = [&setup] {
        VtScreen screen = numbered(20, 8, 30);
        screen.feed(setup);
        return screen;
    };
    const QString one = vt("^[[") + QChar(u'1') + QChar(final);
    // Tells how many single steps equal one count. A count of 0 acts as 1, and a scroll up is
    // limited to the 8 rows of the screen: 20 S gives the result of 8 single ones, as each further
    // step would push one more blank line into the history.
    const auto steps = [final](int count) { return final == 'S' ? std::min(std::max(count, 1), 8) : std::max(count, 1); };
    // Past this many steps nothing changes any more.
    const int saturation = 8 + VtScreen::kMaxHistory + 1;

    for (const int count : {0, 1, 2, 3, 5, 7, 8, 9, 20, 21, 22, 5008, saturation}) {
        VtScreen bulk = start();
        bulk.feed(vt("^[[") + QString::number(count) + QChar(final));
        VtScreen stepped = start();
        for (int i = 0; i < steps(count); ++i)
            stepped.feed(one);
        // Compares whole dumps, so history and cursor have to agree too. The message names the
        // count, since the loop tests many of them in one table row.
        QVERIFY2(dumpScreen(bulk) == dumpScreen(stepped), qPrintable(QStringLiteral("count %1").arg(count)));
    }

    VtScreen saturated = start();
    for (int i = 0; i < steps(saturation); ++i)
        saturated.feed(one);
    const QString fixedPoint = dumpScreen(saturated);
    // One more step must change nothing once the state is saturated. S is left out: its steps were
    // stopped at 8, and on the full main screen another one would still add a blank line to the
    // history.
    if (final != 'S') {
        saturated.feed(one);
        QCOMPARE(dumpScreen(saturated), fixedPoint);
    }

    VtScreen huge = start();
    // The largest int must end in the same state as the steps did. A sum of position and count
    // that overflowed would show here as a wrong cursor or row.
    huge.feed(vt("^[[2147483647") + QChar(final));
    QCOMPARE(dumpScreen(huge), fixedPoint);
}

void TestVtScreen::hugeRelativeMoves_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");

    QTest::newRow("down from the middle") << vt("^[[5;5H^[[2147483647B") << 4 << 23;
    // The full row leaves the cursor at 80. The move is clamped to the last column, 79, which also
    // ends the waiting wrap.
    QTest::newRow("right from pending wrap") << QString(80, u'x') + vt("^[[2147483647C") << 79 << 0;
    QTest::newRow("next line") << vt("^[[5;5H^[[2147483647E") << 0 << 23;
    QTest::newRow("up") << vt("^[[5;5H^[[2147483647A") << 4 << 0;
    QTest::newRow("left") << vt("^[[5;5H^[[2147483647D") << 0 << 4;
    QTest::newRow("column") << vt("^[[2147483647G") << 79 << 0;
    QTest::newRow("row") << vt("^[[2147483647d") << 0 << 23;
    QTest::newRow("position") << vt("^[[2147483647;2147483647H") << 79 << 23;
    // A move that starts inside the region stops at its last row: 3;9 covers rows 2 to 8, so the
    // cursor ends on 8 and not on 23.
    QTest::newRow("down in a region") << vt("^[[3;9r^[[5;5H^[[2147483647B") << 4 << 8;
}

void TestVtScreen::hugeRelativeMoves()
{
    QFETCH(QString, input);
    QFETCH(int, x);
    QFETCH(int, y);
    const VtScreen screen = fed(input);
    QCOMPARE(screen.cursorX(), x);
    QCOMPARE(screen.cursorY(), y);
}

// A scroll far past the screen height moves the screen into the history
// once; repeated over a screen already blank, it only pushes blank lines.
void TestVtScreen::hugeScrollsOfABlankScreen()
{
    // The count is far above the height, but just 24 lines reach the history: "top" as row 0,
    // "bottom" as row 23 and the blank ones between them.
    VtScreen screen = fed(vt("top^[[24;1Hbottom^[[5;5H^[[9999S"));
    QCOMPARE(screen.historyCount(), 24);
    QCOMPARE(screen.textRange(0, 0, 0, 80), QStringLiteral("top"));
    QCOMPARE(screen.textRange(23, 0, 23, 80), QStringLiteral("bottom"));
    QCOMPARE(screenLines(screen), QString());

    // A megabyte of them (once a freeze of many seconds).
    QString storm;
    for (int i = 0; i < 150000; ++i)
        storm += vt("^[[9999S");
    // 150000 sequences of 7 characters would push 24 blank lines each. The history stays at its
    // limit, the old text has left it, and the cursor was not moved by the scrolling: "after"
    // starts at column 4 and ends at 9.
    screen.feed(storm);
    screen.feed(QStringLiteral("after"));
    QCOMPARE(screen.historyCount(), VtScreen::kMaxHistory);
    QCOMPARE(screen.snapshotText().trimmed(), QStringLiteral("after"));
    QCOMPARE(screen.cursorX(), 9);
    QCOMPARE(screen.cursorY(), 4);
}

// A CSI sequence that never ends must not grow without bound; once cut off,
// it is swallowed up to its final character and ignored.
void TestVtScreen::endlessCsiKeepsMemoryBounded()
{
    VtScreen screen = fed(vt("^[[1;31mA"));
    screen.feed(vt("^[["));
    // The block of 1048576 digits is built before the first measurement and so isn't counted as
    // growth. Fed 64 times it makes 67108864 characters, 128 MiB if they were kept as UTF-16, well
    // above the 32 MiB allowed below.
    const QString digits(1 << 20, u'7');
    const qint64 before = residentBytes();
    for (int i = 0; i < 64; ++i)
        screen.feed(digits);
    const qint64 after = residentBytes();
    // The first "m" ends the overlong sequence, which must not act: "B" is still bold from the
    // start. The next sequence is read normally again and "C" is plain.
    screen.feed(vt("mB^[[0mC"));
    QCOMPARE(screenLines(screen), QStringLiteral("ABC"));
    QVERIFY(screen.cellAt(0, 1).bold);
    QVERIFY(!screen.cellAt(0, 2).bold);
    if (before > 0 && after > 0)
        QVERIFY2(after - before < 32 * 1024 * 1024,
                 qPrintable(QStringLiteral("grew by %1 bytes").arg(after - before)));

    // Just below the cut the sequence still acts.
    VtScreen longest = fed(vt("^[[") + QString(VtScreen::kMaxCsiLength - 1, u'0') + vt("3Cx"));
    // The zeros and the 3 make exactly kMaxCsiLength characters before the final one. The number
    // still reads as 3, the cursor moves to column 3 and the "x" takes it to 4.
    QCOMPARE(longest.cursorX(), 4);
}

// Random pieces of sequences, controls and resizes: the screen stays
// consistent whatever a program writes.
void TestVtScreen::randomInputKeepsInvariants()
{
    const QStringList pieces = {vt("^["),  vt("^[["), vt("^[[?"), vt("^[]"), vt("^[P"), vt("^[\\"), QStringLiteral(";"),
                                QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("9"), QStringLiteral("2147483647"),
                                QStringLiteral("99999999999"), QStringLiteral("1049"), QStringLiteral("47"),
                                QStringLiteral("\r"), QStringLiteral("\n"), vt("^H"), vt("^?"), QStringLiteral("\t"),
                                vt("^G"), QStringLiteral("x"), QStringLiteral("\u00e9"), QStringLiteral("\U0001F600"),
                                QString(QChar(0)), QStringLiteral("("), QStringLiteral("#"), QStringLiteral("\x0e"),
                                QStringLiteral("\x0f"), QStringLiteral("4"), QStringLiteral("6"), QStringLiteral("7"),
                                QStringLiteral(">"), QStringLiteral(" ")};
    const QString finals = QStringLiteral("@ABCDEFGHJKLMPSTXZ`bdfghlmrsu078cDEMZ");
    // A fixed seed gives the same inputs on each run, so a failure found here can be repeated.
    QRandomGenerator random(2512);
    for (int round = 0; round < 40; ++round) {
        VtScreen screen;
        // The bounds reach below the minimum of 20 columns and 8 rows, so clamped sizes are part
        // of the test. The checks below therefore ask the screen for its size instead of using the
        // numbers passed in.
        screen.setSize(random.bounded(10, 120), random.bounded(4, 40));
        for (int step = 0; step < 3000; ++step) {
            QString input;
            for (int i = random.bounded(1, 6); i > 0; --i) {
                // About one pick in three is a final character, so that many of the sequences
                // begun by the other pieces get finished. The parser state carries over between
                // the steps, so a sequence or string may also stretch across several inputs and a
                // resize.
                input += random.bounded(3) == 0 ? QString(finals.at(random.bounded(int(finals.size()))))
                                                : pieces.at(random.bounded(int(pieces.size())));
            }
            if (random.bounded(2))
                screen.feed(input);
            else
                screen.feedEcho(input);
            if (random.bounded(200) == 0)
                screen.setSize(random.bounded(10, 120), random.bounded(4, 40));
            // The column may equal the width, which is the waiting wrap, but the row has to be
            // below the height. The checks run after each step, so a failure points to the input
            // that broke the rule.
            QVERIFY(screen.cursorX() >= 0 && screen.cursorX() <= screen.cols());
            QVERIFY(screen.cursorY() >= 0 && screen.cursorY() < screen.rows());
            QVERIFY(screen.scrollTop() <= screen.scrollBottom() && screen.scrollBottom() < screen.rows());
            QVERIFY(screen.historyCount() <= VtScreen::kMaxHistory);
            QCOMPARE(screen.totalRows(), screen.historyCount() + screen.rows());
        }
        // A screen of n rows joins into text with n - 1 line breaks. One more would mean that a
        // control character had been stored in a cell, which the loop below looks for row by row.
        QCOMPARE(screen.visibleText().count(u'\n'), screen.rows() - 1);
        for (int row = screen.historyCount(); row < screen.totalRows(); ++row)
            QVERIFY(!screen.textRange(row, 0, row, screen.cols()).contains(u'\n'));
        (void)screen.snapshotText();
        (void)screen.lastNonEmptyLine();
    }
}

VORLEX_TEST_MAIN(TestVtScreen)
#include "tst_vtscreen.moc"
