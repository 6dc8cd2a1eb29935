#include "core/events/eventbus.h"
#include "core/localapiclient/localapiclient.h"
#include "core/ssh/sshportforwardservice.h"
#include "core/ssh/sshtunnel.h"
#include "tests/support/sshrig.h"
#include "tests/support/testenv.h"

#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

#include <memory>

namespace {
constexpr int kWaitMs = 30000;

bool reaches(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return socket.waitForConnected(10000);
}

qint64 runningSshPid(QObject *owner, quint16 localPort)
{
    for (QProcess *child : owner->findChildren<QProcess *>()) {
        if (child->state() == QProcess::Running && LocalApiClient::listenerOwnedBy(child->processId(), localPort))
            return child->processId();
    }
    return 0;
}

int countOf(const QSignalSpy &spy, const QString &type)
{
    int n = 0;
    for (const QList<QVariant> &args : spy) {
        if (args.at(0).value<BusEvent>().type == type)
            ++n;
    }
    return n;
}
} // namespace

class TestSshPortForward : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void parseAddressPort_data();
    void parseAddressPort();
    void listenerOutput_data();
    void listenerOutput();
    void suggestions();
    void reservedPortsRefused_data();
    void reservedPortsRefused();

    void forwardReusedDroppedAndRestored();
    void remoteModeReplacesALocalForward();
    void stopAllClosesEach();
    void remoteListenersDetected();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SshRig> m_rig;
    QString m_rigError;
};

void TestSshPortForward::initTestCase()
{
    m_dir = std::make_unique<QTemporaryDir>(TestEnv::root() + QStringLiteral("/rig-XXXXXX"));
    m_rig = std::make_unique<SshRig>(m_dir->path());
    if (!m_rig->startAsClientHome(&m_rigError))
        QFAIL(qPrintable(QStringLiteral("SSH rig did not start: ") + m_rigError));
}

void TestSshPortForward::parseAddressPort_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::newRow("IPv4 loopback") << "127.0.0.1:631" << true << "127.0.0.1" << 631;
    QTest::newRow("bracketed IPv6") << "[::1]:631" << true << "::1" << 631;
    QTest::newRow("netstat any IPv6") << ":::443" << true << "::" << 443;
    QTest::newRow("star address") << "*:22" << true << "*" << 22;
    QTest::newRow("star port") << "0.0.0.0:*" << false << "" << 0;
    QTest::newRow("nothing before the colon") << ":80" << false << "" << 0;
    QTest::newRow("empty brackets") << "[]:80" << false << "" << 0;
    QTest::newRow("brackets without port") << "[::1]" << false << "" << 0;
    QTest::newRow("port zero") << "127.0.0.1:0" << false << "" << 0;
    QTest::newRow("port above 65535") << "127.0.0.1:65536" << false << "" << 0;
    QTest::newRow("huge port") << "127.0.0.1:99999999999" << false << "" << 0;
    QTest::newRow("signed port") << "127.0.0.1:+80" << false << "" << 0;
    QTest::newRow("empty") << "  " << false << "" << 0;
}

void TestSshPortForward::parseAddressPort()
{
    QFETCH(QString, token);
    QFETCH(bool, ok);
    QFETCH(QString, address);
    QFETCH(int, port);
    QString gotAddress = QStringLiteral("untouched");
    quint16 gotPort = 7;
    QCOMPARE(SshPortForwardService::parseAddressPort(token, &gotAddress, &gotPort), ok);
    if (ok) {
        QCOMPARE(gotAddress, address);
        QCOMPARE(int(gotPort), port);
    } else {
        QCOMPARE(gotAddress, QStringLiteral("untouched"));
        QCOMPARE(int(gotPort), 7);
    }
}

void TestSshPortForward::listenerOutput_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<int>>("ports");
    QTest::addColumn<QList<bool>>("loopback");
    QTest::newRow("ss takes the local column")
        << QStringLiteral("State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
                          "LISTEN 0      128    127.0.0.1:631      0.0.0.0:*\r\n"
                          "LISTEN 0      128    [::]:8080          [::]:*\n"
                          "LISTEN 0      128    *:22               *:*\n")
        << QList<int>{631, 8080, 22} << QList<bool>{true, false, false};
    QTest::newRow("windows netstat takes LISTENING lines")
        << QStringLiteral("Active Connections\r\n\r\n  Proto  Local Address  Foreign Address  State\r\n"
                          "  TCP    0.0.0.0:135    0.0.0.0:0        LISTENING\r\n"
                          "  TCP    10.0.0.2:50000 1.2.3.4:443      ESTABLISHED\r\n"
                          "  TCP    [::1]:5432     [::]:0           LISTENING\r\n")
        << QList<int>{135, 5432} << QList<bool>{false, true};
    QTest::newRow("linux netstat")
        << QStringLiteral("# comment LISTEN 127.0.0.1:9\ntcp 0 0 localhost:3000 0.0.0.0:* LISTEN\n"
                          "tcp6 0 0 :::443 :::* LISTEN\n")
        << QList<int>{3000, 443} << QList<bool>{true, false};
    QString many;
    for (int i = 1; i <= 250; ++i)
        many += QStringLiteral("LISTEN 0 1 127.0.0.1:%1 0.0.0.0:*\n").arg(1000 + i);
    QList<int> first200;
    QList<bool> all200;
    for (int i = 1; i <= 200; ++i) {
        first200 << 1000 + i;
        all200 << true;
    }
    QTest::newRow("lines past the 200th ignored") << many << first200 << all200;
}

void TestSshPortForward::listenerOutput()
{
    QFETCH(QString, text);
    QFETCH(QList<int>, ports);
    QFETCH(QList<bool>, loopback);
    const QList<SshListenAddress> found = SshPortForwardService::parseListenerOutput(text);
    QList<int> gotPorts;
    QList<bool> gotLoopback;
    for (const SshListenAddress &a : found) {
        gotPorts << a.port;
        gotLoopback << a.loopback;
    }
    QCOMPARE(gotPorts, ports);
    QCOMPARE(gotLoopback, loopback);
}

void TestSshPortForward::suggestions()
{
    QList<SshListenAddress> listeners;
    for (const quint16 port : {631, 80, 631, 22, 4123})
        listeners.append(SshListenAddress{port, QStringLiteral("0.0.0.0"), false});
    QCOMPARE(SshPortForwardService::suggestRemotePorts(listeners, 4123), (QList<quint16>{80, 631}));
    QCOMPARE(SshPortForwardService::suggestRemotePorts(listeners, 0), (QList<quint16>{80, 631, 4123}));
}

void TestSshPortForward::reservedPortsRefused_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("remotePort");
    QTest::addColumn<int>("hostApiPort");
    QTest::addColumn<QString>("code");
    QTest::newRow("local to port 0") << int(SshCommand::Local) << 0 << 0 << "invalid_port";
    QTest::newRow("local to ssh") << int(SshCommand::Local) << 22 << 0 << "reserved_port";
    QTest::newRow("remote to ssh") << int(SshCommand::Remote) << 22 << 0 << "reserved_port";
    QTest::newRow("local to the host API") << int(SshCommand::Local) << 4123 << 4123 << "reserved_port";
    QTest::newRow("remote to the host API") << int(SshCommand::Remote) << 4123 << 4123 << "reserved_port";
}

void TestSshPortForward::reservedPortsRefused()
{
    QFETCH(int, mode);
    QFETCH(int, remotePort);
    QFETCH(int, hostApiPort);
    QFETCH(QString, code);
    EventBus bus;
    SshPortForwardService service(&bus);
    QSignalSpy events(&bus, &EventBus::eventPublished);
    QSignalSpy changed(&service, &SshPortForwardService::changed);
    const SshPortForwardResult r = service.start(m_rig->target(), SshCommand::ForwardMode(mode), quint16(remotePort),
                                                 0, false, QStringLiteral(" web "), false, quint16(hostApiPort));
    QVERIFY(!r.ok);
    QCOMPARE(r.errorCode, code);
    QCOMPARE(r.forward.label, QStringLiteral("web"));
    QCOMPARE(events.size(), 0);
    QCOMPARE(changed.size(), 0);
    QVERIFY(service.forwards().isEmpty());
}

void TestSshPortForward::forwardReusedDroppedAndRestored()
{
    QTcpServer standIn;
    QVERIFY(standIn.listen(QHostAddress::LocalHost));
    EventBus bus;
    SshPortForwardService service(&bus);
    QSignalSpy events(&bus, &EventBus::eventPublished);
    const SshPortForwardResult r =
        service.start(m_rig->target(), standIn.serverPort(), 0, false, QStringLiteral("app"), false, 0);
    QVERIFY2(r.ok, qPrintable(r.message));
    QVERIFY(r.forward.running);
    QVERIFY(r.forward.localPort != 0);
    QVERIFY(reaches(r.forward.localPort));
    QTRY_VERIFY_WITH_TIMEOUT(standIn.hasPendingConnections() || standIn.waitForNewConnection(100), kWaitMs);
    QCOMPARE(countOf(events, QStringLiteral("ssh.port_forward.opened")), 1);
    QCOMPARE(events.first().at(0).value<BusEvent>().payload.value("localPort").toInt(), int(r.forward.localPort));

    // A second start for the running forward answers with it and starts nothing.
    const SshPortForwardResult again =
        service.start(m_rig->target(), standIn.serverPort(), 0, false, QStringLiteral("other"), true, 0);
    QVERIFY(again.ok);
    QCOMPARE(again.forward.label, QStringLiteral("app"));
    QCOMPARE(again.forward.localPort, r.forward.localPort);
    QCOMPARE(events.size(), 1);

    const qint64 pid = runningSshPid(&service, r.forward.localPort);
    QVERIFY(pid > 0);
    ::kill(pid_t(pid), SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(countOf(events, QStringLiteral("ssh.port_forward.dropped")), 1, kWaitMs);
    QCOMPARE(service.runningCount(), 0);
    QCOMPARE(service.forwards().size(), 1);
    QVERIFY(!service.forwards().first().running);
    QVERIFY(!service.isForwarding(standIn.serverPort()));

    service.restore(m_rig->target(), false);
    QCOMPARE(countOf(events, QStringLiteral("ssh.port_forward.opened")), 2);
    QCOMPARE(service.runningCount(), 1);
    QCOMPARE(service.forwards().size(), 1);
    QCOMPARE(service.forwards().first().localPort, r.forward.localPort);
    QVERIFY(reaches(r.forward.localPort));
    QCOMPARE(countOf(events, QStringLiteral("ssh.port_forward.dropped")), 1);
}

void TestSshPortForward::remoteModeReplacesALocalForward()
{
    QTcpServer standIn;
    QVERIFY(standIn.listen(QHostAddress::LocalHost));
    const quint16 remote = SshTunnel::allocateLoopbackPort();
    SshPortForwardService service(nullptr);
    QVERIFY(service.start(m_rig->target(), SshCommand::Local, remote, 0, false, QString(), false, 0).ok);
    const SshPortForwardResult r =
        service.start(m_rig->target(), SshCommand::Remote, remote, standIn.serverPort(), false, QString(), false, 0);
    QVERIFY2(r.ok, qPrintable(r.message));
    QCOMPARE(service.forwards().size(), 1);
    QCOMPARE(service.forwards().first().mode, SshCommand::Remote);
    QCOMPARE(service.runningCount(), 1);
    // The remote side's port now leads to the stand-in here.
    QTRY_VERIFY_WITH_TIMEOUT(reaches(remote), kWaitMs);
    QVERIFY(standIn.waitForNewConnection(kWaitMs));
}

void TestSshPortForward::stopAllClosesEach()
{
    EventBus bus;
    SshPortForwardService service(&bus);
    QVERIFY(!service.stop(4000));
    QSignalSpy changed(&service, &SshPortForwardService::changed);
    service.stopAll();
    QCOMPARE(changed.size(), 0);
    QList<quint16> remotes;
    for (int i = 0; i < 2; ++i) {
        remotes << SshTunnel::allocateLoopbackPort();
        QVERIFY(service.start(m_rig->target(), remotes.last(), 0, false, QString(), false, 0).ok);
    }
    QVERIFY(service.start(m_rig->target(), SshCommand::Dynamic, 0, 0, false, QStringLiteral("socks"), false, 0).ok);
    QCOMPARE(service.runningCount(), 3);
    QSignalSpy events(&bus, &EventBus::eventPublished);
    changed.clear();
    service.stopAll();
    QCOMPARE(changed.size(), 1);
    QCOMPARE(countOf(events, QStringLiteral("ssh.port_forward.closed")), 3);
    QCOMPARE(service.runningCount(), 0);
    QVERIFY(service.forwards().isEmpty());
}

void TestSshPortForward::remoteListenersDetected()
{
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    SshPortForwardService service(nullptr);
    QString error;
    const QList<quint16> ports = service.detectRemotePorts(m_rig->target(), false, m_rig->port(), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(ports.contains(listener.serverPort()));
    QVERIFY(!ports.contains(m_rig->port()));
    QVERIFY(!ports.contains(22));

    // A login banner that looks like a listener line is not one.
    quint16 unused = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        unused = probe.serverPort();
    }
    const QString rc = m_rig->remoteHome() + QStringLiteral("/.bashrc");
    {
        QFile file(rc);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("printf 'LISTEN 0 128 127.0.0.1:" + QByteArray::number(unused) + " 0.0.0.0:*\\n'\n");
    }
    const auto removeRc = qScopeGuard([rc] { QFile::remove(rc); });
    const QList<quint16> again = service.detectRemotePorts(m_rig->target(), false, m_rig->port(), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(again.contains(listener.serverPort()));
    QVERIFY(!again.contains(unused));

    SshHostConfig unreachable = m_rig->target();
    unreachable.port = SshTunnel::allocateLoopbackPort();
    QVERIFY(service.detectRemotePorts(unreachable, false, 0, &error).isEmpty());
    QVERIFY(!error.isEmpty());
}

VORLEX_TEST_MAIN(TestSshPortForward)
#include "tst_sshportforward.moc"
