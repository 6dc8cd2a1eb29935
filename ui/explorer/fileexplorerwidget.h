#pragma once

#include <QWidget>

// The file explorer of the side bar.
class FileExplorerWidget final : public QWidget {
    Q_OBJECT
public:
    explicit FileExplorerWidget(QWidget *parent = nullptr);

    void retranslateUi();
    // Binds the view to the open workspace; never moves the focus.
    void refreshFromWorkspace();

signals:
    void openFolderRequested();
    void openRecentFolderRequested(const QString &path);
    void fileActivated(const QString &absolutePath);
    void attachFileToChatRequested(const QString &absolutePath);
    void openTerminalHereRequested(const QString &directoryPath);
};
