// The explorer's file operations as agent tools: thin adapters over
// FileOperationsService, which resolves, guards, acts and announces.

#include "core/tools/fs/fstoolhelpers.h"
#include "core/tools/fs/fstools.h"
#include "core/tools/tooljsonschema.h"
#include "core/workspace/fileoperationsservice.h"

using namespace FsTools;

namespace {
const QString kSource = QStringLiteral("tool");

ToolDefinition operationDefinition(const QString &name, const QString &description, const QString &category,
                                   const QString &permission, const QString &capability, int timeoutMs,
                                   const QJsonObject &properties)
{
    ToolDefinition d = toolDefinition(name, description, category, permission, capability, timeoutMs);
    d.inputSchema = ToolJsonSchema::objectSchema(properties, {QStringLiteral("path")}, true);
    return d;
}

QJsonObject twoPathProperties(bool withUnique)
{
    QJsonObject properties{
        {QStringLiteral("path"), ToolJsonSchema::stringProp(QStringLiteral("Source path"))},
        {QStringLiteral("to"), ToolJsonSchema::stringProp(QStringLiteral("Destination path"))},
        {QStringLiteral("dest"), ToolJsonSchema::stringProp(QStringLiteral("Alias of to"))},
    };
    if (withUnique)
        properties.insert(QStringLiteral("unique"),
                          ToolJsonSchema::booleanProp(QStringLiteral("If true, pick a unique name on conflict")));
    return properties;
}

ToolResult missingPath()
{
    return ToolResult::fail(400, QStringLiteral("invalid_path"), tr("path is required"));
}

ToolResult missingPaths()
{
    return ToolResult::fail(400, QStringLiteral("invalid_input"), tr("path and to are required"));
}

ToolResult operationsMissing()
{
    return ToolResult::fail(500, QStringLiteral("unavailable"), tr("File operations missing"));
}

using OnePath = FileOpResult (*)(FileOperationsService *, const QString &, const QJsonObject &);
using TwoPaths = FileOpResult (*)(FileOperationsService *, const QString &, const QString &, const QJsonObject &);

ToolResult runOnePath(FileOperationsService *operations, const QJsonObject &args, const ToolExecutionContext &ctx,
                      OnePath op)
{
    ToolResult aborted;
    if (toolShouldAbort(ctx, &aborted))
        return aborted;
    const QString path = requiredPath(args, QStringLiteral("path"));
    if (path.isEmpty())
        return missingPath();
    if (!operations)
        return operationsMissing();
    return fromFileOp(op(operations, path, args));
}

ToolResult runTwoPaths(FileOperationsService *operations, const QJsonObject &args, const ToolExecutionContext &ctx,
                       TwoPaths op)
{
    ToolResult aborted;
    if (toolShouldAbort(ctx, &aborted))
        return aborted;
    const QString path = requiredPath(args, QStringLiteral("path"));
    const QString to = destPath(args);
    if (path.isEmpty() || to.isEmpty())
        return missingPaths();
    if (!operations)
        return operationsMissing();
    return fromFileOp(op(operations, path, to, args));
}

FileOperationsService::ConflictPolicy policyOf(const QJsonObject &args)
{
    return boolArg(args, QStringLiteral("unique"), false) ? FileOperationsService::ConflictPolicy::KeepBoth
                                                : FileOperationsService::ConflictPolicy::Fail;
}
}

ToolDefinition FsCreateTool::definition() const
{
    return operationDefinition(QStringLiteral("fs.create"), QStringLiteral("Create an empty file inside the workspace."),
                               QStringLiteral("file"), QStringLiteral("fs.write"), QStringLiteral("write"), 15000,
                               {{QStringLiteral("path"), ToolJsonSchema::stringProp(QStringLiteral("File path to create"))}});
}

ToolResult FsCreateTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    return runOnePath(m_operations, args, ctx, [](FileOperationsService *ops, const QString &path, const QJsonObject &) {
        return ops->createFile(path, kSource);
    });
}

ToolDefinition FsMkdirTool::definition() const
{
    return operationDefinition(QStringLiteral("fs.mkdir"),
                               QStringLiteral("Create a directory inside the workspace (mkdir -p)."),
                               QStringLiteral("workspace"), QStringLiteral("fs.write"), QStringLiteral("write"), 15000,
                               {{QStringLiteral("path"), ToolJsonSchema::stringProp(QStringLiteral("Directory path to create"))}});
}

ToolResult FsMkdirTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    return runOnePath(m_operations, args, ctx, [](FileOperationsService *ops, const QString &path, const QJsonObject &) {
        return ops->createDirectory(path, kSource);
    });
}

ToolDefinition FsRenameTool::definition() const
{
    return operationDefinition(QStringLiteral("fs.rename"),
                               QStringLiteral("Rename or move a file or directory. Input: path, to."),
                               QStringLiteral("file"), QStringLiteral("fs.write"), QStringLiteral("write"), 30000,
                               twoPathProperties(false));
}

ToolResult FsRenameTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    return runTwoPaths(m_operations, args, ctx,
                       [](FileOperationsService *ops, const QString &path, const QString &to, const QJsonObject &) {
                           return ops->renamePath(path, to, kSource);
                       });
}

ToolDefinition FsCopyTool::definition() const
{
    return operationDefinition(QStringLiteral("fs.copy"),
                               QStringLiteral("Copy a file or directory. Input: path, to. Optional unique=true."),
                               QStringLiteral("file"), QStringLiteral("fs.write"), QStringLiteral("write"), 60000,
                               twoPathProperties(true));
}

ToolResult FsCopyTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    return runTwoPaths(m_operations, args, ctx,
                       [](FileOperationsService *ops, const QString &path, const QString &to, const QJsonObject &a) {
                           return ops->copyPath(path, to, policyOf(a), kSource);
                       });
}

ToolDefinition FsMoveTool::definition() const
{
    return operationDefinition(QStringLiteral("fs.move"),
                               QStringLiteral("Move a file or directory. Input: path, to. Optional unique=true."),
                               QStringLiteral("file"), QStringLiteral("fs.write"), QStringLiteral("write"), 30000,
                               twoPathProperties(true));
}

ToolResult FsMoveTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    return runTwoPaths(m_operations, args, ctx,
                       [](FileOperationsService *ops, const QString &path, const QString &to, const QJsonObject &a) {
                           return ops->movePath(path, to, policyOf(a), kSource);
                       });
}

ToolDefinition FsDeleteTool::definition() const
{
    return operationDefinition(
        QStringLiteral("fs.delete"), QStringLiteral("Delete a file or directory. Moves to Recycle Bin unless permanent=true."),
        QStringLiteral("file"), QStringLiteral("fs.delete"), QStringLiteral("delete"), 30000,
        {{QStringLiteral("path"), ToolJsonSchema::stringProp(QStringLiteral("Path to delete"))},
         {QStringLiteral("permanent"), ToolJsonSchema::booleanProp(QStringLiteral("If true, skip Recycle Bin"))}});
}

ToolResult FsDeleteTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    return runOnePath(m_operations, args, ctx, [](FileOperationsService *ops, const QString &path, const QJsonObject &a) {
        return ops->removePath(path, boolArg(a, QStringLiteral("permanent"), false), kSource);
    });
}
