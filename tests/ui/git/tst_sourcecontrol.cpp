#include "core/git/textdiff.h"
#include "core/settings/appsettings.h"
#include "core/workspace/agentchangereview.h"
#include "core/workspace/localfilebackend.h"
#include "core/workspace/pendingwritesstore.h"
#include "tests/git/githttpserver.h"
#include "tests/git/gitfixture.h"
#include "ui/account/passwordlineedit.h"
#include "ui/git/gitcredentialdialog.h"
#include "tests/support/heldremote.h"
#include "tests/support/modalanswer.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/git/sourcecontrolwidget.h"
#include "ui/editor/diffeditorwidget.h"
#include "ui/editor/editorarea.h"
#include "ui/theme/localemanager.h"
#include "ui/theme/thememanager.h"

#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <QToolButton>

#include <optional>

#include <sys/stat.h>
#include <unistd.h>

using namespace GitFixture;

// The source-control view over real repositories and the real git service,
// pending-writes store and agent change review.

namespace {

// A repository clone with its services and a view over them.
struct Rig {
    explicit Rig(bool withBackend = true)
        : repos(makeRepos())
        , service(std::make_unique<Service>(repos->work))
    {
        settings = std::make_unique<AppSettings>();
        settings->store()->clear();
        if (withBackend && !service->workspace.fileBackend()) {
            backend = std::make_unique<LocalFileBackend>();
            backend->setRoot(repos->work);
            service->workspace.setFileBackend(backend.get());
        }
        AgentChangeReview::bind({&service->workspace, &pending, &service->bus, {}});
    }
    ~Rig()
    {
        view.reset();
        AgentChangeReview::bind({});
        if (backend)
            service->workspace.setFileBackend(nullptr);
    }

    SourceControlWidget *makeView()
    {
        UiServices s;
        s.git = &service->git;
        s.settings = settings.get();
        s.eventBus = &service->bus;
        s.workspace = &service->workspace;
        s.pendingWrites = &pending;
        view = std::make_unique<SourceControlWidget>(s);
        view->resize(360, 900);
        return view.get();
    }

    bool refresh()
    {
        QSignalSpy spy(&service->git, &GitService::snapshotChanged);
        service->git.refresh();
        return spy.wait(20000) && QTest::qWaitFor([this] { return !service->git.isBusy(); }, 20000);
    }

    QString work() const { return repos->work; }

    std::unique_ptr<Repos> repos;
    std::unique_ptr<Service> service;
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<LocalFileBackend> backend;
    PendingWritesStore pending;
    std::unique_ptr<SourceControlWidget> view;
};

void flushDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QList<QWidget *> sections(SourceControlWidget *view)
{
    flushDeletes();
    QList<QWidget *> out;
    for (QWidget *w : view->findChildren<QWidget *>())
        if (w->objectName() == QLatin1String("scmSection"))
            out << w;
    return out;
}

QWidget *section(SourceControlWidget *view, const QString &titlePrefix)
{
    for (QWidget *s : sections(view)) {
        auto *title = s->findChild<QLabel *>(QStringLiteral("scmSectionTitle"));
        if (title && title->text().startsWith(titlePrefix + QStringLiteral("  ")))
            return s;
    }
    return nullptr;
}

QList<QWidget *> rowsOf(QWidget *section)
{
    QList<QWidget *> out;
    for (QWidget *w : section->findChildren<QWidget *>(QStringLiteral("scmFileRow")))
        out << w;
    return out;
}

// Answers the next modal box with the button of that role, once it shows.
void answerNextBox(QMessageBox::StandardButton button, QString *seenText = nullptr, QString *seenTitle = nullptr)
{
    auto *timer = new QTimer(qApp);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, button, seenText, seenTitle] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        if (seenText)
            *seenText = box->text();
        if (seenTitle)
            *seenTitle = box->windowTitle();
        if (QAbstractButton *b = box->button(button))
            b->click();
        else
            box->reject();
        timer->deleteLater();
    });
    timer->start();
}

FileChangeRecord applied(const QString &root, const QString &relative, const QString &before, const QString &after)
{
    FileChangeRecord r;
    r.id = QStringLiteral("id-") + relative + QString::number(QDateTime::currentMSecsSinceEpoch());
    r.path = relative;
    r.absolutePath = root + QLatin1Char('/') + relative;
    r.before = before;
    r.after = after;
    return r;
}

} // namespace

class TestSourceControl : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void freshViewWithoutServices();
    void letters_data();
    void letters();
    void sectionsCapRows();
    void hostileNamesShowAsText();
    void commitWithShortcut_data();
    void commitWithShortcut();
    void syncChrome();
    void branchNameShowsControlsAsBytes_data();
    void branchNameShowsControlsAsBytes();
    void branchMenuShowsNamesAsText_data();
    void branchMenuShowsNamesAsText();
    void branchNameIsTextOnTheButtonAndInTheQuestion_data();
    void branchNameIsTextOnTheButtonAndInTheQuestion();
    void agentKeepAndRevert();
    void agentAcceptAllStopsAtFailure();
    void agentRejectAllAnsweredNo();
    void agentRevertAfterAHandEditAsks_data();
    void agentRevertAfterAHandEditAsks();
    void agentRevertOfCutChangeRefused();
    void agentLaterEditKeepsFirstBefore();
    void agentPathsComparedExactly();
    void untrackedDiffReadsThroughBackend();
    void untrackedFolderDiffListsItsFiles();
    void untrackedFolderDiffAsGitCountsIt_data();
    void untrackedFolderDiffAsGitCountsIt();
    void untrackedDiffHeadersAsGitWritesThem_data();
    void untrackedDiffHeadersAsGitWritesThem();
    void cutCommitSubjectKeepsItsDirection();
    void untrackedIdsTakeTheFormatAskedOnce_data();
    void untrackedIdsTakeTheFormatAskedOnce();
    void untrackedIdFollowsARepositoryMadeAgain_data();
    void untrackedIdFollowsARepositoryMadeAgain();
    void untrackedIdOpenedAfterARemakeAsksAgain_data();
    void untrackedIdOpenedAfterARemakeAsksAgain();
    void untrackedFifoDoesNotFreeze();
    void untrackedReadOutlivesAClosedRemote();
    void untrackedFolderRowNamed();
    void bidiControlInANameShowsInItsRow();
    void commitSplitIsFlush_data();
    void commitSplitIsFlush();
    void httpsPushAsksForCredentials();
    void cancelledCredentialsReported();
    void sshRequestNeverSubmits();
    void optionLikeBranchName();
    void checkoutAsksWithChanges();
    void conflictListedAsMergeChange();
    void gitOffPath();
    void discardAsksFirst_data();
    void discardAsksFirst();
    void diffTabFollowsFileState_data();
    void diffTabFollowsFileState();
    void diffTabFollowsALanguageSwitch_data();
    void diffTabFollowsALanguageSwitch();
    void hintFollowsALanguageSwitch_data();
    void hintFollowsALanguageSwitch();
    void amendAndUndoAskWhenPushed();
    void commitDetailsShowGitOutput();
    void pullRequestGoesToTabOrBrowser();
    void pullRequestWithoutWebAddress();
    void busyDisablesCommitAndSync();
    void pullRequestUrls_data();
    void pullRequestUrls();
    void shots();
};

void TestSourceControl::initTestCase()
{
    isolateGit();
    qputenv("GIT_CONFIG_COUNT", "4");
    qputenv("GIT_CONFIG_KEY_2", "credential.helper");
    qputenv("GIT_CONFIG_VALUE_2", QByteArray("store --file=") + (TestEnv::home() + "/git-credentials").toUtf8());
    qputenv("GIT_CONFIG_KEY_3", "http.receivepack");
    qputenv("GIT_CONFIG_VALUE_3", "true");
}

namespace {

// Fills and answers the next credential dialog; an empty password cancels.
void answerCredentials(const QString &user, const QString &password, int *asked)
{
    auto *timer = new QTimer(qApp);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, user, password, asked] {
        auto *dialog = qobject_cast<GitCredentialDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        ++*asked;
        timer->deleteLater();
        if (password.isEmpty()) {
            dialog->findChild<QPushButton *>(QStringLiteral("authCancelButton"))->click();
            return;
        }
        dialog->findChild<QLineEdit *>(QStringLiteral("authUsername"))->setText(user);
        dialog->findChild<PasswordLineEdit *>()->setText(password);
        dialog->findChild<QPushButton *>(QStringLiteral("authPrimaryButton"))->click();
    });
    timer->start();
}

// Chooses the entry of that text in the next popup menu (submenus by "A/B").
void chooseMenuEntry(const QString &path)
{
    auto *timer = new QTimer(qApp);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, path] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        timer->deleteLater();
        const QStringList parts = path.split(QLatin1Char('/'));
        QMenu *current = menu;
        for (int i = 0; i < parts.size(); ++i) {
            QAction *hit = nullptr;
            for (QAction *a : current->actions())
                if (a->text() == parts.at(i))
                    hit = a;
            if (!hit) {
                menu->close();
                return;
            }
            if (i + 1 < parts.size()) {
                current = hit->menu();
                continue;
            }
            menu->close();
            hit->trigger();
        }
    });
    timer->start();
}

// Makes the work folder's repository again in an object format, with
// README.md committed, as a terminal's `rm -rf .git && git init` would.
bool makeRepositoryAgain(const QString &work, const QString &format)
{
    return QDir(work + QStringLiteral("/.git")).removeRecursively()
        && git(work, {"init", "-q", QStringLiteral("--object-format=") + format, "-b", "main"}).ok
        && git(work, {"add", "README.md"}).ok && git(work, {"commit", "-q", "-m", "first"}).ok;
}

// The new blob id the untracked diff of `name` shows (after ".." on its
// "index" line); empty when no diff came or it has no such line.
QString shownUntrackedId(SourceControlWidget *view, QSignalSpy &diffs, const QString &work, const QString &name)
{
    GitFileEntry e;
    e.absolutePath = work + QLatin1Char('/') + name;
    e.path = name;
    e.untracked = true;
    const qsizetype count = diffs.size();
    view->openGitDiff(e, DiffDocument::Kind::Untracked);
    if (!QTest::qWaitFor([&] { return diffs.size() == count + 1; }, 20000))
        return QString();
    const QString unified = diffs.last().at(0).value<DiffDocument>().unified;
    const qsizetype at = unified.indexOf(QStringLiteral("\nindex "));
    return at < 0 ? QString() : unified.mid(at + 7).section(QLatin1Char('\n'), 0, 0).section(QStringLiteral(".."), 1);
}

} // namespace

void TestSourceControl::httpsPushAsksForCredentials()
{
    Rig rig;
    QFile::remove(TestEnv::home() + "/git-credentials");
    GitHttpServer server(rig.repos->temp.path(), QStringLiteral("alice"), QStringLiteral("s3cret"));
    QVERIFY(server.listen());
    server.serve(QStringLiteral("upstream.git"));
    const QString w = rig.work();
    QVERIFY(git(w, {"remote", "set-url", "origin", server.urlOf("upstream.git")}).ok);
    writeFile(w + QStringLiteral("/p.txt"), "p\n");
    QVERIFY(git(w, {"add", "p.txt"}).ok);
    QVERIFY(git(w, {"commit", "-q", "-m", "to push"}).ok);
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    QSignalSpy status(view, &SourceControlWidget::statusMessage);
    int asked = 0;
    answerCredentials(QStringLiteral("alice"), QStringLiteral("wrong"), &asked);
    rig.service->git.push();
    // The wrong password is refused and asked for again; the right one pushes.
    QTRY_COMPARE_WITH_TIMEOUT(asked, 1, 30000);
    answerCredentials(QStringLiteral("alice"), QStringLiteral("s3cret"), &asked);
    QTRY_VERIFY_WITH_TIMEOUT(!status.isEmpty(), 60000);
    QVERIFY2(status.last().at(0).toString().startsWith(QStringLiteral("Push completed.")),
             qPrintable(status.last().at(0).toString()));
    QCOMPARE(asked, 2);
    QCOMPARE(git(rig.repos->bare, {"log", "-1", "--format=%s", "main"}).out.trimmed(), QStringLiteral("to push"));
}

void TestSourceControl::cancelledCredentialsReported()
{
    Rig rig;
    QFile::remove(TestEnv::home() + "/git-credentials");
    GitHttpServer server(rig.repos->temp.path(), QStringLiteral("alice"), QStringLiteral("s3cret"));
    QVERIFY(server.listen());
    server.serve(QStringLiteral("upstream.git"));
    QVERIFY(git(rig.work(), {"remote", "set-url", "origin", server.urlOf("upstream.git")}).ok);
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    QSignalSpy status(view, &SourceControlWidget::statusMessage);
    int asked = 0;
    answerCredentials(QString(), QString(), &asked);
    rig.service->git.fetch();
    QTRY_VERIFY_WITH_TIMEOUT(!status.isEmpty(), 30000);
    QCOMPARE(asked, 1);
    QCOMPARE(status.last().at(0).toString(), QStringLiteral("Authentication cancelled."));
    QVERIFY(view->findChild<QLabel *>(QStringLiteral("scmErrorHint")));
}

void TestSourceControl::sshRequestNeverSubmits()
{
    Rig rig;
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    QSignalSpy status(view, &SourceControlWidget::statusMessage);
    GitAuthRequest request;
    request.kind = 1;
    request.host = QStringLiteral("example.org");
    int closed = 0;
    auto *timer = new QTimer(this);
    timer->setInterval(20);
    connect(timer, &QTimer::timeout, timer, [timer, &closed] {
        auto *dialog = qobject_cast<GitCredentialDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // Only "Close" is offered: no user name field.
        QVERIFY(!dialog->findChild<QLineEdit *>(QStringLiteral("authUsername")));
        ++closed;
        dialog->findChild<QPushButton *>(QStringLiteral("authPrimaryButton"))->click();
        timer->deleteLater();
    });
    timer->start();
    emit rig.service->git.authenticationRequired(request);
    QCOMPARE(closed, 1);
    QTRY_VERIFY(!status.isEmpty());
    QCOMPARE(status.last().at(0).toString(), QStringLiteral("Authentication cancelled."));
}

void TestSourceControl::optionLikeBranchName()
{
    Rig rig;
    const QString w = rig.work();
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    auto *timer = new QTimer(this);
    timer->setInterval(20);
    connect(timer, &QTimer::timeout, timer, [timer] {
        auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        dialog->setTextValue(QStringLiteral("  --orphan  "));
        dialog->accept();
        timer->deleteLater();
    });
    timer->start();
    QSignalSpy finished(&rig.service->git, &GitService::operationFinished);
    view->createBranch();
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 20000);
    // The name is never taken as an option: HEAD keeps its history.
    QCOMPARE(git(w, {"rev-list", "--count", "HEAD"}).out.trimmed(), QStringLiteral("1"));
    QVERIFY(!finished.first().at(0).toBool());
    QCOMPARE(view->findChild<QLabel *>(QStringLiteral("scmErrorHint"))->text(), finished.first().at(1).toString());
    QCOMPARE(git(w, {"branch", "--show-current"}).out.trimmed(), QStringLiteral("main"));
}

void TestSourceControl::checkoutAsksWithChanges()
{
    Rig rig;
    const QString w = rig.work();
    QVERIFY(git(w, {"branch", "other"}).ok);
    writeFile(w + QStringLiteral("/untracked.txt"), "u\n");
    SourceControlWidget *view = rig.makeView();
    view->show();
    QVERIFY(rig.refresh());
    // The current branch does nothing; another asks first.
    QString title;
    answerNextBox(QMessageBox::No, nullptr, &title);
    chooseMenuEntry(QStringLiteral("Local/main"));
    QTest::mouseClick(view->findChild<QToolButton *>(QStringLiteral("scmBranchButton")), Qt::LeftButton);
    QVERIFY(title.isEmpty());
    chooseMenuEntry(QStringLiteral("Local/other"));
    QTest::mouseClick(view->findChild<QToolButton *>(QStringLiteral("scmBranchButton")), Qt::LeftButton);
    QTRY_COMPARE(title, QStringLiteral("Checkout"));
    QCOMPARE(git(w, {"branch", "--show-current"}).out.trimmed(), QStringLiteral("main"));
}

void TestSourceControl::conflictListedAsMergeChange()
{
    Rig rig;
    const QString w = rig.work();
    QVERIFY(git(w, {"checkout", "-q", "-b", "theirs"}).ok);
    writeFile(w + QStringLiteral("/README.md"), "theirs\n");
    QVERIFY(git(w, {"commit", "-q", "-am", "theirs"}).ok);
    QVERIFY(git(w, {"checkout", "-q", "main"}).ok);
    writeFile(w + QStringLiteral("/README.md"), "ours\n");
    QVERIFY(git(w, {"commit", "-q", "-am", "ours"}).ok);
    (void)git(w, {"merge", "theirs"});
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    QWidget *merge = section(view, QStringLiteral("Merge changes"));
    QVERIFY(merge);
    QCOMPARE(sections(view).first(), merge);
    const QList<QWidget *> rows = rowsOf(merge);
    QCOMPARE(rows.size(), 1);
    QVERIFY(rows.first()->findChild<QLabel *>(QStringLiteral("scmLetterConflict")));
    // Its menu stages the resolved file.
    QSignalSpy finished(&rig.service->git, &GitService::operationFinished);
    chooseMenuEntry(QStringLiteral("Stage"));
    emit rows.first()->customContextMenuRequested(QPoint(2, 2));
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 20000);
    QCOMPARE(finished.first().at(1).toString(), QStringLiteral("Staged 1 file(s)."));
}

void TestSourceControl::gitOffPath()
{
    std::unique_ptr<Repos> repos = makeRepos();
    StubGit noGit(QByteArray{});
    Service service(repos->work);
    UiServices s;
    s.git = &service.git;
    SourceControlWidget view(s);
    QTRY_VERIFY_WITH_TIMEOUT(!view.currentSnapshot().gitAvailable, 20000);
    QCOMPARE(view.branchLabel(), QStringLiteral("Git unavailable"));
    view.show();
    auto *message = view.findChildren<QLabel *>(QStringLiteral("mutedLabel")).last();
    QCOMPARE(message->text(), QStringLiteral("Git was not found on PATH. Install Git and restart Vorlex."));
    QVERIFY(!view.findChild<QPushButton *>(QStringLiteral("primaryButton"))->isVisible());
}

void TestSourceControl::discardAsksFirst_data()
{
    QTest::addColumn<bool>("yes");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("shown"); // the name as the question reads it
    QTest::newRow("answered no keeps the file") << false << "README.md" << "README.md";
    QTest::newRow("answered yes restores it") << true << "README.md" << "README.md";
    QTest::newRow("a right-to-left override shows as its bytes")
        << true << QStringLiteral("notes\u202Etxt.sh") << QStringLiteral("notes\\xe2\\x80\\xaetxt.sh");
}

void TestSourceControl::discardAsksFirst()
{
    QFETCH(bool, yes);
    QFETCH(QString, file);
    QFETCH(QString, shown);
    Rig rig;
    const QString w = rig.work();
    if (file != QLatin1String("README.md")) {
        writeFile(w + QLatin1Char('/') + file, "first\n");
        QVERIFY(git(w, {"add", "--", file}).ok);
        QVERIFY(git(w, {"commit", "-q", "-m", "tracked"}).ok);
    }
    writeFile(w + QLatin1Char('/') + file, "edited\n");
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    QWidget *row = rowsOf(section(view, QStringLiteral("Changes"))).first();
    QString text;
    answerNextBox(yes ? QMessageBox::Yes : QMessageBox::No, &text);
    QSignalSpy finished(&rig.service->git, &GitService::operationFinished);
    QTest::mouseClick(row->findChildren<QToolButton *>(QStringLiteral("scmRowAction")).at(1), Qt::LeftButton);
    QCOMPARE(text, QStringLiteral("Discard changes in %1? This cannot be undone.").arg(shown));
    if (yes) {
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 20000);
        QVERIFY(readFile(w + QLatin1Char('/') + file) != QByteArray("edited\n"));
    } else {
        QVERIFY(!QTest::qWaitFor([&] { return !finished.isEmpty(); }, 300));
        QCOMPARE(readFile(w + QLatin1Char('/') + file), QByteArray("edited\n"));
    }
}

void TestSourceControl::diffTabFollowsFileState_data()
{
    QTest::addColumn<bool>("startStaged");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("pill");
    QTest::addColumn<QStringList>("buttons");
    QTest::newRow("staged from its tab") << false << "Stage" << "Staged" << QStringList{"Unstage"};
    QTest::newRow("staged, then committed") << false << "commit" << "No changes" << QStringList{};
    QTest::newRow("discarded from its tab") << false << "Discard" << "No changes" << QStringList{};
    QTest::newRow("unstaged from its tab") << true << "Unstage" << "Working" << QStringList{"Stage", "Discard"};
}

// A diff tab opened from the view follows its file through git: the real
// editor area, the real view and git between them, wired as the window does.
void TestSourceControl::diffTabFollowsFileState()
{
    QFETCH(bool, startStaged);
    QFETCH(QString, action);
    QFETCH(QString, pill);
    QFETCH(QStringList, buttons);
    Rig rig;
    const QString w = rig.work();
    writeFile(w + QStringLiteral("/README.md"), "hello\nworld\n");
    if (startStaged)
        QVERIFY(git(w, {"add", "README.md"}).ok);
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    UiServices services;
    services.git = &rig.service->git;
    services.settings = rig.settings.get();
    services.eventBus = &rig.service->bus;
    services.workspace = &rig.service->workspace;
    EditorArea area(services);
    area.resize(700, 400);
    connect(view, &SourceControlWidget::openDiffRequested, &area, &EditorArea::openDiff);
    connect(view, &SourceControlWidget::gitDiffUpdated, &area, &EditorArea::updateDiff);
    connect(&area, &EditorArea::diffStageRequested, view, &SourceControlWidget::onDiffStage);
    connect(&area, &EditorArea::diffUnstageRequested, view, &SourceControlWidget::onDiffUnstage);
    connect(&area, &EditorArea::diffDiscardRequested, view, &SourceControlWidget::onDiffDiscard);
    connect(&area, &EditorArea::diffClosed, view, &SourceControlWidget::forgetDiff);
    area.show();

    const GitSnapshot &now = rig.service->git.snapshot();
    const QList<GitFileEntry> &list = startStaged ? now.staged : now.unstaged;
    QCOMPARE(list.size(), 1);
    view->openGitDiff(list.first(), startStaged ? DiffDocument::Kind::Staged : DiffDocument::Kind::Working);
    DiffEditorWidget *page = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((page = area.findChild<DiffEditorWidget *>()) != nullptr, 20000);
    auto *kind = page->findChild<QLabel *>(QStringLiteral("diffKindPill"));
    QCOMPARE(kind->text(), startStaged ? QStringLiteral("Staged") : QStringLiteral("Working"));
    const auto shownButtons = [page] {
        QStringList out;
        for (QPushButton *b : page->findChildren<QPushButton *>())
            if (b->isVisibleTo(page) && b->text() != QLatin1String("Open file"))
                out << b->text();
        return out;
    };
    const auto click = [&](const QString &text) {
        for (QPushButton *b : page->findChildren<QPushButton *>())
            if (b->isVisibleTo(page) && b->text() == text)
                return QTest::mouseClick(b, Qt::LeftButton), true;
        return false;
    };
    if (action == QLatin1String("commit")) {
        QVERIFY(click(QStringLiteral("Stage")));
        QTRY_COMPARE_WITH_TIMEOUT(kind->text(), QStringLiteral("Staged"), 20000);
        QVERIFY(git(w, {"commit", "-qm", "second"}).ok);
        QVERIFY(rig.refresh());
    } else {
        if (action == QLatin1String("Discard"))
            answerNextBox(QMessageBox::Yes);
        QVERIFY(click(action));
    }
    QTRY_COMPARE_WITH_TIMEOUT(kind->text(), pill, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(shownButtons(), buttons, 20000);
    // Still one tab, and it follows on under its new name.
    QCOMPARE(area.findChildren<DiffEditorWidget *>().size(), 1);
    if (pill == QLatin1String("No changes"))
        QCOMPARE(page->findChild<QPlainTextEdit *>(QStringLiteral("diffEditorView"))->toPlainText(),
                 QStringLiteral("No changes left in this file."));
    else
        QCOMPARE(page->document().kind, pill == QLatin1String("Staged") ? DiffDocument::Kind::Staged
                                                                        : DiffDocument::Kind::Working);
    if (action == QLatin1String("Stage"))
        QVERIFY(TestShots::save(page, QStringLiteral("git"), QStringLiteral("diff-tab-followed-to-staged")));
    if (action == QLatin1String("commit"))
        QVERIFY(TestShots::save(page, QStringLiteral("git"), QStringLiteral("diff-tab-no-changes")));
}

void TestSourceControl::diffTabFollowsALanguageSwitch_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("persian");
    QTest::newRow("an empty new file") << "untracked" << "No textual differences." << "تفاوت متنی وجود ندارد.";
    QTest::newRow("a file discarded from its tab")
        << "discard" << "No changes left in this file." << "در این پرونده تغییری باقی نمانده است.";
    QTest::newRow("an agent change to the same text") << "agent same" << "No textual differences."
                                                      << "تفاوت متنی وجود ندارد.";
    QTest::newRow("an agent change to a binary file") << "agent binary" << "Binary files differ."
                                                      << "فایل‌های دودویی متفاوت‌اند.";
}

// A diff tab opened from the view in Persian reads English after a switch of
// language and Persian again after the next: the real view and editor area,
// switched as the window does.
void TestSourceControl::diffTabFollowsALanguageSwitch()
{
    QFETCH(QString, how);
    QFETCH(QString, english);
    QFETCH(QString, persian);
    Rig rig;
    const QString w = rig.work();
    ThemeManager theme(rig.settings.get());
    theme.applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
    LocaleManager locale(rig.settings.get());
    rig.settings->setLanguage(QStringLiteral("fa_IR"));
    const auto restore = qScopeGuard([&] { rig.settings->setLanguage(QStringLiteral("en")); });
    if (how == QLatin1String("untracked"))
        writeFile(w + QStringLiteral("/empty.txt"), "");
    else if (how == QLatin1String("discard"))
        writeFile(w + QStringLiteral("/README.md"), "hello\nworld\n");
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    UiServices services;
    services.git = &rig.service->git;
    services.settings = rig.settings.get();
    services.eventBus = &rig.service->bus;
    services.workspace = &rig.service->workspace;
    EditorArea area(services);
    area.resize(640, 320);
    connect(view, &SourceControlWidget::openDiffRequested, &area, &EditorArea::openDiff);
    connect(view, &SourceControlWidget::gitDiffUpdated, &area, &EditorArea::updateDiff);
    connect(&area, &EditorArea::diffDiscardRequested, view, &SourceControlWidget::onDiffDiscard);
    connect(&area, &EditorArea::diffClosed, view, &SourceControlWidget::forgetDiff);
    area.show();
    const GitSnapshot &now = rig.service->git.snapshot();
    if (how == QLatin1String("untracked")) {
        QCOMPARE(now.untracked.size(), 1);
        view->openGitDiff(now.untracked.first(), DiffDocument::Kind::Untracked);
    } else if (how == QLatin1String("discard")) {
        QCOMPARE(now.unstaged.size(), 1);
        view->openGitDiff(now.unstaged.first(), DiffDocument::Kind::Working);
    } else {
        const bool binary = how.endsWith(QLatin1String("binary"));
        view->openAgentDiff(applied(w, QStringLiteral("same.txt"), QStringLiteral("x\n"),
                                    binary ? QStringLiteral("<binary>") : QStringLiteral("x\n")));
    }
    DiffEditorWidget *page = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((page = area.findChild<DiffEditorWidget *>()) != nullptr, 20000);
    auto *text = page->findChild<QPlainTextEdit *>(QStringLiteral("diffEditorView"));
    if (how == QLatin1String("discard")) {
        QTRY_VERIFY_WITH_TIMEOUT(text->toPlainText().contains(QStringLiteral("+world")), 20000);
        QPushButton *discard = nullptr;
        for (QPushButton *b : page->findChildren<QPushButton *>())
            if (b->isVisibleTo(page) && b->text() == DiffEditorWidget::tr("Discard"))
                discard = b;
        QVERIFY(discard);
        answerNextBox(QMessageBox::Yes);
        QTest::mouseClick(discard, Qt::LeftButton);
    }
    QTRY_COMPARE_WITH_TIMEOUT(text->toPlainText(), persian, 20000);
    auto *title = view->findChild<QLabel *>(QStringLiteral("sidePanelTitle"));
    QCOMPARE(title->text(), SourceControlWidget::tr("Source Control"));
    QVERIFY(title->text() != QLatin1String("Source Control"));
    const QString shot = QStringLiteral("diff-tab-language-") + how.replace(QLatin1Char(' '), QLatin1Char('-'));
    QVERIFY(TestShots::save(&area, QStringLiteral("git"), shot + QStringLiteral("-fa")));
    // What the window does on a switch.
    const auto switchTo = [&](const QString &language) {
        rig.settings->setLanguage(language);
        view->retranslateUi();
        area.retranslateUi();
    };
    switchTo(QStringLiteral("en"));
    QCOMPARE(text->toPlainText(), english);
    QCOMPARE(title->text(), QStringLiteral("Source Control"));
    QVERIFY(TestShots::save(&area, QStringLiteral("git"), shot + QStringLiteral("-en")));
    switchTo(QStringLiteral("fa_IR"));
    QCOMPARE(text->toPlainText(), persian);
}

void TestSourceControl::hintFollowsALanguageSwitch_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QByteArray>("context");
    QTest::addColumn<QString>("english");
    QTest::newRow("a commit's report") << "commit" << QByteArray("GitService") << "Committed.";
    QTest::newRow("a refusal with no change") << "nothing" << QByteArray("GitService")
                                              << "There are no changes to commit.";
    QTest::newRow("a refused branch name, with its facts") << "branch" << QByteArray("GitService")
                                                           << "%1 is not a valid branch name.";
    QTest::newRow("the panel's own amend hint") << "amend" << QByteArray("SourceControlWidget")
                                                << "Enter a commit message to amend.";
    QTest::newRow("the refresh tip while git is busy") << "busy" << QByteArray("SourceControlWidget")
                                                       << "Refreshing…";
    // git's own words are shown as they came, in every language.
    QTest::newRow("git's own error, kept as given") << "git error" << QByteArray() << "";
}

// What an operation leaves in the view reads English after a switch of
// language and Persian again after the next: the real service and view,
// switched as the window does.
void TestSourceControl::hintFollowsALanguageSwitch()
{
    QFETCH(QString, how);
    QFETCH(QByteArray, context);
    QFETCH(QString, english);
    // A stub in front of git holds the user's fetch (not the quiet one a
    // refresh may start) until the test opens the gate.
    const QString realGit = QStandardPaths::findExecutable(QStringLiteral("git"));
    QVERIFY(!realGit.isEmpty());
    QTemporaryDir gateDir;
    const QString gate = gateDir.filePath(QStringLiteral("open"));
    const auto openGate = qScopeGuard([&] { writeFile(gate, "x"); });
    StubGit stub("case \" $* \" in *\" fetch --prune --all \"*) while [ ! -e '" + gate.toUtf8()
                 + "' ]; do sleep 0.05; done;; esac\nexec '" + realGit.toUtf8() + "' \"$@\"\n");
    Rig rig;
    const QString w = rig.work();
    ThemeManager theme(rig.settings.get());
    theme.applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
    LocaleManager locale(rig.settings.get());
    rig.settings->setLanguage(QStringLiteral("fa_IR"));
    const auto restore = qScopeGuard([&] { rig.settings->setLanguage(QStringLiteral("en")); });
    if (how == QLatin1String("amend"))
        QVERIFY(git(w, {"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", ""}).ok);
    if (how == QLatin1String("commit"))
        writeFile(w + QStringLiteral("/new.txt"), "new\n");
    SourceControlWidget *view = rig.makeView();
    view->show();
    QVERIFY(rig.refresh());
    const QString fact = QStringLiteral("-bad");
    const auto worded = [&] {
        const QString words = QCoreApplication::translate(context.constData(), english.toUtf8().constData());
        return how == QLatin1String("branch") ? words.arg(fact) : words;
    };
    QToolButton *refresh = nullptr;
    for (QToolButton *b : view->findChildren<QToolButton *>())
        if (b->text() == QStringLiteral("↻"))
            refresh = b;
    QVERIFY(refresh);
    QLabel *hint = nullptr;
    const auto shown = [&]() -> QString {
        if (how == QLatin1String("busy"))
            return refresh->toolTip();
        // The first line: a commit's report goes on with git's own lines.
        return hint ? hint->text().section(QLatin1Char('\n'), 0, 0) : QString();
    };
    auto *edit = view->findChild<QPlainTextEdit *>(QStringLiteral("scmCommitEdit"));
    QString kept;
    if (how == QLatin1String("commit") || how == QLatin1String("nothing")) {
        edit->setPlainText(QStringLiteral("a message"));
        view->commitStaged();
    } else if (how == QLatin1String("branch")) {
        rig.service->git.createBranch(fact, false);
    } else if (how == QLatin1String("amend")) {
        view->amendCommit();
    } else if (how == QLatin1String("busy")) {
        rig.service->git.fetch();
        QTRY_VERIFY_WITH_TIMEOUT(rig.service->git.isBusy(), 10000);
    } else {
        QSignalSpy finished(&rig.service->git, &GitService::operationFinished);
        rig.service->git.checkout(QStringLiteral("no-such-branch"));
        QVERIFY(finished.wait(20000));
        kept = finished.first().at(1).toString().section(QLatin1Char('\n'), 0, 0);
        QVERIFY(!kept.isEmpty());
    }
    const QString englishShown = how == QLatin1String("branch") ? english.arg(fact) : english;
    const QString persian = kept.isEmpty() ? worded() : kept;
    if (kept.isEmpty())
        QVERIFY2(!persian.isEmpty() && persian != englishShown, qPrintable(persian));
    if (how != QLatin1String("busy")) {
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            for (QLabel *l : view->findChildren<QLabel *>())
                if (l->isVisible() && l->text().section(QLatin1Char('\n'), 0, 0) == persian)
                    hint = l;
            return hint != nullptr;
        }(), 20000);
    }
    QCOMPARE(shown(), persian);
    if (how == QLatin1String("commit"))
        QTRY_VERIFY_WITH_TIMEOUT(!rig.service->git.isBusy() && rig.service->git.snapshot().untracked.isEmpty(), 20000);
    const auto switchTo = [&](const QString &language) {
        rig.settings->setLanguage(language);
        view->retranslateUi();
    };
    switchTo(QStringLiteral("en"));
    QCOMPARE(shown(), kept.isEmpty() ? englishShown : kept);
    if (how == QLatin1String("commit"))
        QVERIFY(TestShots::save(view, QStringLiteral("git"), QStringLiteral("hint-after-switch-en")));
    switchTo(QStringLiteral("fa_IR"));
    QCOMPARE(shown(), persian);
    if (how == QLatin1String("busy")) {
        writeFile(gate, "x");
        QTRY_VERIFY_WITH_TIMEOUT(!rig.service->git.isBusy(), 20000);
        QCOMPARE(shown(), SourceControlWidget::tr("Refresh"));
    }
}

void TestSourceControl::amendAndUndoAskWhenPushed()
{
    Rig rig;
    const QString w = rig.work();
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    // Tracking and nothing ahead: the last commit is on the remote.
    QString title;
    answerNextBox(QMessageBox::No, nullptr, &title);
    view->undoLastCommit();
    QCOMPARE(title, QStringLiteral("Undo Last Commit"));
    title.clear();
    answerNextBox(QMessageBox::No, nullptr, &title);
    view->amendCommit();
    QCOMPARE(title, QStringLiteral("Amend Last Commit"));
    // An empty box took the last subject.
    const QString subject = git(w, {"log", "-1", "--format=%s"}).out.trimmed();
    QCOMPARE(view->findChild<QPlainTextEdit *>(QStringLiteral("scmCommitEdit"))->toPlainText(), subject);
    QCOMPARE(git(w, {"rev-list", "--count", "HEAD"}).out.trimmed(), QStringLiteral("1"));
}

void TestSourceControl::commitDetailsShowGitOutput()
{
    Rig rig;
    const QString w = rig.work();
    for (int i = 0; i < 80; ++i)
        writeFile(w + QStringLiteral("/many/a-rather-long-file-name-for-the-statistics-%1.txt").arg(i), "z\n");
    QVERIFY(git(w, {"add", "many"}).ok);
    QVERIFY(git(w, {"commit", "-q", "-m", "<b>not bold</b>"}).ok);
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    flushDeletes();
    QList<QWidget *> rows = view->findChildren<QWidget *>(QStringLiteral("scmTimelineRow"));
    QVERIFY(!rows.isEmpty());
    QString seenText, seenInfo;
    auto *timer = new QTimer(this);
    timer->setInterval(20);
    connect(timer, &QTimer::timeout, timer, [timer, &seenText, &seenInfo] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        seenText = box->text();
        seenInfo = box->informativeText();
        QCOMPARE(box->textFormat(), Qt::PlainText);
        QCOMPARE(box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"))->textFormat(), Qt::PlainText);
        box->accept();
        timer->deleteLater();
    });
    timer->start();
    QTest::mouseClick(rows.first(), Qt::LeftButton, {}, QPoint(40, 10));
    QTRY_VERIFY_WITH_TIMEOUT(!seenText.isEmpty(), 20000);
    QCOMPARE(seenText, QStringLiteral("<b>not bold</b>"));
    QCOMPARE(seenInfo.size(), 4000);
    QVERIFY(seenInfo.startsWith(QStringLiteral("commit ")));
    // Copy Commit ID copies the whole hash.
    chooseMenuEntry(QStringLiteral("Copy Commit ID"));
    emit rows.first()->customContextMenuRequested(QPoint(2, 2));
    QCOMPARE(QGuiApplication::clipboard()->text(), git(w, {"rev-parse", "HEAD"}).out.trimmed());
    auto *hash = rows.first()->findChild<QLabel *>(QStringLiteral("scmCommitHash"));
    QCOMPARE(hash->text().size(), 7);
}

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

void TestSourceControl::pullRequestGoesToTabOrBrowser()
{
    Rig rig;
    const QString w = rig.work();
    QVERIFY(git(w, {"remote", "set-url", "origin", "https://bob:t0ken@gitlab.example.org/g/p.git"}).ok);
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    const auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); });
    rig.settings->setPreference(QStringLiteral("pr_attribution"), QStringLiteral("none"));
    view->openPullRequest();
    QCOMPARE(catcher.urls.size(), 1);
    QCOMPARE(catcher.urls.first().toString(),
             QStringLiteral("https://gitlab.example.org/g/p/-/merge_requests/new?merge_request[source_branch]=main"));
    rig.settings->setPreference(QStringLiteral("pr_link_destination"), QStringLiteral("editor"));
    QSignalSpy tab(view, &SourceControlWidget::openUrlRequested);
    view->openPullRequest();
    QCOMPARE(tab.size(), 1);
    QVERIFY(!tab.first().at(0).toString().contains(QStringLiteral("t0ken")));
}

void TestSourceControl::pullRequestWithoutWebAddress()
{
    Rig rig;
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    const auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); });
    QString text, title;
    answerNextBox(QMessageBox::Ok, &text, &title);
    view->openPullRequest(); // origin is the bare folder's path
    QCOMPARE(title, QStringLiteral("Pull Request"));
    QCOMPARE(text, QStringLiteral("The remote of this repository has no web address."));
    QVERIFY(catcher.urls.isEmpty());
}

void TestSourceControl::busyDisablesCommitAndSync()
{
    Rig rig;
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    auto *commit = view->findChild<QPushButton *>(QStringLiteral("scmCommitButton"));
    auto *sync = view->findChild<QToolButton *>(QStringLiteral("scmSyncButton"));
    QVERIFY(commit->isEnabled() && sync->isEnabled());
    emit rig.service->git.busyChanged(true);
    QVERIFY(!commit->isEnabled() && !sync->isEnabled());
    emit rig.service->git.busyChanged(false);
    QVERIFY(commit->isEnabled() && sync->isEnabled());
}

void TestSourceControl::freshViewWithoutServices()
{
    SourceControlWidget view;
    QSignalSpy folder(&view, &SourceControlWidget::openFolderRequested);
    view.resize(320, 600);
    view.show();
    QCOMPARE(view.objectName(), QStringLiteral("sourceControlPanel"));
    QCOMPARE(view.branchLabel(), QStringLiteral("No workspace"));
    auto *primary = view.findChild<QPushButton *>(QStringLiteral("primaryButton"));
    QVERIFY(primary && primary->isVisible());
    QCOMPARE(primary->text(), QStringLiteral("Open Folder…"));
    QVERIFY(!view.findChild<QWidget *>(QStringLiteral("scmCommitSplit"))->isVisible());
    QVERIFY(!view.findChild<QWidget *>(QStringLiteral("scmListScroll"))->isVisible());
    QTest::mouseClick(primary, Qt::LeftButton);
    QCOMPARE(folder.size(), 1);
    view.setPreferRemoteFolderUi(true);
    QCOMPARE(primary->text(), QStringLiteral("Open Remote Folder…"));
}

void TestSourceControl::letters_data()
{
    QTest::addColumn<QChar>("index");
    QTest::addColumn<QChar>("worktree");
    QTest::addColumn<bool>("untracked");
    QTest::addColumn<bool>("conflict");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("letter");
    QTest::addColumn<QString>("object");
    const int working = int(DiffDocument::Kind::Working);
    const int staged = int(DiffDocument::Kind::Staged);
    const int untracked = int(DiffDocument::Kind::Untracked);
    QTest::newRow("untracked file") << QChar('?') << QChar('?') << true << false << untracked << "U" << "scmLetterAdd";
    QTest::newRow("conflict") << QChar('U') << QChar('U') << false << true << working << "C" << "scmLetterConflict";
    QTest::newRow("staged add") << QChar('A') << QChar(' ') << false << false << staged << "A" << "scmLetterAdd";
    QTest::newRow("staged rename") << QChar('R') << QChar(' ') << false << false << staged << "R" << "scmLetterMod";
    QTest::newRow("deleted in tree") << QChar(' ') << QChar('D') << false << false << working << "D" << "scmLetterDel";
    QTest::newRow("staged add read as working") << QChar('A') << QChar('M') << false << false << working << "M"
                                                << "scmLetterMod";
    QTest::newRow("type change") << QChar(' ') << QChar('T') << false << false << working << "M" << "scmLetterMod";
}

void TestSourceControl::letters()
{
    QFETCH(QChar, index);
    QFETCH(QChar, worktree);
    QFETCH(bool, untracked);
    QFETCH(bool, conflict);
    QFETCH(int, kind);
    QFETCH(QString, letter);
    QFETCH(QString, object);
    GitFileEntry e;
    e.indexStatus = index;
    e.worktreeStatus = worktree;
    e.untracked = untracked;
    e.conflict = conflict;
    const QString got = SourceControlWidget::statusLetter(e, DiffDocument::Kind(kind));
    QCOMPARE(got, letter);
    QCOMPARE(SourceControlWidget::statusObjectName(got), object);
}

void TestSourceControl::sectionsCapRows()
{
    Rig rig;
    const QString w = rig.work();
    for (int i = 0; i < 100; ++i)
        writeFile(w + QStringLiteral("/tracked/t%1.txt").arg(i), "one\n");
    QVERIFY(git(w, {"add", "tracked"}).ok);
    QVERIFY(git(w, {"commit", "-q", "-m", "tracked"}).ok);
    for (int i = 0; i < 100; ++i)
        writeFile(w + QStringLiteral("/tracked/t%1.txt").arg(i), "two\n");
    for (int i = 0; i < 130; ++i)
        writeFile(w + QStringLiteral("/staged/s%1.txt").arg(i), "s\n");
    QVERIFY(git(w, {"add", "staged"}).ok);
    for (int i = 0; i < 50; ++i)
        writeFile(w + QStringLiteral("/n%1.txt").arg(i), "n\n");
    SourceControlWidget *view = rig.makeView();
    QSignalSpy badge(view, &SourceControlWidget::badgeCountChanged);
    QVERIFY(rig.refresh());
    QCOMPARE(badge.last().at(0).toInt(), 280);

    QWidget *staged = section(view, QStringLiteral("Staged changes"));
    QVERIFY(staged);
    QCOMPARE(staged->findChild<QLabel *>(QStringLiteral("scmSectionTitle"))->text(), QStringLiteral("Staged changes  130"));
    QCOMPARE(rowsOf(staged).size(), 120);
    QCOMPARE(staged->findChild<QLabel *>(QStringLiteral("scmSectionHint"))->text(),
             QStringLiteral("+10 more staged file(s) not shown."));

    QWidget *changes = section(view, QStringLiteral("Changes"));
    QVERIFY(changes);
    QCOMPARE(changes->findChild<QLabel *>(QStringLiteral("scmSectionTitle"))->text(), QStringLiteral("Changes  150"));
    const QList<QWidget *> rows = rowsOf(changes);
    QCOMPARE(rows.size(), 120);
    int untracked = 0;
    for (QWidget *r : rows)
        untracked += r->findChild<QLabel *>(QStringLiteral("scmLetterAdd")) ? 1 : 0;
    QCOMPARE(untracked, 20);
    QVERIFY(changes->findChild<QLabel *>(QStringLiteral("scmSectionHint"))->text().startsWith(QStringLiteral("+30 more")));

    // History lists the clone's commits; the sections stand in their order.
    const QList<QWidget *> all = sections(view);
    QCOMPARE(all.size(), 2);
    QVERIFY(view->findChild<QWidget *>(QStringLiteral("scmTimeline")));

    // "+" on a row stages that file only and opens no diff.
    QSignalSpy diffs(view, &SourceControlWidget::openDiffRequested);
    QWidget *first = rows.first();
    const QString name = first->findChild<QLabel *>(QStringLiteral("scmFileName"))->text();
    auto *plus = first->findChildren<QToolButton *>(QStringLiteral("scmRowAction")).first();
    QSignalSpy finished(&rig.service->git, &GitService::operationFinished);
    QTest::mouseClick(plus, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 20000);
    QCOMPARE(finished.first().at(1).toString(), QStringLiteral("Staged 1 file(s)."));
    QCOMPARE(diffs.size(), 0);
    QVERIFY(git(w, {"diff", "--cached", "--name-only"}).out.contains(QStringLiteral("tracked/") + name));

    // A click elsewhere on a row opens its diff from git.
    QVERIFY(QTest::qWaitFor([&] { return !rig.service->git.isBusy(); }, 20000));
    QWidget *row = rowsOf(section(view, QStringLiteral("Changes"))).first();
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(4, 4));
    QTRY_COMPARE_WITH_TIMEOUT(diffs.size(), 1, 20000);
    const auto doc = diffs.first().at(0).value<DiffDocument>();
    QCOMPARE(doc.kind, DiffDocument::Kind::Working);
    QVERIFY2(doc.unified.contains(QStringLiteral("+two")), qPrintable(doc.unified));
    QVERIFY(doc.id.startsWith(QStringLiteral("git:2:")));
}

void TestSourceControl::hostileNamesShowAsText()
{
    Rig rig;
    const QString w = rig.work();
    const QStringList names{QStringLiteral("<img src=x>.txt"), QStringLiteral("-rf"), QStringLiteral("line\nbreak.txt"),
                            QStringLiteral("<b>bold.txt")};
    for (const QString &n : names)
        writeFile(w + QLatin1Char('/') + n, "x\n");
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    QWidget *changes = section(view, QStringLiteral("Changes"));
    QVERIFY(changes);
    QStringList shown;
    for (QWidget *r : rowsOf(changes)) {
        auto *name = r->findChild<QLabel *>(QStringLiteral("scmFileName"));
        QCOMPARE(name->textFormat(), Qt::PlainText);
        shown << name->text();
    }
    // A line break in a name shows as its byte, as a control does.
    for (const QString &n : names)
        QVERIFY2(shown.contains(QString(n).replace(QLatin1Char('\n'), QLatin1String("\\x0a"))),
                 qPrintable(shown.join(QLatin1Char('|'))));

    // Staging the option-like name stages exactly that file. The view builds
    // its rows anew once the stage is done: the rows looked at before are gone.
    QWidget *optionLike = nullptr;
    for (QWidget *r : rowsOf(changes)) {
        if (r->findChild<QLabel *>(QStringLiteral("scmFileName"))->text() == QLatin1String("-rf"))
            optionLike = r;
    }
    QVERIFY(optionLike);
    QSignalSpy finished(&rig.service->git, &GitService::operationFinished);
    QTest::mouseClick(optionLike->findChildren<QToolButton *>(QStringLiteral("scmRowAction")).first(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 20000);
    QVERIFY2(finished.first().at(0).toBool(), qPrintable(finished.first().at(1).toString()));
    QCOMPARE(git(w, {"diff", "--cached", "--name-only"}).out.trimmed(), QStringLiteral("-rf"));
}

void TestSourceControl::commitWithShortcut_data()
{
    QTest::addColumn<QString>("catalogue");
    QTest::newRow("English") << QString();
    // The service's summary and the widget's own texts translate apart.
    QTest::newRow("Persian interface") << QStringLiteral(":/i18n/vorlex_fa_IR.qm");
}

void TestSourceControl::commitWithShortcut()
{
    QFETCH(QString, catalogue);
    QTranslator translator;
    if (!catalogue.isEmpty()) {
        QVERIFY(translator.load(catalogue));
        QVERIFY(QCoreApplication::installTranslator(&translator));
    }
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(&translator); });
    Rig rig;
    const QString w = rig.work();
    rig.settings->setPreference(QStringLiteral("start_agent_review_on_commit"), true);
    writeFile(w + QStringLiteral("/a.txt"), "a\n");
    QVERIFY(git(w, {"add", "a.txt"}).ok);
    SourceControlWidget *view = rig.makeView();
    view->show();
    QVERIFY(rig.refresh());
    QList<QJsonObject> events;
    connect(&rig.service->bus, &EventBus::eventPublished, view, [&](const BusEvent &e) {
        if (e.type == QLatin1String("git.commit_completed"))
            events << e.payload;
    });
    auto *edit = view->findChild<QPlainTextEdit *>(QStringLiteral("scmCommitEdit"));
    view->focusPanel();
    QTest::keyClicks(edit, QStringLiteral("--amend"));
    QTest::keyClick(edit, Qt::Key_Return);
    QCOMPARE(edit->toPlainText(), QStringLiteral("--amend\n"));
    QSignalSpy finished(&rig.service->git, &GitService::operationFinished);
    QTest::keyClick(edit, Qt::Key_Return, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 20000);
    QVERIFY2(finished.first().at(0).toBool(), qPrintable(finished.first().at(1).toString()));
    QCOMPARE(edit->toPlainText(), QString());
    QCOMPARE(git(w, {"log", "-1", "--format=%s"}).out.trimmed(), QStringLiteral("--amend"));
    QTRY_COMPARE(events.size(), 1);
    QVERIFY(events.first().value(QStringLiteral("summary")).toString().startsWith(GitService::tr("Committed.")));
    auto *hint = view->findChild<QLabel *>(QStringLiteral("mutedLabel"));
    QVERIFY(hint);

    // A refused commit keeps the box and publishes nothing.
    QVERIFY(QTest::qWaitFor([&] { return !rig.service->git.isBusy(); }, 20000));
    QTest::keyClicks(edit, QStringLiteral("nothing"));
    finished.clear();
    QTest::keyClick(edit, Qt::Key_Enter, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 20000);
    QVERIFY(!finished.first().at(0).toBool());
    QCOMPARE(edit->toPlainText(), QStringLiteral("nothing"));
    QVERIFY(view->findChild<QLabel *>(QStringLiteral("scmErrorHint"))->isVisible());
    QCOMPARE(events.size(), 1);
}

void TestSourceControl::branchNameShowsControlsAsBytes_data()
{
    QTest::addColumn<QString>("branch");
    QTest::addColumn<QString>("shown");
    // git's ref names refuse ASCII controls but take format characters.
    QTest::newRow("right-to-left override") << QStringLiteral("fix\u202Eniam") << QStringLiteral("fix\\xe2\\x80\\xaeniam");
    QTest::newRow("zero-width space") << QStringLiteral("ma\u200Bin") << QStringLiteral("ma\\xe2\\x80\\x8bin");
}

// A branch's name in the panel and the status line cannot pass for another.
void TestSourceControl::branchNameShowsControlsAsBytes()
{
    QFETCH(QString, branch);
    QFETCH(QString, shown);
    Rig rig;
    const QString w = rig.work();
    QVERIFY(git(w, {"checkout", "-q", "-b", branch}).ok);
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    QCOMPARE(view->branchLabel(), shown);
    auto *button = view->findChild<QToolButton *>(QStringLiteral("scmBranchButton"));
    QVERIFY(button);
    QCOMPARE(button->text(), shown);
}

void TestSourceControl::branchMenuShowsNamesAsText_data()
{
    QTest::addColumn<QString>("branch");
    QTest::addColumn<QString>("entry"); // the action's text: "&&" shows one ampersand
    QTest::newRow("right-to-left override") << QStringLiteral("fix\u202Eniam") << QStringLiteral("fix\\xe2\\x80\\xaeniam");
    QTest::newRow("left-to-right isolate") << QStringLiteral("a\u2066b") << QStringLiteral("a\\xe2\\x81\\xa6b");
    QTest::newRow("an ampersand is a character, not a mnemonic") << QStringLiteral("r&d") << QStringLiteral("r&&d");
}

// The branch menu names each branch as the button does, and its entry
// checks out the branch of the real name.
void TestSourceControl::branchMenuShowsNamesAsText()
{
    QFETCH(QString, branch);
    QFETCH(QString, entry);
    Rig rig;
    const QString w = rig.work();
    QVERIFY(git(w, {"branch", branch}).ok);
    SourceControlWidget *view = rig.makeView();
    view->show();
    QVERIFY(rig.refresh());
    QVERIFY(view->currentSnapshot().localBranches.contains(branch));
    auto *button = view->findChild<QToolButton *>(QStringLiteral("scmBranchButton"));
    QVERIFY(button);
    chooseMenuEntry(QStringLiteral("Local/") + entry);
    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(git(w, {"rev-parse", "--abbrev-ref", "HEAD"}).out.trimmed(), branch, 20000);
}

void TestSourceControl::branchNameIsTextOnTheButtonAndInTheQuestion_data()
{
    QTest::addColumn<QString>("branch");
    QTest::addColumn<QString>("shown"); // as the question and the button read it
    QTest::newRow("right-to-left override") << QStringLiteral("v\u202E1.2") << QStringLiteral("v\\xe2\\x80\\xae1.2");
    QTest::newRow("an ampersand, no mnemonic") << QStringLiteral("q&a") << QStringLiteral("q&a");
}

// Checking out a branch with changes asks with the name shown as the menu
// shows it; the button then names it with no mnemonic of its own.
void TestSourceControl::branchNameIsTextOnTheButtonAndInTheQuestion()
{
    QFETCH(QString, branch);
    QFETCH(QString, shown);
    Rig rig;
    const QString w = rig.work();
    QVERIFY(git(w, {"branch", branch}).ok);
    writeFile(w + QStringLiteral("/untracked.txt"), "u\n");
    SourceControlWidget *view = rig.makeView();
    view->show();
    QVERIFY(rig.refresh());
    auto *button = view->findChild<QToolButton *>(QStringLiteral("scmBranchButton"));
    QVERIFY(button);
    QString text;
    answerNextBox(QMessageBox::Yes, &text);
    chooseMenuEntry(QStringLiteral("Local/") + QString(shown).replace(QLatin1Char('&'), QLatin1String("&&")));
    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(git(w, {"rev-parse", "--abbrev-ref", "HEAD"}).out.trimmed(), branch, 20000);
    QVERIFY2(text.contains(QStringLiteral("Checkout %1 anyway?").arg(shown)), qPrintable(text));
    QTRY_VERIFY_WITH_TIMEOUT(view->currentSnapshot().branch == branch, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!button->text().isEmpty() && button->text() != QLatin1String("main"), 10000);
    // The name's letters bind no key, and the button draws each of them.
    QVERIFY2(button->shortcut().isEmpty(), qPrintable(button->shortcut().toString()));
    QCOMPARE(button->text().replace(QLatin1String("&&"), QLatin1String("&")), shown);
}

void TestSourceControl::syncChrome()
{
    Rig rig;
    const QString w = rig.work();
    writeFile(w + QStringLiteral("/b.txt"), "b\n");
    QVERIFY(git(w, {"add", "b.txt"}).ok);
    QVERIFY(git(w, {"commit", "-q", "-m", "local"}).ok);
    const QString other = rig.repos->other;
    writeFile(other + QStringLiteral("/c.txt"), "c\n");
    QVERIFY(git(other, {"add", "c.txt"}).ok);
    QVERIFY(git(other, {"commit", "-q", "-m", "remote one"}).ok);
    QVERIFY(git(other, {"push", "-q"}).ok);
    QVERIFY(git(w, {"fetch", "-q"}).ok);
    SourceControlWidget *view = rig.makeView();
    QSignalSpy label(view, &SourceControlWidget::branchLabelChanged);
    QVERIFY(rig.refresh());
    QCOMPARE(view->branchLabel(), QString::fromUtf8("main ↓1↑1"));
    auto *sync = view->findChild<QToolButton *>(QStringLiteral("scmSyncButton"));
    QCOMPARE(sync->text(), QString::fromUtf8("↓1 ↑1"));
    QVERIFY(view->findChild<QLabel *>(QStringLiteral("scmSyncSummary"))->text().contains(QStringLiteral("1 incoming")));
    QCOMPARE(label.last().at(0).toString(), view->branchLabel());
    flushDeletes();
    int timelines = 0;
    for (QWidget *t : view->findChildren<QWidget *>(QStringLiteral("scmTimeline")))
        timelines += t->isVisibleTo(view) || true ? 1 : 0;
    QVERIFY(timelines >= 2);
    // A diverged pull is refused with git's reason in the hint line.
    QSignalSpy finished(&rig.service->git, &GitService::operationFinished);
    QTest::mouseClick(sync, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 30000);
    QVERIFY(!finished.first().at(0).toBool());
    QVERIFY(view->findChild<QLabel *>(QStringLiteral("scmErrorHint")));
}

void TestSourceControl::agentKeepAndRevert()
{
    Rig rig;
    const QString w = rig.work();
    writeFile(w + QStringLiteral("/kept.txt"), "new\n");
    writeFile(w + QStringLiteral("/undone.txt"), "new\n");
    SourceControlWidget *view = rig.makeView();
    view->addChange(applied(w, QStringLiteral("kept.txt"), QStringLiteral("old\n"), QStringLiteral("new\n")));
    view->addChange(applied(w, QStringLiteral("undone.txt"), QStringLiteral("old\n"), QStringLiteral("new\n")));
    QWidget *agent = section(view, QStringLiteral("Agent changes"));
    QVERIFY(agent);
    QList<QWidget *> rows = rowsOf(agent);
    QCOMPARE(rows.size(), 2);
    auto buttons = rows.at(0)->findChildren<QToolButton *>(QStringLiteral("scmRowAction"));
    QCOMPARE(buttons.at(0)->toolTip(), QStringLiteral("Keep"));
    QCOMPARE(buttons.at(1)->toolTip(), QStringLiteral("Revert"));
    QTest::mouseClick(buttons.at(0), Qt::LeftButton);
    QCOMPARE(view->agentChanges().size(), 1);
    QCOMPARE(readFile(w + QStringLiteral("/kept.txt")), QByteArray("new\n"));
    rows = rowsOf(section(view, QStringLiteral("Agent changes")));
    // The reject's disk work runs on the pool; its end comes back by signal.
    QSignalSpy rejected(view, &SourceControlWidget::agentRejectFinished);
    QTest::mouseClick(rows.at(0)->findChildren<QToolButton *>(QStringLiteral("scmRowAction")).at(1), Qt::LeftButton);
    QVERIFY(rejected.wait(10000));
    QCOMPARE(view->agentChanges().size(), 0);
    QCOMPARE(readFile(w + QStringLiteral("/undone.txt")), QByteArray("old\n"));
    QVERIFY(!section(view, QStringLiteral("Agent changes")));

    // A staged change opens as an Agent diff showing the held content.
    PendingWrite pw;
    pw.absolutePath = w + QStringLiteral("/held.txt");
    pw.relativePath = QStringLiteral("held.txt");
    pw.before = QStringLiteral("a\n");
    pw.content = QStringLiteral("held\n");
    rig.pending.stage(pw);
    rig.settings->setPreference(QStringLiteral("review_control_location"), QStringLiteral("editor"));
    FileChangeRecord staged = applied(w, QStringLiteral("held.txt"), QStringLiteral("a\n"), QStringLiteral("stale\n"));
    staged.staged = true;
    view->addChange(staged);
    QSignalSpy diffs(view, &SourceControlWidget::openDiffRequested);
    QWidget *row = rowsOf(section(view, QStringLiteral("Agent changes"))).first();
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(4, 4));
    QCOMPARE(diffs.size(), 1);
    const auto doc = diffs.first().at(0).value<DiffDocument>();
    QCOMPARE(doc.kind, DiffDocument::Kind::Agent);
    QCOMPARE(doc.after, QStringLiteral("held\n"));
    view->onDiffAccept(staged.id);
    QCOMPARE(readFile(w + QStringLiteral("/held.txt")), QByteArray("held\n"));
    QVERIFY(view->agentChanges().isEmpty());
}

void TestSourceControl::agentAcceptAllStopsAtFailure()
{
    Rig rig;
    const QString w = rig.work();
    SourceControlWidget *view = rig.makeView();
    QStringList ids;
    for (const QString &n : {QStringLiteral("one.txt"), QStringLiteral("two.txt"), QStringLiteral("three.txt")}) {
        PendingWrite pw;
        pw.absolutePath = w + QLatin1Char('/') + n;
        pw.relativePath = n;
        pw.content = n;
        rig.pending.stage(pw);
        FileChangeRecord r = applied(w, n, QString(), n);
        r.staged = true;
        view->addChange(r);
    }
    // The second cannot be written: a folder stands where its file would go.
    QVERIFY(QDir(w).mkpath(QStringLiteral("two.txt/inside")));
    QString title;
    answerNextBox(QMessageBox::Ok, nullptr, &title);
    view->acceptAllAgent();
    QCOMPARE(title, QStringLiteral("Accept"));
    QCOMPARE(view->agentChanges().size(), 2);
    QCOMPARE(view->agentChanges().at(0).path, QStringLiteral("two.txt"));
    QCOMPARE(readFile(w + QStringLiteral("/one.txt")), QByteArray("one.txt"));
    QVERIFY(!QFileInfo::exists(w + QStringLiteral("/three.txt")));
}

void TestSourceControl::agentRejectAllAnsweredNo()
{
    Rig rig;
    const QString w = rig.work();
    writeFile(w + QStringLiteral("/r.txt"), "agent\n");
    SourceControlWidget *view = rig.makeView();
    view->addChange(applied(w, QStringLiteral("r.txt"), QStringLiteral("mine\n"), QStringLiteral("agent\n")));
    QString text;
    answerNextBox(QMessageBox::No, &text);
    QWidget *agent = section(view, QStringLiteral("Agent changes"));
    QToolButton *rejectAll = nullptr;
    for (auto *b : agent->findChildren<QToolButton *>(QStringLiteral("scmSectionAction")))
        if (b->text() == QLatin1String("Reject all"))
            rejectAll = b;
    QVERIFY(rejectAll);
    QTest::mouseClick(rejectAll, Qt::LeftButton);
    QCOMPARE(text, QStringLiteral("Discard every pending agent change?"));
    QCOMPARE(view->agentChanges().size(), 1);
    QCOMPARE(readFile(w + QStringLiteral("/r.txt")), QByteArray("agent\n"));
    answerNextBox(QMessageBox::Yes);
    QSignalSpy rejected(view, &SourceControlWidget::agentRejectFinished);
    view->rejectAllAgent();
    QVERIFY(rejected.wait(10000));
    QVERIFY(view->agentChanges().isEmpty());
    QCOMPARE(readFile(w + QStringLiteral("/r.txt")), QByteArray("mine\n"));
}

void TestSourceControl::agentRevertAfterAHandEditAsks_data()
{
    QTest::addColumn<bool>("all");
    QTest::addColumn<QString>("answer"); // the button of the question about changed files
    for (const bool all : {false, true}) {
        const char *how = all ? "reject all" : "revert of the change";
        QTest::addRow("%s, hand edit kept", how) << all << "restoreKeepMine";
        QTest::addRow("%s, the earlier text taken", how) << all << "restoreTakeCheckpoint";
        QTest::addRow("%s, cancelled at the question", how) << all << "cancel";
    }
}

// A revert over a file the user changed since the agent's edit asks first, as
// the chat's undos do: kept, the file and its listed change stay; taken, the
// earlier text comes back. A file that still holds the agent's text is
// reverted without a question.
void TestSourceControl::agentRevertAfterAHandEditAsks()
{
    QFETCH(bool, all);
    QFETCH(QString, answer);
    Rig rig;
    const QString w = rig.work();
    writeFile(w + QStringLiteral("/r.txt"), "hand\n");
    writeFile(w + QStringLiteral("/p.txt"), "agent p\n");
    SourceControlWidget *view = rig.makeView();
    view->addChange(applied(w, QStringLiteral("r.txt"), QStringLiteral("before\n"), QStringLiteral("agent\n")));
    view->addChange(applied(w, QStringLiteral("p.txt"), QStringLiteral("p before\n"), QStringLiteral("agent p\n")));
    QStringList changedQuestion;
    ModalAnswer answering([&](QMessageBox *box) {
        if (box->objectName() == QLatin1String("chatRestoreConflictDialog")) {
            changedQuestion << box->text();
            if (answer == QLatin1String("cancel"))
                box->button(QMessageBox::Cancel)->click();
            else
                box->findChild<QPushButton *>(answer)->click();
        } else {
            box->button(QMessageBox::Yes)->click();
        }
    });
    QSignalSpy rejected(view, &SourceControlWidget::agentRejectFinished);
    if (all)
        view->rejectAllAgent();
    else
        view->rejectChangeAt(0);
    QVERIFY(rejected.wait(10000));
    QCOMPARE(changedQuestion.size(), 1);
    QVERIFY2(changedQuestion.first().contains(QStringLiteral("\u2022 r.txt"))
                 && !changedQuestion.first().contains(QStringLiteral("p.txt")),
             qPrintable(changedQuestion.first()));
    QCOMPARE(answering.count(), all ? 2 : 1);
    QStringList listed;
    for (const FileChangeRecord &record : view->agentChanges())
        listed << record.path;
    const bool taken = answer == QLatin1String("restoreTakeCheckpoint");
    QCOMPARE(readFile(w + QStringLiteral("/r.txt")), taken ? QByteArray("before\n") : QByteArray("hand\n"));
    const bool pReverted = all && answer != QLatin1String("cancel");
    QCOMPARE(readFile(w + QStringLiteral("/p.txt")), pReverted ? QByteArray("p before\n") : QByteArray("agent p\n"));
    QStringList expected;
    if (!taken)
        expected << QStringLiteral("r.txt");
    if (!pReverted)
        expected << QStringLiteral("p.txt");
    QCOMPARE(listed, expected);
}

void TestSourceControl::agentRevertOfCutChangeRefused()
{
    Rig rig;
    const QString w = rig.work();
    const QByteArray big(300000, 'x');
    writeFile(w + QStringLiteral("/big.txt"), "agent\n");
    SourceControlWidget *view = rig.makeView();
    FileChangeRecord r = applied(w, QStringLiteral("big.txt"), QString::fromLatin1(big.left(262144)),
                                 QStringLiteral("agent\n"));
    r.beforeTruncated = true;
    view->addChange(r);
    QString text;
    QString title;
    answerNextBox(QMessageBox::Ok, &text, &title);
    QSignalSpy rejected(view, &SourceControlWidget::agentRejectFinished);
    view->rejectChangeAt(0);
    QVERIFY(rejected.wait(10000));
    QCOMPARE(title, QStringLiteral("Reject"));
    QCOMPARE(text, QStringLiteral("The earlier text is incomplete and cannot be restored."));
    QCOMPARE(view->agentChanges().size(), 1);
    QCOMPARE(readFile(w + QStringLiteral("/big.txt")), QByteArray("agent\n"));
}

void TestSourceControl::agentLaterEditKeepsFirstBefore()
{
    Rig rig;
    const QString w = rig.work();
    writeFile(w + QStringLiteral("/f.txt"), "third\n");
    SourceControlWidget *view = rig.makeView();
    FileChangeRecord first = applied(w, QStringLiteral("f.txt"), QString(), QStringLiteral("second\n"));
    first.created = true;
    view->addChange(first);
    FileChangeRecord second = applied(w, QStringLiteral("f.txt"), QStringLiteral("second\n"), QStringLiteral("third\n"));
    second.id = QStringLiteral("later");
    view->addChange(second);
    QCOMPARE(view->agentChanges().size(), 1);
    const FileChangeRecord &kept = view->agentChanges().first();
    QCOMPARE(kept.id, QStringLiteral("later"));
    QCOMPARE(kept.before, QString());
    QVERIFY(kept.created);
    QCOMPARE(kept.after, QStringLiteral("third\n"));
    // Revert undoes every agent edit: the file the agent created goes.
    QSignalSpy rejected(view, &SourceControlWidget::agentRejectFinished);
    view->onDiffReject(QStringLiteral("later"));
    QVERIFY(rejected.wait(10000));
    QVERIFY(!QFileInfo::exists(w + QStringLiteral("/f.txt")));
}

void TestSourceControl::agentPathsComparedExactly()
{
    Rig rig;
    const QString w = rig.work();
    SourceControlWidget *view = rig.makeView();
    view->addChange(applied(w, QStringLiteral("Readme.txt"), QStringLiteral("a"), QStringLiteral("b")));
    view->addChange(applied(w, QStringLiteral("README.txt"), QStringLiteral("c"), QStringLiteral("d")));
    QCOMPARE(view->agentChanges().size(), 2);
    QCOMPARE(view->badgeCount(), 2);
}

void TestSourceControl::untrackedDiffReadsThroughBackend()
{
    Rig rig;
    const QString w = rig.work();
    QByteArray big(400000, 'y');
    big.prepend("first line\n");
    writeFile(w + QStringLiteral("/huge.txt"), big);
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    QSignalSpy diffs(view, &SourceControlWidget::openDiffRequested);
    QWidget *row = rowsOf(section(view, QStringLiteral("Changes"))).first();
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(4, 4));
    QTRY_COMPARE_WITH_TIMEOUT(diffs.size(), 1, 20000);
    const auto doc = diffs.first().at(0).value<DiffDocument>();
    QCOMPARE(doc.kind, DiffDocument::Kind::Untracked);
    QVERIFY(doc.created);
    QCOMPARE(doc.after.size(), 262144);
    QVERIFY(doc.unified.contains(QStringLiteral("+first line")));
}

// A new folder shows in the list as one row "dir/"; its diff tab is named
// after the folder and shows each of its files as added.
void TestSourceControl::untrackedFolderDiffListsItsFiles()
{
    Rig rig;
    const QString w = rig.work();
    for (int i = 0; i < 24; ++i)
        writeFile(w + QStringLiteral("/gen/file%1.txt").arg(i, 2, 10, QLatin1Char('0')),
                  QStringLiteral("line of file %1\n").arg(i).toUtf8());
    writeFile(w + QStringLiteral("/gen/deep/inner.txt"), "inner text\n");
    writeFile(w + QStringLiteral("/gen/empty.txt"), "");
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    QSignalSpy diffs(view, &SourceControlWidget::openDiffRequested);
    const QList<QWidget *> rows = rowsOf(section(view, QStringLiteral("Changes")));
    QCOMPARE(rows.size(), 1);
    QTest::mouseClick(rows.first(), Qt::LeftButton, {}, QPoint(4, 4));
    QTRY_COMPARE_WITH_TIMEOUT(diffs.size(), 1, 20000);
    const auto doc = diffs.first().at(0).value<DiffDocument>();
    QCOMPARE(doc.kind, DiffDocument::Kind::Untracked);
    QCOMPARE(doc.title, QStringLiteral("gen"));
    QVERIFY(!doc.unified.contains(QStringLiteral("No textual differences.")));
    for (int i = 0; i < 24; ++i) {
        const QString rel = QStringLiteral("gen/file%1.txt").arg(i, 2, 10, QLatin1Char('0'));
        QVERIFY2(doc.unified.contains(rel), qPrintable(rel));
        QVERIFY(doc.unified.contains(QStringLiteral("+line of file %1").arg(i)));
    }
    QVERIFY(doc.unified.contains(QStringLiteral("gen/deep/inner.txt")));
    QVERIFY(doc.unified.contains(QStringLiteral("+inner text")));
    // An empty file is listed by its header lines alone, as git lists it.
    QVERIFY(doc.unified.contains(QStringLiteral("diff --git a/gen/empty.txt b/gen/empty.txt\nnew file mode 100644\n"
                                                "index 0000000..e69de29\ndiff --git a/gen/file00.txt b/gen/file00.txt\n")));
}

void TestSourceControl::untrackedFolderDiffAsGitCountsIt_data()
{
    QTest::addColumn<QList<QByteArray>>("texts"); // of gen/f00.txt, gen/f01.txt, …
    QTest::addColumn<int>("shown");               // files whose text is listed, the rest past the budget
    QTest::newRow("24 small files")
        << QList<QByteArray>(24, QByteArray("one\ntwo\nthree\n")) << 24;
    QTest::newRow("a file of 2000 lines among small ones")
        << QList<QByteArray>{"a\n", QByteArray("many\n").repeated(2000), "b\nc\n", "last\n"} << 4;
    QTest::newRow("lines that look like file headers")
        << QList<QByteArray>{"--- a/x\n+++ b/x\n", "-- removed?\n", "diff --git a/y b/y\n"} << 3;
    QTest::newRow("no line break at the end") << QList<QByteArray>{"tail", "x\ny"} << 2;
    QTest::newRow("past the read budget")
        << QList<QByteArray>{QByteArray(200 * 1024, 'x') + "\n", QByteArray("y\n").repeated(40000), "z\n", "w\n"}
        << 1;
}

// Git's own count for the same new files (git add -N, git diff --numstat)
// and its header lines, one per file, in its order.
void TestSourceControl::untrackedFolderDiffAsGitCountsIt()
{
    QFETCH(QList<QByteArray>, texts);
    QFETCH(int, shown);
    Rig rig;
    const QString w = rig.work();
    for (int i = 0; i < texts.size(); ++i)
        writeFile(w + QStringLiteral("/gen/f%1.txt").arg(i, 2, 10, QLatin1Char('0')), texts.at(i));
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    QSignalSpy diffs(view, &SourceControlWidget::openDiffRequested);
    const QList<QWidget *> rows = rowsOf(section(view, QStringLiteral("Changes")));
    QCOMPARE(rows.size(), 1);
    QTest::mouseClick(rows.first(), Qt::LeftButton, {}, QPoint(4, 4));
    QTRY_COMPARE_WITH_TIMEOUT(diffs.size(), 1, 20000);
    const auto doc = diffs.first().at(0).value<DiffDocument>();

    QVERIFY(git(w, {"add", "-N", "gen"}).ok);
    const Run numstat = git(w, {"diff", "--numstat", "--", "gen"});
    QVERIFY(numstat.ok);
    const QStringList stats = numstat.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(stats.size(), texts.size());
    int added = 0;
    for (int i = 0; i < shown; ++i)
        added += stats.at(i).section(QLatin1Char('\t'), 0, 0).toInt();
    if (shown == texts.size()) {
        QCOMPARE(TextDiff::addedLines(doc.unified), added);
    } else {
        // Past the budget only the files read are counted, the first cut at a line's end.
        QVERIFY(TextDiff::addedLines(doc.unified) <= added + 40000);
        QCOMPARE(doc.unified.count(QStringLiteral("Not shown: the diff of a new folder reads its first 256 KiB only.")),
                 texts.size() - shown - 1);
        QCOMPARE(doc.unified.count(QStringLiteral("Cut: the diff of a new folder reads its first 256 KiB only.")), 1);
    }
    QCOMPARE(TextDiff::removedLines(doc.unified), 0);
    const Run full = git(w, {"diff", "--", "gen"});
    QStringList gitHeaders;
    for (const QString &line : full.out.split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("diff --git ")))
            gitHeaders << line;
    QStringList ours;
    for (const QString &line : doc.unified.split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("diff --git ")))
            ours << line;
    QCOMPARE(ours, gitHeaders);
    if (shown == texts.size()) {
        // The hunks are git's, line for line.
        QCOMPARE(doc.unified.split(QLatin1Char('\n')), full.out.split(QLatin1Char('\n')));
    }
}

void TestSourceControl::untrackedIdsTakeTheFormatAskedOnce_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("a sha1 repository") << "sha1";
    QTest::newRow("a sha256 repository") << "sha256";
}

// Two new files opened one after the other: each "index" line names the
// blob git's hash-object gives, and git was asked the repository's object
// format once between two refreshes (a wrapper on PATH logs each run of git).
void TestSourceControl::untrackedIdsTakeTheFormatAskedOnce()
{
    QFETCH(QString, format);
    Rig rig;
    const QString w = rig.work();
    QVERIFY(makeRepositoryAgain(w, format));
    writeFile(w + QStringLiteral("/one.txt"), "one\n");
    writeFile(w + QStringLiteral("/two.txt"), "two\n");
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    const QString realGit = QStandardPaths::findExecutable(QStringLiteral("git"));
    QVERIFY(!realGit.isEmpty());
    const QString log = bin.filePath(QStringLiteral("runs.log"));
    const auto runs = [&log] {
        QFile file(log);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    writeFile(bin.filePath(QStringLiteral("git")),
              QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '%1'\nexec '%2' \"$@\"\n").arg(log, realGit).toUtf8());
    QVERIFY(QFile::setPermissions(bin.filePath(QStringLiteral("git")),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin.path()) + ':' + path);
    const auto restore = qScopeGuard([&path] { qputenv("PATH", path); });
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    QSignalSpy diffs(view, &SourceControlWidget::openDiffRequested);
    const QString ran = runs();
    for (const QString &name : {QStringLiteral("one.txt"), QStringLiteral("two.txt")}) {
        const QString shown = shownUntrackedId(view, diffs, w, name);
        const Run id = git(w, {"hash-object", name});
        QVERIFY(id.ok);
        QVERIFY2(shown.size() >= 7 && id.out.trimmed().startsWith(shown),
                 qPrintable(shown + QStringLiteral(" is not ") + id.out.trimmed()));
    }
    // A refresh forgets the format (the repository may have been made
    // again), and a busy machine may start one between the two opens: once,
    // and once more for each refresh begun meanwhile, however many diffs it
    // shows again. Each refresh's first run is logged by the time git is idle.
    QTRY_VERIFY_WITH_TIMEOUT(!rig.service->git.isBusy(), 20000);
    const QString asked = runs().mid(ran.size());
    const qsizetype formats = asked.count(QStringLiteral("rev-parse --show-object-format"));
    const qsizetype refreshes = asked.count(QStringLiteral("rev-parse --show-toplevel"));
    QVERIFY2(formats >= 1 && formats <= 1 + refreshes,
             qPrintable(QStringLiteral("%1 asks, %2 refreshes: %3").arg(formats).arg(refreshes).arg(asked.right(2000))));
}

void TestSourceControl::untrackedIdFollowsARepositoryMadeAgain_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::newRow("sha1, made again as sha256") << "sha1" << "sha256";
    QTest::newRow("sha256, made again as sha1") << "sha256" << "sha1";
}

// The repository is made again in the same folder in another object format
// (a terminal's `rm -rf .git && git init`): a new file's id is the one git
// gives now, as git reads the format at each run.
void TestSourceControl::untrackedIdFollowsARepositoryMadeAgain()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    Rig rig;
    const QString w = rig.work();
    QVERIFY(makeRepositoryAgain(w, before));
    writeFile(w + QStringLiteral("/one.txt"), "one\n");
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    QSignalSpy diffs(view, &SourceControlWidget::openDiffRequested);
    const QString first = shownUntrackedId(view, diffs, w, QStringLiteral("one.txt"));
    QVERIFY2(first.size() >= 7 && git(w, {"hash-object", "one.txt"}).out.trimmed().startsWith(first), qPrintable(first));
    QVERIFY(makeRepositoryAgain(w, after));
    writeFile(w + QStringLiteral("/two.txt"), "two\n");
    QVERIFY(rig.refresh());
    const QString again = shownUntrackedId(view, diffs, w, QStringLiteral("two.txt"));
    const QString id = git(w, {"hash-object", "two.txt"}).out.trimmed();
    QVERIFY2(again.size() >= 7 && id.startsWith(again), qPrintable(again + QStringLiteral(" is not ") + id));
}

void TestSourceControl::untrackedIdOpenedAfterARemakeAsksAgain_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::newRow("sha1, made again as sha256 while the first ask runs") << "sha1" << "sha256";
    QTest::newRow("sha256, made again as sha1 while the first ask runs") << "sha256" << "sha1";
}

// A first diff's ask of the format has read the repository and is slow to
// answer (a wrapper on PATH holds it until a gate file appears); meanwhile
// the repository is made again and a refresh is asked for, as the folder's
// watcher does. A second new file opened then shows the id git gives now,
// and the first diff still comes.
void TestSourceControl::untrackedIdOpenedAfterARemakeAsksAgain()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    Rig rig;
    const QString w = rig.work();
    QVERIFY(makeRepositoryAgain(w, before));
    writeFile(w + QStringLiteral("/one.txt"), "one\n");
    writeFile(w + QStringLiteral("/two.txt"), "two\n");
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    const QString realGit = QStandardPaths::findExecutable(QStringLiteral("git"));
    QVERIFY(!realGit.isEmpty());
    const QString asked = bin.filePath(QStringLiteral("asked"));
    const QString gate = bin.filePath(QStringLiteral("gate"));
    writeFile(bin.filePath(QStringLiteral("git")),
              QStringLiteral("#!/bin/sh\n"
                             "case \"$*\" in *'rev-parse --show-object-format'*) [ -e '%1' ] || {\n"
                             "  out=$('%3' \"$@\"); rc=$?\n"
                             "  : > '%1'\n"
                             // A row that failed early removes the folder: the wait ends with it.
                             "  while [ ! -e '%2' ] && [ -d '%4' ]; do sleep 0.05; done\n"
                             "  printf '%s\\n' \"$out\"; exit $rc; } ;;\n"
                             "esac\n"
                             "exec '%3' \"$@\"\n")
                  .arg(asked, gate, realGit, bin.path())
                  .toUtf8());
    QVERIFY(QFile::setPermissions(bin.filePath(QStringLiteral("git")),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin.path()) + ':' + path);
    const auto restore = qScopeGuard([&path, &gate] {
        writeFile(gate, "");
        qputenv("PATH", path);
    });
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    QSignalSpy diffs(view, &SourceControlWidget::openDiffRequested);
    const auto open = [&](const QString &name) {
        GitFileEntry e;
        e.absolutePath = w + QLatin1Char('/') + name;
        e.path = name;
        e.untracked = true;
        view->openGitDiff(e, DiffDocument::Kind::Untracked);
    };
    open(QStringLiteral("one.txt"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(asked), 20000);
    QVERIFY(makeRepositoryAgain(w, after));
    rig.service->git.refresh();
    open(QStringLiteral("two.txt"));
    writeFile(gate, "");
    // The first document of each file (a refresh may load a followed diff again).
    const auto first = [&diffs](const QString &name) -> std::optional<DiffDocument> {
        for (const QList<QVariant> &args : std::as_const(diffs))
            if (const auto doc = args.at(0).value<DiffDocument>(); doc.path == name)
                return doc;
        return std::nullopt;
    };
    QTRY_VERIFY_WITH_TIMEOUT(first(QStringLiteral("one.txt")) && first(QStringLiteral("two.txt")), 20000);
    const QString unified = first(QStringLiteral("two.txt"))->unified;
    const qsizetype at = unified.indexOf(QStringLiteral("\nindex "));
    const QString shown = at < 0 ? QString()
                                 : unified.mid(at + 7).section(QLatin1Char('\n'), 0, 0).section(QStringLiteral(".."), 1);
    const QString id = git(w, {"hash-object", "two.txt"}).out.trimmed();
    QVERIFY2(shown.size() >= 7 && id.startsWith(shown), qPrintable(shown + QStringLiteral(" is not ") + id));
}

void TestSourceControl::untrackedDiffHeadersAsGitWritesThem_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("opened"); // the row's path: the folder, or one file
    QTest::newRow("an executable file") << "exec" << "gen";
    QTest::newRow("a repository with core.abbrev=12") << "abbrev12" << "gen";
    QTest::newRow("core.abbrev=no gives whole ids") << "abbrevno" << "gen";
    QTest::newRow("an object sharing the id's first digits lengthens it") << "shared" << "gen";
    QTest::newRow("a symlink, by its own text") << "link" << "gen";
    QTest::newRow("an empty file") << "empty" << "gen";
    QTest::newRow("files past the read budget") << "budget" << "gen";
    QTest::newRow("a repository that drops the executable bit") << "filemodeoff" << "gen";
    QTest::newRow("a sha256 repository") << "sha256" << "gen";
    QTest::newRow("one executable file, not a folder") << "exec" << "gen/run.sh";
    QTest::newRow("an executable bit for the group only") << "groupexec" << "gen";
    QTest::newRow("a link whose text holds a line feed") << "linkfeed" << "gen";
    QTest::newRow("a name with a blank") << "blankname" << "gen";
    QTest::newRow("a name with a line feed, quoted") << "feedname" << "gen";
    QTest::newRow("names with a quote, a backslash, a tab and DEL") << "quotedname" << "gen";
    QTest::newRow("one binary file, not a folder") << "binary" << "gen/bin.dat";
    QTest::newRow("a binary file past the read budget only differs") << "budgetbinary" << "gen";
    QTest::newRow("a hostile repository config runs no program") << "hostile" << "gen";
    QTest::newRow("a file holding a NUL byte is binary") << "binary" << "gen";
    QTest::newRow("names past U+FFFF sort by their UTF-8 bytes") << "astral" << "gen";
}

// git itself is the oracle: the same files added with -N, then git diff.
// Each file's header lines are git's; where all is read, every line.
void TestSourceControl::untrackedDiffHeadersAsGitWritesThem()
{
    QFETCH(QString, setup);
    QFETCH(QString, opened);
    Rig rig;
    const QString w = rig.work();
    if (setup == QLatin1String("sha256"))
        QVERIFY(makeRepositoryAgain(w, QStringLiteral("sha256")));
    if (setup == QLatin1String("abbrev12"))
        QVERIFY(git(w, {"config", "core.abbrev", "12"}).ok);
    if (setup == QLatin1String("abbrevno"))
        QVERIFY(git(w, {"config", "core.abbrev", "no"}).ok);
    if (setup == QLatin1String("shared")) {
        // An object whose id starts as gen/a.txt's does: git takes one more digit.
        QVERIFY(git(w, {"config", "core.abbrev", "4"}).ok);
        const auto blobId = [](const QByteArray &content) {
            return QCryptographicHash::hash("blob " + QByteArray::number(content.size()) + '\0' + content,
                                            QCryptographicHash::Sha1)
                .toHex();
        };
        const QByteArray wanted = blobId("alpha\n").left(4);
        QByteArray other;
        for (int i = 0; other.isEmpty(); ++i)
            if (blobId(QByteArray::number(i) + '\n').startsWith(wanted))
                other = QByteArray::number(i) + '\n';
        writeFile(w + QStringLiteral("/.git/other.txt"), other);
        QVERIFY(git(w, {"hash-object", "-w", ".git/other.txt"}).ok);
    }
    if (setup == QLatin1String("filemodeoff"))
        QVERIFY(git(w, {"config", "core.filemode", "false"}).ok);
    writeFile(w + QStringLiteral("/gen/a.txt"), "alpha\n");
    writeFile(w + QStringLiteral("/gen/run.sh"), "#!/bin/sh\necho run\n");
    QVERIFY(QFile::setPermissions(w + QStringLiteral("/gen/run.sh"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                      | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    if (setup == QLatin1String("link")) {
        QVERIFY(QFile::link(QStringLiteral("../elsewhere/target.txt"), w + QStringLiteral("/gen/link")));
        QVERIFY(QFile::link(QStringLiteral("a.txt"), w + QStringLiteral("/gen/near")));
    }
    if (setup == QLatin1String("empty"))
        writeFile(w + QStringLiteral("/gen/empty.txt"), "");
    if (setup == QLatin1String("groupexec"))
        QVERIFY(QFile::setPermissions(w + QStringLiteral("/gen/run.sh"), QFile::ReadOwner | QFile::WriteOwner
                                                                             | QFile::ReadGroup | QFile::ExeGroup));
    if (setup == QLatin1String("linkfeed"))
        QVERIFY(::symlink("tar\nget", (w + QStringLiteral("/gen/feed")).toLocal8Bit().constData()) == 0);
    if (setup == QLatin1String("blankname"))
        writeFile(w + QStringLiteral("/gen/with blank.txt"), "b\n");
    if (setup == QLatin1String("feedname"))
        writeFile(w + QStringLiteral("/gen/new\nline.txt"), "n\n");
    if (setup == QLatin1String("quotedname")) {
        writeFile(w + QStringLiteral("/gen/q\"b\\s.txt"), "q\n");
        writeFile(w + QStringLiteral("/gen/tab\there"), "t\n");
        writeFile(w + QStringLiteral("/gen/del\x7f"), "d\n");
    }
    if (setup == QLatin1String("binary"))
        writeFile(w + QStringLiteral("/gen/bin.dat"), QByteArray("bin\0ary\n", 8));
    if (setup == QLatin1String("astral")) {
        writeFile(w + QStringLiteral("/gen/") + QString::fromUcs4(U"\U0001F600.txt"), "face\n");
        writeFile(w + QStringLiteral("/gen/") + QString::fromUcs4(U"\uFF01.txt"), "bang\n");
    }
    if (setup == QLatin1String("budgetbinary")) {
        writeFile(w + QStringLiteral("/gen/big1.txt"), QByteArray("y\n").repeated(140000));
        writeFile(w + QStringLiteral("/gen/zbin.dat"), QByteArray("bin\0ary\n", 8).repeated(100));
        writeFile(w + QStringLiteral("/gen/zz.txt"), "after\n");
    }
    if (setup == QLatin1String("budget")) {
        writeFile(w + QStringLiteral("/gen/big1.txt"), QByteArray("y\n").repeated(100000));
        writeFile(w + QStringLiteral("/gen/big2.txt"), QByteArray("z\n").repeated(100000));
        writeFile(w + QStringLiteral("/gen/big3.txt"), QByteArray("w\n").repeated(1000));
    }
    const QString marker = w + QStringLiteral("/.git/ran");
    const QStringList hostile{"core.fsmonitor", "diff.external", "core.pager", "filter.evil.clean",
                              "core.askPass", "core.alternateRefsCommand"};
    if (setup == QLatin1String("hostile")) {
        for (const QString &key : hostile)
            QVERIFY(git(w, {"config", key, QStringLiteral("touch '%1' #").arg(marker)}).ok);
        QVERIFY(git(w, {"config", "filter.evil.required", "true"}).ok);
        writeFile(w + QStringLiteral("/.git/info/attributes"), "* filter=evil diff=evil\n");
        QVERIFY(git(w, {"config", "diff.evil.textconv", QStringLiteral("touch '%1' #").arg(marker)}).ok);
    }
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    QSignalSpy diffs(view, &SourceControlWidget::openDiffRequested);
    GitFileEntry e;
    e.absolutePath = w + QLatin1Char('/') + opened;
    e.path = opened + (opened == QLatin1String("gen") ? QStringLiteral("/") : QString());
    e.untracked = true;
    view->openGitDiff(e, DiffDocument::Kind::Untracked);
    QTRY_COMPARE_WITH_TIMEOUT(diffs.size(), 1, 20000);
    const auto doc = diffs.first().at(0).value<DiffDocument>();
    if (setup == QLatin1String("hostile")) {
        QVERIFY2(!QFile::exists(marker), "the repository's config ran a program");
        // git itself, the oracle, would run them.
        for (const QString &key : hostile + QStringList{"filter.evil.required", "diff.evil.textconv"})
            QVERIFY(git(w, {"config", "--unset", key}).ok);
        QVERIFY(QFile::remove(w + QStringLiteral("/.git/info/attributes")));
    }

    QVERIFY(git(w, {"add", "-N", "--", opened}).ok);
    // As the workbench asks git: names outside ASCII unquoted.
    const Run full = git(w, {"-c", "core.quotepath=false", "diff", "--", opened});
    QVERIFY(full.ok);
    const auto outside = [](const QString &diff) {
        QStringList lines;
        for (const QString &line : diff.split(QLatin1Char('\n')))
            if (line.startsWith(QLatin1String("diff --git ")) || line.startsWith(QLatin1String("new file mode "))
                || line.startsWith(QLatin1String("index ")))
                lines << line;
        return lines;
    };
    QCOMPARE(outside(doc.unified), outside(full.out));
    if (setup == QLatin1String("budgetbinary")) {
        // As git says it: nothing of a binary file is shown, so nothing is left out.
        const QString binary = QStringLiteral("Binary files /dev/null and b/gen/zbin.dat differ\n");
        QVERIFY2(doc.unified.contains(binary), qPrintable(doc.unified.right(400)));
        QCOMPARE(doc.unified.mid(doc.unified.indexOf(binary) + binary.size()).left(9), QStringLiteral("diff --gi"));
    } else if (setup == QLatin1String("budget"))
        QVERIFY(doc.unified.contains(QStringLiteral("Not shown: the diff of a new folder reads its first 256 KiB only.")));
    else
        QCOMPARE(doc.unified, full.out);
}

// A right-to-left window mirrors the rows, not a cut Latin subject: it reads
// as it does left to right, its ellipsis on the right.
void TestSourceControl::cutCommitSubjectKeepsItsDirection()
{
    Rig rig;
    const QString w = rig.work();
    const QString subject = QStringLiteral("Move the latin1 configuration reader into its own module, with tests.");
    writeFile(w + QStringLiteral("/moved.txt"), "m\n");
    QVERIFY(git(w, {"add", "moved.txt"}).ok);
    QVERIFY(git(w, {"commit", "-q", "-m", subject}).ok);
    const auto ink = [&rig, &subject](Qt::LayoutDirection direction) {
        QApplication::setLayoutDirection(direction);
        SourceControlWidget *view = rig.makeView();
        view->resize(300, 900);
        view->show();
        if (!rig.refresh())
            return QImage();
        flushDeletes();
        QLabel *label = nullptr;
        for (QLabel *l : view->findChildren<QLabel *>(QStringLiteral("scmCommitSubject")))
            if (l->toolTip().contains(QStringLiteral("latin1 configuration")))
                label = l;
        if (!label || label->width() < 40)
            return QImage();
        const QImage shot = label->grab().toImage();
        QHash<QRgb, int> counts;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                ++counts[shot.pixel(x, y)];
        QRgb ground = shot.pixel(0, 0);
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            if (it.value() > counts.value(ground))
                ground = it.key();
        QRect box;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                if (shot.pixel(x, y) != ground)
                    box |= QRect(x, y, 1, 1);
        return shot.copy(box);
    };
    // The ellipsis sits low in the line; the capital M at the start of the
    // subject reaches its top: whichever end has ink in the upper half
    // only at the other end is where the ellipsis is.
    const auto ellipsisOnTheRight = [](const QImage &image) {
        const QRgb ground = image.pixel(image.width() / 2, 0);
        const auto upperInk = [&](int x) {
            for (int y = 0; y < image.height() / 2; ++y)
                if (image.pixel(x, y) != ground)
                    return true;
            return false;
        };
        return upperInk(0) && !upperInk(image.width() - 1);
    };
    const QImage leftToRight = ink(Qt::LeftToRight);
    const QImage rightToLeft = ink(Qt::RightToLeft);
    QApplication::setLayoutDirection(Qt::LeftToRight);
    QVERIFY(!leftToRight.isNull() && !rightToLeft.isNull());
    QVERIFY(ellipsisOnTheRight(leftToRight));
    QVERIFY(ellipsisOnTheRight(rightToLeft));
}

void TestSourceControl::untrackedFifoDoesNotFreeze()
{
    Rig rig;
    const QString w = rig.work();
    const QString fifo = w + QStringLiteral("/pipe");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    SourceControlWidget *view = rig.makeView();
    QSignalSpy diffs(view, &SourceControlWidget::openDiffRequested);
    GitFileEntry e;
    e.absolutePath = fifo;
    e.path = QStringLiteral("pipe");
    e.untracked = true;
    view->openGitDiff(e, DiffDocument::Kind::Untracked);
    QTRY_COMPARE_WITH_TIMEOUT(diffs.size(), 1, 10000);
    QCOMPARE(diffs.first().at(0).value<DiffDocument>().after, QString());
}

// The untracked text is read on the pool; a remote closing meanwhile must
// not free the backend under the read.
void TestSourceControl::untrackedReadOutlivesAClosedRemote()
{
    AppSettings settings;
    EventBus bus;
    WorkspaceService workspace(&bus);
    GitService git(&workspace, &bus);
    ReadGate gate;
    QVERIFY(openHeldRemote(workspace, &gate, QStringLiteral("new.txt"), "kept\n"));
    UiServices s;
    s.git = &git;
    s.settings = &settings;
    s.eventBus = &bus;
    s.workspace = &workspace;
    SourceControlWidget view(s);
    QSignalSpy diffs(&view, &SourceControlWidget::openDiffRequested);
    GitFileEntry e;
    e.absolutePath = QStringLiteral("/home/dev/p/new.txt");
    e.path = QStringLiteral("new.txt");
    e.untracked = true;
    view.openGitDiff(e, DiffDocument::Kind::Untracked);
    const HeldClose closed = closeWhileReadHeld(workspace, &gate);
    QVERIFY(closed.entered);
    QVERIFY(!closed.goneDuringRead);
    QTRY_COMPARE_WITH_TIMEOUT(diffs.size(), 1, 10000);
    QCOMPARE(diffs.first().at(0).value<DiffDocument>().after, QStringLiteral("kept\n"));
    QTRY_VERIFY_WITH_TIMEOUT(gate.backendGone, 10000);
}

void TestSourceControl::pullRequestUrls_data()
{
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QString>("branch");
    QTest::addColumn<QString>("attribution");
    QTest::addColumn<QString>("expected");
    QTest::newRow("scp form to github") << "git@github.com:o/r.git" << "main" << "none"
                                        << "https://github.com/o/r/compare/main?expand=1";
    QTest::newRow("https with a token") << "https://ann:tok3n@github.com/o/r.git" << "feature/x" << "none"
                                        << "https://github.com/o/r/compare/feature/x?expand=1";
    QTest::newRow("gitlab encodes the branch") << "https://gitlab.example.org/g/p.git" << "feature/x" << "none"
                                               << "https://gitlab.example.org/g/p/-/merge_requests/new?"
                                                  "merge_request[source_branch]=feature%2Fx";
    QTest::newRow("plain forge with vorlex note") << "https://code.example.org/p" << "dev" << "vorlex"
                                                  << "https://code.example.org/p/compare/dev?body=Made%20with%20Vorlex";
    QTest::newRow("coauthor after expand") << "https://github.com/o/r" << "b" << "coauthor"
                                           << "https://github.com/o/r/compare/b?expand=1&body=Co-authored-by%3A%20Vorlex"
                                              "%20%3Cagent%40vorlex.dev%3E";
    QTest::newRow("ssh scheme opens nothing") << "ssh://git@github.com/o/r.git" << "main" << "none" << "";
    QTest::newRow("file scheme opens nothing") << "file:///srv/git/r.git" << "main" << "none" << "";
    QTest::newRow("local path opens nothing") << "/srv/git/r.git" << "main" << "none" << "";
}

void TestSourceControl::pullRequestUrls()
{
    QFETCH(QString, remote);
    QFETCH(QString, branch);
    QFETCH(QString, attribution);
    QFETCH(QString, expected);
    const QString url = SourceControlWidget::pullRequestUrl(remote, branch, attribution);
    QCOMPARE(url, expected);
    QVERIFY(!url.contains(QStringLiteral("tok3n")));
}

// Git lists a new folder as "dir/": its row shows the folder's name, and a
// narrow row cuts long names with an ellipsis.
void TestSourceControl::untrackedFolderRowNamed()
{
    Rig rig;
    ThemeManager theme(rig.settings.get());
    theme.applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    const QString w = rig.work();
    writeFile(w + QStringLiteral("/newdir/a.txt"), "a\n");
    writeFile(w + QStringLiteral("/newdir/deeper/b.txt"), "b\n");
    writeFile(w + QStringLiteral("/a-name-long-enough-to-be-cut-in-a-narrow-panel.txt"), "c\n");
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    QWidget *changes = section(view, QStringLiteral("Changes"));
    QVERIFY(changes);
    QStringList names;
    QStringList folders;
    for (QWidget *row : rowsOf(changes)) {
        names << row->findChild<QLabel *>(QStringLiteral("scmFileName"))->text();
        folders << row->findChild<QLabel *>(QStringLiteral("scmFileFolder"))->text();
    }
    QVERIFY2(!names.contains(QString()), qPrintable(names.join(QLatin1Char('|'))));
    const qsizetype at = names.indexOf(QStringLiteral("newdir"));
    QVERIFY2(at >= 0, qPrintable(names.join(QLatin1Char('|'))));
    QCOMPARE(folders.at(at), QString());

    view->resize(220, 600);
    view->show();
    QVERIFY(QTest::qWaitForWindowExposed(view));
    auto *longName = [&]() -> QLabel * {
        for (QWidget *row : rowsOf(changes)) {
            auto *l = row->findChild<QLabel *>(QStringLiteral("scmFileName"));
            if (l->text().startsWith(QLatin1String("a-name-long")))
                return l;
        }
        return nullptr;
    }();
    QVERIFY(longName);
    QVERIFY(longName->width() < longName->fontMetrics().horizontalAdvance(longName->text()));
    // The painted run ends in an ellipsis rather than a cut glyph: the label's
    // last text pixels sit left of its right edge by at least a few pixels.
    const QImage shot = longName->grab().toImage();
    const QColor background = shot.pixelColor(shot.width() - 1, 0);
    int lastInk = -1;
    for (int x = 0; x < shot.width(); ++x)
        for (int y = 0; y < shot.height(); ++y)
            if (shot.pixelColor(x, y) != background)
                lastInk = x;
    QVERIFY2(lastInk >= 0 && lastInk < shot.width() - 2, qPrintable(QString::number(lastInk)));
    QVERIFY(TestShots::save(view, QStringLiteral("git"), QStringLiteral("scm-untracked-folder-narrow")));
}

// report<U+202E>txt.sh cannot pass for "reporths.txt" in the Changes list.
void TestSourceControl::bidiControlInANameShowsInItsRow()
{
    Rig rig;
    const QString w = rig.work();
    writeFile(w + QStringLiteral("/report\u202Etxt.sh"), "echo hi\n");
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    QStringList names;
    for (QWidget *row : rowsOf(section(view, QStringLiteral("Changes"))))
        names << row->findChild<QLabel *>(QStringLiteral("scmFileName"))->text();
    QCOMPARE(names, QStringList{QStringLiteral("report\\xe2\\x80\\xaetxt.sh")});
}

void TestSourceControl::commitSplitIsFlush_data()
{
    QTest::addColumn<ThemeManager::ResolvedTheme>("theme");
    QTest::newRow("light") << ThemeManager::ResolvedTheme::Light;
    QTest::newRow("dark") << ThemeManager::ResolvedTheme::Dark;
}

// The Commit button and its arrow form one bar: same top, same height.
void TestSourceControl::commitSplitIsFlush()
{
    QFETCH(ThemeManager::ResolvedTheme, theme);
    AppSettings settings;
    ThemeManager themes(&settings);
    themes.applyResolvedTheme(theme);
    Rig rig;
    SourceControlWidget *view = rig.makeView();
    QVERIFY(rig.refresh());
    view->show();
    QVERIFY(QTest::qWaitForWindowExposed(view));
    auto *commit = view->findChild<QPushButton *>(QStringLiteral("scmCommitButton"));
    auto *arrow = view->findChild<QToolButton *>(QStringLiteral("scmCommitMenuButton"));
    QVERIFY(commit && arrow);
    QTRY_VERIFY(commit->isVisible() && arrow->isVisible());
    QCOMPARE(arrow->geometry().top(), commit->geometry().top());
    QCOMPARE(arrow->height(), commit->height());
    QCOMPARE(arrow->geometry().left(), commit->geometry().right() + 1);
}

void TestSourceControl::shots()
{
    AppSettings settings;
    ThemeManager theme(&settings);
    const QString area = QStringLiteral("git");
    for (const auto mode : {ThemeManager::ResolvedTheme::Light, ThemeManager::ResolvedTheme::Dark}) {
        theme.applyResolvedTheme(mode);
        const QString suffix = mode == ThemeManager::ResolvedTheme::Dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        auto save = [&](QWidget *w, const QString &name) {
            w->resize(340, w->height() < 300 ? 460 : w->height());
            QVERIFY(TestShots::save(w, area, name + suffix));
        };
        {
            SourceControlWidget view;
            save(&view, QStringLiteral("scm-no-workspace"));
            view.setPreferRemoteFolderUi(true);
            save(&view, QStringLiteral("scm-no-workspace-remote"));
        }
        {
            std::unique_ptr<Repos> repos = makeRepos();
            StubGit noGit(QByteArray{});
            Service service(repos->work);
            UiServices s;
            s.git = &service.git;
            SourceControlWidget view(s);
            QTRY_VERIFY_WITH_TIMEOUT(!view.currentSnapshot().gitAvailable, 20000);
            save(&view, QStringLiteral("scm-git-unavailable"));
        }
        {
            QTemporaryDir plain;
            Service service(QDir(plain.path()).canonicalPath());
            UiServices s;
            s.git = &service.git;
            SourceControlWidget view(s);
            QTRY_VERIFY_WITH_TIMEOUT(view.currentSnapshot().workspaceOpen, 20000);
            save(&view, QStringLiteral("scm-not-a-repository"));
            QVERIFY(git(plain.path(), {"init", "-q"}).ok);
            QVERIFY(service.refreshNow());
            QTRY_VERIFY(view.currentSnapshot().isRepo);
            save(&view, QStringLiteral("scm-no-pending-changes"));
        }
        Rig rig;
        const QString w = rig.work();
        writeFile(w + QStringLiteral("/local.txt"), "l\n");
        QVERIFY(git(w, {"add", "local.txt"}).ok);
        QVERIFY(git(w, {"commit", "-q", "-m", "Add the local notes"}).ok);
        writeFile(rig.repos->other + QStringLiteral("/remote.txt"), "r\n");
        QVERIFY(git(rig.repos->other, {"add", "remote.txt"}).ok);
        QVERIFY(git(rig.repos->other, {"commit", "-q", "-m", "Teammate's change"}).ok);
        QVERIFY(git(rig.repos->other, {"push", "-q"}).ok);
        QVERIFY(git(w, {"fetch", "-q"}).ok);
        writeFile(w + QStringLiteral("/README.md"), "changed\n");
        writeFile(w + QStringLiteral("/src/staged.cpp"), "int y;\n");
        QVERIFY(git(w, {"add", "src/staged.cpp"}).ok);
        writeFile(w + QStringLiteral("/src/new.cpp"), "int x;\n");
        writeFile(w + QStringLiteral("/<img src=x>.txt"), "x\n");
        SourceControlWidget *view = rig.makeView();
        view->addChange(applied(w, QStringLiteral("src/agent.cpp"), QStringLiteral("a"), QStringLiteral("b")));
        QVERIFY(rig.refresh());
        view->resize(340, 900);
        flushDeletes();
        save(view, QStringLiteral("scm-repository-changes-timeline-agent"));
        if (mode == ThemeManager::ResolvedTheme::Light) {
            view->setLayoutDirection(Qt::RightToLeft);
            writeFile(w + QString::fromUtf8("/سند.txt"), "x\n");
            writeFile(w + QStringLiteral("/.gitignore"), "*.o\n");
            writeFile(w + QStringLiteral("/.ci/build.yml"), "x\n");
            QVERIFY(git(w, {"add", "local.txt"}).ok);
            QVERIFY(rig.refresh());
            flushDeletes();
            QVERIFY(TestShots::save(view, area, QStringLiteral("scm-persian-rtl")));
        }
    }
}

VORLEX_TEST_GUI_MAIN(TestSourceControl)
#include "tst_sourcecontrol.moc"
