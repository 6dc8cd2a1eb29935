/*
 * Drives an SshSessionService against an SSH server started for this run and checks what a caller
 * can see of it: the finish signals, the state getters and the topics published on one shared
 * EventBus. The server rig is started once, and its client home becomes HOME, so the service and
 * the tests work on the same known_hosts and config files. Around each test the trusted keys are
 * written anew and any host left on the rig is killed, so tests don't inherit each other's state.
 * The bus lives for the whole run, so tests that compare topic lists note the latest sequence
 * number first. Tests that need the server fail by macro when it did not start; the others run
 * without it.
 */
#include "core/app/applog.h"
#include "core/app/workspacehandle.h"
#include "core/events/eventbus.h"
#include "core/ssh/sshconfig.h"
#include "core/ssh/sshcredentialstore.h"
#include "core/ssh/sshsession.h"
#include "core/ssh/sshsessionservice.h"
#include "core/settings/securestore.h"
#include "tests/support/sshrig.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <unistd.h>

namespace {

// Swaps PATH for a single folder while the object lives. Restoring in the destructor matters
// because a failed QVERIFY or QCOMPARE returns from the test at once, and later tests must still
// find their programs.
struct PathOverride {
    // Its initializer runs before the constructor body, so this holds the PATH from before
    // qputenv() replaces it.
    QByteArray old = qgetenv("PATH");
    explicit PathOverride(const QString &folder) { qputenv("PATH", QFile::encodeName(folder)); }
    ~PathOverride() { qputenv("PATH", old); }
};

// Replaces the whole file and reports a short write as failure. The parent folder must exist, as
// QFile does not create it. The local QFile is closed, and so flushed, before the caller goes on.
bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// Callers pass the latestSeq() they read before acting, so the list holds the types their own step
// caused, in bus order. The exact comparison then also fails on an event too many.
QStringList topics(const EventBus &bus, qint64 after)
{
    QStringList out;
    for (const BusEvent &e : bus.eventsAfter(after, 1000))
        out << e.type;
    return out;
}

// Each match overwrites the one before, so the newest event of that type is left. With no match
// the result is a default BusEvent with an empty payload, which lets QTRY_COMPARE keep polling
// until the event arrives. The scan starts at 0, so events of earlier tests are seen as well.
BusEvent lastOf(const EventBus &bus, const QString &type)
{
    BusEvent found;
    for (const BusEvent &e : bus.eventsAfter(0, 2000)) {
        if (e.type == type)
            found = e;
    }
    return found;
}

} // namespace

// Qt Test runs the private slots in the order they are declared. It calls init() and cleanup()
// around every test function, and around every data row where a _data slot supplies rows.
class TestSshSessionService : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void sshMissing();
    void invalidTextTarget();
    void connectOk();
    void connectRefusedKeepsEarlierSession();
    void secondConnectWhileOneRunsIsIgnored();
    void unknownHosts();
    void prepareAndKillExcludeEachOther();
    void preparationAfterDisconnectIsNotKept();
    void preparationAfterAnotherTargetIsNotKept();
    void killReportsTheTargetItRanFor();
    void killedHostWhoseRecordStaysSaysSo();
    void refusedWhileNotConnected();
    void aliasConnectsWhereSshWould_data();
    void aliasConnectsWhereSshWould();
    void typedPortAndAddressStayInTheUri_data();
    void typedPortAndAddressStayInTheUri();

private:
    // m_rig is assigned before start() is tried, so a non-null pointer does not yet mean a running
    // server; the process id settles it.
    bool rigReady() const { return m_rig && m_rig->serverPid() > 0; }
    // Waits for one connect attempt and gives its outcome. Inside this class the name hides
    // QObject::connect, so a signal connection added here has to be written with the QObject::
    // prefix.
    bool connect(SshSessionService &service, const SshHostConfig &target);
    // Connected to the rig with its host prepared and running.
    bool connectAndPrepare(SshSessionService &service);
    void stopHosts();

    // Members are destroyed in reverse order, so declaring the folder first keeps it on disk until
    // the rig that works inside it is gone.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SshRig> m_rig;
    // Filled by start() in initTestCase() and quoted later by REQUIRE_RIG, so each failing test
    // shows the cause.
    QString m_rigError;
    EventBus m_bus;
};

// Has to be a macro: QFAIL returns from the function it is expanded in, and from a helper the test
// would simply carry on. The do/while wrapper makes it a single statement that takes a semicolon.
#define REQUIRE_RIG()                                                                                                  \
    do {                                                                                                               \
        if (!rigReady())                                                                                               \
            QFAIL(qPrintable(QStringLiteral("SSH rig did not start: ") + m_rigError));                                  \
    } while (false)

void TestSshSessionService::initTestCase()
{
    m_dir = std::make_unique<QTemporaryDir>(TestEnv::root() + QStringLiteral("/rig-XXXXXX"));
    QVERIFY(m_dir->isValid());
    m_rig = std::make_unique<SshRig>(m_dir->path());
    // Only warns, since a failure in initTestCase() would make Qt Test skip every test, including
    // those that need no server.
    if (!m_rig->start(&m_rigError)) {
        qWarning("SSH rig: %s", qPrintable(m_rigError));
        return;
    }
    // The known_hosts the service reads is the one ssh reads.
    qputenv("HOME", QFile::encodeName(m_rig->clientHome()));
    // Both variables are set once and stay for the rest of the run, so every child process started
    // later inherits them.
    qputenv("VORLEX_HOST_LINUX_BINARY", QFile::encodeName(vorlexBinary()));
}

void TestSshSessionService::cleanupTestCase()
{
    // The kill command travels over ssh, so it has to run while the rig's server is still up.
    if (rigReady())
        stopHosts();
    m_rig.reset();
}

void TestSshSessionService::init()
{
    if (rigReady()) {
        // A test may have deleted the file or written other entries to it, so each test starts
        // from a new one rather than from what the last one left.
        QFile::remove(m_rig->knownHostsFile());
        QVERIFY(m_rig->trustHostKey());
        // preparationAfterAnotherTargetIsNotKept() reaches the same server under the name
        // localhost, which needs an entry of its own.
        QVERIFY(m_rig->trustHostKey(QStringLiteral("localhost")));
    }
}

void TestSshSessionService::cleanup()
{
    if (rigReady())
        stopHosts();
}

// Runs the kill command directly through SshSession, so it works whatever state a test left its
// service in. It has to succeed with no host running too, because cleanup() calls it after tests
// that never prepared one. A failure here returns only from this helper, but still marks the
// current test as failed.
void TestSshSessionService::stopHosts()
{
    const SshExecResult r = SshSession::exec(m_rig->target(), SshHostInstall::killHostCommand(),
                                             SshHostInstall::sessionOptions(false), 30000);
    QVERIFY2(r.ok, qPrintable(r.stderrText));
}

bool TestSshSessionService::connect(SshSessionService &service, const SshHostConfig &target)
{
    // The spy must exist before the call, because an attempt that can't start ssh is answered
    // before connectToAsync() returns.
    QSignalSpy done(&service, &SshSessionService::connectFinished);
    service.connectToAsync(target, false);
    // wait() counts only emissions made while it waits. The isEmpty() check keeps an answer that
    // was recorded earlier from being taken for a timeout.
    if (!done.wait(60000) && done.isEmpty())
        return false;
    return done.first().first().value<SshExecResult>().ok;
}

bool TestSshSessionService::connectAndPrepare(SshSessionService &service)
{
    if (!connect(service, m_rig->target()))
        return false;
    QSignalSpy prepared(&service, &SshSessionService::hostPrepareFinished);
    service.prepareHostAsync(false);
    // The finish signal alone proves little, as a preparation that was not kept also emits it.
    // hasHostRuntime() tells whether the service holds a usable host.
    return (prepared.wait(120000) || !prepared.isEmpty()) && service.hasHostRuntime();
}

void TestSshSessionService::sshMissing()
{
    SshSessionService service(&m_bus);
    QTemporaryDir empty;
    // Declared after the folder it points to, so PATH is restored before that folder is removed.
    // With an empty folder as the whole PATH, the lookup for ssh finds nothing.
    PathOverride path(empty.path());
    QSignalSpy done(&service, &SshSessionService::connectFinished);
    const qint64 before = m_bus.latestSeq();
    SshHostConfig target;
    target.alias = QStringLiteral("box");
    target.hostName = QStringLiteral("box.example");
    service.connectToAsync(target, true);
    // Answered before the call returns.
    QCOMPARE(done.size(), 1);
    const SshExecResult r = done.first().first().value<SshExecResult>();
    QCOMPARE(r.errorCode, QStringLiteral("ssh_missing"));
    QCOMPARE(r.message, QStringLiteral("OpenSSH client (ssh) was not found."));
    // No ssh process ran, so there is no exit status to pass on.
    QCOMPARE(r.exitCode, -1);
    QVERIFY(!service.isConnecting());
    // The call asked for new keys to be accepted. A failed attempt must not leave that permission
    // behind in the service.
    QVERIFY(!service.acceptNewHostKey());
    // Polled, so the events may arrive after the call has returned. ssh.connecting is announced
    // even though no ssh could be started, and the error follows it.
    QTRY_COMPARE(topics(m_bus, before), QStringList({"ssh.connecting", "ssh.error"}));
    const QJsonObject payload = lastOf(m_bus, QStringLiteral("ssh.error")).payload;
    QCOMPARE(payload.value("alias").toString(), QStringLiteral("box"));
    QCOMPARE(payload.value("hostName").toString(), QStringLiteral("box.example"));
    // The target above sets no port, so this is the default of SshHostConfig showing up in the
    // payload.
    QCOMPARE(payload.value("port").toInt(), 22);
    QCOMPARE(payload.value("code").toString(), QStringLiteral("ssh_missing"));
}

void TestSshSessionService::invalidTextTarget()
{
    SshSessionService service(&m_bus);
    const qint64 before = m_bus.latestSeq();
    const SshExecResult r = service.connectTo(QStringLiteral("   "), false);
    QCOMPARE(r.errorCode, QStringLiteral("invalid_target"));
    QCOMPARE(r.message, QStringLiteral("SSH host is empty."));
    QTRY_COMPARE(topics(m_bus, before), QStringList{"ssh.error"});
    QCOMPARE(lastOf(m_bus, QStringLiteral("ssh.error")).payload.keys(), QStringList({"code", "message"}));
}

void TestSshSessionService::connectOk()
{
    REQUIRE_RIG();
    SshSessionService service(&m_bus);
    const qint64 before = m_bus.latestSeq();
    QSignalSpy done(&service, &SshSessionService::connectFinished);
    service.connectToAsync(m_rig->target(), true);
    // isConnecting() is set within the call, while the answer can only come once the event loop
    // runs in wait().
    QVERIFY(service.isConnecting());
    QVERIFY(done.isEmpty());
    QVERIFY(done.wait(60000));
    const SshExecResult r = done.first().first().value<SshExecResult>();
    QVERIFY2(r.ok, qPrintable(r.stderrText));
    QVERIFY(service.isConnected());
    QVERIFY(!service.isConnecting());
    QVERIFY(service.acceptNewHostKey());
    QCOMPARE(service.currentHost().port, m_rig->port());
    // The server runs on this same machine, so a local uname gives the text the remote side must
    // have reported. Its output ends with a newline, hence the trim.
    QProcess uname;
    uname.start(QStringLiteral("uname"), {QStringLiteral("-a")});
    QVERIFY(uname.waitForFinished(10000));
    QCOMPARE(service.lastUname(), QString::fromUtf8(uname.readAllStandardOutput()).trimmed());
    QVERIFY(!service.lastRemoteShell().isEmpty());
    QCOMPARE(service.remotePlatform(), SshHostPlatform::detect(service.lastUname()));
    QTRY_COMPARE(topics(m_bus, before), QStringList({"ssh.connecting", "ssh.connected"}));
    const QJsonObject payload = lastOf(m_bus, QStringLiteral("ssh.connected")).payload;
    QCOMPARE(payload.value("uname").toString(), service.lastUname());
    QCOMPARE(payload.value("shell").toString(), service.lastRemoteShell());
    QCOMPARE(payload.value("port").toInt(), m_rig->port());

    QSignalSpy gone(&service, &SshSessionService::disconnected);
    service.disconnectFromHost();
    QCOMPARE(gone.size(), 1);
    QVERIFY(!service.isConnected());
    // A port of 22 shows that currentHost() fell back to a default SshHostConfig, as the connected
    // target carried the rig's own port.
    QCOMPARE(service.currentHost().port, 22);
    QVERIFY(!service.acceptNewHostKey());
    QVERIFY(service.lastUname().isEmpty());
    QTRY_COMPARE(lastOf(m_bus, QStringLiteral("ssh.disconnected")).payload.keys(), QStringList({"alias", "hostName"}));
    // Read only after the disconnect event has arrived, so a higher number afterwards could come
    // only from the second call. Disconnecting twice must emit neither a signal nor an event.
    const qint64 after = m_bus.latestSeq();
    service.disconnectFromHost();
    QCOMPARE(gone.size(), 1);
    QCOMPARE(m_bus.latestSeq(), after);
}

// A failed attempt to reach a second target must leave the first session as it was: still
// connected, with the same current host.
void TestSshSessionService::connectRefusedKeepsEarlierSession()
{
    REQUIRE_RIG();
    SshSessionService service(&m_bus);
    QVERIFY(connect(service, m_rig->target()));
    SshHostConfig closed = m_rig->target();
    {
        // Port 0 lets the system choose a free port. The listener closes at the end of this block,
        // so nothing answers on that port when ssh tries it and the connection is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        closed.port = probe.serverPort();
    }
    QSignalSpy done(&service, &SshSessionService::connectFinished);
    service.connectToAsync(closed, false);
    QVERIFY(done.wait(60000));
    const SshExecResult r = done.first().first().value<SshExecResult>();
    QCOMPARE(r.errorCode, QStringLiteral("connect_failed"));
    QVERIFY(service.isConnected());
    QCOMPARE(service.currentHost().port, m_rig->port());
    QVERIFY(!service.hasHostRuntime());
    // The error event names the port that was tried, not the port of the session that is still
    // open.
    QTRY_COMPARE(lastOf(m_bus, QStringLiteral("ssh.error")).payload.value("port").toInt(), closed.port);
}

// The second call is dropped while the first runs: it is neither queued nor answered with an
// error. One pair of events and one finish signal are all that may follow.
void TestSshSessionService::secondConnectWhileOneRunsIsIgnored()
{
    REQUIRE_RIG();
    SshSessionService service(&m_bus);
    QSignalSpy done(&service, &SshSessionService::connectFinished);
    const qint64 before = m_bus.latestSeq();
    service.connectToAsync(m_rig->target(), false);
    service.connectToAsync(m_rig->target(), false);
    QVERIFY(done.wait(60000));
    QTRY_COMPARE(topics(m_bus, before), QStringList({"ssh.connecting", "ssh.connected"}));
    // Counted after both events have arrived. The wait above returned at the first answer and
    // could not tell whether another was coming.
    QCOMPARE(done.size(), 1);
}

void TestSshSessionService::unknownHosts()
{
    REQUIRE_RIG();
    SshHostConfig target = m_rig->target();
    QVERIFY(SshSessionService::isHostKnown(target));
    SshHostConfig other = target;
    other.hostName = QStringLiteral("127.0.0.2");
    other.alias = QStringLiteral("second");
    SshHostConfig hop = other;
    other.jumpHops = {target, hop, hop};
    const QStringList names = SshSessionService::unknownHostNames(other);
    QCOMPARE(names.size(), 1);
    QVERIFY2(names.first().contains(QLatin1String("127.0.0.2")), qPrintable(names.first()));
    QFile::remove(m_rig->knownHostsFile());
    QCOMPARE(SshSessionService::unknownHostNames(target).size(), 1);
    // A target with no host name gives nothing to ask the user about, so it counts as known.
    QVERIFY(SshSessionService::isHostKnown(SshHostConfig()));

    // A key known only through a system-wide file the configuration names:
    // known, as ssh itself finds it there.
    const QString global = m_dir->path() + QStringLiteral("/global_known_hosts");
    const QStringList key = m_rig->hostPublicKey().split(QLatin1Char(' '));
    // known_hosts writes an address with a port as [address]:port, followed by key type and key.
    // Parts 0 and 1 of the public key line are those two; a trailing comment is left out.
    QVERIFY(writeText(global, QStringLiteral("[127.0.0.1]:%1 %2 %3\n").arg(m_rig->port()).arg(key.at(0), key.at(1)).toUtf8()));
    const QString config = m_rig->clientHome() + QStringLiteral("/.ssh/config");
    QVERIFY(writeText(config, QStringLiteral("Host globalbox\n  HostName 127.0.0.1\n  Port %1\n  GlobalKnownHostsFile %2\n")
                              .arg(m_rig->port())
                              .arg(global)
                              .toUtf8()));
    // Runs on every way out of the test, as a config left behind would change how later tests
    // resolve their targets.
    const auto removeConfig = qScopeGuard([config] { QFile::remove(config); });
    const SshHostConfig globalBox = SshSessionService::resolveTarget(QStringLiteral("globalbox"));
    QVERIFY(globalBox.resolvedBySsh);
    QVERIFY2(SshSessionService::isHostKnown(globalBox), qPrintable(SshSessionService::unknownHostNames(globalBox).join(' ')));
    // And ssh agrees: it connects with strict checking and no user file.
    SshArgOptions strict;
    strict.batchMode = true;
    const SshExecResult run = SshSession::exec(globalBox, QStringLiteral("true"), strict, 30000);
    // ssh checks the host key before it authenticates the user. Reaching auth_failed therefore
    // shows that the key was accepted, just as a full success does.
    QVERIFY2(run.ok || run.errorCode == QLatin1String("auth_failed"), qPrintable(run.errorCode + ' ' + run.stderrText));
    QFile::remove(global);
    // The alias is resolved again after the file is gone. No other file holds the key now, so the
    // host must count as unknown.
    QVERIFY(!SshSessionService::isHostKnown(SshSessionService::resolveTarget(QStringLiteral("globalbox"))));
    // The user's file was deleted above. cleanup() connects to the rig next and finds the key
    // there again.
    QVERIFY(m_rig->trustHostKey());
}

// Preparing and killing lock each other out. A call made while the other kind of work runs is
// dropped with no signal, and so is a second prepare. The first half tries this during a
// preparation, the second during a kill.
void TestSshSessionService::prepareAndKillExcludeEachOther()
{
    REQUIRE_RIG();
    SshSessionService service(&m_bus);
    QVERIFY(connect(service, m_rig->target()));
    QSignalSpy prepared(&service, &SshSessionService::hostPrepareFinished);
    QSignalSpy killed(&service, &SshSessionService::hostKillFinished);
    QSignalSpy log(&service, &SshSessionService::remoteLog);
    service.prepareHostAsync(false);
    QVERIFY(service.isPreparingHost());
    // Read with no event loop in between, so the first log line has to be emitted inside
    // prepareHostAsync().
    QCOMPARE(log.first().first().toString(), QStringLiteral("Preparing Vorlex host on 127.0.0.1…"));
    service.killRemoteHostAsync();
    service.prepareHostAsync(true);
    QVERIFY(!service.isKillingHost());
    QVERIFY(prepared.wait(120000));
    QCOMPARE(prepared.size(), 1);
    const SshHostInstallResult r = prepared.first().first().value<SshHostInstallResult>();
    QVERIFY2(r.ok, qPrintable(r.message));
    QVERIFY(service.hasHostRuntime());
    QCOMPARE(service.hostRuntime().token, r.token);
    QVERIFY(!service.isPreparingHost());
    // Progress came before the answer, token-free.
    QVERIFY(log.size() > 3);
    for (const QList<QVariant> &line : std::as_const(log))
        QVERIFY(!line.first().toString().contains(r.token));

    const qint64 before = m_bus.latestSeq();
    service.killRemoteHostAsync();
    QVERIFY(service.isKillingHost());
    service.prepareHostAsync(false);
    QVERIFY(!service.isPreparingHost());
    QVERIFY(killed.wait(60000));
    QVERIFY(killed.first().first().value<SshHostKillResult>().ok);
    // Still the one answer from the first half: the prepare asked for during the kill did not run
    // later either.
    QCOMPARE(prepared.size(), 1);
    QVERIFY(!service.hasHostRuntime());
    quint16 port = 0;
    QString token;
    QString version;
    // A kill also removes the stored port and token, so a later run can't pick up a host that no
    // longer exists.
    QVERIFY(!SshCredentialStore::readHostSession(SshCredentialStore::identityFor(m_rig->target()), &port, &token, &version));
    QTRY_VERIFY(topics(m_bus, before).contains(QStringLiteral("ssh.host.killed")));
}

// Disconnecting does not stop a preparation that is under way, but its result no longer belongs to
// any session. It is answered as session_changed with port 0 and an empty token, so a caller can't
// start using that host.
void TestSshSessionService::preparationAfterDisconnectIsNotKept()
{
    REQUIRE_RIG();
    SshSessionService service(&m_bus);
    QVERIFY(connect(service, m_rig->target()));
    QSignalSpy prepared(&service, &SshSessionService::hostPrepareFinished);
    service.prepareHostAsync(false);
    service.disconnectFromHost();
    QVERIFY(service.isPreparingHost());
    QVERIFY(prepared.wait(120000));
    const SshHostInstallResult r = prepared.first().first().value<SshHostInstallResult>();
    QVERIFY(!r.ok);
    QCOMPARE(r.code, QStringLiteral("session_changed"));
    QCOMPARE(r.port, quint16(0));
    QVERIFY(r.token.isEmpty());
    QVERIFY(!service.isPreparingHost());
    QVERIFY(!service.hasHostRuntime());
    // The refusal goes out with the signal only and is not stored as the current runtime.
    QVERIFY(service.hostRuntime().code.isEmpty());
}

void TestSshSessionService::preparationAfterAnotherTargetIsNotKept()
{
    REQUIRE_RIG();
    SshSessionService service(&m_bus);
    QVERIFY(connect(service, m_rig->target()));
    QSignalSpy prepared(&service, &SshSessionService::hostPrepareFinished);
    // The preparation waits until the other target is connected, however
    // fast the host is prepared.
    auto mayPrepare = std::make_shared<QSemaphore>();
    // The semaphore starts with no permits, so the preparation stops in this hook until the test
    // releases one. The limit of 120000 ms keeps it from waiting forever. The hook shares
    // ownership, so the semaphore outlives a test that returns early.
    service.setBeforePrepareForTesting([mayPrepare] { (void)mayPrepare->tryAcquire(1, 120000); });
    // Declared after the service, so on an early return the waiting preparation is let go before
    // the service is destroyed. On the normal path this adds a permit nobody takes.
    const auto letGo = qScopeGuard([mayPrepare] { mayPrepare->release(); });
    service.prepareHostAsync(false);
    // The same server under another name is a different target, which is enough to end the session
    // the preparation belongs to.
    SshHostConfig other = m_rig->target();
    other.alias = QStringLiteral("localhost");
    other.hostName = QStringLiteral("localhost");
    QVERIFY(connect(service, other));
    QVERIFY(prepared.isEmpty());
    mayPrepare->release();
    QVERIFY(prepared.wait(120000));
    const SshHostInstallResult r = prepared.first().first().value<SshHostInstallResult>();
    QCOMPARE(r.code, QStringLiteral("session_changed"));
    QCOMPARE(service.currentHost().hostName, QStringLiteral("localhost"));
    QVERIFY(!service.hasHostRuntime());

    // The same target again keeps the session: its preparation is kept.
    service.setBeforePrepareForTesting({});
    service.prepareHostAsync(false);
    QVERIFY(connect(service, other));
    QVERIFY(prepared.wait(120000));
    QVERIFY(prepared.last().first().value<SshHostInstallResult>().ok);
    QVERIFY(service.hasHostRuntime());
}

void TestSshSessionService::killReportsTheTargetItRanFor()
{
    REQUIRE_RIG();
    SshSessionService service(&m_bus);
    QVERIFY(connectAndPrepare(service));
    const QString identity = SshCredentialStore::identityFor(m_rig->target());
    quint16 port = 0;
    QString token;
    QString version;
    // Shows that a record exists before the kill; without this its absence afterwards would prove
    // nothing.
    QVERIFY(SshCredentialStore::readHostSession(identity, &port, &token, &version));

    QSignalSpy killed(&service, &SshSessionService::hostKillFinished);
    service.killRemoteHostAsync();
    service.disconnectFromHost();
    QVERIFY(killed.wait(60000));
    QVERIFY(killed.first().first().value<SshHostKillResult>().ok);
    QVERIFY(!SshCredentialStore::readHostSession(identity, &port, &token, &version));
    // The service has no current host by now, so the payload can only come from the target noted
    // when the kill began.
    QTRY_COMPARE(lastOf(m_bus, QStringLiteral("ssh.host.killed")).payload,
                 QJsonObject({{"alias", "127.0.0.1"}, {"hostName", "127.0.0.1"}, {"port", m_rig->port()}}));
}

// The host is stopped, yet its session record (port and token) cannot be
// deleted from the store: the kill stands, and its result and the log say
// the record is still there.
void TestSshSessionService::killedHostWhoseRecordStaysSaysSo()
{
    REQUIRE_RIG();
    if (QStandardPaths::findExecutable(QStringLiteral("chattr")).isEmpty())
        QSKIP("chattr missing");
    SshSessionService service(&m_bus);
    QVERIFY(connectAndPrepare(service));
    const QString identity = SshCredentialStore::identityFor(m_rig->target());
    const QString record = SecureStore::filePath(SshCredentialStore::hostSessionStoreKey(identity));
    const auto chattr = [&record](const char *flag) {
        QProcess tool;
        tool.start(QStringLiteral("chattr"), {QString::fromLatin1(flag), record});
        return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    };
    // The store may keep the record somewhere other than this file, and then a flag on the file
    // could not block its deletion.
    if (!QFileInfo::exists(record))
        QSKIP("the session record is held by a keyring here, not in its file");
    quint16 port = 0;
    QString token;
    QVERIFY(SshCredentialStore::readHostSession(identity, &port, &token, nullptr));
    // Set up before the flag is applied, so every exit clears it. A file left immutable could not
    // be removed with the test's folder.
    const auto thaw = qScopeGuard([&chattr] { (void)chattr("-i"); });
    if (!chattr("+i"))
        QSKIP("this file system keeps no immutable flag");

    QSignalSpy log(AppLog::instance(), &AppLog::lineAppended);
    QSignalSpy killed(&service, &SshSessionService::hostKillFinished);
    service.killRemoteHostAsync();
    QVERIFY(killed.wait(60000));
    const SshHostKillResult result = killed.first().first().value<SshHostKillResult>();
    QVERIFY(result.ok);
    QVERIFY(result.recordKept);
    bool logged = false;
    // Goes through every line rather than stopping at the match, because the token must not appear
    // in any of them.
    for (const QList<QVariant> &line : std::as_const(log)) {
        logged = logged || line.at(1).toString().contains(QLatin1String("session record of the killed host"));
        QVERIFY(!line.at(1).toString().contains(token));
    }
    QVERIFY(logged);
    QVERIFY(SshCredentialStore::readHostSession(identity, &port, &token, nullptr));
    // The flag has to go first: deleting the record fails for as long as it is set, which is what
    // the kill ran into.
    QVERIFY(chattr("-i"));
    QVERIFY(SshCredentialStore::removeHostSession(identity));
}

// Without a session both calls return having done nothing: no state change, no log line and no
// event. No server is needed to see this.
void TestSshSessionService::refusedWhileNotConnected()
{
    SshSessionService service(&m_bus);
    QSignalSpy log(&service, &SshSessionService::remoteLog);
    const qint64 before = m_bus.latestSeq();
    service.prepareHostAsync(false);
    service.killRemoteHostAsync();
    QVERIFY(!service.isPreparingHost());
    QVERIFY(!service.isKillingHost());
    QVERIFY(log.isEmpty());
    QCOMPARE(m_bus.latestSeq(), before);
}

// A target resolved from the user's ssh configuration connects exactly where
// `ssh <alias>` does: ssh itself applies the configuration, and the program's
// picture of the target is what `ssh -G` says. Each connect is checked by the
// server's side of the connection (its port in SSH_CONNECTION).
void TestSshSessionService::aliasConnectsWhereSshWould_data()
{
    // The columns hold templates, because the port and user are known only from the running rig;
    // the test fills in %PORT% and %USER%.
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("included");
    QTest::addColumn<QString>("target");
    // Empty means the server's key is trusted under its usual name. Otherwise it is written to
    // known_hosts under this name only.
    QTest::addColumn<QString>("pinnedAs");
    QTest::newRow("a Match block") << "Match host vx-match\n  HostName 127.0.0.1\n  Port %PORT%\n  User %USER%\n"
                                   << "" << "vx-match" << "";
    // ssh keeps the first value it meets for an option, so the later port 1 and user nobody must
    // have no effect.
    QTest::newRow("the first value in a block wins")
        << "Host vx-first\n  HostName 127.0.0.1\n  Port %PORT%\n  Port 1\n  User %USER%\n  User nobody\n" << ""
        << "vx-first" << "";
    QTest::newRow("%h in HostName") << "Host 127.0.0.1\n  HostName %h\n  Port %PORT%\n  User %USER%\n" << ""
                                    << "127.0.0.1" << "";
    QTest::newRow("a key pinned under HostKeyAlias")
        << "Host vx-pinned\n  HostName 127.0.0.1\n  Port %PORT%\n  User %USER%\n  HostKeyAlias vx-pinned-key\n" << ""
        << "vx-pinned" << "vx-pinned-key";
    QTest::newRow("Include and = forms") << "Include ~/.ssh/vx.d/*.conf\n"
                                         << "Host vx-inc\n  HostName=127.0.0.1\n  Port=%PORT%\n  User=%USER%\n"
                                         << "vx-inc" << "";
    // vx-neg-ok also matches vx-neg*, but the negated pattern takes it out of the first block. If
    // that block applied, its port 1 would come first and win over the real one.
    QTest::newRow("a negated pattern") << "Host vx-neg* !vx-neg-ok\n  Port 1\nHost vx-neg-ok\n  HostName 127.0.0.1\n"
                                          "  Port %PORT%\n  User %USER%\n"
                                       << "" << "vx-neg-ok" << "";
    // A port typed with the target takes precedence over the config, so port 1 must lose here.
    QTest::newRow("a typed port over the config's")
        << "Host vx-typed\n  HostName 127.0.0.1\n  Port 1\n  User %USER%\n" << "" << "vx-typed:%PORT%" << "";
}

void TestSshSessionService::aliasConnectsWhereSshWould()
{
    REQUIRE_RIG();
    QFETCH(QString, config);
    QFETCH(QString, included);
    QFETCH(QString, target);
    QFETCH(QString, pinnedAs);
    // Takes its text by value and edits that copy. On port 40022, "Port %PORT%" becomes "Port
    // 40022".
    const auto fill = [this](QString text) {
        return text.replace(QLatin1String("%PORT%"), QString::number(m_rig->port()))
            .replace(QLatin1String("%USER%"), m_rig->user());
    };
    const QString ssh = m_rig->clientHome() + QStringLiteral("/.ssh");
    const auto write = [](const QString &path, const QString &text) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text.toUtf8()) == text.toUtf8().size();
    };
    // Restores known_hosts as well as the config, since cleanup() connects to the rig right after
    // this test and a pinned row leaves no entry under the server's usual name.
    const auto cleanConfig = qScopeGuard([this, ssh] {
        QFile::remove(ssh + QStringLiteral("/config"));
        QDir(ssh + QStringLiteral("/vx.d")).removeRecursively();
        QFile::remove(m_rig->knownHostsFile());
        (void)m_rig->trustHostKey();
    });
    QVERIFY(write(ssh + QStringLiteral("/config"), fill(config)));
    QVERIFY(write(ssh + QStringLiteral("/vx.d/a.conf"), fill(included)));
    QFile::remove(m_rig->knownHostsFile());
    if (pinnedAs.isEmpty()) {
        QVERIFY(m_rig->trustHostKey());
    } else {
        // The key is written under the alias alone, so a lookup by address or by the typed name
        // would call the host unknown.
        const QStringList key = m_rig->hostPublicKey().split(QLatin1Char(' '));
        QVERIFY(write(m_rig->knownHostsFile(),
                      pinnedAs + QLatin1Char(' ') + key.value(0) + QLatin1Char(' ') + key.value(1) + QLatin1Char('\n')));
    }

    const SshHostConfig host = SshSessionService::resolveTarget(fill(target));
    QVERIFY(host.resolvedBySsh);
    QCOMPARE(host.hostName, QStringLiteral("127.0.0.1"));
    QCOMPARE(host.port, int(m_rig->port()));
    QCOMPARE(host.user, m_rig->user());
    QCOMPARE(host.hostKeyAlias, pinnedAs);
    // The key is looked up where ssh looks it up.
    QVERIFY(SshSessionService::isHostKnown(host));
    SshArgOptions options;
    // With "yes" ssh refuses an unknown key instead of adding it, so a successful run proves the
    // key was found.
    options.strictHostKeyChecking = QStringLiteral("yes");
    options.batchMode = true;
    const SshExecResult run = SshSession::exec(host, QStringLiteral("echo \"$USER $SSH_CONNECTION\""), options, 30000);
    QVERIFY2(run.ok, qPrintable(run.errorCode + QLatin1Char(' ') + run.stderrText));
    const QStringList seen = run.stdoutText.split(QLatin1Char(' '));
    QCOMPARE(seen.value(0), m_rig->user());
    QCOMPARE(seen.value(4), QString::number(m_rig->port()));
    // Nothing was written to known_hosts anew.
    QFile known(m_rig->knownHostsFile());
    QVERIFY(known.open(QIODevice::ReadOnly));
    // One newline means one line, the entry written before connecting.
    QCOMPARE(known.readAll().count('\n'), 1);
}

// The authority of a remote folder's URI keeps what was typed with the target,
// so the folder restores to the same port and address.
void TestSshSessionService::typedPortAndAddressStayInTheUri_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("port");
    // The brackets keep the colons of the address apart from the one before the port, and they
    // must survive the trip through the URI.
    QTest::newRow("IPv6 address with a port") << "root@[::1]:2222" << 2222;
    QTest::newRow("host with a port") << "vx-some-host:2222" << 2222;
    QTest::newRow("plain alias") << "vx-some-host" << 22;
}

// Takes the typed text through a target, an authority, a URI and back to a target. Resolving opens
// no connection, so made-up host names will do. The user is compared as typed, so one that was
// never typed doesn't turn up after the restore.
void TestSshSessionService::typedPortAndAddressStayInTheUri()
{
    QFETCH(QString, typed);
    QFETCH(int, port);
    const SshHostConfig host = SshSessionService::resolveTarget(typed);
    QVERIFY(host.resolvedBySsh);
    QCOMPARE(host.port, port);
    WorkspaceHandle handle;
    handle.scheme = WorkspaceScheme::Ssh;
    handle.authority = SshConfig::connectAuthority(host);
    handle.path = QStringLiteral("/srv/project");
    QCOMPARE(handle.authority, typed);
    const WorkspaceHandle back = WorkspaceHandle::parse(handle.uri());
    QVERIFY2(back.isValid(), qPrintable(handle.uri()));
    QCOMPARE(back.authority, typed);
    QCOMPARE(back.path, handle.path);
    const SshHostConfig restored = SshSessionService::resolveTarget(back.authority);
    QCOMPARE(restored.port, port);
    QCOMPARE(restored.hostName, host.hostName);
    QCOMPARE(restored.typedUser, host.typedUser);
}

// The askpass case comes before the environment is isolated and before any Qt application exists,
// so the program that takes over sees the environment ssh handed down.
VORLEX_TEST_ENTRY
{
    // ssh runs this test program as its askpass program: the built program
    // answers in its place.
    if (!qEnvironmentVariableIsEmpty("VORLEX_SSH_ASKPASS")) {
        // Kept in a named variable because argv[0] points into its buffer until execv() is done.
        QByteArray program = qgetenv("VORLEX_BINARY");
        argv[0] = program.data();
        ::execv(program.constData(), argv);
        // execv() returns only when it fails. 127 is the status a shell gives for a command it
        // can't find.
        return 127;
    }
    TestEnv::isolate();
    QCoreApplication app(argc, argv);
    TestSshSessionService tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_sshsessionservice.moc"
