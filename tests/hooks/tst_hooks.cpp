/*
 * Runs HooksService against real shell commands and checks which hooks are loaded, which need
 * approval and how their answers turn into a result. Tests of the configuration write hooks.json
 * files under the home or workspace folder, wait for a reload and then look at the tables or call
 * run(); tests of a single command's behaviour pass it straight to runOne(), with no file or
 * approval involved. What a hook did is seen through files it writes in a scratch folder. Home
 * folders are emptied and temporary folders replaced before each test, so nothing carries over
 * between them.
 */
#include "core/app/applog.h"
#include "core/hooks/hookcommand_win.h"
#include "core/hooks/hooksservice.h"
#include "core/settings/settingsfile.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/closedstandardstreams.h"
#include "tests/support/plantedfile.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <sys/types.h>

namespace {
// Builds a file with one event and its commands in the given order, for example
// {"hooks":{"beforeToolCall":[{"command":"true"}]}}. The order matters to tests that check which
// hook ran or answered first.
QByteArray hooksJson(const QString &event, const QStringList &commands)
{
    QJsonArray entries;
    for (const QString &c : commands)
        entries.append(QJsonObject{{QStringLiteral("command"), c}});
    return QJsonDocument(QJsonObject{{QStringLiteral("hooks"), QJsonObject{{event, entries}}}}).toJson();
}

// Empty parts are dropped because echo ends its output with a line feed: "ran\nran\n" gives two
// entries, not three.
QStringList readLines(const QString &path)
{
    return QString::fromUtf8(readAll(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Makes the text one literal word for a POSIX shell. Inside single quotes nothing can be escaped,
// so each quote ends the string, adds an escaped quote and opens a new string: it's becomes
// 'it'\''s'.
QString shellQuote(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// An event whose hooks can block: a denial, exit code 2, a timeout or a failed start gives a
// result that is not allowed.
const QString kBefore = QStringLiteral("beforeToolCall");

// The files are read off the thread: waits until the table is in place.
bool reloadAndWait(HooksService &hooks)
{
    // The spy is connected before reload() so the signal cannot slip by. wait() counts signals
    // that arrive while it runs, so this relies on reloaded coming through the event loop and not
    // from inside reload().
    QSignalSpy done(&hooks, &HooksService::reloaded);
    hooks.reload();
    return done.wait(10000);
}

// A refused approval returns false at once, as the && then skips the wait of up to ten seconds. On
// success the table has been rebuilt by the time this returns.
bool approveAndWait(HooksService &hooks, const QString &path, const QString &sha256)
{
    QSignalSpy done(&hooks, &HooksService::reloaded);
    return hooks.approveWorkspaceHooks(path, sha256) && done.wait(10000);
}
}

// Qt Test runs the private slots as tests, in the order of declaration. A slot ending in _data
// fills the table for the test of the same name, which then runs once for each row.
class TestHooks : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void noConfigurationRunsNothing();
    void eventNamesForTools_data();
    void eventNamesForTools();
    void userFilesAccumulate();
    void badEntriesAreSkipped();
    void workspaceHooksNeedApproval();
    void onlySmallRegularFilesAreRead_data();
    void onlySmallRegularFilesAreRead();
    void approvalFollowsTheFileContent();
    void approvalIsRememberedInTheStore();
    void answers_data();
    void answers();
    void slowHookIsKilledWithItsChildren();
    void slowHookOnAnAfterEventDoesNotBlock();
    void floodingHookIsStopped_data();
    void floodingHookIsStopped();
    void hookThatCannotStartBlocksABeforeEvent();
    void firstBlockingHookWins();
    void laterContextWins();
    void payloadAndWorkingDirectory();
    void payloadReachesTheHookWithStandardStreamsClosed_data();
    void payloadReachesTheHookWithStandardStreamsClosed();
    void cmdLinesForWindows_data();
    void cmdLinesForWindows();

private:
    QString home() const { return QDir::homePath(); }
    // Lies in the scratch folder, which is new for each test and row, so a count of its lines
    // covers the current test alone.
    QString log() const { return m_scratch->filePath(QStringLiteral("log")); }

    // Held by pointer so that init() can put a fresh folder in place for each test.
    std::unique_ptr<QTemporaryDir> m_scratch;
    // Apart from the scratch folder, so that a test can delete the workspace and files written by
    // hooks stay out of it.
    std::unique_ptr<QTemporaryDir> m_workspaceDir;
};

// Qt Test calls this before each test and each data row. The two folders under home are deleted
// with all they hold, so the home folder must be one that exists for the tests. A failed check
// here makes Qt Test skip the test function.
void TestHooks::init()
{
    QDir(home() + QStringLiteral("/.vorlex")).removeRecursively();
    QDir(home() + QStringLiteral("/.rivode")).removeRecursively();
    m_scratch = std::make_unique<QTemporaryDir>();
    m_workspaceDir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_scratch->isValid());
    QVERIFY(m_workspaceDir->isValid());
}

// Runs after the test's own services have left scope. Resetting the pointers removes both folders
// from disk.
void TestHooks::cleanup()
{
    m_scratch.reset();
    m_workspaceDir.reset();
}

// The workspace service exists but has no folder open, so just the two files under home are looked
// at. An event without hooks is allowed, with neither reason nor output.
void TestHooks::noConfigurationRunsNothing()
{
    WorkspaceService ws(nullptr);
    HooksService hooks(&ws);
    QVERIFY(reloadAndWait(hooks));
    QVERIFY(hooks.registeredEvents().isEmpty());
    QCOMPARE(hooks.commandCount(), 0);
    QCOMPARE(hooks.configPaths(), (QStringList{home() + QStringLiteral("/.vorlex/hooks.json"),
                                               home() + QStringLiteral("/.rivode/hooks.json")}));
    const HooksService::HookResult r = hooks.run(kBefore, {});
    QVERIFY(r.allowed);
    QVERIFY(r.reason.isEmpty());
    QVERIFY(r.output.isEmpty());
}

// The names on both sides are exact. Read has a before-event of its own but shares the general
// after-event, and a name the mapping does not know, even one that differs in case alone, falls
// back to the general pair.
void TestHooks::eventNamesForTools_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::newRow("Read") << "Read" << "beforeReadFile" << "afterToolCall";
    QTest::newRow("Shell") << "Shell" << "beforeShellExecution" << "afterShellExecution";
    QTest::newRow("ApplyAgentDiff") << "ApplyAgentDiff" << "beforeFileEdit" << "afterFileEdit";
    QTest::newRow("EditNotebook") << "EditNotebook" << "beforeFileEdit" << "afterFileEdit";
    QTest::newRow("CallDynamicTool") << "CallDynamicTool" << "beforeMCPExecution" << "afterMCPExecution";
    QTest::newRow("lower-case shell is another tool") << "shell" << "beforeToolCall" << "afterToolCall";
    QTest::newRow("fs.read") << "fs.read" << "beforeToolCall" << "afterToolCall";
}

void TestHooks::eventNamesForTools()
{
    QFETCH(QString, tool);
    QTEST(HooksService::beforeEventForTool(tool), "before");
    QTEST(HooksService::afterEventForTool(tool), "after");
}

// The same command stands in both files and has to run twice: the lists are joined, and equal
// commands are not merged.
void TestHooks::userFilesAccumulate()
{
    const QString command = QStringLiteral("echo ran >> %1").arg(shellQuote(log()));
    writeFile(home() + QStringLiteral("/.vorlex/hooks.json"), hooksJson(kBefore, {command}));
    writeFile(home() + QStringLiteral("/.rivode/hooks.json"), hooksJson(kBefore, {command}));
    HooksService hooks(nullptr);
    QVERIFY(reloadAndWait(hooks));
    QCOMPARE(hooks.registeredEvents(), QStringList{kBefore});
    QCOMPARE(hooks.commandCount(), 2);
    QVERIFY(hooks.run(kBefore, {}).allowed);
    QCOMPARE(readLines(log()), (QStringList{"ran", "ran"}));
    // Nothing is registered for this event, so the log must keep its two lines.
    QVERIFY(hooks.run(QStringLiteral("afterToolCall"), {}).allowed);
    QCOMPARE(readLines(log()).size(), 2);
}

// Of the five entries just the last has a string that is not blank, so the count is 1. sessionEnd
// holds an object where a list is expected and afterToolCall an empty list, so neither event is
// registered. The second file is not JSON at all and must not cost the first one its hooks.
void TestHooks::badEntriesAreSkipped()
{
    writeFile(home() + QStringLiteral("/.vorlex/hooks.json"),
              R"({"hooks":{"beforeToolCall":[{"command":"   "},{"command":7},"text",{"other":"x"},{"command":" true "}],
                 "sessionEnd":{"command":"true"}, "afterToolCall":[]}})");
    writeFile(home() + QStringLiteral("/.rivode/hooks.json"), "{not json");
    HooksService hooks(nullptr);
    QVERIFY(reloadAndWait(hooks));
    QCOMPARE(hooks.registeredEvents(), QStringList{kBefore});
    QCOMPARE(hooks.commandCount(), 1);
}

// Follows a workspace file from found to approved, beside a user file that needs no approval. The
// two commands write different words, so the log tells which of them ran and in what order.
void TestHooks::workspaceHooksNeedApproval()
{
    WorkspaceService ws(nullptr);
    QVERIFY(ws.open(m_workspaceDir->path()).ok);
    // Built from ws.root() and not from the temporary folder's path, because the service's report
    // is compared with it as text and the two may differ where links are involved.
    const QString wsFile = ws.root() + QStringLiteral("/.vorlex/hooks.json");
    writeFile(home() + QStringLiteral("/.vorlex/hooks.json"),
              hooksJson(kBefore, {QStringLiteral("echo user >> %1").arg(shellQuote(log()))}));
    writeFile(wsFile, hooksJson(kBefore, {QStringLiteral("echo workspace >> %1").arg(shellQuote(log()))}));

    HooksService hooks(&ws);
    QSignalSpy needApproval(&hooks, &HooksService::workspaceHooksNeedApproval);
    QStringList logLines;
    // Context object of the connection. It is declared after logLines and so destroyed before it,
    // which ends the connection while the list the lambda writes to still exists.
    QObject sink;
    connect(AppLog::instance(), &AppLog::lineAppended, &sink,
            [&logLines](const QString &, const QString &line) { logLines << line; });

    QVERIFY(reloadAndWait(hooks));
    // Two files under home and two in the workspace, now that a folder is open.
    QCOMPARE(hooks.configPaths().size(), 4);
    // Just the user's command is in the table; the workspace file is announced once, logged with
    // its path and kept as pending.
    QCOMPARE(hooks.commandCount(), 1);
    QCOMPARE(needApproval.count(), 1);
    QVERIFY(logLines.join(QLatin1Char('\n')).contains(QStringLiteral("workspace hooks not approved")));
    QVERIFY(logLines.join(QLatin1Char('\n')).contains(wsFile));
    const QList<HooksService::PendingApproval> pending = hooks.pendingApprovals();
    QCOMPARE(pending.size(), 1);
    QCOMPARE(pending.first().path, wsFile);
    // SHA-256 has 32 bytes, which makes 64 hex digits.
    QCOMPARE(pending.first().sha256.size(), 64);
    QCOMPARE(pending.first().commands.size(), 1);

    QVERIFY(hooks.run(kBefore, {}).allowed);
    QCOMPARE(readLines(log()), QStringList{"user"});

    // A hash other than the one of the pending file is refused, and the file stays pending for the
    // real approval that follows.
    QVERIFY(!hooks.approveWorkspaceHooks(wsFile, QString(64, QLatin1Char('0'))));
    QVERIFY(approveAndWait(hooks, wsFile, pending.first().sha256));
    QCOMPARE(hooks.commandCount(), 2);
    QVERIFY(hooks.pendingApprovals().isEmpty());
    QVERIFY(hooks.run(kBefore, {}).allowed);
    // The first "user" is from the run before approval. The second run adds "user" and then
    // "workspace", so hooks from home run ahead of those of the workspace.
    QCOMPARE(readLines(log()), (QStringList{"user", "user", "workspace"}));
}

// An empty error marks the row in which the file has to load; the other rows name the text
// expected in the log.
void TestHooks::onlySmallRegularFilesAreRead_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error");
    QTest::newRow("link to /dev/zero") << QStringLiteral("zero") << QStringLiteral("not a regular file");
    QTest::newRow("named pipe no one writes to") << QStringLiteral("fifo") << QStringLiteral("not a regular file");
    QTest::newRow("regular file over 1 MiB") << QStringLiteral("huge") << QStringLiteral("larger than 1 MiB");
    QTest::newRow("normal file loads") << QStringLiteral("normal") << QString();
}

void TestHooks::onlySmallRegularFilesAreRead()
{
    QFETCH(QString, kind);
    QFETCH(QString, error);
    WorkspaceService ws(nullptr);
    QVERIFY(ws.open(m_workspaceDir->path()).ok);
    const QString wsFile = ws.root() + QStringLiteral("/.vorlex/hooks.json");
    // The folder has to exist before plantFile() puts something of the given kind at the path.
    QVERIFY(QDir().mkpath(QFileInfo(wsFile).absolutePath()));
    const QByteArray json = hooksJson(kBefore, {QStringLiteral("true")});
    plantFile(wsFile, kind, json);
    // A failed check inside a called function returns from that function alone, so the test has to
    // stop itself here.
    if (QTest::currentTestFailed())
        return;

    HooksService hooks(&ws);
    QStringList logLines;
    QObject sink;
    connect(AppLog::instance(), &AppLog::lineAppended, &sink,
            [&logLines](const QString &, const QString &line) { logLines << line; });
    QSignalSpy done(&hooks, &HooksService::reloaded);
    hooks.reload();
    // A pipe must not hold the reader until someone writes to it.
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 10000);
    // The file that loads shows up as pending, not as a command, because nobody has approved it. A
    // rejected file must not be offered for approval at all.
    QCOMPARE(hooks.pendingApprovals().size(), error.isEmpty() ? 1 : 0);
    const QString logged = logLines.join(QLatin1Char('\n'));
    if (error.isEmpty())
        QVERIFY2(!logged.contains(QStringLiteral("hooks file not read")), qPrintable(logged));
    else
        QVERIFY2(logged.contains(QStringLiteral("hooks file not read: %1: %2").arg(wsFile, error)), qPrintable(logged));
}

// An approval is bound to the content of the file, not to its path.
void TestHooks::approvalFollowsTheFileContent()
{
    WorkspaceService ws(nullptr);
    QVERIFY(ws.open(m_workspaceDir->path()).ok);
    const QString wsFile = ws.root() + QStringLiteral("/.rivode/hooks.json");
    writeFile(wsFile, hooksJson(kBefore, {QStringLiteral("true")}));
    HooksService hooks(&ws);
    QVERIFY(reloadAndWait(hooks));
    const QString sha = hooks.pendingApprovals().value(0).sha256;
    QVERIFY(approveAndWait(hooks, wsFile, sha));
    QCOMPARE(hooks.commandCount(), 1);

    // The repository changes its hooks after approval: nothing of it runs until approved again.
    writeFile(wsFile, hooksJson(kBefore, {QStringLiteral("true"), QStringLiteral("echo sneaky")}));
    QVERIFY(reloadAndWait(hooks));
    // Even the first command, unchanged since the approval, is gone: the file counts as a whole,
    // and one added entry sends all of it back to pending.
    QCOMPARE(hooks.commandCount(), 0);
    QCOMPARE(hooks.pendingApprovals().size(), 1);
    QVERIFY(hooks.pendingApprovals().first().sha256 != sha);

    // A file edited between showing and approving is refused.
    const QString shown = hooks.pendingApprovals().first().sha256;
    // There is no reload between this write and the approval. The hash is still the one in the
    // pending list, so the refusal shows that the file on disk is compared as well.
    writeFile(wsFile, hooksJson(kBefore, {QStringLiteral("echo other")}));
    QVERIFY(!hooks.approveWorkspaceHooks(wsFile, shown));
    QCOMPARE(hooks.commandCount(), 0);
}

// Three services look at the same workspace file in turn: one approves it with a store, one reads
// that store afresh, and one has no store.
void TestHooks::approvalIsRememberedInTheStore()
{
    WorkspaceService ws(nullptr);
    QVERIFY(ws.open(m_workspaceDir->path()).ok);
    const QString wsFile = ws.root() + QStringLiteral("/.vorlex/hooks.json");
    writeFile(wsFile, hooksJson(kBefore, {QStringLiteral("true")}));
    const QString file = m_scratch->filePath(QStringLiteral("settings.ini"));
    {
        // The store is declared first and so outlives the service that holds a pointer to it. Both
        // end with the block, before the file is opened again.
        SettingsFile store(file);
        HooksService hooks(&ws);
        hooks.setApprovalStore(&store);
        QVERIFY(reloadAndWait(hooks));
        QVERIFY(approveAndWait(hooks, wsFile, hooks.pendingApprovals().value(0).sha256));
    }
    // The approval is in the file once the store that took it has ended.
    SettingsFile store(file);
    HooksService again(&ws);
    // Set before the reload, since that is when files are sorted into approved and pending.
    again.setApprovalStore(&store);
    QVERIFY(reloadAndWait(again));
    QCOMPARE(again.commandCount(), 1);
    QVERIFY(again.pendingApprovals().isEmpty());

    // The file on disk is the same, yet without a store nothing is approved, so the approval lives
    // in the store and not in state shared between services.
    HooksService withoutStore(&ws);
    QVERIFY(reloadAndWait(withoutStore));
    QCOMPARE(withoutStore.commandCount(), 0);
}

// Each row pairs an event and a command with the decision and the reason text it has to give. An
// empty reason is compared too, so a row with "" also checks that no text is made up.
void TestHooks::answers_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<QString>("reason");

    // printf with %s prints the JSON as it stands, so percent signs and backslashes in it are not
    // interpreted. The text sits in single quotes and must not contain one itself.
    const auto say = [](const char *json) { return QStringLiteral("printf '%s' '%1'").arg(QLatin1String(json)); };
    QTest::newRow("deny with user_message") << kBefore << say(R"({"permission":"deny","user_message":"no way"})")
                                            << false << "no way";
    QTest::newRow("deny with message") << kBefore << say(R"({"permission":"deny","message":"not now"})") << false
                                       << "not now";
    QTest::newRow("deny without text") << kBefore << say(R"({"permission":"deny"})") << false << "";
    // The value is compared with its case, so "Deny" is no denial, and its message is not passed
    // on either.
    QTest::newRow("Deny in capitals has no effect") << kBefore << say(R"({"permission":"Deny","message":"m"})")
                                                    << true << "";
    QTest::newRow("ask passes its message on") << kBefore << say(R"({"permission":"ask","message":"careful"})")
                                               << true << "careful";
    // Exit code 3 does not block, and the answer already printed still counts: the message comes
    // through.
    QTest::newRow("ask then a failing exit still passes")
        << kBefore << say(R"({"permission":"ask","user_message":"careful"})") + QStringLiteral("; exit 3") << true
        << "careful";
    // The explicit true outweighs the denial, but the message stays as the reason of an allowed
    // result. A reason alone therefore does not mean that a hook blocked.
    QTest::newRow("continue true lifts a deny")
        << kBefore << say(R"({"permission":"deny","message":"x","continue":true})") << true << "x";
    QTest::newRow("continue false alone blocks") << kBefore << say(R"({"continue":false})") << false << "";
    // Just the boolean false blocks; the string "false" is ignored.
    QTest::newRow("continue as a string does not block") << kBefore << say(R"({"continue":"false"})") << true << "";
    QTest::newRow("exit 2 with a line on standard error")
        << kBefore << QStringLiteral("echo 'blocked by policy' >&2; exit 2") << false << "blocked by policy";
    QTest::newRow("exit 2 with nothing on standard error") << kBefore << QStringLiteral("exit 2") << false
                                                           << "Hook exited with code 2";
    // Exit code 2 blocks before-events. After an event, or at the start of a session, it leaves
    // the result allowed and without a reason, while beforeSubmitPrompt blocks although it belongs
    // to no tool.
    QTest::newRow("exit 2 on an after-event") << "afterToolCall" << QStringLiteral("exit 2") << true << "";
    QTest::newRow("exit 2 on sessionStart") << "sessionStart" << QStringLiteral("exit 2") << true << "";
    QTest::newRow("exit 2 on beforeSubmitPrompt") << "beforeSubmitPrompt" << QStringLiteral("exit 2") << false
                                                  << "Hook exited with code 2";
    // An array followed by plain text is not a JSON object, so the output is ignored and the event
    // goes on.
    QTest::newRow("output that is no JSON object") << kBefore << QStringLiteral("echo '[1,2]'; echo hello") << true
                                                   << "";
    // The script reads its input to the end before it answers, so its stdin has to be closed after
    // the payload or it would hang in cat.
    QTest::newRow("deny JSON from a script that exits 0")
        << kBefore << QStringLiteral("cat >/dev/null; echo '{\"permission\":\"deny\",\"user_message\":\"read it\"}'")
        << false << "read it";
}

void TestHooks::answers()
{
    QFETCH(QString, event);
    QFETCH(QString, command);
    // No workspace service is needed: runOne() takes the command directly, so no file is read and
    // no reload is waited for.
    HooksService hooks(nullptr);
    const HooksService::HookResult r = hooks.runOne({command}, event, {{QStringLiteral("tool_name"), "Shell"}});
    QTEST(r.allowed, "allowed");
    QTEST(r.reason, "reason");
}

// The shell puts a sleep in the background, writes its process id to a file and waits. Killing the
// shell alone would leave the sleep running for a minute, so the test looks at the child and not
// at the shell.
void TestHooks::slowHookIsKilledWithItsChildren()
{
    const QString pidFile = m_scratch->filePath(QStringLiteral("child.pid"));
    const QString command = QStringLiteral("sleep 60 & echo $! > %1; wait").arg(shellQuote(pidFile));
    HooksService hooks(nullptr);
    // The limit of 300 ms is far below the 60 s of the sleep, so the hook can end by timeout
    // alone.
    const HooksService::HookResult r = hooks.runOne({command}, kBefore, {}, 300);
    QVERIFY(!r.allowed);
    QCOMPARE(r.reason, QStringLiteral("Hook timed out: %1").arg(command));

    const QStringList pid = readLines(pidFile);
    QCOMPARE(pid.size(), 1);
    const pid_t child = pid_t(pid.first().toLongLong());
    // Unreadable text converts to 0, and since /proc/0 does not exist, the check below would then
    // pass without having looked at a process. In the stat line the state is the third field,
    // counted from 0 as section 2: "1234 (sleep) Z 1" gives Z.
    QVERIFY(child > 0);
    // Killed children linger as zombies of init for a moment; /proc shows their state.
    QTRY_VERIFY(!QFile::exists(QStringLiteral("/proc/%1").arg(child))
                || readLines(QStringLiteral("/proc/%1/stat").arg(child)).value(0).section(QLatin1Char(' '), 2, 2)
                       == QLatin1String("Z"));
}

// The same timeout as for a before-event, but the action is already done, so the result stays
// allowed and the timeout shows in the reason alone.
void TestHooks::slowHookOnAnAfterEventDoesNotBlock()
{
    writeFile(home() + QStringLiteral("/.vorlex/hooks.json"),
              hooksJson(QStringLiteral("afterToolCall"), {QStringLiteral("sleep 30")}));
    HooksService hooks(nullptr);
    QVERIFY(reloadAndWait(hooks));
    const HooksService::HookResult r = hooks.run(QStringLiteral("afterToolCall"), {}, 200);
    QVERIFY(r.allowed);
    QCOMPARE(r.reason, QStringLiteral("Hook timed out: sleep 30"));
}

// 8388608 bytes are 8 MiB, twice the cap named in the reason. In the first row the hook lingers
// for 30 s, past its limit of 20 s, so without the cap the reason would be a timeout. In the
// second, a closed output does not count as the end of the hook. In the third, stderr has to be
// drained without counting towards the cap, or the command would block on a full pipe and never
// get to its denial.
void TestHooks::floodingHookIsStopped_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<QString>("reason");
    QTest::newRow("8 MiB of output, then lingers") << "yes | head -c 8388608; sleep 30" << 20000
                                                   << "Hook output larger than 4 MiB: yes | head -c 8388608; sleep 30";
    QTest::newRow("closes its output, then lingers") << "exec >&-; sleep 30" << 500
                                                     << "Hook timed out: exec >&-; sleep 30";
    QTest::newRow("8 MiB on stderr, then denies")
        << "yes | head -c 8388608 >&2; echo '{\"permission\":\"deny\",\"user_message\":\"no\"}'" << 20000 << "no";
}

// Output is read as it comes and capped: a hook printing without end is
// stopped there, not kept in memory until its time is up.
void TestHooks::floodingHookIsStopped()
{
    QFETCH(QString, command);
    QFETCH(int, timeoutMs);
    HooksService hooks(nullptr);
    const HooksService::HookResult r = hooks.runOne({command}, kBefore, {}, timeoutMs);
    QVERIFY(!r.allowed);
    QTEST(r.reason, "reason");
}

// A hook that could not run has denied nothing, yet a before-event is blocked all the same, while
// sessionEnd goes on. Both report the same reason.
void TestHooks::hookThatCannotStartBlocksABeforeEvent()
{
    // A workspace folder removed while open leaves the hook without a working directory.
    WorkspaceService ws(nullptr);
    // The folder has to be there for open() to succeed, so it is removed after that.
    QVERIFY(ws.open(m_workspaceDir->path()).ok);
    QVERIFY(QDir(m_workspaceDir->path()).removeRecursively());
    HooksService hooks(&ws);
    const HooksService::HookResult before = hooks.runOne({QStringLiteral("true")}, kBefore, {}, 10000);
    QVERIFY(!before.allowed);
    QCOMPARE(before.reason, QStringLiteral("Hook failed to start: true"));
    const HooksService::HookResult after = hooks.runOne({QStringLiteral("true")}, QStringLiteral("sessionEnd"), {}, 10000);
    QVERIFY(after.allowed);
    QCOMPARE(after.reason, QStringLiteral("Hook failed to start: true"));
}

// Three hooks in order: the first gives context, the second denies, the third would write to the
// log. The denial ends the run, so the log stays empty, and the context already collected is
// dropped from the result.
void TestHooks::firstBlockingHookWins()
{
    writeFile(home() + QStringLiteral("/.vorlex/hooks.json"),
              hooksJson(kBefore, {QStringLiteral(R"(echo '{"additional_context":"first"}')"),
                                  QStringLiteral(R"(echo '{"permission":"deny","message":"second"}')"),
                                  QStringLiteral("echo third >> %1").arg(shellQuote(log()))}));
    HooksService hooks(nullptr);
    QVERIFY(reloadAndWait(hooks));
    const HooksService::HookResult r = hooks.run(kBefore, {});
    QVERIFY(!r.allowed);
    QCOMPARE(r.reason, QStringLiteral("second"));
    QVERIFY(r.output.isEmpty());
    QVERIFY(readLines(log()).isEmpty());
}

// Each part of the answer is merged by itself. The second hook's context replaces the first one's,
// whereas its missing message leaves the reason "a" in place. The context may be an object and is
// passed on as one.
void TestHooks::laterContextWins()
{
    writeFile(home() + QStringLiteral("/.vorlex/hooks.json"),
              hooksJson(kBefore, {QStringLiteral(R"(echo '{"additional_context":"first","permission":"ask","message":"a"}')"),
                                  QStringLiteral(R"(echo '{"additional_context":{"n":2}}')")}));
    HooksService hooks(nullptr);
    QVERIFY(reloadAndWait(hooks));
    const HooksService::HookResult r = hooks.run(kBefore, {});
    QVERIFY(r.allowed);
    QCOMPARE(r.reason, QStringLiteral("a"));
    QCOMPARE(r.output.value(QStringLiteral("additional_context")).toObject(), (QJsonObject{{"n", 2}}));
}

void TestHooks::payloadAndWorkingDirectory()
{
    WorkspaceService ws(nullptr);
    QVERIFY(ws.open(m_workspaceDir->path()).ok);
    const QString input = m_scratch->filePath(QStringLiteral("input.json"));
    const QString cwd = m_scratch->filePath(QStringLiteral("cwd"));
    HooksService hooks(&ws);
    // The payload brings its own hook_event_name. The service has to overwrite it with the real
    // event, so a hook can rely on that field, and leave the other fields as they are.
    const QJsonObject payload{{QStringLiteral("tool_name"), QStringLiteral("Read")},
                              {QStringLiteral("hook_event_name"), QStringLiteral("spoofed")},
                              {QStringLiteral("tool_input"), QJsonObject{{"path", "a.txt"}}}};
    // cat returns once its stdin is closed, so reaching pwd also shows that the payload was ended.
    // pwd -P prints the path with links resolved.
    const QString command = QStringLiteral("cat > %1; pwd -P > %2").arg(shellQuote(input), shellQuote(cwd));
    QVERIFY(hooks.runOne({command}, QStringLiteral("beforeReadFile"), payload).allowed);

    QFile f(input);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray raw = f.readAll();
    // The event arrives as a single line of compact JSON with no line feed at the end, which
    // matters to scripts that read it line by line.
    QVERIFY(!raw.contains('\n'));
    QJsonObject expected = payload;
    expected.insert(QStringLiteral("hook_event_name"), QStringLiteral("beforeReadFile"));
    QCOMPARE(QJsonDocument::fromJson(raw).object(), expected);
    QCOMPARE(readLines(cwd), QStringList{ws.root()});

    // Without a workspace the hook runs in the home folder. The redirection replaces the earlier
    // content of the file, so it again holds one line; the canonical path matches the resolved
    // links of pwd -P.
    HooksService homeHooks(nullptr);
    QVERIFY(homeHooks.runOne({QStringLiteral("pwd -P > %1").arg(shellQuote(cwd))}, kBefore, {}).allowed);
    QCOMPARE(readLines(cwd), QStringList{QFileInfo(home()).canonicalFilePath()});
}

// The numbers are file descriptors: 0 is stdin, 1 stdout, 2 stderr. A new descriptor takes the
// lowest free number, so with these closed the pipes made for a hook can land on 0 to 2
// themselves, where the child's own streams have to go.
void TestHooks::payloadReachesTheHookWithStandardStreamsClosed_data()
{
    QTest::addColumn<QList<int>>("closed");
    QTest::newRow("stdin closed") << QList<int>{0};
    QTest::newRow("stdin and stderr closed") << QList<int>{0, 2};
    QTest::newRow("all three closed") << QList<int>{0, 1, 2};
}

// Hooks run from a process lacking some of its standard streams still read
// the event on their stdin.
void TestHooks::payloadReachesTheHookWithStandardStreamsClosed()
{
    QFETCH(QList<int>, closed);
    const QString input = m_scratch->filePath(QStringLiteral("input.json"));
    QFile::remove(input);
    HooksService hooks(nullptr);
    const QJsonObject payload{{QStringLiteral("tool_name"), QStringLiteral("Read")}};
    // Declared outside the block so that the result outlives it. Just the hook runs while the
    // streams are closed; the checks, which may print, come after.
    HooksService::HookResult result;
    {
        ClosedStandardStreams streams(closed);
        result = hooks.runOne({QStringLiteral("cat > %1").arg(shellQuote(input))}, kBefore, payload);
    }
    QVERIFY2(result.allowed, qPrintable(result.reason));
    QJsonObject expected = payload;
    expected.insert(QStringLiteral("hook_event_name"), kBefore);
    QCOMPARE(QJsonDocument::fromJson(readAll(input)).object(), expected);
}

// With /s, cmd takes off the first and the last quote after /c and keeps all between them, so one
// added pair gives back the user's text: "check.cmd" runs check.cmd. /d keeps AutoRun commands out
// of it.
void TestHooks::cmdLinesForWindows_data()
{
    // The whole text inside one pair of quotes after the switches, every
    // character as the user wrote it: no \" and no doubled backslashes.
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("line");
    QTest::newRow("plain") << "check.cmd" << "/d /s /c \"check.cmd\"";
    // The line ends in two quotes, the user's own and the added one. Removing the outer pair
    // leaves both of the user's quoted parts whole.
    QTest::newRow("quoted program with spaces and a quoted argument")
        << "\"C:\\Program Files\\hooks\\check.cmd\" \"a b\""
        << "/d /s /c \"\"C:\\Program Files\\hooks\\check.cmd\" \"a b\"\"";
    QTest::newRow("chained with &&") << "lint && echo {\"continue\":true}"
                                    << "/d /s /c \"lint && echo {\"continue\":true}\"";
    QTest::newRow("a pipe") << "more | findstr /c:\"deny\"" << "/d /s /c \"more | findstr /c:\"deny\"\"";
    QTest::newRow("carets and percent signs kept") << "echo ^<x^> %USERPROFILE%"
                                                  << "/d /s /c \"echo ^<x^> %USERPROFILE%\"";
    // cmd does not take a backslash before a quote as an escape, so doubling it would change the
    // command.
    QTest::newRow("trailing backslash not doubled") << "dir C:\\" << "/d /s /c \"dir C:\\\"";
    QTest::newRow("an odd number of quotes") << "echo \"open" << "/d /s /c \"echo \"open\"";
    QTest::newRow("leading and trailing blanks kept") << "  echo x  " << "/d /s /c \"  echo x  \"";
}

// Compares text alone and starts no cmd, so nothing here depends on the commands in the rows being
// present.
void TestHooks::cmdLinesForWindows()
{
    QFETCH(QString, command);
    QFETCH(QString, line);
    QCOMPARE(QString::fromStdWString(hookCmdArguments(command.toStdWString())), line);
}

// The class with Q_OBJECT is declared in this .cpp file, so its moc file has to be included below
// it; without that the meta-object through which Qt Test finds the slots would be undefined.
VORLEX_TEST_MAIN(TestHooks)
#include "tst_hooks.moc"
