/*
 * Builds the window's title bar: logo, menu bar and window buttons, with empty space that drags
 * the window. Menu entries and buttons mostly just emit signals for the window to act on; the edit
 * commands go to the focused widget and the theme choice goes to the settings. buildUi() creates
 * every action without text, so retranslateUi() has to follow it, and can run again on a language
 * change. State flows back through the setters, which update check marks, labels and visibility
 * without emitting the matching requests.
 */
#include "ui/chrome/topbar.h"

#include "core/app/filebackendpaths.h"
#include "core/app/workspacehandle.h"
#include "core/settings/appsettings.h"
#include "ui/theme/accessiblenames.h"
#include "ui/theme/brandmark.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/thememanager.h"

#include <QAbstractButton>
#include <QActionGroup>
#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPushButton>
#include <QWindow>

namespace {

// Heights of the bar in normal and compact mode. The window buttons take the same height, so they
// fill the bar from top to bottom.
const int kHeight = 40;
const int kCompactHeight = 44;
const int kButtonWidth = 46;

// A name shown as a menu text keeps its "&" instead of turning the next
// letter into a mnemonic, and a tab or line break in it (legal in a folder
// name) shows as a blank instead of splitting the entry into columns.
QString literalMenuText(QString text)
{
    // Example: a folder name "R&D", a tab and "old" comes out as "R&&D old", which the menu shows
    // as "R&D old".
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// Makes a flat, fixed-size window button. The object name is what a style sheet can match it by,
// which is why the close button is given a different one from the other two.
QPushButton *windowButton(const QString &objectName, QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(objectName);
    button->setFlat(true);
    // Clicking a window button leaves the keyboard focus where it was, for instance in an editor.
    button->setFocusPolicy(Qt::NoFocus);
    button->setCursor(Qt::ArrowCursor);
    button->setFixedSize(kButtonWidth, kHeight);
    return button;
}

} // namespace

// The order matters: retranslateUi() and syncThemeActions() both use actions that buildUi()
// creates.
TopBar::TopBar(const UiServices &services, QWidget *parent)
    : QWidget(parent)
    , m_services(services)
{
    AccessibleNames::install();
    setObjectName(QStringLiteral("topBar"));
    setFixedHeight(kHeight);
    // Keeps the logo on the left and the window buttons on the right, also when the application
    // runs in a right-to-left language.
    setLayoutDirection(Qt::LeftToRight);
    buildUi();
    retranslateUi();
    syncThemeActions();
}

// Appends an entry with no text, which retranslateUi() fills in. A null signal leaves the entry
// unconnected, for callers that connect it to something other than a plain signal of the bar.
QAction *TopBar::addEntry(QMenu *menu, const QKeySequence &shortcut, void (TopBar::*signal)())
{
    QAction *action = menu->addAction(QString());
    // A standard key such as Quit has no binding on some platforms and then yields an empty
    // sequence; the entry simply goes without a shortcut.
    if (!shortcut.isEmpty())
        action->setShortcut(shortcut);
    if (signal)
        connect(action, &QAction::triggered, this, signal);
    return action;
}

void TopBar::buildUi()
{
    auto *layout = new QHBoxLayout(this);
    // No margin on the right, so the close button reaches the window's edge.
    layout->setContentsMargins(12, 0, 0, 0);
    layout->setSpacing(2);

    m_brandLogo = new QLabel(this);
    m_brandLogo->setObjectName(QStringLiteral("brandLogo"));
    m_brandLogo->setFixedSize(20, 20);
    m_brandLogo->setScaledContents(false);
    // Presses on the logo go to the bar itself, so the window can be dragged by it too.
    m_brandLogo->setAttribute(Qt::WA_TransparentForMouseEvents);
    refreshBrandLogo();

    m_menuBar = new QMenuBar(this);
    m_menuBar->setObjectName(QStringLiteral("titleMenuBar"));
    // Keeps the menus inside this bar on platforms such as macOS that would otherwise move them to
    // the system's menu bar.
    m_menuBar->setNativeMenuBar(false);
    m_menuBar->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);

    auto *controls = new QWidget(this);
    controls->setObjectName(QStringLiteral("windowControls"));
    controls->setLayoutDirection(Qt::LeftToRight);
    auto *controlsLayout = new QHBoxLayout(controls);
    controlsLayout->setContentsMargins(0, 0, 0, 0);
    controlsLayout->setSpacing(0);
    // The maximize button gets no text here, because its symbol depends on the window state and is
    // set by setMaximized().
    m_minimizeButton = windowButton(QStringLiteral("windowButton"), controls);
    m_maximizeButton = windowButton(QStringLiteral("windowButton"), controls);
    m_closeButton = windowButton(QStringLiteral("windowCloseButton"), controls);
    m_minimizeButton->setText(QString(QChar(0x2013)));
    m_closeButton->setText(QString(QChar(0x2715)));
    controlsLayout->addWidget(m_minimizeButton);
    controlsLayout->addWidget(m_maximizeButton);
    controlsLayout->addWidget(m_closeButton);
    connect(m_minimizeButton, &QPushButton::clicked, this, &TopBar::minimizeRequested);
    connect(m_maximizeButton, &QPushButton::clicked, this, &TopBar::maximizeRequested);
    connect(m_closeButton, &QPushButton::clicked, this, &TopBar::closeRequested);

    layout->addWidget(m_brandLogo, 0, Qt::AlignVCenter);
    layout->addSpacing(6);
    layout->addWidget(m_menuBar, 0, Qt::AlignVCenter);
    // The stretch takes all spare width and pushes the window buttons to the right; it is also the
    // main area to drag the window by.
    layout->addStretch(1);
    layout->addWidget(controls, 0, Qt::AlignRight);

    // File
    m_fileMenu = m_menuBar->addMenu(QString());
    m_newWindow = addEntry(m_fileMenu, QKeySequence(QStringLiteral("Ctrl+Shift+N")), &TopBar::newWindowRequested);
    m_fileMenu->addSeparator();
    // A two-step shortcut: Ctrl+K, then Ctrl+O. Close All Editors shares the first step, so a
    // plain Ctrl+K entry here would clash with both.
    m_openFolder = addEntry(m_fileMenu, QKeySequence(QStringLiteral("Ctrl+K, Ctrl+O")), &TopBar::openFolderRequested);
    m_openFolderInNewWindow = addEntry(m_fileMenu, {}, &TopBar::openFolderInNewWindowRequested);
    m_connectToHost = addEntry(m_fileMenu, {}, &TopBar::connectToHostRequested);
    m_connectToHostInNewWindow = addEntry(m_fileMenu, {}, &TopBar::connectToHostInNewWindowRequested);
    m_openRemoteFolder = addEntry(m_fileMenu, {}, &TopBar::openRemoteFolderRequested);
    m_recentMenu = m_fileMenu->addMenu(QString());
    // The list is filled each time the submenu opens, so it shows the settings as they are at that
    // moment and needs no change signal.
    connect(m_recentMenu, &QMenu::aboutToShow, this, &TopBar::rebuildRecentWorkspacesMenu);
    m_fileMenu->addSeparator();
    m_settings = addEntry(m_fileMenu, QKeySequence(QKeySequence::Preferences), &TopBar::settingsRequested);
    m_newAgent = addEntry(m_fileMenu, QKeySequence(QStringLiteral("Ctrl+Shift+L")), &TopBar::chatRequested);
    m_commandPalette =
        addEntry(m_fileMenu, QKeySequence(QStringLiteral("Ctrl+Shift+P")), &TopBar::commandPaletteRequested);
    m_fileMenu->addSeparator();
    m_closeEditor = addEntry(m_fileMenu, QKeySequence(QStringLiteral("Ctrl+W")), &TopBar::closeTabRequested);
    m_closeAllEditors =
        addEntry(m_fileMenu, QKeySequence(QStringLiteral("Ctrl+K, Ctrl+W")), &TopBar::closeAllTabsRequested);
    m_reopenClosedEditor =
        addEntry(m_fileMenu, QKeySequence(QStringLiteral("Ctrl+Shift+T")), &TopBar::reopenClosedTabRequested);
    m_fileMenu->addSeparator();
    m_signIn = addEntry(m_fileMenu, {}, &TopBar::loginRequested);
    m_createAccount = addEntry(m_fileMenu, {}, &TopBar::registerRequested);
    m_signOut = addEntry(m_fileMenu, {}, &TopBar::logoutRequested);
    m_fileMenu->addSeparator();
    // Emits the same signal as the close button, so both ways out take one path through the
    // window.
    m_exit = addEntry(m_fileMenu, QKeySequence(QKeySequence::Quit), &TopBar::closeRequested);

    // Edit
    m_editMenu = m_menuBar->addMenu(QString());
    m_save = addEntry(m_editMenu, QKeySequence(QKeySequence::Save), &TopBar::saveRequested);
    m_editMenu->addSeparator();
    // The edit entries pass a null signal because they act on the focused widget through
    // invokeFocusSlot(), connected below.
    m_cut = addEntry(m_editMenu, QKeySequence(QKeySequence::Cut), nullptr);
    m_copy = addEntry(m_editMenu, QKeySequence(QKeySequence::Copy), nullptr);
    m_paste = addEntry(m_editMenu, QKeySequence(QKeySequence::Paste), nullptr);
    m_editMenu->addSeparator();
    m_selectAll = addEntry(m_editMenu, QKeySequence(QKeySequence::SelectAll), nullptr);
    connect(m_cut, &QAction::triggered, this, [this] { invokeFocusSlot("cut"); });
    connect(m_copy, &QAction::triggered, this, [this] { invokeFocusSlot("copy"); });
    connect(m_paste, &QAction::triggered, this, [this] { invokeFocusSlot("paste"); });
    connect(m_selectAll, &QAction::triggered, this, [this] { invokeFocusSlot("selectAll"); });

    // View
    m_viewMenu = m_menuBar->addMenu(QString());
    m_appearanceMenu = m_viewMenu->addMenu(QString());
    // Adds a checkable entry whose new state goes out with the signal. addEntry() gets null here
    // since it takes signals without an argument, while these carry a bool.
    const auto toggle = [this](const QKeySequence &shortcut, bool checked, void (TopBar::*signal)(bool)) {
        QAction *action = addEntry(m_appearanceMenu, shortcut, nullptr);
        action->setCheckable(true);
        // Set before connecting, so the starting state is not sent out as if the user had toggled
        // it.
        action->setChecked(checked);
        connect(action, &QAction::toggled, this, signal);
        return action;
    };
    m_primarySide = toggle(QKeySequence(QStringLiteral("Ctrl+B")), true, &TopBar::primarySideToggled);
    m_auxiliarySide = toggle(QKeySequence(QStringLiteral("Ctrl+Alt+B")), false, &TopBar::auxiliarySideToggled);
    m_outputPanel = toggle(QKeySequence(QStringLiteral("Ctrl+J")), false, &TopBar::bottomPanelToggled);
    m_statusBar = toggle({}, true, &TopBar::statusBarToggled);

    m_themeMenu = m_viewMenu->addMenu(QString());
    m_themeGroup = new QActionGroup(this);
    // Checking one theme unchecks the others, which applyThemeMode() relies on when it looks for
    // the checked one.
    m_themeGroup->setExclusive(true);
    // The loop goes over the addresses of the member pointers, so each new action is stored in its
    // own member; the order of the list is the order in the menu.
    for (QAction **slot : {&m_themeSystem, &m_themeLight, &m_themeDark, &m_themeVsCodeLight, &m_themeVsCodeDark}) {
        QAction *action = m_themeMenu->addAction(QString());
        action->setCheckable(true);
        m_themeGroup->addAction(action);
        // triggered comes from a user's choice and not from setChecked(), so syncThemeActions()
        // can move the check mark without writing the settings again.
        connect(action, &QAction::triggered, this, &TopBar::applyThemeMode);
        *slot = action;
    }

    // Help
    m_helpMenu = m_menuBar->addMenu(QString());
    m_about = addEntry(m_helpMenu, {}, &TopBar::aboutRequested);
    m_update = addEntry(m_helpMenu, {}, nullptr);
    // One entry serves two commands. Its data says which: unset or false checks for updates, true
    // asks for the restart, as set by setUpdateActionLabel().
    connect(m_update, &QAction::triggered, this, [this] {
        if (m_update->data().toBool())
            emit restartToUpdateRequested();
        else
            emit checkForUpdatesRequested();
    });

    rebuildAuthActions();

    // Settings and theme are optional services. Without settings the theme entries are not synced,
    // and without a theme manager the logo is not redrawn on a theme change.
    if (m_services.settings)
        connect(m_services.settings, &AppSettings::themeModeChanged, this, &TopBar::syncThemeActions);
    if (m_services.theme)
        connect(m_services.theme, &ThemeManager::effectiveThemeChanged, this, &TopBar::refreshBrandLogo);
}

// Sets the texts of all the actions and menus made in buildUi(). The recent list's entries are
// missing here because they get their texts when that submenu opens.
void TopBar::retranslateUi()
{
    m_fileMenu->setTitle(tr("&File"));
    m_newWindow->setText(tr("&New Window"));
    m_openFolder->setText(tr("Open &Folder..."));
    m_openFolderInNewWindow->setText(tr("Open Folder in New &Window..."));
    m_connectToHost->setText(tr("Connect to &Host..."));
    m_connectToHostInNewWindow->setText(tr("Connect to Host in New Windo&w..."));
    m_openRemoteFolder->setText(tr("Open &Remote Folder..."));
    m_recentMenu->setTitle(tr("Recent &Workspaces"));
    m_settings->setText(tr("&Settings..."));
    m_newAgent->setText(tr("New &Agent"));
    m_commandPalette->setText(tr("Command &Palette..."));
    m_closeEditor->setText(tr("&Close Editor"));
    m_closeAllEditors->setText(tr("Close &All Editors"));
    m_reopenClosedEditor->setText(tr("&Reopen Closed Editor"));
    m_signIn->setText(tr("Sign &In..."));
    m_createAccount->setText(tr("Create &Account..."));
    m_signOut->setText(tr("Sign &Out"));
    m_exit->setText(tr("E&xit"));

    m_editMenu->setTitle(tr("&Edit"));
    m_save->setText(tr("&Save"));
    m_cut->setText(tr("Cu&t"));
    m_copy->setText(tr("&Copy"));
    m_paste->setText(tr("&Paste"));
    m_selectAll->setText(tr("Select &All"));

    m_viewMenu->setTitle(tr("&View"));
    m_appearanceMenu->setTitle(tr("&Appearance"));
    m_primarySide->setText(tr("&Primary Side Bar"));
    m_auxiliarySide->setText(tr("&Auxiliary Panel"));
    m_outputPanel->setText(tr("&Output Panel"));
    m_statusBar->setText(tr("&Status Bar"));
    m_themeMenu->setTitle(tr("&Theme"));
    m_themeSystem->setText(tr("&System"));
    m_themeLight->setText(tr("&Light"));
    m_themeDark->setText(tr("&Dark"));
    m_themeVsCodeLight->setText(tr("VS Code &Light"));
    m_themeVsCodeDark->setText(tr("VS Code D&ark"));

    m_helpMenu->setTitle(tr("&Help"));
    m_about->setText(tr("&About Vorlex"));
    m_update->setText(tr("Check for &Updates..."));

    m_minimizeButton->setToolTip(tr("Minimize"));
    m_closeButton->setToolTip(tr("Close"));
    // Called with the unchanged state to set the maximize button's tooltip in the new language; on
    // the first run it also gives the button its symbol.
    setMaximized(m_maximized);
}

// Used when the window reports a state it already has. With signals on, toggled would send the
// same change back to the window as a request.
void TopBar::setCheckedSilently(QAction *action, bool checked)
{
    // The earlier blocking state is put back rather than plain false, so a caller that had already
    // blocked the action keeps it blocked.
    const bool wasBlocked = action->blockSignals(true);
    action->setChecked(checked);
    action->blockSignals(wasBlocked);
}

// This setter and the three below mirror what the window shows; they move a check mark and show or
// hide nothing themselves.
void TopBar::setStatusBarVisible(bool visible)
{
    setCheckedSilently(m_statusBar, visible);
}

void TopBar::setPrimarySideVisible(bool visible)
{
    setCheckedSilently(m_primarySide, visible);
}

void TopBar::setAuxiliarySideVisible(bool visible)
{
    setCheckedSilently(m_auxiliarySide, visible);
}

void TopBar::setBottomPanelVisible(bool visible)
{
    setCheckedSilently(m_outputPanel, visible);
}

// Label and flag belong together: the flag decides which signal the entry's next trigger emits.
void TopBar::setUpdateActionLabel(const QString &text, bool restart)
{
    m_update->setText(text);
    m_update->setData(restart);
}

void TopBar::setPinnedTitleActions(bool pinned)
{
    m_settings->setVisible(pinned);
    m_newAgent->setVisible(pinned);
}

// Switches the bar between 40 and 44 pixels. The buttons have a fixed size and would not follow
// the bar on their own, so they are resized with it.
void TopBar::setCompact(bool compact)
{
    if (compact == m_compact)
        return;
    m_compact = compact;
    const int height = compact ? kCompactHeight : kHeight;
    setFixedHeight(height);
    for (QPushButton *button : {m_minimizeButton, m_maximizeButton, m_closeButton})
        button->setFixedSize(kButtonWidth, height);
}

// The second argument is accepted but not used; the menu depends on the signed-in flag alone.
void TopBar::setLoggedIn(bool signedIn, const QString &)
{
    m_signedIn = signedIn;
    rebuildAuthActions();
}

// Shows either Sign In and Create Account or Sign Out. The actions stay in the menu and just
// change visibility, so their order and connections are kept.
void TopBar::rebuildAuthActions()
{
    m_signIn->setVisible(!m_signedIn);
    m_createAccount->setVisible(!m_signedIn);
    m_signOut->setVisible(m_signedIn);
}

// Changes the button's symbol and tooltip but not the window. The state is stored so that
// retranslateUi() can apply it again.
void TopBar::setMaximized(bool maximized)
{
    m_maximized = maximized;
    if (maximized) {
        m_maximizeButton->setText(QString(QChar(0x2750)));
        m_maximizeButton->setToolTip(tr("Restore"));
    } else {
        m_maximizeButton->setText(QString(QChar(0x25A1)));
        m_maximizeButton->setToolTip(tr("Maximize"));
    }
}

// Moves the check mark to the mode held in the settings, both at start and when the mode changes
// elsewhere. It is the counterpart of applyThemeMode().
void TopBar::syncThemeActions()
{
    if (!m_services.settings)
        return;
    // System is the starting choice, so a mode without a case below would be shown as System too.
    QAction *checked = m_themeSystem;
    switch (m_services.settings->themeMode()) {
    case AppSettings::ThemeMode::Light:
        checked = m_themeLight;
        break;
    case AppSettings::ThemeMode::Dark:
        checked = m_themeDark;
        break;
    case AppSettings::ThemeMode::VsCodeLight:
        checked = m_themeVsCodeLight;
        break;
    case AppSettings::ThemeMode::VsCodeDark:
        checked = m_themeVsCodeDark;
        break;
    case AppSettings::ThemeMode::System:
        break;
    }
    // This mutes what the group itself emits. Its unchecking of the previous action still takes
    // place, so one entry stays checked.
    const bool wasBlocked = m_themeGroup->blockSignals(true);
    checked->setChecked(true);
    m_themeGroup->blockSignals(wasBlocked);
}

// By the time triggered arrives, the group has already moved the check mark, so the checked action
// is the one just chosen. With none of the four named themes checked, the mode is System.
void TopBar::applyThemeMode()
{
    if (!m_services.settings)
        return;
    AppSettings::ThemeMode mode = AppSettings::ThemeMode::System;
    if (m_themeLight->isChecked())
        mode = AppSettings::ThemeMode::Light;
    else if (m_themeDark->isChecked())
        mode = AppSettings::ThemeMode::Dark;
    else if (m_themeVsCodeLight->isChecked())
        mode = AppSettings::ThemeMode::VsCodeLight;
    else if (m_themeVsCodeDark->isChecked())
        mode = AppSettings::ThemeMode::VsCodeDark;
    m_services.settings->setThemeMode(mode);
}

// Draws the logo in the palette's current text colour. The colour is baked into the pixmap, so it
// has to be drawn again when the effective theme changes.
void TopBar::refreshBrandLogo()
{
    m_brandLogo->setPixmap(BrandMark::lineEyePixmap(16, BrandPalette::current().textStrong));
}

void TopBar::rebuildRecentWorkspacesMenu()
{
    // clear() also deletes the old entries, as the menu owns them, and their connections go with
    // them.
    m_recentMenu->clear();
    const QStringList stored = m_services.settings ? m_services.settings->recentWorkspaces() : QStringList();
    for (const QString &text : stored) {
        // An entry that parses is named and reopened through its handle. Any other text is taken
        // as a plain path: "/home/me/app" shows "app" with the whole path beside it, and is sent
        // out unchanged.
        const WorkspaceHandle handle = WorkspaceHandle::parse(text);
        QString uri = text;
        QString name = QFileInfo(text).fileName();
        QString tip = text;
        QString detail = text;
        if (handle.isValid()) {
            uri = handle.uri();
            name = handle.folderName();
            tip = handle.displayPath();
            detail = handle.isSsh() ? tr("SSH · %1").arg(handle.authority) : handle.displayPath();
        }
        // The tab added here splits the entry into two columns, name and detail. literalMenuText()
        // has to clean each part before they are joined; run on the whole, it would turn this tab
        // into a blank.
        QAction *entry =
            m_recentMenu->addAction(literalMenuText(shownName(name)) + QLatin1Char('\t') + literalMenuText(shownName(detail)));
        entry->setToolTip(tip);
        // The lambda holds its own copy of uri, since the loop's variable is gone by the time the
        // entry is clicked.
        connect(entry, &QAction::triggered, this, [this, uri] { emit openRecentFolderRequested(uri); });
    }
    // A disabled placeholder tells the user the list is empty; the clear entry below is disabled
    // in the same case.
    if (stored.isEmpty())
        m_recentMenu->addAction(tr("No Recent Workspaces"))->setEnabled(false);
    m_recentMenu->addSeparator();
    QAction *clear = m_recentMenu->addAction(tr("Clear Recently Opened"));
    clear->setEnabled(!stored.isEmpty());
    connect(clear, &QAction::triggered, this, [this] {
        if (m_services.settings)
            m_services.settings->clearRecentWorkspaces();
    });
}

// Calls a slot such as "copy" by name on the focused widget, so one menu entry works for line
// edits, text edits and any other widget that has a slot of that name.
void TopBar::invokeFocusSlot(const char *slotName) const
{
    QWidget *focus = QApplication::focusWidget();
    if (!focus || !slotName)
        return;
    const QMetaObject *meta = focus->metaObject();
    // Method lookup needs the full normalized signature, so "copy" becomes "copy()". This also
    // means that just slots callable without arguments are found.
    const QByteArray signature = QMetaObject::normalizedSignature((QByteArray(slotName) + "()").constData());
    // A focused widget without the slot, such as a plain button, is skipped quietly;
    // invokeMethod() would print a warning for it.
    if (meta->indexOfMethod(signature.constData()) < 0)
        return;
    QMetaObject::invokeMethod(focus, slotName, Qt::DirectConnection);
}

// Tells whether a press on w belongs to a button or menu and so must not drag or maximize the
// window. Null, which childAt() returns over the bar's bare area, gives false.
bool TopBar::isInteractiveChild(const QWidget *w) const
{
    // Walks up the parents because the hit widget may lie inside a button or menu bar. It stops at
    // the bar itself, so what the bar is placed in has no say.
    for (const QWidget *at = w; at && at != this; at = at->parentWidget()) {
        if (qobject_cast<const QAbstractButton *>(at) || qobject_cast<const QMenuBar *>(at)
            || qobject_cast<const QMenu *>(at))
            return true;
    }
    return false;
}

bool TopBar::isInteractiveAt(const QPoint &pos) const
{
    return isInteractiveChild(childAt(pos));
}

// A left press on a free area hands the drag to the window system. Presses elsewhere or with other
// buttons take the default path.
void TopBar::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        const QPoint pos = event->position().toPoint();
        if (!isInteractiveChild(childAt(pos))) {
            // The handle is null until the top-level widget has a native window; the press then
            // goes to the base class.
            if (QWindow *handle = window()->windowHandle()) {
                handle->startSystemMove();
                event->accept();
                return;
            }
        }
    }
    QWidget::mousePressEvent(event);
}

void TopBar::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && !isInteractiveChild(childAt(event->position().toPoint()))) {
        // The same signal as the maximize button, so a double click and a button click are handled
        // alike by the window.
        emit maximizeRequested();
        event->accept();
        return;
    }
    QWidget::mouseDoubleClickEvent(event);
}
