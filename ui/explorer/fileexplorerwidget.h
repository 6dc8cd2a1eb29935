#pragma once

#include "ui/window/uiservices.h"

#include <QStringList>
#include <QWidget>

#include <functional>

class ExplorerFileModel;
class ExplorerFilterProxy;
class ExplorerTreeView;
class QDropEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QModelIndex;
class QPushButton;
class QToolButton;
struct FileOpResult;

// The file explorer of the side bar: the workspace's tree with a filter,
// inline create bar, cut/copy clipboard, drops, and an empty state with the
// recent workspaces while no folder is open.
// Uses the workspace, file operations, git, settings and SSH session services.
class FileExplorerWidget final : public QWidget {
    Q_OBJECT
public:
    enum class CreateKind { File = 0, Folder = 1 };

    explicit FileExplorerWidget(QWidget *parent = nullptr);
    explicit FileExplorerWidget(const UiServices &services, QWidget *parent = nullptr);

    void retranslateUi();
    // Binds the view to the open workspace; never moves the focus.
    void refreshFromWorkspace();
    void refreshTree();
    void revealPath(const QString &path);
    void collapseAllFolders();
    void focusTree();
    [[nodiscard]] bool treeHasFocus() const;
    void newFile();
    void newFolder();
    // The folder chrome and the recent list follow the SSH connection: both
    // are rebuilt after every connection attempt and every disconnection.
    void updateFolderChrome();
    void refreshRecent();
    [[nodiscard]] QString sshHostDisplay() const;

    void renameCurrent();
    void deleteSelected(bool permanent);
    void duplicateSelected();
    void copySelected(bool cut);
    void clearClipboard();
    void pasteIntoTarget();
    void handleDrop(const QStringList &paths, const QString &targetDir, bool copy);
    void copyPathSelected(bool relative);
    void addSelectedToGitignore();
    void openExternally(const QString &path);
    void revealInOs(const QString &path);

    // Test seams for the modal boxes: a question answered yes or no, a warning shown.
    void setQuestionHandler(std::function<bool(const QString &title, const QString &text)> handler);
    void setWarningHandler(std::function<void(const QString &title, const QString &text)> handler);

    [[nodiscard]] QStringList clipboardPaths() const { return m_clipboardPaths; }
    [[nodiscard]] bool clipboardCut() const { return m_clipboardCut; }

signals:
    void openFolderRequested();
    void openRecentFolderRequested(const QString &path);
    void fileActivated(const QString &absolutePath);
    void attachFileToChatRequested(const QString &absolutePath);
    void openTerminalHereRequested(const QString &directoryPath);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QListWidget *ensureRecentList();
    void buildUi();
    void connectServices();
    void updateLayoutMode(bool hasWorkspace);
    void applyHiddenFilter();
    void applyNameFilter(const QString &text);
    void findFilterMatches();
    void loadFilterMatches();
    void selectAndReveal(const QString &path);
    void beginCreate(CreateKind kind);
    void commitCreate();
    void cancelCreate();
    void setClipboard(const QStringList &paths, bool cut);
    void updateClipboardBanner();
    bool handleTreeDrop(QDropEvent *event);
    void runFileOp(const QString &title, std::function<FileOpResult()> work, std::function<void(const FileOpResult &)> done);
    void showOpError(const QString &title, const QString &text);
    [[nodiscard]] bool ask(const QString &title, const QString &text);
    void onDoubleClicked(const QModelIndex &index);
    void onCustomContextMenu(const QPoint &pos);

    [[nodiscard]] QString workspaceRoot() const;
    [[nodiscard]] QString workspaceUri() const;
    [[nodiscard]] bool workspaceIsRemote() const;
    // Connected over SSH, or a remote folder open: local disks are not offered.
    [[nodiscard]] bool preferRemoteFolderUi() const;
    [[nodiscard]] QString pathForIndex(const QModelIndex &viewIndex) const;
    [[nodiscard]] QModelIndex viewIndexForPath(const QString &path) const;
    [[nodiscard]] QStringList selectedPaths() const;
    [[nodiscard]] QString currentPath() const;
    [[nodiscard]] QString targetDirectory() const;

    UiServices m_services;
    QLabel *m_titleLabel = nullptr;
    QToolButton *m_newFileButton = nullptr;
    QToolButton *m_newFolderButton = nullptr;
    QToolButton *m_refreshButton = nullptr;
    QToolButton *m_collapseButton = nullptr;
    QToolButton *m_showHiddenButton = nullptr;
    QWidget *m_emptyState = nullptr;
    QLabel *m_emptyHint = nullptr;
    QPushButton *m_openFolderButton = nullptr;
    QLabel *m_recentTitle = nullptr;
    QListWidget *m_recentList = nullptr;
    QWidget *m_folderBar = nullptr;
    QLabel *m_folderTitle = nullptr;
    QPushButton *m_changeFolderButton = nullptr;
    QLineEdit *m_filterEdit = nullptr;
    QWidget *m_createBar = nullptr;
    QLabel *m_createLabel = nullptr;
    QLineEdit *m_createEdit = nullptr;
    QLabel *m_clipboardBanner = nullptr;
    ExplorerTreeView *m_tree = nullptr;
    ExplorerFileModel *m_model = nullptr;
    ExplorerFilterProxy *m_proxy = nullptr;
    QStringList m_clipboardPaths;
    bool m_clipboardCut = false;
    bool m_showHidden = false;
    CreateKind m_createKind = CreateKind::File;
    QString m_createDir;
    QString m_pendingReveal;
    // Matches of the name filter in folders not yet listed: their folders are
    // listed and opened as they arrive.
    QStringList m_filterPending;
    quint64 m_filterGeneration = 0;
    QTimer *m_filterTimer = nullptr;
    std::function<bool(const QString &, const QString &)> m_question;
    std::function<void(const QString &, const QString &)> m_warning;
};
