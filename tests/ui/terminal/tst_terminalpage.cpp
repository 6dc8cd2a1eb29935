// The terminal page on real sessions: bash in a pseudo-terminal and the pipe
// fallback, typed into through its view, with the bytes of keys read back by
// a raw-mode od, exits, restarts, parking and hostile output.
#include "core/events/eventbus.h"
#include "core/settings/appsettings.h"
#include "core/terminal/terminalsession.h"
#include "core/terminal/terminalsessionservice.h"
#include "core/terminal/unixptysession.h"
#include "core/workspace/workspaceservice.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/chrome/topbar.h"
#include "ui/terminal/terminalpage.h"
#include "ui/terminal/terminalview.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/thememanager.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <cerrno>
#include <cmath>

namespace {

// Milliseconds. The waiting macros poll and return as soon as their condition holds, so this long
// limit costs time only when a test is about to fail.
constexpr int kWait = 20000;

// Takes the place of the call that opens the pseudo-terminal, by way of the openMaster hook. It
// reports failure as a POSIX call does, -1 with errno set, and a session created under it comes up
// with conpty() false.
int failingOpenMaster(int)
{
    errno = ENOENT;
    return -1;
}

// The object name alone is not taken as enough to pick the label, so its parent must be the status
// bar as well. Without a match the result is an empty string, which makes the caller's comparison
// fail instead of crashing.
QString statusText(const TerminalPage &page)
{
    for (QLabel *label : page.findChildren<QLabel *>(QStringLiteral("mutedLabel"))) {
        if (label->parentWidget() && label->parentWidget()->objectName() == QLatin1String("terminalStatusBar"))
            return label->text();
    }
    return {};
}

// findChild also finds hidden widgets, so a test can ask the result whether it is visible. The
// helpers below use the pointer unchecked: they need a page that has built its overlay.
QWidget *overlay(const TerminalPage &page)
{
    return page.findChild<QWidget *>(QStringLiteral("terminalExitOverlay"));
}

QString overlayText(const TerminalPage &page)
{
    return overlay(page)->findChild<QLabel *>(QStringLiteral("terminalExitLabel"))->text();
}

QPushButton *restartButton(const TerminalPage &page)
{
    return overlay(page)->findChild<QPushButton *>(QStringLiteral("primaryButton"));
}

// The exit note stands on an opaque band whose colour and the note's text
// colour differ by at least the 4.5:1 contrast body text wants.
bool exitNoteReadable(TerminalPage &page)
{
    // The lookups start at the overlay and not at the page, so a widget of the same name elsewhere
    // on the page cannot be taken for the band or the note.
    auto *band = overlay(page)->findChild<QWidget *>(QStringLiteral("terminalExitBand"));
    auto *label = overlay(page)->findChild<QLabel *>(QStringLiteral("terminalExitLabel"));
    if (!band || !label || !band->isVisible())
        return false;
    // The band's colour is read from a rendered picture of the page, so it is the colour that ends
    // up on the screen, whatever the style or palette claims.
    const QImage shot = page.grab().toImage();
    // The band's own coordinates are mapped to the page's because the picture is of the whole
    // page. The sample sits at half the band's width, 4 pixels below its top edge.
    const QPoint inBand = band->mapTo(&page, QPoint(band->width() / 2, 4));
    const QColor bandColour = shot.pixelColor(inBand);
    // The text colour comes from the palette, as the pixels of the glyphs are blended with the
    // band by antialiasing and would give a paler value.
    const QColor text = label->palette().color(label->foregroundRole());
    // Relative luminance as WCAG defines it: each sRGB channel is made linear, then weighted by
    // how bright the eye finds it. Black gives 0 and white gives 1.
    const auto luminance = [](const QColor &c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double a = luminance(bandColour);
    const double b = luminance(text);
    // The lighter colour goes on top, so the order of text and band does not matter. White on
    // black gives (1 + 0.05) / (0 + 0.05) = 21, and two equal colours give 1.
    const double ratio = (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
    // The caller's QVERIFY would only say that the result was false, so the ratio and both colours
    // are printed here.
    if (ratio < 4.5)
        qWarning("exit note contrast %.2f (%s on %s)", ratio, qPrintable(text.name()), qPrintable(bandColour.name()));
    return ratio >= 4.5;
}

TerminalView *viewOf(const TerminalPage &page)
{
    return page.findChild<TerminalView *>(QStringLiteral("terminalView"));
}

// The grid the view's widget size makes.
int widgetCols(const TerminalView *view)
{
    // Worked out from the widget alone, as a check on the view's own cols(). The integer division
    // drops a cell that fits only in part: with a width of 900, a margin of 4 and cells 9 wide,
    // 892 / 9 gives 99 columns.
    return (view->width() - 2 * view->gridMargin()) / view->cellWidth();
}

// A page in a window of its own, shown.
struct Shown {
    Shown(const QString &id, TerminalSessionService *service, QSize size = {900, 520})
    {
        auto *layout = new QVBoxLayout(&window);
        // Without margins the page fills the window, so resizing the window resizes the page by
        // the same amount.
        layout->setContentsMargins(0, 0, 0, 0);
        page = new TerminalPage(id, service, &window);
        layout->addWidget(page);
        window.resize(size);
        window.show();
    }
    // Held by value and parent of the page, so the page is deleted with this struct. The session
    // is not: it belongs to the service and stays until the test closes it.
    QWidget window;
    TerminalPage *page = nullptr;
};

// A page under the window's real top bar, whose menus carry the window's
// shortcuts (Ctrl+C/V of the Edit menu, Ctrl+W, Ctrl+B, the Ctrl+K chords),
// beside a line edit that can take the focus instead.
struct UnderTopBar {
    UnderTopBar(const QString &id, TerminalSessionService *service)
    {
        auto *central = new QWidget;
        auto *layout = new QVBoxLayout(central);
        layout->setContentsMargins(0, 0, 0, 0);
        // The bar gets default services, as the tests only need its menus, their shortcuts and the
        // signals they emit.
        bar = new TopBar(UiServices{});
        layout->addWidget(bar);
        edit = new QLineEdit;
        edit->setObjectName(QStringLiteral("elsewhere"));
        layout->addWidget(edit);
        // Made without a parent; the layout puts it under the central widget, which the main
        // window then owns.
        page = new TerminalPage(id, service);
        // The stretch factor hands the spare height to the page, leaving the bar and the line edit
        // at their own heights.
        layout->addWidget(page, 1);
        window.setCentralWidget(central);
        window.resize(900, 560);
        window.show();
    }
    // Names of the top bar's signals emitted so far.
    QStringList fired;
    // Starts the recording. Tests call it once, after the window is up, so that fired holds only
    // what their own keys set off. A second call would connect everything again and note each
    // signal twice.
    void watch()
    {
        // Builds one slot per signal. The inner lambda takes no arguments, so it fits signals of
        // different signatures, and it keeps only a pointer to the name, which is sound because
        // the names are string literals.
        const auto note = [this](const char *name) { return [this, name] { fired << QString::fromLatin1(name); }; };
        QObject::connect(bar, &TopBar::closeTabRequested, bar, note("closeTab"));
        QObject::connect(bar, &TopBar::closeAllTabsRequested, bar, note("closeAllTabs"));
        QObject::connect(bar, &TopBar::openFolderRequested, bar, note("openFolder"));
        QObject::connect(bar, &TopBar::primarySideToggled, bar, note("primarySide"));
        QObject::connect(bar, &TopBar::bottomPanelToggled, bar, note("bottomPanel"));
        QObject::connect(bar, &TopBar::commandPaletteRequested, bar, note("commandPalette"));
        QObject::connect(bar, &TopBar::saveRequested, bar, note("save"));
    }
    // Declared after fired and so destroyed before it: the bar dies with the window while the list
    // its connected lambdas append to still exists.
    QMainWindow window;
    TopBar *bar = nullptr;
    QLineEdit *edit = nullptr;
    TerminalPage *page = nullptr;
};

} // namespace

// Qt Test runs the private slots in the order declared here and once per row where a _data slot
// exists, all on one object and one set of services. Tests create a session of their own and close
// it at the end, except keyBytes, whose rows share one. Because the hooks and the theme are shared
// too, a test that changes them has to leave them as the next one expects.
class TestTerminalPage : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void statusAndTyping_data();
    void statusAndTyping();
    void keyBytes_data();
    void keyBytes();
    void keysReachReadlineBeforeWindowShortcuts_data();
    void keysReachReadlineBeforeWindowShortcuts();
    void ctrlCInterruptsSleep();
    void vimTakesCtrlA();
    void vimTakesCtrlVForAVisualBlock();
    void windowShortcutsWithTheFocusElsewhere();
    void pasteOfTheEndMarker();
    void pipeSessionRunsWhatIsShown();
    void exitAndRestart_data();
    void exitAndRestart();
    void closedSession();
    void parkedPageSendsNoResize();
    void hostileOutput();
    void floodKeepsTheWindowLive();
    void persianShot();

private:
    // Returns null when the service refuses, after printing the reason. QVERIFY returns from a
    // void function and cannot be used in here, so callers check the pointer themselves.
    TerminalSession *newSession();
    // Types a command through the service and waits for its marker.
    bool runAndWait(TerminalSession *session, const QString &command, const QString &marker);

    // Holds the workspace folder proj and, beside it, the files the vim tests edit. They stay out
    // of proj because hostileOutput expects to find that folder empty.
    QTemporaryDir m_dir;
    AppSettings *m_settings = nullptr;
    ThemeManager *m_theme = nullptr;
    EventBus *m_bus = nullptr;
    WorkspaceService *m_workspace = nullptr;
    TerminalSessionService *m_service = nullptr;
    // The shell that the rows of keyBytes share. It is created by the first row and ended by
    // closeAll() in cleanupTestCase().
    TerminalSession *m_od = nullptr;
    // A pointer, so that the page can be built once its session exists and taken down at a chosen
    // moment, before the sessions are closed.
    std::unique_ptr<Shown> m_odPage;
    // Counts the rows of keyBytes, to give each one markers that earlier rows have not left in the
    // scrollback.
    int m_marker = 0;
};

void TestTerminalPage::initTestCase()
{
    QVERIFY(QFileInfo::exists(QStringLiteral("/bin/bash")));
    // Fixes the shell for the sessions that follow. statusAndTyping swaps it for a single session
    // and puts it back.
    UnixPtySession::hooks().shellProgram = QStringLiteral("/bin/bash");
    m_settings = new AppSettings(this);
    m_theme = new ThemeManager(m_settings, this);
    // Dark is the theme the tests start from; those that switch themes end on dark again.
    m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    m_bus = new EventBus(this);
    m_workspace = new WorkspaceService(m_bus, this);
    // The folder's name matters: the status line shows it between the title and the state, and
    // tests compare the whole line.
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("proj")));
    // A workspace is opened before the session service is built on it, so sessions have a project
    // from the start.
    QVERIFY(m_workspace->open(m_dir.filePath(QStringLiteral("proj"))).ok);
    m_service = new TerminalSessionService(m_bus, m_workspace, this);
}

void TestTerminalPage::cleanupTestCase()
{
    // The page goes first, so that no view is left showing a session when closeAll() ends it.
    m_odPage.reset();
    m_service->closeAll();
    // hooks() gives access to state shared by the process, so assigning an empty value clears the
    // shell program and the openMaster replacement together.
    UnixPtySession::hooks() = {};
}

// Runs after each test and each data row, also after a failed one. A failing QVERIFY leaves its
// test at once, so a reset written at the end of the test would be skipped, and the next test
// would inherit the broken open or the right-to-left layout.
void TestTerminalPage::cleanup()
{
    UnixPtySession::hooks().openMaster = nullptr;
    QApplication::setLayoutDirection(Qt::LeftToRight);
}

TerminalSession *TestTerminalPage::newSession()
{
    QString error;
    TerminalSession *session = m_service->create(&error);
    if (!session)
        qWarning() << error;
    return session;
}

// Goes past the view and its key handling, so it suits preparation and not tests of typing. The
// marker must be text the command line itself does not contain, since the shell echoes what it is
// sent: "echo READY$((2*3))" is echoed as written, and READY6 appears only once the command has
// run. It must also be new to the session, because the snapshot still holds earlier output.
bool TestTerminalPage::runAndWait(TerminalSession *session, const QString &command, const QString &marker)
{
    // A carriage return, not a newline, ends the line, as that is the byte the Return key sends.
    if (!m_service->write(session->id(), (command + QLatin1Char('\r')).toUtf8(), nullptr))
        return false;
    // qWaitFor keeps the event loop running between checks; without that the session could not
    // take in the output being waited for.
    const bool seen = QTest::qWaitFor([&] { return session->snapshotText().contains(marker); }, kWait);
    if (!seen)
        qWarning().noquote() << "waited for" << marker << "in:" << session->snapshotText().right(2000);
    return seen;
}

void TestTerminalPage::statusAndTyping_data()
{
    QTest::addColumn<QString>("shell");
    QTest::newRow("bash") << QStringLiteral("/bin/bash");
    QTest::newRow("sh") << QStringLiteral("/bin/sh");
}

void TestTerminalPage::statusAndTyping()
{
    QFETCH(QString, shell);
    // The shell is swapped only around the creation and put back before the first check that can
    // leave the test, so a failure here cannot leave later tests on the wrong shell.
    UnixPtySession::hooks().shellProgram = shell;
    TerminalSession *session = newSession();
    UnixPtySession::hooks().shellProgram = QStringLiteral("/bin/bash");
    QVERIFY(session);
    Shown shown(session->id(), m_service);
    TerminalPage &page = *shown.page;
    // A new session is not running yet when create() returns; what follows needs it up.
    QTRY_COMPARE_WITH_TIMEOUT(session->state(), TerminalSession::State::Running, kWait);
    // True for a session on a pseudo-terminal; the pipe fallback reports false.
    QVERIFY(session->conpty());
    QTRY_COMPARE(statusText(page), session->title() + QStringLiteral("  ·  proj  ·  running"));
    QVERIFY(!overlay(page)->isVisible());
    QVERIFY(!viewOf(page)->localEcho());

    // The grid follows the page, and the session follows the grid.
    QTRY_COMPARE(viewOf(page)->cols(), widgetCols(viewOf(page)));
    // No wait is needed here: once the view has its columns, the session must have been told the
    // same size already.
    QCOMPARE(session->cols(), viewOf(page)->cols());
    QCOMPARE(session->rows(), viewOf(page)->rows());

    page.focusTerminal();
    // The arithmetic tells the echo from the result. The typed line shows HI$((40+2)), and HI42 at
    // the start of a line can only come from the shell having run it.
    QTest::keyClicks(viewOf(page), QStringLiteral("echo HI$((40+2))"));
    QTest::keyClick(viewOf(page), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(session->snapshotText().contains(QLatin1String("\nHI42")), kWait);
    // Each typed character shows once: the pseudo-terminal echoes, the view does not.
    QVERIFY2(session->snapshotText().count(QLatin1String("echo HI$((40+2))")) == 1,
             qPrintable(session->snapshotText()));
    QVERIFY(TestShots::save(&page, QStringLiteral("terminal"),
                            QStringLiteral("page-running-%1").arg(QFileInfo(shell).fileName())));

    // Too small to show: no picture.
    QVERIFY(!page.captureView().isNull());
    // The window shrinks below what makes a useful picture, and captureView() must then return a
    // null pixmap. The change is polled for, as the resize may reach the page a little later.
    shown.window.resize(100, 30);
    QTRY_VERIFY(page.captureView().isNull());
    m_service->close(session->id());
}

// A row names the mode to switch on first, the key with its modifiers, and the bytes the program
// must read, written the way od prints them. The backslash in the mode is doubled for C++, so that
// the shell's printf receives \e and turns it into ESC.
void TestTerminalPage::keyBytes_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("bytes");
    // The columns are plain int, which needs no metatype of its own; keyBytes() casts the values
    // back to Qt's enums.
    const int none = Qt::NoModifier;
    QTest::newRow("Up") << QString() << int(Qt::Key_Up) << none << QStringLiteral("1b 5b 41");
    QTest::newRow("Up after application cursor keys") << QStringLiteral("\\e[?1h") << int(Qt::Key_Up) << none
                                                      << QStringLiteral("1b 4f 41");
    // With a modifier the key keeps the longer form even in application mode. The parameter is 1
    // plus the modifier's value: Shift counts 1, which gives the 2 (hex 32) before the final A.
    // Ctrl counts 4, hence the 5 (hex 35) in the next row.
    QTest::newRow("Shift+Up after application cursor keys")
        << QStringLiteral("\\e[?1h") << int(Qt::Key_Up) << int(Qt::ShiftModifier)
        << QStringLiteral("1b 5b 31 3b 32 41");
    QTest::newRow("Ctrl+Left") << QString() << int(Qt::Key_Left) << int(Qt::ControlModifier)
                               << QStringLiteral("1b 5b 31 3b 35 44");
    QTest::newRow("Home after application cursor keys") << QStringLiteral("\\e[?1h") << int(Qt::Key_Home) << none
                                                         << QStringLiteral("1b 4f 48");
    QTest::newRow("Delete") << QString() << int(Qt::Key_Delete) << none << QStringLiteral("1b 5b 33 7e");
    // Raw mode switches off the terminal's signal keys, so the byte arrives as data and does not
    // interrupt the program.
    QTest::newRow("Ctrl+C reaches a raw program") << QString() << int(Qt::Key_C) << int(Qt::ControlModifier)
                                                  << QStringLiteral("03");
    QTest::newRow("Ctrl+Space") << QString() << int(Qt::Key_Space) << int(Qt::ControlModifier)
                                << QStringLiteral("00");
    // Ctrl keeps the low five bits of the character: ] is 5d, and 5d & 1f is 1d.
    QTest::newRow("Ctrl+]") << QString() << int(Qt::Key_BracketRight) << int(Qt::ControlModifier)
                            << QStringLiteral("1d");
    // Alt is sent as an ESC in front of the character the key gives by itself.
    QTest::newRow("Alt+x") << QString() << int(Qt::Key_X) << int(Qt::AltModifier) << QStringLiteral("1b 78");
    QTest::newRow("F1") << QString() << int(Qt::Key_F1) << none << QStringLiteral("1b 4f 50");
    QTest::newRow("F5") << QString() << int(Qt::Key_F5) << none << QStringLiteral("1b 5b 31 35 7e");
    QTest::newRow("F12") << QString() << int(Qt::Key_F12) << none << QStringLiteral("1b 5b 32 34 7e");
    QTest::newRow("Tab") << QString() << int(Qt::Key_Tab) << none << QStringLiteral("09");
    QTest::newRow("Backtab") << QString() << int(Qt::Key_Backtab) << int(Qt::ShiftModifier)
                             << QStringLiteral("1b 5b 5a");
    QTest::newRow("Backspace") << QString() << int(Qt::Key_Backspace) << none << QStringLiteral("7f");
    // Raw mode also stops the terminal from turning a carriage return into a newline, so od sees
    // the byte as it was sent.
    QTest::newRow("Return") << QString() << int(Qt::Key_Return) << none << QStringLiteral("0d");
}

void TestTerminalPage::keyBytes()
{
    QFETCH(QString, mode);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, bytes);
    // Created by the first row and kept for the rest, which saves starting a shell and a window
    // for each key.
    if (!m_od) {
        m_od = newSession();
        QVERIFY(m_od);
        m_odPage = std::make_unique<Shown>(m_od->id(), m_service);
        QTRY_COMPARE_WITH_TIMEOUT(m_od->state(), TerminalSession::State::Running, kWait);
    }
    const int n = ++m_marker;
    // The number of bytes head has to read: "1b 5b 41" splits into three parts. If the key sent
    // fewer, head would go on waiting, the closing marker would stay away and the row would time
    // out.
    const int count = int(bytes.split(QLatin1Char(' ')).size());
    // The program turns the mode on (the view learns it from the output),
    // reads the key's bytes raw and prints them in hexadecimal.
    const QString command = QStringLiteral("printf '%1'; stty raw -echo opost onlcr; printf 'R%dX\\n' %2; "
                                           "head -c %3 | od -An -tx1; stty sane; printf '\\e[?1l'; "
                                           "printf 'D%dX\\n' %2")
                                .arg(mode)
                                .arg(n)
                                .arg(count);
    // The command holds R%dX and a separate number, so its echo contains neither marker. The first
    // is printed after stty has gone raw and silent, so seeing it means the key can be sent. The
    // second comes after the terminal and the cursor key mode have been put back for the next row.
    const QString start = QStringLiteral("R%1X").arg(n);
    const QString done = QStringLiteral("D%1X").arg(n);
    QVERIFY(runAndWait(m_od, command, start));
    QTest::keyClick(viewOf(*m_odPage->page), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QTRY_VERIFY_WITH_TIMEOUT(m_od->snapshotText().contains(done), kWait);
    const QString text = m_od->snapshotText();
    // The last occurrence is taken because the text of earlier rows is still there. For Up, a line
    // break, od's line " 1b 5b 41" and another line break lie between the markers, and
    // simplified() turns that into "1b 5b 41".
    const qsizetype from = text.lastIndexOf(start) + start.size();
    QCOMPARE(text.mid(from, text.lastIndexOf(done) - from).simplified(), bytes);
}

// A row is played as: type before, press keys, type after, press Return. Its marker is a result
// the shell works out, so it does not occur in the typed text, and the line break in front of it
// keeps it from matching in mid-line.
void TestTerminalPage::keysReachReadlineBeforeWindowShortcuts_data()
{
    QTest::addColumn<QString>("before");
    // One QKeySequence holds at most four key combinations, and the Ctrl+K row with its three
    // steps to the left uses all of them.
    QTest::addColumn<QKeySequence>("keys");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QString>("marker");
    // Each line prints its marker only when the keys did their readline work.
    QTest::newRow("Ctrl+A moves to the line start")
        << QStringLiteral("cho A$((10+1))") << QKeySequence(QStringLiteral("Ctrl+A")) << QStringLiteral("e")
        << QString() << QStringLiteral("\nA11\n");
    // Home first moves the cursor away, so that Ctrl+E has something to do. Were it lost, X would
    // land in front of echo and the command would fail.
    QTest::newRow("Ctrl+E moves to the line end")
        << QStringLiteral("echo E$((10+2))") << QKeySequence(QStringLiteral("Home, Ctrl+E")) << QStringLiteral("X")
        << QString() << QStringLiteral("\nE12X\n");
    // Only junk is erased; the space before it stays, so typing end gives "echo W$((10+3)) end"
    // and the output W13 end.
    QTest::newRow("Ctrl+W erases the word before the cursor")
        << QStringLiteral("echo W$((10+3)) junk") << QKeySequence(QStringLiteral("Ctrl+W")) << QStringLiteral("end")
        << QString() << QStringLiteral("\nW13 end\n");
    // Three steps left put the cursor before zzz, Ctrl+K cuts that off and Q takes its place:
    // K14Q. A window that took Ctrl+K as the start of a chord would leave zzz and swallow the next
    // key.
    QTest::newRow("Ctrl+K kills to the line end and starts no chord")
        << QStringLiteral("echo K$((10+4))zzz") << QKeySequence(QStringLiteral("Left, Left, Left, Ctrl+K"))
        << QStringLiteral("Q") << QString() << QStringLiteral("\nK14Q\n");
    // At the end of the line Ctrl+K has nothing to cut, then Ctrl+W erases two. With three typed
    // in its place the line prints C17 one three.
    QTest::newRow("Ctrl+K then Ctrl+W both reach readline")
        << QStringLiteral("echo C$((10+7)) one two") << QKeySequence(QStringLiteral("Ctrl+K, Ctrl+W"))
        << QStringLiteral("three") << QString() << QStringLiteral("\nC17 one three\n");
    QTest::newRow("Ctrl+U erases the line") << QStringLiteral("garbage words") << QKeySequence(QStringLiteral("Ctrl+U"))
                                            << QStringLiteral("echo U$((10+5))") << QString()
                                            << QStringLiteral("\nU15\n");
    // One step back puts the cursor between the closing brackets and Y, so X goes in there: B18XY
    // and not B18YX.
    QTest::newRow("Ctrl+B moves back a character")
        << QStringLiteral("echo B$((10+8))Y") << QKeySequence(QStringLiteral("Ctrl+B")) << QStringLiteral("X")
        << QString() << QStringLiteral("\nB18XY\n");
    // Ctrl+J alone has to run the line. The Return that the test presses after each row then only
    // enters an empty one.
    QTest::newRow("Ctrl+J ends the line") << QStringLiteral("echo J$((10+9))") << QKeySequence(QStringLiteral("Ctrl+J"))
                                          << QString() << QString() << QStringLiteral("\nJ19\n");
    // Nothing is typed in this row; the whole command comes from the clipboard, so the marker
    // shows that the paste reached the shell.
    QTest::newRow("Ctrl+V pastes the clipboard")
        << QString() << QKeySequence(QStringLiteral("Ctrl+V")) << QString() << QStringLiteral("echo P$((10+6))")
        << QStringLiteral("\nP16\n");
}

void TestTerminalPage::keysReachReadlineBeforeWindowShortcuts()
{
    QFETCH(QString, before);
    QFETCH(QKeySequence, keys);
    QFETCH(QString, after);
    QFETCH(QString, clipboard);
    QFETCH(QString, marker);
    TerminalSession *session = newSession();
    QVERIFY(session);
    UnderTopBar host(session->id(), m_service);
    // Shortcuts and keyboard focus work only in an active window. Without this wait the window's
    // shortcuts might stay silent for that reason alone, and the check that none fired would prove
    // nothing.
    QVERIFY(QTest::qWaitForWindowActive(&host.window));
    QTRY_COMPARE_WITH_TIMEOUT(session->state(), TerminalSession::State::Running, kWait);
    // The prompt is up before the first key.
    QVERIFY(runAndWait(session, QStringLiteral("echo READY$((2*3))"), QStringLiteral("\nREADY6")));
    host.watch();
    host.page->focusTerminal();
    TerminalView *view = viewOf(*host.page);
    QTRY_VERIFY(view->hasFocus());
    // Only the paste row brings clipboard text; the other rows leave the clipboard as it is.
    if (!clipboard.isEmpty())
        QGuiApplication::clipboard()->setText(clipboard);
    QTest::keyClicks(view, before);
    QTest::keySequence(view, keys);
    QTest::keyClicks(view, after);
    QTest::keyClick(view, Qt::Key_Return);
    const bool seen =
        QTest::qWaitFor([&] { return session->snapshotText().contains(marker); }, kWait);
    QVERIFY2(seen, qPrintable(session->snapshotText().right(600)));
    // The other half of the test: besides doing their work in the shell, the keys must not have
    // set off any watched action of the window.
    QCOMPARE(host.fired, QStringList());
    QVERIFY(view->hasFocus());
    m_service->close(session->id());
}

// Follows Ctrl+C from the view to the process: the key has to become an interrupt that ends a
// running program and gives the prompt back.
void TestTerminalPage::ctrlCInterruptsSleep()
{
    TerminalSession *session = newSession();
    QVERIFY(session);
    UnderTopBar host(session->id(), m_service);
    QVERIFY(QTest::qWaitForWindowActive(&host.window));
    QTRY_COMPARE_WITH_TIMEOUT(session->state(), TerminalSession::State::Running, kWait);
    host.watch();
    host.page->focusTerminal();
    TerminalView *view = viewOf(*host.page);
    QTRY_VERIFY(view->hasFocus());
    // A sleep of a length no other test uses, so that its process can be
    // told apart: the key must come once it runs, not while bash starts it.
    QTest::keyClicks(view, QStringLiteral("sleep 131.25"));
    QTest::keyClick(view, Qt::Key_Return);
    // Looks through /proc for the process. Directories that are not processes have no such files,
    // so the opens fail and the loop moves on.
    const auto sleeping = [] {
        for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
            QFile exe(QStringLiteral("/proc/%1/comm").arg(pid));
            // The kernel ends each argument in cmdline with a NUL, so the match is exact: "sleep",
            // NUL, "131.25", NUL. The NULs are added as single characters because a C string
            // literal would be cut off at the first one. comm must name the program as well.
            if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll() == QByteArray("sleep") + '\0' + "131.25" + '\0'
                && exe.open(QIODevice::ReadOnly) && exe.readAll().startsWith("sleep"))
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(sleeping(), kWait);
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    // Only an interrupted sleep gives the prompt back within the wait.
    QTest::keyClicks(view, QStringLiteral("echo RC$?"));
    QTest::keyClick(view, Qt::Key_Return);
    // A shell reports death by a signal as 128 plus the signal's number, and SIGINT is 2: hence
    // 130. A sleep that ended by itself would have given RC0.
    const bool seen =
        QTest::qWaitFor([&] { return session->snapshotText().contains(QLatin1String("\nRC130")); }, kWait);
    QVERIFY2(seen, qPrintable(session->snapshotText().right(600)));
    QCOMPARE(host.fired, QStringList());
    m_service->close(session->id());
}

void TestTerminalPage::vimTakesCtrlA()
{
    // The test needs a real vim to press keys in, so a machine without one skips it and does not
    // fail.
    if (QStandardPaths::findExecutable(QStringLiteral("vim")).isEmpty())
        QSKIP("vim is not installed");
    const QString file = m_dir.filePath(QStringLiteral("count.txt"));
    {
        // The inner block closes the file, which flushes it to disk before vim opens it.
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("41\n");
    }
    TerminalSession *session = newSession();
    QVERIFY(session);
    UnderTopBar host(session->id(), m_service);
    QVERIFY(QTest::qWaitForWindowActive(&host.window));
    QTRY_COMPARE_WITH_TIMEOUT(session->state(), TerminalSession::State::Running, kWait);
    QVERIFY(runAndWait(session, QStringLiteral("echo READY$((2*4))"), QStringLiteral("\nREADY8")));
    host.watch();
    host.page->focusTerminal();
    TerminalView *view = viewOf(*host.page);
    QTRY_VERIFY(view->hasFocus());
    // The options leave out the user's vimrc and viminfo and switch off vi compatibility, so the
    // keys mean the same on every machine. The quotes keep a path with spaces in one piece.
    QTest::keyClicks(view, QStringLiteral("vim -u NONE -i NONE -N '%1'").arg(file));
    QTest::keyClick(view, Qt::Key_Return);
    // Both conditions are needed: the alternate screen shows that a full-screen program has taken
    // over, and the file's text that it has drawn. Keys sent earlier could go to the shell or get
    // lost in vim's start.
    QTRY_VERIFY_WITH_TIMEOUT(session->screen().altScreenShown() && session->screen().visibleText().startsWith(u"41"),
                             kWait);
    // Ctrl+A adds one to the number under the cursor, Ctrl+X takes one
    // away (Ctrl+X is also the window's Cut): 41 + 1 + 1 - 1.
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_X, Qt::ControlModifier);
    QTest::keyClicks(view, QStringLiteral(":wq"));
    QTest::keyClick(view, Qt::Key_Return);
    // A file that cannot be opened reads as empty, so the polling below simply tries again while
    // vim is writing.
    const auto content = [&file] {
        QFile in(file);
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    };
    // The result tells which key got lost: without the Ctrl+X the file would hold 43, and with one
    // Ctrl+A missing it would hold 41.
    QTRY_COMPARE_WITH_TIMEOUT(content(), QByteArray("42\n"), kWait);
    QCOMPARE(host.fired, QStringList());
    m_service->close(session->id());
}

// Ctrl+V has two meanings: a paste at the shell prompt, a key of its own inside a full-screen
// program. The test goes through both in one session, and in between checks that Ctrl+Shift+V
// pastes in vim too.
void TestTerminalPage::vimTakesCtrlVForAVisualBlock()
{
    if (QStandardPaths::findExecutable(QStringLiteral("vim")).isEmpty())
        QSKIP("vim is not installed");
    const QString file = m_dir.filePath(QStringLiteral("block.txt"));
    {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("abc\nabc\nabc\n");
    }
    TerminalSession *session = newSession();
    QVERIFY(session);
    UnderTopBar host(session->id(), m_service);
    QVERIFY(QTest::qWaitForWindowActive(&host.window));
    QTRY_COMPARE_WITH_TIMEOUT(session->state(), TerminalSession::State::Running, kWait);
    QVERIFY(runAndWait(session, QStringLiteral("echo READY$((3*4))"), QStringLiteral("\nREADY12")));
    host.watch();
    host.page->focusTerminal();
    TerminalView *view = viewOf(*host.page);
    QTRY_VERIFY(view->hasFocus());
    QGuiApplication::clipboard()->setText(QStringLiteral("Z"));
    QTest::keyClicks(view, QStringLiteral("vim -u NONE -i NONE -N '%1'").arg(file));
    QTest::keyClick(view, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(session->screen().altScreenShown() && session->screen().visibleText().startsWith(u"abc"),
                             kWait);
    // Ctrl+V starts a block over the first column of the three lines, x
    // cuts it; a paste in its place would have left a Z in the file.
    QTest::keyClick(view, Qt::Key_V, Qt::ControlModifier);
    // Vim names its mode on the screen. Waiting for it makes sure the block has begun before the
    // movement keys come.
    QTRY_VERIFY_WITH_TIMEOUT(session->screen().visibleText().contains(QLatin1String("-- VISUAL BLOCK --")), kWait);
    // Two steps down stretch the block to the third line and x deletes it, which leaves bc three
    // times and the cursor on the first letter of the first line.
    QTest::keyClicks(view, QStringLiteral("jjx"));
    // Ctrl+Shift+V still pastes inside vim: the clipboard goes in before
    // the first letter left.
    QTest::keyClick(view, Qt::Key_I);
    QTest::keyClick(view, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    // Leaves insert mode; otherwise :wq would be typed into the file as text.
    QTest::keyClick(view, Qt::Key_Escape);
    QTest::keyClicks(view, QStringLiteral(":wq"));
    QTest::keyClick(view, Qt::Key_Return);
    const auto content = [&file] {
        QFile in(file);
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    };
    // Z stands once, in the first line, from the single wanted paste. The missing a in all three
    // lines shows that the block covered them.
    QTRY_COMPARE_WITH_TIMEOUT(content(), QByteArray("Zbc\nbc\nbc\n"), kWait);
    // Back at the prompt Ctrl+V pastes again.
    QTRY_VERIFY_WITH_TIMEOUT(!session->screen().altScreenShown(), kWait);
    // New text, so that its result V30 cannot be mistaken for anything the first part of the test
    // left behind.
    QGuiApplication::clipboard()->setText(QStringLiteral("echo V$((10+20))"));
    QTest::keyClick(view, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_Return);
    const bool seen = QTest::qWaitFor([&] { return session->snapshotText().contains(QLatin1String("\nV30\n")); }, kWait);
    QVERIFY2(seen, qPrintable(session->snapshotText().right(600)));
    QCOMPARE(host.fired, QStringList());
    m_service->close(session->id());
}

// The counterpart of the readline test: the same keys, pressed while another widget has the focus,
// must still work as window shortcuts. This also shows that the empty lists in the other tests are
// no accident of a bar whose shortcuts do nothing.
void TestTerminalPage::windowShortcutsWithTheFocusElsewhere()
{
    TerminalSession *session = newSession();
    QVERIFY(session);
    UnderTopBar host(session->id(), m_service);
    QVERIFY(QTest::qWaitForWindowActive(&host.window));
    QTRY_COMPARE_WITH_TIMEOUT(session->state(), TerminalSession::State::Running, kWait);
    host.watch();
    host.edit->setFocus();
    QTRY_VERIFY(host.edit->hasFocus());
    QTest::keySequence(host.edit, QKeySequence(QStringLiteral("Ctrl+W")));
    QTest::keySequence(host.edit, QKeySequence(QStringLiteral("Ctrl+B")));
    // A chord of two steps: Ctrl+K alone emits nothing that is watched, and only the Ctrl+O after
    // it opens the folder.
    QTest::keySequence(host.edit, QKeySequence(QStringLiteral("Ctrl+K, Ctrl+O")));
    // The lists are compared in order, so each key must have set off its own signal, once and in
    // turn.
    QCOMPARE(host.fired, (QStringList{QStringLiteral("closeTab"), QStringLiteral("primarySide"),
                                      QStringLiteral("openFolder")}));
    // Ctrl+Shift combinations other than the terminal's own stay with the
    // window while the terminal has the focus: the command palette opens.
    host.fired.clear();
    host.page->focusTerminal();
    QTRY_VERIFY(viewOf(*host.page)->hasFocus());
    QTest::keySequence(viewOf(*host.page), QKeySequence(QStringLiteral("Ctrl+Shift+P")));
    QCOMPARE(host.fired, QStringList{QStringLiteral("commandPalette")});
    m_service->close(session->id());
}

// A program that asks for bracketed paste gets pasted text between a start and an end marker. Here
// the clipboard itself contains an end marker, and the test reads back the bytes to show that the
// program sees only the one the terminal adds.
void TestTerminalPage::pasteOfTheEndMarker()
{
    TerminalSession *session = newSession();
    QVERIFY(session);
    Shown shown(session->id(), m_service);
    QTRY_COMPARE_WITH_TIMEOUT(session->state(), TerminalSession::State::Running, kWait);
    // 6 + 1 + 5 + 1 + 1 + 1 + 6 bytes: the copied ESC is gone, the rest is text.
    QVERIFY(runAndWait(session,
                       QStringLiteral("printf '\\e[?2004h'; stty raw -echo opost onlcr; printf 'P%dX\\n' 1; "
                                      "head -c 21 | od -An -tx1; stty sane; printf 'E%dX\\n' 1"),
                       QStringLiteral("P1X")));
    // The mode must have reached the session's screen before the paste. Without it no markers
    // would be sent, and head would wait in vain for its 21 bytes.
    QVERIFY(session->screen().bracketedPaste());
    QGuiApplication::clipboard()->setText(QStringLiteral("a\x1b[201~b\nc"));
    QTest::keyClick(viewOf(*shown.page), Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    QTRY_VERIFY_WITH_TIMEOUT(session->snapshotText().contains(QLatin1String("E1X")), kWait);
    const QString text = session->snapshotText();
    // The 3 is the length of P1X, so the cut begins right behind the marker.
    const qsizetype from = text.lastIndexOf(QLatin1String("P1X")) + 3;
    // The line break of the clipboard arrives as 0d, the byte of the Return key. Od prints 16
    // bytes to a line, so the 21 bytes fill two lines, which simplified() joins.
    QCOMPARE(text.mid(from, text.lastIndexOf(QLatin1String("E1X")) - from).simplified(),
             QStringLiteral("1b 5b 32 30 30 7e 61 5b 32 30 31 7e 62 0d 63 1b 5b 32 30 31 7e"));
    m_service->close(session->id());
}

void TestTerminalPage::pipeSessionRunsWhatIsShown()
{
    // Must be set before the session is created. cleanup() removes it again, whichever way the
    // test ends.
    UnixPtySession::hooks().openMaster = &failingOpenMaster;
    TerminalSession *session = newSession();
    QVERIFY(session);
    Shown shown(session->id(), m_service);
    TerminalPage &page = *shown.page;
    QTRY_COMPARE_WITH_TIMEOUT(session->state(), TerminalSession::State::Running, kWait);
    QVERIFY(!session->conpty());
    // A pipe has no terminal driver that echoes typed characters, so the view has to show them
    // itself.
    QVERIFY(viewOf(page)->localEcho());
    QTRY_COMPARE(session->cols(), widgetCols(viewOf(page)));
    QTRY_VERIFY_WITH_TIMEOUT(session->screen().cursorX() > 0, kWait); // the prompt

    // A typo mended with Backspace, then Return: the line as shown runs.
    QTest::keyClicks(viewOf(page), QStringLiteral("echp"));
    // The shell behind a pipe offers no line editing, so the mending must be done before the line
    // is handed over. Had the wrong letter and the Backspace been passed on as they were, the
    // shell would have looked for a command of that name.
    QTest::keyClick(viewOf(page), Qt::Key_Backspace);
    QTest::keyClicks(viewOf(page), QStringLiteral("o PIPE$((6*7))"));
    QTest::keyClick(viewOf(page), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(session->snapshotText().contains(QLatin1String("PIPE42")), kWait);
    const QString text = session->snapshotText();
    // Once and not twice: the view's own echo must be the only one.
    QCOMPARE(text.count(QLatin1String("echo PIPE$((6*7))")), 1);
    QVERIFY(!text.contains(QLatin1String("echp")));
    QVERIFY(!text.contains(QLatin1String("not found")));
    QVERIFY(TestShots::save(&page, QStringLiteral("terminal"), QStringLiteral("page-pipe-session")));

    QTest::keyClicks(viewOf(page), QStringLiteral("exit 3"));
    QTest::keyClick(viewOf(page), Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(session->state(), TerminalSession::State::Exited, kWait);
    // After the exit nothing is left to read typed text, so the view must stop echoing it.
    QTRY_VERIFY(!viewOf(page)->localEcho());
    QCOMPARE(overlayText(page), QStringLiteral("Exited with code 3"));
    m_service->close(session->id());
}

void TestTerminalPage::exitAndRestart_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("shown");
    // Code 0 gets a sentence without a number; other codes are named. The row with 127 shows that
    // a shell's usual "command not found" code is treated like any other.
    QTest::newRow("exit 0") << QStringLiteral("exit 0") << QStringLiteral("The shell has exited.");
    QTest::newRow("exit 127") << QStringLiteral("exit 127") << QStringLiteral("Exited with code 127");
}

void TestTerminalPage::exitAndRestart()
{
    QFETCH(QString, command);
    QFETCH(QString, shown);
    TerminalSession *session = newSession();
    QVERIFY(session);
    Shown window(session->id(), m_service);
    TerminalPage &page = *window.page;
    // The test looks at visibility and at rendered pictures, so the window has to be on the screen
    // first.
    QVERIFY(QTest::qWaitForWindowExposed(&window.window));
    QTRY_COMPARE_WITH_TIMEOUT(session->state(), TerminalSession::State::Running, kWait);
    // Leaves text on the screen that the restart must have removed.
    QVERIFY(runAndWait(session, QStringLiteral("echo BEFORE$((1+1))"), QStringLiteral("BEFORE2")));
    QTest::keyClicks(viewOf(page), command);
    QTest::keyClick(viewOf(page), Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(session->state(), TerminalSession::State::Exited, kWait);
    QVERIFY(overlay(page)->isVisible());
    // The overlay's geometry is relative to its parent, so being equal to the view's own rectangle
    // means that it covers the view from the top left corner to the bottom right one.
    QCOMPARE(overlay(page)->geometry(), viewOf(page)->rect());
    QCOMPARE(overlayText(page), shown);
    QVERIFY(restartButton(page)->isVisible());
    QVERIFY(statusText(page).endsWith(QStringLiteral("  ·  exited")));
    // Both themes are tried because the band and the note take their colours from them. Dark comes
    // last, so the shared theme ends where it began.
    for (const auto theme : {ThemeManager::ResolvedTheme::Light, ThemeManager::ResolvedTheme::Dark}) {
        m_theme->applyResolvedTheme(theme);
        QVERIFY(exitNoteReadable(page));
        // The part after the first space goes into the picture's name: "exit 127" in the dark
        // theme gives page-exited-127-dark. The two rows therefore do not overwrite each other's
        // pictures.
        QVERIFY(TestShots::save(&page, QStringLiteral("terminal"),
                                QStringLiteral("page-exited-%1-%2")
                                    .arg(command.section(QLatin1Char(' '), 1), BrandPalette::isDark() ? "dark" : "light")));
    }

    // The focus is checked further down, and a widget can hold it only in an active window.
    window.window.activateWindow();
    QTest::mouseClick(restartButton(page), Qt::LeftButton);
    // The restart works on the same session object: the pointer and the id stay valid, and only
    // the shell behind them is new.
    QTRY_COMPARE_WITH_TIMEOUT(session->state(), TerminalSession::State::Running, kWait);
    QTRY_VERIFY(!overlay(page)->isVisible());
    QVERIFY(!session->snapshotText().contains(QLatin1String("BEFORE2")));
    // The click left the focus on a button that is now hidden; it has to move to the view, so that
    // the user can go on typing.
    QCOMPARE(QApplication::focusWidget(), viewOf(page));
    QVERIFY(runAndWait(session, QStringLiteral("echo AFTER$((1+2))"), QStringLiteral("AFTER3")));
    m_service->close(session->id());
}

void TestTerminalPage::closedSession()
{
    {
        // An id the service does not know is treated as a closed terminal. There is nothing to
        // start again, so the overlay must come without its button.
        Shown unknown(QStringLiteral("term-999"), m_service);
        QCOMPARE(statusText(*unknown.page), QStringLiteral("Terminal closed"));
        QCOMPARE(overlayText(*unknown.page), QStringLiteral("This terminal was closed."));
        QVERIFY(overlay(*unknown.page)->isVisible());
        QVERIFY(!restartButton(*unknown.page)->isVisible());
        for (const auto theme : {ThemeManager::ResolvedTheme::Light, ThemeManager::ResolvedTheme::Dark}) {
            m_theme->applyResolvedTheme(theme);
            QVERIFY(exitNoteReadable(*unknown.page));
            QVERIFY(TestShots::save(unknown.page, QStringLiteral("terminal"),
                                    QStringLiteral("page-closed-%1").arg(BrandPalette::isDark() ? "dark" : "light")));
        }
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    }
    {
        // A page without any service must come up as well, in the same closed state.
        Shown none(QStringLiteral("term-1"), nullptr);
        QCOMPARE(statusText(*none.page), QStringLiteral("Terminal closed"));
    }

    // Closed while shown: the page keeps painting, on its own model.
    TerminalSession *session = newSession();
    QVERIFY(session);
    Shown shown(session->id(), m_service);
    QTRY_COMPARE_WITH_TIMEOUT(session->state(), TerminalSession::State::Running, kWait);
    // Becomes null by itself when the session is deleted. The raw pointer must not be used after
    // the close, so the wait below goes through this one.
    QPointer<TerminalSession> guard(session);
    QVERIFY(m_service->close(session->id()));
    // Compared without waiting: the page learns of the close during the call, while the session
    // object may be deleted later.
    QCOMPARE(statusText(*shown.page), QStringLiteral("Terminal closed"));
    QTRY_VERIFY(guard.isNull());
    QVERIFY(!viewOf(*shown.page)->hasAttachedScreen());
    // Forces a paint after the session is gone. A view still drawing from the session's screen
    // would read freed memory here.
    QVERIFY(!shown.page->grab().isNull());
    // Keys can still arrive after the close and have no session to go to; typing them must not
    // bring the page down.
    QTest::keyClicks(viewOf(*shown.page), QStringLiteral("ls"));
    QVERIFY(!restartButton(*shown.page)->isVisible());
}

void TestTerminalPage::parkedPageSendsNoResize()
{
    TerminalSession *session = newSession();
    QVERIFY(session);
    // Starts smaller than the size set below, so that the grid must have more columns once the
    // page takes up its new size.
    Shown shown(session->id(), m_service, {700, 400});
    QTRY_COMPARE_WITH_TIMEOUT(session->state(), TerminalSession::State::Running, kWait);
    TerminalView *view = viewOf(*shown.page);
    QTRY_COMPARE(view->cols(), widgetCols(view));
    QCOMPARE(session->cols(), view->cols());
    const int parkedCols = session->cols();
    const int parkedRows = session->rows();
    QVERIFY(runAndWait(session, QStringLiteral("echo S$((1+1)) $COLUMNS"), QStringLiteral("S2")));

    shown.page->setResizeSyncEnabled(false);
    shown.window.resize(1100, 640);
    // Lets the resize events through first. Without this the unchanged sizes below would only show
    // that nothing had been delivered yet.
    QCoreApplication::processEvents();
    QCOMPARE(session->cols(), parkedCols);
    QCOMPARE(session->rows(), parkedRows);
    // The view holds its grid back too, so that it and the session go on agreeing about where
    // lines wrap.
    QCOMPARE(view->cols(), parkedCols);

    // Shown again: the size goes out at once, and the shell sees it.
    shown.page->setResizeSyncEnabled(true);
    // Checked without waiting: switching the sync on must send the size within the call itself.
    QVERIFY(session->cols() > parkedCols);
    QCOMPARE(session->cols(), view->cols());
    QCOMPARE(session->rows(), view->rows());
    // tput asks the terminal for its width, so the answer comes from the pseudo-terminal and not
    // from what the session believes.
    QVERIFY(runAndWait(session, QStringLiteral("echo W$((2+2))=$(tput cols)"),
                       QStringLiteral("W4=%1").arg(session->cols())));
    m_service->close(session->id());
}

void TestTerminalPage::hostileOutput()
{
    TerminalSession *session = newSession();
    QVERIFY(session);
    Shown shown(session->id(), m_service);
    QTRY_COMPARE_WITH_TIMEOUT(session->state(), TerminalSession::State::Running, kWait);
    QTRY_COMPARE(statusText(*shown.page), session->title() + QStringLiteral("  ·  proj  ·  running"));
    // Kept once the line has settled on running, so that a later difference can only come from the
    // output.
    const QString status = statusText(*shown.page);
    QGuiApplication::clipboard()->setText(QStringLiteral("mine"));
    // A huge title, a clipboard write, an iTerm-style file transfer and a
    // title in markup: none of them may reach the status line, the clipboard
    // or the disk, and none of their text may show on the screen.
    QVERIFY(runAndWait(session,
                       QStringLiteral("printf '\\e]0;%s\\a' \"$(head -c 200000 /dev/zero | tr '\\0' T)\"; "
                                      "printf '\\e]52;c;%s\\a' \"$(printf pwned | base64)\"; "
                                      "printf '\\e]1337;File=name=%s;inline=0:%s\\a' \"$(printf evil.sh | base64)\" "
                                      "\"$(printf 'rm -rf ~' | base64)\"; "
                                      "printf '\\e]2;<b>bold</b>\\e\\\\'; echo; echo H$((3+4))"),
                       QStringLiteral("\nH7")));
    QCOMPARE(statusText(*shown.page), status);
    // A short run of the letter is enough: wherever a part of the long title had leaked onto the
    // screen, it would match.
    QVERIFY(!session->snapshotText().contains(QLatin1String("TTTTTTTT")));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("mine"));
    // The files of the vim tests lie one folder up, so anything found in the workspace root would
    // have come from the transfer sequence.
    QCOMPARE(QDir(m_workspace->root()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());

    // A title with markup set by rename shows its characters.
    QVERIFY(m_service->rename(session->id(), QStringLiteral("<b>x</b>")));
    auto *label = shown.page->findChild<QLabel *>(QStringLiteral("mutedLabel"));
    // Left to its default, a QLabel guesses the format and would show this title as a bold x;
    // plain text shows the tags as typed.
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QVERIFY(statusText(*shown.page).startsWith(QStringLiteral("<b>x</b>  ·  ")));
    m_service->close(session->id());
}

void TestTerminalPage::floodKeepsTheWindowLive()
{
    TerminalSession *session = newSession();
    QVERIFY(session);
    Shown shown(session->id(), m_service);
    QTRY_COMPARE_WITH_TIMEOUT(session->state(), TerminalSession::State::Running, kWait);
    // Counts the turns the event loop manages to give a 20 ms timer while the output pours in. At
    // zero the window would have been frozen for the whole flood.
    int ticks = 0;
    QTimer timer;
    timer.setInterval(20);
    connect(&timer, &QTimer::timeout, this, [&ticks] { ++ticks; });
    timer.start();
    QVERIFY(m_service->write(session->id(),
                             "yes 'FLOOD \x1b[31mred\x1b[0m line' | head -n 300000; echo F$((5+5))DONE\r", nullptr));
    // A limit of its own, 120 seconds, as 300000 lines take far longer than the other commands.
    // The end marker F10DONE is worked out by the shell, so the echoed command does not match it.
    QTRY_VERIFY_WITH_TIMEOUT(session->snapshotText().contains(QLatin1String("F10DONE")), 120000);
    QVERIFY(ticks > 0);
    // The history must be exactly full: the flood reaches the limit, and the lines beyond it push
    // out the oldest and do not make it grow.
    QCOMPARE(session->screen().historyCount(), VtScreen::kMaxHistory);
    // Still answering keys afterwards.
    QTest::keyClicks(viewOf(*shown.page), QStringLiteral("echo K$((4+4))"));
    QTest::keyClick(viewOf(*shown.page), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(session->snapshotText().contains(QLatin1String("\nK8")), kWait);
    m_service->close(session->id());
}

void TestTerminalPage::persianShot()
{
    // Set before the page is built, so that the page comes up mirrored. It applies to the whole
    // application, and cleanup() puts it back.
    QApplication::setLayoutDirection(Qt::RightToLeft);
    TerminalSession *session = newSession();
    QVERIFY(session);
    Shown shown(session->id(), m_service);
    QTRY_COMPARE_WITH_TIMEOUT(session->state(), TerminalSession::State::Running, kWait);
    QVERIFY(runAndWait(session, QStringLiteral("echo 'سلام' LTR$((1+1))"), QStringLiteral("LTR2")));
    // The grid stays left to right: the prompt starts at the left margin.
    QCOMPARE(shown.page->layoutDirection(), Qt::RightToLeft);
    TerminalView *view = viewOf(*shown.page);
    // The view must not inherit the page's direction: a terminal counts its columns from the left
    // in any language.
    QCOMPARE(view->layoutDirection(), Qt::LeftToRight);
    // The view takes the session's output in a later turn than the session.
    // A left-to-right grid inks the first column in some row; which row
    // depends on when the shell read the typed line.
    const auto firstColumnInked = [view] {
        const QImage image = view->grab().toImage();
        // The area of column 0 over all rows, inside the margins. QRect's right() and bottom() are
        // the last pixels inside it, which is why both loops run up to and including them.
        const QRect column(view->gridMargin(), view->gridMargin(), view->cellWidth(), view->rows() * view->cellHeight());
        for (int y = column.top(); y <= column.bottom() && y < image.height(); ++y) {
            for (int x = column.left(); x <= column.right(); ++x) {
                // Any pixel that differs from the default background counts as ink. That is enough
                // to tell a prompt at the left edge from one pushed to the right.
                if (image.pixelColor(x, y) != view->defaultBg())
                    return true;
            }
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(firstColumnInked(), kWait);
    QVERIFY(TestShots::save(shown.page, QStringLiteral("terminal"), QStringLiteral("page-running-rtl")));
    m_service->close(session->id());
}

// Supplies the program's entry point. The moc file is included after it because the class with
// Q_OBJECT is declared in a source file, and its generated code has to be compiled where the
// declaration can be seen.
VORLEX_TEST_GUI_MAIN(TestTerminalPage)
#include "tst_terminalpage.moc"
