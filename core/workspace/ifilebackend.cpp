/*
 * Supplies the default behaviour of a file backend, built on the stat, read, write, remove and
 * watch calls that a concrete backend implements. A write-back looks at the path through
 * lookByPath, asks the caller's predicate, looks again and only then writes or removes. Readers
 * and produced writes likewise fall back to plain path-based reads and one whole write. The test
 * hook is the one piece of state here, shared by every backend in the process and guarded by a
 * mutex.
 */
#include "core/workspace/ifilebackend.h"

#include <QMutex>
#include <QMutexLocker>
#include <QThread>

namespace {
QMutex g_gapLock;
std::function<void(const QString &)> g_gap;

// What the path holds, looked at by path; `modified` gets its time.
WriteBackFound lookByPath(const IFileBackend *backend, const QString &path, qint64 maxBytes, QDateTime *modified)
{
    WriteBackFound found;
    const FileStat st = backend->stat(path);
    *modified = st.modified;
    found.modified = st.modified;
    // A stat that failed with an error code counts as something being there, so the predicate is
    // not told that the path is free when it merely could not be examined.
    found.exists = st.exists || !st.errorCode.isEmpty();
    found.regular = st.exists && st.isFile;
    found.link = st.isSymlink;
    found.size = st.size;
    // From here on, each early return leaves content unset, which is different from the empty
    // array that an empty file yields.
    if (!found.regular || st.size > maxBytes)
        return found;
    QByteArray content;
    for (;;) {
        // The bytes gathered so far give the next offset: after a full first piece of 1048576
        // bytes, the second read starts at 1048576.
        const FileIoResult part = backend->read(path, content.size(), 1 << 20);
        if (!part.ok)
            return found;
        content += part.data;
        // Checked again because the file may have grown since the stat.
        if (content.size() > maxBytes)
            return found;
        // An empty piece also ends the loop; without that, a backend that never sets atEnd would
        // keep it running forever.
        if (part.data.isEmpty() || part.atEnd)
            break;
    }
    found.content = content;
    return found;
}
}

FileIoResult FileIoResult::success()
{
    FileIoResult result;
    result.ok = true;
    return result;
}

FileIoResult FileIoResult::failure(const QString &code, const QString &message)
{
    FileIoResult result;
    result.code = code;
    result.message = message;
    return result;
}

IFileBackend::IFileBackend(QObject *parent)
    : QObject(parent)
{
}

void IFileBackend::setExtraRoots(const QStringList &roots)
{
    Q_UNUSED(roots);
}

FileIoResult IFileBackend::copyLink(const QString &from, const QString &to)
{
    Q_UNUSED(from);
    Q_UNUSED(to);
    return FileIoResult::failure(QStringLiteral("unsupported"), tr("Links are not supported here"));
}

FileIoResult IFileBackend::writeProduced(const QString &path, qint64 size, const ByteProducer &produce,
                                         WriteMode mode)
{
    QByteArray bytes;
    bytes.reserve(qsizetype(qMax<qint64>(size, 0)));
    const bool made = produce([&bytes](const char *data, qint64 length) {
        bytes.append(data, qsizetype(length));
        return true;
    });
    // The target is untouched up to this point, so a failed producer or a wrong total leaves no
    // partial file. With size 10 and 8 bytes collected this fails; with size -1 the total is not
    // checked.
    if (!made || (size >= 0 && bytes.size() != size))
        return FileIoResult::failure(QStringLiteral("io_error"), tr("Could not produce the file's content"));
    return write(path, bytes, mode);
}

namespace {
class PathFileReader final : public IFileReader {
public:
    PathFileReader(const IFileBackend *backend, QString path, qint64 size)
        : m_backend(backend), m_path(std::move(path)), m_size(size) {}
    [[nodiscard]] qint64 size() const override { return m_size; }
    [[nodiscard]] FileIoResult read(qint64 offset, qint64 maxBytes) override
    {
        return m_backend->read(m_path, offset, maxBytes);
    }

private:
    // Not owned: the backend must outlive the reader.
    const IFileBackend *m_backend;
    QString m_path;
    qint64 m_size;
};
}

std::unique_ptr<IFileReader> IFileBackend::openReader(const QString &path, FileIoResult *result) const
{
    const FileStat st = stat(path);
    // A directory is refused as well, and gets not_found when stat reported no error of its own.
    if (!st.exists || st.isDir) {
        *result = FileIoResult::failure(st.errorCode.isEmpty() ? QStringLiteral("not_found") : st.errorCode,
                                        st.errorMessage.isEmpty() ? tr("File not found") : st.errorMessage);
        return nullptr;
    }
    *result = FileIoResult::success();
    return std::make_unique<PathFileReader>(this, path, st.isFile ? st.size : -1);
}

bool IFileBackend::isRemote() const
{
    return false;
}

bool IFileBackend::exists(const QString &path) const
{
    // Goes by the flag alone, whereas lookByPath also takes a stat error as a sign of existence.
    return stat(path).exists;
}

bool IFileBackend::isDirectory(const QString &path) const
{
    const FileStat st = stat(path);
    return st.exists && st.isDir;
}

bool IFileBackend::isFile(const QString &path) const
{
    const FileStat st = stat(path);
    return st.exists && st.isFile;
}

void IFileBackend::emitEntryChanged(const QString &absolutePath)
{
    if (QThread::currentThread() == thread()) {
        emit entryChanged(absolutePath);
        return;
    }
    // The path is captured by value because the caller may return before the call runs. With this
    // object as context, Qt drops the call if the backend is destroyed first.
    QMetaObject::invokeMethod(
        this, [this, absolutePath] { emit entryChanged(absolutePath); }, Qt::QueuedConnection);
}

void IFileBackend::setWriteBackGapForTests(std::function<void(const QString &path)> gap)
{
    const QMutexLocker locker(&g_gapLock);
    g_gap = std::move(gap);
}

void IFileBackend::writeBackGap(const QString &path)
{
    std::function<void(const QString &)> gap;
    {
        const QMutexLocker locker(&g_gapLock);
        // Copied so that the hook runs without the lock; a hook that replaced itself would
        // otherwise deadlock on the non-recursive mutex.
        gap = g_gap;
    }
    if (gap)
        gap(path);
}

FileIoResult IFileBackend::changedSinceFailure()
{
    return FileIoResult::failure(QString::fromLatin1(kChangedSince),
                                 tr("The file changed after it was checked; it was left as it is."));
}

QList<FileIoResult> IFileBackend::writeBackAll(const QList<WriteBackItem> &items, qint64 maxBytes)
{
    QList<FileIoResult> results;
    results.reserve(items.size());
    // Files are handled one after another, and a refusal does not stop those after it. The bytes
    // pointer is never null here, so a batch cannot remove a file.
    for (const WriteBackItem &item : items)
        results.append(writeBack(item.path, &item.bytes, maxBytes, item.allows));
    return results;
}

// Without a handle on the far side the file is looked at by path twice;
// what lies between the second look and the write stays open.
FileIoResult IFileBackend::writeBack(const QString &path, const QByteArray *bytes, qint64 maxBytes,
                                     const std::function<bool(const WriteBackFound &found)> &allows,
                                     WriteBackFound *found)
{
    QDateTime firstTime;
    const WriteBackFound first = lookByPath(this, path, maxBytes, &firstTime);
    if (found)
        *found = first;
    if (!allows(first))
        return changedSinceFailure();
    writeBackGap(path);
    QDateTime againTime;
    const WriteBackFound again = lookByPath(this, path, maxBytes, &againTime);
    // For a file over maxBytes both contents are unset and compare equal, so size and time alone
    // must reveal a change.
    if (again.exists != first.exists || again.regular != first.regular || again.size != first.size
        || again.content != first.content || againTime != firstTime)
        return changedSinceFailure();
    // A non-null but empty array writes an empty file; only a null pointer removes it.
    return bytes ? write(path, *bytes, WriteMode::Atomic) : remove(path, false);
}

FileIoResult IFileBackend::watchFor(const QString &path, const QString &watcher, bool *added)
{
    Q_UNUSED(watcher);
    // Stays false even when the watch succeeds, since no record is kept of which reader asked.
    if (added)
        *added = false;
    return watch(path);
}

void IFileBackend::unwatchAllOf(const QString &watcher)
{
    // A backend that keeps no readers apart has none to take.
    Q_UNUSED(watcher);
}
