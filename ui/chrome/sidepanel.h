/*
 * Declares a panel that keeps one page per activity in a stack and fills a page when setActivity()
 * first needs it. The owner sets the two Source Control callbacks early, connects to the signals
 * and then drives the panel through setActivity() and retranslateUi(). The view getters are for
 * direct access and can return null.
 */
#pragma once

#include "core/settings/appsettings.h"
#include "ui/editor/diffdocument.h"
#include "ui/window/uiservices.h"

#include <QWidget>

#include <functional>

class AgentListWidget;
class FileExplorerWidget;
class FindInFilesWidget;
class QStackedWidget;
class QVBoxLayout;
class SourceControlWidget;
class TerminalListWidget;

// The primary side bar: one view per activity, each made the first time its
// activity is shown and kept. Every request of a view comes out as a signal
// of the panel, so the window connects to one object.
// Uses the terminal session service and the agent session service of the
// services for the terminal and agent lists.
class SidePanel final : public QWidget {
    Q_OBJECT
public:
    // Also builds the explorer and makes it the current activity, so explorer() is set as soon as
    // the panel exists.
    explicit SidePanel(const UiServices &services, QWidget *parent = nullptr);

    void setActivity(AppSettings::Activity activity);
    // The activity really shown, after any fallback to Explorer.
    [[nodiscard]] AppSettings::Activity activity() const { return m_current; }
    void retranslateUi();

    // Null until the view's activity has been shown once.
    [[nodiscard]] FileExplorerWidget *explorer() const { return m_explorer; }
    // Unlike explorer(), this getter and the three below return null at first, so callers have to
    // check.
    [[nodiscard]] FindInFilesWidget *search() const { return m_search; }
    [[nodiscard]] SourceControlWidget *sourceControl() const { return m_sourceControl; }
    [[nodiscard]] TerminalListWidget *terminals() const { return m_terminals; }
    [[nodiscard]] AgentListWidget *agents() const { return m_agents; }
    // Handed to Source Control when it is built.
    void setUnsavedFiles(std::function<QStringList()> source) { m_unsavedFiles = std::move(source); }
    // Goes the same way as the callback above: set it before Source Control is first shown, since
    // ensureSourceControl() is where it is passed on.
    void setPageEditSerial(std::function<quint64(const QString &)> source) { m_pageEditSerial = std::move(source); }

signals:
    // Raised by the explorer, search and Source Control alike; the receiver cannot tell which one
    // asked.
    void openFolderRequested();
    void openRecentFolderRequested(const QString &path);
    void fileActivated(const QString &absolutePath);
    void attachFileToChatRequested(const QString &absolutePath);
    void openFileAtRequested(const QString &absolutePath, int lineHint);
    void newTerminalRequested();
    // Comes from the explorer's folder tree side, not from the terminal list, and so works before
    // that list is built.
    void openTerminalHereRequested(const QString &directoryPath);
    void terminalActivated(const QString &sessionId);
    void terminalCloseRequested(const QString &sessionId);
    void terminalHideRequested(const QString &sessionId);
    void terminalRestartRequested(const QString &sessionId);
    void terminalDuplicateRequested(const QString &sessionId);
    void terminalRenameRequested(const QString &sessionId, const QString &title);
    void newAgentRequested();
    void agentActivated(const QString &sessionId);
    void agentHideRequested(const QString &sessionId);
    void agentArchiveRequested(const QString &sessionId);
    void agentUnarchiveRequested(const QString &sessionId);
    void agentStopRequested(const QString &sessionId);
    void agentDeleteRequested(const QString &sessionId);
    void agentRenameRequested(const QString &sessionId, const QString &title);
    void agentDuplicateRequested(const QString &sessionId);
    void openDiffRequested(const DiffDocument &document);
    void gitDiffUpdated(const QString &previousId, const DiffDocument &document);
    void scmOpenFileRequested(const QString &absolutePath);
    void scmFileRestored(const QString &absolutePath, quint64 editSerialAtAnswer);
    void scmOpenUrlRequested(const QString &url);
    void scmBadgeCountChanged(int count);
    void scmBranchLabelChanged(const QString &text);
    void scmStatusMessage(const QString &text);

private:
    // The page belongs to the stack; the caller keeps a plain pointer to it.
    QWidget *makePage(bool tight);
    // Each ensure method can be called any number of times: it builds and connects its view once,
    // then returns early.
    void ensureExplorer();
    void ensureSearch();
    void ensureSourceControl();
    void ensureTerminals();
    void ensureAgents();

    // Held by value because views are built long after the constructor has returned.
    UiServices m_services;
    QStackedWidget *m_stack = nullptr;
    // Null means not built yet. The views are children of their pages, so Qt's parent chain
    // deletes them and the panel does not.
    FileExplorerWidget *m_explorer = nullptr;
    FindInFilesWidget *m_search = nullptr;
    SourceControlWidget *m_sourceControl = nullptr;
    // Empty until the setter is called, and handed to Source Control in that state if it is built
    // first.
    std::function<QStringList()> m_unsavedFiles;
    std::function<quint64(const QString &)> m_pageEditSerial;
    TerminalListWidget *m_terminals = nullptr;
    AgentListWidget *m_agents = nullptr;
    // The five pages are set in the constructor and stay valid for the panel's life.
    QWidget *m_explorerPage = nullptr;
    QWidget *m_searchPage = nullptr;
    QWidget *m_sourceControlPage = nullptr;
    QWidget *m_terminalsPage = nullptr;
    QWidget *m_agentsPage = nullptr;
    // Written by setActivity() and read back by retranslateUi() to enter the same view again.
    AppSettings::Activity m_current = AppSettings::Activity::Explorer;
};
