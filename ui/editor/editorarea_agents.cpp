// Agent and terminal tabs: closing one only hides its page, which keeps its
// conversation's run or its terminal's process going.
#include "ui/editor/editorarea.h"

#include "core/chat/agentmodestore.h"
#include "core/chat/agentsessionservice.h"
#include "core/settings/appsettings.h"
#include "core/terminal/terminalsession.h"
#include "core/terminal/terminalsessionservice.h"
#include "ui/chat/chatpage.h"
#include "ui/chrome/activityicons.h"
#include "ui/editor/editortabbar.h"
#include "ui/editor/editortabwidget.h"
#include "ui/terminal/terminalpage.h"
#include "ui/theme/brandpalette.h"

namespace {
// Matches on the end of the name in either letter case, so "Plan.Canvas.TSX" is a canvas while
// "plan.tsx" is not.
bool isCanvas(const QString &path)
{
    return path.endsWith(QLatin1String(".canvas.tsx"), Qt::CaseInsensitive);
}
} // namespace

// With no settings service the answer is true, so agents still get tabs.
bool EditorArea::chatAsTabs() const
{
    return !m_services.settings || m_services.settings->boolPref(QStringLiteral("open_chat_as_editor_tabs"));
}

// Builds the page and routes its requests back into this area. Both openAgent's factory and the
// connections rely on `this` outliving the page, which starts out as its child. The two callbacks
// let the page ask for unsaved files and edit serials at the moment it needs them, not as they
// were at creation.
QWidget *EditorArea::makeChatPage(const QString &id)
{
    auto *page = new ChatPage(m_services, id, this);
    page->setEmbeddedInEditor(true);
    page->setUnsavedFiles([this] { return unsavedFilePaths(); });
    page->setPageEditSerial([this](const QString &path) { return pageEditSerial(path); });
    connect(page, &ChatPage::openCitationRequested, this, [this](const QString &path, int line) {
        if (isCanvas(path))
            openCanvas(path);
        else
            openFileAt(path, qMax(line, 1), 1);
    });
    connect(page, &ChatPage::fileAppliedRequested, this, [this](const QString &path) {
        if (isCanvas(path)) {
            openCanvas(path);
            return;
        }
        // The reload comes before the open, so that a page already up for this path is brought
        // forward with the applied text and not the text from before.
        forceReloadFileIfOpen(path);
        openFile(path);
    });
    connect(page, &ChatPage::fileRestored, this, &EditorArea::fileWrittenBack);
    connect(page, &ChatPage::plansSettingsRequested, this, [this] { openSettings(QStringLiteral("plans")); });
    connect(page, &ChatPage::mcpSettingsRequested, this, [this] { openSettings(QStringLiteral("mcp")); });
    connect(page, &ChatPage::modelsSettingsRequested, this, [this] { openSettings(QStringLiteral("models")); });
    connect(page, &ChatPage::conversationForked, this, [this](const QString &forked) {
        if (!forked.isEmpty())
            openAgent(forked);
    });
    connect(page, &ChatPage::openAgentConversationRequested, this, [this](const QString &other) {
        if (!other.isEmpty())
            openAgent(other);
    });
    return page;
}

// Returns the trimmed id on success, and an empty string for a blank id, an unknown conversation
// or no session service. There are three ways through: a hidden page stays hidden when agents are
// not shown as tabs, a hidden page moves back into a tab, or a tab is focused or created.
QString EditorArea::openAgent(const QString &conversationId)
{
    const QString id = conversationId.trimmed();
    AgentSessionService *agents = m_services.agentSessions;
    if (id.isEmpty() || !agents)
        return QString();
    const ConversationRecord *record = agents->session(id);
    if (!record)
        return QString();
    const QString pageId = agentPageId(id);
    // The title is copied here, so nothing further down has to reach through the record pointer
    // after calls that change the service's state.
    const QString title = record->title.isEmpty() ? tr("New agent") : record->title;
    // Taking the entry also drops one whose page has since been deleted. The QPointer is then null
    // and the code goes on to create a new page.
    QPointer<ChatPage> hidden = m_hiddenAgentPages.take(id);
    if (hidden && !chatAsTabs()) {
        // The page goes back into the hash because take() removed it. The conversation still
        // becomes the active one and listeners are told, but no tab visibility is announced, as no
        // tab appeared.
        m_hiddenAgentPages.insert(id, hidden);
        agents->setActiveId(id);
        emit agentFocused(id);
        emit agentViewingChanged(id);
        return id;
    }
    if (hidden) {
        m_primaryGroup->show();
        EditorTabWidget *group = activeTabs();
        // The page carries its id before it gets a tab, so code that reacts to the tab being added
        // or becoming current can already identify it.
        hidden->setProperty("pageId", pageId);
        const int index = group->addTab(hidden, title);
        restorePin({group, index});
        decorateAgentTab(group, index, title);
        group->setCurrentIndex(index);
        setActiveGroup(group);
        hidden->focusComposer();
        agents->setActiveId(id);
        emit agentTabVisibilityChanged(id, true);
        emit agentFocused(id);
        emit agentViewingChanged(id);
        persistOpenAgentIds();
        return id;
    }
    // A tab that is already up only gains focus: its visibility does not change.
    const bool wasOpen = locatePage(pageId).valid();
    focusOrCreate(pageId, title, [this, id] { return makeChatPage(id); });
    const TabLoc loc = locatePage(pageId);
    decorateAgentTab(loc.group, loc.index, title);
    agents->setActiveId(id);
    if (auto *page = qobject_cast<ChatPage *>(currentLoc().widget()))
        page->focusComposer();
    if (!wasOpen)
        emit agentTabVisibilityChanged(id, true);
    emit agentFocused(id);
    emit agentViewingChanged(id);
    persistOpenAgentIds();
    // Without agent tabs, a page that was just created or still had a tab is now parked in the
    // hidden holder. Its tab existed for a moment, so listeners see visibility true followed by
    // false, and agentPage() goes on finding the page.
    if (!chatAsTabs())
        hideAgentTab(id);
    return id;
}

QString EditorArea::newAgent()
{
    if (!m_services.agentSessions)
        return QString();
    return openAgent(m_services.agentSessions->create(tr("New agent")));
}

// Picks a conversation in falling order of preference: the one in the current tab, the service's
// active one if it still exists, the first that is not archived, and last a new one.
void EditorArea::openChat()
{
    AgentSessionService *agents = m_services.agentSessions;
    if (!agents)
        return;
    if (!currentAgentId().isEmpty()) {
        openAgent(currentAgentId());
        return;
    }
    const QString active = agents->activeId();
    if (!active.isEmpty() && agents->session(active)) {
        openAgent(active);
        return;
    }
    const QList<ConversationRecord> sessions = agents->sessions();
    for (const ConversationRecord &record : sessions) {
        if (!record.archived) {
            openAgent(record.id);
            return;
        }
    }
    newAgent();
}

// Uses the current agent tab, else the active conversation, else a new one. Without a session
// service and with no agent tab in front the id stays empty, agentPage() returns null and the file
// is not attached.
void EditorArea::attachFileToAgent(const QString &path)
{
    QString id = currentAgentId();
    if (!id.isEmpty()) {
        openAgent(id);
    } else if (AgentSessionService *agents = m_services.agentSessions) {
        id = agents->activeId();
        if (!id.isEmpty() && agents->session(id))
            openAgent(id);
        else
            id = newAgent();
    }
    // The lookup covers hidden pages too, so the file also reaches the agent when openAgent() has
    // just hidden its page.
    if (ChatPage *page = agentPage(id)) {
        page->attachFile(path);
        page->focusComposer();
    }
}

// Keeps the page alive by moving it from the tab to the hidden holder, where openAgent() later
// picks it up. With no tab for the id it returns early, so hiding twice sends only one signal.
void EditorArea::hideAgentTab(const QString &id)
{
    const TabLoc loc = locatePage(agentPageId(id));
    if (!loc.valid())
        return;
    // The widget is read before the tab goes, since afterwards the same index would name the next
    // tab or none.
    QWidget *page = loc.widget();
    loc.group->removeTab(loc.index);
    if (auto *chat = qobject_cast<ChatPage *>(page)) {
        chat->setParent(m_hiddenAgentHolder);
        m_hiddenAgentPages.insert(id, chat);
    } else {
        page->deleteLater();
    }
    emit agentTabVisibilityChanged(id, false);
    persistOpenAgentIds();
    ensureWelcomeIfEmpty();
}

void EditorArea::closeAgentTab(const QString &id)
{
    destroyAgentPage(id);
}

// Ends the page wherever it is, hidden or in a tab. The signal goes out even when neither was
// found, so listeners must accept a false for a tab that was not open.
void EditorArea::destroyAgentPage(const QString &id)
{
    if (QPointer<ChatPage> hidden = m_hiddenAgentPages.take(id))
        hidden->deleteLater();
    const TabLoc loc = locatePage(agentPageId(id));
    if (loc.valid()) {
        QWidget *page = loc.widget();
        loc.group->removeTab(loc.index);
        // Deletion waits for the event loop, so a call that began in a signal of this very page
        // can still return into it.
        page->deleteLater();
        ensureWelcomeIfEmpty();
    }
    emit agentTabVisibilityChanged(id, false);
}

// Both id lists are copies taken before their loops, because destroyAgentPage() changes the hash
// and the tabs being walked. The visible ids are gathered only after the hidden pages are gone.
void EditorArea::destroyAllAgentPages()
{
    const QStringList hidden = m_hiddenAgentPages.keys();
    for (const QString &id : hidden)
        destroyAgentPage(id);
    const QStringList visible = visibleAgentIds();
    for (const QString &id : visible)
        destroyAgentPage(id);
}

// Gives the ids group by group in tab order, each once. Tabs of other kinds yield an empty id and
// are skipped: "file:a", "agent:7", "agent:3" give 7, 3.
QStringList EditorArea::visibleAgentIds() const
{
    QStringList ids;
    const QList<EditorTabWidget *> groups = allGroups();
    for (EditorTabWidget *group : groups) {
        for (int i = 0; i < group->count(); ++i) {
            const QString id = agentIdFromPage(pageIdAt({group, i}));
            if (!id.isEmpty() && !ids.contains(id))
                ids << id;
        }
    }
    return ids;
}

// Stores the agents that have a tab; hidden ones are not in the list. It does nothing while
// m_restoringAgentTabs is set, as the tabs then show only a passing state.
void EditorArea::persistOpenAgentIds()
{
    if (m_restoringAgentTabs || !m_services.agentSessions)
        return;
    m_services.agentSessions->setOpenIds(visibleAgentIds());
}

void EditorArea::restoreOpenAgentTabs()
{
    AgentSessionService *agents = m_services.agentSessions;
    if (!agents)
        return;
    // openAgent() saves the open ids after every tab. With A, B and C to restore, the first call
    // would otherwise overwrite the stored list with A alone. One save follows at the end, once
    // the flag is cleared.
    m_restoringAgentTabs = true;
    QStringList ids = agents->openIds();
    // With nothing stored, the active conversation is used unless it is archived, and failing that
    // the first unarchived one. If there is none, no agent tab opens.
    if (ids.isEmpty()) {
        const ConversationRecord *active = agents->session(agents->activeId());
        if (active && !active->archived)
            ids << active->id;
    }
    if (ids.isEmpty()) {
        const QList<ConversationRecord> sessions = agents->sessions();
        for (const ConversationRecord &record : sessions) {
            if (!record.archived) {
                ids << record.id;
                break;
            }
        }
    }
    for (const QString &id : std::as_const(ids)) {
        const ConversationRecord *record = agents->session(id);
        // A stored id may belong to a conversation since deleted or archived, and such ids are
        // passed over. Each openAgent() also makes its conversation active, so the last one opened
        // ends up active.
        if (record && !record->archived)
            openAgent(id);
    }
    m_restoringAgentTabs = false;
    persistOpenAgentIds();
}

void EditorArea::resetAgentPages()
{
    // The flag guards the stored list while the pages go, because restoreOpenAgentTabs() reads
    // that list right afterwards to decide what to open.
    m_restoringAgentTabs = true;
    destroyAllAgentPages();
    m_restoringAgentTabs = false;
    restoreOpenAgentTabs();
}

// While the service is still loading, the old pages are removed but nothing is restored, since the
// list of conversations is not complete. A call after loading has ended does the full reset.
void EditorArea::onSessionsReloaded()
{
    if (!m_services.agentSessions || !m_services.agentSessions->isLoading()) {
        resetAgentPages();
        return;
    }
    m_restoringAgentTabs = true;
    destroyAllAgentPages();
    m_restoringAgentTabs = false;
}

// Looks in the tabs first and then among the hidden pages. The result is null for an empty or
// unknown id and for a hidden page that has been deleted.
ChatPage *EditorArea::agentPage(const QString &conversationId) const
{
    if (conversationId.isEmpty())
        return nullptr;
    const TabLoc loc = locatePage(agentPageId(conversationId));
    if (loc.valid())
        return qobject_cast<ChatPage *>(loc.widget());
    return m_hiddenAgentPages.value(conversationId).data();
}

bool EditorArea::isAgentTabOpen(const QString &id) const
{
    return locatePage(agentPageId(id)).valid();
}

bool EditorArea::isTerminalTabOpen(const QString &id) const
{
    return locatePage(terminalPageId(id)).valid();
}

// A TabLoc that found nothing has a null group and index -1, and both are turned away here, so
// callers may pass a failed lookup. The text is set before the chrome, which finishes by
// refreshing the title.
void EditorArea::decorateAgentTab(EditorTabWidget *group, int index, const QString &title)
{
    if (!group || index < 0)
        return;
    group->setTabText(index, title);
    applyAgentTabTips(group, index);
    refreshAgentTabChrome(group, index);
}

void EditorArea::applyAgentTabTips(EditorTabWidget *group, int index)
{
    if (EditorTabBar *bar = group->editorTabBar())
        bar->setCloseButtonToolTip(index, tr("Hide tab — keep the agent running"));
}

// Only a conversation with a tab is updated. A hidden page needs nothing, because openAgent()
// reads the title from the record again when it comes back.
void EditorArea::refreshAgentTab(const QString &id)
{
    const ConversationRecord *record = m_services.agentSessions ? m_services.agentSessions->session(id) : nullptr;
    const TabLoc loc = locatePage(agentPageId(id));
    if (!record || !loc.valid())
        return;
    loc.group->setTabText(loc.index, record->title.isEmpty() ? tr("New agent") : record->title);
    refreshAgentTabChrome(loc.group, loc.index);
}

// Sets what depends on the run: the icon takes the accent colour while the agent works, and the
// tip names the current step, or gives a general text when no step is known.
void EditorArea::refreshAgentTabChrome(EditorTabWidget *group, int index)
{
    if (!group || index < 0 || index >= group->count())
        return;
    const QString id = agentIdFromPage(pageIdAt({group, index}));
    const bool running = m_services.agentSessions && !id.isEmpty() && m_services.agentSessions->isRunning(id);
    const BrandPalette palette = BrandPalette::current();
    group->setTabIcon(index, ActivityIcons::iconFor(AppSettings::Activity::Agents,
                                                    running ? palette.accent : palette.textSecondary, 14));
    if (running) {
        const QString step = AgentModeStore::instance()->currentStep(id);
        group->setTabToolTip(index, step.isEmpty() ? tr("Running — parallel with other agent tabs. Hide this tab to "
                                                        "keep it working in the background.")
                                                   : tr("Running: %1").arg(step));
    } else {
        group->setTabToolTip(index, tr("Close this tab to hide it. The agent keeps running — stop or archive it "
                                       "from the Agents sidebar."));
    }
    refreshTabTitle(group, index);
}

// Moves a hidden page back into a tab, or focuses or creates one. Unlike openAgent(), it announces
// the tab as visible on every success, even when it was already open.
void EditorArea::openTerminal(const QString &id)
{
    TerminalSessionService *terminals = m_services.terminals;
    if (id.trimmed().isEmpty() || !terminals)
        return;
    TerminalSession *session = terminals->session(id);
    if (!session)
        return;
    const QString pageId = terminalPageId(id);
    const QString title = session->title();
    if (QPointer<TerminalPage> hidden = m_hiddenTerminalPages.take(id)) {
        m_primaryGroup->show();
        EditorTabWidget *group = activeTabs();
        hidden->setProperty("pageId", pageId);
        const int index = group->addTab(hidden, title);
        restorePin({group, index});
        decorateTerminalTab(group, index, title);
        group->setCurrentIndex(index);
        setActiveGroup(group);
        // Undoes the switch-off in hideTerminalTab(), and only once the page is the current tab
        // again, so the size passed on is that of its real place.
        hidden->setResizeSyncEnabled(true);
        hidden->focusTerminal();
        terminals->setActiveId(id);
    } else {
        focusOrCreate(pageId, title, [this, id] { return new TerminalPage(id, m_services.terminals, this); });
        const TabLoc loc = locatePage(pageId);
        decorateTerminalTab(loc.group, loc.index, title);
        terminals->setActiveId(id);
        if (auto *page = qobject_cast<TerminalPage *>(currentLoc().widget()))
            page->focusTerminal();
    }
    emit terminalTabVisibilityChanged(id, true);
    emit terminalFocused(id);
    emit terminalViewingChanged(id);
}

void EditorArea::hideTerminalTab(const QString &id)
{
    const TabLoc loc = locatePage(terminalPageId(id));
    if (!loc.valid())
        return;
    QWidget *page = loc.widget();
    auto *terminal = qobject_cast<TerminalPage *>(page);
    // Switched off before the page leaves its tab, so that size changes from the move into the
    // hidden holder are not passed on to the running terminal.
    if (terminal)
        terminal->setResizeSyncEnabled(false);
    loc.group->removeTab(loc.index);
    if (terminal) {
        terminal->setParent(m_hiddenTerminalHolder);
        m_hiddenTerminalPages.insert(id, terminal);
    } else {
        page->deleteLater();
    }
    emit terminalTabVisibilityChanged(id, false);
    ensureWelcomeIfEmpty();
}

void EditorArea::closeTerminalTab(const QString &id)
{
    destroyTerminalPage(id);
}

// Works like destroyAgentPage(): the page goes whether hidden or in a tab, and the signal is sent
// in either case. The session itself is not touched here.
void EditorArea::destroyTerminalPage(const QString &id)
{
    if (QPointer<TerminalPage> hidden = m_hiddenTerminalPages.take(id))
        hidden->deleteLater();
    const TabLoc loc = locatePage(terminalPageId(id));
    if (loc.valid()) {
        QWidget *page = loc.widget();
        loc.group->removeTab(loc.index);
        page->deleteLater();
        ensureWelcomeIfEmpty();
    }
    emit terminalTabVisibilityChanged(id, false);
}

TerminalPage *EditorArea::terminalPage(const QString &id) const
{
    const TabLoc loc = locatePage(terminalPageId(id));
    if (loc.valid())
        return qobject_cast<TerminalPage *>(loc.widget());
    return m_hiddenTerminalPages.value(id).data();
}

// Accepts a failed lookup in the same way as decorateAgentTab(). The icon has one colour, as
// terminal tabs show no running state.
void EditorArea::decorateTerminalTab(EditorTabWidget *group, int index, const QString &title)
{
    if (!group || index < 0)
        return;
    group->setTabIcon(index, ActivityIcons::iconFor(AppSettings::Activity::Terminal,
                                                    BrandPalette::current().textSecondary, 14));
    group->setTabText(index, title);
    applyTerminalTabTips(group, index);
    refreshTabTitle(group, index);
}

void EditorArea::applyTerminalTabTips(EditorTabWidget *group, int index)
{
    group->setTabToolTip(index, tr("Close this tab to hide it. The terminal keeps running — kill it from the "
                                   "Terminal sidebar."));
    if (EditorTabBar *bar = group->editorTabBar())
        bar->setCloseButtonToolTip(index, tr("Hide tab — keep the terminal running"));
}

// Renames the tab from the session's present title. Without a session or a tab there is nothing to
// do, and a hidden page gets its title when openTerminal() shows it again.
void EditorArea::refreshTerminalTab(const QString &id)
{
    TerminalSession *session = m_services.terminals ? m_services.terminals->session(id) : nullptr;
    const TabLoc loc = locatePage(terminalPageId(id));
    if (!session || !loc.valid())
        return;
    loc.group->setTabText(loc.index, session->title());
    refreshTabTitle(loc.group, loc.index);
}
