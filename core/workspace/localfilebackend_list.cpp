#include "core/workspace/localfilebackend.h"

#include "core/workspace/localfilebackend_p.h"
#include "core/workspace/pathguard.h"
#include "core/workspace/runtimeoutput.h"

#include "core/app/beneathfs.h"
#include "core/app/filebackendpaths.h"

#include <QDir>
#include <QDirIterator>
#include <QDateTime>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QThread>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
// A tool call lists of a shared output folder its own conversation's files alone.
void keepCallersOwn(const QString &dirPath, QList<FileListEntry> *entries)
{
    const RuntimeOutput::CallerView caller;
    if (!caller.bound() || !caller.isSharedFolder(dirPath))
        return;
    entries->removeIf([&](const FileListEntry &entry) { return caller.hides(entry.path); });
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
    entry.size = LocalFs::entrySize(info);
    entry.modified = info.lastModified();
}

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
    const QString canonicalDir = canonicalOfLinksOnly ? QString() : LocalFs::canonicalOf(dirPath);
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
            const QString canonical = LocalFs::canonicalOf(entry.path);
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
    if (!LocalFs::entryKind(dirPath).isDir) {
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
            keepCallersOwn(dirPath, &entries);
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
            : entry.isSymlink || canonicalDir == QLatin1String("/") ? LocalFs::cleanCanonical(canonical)
                                                                              : canonical;
        entry.isHidden = info.isHidden() || entry.name.startsWith(QLatin1Char('.'));
        entries.append(std::move(entry));
    }
    sortListing(entries);
    if (result)
        *result = FileIoResult::success();
    keepCallersOwn(dirPath, &entries);
    return entries;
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
    // A folder that went took its watch: whoever held it holds nothing now.
    if (m_watcher->directories().contains(dir)) {
        m_watchedEntries.insert(dir, now);
    } else {
        m_watchedEntries.remove(dir);
        m_watchers.remove(dir);
    }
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

FileIoResult LocalFileBackend::watch(const QString &path)
{
    return watchFor(path, QString());
}

FileIoResult LocalFileBackend::watchFor(const QString &path, const QString &watcher, bool *added)
{
    if (added)
        *added = true;
    const FileIoResult check = checkInside(path);
    if (!check.ok)
        return check;
    const QString cleaned = QDir::cleanPath(path);
    const QFileInfo info(cleaned);
    const QString target = info.exists() ? info.absoluteFilePath() : fileBackendParent(cleaned);
    if (target.isEmpty())
        return FileIoResult::failure(QStringLiteral("invalid_path"), tr("Nothing to watch"));
    if (QThread::currentThread() == thread()) {
        const bool fresh = addWatch(target, watcher);
        if (added)
            *added = fresh;
    } else {
        QMetaObject::invokeMethod(this, [this, target, watcher] { (void)addWatch(target, watcher); },
                                  Qt::QueuedConnection);
    }
    return FileIoResult::success();
}

bool LocalFileBackend::addWatch(const QString &target, const QString &watcher)
{
    if (!m_watcher->files().contains(target) && !m_watcher->directories().contains(target)) {
        // Who held a watch that is gone (its folder went) holds nothing.
        m_watchers.remove(target);
        if (!m_watcher->addPath(target))
            return true;
        if (QFileInfo(target).isDir())
            m_watchedEntries.insert(target, entriesOf(target));
    }
    QSet<QString> &holders = m_watchers[target];
    if (holders.contains(watcher))
        return false;
    holders.insert(watcher);
    return true;
}

void LocalFileBackend::unwatchAllOf(const QString &watcher)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this, watcher] { unwatchAllOf(watcher); }, Qt::QueuedConnection);
        return;
    }
    for (auto it = m_watchers.begin(); it != m_watchers.end();) {
        if (it.value().remove(watcher) && it.value().isEmpty()) {
            m_watcher->removePath(it.key());
            m_watchedEntries.remove(it.key());
            it = m_watchers.erase(it);
        } else {
            ++it;
        }
    }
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
    m_watchers.clear();
}
