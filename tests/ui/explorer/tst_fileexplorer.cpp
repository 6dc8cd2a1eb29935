/*
 * Drives a live FileExplorerWidget through Qt Test and checks what a user would see, hear, copy or
 * find on disk, over local folders, a folder served by a host process and a loopback SSH
 * connection. A test writes files under the project folder that init() made, opens it as a
 * workspace where it needs one, and then calls makeExplorer(), which hands the current services to
 * the widget and records its dialogs instead of showing them. Rows are reached by path through
 * waitForRow(), viewIndex() and select(), because the view shows a filter proxy over a
 * WorkspaceTreeModel whose folders may still be listing. cleanup() then frees the widget before
 * the services it points to.
 */
#include "core/events/eventbus.h"
#include "core/git/gitservice.h"
#include "core/git/gitsnapshot.h"
#include "core/localapiclient/remotefilebackend.h"
#include "core/settings/appsettings.h"
#include "core/ssh/sshconfig.h"
#include "core/ssh/sshsessionservice.h"
#include "core/workspace/fileoperationsservice.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/heldremote.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"
#include "tests/support/sshrig.h"
#include "tests/support/testshots.h"
#include "tests/git/gitfixture.h"
#include "tests/workspace/backendfixture.h"
#include "ui/explorer/explorerfilemodel.h"
#include "ui/chrome/topbar.h"
#include "ui/explorer/fileexplorerwidget.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/localemanager.h"
#include "ui/theme/thememanager.h"

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QPointer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QTemporaryDir>
#include <QStyleOptionFrame>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QtTest/QtTest>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Area name given to TestShots::save, both by shot() and by the tests that call save directly, so
// the pictures of this suite share one area.
const QString kArea = QStringLiteral("explorer");

// Missing parent folders are made first and an existing file is truncated, so a second put() on a
// path acts as an edit. A failing QVERIFY returns from put() alone: the failure is recorded, but
// the calling test runs on.
void put(const QString &path, const QByteArray &content = "x")
{
    // For "/p/src/main.c" this makes "/p/src". mkpath also succeeds when the folder is already
    // there.
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The bytes are flushed when `file` is destroyed at the end of this function, so git, the host
    // or a watcher sees the full content once put() has returned.
    file.write(content);
}

// Reads the view's own model, the filter proxy, so rows that are filtered out are missing from the
// result. The names come sorted so that callers need not know the display order.
QStringList topNames(QTreeView *tree)
{
    QStringList names;
    // The view can be rooted at an index inside the model, so rows are counted below that index
    // and not below the model's invisible root.
    const QModelIndex root = tree->rootIndex();
    for (int row = 0; row < tree->model()->rowCount(root); ++row)
        names << tree->model()->index(row, 0, root).data().toString();
    // The default sort is case-sensitive: capitals come before small letters, and expected lists
    // have to be written in that order.
    names.sort();
    return names;
}

// Builds a status entry by hand, so gitLetters() can try combinations without a repository. The
// arguments are copied as given, and nothing checks that the flags agree with the two letters.
GitFileEntry entry(const QString &path, QChar index, QChar worktree, bool untracked = false, bool conflict = false)
{
    GitFileEntry e;
    e.absolutePath = path;
    e.indexStatus = index;
    e.worktreeStatus = worktree;
    e.untracked = untracked;
    e.conflict = conflict;
    return e;
}

// The context menu's entries, text to enabled state, read while it is open;
// `choose` names an entry to run, else the menu is closed without a choice.
QMap<QString, bool> openMenu(QTreeView *tree, const QPoint &pos, const QString &choose = QString())
{
    QMap<QString, bool> entries;
    // Emitting the request below runs the menu in an event loop of its own and returns after the
    // menu has closed. The menu can therefore be read only from inside that loop, which is what
    // this timer does.
    QTimer poll;
    // The locals are captured by reference. That holds because the timer is a local as well, so no
    // tick can come after they are gone.
    QObject::connect(&poll, &QTimer::timeout, tree, [&] {
        // Null until the menu is on screen; the handler then returns and the next tick looks
        // again.
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        // Stopped before the menu is used, so that no further tick runs while the key press or the
        // close below is being handled.
        poll.stop();
        QAction *chosen = nullptr;
        for (QAction *action : menu->actions()) {
            // A separator is not an entry. Kept, it would add a key to the map and upset the
            // whole-map comparison in contextMenuOnEmptySpace().
            if (action->isSeparator())
                continue;
            // Keyed by the visible text, so two entries with the same text would fall together
            // into one.
            entries.insert(action->text(), action->isEnabled());
            if (action->text() == choose)
                chosen = action;
        }
        if (chosen) {
            // Return runs the menu's active action, so the wanted one is made active first. The
            // key press goes the way a user's choice goes and also closes the menu, which ends the
            // loop.
            menu->setActiveAction(chosen);
            QTest::keyClick(menu, Qt::Key_Return);
        } else {
            // Without this the menu's loop would go on and the emit below would not return.
            menu->close();
        }
    });
    poll.start(10);
    // The position is in viewport coordinates, which is what visualRect().center() gives the
    // callers. When the emit returns, the timer has filled `entries`.
    emit tree->customContextMenuRequested(pos);
    return entries;
}

// The header buttons share one object name, so they are told apart by their label, such as ".*".
// Returns null when no button has that label; a caller that uses the result unchecked relies on
// the label being there.
QToolButton *explorerHeaderButton(QWidget *explorer, const QString &text)
{
    for (QToolButton *button : explorer->findChildren<QToolButton *>(QStringLiteral("sidePanelIconButton"))) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

// Folds failure into the returned text, so one comparison covers both outcomes. A quiet command
// such as "init -q" gives an empty string on success and "<failed: …>" on error; for commands that
// may print, callers look for the "<failed" start.
QString gitOut(const QString &dir, const QStringList &args)
{
    const GitFixture::Run run = GitFixture::git(dir, args);
    return run.ok ? run.out : QStringLiteral("<failed: %1>").arg(run.err);
}

} // namespace

// Qt Test runs the private slots as tests, one run for each row of the matching _data slot, with
// init() before and cleanup() after each run. The private part holds the objects that one run
// shares, and the helpers that turn paths into rows.
class TestFileExplorer : public QObject {
    Q_OBJECT

private:
    // Parent of the project folder, not the project itself. A name such as "../escaped.txt" would
    // therefore still land in here, and goes away with it.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root;
    // The services hold plain pointers to one another, so the order in which init() builds them
    // and cleanup() frees them matters.
    std::unique_ptr<EventBus> m_bus;
    std::unique_ptr<WorkspaceService> m_workspace;
    std::unique_ptr<FileOperationsService> m_ops;
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<ThemeManager> m_theme;
    // Null unless a test makes one. It has to exist before makeExplorer(), which passes on
    // whatever pointer is here at that moment.
    std::unique_ptr<GitService> m_git;
    // Borrowed: the service lives on the stack of the test that sets this, so nothing here frees
    // it.
    SshSessionService *m_ssh = nullptr;
    std::unique_ptr<FileExplorerWidget> m_explorer;
    // What the widget would have shown as a warning, in order, written as "title|text".
    QStringList m_warnings;
    // Questions asked of the user, in the same "title|text" form, including those answered with
    // no.
    QStringList m_questions;
    // The reply given to all questions. It is false after init(), so a test must agree to a
    // deletion on purpose.
    bool m_answer = false;

    // A plain join with no cleaning of the path, so blanks at the ends of a name and unusual
    // characters arrive unchanged.
    QString ws(const QString &rel) const { return m_root + QLatin1Char('/') + rel; }
    // Looked up anew on each call, because some tests replace the widget halfway through.
    // m_explorer must not be null.
    QTreeView *tree() const { return m_explorer->findChild<QTreeView *>(QStringLiteral("fileExplorerTree")); }
    // The tree's rows as a screen reader hears them, sorted.
    QStringList heardRows() const
    {
        // The accessible children of a tree view come from the rows it has laid out, so what lies
        // in a closed folder is not heard. Comparing this list thus checks the model, the filter
        // and the open folders together.
        QStringList names;
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(tree());
        // With no accessible interface the loop does not run and the list stays empty, which then
        // fails the caller's comparison.
        for (int i = 0; face && i < face->childCount(); ++i) {
            QAccessibleInterface *cell = face->child(i);
            // Header cells are children of the same interface, with another role; they are left
            // out here.
            if (cell && cell->role() == QAccessible::TreeItem)
                names << cell->text(QAccessible::Name);
        }
        names.sort();
        return names;
    }

    // Takes the services as they are at the time of the call, so recent entries, m_git and m_ssh
    // have to be set up before it. Call it from a test, not from init(), for that reason.
    void makeExplorer()
    {
        UiServices services;
        services.workspace = m_workspace.get();
        services.fileOperations = m_ops.get();
        services.eventBus = m_bus.get();
        services.settings = m_settings.get();
        services.git = m_git.get();
        services.sshSessions = m_ssh;
        // The new widget is built before the old one is destroyed by the assignment. Tests that
        // call this twice reset m_explorer first, so that two explorers do not exist side by side.
        m_explorer = std::make_unique<FileExplorerWidget>(services);
        // Answers at once with m_answer, so a test is not held up by a dialog that nobody would
        // close.
        m_explorer->setQuestionHandler([this](const QString &title, const QString &text) {
            m_questions << title + QLatin1Char('|') + text;
            return m_answer;
        });
        m_explorer->setWarningHandler(
            [this](const QString &title, const QString &text) { m_warnings << title + QLatin1Char('|') + text; });
        // An expanding folder is drawn from a picture until its animation ends.
        tree()->setAnimated(false);
        // A fixed size keeps the pictures alike and leaves free space below a few rows, which
        // contextMenuOnEmptySpace() clicks on.
        m_explorer->resize(320, 480);
        m_explorer->show();
        // Row rectangles, key presses and pictures need a window that is on screen.
        QVERIFY(QTest::qWaitForWindowExposed(m_explorer.get()));
    }

    void waitForRow(const QString &path)
    {
        // The macro runs the lambda again and again while it lets events through, and a folder's
        // listing may arrive in between. After ten seconds the failure is recorded and this helper
        // returns, so the caller may then get an invalid index.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // Asks the source model, not the proxy: a row that the name filter hides still
                // counts as present here.
                auto *model = qobject_cast<WorkspaceTreeModel *>(
                    qobject_cast<QSortFilterProxyModel *>(tree()->model())->sourceModel());
                // ensurePath() is called in every round, not once, since a deep path may need one
                // folder listed before the next can be asked for.
                return model->ensurePath(path) && model->indexForPath(path).isValid();
            }(),
            10000);
    }

    // Replaces the selection with these paths and makes the last one the current row. An empty
    // list just clears the selection.
    void select(const QStringList &paths)
    {
        auto *proxy = qobject_cast<QSortFilterProxyModel *>(tree()->model());
        auto *model = qobject_cast<WorkspaceTreeModel *>(proxy->sourceModel());
        tree()->selectionModel()->clearSelection();
        for (const QString &path : paths) {
            // Waiting lets events run, and these may move rows, so the index is looked up after
            // the wait and not before it.
            waitForRow(path);
            const QModelIndex index = proxy->mapFromSource(model->indexForPath(path));
            // Also fails for a row that exists but is filtered out, since such a row has no index
            // in the proxy.
            QVERIFY(index.isValid());
            tree()->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
            // F2 edits the current row, so selecting alone is not enough. NoUpdate moves the
            // current row without dropping the rows selected so far.
            tree()->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
        }
    }

    bool shot(const QString &name) { return TestShots::save(m_explorer.get(), kArea, name); }

    // Gives the proxy index for a path and opens the folders above it, so that visualRect() has a
    // place to report. The result is a plain index: use it before anything changes the model, or
    // ask again. It is invalid if the filter hides the path.
    QModelIndex viewIndex(const QString &path)
    {
        auto *proxy = qobject_cast<QSortFilterProxyModel *>(tree()->model());
        auto *model = qobject_cast<WorkspaceTreeModel *>(proxy->sourceModel());
        waitForRow(path);
        const QModelIndex index = proxy->mapFromSource(model->indexForPath(path));
        // Starts at the parent, so the item itself is not opened: for "src/lib/util.cpp" it opens
        // lib and then src, while for "src" it opens nothing inside the project.
        for (QModelIndex up = index.parent(); up.isValid(); up = up.parent())
            tree()->expand(up);
        return index;
    }

    // The host in host mode serves the project folder; the workspace is an
    // SSH workspace over it.
    void openRemote()
    {
        // The host serves the same folder that put() writes to. A test can therefore change the
        // "remote" disk directly under m_root, with the same absolute paths on both sides.
        QVERIFY(hostOpens(m_root));
        // Handed to openSsh() below and not freed here.
        auto *backend = new RemoteFileBackend(QString(), host()->port(), host()->token());
        // "dev@box" is what the widget shows as the host; the backend reaches the served folder
        // through the port above, so no machine of that name is needed.
        const WorkspaceHandle handle{WorkspaceScheme::Ssh, QStringLiteral("dev@box"), m_root};
        const WorkspaceOpenResult opened = m_workspace->openSsh(handle, backend);
        QVERIFY2(opened.ok, qPrintable(opened.message));
    }

private slots:
    // Runs once, before the first test, so the git commands of all tests work in the same isolated
    // setup.
    void initTestCase() { GitFixture::isolateGit(); }
    // One host serves the remote tests in turn. It is stopped once at the end and not in
    // cleanup(), which runs after each test.
    void cleanupTestCase() { stopServedHost(); }

    void init()
    {
        // The X characters are replaced by a unique ending, so runs do not share a folder.
        m_dir = std::make_unique<QTemporaryDir>(TestEnv::root() + QStringLiteral("/wsXXXXXX"));
        // Links in the path are resolved so that paths compare equal to those the services report.
        // canonicalPath() is empty for a folder that does not exist, so it is taken of the parent,
        // and "/project" is added before that folder is made.
        m_root = QDir(m_dir->path()).canonicalPath() + QStringLiteral("/project");
        QVERIFY(QDir().mkpath(m_root));
        // Built in the order of need: the workspace takes the bus, and the file operations take
        // both.
        m_bus = std::make_unique<EventBus>();
        m_workspace = std::make_unique<WorkspaceService>(m_bus.get());
        m_ops = std::make_unique<FileOperationsService>(m_workspace.get(), m_bus.get());
        m_settings = std::make_unique<AppSettings>();
        // Entries stored by an earlier test would otherwise appear on the empty page, and
        // emptyStateWithoutWorkspace() expects no list at all.
        m_settings->clearRecentWorkspaces();
        m_theme = std::make_unique<ThemeManager>(m_settings.get());
        // Colours and pictures must not depend on the desktop's theme, nor on a dark row of
        // renameFieldFitsRow() that ran before.
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
        m_warnings.clear();
        m_questions.clear();
        m_answer = false;
    }

    // Runs after a failed test too, so it copes with members that were not set; resetting a null
    // pointer does nothing.
    void cleanup()
    {
        // The widget goes first because it holds plain pointers to the services below. They follow
        // in the reverse order of init(), and the folder on disk goes last.
        m_explorer.reset();
        // The test that owned the service has returned by now, so the pointer is just forgotten.
        m_ssh = nullptr;
        m_git.reset();
        m_theme.reset();
        m_settings.reset();
        m_ops.reset();
        m_workspace.reset();
        m_bus.reset();
        m_dir.reset();
    }

    // The barest state: no workspace, no recent folders and no SSH service. The tree is hidden and
    // the header buttons, which act on a workspace, are off.
    void emptyStateWithoutWorkspace()
    {
        makeExplorer();
        auto *open = m_explorer->findChild<QPushButton *>(QStringLiteral("primaryButton"));
        auto *hint = m_explorer->findChild<QLabel *>(QStringLiteral("mutedLabel"));
        QVERIFY(open && open->isVisible());
        QCOMPARE(open->text(), QStringLiteral("Open Folder…"));
        QCOMPARE(hint->text(), QStringLiteral("Open a folder to browse files in the workspace."));
        QVERIFY(!tree()->isVisible());
        // Nothing stored: no list is built.
        QVERIFY(!m_explorer->findChild<QListWidget *>(QStringLiteral("recentList")));
        for (QToolButton *button : m_explorer->findChildren<QToolButton *>(QStringLiteral("sidePanelIconButton")))
            QVERIFY(!button->isEnabled());
        // With no SSH service the widget falls back to this general name, the same one
        // remoteWorkspaceChrome() finds in its hint.
        QCOMPARE(m_explorer->sshHostDisplay(), QStringLiteral("SSH host"));
        // The widget opens no folder by itself; it asks by signal, which is what can be counted
        // here.
        QSignalSpy requested(m_explorer.get(), &FileExplorerWidget::openFolderRequested);
        QTest::mouseClick(open, Qt::LeftButton);
        QCOMPARE(requested.count(), 1);
        QVERIFY(shot(QStringLiteral("empty")));
    }

    void recentList()
    {
        // Newer entries go to the front: added as api, project, web, they are listed as web,
        // project, api.
        m_settings->addRecentWorkspace(QStringLiteral("ssh+build-box:///srv/api"));
        m_settings->addRecentWorkspace(m_root);
        m_settings->addRecentWorkspace(QStringLiteral("ssh+dev@10.0.0.5:///home/dev/web"));
        makeExplorer();
        auto *recent = m_explorer->findChild<QListWidget *>(QStringLiteral("recentList"));
        QVERIFY(recent->isVisible());
        QStringList texts;
        for (int row = 0; row < recent->count(); ++row)
            texts << recent->item(row)->text();
        QCOMPARE(texts, (QStringList{QStringLiteral("web  —  SSH · dev@10.0.0.5"), QStringLiteral("project"),
                                     QStringLiteral("api  —  SSH · build-box")}));
        QCOMPARE(recent->item(1)->toolTip(), m_root);
        // The tool tip of a local entry is its plain path, but the stored role holds the URI, and
        // the URI is what the signal carries further down. For a remote entry the tool tip is the
        // URI itself.
        QCOMPARE(recent->item(1)->data(Qt::UserRole).toString(), WorkspaceHandle::fromLocalPath(m_root).uri());
        QCOMPARE(recent->item(2)->toolTip(), QStringLiteral("ssh+build-box:///srv/api"));
        QVERIFY(shot(QStringLiteral("recent")));

        QSignalSpy picked(m_explorer.get(), &FileExplorerWidget::openRecentFolderRequested);
        // Emitted directly, which tests the activation apart from the mouse.
        emit recent->itemActivated(recent->item(2));
        QCOMPARE(picked.count(), 1);
        QCOMPARE(picked.at(0).at(0).toString(), QStringLiteral("ssh+build-box:///srv/api"));
        // A user's double click opens the folder once.
        const QPoint at = recent->visualItemRect(recent->item(1)).center();
        // A click followed by a double click, as both may reach the list when a user opens an
        // entry.
        QTest::mouseClick(recent->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(recent->viewport(), Qt::LeftButton, {}, at);
        // Gives a signal that was queued a chance to arrive before the count is taken.
        QCoreApplication::processEvents();
        // Up from 1 to 2. If the list answered clicks as well as activations, the count would be
        // higher.
        QCOMPARE(picked.count(), 2);
        QCOMPARE(picked.at(1).at(0).toString(), WorkspaceHandle::fromLocalPath(m_root).uri());

        // A change of the stored list is followed.
        m_settings->clearRecentWorkspaces();
        // The same list object is read again, so the widget has to empty and hide it in place;
        // replacing it would leave this pointer dangling.
        QCOMPARE(recent->count(), 0);
        QVERIFY(!recent->isVisible());
    }

    // An SSH workspace over the program in host mode on loopback.
    void remoteWorkspaceChrome()
    {
        put(ws(QStringLiteral("src/main.c")), "int main;");
        m_settings->addRecentWorkspace(QStringLiteral("ssh+build-box:///srv/api"));
        // A local entry, there to be left out: the count of 1 below holds only if it is dropped.
        m_settings->addRecentWorkspace(m_root);
        openRemote();
        makeExplorer();
        auto *title = m_explorer->findChild<QLabel *>(QStringLiteral("sidePanelSubtitle"));
        auto *hint = m_explorer->findChild<QLabel *>(QStringLiteral("mutedLabel"));
        auto *change = m_explorer->findChild<QPushButton *>(QStringLiteral("ghostButton"));
        auto *open = m_explorer->findChild<QPushButton *>(QStringLiteral("primaryButton"));
        auto *recent = m_explorer->findChild<QListWidget *>(QStringLiteral("recentList"));
        QCOMPARE(title->text(), QStringLiteral("project"));
        QCOMPARE(title->toolTip(), QStringLiteral("ssh+dev@box://%1\nSSH · dev@box").arg(m_root));
        QCOMPARE(change->text(), QStringLiteral("Open…"));
        QCOMPARE(change->toolTip(), QStringLiteral("Open a different folder on the remote host"));
        QCOMPARE(open->text(), QStringLiteral("Open Remote Folder…"));
        // m_ssh is null in this test, so the hint names no host and uses the general "SSH host",
        // although the workspace itself knows "dev@box".
        QCOMPARE(hint->text(), QStringLiteral("Connected to SSH host. Open a folder on the remote host. Local disks "
                                              "stay closed until you disconnect."));
        // Only remote workspaces are offered.
        QCOMPARE(recent->count(), 1);
        QCOMPARE(recent->item(0)->text(), QStringLiteral("api  —  SSH · build-box"));
        waitForRow(ws(QStringLiteral("src/main.c")));

        // Menu on a file: what needs this machine's desktop is off.
        const QMap<QString, bool> menu = openMenu(tree(), tree()->visualRect(viewIndex(ws(QStringLiteral("src")))).center());
        // The second argument is what an entry missing from the menu would give. With true, a
        // missing entry fails a check for "off"; with the default false, it fails a check for
        // "on". So both kinds also prove that the entry is there.
        QCOMPARE(menu.value(QStringLiteral("Open Externally"), true), false);
        QCOMPARE(menu.value(QStringLiteral("Reveal in File Manager"), true), false);
        QCOMPARE(menu.value(QStringLiteral("Add to .gitignore"), true), false);
        QCOMPARE(menu.value(QStringLiteral("Open in Integrated Terminal")), true);
        QCOMPARE(menu.value(QStringLiteral("Rename")), true);
    }

    // A real SSH connection to a throw-away sshd on loopback: the empty
    // state names the host and offers only remote workspaces until the
    // connection ends.
    void sshConnectionChangesTheEmptyState_data()
    {
        QTest::addColumn<QString>("alias");
        // Tells the test which name to expect: the alias itself, or the user and address the
        // connection goes to.
        QTest::addColumn<bool>("namedByAlias");
        QTest::newRow("configured alias") << QStringLiteral("build-box") << true;
        // Two blanks rather than an empty string: an alias made of blanks must count as no alias,
        // or the page would show a gap where the name belongs.
        QTest::newRow("blank alias") << QStringLiteral("  ") << false;
    }

    void sshConnectionChangesTheEmptyState()
    {
        QFETCH(QString, alias);
        QFETCH(bool, namedByAlias);
        // Without the programs the rig needs, the row is skipped with the reason given, not
        // failed.
        if (const QString missing = SshRig::missingPrerequisite(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        QTemporaryDir rigDir(TestEnv::root() + QStringLiteral("/rig-XXXXXX"));
        // Declared after the folder it works in, so it is destroyed before that folder is removed.
        SshRig rig(rigDir.path());
        QString error;
        QVERIFY2(rig.start(&error), qPrintable(error));
        // ssh and the service read the client's known_hosts under HOME.
        const QByteArray savedHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(rig.clientHome()));
        // Puts HOME back however the test ends, also when a QVERIFY returns early; later tests in
        // this process would otherwise look in a folder that is gone.
        auto restoreHome = qScopeGuard([&] { qputenv("HOME", savedHome); });
        QVERIFY(rig.trustHostKey());

        m_settings->addRecentWorkspace(m_root);
        m_settings->addRecentWorkspace(QStringLiteral("ssh+build-box:///srv/api"));
        SshSessionService ssh(m_bus.get());
        // Set before makeExplorer(), which copies the pointer into the widget's services.
        m_ssh = &ssh;
        makeExplorer();
        auto *hint = m_explorer->findChild<QLabel *>(QStringLiteral("mutedLabel"));
        auto *open = m_explorer->findChild<QPushButton *>(QStringLiteral("primaryButton"));
        auto *recent = m_explorer->findChild<QListWidget *>(QStringLiteral("recentList"));
        // Before the connection both entries are offered, the local one too. This is the state
        // that has to return after the disconnect.
        QCOMPARE(recent->count(), 2);

        SshHostConfig target = rig.target();
        // The alias changes just the name shown; address, port and user stay those of the rig.
        target.alias = alias;
        // Watched from before the call, so that a quick end of the connection is not missed.
        QSignalSpy done(&ssh, &SshSessionService::connectFinished);
        ssh.connectToAsync(target, false);
        QTRY_VERIFY_WITH_TIMEOUT(!done.isEmpty(), 60000);
        // The signal's first argument holds the result of the attempt, and its message explains a
        // failure in the test's output.
        QVERIFY2(ssh.isConnected(), qPrintable(done.first().first().value<SshExecResult>().message));
        const QString name = namedByAlias ? alias : SshConfig::connectAuthority(ssh.currentHost());
        QVERIFY(!name.trimmed().isEmpty());
        // Checks the helper's answer against the rig itself, so the expected name does not rest on
        // connectAuthority() alone. The port is not part of the name.
        if (!namedByAlias)
            QCOMPARE(name, rig.user() + QStringLiteral("@127.0.0.1"));
        QCOMPARE(m_explorer->sshHostDisplay(), name);
        QCOMPARE(hint->text(), QStringLiteral("Connected to %1. Open a folder on the remote host. Local disks stay "
                                              "closed until you disconnect.")
                                   .arg(name));
        QCOMPARE(open->text(), QStringLiteral("Open Remote Folder…"));
        // Down from 2: the local folder is withdrawn as soon as the connection stands.
        QCOMPARE(recent->count(), 1);
        QCOMPARE(recent->item(0)->text(), QStringLiteral("api  —  SSH · build-box"));
        if (namedByAlias)
            QVERIFY(shot(QStringLiteral("empty-connected")));

        ssh.disconnectFromHost();
        // The news of the disconnect may need the event loop, hence the wait. Once the button has
        // changed back, the hint and the list are read without waiting, so they have to change
        // together with it.
        QTRY_COMPARE(open->text(), QStringLiteral("Open Folder…"));
        QCOMPARE(hint->text(), QStringLiteral("Open a folder to browse files in the workspace."));
        QCOMPARE(recent->count(), 2);
        // `ssh` ends with this function, before cleanup() runs, and the widget points to it. So
        // the widget has to go first.
        m_explorer.reset();
    }

    void localFilesDroppedIntoRemoteWorkspaceAreRefused_data()
    {
        QTest::addColumn<bool>("paste");
        QTest::newRow("dropped on the tree") << false;
        QTest::newRow("pasted from the system clipboard") << true;
    }

    void localFilesDroppedIntoRemoteWorkspaceAreRefused()
    {
        QFETCH(bool, paste);
        put(ws(QStringLiteral("keep.txt")), "remote file");
        // A local file whose path also names a file of the host's workspace.
        QTemporaryDir outside(TestEnv::root() + QStringLiteral("/outXXXXXX"));
        put(outside.filePath(QStringLiteral("mine.txt")), "local");
        openRemote();
        makeExplorer();
        waitForRow(ws(QStringLiteral("keep.txt")));
        // The names in the served folder before the attempt; an identical list afterwards shows
        // that nothing was added or taken away.
        const QStringList before = QDir(m_root).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
        // On the heap because the clipboard takes ownership of it in the paste row. The drag
        // events merely borrow it, so the other row deletes it itself.
        auto *mime = new QMimeData;
        mime->setUrls({QUrl::fromLocalFile(outside.filePath(QStringLiteral("mine.txt"))),
                       QUrl::fromLocalFile(ws(QStringLiteral("keep.txt")))});
        if (paste) {
            QApplication::clipboard()->setMimeData(mime);
            m_explorer->pasteIntoTarget();
        } else {
            const QPoint pos = tree()->visualRect(viewIndex(ws(QStringLiteral("keep.txt")))).center();
            const Qt::DropActions actions = Qt::MoveAction | Qt::CopyAction;
            // A drag needs three events in this order: enter, move, drop. They are sent straight
            // to the viewport, since a real drag would need the window system. Move is offered
            // beside copy, so a wrongly taken drop could also cost the source file.
            QDragEnterEvent enter(pos, actions, mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(tree()->viewport(), &enter);
            // The drag is accepted although it will be refused, because otherwise no drop event
            // would come and the user would not be told why.
            QVERIFY(enter.isAccepted());
            QDragMoveEvent move(pos, actions, mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(tree()->viewport(), &move);
            QDropEvent drop(QPointF(pos), actions, mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(tree()->viewport(), &drop);
            QVERIFY(drop.isAccepted());
            delete mime;
        }
        // One warning for the two files together, with the title "Drop" for a paste as well.
        QCOMPARE(m_warnings, QStringList{QStringLiteral(
                                 "Drop|Cannot drop local files into a remote folder. Copy on the host instead.")});
        // Lets pending events run, so that work put off by the widget would show up in the checks
        // below.
        QTest::qWait(0);
        QCOMPARE(QDir(m_root).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), before);
        QFile kept(ws(QStringLiteral("keep.txt")));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // The content counts as well as the name: keep.txt was among the dropped paths and could
        // have been written over by itself.
        QCOMPARE(kept.readAll(), QByteArray("remote file"));
        QVERIFY(QFileInfo::exists(outside.filePath(QStringLiteral("mine.txt"))));
    }

    void contextMenuOnEmptySpace()
    {
        put(ws(QStringLiteral("a.txt")));
        QVERIFY(m_workspace->open(m_root).ok);
        makeExplorer();
        waitForRow(ws(QStringLiteral("a.txt")));
        // The selection and the clipboard both switch entries on, and the clipboard may still hold
        // files from an earlier test, so both are emptied first.
        tree()->selectionModel()->clearSelection();
        QApplication::clipboard()->clear();
        // Five pixels in from the lower left corner; the next line makes sure that no row reaches
        // down there.
        const QPoint empty(5, tree()->viewport()->height() - 5);
        QVERIFY(!tree()->indexAt(empty).isValid());
        const QMap<QString, bool> menu = openMenu(tree(), empty);
        // The whole map is compared, so an entry that is new, missing or renamed fails the test as
        // well. What stays on works without a chosen file, on the project folder itself.
        const QMap<QString, bool> expected{
            {QStringLiteral("New File"), true},
            {QStringLiteral("New Folder"), true},
            {QStringLiteral("Open"), false},
            {QStringLiteral("Open Externally"), false},
            {QStringLiteral("Reveal in File Manager"), true},
            {QStringLiteral("Open in Integrated Terminal"), true},
            {QStringLiteral("Cut"), false},
            {QStringLiteral("Copy"), false},
            {QStringLiteral("Paste"), false},
            {QStringLiteral("Duplicate"), false},
            {QStringLiteral("Copy Path"), true},
            {QStringLiteral("Copy Relative Path"), true},
            {QStringLiteral("Rename"), false},
            {QStringLiteral("Delete"), false},
            {QStringLiteral("Add @file to Agent"), false},
            {QStringLiteral("Add to .gitignore"), false},
        };
        QCOMPARE(menu, expected);

        // In the root, and the root's path is what "Copy Path" copies.
        QSignalSpy terminal(m_explorer.get(), &FileExplorerWidget::openTerminalHereRequested);
        openMenu(tree(), empty, QStringLiteral("Open in Integrated Terminal"));
        QCOMPARE(terminal.count(), 1);
        QCOMPARE(terminal.at(0).at(0).toString(), m_root);
        openMenu(tree(), empty, QStringLiteral("Copy Path"));
        QCOMPARE(QApplication::clipboard()->text(), m_root);

        // Something to paste enables "Paste".
        select({ws(QStringLiteral("a.txt"))});
        // False means copy and not cut. This fills the explorer's own clipboard, which is what
        // switches "Paste" on.
        m_explorer->copySelected(false);
        // Cleared again so that the menu is still the one for empty space; one entry then differs
        // because of the clipboard alone.
        tree()->selectionModel()->clearSelection();
        QCOMPARE(openMenu(tree(), empty).value(QStringLiteral("Paste")), true);
    }

    void contextMenuOnUnselectedFile()
    {
        put(ws(QStringLiteral("one.txt")));
        put(ws(QStringLiteral("two.txt")));
        put(ws(QStringLiteral("three.txt")));
        QVERIFY(QDir().mkpath(ws(QStringLiteral("dir"))));
        QVERIFY(m_workspace->open(m_root).ok);
        makeExplorer();
        // Two other files are selected first, so that the click on the third has a selection to
        // replace.
        select({ws(QStringLiteral("one.txt")), ws(QStringLiteral("two.txt"))});
        // The same point serves several menus, so the rows must not move in between.
        const QPoint onThree = tree()->visualRect(viewIndex(ws(QStringLiteral("three.txt")))).center();
        QMap<QString, bool> menu = openMenu(tree(), onThree);
        // Read right after the menu has closed: the click itself has to move the selection to the
        // row under it, or the commands would act on files the user did not point at.
        const QStringList selectedNow = [&] {
            QStringList names;
            for (const QModelIndex &index : tree()->selectionModel()->selectedRows())
                names << index.data().toString();
            return names;
        }();
        QCOMPARE(selectedNow, QStringList{QStringLiteral("three.txt")});
        for (const QString &text : {QStringLiteral("Open"), QStringLiteral("Open Externally"), QStringLiteral("Cut"),
                                    QStringLiteral("Copy"), QStringLiteral("Duplicate"), QStringLiteral("Rename"),
                                    QStringLiteral("Delete"), QStringLiteral("Add @file to Agent"),
                                    QStringLiteral("Add to .gitignore")})
            QVERIFY2(menu.value(text), qPrintable(text));

        // Both commands are reported by signal with the absolute path; the widget neither opens
        // nor attaches the file itself.
        QSignalSpy attach(m_explorer.get(), &FileExplorerWidget::attachFileToChatRequested);
        QSignalSpy activated(m_explorer.get(), &FileExplorerWidget::fileActivated);
        openMenu(tree(), onThree, QStringLiteral("Add @file to Agent"));
        openMenu(tree(), onThree, QStringLiteral("Open"));
        QCOMPARE(attach.count(), 1);
        QCOMPARE(attach.at(0).at(0).toString(), ws(QStringLiteral("three.txt")));
        QCOMPARE(activated.count(), 1);
        QCOMPARE(activated.at(0).at(0).toString(), ws(QStringLiteral("three.txt")));

        // On a folder: nothing to open or attach, the terminal opens in it.
        const QPoint onDir = tree()->visualRect(viewIndex(ws(QStringLiteral("dir")))).center();
        menu = openMenu(tree(), onDir);
        QCOMPARE(menu.value(QStringLiteral("Open"), true), false);
        QCOMPARE(menu.value(QStringLiteral("Add @file to Agent"), true), false);
        QSignalSpy terminal(m_explorer.get(), &FileExplorerWidget::openTerminalHereRequested);
        openMenu(tree(), onDir, QStringLiteral("Open in Integrated Terminal"));
        QCOMPARE(terminal.at(0).at(0).toString(), ws(QStringLiteral("dir")));

        // Two selected: no rename.
        select({ws(QStringLiteral("one.txt")), ws(QStringLiteral("two.txt"))});
        // Clicking a row that is already selected keeps the whole selection, unlike the click on
        // three.txt above. Deleting works on several files, renaming on one.
        menu = openMenu(tree(), tree()->visualRect(viewIndex(ws(QStringLiteral("two.txt")))).center());
        QCOMPARE(menu.value(QStringLiteral("Rename"), true), false);
        QCOMPARE(menu.value(QStringLiteral("Delete")), true);
    }

    // Every state of a real repository, coloured and named in the tool tip.
    void gitStatesOfARealRepository()
    {
        const QString root = m_root;
        // A quiet init prints nothing on success, so any text, the "<failed" mark included, is an
        // error.
        QVERIFY(gitOut(root, {QStringLiteral("init"), QStringLiteral("-q")}).isEmpty());
        put(ws(QStringLiteral("clean.txt")), "clean\n");
        put(ws(QStringLiteral("modified.txt")), "one\n");
        put(ws(QStringLiteral("deleted.txt")), "gone\n");
        put(ws(QStringLiteral("conflict.txt")), "base\n");
        put(ws(QStringLiteral(".gitignore")), "ignored.log\n");
        // "git add" may print notes on success, so the failure mark is looked for here and not an
        // empty output.
        QVERIFY(!gitOut(root, {QStringLiteral("add"), QStringLiteral(".")}).startsWith(QStringLiteral("<failed")));
        QVERIFY(!gitOut(root, {QStringLiteral("commit"), QStringLiteral("-qm"), QStringLiteral("base")})
                     .startsWith(QStringLiteral("<failed")));
        // A real merge conflict: both branches change the same line.
        gitOut(root, {QStringLiteral("checkout"), QStringLiteral("-qb"), QStringLiteral("side")});
        put(ws(QStringLiteral("conflict.txt")), "side\n");
        gitOut(root, {QStringLiteral("commit"), QStringLiteral("-qam"), QStringLiteral("side")});
        // The init above names no branch, so the git configuration in force has to make "main" the
        // first one. Otherwise the merge below would have nothing to conflict with.
        gitOut(root, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("main")});
        put(ws(QStringLiteral("conflict.txt")), "main\n");
        gitOut(root, {QStringLiteral("commit"), QStringLiteral("-qam"), QStringLiteral("main")});
        // The merge has to fail: a conflict is what leaves conflict.txt unmerged in the index.
        QVERIFY(GitFixture::git(root, {QStringLiteral("merge"), QStringLiteral("side")}).ok == false);
        // The other states are made after the commits, since "commit -a" would have taken the
        // changed and the deleted file along.
        put(ws(QStringLiteral("modified.txt")), "two\n");
        QVERIFY(QFile::remove(ws(QStringLiteral("deleted.txt"))));
        put(ws(QStringLiteral("added.txt")), "new\n");
        // Staged but not committed, which gives the letter A; untracked.txt is left out of the
        // index and gives U.
        gitOut(root, {QStringLiteral("add"), QStringLiteral("added.txt")});
        put(ws(QStringLiteral("untracked.txt")), "u\n");
        put(ws(QStringLiteral("ignored.log")), "i\n");

        QVERIFY(m_workspace->open(m_root).ok);
        m_git = std::make_unique<GitService>(m_workspace.get(), m_bus.get());
        // Waits up to twenty seconds for the first snapshot, so the explorer starts with the
        // states already known.
        QVERIFY(m_git->refreshBlocking(20000));
        makeExplorer();
        for (QToolButton *button : m_explorer->findChildren<QToolButton *>(QStringLiteral("sidePanelIconButton"))) {
            if (button->text() == QStringLiteral(".*"))
                button->click(); // show hidden names
        }

        // Taken after init() has applied the light theme; the colours are compared with the
        // palette in force and not with fixed values.
        const BrandPalette palette = BrandPalette::current();
        // What one file has to show. An empty letter means neither a git line in the tool tip nor
        // a colour.
        struct Row {
            QString name;
            QString letter;
            QColor colour;
        };
        // Added and modified share a colour, so only the letter tells them apart. Ignored files
        // look like clean ones.
        const QList<Row> rows{
            {QStringLiteral("conflict.txt"), QStringLiteral("C"), palette.danger},
            {QStringLiteral("untracked.txt"), QStringLiteral("U"), palette.success},
            {QStringLiteral("added.txt"), QStringLiteral("A"), palette.accent},
            {QStringLiteral("modified.txt"), QStringLiteral("M"), palette.accent},
            {QStringLiteral("clean.txt"), QString(), QColor()},
            {QStringLiteral("ignored.log"), QString(), QColor()},
        };
        for (const Row &row : rows) {
            const QModelIndex index = viewIndex(ws(row.name));
            QVERIFY2(index.isValid(), qPrintable(row.name));
            const QString tip = index.data(Qt::ToolTipRole).toString();
            if (row.letter.isEmpty()) {
                QVERIFY2(!tip.contains(QStringLiteral("Git:")), qPrintable(row.name + QLatin1Char(' ') + tip));
                // With no value for this role the view uses its normal text colour, which also
                // follows a change of theme.
                QVERIFY2(!index.data(Qt::ForegroundRole).isValid(), qPrintable(row.name));
            } else {
                // The tool tip is the full path, a line break and the letter, such as
                // "…/added.txt" and "Git: A" below it.
                QCOMPARE(tip, ws(row.name) + QStringLiteral("\nGit: ") + row.letter);
                QCOMPARE(index.data(Qt::ForegroundRole).value<QColor>(), row.colour);
            }
        }
        // A deleted file has no row to colour.
        auto *proxy = qobject_cast<QSortFilterProxyModel *>(tree()->model());
        auto *model = qobject_cast<WorkspaceTreeModel *>(proxy->sourceModel());
        // Asked of the source model, so this shows that there is no such row, not that the filter
        // hides one.
        QVERIFY(!model->indexForPath(ws(QStringLiteral("deleted.txt"))).isValid());
        QVERIFY(shot(QStringLiteral("git-colours")));

        // Resolving the conflict recolours the row without a reload.
        put(ws(QStringLiteral("conflict.txt")), "merged\n");
        // Adding the file settles the conflict for git. Its content "merged" still differs from
        // the committed "main", so it now counts as modified, and its colour goes from danger to
        // accent.
        gitOut(root, {QStringLiteral("add"), QStringLiteral("conflict.txt")});
        QVERIFY(m_git->refreshBlocking(20000));
        QTRY_COMPARE(viewIndex(ws(QStringLiteral("conflict.txt"))).data(Qt::ForegroundRole).value<QColor>(),
                     palette.accent);
    }

    // The pages in Persian, right to left, from the compiled catalogue.
    void persianRightToLeft()
    {
        LocaleManager locale(m_settings.get());
        locale.applyCurrentLanguage();
        m_settings->setLanguage(QStringLiteral("fa_IR"));
        // Declared after `locale`, so it runs while that object still exists to take the language
        // back. Without it the tests that follow would meet Persian texts and a mirrored layout.
        auto english = qScopeGuard([&] { m_settings->setLanguage(QStringLiteral("en")); });
        // Read without a wait: the change of the setting takes effect within the call above.
        QCOMPARE(QApplication::layoutDirection(), Qt::RightToLeft);
        m_settings->addRecentWorkspace(QStringLiteral("ssh+build-box:///srv/api"));
        m_settings->addRecentWorkspace(m_root);
        makeExplorer();
        auto *open = m_explorer->findChild<QPushButton *>(QStringLiteral("primaryButton"));
        QCOMPARE(open->text(), QStringLiteral("باز کردن پوشه…"));
        QCOMPARE(m_explorer->findChild<QLabel *>(QStringLiteral("mutedLabel"))->text(),
                 QStringLiteral("برای دیدن پرونده‌های فضای کار، پوشه‌ای را باز کنید."));
        QVERIFY(shot(QStringLiteral("empty-fa")));

        // A repository with a modified, an untracked and a cut file.
        put(ws(QStringLiteral("src/main.cpp")), "int main() {}\n");
        put(ws(QStringLiteral("README.md")), "readme\n");
        GitFixture::git(m_root, {QStringLiteral("init"), QStringLiteral("-q")});
        GitFixture::git(m_root, {QStringLiteral("add"), QStringLiteral(".")});
        GitFixture::git(m_root, {QStringLiteral("commit"), QStringLiteral("-qm"), QStringLiteral("base")});
        // Changed after the commit, so README.md is modified, while the files written below are
        // untracked.
        put(ws(QStringLiteral("README.md")), "changed\n");
        put(ws(QStringLiteral("notes.txt")), "new\n");
        put(ws(QStringLiteral(".gitignore")), "*.o\n");
        put(ws(QStringLiteral(".ci/build.yml")), "x\n");
        // The old widget is dropped before the workspace and the git service change; the next
        // makeExplorer() builds one that knows both.
        m_explorer.reset();
        QVERIFY(m_workspace->open(m_root).ok);
        m_git = std::make_unique<GitService>(m_workspace.get(), m_bus.get());
        QVERIFY(m_git->refreshBlocking(20000));
        makeExplorer();
        // Called for its side effect: it opens src, so the picture shows a nested row as well.
        viewIndex(ws(QStringLiteral("src/main.cpp")));
        select({ws(QStringLiteral("notes.txt"))});
        // True marks the file as cut; on disk nothing happens until a paste.
        m_explorer->copySelected(true);
        QTRY_VERIFY(viewIndex(ws(QStringLiteral("README.md"))).data(Qt::ForegroundRole).isValid());
        // A cut file keeps its row until it is pasted and is struck through to show it.
        QVERIFY(viewIndex(ws(QStringLiteral("notes.txt"))).data(Qt::FontRole).value<QFont>().strikeOut());
        // Names starting with a dot keep it in front in a right-to-left row.
        for (QToolButton *button : m_explorer->findChildren<QToolButton *>())
            if (button->text() == QLatin1String(".*"))
                button->setChecked(true);
        for (const QString &name : {QStringLiteral(".gitignore"), QStringLiteral(".ci")}) {
            const QModelIndex index = viewIndex(ws(name));
            // The text is taken from the row's delegate and not from the model, since the delegate
            // has the last word on what is drawn.
            auto *delegate = qobject_cast<QStyledItemDelegate *>(tree()->itemDelegateForIndex(index));
            QVERIFY(delegate);
            QVERIFY2(index.isValid(), qPrintable(name));
            const QString shown = delegate->displayText(index.data(), QLocale());
            QTextLayout layout(shown, tree()->font());
            QTextOption option;
            // Lays the text out as a right-to-left paragraph, as the row is in this window. There
            // a leading dot belongs to no direction of its own and would go to the right end:
            // ".ci" would read "ci.".
            option.setTextDirection(Qt::RightToLeft);
            layout.setTextOption(option);
            layout.beginLayout();
            QTextLine line = layout.createLine();
            line.setLineWidth(400);
            layout.endLayout();
            // Searched for and not taken as 0, as the delegate may put direction marks in front of
            // the name.
            const int dot = int(shown.indexOf(QLatin1Char('.')));
            // The first position is the caret after the dot, the second the caret after the next
            // letter. If x grows between them, dot and letters run from left to right, with the
            // dot in front. For a dot at 0 these are positions 1 and 2.
            QVERIFY2(line.cursorToX(dot + 1) < line.cursorToX(dot + 2), qPrintable(name));
        }
        QVERIFY(shot(QStringLiteral("tree-git-cut-fa")));
        m_explorer->newFile();
        // The create bar has a muted label of its own, under the same object name as the one on
        // the empty page, so the search starts at the bar.
        QCOMPARE(m_explorer->findChild<QWidget *>(QStringLiteral("explorerCreateBar"))
                     ->findChild<QLabel *>(QStringLiteral("mutedLabel"))
                     ->text(),
                 QStringLiteral("پروندهٔ تازه در project"));
        QVERIFY(shot(QStringLiteral("create-bar-fa")));
    }

    // The header's ".*" and "+/" are pictures, not words: a right-to-left
    // window draws them as a left-to-right one does.
    void headerGlyphsAreNotMirrored()
    {
        QVERIFY(m_workspace->open(m_root).ok);
        // Builds a fresh explorer each time, so that its buttons are made under the layout
        // direction in force, and returns a picture of each of the two by its label.
        const auto glyphs = [this] {
            makeExplorer();
            QHash<QString, QImage> shots;
            for (QToolButton *button : m_explorer->findChildren<QToolButton *>(QStringLiteral("sidePanelIconButton"))) {
                if (button->text() == QLatin1String(".*") || button->text() == QLatin1String("+/")) {
                    shots.insert(button->text(), button->grab().toImage());
                }
            }
            return shots;
        };
        const QHash<QString, QImage> leftToRight = glyphs();
        // Proves that both buttons were found. With none, the loop at the end would compare
        // nothing and pass.
        QCOMPARE(leftToRight.size(), 2);
        QApplication::setLayoutDirection(Qt::RightToLeft);
        // The direction belongs to the whole application, so it has to go back even if a check
        // below fails.
        const auto back = qScopeGuard([] { QApplication::setLayoutDirection(Qt::LeftToRight); });
        m_explorer.reset();
        const QHash<QString, QImage> rightToLeft = glyphs();
        QVERIFY(shot(QStringLiteral("header-rtl")));
        // A button missing from the second set gives a null image, which differs from the first
        // picture, so it fails too.
        for (const QString &text : leftToRight.keys())
            QVERIFY2(rightToLeft.value(text) == leftToRight.value(text), qPrintable(text));
    }

    void hiddenAndExcludedNames()
    {
        // Names around the edge of the rule: ".git" itself, a name that starts with it, one that
        // differs in case, and node_modules, which has no dot and stays visible.
        for (const QString &dir : {QStringLiteral(".git"), QStringLiteral(".github"), QStringLiteral("node_modules"),
                                   QStringLiteral(".GIT_like")})
            QVERIFY(QDir().mkpath(ws(dir)));
        put(ws(QStringLiteral(".env")));
        QVERIFY(m_workspace->open(m_root).ok);
        makeExplorer();
        // Waits for the root to be listed. Dot names are left out at the start, so one name is
        // expected.
        QTRY_COMPARE_WITH_TIMEOUT(topNames(tree()), QStringList{QStringLiteral("node_modules")}, 10000);
        auto buttons = m_explorer->findChildren<QToolButton *>(QStringLiteral("sidePanelIconButton"));
        QToolButton *hidden = nullptr;
        for (QToolButton *b : buttons) {
            if (b->text() == QStringLiteral(".*"))
                hidden = b;
        }
        QVERIFY(hidden);
        hidden->click();
        // The four folders and .env: with hidden names on, ".git" is shown as well. No wait here,
        // so the button has to work on rows already listed.
        QCOMPARE(topNames(tree()).size(), 5);
    }

    void filterByName()
    {
        put(ws(QStringLiteral("src/main.cpp")));
        put(ws(QStringLiteral("src/MyMainWindow.h")));
        put(ws(QStringLiteral("src/other.cpp")));
        put(ws(QStringLiteral("README.md")));
        QVERIFY(m_workspace->open(m_root).ok);
        makeExplorer();
        // src has to be listed first, so that this test looks at the matching alone. Folders not
        // yet listed are the subject of filterFindsUnopenedFolders().
        waitForRow(ws(QStringLiteral("src/other.cpp")));
        auto *filter = m_explorer->findChild<QLineEdit *>(QStringLiteral("explorerFilter"));
        // Typed with blanks around it and a capital on purpose: the needle is trimmed and its case
        // ignored, so it finds "main.cpp" and "MyMainWindow.h".
        QTest::keyClicks(filter, QStringLiteral("  Main "));
        // src does not match by itself; it stays because of what it holds. README.md has no such
        // content and goes.
        QCOMPARE(topNames(tree()), QStringList{QStringLiteral("src")});
        const QModelIndex src = tree()->model()->index(0, 0, tree()->rootIndex());
        QStringList names;
        for (int row = 0; row < tree()->model()->rowCount(src); ++row)
            names << tree()->model()->index(row, 0, src).data().toString();
        names.sort();
        QCOMPARE(names, (QStringList{QStringLiteral("MyMainWindow.h"), QStringLiteral("main.cpp")}));
    }

    // The filter walks the tree on the pool; a remote closing meanwhile must
    // not free the backend under the walk.
    void filterWalkOutlivesAClosedRemote()
    {
        ReadGate gate;
        // The gate holds folder listings, the call by which the filter's walk reads a remote
        // folder.
        gate.call = HeldCall::List;
        QVERIFY(openHeldRemote(*m_workspace, &gate, QStringLiteral("top.txt"), "kept\n"));
        // Shut only once the tree has listed its root.
        gate.used = true;
        makeExplorer();
        QTRY_VERIFY_WITH_TIMEOUT(topNames(tree()).contains(QStringLiteral("top.txt")), 10000);
        // Armed now: the next listing is held at the gate, and the walk started by the typing
        // below is what asks for it.
        gate.used = false;
        QTest::keyClicks(m_explorer->findChild<QLineEdit *>(QStringLiteral("explorerFilter")), QStringLiteral("top"));
        // Waits until a listing has reached the gate. Closing earlier could miss the moment this
        // test is about.
        QTRY_VERIFY_WITH_TIMEOUT(gate.entered.available() > 0, 10000);
        const HeldClose closed = closeWhileReadHeld(*m_workspace, &gate);
        QVERIFY(closed.entered);
        // The backend has to outlive the close for as long as a read is inside it.
        QVERIFY(!closed.goneDuringRead);
        // Once the read is let go the backend must be freed after all, or keeping it for the walk
        // would have become a leak.
        QTRY_VERIFY_WITH_TIMEOUT(gate.backendGone, 10000);
    }

    // The filter finds names in folders the tree never listed.
    void filterFindsUnopenedFolders_data()
    {
        // The match is what the needle has to bring up. The sibling lies nearby and does not
        // contain the needle, so it must stay out.
        QTest::addColumn<QString>("needle");
        QTest::addColumn<QString>("match");
        QTest::addColumn<QString>("sibling");
        QTest::newRow("a file three folders down") << "DEEP_t" << "a/b/c/deep_target.txt" << "a/b/c/other.txt";
        // Needle and folder differ in case, and the folder itself is the row looked for, not the
        // file in it.
        QTest::newRow("a folder by its name") << "needledir" << "x/y/NeedleDir/inside.txt" << "x/y/plain/z.txt";
        QTest::newRow("a name with a newline and blanks") << "odd" << "m/n/ odd\nname .txt" << "m/n/even.txt";
        QTest::newRow("in a hidden folder once hidden files show")
            << "secret_n" << ".conf/deep/secret_notes.txt" << ".conf/deep/plain.txt";
    }

    void filterFindsUnopenedFolders()
    {
        QFETCH(QString, needle);
        QFETCH(QString, match);
        QFETCH(QString, sibling);
        // The row about a folder is recognised by its file, inside.txt: for
        // "x/y/NeedleDir/inside.txt" the row wanted is x/y/NeedleDir.
        const bool folder = match.endsWith(QLatin1String("/inside.txt"));
        put(ws(match));
        put(ws(sibling));
        put(ws(QStringLiteral("top.txt")));
        QVERIFY(m_workspace->open(m_root).ok);
        makeExplorer();
        QTRY_VERIFY_WITH_TIMEOUT(topNames(tree()).contains(QStringLiteral("top.txt")), 10000);
        auto *proxy = qobject_cast<QSortFilterProxyModel *>(tree()->model());
        auto *model = qobject_cast<WorkspaceTreeModel *>(proxy->sourceModel());
        const QString wanted = folder ? QFileInfo(ws(match)).absolutePath() : ws(match);
        // The model must not know the row yet. Otherwise the test would pass on a filter that
        // merely looks through folders already listed.
        QVERIFY(!model->indexForPath(wanted).isValid());
        QTest::keyClicks(m_explorer->findChild<QLineEdit *>(QStringLiteral("explorerFilter")), needle);
        // Hidden names are switched on after the needle was typed, so the filter has to search
        // again by itself when the button changes.
        if (match.startsWith(QLatin1Char('.'))) {
            for (QToolButton *b : m_explorer->findChildren<QToolButton *>(QStringLiteral("sidePanelIconButton")))
                if (b->text() == QStringLiteral(".*"))
                    b->click();
        }
        QTRY_VERIFY_WITH_TIMEOUT(proxy->mapFromSource(model->indexForPath(wanted)).isValid(), 10000);
        const QModelIndex shown = proxy->mapFromSource(model->indexForPath(wanted));
        // A row in a closed folder has no rectangle. viewIndex() is not used here because it would
        // open the folders, and the filter has to do that itself.
        QTRY_VERIFY_WITH_TIMEOUT(!tree()->visualRect(shown).isEmpty(), 10000);
        // The first part of the path alone, such as "a" for "a/b/c/deep_target.txt"; top.txt is
        // filtered out.
        QCOMPARE(topNames(tree()), QStringList{match.section(QLatin1Char('/'), 0, 0)});
        // Its neighbour that misses the needle stays out.
        QVERIFY(!proxy->mapFromSource(model->indexForPath(ws(sibling))).isValid());
        if (needle == QLatin1String("DEEP_t"))
            QVERIFY(TestShots::save(m_explorer.get(), kArea, QStringLiteral("filter-unopened")));
    }

    void createBar_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("plain name") << QStringLiteral("notes.txt") << true;
        QTest::newRow("slash") << QStringLiteral("src/main.cpp") << false;
        QTest::newRow("backslash") << QStringLiteral("a\\b") << false;
        // A leading dash and, further down, blanks at the ends are legal in file names and are
        // kept, unlike in the filter field, which trims its text.
        QTest::newRow("leading dash") << QStringLiteral("-rf") << true;
        QTest::newRow("blank") << QStringLiteral("   ") << false;
        QTest::newRow("blanks at the ends of the name") << QStringLiteral(" notes.txt ") << true;
    }

    void createBar()
    {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        QVERIFY(m_workspace->open(m_root).ok);
        makeExplorer();
        QSignalSpy activated(m_explorer.get(), &FileExplorerWidget::fileActivated);
        tree()->setFocus();
        // The shortcut is pressed in the tree, so the tree was given the focus first.
        QTest::keyClick(tree(), Qt::Key_N, Qt::ControlModifier);
        auto *bar = m_explorer->findChild<QWidget *>(QStringLiteral("explorerCreateBar"));
        auto *edit = m_explorer->findChild<QLineEdit *>(QStringLiteral("explorerCreateEdit"));
        QVERIFY(bar->isVisible());
        QCOMPARE(edit->text(), QStringLiteral("untitled"));
        // The suggested name is selected so that the typed one replaces it and is not added to it.
        edit->selectAll();
        QTest::keyClicks(edit, name);
        QTest::keyClick(edit, Qt::Key_Return);
        if (accepted) {
            QVERIFY(m_warnings.isEmpty());
            QVERIFY(QFileInfo::exists(ws(name)));
            // The new file is opened right away, and once: the same signal as a double click on a
            // file would send.
            QCOMPARE(activated.count(), 1);
            QCOMPARE(activated.at(0).at(0).toString(), ws(name));
            QVERIFY(!bar->isVisible());
            // The row appears when the folder's change has been read, so becoming the current row
            // may take a moment.
            QTRY_COMPARE_WITH_TIMEOUT(tree()->currentIndex().data(WorkspaceTreeModel::PathRole).toString(),
                                      ws(name), 10000);
        } else {
            QCOMPARE(m_warnings, QStringList{QStringLiteral("New File|Enter a valid name without path separators.")});
            QVERIFY(bar->isVisible());
            // Nothing at all may be left behind: for "src/main.cpp" that includes the folder src.
            QCOMPARE(QDir(m_root).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
            QVERIFY(shot(QStringLiteral("create-bar")));
            // The bar stays open after a refusal so that the name can be corrected; Escape gives
            // up.
            QTest::keyClick(edit, Qt::Key_Escape);
            QVERIFY(!bar->isVisible());
        }
    }

    void copyPasteTwiceKeepsBoth()
    {
        put(ws(QStringLiteral("a.txt")), "alpha");
        QVERIFY(m_workspace->open(m_root).ok);
        makeExplorer();
        select({ws(QStringLiteral("a.txt"))});
        tree()->setFocus();
        QTest::keyClick(tree(), Qt::Key_C, Qt::ControlModifier);
        auto *banner = m_explorer->findChild<QLabel *>(QStringLiteral("explorerClipboardBanner"));
        QVERIFY(banner->isVisible());
        QCOMPARE(banner->text(), QStringLiteral("Copied a.txt — Ctrl+V to paste · Esc to clear"));
        QTest::keyClick(tree(), Qt::Key_V, Qt::ControlModifier);
        // The second paste finds "a copy.txt" already there and counts on to "a copy 2.txt"; both
        // additions go before the file's ending.
        QTest::keyClick(tree(), Qt::Key_V, Qt::ControlModifier);
        QVERIFY2(m_warnings.isEmpty(), qPrintable(m_warnings.join(QLatin1Char('\n'))));
        QVERIFY(QFileInfo::exists(ws(QStringLiteral("a copy.txt"))));
        QVERIFY(QFileInfo::exists(ws(QStringLiteral("a copy 2.txt"))));
        // A copied file can be pasted again and again, so the banner stays until Escape. A cut
        // ends with its first paste, as cutPasteMoves() shows.
        QVERIFY(banner->isVisible());
        QTest::keyClick(tree(), Qt::Key_Escape);
        QVERIFY(!banner->isVisible());
    }

    // In the window the Edit menu binds Ctrl+C, Ctrl+X and Ctrl+V too; with
    // the focus in the tree the explorer's own clipboard answers them.
    void clipboardKeysBeatTheWindowsEditMenu()
    {
        put(ws(QStringLiteral("a.txt")), "alpha");
        QVERIFY(QDir().mkpath(ws(QStringLiteral("dest"))));
        QVERIFY(m_workspace->open(m_root).ok);
        makeExplorer();
        // Brings the Edit menu's shortcuts into the explorer's window. The explorer is its parent
        // and frees it; no services are needed for the keys to compete.
        auto *bar = new TopBar(UiServices{}, m_explorer.get());
        bar->show();
        // Shortcuts are matched in the active window, so being on screen is not enough for this
        // test.
        QVERIFY(QTest::qWaitForWindowActive(m_explorer.get()));
        select({ws(QStringLiteral("a.txt"))});
        tree()->setFocus();
        QTRY_VERIFY(tree()->hasFocus());
        auto *banner = m_explorer->findChild<QLabel *>(QStringLiteral("explorerClipboardBanner"));
        // Two matching shortcuts on one key are ambiguous to Qt, and neither would run as usual.
        // The banner appearing shows that the tree's own one was taken.
        QTest::keySequence(tree(), QKeySequence(QKeySequence::Copy));
        QTRY_VERIFY(banner->isVisible());
        QCOMPARE(banner->text(), QStringLiteral("Copied a.txt — Ctrl+V to paste · Esc to clear"));
        QTest::keySequence(tree(), QKeySequence(QKeySequence::Paste));
        QTRY_VERIFY(QFileInfo::exists(ws(QStringLiteral("a copy.txt"))));
        select({ws(QStringLiteral("a copy.txt"))});
        QTest::keySequence(tree(), QKeySequence(QKeySequence::Cut));
        QVERIFY(m_explorer->clipboardCut());
        // With a folder selected, the paste goes into that folder and not into the project folder.
        select({ws(QStringLiteral("dest"))});
        QTest::keySequence(tree(), QKeySequence(QKeySequence::Paste));
        QTRY_VERIFY(QFileInfo::exists(ws(QStringLiteral("dest/a copy.txt"))));
        QVERIFY(!QFileInfo::exists(ws(QStringLiteral("a copy.txt"))));
        QVERIFY2(m_warnings.isEmpty(), qPrintable(m_warnings.join(QLatin1Char('\n'))));
    }

    void cutPasteMoves()
    {
        put(ws(QStringLiteral("a.txt")), "alpha");
        QVERIFY(QDir().mkpath(ws(QStringLiteral("dest"))));
        QVERIFY(m_workspace->open(m_root).ok);
        makeExplorer();
        select({ws(QStringLiteral("a.txt"))});
        tree()->setFocus();
        QTest::keyClick(tree(), Qt::Key_X, Qt::ControlModifier);
        QVERIFY(m_explorer->clipboardCut());
        QVERIFY(shot(QStringLiteral("cut-style")));
        select({ws(QStringLiteral("dest"))});
        QTest::keyClick(tree(), Qt::Key_V, Qt::ControlModifier);
        QVERIFY(QFileInfo::exists(ws(QStringLiteral("dest/a.txt"))));
        QVERIFY(!QFileInfo::exists(ws(QStringLiteral("a.txt"))));
        // The clipboard is empty after a cut was pasted; its paths name files that have moved
        // away, so a second paste would have nothing to find.
        QVERIFY(m_explorer->clipboardPaths().isEmpty());
    }

    void deleteAsksFirst()
    {
        put(ws(QStringLiteral("one.txt")));
        put(ws(QStringLiteral("two.txt")));
        put(ws(QStringLiteral("three.txt")));
        QVERIFY(m_workspace->open(m_root).ok);
        makeExplorer();
        select({ws(QStringLiteral("one.txt")), ws(QStringLiteral("two.txt")), ws(QStringLiteral("three.txt"))});
        tree()->setFocus();
        // Refused at first: the questions can be read, and the files must still be there
        // afterwards.
        m_answer = false;
        QTest::keyClick(tree(), Qt::Key_Delete, Qt::ShiftModifier);
        // Shift asks about a deletion for good, with the number of files and not their names.
        QCOMPARE(m_questions,
                 QStringList{QStringLiteral("Delete Permanently|Permanently delete 3 items? This cannot be undone.")});
        QVERIFY(QFileInfo::exists(ws(QStringLiteral("two.txt"))));
        // This desktop's word for where deleted files go.
        QTest::keyClick(tree(), Qt::Key_Delete);
        // value() gives an empty string if no second question came, so the comparison fails
        // without reading past the list's end.
        QCOMPARE(m_questions.value(1), QStringLiteral("Delete|Move 3 items to the Trash?"));
        // For a single file the question names it instead of counting.
        select({ws(QStringLiteral("two.txt"))});
        QTest::keyClick(tree(), Qt::Key_Delete);
        QCOMPARE(m_questions.value(2), QStringLiteral("Delete|Move “two.txt” to the Trash?"));
        select({ws(QStringLiteral("one.txt")), ws(QStringLiteral("two.txt")), ws(QStringLiteral("three.txt"))});
        // Agreed to for the permanent deletion alone. The two questions about the Trash were
        // answered with no, so the test leaves nothing in the user's Trash.
        m_answer = true;
        QTest::keyClick(tree(), Qt::Key_Delete, Qt::ShiftModifier);
        QVERIFY(!QFileInfo::exists(ws(QStringLiteral("one.txt"))));
        QVERIFY(!QFileInfo::exists(ws(QStringLiteral("two.txt"))));
        QVERIFY(!QFileInfo::exists(ws(QStringLiteral("three.txt"))));
    }

    void renameToExistingNameLosesNothing()
    {
        put(ws(QStringLiteral("a.txt")), "alpha");
        put(ws(QStringLiteral("b.txt")), "beta");
        QVERIFY(m_workspace->open(m_root).ok);
        makeExplorer();
        waitForRow(ws(QStringLiteral("a.txt")));
        auto *proxy = qobject_cast<QSortFilterProxyModel *>(tree()->model());
        auto *model = qobject_cast<WorkspaceTreeModel *>(proxy->sourceModel());
        // Calls the model directly, without the editing field;
        // refusedRenameSaysWhyAndKeepsTheField() covers the field. False means that the rename was
        // refused.
        QVERIFY(!model->setData(model->indexForPath(ws(QStringLiteral("a.txt"))), QStringLiteral("b.txt")));
        QFile a(ws(QStringLiteral("a.txt")));
        QFile b(ws(QStringLiteral("b.txt")));
        QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        // Both contents are checked, since a rename that replaces its target would lose "beta"
        // although a file b.txt is still there.
        QCOMPARE(a.readAll(), QByteArray("alpha"));
        QCOMPARE(b.readAll(), QByteArray("beta"));
        // The name is a name and not a path: this one would move the file out of the project
        // folder.
        QVERIFY(!model->setData(model->indexForPath(ws(QStringLiteral("a.txt"))), QStringLiteral("../x.txt")));
        QVERIFY(!model->setData(model->indexForPath(ws(QStringLiteral("a.txt"))), QStringLiteral("  ")));
        // Blanks at the ends belong to the name: beside b.txt, " b.txt " is another file.
        QVERIFY(model->setData(model->indexForPath(ws(QStringLiteral("a.txt"))), QStringLiteral(" b.txt ")));
        // The content "alpha" has moved along, and b.txt still holds its own.
        QCOMPARE(readAll(ws(QStringLiteral(" b.txt "))), QByteArray("alpha"));
        QCOMPARE(readAll(ws(QStringLiteral("b.txt"))), QByteArray("beta"));
        QVERIFY(!QFileInfo::exists(ws(QStringLiteral("a.txt"))));
    }

    void refusedRenameSaysWhyAndKeepsTheField_data()
    {
        // The warnings are compared word for word, title included, so the user learns which rule
        // the name broke.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a name in the folder above")
            << "../escaped.txt"
            << "Rename|Cannot rename “a.txt” to “../escaped.txt”: a name cannot hold / or \\. To move it, drag it to "
               "another folder.";
        QTest::newRow("an existing name")
            << "b.txt" << "Rename|Cannot rename “a.txt” to “b.txt”: Destination already exists";
        QTest::newRow("blanks alone") << "   " << "Rename|Cannot rename “a.txt”: a name cannot be blank.";
    }

    // F2, a name that cannot be, Return: the reason is told and the field
    // stays, holding what was typed; Escape leaves the file as it was.
    void refusedRenameSaysWhyAndKeepsTheField()
    {
        QFETCH(QString, typed);
        QFETCH(QString, reason);
        put(ws(QStringLiteral("a.txt")), "alpha");
        put(ws(QStringLiteral("b.txt")), "beta");
        QVERIFY(m_workspace->open(m_root).ok);
        makeExplorer();
        waitForRow(ws(QStringLiteral("a.txt")));
        select({ws(QStringLiteral("a.txt"))});
        tree()->setFocus();
        QTest::keyClick(tree(), Qt::Key_F2);
        QLineEdit *field = nullptr;
        // The view makes the field when editing begins, as a child of its viewport, so it is
        // looked for until it is there and visible.
        QTRY_VERIFY_WITH_TIMEOUT((field = tree()->viewport()->findChild<QLineEdit *>()) && field->isVisible(), 10000);
        field->selectAll();
        QTest::keyClicks(field, typed);
        QTest::keyClick(field, Qt::Key_Return);
        // Compared as a whole list, so a reason told twice would fail as well.
        QTRY_COMPARE_WITH_TIMEOUT(m_warnings, QStringList{reason}, 10000);
        // Looked up again: after the refusal the field may be a new one, and the old pointer would
        // then be stale.
        QTRY_VERIFY_WITH_TIMEOUT((field = tree()->viewport()->findChild<QLineEdit *>()) && field->isVisible(), 10000);
        // The typed text and not the old name, so the user can correct it instead of typing it
        // again.
        QCOMPARE(field->text(), typed);
        QVERIFY(field->hasFocus());
        TestShots::settle();
        QVERIFY(TestShots::save(m_explorer.get(), kArea, QStringLiteral("rename-refused-") + QTest::currentDataTag()));
        // The guarded pointer turns null when the field is deleted, so the wait below can ask
        // about it whether the view hides or frees it.
        const QPointer<QLineEdit> open(field);
        QTest::keyClick(field, Qt::Key_Escape);
        QTRY_VERIFY(!open || !open->isVisible());
        QCOMPARE(readAll(ws(QStringLiteral("a.txt"))), QByteArray("alpha"));
        QCOMPARE(readAll(ws(QStringLiteral("b.txt"))), QByteArray("beta"));
        // Relative to the project folder this is its parent, the temporary folder, where the
        // refused name would have put the file.
        QVERIFY(!QFileInfo::exists(QDir(m_root).filePath(QStringLiteral("../escaped.txt"))));
        // Leaving with Escape does not try the name once more, so no second warning comes.
        QCOMPARE(m_warnings.size(), 1);
    }

    // A bidirectional override cannot turn report<U+202E>txt.sh into
    // "reporths.txt": the row shows the control's bytes.
    void bidiControlsInNamesShowVisibly()
    {
        const QString name = QStringLiteral("report") + QChar(0x202E) + QStringLiteral("txt.sh");
        put(ws(name), "echo hi");
        QVERIFY(m_workspace->open(m_root).ok);
        makeExplorer();
        waitForRow(ws(name));
        const QModelIndex row = viewIndex(ws(name));
        // U+202E is the three bytes e2 80 ae in UTF-8, and each is written out as \x and two
        // digits. Just the display changes: the row is still found by the real name above.
        QCOMPARE(row.data(Qt::DisplayRole).toString(), QStringLiteral("report\\xe2\\x80\\xaetxt.sh"));
        TestShots::settle();
        QVERIFY(TestShots::save(m_explorer.get(), kArea, QStringLiteral("bidi-override-name")));
    }

    // The inline rename field holds its name whole within the row.
    void renameFieldFitsRow_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void renameFieldFitsRow()
    {
        QFETCH(bool, dark);
        // Replaces the light theme that init() set; the next run sets it again.
        m_theme->applyResolvedTheme(dark ? ThemeManager::ResolvedTheme::Dark : ThemeManager::ResolvedTheme::Light);
        put(ws(QStringLiteral("src/inner.txt")));
        put(ws(QStringLiteral("notes.txt")));
        QVERIFY(m_workspace->open(m_root).ok);
        makeExplorer();
        // A nested row, so the indent takes some of the width the field has.
        const QModelIndex row = viewIndex(ws(QStringLiteral("src/inner.txt")));
        select({ws(QStringLiteral("src/inner.txt"))});
        tree()->setFocus();
        QTest::keyClick(tree(), Qt::Key_F2);
        QLineEdit *field = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((field = tree()->viewport()->findChild<QLineEdit *>()) && field->isVisible(), 10000);
        TestShots::settle();
        const QRect cell = tree()->visualRect(row);
        const QRect box = field->geometry();
        // The field must not reach over the rows above and below. The message gives both spans, to
        // show by how much it does.
        QVERIFY2(box.top() >= cell.top() && box.bottom() <= cell.bottom(),
                 qPrintable(QStringLiteral("field %1..%2, row %3..%4").arg(box.top()).arg(box.bottom()).arg(cell.top()).arg(cell.bottom())));
        // Describes the field to the style the way a line edit does, so that the style can say
        // where the text goes once frame and padding are taken off.
        QStyleOptionFrame frame;
        frame.initFrom(field);
        frame.rect = field->rect();
        frame.lineWidth = field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, field);
        frame.midLineWidth = 0;
        frame.state |= QStyle::State_Sunken;
        const QRect text = field->style()->subElementRect(QStyle::SE_LineEditContents, &frame, field);
        // Fitting into the row is not enough: a field squeezed to the row's height could cut off
        // the tops and tails of its letters.
        QVERIFY2(text.height() >= field->fontMetrics().height(),
                 qPrintable(QStringLiteral("text %1 high, font %2").arg(text.height()).arg(field->fontMetrics().height())));
        QVERIFY(text.width() >= field->fontMetrics().horizontalAdvance(field->text()));
        // The field has to run on to the right edge, with up to 8 pixels to spare, to leave room
        // for a longer name: in a viewport 300 wide its right side must be at 292 or beyond.
        QVERIFY(box.right() >= tree()->viewport()->width() - 8);
        QVERIFY(TestShots::save(m_explorer.get(), kArea, QStringLiteral("rename-field-") + (dark ? "dark" : "light")));
        // Closes the editor without a rename before the widget is taken down.
        QTest::keyClick(field, Qt::Key_Escape);
    }

    void enterOpensFileAndTogglesFolder()
    {
        put(ws(QStringLiteral("dir/inner.txt")));
        put(ws(QStringLiteral("file.txt")));
        QVERIFY(m_workspace->open(m_root).ok);
        makeExplorer();
        QSignalSpy activated(m_explorer.get(), &FileExplorerWidget::fileActivated);
        select({ws(QStringLiteral("file.txt"))});
        tree()->setFocus();
        QTest::keyClick(tree(), Qt::Key_Return);
        QCOMPARE(activated.count(), 1);
        QCOMPARE(activated.at(0).at(0).toString(), ws(QStringLiteral("file.txt")));
        select({ws(QStringLiteral("dir"))});
        QTest::keyClick(tree(), Qt::Key_Return);
        // The same key opens a folder in the tree. The count stays at 1 below, so a folder is not
        // reported as an opened file.
        QVERIFY(tree()->isExpanded(tree()->currentIndex()));
        QCOMPARE(activated.count(), 1);
    }

    void namesNotUtf8ShowTheirBytes_data()
    {
        QTest::addColumn<bool>("remote");
        QTest::newRow("local") << false;
        QTest::newRow("remote host") << true;
    }

    // A name that is not UTF-8 shows its bytes as \xNN beside one really
    // named U+FFFD, and opens as itself.
    void namesNotUtf8ShowTheirBytes()
    {
        QFETCH(bool, remote);
        // Writes through the system calls because the exact bytes of the name matter, and QFile
        // would have to encode them from a QString. Returns false if the file cannot be opened or
        // is written short, and closes it in both cases.
        const auto putRaw = [](const QByteArray &path, const QByteArray &bytes) {
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const bool written = fd >= 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
            if (fd >= 0)
                ::close(fd);
            return written;
        };
        const QByteArray root = m_root.toUtf8();
        // The byte ff cannot occur in UTF-8, so this name has no decoding at all.
        QVERIFY(putRaw(root + "/\xff.txt", "raw"));
        // ef bf bd is the proper encoding of U+FFFD, the sign that decoders put in place of bad
        // bytes. A plain decoding would give both files the same name and mix them up.
        QVERIFY(putRaw(root + "/\xef\xbf\xbd.txt", "replacement"));
        // A folder with such a name, to check that paths through it still work.
        QCOMPARE(::mkdir((root + "/d\xfe").constData(), 0755), 0);
        QVERIFY(putRaw(root + "/d\xfe/inner.txt", "inside"));
        // Qt's removal of the folder would miss names that are not UTF-8.
        const auto unlinkRaw = qScopeGuard([&root] {
            ::unlink((root + "/\xff.txt").constData());
            ::unlink((root + "/d\xfe/inner.txt").constData());
            ::rmdir((root + "/d\xfe").constData());
        });
        if (remote)
            openRemote();
        else
            QVERIFY(m_workspace->open(m_root).ok);
        makeExplorer();
        // A byte that cannot be decoded travels in the string as a lone surrogate, 0xDC00 plus the
        // byte: ff becomes U+DCFF and fe becomes U+DCFE. Proper text has no lone surrogates, so
        // the byte can be told and turned back.
        const QString rawFile = ws(QString(QChar(char16_t(0xDCFF))) + QStringLiteral(".txt"));
        const QString rawFolder = ws(QStringLiteral("d") + QChar(char16_t(0xDCFE)));
        QCOMPARE(viewIndex(rawFile).data(Qt::DisplayRole).toString(), QStringLiteral("\\xff.txt"));
        // The file really named U+FFFD shows that character and no bytes, so the two rows can be
        // told apart.
        QCOMPARE(viewIndex(ws(QStringLiteral("\ufffd.txt"))).data(Qt::DisplayRole).toString(),
                 QStringLiteral("\ufffd.txt"));
        QCOMPARE(viewIndex(rawFolder).data(Qt::DisplayRole).toString(), QStringLiteral("d\\xfe"));
        QVERIFY(viewIndex(rawFile).data(Qt::ToolTipRole).toString().endsWith(QStringLiteral("/\\xff.txt")));
        // The file inside has an ordinary name; what is tested is that its folder can be listed
        // and opened.
        const QModelIndex inner = viewIndex(rawFolder + QStringLiteral("/inner.txt"));
        QCOMPARE(inner.data(Qt::DisplayRole).toString(), QStringLiteral("inner.txt"));
        QSignalSpy activated(m_explorer.get(), &FileExplorerWidget::fileActivated);
        select({rawFile});
        tree()->setFocus();
        QTest::keyClick(tree(), Qt::Key_Return);
        QCOMPARE(activated.count(), 1);
        // The signal carries the string with the surrogate and not the text shown. "\xff.txt" as
        // displayed would name another file.
        QCOMPARE(activated.at(0).at(0).toString(), rawFile);
        TestShots::settle();
        QVERIFY(shot(remote ? QStringLiteral("names-not-utf8-remote") : QStringLiteral("names-not-utf8-local")));
    }

    void revealDeepPath()
    {
        put(ws(QStringLiteral("a/b/c/deep.txt")));
        QVERIFY(m_workspace->open(m_root).ok);
        makeExplorer();
        // None of the three folders has been opened by the test, so the widget has to list one
        // after the other; the call may return before that is done, hence the wait below.
        m_explorer->revealPath(ws(QStringLiteral("a/b/c/deep.txt")));
        QTRY_COMPARE_WITH_TIMEOUT(tree()->currentIndex().data(WorkspaceTreeModel::PathRole).toString(),
                                  ws(QStringLiteral("a/b/c/deep.txt")), 10000);
    }

    void fileFromAnotherProgramIsCopiedIn()
    {
        QTemporaryDir outside(TestEnv::root() + QStringLiteral("/outXXXXXX"));
        put(outside.filePath(QStringLiteral("report.txt")), "mine");
        put(outside.filePath(QStringLiteral("folder/inner.txt")), "inner");
        // A link that leads out of the dropped folder. It is left behind, as checked below, so the
        // copy does not point to files outside.
        QVERIFY(QFile::link(QStringLiteral("/etc/hostname"), outside.filePath(QStringLiteral("folder/link"))));
        // The same name already exists in the project, so the dropped file has to take another.
        put(ws(QStringLiteral("report.txt")), "already here");
        QVERIFY(m_workspace->open(m_root).ok);
        makeExplorer();
        // Given as plain paths with the project folder as target. The false at the end goes with
        // copying: the source is still there afterwards.
        m_explorer->handleDrop({outside.filePath(QStringLiteral("report.txt")), outside.filePath(QStringLiteral("folder"))},
                               m_root, false);
        // Nothing is said about the skipped link or the changed name; both are handled quietly.
        QVERIFY2(m_warnings.isEmpty(), qPrintable(m_warnings.join(QLatin1Char('\n'))));
        QFile copy(ws(QStringLiteral("report copy.txt")));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), QByteArray("mine"));
        QVERIFY(QFileInfo::exists(outside.filePath(QStringLiteral("report.txt")))); // copied, not moved
        QVERIFY(QFileInfo::exists(ws(QStringLiteral("folder/inner.txt"))));
        QVERIFY(!QFileInfo::exists(ws(QStringLiteral("folder/link"))));
        QFile original(ws(QStringLiteral("report.txt")));
        QVERIFY(original.open(QIODevice::ReadOnly));
        // The file that was there first keeps its name and its content.
        QCOMPARE(original.readAll(), QByteArray("already here"));
    }

    void dropFromAnotherWorkspaceIsNotTakenAsOurs()
    {
        QMimeData mime;
        // The paths travel with the workspace they belong to. The same absolute path names another
        // file on another machine, so it must not be read without that.
        setExplorerMimePaths(&mime, QStringLiteral("ssh://host/ws"), {QStringLiteral("/etc/passwd")});
        // Another workspace gets nothing at all, instead of a path that happens to exist there
        // too.
        QVERIFY(explorerMimePaths(&mime, QStringLiteral("file:///other")).isEmpty());
        QCOMPARE(explorerMimePaths(&mime, QStringLiteral("ssh://host/ws")), QStringList{QStringLiteral("/etc/passwd")});
    }


    // Every way the tree changes, with the model tester on the tree model and
    // on the filter, and a screen reader reading the rows at once, before the
    // view lays itself out again: the reader reads the view's own list of
    // rows. A layout change of the filter frees all of its rows under that
    // list, and the reader, or the next change, then reads freed memory. A
    // live language switch follows each change, as the window's does.
    void everyChangeKeepsTheTreesRowsAlive_data()
    {
        // The first column chooses the branch in the test. The other two name the rows that have
        // to appear in and vanish from what is heard.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QStringList>("added");
        QTest::addColumn<QStringList>("gone");
        const QStringList none;
        QTest::newRow("file written") << QStringLiteral("write") << QStringList{QStringLiteral("spoken.txt")} << none;
        QTest::newRow("file removed") << QStringLiteral("remove") << none << QStringList{QStringLiteral("notes.txt")};
        QTest::newRow("file renamed") << QStringLiteral("rename") << QStringList{QStringLiteral("app.cpp")}
                                      << QStringList{QStringLiteral("main.cpp")};
        // Refresh lists the folder anew, its open folders shut.
        QTest::newRow("refreshed") << QStringLiteral("refresh") << none
                                   << QStringList{QStringLiteral("readme.md"), QStringLiteral("lib"),
                                                  QStringLiteral("util.cpp"), QStringLiteral("main.cpp")};
        QTest::newRow("language switched") << QStringLiteral("language") << none << none;
        QTest::newRow("hidden shown") << QStringLiteral("hidden")
                                      << QStringList{QStringLiteral(".env"), QStringLiteral(".git")} << none;
        // src and lib are not in the list of lost rows, because they lead to util.cpp, which
        // matches.
        QTest::newRow("name filtered") << QStringLiteral("filter") << none
                                       << QStringList{QStringLiteral("docs"), QStringLiteral("readme.md"),
                                                      QStringLiteral("main.cpp"), QStringLiteral("notes.txt")};
        QTest::newRow("git status") << QStringLiteral("git") << none << none;
        QTest::newRow("cut") << QStringLiteral("cut") << none << none;
    }

    void everyChangeKeepsTheTreesRowsAlive()
    {
        QFETCH(QString, change);
        QFETCH(QStringList, added);
        QFETCH(QStringList, gone);
        // Content with a line break, as git will track these files. Names and depth give rows on
        // three levels.
        for (const QString &rel : {QStringLiteral("docs/readme.md"), QStringLiteral("src/main.cpp"),
                                   QStringLiteral("src/lib/util.cpp"), QStringLiteral("notes.txt"), QStringLiteral(".env")})
            put(ws(rel), "one\n");
        GitFixture::git(m_root, {QStringLiteral("init"), QStringLiteral("-q")});
        GitFixture::git(m_root, {QStringLiteral("add"), QStringLiteral(".")});
        GitFixture::git(m_root, {QStringLiteral("commit"), QStringLiteral("-qm"), QStringLiteral("base")});
        QVERIFY(m_workspace->open(m_root).ok);
        m_git = std::make_unique<GitService>(m_workspace.get(), m_bus.get());
        QVERIFY(m_git->refreshBlocking(20000));
        makeExplorer();
        // Opens docs, src and lib, so the changes meet rows that have rows below them.
        for (const QString &rel : {QStringLiteral("docs/readme.md"), QStringLiteral("src/lib/util.cpp")})
            viewIndex(ws(rel));
        // The file that one row removes and another cuts.
        select({ws(QStringLiteral("notes.txt"))});
        auto *proxy = qobject_cast<QSortFilterProxyModel *>(tree()->model());
        auto *model = proxy->sourceModel();
        // The testers check the models' rules at each signal from here on. They are made after the
        // first listing, so they watch the change itself.
        QAbstractItemModelTester modelTester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QAbstractItemModelTester proxyTester(proxy, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Counts the announcements of a new layout; the last line of this test expects none.
        QSignalSpy relaidOut(proxy, &QAbstractItemModel::layoutAboutToBeChanged);

        QStringList shown{QStringLiteral("docs"), QStringLiteral("readme.md"), QStringLiteral("src"),
                          QStringLiteral("lib"),  QStringLiteral("util.cpp"),  QStringLiteral("main.cpp"),
                          QStringLiteral("notes.txt")};
        const auto heard = [this] { return heardRows(); };
        const QStringList before = heard();
        // The starting point has to be right, or the comparisons after the change would prove
        // little.
        QCOMPARE(before, [&] { QStringList s = shown; s.sort(); return s; }());
        // Right after a change, old rows may still be there and new ones may be missing or
        // present. Names from either state are fine; any other text means that the reader met a
        // row that no longer exists.
        QStringList known = shown + added;

        if (change == QLatin1String("write"))
            put(ws(QStringLiteral("spoken.txt")), "said\n");
        else if (change == QLatin1String("remove"))
            QVERIFY(QFile::remove(ws(QStringLiteral("notes.txt"))));
        else if (change == QLatin1String("rename"))
            QVERIFY(QFile::rename(ws(QStringLiteral("src/main.cpp")), ws(QStringLiteral("src/app.cpp"))));
        else if (change == QLatin1String("refresh"))
            m_explorer->refreshTree();
        else if (change == QLatin1String("language"))
            m_explorer->retranslateUi();
        else if (change == QLatin1String("hidden"))
            explorerHeaderButton(m_explorer.get(), QStringLiteral(".*"))->click();
        else if (change == QLatin1String("filter"))
            m_explorer->findChild<QLineEdit *>(QStringLiteral("explorerFilter"))->setText(QStringLiteral("util"));
        else if (change == QLatin1String("git")) {
            // Changes a tracked file, so its row takes a colour while the names stay the same.
            put(ws(QStringLiteral("src/lib/util.cpp")), "two\n");
            QVERIFY(m_git->refreshBlocking(20000));
        } else if (change == QLatin1String("cut"))
            m_explorer->copySelected(true);
        const auto allKnown = [&](const QStringList &names) {
            for (const QString &name : names) {
                if (!known.contains(name))
                    return false;
            }
            return true;
        };
        // Read at once, and again after the language switch that follows.
        QVERIFY2(allKnown(heard()), qPrintable(heard().join(QLatin1Char(','))));
        // Comes at once, before waiting, so the switch meets a tree that may still be in the
        // middle of the change.
        m_explorer->retranslateUi();
        QVERIFY2(allKnown(heard()), qPrintable(heard().join(QLatin1Char(','))));

        shown += added;
        for (const QString &name : gone)
            shown.removeAll(name);
        shown.sort();
        // Now the exact rows are expected. They are joined into one text so that a failure prints
        // both lists in full.
        QTRY_COMPARE_WITH_TIMEOUT(heard().join(QLatin1Char(',')), shown.join(QLatin1Char(',')), 10000);
        // The files on disk moved rows in and out; nothing was laid out anew.
        QCOMPARE(relaidOut.size(), 0);
    }

    // The tree follows the disk through changes of many rows at once, a
    // row changing kind, odd names, links, a name filter or hidden files
    // in force, with the model testers failing hard, a screen reader
    // reading at once and after the live language switch that follows,
    // and the open folders, the selection and the current row kept.
    void treeFollowsTheDiskThroughEveryChange_data()
    {
        // `selected` names a row that the change leaves in place, as it must still be selected and
        // current at the end. Rows that replace or rename notes.txt select util.cpp instead.
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("remote");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QStringList>("added");
        QTest::addColumn<QStringList>("gone");
        const QStringList none;
        const QString notes = QStringLiteral("notes.txt");
        const QString util = QStringLiteral("src/lib/util.cpp");
        // All that is heard of src while it and lib are open; removing or renaming src takes these
        // four names away together.
        const QStringList srcRows{QStringLiteral("src"), QStringLiteral("lib"), QStringLiteral("util.cpp"),
                                  QStringLiteral("main.cpp")};
        QTest::newRow("open folder replaced by a file")
            << QStringLiteral("dirToFile") << false << notes << none << QStringList{QStringLiteral("readme.md")};
        QTest::newRow("open folder replaced by a file and back")
            << QStringLiteral("dirToFileAndBack") << false << notes << QStringList{QStringLiteral("other.md")}
            << QStringList{QStringLiteral("readme.md")};
        QTest::newRow("open folder replaced by a file and back, host")
            << QStringLiteral("dirToFileAndBack") << true << notes << QStringList{QStringLiteral("other.md")}
            << QStringList{QStringLiteral("readme.md")};
        QTest::newRow("open folder removed and made again")
            << QStringLiteral("dirAgain") << false << notes << QStringList{QStringLiteral("other.md")}
            << QStringList{QStringLiteral("readme.md")};
        // notes.txt stays in the list under the same name, now as a folder, so just the file in it
        // counts as added.
        QTest::newRow("file replaced by a folder") << QStringLiteral("fileToDir") << false << util
                                                   << QStringList{QStringLiteral("inner.txt")} << none;
        QTest::newRow("open folder removed with all in it") << QStringLiteral("rmOpen") << false << notes << none << srcRows;
        QTest::newRow("open folder removed with all in it, host")
            << QStringLiteral("rmOpen") << true << notes << none << srcRows;
        QTest::newRow("open folder renamed") << QStringLiteral("renameOpen") << false << notes
                                             << QStringList{QStringLiteral("source")} << srcRows;
        QTest::newRow("name changed in case only") << QStringLiteral("caseRename") << false << util
                                                   << QStringList{QStringLiteral("Notes.txt")} << QStringList{notes};
        // The long name has 200 characters, below the limit of 255 bytes that common file systems
        // have.
        QTest::newRow("blanks at the ends, unicode, a long name")
            << QStringLiteral("oddNames") << false << notes
            << QStringList{QStringLiteral(" lead.txt"), QStringLiteral("trail.txt "),
                           QStringLiteral("\u00fcn\u00ef \u20ac \u65e5\u672c.txt"), QString(200, QLatin1Char('n'))}
            << none;
        QTest::newRow("links to a file, a folder, a loop, nowhere")
            << QStringLiteral("links") << false << notes
            << QStringList{QStringLiteral("to-file"), QStringLiteral("to-folder"), QStringLiteral("loop"),
                           QStringLiteral("dangling")}
            << none;
        QStringList many;
        // Padded to three digits: 7 gives "f007.txt", and the names run from f000.txt to f399.txt.
        for (int i = 0; i < 400; ++i)
            many << QStringLiteral("f%1.txt").arg(i, 3, 10, QLatin1Char('0'));
        QTest::newRow("hundreds of files at once") << QStringLiteral("many") << false << notes << many << none;
        QTest::newRow("hundreds of files at once, host") << QStringLiteral("many") << true << notes << many << none;
        // Written the moment its folder was opened, before a host watched it.
        QTest::newRow("file written as its folder opens, host")
            << QStringLiteral("many") << true << notes << QStringList{QStringLiteral("one.txt")} << none;
        // Just "gen" is heard of the new branch's files: the folder arrives closed, so the sixty
        // files in it have no rows yet.
        QTest::newRow("another branch checked out")
            << QStringLiteral("checkout") << false << notes << QStringList{QStringLiteral("gen")}
            << QStringList{QStringLiteral("docs"), QStringLiteral("readme.md")};
        // The test also writes a file that does not match, other.txt. It is not listed here, so
        // hearing it would fail.
        QTest::newRow("files written under a name filter")
            << QStringLiteral("filterWrite") << false << util << QStringList{QStringLiteral("util2.cpp")}
            << QStringList{QStringLiteral("docs"), QStringLiteral("readme.md"), QStringLiteral("main.cpp"), notes,
                           QStringLiteral("tools")};
        // Nothing is added or gone compared with the usual rows: the hidden names are shown before
        // the change, and the change hides them again.
        QTest::newRow("hidden hidden while a hidden folder is open")
            << QStringLiteral("hideOpen") << false << notes << none << none;
        // The new .gitignore is a dot name and gets no row, and an ignored file keeps its own.
        QTest::newRow("git ignores a file") << QStringLiteral("gitignore") << false << notes << none << none;
        QTest::newRow("git status while a folder lists")
            << QStringLiteral("gitWhileListing") << false << notes << QStringList{QStringLiteral("x.sh")} << none;
    }

    void treeFollowsTheDiskThroughEveryChange()
    {
        QFETCH(QString, change);
        QFETCH(bool, remote);
        QFETCH(QString, selected);
        QFETCH(QStringList, added);
        QFETCH(QStringList, gone);
        // tools is there to stay closed at first, and .config to give hideOpen a hidden folder
        // with something in it.
        for (const QString &rel : {QStringLiteral("docs/readme.md"), QStringLiteral("src/main.cpp"),
                                   QStringLiteral("src/lib/util.cpp"), QStringLiteral("notes.txt"),
                                   QStringLiteral("tools/x.sh"), QStringLiteral(".env"), QStringLiteral(".config/a.txt")})
            put(ws(rel), "one\n");
        // The branch is named here because the checkout case goes back to "main" by name.
        GitFixture::git(m_root, {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("main")});
        GitFixture::git(m_root, {QStringLiteral("add"), QStringLiteral(".")});
        GitFixture::git(m_root, {QStringLiteral("commit"), QStringLiteral("-qm"), QStringLiteral("base")});
        // Prepares the second branch ahead of time: docs gone and sixty files new. The later
        // checkout then changes many rows with one command.
        if (change == QLatin1String("checkout")) {
            GitFixture::git(m_root, {QStringLiteral("checkout"), QStringLiteral("-qb"), QStringLiteral("other")});
            GitFixture::git(m_root, {QStringLiteral("rm"), QStringLiteral("-rq"), QStringLiteral("docs")});
            for (int i = 0; i < 60; ++i)
                put(ws(QStringLiteral("src/gen/g%1.cpp").arg(i)), "gen\n");
            GitFixture::git(m_root, {QStringLiteral("add"), QStringLiteral(".")});
            GitFixture::git(m_root, {QStringLiteral("commit"), QStringLiteral("-qm"), QStringLiteral("other")});
            GitFixture::git(m_root, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("main")});
            // Back on main the generated folder must be gone, or the later checkout would have
            // nothing to add.
            QVERIFY(!QFileInfo::exists(ws(QStringLiteral("src/gen"))));
        }
        if (remote) {
            openRemote();
        } else {
            QVERIFY(m_workspace->open(m_root).ok);
            // Made for local workspaces alone; the remote rows run without a git service.
            m_git = std::make_unique<GitService>(m_workspace.get(), m_bus.get());
            QVERIFY(m_git->refreshBlocking(20000));
        }
        makeExplorer();
        auto *proxy = qobject_cast<QSortFilterProxyModel *>(tree()->model());
        auto *model = qobject_cast<WorkspaceTreeModel *>(proxy->sourceModel());
        // Leaves docs, src and lib open. The two rows that end with "dirAgain" or "rmOpen" need an
        // open folder, not just a listed one.
        for (const QString &rel : {QStringLiteral("docs/readme.md"), QStringLiteral("src/lib/util.cpp")})
            viewIndex(ws(rel));
        QStringList shown{QStringLiteral("docs"), QStringLiteral("readme.md"), QStringLiteral("src"),
                          QStringLiteral("lib"),  QStringLiteral("util.cpp"),  QStringLiteral("main.cpp"),
                          QStringLiteral("notes.txt"), QStringLiteral("tools")};
        QToolButton *hiddenButton = explorerHeaderButton(m_explorer.get(), QStringLiteral(".*"));
        QVERIFY(hiddenButton);
        if (change == QLatin1String("hideOpen")) {
            // Shows the hidden names and opens .config, so that the second click further down
            // hides a folder that is open.
            hiddenButton->click();
            viewIndex(ws(QStringLiteral(".config/a.txt")));
        }
        auto *filter = m_explorer->findChild<QLineEdit *>(QStringLiteral("explorerFilter"));
        if (change == QLatin1String("filterWrite")) {
            filter->setText(QStringLiteral("util"));
            // The filter is in force once notes.txt has no row in the proxy; without the wait the
            // file could be written before the filter works.
            QTRY_VERIFY_WITH_TIMEOUT(!proxy->mapFromSource(model->indexForPath(ws(QStringLiteral("notes.txt")))).isValid(),
                                     10000);
        }
        select({ws(selected)});
        // Fatal stops the program at the first broken rule, while the state that caused it is
        // still there.
        QAbstractItemModelTester modelTester(model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        QAbstractItemModelTester proxyTester(proxy, QAbstractItemModelTester::FailureReportingMode::Fatal);
        QSignalSpy relaidOut(proxy, &QAbstractItemModel::layoutAboutToBeChanged);
        const auto heard = [this] { return heardRows(); };
        // Asks the model and not the disk, so the waits below end when the tree has caught up.
        const auto isDirNow = [&](const QString &rel) {
            const QModelIndex index = model->indexForPath(ws(rel));
            return index.isValid() && model->isDir(index);
        };
        const auto rm = [](const QString &path) { return QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path); };

        if (change == QLatin1String("dirToFile")) {
            // No wait between removing and writing: the tree may see both as a single change in
            // which a folder has become a file.
            QVERIFY(rm(ws(QStringLiteral("docs"))));
            put(ws(QStringLiteral("docs")), "now a file\n");
        } else if (change == QLatin1String("dirToFileAndBack")) {
            QVERIFY(rm(ws(QStringLiteral("docs"))));
            put(ws(QStringLiteral("docs")), "now a file\n");
            // Here the tree has to notice the file before the folder comes back; otherwise this
            // would be the same case as dirAgain.
            QTRY_VERIFY_WITH_TIMEOUT(model->indexForPath(ws(QStringLiteral("docs"))).isValid()
                                         && !isDirNow(QStringLiteral("docs")),
                                     10000);
            QVERIFY(rm(ws(QStringLiteral("docs"))));
            put(ws(QStringLiteral("docs/other.md")), "back\n");
            QTRY_VERIFY_WITH_TIMEOUT(isDirNow(QStringLiteral("docs")), 10000);
        } else if (change == QLatin1String("dirAgain")) {
            QVERIFY(rm(ws(QStringLiteral("docs"))));
            // The folder is back before the tree may have noticed that it was gone, with another
            // file in it. It has to stay open and show the new content.
            put(ws(QStringLiteral("docs/other.md")), "again\n");
        } else if (change == QLatin1String("fileToDir")) {
            QVERIFY(rm(ws(QStringLiteral("notes.txt"))));
            put(ws(QStringLiteral("notes.txt/inner.txt")), "in\n");
            QTRY_VERIFY_WITH_TIMEOUT(isDirNow(QStringLiteral("notes.txt")), 10000);
        } else if (change == QLatin1String("rmOpen")) {
            QVERIFY(rm(ws(QStringLiteral("src"))));
        } else if (change == QLatin1String("renameOpen")) {
            QVERIFY(QDir().rename(ws(QStringLiteral("src")), ws(QStringLiteral("source"))));
        } else if (change == QLatin1String("caseRename")) {
            QVERIFY(QFile::rename(ws(QStringLiteral("notes.txt")), ws(QStringLiteral("Notes.txt"))));
        } else if (change == QLatin1String("oddNames")) {
            for (const QString &name : added)
                put(ws(name), "odd\n");
        } else if (change == QLatin1String("links")) {
            QVERIFY(QFile::link(ws(QStringLiteral("notes.txt")), ws(QStringLiteral("to-file"))));
            QVERIFY(QFile::link(ws(QStringLiteral("src")), ws(QStringLiteral("to-folder"))));
            // A link inside the project to the project itself: following it would go round without
            // end.
            QVERIFY(QFile::link(m_root, ws(QStringLiteral("loop"))));
            // Its target does not exist, yet the link is a directory entry and gets a row.
            QVERIFY(QFile::link(ws(QStringLiteral("nowhere")), ws(QStringLiteral("dangling"))));
        } else if (change == QLatin1String("many")) {
            // Written into lib, which is open, so each file has to become a row that can be heard.
            for (const QString &name : added)
                put(ws(QStringLiteral("src/lib/") + name), "m\n");
        } else if (change == QLatin1String("checkout")) {
            // Quiet on success, so an empty output is expected; a failure would come back as text.
            QCOMPARE(gitOut(m_root, {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("other")}),
                     QString());
            QVERIFY(m_git->refreshBlocking(20000));
        } else if (change == QLatin1String("filterWrite")) {
            put(ws(QStringLiteral("src/lib/util2.cpp")), "match\n");
            put(ws(QStringLiteral("src/lib/other.txt")), "no match\n");
        } else if (change == QLatin1String("hideOpen")) {
            hiddenButton->click();
        } else if (change == QLatin1String("gitignore")) {
            put(ws(QStringLiteral(".gitignore")), "notes.txt\n");
            QVERIFY(m_git->refreshBlocking(20000));
        } else if (change == QLatin1String("gitWhileListing")) {
            // Starts the listing of tools. The git refresh below then arrives while the listing
            // may still be under way, and neither may undo the other.
            tree()->expand(proxy->mapFromSource(model->indexForPath(ws(QStringLiteral("tools")))));
            put(ws(QStringLiteral("docs/readme.md")), "two\n");
            QVERIFY(m_git->refreshBlocking(20000));
        }
        const auto allReal = [&](const QStringList &names) {
            // As in the test above, both the old and the new names are allowed until the tree has
            // settled.
            QStringList real = shown + added;
            for (const QString &name : names) {
                if (!real.contains(name))
                    return false;
            }
            return true;
        };
        QVERIFY2(allReal(heard()), qPrintable(heard().join(QLatin1Char(','))));
        m_explorer->retranslateUi();
        QVERIFY2(allReal(heard()), qPrintable(heard().join(QLatin1Char(','))));

        // A folder that the tree knew as a file comes back closed, so it is opened here before its
        // content can be heard. The dirAgain case is not among these: its folder has to be open
        // without help.
        if (change == QLatin1String("dirToFileAndBack") || change == QLatin1String("fileToDir")) {
            const QString inner = change == QLatin1String("fileToDir") ? QStringLiteral("notes.txt/inner.txt")
                                                                         : QStringLiteral("docs/other.md");
            QTRY_VERIFY_WITH_TIMEOUT(model->ensurePath(ws(inner)) && model->indexForPath(ws(inner)).isValid(), 10000);
            viewIndex(ws(inner));
        }
        shown += added;
        for (const QString &name : gone)
            shown.removeAll(name);
        shown.sort();
        // Waits for the exact rows, duplicates included, since the joined texts would differ in
        // length.
        QTRY_COMPARE_WITH_TIMEOUT(heard().join(QLatin1Char(',')), shown.join(QLatin1Char(',')), 10000);
        if (remote && change == QLatin1String("many"))
            QVERIFY(shot(QStringLiteral("explorer-host-written-%1").arg(added.size())));
        // No row is told twice: each name heard once, each a row of its own.
        QCOMPARE(heard().removeDuplicates(), 0);
        const QModelIndex current = tree()->currentIndex();
        // Compared by path, since row numbers have moved; the current row must still be the same
        // file and must still be selected.
        QCOMPARE(current.data(WorkspaceTreeModel::PathRole).toString(), ws(selected));
        QVERIFY(tree()->selectionModel()->isSelected(current));
        // Rows were inserted and removed one by one or in ranges; a new layout of the filter would
        // invalidate rows the view still lists.
        QCOMPARE(relaidOut.size(), 0);
    }

    void gitLetters_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("letter");
        // This path is in two lists of the snapshot, conflicts and untracked; the conflict has to
        // win.
        QTest::newRow("conflicted and untracked") << QStringLiteral("/w/both") << QStringLiteral("C");
        QTest::newRow("staged new file") << QStringLiteral("/w/added") << QStringLiteral("A");
        // Its letters look like those of an untracked file, but it stands in the unstaged list.
        // The list decides, so it gives M.
        QTest::newRow("both letters question marks") << QStringLiteral("/w/odd") << QStringLiteral("M");
        QTest::newRow("untracked") << QStringLiteral("/w/new") << QStringLiteral("U");
        QTest::newRow("in no list") << QStringLiteral("/w/clean") << QString();
    }

    void gitLetters()
    {
        QFETCH(QString, path);
        QFETCH(QString, letter);
        // Filled by hand, so the lists can overlap in ways that are hard to bring about with a
        // repository.
        GitSnapshot snapshot;
        snapshot.conflicts << entry(QStringLiteral("/w/both"), QLatin1Char('U'), QLatin1Char('U'), true, true);
        snapshot.untracked << entry(QStringLiteral("/w/both"), QLatin1Char('?'), QLatin1Char('?'), true);
        snapshot.untracked << entry(QStringLiteral("/w/new"), QLatin1Char('?'), QLatin1Char('?'), true);
        // The letter A in the index and a blank for the worktree: staged as new and not changed
        // since.
        snapshot.staged << entry(QStringLiteral("/w/added"), QLatin1Char('A'), QLatin1Char(' '));
        snapshot.unstaged << entry(QStringLiteral("/w/odd"), QLatin1Char('?'), QLatin1Char('?'));
        const QChar got = explorerGitLetter(snapshot, path);
        // A null letter means no state. It is turned into an empty string first, because a QString
        // made from a null QChar has one character and would not equal an empty one.
        QCOMPARE(got.isNull() ? QString() : QString(got), letter);
    }
};

// The class is declared in a .cpp file, so its moc output has to be included after it; that holds
// the meta-object through which the test slots are found.
VORLEX_TEST_GUI_MAIN(TestFileExplorer)
#include "tst_fileexplorer.moc"
