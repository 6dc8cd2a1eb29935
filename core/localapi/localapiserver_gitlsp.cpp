// Git and language-server routes of the local API.

#include "core/localapi/localapiserver.h"

#include "core/app/filebackendpaths.h"
#include "core/git/gitservice.h"
#include "core/localapi/localapiroutes.h"
#include "core/lsp/lspmanager.h"
#include "core/prefs/prefruntime.h"
#include "core/services/servicecore.h"
#include "core/workspace/conversationworkspace.h"
#include "core/workspace/workspaceservice.h"

#include <QJsonArray>
#include <QPointer>
#include <QThread>

using namespace LocalApiRoutes;

namespace {
// Git time-outs in milliseconds. The default applies when the body names none, and whatever the
// caller asks for is held between the other two.
constexpr int kGitDefaultTimeoutMs = 30000;
constexpr int kGitMinTimeoutMs = 1000;
constexpr int kGitMaxTimeoutMs = 120000;
// The ceiling is lower than git's, so a language-server request that asks for 60000 waits 30000 at
// most.
constexpr int kLspDefaultTimeoutMs = 15000;
constexpr int kLspMinTimeoutMs = 1000;
constexpr int kLspMaxTimeoutMs = 30000;
// A client's servers unasked for this long belong to a window that is gone.
constexpr qint64 kClientLspIdleMs = 60000;

// Keeps the request id and nothing else, so work that answers later need not hold the body,
// headers or query. Code that builds an answer from this copy cannot read the path or method from
// it.
LocalHttpRequest answerContext(const LocalHttpRequest &request)
{
    LocalHttpRequest context;
    context.requestId = request.requestId;
    return context;
}

// A client names documents of its own folder only.
QByteArray clientPathRefusal(const LocalHttpRequest &request, const QString &path)
{
    // An empty result lets the request go on. That is so for a caller without a client folder, and
    // also for a blank path, so a route that needs a path has to reject the blank one itself, as
    // the sync action does.
    const QString root = ConversationWorkspaceScope::clientRoot();
    if (root.isEmpty() || path.trimmed().isEmpty() || filePathInsideRoot(path.trimmed(), root))
        return {};
    return error(request, 403, "Forbidden", QStringLiteral("path_outside_workspace"),
                 QStringLiteral("The path is outside the client's folder."));
}

// The language-server manager is used on its own thread only: work for it
// runs there, now when that is the server's thread, else queued to it.
LocalApiReply onThreadOf(LspManager *lsp, std::function<QByteArray()> work)
{
    // On the manager's own thread the work runs before this returns and the reply is already
    // complete. Queuing it there would only delay the answer.
    if (QThread::currentThread() == lsp->thread())
        return LocalApiReply::now(work());
    // The manager is the context object of the queued call, so the work runs in that thread's
    // event loop, after the calling method has returned. For that reason the work must capture by
    // value whatever it needs.
    return LocalApiReply::whenReady([owner = QPointer<LspManager>(lsp), work](const LocalApiReply::Answer &answer) {
        QMetaObject::invokeMethod(owner, [work, answer] { answer(work()); }, Qt::QueuedConnection);
    });
}
} // namespace

// Serves status, log and diff by handing each to the tool of that name. Status takes GET alone and
// no arguments. Log and diff take GET with query parameters, or POST with a JSON body that is
// passed on as the tool's arguments unchanged.
LocalApiReply LocalApiServer::routeGitTool(const LocalHttpRequest &request) const
{
    const bool status = request.path == QLatin1String("/v1/git/status");
    const bool get = isMethod(request, "GET");
    if (status && !get)
        return methodNotAllowed(request, QStringLiteral("Use GET"));
    if (!get && !isMethod(request, "POST"))
        return methodNotAllowed(request, QStringLiteral("Use GET or POST"));
    if (status)
        return runTool(request, QStringLiteral("git.status"), QJsonObject());
    // Whatever is neither status nor log counts as diff, which holds because route() sends just
    // these three paths here.
    const bool log = request.path == QLatin1String("/v1/git/log");
    const QString tool = log ? QStringLiteral("git.log") : QStringLiteral("git.diff");
    QJsonObject arguments;
    if (!get) {
        if (QByteArray refusal = readJsonBody(request, &arguments); !refusal.isEmpty())
            return LocalApiReply::now(refusal);
        return runTool(request, tool, arguments);
    }
    const LocalHttpQuery &query = request.query;
    if (log) {
        if (query.contains(QStringLiteral("max_count"))) {
            // Text that is no int is passed on as 0 instead of being dropped, so the tool still
            // sees that a count was given: "5" gives 5, while "abc" and "99999999999" give 0.
            bool numeric = false;
            const int count = query.value(QStringLiteral("max_count")).toInt(&numeric);
            arguments.insert(QStringLiteral("max_count"), numeric ? count : 0);
        }
        if (query.contains(QStringLiteral("range")))
            arguments.insert(QStringLiteral("range"), query.value(QStringLiteral("range")));
    } else {
        if (query.contains(QStringLiteral("path")))
            arguments.insert(QStringLiteral("path"), query.value(QStringLiteral("path")));
        // Only the exact texts "1" and "true" ask for staged changes. With "0", "TRUE" or no
        // parameter the argument is left out and the tool's own default holds.
        const QString staged = query.value(QStringLiteral("staged"));
        if (staged == QLatin1String("1") || staged == QLatin1String("true"))
            arguments.insert(QStringLiteral("staged"), true);
    }
    return runTool(request, tool, arguments);
}

// Runs git with the caller's own arguments. The service, the workspace and its git capability are
// checked first, then the body, the arguments and the permission, and git itself starts only in
// the deferred work at the end.
LocalApiReply LocalApiServer::routeGitRun(const LocalHttpRequest &request) const
{
    if (!isMethod(request, "POST"))
        return methodNotAllowed(request, QStringLiteral("Use POST"));
    GitService *git = core->git();
    if (!git)
        return LocalApiReply::now(error(request, 500, "Internal Server Error", QStringLiteral("git_unavailable"),
                                        QStringLiteral("Git service is not available.")));
    WorkspaceService *workspace = core->workspace();
    if (!workspace || !workspace->isOpen())
        return LocalApiReply::now(error(request, 409, "Conflict", QStringLiteral("workspace_required"),
                                        QStringLiteral("Open a workspace first.")));
    if (!workspace->hasCapability(WorkspaceCapability::Git))
        return LocalApiReply::now(error(request, 503, "Service Unavailable", QStringLiteral("capability_unavailable"),
                                        QStringLiteral("Workspace does not provide git.")));
    QJsonObject body;
    if (QByteArray refusal = readJsonBody(request, &body); !refusal.isEmpty())
        return LocalApiReply::now(refusal);
    // A missing args, or one that is not an array, leaves this list empty, and gitArgsRefusal()
    // below judges the empty list like any other.
    QStringList args;
    for (const QJsonValue &arg : body.value(QStringLiteral("args")).toArray()) {
        // One element that is not a string refuses the whole request. Skipping it would run a
        // different command from the one sent, such as ["log", 5] becoming plain "log".
        if (!arg.isString())
            return badRequest(request, QStringLiteral("invalid_input"), QStringLiteral("args must be an array of strings"));
        args.append(arg.toString());
    }
    const QString stdinText = text(body, "stdin");
    // The same judgement runExact makes, before the permission is asked:
    // configuration pairs that run programs (core.fsmonitor, core.sshCommand
    // and the like), options that leave the repository, files and paths
    // outside the workspace and refused commands never reach git.
    if (const QString refusal = git->gitArgsRefusal(args, stdinText); !refusal.isEmpty())
        return badRequest(request, QStringLiteral("invalid_git_args"),
                          GitService::gitArgsAreSafe(args) ? refusal
                                                           : QStringLiteral("Git arguments are empty or not allowed."));
    // The arguments alone decide which permission is asked for. Whatever is not recognised as
    // read-only counts as a write.
    const QString permission =
        GitService::gitArgsAreReadOnly(args) ? QStringLiteral("git.read") : QStringLiteral("git.write");
    if (QByteArray refusal = permissionRefusal(request, permission); !refusal.isEmpty())
        return LocalApiReply::now(refusal);
    // The bounds hold for any number sent: 500 becomes 1000, 45000 stays, and 300000 becomes
    // 120000.
    const int timeoutMs = qBound(kGitMinTimeoutMs, integer(body, "timeout_ms", kGitDefaultTimeoutMs), kGitMaxTimeoutMs);
    // Everything is captured by value because this runs after the method has returned, when the
    // request may be gone.
    return LocalApiReply::later([git, args, stdinText, timeoutMs, context = answerContext(request)] {
        const GitRunResult run = git->runExact(args, stdinText, timeoutMs);
        // A git command that fails is still answered as a successful HTTP request. The client has
        // to read ok and exit_code to learn how the run went.
        return ok(context, QJsonObject{{QStringLiteral("ok"), run.ok},
                                       {QStringLiteral("exit_code"), run.exitCode},
                                       {QStringLiteral("stdout"), run.stdoutText},
                                       {QStringLiteral("stderr"), run.stderrText}});
    });
}

// Tells whether language servers can be used at all, where an empty result means yes. For a client
// with its own folder the checks on the host's workspace are passed over, and lspFor() makes the
// matching ones on that client's workspace.
QByteArray LocalApiServer::lspAccessError(const LocalHttpRequest &request) const
{
    if (!core->lsp())
        return error(request, 500, "Internal Server Error", QStringLiteral("lsp_unavailable"),
                     QStringLiteral("LSP manager is not available."));
    // A client's servers work in its own folder, whatever the host has open.
    if (!ConversationWorkspaceScope::clientRoot().isEmpty())
        return {};
    WorkspaceService *workspace = core->workspace();
    if (!workspace || !workspace->isOpen())
        return error(request, 409, "Conflict", QStringLiteral("workspace_required"),
                     QStringLiteral("Open a workspace first."));
    if (!workspace->hasCapability(WorkspaceCapability::Lsp))
        return error(request, 503, "Service Unavailable", QStringLiteral("capability_unavailable"),
                     QStringLiteral("Workspace does not provide language servers."));
    return {};
}

// Finds the manager that serves the caller: the host's own without a client folder, else the one
// kept for that folder, built on first use. A null result means refusal holds the answer to send.
// When fresh is set the servers have not been started, which is left to the caller. A caller that
// passes hold shares ownership, so the manager outlives its removal from the map.
LspManager *LocalApiServer::lspFor(const LocalHttpRequest &request, QByteArray *refusal, bool *fresh,
                                   std::shared_ptr<void> *hold) const
{
    *fresh = false;
    const QString root = ConversationWorkspaceScope::clientRoot();
    if (root.isEmpty())
        return core->lsp();
    if (const auto found = clientLsps.find(root); found != clientLsps.end()) {
        // Each request restarts the idle clock, so a folder in use is not swept out below.
        found->lastUse.start();
        if (hold)
            *hold = found->hold;
        return found->lsp;
    }
    // Each client's folder has servers of its own, so that one window's
    // open, restart or hover never reaches another's documents.
    if (clientLsps.size() >= PrefRuntime::maxRemoteLspWorkspaces()) {
        // keys() returns a copy, so entries can be removed during the loop. The sweep runs only at
        // the limit; while there is room, idle servers stay.
        for (const QString &idle : clientLsps.keys()) {
            if (clientLsps.value(idle).lastUse.hasExpired(kClientLspIdleMs))
                dropClientLsp(idle);
        }
    }
    // Counted again because the sweep may have made room. With a limit of 2, a third folder is
    // refused if both others were used within the last minute, and fits if one has been idle for
    // 61 seconds. A limit of 0 or less refuses every new folder.
    if (clientLsps.size() >= PrefRuntime::maxRemoteLspWorkspaces()) {
        *refusal = error(request, 503, "Service Unavailable", QStringLiteral("capability_unavailable"),
                         QStringLiteral("The host serves language servers for %1 client folders at most.")
                             .arg(qMax(0, PrefRuntime::maxRemoteLspWorkspaces())));
        return nullptr;
    }
    // Made without a parent, since the deleter below owns it. It opens the client's folder apart
    // from the workspace the host has open.
    auto *workspace = new WorkspaceService(nullptr);
    WorkspaceHandle handle;
    handle.scheme = WorkspaceScheme::Local;
    handle.path = root;
    const WorkspaceOpenResult opened = workspace->openLocal(handle);
    if (!opened.ok || !workspace->hasCapability(WorkspaceCapability::Lsp)) {
        // Nothing owns the workspace yet at this point, so it is deleted by hand before the
        // refusal.
        delete workspace;
        *refusal = opened.ok ? error(request, 503, "Service Unavailable", QStringLiteral("capability_unavailable"),
                                     QStringLiteral("Workspace does not provide language servers."))
                             : error(request, 409, "Conflict", QStringLiteral("workspace_required"), opened.message);
        return nullptr;
    }
    auto *lsp = new LspManager(workspace);
    // Gone on their own thread, servers first; at once when the last holder is there.
    std::shared_ptr<void> owner(nullptr, [lsp, workspace](void *) {
        // The shared pointer holds null and serves only for its deleter, which runs once when the
        // last copy goes, even for a null pointer. The manager was built on the workspace and so
        // has to go before it.
        if (QThread::currentThread() == lsp->thread()) {
            delete lsp;
            delete workspace;
            return;
        }
        // Deferred deletions on one thread are handled in the order they were posted, so these two
        // lines must keep theirs.
        lsp->deleteLater();
        workspace->deleteLater();
    });
    // The map's copy of owner keeps the servers alive once the local one goes out of scope.
    ClientLsp held{workspace, lsp, owner, {}};
    held.lastUse.start();
    clientLsps.insert(root, held);
    if (hold)
        *hold = owner;
    *fresh = true;
    return lsp;
}

// Gives up the map's share in a folder's servers. They end at once if nobody else holds them,
// otherwise with the last holder. A folder that is not in the map is ignored.
void LocalApiServer::dropClientLsp(const QString &root) const
{
    clientLsps.remove(root);
}

// Serves the five language-server actions. Access and permission are settled before lspFor() is
// called, so a refused request never builds a manager or takes a place under the limit.
LocalApiReply LocalApiServer::routeLsp(const LocalHttpRequest &request) const
{
    // The action is what follows the prefix, so "/v1/lsp/apply-edit" gives "apply-edit".
    const QString action = request.path.mid(int(qstrlen("/v1/lsp/")));
    const bool get = action == QLatin1String("snapshot");
    if (!isMethod(request, get ? "GET" : "POST"))
        return methodNotAllowed(request, get ? QStringLiteral("Use GET") : QStringLiteral("Use POST"));
    if (QByteArray refusal = lspAccessError(request); !refusal.isEmpty())
        return LocalApiReply::now(refusal);
    const bool edit = action == QLatin1String("apply-edit");
    if (QByteArray refusal = permissionRefusal(request, edit ? QStringLiteral("fs.write") : QStringLiteral("fs.read"));
        !refusal.isEmpty())
        return LocalApiReply::now(refusal);
    QByteArray refusal;
    bool fresh = false;
    LspManager *lsp = lspFor(request, &refusal, &fresh);
    if (!lsp)
        return LocalApiReply::now(refusal);
    // A client's servers start when it first asks for them.
    if (fresh && action != QLatin1String("ensure"))
        lsp->restartForWorkspace();
    const LocalHttpRequest context = answerContext(request);
    if (get)
        return onThreadOf(lsp, [lsp, context] { return ok(context, lsp->snapshotJson()); });
    if (action == QLatin1String("ensure")) {
        // Restarts the servers whether or not the manager is new, which is why the start for a
        // fresh one above leaves this action out: it would start them twice.
        return onThreadOf(lsp, [lsp, context] {
            lsp->restartForWorkspace();
            return ok(context, lsp->snapshotJson());
        });
    }
    QJsonObject body;
    if (QByteArray refusal = readJsonBody(request, &body); !refusal.isEmpty())
        return LocalApiReply::now(refusal);
    if (action == QLatin1String("sync")) {
        const QString path = text(body, "path");
        if (path.trimmed().isEmpty())
            return badRequest(request, QStringLiteral("invalid_input"), QStringLiteral("path is required"));
        const QString op = text(body, "op");
        static const QStringList ops{QStringLiteral("open"), QStringLiteral("change"), QStringLiteral("save"),
                                     QStringLiteral("close")};
        // Checked before the work is handed over, so that the last branch there can only mean
        // close.
        if (!ops.contains(op))
            return badRequest(request, QStringLiteral("invalid_input"), QStringLiteral("Unknown sync op"));
        if (QByteArray outside = clientPathRefusal(request, path); !outside.isEmpty())
            return LocalApiReply::now(outside);
        const QString content = text(body, "text");
        return onThreadOf(lsp, [lsp, op, path, content, context] {
            if (op == QLatin1String("open"))
                lsp->documentOpened(path, content);
            else if (op == QLatin1String("change"))
                lsp->documentChanged(path, content);
            else if (op == QLatin1String("save"))
                lsp->documentSaved(path, content);
            else
                lsp->documentClosed(path);
            return ok(context, QJsonObject{{QStringLiteral("ok"), true}});
        });
    }
    if (action == QLatin1String("request")) {
        // A request that names no path passes this check and goes to the manager as it is.
        if (QByteArray outside = clientPathRefusal(request, text(body, "path")); !outside.isEmpty())
            return LocalApiReply::now(outside);
        const int timeoutMs =
            qBound(kLspMinTimeoutMs, integer(body, "timeout_ms", kLspDefaultTimeoutMs), kLspMaxTimeoutMs);
        // Answered when the server replies or the time-out passes; the
        // server's thread serves other requests meanwhile.
        return LocalApiReply::whenReady([owner = QPointer<LspManager>(lsp), body, timeoutMs,
                                         context](const LocalApiReply::Answer &answer) {
            // Looked at when the wait begins, not when the request was routed, because the manager
            // may have been deleted in between. The client then gets ok as false in a normal
            // reply.
            if (!owner)
                return answer(ok(context, QJsonObject{{QStringLiteral("ok"), false},
                                                      {QStringLiteral("error"),
                                                       QStringLiteral("LSP manager is not available.")}}));
            owner->invokeRequest(body, timeoutMs, [answer, context](const QJsonObject &reply) {
                answer(ok(context, reply));
            });
        });
    }
    // Only apply-edit is left here. A missing edit reads as an empty object, and the manager
    // decides what that means.
    const QJsonObject workspaceEdit = body.value(QStringLiteral("edit")).toObject();
    return onThreadOf(lsp, [lsp, workspaceEdit, context] {
        int filesChanged = 0;
        QString failure;
        const bool applied = lsp->applyWorkspaceEditPublic(workspaceEdit, &filesChanged, &failure);
        const QJsonObject answer{{QStringLiteral("ok"), applied},
                                 {QStringLiteral("files_changed"), filesChanged},
                                 {QStringLiteral("error"), failure}};
        // A failed edit sends the same fields with status 400, so the client can still read the
        // error and the count.
        return applied ? ok(context, answer) : ok(context, answer, 400, "Bad Request");
    });
}
