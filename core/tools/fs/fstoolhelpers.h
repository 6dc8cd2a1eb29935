#pragma once

#include "core/tools/tooldefinition.h"
#include "core/tools/toolresult.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/pendingwritesstore.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

class EventBus;
class PendingWritesStore;
class WorkspaceService;
struct FileIoResult;
struct FileOpResult;
struct PathResolveResult;
enum class PathAccess;

// Helpers shared by the workspace file tools.
namespace FsTools {

inline constexpr int kEventTextLimit = 262144;
inline constexpr int kBinarySniffBytes = 8192;
// The largest file the editing tools load.
inline constexpr qint64 kEditSizeCap = 33554432;

// A message in the file tools' translation context.
[[nodiscard]] QString tr(const char *text);

// The common part of a file tool's definition; it needs a workspace with
// file access.
[[nodiscard]] ToolDefinition toolDefinition(const QString &name, const QString &description, const QString &category,
                                            const QString &permission, const QString &capability, int timeoutMs);

[[nodiscard]] QString posixRelative(const QString &path);

// The paths a listing of one folder gives its entries, relative to the
// root: an entry straight in the folder is the folder's path and its name,
// others (links resolved elsewhere) their own.
class ListedPaths {
public:
    ListedPaths(const QString &root, const QString &folderAbsolute, const QString &folderRelative);
    [[nodiscard]] bool isDirect(const FileListEntry &entry) const;
    [[nodiscard]] QString path(const FileListEntry &entry) const;

private:
    QString m_root;
    QString m_folderPrefix;
    QString m_relativePrefix;
    bool m_underRoot = true;
};
[[nodiscard]] QString requiredPath(const QJsonObject &args, const QString &key);
[[nodiscard]] QString destPath(const QJsonObject &args);
// A number argument clamped to [low, high]; the fallback when it is no number.
[[nodiscard]] int boundedInt(const QJsonObject &args, const QString &key, int fallback, int low, int high);
[[nodiscard]] bool boolArg(const QJsonObject &args, const QString &key, bool fallback);

[[nodiscard]] ToolResult fromFileOp(const FileOpResult &result);
[[nodiscard]] ToolResult failResolved(const PathResolveResult &resolved);
[[nodiscard]] ToolResult failEscaped();
[[nodiscard]] ToolResult failNoBackend();
// A failed backend read or write; "io_error" when it gave no code.
[[nodiscard]] ToolResult failIo(const FileIoResult &io);
// Bytes that open with a UTF-16 byte-order mark.
[[nodiscard]] ToolResult failUtf16Bom();

// True, with the failure, when a call must end before any work: it was
// cancelled or timed out, or there is no workspace.
[[nodiscard]] bool cannotStart(const ToolExecutionContext &ctx, const WorkspaceService *workspace,
                               ToolResult *failure);
// Resolves `path` in the workspace and refuses it when a link on the way,
// the last one included, leads out of the root. False, with the failure,
// when it may not be touched.
[[nodiscard]] bool resolveInside(const WorkspaceService *workspace, const QString &path, PathAccess access,
                                 PathResolveResult *resolved, ToolResult *failure);

// Something other than a regular file at a path that exists: a folder, a
// named pipe, a device or a socket. A read of a pipe waits for a writer and a
// device may never end, so every file tool asks this before it opens a path.
// True, with the failure (400 "not_file"), for such a path.
[[nodiscard]] bool refuseNoFile(const FileStat &st, const QString &shownPath, ToolResult *failure);

// A NUL among the first 8192 bytes.
[[nodiscard]] bool looksBinary(const QByteArray &data);

// The bytes of a file to edit, `size` long by its stat; refused, with the
// given messages, past the edit size cap or when binary, and when unreadable
// or UTF-16.
[[nodiscard]] ToolResult readForEdit(IFileBackend *backend, const QString &absolutePath, qint64 size,
                                     const char *tooLargeMessage, const char *binaryMessage, QByteArray *bytes);
// The bytes as text to edit; bytes that are not valid UTF-8 are refused, as
// they would come back as U+FFFD all over the file. `marks`, when given,
// receives every byte-order mark the file begins with, and the text has none
// left: an edit writes them back in front of the new text.
[[nodiscard]] ToolResult decodeForEdit(const QByteArray &bytes, QString *text, QString *marks = nullptr);
// Takes the byte-order marks at the start of `text` out and returns them.
[[nodiscard]] QString takeMarks(QString *text);

// A text file as every edit tool loads it: the staged change when one is
// pending, else the file's bytes. An edit changes `text` only; `marks` go back
// in front of it and every line break outside the edit stays as it was (the
// engines keep them), so no byte outside the edit changes.
struct EditSource {
    // As loaded; a staged text as UTF-8.
    QByteArray bytes;
    QString text;
    QString marks;
    bool staged = false;
    PendingWrite pending;

    // What a review puts back: the state before the first proposed change.
    [[nodiscard]] QString original() const { return staged ? pending.before : withMarks(text); }
    // `edited` with the marks the file began with; shared, not copied, when
    // there are none (a large file is not copied for nothing).
    [[nodiscard]] QString withMarks(const QString &edited) const { return marks.isEmpty() ? edited : marks + edited; }
};
// Loads `absolutePath`, whose stat is `st`, for an edit. A staged text is
// taken as it is; bytes on disk are refused as readForEdit and decodeForEdit
// refuse them.
[[nodiscard]] ToolResult loadForEdit(IFileBackend *backend, const PendingWritesStore *pending,
                                     const QString &absolutePath, const FileStat &st, const char *tooLargeMessage,
                                     const char *binaryMessage, EditSource *source);

// The whole new text of an edited file, to write or to stage.
struct EditedFile {
    QString absolutePath;
    QString relativePath;
    // The text a review puts back (EditSource::original).
    QString original;
    // The byte-order marks and the edited text.
    QString written;
    bool created = false;
    // Members of the caller's own for the event payload.
    QJsonObject extra;
    // The size of the text before when `original` holds only its first
    // kEventTextLimit characters: an edit written at once needs no more of it.
    qsizetype originalSize = -1;
    // The file's bytes as loaded, given up by the caller: the new bytes are
    // encoded into their memory instead of a fresh one.
    QByteArray spare;
};
// Writes the file through a save file, or stages it for review when there
// is a store and the call does not apply at once, and publishes the edit.
// `applied` tells which; a failed write is returned as it is. Success data
// holds `bytes_written`, the size of the bytes written or staged.
[[nodiscard]] ToolResult storeEdit(IFileBackend *backend, PendingWritesStore *pending, EventBus *bus,
                                   EditedFile file, const QJsonObject &args, const ToolExecutionContext &ctx,
                                   bool *applied);

// The conversation and task a call runs for: "_conversation_id" (else the
// context's) and "_task_id", trimmed.
[[nodiscard]] QString conversationIdOf(const QJsonObject &args, const ToolExecutionContext &ctx);
[[nodiscard]] QString taskIdOf(const QJsonObject &args);

// Files the file's state on disk with the call's checkpoint.
void checkpointPath(const QJsonObject &args, const ToolExecutionContext &ctx, WorkspaceService *workspace,
                    const QString &absolutePath);
void checkpointLoadedContent(const QJsonObject &args, const ToolExecutionContext &ctx, const QString &absolutePath,
                             const QString &relativePath, const QByteArray &beforeBytes, bool existed);
// An edit as written ("workspace.file_written") or staged for review
// ("workspace.file_staged"); the payload gains "staged" and the
// "conversation_id" of the agent that made it.
void publishEdit(EventBus *bus, QJsonObject payload, bool staged, const QString &conversationId);
// A write whose earlier text is not carried: the payload says so
// ("before_truncated"), so a review cannot put an empty file back in its place.
void publishWritten(EventBus *bus, const QString &path, const QString &absolutePath, qint64 bytesWritten,
                    bool created, const QString &conversationId);
[[nodiscard]] ToolResult atomicWriteFile(IFileBackend *backend, const QString &absolutePath, const QByteArray &bytes,
                                         const ToolExecutionContext &ctx);
// The same with `size` bytes handed out in pieces by `produce`.
[[nodiscard]] ToolResult atomicWriteFile(IFileBackend *backend, const QString &absolutePath, qint64 size,
                                         const IFileBackend::ByteProducer &produce, const ToolExecutionContext &ctx);

} // namespace FsTools
