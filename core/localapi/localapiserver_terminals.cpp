// Terminal, agent-task and AI-configuration routes of the local API.

#include "core/localapi/localapiserver.h"

#include "core/localapi/localapiroutes.h"
#include "core/permissions/permissionengine.h"
#include "core/services/servicecore.h"
#include "core/settings/appsettings.h"
#include "core/tasks/taskmanager.h"
#include "core/terminal/terminalsession.h"
#include "core/terminal/terminalsessionservice.h"
#include "core/workspace/conversationworkspace.h"
#include "core/workspace/workspaceservice.h"

#include <QJsonArray>
#include <QTimer>

using namespace LocalApiRoutes;

namespace {
// A new terminal is answered at its first change of state, or when its shell
// has not started by then.
constexpr int kCreateWaitMs = 2000;

QByteArray terminalNotFound(const LocalHttpRequest &request, const QString &message)
{
    return error(request, 404, "Not Found", QStringLiteral("terminal_not_found"), message);
}

// The service's error text decides between a missing terminal and a refusal.
QByteArray terminalFailure(const LocalHttpRequest &request, const QString &code, const QString &message)
{
    return message.contains(QLatin1String("not found")) ? error(request, 404, "Not Found", code, message)
                                                        : error(request, 400, "Bad Request", code, message);
}
} // namespace

QByteArray LocalApiServer::terminalAccessError(const LocalHttpRequest &request) const
{
    PermissionEngine *permissions = core->permissions();
    if (!permissions)
        return notReady(request).bytes;
    if (permissions->check(QStringLiteral("terminal.session")).allowed
        || permissions->check(QStringLiteral("terminal.execute")).allowed)
        return {};
    return error(request, 403, "Forbidden", QStringLiteral("permission_denied"),
                 QStringLiteral("terminal.session permission required"));
}

bool LocalApiServer::ownsTerminal(const QString &id) const
{
    const QString &client = currentClient();
    return client.isEmpty() || ownedBy(terminalOwners.value(id), client);
}

LocalApiReply LocalApiServer::routeTerminals(const LocalHttpRequest &request) const
{
    const bool get = isMethod(request, "GET");
    if (!get && !isMethod(request, "POST"))
        return methodNotAllowed(request, QStringLiteral("Use GET or POST"));
    if (QByteArray refusal = terminalAccessError(request); !refusal.isEmpty())
        return LocalApiReply::now(refusal);
    TerminalSessionService *terminals = core->terminals();
    if (!terminals)
        return notReady(request);
    if (!get)
        return routeTerminalCreate(request);
    QJsonArray list;
    for (const TerminalSession *session : terminals->sessions()) {
        if (session && ownsTerminal(session->id()))
            list.append(session->toJson());
    }
    return LocalApiReply::now(ok(request, QJsonObject{{QStringLiteral("terminals"), list}}));
}

LocalApiReply LocalApiServer::routeTerminalCreate(const LocalHttpRequest &request) const
{
    TerminalSessionService *terminals = core->terminals();
    WorkspaceService *workspace = core->workspace();
    if (workspace && workspace->isOpen() && !workspace->hasCapability(WorkspaceCapability::Pty))
        return LocalApiReply::now(error(request, 503, "Service Unavailable", QStringLiteral("capability_unavailable"),
                                        QStringLiteral("Workspace does not provide an interactive terminal.")));
    QJsonObject body;
    if (!request.body.trimmed().isEmpty()) {
        if (QByteArray refusal = readJsonBody(request, &body); !refusal.isEmpty())
            return LocalApiReply::now(refusal);
    }
    // The folder as given: blanks at its ends are part of its name; blanks alone name nothing.
    QString cwd = text(body, "cwd");
    if (cwd.trimmed().isEmpty())
        cwd.clear();
    int cols = integer(body, "cols", 0);
    int rows = integer(body, "rows", 0);
    if (cols <= 0)
        cols = 80;
    if (rows <= 0)
        rows = 24;
    QString failure;
    // A client's terminal starts in its own folder, not the host's.
    const QString clientRoot = ConversationWorkspaceScope::clientRoot();
    const QString start = cwd.isEmpty() ? clientRoot : cwd;
    TerminalSession *created =
        start.isEmpty() ? terminals->create(&failure, cols, rows) : terminals->createIn(start, &failure, cols, rows);
    if (!created)
        return badRequest(request, QStringLiteral("terminal_create_failed"), failure);
    terminalOwners.insert(created->id(), currentClient());
    if (created->state() != TerminalSession::State::Starting)
        return LocalApiReply::now(ok(request, created->toJson(), 201, "Created"));

    // Waits without a nested event loop: the answer is made by whichever
    // comes first of the terminal's first change of state, its closing and
    // the time-out. Other requests meanwhile may close the terminal, so it is
    // looked up again by its id, never reached through a kept pointer.
    const QString id = created->id();
    const LocalHttpRequest context = [&request] {
        LocalHttpRequest c;
        c.requestId = request.requestId;
        return c;
    }();
    auto *server = const_cast<LocalApiServer *>(this);
    return LocalApiReply::whenReady([server, terminals, id, context](const LocalApiReply::Answer &answer) {
        auto *waiter = new QObject(server);
        const auto finish = [terminals, id, context, answer, waiter] {
            if (waiter->property("answered").toBool())
                return;
            waiter->setProperty("answered", true);
            const TerminalSession *session = terminals->session(id);
            answer(session ? ok(context, session->toJson(), 201, "Created")
                           : terminalNotFound(context, QStringLiteral("Terminal was closed before it started.")));
            // Its connections and its timer go with it.
            waiter->deleteLater();
        };
        TerminalSession *session = terminals->session(id);
        if (!session || session->state() != TerminalSession::State::Starting) {
            finish();
            return;
        }
        QObject::connect(session, &TerminalSession::stateChanged, waiter, finish);
        QObject::connect(terminals, &TerminalSessionService::sessionClosed, waiter,
                         [id, finish](const QString &closed) {
                             if (closed == id)
                                 finish();
                         });
        QTimer::singleShot(kCreateWaitMs, waiter, finish);
    });
}

LocalApiReply LocalApiServer::routeTerminal(const LocalHttpRequest &request, const QString &id,
                                            const QString &action) const
{
    static const QHash<QString, const char *> methods{{QStringLiteral("snapshot"), "GET"},
                                                      {QStringLiteral("write"), "POST"},
                                                      {QStringLiteral("resize"), "POST"},
                                                      {QStringLiteral("output"), "GET"}};
    if (action.isEmpty()) {
        // A terminal by id: the gate comes before the method.
        if (QByteArray refusal = terminalAccessError(request); !refusal.isEmpty())
            return LocalApiReply::now(refusal);
        if (!isMethod(request, "GET") && !isMethod(request, "DELETE"))
            return methodNotAllowed(request, QStringLiteral("Use GET or DELETE"));
    } else {
        const char *method = methods.value(action);
        if (!isMethod(request, method))
            return methodNotAllowed(request, QString::fromLatin1("Use %1").arg(QLatin1String(method)));
        if (QByteArray refusal = terminalAccessError(request); !refusal.isEmpty())
            return LocalApiReply::now(refusal);
    }
    TerminalSessionService *terminals = core->terminals();
    if (!terminals)
        return notReady(request);
    // Another client's terminal is not there for this one.
    if (!ownsTerminal(id))
        return LocalApiReply::now(terminalNotFound(request, QStringLiteral("Terminal not found")));
    const QJsonObject done{{QStringLiteral("ok"), true}, {QStringLiteral("id"), id}};
    QString failure;
    if (action.isEmpty()) {
        if (isMethod(request, "GET")) {
            const TerminalSession *session = terminals->session(id);
            return LocalApiReply::now(session ? ok(request, session->toJson())
                                              : terminalNotFound(request, QStringLiteral("Terminal not found")));
        }
        return LocalApiReply::now(terminals->close(id) ? ok(request, done)
                                                       : terminalNotFound(request, QStringLiteral("Terminal not found")));
    }
    if (action == QLatin1String("snapshot")) {
        const QString snapshot = terminals->snapshot(id, &failure);
        if (!failure.isEmpty())
            return LocalApiReply::now(terminalNotFound(request, failure));
        return LocalApiReply::now(
            ok(request, QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("text"), snapshot}}));
    }
    if (action == QLatin1String("output")) {
        bool numeric = false;
        quint64 after = request.query.value(QStringLiteral("after")).toULongLong(&numeric);
        if (!numeric)
            after = 0;
        const QJsonObject output = terminals->outputSince(id, after, &failure);
        if (!failure.isEmpty())
            return LocalApiReply::now(terminalNotFound(request, failure));
        return LocalApiReply::now(ok(request, output));
    }
    QJsonObject body;
    if (QByteArray refusal = readJsonBody(request, &body); !refusal.isEmpty())
        return LocalApiReply::now(refusal);
    if (action == QLatin1String("write")) {
        QString typed = text(body, "text");
        if (typed.isEmpty())
            return badRequest(request, QStringLiteral("missing_text"), QStringLiteral("Body must include text"));
        // Sent like a typed line unless raw, or already ended.
        if (!body.value(QStringLiteral("raw")).toBool(false) && !typed.endsWith(QLatin1Char('\n'))
            && !typed.endsWith(QLatin1Char('\r')))
            typed.append(QLatin1Char('\r'));
        if (!terminals->write(id, typed.toUtf8(), &failure))
            return LocalApiReply::now(terminalFailure(request, QStringLiteral("terminal_write_failed"), failure));
        return LocalApiReply::now(ok(request, done));
    }
    const int cols = integer(body, "cols", 0);
    const int rows = integer(body, "rows", 0);
    if (cols < 1 || rows < 1)
        return badRequest(request, QStringLiteral("invalid_size"),
                          QStringLiteral("Body must include positive cols and rows"));
    if (!terminals->resize(id, cols, rows, &failure))
        return LocalApiReply::now(terminalFailure(request, QStringLiteral("terminal_resize_failed"), failure));
    return LocalApiReply::now(ok(request, done));
}

LocalApiReply LocalApiServer::routeTypedTask(const LocalHttpRequest &request, const QString &type) const
{
    if (!isMethod(request, "POST"))
        return methodNotAllowed(request, QStringLiteral("Use POST"));
    TaskManager *tasks = core->tasks();
    if (!tasks)
        return notReady(request);
    QJsonObject body;
    if (QByteArray refusal = readJsonBody(request, &body); !refusal.isEmpty())
        return LocalApiReply::now(refusal);
    if (QByteArray refusal = taskInputRefusal(request, body); !refusal.isEmpty())
        return LocalApiReply::now(refusal);
    TaskCreateRequest create;
    create.type = type;
    create.input = body;
    create.requestId = request.requestId;
    create.idempotencyKey = QString::fromUtf8(request.headers.value(QStringLiteral("idempotency-key")));
    create.idempotencyScope = currentClient();
    const TaskCreateResult result = tasks->createTask(create);
    if (!result.ok)
        return LocalApiReply::now(result.code.startsWith(QLatin1String("permission_"))
                                      ? error(request, 403, "Forbidden", result.code, result.message)
                                      : error(request, 400, "Bad Request", result.code, result.message));
    if (!result.replayed)
        taskOwners.insert(result.task.id, currentClient());
    QJsonObject record = result.task.toJson();
    record.insert(QStringLiteral("replayed"), result.replayed);
    return LocalApiReply::now(result.replayed ? ok(request, record) : ok(request, record, 202, "Accepted"));
}

LocalApiReply LocalApiServer::routeAiConfig(const LocalHttpRequest &request) const
{
    const bool get = isMethod(request, "GET");
    if (!get && !isMethod(request, "PUT") && !isMethod(request, "POST"))
        return methodNotAllowed(request, QStringLiteral("Use GET or PUT"));
    AppSettings *settings = core->settings();
    if (!settings)
        return notReady(request);
    // Built without the provider keys: only whether one is set, from memory.
    if (get)
        return LocalApiReply::now(ok(request, core->aiConfig()));
    QJsonObject body;
    if (QByteArray refusal = readJsonBody(request, &body); !refusal.isEmpty())
        return LocalApiReply::now(refusal);
    // Storing a provider key may wait seconds on the keyring: on a pool thread.
    const ServiceCore *serviceCore = core;
    LocalHttpRequest answerTo;
    answerTo.requestId = request.requestId;
    return LocalApiReply::later([settings, serviceCore, body, answerTo] {
        QString code;
        QString message;
        if (!settings->applyAiConfig(body, &code, &message))
            return error(answerTo, 400, "Bad Request", code, message);
        return ok(answerTo, serviceCore->aiConfig());
    });
}
