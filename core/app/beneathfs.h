#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

// Folder handles opened below a trusted base folder, so that a link swapped
// onto the path between a check and the use cannot carry the use elsewhere:
// openat2 with RESOLVE_BENEATH where the kernel has it, else a walk of
// openat(O_NOFOLLOW) per component. Linux only; elsewhere supported() is
// false and callers use plain paths.
namespace BeneathFs {

// Owns one file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept
        : m_fd(other.release())
    {
    }
    Fd &operator=(Fd &&other) noexcept;
    ~Fd();

    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool isValid() const { return m_fd >= 0; }
    int release();

private:
    int m_fd = -1;
};

[[nodiscard]] bool supported();
// A handle of the folder itself (followed as given: it is trusted).
[[nodiscard]] Fd openBase(const QString &folder);
// The folder at `relative` below the base ("" is the base itself), every
// component resolved without leaving it; with `create`, missing folders are
// made on the way. Invalid with errno set on failure (EXDEV or ELOOP: a link
// would lead out).
[[nodiscard]] Fd openFolder(int baseFd, const QString &relative, bool create);
// The folder at `relative` below the base ("/" separators, no "." or ".."),
// open for listing, reached through no link at all: where it opens, it lies
// at the base's own path followed by `relative`. Invalid with errno set on
// failure (ELOOP or EXDEV: a link on the way; ENOSYS: the kernel cannot tell).
[[nodiscard]] Fd openLinkFreeFolder(int baseFd, const QByteArray &relative);
// The file or folder at `relative` below the base, open for reading without
// blocking (a FIFO is opened, never waited on): a link that stays beneath is
// followed where the kernel has openat2, none at all without it. Invalid with
// errno set on failure (EXDEV or ELOOP: a link would lead out).
[[nodiscard]] Fd openForReading(int baseFd, const QString &relative);
// Whether the user may change the regular file `name` in the folder, as an
// editor judges it (true when missing; false with errno set otherwise).
[[nodiscard]] bool mayWrite(int folderFd, const QByteArray &name);
// Writes `name` in the folder: `fill` writes the content to a new unnamed
// file (a temporary name beside the target where the file system has none),
// which replaces the target in one rename when complete, with the target's
// owner, group and mode (`mode` when given). A file the user may not write
// is refused (EACCES). A file with more than one link or an access list, or
// one whose owner, group or mode a new file cannot take, is rewritten through
// itself once the new content is complete, with a copy of the old to put
// back on failure; a crash while it is rewritten can leave it part new, part
// old. No temporary file outlives the call. `mayCommit`, when given, is
// asked once the new content is complete, right before the rename (or the
// rewrite through the file): false leaves the target as it is and fails
// with errno ECANCELED.
[[nodiscard]] bool writeAtomic(int folderFd, const QByteArray &name, const std::function<bool(int fd)> &fill,
                               int mode = -1, const std::function<bool()> &mayCommit = {});
// One file of writeAtomicBatch, as writeAtomic takes it.
struct AtomicWrite {
    int folderFd = -1;
    QByteArray name;
    std::function<bool(int fd)> fill;
    int mode = -1;
    std::function<bool()> mayCommit;
};
// Writes each file as writeAtomic does, with the same checks, but every new
// content is filled and made durable together before the first rename, and
// each folder that got a rename is synced once after them. Right before its
// rename a write is refused (EAGAIN) when its target or its temporary name
// is no longer the entry it found or made. The errno of each write in
// order, 0 where it was written; a failed one leaves its target as it was.
[[nodiscard]] QList<int> writeAtomicBatch(const QList<AtomicWrite> &writes);
[[nodiscard]] bool writeAll(int fd, const QByteArray &bytes);
[[nodiscard]] bool writeAll(int fd, const char *data, qint64 size);
// Removes the entry (a link as a link); a folder with its contents when
// `recursive`, never following a link inside it.
[[nodiscard]] bool removeEntry(int folderFd, const QByteArray &name, bool recursive);
// Renames without replacing an existing destination (EEXIST).
[[nodiscard]] bool renameNoReplace(int fromFd, const QByteArray &from, int toFd, const QByteArray &to);
// Moves the entry from the open folder into the trash folder `trash` (its
// "files" and "info" folders, made when missing) by a rename, and records
// `originalPath` for it there. False with EXDEV when the trash lies on
// another file system.
[[nodiscard]] bool moveToTrash(int folderFd, const QByteArray &name, const QString &originalPath,
                               const QString &trash);
// The same into the trash of the entry's own file system: ".Trash-<uid>" at
// the top of it, made owner-only when missing. That folder and its "files"
// and "info" are opened one by one without following a link and used only
// when they are the user's own folders on that file system.
[[nodiscard]] bool moveToFileSystemTrash(int folderFd, const QByteArray &name, const QString &originalPath);
enum ReadFlag : unsigned {
    NoReadFlags = 0,
    // A link is read as the file it leads to; else not at all.
    FollowLinks = 1,
    // Nothing when the file holds more than the most asked for.
    WholeFileOnly = 2,
};
// Why readRegularFile gave nothing.
enum class ReadError {
    None,
    Missing,
    // A pipe, a device, a folder, or a link when links are not followed.
    NotRegularFile,
    // Larger than the most asked for, with WholeFileOnly.
    TooLarge,
    Failed,
};
// The first `maxBytes` bytes of the regular file `name` in the open folder (a
// path when `folderFd` is negative), opened without blocking and checked on
// the open descriptor: a pipe or a device is never read, as a pipe would
// wait for a writer forever. Unlike the rest here, also on other Unix
// systems. Empty on any failure, with the reason in `error` when given.
[[nodiscard]] std::optional<QByteArray> readRegularFile(int folderFd, const QByteArray &name, qint64 maxBytes,
                                                        unsigned flags, ReadError *error = nullptr);
// A short text for a user or a log: "not a regular file", "larger than 1 MiB".
[[nodiscard]] QString readErrorText(ReadError error, qint64 maxBytes);
// Where the open file or folder `fd` really is, as the kernel names it;
// empty when unknown (not Linux, or the name does not fit).
[[nodiscard]] QString openPath(int fd);
// Tests: behave as on a kernel without openat2 (the component walk).
void setOpenat2Disabled(bool disabled);
// Tests: the next open (readRegularFile, a search's folder listing, a
// ripgrep start) of a path ending with `pathEnd` fails with EMFILE, once;
// empty disarms. Whether it has failed yet: openFailedForTesting().
void failOpenOnceForTesting(const QByteArray &pathEnd);
[[nodiscard]] bool openFailedForTesting();
// Whether the open of `path` (`name` in the folder `folderFd` when that is
// not negative) is the one armed to fail: errno is EMFILE then.
[[nodiscard]] bool openFailsForTesting(int folderFd, const QByteArray &path);

}
