/*
 * Opens a file for reading and serves ranges of it by offset. openReader lets anchor() turn the
 * path into a folder handle plus name, or a plain path, then opens it, turns away folders, pipes
 * and sockets, and hands the open handle to a reader object that owns it from then on. The readers
 * keep no file position, so ranges may be asked for in any order, and every read measures the file
 * afresh. read() is the one-shot form: open, one range, close.
 */
#include "core/workspace/localfilebackend.h"

#include "core/workspace/localfilebackend_p.h"

#include "core/app/beneathfs.h"
#include "core/app/filebackendpaths.h"

#include <algorithm>

#ifdef Q_OS_WIN
#include "core/workspace/filesystem_win.h"
#endif

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
#ifdef Q_OS_WIN
// Reads at an offset from a file handle this reader owns.
class HandleReader final : public IFileReader {
public:
    // Takes over the handle: the destructor closes it, so the caller must not. The size is the one
    // found at the open and is not updated later.
    HandleReader(void *handle, qint64 size)
        : m_handle(handle), m_size(size) {}
    ~HandleReader() override { WinFileSystem::closeFile(m_handle); }
    // A copy would close the same handle a second time.
    HandleReader(const HandleReader &) = delete;
    HandleReader &operator=(const HandleReader &) = delete;
    [[nodiscard]] qint64 size() const override { return m_size; }
    [[nodiscard]] FileIoResult read(qint64 offset, qint64 maxBytes) override
    {
        offset = std::max<qint64>(offset, 0);
        FileIoResult result = FileIoResult::success();
        // Room for what the file holds now, not for a cap far beyond it.
        const qint64 now = WinFileSystem::fileSize(m_handle);
        // A file of 100 bytes read from offset 30 has 70 present, so maxBytes 4096 and maxBytes -1
        // both want 70; from offset 200 nothing is wanted. When the size cannot be told, one chunk
        // bounds the read.
        const qint64 present = now >= 0 ? std::max<qint64>(0, now - offset) : qint64(LocalFs::kCopyChunk);
        const qint64 want = maxBytes < 0 ? present : std::min(maxBytes, present);
        result.data.resize(qsizetype(want));
        qint64 got = 0;
        while (got < want) {
            unsigned long error = 0;
            // At most 1 MiB per call, so the narrowing to unsigned long cannot cut the length.
            const auto length = static_cast<unsigned long>(std::min<qint64>(want - got, LocalFs::kCopyChunk));
            const long long n = WinFileSystem::readAt(m_handle, offset + got, result.data.data() + got, length, &error);
            if (n < 0)
                return FileIoResult::failure(LocalFs::kIoError,
                                             QString::fromStdWString(WinFileSystem::errorText(error)));
            // The file became shorter than measured; what was read so far is still returned.
            if (n == 0)
                break;
            got += n;
        }
        result.data.truncate(qsizetype(got));
        // Measured again, as the file may have grown or shrunk meanwhile. An unknown size counts
        // as the end, so a caller that loops until atEnd stops.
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
        // Only a regular file has an st_size that bounds its content; anything else is read one
        // chunk at a time at most.
        const qint64 present = ::fstat(m_fd.get(), &st) == 0 && S_ISREG(st.st_mode)
            ? std::max<qint64>(0, qint64(st.st_size) - offset)
            : qint64(LocalFs::kCopyChunk);
        const qint64 want = maxBytes < 0 ? present : std::min(maxBytes, present);
        result.data.resize(qsizetype(want));
        qint64 got = 0;
        while (got < want) {
            // pread may return fewer bytes than asked, hence the loop. It leaves the descriptor's
            // own position alone.
            const ssize_t n = ::pread(m_fd.get(), result.data.data() + got, size_t(want - got), off_t(offset + got));
            if (n < 0) {
                // A signal came before any byte was read; the same range is asked for again.
                if (errno == EINTR)
                    continue;
                return FileIoResult::failure(LocalFs::kIoError, LocalFs::errnoText());
            }
            if (n == 0)
                break;
            got += n;
        }
        result.data.truncate(qsizetype(got));
        // Of 10 bytes, a read of 4 from offset 4 ends at 8 and is not at the end; the next, from
        // 8, gets 2 and is.
        result.atEnd = ::fstat(m_fd.get(), &st) != 0 || offset + got >= qint64(st.st_size);
        return result;
    }

private:
    BeneathFs::Fd m_fd;
    qint64 m_size;
};
#endif
}

// A link at the end of the path is followed. `result` must not be null; when the returned reader
// is null, it holds the reason.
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
    // The two refused kinds are told apart before the handle is tested, so they get a message of
    // their own instead of a system error text.
    if (opened.folder) {
        *result = FileIoResult::failure(LocalFs::kIoError, tr("Path is a directory"));
        return nullptr;
    }
    if (opened.notRegular) {
        *result = FileIoResult::failure(LocalFs::kIoError, tr("Not a regular file"));
        return nullptr;
    }
    if (!opened.handle) {
        // ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION: held without read sharing.
        *result = opened.error == 32 || opened.error == 33
            ? FileIoResult::failure(QStringLiteral("file_busy"), tr("File is busy"))
            : FileIoResult::failure(LocalFs::kIoError,
                                    QString::fromStdWString(WinFileSystem::errorText(opened.error)));
        return nullptr;
    }
    return std::make_unique<HandleReader>(opened.handle, opened.size);
#else
    // Opened without blocking: a pipe no one writes to would hold the open for good.
    const int fd = at.byName()
        ? ::open(nameBytesOf(at.path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
        : ::openat(at.folder.get(), at.name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    // anchor() has already followed a last link, so ELOOP under O_NOFOLLOW means the name has
    // become a link since. By name, ELOOP is an ordinary I/O error.
    if (fd < 0) {
        *result = !at.byName() && errno == ELOOP ? LocalFs::outsideFailure()
                                                 : FileIoResult::failure(LocalFs::kIoError, LocalFs::errnoText());
        return nullptr;
    }
    // Owned from here on, so the early returns below close it.
    BeneathFs::Fd owned(fd);
    struct stat st;
    // Asked of the open descriptor, not of the path, so the answer belongs to the very file that
    // will be read.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        *result = FileIoResult::failure(LocalFs::kIoError, tr("Path is a directory"));
        return nullptr;
    }
    // Neither has offsets to read at. A device passes, but gets size -1 below, as its st_size is
    // no content length.
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        *result = FileIoResult::failure(LocalFs::kIoError, tr("Not a regular file"));
        return nullptr;
    }
    return std::make_unique<DescriptorReader>(std::move(owned), S_ISREG(st.st_mode) ? qint64(st.st_size) : -1);
#endif
}

// Each call opens the path anew, so two calls may read different files if the path is replaced in
// between. A caller that needs several ranges of one file should hold a reader.
FileIoResult LocalFileBackend::read(const QString &path, qint64 offset, qint64 maxBytes) const
{
    FileIoResult opened;
    const std::unique_ptr<IFileReader> reader = openReader(path, &opened);
    if (!reader)
        return opened;
    return reader->read(offset, maxBytes);
}
