/*
 * Declares the helpers the file tools build on: reading path arguments, turning file-operation and
 * path outcomes into tool results, and writing and announcing content. The bus, backend and
 * outcome types appear only by pointer or reference, so forward declarations are enough; a source
 * file that looks inside them needs their own headers.
 */
#pragma once

#include "core/tools/tooldefinition.h"
#include "core/tools/toolresult.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

class EventBus;
class IFileBackend;
struct FileOpResult;
struct PathResolveResult;

// Helpers shared by the workspace file tools.
namespace FsTools {

// 256 * 1024. As an inline constexpr it is one definition shared by every source file that
// includes this header.
inline constexpr int kEventTextLimit = 262144;
// The window for looksBinary(): a NUL at offset 8191 counts, one at 8192 does not.
inline constexpr int kBinarySniffBytes = 8192;

[[nodiscard]] QString posixRelative(const QString &path);
[[nodiscard]] QString requiredPath(const QJsonObject &args, const QString &key);
[[nodiscard]] QString destPath(const QJsonObject &args);

[[nodiscard]] ToolResult fromFileOp(const FileOpResult &result);
[[nodiscard]] ToolResult failResolved(const PathResolveResult &resolved);
[[nodiscard]] ToolResult failEscaped();

// A NUL among the first 8192 bytes.
[[nodiscard]] bool looksBinary(const QByteArray &data);

// The conversation and task a call runs for: "_conversation_id" (else the
// context's) and "_task_id", trimmed.
[[nodiscard]] QString conversationIdOf(const QJsonObject &args, const ToolExecutionContext &ctx);
[[nodiscard]] QString taskIdOf(const QJsonObject &args);

void checkpointLoadedContent(const QJsonObject &args, const ToolExecutionContext &ctx, const QString &absolutePath,
                             const QString &relativePath, const QByteArray &beforeBytes, bool existed);
void publishWritten(EventBus *bus, const QString &path, const QString &absolutePath, qint64 bytesWritten,
                    bool created);
[[nodiscard]] ToolResult atomicWriteFile(IFileBackend *backend, const QString &absolutePath, const QByteArray &bytes,
                                         const ToolExecutionContext &ctx);

} // namespace FsTools
