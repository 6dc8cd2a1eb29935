// The window's remote host flow on a throw-away sshd on 127.0.0.1 with key
// logins and the agent host this build installs there: the connect dialog
// and unknown keys, host preparation, the tunnel, the folder picker, a new
// window for a remote folder, port detection and a forward to a loopback
// HTTP listener, a rejected token, the remote menu and the host kill. The
// test functions run in order, each from the state the previous one left.
#include "windowrig.h"

#include "core/app/applog.h"
#include "core/settings/securestore.h"
#include "core/ssh/sshcommand.h"
#include "core/ssh/sshconfig.h"
#include "core/ssh/sshcredentialstore.h"
#include "core/ssh/sshfsmountservice.h"
#include "core/ssh/sshportforwardservice.h"
#include "core/ssh/sshremotefolderservice.h"
#include "core/ssh/sshsessionservice.h"
#include "core/ssh/sshtunnelservice.h"
#include "core/update/updateservice.h"
#include "tests/support/fifogate.h"
#include "tests/support/guiticker.h"
#include "tests/support/sshrig.h"
#include "tests/support/testshots.h"
#include "ui/account/passwordlineedit.h"
#include "ui/ssh/connecthostdialog.h"
#include "ui/ssh/portforwarddialog.h"
#include "ui/ssh/remotefolderpickerdialog.h"
#include "ui/window/welcomepage.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QMenu>
#include <QTcpServer>
#include <QSpinBox>
#include <QTcpSocket>

#include <csignal>
#include <thread>

namespace {

constexpr int kWaitMs = 20000;
constexpr int kHostWaitMs = 180000;
const char *const kArgsFileVariable = "VORLEX_TEST_NEW_WINDOW_ARGS";

SshSessionService *ssh()
{
    return app()->sshSessions();
}

// Answers modal dialogs of one type from inside their own event loop.
template <typename Dialog>
class DialogAnswer final : public QObject {
public:
    explicit DialogAnswer(std::function<void(Dialog *)> answer)
        : m_answer(std::move(answer))
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            auto *dialog = qobject_cast<Dialog *>(QApplication::activeModalWidget());
            if (!dialog || dialog == m_last)
                return;
            m_last = dialog;
            ++m_count;
            m_answer(dialog);
        });
        m_timer.start();
    }
    [[nodiscard]] int count() const { return m_count; }

private:
    std::function<void(Dialog *)> m_answer;
    QTimer m_timer;
    QPointer<Dialog> m_last;
    int m_count = 0;
};

// Picks `path` in the remote folder picker once its listing shows it.
void pickIn(RemoteFolderPickerDialog *picker, const QString &path)
{
    picker->loadPath(path);
    auto *timer = new QTimer(picker);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, picker, [picker, path, timer] {
        if (picker->selectedPath() != path)
            return;
        timer->stop();
        picker->accept();
    });
    timer->start();
}

QStringList logLines(QSignalSpy &spy)
{
    QStringList out;
    for (const QList<QVariant> &args : spy)
        out << args.at(1).toString();
    return out;
}

int countLines(QSignalSpy &spy, const QString &text)
{
    int n = 0;
    for (const QString &line : logLines(spy))
        n += line.contains(text) ? 1 : 0;
    return n;
}

QStringList menuTexts(QMenu *menu)
{
    QStringList out;
    for (QAction *action : menu->actions())
        out << (action->isSeparator() ? QStringLiteral("---") : action->text());
    return out;
}

} // namespace

class TestWindowRemote final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void localMenuOffersConnect();
    void hostKeyLookupLeavesTheWindowResponsive();
    void unknownKeyNoStartsNothing();
    void slowSshConfigLeavesTheWindowResponsive_data();
    void slowSshConfigLeavesTheWindowResponsive();
    void connectPrepareAndTunnel();
    void remoteMenu();
    void openFolderThroughThePicker();
    void remoteFolderInANewWindow_data();
    void remoteFolderInANewWindow();
    void killedTunnelComesBack();
    void detectPortsOffTheGuiThread();
    void manualForwards_data();
    void manualForwards();
    void sshfsSideMount();
    void rejectedTokenAtFolderOpenRestartsOnce();
    void lostHostIsFoundAgain();
    void killRemoteHost();
    void refusedLoginForgetsThePassword_data();
    void refusedLoginForgetsThePassword();
    void changedHostKeyIsKept();

private:
    [[nodiscard]] bool rigReady() const { return m_rig && m_rig->serverPid() > 0; }
    [[nodiscard]] QString target() const
    {
        return QStringLiteral("%1@127.0.0.1:%2").arg(m_rig->user()).arg(m_rig->port());
    }
    void stopHosts();
    // Runs the remote menu and hands it to `inspect` while it is open.
    [[nodiscard]] bool withMenu(const std::function<void(QMenu *)> &inspect);
    [[nodiscard]] QStringList childArgs();

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SshRig> m_rig;
    QString m_rigError;
    QString m_project;
    QString m_argsFile;
    WindowRig m_win;
};

#define REQUIRE_RIG()                                                                                                  \
    do {                                                                                                               \
        if (!rigReady())                                                                                               \
            QFAIL(qPrintable(QStringLiteral("SSH rig did not start: ") + m_rigError));                                  \
    } while (false)

void TestWindowRemote::initTestCase()
{
    // The automatic update check must never reach the real release feed.
    app()->updateService()->setForgeOriginForTesting(QStringLiteral("http://127.0.0.1:9"));
    app()->bootstrap();
    m_dir = std::make_unique<QTemporaryDir>(TestEnv::root() + QStringLiteral("/rig-XXXXXX"));
    QVERIFY(m_dir->isValid());
    m_project = QDir(m_dir->path()).canonicalPath() + QStringLiteral("/proj");
    QVERIFY(QDir().mkpath(m_project + QStringLiteral("/src")));
    m_argsFile = m_dir->filePath(QStringLiteral("new-window-args.json"));
    qputenv(kArgsFileVariable, QFile::encodeName(m_argsFile));
    m_rig = std::make_unique<SshRig>(m_dir->path());
    if (!m_rig->start(&m_rigError)) {
        qWarning("SSH rig: %s", qPrintable(m_rigError));
        m_rig.reset();
        return;
    }
    // The known_hosts and ssh_config the services read are the ones ssh reads.
    qputenv("HOME", QFile::encodeName(m_rig->clientHome()));
    qputenv("VORLEX_HOST_LINUX_BINARY", QFile::encodeName(vorlexBinary()));
    QFile::remove(m_rig->knownHostsFile());
    app()->sshTunnels()->setReconnectDelayPercent(5);
    resetWorkbenchSettings();
    app()->settings()->clearRecentWorkspaces();
    app()->settings()->setAuthPromptSkipped(true);
    app()->settings()->setLastSshTarget(QString());
    m_win.build();
    QVERIFY(m_win.show());
}

void TestWindowRemote::cleanupTestCase()
{
    m_win = WindowRig();
    app()->sshPortForwards()->stopAll();
    app()->sshRemoteFolders()->closeRemote();
    app()->sshTunnels()->closeTunnel();
    ssh()->disconnectFromHost();
    if (rigReady())
        stopHosts();
    m_rig.reset();
}

void TestWindowRemote::stopHosts()
{
    const SshExecResult r = SshSession::exec(m_rig->target(), SshHostInstall::killHostCommand(),
                                             SshHostInstall::sessionOptions(true), 30000);
    if (!r.ok)
        qWarning("host stop: %s", qPrintable(r.stderrText));
}

bool TestWindowRemote::withMenu(const std::function<void(QMenu *)> &inspect)
{
    bool seen = false;
    QTimer poll;
    poll.setInterval(10);
    connect(&poll, &QTimer::timeout, &poll, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu || seen)
            return;
        seen = true;
        inspect(menu);
        menu->close();
    });
    poll.start();
    m_win.window->showRemoteStatusMenu();
    return seen;
}

QStringList TestWindowRemote::childArgs()
{
    if (!QTest::qWaitFor([this] { return QFileInfo(m_argsFile).size() > 0; }, kWaitMs))
        return {QStringLiteral("<no child>")};
    QFile f(m_argsFile);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList out;
    for (const QJsonValue &v : QJsonDocument::fromJson(f.readAll()).array())
        out << v.toString();
    return out;
}

void TestWindowRemote::localMenuOffersConnect()
{
    QStringList texts;
    QVERIFY(withMenu([&texts](QMenu *menu) { texts = menuTexts(menu); }));
    QCOMPARE(texts, QStringList{QStringLiteral("Connect to Host…")});
    auto *button = m_win.window->findChild<QToolButton *>(QStringLiteral("remoteStatusButton"));
    QCOMPARE(button->property("sshState").toString(), QStringLiteral("local"));
    QCOMPARE(button->toolTip(), QStringLiteral("This window is using the local machine. Click to connect to an SSH host."));
}

// ssh-keygen stuck on a known_hosts lookup: the connect request returns, the
// window shows it is connecting and its timers keep firing; the question
// comes once the lookup answers.
void TestWindowRemote::hostKeyLookupLeavesTheWindowResponsive()
{
    const QString bin = m_dir->filePath(QStringLiteral("slow-keygen"));
    QVERIFY(QDir().mkpath(bin));
    FifoGate gate(bin + QStringLiteral("/gate"));
    QVERIFY(gate.isOpen());
    // ssh-keygen is taken from beside ssh.
    QVERIFY(QFile::link(QStandardPaths::findExecutable(QStringLiteral("ssh")), bin + QStringLiteral("/ssh")));
    {
        QFile keygen(bin + QStringLiteral("/ssh-keygen"));
        QVERIFY(keygen.open(QIODevice::WriteOnly));
        keygen.write("#!/bin/sh\nread line < '" + QFile::encodeName(gate.path()) + "'\nexit 1\n");
        keygen.close();
        keygen.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin) + ':' + path);
    // The lookup runs only against a known_hosts file that exists.
    const QString known = SshConfig::defaultKnownHostsPath();
    QVERIFY(QDir().mkpath(QFileInfo(known).path()));
    {
        QFile file(known);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("# no hosts yet\n");
    }
    const auto restore = qScopeGuard([path, known] {
        qputenv("PATH", path);
        QFile::remove(known);
    });

    const QString unreachable = QStringLiteral("nobody@127.0.0.1:9");
    DialogAnswer<ConnectHostDialog> connect([unreachable](ConnectHostDialog *d) {
        d->findChild<QComboBox *>()->setEditText(unreachable);
        d->accept();
    });
    ModalAnswer question([](QMessageBox *b) { b->button(QMessageBox::No)->click(); });
    auto *button = m_win.window->findChild<QToolButton *>(QStringLiteral("remoteStatusButton"));
    const GuiTicker ticker(10);
    m_win.window->connectToHost();
    QCOMPARE(connect.count(), 1);
    QCOMPARE(question.count(), 0);
    QCOMPARE(button->text(), QStringLiteral("SSH: connecting…"));
    QVERIFY(m_win.statusLabel->text().startsWith(QStringLiteral("Connecting to SSH host…")));
    QTRY_VERIFY_WITH_TIMEOUT(ticker.ticks() >= 3, kWaitMs);
    QCOMPARE(question.count(), 0);
    gate.release();
    QTRY_COMPARE_WITH_TIMEOUT(question.count(), 1, kWaitMs);
    QVERIFY(question.texts().first().contains(QStringLiteral("127.0.0.1:9")));
    QVERIFY(!ssh()->isConnecting() && !ssh()->isConnected());
    QCOMPARE(button->property("sshState").toString(), QStringLiteral("local"));
    QCOMPARE(m_win.statusLabel->text().section(QStringLiteral("  \u00B7  "), 0, 0), QStringLiteral("No workspace"));
    app()->settings()->setLastSshTarget(QString());
}

// A "Match exec" in the user's ssh configuration that takes its time: Open
// Recent and the restore at start return at once, the window's timers keep
// firing while ssh resolves the target, and the flow goes on (to the unknown
// key's question) once it has.
void TestWindowRemote::slowSshConfigLeavesTheWindowResponsive_data()
{
    QTest::addColumn<bool>("restore");
    QTest::newRow("open recent") << false;
    QTest::newRow("restore at start") << true;
}

void TestWindowRemote::slowSshConfigLeavesTheWindowResponsive()
{
    QFETCH(bool, restore);
    if (QStandardPaths::findExecutable(QStringLiteral("ssh")).isEmpty())
        QSKIP("ssh is missing");
    FifoGate gate(m_dir->filePath(QStringLiteral("match-gate")));
    QVERIFY(gate.isOpen());
    const QString config = QDir::homePath() + QStringLiteral("/.ssh/config");
    QVERIFY(QDir().mkpath(QFileInfo(config).path()));
    const auto writeConfig = [&config](const QByteArray &text) {
        QFile file(config);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
    };
    const QByteArray block = "  HostName 127.0.0.1\n  Port 9\n  User nobody\n";
    const auto removeConfig = qScopeGuard([config] { QFile::remove(config); });
    // A saved password for the target: the flow asks about the unknown key
    // next, not for a folder.
    QVERIFY(writeConfig("Host slowbox\n" + block));
    const QString identity = SshCredentialStore::identityFor(SshSessionService::resolveTarget(QStringLiteral("slowbox")));
    QVERIFY(!identity.isEmpty());
    QVERIFY(SshCredentialStore::writePassword(identity, QStringLiteral("saved")));
    const auto forget = qScopeGuard([identity] { (void)SshCredentialStore::removePassword(identity); });
    QVERIFY(writeConfig("Match host slowbox exec \"read line < '" + QFile::encodeName(gate.path()) + "'\"\n" + block));
    const QString entry = QStringLiteral("ssh+slowbox://") + m_project;
    if (restore)
        app()->settings()->addRecentWorkspace(entry);
    ModalAnswer question([](QMessageBox *b) { b->button(QMessageBox::No)->click(); });
    const GuiTicker ticker(10);
    QElapsedTimer call;
    call.start();
    if (restore)
        m_win.window->restoreLastWorkspace();
    else
        m_win.window->openRecentFolder(entry);
    const qint64 callMs = call.elapsed();
    QTRY_VERIFY_WITH_TIMEOUT(ticker.ticks() >= 5, kWaitMs);
    QCOMPARE(question.count(), 0);
    // Measured at 0-42 ms for the call and 12-89 ms for the longest gap,
    // on two cores with four busy loops beside it: 1 s leaves room and
    // still catches ssh run on the GUI thread.
    QVERIFY2(callMs < 1000, qPrintable(QString::number(callMs)));
    QVERIFY2(ticker.longestGapMs() < 1000, qPrintable(QString::number(ticker.longestGapMs())));
    // ssh may read its configuration more than once.
    gate.release(4);
    QTRY_COMPARE_WITH_TIMEOUT(question.count(), 1, kWaitMs);
    QVERIFY(question.texts().first().contains(QStringLiteral("127.0.0.1:9")));
    QVERIFY(!ssh()->isConnecting() && !ssh()->isConnected());
    app()->settings()->clearRecentWorkspaces();
}

// No at the unknown-key question starts nothing, but what the dialog took
// (the password and the target) is kept as chosen.
void TestWindowRemote::unknownKeyNoStartsNothing()
{
    REQUIRE_RIG();
    const SshHostConfig host = SshSessionService::resolveTarget(target());
    QVERIFY(SshCredentialStore::removePassword(SshCredentialStore::identityFor(host)));
    DialogAnswer<ConnectHostDialog> connect([this](ConnectHostDialog *d) {
        d->findChild<QComboBox *>()->setEditText(target());
        d->findChild<PasswordLineEdit *>()->setText(QStringLiteral("typed-secret"));
        d->accept();
    });
    ModalAnswer question([](QMessageBox *b) { b->button(QMessageBox::No)->click(); });
    emit m_win.topBar->connectToHostRequested();
    QCOMPARE(connect.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(question.count(), 1, kWaitMs);
    QVERIFY(question.texts().first().startsWith(
        QStringLiteral("The authenticity of these SSH hosts cannot be established because they are not in known_hosts:")));
    QVERIFY(!ssh()->isConnecting() && !ssh()->isConnected());
    QCOMPARE(app()->settings()->lastSshTarget(), target());
    QVERIFY(SshCredentialStore::hasPassword(host));
    QCOMPARE(m_win.statusLabel->text().section(QStringLiteral("  \u00B7  "), 0, 0), QStringLiteral("No workspace"));
    QVERIFY(SshCredentialStore::removePassword(SshCredentialStore::identityFor(host)));
    SshCredentialStore::clearSessionSecret();
}

void TestWindowRemote::connectPrepareAndTunnel()
{
    REQUIRE_RIG();
    QSignalSpy log(AppLog::instance(), &AppLog::lineAppended);
    auto *button = m_win.window->findChild<QToolButton *>(QStringLiteral("remoteStatusButton"));
    // The dialog starts with the last target.
    QString initial;
    DialogAnswer<ConnectHostDialog> connect([&initial](ConnectHostDialog *d) {
        initial = d->target();
        d->accept();
    });
    {
        ModalAnswer question([](QMessageBox *b) { b->button(QMessageBox::Yes)->click(); });
        m_win.window->connectToHost();
        QTRY_COMPARE_WITH_TIMEOUT(question.count(), 1, kWaitMs);
    }
    QCOMPARE(initial, target());
    QCOMPARE(button->property("sshState").toString(), QStringLiteral("connecting"));
    QCOMPARE(button->text(), QStringLiteral("SSH: connecting…"));
    QVERIFY(m_win.statusLabel->text().startsWith(QStringLiteral("Connecting to SSH host…")));
    QVERIFY(TestShots::save(m_win.window->statusBar(), QStringLiteral("window"), QStringLiteral("status-connecting")));
    // A second connect meanwhile is refused with a message.
    {
        ModalAnswer busy([](QMessageBox *b) { b->accept(); });
        m_win.window->connectToHost();
        QCOMPARE(busy.texts(), QStringList{QStringLiteral("A connection is already in progress.")});
    }
    QTRY_VERIFY_WITH_TIMEOUT(
        countLines(log, QStringLiteral("Connected. Use Open Remote Folder to pick a directory on the host.")) == 1,
        kHostWaitMs);
    QVERIFY(countLines(log, QStringLiteral("Remote SSH: Authenticated to ")) == 1);
    QVERIFY(ssh()->isConnected() && ssh()->hasHostRuntime() && app()->sshTunnels()->isOpen());
    QCOMPARE(button->property("sshState").toString(), QStringLiteral("connected"));
    QCOMPARE(button->text(), QStringLiteral("SSH: 127.0.0.1"));
    QCOMPARE(m_win.statusLabel->text().section(QStringLiteral("  \u00B7  "), 0, 0), QStringLiteral("SSH: 127.0.0.1"));
    QVERIFY(m_win.window->findChild<QWidget *>(QStringLiteral("restoreOverlay"))->isHidden());
    // The host key was added; no token reached the log.
    QVERIFY(SshSessionService::isHostKnown(ssh()->currentHost()));
    const QString token = ssh()->hostRuntime().token;
    QVERIFY(!token.isEmpty());
    for (const QString &line : logLines(log))
        QVERIFY2(!line.contains(token), qPrintable(line));
    QVERIFY(TestShots::save(m_win.window->statusBar(), QStringLiteral("window"), QStringLiteral("status-connected")));
}

void TestWindowRemote::remoteMenu()
{
    REQUIRE_RIG();
    QVERIFY(ssh()->isConnected());
    QStringList expected{QStringLiteral("Open Remote Folder…"), QStringLiteral("Forward a Port…"),
                         QStringLiteral("Detect Listen Ports…")};
    if (SshFsMountService::isAvailable())
        expected << QStringLiteral("Mount with SSHFS…");
    expected << QStringLiteral("Show Remote SSH Log") << QStringLiteral("---")
             << QStringLiteral("Close Remote Connection") << QStringLiteral("Kill Remote Host…");
    auto *button = m_win.window->findChild<QToolButton *>(QStringLiteral("remoteStatusButton"));
    QStringList texts;
    QRect geometry;
    QAction *showLog = nullptr;
    QVERIFY(withMenu([&](QMenu *menu) {
        texts = menuTexts(menu);
        geometry = menu->geometry();
        (void)TestShots::save(menu, QStringLiteral("window"), QStringLiteral("remote-menu"));
        for (QAction *action : menu->actions()) {
            if (action->text() == QLatin1String("Show Remote SSH Log"))
                showLog = action;
        }
        if (showLog)
            showLog->trigger();
    }));
    QCOMPARE(texts, expected);
    // It opens upwards from the status bar.
    QVERIFY(geometry.bottom() <= button->mapToGlobal(QPoint(0, 0)).y() + 1);
    QVERIFY(showLog);
    QTRY_VERIFY_WITH_TIMEOUT(app()->settings()->bottomPanelVisible(), 10000);
    QVERIFY(m_win.bottomPanel->isVisible());
}

void TestWindowRemote::openFolderThroughThePicker()
{
    REQUIRE_RIG();
    QSignalSpy log(AppLog::instance(), &AppLog::lineAppended);
    QString title;
    DialogAnswer<RemoteFolderPickerDialog> pick([this, &title](RemoteFolderPickerDialog *d) {
        title = d->windowTitle();
        pickIn(d, m_project);
    });
    // The welcome tab follows SSH use: remote texts, SSH entries only.
    m_win.window->openWelcome();
    auto *welcome = m_win.editor->findChild<WelcomePage *>();
    QVERIFY(welcome);
    emit m_win.topBar->openFolderRequested();
    QCOMPARE(pick.count(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(app()->workspaceService()->isOpen(), kWaitMs);
    const WorkspaceHandle handle = app()->workspaceService()->handle();
    QVERIFY(handle.isSsh());
    QCOMPARE(handle.path, m_project);
    QCOMPARE(m_win.statusLabel->text().section(QStringLiteral("  \u00B7  "), 0, 0),
             QStringLiteral("Remote: ") + handle.uri());
    QCOMPARE(app()->settings()->recentWorkspaces().value(0), handle.uri());
    QVERIFY(countLines(log, QStringLiteral("Remote SSH: Opening remote folder…")) == 1);
    QVERIFY(TestShots::save(m_win.window.get(), QStringLiteral("window"), QStringLiteral("remote-workspace")));

    m_win.window->openWelcome();
    welcome = m_win.editor->findChild<WelcomePage *>();
    QVERIFY(welcome);
    bool remoteButton = false;
    for (QPushButton *b : welcome->findChildren<QPushButton *>())
        remoteButton = remoteButton || b->text() == QLatin1String("Open remote folder");
    QVERIFY(remoteButton);
    auto *list = welcome->findChild<QListWidget *>(QStringLiteral("recentList"));
    QVERIFY(list->count() >= 1);
    for (int i = 0; i < list->count(); ++i)
        QVERIFY(list->item(i)->text().contains(QStringLiteral("  —  SSH · ")));
}

void TestWindowRemote::remoteFolderInANewWindow_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("percent and hex digits") << "a%41";
    QTest::newRow("lone percent") << "50%";
    QTest::newRow("blank inside") << "two words";
    QTest::newRow("blank at the end, beside the name without it") << "keep ";
}

// The picked folder is a name: the new window opens exactly that folder.
void TestWindowRemote::remoteFolderInANewWindow()
{
    REQUIRE_RIG();
    QFETCH(QString, name);
    const QString folder = m_project + QLatin1Char('/') + name;
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QDir().mkpath(m_project + QLatin1Char('/') + name.trimmed()));
    QFile::remove(m_argsFile);
    DialogAnswer<RemoteFolderPickerDialog> pick([folder](RemoteFolderPickerDialog *d) { pickIn(d, folder); });
    ModalAnswer warnings([](QMessageBox *b) { b->accept(); });
    emit m_win.topBar->openFolderInNewWindowRequested();
    QCOMPARE(pick.count(), 1);
    QCOMPARE(warnings.count(), 0);
    const QStringList args = childArgs();
    QCOMPARE(args.size(), 3);
    QCOMPARE(args.mid(0, 2), (QStringList{"--new-window", "--open-folder"}));
    const WorkspaceHandle handle = WorkspaceHandle::parse(args.at(2));
    QVERIFY2(handle.isSsh(), qPrintable(args.at(2)));
    QCOMPARE(handle.path, folder);
    QCOMPARE(handle.authority, SshConfig::connectAuthority(ssh()->currentHost()));
}

// The tunnel's ssh dies: the window reports the drop, the tunnel service
// reconnects on its own and the open workspace follows the new port.
void TestWindowRemote::killedTunnelComesBack()
{
    REQUIRE_RIG();
    QVERIFY(app()->workspaceService()->isOpen());
    QSignalSpy log(AppLog::instance(), &AppLog::lineAppended);
    QSignalSpy reconnected(app()->sshTunnels(), &SshTunnelService::reconnected);
    qint64 pid = 0;
    for (QProcess *child : app()->sshTunnels()->findChildren<QProcess *>()) {
        if (child->state() == QProcess::Running)
            pid = child->processId();
    }
    QVERIFY(pid > 0);
    ::kill(pid_t(pid), SIGKILL);
    // The log in the failure message: once under load this saw no single drop.
    QTRY_VERIFY2_WITH_TIMEOUT(countLines(log, QStringLiteral("Remote SSH: SSH tunnel dropped. Reconnecting…")) == 1,
                              qPrintable(logLines(log).join(QLatin1Char('\n'))), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(reconnected.size(), 1, kHostWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(countLines(log, QStringLiteral("Remote SSH: SSH tunnel reconnected.")) == 1, 10000);
    QVERIFY(app()->workspaceService()->isOpen());
    QCOMPARE(m_win.statusLabel->text().section(QStringLiteral("  \u00B7  "), 0, 0),
             QStringLiteral("Remote: ") + app()->workspaceService()->handle().uri());
    auto *button = m_win.window->findChild<QToolButton *>(QStringLiteral("remoteStatusButton"));
    QCOMPARE(button->property("sshState").toString(), QStringLiteral("connected"));
}

void TestWindowRemote::detectPortsOffTheGuiThread()
{
    REQUIRE_RIG();
    QTcpServer web;
    QVERIFY(web.listen(QHostAddress::LocalHost, 0));
    connect(&web, &QTcpServer::newConnection, &web, [&web] {
        while (QTcpSocket *s = web.nextPendingConnection()) {
            connect(s, &QTcpSocket::readyRead, s, [s] {
                s->readAll();
                s->write("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
                s->disconnectFromHost();
            });
        }
    });
    const quint16 port = web.serverPort();
    QList<quint16> offered;
    DialogAnswer<DetectPortsDialog> choose([port, &offered](DetectPortsDialog *d) {
        auto *list = d->findChild<QListWidget *>();
        for (int i = 0; i < list->count(); ++i) {
            QListWidgetItem *item = list->item(i);
            offered << quint16(item->data(Qt::UserRole).toUInt());
            item->setCheckState(item->data(Qt::UserRole).toUInt() == port ? Qt::Checked : Qt::Unchecked);
        }
        d->accept();
    });
    m_win.window->detectRemoteListenPorts();
    // The call returned at once: the ssh run goes on elsewhere, the cursor waits.
    QCOMPARE(choose.count(), 0);
    QVERIFY(QApplication::overrideCursor());
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    // A second request meanwhile is dropped.
    m_win.window->detectRemoteListenPorts();
    QTRY_COMPARE_WITH_TIMEOUT(choose.count(), 1, kWaitMs);
    QVERIFY(offered.contains(port));
    QVERIFY(!offered.contains(22));
    QVERIFY(!offered.contains(app()->sshTunnels()->remotePort()));
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::overrideCursor(), 10000);
    QCoreApplication::processEvents();
    QCOMPARE(choose.count(), 1);

    const QList<SshPortForward> forwards = app()->sshPortForwards()->forwards();
    QCOMPARE(forwards.size(), 1);
    QCOMPARE(forwards.first().remotePort, port);
    QVERIFY(forwards.first().running && forwards.first().autoDetected);
    QVERIFY(m_win.statusLabel->text().contains(QStringLiteral("  \u00B7  Ports: 1")));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, forwards.first().localPort);
    QVERIFY(client.waitForConnected(kWaitMs));
    client.write("GET / HTTP/1.0\r\n\r\n");
    QByteArray reply;
    QTRY_VERIFY_WITH_TIMEOUT((reply += client.readAll()).contains("hello"), kWaitMs);

    QStringList texts;
    QVERIFY(withMenu([&texts](QMenu *menu) {
        texts = menuTexts(menu);
        (void)TestShots::save(menu, QStringLiteral("window"), QStringLiteral("remote-menu-forwards"));
    }));
    QVERIFY(texts.contains(QStringLiteral("Forwarded Ports")));
    app()->sshPortForwards()->stopAll();
}

void TestWindowRemote::manualForwards_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("remotePort");
    QTest::addColumn<int>("localPort");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("remote mode without a local port") << int(SshCommand::Remote) << 8080 << 0
                                                      << "Remote forward requires a local target port.";
    QTest::newRow("the ssh port") << int(SshCommand::Local) << 22 << 0 << "That remote port cannot be forwarded.";
    QTest::newRow("local forward of the web listener") << int(SshCommand::Local) << -1 << 0 << QString();
}

void TestWindowRemote::manualForwards()
{
    REQUIRE_RIG();
    QFETCH(int, mode);
    QFETCH(int, remotePort);
    QFETCH(int, localPort);
    QFETCH(QString, refusal);
    QTcpServer web;
    QVERIFY(web.listen(QHostAddress::LocalHost, 0));
    if (remotePort < 0)
        remotePort = web.serverPort();
    DialogAnswer<PortForwardDialog> fill([mode, remotePort, localPort](PortForwardDialog *d) {
        auto *kind = d->findChild<QComboBox *>();
        kind->setCurrentIndex(kind->findData(mode));
        const QList<QSpinBox *> spins = d->findChildren<QSpinBox *>();
        spins.value(0)->setValue(remotePort);
        spins.value(1)->setValue(localPort);
        d->accept();
    });
    ModalAnswer box([](QMessageBox *b) { b->accept(); });
    QSignalSpy log(AppLog::instance(), &AppLog::lineAppended);
    m_win.window->openPortForwardDialog();
    QCOMPARE(fill.count(), 1);
    if (!refusal.isEmpty()) {
        QCOMPARE(box.texts(), QStringList{refusal});
        QVERIFY(app()->sshPortForwards()->forwards().isEmpty());
        return;
    }
    QCOMPARE(box.count(), 0);
    const QList<SshPortForward> forwards = app()->sshPortForwards()->forwards();
    QCOMPARE(forwards.size(), 1);
    QVERIFY(forwards.first().running && !forwards.first().autoDetected);
    QVERIFY(countLines(log, QStringLiteral("Remote SSH: Forwarded remote :%1 → http://127.0.0.1:%2")
                                .arg(remotePort)
                                .arg(forwards.first().localPort))
            == 1);
    app()->sshPortForwards()->stopAll();
}

// The open remote folder mounted on an empty local folder, then unmounted
// from the menu; where FUSE cannot mount, the failure is shown.
void TestWindowRemote::sshfsSideMount()
{
    REQUIRE_RIG();
    if (!SshFsMountService::isAvailable())
        QSKIP("no sshfs program here");
    QVERIFY(app()->workspaceService()->isOpen());
    const QString mountPoint = m_dir->filePath(QStringLiteral("mnt"));
    QVERIFY(QDir().mkpath(mountPoint));
    QSignalSpy log(AppLog::instance(), &AppLog::lineAppended);
    QString title;
    DialogAnswer<QFileDialog> choose([mountPoint, &title](QFileDialog *d) {
        title = d->windowTitle();
        d->setDirectory(mountPoint);
        QMetaObject::invokeMethod(d, "accept", Qt::DirectConnection);
    });
    QStringList failures;
    ModalAnswer box([&failures](QMessageBox *b) {
        failures << b->text();
        b->accept();
    });
    m_win.window->mountRemoteWithSshfs();
    QCOMPARE(choose.count(), 1);
    QCOMPARE(title, QStringLiteral("Choose empty folder for SSHFS mount"));
    // The call returned while sshfs is still watched; the menu offers no second mount meanwhile.
    const QString mounted = QStringLiteral("Remote SSH: SSHFS mounted %1 at %2").arg(m_project, mountPoint);
    QVERIFY(countLines(log, QStringLiteral("Remote SSH: Mounting %1 with SSHFS…").arg(m_project)) == 1);
    QVERIFY(countLines(log, mounted) == 0);
    QVERIFY(failures.isEmpty());
    int mountOffers = 0;
    bool mountEnabled = true;
    QVERIFY(withMenu([&mountOffers, &mountEnabled](QMenu *menu) {
        for (QAction *action : menu->actions()) {
            if (action->text() == QStringLiteral("Mount with SSHFS…")) {
                ++mountOffers;
                mountEnabled = action->isEnabled();
            }
        }
    }));
    QCOMPARE(mountOffers, 1);
    QVERIFY(!mountEnabled);
    QTRY_VERIFY_WITH_TIMEOUT(!failures.isEmpty() || countLines(log, mounted) == 1, kWaitMs);
    if (!failures.isEmpty()) {
        QCOMPARE(box.count(), 1);
        QVERIFY(!app()->sshFsMounts()->hasMounts());
        QSKIP(qPrintable(QStringLiteral("SSHFS could not mount here: ") + failures.first()));
    }
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(mountPoint + QStringLiteral("/src")).isDir(), kWaitMs);
    QAction *unmount = nullptr;
    QVERIFY(withMenu([&unmount](QMenu *menu) {
        for (QAction *action : menu->actions()) {
            if (action->text() == QLatin1String("Unmount SSHFS"))
                unmount = action;
        }
        if (unmount)
            unmount->trigger();
    }));
    QVERIFY(unmount);
    QTRY_VERIFY_WITH_TIMEOUT(!app()->sshFsMounts()->hasMounts(), kWaitMs);
    // fusermount runs on after the menu closed; then the folder is local and empty again.
    QTRY_VERIFY_WITH_TIMEOUT(!app()->sshFsMounts()->isBusy(), kWaitMs);
    QVERIFY(!QFileInfo::exists(mountPoint + QStringLiteral("/src")));
}

// The host passes the tunnel check after its restart but refuses the token
// again at the folder open: that is reported, not answered with a restart
// after every tunnel.
void TestWindowRemote::rejectedTokenAtFolderOpenRestartsOnce()
{
    REQUIRE_RIG();
    QSignalSpy log(AppLog::instance(), &AppLog::lineAppended);
    m_win.window->disconnectSshHost();
    QVERIFY(!ssh()->isConnected());
    QVERIFY(!app()->workspaceService()->isOpen());
    QVERIFY(countLines(log, QStringLiteral("Disconnected. The remote Vorlex host was left running.")) == 1);

    // A recent entry of a host without a saved password: the window offers to
    // connect first and keeps the folder for later.
    {
        ModalAnswer notNow([](QMessageBox *b) { b->button(QMessageBox::No)->click(); });
        m_win.window->openRecentFolder(QStringLiteral("ssh+127.0.0.1://") + m_project);
        // The saved-password lookup answers first.
        QTRY_COMPARE_WITH_TIMEOUT(notNow.count(), 1, kWaitMs);
    }
    QSignalSpy connected(ssh(), &SshSessionService::connectFinished);
    ssh()->connectToAsync(m_rig->target(), false);
    QTRY_VERIFY_WITH_TIMEOUT(!connected.isEmpty(), kWaitMs);
    QVERIFY(ssh()->isConnected());

    // Each folder open of this window is refused for its token.
    int refusals = 0;
    QObject hook;
    connect(AppLog::instance(), &AppLog::lineAppended, &hook, [&refusals, &hook](const QString &, const QString &line) {
        if (!line.contains(QStringLiteral("Remote SSH: Opening remote folder…")))
            return;
        ++refusals;
        QTimer::singleShot(0, &hook, [] {
            emit app()->sshRemoteFolders()->openFinished(
                WorkspaceOpenResult::fail(QStringLiteral("token_required"), QStringLiteral("token refused")));
        });
    });
    ModalAnswer boxes([](QMessageBox *b) { b->accept(); });
    // The tunnel's reconnection is refused for its token: one restart.
    emit app()->sshTunnels()->reconnectFailed(QStringLiteral("token_required"), QStringLiteral("token refused"));
    QVERIFY(ssh()->isPreparingHost());
    QTRY_VERIFY_WITH_TIMEOUT(refusals == 1, kHostWaitMs);
    // The refusal at the folder open after that restart is reported, and the
    // host is not restarted again.
    QTRY_VERIFY_WITH_TIMEOUT(boxes.texts().contains(QStringLiteral("token refused")), kWaitMs);
    QCoreApplication::processEvents();
    QVERIFY(!ssh()->isPreparingHost());
    QCOMPARE(countLines(log, QStringLiteral("Host rejected the connection token. Starting a new host process…")), 1);
    // The real open, meanwhile, went through.
    QTRY_VERIFY_WITH_TIMEOUT(app()->workspaceService()->isOpen(), kWaitMs);
    QCOMPARE(app()->workspaceService()->handle().path, m_project);
    disconnect(AppLog::instance(), nullptr, &hook, nullptr);
}

// The host ends while a folder is open (here it crashes): the next request
// finds nothing at the tunnel's far end that proves it is the host, and the
// window says the host is gone, prepares it again and moves the open folder
// to the host running now.
void TestWindowRemote::lostHostIsFoundAgain()
{
    REQUIRE_RIG();
    QVERIFY(ssh()->isConnected());
    QVERIFY(app()->workspaceService()->isOpen());
    QVERIFY(app()->sshTunnels()->isOpen());
    const QString oldToken = app()->sshTunnels()->connectionToken();
    QSignalSpy log(AppLog::instance(), &AppLog::lineAppended);
    QFile pidFile(m_rig->remoteHome() + QStringLiteral("/.vorlex-server/host.pid"));
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    // Its first line is the host's pid (its start follows).
    const qint64 pid = pidFile.readLine().trimmed().toLongLong();
    QVERIFY(pid > 0);
    const QString path = m_project + QStringLiteral("/lost.txt");
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("still here");
    }
    // The GUI thread answers all the way from the loss to the new host's
    // folder; the test's own reads, which wait here, are left out.
    GuiTicker ticker(10);
    QVERIFY(::kill(pid_t(pid), SIGKILL) == 0);
    const auto readOffThread = [this, &path, &ticker] {
        FileIoResult result;
        ticker.outside([&] {
            IFileBackend *files = app()->workspaceService()->fileBackend();
            std::thread reader([&] { result = files->read(path, 0, -1); });
            reader.join();
        });
        return result;
    };
    QTRY_VERIFY_WITH_TIMEOUT(!readOffThread().ok
                                 && countLines(log, QStringLiteral("The remote Vorlex host is gone.")) == 1,
                             kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(countLines(log, QStringLiteral("Reconnected to the Vorlex host.")) == 1, kHostWaitMs);
    // A hang, not slowness: longer than any pause of a busy machine.
    QVERIFY2(ticker.longestGapMs() < 10000, qPrintable(QString::number(ticker.longestGapMs())));
    QVERIFY(app()->sshTunnels()->isOpen());
    QVERIFY(app()->sshTunnels()->connectionToken() != oldToken);
    QVERIFY(app()->workspaceService()->isOpen());
    QCOMPARE(app()->workspaceService()->handle().path, m_project);
    const FileIoResult again = readOffThread();
    QVERIFY2(again.ok, qPrintable(again.code + QLatin1Char(' ') + again.message));
    QCOMPARE(again.data, QByteArray("still here"));
}

void TestWindowRemote::killRemoteHost()
{
    REQUIRE_RIG();
    QVERIFY(ssh()->isConnected());
    QSignalSpy log(AppLog::instance(), &AppLog::lineAppended);
    {
        ModalAnswer no([](QMessageBox *b) { b->button(QMessageBox::No)->click(); });
        m_win.window->killRemoteHost();
        QCOMPARE(no.count(), 1);
        QVERIFY(!ssh()->isKillingHost());
    }
    QVERIFY(app()->sshTunnels()->isOpen());
    QVERIFY(app()->workspaceService()->isOpen());
    ModalAnswer yes([](QMessageBox *b) { b->button(QMessageBox::Yes)->click(); });
    m_win.window->killRemoteHost();
    QCOMPARE(yes.count(), 1);
    // The clients go before the host does: nothing is sent to its port once
    // another user could take it.
    QVERIFY(ssh()->isKillingHost());
    QVERIFY(!app()->sshTunnels()->isOpen());
    QVERIFY(!app()->workspaceService()->isOpen());
    QVERIFY(yes.texts().first().startsWith(QStringLiteral("Stop the Vorlex host process on 127.0.0.1?")));
    auto *button = m_win.window->findChild<QToolButton *>(QStringLiteral("remoteStatusButton"));
    QCOMPARE(button->text(), QStringLiteral("SSH: stopping host…"));
    QVERIFY(TestShots::save(m_win.window->statusBar(), QStringLiteral("window"), QStringLiteral("status-stopping")));
    QTRY_VERIFY_WITH_TIMEOUT(
        countLines(log, QStringLiteral("Remote Vorlex host was killed. Leftover versions were removed.")) == 1,
        kHostWaitMs);
    QVERIFY(!ssh()->isConnected());
    QVERIFY(!app()->workspaceService()->isOpen());
    QVERIFY(!QApplication::overrideCursor());
    QCOMPARE(button->property("sshState").toString(), QStringLiteral("local"));
}

void TestWindowRemote::refusedLoginForgetsThePassword_data()
{
    QTest::addColumn<bool>("kept");
    QTest::newRow("the store removes it") << false;
    QTest::newRow("the store keeps it") << true;
}

// A login the server refuses: the saved password of that identity goes. The
// box, shown before the store has answered, claims nothing of it; a password
// the store keeps (its file made immutable) is told in the remote log.
void TestWindowRemote::refusedLoginForgetsThePassword()
{
    QFETCH(bool, kept);
    REQUIRE_RIG();
    QVERIFY(!ssh()->isConnected());
    const QString refused = QStringLiteral("nobody-here@127.0.0.1:%1").arg(m_rig->port());
    // The connect before this one took the host key; alone, this test trusts it itself.
    QFile known(m_rig->knownHostsFile());
    if (!known.open(QIODevice::ReadOnly) || !known.readAll().contains(QStringLiteral("[127.0.0.1]:%1 ").arg(m_rig->port()).toUtf8()))
        QVERIFY(m_rig->trustHostKey());
    known.close();
    const SshHostConfig host = SshSessionService::resolveTarget(refused);
    const QString identity = SshCredentialStore::identityFor(host);
    QVERIFY(SshCredentialStore::writePassword(identity, QStringLiteral("wrong-pw")));
    const QString file = SecureStore::filePath(SshCredentialStore::storeKey(identity));
    const auto chattr = [&file](const char *flag) {
        QProcess tool;
        tool.start(QStringLiteral("chattr"), {QString::fromLatin1(flag), file});
        return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    };
    const auto thaw = qScopeGuard([kept, &chattr, identity] {
        if (kept)
            (void)chattr("-i");
        (void)SshCredentialStore::removePassword(identity);
    });
    if (kept && (QStandardPaths::findExecutable(QStringLiteral("chattr")).isEmpty() || !chattr("+i")))
        QSKIP("no immutable flag on this file system");
    auto *console = qobject_cast<QPlainTextEdit *>(m_win.bottomPanel->tabs()->widget(BottomPanel::RemoteTab));
    QVERIFY(console);
    console->clear();
    DialogAnswer<ConnectHostDialog> connect([refused](ConnectHostDialog *d) {
        d->findChild<QComboBox *>()->setEditText(refused);
        d->accept();
    });
    ModalAnswer box([](QMessageBox *b) { b->accept(); });
    m_win.window->connectToHost();
    QTRY_COMPARE_WITH_TIMEOUT(box.count(), 1, kHostWaitMs);
    QCOMPARE(box.texts().first(), QStringLiteral("SSH authentication failed. Enter the password again."));
    const QString told = QStringLiteral("The saved SSH password for %1 could not be removed.").arg(identity);
    if (kept) {
        QTRY_VERIFY_WITH_TIMEOUT(console->toPlainText().contains(told), kWaitMs);
        QVERIFY(SshCredentialStore::hasPassword(host));
        app()->settings()->setBottomPanelVisible(true);
        m_win.bottomPanel->tabs()->setCurrentIndex(BottomPanel::RemoteTab);
        QVERIFY(TestShots::save(m_win.window.get(), QStringLiteral("window"), QStringLiteral("remote-password-kept")));
        app()->settings()->setBottomPanelVisible(false);
    } else {
        // The removal runs on the keyring queue.
        QTRY_VERIFY_WITH_TIMEOUT(!SshCredentialStore::hasPassword(host), kWaitMs);
        QVERIFY(!console->toPlainText().contains(told));
    }
    QVERIFY(!console->toPlainText().contains(QStringLiteral("wrong-pw")));
    QVERIFY(!ssh()->isConnected());
    auto *button = m_win.window->findChild<QToolButton *>(QStringLiteral("remoteStatusButton"));
    QCOMPARE(button->property("sshState").toString(), QStringLiteral("local"));
}

// A host whose key differs from the stored one is refused, and the stored key stays.
void TestWindowRemote::changedHostKeyIsKept()
{
    REQUIRE_RIG();
    const QString other = m_dir->filePath(QStringLiteral("other_host_key"));
    QVERIFY(SshRig::makeKey(other));
    QFile pub(other + QStringLiteral(".pub"));
    QVERIFY(pub.open(QIODevice::ReadOnly));
    const QList<QByteArray> fields = pub.readAll().trimmed().split(' ');
    QVERIFY(fields.size() >= 2);
    const QByteArray line =
        QStringLiteral("[127.0.0.1]:%1 ").arg(m_rig->port()).toUtf8() + fields.at(0) + ' ' + fields.at(1) + '\n';
    QFile known(m_rig->knownHostsFile());
    QVERIFY(known.open(QIODevice::WriteOnly | QIODevice::Truncate));
    known.write(line);
    known.close();
    DialogAnswer<ConnectHostDialog> connect([this](ConnectHostDialog *d) {
        d->findChild<QComboBox *>()->setEditText(target());
        d->accept();
    });
    ModalAnswer box([](QMessageBox *b) { b->accept(); });
    m_win.window->connectToHost();
    QTRY_COMPARE_WITH_TIMEOUT(box.count(), 1, kHostWaitMs);
    // ssh may reuse its shared connection for the login: then the tunnel's own
    // ssh is the one that meets the changed key.
    QVERIFY2(box.texts().first().startsWith(QStringLiteral("Remote host identification has changed.")),
             qPrintable(box.texts().first()));
    QVERIFY(!app()->sshTunnels()->isOpen());
    QVERIFY(known.open(QIODevice::ReadOnly));
    QCOMPARE(known.readAll(), line);
}

VORLEX_TEST_ENTRY
{
    // A new window of this program: record how it was started, and end.
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--new-window") != 0)
            continue;
        QJsonArray args;
        for (int j = 1; j < argc; ++j)
            args.append(QString::fromLocal8Bit(argv[j]));
        QFile out(QFile::decodeName(qgetenv(kArgsFileVariable)));
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 1;
        out.write(QJsonDocument(args).toJson(QJsonDocument::Compact));
        return 0;
    }
    TestEnv::isolate();
    VorlexApp app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestWindowRemote tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_windowremote.moc"
