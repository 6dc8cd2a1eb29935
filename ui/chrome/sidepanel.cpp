/*
 * Builds the side bar's views on demand and switches between them. The constructor makes an empty
 * page per activity in a stack; setActivity() then has the matching ensure method fill its page,
 * brings that page to the front and hands over to the view. Each ensure method also connects the
 * view's signals straight to signals of the panel, so requests pass through without any handling
 * here. The view pointers double as the record of what has been built, which retranslateUi() uses
 * to skip the rest.
 */
#include "ui/chrome/sidepanel.h"

#include "ui/chat/agentlistwidget.h"
#include "ui/explorer/fileexplorerwidget.h"
#include "ui/explorer/findinfileswidget.h"
#include "ui/git/sourcecontrolwidget.h"
#include "ui/terminal/terminallistwidget.h"

#include <QStackedWidget>
#include <QVBoxLayout>

SidePanel::SidePanel(const UiServices &services, QWidget *parent)
    : QWidget(parent)
    , m_services(services)
{
    setObjectName(QStringLiteral("sidePanel"));
    setMinimumWidth(200);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_stack = new QStackedWidget(this);
    layout->addWidget(m_stack, 1);

    // The pages have to exist before any ensure method runs, since each one parents its view to
    // its page and adds it to that page's layout. Their order in the stack does not matter: pages
    // are selected by pointer, not by index.
    m_explorerPage = makePage(true);
    m_searchPage = makePage(false);
    m_sourceControlPage = makePage(false);
    m_agentsPage = makePage(false);
    m_terminalsPage = makePage(false);

    ensureExplorer();
    retranslateUi();
    setActivity(AppSettings::Activity::Explorer);
}

// Adds an empty page with a margin-free vertical layout to the stack. The ensure methods rely on
// that layout when they call layout()->addWidget(). With tight false the spacing stays at the
// style's default.
QWidget *SidePanel::makePage(bool tight)
{
    auto *page = new QWidget(m_stack);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    if (tight)
        layout->setSpacing(0);
    m_stack->addWidget(page);
    return page;
}

// Called from the constructor and again on each switch to Explorer, where the guard makes it a
// no-op. It does not set the texts itself, as the constructor calls retranslateUi() right after
// it.
void SidePanel::ensureExplorer()
{
    if (m_explorer)
        return;
    m_explorer = new FileExplorerWidget(m_services, m_explorerPage);
    m_explorerPage->layout()->addWidget(m_explorer);
    connect(m_explorer, &FileExplorerWidget::openFolderRequested, this, &SidePanel::openFolderRequested);
    connect(m_explorer, &FileExplorerWidget::openRecentFolderRequested, this, &SidePanel::openRecentFolderRequested);
    connect(m_explorer, &FileExplorerWidget::fileActivated, this, &SidePanel::fileActivated);
    connect(m_explorer, &FileExplorerWidget::attachFileToChatRequested, this, &SidePanel::attachFileToChatRequested);
    connect(m_explorer, &FileExplorerWidget::openTerminalHereRequested, this, &SidePanel::openTerminalHereRequested);
}

void SidePanel::ensureSearch()
{
    // Returning early keeps one view per page and each signal connected once; a second connection
    // would make the panel emit every request twice.
    if (m_search)
        return;
    m_search = new FindInFilesWidget(m_services, m_searchPage);
    m_searchPage->layout()->addWidget(m_search);
    connect(m_search, &FindInFilesWidget::openFolderRequested, this, &SidePanel::openFolderRequested);
    connect(m_search, &FindInFilesWidget::openFileAt, this, &SidePanel::openFileAtRequested);
    // The panel's own retranslateUi() skips views that do not exist yet, so a view built later
    // gets its texts here.
    m_search->retranslateUi();
}

void SidePanel::ensureSourceControl()
{
    if (m_sourceControl)
        return;
    m_sourceControl = new SourceControlWidget(m_services, m_sourceControlPage);
    m_sourceControlPage->layout()->addWidget(m_sourceControl);
    connect(m_sourceControl, &SourceControlWidget::openFolderRequested, this, &SidePanel::openFolderRequested);
    // The two callbacks are handed over here and nowhere else in the panel, so they have to be set
    // on the panel before Source Control is first shown.
    m_sourceControl->setUnsavedFiles(m_unsavedFiles);
    m_sourceControl->setPageEditSerial(m_pageEditSerial);
    connect(m_sourceControl, &SourceControlWidget::openFileRequested, this, &SidePanel::scmOpenFileRequested);
    connect(m_sourceControl, &SourceControlWidget::fileRestored, this, &SidePanel::scmFileRestored);
    connect(m_sourceControl, &SourceControlWidget::openUrlRequested, this, &SidePanel::scmOpenUrlRequested);
    connect(m_sourceControl, &SourceControlWidget::openDiffRequested, this, &SidePanel::openDiffRequested);
    connect(m_sourceControl, &SourceControlWidget::gitDiffUpdated, this, &SidePanel::gitDiffUpdated);
    connect(m_sourceControl, &SourceControlWidget::badgeCountChanged, this, &SidePanel::scmBadgeCountChanged);
    connect(m_sourceControl, &SourceControlWidget::branchLabelChanged, this, &SidePanel::scmBranchLabelChanged);
    connect(m_sourceControl, &SourceControlWidget::statusMessage, this, &SidePanel::scmStatusMessage);
    // Runs after the connections, so a signal the view might emit while its texts are set still
    // gets out through the panel.
    m_sourceControl->retranslateUi();
}

void SidePanel::ensureTerminals()
{
    if (m_terminals)
        return;
    // This list is given just the terminal service, not the whole set of services as the explorer,
    // search and Source Control views are.
    m_terminals = new TerminalListWidget(m_services.terminals, m_terminalsPage);
    m_terminalsPage->layout()->addWidget(m_terminals);
    connect(m_terminals, &TerminalListWidget::newTerminalRequested, this, &SidePanel::newTerminalRequested);
    connect(m_terminals, &TerminalListWidget::sessionActivated, this, &SidePanel::terminalActivated);
    connect(m_terminals, &TerminalListWidget::sessionCloseRequested, this, &SidePanel::terminalCloseRequested);
    connect(m_terminals, &TerminalListWidget::sessionHideRequested, this, &SidePanel::terminalHideRequested);
    connect(m_terminals, &TerminalListWidget::sessionRestartRequested, this, &SidePanel::terminalRestartRequested);
    connect(m_terminals, &TerminalListWidget::sessionDuplicateRequested, this,
            &SidePanel::terminalDuplicateRequested);
    connect(m_terminals, &TerminalListWidget::sessionRenameRequested, this, &SidePanel::terminalRenameRequested);
    m_terminals->retranslateUi();
}

// Same pattern as ensureTerminals(), with the agent session service. The signals carry a session
// id and the panel acts on none of them; stopping, archiving or deleting is up to whoever is
// connected.
void SidePanel::ensureAgents()
{
    if (m_agents)
        return;
    m_agents = new AgentListWidget(m_services.agentSessions, m_agentsPage);
    m_agentsPage->layout()->addWidget(m_agents);
    connect(m_agents, &AgentListWidget::newAgentRequested, this, &SidePanel::newAgentRequested);
    connect(m_agents, &AgentListWidget::sessionActivated, this, &SidePanel::agentActivated);
    connect(m_agents, &AgentListWidget::sessionHideRequested, this, &SidePanel::agentHideRequested);
    connect(m_agents, &AgentListWidget::sessionArchiveRequested, this, &SidePanel::agentArchiveRequested);
    connect(m_agents, &AgentListWidget::sessionUnarchiveRequested, this, &SidePanel::agentUnarchiveRequested);
    connect(m_agents, &AgentListWidget::sessionStopRequested, this, &SidePanel::agentStopRequested);
    connect(m_agents, &AgentListWidget::sessionDeleteRequested, this, &SidePanel::agentDeleteRequested);
    connect(m_agents, &AgentListWidget::sessionRenameRequested, this, &SidePanel::agentRenameRequested);
    connect(m_agents, &AgentListWidget::sessionDuplicateRequested, this, &SidePanel::agentDuplicateRequested);
    m_agents->retranslateUi();
}

// Shows the view of an activity, building it if needed. An activity that is not a side bar one
// falls back to Explorer, and activity() then reports Explorer, not the value passed in.
void SidePanel::setActivity(AppSettings::Activity activity)
{
    switch (AppSettings::isSidebarActivity(activity) ? activity : AppSettings::Activity::Explorer) {
    case AppSettings::Activity::Search:
        m_current = AppSettings::Activity::Search;
        // Has to come before the lines below: until the first call m_search is null, and
        // focusQuery() would be called on nothing.
        ensureSearch();
        m_stack->setCurrentWidget(m_searchPage);
        m_search->focusQuery();
        return;
    case AppSettings::Activity::Terminal:
        m_current = AppSettings::Activity::Terminal;
        ensureTerminals();
        m_stack->setCurrentWidget(m_terminalsPage);
        m_terminals->focusList();
        return;
    case AppSettings::Activity::SourceControl:
        m_current = AppSettings::Activity::SourceControl;
        ensureSourceControl();
        m_stack->setCurrentWidget(m_sourceControlPage);
        m_sourceControl->focusPanel();
        return;
    case AppSettings::Activity::Agents:
        m_current = AppSettings::Activity::Agents;
        ensureAgents();
        m_stack->setCurrentWidget(m_agentsPage);
        m_agents->focusList();
        return;
    case AppSettings::Activity::Explorer:
        break;
    }
    // Reached by the Explorer case, which breaks where the others return. Unlike them it asks for
    // no focus; it has the explorer refresh from the workspace each time it is shown.
    m_current = AppSettings::Activity::Explorer;
    ensureExplorer();
    m_stack->setCurrentWidget(m_explorerPage);
    m_explorer->refreshFromWorkspace();
}

// Passes a language change to the views built so far. The ones still missing pick up the current
// language when their ensure method creates them.
void SidePanel::retranslateUi()
{
    if (m_explorer)
        m_explorer->retranslateUi();
    if (m_search)
        m_search->retranslateUi();
    if (m_sourceControl)
        m_sourceControl->retranslateUi();
    if (m_terminals)
        m_terminals->retranslateUi();
    if (m_agents)
        m_agents->retranslateUi();
    // Enters the current activity again, with all that setActivity() does: the explorer refreshes,
    // and another view gets its focus call once more.
    setActivity(m_current);
}
