// Opening workspaces from the folder dialog, the recent list and the command
// line, the last workspace at start, and new window processes: this program
// answers "--new-window" by writing its arguments to a file and exiting.
#include "windowrig.h"

#include "core/app/applog.h"
#include "core/ssh/sshcredentialstore.h"
#include "core/ssh/sshsessionservice.h"
#include "tests/settings/slowsecret.h"
#include "tests/support/sshrig.h"
#include "tests/support/testshots.h"
#include "ui/account/passwordlineedit.h"
#include "ui/ssh/connecthostdialog.h"
#include "ui/theme/thememanager.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QTcpServer>
#include <QThreadPool>

#include <algorithm>

namespace {

// Upper bound for most polled conditions here, among them child processes, folder opening and
// keyring answers. A passing test goes on as soon as the condition holds.
constexpr int kWaitMs = 15000;
// Names the environment variable that carries the path of the arguments file from the test to the
// child processes, which inherit the environment. initTestCase sets it and the entry point at the
// end reads it.
const char *const kArgsFileVariable = "VORLEX_TEST_NEW_WINDOW_ARGS";

AppSettings *settings()
{
    return app()->settings();
}

// Answers the next folder dialog with `path`, or cancels it when empty.
class FolderAnswer final : public QObject {
public:
    // The signal that asks for a folder does not return while the dialog is open, so the test
    // cannot answer it from its next line. The timer runs inside the dialog's own event loop and
    // answers from there. Make the object before emitting the signal.
    explicit FolderAnswer(const QString &path)
        : m_path(path)
    {
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            // The cast gives null both when no modal widget is up and when it is another kind of
            // window; the timer then tries again 10 ms later.
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog || m_done)
                return;
            // Set before the dialog is answered, so that a further tick during or after the answer
            // does nothing. One object therefore answers one dialog.
            m_done = true;
            // Read now, because the dialog may be gone by the time the test asks for its title.
            m_title = dialog->windowTitle();
            if (m_path.isEmpty()) {
                dialog->reject();
                return;
            }
            // Accepted with nothing typed, the dialog answers its current folder.
            dialog->setDirectory(m_path);
            QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
        });
        m_timer.start();
    }
    // Once the emitting call has returned, false means that no folder dialog was seen.
    [[nodiscard]] bool answered() const { return m_done; }
    [[nodiscard]] QString title() const { return m_title; }

private:
    QString m_path;
    QTimer m_timer;
    bool m_done = false;
    QString m_title;
};

// Whether the workspace was open when the first paint of a window reached
// it, and whether the start's launch has begun (it shows the restore overlay).
class FirstPaint final : public QObject {
public:
    // Filters on the application object, so events are seen before the widgets get them. Make it
    // before the window is shown, or the first paint is missed.
    explicit FirstPaint(QWidget *window)
        : m_window(window)
    {
        qApp->installEventFilter(this);
    }
    ~FirstPaint() override { qApp->removeEventFilter(this); }
    [[nodiscard]] bool painted() const { return m_painted; }
    [[nodiscard]] bool openAtFirstPaint() const { return m_open; }
    [[nodiscard]] bool launched() const { return m_launched; }
    // Notes the state at the moment a paint is about to be delivered and lets every event pass on.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The overlay being shown is the sign that the start's launch began. It is recognised by
        // object name, so renaming the overlay breaks this.
        if (event->type() == QEvent::Show && watched->objectName() == QLatin1String("restoreOverlay"))
            m_launched = true;
        // A paint may go to a child widget; window() leads from there to the top-level window. The
        // cast is valid because isWidgetType() was checked just before it.
        if (!m_painted && event->type() == QEvent::Paint && watched->isWidgetType()
            && static_cast<QWidget *>(watched)->window() == m_window) {
            m_painted = true;
            // Written once, at the first paint, so an open that finishes later doesn't change the
            // answer.
            m_open = app()->workspaceService()->isOpen();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // Used for comparing addresses and never dereferenced.
    QWidget *m_window;
    bool m_painted = false;
    bool m_open = false;
    bool m_launched = false;
};

// The text of a log line is the second argument of lineAppended, hence index 1. The spy must exist
// before the action whose lines are wanted, as it records nothing from earlier.
QStringList logLines(QSignalSpy &spy)
{
    QStringList out;
    for (const QList<QVariant> &args : spy)
        out << args.at(1).toString();
    return out;
}

bool anyContains(const QStringList &lines, const QString &text)
{
    for (const QString &line : lines)
        if (line.contains(text))
            return true;
    return false;
}

// `alias` in the SSH configuration, for a port of this machine where nothing
// listens, with no host known yet; empty when no port could be found.
SshHostConfig aliasAtUnusedPort(const QString &alias)
{
    quint16 port = 0;
    {
        // Port 0 lets the system pick a free port. The inner block ends the server's life, so the
        // port has no listener by the time the address is used.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return {};
        port = probe.serverPort();
    }
    writeFile(QDir::home().filePath(QStringLiteral(".ssh/config")),
              QStringLiteral("Host %1\n  HostName 127.0.0.1\n  Port %2\n  User tester\n").arg(alias).arg(port).toUtf8());
    // Without this file the host's key is unknown, which makes a connect stop at the key question.
    QFile::remove(QDir::home().filePath(QStringLiteral(".ssh/known_hosts")));
    // Resolved through the configuration just written, so the result carries the port, and the
    // identity made from it is the one a connect by alias uses.
    return SshSessionService::resolveTarget(alias);
}

} // namespace

// The window is built inside the tests and not in init, because launch options, recent folders,
// language and theme have to be set before it is made.
class TestWindowWorkspaces final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void openFolderFromTheDialog_data();
    void openFolderFromTheDialog();
    void cancelledDialogOpensNothing();
    void failedOpenIsReported();
    void unparsableSshEntryIsRemote();
    void newWindows_data();
    void newWindows();
    void startupLaunch_data();
    void startupLaunch();
    void remoteRestoreAsksAboutUnknownKeys_data();
    void remoteRestoreAsksAboutUnknownKeys();
    void savedPasswordIsLookedUpOffTheGuiThread_data();
    void savedPasswordIsLookedUpOffTheGuiThread();
    void restoreOverlayKeepsItsTextOnItsCard_data();
    void restoreOverlayKeepsItsTextOnItsCard();
    void sshPasswordTheStoreDidNotChangeIsTold_data();
    void sshPasswordTheStoreDidNotChangeIsTold();
    void killedHostRecordLeftIsTold_data();
    void killedHostRecordLeftIsTold();
    void secretNotRemovedIsToldInTheWindowsLanguage_data();
    void secretNotRemovedIsToldInTheWindowsLanguage();

private:
    [[nodiscard]] QStringList childArgs();

    // One directory for the whole run: folders made by one test are still there for the next, so
    // tests that need a missing folder must use a name not yet made or remove it themselves.
    QTemporaryDir m_folders;
    QString m_argsFile;
    // False when the ssh children could not be given the test's home; the tests that reach the ssh
    // code then skip.
    bool m_sshHome = false;
    WindowRig m_rig;
};

void TestWindowWorkspaces::initTestCase()
{
    app()->bootstrap();
    QVERIFY(m_folders.isValid());
    m_argsFile = m_folders.filePath(QStringLiteral("new-window-args.json"));
    // Set once, before any child can start. The path is encoded as a file name here and decoded
    // the same way in the child.
    qputenv(kArgsFileVariable, QFile::encodeName(m_argsFile));
    // ssh children read the test's home, never the user's own ~/.ssh.
    m_sshHome = SshRig::useClientHome(QDir::homePath());
}

void TestWindowWorkspaces::init()
{
    resetWorkbenchSettings();
    settings()->clearRecentWorkspaces();
    settings()->setAuthPromptSkipped(true);
    // A default launch, so that the options set by a startupLaunch row do not reach the next
    // window.
    app()->setWindowLaunch(WindowLaunch());
    // childArgs waits for a file that isn't empty, so the file of an earlier child would be taken
    // for the answer of the next one.
    QFile::remove(m_argsFile);
    m_rig = WindowRig();
}

void TestWindowWorkspaces::cleanup()
{
    // The window goes before the workspace is closed, so it doesn't react to the closing, and the
    // next test starts with nothing open.
    m_rig = WindowRig();
    app()->workspaceService()->close();
    app()->setWindowLaunch(WindowLaunch());
}

QStringList TestWindowWorkspaces::childArgs()
{
    // QFileInfo is made anew at each poll, so its size is read from disk and not from a cached
    // value. The size is tested rather than existence, because the child creates the file before
    // it writes to it.
    if (!QTest::qWaitFor([this] { return QFileInfo(m_argsFile).size() > 0; }, kWaitMs))
        return {QStringLiteral("<no child>")};
    QFile f(m_argsFile);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList out;
    // Content that is not a JSON array gives an empty list, which no row expects.
    for (const QJsonValue &v : QJsonDocument::fromJson(f.readAll()).array())
        out << v.toString();
    return out;
}

// Names that go wrong when a path is treated as something else. "50% a%41" would turn into "50%
// aA" if the raw path were percent-decoded, "ssh+evil:" starts like a remote address, and "-rf"
// looks like an option.
void TestWindowWorkspaces::openFolderFromTheDialog_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("plain name") << "proj";
    QTest::newRow("percent signs") << "50% a%41";
    QTest::newRow("colon and scheme-like name") << "ssh+evil:";
    QTest::newRow("leading dash") << "-rf";
}

void TestWindowWorkspaces::openFolderFromTheDialog()
{
    QFETCH(QString, name);
    const QString folder = QDir(m_folders.path()).filePath(name);
    QVERIFY(QDir().mkpath(folder));
    m_rig.build();
    QVERIFY(m_rig.show());
    // The side panel is hidden and another activity chosen, so the checks at the end prove that
    // opening a folder brings up the explorer.
    settings()->setPrimarySideVisible(false);
    settings()->setActiveActivity(AppSettings::Activity::Search);
    QSignalSpy log(AppLog::instance(), &AppLog::lineAppended);
    auto *overlay = m_rig.window->findChild<QWidget *>(QStringLiteral("restoreOverlay"));
    FolderAnswer answer(folder);
    // Returns after the dialog was answered, so answered() and the title can be read straight
    // away.
    emit m_rig.topBar->openFolderRequested();
    QVERIFY(answer.answered());
    QCOMPARE(answer.title(), QStringLiteral("Open Folder"));
    // Checked without running the event loop in between: the overlay and its text must be up
    // before the opening gets to finish.
    QVERIFY(overlay->isVisible());
    QCOMPARE(overlay->findChild<QLabel *>(QStringLiteral("mutedLabel"))->text(), QStringLiteral("Opening folder…"));
    QTRY_VERIFY_WITH_TIMEOUT(app()->workspaceService()->isOpen(), kWaitMs);
    // The service reports the canonical path, which differs from the plain one when the temporary
    // directory lies behind a symbolic link.
    QCOMPARE(app()->workspaceService()->root(), QDir(folder).canonicalPath());
    QTRY_VERIFY_WITH_TIMEOUT(overlay->isHidden(), 10000);
    // Recent entries are kept as URIs and the newest comes first, so the plain folder path would
    // not match here.
    QCOMPARE(settings()->recentWorkspaces().value(0), WorkspaceHandle::fromLocalPath(folder).uri());
    QCOMPARE(settings()->activeActivity(), AppSettings::Activity::Explorer);
    QVERIFY(settings()->primarySideVisible());
    QVERIFY(anyContains(logLines(log), QStringLiteral("Workspace opened: ")));
    // The text goes on after the name, so its beginning is compared. With "50% a%41" this also
    // shows that percent signs in a name are not taken for placeholders.
    QVERIFY(m_rig.statusLabel->text().startsWith(QStringLiteral("Workspace: ") + name));
}

void TestWindowWorkspaces::cancelledDialogOpensNothing()
{
    m_rig.build();
    QVERIFY(m_rig.show());
    // Braces are needed: with parentheses, answer(QString()) would declare a function. The empty
    // path makes the helper cancel the dialog.
    FolderAnswer answer{QString()};
    emit m_rig.sidePanel->openFolderRequested();
    QVERIFY(answer.answered());
    // Gives an opening that was queued by mistake the chance to run, so the checks below would
    // notice it.
    QCoreApplication::processEvents();
    QVERIFY(!app()->workspaceService()->isOpen());
    QVERIFY(m_rig.window->findChild<QWidget *>(QStringLiteral("restoreOverlay"))->isHidden());
}

void TestWindowWorkspaces::failedOpenIsReported()
{
    m_rig.build();
    QVERIFY(m_rig.show());
    auto *overlay = m_rig.window->findChild<QWidget *>(QStringLiteral("restoreOverlay"));
    // Made before the open, because the box may come up in a nested event loop where the test's
    // next line is not reached.
    ModalAnswer box([](QMessageBox *b) { b->accept(); });
    // Must name a folder that does not exist. startupLaunch makes one with this name, but its slot
    // is declared later and so runs later.
    m_rig.window->openRecentFolder(QDir(m_folders.path()).filePath(QStringLiteral("gone")));
    QTRY_COMPARE_WITH_TIMEOUT(box.count(), 1, kWaitMs);
    QVERIFY(overlay->isHidden());
    QVERIFY(!app()->workspaceService()->isOpen());
    // A folder that could not be opened must not be offered again as a recent one.
    QVERIFY(settings()->recentWorkspaces().isEmpty());
}

// Text that begins with "ssh+" is never opened as a local path, even when it
// does not parse: not connected, the user is offered to connect first.
void TestWindowWorkspaces::unparsableSshEntryIsRemote()
{
    m_rig.build();
    QVERIFY(m_rig.show());
    // "No" ends the matter here, so no connect dialog follows that would need an answer.
    ModalAnswer box([](QMessageBox *b) { b->button(QMessageBox::No)->click(); });
    m_rig.window->openRecentFolder(QStringLiteral("ssh+/etc:passwd"));
    QTRY_COMPARE_WITH_TIMEOUT(box.count(), 1, kWaitMs);
    QCOMPARE(box.texts().first(),
             QStringLiteral("Connect to an SSH host first, then pick a folder on that machine.\n\nConnect now?"));
    // Lets queued work run, so that the count after it also rules out a second box or a late local
    // open.
    QCoreApplication::processEvents();
    QVERIFY(!app()->workspaceService()->isOpen());
    QCOMPARE(box.count(), 1);
}

// "expected" holds the fixed leading arguments. The folder rows get one more, the folder's URI,
// which cannot be written here because the temporary path isn't known yet.
void TestWindowWorkspaces::newWindows_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("folderName");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("empty new window") << "new" << QString() << QStringList{"--new-window"};
    QTest::newRow("connect in a new window") << "connect" << QString()
                                             << QStringList{"--new-window", "--connect-host"};
    QTest::newRow("local folder in a new window") << "folder" << "other" << QStringList{"--new-window", "--open-folder"};
    QTest::newRow("local folder named like a URI") << "folder" << "ssh+x:" << QStringList{"--new-window", "--open-folder"};
}

void TestWindowWorkspaces::newWindows()
{
    QFETCH(QString, action);
    QFETCH(QString, folderName);
    QFETCH(QStringList, expected);
    m_rig.build();
    QVERIFY(m_rig.show());
    QString folder;
    // Held outside the branch so that the helper lives on after the dialog was answered; it stays
    // null for the actions that show no dialog.
    std::unique_ptr<FolderAnswer> answer;
    if (action == QLatin1String("new")) {
        emit m_rig.topBar->newWindowRequested();
    } else if (action == QLatin1String("connect")) {
        emit m_rig.topBar->connectToHostInNewWindowRequested();
    } else {
        folder = QDir(m_folders.path()).filePath(folderName);
        QVERIFY(QDir().mkpath(folder));
        answer = std::make_unique<FolderAnswer>(folder);
        emit m_rig.topBar->openFolderInNewWindowRequested();
        QVERIFY(answer->answered());
    }
    // The new window is this same test program, started again. It leaves its arguments in the file
    // and ends, so no second window has to be closed.
    const QStringList args = childArgs();
    // Compares the leading part: for a folder row, the first two of three arguments. The third is
    // parsed below.
    QCOMPARE(args.mid(0, expected.size()), expected);
    if (!folder.isEmpty()) {
        QCOMPARE(args.size(), 3);
        // The child gets the folder as a URI that names exactly that folder.
        const WorkspaceHandle handle = WorkspaceHandle::parse(args.at(2));
        // For the folder "ssh+x:" this proves that the name was not mistaken for a remote address
        // on its way through the URI.
        QVERIFY2(handle.isLocal(), qPrintable(args.at(2)));
        QCOMPARE(handle.path, QDir::cleanPath(folder));
    } else {
        // Without a folder the list must match in full, so a stray extra argument fails.
        QCOMPARE(args, expected);
    }
    // This window stays as it was.
    QVERIFY(!app()->workspaceService()->isOpen());
}

// "recent", "opened" and "openFolder" are folder names inside the temporary directory. An empty
// "opened" means that the window stays without a workspace, and "boxes" is how many message boxes
// the start may show.
void TestWindowWorkspaces::startupLaunch_data()
{
    QTest::addColumn<QString>("openFolder");
    QTest::addColumn<bool>("newWindow");
    QTest::addColumn<QString>("restoration");
    QTest::addColumn<QString>("recent");
    QTest::addColumn<QString>("opened");
    QTest::addColumn<int>("boxes");
    QTest::newRow("last folder restored") << QString() << false << "remember" << "last" << "last" << 0;
    QTest::newRow("unknown restoration value restores") << QString() << false << "sometimes" << "last" << "last" << 0;
    QTest::newRow("restoration empty skips it") << QString() << false << "empty" << "last" << QString() << 0;
    QTest::newRow("secondary window starts empty") << QString() << true << "remember" << "last" << QString() << 0;
    QTest::newRow("command-line folder wins") << "given" << false << "remember" << "last" << "given" << 0;
    // A folder asked for by name is reported with a box when it fails, and the last folder is not
    // opened in its place. A last folder that is gone, in the row below, is just logged.
    QTest::newRow("command-line folder that fails never restores")
        << "missing" << false << "remember" << "last" << QString() << 1;
    QTest::newRow("last folder gone stays empty") << QString() << false << "remember" << "gone" << QString() << 0;
}

void TestWindowWorkspaces::startupLaunch()
{
    QFETCH(QString, openFolder);
    QFETCH(bool, newWindow);
    QFETCH(QString, restoration);
    QFETCH(QString, recent);
    QFETCH(QString, opened);
    QFETCH(int, boxes);
    const auto folder = [this](const QString &name) { return QDir(m_folders.path()).filePath(name); };
    // "missing" is left out on purpose: the row that uses it needs a folder that was never made.
    QVERIFY(QDir().mkpath(folder(QStringLiteral("last"))) && QDir().mkpath(folder(QStringLiteral("given"))));
    QVERIFY(QDir().mkpath(folder(QStringLiteral("gone"))));
    // Added in every row, also in those that must stay empty, so an empty window there shows that
    // the restore was skipped and not that there was nothing to restore.
    settings()->addRecentWorkspace(folder(recent));
    // Recorded while it existed and deleted afterwards, like a folder lost between two starts.
    if (recent == QLatin1String("gone"))
        QVERIFY(QDir(folder(recent)).removeRecursively());
    settings()->setPreference(QStringLiteral("window_restoration"), restoration);
    WindowLaunch launch;
    launch.newWindow = newWindow;
    if (!openFolder.isEmpty())
        launch.openFolder = folder(openFolder);
    // Set before the window is built, which is when the launch options have to be in place.
    app()->setWindowLaunch(launch);
    QSignalSpy log(AppLog::instance(), &AppLog::lineAppended);
    ModalAnswer box([](QMessageBox *b) { b->accept(); });
    m_rig.build();
    // What the window queued while it was built runs before it is shown.
    QCoreApplication::processEvents();
    // Installed after the queued work ran and before show(), so the first paint it records is the
    // first one of this window.
    const FirstPaint firstPaint(m_rig.window.get());
    QVERIFY(m_rig.show());
    auto *overlay = m_rig.window->findChild<QWidget *>(QStringLiteral("restoreOverlay"));
    // The rows that expect a folder wait for it by name; the others are checked after the overlay
    // has gone, when the start has finished.
    if (!opened.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(app()->workspaceService()->isOpen(), kWaitMs);
        QCOMPARE(app()->workspaceService()->root(), QDir(folder(opened)).canonicalPath());
    }
    // The window stands before the folder is opened.
    QTRY_VERIFY_WITH_TIMEOUT(firstPaint.launched(), kWaitMs);
    // The launch was seen, and by then a paint must have been seen as well. Together with the next
    // check this keeps a slow folder from holding back the first frame.
    QVERIFY(firstPaint.painted());
    QVERIFY(!firstPaint.openAtFirstPaint());
    QTRY_VERIFY_WITH_TIMEOUT(overlay->isHidden(), kWaitMs);
    // Polls up to the expected number. For rows with 0 it passes at once, which is why it stands
    // after the wait for the overlay.
    QTRY_COMPARE_WITH_TIMEOUT(box.count(), boxes, kWaitMs);
    if (opened.isEmpty())
        QVERIFY(!app()->workspaceService()->isOpen());
    if (recent == QLatin1String("gone")) {
        // The log names the cleaned path, so the expected text goes through cleanPath too.
        QVERIFY(anyContains(logLines(log), QStringLiteral("Last folder is no longer on this computer: ")
                                               + QDir::cleanPath(folder(recent))));
    }
}

// "known" decides whether the host's key is already on file and "yes" how the question is
// answered. In the last row "yes" has no effect, since no question may come.
void TestWindowWorkspaces::remoteRestoreAsksAboutUnknownKeys_data()
{
    QTest::addColumn<bool>("known");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<int>("questions");
    QTest::addColumn<bool>("connects");
    QTest::newRow("unknown key, No ends the restore") << false << false << 1 << false;
    QTest::newRow("unknown key, Yes reconnects") << false << true << 1 << true;
    QTest::newRow("known key reconnects unasked") << true << false << 0 << true;
}

void TestWindowWorkspaces::remoteRestoreAsksAboutUnknownKeys()
{
    QFETCH(bool, known);
    QFETCH(bool, yes);
    QFETCH(int, questions);
    QFETCH(bool, connects);
    // The test needs both the ssh program and the redirected home; without the latter, ssh would
    // read the files of the account running the test.
    if (SshSessionService::sshBinary().isEmpty() || !m_sshHome)
        QSKIP("no ssh program or nss_wrapper");
    // A port where nothing listens: the reconnection fails at once, before any key exchange.
    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        // Read while the server still listens, because serverPort() is 0 once it is closed.
        port = probe.serverPort();
    }
    // Workspace URIs carry no port: the host is an alias of the SSH configuration.
    const QString authority = QStringLiteral("vtest");
    writeFile(QDir::home().filePath(QStringLiteral(".ssh/config")),
              QStringLiteral("Host vtest\n  HostName 127.0.0.1\n  Port %1\n  User tester\n").arg(port).toUtf8());
    const SshHostConfig host = SshSessionService::resolveTarget(authority);
    // Proves that the alias was resolved from the configuration written above, before anything
    // below relies on it.
    QCOMPARE(host.port, int(port));
    // Stored under the identity of the resolved host. The removal at the end uses the same
    // identity, so the next row starts without the entry.
    QVERIFY(SshCredentialStore::writePassword(SshCredentialStore::identityFor(host), QStringLiteral("saved-pw")));
    QVERIFY(SshCredentialStore::hasPassword(host));
    const QString knownHosts = QDir::home().filePath(QStringLiteral(".ssh/known_hosts"));
    QFile::remove(knownHosts);
    if (known) {
        // OpenSSH writes hosts on a port other than 22 as "[address]:port". Nothing listens there,
        // so this key is never compared with a real one; the entry just has to make the host count
        // as known.
        writeFile(knownHosts, QStringLiteral("[127.0.0.1]:%1 ssh-ed25519 "
                                             "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n")
                                  .arg(port)
                                  .toUtf8());
    }
    // Checks the precondition of the row, so a wrong entry fails here and not later as a missing
    // question.
    QCOMPARE(SshSessionService::isHostKnown(host), known);
    // The newest recent entry is the one a start restores, so this makes the remote folder the
    // last workspace.
    settings()->addRecentWorkspace(QStringLiteral("ssh+%1:///srv/app").arg(authority));

    QSignalSpy log(AppLog::instance(), &AppLog::lineAppended);
    // Both spies are set up before the window is built, since the restore begins without any
    // further call from the test.
    QSignalSpy connectDone(app()->sshSessions(), &SshSessionService::connectFinished);
    ModalAnswer box([yes](QMessageBox *b) { b->button(yes ? QMessageBox::Yes : QMessageBox::No)->click(); });
    m_rig.build();
    QVERIFY(m_rig.show());
    auto *overlay = m_rig.window->findChild<QWidget *>(QStringLiteral("restoreOverlay"));
    QTRY_VERIFY_WITH_TIMEOUT(overlay->isHidden(), kWaitMs);
    if (connects) {
        // The attempt has to end, not to succeed: with no listener on the port it ends in a
        // failure. The long limit allows for a slow ssh process.
        QTRY_VERIFY_WITH_TIMEOUT(!connectDone.isEmpty(), 60000);
        QVERIFY(anyContains(logLines(log), QStringLiteral("Reopening last remote folder on ") + authority));
        // The failure of a start-up restore goes to the remote log, not a box.
        QTRY_VERIFY_WITH_TIMEOUT(anyContains(logLines(log), QStringLiteral("Remote SSH: ")), kWaitMs);
    } else {
        // The host key lookup answers from the pool, possibly after the
        // overlay went: the window counts as connecting until then.
        QTRY_COMPARE_WITH_TIMEOUT(box.count(), questions, kWaitMs);
        // Takes the first part of the status text, before the middle dot. "No workspace" there
        // shows that the window no longer counts as connecting.
        QTRY_COMPARE_WITH_TIMEOUT(m_rig.statusLabel->text().section(QStringLiteral("  \u00B7  "), 0, 0),
                                  QStringLiteral("No workspace"), kWaitMs);
        QVERIFY(!app()->sshSessions()->isConnecting());
        QVERIFY(connectDone.isEmpty());
        // The restore writes this line when it goes on to connect, so after "No" it must be
        // absent.
        QVERIFY(!anyContains(logLines(log), QStringLiteral("Reopening last remote folder")));
    }
    // Checked once more at the end, when a second or late box would show up in the count.
    QCOMPARE(box.count(), questions);
    if (questions) {
        // Either name will do: the question may give the alias from the URI or the address it
        // resolves to.
        QVERIFY(box.texts().first().contains(QStringLiteral("vtest")) || box.texts().first().contains(QStringLiteral("127.0.0.1")));
        QVERIFY(box.texts().first().contains(QStringLiteral("Changed keys are never overwritten.")));
    }
    QVERIFY(SshCredentialStore::removePassword(SshCredentialStore::identityFor(host)));
    QFile::remove(knownHosts);
}

void TestWindowWorkspaces::savedPasswordIsLookedUpOffTheGuiThread_data()
{
    QTest::addColumn<bool>("atStart");
    QTest::newRow("recent remote folder") << false;
    QTest::newRow("last remote workspace at start") << true;
}

// The saved password sits in a keyring slow to answer: the window goes on
// meanwhile, and once the keyring answered the connect goes on to the
// unknown-key question.
void TestWindowWorkspaces::savedPasswordIsLookedUpOffTheGuiThread()
{
    QFETCH(bool, atStart);
    if (SshSessionService::sshBinary().isEmpty() || !m_sshHome)
        QSKIP("no ssh program or nss_wrapper");
    // Makes a host whose key is unknown, so the key question marks the point after the password
    // lookup, and no server is needed.
    const SshHostConfig host = aliasAtUnusedPort(QStringLiteral("vslow"));
    QVERIFY(host.port > 0);
    const QString identity = SshCredentialStore::identityFor(host);
    const QString entry = QStringLiteral("ssh+vslow:///srv/app");
    QVERIFY(SshCredentialStore::writePassword(identity, QStringLiteral("saved-pw")));
    // Must be in the recent list before the window is built to be taken up at start. The other row
    // opens the same entry by hand once the start has finished.
    if (atStart)
        settings()->addRecentWorkspace(entry);

    // Lives outside the block below because its recorded texts are read after the slow keyring has
    // gone.
    ModalAnswer question([](QMessageBox *b) { b->button(QMessageBox::No)->click(); });
    {
        // Uses the same store key that the password was written under, so the lookup made by the
        // connect is the one that is held up.
        SlowSecret secret(SshCredentialStore::storeKey(identity), "saved-pw");
        QVERIFY(secret.isReady());
        m_rig.build();
        QVERIFY(m_rig.show());
        auto *overlay = m_rig.window->findChild<QWidget *>(QStringLiteral("restoreOverlay"));
        // The secret isn't released yet at this point. A lookup on the GUI thread would keep the
        // overlay from going away in the row that starts with the remote workspace.
        QTRY_VERIFY_WITH_TIMEOUT(overlay->isHidden(), kWaitMs);
        if (!atStart)
            m_rig.window->openRecentFolder(entry);
        // From here on the keyring may answer, and the connect can go on to its question.
        secret.release();
        QTRY_COMPARE_WITH_TIMEOUT(question.count(), 1, kWaitMs);
        QVERIFY(secret.finish());
    }
    QVERIFY(question.texts().first().contains(QStringLiteral("Changed keys are never overwritten.")));
    // "No" at the key question must end the attempt and leave no connect pending.
    QVERIFY(!app()->sshSessions()->isConnecting());
    QVERIFY(SshCredentialStore::removePassword(identity));
}

void TestWindowWorkspaces::sshPasswordTheStoreDidNotChangeIsTold_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("blocked");
    // Three actions, each with the store blocked and working, make six rows. "blocked" decides
    // whether the report must appear in the log or must be absent.
    for (const char *action : {"forget", "connect without keeping", "connect keeping"}) {
        QTest::newRow(qPrintable(QStringLiteral("%1, store blocked").arg(QLatin1String(action))))
            << QString::fromLatin1(action) << true;
        QTest::newRow(qPrintable(QStringLiteral("%1, store works").arg(QLatin1String(action))))
            << QString::fromLatin1(action) << false;
    }
}

// Forgetting the saved SSH password, or connecting with a typed one to keep
// or not to keep, when the secure store cannot do it: the remote log says so
// (the password's fallback path is a folder, which no write replaces and no
// removal deletes); when it can, the log is silent about it.
void TestWindowWorkspaces::sshPasswordTheStoreDidNotChangeIsTold()
{
    QFETCH(QString, action);
    QFETCH(bool, blocked);
    if (SshSessionService::sshBinary().isEmpty() || !m_sshHome)
        QSKIP("no ssh program or nss_wrapper");
    const SshHostConfig host = aliasAtUnusedPort(QStringLiteral("vkeep"));
    QVERIFY(host.port > 0);
    const QString identity = SshCredentialStore::identityFor(host);
    const QString fallback = SecureStore::filePath(SshCredentialStore::storeKey(identity));
    // Keeping is the one action that writes; the other two remove. This decides the expected
    // message, the preparation and the final state.
    const bool keeping = action == QLatin1String("connect keeping");
    // Blocked puts a folder where the password file would go. Otherwise the removing actions first
    // get a saved password to remove, while keeping starts with none, so that a password found at
    // the end was saved by the connect.
    if (blocked)
        QVERIFY(QDir().mkpath(fallback));
    else if (!keeping)
        QVERIFY(SshCredentialStore::writePassword(identity, QStringLiteral("saved-pw")));
    // Runs on a failed check too, since those return early. rmdir deletes an empty folder and not
    // a file, so each of the two calls deals with its own case.
    const auto clear = qScopeGuard([fallback, identity] {
        QDir().rmdir(fallback);
        (void)SshCredentialStore::removePassword(identity);
    });
    m_rig.build();
    QVERIFY(m_rig.show());
    auto *console = qobject_cast<QPlainTextEdit *>(m_rig.bottomPanel->tabs()->widget(BottomPanel::RemoteTab));
    QVERIFY(console);
    // The messages name the identity and not the alias, and differ between saving and removing.
    const QString told = keeping ? QStringLiteral("The SSH password for %1 could not be saved.").arg(identity)
                                 : QStringLiteral("The saved SSH password for %1 could not be removed.").arg(identity);
    if (action == QLatin1String("forget")) {
        m_rig.window->forgetSshPassword(host);
    } else {
        QTimer answer;
        answer.setInterval(10);
        // connectToHost doesn't return while its dialog is open, so the dialog is found and filled
        // in from this timer.
        connect(&answer, &QTimer::timeout, &answer, [keeping, &answer] {
            auto *dialog = qobject_cast<ConnectHostDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            // Stopped before the dialog is accepted, so it isn't filled in a second time while it
            // closes.
            answer.stop();
            dialog->findChild<QComboBox *>()->setEditText(QStringLiteral("vkeep"));
            dialog->findChild<PasswordLineEdit *>()->setText(QStringLiteral("typed-pw"));
            // The box decides whether the typed password is kept, and so whether the connect
            // writes to the store or removes what is there.
            dialog->findChild<QCheckBox *>()->setChecked(keeping);
            dialog->accept();
        });
        answer.start();
        // The connect goes on after the store answered, to the unknown-key question.
        ModalAnswer question([](QMessageBox *b) { b->button(QMessageBox::No)->click(); });
        // The timer and the box helper are both in place by now; this call needs the first to
        // return and may already need the second.
        m_rig.window->connectToHost();
        QTRY_COMPARE_WITH_TIMEOUT(question.count(), 1, kWaitMs);
        QVERIFY(!app()->sshSessions()->isConnecting());
    }
    // The window's keyring queue done, its answers delivered and the log written out.
    auto *queue = m_rig.window->findChild<QThreadPool *>();
    QVERIFY(queue);
    // Waits for the store's work itself. Its results come back to the window as events afterwards,
    // which is why the checks below poll.
    QVERIFY(queue->waitForDone(kWaitMs));
    if (blocked) {
        QTRY_VERIFY_WITH_TIMEOUT(console->toPlainText().contains(told), kWaitMs);
        // The folder in the file's place must not be taken for a saved password.
        QVERIFY(!SshCredentialStore::hasPassword(identity));
    } else {
        // Keeping must leave a password in the store; forgetting, or connecting without keeping,
        // must leave none even though one was saved at the start.
        QCOMPARE(SshCredentialStore::hasPassword(identity), keeping);
        // Some line reaches the log after the answers would have: none of them is a report.
        m_rig.bottomPanel->appendRemote(QStringLiteral("end of test"));
        QTRY_VERIFY_WITH_TIMEOUT(console->toPlainText().contains(QStringLiteral("end of test")), kWaitMs);
        // Both possible reports contain these words, so one check covers saving and removing.
        QVERIFY(!console->toPlainText().contains(QStringLiteral("SSH password")));
    }
    // Neither the typed nor the saved password may appear in the log, whichever way the action
    // went.
    QVERIFY(!console->toPlainText().contains(QStringLiteral("typed-pw")));
    QVERIFY(!console->toPlainText().contains(QStringLiteral("saved-pw")));
}

// The reasons are taken from SecureStore and not written out here, so a change of its wording
// doesn't break the rows.
void TestWindowWorkspaces::killedHostRecordLeftIsTold_data()
{
    QTest::addColumn<bool>("recordKept");
    QTest::addColumn<QString>("reason");
    QTest::newRow("record left in a locked keyring") << true << SecureStore::keyringLockedText();
    QTest::newRow("record left in its file, no keyring")
        << true << SecureStore::noKeyringText() + QLatin1Char(' ') + SecureStore::fallbackFileText();
    QTest::newRow("record removed") << false << QString();
}

// A host killed whose session record the store kept: the remote log says so
// after the kill's own line, with the store's reason, and names no keyring
// of its own, since the record may be in a file.
void TestWindowWorkspaces::killedHostRecordLeftIsTold()
{
    QFETCH(bool, recordKept);
    QFETCH(QString, reason);
    m_rig.build();
    QVERIFY(m_rig.show());
    auto *console = qobject_cast<QPlainTextEdit *>(m_rig.bottomPanel->tabs()->widget(BottomPanel::RemoteTab));
    QVERIFY(console);
    // The result is filled in by hand and passed straight to the window's handler, so the test
    // needs neither ssh nor a host.
    SshHostKillResult result;
    result.ok = true;
    result.recordKept = recordKept;
    result.keyringIssue = reason;
    m_rig.window->onHostKillFinished(result);
    const QString killed = QStringLiteral("Remote Vorlex host was killed. Leftover versions were removed.");
    QTRY_VERIFY_WITH_TIMEOUT(console->toPlainText().contains(killed), kWaitMs);
    // Split into lines so that the report must be a line of its own, complete with its reason and
    // with nothing added.
    const QStringList lines = console->toPlainText().split(QLatin1Char('\n'));
    const QString told = QStringLiteral("The host's connection record could not be removed. ") + reason;
    QCOMPARE(lines.contains(told), recordKept);
    // Counting the lines rules out further messages: the kill's own line, plus the report when the
    // record was kept.
    QCOMPARE(lines.size(), recordKept ? 2 : 1);
}

void TestWindowWorkspaces::secretNotRemovedIsToldInTheWindowsLanguage_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("action");
    // Two languages and two actions make four rows, and both actions end in a report that the
    // store adds its reason to.
    for (const char *language : {"en", "fa_IR"}) {
        for (const char *action : {"forget", "kill"})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(action), QLatin1String(language))))
                << QString::fromLatin1(language) << QString::fromLatin1(action);
    }
}

// A removal the store did not carry out, told in the remote log: the whole
// line, the store's reason included, is in the window's language. The
// identity has blanks at its ends, as a typed one may.
void TestWindowWorkspaces::secretNotRemovedIsToldInTheWindowsLanguage()
{
    QFETCH(QString, language);
    QFETCH(QString, action);
    // Set before the window is built and before the store's texts are asked for below, so that
    // both sides of the comparison are in the same language.
    settings()->setLanguage(language);
    // The language is shared by the whole program; the guard puts English back even when a check
    // fails, for the tests that compare English texts.
    const auto english = qScopeGuard([] { settings()->setLanguage(QStringLiteral("en")); });
    SshHostConfig host;
    host.hostName = QStringLiteral(" db1.example ");
    host.user = QStringLiteral(" ops ");
    host.port = 2200;
    const QString identity = SshCredentialStore::identityFor(host);
    QCOMPARE(identity, QStringLiteral("ops@db1.example:2200"));
    const QString fallback = SecureStore::filePath(SshCredentialStore::storeKey(identity));
    // A folder where the password's file would be: no removal deletes it.
    QVERIFY(QDir().mkpath(fallback));
    // The folder has to go again, or the path would stay blocked for the next row.
    const auto clear = qScopeGuard([fallback] { QDir().rmdir(fallback); });
    m_rig.build();
    QVERIFY(m_rig.show());
    auto *console = qobject_cast<QPlainTextEdit *>(m_rig.bottomPanel->tabs()->widget(BottomPanel::RemoteTab));
    QVERIFY(console);
    QString told;
    // The expected text joins the window's sentence and the store's reason, since a report with
    // one half in the wrong language is what this test looks for.
    if (action == QLatin1String("forget")) {
        m_rig.window->forgetSshPassword(host);
        told = language == QLatin1String("en")
            ? QStringLiteral("The saved SSH password for %1 could not be removed. ").arg(identity)
            : QStringLiteral("حذف گذرواژهٔ ذخیره‌شدهٔ SSH برای %1 ممکن نشد. ").arg(identity);
        // No keyring runs for the window tests; the file is what stays.
        told += SecureStore::noKeyringText() + QLatin1Char(' ') + SecureStore::fallbackFileText();
    } else {
        // A record kept in a locked keyring, given to the handler directly as in the test before.
        SshHostKillResult result;
        result.ok = true;
        result.recordKept = true;
        result.keyringIssue = SecureStore::keyringLockedText();
        m_rig.window->onHostKillFinished(result);
        told = (language == QLatin1String("en")
                    ? QStringLiteral("The host's connection record could not be removed. ")
                    : QStringLiteral("حذف رکورد اتصال میزبان ممکن نشد. "))
            + result.keyringIssue;
    }
    QTRY_VERIFY_WITH_TIMEOUT(console->toPlainText().contains(told), kWaitMs);
    if (language != QLatin1String("en")) {
        // Past the identity and the names of programs, no English is left.
        QString rest = console->toPlainText();
        // The identity is Latin text in any language, so it is taken out before the search for
        // leftover English.
        rest.remove(identity);
        for (const char *name : {"SSH", "Secret Service", "Vorlex"})
            rest.remove(QLatin1String(name));
        // Looks at the script of each character. Digits and punctuation belong to no single script
        // and do not count, so numbers may stay in the text.
        const bool latin =
            std::any_of(rest.cbegin(), rest.cend(), [](QChar c) { return c.script() == QChar::Script_Latin; });
        QVERIFY2(!latin, qPrintable(told));
        // The panel is shown for the picture alone and hidden again after it, since its visibility
        // is a setting and not part of this window.
        settings()->setBottomPanelVisible(true);
        m_rig.bottomPanel->tabs()->setCurrentIndex(BottomPanel::RemoteTab);
        QVERIFY(TestShots::save(m_rig.window.get(), QStringLiteral("window"), QStringLiteral("remote-not-removed-") + action + QStringLiteral("-fa")));
        settings()->setBottomPanelVisible(false);
    }
}

// Three widths, two languages and two themes make twelve rows. The narrow width is the one where
// the text may have to wrap.
void TestWindowWorkspaces::restoreOverlayKeepsItsTextOnItsCard_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("persian");
    QTest::addColumn<bool>("dark");
    for (const int width : {380, 700, 1200}) {
        for (const bool persian : {false, true}) {
            const QString name = QStringLiteral("%1 px, %2").arg(width).arg(persian ? "Persian" : "English");
            QTest::newRow(qPrintable(name + QStringLiteral(", light"))) << width << persian << false;
            QTest::newRow(qPrintable(name + QStringLiteral(", dark"))) << width << persian << true;
        }
    }
}

// The window stays in view under the restore overlay, dimmed; its text sits
// whole on an opaque card inside the window, so it never runs over the
// buttons beneath at any width or in either direction.
void TestWindowWorkspaces::restoreOverlayKeepsItsTextOnItsCard()
{
    QFETCH(int, width);
    QFETCH(bool, persian);
    QFETCH(bool, dark);
    // Direction and language are set before the window is built, so it is laid out from right to
    // left from the beginning.
    if (persian) {
        QApplication::setLayoutDirection(Qt::RightToLeft);
        settings()->setLanguage(QStringLiteral("fa_IR"));
    }
    // Direction, language and theme belong to the application and not to the window, so they would
    // carry over into the next row. The guard restores them on an early return as well.
    const auto back = qScopeGuard([] {
        QApplication::setLayoutDirection(Qt::LeftToRight);
        settings()->setLanguage(QStringLiteral("en"));
        app()->themeManager()->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
    });
    app()->themeManager()->applyResolvedTheme(dark ? ThemeManager::ResolvedTheme::Dark
                                                   : ThemeManager::ResolvedTheme::Light);
    m_rig.build();
    // Resized before it is shown, but the window system has the last word on the size, so the
    // width is waited for below.
    m_rig.window->resize(width, 720);
    // Used here for launched() alone: it tells that the start's own restore has shown the overlay,
    // so that waiting for it to be hidden cannot succeed too early.
    const FirstPaint firstPaint(m_rig.window.get());
    QVERIFY(m_rig.show());
    QTRY_COMPARE_WITH_TIMEOUT(m_rig.window->width(), width, 10000);
    auto *overlay = m_rig.window->findChild<QWidget *>(QStringLiteral("restoreOverlay"));
    // The start's own restore runs after the first frame and hides the
    // overlay when done: let it finish before showing the overlay here.
    QTRY_VERIFY_WITH_TIMEOUT(firstPaint.launched(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(overlay->isHidden(), 10000);

    const QString text = MainWindow::tr("Restoring workspace…");
    // True for English rows and false for Persian ones. It makes sure that the translation is
    // loaded; without it the Persian rows could measure the English text unnoticed.
    QCOMPARE(text == QStringLiteral("Restoring workspace…"), !persian);
    m_rig.window->setRestoringOverlayVisible(true, text);
    auto *card = overlay->findChild<QWidget *>(QStringLiteral("restoreOverlayCard"));
    QVERIFY(card);
    auto *label = card->findChild<QLabel *>(QStringLiteral("mutedLabel"));
    QVERIFY(label);
    QCOMPARE(label->text(), text);
    // The card has no size that can be used until the layout ran, and the geometry checks below
    // depend on it.
    QTRY_VERIFY_WITH_TIMEOUT(card->isVisible() && card->width() > 0, 10000);
    TestShots::settle();
    const QString shot = QStringLiteral("restore-overlay-%1-%2-%3")
                             .arg(width)
                             .arg(persian ? "fa" : "en")
                             .arg(dark ? "dark" : "light");
    QVERIFY(TestShots::saveAsShown(m_rig.window.get(), QStringLiteral("window"), shot));

    // The card lies inside the overlay with room to spare, and the text
    // whole inside the card, on one line where the width allows.
    const QRect inOverlay(card->mapTo(overlay, QPoint(0, 0)), card->size());
    // Leaves 8 pixels free on each side: in an overlay 380 wide the card has to fit into the 364
    // between them.
    QVERIFY2(overlay->rect().adjusted(8, 8, -8, -8).contains(inOverlay), qPrintable(shot));
    QVERIFY(card->contentsRect().contains(label->geometry()));
    // A wrapped text needs more height at a small width. Less than heightForWidth() would mean
    // that its last line is cut off.
    QVERIFY(label->height() >= label->heightForWidth(label->width()));

    // Opaque: the card's own colour where no text is, whatever lies beneath.
    const QImage picture = m_rig.window->grab().toImage();
    // Five pixels below the card's top edge and halfway across: inside the card, but above its
    // text.
    const QPoint inWindow = card->mapTo(m_rig.window.get(), QPoint(card->width() / 2, 5));
    // The card's colour in each theme, written out here, so a change of the theme's colours has to
    // be made in this place too.
    const QColor expected = dark ? QColor(0x23, 0x22, 0x1e) : QColor(0xff, 0xff, 0xff);
    // The picture is in device pixels while the point is in widget coordinates. At a ratio of 2
    // the point (190, 300) is found at (380, 600).
    const QColor seen = picture.pixelColor(inWindow * picture.devicePixelRatio());
    // Each channel may be off by 2, for rounding: in the dark theme, red may lie between 33 and
    // 37. A card that let the window show through would be further off.
    QVERIFY2(std::abs(seen.red() - expected.red()) <= 2 && std::abs(seen.green() - expected.green()) <= 2
                 && std::abs(seen.blue() - expected.blue()) <= 2,
             qPrintable(seen.name()));

    // Once hidden, a picture of the window is taken without it.
    m_rig.window->setRestoringOverlayVisible(false);
    QVERIFY(TestShots::restoreSettled(m_rig.window.get()));
}

// Runs before any application object exists. Without the early exit, a child started by newWindows
// would run the whole test program again and start children of its own.
VORLEX_TEST_ENTRY
{
    // A new window of this program: record how it was started, and end.
    for (int i = 1; i < argc; ++i) {
        // The option is looked for at any position, and qstrcmp gives 0 for equal texts.
        if (qstrcmp(argv[i], "--new-window") != 0)
            continue;
        QJsonArray args;
        // Starts at 1 to leave out the program's own name, so the file holds just what the window
        // passed on, such as ["--new-window","--connect-host"].
        for (int j = 1; j < argc; ++j)
            args.append(QString::fromLocal8Bit(argv[j]));
        QFile out(QFile::decodeName(qgetenv(kArgsFileVariable)));
        // With the variable unset the name is empty and opening fails as well. The parent sees no
        // file then, and childArgs gives "<no child>" after its wait.
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 1;
        // The file is flushed and closed when "out" goes out of scope on return.
        out.write(QJsonDocument(args).toJson(QJsonDocument::Compact));
        return 0;
    }
    TestEnv::isolate();
    VorlexApp app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestWindowWorkspaces tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_windowworkspaces.moc"
