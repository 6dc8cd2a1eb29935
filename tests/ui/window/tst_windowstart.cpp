// The program's window start: a first frame of the window's bars alone,
// painted before the language, the theme and the panels, which then fill in
// at the same size, with what came in meanwhile kept for them.
#include "windowrig.h"

#include "core/chat/agentsessionservice.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/testshots.h"
#include "ui/chat/chatpage.h"
#include "ui/transcript/chattranscriptview.h"
#include "ui/theme/localemanager.h"
#include "ui/theme/thememanager.h"
#include "ui/window/startupcover.h"

#include <QScopeGuard>

namespace {

constexpr int kWaitMs = 15000;

AppSettings *settings()
{
    return app()->settings();
}

struct Sample {
    const char *what;
    QPoint at;
};

// Places away from the panels' texts and icons, in a window of `size`, for
// a left-to-right layout: below the desktop width the bars alone.
QList<Sample> samples(const QSize &size, bool titleBar, bool sideBar, int sideWidth)
{
    const int w = size.width();
    const int h = size.height();
    const int top = titleBar ? StartupCover::kTitleBarHeight : 0;
    const int activity = StartupCover::kActivityBarWidth;
    const int status = StartupCover::kStatusBarHeight;
    const int editor = activity + (sideBar ? sideWidth + StartupCover::kSplitterHandle : 0);
    QList<Sample> out = {
        {"title bar", QPoint(w / 2, 2)},
        {"status bar", QPoint(w / 2, h - 3)},
        {"status bar's head", QPoint(w * 3 / 4, h - status + 3)},
        {"activity bar", QPoint(activity / 2, h / 2)},
        {"activity bar's head", QPoint(activity / 2, top + 2)},
    };
    if (WorkbenchLayout::modeForWidth(w, WorkbenchLayout::Desktop) != WorkbenchLayout::Desktop)
        return out;
    out.append({
        {"above the status bar", QPoint(w * 3 / 4, h - status - 4)},
        {"right of the activity bar", QPoint(activity + 6, h * 3 / 4)},
        {"editor's tab strip", QPoint(editor + 200, top + 18)},
        {"under the tab strip", QPoint(editor + 200, top + StartupCover::kTabStripHeight + 8)},
        {"right of the side bar", QPoint(editor + 12, h * 3 / 4)},
    });
    if (sideBar) {
        out.append({"side bar", QPoint(activity + sideWidth - 6, h * 3 / 4)});
        out.append({"side bar's head", QPoint(activity + sideWidth / 2, top + 4)});
    }
    return out;
}

bool near(const QColor &a, const QColor &b)
{
    // The bars and the ground differ by five steps in the light theme.
    constexpr int kSteps = 2;
    return std::abs(a.red() - b.red()) <= kSteps && std::abs(a.green() - b.green()) <= kSteps
        && std::abs(a.blue() - b.blue()) <= kSteps;
}

} // namespace

class TestWindowStart final : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void coverIsTheFirstFrameThenThePanels();
    void coverDrawsTheBarsWhereTheWindowHasThem_data();
    void coverDrawsTheBarsWhereTheWindowHasThem();
    void urlsAndTextsBeforeThePanelsWaitForThem();
    void windowNeverShownIsBuiltAllTheSame();
    void windowGoneBeforeItsPanelsLeavesNothingBehind();
    void programPaintsItsBarsBeforeItBuildsThePanels();
    void restoredStartGoesFromTheCoverToTheChat();
};

void TestWindowStart::init()
{
    resetWorkbenchSettings();
    settings()->setLanguage(QStringLiteral("en"));
    settings()->setThemeMode(AppSettings::ThemeMode::Dark);
    // Each test starts as the program does: no theme applied yet.
    qApp->setStyleSheet(QString());
}

void TestWindowStart::cleanup()
{
    settings()->setLanguage(QStringLiteral("en"));
    app()->localeManager()->applyCurrentLanguage();
    qApp->setStyleSheet(QString());
}

// Nothing of the theme's sheet nor any panel is in the first frame; right
// after it both are, the window keeps its size, and the start goes on from
// the complete window's frame, once.
void TestWindowStart::coverIsTheFirstFrameThenThePanels()
{
    MainWindow window(app()->uiServices(), nullptr, MainWindow::Build::AfterFirstFrame);
    auto *cover = window.findChild<StartupCover *>();
    QVERIFY(cover);
    QVERIFY(!window.findChild<TopBar *>());
    int paints = 0;
    bool sheetAtCover = true;
    bool panelsAtCover = true;
    QSize sizeAtCover;
    connect(cover, &StartupCover::painted, this, [&] {
        ++paints;
        sheetAtCover = !qApp->styleSheet().isEmpty();
        panelsAtCover = window.findChild<TopBar *>() != nullptr;
        sizeAtCover = window.size();
    });
    QSignalSpy shown(&window, &MainWindow::startupFrameShown);
    window.show();
    QTRY_COMPARE_WITH_TIMEOUT(paints, 1, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(window.findChild<TopBar *>(), kWaitMs);
    QVERIFY(!sheetAtCover);
    QVERIFY(!panelsAtCover);
    QVERIFY(!qApp->styleSheet().isEmpty());
    QCOMPARE(sizeAtCover, QSize(1180, 760));
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, kWaitMs);
    QCOMPARE(window.size(), sizeAtCover);
    QTRY_VERIFY_WITH_TIMEOUT(!window.findChild<StartupCover *>(), kWaitMs);
    QVERIFY(window.findChild<EditorArea *>()->isVisible());
    QCOMPARE(paints, 1);
}

void TestWindowStart::coverDrawsTheBarsWhereTheWindowHasThem_data()
{
    QTest::addColumn<int>("theme");
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("titleBar");
    QTest::addColumn<bool>("statusBar");
    QTest::addColumn<bool>("sideBar");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("shot");
    const int dark = int(AppSettings::ThemeMode::Dark);
    const int light = int(AppSettings::ThemeMode::Light);
    QTest::newRow("dark") << dark << "en" << true << true << true << 1180 << "startup-cover-dark";
    QTest::newRow("light, right to left") << light << "fa" << true << true << true << 1180 << "startup-cover-light-fa";
    QTest::newRow("no title bar, no side bar") << dark << "en" << false << true << false << 1180 << "";
    QTest::newRow("no status bar") << light << "en" << true << false << true << 1180 << "";
    QTest::newRow("VS Code light, right to left")
        << int(AppSettings::ThemeMode::VsCodeLight) << "fa" << true << true << false << 1180 << "";
    QTest::newRow("narrower than the desktop") << dark << "en" << true << true << true << 760 << "startup-cover-narrow";
    QTest::newRow("VS Code dark") << int(AppSettings::ThemeMode::VsCodeDark) << "en" << true << true << true << 1180
                                  << "";
}

// The cover and the complete window it stands for, side by side: at each
// sample the same colour within a few steps (a bar in one and not in the
// other, mirrored in only one, or of another theme, shows).
void TestWindowStart::coverDrawsTheBarsWhereTheWindowHasThem()
{
    QFETCH(int, theme);
    QFETCH(QString, language);
    QFETCH(bool, titleBar);
    QFETCH(bool, statusBar);
    QFETCH(bool, sideBar);
    QFETCH(int, width);
    QFETCH(QString, shot);
    settings()->setThemeMode(AppSettings::ThemeMode(theme));
    settings()->setLanguage(language);
    settings()->setPreference(QStringLiteral("title_bar_visible"), titleBar);
    settings()->setStatusBarVisible(statusBar);
    settings()->setPrimarySideVisible(sideBar);
    const QSize size(width, 760);

    StartupCover cover(app()->themeManager(), settings());
    cover.resize(size);
    const QImage covered = cover.grab().toImage();

    app()->localeManager()->applyCurrentLanguage();
    app()->themeManager()->applyCurrentTheme();
    MainWindow window(app()->uiServices());
    window.resize(size);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_COMPARE_WITH_TIMEOUT(window.size(), size, kWaitMs);
    const bool desktop = WorkbenchLayout::modeForWidth(width, WorkbenchLayout::Desktop) == WorkbenchLayout::Desktop;
    QTRY_COMPARE_WITH_TIMEOUT(window.currentWorkbenchMode() == WorkbenchLayout::Desktop, desktop, kWaitMs);
    auto *side = window.findChild<SidePanel *>();
    if (desktop) {
        QTRY_VERIFY_WITH_TIMEOUT(side->isVisible() == sideBar, kWaitMs);
        // Once the side bar's opening has run to its width.
        QTRY_VERIFY_WITH_TIMEOUT(!sideBar || side->width() == settings()->primarySideWidth(), kWaitMs);
    }
    const QImage complete = window.grab().toImage();
    // The cover's sizes are the themed window's.
    if (titleBar)
        QCOMPARE(window.findChild<TopBar *>()->height(), StartupCover::kTitleBarHeight);
    if (statusBar)
        QCOMPARE(window.statusBar()->height(), StartupCover::kStatusBarHeight);
    QCOMPARE(window.findChild<ActivityBar *>()->width(), StartupCover::kActivityBarWidth);
    if (!shot.isEmpty()) {
        QVERIFY(TestShots::savePixmap(QPixmap::fromImage(covered), QStringLiteral("window"), shot));
        QVERIFY(TestShots::savePixmap(QPixmap::fromImage(complete), QStringLiteral("window"),
                                      shot + QStringLiteral("-complete")));
    }
    QCOMPARE(complete.size() / complete.devicePixelRatio(), covered.size() / covered.devicePixelRatio());
    const bool mirrored = LocaleManager::isRtlLanguage(language);
    for (const Sample &sample : samples(size, titleBar, sideBar, settings()->primarySideWidth())) {
        QPoint at = sample.at;
        if (mirrored)
            at.setX(size.width() - 1 - at.x());
        const QColor c = covered.pixelColor(at * covered.devicePixelRatio());
        const QColor w = complete.pixelColor(at * complete.devicePixelRatio());
        QVERIFY2(near(c, w), qPrintable(QStringLiteral("%1 at %2,%3: cover %4, window %5")
                                            .arg(QLatin1String(sample.what))
                                            .arg(at.x())
                                            .arg(at.y())
                                            .arg(c.name(), w.name())));
    }
}

// A URL handed over and a language change told before the panels stand
// are not lost: the URL opens its page once they do. Wired as the program
// wires the window, the language comes through the locale manager.
void TestWindowStart::urlsAndTextsBeforeThePanelsWaitForThem()
{
    MainWindow window(app()->uiServices(), nullptr, MainWindow::Build::AfterFirstFrame);
    connect(app(), &VorlexApp::retranslateRequested, &window, &MainWindow::retranslateUi);
    app()->localeManager()->applyCurrentLanguage();
    window.handleOpenUrl(QStringLiteral("vorlex://settings"));
    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(window.findChild<EditorArea *>(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(window.findChild<EditorArea *>()->currentPageId(), QStringLiteral("settings"), kWaitMs);
    QCOMPARE(window.windowTitle(), QStringLiteral("Vorlex"));
}

// A window that is never painted (hidden, or on a screen that shows nothing)
// gets its panels and starts all the same.
void TestWindowStart::windowNeverShownIsBuiltAllTheSame()
{
    MainWindow window(app()->uiServices(), nullptr, MainWindow::Build::AfterFirstFrame);
    QSignalSpy shown(&window, &MainWindow::startupFrameShown);
    QTRY_VERIFY_WITH_TIMEOUT(window.findChild<TopBar *>(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, kWaitMs);
}

// Closed and destroyed before its panels stand: nothing of the build queued
// for it runs after, and the size it was shown at is not stored over the
// last one.
void TestWindowStart::windowGoneBeforeItsPanelsLeavesNothingBehind()
{
    const QByteArray stored = settings()->windowGeometry();
    {
        MainWindow window(app()->uiServices(), nullptr, MainWindow::Build::AfterFirstFrame);
        window.show();
        QVERIFY(window.close());
        QVERIFY(!window.findChild<TopBar *>());
    }
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(settings()->windowGeometry(), stored);
}

// The real program: its first frame is painted before the language and the
// theme are applied and the panels built, and what waits for the first
// frame (the tools' set-up) waits for the complete window's.
void TestWindowStart::programPaintsItsBarsBeforeItBuildsThePanels()
{
    QTemporaryDir home(TestEnv::root() + QStringLiteral("/startXXXXXX"));
    QVERIFY(home.isValid());
    QVERIFY(QFile::setPermissions(home.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    QProcess program;
    program.setProcessEnvironment(tracedProgramEnvironment(home.path(), home.filePath(QStringLiteral("settings.ini"))));
    QByteArray err;
    connect(&program, &QProcess::readyReadStandardError, this, [&] { err += program.readAllStandardError(); });
    const auto stop = qScopeGuard([&program] {
        if (program.state() != QProcess::NotRunning) {
            program.terminate();
            if (!program.waitForFinished(20000))
                program.kill();
        }
    });
    program.start(vorlexBinary(), {});
    QVERIFY(program.waitForStarted(20000));
    QTRY_VERIFY2_WITH_TIMEOUT(err.contains("tools and hooks set up") || program.state() != QProcess::Running,
                              err.constData(), 30000);
    const QList<QByteArray> order = {"window shown", "first frame", "language and theme applied",
                                     "window: panels built", "window complete", "tools and hooks set up"};
    qsizetype last = -1;
    for (const QByteArray &mark : order) {
        const qsizetype at = err.indexOf(mark);
        QVERIFY2(at > last, (mark + " out of order:\n" + err).constData());
        last = at;
    }
    QCOMPARE(err.count("first frame"), 1);
}

namespace {

// The transcript a widget paints for: its sheet covers the view, which then
// paints nothing itself.
ChatTranscriptView *transcriptOf(QWidget *widget)
{
    for (QWidget *w = widget; w; w = w->parentWidget()) {
        if (auto *view = qobject_cast<ChatTranscriptView *>(w))
            return view;
    }
    return nullptr;
}

// What the window shows as it paints: the cover, the welcome page, the
// folder's overlay, a chat with or without its rows; one entry per change.
class ShownPages final : public QObject {
public:
    QStringList pages;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Paint || !watched->isWidgetType())
            return false;
        auto *widget = static_cast<QWidget *>(watched);
        QString page;
        if (widget->objectName() == QLatin1String("startupCover"))
            page = QStringLiteral("cover");
        else if (widget->objectName() == QLatin1String("welcomePage"))
            page = QStringLiteral("welcome");
        else if (widget->objectName() == QLatin1String("restoreOverlay"))
            page = QStringLiteral("overlay");
        else if (auto *view = transcriptOf(widget))
            page = view->itemCount() > 0 ? QStringLiteral("chat") : QStringLiteral("empty chat");
        if (!page.isEmpty() && (pages.isEmpty() || pages.constLast() != page))
            pages << page;
        return false;
    }
};

} // namespace

// A start that restores the last folder with its chat open goes from the
// cover straight to that chat, filled: no welcome page, no overlay over it,
// no empty chat in between.
void TestWindowStart::restoredStartGoesFromTheCoverToTheChat()
{
    RigWorkspace workspace;
    QVERIFY(workspace.open());
    AgentSessionService *agents = app()->agentSessions();
    const QString id = agents->create(QStringLiteral("Kept"));
    QVERIFY(!id.isEmpty());
    for (int i = 0; i < 6; ++i) {
        ChatHistoryMessage message;
        message.role = i % 2 ? QStringLiteral("assistant") : QStringLiteral("user");
        message.content = QStringLiteral("line %1").arg(i);
        message.taskId = QStringLiteral("t%1").arg(i / 2);
        agents->appendMessage(id, message);
    }
    agents->setOpenIds({id});
    // On disk before the folder closes, as at the end of a session: the
    // start reads the folder's conversations from there.
    agents->persist();
    settings()->addRecentWorkspace(workspace.root());
    QVERIFY(app()->workspaceService()->close());
    const auto closed = qScopeGuard([] { app()->workspaceService()->close(); });

    ShownPages shown;
    qApp->installEventFilter(&shown);
    const auto unwatched = qScopeGuard([&shown] { qApp->removeEventFilter(&shown); });
    MainWindow window(app()->uiServices(), nullptr, MainWindow::Build::AfterFirstFrame);
    window.show();
    QTRY_VERIFY2_WITH_TIMEOUT(shown.pages.contains(QStringLiteral("chat")), qPrintable(shown.pages.join(u',')),
                              kWaitMs);
    qApp->removeEventFilter(&shown);
    QCOMPARE(shown.pages.join(u','), QStringLiteral("cover,chat"));
    QCOMPARE(app()->workspaceService()->root(), workspace.root());
    QVERIFY(TestShots::save(&window, QStringLiteral("window"), QStringLiteral("restored-start-chat")));
}

VORLEX_TEST_MAIN_WITH(VorlexApp, TestWindowStart)
#include "tst_windowstart.moc"
