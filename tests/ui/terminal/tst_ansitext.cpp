/*
 * Checks how terminal output becomes coloured text, from raw bytes to formatted document. Its
 * stages are tested apart: palette lookup, UTF-8 decoding across chunk borders, colour and weight
 * codes applied to a State, and text with escapes appended to a QPlainTextEdit. What survives
 * between calls lives with the caller, as a pending byte buffer for decoding and a State for
 * formatting, so the multi-chunk tests pass the same object to each call. Most tests are driven by
 * rows from a matching _data slot, and document results are compared as strings of text runs.
 */
#include "core/terminal/ansitexthelper.h"
#include "tests/support/testenv.h"
#include "ui/terminal/ansitextappend.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QRandomGenerator>
#include <QTest>
#include <QTextBlock>

using AnsiTextHelper::State;

namespace {

// Each character of the document with its colours and weight, one run of
// equal formats per entry: "text[fg bg b]".
QString formattedRuns(const QPlainTextEdit &edit)
{
    QString out;
    QString lastKey;
    // Blocks are joined by a newline, so a document whose last block is empty ends in "\n" with no
    // run behind it: "100%\n" reads back as "100%[- -]\n".
    for (QTextBlock block = edit.document()->begin(); block.isValid(); block = block.next()) {
        if (block != edit.document()->begin())
            out.append(QStringLiteral("\n"));
        // Qt keeps neighbouring text of equal format in one fragment, so text added by separate
        // calls reads as a single run when its format did not change.
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextCharFormat format = fragment.charFormat();
            // Testing hasProperty tells a colour that was never set from one set to the default
            // shade; a reset must leave the property absent, shown as "-".
            const QString key = QStringLiteral("[%1 %2%3]")
                                    .arg(format.hasProperty(QTextFormat::ForegroundBrush)
                                             ? format.foreground().color().name(QColor::HexArgb)
                                             : QStringLiteral("-"),
                                         format.hasProperty(QTextFormat::BackgroundBrush)
                                             ? format.background().color().name(QColor::HexArgb)
                                             : QStringLiteral("-"),
                                         format.fontWeight() == 700 ? QStringLiteral(" b") : QString());
            out.append(fragment.text());
            out.append(key);
        }
    }
    return out;
}

// Takes int so that values above 0x7F can be listed without a narrowing error; each must fit in
// one byte.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (const int v : values)
        out.append(char(v));
    return out;
}

} // namespace

// Qt Test calls each private slot by name and runs it once per row of its _data partner. The class
// has no fields, so no test depends on another.
class TestAnsiText : public QObject {
    Q_OBJECT
private slots:
    void colorTable_data();
    void colorTable();
    void decode_data();
    void decode();
    void decodeAnySplit();
    void completeLength();
    void applySgr_data();
    void applySgr();
    void appendAnsi_data();
    void appendAnsi();
    void appendAnsiKeepsStateAcrossCalls();
    void appendAnsiIgnoresMissingParts();
};

void TestAnsiText::colorTable_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("bright");
    QTest::addColumn<int>("palette");
    QTest::addColumn<QString>("color");

    // Rows 0 to 7 are the colour indexes; the columns are light normal, light bright, dark normal
    // and dark bright. The ninth row is the fallback for an index outside that range, where bright
    // makes no difference.
    const char *table[9][4] = {
        {"#1e1e1c", "#5c5b56", "#6c6c66", "#8f8f88"},
        {"#c4213f", "#dc2c4b", "#f0616d", "#ff8a93"},
        {"#1b7a3a", "#1c9143", "#4fbf6c", "#7ee09a"},
        {"#8a6100", "#9c7200", "#d9b54a", "#f2d675"},
        {"#1f5fbf", "#3577e0", "#5a8ff0", "#8ab8ff"},
        {"#a3289e", "#c238bb", "#c678dd", "#dea1f0"},
        {"#0f7b8a", "#078a9c", "#4cc3d1", "#7ee0ea"},
        {"#6e6e68", "#3d3c38", "#d4d4cf", "#ffffff"},
        {"#26251e", "#26251e", "#eceae4", "#eceae4"},
    };
    for (int index = 0; index < 9; ++index) {
        for (int column = 0; column < 4; ++column) {
            // Column 3, for example, gives bright = true and palette = 1, the bright dark shade.
            const bool bright = column % 2;
            const int palette = column / 2;
            // HexArgb puts the alpha in front, so "#1e1e1c" is expected as "#ff1e1e1c".
            const QString expected = QColor::fromString(QLatin1String(table[index][column])).name(QColor::HexArgb);
            // The fallback row is asked for with 12, an index well outside 0 to 7, and not with
            // its own row number.
            const int asked = index == 8 ? 12 : index;
            QTest::addRow("%d %s %s", asked, bright ? "bright" : "normal", palette ? "dark" : "light")
                << asked << bright << palette << expected;
        }
    }
    // A negative index must reach the same fallback as one that is too large, not read in front of
    // a table.
    QTest::newRow("negative index") << -1 << false << 0 << "#ff26251e";
    QTest::newRow("unknown palette is light") << 1 << false << 7 << "#ffc4213f";
}

void TestAnsiText::colorTable()
{
    // The palette arrives as a plain int and is cast, which lets a row ask for a value such as 7
    // that has no palette of its own.
    QFETCH(int, index);
    QFETCH(bool, bright);
    QFETCH(int, palette);
    QFETCH(QString, color);
    QCOMPARE(AnsiTextHelper::ansiColor(index, bright, State::Palette(palette)).name(QColor::HexArgb), color);
}

// Each row: the chunks in order, the text each call returns, and the bytes
// left pending at the end.
void TestAnsiText::decode_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QByteArray>("pending");

    const QByteArray euro = bytes({0xE2, 0x82, 0xAC});
    const QByteArray smile = bytes({0xF0, 0x9F, 0x98, 0x80});
    // The lead byte alone yields an empty string and is held; the next two complete it, so the
    // character comes out whole in the second call.
    QTest::newRow("three bytes split 1 + 2") << QList<QByteArray>{euro.left(1), euro.mid(1)}
                                             << QStringList{QString(), QStringLiteral("€")} << QByteArray();
    QTest::newRow("three bytes split 2 + 1 after text")
        << QList<QByteArray>{"ab" + euro.left(2), euro.mid(2) + "c"}
        << QStringList{QStringLiteral("ab"), QStringLiteral("€c")} << QByteArray();
    QTest::newRow("complete four bytes at the end")
        << QList<QByteArray>{"x" + smile} << QStringList{QStringLiteral("x\U0001F600")} << QByteArray();
    QTest::newRow("four bytes one at a time")
        << QList<QByteArray>{smile.left(1), smile.mid(1, 1), smile.mid(2, 1), smile.mid(3)}
        << QStringList{QString(), QString(), QString(), QStringLiteral("\U0001F600")} << QByteArray();
    // One to three continuation bytes at the start could be the end of a cut character, so they
    // are held. The "z" settles it: all three come out as replacements in front of it.
    QTest::newRow("lone continuation bytes wait")
        << QList<QByteArray>{bytes({0x80, 0x81}), bytes({0x82}), QByteArray("z")}
        << QStringList{QString(), QString(), QStringLiteral("\uFFFD\uFFFD\uFFFDz")} << QByteArray();
    // Five in a row are more than the three that can follow a lead byte, so nothing is worth
    // waiting for and each becomes a replacement at once.
    QTest::newRow("five continuation bytes decode") << QList<QByteArray>{bytes({0x80, 0x80, 0x80, 0x80, 0x80})}
                                                    << QStringList{QString(5, QChar(0xFFFD))} << QByteArray();
    QTest::newRow("cut lead followed by ascii")
        << QList<QByteArray>{euro.left(1), QByteArray("a")} << QStringList{QString(), QStringLiteral("\uFFFDa")}
        << QByteArray();
    // 0xFF can never begin a UTF-8 character, so it is replaced on the spot and not held back.
    QTest::newRow("invalid byte becomes a replacement")
        << QList<QByteArray>{bytes({'a', 0xFF, 'b'})} << QStringList{QStringLiteral("a\uFFFDb")} << QByteArray();
    QTest::newRow("tail left pending") << QList<QByteArray>{"ok" + smile.left(3)} << QStringList{QStringLiteral("ok")}
                                       << smile.left(3);
    QTest::newRow("empty chunk") << QList<QByteArray>{QByteArray()} << QStringList{QString()} << QByteArray();
}

void TestAnsiText::decode()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QStringList, texts);
    QFETCH(QByteArray, pending);
    QByteArray buffer;
    QStringList got;
    // The same buffer goes into each call; it is what carries a cut character over to the next
    // chunk.
    for (const QByteArray &chunk : chunks)
        got << AnsiTextHelper::decodeUtf8Incremental(&buffer, chunk);
    // Comparing the list, not the joined text, also catches a character released one call too
    // early or too late.
    QCOMPARE(got, texts);
    QCOMPARE(buffer, pending);
}

void TestAnsiText::decodeAnySplit()
{
    // Mixes characters of one, two, three and four bytes, so random cuts fall at every position
    // inside them. It ends in a one-byte space, so nothing may remain pending after the last
    // chunk.
    const QString text = QStringLiteral("plain, é, €, \U0001F600 and \u4E2D\u6587 ").repeated(20);
    const QByteArray utf8 = text.toUtf8();
    // Without a pending buffer the chunk is decoded whole, cut or not.
    QCOMPARE(AnsiTextHelper::decodeUtf8Incremental(nullptr, utf8.left(utf8.size() - 1)),
             QString::fromUtf8(utf8.left(utf8.size() - 1)));
    // The fixed seed repeats the same cuts in each run, so a failure can be reproduced.
    QRandomGenerator random(25);
    for (int round = 0; round < 200; ++round) {
        QByteArray pending;
        QString out;
        for (qsizetype pos = 0; pos < utf8.size();) {
            // The upper limit of bounded is exclusive: chunks are 1 to 8 bytes long, enough to
            // hold a whole character or only a part of one.
            const qsizetype len = random.bounded(1, 9);
            // sliced must not reach past the end, so the last chunk is shortened. pos still grows
            // by the full len, which at most overshoots and ends the loop.
            out += AnsiTextHelper::decodeUtf8Incremental(&pending, QByteArrayView(utf8).sliced(pos, std::min<qsizetype>(len, utf8.size() - pos)));
            pos += len;
        }
        QCOMPARE(out, text);
        QVERIFY(pending.isEmpty());
    }
}

void TestAnsiText::completeLength()
{
    const QByteArray smile = bytes({0xF0, 0x9F, 0x98, 0x80});
    QCOMPARE(AnsiTextHelper::completeUtf8Length(QByteArray()), 0);
    // The result counts the leading bytes that can be decoded now: 2 + 4 = 6 here, but only 2 in
    // the next case, where the four-byte character lacks its last byte.
    QCOMPARE(AnsiTextHelper::completeUtf8Length("ab" + smile), 6);
    QCOMPARE(AnsiTextHelper::completeUtf8Length("ab" + smile.left(3)), 2);
    QCOMPARE(AnsiTextHelper::completeUtf8Length(smile.mid(1)), 0);
    // Four continuation bytes cannot all belong to one cut character, so nothing is held and all 5
    // bytes count; the three in the case before give 0.
    QCOMPARE(AnsiTextHelper::completeUtf8Length(bytes({'a', 0x80, 0x80, 0x80, 0x80})), 5);
    QCOMPARE(AnsiTextHelper::completeUtf8Length(bytes({'a', 0xFF})), 2);
}

void TestAnsiText::applySgr_data()
{
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<int>("palette");
    QTest::addColumn<QString>("result");

    QTest::newRow("red light") << QList<int>{31} << 0 << "b0 fg=#c4213f bg=-";
    QTest::newRow("red dark") << QList<int>{31} << 1 << "b0 fg=#f0616d bg=-";
    QTest::newRow("bold bright green") << QList<int>{1, 92} << 0 << "b1 fg=#1c9143 bg=-";
    // The later background wins: 41 sets red, then 104 replaces it with bright blue, colour 4 of
    // the bright set.
    QTest::newRow("backgrounds") << QList<int>{41, 104} << 0 << "b0 fg=- bg=#3577e0";
    QTest::newRow("empty list resets") << QList<int>{} << 0 << "b0 fg=- bg=-";
    QTest::newRow("zero resets") << QList<int>{1, 31, 0} << 0 << "b0 fg=- bg=-";
    // Undoes each attribute by its own code, 22 for weight, 39 for foreground and 49 for
    // background, without a full reset.
    QTest::newRow("22 and 39 and 49") << QList<int>{1, 31, 41, 22, 39, 49} << 0 << "b0 fg=- bg=-";
    // 38;5;n is consumed as a unit, so 208 has no effect and a code behind it, as in the next row,
    // is read normally.
    QTest::newRow("256 colour skipped") << QList<int>{38, 5, 208} << 0 << "b0 fg=- bg=-";
    QTest::newRow("256 colour then bold") << QList<int>{38, 5, 208, 1} << 0 << "b1 fg=- bg=-";
    QTest::newRow("256 without index ends") << QList<int>{38, 5} << 0 << "b0 fg=- bg=-";
    // All five codes of 48;2;r;g;b are passed over. If only the first two were, the 1 that follows
    // would turn bold on.
    QTest::newRow("truecolor skipped then red") << QList<int>{48, 2, 1, 2, 3, 31} << 0 << "b0 fg=#c4213f bg=-";
    // With too few values for a colour, just 38 and 2 are dropped, and the 1 is read as bold.
    QTest::newRow("short truecolor skips two") << QList<int>{38, 2, 1} << 0 << "b1 fg=- bg=-";
    QTest::newRow("other forms skip two") << QList<int>{38, 9, 1} << 0 << "b1 fg=- bg=-";
    QTest::newRow("underline ignored") << QList<int>{4, 7, 3} << 0 << "b0 fg=- bg=-";
}

void TestAnsiText::applySgr()
{
    QFETCH(QList<int>, codes);
    QFETCH(int, palette);
    QFETCH(QString, result);
    // Begins bold and black, then applies a lone 0, so every row also shows that a reset removes
    // what was set before its own codes run.
    State state;
    state.palette = State::Palette(palette);
    state.bold = true;
    state.hasFg = true;
    state.fg = Qt::black;
    AnsiTextHelper::applySgr(&state, {0});
    AnsiTextHelper::applySgr(&state, codes);
    const auto colorText = [](bool has, const QColor &c) { return has ? c.name() : QStringLiteral("-"); };
    QCOMPARE(QStringLiteral("b%1 fg=%2 bg=%3")
                 .arg(int(state.bold))
                 .arg(colorText(state.hasFg, state.fg), colorText(state.hasBg, state.bg)),
             result);
    // The format holds exactly what the state says.
    QCOMPARE(state.format.hasProperty(QTextFormat::ForegroundBrush), state.hasFg);
    QCOMPARE(state.format.hasProperty(QTextFormat::BackgroundBrush), state.hasBg);
    // Text that is not bold has no weight property at all, rather than an explicit normal weight.
    QCOMPARE(state.format.hasProperty(QTextFormat::FontWeight), state.bold);
    if (state.hasFg)
        QCOMPARE(state.format.foreground().color(), state.fg);
}

void TestAnsiText::appendAnsi_data()
{
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<int>("palette");
    QTest::addColumn<QString>("runs");

    // Each "^" in an item becomes an ESC character, so an item cannot contain a literal caret.
    const auto list = [](std::initializer_list<const char *> items) {
        QStringList out;
        for (const char *item : items)
            out << QString::fromUtf8(item).replace(u'^', u'\x1b');
        return out;
    };
    QTest::newRow("red light") << list({"^[31mred^[0m plain"}) << 0 << "red[#ffc4213f -] plain[- -]";
    QTest::newRow("red dark") << list({"^[31mred"}) << 1 << "red[#fff0616d -]";
    // "^[m" without a number counts as 0, so "back" is plain.
    QTest::newRow("bold bright green") << list({"^[1;92mok^[mback"}) << 0 << "ok[#ff1c9143 - b]back[- -]";
    QTest::newRow("background") << list({"^[44mx^[49my"}) << 0 << "x[- #ff1f5fbf]y[- -]";
    // The skipped colour leaves red in force, so "a" and "b" share a format and merge into one
    // run.
    QTest::newRow("256 colour unchanged") << list({"^[31ma^[38;5;208mb"}) << 0 << "ab[#ffc4213f -]";
    QTest::newRow("underline no effect") << list({"^[4mu"}) << 0 << "u[- -]";
    QTest::newRow("other csi dropped") << list({"a^[2Kb^[1Ac"}) << 0 << "abc[- -]";
    // Each call is parsed on its own: an escape cut between chunks is not held, and both halves
    // appear as text.
    QTest::newRow("cut csi shown as text") << list({"x^[3", "1my"}) << 0 << "x\x1b[31my[- -]";
    // The literal is split after \x07 because a hex escape would otherwise take the "b" as another
    // digit.
    QTest::newRow("osc shown as text") << list({"a^]0;title\x07" "b"}) << 0 << "a\x1b]0;title\x07" "b[- -]";
    QTest::newRow("lone esc at the end") << list({"a^"}) << 0 << "a\x1b[- -]";
    // Each \r starts a new line instead of overwriting the old one; the final \n leaves an empty
    // last block.
    QTest::newRow("carriage returns keep every version") << list({"10%\r50%\r100%\n"}) << 0
                                                         << "10%[- -]\n50%[- -]\n100%[- -]\n";
    // Both "1:2" and the empty field behind the semicolon count as 0, so bold is reset.
    QTest::newRow("unreadable fields read 0") << list({"^[1mb^[1:2;mc"}) << 0 << "b[- - b]c[- -]";
    // As xterm reads them: sequences of other functions change no colour.
    QTest::newRow("a leading = is another function") << list({"^[1mb^[=;mc"}) << 0 << "bc[- - b]";
    QTest::newRow("key modifiers keep the colours") << list({"^[31ma^[>4;2mb"}) << 0 << "ab[#ffc4213f -]";
    QTest::newRow("a query keeps the colours") << list({"^[31ma^[?1mb"}) << 0 << "ab[#ffc4213f -]";
    QTest::newRow("an intermediate makes it none") << list({"^[31ma^[0 mb"}) << 0 << "ab[#ffc4213f -]";
    QTest::newRow("a marker after the start makes it none") << list({"^[31ma^[0;?mb"}) << 0 << "ab[#ffc4213f -]";
    QTest::newRow("private sequence is dropped") << list({"^[?25lok"}) << 0 << "ok[- -]";
    // Where holding a chunk's end gives up, so does the whole text.
    const QString zeros(AnsiTextHelper::kLongestSequence - 4, QLatin1Char('0'));
    // ESC, the bracket, the zeros and "31" make exactly kLongestSequence characters before the
    // final "m". Leading zeros do not change the number, so it still means red; one more zero and
    // the whole sequence stays as text.
    QTest::newRow("a sequence at the bound applies") << QStringList{"\x1b[" + zeros + "31mx"} << 0 << "x[#ffc4213f -]";
    QTest::newRow("a sequence past the bound is text")
        << QStringList{"\x1b[0" + zeros + "31mx"} << 0 << "\x1b[0" + zeros + "31mx[- -]";
}

void TestAnsiText::appendAnsi()
{
    QFETCH(QStringList, chunks);
    QFETCH(int, palette);
    QFETCH(QString, runs);
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    State state;
    state.palette = State::Palette(palette);
    // One State serves all chunks of a row, so colours set in one chunk last into the next.
    for (const QString &chunk : chunks)
        AnsiTextHelper::appendAnsi(&edit, chunk, &state);
    QCOMPARE(formattedRuns(edit), runs);
}

void TestAnsiText::appendAnsiKeepsStateAcrossCalls()
{
    QPlainTextEdit edit;
    edit.setPlainText(QStringLiteral("before "));
    // A cursor elsewhere must not decide where output lands.
    QTextCursor start = edit.textCursor();
    start.movePosition(QTextCursor::Start);
    edit.setTextCursor(start);
    State state;
    AnsiTextHelper::appendAnsi(&edit, QStringLiteral("\x1b[1;31mone "), &state);
    AnsiTextHelper::appendAnsi(&edit, QStringLiteral("two\x1b[0m three"), &state);
    // "two" comes from a call that sets no format first, yet shares the run of "one": bold and red
    // were kept in the State.
    QCOMPARE(formattedRuns(edit), QStringLiteral("before [- -]one two[#ffc4213f - b] three[- -]"));
    // The widget's cursor was moved to the start, and appending brings it back to the end.
    QVERIFY(edit.textCursor().atEnd());
}

void TestAnsiText::appendAnsiIgnoresMissingParts()
{
    // A null editor, a null state and empty text must each do nothing, without a crash and without
    // leaving text in the document.
    QPlainTextEdit edit;
    State state;
    AnsiTextHelper::appendAnsi(nullptr, QStringLiteral("x"), &state);
    AnsiTextHelper::appendAnsi(&edit, QStringLiteral("x"), nullptr);
    AnsiTextHelper::appendAnsi(&edit, QString(), &state);
    QCOMPARE(edit.toPlainText(), QString());
}

// The .moc include has to follow the class, since Q_OBJECT is used in a .cpp file and not in a
// header.
VORLEX_TEST_GUI_MAIN(TestAnsiText)
#include "tst_ansitext.moc"
