#include "core/events/eventbus.h"
#include "core/git/gitsnapshot.h"
#include "core/workspace/fileoperationsservice.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/explorer/explorerfilemodel.h"
#include "ui/explorer/fileexplorerwidget.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeView>
#include <QtTest/QtTest>

#include <memory>

namespace {

const QString kArea = QStringLiteral("explorer");

void put(const QString &path, const QByteArray &content = "x")
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

QStringList topNames(QTreeView *tree)
{
    QStringList names;
    const QModelIndex root = tree->rootIndex();
    for (int row = 0; row < tree->model()->rowCount(root); ++row)
        names << tree->model()->index(row, 0, root).data().toString();
    names.sort();
    return names;
}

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

} // namespace

class TestFileExplorer : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root;
    std::unique_ptr<EventBus> m_bus;
    std::unique_ptr<WorkspaceService> m_workspace;
    std::unique_ptr<FileOperationsService> m_ops;
    std::unique_ptr<FileExplorerWidget> m_explorer;
    QStringList m_warnings;
    QStringList m_questions;
    bool m_answer = false;

    QString ws(const QString &rel) const { return m_root + QLatin1Char('/') + rel; }
    QTreeView *tree() const { return m_explorer->findChild<QTreeView *>(QStringLiteral("fileExplorerTree")); }

    void makeExplorer()
    {
        UiServices services;
        services.workspace = m_workspace.get();
        services.fileOperations = m_ops.get();
        services.eventBus = m_bus.get();
        m_explorer = std::make_unique<FileExplorerWidget>(services);
        m_explorer->setQuestionHandler([this](const QString &title, const QString &text) {
            m_questions << title + QLatin1Char('|') + text;
            return m_answer;
        });
        m_explorer->setWarningHandler(
            [this](const QString &title, const QString &text) { m_warnings << title + QLatin1Char('|') + text; });
        m_explorer->resize(320, 480);
        m_explorer->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_explorer.get()));
    }

    void waitForRow(const QString &path)
    {
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                auto *model = qobject_cast<WorkspaceTreeModel *>(
                    qobject_cast<QSortFilterProxyModel *>(tree()->model())->sourceModel());
                return model->ensurePath(path) && model->indexForPath(path).isValid();
            }(),
            10000);
    }

    void select(const QStringList &paths)
    {
        auto *proxy = qobject_cast<QSortFilterProxyModel *>(tree()->model());
        auto *model = qobject_cast<WorkspaceTreeModel *>(proxy->sourceModel());
        tree()->selectionModel()->clearSelection();
        for (const QString &path : paths) {
            waitForRow(path);
            const QModelIndex index = proxy->mapFromSource(model->indexForPath(path));
            QVERIFY(index.isValid());
            tree()->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
            tree()->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
        }
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>(TestEnv::root() + QStringLiteral("/wsXXXXXX"));
        m_root = QDir(m_dir->path()).canonicalPath() + QStringLiteral("/project");
        QVERIFY(QDir().mkpath(m_root));
        m_bus = std::make_unique<EventBus>();
        m_workspace = std::make_unique<WorkspaceService>(m_bus.get());
        m_ops = std::make_unique<FileOperationsService>(m_workspace.get(), m_bus.get());
        m_warnings.clear();
        m_questions.clear();
        m_answer = false;
    }

    void cleanup()
    {
        m_explorer.reset();
        m_ops.reset();
        m_workspace.reset();
        m_bus.reset();
        m_dir.reset();
    }

    void emptyStateWithoutWorkspace()
    {
        makeExplorer();
        auto *open = m_explorer->findChild<QPushButton *>(QStringLiteral("primaryButton"));
        QVERIFY(open && open->isVisible());
        QCOMPARE(open->text(), QStringLiteral("Open Folder…"));
        QVERIFY(!tree()->isVisible());
        QSignalSpy requested(m_explorer.get(), &FileExplorerWidget::openFolderRequested);
        QTest::mouseClick(open, Qt::LeftButton);
        QCOMPARE(requested.count(), 1);
        m_explorer->setPreferRemoteFolderUi(true);
        QCOMPARE(open->text(), QStringLiteral("Open Remote Folder…"));
        QTRY_VERIFY(open->width() >= open->sizeHint().width());
        QVERIFY(TestShots::save(m_explorer.get(), kArea, QStringLiteral("empty")));
        // Persian, right to left.
        m_explorer->setLayoutDirection(Qt::RightToLeft);
        QVERIFY(TestShots::save(m_explorer.get(), kArea, QStringLiteral("empty-rtl")));
    }

    void hiddenAndExcludedNames()
    {
        for (const QString &dir : {QStringLiteral(".git"), QStringLiteral(".github"), QStringLiteral("node_modules"),
                                   QStringLiteral(".GIT_like")})
            QVERIFY(QDir().mkpath(ws(dir)));
        put(ws(QStringLiteral(".env")));
        QVERIFY(m_workspace->open(m_root).ok);
        makeExplorer();
        QTRY_COMPARE_WITH_TIMEOUT(topNames(tree()), QStringList{QStringLiteral("node_modules")}, 10000);
        auto buttons = m_explorer->findChildren<QToolButton *>(QStringLiteral("sidePanelIconButton"));
        QToolButton *hidden = nullptr;
        for (QToolButton *b : buttons) {
            if (b->text() == QStringLiteral(".*"))
                hidden = b;
        }
        QVERIFY(hidden);
        hidden->click();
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
        waitForRow(ws(QStringLiteral("src/other.cpp")));
        auto *filter = m_explorer->findChild<QLineEdit *>(QStringLiteral("explorerFilter"));
        QTest::keyClicks(filter, QStringLiteral("  Main "));
        QCOMPARE(topNames(tree()), QStringList{QStringLiteral("src")});
        const QModelIndex src = tree()->model()->index(0, 0, tree()->rootIndex());
        QStringList names;
        for (int row = 0; row < tree()->model()->rowCount(src); ++row)
            names << tree()->model()->index(row, 0, src).data().toString();
        names.sort();
        QCOMPARE(names, (QStringList{QStringLiteral("MyMainWindow.h"), QStringLiteral("main.cpp")}));
    }

    void createBar_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("plain name") << QStringLiteral("notes.txt") << true;
        QTest::newRow("slash") << QStringLiteral("src/main.cpp") << false;
        QTest::newRow("backslash") << QStringLiteral("a\\b") << false;
        QTest::newRow("leading dash") << QStringLiteral("-rf") << true;
        QTest::newRow("blank") << QStringLiteral("   ") << false;
    }

    void createBar()
    {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        QVERIFY(m_workspace->open(m_root).ok);
        makeExplorer();
        QSignalSpy activated(m_explorer.get(), &FileExplorerWidget::fileActivated);
        tree()->setFocus();
        QTest::keyClick(tree(), Qt::Key_N, Qt::ControlModifier);
        auto *bar = m_explorer->findChild<QWidget *>(QStringLiteral("explorerCreateBar"));
        auto *edit = m_explorer->findChild<QLineEdit *>(QStringLiteral("explorerCreateEdit"));
        QVERIFY(bar->isVisible());
        QCOMPARE(edit->text(), QStringLiteral("untitled"));
        edit->selectAll();
        QTest::keyClicks(edit, name);
        QTest::keyClick(edit, Qt::Key_Return);
        if (accepted) {
            QVERIFY(m_warnings.isEmpty());
            QVERIFY(QFileInfo::exists(ws(name.trimmed())));
            QCOMPARE(activated.count(), 1);
            QCOMPARE(activated.at(0).at(0).toString(), ws(name.trimmed()));
            QVERIFY(!bar->isVisible());
            QTRY_COMPARE_WITH_TIMEOUT(tree()->currentIndex().data(WorkspaceTreeModel::PathRole).toString(),
                                      ws(name.trimmed()), 10000);
        } else {
            QCOMPARE(m_warnings, QStringList{QStringLiteral("New File|Enter a valid name without path separators.")});
            QVERIFY(bar->isVisible());
            QCOMPARE(QDir(m_root).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
            QVERIFY(TestShots::save(m_explorer.get(), kArea, QStringLiteral("create-bar")));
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
        QTest::keyClick(tree(), Qt::Key_V, Qt::ControlModifier);
        QVERIFY2(m_warnings.isEmpty(), qPrintable(m_warnings.join(QLatin1Char('\n'))));
        QVERIFY(QFileInfo::exists(ws(QStringLiteral("a copy.txt"))));
        QVERIFY(QFileInfo::exists(ws(QStringLiteral("a copy 2.txt"))));
        QVERIFY(banner->isVisible());
        QTest::keyClick(tree(), Qt::Key_Escape);
        QVERIFY(!banner->isVisible());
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
        QVERIFY(TestShots::save(m_explorer.get(), kArea, QStringLiteral("cut-style")));
        select({ws(QStringLiteral("dest"))});
        QTest::keyClick(tree(), Qt::Key_V, Qt::ControlModifier);
        QVERIFY(QFileInfo::exists(ws(QStringLiteral("dest/a.txt"))));
        QVERIFY(!QFileInfo::exists(ws(QStringLiteral("a.txt"))));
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
        m_answer = false;
        QTest::keyClick(tree(), Qt::Key_Delete, Qt::ShiftModifier);
        QCOMPARE(m_questions,
                 QStringList{QStringLiteral("Delete Permanently|Permanently delete 3 items? This cannot be undone.")});
        QVERIFY(QFileInfo::exists(ws(QStringLiteral("two.txt"))));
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
        QVERIFY(!model->setData(model->indexForPath(ws(QStringLiteral("a.txt"))), QStringLiteral("b.txt")));
        QFile a(ws(QStringLiteral("a.txt")));
        QFile b(ws(QStringLiteral("b.txt")));
        QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        QCOMPARE(a.readAll(), QByteArray("alpha"));
        QCOMPARE(b.readAll(), QByteArray("beta"));
        QVERIFY(!model->setData(model->indexForPath(ws(QStringLiteral("a.txt"))), QStringLiteral("../x.txt")));
        QVERIFY(model->setData(model->indexForPath(ws(QStringLiteral("a.txt"))), QStringLiteral(" c.txt ")));
        QVERIFY(QFileInfo::exists(ws(QStringLiteral("c.txt"))));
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
        QVERIFY(tree()->isExpanded(tree()->currentIndex()));
        QCOMPARE(activated.count(), 1);
    }

    void revealDeepPath()
    {
        put(ws(QStringLiteral("a/b/c/deep.txt")));
        QVERIFY(m_workspace->open(m_root).ok);
        makeExplorer();
        m_explorer->revealPath(ws(QStringLiteral("a/b/c/deep.txt")));
        QTRY_COMPARE_WITH_TIMEOUT(tree()->currentIndex().data(WorkspaceTreeModel::PathRole).toString(),
                                  ws(QStringLiteral("a/b/c/deep.txt")), 10000);
    }

    void fileFromAnotherProgramIsCopiedIn()
    {
        QTemporaryDir outside(TestEnv::root() + QStringLiteral("/outXXXXXX"));
        put(outside.filePath(QStringLiteral("report.txt")), "mine");
        put(outside.filePath(QStringLiteral("folder/inner.txt")), "inner");
        QVERIFY(QFile::link(QStringLiteral("/etc/hostname"), outside.filePath(QStringLiteral("folder/link"))));
        put(ws(QStringLiteral("report.txt")), "already here");
        QVERIFY(m_workspace->open(m_root).ok);
        makeExplorer();
        m_explorer->handleDrop({outside.filePath(QStringLiteral("report.txt")), outside.filePath(QStringLiteral("folder"))},
                               m_root, false);
        QVERIFY2(m_warnings.isEmpty(), qPrintable(m_warnings.join(QLatin1Char('\n'))));
        QFile copy(ws(QStringLiteral("report copy.txt")));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), QByteArray("mine"));
        QVERIFY(QFileInfo::exists(outside.filePath(QStringLiteral("report.txt")))); // copied, not moved
        QVERIFY(QFileInfo::exists(ws(QStringLiteral("folder/inner.txt"))));
        QVERIFY(!QFileInfo::exists(ws(QStringLiteral("folder/link"))));
        QFile original(ws(QStringLiteral("report.txt")));
        QVERIFY(original.open(QIODevice::ReadOnly));
        QCOMPARE(original.readAll(), QByteArray("already here"));
    }

    void dropFromAnotherWorkspaceIsNotTakenAsOurs()
    {
        QMimeData mime;
        setExplorerMimePaths(&mime, QStringLiteral("ssh://host/ws"), {QStringLiteral("/etc/passwd")});
        QVERIFY(explorerMimePaths(&mime, QStringLiteral("file:///other")).isEmpty());
        QCOMPARE(explorerMimePaths(&mime, QStringLiteral("ssh://host/ws")), QStringList{QStringLiteral("/etc/passwd")});
    }

    void gitLetters_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("letter");
        QTest::newRow("conflicted and untracked") << QStringLiteral("/w/both") << QStringLiteral("C");
        QTest::newRow("staged new file") << QStringLiteral("/w/added") << QStringLiteral("A");
        QTest::newRow("both letters question marks") << QStringLiteral("/w/odd") << QStringLiteral("M");
        QTest::newRow("untracked") << QStringLiteral("/w/new") << QStringLiteral("U");
        QTest::newRow("in no list") << QStringLiteral("/w/clean") << QString();
    }

    void gitLetters()
    {
        QFETCH(QString, path);
        QFETCH(QString, letter);
        GitSnapshot snapshot;
        snapshot.conflicts << entry(QStringLiteral("/w/both"), QLatin1Char('U'), QLatin1Char('U'), true, true);
        snapshot.untracked << entry(QStringLiteral("/w/both"), QLatin1Char('?'), QLatin1Char('?'), true);
        snapshot.untracked << entry(QStringLiteral("/w/new"), QLatin1Char('?'), QLatin1Char('?'), true);
        snapshot.staged << entry(QStringLiteral("/w/added"), QLatin1Char('A'), QLatin1Char(' '));
        snapshot.unstaged << entry(QStringLiteral("/w/odd"), QLatin1Char('?'), QLatin1Char('?'));
        const QChar got = explorerGitLetter(snapshot, path);
        QCOMPARE(got.isNull() ? QString() : QString(got), letter);
    }
};

VORLEX_TEST_GUI_MAIN(TestFileExplorer)
#include "tst_fileexplorer.moc"
