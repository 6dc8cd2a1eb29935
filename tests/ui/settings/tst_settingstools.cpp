/*
 * Drives the settings page through its own buttons and checks what its tools then show, store or
 * write to disk. init() gives each test a new temporary folder, a prepared rig and a
 * WorkspaceService, and cleanup() takes them down so that nothing is left pointing at a freed
 * object. Widgets are looked up after rig.open(), since the page is what holds them. Some actions
 * finish off the GUI thread, so those tests wait for the page's text or a signal spy instead of
 * checking right after the click.
 */
#include "core/app/asyncwork.h"
#include "core/events/eventbus.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/heldremote.h"
#include "tests/support/testenv.h"
#include "tests/ui/settings/settingsrig.h"

#include <QDesktopServices>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/stat.h>

// Catches every URL handed to the desktop: nothing here may leave the program that way.
class UrlCatcher final : public QObject {
    Q_OBJECT
public:
    // Emptied by init(), so a test sees just the URLs opened during its own run.
    QList<QUrl> urls;
public slots:
    // Looked up by the name "open" given to setUrlHandler, so it must stay a slot taking a QUrl; a
    // rename would still compile and break only at run time.
    void open(const QUrl &url) { urls << url; }
};

// Extra folders, the VS Code import, the ignore file and network diagnostics.
class TestSettingsTools final : public QObject {
    Q_OBJECT

private:
    SettingsRig rig;
    // Declared before the workspace that is given its address, so it is also destroyed after it.
    EventBus bus;
    std::unique_ptr<WorkspaceService> workspace;
    std::unique_ptr<QTemporaryDir> dir;
    UrlCatcher catcher;

    // Only a path: the folder does not exist until openWorkspace() makes it, which lets a test
    // start with no workspace.
    QString root() const { return dir->filePath(QStringLiteral("proj")); }
    QLabel *lede(const char *id) const
    {
        return rig.sectionPage(QString::fromLatin1(id))->findChild<QLabel *>(QStringLiteral("settingsLede"));
    }
    // Looked up again on each call and limited to the general page, so a list of the same object
    // name on another page is not picked up.
    QListWidget *folders() const
    {
        return rig.sectionPage(QStringLiteral("general"))->findChild<QListWidget *>(QStringLiteral("settingsMcpList"));
    }
    // Placeholder rows count as rows here, so a list without folders reads as "(None)" or "(No
    // workspace open)", not as an empty QStringList.
    QStringList folderTexts() const
    {
        QStringList out;
        for (int i = 0; i < folders()->count(); ++i)
            out << folders()->item(i)->text();
        return out;
    }
    // This path lies outside the per-test temporary folder, so whatever a test leaves here would
    // still be there for the next one; init() removes it for that reason.
    static QString vsCodeSettings()
    {
        return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
            .filePath(QStringLiteral("Code/User/settings.json"));
    }
    // Replaces the whole file and creates its parent folders first, because QFile::open does not
    // create folders.
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    void openWorkspace()
    {
        QDir().mkpath(root());
        QVERIFY(workspace->open(root()).ok);
    }

private slots:
    void initTestCase()
    {
        // A handler covers one scheme, so each scheme to be caught needs its own call.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    }
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        rig.prepare();
        workspace = std::make_unique<WorkspaceService>(&bus);
        // The rig holds a plain pointer to the workspace, while the unique_ptr here keeps the
        // ownership.
        rig.base.workspace = workspace.get();
        catcher.urls.clear();
        QFile::remove(vsCodeSettings());
    }
    void cleanup()
    {
        // The order matters: the rig goes first because it points at the workspace, and the
        // workspace goes before the folder it may have open.
        rig.reset();
        workspace.reset();
        dir.reset();
    }

    void extraFoldersFollowTheWorkspace()
    {
        rig.open();
        QCOMPARE(folderTexts(), QStringList{QStringLiteral("(No workspace open)")});
        QVERIFY(!rig.button(QStringLiteral("general"), QStringLiteral("Add folder"))->isEnabled());
        QVERIFY(!rig.button(QStringLiteral("general"), QStringLiteral("Remove"))->isEnabled());
        openWorkspace();
        // The page was opened before the workspace, so this text shows that it follows the change
        // without being reopened.
        QCOMPARE(folderTexts(), QStringList{QStringLiteral("(None)")});
        QVERIFY(rig.button(QStringLiteral("general"), QStringLiteral("Add folder"))->isEnabled());

        const QString extra = dir->filePath(QStringLiteral("lib"));
        QDir().mkpath(extra);
        QVERIFY(workspace->addExtraFolder(extra));
        // Still one row: the real folder takes the place of the placeholder and does not stand
        // beside it.
        QCOMPARE(folders()->count(), 1);
        const QString shown = folders()->item(0)->data(Qt::UserRole).toString();
        QVERIFY(!shown.isEmpty());
        // A placeholder carries no path: removing it does nothing.
        folders()->setCurrentRow(0);
        QTest::mouseClick(rig.button(QStringLiteral("general"), QStringLiteral("Remove")), Qt::LeftButton);
        QCOMPARE(folderTexts(), QStringList{QStringLiteral("(None)")});
        QVERIFY(workspace->extraFolders().isEmpty());
        // The saved settings are checked as well as the live service, since a folder left there
        // under this root would be a second, separate record of it.
        QVERIFY(rig.settings->extraFoldersForWorkspace(workspace->root()).isEmpty());
    }

    void importTakesTheTheme_data()
    {
        // Each row gives the file's bytes, the expected theme mode and the expected text. An empty
        // message means the page's text must not change, which differs from the Monokai row, where
        // the mode stays but a message appears.
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("mode"); // -1: unchanged
        QTest::addColumn<QString>("message");
        const QString imported = QStringLiteral("Imported theme preferences from VS Code.");
        QTest::newRow("light modern") << QByteArray(R"({"workbench.colorTheme":"Default Light Modern"})")
                                      << int(AppSettings::ThemeMode::VsCodeLight) << imported;
        QTest::newRow("dark plus") << QByteArray(R"({"workbench.colorTheme":"Default Dark+"})")
                                   << int(AppSettings::ThemeMode::VsCodeDark) << imported;
        QTest::newRow("night dark") << QByteArray(R"({"workbench.colorTheme":"Night Dark"})")
                                    << int(AppSettings::ThemeMode::Dark) << imported;
        QTest::newRow("paper light") << QByteArray(R"({"workbench.colorTheme":"Paper Light"})")
                                     << int(AppSettings::ThemeMode::Light) << imported;
        QTest::newRow("unmapped theme says nothing imported")
            << QByteArray(R"({"workbench.colorTheme":"Monokai"})") << -1
            << "Nothing was imported: the VS Code theme has no match here.";
        // A file that is not plain JSON (VS Code's comments, trailing commas) is passed
        // over silently: the page's text stays as it was.
        QTest::newRow("comments change nothing and say nothing")
            << QByteArray("{\n  \"workbench.colorTheme\": \"Default Dark+\", // mine\n}") << -1 << QString();
        // This is valid JSON, unlike the row before it, but its top level is an array, so there is
        // no key to look up.
        QTest::newRow("an array changes nothing and says nothing")
            << QByteArray(R"(["workbench.colorTheme", "Default Dark+"])") << -1 << QString();
    }
    void importTakesTheTheme()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, mode);
        QFETCH(QString, message);
        // No row expects System as its imported mode, so an import that sets a theme shows as a
        // change from this start.
        rig.settings->setThemeMode(AppSettings::ThemeMode::System);
        writeFile(vsCodeSettings(), json);
        rig.open();
        // Read before the click, as the silent rows compare with it afterwards.
        const QString before = lede("general")->text();
        QTest::mouseClick(rig.button(QStringLiteral("general"), QStringLiteral("Import settings from VS Code")),
                          Qt::LeftButton);
        // The file is read off the GUI thread; its answer comes back through the event loop.
        QVERIFY(AsyncWork::pool()->waitForDone(10000));
        // Needed for the silent rows above all: their text already matches, so the comparison
        // below would pass at once, before a late answer had a chance to change it.
        QCoreApplication::processEvents();
        QTRY_COMPARE_WITH_TIMEOUT(lede("general")->text(), message.isEmpty() ? before : message, 10000);
        // A mode of -1 stands for the starting value, so the Monokai row must still give System
        // here.
        QCOMPARE(int(rig.settings->themeMode()), mode < 0 ? int(AppSettings::ThemeMode::System) : mode);
    }

    void importWithoutAReadableFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("no file") << "missing";
        // A pipe would wait for a writer forever: it is never opened for reading.
        QTest::newRow("a named pipe in its place") << "fifo";
        QTest::newRow("a folder in its place") << "folder";
    }
    void importWithoutAReadableFile()
    {
        QFETCH(QString, kind);
        const QString path = vsCodeSettings();
        QFile::remove(path);
        // Only the parent is made, since mkfifo needs it and the "missing" row must find nothing
        // at the path itself.
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(path));
        rig.settings->setThemeMode(AppSettings::ThemeMode::System);
        rig.open();
        QTest::mouseClick(rig.button(QStringLiteral("general"), QStringLiteral("Import settings from VS Code")),
                          Qt::LeftButton);
        // The three kinds share one message. An import that blocked on the pipe would never set
        // it, and the row would fail at the timeout.
        QTRY_COMPARE_WITH_TIMEOUT(lede("general")->text(),
                                  QStringLiteral("Could not read VS Code settings at %1").arg(path), 10000);
        QCOMPARE(rig.settings->themeMode(), AppSettings::ThemeMode::System);
        // init() clears this path with QFile::remove, which does not delete a folder, so this row
        // has to take its own away.
        if (kind == QLatin1String("folder"))
            QVERIFY(QDir(path).removeRecursively());
        else
            QFile::remove(path);
    }

    void ignoreFileNeedsAWorkspace()
    {
        rig.open();
        QTest::mouseClick(rig.button(QStringLiteral("indexing"), QStringLiteral("Create / edit .vorlexignore")),
                          Qt::LeftButton);
        // Compared without waiting: with no workspace the refusal must be on the page by the time
        // the click returns.
        QCOMPARE(lede("indexing")->text(), QStringLiteral("Open a workspace to edit .vorlexignore."));
    }

    void ignoreFileIsCreatedOnceAndOpenedInATab()
    {
        openWorkspace();
        rig.open();
        // The spy has to be connected before the click, or an early signal would be missed.
        QSignalSpy opened(rig.page.get(), &SettingsPage::openFileRequested);
        QPushButton *button = rig.button(QStringLiteral("indexing"), QStringLiteral("Create / edit .vorlexignore"));
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 10000);
        const QString path = opened.first().first().toString();
        // Canonical paths are compared because the temporary folder may be reached through a link.
        // They are empty for a missing file, so opening the file below is what proves that it
        // exists.
        QCOMPARE(QFileInfo(path).canonicalFilePath(), QFileInfo(root() + QStringLiteral("/.vorlexignore")).canonicalFilePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("# Vorlex ignore (gitignore syntax)\n"));
        file.close();
        // Puts the user's own text in the file; the second click must ask for the tab again and
        // leave these bytes alone.
        writeFile(path, "build/\n");
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 2, 10000);
        QFile again(path);
        QVERIFY(again.open(QIODevice::ReadOnly));
        QCOMPARE(again.readAll(), QByteArray("build/\n"));
        QVERIFY(catcher.urls.isEmpty());
    }

    // The file is written on the pool; a remote closing meanwhile must not
    // free the backend under the write.
    void ignoreFileWriteOutlivesAClosedRemote()
    {
        ReadGate gate;
        // Holds the backend at its write, the call that creating the ignore file makes.
        gate.call = HeldCall::Write;
        QVERIFY(openHeldRemote(*workspace, &gate, QStringLiteral("a.txt"), "kept\n"));
        rig.open();
        QSignalSpy opened(rig.page.get(), &SettingsPage::openFileRequested);
        QTest::mouseClick(rig.button(QStringLiteral("indexing"), QStringLiteral("Create / edit .vorlexignore")),
                          Qt::LeftButton);
        // Closes the remote while the write is held. The two checks below show that the write had
        // really begun and that the backend was still there during it.
        const HeldClose closed = closeWhileReadHeld(*workspace, &gate);
        QVERIFY(closed.entered);
        QVERIFY(!closed.goneDuringRead);
        QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 10000);
        QCOMPARE(opened.first().first().toString(), QStringLiteral("/home/dev/p/.vorlexignore"));
        // The backend must go in the end, not stay alive for good; waiting here also keeps the
        // local gate in scope until that is reported.
        QTRY_VERIFY_WITH_TIMEOUT(gate.backendGone, 10000);
    }

    // A link standing where the file goes is not followed: nothing appears outside the workspace.
    void ignoreFileDoesNotFollowADanglingLink()
    {
        openWorkspace();
        const QString outside = dir->filePath(QStringLiteral("outside.txt"));
        // The first argument is the target. It is never created, so a write that followed the link
        // would make outside.txt appear.
        QVERIFY(QFile::link(outside, root() + QStringLiteral("/.vorlexignore")));
        rig.open();
        QSignalSpy opened(rig.page.get(), &SettingsPage::openFileRequested);
        const QString ledeBefore = lede("indexing")->text();
        QTest::mouseClick(rig.button(QStringLiteral("indexing"), QStringLiteral("Create / edit .vorlexignore")),
                          Qt::LeftButton);
        // Either outcome will do, a tab or a message. The wait is there so that the check for the
        // outside file comes after the action has ended.
        QTRY_VERIFY_WITH_TIMEOUT(opened.count() == 1 || lede("indexing")->text() != ledeBefore, 10000);
        QVERIFY(!QFileInfo::exists(outside));
        QVERIFY(catcher.urls.isEmpty());
    }

    void diagnosticsShowsTheResult()
    {
        rig.useStubServer();
        rig.server->setResponse("GET", QStringLiteral("/health"), StubHttpResponse::json(200, "{\"ok\":true}"));
        rig.open();
        // Several labels on the page share this object name; the result is the last one found, so
        // a muted label added after it would break this lookup.
        auto *result = rig.sectionPage(QStringLiteral("network"))->findChildren<QLabel *>(QStringLiteral("mutedLabel")).last();
        QTest::mouseClick(rig.button(QStringLiteral("network"), QStringLiteral("Run network diagnostics")), Qt::LeftButton);
        // Checked straight after the click, so the text must be set by the click itself and not by
        // the reply.
        QCOMPARE(result->text(), QStringLiteral("Pinging vorlex-server…"));
        QTRY_VERIFY_WITH_TIMEOUT(result->text().startsWith(QStringLiteral("Reached ")), 10000);
        // Only the start and the end are fixed. On failure the whole text is printed, which shows
        // what came between.
        QVERIFY2(result->text().endsWith(QStringLiteral("(HTTP 200)")), qPrintable(result->text()));
    }
};

// Supplies main(). The class is declared in a .cpp file, so its moc output has to be included
// after it.
VORLEX_TEST_GUI_MAIN(TestSettingsTools)
#include "tst_settingstools.moc"
