/*
 * Passes each backend operation shown here to an owned Inner and hands its result back unchanged,
 * so a derived class overrides just the operations it wants to alter. Notifications travel the
 * other way: the inner backend's entryChanged is emitted again by the wrapper. The wrapper keeps
 * no root of its own, so the two cannot disagree.
 */
#pragma once

#include "core/workspace/localfilebackend.h"
#include "core/workspace/memoryfilebackend.h"

// A real backend behind the backend interface; tests derive from it to
// make single operations fail or to pose as another kind of backend.
template <typename Inner>
class ForwardingBackend : public IFileBackend {
public:
    explicit ForwardingBackend(QObject *parent = nullptr)
        : IFileBackend(parent)
    {
        // Listeners connect to the wrapper, so without this link a change the inner backend
        // reports would not reach them.
        connect(&m_tree, &IFileBackend::entryChanged, this, &IFileBackend::entryChanged);
    }
    // Calls made through this bypass a derived class's overrides: with write() overridden to fail,
    // tree().write() still reaches the inner backend.
    Inner &tree() { return m_tree; }

    void setRoot(const QString &root) override { m_tree.setRoot(root); }
    QString root() const override { return m_tree.root(); }
    FileStat stat(const QString &path) const override { return m_tree.stat(path); }
    QList<FileListEntry> list(const QString &path, const FileListOptions &options,
                              FileIoResult *result) const override
    {
        return m_tree.list(path, options, result);
    }
    FileIoResult read(const QString &path, qint64 offset, qint64 maxBytes) const override
    {
        return m_tree.read(path, offset, maxBytes);
    }
    FileIoResult write(const QString &path, const QByteArray &bytes, WriteMode mode) override
    {
        return m_tree.write(path, bytes, mode);
    }
    FileIoResult mkdir(const QString &path, bool recursive) override { return m_tree.mkdir(path, recursive); }
    FileIoResult remove(const QString &path, bool recursive) override { return m_tree.remove(path, recursive); }
    FileIoResult rename(const QString &from, const QString &to) override { return m_tree.rename(from, to); }
    // Runs wholly inside m_tree, so an override of read() or write() in a derived class does not
    // affect it.
    FileIoResult copyFile(const QString &from, const QString &to) override { return m_tree.copyFile(from, to); }
    FileIoResult moveToTrash(const QString &path) override { return m_tree.moveToTrash(path); }
    FileIoResult copyLink(const QString &from, const QString &to) override { return m_tree.copyLink(from, to); }
    FileIoResult watch(const QString &path) override { return m_tree.watch(path); }
    void unwatchAll() override { m_tree.unwatchAll(); }

private:
    Inner m_tree;
};

using ForwardingMemoryBackend = ForwardingBackend<MemoryFileBackend>;
