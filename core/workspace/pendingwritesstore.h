#pragma once

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

struct PendingWrite {
    QString absolutePath;
    QString relativePath;
    QString before;
    QString content;
    bool isNewFile = false;
    // The conversation whose agent staged the write; empty for other writers.
    QString conversationId;
    // Folders made on disk for a new file while its text waits, outermost
    // first; a discard takes them away again.
    QStringList createdFolders;
};

// Agent writes waiting for the user's review, one per file, in memory only.
class PendingWritesStore final : public QObject {
    Q_OBJECT
public:
    explicit PendingWritesStore(QObject *parent = nullptr);

    [[nodiscard]] static QString norm(const QString &path);

    void stage(const PendingWrite &write);
    [[nodiscard]] bool has(const QString &path) const;
    [[nodiscard]] PendingWrite get(const QString &path) const;
    [[nodiscard]] QString contentIfStaged(const QString &path) const;
    // In staging order, oldest first; staging a path again keeps its place.
    [[nodiscard]] QList<PendingWrite> all() const;
    void clear(const QString &path);
    bool take(const QString &path, PendingWrite *out);
    void clearAll();

signals:
    void stagedChanged(const QString &absolutePath);

private:
    void announce(const QString &key);

    mutable QMutex m_mutex;
    QHash<QString, PendingWrite> m_writes;
    QStringList m_order;
};
