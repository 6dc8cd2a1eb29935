/*
 * Turns a call's JSON arguments into one run of the directory lister, and the lister's outcome
 * into a tool result. The folder passes through the workspace's path resolution first, so the
 * lister gets only a path that was accepted for reading. Failures past the abort check share one
 * message prefix and carry a status and a code.
 */
#include "core/tools/rivode/rivodelstool.h"

#include "core/tools/rivode/rivodels.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/workspace/workspaceservice.h"

#include <QJsonArray>

namespace {

QString failurePrefix()
{
    return QStringLiteral("Error listing directory: %1");
}

// A value that is absent or not an array gives an empty list, and an item that is not a string
// turns into empty text and is dropped like a blank one: [" *.o ", 5, ""] gives ["*.o"].
QStringList trimmedStrings(const QJsonValue &value)
{
    QStringList out;
    for (const QJsonValue &item : value.toArray()) {
        const QString text = item.toString().trimmed();
        if (!text.isEmpty())
            out.append(text);
    }
    return out;
}

} // namespace

ToolDefinition RivodeLsTool::definition() const
{
    return rivodeFileToolDefinition(QStringLiteral("LS"));
}

ToolResult RivodeLsTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult aborted;
    if (toolShouldAbort(ctx, &aborted))
        return aborted;
    QString directory = firstName(args, {QStringLiteral("target_directory"), QStringLiteral("path")});
    if (directory.isEmpty())
        directory = QStringLiteral(".");

    if (!m_workspace)
        return failForModel(500, QStringLiteral("unavailable"), failurePrefix().arg(QStringLiteral("Workspace missing")));
    const PathResolveResult resolved = m_workspace->resolvePath(directory, PathAccess::Read);
    if (!resolved.ok) {
        const QString detail =
            resolved.message.isEmpty() ? QStringLiteral("%1 does not exist").arg(directory) : resolved.message;
        const QString code = resolved.code.isEmpty() ? QStringLiteral("not_found") : resolved.code;
        return failForModel(code == QLatin1String("path_not_found") ? 404 : 400, code, failurePrefix().arg(detail));
    }
    IFileBackend *backend = m_workspace->fileBackend();
    if (!backend)
        return failForModel(500, QStringLiteral("unavailable"),
                            failurePrefix().arg(QStringLiteral("File backend missing")));

    RivodeLs::Options options;
    // The presence of ignore_globs decides, not its content: an empty ignore_globs still keeps
    // ignore from being read.
    options.ignoreGlobs = args.contains(QStringLiteral("ignore_globs"))
        ? trimmedStrings(args.value(QStringLiteral("ignore_globs")))
        : trimmedStrings(args.value(QStringLiteral("ignore")));
    options.timeBudgetMs = kTimeBudgetMs;
    options.maxOutputChars = kMaxOutputChars;
    options.workspaceRoots = m_workspace->allRoots();
    const RivodeLs::Result listed = RivodeLs::list(backend, resolved.absolutePath, options);
    if (!listed.ok) {
        // The lister tells its failures apart by text alone, so the words "does not exist" choose
        // 404 over 400. Rewording that error in the lister would change the code sent from here.
        const bool missing = listed.error.contains(QLatin1String("does not exist"));
        return failForModel(missing ? 404 : 400, missing ? QStringLiteral("not_found") : QStringLiteral("not_a_directory"),
                            failurePrefix().arg(listed.error));
    }
    // A listing cut short by time or size is still a success; the two flags tell the caller that
    // it is partial.
    ToolResult result = ToolResult::success(QJsonObject{
        {QStringLiteral("path"), resolved.relativePath},
        {QStringLiteral("timed_out"), listed.timedOut},
        {QStringLiteral("truncated"), listed.truncated},
    });
    attachResultForModel(&result, listed.text);
    return result;
}
