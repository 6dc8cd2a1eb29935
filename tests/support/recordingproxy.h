/*
 * Takes a request head off an accepted connection, decides whether it may pass, notes it in a
 * public list and then relays bytes both ways between the client and a local upstream socket.
 * serve() gathers bytes up to the blank line and hands them to handle(), which either refuses and
 * leaves serve() waiting for another try, or takes the connection over for good. Everything runs
 * from socket signals, so the owning thread needs a running event loop, and results are read on
 * that thread since nothing is locked.
 */
#pragma once

// An HTTP proxy on 127.0.0.1 that records what reaches it: absolute-URI
// requests are sent on to their host and CONNECT opens a tunnel, both only
// to 127.0.0.1 whatever host they name. With credentials set, a request
// without them is answered 407 first, as a proxy that wants a login does.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

class RecordingProxy final : public QObject {
public:
    struct Passed {
        QByteArray method;
        // "host:port" of a CONNECT, the absolute URI of any other request.
        QByteArray target;
        QByteArray proxyAuthorization;
    };

    RecordingProxy()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *client = m_server.nextPendingConnection())
                serve(client);
        });
    }

    // The system picks the port, so port() and address() are of use only once this has returned
    // true.
    [[nodiscard]] bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }
    [[nodiscard]] QString address() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }
    // "Basic " + Base64 of user:password that requests must carry; none
    // for an empty user.
    void requireCredentials(const QByteArray &user, const QByteArray &password)
    {
        // User "u" with password "p" gives "Basic dTpw"; handle() compares the whole header value
        // with it.
        m_required = user.isEmpty() ? QByteArray() : "Basic " + (user + ':' + password).toBase64();
    }

    // Filled before the upstream connection is tried, so a request whose server cannot be reached
    // is listed too; a refused one is not.
    QList<Passed> passed;
    int refusedForCredentials = 0;

private:
    void serve(QTcpSocket *client)
    {
        auto *buffer = new QByteArray;
        // The readyRead lambda keeps a bare pointer to the buffer between calls, so it is freed
        // only when the socket itself goes.
        QObject::connect(client, &QObject::destroyed, this, [buffer] { delete buffer; });
        QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        QObject::connect(client, &QTcpSocket::readyRead, this, [this, client, buffer] {
            *buffer += client->readAll();
            // A head may come in pieces: without the blank line the bytes stay in the buffer and
            // the next readyRead adds to them.
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = buffer->left(end + 4);
            QByteArray rest = buffer->mid(end + 4);
            // Emptied before handle(), so that after a 407 the next head on this connection starts
            // from nothing.
            buffer->clear();
            handle(client, head, rest);
        });
    }

    static QByteArray headerOf(const QList<QByteArray> &lines, const QByteArray &name)
    {
        for (const QByteArray &line : lines) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }

    void handle(QTcpSocket *client, const QByteArray &head, const QByteArray &rest)
    {
        QList<QByteArray> lines = head.split('\n');
        for (QByteArray &line : lines)
            line = line.trimmed();
        const QList<QByteArray> requestLine = lines.value(0).split(' ');
        const QByteArray method = requestLine.value(0);
        const QByteArray target = requestLine.value(1);
        const QByteArray auth = headerOf(lines, "Proxy-Authorization");
        if (!m_required.isEmpty() && auth != m_required) {
            ++refusedForCredentials;
            // Keep-alive, so the client may answer the challenge on this connection.
            client->write("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"rig\"\r\n"
                          "Content-Length: 0\r\n\r\n");
            // Body bytes that came with a refused head end the connection; kept open, it would
            // take what follows for the start of a new request.
            if (!rest.isEmpty() && method != "CONNECT")
                client->disconnectFromHost();
            return;
        }
        passed.append({method, target, auth});
        // Removes the lambda set in serve(): from here on bytes are relayed, not parsed as heads.
        // What comes before the upstream connects waits in the client socket.
        QObject::disconnect(client, &QTcpSocket::readyRead, this, nullptr);
        auto *upstream = new QTcpSocket(client);
        quint16 port = 0;
        QByteArray forward;
        if (method == "CONNECT") {
            // "example.com:443" gives 443; the host part is dropped.
            port = quint16(target.mid(target.lastIndexOf(':') + 1).toUInt());
        } else {
            const QUrl url(QString::fromLatin1(target));
            port = quint16(url.port(80));
            // Origin form for the server; one request a connection.
            QByteArray rewritten = method + ' ' + url.path(QUrl::FullyEncoded).toLatin1();
            if (url.hasQuery())
                rewritten += '?' + url.query(QUrl::FullyEncoded).toLatin1();
            rewritten += ' ' + requestLine.value(2) + "\r\n";
            for (int i = 1; i < lines.size(); ++i) {
                const QByteArray lower = lines.at(i).toLower();
                // Proxy headers are meant for this hop alone, and the client's Connection header
                // would compete with the "close" added below.
                if (lines.at(i).isEmpty() || lower.startsWith("proxy-") || lower.startsWith("connection:"))
                    continue;
                rewritten += lines.at(i) + "\r\n";
            }
            forward = rewritten + "Connection: close\r\n\r\n" + rest;
        }
        QObject::connect(upstream, &QTcpSocket::connected, client, [client, upstream, method, forward] {
            if (method == "CONNECT")
                client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            else
                upstream->write(forward);
            // Set up after the head is written, so later body bytes cannot overtake it.
            QObject::connect(client, &QTcpSocket::readyRead, upstream, [client, upstream] { upstream->write(client->readAll()); });
            // readyRead is not repeated for bytes already buffered, so they are fetched here.
            if (client->bytesAvailable() > 0)
                upstream->write(client->readAll());
        });
        QObject::connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
        QObject::connect(upstream, &QTcpSocket::disconnected, client, [client, upstream] {
            client->write(upstream->readAll());
            client->disconnectFromHost();
        });
        // A connection attempt that fails emits no disconnected signal, so this is what closes the
        // client then.
        QObject::connect(upstream, &QTcpSocket::errorOccurred, client, [client] { client->disconnectFromHost(); });
        QObject::connect(client, &QTcpSocket::disconnected, upstream, [upstream] { upstream->disconnectFromHost(); });
        upstream->connectToHost(QHostAddress::LocalHost, port);
    }

    QTcpServer m_server;
    QByteArray m_required;
};
