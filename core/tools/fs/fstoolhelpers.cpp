/*
 * Common ground of the workspace file tools: reading arguments, resolving paths, loading text for
 * an edit, storing the result and reporting it. An edit is loaded through loadForEdit, which
 * prefers a staged change to the disk, and ends in storeEdit, which either writes the file or
 * stages it for review. Failures travel as ToolResult values, or as a bool with the failure in an
 * out parameter, so a caller can hand them on unchanged. The lasting state sits in the backend,
 * the pending store and the checkpoint store; after a successful write the staged entry is cleared
 * and then the event is published.
 */
#include "core/tools/fs/fstoolhelpers.h"

#include "core/checkpoints/agentcheckpointstore.h"
#include "core/events/eventbus.h"
#include "core/prefs/prefruntime.h"
#include "core/text/workspacetext.h"
#include "core/workspace/fileoperationsservice.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/pathguard.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QJsonArray>
#include <QStringEncoder>
#include <QCoreApplication>
#include <QFileInfo>

namespace FsTools {

// Text without a translation in the "FsTools" context comes back as it was passed in.
QString tr(const char *text)
{
    return QCoreApplication::translate("FsTools", text);
}

ToolDefinition toolDefinition(const QString &name, const QString &description, const QString &category,
                              const QString &permission, const QString &capability, int timeoutMs)
{
    ToolDefinition d;
    d.name = name;
    d.description = description;
    d.category = category;
    d.requiredPermissions = {permission};
    d.capabilities = {capability};
    // These two capabilities mark the tool as changing files; with another one `effects` keeps the
    // default of ToolDefinition.
    if (capability == QLatin1String("write") || capability == QLatin1String("delete"))
        d.effects = ToolEffect::WritesFiles;
    d.requiredWorkspaceCapabilities = {QStringLiteral("fs")};
    d.defaultTimeoutMs = timeoutMs;
    return d;
}

QString posixRelative(const QString &path)
{
    QString out = path;
    out.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // "." is the root itself and becomes empty, the form in which ListedPaths expects the root
    // folder.
    return out == QLatin1String(".") ? QString() : out;
}

// The prefixes are built once, with their slash, so a direct entry costs path() a single join. An
// empty relative folder gets no slash, else entries of the root would read "/name". A relative
// path that starts with "@" does not count as under the root, which turns the short way off.
ListedPaths::ListedPaths(const QString &root, const QString &folderAbsolute, const QString &folderRelative)
    : m_root(root)
    , m_folderPrefix(folderAbsolute + QLatin1Char('/'))
    , m_relativePrefix(folderRelative.isEmpty() ? QString() : folderRelative + QLatin1Char('/'))
    , m_underRoot(!folderRelative.startsWith(QLatin1Char('@')))
{
}

// Size, start and end are compared so that no joined string has to be built per entry. With the
// prefix "/w/src/" (7 characters) and the name "a.cpp" (5), the source "/w/src/a.cpp" has 12 and
// matches. A link "a.cpp" that resolves to "/w/lib/b.cpp" has 12 as well but fails on the start.
bool ListedPaths::isDirect(const FileListEntry &entry) const
{
    const QString source = entry.canonicalPath.isEmpty() ? QDir::cleanPath(entry.path) : entry.canonicalPath;
    return m_underRoot && source.size() == m_folderPrefix.size() + entry.name.size()
        && source.startsWith(m_folderPrefix) && source.endsWith(entry.name);
}

QString ListedPaths::path(const FileListEntry &entry) const
{
    if (isDirect(entry))
        return m_relativePrefix + entry.name;
    // The entry is a link resolved elsewhere or the folder is not under the root, so the path is
    // worked out from the real location. It begins with "../" when that location is outside the
    // root.
    const QString source = entry.canonicalPath.isEmpty() ? QDir::cleanPath(entry.path) : entry.canonicalPath;
    return posixRelative(QDir(m_root).relativeFilePath(source));
}

QString requiredPath(const QJsonObject &args, const QString &key)
{
    // Paths come from listings too: a name may end in blanks.
    return args.value(key).toString();
}

QString destPath(const QJsonObject &args)
{
    // "to" wins when both keys are given; an empty "to", or one that is no string, counts as
    // absent.
    const QString to = args.value(QStringLiteral("to")).toString();
    return to.isEmpty() ? args.value(QStringLiteral("dest")).toString() : to;
}

int boundedInt(const QJsonObject &args, const QString &key, int fallback, int low, int high)
{
    const QJsonValue value = args.value(key);
    // The fallback is clamped too, so the result is in range whatever the caller passes. A number
    // sent as a string, such as "50", is no number here.
    if (!value.isDouble())
        return qBound(low, fallback, high);
    // The clamp works on the double, before the cast: 1e12 with a `high` of 2000 gives 2000, while
    // casting 1e12 to int first would be undefined. A fraction is cut off, so 2.9 becomes 2.
    return int(qBound(double(low), value.toDouble(), double(high)));
}

bool boolArg(const QJsonObject &args, const QString &key, bool fallback)
{
    const QJsonValue value = args.value(key);
    // Strings and numbers are not converted: "true" or 1 gives the fallback.
    return value.isBool() ? value.toBool() : fallback;
}

ToolResult fromFileOp(const FileOpResult &result)
{
    if (result.ok)
        return ToolResult::success(result.toJson(), 200);
    return ToolResult::fail(result.code == QLatin1String("not_found") ? 404 : 400, result.code, result.message);
}

ToolResult failResolved(const PathResolveResult &resolved)
{
    // Both codes mean a missing path and become 404; other refusals stay 400, so a caller can tell
    // the two apart by status.
    const bool missing = resolved.code == QLatin1String("path_not_found") || resolved.code == QLatin1String("not_found");
    return ToolResult::fail(missing ? 404 : 400, resolved.code, resolved.message);
}

ToolResult failEscaped()
{
    return ToolResult::fail(400, QStringLiteral("path_outside_workspace"), tr("Path escapes the workspace root"));
}

ToolResult failNoBackend()
{
    return ToolResult::fail(500, QStringLiteral("unavailable"), tr("File backend missing"));
}

ToolResult failIo(const FileIoResult &io)
{
    return ToolResult::fail(500, io.code.isEmpty() ? QStringLiteral("io_error") : io.code, io.message);
}

ToolResult failUtf16Bom()
{
    return ToolResult::fail(400, QStringLiteral("encoding_error"), QString::fromLatin1(RivodeStrReplace::kUtf16BomError));
}

bool cannotStart(const ToolExecutionContext &ctx, const WorkspaceService *workspace, ToolResult *failure)
{
    // The abort is asked first, so a cancelled call reports that even when the workspace is
    // missing as well.
    if (toolShouldAbort(ctx, failure))
        return true;
    if (workspace)
        return false;
    *failure = ToolResult::fail(500, QStringLiteral("unavailable"), tr("Workspace missing"));
    return true;
}

bool resolveInside(const WorkspaceService *workspace, const QString &path, PathAccess access,
                   PathResolveResult *resolved, ToolResult *failure)
{
    *resolved = workspace->resolvePath(path, access);
    if (!resolved->ok) {
        *failure = failResolved(*resolved);
        return false;
    }
    // The program's own files outside the roots were resolved and judged by
    // their real path already; they are open to reading alone, files only
    // (their folders hold other conversations' logs).
    if (resolved->runtimeFile && access == PathAccess::Read && !QFileInfo(resolved->absolutePath).isDir())
        return true;
    // `*resolved` is filled by now and its `ok` is true, so a caller must go by the returned bool
    // and not by `resolved->ok`.
    if (PathGuard::crossesEscapingLink(resolved->absolutePath, workspace->root(), true)) {
        *failure = failEscaped();
        return false;
    }
    return true;
}

bool refuseNoFile(const FileStat &st, const QString &shownPath, ToolResult *failure)
{
    // A path that does not exist is not refused here: a tool that creates files goes on, and one
    // that needs the file has to test `exists` itself.
    if (!st.exists || st.isFile)
        return false;
    const QString kind = st.isDir ? tr("directory") : tr("named pipe, device or socket");
    *failure = ToolResult::fail(400, QStringLiteral("not_file"), tr("Path is not a file (%1): %2").arg(kind, shownPath));
    return true;
}

bool looksBinary(const QByteArray &data)
{
    // The length is bounded by the data because first() must not reach past the end. Empty data
    // holds no NUL and counts as text.
    return QByteArrayView(data).first(qMin<qsizetype>(data.size(), kBinarySniffBytes)).contains('\0');
}

ToolResult readForEdit(IFileBackend *backend, const QString &absolutePath, qint64 size, const char *tooLargeMessage,
                       const char *binaryMessage, QByteArray *bytes)
{
    // The size from the stat is judged before the read, so a file past the cap is not pulled into
    // memory just to be refused.
    if (size > kEditSizeCap)
        return ToolResult::fail(400, QStringLiteral("too_large"), tr(tooLargeMessage));
    const FileIoResult read = backend->read(absolutePath, 0, kEditSizeCap + 1);
    if (!read.ok)
        return failIo(read);
    // The mark is looked for before the NUL: ASCII letters in UTF-16 carry a NUL byte each, and
    // the file would otherwise be reported as binary.
    if (RivodeStrReplace::hasNonUtf8Bom(read.data))
        return failUtf16Bom();
    if (looksBinary(read.data))
        return ToolResult::fail(400, QStringLiteral("is_binary"), tr(binaryMessage));
    *bytes = read.data;
    return ToolResult::success(QJsonObject());
}

ToolResult decodeForEdit(const QByteArray &bytes, QString *text, QString *marks)
{
    QString error;
    *text = RivodeStrReplace::decodeUtf8ForEdit(bytes, &error);
    // `*text` has been assigned already, so a caller must not use it after a failure.
    if (!error.isEmpty())
        return ToolResult::fail(400, QStringLiteral("encoding_error"), error);
    if (marks) {
        // Decoding drops some of the marks and keeps the rest in the text.
        qsizetype count = 0;
        // The marks are counted in the bytes, where none is lost yet. For EF BB BF EF BB BF 41 the
        // loop stops at 41 with a count of 2; takeMarks then clears what decoding left in the
        // text, and two marks are rebuilt for the caller.
        while (QByteArrayView(bytes).sliced(3 * count).startsWith("\xEF\xBB\xBF"))
            ++count;
        (void)takeMarks(text);
        *marks = QString(count, QChar(0xFEFF));
    }
    return ToolResult::success(QJsonObject());
}

QString takeMarks(QString *text)
{
    // Just the run at the start is taken; a U+FEFF further in belongs to the text. A text made of
    // marks alone ends up empty.
    qsizetype count = 0;
    while (count < text->size() && text->at(count) == QChar(0xFEFF))
        ++count;
    const QString marks = text->left(count);
    text->remove(0, count);
    return marks;
}

ToolResult loadForEdit(IFileBackend *backend, const PendingWritesStore *pending, const QString &absolutePath,
                       const FileStat &st, const char *tooLargeMessage, const char *binaryMessage,
                       EditSource *source)
{
    *source = EditSource();
    // A staged text wins over the disk, so a second edit builds on the first proposal instead of
    // dropping it. Neither `st` nor the backend is used on this way.
    if (pending && pending->has(absolutePath)) {
        source->staged = true;
        source->pending = pending->get(absolutePath);
        source->text = pending->contentIfStaged(absolutePath);
        source->bytes = source->text.toUtf8();
        // This has to follow the line that fills `bytes`: those keep the marks, while `text` loses
        // them here.
        source->marks = takeMarks(&source->text);
        return ToolResult::success(QJsonObject());
    }
    const ToolResult read = readForEdit(backend, absolutePath, st.size, tooLargeMessage, binaryMessage, &source->bytes);
    if (!read.ok)
        return read;
    return decodeForEdit(source->bytes, &source->text, &source->marks);
}

namespace {
// `text` as UTF-8 in the memory of `spare` when no one else holds it: a large
// file's new bytes then take pages already in use, not fresh ones.
QByteArray utf8Into(QByteArray spare, const QString &text)
{
    // Writing to memory that is shared would make Qt copy it first, which is the cost this way
    // avoids.
    if (spare.isDetached() && spare.capacity() > 0) {
        QStringEncoder encoder(QStringEncoder::Utf8);
        // requiredSpace is an upper bound, so the array is cut afterwards to what the encoder
        // wrote.
        spare.resize(encoder.requiredSpace(text.size()));
        char *end = encoder.appendToBuffer(spare.data(), text);
        spare.resize(end - spare.constData());
        return spare;
    }
    return text.toUtf8();
}
} // namespace

ToolResult storeEdit(IFileBackend *backend, PendingWritesStore *pending, EventBus *bus, EditedFile file,
                     const QJsonObject &args, const ToolExecutionContext &ctx, bool *applied)
{
    const QByteArray bytes = utf8Into(std::move(file.spare), file.written);
    // `original` may hold just the start of the text. If a text of 300000 characters was cut to
    // 262144, its own size would not exceed the limit, and `originalSize` is what makes
    // "before_truncated" true.
    QJsonObject payload{{QStringLiteral("path"), file.relativePath},
                        {QStringLiteral("absolute_path"), file.absolutePath},
                        {QStringLiteral("before"), file.original.left(kEventTextLimit)},
                        {QStringLiteral("after"), file.written.left(kEventTextLimit)},
                        {QStringLiteral("before_truncated"),
                         (file.originalSize >= 0 ? file.originalSize : file.original.size()) > kEventTextLimit},
                        {QStringLiteral("after_truncated"), file.written.size() > kEventTextLimit},
                        {QStringLiteral("bytes_written"), qint64(bytes.size())},
                        {QStringLiteral("created"), file.created}};
    // The caller's members go in last, so one with the same name replaces the value set above.
    for (auto it = file.extra.constBegin(); it != file.extra.constEnd(); ++it)
        payload.insert(it.key(), it.value());
    const QString conversationId = conversationIdOf(args, ctx);
    *applied = !pending || PrefRuntime::shouldApplyWriteNow(args);
    if (*applied) {
        // A failed write returns before the staged entry is cleared and the event published, so an
        // earlier proposal survives it. `*applied` is true by then.
        ToolResult stored = atomicWriteFile(backend, file.absolutePath, bytes, ctx);
        if (!stored.ok)
            return stored;
        if (file.created) {
            QStringList folders;
            for (const QJsonValue &folder : file.extra.value(QStringLiteral("created_folders")).toArray())
                folders.append(folder.toString());
            AgentCheckpointStore::instance()->noteCreatedFolders(conversationId, file.absolutePath, folders);
        }
        // Left in place, the old staged text would be loaded by the next edit instead of the file
        // just written.
        if (pending)
            pending->clear(file.absolutePath);
        publishEdit(bus, payload, false, conversationId);
        stored.data.insert(QStringLiteral("bytes_written"), qint64(bytes.size()));
        return stored;
    }
    // Staged, the whole text before is what a review puts back.
    Q_ASSERT(file.originalSize < 0);
    // The disk stays as it is on this way, so no change is noted with the checkpoint store.
    PendingWrite write;
    write.absolutePath = file.absolutePath;
    write.relativePath = file.relativePath;
    write.before = file.original;
    write.content = file.written;
    write.isNewFile = file.created;
    write.conversationId = conversationId;
    pending->stage(write);
    publishEdit(bus, payload, true, conversationId);
    return ToolResult::success(QJsonObject{{QStringLiteral("bytes_written"), qint64(bytes.size())}}, 200);
}

QString conversationIdOf(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    const QString fromArgs = args.value(QStringLiteral("_conversation_id")).toString().trimmed();
    // An id made of blanks counts as none and gives way to the context's.
    return fromArgs.isEmpty() ? ctx.conversationId.trimmed() : fromArgs;
}

QString taskIdOf(const QJsonObject &args)
{
    return args.value(QStringLiteral("_task_id")).toString().trimmed();
}

void checkpointPath(const QJsonObject &args, const ToolExecutionContext &ctx, WorkspaceService *workspace,
                    const QString &absolutePath)
{
    AgentCheckpointStore::instance()->capturePath(conversationIdOf(args, ctx), workspace, absolutePath,
                                                  taskIdOf(args));
}

void checkpointLoadedContent(const QJsonObject &args, const ToolExecutionContext &ctx, const QString &absolutePath,
                             const QString &relativePath, const QByteArray &beforeBytes, bool existed)
{
    AgentCheckpointStore::instance()->captureResolvedContent(conversationIdOf(args, ctx), taskIdOf(args),
                                                             absolutePath, relativePath, beforeBytes, existed);
}

void publishEdit(EventBus *bus, QJsonObject payload, bool staged, const QString &conversationId)
{
    if (!bus)
        return;
    // The payload is this function's own copy, so the caller's object does not gain these members.
    payload.insert(QStringLiteral("staged"), staged);
    payload.insert(QStringLiteral("conversation_id"), conversationId);
    bus->publish(staged ? QStringLiteral("workspace.file_staged") : QStringLiteral("workspace.file_written"), QString(),
                 payload);
}

void publishWritten(EventBus *bus, const QString &path, const QString &absolutePath, qint64 bytesWritten,
                    bool created, const QString &conversationId)
{
    if (!bus)
        return;
    bus->publish(QStringLiteral("workspace.file_written"), QString(),
                 QJsonObject{{QStringLiteral("path"), path},
                             {QStringLiteral("absolute_path"), absolutePath},
                             {QStringLiteral("bytes_written"), bytesWritten},
                             {QStringLiteral("created"), created},
                             {QStringLiteral("before_truncated"), !created},
                             {QStringLiteral("conversation_id"), conversationId},
                             {QStringLiteral("atomic"), true}});
}

namespace {
// Both atomicWriteFile overloads pass through here and differ in the `write` they hand in, which
// runs once at most. A path that does not exist yet is accepted, a directory is not.
ToolResult atomicWriteWith(IFileBackend *backend, const QString &absolutePath, const ToolExecutionContext &ctx,
                           const std::function<FileIoResult()> &write)
{
    ToolResult aborted;
    if (toolShouldAbort(ctx, &aborted))
        return aborted;
    if (!backend)
        return failNoBackend();
    const FileStat st = backend->stat(absolutePath);
    if (st.exists && st.isDir)
        return ToolResult::fail(400, QStringLiteral("is_directory"), tr("Cannot write to a directory path"));
    // Asked again so that a cancellation that came during the stat still stops the call before the
    // file is touched.
    if (toolShouldAbort(ctx, &aborted))
        return aborted;
    const FileIoResult written = write();
    if (!written.ok)
        return failIo(written);
    return ToolResult::success(QJsonObject(), 200);
}
} // namespace

ToolResult atomicWriteFile(IFileBackend *backend, const QString &absolutePath, const QByteArray &bytes,
                           const ToolExecutionContext &ctx)
{
    ToolResult result = atomicWriteWith(backend, absolutePath, ctx, [&] {
        return backend->write(absolutePath, bytes, IFileBackend::WriteMode::Atomic);
    });
    // The change is noted after the write has succeeded, with the bytes that are now on disk.
    if (result.ok)
        AgentCheckpointStore::instance()->noteChange(ctx.conversationId, absolutePath, &bytes);
    return result;
}

ToolResult atomicWriteFile(IFileBackend *backend, const QString &absolutePath, qint64 size,
                           const IFileBackend::ByteProducer &produce, const ToolExecutionContext &ctx)
{
    ToolResult result = atomicWriteWith(backend, absolutePath, ctx, [&] {
        return backend->writeProduced(absolutePath, size, produce, IFileBackend::WriteMode::Atomic);
    });
    // Without a conversation there is nothing to file the change under, and the read back is
    // spared. A file above the snapshot limit is not read back either.
    if (result.ok && !ctx.conversationId.isEmpty()) {
        // The text came in pieces: what it left is read back.
        const FileStat st = backend->stat(absolutePath);
        const FileIoResult read = st.isFile && st.size <= AgentCheckpointStore::kSnapshotLimit
            ? backend->read(absolutePath, 0, -1)
            : FileIoResult();
        if (read.ok)
            AgentCheckpointStore::instance()->noteChange(ctx.conversationId, absolutePath, &read.data);
    }
    return result;
}

} // namespace FsTools
