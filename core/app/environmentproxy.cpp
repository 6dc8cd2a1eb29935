#include "core/app/environmentproxy.h"

#include "core/app/standardstreams.h"

#include <QChildEvent>
#include <QHash>
#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

#include <limits>

namespace {

QString trText(const char *text)
{
    return QCoreApplication::translate("EnvironmentProxy", text);
}

// A dotted quad, as inet_pton takes it for IPv4: four numbers to 255,
// none with a leading zero (no short, octal or hexadecimal forms).
bool isIpv4Text(const QString &host)
{
    static const QRegularExpression quad(QStringLiteral("^(0|[1-9]\\d{0,2})(\\.(0|[1-9]\\d{0,2})){3}$"));
    return quad.match(host).hasMatch() && QHostAddress(host).protocol() == QAbstractSocket::IPv4Protocol;
}

// The number after a token's '/', read as C's atoi reads it (blanks, a sign,
// digits up to the first other character); -1 when out of 0..INT_MAX.
qint64 prefixBits(QStringView text)
{
    qsizetype at = 0;
    while (at < text.size() && QStringView(u" \t\n\v\f\r").contains(text.at(at)))
        ++at;
    bool negative = false;
    if (at < text.size() && (text.at(at) == u'+' || text.at(at) == u'-'))
        negative = text.at(at++) == u'-';
    qint64 bits = 0;
    for (; at < text.size() && text.at(at).isDigit() && text.at(at).unicode() < 128; ++at) {
        bits = bits * 10 + (text.at(at).unicode() - '0');
        if (bits > std::numeric_limits<int>::max())
            return -1;
    }
    return negative && bits > 0 ? -1 : bits;
}

// curl's rule: an address token, with an optional "/bits" prefix length;
// no prefix, or 0, means the whole address; a length past the address's
// size (or below zero) covers nothing. A token with a zone ("%eth0") is no
// address.
bool cidrCovers(const QHostAddress &address, const QString &token, int maxBits)
{
    const qsizetype slash = token.indexOf(QLatin1Char('/'));
    qint64 bits = slash < 0 ? 0 : prefixBits(QStringView(token).mid(slash + 1));
    if (bits < 0 || bits > maxBits)
        return false;
    if (bits == 0)
        bits = maxBits;
    const QString network = slash < 0 ? token : token.left(slash);
    QHostAddress check;
    if (network.contains(QLatin1Char('%')) || (maxBits == 32 && !isIpv4Text(network)) || !check.setAddress(network)
        || check.protocol() != address.protocol())
        return false;
    return address.isInSubnet(check, int(bits));
}

// "The proxy socks5://host:1080 (from ALL_PROXY)".
QString namedProxy(const EnvironmentProxy::Choice &choice)
{
    return trText("The proxy %1 (from %2)").arg(choice.display, choice.variable);
}

// The socket error behind Qt's text for a SOCKS proxy's failure, which is
// all a reply keeps of it.
QAbstractSocket::SocketError socksError(const QString &text)
{
    const auto qtText = [](const char *source) { return QCoreApplication::translate("QSocks5SocketEngine", source); };
    if (text == qtText("Connection to proxy refused"))
        return QAbstractSocket::ProxyConnectionRefusedError;
    if (text == qtText("Connection to proxy closed prematurely"))
        return QAbstractSocket::ProxyConnectionClosedError;
    if (text == qtText("Proxy host not found"))
        return QAbstractSocket::ProxyNotFoundError;
    if (text == qtText("Connection to proxy timed out"))
        return QAbstractSocket::ProxyConnectionTimeoutError;
    if (text == qtText("Proxy authentication failed")
        || text.startsWith(qtText("Proxy authentication failed: %1").section(QLatin1String("%1"), 0, 0)))
        return QAbstractSocket::ProxyAuthenticationRequiredError;
    return QAbstractSocket::ProxyProtocolError;
}

// The failure a greeting check saw at the proxy, kept on the reply.
constexpr char kSeenFailureProperty[] = "vorlexProxyFailure";
// Set while the proxy leaves the check's greeting unanswered.
constexpr char kUnansweredProperty[] = "vorlexProxyUnanswered";
// Set once the reply's request went out through the proxy.
constexpr char kSentProperty[] = "vorlexProxySent";

// Qt's network access meets a SOCKS5 proxy that closes the connection
// during its greeting by connecting again, a few times, and then waiting,
// silent, until the client's own time-out. So a request through one that
// has not been sent after a short while gets a greeting of its own on a
// second connection: when the proxy closes that one before answering, and
// Qt's own connections to it were cut too (it started more than one and
// sent nothing since), the request ends at once and its failure says so.
// A proxy that closes only the extra connection limits connections; it
// works. Any answer ends the check; every other failure Qt reports at
// once itself. A proxy that never answers is named when the client's own
// time-out ends the request. A healthy proxy sees no extra connection.
class SocksGreetingCheck final : public QObject {
public:
    SocksGreetingCheck(QNetworkAccessManager *network, const QProcessEnvironment &environment)
        : QObject(network)
        , m_environment(environment)
    {
        network->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::ChildAdded) {
            // The manager hears of its reply before the reply is built.
            const QPointer<QObject> child = static_cast<QChildEvent *>(event)->child();
            QMetaObject::invokeMethod(
                this, [this, child] { watch(qobject_cast<QNetworkReply *>(child.data())); }, Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // A request that went out within this time needs no check.
    static constexpr int kQuietMs = 2000;

    void watch(QNetworkReply *reply)
    {
        if (!reply || reply->isFinished())
            return;
        const EnvironmentProxy::Choice choice = EnvironmentProxy::choose(reply->url(), m_environment);
        if (choice.direct || !choice.problem.isEmpty() || choice.proxy.type() != QNetworkProxy::Socks5Proxy)
            return;
        // Qt tells of a connection's start through any one of the replies
        // waiting for it, so the count is the manager's, per proxy.
        connect(reply, &QNetworkReply::socketStartedConnecting, this, [this, key = choice.display] {
            ++m_startsUnsent[key];
        });
        auto *quiet = new QTimer(reply);
        quiet->setSingleShot(true);
        connect(quiet, &QTimer::timeout, this, [this, reply, choice] {
            if (!reply->isFinished())
                check(reply, choice);
        });
        connect(reply, &QNetworkReply::requestSent, this, [this, reply, quiet, key = choice.display] {
            m_startsUnsent.remove(key);
            reply->setProperty(kSentProperty, true);
            quiet->stop();
        });
        connect(reply, &QNetworkReply::finished, quiet, &QTimer::stop);
        quiet->start(kQuietMs);
    }

    void check(QNetworkReply *reply, const EnvironmentProxy::Choice &choice)
    {
        StandardStreams::openMissing();
        auto *probe = new QTcpSocket(reply);
        probe->setProxy(QNetworkProxy::NoProxy);
        // The methods Qt offers: none, and user name and password when given.
        const QByteArray greeting = choice.proxy.user().isEmpty() ? QByteArray("\x05\x01\x00", 3)
                                                                  : QByteArray("\x05\x02\x00\x02", 4);
        connect(probe, &QTcpSocket::connected, probe, [probe, reply, greeting] {
            reply->setProperty(kUnansweredProperty, true);
            probe->write(greeting);
        });
        connect(probe, &QTcpSocket::readyRead, probe, [probe, reply] {
            reply->setProperty(kUnansweredProperty, QVariant());
            probe->abort();
            probe->deleteLater();
        });
        connect(probe, &QTcpSocket::errorOccurred, probe,
                [this, probe, reply, choice](QAbstractSocket::SocketError error) {
                    probe->deleteLater();
                    reply->setProperty(kUnansweredProperty, QVariant());
                    if (error != QAbstractSocket::RemoteHostClosedError || reply->isFinished()
                        || reply->property(kSentProperty).toBool() || m_startsUnsent.value(choice.display) < 2)
                        return;
                    m_startsUnsent.remove(choice.display);
                    reply->setProperty(kSeenFailureProperty,
                                       EnvironmentProxy::socketFailureText(
                                           choice, QAbstractSocket::ProxyConnectionClosedError, {}));
                    reply->abort();
                });
        probe->connectToHost(choice.proxy.hostName(), quint16(choice.proxy.port()));
    }

    QProcessEnvironment m_environment;
    // Connections Qt started to each proxy since a request last went out
    // through it.
    QHash<QString, int> m_startsUnsent;
};

// The variable's value; an empty one counts as unset.
QString variable(const QProcessEnvironment &environment, const QString &name)
{
    return environment.value(name);
}

} // namespace

EnvironmentProxy::EnvironmentProxy(const QProcessEnvironment &environment)
    : m_environment(environment)
{
}

bool EnvironmentProxy::noProxyCovers(const QString &rawHost, const QString &noProxy)
{
    if (noProxy.isEmpty())
        return false;
    if (noProxy == QLatin1String("*"))
        return true;
    QString host = rawHost;
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    enum class Kind { Name, Ipv4, Ipv6 } kind = Kind::Name;
    QHostAddress address;
    if (host.contains(QLatin1Char(':')) && address.setAddress(host)) {
        // curl keeps a zone apart from the address it matches.
        address.setScopeId({});
        kind = Kind::Ipv6;
    }
    else if (isIpv4Text(host) && address.setAddress(host))
        kind = Kind::Ipv4;
    else if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    // curl's separators: commas and blanks (spaces and tabs).
    static const QRegularExpression separators(QStringLiteral("[, \t]"));
    const QStringList tokens = noProxy.split(separators, Qt::SkipEmptyParts);
    for (QString token : tokens) {
        if (kind != Kind::Name) {
            if (cidrCovers(address, token, kind == Kind::Ipv4 ? 32 : 128))
                return true;
            continue;
        }
        if (token.endsWith(QLatin1Char('.')))
            token.chop(1);
        if (token.startsWith(QLatin1Char('.')))
            token.remove(0, 1);
        if (token.size() == host.size()) {
            if (token.compare(host, Qt::CaseInsensitive) == 0)
                return true;
        } else if (token.size() < host.size()) {
            if (host.at(host.size() - token.size() - 1) == QLatin1Char('.')
                && host.endsWith(token, Qt::CaseInsensitive))
                return true;
        }
    }
    return false;
}

EnvironmentProxy::Choice EnvironmentProxy::choose(const QUrl &url, const QProcessEnvironment &environment)
{
    Choice choice;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return choice;
    QString noProxy = variable(environment, QStringLiteral("no_proxy"));
    if (noProxy.isEmpty())
        noProxy = variable(environment, QStringLiteral("NO_PROXY"));
    if (noProxyCovers(url.host(), noProxy))
        return choice;
    // HTTP_PROXY is never read: a CGI server sets it from a request's Proxy header.
    QStringList names{scheme + QStringLiteral("_proxy")};
    if (scheme != QLatin1String("http"))
        names.append(scheme.toUpper() + QStringLiteral("_PROXY"));
    names << QStringLiteral("all_proxy") << QStringLiteral("ALL_PROXY");
    QString value;
    for (const QString &name : std::as_const(names)) {
        value = variable(environment, name);
        if (!value.isEmpty()) {
            choice.variable = name;
            break;
        }
    }
    if (value.isEmpty())
        return choice;
    choice.direct = false;
    choice.target = QStringLiteral("%1:%2")
                        .arg(url.host().contains(QLatin1Char(':')) ? QLatin1Char('[') + url.host() + QLatin1Char(']')
                                                                   : url.host())
                        .arg(url.port(scheme == QLatin1String("https") ? 443 : 80));
    QString text = value.trimmed();
    if (!text.contains(QLatin1String("://")))
        text.prepend(QStringLiteral("http://"));
    const QUrl proxyUrl(text, QUrl::StrictMode);
    const QString proxyScheme = proxyUrl.scheme().toLower();
    const QString host = proxyUrl.host();
    int port = proxyUrl.port(-1);
    if (port < 0)
        port = proxyScheme == QLatin1String("https") ? 443 : 1080;
    const QString shownHost = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    choice.display = QStringLiteral("%1://%2:%3").arg(proxyScheme, shownHost).arg(port);
    if (!proxyUrl.isValid() || host.isEmpty()) {
        choice.display = value;
        choice.problem = trText("its address is not a valid proxy address");
        return choice;
    }
    QNetworkProxy::ProxyType type = QNetworkProxy::DefaultProxy;
    if (proxyScheme == QLatin1String("http"))
        type = QNetworkProxy::HttpProxy;
    else if (proxyScheme == QLatin1String("socks5") || proxyScheme == QLatin1String("socks5h"))
        type = QNetworkProxy::Socks5Proxy;
    if (type == QNetworkProxy::DefaultProxy) {
        choice.problem = trText("proxies of the kind %1:// are not supported (http:// and socks5:// are)")
                             .arg(proxyScheme);
        return choice;
    }
    choice.proxy = QNetworkProxy(type, host, quint16(port), proxyUrl.userName(QUrl::FullyDecoded),
                                 proxyUrl.password(QUrl::FullyDecoded));
    // socks5:// resolves the name here, socks5h:// at the proxy.
    if (proxyScheme == QLatin1String("socks5"))
        choice.proxy.setCapabilities(choice.proxy.capabilities() & ~QNetworkProxy::HostNameLookupCapability);
    return choice;
}

QList<QNetworkProxy> EnvironmentProxy::queryProxy(const QNetworkProxyQuery &query)
{
    if (query.queryType() != QNetworkProxyQuery::UrlRequest)
        return {QNetworkProxy(QNetworkProxy::NoProxy)};
    const Choice choice = choose(query.url(), m_environment);
    if (choice.direct)
        return {QNetworkProxy(QNetworkProxy::NoProxy)};
    // A proxy that cannot be used is no reason to go around it: the
    // request fails and its failure names the proxy.
    if (!choice.problem.isEmpty())
        return {QNetworkProxy(QNetworkProxy::HttpProxy, QString(), 0)};
    return {choice.proxy};
}

void EnvironmentProxy::applyTo(QNetworkAccessManager *network)
{
    if (!network)
        return;
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    network->setProxyFactory(new EnvironmentProxy(environment));
    new SocksGreetingCheck(network, environment);
}

EnvironmentProxy::Choice EnvironmentProxy::environmentChoice(const QUrl &url)
{
    return choose(url, QProcessEnvironment::systemEnvironment());
}

QString EnvironmentProxy::failureText(const QNetworkReply *reply)
{
    if (!reply)
        return {};
    const Choice choice = environmentChoice(reply->url());
    if (choice.direct)
        return {};
    if (!choice.problem.isEmpty())
        return trText("%1 cannot be used: %2.").arg(namedProxy(choice), choice.problem);
    if (const QString seen = reply->property(kSeenFailureProperty).toString(); !seen.isEmpty())
        return seen;
    if (reply->property(kUnansweredProperty).toBool()
        && (!reply->isFinished() || reply->error() == QNetworkReply::OperationCanceledError
            || reply->error() == QNetworkReply::TimeoutError))
        return socketFailureText(choice, QAbstractSocket::ProxyConnectionTimeoutError, {});
    // A client behind an HTTP proxy connects to the proxy alone: a refused
    // connection or an unknown host is the proxy's.
    const bool http = choice.proxy.type() == QNetworkProxy::HttpProxy;
    const bool namesResolvedThere = http || choice.proxy.capabilities().testFlag(QNetworkProxy::HostNameLookupCapability);
    using Socket = QAbstractSocket;
    switch (reply->error()) {
    case QNetworkReply::ConnectionRefusedError:
        return http ? socketFailureText(choice, Socket::ProxyConnectionRefusedError, {})
                    : socketFailureText(choice, Socket::ConnectionRefusedError, {});
    case QNetworkReply::HostNotFoundError:
        return namesResolvedThere ? socketFailureText(choice, Socket::ProxyNotFoundError, {}) : QString();
    case QNetworkReply::ProxyConnectionRefusedError:
        return socketFailureText(choice, Socket::ProxyConnectionRefusedError, {});
    case QNetworkReply::ProxyConnectionClosedError:
        return socketFailureText(choice, Socket::ProxyConnectionClosedError, {});
    case QNetworkReply::ProxyNotFoundError:
        return socketFailureText(choice, Socket::ProxyNotFoundError, {});
    case QNetworkReply::ProxyTimeoutError:
        return socketFailureText(choice, Socket::ProxyConnectionTimeoutError, {});
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return socketFailureText(choice, Socket::ProxyAuthenticationRequiredError, {});
    case QNetworkReply::UnknownProxyError:
        return socketFailureText(choice, Socket::ProxyProtocolError, reply->errorString());
    case QNetworkReply::UnknownNetworkError:
        // Qt gives a SOCKS proxy's failure no code of its own, only its
        // socket's text; before any answer, the connection is the proxy's.
        if (http || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() > 0)
            return {};
        return socketFailureText(choice, socksError(reply->errorString()), reply->errorString());
    default:
        return {};
    }
}

QString EnvironmentProxy::socketFailureText(const Choice &choice, QAbstractSocket::SocketError error,
                                            const QString &detail)
{
    if (choice.direct)
        return {};
    const QString named = namedProxy(choice);
    switch (error) {
    case QAbstractSocket::ProxyConnectionRefusedError:
        return trText("%1 refused the connection.").arg(named);
    case QAbstractSocket::ProxyConnectionClosedError:
        return trText("%1 closed the connection.").arg(named);
    case QAbstractSocket::ConnectionRefusedError:
        // A SOCKS5 proxy's answer to its CONNECT: the connection was refused
        // where the proxy was sent. Past an HTTP proxy it is no proxy's.
        if (choice.proxy.type() != QNetworkProxy::Socks5Proxy)
            return {};
        return trText("%1 could not connect to %2: the connection was refused there.").arg(named, choice.target);
    case QAbstractSocket::ProxyNotFoundError:
        return trText("%1 could not be reached: its host was not found.").arg(named);
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return trText("%1 did not answer in time.").arg(named);
    case QAbstractSocket::ProxyAuthenticationRequiredError:
        return choice.proxy.user().isEmpty() ? trText("%1 asks for credentials; give them in its address.").arg(named)
                                             : trText("%1 refused the credentials given in its address.").arg(named);
    case QAbstractSocket::ProxyProtocolError:
        return trText("%1 failed: %2").arg(named, detail);
    default:
        return {};
    }
}
