#include "core/events/eventbus.h"
#include "core/localapiclient/localapiclient.h"
#include "core/ssh/sshtunnel.h"
#include "core/ssh/sshtunnelservice.h"
#include "tests/localapi/servedprogram.h"
#include "tests/support/sshrig.h"
#include "tests/support/testenv.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QDir>
#include <QThread>

#include <atomic>

#include <signal.h>

#include <memory>

namespace {
constexpr int kWaitMs = 30000;

qint64 forwardPid(QObject *owner)
{
    qint64 pid = 0;
    for (QProcess *child : owner->findChildren<QProcess *>()) {
        if (child->state() == QProcess::Running)
            pid = child->processId();
    }
    return pid;
}
}

// The forward and the tunnel service through a real sshd on loopback, to the
// program in host mode on this same machine as the remote end.
class TestSshTunnel : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void openThroughSshd();
    void wrongTokenStopsTheForward();
    void listenerTakingThePortNeverGetsTheToken();
    void killedForwardIsReportedOnce();
    void headlessTunnelWithTokenOnStandardInput();
    void listenerOwnership();
    void sharedMasterInUserConfigIsNotUsed();
    void dynamicForwardCarriesSocks();
    void remoteForwardReachedFromTheRemoteSide();
    void headlessOpenOfASshFolder();
    void openAsyncAnswersOnceAndRefusesASecond();
    void closeInterruptsAnOpeningTunnel();
    void droppedForwardReconnectsOnANewPort();
    // Stops the rig: last.
    void cycleGivesUpWhileSshdIsDown();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SshRig> m_rig;
    std::unique_ptr<ServedProgram> m_host;
    QString m_rigError;
    EventBus m_bus;
};

void TestSshTunnel::initTestCase()
{
    m_dir = std::make_unique<QTemporaryDir>(TestEnv::root() + QStringLiteral("/rig-XXXXXX"));
    m_rig = std::make_unique<SshRig>(m_dir->path());
    if (!m_rig->start(&m_rigError))
        QFAIL(qPrintable(QStringLiteral("SSH rig did not start: ") + m_rigError));
    qputenv("HOME", QFile::encodeName(m_rig->clientHome()));
    QVERIFY(m_rig->trustHostKey());
    m_host = std::make_unique<ServedProgram>(ServedProgram::Mode::Host);
    QVERIFY(m_host->isServing());
}

void TestSshTunnel::cleanupTestCase()
{
    m_host.reset();
    m_rig.reset();
}

void TestSshTunnel::openThroughSshd()
{
    SshTunnelService tunnels(&m_bus);
    const SshTunnelHandshake h = tunnels.open(m_rig->target(), m_host->port(), m_host->token(), 0, false);
    QVERIFY2(h.ok, qPrintable(h.errorCode + QLatin1Char(' ') + h.message));
    QVERIFY(h.localPort != 0 && h.localPort != m_host->port());
    QCOMPARE(h.mode, QStringLiteral("host"));
    QVERIFY(tunnels.isOpen());
    QVERIFY(SshTunnel::listenerOwnedBy(QCoreApplication::applicationPid(), 1) == false);
    const LocalApiHandshake through = LocalApiClient::getStatus({}, h.localPort, m_host->token(), 10000);
    QVERIFY(through.ok);
    tunnels.closeTunnel();
    QVERIFY(!tunnels.isOpen());
    QVERIFY(!LocalApiClient::getStatus({}, h.localPort, m_host->token(), 2000).ok);
}

void TestSshTunnel::wrongTokenStopsTheForward()
{
    SshTunnelService tunnels(&m_bus);
    const SshTunnelHandshake h = tunnels.open(m_rig->target(), m_host->port(), QStringLiteral("wrong"), 0, false);
    QVERIFY(!h.ok);
    QCOMPARE(h.errorCode, QStringLiteral("token_required"));
    QVERIFY(!tunnels.isOpen());
}

// The port taken before ssh could bind it: the taker, answering on a thread
// of its own, sees no token at all.
void TestSshTunnel::listenerTakingThePortNeverGetsTheToken()
{
    std::atomic<bool> stop{false};
    std::atomic<quint16> port{0};
    QByteArray stolen;
    std::unique_ptr<QThread> thief(QThread::create([&] {
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHost, 0))
            return;
        port = server.serverPort();
        QList<QTcpSocket *> sockets;
        while (!stop) {
            if (server.waitForNewConnection(20)) {
                while (QTcpSocket *socket = server.nextPendingConnection())
                    sockets << socket;
            }
            for (QTcpSocket *socket : std::as_const(sockets)) {
                if (socket->waitForReadyRead(5))
                    stolen += socket->readAll();
            }
        }
        qDeleteAll(sockets);
    }));
    thief->start();
    QTRY_VERIFY_WITH_TIMEOUT(port != 0, kWaitMs);
    SshTunnelService tunnels(&m_bus);
    const SshTunnelHandshake h = tunnels.open(m_rig->target(), m_host->port(), m_host->token(), port, false);
    stop = true;
    QVERIFY(thief->wait(kWaitMs));
    QVERIFY(!h.ok);
    QVERIFY2(!stolen.contains(m_host->token().toUtf8()), stolen.constData());
}

void TestSshTunnel::killedForwardIsReportedOnce()
{
    SshTunnel tunnel;
    QSignalSpy exited(&tunnel, &SshTunnel::unexpectedExit);
    const SshTunnelStartResult r = tunnel.start(m_rig->target(), m_host->port(), 0, false, kWaitMs);
    QVERIFY2(r.ok, qPrintable(r.message));
    QVERIFY(SshTunnel::listenerOwnedBy(0, r.localPort) == false);
    // The forward's ssh, found as the owner of its listener among our children.
    qint64 sshPid = 0;
    for (QProcess *child : tunnel.findChildren<QProcess *>())
        sshPid = child->processId();
    QVERIFY(sshPid > 0);
    QVERIFY(SshTunnel::listenerOwnedBy(sshPid, r.localPort));
    ::kill(pid_t(sshPid), SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(exited.size(), 1, kWaitMs);
    QVERIFY(!tunnel.isRunning());
    tunnel.stop();
    QCOMPARE(exited.size(), 1);
}

void TestSshTunnel::headlessTunnelWithTokenOnStandardInput()
{
    QProcess process;
    process.start(vorlexBinary(), {"--headless", "tunnel", "--path",
                                   QStringLiteral("%1@127.0.0.1:%2").arg(m_rig->user()).arg(m_rig->port()),
                                   "--remote-port", QString::number(m_host->port()), "--connection-token", "-"});
    QVERIFY(process.waitForStarted(kWaitMs));
    process.write(m_host->token().toUtf8() + '\n');
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(kWaitMs * 2));
    const QByteArray out = process.readAllStandardOutput();
    QVERIFY2(process.exitCode() == 0, out.constData());
    const QJsonObject answer = QJsonDocument::fromJson(out).object();
    QVERIFY(answer.value("ok").toBool());
    QCOMPARE(answer.value("ssh_host").toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(answer.value("remote_port").toInt(), int(m_host->port()));
    QVERIFY(answer.value("local_port").toInt() != int(m_host->port()));
    QCOMPARE(answer.value("mode").toString(), QStringLiteral("host"));
    QVERIFY(!out.contains(m_host->token().toUtf8()));
}

void TestSshTunnel::listenerOwnership()
{
    QTcpServer mine;
    QVERIFY(mine.listen(QHostAddress::LocalHost, 0));
    QVERIFY(SshTunnel::listenerOwnedBy(QCoreApplication::applicationPid(), mine.serverPort()));
    QVERIFY(!SshTunnel::listenerOwnedBy(m_host->pid(), mine.serverPort()));
    QVERIFY(SshTunnel::listenerOwnedBy(m_host->pid(), m_host->port()));
    QVERIFY(!SshTunnel::listenerOwnedBy(QCoreApplication::applicationPid(), m_host->port()));
    mine.close();
    QVERIFY(!SshTunnel::listenerOwnedBy(QCoreApplication::applicationPid(), mine.serverPort()));
}

// A user's config asking for a shared, persisting master: the forward stays
// this child's own, so its listener is found and the tunnel opens.
void TestSshTunnel::sharedMasterInUserConfigIsNotUsed()
{
    const QString config = m_rig->clientHome() + QStringLiteral("/.ssh/config");
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QStringLiteral("Host *\n  ControlMaster auto\n  ControlPath %1/cm-%r@%h:%p\n  ControlPersist 60\n")
                   .arg(m_dir->path())
                   .toUtf8());
    file.close();
    SshTunnelService tunnels(&m_bus);
    const SshTunnelHandshake h = tunnels.open(m_rig->target(), m_host->port(), m_host->token(), 0, false);
    QFile::remove(config);
    QVERIFY2(h.ok, qPrintable(h.errorCode + QLatin1Char(' ') + h.message));
    QVERIFY(SshTunnel::listenerOwnedBy(forwardPid(&tunnels), h.localPort));
    tunnels.closeTunnel();
}

void TestSshTunnel::dynamicForwardCarriesSocks()
{
    SshTunnel tunnel;
    const SshTunnelStartResult r =
        tunnel.startForward(m_rig->target(), SshCommand::Dynamic, 0, 0, false, kWaitMs);
    QVERIFY2(r.ok, qPrintable(r.message));
    const ProcessRun curl = runProgram(
        QStringLiteral("curl"),
        {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--socks5", QStringLiteral("127.0.0.1:%1").arg(r.localPort),
         QStringLiteral("http://127.0.0.1:%1/v1/status").arg(m_host->port())});
    QCOMPARE(curl.out, QByteArray("401"));
    tunnel.stop();
}

// The remote end listens on its loopback port; here the remote side is this
// same machine, so a connection to that port reaches the host through ssh.
void TestSshTunnel::remoteForwardReachedFromTheRemoteSide()
{
    const quint16 remote = SshTunnel::allocateLoopbackPort();
    SshTunnel tunnel;
    const SshTunnelStartResult r =
        tunnel.startForward(m_rig->target(), SshCommand::Remote, remote, m_host->port(), false, kWaitMs);
    QVERIFY2(r.ok, qPrintable(r.message));
    QCOMPARE(r.remotePort, remote);
    QTRY_VERIFY_WITH_TIMEOUT(LocalApiClient::getStatus({}, remote, m_host->token(), 5000).ok, kWaitMs);
    tunnel.stop();
}

void TestSshTunnel::headlessOpenOfASshFolder()
{
    const QString folder = m_dir->path() + QStringLiteral("/50%");
    QVERIFY(QDir().mkpath(folder));
    const QString canonical = QDir(folder).canonicalPath();
    // The URI names no port: an alias of the user's config carries it.
    const QString config = m_rig->clientHome() + QStringLiteral("/.ssh/config");
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QStringLiteral("Host rig\n  HostName 127.0.0.1\n  Port %1\n  User %2\n  HostKeyAlias [127.0.0.1]:%1\n")
                   .arg(m_rig->port())
                   .arg(m_rig->user())
                   .toUtf8());
    file.close();
    QProcess process;
    process.start(vorlexBinary(),
                  {"--headless", "open", "--path",
                   QStringLiteral("ssh+rig:///") + QString::fromLatin1(QUrl::toPercentEncoding(canonical.mid(1), "/")),
                   "--remote-port", QString::number(m_host->port()), "--connection-token", "-"});
    QVERIFY(process.waitForStarted(kWaitMs));
    process.write(m_host->token().toUtf8() + '\n');
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(kWaitMs * 2));
    QFile::remove(config);
    const QByteArray out = process.readAllStandardOutput();
    QVERIFY2(process.exitCode() == 0, out.constData());
    const QJsonObject workspace = QJsonDocument::fromJson(out).object().value("workspace").toObject();
    QCOMPARE(workspace.value("scheme").toString(), QStringLiteral("ssh"));
    QCOMPARE(workspace.value("root").toString(), canonical);
    QVERIFY(!out.contains(m_host->token().toUtf8()));
}

void TestSshTunnel::openAsyncAnswersOnceAndRefusesASecond()
{
    SshTunnelService tunnels(&m_bus);
    QSignalSpy finished(&tunnels, &SshTunnelService::openFinished);
    tunnels.openAsync(m_rig->target(), m_host->port(), m_host->token(), 0, false);
    tunnels.openAsync(m_rig->target(), m_host->port(), m_host->token(), 0, false);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).value<SshTunnelHandshake>().errorCode, QStringLiteral("busy"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, kWaitMs);
    const SshTunnelHandshake h = finished.at(1).at(0).value<SshTunnelHandshake>();
    QVERIFY2(h.ok, qPrintable(h.errorCode + QLatin1Char(' ') + h.message));
    QCOMPARE(tunnels.localPort(), h.localPort);
    QVERIFY(LocalApiClient::getStatus({}, h.localPort, m_host->token(), 10000).ok);
    tunnels.closeTunnel();
    QCOMPARE(finished.size(), 2);
}

// One failed answer at once; the open's later steps never adopt the target.
void TestSshTunnel::closeInterruptsAnOpeningTunnel()
{
    SshTunnelService tunnels(&m_bus);
    QSignalSpy finished(&tunnels, &SshTunnelService::openFinished);
    tunnels.openAsync(m_rig->target(), m_host->port(), m_host->token(), 0, false);
    QVERIFY(finished.isEmpty());
    tunnels.closeTunnel();
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).value<SshTunnelHandshake>().errorCode, QStringLiteral("tunnel_closed"));
    // A later open runs normally and is answered once.
    tunnels.openAsync(m_rig->target(), m_host->port(), m_host->token(), 0, false);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, kWaitMs);
    QVERIFY(finished.at(1).at(0).value<SshTunnelHandshake>().ok);
    // The interrupted open's continuation has run by now and did nothing.
    QCoreApplication::processEvents();
    QCOMPARE(finished.size(), 2);
    tunnels.closeTunnel();
    QVERIFY(tunnels.currentHost().hostName.isEmpty());
    QVERIFY(!tunnels.isOpen());
}

void TestSshTunnel::droppedForwardReconnectsOnANewPort()
{
    SshTunnelService tunnels(&m_bus);
    tunnels.setReconnectDelayPercent(1);
    const SshTunnelHandshake first = tunnels.open(m_rig->target(), m_host->port(), m_host->token(), 0, false);
    QVERIFY(first.ok);
    QSignalSpy dropped(&tunnels, &SshTunnelService::dropped);
    QSignalSpy reconnecting(&tunnels, &SshTunnelService::reconnecting);
    QSignalSpy reconnected(&tunnels, &SshTunnelService::reconnected);
    const qint64 pid = forwardPid(&tunnels);
    QVERIFY(pid > 0);
    ::kill(pid_t(pid), SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(reconnected.size(), 1, kWaitMs);
    QCOMPARE(dropped.size(), 1);
    QCOMPARE(reconnecting.at(0).at(0).toInt(), 1);
    const quint16 port = reconnected.at(0).at(0).value<quint16>();
    QVERIFY(port != 0);
    QCOMPARE(tunnels.localPort(), port);
    QCOMPARE(tunnels.connectionToken(), m_host->token());
    QVERIFY(LocalApiClient::getStatus({}, port, m_host->token(), 10000).ok);
    // A stop by close never starts the cycle.
    tunnels.closeTunnel();
    QCoreApplication::processEvents();
    QCOMPARE(dropped.size(), 1);
    QVERIFY(!tunnels.isReconnecting());
}

void TestSshTunnel::cycleGivesUpWhileSshdIsDown()
{
    SshTunnelService tunnels(&m_bus);
    tunnels.setReconnectDelayPercent(1);
    QVERIFY(tunnels.open(m_rig->target(), m_host->port(), m_host->token(), 0, false).ok);
    QSignalSpy reconnecting(&tunnels, &SshTunnelService::reconnecting);
    QSignalSpy failed(&tunnels, &SshTunnelService::reconnectFailed);
    const qint64 pid = forwardPid(&tunnels);
    m_rig->stop();
    ::kill(pid_t(pid), SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, kWaitMs * 4);
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("reconnect_failed"));
    QList<int> attempts;
    for (const QList<QVariant> &args : reconnecting)
        attempts << args.at(0).toInt();
    QCOMPARE(attempts, (QList<int>{1, 1, 2, 3, 4, 5, 6, 7, 8}));
    QVERIFY(!tunnels.isReconnecting());
    // Remembered still: a later retry starts a fresh cycle at once.
    QCOMPARE(tunnels.connectionToken(), m_host->token());
    reconnecting.clear();
    tunnels.retryIfNeeded();
    QCOMPARE(reconnecting.size(), 1);
    QCOMPARE(reconnecting.at(0).at(0).toInt(), 0);
    tunnels.closeTunnel();
}

VORLEX_TEST_MAIN(TestSshTunnel)
#include "tst_sshtunnel.moc"
