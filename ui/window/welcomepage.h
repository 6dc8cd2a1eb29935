#pragma once

#include "ui/window/uiservices.h"

#include <QWidget>

class QBoxLayout;
class QLabel;
class QListWidget;
class QPushButton;
class QVBoxLayout;

// The editor area's "welcome" tab: a greeting, the account actions that fit
// the sign-in state, open folder (a remote one while an SSH host is in use),
// new agent and the recent workspaces. It only asks; the editor area
// forwards its requests to the main window. Needs UiServices::settings for
// the recent list, and the SSH session and remote folder services to follow
// SSH use.
class WelcomePage final : public QWidget {
    Q_OBJECT
public:
    explicit WelcomePage(const UiServices &services, QWidget *parent = nullptr);

    void setLoggedIn(bool signedIn, const QString &displayName);
    void retranslateUi();

signals:
    void signInRequested();
    void registerRequested();
    void signOutRequested();
    void openSettingsRequested();
    void openChatRequested();
    void openFolderRequested();
    void openRecentFolderRequested(const QString &path);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildUi();
    void updateContent();
    void refreshRecent();
    QListWidget *ensureRecentList();
    void refreshOpenFolderIcon();
    void applyResponsiveLayout();
    [[nodiscard]] bool preferRemote() const;

    UiServices m_services;
    QVBoxLayout *m_layout = nullptr;
    QBoxLayout *m_actionRow = nullptr;
    QLabel *m_mark = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;
    QPushButton *m_accountButton = nullptr;
    QPushButton *m_secondAccountButton = nullptr;
    QPushButton *m_openFolderButton = nullptr;
    QPushButton *m_newAgentButton = nullptr;
    QLabel *m_recentHeader = nullptr;
    QListWidget *m_recentList = nullptr;
    bool m_signedIn = false;
    QString m_displayName;
};
