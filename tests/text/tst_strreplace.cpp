/*
 * Pins down the text-editing engine from raw bytes to error message: decoding, stripping copied
 * line numbers, finding and replacing, the snippet around an edit, and the hint given when nothing
 * matches. Plain apply() is checked against written-out results first, then serves as the
 * reference for EditSequence, which must give the same outcome after every step whether or not it
 * planned the edits ahead. The tests share one settings object, made anew before each run, because
 * the numbering style in hints depends on the chosen model.
 */
#include "core/settings/appsettings.h"
#include "core/text/rivodestrreplace.h"
#include "core/text/textlines.h"
#include "tests/support/testenv.h"

#include <QTest>
#include <QRandomGenerator>

#include <memory>

using namespace RivodeStrReplace;

namespace {

// Compared in full with the message of an AlreadyApplied outcome, so a change of wording in the
// engine has to be made here too.
const QString kAlready = QStringLiteral(
    "This edit is already present in the file. Do not retry the same StrReplace; Read the file if you need to "
    "confirm.");
// Starts with a line feed because it directly follows the last numbered line of a hint, even when
// that line is empty, as in "     4|".
const QString kHintTail =
    QStringLiteral("\nLine-number prefixes in this snippet are metadata; do not copy them into old_string or new_string.");

// Counts from zero and leaves no final break, so the line at index 30 reads "line30" and 100 lines
// split back into exactly 100 parts.
QString numberedLines(int count, const QString &stem = QStringLiteral("line"))
{
    QStringList lines;
    for (int i = 0; i < count; ++i)
        lines << stem + QString::number(i);
    return lines.join(u'\n');
}

// Both ends are zero-based and inclusive: 22 to 41 gives 20 lines.
QString linesRange(const QString &text, int first, int last)
{
    return text.split(u'\n').mid(first, last - first + 1).join(u'\n');
}

} // namespace

// Qt Test runs a slot with a _data twin once per row, and calls init() before and cleanup() after
// each of those runs, so no row sees settings left by another.
class TestStrReplace : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void decode_data();
    void decode();
    void editRefusesInvalidUtf8_data();
    void editRefusesInvalidUtf8();
    void stripPrefixes_data();
    void stripPrefixes();
    void rejoinKeepsLineBreaks_data();
    void rejoinKeepsLineBreaks();

    void apply_data();
    void apply();
    void inputsUntouchedAndMessages();
    void overlappingRelaxedMatches();
    void sequenceMatchesRepeatedApply_data();
    void sequenceMatchesRepeatedApply();
    void plannedSequenceMatchesRepeatedApply_data();
    void plannedSequenceMatchesRepeatedApply();
    void randomEditSequencesMatchRepeatedApply();
    void snippet_data();
    void snippet();

    void hint_data();
    void hint();
    void hintNumberingFollowsModel();
    void notFoundMessageCarriesHint();
    void clip_data();
    void clip();

private:
    // May already be null when cleanup() runs, since hintNumberingFollowsModel() drops it early;
    // resetting an empty unique_ptr does nothing.
    std::unique_ptr<AppSettings> m_settings;
};

// Sets the model afresh for each run, so hints use the "     1|" form that the expected texts are
// written in, and a model chosen by one test does not decide the numbering in the next.
void TestStrReplace::init()
{
    m_settings = std::make_unique<AppSettings>();
    m_settings->setAiModel(QStringLiteral("auto"));
}

void TestStrReplace::cleanup()
{
    m_settings.reset();
}

void TestStrReplace::rejoinKeepsLineBreaks_data()
{
    QTest::addColumn<QString>("loaded");
    QTest::addColumn<QString>("shown"); // the lines now shown, joined by LF
    QTest::addColumn<QString>("written");
    QTest::newRow("line deleted from a mixed file") << "a\r\nb\nc\r\nd" << "a\nc\nd" << "a\r\nc\r\nd";
    // The new line gets CRLF, which ends two of the three loaded lines, while b keeps its own LF.
    QTest::newRow("line inserted takes the dominant break")
        << "a\r\nb\nc\r\n" << "a\nnew\nb\nc\n" << "a\r\nnew\r\nb\nc\r\n";
    // The break goes with the line position after it: once b is the last line shown, its CR is not
    // written, even though b had one when loaded.
    QTest::newRow("final line removed leaves no break") << "a\rb\r" << "a\nb" << "a\rb";
    QTest::newRow("final break typed takes the dominant one") << "a\r\nb" << "a\nb\n" << "a\r\nb\r\n";
    QTest::newRow("line edited in place keeps its lone CR") << "a\nb\rc\n" << "a\nbb\nc\n" << "a\nbb\rc\n";
    QTest::newRow("paragraph separator kept") << QString::fromUtf8("a\u2029b\nc") << "a\nb\nc!"
                                              << QString::fromUtf8("a\u2029b\nc!");
    // Breaks belong to places, not to the text of a line: x moves to second place and takes the LF
    // there, and y takes the CRLF of the first.
    QTest::newRow("lines swapped: each place keeps its break") << "x\r\ny\nz\r\n" << "y\nx\nz\n" << "y\r\nx\nz\r\n";
    // An empty text has no break to copy, so LF is the default.
    QTest::newRow("empty file types LF") << "" << "a\nb" << "a\nb";
}

void TestStrReplace::rejoinKeepsLineBreaks()
{
    QFETCH(QString, loaded);
    QFETCH(QString, shown);
    QFETCH(QString, written);
    const TextLines lines = splitTextLines(loaded);
    // Splitting must lose nothing: joining the untouched lines has to give the loaded text back,
    // whatever mixture of breaks it holds.
    QCOMPARE(lines.joined(), loaded);
    // Each line has its own break entry, also a last line with no break after it, so both lists
    // can be walked with one index.
    QCOMPARE(lines.lines.size(), lines.breaks.size());
    QCOMPARE(rejoinTextLines(lines, shown.split(QLatin1Char('\n'))).joined(), written);
}

void TestStrReplace::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<bool>("invalid");

    // The length is given because the bytes include a zero, at which a QByteArray built from a
    // plain literal would stop.
    QTest::newRow("utf-16 le mark") << QByteArray("\xFF\xFE\x41\x00", 4) << QString() << true << false;
    QTest::newRow("utf-16 be mark") << QByteArray("\xFE\xFF\x00\x41", 4) << QString() << true << false;
    // The literal is split before the A because a hex escape takes in all hex digits that follow,
    // and A is one of them.
    QTest::newRow("utf-8 mark dropped") << QByteArray("\xEF\xBB\xBF" "A") << QStringLiteral("A") << false << false;
    QTest::newRow("two utf-8 marks both dropped")
        << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF" "A") << QStringLiteral("A") << false << false;
    // At most two marks are dropped, so of three the last stays in the text as U+FEFF.
    QTest::newRow("three marks keep one")
        << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF" "A") << QStringLiteral("\uFEFFA") << false << false;
    QTest::newRow("plain utf-8") << QByteArray("gr\xC3\xBC\xC3\x9F\n") << QStringLiteral("gr\u00FC\u00DF\n") << false
                                 << false;
    // U+FFFD may be real content, so the invalid flag cannot be worked out by looking for that
    // character in the decoded text.
    QTest::newRow("encoded replacement character is valid")
        << QByteArray("a\xEF\xBF\xBD" "b") << QStringLiteral("a\uFFFDb") << false << false;
    QTest::newRow("stray byte read leniently") << QByteArray("a\xFF" "b") << QStringLiteral("a\uFFFDb") << false
                                               << true;
    QTest::newRow("latin-1 text") << QByteArray("caf\xE9") << QStringLiteral("caf\uFFFD") << false << true;
    // The text column stays empty here because the test does not fix how many replacement
    // characters a cut sequence gives; decode() checks this row more loosely.
    QTest::newRow("cut multi-byte sequence at end") << QByteArray("x\xE2\x82") << QString() << false << true;
    QTest::newRow("empty") << QByteArray() << QString() << false << false;
}

void TestStrReplace::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QFETCH(bool, refused);
    QFETCH(bool, invalid);

    QCOMPARE(hasNonUtf8Bom(bytes), refused);
    // Both outputs start with values that would be wrong if left or written by mistake: the error
    // text must survive a successful decode, and the flag, preset to the opposite of the expected
    // value, must be written in every case, refusal included.
    QString error = QStringLiteral("untouched");
    bool invalidFlag = !invalid;
    const QString decoded = decodeUtf8WorkspaceBytes(bytes, &error, &invalidFlag);
    QCOMPARE(invalidFlag, invalid);
    if (refused) {
        QVERIFY(decoded.isNull());
        QCOMPARE(error, QStringLiteral("File is not UTF-8 (UTF-16 BOM detected). Re-save as UTF-8 and retry."));
        return;
    }
    QCOMPARE(error, QStringLiteral("untouched"));
    // The looser check is picked by the row's name, so renaming the row in decode_data() would
    // send it to the exact comparison with an empty string, which it fails.
    if (QByteArray(QTest::currentDataTag()) != "cut multi-byte sequence at end")
        QCOMPARE(decoded, text);
    else
        QVERIFY(decoded.startsWith(u'x') && decoded.contains(QChar(0xFFFD)));
    // The flag is optional.
    QCOMPARE(decodeUtf8WorkspaceBytes(bytes, nullptr), decoded);
}

// Decoding for an edit is stricter than the decoding above: the stray byte that was read there as
// U+FFFD is refused here, since writing the replacement back would lose the byte it stood for.
void TestStrReplace::editRefusesInvalidUtf8_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");

    const QString invalid = QString::fromLatin1(kInvalidUtf8EditError);
    QTest::newRow("valid text is decoded") << QByteArray("\xEF\xBB\xBF" "ok\n") << QString();
    QTest::newRow("stray byte refused") << QByteArray("a\xFF" "b") << invalid;
    // An overlong form spends two bytes on a character that fits in one. UTF-8 forbids it, so it
    // counts as invalid even though its bits could be put together.
    QTest::newRow("overlong encoding refused") << QByteArray("\xC0\xAF") << invalid;
    QTest::newRow("utf-16 mark refused")
        << QByteArray("\xFF\xFE\x41\x00", 4) << QString::fromLatin1(kUtf16BomError);
}

void TestStrReplace::editRefusesInvalidUtf8()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);

    // Starts empty, so the comparison for valid input also shows that no error was set.
    QString got;
    const QString text = decodeUtf8ForEdit(bytes, &got);
    QCOMPARE(got, error);
    if (error.isEmpty())
        QCOMPARE(text, QStringLiteral("ok\n"));
    else
        QVERIFY(text.isNull());
}

void TestStrReplace::stripPrefixes_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");

    // Prefixes go only when enough of the lines carry one: two of three is enough and strips them
    // all, while one of three leaves the whole input as it was.
    QTest::newRow("two of three bar prefixes") << QStringLiteral("    12|a\n    13|b\nc")
                                               << QStringLiteral("a\nb\nc");
    QTest::newRow("one of three unchanged") << QStringLiteral("    12|a\nb\nc") << QStringLiteral("    12|a\nb\nc");
    QTest::newRow("L form") << QStringLiteral("L7:x") << QStringLiteral("x");
    // Both forms can sit on one line and are peeled off in turn, the bar form first: "   7|L7:x"
    // becomes "L7:x" and then "x".
    QTest::newRow("bar then L form on one line") << QStringLiteral("   7|L7:x") << QStringLiteral("x");
    // A number and a bar at the line start look the same whether copied or typed, so " 1|" goes;
    // the later bars stay, because only the start of the line is examined.
    QTest::newRow("table row is stripped") << QStringLiteral(" 1| a | b |") << QStringLiteral(" a | b |");
    // Once anything is stripped the lines come back joined by LF. With nothing to strip the input
    // is returned unaltered, CRLF included, as the next row shows.
    QTest::newRow("crlf stripped becomes lf") << QStringLiteral("1|a\r\n2|b\r\n") << QStringLiteral("a\nb\n");
    QTest::newRow("crlf unchanged stays crlf") << QStringLiteral("a\r\nb\r\n") << QStringLiteral("a\r\nb\r\n");
    // Both non-blank lines carry a prefix, so all is stripped; the two blank lines neither lower
    // the share nor lose their own spaces.
    QTest::newRow("blank lines do not count") << QStringLiteral("1|a\n\n   \n2|b") << QStringLiteral("a\n\n   \nb");
    QTest::newRow("only blanks unchanged") << QStringLiteral(" \n\t") << QStringLiteral(" \n\t");
    QTest::newRow("lower-case l is text") << QStringLiteral("l7:x") << QStringLiteral("l7:x");
    // Leading blanks are accepted before the bar form but not before the L form.
    QTest::newRow("L form needs line start") << QStringLiteral(" L7:x") << QStringLiteral(" L7:x");
    QTest::newRow("empty") << QString() << QString();
}

void TestStrReplace::stripPrefixes()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(stripCopiedLineNumberPrefixes(input), expected);
}

void TestStrReplace::apply_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("oldText");
    QTest::addColumn<QString>("newText");
    QTest::addColumn<bool>("replaceAll");
    // -1 stands for no expected count; any count given here must equal the number of matches
    // found.
    QTest::addColumn<int>("expectedCount");
    QTest::addColumn<int>("status");
    // Refused edits expect an empty text, not the unchanged one, so a caller has to look at the
    // status before using newText. AlreadyApplied is the exception and gives the text back,
    // without its leading mark.
    QTest::addColumn<QString>("after");
    QTest::addColumn<int>("matches");
    // Tells whether the search got as far as relaxing whitespace. It is therefore also true for
    // NotFound, where that last attempt failed too.
    QTest::addColumn<bool>("relaxed");

    const int ok = Outcome::Ok;
    QTest::newRow("single exact") << "a\nfoo\nb\n" << "foo" << "bar" << false << -1 << ok << "a\nbar\nb\n" << 1
                                  << false;
    QTest::newRow("bom dropped from text and strings")
        << "\uFEFFx = 1\n" << "\uFEFFx = 1" << "\uFEFFx = 2" << false << -1 << ok << "x = 2\n" << 1 << false;
    QTest::newRow("old only a mark is empty")
        << "a" << "\uFEFF" << "b" << false << -1 << int(Outcome::OldEmpty) << "" << 0 << false;
    // Emptiness is judged after marks and copied prefixes are taken off; "L5:" has nothing left to
    // search for.
    QTest::newRow("old only a copied prefix is empty")
        << "a" << "L5:" << "b" << false << -1 << int(Outcome::OldEmpty) << "" << 0 << false;
    QTest::newRow("bar prefix only is empty")
        << "a" << "    12|" << "b" << false << -1 << int(Outcome::OldEmpty) << "" << 0 << false;
    // Line breaks are made alike before old and new are compared, so a CRLF against an LF is no
    // edit.
    QTest::newRow("crlf against lf is no change")
        << "a\nb" << "a\r\nb" << "a\nb" << false << -1 << int(Outcome::NoChange) << "" << 0 << false;
    QTest::newRow("prefixes only differ is no change")
        << "a\nb" << "1|a\n2|b" << "a\nb" << false << -1 << int(Outcome::NoChange) << "" << 0 << false;
    QTest::newRow("copied prefixes stripped before search")
        << "int a;\nint b;\n" << "     1|int a;\n     2|int b;" << "L1:int c;" << false << -1 << ok << "int c;\n" << 1
        << false;
    // "2|banana" stands in the file as written, so nothing is stripped. Stripping both strings
    // first would turn the result's last line into "cherry" without its "3|".
    QTest::newRow("text's own bar numbers are kept")
        << "1|apple\n2|banana\n" << "2|banana" << "2|banana\n3|cherry" << false << -1 << ok
        << "1|apple\n2|banana\n3|cherry\n" << 1 << false;
    QTest::newRow("new keeps its numbers when the old needs none stripped")
        << "a\nb\n" << "b" << "1|x\n2|y" << false << -1 << ok << "a\n1|x\n2|y\n" << 1 << false;
    // A stripped old string does not force the same on the new one: only one of its three lines
    // looks numbered, so "1|2" is kept as content.
    QTest::newRow("new judged on its own once the old is stripped")
        << "int a;\n" << "  7|int a;" << "int b;\nx\n1|2" << false << -1 << ok << "int b;\nx\n1|2\n" << 1 << false;
    // The LF in the old string matches the file's CRLF, and both breaks put in come out as CRLF.
    QTest::newRow("crlf file edited with lf strings")
        << "one\r\ntwo\r\nthree\r\n" << "two\n" << "2\nzwei\n" << false << -1 << ok
        << "one\r\n2\r\nzwei\r\nthree\r\n" << 1 << false;
    QTest::newRow("crlf file keeps its bare lf")
        << "a\r\nb\nc\r\n" << "c" << "C" << false << -1 << ok << "a\r\nb\nC\r\n" << 1 << false;
    QTest::newRow("lone cr stays inside a line") << "a\rb\rc" << "b" << "B" << false << -1 << ok << "a\rB\rc" << 1
                                                 << false;
    // The CRLF between b and c is the break taken out, so the one between x and y is CRLF too; the
    // lone CR after c lies outside the match and stays.
    QTest::newRow("edit across breaks of a mixed file puts in crlf")
        << "a\nb\r\nc\rd\n" << "b\nc" << "x\ny" << false << -1 << ok << "a\nx\r\ny\rd\n" << 1 << false;
    // A break put in takes the kind of the one in its place; the last put in
    // that of the last one taken out.
    QTest::newRow("the LF line of a CRLF file replaced by two")
        << "a\r\nb\nc\r\n" << "b\n" << "x\ny\n" << false << -1 << ok << "a\r\nx\ny\nc\r\n" << 1 << false;
    QTest::newRow("two lines of a CR file replaced")
        << "a\rb\rc" << "a\nb" << "A\nB" << false << -1 << ok << "A\rB\rc" << 1 << false;
    QTest::newRow("lines of mixed breaks replaced line for line")
        << "p\r\nb\nc\r\nq\r\n" << "b\nc\n" << "B\nC\n" << false << -1 << ok << "p\r\nB\nC\r\nq\r\n" << 1
        << false;
    // No break is taken out here, so there is none to copy. The file has two LF and one CRLF, yet
    // CRLF is put in, so the choice is not by majority.
    QTest::newRow("a break put in where none was taken out is the file's own")
        << "a\nb\r\nc\n" << "c" << "c1\nc2" << false << -1 << ok << "a\nb\r\nc1\r\nc2\n" << 1 << false;
    QTest::newRow("deletion in a mixed file takes its own break only")
        << "a\nb\r\nc\nd\n" << "c" << "" << false << -1 << ok << "a\nb\r\nd\n" << 1 << false;
    // "last\n" is not in the text, which ends without a break. The search is tried again without
    // the final break, and the new string goes in whole, so the file now ends with one.
    QTest::newRow("trailing line break matches last line without one")
        << "x\nlast" << "last\n" << "final\n" << false << -1 << ok << "x\nfinal\n" << 1 << false;
    // The retry counts only at the very end of the text. "foo" does occur, but "bar" follows it,
    // and accepting it would split the line.
    QTest::newRow("line-break retry does not match inside a line")
        << "x\nfoobar\n" << "foo\n" << "baz\n" << false << -1 << int(Outcome::NotFound) << "" << 0 << true;
    QTest::newRow("line-break retry matches a suffix ending the text")
        << "x\nfoobar" << "bar\n" << "baz\n" << false << -1 << ok << "x\nfoobaz\n" << 1 << false;
    // The whole line is replaced, with its tab and trailing blanks, so the indentation of the
    // result comes from the new string.
    QTest::newRow("relaxed tab indent and trailing blanks")
        << "if (x) {\n\treturn 1;  \n}\n" << "    return 1;" << "    return 2;" << false << -1 << ok
        << "if (x) {\n    return 2;\n}\n" << 1 << true;
    QTest::newRow("relaxed one line needs the whole line")
        << "x = foo(1)\n" << "  foo(1)" << "bar(1)" << false << -1 << int(Outcome::NotFound) << "" << 0 << true;
    // A needle of several lines may begin inside its first line and end inside its last; the "int
    // v = " before the match is kept.
    QTest::newRow("relaxed multi-line keeps outer text")
        << "int v = call(a,\n      b);\nnext\n" << "call(a,\n  b);" << "call(a, b);" << false << -1 << ok
        << "int v = call(a, b);\nnext\n" << 1 << true;
    QTest::newRow("relaxed drops trailing blank needle lines")
        << "  a\n  b" << "a\nb\n\n" << "c" << false << -1 << ok << "c" << 1 << true;
    // The blank at the end of the old string rules out an exact match, so both lines are found
    // only by the relaxed search, which is held to the same rule on multiple matches.
    QTest::newRow("two relaxed matches")
        << "\tx();\n  x();\n" << "x(); " << "y();" << false << -1 << int(Outcome::MultipleMatches) << "" << 2 << true;
    QTest::newRow("two relaxed matches replace all")
        << "\tx();\n  x();\n" << "x(); " << "y();" << true << -1 << ok << "y();\ny();\n" << 2 << true;
    QTest::newRow("two exact without replace all")
        << "ab ab" << "ab" << "cd" << false << -1 << int(Outcome::MultipleMatches) << "" << 2 << false;
    QTest::newRow("replace all exact") << "ab..........ab" << "ab" << "c" << true << -1 << ok << "c..........c" << 2
                                       << false;
    QTest::newRow("expected two of three") << "a a a" << "a" << "b" << false << 2 << int(Outcome::CountMismatch) << ""
                                           << 3 << false;
    QTest::newRow("expected two of two replaces both")
        << "a a" << "a" << "b" << false << 2 << ok << "b b" << 2 << false;
    // A given count is checked even when all matches are to be replaced: two are found, one was
    // expected, so nothing is changed.
    QTest::newRow("expected count wins over replace all")
        << "a a" << "a" << "b" << true << 1 << int(Outcome::CountMismatch) << "" << 2 << false;
    // The search goes on after the end of a match, not one character later, so the last two
    // characters of "aaa" are not a second match.
    QTest::newRow("exact overlapping needle counted once")
        << "aaa" << "aa" << "b" << false << -1 << ok << "ba" << 1 << false;
    // The old string is still found, but the new text already stands at that place. Applying it
    // again would give "foo()\nbar()\nbar()\n", so a repeated insertion is refused.
    QTest::newRow("insertion already present")
        << "foo()\nbar()\n" << "foo()" << "foo()\nbar()" << false << -1 << int(Outcome::AlreadyApplied)
        << "foo()\nbar()\n" << 1 << false;
    QTest::newRow("already present keeps crlf and drops mark")
        << "\uFEFFfoo()\r\nbar()\r\n" << "foo()" << "foo()\nbar()" << false << -1 << int(Outcome::AlreadyApplied)
        << "foo()\r\nbar()\r\n" << 1 << false;
    // The old string is missing but the new one is there, which is read as an edit made before.
    // The new text needs at least six characters for this, as shorter ones turn up by chance; the
    // next row has five and gets NotFound.
    QTest::newRow("new text of six present") << "abcdef\n" << "zzz" << "abcdef" << false << -1
                                             << int(Outcome::AlreadyApplied) << "abcdef\n" << 0 << true;
    QTest::newRow("new text of five not enough")
        << "abcde\n" << "zzz" << "abcde" << false << -1 << int(Outcome::NotFound) << "" << 0 << true;
    // When only blanks surround the deleted text on its line, the indentation and the break go
    // with it. Cutting just the match would leave a line of four blanks between a and b.
    QTest::newRow("delete indented line with its break")
        << "a\n    gone();\nb\n" << "gone();" << "" << false << -1 << ok << "a\nb\n" << 1 << false;
    // The last line has no break after it, so the one before it goes; otherwise the file would end
    // in an empty line.
    QTest::newRow("delete last line takes break before it")
        << "a\nb\nlast" << "last" << "" << false << -1 << ok << "a\nb" << 1 << false;
    QTest::newRow("delete first line only") << "first\nsecond\n" << "first" << "" << false << -1 << ok
                                            << "second\n" << 1 << false;
    // Other text is left on the line, so only the match goes and the blank before it stays.
    QTest::newRow("delete tail of line keeps the line break")
        << "x = 1; // note\ny\n" << "// note" << "" << false << -1 << ok << "x = 1; \ny\n" << 1 << false;
    QTest::newRow("delete every line of a file")
        << "a\nb" << "a\nb" << "" << false << -1 << ok << "" << 1 << false;
    // Both deletions widen to whole lines and claim the single break between them, the first as
    // the one after it and the second as the one before it. It must be removed only once.
    QTest::newRow("delete adjacent lines with replace all")
        << "x\nx" << "x" << "" << true << -1 << ok << "" << 2 << false;
    QTest::newRow("delete repeated lines amid others")
        << "keep\n  x\nkeep\n\tx\n" << "x" << "" << true << -1 << ok << "keep\nkeep\n" << 2 << false;
    QTest::newRow("not found") << "abc\n" << "xyz" << "q" << false << -1 << int(Outcome::NotFound) << "" << 0 << true;
}

void TestStrReplace::apply()
{
    QFETCH(QString, before);
    QFETCH(QString, oldText);
    QFETCH(QString, newText);
    QFETCH(bool, replaceAll);
    QFETCH(int, expectedCount);
    QFETCH(int, status);
    QFETCH(QString, after);
    QFETCH(int, matches);
    QFETCH(bool, relaxed);

    // The namespace is written out because inside this class the bare name apply means the test
    // slot.
    const Outcome out = RivodeStrReplace::apply(before, oldText, newText, replaceAll, expectedCount);
    QCOMPARE(int(out.status), status);
    QCOMPARE(out.newText, after);
    QCOMPARE(out.matches, matches);
    QCOMPARE(out.usedWhitespaceInsensitive, relaxed);
    // Only a successful edit carries a position and a replacement count. Any other status leaves
    // them at -1 and 0 and explains itself in the message instead.
    if (status == Outcome::Ok) {
        QVERIFY(out.message.isEmpty());
        QVERIFY(out.replacements >= 1);
        QVERIFY(out.firstEditOffset >= 0);
    } else {
        QCOMPARE(out.replacements, 0);
        QCOMPARE(out.firstEditOffset, -1);
        QVERIFY(!out.message.isEmpty());
        QVERIFY(out.snippet.isEmpty());
    }
    if (status == Outcome::AlreadyApplied)
        QCOMPARE(out.message, kAlready);
}

void TestStrReplace::inputsUntouchedAndMessages()
{
    const QString text = QStringLiteral("a a a");
    const QString old = QStringLiteral("a");
    const Outcome mismatch = RivodeStrReplace::apply(text, old, QStringLiteral("b"), false, 2);
    QCOMPARE(mismatch.message, QStringLiteral("Found 3 occurrences, expected 2"));
    QCOMPARE(text, QStringLiteral("a a a"));

    const Outcome many = RivodeStrReplace::apply(text, old, QStringLiteral("b"), false, -1);
    QCOMPARE(many.message, QStringLiteral("The string to replace was found multiple times in the file. Use "
                                          "replace_all to replace all occurrences, or include more context to only "
                                          "edit one occurrence."));
    // "q " is not in the text exactly, so both matches come from the relaxed search, and the
    // message has to say so.
    const Outcome relaxed =
        RivodeStrReplace::apply(QStringLiteral(" q\n q\n"), QStringLiteral("q "), QStringLiteral("r"), false, -1);
    QVERIFY(relaxed.message.startsWith(
        QStringLiteral("The string to replace was found multiple times in the file after relaxing whitespace.")));

    const Outcome empty = RivodeStrReplace::apply(text, QString(), QStringLiteral("b"), false, -1);
    QCOMPARE(empty.message, QStringLiteral("old_string is empty"));
    const Outcome same = RivodeStrReplace::apply(text, old, old, false, -1);
    QCOMPARE(same.message, QStringLiteral("old_string and new_string are exactly the same"));

    // Replacing both at once equals replacing from the back one at a time.
    const QString wide = QStringLiteral("0123456789ab") + QString(28, u'.') + QStringLiteral("ab");
    // The digits fill offsets 0 to 9, so the first "ab" is at 10; 28 dots fill 12 to 39 and put
    // the second at 40.
    const Outcome all = RivodeStrReplace::apply(wide, QStringLiteral("ab"), QStringLiteral("XYZ"), true, -1);
    QCOMPARE(all.status, Outcome::Ok);
    QCOMPARE(all.replacements, 2);
    QCOMPARE(all.firstEditOffset, 10);
    QString manual = wide;
    // The later match goes first: putting three characters in place of two at 10 would move the
    // other from 40 to 41.
    manual.replace(40, 2, QStringLiteral("XYZ")).replace(10, 2, QStringLiteral("XYZ"));
    QCOMPARE(all.newText, manual);
}

void TestStrReplace::overlappingRelaxedMatches()
{
    // Two-line needle "x / x" fits at lines 0 and 1 of three "x" lines; the
    // overlapping fit is dropped so no splice lands in replaced text.
    const Outcome one = RivodeStrReplace::apply(QStringLiteral(" x\n x\n x\n"), QStringLiteral("x\nx"),
                                                QStringLiteral("y"), false, -1);
    QCOMPARE(one.status, Outcome::Ok);
    QCOMPARE(one.matches, 1);
    // The third line is outside the one match that counts and keeps its leading blank.
    QCOMPARE(one.newText, QStringLiteral("y\n x\n"));

    const Outcome all = RivodeStrReplace::apply(QStringLiteral(" x\n x\n x\n x\n"), QStringLiteral("x\nx"),
                                                QStringLiteral("y"), true, -1);
    QCOMPARE(all.status, Outcome::Ok);
    QCOMPARE(all.replacements, 2);
    QCOMPARE(all.newText, QStringLiteral("y\ny\n"));

    // The search itself reports overlapping fits: the spans starting at 0 and 2 share the middle
    // x. A caller that splices has to drop the overlaps, as apply() does.
    const QList<TextSpan> raw = findWhitespaceInsensitiveSpans(QStringLiteral("x\nx\nx"), QStringLiteral("x\nx"));
    QCOMPARE(raw.size(), 2);
    QCOMPARE(raw.at(0).start, 0);
    QCOMPARE(raw.at(1).start, 2);
}

void TestStrReplace::sequenceMatchesRepeatedApply_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QStringList>("edits"); // old, new, old, new, ...

    QTest::newRow("later edit matches the earlier result")
        << "one\ntwo\nthree\n" << QStringList{"two", "middle", "middle\nthree", "end"};
    QTest::newRow("crlf file with lone cr") << "a\r\nb\rc\r\n" << QStringList{"b\nc", "B", "a", "A\nA"};
    QTest::newRow("lone cr file") << "a\rb\r" << QStringList{"a", "x", "b", "y"};
    QTest::newRow("lines of a mixed file replaced, then again")
        << "p\r\nb\nc\r\nq\r\n" << QStringList{"b\nc\n", "B\nC\nD\n", "C\nD", "E"};
    QTest::newRow("mixed breaks, one deletion")
        << "a\nb\r\nc\rd\n" << QStringList{"b", "", "c", "C\nC", "d", "D"};
    QTest::newRow("mark put on top by an edit is dropped")
        << "\uFEFFa\nb\n" << QStringList{"a", "\uFEFF\uFEFFz", "z\nb", "q"};
    // The first step finds its new text already there, the second finds nothing, and the third
    // matches with relaxed whitespace. Only the third changes the text, so the first two must
    // leave the sequence as it was.
    QTest::newRow("already applied, missing and relaxed steps")
        << "  value = 123456\nx\n" << QStringList{"value = 0", "value = 123456", "nope", "n", "value = 123456 ", "v"};
    // Deleting b takes its whole line and gives "a\nc"; c is then the last line and takes the
    // break before it, leaving "a".
    QTest::newRow("deletions widen to whole lines") << "a\n  b\nc" << QStringList{"b", "", "c", ""};
    QTest::newRow("file starting with two marks") << "\uFEFF\uFEFFa\nb\n" << QStringList{"b", "c", "a", "x"};
}

void TestStrReplace::sequenceMatchesRepeatedApply()
{
    QFETCH(QString, before);
    QFETCH(QStringList, edits);

    EditSequence sequence(before);
    QString text = before;
    bool changed = false;
    // The reference applies each edit to the full text left by the one before, while the sequence
    // carries its own state from step to step. Comparing inside the loop shows the first step at
    // which they part.
    for (qsizetype i = 0; i + 1 < edits.size(); i += 2) {
        const Outcome single = RivodeStrReplace::apply(text, edits.at(i), edits.at(i + 1), false, -1);
        const Outcome step = sequence.apply(edits.at(i), edits.at(i + 1), false, -1);
        QCOMPARE(step.status, single.status);
        QCOMPARE(step.matches, single.matches);
        QCOMPARE(step.replacements, single.replacements);
        QCOMPARE(step.usedWhitespaceInsensitive, single.usedWhitespaceInsensitive);
        QCOMPARE(step.message, single.message);
        // The text moves on only after a success, since newText is empty for most other outcomes.
        if (single.status == Outcome::Ok) {
            text = single.newText;
            changed = true;
        }
    }
    // A row in which every edit fails would prove little about the final text, so at least one
    // must succeed.
    QVERIFY(changed);
    QCOMPARE(sequence.text(), text);
}

void TestStrReplace::plannedSequenceMatchesRepeatedApply_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QStringList>("edits"); // old, new, expected count, ...
    QTest::addColumn<bool>("planned");
    QTest::addColumn<int>("offPlanAt"); // -1: every call follows the plan

    // The four-digit numbers make each line unique and keep any line from being part of another,
    // so every old string has exactly one match at the start.
    QStringList lines;
    for (int i = 0; i < 60; ++i)
        lines << QStringLiteral("entry %1 of the sample list").arg(i, 4, 10, QLatin1Char('0'));
    const QString text = lines.join(u'\n') + u'\n';
    auto line = [&](int i) { return lines.at(i); };
    auto upper = [&](int i) { return lines.at(i).toUpper(); };
    QStringList apart;
    for (int i = 2; i < 60; i += 6)
        apart << line(i) << upper(i) << "1";

    QTest::newRow("edits far apart are planned") << text << apart << true << -1;
    QTest::newRow("crlf file planned")
        << QString(text).replace(QStringLiteral("\n"), QStringLiteral("\r\n")) << apart << true << -1;
    QTest::newRow("call off the plan") << text << apart << true << 4;
    // Index 2 is the expected count of the first edit. Its line is added again at the end of the
    // text, so both copies are replaced and the list can still be planned.
    QStringList twice = apart;
    twice[2] = QStringLiteral("2");
    QTest::newRow("count of two") << text + line(2) + u'\n' << twice << true << -1;
    QTest::newRow("count missed") << text + line(2) + u'\n' << apart << false << -1;
    QTest::newRow("later edit matches an earlier result")
        << text << apart + QStringList{upper(2), line(2), "1"} << false << -1;
    QStringList creates = apart;
    creates[1] = line(59);
    QTest::newRow("earlier edit makes a second match")
        << text << creates + QStringList{line(59), upper(59), "1"} << false << -1;
    QStringList spans = apart;
    spans[1] = QStringLiteral("entry 0029 of the SAMPLE LIST");
    QTest::newRow("earlier edit makes a match across its edge")
        << text << spans + QStringList{"the sample list\nentry 0029", "x", "1"} << false << -1;
    QTest::newRow("later edit overlapping an earlier change")
        << text << apart + QStringList{"sample list\nentry 0003", "x", "1"} << false << -1;
    QTest::newRow("neighbouring lines are not planned")
        << text << apart + QStringList{line(3), upper(3), "1"} << false << -1;
    QTest::newRow("deletion is not planned") << text << apart + QStringList{line(50), "", "1"} << false << -1;
    QTest::newRow("few edits are not planned") << text << apart.mid(0, 6) << false << -1;
}

void TestStrReplace::plannedSequenceMatchesRepeatedApply()
{
    QFETCH(QString, before);
    QFETCH(QStringList, edits);
    QFETCH(bool, planned);
    QFETCH(int, offPlanAt);

    QList<EditSequence::Edit> list;
    for (qsizetype i = 0; i + 2 < edits.size(); i += 3)
        list.append({edits.at(i), edits.at(i + 1), false, edits.at(i + 2).toInt()});
    EditSequence sequence(before);
    // The list is announced before any edit is applied, and the answer tells whether it will be
    // planned. The outcomes below must be the same either way; this line makes sure that each row
    // takes the path it is meant for.
    QCOMPARE(sequence.expect(list), planned);
    QString text = before;
    for (qsizetype k = 0; k < list.size(); ++k) {
        // A caller may depart from the announced list. This call replaces the planned one, and the
        // later ones return to the list, so the sequence has to notice the difference and still
        // give right results.
        EditSequence::Edit edit = list.at(k);
        if (k == offPlanAt)
            edit = {QStringLiteral("entry 0001"), QStringLiteral("first"), false, 1};
        const Outcome single = RivodeStrReplace::apply(text, edit.oldString, edit.newString, false, edit.expectedCount);
        const Outcome step = sequence.apply(edit.oldString, edit.newString, false, edit.expectedCount);
        QCOMPARE(step.status, single.status);
        QCOMPARE(step.matches, single.matches);
        QCOMPARE(step.replacements, single.replacements);
        QCOMPARE(step.message, single.message);
        if (single.status == Outcome::Ok)
            text = single.newText;
        // Reads the text halfway, so edits already applied must show up in it, and reading must
        // not disturb those still to come.
        if (k == 2)
            QCOMPARE(sequence.text(), text);
    }
    QCOMPARE(sequence.text(), text);
}

void TestStrReplace::randomEditSequencesMatchRepeatedApply()
{
    // Random texts and edit lists, most of them far enough apart to be
    // planned, some made to meet: an edit that puts in a later edit's old
    // string, one whose replacement starts a later old string, one whose old
    // string is an earlier result, and a count of two; with LF, CRLF or mixed
    // line breaks.
    QRandomGenerator random(19);
    // The fixed seed gives the same rounds on every run, so a failure can be repeated and the
    // number of planned lists stays the same.
    const QString alphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789 \n");
    auto randomText = [&](int length) {
        QString out;
        for (int i = 0; i < length; ++i)
            out += alphabet.at(random.bounded(int(alphabet.size())));
        return out;
    };
    int planned = 0;
    for (int round = 0; round < 600; ++round) {
        const int length = 4000 + random.bounded(20000);
        QString text = randomText(length);
        const int count = 8 + random.bounded(12);
        const int segment = length / count;
        QList<EditSequence::Edit> edits;
        QList<int> starts;
        for (int k = 0; k < count; ++k) {
            const int oldLength = 15 + random.bounded(20);
            // Each edit has its own segment and keeps about 40 characters from both its ends, so
            // neighbours start out at least 80 apart. The shortest segment is 4000 / 19 = 210,
            // which leaves room for the longest old string of 34.
            starts << k * segment + 40 + random.bounded(std::max(1, segment - 80 - oldLength));
            edits.append({text.mid(starts.constLast(), oldLength), randomText(1 + random.bounded(30)), false, 1});
        }
        // Shuffles the edits so that they are not called in text order. The start positions are
        // swapped along with them because one of the cases below looks them up by edit.
        for (int k = count - 1; k > 0; --k) {
            const int other = random.bounded(k + 1);
            edits.swapItemsAt(k, other);
            starts.swapItemsAt(k, other);
        }
        // j is always greater than i, so edit i is applied before the edit it is made to meet; i
        // stops at count - 2 to leave room for j.
        const int i = random.bounded(count - 1);
        const int j = i + 1 + random.bounded(count - i - 1);
        // 0 and 5 fall to the default, so about a third of the lists are left as they are.
        switch (random.bounded(6)) {
        case 1:
            edits[i].newString += edits.at(j).oldString;
            break;
        case 2:
            edits[j].oldString = text.mid(starts.at(i) - 8, 8) + QStringLiteral("zzzzzzzzzz");
            edits[i].newString = QStringLiteral("zzzzzzzzzz") + edits.at(i).newString;
            // Gives the later old string one match in the starting text. Edit i then makes a
            // second one, from the eight untouched characters before it into the z's it puts in.
            // The starts are looked up before this line because the insertion shifts what follows.
            text.insert(length / 2, u'\n' + edits.at(j).oldString + u'\n');
            break;
        case 3:
            edits[j].oldString = edits.at(i).newString + QStringLiteral("qqqqqqqqqqqqqqqq");
            break;
        case 4:
            edits[j].expectedCount = 2;
            break;
        default:
            break;
        }
        // 0 turns every break into CRLF, 1 and 2 mix them, and 3 keeps LF.
        const int breaks = random.bounded(4);
        if (breaks == 0) {
            text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
        } else if (breaks < 3) {
            // Mixed breaks, with lone CRs among them in half of the texts.
            QString mixed;
            // Counts the breaks: every third becomes CRLF, and when breaks is 2 the first of each
            // three becomes a lone CR.
            int n = 0;
            for (const QChar c : std::as_const(text)) {
                if (c != u'\n')
                    mixed += c;
                else if (++n % 3 == 0)
                    mixed += QStringLiteral("\r\n");
                else
                    mixed += n % 3 == 1 && breaks == 2 ? u'\r' : u'\n';
            }
            text = mixed;
        }

        EditSequence sequence(text);
        planned += sequence.expect(edits) ? 1 : 0;
        QString expected = text;
        for (const EditSequence::Edit &edit : std::as_const(edits)) {
            const Outcome single =
                RivodeStrReplace::apply(expected, edit.oldString, edit.newString, false, edit.expectedCount);
            const Outcome step = sequence.apply(edit.oldString, edit.newString, false, edit.expectedCount);
            QCOMPARE(step.status, single.status);
            QCOMPARE(step.matches, single.matches);
            // Stops at the first edit that fails. The text is still compared afterwards, so a list
            // abandoned partway must hold exactly the edits that succeeded.
            if (single.status != Outcome::Ok)
                break;
            expected = single.newText;
        }
        QCOMPARE(sequence.text(), expected);
    }
    // Without this the test could pass with few or no lists planned and would then say little
    // about the planned path.
    QVERIFY(planned > 100);
}

void TestStrReplace::snippet_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("oldText");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");

    const QString hundred = numberedLines(100);
    // The snippet runs from eight lines above the edit to eleven below: 30 gives 22 to 41. The
    // next two rows show it cut off at the first and last line of the text.
    QTest::newRow("edit on line 30") << hundred << "line30" << 22 << 41;
    QTest::newRow("edit on line 0") << hundred << "line0\n" << 0 << 11;
    QTest::newRow("edit on last line") << hundred << "line99" << 91 << 99;
    QStringList gaps = hundred.split(u'\n');
    gaps[22] = QString();
    gaps[23] = QString();
    QTest::newRow("empty lines at the top vanish") << gaps.join(u'\n') << "line30" << 24 << 41;
}

void TestStrReplace::snippet()
{
    QFETCH(QString, text);
    QFETCH(QString, oldText);
    QFETCH(int, first);
    QFETCH(int, last);

    // The replacement ends in a break whenever the old text does, so the number of lines stays the
    // same and the expected range can be cut from the new text.
    const QString replacement = oldText.endsWith(u'\n') ? QStringLiteral("EDITED\n") : QStringLiteral("EDITED");
    const Outcome out = RivodeStrReplace::apply(text, oldText, replacement, false, -1);
    QCOMPARE(out.status, Outcome::Ok);
    QCOMPARE(out.snippet, linesRange(out.newText, first, last));
    QVERIFY(out.snippet.contains(QStringLiteral("EDITED")));
}

void TestStrReplace::hint_data()
{
    QTest::addColumn<QString>("oldText");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("hint");

    const QString file = QStringLiteral("alpha\nbeta\ngamma value\ndelta\nepsilon\nzeta\neta\ntheta\n");
    const QString tooLarge = QStringLiteral(" old_string is too large for a fuzzy match. Read the file and retry with a "
                                            "short unique snippet (a few exact lines, without line-number prefixes).");
    QTest::newRow("only blank lines") << QStringLiteral("   \n\n\t") << file << QString();
    // Length is checked before any search, so even an old string equal to the whole text gets the
    // refusal.
    QTest::newRow("801 characters") << QString(801, u'a') << QString(801, u'a') << tooLarge;
    QStringList seventeen;
    for (int i = 0; i < 17; ++i)
        seventeen << QStringLiteral("gamma value");
    // These lines come to about 200 characters, far below the length that is refused, so it is
    // their number alone that counts here.
    QTest::newRow("17 non-blank lines") << seventeen.join(u'\n') << file << tooLarge;
    // The text does contain "ab", but so short a needle gives no hint at all.
    QTest::newRow("needle shorter than three") << QStringLiteral("ab") << QStringLiteral("ab\n") << QString();
    // The window runs from two lines above the hit to three below, cut off at the ends of the
    // text.
    QTest::newRow("hit on third line shows lines 1 to 6")
        << QStringLiteral("gamma valu") << file
        << QStringLiteral(" Found a possible fuzzy match, did you mean:\n     1|alpha\n     2|beta\n     3|gamma value\n"
                          "     4|delta\n     5|epsilon\n     6|zeta")
               + kHintTail;
    QTest::newRow("hit on first line shows from line one")
        << QStringLiteral("alph") << QStringLiteral("alpha\nbeta")
        << QStringLiteral(" Found a possible fuzzy match, did you mean:\n     1|alpha\n     2|beta") + kHintTail;
    // Of the three lines "delta" is the longest and alone decides the place; "beta" is in the file
    // too but does not move the window.
    QTest::newRow("longest line is the anchor")
        << QStringLiteral("x\ndelta\nbeta") << file
        << QStringLiteral(" Found a possible fuzzy match, did you mean:\n     2|beta\n     3|gamma value\n     4|delta\n"
                          "     5|epsilon\n     6|zeta\n     7|eta")
               + kHintTail;
    QTest::newRow("word fallback")
        << QStringLiteral("epsilon changed") << file
        << QStringLiteral(" Found a possible fuzzy match, did you mean:\n     3|gamma value\n     4|delta\n     5|epsilon\n"
                          "     6|zeta\n     7|eta\n     8|theta")
               + kHintTail;
    const QString longWord = QString(45, u'w');
    QTest::newRow("45 and 12 character words pick the 12")
        << longWord + QStringLiteral(" twelve_chars") << QStringLiteral("a\nb\nc twelve_chars d\n")
        << QStringLiteral(" Found a possible fuzzy match, did you mean:\n     1|a\n     2|b\n     3|c twelve_chars d\n     4|")
               + kHintTail;
    const QString sixty = QString(48, u'k') + QString(12, u'z');
    // With no blanks to split at, the line is cut to its first 48 characters; the z's after them
    // are not in the text and would spoil the match.
    QTest::newRow("60 characters without spaces use the first 48")
        << sixty << QStringLiteral("q\n") + QString(48, u'k') + QStringLiteral("!\n")
        << QStringLiteral(" Found a possible fuzzy match, did you mean:\n     1|q\n     2|") + QString(48, u'k')
               + QStringLiteral("!\n     3|") + kHintTail;
    // The line has 107 characters; it is shown up to 95, with an ellipsis for the rest.
    const QString longLine = QStringLiteral("needle ") + QString(100, u'y');
    QTest::newRow("long shown line is cut")
        << QStringLiteral("needle") << longLine
        << QStringLiteral(" Found a possible fuzzy match, did you mean:\n     1|") + longLine.left(95) + QChar(0x2026)
               + kHintTail;
}

void TestStrReplace::hint()
{
    QFETCH(QString, oldText);
    QFETCH(QString, text);
    QFETCH(QString, hint);
    QCOMPARE(fuzzyMatchHint(oldText, text), hint);
}

void TestStrReplace::hintNumberingFollowsModel()
{
    const QString text = QStringLiteral("one\ntwo\nthree\n");
    // The L form has no padding and is chosen from the model name, here with a provider prefix,
    // capitals and an underscore in it.
    m_settings->setAiModel(QStringLiteral("openai/GPT_5-mini"));
    QCOMPARE(fuzzyMatchHint(QStringLiteral("two"), text),
             QStringLiteral(" Found a possible fuzzy match, did you mean:\nL1:one\nL2:two\nL3:three\nL4:") + kHintTail);
    m_settings->setAiModel(QStringLiteral("claude-sonnet"));
    QVERIFY(fuzzyMatchHint(QStringLiteral("two"), text).contains(QStringLiteral("\n     2|two\n")));
    // The numbering is asked for with no settings object alive, and must then fall back to the bar
    // form.
    m_settings.reset();
    QVERIFY(!modelUsesLNumbering());
}

void TestStrReplace::notFoundMessageCarriesHint()
{
    const Outcome out = RivodeStrReplace::apply(QStringLiteral("int main() {\n  return 0;\n}\n"),
                                                QStringLiteral("return 1;"), QStringLiteral("return 2;"), false, -1);
    QCOMPARE(out.status, Outcome::NotFound);
    QCOMPARE(out.message, QStringLiteral("The string to replace was not found in the file (even after relaxing "
                                         "whitespace). Found a possible fuzzy match, did you mean:\n     1|int main() "
                                         "{\n     2|  return 0;\n     3|}\n     4|")
                              + kHintTail);

    // 902 is a limit of 900 plus the line feed and the ellipsis that clipErrorMessage() adds after
    // a cut.
    QVERIFY(out.message.size() <= 902);
}

void TestStrReplace::clip_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("expected");

    QString late(2000, u'a');
    late[700] = u'\n';
    // The line feed at 700 is past half of 900, so the cut falls there and no line is shown in
    // part. The one at 300 in the next case would throw away too much, so the cut stays at 900.
    QTest::newRow("line feed past half cuts there") << late << 900 << late.left(700) + QStringLiteral("\n\u2026");
    QString early(2000, u'a');
    early[300] = u'\n';
    QTest::newRow("line feed before half is ignored") << early << 900 << early.left(900) + QStringLiteral("\n\u2026");
    QTest::newRow("short message unchanged") << QStringLiteral("short") << 900 << QStringLiteral("short");
    // Limits below 80 are raised to 80: of 100 characters 80 are kept, although 10 were asked for.
    QTest::newRow("limit below 80 acts as 80") << QString(100, u'b') << 10 << QString(80, u'b') + QStringLiteral("\n\u2026");
    QTest::newRow("exactly the limit unchanged") << QString(80, u'c') << 80 << QString(80, u'c');
}

void TestStrReplace::clip()
{
    QFETCH(QString, message);
    QFETCH(int, limit);
    QFETCH(QString, expected);
    QCOMPARE(clipErrorMessage(message, limit), expected);
}

// The include after it brings in the meta-object code, which is needed here because the Q_OBJECT
// class is defined in a source file; its name has to follow that of this file.
VORLEX_TEST_MAIN(TestStrReplace)
#include "tst_strreplace.moc"
