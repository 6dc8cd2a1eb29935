#include "core/tools/rivode/rivodewebfetchtransport.h"

#include "core/account/apiclient.h"

#include <QSslSocket>
#include <QTcpSocket>

#include <algorithm>
#include <cctype>

namespace {

// "host" or "host:port" as the Host header carries it, brackets around IPv6.
QByteArray fetchHostField(const QUrl &url)
{
    QString host = url.host(QUrl::FullyEncoded);
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    if (url.port() != -1)
        host += QLatin1Char(':') + QString::number(url.port());
    return host.toUtf8();
}

// The path with "." and ".." segments resolved (RFC 3986, 5.2.4), as curl
// and browsers send it; "/" for none. Qt's own normalising drops a segment.
QString withoutDotSegments(const QString &path)
{
    const QStringList segments = path.split(QLatin1Char('/'));
    QStringList kept;
    bool slash = false; // the path ended on a dot segment: it names a folder
    for (qsizetype i = path.startsWith(QLatin1Char('/')) ? 1 : 0; i < segments.size(); ++i) {
        const QString &segment = segments.at(i);
        const bool last = i + 1 == segments.size();
        if (segment == QLatin1String("..")) {
            if (!kept.isEmpty())
                kept.removeLast();
            slash = last;
        } else if (segment == QLatin1String(".")) {
            slash = last;
        } else {
            kept.append(segment);
            slash = false;
        }
    }
    return QLatin1Char('/') + kept.join(QLatin1Char('/')) + (slash && !kept.isEmpty() ? QStringLiteral("/") : QString());
}

const QString kHeadTooLarge = QStringLiteral("The server's response headers exceed 256 KiB.");
const QString kHeaderLineTooLong = QStringLiteral("A header line of the server's response exceeds 100 KiB.");
const QString kChunkedMalformed = QStringLiteral("The server's chunked body is malformed.");
// A chunk-size line holds hex digits and perhaps extensions: far below this.
constexpr qsizetype kMaxChunkLineBytes = 4096;

// The first value a header is sent with; null when it is not sent.
QByteArray firstValue(const QList<QPair<QByteArray, QByteArray>> &fields, const QByteArray &header)
{
    for (const auto &[name, value] : fields) {
        if (name.compare(header, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

// A header sent twice with two values: a split answer.
bool conflicting(const QList<QPair<QByteArray, QByteArray>> &fields, const QByteArray &header)
{
    const QByteArray first = firstValue(fields, header);
    for (const auto &[name, value] : fields) {
        if (name.compare(header, Qt::CaseInsensitive) == 0 && value != first)
            return true;
    }
    return false;
}

} // namespace

RivodeFetchExchange::RivodeFetchExchange(const QUrl &url, const QHostAddress &address, Sink sink,
                                         std::function<void()> changed)
    : m_url(url)
    , m_address(address)
    , m_sink(std::move(sink))
    , m_changed(std::move(changed))
    , m_proxy(EnvironmentProxy::environmentChoice(url))
{
}

RivodeFetchExchange::~RivodeFetchExchange()
{
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

QByteArray RivodeFetchExchange::field(const QByteArray &name) const
{
    for (qsizetype i = m_fields.size() - 1; i >= 0; --i) {
        if (m_fields.at(i).first.compare(name, Qt::CaseInsensitive) == 0)
            return m_fields.at(i).second;
    }
    return {};
}

void RivodeFetchExchange::start()
{
    if (!m_proxy.direct && !m_proxy.problem.isEmpty()) {
        fail(QStringLiteral("The proxy %1 (from %2) cannot be used: %3.")
                 .arg(m_proxy.display, m_proxy.variable, m_proxy.problem));
        return;
    }
    const bool tls = m_url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    const quint16 port = quint16(m_url.port(tls ? 443 : 80));
    const QString host = m_url.host(QUrl::FullyDecoded);
    QSslSocket *secure = nullptr;
    if (tls) {
        auto socket = std::make_unique<QSslSocket>();
        secure = socket.get();
        connect(secure, &QSslSocket::encrypted, this, &RivodeFetchExchange::sendRequest);
        m_socket = std::move(socket);
    } else {
        m_socket = std::make_unique<QTcpSocket>();
        connect(m_socket.get(), &QTcpSocket::connected, this, &RivodeFetchExchange::sendRequest);
    }
    // What is not taken yet stays with the server.
    m_socket->setReadBufferSize(256 * 1024);
    connect(m_socket.get(), &QTcpSocket::readyRead, this, &RivodeFetchExchange::readAvailable);
    connect(m_socket.get(), &QTcpSocket::disconnected, this, &RivodeFetchExchange::closed);
    connect(m_socket.get(), &QTcpSocket::errorOccurred, this, &RivodeFetchExchange::socketFailed);

    QString target = host;
    if (m_proxy.direct) {
        m_socket->setProxy(QNetworkProxy::NoProxy);
        if (!m_address.isNull())
            target = m_address.toString();
    } else if (m_proxy.proxy.type() == QNetworkProxy::HttpProxy && !tls) {
        m_forwarded = true;
        m_socket->setProxy(QNetworkProxy::NoProxy);
    } else {
        // A CONNECT tunnel or socks5; the proxy looks the name up.
        m_socket->setProxy(m_proxy.proxy);
    }
    if (secure)
        secure->connectToHostEncrypted(target, port, host);
    else if (m_forwarded)
        m_socket->connectToHost(m_proxy.proxy.hostName(), quint16(m_proxy.proxy.port()));
    else if (m_proxy.direct && !m_address.isNull())
        m_socket->connectToHost(m_address, port);
    else
        m_socket->connectToHost(target, port);
}

void RivodeFetchExchange::abort()
{
    if (!m_finished)
        finish();
}

void RivodeFetchExchange::sendRequest()
{
    if (m_finished)
        return;
    QUrl url = m_url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
    url.setPath(withoutDotSegments(url.path(QUrl::FullyEncoded)), QUrl::TolerantMode);
    // A port that is the scheme's own is not written, as curl leaves it out.
    const bool tls = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    if (url.port() == (tls ? 443 : 80))
        url.setPort(-1);
    const QByteArray target =
        m_forwarded ? url.toEncoded() : url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority);
    QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: " + fetchHostField(url) + "\r\nUser-Agent: "
        + RivodeWeb::kFetchUserAgent + "\r\nAccept: */*\r\nAccept-Encoding: gzip, deflate\r\nConnection: close\r\n";
    if (m_forwarded)
        request += ApiClient::proxyLoginLine(m_proxy.proxy);
    request += "\r\n";
    m_phase = Phase::Head;
    m_socket->write(request);
    // Bytes that came with the handshake.
    readAvailable();
}

void RivodeFetchExchange::readAvailable()
{
    while (!m_finished && m_phase != Phase::Connecting && m_socket->bytesAvailable() > 0) {
        m_buffer.append(m_socket->read(64 * 1024));
        takeBytes();
    }
}

void RivodeFetchExchange::takeBytes()
{
    if (m_phase == Phase::Head && readHead())
        beginBody();
    if (m_phase == Phase::Body)
        readBody();
}

// True once a final head is read; fails the exchange past the bounds.
bool RivodeFetchExchange::readHead()
{
    qsizetype pos = 0;
    bool done = false;
    while (!m_finished && !done) {
        const qsizetype lf = m_buffer.indexOf('\n', pos);
        // curl's bound: a line with its line end stays below 100 KiB. Counted
        // with the line end whether or not it has come yet, so how the bytes
        // are split over reads cannot change the answer.
        if (lf < 0) {
            const qsizetype partial = m_buffer.size() - pos;
            if (partial + 1 >= RivodeWeb::kMaxHeaderLineBytes)
                fail(kHeaderLineTooLong);
            else if (m_headBytes + partial > RivodeWeb::kMaxHeadBytes)
                fail(kHeadTooLarge);
            break;
        }
        QByteArray line = m_buffer.mid(pos, lf - pos);
        pos = lf + 1;
        m_headBytes += line.size() + 1;
        if (line.size() + 1 >= RivodeWeb::kMaxHeaderLineBytes) {
            fail(kHeaderLineTooLong);
            break;
        }
        if (m_headBytes > RivodeWeb::kMaxHeadBytes) {
            fail(kHeadTooLarge);
            break;
        }
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.contains('\0')) {
            // curl refuses such a head; what follows the NUL would be read differently by each reader.
            fail(QStringLiteral("The server's answer has a NUL byte in its headers."));
            break;
        }
        if (m_status == 0) {
            if (line.isEmpty() && m_headBytes - m_answerStart <= 2)
                continue; // a blank line before the status line is let by
            const QList<QByteArray> parts = line.split(' ');
            bool number = false;
            const int status = parts.size() >= 2 && parts.at(1).size() == 3 ? parts.at(1).toInt(&number) : 0;
            if (!parts.constFirst().startsWith("HTTP/1.") || !number || status < 100) {
                fail(QStringLiteral("The server's answer is not HTTP/1.x (it begins \"%1\").")
                         .arg(QString::fromLatin1(line.left(40))));
                break;
            }
            m_status = status;
            continue;
        }
        if (line.isEmpty()) {
            // An interim answer (100 Continue, 103 Early Hints) comes before the
            // real one; its bytes count toward the bound, as curl counts them.
            if (m_status >= 100 && m_status < 200 && m_status != 101) {
                m_status = 0;
                m_fields.clear();
                m_answerStart = m_headBytes;
                continue;
            }
            done = true;
            break;
        }
        if ((line.startsWith(' ') || line.startsWith('\t')) && !m_fields.isEmpty()) {
            // A folded line continues the field before it.
            m_fields.last().second += ' ' + line.trimmed();
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        const QByteArray name = line.left(colon);
        // No field, or a name with blanks in it ("Content-Length : 5"): passed
        // over, as curl passes it over, so no such line frames the body.
        if (colon <= 0 || name.contains(' ') || name.contains('\t'))
            continue;
        m_fields.append({name, line.mid(colon + 1).trimmed()});
    }
    m_buffer.remove(0, pos);
    return done && !m_finished;
}

void RivodeFetchExchange::beginBody()
{
    m_phase = Phase::Body;
    // A redirect or a failure is answered by its head; nothing comes after 204
    // or 304. A redirect that leads nowhere is its own page, as curl shows it.
    const bool redirect = RivodeWeb::isRedirect(m_status);
    // Two places to go is a split answer: refused, as Chromium refuses it.
    if (redirect && conflicting(m_fields, "Location")) {
        fail(QStringLiteral("The server's answer has conflicting Location headers."));
        return;
    }
    const bool headOnly = m_status == 204 || m_status == 304 || (redirect && !field("Location").isEmpty());
    if (m_forwarded && m_status == 407) {
        fail(proxyFailureText(QAbstractSocket::ProxyAuthenticationRequiredError));
        return;
    }
    if (m_status >= 400 || headOnly) {
        finish();
        return;
    }
    const QByteArray coding = field("Transfer-Encoding").toLower();
    if (!coding.isEmpty()) {
        // Chunked only as the last coding; otherwise the body runs to the close.
        m_framing = coding.split(',').constLast().trimmed() == "chunked" ? Framing::Chunked : Framing::UntilClose;
        return;
    }
    if (conflicting(m_fields, "Content-Length")) {
        fail(QStringLiteral("The server's answer has conflicting Content-Length headers."));
        return;
    }
    const QByteArray length = firstValue(m_fields, "Content-Length");
    if (length.isNull()) {
        m_framing = Framing::UntilClose;
        return;
    }
    bool number = false;
    const qint64 bytes = length.toLongLong(&number);
    if (!number || bytes < 0 || length.startsWith('+')) {
        fail(QStringLiteral("The server's answer has an invalid Content-Length (%1).")
                 .arg(QString::fromLatin1(length.left(40))));
        return;
    }
    m_framing = Framing::Length;
    m_remaining = bytes;
    if (bytes == 0)
        finish();
}

bool RivodeFetchExchange::readBody()
{
    const auto give = [this](const QByteArray &bytes) {
        if (bytes.isEmpty() || m_sink(bytes))
            return true;
        finish();
        return false;
    };
    // What is buffered of the bytes still owed, handed on.
    const auto giveOwed = [this, &give] {
        const qsizetype take = qsizetype(qMin<qint64>(m_remaining, m_buffer.size()));
        const QByteArray bytes = m_buffer.left(take);
        m_buffer.remove(0, take);
        m_remaining -= take;
        return give(bytes);
    };
    if (m_framing == Framing::UntilClose) {
        const QByteArray bytes = m_buffer;
        m_buffer.clear();
        return give(bytes);
    }
    if (m_framing == Framing::Length) {
        if (!giveOwed())
            return false;
        if (m_remaining == 0)
            finish();
        return true;
    }
    while (!m_finished) {
        if (m_inChunk) {
            if (!giveOwed())
                return false;
            if (m_remaining > 0)
                return true;
            m_inChunk = false;
            m_chunkEnd = true;
            continue;
        }
        const qsizetype lf = m_buffer.indexOf('\n');
        const qsizetype bound = m_inTrailer ? RivodeWeb::kMaxHeaderLineBytes : kMaxChunkLineBytes;
        if (lf < 0) {
            if (m_buffer.size() > bound)
                fail(m_inTrailer ? kHeaderLineTooLong : kChunkedMalformed);
            return !m_finished;
        }
        const QByteArray line = m_buffer.left(lf).trimmed();
        m_buffer.remove(0, lf + 1);
        if (m_inTrailer) {
            m_headBytes += lf + 1;
            if (m_headBytes > RivodeWeb::kMaxHeadBytes)
                fail(kHeadTooLarge);
            else if (line.isEmpty())
                finish();
            continue;
        }
        if (m_chunkEnd) {
            m_chunkEnd = false;
            if (!line.isEmpty())
                fail(kChunkedMalformed);
            continue;
        }
        const qsizetype extension = line.indexOf(';');
        const QByteArray size = (extension < 0 ? line : line.left(extension)).trimmed();
        // Hex digits only: the number parser would also take "0x5" as five.
        const bool digits = !size.isEmpty() && size.size() <= 16
            && std::all_of(size.cbegin(), size.cend(), [](char c) { return std::isxdigit(uchar(c)) != 0; });
        bool number = false;
        const qint64 bytes = digits ? size.toLongLong(&number, 16) : -1;
        if (!number || bytes < 0) {
            fail(kChunkedMalformed);
            continue;
        }
        if (bytes == 0) {
            m_inTrailer = true;
            m_headBytes = 0;
        } else {
            m_inChunk = true;
            m_remaining = bytes;
        }
    }
    return false;
}

void RivodeFetchExchange::closed()
{
    if (m_finished)
        return;
    readAvailable();
    if (m_finished)
        return;
    switch (m_phase) {
    case Phase::Connecting:
        fail(QStringLiteral("The connection closed before the request was sent."));
        return;
    case Phase::Head:
        fail(m_headBytes == 0 && m_buffer.isEmpty()
                 ? QStringLiteral("The server closed the connection without an answer.")
                 : QStringLiteral("The server closed the connection in the middle of its answer's headers."));
        return;
    case Phase::Body:
        if (m_framing == Framing::Chunked)
            m_endError = QStringLiteral("the connection closed in the middle of the chunked body");
        else if (m_framing == Framing::Length && m_remaining > 0)
            m_endError = QStringLiteral("the connection closed before the announced length was sent");
        finish();
        return;
    case Phase::Done:
        return;
    }
}

void RivodeFetchExchange::socketFailed(QAbstractSocket::SocketError error)
{
    if (m_finished)
        return;
    if (error == QAbstractSocket::RemoteHostClosedError && m_phase != Phase::Connecting) {
        closed();
        return;
    }
    QString text = m_proxy.direct ? QString() : proxyFailureText(error);
    if (text.isEmpty())
        text = m_socket->errorString();
    if (m_phase == Phase::Body) {
        readAvailable();
        if (m_finished)
            return;
        m_endError = text;
        finish();
        return;
    }
    m_unreachable = m_proxy.direct && m_phase == Phase::Connecting
        && (error == QAbstractSocket::ConnectionRefusedError || error == QAbstractSocket::HostNotFoundError
            || error == QAbstractSocket::SocketTimeoutError);
    fail(text);
}

QString RivodeFetchExchange::stalledText() const
{
    // Through a SOCKS5 proxy the socket stays connecting until the proxy has
    // answered the greeting and the connect request.
    if (m_proxy.direct || m_phase != Phase::Connecting)
        return {};
    return EnvironmentProxy::socketFailureText(m_proxy, QAbstractSocket::ProxyConnectionTimeoutError, {});
}

// A failure at the proxy, said with its address; empty when it was not the proxy's.
QString RivodeFetchExchange::proxyFailureText(QAbstractSocket::SocketError error) const
{
    const QString named = QStringLiteral("The proxy %1 (from %2)").arg(m_proxy.display, m_proxy.variable);
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return m_forwarded ? QStringLiteral("%1 refused the connection.").arg(named)
                           : EnvironmentProxy::socketFailureText(m_proxy, error, m_socket->errorString());
    case QAbstractSocket::HostNotFoundError:
        return m_forwarded ? QStringLiteral("%1 could not be reached: its host was not found.").arg(named) : QString();
    default:
        return EnvironmentProxy::socketFailureText(m_proxy, error, m_socket->errorString());
    }
}

void RivodeFetchExchange::fail(const QString &text)
{
    m_status = 0;
    m_failure = text;
    finish();
}

void RivodeFetchExchange::finish()
{
    m_phase = Phase::Done;
    m_finished = true;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
    if (m_changed)
        m_changed();
}
