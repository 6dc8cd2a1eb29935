/*
 * Lists, reads and writes files of the workspace for tool calls. The three tools share one course:
 * test for an abort, check and resolve the path, ask the backend, and answer with a JSON object or
 * a failure. Reading and writing also look into the pending store: a staged text is read in place
 * of the file, and a new write over it keeps the earlier state that the first proposal recorded. A
 * write that applies takes a checkpoint before it touches the file and notes the change, clears
 * the staged entry and publishes the event after it.
 */
#include "core/tools/fs/fstools.h"

#include "core/checkpoints/agentcheckpointstore.h"
#include "core/prefs/prefruntime.h"
#include "core/tools/fs/fstoolhelpers.h"
#include "core/tools/tooljsonschema.h"
#include "core/text/workspacetext.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/pendingwritesstore.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QJsonArray>

using namespace FsTools;

namespace {
constexpr int kListLimit = 2000;
// Used when the call names no usable "max_bytes"; the larger value below is the maximum the input
// schema states.
constexpr int kDefaultReadBytes = 262144;
constexpr int kMaxReadBytes = 2097152;

// What QDateTime::toString(Qt::ISODateWithMs) writes for the time in UTC,
// without its general formatter: a listing writes one per entry.
QString isoUtc(const QDateTime &time)
{
    // An entry without a valid time gets an empty string instead of a made-up date.
    if (!time.isValid())
        return {};
    const QDateTime utc = time.toUTC();
    const QDate date = utc.date();
    const QTime clock = utc.time();
    // The fixed layout below has room for a year of four digits; others take Qt's own formatter.
    if (date.year() < 0 || date.year() > 9999)
        return utc.toString(Qt::ISODateWithMs);
    // Exactly as long as "2024-03-05T07:08:09.012Z" and without a closing NUL, which is why the
    // length is passed to fromLatin1.
    char text[24];
    // Digits are written from the right and padded with zeros: the value 7 with 2 digits at 11
    // puts '7' at 12 and then '0' at 11.
    const auto put = [&text](int at, int value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10)
            text[at + i] = char('0' + value % 10);
    };
    put(0, date.year(), 4);
    text[4] = '-';
    put(5, date.month(), 2);
    text[7] = '-';
    put(8, date.day(), 2);
    text[10] = 'T';
    put(11, clock.hour(), 2);
    text[13] = ':';
    put(14, clock.minute(), 2);
    text[16] = ':';
    put(17, clock.second(), 2);
    text[19] = '.';
    put(20, clock.msec(), 3);
    text[23] = 'Z';
    return QString::fromLatin1(text, 24);
}

// Gives 400 for a missing path too, unlike failResolved, which turns that case into 404.
ToolResult resolveFailure(const PathResolveResult &resolved)
{
    return ToolResult::fail(400, resolved.code, resolved.message);
}

qint64 readLimit(const QJsonObject &args)
{
    const QJsonValue value = args.value(QStringLiteral("max_bytes"));
    qint64 limit = kDefaultReadBytes;
    if (value.isDouble()) {
        const double number = value.toDouble();
        // Whole numbers alone are taken: 2.5 fails the comparison with its cast value and leaves
        // the default of 262144.
        if (number == double(qint64(number)))
            limit = qint64(number);
    }
    // Zero and negative numbers become 1, so the read and the cuts that use the limit have a
    // positive length.
    return qMax<qint64>(1, limit);
}

// The first `limit` bytes as text, and whether there were more.
QString cutText(const QByteArray &bytes, bool *truncated)
{
    *truncated = bytes.size() > kEventTextLimit;
    // The cut counts bytes, so it may split the last character, which then decodes to U+FFFD. The
    // text is for display in the event, not for writing back.
    return QString::fromUtf8(bytes.left(kEventTextLimit));
}
}

ToolDefinition FsListTool::definition() const
{
    ToolDefinition d = toolDefinition(QStringLiteral("fs.list"), QStringLiteral("List files and directories inside the workspace"),
                                      QStringLiteral("workspace"), QStringLiteral("fs.read"), QStringLiteral("read"), 15000);
    // "path" is not among the required keys; execute() takes "." when it is absent.
    d.inputSchema = ToolJsonSchema::objectSchema(
        {{QStringLiteral("path"), ToolJsonSchema::stringProp(QStringLiteral("Directory relative to workspace. Default: ."))}},
        {}, true);
    return d;
}

ToolResult FsListTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult aborted;
    if (toolShouldAbort(ctx, &aborted))
        return aborted;
    const QJsonValue pathValue = args.value(QStringLiteral("path"));
    // A value that is no string is treated like a missing one and lists the workspace root.
    const QString path = pathValue.isString() ? pathValue.toString() : QStringLiteral(".");
    const PathResolveResult resolved = m_workspace->resolvePath(path, PathAccess::Read);
    if (!resolved.ok)
        return resolveFailure(resolved);
    IFileBackend *backend = m_workspace->fileBackend();
    if (!backend)
        return failNoBackend();
    if (!backend->isDirectory(resolved.absolutePath))
        return ToolResult::fail(404, QStringLiteral("not_a_directory"), tr("Path is not a directory"));
    FileIoResult io = FileIoResult::success();
    // A name that is not UTF-8 is listed apart for a model, which has no way
    // to name it; a program reading the whole answer gets it by its bytes.
    FileListOptions listOptions;
    listOptions.undecodableApart = !ctx.wholeResult;
    const QList<FileListEntry> listed = backend->list(resolved.absolutePath, listOptions, &io);
    // Only a failure with a code ends the call. Without one, what the backend listed is still
    // returned.
    if (!io.ok && !io.code.isEmpty())
        return ToolResult::fail(500, io.code, io.message);

    const ListedPaths paths(m_workspace->root(), resolved.absolutePath, resolved.relativePath);
    const QString relativePrefix = resolved.relativePath.isEmpty() ? QString() : resolved.relativePath + QLatin1Char('/');
    // Each entry is a copy of one object with its values set in place: a
    // large listing would otherwise sort the same five keys into every entry.
    const QJsonObject shape{{QStringLiteral("name"), QString()},
                            {QStringLiteral("path"), QString()},
                            {QStringLiteral("type"), QString()},
                            {QStringLiteral("size"), qint64(0)},
                            {QStringLiteral("modified_at"), QString()}};
    // QJsonObject keeps its keys sorted, so a key has the same position in each copy of `shape`:
    // modified_at 0, name 1, path 2, size 3, type 4. The positions are looked up once here. A key
    // used with `at` has to be in `shape`, else the index would point past the end.
    const auto at = [&shape](const char *key) { return shape.constFind(QLatin1String(key)) - shape.constBegin(); };
    const qsizetype nameAt = at("name");
    const qsizetype pathAt = at("path");
    const qsizetype typeAt = at("type");
    const qsizetype sizeAt = at("size");
    const qsizetype modifiedAt = at("modified_at");
    const QString dirType = QStringLiteral("dir");
    const QString fileType = QStringLiteral("file");
    QJsonArray entries;
    // A model gets 2000 entries at most, a caller that asked for the whole result gets them all.
    // With 2500 names and no such request, 2000 are taken and "truncated" is true.
    const qsizetype taken = ctx.wholeResult ? listed.size() : qMin<qsizetype>(listed.size(), kListLimit);
    for (qsizetype i = 0; i < taken; ++i) {
        const FileListEntry &entry = listed.at(i);
        QJsonObject object = shape;
        // begin() detaches the copy from `shape`, so the values set below do not reach the
        // template. No key may be added to `object` before they are set, as that would shift the
        // positions.
        const QJsonObject::iterator values = object.begin();
        values[nameAt] = entry.name;
        values[pathAt] = paths.path(entry);
        values[typeAt] = entry.isDir ? dirType : fileType;
        // Directories report 0, not the size the file system gives for the folder itself.
        values[sizeAt] = entry.isDir ? qint64(0) : entry.size;
        values[modifiedAt] = isoUtc(entry.modified);
        entries.append(object);
    }
    QJsonObject data{{QStringLiteral("path"), resolved.relativePath},
                     {QStringLiteral("entries"), entries},
                     {QStringLiteral("truncated"), taken < listed.size()}};
    // No path names these: each by its bytes, \xNN where they do not decode.
    if (!io.undecodable.isEmpty()) {
        QJsonArray unlisted;
        for (const QString &name : std::as_const(io.undecodable))
            unlisted.append(relativePrefix + name);
        data.insert(QStringLiteral("unlisted_names"), unlisted);
    }
    ToolResult result = ToolResult::success(data);
    // The cut is told twice, in the data for the reader of the answer and in the metadata for the
    // code that handles the result.
    result.metadata.truncated = taken < listed.size();
    return result;
}

ToolDefinition FsReadTool::definition() const
{
    ToolDefinition d = toolDefinition(QStringLiteral("fs.read"), QStringLiteral("Read a file inside the workspace"),
                                      QStringLiteral("file"), QStringLiteral("fs.read"), QStringLiteral("read"), 30000);
    d.inputSchema = ToolJsonSchema::objectSchema(
        {{QStringLiteral("path"), ToolJsonSchema::stringProp(QStringLiteral("File path inside the workspace"))},
         {QStringLiteral("max_bytes"),
          ToolJsonSchema::integerProp(QStringLiteral("Maximum bytes to return"), 1, kMaxReadBytes, true)}},
        {QStringLiteral("path")}, true);
    return d;
}

ToolResult FsReadTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult aborted;
    if (toolShouldAbort(ctx, &aborted))
        return aborted;
    const QString path = args.value(QStringLiteral("path")).toString();
    // Trimming serves the test alone. The path goes on as given, since a file name may end in
    // blanks.
    if (path.trimmed().isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_path"), tr("path is required"));
    const PathResolveResult resolved = m_workspace->resolvePath(path, PathAccess::Read);
    if (!resolved.ok)
        return resolveFailure(resolved);
    const qint64 limit = readLimit(args);

    // Asked before the backend, so a proposal is read back as if it were written, even for a new
    // file that is not on disk yet.
    if (m_pending && m_pending->has(resolved.absolutePath)) {
        const QString text = RivodeStrReplace::stripUtf8Bom(m_pending->contentIfStaged(resolved.absolutePath));
        const QByteArray bytes = text.toUtf8();
        // "size" is the length of the whole staged text in UTF-8 without its mark, while the limit
        // shortens just the content.
        const bool truncated = limit < bytes.size();
        ToolResult result = ToolResult::success(QJsonObject{
            {QStringLiteral("path"), resolved.relativePath},
            {QStringLiteral("size"), qint64(bytes.size())},
            {QStringLiteral("truncated"), truncated},
            {QStringLiteral("encoding"), QStringLiteral("utf-8")},
            {QStringLiteral("content"), QString::fromUtf8(truncated ? bytes.left(limit) : bytes)},
            {QStringLiteral("staged"), true},
        });
        result.metadata.truncated = truncated;
        return result;
    }

    IFileBackend *backend = m_workspace->fileBackend();
    if (!backend)
        return failNoBackend();
    const FileStat st = backend->stat(resolved.absolutePath);
    if (!st.exists)
        return ToolResult::fail(404, QStringLiteral("file_not_found"), tr("File not found: %1").arg(resolved.relativePath));
    // Comes before the read, because opening a named pipe could wait for a writer without end.
    ToolResult refused;
    if (refuseNoFile(st, resolved.relativePath, &refused))
        return refused;
    // One byte more than the limit shows whether the file goes on. With a limit of 100, a file of
    // 100 bytes gives 100 and is complete; a longer one gives 101 and is cut back to 100.
    const FileIoResult read = backend->read(resolved.absolutePath, 0, limit + 1);
    if (!read.ok)
        return failIo(read);
    const bool truncated = read.data.size() > limit;
    const QByteArray data = truncated ? read.data.left(limit) : read.data;
    // Has to precede the binary test: UTF-16 text is full of NUL bytes and would otherwise come
    // back as base64.
    if (RivodeStrReplace::hasNonUtf8Bom(data))
        return failUtf16Bom();

    const bool binary = looksBinary(data);
    QString encoding = binary ? QStringLiteral("base64") : QStringLiteral("utf-8");
    QString content;
    if (binary) {
        content = QString::fromLatin1(data.toBase64());
    } else {
        bool invalid = false;
        content = RivodeStrReplace::decodeUtf8WorkspaceBytes(data, nullptr, &invalid);
        // A cut through the last character is no sign of another encoding.
        for (qsizetype cut = 1; invalid && truncated && cut <= 3 && cut < data.size(); ++cut) {
            // A character takes up to 4 bytes in UTF-8, so a cut leaves 3 bytes of it at most. If
            // the data ends in C3, the first half of "é", it is valid once that byte is dropped,
            // and the file stays "utf-8". The shorter decode is a test only; `content` keeps the
            // first one.
            bool shorter = false;
            (void)RivodeStrReplace::decodeUtf8WorkspaceBytes(data.chopped(cut), nullptr, &shorter);
            invalid = shorter;
        }
        if (invalid) {
            // The bytes are invalid apart from the cut, as with a lone E9 in the middle of the
            // text. Windows-1252 has one byte per character, so the text stays readable.
            content = RivodeStrReplace::decodeWindows1252(data);
            encoding = QStringLiteral("windows-1252");
        }
    }
    // "size" is that of the file on disk by its stat, not of the content returned, so a reader of
    // a cut answer sees how much there is.
    ToolResult result = ToolResult::success(QJsonObject{
        {QStringLiteral("path"), resolved.relativePath},
        {QStringLiteral("size"), st.size},
        {QStringLiteral("truncated"), truncated},
        {QStringLiteral("encoding"), encoding},
        {QStringLiteral("content"), content},
    });
    result.metadata.truncated = truncated;
    return result;
}

ToolDefinition FsWriteTool::definition() const
{
    ToolDefinition d = toolDefinition(QStringLiteral("fs.write"),
                                      QStringLiteral("Write a UTF-8 text file inside the workspace. Applies immediately by "
                                                     "default (Rivode-style); pass apply=false to stage for Accept first."),
                                      QStringLiteral("file"), QStringLiteral("fs.write"), QStringLiteral("write"), 30000);
    // execute() also reads "_created_folders", which is left out of this schema: it comes from a
    // calling program and not from the model.
    d.inputSchema = ToolJsonSchema::objectSchema(
        {{QStringLiteral("path"), ToolJsonSchema::stringProp(QStringLiteral("File path inside the workspace"))},
         {QStringLiteral("content"), ToolJsonSchema::stringProp(QStringLiteral("UTF-8 file content"))},
         {QStringLiteral("apply"),
          ToolJsonSchema::booleanProp(QStringLiteral("If false, stage for Accept instead of writing immediately"))}},
        {QStringLiteral("path"), QStringLiteral("content")}, true);
    return d;
}

ToolResult FsWriteTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult aborted;
    if (toolShouldAbort(ctx, &aborted))
        return aborted;
    const QString path = args.value(QStringLiteral("path")).toString();
    if (path.trimmed().isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_path"), tr("path is required"));
    // The key has to be there, but its text may be empty: that writes an empty file. Without this
    // test a forgotten argument would empty an existing one.
    if (!args.contains(QStringLiteral("content")))
        return ToolResult::fail(400, QStringLiteral("invalid_input"), tr("content is required"));
    const PathResolveResult resolved = m_workspace->resolvePath(path, PathAccess::Write);
    if (!resolved.ok)
        return resolveFailure(resolved);
    IFileBackend *backend = m_workspace->fileBackend();
    if (!backend)
        return failNoBackend();

    const FileStat st = backend->stat(resolved.absolutePath);
    // Tested ahead of refuseNoFile, which would report a directory as "not_file" and not with this
    // more exact code.
    if (st.exists && st.isDir)
        return ToolResult::fail(400, QStringLiteral("is_directory"), tr("Cannot write to a directory path"));
    ToolResult refused;
    if (refuseNoFile(st, resolved.relativePath, &refused))
        return refused;

    QString before;
    bool beforeTruncated = false;
    bool created = true;
    if (st.exists && st.isFile) {
        created = false;
        // One byte past the limit again, here to learn whether the earlier text is longer than
        // what the event carries.
        const FileIoResult old = backend->read(resolved.absolutePath, 0, kEventTextLimit + 1);
        if (old.ok) {
            const QByteArray head = old.data.left(kEventTextLimit);
            before = looksBinary(head) ? QStringLiteral("<binary>") : QString::fromUtf8(head);
            beforeTruncated = old.data.size() > kEventTextLimit;
        }
    }
    QJsonArray madeFolders = args.value(QStringLiteral("_created_folders")).toArray();
    // The file has a proposal already. Its `before` and `isNewFile` replace what was read from
    // disk, so after several staged writes a review still goes back to the state ahead of the
    // first.
    if (m_pending && m_pending->has(resolved.absolutePath)) {
        const PendingWrite staged = m_pending->get(resolved.absolutePath);
        before = staged.before;
        created = staged.isNewFile;
        beforeTruncated = false;
        // A second write of the same new file no longer has to make its folders, so the list
        // recorded by the first is carried on.
        if (madeFolders.isEmpty())
            madeFolders = QJsonArray::fromStringList(staged.createdFolders);
    }
    // A file staged as a change but gone from the disk by now counts as new.
    created = created || !st.exists;

    // Bytes the caller handed over apart are never made text: only a staged
    // write keeps the text.
    QByteArray bytes;
    // Null means that no bytes were handed over, while an empty array that is not null is valid
    // content of zero length.
    if (!ctx.contentBytes.isNull()) {
        bytes = ctx.contentBytes;
        if (bytes.startsWith("\xEF\xBB\xBF"))
            bytes = bytes.sliced(3);
    } else {
        bytes = RivodeStrReplace::stripUtf8Bom(args.value(QStringLiteral("content")).toString()).toUtf8();
    }
    bool afterTruncated = false;
    // Only the event gets this shortened text; the file receives `bytes` whole.
    const QString after = cutText(bytes, &afterTruncated);

    QJsonObject payload{
        {QStringLiteral("path"), resolved.relativePath},
        {QStringLiteral("absolute_path"), resolved.absolutePath},
        {QStringLiteral("before"), before},
        {QStringLiteral("after"), after},
        {QStringLiteral("before_truncated"), beforeTruncated},
        {QStringLiteral("after_truncated"), afterTruncated},
        {QStringLiteral("bytes_written"), qint64(bytes.size())},
        {QStringLiteral("created"), created},
    };
    // The folders a caller made for this file, for an undo to take away.
    if (created && !madeFolders.isEmpty())
        payload.insert(QStringLiteral("created_folders"), madeFolders);

    // A write over a file carries the text it replaced: the change card shows
    // the lines that went, which the call's arguments cannot tell.
    const auto withReplaced = [&](QJsonObject data) {
        // A new file replaced nothing, so the answer has neither member.
        if (!created) {
            data.insert(QStringLiteral("before"), before);
            data.insert(QStringLiteral("before_truncated"), beforeTruncated);
        }
        return data;
    };
    // Without a pending store there is nowhere to stage, so the write applies whatever the
    // arguments say.
    const bool apply = !m_pending || PrefRuntime::shouldApplyWriteNow(args);
    if (apply) {
        // Keeps the turn undoable; the first capture of a file in a turn wins,
        // so a caller that captured already is not overridden.
        checkpointPath(args, ctx, m_workspace, resolved.absolutePath);
        // Through a save file: a failed write leaves the old file whole.
        const FileIoResult written = backend->write(resolved.absolutePath, bytes, IFileBackend::WriteMode::Atomic);
        // A failure ends here: no change is noted, a staged proposal stays and no event goes out.
        if (!written.ok)
            return failIo(written);
        AgentCheckpointStore::instance()->noteChange(conversationIdOf(args, ctx), resolved.absolutePath, &bytes);
        // The folders are recorded just for a new file and after it was written, for the undo that
        // removes them along with it.
        if (created && !madeFolders.isEmpty()) {
            QStringList folders;
            for (const QJsonValue &folder : std::as_const(madeFolders))
                folders.append(folder.toString());
            AgentCheckpointStore::instance()->noteCreatedFolders(conversationIdOf(args, ctx), resolved.absolutePath,
                                                                 folders);
        }
        // The staged text is out of date once the file is written; left in place, fs.read would go
        // on answering with it.
        if (m_pending)
            m_pending->clear(resolved.absolutePath);
        publishEdit(m_bus, payload, false, conversationIdOf(args, ctx));
        return ToolResult::success(withReplaced(QJsonObject{{QStringLiteral("path"), resolved.relativePath},
                                                            {QStringLiteral("absolute_path"), resolved.absolutePath},
                                                            {QStringLiteral("bytes_written"), qint64(bytes.size())},
                                                            {QStringLiteral("created"), created},
                                                            {QStringLiteral("staged"), false},
                                                            {QStringLiteral("applied"), true}}));
    }

    // `m_pending` is not null here, since a missing store makes `apply` true. The file itself is
    // not touched, so no checkpoint is taken.
    PendingWrite write;
    write.absolutePath = resolved.absolutePath;
    write.relativePath = resolved.relativePath;
    write.before = before;
    write.content = QString::fromUtf8(bytes);
    write.isNewFile = created;
    write.conversationId = conversationIdOf(args, ctx);
    // Kept with the proposal, so that a later write to the same path can pick the folders up again
    // above.
    if (created)
        for (const QJsonValue &folder : madeFolders)
            write.createdFolders << folder.toString();
    // Staged before the event is published, so a listener that looks into the store finds the
    // proposal.
    m_pending->stage(write);
    publishEdit(m_bus, payload, true, conversationIdOf(args, ctx));
    return ToolResult::success(withReplaced(QJsonObject{{QStringLiteral("path"), resolved.relativePath},
                                                        {QStringLiteral("absolute_path"), resolved.absolutePath},
                                                        {QStringLiteral("bytes_written"), qint64(bytes.size())},
                                                        {QStringLiteral("created"), created},
                                                        {QStringLiteral("staged"), true},
                                                        {QStringLiteral("applied"), false}}));
}
