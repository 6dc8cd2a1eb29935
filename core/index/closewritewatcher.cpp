#include "core/index/closewritewatcher.h"

#include "core/app/filebackendpaths.h"
#include "core/app/standardstreams.h"
#include "core/workspace/ignorematcher.h"

#include <QMutexLocker>
#include <QSocketNotifier>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#endif

namespace {

#ifdef Q_OS_LINUX
// Each mount as "id parent device root point", the point with the kernel's
// octal escapes of a blank, tab, newline and backslash undone: a mount
// replaced at once may take the old one's id, not its device and root.
// Empty when it cannot be read.
QSet<QByteArray> readMountTable(int fd)
{
    QByteArray text;
    if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0)
        return {};
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {};
        if (got == 0)
            break;
        text.append(buffer, got);
    }
    QSet<QByteArray> mounts;
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        const QByteArray &escaped = fields.at(4);
        QByteArray point;
        point.reserve(escaped.size());
        for (qsizetype i = 0; i < escaped.size(); ++i) {
            const auto octal = [&](qsizetype at) {
                return at < escaped.size() && escaped.at(at) >= '0' && escaped.at(at) <= '7';
            };
            if (escaped.at(i) == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
                point.append(char(((escaped.at(i + 1) - '0') << 6) | ((escaped.at(i + 2) - '0') << 3)
                                  | (escaped.at(i + 3) - '0')));
                i += 3;
            } else {
                point.append(escaped.at(i));
            }
        }
        mounts.insert(fields.at(0) + ' ' + fields.at(1) + ' ' + fields.at(2) + ' ' + fields.at(3) + ' ' + point);
    }
    return mounts;
}
#endif

// Whether `path` is `place` or lies below it.
bool atOrUnder(const QString &path, const QString &place)
{
    if (place == QLatin1String("/"))
        return path.startsWith(QLatin1Char('/'));
    return path.startsWith(place) && (path.size() == place.size() || path.at(place.size()) == QLatin1Char('/'));
}

} // namespace

CloseWriteWatcher::CloseWriteWatcher(QObject *parent)
    : QObject(parent)
{
#ifdef Q_OS_LINUX
    StandardStreams::openMissing();
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0)
        return;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { (void)sync(); });
    // Polled at each read of events; a second opening wakes an idle engine
    // (a poll of one opening consumes its news of a change).
    m_mountsFd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    m_mounts = readMountTable(m_mountsFd);
    m_mountsWakeFd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (m_mountsWakeFd >= 0) {
        m_mountsNotifier = new QSocketNotifier(m_mountsWakeFd, QSocketNotifier::Exception, this);
        connect(m_mountsNotifier, &QSocketNotifier::activated, this, [this] { (void)sync(); });
    }
#endif
}

CloseWriteWatcher::~CloseWriteWatcher()
{
#ifdef Q_OS_LINUX
    delete m_notifier;
    delete m_mountsNotifier;
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_mountsFd >= 0)
        ::close(m_mountsFd);
    if (m_mountsWakeFd >= 0)
        ::close(m_mountsWakeFd);
#endif
}

bool CloseWriteWatcher::addDirectory(const QString &dir)
{
#ifdef Q_OS_LINUX
    QMutexLocker lock(&m_mutex);
    if (m_fd < 0 || dir.isEmpty())
        return false;
    if (m_wdOf.contains(dir))
        return true;
    const int wd = inotify_add_watch(m_fd, nameBytesOf(dir).constData(),
                                     IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO
                                         | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK);
    if (wd < 0) {
        // Refused for want of watches is a loss; a plain file or missing path is not.
        if (errno == ENOSPC || errno == ENOMEM) {
            ++m_counts.losses;
            noteEntryChange();
        }
        return false;
    }
    m_pathOf[wd].append(dir);
    m_wdOf.insert(dir, wd);
    return true;
#else
    Q_UNUSED(dir);
    return false;
#endif
}

void CloseWriteWatcher::removeDirectory(const QString &dir)
{
#ifdef Q_OS_LINUX
    QMutexLocker lock(&m_mutex);
    const auto it = m_wdOf.constFind(dir);
    if (it == m_wdOf.cend())
        return;
    const int wd = *it;
    m_wdOf.erase(it);
    QStringList &names = m_pathOf[wd];
    names.removeAll(dir);
    if (names.isEmpty()) {
        m_pathOf.remove(wd);
        (void)inotify_rm_watch(m_fd, wd);
    }
    ++m_counts.losses;
    noteEntryChange();
#else
    Q_UNUSED(dir);
#endif
}

bool CloseWriteWatcher::watches(const QString &dir) const
{
    QMutexLocker lock(&m_mutex);
    return m_wdOf.contains(dir);
}

QStringList CloseWriteWatcher::directories() const
{
    QMutexLocker lock(&m_mutex);
    return m_wdOf.keys();
}

CloseWriteWatcher::Counts CloseWriteWatcher::sync()
{
    // Held while the events are reported, so a caller on another thread that
    // syncs after this one finds them all reported.
    QMutexLocker lock(&m_mutex);
    readEvents();
    return m_counts;
}

std::optional<QSet<QString>> CloseWriteWatcher::foldersChangedSince(quint64 entries)
{
    QMutexLocker lock(&m_mutex);
    readEvents();
    if (entries < m_changesFrom || entries > m_counts.entries)
        return std::nullopt;
    QSet<QString> dirs;
    for (auto it = m_changes.crbegin(); it != m_changes.crend() && it->first > entries; ++it) {
        if (it->second.isEmpty())
            return std::nullopt;
        dirs.insert(it->second);
    }
    return dirs;
}

void CloseWriteWatcher::noteEntryChange(const QStringList &dirs)
{
    // Enough for the changes between two queries; past that a walk is made whole.
    constexpr qsizetype kMostRemembered = 4096;
    ++m_counts.entries;
    if (dirs.isEmpty())
        m_changes.append({m_counts.entries, QString()});
    for (const QString &dir : dirs)
        m_changes.append({m_counts.entries, dir});
    if (m_changes.size() > kMostRemembered) {
        const qsizetype cut = m_changes.size() / 2;
        m_changesFrom = m_changes.at(cut - 1).first;
        m_changes.remove(0, cut);
    }
}

void CloseWriteWatcher::checkMounts()
{
#ifdef Q_OS_LINUX
    pollfd mounts{m_mountsFd, POLLPRI, 0};
    if (m_mountsFd < 0 || ::poll(&mounts, 1, 0) <= 0 || !(mounts.revents & (POLLERR | POLLPRI)))
        return;
    QSet<QByteArray> now = readMountTable(m_mountsFd);
    QStringList points;
    for (const QByteArray &mount : now.isEmpty() ? QSet<QByteArray>{} : (now - m_mounts) + (m_mounts - now)) {
        qsizetype at = 0;
        for (int field = 0; field < 4; ++field)
            at = mount.indexOf(' ', at) + 1;
        points.append(decodedNameBytes(mount.mid(at)));
    }
    if (now.isEmpty())
        points.append(QStringLiteral("/"));
    m_mounts = std::move(now);
    if (points.isEmpty())
        return;
    // The folders watched whose parents are not, as the mounts name them
    // (a workspace opened through a link): a mount at, under or over one
    // of them may change what a watched path names.
    bool touches = false;
    for (auto it = m_wdOf.cbegin(); !touches && it != m_wdOf.cend(); ++it) {
        const QString &dir = it.key();
        const qsizetype cut = dir.lastIndexOf(QLatin1Char('/'));
        if (cut > 0 && m_wdOf.contains(dir.left(cut)))
            continue;
        char resolved[PATH_MAX];
        const QString top = ::realpath(nameBytesOf(dir).constData(), resolved)
            ? decodedNameBytes(QByteArrayView(resolved, qstrlen(resolved)))
            : QString();
        for (const QString &point : std::as_const(points)) {
            if (top.isEmpty() || atOrUnder(point, top) || atOrUnder(top, point)) {
                touches = true;
                break;
            }
        }
    }
    if (!touches)
        return;
    // What the watches see may be hidden now: each is set again by the
    // rebuild, on what the paths name after the change.
    for (auto it = m_pathOf.cbegin(); it != m_pathOf.cend(); ++it)
        (void)inotify_rm_watch(m_fd, it.key());
    m_pathOf.clear();
    m_wdOf.clear();
    ++m_counts.losses;
    noteEntryChange();
    emit overflowed();
#endif
}

void CloseWriteWatcher::noteAttributeChanges(const QStringList &folders)
{
    // A folder made unreadable or closed to entry hides the folders below
    // it, to any depth: each watched one counts as changed. Past a few, the
    // scan of every watch costs more than listing the tree again.
    constexpr qsizetype kMostTied = 32;
    if (folders.isEmpty())
        return;
    if (folders.size() > kMostTied) {
        noteEntryChange();
        return;
    }
    QStringList below;
    for (auto it = m_wdOf.cbegin(); it != m_wdOf.cend(); ++it) {
        for (const QString &folder : folders) {
            if (atOrUnder(it.key(), folder)) {
                below.append(it.key());
                break;
            }
        }
    }
    for (const QString &folder : folders) {
        if (!below.contains(folder))
            below.append(folder);
    }
    noteEntryChange(below);
}

void CloseWriteWatcher::readEvents()
{
#ifdef Q_OS_LINUX
    static const QStringList ignoreNames = IgnoreMatcher::ignoreFileNames();
    checkMounts();
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        // A program that keeps writing (a log) sends a modification per
        // write: each file is reported once per batch read.
        QStringList written;
        QStringList changedFolders;
        QStringList attributeFolders;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            at += ssize_t(sizeof(inotify_event)) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                ++m_counts.losses;
                noteEntryChange();
                emit overflowed();
                continue;
            }
            if (event->mask & IN_IGNORED) {
                for (const QString &path : m_pathOf.take(event->wd)) {
                    if (m_wdOf.value(path, -1) == event->wd)
                        m_wdOf.remove(path);
                }
                ++m_counts.losses;
                noteEntryChange();
                continue;
            }
            // The folder moved or went: its path no longer names what is watched.
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                ++m_counts.losses;
                noteEntryChange();
                continue;
            }
            const QStringList names = m_pathOf.value(event->wd);
            // A folder's permissions or owner changed (reported to its own
            // watch and to its parent's): who may list or enter it now is
            // not told by its entries.
            if ((event->mask & IN_ATTRIB) && (event->mask & IN_ISDIR)) {
                const QString name = event->len == 0
                    ? QString()
                    : decodedNameBytes(QByteArrayView(event->name, qstrnlen(event->name, event->len)));
                for (const QString &dir : names) {
                    const QString folder = name.isEmpty() ? dir
                        : dir.endsWith(QLatin1Char('/')) ? dir + name
                                                          : dir + QLatin1Char('/') + name;
                    if (!attributeFolders.contains(folder))
                        attributeFolders.append(folder);
                }
                continue;
            }
            if (event->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) {
                noteEntryChange(names);
                for (const QString &dir : names) {
                    if (nameHoldsRawBytes(dir) && !changedFolders.contains(dir))
                        changedFolders.append(dir);
                }
            }
            // A file renamed into place (a save through a temporary file) holds
            // new text as a write does; a file still open for writing tells
            // only by its modifications.
            if (!(event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY)) || (event->mask & IN_ISDIR)
                || event->len == 0)
                continue;
            // The index holds names in the lossless form: a lossy decode would
            // report a write under another file's name, or under none.
            const QString name = decodedNameBytes(QByteArrayView(event->name, qstrnlen(event->name, event->len)));
            // An ignore file still open for writing already holds the rules a
            // walk reads: each of its writes counts, not only its close.
            if (name.startsWith(QLatin1Char('.'))
                && ((event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO))
                    || ((event->mask & IN_MODIFY) && ignoreNames.contains(name))))
                noteEntryChange(names);
            for (const QString &dir : names) {
                const QString path = dir.endsWith(QLatin1Char('/')) ? dir + name : dir + QLatin1Char('/') + name;
                if (!written.contains(path))
                    written.append(path);
            }
        }
        noteAttributeChanges(attributeFolders);
        for (const QString &path : std::as_const(written))
            emit fileWritten(path);
        for (const QString &dir : std::as_const(changedFolders))
            emit folderEntriesChanged(dir);
    }
#endif
}
