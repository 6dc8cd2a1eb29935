#pragma once

#include "core/tools/tooldefinition.h"
#include "core/workspace/workspaceservice.h"

#include <QMutex>
#include <QString>

#include <functional>
#include <memory>

class LspManager;
class QEventLoop;

// The file argument of a language-server tool, resolved and checked.
struct ResolvedWorkspaceFile {
    PathResolveResult resolved;
    // Meaningful only when ok is false.
    ToolResult error;
    bool ok = false;
};

// One language-server request turned into a tool result: shared by the
// waiting call, its timers and the request's callback, which may run on the
// manager's thread after the call has returned.
struct LspWaitState {
    QMutex mutex;
    ToolResult result;
    // Set only while the waiting call may still be inside its loop.
    QEventLoop *loop = nullptr;
    bool done = false;
};
using LspWaitStatePtr = std::shared_ptr<LspWaitState>;

// What the language-server tools share. The manager has no locks: every
// state query and document operation runs on its thread, handed there from
// the calling thread and waited for.
namespace LspTools {

inline constexpr qint64 kMaxDocumentBytes = 2097152;
inline constexpr int kAbortPollMs = 50;
inline constexpr int kDefaultWaitMs = 15000;

// The servers a call asks: a host's client's own, else the tool's. A client's
// call without servers of its own gets none (null), never the host's.
[[nodiscard]] LspManager *managerFor(const ToolExecutionContext &ctx, LspManager *own);

[[nodiscard]] ResolvedWorkspaceFile resolveWorkspaceFile(WorkspaceService *workspace, const QString &path);

// Runs `call` on the manager's thread (at once when the caller is there) and
// waits for it. False when the call was cancelled or ran out of time before
// `call` ran (it then never runs), or when the manager went away first.
[[nodiscard]] bool runOnManagerThread(LspManager *manager, const ToolExecutionContext &ctx,
                                      const std::function<void()> &call);

// Makes sure the servers know the file before a query. `openedHere` is true
// when this call holds the document and must hand it back with
// releaseDocument(); a document that an editor opened is used as it is.
// False, with `error`, when the file could not be read or the call ended
// first (the caller checks the context for the latter).
[[nodiscard]] bool ensureDocumentOpen(LspManager *manager, WorkspaceService *workspace, const QString &absolutePath,
                                      bool *openedHere, QString *error, const ToolExecutionContext &ctx);
// Gives back a document that ensureDocumentOpen() opened; the last tool call
// holding it closes it. Never waits.
void releaseDocument(LspManager *manager, const QString &absolutePath);

// Stores the first result handed to the state and stops its loop; later ones
// are dropped. Any thread.
void completeWait(const LspWaitStatePtr &state, const ToolResult &result);

// Calls `issue`, which starts one request whose callback completes the state,
// and waits in a local event loop on this thread until it does, the call is
// cancelled or past its deadline, or the time-out runs out (504).
[[nodiscard]] ToolResult waitForLsp(const ToolExecutionContext &ctx,
                                    const std::function<void(const LspWaitStatePtr &)> &issue);

// The steps every query on one file shares: abort check, manager check, the
// file resolved, a ready server, the document open, the wait, the document
// handed back whatever the wait returned.
[[nodiscard]] ToolResult runFileQuery(
    LspManager *manager, WorkspaceService *workspace, const QJsonObject &args, const ToolExecutionContext &ctx,
    const std::function<void(const QString &absolutePath, const LspWaitStatePtr &)> &request);

[[nodiscard]] ToolResult managerMissing();
// A request the server did not answer (`error` says why) is a failure, never
// an empty answer.
[[nodiscard]] ToolResult requestFailed(const QString &error);
// The definition fields the language-server tools share.
[[nodiscard]] ToolDefinition lspToolDefinition(const QString &name, const QString &description, int timeoutMs,
                                               bool cancellable);

} // namespace LspTools
