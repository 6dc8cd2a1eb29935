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
