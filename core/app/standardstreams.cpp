#include "core/app/standardstreams.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#endif

namespace StandardStreams {

#ifndef _WIN32
namespace {

bool isClosed(int fd)
{
    return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

int accessFor(int fd)
{
    return fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
}

// The numbers this process filled, a bit each.
constinit std::atomic<int> filled{0};

} // namespace
#endif

void openMissing()
{
#ifndef _WIN32
    if (!isClosed(STDIN_FILENO) && !isClosed(STDOUT_FILENO) && !isClosed(STDERR_FILENO))
        return;
    // Two callers filling at once would each see the other's /dev/null as
    // someone else's descriptor; one at a time, every fill is this call's own.
    static constinit std::mutex filling;
    const std::lock_guard lock(filling);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (!isClosed(fd))
            continue;
        // Not close-on-exec: a child gets it as its own stream.
        const int opened = ::open("/dev/null", accessFor(fd));
        if (opened == fd)
            filled.fetch_or(1 << fd);
        if (opened < 0 || opened == fd)
            continue;
        // Another thread took `fd` between the check and the open. Never dup2
        // over it: that would close what it just opened. A lower missing
        // number this landed on keeps it only when the access mode fits.
        if (opened > STDERR_FILENO || accessFor(opened) != accessFor(fd))
            ::close(opened);
        else
            filled.fetch_or(1 << opened);
    }
#endif
}

bool wasMissing(int fd)
{
#ifndef _WIN32
    return fd >= STDIN_FILENO && fd <= STDERR_FILENO && (filled.load() & (1 << fd)) != 0;
#else
    (void)fd;
    return false;
#endif
}

#ifndef _WIN32
bool moveAbove(int &fd)
{
    if (fd > STDERR_FILENO)
        return true;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0)
        return false;
    ::close(fd);
    fd = moved;
    return true;
}
#endif

} // namespace StandardStreams
