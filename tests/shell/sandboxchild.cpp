// Tries what the sandbox levels limit and says on standard output what
// happened: "alloc ok" or "alloc failed" for an allocation of 1.5 GiB, and
// "write ok" or "write failed" for one byte written past 512 MiB into the
// file named by the second argument (the file-size signal is ignored, so
// the write fails instead of killing the program).

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "alloc") == 0) {
        void *block = std::malloc(size_t(1536) * 1024 * 1024);
        std::puts(block ? "alloc ok" : "alloc failed");
        std::free(block);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "write") == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            return 2;
        const bool sought = ::lseek(fd, off_t(536870912), SEEK_SET) == off_t(536870912);
        const bool wrote = sought && ::write(fd, "x", 1) == 1;
        if (wrote)
            std::puts("write ok");
        else
            std::printf("write failed %s\n", std::strerror(errno));
        ::close(fd);
        return 0;
    }
    return 2;
}
