/*
 * Writes through C stdio and flushes each message at once, so a failure shows at the call.
 */
#include "core/app/standardwrite.h"

#include <cerrno>
#include <cstring>

namespace StandardWrite {

bool all(std::FILE *stream, const QByteArray &bytes)
{
    const bool written = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream) == size_t(bytes.size());
    // The flush stands first so that it runs even after a short write.
    return std::fflush(stream) == 0 && written;
}

void reportStdoutFailure()
{
    const int error = errno;
    std::fprintf(stderr, "vorlex: write failure on standard output: %s\n", std::strerror(error));
    std::fflush(stderr);
}

void say(const char *message)
{
    std::fprintf(stderr, "vorlex: %s\n", message);
    std::fflush(stderr);
}

} // namespace StandardWrite
