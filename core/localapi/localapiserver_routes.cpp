#include "core/localapi/localapiserver.h"

#include "core/events/eventbus.h"
#include "core/services/servicecore.h"
#include "core/tasks/taskmanager.h"
#include "core/tools/toolresult.h"
#include "core/app/workspacehandle.h"
#include "core/workspace/workspaceservice.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {
QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray ok(const LocalHttpRequest &request, const QJsonObject &body, int status = 200,
              const QByteArray &reason = "OK")
{
    return LocalApiServer::buildResponse(status, reason, "application/json", compact(body), request.requestId);
}

LocalApiReply methodNotAllowed(const LocalHttpRequest &request, const QString &message)
{
    return LocalApiReply::now(LocalApiServer::jsonError(405, "Method Not Allowed", QStringLiteral("method_not_allowed"),
                                                        message, request.requestId));
}

LocalApiReply badRequest(const LocalHttpRequest &request, const QString &code, const QString &message)
{
    return LocalApiReply::now(LocalApiServer::jsonError(400, "Bad Request", code, message, request.requestId));
}

LocalApiReply notReady(const LocalHttpRequest &request)
{
    return LocalApiReply::now(LocalApiServer::jsonError(503, "Service Unavailable", QStringLiteral("not_ready"),
                                                        QStringLiteral("Service core unavailable"),
                                                        request.requestId));
}

// A page size from the query: not a number, out of range or below 1 reads as 1.
int queryLimit(const LocalHttpRequest &request, const QString &fallback)
{
    bool numeric = false;
    const int limit = request.query.value(QStringLiteral("limit"), fallback).toInt(&numeric);
    return numeric && limit >= 1 ? limit : 1;
}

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

QByteArray LocalApiServer::handleRequest(const LocalHttpRequest &request) const
{
    LocalApiReply reply = dispatch(request);
    return reply.work ? reply.work() : reply.bytes;
}

QByteArray LocalApiServer::readJsonBody(const LocalHttpRequest &request, QJsonObject *out)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return jsonError(400, "Bad Request", QStringLiteral("invalid_json"),
                         QStringLiteral("Request body must be a JSON object"), request.requestId);
    if (out)
        *out = document.object();
    return {};
}

QByteArray LocalApiServer::toolResultResponse(const LocalHttpRequest &request, const ToolResult &result)
{
    if (result.ok)
        return buildResponse(result.status, result.status == 202 ? QByteArray("Accepted") : QByteArray("OK"),
                             "application/json", compact(result.data), request.requestId);
    QJsonObject error{
        {QStringLiteral("code"), result.errorCode},
        {QStringLiteral("message"), result.errorMessage},
        {QStringLiteral("request_id"),
         result.metadata.requestId.isEmpty() ? request.requestId : result.metadata.requestId},
        {QStringLiteral("retryable"), result.error.retryable},
        {QStringLiteral("lifecycle"), toolLifecycleToString(result.metadata.lifecycle)},
        {QStringLiteral("duration_ms"), result.metadata.durationMs},
    };
    if (!result.error.category.isEmpty())
        error.insert(QStringLiteral("category"), result.error.category);
    if (!result.error.details.isEmpty())
        error.insert(QStringLiteral("details"), result.error.details);
    return buildResponse(result.status, failedReason(result.status), "application/json",
                         compact(QJsonObject{{QStringLiteral("error"), error}}), request.requestId);
}

LocalApiReply LocalApiServer::dispatch(const LocalHttpRequest &request) const
{
    QByteArray refusal;
    if (!authorize(request, &refusal))
        return LocalApiReply::now(refusal);
    if (!core)
        return notReady(request);

    const QString &path = request.path;
    if (path == QLatin1String("/v1/status"))
        return routeStatus(request);
    if (path == QLatin1String("/v1/events"))
        return routeEvents(request);
    if (path == QLatin1String("/v1/tasks"))
        return routeTasks(request);
    static const QRegularExpression cancelRe(QRegularExpression::anchoredPattern(QStringLiteral("/v1/tasks/([^/]+)/cancel")));
    static const QRegularExpression taskRe(QRegularExpression::anchoredPattern(QStringLiteral("/v1/tasks/([^/]+)")));
    if (const QRegularExpressionMatch m = cancelRe.match(path); m.hasMatch())
        return routeTask(request, m.captured(1), true);
    if (const QRegularExpressionMatch m = taskRe.match(path); m.hasMatch())
        return routeTask(request, m.captured(1), false);
    if (path == QLatin1String("/v1/projects/open") || path == QLatin1String("/v1/projects/current")
        || path == QLatin1String("/v1/projects/close"))
        return routeProjects(request);
    return LocalApiReply::now(
        jsonError(404, "Not Found", QStringLiteral("not_found"), QStringLiteral("Unknown path"), request.requestId));
}

LocalApiReply LocalApiServer::routeStatus(const LocalHttpRequest &request) const
{
    if (request.method != QLatin1String("GET") && request.method != QLatin1String("HEAD"))
        return methodNotAllowed(request, QStringLiteral("Use GET"));
    if (request.method == QLatin1String("HEAD"))
        return LocalApiReply::now(buildResponse(200, "OK", "application/json", QByteArray(), request.requestId));
    return LocalApiReply::now(buildResponse(200, "OK", "application/json", core->statusJson(), request.requestId));
}

LocalApiReply LocalApiServer::routeEvents(const LocalHttpRequest &request) const
{
    if (request.method != QLatin1String("GET"))
        return methodNotAllowed(request, QStringLiteral("Use GET"));
    EventBus *bus = core->eventBus();
    if (!bus)
        return notReady(request);
    bool numeric = false;
    qint64 after = request.query.value(QStringLiteral("after"), QStringLiteral("0")).toLongLong(&numeric);
    if (!numeric)
        after = 0;
    const int limit = queryLimit(request, QStringLiteral("100"));
    QJsonArray events;
    for (const BusEvent &event : bus->eventsAfter(after, limit))
        events.append(event.toJson());
    return LocalApiReply::now(ok(request, QJsonObject{{QStringLiteral("after"), after},
                                                      {QStringLiteral("latest_seq"), bus->latestSeq()},
                                                      {QStringLiteral("events"), events}}));
}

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
        for (const TaskRecord &record : tasks->listTasks(queryLimit(request, QStringLiteral("50"))))
            list.append(record.toJson());
        return LocalApiReply::now(ok(request, QJsonObject{{QStringLiteral("tasks"), list}}));
    }
    QJsonObject body;
    if (QByteArray refusal = readJsonBody(request, &body); !refusal.isEmpty())
        return LocalApiReply::now(refusal);
    TaskCreateRequest create;
    create.type = body.value(QStringLiteral("type")).toString();
    create.input = body.value(QStringLiteral("input")).toObject();
    create.requestId = request.requestId;
    create.idempotencyKey = QString::fromUtf8(request.headers.value(QStringLiteral("idempotency-key")));
    if (create.idempotencyKey.isEmpty())
        create.idempotencyKey = body.value(QStringLiteral("idempotency_key")).toString();
    const TaskCreateResult result = tasks->createTask(create);
    if (!result.ok)
        return badRequest(request, result.code, result.message);
    QJsonObject record = result.task.toJson();
    record.insert(QStringLiteral("replayed"), result.replayed);
    return LocalApiReply::now(result.replayed ? ok(request, record) : ok(request, record, 201, "Created"));
}

LocalApiReply LocalApiServer::routeTask(const LocalHttpRequest &request, const QString &id, bool cancel) const
{
    if (request.method != (cancel ? QLatin1String("POST") : QLatin1String("GET")))
        return methodNotAllowed(request, cancel ? QStringLiteral("Use POST") : QStringLiteral("Use GET"));
    TaskManager *tasks = core->tasks();
    if (!tasks)
        return notReady(request);
    const TaskActionResult result = cancel ? tasks->cancelTask(id) : tasks->getTask(id);
    if (!result.ok)
        return LocalApiReply::now(jsonError(404, "Not Found", result.code, result.message, request.requestId));
    return LocalApiReply::now(ok(request, result.task.toJson()));
}

LocalApiReply LocalApiServer::routeProjects(const LocalHttpRequest &request) const
{
    const bool current = request.path == QLatin1String("/v1/projects/current");
    if (request.method != (current ? QLatin1String("GET") : QLatin1String("POST")))
        return methodNotAllowed(request, current ? QStringLiteral("Use GET") : QStringLiteral("Use POST"));
    WorkspaceService *workspace = core->workspace();
    if (!workspace)
        return notReady(request);
    if (request.path == QLatin1String("/v1/projects/open")) {
        QJsonObject body;
        if (QByteArray refusal = readJsonBody(request, &body); !refusal.isEmpty())
            return LocalApiReply::now(refusal);
        WorkspaceHandle handle;
        QString code;
        QString message;
        if (!WorkspaceHandle::resolveOpenInput(body.value(QStringLiteral("uri")).toString(),
                                               body.value(QStringLiteral("path")).toString(), &handle, &code,
                                               &message))
            return badRequest(request, code, message);
        const WorkspaceOpenResult opened = workspace->open(handle);
        if (!opened.ok)
            return badRequest(request, opened.code, opened.message);
    } else if (request.path == QLatin1String("/v1/projects/close")) {
        workspace->close();
    }
    return LocalApiReply::now(ok(request, workspace->toJson()));
}
