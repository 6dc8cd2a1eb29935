/*
 * Plays the server side of HTTP/1.1 over plain TCP or TLS, answering from scripts held per method
 * and path. Bytes gather in a buffer for each connection until a whole request is there; it is
 * then recorded, announced by signal and matched to an answer. That answer is sent at once or
 * after a delay, streamed by the test, filled with blanks, withheld, or replaced by a disconnect.
 * A busy flag on the connection holds back further requests until the current answer is written,
 * so answers keep the order of the requests.
 */
#include "tests/support/stubhttpserver.h"

#include <QHostAddress>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace {
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Decodes a chunked body starting at `from`. False while it is incomplete.
bool decodeChunked(const QByteArray &data, qsizetype from, QByteArray *body, qsizetype *end)
{
    // Decoding starts over at `from` on every call, and the outputs are set only on success, so
    // the caller can retry with more data. For "4\r\nabcd\r\n0\r\n\r\n" from 0, the data is taken
    // at 3, the zero size is read at 9 and `end` becomes 14.
    QByteArray out;
    qsizetype pos = from;
    for (;;) {
        const qsizetype lineEnd = data.indexOf("\r\n", pos);
        if (lineEnd < 0)
            return false;
        QByteArray sizeText = data.mid(pos, lineEnd - pos);
        // A chunk extension after ";" is not part of the hexadecimal size.
        const qsizetype extension = sizeText.indexOf(';');
        if (extension >= 0)
            sizeText.truncate(extension);
        bool ok = false;
        const qsizetype size = sizeText.trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0)
            return false;
        pos = lineEnd + 2;
        if (size == 0) {
            // Trailers end with an empty line.
            const qsizetype trailerEnd = data.indexOf("\r\n", pos);
            if (trailerEnd < 0)
                return false;
            // An empty line right here means no trailers; otherwise the end is the first blank
            // line after them.
            if (trailerEnd == pos) {
                *end = pos + 2;
            } else {
                const qsizetype blank = data.indexOf("\r\n\r\n", pos);
                if (blank < 0)
                    return false;
                *end = blank + 4;
            }
            *body = out;
            return true;
        }
        // The 2 is the line break that follows the chunk's data and is not counted in its size.
        if (data.size() < pos + size + 2)
            return false;
        out.append(data.constData() + pos, size);
        pos += size + 2;
    }
}
}

QByteArray StubHttpRequest::header(const QByteArray &name) const
{
    for (const auto &pair : headers) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
            return pair.second;
    }
    // An absent header and an empty one look the same here; hasHeader() tells them apart.
    return {};
}

bool StubHttpRequest::hasHeader(const QByteArray &name) const
{
    for (const auto &pair : headers) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

StubHttpResponse StubHttpResponse::json(int status, const QByteArray &body)
{
    StubHttpResponse response;
    response.status = status;
    response.body = body;
    return response;
}

StubHttpServer::StubHttpServer(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &StubHttpServer::onNewConnection);
}

StubHttpServer::~StubHttpServer()
{
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it) {
        // abort() can emit disconnected, whose handler removes the entry from the hash being
        // walked, so the signals are cut first.
        it.key()->disconnect(this);
        it.key()->abort();
    }
}

bool StubHttpServer::listen(quint16 port, const QString &address)
{
    // Port 0 lets the system choose a free one, which port() then reports.
    return m_server->listen(QHostAddress(address), port);
}

bool StubHttpServer::listenTls(const QSslConfiguration &configuration, quint16 port)
{
    auto *server = new QSslServer(this);
    server->setSslConfiguration(configuration);
    // A TLS connection is pending only once its handshake is done.
    connect(server, &QTcpServer::pendingConnectionAvailable, this, &StubHttpServer::onNewConnection);
    // The plain server from the constructor is replaced, so port(), baseUrl() and
    // onNewConnection() work on the TLS one from here on.
    delete m_server;
    m_server = server;
    m_tls = true;
    return m_server->listen(QHostAddress::LocalHost, port);
}

quint16 StubHttpServer::port() const
{
    return m_server->serverPort();
}

QString StubHttpServer::baseUrl() const
{
    return QStringLiteral("%1://%2:%3")
        .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"), m_server->serverAddress().toString())
        .arg(port());
}

QString StubHttpServer::routeKey(const QByteArray &method, const QString &path)
{
    // The method is folded to upper case but the path is compared exactly and without a query:
    // "get" and "/a" give "GET /a".
    return QString::fromLatin1(method.toUpper()) + QLatin1Char(' ') + path;
}

void StubHttpServer::setResponse(const QByteArray &method, const QString &path, const StubHttpResponse &response)
{
    m_standing.insert(routeKey(method, path), response);
}

void StubHttpServer::enqueueResponse(const QByteArray &method, const QString &path, const StubHttpResponse &response)
{
    m_queued[routeKey(method, path)].enqueue(response);
}

void StubHttpServer::setHandler(const QByteArray &method, const QString &path, Handler handler)
{
    m_handlers.insert(routeKey(method, path), std::move(handler));
}

void StubHttpServer::onNewConnection()
{
    // More than one connection may be waiting by the time the slot runs, so the queue is drained.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        ++m_accepted;
        m_connections.insert(socket, Connection());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            m_connections[socket].buffer += socket->readAll();
            processBuffer(socket);
        });
        // The entry goes at once but the socket only later, since this runs inside a signal of the
        // socket itself.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_connections.remove(socket);
            socket->deleteLater();
        });
    }
}

void StubHttpServer::closeIdleConnections()
{
    // The loop works on a copy of the keys, because disconnecting can remove entries from the hash
    // straight away.
    const QList<QTcpSocket *> sockets = m_connections.keys();
    for (QTcpSocket *socket : sockets) {
        if (!m_connections.value(socket).busy)
            socket->disconnectFromHost();
    }
}

void StubHttpServer::processBuffer(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    // A request that arrives during an answer stays in the buffer; sendResponse() calls back here
    // once it is done.
    if (it == m_connections.end() || it->busy)
        return;
    QByteArray &buffer = it->buffer;
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;

    StubHttpRequest request;
    // Splitting at "\n" leaves a "\r" on the lines, which the trimming below takes off.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() < 3) {
        socket->abort();
        return;
    }
    request.method = requestLine.at(0);
    const QString target = QString::fromLatin1(requestLine.at(1));
    const qsizetype question = target.indexOf(QLatin1Char('?'));
    // "/a?b=1" gives the path "/a" and the query "b=1"; only the path takes part in the matching.
    request.path = question < 0 ? target : target.left(question);
    request.query = question < 0 ? QString() : target.mid(question + 1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }

    const qsizetype bodyStart = headerEnd + 4;
    qsizetype requestEnd = bodyStart;
    if (request.header("Transfer-Encoding").toLower().contains("chunked")) {
        // Nothing has been taken from the buffer yet, so an incomplete body just means parsing
        // again from the head when more bytes arrive.
        if (!decodeChunked(buffer, bodyStart, &request.body, &requestEnd))
            return;
    } else {
        // Without a Content-Length header this is 0, and the request ends with its head.
        const qsizetype length = request.header("Content-Length").toLongLong();
        if (buffer.size() < bodyStart + length)
            return;
        request.body = buffer.mid(bodyStart, length);
        requestEnd = bodyStart + length;
    }
    // Only this request's bytes go; the start of a following one may already be behind them.
    buffer.remove(0, requestEnd);

    const bool closeAfter = request.header("Connection").toLower() == "close"
        || requestLine.at(2).trimmed() == "HTTP/1.0";
    m_requests.append(request);
    emit requestReceived(request);

    const StubHttpResponse response = responseFor(request);
    if (response.dropConnection) {
        socket->disconnectFromHost();
        return;
    }
    // A handler or a slot on requestReceived may have changed the connections, so the earlier
    // iterator can no longer be relied on.
    it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    it->busy = true;
    // The connection stays busy, so later requests on it are not read and closeIdleConnections()
    // passes it over.
    if (response.neverAnswer)
        return;
    // The order decides when several modes are set: a stream wins over filling, and both ignore
    // delayMs.
    if (response.stream) {
        openStream(socket, response, request);
        return;
    }
    if (response.fillBytes != 0) {
        sendFilled(socket, response);
        return;
    }
    if (response.delayMs > 0) {
        // The client may hang up during the delay; the guarded pointer is null once the socket has
        // been deleted.
        QPointer<QTcpSocket> guarded(socket);
        QTimer::singleShot(response.delayMs, this, [this, guarded, response, closeAfter] {
            if (guarded)
                sendResponse(guarded, response, closeAfter);
        });
        return;
    }
    sendResponse(socket, response, closeAfter);
}

StubHttpResponse StubHttpServer::responseFor(const StubHttpRequest &request)
{
    const QString key = routeKey(request.method, request.path);
    auto queued = m_queued.find(key);
    // A used-up queue keeps its key in the hash, hence the test for emptiness before falling
    // through to the handler, the standing answer and the fallback.
    if (queued != m_queued.end() && !queued->isEmpty())
        return queued->dequeue();
    const auto handler = m_handlers.constFind(key);
    if (handler != m_handlers.cend() && *handler)
        return (*handler)(request);
    return m_standing.value(key, m_fallback);
}

void StubHttpServer::sendResponse(QTcpSocket *socket, const StubHttpResponse &response, bool closeAfter)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    if (!response.contentType.isEmpty())
        head += "Content-Type: " + response.contentType + "\r\n";
    for (const auto &pair : response.headers)
        head += pair.first + ": " + pair.second + "\r\n";
    head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    head += closeAfter ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    head += "\r\n";
    socket->write(head + response.body);
    // The flag must be cleared before processBuffer() below, which would otherwise return without
    // looking at a request already buffered.
    auto it = m_connections.find(socket);
    if (it != m_connections.end())
        it->busy = false;
    if (closeAfter) {
        socket->disconnectFromHost();
        return;
    }
    processBuffer(socket);
}

void StubHttpServer::openStream(QTcpSocket *socket, const StubHttpResponse &response, const StubHttpRequest &request)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    if (!response.contentType.isEmpty())
        head += "Content-Type: " + response.contentType + "\r\n";
    for (const auto &pair : response.headers)
        head += pair.first + ": " + pair.second + "\r\n";
    head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    socket->write(head);
    const int id = ++m_streamCount;
    // The stream is registered before the first chunk and the signal, so streamWrite() finds it
    // and a slot on streamOpened can write at once. The connection stays busy until it closes.
    m_streams.insert(id, socket);
    if (!response.body.isEmpty())
        streamWrite(id, response.body);
    emit streamOpened(id, request);
}

// Sends the body and then `fillBytes` blanks, or blanks without end when that is negative. A body
// of 10 bytes with 600000 to fill states a length of 600010 and writes blocks of 262144, 262144
// and 75712 blanks.
void StubHttpServer::sendFilled(QTcpSocket *socket, const StubHttpResponse &response)
{
    const bool endless = response.fillBytes < 0;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    if (!response.contentType.isEmpty())
        head += "Content-Type: " + response.contentType + "\r\n";
    for (const auto &pair : response.headers)
        head += pair.first + ": " + pair.second + "\r\n";
    if (endless)
        head += "Transfer-Encoding: chunked\r\n";
    else
        head += "Content-Length: " + QByteArray::number(response.body.size() + response.fillBytes) + "\r\n";
    head += "Connection: close\r\n\r\n";
    static constexpr qint64 kChunk = 256 * 1024;
    const auto frame = [endless](const QByteArray &data) {
        return endless ? QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n" : data;
    };
    socket->write(head + (response.body.isEmpty() ? QByteArray() : frame(response.body)));
    // Only a little is buffered here at a time, so the memory a test measures is the client's.
    auto left = std::make_shared<qint64>(response.fillBytes);
    const QByteArray blanks(kChunk, ' ');
    // Over TLS the bytes wait encrypted, where bytesToWrite() does not count them.
    auto *secure = qobject_cast<QSslSocket *>(socket);
    const auto pending = [socket, secure] {
        return socket->bytesToWrite() + (secure ? secure->encryptedBytesToWrite() : 0);
    };
    const auto pump = [socket, left, blanks, frame, endless, pending] {
        // Writing pauses once 1 MiB is pending and resumes from the bytesWritten signals as the
        // socket drains.
        while (socket->state() == QAbstractSocket::ConnectedState && pending() < 4 * kChunk
               && (endless || *left > 0)) {
            const qint64 size = endless ? kChunk : std::min(kChunk, *left);
            socket->write(frame(blanks.left(size)));
            if (!endless)
                *left -= size;
        }
        if (!endless && *left == 0 && pending() == 0) {
            *left = -1;
            socket->disconnectFromHost();
        }
    };
    connect(socket, &QTcpSocket::bytesWritten, socket, pump);
    if (secure)
        connect(secure, &QSslSocket::encryptedBytesWritten, socket, pump);
    pump();
}

bool StubHttpServer::streamWrite(int streamId, const QByteArray &data)
{
    QTcpSocket *socket = m_streams.value(streamId);
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return false;
    // An empty chunk would be sent as "0\r\n\r\n", which is the end mark of a chunked body.
    if (data.isEmpty())
        return true;
    socket->write(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
    return true;
}

qint64 StubHttpServer::streamBacklog(int streamId) const
{
    const QTcpSocket *socket = m_streams.value(streamId);
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return -1;
    return socket->bytesToWrite();
}

void StubHttpServer::streamEnd(int streamId)
{
    // Taking the id out of the hash makes later writes to it return false and a second end or cut
    // do nothing.
    QTcpSocket *socket = m_streams.take(streamId);
    if (!socket)
        return;
    socket->write("0\r\n\r\n");
    // Unlike abort(), this lets the bytes still waiting go out before the connection closes.
    socket->disconnectFromHost();
}

void StubHttpServer::streamCut(int streamId)
{
    QTcpSocket *socket = m_streams.take(streamId);
    // Unsent bytes are dropped and no closing chunk is written, so the client can tell that the
    // answer is incomplete.
    if (socket)
        socket->abort();
}

bool StubHttpServer::streamOpen(int streamId) const
{
    const QTcpSocket *socket = m_streams.value(streamId);
    // A socket can outlive its connection for a while, so a non-null pointer alone does not mean
    // the stream is open.
    return socket && socket->state() == QAbstractSocket::ConnectedState;
}
