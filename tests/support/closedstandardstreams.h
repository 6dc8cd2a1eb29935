#pragma once

#include <QFile>
#include <QList>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

// Closes some of this process's standard descriptors, as a program started
// without them has them. Copies of the originals go back on each number
// nothing has taken since when asked, and on every one at the end, so that a
// failing check never leaves the test without its output.
class ClosedStandardStreams final {
public:
    explicit ClosedStandardStreams(const QList<int> &fds)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        for (const int fd : fds) {
            const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
            if (copy < 0)
                continue;
            m_saved.append({fd, copy});
            ::close(fd);
        }
    }
    // What descriptor `fd` of this process is open on, as /proc names it
    // ("pipe:[…]", "socket:[…]", "/dev/null"), or empty when it is closed.
    static QString targetOf(int fd)
    {
        return QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd));
    }

    ~ClosedStandardStreams()
    {
        putBackFree();
        for (const Saved &saved : std::as_const(m_saved)) {
            if (saved.copy < 0)
                continue;
            ::dup2(saved.copy, saved.fd);
            ::close(saved.copy);
        }
    }
    ClosedStandardStreams(const ClosedStandardStreams &) = delete;
    ClosedStandardStreams &operator=(const ClosedStandardStreams &) = delete;

    // Puts back those whose number is still free; the others hold something else.
    QList<int> putBackFree()
    {
        QList<int> taken;
        for (Saved &saved : m_saved) {
            if (saved.copy < 0)
                continue;
            if (::fcntl(saved.fd, F_GETFD) != -1 || errno != EBADF) {
                taken.append(saved.fd);
                continue;
            }
            ::dup2(saved.copy, saved.fd);
            ::close(saved.copy);
            saved.copy = -1;
        }
        return taken;
    }

private:
    struct Saved {
        int fd;
        int copy;
    };
    QList<Saved> m_saved;
};
