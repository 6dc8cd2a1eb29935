#include "core/localapi/localapiserver.h"

#include "core/app/filebackendpaths.h"

#include "core/localapiclient/wsframe.h"
#include "core/services/servicecore.h"
#include "core/tasks/taskmanager.h"
#include "core/workspace/conversationworkspace.h"

#include <QJsonDocument>
#include <QTcpSocket>

namespace {
// A client that stops reading is dropped once this much output waits for it,
// so one stalled reader cannot make the process hold the whole event stream.
constexpr qint64 kMaxQueuedOutput = 16 * 1024 * 1024;

QByteArray eventText(const BusEvent &event)
{
    return QJsonDocument(event.toJson()).toJson(QJsonDocument::Compact);
}
}

bool LocalApiServer::isWebSocketUpgrade(const LocalHttpRequest &request)
{
    return request.method == QLatin1String("GET") && request.path == QLatin1String("/v1/events")
        && request.headers.value(QStringLiteral("upgrade")).toLower() == "websocket"
        && request.headers.value(QStringLiteral("connection")).toLower().contains("upgrade");
}

bool LocalApiServer::eventVisibleTo(const BusEvent &event, const QString &clientRoot) const
{
    if (clientRoot.isEmpty())
        return true;
    // A workspace event (a change seen on disk, a write with its text, a
    // rename, a move, a copy, an open) reaches a client only when every path
    // it names is inside that client's folder; one that names no absolute
    // path cannot be placed and reaches none.
    if (event.type.startsWith(QLatin1String("workspace."))) {
        bool named = false;
        for (const QLatin1String key : {QLatin1String("absolute_path"), QLatin1String("dest_absolute_path"),
                                        QLatin1String("root")}) {
            const QJsonValue value = event.payload.value(key);
            if (value.isUndefined() || value.isNull())
                continue;
            const QString path = value.toString();
            if (path.isEmpty() || !filePathInsideRoot(path, clientRoot))
                return false;
            named = true;
        }
        return named;
    }
    if (event.type.startsWith(QLatin1String("terminal."))) {
        QString id = event.payload.value(QStringLiteral("id")).toString();
        if (id.isEmpty())
            id = event.taskId;
        return !id.isEmpty() && terminalOwners.value(id) == clientRoot;
    }
    // A run's events, its tasks and its asks: only the client that started it.
    if (event.type.startsWith(QLatin1String("agent.")) || event.type.startsWith(QLatin1String("task."))
        || event.type.startsWith(QLatin1String("permission.")) || !event.taskId.isEmpty())
        return !event.taskId.isEmpty() && taskOwner(event.taskId) == clientRoot;
    return true;
}

QString LocalApiServer::taskOwner(const QString &id) const
{
    TaskManager *tasks = core ? core->tasks() : nullptr;
    QString current = id;
    // A sub-agent's task belongs to whoever owns the run that started it.
    for (int depth = 0; depth < 32 && !current.isEmpty(); ++depth) {
        if (const auto found = taskOwners.constFind(current); found != taskOwners.cend())
            return *found;
        // A task a client's tool call made on the task manager's thread.
        if (const QString root = ConversationWorkspaces::instance()->taskClientRoot(current); !root.isEmpty())
            return root;
        if (!tasks)
            return {};
        const TaskActionResult record = tasks->getTask(current);
        if (!record.ok)
            return {};
        QString parent = record.task.input.value(QStringLiteral("parent_task_id")).toString().trimmed();
        if (parent.isEmpty())
            parent = record.task.creatorTaskId;
        current = parent;
    }
    return {};
}

bool LocalApiServer::ownsTask(const QString &id) const
{
    const QString root = ConversationWorkspaceScope::clientRoot();
    return root.isEmpty() || taskOwner(id) == root;
}

bool LocalApiServer::tryAcceptWebSocket(QTcpSocket *socket, const LocalHttpRequest &request, qint64 after,
                                        const QString &clientRoot)
{
    const QByteArray key = request.headers.value(QStringLiteral("sec-websocket-key")).trimmed();
    if (key.isEmpty()) {
        socket->write(jsonError(400, "Bad Request", QStringLiteral("bad_websocket"),
                                QStringLiteral("Missing Sec-WebSocket-Key"), QString()));
        return false;
    }
    socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: "
                  + WsFrame::acceptKey(key) + "\r\n\r\n");
    socket->flush();
    attachWebSocket(socket, after, clientRoot);
    return true;
}

void LocalApiServer::attachWebSocket(QTcpSocket *socket, qint64 after, const QString &clientRoot)
{
    wsClients.insert(socket);
    wsClientRoots.insert(socket, clientRoot);
    bindEventBus();
    if (after >= 0 && core && core->eventBus()) {
        for (const BusEvent &event : core->eventBus()->eventsAfter(after, kReplayLimit)) {
            if (eventVisibleTo(event, clientRoot))
                sendWsText(socket, eventText(event));
        }
    }
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { detachWebSocket(socket); });
}

void LocalApiServer::detachWebSocket(QTcpSocket *socket)
{
    wsClients.remove(socket);
    wsClientRoots.remove(socket);
}

void LocalApiServer::sendWsText(QTcpSocket *socket, const QByteArray &text)
{
    if (socket && socket->state() == QAbstractSocket::ConnectedState)
        socket->write(WsFrame::encode(WsFrame::Text, text, true));
}

void LocalApiServer::onBusEvent(const BusEvent &event)
{
    // A task a client's request makes is announced before the request's
    // answer: its owner is known from that moment on. Only the announcement
    // counts, so that an event a client causes for a task of another (an ask
    // answered, an id of its choosing) never makes the task its own.
    if (event.type == QLatin1String("task.created") && !event.taskId.isEmpty()
        && !ConversationWorkspaceScope::clientRoot().isEmpty() && !taskOwners.contains(event.taskId))
        taskOwners.insert(event.taskId, ConversationWorkspaceScope::clientRoot());
    if (wsClients.isEmpty())
        return;
    const QByteArray frame = WsFrame::encode(WsFrame::Text, eventText(event), true);
    const QSet<QTcpSocket *> targets = wsClients;
    for (QTcpSocket *socket : targets) {
        if (socket->state() != QAbstractSocket::ConnectedState)
            continue;
        if (!eventVisibleTo(event, wsClientRoots.value(socket)))
            continue;
        if (!dropIfStalled(socket))
            socket->write(frame);
    }
}

bool LocalApiServer::dropIfStalled(QTcpSocket *socket)
{
    if (socket->bytesToWrite() <= kMaxQueuedOutput)
        return false;
    detachWebSocket(socket);
    socket->abort();
    return true;
}

void LocalApiServer::readWsFrames(QTcpSocket *socket)
{
    // Frames collect in the connection's own buffer, empty since the upgrade.
    const std::shared_ptr<ClientState> state = clients.value(socket);
    if (!state || !wsClients.contains(socket))
        return;
    QByteArray &buffer = state->buffer;
    buffer.append(socket->readAll());
    while (true) {
        std::optional<WsFrame::DecodedFrame> frame = WsFrame::tryDecode(buffer);
        if (!frame) {
            if (buffer.size() > kMaxRequestBytes) {
                detachWebSocket(socket);
                socket->disconnectFromHost();
            }
            return;
        }
        if (frame->opcode == WsFrame::Close) {
            socket->write(WsFrame::encode(WsFrame::Close, frame->payload, true));
            detachWebSocket(socket);
            socket->disconnectFromHost();
            return;
        }
        if (frame->opcode == WsFrame::Ping) {
            // Pongs to a client that never reads pile up like events do.
            if (dropIfStalled(socket))
                return;
            socket->write(WsFrame::encode(WsFrame::Pong, frame->payload, true));
        }
    }
}

void LocalApiServer::bindEventBus()
{
    if (busBound || !core || !core->eventBus())
        return;
    connect(core->eventBus(), &EventBus::eventPublished, this, &LocalApiServer::onBusEvent, Qt::UniqueConnection);
    busBound = true;
}
