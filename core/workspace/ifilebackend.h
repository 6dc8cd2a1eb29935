#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

// Result of every backend operation that can fail. Failures carry a short
// snake_case code and a message; every other field stays empty.
struct FileIoResult {
    bool ok = false;
    QString code;
    QString message;
    QByteArray data;
    qint64 bytesWritten = 0;
    bool atEnd = false;
    // A listing with `undecodableApart`: the entries it left out, shown by
    // their bytes (escapedNameBytes), a folder's with "/" after it.
    QStringList undecodable;

    [[nodiscard]] static FileIoResult success();
    [[nodiscard]] static FileIoResult failure(const QString &code, const QString &message);
};

struct FileStat {
    bool exists = false;
    bool isFile = false;
    bool isDir = false;
    bool isSymlink = false;
    bool isJunction = false;
    qint64 size = 0;
    QDateTime modified;
    QDateTime created;
    QString name;
    QString path;
    QString canonicalPath;
    QString symlinkTarget;
    // A link's own text, as readlink gives it (where the backend can tell).
    QString linkText;
    QString permissions;
    QString errorCode;
    QString errorMessage;
};

struct FileListEntry {
    QString name;
    QString path;
    QString canonicalPath;
    bool isDir = false;
    bool isFile = false;
    bool isSymlink = false;
    bool isJunction = false;
    bool isHidden = false;
    qint64 size = 0;
    QDateTime modified;
};

struct FileListOptions {
    bool includeHidden = false;
    bool includeSystem = false;
    // Size and time of files and links; without them a local listing takes
    // the kind from the folder's own records and stats only links.
    bool details = true;
    // Names that are not UTF-8 left out of the entries (a decoded form would
    // name another file or none) and named in the result's `undecodable`.
    bool undecodableApart = false;
};

// What a write-back found at a path when it looked.
struct WriteBackFound {
    bool exists = false;
    // A regular file (a link is taken as what it leads to, where the
    // write-back writes through it).
    bool regular = false;
    // A link itself, where the write-back would remove it.
    bool link = false;
    qint64 size = 0;
    // The whole content of a regular file of at most the size asked for;
    // unset when larger or unreadable.
    std::optional<QByteArray> content;
    // The time of its last change, what tells a file too large to read from
    // the same file saved again.
    QDateTime modified;
};

// One file of a write-back batch: `bytes` replace it while `allows` takes
// what it holds, as writeBack judges it.
struct WriteBackItem {
    QString path;
    QByteArray bytes;
    std::function<bool(const WriteBackFound &found)> allows;
};

// One file opened for reading: several ranges of it cost one open and one
// path check, whatever is done to the path meanwhile.
class IFileReader {
public:
    virtual ~IFileReader() = default;
    // The size when opened, -1 when the backend cannot tell.
    [[nodiscard]] virtual qint64 size() const = 0;
    [[nodiscard]] virtual FileIoResult read(qint64 offset, qint64 maxBytes) = 0;
};

// The one door to workspace files. Paths in and out are absolute, with "/"
// separators, in the backend's own name space. Operations may be called from
// any thread; entryChanged always arrives on the backend's thread.
class IFileBackend : public QObject {
    Q_OBJECT
public:
    enum class WriteMode { Truncate = 0, ExclusiveNew = 1, Atomic = 2 };
    Q_ENUM(WriteMode)

    explicit IFileBackend(QObject *parent = nullptr);

    virtual void setRoot(const QString &root) = 0;
    [[nodiscard]] virtual QString root() const = 0;
    virtual void setExtraRoots(const QStringList &roots);
    [[nodiscard]] virtual FileStat stat(const QString &path) const = 0;
    [[nodiscard]] virtual QList<FileListEntry> list(const QString &path, const FileListOptions &options,
                                                    FileIoResult *result = nullptr) const = 0;
    [[nodiscard]] virtual FileIoResult read(const QString &path, qint64 offset, qint64 maxBytes) const = 0;
    // Null with `result` failed when the file cannot be read. The default
    // goes back to read() by path for every range.
    [[nodiscard]] virtual std::unique_ptr<IFileReader> openReader(const QString &path, FileIoResult *result) const;
    virtual FileIoResult write(const QString &path, const QByteArray &bytes, WriteMode mode) = 0;
    // Hands a file's bytes out in pieces: calls `put` for each in order and
    // answers false when a piece could not be made or taken.
    using ByteProducer = std::function<bool(const std::function<bool(const char *data, qint64 size)> &put)>;
    // Writes what `produce` hands out, `size` bytes in all (a negative size:
    // not known beforehand, the producer checks its own end), as write()
    // would: a large text need not be copied into one array first. The
    // default collects the pieces and calls write().
    virtual FileIoResult writeProduced(const QString &path, qint64 size, const ByteProducer &produce, WriteMode mode);
    virtual FileIoResult mkdir(const QString &path, bool recursive) = 0;
    virtual FileIoResult remove(const QString &path, bool recursive) = 0;
    virtual FileIoResult rename(const QString &from, const QString &to) = 0;
    virtual FileIoResult copyFile(const QString &from, const QString &to) = 0;
    virtual FileIoResult moveToTrash(const QString &path) = 0;
    // Creates at `to` a link with the same target as the link `from`; for
    // backends without links, a failure.
    virtual FileIoResult copyLink(const QString &from, const QString &to);
    // The one write-back of a file to an earlier text: `bytes` replace it
    // (null: the file is removed) only while `allows` takes what it holds,
    // looked at once, then once more right before the commit, where it must
    // still be the same file (entry, size, time, content) as at the first
    // look. Refused at either look, the file stays as it is and the result
    // fails with code kChangedSince; `found` gets what the first look saw.
    virtual FileIoResult writeBack(const QString &path, const QByteArray *bytes, qint64 maxBytes,
                                   const std::function<bool(const WriteBackFound &found)> &allows,
                                   WriteBackFound *found = nullptr);
    // writeBack of each file, with its result in order. Where the backend
    // can, the new contents are made durable together before the first
    // file is replaced: about one sync for the batch, not one per file.
    virtual QList<FileIoResult> writeBackAll(const QList<WriteBackItem> &items, qint64 maxBytes);
    // Tests: called with the path between a write-back's first look and
    // its commit, to change the file in that gap.
    static void setWriteBackGapForTests(std::function<void(const QString &path)> gap);
    static constexpr const char *kChangedSince = "changed_since";
    // Called on the backend's thread, the watch is in place on return: list
    // after it and no change is missed. A backend whose watch is only in
    // place later (a remote host) then tells entryChanged(path) once.
    virtual FileIoResult watch(const QString &path) = 0;
    virtual void unwatchAll() = 0;
    // The same for one reader of a backend that several share (the clients
    // of a host): its watches are its own, and unwatchAllOf takes only
    // them, never another reader's or the backend's own. `added` tells
    // whether the reader did not hold the watch in place before.
    virtual FileIoResult watchFor(const QString &path, const QString &watcher, bool *added = nullptr);
    virtual void unwatchAllOf(const QString &watcher);
    [[nodiscard]] virtual bool isRemote() const;

    [[nodiscard]] bool exists(const QString &path) const;
    [[nodiscard]] bool isDirectory(const QString &path) const;
    [[nodiscard]] bool isFile(const QString &path) const;

    // Emits entryChanged on the backend's thread: at once when called there,
    // else as a queued call that the caller does not wait for.
    void emitEntryChanged(const QString &absolutePath);

protected:
    static void writeBackGap(const QString &path);
    [[nodiscard]] static FileIoResult changedSinceFailure();

signals:
    void entryChanged(const QString &absolutePath);
};
