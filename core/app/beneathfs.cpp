#include "core/app/beneathfs.h"

#include "core/app/filebackendpaths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRandomGenerator>
#include <QStorageInfo>
#include <QUrl>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#elif defined(Q_OS_UNIX)
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace BeneathFs {

namespace {
const QByteArray kTempMarker = QByteArrayLiteral(".vorlex-tmp-");
// Files a batch write holds open at once, and the threads that sync them.
constexpr qsizetype kBatchFiles = 64;
constexpr size_t kSyncThreads = 16;
}

Fd &Fd::operator=(Fd &&other) noexcept
{
    if (this != &other) {
        Fd old(m_fd);
        m_fd = other.release();
    }
    return *this;
}

Fd::~Fd()
{
#ifdef Q_OS_LINUX
    if (m_fd >= 0)
        ::close(m_fd);
#endif
}

int Fd::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

namespace {
std::atomic<bool> s_openat2Missing{false};
}

void setOpenat2Disabled(bool disabled)
{
    s_openat2Missing = disabled;
}

namespace {
std::atomic<bool> s_openFailureArmed{false};
std::atomic<bool> s_openFailed{false};
QBasicMutex s_openFailureLock;
QByteArray s_openFailurePathEnd;
}

void failOpenOnceForTesting(const QByteArray &pathEnd)
{
    const QMutexLocker held(&s_openFailureLock);
    s_openFailurePathEnd = pathEnd;
    s_openFailed = false;
    s_openFailureArmed = !pathEnd.isEmpty();
}

bool openFailedForTesting()
{
    return s_openFailed;
}

bool openFailsForTesting(int folderFd, const QByteArray &path)
{
    if (!s_openFailureArmed.load(std::memory_order_relaxed))
        return false;
    const QByteArray full = folderFd < 0 || path.startsWith('/') ? path : nameBytesOf(openPath(folderFd)) + '/' + path;
    const QMutexLocker held(&s_openFailureLock);
    if (!s_openFailureArmed || !full.endsWith(s_openFailurePathEnd))
        return false;
    s_openFailureArmed = false;
    s_openFailed = true;
    errno = EMFILE;
    return true;
}

#ifdef Q_OS_LINUX
namespace {
// -1 with ENOSYS where the kernel has no openat2.
int openat2Beneath(int baseFd, const QByteArray &relative, int flags, unsigned mode,
                   quint64 resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS)
{
    if (s_openat2Missing.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    struct open_how how = {};
    how.flags = unsigned(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = resolve;
    int fd;
    do {
        fd = int(::syscall(SYS_openat2, baseFd, relative.constData(), &how, sizeof(how)));
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd < 0 && errno == EPERM) {
        // A sandbox may refuse the call itself rather than say it is
        // missing: then even the base folder cannot be opened through it.
        struct open_how probe = {};
        probe.flags = O_PATH | O_CLOEXEC;
        const int opened = int(::syscall(SYS_openat2, baseFd, ".", &probe, sizeof(probe)));
        if (opened >= 0)
            ::close(opened);
        errno = opened < 0 && errno == EPERM ? ENOSYS : EPERM;
    }
    if (fd < 0 && errno == ENOSYS)
        s_openat2Missing = true;
    return fd;
}

QList<QByteArray> components(const QString &relative)
{
    QList<QByteArray> parts;
    for (const QString &part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part != QLatin1String("."))
            parts.append(nameBytesOf(part));
    }
    return parts;
}

// One component below a folder: a folder, never through a link, never "..".
int openChild(int folderFd, const QByteArray &name, int flags, unsigned mode)
{
    if (name == "..") {
        errno = EXDEV;
        return -1;
    }
    // The kernel reads a name only up to a NUL: what follows would be lost.
    if (name.contains('\0')) {
        errno = EINVAL;
        return -1;
    }
    const int fd = openat2Beneath(folderFd, name, flags, mode);
    if (fd >= 0 || errno != ENOSYS)
        return fd;
    return ::openat(folderFd, name.constData(), flags | O_NOFOLLOW, mode);
}

bool removeContents(int dirFd)
{
    const int listFd = ::dup(dirFd);
    if (listFd < 0)
        return false;
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return false;
    }
    QList<QByteArray> names;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(dir);
    for (const QByteArray &name : std::as_const(names)) {
        if (!removeEntry(dirFd, name, true))
            return false;
    }
    return true;
}
}

bool supported()
{
    return true;
}

Fd openBase(const QString &folder)
{
    return Fd(::open(nameBytesOf(folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

Fd openFolder(int baseFd, const QString &relative, bool create)
{
    const QList<QByteArray> parts = components(relative);
    if (parts.isEmpty())
        return Fd(::fcntl(baseFd, F_DUPFD_CLOEXEC, 0));
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    if (!parts.contains("..")) {
        const int fd = openat2Beneath(baseFd, parts.join('/'), flags, 0);
        if (fd >= 0 || (errno != ENOSYS && !(create && errno == ENOENT)))
            return Fd(fd);
    }
    // Component by component: for a kernel without openat2, and to create
    // the missing folders on the way.
    Fd current(::fcntl(baseFd, F_DUPFD_CLOEXEC, 0));
    for (const QByteArray &part : parts) {
        if (!current.isValid())
            return current;
        int fd = openChild(current.get(), part, flags, 0);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(current.get(), part.constData(), 0777) != 0 && errno != EEXIST)
                return Fd();
            fd = openChild(current.get(), part, flags, 0);
        }
        if (fd < 0)
            return Fd();
        current = Fd(fd);
    }
    return current;
}

Fd openLinkFreeFolder(int baseFd, const QByteArray &relative)
{
    if (relative.isEmpty() || relative.contains('\0')) {
        errno = EINVAL;
        return Fd();
    }
    return Fd(openat2Beneath(baseFd, relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0,
                             RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS));
}

Fd openForReading(int baseFd, const QString &relative)
{
    const QList<QByteArray> parts = components(relative);
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (parts.isEmpty())
        return Fd(::openat(baseFd, ".", flags | O_DIRECTORY));
    if (!parts.contains("..")) {
        const int fd = openat2Beneath(baseFd, parts.join('/'), flags, 0);
        if (fd >= 0 || errno != ENOSYS)
            return Fd(fd);
    }
    QList<QByteArray> folders = parts;
    const QByteArray name = folders.takeLast();
    QStringList names;
    for (const QByteArray &part : std::as_const(folders))
        names.append(decodedNameBytes(part));
    const Fd folder = openFolder(baseFd, names.join(QLatin1Char('/')), false);
    if (!folder.isValid())
        return Fd();
    return Fd(openChild(folder.get(), name, flags, 0));
}

bool writeAll(int fd, const QByteArray &bytes)
{
    return writeAll(fd, bytes.constData(), bytes.size());
}

bool writeAll(int fd, const char *data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size_t(size - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += n;
    }
    return true;
}

namespace {
constexpr qint64 kCopyChunk = 1 << 20;

// An unnamed file in the folder: nothing of it is left when the writer dies.
int openUnnamed(int folderFd)
{
    return ::openat(folderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
}

// Gives the unnamed file `fd` the name; false with EEXIST when it is taken.
bool linkUnnamed(int fd, int folderFd, const QByteArray &name)
{
    if (::linkat(fd, "", folderFd, name.constData(), AT_EMPTY_PATH) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    // Without CAP_DAC_READ_SEARCH the kernel links an open file only through /proc.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    return ::linkat(AT_FDCWD, self.constData(), folderFd, name.constData(), AT_SYMLINK_FOLLOW) == 0;
}

// A file a writer may fill and read back: unnamed in the folder, else in memory.
Fd openScratch(int folderFd)
{
    const int fd = openUnnamed(folderFd);
    return Fd(fd >= 0 ? fd : ::memfd_create("vorlex-write", MFD_CLOEXEC));
}

bool copyAll(int from, int to, qint64 size)
{
    QByteArray chunk(qsizetype(std::min<qint64>(kCopyChunk, std::max<qint64>(size, 1))), Qt::Uninitialized);
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::pread(from, chunk.data(), size_t(std::min<qint64>(chunk.size(), size - done)), done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        qint64 put = 0;
        while (put < n) {
            const ssize_t m = ::pwrite(to, chunk.constData() + put, size_t(n - put), done + put);
            if (m < 0 && errno == EINTR)
                continue;
            if (m <= 0)
                return false;
            put += m;
        }
        done += n;
    }
    return true;
}

qint64 sizeOf(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 ? qint64(st.st_size) : -1;
}

// Whether `entry` is a temporary name writeAtomic gives: the marker, then
// letters and digits to the end.
bool isTemporaryName(const char *entry)
{
    const QByteArray name(entry);
    const qsizetype at = name.lastIndexOf(kTempMarker);
    if (at <= 0 || at + kTempMarker.size() >= name.size())
        return false;
    return std::all_of(name.cbegin() + at + kTempMarker.size(), name.cend(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// Every writer that may leave a temporary name in a folder holds a shared
// lock on it meanwhile; a writer that finds no other holder knows that the
// temporary names there are a killed writer's, and takes them away first.
// A folder that cannot be opened for reading goes unlocked and uncleaned.
class TemporaryNamesLock {
public:
    TemporaryNamesLock(int folderFd, bool clean)
        : m_dir(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (!m_dir.isValid())
            return;
        if (clean && ::flock(m_dir.get(), LOCK_EX | LOCK_NB) == 0)
            removeLeftovers();
        // Never waits: without the lock a cleaner may take this writer's name,
        // and its rename then fails, leaving the target as it was.
        (void)::flock(m_dir.get(), LOCK_SH | LOCK_NB);
    }

private:
    void removeLeftovers()
    {
        const int listed = ::dup(m_dir.get());
        DIR *dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
        if (!dir) {
            if (listed >= 0)
                ::close(listed);
            return;
        }
        QList<QByteArray> names;
        while (const dirent *entry = ::readdir(dir)) {
            if (isTemporaryName(entry->d_name))
                names.append(QByteArray(entry->d_name));
        }
        ::closedir(dir);
        for (const QByteArray &name : std::as_const(names)) {
            struct stat st;
            if (::fstatat(m_dir.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                ::unlinkat(m_dir.get(), name.constData(), 0);
        }
    }

    Fd m_dir;
};

// Carries the extended attributes of the file `name` that can be read (the
// user and security ones) to the new file `fd`; false when one cannot be set
// there. File capabilities stay behind: they were granted to the old text.
bool copyAttributes(int folderFd, const QByteArray &name, int fd)
{
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(folderFd) + '/' + name;
    ssize_t size = ::llistxattr(path.constData(), nullptr, 0);
    if (size < 0)
        return errno == ENOTSUP;
    QByteArray list(qsizetype(size), '\0');
    size = size > 0 ? ::llistxattr(path.constData(), list.data(), size_t(list.size())) : 0;
    if (size < 0)
        return false;
    list.truncate(qsizetype(size));
    for (const QByteArray &attribute : list.split('\0')) {
        if (!(attribute.startsWith("user.") || attribute.startsWith("security."))
            || attribute == "security.capability")
            continue;
        ssize_t length = ::lgetxattr(path.constData(), attribute.constData(), nullptr, 0);
        if (length < 0)
            continue;
        QByteArray value(qsizetype(length), '\0');
        length = ::lgetxattr(path.constData(), attribute.constData(), value.data(), size_t(value.size()));
        if (length < 0)
            continue;
        if (::fsetxattr(fd, attribute.constData(), value.constData(), size_t(length), 0) != 0)
            return false;
    }
    return true;
}

bool hasAccessList(int folderFd, const QByteArray &name)
{
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(folderFd) + '/' + name;
    return ::lgetxattr(path.constData(), "system.posix_acl_access", nullptr, 0) > 0;
}

// Rewrites the file through itself, keeping its inode, links, owner and mode.
// The new content and a copy of the old are on disk (or in memory) before the
// file is touched, so a failed fill leaves it whole and a failure while it is
// rewritten puts the old content back.
bool writeInPlace(int folderFd, const QByteArray &name, const std::function<bool(int fd)> &fill, int newMode,
                  const std::function<bool()> &mayCommit)
{
    const Fd target(::openat(folderFd, name.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!target.isValid() || ::fstat(target.get(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    const Fd staged = openScratch(folderFd);
    if (!staged.isValid() || !fill(staged.get()))
        return false;
    const qint64 newSize = sizeOf(staged.get());
    const qint64 oldSize = qint64(st.st_size);
    // A file the user may write but not read is rewritten without a copy to fall back on.
    const Fd old(::openat(folderFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    Fd backup;
    if (old.isValid()) {
        backup = openScratch(folderFd);
        if (!backup.isValid() || !copyAll(old.get(), backup.get(), oldSize))
            return false;
    }
    if (mayCommit && !mayCommit()) {
        errno = ECANCELED;
        return false;
    }
    if (newSize < 0 || (newMode >= 0 && ::fchmod(target.get(), mode_t(newMode)) != 0))
        return false;
    if (copyAll(staged.get(), target.get(), newSize) && ::ftruncate(target.get(), newSize) == 0
        && ::fsync(target.get()) == 0)
        return true;
    const int failure = errno;
    if (backup.isValid() && copyAll(backup.get(), target.get(), oldSize))
        (void)(::ftruncate(target.get(), oldSize) == 0 && ::fsync(target.get()) == 0);
    errno = failure;
    return false;
}
}

bool mayWrite(int folderFd, const QByteArray &name)
{
    struct stat st;
    if (::fstatat(folderFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISREG(st.st_mode))
        return true;
    if (::faccessat(folderFd, name.constData(), W_OK, AT_EACCESS) != 0)
        return false;
    // The system lets root write anything; an editor still takes a file
    // without a write bit as read-only.
    if (::geteuid() == 0 && (st.st_mode & 0222) == 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

namespace {
// A write of writeAtomic between its steps: the new content in a file of
// its own (filled, not yet durable), or the write already over (`finished`).
struct Staged {
    int folderFd = -1;
    QByteArray name;
    const std::function<bool()> *mayCommit = nullptr;
    bool finished = false;
    int error = 0;
    bool replaces = false;
    // The target as the write found it, so a swap before the rename is seen;
    // held open so that its inode number cannot go to a new file meanwhile.
    struct stat existing {};
    Fd pinned;
    bool unnamed = true;
    QByteArray temp;
    Fd file;
    std::optional<TemporaryNamesLock> lock;

    void finish(bool ok)
    {
        finished = true;
        error = ok ? 0 : (errno ? errno : EIO);
    }
    void discard()
    {
        const int failure = errno;
        if (!unnamed && !temp.isEmpty())
            ::unlinkat(folderFd, temp.constData(), 0);
        file = Fd();
        errno = failure;
        finish(false);
    }
};

bool sameEntry(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

// Everything of writeAtomic up to the sync: the target judged, a new file
// made with its owner, mode and attributes, and filled. The ways that
// rewrite the file through itself run at once and finish the write.
void stageWrite(Staged &s, const std::function<bool(int fd)> &fill, int newMode)
{
    const std::function<bool()> noCommitCheck;
    const std::function<bool()> &mayCommit = s.mayCommit ? *s.mayCommit : noCommitCheck;
    const int folderFd = s.folderFd;
    const QByteArray &name = s.name;
    struct stat &existing = s.existing;
    s.pinned = Fd(::openat(folderFd, name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    s.replaces = s.pinned.isValid() && ::fstat(s.pinned.get(), &existing) == 0;
    if (!s.replaces && (s.pinned.isValid() || errno != ENOENT))
        return s.finish(false);
    if (s.replaces && S_ISDIR(existing.st_mode)) {
        errno = EISDIR;
        return s.finish(false);
    }
    const bool regular = s.replaces && S_ISREG(existing.st_mode);
    if (regular && !mayWrite(folderFd, name))
        return s.finish(false);
    // A new inode would break the other links or drop the access list.
    if (regular && (existing.st_nlink > 1 || hasAccessList(folderFd, name)))
        return s.finish(writeInPlace(folderFd, name, fill, newMode, mayCommit));

    int fd = openUnnamed(folderFd);
    if (fd < 0 && errno != EACCES && errno != EPERM && errno != EROFS) {
        // A file system without unnamed files: a temporary name beside the
        // target, and the names a killed writer left there taken away first.
        s.unnamed = false;
        s.lock.emplace(folderFd, true);
        for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
            s.temp = name.left(100) + kTempMarker + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
            fd = ::openat(folderFd, s.temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST)
                break;
        }
        if (fd < 0)
            s.temp.clear();
    }
    if (fd < 0) {
        // A folder the user may not add to: their own file in it is still theirs to write.
        if (regular && (errno == EACCES || errno == EPERM))
            return s.finish(writeInPlace(folderFd, name, fill, newMode, mayCommit));
        return s.finish(false);
    }
    s.file = Fd(fd);
    const int mode = newMode >= 0 ? newMode : s.replaces ? int(existing.st_mode & 07777) : -1;
    // The owner and group first: a change of owner clears the set-id bits of the mode.
    struct stat made;
    bool kept = ::fstat(fd, &made) == 0;
    if (kept && s.replaces && (made.st_uid != existing.st_uid || made.st_gid != existing.st_gid))
        kept = ::fchown(fd, existing.st_uid, existing.st_gid) == 0;
    kept = kept && (mode < 0 || ::fchmod(fd, mode_t(mode)) == 0);
    kept = kept && (!regular || copyAttributes(folderFd, name, fd));
    if (!kept && regular) {
        s.discard();
        s.finished = false;
        s.unnamed = true;
        s.temp.clear();
        return s.finish(writeInPlace(folderFd, name, fill, newMode, mayCommit));
    }
    if (!kept || !fill(fd))
        s.discard();
}

// The rest once the new content is durable: the rename onto the target,
// refused when the target or the temporary name is no longer the entry the
// write made or found there.
void commitWrite(Staged &s)
{
    const int folderFd = s.folderFd;
    const QByteArray &name = s.name;
    const auto mayCommit = [&s] { return !s.mayCommit || !*s.mayCommit || (*s.mayCommit)(); };
    const auto cancel = [&s](int failure) {
        errno = failure;
        s.discard();
    };
    struct stat ours;
    if (::fstat(s.file.get(), &ours) != 0)
        return s.discard();
    if (s.unnamed) {
        if (!s.replaces && !mayCommit())
            return cancel(ECANCELED);
        if (!s.replaces && linkUnnamed(s.file.get(), folderFd, name))
            return s.finish(true);
        if (errno != EEXIST && !s.replaces)
            return s.discard();
        // Named only for the moment of the rename.
        s.lock.emplace(folderFd, false);
        bool linked = false;
        for (int attempt = 0; attempt < 16 && !linked; ++attempt) {
            s.temp = name.left(100) + kTempMarker + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
            linked = linkUnnamed(s.file.get(), folderFd, s.temp);
            if (!linked && errno != EEXIST)
                break;
        }
        if (!linked) {
            s.temp.clear();
            return s.discard();
        }
        s.unnamed = false;
    }
    if (!mayCommit())
        return cancel(ECANCELED);
    struct stat now;
    const bool tempIsOurs = ::fstatat(folderFd, s.temp.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0
        && sameEntry(now, ours);
    if (!tempIsOurs) {
        // Someone else's entry under our temporary name: never moved, never removed.
        s.temp.clear();
        return cancel(EAGAIN);
    }
    const bool targetAsFound = s.replaces
        ? ::fstatat(folderFd, name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameEntry(now, s.existing)
        : ::fstatat(folderFd, name.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    if (!targetAsFound)
        return cancel(EAGAIN);
    s.file = Fd();
    if (::renameat(folderFd, s.temp.constData(), folderFd, name.constData()) != 0)
        return s.discard();
    s.temp.clear();
    s.finish(true);
}

// Syncs the open files from a few threads at once: a disk takes many
// requests together about as fast as one. syncfs would also flush every
// other writer's data on the same file system.
void syncTogether(std::vector<Staged> &staged)
{
    std::vector<Staged *> open;
    for (Staged &s : staged) {
        if (!s.finished)
            open.push_back(&s);
    }
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t i = next++; i < open.size(); i = next++) {
            if (::fsync(open[i]->file.get()) != 0)
                open[i]->error = errno ? errno : EIO;
        }
    };
    const size_t threads = std::min<size_t>(open.size(), kSyncThreads);
    std::vector<std::thread> pool;
    for (size_t i = 1; i < threads; ++i)
        pool.emplace_back(work);
    work();
    for (std::thread &thread : pool)
        thread.join();
    for (Staged *s : open) {
        if (s->error != 0) {
            errno = s->error;
            s->discard();
        }
    }
}
}

bool writeAtomic(int folderFd, const QByteArray &name, const std::function<bool(int fd)> &fill, int newMode,
                 const std::function<bool()> &mayCommit)
{
    Staged s;
    s.folderFd = folderFd;
    s.name = name;
    s.mayCommit = &mayCommit;
    stageWrite(s, fill, newMode);
    if (!s.finished && ::fsync(s.file.get()) != 0)
        s.discard();
    if (!s.finished)
        commitWrite(s);
    errno = s.error;
    return s.error == 0;
}

QList<int> writeAtomicBatch(const QList<AtomicWrite> &writes)
{
    QList<int> errors;
    errors.reserve(writes.size());
    // A bounded number of files open at once.
    for (qsizetype from = 0; from < writes.size(); from += kBatchFiles) {
        const qsizetype count = std::min<qsizetype>(kBatchFiles, writes.size() - from);
        std::vector<Staged> staged(static_cast<size_t>(count));
        for (qsizetype i = 0; i < count; ++i) {
            const AtomicWrite &w = writes.at(from + i);
            Staged &s = staged[size_t(i)];
            s.folderFd = w.folderFd;
            s.name = w.name;
            s.mayCommit = &w.mayCommit;
            errno = 0;
            stageWrite(s, w.fill, w.mode);
        }
        syncTogether(staged);
        std::vector<std::pair<dev_t, ino_t>> renamedIn;
        std::vector<Fd> folders;
        for (Staged &s : staged) {
            if (s.finished)
                continue;
            commitWrite(s);
            struct stat st;
            if (s.error != 0 || ::fstat(s.folderFd, &st) != 0)
                continue;
            const std::pair<dev_t, ino_t> key(st.st_dev, st.st_ino);
            if (std::find(renamedIn.begin(), renamedIn.end(), key) != renamedIn.end())
                continue;
            renamedIn.push_back(key);
            folders.emplace_back(::openat(s.folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        // Each folder once, so the new names outlast a crash.
        for (const Fd &folder : folders) {
            if (folder.isValid())
                (void)::fsync(folder.get());
        }
        for (const Staged &s : staged)
            errors.append(s.error);
    }
    return errors;
}

bool removeEntry(int folderFd, const QByteArray &name, bool recursive)
{
    struct stat st;
    if (::fstatat(folderFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(folderFd, name.constData(), 0) == 0;
    if (recursive) {
        const Fd dir(openChild(folderFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW, 0));
        if (!dir.isValid() || !removeContents(dir.get()))
            return false;
    }
    return ::unlinkat(folderFd, name.constData(), AT_REMOVEDIR) == 0;
}

namespace {
// Writes the record into "info" and renames the entry into "files" under a
// name free in both.
bool moveIntoTrash(int folderFd, const QByteArray &name, const QString &originalPath, int filesFd, int infoFd)
{
    struct stat entry;
    struct stat folder;
    if (::fstatat(folderFd, name.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(filesFd, &folder) != 0)
        return false;
    if (entry.st_dev != folder.st_dev) {
        errno = EXDEV;
        return false;
    }
    const QByteArray record = "[Trash Info]\nPath=" + nameBytesOf(originalPath).toPercentEncoding("/")
        + "\nDeletionDate=" + QDateTime::currentDateTime().toString(Qt::ISODate).toLatin1() + '\n';
    for (int n = 1; n < 10000; ++n) {
        const QByteArray unique = n == 1 ? name : name + '.' + QByteArray::number(n);
        const QByteArray infoName = unique + ".trashinfo";
        const int fd =
            ::openat(infoFd, infoName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        const Fd recordFd(fd);
        if (!writeAll(fd, record) || !renameNoReplace(folderFd, name, filesFd, unique)) {
            const int failure = errno;
            ::unlinkat(infoFd, infoName.constData(), 0);
            if (failure == EEXIST)
                continue;
            errno = failure;
            return false;
        }
        return true;
    }
    errno = EEXIST;
    return false;
}

// The folder `name` in the open folder, made owner-only when missing; never
// a link, and refused unless it is the user's own on file system `device`.
Fd openOwnFolder(int parentFd, const QByteArray &name, dev_t device)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parentFd, name.constData(), flags);
    if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(parentFd, name.constData(), S_IRWXU) != 0 && errno != EEXIST)
            return Fd();
        fd = ::openat(parentFd, name.constData(), flags);
    }
    Fd folder(fd);
    struct stat st;
    if (!folder.isValid() || ::fstat(folder.get(), &st) != 0)
        return Fd();
    if (st.st_uid != ::geteuid()) {
        errno = EPERM;
        return Fd();
    }
    if (st.st_dev != device) {
        errno = EXDEV;
        return Fd();
    }
    return folder;
}
}

bool moveToTrash(int folderFd, const QByteArray &name, const QString &originalPath, const QString &trash)
{
    for (const char *sub : {"/files", "/info"}) {
        const QByteArray folder = QFile::encodeName(trash + QLatin1String(sub));
        if (!QDir().mkpath(QFile::decodeName(folder)))
            return false;
        (void)::chmod(folder.constData(), S_IRWXU);
    }
    const Fd files(::open(QFile::encodeName(trash + QStringLiteral("/files")).constData(),
                          O_PATH | O_DIRECTORY | O_CLOEXEC));
    const Fd info(::open(QFile::encodeName(trash + QStringLiteral("/info")).constData(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!files.isValid() || !info.isValid())
        return false;
    return moveIntoTrash(folderFd, name, originalPath, files.get(), info.get());
}

bool moveToFileSystemTrash(int folderFd, const QByteArray &name, const QString &originalPath)
{
    struct stat entry;
    if (::fstatat(folderFd, name.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // The top of the mount the open folder is on, as the mount table has it.
    const QString folderPath =
        openPath(folderFd);
    const QStorageInfo storage(folderPath);
    if (folderPath.isEmpty() || !storage.isValid()) {
        errno = ENOENT;
        return false;
    }
    const Fd top(::open(QFile::encodeName(storage.rootPath()).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat topStat;
    if (!top.isValid() || ::fstat(top.get(), &topStat) != 0)
        return false;
    if (topStat.st_dev != entry.st_dev) {
        errno = EXDEV;
        return false;
    }
    const Fd trash = openOwnFolder(top.get(), ".Trash-" + QByteArray::number(::geteuid()), entry.st_dev);
    if (!trash.isValid())
        return false;
    const Fd files = openOwnFolder(trash.get(), "files", entry.st_dev);
    const Fd info = files.isValid() ? openOwnFolder(trash.get(), "info", entry.st_dev) : Fd();
    if (!info.isValid())
        return false;
    return moveIntoTrash(folderFd, name, originalPath, files.get(), info.get());
}

bool renameNoReplace(int fromFd, const QByteArray &from, int toFd, const QByteArray &to)
{
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, fromFd, from.constData(), toFd, to.constData(), 1 /* RENAME_NOREPLACE */) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
#endif
    struct stat st;
    if (::fstatat(toFd, to.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::renameat(fromFd, from.constData(), toFd, to.constData()) == 0;
}

#else

bool supported()
{
    return false;
}

Fd openBase(const QString &)
{
    return Fd();
}

Fd openFolder(int, const QString &, bool)
{
    return Fd();
}

Fd openLinkFreeFolder(int, const QByteArray &)
{
    errno = ENOSYS;
    return Fd();
}

bool mayWrite(int, const QByteArray &)
{
    return true;
}

Fd openForReading(int, const QString &)
{
    return Fd();
}

bool writeAtomic(int, const QByteArray &, const std::function<bool(int fd)> &, int, const std::function<bool()> &)
{
    return false;
}

QList<int> writeAtomicBatch(const QList<AtomicWrite> &writes)
{
    return QList<int>(writes.size(), ENOSYS);
}

bool writeAll(int, const QByteArray &)
{
    return false;
}

bool writeAll(int, const char *, qint64)
{
    return false;
}

bool removeEntry(int, const QByteArray &, bool)
{
    return false;
}

bool renameNoReplace(int, const QByteArray &, int, const QByteArray &)
{
    return false;
}

bool moveToTrash(int, const QByteArray &, const QString &, const QString &)
{
    return false;
}

bool moveToFileSystemTrash(int, const QByteArray &, const QString &)
{
    return false;
}

#endif

std::optional<QByteArray> readRegularFile(int folderFd, const QByteArray &name, qint64 maxBytes, unsigned flags,
                                          ReadError *error)
{
    ReadError ignored = ReadError::None;
    ReadError &why = error ? *error : ignored;
    why = ReadError::None;
    maxBytes = std::max<qint64>(maxBytes, 0);
    const bool wholeOnly = (flags & WholeFileOnly) != 0;
    // The kernel reads a name only up to a NUL: another file would be read.
    if (name.isEmpty() || name.contains('\0')) {
        why = ReadError::Failed;
        return std::nullopt;
    }
#ifdef Q_OS_UNIX
    const int openFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | ((flags & FollowLinks) ? 0 : O_NOFOLLOW);
    const int fd = openFailsForTesting(folderFd, name)
        ? -1
        : ::openat(folderFd < 0 ? AT_FDCWD : folderFd, name.constData(), openFlags);
    if (fd < 0) {
        // ELOOP: the last part is a link that is not followed; ENXIO: a socket.
        why = errno == ENOENT || errno == ENOTDIR ? ReadError::Missing
            : errno == ELOOP || errno == ENXIO    ? ReadError::NotRegularFile
                                                  : ReadError::Failed;
        return std::nullopt;
    }
    // Closed by hand: Fd owns descriptors on Linux only.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        why = ReadError::Failed;
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        why = ReadError::NotRegularFile;
        return std::nullopt;
    }
    if (wholeOnly && st.st_size > maxBytes) {
        why = ReadError::TooLarge;
        return std::nullopt;
    }
    // One byte past the most tells a file that grew since fstat from one that fits.
    const qint64 want = wholeOnly ? maxBytes + 1 : maxBytes;
    QByteArray bytes(qsizetype(std::min<qint64>(want, std::max<qint64>(st.st_size, 0) + 1)), Qt::Uninitialized);
    qsizetype done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (done >= want)
                break;
            bytes.resize(qsizetype(std::min<qint64>(want, std::max<qint64>(2 * qint64(done), 65536))));
        }
        const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = ReadError::Failed;
            return std::nullopt;
        }
        if (n == 0)
            break;
        done += n;
    }
    if (wholeOnly && done > maxBytes) {
        why = ReadError::TooLarge;
        return std::nullopt;
    }
    bytes.truncate(done);
    return bytes;
#else
    if (folderFd >= 0) {
        why = ReadError::Failed;
        return std::nullopt;
    }
    const QString path = decodedNameBytes(name);
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) {
        why = ReadError::Missing;
        return std::nullopt;
    }
    if (!info.isFile() || (!(flags & FollowLinks) && info.isSymLink())) {
        why = ReadError::NotRegularFile;
        return std::nullopt;
    }
    if (wholeOnly && info.size() > maxBytes) {
        why = ReadError::TooLarge;
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        why = ReadError::Failed;
        return std::nullopt;
    }
    const QByteArray bytes = file.read(wholeOnly ? maxBytes + 1 : maxBytes);
    if (wholeOnly && bytes.size() > maxBytes) {
        why = ReadError::TooLarge;
        return std::nullopt;
    }
    return bytes;
#endif
}

QString readErrorText(ReadError error, qint64 maxBytes)
{
    switch (error) {
    case ReadError::None:
        return QString();
    case ReadError::Missing:
        return QStringLiteral("missing");
    case ReadError::NotRegularFile:
        return QStringLiteral("not a regular file");
    case ReadError::TooLarge:
        return maxBytes >= (qint64(1) << 20) && maxBytes % (qint64(1) << 20) == 0
            ? QStringLiteral("larger than %1 MiB").arg(maxBytes >> 20)
            : QStringLiteral("larger than %1 bytes").arg(maxBytes);
    case ReadError::Failed:
        break;
    }
    return QStringLiteral("cannot be read");
}

QString openPath(int fd)
{
#ifdef Q_OS_LINUX
    char target[PATH_MAX];
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t length = ::readlink(self.constData(), target, sizeof target);
    if (length > 0 && length < ssize_t(sizeof target))
        return decodedNameBytes(QByteArray(target, length));
#else
    Q_UNUSED(fd);
#endif
    return QString();
}

}
