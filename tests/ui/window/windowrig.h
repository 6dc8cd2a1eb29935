/*
 * Gives window tests a workspace folder and a window to act on, both tied to the one application
 * object that app() returns. A test resets the settings, creates a RigWorkspace and opens it, then
 * calls build() and show() on a WindowRig. The folder is deleted with the RigWorkspace and the
 * window with the WindowRig, so the window should go first and the workspace be closed before its
 * folder disappears.
 */
#pragma once

#include "app/vorlexapp.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"
#include "tests/support/modalanswer.h"
#include "ui/chrome/activitybar.h"
#include "ui/chrome/auxpanel.h"
#include "ui/chrome/bottompanel.h"
#include "ui/chrome/sidepanel.h"
#include "ui/chrome/topbar.h"
#include "ui/editor/editorarea.h"
#include "ui/window/mainwindow.h"

#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QPropertyAnimation>
#include <QSignalSpy>
#include <QSplitter>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <memory>

inline VorlexApp *app()
{
    return VorlexApp::instance();
}

// A git workspace in the test's HOME, opened in the application.
class RigWorkspace {
public:
    RigWorkspace()
        : m_dir(TestEnv::root() + QStringLiteral("/wsXXXXXX"))
    {
        // canonicalPath() resolves symbolic links, so paths built from m_root match paths that
        // were resolved the same way elsewhere.
        m_root = QDir(m_dir.path()).canonicalPath();
        QProcess git;
        git.setWorkingDirectory(m_root);
        git.start(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q")});
        // Blocks until git is done, so the repository is in place before open() can run.
        git.waitForFinished(10000);
    }
    [[nodiscard]] QString root() const { return m_root; }
    [[nodiscard]] QString path(const QString &rel) const { return m_root + QLatin1Char('/') + rel; }
    [[nodiscard]] bool open() const
    {
        // The conversations of the folder load after it opens; one made
        // before that load ends would be dropped by it.
        QSignalSpy loaded(app()->agentSessions(), &AgentSessionService::sessionsLoadFinished);
        if (!app()->workspaceService()->open(m_root).ok)
            return false;
        // The count comes first because wait() takes notice of later signals only; a load that
        // ended inside open() would otherwise run into the 10 s timeout.
        return loaded.count() > 0 || loaded.wait(10000);
    }

private:
    QTemporaryDir m_dir;
    QString m_root;
};

// Settings back to their defaults, so each test starts from the same window.
inline void resetWorkbenchSettings()
{
    AppSettings *s = app()->settings();
    s->setPrimarySideVisible(true);
    s->setAuxiliarySideVisible(false);
    s->setBottomPanelVisible(false);
    s->setStatusBarVisible(true);
    s->setPrimarySideWidth(260);
    s->setAuxiliarySideWidth(280);
    s->setBottomPanelHeight(180);
    s->setActiveActivity(AppSettings::Activity::Explorer);
    s->store()->remove(QStringLiteral("workbench/windowGeometry"));
    s->setPreference(QStringLiteral("window_layout"), QStringLiteral("remember"));
    s->setPreference(QStringLiteral("window_restoration"), QStringLiteral("remember"));
    s->setPreference(QStringLiteral("title_bar_visible"), true);
    s->setPreference(QStringLiteral("pinned_title_actions"), true);
}

// The window and its parts, found by type as a user's test would find them.
struct WindowRig {
    // Owns the widgets that the raw pointers below refer to. They dangle once it is replaced or
    // reset, so build() looks all of them up again.
    std::unique_ptr<MainWindow> window;
    EditorArea *editor = nullptr;
    TopBar *topBar = nullptr;
    ActivityBar *activityBar = nullptr;
    SidePanel *sidePanel = nullptr;
    AuxPanel *auxPanel = nullptr;
    BottomPanel *bottomPanel = nullptr;
    QSplitter *workbenchSplitter = nullptr;
    QSplitter *centerSplitter = nullptr;
    QLabel *statusLabel = nullptr;
    QList<QToolButton *> toggles;

    void build()
    {
        window = std::make_unique<MainWindow>(app()->uiServices());
        editor = window->findChild<EditorArea *>();
        topBar = window->findChild<TopBar *>();
        activityBar = window->findChild<ActivityBar *>();
        sidePanel = window->findChild<SidePanel *>();
        auxPanel = window->findChild<AuxPanel *>();
        bottomPanel = window->findChild<BottomPanel *>();
        workbenchSplitter = window->findChild<QSplitter *>(QStringLiteral("workbenchSplitter"));
        centerSplitter = window->findChild<QSplitter *>(QStringLiteral("centerSplitter"));
        statusLabel = window->findChild<QLabel *>(QStringLiteral("statusMessageLabel"));
        toggles = window->findChildren<QToolButton *>(QStringLiteral("statusToggleButton"));
    }
    // The toggles are told apart by their position in the findChildren() result, so their order
    // within the window matters. value() gives a null pointer when there are fewer.
    [[nodiscard]] QToolButton *primaryToggle() const { return toggles.value(0); }
    [[nodiscard]] QToolButton *auxiliaryToggle() const { return toggles.value(1); }
    [[nodiscard]] QToolButton *bottomToggle() const { return toggles.value(2); }
    bool show()
    {
        window->show();
        return QTest::qWaitForWindowExposed(window.get());
    }
};
