#include "core/index/closewritewatcher.h"

#include <QFile>
#include <QSocketNotifier>

#ifdef Q_OS_LINUX
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#endif

CloseWriteWatcher::CloseWriteWatcher(QObject *parent)
    : QObject(parent)
{
#ifdef Q_OS_LINUX
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0)
        return;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &CloseWriteWatcher::readEvents);
#endif
}

CloseWriteWatcher::~CloseWriteWatcher()
{
#ifdef Q_OS_LINUX
    delete m_notifier;
    if (m_fd >= 0)
        ::close(m_fd);
#endif
}

bool CloseWriteWatcher::addDirectory(const QString &dir)
{
#ifdef Q_OS_LINUX
    if (m_fd < 0 || dir.isEmpty())
        return false;
    if (m_wdOf.contains(dir))
        return true;
    const int wd = inotify_add_watch(m_fd, QFile::encodeName(dir).constData(),
                                     IN_CLOSE_WRITE | IN_ONLYDIR | IN_EXCL_UNLINK);
    if (wd < 0)
        return false;
    // Two names of one folder share a watch descriptor; the last one names it.
    if (const QString previous = m_pathOf.value(wd); !previous.isEmpty())
        m_wdOf.remove(previous);
    m_pathOf.insert(wd, dir);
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
    const auto it = m_wdOf.constFind(dir);
    if (it == m_wdOf.cend())
        return;
    const int wd = *it;
    m_wdOf.erase(it);
    m_pathOf.remove(wd);
    (void)inotify_rm_watch(m_fd, wd);
#else
    Q_UNUSED(dir);
#endif
}

void CloseWriteWatcher::readEvents()
{
#ifdef Q_OS_LINUX
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            at += ssize_t(sizeof(inotify_event)) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                emit overflowed();
                continue;
            }
            if (event->mask & IN_IGNORED) {
                const QString path = m_pathOf.take(event->wd);
                if (m_wdOf.value(path, -1) == event->wd)
                    m_wdOf.remove(path);
                continue;
            }
            if (!(event->mask & IN_CLOSE_WRITE) || (event->mask & IN_ISDIR) || event->len == 0)
                continue;
            const QString dir = m_pathOf.value(event->wd);
            if (dir.isEmpty())
                continue;
            const QString name = QFile::decodeName(event->name);
            emit fileWritten(dir.endsWith(QLatin1Char('/')) ? dir + name : dir + QLatin1Char('/') + name);
        }
    }
#endif
}
