#include "core/settings/appsettings.h"
#include "core/shell/shellsessionservice.h"
#include "tests/support/processes.h"
#include "tests/support/testenv.h"
#include "tests/tasks/taskfixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

namespace {
// A terminal-ready fixture: open workspace and the permission granted.
struct TerminalFixture : TaskFixture {
    TerminalFixture()
    {
        ok = openWorkspace() && permissions.grant(QStringLiteral("terminal.execute"), QStringLiteral("session"));
    }

    QString run(const QJsonObject &input)
    {
        const TaskCreateResult r = create(QStringLiteral("terminal"), input);
        return r.ok ? r.task.id : QString();
    }

    bool ended(const QString &id) const
    {
        const QString s = statusOf(id);
        return s == QLatin1String("completed") || s == QLatin1String("failed") || s == QLatin1String("cancelled");
    }

    bool ok = false;
};

}

class TestTerminalTasks : public QObject {
    Q_OBJECT
private slots:
    void cleanup();

    void bothStreamsAndProgress();
    void taskKeepsItsOwnOutputBesideAShellSession();
    void nonZeroExitFails();
    void timeoutIsRaisedToMinimum();
    void stdinReachesTheCommand();
    void environment_data();
    void environment();
    void workingDirectory_data();
    void workingDirectory();
    void workingDirectoryCheckedAgainAtStart();
    void workingFolderWithNulRefused();
    void cancelRunningCommandKillsItsGroup();
    void cancelQueuedCommandNeverStarts();
    void outputIsCappedPerRun();

    void userRulesAndCallerPrefixes_data();
    void userRulesAndCallerPrefixes();

    void sandboxLevelFromSettings_data();
    void sandboxLevelFromSettings();
    void executorStartRefusals();

private:
    void setRules(const QStringList &allow, const QStringList &deny, bool denyNetwork);

    AppSettings m_settings;
};

void TestTerminalTasks::cleanup()
{
    m_settings.store()->remove(QStringLiteral("shell"));
    m_settings.store()->remove(QStringLiteral("prefs"));
}

void TestTerminalTasks::setRules(const QStringList &allow, const QStringList &deny, bool denyNetwork)
{
    SettingsFile *store = m_settings.store();
    store->setValue(QStringLiteral("shell/allowPrefixes"), allow.join(QLatin1Char('\n')));
    store->setValue(QStringLiteral("shell/extraDenyPatterns"), deny.join(QLatin1Char('\n')));
    store->setValue(QStringLiteral("shell/denyNetworkByDefault"), denyNetwork);
}

void TestTerminalTasks::bothStreamsAndProgress()
{
    TerminalFixture f;
    QVERIFY(f.ok);
    const QString id = f.run({{"command", "printf 'to out'; printf 'to err' >&2"}});
    QVERIFY(!id.isEmpty());
    QTRY_VERIFY(f.ended(id));
    QCOMPARE(f.statusOf(id), QStringLiteral("completed"));
    QCOMPARE(f.record(id).result, (QJsonObject{{"exit_code", 0}, {"stdout", "to out"}, {"stderr", "to err"},
                                               {"timed_out", false}, {"canceled", false}}));

    // Every chunk the executor passed on is one progress event of its length.
    QList<QPair<QString, int>> chunks;
    for (const BusEvent &e : f.eventsOf(id, QStringLiteral("terminal.output")))
        chunks.append({e.payload.value(QStringLiteral("stream")).toString(),
                       int(e.payload.value(QStringLiteral("chunk")).toString().size())});
    QList<QPair<QString, int>> progress;
    for (const BusEvent &e : f.eventsOf(id, QStringLiteral("task.progress")))
        progress.append({e.payload.value(QStringLiteral("stream")).toString(),
                         e.payload.value(QStringLiteral("bytes")).toInt()});
    QVERIFY(!chunks.isEmpty());
    QCOMPARE(progress, chunks);

    const BusEvent started = f.eventsOf(id, QStringLiteral("terminal.started")).first();
    QCOMPARE(started.payload.value(QStringLiteral("cwd")).toString(), f.root());
    QCOMPARE(started.payload.value(QStringLiteral("timeout_ms")).toInt(), 30000);
    QCOMPARE(f.typesOf(id).last(), QStringLiteral("task.completed"));
}

// An agent's shell session floods through the same executor while a task
// runs: the task's result is its own output as written, and the session's
// output makes no progress of any task.
void TestTerminalTasks::taskKeepsItsOwnOutputBesideAShellSession()
{
    TerminalFixture f;
    QVERIFY(f.ok);
    ShellSessionService sessions(f.terminal.get(), f.tasks.get(), &f.bus);
    QString error;
    const QString shell = sessions.startBackground(QStringLiteral("seq 1 300000"), f.root(), 0, &error);
    QVERIFY2(!shell.isEmpty(), qPrintable(error));
    const QString id = f.run({{"command", "printf 'a\\303\\251\\r\\n\\000'; seq 5 7; printf '\\360\\237\\230\\200' >&2"}});
    QVERIFY(!id.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(f.ended(id) && sessions.snapshot(shell).finished, 30000);
    QCOMPARE(f.statusOf(id), QStringLiteral("completed"));
    QCOMPARE(f.record(id).result.value(QStringLiteral("stdout")).toString(),
             QString::fromUtf8("a\xc3\xa9\r\n\0" "5\n6\n7\n", 12));
    QCOMPARE(f.record(id).result.value(QStringLiteral("stderr")).toString(), QStringLiteral("\U0001F600"));
    QVERIFY(sessions.snapshot(shell).stdoutText.endsWith(QLatin1String("\n299999\n300000\n")));
    QVERIFY(f.eventsOf(shell, QStringLiteral("task.progress")).isEmpty());
    QVERIFY(!f.eventsOf(id, QStringLiteral("task.progress")).isEmpty());
}

void TestTerminalTasks::nonZeroExitFails()
{
    TerminalFixture f;
    QVERIFY(f.ok);
    const QString id = f.run({{"command", "echo partial; exit 2"}});
    QTRY_VERIFY(f.ended(id));
    const TaskRecord r = f.record(id);
    QCOMPARE(r.status, TaskStatus::Failed);
    QCOMPARE(r.error, QStringLiteral("Command exited with code 2"));
    QCOMPARE(r.result.value(QStringLiteral("exit_code")).toInt(), 2);
    QCOMPARE(r.result.value(QStringLiteral("stdout")).toString(), QStringLiteral("partial\n"));
}

void TestTerminalTasks::timeoutIsRaisedToMinimum()
{
    TerminalFixture f;
    QVERIFY(f.ok);
    const QString id = f.run({{"command", "sleep 20"}, {"timeout_ms", 10}});
    QTRY_VERIFY_WITH_TIMEOUT(f.ended(id), 10000);
    const TaskRecord r = f.record(id);
    QCOMPARE(r.status, TaskStatus::Failed);
    QCOMPARE(r.error, QStringLiteral("Command timed out"));
    QCOMPARE(r.result.value(QStringLiteral("timed_out")), QJsonValue(true));
    QCOMPARE(r.result.value(QStringLiteral("canceled")), QJsonValue(false));
    QCOMPARE(f.eventsOf(id, QStringLiteral("terminal.started")).first().payload.value(QStringLiteral("timeout_ms")).toInt(),
             100);
}

void TestTerminalTasks::stdinReachesTheCommand()
{
    TerminalFixture f;
    QVERIFY(f.ok);
    const QString id = f.run({{"command", "cat"}, {"stdin", "first line\nsecond ünïcode"}});
    QTRY_VERIFY(f.ended(id));
    QCOMPARE(f.statusOf(id), QStringLiteral("completed"));
    QCOMPARE(f.record(id).result.value(QStringLiteral("stdout")).toString(), QStringLiteral("first line\nsecond ünïcode"));

    // Without stdin the command reads end of input at once instead of hanging.
    const QString empty = f.run({{"command", "cat; echo end"}});
    QTRY_VERIFY(f.ended(empty));
    QCOMPARE(f.record(empty).result.value(QStringLiteral("stdout")).toString(), QStringLiteral("end\n"));
}

void TestTerminalTasks::environment_data()
{
    QTest::addColumn<QJsonValue>("env");
    QTest::addColumn<QString>("expected");
    const QString path = qEnvironmentVariable("PATH");
    QTest::newRow("strings set, other values empty")
        << QJsonValue(QJsonObject{{"VX_A", "bar"}, {"VX_B", 5}, {"", "ignored"}}) << QStringLiteral("bar|-|") + path;
    QTest::newRow("empty object keeps the whole environment") << QJsonValue(QJsonObject()) << QStringLiteral("|+|") + path;
    // A name holding "=" would reach the shell as another variable: here the
    // wrapper's restore text, which it evaluates before the command.
    QTest::newRow("name holding = dropped")
        << QJsonValue(QJsonObject{{"VORLEX_SHELL_RESTORE=VX_A=evil;VX_B", "x"}})
        << QStringLiteral("|+|") + path;
    QTest::newRow("override replaces inherited value") << QJsonValue(QJsonObject{{"PATH", "/usr/bin:/bin"}})
                                                       << QStringLiteral("|+|/usr/bin:/bin");
}

void TestTerminalTasks::environment()
{
    QFETCH(QJsonValue, env);
    QFETCH(QString, expected);
    TerminalFixture f;
    QVERIFY(f.ok);
    const QString id = f.run({{"command", "printf '%s|%s|%s' \"$VX_A\" \"${VX_B+-}${VX_B-+}\" \"$PATH\""},
                              {"env", env}});
    QTRY_VERIFY(f.ended(id));
    QCOMPARE(f.statusOf(id), QStringLiteral("completed"));
    QCOMPARE(f.record(id).result.value(QStringLiteral("stdout")).toString(), expected);
    QCOMPARE(f.eventsOf(id, QStringLiteral("terminal.started")).first().payload.value(QStringLiteral("has_env_override")),
             QJsonValue(true));
}

void TestTerminalTasks::workingDirectory_data()
{
    QTest::addColumn<QJsonValue>("cwd");
    QTest::addColumn<QString>("relative");
    QTest::newRow("missing means the root") << QJsonValue() << QString();
    QTest::newRow("blank means the root") << QJsonValue(QStringLiteral("  ")) << QString();
    QTest::newRow("not a string means the root") << QJsonValue(7) << QString();
    QTest::newRow("sub folder") << QJsonValue(QStringLiteral("sub dir")) << QStringLiteral("/sub dir");
    QTest::newRow("dot dot that stays inside") << QJsonValue(QStringLiteral("sub dir/../sub dir/deep"))
                                               << QStringLiteral("/sub dir/deep");
    QTest::newRow("absolute inside") << QJsonValue(QStringLiteral("@root/sub dir")) << QStringLiteral("/sub dir");
}

void TestTerminalTasks::workingDirectory()
{
    QFETCH(QJsonValue, cwd);
    QFETCH(QString, relative);
    TerminalFixture f;
    QVERIFY(f.ok);
    QVERIFY(QDir(f.root()).mkpath(QStringLiteral("sub dir/deep")));
    QJsonObject input{{"command", "pwd -P"}};
    if (!cwd.isUndefined() && !cwd.isNull())
        input.insert(QStringLiteral("cwd"), cwd.isString() ? QJsonValue(cwd.toString().replace("@root", f.root())) : cwd);
    const QString id = f.run(input);
    QTRY_VERIFY(f.ended(id));
    QCOMPARE(f.statusOf(id), QStringLiteral("completed"));
    QCOMPARE(f.record(id).result.value(QStringLiteral("stdout")).toString(), f.root() + relative + QLatin1Char('\n'));
}

void TestTerminalTasks::workingDirectoryCheckedAgainAtStart()
{
    TerminalFixture f;
    QVERIFY(f.ok);
    const QString id = f.run({{"command", "true"}});
    QVERIFY(!id.isEmpty());
    // The workspace goes away before the task's first turn.
    f.workspace.close();
    QTRY_VERIFY(f.ended(id));
    QCOMPARE(f.statusOf(id), QStringLiteral("failed"));
    QCOMPARE(f.record(id).error, f.workspace.resolvePath(QStringLiteral("."), PathAccess::Read).message);
    QVERIFY(f.eventsOf(id, QStringLiteral("terminal.started")).isEmpty());
}

// Processes see the folder name cut at the NUL: "out" leads outside.
void TestTerminalTasks::workingFolderWithNulRefused()
{
    TerminalFixture f;
    QVERIFY(f.ok);
    QTemporaryDir outside;
    QVERIFY(QFile::link(outside.path(), f.root() + QStringLiteral("/out")));
    const TaskCreateResult r =
        f.create(QStringLiteral("terminal"),
                 {{"command", "touch planted"}, {"cwd", QStringLiteral("out") + QChar(u'\0')}});
    QVERIFY(!r.ok);
    QCOMPARE(r.code, QStringLiteral("invalid_path"));

    EventBus bus;
    TerminalExecutor executor(&bus);
    TerminalStartRequest request;
    request.taskId = QStringLiteral("nul");
    request.command = QStringLiteral("touch planted");
    request.workingDirectory = outside.path() + QChar(u'\0') + QStringLiteral("/inside");
    QString error;
    QVERIFY(!executor.start(request, &error));
    QVERIFY(error.startsWith(QLatin1String("invalid_path")));
    QVERIFY(!executor.isRunning(request.taskId));
    QVERIFY(!QFile::exists(outside.path() + QStringLiteral("/planted")));
}

void TestTerminalTasks::cancelRunningCommandKillsItsGroup()
{
    TerminalFixture f;
    QVERIFY(f.ok);
    const QString pidFile = f.root() + QStringLiteral("/child.pid");
    const QString id = f.run({{"command", "sleep 30 & echo $! > child.pid; wait"}});
    QTRY_VERIFY(QFile(pidFile).size() > 0);
    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const qint64 child = file.readAll().trimmed().toLongLong();
    QVERIFY(child > 0);

    const TaskActionResult r = f.tasks->cancelTask(id);
    QCOMPARE(r.task.status, TaskStatus::Running);
    QVERIFY(r.task.cancelRequested);
    QTRY_VERIFY(f.ended(id));
    const TaskRecord record = f.record(id);
    QCOMPARE(record.status, TaskStatus::Cancelled);
    QCOMPARE(record.result.value(QStringLiteral("canceled")), QJsonValue(true));
    QCOMPARE(record.result.value(QStringLiteral("timed_out")), QJsonValue(false));
    QCOMPARE(f.eventsOf(id, QStringLiteral("terminal.completed")).first().payload.value(QStringLiteral("error")).toString(),
             QStringLiteral("Command cancelled"));
    QTRY_VERIFY(processGone(child));
    QVERIFY(!f.terminal->isRunning(id));
}

void TestTerminalTasks::cancelQueuedCommandNeverStarts()
{
    TerminalFixture f;
    QVERIFY(f.ok);
    const QString id = f.run({{"command", "touch ran"}});
    QCOMPARE(f.tasks->cancelTask(id).task.status, TaskStatus::Cancelled);
    const QString after = f.run({{"command", "true"}});
    QTRY_VERIFY(f.ended(after));
    QVERIFY(f.eventsOf(id, QStringLiteral("terminal.started")).isEmpty());
    QVERIFY(!QFile::exists(f.root() + QStringLiteral("/ran")));
}

void TestTerminalTasks::outputIsCappedPerRun()
{
    TerminalFixture f;
    QVERIFY(f.ok);
    const QString id = f.run({{"command", "head -c 600000 /dev/zero | tr '\\000' a; echo late >&2"}});
    QTRY_VERIFY_WITH_TIMEOUT(f.ended(id), 20000);
    const QJsonObject result = f.record(id).result;
    QCOMPARE(result.value(QStringLiteral("stdout")).toString().size(), TerminalExecutor::kOutputCap);
    QCOMPARE(result.value(QStringLiteral("stderr")).toString(), QString());
    QCOMPARE(result.value(QStringLiteral("output_truncated")), QJsonValue(true));
    QCOMPARE(f.record(id).toJson().value(QStringLiteral("result")).toObject().value(QStringLiteral("output_truncated")),
             QJsonValue(true));
}

void TestTerminalTasks::userRulesAndCallerPrefixes_data()
{
    QTest::addColumn<QStringList>("userAllow");
    QTest::addColumn<QStringList>("userDeny");
    QTest::addColumn<bool>("denyNetwork");
    QTest::addColumn<QStringList>("callerAllow");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("deniedCode");

    const QStringList none;
    QTest::newRow("no rules at all") << none << none << false << none << "echo hi" << "";
    QTest::newRow("caller narrows an open list") << none << none << false << QStringList{"echo"} << "true"
                                                 << "command_not_allowlisted";
    QTest::newRow("caller list admits its commands") << none << none << false << QStringList{"echo"} << "echo hi"
                                                     << "";
    QTest::newRow("caller cannot widen the user list") << QStringList{"echo"} << none << false
                                                       << QStringList{"true"} << "true" << "command_not_allowlisted";
    QTest::newRow("caller cannot add to the user list") << QStringList{"echo"} << none << false
                                                        << QStringList{"echo", "true"} << "true"
                                                        << "command_not_allowlisted";
    QTest::newRow("longer caller prefix narrows") << QStringList{"echo"} << none << false << QStringList{"echo hi"}
                                                  << "echo bye" << "command_not_allowlisted";
    QTest::newRow("longer caller prefix admits") << QStringList{"echo"} << none << false << QStringList{"echo hi"}
                                                 << "echo hi there" << "";
    QTest::newRow("shorter caller prefix keeps the user's") << QStringList{"echo hi"} << none << false
                                                            << QStringList{"echo"} << "echo bye"
                                                            << "command_not_allowlisted";
    QTest::newRow("user list alone applies") << QStringList{"printf"} << none << false << none << "echo hi"
                                             << "command_not_allowlisted";
    QTest::newRow("user deny pattern applies") << none << QStringList{"forbidden"} << false << QStringList{"echo"}
                                               << "echo FORBIDDEN word" << "command_denied";
    QTest::newRow("invalid user pattern is skipped") << none << QStringList{"("} << false << none << "echo ok" << "";
    QTest::newRow("network setting applies") << none << none << true << QStringList{"echo"} << "echo fetch"
                                             << "network_permission_required";
    QTest::newRow("caller prefix matches whole words") << QStringList{"echo"} << none << false
                                                       << QStringList{"echo"} << "echoes" << "command_not_allowlisted";
    QTest::newRow("user prefix matches whole words") << QStringList{"ech"} << none << false << none << "echo hi"
                                                     << "command_not_allowlisted";
    QTest::newRow("second command rides on no prefix") << QStringList{"echo"} << none << false
                                                       << QStringList{"echo hi"} << "echo hi; touch x"
                                                       << "command_not_allowlisted";
    QTest::newRow("env is judged before the command") << QStringList{"echo"} << none << false << none
                                                      << "@env VX_A=1@echo hi" << "command_not_allowlisted";
    QTest::newRow("network allowed by setting") << none << none << false << QStringList{"echo"} << "echo fetch"
                                                << "";
}

void TestTerminalTasks::userRulesAndCallerPrefixes()
{
    QFETCH(QStringList, userAllow);
    QFETCH(QStringList, userDeny);
    QFETCH(bool, denyNetwork);
    QFETCH(QStringList, callerAllow);
    QFETCH(QString, command);
    QFETCH(QString, deniedCode);

    setRules(userAllow, userDeny, denyNetwork);
    TerminalFixture f;
    QVERIFY(f.ok);
    QJsonObject input{{"command", command}};
    // "@env NAME=value@command" sets one variable through the task's env.
    if (command.startsWith(QLatin1String("@env "))) {
        const QStringList parts = command.mid(5).split(QLatin1Char('@'));
        const QStringList assignment = parts.first().split(QLatin1Char('='));
        input = {{"command", parts.last()}, {"env", QJsonObject{{assignment.first(), assignment.last()}}}};
    }
    if (!callerAllow.isEmpty())
        input.insert(QStringLiteral("allow_prefixes"), QJsonArray::fromStringList(callerAllow + QStringList{"  "}));
    const QString id = f.run(input);
    QVERIFY(!id.isEmpty());
    QTRY_VERIFY(f.ended(id));

    const QList<BusEvent> denied = f.eventsOf(id, QStringLiteral("terminal.denied"));
    if (deniedCode.isEmpty()) {
        QCOMPARE(f.statusOf(id), QStringLiteral("completed"));
        QVERIFY(denied.isEmpty());
        return;
    }
    QCOMPARE(f.statusOf(id), QStringLiteral("failed"));
    QCOMPARE(denied.size(), 1);
    QCOMPARE(denied.first().payload.value(QStringLiteral("code")).toString(), deniedCode);
    QCOMPARE(f.record(id).error, denied.first().payload.value(QStringLiteral("message")).toString());
    QVERIFY(f.eventsOf(id, QStringLiteral("terminal.started")).isEmpty());
}

void TestTerminalTasks::sandboxLevelFromSettings_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("addressSpaceKb");
    QTest::newRow("soft by default") << QString() << "2097152";
    QTest::newRow("restricted") << "restricted" << "1048576";
    QTest::newRow("off keeps the inherited limit") << "off" << "";
}

void TestTerminalTasks::sandboxLevelFromSettings()
{
    QFETCH(QString, setting);
    QFETCH(QString, addressSpaceKb);
    if (!setting.isEmpty())
        m_settings.store()->setValue(QStringLiteral("shell/sandboxLevel"), setting);
    TerminalFixture f;
    QVERIFY(f.ok);
    const QString id = f.run({{"command", "ulimit -v; ulimit -n"}});
    QTRY_VERIFY(f.ended(id));
    QCOMPARE(f.statusOf(id), QStringLiteral("completed"));
    const QStringList lines = f.record(id).result.value(QStringLiteral("stdout")).toString().split(QLatin1Char('\n'));
    QVERIFY(lines.size() >= 2);
    if (addressSpaceKb.isEmpty()) {
        QVERIFY(lines.at(0) != QLatin1String("2097152") && lines.at(0) != QLatin1String("1048576"));
        return;
    }
    QCOMPARE(lines.at(0), addressSpaceKb);
    QCOMPARE(lines.at(1), QStringLiteral("256"));
}

void TestTerminalTasks::executorStartRefusals()
{
    EventBus bus;
    TerminalExecutor executor(&bus);
    QSignalSpy finished(&executor, &TerminalExecutor::finished);
    QString error;
    TerminalStartRequest request;
    request.taskId = QStringLiteral("k");
    request.command = QStringLiteral("  ");
    QVERIFY(!executor.start(request, &error));
    QCOMPARE(error, QStringLiteral("taskId and command are required"));

    request.command = QStringLiteral("sleep 20");
    QVERIFY(executor.start(request, &error));
    QVERIFY(executor.isRunning(QStringLiteral("k")));
    QVERIFY(!executor.start(request, &error));
    QCOMPARE(error, QStringLiteral("Terminal session already running for task"));

    executor.cancel(QStringLiteral("k"));
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(finished.first().at(0).toString(), QStringLiteral("k"));
    QCOMPARE(finished.first().at(2).toBool(), true);
    QCOMPARE(finished.first().at(4).toString(), QStringLiteral("Command cancelled"));
    QVERIFY(!executor.isRunning(QStringLiteral("k")));

    // A policy refusal starts nothing and says why on the bus.
    request.command = QStringLiteral("rm -rf /");
    m_settings.store()->setValue(QStringLiteral("prefs/terminal_ai_checks"), true);
    QVERIFY(!executor.start(request, &error));
    QCOMPARE(error, QStringLiteral("Command matched a denied dangerous pattern."));
    const QList<BusEvent> events = bus.eventsAfter(0, 100);
    QCOMPARE(events.last().type, QStringLiteral("terminal.denied"));
    QCOMPARE(events.last().payload.value(QStringLiteral("code")).toString(), QStringLiteral("command_denied"));
    QCOMPARE(finished.count(), 1);
}

VORLEX_TEST_MAIN(TestTerminalTasks)
#include "tst_terminaltasks.moc"
