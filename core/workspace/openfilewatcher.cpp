/*
 * Counts holds per cleaned path and turns system notices, plus changes reported from elsewhere,
 * into batched signals. Holding and releasing keep three tables in step: holds per path, the paths
 * meant to be watched on disk, and how many of those lie in each folder. A notice puts held paths
 * into a pending set and restarts one timer; when it fires, the set is emptied and announced.
 */
#include "core/workspace/openfilewatcher.h"

#include "core/app/standardstreams.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

namespace {

QString folderOf(const QString &path)
{
    return QFileInfo(path).absolutePath();
}

} // namespace

OpenFileWatcher::OpenFileWatcher(QObject *parent)
    : QObject(parent)
    , m_watcher((StandardStreams::openMissing(), new QFileSystemWatcher(this)))
    , m_flushTimer(new QTimer(this))
{
    m_flushTimer->setSingleShot(true);
    // Every start() begins the 120 ms anew: notices at 0, 50 and 100 ms give one flush at about
    // 220 ms.
    m_flushTimer->setInterval(120);
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, &OpenFileWatcher::onFileChanged);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &OpenFileWatcher::onDirectoryChanged);
    connect(m_flushTimer, &QTimer::timeout, this, &OpenFileWatcher::flush);
}

void OpenFileWatcher::hold(const QString &path, bool onDisk)
{
    const QString file = QDir::cleanPath(path);
    if (file.isEmpty())
        return;
    // The first hold of a path decides whether it is watched; later ones only raise the count,
    // whatever their `onDisk`.
    if (m_holds[file]++ > 0 || !onDisk)
        return;
    m_onDisk.insert(file);
    const QString dir = folderOf(file);
    // Counted even when the folder does not exist, so that release finds a matching entry to
    // lower.
    if (m_dirs[dir]++ == 0 && QFileInfo::exists(dir))
        m_watcher->addPath(dir);
    if (QFileInfo::exists(file))
        m_watcher->addPath(file);
}

void OpenFileWatcher::release(const QString &path)
{
    const QString file = QDir::cleanPath(path);
    auto it = m_holds.find(file);
    if (it == m_holds.end())
        return;
    if (--it.value() > 0)
        return;
    m_holds.erase(it);
    m_pending.remove(file);
    // A path held with `onDisk` false never raised its folder's count, so it must not lower it
    // either.
    if (!m_onDisk.remove(file))
        return;
    if (m_watcher->files().contains(file))
        m_watcher->removePath(file);
    const QString dir = folderOf(file);
    auto d = m_dirs.find(dir);
    if (d == m_dirs.end())
        return;
    if (--d.value() <= 0) {
        m_dirs.erase(d);
        if (m_watcher->directories().contains(dir))
            m_watcher->removePath(dir);
    }
}

void OpenFileWatcher::noteChanged(const QString &path)
{
    const QString file = QDir::cleanPath(path);
    if (m_holds.contains(file)) {
        m_pending.insert(file);
        m_flushTimer->start();
        return;
    }
    // A folder told as changed (a remote host folds a burst into its folder):
    // every page of a file right in it checks its file.
    for (auto it = m_holds.cbegin(); it != m_holds.cend(); ++it) {
        if (folderOf(it.key()) == file)
            m_pending.insert(it.key());
    }
    if (!m_pending.isEmpty())
        m_flushTimer->start();
}

void OpenFileWatcher::onFileChanged(const QString &path)
{
    if (!m_holds.contains(path))
        return;
    // Removed or replaced: the system forgot the file; take it back if it is there again.
    if (!m_watcher->files().contains(path) && QFileInfo::exists(path))
        m_watcher->addPath(path);
    m_pending.insert(path);
    m_flushTimer->start();
}

void OpenFileWatcher::onDirectoryChanged(const QString &dir)
{
    const QStringList files = m_watcher->files();
    for (auto it = m_holds.cbegin(); it != m_holds.cend(); ++it) {
        if (folderOf(it.key()) != dir)
            continue;
        if (!files.contains(it.key()) && QFileInfo::exists(it.key()))
            m_watcher->addPath(it.key());
        m_pending.insert(it.key());
    }
    if (!m_pending.isEmpty())
        m_flushTimer->start();
}

void OpenFileWatcher::flush()
{
    // Emptied before emitting: a receiver may hold, release or note a path, which changes
    // m_pending but not the set being walked.
    const QSet<QString> pending = std::exchange(m_pending, {});
    for (const QString &path : pending)
        emit fileMayHaveChanged(path);
}
