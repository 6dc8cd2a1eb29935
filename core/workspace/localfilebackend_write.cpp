/*
 * Changes local files and folders: plain and guarded writes, folder creation, removal, moves,
 * copies and trashing. Operations pass their paths through anchor(), which refuses a path or
 * yields either a folder handle plus a name or just a path. With a handle, the work goes through
 * the *at system calls and BeneathFs, so a folder swapped on the way is not entered; without one,
 * it goes by name, mostly through Qt. The write-backs look at an entry, ask the caller's
 * predicate, and look again just before the commit. System errors travel in errno, so it has to be
 * read before another call can change it.
 */
#include "core/workspace/localfilebackend.h"

#include "core/workspace/localfilebackend_p.h"
#include "core/workspace/pathguard.h"

#include "core/app/beneathfs.h"
#include "core/app/filebackendpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>
#include <QStandardPaths>

#include <memory>
#include <vector>

#ifdef Q_OS_WIN
#include "core/workspace/filesystem_win.h"
#endif

#ifdef Q_OS_UNIX
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
// Files of a write-back batch held open at once.
constexpr qsizetype kWriteBackBatch = 64;

// `flag` decides about an existing file: NewOnly makes the open fail, Truncate empties it. The
// write is in place, so a failure midway leaves a partial file. The flush brings out errors that a
// buffered write has not met yet.
FileIoResult writePlain(const QString &path, QIODevice::OpenModeFlag flag, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | flag))
        return FileIoResult::failure(LocalFs::kIoError, file.errorString());
    if (file.write(bytes) != bytes.size())
        return FileIoResult::failure(LocalFs::kIoError, QCoreApplication::translate("LocalFileBackend", "Short write"));
    if (!file.flush())
        return FileIoResult::failure(LocalFs::kIoError, file.errorString());
    return FileIoResult::success();
}

#ifndef Q_OS_WIN
// A free function has no tr() of the class, so the translation context is named by hand.
FileIoResult writeDenied()
{
    return FileIoResult::failure(QStringLiteral("permission_denied"),
                                 QCoreApplication::translate("LocalFileBackend",
                                                             "Permission denied: the file is read-only"));
}

// Writes through a handle of the folder: the entry's own name is never
// followed as a link (it was resolved before the folder was opened).
// `fill` writes the content to the open file.
FileIoResult writeAnchored(int folder, const QByteArray &name, const std::function<bool(int fd)> &fill,
                           IFileBackend::WriteMode mode)
{
    if (mode == IFileBackend::WriteMode::Atomic) {
        // The errno tested here is the one writeAtomic left; a call put in between could replace
        // it.
        if (!BeneathFs::writeAtomic(folder, name, fill))
            return errno == EACCES || errno == EPERM ? writeDenied()
                                                     : FileIoResult::failure(LocalFs::kIoError, LocalFs::errnoText());
        return FileIoResult::success();
    }
    const bool exclusive = mode == IFileBackend::WriteMode::ExclusiveNew;
    // Asked before the open, because O_TRUNC empties the file as soon as the open succeeds. An
    // exclusive write has no existing file to ask about.
    if (!exclusive && !BeneathFs::mayWrite(folder, name))
        return errno == EACCES || errno == EPERM ? writeDenied()
                                                 : FileIoResult::failure(LocalFs::kIoError, LocalFs::errnoText());
    // With O_EXCL the test for an existing entry and the creation are one step, so of two writers
    // at once only one gets the file. With O_TRUNC the old content is gone before `fill` runs. The
    // umask still narrows 0666.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    const BeneathFs::Fd fd(::openat(folder, name.constData(), flags, 0666));
    if (!fd.isValid()) {
        if (exclusive && errno == EEXIST)
            return FileIoResult::failure(QStringLiteral("already_exists"),
                                         QCoreApplication::translate("LocalFileBackend", "Path already exists"));
        // ELOOP comes from O_NOFOLLOW: the name is a link now, although links were resolved
        // before.
        return errno == ELOOP ? LocalFs::outsideFailure()
                              : FileIoResult::failure(LocalFs::kIoError, LocalFs::errnoText());
    }
    if (!fill(fd.get()))
        return FileIoResult::failure(LocalFs::kIoError, LocalFs::errnoText());
    return FileIoResult::success();
}
#endif

// True also when the folder is already there, or when the path has no parent to make.
bool makeParent(const QString &path)
{
    const QString parent = fileBackendParent(path);
    return parent.isEmpty() || QDir().mkpath(parent);
}
}

// Beneath an anchored folder the pieces go straight to the file; a path
// written by name takes the collected bytes.
FileIoResult LocalFileBackend::writeProduced(const QString &path, qint64 size, const ByteProducer &produce,
                                             WriteMode mode)
{
    Anchor at;
    const FileIoResult check = anchor(path, LastLink::Follow, Use::Change, &at);
    if (!check.ok)
        return check;
#ifdef Q_OS_WIN
    // No folder handles to write beneath: Windows goes by name.
    return IFileBackend::writeProduced(path, size, produce, mode);
#else
    if (at.byName())
        return IFileBackend::writeProduced(path, size, produce, mode);
    qint64 written = 0;
    // A negative size means the length is not known ahead, so any count will do. With size 10, a
    // producer that delivers 8 bytes makes `fill` fail, even if each write went well.
    const auto whole = [&] { return size < 0 || written == size; };
    const auto fill = [&](int fd) {
        return produce([&](const char *data, qint64 length) {
                   // Counted before the write: if the disk refuses the last piece, the count is
                   // still whole and the system's error text is kept below.
                   written += length;
                   return BeneathFs::writeAll(fd, data, length);
               })
            && whole();
    };
    const FileIoResult result = writeAnchored(at.folder.get(), at.name, fill, mode);
    // A wrong count sets no errno, so the system text would mislead and "Short write" takes its
    // place. Other codes must pass: an exclusive write onto an existing file has written 0 of 10
    // bytes, yet has to say already_exists.
    if (!result.ok)
        return whole() || result.code != LocalFs::kIoError
            ? result
            : FileIoResult::failure(LocalFs::kIoError, tr("Short write"));
    emitEntryChanged(path);
    FileIoResult done = FileIoResult::success();
    done.bytesWritten = written;
    return done;
#endif
}

// The content goes to the path that anchor() resolved, but the change is announced under the path
// the caller gave. A failed write announces nothing.
FileIoResult LocalFileBackend::write(const QString &path, const QByteArray &bytes, WriteMode mode)
{
    Anchor at;
    const FileIoResult check = anchor(path, LastLink::Follow, Use::Change, &at);
    if (!check.ok)
        return check;
    const QString cleaned = at.path;
#ifndef Q_OS_WIN
    if (!at.byName()) {
        const FileIoResult written = writeAnchored(
            at.folder.get(), at.name, [&bytes](int fd) { return BeneathFs::writeAll(fd, bytes); }, mode);
        if (!written.ok)
            return written;
        emitEntryChanged(path);
        FileIoResult result = FileIoResult::success();
        result.bytesWritten = bytes.size();
        return result;
    }
#endif
    if (!makeParent(cleaned))
        return FileIoResult::failure(LocalFs::kIoError, tr("Could not create parent directory"));

    switch (mode) {
    case WriteMode::ExclusiveNew: {
        // Gives the usual case its own code. A file that appears after this test is still not
        // overwritten: NewOnly refuses it, then as an io_error.
        if (QFileInfo::exists(cleaned))
            return FileIoResult::failure(QStringLiteral("already_exists"), tr("Path already exists"));
        const FileIoResult written = writePlain(cleaned, QIODevice::NewOnly, bytes);
        if (!written.ok)
            return written;
        break;
    }
    case WriteMode::Atomic: {
        // The bytes go to a temporary file that commit() renames over the target, so the returns
        // before it leave the old file as it was.
        QSaveFile file(cleaned);
        if (!file.open(QIODevice::WriteOnly))
            return FileIoResult::failure(LocalFs::kIoError, file.errorString());
        if (file.write(bytes) != bytes.size()) {
            file.cancelWriting();
            return FileIoResult::failure(LocalFs::kIoError, tr("Short write"));
        }
        if (!file.flush()) {
            // Taken before cancelWriting, which sets an error text of its own.
            const QString error = file.errorString();
            file.cancelWriting();
            return FileIoResult::failure(LocalFs::kIoError, error);
        }
        if (!file.commit())
            return FileIoResult::failure(LocalFs::kIoError, file.errorString());
        break;
    }
    // A mode without a case of its own also overwrites in place.
    case WriteMode::Truncate:
    default: {
        const FileIoResult written = writePlain(cleaned, QIODevice::Truncate, bytes);
        if (!written.ok)
            return written;
        break;
    }
    }
    emitEntryChanged(path);
    FileIoResult result = FileIoResult::success();
    result.bytesWritten = bytes.size();
    return result;
}

// A folder that is already there counts as success, with or without `recursive`, but is not
// announced as a change.
FileIoResult LocalFileBackend::mkdir(const QString &path, bool recursive)
{
    Anchor at;
    // An io_error from the check gets this operation's message; other codes reach the caller
    // unchanged.
    const FileIoResult check = anchor(path, LastLink::Follow, Use::Change, &at, recursive);
    if (!check.ok)
        return check.code == LocalFs::kIoError
            ? FileIoResult::failure(LocalFs::kIoError, tr("Could not create directory"))
            : check;
    const QString cleaned = at.path;
#ifdef Q_OS_UNIX
    const auto isFolder = [](const QString &p) { return LocalFs::entryKind(p).isDir; };
#else
    const auto isFolder = [](const QString &p) { return QFileInfo(p).isDir(); };
#endif
    // Asked before the creation, as afterwards a new folder and an old one look the same.
    const bool wasDir = isFolder(cleaned);
    bool created = false;
#ifndef Q_OS_WIN
    // mkdirat makes the last part only, inside the folder already open. The `else` below governs
    // the assignment after the #endif, which on Windows stands alone, so no statement may come
    // between them.
    if (!at.byName())
        created = ::mkdirat(at.folder.get(), at.name.constData(), 0777) == 0;
    else
#endif
        created = recursive ? QDir().mkpath(cleaned) : QDir().mkdir(cleaned);
    // A failed call is forgiven if the folder is there: it existed before, or someone else made it
    // in the meantime.
    if (!created && !isFolder(cleaned))
        return FileIoResult::failure(LocalFs::kIoError, tr("Could not create directory"));
    if (!wasDir)
        emitEntryChanged(path);
    return FileIoResult::success();
}

// Removing what is not there succeeds without a notice. With LastLink::Keep, a link is removed
// itself and its target stays.
FileIoResult LocalFileBackend::remove(const QString &path, bool recursive)
{
#ifdef Q_OS_WIN
    Anchor at;
    const FileIoResult check = anchor(path, LastLink::Keep, Use::Change, &at, false);
    if (!check.ok)
        return check;
    const QFileInfo entry(at.path);
    // A dangling link "exists" only as itself.
    if (!entry.exists() && !entry.isSymLink() && !entry.isJunction() && !PathGuard::isReparsePoint(entry))
        return FileIoResult::success();
    // Never QDir::removeRecursively: it enters junctions and would empty
    // what they name, outside the workspace.
    const WinFileSystem::Removal removal =
        WinFileSystem::remove(windowsLongNativePath(at.path).toStdWString(), recursive);
    if (!removal.ok)
        return removeFailure(removal.error, removal.folder,
                             QString::fromStdWString(WinFileSystem::errorText(removal.error)));
    emitEntryChanged(path);
    return FileIoResult::success();
#else
    const QString cleaned = QDir::cleanPath(path);
    // Looked at before the check, because a failure of the check is judged by whether the entry
    // exists.
    const LocalFs::EntryKind info = LocalFs::entryKind(cleaned);
    const bool link = info.isLink;
    Anchor at;
    const FileIoResult check = anchor(path, LastLink::Keep, Use::Change, &at, false);
    // An io_error for an entry that is not there, as when its folder is missing too, means there
    // is nothing left to remove. Any other code is returned even then.
    if (!check.ok)
        return (!link && !info.exists && check.code == LocalFs::kIoError) ? FileIoResult::success() : check;
    // A dangling link does not "exist" through its target, but the link itself
    // is still there and must go.
    if (!link && !info.exists)
        return FileIoResult::success();

    if (!at.byName()) {
        // isDir looks through links, so the message tests `link` as well: a link to a folder is
        // reported as a file.
        if (!BeneathFs::removeEntry(at.folder.get(), at.name, recursive))
            return FileIoResult::failure(LocalFs::kIoError, info.isDir && !link ? tr("Could not remove directory")
                                                                                : tr("Could not remove file"));
    } else if (!link && info.isDir) {
        // Reached only for a real folder. On a link to a folder, removeRecursively would empty the
        // target, so links take the branch below, which removes the link alone. Without
        // `recursive`, rmdir refuses a folder that is not empty.
        const bool removed = recursive ? QDir(cleaned).removeRecursively() : QDir().rmdir(cleaned);
        if (!removed)
            return FileIoResult::failure(LocalFs::kIoError, tr("Could not remove directory"));
    } else {
        QFile file(cleaned);
        if (!file.remove()) {
            const QString error = file.errorString();
            return FileIoResult::failure(LocalFs::kIoError, error.isEmpty() ? tr("Could not remove file") : error);
        }
    }
    emitEntryChanged(path);
    return FileIoResult::success();
#endif
}

#ifndef Q_OS_WIN
namespace {
// The entry as a write-back saw it: what tells a later change of it.
struct SeenEntry {
    bool exists = false;
    // Device and inode together name the file itself, so a replacement by rename shows even when
    // size and times agree.
    dev_t device = 0;
    ino_t inode = 0;
    // Type and permission bits. writeBack also reads the type from here to choose how to remove
    // the entry.
    mode_t mode = 0;
    off_t size = 0;
    timespec modified{};
    // The inode's change time moves with writes and permission changes, also when a program sets
    // the modification time back.
    timespec changed{};

    // Nanoseconds are compared too, or a rewrite of equal length within the same second could pass
    // as no change. Two looks that both found nothing are equal.
    [[nodiscard]] bool sameAs(const SeenEntry &other) const
    {
        return exists == other.exists && device == other.device && inode == other.inode && mode == other.mode
            && size == other.size && modified.tv_sec == other.modified.tv_sec
            && modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec
            && changed.tv_nsec == other.changed.tv_nsec;
    }
};

SeenEntry seenOf(const struct stat &st)
{
    SeenEntry seen;
    seen.exists = true;
    seen.device = st.st_dev;
    seen.inode = st.st_ino;
    seen.mode = st.st_mode;
    seen.size = st.st_size;
    seen.modified = st.st_mtim;
    seen.changed = st.st_ctim;
    return seen;
}

// Looks at `name` in the folder: a regular file through one open handle,
// its facts from that handle (fstat), its content read through it.
WriteBackFound lookAt(int folder, const QByteArray &name, qint64 maxBytes, SeenEntry *seen)
{
    // The early returns below leave the content unset; it is filled only after the whole file was
    // read.
    WriteBackFound found;
    *seen = SeenEntry();
    struct stat st;
    if (::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only ENOENT proves absence. After another error, such as a folder that may not be
        // searched, the entry is taken to exist, so it is not mistaken for a free name.
        found.exists = errno != ENOENT;
        seen->exists = found.exists;
        return found;
    }
    found.exists = true;
    found.link = S_ISLNK(st.st_mode);
    *seen = seenOf(st);
    found.size = qint64(st.st_size);
    // Links, folders, pipes and devices are described but not opened.
    if (!S_ISREG(st.st_mode))
        return found;
    // The entry may have been swapped since fstatat: O_NOFOLLOW refuses a link, O_NONBLOCK keeps a
    // pipe from holding the open, and the fstat below decides about the rest.
    const BeneathFs::Fd fd(::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    if (!fd.isValid() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        // Keeps this look from matching one that did open the file.
        seen->inode = 0;
        return found;
    }
    *seen = seenOf(opened);
    found.regular = true;
    found.size = qint64(opened.st_size);
    // Cut to milliseconds for the caller: 12 s and 345678901 ns become 12345. The comparison of
    // two looks uses SeenEntry, which keeps the nanoseconds.
    found.modified = QDateTime::fromMSecsSinceEpoch(
        qint64(opened.st_mtim.tv_sec) * 1000 + opened.st_mtim.tv_nsec / 1000000, Qt::UTC);
    // Too large to read: the file is reported as regular with its size, but without content.
    if (found.size > maxBytes)
        return found;
    // One byte more than the size shows growth. For a size of 5 the buffer holds 6: a read of 5 is
    // whole, while 6 means the file grew and 4 that it shrank, and both leave the content unset.
    // An empty file is still probed with one byte.
    QByteArray content(qsizetype(found.size) + 1, Qt::Uninitialized);
    qint64 done = 0;
    while (done < content.size()) {
        const ssize_t got = ::pread(fd.get(), content.data() + done, size_t(content.size() - done), off_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return found;
        if (got == 0)
            break;
        done += got;
    }
    if (done != found.size)
        return found;
    content.truncate(qsizetype(done));
    found.content = content;
    return found;
}

// The facts and the bytes must both agree. For a file above maxBytes neither look has content, so
// the facts alone decide.
bool sameLook(const SeenEntry &seenA, const WriteBackFound &a, const SeenEntry &seenB, const WriteBackFound &b)
{
    return seenA.sameAs(seenB) && a.regular == b.regular && a.content == b.content;
}
}
#endif

// Looked at through the folder's handle; the second look comes once the new
// text is complete, right before the rename or the unlink, so only the
// kernel's own step lies between the look and the commit.
FileIoResult LocalFileBackend::writeBack(const QString &path, const QByteArray *bytes, qint64 maxBytes,
                                         const std::function<bool(const WriteBackFound &found)> &allows,
                                         WriteBackFound *found)
{
#ifdef Q_OS_WIN
    return IFileBackend::writeBack(path, bytes, maxBytes, allows, found);
#else
    Anchor at;
    // New text goes through a link to the file it names; a deletion takes the link itself.
    const FileIoResult check = anchor(path, bytes ? LastLink::Follow : LastLink::Keep, Use::Change, &at, bytes != nullptr);
    if (!check.ok) {
        // `found` may be null. It is cleared on failure so that the caller does not act on facts
        // from an earlier call.
        if (found)
            *found = WriteBackFound();
        return check;
    }
    if (at.byName())
        return IFileBackend::writeBack(path, bytes, maxBytes, allows, found);
    SeenEntry seen;
    const WriteBackFound first = lookAt(at.folder.get(), at.name, maxBytes, &seen);
    // Handed out before the predicate is asked, so the caller can also see what was refused.
    if (found)
        *found = first;
    if (!allows(first))
        return changedSinceFailure();
    // Runs between the two looks, so a change made during it is caught by the second.
    writeBackGap(path);
    // Repeats the look with the same maxBytes; another limit could make equal files differ by
    // their content alone.
    const auto unchanged = [&] {
        SeenEntry now;
        const WriteBackFound again = lookAt(at.folder.get(), at.name, maxBytes, &now);
        return sameLook(seen, first, now, again);
    };
    if (!bytes) {
        // Already gone, and still gone at the second look: the goal is reached and nothing
        // changed, so no notice is sent.
        if (!first.exists)
            return unchanged() ? FileIoResult::success() : changedSinceFailure();
        if (!unchanged())
            return changedSinceFailure();
        // unlinkat needs AT_REMOVEDIR for a folder and then removes it only when empty. The mode
        // is the entry's own, so a link to a folder is unlinked as a file. ENOENT means someone
        // else removed it first, which is as good.
        const int flags = S_ISDIR(seen.mode) ? AT_REMOVEDIR : 0;
        if (::unlinkat(at.folder.get(), at.name.constData(), flags) != 0 && errno != ENOENT)
            return FileIoResult::failure(LocalFs::kIoError, flags ? tr("Could not remove directory")
                                                                  : tr("Could not remove file"));
        emitEntryChanged(path);
        return FileIoResult::success();
    }
    // writeAtomic returns false both for a refused commit and for a failed write; this flag tells
    // them apart.
    bool refused = false;
    const auto mayCommit = [&] {
        refused = !unchanged();
        return !refused;
    };
    const bool written = BeneathFs::writeAtomic(
        at.folder.get(), at.name, [bytes](int fd) { return BeneathFs::writeAll(fd, *bytes); }, -1, mayCommit);
    // Tested before the write result, because errno explains nothing when the commit was refused
    // here.
    if (refused)
        return changedSinceFailure();
    if (!written)
        return errno == EACCES || errno == EPERM ? writeDenied()
                                                 : FileIoResult::failure(LocalFs::kIoError, LocalFs::errnoText());
    emitEntryChanged(path);
    FileIoResult result = FileIoResult::success();
    result.bytesWritten = bytes->size();
    return result;
#endif
}

// As writeBack, file by file, but the renames wait until every new content
// is on disk, so the batch costs about one sync.
QList<FileIoResult> LocalFileBackend::writeBackAll(const QList<WriteBackItem> &items, qint64 maxBytes)
{
#ifdef Q_OS_WIN
    return IFileBackend::writeBackAll(items, maxBytes);
#else
    // Sized up front, so each batch can fill the slots of its own items. With 150 items and a
    // batch of 64, the ranges are 0 to 64, 64 to 128 and 128 to 150, the end not included.
    QList<FileIoResult> results(items.size());
    // A bounded number of files at once: each holds its folder, the target
    // and the new file open until its rename.
    for (qsizetype from = 0; from < items.size(); from += kWriteBackBatch)
        writeBackSome(items, maxBytes, from, std::min<qsizetype>(items.size(), from + kWriteBackBatch), results);
    return results;
#endif
}

#ifndef Q_OS_WIN
// Handles the items from `from` up to but not including `to` in three steps: look at each and ask
// its predicate, write the accepted ones as one batch, then carry the batch's errors back. An item
// that fails early gets its result at once and stays out of the batch, so it does not stop the
// others.
void LocalFileBackend::writeBackSome(const QList<WriteBackItem> &items, qint64 maxBytes, qsizetype from,
                                     qsizetype to, QList<FileIoResult> &results)
{
    // What one item needs until its rename. It lives on the heap because the mayCommit callback
    // keeps a plain pointer to it, so it must neither move nor go before writeAtomicBatch returns.
    struct Pending {
        Anchor at;
        SeenEntry seen;
        WriteBackFound first;
        bool refused = false;
    };
    std::vector<std::unique_ptr<Pending>> pending(size_t(to - from));
    QList<BeneathFs::AtomicWrite> writes;
    // Leads from a place in the batch back to the item. If 64 and 66 are accepted and 65 is
    // refused, this holds 64 and 66: errors[1] belongs to item 66, whose pending slot is 66 - 64 =
    // 2.
    QList<qsizetype> written;
    for (qsizetype i = from; i < to; ++i) {
        const WriteBackItem &item = items.at(i);
        auto p = std::make_unique<Pending>();
        const FileIoResult check = anchor(item.path, LastLink::Follow, Use::Change, &p->at, true);
        if (!check.ok) {
            results[i] = check;
            continue;
        }
        // Without a folder handle the item is written back at once, by itself.
        if (p->at.byName()) {
            results[i] = IFileBackend::writeBack(item.path, &item.bytes, maxBytes, item.allows);
            continue;
        }
        p->first = lookAt(p->at.folder.get(), p->at.name, maxBytes, &p->seen);
        if (!item.allows(p->first)) {
            results[i] = changedSinceFailure();
            continue;
        }
        writeBackGap(item.path);
        Pending *raw = p.get();
        BeneathFs::AtomicWrite w;
        // Only lent: the descriptor stays owned by the anchor in Pending.
        w.folderFd = raw->at.folder.get();
        w.name = raw->at.name;
        // Points into `items`, which is not changed while the batch runs.
        const QByteArray *bytes = &item.bytes;
        w.fill = [bytes](int fd) { return BeneathFs::writeAll(fd, *bytes); };
        // The second look for this item, with the outcome kept in Pending, since the batch returns
        // no more than an error number.
        w.mayCommit = [raw, maxBytes] {
            SeenEntry now;
            const WriteBackFound again = lookAt(raw->at.folder.get(), raw->at.name, maxBytes, &now);
            raw->refused = !sameLook(raw->seen, raw->first, now, again);
            return !raw->refused;
        };
        writes.append(std::move(w));
        written.append(i);
        pending[size_t(i - from)] = std::move(p);
    }
    const QList<int> errors = BeneathFs::writeAtomicBatch(writes);
    for (qsizetype k = 0; k < written.size(); ++k) {
        const qsizetype i = written.at(k);
        // An entry missing from the list counts as a failure, not as a success.
        const int error = errors.value(k, EIO);
        // The flag wins over whatever number came with it; EAGAIN is reported as a changed entry
        // too.
        if (pending[size_t(i - from)]->refused || error == EAGAIN) {
            results[i] = changedSinceFailure();
        } else if (error != 0) {
            // errnoText() takes no argument and reads errno, so the item's own error is put there
            // first.
            results[i] = error == EACCES || error == EPERM
                ? writeDenied()
                : (errno = error, FileIoResult::failure(LocalFs::kIoError, LocalFs::errnoText()));
        } else {
            emitEntryChanged(items.at(i).path);
            results[i] = FileIoResult::success();
            results[i].bytesWritten = items.at(i).bytes.size();
        }
    }
}
#endif

// Moves the entry itself: a link is not followed at either end. A target that already exists makes
// the move fail instead of being replaced. Both ends are checked before anything changes.
FileIoResult LocalFileBackend::rename(const QString &from, const QString &to)
{
    Anchor source;
    FileIoResult check = anchor(from, LastLink::Keep, Use::Change, &source, false);
    if (!check.ok)
        return check;
    Anchor target;
    check = anchor(to, LastLink::Keep, Use::Change, &target);
    if (!check.ok)
        return check;
    // Needs a handle at both ends. If either lacks one, both go by name, through the paths the
    // anchors carry.
    if (!source.byName() && !target.byName()) {
        if (!BeneathFs::renameNoReplace(source.folder.get(), source.name, target.folder.get(), target.name))
            return FileIoResult::failure(LocalFs::kIoError, tr("Could not move path"));
    } else {
        const QString cleanedTo = target.path;
        if (!makeParent(cleanedTo))
            return FileIoResult::failure(LocalFs::kIoError, tr("Could not create parent directory"));
        if (!QFile::rename(source.path, cleanedTo))
            return FileIoResult::failure(LocalFs::kIoError, tr("Could not move path"));
    }
    // The entry vanishes from one place and appears in another, so both are announced.
    emitEntryChanged(from);
    emitEntryChanged(to);
    return FileIoResult::success();
}

// Copies content and permissions and replaces an existing destination. Links are followed at both
// ends; copyLink is the counterpart that keeps them.
FileIoResult LocalFileBackend::copyFile(const QString &from, const QString &to)
{
    Anchor src;
    FileIoResult check = anchor(from, LastLink::Follow, Use::Read, &src);
    if (!check.ok)
        return check;
    Anchor dst;
    check = anchor(to, LastLink::Follow, Use::Change, &dst);
    if (!check.ok)
        return check;
    const QString cleanedTo = dst.path;
    const FileIoResult copyFailed = FileIoResult::failure(LocalFs::kIoError, tr("Could not copy file"));
#ifndef Q_OS_WIN
    if (!src.byName() && !dst.byName()) {
        const BeneathFs::Fd in(
            ::openat(src.folder.get(), src.name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        // Judged on the open descriptor. O_NONBLOCK let a pipe open without a wait, and it is
        // turned away here.
        if (!in.isValid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return copyFailed;
        // Read to the end before the rename, so a copy onto itself is whole.
        const auto pump = [&in](int out) {
            QByteArray chunk(LocalFs::kCopyChunk, Qt::Uninitialized);
            for (;;) {
                const ssize_t n = ::read(in.get(), chunk.data(), size_t(chunk.size()));
                if (n == 0)
                    return true;
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    return false;
                }
                // Wraps the chunk without copying it, which holds because the write ends before
                // the next read refills the buffer. Only n bytes count: the last piece is usually
                // shorter than the chunk.
                if (!BeneathFs::writeAll(out, QByteArray::fromRawData(chunk.constData(), n)))
                    return false;
            }
        };
        // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644
        // becomes 0644.
        if (!BeneathFs::writeAtomic(dst.folder.get(), dst.name, pump, int(st.st_mode & 07777)))
            return copyFailed;
        emitEntryChanged(to);
        return FileIoResult::success();
    }
#endif
    if (!makeParent(cleanedTo))
        return FileIoResult::failure(LocalFs::kIoError, tr("Could not create parent directory"));

#ifdef Q_OS_WIN
    // Through the reader, so a copy keeps its rules: a regular file only,
    // opened beside other writers, never waiting on a pipe or device.
    FileIoResult opened;
    const std::unique_ptr<IFileReader> reader = openReader(from, &opened);
    if (!reader)
        return copyFailed;
    QSaveFile target(cleanedTo);
    if (!target.open(QIODevice::WriteOnly))
        return copyFailed;
    for (qint64 offset = 0;;) {
        const FileIoResult chunk = reader->read(offset, LocalFs::kCopyChunk);
        if (!chunk.ok || target.write(chunk.data) != chunk.data.size()) {
            target.cancelWriting();
            return copyFailed;
        }
        // Moves on by what was really read. An empty chunk also ends the loop, as the offset would
        // no longer advance.
        offset += chunk.data.size();
        if (chunk.atEnd || chunk.data.isEmpty())
            break;
    }
    // Asked before the commit, because in a copy onto itself the commit replaces the source.
    const QFile::Permissions permissions = QFile::permissions(QDir::cleanPath(from));
    if (!target.commit())
        return copyFailed;
    QFile::setPermissions(cleanedTo, permissions);
    emitEntryChanged(to);
    return FileIoResult::success();
#else
    QFile source(QDir::cleanPath(from));
    // The kind is tested before the open, which could wait on a pipe.
    if (!QFileInfo(source.fileName()).isFile() || !source.open(QIODevice::ReadOnly))
        return copyFailed;
    // The copy goes to a temporary file beside the destination and replaces it
    // only when complete, so a failed copy leaves the old destination whole;
    // a copy onto itself reads the source before the rename.
    QSaveFile target(cleanedTo);
    if (!target.open(QIODevice::WriteOnly))
        return copyFailed;
    while (!source.atEnd()) {
        const QByteArray chunk = source.read(LocalFs::kCopyChunk);
        if (chunk.isEmpty()) {
            // An empty chunk means the end only when no error is set; otherwise the half-made copy
            // is dropped.
            if (source.error() == QFileDevice::NoError)
                break;
            target.cancelWriting();
            return copyFailed;
        }
        if (target.write(chunk) != chunk.size()) {
            target.cancelWriting();
            return copyFailed;
        }
    }
    const QFile::Permissions permissions = source.permissions();
    source.close();
    // Also reports an error that an earlier buffered write had not shown.
    if (!target.commit())
        return copyFailed;
    // Comes after the commit, since only then does the new file bear this name. Its outcome does
    // not change the result of the copy.
    QFile::setPermissions(cleanedTo, permissions);
    emitEntryChanged(to);
    return FileIoResult::success();
#endif
}

// Makes a new link with the same target text, whether or not the target exists. A relative target
// is not adjusted, so from another folder it may lead elsewhere. An existing destination is not
// replaced.
FileIoResult LocalFileBackend::copyLink(const QString &from, const QString &to)
{
    Anchor src;
    FileIoResult check = anchor(from, LastLink::Keep, Use::Read, &src);
    if (!check.ok)
        return check;
    Anchor dst;
    check = anchor(to, LastLink::Keep, Use::Change, &dst);
    if (!check.ok)
        return check;
    const FileIoResult copyFailed = FileIoResult::failure(LocalFs::kIoError, tr("Could not copy link"));
#ifdef Q_OS_WIN
    // By name, as every path on Windows: the link is copied as it is written.
    const QString target = LocalFs::readLinkTarget(src.path);
    // An empty target means the source is no link or could not be read.
    if (target.isEmpty() || !makeParent(dst.path))
        return copyFailed;
    // Windows keeps links to folders and links to files apart, so the kind is taken from what the
    // source leads to.
    const bool folder = QFileInfo(src.path).isDir();
    unsigned long error = 0;
    if (!WinFileSystem::makeLink(QDir::toNativeSeparators(target).toStdWString(),
                                 windowsLongNativePath(dst.path).toStdWString(), folder, &error)) {
        // ERROR_ALREADY_EXISTS, ERROR_FILE_EXISTS
        return error == 183 || error == 80
            ? FileIoResult::failure(QStringLiteral("already_exists"), tr("Path already exists"))
            : copyFailed;
    }
#else
    QByteArray target;
    if (src.byName()) {
        target = nameBytesOf(LocalFs::readLinkTarget(src.path));
    } else {
        char buffer[PATH_MAX];
        // readlinkat adds no terminating zero; the length comes from n alone.
        const ssize_t n = ::readlinkat(src.folder.get(), src.name.constData(), buffer, sizeof(buffer));
        if (n > 0)
            target = QByteArray(buffer, int(n));
    }
    if (target.isEmpty())
        return copyFailed;
    // Without a handle the parent may have to be made first, and -1 stands for a failure there.
    // The target goes in as raw bytes, so a name that is not UTF-8 survives.
    const int made = dst.byName()
        ? (makeParent(dst.path) ? ::symlink(target.constData(), nameBytesOf(dst.path).constData()) : -1)
        : ::symlinkat(target.constData(), dst.folder.get(), dst.name.constData());
    if (made != 0) {
        return errno == EEXIST ? FileIoResult::failure(QStringLiteral("already_exists"), tr("Path already exists"))
                               : copyFailed;
    }
#endif
    emitEntryChanged(to);
    return FileIoResult::success();
}

namespace {
// Guards the hook, which is shared by all backends in the process and may be set from another
// thread than the one that moves to the trash.
QMutex s_hookMutex;
std::function<void()> s_trashCheckedHook;
}

// An empty function switches the hook off.
void LocalFileBackendTesting::setTrashCheckedHook(std::function<void()> hook)
{
    QMutexLocker lock(&s_hookMutex);
    s_trashCheckedHook = std::move(hook);
}

// A link is moved to the trash itself, not what it names.
FileIoResult LocalFileBackend::moveToTrash(const QString &path)
{
    Anchor at;
    const FileIoResult check = anchor(path, LastLink::Keep, Use::Change, &at, false);
    if (!check.ok)
        return check;
    std::function<void()> hook;
    {
        QMutexLocker lock(&s_hookMutex);
        // Copied under the lock but called outside it, so the hook may set or clear itself without
        // a deadlock, and a slow hook does not hold up other threads.
        hook = s_trashCheckedHook;
    }
    if (hook)
        hook();
    const QString cleaned = at.path;
#ifdef Q_OS_WIN
    // Not QFile::moveToTrash: the shell call under it deletes for good what
    // the bin refuses, and says nothing.
    const WinFileSystem::Recycling recycling = WinFileSystem::recycle(QDir::toNativeSeparators(cleaned).toStdWString());
    if (!recycling.ok)
        return FileIoResult::failure(LocalFs::kIoError, tr("Recycle Bin failed (%1)").arg(recycling.result));
    return FileIoResult::success();
#else
    if (!at.byName()) {
        // Moved out of the folder handle, into the home trash or else the one
        // of the entry's own file system. Going by name after the check could
        // follow a link swapped onto the path since.
        const QString trash =
            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash");
        if (BeneathFs::moveToTrash(at.folder.get(), at.name, cleaned, trash))
            return FileIoResult::success();
        // EXDEV says that the home trash lies on another file system, which a rename cannot reach.
        // Only then is the trash on the entry's own file system tried; any other error is final.
        if (errno != EXDEV)
            return FileIoResult::failure(LocalFs::kIoError,
                                         tr("The trash folder is not usable: %1").arg(LocalFs::errnoText()));
        if (BeneathFs::moveToFileSystemTrash(at.folder.get(), at.name, cleaned))
            return FileIoResult::success();
        return FileIoResult::failure(LocalFs::kIoError, tr("The trash on the drive holding %1 is not usable: %2")
                                                            .arg(cleaned, LocalFs::errnoText()));
    }
    QString inTrash;
    if (!QFile::moveToTrash(cleaned, &inTrash))
        return FileIoResult::failure(LocalFs::kIoError, tr("Trash is not available on this platform"));
    // When Qt cannot set up the trash folder it still "succeeds", moving the
    // entry into "files/" below the working directory (leaving its record in
    // "info/"). Put it back and report the trash as unavailable.
    if (QDir::isRelativePath(inTrash)) {
        // For "files/a.txt" this is the full path below the working directory, which the message
        // can also show.
        const QString stray = QFileInfo(inTrash).absoluteFilePath();
        // Does not overwrite: if the old name has been taken meanwhile, the entry stays where it
        // is and the message says where.
        const bool restored = QFile::rename(stray, cleaned);
        // The record, "info/a.txt.trashinfo" for "files/a.txt", goes only once the entry is back;
        // until then it still tells where the entry came from.
        if (restored)
            QFile::remove(QFileInfo(QStringLiteral("info/") + QFileInfo(inTrash).fileName()
                                    + QStringLiteral(".trashinfo")).absoluteFilePath());
        // A failure even when the entry was put back, because nothing reached the trash.
        return FileIoResult::failure(LocalFs::kIoError,
                                     restored ? tr("Could not set up the trash folder")
                                              : tr("Could not set up the trash folder; the entry is at %1").arg(stray));
    }
    return FileIoResult::success();
#endif
}
