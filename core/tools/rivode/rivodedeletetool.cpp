#include "core/tools/rivode/rivodeedittools.h"

#include "core/app/filebackendpaths.h"
#include "core/checkpoints/agentcheckpointstore.h"
#include "core/tools/fs/fileoperationlock.h"
#include "core/tools/fs/fstoolhelpers.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/workspace/agentwritescope.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>

namespace {

ToolResult notFound(const QString &path)
{
    return failForModel(404, QStringLiteral("file_not_found"), QStringLiteral("File not found: %1").arg(path));
}

// The entry the path names with its last component not followed, so that a
// link is seen as a link; the resolved path when there is no such component.
FileStat statEntry(WorkspaceService *workspace, IFileBackend *backend, const QString &path,
                   const QString &resolvedPath)
{
    const QString cleaned = QDir::cleanPath(QDir::fromNativeSeparators(path));
    const qsizetype slash = cleaned.lastIndexOf(QLatin1Char('/'));
    const QString name = cleaned.mid(slash + 1);
    if (slash != 0 && !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")) {
        const PathResolveResult parent =
            workspace->resolvePath(slash < 0 ? QStringLiteral(".") : cleaned.left(slash), PathAccess::Write);
        if (parent.ok) {
            const FileStat entry = backend->stat(fileBackendJoin(parent.absolutePath, name));
            if (entry.isSymlink)
                return entry;
        }
    }
    return backend->stat(resolvedPath);
}

bool containsAny(const QString &text, std::initializer_list<const char *> words)
{
    for (const char *word : words) {
        if (text.contains(QLatin1String(word)))
            return true;
    }
    return false;
}

} // namespace

RivodeDeleteTool::RivodeDeleteTool(WorkspaceService *workspace, FileOperationsService *operations)
    : m_workspace(workspace)
    , m_delete(operations)
{
}

ToolDefinition RivodeDeleteTool::definition() const
{
    return rivodeFileToolDefinition(QStringLiteral("DELETE"));
}

ToolResult RivodeDeleteTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult aborted;
    if (toolShouldAbort(ctx, &aborted))
        return aborted;
    const QString p = rivodePathArg(args);
    if (p.isEmpty())
        return failForModel(400, QStringLiteral("invalid_path"), QStringLiteral("path is required"));

    const FileOperationLock::Guard guard(lockPathFor(m_workspace, p));
    if (!m_workspace)
        return failForModel(500, QStringLiteral("unavailable"), QStringLiteral("Workspace missing"));
    const PathResolveResult resolved = m_workspace->resolvePath(p, PathAccess::Write);
    if (!resolved.ok) {
        // The registry makes this refusal an ask of its own.
        if (resolved.code == QLatin1String(AgentWriteScope::kRefusalCode))
            return ToolResult::fail(403, resolved.code, resolved.message);
        if (resolved.code == QLatin1String("path_outside_workspace"))
            return failForModel(400, QStringLiteral("rejected"),
                                QStringLiteral("File deletion rejected: %1")
                                    .arg(resolved.message.isEmpty() ? QStringLiteral("blocked") : resolved.message));
        if (resolved.code == QLatin1String("not_a_directory"))
            return failForModel(400, resolved.code, resolved.message);
        return notFound(p);
    }
    IFileBackend *backend = m_workspace->fileBackend();
    if (!backend)
        return failForModel(500, QStringLiteral("unavailable"), QStringLiteral("File backend missing"));

    const FileStat st = statEntry(m_workspace, backend, p, resolved.absolutePath);
    // A link is refused before its target could be taken for it: the
    // checkpoint would keep the target and could never bring the link back.
    if (!st.isSymlink && !st.exists)
        return notFound(p);
    if (st.isSymlink)
        return failForModel(400, QStringLiteral("not_file"), QStringLiteral("Path is not a file (symlink): %1").arg(p));
    if (ToolResult refused; FsTools::refuseNoFile(st, p, &refused))
        return failForModel(refused.status, refused.errorCode, refused.errorMessage);
    // Deleted without its content kept, the file could not come back with the turn.
    if (st.size > AgentCheckpointStore::kSnapshotLimit)
        return failForModel(400, QStringLiteral("too_large_to_checkpoint"),
                            QStringLiteral("File is too large to delete with undo (over 5 MiB): %1").arg(p));

    AgentCheckpointStore::instance()->capturePath(conversationIdOf(args, ctx), m_workspace, p, taskIdOf(args));

    QJsonObject copy = args;
    copy.insert(QStringLiteral("path"), p);
    copy.insert(QStringLiteral("permanent"), true);
    ToolResult result = m_delete.execute(copy, ctx);
    if (result.ok) {
        attachResultForModel(&result, QStringLiteral("Successfully deleted file: %1 (%2 bytes)").arg(p, QString::number(st.size)));
        result.data.insert(QStringLiteral("path"), p);
        result.data.insert(QStringLiteral("file_size"), st.size);
        return result;
    }
    if (result.errorCode == QLatin1String("cancelled") || result.errorCode == QLatin1String("timed_out"))
        return result;

    const QString message = result.errorMessage;
    const QString lower = message.toLower();
    const QString code = result.errorCode;
    QString text;
    if (containsAny(lower, {"busy", "being used", "sharing violation", "lock violation", "ebusy"})
        || code == QLatin1String("file_busy"))
        text = QStringLiteral("File is busy: %1").arg(p);
    else if (code == QLatin1String("permission_denied")
             || containsAny(lower, {"permission denied", "access is denied", "eacces", "eperm"}))
        text = QStringLiteral("Permission denied: %1").arg(p);
    else if (code == QLatin1String("not_found") || lower.contains(QLatin1String("not found")))
        text = QStringLiteral("File not found: %1").arg(p);
    else
        text = QStringLiteral("Error deleting file %1: %2").arg(p, message);
    if (text.startsWith(QLatin1String("File not found:")))
        result.status = 404;
    result.errorMessage = text;
    result.error.message = text;
    result.data.insert(QStringLiteral("result_for_model"), text);
    return result;
}
