#include "core/tools/fs/fstreetool.h"

#include "core/tools/fs/fsstattool.h"
#include "core/tools/fs/fstoolhelpers.h"
#include "core/tools/tooljsonschema.h"
#include "core/workspace/pathguard.h"
#include "core/workspace/workspaceservice.h"

#ifdef Q_OS_LINUX
#include "core/workspace/localfilebackend.h"
#endif

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

using namespace FsTools;

namespace {
constexpr int kDefaultDepth = 8;
constexpr int kMaxDepth = 32;
constexpr int kDefaultEntries = 2000;
constexpr int kMaxEntries = 10000;

struct TreeWalkState {
    int maxDepth = kDefaultDepth;
    int maxEntries = kDefaultEntries;
    bool includeFiles = true;
    bool includeDirectories = true;
    int entryCount = 0;
    bool truncated = false;
    QString truncatedReason;
    // Only the entry limit ends the whole walk; a depth cut ends one branch.
    bool entriesExhausted = false;
    // Names that are not UTF-8, which no path can name: not in the tree but
    // listed here by their bytes (\xNN where they do not decode).
    QStringList unlisted;
};

QString displayPathOf(const QFileInfo &entry, const QDir &root)
{
    return posixRelative(root.relativeFilePath(entry.absoluteFilePath()));
}

QJsonObject leafNode(QJsonObject node)
{
    node.insert(QStringLiteral("children"), QJsonArray());
    return node;
}

QJsonObject buildTreeNode(const QFileInfo &entry, const QString &displayPath, const QString &root, int depth,
                          TreeWalkState &state, const ToolExecutionContext &ctx, ToolResult &result)
{
    QJsonObject node = statObject(entry, displayPath, root);
    if (!entry.isDir())
        return leafNode(node);
    if (node.value(QStringLiteral("escaped_workspace")).toBool() || PathGuard::isLink(entry))
        return leafNode(node);
    if (depth >= state.maxDepth) {
        const QDir dir(entry.absoluteFilePath());
        if (!dir.entryList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted).isEmpty()) {
            state.truncated = true;
            if (state.truncatedReason.isEmpty())
                state.truncatedReason = QStringLiteral("max_depth");
        }
        return leafNode(node);
    }

    const QDir rootDir(root);
    const QFileInfoList listed = QDir(entry.absoluteFilePath())
                                     .entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot,
                                                    QDir::Name | QDir::DirsFirst);
#ifdef Q_OS_LINUX
    for (const QString &name : LocalFileBackend::undecodableNames(entry.absoluteFilePath(), false)) {
        if (name.endsWith(QLatin1Char('/')) ? state.includeDirectories : state.includeFiles)
            state.unlisted.append(displayPath.isEmpty() ? name : displayPath + QLatin1Char('/') + name);
    }
#endif
    QJsonArray children;
    for (const QFileInfo &child : listed) {
        if (toolShouldAbort(ctx, &result))
            return node;
        if (state.entryCount >= state.maxEntries) {
            state.truncated = true;
            state.truncatedReason = QStringLiteral("max_entries");
            state.entriesExhausted = true;
            break;
        }
        const bool realDirectory = child.isDir() && !PathGuard::isLink(child);
        if (realDirectory ? !state.includeDirectories : !state.includeFiles)
            continue;
        ++state.entryCount;
        const QString childPath = displayPathOf(child, rootDir);
        const QString canonical = child.canonicalFilePath();
        const QString location = QDir::cleanPath(canonical.isEmpty() ? child.absoluteFilePath() : canonical);
        if (!PathGuard::pathInsideRoot(location, root)
            || (PathGuard::isLink(child) && PathGuard::linkEscapesWorkspace(child, root))) {
            QJsonObject escaped = statObject(child, childPath, root);
            escaped.insert(QStringLiteral("escaped_workspace"), true);
            children.append(leafNode(escaped));
            continue;
        }
        children.append(buildTreeNode(child, childPath, root, depth + 1, state, ctx, result));
        if (!result.errorCode.isEmpty())
            return node;
        if (state.entriesExhausted)
            break;
    }
    node.insert(QStringLiteral("children"), children);
    return node;
}
}

ToolDefinition FsTreeTool::definition() const
{
    ToolDefinition d = FsTools::toolDefinition(
        QStringLiteral("fs.tree"),
        QStringLiteral("Return a bounded directory tree inside the workspace"),
        QStringLiteral("workspace"), QStringLiteral("fs.read"), QStringLiteral("read"), 20000);
    d.supportsCancellation = true;
    d.inputSchema = ToolJsonSchema::objectSchema(
        {{QStringLiteral("path"), ToolJsonSchema::stringProp(QStringLiteral("Root directory. Default: ."))},
         {QStringLiteral("max_depth"),
          ToolJsonSchema::integerProp(QStringLiteral("Maximum directory depth from the root node"), 0, kMaxDepth, true)},
         {QStringLiteral("max_entries"),
          ToolJsonSchema::integerProp(QStringLiteral("Maximum child entries to include"), 1, kMaxEntries, true)},
         {QStringLiteral("include_files"), ToolJsonSchema::booleanProp(QStringLiteral("Include files. Default true"))},
         {QStringLiteral("include_directories"),
          ToolJsonSchema::booleanProp(QStringLiteral("Include directories. Default true"))}},
        {}, false);
    d.outputSchema = ToolJsonSchema::objectSchema(
        {{QStringLiteral("tree"), ToolJsonSchema::objectSchema({}, {}, true)},
         {QStringLiteral("entry_count"), ToolJsonSchema::integerProp(QString())},
         {QStringLiteral("truncated"), ToolJsonSchema::booleanProp(QString())},
         {QStringLiteral("truncated_reason"), ToolJsonSchema::stringProp(QString())}},
        {QStringLiteral("tree"), QStringLiteral("truncated")}, true);
    return d;
}

ToolResult FsTreeTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult result;
    if (cannotStart(ctx, m_workspace, &result))
        return result;
    const QJsonValue pathValue = args.value(QStringLiteral("path"));
    const QString path = pathValue.isString() ? pathValue.toString() : QStringLiteral(".");
    PathResolveResult resolved;
    if (!resolveInside(m_workspace, path, PathAccess::Read, &resolved, &result))
        return result;
    const QString root = m_workspace->root();
    const QFileInfo info(resolved.absolutePath);
    if (PathGuard::isLink(info) && PathGuard::linkEscapesWorkspace(info, root))
        return failEscaped();
    if (!info.exists() || !info.isDir())
        return ToolResult::fail(404, QStringLiteral("not_a_directory"), tr("Path is not a directory"));

    TreeWalkState state;
    state.maxDepth = boundedInt(args, QStringLiteral("max_depth"), kDefaultDepth, 0, kMaxDepth);
    state.maxEntries = boundedInt(args, QStringLiteral("max_entries"), kDefaultEntries, 1, kMaxEntries);
    state.includeFiles = boolArg(args, QStringLiteral("include_files"), true);
    state.includeDirectories = boolArg(args, QStringLiteral("include_directories"), true);

    ToolResult walk;
    const QJsonObject tree = buildTreeNode(info, resolved.relativePath, root, 0, state, ctx, walk);
    if (!walk.errorCode.isEmpty())
        return walk;
    QJsonObject data{{QStringLiteral("tree"), tree},
                     {QStringLiteral("entry_count"), state.entryCount},
                     {QStringLiteral("truncated"), state.truncated}};
    if (!state.truncatedReason.isEmpty())
        data.insert(QStringLiteral("truncated_reason"), state.truncatedReason);
    if (!state.unlisted.isEmpty())
        data.insert(QStringLiteral("unlisted_names"), QJsonArray::fromStringList(state.unlisted));
    ToolResult done = ToolResult::success(data, 200);
    done.metadata.truncated = state.truncated;
    return done;
}
