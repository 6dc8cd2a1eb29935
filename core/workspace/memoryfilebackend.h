/*
 * Declares a file backend whose directories own their children by name, so dropping a node frees
 * everything beneath it. Callers get copies of names, metadata and bytes, never nodes, which lets
 * one mutex guard the whole tree.
 */
#pragma once

#include "core/workspace/ifilebackend.h"

#include <QMutex>

#include <map>
#include <memory>

// IFileBackend over a tree held in memory, rooted at "/". Same contract, codes
// and messages as the local backend where the two meet; no links, no watches
// (every change goes through the backend and is announced), no trash.
class MemoryFileBackend final : public IFileBackend {
    Q_OBJECT
public:
    // A file uses content and a directory uses children; isDir decides which one is read.
    struct Node {
        bool isDir = false;
        QByteArray content;
        QDateTime modified;
        // Keys are single path components compared case-sensitively, so "A" and "a" can coexist.
        std::map<QString, std::unique_ptr<Node>> children;
    };

    explicit MemoryFileBackend(QObject *parent = nullptr);
    ~MemoryFileBackend() override;

    void setRoot(const QString &root) override;
    [[nodiscard]] QString root() const override;
    [[nodiscard]] FileStat stat(const QString &path) const override;
    [[nodiscard]] QList<FileListEntry> list(const QString &path, const FileListOptions &options,
                                            FileIoResult *result = nullptr) const override;
    [[nodiscard]] FileIoResult read(const QString &path, qint64 offset, qint64 maxBytes) const override;
    FileIoResult write(const QString &path, const QByteArray &bytes, WriteMode mode) override;
    FileIoResult mkdir(const QString &path, bool recursive) override;
    FileIoResult remove(const QString &path, bool recursive) override;
    FileIoResult rename(const QString &from, const QString &to) override;
    FileIoResult copyFile(const QString &from, const QString &to) override;
    FileIoResult moveToTrash(const QString &path) override;
    FileIoResult watch(const QString &path) override;
    void unwatchAll() override;

    // Pure string work that needs no lock and doesn't look at the tree.
    [[nodiscard]] static QString normalize(const QString &path);

private:
    [[nodiscard]] FileIoResult checkBound(const QString &normalized) const;
    [[nodiscard]] FileIoResult checkBoundPair(const QString &from, const QString &to, QString *source,
                                              QString *destination) const;
    // Hands out a mutable node from a const method; const callers must only read through it.
    [[nodiscard]] Node *find(const QString &normalized) const;
    Node *ensureDir(const QString &normalized, bool createParents, FileIoResult *failure);

    // Guards m_root and m_tree; mutable so that const readers can lock it.
    mutable QMutex m_mutex;
    // Empty means unbounded; otherwise a normalized absolute path.
    QString m_root;
    std::unique_ptr<Node> m_tree;
};
