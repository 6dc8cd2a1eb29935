#include "core/tools/fs/fswriteatomictool.h"

#include "core/tools/fs/fstoolhelpers.h"
#include "core/tools/toolarguments.h"
#include "core/tools/tooljsonschema.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"

ToolDefinition FsWriteAtomicTool::definition() const
{
    ToolDefinition d = FsTools::toolDefinition(
        QStringLiteral("fs.write_atomic"),
        QStringLiteral("Write a UTF-8 file using QSaveFile so the target is replaced only after a successful flush. "
                       "Best-effort atomicity on the same volume; not a crash-proof transaction on every filesystem."),
        QStringLiteral("file"), QStringLiteral("fs.write"), QStringLiteral("write"), 30000);
    d.supportsCancellation = true;
    d.inputSchema = ToolJsonSchema::objectSchema(
        {{QStringLiteral("path"), ToolJsonSchema::stringProp(QStringLiteral("File path inside the workspace"))},
         {QStringLiteral("content"), ToolJsonSchema::stringProp(QStringLiteral("UTF-8 file content"))},
         {QStringLiteral("contents"), ToolJsonSchema::stringProp(QStringLiteral("Alias for content (Rivode Write naming)"))},
         {QStringLiteral("apply"),
          ToolJsonSchema::booleanProp(QStringLiteral("Ignored on atomic write; accepted for Write compatibility"))}},
        {QStringLiteral("path"), QStringLiteral("content")}, false);
    d.outputSchema = ToolJsonSchema::objectSchema(
        {{QStringLiteral("path"), ToolJsonSchema::stringProp(QString())},
         {QStringLiteral("bytes_written"), ToolJsonSchema::integerProp(QString())},
         {QStringLiteral("replaced"), ToolJsonSchema::booleanProp(QString())},
         {QStringLiteral("created"), ToolJsonSchema::booleanProp(QString())}},
        {QStringLiteral("path"), QStringLiteral("bytes_written")}, true);
    return d;
}

ToolResult FsWriteAtomicTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult stopped;
    if (FsTools::cannotStart(ctx, m_workspace, &stopped))
        return stopped;
    PathResolveResult resolved;
    if (!FsTools::resolveInside(m_workspace, args.value(QStringLiteral("path")).toString(), PathAccess::Write, &resolved, &stopped))
        return stopped;
    IFileBackend *backend = m_workspace->fileBackend();
    if (!backend)
        return FsTools::failNoBackend();
    const FileStat before = backend->stat(resolved.absolutePath);
    // A folder is the backend's to refuse, as it refuses every write onto one.
    if (!before.isDir && FsTools::refuseNoFile(before, resolved.relativePath, &stopped))
        return stopped;
    const bool replaced = before.exists && before.isFile;

    // The text goes from the arguments' storage to the file in pieces: a
    // large one is not copied on the way, nor encoded once more to learn its
    // length beforehand.
    QString key = QStringLiteral("content");
    bool empty = !ToolArguments::hasText(args, key);
    if (empty && args.contains(QStringLiteral("contents"))) {
        key = QStringLiteral("contents");
        empty = !ToolArguments::hasText(args, key);
    }
    qint64 size = 0;
    const IFileBackend::ByteProducer produce = [&args, &key, &size, empty](const auto &put) {
        return empty || ToolArguments::putUtf8String(args, key, [&](const char *data, qint64 length) {
                   size += length;
                   return put(data, length);
               });
    };

    const ToolResult written = FsTools::atomicWriteFile(backend, resolved.absolutePath, -1, produce, ctx);
    if (!written.ok)
        return written;
    FsTools::publishWritten(m_bus, resolved.relativePath, resolved.absolutePath, size, !replaced,
                            FsTools::conversationIdOf(args, ctx));
    return ToolResult::success(QJsonObject{{QStringLiteral("path"), resolved.relativePath},
                                           {QStringLiteral("bytes_written"), size},
                                           {QStringLiteral("replaced"), replaced},
                                           {QStringLiteral("created"), !replaced},
                                           {QStringLiteral("atomic"), true}},
                               200);
}
