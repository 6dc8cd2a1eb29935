#pragma once

#include "core/lsp/lsprecords.h"
#include "ui/editor/diffdocument.h"
#include "ui/window/uiservices.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class AboutPage;
class BrowserPanel;
class ChatPage;
class EditorTabBar;
class EditorTabWidget;
class FileEditorWidget;
class QMenu;
class QSplitter;
class SettingsPage;
class TerminalPage;
class WelcomePage;
struct BusEvent;

// The centre of the workbench: every page in a tab of one of two groups,
// found by its page id ("file:<path>", "agent:<conversation id>", ...). One
// page id has at most one tab. Agent and terminal pages whose tabs close are
// kept hidden while their conversation or session lives, so a run goes on.
// Needs UiServices::settings, ::agentSessions, ::terminals, ::workspace and
// ::eventBus; each missing one turns off what depends on it.
class EditorArea final : public QWidget {
    Q_OBJECT
public:
    struct TabLoc {
        EditorTabWidget *group = nullptr;
        int index = -1;
        [[nodiscard]] bool valid() const;
        [[nodiscard]] QWidget *widget() const;
        [[nodiscard]] EditorTabBar *bar() const;
    };
    struct ClosedTab {
        QString pageId;
        QString filePath;
    };
    static constexpr int kClosedTabsKept = 24;

    explicit EditorArea(const UiServices &services, QWidget *parent = nullptr);

    [[nodiscard]] static QString filePageId(const QString &path);
    [[nodiscard]] static QString agentPageId(const QString &id);
    [[nodiscard]] static QString terminalPageId(const QString &id);
    [[nodiscard]] static QString diffPageId(const QString &id);
    [[nodiscard]] static QString agentIdFromPage(const QString &pageId);
    [[nodiscard]] static QString terminalIdFromPage(const QString &pageId);

    // Locating and reading.
    [[nodiscard]] TabLoc locatePage(const QString &pageId) const;
    [[nodiscard]] QList<EditorTabWidget *> allGroups() const;
    [[nodiscard]] EditorTabWidget *activeTabs() const;
    [[nodiscard]] EditorTabWidget *primaryTabs() const { return m_primaryGroup; }
    [[nodiscard]] EditorTabWidget *secondaryTabs() const { return m_secondaryGroup; }
    [[nodiscard]] QSplitter *splitter() const { return m_split; }
    [[nodiscard]] TabLoc currentLoc() const;
    [[nodiscard]] QString pageIdAt(const TabLoc &loc) const;
    [[nodiscard]] QString currentPageId() const;
    [[nodiscard]] QString currentFilePath() const;
    [[nodiscard]] QString currentAgentId() const;
    [[nodiscard]] QString currentTerminalId() const;
    [[nodiscard]] QString filePathForPage(QWidget *page) const;
    [[nodiscard]] EditorTabWidget *otherTabs(EditorTabWidget *group) const;
    [[nodiscard]] bool isSplit() const;
    [[nodiscard]] int totalTabCount() const;
    [[nodiscard]] bool isRemoteWorkspace() const;
    // The pages the user opened, in tab order; the welcome page, which the
    // area puts up by itself when nothing else is open, is left out.
    [[nodiscard]] QStringList openPageIds() const;

    void focusOrCreate(const QString &pageId, const QString &title, const std::function<QWidget *()> &factory);

    // Titles and marks.
    [[nodiscard]] QString cleanTabTitle(const QString &pageId) const;
    void refreshTabTitle(EditorTabWidget *group, int index);
    void setTabDirty(const QString &pageId, bool dirty);

    // Groups.
    void setActiveGroup(EditorTabWidget *group);
    void splitEditor(Qt::Orientation orientation);
    void moveActiveTabToOtherGroup();
    void joinEditorGroups();
    void moveTab(const TabLoc &loc, EditorTabWidget *target, int index);
    void moveActiveTab(int offset);
    void collapseEmptyGroups();
    void ensureWelcomeIfEmpty();
    void applyTabChrome();

    // Pages.
    void openFile(const QString &path);
    void openFileAt(const QString &path, int line, int column);
    // Gives the keyboard focus to the code view of the open page of `path`.
    void focusFilePage(const QString &path);
    void openCanvas(const QString &path);
    void openDiff(const DiffDocument &document);
    // Shows `document` in the tab of the diff `previousId`, which then goes by
    // the document's id; nothing when no such tab is open.
    void updateDiff(const QString &previousId, const DiffDocument &document);
    void closeDiff(const QString &id);
    void openExternalUrl(const QString &text);
    void openBrowser(const QString &url, const QString &viewId);
    void openSettings(const QString &section = QString());
    void openAbout();
    void openWelcome();
    void applyDiagnostics(const QString &path, const QList<LspDiagnostic> &diagnostics);
    void closeFileIfOpen(const QString &path);
    // Closes the file pages under `roots` with the usual save questions;
    // false when one of them was kept.
    bool closeFilesUnder(const QStringList &roots);
    void reloadFileIfOpenClean(const QString &path);
    void forceReloadFileIfOpen(const QString &path);
    // After a write-back the user answered: see FileEditorWidget::writtenBack.
    void fileWrittenBack(const QString &path, quint64 editSerialAtAnswer);
    void retargetOpenFile(const QString &oldPath, const QString &newPath);
    bool saveCurrentFile();
    void setLoggedIn(bool loggedIn, const QString &name, const QString &email);
    void applyAuthToPages();
    // The browser page's latest navigation has been applied or dropped.
    [[nodiscard]] bool isBrowserNavigating() const { return m_browserBusy > 0; }

    // Agent and terminal pages.
    QString openAgent(const QString &conversationId);
    QString newAgent();
    void openChat();
    void attachFileToAgent(const QString &path);
    void hideAgentTab(const QString &id);
    void closeAgentTab(const QString &id);
    void destroyAgentPage(const QString &id);
    void destroyAllAgentPages();
    [[nodiscard]] QStringList visibleAgentIds() const;
    void persistOpenAgentIds();
    void restoreOpenAgentTabs();
    void resetAgentPages();
    void onSessionsReloaded();
    [[nodiscard]] ChatPage *agentPage(const QString &conversationId) const;
    [[nodiscard]] bool isAgentTabOpen(const QString &id) const;
    [[nodiscard]] bool isTerminalTabOpen(const QString &id) const;
    void refreshAgentTab(const QString &id);
    void openTerminal(const QString &id);
    void hideTerminalTab(const QString &id);
    void closeTerminalTab(const QString &id);
    void destroyTerminalPage(const QString &id);
    void refreshTerminalTab(const QString &id);
    [[nodiscard]] TerminalPage *terminalPage(const QString &id) const;

    // Closing, reopening, pins and the tab menu.
    bool closeTabAt(const TabLoc &loc);
    void onTabCloseRequested(EditorTabWidget *group, int index);
    void closeActiveTab();
    bool closeTabsInGroup(EditorTabWidget *group, const std::function<bool(const TabLoc &)> &keep);
    bool closeOtherTabs();
    bool closeTabsToTheRight();
    bool closeUnmodifiedTabs();
    bool closeAllTabsInGroup();
    bool closeAllTabs();
    bool confirmDiscardDirty(QWidget *page, const QString &pageId);
    void pushClosedTab(const QString &pageId, const QString &filePath);
    void reopenClosedTab();
    [[nodiscard]] bool canReopenClosedTab() const { return !m_closedTabs.isEmpty(); }
    [[nodiscard]] int closedTabCount() const { return int(m_closedTabs.size()); }
    void restorePin(const TabLoc &loc);
    void togglePinActiveTab();
    void persistPinnedTabs();
    void showTabMenu(EditorTabWidget *group, int index, const QPoint &globalPos);
    void copyPath(const QString &path, bool relative);
    void copyActivePath(bool relative);
    void revealInOs(const QString &path);
    void revealActiveInOs();

    // Asks each page with unsaved changes, as closing its tab would; false
    // when the user keeps one, and then nothing may close.
    [[nodiscard]] bool confirmCloseDirtyPages();

    void retranslateUi();

    // The files of the pages that hold unsaved text, by absolute path.
    [[nodiscard]] QStringList unsavedFilePaths() const;
    // The edit serial of `path`'s page, 0 with no page open.
    [[nodiscard]] quint64 pageEditSerial(const QString &path) const;

signals:
    void currentPageChanged(const QString &pageId);
    void currentFileChanged(const QString &path);
    void currentFileCursorChanged(const QString &path, int line);
    void fileOpened(const QString &path, const QString &text);
    void fileClosed(const QString &path);
    void fileContentChanged(const QString &path, const QString &text);
    void fileSaved(const QString &path, const QString &text);
    void navigateRequested(const QString &path, int line, int column);
    void terminalFocused(const QString &id);
    void terminalTabVisibilityChanged(const QString &id, bool open);
    void terminalViewingChanged(const QString &id);
    void agentFocused(const QString &id);
    void agentTabVisibilityChanged(const QString &id, bool open);
    void agentViewingChanged(const QString &id);
    void diffAcceptRequested(const QString &id);
    void diffRejectRequested(const QString &id);
    void diffStageRequested(const QString &path);
    void diffUnstageRequested(const QString &path);
    void diffDiscardRequested(const QString &path);
    // A diff tab was closed; `id` is its document's.
    void diffClosed(const QString &id);
    void signInRequested();
    void registerRequested();
    void signOutRequested();
    void openSettingsRequested();
    void openChatRequested();
    void openFolderRequested();
    void openRecentFolderRequested(const QString &path);
    void revealInExplorerRequested(const QString &path);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildUi();
    EditorTabWidget *createGroup();
    void wireGroup(EditorTabWidget *group);
    void onCurrentChanged(EditorTabWidget *group, int index);
    void ensureSecondGroup(Qt::Orientation orientation);
    QWidget *makeFilePage(const QString &absolutePath);
    QWidget *makeChatPage(const QString &id);
    void openFileNoCanvasRule(const QString &path);
    FileEditorWidget *findFilePage(const QString &path) const;
    void onBusEvent(const BusEvent &event);
    void browserNavigate(BrowserPanel *panel, const QString &typed);
    void browserLock(BrowserPanel *panel, bool locked);
    [[nodiscard]] QString resolveShot(const QString &path) const;
    void decorateAgentTab(EditorTabWidget *group, int index, const QString &title);
    void refreshAgentTabChrome(EditorTabWidget *group, int index);
    void decorateTerminalTab(EditorTabWidget *group, int index, const QString &title);
    // The tips of an agent's or a terminal's tab, worded in the language in use.
    void applyAgentTabTips(EditorTabWidget *group, int index);
    void applyTerminalTabTips(EditorTabWidget *group, int index);
    [[nodiscard]] bool chatAsTabs() const;

    UiServices m_services;
    QSplitter *m_split = nullptr;
    EditorTabWidget *m_primaryGroup = nullptr;
    EditorTabWidget *m_secondaryGroup = nullptr;
    bool m_secondaryActive = false;
    QPointer<WelcomePage> m_welcomePage;
    QPointer<SettingsPage> m_settingsPage;
    QPointer<AboutPage> m_aboutPage;
    QWidget *m_hiddenTerminalHolder = nullptr;
    QWidget *m_hiddenAgentHolder = nullptr;
    QHash<QString, QPointer<TerminalPage>> m_hiddenTerminalPages;
    QHash<QString, QPointer<ChatPage>> m_hiddenAgentPages;
    QList<ClosedTab> m_closedTabs;
    // Pages whose unsaved edits the user already answered for while a
    // workspace is left: closed without asking again.
    QList<QPointer<FileEditorWidget>> m_answeredPages;
    bool m_tabMenuOpen = false;
    bool m_loggedIn = false;
    bool m_restoringAgentTabs = false;
    QString m_userName;
    QString m_userEmail;
    // Numbers browser navigations; only the latest one's answer is applied.
    quint64 m_browserNavigation = 0;
    int m_browserBusy = 0;
};
