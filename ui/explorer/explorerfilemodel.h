#pragma once

#include "core/git/gitsnapshot.h"
#include "core/workspace/workspacetreemodel.h"

#include <QSortFilterProxyModel>
#include <QTreeView>

#include <functional>

class FileOperationsService;

// The explorer's own drag and clipboard format: workspace paths with the
// workspace they belong to, so that a host path is never taken for a local file.
inline constexpr char kExplorerPathsMime[] = "application/x-vorlex-workspace-paths";

// Workspace paths carried by explorer mime data; empty unless the data name `workspaceUri`.
[[nodiscard]] QStringList explorerMimePaths(const QMimeData *mime, const QString &workspaceUri);
void setExplorerMimePaths(QMimeData *mime, const QString &workspaceUri, const QStringList &paths);

// One letter for a path from a git snapshot: C, U, a status letter, or 0.
[[nodiscard]] QChar explorerGitLetter(const GitSnapshot &snapshot, const QString &absolutePath);

// The tree model of the explorer: renames by inline editing.
class ExplorerFileModel final : public WorkspaceTreeModel {
    Q_OBJECT
public:
    using WorkspaceTreeModel::WorkspaceTreeModel;

    void setFileOperations(FileOperationsService *ops) { m_fileOps = ops; }
    void setWorkspaceUri(const QString &uri) { m_workspaceUri = uri; }
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    QStringList mimeTypes() const override;
    QMimeData *mimeData(const QModelIndexList &indexes) const override;

signals:
    // A rename typed in the tree that did not happen, and why.
    void renameRefused(const QString &path, const QString &typed, const QString &reason);

private:
    FileOperationsService *m_fileOps = nullptr;
    QString m_workspaceUri;
};

// Hides dot files and version-control folders, filters by name and draws
// git states and the pending cut.
class ExplorerFilterProxy final : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit ExplorerFilterProxy(QObject *parent = nullptr);

    // Each setter changes the tree by rows alone: a filter moves rows in and
    // out, a colour or a cut mark tells the rows it changed, and a value
    // that is already set does nothing. Never a layout change: that frees
    // every row at once while the view's list of rows, and a screen reader
    // reading it, still hold them.
    [[nodiscard]] QString filterText() const { return m_filterText; }
    void setFilterText(const QString &text);
    [[nodiscard]] bool showHidden() const { return m_showHidden; }
    void setShowHidden(bool show);
    void setCutPaths(const QStringList &paths);
    void setGitSnapshot(const GitSnapshot &snapshot);

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;

private:
    // The colours, fonts and tips of every listed row, told as changed data.
    void restyle();

    QString m_filterText;
    bool m_showHidden = false;
    QStringList m_cutPaths;
    GitSnapshot m_gitSnapshot;
};

// Every drop goes to the explorer's handler, never to the view's own row moves.
class ExplorerTreeView final : public QTreeView {
    Q_OBJECT
public:
    using QTreeView::QTreeView;

    std::function<bool(QDropEvent *)> dropHandler;

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
};
