#include "core/workspace/ifilebackend.h"

#include <QThread>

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
    const IFileBackend *m_backend;
    QString m_path;
    qint64 m_size;
};
}

std::unique_ptr<IFileReader> IFileBackend::openReader(const QString &path, FileIoResult *result) const
{
    const FileStat st = stat(path);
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
    QMetaObject::invokeMethod(
        this, [this, absolutePath] { emit entryChanged(absolutePath); }, Qt::QueuedConnection);
}
