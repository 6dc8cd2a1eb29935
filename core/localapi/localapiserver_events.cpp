#include "core/localapi/localapiserver.h"
#include "core/localapi/localapiroutes.h"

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

bool LocalApiServer::eventVisibleTo(const BusEvent &event, const QString &client,
                                    QHash<QString, QString> *owners) const
{
    if (client.isEmpty())
        return true;
    // Found again for each event, never kept past it: an owner can change
    // (a claim, a task announced after its first events).
    const auto ownerOf = [this, owners](const QString &id) {
        if (!owners)
            return taskOwner(id);
        auto found = owners->find(id);
        if (found == owners->end())
            found = owners->insert(id, taskOwner(id));
        return *found;
    };
    const QString clientRoot = client.section(QChar(u'\0'), 0, 0);
    // An event of another's conversation reaches no client, whatever it is.
    for (const QLatin1String key : {QLatin1String("conversation_id"), QLatin1String("parent_conversation_id"),
                                    QLatin1String("child_conversation_id")}) {
        if (conversationIsOthers(event.payload.value(key).toString().trimmed(), client))
            return false;
    }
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
        // A session opened through the terminal routes is its opener's; a
        // terminal task (a command run once) is its task's.
        if (const auto session = terminalOwners.constFind(id); session != terminalOwners.cend())
            return LocalApiRoutes::ownedBy(*session, client);
        return !event.taskId.isEmpty() && LocalApiRoutes::ownedBy(ownerOf(event.taskId), client);
    }
    // A tool call's events carry its request id where a task's id goes; its
    // caller picks that id, so it names no one's task.
    if (event.type.startsWith(QLatin1String("tool.")))
        return false;
    // A run's events, its tasks and its asks: only the client that started it.
    if (event.type.startsWith(QLatin1String("agent.")) || event.type.startsWith(QLatin1String("task."))
        || event.type.startsWith(QLatin1String("permission.")) || !event.taskId.isEmpty())
        return !event.taskId.isEmpty() && LocalApiRoutes::ownedBy(ownerOf(event.taskId), client);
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
        const TaskActionResult record = tasks ? tasks->getTask(current) : TaskActionResult{};
        // A task a client's tool call made is that client's.
        if (record.ok && !record.task.client.isEmpty())
            return record.task.client;
        QString parent;
        if (record.ok) {
            parent = record.task.input.value(QStringLiteral("parent_task_id")).toString().trimmed();
            if (parent.isEmpty())
                parent = record.task.creatorTaskId;
        }
        // The run that started it names its client; with none, a task a
        // client's tool call made on the task manager's thread names only
        // that client's folder.
        if (parent.isEmpty() || parent == current)
            return ConversationWorkspaces::instance()->taskClientRoot(current);
        current = parent;
    }
    return {};
}

bool LocalApiServer::ownsTask(const QString &id) const
{
    const QString &client = LocalApiRoutes::currentClient();
    return client.isEmpty() || LocalApiRoutes::ownedBy(taskOwner(id), client);
}

bool LocalApiServer::tryAcceptWebSocket(QTcpSocket *socket, const LocalHttpRequest &request, qint64 after,
                                        const QString &client)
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
    attachWebSocket(socket, after, client);
    // A stream that names its reader's watcher takes that reader's watches
    // with it when it closes (a crash, a lost tunnel); one naming none,
    // an older client's, or one too long to hold any, leaves them.
    if (const QString named = request.query.value(QStringLiteral("watcher"));
        !named.isEmpty() && watcherNameFits(named)) {
        wsStreamWatchers.insert(socket, watcherKey(client, named));
        renewWatcher(watcherKey(client, named));
    }
    return true;
}

void LocalApiServer::attachWebSocket(QTcpSocket *socket, qint64 after, const QString &client)
{
    wsClients.insert(socket);
    wsStreamClients.insert(socket, client);
    bindEventBus();
    if (after >= 0 && core && core->eventBus()) {
        for (const BusEvent &event : core->eventBus()->eventsAfter(after, kReplayLimit)) {
            if (eventVisibleTo(event, client))
                sendWsText(socket, eventText(event));
        }
    }
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { detachWebSocket(socket); });
}

void LocalApiServer::detachWebSocket(QTcpSocket *socket)
{
    wsClients.remove(socket);
    wsStreamClients.remove(socket);
    const QString key = wsStreamWatchers.take(socket);
    // Another stream of the same reader (its new one, before the host saw
    // the old one go) keeps them.
    if (!key.isEmpty() && !wsStreamWatchers.values().contains(key))
        freeWatcher(key);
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
        && !ConversationWorkspaceScope::clientRoot().isEmpty() && !taskOwners.contains(event.taskId)) {
        // On the task manager's thread no client is bound: the task names the
        // client whose tool call or run made it; only a task of neither is
        // its folder's.
        QString owner = LocalApiRoutes::currentClient();
        if (owner.isEmpty())
            owner = taskOwner(event.taskId);
        taskOwners.insert(event.taskId, owner.isEmpty() ? ConversationWorkspaceScope::clientRoot() : owner);
    }
    if (wsClients.isEmpty())
        return;
    const QByteArray frame = WsFrame::encode(WsFrame::Text, eventText(event), true);
    const QSet<QTcpSocket *> targets = wsClients;
    QHash<QString, QString> owners;
    for (QTcpSocket *socket : targets) {
        if (socket->state() != QAbstractSocket::ConnectedState)
            continue;
        if (!eventVisibleTo(event, wsStreamClients.value(socket), &owners))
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
