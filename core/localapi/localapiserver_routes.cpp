/*
 * Takes a parsed HTTP request through authorization and path matching to the handler that answers
 * it. handleRequest() is the blocking way in; it calls dispatch(), which sets the client and
 * folder the request works under, and route() then picks the handler. A reply carries finished
 * bytes, work to run later, or a wait function that answers through a callback, and dispatch()
 * wraps the last two so that they run under the same client and folder. Handlers return a refusal
 * as soon as a check fails, before they change anything. Tasks are recorded with the client that
 * created them, and the handlers for listing, reading and cancelling pass over those the caller
 * does not own.
 */
#include "core/localapi/localapiserver.h"
#include "core/localapiclient/jsontext.h"

#include "core/localapi/localapiroutes.h"

#include "core/events/eventbus.h"
#include "core/services/servicecore.h"
#include "core/tasks/taskmanager.h"
#include "core/tools/toolresult.h"
#include "core/app/workspacehandle.h"
#include "core/localapi/hostauth.h"
#include "core/workspace/conversationworkspace.h"
#include "core/workspace/workspaceservice.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QEventLoop>
#include <QPointer>
#include <QRegularExpression>

using namespace LocalApiRoutes;

namespace {
// A page size from the query: not a number, out of range or below 1 reads as 1.
int queryLimit(const LocalHttpRequest &request, const QString &fallback)
{
    bool numeric = false;
    // The fallback stands in only when the parameter is absent. An empty "limit=" is present but
    // not a number, so it gives 1 and not the fallback.
    const int limit = request.query.value(QStringLiteral("limit"), fallback).toInt(&numeric);
    return numeric && limit >= 1 ? limit : 1;
}

// Gives the reason phrase for a failed status. Codes without a phrase of their own take the
// general one of their range: 503 reads "Internal Server Error" and 409 reads "Bad Request", while
// the number sent stays as it was.
QByteArray failedReason(int status)
{
    switch (status) {
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 408:
        return "Request Timeout";
    case 499:
        return "Client Closed Request";
    default:
        return status >= 500 ? QByteArray("Internal Server Error") : QByteArray("Bad Request");
    }
}
}

// Answers a request in one call, whatever kind of reply the handler chose. It has to be called on
// the server's own thread, because the answer to a waiting reply is queued to that thread and the
// local event loop is what delivers it. Other events are handled during the wait, so further
// requests can come in before this returns.
QByteArray LocalApiServer::handleRequest(const LocalHttpRequest &request) const
{
    LocalApiReply reply = dispatch(request);
    // Deferred work runs right here on the calling thread.
    if (reply.work)
        return reply.work();
    // A handler may keep the head and a large body apart, as routeStatus() does, so the two are
    // joined here.
    if (!reply.wait)
        return reply.bytes + reply.body;
    struct Waiting {
        QByteArray bytes;
        bool done = false;
        QEventLoop loop;
    };
    // Shared with the callback, so that an answer arriving late still finds the state alive.
    auto waiting = std::make_shared<Waiting>();
    reply.wait([self = QPointer<const LocalApiServer>(this), waiting](const QByteArray &bytes) {
        if (!self)
            return;
        // The answer may come from any thread. Queuing it to the server's thread means that done,
        // bytes and the loop are touched on one thread only, without a lock. The cast is needed
        // because Qt takes a non-const object here.
        QMetaObject::invokeMethod(const_cast<LocalApiServer *>(self.data()), [waiting, bytes] {
            // Only the first answer counts; a second one is dropped.
            if (waiting->done)
                return;
            waiting->done = true;
            waiting->bytes = bytes;
            waiting->loop.quit();
        }, Qt::QueuedConnection);
    });
    // Quitting a loop that has not started has no effect, so an answer that was already delivered
    // must skip exec() or the wait would not end. An answer given directly inside wait() is still
    // queued at this point and arrives once the loop runs.
    if (!waiting->done)
        waiting->loop.exec();
    return waiting->bytes;
}

// An empty result means the body was read; anything else is the complete 400 response to send. On
// failure the caller's object is left as it was.
QByteArray LocalApiServer::readJsonBody(const LocalHttpRequest &request, QJsonObject *out)
{
    QJsonObject object;
    if (!JsonText::parseObject(request.body, &object))
        return jsonError(400, "Bad Request", QStringLiteral("invalid_json"),
                         QStringLiteral("Request body must be a JSON object"), request.requestId);
    if (out)
        *out = object;
    return {};
}

// Turns a tool's result into an HTTP response with the status the tool chose. Success sends the
// data alone, and failure wraps code, message and the details of the run in an "error" object.
QByteArray LocalApiServer::toolResultResponse(const LocalHttpRequest &request, const ToolResult &result)
{
    if (result.ok)
        return buildResponse(result.status, result.status == 202 ? QByteArray("Accepted") : QByteArray("OK"),
                             "application/json", compact(result.data), request.requestId);
    // The id in the error body is the tool's own when it has one. The response itself is still
    // built with the id of the HTTP request, so the two can differ.
    QJsonObject error{
        {QStringLiteral("code"), result.errorCode},
        {QStringLiteral("message"), result.errorMessage},
        {QStringLiteral("request_id"),
         result.metadata.requestId.isEmpty() ? request.requestId : result.metadata.requestId},
        {QStringLiteral("retryable"), result.error.retryable},
        {QStringLiteral("lifecycle"), toolLifecycleToString(result.metadata.lifecycle)},
        {QStringLiteral("duration_ms"), result.metadata.durationMs},
    };
    // Category and details are left out when empty, so a client must not count on either key.
    if (!result.error.category.isEmpty())
        error.insert(QStringLiteral("category"), result.error.category);
    if (!result.error.details.isEmpty())
        error.insert(QStringLiteral("details"), result.error.details);
    return buildResponse(result.status, failedReason(result.status), "application/json",
                         compact(QJsonObject{{QStringLiteral("error"), error}}), request.requestId);
}

// Settles who is asking before any handler runs, then keeps that identity in force for as long as
// the reply's work may need it. An unauthorized request is refused before the state of the core is
// even looked at.
LocalApiReply LocalApiServer::dispatch(const LocalHttpRequest &request) const
{
    QByteArray refusal;
    QString clientRoot;
    QString client;
    if (!authorize(request, &refusal, &clientRoot, &client))
        return LocalApiReply::now(refusal);
    if (!core)
        return notReady(request);
    if (clientRoot.isEmpty()) {
        // Without a client folder the request works in the folder the host has open, under an
        // empty client name. Its reply goes back unwrapped.
        const ClientScope caller{QString()};
        return route(request);
    }
    // Everything the request does, on this thread and on a pool thread, works
    // in the client's own folder, as that client; the host's open folder stays
    // as it is.
    LocalApiReply reply;
    {
        // Both scopes last until the end of this block, so they cover route() and nothing after
        // it. The conversation id is carried over as it is and only the folder changes.
        const ClientScope caller(client);
        const ConversationWorkspaceScope scope(ConversationWorkspaceScope::currentConversationId(), clientRoot);
        reply = route(request);
    }
    // The scopes above are gone by the time the work runs, perhaps on another thread, so it sets
    // them up again from copies. The old function is moved into the new one before being replaced,
    // so the wrapper calls the original and not itself.
    if (reply.work) {
        reply.work = [clientRoot, client, work = std::move(reply.work)] {
            const ClientScope caller(client);
            const ConversationWorkspaceScope scope(ConversationWorkspaceScope::currentConversationId(), clientRoot);
            return work();
        };
    }
    if (reply.wait) {
        // The scopes cover the call that starts the wait. A callback that fires after wait() has
        // returned runs without them, so a handler has to read the client or folder beforehand and
        // capture it.
        reply.wait = [clientRoot, client, wait = std::move(reply.wait)](LocalApiReply::Answer answer) {
            const ClientScope caller(client);
            const ConversationWorkspaceScope scope(ConversationWorkspaceScope::currentConversationId(), clientRoot);
            wait(std::move(answer));
        };
    }
    return reply;
}

// Picks the handler by path, and the first match wins. Methods are not looked at here; each
// handler checks its own. A new path has to be added here before its handler can be reached.
LocalApiReply LocalApiServer::route(const LocalHttpRequest &request) const
{
    const QString &path = request.path;
    if (path == QLatin1String("/v1/status"))
        return routeStatus(request);
    if (path == QLatin1String("/v1/events"))
        return routeEvents(request);
    if (path == QLatin1String("/v1/tasks"))
        return routeTasks(request);
    // The patterns are compiled once and match the whole path, and the id cannot contain a slash.
    // "/v1/tasks/42/cancel" cancels 42 and "/v1/tasks/42" reads it, while "/v1/tasks/" has no id
    // and ends as not found.
    static const QRegularExpression cancelRe(QRegularExpression::anchoredPattern(QStringLiteral("/v1/tasks/([^/]+)/cancel")));
    static const QRegularExpression taskRe(QRegularExpression::anchoredPattern(QStringLiteral("/v1/tasks/([^/]+)")));
    if (const QRegularExpressionMatch m = cancelRe.match(path); m.hasMatch())
        return routeTask(request, m.captured(1), true);
    if (const QRegularExpressionMatch m = taskRe.match(path); m.hasMatch())
        return routeTask(request, m.captured(1), false);
    if (path == QLatin1String("/v1/projects/open") || path == QLatin1String("/v1/projects/current")
        || path == QLatin1String("/v1/projects/close"))
        return routeProjects(request);
    // The prefixes only narrow the search. An unknown path such as "/v1/files/zip" passes through
    // the whole block and reaches the 404 at the end.
    if (path.startsWith(QLatin1String("/v1/files")) || path.startsWith(QLatin1String("/v1/search/"))) {
        if (path == QLatin1String("/v1/files"))
            return routeFiles(request);
        if (path == QLatin1String("/v1/files/tree"))
            return routeFileTree(request);
        if (path == QLatin1String("/v1/files/stat"))
            return routeFileStat(request);
        // These routes differ only in the tool they name, so one handler serves them all.
        static const QHash<QString, QString> fileTools{
            {QStringLiteral("/v1/files/read"), QStringLiteral("fs.read")},
            {QStringLiteral("/v1/files/write"), QStringLiteral("fs.write")},
            {QStringLiteral("/v1/files/create"), QStringLiteral("fs.create")},
            {QStringLiteral("/v1/files/mkdir"), QStringLiteral("fs.mkdir")},
            {QStringLiteral("/v1/files/rename"), QStringLiteral("fs.rename")},
            {QStringLiteral("/v1/files/copy"), QStringLiteral("fs.copy")},
            {QStringLiteral("/v1/files/move"), QStringLiteral("fs.move")},
            {QStringLiteral("/v1/files/delete"), QStringLiteral("fs.delete")},
        };
        if (const auto tool = fileTools.constFind(path); tool != fileTools.constEnd())
            return routeFileTool(request, tool.value());
        if (path == QLatin1String("/v1/search/grep"))
            return routeSearch(request, true);
        if (path == QLatin1String("/v1/search/files"))
            return routeSearch(request, false);
        if (path == QLatin1String("/v1/files/watch"))
            return routeWatch(request);
        if (path == QLatin1String("/v1/files/unwatch-all"))
            return routeUnwatchAll(request);
    }
    // Exact paths matter here and for the language-server routes below. Those handlers take any
    // name they do not recognise as their last case, diff or apply-edit, so a looser match would
    // send unknown paths there.
    if (path == QLatin1String("/v1/git/status") || path == QLatin1String("/v1/git/log")
        || path == QLatin1String("/v1/git/diff"))
        return routeGitTool(request);
    if (path == QLatin1String("/v1/git/run"))
        return routeGitRun(request);
    if (path == QLatin1String("/v1/lsp/snapshot") || path == QLatin1String("/v1/lsp/ensure")
        || path == QLatin1String("/v1/lsp/sync") || path == QLatin1String("/v1/lsp/request")
        || path == QLatin1String("/v1/lsp/apply-edit"))
        return routeLsp(request);
    if (path == QLatin1String("/v1/permissions") || path == QLatin1String("/v1/permissions/grant")
        || path == QLatin1String("/v1/permissions/pending") || path == QLatin1String("/v1/permissions/resolve")
        || path == QLatin1String("/v1/permissions/revoke"))
        return routePermissions(request);
    if (path == QLatin1String("/v1/tools") || path == QLatin1String("/v1/tools/cancel"))
        return routeTools(request);
    if (path == QLatin1String("/v1/tools/invoke"))
        return routeToolInvoke(request);
    if (path == QLatin1String("/v1/terminals"))
        return routeTerminals(request);
    if (path.startsWith(QLatin1String("/v1/terminals/"))) {
        static const QRegularExpression termSnapRe(
            QRegularExpression::anchoredPattern(QStringLiteral("/v1/terminals/([^/]+)/snapshot")));
        static const QRegularExpression termWriteRe(
            QRegularExpression::anchoredPattern(QStringLiteral("/v1/terminals/([^/]+)/write")));
        static const QRegularExpression termResizeRe(
            QRegularExpression::anchoredPattern(QStringLiteral("/v1/terminals/([^/]+)/resize")));
        static const QRegularExpression termOutputRe(
            QRegularExpression::anchoredPattern(QStringLiteral("/v1/terminals/([^/]+)/output")));
        static const QRegularExpression termIdRe(
            QRegularExpression::anchoredPattern(QStringLiteral("/v1/terminals/([^/]+)")));
        // Each pattern covers the whole path, so at most one can match: "/v1/terminals/7/write"
        // gives id "7" and action "write". The bare id goes with an empty action, which stands for
        // the terminal itself.
        const std::pair<const QRegularExpression *, const char *> patterns[] = {
            {&termSnapRe, "snapshot"}, {&termWriteRe, "write"}, {&termResizeRe, "resize"},
            {&termOutputRe, "output"}, {&termIdRe, ""},
        };
        for (const auto &[pattern, action] : patterns) {
            if (const QRegularExpressionMatch m = pattern->match(path); m.hasMatch())
                return routeTerminal(request, m.captured(1), QString::fromLatin1(action));
        }
    }
    // The singular "/v1/terminal/run" creates a task of type terminal and is not one of the
    // terminal routes above.
    if (path == QLatin1String("/v1/terminal/run"))
        return routeTypedTask(request, QStringLiteral("terminal"));
    if (path == QLatin1String("/v1/agent/tasks"))
        return routeTypedTask(request, QStringLiteral("agent"));
    if (path == QLatin1String("/v1/ai/config"))
        return routeAiConfig(request);
    return LocalApiReply::now(
        jsonError(404, "Not Found", QStringLiteral("not_found"), QStringLiteral("Unknown path"), request.requestId));
}

LocalApiReply LocalApiServer::routeStatus(const LocalHttpRequest &request) const
{
    if (request.method != QLatin1String("GET") && request.method != QLatin1String("HEAD"))
        return methodNotAllowed(request, QStringLiteral("Use GET"));
    // HEAD gets the status line and headers without the status being collected, so it is a cheap
    // way to see whether the server answers.
    if (request.method == QLatin1String("HEAD"))
        return LocalApiReply::now(buildResponse(200, "OK", "application/json", QByteArray(), request.requestId));
    QByteArray body = core->statusJson();
    // The size goes into the head, so it has to be read before the body is moved into the reply.
    // Keeping the two apart avoids copying the body.
    QByteArray head = buildHead(200, "OK", "application/json", body.size(), request.requestId);
    return LocalApiReply::now(std::move(head), std::move(body));
}

// Returns the events that follow a given sequence number. A client polls by sending the last
// number it has seen as "after".
LocalApiReply LocalApiServer::routeEvents(const LocalHttpRequest &request) const
{
    if (request.method != QLatin1String("GET"))
        return methodNotAllowed(request, QStringLiteral("Use GET"));
    EventBus *bus = core->eventBus();
    if (!bus)
        return notReady(request);
    bool numeric = false;
    // Sequence numbers are 64-bit. A value that cannot be read counts as 0, which asks for events
    // from the start of what the bus returns.
    qint64 after = request.query.value(QStringLiteral("after"), QStringLiteral("0")).toLongLong(&numeric);
    if (!numeric)
        after = 0;
    const int limit = queryLimit(request, QStringLiteral("100"));
    QJsonArray events;
    const QString client = currentClient();
    // A polling reader's poll is what keeps its watches.
    if (const QString named = request.query.value(QStringLiteral("watcher")); watcherNameFits(named))
        renewWatcher(watcherKey(client, named));
    // The limit is applied before the filter. If 100 events are fetched and 30 are not visible to
    // this client, it gets 70, so a short or empty page does not mean that nothing follows.
    for (const BusEvent &event : bus->eventsAfter(after, limit)) {
        if (eventVisibleTo(event, client))
            events.append(event.toJson());
    }
    return LocalApiReply::now(ok(request, QJsonObject{{QStringLiteral("after"), after},
                                                      {QStringLiteral("latest_seq"), bus->latestSeq()},
                                                      {QStringLiteral("events"), events}}));
}

// Lists the caller's tasks on GET and creates one on POST. Creation can be repeated with the same
// idempotency key, and the reply then says that the task was replayed.
LocalApiReply LocalApiServer::routeTasks(const LocalHttpRequest &request) const
{
    const bool get = request.method == QLatin1String("GET");
    if (!get && request.method != QLatin1String("POST"))
        return methodNotAllowed(request, QStringLiteral("Use GET or POST"));
    TaskManager *tasks = core->tasks();
    if (!tasks)
        return notReady(request);
    if (get) {
        QJsonArray list;
        // Tasks of others are removed after the limit was applied, so the list can be shorter than
        // asked for even when the caller has more tasks.
        for (const TaskRecord &record : tasks->listTasks(queryLimit(request, QStringLiteral("50")))) {
            if (ownsTask(record.id))
                list.append(record.toJson());
        }
        return LocalApiReply::now(ok(request, QJsonObject{{QStringLiteral("tasks"), list}}));
    }
    QJsonObject body;
    if (QByteArray refusal = readJsonBody(request, &body); !refusal.isEmpty())
        return LocalApiReply::now(refusal);
    TaskCreateRequest create;
    // A missing type or input reads as empty here, and createTask() decides whether to accept it.
    create.type = body.value(QStringLiteral("type")).toString();
    create.input = body.value(QStringLiteral("input")).toObject();
    if (QByteArray refusal = taskInputRefusal(request, create.input); !refusal.isEmpty())
        return LocalApiReply::now(refusal);
    create.requestId = request.requestId;
    // The header wins, and the key in the body is used only when the header is missing or empty.
    // The client's name goes along as the scope of the key.
    create.idempotencyKey = QString::fromUtf8(request.headers.value(QStringLiteral("idempotency-key")));
    create.idempotencyScope = currentClient();
    if (create.idempotencyKey.isEmpty())
        create.idempotencyKey = body.value(QStringLiteral("idempotency_key")).toString();
    const TaskCreateResult result = tasks->createTask(create);
    if (!result.ok)
        return badRequest(request, result.code, result.message);
    // A replayed task already has its owner from the first time, and recording it again could hand
    // it to someone else.
    if (!result.replayed)
        taskOwners.insert(result.task.id, currentClient());
    QJsonObject record = result.task.toJson();
    record.insert(QStringLiteral("replayed"), result.replayed);
    // A new task is answered with 201 and a replayed one with 200; the body has the same shape in
    // both cases.
    return LocalApiReply::now(result.replayed ? ok(request, record) : ok(request, record, 201, "Created"));
}

// Reads or cancels one task. A task the caller does not own gets a plain "not found", which does
// not reveal that the id exists.
LocalApiReply LocalApiServer::routeTask(const LocalHttpRequest &request, const QString &id, bool cancel) const
{
    if (request.method != (cancel ? QLatin1String("POST") : QLatin1String("GET")))
        return methodNotAllowed(request, cancel ? QStringLiteral("Use POST") : QStringLiteral("Use GET"));
    TaskManager *tasks = core->tasks();
    if (!tasks)
        return notReady(request);
    // Another client's task is not there for this one.
    if (!ownsTask(id))
        return LocalApiReply::now(jsonError(404, "Not Found", QStringLiteral("task_not_found"),
                                            QStringLiteral("Task not found"), request.requestId));
    const TaskActionResult result = cancel ? tasks->cancelTask(id) : tasks->getTask(id);
    if (!result.ok)
        return LocalApiReply::now(jsonError(404, "Not Found", result.code, result.message, request.requestId));
    return LocalApiReply::now(ok(request, result.task.toJson()));
}

// Serves open, current and close of a project. What open and close do depends on the caller: for
// the host they move the shared workspace, while for a client with its own folder they leave it
// untouched.
LocalApiReply LocalApiServer::routeProjects(const LocalHttpRequest &request) const
{
    const bool current = request.path == QLatin1String("/v1/projects/current");
    if (request.method != (current ? QLatin1String("GET") : QLatin1String("POST")))
        return methodNotAllowed(request, current ? QStringLiteral("Use GET") : QStringLiteral("Use POST"));
    WorkspaceService *workspace = core->workspace();
    if (!workspace)
        return notReady(request);
    const bool client = !ConversationWorkspaceScope::clientRoot().isEmpty();
    if (request.path == QLatin1String("/v1/projects/open")) {
        QJsonObject body;
        if (QByteArray refusal = readJsonBody(request, &body); !refusal.isEmpty())
            return LocalApiReply::now(refusal);
        WorkspaceHandle handle;
        QString code;
        QString message;
        // On failure this fills code and message, which are passed on to the caller unchanged.
        if (!WorkspaceHandle::resolveOpenInput(body.value(QStringLiteral("uri")).toString(),
                                               body.value(QStringLiteral("path")).toString(), &handle, &code,
                                               &message))
            return badRequest(request, code, message);
        // A client that works in a folder of its own is handed a token
        // naming it; the folder this host has open, which older clients
        // share, does not move.
        if (client || body.value(QStringLiteral("client")).toBool(false)) {
            // Looks at the folder without opening it in the shared workspace.
            const WorkspaceOpenResult found = workspace->probeLocal(handle);
            if (!found.ok)
                return badRequest(request, found.code, found.message);
            // Has to be in place before toJson() is called, so that the description is made with
            // the probed folder as the client's and not with the one the host has open.
            const ConversationWorkspaceScope scope(ConversationWorkspaceScope::currentConversationId(), found.root);
            QJsonObject answer = workspace->toJson();
            // Each open names a client of its own: two clients of one folder
            // share no conversation, run or terminal.
            answer.insert(QStringLiteral("client_token"),
                          HostAuth::clientToken(connectionToken, found.root, HostAuth::generateClientId()));
            return LocalApiReply::now(ok(request, answer));
        }
        // Reached only by a caller that has no folder of its own and did not ask for one, so this
        // changes the folder for everyone who shares the host's.
        const WorkspaceOpenResult opened = workspace->open(handle);
        if (!opened.ok)
            return badRequest(request, opened.code, opened.message);
    } else if (request.path == QLatin1String("/v1/projects/close")) {
        // A client's folder closes with the client, and its language
        // servers with it; the host's stays.
        if (client) {
            // Only the map's share is released here; servers that someone still holds end later.
            dropClientLsp(ConversationWorkspaceScope::clientRoot());
            return LocalApiReply::now(ok(request, WorkspaceService::identityJson({}, {}, false,
                                                                                 WorkspaceCapabilities::none())));
        }
        workspace->close();
    }
    // Reached by current and by the host's own open and close, so the answer shows the workspace
    // as it stands after the action.
    return LocalApiReply::now(ok(request, workspace->toJson()));
}
