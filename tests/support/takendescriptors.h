#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

// Takes every free descriptor but `spare` below a soft RLIMIT_NOFILE lowered
// to just above those open, so that the opens past the spare ones fail with
// EMFILE; gives them and the limit back when it goes.
// While it is held no Qt thread may start, in a pool or not: its event
// dispatcher needs a descriptor, and without one GLib ends the program.
class TakenDescriptors final {
public:
    explicit TakenDescriptors(int spare = 0)
    {
        int highest = 0;
        for (const QString &name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System))
            highest = std::max(highest, name.toInt());
        m_base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (m_base < 0 || ::getrlimit(RLIMIT_NOFILE, &m_limit) != 0)
            return;
        rlimit lowered = m_limit;
        lowered.rlim_cur = rlim_t(std::max(highest, m_base) + 16);
        if (lowered.rlim_cur > m_limit.rlim_cur || ::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            return;
        m_lowered = true;
        for (;;) {
            const int fd = ::fcntl(m_base, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) {
                m_full = errno == EMFILE;
                break;
            }
            m_taken.push_back(fd);
        }
        for (int i = 0; i < spare && !m_taken.empty(); ++i) {
            ::close(m_taken.back());
            m_taken.pop_back();
        }
    }
    ~TakenDescriptors()
    {
        for (const int fd : m_taken)
            ::close(fd);
        if (m_lowered)
            ::setrlimit(RLIMIT_NOFILE, &m_limit);
        if (m_base >= 0)
            ::close(m_base);
    }
    TakenDescriptors(const TakenDescriptors &) = delete;
    TakenDescriptors &operator=(const TakenDescriptors &) = delete;

    // Whether every descriptor but the spare ones is taken.
    [[nodiscard]] bool full() const { return m_full; }

private:
    rlimit m_limit{};
    int m_base = -1;
    bool m_lowered = false;
    bool m_full = false;
    std::vector<int> m_taken;
};

// The descriptors of files and folders this process holds: pipes, sockets
// and event descriptors (an index's watches, other children, a pool's new
// thread) come and go on their own. The link is read as the kernel wrote
// it: resolved, "pipe:[…]" reads as a path under /proc/self/fd.
inline int openFileDescriptors()
{
    int count = 0;
    const QString dir = QStringLiteral("/proc/self/fd/");
    for (const QString &fd : QDir(dir).entryList(QDir::NoDotAndDotDot | QDir::System)) {
        char target[8];
        const ssize_t got = ::readlink(QFile::encodeName(dir + fd).constData(), target, sizeof target);
        if (got > 0 && target[0] == '/')
            ++count;
    }
    return count;
}
