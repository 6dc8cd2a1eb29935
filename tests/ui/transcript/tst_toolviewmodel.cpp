/*
 * Checks the functions that turn a tool call's name and JSON payload into what its row shows:
 * label, verb, paths, read span, hits and waiting time. initTestCase() runs tools on a few small
 * files and keeps the returned payloads in members; the data functions put these beside
 * hand-written payloads. Each test body then passes one row to the function under test and
 * compares the result. The payloads are captured once, so the order of the calls in initTestCase()
 * decides which files and counts the rows can expect.
 */
#include "tests/support/testenv.h"
#include "tests/ui/transcript/toolcallrig.h"
#include "ui/transcript/chattoolviewmodel.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace ChatToolView;

namespace {

// A file name as the rows show it, set apart for the bidirectional algorithm.
QString iso(const char *name)
{
    // U+2068 opens an isolate whose direction comes from its first strong character and U+2069
    // closes it, so a right-to-left name cannot reorder the span or count beside it. Expected
    // labels have to hold both marks.
    return QChar(0x2068) + QString::fromUtf8(name) + QChar(0x2069);
}


QJsonObject obj(std::initializer_list<std::pair<QString, QJsonValue>> fields)
{
    QJsonObject o;
    // insert() replaces, so of two equal keys the last value stays. QJsonObject keeps its keys
    // sorted, so the order of the list is lost.
    for (const auto &[key, value] : fields)
        o.insert(key, value);
    return o;
}

// A hand-written payload for tools that the registry does not hold here.
QJsonObject payloadOf(const QJsonObject &args, const QJsonObject &data = {}, bool ok = true)
{
    // The three keys are present even when data is empty, so a row that needs one of them missing
    // builds its object with obj() instead.
    return obj({{QStringLiteral("arguments"), args}, {QStringLiteral("data"), data}, {QStringLiteral("ok"), ok}});
}

const QString kDot = QStringLiteral("  \u00b7  ");

} // namespace

// QObject comes first among the bases because moc needs it there. Qt Test calls initTestCase()
// before the data functions, so rows can use the payload members.
class TestToolViewModel : public QObject, private ToolCallRig {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase() { close(); }
    void headline_data();
    void headline();
    void verbs_data();
    void verbs();
    void clusteredVerbs_data();
    void clusteredVerbs();
    void waitingText_data();
    void waitingText();
    void paths_data();
    void paths();
    void readSpans_data();
    void readSpans();
    void argumentsCompletion_data();
    void argumentsCompletion();
    void hits_data();
    void hits();
    void hitFiles();
    void dynamicCalls_data();
    void dynamicCalls();

private:
    // Payloads of the calls made in initTestCase(). Several tests share them, so a row that needs
    // a changed one takes a copy, as the failed edit does.
    QJsonObject m_read;
    QJsonObject m_range;
    QJsonObject m_glob;
    QJsonObject m_list;
    QJsonObject m_grep;
    QJsonObject m_grepIn;
    QJsonObject m_stagedWrite;
    QJsonObject m_write;
    QJsonObject m_replace;
    QJsonObject m_patch;
    QJsonObject m_delete;
    QJsonObject m_outside;
    QJsonObject m_persian;
};

// The reads and searches come before the writes and edits. If src/new2.cpp were there earlier, the
// glob would find three files where paths_data() expects two.
void TestToolViewModel::initTestCase()
{
    open();
    write(QStringLiteral("src/main.cpp"), QByteArray("int main()\n{\n    return 0;\n}\n"));
    write(QStringLiteral("src/util.cpp"), QByteArray("// TODO one\nint x;\n// TODO two\n"));
    write(QStringLiteral("docs/notes.md"), QByteArray("TODO three\n"));
    write(QStringLiteral("docs/\u06cc\u0627\u062f\u062f\u0627\u0634\u062a.txt"), QByteArray("salam\n"));
    const auto s = [](const char *text) { return QString::fromUtf8(text); };
    m_read = call(s("fs.read"), {{s("path"), s("src/main.cpp")}});
    m_range = call(s("fs.read_range"), {{s("path"), s("src/main.cpp")}, {s("start_line"), 2}, {s("end_line"), 3}});
    m_glob = call(s("fs.glob"), {{s("pattern"), s("**/*.cpp")}});
    m_list = call(s("fs.list"), {{s("path"), s("src")}});
    m_grep = call(s("search.grep"), {{s("query"), s("TODO")}});
    m_grepIn = call(s("search.grep"), {{s("query"), s("TODO")}, {s("path"), s("src")}});
    // Staging is on for this single write, whose data has to say staged in the check at the end,
    // and off again for the plain write after it.
    setStaging(true);
    m_stagedWrite = call(s("fs.write"), {{s("path"), s("src/new.cpp")}, {s("content"), s("x\n")}});
    setStaging(false);
    m_write = call(s("fs.write"), {{s("path"), s("src/new2.cpp")}, {s("content"), s("y\n")}});
    // This and the patch below change files already read above, while the payloads captured
    // earlier keep their state. Each old text has to occur in the file as written at the top.
    m_replace = call(s("fs.replace_text"),
                     {{s("path"), s("src/main.cpp")}, {s("old_text"), s("return 0;")}, {s("new_text"), s("return 1;")}});
    m_patch = call(s("fs.apply_patch"),
                   {{s("patches"), QJsonArray{obj({{s("path"), s("src/util.cpp")},
                                                   {s("old_text"), s("int x;")},
                                                   {s("new_text"), s("int y;")}})}}});
    m_delete = call(s("fs.delete"), {{s("path"), s("src/new2.cpp")}, {s("permanent"), true}});
    m_outside = call(s("fs.read"), {{s("path"), s("../outside.txt")}});
    m_persian = call(s("fs.read"), {{s("path"), s("docs/\u06cc\u0627\u062f\u062f\u0627\u0634\u062a.txt")}});
    QVERIFY(m_read.value(s("ok")).toBool());
    QVERIFY(m_grep.value(s("ok")).toBool());
    QVERIFY(m_stagedWrite.value(s("data")).toObject().value(s("staged")).toBool());
    QVERIFY(!m_outside.value(s("ok")).toBool());
}

// done tells if the call has finished; it decides, for one, whether a count ends the label.
// expected is the whole label, isolates included.
void TestToolViewModel::headline_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("payload");
    QTest::addColumn<bool>("done");
    QTest::addColumn<QString>("expected");

    QTest::newRow("whole file read") << "fs.read" << m_read << true << iso("main.cpp");
    QTest::newRow("line range read shows its span") << "fs.read_range" << m_range << true << iso("main.cpp") + " L2-3";
    QTest::newRow("glob pattern of the registry's glob") << "fs.glob" << m_glob << true << "**/*.cpp";
    QTest::newRow("folder listing without suffix") << "fs.list" << m_list << true << iso("src");
    // 3 is the number of matching lines, not of files, which would be 2.
    QTest::newRow("finished grep ends with its count") << "search.grep" << m_grep << true << "\"TODO\"" + kDot + "3";
    QTest::newRow("grep in a folder") << "search.grep" << m_grepIn << true << "\"TODO\" " + iso("src") + kDot + "2";
    // The payload is the finished one with its count, so done alone hides the number.
    QTest::newRow("running grep shows no count") << "search.grep" << m_grep << false << "\"TODO\"";
    QTest::newRow("staged write") << "fs.write" << m_stagedWrite << true << iso("new.cpp");
    QTest::newRow("replace text") << "fs.replace_text" << m_replace << true << iso("main.cpp");
    QTest::newRow("patch list names its first file") << "fs.apply_patch" << m_patch << true << iso("util.cpp");
    QTest::newRow("delete by a path with separators") << "fs.delete" << m_delete << true << iso("new2.cpp");
    QTest::newRow("refused read outside the workspace") << "fs.read" << m_outside << true << iso("outside.txt");
    QTest::newRow("Persian file name") << "fs.read" << m_persian << true
                                       << iso("\u06cc\u0627\u062f\u062f\u0627\u0634\u062a.txt");

    const auto args = [](std::initializer_list<std::pair<QString, QJsonValue>> f) { return payloadOf(obj(f)); };
    // A blank description counts as none, and runs of line breaks, tabs and blanks in the command
    // shrink to one blank.
    QTest::newRow("shell with a blank description shows its command")
        << "Shell" << args({{"description", "   "}, {"command", "ls\n  -la\t src"}}) << false << "ls -la src";
    // CR LF becomes one blank while the null character stays. QStringLiteral keeps the text past
    // the null, where a plain char pointer would end at it.
    QTest::newRow("shell command with control characters stays one line")
        << "Bash" << args({{"command", QStringLiteral("echo a\r\nb\u0000c")}}) << false
        << QStringLiteral("echo a b\u0000c");
    // 71 characters and the ellipsis make 72, so the bound includes the mark.
    QTest::newRow("long command cut at 72") << "Shell" << args({{"command", QString(100, QLatin1Char('x'))}}) << false
                                            << QString(71, QLatin1Char('x')) + QChar(0x2026);
    QTest::newRow("await without ids sleeps") << "Await" << args({}) << false << "sleep";
    QTest::newRow("await of a shell") << "await" << args({{"shell_id", " sh-2 "}}) << false << "sh-2";
    QTest::newRow("grep without count, path or matches still ends with 0")
        << "Grep" << args({{"pattern", "foo"}, {"glob", "*.h"}}) << true << "\"foo\" *.h" + kDot + "0";
    // The last line is offset + limit - 1, here 10 + 20 - 1 = 29.
    QTest::newRow("read with offset and limit") << "Read" << args({{"path", "a/b.cpp"}, {"offset", 10}, {"limit", 20}})
                                                << false << iso("b.cpp") + " L10-29";
    QTest::newRow("read from a start line") << "Read" << args({{"path", "b.cpp"}, {"start_line", 5}}) << false
                                            << iso("b.cpp") + " L5";
    // The arguments name no lines, so the span comes from start and end in the result; equal
    // values give one number instead of a range.
    QTest::newRow("result range overrides")
        << "Read" << payloadOf(obj({{"path", "b.cpp"}}), obj({{"start", 3}, {"end", 3}})) << true << iso("b.cpp") + " L3";
    QTest::newRow("Ls of a bare name falls to the last step") << "Ls" << args({{"path", "build"}}) << true << iso("build");
    QTest::newRow("glob with folder and count")
        << "Glob" << payloadOf(obj({{"glob_pattern", "*.ts"}, {"target_directory", "/w/web/"}}), obj({{"count", 4}}))
        << true << "*.ts" + kDot + iso("/w/web/") + kDot + "4";
    QTest::newRow("task adds its type") << "Task" << args({{"description", "Fix tests"}, {"subagent_type", "explore"}})
                                        << false << "Fix tests" + kDot + "explore";
    // The type is left out when the description has it already, compared without regard to case.
    QTest::newRow("task whose description holds the type")
        << "Task" << args({{"description", "Explore the code"}, {"subagent_type", "EXPLORE"}}) << false
        << "Explore the code";
    QTest::newRow("finished task without label shows its final text")
        << "Task" << payloadOf(obj({}), obj({{"final_text", "  All done.  "}})) << true << "All done.";
    QTest::newRow("plan name from its result") << "CreatePlan" << payloadOf(obj({{"name", "a"}}), obj({{"name", "b"}}))
                                               << true << "b";
    QTest::newRow("switch mode") << "SwitchMode" << args({{"target_mode_id", "plan"}}) << true << "plan";
    QTest::newRow("web search query") << "WebSearch" << args({{"search_term", "qt 6 json"}}) << true << "qt 6 json";
    QTest::newRow("internal keys never shown") << "Shell" << args({{"_command", "secret"}}) << false << "";
    QTest::newRow("arguments as JSON text")
        << "Read" << obj({{"arguments", "{\"path\":\"x/y.md\"}"}}) << true << iso("y.md");
    // The text parses, but to an array, so it holds no named arguments and input is used instead.
    QTest::newRow("arguments text that is an array falls to input")
        << "Read" << obj({{"arguments", "[1]"}, {"input", obj({{"path", "z.md"}})}}) << true << iso("z.md");
    QTest::newRow("apply-patch text") << "ApplyPatch"
                                      << args({{"patch", "*** Begin Patch\n*** Update File: lib/q.py\n@@\n-a\n+b\n"
                                                         "*** End Patch\n"}})
                                      << true << iso("q.py");
    QTest::newRow("unknown tool, nothing to show") << "Mystery" << args({}) << true << "";
}

void TestToolViewModel::headline()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, payload);
    QFETCH(bool, done);
    QFETCH(QString, expected);
    QCOMPARE(objectLabel(tool, payload, done), expected);
}

void TestToolViewModel::verbs_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("running");
    QTest::addColumn<QString>("done");
    QTest::newRow("read") << "fs.read" << "Reading" << "Read";
    QTest::newRow("read in capitals") << "FS.READ" << "Reading" << "Read";
    QTest::newRow("grep") << "search.grep" << "Grepping" << "Grepped";
    QTest::newRow("glob") << "fs.glob" << "Searching files" << "Searched files";
    QTest::newRow("shell") << "bash" << "Running" << "Ran";
    // The name is compared without trimming, and one that matches nothing is returned as it is,
    // leading blank included.
    QTest::newRow("shell name with a blank is no shell") << " Bash" << " Bash" << " Bash";
    QTest::newRow("write before edit") << "fs.write" << "Writing" << "Wrote";
    QTest::newRow("delete") << "Delete" << "Deleting" << "Deleted";
    QTest::newRow("edit") << "fs.replace_text" << "Editing" << "Edited";
    QTest::newRow("list") << "Ls" << "Listing" << "Listed";
    QTest::newRow("semantic search") << "search.semantic" << "Searching" << "Searched";
    QTest::newRow("unknown tool is its own verb") << "git.status" << "git.status" << "git.status";
    QTest::newRow("empty name") << "" << "Tool" << "Tool";
}

void TestToolViewModel::verbs()
{
    QFETCH(QString, tool);
    QFETCH(QString, running);
    QFETCH(QString, done);
    // The flag here means running, the opposite of the done flag that objectLabel() takes.
    QCOMPARE(toolVerb(tool, true), running);
    QCOMPARE(toolVerb(tool, false), done);
}

void TestToolViewModel::clusteredVerbs_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("payload");
    QTest::addColumn<QList<QJsonObject>>("cluster");
    QTest::addColumn<bool>("done");
    QTest::addColumn<QString>("expected");

    // Takes the payload by value, so the shared member stays as it was. _done marks a member of
    // the cluster as finished.
    const auto member = [](QJsonObject p, bool finished) {
        p.insert(QStringLiteral("_done"), finished);
        return p;
    };
    // One unfinished member keeps the group in the running form, and reads as a group get a wider
    // verb than Reading.
    QTest::newRow("three reads, one running") << "fs.read" << m_read
                                              << QList<QJsonObject>{member(m_read, true), member(m_range, true),
                                                                    member(m_read, false)}
                                              << false << "Exploring";
    QTest::newRow("three reads finished") << "fs.read" << m_read
                                          << QList<QJsonObject>{member(m_read, true), member(m_range, true),
                                                                member(m_list, true)}
                                          << true << "Explored";
    QTest::newRow("two greps") << "search.grep" << m_grep
                               << QList<QJsonObject>{member(m_grep, true), member(m_grepIn, true)} << true
                               << "Searched";
    QTest::newRow("single Ls") << "Ls" << payloadOf({}) << QList<QJsonObject>{} << true << "Listed";
    QJsonObject failed = m_replace;
    failed.insert(QStringLiteral("ok"), false);
    QTest::newRow("failed single edit") << "fs.replace_text" << failed << QList<QJsonObject>{} << true
                                        << "Edit attempted";
    // One success is enough for Edited; the next row shows that a group is called an attempt when
    // each of its edits failed.
    QTest::newRow("edits, one failed") << "fs.replace_text" << m_replace
                                       << QList<QJsonObject>{member(m_replace, true), member(failed, true)} << true
                                       << "Edited";
    QTest::newRow("edits, all failed") << "fs.replace_text" << m_replace
                                       << QList<QJsonObject>{member(failed, true), member(failed, true)} << true
                                       << "Edit attempted";
    // Members without an ok key do not count as failed.
    QTest::newRow("edits without outcome") << "StrReplace" << payloadOf({})
                                           << QList<QJsonObject>{QJsonObject(), QJsonObject()} << true << "Edited";
    // The type shows while the task runs; once it is over, the verb tells only the outcome, as the
    // two rows after this show.
    QTest::newRow("task running with a type")
        << "Task" << payloadOf(obj({{"subagent_type", "explore"}})) << QList<QJsonObject>{} << false
        << "Working with explore";
    QTest::newRow("task failed") << "Task" << payloadOf(obj({{"subagent_type", "explore"}}), {}, false)
                                 << QList<QJsonObject>{} << true << "Failed";
    QTest::newRow("task finished with description")
        << "Task" << payloadOf(obj({{"description", "x"}})) << QList<QJsonObject>{} << true << "Finished";
}

void TestToolViewModel::clusteredVerbs()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, payload);
    QFETCH(QList<QJsonObject>, cluster);
    QFETCH(bool, done);
    QFETCH(QString, expected);
    // The last two flags are opposites in each row: the row sets done and the other follows from
    // it.
    QCOMPARE(clusteredVerb(tool, payload, cluster, done, !done), expected);
}

void TestToolViewModel::waitingText_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("expected");
    QTest::newRow("negative") << qint64(-5) << QString::fromUtf8("Waiting\u2026");
    // Part of a second counts as a whole one, so 1 ms gives 1 sec.
    QTest::newRow("one millisecond") << qint64(1) << "Waiting up 1 sec";
    QTest::newRow("59 seconds") << qint64(59000) << "Waiting up 59 sec";
    // 59001 ms round up to 60 seconds, and at 60 the text switches to minutes: 1 minute, remainder
    // 0.
    QTest::newRow("just above 59 seconds") << qint64(59001) << "Waiting up 1 min 0 sec";
    QTest::newRow("125 seconds") << qint64(125000) << "Waiting up 2 min 5 sec";
}

void TestToolViewModel::waitingText()
{
    QFETCH(qint64, ms);
    QFETCH(QString, expected);
    QCOMPARE(formatWaitingUp(ms), expected);
}

// fileCount is what searchFileCount() returns, which need not equal the length of files: a count
// in the result goes first, and for a grep that is the number of matching lines.
void TestToolViewModel::paths_data()
{
    QTest::addColumn<QJsonObject>("payload");
    QTest::addColumn<QString>("objectPath");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<int>("fileCount");

    QTest::newRow("read") << m_read << "src/main.cpp" << QStringList{"src/main.cpp"} << 1;
    QTest::newRow("glob lists its matches, count first")
        << m_glob << "" << QStringList{"src/main.cpp", "src/util.cpp"} << 2;
    QTest::newRow("grep counts matching lines")
        << m_grep << "" << QStringList{"docs/notes.md", "src/util.cpp"} << 3;
    QTest::newRow("patch list and files changed") << m_patch << "src/util.cpp" << QStringList{"src/util.cpp"} << 1;
    QTest::newRow("blank path falls through to the result")
        << payloadOf(obj({{"path", "   "}}), obj({{"path", "r.txt"}})) << "r.txt" << QStringList{"r.txt"} << 1;
    QTest::newRow("patches win over patch text")
        << payloadOf(obj({{"patches", QJsonArray{obj({{"file", "p.c"}})}},
                          {"patch", "*** Begin Patch\n*** Add File: q.c\n"}}))
        << "p.c" << QStringList{"p.c"} << 1;
    // P comes from the arguments and again from files, and Q once padded with blanks and once
    // inside an object. Trimming has to come before the comparison, or Q would be listed twice.
    QTest::newRow("each path once, trimmed")
        << payloadOf(obj({{"path", "P"}}), obj({{"files", QJsonArray{"P", " Q ", obj({{"path", "Q"}})}}}))
        << "P" << QStringList{"P", "Q"} << 2;
    // A zero is a valid answer and is not replaced by the length of matches, which is 1.
    QTest::newRow("a present zero count ends the search")
        << payloadOf({}, obj({{"count", 0}, {"matches", QJsonArray{"a"}}})) << "" << QStringList{"a"} << 0;
    QTest::newRow("negative count, total next")
        << payloadOf({}, obj({{"count", -3}, {"total", 7}})) << "" << QStringList{} << 7;
    // The result is the number of keys, 2, not the sum of the values, 3. The names come out as
    // a.c, b.c because QJsonObject sorts its keys.
    QTest::newRow("counts keys in order")
        << payloadOf({}, obj({{"counts", obj({{"b.c", 1}, {"a.c", 2}})}})) << "" << QStringList{"a.c", "b.c"} << 2;
}

void TestToolViewModel::paths()
{
    QFETCH(QJsonObject, payload);
    QFETCH(QString, objectPath);
    QFETCH(QStringList, files);
    QFETCH(int, fileCount);
    // The local objectPath made by QFETCH hides the function, so the call needs its namespace.
    QCOMPARE(ChatToolView::objectPath(payload), objectPath);
    QCOMPARE(QStringList(filePaths(payload)), files);
    QCOMPARE(searchFileCount(payload), fileCount);
}

void TestToolViewModel::readSpans_data()
{
    QTest::addColumn<QJsonObject>("payload");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<QString>("label");
    QTest::newRow("real line range") << m_range << 2 << 3 << "L2-3";
    QTest::newRow("whole read, no span") << m_read << 0 << 0 << "";
    // readSpanOf() goes by the arguments alone. The same kind of result does give objectLabel() a
    // span, as the row with start and end 3 in headline_data() shows.
    QTest::newRow("result range without span arguments")
        << payloadOf(obj({{"path", "a"}}), obj({{"start", 4}, {"end", 9}})) << 0 << 0 << "";
    QTest::newRow("offset and limit") << payloadOf(obj({{"offset", 10}, {"limit", 20}})) << 10 << 29 << "L10-29";
    QTest::newRow("start line only") << payloadOf(obj({{"start_line", 5}})) << 5 << 5 << "L5";
    // An end before the start is raised to the start, so the span still holds one line.
    QTest::newRow("end before start") << payloadOf(obj({{"start_line", 30}, {"end_line", 10}})) << 30 << 30 << "L30";
    // 2.5 is no whole number, so the start falls back to 1, and the limit of 3 gives 1 + 3 - 1 =
    // 3.
    QTest::newRow("fractional offset reads as none") << payloadOf(obj({{"offset", 2.5}, {"limit", 3}})) << 1 << 3
                                                     << "L1-3";
}

void TestToolViewModel::readSpans()
{
    QFETCH(QJsonObject, payload);
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(QString, label);
    const ReadSpan span = readSpanOf(payload);
    QCOMPARE(span.start, start);
    QCOMPARE(span.end, end);
    QCOMPARE(span.label(), label);
}

void TestToolViewModel::argumentsCompletion_data()
{
    QTest::addColumn<QJsonValue>("target");
    QTest::addColumn<bool>("copied");
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << true;
    QTest::newRow("empty object") << QJsonValue(QJsonObject()) << true;
    QTest::newRow("blank text") << QJsonValue(QStringLiteral("  ")) << true;
    // The string is not parsed to see if it is empty, so {} as text counts as given, while the
    // empty object above does not.
    QTest::newRow("text of an empty object is not blank") << QJsonValue(QStringLiteral("{}")) << false;
    QTest::newRow("number") << QJsonValue(3) << true;
    QTest::newRow("real arguments") << QJsonValue(obj({{"path", "x"}})) << false;
}

void TestToolViewModel::argumentsCompletion()
{
    QFETCH(QJsonValue, target);
    QFETCH(bool, copied);
    // m_read without its arguments is the target and m_range the source. The arguments in the rows
    // differ from those of m_range, so the comparison can tell a copy from an untouched value.
    QJsonObject payload = m_read;
    payload.remove(QStringLiteral("arguments"));
    if (!target.isUndefined())
        payload.insert(QStringLiteral("arguments"), target);
    QJsonObject completed = payload;
    copyArgsIfMissing(&completed, m_range);
    QCOMPARE(completed.value(QStringLiteral("arguments")),
             copied ? m_range.value(QStringLiteral("arguments")) : payload.value(QStringLiteral("arguments")));
    // An empty patches array still ends the search, so diff is not tried. In the next check, a
    // diff that is an object is opened for the patches inside it. These checks do not depend on
    // the row.
    QVERIFY(patchArrayOf(obj({{"patches", QJsonArray{}}, {"diff", QJsonArray{1}}})).isEmpty());
    QCOMPARE(patchArrayOf(obj({{"diff", obj({{"patches", QJsonArray{1, 2}}})}})).size(), 2);
    QCOMPARE(patchArrayOf(argsOf(m_patch)).size(), 1);
}

void TestToolViewModel::hits_data()
{
    QTest::addColumn<QJsonObject>("payload");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("real grep matches with lines")
        << m_grep << 12 << QStringList{"docs/notes.md:1:TODO three", "src/util.cpp:1:// TODO one", "src/util.cpp:3:// TODO two"};
    QTest::newRow("limit stops reading") << m_grep << 2
                                         << QStringList{"docs/notes.md:1:TODO three", "src/util.cpp:1:// TODO one"};
    QTest::newRow("glob matches without lines") << m_glob << 12 << QStringList{"src/main.cpp:0:", "src/util.cpp:0:"};
    QTest::newRow("line_number when line is missing")
        << payloadOf({}, obj({{"matches", QJsonArray{obj({{"file", "a"}, {"line_number", 7}, {"content", "c"}})}}}))
        << 12 << QStringList{"a:7:c"};
    QTest::newRow("matches win over results")
        << payloadOf({}, obj({{"matches", QJsonArray{"m"}}, {"results", QJsonArray{obj({{"url", "u"}})}}})) << 12
        << QStringList{"m:0:"};
    // Unlike patches in patchArrayOf(), an empty matches array does not end the search. The second
    // result is an empty object and gives no hit.
    QTest::newRow("empty matches give the results, url as path")
        << payloadOf({}, obj({{"matches", QJsonArray{}},
                              {"results", QJsonArray{obj({{"url", "https://x"}, {"snippet", "s"}}), obj({})}}}))
        << 12 << QStringList{"https://x:0:s"};
    QTest::newRow("files last") << payloadOf({}, obj({{"files", QJsonArray{"f", ""}}})) << 12 << QStringList{"f:0:"};
}

void TestToolViewModel::hits()
{
    QFETCH(QJsonObject, payload);
    QFETCH(int, limit);
    QFETCH(QStringList, expected);
    QStringList got;
    for (const Hit &hit : searchHits(payload, limit))
        got << QStringLiteral("%1:%2:%3").arg(hit.path).arg(hit.line).arg(hit.text);
    QCOMPARE(got, expected);
}

// A cluster of greps counts the files their matches are in, not the lines.
void TestToolViewModel::hitFiles()
{
    // The first search finds docs/notes.md and src/util.cpp, the second src/util.cpp again, so two
    // different files remain. The sum below is 3 + 2 lines.
    QCOMPARE(searchHitFileCount({m_grep, m_grepIn}), 2);
    QCOMPARE(searchFileCount(m_grep) + searchFileCount(m_grepIn), 5);
    QCOMPARE(searchHitFileCount({m_read}), 0);
}

// shown is the tool name of the row and shownArguments its arguments as compact JSON. Keys in the
// expected text have to be in sorted order, as QJsonObject writes them: content, id, status.
void TestToolViewModel::dynamicCalls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QJsonObject>("arguments");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("shownArguments");

    const QJsonObject todo = obj({{"todos", QJsonArray{obj({{"id", "1"}, {"content", "a"}, {"status", "pending"}})}}});
    QTest::newRow("TodoWrite in the own namespace")
        << "CallDynamicTool" << obj({{"namespace", "rivode"}, {"toolName", "TodoWrite"}, {"arguments", todo}})
        << "TodoWrite" << R"({"todos":[{"content":"a","id":"1","status":"pending"}]})";
    QTest::newRow("Task through the alias in any case")
        << "mcp" << obj({{"namespace", "rivode"}, {"toolName", "Task"}, {"arguments", obj({{"description", "d"}})}})
        << "Task" << R"({"description":"d"})";
    // Without an arguments key, the fields left after namespace and toolName become the arguments.
    QTest::newRow("arguments beside the target")
        << "CallDynamicTool" << obj({{"namespace", "rivode"}, {"toolName", "Await"}, {"block_until_ms", 5}})
        << "Await" << R"({"block_until_ms":5})";
    // Neither _task_id beside the target nor _conversation_id within the arguments may reach the
    // row.
    QTest::newRow("hidden keys stay out")
        << "CallDynamicTool"
        << obj({{"namespace", "rivode"}, {"toolName", "Ls"}, {"_task_id", "t"},
                {"arguments", obj({{"path", "d"}, {"_conversation_id", "c"}})}})
        << "Ls" << R"({"path":"d"})";
    QTest::newRow("another server's tool stays a dynamic call")
        << "CallDynamicTool" << obj({{"namespace", "github"}, {"toolName", "search"}, {"arguments", obj({})}})
        << "CallDynamicTool" << R"({"arguments":{},"namespace":"github","toolName":"search"})";
    // Opening this one would only give a dynamic call again, with no target of its own, so it is
    // left as it came.
    QTest::newRow("a call of itself stays as made")
        << "CallDynamicTool" << obj({{"namespace", "rivode"}, {"toolName", "CallDynamicTool"}})
        << "CallDynamicTool" << R"({"namespace":"rivode","toolName":"CallDynamicTool"})";
    QTest::newRow("no tool named") << "CallDynamicTool" << obj({{"namespace", "rivode"}, {"toolName", " "}})
                                   << "CallDynamicTool" << R"({"namespace":"rivode","toolName":" "})";
    // The fields look like a target, but the call's own name decides, so Shell is not taken.
    QTest::newRow("a direct call is left alone")
        << "Task" << obj({{"namespace", "rivode"}, {"toolName", "Shell"}}) << "Task"
        << R"({"namespace":"rivode","toolName":"Shell"})";
}

// The row of a dynamic call is the row of the tool it runs, and the call as
// made comes back for the history.
void TestToolViewModel::dynamicCalls()
{
    QFETCH(QString, name);
    QFETCH(QJsonObject, arguments);
    QFETCH(QString, shown);
    QFETCH(QString, shownArguments);
    const QJsonObject payload = obj({{"tool", name}, {"tool_call_id", "c1"}, {"arguments", arguments}, {"ok", true}});
    const ShownCall call = shownCall(name, payload);
    QCOMPARE(call.name, shown);
    QCOMPARE(call.payload.value("tool").toString(), shown);
    QCOMPARE(QString::fromUtf8(QJsonDocument(argsOf(call.payload)).toJson(QJsonDocument::Compact)), shownArguments);
    QCOMPARE(call.payload.value("tool_call_id").toString(), QStringLiteral("c1"));
    // madeCall() gets nothing but the shown payload, so that has to carry what is needed to
    // rebuild the call. Rows that were left unchanged must come back equal as well.
    QCOMPARE(madeCall(call.payload), payload);
    // The arguments as JSON text read the same.
    QJsonObject asText = payload;
    // The target sits inside the string here, so the text has to be parsed before the tool name
    // can be read from it.
    asText.insert("arguments", QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact)));
    QCOMPARE(shownCall(name, asText).name, shown);
}

VORLEX_TEST_MAIN_WITH(VorlexApp, TestToolViewModel)
#include "tst_toolviewmodel.moc"
