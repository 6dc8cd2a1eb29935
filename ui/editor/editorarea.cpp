/*
 * Manages the tabbed pages of the editor in one or two side-by-side groups. A page is known by a
 * string id, a prefix plus a key, stored in the widget's "pageId" property; lookups, titles and
 * the current file, agent or terminal are all worked out from it or from the page's class. Opening
 * goes through focusOrCreate, which reuses an existing tab. A tab change in either group arrives
 * at onCurrentChanged, which marks that group active, then informs the services and emits the
 * signals. Both groups exist from the start, and a split simply means the second one is not
 * hidden, so it has to be empty before it is hidden.
 */
#include "ui/editor/editorarea.h"

#include "core/app/filebackendpaths.h"
#include "core/chat/agentsessionservice.h"
#include "core/events/eventbus.h"
#include "core/settings/appsettings.h"
#include "core/terminal/terminalsession.h"
#include "core/terminal/terminalsessionservice.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"
#include "ui/browser/browserpanel.h"
#include "ui/browser/canvaspanel.h"
#include "ui/chat/chatpage.h"
#include "ui/chrome/workbenchlayout.h"
#include "ui/editor/diffeditorwidget.h"
#include "ui/editor/editortabbar.h"
#include "ui/editor/editortabwidget.h"
#include "ui/editor/fileeditorwidget.h"
#include "ui/settings/aboutpage.h"
#include "ui/settings/settingspage.h"
#include "ui/terminal/terminalpage.h"
#include "ui/window/welcomepage.h"

#include <QFileInfo>
#include <QSplitter>
#include <QUrl>
#include <QVBoxLayout>

namespace {
// A page id is one of these prefixes followed by the page's own key. No prefix is the start of
// another, so the order of startsWith() tests does not matter.
const QString kAgentPrefix = QStringLiteral("agent:");
const QString kTerminalPrefix = QStringLiteral("terminal:");
const QString kFilePrefix = QStringLiteral("file:");
const QString kCanvasPrefix = QStringLiteral("canvas:");
const QString kDiffPrefix = QStringLiteral("diff:");
const QString kUrlPrefix = QStringLiteral("url:");
const QString kWelcomeId = QStringLiteral("welcome");
} // namespace

// Checks the index against the group's present count. It cannot tell whether tabs have shifted
// since the location was taken, so a TabLoc should not be kept across an insert, move or removal.
bool EditorArea::TabLoc::valid() const
{
    return group && index >= 0 && index < group->count();
}

QWidget *EditorArea::TabLoc::widget() const
{
    return valid() ? group->widget(index) : nullptr;
}

// Needs only the group, so a bar may be returned even if the index is not valid.
EditorTabBar *EditorArea::TabLoc::bar() const
{
    return group ? group->editorTabBar() : nullptr;
}

EditorArea::EditorArea(const UiServices &services, QWidget *parent)
    : QWidget(parent)
    , m_services(services)
{
    setObjectName(QStringLiteral("editorArea"));
    // Builds both groups first, because openWelcome() adds its page to one of them.
    buildUi();
    openWelcome();
    // A page of a folder that is no longer open could not be saved: its tabs
    // close, with their questions, before the workspace changes.
    if (m_services.workspace)
        m_services.workspace->setLeaveGuard(this, [this](const QStringList &roots) { return closeFilesUnder(roots); });
    if (m_services.eventBus)
        connect(m_services.eventBus, &EventBus::eventPublished, this, &EditorArea::onBusEvent);
}

void EditorArea::buildUi()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_split = new QSplitter(Qt::Horizontal, this);
    m_split->setObjectName(QStringLiteral("editorSplit"));
    m_split->setChildrenCollapsible(false);
    m_split->setMinimumWidth(0);
    m_primaryGroup = createGroup();
    m_secondaryGroup = createGroup();
    m_secondaryGroup->hide();
    m_split->addWidget(m_primaryGroup);
    m_split->addWidget(m_secondaryGroup);
    m_split->setStretchFactor(0, 1);
    m_split->setStretchFactor(1, 1);
    // setActiveGroup() dereferences both groups, so it can run only once both are created.
    setActiveGroup(m_primaryGroup);
    m_hiddenTerminalHolder = new QWidget(this);
    m_hiddenTerminalHolder->hide();
    m_hiddenAgentHolder = new QWidget(this);
    m_hiddenAgentHolder->hide();
    layout->addWidget(m_split);

    if (TerminalSessionService *terminals = m_services.terminals) {
        connect(terminals, &TerminalSessionService::sessionClosed, this, &EditorArea::closeTerminalTab);
        connect(terminals, &TerminalSessionService::sessionChanged, this, &EditorArea::refreshTerminalTab);
    }
    if (AgentSessionService *agents = m_services.agentSessions) {
        connect(agents, &AgentSessionService::sessionRemoved, this, &EditorArea::closeAgentTab);
        connect(agents, &AgentSessionService::sessionChanged, this, &EditorArea::refreshAgentTab);
        connect(agents, &AgentSessionService::sessionOutput, this, &EditorArea::refreshAgentTab);
        connect(agents, &AgentSessionService::sessionsReloaded, this, &EditorArea::onSessionsReloaded);
        connect(agents, &AgentSessionService::sessionsLoadFinished, this, &EditorArea::restoreOpenAgentTabs);
        connect(agents, &AgentSessionService::runningCountChanged, this, [this] {
            const QStringList ids = visibleAgentIds();
            for (const QString &id : ids)
                refreshAgentTab(id);
        });
    }
}

EditorTabWidget *EditorArea::createGroup()
{
    auto *group = new EditorTabWidget(this);
    group->setMinimumWidth(0);
    group->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    wireGroup(group);
    return group;
}

// Each lambda captures its group, which lets one set of handlers serve both. The groups are
// children of this widget, and Qt drops the connections when either end is destroyed.
void EditorArea::wireGroup(EditorTabWidget *group)
{
    connect(group, &QTabWidget::tabCloseRequested, this, [this, group](int index) { onTabCloseRequested(group, index); });
    connect(group, &QTabWidget::currentChanged, this, [this, group](int index) { onCurrentChanged(group, index); });
    connect(group, &EditorTabWidget::groupActivated, this, [this, group] { setActiveGroup(group); });
    connect(group, &EditorTabWidget::overflowMenuRequested, this, [this, group](const QPoint &pos) {
        // The group is activated before its menu opens, so that whatever asks for the current page
        // refers to the group the menu belongs to.
        setActiveGroup(group);
        showTabMenu(group, group->currentIndex(), pos);
    });
    if (EditorTabBar *bar = group->editorTabBar()) {
        connect(bar, &EditorTabBar::middleClickCloseRequested, this,
                [this, group](int index) { onTabCloseRequested(group, index); });
        // The tab under the pointer need not be the current one, so its index is passed on instead
        // of the group's current index.
        connect(bar, &EditorTabBar::tabContextMenuRequested, this, [this, group](int index, const QPoint &pos) {
            setActiveGroup(group);
            showTabMenu(group, index, pos);
        });
    }
}

// Made absolute so that one file gets one id: with the current directory at /work, "src/a.cpp" and
// "/work/src/a.cpp" both give "file:/work/src/a.cpp". Symbolic links are not resolved, so a link
// and its target stay separate pages.
QString EditorArea::filePageId(const QString &path)
{
    return kFilePrefix + QFileInfo(path).absoluteFilePath();
}

QString EditorArea::agentPageId(const QString &id)
{
    return kAgentPrefix + id;
}

QString EditorArea::terminalPageId(const QString &id)
{
    return kTerminalPrefix + id;
}

QString EditorArea::diffPageId(const QString &id)
{
    return kDiffPrefix + id;
}

// Gives an empty string for a page of another sort, which callers use as the test: "agent:42"
// gives "42", "file:/a" gives "".
QString EditorArea::agentIdFromPage(const QString &pageId)
{
    return pageId.startsWith(kAgentPrefix) ? pageId.mid(kAgentPrefix.size()) : QString();
}

QString EditorArea::terminalIdFromPage(const QString &pageId)
{
    return pageId.startsWith(kTerminalPrefix) ? pageId.mid(kTerminalPrefix.size()) : QString();
}

// Walks the tabs of the visible groups, primary first, and returns the first match. The result is
// an invalid TabLoc if there is none.
EditorArea::TabLoc EditorArea::locatePage(const QString &pageId) const
{
    // A page without the property reads as an empty id, so an empty search would match it by
    // accident.
    if (pageId.isEmpty())
        return {};
    const QList<EditorTabWidget *> groups = allGroups();
    for (EditorTabWidget *group : groups) {
        for (int i = 0; i < group->count(); ++i) {
            if (group->widget(i)->property("pageId").toString() == pageId)
                return {group, i};
        }
    }
    return {};
}

// Leaves out the second group while it is hidden. Tabs left in a hidden group would escape
// lookups, counts and translation, which is why collapseEmptyGroups() empties it before hiding it.
QList<EditorTabWidget *> EditorArea::allGroups() const
{
    QList<EditorTabWidget *> groups{m_primaryGroup};
    if (isSplit())
        groups << m_secondaryGroup;
    return groups;
}

// The flag counts only while split; otherwise the primary group is used, even if the flag is still
// set.
EditorTabWidget *EditorArea::activeTabs() const
{
    return m_secondaryActive && isSplit() ? m_secondaryGroup : m_primaryGroup;
}

// An empty group has current index -1, so the location returned can be invalid; check valid() or
// use widget(), which then gives null.
EditorArea::TabLoc EditorArea::currentLoc() const
{
    EditorTabWidget *group = activeTabs();
    return {group, group->currentIndex()};
}

QString EditorArea::pageIdAt(const TabLoc &loc) const
{
    QWidget *page = loc.widget();
    return page ? page->property("pageId").toString() : QString();
}

QString EditorArea::currentPageId() const
{
    return pageIdAt(currentLoc());
}

QString EditorArea::currentFilePath() const
{
    auto *editor = qobject_cast<FileEditorWidget *>(currentLoc().widget());
    return editor ? editor->path() : QString();
}

QString EditorArea::currentAgentId() const
{
    return agentIdFromPage(currentPageId());
}

QString EditorArea::currentTerminalId() const
{
    return terminalIdFromPage(currentPageId());
}

// An editor or canvas is asked for its own path first; the key in the page id is only the fallback
// for other widgets. Pages with no file behind them give an empty string.
QString EditorArea::filePathForPage(QWidget *page) const
{
    if (!page)
        return QString();
    if (auto *editor = qobject_cast<FileEditorWidget *>(page))
        return editor->path();
    if (auto *canvas = qobject_cast<CanvasPanel *>(page))
        return canvas->path();
    const QString pageId = page->property("pageId").toString();
    if (pageId.startsWith(kFilePrefix))
        return pageId.mid(kFilePrefix.size());
    if (pageId.startsWith(kCanvasPrefix))
        return pageId.mid(kCanvasPrefix.size());
    return QString();
}

EditorTabWidget *EditorArea::otherTabs(EditorTabWidget *group) const
{
    if (!group || !isSplit())
        return nullptr;
    return group == m_primaryGroup ? m_secondaryGroup : m_primaryGroup;
}

// Uses isHidden(), not isVisible(): the latter is also false while the window itself is not shown,
// and a split would then seem to vanish.
bool EditorArea::isSplit() const
{
    return m_secondaryGroup && !m_secondaryGroup->isHidden();
}

int EditorArea::totalTabCount() const
{
    int total = 0;
    const QList<EditorTabWidget *> groups = allGroups();
    for (EditorTabWidget *group : groups)
        total += group->count();
    return total;
}

bool EditorArea::isRemoteWorkspace() const
{
    IFileBackend *backend = m_services.workspace ? m_services.workspace->fileBackend() : nullptr;
    return backend && backend->isRemote();
}

// Ids come in tab order, primary group first. The welcome page is left out because it only fills
// an otherwise empty area.
QStringList EditorArea::openPageIds() const
{
    QStringList ids;
    const QList<EditorTabWidget *> groups = allGroups();
    for (EditorTabWidget *group : groups) {
        for (int i = 0; i < group->count(); ++i) {
            const QString id = pageIdAt({group, i});
            if (id != kWelcomeId)
                ids << id;
        }
    }
    return ids;
}

// The factory runs only if no tab has this id, which keeps ids unique across both groups. It must
// return a widget, as the result is used unchecked. The given title is provisional:
// refreshTabTitle() replaces it with the one derived from the id.
void EditorArea::focusOrCreate(const QString &pageId, const QString &title, const std::function<QWidget *()> &factory)
{
    // ensureWelcomeIfEmpty() may have hidden the primary group while there were no tabs.
    m_primaryGroup->show();
    const TabLoc loc = locatePage(pageId);
    if (loc.valid()) {
        setActiveGroup(loc.group);
        loc.group->setCurrentIndex(loc.index);
        return;
    }
    EditorTabWidget *group = activeTabs();
    QWidget *page = factory();
    // Must be set before addTab(): the first tab of an empty group becomes current at once, and
    // onCurrentChanged() then reads the id from the page.
    page->setProperty("pageId", pageId);
    const int index = group->addTab(page, title);
    // Comes before the title refresh below, which reads the pinned state back from the tab bar.
    restorePin({group, index});
    group->setCurrentIndex(index);
    refreshTabTitle(group, index);
}

// Works out the undecorated title from the page id each time, so it follows renamed sessions and
// language changes. Sessions that can't be found get a general word, and an id of no known form is
// returned as it is.
QString EditorArea::cleanTabTitle(const QString &pageId) const
{
    if (pageId == QLatin1String("settings"))
        return tr("Settings");
    if (pageId == QLatin1String("about"))
        return tr("About");
    if (pageId == kWelcomeId)
        return tr("Welcome");
    if (pageId == QLatin1String("browser:main"))
        return tr("Browser");
    if (pageId.startsWith(kAgentPrefix)) {
        const ConversationRecord *record =
            m_services.agentSessions ? m_services.agentSessions->session(agentIdFromPage(pageId)) : nullptr;
        if (!record)
            return tr("Agent");
        return record->title.isEmpty() ? tr("New agent") : record->title;
    }
    if (pageId.startsWith(kTerminalPrefix)) {
        TerminalSession *session =
            m_services.terminals ? m_services.terminals->session(terminalIdFromPage(pageId)) : nullptr;
        return session ? session->title() : tr("Terminal");
    }
    if (pageId.startsWith(kFilePrefix))
        return shownName(QFileInfo(pageId.mid(kFilePrefix.size())).fileName());
    // Drops only the last suffix: "plan.v2.txt" is shown as "plan.v2" after the word.
    if (pageId.startsWith(kCanvasPrefix))
        return tr("Canvas · %1").arg(QFileInfo(pageId.mid(kCanvasPrefix.size())).completeBaseName());
    if (pageId.startsWith(kDiffPrefix)) {
        // The id holds only the diff's key, so the title has to come from the open page's
        // document. Until such a page sits in a tab the result is the general "Diff".
        const QString key = pageId.mid(kDiffPrefix.size());
        const QList<EditorTabWidget *> groups = allGroups();
        for (EditorTabWidget *group : groups) {
            for (int i = 0; i < group->count(); ++i) {
                auto *diff = qobject_cast<DiffEditorWidget *>(group->widget(i));
                if (!diff || diff->document().id != key)
                    continue;
                const DiffDocument &doc = diff->document();
                if (!doc.title.isEmpty())
                    return doc.title;
                return shownName(QFileInfo(doc.path.isEmpty() ? doc.absolutePath : doc.path).fileName());
            }
        }
        return tr("Diff");
    }
    if (pageId.startsWith(kUrlPrefix)) {
        const QString host = QUrl(pageId.mid(kUrlPrefix.size())).host(QUrl::FullyDecoded);
        return host.isEmpty() ? tr("Link") : host;
    }
    return pageId;
}

// Builds the text anew from the plain title and the bar's flags instead of editing the present
// text, so marks cannot pile up over repeated calls. An index out of range is ignored.
void EditorArea::refreshTabTitle(EditorTabWidget *group, int index)
{
    if (!group || index < 0 || index >= group->count())
        return;
    EditorTabBar *bar = group->editorTabBar();
    const bool dirty = bar && bar->isTabDirty(index);
    const bool pinned = bar && bar->isTabPinned(index);
    group->setTabText(index, EditorTabBar::decoratedTitle(cleanTabTitle(pageIdAt({group, index})), dirty, pinned));
}

void EditorArea::setTabDirty(const QString &pageId, bool dirty)
{
    const TabLoc loc = locatePage(pageId);
    if (!loc.valid())
        return;
    // The flag goes into the bar first, because refreshTabTitle() reads it from there.
    if (EditorTabBar *bar = loc.bar())
        bar->setTabDirty(loc.index, dirty);
    refreshTabTitle(loc.group, loc.index);
}

// Changes only which group counts as active; it emits no page signals and moves no tab. Both
// groups are told, so exactly one is marked as active.
void EditorArea::setActiveGroup(EditorTabWidget *group)
{
    if (!group)
        return;
    m_secondaryActive = group == m_secondaryGroup;
    m_primaryGroup->setActiveGroup(group == m_primaryGroup);
    m_secondaryGroup->setActiveGroup(group == m_secondaryGroup);
}

// Handles changes in either group, whether by a click or from code. The group is made active first
// because all the current...() calls below look at the active group, not at the arguments. When a
// group loses its last tab they yield empty strings, and the signals still go out.
void EditorArea::onCurrentChanged(EditorTabWidget *group, int index)
{
    Q_UNUSED(index);
    if (group)
        setActiveGroup(group);
    emit currentPageChanged(currentPageId());
    emit currentFileChanged(currentFilePath());
    const QString terminal = currentTerminalId();
    if (!terminal.isEmpty()) {
        if (m_services.terminals)
            m_services.terminals->setActiveId(terminal);
        emit terminalFocused(terminal);
    }
    // Sent for other pages too, with an empty id, so that listeners learn that no terminal is in
    // view.
    emit terminalViewingChanged(terminal);
    const QString agent = currentAgentId();
    if (!agent.isEmpty()) {
        if (m_services.agentSessions) {
            m_services.agentSessions->setActiveId(agent);
            m_services.agentSessions->setViewingId(agent);
        }
        emit agentFocused(agent);
    } else if (m_services.agentSessions) {
        // Only the viewed agent is cleared when another sort of page comes forward; the active id
        // stays at the last agent shown.
        m_services.agentSessions->setViewingId(QString());
    }
    emit agentViewingChanged(agent);
}

// Shows the second group and divides the space evenly. It does not fill the group, so the caller
// has to move a tab in afterwards.
void EditorArea::ensureSecondGroup(Qt::Orientation orientation)
{
    m_split->setOrientation(orientation);
    m_secondaryGroup->show();
    m_secondaryGroup->applyChrome();
    const int extent = orientation == Qt::Horizontal ? m_split->width() : m_split->height();
    // Before layout the splitter may have no size yet. The floor of 80 then gives each side 40
    // instead of 0; a width of 1001 gives 500 each.
    const int half = qMax(extent, 80) / 2;
    m_split->setSizes({half, half});
}

// Moves the current tab into the other group, opening that group if needed. On a touch-friendly
// layout a side-by-side request becomes a stacked one. If already split, the tab goes to whichever
// group it is not in.
void EditorArea::splitEditor(Qt::Orientation orientation)
{
    const TabLoc loc = currentLoc();
    // A group with a single tab would be emptied by the move, and collapseEmptyGroups() would undo
    // the split at once.
    if (!loc.valid() || loc.group->count() < 2)
        return;
    const bool touch = WorkbenchLayout::touchFriendly(this);
    ensureSecondGroup(orientation == Qt::Horizontal && touch ? Qt::Vertical : orientation);
    EditorTabWidget *target = loc.group == m_primaryGroup ? m_secondaryGroup : m_primaryGroup;
    moveTab(loc, target, target->count());
}

void EditorArea::moveActiveTabToOtherGroup()
{
    if (!isSplit()) {
        splitEditor(WorkbenchLayout::touchFriendly(this) ? Qt::Vertical : Qt::Horizontal);
        return;
    }
    const TabLoc loc = currentLoc();
    EditorTabWidget *other = otherTabs(loc.group);
    if (loc.valid() && other)
        moveTab(loc, other, other->count());
}

void EditorArea::joinEditorGroups()
{
    if (!isSplit())
        return;
    // Taking index 0 each time and appending keeps the tabs in order. The last move empties the
    // second group and moveTab() hides it; the call after the loop matters if the group was empty
    // to begin with.
    while (m_secondaryGroup->count() > 0)
        moveTab({m_secondaryGroup, 0}, m_primaryGroup, m_primaryGroup->count());
    collapseEmptyGroups();
}

// Moves a page between groups without destroying it: removeTab() only takes out the tab, and the
// widget is inserted again on the other side. A move within the same group is ignored;
// moveActiveTab() does that.
void EditorArea::moveTab(const TabLoc &loc, EditorTabWidget *target, int index)
{
    if (!target || !loc.valid() || target == loc.group)
        return;
    QWidget *page = loc.widget();
    // Everything tied to the tab is read before removal, since afterwards loc.index refers to the
    // next tab or to none.
    const QString text = loc.group->tabText(loc.index);
    const QIcon icon = loc.group->tabIcon(loc.index);
    const QString tip = loc.group->tabToolTip(loc.index);
    EditorTabBar *sourceBar = loc.bar();
    const bool dirty = sourceBar && sourceBar->isTabDirty(loc.index);
    const bool pinned = sourceBar && sourceBar->isTabPinned(loc.index);
    loc.group->removeTab(loc.index);
    if (index < 0 || index > target->count())
        index = target->count();
    const int at = target->insertTab(index, page, icon, text);
    target->setTabToolTip(at, tip);
    if (EditorTabBar *bar = target->editorTabBar()) {
        bar->setTabDirty(at, dirty);
        bar->setTabPinned(at, pinned);
    }
    refreshTabTitle(target, at);
    target->setCurrentIndex(at);
    setActiveGroup(target);
    // Comes last because the source may now be empty. If that was the primary group, the remaining
    // tabs, including the one just moved, go back to it and the second group is hidden.
    collapseEmptyGroups();
}

// Shifts the current tab within its group and does not wrap: with three tabs, index 2 and offset 1
// lead to 3, so nothing happens.
void EditorArea::moveActiveTab(int offset)
{
    const TabLoc loc = currentLoc();
    if (offset == 0 || !loc.valid())
        return;
    const int to = loc.index + offset;
    if (to < 0 || to >= loc.group->count())
        return;
    // Goes through the tab bar, whose move signal makes QTabWidget reorder its pages to match.
    loc.group->tabBar()->moveTab(loc.index, to);
    loc.group->setCurrentIndex(to);
}

// Does nothing while both groups have tabs. Otherwise the primary group is the one that survives:
// if it is the empty one, the second group's tabs are carried over first, with their icons, tips
// and marks.
void EditorArea::collapseEmptyGroups()
{
    if (!isSplit() || (m_primaryGroup->count() > 0 && m_secondaryGroup->count() > 0))
        return;
    while (m_secondaryGroup->count() > 0) {
        const TabLoc loc{m_secondaryGroup, 0};
        // moveTab collapses again at its end; keep the walk here.
        QWidget *page = loc.widget();
        const QString text = m_secondaryGroup->tabText(0);
        const QIcon icon = m_secondaryGroup->tabIcon(0);
        const QString tip = m_secondaryGroup->tabToolTip(0);
        EditorTabBar *sourceBar = loc.bar();
        const bool dirty = sourceBar && sourceBar->isTabDirty(0);
        const bool pinned = sourceBar && sourceBar->isTabPinned(0);
        m_secondaryGroup->removeTab(0);
        const int at = m_primaryGroup->addTab(page, icon, text);
        m_primaryGroup->setTabToolTip(at, tip);
        if (EditorTabBar *bar = m_primaryGroup->editorTabBar()) {
            bar->setTabDirty(at, dirty);
            bar->setTabPinned(at, pinned);
        }
        refreshTabTitle(m_primaryGroup, at);
    }
    m_secondaryGroup->hide();
    // Removing tabs above can trigger onCurrentChanged() for the second group and make it active,
    // so the primary group is set again at the end.
    setActiveGroup(m_primaryGroup);
}

// Either hides the empty area or fills it with the welcome page, depending on the preference.
// Groups are collapsed first, so any remaining tabs are in the primary group before its visibility
// is decided.
void EditorArea::ensureWelcomeIfEmpty()
{
    collapseEmptyGroups();
    if (m_services.settings && m_services.settings->boolPref(QStringLiteral("auto_hide_editor_when_empty"))) {
        // Works both ways: the group is hidden at zero tabs and shown again as soon as there is
        // one. No welcome page is opened on this path.
        m_primaryGroup->setVisible(totalTabCount() != 0);
        return;
    }
    if (totalTabCount() == 0) {
        setActiveGroup(m_primaryGroup);
        openWelcome();
    }
    m_primaryGroup->show();
}

void EditorArea::applyTabChrome()
{
    m_primaryGroup->applyChrome();
    m_secondaryGroup->applyChrome();
    // Turns a side-by-side split into a stacked one on touch-friendly layouts. There is no turn
    // back, so a split stays stacked when the area grows again.
    if (isSplit() && WorkbenchLayout::touchFriendly(this) && m_split->orientation() == Qt::Horizontal)
        m_split->setOrientation(Qt::Vertical);
}

void EditorArea::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Run on each resize, since whether the layout counts as touch-friendly is asked anew for this
    // widget.
    applyTabChrome();
}

// Titles are rebuilt from page ids and not translated in place, so dirty and pinned marks survive
// a language switch. Pages are then told by class, as they share no common interface here.
void EditorArea::retranslateUi()
{
    const QList<EditorTabWidget *> groups = allGroups();
    for (EditorTabWidget *group : groups) {
        group->retranslateUi();
        for (int i = 0; i < group->count(); ++i) {
            refreshTabTitle(group, i);
            const QString id = pageIdAt({group, i});
            if (id.startsWith(kAgentPrefix)) {
                applyAgentTabTips(group, i);
                refreshAgentTabChrome(group, i);
            } else if (id.startsWith(kTerminalPrefix)) {
                applyTerminalTabTips(group, i);
            }
            QWidget *page = group->widget(i);
            if (auto *editor = qobject_cast<FileEditorWidget *>(page))
                editor->retranslateUi();
            else if (auto *terminal = qobject_cast<TerminalPage *>(page))
                terminal->retranslateUi();
            else if (auto *chat = qobject_cast<ChatPage *>(page))
                chat->retranslateUi();
            else if (auto *diff = qobject_cast<DiffEditorWidget *>(page))
                diff->retranslateUi();
            else if (auto *browser = qobject_cast<BrowserPanel *>(page))
                browser->retranslateUi();
        }
    }
    // These pages are reached through their own pointers, so they are translated even while they
    // are in no tab; a null pointer is skipped.
    if (m_welcomePage)
        m_welcomePage->retranslateUi();
    if (m_settingsPage)
        m_settingsPage->retranslateUi();
    if (m_aboutPage)
        m_aboutPage->retranslateUi();
    // Pages held outside the tabs are missed by the loop above and would come back in the old
    // language. A QPointer turns null when its page is deleted, hence the check, and as_const
    // keeps the loop from detaching the container.
    for (const QPointer<TerminalPage> &page : std::as_const(m_hiddenTerminalPages)) {
        if (page)
            page->retranslateUi();
    }
    for (const QPointer<ChatPage> &page : std::as_const(m_hiddenAgentPages)) {
        if (page)
            page->retranslateUi();
    }
}
