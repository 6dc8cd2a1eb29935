#include "core/localapiclient/localapiclient.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QTcpSocket>

#include <algorithm>

namespace {

LocalApiResponse failure(int status, const QString &code, const QString &message)
{
    LocalApiResponse r;
    r.status = status;
    r.error = code;
    r.message = message;
    return r;
}

LocalApiResponse requestFailed(int status = 0)
{
    return failure(status, QStringLiteral("request_failed"),
                   status > 0 ? QStringLiteral("Local API request failed (HTTP %1).").arg(status)
                              : QStringLiteral("Local API request failed."));
}

struct RawReply {
    int status = 0;
    QByteArray body;
};

int remaining(const QDeadlineTimer &deadline)
{
    return int(qMax<qint64>(1, deadline.remainingTime()));
}

bool readMore(QTcpSocket &socket, const QDeadlineTimer &deadline)
{
    if (socket.bytesAvailable() > 0)
        return true;
    if (deadline.hasExpired() || socket.state() != QAbstractSocket::ConnectedState)
        return false;
    return socket.waitForReadyRead(remaining(deadline));
}

QByteArray dechunk(const QByteArray &data, bool *complete)
{
    QByteArray out;
    qsizetype pos = 0;
    *complete = false;
    while (true) {
        const qsizetype lineEnd = data.indexOf("\r\n", pos);
        if (lineEnd < 0)
            return out;
        bool ok = false;
        const qsizetype size = data.mid(pos, lineEnd - pos).split(';').first().trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0)
            return out;
        if (size == 0) {
            *complete = true;
            return out;
        }
        const qsizetype start = lineEnd + 2;
        if (data.size() < start + size + 2)
            return out;
        out.append(data.mid(start, size));
        pos = start + size + 2;
    }
}

// Reads one HTTP/1.1 reply; false when none arrived in time or it was malformed.
bool readReply(QTcpSocket &socket, const QDeadlineTimer &deadline, RawReply *reply)
{
    QByteArray buffer;
    qsizetype headerEnd = -1;
    while ((headerEnd = buffer.indexOf("\r\n\r\n")) < 0) {
        if (!readMore(socket, deadline))
            return false;
        buffer.append(socket.readAll());
    }
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> statusParts = lines.first().trimmed().split(' ');
    if (statusParts.size() < 2 || !statusParts.first().startsWith("HTTP/1."))
        return false;
    bool ok = false;
    reply->status = statusParts.at(1).toInt(&ok);
    if (!ok)
        return false;
    qint64 contentLength = -1;
    bool chunked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length")
            contentLength = value.toLongLong();
        else if (name == "transfer-encoding" && value.toLower().contains("chunked"))
            chunked = true;
    }
    QByteArray body = buffer.mid(headerEnd + 4);
    if (reply->status == 204 || reply->status == 304 || contentLength == 0) {
        reply->body.clear();
        return true;
    }
    while (true) {
        if (chunked) {
            bool complete = false;
            const QByteArray decoded = dechunk(body, &complete);
            if (complete) {
                reply->body = decoded;
                return true;
            }
        } else if (contentLength >= 0 && body.size() >= contentLength) {
            reply->body = body.left(contentLength);
            return true;
        }
        if (!readMore(socket, deadline)) {
            // Without a length the body ends when the peer closes.
            if (!chunked && contentLength < 0 && socket.state() != QAbstractSocket::ConnectedState) {
                reply->body = body;
                return true;
            }
            return false;
        }
        body.append(socket.readAll());
    }
}

} // namespace

LocalApiResponse LocalApiClient::request(const QString &host, quint16 port, const QString &token,
                                         const QByteArray &method, const QString &path, const QJsonObject &body,
                                         int timeoutMs)
{
    if (port == 0)
        return failure(0, QStringLiteral("invalid_port"), QStringLiteral("Invalid Local API port."));
    // The path goes into the request line as it is: a space or a control
    // character there would end it and start other lines.
    const bool pathFits = path.startsWith(QLatin1Char('/')) && std::none_of(path.cbegin(), path.cend(), [](QChar c) {
        return c.unicode() <= 0x20 || c.unicode() == 0x7f;
    });
    if (!pathFits)
        return failure(0, QStringLiteral("invalid_path"), QStringLiteral("Invalid Local API path."));
    const QDeadlineTimer deadline(qMax(1, timeoutMs));

    QTcpSocket socket;
    socket.connectToHost(host, port);
    if (!socket.waitForConnected(remaining(deadline)))
        return failure(0, QStringLiteral("tunnel_unreached"), QStringLiteral("Could not reach forwarded Local API."));

    const QByteArray payload = QJsonDocument(body).toJson(QJsonDocument::Compact);
    QByteArray head;
    head += method + ' ' + path.toUtf8() + " HTTP/1.1\r\n";
    // An IPv6 address is bracketed, or its port would read as part of it.
    const QByteArray hostName = host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('['))
        ? '[' + host.toUtf8() + ']'
        : host.toUtf8();
    head += "Host: " + hostName + ':' + QByteArray::number(port) + "\r\n";
    head += "Authorization: Bearer " + token.toUtf8() + "\r\n";
    head += "Content-Type: application/json\r\n";
    head += "Accept: application/json\r\n";
    head += "Connection: close\r\n";
    head += "Content-Length: " + QByteArray::number(payload.size()) + "\r\n\r\n";
    if (socket.write(head + payload) < 0)
        return requestFailed();
    while (socket.bytesToWrite() > 0) {
        if (deadline.hasExpired() || !socket.waitForBytesWritten(remaining(deadline)))
            return requestFailed();
    }

    RawReply raw;
    if (!readReply(socket, deadline, &raw))
        return requestFailed();
    socket.abort();

    if (raw.status == 204) {
        LocalApiResponse r;
        r.ok = true;
        r.status = 204;
        return r;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(raw.body, &parseError);
    const bool isObject = parseError.error == QJsonParseError::NoError && doc.isObject();
    LocalApiResponse r;
    r.status = raw.status;
    r.json = isObject ? doc.object() : QJsonObject();
    if (raw.status >= 200 && raw.status < 300) {
        if (!isObject) {
            LocalApiResponse f = requestFailed(raw.status);
            f.message = QStringLiteral("Local API returned an invalid reply.");
            return f;
        }
        r.ok = true;
        return r;
    }
    const QJsonObject error = r.json.value(QStringLiteral("error")).toObject();
    const QString code = error.value(QStringLiteral("code")).toString();
    const QString message = error.value(QStringLiteral("message")).toString();
    if (raw.status == 401) {
        r.error = QStringLiteral("token_required");
        r.message = message.isEmpty() ? QStringLiteral("Local API token required.") : message;
        return r;
    }
    r.error = code.isEmpty() ? QStringLiteral("request_failed") : code;
    r.message = message.isEmpty() ? QStringLiteral("Local API request failed (HTTP %1).").arg(raw.status) : message;
    return r;
}
