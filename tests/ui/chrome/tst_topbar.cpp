/*
 * Drives a TopBar through its menus, shortcuts, setters and mouse events, and compares what it
 * emits, shows and stores with what is expected. Before each test function, and before each data
 * row, init() replaces the AppSettings and resets the values the tests depend on; services() then
 * hands that object to the bar. A test builds a bar alone when it works on actions, and inside a
 * Host when it needs focus, layout or real events. AllSignals is attached after the bar is built
 * and before the action under test, so its counts start at zero. Actions and menus are looked up
 * by their exact text, mnemonic ampersand included.
 */
#include "core/app/workspacehandle.h"
#include "core/settings/appsettings.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/chrome/topbar.h"
#include "ui/theme/thememanager.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMetaMethod>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

namespace {

// Every signal of the bar with a spy on it, to check that exactly one fired.
struct AllSignals {
    // Starting at methodOffset() leaves out the signals inherited from QWidget and QObject, so
    // showing or destroying the bar adds nothing to the lists. A signal newly declared in TopBar
    // is picked up without a change here.
    explicit AllSignals(TopBar *bar)
    {
        const QMetaObject *meta = bar->metaObject();
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod m = meta->method(i);
            if (m.methodType() == QMetaMethod::Signal)
                spies.emplace_back(QString::fromLatin1(m.name()), std::make_unique<QSignalSpy>(bar, m));
        }
    }
    // Returns one name per emission, grouped in the order the signals are declared in the class
    // and not in the order they fired. A signal that fired twice is listed twice, so comparing
    // with a one-element list also rules out repeats and side effects.
    QStringList emitted() const
    {
        QStringList names;
        for (const auto &[name, spy] : spies) {
            for (int i = 0; i < spy->count(); ++i)
                names.append(name);
        }
        return names;
    }
    // Gives the arguments of the first emission of that signal, and an empty list if it did not
    // fire. Check emitted() before calling at(0) on the result.
    QList<QVariant> argsOf(const QString &name) const
    {
        for (const auto &[n, spy] : spies) {
            if (n == name && !spy->isEmpty())
                return spy->constFirst();
        }
        return {};
    }
    // QSignalSpy is a QObject and can be neither copied nor moved, so the vector holds pointers it
    // can move when it grows.
    std::vector<std::pair<QString, std::unique_ptr<QSignalSpy>>> spies;
};

// The search is recursive, so submenus are found as well as top-level menus. Null means no menu
// carries exactly this title.
QMenu *menuTitled(const TopBar &bar, const QString &title)
{
    for (QMenu *menu : bar.findChildren<QMenu *>()) {
        if (menu->title() == title)
            return menu;
    }
    return nullptr;
}

// Accepts a null menu so that the result of menuTitled() can be passed straight in; null then
// means that either the menu or the entry is missing.
QAction *actionIn(QMenu *menu, const QString &text)
{
    if (!menu)
        return nullptr;
    for (QAction *a : menu->actions()) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

// Returns the first match over the menus below the bar. An entry whose text changes at run time
// has to be looked up before the change, since the old text no longer finds it.
QAction *findAction(const TopBar &bar, const QString &text)
{
    for (QMenu *menu : bar.findChildren<QMenu *>()) {
        if (QAction *a = actionIn(menu, text))
            return a;
    }
    return nullptr;
}

// A window holding the bar, as the main window would.
struct Host {
    // Zero margins let the bar span the full 1000 pixels of the window, and the stretch at the end
    // keeps it at the top edge. The layout and setCentralWidget() pass ownership to the window.
    explicit Host(const UiServices &services)
    {
        auto *central = new QWidget;
        auto *layout = new QVBoxLayout(central);
        layout->setContentsMargins(0, 0, 0, 0);
        bar = new TopBar(services);
        layout->addWidget(bar);
        edit = new QLineEdit;
        layout->addWidget(edit);
        layout->addStretch(1);
        window.setCentralWidget(central);
        window.resize(1000, 300);
    }
    QMainWindow window;
    // Both pointers are owned by the window through its central widget and must not be deleted or
    // used after the Host is gone.
    TopBar *bar = nullptr;
    QLineEdit *edit = nullptr;
};

// Writes the raw strings under the key AppSettings uses, without going through its setters. That
// lets a row plant an entry which the reading side has to normalise or drop.
void writeRecent(AppSettings &settings, const QStringList &list)
{
    settings.store()->setValue(AppSettings::storeKey(QStringLiteral("workbench/recentWorkspaces")), list);
    settings.store()->sync();
}

} // namespace

// QTest runs the private slots in declaration order. A slot ending in _data supplies the rows for
// the slot of the same name and has to keep that name pairing.
class TestTopBar : public QObject {
    Q_OBJECT
private slots:
    void init();
    void entriesEmitExactlyTheirSignal_data();
    void entriesEmitExactlyTheirSignal();
    void shortcutsEmitTheirSignal_data();
    void shortcutsEmitTheirSignal();
    void appearanceTogglesAndSettersNeverEcho();
    void compactTwiceResizesOnce();
    void updateActionData();
    void authAndPinnedEntries();
    void maximizedGlyph();
    void themeActions();
    void themeActionsWithoutSettings();
    void recentMenu_data();
    void recentMenu();
    void recentEmptyAndCleared();
    void clipboardEntriesActOnTheFocusWidget();
    void interactiveSpots();
    void doubleClickOnTheCaption();
    void leftPressOnTheCaptionIsTakenForAMove();
    void rightToLeftStillReadsLeftToRight();
    void pictures();

private:
    // Owned by this object as its parent. init() deletes the previous one, so a bar that holds the
    // pointer must not outlive its test function.
    AppSettings *m_settings = nullptr;
    // Sets the settings and leaves the other members at their defaults. A test that needs another
    // service, as pictures() does with the theme, fills it in on the copy it receives.
    UiServices services() const
    {
        UiServices s;
        s.settings = m_settings;
        return s;
    }
};

void TestTopBar::init()
{
    // The pointer is null on the first run, where delete does nothing.
    delete m_settings;
    m_settings = new AppSettings(this);
    // themeActions() ends with an unknown mode text in the store and other tests leave recent
    // entries there, so both values are put back before the next test reads them.
    m_settings->setThemeMode(AppSettings::ThemeMode::System);
    writeRecent(*m_settings, {});
}

// Each row pairs a menu text with the signal it has to raise. The text doubles as the row name, so
// a failure report shows which entry broke.
void TestTopBar::entriesEmitExactlyTheirSignal_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("signal");
    // Sign Out is hidden until a login, yet it can be tested here because trigger() does not look
    // at visibility, only at whether the action was disabled.
    const QList<std::pair<const char *, const char *>> rows{
        {"&New Window", "newWindowRequested"},
        {"Open &Folder...", "openFolderRequested"},
        {"Open Folder in New &Window...", "openFolderInNewWindowRequested"},
        {"Connect to &Host...", "connectToHostRequested"},
        {"Connect to Host in New Windo&w...", "connectToHostInNewWindowRequested"},
        {"Open &Remote Folder...", "openRemoteFolderRequested"},
        {"&Settings...", "settingsRequested"},
        {"New &Agent", "chatRequested"},
        {"Command &Palette...", "commandPaletteRequested"},
        {"&Close Editor", "closeTabRequested"},
        {"Close &All Editors", "closeAllTabsRequested"},
        {"&Reopen Closed Editor", "reopenClosedTabRequested"},
        {"Sign &In...", "loginRequested"},
        {"Create &Account...", "registerRequested"},
        {"Sign &Out", "logoutRequested"},
        {"E&xit", "closeRequested"},
        {"&Save", "saveRequested"},
        {"&About Vorlex", "aboutRequested"},
        {"Check for &Updates...", "checkForUpdatesRequested"},
        {"&Primary Side Bar", "primarySideToggled"},
        {"&Auxiliary Panel", "auxiliarySideToggled"},
        {"&Output Panel", "bottomPanelToggled"},
        {"&Status Bar", "statusBarToggled"},
    };
    for (const auto &[text, signal] : rows)
        QTest::newRow(text) << QString::fromUtf8(text) << QString::fromLatin1(signal);
}

// Comparing the whole list, rather than one spy, also fails when an entry raises a second signal
// besides its own.
void TestTopBar::entriesEmitExactlyTheirSignal()
{
    QFETCH(QString, text);
    QFETCH(QString, signal);
    TopBar bar(services());
    QAction *action = findAction(bar, text);
    QVERIFY2(action, qPrintable(text));
    AllSignals all(&bar);
    action->trigger();
    QCOMPARE(all.emitted(), QStringList{signal});
}

// Rows with a comma are two-stroke chords. The save and quit rows take the platform's standard
// binding, which can be empty.
void TestTopBar::shortcutsEmitTheirSignal_data()
{
    QTest::addColumn<QKeySequence>("keys");
    QTest::addColumn<QString>("signal");
    QTest::newRow("Ctrl+Shift+N") << QKeySequence(QStringLiteral("Ctrl+Shift+N")) << "newWindowRequested";
    QTest::newRow("Ctrl+K, Ctrl+O") << QKeySequence(QStringLiteral("Ctrl+K, Ctrl+O")) << "openFolderRequested";
    QTest::newRow("Ctrl+Shift+L") << QKeySequence(QStringLiteral("Ctrl+Shift+L")) << "chatRequested";
    QTest::newRow("Ctrl+Shift+P") << QKeySequence(QStringLiteral("Ctrl+Shift+P")) << "commandPaletteRequested";
    QTest::newRow("Ctrl+W") << QKeySequence(QStringLiteral("Ctrl+W")) << "closeTabRequested";
    QTest::newRow("Ctrl+K, Ctrl+W") << QKeySequence(QStringLiteral("Ctrl+K, Ctrl+W")) << "closeAllTabsRequested";
    QTest::newRow("Ctrl+Shift+T") << QKeySequence(QStringLiteral("Ctrl+Shift+T")) << "reopenClosedTabRequested";
    QTest::newRow("save") << QKeySequence(QKeySequence::Save) << "saveRequested";
    QTest::newRow("quit") << QKeySequence(QKeySequence::Quit) << "closeRequested";
    QTest::newRow("Ctrl+B") << QKeySequence(QStringLiteral("Ctrl+B")) << "primarySideToggled";
    QTest::newRow("Ctrl+Alt+B") << QKeySequence(QStringLiteral("Ctrl+Alt+B")) << "auxiliarySideToggled";
    QTest::newRow("Ctrl+J") << QKeySequence(QStringLiteral("Ctrl+J")) << "bottomPanelToggled";
}

void TestTopBar::shortcutsEmitTheirSignal()
{
    QFETCH(QKeySequence, keys);
    QFETCH(QString, signal);
    // An empty sequence would send no keys, and the comparison below would then fail for a reason
    // unrelated to the bar.
    if (keys.isEmpty())
        QSKIP("this platform binds no key to that standard action");
    Host host(services());
    host.window.show();
    // Qt matches window shortcuts only in the active window, so being visible is not enough here.
    QVERIFY(QTest::qWaitForWindowActive(&host.window));
    // Aims the keys at the bar and not at the line edit, which could claim a combination for
    // itself before the shortcut is matched.
    host.bar->setFocus();
    AllSignals all(host.bar);
    // For a chord this sends both strokes in turn. Since exactly one signal is expected, the first
    // stroke alone must not raise anything.
    QTest::keySequence(&host.window, keys);
    QCOMPARE(all.emitted(), QStringList{signal});
}

// A user's toggle has to emit, while a setter called by the owner must stay silent; otherwise the
// owner's reaction to the signal could call back into the bar.
void TestTopBar::appearanceTogglesAndSettersNeverEcho()
{
    TopBar bar(services());
    AllSignals all(&bar);
    QAction *primary = findAction(bar, QStringLiteral("&Primary Side Bar"));
    QVERIFY(primary->isChecked());
    primary->trigger();
    QCOMPARE(all.emitted(), QStringList{QStringLiteral("primarySideToggled")});
    // The signal carries the new state: the action starts checked, so the first trigger reports
    // false.
    QCOMPARE(all.argsOf(QStringLiteral("primarySideToggled")).at(0).toBool(), false);

    bar.setPrimarySideVisible(true);
    bar.setAuxiliarySideVisible(true);
    bar.setBottomPanelVisible(true);
    bar.setStatusBarVisible(false);
    // The setter moved the primary action from unchecked back to checked, a real change, and the
    // total is still the 1 from the trigger above.
    QCOMPARE(all.emitted().size(), 1);
    QVERIFY(primary->isChecked());
    QVERIFY(findAction(bar, QStringLiteral("&Auxiliary Panel"))->isChecked());
    QVERIFY(findAction(bar, QStringLiteral("&Output Panel"))->isChecked());
    QVERIFY(!findAction(bar, QStringLiteral("&Status Bar"))->isChecked());

    // A caller that had blocked the action keeps it blocked.
    primary->blockSignals(true);
    bar.setPrimarySideVisible(false);
    // A setter that ended with an unconditional blockSignals(false) would fail here, so it has to
    // restore the state it found.
    QVERIFY(primary->signalsBlocked());
    primary->blockSignals(false);
    // Shows that the silence of the setters is temporary: the same action that
    // setStatusBarVisible() changed still emits when triggered, taking the total from 1 to 2.
    findAction(bar, QStringLiteral("&Status Bar"))->trigger();
    QCOMPARE(all.emitted().size(), 2);
}

// The bar is 40 pixels high normally and 44 in compact mode, and its three window buttons follow
// that height at a constant width of 46. Repeating a mode must cause no further layout work.
void TestTopBar::compactTwiceResizesOnce()
{
    Host host(services());
    host.window.show();
    TopBar *bar = host.bar;
    const QList<QPushButton *> buttons = bar->findChildren<QPushButton *>();
    QCOMPARE(buttons.size(), 3);
    QCOMPARE(bar->height(), 40);

    int resizes = 0;
    // Needs no Q_OBJECT because it only overrides a virtual function and declares no signals or
    // slots of its own.
    struct Counter : QObject {
        int *count;
        explicit Counter(int *c) : count(c) {}
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Resize)
                ++*count;
            // Returning false lets the button still receive the event, so counting does not
            // disturb the resize being measured.
            return false;
        }
    } counter(&resizes);
    buttons.first()->installEventFilter(&counter);

    bar->setCompact(true);
    // Equal minimum and maximum heights mean the layout can neither stretch nor shrink the bar.
    QCOMPARE(bar->minimumHeight(), 44);
    QCOMPARE(bar->maximumHeight(), 44);
    for (QPushButton *b : buttons)
        QCOMPARE(b->size(), QSize(46, 44));
    const int afterFirst = resizes;
    // How many resize events one change takes is left open. What matters is that there was at
    // least one, and that the second identical call adds none.
    QVERIFY(afterFirst >= 1);
    bar->setCompact(true);
    QCOMPARE(resizes, afterFirst);
    QVERIFY(TestShots::save(&host.window, QStringLiteral("chrome"), QStringLiteral("topbar-compact")));
    bar->setCompact(false);
    QCOMPARE(bar->maximumHeight(), 40);
    for (QPushButton *b : buttons)
        QCOMPARE(b->size(), QSize(46, 40));
}

// The flag passed along with the label is kept in the action's data and decides which signal a
// trigger raises; the visible text plays no part in that choice.
void TestTopBar::updateActionData()
{
    TopBar bar(services());
    // Fetched once and kept, because the label changes below and findAction() would no longer
    // match the original text.
    QAction *update = findAction(bar, QStringLiteral("Check for &Updates..."));
    QVERIFY(update);
    AllSignals all(&bar);
    bar.setUpdateActionLabel(QStringLiteral("Restart to Update"), true);
    QCOMPARE(update->text(), QStringLiteral("Restart to Update"));
    update->trigger();
    QCOMPARE(all.emitted(), QStringList{QStringLiteral("restartToUpdateRequested")});
    bar.setUpdateActionLabel(QStringLiteral("Update Available"), false);
    update->trigger();
    // The restart signal fired first, but emitted() lists by declaration order, so the check
    // signal comes first here.
    QCOMPARE(all.emitted(),
             (QStringList{QStringLiteral("checkForUpdatesRequested"), QStringLiteral("restartToUpdateRequested")}));
    // A language change resets the text and keeps the data.
    bar.setUpdateActionLabel(QStringLiteral("Restart to Update"), true);
    bar.retranslateUi();
    QCOMPARE(update->text(), QStringLiteral("Check for &Updates..."));
    QCOMPARE(update->data().toBool(), true);
}

// The two login entries and the logout entry are shown in turn, never together. QAction visibility
// is the action's own flag, so the bar need not be on screen.
void TestTopBar::authAndPinnedEntries()
{
    TopBar bar(services());
    QAction *signIn = findAction(bar, QStringLiteral("Sign &In..."));
    QAction *create = findAction(bar, QStringLiteral("Create &Account..."));
    QAction *signOut = findAction(bar, QStringLiteral("Sign &Out"));
    QVERIFY(signIn->isVisible() && create->isVisible() && !signOut->isVisible());
    bar.setLoggedIn(true, QStringLiteral("Ada & Co"));
    QVERIFY(!signIn->isVisible() && !create->isVisible() && signOut->isVisible());
    // The account name is handed to setLoggedIn() but must not turn up in the text of any action
    // below the bar.
    for (QAction *a : bar.findChildren<QAction *>())
        QVERIFY(!a->text().contains(QStringLiteral("Ada")));
    bar.setLoggedIn(false, QString());
    QVERIFY(signIn->isVisible() && !signOut->isVisible());

    bar.setPinnedTitleActions(false);
    QVERIFY(!findAction(bar, QStringLiteral("&Settings..."))->isVisible());
    QVERIFY(!findAction(bar, QStringLiteral("New &Agent"))->isVisible());
    bar.setPinnedTitleActions(true);
    QVERIFY(findAction(bar, QStringLiteral("&Settings..."))->isVisible());
}

// The minimize and maximize buttons share one object name and are told apart by position: 0 is
// minimize, 1 is maximize. The close button has its own name and is therefore not among the two.
void TestTopBar::maximizedGlyph()
{
    TopBar bar(services());
    const QList<QPushButton *> buttons = bar.findChildren<QPushButton *>(QStringLiteral("windowButton"));
    QCOMPARE(buttons.size(), 2);
    QPushButton *middle = buttons.at(1);
    QCOMPARE(middle->text(), QString(QChar(0x25A1)));
    QCOMPARE(middle->toolTip(), QStringLiteral("Maximize"));
    bar.setMaximized(true);
    QCOMPARE(middle->text(), QString(QChar(0x2750)));
    QCOMPARE(middle->toolTip(), QStringLiteral("Restore"));
    // Retranslating while maximized must choose the tooltip from the current state; falling back
    // to the default would show Maximize here.
    bar.retranslateUi();
    QCOMPARE(middle->toolTip(), QStringLiteral("Restore"));
    QCOMPARE(buttons.at(0)->text(), QString(QChar(0x2013)));
    QCOMPARE(bar.findChild<QPushButton *>(QStringLiteral("windowCloseButton"))->text(), QString(QChar(0x2715)));
}

void TestTopBar::themeActions()
{
    // Set before the bar is built, so the check below covers the initial mark and not a later
    // update.
    m_settings->setThemeMode(AppSettings::ThemeMode::Dark);
    TopBar bar(services());
    QMenu *theme = menuTitled(bar, QStringLiteral("&Theme"));
    QVERIFY(theme);
    QCOMPARE(theme->actions().size(), 5);
    QVERIFY(actionIn(theme, QStringLiteral("&Dark"))->isChecked());

    AllSignals all(&bar);
    // The choice goes directly into the settings, both as the enum value and as the stored text,
    // and the mark moves with it.
    actionIn(theme, QStringLiteral("VS Code D&ark"))->trigger();
    QCOMPARE(m_settings->themeMode(), AppSettings::ThemeMode::VsCodeDark);
    QCOMPARE(m_settings->store()->value(AppSettings::storeKey(QStringLiteral("general/themeMode"))).toString(),
             QStringLiteral("vscode_dark"));
    QVERIFY(actionIn(theme, QStringLiteral("VS Code D&ark"))->isChecked());
    QVERIFY(!actionIn(theme, QStringLiteral("&Dark"))->isChecked());

    // A change made elsewhere moves the check mark.
    m_settings->setThemeMode(AppSettings::ThemeMode::Light);
    // Light is found by its position, second in the menu.
    QVERIFY(theme->actions().at(1)->isChecked());
    actionIn(theme, QStringLiteral("&System"))->trigger();
    QCOMPARE(m_settings->themeMode(), AppSettings::ThemeMode::System);
    // Neither of the two triggers may raise a signal of the bar, since the settings object already
    // tells others about the change.
    QCOMPARE(all.emitted(), QStringList());

    // A stored text the store does not know reads as System.
    m_settings->store()->setValue(AppSettings::storeKey(QStringLiteral("general/themeMode")), QStringLiteral("sepia"));
    // The raw write above goes past setThemeMode(), so a new bar is built to read the value from
    // the start.
    TopBar fresh(services());
    QVERIFY(actionIn(menuTitled(fresh, QStringLiteral("&Theme")), QStringLiteral("&System"))->isChecked());
}

// A bar with default services must survive its settings-backed entries being used. The mode stays
// at the System value from init(), and the recent menu falls back to a disabled placeholder.
void TestTopBar::themeActionsWithoutSettings()
{
    TopBar bar(UiServices{});
    QMenu *theme = menuTitled(bar, QStringLiteral("&Theme"));
    actionIn(theme, QStringLiteral("&Dark"))->trigger();
    QCOMPARE(m_settings->themeMode(), AppSettings::ThemeMode::System);
    QMenu *recent = menuTitled(bar, QStringLiteral("Recent &Workspaces"));
    bar.rebuildRecentWorkspacesMenu();
    QCOMPARE(recent->actions().first()->text(), QStringLiteral("No Recent Workspaces"));
    QVERIFY(!recent->actions().first()->isEnabled());
}

void TestTopBar::recentMenu_data()
{
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("uris");

    const QString local = TestEnv::home() + QStringLiteral("/proj");
    QTest::newRow("local and ssh")
        << QStringList{local, QStringLiteral("ssh+dev@build.example:///srv/app")}
        << QStringList{QStringLiteral("proj\t") + local, QStringLiteral("app\tSSH · dev@build.example")}
        << QStringList{QStringLiteral("local://") + local, QStringLiteral("ssh+dev@build.example:///srv/app")};
    QTest::newRow("an unparsable entry is dropped by the store")
        << QStringList{QStringLiteral("ftp://nowhere/x"), local}
        << QStringList{QStringLiteral("proj\t") + local} << QStringList{QStringLiteral("local://") + local};
    // A single ampersand in a menu text would become a mnemonic and vanish, so R&D has to appear
    // as R&&D. The URI instead percent-encodes it as R%26D.
    const QString amp = TestEnv::home() + QStringLiteral("/R&D");
    QTest::newRow("an ampersand shows as it is")
        << QStringList{amp} << QStringList{QStringLiteral("R&&D\t") + QString(amp).replace(QStringLiteral("&"), QStringLiteral("&&"))}
        << QStringList{QStringLiteral("local://") + TestEnv::home() + QStringLiteral("/R%26D")};
    // A raw tab in the name would split the text at the wrong place and push the rest of the name
    // into the second column, so it is written out as \x09.
    const QString tabbed = TestEnv::home() + QStringLiteral("/a\tb");
    QTest::newRow("a tab in a name shows as its byte, in the name column")
        << QStringList{tabbed} << QStringList{QStringLiteral("a\\x09b\t") + TestEnv::home() + QStringLiteral("/a\\x09b")}
        << QStringList{WorkspaceHandle::parse(tabbed).uri()};
    // U+202E makes the text after it display reversed, so this name would look like rehs.txt and
    // hide its real ending. Its three UTF-8 bytes e2 80 ae are shown in escaped form instead.
    const QString override = TestEnv::home() + QStringLiteral("/re\u202Etxt.sh");
    QTest::newRow("a right-to-left override shows as its bytes")
        << QStringList{override}
        << QStringList{QStringLiteral("re\\xe2\\x80\\xaetxt.sh\t") + TestEnv::home() + QStringLiteral("/re\\xe2\\x80\\xaetxt.sh")}
        << QStringList{WorkspaceHandle::parse(override).uri()};
}

void TestTopBar::recentMenu()
{
    QFETCH(QStringList, stored);
    QFETCH(QStringList, texts);
    QFETCH(QStringList, uris);
    writeRecent(*m_settings, stored);
    TopBar bar(services());
    QMenu *recent = menuTitled(bar, QStringLiteral("Recent &Workspaces"));
    QVERIFY(recent);
    bar.rebuildRecentWorkspacesMenu();
    const QList<QAction *> actions = recent->actions();
    // The two extra actions are the separator and the clear entry, so the row with two folders
    // gives four.
    QCOMPARE(actions.size(), texts.size() + 2);
    AllSignals all(&bar);
    for (int i = 0; i < texts.size(); ++i) {
        QCOMPARE(actions.at(i)->text(), texts.at(i));
        QVERIFY(!actions.at(i)->toolTip().isEmpty());
        actions.at(i)->trigger();
    }
    // Collects the argument of each call, because argsOf() returns only the first and the entries
    // were triggered one after another.
    QStringList handed;
    for (const auto &[name, spy] : all.spies) {
        if (name == QLatin1String("openRecentFolderRequested")) {
            for (const QList<QVariant> &call : *spy)
                handed.append(call.at(0).toString());
        }
    }
    // The URI handed over is the stored one, whatever the menu text shows.
    QCOMPARE(handed.size(), uris.size());
    QCOMPARE(handed, uris);
    // The stored strings may be plain paths while the settings return URIs. This ties the emitted
    // values to that normalised list, in the same order.
    QCOMPARE(handed, m_settings->recentWorkspaces());
    QVERIFY(actions.at(texts.size())->isSeparator());
    QCOMPARE(actions.last()->text(), QStringLiteral("Clear Recently Opened"));
    QVERIFY(actions.last()->isEnabled());
}

void TestTopBar::recentEmptyAndCleared()
{
    writeRecent(*m_settings, {TestEnv::home()});
    TopBar bar(services());
    QMenu *recent = menuTitled(bar, QStringLiteral("Recent &Workspaces"));
    bar.rebuildRecentWorkspacesMenu();
    // One folder, the separator and the clear entry.
    QCOMPARE(recent->actions().size(), 3);
    QSignalSpy changed(m_settings, &AppSettings::recentWorkspacesChanged);
    // The last entry clears the list in the settings itself, which announces the change once.
    recent->actions().last()->trigger();
    QCOMPARE(changed.count(), 1);
    QVERIFY(m_settings->recentWorkspaces().isEmpty());
    bar.rebuildRecentWorkspacesMenu();
    const QList<QAction *> actions = recent->actions();
    // The count is 3 again because the placeholder takes the folder's place, so the texts and
    // enabled states below are what tell the two cases apart.
    QCOMPARE(actions.size(), 3);
    QCOMPARE(actions.at(0)->text(), QStringLiteral("No Recent Workspaces"));
    QVERIFY(!actions.at(0)->isEnabled());
    QVERIFY(actions.at(1)->isSeparator());
    QCOMPARE(actions.at(2)->text(), QStringLiteral("Clear Recently Opened"));
    QVERIFY(!actions.at(2)->isEnabled());
}

// The edit entries call a slot by name on whichever widget has focus, so the bar needs no
// knowledge of the editor type. Null and unknown names have to be tolerated.
void TestTopBar::clipboardEntriesActOnTheFocusWidget()
{
    Host host(services());
    host.window.show();
    QVERIFY(QTest::qWaitForWindowActive(&host.window));
    // No focus widget: nothing happens, nothing breaks.
    host.bar->invokeFocusSlot("selectAll");
    host.edit->setText(QStringLiteral("alpha"));
    host.edit->setFocus();
    // Focus may settle only after events have been processed, so this polls. Triggering earlier
    // could act on a different widget.
    QTRY_COMPARE(QApplication::focusWidget(), host.edit);
    findAction(*host.bar, QStringLiteral("Select &All"))->trigger();
    QCOMPARE(host.edit->selectedText(), QStringLiteral("alpha"));
    // Cutting moves alpha to the clipboard and empties the field; the two pastes that follow then
    // give alphaalpha.
    findAction(*host.bar, QStringLiteral("Cu&t"))->trigger();
    QCOMPARE(host.edit->text(), QString());
    findAction(*host.bar, QStringLiteral("&Paste"))->trigger();
    findAction(*host.bar, QStringLiteral("&Paste"))->trigger();
    QCOMPARE(host.edit->text(), QStringLiteral("alphaalpha"));
    host.edit->selectAll();
    findAction(*host.bar, QStringLiteral("&Copy"))->trigger();
    QCOMPARE(QApplication::clipboard() ? host.edit->text() : QString(), QStringLiteral("alphaalpha"));
    // A slot the focus widget lacks is not an error.
    host.bar->invokeFocusSlot("noSuchSlot");
    host.bar->invokeFocusSlot(nullptr);
}

void TestTopBar::interactiveSpots()
{
    Host host(services());
    host.window.show();
    // The positions below come from the widgets' geometry, which is dependable only once the
    // window has been shown and laid out.
    QVERIFY(QTest::qWaitForWindowExposed(&host.window));
    TopBar *bar = host.bar;
    auto *logo = bar->findChild<QLabel *>(QStringLiteral("brandLogo"));
    auto *menuBar = bar->findChild<QMenuBar *>(QStringLiteral("titleMenuBar"));
    auto *close = bar->findChild<QPushButton *>(QStringLiteral("windowCloseButton"));
    QVERIFY(logo && menuBar && close);
    QVERIFY(!bar->isInteractiveAt(logo->geometry().center()));
    QVERIFY(bar->isInteractiveAt(menuBar->geometry().center()));
    QVERIFY(bar->isInteractiveAt(close->mapTo(bar, close->rect().center())));
    // A point in the empty gap, in bar coordinates. If the menu bar ended at 400 and the close
    // button began at 954, x would be (400 + 954) / 2 = 677; y is half the height of 40. The
    // window must be wide enough for this to fall left of the other two window buttons.
    const QPoint stretch((menuBar->geometry().right() + close->mapTo(bar, QPoint()).x()) / 2, 20);
    QVERIFY(!bar->isInteractiveAt(stretch));
    QVERIFY(!bar->isInteractiveChild(nullptr));
    // The bar itself counts as caption, so a hit on its own background stays available for moving
    // the window.
    QVERIFY(!bar->isInteractiveChild(bar));
}

void TestTopBar::doubleClickOnTheCaption()
{
    Host host(services());
    host.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host.window));
    TopBar *bar = host.bar;
    auto *close = bar->findChild<QPushButton *>(QStringLiteral("windowCloseButton"));
    auto *menuBar = bar->findChild<QMenuBar *>(QStringLiteral("titleMenuBar"));
    const QPoint stretch((menuBar->geometry().right() + close->mapTo(bar, QPoint()).x()) / 2, 20);
    AllSignals all(bar);
    QTest::mouseDClick(bar, Qt::LeftButton, {}, stretch);
    // A simulated double click also contains ordinary presses, and the exact comparison shows that
    // those raise no signal.
    QCOMPARE(all.emitted(), QStringList{QStringLiteral("maximizeRequested")});
    QTest::mouseDClick(bar, Qt::RightButton, {}, stretch);
    QCOMPARE(all.emitted().size(), 1);
    // The bar's own handler ignores a double click over a button.
    QMouseEvent onButton(QEvent::MouseButtonDblClick, close->mapTo(bar, close->rect().center()),
                         bar->mapToGlobal(close->mapTo(bar, close->rect().center())), Qt::LeftButton, Qt::LeftButton,
                         Qt::NoModifier);
    // Sending the event directly skips hit testing, which would otherwise deliver it to the button
    // and leave the bar's own check untested.
    QApplication::sendEvent(bar, &onButton);
    QCOMPARE(all.emitted().size(), 1);
}

void TestTopBar::leftPressOnTheCaptionIsTakenForAMove()
{
    // The bar takes a caption press for a window move; any other press it
    // passes on, so it reaches the parent. The parent counts what arrives.
    struct Parent : QWidget {
        int presses = 0;
        // Qt passes an ignored mouse press on to the parent widget, so this count rises exactly
        // when the bar declines a press.
        void mousePressEvent(QMouseEvent *) override { ++presses; }
    } parent;
    auto *layout = new QVBoxLayout(&parent);
    auto *bar = new TopBar(services());
    layout->addWidget(bar);
    layout->addStretch(1);
    parent.resize(1000, 200);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    // The presses below are meant to be handled with a real native window behind the bar.
    QVERIFY(parent.windowHandle());
    auto *logo = bar->findChild<QLabel *>(QStringLiteral("brandLogo"));
    auto *menuBar = bar->findChild<QMenuBar *>(QStringLiteral("titleMenuBar"));
    auto *close = bar->findChild<QPushButton *>(QStringLiteral("windowCloseButton"));
    const QPoint stretch((menuBar->geometry().right() + close->mapTo(bar, QPoint()).x()) / 2, 20);

    QTest::mousePress(bar, Qt::LeftButton, {}, stretch);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, stretch);
    QCOMPARE(parent.presses, 0);
    // The logo is a child widget but not an interactive one, so a press at its position counts as
    // caption too.
    QTest::mousePress(bar, Qt::LeftButton, {}, logo->geometry().center());
    QTest::mouseRelease(bar, Qt::LeftButton, {}, logo->geometry().center());
    QCOMPARE(parent.presses, 0);
    QTest::mousePress(bar, Qt::RightButton, {}, stretch);
    QTest::mouseRelease(bar, Qt::RightButton, {}, stretch);
    QCOMPARE(parent.presses, 1);
    // A press the bar's own handler sees over a button is not a move either.
    QMouseEvent onButton(QEvent::MouseButtonPress, close->mapTo(bar, close->rect().center()),
                         bar->mapToGlobal(close->mapTo(bar, close->rect().center())), Qt::LeftButton, Qt::LeftButton,
                         Qt::NoModifier);
    QApplication::sendEvent(bar, &onButton);
    // The press over the button was ignored and passed up, adding one to the earlier right press.
    QCOMPARE(parent.presses, 2);
}

void TestTopBar::rightToLeftStillReadsLeftToRight()
{
    QApplication::setLayoutDirection(Qt::RightToLeft);
    // Restores the direction even when a failed check returns early; otherwise the following tests
    // would run mirrored.
    const auto restore = qScopeGuard([] { QApplication::setLayoutDirection(Qt::LeftToRight); });
    Host host(services());
    host.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host.window));
    TopBar *bar = host.bar;
    QCOMPARE(bar->layoutDirection(), Qt::LeftToRight);
    auto *logo = bar->findChild<QLabel *>(QStringLiteral("brandLogo"));
    auto *menuBar = bar->findChild<QMenuBar *>(QStringLiteral("titleMenuBar"));
    const QList<QPushButton *> windowButtons = bar->findChildren<QPushButton *>(QStringLiteral("windowButton"));
    auto *close = bar->findChild<QPushButton *>(QStringLiteral("windowCloseButton"));
    // Left edge in bar coordinates, so widgets nested at different depths can be compared.
    const auto x = [bar](QWidget *w) { return w->mapTo(bar, QPoint()).x(); };
    QVERIFY(x(logo) < x(menuBar));
    QVERIFY(x(menuBar) < x(windowButtons.at(0)));
    QVERIFY(x(windowButtons.at(0)) < x(windowButtons.at(1)));
    QVERIFY(x(windowButtons.at(1)) < x(close));
    // The close button ends flush with the bar's right edge: with a width of 46 in a bar of 1000
    // it starts at 954.
    QCOMPARE(x(close) + close->width(), bar->width());
    QVERIFY(TestShots::save(&host.window, QStringLiteral("chrome"), QStringLiteral("topbar-rtl")));
}

// Saves one set of images per theme. The bar is put back to its normal state after each variant so
// that maximized and compact do not mix.
void TestTopBar::pictures()
{
    writeRecent(*m_settings, {TestEnv::home() + QStringLiteral("/R&D"), QStringLiteral("ssh+dev@box:///srv/app")});
    for (const auto mode : {AppSettings::ThemeMode::Light, AppSettings::ThemeMode::Dark}) {
        m_settings->setThemeMode(mode);
        // Declared before the Host in each pass, so it is destroyed after the bar that holds a
        // pointer to it.
        ThemeManager theme(m_settings);
        theme.applyCurrentTheme();
        UiServices s = services();
        s.theme = &theme;
        const QString suffix = theme.isDark() ? QStringLiteral("-dark") : QStringLiteral("-light");
        Host host(s);
        host.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host.window));
        QVERIFY(TestShots::save(host.bar, QStringLiteral("chrome"), QStringLiteral("topbar-normal") + suffix));
        host.bar->setMaximized(true);
        QVERIFY(TestShots::save(host.bar, QStringLiteral("chrome"), QStringLiteral("topbar-maximized") + suffix));
        host.bar->setMaximized(false);
        host.bar->setCompact(true);
        QVERIFY(TestShots::save(host.bar, QStringLiteral("chrome"), QStringLiteral("topbar-compact") + suffix));
        host.bar->setCompact(false);
        // Fills the recent menu before it is pictured.
        host.bar->rebuildRecentWorkspacesMenu();
        for (QMenu *menu : host.bar->findChildren<QMenu *>()) {
            if (menu->title().isEmpty())
                continue; // the menu bar's own overflow menu
            // Turns a title into a file name part: Recent &Workspaces becomes recent-workspaces,
            // and the dark image is then named topbar-menu-recent-workspaces-dark.
            QString name = menu->title().remove(QLatin1Char('&')).toLower().replace(QLatin1Char(' '), QLatin1Char('-'));
            // popup() returns at once, whereas exec() would block until the menu is closed. The
            // offset of 40 places it just below the bar.
            menu->popup(host.window.mapToGlobal(QPoint(10, 40)));
            QVERIFY(TestShots::save(menu, QStringLiteral("chrome"), QStringLiteral("topbar-menu-") + name + suffix));
            menu->hide();
        }
    }
    m_settings->setThemeMode(AppSettings::ThemeMode::System);
}

// The moc include after this is required because a class with Q_OBJECT is defined in this source
// file and not in a header.
VORLEX_TEST_GUI_MAIN(TestTopBar)
#include "tst_topbar.moc"
