#pragma once

#include <QAbstractItemModel>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <memory>
#include <vector>

#include "core/workspace/ifilebackend.h"

// The workspace's folder tree as the file backend sees it, for item views.
// Folders are listed lazily on the thread pool and listed again when the
// backend reports changes inside them. Rows keep the backend's order.
class WorkspaceTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Roles {
        PathRole = Qt::UserRole + 1,
        IsDirRole,
        IsFileRole,
        IsSymlinkRole,
        IsHiddenRole,
        SizeRole,
    };

    struct Node {
        QString name;
        QString path;
        bool isDir = false;
        bool isFile = false;
        bool isSymlink = false;
        bool isHidden = false;
        qint64 size = 0;
        bool loaded = false;
        bool loading = false;
        // A change came while the folder was listed: list it once more.
        bool relist = false;
        Node *parent = nullptr;
        std::vector<std::unique_ptr<Node>> children;
    };

    // What one listing gave; a failed listing is told apart from an empty folder.
    struct Listing {
        bool ok = false;
        QList<FileListEntry> entries;
    };

    explicit WorkspaceTreeModel(QObject *parent = nullptr);
    ~WorkspaceTreeModel() override;

    // Listings run on the pool and hold the backend only while they list: a
    // backend already let go of by its owner is not listed.
    void setBackend(const std::shared_ptr<IFileBackend> &backend);
    [[nodiscard]] IFileBackend *backend() const { return m_backend; }
    QModelIndex setRootPath(const QString &path);
    [[nodiscard]] QString rootPath() const;

    [[nodiscard]] QString filePath(const QModelIndex &index) const;
    [[nodiscard]] QString fileName(const QModelIndex &index) const;
    [[nodiscard]] bool isDir(const QModelIndex &index) const;
    [[nodiscard]] bool isDirPath(const QString &path) const;
    [[nodiscard]] QModelIndex indexForPath(const QString &path) const;
    bool ensurePath(const QString &path);
    [[nodiscard]] bool isLoaded(const QModelIndex &index) const;
    [[nodiscard]] bool isLoading(const QModelIndex &index) const;

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &index) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    bool hasChildren(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QStringList mimeTypes() const override;
    QMimeData *mimeData(const QModelIndexList &indexes) const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;

    [[nodiscard]] static Listing listDirectory(IFileBackend *backend, const QString &path);

signals:
    void directoryLoaded(const QString &absolutePath);

protected:
    [[nodiscard]] Node *nodeFromIndex(const QModelIndex &index) const;
    [[nodiscard]] QModelIndex indexFromNode(const Node *node) const;
    [[nodiscard]] Node *findNode(const QString &path) const;

private:
    void populate(Node *node);
    void finishPopulate(Node *node, const QList<FileListEntry> &entries);
    void refreshNode(Node *node);
    void mergeListing(Node *node, const QList<FileListEntry> &entries);
    void onEntryChanged(const QString &path);
    void flushDirty();
    void watchFolder(const QString &path);
    void listAgainIfChanged(Node *node);
    [[nodiscard]] Node *findLoadedAncestor(const QString &path) const;
    [[nodiscard]] Node *childNamed(const Node *node, const QString &name) const;
    [[nodiscard]] QStringList relativeParts(const QString &path) const;
    std::unique_ptr<Node> createNode(const FileListEntry &entry, Node *parent) const;
    static void applyEntry(Node *node, const FileListEntry &entry);
    void clearTree();

    QPointer<IFileBackend> m_backend;
    std::weak_ptr<IFileBackend> m_sharedBackend;
    std::unique_ptr<Node> m_root;
    QTimer m_flushTimer;
    QSet<QString> m_dirtyPaths;
    quint64 m_generation = 0;
    QMetaObject::Connection m_changeConnection;
};
