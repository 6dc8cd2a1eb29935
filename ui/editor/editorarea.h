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

class ChatPage;
class QTabWidget;

// The centre of the workbench: every page in a tab, found by its page id
// ("agent:<conversation id>", ...). A chat page whose tab is closed is kept
// hidden while its conversation lives, so a running agent keeps its page.
class EditorArea final : public QWidget {
    Q_OBJECT
public:
    explicit EditorArea(const UiServices &services, QWidget *parent = nullptr);

    [[nodiscard]] ChatPage *agentPage(const QString &conversationId) const;
    [[nodiscard]] QString currentPageId() const;
    [[nodiscard]] QString currentFilePath() const;
    [[nodiscard]] QString currentAgentId() const;
    [[nodiscard]] QString currentTerminalId() const;
    [[nodiscard]] QStringList openPageIds() const;

    QString openAgent(const QString &conversationId);
    QString newAgent();
    void openChat();
    void hideAgentTab(const QString &id);
    void hideTerminalTab(const QString &id);
    void attachFileToAgent(const QString &path);
    void restoreOpenAgentTabs();

    void openFile(const QString &path);
    void openFileAt(const QString &path, int line, int column);
    void openDiff(const DiffDocument &document);
    void closeDiff(const QString &path);
    void openExternalUrl(const QString &url);
    void openTerminal(const QString &id);
    void openSettings(const QString &page = QString());
    void openAbout();
    void openWelcome();
    void applyDiagnostics(const QString &path, const QList<LspDiagnostic> &diagnostics);
    void closeFileIfOpen(const QString &absolutePath);
    void reloadFileIfOpenClean(const QString &absolutePath);
    void forceReloadFileIfOpen(const QString &path);
    void retargetOpenFile(const QString &oldPath, const QString &newPath);
    bool saveCurrentFile();
    void setLoggedIn(bool loggedIn, const QString &name, const QString &email);
    void splitEditor(Qt::Orientation orientation);

    void closeActiveTab();
    void closeOtherTabs();
    void closeAllTabs();
    void reopenClosedTab();

    // Asks each page with unsaved changes, as closing its tab would; false
    // when the user keeps one, and then nothing may close.
    [[nodiscard]] bool confirmCloseDirtyPages();

    void retranslateUi();

signals:
    void agentTabVisibilityChanged(const QString &id, bool open);
    void agentViewingChanged(const QString &id);
    void terminalTabVisibilityChanged(const QString &id, bool open);
    void terminalViewingChanged(const QString &id);
    void signInRequested();
    void registerRequested();
    void signOutRequested();
    void openSettingsRequested();
    void openChatRequested();
    void openFolderRequested();
    void openRecentFolderRequested(const QString &path);
    void revealInExplorerRequested(const QString &path);
    void currentPageChanged(const QString &pageId);
    void currentFileChanged(const QString &path);
    void currentFileCursorChanged(const QString &path, int line);
    void terminalFocused(const QString &id);
    void fileOpened(const QString &path, const QString &text);
    void fileClosed(const QString &path);
    void fileContentChanged(const QString &path, const QString &text);
    void fileSaved(const QString &path, const QString &text);
    void diffAcceptRequested(const QString &path);
    void diffRejectRequested(const QString &path);
    void diffStageRequested(const QString &path);
    void diffUnstageRequested(const QString &path);
    void diffDiscardRequested(const QString &path);
    void navigateRequested(const QString &path, int line, int column);

private:
    ChatPage *ensureAgentPage(const QString &conversationId);
    [[nodiscard]] int tabOf(const QString &pageId) const;
    [[nodiscard]] QString pageIdAt(int index) const;
    void closeTabAt(int index);
    void onCurrentTabChanged(int index);
    void onSessionRemoved(const QString &id);
    [[nodiscard]] QString agentTitle(const QString &conversationId) const;

    UiServices m_services;
    QTabWidget *m_tabs = nullptr;
    QHash<QString, QPointer<ChatPage>> m_agentPages;
    QStringList m_closedPageIds;
    QString m_lastPageId;
    bool m_loggedIn = false;
    QString m_accountName;
    QString m_accountEmail;
};
