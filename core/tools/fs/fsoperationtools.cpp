// The explorer's file operations as agent tools: thin adapters over
// FileOperationsService, which resolves, guards, acts and announces.

#include "core/checkpoints/agentcheckpointstore.h"
#include "core/tools/fs/fstoolhelpers.h"
#include "core/tools/fs/fstools.h"
#include "core/tools/tooljsonschema.h"
#include "core/app/filebackendpaths.h"
#include "core/workspace/fileoperationsservice.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"

using namespace FsTools;

namespace {
// Names these tools as the origin of a change in each create, move, copy and removal they ask of
// the service.
const QString kSource = QStringLiteral("tool");

// Only `path` is marked as required, for the two-path tools as well: their destination may come as
// `to` or as its alias `dest`, so runTwoPaths checks for it once it has been read.
ToolDefinition operationDefinition(const QString &name, const QString &description, const QString &category,
                                   const QString &permission, const QString &capability, int timeoutMs,
                                   const QJsonObject &properties)
{
    ToolDefinition d = toolDefinition(name, description, category, permission, capability, timeoutMs);
    d.inputSchema = ToolJsonSchema::objectSchema(properties, {QStringLiteral("path")}, true);
    return d;
}

// `unique` is offered just where policyOf is consulted, in copy and move. Rename runs with a fixed
// policy and leaves it out.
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

using OnePath = FileOpResult (*)(FileOperationsService *, const QString &, const QJsonObject &,
                                 const ToolExecutionContext &);
using TwoPaths = FileOpResult (*)(FileOperationsService *, const QString &, const QString &, const QJsonObject &,
                                  const ToolExecutionContext &);

// One file or link as it stood when the tree was listed. For a move or delete the list is taken
// beforehand, since afterwards the old place can no longer be read.
struct Entry {
    QString path;
    bool isLink = false;
    // Compared with AgentCheckpointStore::kSnapshotLimit to tell whether the checkpoint can hold
    // the content.
    qint64 size = 0;
};

// Every file and link at or below the path, links not followed.
QList<Entry> entriesBelow(IFileBackend *backend, const QString &path)
{
    QList<Entry> out;
    const FileStat st = backend->stat(path);
    // The link test comes first and does not ask for `exists`, so a link is listed as itself even
    // when stat finds nothing behind it, and a link to a folder is not walked into.
    if (st.isSymlink || (st.exists && !st.isDir)) {
        out.append({QDir::cleanPath(path), st.isSymlink, st.size});
        return out;
    }
    // Folders still to be listed, taken from the back. Folders never enter the result, so a tree
    // of empty folders gives an empty list.
    QStringList pending{path};
    while (!pending.isEmpty()) {
        const QList<FileListEntry> listed = backend->list(pending.takeLast(), FileListOptions{true, true});
        for (const FileListEntry &entry : listed) {
            // A link to a folder goes to the result instead of the stack; following it could leave
            // the tree or run in a circle.
            if (entry.isDir && !entry.isSymlink)
                pending.append(entry.path);
            else
                out.append({entry.path, entry.isSymlink, entry.size});
        }
    }
    return out;
}

// Every folder at or below the path, each after the one holding it; links
// not followed.
QStringList foldersBelow(IFileBackend *backend, const QString &path)
{
    const FileStat st = backend->stat(path);
    // A file, a link or a missing path has no folders to report, so callers may pass the target of
    // any operation without testing what it is.
    if (!st.exists || !st.isDir || st.isSymlink)
        return {};
    QStringList out{QDir::cleanPath(path)};
    // The list is result and queue at once: size() is read again on each turn, so folders appended
    // here are listed later. With a/b, a/c and a/b/d below a, the order becomes a, a/b, a/c,
    // a/b/d, which puts each holder before what it holds.
    for (qsizetype i = 0; i < out.size(); ++i) {
        for (const FileListEntry &entry : backend->list(out.at(i), FileListOptions{true, true})) {
            if (entry.isDir && !entry.isSymlink)
                out.append(QDir::cleanPath(entry.path));
        }
    }
    return out;
}

// Folders a change made on their own: a restore takes them away once empty.
void captureCreatedFolders(const QStringList &folders, const QJsonObject &args, const ToolExecutionContext &ctx)
{
    if (!folders.isEmpty())
        AgentCheckpointStore::instance()->captureCreatedFolders(conversationIdOf(args, ctx), taskIdOf(args), folders);
}

// The entries a delete, move or rename of `path` changes; empty when the
// operation itself will refuse the path.
QList<Entry> changedEntries(FileOperationsService *ops, const QString &path)
{
    // Has to run before the operation, because it reads the tree that a move or delete takes away.
    // An empty list also comes back for a folder without files, so it does not by itself mean that
    // the path was refused.
    WorkspaceService *workspace = ops->workspace();
    IFileBackend *backend = workspace ? workspace->fileBackend() : nullptr;
    const PathResolveResult entry = ops->resolveEntry(path);
    if (!backend || !entry.ok)
        return {};
    return entriesBelow(backend, entry.absolutePath);
}

// Links are not files: a restore neither keeps nor removes them.
QStringList filesAmong(const QList<Entry> &entries)
{
    QStringList files;
    for (const Entry &entry : entries) {
        if (!entry.isLink)
            files.append(entry.path);
    }
    return files;
}

// Keeps what the turn can restore: the files' content before the change.
void captureBefore(FileOperationsService *ops, const QList<Entry> &entries, const QJsonObject &args,
                   const ToolExecutionContext &ctx)
{
    // Called before the change and whatever its outcome will be; once the operation has run, the
    // old content is no longer there to read.
    const QStringList files = filesAmong(entries);
    if (!files.isEmpty())
        AgentCheckpointStore::instance()->capturePaths(conversationIdOf(args, ctx), ops->workspace(), files,
                                                       taskIdOf(args));
}

// The files are gone from where they were: a restore that finds one there
// again finds someone else's.
void noteGone(const QList<Entry> &entries, const QJsonObject &args, const ToolExecutionContext &ctx)
{
    // To be called only after the operation succeeded. Links are passed over, as in captureBefore,
    // so both calls speak of the same files.
    for (const QString &file : filesAmong(entries))
        AgentCheckpointStore::instance()->noteChange(conversationIdOf(args, ctx), file, nullptr);
}

// The counterpart of captureBefore for paths where nothing was before: there is no old content to
// keep, only the fact that this turn made them. It runs after the operation, when the final names
// are known.
void captureCreated(FileOperationsService *ops, const QStringList &paths, const QJsonObject &args,
                    const ToolExecutionContext &ctx)
{
    if (!paths.isEmpty())
        AgentCheckpointStore::instance()->captureCreated(conversationIdOf(args, ctx), ops->workspace(), paths,
                                                         taskIdOf(args));
}

// A moved file at its new place: a restore removes it there once its old
// content is back. A file too large to be kept stays where it went.
QStringList movedTargets(const QList<Entry> &entries, const QString &from, const QString &to)
{
    QStringList out;
    for (const Entry &entry : entries) {
        // The limit itself still counts as kept: only a file larger than kSnapshotLimit is left
        // out. Listing such a file would let a restore remove its only copy, as no old content
        // could be put back.
        if (entry.isLink || entry.size > AgentCheckpointStore::kSnapshotLimit)
            continue;
        // Rebases each file from the old root to the new one. Moving /w/a to /w/b turns
        // /w/a/x/y.txt into the relative x/y.txt and then into /w/b/x/y.txt. When a single file
        // was moved, the entry is `from` itself and the target is just `to`, with no slash added.
        const QString relative = fileBackendRelative(from, entry.path);
        out.append(relative.isEmpty() || filePathsEqual(entry.path, from) ? to : to + QLatin1Char('/') + relative);
    }
    return out;
}

// The shared body of rename and move. The order matters: list the entries, keep their content,
// move, and only then record what is gone and what is new. A failed move leaves the kept content
// but adds no record of a change.
FileOpResult checkpointedMove(FileOperationsService *ops, const QString &path, const QString &to,
                              FileOperationsService::ConflictPolicy policy, const QJsonObject &args,
                              const ToolExecutionContext &ctx)
{
    const QList<Entry> entries = changedEntries(ops, path);
    captureBefore(ops, entries, args, ctx);
    const FileOpResult result = ops->movePath(path, to, policy, kSource);
    // Where source and destination are the same path nothing has moved, and noting the files as
    // gone would be wrong.
    if (result.ok && !filePathsEqual(result.absolutePath, result.destAbsolutePath)) {
        noteGone(entries, args, ctx);
        // Uses the paths the service reports, not the arguments: under KeepBoth the destination
        // may have been given another name, and the arguments may be relative.
        captureCreated(ops, movedTargets(entries, result.absolutePath, result.destAbsolutePath), args, ctx);
        // Listed at the destination after the move, when the folders stand at their new place. A
        // moved file gives an empty list and so no record.
        if (WorkspaceService *workspace = ops->workspace(); workspace && workspace->fileBackend())
            captureCreatedFolders(foldersBelow(workspace->fileBackend(), result.destAbsolutePath), args, ctx);
    }
    return result;
}

// The frame around create, mkdir and delete: cancellation first, then the argument, then the
// service, so `op` may count on a non-blank path and a non-null service. `op` is a plain function
// pointer, which a lambda converts to only without captures; that is why args and ctx are handed
// through.
ToolResult runOnePath(FileOperationsService *operations, const QJsonObject &args, const ToolExecutionContext &ctx,
                      OnePath op)
{
    ToolResult aborted;
    if (toolShouldAbort(ctx, &aborted))
        return aborted;
    const QString path = requiredPath(args, QStringLiteral("path"));
    // Trimming serves the test alone. The path goes on as given, so a name with spaces at its ends
    // is not altered here.
    if (path.trimmed().isEmpty())
        return missingPath();
    if (!operations)
        return operationsMissing();
    return fromFileOp(op(operations, path, args, ctx));
}

// The same frame for rename, copy and move, with the same order of checks. Both paths must be
// non-blank before `op` runs.
ToolResult runTwoPaths(FileOperationsService *operations, const QJsonObject &args, const ToolExecutionContext &ctx,
                       TwoPaths op)
{
    ToolResult aborted;
    if (toolShouldAbort(ctx, &aborted))
        return aborted;
    const QString path = requiredPath(args, QStringLiteral("path"));
    const QString to = destPath(args);
    if (path.trimmed().isEmpty() || to.trimmed().isEmpty())
        return missingPaths();
    if (!operations)
        return operationsMissing();
    return fromFileOp(op(operations, path, to, args, ctx));
}

// Without `unique`, a destination that is taken makes the operation fail; with it, both are kept
// under different names.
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
    return runOnePath(m_operations, args, ctx,
                      [](FileOperationsService *ops, const QString &path, const QJsonObject &a,
                         const ToolExecutionContext &c) {
                          // Creation refuses an existing path: nothing was there before.
                          const FileOpResult result = ops->createFile(path, kSource);
                          // Recorded only on success. After a refusal the path may hold a file
                          // that was there before, and a restore must not take that for one made
                          // by this turn.
                          if (result.ok)
                              captureCreated(ops, QStringList{result.absolutePath}, a, c);
                          return result;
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
    return runOnePath(m_operations, args, ctx,
                      [](FileOperationsService *ops, const QString &path, const QJsonObject &a,
                         const ToolExecutionContext &c) {
                          // The folders that are not there yet, outermost first, as the
                          // made folders of a written file are kept.
                          WorkspaceService *workspace = ops->workspace();
                          // Without a backend the list of missing folders stays empty: the service
                          // is still asked to create the directory, but no folder is recorded.
                          IFileBackend *backend = workspace ? workspace->fileBackend() : nullptr;
                          QString expanded;
                          QStringList missing;
                          if (backend && workspace->expandPathInput(path, &expanded)) {
                              const QString normalized = QDir::fromNativeSeparators(expanded);
                              // The walk below climbs from slash to slash, so it needs a clean
                              // absolute path; a relative one is taken from the workspace root.
                              const QString absolute =
                                  QDir::isAbsolutePath(normalized)
                                      ? QDir::cleanPath(normalized)
                                      : QDir::cleanPath(workspace->root() + QLatin1Char('/') + normalized);
                              // Climbs until it meets something that exists. With /w present and
                              // a/b/c asked for, it collects /w/a/b/c, /w/a/b and /w/a, and
                              // prepending leaves them as /w/a, /w/a/b, /w/a/b/c.
                              for (QString folder = absolute; !folder.isEmpty() && !backend->stat(folder).exists;) {
                                  missing.prepend(folder);
                                  const qsizetype up = folder.lastIndexOf(QLatin1Char('/'));
                                  // Ends the climb at a path directly below "/" or at one without
                                  // a slash; an empty string is what stops the loop.
                                  folder = up <= 0 ? QString() : folder.left(up);
                              }
                          }
                          // Comes after the walk, since once the directory exists there is no
                          // telling which of its parents were new.
                          const FileOpResult result = ops->createDirectory(path, kSource);
                          // The list is trusted only when the service reports that it created
                          // something and that its path equals the last, deepest entry. If it
                          // resolved the input to another place, the folders collected here would
                          // not be the ones it made.
                          if (result.ok && result.created && !missing.isEmpty()
                              && filePathsEqual(QDir::cleanPath(result.absolutePath), missing.constLast()))
                              captureCreatedFolders(missing, a, c);
                          return result;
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
                       [](FileOperationsService *ops, const QString &path, const QString &to, const QJsonObject &a,
                          const ToolExecutionContext &c) {
                           // The policy is fixed, so a `unique` passed to rename has no effect and
                           // a taken destination is a failure.
                           return checkpointedMove(ops, path, to, FileOperationsService::ConflictPolicy::Fail, a, c);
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
    // A folder is copied whole; a pipe or a device as its source would hold
    // the copy on its first read.
    if (m_operations && m_operations->workspace()) {
        // Read here ahead of runTwoPaths, which reads and checks it again; this block exists only
        // to refuse certain sources before the copy opens them.
        const QString path = requiredPath(args, QStringLiteral("path"));
        const PathResolveResult source = m_operations->resolveEntry(path);
        IFileBackend *backend = m_operations->workspace()->fileBackend();
        ToolResult refused;
        // A source that does not resolve is not turned down here: it goes on to the common path,
        // where copyPath reports the failure.
        if (source.ok && backend) {
            const FileStat st = backend->stat(source.absolutePath);
            // A folder as the source skips the test, which concerns only the source entry itself.
            if (!st.isDir && refuseNoFile(st, path, &refused))
                return refused;
        }
    }
    return runTwoPaths(m_operations, args, ctx,
                       [](FileOperationsService *ops, const QString &path, const QString &to, const QJsonObject &a,
                          const ToolExecutionContext &c) {
                           // The copy lands where nothing was (a conflict fails or picks a free name).
                           const FileOpResult result = ops->copyPath(path, to, policyOf(a), kSource);
                           WorkspaceService *workspace = ops->workspace();
                           if (result.ok && workspace && workspace->fileBackend()) {
                               // Listed from the destination the service reports, since KeepBoth
                               // may have picked a name other than `to`. Nothing is captured
                               // before the copy, because it leaves the source as it is. Links in
                               // the copy are left out, as a restore does not remove them.
                               captureCreated(
                                   ops, filesAmong(entriesBelow(workspace->fileBackend(), result.destAbsolutePath)), a,
                                   c);
                               // The copied folders are recorded after their files, so that a
                               // restore can remove them too once they are empty.
                               captureCreatedFolders(foldersBelow(workspace->fileBackend(), result.destAbsolutePath),
                                                     a, c);
                           }
                           return result;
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
    // Differs from fs.rename only in the policy, which here follows `unique`.
    return runTwoPaths(m_operations, args, ctx,
                       [](FileOperationsService *ops, const QString &path, const QString &to, const QJsonObject &a,
                          const ToolExecutionContext &c) { return checkpointedMove(ops, path, to, policyOf(a), a, c); });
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
    return runOnePath(
        m_operations, args, ctx,
        [](FileOperationsService *ops, const QString &path, const QJsonObject &a, const ToolExecutionContext &c) {
            // A missing or unusable `permanent` counts as false, so skipping the trash has to be
            // asked for.
            const bool permanent = boolArg(a, QStringLiteral("permanent"), false);
            const QList<Entry> entries = changedEntries(ops, path);
            if (permanent) {
                // A restore could not bring such a file back: the trash can.
                for (const Entry &entry : entries) {
                    // Runs through the whole tree before anything is removed: one file above the
                    // limit refuses the entire delete and leaves the folder untouched. Links do
                    // not count, as their content is not kept.
                    if (!entry.isLink && entry.size > AgentCheckpointStore::kSnapshotLimit)
                        return FileOpResult::fail(
                            QStringLiteral("too_large_to_checkpoint"),
                            tr("%1 is larger than 5 MiB, too large to keep for restoring this turn; move it to the "
                               "trash instead (permanent: false)")
                                .arg(fileBackendName(entry.path)));
                }
            }
            // Also done when the files go to the trash, because a restore works from the
            // checkpoint's own content.
            captureBefore(ops, entries, a, c);
            const FileOpResult removed = ops->removePath(path, permanent, kSource);
            // After a failed removal the files may still be there, so they are not noted as gone.
            if (removed.ok)
                noteGone(entries, a, c);
            return removed;
        });
}
