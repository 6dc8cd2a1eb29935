/*
 * Runs the Read tool on real files in a workspace that is opened anew for each test, and compares
 * the whole answer: text, line numbers, range, encoding and error code. Most tests go through
 * call(), which includes the registry's argument check; a few build a RivodeReadTool themselves to
 * get past that check or to leave out its services. Large answers may come back as a reference to
 * a spilled file, so tests that expect long text read it through fullData() or contentOf(). The AI
 * model setting decides the style of the line numbers and the allowlist what may be read, so
 * init() sets both back before each test.
 */
#include "core/tools/rivode/rivodereadtool.h"
#include "tests/support/plantedfile.h"
#include "tests/support/testenv.h"
#include "tests/tools/fs/fstoolfixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTest>

namespace {

const QString kRead = QStringLiteral("Read");

// The whole data of a result, also when the pipeline spilled it to a file.
QJsonObject fullData(const ToolResult &r)
{
    // A spilled result carries a reference instead of the data. Its "path" then names the spill
    // file, relative to the workspace root, and not the file that was read.
    if (!r.data.value(QStringLiteral("blob_ref")).toBool())
        return r.data;
    const QString path =
        app()->workspaceService()->root() + QLatin1Char('/') + r.data.value(QStringLiteral("path")).toString();
    // A spill file that is not valid JSON gives an empty object here, so the caller's comparison
    // fails instead of the parse.
    return QJsonDocument::fromJson(readAll(path)).object();
}

QString contentOf(const ToolResult &r)
{
    return fullData(r).value(QStringLiteral("content")).toString();
}

// The base is the home folder for a user's skills and the workspace root for those of the
// workspace.
QString skillsFolder(const QString &base)
{
    return base + QStringLiteral("/.vorlex/skills");
}

} // namespace

// QObject has to stay the first base class, as moc requires with multiple inheritance.
class TestRivodeRead final : public QObject, private FsToolFixture {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void pathArgument_data();
    void pathArgument();
    void refusedNames_data();
    void refusedNames();
    void images_data();
    void images();
    void imageOverCap_data();
    void imageOverCap();
    void hostileImages_data();
    void hostileImages();
    void numberingStyle_data();
    void numberingStyle();
    void lineEndings_data();
    void lineEndings();
    void ranges_data();
    void ranges();
    void offsetPastStagedEnd();
    void singleByteFileSaysItsEncoding_data();
    void singleByteFileSaysItsEncoding();
    void negativeOffsetOfALargeFile_data();
    void negativeOffsetOfALargeFile();
    void withoutLineNumbers();
    void pastALineOver2MiB_data();
    void pastALineOver2MiB();
    void longTextIsCut();
    void longRangeNotesItsCut();
    void stagedText();
    void missingFile();
    void binaryContentIsNumberedBase64();
    void imageMarkerTextIsLeftAlone();
    void userSkillFile();
    void userSkillOutsideAllowlist();
    void workspaceSkillLinkedOut();
    void withoutWorkspaceService();
};

void TestRivodeRead::initTestCase()
{
    // Granted once for the whole run, since no test here takes it back. Reading is enough: the
    // tests write their files directly or stage them through the service.
    grantPermissions({"fs.read"});
}

void TestRivodeRead::init()
{
    openWorkspace();
    // Numbers lines as "     1|", the style most expectations below are written in. Tests that set
    // another model would otherwise leave it to the ones after them.
    app()->settings()->setAiModel(QStringLiteral("auto"));
    // An empty list sets no limit, so files of any suffix can be read until a test puts in a
    // pattern.
    app()->settings()->setPreference(QStringLiteral("read_allowlist"), QStringList());
}

void TestRivodeRead::cleanup()
{
    // User skills lie under the home folder, apart from the workspace, so they are removed
    // separately. Qt Test runs cleanup after a failed test too, so a leftover skill cannot reach
    // the next one.
    QDir(skillsFolder(TestEnv::home())).removeRecursively();
    closeWorkspace();
}

void TestRivodeRead::pathArgument_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("content");
    QTest::newRow("file_path") << QJsonObject{{"file_path", "a.txt"}} << QStringLiteral("     1|alpha");
    QTest::newRow("target_file") << QJsonObject{{"target_file", "a.txt"}} << QStringLiteral("     1|alpha");
    // Data slots run before init(), when this row's workspace is not open yet. The empty object
    // tells the test to fill in the absolute path itself.
    QTest::newRow("absolute path inside") << QJsonObject{} << QStringLiteral("     1|alpha");
}

void TestRivodeRead::pathArgument()
{
    QFETCH(QJsonObject, args);
    QFETCH(QString, content);
    writeFile(ws("a.txt"), "alpha\n");
    if (args.isEmpty())
        args.insert(QStringLiteral("path"), ws("a.txt"));
    const ToolResult r = call(kRead, args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(contentOf(r), content);
    // The answer names the file relative to the workspace, also when it was asked for by absolute
    // path.
    QCOMPARE(r.data.value("path").toString(), QStringLiteral("a.txt"));

    // Past the registry's check, a call without any path key is the tool's own refusal.
    RivodeReadTool tool(app()->workspaceService(), app()->pendingWrites());
    // A path of blanks counts as missing, and the message lists the other accepted keys.
    const ToolResult none = tool.execute(QJsonObject{{"path", "   "}, {"offset", 2}}, ToolExecutionContext());
    QCOMPARE(none.status, 400);
    QCOMPARE(none.errorCode, QStringLiteral("invalid_input"));
    QCOMPARE(none.errorMessage, QStringLiteral("path is required (also accepts file_path / target_file)"));
}

void TestRivodeRead::refusedNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    const QString pdf = QStringLiteral("Cannot extract PDF text in this build. Convert the PDF to text first.");
    // The type is the last suffix in lower case, so "pkg.TAR.GZ" is reported as gz and not tar.gz.
    QTest::newRow("upper-case TAR.GZ") << "pkg.TAR.GZ" << true << "binary_file"
                                       << "Cannot read binary files of type gz";
    QTest::newRow("mixed-case Mp4 that does not exist") << "clip.Mp4" << false << "binary_file"
                                                        << "Cannot read binary files of type mp4";
    QTest::newRow("dylib") << "lib/libx.dylib" << true << "binary_file" << "Cannot read binary files of type dylib";
    QTest::newRow("Pdf that exists") << "doc.Pdf" << true << "pdf_unsupported" << pdf;
    // A missing file gets the same refusal as an existing one, so the name is judged before the
    // file is looked up.
    QTest::newRow("PDF that does not exist") << "gone.PDF" << false << "pdf_unsupported" << pdf;
}

void TestRivodeRead::refusedNames()
{
    QFETCH(QString, name);
    QFETCH(bool, exists);
    QFETCH(QString, code);
    QFETCH(QString, message);
    // The content is plain text on purpose: a refusal can then come from the name and not from the
    // bytes.
    if (exists)
        writeFile(ws(name), "plain text\n");
    const ToolResult r = call(kRead, {{"path", name}});
    QVERIFY(!r.ok);
    QCOMPARE(r.status, 400);
    QCOMPARE(r.errorCode, code);
    QCOMPARE(r.errorMessage, message);
}

// The format follows the suffix in lower case, not the content: all rows get the same PNG
// signature, and the jpeg and webp rows still expect the format of their name.
void TestRivodeRead::images_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("format");
    QTest::newRow("upper-case PNG") << "shot.PNG" << "png";
    QTest::newRow("jpeg in a folder") << "img/photo.jpeg" << "jpeg";
    QTest::newRow("WebP mixed case") << "a.WebP" << "webp";
}

void TestRivodeRead::images()
{
    QFETCH(QString, name);
    QFETCH(QString, format);
    // The explicit length leaves out the literal's closing zero byte. With 300 zeros and "tail\n"
    // the file is 313 bytes long.
    QByteArray bytes("\x89PNG\r\n\x1a\n", 8);
    bytes.append(QByteArray(300, '\0'));
    bytes.append("tail\n");
    writeFile(ws(name), bytes);
    const ToolResult r = call(kRead, {{"path", name}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value("path").toString(), name);
    QCOMPARE(r.data.value("media_type").toString(), QStringLiteral("image"));
    QCOMPARE(r.data.value("format").toString(), format);
    QCOMPARE(r.data.value("bytes").toInteger(), bytes.size());
    // Every byte has to come back, including the zeros and the final line feed that a text read
    // would treat differently.
    QCOMPARE(QByteArray::fromBase64(r.data.value("image_base64").toString().toLatin1()), bytes);
    // The text content is a placeholder such as "[image file shot.PNG — 313 bytes; base64 in
    // image_base64]", with the name in its original case. It is not numbered, hence no
    // include_line_numbers key.
    QCOMPARE(r.data.value("content").toString(),
             QStringLiteral("[image file %1 \u2014 %2 bytes; base64 in image_base64]").arg(name).arg(bytes.size()));
    QVERIFY(!r.data.contains("include_line_numbers"));
}

// The cap is inclusive: a file of exactly kImageBytes is returned, one byte more is refused.
void TestRivodeRead::imageOverCap_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("ok");
    QTest::newRow("exactly the cap") << RivodeReadTool::kImageBytes << true;
    QTest::newRow("one byte over the cap") << RivodeReadTool::kImageBytes + 1 << false;
}

void TestRivodeRead::imageOverCap()
{
    QFETCH(qint64, size);
    QFETCH(bool, ok);
    QFile file(ws("big.png"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Sets the length without writing the bytes; the tool reads them as zeros.
    QVERIFY(file.resize(size));
    file.close();
    const ToolResult r = call(kRead, {{"path", "big.png"}});
    QCOMPARE(r.ok, ok);
    if (ok) {
        // The base64 of a picture this large may have been spilled, so the size is taken from the
        // full data.
        QCOMPARE(fullData(r).value("bytes").toInteger(), size);
        return;
    }
    // Cut and returned as whole would be a wrong picture; the size says so instead.
    QCOMPARE(r.status, 400);
    QCOMPARE(r.errorCode, QStringLiteral("too_large"));
    QVERIFY(!r.data.contains("image_base64"));
}

void TestRivodeRead::hostileImages_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("link to /dev/zero") << "zero";
    QTest::newRow("named pipe nobody writes") << "fifo";
}

// /dev/zero has no end, and opening a pipe for reading normally waits for a writer. The call has
// to return a refusal in both cases; a test that hangs here has failed as well.
void TestRivodeRead::hostileImages()
{
    QFETCH(QString, kind);
    plantFile(ws("trap.png"), kind, QByteArray());
    const ToolResult r = call(kRead, {{"path", "trap.png"}});
    QVERIFY(!r.ok);
    QVERIFY(!r.data.contains("image_base64"));
}

// The model name is matched without regard to case, with or without a provider in front, and with
// "_", "-" or nothing between "gpt" and "5". A match gives "L7:g"; other names give the number
// padded to six places and a bar.
void TestRivodeRead::numberingStyle_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("seventh");
    QTest::newRow("provider prefix, capitals, gpt_5") << "OpenAI/GPT_5-Codex" << "L7:g";
    QTest::newRow("gpt5 without a dash") << "gpt5-mini" << "L7:g";
    QTest::newRow("auto") << "auto" << "     7|g";
    QTest::newRow("another family") << "anthropic/claude-sonnet-4" << "     7|g";
    QTest::newRow("gpt-4 is not gpt-5") << "gpt-4.1" << "     7|g";
}

void TestRivodeRead::numberingStyle()
{
    QFETCH(QString, model);
    QFETCH(QString, seventh);
    app()->settings()->setAiModel(model);
    writeFile(ws("seven.txt"), "a\nb\nc\nd\ne\nf\ng\n");
    const ToolResult r = call(kRead, {{"path", "seven.txt"}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QStringList lines = contentOf(r).split(QLatin1Char('\n'));
    // Seven lines, not eight: the final line feed ends the last line and opens no new one.
    QCOMPARE(lines.size(), 7);
    QCOMPARE(lines.last(), seventh);
}

void TestRivodeRead::lineEndings_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("content");
    QTest::addColumn<int>("end");
    QTest::newRow("CRLF") << QByteArray("one\r\ntwo\r\n") << "     1|one\n     2|two" << 2;
    // A lone CR breaks no line, as for the ranged read, Grep and the edits.
    QTest::newRow("lone CR") << QByteArray("one\rtwo") << "     1|one\rtwo" << 1;
    QTest::newRow("CR only, final CR") << QByteArray("one\rtwo\rthree\r") << "     1|one\rtwo\rthree" << 1;
    QTest::newRow("mixed CRLF, LF and lone CR")
        << QByteArray("a\r\nb\nc\rd\r\ne") << "     1|a\n     2|b\n     3|c\rd\n     4|e" << 4;
    // One CR directly before the LF belongs to the line break. From "a\r\r\n" one CR is dropped
    // and the other stays in the line.
    QTest::newRow("CR before CRLF stays") << QByteArray("a\r\r\nb\n") << "     1|a\r\n     2|b" << 2;
    QTest::newRow("final LF adds no line") << QByteArray("x\ny\n") << "     1|x\n     2|y" << 2;
    QTest::newRow("blank last line kept") << QByteArray("x\n\n") << "     1|x\n     2|" << 2;
    // An empty file has no lines, so the answer is a sentence without a number and without an
    // "end"; -1 stands for that missing key.
    QTest::newRow("empty file") << QByteArray() << "File is empty." << -1;
}

void TestRivodeRead::lineEndings()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, content);
    QFETCH(int, end);
    writeFile(ws("f.txt"), bytes);
    const ToolResult r = call(kRead, {{"path", "f.txt"}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value("content").toString(), content);
    QCOMPARE(r.data.value("range_applied").toBool(), false);
    if (end > 0) {
        QCOMPARE(r.data.value("start").toInt(), 1);
        QCOMPARE(r.data.value("end").toInt(), end);
    } else {
        QVERIFY(!r.data.contains("end"));
        return;
    }
    // Each line read by offset is the same line of the whole read, and the
    // offset past the last line names the same count.
    const QStringList lines = content.split(QLatin1Char('\n'));
    for (int line = 1; line <= end; ++line) {
        // A single line keeps its number in the file: offset 2 returns "     2|..." and does not
        // start again at 1.
        const ToolResult one = call(kRead, {{"path", "f.txt"}, {"offset", line}, {"limit", 1}});
        QVERIFY2(one.ok, qPrintable(one.errorMessage));
        QCOMPARE(one.data.value("content").toString(), lines.at(line - 1));
    }
    // A limit reaching five lines past the end is no error; the answer stops at the last line.
    const ToolResult all = call(kRead, {{"path", "f.txt"}, {"offset", 1}, {"limit", end + 5}});
    QCOMPARE(all.data.value("content").toString(), content);
    // One past the end is the first offset refused. For the CRLF row this gives "Offset 3 is
    // beyond the end of the file (2 lines)."
    const ToolResult past = call(kRead, {{"path", "f.txt"}, {"offset", end + 1}});
    QVERIFY(!past.ok);
    QCOMPARE(past.errorCode, QStringLiteral("invalid_offset"));
    QCOMPARE(past.errorMessage,
             QStringLiteral("Offset %1 is beyond the end of the file (%2 lines).").arg(end + 1).arg(end));
}

void TestRivodeRead::ranges_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("content");
    QTest::addColumn<bool>("rangeApplied");
    QTest::newRow("offset and limit") << QJsonObject{{"offset", 2}, {"limit", 2}} << "     2|b\n     3|c" << true;
    QTest::newRow("limit without offset") << QJsonObject{{"limit", 1}} << "     1|a" << true;
    QTest::newRow("negative offset with a limit") << QJsonObject{{"offset", -4}, {"limit", 2}} << "     1|a\n     2|b"
                                                  << true;
    QTest::newRow("offset to the end") << QJsonObject{{"offset", 4}} << "     4|d" << true;
    QTest::newRow("negative offset reads the last lines") << QJsonObject{{"offset", -2}} << "     3|c\n     4|d" << true;
    QTest::newRow("negative offset as long as the file") << QJsonObject{{"offset", -4}}
                                                         << "     1|a\n     2|b\n     3|c\n     4|d" << true;
    QTest::newRow("negative offset beyond the file starts at its first line")
        << QJsonObject{{"offset", -9}} << "     1|a\n     2|b\n     3|c\n     4|d" << true;
    // Starts at 4 - 3 + 1 = 2 and reads one line. The limit counts forward from there, not back
    // from the end.
    QTest::newRow("negative offset with a limit inside the tail") << QJsonObject{{"offset", -3}, {"limit", 1}}
                                                                  << "     2|b" << true;
    QTest::newRow("negative offset with a limit past the end") << QJsonObject{{"offset", -2}, {"limit", 5}}
                                                               << "     3|c\n     4|d" << true;
    // Zero counts as not given, for the offset as for the limit, so this is a whole read and
    // range_applied is false.
    QTest::newRow("both zero read whole") << QJsonObject{{"offset", 0}, {"limit", 0}}
                                          << "     1|a\n     2|b\n     3|c\n     4|d" << false;
    QTest::newRow("offset past the end")
        << QJsonObject{{"offset", 10}, {"limit", 5}} << "Error: Offset 10 is beyond the end of the file (4 lines)."
        << true;
    QTest::newRow("offset past the end without a limit")
        << QJsonObject{{"offset", 9}} << "Error: Offset 9 is beyond the end of the file (4 lines)." << true;
    // Numbers too large for an int are brought down to 2147483647, which then appears in the
    // message as the offset.
    QTest::newRow("huge offset and limit")
        << QJsonObject{{"offset", 1e300}, {"limit", 1e300}}
        << "Error: Offset 2147483647 is beyond the end of the file (4 lines)." << true;
}

void TestRivodeRead::ranges()
{
    QFETCH(QJsonObject, args);
    QFETCH(QString, content);
    QFETCH(bool, rangeApplied);
    writeFile(ws("r.txt"), "a\nb\nc\nd\n");
    args.insert(QStringLiteral("path"), QStringLiteral("r.txt"));
    const ToolResult r = call(kRead, args);
    // An offset past the end reads nothing: the call fails and says why.
    if (content.startsWith(QLatin1String("Error: "))) {
        QVERIFY(!r.ok);
        QCOMPARE(r.status, 400);
        QCOMPARE(r.errorCode, QStringLiteral("invalid_offset"));
        // "Error: " is a mark of the data table, 7 characters long; the tool's message begins
        // after it.
        QCOMPARE(r.errorMessage, content.mid(7));
        return;
    }
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value("content").toString(), content);
    QCOMPARE(r.data.value("range_applied").toBool(), rangeApplied);
    QCOMPARE(r.data.value("include_line_numbers").toBool(), true);
}

void TestRivodeRead::negativeOffsetOfALargeFile_data()
{
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("content");
    // Start and end are negative here because the number of lines before the tail is not known.
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");

    QTest::newRow("last two lines") << QByteArray("y\nz\n") << QJsonObject{{"offset", -2}}
                                    << "    -2|y\n    -1|z" << -2 << -1;
    // The CR is dropped here too, and an unfinished last line still counts as line -1.
    QTest::newRow("no final line feed, CR LF lines") << QByteArray("y\r\nz") << QJsonObject{{"offset", -2}}
                                                     << "    -2|y\n    -1|z" << -2 << -1;
    // Starts at -3 and reads two lines, so it ends at -3 + 2 - 1 = -2.
    QTest::newRow("with a limit") << QByteArray("x\ny\nz\n") << QJsonObject{{"offset", -3}, {"limit", 2}}
                                  << "    -3|x\n    -2|y" << -3 << -2;
    QTest::newRow("without numbers") << QByteArray("y\nz\n")
                                     << QJsonObject{{"offset", -2}, {"include_line_numbers", false}} << "y\nz" << -2
                                     << -1;
}

void TestRivodeRead::negativeOffsetOfALargeFile()
{
    // Past the whole-read cap: the lines are found from the end and carry
    // their places counted from there, the file's start never read.
    QFETCH(QByteArray, tail);
    QFETCH(QJsonObject, args);
    QFETCH(QString, content);
    QFETCH(int, start);
    QFETCH(int, end);
    QByteArray big;
    // Adds lines of 64 bytes until the size passes 3 MiB: 49152 lines reach it exactly and one
    // more goes over. The block ends with a line feed, so the tail starts a line of its own.
    while (big.size() <= 3 * 1024 * 1024)
        big += QByteArray(63, 'q') + '\n';
    writeFile(ws("large.txt"), big + tail);
    args.insert(QStringLiteral("path"), QStringLiteral("large.txt"));
    const ToolResult r = call(kRead, args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value("content").toString(), content);
    QCOMPARE(r.data.value("start").toInt(), start);
    QCOMPARE(r.data.value("end").toInt(), end);
    QCOMPARE(r.data.value("range_applied").toBool(), true);
    // The lines before the tail were not asked for, so leaving them out does not count as a cut.
    QCOMPARE(r.data.value("truncated").toBool(), false);
}

void TestRivodeRead::offsetPastStagedEnd()
{
    // A staged new file: the range is read from the review store, which
    // counts its lines as well.
    const QString absolute = ws("new.txt");
    // The file is not on disk: the old text is empty and true marks it as new. "one\ntwo" counts
    // as two lines although no line feed ends it.
    app()->pendingWrites()->stage({absolute, QStringLiteral("new.txt"), QString(), QStringLiteral("one\ntwo"), true, QString(), {}});
    const ToolResult r = call(kRead, {{"path", "new.txt"}, {"offset", 5}});
    QVERIFY(!r.ok);
    QCOMPARE(r.errorCode, QStringLiteral("invalid_offset"));
    QCOMPARE(r.errorMessage, QStringLiteral("Offset 5 is beyond the end of the file (2 lines)."));
}

void TestRivodeRead::singleByteFileSaysItsEncoding_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QJsonObject>("range");
    QTest::addColumn<QString>("encoding");
    // The bytes 0x80, 0x85, 0x93 and 0x94 are the euro sign, the ellipsis and curly quotes in
    // windows-1252 but control characters in Latin-1, so the two decoders give different text.
    const QByteArray latin1("caf\xe9 na\xefve\n\x80 \x93quoted\x94 \x85\n");
    QTest::newRow("Latin-1, whole") << latin1 << QJsonObject() << "windows-1252";
    QTest::newRow("Latin-1, by lines") << latin1 << QJsonObject{{"offset", 1}, {"limit", 2}} << "windows-1252";
    // The first line is valid in both encodings, so the guess has to take the second line into
    // account.
    QTest::newRow("Latin-1 only on the second line, by lines")
        << QByteArray("plain\ncaf\xe9\n") << QJsonObject{{"offset", 1}, {"limit", 2}} << "windows-1252";
    QTest::newRow("UTF-8 stays UTF-8") << QByteArray("caf\xc3\xa9\n") << QJsonObject() << "utf-8";
}

// A file that is not UTF-8 is shown as Python's cp1252 decoder shows it, and
// the answer says the encoding was guessed.
void TestRivodeRead::singleByteFileSaysItsEncoding()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QJsonObject, range);
    QFETCH(QString, encoding);
    writeFile(ws("latin.txt"), bytes);
    // Python serves as the reference: it tries UTF-8 first and falls back to cp1252. The test
    // needs python3 on the path and fails at the wait below if it cannot be started.
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"), QStringLiteral("import sys; b=open(sys.argv[1],'rb').read()\n"
                                                       "try:\n t=b.decode('utf-8')\nexcept UnicodeDecodeError:\n"
                                                       " t=b.decode('cp1252')\nsys.stdout.buffer.write(t.encode())"),
                  ws("latin.txt")});
    QVERIFY(python.waitForFinished(30000));
    // The final line feed would leave an empty last entry, which the tool's text does not have;
    // SkipEmptyParts drops it.
    const QStringList oracle = QString::fromUtf8(python.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QVERIFY(!oracle.isEmpty());

    QJsonObject args = range;
    args.insert("path", "latin.txt");
    args.insert("include_line_numbers", false);
    const ToolResult r = call(kRead, args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QString content = r.data.value("content").toString();
    // A guessed encoding is mentioned in a note after a blank line, beginning with "[". It is cut
    // off here before the text is compared.
    QCOMPARE(content.section(QStringLiteral("\n\n["), 0, 0), oracle.join('\n'));
    QVERIFY(!content.contains(QChar::ReplacementCharacter));
    QCOMPARE(r.data.value("encoding").toString(), encoding);
    // The note has to appear exactly when the encoding was guessed, so the UTF-8 row must not
    // mention windows-1252.
    QCOMPARE(content.contains(QLatin1String("windows-1252")), encoding == QLatin1String("windows-1252"));
}

void TestRivodeRead::withoutLineNumbers()
{
    writeFile(ws("n.txt"), "x\r\ny\n");
    const ToolResult r = call(kRead, {{"path", "n.txt"}, {"include_line_numbers", false}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // CRLF becomes LF without numbers as well, and the final line feed is left out.
    QCOMPARE(r.data.value("content").toString(), QStringLiteral("x\ny"));
    // The default of true makes a missing key fail the comparison.
    QCOMPARE(r.data.value("include_line_numbers").toBool(true), false);

    // Past the registry's type check, a text "false" is no boolean and counts as true.
    RivodeReadTool tool(app()->workspaceService(), app()->pendingWrites());
    const ToolResult raw = tool.execute({{"path", "n.txt"}, {"include_line_numbers", "false"}}, ToolExecutionContext());
    QVERIFY2(raw.ok, qPrintable(raw.errorMessage));
    QCOMPARE(raw.data.value("content").toString(), QStringLiteral("     1|x\n     2|y"));
}

// The lines after a line over 2 MiB, as `sed -n` prints them; the long line
// itself comes back cut, and says so.
void TestRivodeRead::pastALineOver2MiB_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("limit");
    QTest::newRow("the lines after it") << 3 << 2;
    QTest::newRow("the last line") << 4 << 1;
    QTest::newRow("from the line before it, over it") << 1 << 4;
    QTest::newRow("the long line itself") << 2 << 1;
    QTest::newRow("from the end, over it to the first line") << -4 << 1;
    QTest::newRow("from the end, the long line") << -3 << 1;
    QTest::newRow("from the end, after it") << -2 << 2;
}

void TestRivodeRead::pastALineOver2MiB()
{
    QFETCH(int, offset);
    QFETCH(int, limit);
    writeFile(ws("wide.txt"), "first\n" + QByteArray(3 * 1024 * 1024, 'x') + "\nafter 3\nafter 4\n");
    const ToolResult r = call(kRead, {{"path", "wide.txt"}, {"offset", offset}, {"limit", limit},
                                      {"include_line_numbers", false}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The file's four lines counted from 1, as sed counts them.
    const int first = offset > 0 ? offset : 4 + offset + 1;
    QProcess sed;
    sed.start(QStringLiteral("sed"), {QStringLiteral("-n"), QStringLiteral("%1,%2p").arg(first).arg(first + limit - 1),
                                      ws("wide.txt")});
    QVERIFY(sed.waitForFinished(20000));
    QStringList want = QString::fromUtf8(sed.readAllStandardOutput()).split(QLatin1Char('\n'));
    // sed ends its last line with a line feed, which leaves an empty entry after the split.
    want.removeLast();
    const QStringList got = contentOf(r).split(QLatin1Char('\n'));
    const bool overLong = first <= 2 && first + limit - 1 >= 2;
    if (!overLong) {
        QCOMPARE(got, want);
        return;
    }
    // The long line is the one cut: the lines around it are as sed gives them.
    QVERIFY(got.size() >= 1);
    const qsizetype at = 2 - first;
    // Checks the first 1000 characters, since the exact length of the cut is not fixed here. The
    // failure message shows 100, so as not to print a huge line.
    QVERIFY2(got.at(at).startsWith(QString(1000, QLatin1Char('x'))), qPrintable(got.at(at).left(100)));
    if (first == 1)
        QCOMPARE(got.first(), QStringLiteral("first"));
    QVERIFY(contentOf(r).contains(QLatin1String("truncated")));
}

// Each line takes 6 places for the number, the bar and 60 letters. With the breaks between them,
// 2000 such lines make 135999 characters, more than the formatted text may hold.
void TestRivodeRead::longTextIsCut()
{
    QByteArray bytes;
    for (int i = 0; i < 2000; ++i)
        bytes += QByteArray(60, char('a' + i % 26)) + '\n';
    writeFile(ws("long.txt"), bytes);
    const ToolResult r = call(kRead, {{"path", "long.txt"}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QJsonObject data = fullData(r);
    const QString note = QStringLiteral("\n\n... [truncated \u2014 use offset/limit to read more]");
    const QString content = data.value("content").toString();
    // The note is added after the cut and does not count towards the cap.
    QCOMPARE(content.size(), RivodeReadTool::kMaxFormattedChars + note.size());
    QVERIFY(content.endsWith(note));
    QVERIFY(content.startsWith(QStringLiteral("     1|aaaa")));
    QCOMPARE(data.value("truncated").toBool(), true);
    // The end names the last line read, not the last one still visible in the cut text.
    QCOMPARE(data.value("end").toInt(), 2000);
}

void TestRivodeRead::longRangeNotesItsCut()
{
    // The lines are short, so the text stays under the character cap and the limit on lines is
    // what stops it. The note is therefore a different one, and it names the line.
    QByteArray bytes;
    for (int i = 1; i <= 2100; ++i)
        bytes += QByteArray::number(i) + '\n';
    writeFile(ws("many.txt"), bytes);
    // The range tool's own page is 2000 lines; the text says where it stopped.
    const ToolResult r = call(kRead, {{"path", "many.txt"}, {"offset", 1}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QJsonObject data = fullData(r);
    const QString content = data.value("content").toString();
    QVERIFY(content.endsWith(QStringLiteral("  2000|2000\n\n... [truncated at line 2000]")));
    QCOMPARE(data.value("truncated").toBool(), true);
    QCOMPARE(data.value("end").toInt(), 2000);
}

void TestRivodeRead::stagedText()
{
    writeFile(ws("s.txt"), "on disk\n");
    // Staged text takes the place of the text on disk for reading, both whole and by range. It
    // goes through the same line handling: its CRLF is gone from the answer.
    app()->pendingWrites()->stage(
        {ws("s.txt"), QStringLiteral("s.txt"), QStringLiteral("on disk\n"), QStringLiteral("staged\r\nsecond\n"), false, QString(), {}});
    const ToolResult whole = call(kRead, {{"path", "s.txt"}});
    QVERIFY2(whole.ok, qPrintable(whole.errorMessage));
    QCOMPARE(whole.data.value("content").toString(), QStringLiteral("     1|staged\n     2|second"));
    QCOMPARE(whole.data.value("staged").toBool(), true);
    const ToolResult range = call(kRead, {{"path", "s.txt"}, {"offset", 2}, {"limit", 1}});
    QVERIFY2(range.ok, qPrintable(range.errorMessage));
    QCOMPARE(range.data.value("content").toString(), QStringLiteral("     2|second"));
    QCOMPARE(range.data.value("staged").toBool(), true);
}

void TestRivodeRead::missingFile()
{
    const ToolResult r = call(kRead, {{"path", "missing.txt"}});
    QVERIFY(!r.ok);
    const QString text = QStringLiteral("File not found for path=missing.txt. Use a workspace-relative path from "
                                        "Glob/Grep (or absolute under the workspace). Do not invent paths.");
    QCOMPARE(r.status, 404);
    QCOMPARE(r.errorCode, QStringLiteral("file_not_found"));
    QCOMPARE(r.errorMessage, text);
    // The same sentence is given to the model in the data, so it has to match the error message
    // word for word.
    QCOMPARE(r.data.value("result_for_model").toString(), text);

    // Other refusals of the workspace tool reach the model as they are.
    const ToolResult noParent = call(kRead, {{"path", "nope/missing.txt"}});
    QCOMPARE(noParent.errorCode, QStringLiteral("path_not_found"));
    const ToolResult outside = call(kRead, {{"path", "../escape.txt"}});
    QCOMPARE(outside.errorCode, QStringLiteral("path_outside_workspace"));
    // Gives a path cut at its zero character a file to find: "a" exists, so the next call would
    // succeed if the rest of the name were dropped.
    writeFile(ws("a"), "not this\n");
    const ToolResult nul = call(kRead, {{"path", QStringLiteral("a") + QChar(0) + QStringLiteral("b.txt")}});
    QVERIFY(!nul.ok);
}

void TestRivodeRead::binaryContentIsNumberedBase64()
{
    // The length is given because the zero byte would otherwise end the literal after "ab". That
    // zero byte also makes the content binary.
    const QByteArray bytes("ab\0cd", 5);
    writeFile(ws("blob.dat"), bytes);
    const ToolResult r = call(kRead, {{"path", "blob.dat"}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value("encoding").toString(), QStringLiteral("base64"));
    // Binary content comes as a single numbered line, here "     1|YWIAY2Q=".
    QCOMPARE(r.data.value("content").toString(), QStringLiteral("     1|") + QString::fromLatin1(bytes.toBase64()));
}

void TestRivodeRead::imageMarkerTextIsLeftAlone()
{
    writeFile(ws("marker.txt"), "[image file x \u2014 1 bytes]\nsecond\n");
    const ToolResult r = call(kRead, {{"path", "marker.txt"}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // Text that begins like the image placeholder comes back without numbers, and as for an image
    // the include_line_numbers key is absent.
    QVERIFY(r.data.value("content").toString().startsWith(QLatin1String("[image file x")));
    QVERIFY(!r.data.contains("include_line_numbers"));
}

void TestRivodeRead::userSkillFile()
{
    const QString file = skillsFolder(TestEnv::home()) + QStringLiteral("/demo/SKILL.md");
    writeFile(file, "\xEF\xBB\xBF---\r\nname: demo\r\n---\rBody\n");
    app()->settings()->setAiModel(QStringLiteral("gpt-5"));
    const ToolResult r = call(kRead, {{"path", file}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // The skill lies outside the workspace, so the answer gives its absolute path instead of a
    // relative one.
    QCOMPARE(r.data.value("path").toString(), QFileInfo(file).absoluteFilePath());
    QCOMPARE(r.data.value("content").toString(), QStringLiteral("L1:---\nL2:name: demo\nL3:---\rBody"));
    // The size is that of the normalized text: 24 bytes, against 29 on disk with the 3-byte mark
    // and the two CRs.
    QCOMPARE(r.data.value("size").toInt(), QByteArray("---\nname: demo\n---\rBody\n").size());
    QCOMPARE(r.data.value("encoding").toString(), QStringLiteral("utf-8"));
    QCOMPARE(r.data.value("truncated").toBool(true), false);

    // A file next to the skills, not a skill, stays outside.
    writeFile(skillsFolder(TestEnv::home()) + QStringLiteral("/demo/notes.md"), "secret\n");
    const ToolResult other = call(kRead, {{"path", skillsFolder(TestEnv::home()) + QStringLiteral("/demo/notes.md")}});
    QVERIFY(!other.ok);
}

void TestRivodeRead::userSkillOutsideAllowlist()
{
    const QString file = skillsFolder(TestEnv::home()) + QStringLiteral("/demo/SKILL.md");
    writeFile(file, "body\n");
    // SKILL.md does not match the pattern, so the allowlist also holds for user skills, which
    // could otherwise be read from outside the workspace.
    app()->settings()->setPreference(QStringLiteral("read_allowlist"), QStringList{QStringLiteral("*.txt")});
    const ToolResult r = call(kRead, {{"path", file}});
    QVERIFY(!r.ok);
    QCOMPARE(r.status, 403);
    QCOMPARE(r.errorCode, QStringLiteral("read_not_allowlisted"));
    QCOMPARE(r.errorMessage, QStringLiteral("Path is outside the Read allowlist."));
}

void TestRivodeRead::workspaceSkillLinkedOut()
{
    const QString outside = m_base + QStringLiteral("/outside.md");
    writeFile(outside, "secret outside\n");
    const QString skill = skillsFolder(m_root) + QStringLiteral("/leak/SKILL.md");
    // QFile::link does not create folders, so the one for the link has to exist first.
    QVERIFY(QDir().mkpath(QFileInfo(skill).path()));
    QVERIFY(QFile::link(outside, skill));
    // The link has the name and place of a workspace skill but leads out of the workspace. The
    // target decides, so the read is refused.
    const ToolResult r = call(kRead, {{"path", skill}});
    QVERIFY(!r.ok);
    // Searches the whole data, so the linked text must not show up in any field of the refused
    // answer either.
    QVERIFY(!QJsonDocument(r.data).toJson().contains("secret outside"));

    // One that stays inside is read.
    writeFile(skillsFolder(m_root) + QStringLiteral("/ok/SKILL.md"), "inside\n");
    const ToolResult inside = call(kRead, {{"path", skillsFolder(m_root) + QStringLiteral("/ok/SKILL.md")}});
    QVERIFY2(inside.ok, qPrintable(inside.errorMessage));
    QCOMPARE(inside.data.value("content").toString(), QStringLiteral("     1|inside"));
}

void TestRivodeRead::withoutWorkspaceService()
{
    // Without its services the tool still answers, with a 500, before it gets to the image
    // handling that the .png name would lead to.
    RivodeReadTool tool(nullptr, nullptr);
    const ToolResult r = tool.execute({{"path", "a.png"}}, ToolExecutionContext());
    QVERIFY(!r.ok);
    QCOMPARE(r.status, 500);
    QCOMPARE(r.errorCode, QStringLiteral("unavailable"));
}

VORLEX_TEST_MAIN_WITH(VorlexApp, TestRivodeRead)
#include "tst_rivoderead.moc"
