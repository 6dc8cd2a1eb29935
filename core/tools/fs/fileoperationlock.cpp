#include "core/tools/fs/fileoperationlock.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <memory>

namespace {
struct Registry {
    QMutex mutex;
    QHash<QString, std::shared_ptr<QRecursiveMutex>> locks;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}
}

QString FileOperationLock::keyFor(const QString &path)
{
    const QString text = QDir::fromNativeSeparators(path.trimmed());
    if (text.isEmpty())
        return QStringLiteral("<empty>");
    const QString absolute = QDir::fromNativeSeparators(QFileInfo(text).absoluteFilePath());
    return absolute.isEmpty() ? text : absolute;
}

QRecursiveMutex *FileOperationLock::mutexFor(const QString &path)
{
    const QString key = keyFor(path);
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    std::shared_ptr<QRecursiveMutex> &entry = r.locks[key];
    if (!entry)
        entry = std::make_shared<QRecursiveMutex>();
    return entry.get();
}

FileOperationLock::Guard::Guard(const QString &path)
    : m_mutex(FileOperationLock::mutexFor(path))
{
    m_mutex->lock();
}

FileOperationLock::Guard::~Guard()
{
    m_mutex->unlock();
}
