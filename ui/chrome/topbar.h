#pragma once

#include "ui/window/uiservices.h"

#include <QWidget>

class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QMenuBar;
class QPushButton;

// The title bar of the frameless main window: brand mark, the File, Edit,
// View and Help menus, a drag area and the window buttons. It reports intent
// through its signals; the main window pushes state back through the setters,
// which never echo a signal.
// Uses the settings (theme, recent workspaces) and the theme manager of the
// services; without them those entries do nothing.
class TopBar final : public QWidget {
    Q_OBJECT
public:
    explicit TopBar(const UiServices &services, QWidget *parent = nullptr);

    void setStatusBarVisible(bool visible);
    void setPrimarySideVisible(bool visible);
    void setAuxiliarySideVisible(bool visible);
    void setBottomPanelVisible(bool visible);
    void setUpdateActionLabel(const QString &text, bool restart);
    void setPinnedTitleActions(bool pinned);
    void setCompact(bool compact);
    void setLoggedIn(bool signedIn, const QString &accountName);
    void rebuildAuthActions();
    void setMaximized(bool maximized);
    void syncThemeActions();
    void applyThemeMode();
    void refreshBrandLogo();
    void retranslateUi();
    void rebuildRecentWorkspacesMenu();
    void invokeFocusSlot(const char *slotName) const;
    [[nodiscard]] bool isInteractiveChild(const QWidget *w) const;
    [[nodiscard]] bool isInteractiveAt(const QPoint &pos) const;

signals:
    void loginRequested();
    void registerRequested();
    void settingsRequested();
    void chatRequested();
    void openFolderRequested();
    void openFolderInNewWindowRequested();
    void newWindowRequested();
    void connectToHostRequested();
    void connectToHostInNewWindowRequested();
    void openRemoteFolderRequested();
    void openRecentFolderRequested(const QString &uri);
    void saveRequested();
    void closeTabRequested();
    void closeAllTabsRequested();
    void reopenClosedTabRequested();
    void commandPaletteRequested();
    void logoutRequested();
    void aboutRequested();
    void checkForUpdatesRequested();
    void restartToUpdateRequested();
    void statusBarToggled(bool visible);
    void primarySideToggled(bool visible);
    void auxiliarySideToggled(bool visible);
    void bottomPanelToggled(bool visible);
    void minimizeRequested();
    void maximizeRequested();
    void closeRequested();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    void buildUi();
    QAction *addEntry(QMenu *menu, const QKeySequence &shortcut, void (TopBar::*signal)());
    static void setCheckedSilently(QAction *action, bool checked);

    UiServices m_services;
    bool m_signedIn = false;
    bool m_maximized = false;
    bool m_compact = false;

    QLabel *m_brandLogo = nullptr;
    QMenuBar *m_menuBar = nullptr;
    QPushButton *m_minimizeButton = nullptr;
    QPushButton *m_maximizeButton = nullptr;
    QPushButton *m_closeButton = nullptr;
    QActionGroup *m_themeGroup = nullptr;

    QMenu *m_fileMenu = nullptr;
    QMenu *m_editMenu = nullptr;
    QMenu *m_viewMenu = nullptr;
    QMenu *m_helpMenu = nullptr;
    QMenu *m_recentMenu = nullptr;
    QMenu *m_appearanceMenu = nullptr;
    QMenu *m_themeMenu = nullptr;

    QAction *m_newWindow = nullptr;
    QAction *m_openFolder = nullptr;
    QAction *m_openFolderInNewWindow = nullptr;
    QAction *m_connectToHost = nullptr;
    QAction *m_connectToHostInNewWindow = nullptr;
    QAction *m_openRemoteFolder = nullptr;
    QAction *m_settings = nullptr;
    QAction *m_newAgent = nullptr;
    QAction *m_commandPalette = nullptr;
    QAction *m_closeEditor = nullptr;
    QAction *m_closeAllEditors = nullptr;
    QAction *m_reopenClosedEditor = nullptr;
    QAction *m_signIn = nullptr;
    QAction *m_createAccount = nullptr;
    QAction *m_signOut = nullptr;
    QAction *m_exit = nullptr;
    QAction *m_save = nullptr;
    QAction *m_cut = nullptr;
    QAction *m_copy = nullptr;
    QAction *m_paste = nullptr;
    QAction *m_selectAll = nullptr;
    QAction *m_primarySide = nullptr;
    QAction *m_auxiliarySide = nullptr;
    QAction *m_outputPanel = nullptr;
    QAction *m_statusBar = nullptr;
    QAction *m_themeSystem = nullptr;
    QAction *m_themeLight = nullptr;
    QAction *m_themeDark = nullptr;
    QAction *m_themeVsCodeLight = nullptr;
    QAction *m_themeVsCodeDark = nullptr;
    QAction *m_about = nullptr;
    QAction *m_update = nullptr;
};
