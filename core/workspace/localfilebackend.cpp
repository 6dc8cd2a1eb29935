#include "core/workspace/localfilebackend.h"

#include "core/workspace/conversationworkspace.h"
#include "core/workspace/pathguard.h"

#include "core/prefs/prefruntime.h"
#include "core/app/beneathfs.h"
#include "core/app/filebackendpaths.h"

#include <QDir>
#include <QDirIterator>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QMutexLocker>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>

#ifdef Q_OS_WIN
#include "core/workspace/filesystem_win.h"
#endif

#ifdef Q_OS_UNIX
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
constexpr int kMaxLinkHops = 40;
constexpr qint64 kCopyChunk = 1 << 20;

const QString kIoError = QStringLiteral("io_error");

FileIoResult writePlain(const QString &path, QIODevice::OpenModeFlag flag, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | flag))
        return FileIoResult::failure(kIoError, file.errorString());
    if (file.write(bytes) != bytes.size())
        return FileIoResult::failure(kIoError, QCoreApplication::translate("LocalFileBackend", "Short write"));
    if (!file.flush())
        return FileIoResult::failure(kIoError, file.errorString());
    return FileIoResult::success();
}

QString errnoText()
{
    return QString::fromLocal8Bit(::strerror(errno));
}

FileIoResult outsideFailure()
{
    return FileIoResult::failure(QStringLiteral("path_outside_workspace"),
                                 LocalFileBackend::tr("Path escapes the workspace root"));
}

// The raw target of a link, or a null string when the path is no link.
QString readLinkTarget(const QString &path)
{
#ifdef Q_OS_UNIX
    char buffer[PATH_MAX];
    const QByteArray native = nameBytesOf(path);
    const ssize_t n = ::readlink(native.constData(), buffer, sizeof(buffer));
    if (n <= 0)
        return QString();
    return decodedNameBytes(QByteArray(buffer, int(n)));
#else
    const QFileInfo info(path);
    if (info.isJunction())
        return info.junctionTarget();
    return info.isSymLink() ? info.symLinkTarget() : QString();
#endif
}

#ifdef Q_OS_UNIX
// What QFileInfo tells of a path, by the path's own bytes: QFileInfo would
// encode a name that is not UTF-8 as another name.
struct EntryKind {
    bool exists = false; // through a link
    bool isLink = false;
    bool isDir = false; // through a link
    bool isFile = false;
};

EntryKind entryKind(const QString &path)
{
    EntryKind kind;
    const QByteArray native = nameBytesOf(path);
    struct stat st;
    if (::lstat(native.constData(), &st) == 0)
        kind.isLink = S_ISLNK(st.st_mode);
    if (::stat(native.constData(), &st) == 0) {
        kind.exists = true;
        kind.isDir = S_ISDIR(st.st_mode);
        kind.isFile = S_ISREG(st.st_mode);
    }
    return kind;
}
#endif

// The canonical path of an existing entry, empty when there is none.
QString canonicalOf(const QString &path)
{
#ifdef Q_OS_UNIX
    if (nameHoldsRawBytes(path)) {
        char resolved[PATH_MAX];
        return ::realpath(nameBytesOf(path).constData(), resolved) ? decodedNameBytes(resolved) : QString();
    }
#endif
    return QFileInfo(path).canonicalFilePath();
}

// A canonical path as the system gave it; Windows may add a long-path prefix.
QString cleanCanonical(const QString &canonical)
{
#ifdef Q_OS_WIN
    return LocalFileBackend::normalizeNativePath(QDir::toNativeSeparators(canonical));
#else
    return QDir::cleanPath(canonical);
#endif
}

QString resolvedLinkTarget(const QFileInfo &info)
{
    const QString target = info.isJunction() ? info.junctionTarget() : info.symLinkTarget();
    if (target.isEmpty()) {
        if (const QString final = PathGuard::winFinalPath(info); !final.isEmpty())
            return final;
        return cleanCanonical(info.canonicalFilePath());
    }
    const QFileInfo targetInfo(target);
    const QString canonical = targetInfo.canonicalFilePath();
    return QDir::cleanPath(canonical.isEmpty() ? targetInfo.absoluteFilePath() : canonical);
}

qint64 entrySize(const QFileInfo &info)
{
    const bool link = info.isSymLink() || info.isJunction();
    return info.isDir() && !link ? 0 : info.size();
}

// Kind, size and time of a listed entry, links followed. Listings are the hot
// path of tree walks: one stat, and the time kept in UTC, which spares the
// local-time conversion of QFileInfo::lastModified for every entry.
void fillFromTarget(FileListEntry &entry, const QFileInfo &info)
{
#ifdef Q_OS_UNIX
    struct stat st;
    if (::stat(nameBytesOf(entry.path).constData(), &st) == 0) {
        entry.isDir = S_ISDIR(st.st_mode);
        entry.isFile = S_ISREG(st.st_mode);
        entry.size = entry.isDir && !entry.isSymlink ? 0 : qint64(st.st_size);
        entry.modified = QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000,
                                                        Qt::UTC);
        return;
    }
#endif
    entry.isDir = info.isDir();
    entry.isFile = info.isFile();
    entry.size = entrySize(info);
    entry.modified = info.lastModified();
}

#ifndef Q_OS_WIN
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
        if (!BeneathFs::writeAtomic(folder, name, fill))
            return errno == EACCES || errno == EPERM ? writeDenied() : FileIoResult::failure(kIoError, errnoText());
        return FileIoResult::success();
    }
    const bool exclusive = mode == IFileBackend::WriteMode::ExclusiveNew;
    if (!exclusive && !BeneathFs::mayWrite(folder, name))
        return errno == EACCES || errno == EPERM ? writeDenied() : FileIoResult::failure(kIoError, errnoText());
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    const BeneathFs::Fd fd(::openat(folder, name.constData(), flags, 0666));
    if (!fd.isValid()) {
        if (exclusive && errno == EEXIST)
            return FileIoResult::failure(QStringLiteral("already_exists"),
                                         QCoreApplication::translate("LocalFileBackend", "Path already exists"));
        return errno == ELOOP ? outsideFailure() : FileIoResult::failure(kIoError, errnoText());
    }
    if (!fill(fd.get()))
        return FileIoResult::failure(kIoError, errnoText());
    return FileIoResult::success();
}
#endif

bool makeParent(const QString &path)
{
    const QString parent = fileBackendParent(path);
    return parent.isEmpty() || QDir().mkpath(parent);
}
}

QString LocalFileBackend::permissionText(QFile::Permissions p)
{
    QString text = QStringLiteral("---------");
    const QFile::Permission bits[9] = {QFile::ReadOwner, QFile::WriteOwner, QFile::ExeOwner,
                                       QFile::ReadGroup, QFile::WriteGroup, QFile::ExeGroup,
                                       QFile::ReadOther, QFile::WriteOther, QFile::ExeOther};
    const char letters[3] = {'r', 'w', 'x'};
    for (int i = 0; i < 9; ++i) {
        if (p.testFlag(bits[i]))
            text[i] = QLatin1Char(letters[i % 3]);
    }
    return text;
}

LocalFileBackend::LocalFileBackend(QObject *parent)
    : IFileBackend(parent)
    , m_watcher(new QFileSystemWatcher(this))
{
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, &IFileBackend::entryChanged);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &LocalFileBackend::onDirectoryChanged);
}

QHash<QString, QPair<qint64, qint64>> LocalFileBackend::entriesOf(const QString &dir)
{
    QHash<QString, QPair<qint64, qint64>> entries;
#ifdef Q_OS_LINUX
    // By the names' bytes: Qt's listing would give every name that is not
    // UTF-8 as one and the same U+FFFD name.
    const BeneathFs::Fd fd(::open(nameBytesOf(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.isValid()) {
        (void)readFolder(fd.get(), [&](const char *raw, unsigned char, const struct stat *) {
            struct stat st;
            if (::fstatat(fd.get(), raw, &st, 0) != 0 && ::fstatat(fd.get(), raw, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return;
            entries.insert(decodedNameBytes(raw),
                           {qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000, qint64(st.st_size)});
        });
        return entries;
    }
#endif
    const QFileInfoList infos =
        QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo &info : infos)
        entries.insert(info.fileName(), {info.lastModified().toMSecsSinceEpoch(), info.size()});
    return entries;
}

void LocalFileBackend::onDirectoryChanged(const QString &dir)
{
    const QHash<QString, QPair<qint64, qint64>> now = entriesOf(dir);
    const QHash<QString, QPair<qint64, qint64>> before = m_watchedEntries.value(dir);
    m_watchedEntries.insert(dir, now);
    const QString prefix = dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        const auto old = before.constFind(it.key());
        if (old == before.cend() || old.value() != it.value())
            emit entryChanged(prefix + it.key());
    }
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (!now.contains(it.key()))
            emit entryChanged(prefix + it.key());
    }
    emit entryChanged(dir);
}

void LocalFileBackend::setRoot(const QString &root)
{
    // The folder's own path: a name may end in blanks.
    QString cleaned = root.trimmed().isEmpty() ? QString() : QDir::cleanPath(root);
    if (cleaned == QLatin1String("."))
        cleaned.clear();
    QMutexLocker lock(&m_mutex);
    m_root = cleaned;
    if (m_root.isEmpty())
        m_extraRoots.clear();
}

QString LocalFileBackend::root() const
{
    QMutexLocker lock(&m_mutex);
    return m_root;
}

void LocalFileBackend::setExtraRoots(const QStringList &roots)
{
    QMutexLocker lock(&m_mutex);
    m_extraRoots.clear();
    if (m_root.isEmpty())
        return;
    for (const QString &entry : roots) {
        const QString cleaned = entry.trimmed().isEmpty() ? QString() : QDir::cleanPath(entry);
        if (cleaned.isEmpty() || cleaned == QLatin1String(".") || cleaned == m_root || m_extraRoots.contains(cleaned))
            continue;
        m_extraRoots.append(cleaned);
    }
}

QStringList LocalFileBackend::extraRoots() const
{
    QMutexLocker lock(&m_mutex);
    return m_extraRoots;
}

FileIoResult LocalFileBackend::checkInside(const QString &path, Use use) const
{
    if (filePathHasNul(path))
        return FileIoResult::failure(QStringLiteral("invalid_path"), tr("Path contains a NUL character"));
    QString root;
    QStringList extras;
    {
        QMutexLocker lock(&m_mutex);
        root = m_root;
        extras = m_extraRoots;
    }
    // A host's client works in the folder its request names.
    if (const QString client = ConversationWorkspaceScope::clientRoot(); !client.isEmpty()) {
        root = client;
        extras.clear();
    }
    if (root.isEmpty())
        return FileIoResult::success();
    const QString cleaned = QDir::cleanPath(path);
    if (filePathInsideRoot(cleaned, root))
        return FileIoResult::success();
    for (const QString &extra : std::as_const(extras)) {
        if (filePathInsideRoot(cleaned, extra))
            return FileIoResult::success();
    }
    if (!PrefRuntime::externalFileProtection())
        return FileIoResult::success();
    if (use == Use::Read
        && (PrefRuntime::isAgentRuntimePath(cleaned, root) || PrefRuntime::isAgentRuntimePath(path, root)))
        return FileIoResult::success();
    return outsideFailure();
}

FileIoResult LocalFileBackend::checkChange(const QString &path, LastLink last, Use use, QString *resolved,
                                          QString *base) const
{
    FileIoResult lexical = checkInside(path, use);
    if (!lexical.ok)
        return lexical;
    QStringList roots;
    if (const QString client = ConversationWorkspaceScope::clientRoot(); !client.isEmpty()) {
        roots = QStringList{client};
    } else {
        QMutexLocker lock(&m_mutex);
        if (m_root.isEmpty())
            return lexical;
        roots = QStringList{m_root} + m_extraRoots;
    }
    const QString cleaned = QDir::cleanPath(path);
    if (!QDir::isAbsolutePath(cleaned) || !PrefRuntime::externalFileProtection())
        return lexical;
    // A lexically inside path may still reach outside through a link on the way
    // (or a dangling link at its end); the entry actually changed decides.
    const QString target = resolveLinks(cleaned, last == LastLink::Follow);
    if (target.isEmpty())
        return outsideFailure();
    if (resolved)
        *resolved = target;
    for (const QString &root : std::as_const(roots)) {
        if (filePathInsideRoot(target, root)) {
            if (base)
                *base = root;
            return lexical;
        }
        const QString canonical = QFileInfo(root).canonicalFilePath();
        if (!canonical.isEmpty() && filePathInsideRoot(target, canonical)) {
            if (base)
                *base = canonical;
            return lexical;
        }
    }
    // An exempt runtime path is anchored at its own (resolved) folder.
    if (use == Use::Read && PrefRuntime::isAgentRuntimePath(target, roots.first())) {
        if (base)
            *base = fileBackendParent(target);
        return lexical;
    }
    return outsideFailure();
}

// The folder holding the entry, opened below the root that owns it, and the
// entry's name in it. Without a handle (protection off, no root, the root
// itself, no support) the operation goes by name.
struct LocalFileBackend::Anchor {
    BeneathFs::Fd folder;
    QByteArray name;
    QString path;

    [[nodiscard]] bool byName() const { return !folder.isValid(); }
};

FileIoResult LocalFileBackend::anchor(const QString &path, LastLink last, Use use, Anchor *out,
                                      bool createParents) const
{
    QString target;
    QString base;
    const FileIoResult check = checkChange(path, last, use, &target, &base);
    createParents = createParents && use == Use::Change;
    out->path = QDir::cleanPath(path);
#ifdef Q_OS_LINUX
    // By name Qt's file classes would take another name for one that is not
    // UTF-8: such a path goes through its folder's handle all the same.
    if (check.ok && base.isEmpty() && nameHoldsRawBytes(out->path) && QDir::isAbsolutePath(out->path)
        && out->path != QLatin1String("/"))
        return anchorByBytes(out, createParents) ? check
                                                 : FileIoResult::failure(kIoError, createParents
                                                                             ? tr("Could not create parent directory")
                                                                             : tr("Parent directory does not exist"));
#endif
    if (!check.ok || base.isEmpty() || !BeneathFs::supported() || filePathsEqual(target, base))
        return check;
    const BeneathFs::Fd baseFd = BeneathFs::openBase(base);
    if (!baseFd.isValid())
        return FileIoResult::failure(kIoError, tr("Could not open the workspace folder"));
    QString relative = fileBackendRelative(base, fileBackendParent(target));
    if (filePathsEqual(fileBackendParent(target), base))
        relative.clear();
    out->folder = BeneathFs::openFolder(baseFd.get(), relative, createParents);
    if (!out->folder.isValid()) {
        if (errno == EXDEV || errno == ELOOP)
            return outsideFailure();
        return FileIoResult::failure(kIoError, createParents ? tr("Could not create parent directory")
                                                             : tr("Parent directory does not exist"));
    }
    out->name = nameBytesOf(fileBackendName(target));
    return check;
}

#ifdef Q_OS_LINUX
bool LocalFileBackend::anchorByBytes(Anchor *out, bool createParents)
{
    const QString parent = fileBackendParent(out->path);
    if (createParents) {
        // Each missing folder on the way, by its bytes.
        const QStringList parts = parent.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        QString walked;
        for (const QString &part : parts) {
            walked += QLatin1Char('/') + part;
            if (::mkdir(nameBytesOf(walked).constData(), 0777) != 0 && errno != EEXIST)
                return false;
        }
    }
    out->folder = BeneathFs::Fd(::open(nameBytesOf(parent).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    out->name = nameBytesOf(fileBackendName(out->path));
    return out->folder.isValid();
}
#endif

QString LocalFileBackend::resolveLinks(const QString &absolutePath, bool followLast)
{
#ifdef Q_OS_WIN
    // Walked from the path's drive or share, which no ".." leaves.
    const QString cleaned = filePathNormalize(absolutePath);
    QString top = windowsPathRoot(cleaned);
    QStringList pending = cleaned.mid(top.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (top.isEmpty())
        top = QStringLiteral("/");
#else
    QStringList pending = QDir::cleanPath(absolutePath).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString top = QStringLiteral("/");
#endif
    QString resolved = top;
    int hops = 0;
    while (!pending.isEmpty()) {
        const QString part = pending.takeFirst();
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (!filePathsEqual(resolved, top))
                resolved = fileBackendParent(resolved);
            continue;
        }
        const QString candidate =
            resolved.endsWith(QLatin1Char('/')) ? resolved + part : resolved + QLatin1Char('/') + part;
        if (pending.isEmpty() && !followLast) {
            resolved = candidate;
            break;
        }
        const QString target = readLinkTarget(candidate);
        if (target.isNull()) {
            resolved = candidate;
            continue;
        }
        // A link whose target cannot be named leads nowhere that was checked.
        if (target.isEmpty() || ++hops > kMaxLinkHops)
            return QString();
#ifdef Q_OS_WIN
        const QString targetPath = filePathNormalize(target);
        if (const QString targetTop = windowsPathRoot(targetPath); !targetTop.isEmpty()) {
            resolved = top = targetTop;
            pending = targetPath.mid(targetTop.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
            continue;
        }
        pending = targetPath.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
#else
        if (target.startsWith(QLatin1Char('/')))
            resolved = QStringLiteral("/");
        pending = target.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
#endif
    }
    return resolved;
}

QString LocalFileBackend::normalizeNativePath(const QString &nativePath)
{
    return windowsNativePathNormalize(nativePath);
}

FileIoResult LocalFileBackend::removeFailure(unsigned long systemError, bool folder, const QString &systemText)
{
    if (folder)
        return FileIoResult::failure(kIoError, tr("Could not remove directory"));
    // ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION: another process holds it.
    if (systemError == 32 || systemError == 33)
        return FileIoResult::failure(QStringLiteral("file_busy"), tr("File is busy"));
    if (systemError == 5)
        return FileIoResult::failure(QStringLiteral("permission_denied"), tr("Permission denied"));
    return FileIoResult::failure(kIoError, systemText.isEmpty() ? tr("Could not remove file") : systemText);
}

FileStat LocalFileBackend::stat(const QString &path) const
{
    const FileIoResult check = checkInside(path);
    FileStat st;
    st.path = QDir::cleanPath(path);
    st.name = fileBackendName(st.path);
#ifdef Q_OS_UNIX
    if (nameHoldsRawBytes(st.path)) {
        statByBytes(&st);
        if (!check.ok) {
            st.errorCode = check.code;
            st.errorMessage = check.message;
            st.exists = false;
        }
        return st;
    }
#endif
    const QFileInfo info(st.path);
    st.exists = info.exists();
    st.isFile = info.isFile();
    st.isDir = info.isDir();
    st.isJunction = info.isJunction() || PathGuard::isReparsePoint(info);
    st.isSymlink = info.isSymLink() || st.isJunction;
    if (st.isSymlink)
        st.symlinkTarget = resolvedLinkTarget(info);
    st.size = st.isSymlink ? info.size() : entrySize(info);
    st.modified = info.lastModified();
    st.created = info.birthTime();
    const QString canonical = info.canonicalFilePath();
    st.canonicalPath = canonical.isEmpty() ? QString() : cleanCanonical(canonical);
    st.permissions = permissionText(info.permissions());
    if (!check.ok) {
        st.errorCode = check.code;
        st.errorMessage = check.message;
        st.exists = false;
    }
    return st;
}

#ifdef Q_OS_UNIX
void LocalFileBackend::statByBytes(FileStat *st)
{
    const QByteArray native = nameBytesOf(st->path);
    struct stat link;
    struct stat target;
    const bool linked = ::lstat(native.constData(), &link) == 0;
    const bool found = ::stat(native.constData(), &target) == 0;
    st->isSymlink = linked && S_ISLNK(link.st_mode);
    st->exists = found;
    if (st->isSymlink)
        st->symlinkTarget = canonicalOf(st->path);
    if (!found && !st->isSymlink)
        return;
    const struct stat &shown = found ? target : link;
    st->isFile = found && S_ISREG(target.st_mode);
    st->isDir = found && S_ISDIR(target.st_mode);
    st->size = st->isSymlink ? qint64(link.st_size) : st->isDir ? 0 : qint64(shown.st_size);
    st->modified = QDateTime::fromMSecsSinceEpoch(
        qint64(shown.st_mtim.tv_sec) * 1000 + shown.st_mtim.tv_nsec / 1000000, Qt::UTC).toLocalTime();
    st->canonicalPath = found ? QDir::cleanPath(canonicalOf(st->path)) : QString();
    QFile::Permissions permissions;
    const mode_t bits[9] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP, S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
    const QFile::Permission flags[9] = {QFile::ReadOwner, QFile::WriteOwner, QFile::ExeOwner,
                                        QFile::ReadGroup, QFile::WriteGroup, QFile::ExeGroup,
                                        QFile::ReadOther, QFile::WriteOther, QFile::ExeOther};
    for (int i = 0; i < 9; ++i) {
        if (shown.st_mode & bits[i])
            permissions |= flags[i];
    }
    st->permissions = permissionText(permissions);
}
#endif

namespace {
void sortListing(QList<FileListEntry> &entries)
{
    std::sort(entries.begin(), entries.end(), [](const FileListEntry &a, const FileListEntry &b) {
        if (a.isDir != b.isDir)
            return a.isDir;
        return a.name < b.name;
    });
}
}

#ifdef Q_OS_LINUX
bool LocalFileBackend::readFolder(
    int folderFd, const std::function<void(const char *name, unsigned char type, const struct stat *st)> &visit)
{
    // Straight from the handle, from its start: no second handle, no stream.
    if (::lseek(folderFd, 0, SEEK_SET) < 0)
        return false;
    alignas(struct dirent64) char buffer[32768];
    for (;;) {
        const ssize_t got = ::getdents64(folderFd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        for (ssize_t at = 0; at < got;) {
            const auto *item = reinterpret_cast<const struct dirent64 *>(buffer + at);
            at += item->d_reclen;
            const char *raw = item->d_name;
            if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0)))
                continue;
            if (item->d_type != DT_UNKNOWN) {
                visit(raw, item->d_type, nullptr);
                continue;
            }
            struct stat st;
            if (::fstatat(folderFd, raw, &st, AT_SYMLINK_NOFOLLOW) == 0)
                visit(raw, (unsigned char)IFTODT(st.st_mode), &st);
        }
    }
}

BeneathFs::Fd LocalFileBackend::openFolderBelow(int baseFd, const QString &relative)
{
    const BeneathFs::Fd found = BeneathFs::openFolder(baseFd, relative, false);
    if (!found.isValid())
        return BeneathFs::Fd();
    return BeneathFs::Fd(::openat(found.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

namespace {
// Reads the open folder: the kind of each entry comes from the folder's
// records (d_type), and only links, unknown kinds and, when asked, the
// details cost a stat, relative to the open handle. Keeps what the
// QDirIterator listing keeps: folders and regular files (links to them
// followed), the rest only with includeSystem.
QList<FileListEntry> listOpenFolder(const BeneathFs::Fd &fd, const QString &dirPath, const FileListOptions &options,
                                    bool canonicalOfLinksOnly, bool *listed, QStringList *undecodable = nullptr)
{
    QList<FileListEntry> entries;
    if (listed)
        *listed = false;
    if (!fd.isValid())
        return entries;
    // An entry that is no link has its folder's canonical path as prefix, so
    // only links cost a canonical resolution of their own.
    const QString canonicalDir = canonicalOfLinksOnly ? QString() : canonicalOf(dirPath);
    const QString prefix = dirPath == QLatin1String("/") ? dirPath : dirPath + QLatin1Char('/');
    const QString canonicalPrefix = canonicalDir == QLatin1String("/") ? canonicalDir : canonicalDir + QLatin1Char('/');
    const bool read = LocalFileBackend::readFolder(fd.get(), [&](const char *raw, unsigned char type,
                                                                 const struct stat *known) {
        const bool hidden = raw[0] == '.';
        if (hidden && !options.includeHidden)
            return;
        struct stat st;
        bool haveStat = known && type != DT_LNK;
        if (haveStat)
            st = *known;
        FileListEntry entry;
        entry.isSymlink = type == DT_LNK;
        if (entry.isSymlink || (options.details && !haveStat)) {
            if (::fstatat(fd.get(), raw, &st, 0) != 0) {
                if (!entry.isSymlink || !options.includeSystem)
                    return;
                haveStat = false;
            } else {
                haveStat = true;
            }
            if (haveStat)
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            else
                type = DT_UNKNOWN;
        }
        entry.isDir = type == DT_DIR;
        entry.isFile = type == DT_REG;
        if (!entry.isDir && !entry.isFile && !options.includeSystem)
            return;
        if (options.undecodableApart && !nameBytesAreUtf8(raw)) {
            if (undecodable)
                undecodable->append(escapedNameBytes(raw) + (entry.isDir ? QStringLiteral("/") : QString()));
            return;
        }
        entry.name = decodedNameBytes(raw);
        entry.path = prefix + entry.name;
        entry.isHidden = hidden;
        if (haveStat && options.details) {
            entry.size = entry.isDir && !entry.isSymlink ? 0 : qint64(st.st_size);
            entry.modified = QDateTime::fromMSecsSinceEpoch(
                qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000, Qt::UTC);
        }
        if (entry.isSymlink || (!canonicalOfLinksOnly && canonicalDir.isEmpty())) {
            const QString canonical = canonicalOf(entry.path);
            entry.canonicalPath = canonical.isEmpty() ? entry.path : QDir::cleanPath(canonical);
        } else if (!canonicalOfLinksOnly) {
            // A folder reached by no link shares the entry's own path.
            entry.canonicalPath = canonicalPrefix == prefix ? entry.path : canonicalPrefix + entry.name;
        }
        entries.append(std::move(entry));
    });
    if (!read)
        return {};
    sortListing(entries);
    if (undecodable)
        undecodable->sort();
    if (listed)
        *listed = true;
    return entries;
}
}

QList<FileListEntry> LocalFileBackend::listByHandle(const QString &dirPath, const FileListOptions &options,
                                                    bool followFolder, bool canonicalOfLinksOnly, bool *listed,
                                                    QStringList *undecodable)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followFolder ? 0 : O_NOFOLLOW);
    const BeneathFs::Fd fd(::open(nameBytesOf(dirPath).constData(), flags));
    return listOpenFolder(fd, dirPath, options, canonicalOfLinksOnly, listed, undecodable);
}

QStringList LocalFileBackend::undecodableNames(const QString &dirPath, bool includeHidden)
{
    QStringList names;
    const BeneathFs::Fd fd(::open(nameBytesOf(dirPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.isValid())
        return names;
    (void)readFolder(fd.get(), [&](const char *raw, unsigned char type, const struct stat *) {
        if ((raw[0] == '.' && !includeHidden) || nameBytesAreUtf8(raw))
            return;
        names.append(escapedNameBytes(raw) + (type == DT_DIR ? QStringLiteral("/") : QString()));
    });
    names.sort();
    return names;
}

QList<FileListEntry> LocalFileBackend::listByHandle(int baseFd, const QString &relative, const QString &dirPath,
                                                    const FileListOptions &options, bool canonicalOfLinksOnly,
                                                    bool *listed)
{
    return listOpenFolder(openFolderBelow(baseFd, relative), dirPath, options, canonicalOfLinksOnly, listed);
}
#endif

QList<FileListEntry> LocalFileBackend::list(const QString &path, const FileListOptions &options,
                                            FileIoResult *result) const
{
    const FileIoResult check = checkInside(path);
    if (!check.ok) {
        if (result)
            *result = check;
        return {};
    }
    const QString dirPath = QDir::cleanPath(path);
    const QFileInfo dirInfo(dirPath);
#ifdef Q_OS_UNIX
    if (!entryKind(dirPath).isDir) {
#else
    if (!dirInfo.exists() || !dirInfo.isDir()) {
#endif
        if (result)
            *result = FileIoResult::failure(QStringLiteral("not_a_directory"), tr("Path is not a directory"));
        return {};
    }

#ifdef Q_OS_LINUX
    {
        bool listed = false;
        QStringList undecodable;
        QList<FileListEntry> entries = listByHandle(dirPath, options, true, false, &listed, &undecodable);
        if (listed) {
            if (result) {
                *result = FileIoResult::success();
                result->undecodable = std::move(undecodable);
            }
            return entries;
        }
    }
#endif
    QDir::Filters filters = QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot;
    if (options.includeHidden)
        filters |= QDir::Hidden;
    if (options.includeSystem)
        filters |= QDir::System;

    // An entry that is no link has its directory's canonical path as prefix, so
    // only links cost a canonical resolution of their own.
    const QString canonicalDir = dirInfo.canonicalFilePath();
    QList<FileListEntry> entries;
    QDirIterator it(dirPath, filters);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        FileListEntry entry;
        entry.name = info.fileName();
        // A listed name holds no separator and is never "." or "..": joined
        // to the cleaned folder it is clean already.
        entry.path = dirPath == QLatin1String("/") ? dirPath + entry.name : dirPath + QLatin1Char('/') + entry.name;
        entry.isJunction = info.isJunction() || PathGuard::isReparsePoint(info);
        entry.isSymlink = info.isSymLink() || entry.isJunction;
        fillFromTarget(entry, info);
#ifdef Q_OS_WIN
        if (entry.isSymlink)
            entry.size = info.size();
#endif
        QString canonical;
        if (entry.isSymlink || canonicalDir.isEmpty())
            canonical = info.canonicalFilePath();
        else
            canonical = canonicalDir + QLatin1Char('/') + entry.name;
        entry.canonicalPath = canonical.isEmpty() ? entry.path
            : entry.isSymlink || canonicalDir == QLatin1String("/") ? cleanCanonical(canonical)
                                                                     : canonical;
        entry.isHidden = info.isHidden() || entry.name.startsWith(QLatin1Char('.'));
        entries.append(std::move(entry));
    }
    sortListing(entries);
    if (result)
        *result = FileIoResult::success();
    return entries;
}

namespace {
#ifdef Q_OS_WIN
// Reads at an offset from a file handle this reader owns.
class HandleReader final : public IFileReader {
public:
    HandleReader(void *handle, qint64 size)
        : m_handle(handle), m_size(size) {}
    ~HandleReader() override { WinFileSystem::closeFile(m_handle); }
    HandleReader(const HandleReader &) = delete;
    HandleReader &operator=(const HandleReader &) = delete;
    [[nodiscard]] qint64 size() const override { return m_size; }
    [[nodiscard]] FileIoResult read(qint64 offset, qint64 maxBytes) override
    {
        offset = std::max<qint64>(offset, 0);
        FileIoResult result = FileIoResult::success();
        // Room for what the file holds now, not for a cap far beyond it.
        const qint64 now = WinFileSystem::fileSize(m_handle);
        const qint64 present = now >= 0 ? std::max<qint64>(0, now - offset) : qint64(kCopyChunk);
        const qint64 want = maxBytes < 0 ? present : std::min(maxBytes, present);
        result.data.resize(qsizetype(want));
        qint64 got = 0;
        while (got < want) {
            unsigned long error = 0;
            const auto length = static_cast<unsigned long>(std::min<qint64>(want - got, kCopyChunk));
            const long long n = WinFileSystem::readAt(m_handle, offset + got, result.data.data() + got, length, &error);
            if (n < 0)
                return FileIoResult::failure(kIoError, QString::fromStdWString(WinFileSystem::errorText(error)));
            if (n == 0)
                break;
            got += n;
        }
        result.data.truncate(qsizetype(got));
        const qint64 end = WinFileSystem::fileSize(m_handle);
        result.atEnd = end < 0 || offset + got >= end;
        return result;
    }

private:
    void *m_handle;
    qint64 m_size;
};
#else
// Reads with pread from a descriptor this reader owns.
class DescriptorReader final : public IFileReader {
public:
    DescriptorReader(BeneathFs::Fd fd, qint64 size)
        : m_fd(std::move(fd)), m_size(size) {}
    [[nodiscard]] qint64 size() const override { return m_size; }
    [[nodiscard]] FileIoResult read(qint64 offset, qint64 maxBytes) override
    {
        // A negative offset reads from the start.
        offset = std::max<qint64>(offset, 0);
        FileIoResult result = FileIoResult::success();
        // Room for what the file holds now, not for a cap far beyond it.
        struct stat st;
        const qint64 present = ::fstat(m_fd.get(), &st) == 0 && S_ISREG(st.st_mode)
            ? std::max<qint64>(0, qint64(st.st_size) - offset)
            : qint64(kCopyChunk);
        const qint64 want = maxBytes < 0 ? present : std::min(maxBytes, present);
        result.data.resize(qsizetype(want));
        qint64 got = 0;
        while (got < want) {
            const ssize_t n = ::pread(m_fd.get(), result.data.data() + got, size_t(want - got), off_t(offset + got));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return FileIoResult::failure(kIoError, errnoText());
            }
            if (n == 0)
                break;
            got += n;
        }
        result.data.truncate(qsizetype(got));
        result.atEnd = ::fstat(m_fd.get(), &st) != 0 || offset + got >= qint64(st.st_size);
        return result;
    }

private:
    BeneathFs::Fd m_fd;
    qint64 m_size;
};
#endif
}

std::unique_ptr<IFileReader> LocalFileBackend::openReader(const QString &path, FileIoResult *result) const
{
    Anchor at;
    *result = anchor(path, LastLink::Follow, Use::Read, &at);
    if (!result->ok)
        return nullptr;
#ifdef Q_OS_WIN
    // By name: the check above resolved every link on the way.
    const WinFileSystem::OpenedFile opened =
        WinFileSystem::openRegularFile(windowsLongNativePath(at.path).toStdWString());
    if (opened.folder) {
        *result = FileIoResult::failure(kIoError, tr("Path is a directory"));
        return nullptr;
    }
    if (opened.notRegular) {
        *result = FileIoResult::failure(kIoError, tr("Not a regular file"));
        return nullptr;
    }
    if (!opened.handle) {
        // ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION: held without read sharing.
        *result = opened.error == 32 || opened.error == 33
            ? FileIoResult::failure(QStringLiteral("file_busy"), tr("File is busy"))
            : FileIoResult::failure(kIoError, QString::fromStdWString(WinFileSystem::errorText(opened.error)));
        return nullptr;
    }
    return std::make_unique<HandleReader>(opened.handle, opened.size);
#else
    // Opened without blocking: a pipe no one writes to would hold the open for good.
    const int fd = at.byName()
        ? ::open(nameBytesOf(at.path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
        : ::openat(at.folder.get(), at.name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *result = !at.byName() && errno == ELOOP ? outsideFailure() : FileIoResult::failure(kIoError, errnoText());
        return nullptr;
    }
    BeneathFs::Fd owned(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        *result = FileIoResult::failure(kIoError, tr("Path is a directory"));
        return nullptr;
    }
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        *result = FileIoResult::failure(kIoError, tr("Not a regular file"));
        return nullptr;
    }
    return std::make_unique<DescriptorReader>(std::move(owned), S_ISREG(st.st_mode) ? qint64(st.st_size) : -1);
#endif
}

FileIoResult LocalFileBackend::read(const QString &path, qint64 offset, qint64 maxBytes) const
{
    FileIoResult opened;
    const std::unique_ptr<IFileReader> reader = openReader(path, &opened);
    if (!reader)
        return opened;
    return reader->read(offset, maxBytes);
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
    const auto whole = [&] { return size < 0 || written == size; };
    const auto fill = [&](int fd) {
        return produce([&](const char *data, qint64 length) {
                   written += length;
                   return BeneathFs::writeAll(fd, data, length);
               })
            && whole();
    };
    const FileIoResult result = writeAnchored(at.folder.get(), at.name, fill, mode);
    if (!result.ok)
        return whole() || result.code != kIoError ? result : FileIoResult::failure(kIoError, tr("Short write"));
    emitEntryChanged(path);
    FileIoResult done = FileIoResult::success();
    done.bytesWritten = written;
    return done;
#endif
}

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
        return FileIoResult::failure(kIoError, tr("Could not create parent directory"));

    switch (mode) {
    case WriteMode::ExclusiveNew: {
        if (QFileInfo::exists(cleaned))
            return FileIoResult::failure(QStringLiteral("already_exists"), tr("Path already exists"));
        const FileIoResult written = writePlain(cleaned, QIODevice::NewOnly, bytes);
        if (!written.ok)
            return written;
        break;
    }
    case WriteMode::Atomic: {
        QSaveFile file(cleaned);
        if (!file.open(QIODevice::WriteOnly))
            return FileIoResult::failure(kIoError, file.errorString());
        if (file.write(bytes) != bytes.size()) {
            file.cancelWriting();
            return FileIoResult::failure(kIoError, tr("Short write"));
        }
        if (!file.flush()) {
            const QString error = file.errorString();
            file.cancelWriting();
            return FileIoResult::failure(kIoError, error);
        }
        if (!file.commit())
            return FileIoResult::failure(kIoError, file.errorString());
        break;
    }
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

FileIoResult LocalFileBackend::mkdir(const QString &path, bool recursive)
{
    Anchor at;
    const FileIoResult check = anchor(path, LastLink::Follow, Use::Change, &at, recursive);
    if (!check.ok)
        return check.code == kIoError ? FileIoResult::failure(kIoError, tr("Could not create directory")) : check;
    const QString cleaned = at.path;
#ifdef Q_OS_UNIX
    const auto isFolder = [](const QString &p) { return entryKind(p).isDir; };
#else
    const auto isFolder = [](const QString &p) { return QFileInfo(p).isDir(); };
#endif
    const bool wasDir = isFolder(cleaned);
    bool created = false;
#ifndef Q_OS_WIN
    if (!at.byName())
        created = ::mkdirat(at.folder.get(), at.name.constData(), 0777) == 0;
    else
#endif
        created = recursive ? QDir().mkpath(cleaned) : QDir().mkdir(cleaned);
    if (!created && !isFolder(cleaned))
        return FileIoResult::failure(kIoError, tr("Could not create directory"));
    if (!wasDir)
        emitEntryChanged(path);
    return FileIoResult::success();
}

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
    const EntryKind info = entryKind(cleaned);
    const bool link = info.isLink;
    Anchor at;
    const FileIoResult check = anchor(path, LastLink::Keep, Use::Change, &at, false);
    if (!check.ok)
        return (!link && !info.exists && check.code == kIoError) ? FileIoResult::success() : check;
    // A dangling link does not "exist" through its target, but the link itself
    // is still there and must go.
    if (!link && !info.exists)
        return FileIoResult::success();

    if (!at.byName()) {
        if (!BeneathFs::removeEntry(at.folder.get(), at.name, recursive))
            return FileIoResult::failure(kIoError, info.isDir && !link ? tr("Could not remove directory")
                                                                       : tr("Could not remove file"));
    } else if (!link && info.isDir) {
        const bool removed = recursive ? QDir(cleaned).removeRecursively() : QDir().rmdir(cleaned);
        if (!removed)
            return FileIoResult::failure(kIoError, tr("Could not remove directory"));
    } else {
        QFile file(cleaned);
        if (!file.remove()) {
            const QString error = file.errorString();
            return FileIoResult::failure(kIoError, error.isEmpty() ? tr("Could not remove file") : error);
        }
    }
    emitEntryChanged(path);
    return FileIoResult::success();
#endif
}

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
    if (!source.byName() && !target.byName()) {
        if (!BeneathFs::renameNoReplace(source.folder.get(), source.name, target.folder.get(), target.name))
            return FileIoResult::failure(kIoError, tr("Could not move path"));
    } else {
        const QString cleanedTo = target.path;
        if (!makeParent(cleanedTo))
            return FileIoResult::failure(kIoError, tr("Could not create parent directory"));
        if (!QFile::rename(source.path, cleanedTo))
            return FileIoResult::failure(kIoError, tr("Could not move path"));
    }
    emitEntryChanged(from);
    emitEntryChanged(to);
    return FileIoResult::success();
}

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
    const FileIoResult copyFailed = FileIoResult::failure(kIoError, tr("Could not copy file"));
#ifndef Q_OS_WIN
    if (!src.byName() && !dst.byName()) {
        const BeneathFs::Fd in(
            ::openat(src.folder.get(), src.name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!in.isValid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return copyFailed;
        // Read to the end before the rename, so a copy onto itself is whole.
        const auto pump = [&in](int out) {
            QByteArray chunk(kCopyChunk, Qt::Uninitialized);
            for (;;) {
                const ssize_t n = ::read(in.get(), chunk.data(), size_t(chunk.size()));
                if (n == 0)
                    return true;
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    return false;
                }
                if (!BeneathFs::writeAll(out, QByteArray::fromRawData(chunk.constData(), n)))
                    return false;
            }
        };
        if (!BeneathFs::writeAtomic(dst.folder.get(), dst.name, pump, int(st.st_mode & 07777)))
            return copyFailed;
        emitEntryChanged(to);
        return FileIoResult::success();
    }
#endif
    if (!makeParent(cleanedTo))
        return FileIoResult::failure(kIoError, tr("Could not create parent directory"));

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
        const FileIoResult chunk = reader->read(offset, kCopyChunk);
        if (!chunk.ok || target.write(chunk.data) != chunk.data.size()) {
            target.cancelWriting();
            return copyFailed;
        }
        offset += chunk.data.size();
        if (chunk.atEnd || chunk.data.isEmpty())
            break;
    }
    const QFile::Permissions permissions = QFile::permissions(QDir::cleanPath(from));
    if (!target.commit())
        return copyFailed;
    QFile::setPermissions(cleanedTo, permissions);
    emitEntryChanged(to);
    return FileIoResult::success();
#else
    QFile source(QDir::cleanPath(from));
    if (!QFileInfo(source.fileName()).isFile() || !source.open(QIODevice::ReadOnly))
        return copyFailed;
    // The copy goes to a temporary file beside the destination and replaces it
    // only when complete, so a failed copy leaves the old destination whole;
    // a copy onto itself reads the source before the rename.
    QSaveFile target(cleanedTo);
    if (!target.open(QIODevice::WriteOnly))
        return copyFailed;
    while (!source.atEnd()) {
        const QByteArray chunk = source.read(kCopyChunk);
        if (chunk.isEmpty()) {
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
    if (!target.commit())
        return copyFailed;
    QFile::setPermissions(cleanedTo, permissions);
    emitEntryChanged(to);
    return FileIoResult::success();
#endif
}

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
    const FileIoResult copyFailed = FileIoResult::failure(kIoError, tr("Could not copy link"));
#ifdef Q_OS_WIN
    // By name, as every path on Windows: the link is copied as it is written.
    const QString target = readLinkTarget(src.path);
    if (target.isEmpty() || !makeParent(dst.path))
        return copyFailed;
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
        target = nameBytesOf(readLinkTarget(src.path));
    } else {
        char buffer[PATH_MAX];
        const ssize_t n = ::readlinkat(src.folder.get(), src.name.constData(), buffer, sizeof(buffer));
        if (n > 0)
            target = QByteArray(buffer, int(n));
    }
    if (target.isEmpty())
        return copyFailed;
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
QMutex s_hookMutex;
std::function<void()> s_trashCheckedHook;
}

void LocalFileBackendTesting::setTrashCheckedHook(std::function<void()> hook)
{
    QMutexLocker lock(&s_hookMutex);
    s_trashCheckedHook = std::move(hook);
}

FileIoResult LocalFileBackend::moveToTrash(const QString &path)
{
    Anchor at;
    const FileIoResult check = anchor(path, LastLink::Keep, Use::Change, &at, false);
    if (!check.ok)
        return check;
    std::function<void()> hook;
    {
        QMutexLocker lock(&s_hookMutex);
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
        return FileIoResult::failure(kIoError, tr("Recycle Bin failed (%1)").arg(recycling.result));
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
        if (errno != EXDEV)
            return FileIoResult::failure(kIoError, tr("The trash folder is not usable: %1").arg(errnoText()));
        if (BeneathFs::moveToFileSystemTrash(at.folder.get(), at.name, cleaned))
            return FileIoResult::success();
        return FileIoResult::failure(
            kIoError, tr("The trash on the drive holding %1 is not usable: %2").arg(cleaned, errnoText()));
    }
    QString inTrash;
    if (!QFile::moveToTrash(cleaned, &inTrash))
        return FileIoResult::failure(kIoError, tr("Trash is not available on this platform"));
    // When Qt cannot set up the trash folder it still "succeeds", moving the
    // entry into "files/" below the working directory (leaving its record in
    // "info/"). Put it back and report the trash as unavailable.
    if (QDir::isRelativePath(inTrash)) {
        const QString stray = QFileInfo(inTrash).absoluteFilePath();
        const bool restored = QFile::rename(stray, cleaned);
        if (restored)
            QFile::remove(QFileInfo(QStringLiteral("info/") + QFileInfo(inTrash).fileName()
                                    + QStringLiteral(".trashinfo")).absoluteFilePath());
        return FileIoResult::failure(kIoError, restored ? tr("Could not set up the trash folder")
                                                        : tr("Could not set up the trash folder; the entry is at %1")
                                                              .arg(stray));
    }
    return FileIoResult::success();
#endif
}

FileIoResult LocalFileBackend::watch(const QString &path)
{
    const FileIoResult check = checkInside(path);
    if (!check.ok)
        return check;
    const QString cleaned = QDir::cleanPath(path);
    const QFileInfo info(cleaned);
    const QString target = info.exists() ? info.absoluteFilePath() : fileBackendParent(cleaned);
    if (target.isEmpty())
        return FileIoResult::failure(QStringLiteral("invalid_path"), tr("Nothing to watch"));
    if (QThread::currentThread() == thread())
        addWatch(target);
    else
        QMetaObject::invokeMethod(this, [this, target] { addWatch(target); }, Qt::QueuedConnection);
    return FileIoResult::success();
}

void LocalFileBackend::addWatch(const QString &target)
{
    if (m_watcher->files().contains(target) || m_watcher->directories().contains(target))
        return;
    if (m_watcher->addPath(target) && QFileInfo(target).isDir())
        m_watchedEntries.insert(target, entriesOf(target));
}

void LocalFileBackend::unwatchAll()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this] { unwatchAll(); }, Qt::QueuedConnection);
        return;
    }
    const QStringList files = m_watcher->files();
    if (!files.isEmpty())
        m_watcher->removePaths(files);
    const QStringList dirs = m_watcher->directories();
    if (!dirs.isEmpty())
        m_watcher->removePaths(dirs);
    m_watchedEntries.clear();
}
