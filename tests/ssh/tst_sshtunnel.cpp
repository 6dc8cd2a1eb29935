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
#include <QThread>

#include <atomic>

#include <signal.h>

#include <memory>

namespace {
constexpr int kWaitMs = 30000;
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

VORLEX_TEST_MAIN(TestSshTunnel)
#include "tst_sshtunnel.moc"
