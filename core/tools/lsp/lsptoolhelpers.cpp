/*
 * Carries a tool call from its arguments to a finished language server request. runFileQuery is
 * the main path: it resolves the path, asks on the manager's thread whether a server is ready,
 * makes sure the document is open, sends the request, waits, and then gives up its hold on the
 * document. Manager state is reached through runOnManagerThread, and holds are counted per
 * document so that overlapping calls share one opening. waitForLsp turns the asynchronous reply
 * into a blocking result through a mutex-guarded state that the first finisher, be it reply,
 * timeout or abort, settles.
 */
#include "core/tools/lsp/lsptoolhelpers.h"

#include "core/lsp/lspmanager.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/pathguard.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutexLocker>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <climits>

namespace {

// One call carried to the manager's thread. The caller gives up only while
// the call has not run, so nothing happens behind a call that reported failure.
struct HandOver {
    // Held for the whole time the call runs, so a caller that wants to give up blocks until the
    // call is over and then sees `done`.
    QMutex mutex;
    bool abandoned = false;
    bool done = false;
    // Released by the ticket's destructor, not by the call itself. It means "run or dropped";
    // `done` tells which.
    QSemaphore ready;
};

// Wakes the waiting caller when the queued call is dropped unrun (its
// receiver destroyed) as well as when it has run.
struct HandOverTicket {
    explicit HandOverTicket(std::shared_ptr<HandOver> handOver) : handOver(std::move(handOver)) {}
    ~HandOverTicket() { handOver->ready.release(); }
    // A copy would release the semaphore a second time when destroyed. The queued call shares one
    // ticket through a shared_ptr instead.
    HandOverTicket(const HandOverTicket &) = delete;
    HandOverTicket &operator=(const HandOverTicket &) = delete;
    std::shared_ptr<HandOver> handOver;
};

// The documents the tools opened, per manager, with the number of calls
// holding each; touched only on the manager's thread. A child of the
// manager, so it goes with it.
class ToolDocumentHolds final : public QObject {
public:
    explicit ToolDocumentHolds(QObject *parent) : QObject(parent) { setObjectName(name()); }
    static QString name() { return QStringLiteral("vorlex_lsp_tool_document_holds"); }

    // Finds the holder by object name among the manager's direct children, or creates it on first
    // use. The lookup asks for a plain QObject because this class has no Q_OBJECT macro, so the
    // cast relies on no other child bearing that name. Call it on the manager's thread: a QObject
    // child must be created in its parent's thread.
    static ToolDocumentHolds *of(LspManager *manager)
    {
        if (QObject *found = manager->findChild<QObject *>(name(), Qt::FindDirectChildrenOnly))
            return static_cast<ToolDocumentHolds *>(found);
        return new ToolDocumentHolds(manager);
    }

    struct Hold {
        int count = 0;
        // The opening the tools made; an editor that opens the file meanwhile owns it after.
        quint64 generation = 0;
    };
    // Keyed by the manager's canonical path, so different spellings of one file that it maps
    // together share a hold.
    QHash<QString, Hold> holds;
};

ToolResult timedOut()
{
    return ToolResult::fail(504, QStringLiteral("timeout"), QStringLiteral("LSP request timed out"));
}

// At most one byte past the cap, so that a longer file is seen as such.
bool readDocument(WorkspaceService *workspace, const QString &absolutePath, QByteArray *bytes, QString *error)
{
    IFileBackend *backend = workspace ? workspace->fileBackend() : nullptr;
    // A backend, when present, does the reading, so the text comes from where the workspace keeps
    // its files; QFile is used only without one.
    if (backend) {
        const FileIoResult read = backend->read(absolutePath, 0, LspTools::kMaxDocumentBytes + 1);
        if (!read.ok) {
            *error = read.message;
            return false;
        }
        *bytes = read.data;
        return true;
    }
    QFile file(absolutePath);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    *bytes = file.read(LspTools::kMaxDocumentBytes + 1);
    return true;
}

} // namespace

namespace LspTools {

// The context's manager wins over the tool's own. When the context names a client root but brings
// no manager, the result is null and not `own`, so the call fails with managerMissing() instead of
// asking a manager that was not supplied for that root.
LspManager *managerFor(const ToolExecutionContext &ctx, LspManager *own)
{
    if (ctx.lsp)
        return ctx.lsp;
    return ctx.clientRoot.isEmpty() ? own : nullptr;
}

ToolResult managerMissing()
{
    return ToolResult::fail(503, QStringLiteral("lsp_unavailable"), QStringLiteral("LSP manager missing"));
}

// Sorts failures by their text: an error containing "timed out", in exactly that letter case,
// gives 504 and lsp_timeout, anything else 502 and lsp_request_failed. Rewording the manager's
// timeout message would change the code callers see.
ToolResult requestFailed(const QString &error)
{
    const bool late = error.contains(QLatin1String("timed out"));
    return ToolResult::fail(late ? 504 : 502, late ? QStringLiteral("lsp_timeout") : QStringLiteral("lsp_request_failed"),
                            QStringLiteral("Language server request failed: %1").arg(error));
}

// Fills what the LSP tools have in common: read permission on files and no declared effects. The
// schemas are left for the caller to set.
ToolDefinition lspToolDefinition(const QString &name, const QString &description, int timeoutMs, bool cancellable)
{
    ToolDefinition d;
    d.name = name;
    d.description = description;
    d.version = 1;
    d.category = QStringLiteral("lsp");
    d.requiredPermissions = {QStringLiteral("fs.read")};
    d.capabilities = {QStringLiteral("read")};
    d.requiredWorkspaceCapabilities = {QStringLiteral("lsp")};
    d.defaultTimeoutMs = timeoutMs;
    d.supportsCancellation = cancellable;
    d.effects = {};
    return d;
}

// Turns a path argument into an existing regular file the workspace allows, or an error ready to
// return. `ok` is set only after the last check, so callers test it first and return `error`
// otherwise.
ResolvedWorkspaceFile resolveWorkspaceFile(WorkspaceService *workspace, const QString &path)
{
    ResolvedWorkspaceFile out;
    if (!workspace) {
        out.error = ToolResult::fail(500, QStringLiteral("unavailable"), QStringLiteral("Workspace missing"));
        return out;
    }
    out.resolved = workspace->resolvePath(path, PathAccess::Read);
    if (!out.resolved.ok) {
        const bool missing = out.resolved.code == QLatin1String("path_not_found")
            || out.resolved.code == QLatin1String("not_found");
        out.error = ToolResult::fail(missing ? 404 : 400, out.resolved.code, out.resolved.message);
        return out;
    }
    const QString absolutePath = out.resolved.absolutePath;
    IFileBackend *backend = workspace->fileBackend();
    // The root and link checks apply to local files, and a missing backend counts as local. For a
    // remote backend only the resolver's verdict and the stat below decide.
    if (!backend || !backend->isRemote()) {
        // Judged against the root that holds the file: the resolver also
        // accepts files in the extra workspace folders.
        const QString owner = PathGuard::owningRoot(absolutePath, workspace->allRoots());
        if (owner.isEmpty() || PathGuard::crossesEscapingLink(absolutePath, owner, true)) {
            out.error = ToolResult::fail(400, QStringLiteral("path_outside_workspace"),
                                         QStringLiteral("Path escapes the workspace root"));
            return out;
        }
    }
    bool regularFile = false;
    if (backend) {
        const FileStat stat = backend->stat(absolutePath);
        regularFile = stat.exists && stat.isFile;
    } else {
        const QFileInfo info(absolutePath);
        regularFile = info.exists() && info.isFile();
    }
    if (!regularFile) {
        out.error = ToolResult::fail(404, QStringLiteral("not_found"), QStringLiteral("File not found"));
        return out;
    }
    out.ok = true;
    return out;
}

// Runs `call` on the manager's thread and blocks until it is over. True means it ran to its end;
// false means it did not run and never will, so callers may let it write to their locals by
// reference.
bool runOnManagerThread(LspManager *manager, const ToolExecutionContext &ctx, const std::function<void()> &call)
{
    // Queuing to the current thread and then waiting would stall until the context stops the call,
    // so it is run directly.
    if (QThread::currentThread() == manager->thread()) {
        call();
        return true;
    }
    auto handOver = std::make_shared<HandOver>();
    auto ticket = std::make_shared<HandOverTicket>(handOver);
    QMetaObject::invokeMethod(
        manager,
        [ticket, call] {
            QMutexLocker lock(&ticket->handOver->mutex);
            if (ticket->handOver->abandoned)
                return;
            call();
            ticket->handOver->done = true;
        },
        Qt::QueuedConnection);
    // Leaves the queued call as the only owner of the ticket. If this reference stayed, the
    // semaphore would not be released and the loop below could end only by cancellation or
    // timeout.
    ticket.reset();
    while (!handOver->ready.tryAcquire(1, kAbortPollMs)) {
        if (!ctx.isCancelled() && !ctx.isTimedOut())
            continue;
        QMutexLocker lock(&handOver->mutex);
        if (handOver->done)
            return true;
        // Set under the mutex, so the queued call either has finished before this point or finds
        // the flag and returns without doing anything.
        handOver->abandoned = true;
        return false;
    }
    QMutexLocker lock(&handOver->mutex);
    return handOver->done;
}

// Makes the document known to the manager in two trips to its thread, with the file read in
// between. `openedHere` set to true means this call took a hold and owes one releaseDocument(); it
// stays false for a document an editor has open, and on failure.
bool ensureDocumentOpen(LspManager *manager, WorkspaceService *workspace, const QString &absolutePath,
                        bool *openedHere, QString *error, const ToolExecutionContext &ctx)
{
    *openedHere = false;
    if (!manager) {
        *error = QStringLiteral("LSP manager missing");
        return false;
    }
    const QString interrupted = QStringLiteral("LSP manager did not answer");
    // Another tool call's hold is shared; an editor's document is used as it is.
    bool open = false;
    if (!runOnManagerThread(manager, ctx, [&] {
            ToolDocumentHolds *holds = ToolDocumentHolds::of(manager);
            const QString key = manager->canonicalDocPath(absolutePath);
            if (const auto it = holds->holds.find(key); it != holds->holds.end()) {
                ++it->count;
                *openedHere = true;
                open = true;
            } else {
                open = manager->isDocumentOpen(key);
            }
        })) {
        *error = interrupted;
        return false;
    }
    if (open)
        return true;

    // Read here, never on the manager's thread.
    QByteArray bytes;
    if (!readDocument(workspace, absolutePath, &bytes, error))
        return false;
    // The extra byte tells a file of exactly the limit, which is sent whole, from a longer one,
    // which is cut and flagged.
    const bool truncated = bytes.size() > kMaxDocumentBytes;
    if (truncated)
        bytes.truncate(kMaxDocumentBytes);
    const QString text = QString::fromUtf8(bytes);

    // Everything is tested again, because another call or an editor may have opened the file
    // during the read. Opening it blindly would replace their document and its generation.
    if (!runOnManagerThread(manager, ctx, [&] {
            ToolDocumentHolds *holds = ToolDocumentHolds::of(manager);
            const QString key = manager->canonicalDocPath(absolutePath);
            if (const auto it = holds->holds.find(key); it != holds->holds.end()) {
                ++it->count;
                *openedHere = true;
            } else if (!manager->isDocumentOpen(key)) {
                manager->documentOpened(key, text, truncated);
                holds->holds.insert(key, {1, manager->documentOpenGeneration(key)});
                *openedHere = true;
            }
        })) {
        *error = interrupted;
        return false;
    }
    return true;
}

// Gives back one hold. With two calls on one file the count goes from 2 to 1 and the document
// stays open; the second release takes it to 0 and may close it.
void releaseDocument(LspManager *manager, const QString &absolutePath)
{
    if (!manager)
        return;
    const auto release = [manager, absolutePath] {
        ToolDocumentHolds *holds = ToolDocumentHolds::of(manager);
        const QString key = manager->canonicalDocPath(absolutePath);
        const auto it = holds->holds.find(key);
        if (it == holds->holds.end())
            return;
        if (--it->count > 0)
            return;
        // Copied before the erase, which invalidates the iterator.
        const quint64 generation = it->generation;
        holds->holds.erase(it);
        // Closed by someone else, or opened again by an editor: not ours to close.
        if (manager->documentOpenGeneration(key) == generation)
            manager->documentClosed(key);
    };
    if (QThread::currentThread() == manager->thread())
        release();
    else
        QMetaObject::invokeMethod(manager, release, Qt::QueuedConnection);
}

// The first result wins and later ones are dropped, so a reply that comes after a timeout cannot
// change what the caller was given.
void completeWait(const LspWaitStatePtr &state, const ToolResult &result)
{
    QMutexLocker lock(&state->mutex);
    if (state->done)
        return;
    state->done = true;
    state->result = result;
    // Queued, so it is safe from any thread; the loop drops it if it is gone.
    if (state->loop)
        QMetaObject::invokeMethod(state->loop, &QEventLoop::quit, Qt::QueuedConnection);
}

// Sends a request through `issue` and blocks until something completes the state. The state is
// shared because a reply callback may outlive this call, while the loop lives on this stack and
// must be detached before it returns.
ToolResult waitForLsp(const ToolExecutionContext &ctx, const std::function<void(const LspWaitStatePtr &)> &issue)
{
    auto state = std::make_shared<LspWaitState>();
    QEventLoop loop;
    {
        QMutexLocker lock(&state->mutex);
        state->loop = &loop;
    }
    issue(state);
    // The reply may already have come while `issue` ran; the loop is then not entered. One that
    // comes between this check and exec() is not lost, since its queued quit is handled once the
    // loop runs.
    bool answered = false;
    {
        QMutexLocker lock(&state->mutex);
        answered = state->done;
        if (answered)
            state->loop = nullptr;
    }
    if (!answered) {
        QTimer timeout;
        timeout.setSingleShot(true);
        timeout.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timeout, &QTimer::timeout, &loop, [state] { completeWait(state, timedOut()); });
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [state, ctx] {
            ToolResult stopped;
            if (toolShouldAbort(ctx, &stopped))
                completeWait(state, stopped);
        });
        const qint64 remaining = ctx.remainingMs();
        poll.start(kAbortPollMs);
        // A negative remainder means the default wait. Otherwise the time is held between one poll
        // interval and INT_MAX, so a remainder of 0 still waits one interval.
        timeout.start(remaining < 0 ? kDefaultWaitMs : int(std::clamp<qint64>(remaining, kAbortPollMs, INT_MAX)));
        loop.exec();
        // Under the mutex, a late completeWait either finished before this or sees `done`, and so
        // cannot touch the loop once it is destroyed.
        QMutexLocker lock(&state->mutex);
        state->done = true;
        state->loop = nullptr;
    }
    QMutexLocker lock(&state->mutex);
    // A result that is neither ok nor carries an error code means the loop ended without an
    // answer, which is reported as a timeout.
    if (state->result.ok || !state->result.errorCode.isEmpty())
        return state->result;
    return timedOut();
}

ToolResult runFileQuery(LspManager *manager, WorkspaceService *workspace, const QJsonObject &args,
                        const ToolExecutionContext &ctx,
                        const std::function<void(const QString &absolutePath, const LspWaitStatePtr &)> &request)
{
    ToolResult stopped;
    if (toolShouldAbort(ctx, &stopped))
        return stopped;
    if (!manager)
        return managerMissing();
    const ResolvedWorkspaceFile file =
        resolveWorkspaceFile(workspace, args.value(QStringLiteral("path")).toString());
    if (!file.ok)
        return file.error;
    const QString absolutePath = file.resolved.absolutePath;
    bool ready = false;
    // If the check did not run, the reason for stopping is returned when there is one, and
    // otherwise a 503. Readiness is settled before the document is opened, so no file is read for
    // a server that cannot answer.
    if (!runOnManagerThread(manager, ctx, [&] { ready = manager->hasReadyClientForPath(absolutePath); })) {
        (void)toolShouldAbort(ctx, &stopped);
        return stopped.errorCode.isEmpty() ? ToolResult::fail(503, QStringLiteral("lsp_unavailable"),
                                                              QStringLiteral("LSP manager did not answer"))
                                           : stopped;
    }
    if (!ready)
        return ToolResult::fail(503, QStringLiteral("lsp_unavailable"),
                                QStringLiteral("No ready language server for this file"));
    bool openedHere = false;
    QString error;
    if (!ensureDocumentOpen(manager, workspace, absolutePath, &openedHere, &error, ctx)) {
        if (toolShouldAbort(ctx, &stopped))
            return stopped;
        return ToolResult::fail(500, QStringLiteral("io_error"), error);
    }
    // The document has to stay open while the request is pending, so the hold is given back only
    // after the wait, whether it ended in an answer, a timeout or a cancellation.
    const ToolResult result = waitForLsp(ctx, [&](const LspWaitStatePtr &state) { request(absolutePath, state); });
    if (openedHere)
        releaseDocument(manager, absolutePath);
    return result;
}

} // namespace LspTools
