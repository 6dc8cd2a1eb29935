// Permission and tool routes of the local API.

#include "core/localapi/localapiserver.h"

#include "core/localapi/localapiroutes.h"
#include "core/lsp/lspmanager.h"
#include "core/permissions/permissionengine.h"
#include "core/services/servicecore.h"
#include "core/tasks/taskmanager.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/conversationworkspace.h"

#include <QJsonArray>

#include <algorithm>

using namespace LocalApiRoutes;

LocalApiReply LocalApiServer::routePermissions(const LocalHttpRequest &request) const
{
    const QString &path = request.path;
    const bool get = path == QLatin1String("/v1/permissions") || path == QLatin1String("/v1/permissions/pending");
    if (!isMethod(request, get ? "GET" : "POST"))
        return methodNotAllowed(request, get ? QStringLiteral("Use GET") : QStringLiteral("Use POST"));
    PermissionEngine *permissions = core->permissions();
    if (!permissions)
        return notReady(request);
    if (path == QLatin1String("/v1/permissions"))
        return LocalApiReply::now(ok(request, QJsonObject{{QStringLiteral("permissions"), permissions->snapshot()}}));
    // A client is asked about its own runs only.
    const auto ownAsks = [this, permissions] {
        QJsonArray out;
        for (const PermissionAsk &ask : permissions->pendingAsks()) {
            if (ownsTask(ask.taskId))
                out.append(ask.toJson());
        }
        return out;
    };
    if (path == QLatin1String("/v1/permissions/pending"))
        return LocalApiReply::now(ok(request, QJsonObject{{QStringLiteral("pending"), ownAsks()}}));
    QJsonObject body;
    if (QByteArray refusal = readJsonBody(request, &body); !refusal.isEmpty())
        return LocalApiReply::now(refusal);
    if (path == QLatin1String("/v1/permissions/grant")) {
        // Always for this run of the program; a client cannot make it lasting.
        if (!permissions->grant(text(body, "permission"), QStringLiteral("session")))
            return badRequest(request, QStringLiteral("unknown_permission"), QStringLiteral("Unknown permission id"));
        return LocalApiReply::now(ok(request, QJsonObject{{QStringLiteral("permissions"), permissions->snapshot()}}));
    }
    if (path == QLatin1String("/v1/permissions/revoke")) {
        permissions->revoke(text(body, "permission"));
        return LocalApiReply::now(ok(request, QJsonObject{{QStringLiteral("permissions"), permissions->snapshot()}}));
    }
    const QString askId = text(body, "ask_id");
    if (askId.trimmed().isEmpty())
        return badRequest(request, QStringLiteral("ask_id_required"), QStringLiteral("ask_id is required"));
    const bool allow = body.value(QStringLiteral("allow")).toBool(false);
    const QList<PermissionAsk> pending = permissions->pendingAsks();
    const auto asked = std::find_if(pending.cbegin(), pending.cend(),
                                    [&askId](const PermissionAsk &ask) { return ask.id == askId; });
    if (asked != pending.cend() && !ownsTask(asked->taskId))
        return LocalApiReply::now(error(request, 404, "Not Found", QStringLiteral("ask_not_found"),
                                        QStringLiteral("Pending permission ask not found")));
    QString code;
    QString message;
    if (!permissions->resolveAsk(askId, allow, &code, &message, {}))
        return LocalApiReply::now(error(request, 404, "Not Found", code, message));
    return LocalApiReply::now(ok(request, QJsonObject{{QStringLiteral("ask_id"), askId},
                                                      {QStringLiteral("allowed"), allow},
                                                      {QStringLiteral("pending"), ownAsks()},
                                                      {QStringLiteral("permissions"), permissions->snapshot()}}));
}

LocalApiReply LocalApiServer::routeTools(const LocalHttpRequest &request) const
{
    const bool list = request.path == QLatin1String("/v1/tools");
    if (!isMethod(request, list ? "GET" : "POST"))
        return methodNotAllowed(request, list ? QStringLiteral("Use GET") : QStringLiteral("Use POST"));
    ToolRegistry *tools = core->tools();
    if (!tools)
        return notReady(request);
    if (list)
        return LocalApiReply::now(ok(request, QJsonObject{{QStringLiteral("tools"), tools->catalogJson()},
                                                          {QStringLiteral("metrics"), tools->metricsJson()}}));
    QJsonObject body;
    if (QByteArray refusal = readJsonBody(request, &body); !refusal.isEmpty())
        return LocalApiReply::now(refusal);
    const QString requestId = text(body, "request_id");
    if (requestId.trimmed().isEmpty())
        return badRequest(request, QStringLiteral("invalid_input"), QStringLiteral("request_id is required"));
    // A request id is its caller's: another's call of the same id is not
    // there for this one.
    const bool found = tools->cancel(requestId, currentClient());
    const QJsonObject answer{{QStringLiteral("ok"), found}, {QStringLiteral("request_id"), requestId}};
    return LocalApiReply::now(found ? ok(request, answer) : ok(request, answer, 404, "Not Found"));
}

LocalApiReply LocalApiServer::routeToolInvoke(const LocalHttpRequest &request) const
{
    if (!isMethod(request, "POST"))
        return methodNotAllowed(request, QStringLiteral("Use POST"));
    ToolRegistry *tools = core->tools();
    if (!tools)
        return notReady(request);
    QJsonObject body;
    if (QByteArray refusal = readJsonBody(request, &body); !refusal.isEmpty())
        return LocalApiReply::now(refusal);
    const QString name = text(body, "name");
    // Reserved names ('_') of the input are the registry's to drop, as for
    // any input from outside.
    const QJsonObject input = body.value(QStringLiteral("input")).toObject();
    ToolInvokeOptions options;
    options.requestId = text(body, "request_id");
    if (options.requestId.trimmed().isEmpty())
        options.requestId = request.requestId;
    options.timeoutMs = body.contains(QStringLiteral("timeout_ms")) ? integer(body, "timeout_ms", -1) : -1;
    // A workbench forwards a call its user already answered: the answer and
    // the call's scope travel beside the input, as the registry sends them,
    // so the call is not asked again here.
    options.userApproved = body.value(QStringLiteral("user_approved")).toBool(false);
    if (options.userApproved) {
        for (const QJsonValue &permission : body.value(QStringLiteral("approved_permissions")).toArray()) {
            if (permission.isString())
                options.approvedPermissions.append(permission.toString());
        }
        options.approvedCommand = text(body, "approved_command");
    }
    // Every holder of the connection token looks the same to this server, so
    // a conversation one of them names may be another's: its call acts for
    // none. A client token's folder is what claims a conversation.
    if (!ConversationWorkspaceScope::clientRoot().isEmpty())
        options.conversationId = text(body, "conversation_id");
    options.taskId = text(body, "task_id");
    options.client = currentClient();
    // A client's call works in its own folder (bound by the dispatcher), for
    // its own runs, with its own language servers.
    std::shared_ptr<void> lspHold;
    if (!ConversationWorkspaceScope::clientRoot().isEmpty()) {
        if (!claimTask(options.taskId.trimmed()))
            return LocalApiReply::now(error(request, 404, "Not Found", QStringLiteral("task_not_found"),
                                            QStringLiteral("Task not found")));
        if (QByteArray refusal = conversationRefusal(request, options.conversationId.trimmed()); !refusal.isEmpty())
            return LocalApiReply::now(refusal);
        const ToolDefinition definition = tools->definition(name);
        if (definition.category == QLatin1String("lsp")
            || definition.requiredWorkspaceCapabilities.contains(QStringLiteral("lsp"))) {
            QByteArray refusal;
            bool fresh = false;
            options.lsp = lspFor(request, &refusal, &fresh, &lspHold);
            if (!options.lsp)
                return LocalApiReply::now(refusal);
            // A client's servers start when it first asks for them.
            if (fresh)
                options.lsp->restartForWorkspace();
        }
    }
    return LocalApiReply::later([tools, name, input, options, lspHold, requestId = request.requestId] {
        LocalHttpRequest context;
        context.requestId = requestId;
        return toolResultResponse(context, tools->invoke(name, input, options));
    });
}

bool LocalApiServer::claimTask(const QString &id) const
{
    const QString &client = currentClient();
    if (id.isEmpty() || client.isEmpty())
        return true;
    if (taskOwners.contains(id) || (core->tasks() && core->tasks()->getTask(id).ok))
        return ownedBy(taskOwner(id), client);
    taskOwners.insert(id, client);
    return true;
}

bool LocalApiServer::conversationIsOthers(const QString &id, const QString &client) const
{
    if (id.isEmpty())
        return false;
    if (const auto found = conversationOwners.constFind(id); found != conversationOwners.cend())
        return *found != client;
    // The program's own conversations are the connection token's; kept as
    // such, so that the events of one do not look it up again.
    if (client.isEmpty() || !conversationKnown || !conversationKnown(id))
        return false;
    conversationOwners.insert(id, QString());
    return true;
}

LocalApiServer::ConversationClaim LocalApiServer::claimConversation(const QString &id) const
{
    const QString &client = currentClient();
    if (id.isEmpty())
        return ConversationClaim::Claimed;
    if (conversationIsOthers(id, client))
        return ConversationClaim::Others;
    // The first to name an id no one acts for makes it; every later call of
    // another is refused, whichever token it holds.
    if (!conversationOwners.contains(id)) {
        // A claim is never dropped while the host runs (a dropped one could
        // go to another client while its maker still works with it), so a
        // client names a bounded number of them.
        if (!client.isEmpty()) {
            qsizetype &claims = conversationClaims[client];
            if (claims >= kMostConversationsPerClient)
                return ConversationClaim::TooMany;
            ++claims;
        }
        conversationOwners.insert(id, client);
    }
    return ConversationClaim::Claimed;
}

QByteArray LocalApiServer::conversationRefusal(const LocalHttpRequest &request, const QString &id) const
{
    switch (claimConversation(id)) {
    case ConversationClaim::Claimed:
        return {};
    case ConversationClaim::Others:
        return error(request, 404, "Not Found", QStringLiteral("conversation_not_found"),
                     QStringLiteral("Conversation not found"));
    case ConversationClaim::TooMany:
        break;
    }
    return error(request, 429, "Too Many Requests", QStringLiteral("too_many_conversations"),
                 QStringLiteral("This client has named %1 conversations, the most one client may; open the folder "
                                "again for a new client")
                     .arg(kMostConversationsPerClient));
}

QByteArray LocalApiServer::taskInputRefusal(const LocalHttpRequest &request, const QJsonObject &input) const
{
    // A run acts for the conversation it names and, resumed, reads the one
    // it came from and sends its notice there: both must be the caller's.
    for (const char *key : {"conversation_id", "parent_conversation_id"}) {
        if (QByteArray refusal = conversationRefusal(request, input.value(QLatin1String(key)).toString().trimmed());
            !refusal.isEmpty())
            return refusal;
    }
    // A resumed run reads the transcript of the task it names; a child run
    // reports to its parent's stream and is one of the tasks that run reaches.
    for (const char *key : {"resume_agent_id", "parent_task_id"}) {
        const QString named = input.value(QLatin1String(key)).toString().trimmed();
        const bool itself = named == QLatin1String("self") && QLatin1String(key) == QLatin1String("resume_agent_id");
        if (!currentClient().isEmpty() && !named.isEmpty() && !itself && !ownsTask(named))
            return error(request, 404, "Not Found", QStringLiteral("task_not_found"), QStringLiteral("Task not found"));
    }
    return {};
}
