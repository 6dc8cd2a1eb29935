/*
 * Creates, deletes, copies, moves and renames workspace entries through the workspace's file
 * backend. An operation first resolves its paths to absolute and relative forms, then checks the
 * root, conflicts and nesting, and only then touches the disk. Copy and move share resolveTransfer
 * for the first part and copyRecursively for the data, which a move needs only when a plain rename
 * fails. Refusals come back as a FileOpResult with a code and a message; a completed change is
 * published on the event bus and logged.
 */
#include "core/workspace/fileoperationsservice.h"

#include "core/app/applog.h"
#include "core/app/desktopwords.h"
#include "core/events/eventbus.h"
#include "core/prefs/prefruntime.h"
#include "core/app/filebackendpaths.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>

namespace {
// These codes reach callers in the error object of toJson next to a translated message, so code
// that reacts to a failure should compare the code and not the text.
const QString kIoError = QStringLiteral("io_error");
const QString kAlreadyExists = QStringLiteral("already_exists");
const QString kRootProtected = QStringLiteral("root_protected");
const QString kInvalidDestination = QStringLiteral("invalid_destination");

QString backendMissing()
{
    return FileOperationsService::tr("File backend missing");
}

PathResolveResult refused(const QString &code, const QString &message)
{
    PathResolveResult r;
    r.code = code;
    r.message = message;
    return r;
}

// Keeps the resolver's own code, so a caller can tell "not_found" from "path_outside_workspace";
// "invalid_path" stands in only when the resolver gave none.
FileOpResult failResolved(const PathResolveResult &resolved)
{
    return FileOpResult::fail(resolved.code.isEmpty() ? QStringLiteral("invalid_path") : resolved.code,
                              resolved.message);
}

FileOpResult failIo(const FileIoResult &io)
{
    return FileOpResult::fail(io.code.isEmpty() ? kIoError : io.code, io.message);
}

QString displayPath(const QString &relative)
{
    // The workspace root has an empty relative path, which would leave a gap in the log line, so
    // it is shown as ".".
    if (relative.trimmed().isEmpty())
        return QStringLiteral(".");
    return QDir::fromNativeSeparators(relative);
}

// fileBackendJoin trims its relative part; a file name may begin or end
// with a blank (" copy.env"), so names are appended as they are.
QString childPath(const QString &directory, const QString &name)
{
    // cleanPath drops a trailing slash except on the root of the disk, hence the test: "/w/" and
    // "a" give "/w/a", while "/" and "a" give "/a" and not "//a".
    const QString dir = QDir::cleanPath(directory);
    return dir.endsWith(QLatin1Char('/')) ? dir + name : dir + QLatin1Char('/') + name;
}

void logHuman(const QString &text)
{
    AppLog::instance()->info(text);
}

// Two spellings of one path that differ only in letter case: on a
// case-sensitive disk these are two names, on a case-insensitive one a rename
// of the same entry. Either way they must not be treated as the same path.
bool differOnlyInCase(const QString &a, const QString &b)
{
    // "/w/Readme" and "/w/README" give true; two identical paths give false, because the callers
    // treat those as the ordinary case.
    const QString ca = QDir::cleanPath(a);
    const QString cb = QDir::cleanPath(b);
    return ca != cb && ca.compare(cb, Qt::CaseInsensitive) == 0;
}
}

FileOpResult FileOpResult::fail(const QString &code, const QString &message)
{
    FileOpResult r;
    r.code = code;
    r.message = message;
    return r;
}

QJsonObject FileOpResult::toJson() const
{
    QJsonObject json{
        {QStringLiteral("ok"), ok},
        {QStringLiteral("path"), path},
        {QStringLiteral("absolute_path"), absolutePath},
        {QStringLiteral("created"), created},
        {QStringLiteral("to_trash"), toTrash},
    };
    // The destination keys appear only for a copy or a move, so a reader must test for them
    // instead of expecting empty strings.
    if (!dest.isEmpty()) {
        json.insert(QStringLiteral("dest"), dest);
        json.insert(QStringLiteral("dest_absolute_path"), destAbsolutePath);
    }
    if (!ok)
        json.insert(QStringLiteral("error"),
                    QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}});
    return json;
}

// Either pointer may be null: files() and resolveTarget test the workspace, and publish skips its
// work without a bus.
FileOperationsService::FileOperationsService(WorkspaceService *workspace, EventBus *bus, QObject *parent)
    : QObject(parent)
    , m_workspace(workspace)
    , m_bus(bus)
{
}

// Returns a shared pointer that each operation holds in a local variable, which keeps the backend
// alive until the operation ends even if the workspace lets go of it meanwhile.
std::shared_ptr<IFileBackend> FileOperationsService::files() const
{
    return m_workspace ? m_workspace->sharedFileBackend() : nullptr;
}

PathResolveResult FileOperationsService::resolveTarget(const QString &path, PathAccess access) const
{
    if (!m_workspace)
        return refused(QStringLiteral("workspace_required"), tr("Open a workspace first"));
    return m_workspace->resolvePath(path, access);
}

PathResolveResult FileOperationsService::resolveExisting(const QString &path, PathAccess access) const
{
    PathResolveResult resolved = resolveTarget(path, access);
    if (!resolved.ok)
        return resolved;
    const std::shared_ptr<IFileBackend> backend = files();
    // A path can resolve and still name nothing, so existence is asked of the backend separately.
    // A missing backend is answered as "not_found" too.
    if (!backend || !backend->exists(resolved.absolutePath))
        return refused(QStringLiteral("not_found"), tr("Path not found"));
    return resolved;
}

// The entry itself: a link is taken as the link, its folder resolved and its
// own name kept, so that deleting, moving or renaming it never reaches its
// target. Anything else resolves as usual.
PathResolveResult FileOperationsService::resolveEntry(const QString &path) const
{
    // Splits the path by hand because the usual resolving would follow a link in the last step.
    // "src/link" becomes the folder "src", which is resolved normally, and the name "link", which
    // is put back untouched.
    const QString cleaned = QDir::cleanPath(QDir::fromNativeSeparators(path));
    const qsizetype slash = cleaned.lastIndexOf(QLatin1Char('/'));
    const QString name = cleaned.mid(slash + 1);
    // "@extra/docs" has one slash and names an extra folder itself, so there is no parent to
    // resolve; "@extra/docs/a" has two and can be split.
    const bool extraTop = cleaned.startsWith(QLatin1String("@extra/")) && cleaned.count(QLatin1Char('/')) < 2;
    const std::shared_ptr<IFileBackend> backend = files();
    // These forms have no usable parent and name: a slash at index 0 would leave an empty parent,
    // and "." or ".." is not the name of an entry.
    if (!backend || slash == 0 || extraTop || name.isEmpty() || name == QLatin1String(".")
        || name == QLatin1String(".."))
        return resolveExisting(path, PathAccess::Write);
    const PathResolveResult parent =
        resolveTarget(slash < 0 ? QStringLiteral(".") : cleaned.left(slash), PathAccess::Write);
    if (!parent.ok)
        return resolveExisting(path, PathAccess::Write);
    const QString absolute = childPath(parent.absolutePath, name);
    // Only a link needs the special result built below. Everything else, including an entry that
    // does not exist, goes through resolveExisting, which also supplies the error.
    if (!backend->stat(absolute).isSymlink)
        return resolveExisting(path, PathAccess::Write);
    PathResolveResult r;
    r.ok = true;
    r.absolutePath = absolute;
    r.relativePath = parent.relativePath.isEmpty() || parent.relativePath.endsWith(QLatin1Char('/'))
        ? parent.relativePath + name
        : parent.relativePath + QLatin1Char('/') + name;
    return r;
}

PathResolveResult FileOperationsService::resolveWritableTarget(const QString &path) const
{
    // Handles destinations that do not exist yet. The workspace's own resolver goes first, and
    // only its "path_not_found" leads to the text-based fallback below; any other refusal is
    // final. A null workspace gives "workspace_required", so the condition returns before
    // m_workspace is dereferenced.
    PathResolveResult resolved = resolveTarget(path, PathAccess::Write);
    if (resolved.ok || resolved.code != QLatin1String("path_not_found") || !m_workspace->isOpen())
        return resolved;

    const QString root = QDir::cleanPath(m_workspace->root());
    // "~/x" and "file:///x" are read as the gate reads them, not as names.
    QString text;
    PathResolveResult form;
    if (!m_workspace->expandPathInput(path, &text, &form))
        return form;
    // This fallback knows only the main root; an extra-folder path joined
    // onto it would create a literal "@extra" folder there.
    if (text.startsWith(QLatin1String("@extra/")))
        return refused(QStringLiteral("path_outside_workspace"), tr("Path escapes the workspace root"));
    // An empty path, "." and "/" all mean the workspace root here, so "/" does not reach the root
    // of the disk. Other relative text is joined onto the workspace root.
    if (text.isEmpty() || text == QLatin1String(".") || text == QLatin1String("/"))
        text = root;
    else if (QDir::isRelativePath(text) && !text.startsWith(QLatin1Char('/')))
        text = fileBackendJoin(root, text);
    // Folds ".." steps before the containment test, which compares text only: with the root "/w",
    // "/w/a/../../x" becomes "/x" and counts as outside.
    const QString normalized = QDir::cleanPath(text);

    PathResolveResult r;
    if (filePathInsideRoot(normalized, root)) {
        r.ok = true;
        r.absolutePath = normalized;
        r.relativePath = fileBackendRelative(root, normalized);
        // The root is written as an empty relative path in results, and displayPath turns it back
        // into "." for the log.
        if (r.relativePath == QLatin1String("."))
            r.relativePath.clear();
        return r;
    }
    // An absolute path outside the root is accepted only while external file protection is off.
    // Its relative form then carries a prefix, so "/tmp/a" is reported as "@external//tmp/a".
    if (PrefRuntime::externalFileProtection() || QDir::isRelativePath(normalized))
        return refused(QStringLiteral("path_outside_workspace"), tr("Path escapes the workspace root"));
    r.ok = true;
    r.absolutePath = normalized;
    r.relativePath = QStringLiteral("@external/") + normalized;
    return r;
}

bool FileOperationsService::isWorkspaceRoot(const QString &absolutePath) const
{
    return m_workspace && m_workspace->isOpen() && filePathsEqual(absolutePath, m_workspace->root());
}

// Looks for the name in the parent's listing with an exact comparison. Asking exists() would not
// do, since a case-insensitive disk answers yes for "README" when the entry is called "Readme".
bool FileOperationsService::hasExactEntry(const QString &path) const
{
    const std::shared_ptr<IFileBackend> backend = files();
    if (!backend)
        return false;
    const QString name = fileBackendName(path);
    FileIoResult listed;
    const QList<FileListEntry> entries =
        backend->list(fileBackendParent(path), FileListOptions{true, true}, &listed);
    for (const FileListEntry &entry : entries) {
        if (entry.name == name)
            return true;
    }
    return false;
}

QString FileOperationsService::finalizeDestination(const QString &sourceAbsolute,
                                                   const QString &destinationAbsolute) const
{
    const std::shared_ptr<IFileBackend> backend = files();
    if (!backend)
        return destinationAbsolute;
    // A case-only rename of a folder on a case-insensitive disk finds the
    // folder itself under the new spelling; that is not a folder to move into.
    if (differOnlyInCase(sourceAbsolute, destinationAbsolute) && !hasExactEntry(destinationAbsolute))
        return destinationAbsolute;
    // An existing folder as destination means "put it in there": moving "/w/a.txt" to "/w/docs"
    // yields "/w/docs/a.txt". A destination that is missing or is a file stays as given, and the
    // caller decides about the conflict.
    const FileStat st = backend->stat(destinationAbsolute);
    if (st.exists && st.isDir)
        return childPath(destinationAbsolute, fileBackendName(sourceAbsolute));
    return destinationAbsolute;
}

QString FileOperationsService::uniqueInDirectory(const QString &directory, const QString &name) const
{
    const std::shared_ptr<IFileBackend> backend = files();
    if (!backend)
        return childPath(directory, name);
    // Splits at the last dot only, so "a.tar.gz" becomes "a.tar copy.gz" and ".env" becomes "
    // copy.env". A name without a dot, or with nothing after it, counts as all base: "Makefile"
    // becomes "Makefile copy".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString suffix = dot < 0 ? QString() : name.mid(dot + 1);
    const QString extension = suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix;
    const QString base = suffix.isEmpty() ? name : name.left(dot);

    QString candidate = childPath(directory, name);
    if (!backend->exists(candidate))
        return candidate;
    candidate = childPath(directory, base + QStringLiteral(" copy") + extension);
    // Numbering starts at 2 because the plain " copy" counts as the first: "a.txt", "a copy.txt",
    // "a copy 2.txt", "a copy 3.txt".
    for (qint64 n = 2; backend->exists(candidate); ++n)
        candidate = childPath(directory, base + QStringLiteral(" copy %1").arg(n) + extension);
    return candidate;
}

QString FileOperationsService::uniqueSibling(const QString &path) const
{
    return uniqueInDirectory(fileBackendParent(path), fileBackendName(path));
}

bool FileOperationsService::copyRecursively(IFileBackend *backend, const QString &source, const QString &destination,
                                            QString *error)
{
    if (!backend) {
        *error = backendMissing();
        return false;
    }
    // One list serves the whole recursion; it holds the folders from the top of the copy down to
    // the one being read.
    QStringList ancestors;
    return copyTree(backend, source, destination, &ancestors, error);
}

bool FileOperationsService::copyTree(IFileBackend *backend, const QString &source, const QString &destination,
                                     QStringList *ancestors, QString *error)
{
    const FileStat st = backend->stat(source);
    if (!st.exists) {
        *error = tr("Source not found");
        return false;
    }
    // Links are singled out only among the entries found inside a folder. The source given at the
    // top is copied as a file or a folder, whichever stat reports, so a caller that wants the link
    // itself must use copyLink, as movePath does.
    if (!st.isDir) {
        const FileIoResult copied = backend->copyFile(source, destination);
        if (!copied.ok)
            *error = copied.message.isEmpty() ? tr("Could not copy file") : copied.message;
        return copied.ok;
    }

    // A link to one of the folders being copied would make the copy endless.
    const QString identity = st.canonicalPath.isEmpty() ? QDir::cleanPath(source) : st.canonicalPath;
    if (ancestors->contains(identity)) {
        *error = tr("Cannot copy a link that leads back into the folder being copied");
        return false;
    }
    // The folder has to exist before its entries are copied into it, and an empty source folder
    // still gets its counterpart this way.
    const FileIoResult made = backend->mkdir(destination, true);
    if (!made.ok) {
        *error = made.message.isEmpty() ? tr("Could not create directory") : made.message;
        return false;
    }
    FileIoResult listed;
    const QList<FileListEntry> entries = backend->list(source, FileListOptions{true, true}, &listed);
    // The listing is judged by its code, because an empty list alone cannot tell an empty folder
    // from one that could not be read.
    if (!listed.code.isEmpty()) {
        *error = listed.message;
        return false;
    }
    ancestors->append(identity);
    for (const FileListEntry &entry : entries) {
        // Links inside the folder are copied as links: following one would
        // bring in what it leads to, outside the workspace or not.
        if (entry.isSymlink) {
            const FileIoResult copied = backend->copyLink(entry.path, childPath(destination, entry.name));
            if (!copied.ok) {
                *error = copied.message.isEmpty() ? tr("Could not copy link") : copied.message;
                return false;
            }
            continue;
        }
        // The nested call has already filled in the error, so it is passed up unchanged and the
        // whole copy stops at the first failure.
        if (!copyTree(backend, entry.path, childPath(destination, entry.name), ancestors, error))
            return false;
    }
    // Dropping the folder once its entries are done keeps the list to true ancestors, so a sibling
    // copied later is not mistaken for a loop. The early returns skip this, which does not matter
    // because they end the whole copy.
    ancestors->removeLast();
    return true;
}

bool FileOperationsService::removeRecursively(IFileBackend *backend, const QString &path, QString *error)
{
    if (!backend) {
        *error = backendMissing();
        return false;
    }
    const FileIoResult removed = backend->remove(path, true);
    if (!removed.ok)
        *error = removed.message;
    return removed.ok;
}

bool FileOperationsService::moveToTrash(IFileBackend *backend, const QString &path, QString *error)
{
    if (!backend) {
        *error = backendMissing();
        return false;
    }
    const FileIoResult trashed = backend->moveToTrash(path);
    if (!trashed.ok)
        *error = trashed.message;
    return trashed.ok;
}

void FileOperationsService::publish(const QString &type, const FileOpResult &result, const QString &source) const
{
    // Listeners hear of completed changes only, so a failed result is dropped here. The payload is
    // the same JSON a caller gets, plus the source that asked for the change.
    if (!m_bus || !result.ok)
        return;
    QJsonObject payload = result.toJson();
    payload.insert(QStringLiteral("source"), source);
    m_bus->publish(type, QString(), payload);
}

FileOpResult FileOperationsService::createFile(const QString &path, const QString &source)
{
    const std::shared_ptr<IFileBackend> backend = files();
    if (!backend)
        return FileOpResult::fail(QStringLiteral("unavailable"), backendMissing());
    const PathResolveResult target = resolveWritableTarget(path);
    if (!target.ok)
        return failResolved(target);
    if (isWorkspaceRoot(target.absolutePath))
        return FileOpResult::fail(kRootProtected, tr("Cannot replace the workspace root"));
    if (backend->exists(target.absolutePath))
        return FileOpResult::fail(kAlreadyExists, tr("Path already exists"));
    // Asks for exclusive creation although exists() was tested above, because that answer says
    // nothing about a file that appears between the two calls.
    const FileIoResult written = backend->write(target.absolutePath, QByteArray(), IFileBackend::WriteMode::ExclusiveNew);
    if (!written.ok)
        return failIo(written);

    FileOpResult result;
    result.ok = true;
    result.created = true;
    result.path = target.relativePath;
    result.absolutePath = target.absolutePath;
    publish(QStringLiteral("workspace.file_created"), result, source);
    logHuman(tr("Created file %1").arg(displayPath(result.path)));
    return result;
}

FileOpResult FileOperationsService::createDirectory(const QString &path, const QString &source)
{
    const std::shared_ptr<IFileBackend> backend = files();
    if (!backend)
        return FileOpResult::fail(QStringLiteral("unavailable"), backendMissing());
    const PathResolveResult target = resolveWritableTarget(path);
    if (!target.ok)
        return failResolved(target);

    // Filled in before the directory is made because the root case below returns it as it stands:
    // success with `created` false, and neither an event nor a log line.
    FileOpResult result;
    result.ok = true;
    result.path = target.relativePath;
    result.absolutePath = target.absolutePath;
    if (isWorkspaceRoot(target.absolutePath))
        return result;
    const FileStat st = backend->stat(target.absolutePath);
    // Unlike the root, any other existing directory is an error, and the message says whether a
    // folder or a file is in the way.
    if (st.exists) {
        return FileOpResult::fail(kAlreadyExists, st.isDir ? tr("Directory already exists")
                                                           : tr("A file already exists at this path"));
    }
    const FileIoResult made = backend->mkdir(target.absolutePath, true);
    if (!made.ok)
        return failIo(made);

    result.created = true;
    publish(QStringLiteral("workspace.directory_created"), result, source);
    logHuman(tr("Created folder %1").arg(displayPath(result.path)));
    return result;
}

FileOpResult FileOperationsService::removePath(const QString &path, bool permanent, const QString &source)
{
    const std::shared_ptr<IFileBackend> backend = files();
    // A null backend needs no test of its own here: resolveEntry then hands over to
    // resolveExisting, which fails. A link is deleted as the link, and its target stays.
    const PathResolveResult target = resolveEntry(path);
    if (!target.ok)
        return failResolved(target);
    if (isWorkspaceRoot(target.absolutePath))
        return FileOpResult::fail(kRootProtected, tr("Cannot delete the workspace root"));

    // A trash that fails is reported, never quietly turned into a permanent
    // delete the user did not ask for.
    QString error;
    // The two ways fail with different codes, "io_error" and "trash_failed", so a caller can tell
    // that only the trash refused and ask the user about a permanent delete.
    if (permanent) {
        if (!removeRecursively(backend.get(), target.absolutePath, &error))
            return FileOpResult::fail(kIoError, error);
    } else if (!moveToTrash(backend.get(), target.absolutePath, &error)) {
        return FileOpResult::fail(QStringLiteral("trash_failed"),
                                  tr("Could not move to the trash: %1").arg(error));
    }

    FileOpResult result;
    result.ok = true;
    result.toTrash = !permanent;
    result.path = target.relativePath;
    result.absolutePath = target.absolutePath;
    publish(QStringLiteral("workspace.file_deleted"), result, source);
    logHuman(result.toTrash ? tr("Moved to %1: %2").arg(DesktopWords::trash(), displayPath(result.path))
                            : tr("Deleted %1").arg(displayPath(result.path)));
    return result;
}

// The source and the final destination of a copy or move; a failed result when either is refused.
FileOpResult FileOperationsService::resolveTransfer(const QString &from, const QString &to, const QString &rootMessage,
                                                    bool linkItself, PathResolveResult *src,
                                                    PathResolveResult *dst) const
{
    // With `linkItself` the source is taken as an entry with write access, since a move takes it
    // away from its place. A copy only reads it, so it resolves with read access and through
    // links.
    if (!files())
        return FileOpResult::fail(QStringLiteral("unavailable"), backendMissing());
    *src = linkItself ? resolveEntry(from) : resolveExisting(from, PathAccess::Read);
    if (!src->ok)
        return failResolved(*src);
    *dst = resolveWritableTarget(to);
    if (!dst->ok)
        return failResolved(*dst);
    // Tested before finalizeDestination, which would otherwise append the root folder's own name
    // to the destination. That step can change the path, so its result is resolved a second time:
    // the path that gets written must have passed the same checks as the one the caller gave.
    if (isWorkspaceRoot(src->absolutePath))
        return FileOpResult::fail(kRootProtected, rootMessage);
    *dst = resolveWritableTarget(finalizeDestination(src->absolutePath, dst->absolutePath));
    if (!dst->ok)
        return failResolved(*dst);
    FileOpResult ok;
    ok.ok = true;
    return ok;
}

FileOpResult FileOperationsService::copyPath(const QString &from, const QString &to, ConflictPolicy policy,
                                             const QString &source)
{
    const std::shared_ptr<IFileBackend> backend = files();
    PathResolveResult src;
    PathResolveResult dst;
    const FileOpResult refused = resolveTransfer(from, to, tr("Cannot copy the workspace root"), false, &src, &dst);
    if (!refused.ok)
        return refused;
    // Copying the folder "/w/a" onto itself ends here too, because finalizeDestination has made
    // the destination "/w/a/a". A file copied onto itself passes and meets the conflict check
    // below.
    if (filePathInsideRoot(dst.absolutePath, src.absolutePath) && backend->isDirectory(src.absolutePath))
        return FileOpResult::fail(kInvalidDestination, tr("Cannot copy a folder into itself"));
    if (backend->exists(dst.absolutePath)) {
        if (policy == ConflictPolicy::Fail)
            return FileOpResult::fail(kAlreadyExists, tr("Destination already exists"));
        // Any policy other than Fail picks a free name beside the taken one, such as "a copy.txt"
        // for "a.txt". The new path is resolved again, which also refreshes the relative path
        // reported in the result.
        dst = resolveWritableTarget(uniqueSibling(dst.absolutePath));
        if (!dst.ok)
            return failResolved(dst);
    }
    QString error;
    if (!copyRecursively(backend.get(), src.absolutePath, dst.absolutePath, &error))
        return FileOpResult::fail(kIoError, error);

    FileOpResult result;
    result.ok = true;
    result.created = true;
    result.path = src.relativePath;
    result.absolutePath = src.absolutePath;
    result.dest = dst.relativePath;
    result.destAbsolutePath = dst.absolutePath;
    publish(QStringLiteral("workspace.file_copied"), result, source);
    logHuman(tr("Copied %1 → %2").arg(displayPath(result.path), displayPath(result.dest)));
    return result;
}

FileOpResult FileOperationsService::duplicate(const QString &path, const QString &source)
{
    const PathResolveResult src = resolveExisting(path, PathAccess::Read);
    if (!src.ok)
        return failResolved(src);
    // The free name is chosen here already, so the policy is Fail: if something takes that name in
    // the meantime, the duplicate reports a conflict.
    return copyPath(src.absolutePath, uniqueSibling(src.absolutePath), ConflictPolicy::Fail, source);
}

// `to` is a whole destination path and not a bare new name. An existing folder there receives the
// source inside it, as with any move, and is not reported as a conflict.
FileOpResult FileOperationsService::renamePath(const QString &from, const QString &to, const QString &source)
{
    return movePath(from, to, ConflictPolicy::Fail, source);
}

FileOpResult FileOperationsService::movePath(const QString &from, const QString &to, ConflictPolicy policy,
                                             const QString &source)
{
    const std::shared_ptr<IFileBackend> backend = files();
    PathResolveResult src;
    PathResolveResult dst;
    const FileOpResult refused = resolveTransfer(from, to, tr("Cannot move or rename the workspace root"), true, &src,
                                                 &dst);
    if (!refused.ok)
        return refused;

    FileOpResult result;
    result.ok = true;
    result.path = src.relativePath;
    result.absolutePath = src.absolutePath;
    // Only the very same spelling is a no-op: a change of letter case is a
    // real rename on a case-sensitive disk.
    if (QDir::cleanPath(src.absolutePath) == QDir::cleanPath(dst.absolutePath)) {
        // Nothing moved, so this succeeds without an event or a log line, and `dest` names the
        // unchanged place.
        result.dest = dst.relativePath;
        result.destAbsolutePath = dst.absolutePath;
        return result;
    }
    // Read before the rename, because the checks and the fallback below need to know what the
    // source was. A link to a folder may go inside that folder, since only the link moves.
    const FileStat srcStat = backend->stat(src.absolutePath);
    if (filePathInsideRoot(dst.absolutePath, src.absolutePath) && srcStat.isDir && !srcStat.isSymlink)
        return FileOpResult::fail(kInvalidDestination, tr("Cannot move a folder into itself"));

    // On a case-insensitive disk the new spelling "exists" as the source
    // itself; only an entry of exactly that name is another file.
    const bool taken = differOnlyInCase(src.absolutePath, dst.absolutePath) ? hasExactEntry(dst.absolutePath)
                                                                             : backend->exists(dst.absolutePath);
    // Renaming "Readme" to "README" on a case-insensitive disk is not taken, as the listing holds
    // only "Readme". If the listing holds both names, the second is a separate file and a real
    // conflict.
    if (taken) {
        if (policy == ConflictPolicy::Fail)
            return FileOpResult::fail(kAlreadyExists, tr("Destination already exists"));
        dst = resolveWritableTarget(uniqueSibling(dst.absolutePath));
        if (!dst.ok)
            return failResolved(dst);
    }

    const QString destination = dst.absolutePath;
    // A rename keeps the entry in one step but can fail, for instance between two disks. The
    // fallback then copies and deletes; a link is recreated as a link, since copyRecursively would
    // copy what it leads to.
    if (!backend->rename(src.absolutePath, destination).ok) {
        QString error;
        if (srcStat.isSymlink) {
            const FileIoResult copied = backend->copyLink(src.absolutePath, destination);
            if (!copied.ok)
                return FileOpResult::fail(kIoError, copied.message);
        } else if (!copyRecursively(backend.get(), src.absolutePath, destination, &error)) {
            return FileOpResult::fail(kIoError, error.isEmpty() ? tr("Could not move path") : error);
        }
        // The source is removed only after the copy has succeeded completely, so a failed copy
        // leaves it untouched.
        if (!removeRecursively(backend.get(), src.absolutePath, &error))
            return FileOpResult::fail(kIoError, error.isEmpty() ? tr("Could not move path") : error);
    }

    // Resolved as an entry so that a moved link is reported under its own new name and not under
    // its target's. If that fails the move has still happened, so the relative path is worked out
    // from the text instead of returning an error.
    const PathResolveResult moved = resolveEntry(destination);
    result.dest = moved.ok ? moved.relativePath : fileBackendRelative(m_workspace->root(), destination);
    result.destAbsolutePath = destination;
    // The parent folders decide the event: "/w/a.txt" to "/w/b.txt" is a rename, "/w/a.txt" to
    // "/w/docs/a.txt" is a move. So renamePath can publish a move, and movePath a rename.
    const bool sameFolder = filePathsEqual(fileBackendParent(src.absolutePath), fileBackendParent(destination));
    publish(sameFolder ? QStringLiteral("workspace.file_renamed") : QStringLiteral("workspace.file_moved"), result,
            source);
    logHuman(sameFolder ? tr("Renamed %1 → %2").arg(displayPath(result.path), displayPath(result.dest))
                        : tr("Moved %1 → %2").arg(displayPath(result.path), displayPath(result.dest)));
    return result;
}
