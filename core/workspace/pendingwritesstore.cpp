/*
 * Holds staged writes in a hash by absolute path, with a separate list for their order, both
 * behind one mutex. Staging, taking and clearing change the two together and announce each key
 * after unlocking. Readers get copies, so they keep no reference into the hash.
 */
#include "core/workspace/pendingwritesstore.h"

#include <QFileInfo>
#include <QThread>

PendingWritesStore::PendingWritesStore(QObject *parent)
    : QObject(parent)
{
}

QString PendingWritesStore::norm(const QString &path)
{
    // Links are not resolved, so a file and a link to it are two keys.
    return QFileInfo(path).absoluteFilePath();
}

// Emitted after the lock is released: directly on the store's thread,
// queued from any other, so a receiver may call back into the store.
void PendingWritesStore::announce(const QString &key)
{
    // A queued signal can arrive after the path was staged or taken again, so a receiver should
    // ask the store for the present state.
    if (QThread::currentThread() == thread())
        emit stagedChanged(key);
    else
        QMetaObject::invokeMethod(this, [this, key] { emit stagedChanged(key); }, Qt::QueuedConnection);
}

void PendingWritesStore::stage(const PendingWrite &write)
{
    QString key;
    {
        QMutexLocker lock(&m_mutex);
        key = norm(write.absolutePath);
        PendingWrite copy = write;
        copy.absolutePath = key;
        // Staging again replaces the whole entry, `before` included; only the folder list can
        // carry over.
        const auto earlier = m_writes.constFind(key);
        if (earlier == m_writes.constEnd())
            m_order.append(key);
        else if (copy.isNewFile && copy.createdFolders.isEmpty())
            // A later edit of a file still waiting finds its folders made.
            copy.createdFolders = earlier->createdFolders;
        m_writes.insert(key, copy);
    }
    announce(key);
}

bool PendingWritesStore::has(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    return m_writes.contains(norm(path));
}

PendingWrite PendingWritesStore::get(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    return m_writes.value(norm(path));
}

QString PendingWritesStore::contentIfStaged(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_writes.constFind(norm(path));
    // An empty answer can also be a staged empty text; has() tells the two apart.
    return it == m_writes.constEnd() ? QString() : it->content;
}

QList<PendingWrite> PendingWritesStore::all() const
{
    QMutexLocker lock(&m_mutex);
    QList<PendingWrite> out;
    out.reserve(m_order.size());
    for (const QString &key : m_order)
        out.append(m_writes.value(key));
    return out;
}

void PendingWritesStore::clear(const QString &path)
{
    take(path, nullptr);
}

// Lookup, copy and removal share one lock, so of two threads taking the same path only one gets
// true. `out` may be null and stays untouched on false.
bool PendingWritesStore::take(const QString &path, PendingWrite *out)
{
    QString key;
    {
        QMutexLocker lock(&m_mutex);
        key = norm(path);
        const auto it = m_writes.find(key);
        if (it == m_writes.end())
            return false;
        if (out)
            *out = *it;
        m_writes.erase(it);
        m_order.removeOne(key);
    }
    announce(key);
    return true;
}

void PendingWritesStore::clearAll()
{
    QStringList keys;
    {
        QMutexLocker lock(&m_mutex);
        keys = m_order;
        m_writes.clear();
        m_order.clear();
    }
    for (const QString &key : keys)
        announce(key);
}
