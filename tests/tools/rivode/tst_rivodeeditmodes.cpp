/*
 * Runs scripted one-step plans through an agent engine that has the edit tools registered, then
 * compares the run's error code and the files on disk with what the conversation's mode permits.
 * Each test body is driven by a table that Qt Test fills from the matching _data slot, and the
 * body runs once per row. The two engine tests seed files, grant permissions, start a run and wait
 * for its finished signal, whose second argument is the success flag and third the result object.
 * The notebook test skips the engine and calls the mode check directly.
 */
#include "core/tools/rivode/rivodetools.h"
#include "core/workspace/fileoperationsservice.h"
#include "tests/agent/agentfixture.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

using namespace AgentTest;

namespace {

// Every row of the engine tests builds its own instance, so files, grants and pending asks do not
// carry over from one row to the next.
struct Fixture : AgentFixture<> {
    Fixture()
    {
        RivodeToolDeps deps;
        deps.workspaceService = &workspace;
        deps.eventBus = &bus;
        deps.fileOperations = &operations;
        deps.toolRegistry = &registry;
        registerRivodeTools(&registry, deps);
    }

    QString path(const QString &relative) const { return QDir(dir.path()).filePath(relative); }

    // Initialised after the base class and before the constructor body, so workspace and bus
    // already exist here, and the address handed to the tools refers to a constructed object.
    FileOperationsService operations{&workspace, &bus};
};

} // namespace

// The mode policy holds the edit tools to the conversation's mode in a real
// engine run: what it refuses reaches no tool and changes no file.
class TestRivodeEditModes : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs a slot with its table by the _data suffix, so both names have to change
    // together.
    void modeHoldsTheEditTools_data();
    void modeHoldsTheEditTools();
    void notebookPathIsJudged_data();
    void notebookPathIsJudged();
    void nestedArgumentsReadOneWay_data();
    void nestedArgumentsReadOneWay();
};

void TestRivodeEditModes::modeHoldsTheEditTools_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("step");
    QTest::addColumn<bool>("blocked");

    // These are raw literals: the \n stays as two characters in C++ and becomes a line break only
    // when the JSON is parsed.
    const QByteArray write = R"({"tool":"Write","input":{"path":"notes.md","contents":"# Plan\n"}})";
    const QByteArray replace = R"({"tool":"StrReplace","input":{"path":"src/b.cpp","old_string":"old","new_string":"new"}})";
    // The removed line has to match the "old" that the test body writes to src/b.cpp, or the agent
    // row could not apply the patch.
    const QByteArray patch =
        R"({"tool":"ApplyPatch","input":{"patch":"*** Begin Patch\n*** Update File: src/b.cpp\n@@\n-old\n+new\n*** End Patch"}})";
    const QByteArray remove = R"({"tool":"Delete","input":{"path":"src/b.cpp"}})";
    const QByteArray notebook = R"({"tool":"EditNotebook","input":{"target_notebook":"n.ipynb","cell_idx":0,
        "is_new_cell":true,"cell_language":"python","old_string":"","new_string":"x = 1"}})";

    // Ask mode refuses all five tools, even the markdown Write that plan mode lets through below.
    // Plan mode turns on the target: notes.md passes, while the notebook and the .cpp file do not.
    QTest::newRow("ask: Write") << "ask" << write << true;
    QTest::newRow("ask: StrReplace") << "ask" << replace << true;
    QTest::newRow("ask: ApplyPatch") << "ask" << patch << true;
    QTest::newRow("ask: Delete") << "ask" << remove << true;
    QTest::newRow("ask: EditNotebook") << "ask" << notebook << true;
    QTest::newRow("plan: Write of markdown") << "plan" << write << false;
    QTest::newRow("plan: EditNotebook") << "plan" << notebook << true;
    QTest::newRow("plan: ApplyPatch of source") << "plan" << patch << true;
    QTest::newRow("agent: ApplyPatch of source") << "agent" << patch << false;
    QTest::newRow("agent: EditNotebook") << "agent" << notebook << false;
}

void TestRivodeEditModes::modeHoldsTheEditTools()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, step);
    QFETCH(bool, blocked);
    Fixture f;
    QVERIFY(f.ok);
    // Only the source file is seeded. notes.md and n.ipynb start out absent, so their existence
    // afterwards shows that a tool created them.
    writeFile(f.path(QStringLiteral("src/b.cpp")), "old\n");

    const QString conversation = QStringLiteral("conv-edit-") + QString::fromLatin1(QTest::currentDataTag());
    // Both grants are in place before the run, so a refusal comes from the mode and not from a
    // missing permission.
    for (const char *permission : {"fs.write", "fs.delete"})
        QVERIFY(f.permissions.grantForConversation(QString::fromLatin1(permission), conversation));
    const QJsonObject parsed = QJsonDocument::fromJson(step).object();
    // Malformed JSON parses to an empty object, so a typo in a row stops here instead of running
    // an empty step.
    QVERIFY(!parsed.isEmpty());
    const QJsonObject input{{QStringLiteral("provider"), QStringLiteral("scripted")},
                            {QStringLiteral("prompt"), QStringLiteral("do it")},
                            {QStringLiteral("plan"), QJsonArray{parsed}},
                            {QStringLiteral("conversation_id"), conversation},
                            {QStringLiteral("mode"), mode},
                            {QStringLiteral("allowed_tools"), QJsonArray{parsed.value(QStringLiteral("tool"))}}};
    // The spy has to be attached before start(), or a signal emitted during that call would be
    // missed.
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("m-") + QString::fromLatin1(QTest::currentDataTag()), input);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    const QJsonObject result = finished.first().at(2).toJsonObject();
    // A missing error_code reads as an empty string, which is what a permitted run is expected to
    // give.
    QCOMPARE(result.value(QStringLiteral("error_code")).toString(), blocked ? QStringLiteral("mode_blocked") : QString());
    QCOMPARE(finished.first().at(1).toBool(), !blocked);

    const QString tool = parsed.value(QStringLiteral("tool")).toString();
    // For "agent: ApplyPatch of source" this is true, so src/b.cpp must no longer equal "old\n".
    // For "plan: Write of markdown" it is false, so the source must be intact while notes.md must
    // exist.
    const bool sourceTouched = !blocked && tool != QLatin1String("Write") && tool != QLatin1String("EditNotebook");
    QCOMPARE(readAll(f.path(QStringLiteral("src/b.cpp"))) == "old\n", !sourceTouched);
    QCOMPARE(QFile::exists(f.path(QStringLiteral("notes.md"))), !blocked && tool == QLatin1String("Write"));
    QCOMPARE(QFile::exists(f.path(QStringLiteral("n.ipynb"))), !blocked && tool == QLatin1String("EditNotebook"));
}

void TestRivodeEditModes::notebookPathIsJudged_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<bool>("blocked");
    QTest::newRow("markdown path, notebook elsewhere")
        << QJsonObject{{QStringLiteral("path"), QStringLiteral("notes.md")},
                       {QStringLiteral("target_notebook"), QStringLiteral("src/a.ipynb")}}
        << true;
    QTest::newRow("notebook alone") << QJsonObject{{QStringLiteral("target_notebook"), QStringLiteral("a.ipynb")}}
                                    << true;
    QTest::newRow("markdown path alone") << QJsonObject{{QStringLiteral("path"), QStringLiteral("notes.md")}} << false;
}

// A writer that names its file in "target_notebook" is judged by that file
// too, whatever its name.
void TestRivodeEditModes::notebookPathIsJudged()
{
    QFETCH(QJsonObject, args);
    QFETCH(bool, blocked);
    // Reports a file-writing effect for any tool name, so the verdict depends on the mode and the
    // paths in args.
    const auto writes = [](const QString &) { return ToolEffects(ToolEffect::WritesFiles); };
    QString reason;
    QCOMPARE(AgentEngine::toolBlockedByMode(QStringLiteral("plan"), QStringLiteral("NotebookWriter"), args, &reason,
                                            writes, nullptr),
             blocked);
}

// The mode gate, the approval card and the tool read a call's arguments the
// same way: a path inside a wrapper cannot stand behind a markdown path
// beside it. Each form goes through a real engine run on the real tools.
void TestRivodeEditModes::nestedArgumentsReadOneWay_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("granted");
    QTest::addColumn<QByteArray>("step");
    // The code the run ends with; empty when it waits on an ask instead.
    QTest::addColumn<QString>("code");
    // The path the ask names, when one is opened.
    QTest::addColumn<QString>("askPath");

    // The outer path is one plan mode would accept; the nested one points at source.
    const QByteArray outerAndNested =
        R"({"tool":"StrReplace","input":{"path":"notes.md","old_string":"old","new_string":"new",
            "arguments":{"path":"src/b.cpp"}}})";
    // Here the wrapper is a string holding JSON, so the inner path shows up only after a second
    // parse.
    const QByteArray jsonText =
        R"({"tool":"StrReplace","input":{"path":"notes.md","old_string":"old","new_string":"new",
            "arguments":"{\"path\":\"src/b.cpp\"}"}})";
    // No path sits at the top level; the two conflicting ones are one and two wrappers down.
    const QByteArray doubly =
        R"({"tool":"StrReplace","input":{"old_string":"old","new_string":"new",
            "arguments":{"path":"notes.md","arguments":{"path":"src/b.cpp"}}}})";
    // The first "arguments" is the dynamic call's own envelope, and the conflict lies inside it.
    const QByteArray dynamic =
        R"({"tool":"CallDynamicTool","input":{"namespace":"rivode","toolName":"StrReplace",
            "arguments":{"path":"notes.md","old_string":"old","new_string":"new","arguments":{"path":"src/b.cpp"}}}})";
    const QByteArray piEdit =
        R"({"tool":"PiEdit","input":{"path":"notes.md","old_string":"old","new_string":"new",
            "arguments":{"path":"src/b.cpp"}}})";
    const struct {
        const char *name;
        QByteArray step;
    } forms[] = {{"outer and nested path", outerAndNested},
                 {"nested path as JSON text", jsonText},
                 {"doubly nested path", doubly},
                 {"CallDynamicTool wrapping StrReplace", dynamic},
                 {"PiEdit", piEdit}};
    const QString blocked = QStringLiteral("mode_blocked");
    const QString ambiguous = QStringLiteral("ambiguous_arguments");
    // Each form gives three rows. Plan mode answers mode_blocked even with the grant; agent mode
    // answers ambiguous_arguments with or without it, so the conflict is refused before an ask is
    // opened.
    for (const auto &form : forms) {
        QTest::addRow("plan mode gate: %s", form.name) << "plan" << true << form.step << blocked << QString();
        QTest::addRow("approval ask: %s", form.name) << "agent" << false << form.step << ambiguous << QString();
        QTest::addRow("tool run: %s", form.name) << "agent" << true << form.step << ambiguous << QString();
    }
    // Read one way, a wrapper beside the path is the call's rest, and the
    // card names the file the tool would edit.
    QTest::newRow("approval ask: path beside the rest nested")
        << "agent" << false
        << QByteArray(R"({"tool":"StrReplace","input":{"path":"src/b.cpp","arguments":{"old_string":"old","new_string":"new"}}})")
        << QString() << "src/b.cpp";
}

void TestRivodeEditModes::nestedArgumentsReadOneWay()
{
    QFETCH(QString, mode);
    QFETCH(bool, granted);
    QFETCH(QByteArray, step);
    QFETCH(QString, code);
    QFETCH(QString, askPath);
    Fixture f;
    QVERIFY(f.ok);
    writeFile(f.path(QStringLiteral("src/b.cpp")), "old\n");
    // Both files contain "old", so an edit landing on either path would find its text and show up
    // in the final comparisons.
    writeFile(f.path(QStringLiteral("notes.md")), "old\n");

    const QString tag = QString::fromLatin1(QTest::currentDataTag());
    const QString conversation = QStringLiteral("conv-nested-") + tag;
    // Granted in every row so that this permission raises no ask of its own; fs.write alone
    // varies.
    QVERIFY(f.permissions.grantForConversation(QStringLiteral("network.access"), conversation));
    if (granted)
        QVERIFY(f.permissions.grantForConversation(QStringLiteral("fs.write"), conversation));
    const QJsonObject parsed = QJsonDocument::fromJson(step).object();
    QVERIFY(!parsed.isEmpty());
    // StrReplace is allowed next to the row's own tool because the CallDynamicTool form names it
    // as the inner tool.
    const QJsonObject input{{QStringLiteral("provider"), QStringLiteral("scripted")},
                            {QStringLiteral("prompt"), QStringLiteral("do it")},
                            {QStringLiteral("plan"), QJsonArray{parsed}},
                            {QStringLiteral("conversation_id"), conversation},
                            {QStringLiteral("mode"), mode},
                            {QStringLiteral("allowed_tools"),
                             QJsonArray{parsed.value(QStringLiteral("tool")), QStringLiteral("StrReplace")}}};
    QSignalSpy finished(&f.engine, &AgentEngine::finished);
    f.engine.start(QStringLiteral("m-") + tag, input);
    // A run held on an ask does not finish, so either outcome ends the wait.
    QTRY_VERIFY_WITH_TIMEOUT(finished.size() == 1 || !f.permissions.pendingAsks().isEmpty(), 10000);

    const QList<PermissionAsk> asks = f.permissions.pendingAsks();
    if (askPath.isEmpty()) {
        // The message checks for an empty list itself, since the macro may evaluate it even when
        // the condition holds. With no asks, the wait above can only have ended on finished, so
        // first() below has an entry.
        QVERIFY2(asks.isEmpty(), qPrintable(asks.isEmpty() ? QString() : asks.first().context.value("path").toString()));
        QCOMPARE(finished.first().at(2).toJsonObject().value(QStringLiteral("error_code")).toString(), code);
    } else {
        QCOMPARE(asks.size(), 1);
        const QJsonObject context = asks.first().context;
        QCOMPARE(context.value(QStringLiteral("path")).toString(), askPath);
        // The ask carries the arguments flattened: path came from the outer level and old_string
        // from the wrapper, yet both are read from one object.
        QCOMPARE(context.value(QStringLiteral("arguments")).toObject().value(QStringLiteral("path")).toString(), askPath);
        QCOMPARE(context.value(QStringLiteral("arguments")).toObject().value(QStringLiteral("old_string")).toString(),
                 QStringLiteral("old"));
        // Nothing answers the ask, so the waiting run is ended by the same id it was started with.
        f.engine.cancel(QStringLiteral("m-") + tag);
    }
    // Holds for every row: refused runs and the one still awaiting approval must leave both files
    // as seeded.
    QCOMPARE(readAll(f.path(QStringLiteral("src/b.cpp"))), QByteArray("old\n"));
    QCOMPARE(readAll(f.path(QStringLiteral("notes.md"))), QByteArray("old\n"));
}

// The Q_OBJECT class lives in a .cpp file, so its generated moc code has to be included after it
// for the link to succeed.
VORLEX_TEST_MAIN(TestRivodeEditModes)
#include "tst_rivodeeditmodes.moc"
