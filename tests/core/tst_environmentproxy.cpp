#include "core/account/apiclient.h"
#include "core/agent/agentv1modelprovider.h"
#include "core/app/environmentproxy.h"
#include "core/mcp/mcpsseclient.h"
#include "core/settings/appsettings.h"
#include "core/tools/rivode/rivodewebtools.h"
#include "core/update/updateservice.h"
#include "tests/support/recordingproxy.h"
#include "tests/support/stubhttpserver.h"
#include "tests/support/testenv.h"
#include "tests/support/testtls.h"

#include <QDir>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QtEndian>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

#include <functional>
#include <optional>

namespace {

const QStringList kProxyVariables{QStringLiteral("http_proxy"),  QStringLiteral("HTTP_PROXY"),
                                  QStringLiteral("https_proxy"), QStringLiteral("HTTPS_PROXY"),
                                  QStringLiteral("all_proxy"),   QStringLiteral("ALL_PROXY"),
                                  QStringLiteral("no_proxy"),    QStringLiteral("NO_PROXY")};

// A port nothing listens on.
quint16 closedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        return 9;
    return probe.serverPort();
}

// "scheme://host:port" of a proxied request's target.
QString originOf(const RecordingProxy::Passed &passed)
{
    if (passed.method == "CONNECT")
        return QStringLiteral("https://") + QString::fromLatin1(passed.target);
    const QUrl url(QString::fromLatin1(passed.target));
    return QStringLiteral("%1://%2:%3").arg(url.scheme(), url.host()).arg(url.port(80));
}

// A SOCKS5 stand-in on 127.0.0.1: each connection it takes is served by
// the kind of proxy it is.
class SocksStandIn : public QObject {
public:
    SocksStandIn()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
    }

    [[nodiscard]] bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }

protected:
    virtual void serve(QTcpSocket *socket) = 0;

    QTcpServer m_server;
};

// A SOCKS5 proxy on 127.0.0.1 that fails in one way: it closes the
// connection once the greeting came, refuses every login method, refuses
// each CONNECT (reply 0x05, connection refused), or never answers.
class FailingSocks final : public SocksStandIn {
public:
    enum class Way { CloseAfterGreeting, RefuseMethods, RefuseConnect, Silent };

    explicit FailingSocks(Way way)
        : m_way(way)
    {
    }

    [[nodiscard]] QString address() const { return QStringLiteral("socks5://127.0.0.1:%1").arg(port()); }

private:
    void serve(QTcpSocket *socket) override
    {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            (void)socket->readAll();
            const bool greeting = !socket->property("greeted").toBool();
            socket->setProperty("greeted", true);
            switch (m_way) {
            case Way::CloseAfterGreeting:
                socket->disconnectFromHost();
                break;
            case Way::RefuseMethods:
                socket->write(QByteArray("\x05\xff", 2));
                break;
            case Way::RefuseConnect:
                if (greeting)
                    socket->write(QByteArray("\x05\x00", 2));
                else
                    socket->write(QByteArray("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
                break;
            case Way::Silent:
                break;
            }
        });
    }

    Way m_way;
};

// A working SOCKS5 proxy on 127.0.0.1 that relays each CONNECT to its
// target and counts the connections it accepted and the CONNECTs it
// carried. It can insist on a user name and password, answer each step
// a second late, and, slow too, take one client connection at a time,
// closing any other during its greeting, as proxies that limit
// connections per client do.
class RelaySocks final : public SocksStandIn {
public:
    enum class Way { Prompt, Slow, OneAtATime };

    explicit RelaySocks(Way way)
        : m_way(way)
    {
    }

    void requireCredentials(const QByteArray &user, const QByteArray &password)
    {
        m_user = user;
        m_password = password;
    }
    void reset()
    {
        accepted = 0;
        connects = 0;
        requireCredentials({}, {});
    }

    int accepted = 0;
    int connects = 0;

private:
    void later(QTcpSocket *socket, const std::function<void()> &step)
    {
        if (m_way != Way::Prompt)
            QTimer::singleShot(1000, socket, step);
        else
            step();
    }

    void serve(QTcpSocket *socket) override
    {
        ++accepted;
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        if (m_way == Way::OneAtATime && m_open > 0) {
            connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->disconnectFromHost(); });
            return;
        }
        ++m_open;
        connect(socket, &QObject::destroyed, this, [this] { --m_open; });
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { step(socket); });
    }

    void step(QTcpSocket *socket)
    {
        if (socket->property("busy").toBool())
            return;
        QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
        socket->setProperty("buffer", buffer);
        const int stage = socket->property("stage").toInt();
        auto consume = [socket, &buffer](qsizetype size) {
            socket->setProperty("buffer", buffer.mid(size));
            return buffer.left(size);
        };
        auto answer = [this, socket](int next, const QByteArray &bytes) {
            socket->setProperty("busy", true);
            later(socket, [this, socket, next, bytes] {
                socket->setProperty("busy", false);
                socket->setProperty("stage", next);
                socket->write(bytes);
                if (next < 0)
                    socket->disconnectFromHost();
                else if (socket->bytesAvailable() > 0 || !socket->property("buffer").toByteArray().isEmpty())
                    step(socket);
            });
        };
        if (stage == 0) {
            if (buffer.size() < 2 || buffer.size() < 2 + quint8(buffer.at(1)))
                return;
            const QByteArray methods = consume(2 + quint8(buffer.at(1))).mid(2);
            const char wanted = m_user.isEmpty() ? '\x00' : '\x02';
            if (!methods.contains(wanted))
                return answer(-1, QByteArray("\x05\xff", 2));
            return answer(wanted == '\x02' ? 1 : 2, QByteArray("\x05", 1) + wanted);
        }
        if (stage == 1) {
            if (buffer.size() < 2)
                return;
            const int userSize = quint8(buffer.at(1));
            if (buffer.size() < 3 + userSize || buffer.size() < 3 + userSize + quint8(buffer.at(2 + userSize)))
                return;
            const QByteArray login = consume(3 + userSize + quint8(buffer.at(2 + userSize)));
            const bool good = login.mid(2, userSize) == m_user && login.mid(3 + userSize) == m_password;
            return answer(good ? 2 : -1, QByteArray(good ? "\x01\x00" : "\x01\x01", 2));
        }
        if (stage != 2)
            return;
        if (buffer.size() < 5)
            return;
        const char kind = buffer.at(3);
        const qsizetype hostSize = kind == 1 ? 4 : kind == 4 ? 16 : 1 + quint8(buffer.at(4));
        if (buffer.size() < 4 + hostSize + 2)
            return;
        const QByteArray request = consume(4 + hostSize + 2);
        QString host;
        if (kind == 3) {
            host = QString::fromLatin1(request.mid(5, hostSize - 1));
        } else if (kind == 1) {
            host = QHostAddress(qFromBigEndian<quint32>(request.constData() + 4)).toString();
        } else {
            Q_IPV6ADDR address;
            memcpy(address.c, request.constData() + 4, 16);
            host = QHostAddress(address).toString();
        }
        const quint16 port = qFromBigEndian<quint16>(request.constData() + 4 + hostSize);
        ++connects;
        socket->setProperty("stage", 3);
        auto *upstream = new QTcpSocket(socket);
        upstream->setProxy(QNetworkProxy::NoProxy);
        connect(upstream, &QTcpSocket::connected, socket, [answer, socket, upstream] {
            answer(4, QByteArray("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
            connect(upstream, &QTcpSocket::readyRead, socket, [socket, upstream] { socket->write(upstream->readAll()); });
            connect(upstream, &QTcpSocket::disconnected, socket, [socket] { socket->disconnectFromHost(); });
        });
        connect(upstream, &QTcpSocket::errorOccurred, socket, [answer, socket](QAbstractSocket::SocketError) {
            if (socket->property("stage").toInt() == 3)
                answer(-1, QByteArray("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        });
        disconnect(socket, &QTcpSocket::readyRead, socket, nullptr);
        connect(socket, &QTcpSocket::readyRead, upstream, [socket, upstream] {
            if (socket->property("stage").toInt() == 4)
                upstream->write(socket->readAll());
        });
        upstream->connectToHost(host, port);
    }

    Way m_way;
    QByteArray m_user;
    QByteArray m_password;
    int m_open = 0;
};

} // namespace

class TestEnvironmentProxy final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void choiceMatchesCurl_data();
    void choiceMatchesCurl();
    void ipv6NoProxyAsCurlDocumentsIt_data();
    void ipv6NoProxyAsCurlDocumentsIt();
    void clientsGoThroughTheProxy_data();
    void clientsGoThroughTheProxy();
    void failuresNameTheProxy_data();
    void failuresNameTheProxy();
    void webFetchTunnelsHttps_data();
    void webFetchTunnelsHttps();
    void healthySocksCarriesEveryClient_data();
    void healthySocksCarriesEveryClient();
    void healthySocksUnderLoad_data();
    void healthySocksUnderLoad();
    void abortedWhileCheckedLeavesNothing_data();
    void abortedWhileCheckedLeavesNothing();

private:
    // The environment of a row: "{P1}" and "{P2}" stand for the proxies,
    // "{P1PORT}" for the first one's port.
    QProcessEnvironment rowEnvironment(const QStringList &assignments) const;
    void setProcessEnvironment(const QProcessEnvironment &environment) const;
    // The proxies curl's request went through ("P1", "P2", "direct").
    QString curlPath(const QUrl &url, const QProcessEnvironment &environment, RecordingProxy::Passed *passed = nullptr);
    QUrl targetUrl(const QString &target) const;
    // Runs one client's request to the plain server; its failure text, if
    // any. `ownTimeoutMs` shortens the client's own time-out when given.
    QString runClient(const QString &client, int ownTimeoutMs = 0);

    QTemporaryDir m_tlsDir;
    StubHttpServer m_plain;
    StubHttpServer m_tls;
    RecordingProxy m_p1;
    RecordingProxy m_p2;
    // A server that closes each connection as soon as it comes.
    QTcpServer m_closing;
    FailingSocks m_socksClosing{FailingSocks::Way::CloseAfterGreeting};
    FailingSocks m_socksNoMethod{FailingSocks::Way::RefuseMethods};
    FailingSocks m_socksNoConnect{FailingSocks::Way::RefuseConnect};
    FailingSocks m_socksSilent{FailingSocks::Way::Silent};
    RelaySocks m_relay{RelaySocks::Way::Prompt};
    RelaySocks m_relaySlow{RelaySocks::Way::Slow};
    RelaySocks m_relayOne{RelaySocks::Way::OneAtATime};
    std::unique_ptr<AppSettings> m_settings;
};

void TestEnvironmentProxy::initTestCase()
{
    QVERIFY(m_tlsDir.isValid());
    const TestTls tls = TestTls::make(m_tlsDir.path());
    QVERIFY2(tls.ok, qPrintable(tls.error));
    tls.trustInThisProcess();
    QVERIFY(m_plain.listen());
    QVERIFY(m_tls.listenTls(tls.serverConfiguration));
    QVERIFY(m_p1.listen());
    QVERIFY(m_p2.listen());
    QVERIFY(m_closing.listen(QHostAddress::LocalHost));
    QVERIFY(m_socksClosing.listen());
    QVERIFY(m_socksNoMethod.listen());
    QVERIFY(m_socksNoConnect.listen());
    QVERIFY(m_socksSilent.listen());
    QVERIFY(m_relay.listen());
    QVERIFY(m_relaySlow.listen());
    QVERIFY(m_relayOne.listen());
    connect(&m_closing, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_closing.nextPendingConnection()) {
            socket->close();
            socket->deleteLater();
        }
    });
    m_plain.setFallback(StubHttpResponse::json(200, "{}"));
    m_tls.setFallback(StubHttpResponse::json(200, "{}"));
    m_settings = std::make_unique<AppSettings>();
}

void TestEnvironmentProxy::cleanup()
{
    for (const QString &name : kProxyVariables)
        qunsetenv(name.toLatin1().constData());
    m_p1.passed.clear();
    m_p2.passed.clear();
    m_p1.requireCredentials({}, {});
    for (RelaySocks *relay : {&m_relay, &m_relaySlow, &m_relayOne})
        relay->reset();
    m_plain.clearRequests();
    m_tls.clearRequests();
}

QProcessEnvironment TestEnvironmentProxy::rowEnvironment(const QStringList &assignments) const
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    environment.insert(QStringLiteral("HOME"), qEnvironmentVariable("HOME"));
    for (QString assignment : assignments) {
        assignment.replace(QLatin1String("{P1PORT}"), QString::number(m_p1.port()));
        assignment.replace(QLatin1String("{SPORT}"), QString::number(m_plain.port()));
        assignment.replace(QLatin1String("{P1}"), m_p1.address());
        assignment.replace(QLatin1String("{P2}"), m_p2.address());
        const qsizetype equals = assignment.indexOf(QLatin1Char('='));
        environment.insert(assignment.left(equals), assignment.mid(equals + 1));
    }
    return environment;
}

void TestEnvironmentProxy::setProcessEnvironment(const QProcessEnvironment &environment) const
{
    for (const QString &name : kProxyVariables) {
        if (environment.contains(name))
            qputenv(name.toLatin1().constData(), environment.value(name).toUtf8());
        else
            qunsetenv(name.toLatin1().constData());
    }
}

QUrl TestEnvironmentProxy::targetUrl(const QString &target) const
{
    if (target == QLatin1String("https"))
        return QUrl(m_tls.baseUrl() + QStringLiteral("/probe"));
    if (target == QLatin1String("http ipv6"))
        return QUrl(QStringLiteral("http://[::1]:%1/probe").arg(m_plain.port()));
    if (target == QLatin1String("http localhost"))
        return QUrl(QStringLiteral("http://localhost:%1/probe").arg(m_plain.port()));
    return QUrl(m_plain.baseUrl() + QStringLiteral("/probe"));
}

QString TestEnvironmentProxy::curlPath(const QUrl &url, const QProcessEnvironment &environment,
                                       RecordingProxy::Passed *passed)
{
    m_p1.passed.clear();
    m_p2.passed.clear();
    QProcess curl;
    curl.setProcessEnvironment(environment);
    curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-k"), QStringLiteral("-o"),
                                        QStringLiteral("/dev/null"), QStringLiteral("--max-time"),
                                        QStringLiteral("10"), url.toString()});
    if (!curl.waitForStarted(10000))
        return QStringLiteral("curl did not start");
    // The stand-ins answer from this thread's event loop.
    if (!QTest::qWaitFor([&curl] { return curl.state() == QProcess::NotRunning; }, 20000))
        return QStringLiteral("curl did not end");
    QString path = QStringLiteral("direct");
    if (!m_p1.passed.isEmpty())
        path = QStringLiteral("P1");
    else if (!m_p2.passed.isEmpty())
        path = QStringLiteral("P2");
    if (passed && path != QLatin1String("direct"))
        *passed = (path == QLatin1String("P1") ? m_p1 : m_p2).passed.first();
    m_p1.passed.clear();
    m_p2.passed.clear();
    return path;
}

void TestEnvironmentProxy::choiceMatchesCurl_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QString>("expected");

    QTest::newRow("http_proxy for an http address") << "http" << QStringList{"http_proxy={P1}"} << "P1";
    QTest::newRow("HTTP_PROXY in capitals is not read") << "http" << QStringList{"HTTP_PROXY={P1}"} << "direct";
    QTest::newRow("https_proxy for an https address") << "https" << QStringList{"https_proxy={P1}"} << "P1";
    QTest::newRow("HTTPS_PROXY in capitals for an https address") << "https" << QStringList{"HTTPS_PROXY={P1}"} << "P1";
    QTest::newRow("https_proxy before HTTPS_PROXY")
        << "https" << QStringList{"https_proxy={P1}", "HTTPS_PROXY={P2}"} << "P1";
    QTest::newRow("http_proxy is not used for https") << "https" << QStringList{"http_proxy={P1}"} << "direct";
    QTest::newRow("all_proxy when no proxy of the scheme") << "https" << QStringList{"all_proxy={P2}"} << "P2";
    QTest::newRow("ALL_PROXY in capitals for http") << "http" << QStringList{"ALL_PROXY={P2}"} << "P2";
    QTest::newRow("the scheme's proxy before all_proxy")
        << "http" << QStringList{"http_proxy={P1}", "all_proxy={P2}"} << "P1";
    QTest::newRow("an empty https_proxy falls through to all_proxy")
        << "https" << QStringList{"https_proxy=", "all_proxy={P2}"} << "P2";
    QTest::newRow("a proxy without a scheme is http") << "http" << QStringList{"http_proxy=127.0.0.1:{P1PORT}"} << "P1";
    QTest::newRow("a loopback address goes through the proxy") << "http localhost" << QStringList{"http_proxy={P1}"}
                                                              << "P1";
    QTest::newRow("no_proxy names the address") << "http" << QStringList{"http_proxy={P1}", "no_proxy=127.0.0.1"}
                                               << "direct";
    QTest::newRow("NO_PROXY in capitals names a network")
        << "http" << QStringList{"http_proxy={P1}", "NO_PROXY=10.0.0.0/8, 127.0.0.0/8"} << "direct";
    QTest::newRow("no_proxy names other hosts") << "http"
                                               << QStringList{"http_proxy={P1}", "no_proxy=example.com,10.1.1.1"} << "P1";
    QTest::newRow("no_proxy before NO_PROXY")
        << "http" << QStringList{"http_proxy={P1}", "no_proxy=example.com", "NO_PROXY=127.0.0.1"} << "P1";
    QTest::newRow("no_proxy star") << "https" << QStringList{"https_proxy={P1}", "no_proxy=*"} << "direct";
    QTest::newRow("no_proxy a domain with a leading dot")
        << "http localhost" << QStringList{"http_proxy={P1}", "no_proxy=.localhost"} << "direct";
    QTest::newRow("no_proxy a name that only ends alike")
        << "http localhost" << QStringList{"http_proxy={P1}", "no_proxy=host"} << "P1";
    QTest::newRow("no_proxy star among other names")
        << "http" << QStringList{"http_proxy={P1}", "no_proxy=example.com,*"} << "P1";
    QTest::newRow("NO_PROXY star in capitals") << "http" << QStringList{"http_proxy={P1}", "NO_PROXY=*"} << "direct";
    QTest::newRow("no_proxy the address with its port")
        << "http" << QStringList{"http_proxy={P1}", "no_proxy=127.0.0.1:{SPORT}"} << "P1";
    QTest::newRow("no_proxy a name with its port")
        << "http localhost" << QStringList{"http_proxy={P1}", "no_proxy=localhost:{SPORT}"} << "P1";
    QTest::newRow("no_proxy a name in capitals")
        << "http localhost" << QStringList{"http_proxy={P1}", "no_proxy=LOCALHOST"} << "direct";
    QTest::newRow("no_proxy a name with a trailing dot")
        << "http localhost" << QStringList{"http_proxy={P1}", "no_proxy=localhost."} << "direct";
    QTest::newRow("no_proxy a /32 network") << "http" << QStringList{"http_proxy={P1}", "no_proxy=127.0.0.1/32"}
                                            << "direct";
    QTest::newRow("no_proxy a network beside the address")
        << "http" << QStringList{"http_proxy={P1}", "no_proxy=127.0.1.0/24"} << "P1";
    QTest::newRow("no_proxy a network with its length past 32 covers nothing")
        << "http" << QStringList{"http_proxy={P1}", "no_proxy=127.0.0.1/33"} << "P1";
    QTest::newRow("no_proxy a network with a length below zero covers nothing")
        << "http" << QStringList{"http_proxy={P1}", "no_proxy=127.0.0.1/-1"} << "P1";
    QTest::newRow("no_proxy a length with letters after it is read up to them")
        << "http" << QStringList{"http_proxy={P1}", "no_proxy=127.9.9.9/8x"} << "direct";
    QTest::newRow("no_proxy a zero length is the whole address")
        << "http" << QStringList{"http_proxy={P1}", "no_proxy=127.0.0.2/0"} << "P1";
    QTest::newRow("no_proxy the address with a zero length")
        << "http" << QStringList{"http_proxy={P1}", "no_proxy=127.0.0.1/0"} << "direct";
    QTest::newRow("no_proxy entries with blanks around them")
        << "http" << QStringList{"http_proxy={P1}", "no_proxy= example.com , 127.0.0.1 "} << "direct";
    QTest::newRow("an empty no_proxy falls through to NO_PROXY")
        << "http" << QStringList{"http_proxy={P1}", "no_proxy=", "NO_PROXY=127.0.0.1"} << "direct";
    QTest::newRow("IPv6 loopback through the proxy") << "http ipv6" << QStringList{"http_proxy={P1}"} << "P1";
    QTest::newRow("no_proxy the IPv6 loopback") << "http ipv6" << QStringList{"http_proxy={P1}", "no_proxy=::1"}
                                                << "direct";
    QTest::newRow("no_proxy the IPv6 loopback in brackets")
        << "http ipv6" << QStringList{"http_proxy={P1}", "no_proxy=[::1]"} << "P1";
    QTest::newRow("no_proxy an address after a tab")
        << "http" << QStringList{"http_proxy={P1}", "no_proxy=example.com,\t127.0.0.1"} << "direct";
    QTest::newRow("no_proxy a name between tabs")
        << "http localhost" << QStringList{"http_proxy={P1}", "no_proxy=\tlocalhost\t"} << "direct";
    QTest::newRow("no_proxy names split by a tab alone")
        << "http localhost" << QStringList{"http_proxy={P1}", "no_proxy=example.com\tlocalhost"} << "direct";
    QTest::newRow("no_proxy an address with leading zeros is no address")
        << "http" << QStringList{"http_proxy={P1}", "no_proxy=127.000.000.001"} << "P1";
    QTest::newRow("no_proxy a network with a leading zero is no network")
        << "http" << QStringList{"http_proxy={P1}", "no_proxy=127.0.0.01/32"} << "P1";
    QTest::newRow("no_proxy a short address form is no address")
        << "http" << QStringList{"http_proxy={P1}", "no_proxy=127.1"} << "P1";
    QTest::newRow("no_proxy a hexadecimal address is no address")
        << "http" << QStringList{"http_proxy={P1}", "no_proxy=0x7f.0.0.1"} << "P1";
    QTest::newRow("no_proxy a network with a blank before its length")
        << "http" << QStringList{"http_proxy={P1}", "no_proxy=127.9.9.9/ 8"} << "P1";
    QTest::newRow("no_proxy a network with a plus before its length")
        << "http" << QStringList{"http_proxy={P1}", "no_proxy=127.9.9.9/+8"} << "direct";
}

// Which way a request goes is curl's answer, for every spelling of the variables.
void TestEnvironmentProxy::choiceMatchesCurl()
{
    QFETCH(QString, target);
    QFETCH(QStringList, environment);
    QFETCH(QString, expected);
    const QProcessEnvironment env = rowEnvironment(environment);
    const QUrl url = targetUrl(target);
    const QString curl = curlPath(url, env);
    QCOMPARE(curl, expected);
    const EnvironmentProxy::Choice choice = EnvironmentProxy::choose(url, env);
    QVERIFY2(choice.problem.isEmpty(), qPrintable(choice.problem));
    QString ours = QStringLiteral("direct");
    if (!choice.direct)
        ours = choice.proxy.port() == m_p1.port() ? QStringLiteral("P1") : QStringLiteral("P2");
    QCOMPARE(ours, curl);
}

void TestEnvironmentProxy::ipv6NoProxyAsCurlDocumentsIt_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("noProxy");
    QTest::addColumn<bool>("covered");

    QTest::newRow("the loopback in a /128") << "::1" << "::1/128" << true;
    QTest::newRow("a unique local address in fd00::/8") << "fd00::1" << "fd00::/8" << true;
    QTest::newRow("an address in brackets in fd00::/8") << "[fd00::1]" << "fd00::/8" << true;
    QTest::newRow("fd0f::1 in fd00::/12") << "fd0f::1" << "fd00::/12" << true;
    QTest::newRow("fd12::1 outside fd00::/12") << "fd12::1" << "fd00::/12" << false;
    QTest::newRow("fd00::1 in fc00::/7") << "fd00::1" << "fc00::/7" << true;
    QTest::newRow("fd00::1 outside fe00::/7") << "fd00::1" << "fe00::/7" << false;
    QTest::newRow("the same address written another way") << "FD00::1" << "fd00:0:0::1" << true;
    QTest::newRow("a network among names, with blanks")
        << "fd00::1" << " example.com , ::1/128 ,fd00::/16 " << true;
    QTest::newRow("a token in brackets is no address") << "::1" << "[::1]" << false;
    QTest::newRow("a token in brackets with a length is no address") << "::1" << "[::1]/128" << false;
    QTest::newRow("a length past 128 covers nothing") << "::1" << "::1/129" << false;
    QTest::newRow("a length below zero covers nothing") << "::1" << "::1/-1" << false;
    QTest::newRow("a zero length is the whole address") << "::1" << "::/0" << false;
    QTest::newRow("a length with letters after it is read up to them") << "fd00::5" << "fd00::1/16x" << true;
    QTest::newRow("the host's zone is not matched") << "fe80::1%lo" << "fe80::1" << true;
    QTest::newRow("a token with a zone is no address") << "fe80::1%lo" << "fe80::1%lo" << false;
    QTest::newRow("an IPv4-mapped host is not its IPv4 address") << "::ffff:127.0.0.1" << "127.0.0.1" << false;
    QTest::newRow("an IPv4 host is not its IPv4-mapped address") << "127.0.0.1" << "::ffff:127.0.0.1" << false;
    QTest::newRow("a tab between tokens") << "::1" << "fd00::1\t::1" << true;
}

// IPv6 hosts against no_proxy by the rule curl's manual gives (addresses
// without brackets, "/bits" since 7.86): this machine's curl 7.88.1 still
// compares an IPv6 host as a name (it takes "::1" but not "::1/128"), so it
// cannot be asked here.
void TestEnvironmentProxy::ipv6NoProxyAsCurlDocumentsIt()
{
    QFETCH(QString, host);
    QFETCH(QString, noProxy);
    QFETCH(bool, covered);
    QCOMPARE(EnvironmentProxy::noProxyCovers(host, noProxy), covered);
    // The whole choice, for an address as a URL gives it.
    const QProcessEnvironment env = rowEnvironment({"http_proxy={P1}", "no_proxy=" + noProxy});
    const QString literal = host.startsWith(QLatin1Char('[')) ? host : QLatin1Char('[') + host + QLatin1Char(']');
    const QUrl url(QStringLiteral("http://%1:9/probe").arg(host.contains(QLatin1Char(':'))
                                                               ? QString(literal).replace(QLatin1String("%"), QLatin1String("%25"))
                                                               : host));
    QVERIFY2(url.isValid(), qPrintable(url.errorString()));
    QCOMPARE(EnvironmentProxy::choose(url, env).direct, covered);
}

QString TestEnvironmentProxy::runClient(const QString &client, int ownTimeoutMs)
{
    if (client == QLatin1String("account")) {
        m_settings->setCustomApiBaseUrlEnabled(true);
        m_settings->setApiBaseUrl(m_plain.baseUrl());
        ApiClient api(m_settings.get());
        api.setTransferTimeoutOverride(ownTimeoutMs);
        QSignalSpy done(&api, &ApiClient::meFinished);
        api.fetchMe(QStringLiteral("tok"));
        if (!done.wait(20000))
            return QStringLiteral("no answer");
        return done.first().first().value<AuthResult>().error;
    }
    if (client == QLatin1String("model")) {
        m_settings->setCustomApiBaseUrlEnabled(true);
        m_settings->setApiBaseUrl(m_plain.baseUrl());
        (void)m_settings->setAccessToken(QStringLiteral("tok"));
        const int modelTimeoutMs = m_settings->aiTimeoutMs();
        const auto restore = qScopeGuard([this, modelTimeoutMs] { m_settings->setAiTimeoutMs(modelTimeoutMs); });
        if (ownTimeoutMs > 0)
            m_settings->setAiTimeoutMs(ownTimeoutMs);
        AgentV1ModelProvider provider(m_settings.get());
        std::optional<ModelResponse> answer;
        ModelRequest request;
        request.runId = QStringLiteral("run-proxy");
        request.model = QStringLiteral("m-one");
        request.messages = {{QStringLiteral("user"), QStringLiteral("hello"), {}, {}, {}}};
        provider.requestNext(request, [&answer](const ModelResponse &r) { answer = r; });
        if (!QTest::qWaitFor([&answer] { return answer.has_value(); }, 20000))
            return QStringLiteral("no answer");
        return answer->errorMessage;
    }
    if (client == QLatin1String("update")) {
        UpdateService updates(m_settings.get(), nullptr);
        updates.setForgeOriginForTesting(m_plain.baseUrl());
        if (ownTimeoutMs > 0)
            updates.setCheckLimitsForTesting(ownTimeoutMs, UpdateService::kMaxUnstatedDownloadBytes);
        QSignalSpy done(&updates, &UpdateService::checkFinished);
        updates.checkForUpdates(true);
        if (!done.wait(20000))
            return QStringLiteral("no answer");
        return updates.lastError();
    }
    if (client == QLatin1String("mcp")) {
        McpServerConfig config;
        config.name = QStringLiteral("proxied");
        config.url = m_plain.baseUrl() + QStringLiteral("/mcp");
        config.transport = QStringLiteral("http");
        McpSseClient mcp(config);
        (void)mcp.start(ownTimeoutMs > 0 ? ownTimeoutMs : 20000);
        return mcp.lastError();
    }
    // WebFetch runs on a worker thread, as tools do.
    m_settings->setPreference(QStringLiteral("web_fetch_tool_enabled"), true);
    m_settings->setPreference(QStringLiteral("fetch_domain_allowlist"), QStringList{QStringLiteral("127.0.0.1")});
    RivodeWebFetchTool tool;
    ToolExecutionContext ctx;
    ctx.requestId = QStringLiteral("req-proxy");
    ctx.cancelToken = std::make_shared<CancellationToken>();
    if (ownTimeoutMs > 0)
        ctx.deadlineMs = QDateTime::currentMSecsSinceEpoch() + ownTimeoutMs;
    const QJsonObject args{{QStringLiteral("url"), m_plain.baseUrl() + QStringLiteral("/page")}};
    QFuture<ToolResult> future = QtConcurrent::run([&tool, args, ctx] { return tool.execute(args, ctx); });
    if (!QTest::qWaitFor([&future] { return future.isFinished(); }, 30000))
        return QStringLiteral("no answer");
    return future.result().errorMessage;
}

void TestEnvironmentProxy::clientsGoThroughTheProxy_data()
{
    QTest::addColumn<QString>("client");
    QTest::addColumn<bool>("credentials");
    for (const char *client : {"account", "model", "update", "mcp", "webfetch"}) {
        QTest::addRow("%s through http_proxy", client) << QString::fromLatin1(client) << false;
        QTest::addRow("%s through a proxy that asks for the credentials in its address", client)
            << QString::fromLatin1(client) << true;
    }
}

// Every client goes the way curl goes in the same environment, and logs in
// to the proxy with the credentials its address gives.
void TestEnvironmentProxy::clientsGoThroughTheProxy()
{
    QFETCH(QString, client);
    QFETCH(bool, credentials);
    QString address = m_p1.address();
    if (credentials) {
        m_p1.requireCredentials("rig user", "p@ss:word");
        address = QStringLiteral("http://rig%20user:p%40ss%3Aword@127.0.0.1:%1").arg(m_p1.port());
    }
    const QProcessEnvironment env = rowEnvironment({QStringLiteral("http_proxy=") + address});
    RecordingProxy::Passed viaCurl;
    QCOMPARE(curlPath(QUrl(m_plain.baseUrl() + QStringLiteral("/probe")), env, &viaCurl), QStringLiteral("P1"));

    setProcessEnvironment(env);
    m_plain.clearRequests();
    const QString failure = runClient(client);
    QVERIFY2(!m_p1.passed.isEmpty(), qPrintable(client + QStringLiteral(" went around the proxy: ") + failure));
    const RecordingProxy::Passed &ours = m_p1.passed.first();
    QCOMPARE(originOf(ours), originOf(viaCurl));
    QCOMPARE(ours.proxyAuthorization, viaCurl.proxyAuthorization);
    // Nothing reached the server but by the proxy.
    QCOMPARE(m_plain.requestCount(), int(m_p1.passed.size()));
}

void TestEnvironmentProxy::failuresNameTheProxy_data()
{
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("proxy");
    QTest::addColumn<QString>("message");
    // The client's own time-out, shortened for a proxy that never answers.
    QTest::addColumn<int>("ownTimeoutMs");

    const QString closed = QStringLiteral("http://127.0.0.1:%1").arg(closedPort());
    const QString refused = QStringLiteral("The proxy %1 (from http_proxy) refused the connection.").arg(closed);
    const QString socks4 = QStringLiteral("The proxy socks4://127.0.0.1:1080 (from ALL_PROXY) cannot be used: proxies "
                                          "of the kind socks4:// are not supported (http:// and socks5:// are).");
    const QString https = QStringLiteral("The proxy https://127.0.0.1:8443 (from http_proxy) cannot be used: proxies "
                                         "of the kind https:// are not supported (http:// and socks5:// are).");
    const QString socksClosed = QStringLiteral("socks5://127.0.0.1:%1").arg(closedPort());
    const QString socksRefused = QStringLiteral("The proxy %1 (from ALL_PROXY) refused the connection.").arg(socksClosed);
    const QString socksClosing = QStringLiteral("socks5://127.0.0.1:%1").arg(m_closing.serverPort());
    const QString socksClosedAtOnce =
        QStringLiteral("The proxy %1 (from ALL_PROXY) closed the connection.").arg(socksClosing);
    for (const char *client : {"account", "model", "update", "mcp", "webfetch"}) {
        QTest::addRow("%s, proxy not listening", client)
            << QString::fromLatin1(client) << QStringLiteral("http_proxy") << closed << refused << 0;
        QTest::addRow("%s, proxy of a kind not spoken", client)
            << QString::fromLatin1(client) << QStringLiteral("ALL_PROXY") << QStringLiteral("socks4://127.0.0.1")
            << socks4 << 0;
        QTest::addRow("%s, https:// proxy", client)
            << QString::fromLatin1(client) << QStringLiteral("http_proxy") << QStringLiteral("https://127.0.0.1:8443")
            << https << 0;
        QTest::addRow("%s, socks5 proxy not listening", client)
            << QString::fromLatin1(client) << QStringLiteral("ALL_PROXY") << socksClosed << socksRefused << 0;
        // Qt's network access tries such a proxy again and again and then
        // waits for the client's own time-out, not saying why.
        QTest::addRow("%s, socks5 proxy that closes at once", client)
            << QString::fromLatin1(client) << QStringLiteral("ALL_PROXY") << socksClosing << socksClosedAtOnce << 0;
        QTest::addRow("%s, socks5 proxy that closes after the greeting", client)
            << QString::fromLatin1(client) << QStringLiteral("ALL_PROXY") << m_socksClosing.address()
            << QStringLiteral("The proxy %1 (from ALL_PROXY) closed the connection.").arg(m_socksClosing.address())
            << 0;
        QTest::addRow("%s, socks5 proxy given credentials that closes after the greeting", client)
            << QString::fromLatin1(client) << QStringLiteral("ALL_PROXY")
            << m_socksClosing.address().replace(QLatin1String("://"), QLatin1String("://rig:s3cret@"))
            << QStringLiteral("The proxy %1 (from ALL_PROXY) closed the connection.").arg(m_socksClosing.address())
            << 0;
        QTest::addRow("%s, socks5 proxy given credentials that accepts no login method", client)
            << QString::fromLatin1(client) << QStringLiteral("ALL_PROXY")
            << m_socksNoMethod.address().replace(QLatin1String("://"), QLatin1String("://rig:s3cret@"))
            << QStringLiteral("The proxy %1 (from ALL_PROXY) refused the credentials given in its address.")
                   .arg(m_socksNoMethod.address())
            << 0;
        QTest::addRow("%s, socks5 proxy that accepts no login method", client)
            << QString::fromLatin1(client) << QStringLiteral("ALL_PROXY") << m_socksNoMethod.address()
            << QStringLiteral("The proxy %1 (from ALL_PROXY) asks for credentials; give them in its address.")
                   .arg(m_socksNoMethod.address())
            << 0;
        QTest::addRow("%s, socks5 proxy that refuses the connect request", client)
            << QString::fromLatin1(client) << QStringLiteral("ALL_PROXY") << m_socksNoConnect.address()
            << QStringLiteral("The proxy %1 (from ALL_PROXY) could not connect to 127.0.0.1:%2: the connection was "
                              "refused there.")
                   .arg(m_socksNoConnect.address())
                   .arg(m_plain.port())
            << 0;
        QTest::addRow("%s, socks5 proxy that never answers", client)
            << QString::fromLatin1(client) << QStringLiteral("ALL_PROXY") << m_socksSilent.address()
            << QStringLiteral("The proxy %1 (from ALL_PROXY) did not answer in time.").arg(m_socksSilent.address())
            << 10000;
    }
}

// A request that fails at the proxy says so, naming it, in each client's text.
void TestEnvironmentProxy::failuresNameTheProxy()
{
    QFETCH(QString, client);
    QFETCH(QString, variable);
    QFETCH(QString, proxy);
    QFETCH(QString, message);
    QFETCH(int, ownTimeoutMs);
    setProcessEnvironment(rowEnvironment({variable + QLatin1Char('=') + proxy}));
    QElapsedTimer clock;
    clock.start();
    const QString failure = runClient(client, ownTimeoutMs);
    QVERIFY2(failure.contains(message), qPrintable(failure));
    QVERIFY2(!failure.contains(QLatin1String("s3cret")), qPrintable(failure));
    // Every client's own time-out is 20 s or more: a proxy that answers
    // wrongly ends the request well before it.
    if (ownTimeoutMs == 0)
        QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(m_plain.requestCount(), 0);
}

void TestEnvironmentProxy::webFetchTunnelsHttps_data()
{
    QTest::addColumn<bool>("credentials");
    QTest::newRow("through https_proxy") << false;
    QTest::newRow("through a proxy that asks for the credentials in its address") << true;
}

// An https page goes through the proxy's CONNECT tunnel, logged in as curl
// logs in, and the certificate is still checked at the end of the tunnel.
void TestEnvironmentProxy::webFetchTunnelsHttps()
{
    QFETCH(bool, credentials);
    QString address = m_p1.address();
    if (credentials) {
        m_p1.requireCredentials("rig user", "p@ss:word");
        address = QStringLiteral("http://rig%20user:p%40ss%3Aword@127.0.0.1:%1").arg(m_p1.port());
    }
    const QProcessEnvironment env = rowEnvironment({QStringLiteral("https_proxy=") + address});
    RecordingProxy::Passed viaCurl;
    QCOMPARE(curlPath(targetUrl(QStringLiteral("https")), env, &viaCurl), QStringLiteral("P1"));
    QCOMPARE(viaCurl.method, QByteArray("CONNECT"));

    setProcessEnvironment(env);
    m_settings->setPreference(QStringLiteral("web_fetch_tool_enabled"), true);
    m_settings->setPreference(QStringLiteral("fetch_domain_allowlist"), QStringList{QStringLiteral("127.0.0.1")});
    StubHttpResponse page;
    page.body = "<p>through</p>";
    page.contentType = "text/html";
    m_tls.setResponse("GET", QStringLiteral("/tunnelled"), page);
    m_tls.clearRequests();
    RivodeWebFetchTool tool;
    ToolExecutionContext ctx;
    ctx.requestId = QStringLiteral("req-tunnel");
    ctx.cancelToken = std::make_shared<CancellationToken>();
    const QJsonObject args{{QStringLiteral("url"), m_tls.baseUrl() + QStringLiteral("/tunnelled")}};
    QFuture<ToolResult> future = QtConcurrent::run([&tool, args, ctx] { return tool.execute(args, ctx); });
    QVERIFY(QTest::qWaitFor([&future] { return future.isFinished(); }, 30000));
    const ToolResult result = future.result();
    QVERIFY2(result.ok, qPrintable(result.errorMessage));
    QCOMPARE(result.data.value(QStringLiteral("markdown")).toString(), QStringLiteral("through"));
    QVERIFY(!m_p1.passed.isEmpty());
    const RecordingProxy::Passed &ours = m_p1.passed.first();
    QCOMPARE(ours.method, QByteArray("CONNECT"));
    QCOMPARE(originOf(ours), originOf(viaCurl));
    QCOMPARE(ours.proxyAuthorization, viaCurl.proxyAuthorization);
    QCOMPARE(m_tls.requestCount(), 1);
}

void TestEnvironmentProxy::healthySocksCarriesEveryClient_data()
{
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("relay");
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("credentials");
    QTest::addColumn<bool>("bypassed");
    for (const char *client : {"account", "model", "update", "mcp", "webfetch"}) {
        const QString name = QString::fromLatin1(client);
        QTest::addRow("%s through a socks5 proxy", client) << name << "prompt" << "socks5" << false << false;
        QTest::addRow("%s through a socks5h proxy", client) << name << "prompt" << "socks5h" << false << false;
        QTest::addRow("%s through a socks5 proxy given credentials with special characters", client)
            << name << "prompt" << "socks5h" << true << false;
        QTest::addRow("%s through a socks5 proxy that answers each step a second late", client)
            << name << "slow" << "socks5" << false << false;
        QTest::addRow("%s through a slow socks5 proxy that takes one connection at a time", client)
            << name << "one" << "socks5" << false << false;
        QTest::addRow("%s past a socks5 proxy, its host in no_proxy", client)
            << name << "prompt" << "socks5" << false << true;
    }
}

// A working SOCKS5 proxy carries every client's request as curl's, with
// the result the client gets without a proxy; a prompt one sees no
// connection but the ones that carry requests.
void TestEnvironmentProxy::healthySocksCarriesEveryClient()
{
    QFETCH(QString, client);
    QFETCH(QString, relay);
    QFETCH(QString, scheme);
    QFETCH(bool, credentials);
    QFETCH(bool, bypassed);
    RelaySocks &proxy = relay == QLatin1String("slow") ? m_relaySlow : relay == QLatin1String("one") ? m_relayOne : m_relay;
    setProcessEnvironment(rowEnvironment({}));
    const QString direct = runClient(client);
    m_plain.clearRequests();

    QString address = QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(proxy.port());
    if (credentials) {
        proxy.requireCredentials("rig user", "p@ss:w/rd%");
        address = scheme + QStringLiteral("://rig%20user:p%40ss%3Aw%2Frd%25@127.0.0.1:") + QString::number(proxy.port());
    }
    QStringList assignments{QStringLiteral("ALL_PROXY=") + address};
    if (bypassed)
        assignments << QStringLiteral("no_proxy=127.0.0.1");
    const QProcessEnvironment env = rowEnvironment(assignments);
    QProcess curl;
    curl.setProcessEnvironment(env);
    curl.start(QStringLiteral("curl"), {QStringLiteral("-sf"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                        QStringLiteral("--max-time"), QStringLiteral("10"),
                                        m_plain.baseUrl() + QStringLiteral("/probe")});
    QVERIFY(curl.waitForStarted(10000));
    QVERIFY(QTest::qWaitFor([&curl] { return curl.state() == QProcess::NotRunning; }, 20000));
    QCOMPARE(curl.exitCode(), 0);
    QCOMPARE(proxy.connects, bypassed ? 0 : 1);
    proxy.accepted = 0;
    proxy.connects = 0;
    m_plain.clearRequests();

    setProcessEnvironment(env);
    const QString failure = runClient(client);
    QCOMPARE(failure, direct);
    QVERIFY(m_plain.requestCount() > 0);
    // A client may send several requests over one connection.
    if (bypassed)
        QCOMPARE(proxy.connects, 0);
    else
        QVERIFY(proxy.connects >= 1 && proxy.connects <= m_plain.requestCount());
    // A request still unsent after a while costs one connection for its
    // check; a prompt proxy costs none.
    if (relay == QLatin1String("prompt"))
        QCOMPARE(proxy.accepted, proxy.connects);
    else
        QVERIFY2(proxy.accepted - proxy.connects <= m_plain.requestCount(), qPrintable(QString::number(proxy.accepted)));
}

void TestEnvironmentProxy::healthySocksUnderLoad_data()
{
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("atOnce");
    QTest::newRow("200 requests one after another") << 200 << 1;
    QTest::newRow("20 requests at once") << 20 << 20;
    QTest::newRow("200 requests, 20 at a time") << 200 << 20;
}

// Many requests through a working SOCKS5 proxy all succeed, open no
// connection to it but the ones that carry them, and leave no descriptor
// or object behind once their manager is gone.
void TestEnvironmentProxy::healthySocksUnderLoad()
{
    QFETCH(int, requests);
    QFETCH(int, atOnce);
    setProcessEnvironment(rowEnvironment({QStringLiteral("ALL_PROXY=socks5://127.0.0.1:%1").arg(m_relay.port())}));
    const auto openDescriptors = [] { return QDir(QStringLiteral("/proc/self/fd")).count(); };
    const uint before = openDescriptors();
    int finished = 0;
    int failed = 0;
    {
        QNetworkAccessManager network;
        EnvironmentProxy::applyTo(&network);
        int started = 0;
        std::function<void()> next = [&] {
            if (started >= requests)
                return;
            ++started;
            QNetworkReply *reply = network.get(QNetworkRequest(QUrl(m_plain.baseUrl() + QStringLiteral("/probe"))));
            connect(reply, &QNetworkReply::finished, this, [&, reply] {
                ++finished;
                if (reply->error() != QNetworkReply::NoError) {
                    ++failed;
                    qWarning() << reply->errorString() << EnvironmentProxy::failureText(reply);
                }
                reply->deleteLater();
                next();
            });
        };
        for (int i = 0; i < atOnce; ++i)
            next();
        QTRY_COMPARE_WITH_TIMEOUT(finished, requests, 60000);
        QCOMPARE(failed, 0);
        QTRY_COMPARE(network.findChildren<QNetworkReply *>().size(), 0);
        QCOMPARE(network.findChildren<QTcpSocket *>().size(), 0);
        QCOMPARE(network.findChildren<QTimer *>().size(), 0);
    }
    QCOMPARE(m_plain.requestCount(), requests);
    QCOMPARE(m_relay.accepted, m_relay.connects);
    QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(), before, 10000);
}

void TestEnvironmentProxy::abortedWhileCheckedLeavesNothing_data()
{
    QTest::addColumn<int>("requests");
    QTest::newRow("one request aborted by its caller while its check waits") << 1;
    QTest::newRow("20 requests aborted by their caller while their checks wait") << 20;
}

// A caller that gives up on requests to a proxy that never answers, while
// their checks still wait, is left with no socket, timer or descriptor.
void TestEnvironmentProxy::abortedWhileCheckedLeavesNothing()
{
    QFETCH(int, requests);
    setProcessEnvironment(rowEnvironment({QStringLiteral("ALL_PROXY=") + m_socksSilent.address()}));
    const auto openDescriptors = [] { return QDir(QStringLiteral("/proc/self/fd")).count(); };
    const uint before = openDescriptors();
    {
        QNetworkAccessManager network;
        EnvironmentProxy::applyTo(&network);
        QList<QNetworkReply *> replies;
        for (int i = 0; i < requests; ++i)
            replies << network.get(QNetworkRequest(QUrl(m_plain.baseUrl() + QStringLiteral("/probe"))));
        const QString unanswered = QStringLiteral("did not answer in time");
        for (QNetworkReply *reply : std::as_const(replies)) {
            QTRY_VERIFY_WITH_TIMEOUT(EnvironmentProxy::failureText(reply).contains(unanswered), 10000);
            QVERIFY(!reply->isFinished());
            QCOMPARE(reply->findChildren<QTcpSocket *>().size(), 1);
        }
        for (QNetworkReply *reply : std::as_const(replies)) {
            reply->abort();
            QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
            QVERIFY(EnvironmentProxy::failureText(reply).contains(unanswered));
            delete reply;
        }
        QCOMPARE(network.findChildren<QTcpSocket *>().size(), 0);
        QCOMPARE(network.findChildren<QTimer *>().size(), 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(), before, 10000);
    QCOMPARE(m_plain.requestCount(), 0);
}

VORLEX_TEST_MAIN(TestEnvironmentProxy)
#include "tst_environmentproxy.moc"
