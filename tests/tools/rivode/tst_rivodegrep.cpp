/*
 * Holds the Grep tool to three kinds of oracle: fixed expected texts, the same calls answered by a
 * child process that finds no ripgrep, and ripgrep itself run over the same files. The workspace
 * and its sample tree are set up anew for each data row, so a test may add files without
 * disturbing the next one. In the child, an environment variable makes the entry point collect
 * answers as JSON on standard output instead of running tests; the parent parses that output and
 * compares it case by case. Expected line numbers, totals and cut notes are worked out from the
 * sample files, so those files and the rows must change together.
 */
#include "core/tools/rivode/rivodegreptool.h"
#include "tests/support/testenv.h"
#include "tests/tools/fs/fstoolfixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

// The Grep tool over real ripgrep and, in a child copy of this program with
// ripgrep off PATH, over the built-in search: both must answer alike. The
// ripgrep location is fixed once per process, hence the child.

namespace {

// Environment variable that turns the program into the child: its value is the folder to search.
// An empty or unset value means a normal test run, so the parent has to set it to a real path.
const char *const kAnswersFor = "VORLEX_GREP_ANSWERS_FOR";

// Together these give 50 * 300 = 15000 matching lines. The expected cut notes spell out 50 and
// 15000 as text, so changing either constant means rewriting those rows too.
constexpr int kCapFiles = 50;
constexpr int kCapLines = 300;

// The name doubles as the key under which an answer is stored in JSON, so names must be unique
// within a list: a repeated one would overwrite the earlier answer and make the count check in
// sameAnswersWithoutRipgrep fail.
struct GrepCase {
    const char *name;
    QJsonObject args;
};

// Calls whose answers must not depend on the engine.
QList<GrepCase> engineCases()
{
    // many.txt holds 50 needles, so pages of 20 give 20, 20 and 10 hits at offsets 0, 20 and 40,
    // and nothing at offset 60.
    const QJsonObject paged{{"pattern", "needle"}, {"path", "many.txt"}, {"head_limit", 20}};
    // Works on a copy of the shared arguments, so one page's offset does not leak into the next.
    const auto page = [&paged](int offset) {
        QJsonObject args = paged;
        args.insert("offset", offset);
        return args;
    };
    // Each call here has to succeed with ripgrep, since the comparison also checks "ok". A page
    // past the end belongs here because it is an empty answer, not an error; calls that the
    // built-in search refuses go in withoutRipgrepCases instead.
    return {
        {"content", {{"pattern", "TODO"}}},
        {"content case-insensitive", {{"pattern", "todo"}, {"-i", true}}},
        {"files_with_matches", {{"pattern", "TODO"}, {"output_mode", "files_with_matches"}}},
        {"count", {{"pattern", "TODO"}, {"output_mode", "count"}}},
        {"-C 1", {{"pattern", "beta"}, {"-C", 1}}},
        {"-B 1 -A 2", {{"pattern", "alpha"}, {"-B", 1}, {"-A", 2}}},
        {"-C 2 at the first line", {{"pattern", "#include"}, {"-C", 2}}},
        {"-B 1 with context 3", {{"pattern", "gamma\\(\\)"}, {"-B", 1}, {"context", 3}}},
        {"windows three lines apart repeat", {{"pattern", "TODO"}, {"path", "src/a.cpp"}, {"-C", 2}}},
        {"nested arguments as text",
         {{"pattern", ""}, {"arguments", R"({"pattern": "gamma", "head_limit": 1})"}, {"path", "src"}}},
        {"glob filter", {{"pattern", "TODO"}, {"glob", "*.md"}}},
        {"glob of everything", {{"pattern", "TODO"}, {"glob", "**/*"}}},
        {"query alias", {{"pattern", ""}, {"query", "beta"}}},
        {"root from file_path", {{"pattern", "TODO"}, {"file_path", "src/b.cpp"}}},
        {"empty pattern with a glob", {{"pattern", ""}, {"glob", "*.cpp"}}},
        {"empty pattern paged", {{"pattern", ""}, {"glob", "*.cpp"}, {"head_limit", 1}, {"offset", 1}}},
        {"page 1", page(0)},
        {"page 2", page(20)},
        {"page 3", page(40)},
        {"past the last page", page(60)},
        {"count paged", {{"pattern", "needle"}, {"output_mode", "count"}, {"head_limit", 7}, {"offset", 45}}},
        {"files of a capped search",
         {{"pattern", "capped"}, {"output_mode", "files_with_matches"}, {"head_limit", 10}, {"offset", 5}}},
        {"counts of a capped search",
         {{"pattern", "capped"}, {"output_mode", "count"}, {"head_limit", 7}, {"offset", 14}}},
        {"content across a file edge", {{"pattern", "capped"}, {"head_limit", 50}, {"offset", 280}}},
        {"content past the search cap", {{"pattern", "capped"}, {"offset", 14990}}},
        // The walk meets many.txt before docs/; both list in path order.
        {"content cut across folders", {{"pattern", "TODO|needle"}, {"head_limit", 3}, {"offset", 1}}},
        {"files cut across folders",
         {{"pattern", "TODO|needle"}, {"output_mode", "files_with_matches"}, {"head_limit", 2}, {"offset", 1}}},
    };
}

void writeTree(const QString &root)
{
    // Six lines with a match on the last one, which lets a context window run into the end of the
    // file. There must be no seventh, empty line after the final line break.
    writeFile(root + "/src/a.cpp", "#include <x>\n"
                                   "int alpha() { return 1; }\n"
                                   "// TODO: one\n"
                                   "int beta() { return 2; }\n"
                                   "int gamma() { return 3; }\n"
                                   "// TODO: two\n");
    writeFile(root + "/src/b.cpp", "// TODO: three\nvoid f();\n");
    writeFile(root + "/docs/notes.md", "A TODO in the docs\ngamma ray\n");
    QByteArray many;
    for (int i = 1; i <= 50; ++i)
        many += "needle " + QByteArray::number(i) + "\nhay\n";
    writeFile(root + "/many.txt", many);
    // Fifty files of 300 matching lines each: more than any one page lists.
    for (int f = 0; f < kCapFiles; ++f) {
        // The number in each line equals its line number, which makes a listed entry such as
        // f00.txt:281 easy to check by eye.
        QByteArray lines;
        for (int i = 1; i <= kCapLines; ++i)
            lines += "capped " + QByteArray::number(i) + '\n';
        // The number is padded to two digits so that string order is also numeric order: f09.txt
        // comes before f10.txt. The first and last entries expected in the capped rows depend on
        // it.
        writeFile(root + QStringLiteral("/cap/f%1.txt").arg(f, 2, 10, QLatin1Char('0')), lines);
    }
}

// The answer with what depends on the engine's walking order taken out:
// hits sorted, text blocks (one per file) and lines of the listings sorted.
QJsonObject normalised(const ToolResult &r)
{
    // A failed call is reduced to these three fields. The error message is left out, so two
    // engines may word the same failure differently and still compare equal.
    QJsonObject out{{"ok", r.ok}, {"status", r.status}, {"code", r.errorCode}};
    if (!r.ok)
        return out;
    const QJsonObject data = r.data;
    // An answer that carries no mode is split as content, into blocks parted by blank lines; the
    // other modes are split line by line. Splitting content by line would tear hits from the path
    // above them and hide a hit listed under the wrong file.
    const QString mode = data.value("output_mode").toString();
    QStringList text;
    if (mode == QLatin1String("content") || mode.isEmpty()) {
        text = data.value("result_for_model").toString().split(QStringLiteral("\n\n"));
    } else {
        text = data.value("result_for_model").toString().split(QLatin1Char('\n'));
    }
    text.sort();
    out.insert("text", QJsonArray::fromStringList(text));
    // Keys missing from an answer stay missing here, so a key that one engine sends and the other
    // does not also shows up as a difference.
    for (const char *key : {"files", "count", "total", "counts", "path", "pattern", "output_mode", "glob", "truncated",
                            "total_files", "total_matches"}) {
        if (!data.contains(QLatin1String(key)))
            continue;
        QJsonValue value = data.value(QLatin1String(key));
        // Lists are compared as strings: toString gives an empty string for an item of another
        // type, so a list of objects would need its own handling before its key could join this
        // loop. An object such as "counts" needs no sorting, because QJsonObject keeps its keys in
        // order.
        if (value.isArray()) {
            QStringList items;
            for (const QJsonValue &item : value.toArray())
                items << item.toString();
            items.sort();
            value = QJsonArray::fromStringList(items);
        }
        out.insert(QLatin1String(key), value);
    }
    return out;
}

// A tree where the old answers differed from rg's: near hits, a hit inside
// another's window, files of several types, matches across lines, a 3 MiB
// file, a name with a backslash beside the folder path it would read as, and
// a name that is not UTF-8.
void writeOracleTree(const QString &root)
{
    // Also written in the child, outside any test function: no test macros.
    const auto writeFile = [](const QString &path, const QByteArray &bytes) {
        // QFile does not create parent folders, so without this the files in new folders could not
        // be opened.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(bytes);
    };
    writeFile(root + "/oracle/near.txt", "a\nhit 2\nb\nhit 4\nhit 5\nc\nd\ne\nf\nhit 10\ng\n");
    writeFile(root + "/oracle/code.cpp", "// TODO: cpp\nint x;\n");
    writeFile(root + "/oracle/code.py", "# TODO: py\nx = 1\n");
    writeFile(root + "/oracle/notes.md", "TODO: md\n");
    writeFile(root + "/oracle/multi.txt", "a\nfoo\nbar\nx\nfoo\nbar\nfoo bar\n");
    writeFile(root + "/oracle/words/assign.txt", "    x = None\nx=1\nvalue is null\nundefined behaviour\n");
    writeFile(root + "/oracle/words/plain.txt", "nothing here\n");
    // The needle comes after at least 3 MiB of filler, far beyond the 524288 bytes at which the
    // built-in search stops, so one file shows both ripgrep's full read and the other engine's
    // note about a file not searched.
    QByteArray big;
    while (big.size() < 3 * 1024 * 1024)
        big += "filler line of the big file\n";
    writeFile(root + "/oracle/big.txt", big + "before\nbigneedle\nafter\n");
    writeFile(root + "/oracle/back\\slash.txt", "bsneedle\n");
    writeFile(root + "/oracle/back/slash.txt", "other\n");
    // By its bytes: no QString names it.
    const QByteArray bad = QFile::encodeName(root) + "/oracle/bad\xff.txt";
    // Opened with the system call because it takes the bytes as they are. If the file system
    // refuses such a name the descriptor is negative and the tree is simply left without this
    // file.
    const int fd = ::open(bad.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)!::write(fd, "badneedle\n", 10);
        ::close(fd);
    }
}

// Calls whose answers say what only ripgrep does, asked of the built-in
// search on the oracle tree.
QList<GrepCase> withoutRipgrepCases()
{
    // One call that succeeds with a note, for the large file, and three that must be refused,
    // because the built-in search supports neither multiline matching nor file types.
    // sameAnswersWithoutRipgrep looks the answers up by these names.
    return {
        {"a 3 MiB file", {{"pattern", "bigneedle"}, {"path", "oracle"}}},
        {"multiline", {{"pattern", "foo.bar"}, {"path", "oracle"}, {"multiline", true}}},
        {"type", {{"pattern", "TODO"}, {"path", "oracle"}, {"type", "cpp"}}},
        {"listing by type", {{"pattern", ""}, {"path", "oracle"}, {"type", "cpp"}}},
    };
}

// Runs both lists of cases on the tree at root and returns the normalised engine answers by case
// name. Parent and child share it, so both sides ask the same questions in the same order. Answers
// to withoutRipgrepCases go to plain when the caller passes it and are otherwise dropped. The tree
// from writeTree must already be there.
QJsonObject answersFor(const QString &root, QJsonObject *plain = nullptr)
{
    QJsonObject answers;
    // An empty result stands for a workspace that did not open. The parent notices it through the
    // number of answers, or through a case that lacks "ok".
    if (!app()->workspaceService()->open(root).ok)
        return answers;
    // The child never runs initTestCase, so the read permission has to be granted here for its
    // calls to go through.
    app()->permissionEngine()->grant(QStringLiteral("fs.read"), QStringLiteral("session"));
    for (const GrepCase &c : engineCases())
        answers.insert(QLatin1String(c.name), normalised(call(QStringLiteral("Grep"), c.args)));
    writeOracleTree(root);
    for (const GrepCase &c : withoutRipgrepCases()) {
        const ToolResult r = call(QStringLiteral("Grep"), c.args);
        if (plain)
            plain->insert(QLatin1String(c.name),
                          QJsonObject{{"ok", r.ok},
                                      {"code", r.errorCode},
                                      {"text", r.data.value("result_for_model").toString()}});
    }
    // Closes what was opened above, so the caller is free to open another workspace afterwards.
    app()->workspaceService()->close();
    return answers;
}

} // namespace

// QTest calls the private slots: initTestCase once at the start, init and cleanup around each test
// function, or around each row where a function has a matching _data slot. The fixture is a
// private base that supplies the workspace helpers and m_root, the folder under test.
class TestRivodeGrep final : public QObject, private FsToolFixture {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void answers_data();
    void answers();
    void sameAnswersWithoutRipgrep();
    void pagesCoverEveryHit();
    void cappedListsCountTheWholeSearch_data();
    void cappedListsCountTheWholeSearch();
    void pagesAcrossFilesCoverEveryHit();
    void contentText();
    void emptyPatternAlone();
    void invalidPattern();
    void searchFailures_data();
    void searchFailures();
    void unknownModeGivesContent();
    void nullWordIsThePattern();
    void hugeContextIsBounded();
    void matchesRipgrep_data();
    void matchesRipgrep();
    void unknownTypeIsRefused();
    void folderFormsShareRipgrepsRules_data();
    void folderFormsShareRipgrepsRules();

private:
    QJsonObject m_answers;
};

// Grants the read permission the calls need and insists on a real ripgrep, since most expectations
// here are ripgrep's behaviour. When a check fails in this slot QTest runs none of the test
// functions, so a missing program gives one clear message instead of many odd differences.
void TestRivodeGrep::initTestCase()
{
    grantPermissions({"fs.read"});
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("rg")).isEmpty(), "ripgrep is missing: run scripts/deps.sh");
}

// The tree is written after openWorkspace, because the files go under m_root, the folder of the
// workspace just opened.
void TestRivodeGrep::init()
{
    openWorkspace();
    writeTree(m_root);
}

// The unlink has to come before closeWorkspace, while the folder is still in place. In tests that
// wrote no oracle tree the file is absent and the call fails without effect, which is why its
// result is not checked.
void TestRivodeGrep::cleanup()
{
    // No QString names it, so the folder's removal would pass it over.
    ::unlink((QFile::encodeName(m_root) + "/oracle/bad\xff.txt").constData());
    closeWorkspace();
}

// Rows compare the complete text, layout included: the path on its own line, then two blanks, the
// line number, ":" for a hit or "-" for context, and the line.
void TestRivodeGrep::answers_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("text");
    QTest::newRow("content") << QJsonObject{{"pattern", "TODO"}, {"path", "src/a.cpp"}}
                             << "src/a.cpp\n  3:// TODO: one\n  6:// TODO: two";
    QTest::newRow("-C 2 around line 1") << QJsonObject{{"pattern", "#include"}, {"-C", 2}}
                                        << "src/a.cpp\n  1:#include <x>\n  2-int alpha() { return 1; }\n"
                                           "  3-// TODO: one";
    QTest::newRow("-B 1 and context 3") << QJsonObject{{"pattern", "alpha"}, {"-B", 1}, {"context", 3}}
                                        << "src/a.cpp\n  1-#include <x>\n  2:int alpha() { return 1; }\n"
                                           "  3-// TODO: one\n  4-int beta() { return 2; }\n"
                                           "  5-int gamma() { return 3; }";
    // As rg -C: each line once, none past the file's last line break.
    QTest::newRow("overlapping windows merge")
        << QJsonObject{{"pattern", "TODO"}, {"path", "src/a.cpp"}, {"-C", 2}}
        << "src/a.cpp\n  1-#include <x>\n  2-int alpha() { return 1; }\n  3:// TODO: one\n"
           "  4-int beta() { return 2; }\n  5-int gamma() { return 3; }\n  6:// TODO: two";
    // A single file as the root still gives its path, relative to the workspace, and in count mode
    // the path with ":2" rather than a bare number.
    QTest::newRow("files_with_matches in one file")
        << QJsonObject{{"pattern", "TODO"}, {"path", "src/a.cpp"}, {"output_mode", "files_with_matches"}}
        << "src/a.cpp";
    QTest::newRow("count in one file") << QJsonObject{{"pattern", "TODO"}, {"path", "src/a.cpp"}, {"output_mode", "count"}}
                                       << "src/a.cpp:2";
    // The pattern and limit come from the JSON text in "arguments", the folder from the outer
    // call, and the two must be combined. docs/notes.md also contains gamma and sorts first, so
    // losing the outer path would give a different answer.
    QTest::newRow("nested arguments beside an outer path")
        << QJsonObject{{"pattern", ""}, {"arguments", R"({"pattern": "gamma", "head_limit": 1})"}, {"path", "src"}}
        << "src/a.cpp\n  5:int gamma() { return 3; }";
    // A search that finds nothing is a success with a sentence as its text, and the sentence
    // depends on the mode.
    QTest::newRow("no match") << QJsonObject{{"pattern", "zzz_absent"}} << "No matches found";
    QTest::newRow("no file with a match") << QJsonObject{{"pattern", "zzz_absent"}, {"output_mode", "files_with_matches"}}
                                          << "No files with matches found";
    // Offset counts hits to skip. The file has two, so skipping 2 leaves an empty page, which
    // reads like a search without matches and is not an error.
    QTest::newRow("offset at the hit count") << QJsonObject{{"pattern", "TODO"}, {"path", "src/a.cpp"}, {"offset", 2}}
                                             << "No matches found";
    QTest::newRow("offset 1 keeps the second hit")
        << QJsonObject{{"pattern", "TODO"}, {"path", "src/a.cpp"}, {"offset", 1}} << "src/a.cpp\n  6:// TODO: two";
    // With an empty pattern the glob alone selects files, and the answer is a plain list of paths
    // without line numbers.
    QTest::newRow("empty pattern with a glob lists") << QJsonObject{{"pattern", ""}, {"glob", "*.md"}} << "docs/notes.md";
    QTest::newRow("no file listed") << QJsonObject{{"pattern", ""}, {"glob", "*.rs"}} << "No files found";
}

// Runs one row through the fixture's call helper and compares the text the model would read. The
// "ok" check comes first so that a failing call shows its error message instead of a text
// difference.
void TestRivodeGrep::answers()
{
    QFETCH(QJsonObject, args);
    QFETCH(QString, text);
    const ToolResult r = call(QStringLiteral("Grep"), args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value("result_for_model").toString(), text);
}

// Collects answers in this process with ripgrep, then has a child answer the same cases with a
// PATH that leads to no ripgrep, and compares the two sets. Engine cases must be equal; the
// remaining cases must say openly what the built-in search left undone.
void TestRivodeGrep::sameAnswersWithoutRipgrep()
{
    const QJsonObject withRipgrep = answersFor(m_root);
    // Catches a workspace that failed to open and case names that are not unique, either of which
    // would shrink the set of answers unnoticed.
    QCOMPARE(withRipgrep.size(), engineCases().size());
    cleanup();
    openWorkspace();
    writeTree(m_root);

    // An existing but empty folder serves as the whole PATH, so a lookup of rg in the child finds
    // nothing, wherever the machine has it installed.
    QTemporaryDir emptyBin;
    QVERIFY(emptyBin.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), emptyBin.path());
    // m_root is read here, after openWorkspace has run again, so the child gets the folder that
    // was just filled.
    env.insert(QString::fromLatin1(kAnswersFor), m_root);
    // The child is this same executable, started without arguments; the environment alone tells it
    // to answer instead of testing. It has 60 seconds, and its error output becomes the failure
    // message.
    const ProcessRun run = runProgramWithEnvironment(QCoreApplication::applicationFilePath(), {}, env, 60000);
    QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());
    const QJsonObject child = QJsonDocument::fromJson(run.out).object();
    // The default of true makes a missing key fail. Output that is not valid JSON parses to an
    // empty object and is caught here as well, before any answers are compared.
    QCOMPARE(child.value("ripgrep_found").toBool(true), false);
    const QJsonObject withoutRipgrep = child.value("answers").toObject();

    // What only ripgrep does, the built-in search says it did not do.
    const QJsonObject plain = child.value("without_ripgrep").toObject();
    // The large file does not make the call fail: it succeeds, and the text ends with a note that
    // gives the limit and the file passed over.
    const QJsonObject big = plain.value("a 3 MiB file").toObject();
    QVERIFY(big.value("ok").toBool());
    QVERIFY2(big.value("text").toString().endsWith(QStringLiteral(
                 "[Not searched: 1 file larger than 524288 bytes, which the built-in search reads no further than "
                 "(ripgrep is not installed): oracle/big.txt]")),
             qPrintable(big.value("text").toString()));
    // These must be refused rather than answered in part. A search that ignored the type or the
    // multiline flag would look like a complete answer. The defaults again make a missing answer
    // fail.
    for (const char *name : {"multiline", "type", "listing by type"}) {
        const QJsonObject answer = plain.value(QLatin1String(name)).toObject();
        QVERIFY2(!answer.value("ok").toBool(true), name);
        QCOMPARE(answer.value("code").toString(), QStringLiteral("unsupported"));
        QVERIFY2(answer.value("text").toString().contains(QLatin1String("needs ripgrep")), name);
    }

    for (const GrepCase &c : engineCases()) {
        const QJsonObject a = withRipgrep.value(QLatin1String(c.name)).toObject();
        const QJsonObject b = withoutRipgrep.value(QLatin1String(c.name)).toObject();
        // Equality alone would let a case pass that failed in the same way on both sides, or that
        // is missing from both, so the ripgrep answer has to be a success first.
        QVERIFY2(a.value("ok").toBool(), c.name);
        QVERIFY2(a == b, qPrintable(QStringLiteral("%1\nrg:   %2\nwalk: %3")
                                        .arg(QLatin1String(c.name),
                                             QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact)),
                                             QString::fromUtf8(QJsonDocument(b).toJson(QJsonDocument::Compact)))));
    }
}

// Walks 144 hits, from 12 folders with 3 files of 4 hits each, in pages of 13, and requires each
// hit exactly once. A page of 13 does not divide evenly into files of 4, so page edges fall inside
// files.
void TestRivodeGrep::pagesAcrossFilesCoverEveryHit()
{
    // Many files, names where string order and walk order differ ("d1.txt"
    // and "d1/..."): ripgrep's threads finish files in any order, and a
    // search cut at offset plus page must keep the same hits each time.
    QStringList expected;
    for (int d = 0; d < 12; ++d) {
        const QString dir = QStringLiteral("pages/d%1").arg(d);
        for (const QString &name : {dir + QStringLiteral(".txt"), dir + QStringLiteral("/f.txt"),
                                    dir + QStringLiteral("/g/h.txt")}) {
            QByteArray text;
            for (int i = 1; i <= 4; ++i) {
                text += "stitch " + QByteArray::number(i) + "\n";
                expected << name + QLatin1Char(':') + QString::number(2 * i - 1);
                text += "plain\n";
            }
            writeFile(m_root + QLatin1Char('/') + name, text);
        }
    }
    // Both lists are sorted before the comparison, so this test is about which hits the pages
    // hold, not about the order they come in.
    expected.sort();
    // Repeated because an order that depends on thread timing may well come out right once; three
    // rounds give a page that varies between runs more chances to show it.
    for (int round = 0; round < 3; ++round) {
        QStringList seen;
        // Offsets run from 0 to 143, which makes 12 pages; the last holds the single hit left
        // after 11 * 13 = 143.
        for (int offset = 0; offset < expected.size(); offset += 13) {
            const ToolResult r = call(QStringLiteral("Grep"), {{"pattern", "stitch"},
                                                                {"path", "pages"},
                                                                {"head_limit", 13},
                                                                {"offset", offset}});
            QVERIFY2(r.ok, qPrintable(r.errorMessage));
            for (const QJsonValue &m : r.data.value("matches").toArray()) {
                const QJsonObject hit = m.toObject();
                seen << hit.value("path").toString() + QLatin1Char(':') + QString::number(hit.value("line").toInt());
            }
        }
        // The number is taken before duplicates are removed. Otherwise a hit shown on two pages
        // would vanish from the list and pass unseen; a missing hit is caught by the comparison of
        // the lists.
        const int shown = seen.size();
        seen.sort();
        seen.removeDuplicates();
        QCOMPARE(shown, expected.size());
        QCOMPARE(seen, expected);
    }
}

// Pages one file with 50 hits, and here the order counts: the lists are compared as they come, so
// the hits have to follow their line order across the page edges.
void TestRivodeGrep::pagesCoverEveryHit()
{
    // Each page is the next twenty hits; the pages together are every hit once.
    QStringList lines;
    for (int offset = 0; offset < 60; offset += 20) {
        const ToolResult r = call(QStringLiteral("Grep"),
                                  {{"pattern", "needle"}, {"path", "many.txt"}, {"head_limit", 20}, {"offset", offset}});
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        const QJsonArray matches = r.data.value("matches").toArray();
        // The third page starts at offset 40 and holds the 10 hits that are left of 50.
        QCOMPARE(matches.size(), offset < 40 ? 20 : 10);
        for (const QJsonValue &m : matches)
            lines << m.toObject().value("snippet").toString();
    }
    QStringList expected;
    for (int i = 1; i <= 50; ++i)
        expected << QStringLiteral("needle %1").arg(i);
    QCOMPARE(lines, expected);

    // Without head_limit a page is 200 hits.
    const ToolResult second = call(QStringLiteral("Grep"), {{"pattern", "needle"}, {"path", "many.txt"}, {"offset", 30}});
    // Offset 30 leaves needles 31 to 50. That is 20 hits, well inside the default page, so the
    // rest of the file arrives at once.
    QCOMPARE(second.data.value("matches").toArray().size(), 20);
    QCOMPARE(second.data.value("matches").toArray().first().toObject().value("snippet").toString(),
             QStringLiteral("needle 31"));
}

// Each row gives the call, the number of entries on the page, the first and last of them, whether
// more follow, the total of matching lines and the exact closing note. Totals describe the whole
// search of 50 files, however short the page is.
void TestRivodeGrep::cappedListsCountTheWholeSearch_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<int>("listed");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");
    QTest::addColumn<bool>("truncated");
    QTest::addColumn<int>("totalMatches"); // -1: not counted
    QTest::addColumn<QString>("note");     // empty: the text says nothing was cut
    // Zero means that the argument is not sent at all, so those rows exercise the tool's defaults
    // and not an explicit limit or offset of 0.
    const auto args = [](const char *mode, int headLimit, int offset) {
        QJsonObject a{{"pattern", "capped"}, {"path", "cap"}, {"output_mode", mode}};
        if (headLimit > 0)
            a.insert("head_limit", headLimit);
        if (offset > 0)
            a.insert("offset", offset);
        return a;
    };
    // 15000, the number the notes below write out in words and the offset of the last page is
    // counted back from.
    const int all = kCapFiles * kCapLines;
    QTest::newRow("files, no cap") << args("files_with_matches", 0, 0) << 50 << "cap/f00.txt" << "cap/f49.txt" << false
                                   << -1 << QString();
    // The note counts from 1 while offset counts from 0: files 1 to 10 were shown, and offset 10
    // starts with the eleventh, f10.txt.
    QTest::newRow("files, head_limit 10") << args("files_with_matches", 10, 0) << 10 << "cap/f00.txt" << "cap/f09.txt"
                                          << true << -1
                                          << "[List cut: showing files 1 to 10 of 50 files with matches; "
                                             "pass offset 10 for the next ones]";
    QTest::newRow("files, head_limit 10, offset 20")
        << args("files_with_matches", 10, 20) << 10 << "cap/f20.txt" << "cap/f29.txt" << true << -1
        << "[List cut: showing files 21 to 30 of 50 files with matches; pass offset 30 for the next ones]";
    // Starting at 45 leaves f45 to f49. Entries were skipped, yet nothing follows the page, so it
    // is not truncated and carries no note.
    QTest::newRow("files, offset 45, last page") << args("files_with_matches", 0, 45) << 5 << "cap/f45.txt"
                                                 << "cap/f49.txt" << false << -1 << QString();
    // Count mode knows the matching lines of the whole search, whereas the rows listing files
    // expect -1 for that total.
    QTest::newRow("count, no cap") << args("count", 0, 0) << 50 << "cap/f00.txt:300" << "cap/f49.txt:300" << false << all
                                   << QString();
    // The page covers 7 files and thus 2100 lines, while the note still speaks of all 15000.
    QTest::newRow("count, head_limit 7, offset 14")
        << args("count", 7, 14) << 7 << "cap/f14.txt:300" << "cap/f20.txt:300" << true << all
        << "[List cut: showing files 15 to 21 of 50 files with matches (15000 matching lines); "
           "pass offset 21 for the next ones]";
    // With no limit given, content shows 200 matching lines, which all come from the first file,
    // as it has 300.
    QTest::newRow("content, default page") << args("content", 0, 0) << 200 << "cap/f00.txt:1" << "cap/f00.txt:200"
                                           << true << all
                                           << "[List cut: showing matching lines 1 to 200 of 15000 matching lines "
                                              "in 50 files; pass offset 200 for the next ones]";
    QTest::newRow("content, head_limit 50, offset 280 across a file edge")
        << args("content", 50, 280) << 50 << "cap/f00.txt:281" << "cap/f01.txt:30" << true << all
        << "[List cut: showing matching lines 281 to 330 of 15000 matching lines in 50 files; "
           "pass offset 330 for the next ones]";
    // Offset 14990 leaves the last 10 lines of the last file, 291 to 300. The offset is far above
    // the largest page, so a limit on the page must not be applied to how deep the search reaches.
    QTest::newRow("content, offset past the search cap") << args("content", 0, all - 10) << 10 << "cap/f49.txt:291"
                                                         << "cap/f49.txt:300" << false << all << QString();
    // A request for 5000 is lowered to kMaxSearchResults, and the call still succeeds. Six files
    // give 1800 lines and f06.txt the other 200. The last entry and the note assume a limit of
    // 2000, so they have to follow if the constant changes.
    QTest::newRow("content, head_limit above the tool's cap")
        << args("content", 5000, 0) << RivodeGrepTool::kMaxSearchResults << "cap/f00.txt:1" << "cap/f06.txt:200" << true
        << all
        << "[List cut: showing matching lines 1 to 2000 of 15000 matching lines in 50 files; "
           "pass offset 2000 for the next ones]";
}

void TestRivodeGrep::cappedListsCountTheWholeSearch()
{
    QFETCH(QJsonObject, args);
    QFETCH(int, listed);
    QFETCH(QString, first);
    QFETCH(QString, last);
    QFETCH(bool, truncated);
    QFETCH(int, totalMatches);
    QFETCH(QString, note);
    const ToolResult r = call(QStringLiteral("Grep"), args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QJsonObject data = r.data;
    // A large answer may arrive as a reference: the data then holds a path in the workspace, and
    // the full JSON has to be read from that file before its fields can be checked.
    if (data.value("blob_ref").toBool())
        data = QJsonDocument::fromJson(readAll(ws(data.value("path").toString()))).object();
    const QString mode = args.value("output_mode").toString();
    const QString text = data.value("result_for_model").toString();

    // The listed entries, in order, as the text shows them.
    QStringList entries;
    // Content entries are rebuilt as path:line from the structured matches. In the other modes
    // they are the lines of the text itself, taken up to the first blank line so that a closing
    // note is not counted as an entry.
    if (mode == QLatin1String("content")) {
        for (const QJsonValue &m : data.value("matches").toArray())
            entries << m.toObject().value("path").toString() + QLatin1Char(':')
                    + QString::number(m.toObject().value("line").toInt());
    } else {
        entries = text.section(QStringLiteral("\n\n"), 0, 0).split(QLatin1Char('\n'));
    }
    // Compared before first and last are called: a failed QCOMPARE leaves the function, so an
    // empty list does not reach them.
    QCOMPARE(entries.size(), listed);
    QCOMPARE(entries.first(), first);
    QCOMPARE(entries.last(), last);
    if (mode == QLatin1String("files_with_matches")) {
        QCOMPARE(data.value("files").toArray().size(), listed);
        QCOMPARE(data.value("count").toInt(), listed);
    } else if (mode == QLatin1String("count")) {
        QCOMPARE(data.value("counts").toObject().size(), listed);
        // "total" sums the files on this page, for example 7 * 300 = 2100, in contrast to
        // "total_matches" below, which covers the whole search.
        QCOMPARE(data.value("total").toInteger(), qint64(listed) * kCapLines);
    }

    QCOMPARE(data.value("truncated").toBool(), truncated);
    QCOMPARE(data.value("total_files").toInt(-1), kCapFiles);
    // The default of -1 means that an answer without this key agrees with the rows that expect no
    // count, while a row expecting 15000 fails.
    QCOMPARE(data.value("total_matches").toInteger(-1), qint64(totalMatches));
    // An answer that was not cut must not hint that it was. Where a note is due it has to be the
    // very end of the text, parted from the list by a blank line.
    if (note.isEmpty())
        QVERIFY2(!text.contains(QLatin1String("[List cut")), qPrintable(text.right(200)));
    else
        QVERIFY2(text.endsWith(QStringLiteral("\n\n") + note), qPrintable(text.right(200)));
}

// Checks the text together with the fields beside it for a search over two files. The blocks are
// looked up rather than compared in sequence, so the order of the files is not part of this test.
void TestRivodeGrep::contentText()
{
    const ToolResult r = call(QStringLiteral("Grep"), {{"pattern", "TODO"}, {"glob", "*.cpp"}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    const QStringList blocks = r.data.value("result_for_model").toString().split(QStringLiteral("\n\n"));
    QCOMPARE(blocks.size(), 2);
    QVERIFY(blocks.contains(QStringLiteral("src/a.cpp\n  3:// TODO: one\n  6:// TODO: two")));
    QVERIFY(blocks.contains(QStringLiteral("src/b.cpp\n  1:// TODO: three")));
    QCOMPARE(r.data.value("pattern").toString(), QStringLiteral("TODO"));
    // No path was given, and the answer does not fill in the workspace folder in its place.
    QCOMPARE(r.data.value("path").toString(), QString());
    QCOMPARE(r.data.value("output_mode").toString(), QStringLiteral("content"));
    // Asks just that the flag is there as a boolean, since a missing key would otherwise read as
    // false.
    QVERIFY(r.data.value("truncated").isBool());
    QCOMPARE(r.data.value("matches").toArray().size(), 3);
}

// An empty pattern lists files when a glob or a type narrows it down. With neither there is
// nothing to go by, so the call is refused as bad input.
void TestRivodeGrep::emptyPatternAlone()
{
    const ToolResult r = call(QStringLiteral("Grep"), {{"pattern", ""}});
    QCOMPARE(r.status, 400);
    QCOMPARE(r.errorCode, QStringLiteral("invalid_input"));
    QCOMPARE(r.errorMessage, QStringLiteral("received an empty pattern"));
    // The error text is repeated where the model reads its result, so a failure does not reach it
    // as an empty answer. The other failure tests check the same rule.
    QCOMPARE(r.data.value("result_for_model").toString(), r.errorMessage);
}

// The open group is never closed, so the pattern cannot be compiled. The call must fail with a
// code of its own and not pass for a search without matches.
void TestRivodeGrep::invalidPattern()
{
    const ToolResult r = call(QStringLiteral("Grep"), {{"pattern", "(unclosed"}});
    QVERIFY(!r.ok);
    // The engine's message names no regex here, so the search's own code stays.
    QCOMPARE(r.status, 400);
    QCOMPARE(r.errorCode, QStringLiteral("invalid_regex"));
    QCOMPARE(r.data.value("result_for_model").toString(), r.errorMessage);
}

// A root outside the workspace gives 400 and a root that does not exist gives 404. The third row
// has an empty pattern with a glob, so the check on the root is also tried when files are listed
// rather than searched.
void TestRivodeGrep::searchFailures_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<int>("status");
    QTest::newRow("root outside the workspace") << QJsonObject{{"pattern", "x"}, {"path", "../"}} << 400;
    QTest::newRow("missing root") << QJsonObject{{"pattern", "x"}, {"path", "nowhere/deeper"}} << 404;
    QTest::newRow("listing root outside") << QJsonObject{{"pattern", ""}, {"glob", "*"}, {"path", "/etc"}} << 400;
}

void TestRivodeGrep::searchFailures()
{
    QFETCH(QJsonObject, args);
    QFETCH(int, status);
    const ToolResult r = call(QStringLiteral("Grep"), args);
    QVERIFY(!r.ok);
    QCOMPARE(r.status, status);
    QCOMPARE(r.data.value("result_for_model").toString(), r.errorMessage);
}

// An unknown mode is neither an error nor silently renamed: the text takes the content form while
// "output_mode" repeats what was sent.
void TestRivodeGrep::unknownModeGivesContent()
{
    // The tool is built here and executed directly, so the odd arguments go straight to it rather
    // than through the call helper.
    RivodeGrepTool tool(app()->workspaceService());
    const ToolResult r = tool.execute({{"pattern", "beta"}, {"output_mode", "weird"}}, ToolExecutionContext());
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value("output_mode").toString(), QStringLiteral("weird"));
    QCOMPARE(r.data.value("result_for_model").toString(), QStringLiteral("src/a.cpp\n  4:int beta() { return 2; }"));
}

void TestRivodeGrep::nullWordIsThePattern()
{
    // "null" is the text the call sends, not a missing pattern: the alias beside it is not taken.
    writeFile(m_root + "/docs/null.md", "a null pointer\n");
    // Both texts exist in the tree: "gamma ray" is in docs/notes.md, so taking the alias instead
    // of the pattern would produce a visibly different answer.
    RivodeGrepTool tool(app()->workspaceService());
    const ToolResult r =
        tool.execute({{"pattern", "null"}, {"query", "gamma ray"}, {"case_insensitive", "yes"}}, ToolExecutionContext());
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QCOMPARE(r.data.value("pattern").toString(), QStringLiteral("null"));
    QCOMPARE(r.data.value("result_for_model").toString(), QStringLiteral("docs/null.md\n  1:a null pointer"));
}

// Asks for a context of a billion lines and expects the tool's own limit around each hit instead.
void TestRivodeGrep::hugeContextIsBounded()
{
    // The 5000 lines between the two hits keep the bounded windows apart. The expected number
    // holds as long as twice kMaxContextLines is at most 5000; with a larger limit the windows
    // would meet and share lines.
    QByteArray lines;
    for (int i = 0; i < 5000; ++i)
        lines += "x\n";
    writeFile(ws("wide.txt"), "hit\n" + lines + "hit");
    const ToolResult r = call(QStringLiteral("Grep"), {{"pattern", "^hit$"}, {"path", "wide.txt"}, {"-C", 1e9}});
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    // So large an answer is spilled to a file by the pipeline.
    QJsonObject data = r.data;
    if (data.value("blob_ref").toBool())
        data = QJsonDocument::fromJson(readAll(ws(data.value("path").toString()))).object();
    // Context lines count as entries here. The first hit has lines only after it and the last only
    // before it, so each contributes itself plus one full side of context.
    QCOMPARE(data.value("matches").toArray().size(), 2 * (1 + RivodeGrepTool::kMaxContextLines));
}

namespace {

// ASCII kept, every other byte as \xNN: the test's names have no valid
// UTF-8 beyond ASCII.
QString escapedAscii(const QByteArray &bytes)
{
    // Byte 0xff becomes the four characters \xff, so the odd file in the oracle tree reads as
    // bad\xff.txt, in plain ASCII.
    QString out;
    // The cast matters where char is signed: byte 0xff would then be negative, count as below 0x80
    // and be taken for ASCII.
    for (const char c : bytes)
        out += uchar(c) < 0x80 ? QString(QLatin1Char(c)) : QStringLiteral("\\x%1").arg(uchar(c), 2, 16, QLatin1Char('0'));
    return out;
}

// rg's answer written as the Grep tool writes its own: "  N:" a matching
// line, "  N-" a context line, "  --" between windows that do not touch, a
// blank line between files; files or "path:count" in the other modes.
QString ripgrepAnswer(const QString &root, const QString &mode, const QStringList &args)
{
    // Started in the workspace folder with relative arguments, so ripgrep prints paths in the same
    // form as the tool.
    QProcess rg;
    rg.setWorkingDirectory(root);
    // A ripgrep configuration file on the machine must not alter the oracle, and sorting by path
    // gives the fixed file order that an exact comparison of texts needs.
    QStringList common{QStringLiteral("--no-config"), QStringLiteral("--sort"), QStringLiteral("path")};
    // "files": the arguments say --files themselves.
    if (mode == QLatin1String("files_with_matches"))
        common << QStringLiteral("-l");
    else if (mode == QLatin1String("count"))
        common << QStringLiteral("-c");
    else if (mode == QLatin1String("content"))
        common << QStringLiteral("--json");
    rg.start(QStringLiteral("rg"), common + args);
    // Also reached when the program cannot be started. The sentence returned matches no answer of
    // the tool, so the comparing test fails with a readable reason.
    if (!rg.waitForFinished(60000))
        return QStringLiteral("rg did not finish");
    const QList<QByteArray> records = rg.readAllStandardOutput().split('\n');
    QStringList out;
    // Outside content mode the lines of output are already in the tool's form. Ripgrep leaves out
    // the file name when it counts in a single file, so count rows have to name a folder to get
    // path:count.
    if (mode != QLatin1String("content")) {
        for (const QByteArray &record : records) {
            if (!record.isEmpty())
                out << QString::fromUtf8(record);
        }
        if (out.isEmpty())
            return mode == QLatin1String("files") ? QStringLiteral("No files found") : QStringLiteral("No matches found");
        return out.join(QLatin1Char('\n'));
    }
    // rg parts windows only when it shows context.
    const bool context = args.contains(QStringLiteral("-C")) || args.contains(QStringLiteral("-A"))
        || args.contains(QStringLiteral("-B"));
    // Names that are not valid UTF-8, gathered once each however many lines match in them, for the
    // closing note.
    QStringList unlisted;
    QString path;
    // Number of the line written last, used to tell whether the next one follows on directly.
    qint64 previous = 0;
    for (const QByteArray &record : records) {
        const QJsonObject json = QJsonDocument::fromJson(record).object();
        const QString type = json.value("type").toString();
        // Ripgrep's JSON also has records that open and close a file and sum up the run. Those are
        // passed over, as is the empty piece after the last line break, which parses to an object
        // without a type.
        if (type != QLatin1String("match") && type != QLatin1String("context"))
            continue;
        const QJsonObject data = json.value("data").toObject();
        const QJsonObject pathObject = data.value("path").toObject();
        // For a path that is not valid UTF-8 ripgrep sends "bytes" in base64 in place of "text".
        // Such a hit cannot be listed under a path, so just its name is kept.
        if (!pathObject.contains("text")) {
            const QString name = escapedAscii(QByteArray::fromBase64(pathObject.value("bytes").toString().toLatin1()));
            if (!unlisted.contains(name))
                unlisted << name;
            continue;
        }
        // A multiline match is one record that holds several lines, so the text is split again
        // below. The final line break goes first, or the split would yield an extra empty line
        // with a number of its own.
        QString text = data.value("lines").toObject().value("text").toString();
        if (text.endsWith(QLatin1Char('\n')))
            text.chop(1);
        qint64 number = data.value("line_number").toInteger();
        for (const QString &line : text.split(QLatin1Char('\n'))) {
            // A change of file is tested before the gap, so the first line of a file gets its
            // heading and not a "--", whatever line number the previous file ended on.
            if (pathObject.value("text").toString() != path) {
                if (!path.isEmpty())
                    out << QString();
                path = pathObject.value("text").toString();
                out << path;
            } else if (context && number > previous + 1) {
                out << QStringLiteral("  --");
            }
            out << QStringLiteral("  %1%2%3").arg(number).arg(type == QLatin1String("match") ? ':' : '-').arg(line);
            // Remembers the line just written and moves on, so the second line of a multiline
            // match gets the next number.
            previous = number++;
        }
    }
    // When the matches are all in unlistable names, the text says that nothing was found and the
    // note after it explains what was left out.
    QString answer = out.isEmpty() ? QStringLiteral("No matches found") : out.join(QLatin1Char('\n'));
    if (!unlisted.isEmpty())
        answer += QStringLiteral("\n\n[Not listed: %1 matching file whose name is not valid UTF-8, so no path can "
                                 "name it (undecodable bytes shown as \\xNN): %2]")
                      .arg(unlisted.size())
                      .arg(unlisted.join(QStringLiteral(", ")));
    return answer;
}

} // namespace

// Each row pairs arguments for the tool with the command line that asks ripgrep the same thing, so
// the expected text is produced at run time and not written down. The mode tells ripgrepAnswer how
// to run ripgrep and read its output.
void TestRivodeGrep::matchesRipgrep_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("rg");
    QTest::newRow("near hits with -C 1 merge") << QJsonObject{{"pattern", "hit"}, {"path", "oracle/near.txt"}, {"-C", 1}}
                                               << "content" << QStringList{"-C", "1", "hit", "oracle/near.txt"};
    QTest::newRow("a hit inside another's window stays a hit")
        << QJsonObject{{"pattern", "hit"}, {"path", "oracle/near.txt"}, {"-B", 2}} << "content"
        << QStringList{"-B", "2", "hit", "oracle/near.txt"};
    QTest::newRow("-A 3 runs into the next hit")
        << QJsonObject{{"pattern", "hit"}, {"path", "oracle/near.txt"}, {"-A", 3}} << "content"
        << QStringList{"-A", "3", "hit", "oracle/near.txt"};
    QTest::newRow("type cpp") << QJsonObject{{"pattern", "TODO"}, {"path", "oracle"}, {"type", "cpp"}} << "content"
                              << QStringList{"-t", "cpp", "TODO", "oracle"};
    QTest::newRow("type py, files") << QJsonObject{{"pattern", "TODO"}, {"path", "oracle"}, {"type", "py"},
                                                   {"output_mode", "files_with_matches"}}
                                    << "files_with_matches" << QStringList{"-t", "py", "TODO", "oracle"};
    QTest::newRow("type md, counts") << QJsonObject{{"pattern", "TODO"}, {"path", "oracle"}, {"type", "md"},
                                                    {"output_mode", "count"}}
                                     << "count" << QStringList{"-t", "md", "TODO", "oracle"};
    QTest::newRow("multiline") << QJsonObject{{"pattern", "foo.bar"}, {"path", "oracle/multi.txt"}, {"multiline", true}}
                               << "content"
                               << QStringList{"-U", "--multiline-dotall", "foo.bar", "oracle/multi.txt"};
    QTest::newRow("multiline with a line break in the pattern")
        << QJsonObject{{"pattern", "foo\\nbar"}, {"path", "oracle"}, {"multiline", true}} << "content"
        << QStringList{"-U", "--multiline-dotall", "foo\\nbar", "oracle"};
    QTest::newRow("multiline counts") << QJsonObject{{"pattern", "foo.bar"}, {"path", "oracle"}, {"multiline", true},
                                                     {"output_mode", "count"}}
                                      << "count" << QStringList{"-U", "--multiline-dotall", "foo.bar", "oracle"};
    // The counterpart of the child's note about a file not searched: with ripgrep there is no such
    // limit on size.
    QTest::newRow("a 3 MiB file is searched") << QJsonObject{{"pattern", "bigneedle"}, {"path", "oracle"},
                                                             {"output_mode", "files_with_matches"}}
                                              << "files_with_matches" << QStringList{"bigneedle", "oracle"};
    // The line number is far into the file, so it also checks that numbering stays right over more
    // than 3 MiB.
    QTest::newRow("context deep in a 3 MiB file") << QJsonObject{{"pattern", "bigneedle"}, {"path", "oracle"}, {"-C", 1}}
                                                  << "content" << QStringList{"-C", "1", "bigneedle", "oracle"};
    QTest::newRow("a backslash is a name's character") << QJsonObject{{"pattern", "bsneedle|other"}, {"path", "oracle"}}
                                                       << "content" << QStringList{"bsneedle|other", "oracle"};
    // Here nothing is searched: the mode "files" adds no option of its own, and --files in the
    // arguments makes ripgrep list the files it would read.
    QTest::newRow("empty pattern with a type lists that type's files")
        << QJsonObject{{"pattern", ""}, {"path", "oracle"}, {"type", "cpp"}} << "files"
        << QStringList{"--files", "-t", "cpp", "oracle"};
    QTest::newRow("empty pattern with a type and a glob")
        << QJsonObject{{"pattern", ""}, {"path", "oracle"}, {"type", "py"}, {"glob", "*.py"}} << "files"
        << QStringList{"--files", "-t", "py", "-g", "*.py", "oracle"};
    // Patterns taken as sent, blanks and words included.
    QTest::newRow("a leading blank is part of the pattern")
        << QJsonObject{{"pattern", " x"}, {"path", "oracle/words"}} << "content" << QStringList{" x", "oracle/words"};
    QTest::newRow("None is a pattern") << QJsonObject{{"pattern", "None"}, {"path", "oracle/words"}, {"glob", "*.txt"},
                                                      {"output_mode", "files_with_matches"}}
                                       << "files_with_matches" << QStringList{"-g", "*.txt", "None", "oracle/words"};
    QTest::newRow("null is a pattern") << QJsonObject{{"pattern", "null"}, {"path", "oracle/words"}} << "content"
                                       << QStringList{"null", "oracle/words"};
    QTest::newRow("undefined is a pattern")
        << QJsonObject{{"pattern", "undefined"}, {"path", "oracle/words"}, {"output_mode", "count"}} << "count"
        << QStringList{"undefined", "oracle/words"};
    QTest::newRow("a trailing blank is part of the pattern")
        << QJsonObject{{"pattern", "is "}, {"path", "oracle/words"}} << "content" << QStringList{"is ", "oracle/words"};
    // The pattern occurs just in the file with the bad name, so the answer has no listed hit and
    // consists of the sentence and the note.
    QTest::newRow("a name that is not UTF-8 is reported") << QJsonObject{{"pattern", "badneedle"}, {"path", "oracle"}}
                                                          << "content" << QStringList{"badneedle", "oracle"};
}

void TestRivodeGrep::matchesRipgrep()
{
    QFETCH(QJsonObject, args);
    QFETCH(QString, mode);
    QFETCH(QStringList, rg);
    // Written before both searches, so the tool and ripgrep see the same files on disk.
    writeOracleTree(m_root);
    const ToolResult r = call(QStringLiteral("Grep"), args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));
    QString got = r.data.value("result_for_model").toString();
    if (mode == QLatin1String("count") && got == QLatin1String("No matches found"))
        got = QStringLiteral("No matches found");
    QCOMPARE(got, ripgrepAnswer(m_root, mode, rg));
}

// The refusal has to name the type that was sent and also mention a known one, such as cpp, so the
// caller can correct the call from the message alone.
void TestRivodeGrep::unknownTypeIsRefused()
{
    const ToolResult r = call(QStringLiteral("Grep"), {{"pattern", "TODO"}, {"type", "nosuchtype"}});
    QVERIFY(!r.ok);
    QCOMPARE(r.errorCode, QStringLiteral("invalid_input"));
    QVERIFY2(r.errorMessage.contains(QLatin1String("nosuchtype")), qPrintable(r.errorMessage));
    QVERIFY2(r.errorMessage.contains(QLatin1String("cpp")), qPrintable(r.errorMessage));
}

// Rows vary how the folder is named and whether the workspace is a git repository. The searched
// word occurs just below gx, so a search of the whole workspace and one of gx must list the same
// files.
void TestRivodeGrep::folderFormsShareRipgrepsRules_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("absolute");
    QTest::addColumn<bool>("repository");
    // No path and not absolute means that no "path" argument is sent, whereas the empty but
    // absolute row below sends the workspace folder itself.
    QTest::newRow("no path") << QString() << false << true;
    QTest::newRow("relative") << "gx" << false << true;
    QTest::newRow("relative with ./") << "./gx" << false << true;
    QTest::newRow("relative with a trailing slash") << "gx/" << false << true;
    QTest::newRow("absolute") << "gx" << true << true;
    QTest::newRow("the workspace's absolute path") << "" << true << true;
    QTest::newRow("no path outside a repository") << QString() << false << false;
    QTest::newRow("relative outside a repository") << "gx" << false << false;
}

// Whichever way the folder is named, Grep lists what `rg -l` lists in a
// repository with nested .gitignore, .ignore and .rgignore files, the
// repository's exclude file, git's global excludes, hidden entries and
// folders named like build folders, less the folders the workspace always
// leaves out, which the answer names. Outside a repository ripgrep reads
// only .ignore and .rgignore.
void TestRivodeGrep::folderFormsShareRipgrepsRules()
{
    QFETCH(QString, path);
    QFETCH(bool, absolute);
    QFETCH(bool, repository);
    // Ripgrep obeys .gitignore files and git's exclude files just inside a repository, so creating
    // one is what switches these rules on.
    if (repository) {
        QProcess git;
        git.setWorkingDirectory(m_root);
        git.start(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q")});
        QVERIFY(git.waitForFinished(30000));
        QCOMPARE(git.exitCode(), 0);
        // Its pattern also covers excludedkept.txt, which the .gitignore in gx brings back: a
        // .gitignore outranks the exclude file.
        writeFile(m_root + "/.git/info/exclude", "excluded*.txt\n");
    }
    // The suite's own home: the user's global excludes never count.
    const QString global = qEnvironmentVariable("XDG_CONFIG_HOME") + "/git/ignore";
    // Stops before anything is written if the configuration folder is not the suite's own, since
    // the next line would otherwise overwrite a user's global excludes.
    QVERIFY(global.startsWith(TestEnv::root()));
    writeFile(global, "globalignored.txt\n");
    // Runs on each way out of the function, a failed check included, so the file cannot hide files
    // from a later row or test.
    const auto dropGlobal = qScopeGuard([&] { QFile::remove(global); });
    // The ignore files overrule one another in steps: .ignore beats .gitignore, so reincluded.txt
    // comes back, and .rgignore beats .ignore, so sub/rgreincluded.txt comes back although .ignore
    // hides that name.
    writeFile(m_root + "/gx/.gitignore", "ignored.txt\nnode_modules/\nreincluded.txt\n!excludedkept.txt\n");
    writeFile(m_root + "/gx/.ignore", "dotignored.txt\n!reincluded.txt\nrgreincluded.txt\n");
    writeFile(m_root + "/gx/sub/.rgignore", "rgignored.txt\n!rgreincluded.txt\n");
    // The files have the same content, so whether one is listed depends on its name and folder
    // alone. Target and Coverage have capitals to show that skipping build folders goes by exact
    // case.
    for (const char *name : {"a.txt", "ignored.txt", ".h.txt", ".hidden/h.txt", "node_modules/m.txt",
                             "Target/t.txt", "Coverage/c.txt", "sub/ok.txt", "build/b.txt", "dist/d.txt",
                             "sub/target/deep.txt", "venv/v.txt", "dotignored.txt", "reincluded.txt",
                             "sub/rgignored.txt", "sub/rgreincluded.txt", "excluded.txt", "excludedkept.txt",
                             "globalignored.txt", "sub/globalignored.txt"})
        writeFile(m_root + "/gx/" + name, "oraclemark\n");

    QJsonObject args{{"pattern", "oraclemark"}, {"output_mode", "files_with_matches"}};
    if (absolute)
        args.insert("path", path.isEmpty() ? m_root : m_root + '/' + path);
    else if (!path.isEmpty())
        args.insert("path", path);
    const ToolResult r = call(QStringLiteral("Grep"), args);
    QVERIFY2(r.ok, qPrintable(r.errorMessage));

    // node_modules is both ignored and skipped by name: named too.
    const QStringList skipped{"gx/build/", "gx/dist/", "gx/node_modules/", "gx/sub/target/", "gx/venv/"};
    QStringList got;
    for (const QJsonValue &v : r.data.value("skipped_folders").toArray())
        got << v.toString();
    QVERIFY2(got == skipped, qPrintable(got.join(QLatin1Char(' '))));
    QStringList want;
    // Ripgrep is asked for gx in each row, whatever form the tool was given, so the tool has to
    // answer with paths relative to the workspace even for an absolute folder.
    for (const QString &file : ripgrepAnswer(m_root, "files_with_matches", {"oraclemark", "gx"}).split('\n')) {
        // Ripgrep does not know the workspace's own skipped folders and lists their files unless
        // an ignore file hides them, so they are taken out of its answer first.
        if (std::none_of(skipped.begin(), skipped.end(), [&](const QString &folder) { return file.startsWith(folder); }))
            want << file;
    }
    // Compares the list before the first blank line; what follows is the note on skipped folders,
    // checked further down.
    QCOMPARE(r.data.value("result_for_model").toString().section(QStringLiteral("\n\n"), 0, 0), want.join('\n'));
    // What the oracle did, so that the rows hold each kind of file.
    QVERIFY(want.contains("gx/Target/t.txt"));
    QVERIFY(!want.contains("gx/dotignored.txt"));
    QVERIFY(!want.contains("gx/sub/rgignored.txt"));
    QVERIFY(want.contains("gx/sub/rgreincluded.txt"));
    QVERIFY(want.contains("gx/reincluded.txt"));
    QVERIFY(want.contains("gx/excludedkept.txt"));
    // These four are hidden by git's rules, so they must appear when there is no repository. The
    // files named in .ignore and .rgignore above behave the same in both cases.
    QCOMPARE(want.contains("gx/ignored.txt"), !repository);
    QCOMPARE(want.contains("gx/excluded.txt"), !repository);
    QCOMPARE(want.contains("gx/globalignored.txt"), !repository);
    QCOMPARE(want.contains("gx/sub/globalignored.txt"), !repository);
    // The folders passed over, as the model reads them after the list.
    QCOMPARE(r.data.value("result_for_model").toString().section(QStringLiteral("\n\n"), 1),
             QStringLiteral("[Not searched: 5 folders the workspace always leaves out by name or built-in pattern "
                            "(name one as the path to search it): gx/build/, gx/dist/, gx/node_modules/, "
                            "gx/sub/target/, gx/venv/]"));
    // Searches another folder in the form the row uses, relative or absolute, so the note is
    // tested for both.
    const auto searchIn = [&](const QString &folder) {
        QJsonObject in{{"pattern", "oraclemark"}, {"output_mode", "files_with_matches"}};
        in.insert("path", absolute ? m_root + '/' + folder : folder);
        return call(QStringLiteral("Grep"), in);
    };
    // From gx/sub just the target folder beneath it was passed over, so the note names one folder,
    // in the singular, and none of those elsewhere in gx.
    const ToolResult one = searchIn(QStringLiteral("gx/sub"));
    QVERIFY2(one.ok, qPrintable(one.errorMessage));
    QCOMPARE(one.data.value("result_for_model").toString().section(QStringLiteral("\n\n"), 1),
             QStringLiteral("[Not searched: 1 folder the workspace always leaves out by name or built-in pattern "
                            "(name one as the path to search it): gx/sub/target/]"));
    // A folder with none left out: the list alone, no such line.
    const ToolResult none = searchIn(QStringLiteral("gx/Target"));
    QVERIFY2(none.ok, qPrintable(none.errorMessage));
    // The whole text is compared here, so a stray note or blank line after the list would fail.
    QCOMPARE(none.data.value("result_for_model").toString(), QStringLiteral("gx/Target/t.txt"));
    QVERIFY(!none.data.contains("skipped_folders"));
}

// Runs as the child or as a test program, depending on the environment. The environment is
// isolated before the application object is built, in both cases, so the child does not work with
// the user's own settings either.
VORLEX_TEST_ENTRY
{
    TestEnv::isolate();
    VorlexApp app(argc, argv);
    const QString root = qEnvironmentVariable(kAnswersFor);
    if (!root.isEmpty()) {
        // The child's branch runs no tests. It returns before the test object is created, and its
        // exit code of 0 tells the parent that the answers were written.
        QJsonObject plain;
        const QJsonObject answers = answersFor(root, &plain);
        // Whether ripgrep was found is reported from inside the child, so the parent can tell a
        // true run of the built-in search from one in which both sides used ripgrep.
        const QJsonObject out{{"ripgrep_found", !QStandardPaths::findExecutable(QStringLiteral("rg")).isEmpty()},
                              {"answers", answers},
                              {"without_ripgrep", plain}};
        const QByteArray json = QJsonDocument(out).toJson(QJsonDocument::Compact);
        // The parent parses the whole of standard output as one JSON document, so nothing else may
        // be printed there in this mode.
        std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
        return 0;
    }
    TestRivodeGrep tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_rivodegrep.moc"
