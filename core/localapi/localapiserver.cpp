#include "core/localapi/localapiserver.h"

#include "core/app/applog.h"
#include "core/localapi/hostauth.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>

namespace {
constexpr qsizetype kMaxHeaderBytes = 262144;

QByteArray jsonResponse(int status, const QByteArray &reason, const QString &code, const QString &message)
{
    const QJsonObject error{
        {QStringLiteral("code"), code},
        {QStringLiteral("message"), message},
        {QStringLiteral("request_id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
    };
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("error"), error}}).toJson(QJsonDocument::Compact);
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n"
        + "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
}

// Token from "Authorization: Bearer ..." or "x-vorlex-token".
QByteArray presentedToken(const QByteArray &head)
{
    const QList<QByteArray> lines = head.split('\n');
    for (const QByteArray &raw : lines) {
        const QByteArray line = raw.trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "x-vorlex-token")
            return value;
        if (name == "authorization" && value.toLower().startsWith("bearer "))
            return value.mid(7).trimmed();
    }
    return {};
}
}

LocalApiServer::LocalApiServer(QObject *parent)
    : QObject(parent)
{
}

LocalApiServer::~LocalApiServer()
{
    stop();
}

void LocalApiServer::setConnectionToken(const QString &token)
{
    m_token = token.trimmed();
}

bool LocalApiServer::isListening() const
{
    return m_server && m_server->isListening();
}

quint16 LocalApiServer::port() const
{
    return isListening() ? m_server->serverPort() : 0;
}

void LocalApiServer::fail(const QString &message)
{
    m_lastError = message;
    emit failed(message);
}

bool LocalApiServer::start(const QString &host, quint16 port)
{
    stop();
    if (m_token.isEmpty())
        m_token = HostAuth::generateToken();
    const QString h = host.trimmed();
    QHostAddress address;
    if (h.compare(QLatin1String("127.0.0.1"), Qt::CaseInsensitive) == 0
        || h.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        address = QHostAddress(QHostAddress::LocalHost);
    else if (!address.setAddress(h) || !address.isLoopback()) {
        fail(tr("Local API may only bind to localhost in v0."));
        return false;
    }
    auto *server = new QTcpServer(this);
    if (!server->listen(address, port)) {
        const QString message = server->errorString();
        delete server;
        fail(message);
        return false;
    }
    m_server = server;
    connect(server, &QTcpServer::newConnection, this, &LocalApiServer::acceptConnections);
    m_boundHost = address == QHostAddress(QHostAddress::LocalHost) ? QStringLiteral("127.0.0.1") : address.toString();
    m_lastError.clear();
    AppLog::instance()->info(tr("Local API listening on http://%1:%2 (token required, WS /v1/events)")
                                 .arg(m_boundHost)
                                 .arg(m_server->serverPort()));
    emit listeningChanged(true);
    return true;
}

void LocalApiServer::stop()
{
    if (!m_server)
        return;
    const bool wasListening = m_server->isListening();
    m_server->close();
    const auto sockets = m_server->findChildren<QTcpSocket *>();
    for (QTcpSocket *socket : sockets)
        socket->abort();
    delete m_server;
    m_server = nullptr;
    m_boundHost.clear();
    if (wasListening)
        emit listeningChanged(false);
}

void LocalApiServer::acceptConnections()
{
    while (m_server && m_server->hasPendingConnections()) {
        QTcpSocket *socket = m_server->nextPendingConnection();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequest(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void LocalApiServer::readRequest(QTcpSocket *socket)
{
    QByteArray buffer = socket->property("vorlexBuffer").toByteArray() + socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (buffer.size() > kMaxHeaderBytes)
            socket->disconnectFromHost();
        else
            socket->setProperty("vorlexBuffer", buffer);
        return;
    }
    socket->setProperty("vorlexBuffer", QByteArray());
    const QByteArray token = presentedToken(buffer.left(end));
    QByteArray response;
    if (token.isEmpty() || !HostAuth::constantTimeEquals(token, m_token.toUtf8()))
        response = jsonResponse(401, "Unauthorized", QStringLiteral("token_required"),
                                tr("Host connection token is required."));
    else
        response = jsonResponse(404, "Not Found", QStringLiteral("not_found"), tr("Route not found"));
    socket->write(response);
    socket->disconnectFromHost();
}
