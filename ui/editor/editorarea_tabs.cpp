// Closing tabs, the bulk closes, the closed-tab stack, pins and the tab menu.
#include "ui/editor/editorarea.h"
#include "ui/editor/diffeditorwidget.h"

#include "core/app/desktopwords.h"
#include "core/app/filebackendpaths.h"
#include "core/settings/appsettings.h"
#include "ui/chrome/revealinos.h"
#include "core/workspace/workspaceservice.h"
#include "ui/browser/canvaspanel.h"
#include "ui/chat/chatpage.h"
#include "ui/chrome/workbenchlayout.h"
#include "ui/settings/aboutpage.h"
#include "ui/settings/settingspage.h"
#include "ui/window/welcomepage.h"
#include "ui/editor/editortabbar.h"
#include "ui/editor/editortabwidget.h"
#include "ui/editor/fileeditorwidget.h"
#include "ui/terminal/terminalpage.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QStyle>
#include <QUrl>

// The close that the menu, the bulk closes and closeDiff all go through. Returns false only when
// the user, or a save that did not succeed, keeps the tab; a location that is not valid counts as
// closed. Terminals and chats are hidden by their own methods, while other pages are removed and
// deleted.
bool EditorArea::closeTabAt(const TabLoc &loc)
{
    if (!loc.valid())
        return true;
    // The page and its id are taken before any question, since the location may no longer be right
    // once a dialog has run.
    QWidget *page = loc.widget();
    const QString pageId = pageIdAt(loc);
    QString filePath;
    if (auto *editor = qobject_cast<FileEditorWidget *>(page)) {
        // closeFilesUnder has already settled the pages in m_answeredPages, so they are not asked
        // about again.
        if (!m_answeredPages.contains(editor) && !editor->maybeSave())
            return false;
        filePath = QFileInfo(editor->path()).absoluteFilePath();
    } else if (auto *terminal = qobject_cast<TerminalPage *>(page)) {
        // The entry goes onto the stack before the tab is hidden; reopenClosedTab finds the
        // session again from the page id.
        pushClosedTab(pageId, QString());
        hideTerminalTab(terminal->sessionId());
        return true;
    } else if (qobject_cast<ChatPage *>(page)) {
        pushClosedTab(pageId, QString());
        hideAgentTab(agentIdFromPage(pageId));
        return true;
    } else if (!confirmDiscardDirty(page, pageId)) {
        return false;
    }
    // The question may have let events run: find the tab again.
    const TabLoc now = locatePage(pageId);
    if (now.valid())
        now.group->removeTab(now.index);
    // These pointers must not outlive their pages: applyAuthToPages would otherwise call into a
    // deleted one.
    if (pageId == QLatin1String("welcome"))
        m_welcomePage = nullptr;
    else if (pageId == QLatin1String("settings"))
        m_settingsPage = nullptr;
    else if (pageId == QLatin1String("about"))
        m_aboutPage = nullptr;
    pushClosedTab(pageId, filePath);
    // Runs after the removal, so a pinned tab that was closed drops out of the saved pins.
    persistPinnedTabs();
    // Deletion waits for the event loop. The page can therefore still be read below for its diff
    // id, and a close that began in one of its own signals can finish.
    page->deleteLater();
    if (!filePath.isEmpty())
        emit fileClosed(filePath);
    if (auto *diff = qobject_cast<DiffEditorWidget *>(page))
        emit diffClosed(diff->document().id);
    // Comes last, when the tab is gone and the listeners have heard of it, so that an empty area
    // is judged by its final state.
    ensureWelcomeIfEmpty();
    return true;
}

void EditorArea::onTabCloseRequested(EditorTabWidget *group, int index)
{
    closeTabAt({group, index});
}

void EditorArea::closeActiveTab()
{
    closeTabAt(currentLoc());
}

// Returns true when the page may go. Only the settings tab with its dirty mark set leads to a
// question; the other kinds pass, and text pages are asked about through maybeSave by the callers.
bool EditorArea::confirmDiscardDirty(QWidget *page, const QString &pageId)
{
    Q_UNUSED(page);
    const TabLoc loc = locatePage(pageId);
    EditorTabBar *bar = loc.bar();
    if (!loc.valid() || !bar)
        return true;
    if (!bar->isTabDirty(loc.index) || pageId != QLatin1String("settings"))
        return true;
    // No is the default button, so pressing Enter keeps the changes.
    return QMessageBox::question(this, tr("Unsaved settings"),
                                 tr("Settings have unsaved changes. Close the tab anyway?"),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        == QMessageBox::Yes;
}

// Closes the tabs of a group for which keep returns false, from the last to the first so that a
// close does not shift those still to come. The first refusal ends the walk and returns false;
// tabs closed before it stay closed.
bool EditorArea::closeTabsInGroup(EditorTabWidget *group, const std::function<bool(const TabLoc &)> &keep)
{
    if (!group)
        return true;
    for (int index = group->count() - 1; index >= 0; --index) {
        // An earlier close may have collapsed the groups under the walk.
        if (index >= group->count())
            continue;
        const TabLoc loc{group, index};
        if (!keep(loc) && !closeTabAt(loc))
            return false;
    }
    return true;
}

namespace {
bool isPinned(const EditorArea::TabLoc &loc)
{
    EditorTabBar *bar = loc.bar();
    return bar && loc.valid() && bar->isTabPinned(loc.index);
}
} // namespace

bool EditorArea::closeOtherTabs()
{
    const TabLoc current = currentLoc();
    if (!current.valid())
        return true;
    // The tab to keep is remembered by its page, because its index drops each time a tab to its
    // left closes.
    QWidget *keepPage = current.widget();
    return closeTabsInGroup(current.group,
                            [keepPage](const TabLoc &loc) { return loc.widget() == keepPage || isPinned(loc); });
}

bool EditorArea::closeTabsToTheRight()
{
    const TabLoc current = currentLoc();
    if (!current.valid())
        return true;
    // An index is enough here, since only tabs after it close. With five tabs and the third
    // current, last is 2: indexes 4 and 3 go, and 2, 1 and 0 are kept.
    const int last = current.index;
    return closeTabsInGroup(current.group,
                            [last](const TabLoc &loc) { return loc.index <= last || isPinned(loc); });
}

// The test answers "keep", so each return true spares a tab. What closes is an unpinned file,
// canvas or settings tab without unsaved changes; chats, terminals, diffs and the remaining kinds
// stay.
bool EditorArea::closeUnmodifiedTabs()
{
    return closeTabsInGroup(activeTabs(), [this](const TabLoc &loc) {
        if (!loc.valid() || isPinned(loc))
            return true;
        QWidget *page = loc.widget();
        if (qobject_cast<ChatPage *>(page) || qobject_cast<TerminalPage *>(page))
            return true;
        auto *editor = qobject_cast<FileEditorWidget *>(page);
        EditorTabBar *bar = loc.bar();
        // The editor's own state and the tab's mark are both asked, as a page such as settings
        // shows its changes only through the mark.
        if ((editor && editor->isDirty()) || (bar && bar->isTabDirty(loc.index)))
            return true;
        const QString pageId = pageIdAt(loc);
        return !pageId.startsWith(QLatin1String("file:")) && !pageId.startsWith(QLatin1String("canvas:"))
            && pageId != QLatin1String("settings");
    });
}

bool EditorArea::closeAllTabsInGroup()
{
    return closeTabsInGroup(activeTabs(), [](const TabLoc &loc) { return isPinned(loc); });
}

// Goes group by group, sparing pinned tabs. A refusal in one group leaves the groups after it
// untouched.
bool EditorArea::closeAllTabs()
{
    const QList<EditorTabWidget *> groups = allGroups();
    for (EditorTabWidget *group : groups) {
        if (!closeTabsInGroup(group, [](const TabLoc &loc) { return isPinned(loc); }))
            return false;
    }
    return true;
}

void EditorArea::pushClosedTab(const QString &pageId, const QString &filePath)
{
    if (pageId.isEmpty())
        return;
    m_closedTabs.append({pageId, filePath});
    // The oldest entries are dropped from the front, so the stack holds at most kClosedTabsKept.
    while (m_closedTabs.size() > kClosedTabsKept)
        m_closedTabs.removeFirst();
}

// Takes the most recently closed page off the stack and opens it again by the prefix of its id.
// The entry is used up even when the opening fails, for example because the file has been deleted.
void EditorArea::reopenClosedTab()
{
    if (m_closedTabs.isEmpty())
        return;
    const ClosedTab entry = m_closedTabs.takeLast();
    const QString &id = entry.pageId;
    auto rest = [&id](const QString &prefix) { return id.mid(prefix.size()); };
    // The path recorded at the close is preferred; the id without its prefix serves when none was
    // stored.
    if (id.startsWith(QLatin1String("file:")))
        openFile(entry.filePath.isEmpty() ? rest(QStringLiteral("file:")) : entry.filePath);
    else if (id.startsWith(QLatin1String("canvas:")))
        openCanvas(rest(QStringLiteral("canvas:")));
    else if (id.startsWith(QLatin1String("agent:")))
        openAgent(agentIdFromPage(id));
    else if (id.startsWith(QLatin1String("terminal:")))
        openTerminal(terminalIdFromPage(id));
    else if (id == QLatin1String("welcome"))
        openWelcome();
    else if (id == QLatin1String("settings"))
        openSettings(QString());
    else if (id == QLatin1String("about"))
        openAbout();
    else if (id.startsWith(QLatin1String("url:")))
        openExternalUrl(rest(QStringLiteral("url:")));
}

// Pins a tab whose id is in the saved list. It only sets pins and does not clear one.
void EditorArea::restorePin(const TabLoc &loc)
{
    EditorTabBar *bar = loc.bar();
    const QString pageId = pageIdAt(loc);
    if (!loc.valid() || !bar || pageId.isEmpty() || !m_services.settings)
        return;
    if (m_services.settings->pinnedEditorTabs().contains(pageId, Qt::CaseSensitive))
        bar->setTabPinned(loc.index, true);
}

// The title is refreshed and the list saved after the change, since both read the new state of the
// tab.
void EditorArea::togglePinActiveTab()
{
    const TabLoc loc = currentLoc();
    EditorTabBar *bar = loc.bar();
    if (!loc.valid() || !bar)
        return;
    bar->setTabPinned(loc.index, !bar->isTabPinned(loc.index));
    refreshTabTitle(loc.group, loc.index);
    persistPinnedTabs();
}

// Rebuilds the whole saved list from the tabs now open. A saved pin whose page is not open is
// lost, so restorePin has to have run for the restored tabs before this is called.
void EditorArea::persistPinnedTabs()
{
    if (!m_services.settings)
        return;
    QStringList pins;
    const QList<EditorTabWidget *> groups = allGroups();
    for (EditorTabWidget *group : groups) {
        for (int i = 0; i < group->count(); ++i) {
            const TabLoc loc{group, i};
            const QString id = pageIdAt(loc);
            if (isPinned(loc) && !id.isEmpty() && !pins.contains(id))
                pins << id;
        }
    }
    m_services.settings->setPinnedEditorTabs(pins);
}

// Builds and runs the context menu for a tab. An index outside the group, as for a click beside
// the tabs, disables the entries that need a tab and leaves those for the group.
void EditorArea::showTabMenu(EditorTabWidget *group, int index, const QPoint &globalPos)
{
    if (!group || m_tabMenuOpen)
        return;
    // The menu runs its own event loop, so another request could arrive while it is open; the flag
    // turns that one away.
    m_tabMenuOpen = true;
    setActiveGroup(group);
    // Close Others, Pin, Move and Split act on the current tab, so the clicked one has to become
    // current first.
    if (index >= 0 && index < group->count())
        group->setCurrentIndex(index);

    QMenu menu(this);
    menu.setObjectName(QStringLiteral("editorTabMenu"));
    const bool touch = WorkbenchLayout::touchFriendly(this);
    menu.setProperty("touchFriendly", touch);
    // A style sheet rule that depends on touchFriendly is evaluated again only when the widget is
    // polished anew.
    menu.style()->unpolish(&menu);
    menu.style()->polish(&menu);

    const TabLoc loc{group, index};
    const bool valid = loc.valid();
    const int count = group->count();
    const bool pinned = isPinned(loc);
    const QString path = valid ? filePathForPage(loc.widget()) : QString();
    const bool split = isSplit();

    // The choice is only noted while the menu is open and runs after exec has returned. An action
    // may ask a question, or delete the tab, without the menu still being on screen.
    std::function<void()> chosen;
    auto add = [&menu, &chosen](const QString &text, const QString &name, bool enabled, std::function<void()> run) {
        QAction *action = menu.addAction(text);
        action->setObjectName(name);
        action->setEnabled(enabled);
        // chosen can be captured by reference because exec returns before this function does; run
        // is copied, as the parameter ends with each call of add.
        QObject::connect(action, &QAction::triggered, &menu, [&chosen, run] { chosen = run; });
    };
    add(tr("Close"), QStringLiteral("tabClose"), valid, [this, loc] { closeTabAt(loc); });
    add(tr("Close Others"), QStringLiteral("tabCloseOthers"), valid && count > 1, [this] { closeOtherTabs(); });
    // The last tab has nothing to its right: with three tabs, index 2 fails the test 2 < 2.
    add(tr("Close to the Right"), QStringLiteral("tabCloseRight"), valid && index < count - 1,
        [this] { closeTabsToTheRight(); });
    add(tr("Close Saved"), QStringLiteral("tabCloseSaved"), count > 0, [this] { closeUnmodifiedTabs(); });
    add(tr("Close All"), QStringLiteral("tabCloseAll"), count > 0, [this] { closeAllTabsInGroup(); });
    menu.addSeparator();
    add(pinned ? tr("Unpin") : tr("Pin"), QStringLiteral("tabPin"), valid, [this] { togglePinActiveTab(); });
    add(tr("Move Left"), QStringLiteral("tabMoveLeft"), valid && index > 0, [this] { moveActiveTab(-1); });
    add(tr("Move Right"), QStringLiteral("tabMoveRight"), valid && index < count - 1, [this] { moveActiveTab(1); });
    menu.addSeparator();
    add(tr("Copy Path"), QStringLiteral("tabCopyPath"), !path.isEmpty(), [this, path] { copyPath(path, false); });
    add(tr("Copy Relative Path"), QStringLiteral("tabCopyRelativePath"), !path.isEmpty(),
        [this, path] { copyPath(path, true); });
    add(tr("Reveal in Explorer"), QStringLiteral("tabRevealInExplorer"), !path.isEmpty(),
        [this, path] { emit revealInExplorerRequested(path); });
    // Disabled for a remote workspace, whose files the local file manager cannot show.
    add(tr("Reveal in %1").arg(DesktopWords::fileManager()), QStringLiteral("tabRevealInOs"), !path.isEmpty() && !isRemoteWorkspace(),
        [this, path] { revealInOs(path); });
    menu.addSeparator();
    add(tr("Split Right"), QStringLiteral("tabSplitRight"), !touch && valid && count > 1,
        [this] { splitEditor(Qt::Horizontal); });
    add(tr("Split Down"), QStringLiteral("tabSplitDown"), valid && count > 1, [this] { splitEditor(Qt::Vertical); });
    add(tr("Move to Other Group"), QStringLiteral("tabMoveToOtherGroup"), valid && (split || count > 1),
        [this] { moveActiveTabToOtherGroup(); });
    add(tr("Join Editor Groups"), QStringLiteral("tabJoinGroups"), split, [this] { joinEditorGroups(); });
    menu.addSeparator();
    add(tr("Reopen Closed Editor"), QStringLiteral("tabReopenClosed"), canReopenClosedTab(),
        [this] { reopenClosedTab(); });

    menu.exec(globalPos);
    // Cleared before the action runs, so a menu can be opened again while the action is still
    // showing a dialog.
    m_tabMenuOpen = false;
    if (chosen)
        chosen();
}

// Puts a path on the clipboard. Relative needs a workspace root; without one the full path is
// copied. A remote path keeps forward slashes, while a local one takes the separators of this
// system.
void EditorArea::copyPath(const QString &path, bool relative)
{
    if (path.isEmpty())
        return;
    const QString root = m_services.workspace ? m_services.workspace->root() : QString();
    QString text;
    if (relative && !root.isEmpty())
        text = fileBackendRelative(root, path);
    else if (isRemoteWorkspace())
        text = QDir::fromNativeSeparators(path);
    else
        text = QDir::toNativeSeparators(path);
    QApplication::clipboard()->setText(text);
}

void EditorArea::copyActivePath(bool relative)
{
    copyPath(filePathForPage(currentLoc().widget()), relative);
}

// Inside the class the plain name finds this member, so the :: is needed to reach the free
// function of the same name.
void EditorArea::revealInOs(const QString &path)
{
    if (path.isEmpty() || isRemoteWorkspace())
        return;
    ::revealInOs(path, false);
}

void EditorArea::revealActiveInOs()
{
    revealInOs(filePathForPage(currentLoc().widget()));
}

// Asks about each page with unsaved changes, in tab order, and closes none of them. The first
// refusal returns false and ends the questions; true means that every page may go.
bool EditorArea::confirmCloseDirtyPages()
{
    const QList<EditorTabWidget *> groups = allGroups();
    for (EditorTabWidget *group : groups) {
        for (int i = 0; i < group->count(); ++i) {
            QWidget *page = group->widget(i);
            const QString pageId = pageIdAt({group, i});
            if (auto *editor = qobject_cast<FileEditorWidget *>(page)) {
                if (!editor->isDirty())
                    continue;
                // Shows the page in question before its dialog opens, so the user can see what is
                // about to be lost.
                setActiveGroup(group);
                group->setCurrentIndex(i);
                if (!editor->maybeSave())
                    return false;
            } else if (page->isWindowModified()) {
                // A page that marks its own unsaved state gets the plain question.
                setActiveGroup(group);
                group->setCurrentIndex(i);
                const auto answer = QMessageBox::question(
                    this, tr("Unsaved changes"),
                    tr("%1 has unsaved changes. Close it anyway?").arg(cleanTabTitle(pageId)),
                    QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
                if (answer != QMessageBox::Yes)
                    return false;
            } else if (!confirmDiscardDirty(page, pageId)) {
                return false;
            }
        }
    }
    return true;
}
