/*
 * Checks the application object end to end, along with launch parsing, URL hand-over between
 * processes, the askpass dialog and the real program run as a child. Most tests drive the one
 * shared VorlexApp returned by app() and watch it through signal spies, log lines and bus events.
 * Qt Test runs the slots in the order they are declared and calls init() before each function and
 * data row, which resets launch, host mode and API state. Settings, open workspaces, permission
 * grants and files under the home directory get no call there, so a test that changes them must
 * put them back if later ones depend on them.
 */
#include "core/app/applog.h"
#include "core/crash/crashreporter.h"
#include "core/app/instanceguard.h"
#include "app/vorlexapp.h"
#include "core/app/windowlaunch.h"
#include "core/settings/securestore.h"
#include "ui/git/gitaskpassdialog.h"
#include "tests/support/fifogate.h"
#include "tests/support/guiticker.h"
#include "tests/support/plantedfile.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QLineEdit>
#include <QPushButton>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

// Qt Test finds the tests through the private slots, and a slot named with the suffix _data feeds
// rows to the slot of the same name. Declaration order matters because the application object is
// shared: headlessBootstrapArmsNoWatchdog() expects that no crash reporter exists yet, and
// workspaceChangeReloadsHooks() expects zero hook commands when it starts.
class TestApp : public QObject {
    Q_OBJECT
private slots:
    void init();

    void launchParse_data();
    void launchParse();
    void launchToArgs();
    void extractOpenUrl_data();
    void extractOpenUrl();

    void guardRoundTrip();
    void guardJoinsSplitUrl();
    void guardRefusesBlankAndAbsentServer();
    void guardRefusesSocketOfAnotherUser();
    void guardFallsBackWhenRuntimeDirIsShared();
    void handOverBetweenProcesses();
    void windowProcessTakesOverTheName();

    void askpassPrompt_data();
    void askpassPrompt();
    void askpassAnswerOnStdout_data();
    void askpassAnswerOnStdout();

    void busEventLogLines_data();
    void busEventLogLines();
    void localApiDisabledThenEnabled();
    void secondaryWindowNeverListens();
    void hostModeBindsLoopbackWithToken();
    void headlessBootstrapArmsNoWatchdog();
    void toolSetUpWaitsForTheFirstFrame_data();
    void toolSetUpWaitsForTheFirstFrame();
    void workspaceChangeReloadsHooks();
    void workspaceOpenLeavesUnreadableFilesAlone_data();
    void workspaceOpenLeavesUnreadableFilesAlone();
    void widgetsGetEveryServiceAndTheTheme();
    void agentRunsReachTheNotificationHub();
    void displayPreferencesReapplyTheTheme();
    void sshSessionsPublishOnTheApplicationBus();
    // Runs last: it switches the application to headless mode.
    void headlessLogsUnapprovedMcpServers();
    void tasksRunOnTheApplicationServices();
    void agentSignInCheckLeavesTheSecretStore();
    void requestWithoutTokenIsRefused_data();
    void requestWithoutTokenIsRefused();
};

namespace {
VorlexApp *app()
{
    return VorlexApp::instance();
}

// Relies on the signal's second argument being the whole log line. Cutting nine characters drops
// what stands before the closing bracket, which is why the expected texts begin with "] INFO". An
// empty spy gives an empty string, so a missing log line shows up as a failed comparison rather
// than a call to last() on an empty list.
QString lastLogMessage(const QSignalSpy &spy)
{
    return spy.isEmpty() ? QString() : spy.last().at(1).toString().mid(9);
}
}

// Runs before each data row as well as each plain test. A test that fails returns early and leaves
// its server listening or host mode on, so the reset is done here rather than at the end of the
// tests.
void TestApp::init()
{
    app()->localApiServer()->stop();
    app()->setWindowLaunch(WindowLaunch());
    app()->forceLocalApiEnabled(false);
    app()->setHostMode(false);
    app()->applyCliBindOverrides(QString(), 0);
}

void TestApp::launchParse_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("newWindow");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("connect");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("url");
    QTest::newRow("new window with folder") << QStringList{"prog", "--new-window", "--open-folder", "/tmp/x"} << true
                                            << "/tmp/x" << false << "" << "";
    // An option is not taken as the value of the one before it. "--new-window" after
    // "--open-folder" leaves the folder empty and still counts as an option of its own, hence true
    // in the first column.
    QTest::newRow("folder option without value") << QStringList{"prog", "--open-folder", "--new-window"} << true << ""
                                                 << false << "" << "";
    // The target is optional: the request to connect stands even when the next word starts with a
    // dash, and the target then stays empty.
    QTest::newRow("connect host with dash next") << QStringList{"prog", "--connect-host", "-x"} << false << "" << true
                                                 << "" << "";
    QTest::newRow("connect host with alias") << QStringList{"prog", "--connect-host", "box"} << false << "" << true
                                             << "box" << "";
    // The scan covers the first element too, so a list without a program name still yields its
    // URL.
    QTest::newRow("url first without program") << QStringList{"vorlex:plan/1"} << false << "" << false << ""
                                               << "vorlex:plan/1";
    QTest::newRow("upper-case scheme ignored") << QStringList{"prog", "VORLEX:x"} << false << "" << false << "" << "";
    QTest::newRow("file url becomes folder") << QStringList{"prog", "file:///srv/repo"} << false << "/srv/repo" << false
                                             << "" << "";
    // "file:" has no path, so it must not overwrite the "/a" set by the option before it.
    QTest::newRow("file url without path keeps folder")
        << QStringList{"prog", "--open-folder", "/a", "file:"} << false << "/a" << false << "" << "";
    QTest::newRow("open-url last is ignored") << QStringList{"prog", "--open-url"} << false << "" << false << "" << "";
    // parse() lets a later URL replace an earlier one, giving "vorlex:b" here. extractOpenUrl()
    // works the other way round and stops at its first match, so the two are not interchangeable.
    QTest::newRow("later option wins") << QStringList{"prog", "--open-url", "vorlex:a", "vorlex:b"} << false << ""
                                       << false << "" << "vorlex:b";
    QTest::newRow("empty list") << QStringList{} << false << "" << false << "" << "";
}

void TestApp::launchParse()
{
    QFETCH(QStringList, args);
    QFETCH(bool, newWindow);
    QFETCH(QString, folder);
    QFETCH(bool, connect);
    QFETCH(QString, target);
    QFETCH(QString, url);
    const WindowLaunch l = WindowLaunch::parse(args);
    QCOMPARE(l.newWindow, newWindow);
    QCOMPARE(l.openFolder, folder);
    QCOMPARE(l.connectHost, connect);
    QCOMPARE(l.connectHostTarget, target);
    QCOMPARE(l.openUrl, url);
    QCOMPARE(l.skipLocalApi(), newWindow);
    QCOMPARE(l.skipRestoreLastWorkspace(), newWindow || !folder.isEmpty() || connect);
}

void TestApp::launchToArgs()
{
    // Fields holding nothing but spaces count as unset, so neither the option nor its value is
    // written.
    WindowLaunch blank;
    blank.openFolder = QStringLiteral("  ");
    blank.openUrl = QStringLiteral(" ");
    QVERIFY(blank.toArgs().isEmpty());

    WindowLaunch full;
    full.newWindow = true;
    full.connectHost = true;
    full.openFolder = QStringLiteral("/p q");
    full.connectHostTarget = QStringLiteral("h");
    full.openUrl = QStringLiteral("vorlex:x");
    const QStringList args = full.toArgs();
    // The order of the options is part of the check. The folder "/p q" stays one list element with
    // its space and without quoting, as the arguments are passed on as a list and not through a
    // shell.
    QCOMPARE(args, (QStringList{"--new-window", "--open-folder", "/p q", "--connect-host", "h", "--open-url", "vorlex:x"}));
    // A program name is put in front to give the list the shape of a real command line; parsing it
    // must return the values that toArgs() wrote.
    const WindowLaunch back = WindowLaunch::parse(QStringList{"prog"} + args);
    QCOMPARE(back.openFolder, full.openFolder);
    QCOMPARE(back.connectHostTarget, full.connectHostTarget);
    QCOMPARE(back.openUrl, full.openUrl);
}

void TestApp::extractOpenUrl_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("url");
    QTest::newRow("plain url trimmed") << QStringList{"prog", "vorlex:go "} << "vorlex:go";
    // The option's value is trimmed before it is returned, and the plain URL after it is not
    // looked at.
    QTest::newRow("open-url option") << QStringList{"prog", "--open-url", " vorlex:a", "vorlex:b"} << "vorlex:a";
    QTest::newRow("first match wins") << QStringList{"prog", "vorlex:b", "--open-url", "vorlex:a"} << "vorlex:b";
    QTest::newRow("upper case is not a url") << QStringList{"prog", "Vorlex:x"} << "";
    QTest::newRow("none") << QStringList{"prog", "--new-window"} << "";
}

void TestApp::extractOpenUrl()
{
    QFETCH(QStringList, args);
    QFETCH(QString, url);
    QCOMPARE(WindowLaunch::extractOpenUrl(args), url);
}

void TestApp::guardRoundTrip()
{
    InstanceGuard guard;
    QVERIFY(guard.listen());
    // A second listen() on a guard that already listens must succeed as well, so callers may
    // repeat the call.
    QVERIFY(guard.listen());
    QVERIFY(InstanceGuard::serverName().startsWith(TestEnv::runtimeDir()));
    QSignalSpy spy(&guard, &InstanceGuard::openUrlReceived);
    // The spaces around the URL must be gone on arrival, while the non-ASCII letter must survive
    // the trip through the socket as bytes.
    QVERIFY(InstanceGuard::forwardOpenUrl(QStringLiteral("  vorlex:open?x=\u00e9  ")));
    // Sender and receiver share this thread, so the signal can arrive only while the event loop
    // runs; the retrying macro runs it between its checks.
    QTRY_COMPARE(spy.size(), 1);
    QCOMPARE(spy.first().first().toString(), QStringLiteral("vorlex:open?x=\u00e9"));
}

// Bytes on a local socket may arrive in pieces. The guard has to gather them and report one URL:
// reporting each read would give "vorlex:first-" and "half" as two signals, and both the count and
// the text would be wrong.
void TestApp::guardJoinsSplitUrl()
{
    InstanceGuard guard;
    QVERIFY(guard.listen());
    QSignalSpy spy(&guard, &InstanceGuard::openUrlReceived);
    QLocalSocket socket;
    socket.connectToServer(InstanceGuard::serverName());
    QVERIFY(socket.waitForConnected(10000));
    socket.write("vorlex:first-");
    socket.flush();
    // Let the receiver see the first half on its own before the rest arrives.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    socket.write("half");
    socket.flush();
    socket.disconnectFromServer();
    QTRY_COMPARE(spy.size(), 1);
    QCOMPARE(spy.first().first().toString(), QStringLiteral("vorlex:first-half"));
}

void TestApp::guardRefusesBlankAndAbsentServer()
{
    QVERIFY(!InstanceGuard::forwardOpenUrl(QStringLiteral("   ")));
    // Clears a socket file that an earlier test or run may have left, so the next call has no
    // server to reach and must report false instead of waiting.
    QLocalServer::removeServer(InstanceGuard::serverName());
    QVERIFY(!InstanceGuard::forwardOpenUrl(QStringLiteral("vorlex:x")));
    // A stale socket file with no server behind it.
    {
        QLocalServer stale;
        QVERIFY(stale.listen(InstanceGuard::serverName()));
        stale.close();
    }
    QVERIFY(!InstanceGuard::forwardOpenUrl(QStringLiteral("vorlex:x")));
    InstanceGuard guard;
    // A name on which forwarding has just failed must still be free for a new guard to take.
    QVERIFY(guard.listen());
}

// The server here is live and would accept a connection, and root is not held back by file
// permissions. What is left to make forwardOpenUrl() return false is the owner of the socket,
// which the test changes after listen() has created the file.
void TestApp::guardRefusesSocketOfAnotherUser()
{
    if (::getuid() != 0)
        QSKIP("needs root to hand the socket to another account");
    QLocalServer squatter;
    QLocalServer::removeServer(InstanceGuard::serverName());
    QVERIFY(squatter.listen(InstanceGuard::serverName()));
    QVERIFY(::chown(QFile::encodeName(InstanceGuard::serverName()).constData(), 65534, 65534) == 0);
    QVERIFY(!InstanceGuard::forwardOpenUrl(QStringLiteral("vorlex:secret")));
    QVERIFY(!squatter.hasPendingConnections());
}

void TestApp::guardFallsBackWhenRuntimeDirIsShared()
{
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    const QString shared = TestEnv::root() + QStringLiteral("/shared-runtime");
    // The mode that mkpath() gives depends on the process's umask, so it is set to 0777 explicitly
    // afterwards.
    QDir().mkpath(shared);
    ::chmod(QFile::encodeName(shared).constData(), 0777);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(shared));
    const QString name = InstanceGuard::serverName();
    // The variable is put back before the checks, because a failing QVERIFY returns at once and
    // would leave the later tests with the shared directory.
    qputenv("XDG_RUNTIME_DIR", saved);
    QVERIFY(!name.startsWith(shared));
    // The fallback name carries the user id, which keeps the names of different users apart. For
    // user id 1000 it ends in "VorlexGuiOpenUrl-1000".
    QVERIFY(name.endsWith(QStringLiteral("VorlexGuiOpenUrl-%1").arg(::getuid())));
}

void TestApp::handOverBetweenProcesses()
{
    InstanceGuard guard;
    QVERIFY(guard.listen());
    QSignalSpy spy(&guard, &InstanceGuard::openUrlReceived);
    QProcess child;
    child.start(vorlexBinary(), {QStringLiteral("vorlex:connect/box")});
    QVERIFY(child.waitForStarted());
    // Polling the state keeps this process's event loop running, which the guard needs in order to
    // accept the child's connection while the child is still alive. A blocking wait would stop the
    // guard from answering.
    QTRY_COMPARE_WITH_TIMEOUT(child.state(), QProcess::NotRunning, 20000);
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    // The child ends by itself with code 0 once it has handed the URL over; it must not stay open
    // as a second program.
    QCOMPARE(child.exitCode(), 0);
    QTRY_COMPARE(spy.size(), 1);
    QCOMPARE(spy.first().first().toString(), QStringLiteral("vorlex:connect/box"));
}

void TestApp::windowProcessTakesOverTheName()
{
    // With any earlier socket file gone, the file that appears below must come from the child
    // process.
    QLocalServer::removeServer(InstanceGuard::serverName());
    QProcess window;
    window.start(vorlexBinary(), {QStringLiteral("--new-window")});
    QVERIFY(window.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(InstanceGuard::serverName()), 20000);
    // A socket file on disk does not prove that the program is serving it, so forwarding is tried
    // again until it succeeds or 20 seconds have passed.
    QTRY_VERIFY_WITH_TIMEOUT(InstanceGuard::forwardOpenUrl(QStringLiteral("vorlex:ping")), 20000);
    window.terminate();
    QVERIFY(window.waitForFinished(20000));
    // A window that is gone leaves no listener behind.
    QVERIFY(!InstanceGuard::forwardOpenUrl(QStringLiteral("vorlex:ping")));
}

void TestApp::askpassPrompt_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<bool>("secret");
    // Git may pass a prompt as several words; they are joined with single spaces.
    QTest::newRow("words after the marker") << QStringList{"vorlex", "--git-askpass", "Username for", "'x':"}
                                            << "Username for 'x':" << false;
    // Words before the marker belong to the program and are dropped. After it everything is prompt
    // text, so "-Enter" is kept although it starts with a dash.
    QTest::newRow("dash before the marker dropped, after kept")
        << QStringList{"vorlex", "-v", "--git-askpass", "-Enter", "Passphrase"} << "-Enter Passphrase" << true;
    QTest::newRow("plain prompt") << QStringList{"vorlex", "Password for 'https://h':"} << "Password for 'https://h':"
                                  << true;
    QTest::newRow("empty prompt") << QStringList{"vorlex"} << "" << false;
    // A prompt can ask for a secret without the word "password" in it; an empty prompt, in the row
    // above, does not count as one.
    QTest::newRow("one-time code") << QStringList{"vorlex", "Verification code:"} << "Verification code:" << true;
}

void TestApp::askpassPrompt()
{
    QFETCH(QStringList, args);
    QFETCH(QString, prompt);
    QFETCH(bool, secret);
    QCOMPARE(GitAskpassDialog::promptFromArguments(args), prompt);
    QCOMPARE(GitAskpassDialog::asksForSecret(prompt), secret);
}

void TestApp::askpassAnswerOnStdout_data()
{
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::newRow("user name trimmed") << "Username for 'h':" << "  alice  " << true << 0 << QByteArray("alice\n");
    // Spaces can be part of a password, so a secret is written as typed, while the user name in
    // the row above loses its outer spaces.
    QTest::newRow("secret kept as typed") << "Password for 'h':" << " p w " << true << 0 << QByteArray(" p w \n");
    // Accepting an empty field is still an answer: exit code 0 and a bare line feed. Cancelling,
    // in the next row, is told apart by exit code 1 and no output at all.
    QTest::newRow("empty answer is one line feed") << "" << "" << true << 0 << QByteArray("\n");
    QTest::newRow("cancel prints nothing") << "Password:" << "x" << false << 1 << QByteArray();
}

void TestApp::askpassAnswerOnStdout()
{
    QFETCH(QString, prompt);
    QFETCH(QString, typed);
    QFETCH(bool, accept);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    // run() blocks in the dialog's own event loop, so the typing and clicking have to be queued
    // before it is called. The zero timer fires once that loop is running, when the dialog is the
    // active modal widget.
    QTimer::singleShot(0, this, [&] {
        auto *dialog = qobject_cast<GitAskpassDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        dialog->findChild<QLineEdit *>()->setText(typed);
        if (accept)
            dialog->findChild<QPushButton *>(QStringLiteral("authPrimaryButton"))->click();
        else
            dialog->reject();
    });
    // Swapping the process's standard output for a pipe captures the answer however the dialog
    // writes it, be it through stdio or straight to the descriptor.
    int fds[2];
    QVERIFY(::pipe(fds) == 0);
    // Text still in the stdio buffer has to go to the real output now, or it would be flushed into
    // the pipe later and be taken for part of the answer.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    // Test log lines also go to standard output; keep them out of the capture.
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    // Nothing reads the pipe until this returns, so the output has to fit into the pipe's buffer,
    // which the few bytes of each row do. No check stands between here and the restoring of
    // standard output, since a failing one would return with the output still redirected.
    const int code = GitAskpassDialog::run(QStringList{QStringLiteral("vorlex"), prompt});
    // Pushes buffered output into the pipe while descriptor 1 still points there; after the switch
    // back it would be missing from the capture.
    std::fflush(stdout);
    qInstallMessageHandler(previous);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(fds[1]);
    QByteArray captured;
    char buffer[256];
    ssize_t n;
    // read() returns 0 only when no write end is open any more. That is why standard output is
    // restored and fds[1] closed first; with either still open this loop would block for good.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        captured.append(buffer, n);
    ::close(fds[0]);
    QCOMPARE(code, exitCode);
    QCOMPARE(captured, out);
}

void TestApp::busEventLogLines_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("taskId");
    QTest::addColumn<QString>("suffix");
    QTest::newRow("plain event") << "workspace.opened" << "" << "type=workspace.opened";
    // The id is cut to its first eight characters, so "0123456789abcdef-..." is logged as
    // "01234567".
    QTest::newRow("task id shortened") << "task.created" << "0123456789abcdef-0123-4567-89ab-cdef01234567"
                                       << "type=task.created task=01234567";
    // An empty suffix stands for "no log line expected". The two rows after the next show that the
    // dropped types are matched whole and by case: "agent.tokens" and "Agent.Token" are both
    // logged.
    QTest::newRow("stream type dropped") << "agent.token" << "" << "";
    QTest::newRow("heartbeat dropped") << "agent.subagent_progress" << "t" << "";
    QTest::newRow("prefix of stream type logged") << "agent.tokens" << "" << "type=agent.tokens";
    QTest::newRow("case matters") << "Agent.Token" << "" << "type=Agent.Token";
}

void TestApp::busEventLogLines()
{
    QFETCH(QString, type);
    QFETCH(QString, taskId);
    QFETCH(QString, suffix);
    QSignalSpy spy(AppLog::instance(), &AppLog::lineAppended);
    // The payload holds a field so that the comparison of the whole line below also proves that
    // payload content stays out of the log.
    const BusEvent e = app()->eventBus()->publish(type, taskId, QJsonObject{{QStringLiteral("secret"), 1}});
    if (suffix.isEmpty()) {
        // No event loop runs between publishing and counting, so logging has to happen within
        // publish() itself.
        QCOMPARE(spy.size(), 0);
        return;
    }
    QCOMPARE(spy.size(), 1);
    // The sequence number is taken from the returned event, as it depends on how much was
    // published before. With seq 5 the plain row expects "] INFO  event seq=5
    // type=workspace.opened".
    QCOMPARE(lastLogMessage(spy), QStringLiteral("] INFO  event seq=%1 %2").arg(e.seq).arg(suffix));
}

void TestApp::sshSessionsPublishOnTheApplicationBus()
{
    SshSessionService *ssh = app()->sshSessions();
    QCOMPARE(ssh->parent(), app());
    QVERIFY(!ssh->isConnected());
    // The bus keeps events from earlier tests. Remembering the latest number limits the check to
    // what this call publishes, and the limit of 10 leaves room for an unwanted second event to be
    // seen.
    const qint64 before = app()->eventBus()->latestSeq();
    QCOMPARE(ssh->connectTo(QStringLiteral("  "), false).errorCode, QStringLiteral("invalid_target"));
    const QList<BusEvent> events = app()->eventBus()->eventsAfter(before, 10);
    QCOMPARE(events.size(), 1);
    QCOMPARE(events.first().type, QStringLiteral("ssh.error"));
    QVERIFY(events.first().taskId.isEmpty());
}

void TestApp::localApiDisabledThenEnabled()
{
    app()->settings()->setLocalApiEnabled(false);
    QSignalSpy spy(AppLog::instance(), &AppLog::lineAppended);
    app()->startLocalApiIfEnabled();
    QVERIFY(!app()->localApiServer()->isListening());
    QCOMPARE(lastLogMessage(spy), QStringLiteral("] INFO  Local API disabled"));

    app()->applyCliBindOverrides(QString(), 0);
    // Changing the setting is enough to start the server, and setting it back stops it; there is
    // no explicit start or stop call in this half of the test.
    app()->settings()->setLocalApiEnabled(true);
    QVERIFY(app()->localApiServer()->isListening());
    QVERIFY(app()->localApiServer()->port() > 0);
    QCOMPARE(app()->connectionToken().size(), 64);
    // A same-user client finds the windowed server's token in its file.
    const quint16 port = app()->localApiServer()->port();
    QCOMPARE(LocalApiServer::readTokenFile(port), app()->connectionToken());
    app()->settings()->setLocalApiEnabled(false);
    QVERIFY(!app()->localApiServer()->isListening());
    QVERIFY(!QFileInfo::exists(LocalApiServer::tokenFilePath(port)));
}

void TestApp::secondaryWindowNeverListens()
{
    WindowLaunch launch;
    launch.newWindow = true;
    app()->setWindowLaunch(launch);
    // Even with the API forced on, being a secondary window wins, and the log gives that as the
    // reason rather than "disabled".
    app()->forceLocalApiEnabled(true);
    QSignalSpy spy(AppLog::instance(), &AppLog::lineAppended);
    app()->startLocalApiIfEnabled();
    QVERIFY(!app()->localApiServer()->isListening());
    QCOMPARE(lastLogMessage(spy), QStringLiteral("] INFO  Local API skipped in secondary window"));
    // A changed port in the settings is another path that could start the server, so it must
    // respect the secondary window too.
    app()->settings()->setLocalApiPort(app()->settings()->localApiPort() + 1);
    QVERIFY(!app()->localApiServer()->isListening());
}

void TestApp::hostModeBindsLoopbackWithToken()
{
    app()->setConnectionToken(QStringLiteral("  given-token  "));
    QCOMPARE(app()->connectionToken(), QStringLiteral("given-token"));
    // The given token is cleared before host mode is switched on, so the one matched below must
    // have been made by the application: 64 lower-case hex digits, which encode 32 bytes.
    app()->setConnectionToken(QString());
    app()->setHostMode(true);
    QVERIFY(app()->isHeadless());
    QCOMPARE(app()->serviceCore()->runtimeMode(), QStringLiteral("host"));
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(app()->connectionToken()).hasMatch());
    // Host mode allows terminal commands without a grant, but that does not extend to every
    // permission: network access stays refused.
    QVERIFY(app()->permissionEngine()->check(QStringLiteral("terminal.execute")).allowed);
    QVERIFY(!app()->permissionEngine()->check(QStringLiteral("network.access")).allowed);
    // A command-line address that would open the server to other machines must not take effect in
    // host mode; the server still reports 127.0.0.1.
    app()->applyCliBindOverrides(QStringLiteral("0.0.0.0"), 0);
    app()->startLocalApiIfEnabled();
    QVERIFY(app()->localApiServer()->isListening());
    QCOMPARE(app()->localApiServer()->host(), QStringLiteral("127.0.0.1"));
    QVERIFY(app()->localApiServer()->port() > 0);
    // The host hands its token over its handshake line and keeps no file.
    QVERIFY(!QFileInfo::exists(LocalApiServer::tokenFilePath(app()->localApiServer()->port())));
}

void TestApp::tasksRunOnTheApplicationServices()
{
    TaskManager *tasks = app()->taskManager();
    TaskCreateRequest echo;
    echo.type = QStringLiteral("echo");
    const QString id = tasks->createTask(echo).task.id;
    QTRY_COMPARE(tasks->getTask(id).task.status, TaskStatus::Completed);
    QVERIFY(!app()->eventBus()->eventsAfter(0, EventBus::kHistoryLimit).isEmpty());

    TaskCreateRequest agent;
    agent.type = QStringLiteral("agent");
    // The requirements are checked in a fixed order. Without a workspace the missing prompt is not
    // mentioned; once a folder is open, the same request fails with "prompt_required".
    QCOMPARE(tasks->createTask(agent).code, QStringLiteral("workspace_required"));

    QTemporaryDir dir;
    QVERIFY(app()->workspaceService()->open(dir.path()).ok);
    QCOMPARE(tasks->createTask(agent).code, QStringLiteral("prompt_required"));
    // A scripted run through the application's engine; the planned tool is
    // not in the run's tool list, so the task fails with the engine's error.
    agent.input = QJsonObject{{QStringLiteral("provider"), QStringLiteral("scripted")},
                              {QStringLiteral("plan"), QJsonArray{QJsonObject{{QStringLiteral("tool"), QStringLiteral("NoSuchTool")}}}}};
    const QString agentId = tasks->createTask(agent).task.id;
    QVERIFY(!agentId.isEmpty());
    QTRY_COMPARE(tasks->getTask(agentId).task.status, TaskStatus::Failed);
    QVERIFY(tasks->getTask(agentId).task.error.contains(QLatin1String("NoSuchTool")));
    // The terminal task further down needs this permission, which outside host mode is granted
    // here for the session.
    QVERIFY(app()->permissionEngine()->grant(QStringLiteral("terminal.execute"), QStringLiteral("session")));
    TaskCreateRequest terminal;
    terminal.type = QStringLiteral("terminal");
    terminal.input = QJsonObject{{QStringLiteral("command"), QStringLiteral("echo from the app")}};
    const QString run = tasks->createTask(terminal).task.id;
    QTRY_COMPARE(tasks->getTask(run).task.status, TaskStatus::Completed);
    QCOMPARE(tasks->getTask(run).task.result.value(QStringLiteral("stdout")).toString(),
             QStringLiteral("from the app\n"));
    QVERIFY(!app()->terminalExecutor()->isRunning(run));
    // The folder is deleted when the test returns, so it is closed first and the next test starts
    // without a workspace.
    app()->workspaceService()->close();
}

// The sign-in check of every new agent task runs on the GUI thread; the
// secret store is a D-Bus round trip. The session manager's memory answers.
void TestApp::agentSignInCheckLeavesTheSecretStore()
{
    QTemporaryDir dir;
    QVERIFY(app()->workspaceService()->open(dir.path()).ok);
    QVERIFY(app()->settings()->setSession(QStringLiteral("tok"), QStringLiteral("r"), 7, QStringLiteral("u@example.com"),
                                          QStringLiteral("U")));
    QTRY_VERIFY(app()->sessionManager()->hasAccessToken());
    const QString file = SecureStore::filePath(QStringLiteral("accessToken"));
    // With the stored token moved aside, a check that went back to the file would find nothing.
    // Success can therefore come only from what the session manager holds in memory.
    QVERIFY(QFile::rename(file, file + QStringLiteral(".aside")));
    QString code;
    const bool valid = app()->agentEngine()->validateInput(
        QJsonObject{{QStringLiteral("prompt"), QStringLiteral("hi")}}, &code);
    const bool signedIn = app()->agentEngine()->aiStatusJson().value(QStringLiteral("signed_in")).toBool();
    // Put back before any result is checked, because a failing check returns early and would leave
    // the store without its file. The results wait in locals until then.
    QVERIFY(QFile::rename(file + QStringLiteral(".aside"), file));
    QVERIFY2(valid, qPrintable(code));
    QVERIFY(signedIn);

    app()->sessionManager()->logout();
    // After the logout the same input is refused, so the answer follows the current session and
    // not an earlier positive result.
    QVERIFY(!app()->agentEngine()->validateInput(QJsonObject{{QStringLiteral("prompt"), QStringLiteral("hi")}}, &code));
    QCOMPARE(code, QStringLiteral("auth_required"));
    app()->workspaceService()->close();
}

void TestApp::headlessBootstrapArmsNoWatchdog()
{
    QVERIFY(!app()->crashReporter());
    // The mode must be set before bootstrap(), which decides by it what to start.
    app()->setHeadless(true);
    QCOMPARE(app()->serviceCore()->runtimeMode(), QStringLiteral("headless"));
    app()->applyCliBindOverrides(QString(), 0);
    app()->bootstrap();
    QVERIFY(app()->crashReporter());
    QVERIFY(app()->crashReporter()->isStarted());
    QVERIFY(!app()->crashReporter()->hangWatchdogArmed());
    QVERIFY(app()->localApiServer()->isListening());
    // Update checks belong to the windowed program only.
    QVERIFY(!app()->updateService()->findChild<QTimer *>(QStringLiteral("updateCheckTimer"))->isActive());
    QCOMPARE(app()->updateService()->state(), UpdateService::Idle);
    // Later tests share this object and expect the windowed mode, so it is switched back.
    app()->setHeadless(false);
    QCOMPARE(app()->serviceCore()->runtimeMode(), QStringLiteral("ui"));
}

void TestApp::toolSetUpWaitsForTheFirstFrame_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("window");
    QTest::newRow("window on the welcome page") << QStringList{} << true;
    // "@ws" is a placeholder: the folder does not exist until the test itself runs, which then
    // replaces the text in every argument.
    QTest::newRow("window opening a folder") << QStringList{"--open-folder", "@ws"} << true;
    QTest::newRow("headless read at once") << QStringList{"--headless", "fs", "read", "--path", "a.txt", "--workspace", "@ws"}
                                           << false;
}

// The real program, traced: the window's first frame comes before the
// tools are registered; a run without a window has them for its first call.
void TestApp::toolSetUpWaitsForTheFirstFrame()
{
    QFETCH(QStringList, args);
    QFETCH(bool, window);
    QTemporaryDir home(TestEnv::root() + QStringLiteral("/startupXXXXXX"));
    QVERIFY(home.isValid());
    QVERIFY(QFile::setPermissions(home.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QString ws = home.filePath(QStringLiteral("ws"));
    writeFile(ws + QStringLiteral("/a.txt"), "alpha\n");
    args.replaceInStrings(QStringLiteral("@ws"), ws);
    QProcess child;
    child.setProcessEnvironment(tracedProgramEnvironment(home.path(), home.filePath(QStringLiteral("settings.ini"))));
    QByteArray err;
    QByteArray out;
    connect(&child, &QProcess::readyReadStandardError, this, [&] { err += child.readAllStandardError(); });
    connect(&child, &QProcess::readyReadStandardOutput, this, [&] { out += child.readAllStandardOutput(); });
    // Declared after the child and both buffers, so it runs first on every way out. The child is
    // ended while the buffers that its output handlers write to still exist.
    const auto stop = qScopeGuard([&child] {
        if (child.state() != QProcess::NotRunning) {
            child.terminate();
            if (!child.waitForFinished(20000))
                child.kill();
        }
    });
    child.start(vorlexBinary(), args);
    QVERIFY(child.waitForStarted(20000));
    const QByteArray setUp = "tools and hooks set up";
    if (window) {
        // The set-up message is expected last, so once it has arrived the other two must already
        // be in the text. Their positions then give the order: window shown, first frame, set-up.
        QTRY_VERIFY2_WITH_TIMEOUT(err.contains(setUp), err.constData(), 30000);
        const qsizetype frame = err.indexOf("first frame");
        QVERIFY2(frame >= 0 && frame < err.indexOf(setUp), err.constData());
        QVERIFY2(err.indexOf("window shown") < frame, err.constData());
        // A windowed program keeps running by itself, so the scope guard is left to end it.
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(child.state(), QProcess::NotRunning, 30000);
    // Output may still be waiting when the state turns to NotRunning, so the rest is read by hand
    // before it is checked.
    out += child.readAllStandardOutput();
    err += child.readAllStandardError();
    QVERIFY2(child.exitCode() == 0, (out + err).constData());
    QVERIFY2(out.contains("alpha"), out.constData());
    QVERIFY2(err.contains(setUp), err.constData());
}

void TestApp::requestWithoutTokenIsRefused_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("status");
    QTest::newRow("no token") << QByteArray() << QByteArray("HTTP/1.1 401 ");
    QTest::newRow("wrong bearer") << QByteArray("Authorization: Bearer nope\r\n") << QByteArray("HTTP/1.1 401 ");
    // "tok" is the start of the right token "tok-123" and must be refused: the whole value has to
    // match, not a prefix.
    QTest::newRow("token prefix only") << QByteArray("x-vorlex-token: tok\r\n") << QByteArray("HTTP/1.1 401 ");
    QTest::newRow("right bearer") << QByteArray("Authorization: Bearer tok-123\r\n") << QByteArray("HTTP/1.1 200 ");
    QTest::newRow("right header") << QByteArray("x-vorlex-token: tok-123\r\n") << QByteArray("HTTP/1.1 200 ");
}

void TestApp::requestWithoutTokenIsRefused()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, status);
    // A fixed token is set before the server starts, so that the rows can hold the matching header
    // as plain text.
    app()->setConnectionToken(QStringLiteral("tok-123"));
    app()->forceLocalApiEnabled(true);
    app()->applyCliBindOverrides(QString(), 0);
    app()->startLocalApiIfEnabled();
    QVERIFY(app()->localApiServer()->isListening());

    QTcpSocket socket;
    QByteArray answer;
    // The row's header goes just before the blank line that ends the request; an empty header
    // simply adds nothing. "Connection: close" asks the server to hang up after its answer.
    connect(&socket, &QTcpSocket::connected, this,
            [&] { socket.write("GET /v1/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + header + "\r\n"); });
    connect(&socket, &QTcpSocket::readyRead, this, [&] { answer += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, app()->localApiServer()->port());
    // The end of the connection marks the end of the answer. The socket also starts out
    // unconnected, but connectToHost() leaves that state at once, so this cannot pass before the
    // exchange has begun.
    QTRY_COMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    QVERIFY2(answer.startsWith(status), answer.constData());
}

void TestApp::workspaceChangeReloadsHooks()
{
    const QString userHooks = QDir::homePath() + QStringLiteral("/.vorlex/hooks.json");
    QTemporaryDir workspace;
    QVERIFY(workspace.isValid());
    const QByteArray json = R"({"hooks":{"sessionEnd":[{"command":"true"}]}})";
    writeFile(userHooks, json);
    writeFile(workspace.filePath(QStringLiteral(".vorlex/hooks.json")), json);
    HooksService *hooks = app()->hooksService();
    // The user's file is already written, yet nothing has been loaded: hooks are read again when
    // the workspace changes, not when a file does.
    QCOMPARE(hooks->commandCount(), 0);

    QVERIFY(app()->workspaceService()->open(workspace.path()).ok);
    // Both files hold one command. The workspace's waits for approval and the user's counts at
    // once, which gives one pending entry and a command count of 1.
    QTRY_COMPARE(hooks->pendingApprovals().size(), 1);
    QCOMPARE(hooks->commandCount(), 1);

    // Removed before the workspace closes, because closing reloads the hooks and would otherwise
    // find the user's command again and leave the count at 1.
    QFile::remove(userHooks);
    app()->workspaceService()->close();
    QTRY_VERIFY(hooks->pendingApprovals().isEmpty());
    QCOMPARE(hooks->commandCount(), 0);
}

void TestApp::workspaceOpenLeavesUnreadableFilesAlone_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("kind");
    // What opening reads: the seeded ignore file, the servers and hooks, the
    // ignore files of the first index and the index kept from the last run
    // (the program's own cache, which it may replace). Rules and skills are
    // read when a prompt is put together, not here.
    const QStringList files{QStringLiteral(".gitignore"),
                            QStringLiteral(".vorlex/mcp.json"),
                            QStringLiteral(".vorlex/hooks.json"),
                            QStringLiteral(".vorlexignore"),
                            QStringLiteral("sub/.gitignore"),
                            QStringLiteral(".git/vorlex/crepe/nogit/index.bin"),
                            QStringLiteral(".git/vorlex/crepe/nogit/state.bin")};
    const QList<QPair<const char *, QString>> kinds{{"named pipe", QStringLiteral("fifo")},
                                                    {"sparse 256 MiB file", QStringLiteral("sparse")},
                                                    {"link to a named pipe", QStringLiteral("fifo link")},
                                                    {"folder in place of the file", QStringLiteral("folder")}};
    // Every file is combined with every kind, 7 by 4, which makes 28 rows with names such as
    // ".gitignore: named pipe".
    for (const QString &file : files) {
        for (const auto &[name, kind] : kinds)
            QTest::addRow("%s: %s", qPrintable(file), name) << file << kind;
    }
}

// Whatever a repository holds where the program reads a file when the folder
// opens, the GUI thread keeps answering, nothing waits on it for good, and
// the entry is left exactly as it was.
void TestApp::workspaceOpenLeavesUnreadableFilesAlone()
{
    QFETCH(QString, file);
    QFETCH(QString, kind);
    QTemporaryDir workspace;
    QVERIFY(workspace.isValid());
    // Enough for the open to seed the ignore file; git itself finds no repository here.
    QVERIFY(QDir(workspace.path()).mkpath(QStringLiteral(".git")));
    writeFile(workspace.filePath(QStringLiteral("src/main.cpp")), "int main() { return 0; }\n");
    const QString path = workspace.filePath(file);
    plantFile(path, kind, QByteArray("x\n"));
    const QString before = plantedState(path);
    const QString gitignore = workspace.filePath(QStringLiteral(".gitignore"));
    // When the ignore file itself is the planted entry it cannot be seeded, so the test waits for
    // the log line that says so instead of looking for the seeded text.
    const bool seedRefused = file == QLatin1String(".gitignore");
    const bool cache = file.startsWith(QLatin1String(".git/"));
    if (cache) {
        // The index consists of several files, so the other three are filled with junk next to the
        // planted one. With "index.bin" planted, "postings.bin", "metadata.json" and "state.bin"
        // get the text "damaged"; the comparison with path keeps the planted entry from being
        // overwritten.
        for (const char *name : {"index.bin", "postings.bin", "metadata.json", "state.bin"}) {
            const QString beside = QFileInfo(path).dir().filePath(QString::fromLatin1(name));
            if (beside != path)
                writeFile(beside, "damaged");
        }
    }

    // The list is declared before the sink, so the sink goes first when the test returns and ends
    // the connection while the list still exists.
    QStringList lines;
    QObject sink;
    connect(AppLog::instance(), &AppLog::lineAppended, &sink,
            [&lines](const QString &, const QString &line) { lines << line; });
    // The spies are set up before the folder is opened, so a signal sent during open() itself is
    // counted as well.
    QSignalSpy hooksRead(app()->hooksService(), &HooksService::reloaded);
    QSignalSpy mcpRead(app()->mcpManager(), SIGNAL(reloadSkipped()));
    QSignalSpy mcpLoaded(app()->mcpManager(), &McpManager::reloadFinished);
    QSignalSpy indexed(app()->retrievalEngine(), &RetrievalEngine::indexReady);
    {
        // A reader stuck on the pipe is let go after the deadline, so a fault fails instead of hanging.
        FifoReleaser releaser(kind == QLatin1String("fifo link") ? path + QStringLiteral(".pipe") : path, 10000);
        GuiTicker ticker;
        QVERIFY(app()->workspaceService()->open(workspace.path()).ok);
        // Closes the workspace on a failed check too. As the last object declared with a
        // destructor in this block, it runs while the releaser can still free a reader stuck on
        // the pipe.
        const auto closeAfter = qScopeGuard([] { app()->workspaceService()->close(); });
        const auto seeded = [&] {
            return seedRefused ? lines.join(QLatin1Char('\n')).contains(QStringLiteral("git ignore file not seeded"))
                               : readAll(gitignore).contains(".vorlex/generated/");
        };
        // Opening counts as done when all four readers have reported. For the MCP servers either a
        // skipped or a finished reload will do, since which of them comes depends on the planted
        // file.
        const auto opened = [&] {
            return seeded() && !hooksRead.isEmpty() && (mcpRead.size() + mcpLoaded.size()) > 0 && !indexed.isEmpty();
        };
        // A GUI thread held by the pipe fails at once, without waiting for the
        // rest; the pipe holds a reader for 10 s, a busy machine for less.
        QTRY_VERIFY_WITH_TIMEOUT(opened() || ticker.longestGapMs() >= 3000, 30000);
        // The wait above also ends when the GUI thread has stalled, so the stall is checked
        // separately here to turn that case into a failure that shows the gap in milliseconds.
        QVERIFY2(ticker.longestGapMs() < 3000, qPrintable(QString::number(ticker.longestGapMs())));
        // The releaser steps in after 10 seconds. If it had to, some reader was held by the pipe,
        // even if the GUI thread went on answering.
        QVERIFY(!releaser.released());
        if (!cache)
            QCOMPARE(plantedState(path), before);
    }
    // Compared once more after the workspace has been closed, as closing must not change the entry
    // either. Cache files are left out because the program may replace them.
    if (!cache)
        QCOMPARE(plantedState(path), before);
}

void TestApp::headlessLogsUnapprovedMcpServers()
{
    QTemporaryDir workspace;
    QVERIFY(workspace.isValid());
    const QString file = workspace.filePath(QStringLiteral(".vorlex/mcp.json"));
    writeFile(file, R"({"mcpServers":{"ws":{"command":"/bin/false"}}})");
    QStringList lines;
    QObject sink;
    connect(AppLog::instance(), &AppLog::lineAppended, &sink,
            [&lines](const QString &, const QString &line) { lines << line; });
    // Headless mode has to be on before the folder opens, since the log line about unapproved
    // servers is written as a result of opening it.
    app()->setHeadless(true);
    QVERIFY(app()->workspaceService()->open(workspace.path()).ok);
    QTRY_VERIFY(lines.join(QLatin1Char('\n')).contains(QStringLiteral("workspace MCP servers not approved: ") + file));
    QVERIFY(app()->mcpManager()->pendingApprovals().size() == 1);
    // Waiting for approval means not started: the server is listed as pending and has no snapshot.
    QVERIFY(app()->mcpManager()->snapshots().isEmpty());
    app()->workspaceService()->close();
}

void TestApp::widgetsGetEveryServiceAndTheTheme()
{
    const UiServices s = app()->uiServices();
    // Holding the services as plain addresses allows one loop to check them all and the array's
    // size to be compared with the struct's. The 34 pointers take 272 bytes where a pointer has 8,
    // so a field missing from this list makes the sizes differ.
    const void *const pointers[] = {s.settings, s.theme, s.apiClient, s.session, s.eventBus, s.permissions,
                                    s.workspace, s.fileOperations, s.pendingWrites, s.git, s.lsp, s.mcp, s.hooks,
                                    s.codebaseIndex, s.retrieval, s.terminalExecutor, s.terminals, s.shellSessions,
                                    s.sshSessions, s.sshTunnels, s.sshPortForwards, s.sshFsMounts,
                                    s.sshRemoteFolders, s.tools, s.tasks, s.agent, s.agentSessions, s.localApi, s.serviceCore,
                                    s.productNotifications, s.entitlements, s.locale, s.update,
                                    s.windowLaunch};
    // The struct holds nothing else: a pointer added to it must be filled here too.
    QCOMPARE(sizeof(UiServices), sizeof(pointers));
    for (const void *p : pointers)
        QVERIFY(p);
    QCOMPARE(s.theme, app()->themeManager());
    QCOMPARE(s.productNotifications, app()->productNotifications());
    QCOMPARE(s.locale, app()->localeManager());
    QCOMPARE(s.update, app()->updateService());
    QCOMPARE(s.sshSessions, app()->sshSessions());
    // The application's manager is the one painted widgets follow.
    QCOMPARE(ThemeManager::active(), app()->themeManager());
    // The theme mode is a setting that outlives this test, so the value found here is set again at
    // the end.
    const AppSettings::ThemeMode before = app()->settings()->themeMode();
    app()->settings()->setThemeMode(AppSettings::ThemeMode::VsCodeDark);
    QCOMPARE(app()->themeManager()->resolvedTheme(), ThemeManager::ResolvedTheme::VsCodeDark);
    app()->settings()->setThemeMode(before);
}

void TestApp::agentRunsReachTheNotificationHub()
{
    NotificationHub *hub = app()->notificationHub();
    // Two runs under different task ids overlap. The hub has to track them by id: a single flag
    // cleared by the first "agent.failed" would report idle while hub-b is still running.
    app()->eventBus()->publish(QStringLiteral("agent.started"), QStringLiteral("hub-a"), {});
    app()->eventBus()->publish(QStringLiteral("agent.started"), QStringLiteral("hub-b"), {});
    QVERIFY(hub->agentRunning());
    app()->eventBus()->publish(QStringLiteral("agent.failed"), QStringLiteral("hub-a"), {});
    QVERIFY(hub->agentRunning());
    app()->eventBus()->publish(QStringLiteral("agent.cancelled"), QStringLiteral("hub-b"), {});
    // A cancelled run ends just as a failed one does, and the hub is idle once the last id is
    // gone.
    QVERIFY(!hub->agentRunning());
}

void TestApp::displayPreferencesReapplyTheTheme()
{
    // Remembered and set again at the end, because the mode on entry depends on which tests ran
    // before.
    const bool headless = app()->isHeadless();
    app()->setHeadless(false);
    // The extra rule must come at the very end of the style sheet, where it wins over earlier
    // rules of equal weight; this is why the checks use endsWith().
    const QString extra = QStringLiteral("\nQWidget { background-clip: border; }\n");
    app()->settings()->setPreference(QStringLiteral("reduce_transparency"), true);
    QVERIFY(qApp->styleSheet().endsWith(extra));
    app()->settings()->setPreference(QStringLiteral("font_smoothing"), false);
    // The style strategy is a set of flags, so the one bit is masked out and compared while the
    // others may have any value.
    QCOMPARE(QApplication::font().styleStrategy() & QFont::NoAntialias, QFont::NoAntialias);
    app()->settings()->setPreference(QStringLiteral("reduce_transparency"), false);
    app()->settings()->setPreference(QStringLiteral("font_smoothing"), true);
    QVERIFY(!qApp->styleSheet().endsWith(extra));
    QCOMPARE(QApplication::font().styleStrategy() & QFont::NoAntialias, 0);
    app()->setHeadless(headless);
}

// The include below brings in the generated meta-object code. A class with Q_OBJECT that is
// defined in a source file needs it there, or the program does not link.
VORLEX_TEST_MAIN_WITH(VorlexApp, TestApp)
#include "tst_app.moc"
