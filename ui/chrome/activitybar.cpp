/*
 * Runs a bar of view buttons and account, inbox and settings buttons that can lie as a column or a
 * row. The constructor builds the widgets first and then connects the services, whose changes
 * refresh icons, tooltips and badges. A click on a view button updates the current view and is
 * announced by a signal; showing the view is left to the listener. applyChromeMetrics() is the one
 * place that sets sizes and styles, and it runs again on a change of orientation, of style or
 * across the width threshold. Popovers are made on first use and then kept.
 */
#include "ui/chrome/activitybar.h"

#include "core/account/entitlementstore.h"
#include "core/account/productnotificationstore.h"
#include "ui/account/notificationinboxpopover.h"
#include "ui/account/usagepopover.h"
#include "ui/chrome/activityicons.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/thememanager.h"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QResizeEvent>
#include <QStyle>
#include <QToolButton>

namespace {

const int kIconSize = 24;
const int kVerticalWidth = 56;
const int kHorizontalHeight = 60;
// From this width on a row shows text under its icons: 399 px gives icons only, 400 px gives both.
const int kWideThreshold = 400;
const QString kPrivacyPref = QStringLiteral("email_privacy_enabled");

// Shows `count` on the badge (at most "99+") or hides it; returns whether it shows.
bool applyBadgeCount(QLabel *badge, int count)
{
    if (!badge)
        return false;
    if (count < 1) {
        badge->clear();
        badge->hide();
        return false;
    }
    // The badge grows with its text: 7 is 16 px wide, 42 is 20 px, and 100 or more reads "99+" at
    // 26 px.
    if (count >= 100) {
        badge->setText(QStringLiteral("99+"));
        badge->setFixedSize(26, 16);
    } else {
        badge->setText(QString::number(count));
        badge->setFixedSize(count < 10 ? 16 : 20, 16);
    }
    return true;
}

// Puts the badge in the host's lower right corner. In a 56 by 44 host a 16 by 16 badge lands at
// (37, 27); a host smaller than the badge gets 0 instead of a negative offset.
void placeBadge(QLabel *badge, QWidget *host)
{
    // isHidden() reads the badge's own flag, so a badge that was shown is placed even while the
    // bar itself is not yet on screen.
    if (!badge || !host || badge->isHidden())
        return;
    const int x = qMax(0, host->width() - badge->width() - 3);
    const int y = qMax(0, host->height() - badge->height() - 1);
    badge->move(x, y);
    badge->raise();
}

} // namespace

ActivityBar::ActivityBar(const UiServices &services, QWidget *parent)
    : QWidget(parent)
    , m_services(services)
{
    setObjectName(QStringLiteral("activityBar"));
    setAttribute(Qt::WA_StyledBackground, true);
    // The buttons must exist before the two calls after it, which write to them without a null
    // check on each.
    buildUi();
    retranslateUi();
    refreshIcons();

    if (m_services.theme)
        connect(m_services.theme, &ThemeManager::effectiveThemeChanged, this, &ActivityBar::refreshIcons);
    if (m_services.settings) {
        // The account tooltip holds the name that accountName() may mask, so a change of the
        // privacy preference has to rebuild it at once.
        connect(m_services.settings, &AppSettings::preferenceChanged, this, [this](const QString &id) {
            if (id == kPrivacyPref)
                retranslateUi();
        });
    }
    if (m_services.entitlements)
        connect(m_services.entitlements, &EntitlementStore::changed, this, &ActivityBar::refreshUsageChrome);
    if (m_services.productNotifications) {
        connect(m_services.productNotifications, &ProductNotificationStore::changed, this,
                &ActivityBar::refreshNotificationChrome);
    }
}

// Makes a checkable button bound to one view. It listens to clicked, which setChecked() does not
// emit, so setCurrentActivity() can change the checks without coming back through
// onViewButtonClicked().
QToolButton *ActivityBar::addViewButton(AppSettings::Activity activity)
{
    auto *button = new QToolButton(this);
    button->setObjectName(QStringLiteral("activityButton"));
    button->setCheckable(true);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setIconSize(QSize(kIconSize, kIconSize));
    button->setFocusPolicy(Qt::TabFocus);
    button->setCursor(Qt::PointingHandCursor);
    connect(button, &QToolButton::clicked, this, [this, activity] { onViewButtonClicked(activity); });
    return button;
}

// These buttons are not checkable, so they open something without ever looking selected; buildUi()
// connects their clicks.
QToolButton *ActivityBar::addChromeButton()
{
    auto *button = new QToolButton(this);
    button->setObjectName(QStringLiteral("activityChromeButton"));
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setIconSize(QSize(kIconSize, kIconSize));
    button->setFocusPolicy(Qt::TabFocus);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Wraps a button in a host widget so that a badge can float over it. The button moves from the bar
// to the host, and the badge is handed back through the pointer, hidden until a count of 1 or more
// arrives.
QWidget *ActivityBar::makeHost(const QString &objectName, QToolButton *button, QLabel **badge)
{
    auto *host = new QWidget(this);
    host->setObjectName(objectName);
    auto *layout = new QHBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    button->setParent(host);
    layout->addWidget(button);

    // Over the button's corner, outside the layout, and never in the way of a click.
    auto *label = new QLabel(host);
    label->setObjectName(QStringLiteral("activityBadge"));
    label->setAlignment(Qt::AlignCenter);
    label->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    label->setAttribute(Qt::WA_StyledBackground, true);
    label->hide();
    *badge = label;
    return host;
}

// Creates the buttons first, then the hosts that take three of them over, then fills the layout.
// The last two calls need all of these members set.
void ActivityBar::buildUi()
{
    m_layout = new QBoxLayout(QBoxLayout::TopToBottom, this);
    m_layout->setSpacing(0);
    m_layout->setContentsMargins(0, 4, 0, 4);

    m_explorerButton = addViewButton(AppSettings::Activity::Explorer);
    m_searchButton = addViewButton(AppSettings::Activity::Search);
    m_scmButton = addViewButton(AppSettings::Activity::SourceControl);
    m_agentsButton = addViewButton(AppSettings::Activity::Agents);
    m_terminalButton = addViewButton(AppSettings::Activity::Terminal);
    m_notifyButton = addChromeButton();
    m_accountButton = addChromeButton();
    m_settingsButton = addChromeButton();

    m_scmHost = makeHost(QStringLiteral("activityScmHost"), m_scmButton, &m_scmBadge);
    m_agentsHost = makeHost(QStringLiteral("activityAgentsHost"), m_agentsButton, &m_agentsBadge);
    m_notifyHost = makeHost(QStringLiteral("activityNotifyHost"), m_notifyButton, &m_notifyBadge);
    // The inbox shows only for a signed-in user; setLoggedIn() brings it up.
    m_notifyHost->hide();

    // In a column this filler takes the spare height and pushes the inbox, account and settings
    // buttons to the far end. In a row it is hidden, so the buttons share the width.
    m_tailStretch = new QWidget(this);
    m_tailStretch->setObjectName(QStringLiteral("activityTailStretch"));
    m_tailStretch->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    m_tailStretch->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    m_layout->addWidget(m_explorerButton);
    m_layout->addWidget(m_searchButton);
    m_layout->addWidget(m_scmHost);
    m_layout->addWidget(m_agentsHost);
    m_layout->addWidget(m_terminalButton);
    m_layout->addWidget(m_tailStretch, 1);
    m_layout->addWidget(m_notifyHost);
    m_layout->addWidget(m_accountButton);
    m_layout->addWidget(m_settingsButton);

    connect(m_accountButton, &QToolButton::clicked, this, &ActivityBar::showAccountMenu);
    connect(m_notifyButton, &QToolButton::clicked, this, &ActivityBar::showNotificationInbox);
    connect(m_settingsButton, &QToolButton::clicked, this, &ActivityBar::settingsRequested);

    setCurrentActivity(AppSettings::Activity::Explorer);
    applyChromeMetrics();
}

void ActivityBar::setBarOrientation(Qt::Orientation orientation)
{
    m_orientation = orientation;
    applyChromeMetrics();
}

void ActivityBar::setCurrentActivity(AppSettings::Activity activity)
{
    // An activity that has no place in the sidebar falls back to Explorer, so m_current is not
    // simply what the caller passed.
    m_current = AppSettings::isSidebarActivity(activity) ? activity : AppSettings::Activity::Explorer;
    const std::pair<QToolButton *, AppSettings::Activity> buttons[] = {
        {m_explorerButton, AppSettings::Activity::Explorer},
        {m_searchButton, AppSettings::Activity::Search},
        {m_scmButton, AppSettings::Activity::SourceControl},
        {m_agentsButton, AppSettings::Activity::Agents},
        {m_terminalButton, AppSettings::Activity::Terminal},
    };
    // The buttons belong to no exclusive group; this loop is what unchecks the previous one. The
    // icons follow, since their colour depends on the check.
    for (const auto &[button, a] : buttons)
        button->setChecked(a == m_current);
    refreshIcons();
}

void ActivityBar::onViewButtonClicked(AppSettings::Activity activity)
{
    // A click on the current view asks for it to be toggled and leaves m_current alone, so the
    // next click on the same button sends the same signal again unless another view was set in
    // between.
    if (activity == m_current) {
        emit activityToggledOff(activity);
        return;
    }
    // The new view is stored before the signal goes out, so a listener that reads the bar finds it
    // up to date.
    setCurrentActivity(activity);
    emit activityChosen(activity);
}

// The order matters: the count fixes the badge's size, show() lifts the hidden flag, and only then
// can placeBadge() work out the corner, as it skips a hidden badge. A count below 1 ends with the
// badge hidden.
void ActivityBar::setSourceControlBadge(int count)
{
    applyBadgeCount(m_scmBadge, count);
    if (count >= 1) {
        m_scmBadge->show();
        updateScmBadgeGeometry();
    }
}

void ActivityBar::setAgentsBadge(int count)
{
    applyBadgeCount(m_agentsBadge, count);
    if (count >= 1) {
        m_agentsBadge->show();
        updateAgentsBadgeGeometry();
    }
}

void ActivityBar::setNotificationBadge(int count)
{
    applyBadgeCount(m_notifyBadge, count);
    if (count >= 1) {
        m_notifyBadge->show();
        updateNotifyBadgeGeometry();
    }
}

void ActivityBar::updateScmBadgeGeometry()
{
    placeBadge(m_scmBadge, m_scmHost);
}

void ActivityBar::updateAgentsBadgeGeometry()
{
    placeBadge(m_agentsBadge, m_agentsHost);
}

void ActivityBar::updateNotifyBadgeGeometry()
{
    placeBadge(m_notifyBadge, m_notifyHost);
}

void ActivityBar::setLoggedIn(bool loggedIn, const QString &displayName, const QString &email)
{
    // The account fields are stored before the refreshes below, which read them. Signing out hides
    // the inbox, clears its badge and drops the name from the account tooltip.
    m_loggedIn = loggedIn;
    m_displayName = displayName;
    m_email = email;
    m_notifyHost->setVisible(loggedIn);
    retranslateUi();
    refreshNotificationChrome();
}

QColor ActivityBar::activeIconColor() const
{
    return BrandPalette::current().accent;
}

QColor ActivityBar::inactiveIconColor() const
{
    return BrandPalette::current().textMuted;
}

// The icons are refreshed on every change of state, which mostly leaves a
// button's colour as it was: one is drawn again only in a new colour.
bool ActivityBar::iconColourChanges(QToolButton *button, const QColor &colour)
{
    // The colour last drawn is remembered per button. A button not yet in the map counts as
    // changed, so its first icon is always drawn.
    const QRgb rgba = colour.rgba();
    const auto known = m_iconColours.constFind(button);
    if (known != m_iconColours.constEnd() && *known == rgba)
        return false;
    m_iconColours.insert(button, rgba);
    return true;
}

// The check decides the colour, so setChecked() has to come before this call.
void ActivityBar::updateButtonIcon(QToolButton *button, AppSettings::Activity activity)
{
    const QColor colour = button->isChecked() ? activeIconColor() : inactiveIconColor();
    if (iconColourChanges(button, colour))
        button->setIcon(ActivityIcons::iconFor(activity, colour, kIconSize));
}

void ActivityBar::updateChromeIcons()
{
    const QColor colour = inactiveIconColor();
    if (iconColourChanges(m_accountButton, colour))
        m_accountButton->setIcon(ActivityIcons::accountIcon(colour, kIconSize));
    if (iconColourChanges(m_settingsButton, colour))
        m_settingsButton->setIcon(ActivityIcons::settingsIcon(colour, kIconSize));
    if (iconColourChanges(m_notifyButton, colour))
        m_notifyButton->setIcon(ActivityIcons::notificationIcon(colour, kIconSize));
}

void ActivityBar::refreshIcons()
{
    // buildUi() creates the settings button last of the eight, so once it is set the others are
    // there too.
    if (!m_settingsButton)
        return;
    updateButtonIcon(m_explorerButton, AppSettings::Activity::Explorer);
    updateButtonIcon(m_searchButton, AppSettings::Activity::Search);
    updateButtonIcon(m_scmButton, AppSettings::Activity::SourceControl);
    updateButtonIcon(m_agentsButton, AppSettings::Activity::Agents);
    updateButtonIcon(m_terminalButton, AppSettings::Activity::Terminal);
    updateChromeIcons();
}

// Sizes one item, a host or a button, for the bar's direction. In a row it is 56 px high, at least
// 52 px wide and free to grow; in a column it is fixed at 56 by 44. A host and its button get the
// same values, so the button fills the host.
void ActivityBar::applyButtonChrome(QWidget *item, bool horizontal, bool wide)
{
    if (horizontal) {
        item->setMinimumSize(52, 56);
        item->setMaximumSize(QWIDGETSIZE_MAX, 56);
        item->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        item->setMinimumSize(0, 0);
        item->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        item->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        item->setFixedSize(56, 44);
    }
    if (auto *button = qobject_cast<QToolButton *>(item)) {
        button->setIconSize(QSize(kIconSize, kIconSize));
        button->setToolButtonStyle(horizontal && wide ? Qt::ToolButtonTextUnderIcon : Qt::ToolButtonIconOnly);
    }
}

void ActivityBar::applyChromeMetrics()
{
    // Restyling and resizing below can lead back here through changeEvent() or resizeEvent(); the
    // flag stops such a nested run until the last polish is done.
    if (m_inMetrics)
        return;
    m_inMetrics = true;

    const bool horizontal = m_orientation == Qt::Horizontal;
    m_wide = horizontal && width() >= kWideThreshold;
    // Style sheet rules that match on a property are not looked up again when it changes, hence
    // the polish of the children here and of the bar itself at the end.
    setProperty("barOrientation", horizontal ? QStringLiteral("horizontal") : QStringLiteral("vertical"));
    // The buttons' looks hang on the bar's orientation in the style sheet:
    // each is styled again with it, or a column keeps the row's borders.
    // Before the sizes below, so they hold: a sheet's style sets its own
    // minimum sizes as it is put on, and takes the ones it found back with it.
    const auto children = findChildren<QWidget *>();
    for (QWidget *child : children) {
        if (child->testAttribute(Qt::WA_WState_Polished)) {
            child->style()->unpolish(child);
            child->style()->polish(child);
            child->update();
        } else {
            // A child not yet styled is styled now instead of on its first show, which would
            // otherwise come after the sizes below and could override them.
            child->ensurePolished();
        }
    }

    if (horizontal) {
        // Each branch first lifts the limits that the other direction's fixed width or height left
        // behind; without that a row would stay 56 px wide.
        setMinimumWidth(0);
        setMaximumWidth(QWIDGETSIZE_MAX);
        setFixedHeight(kHorizontalHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        m_layout->setDirection(QBoxLayout::LeftToRight);
        m_layout->setContentsMargins(2, 0, 2, 0);
        m_tailStretch->hide();
        m_tailStretch->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    } else {
        setMinimumHeight(0);
        setMaximumHeight(QWIDGETSIZE_MAX);
        setFixedWidth(kVerticalWidth);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
        m_layout->setDirection(QBoxLayout::TopToBottom);
        m_layout->setContentsMargins(0, 4, 0, 4);
        m_tailStretch->show();
        m_tailStretch->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }

    for (QWidget *host : {m_scmHost, m_agentsHost, m_notifyHost})
        applyButtonChrome(host, horizontal, m_wide);
    for (QToolButton *button : {m_explorerButton, m_searchButton, m_scmButton, m_agentsButton, m_terminalButton,
                                m_notifyButton, m_accountButton, m_settingsButton})
        applyButtonChrome(button, horizontal, m_wide);

    refreshIcons();
    updateScmBadgeGeometry();
    updateAgentsBadgeGeometry();
    updateNotifyBadgeGeometry();
    style()->unpolish(this);
    style()->polish(this);
    m_inMetrics = false;
}

// A new style sheet (a change of theme) styles every widget again and puts
// its own minimum sizes on the buttons: the bar's metrics are applied again
// once it is through.
void ActivityBar::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The order of the tests matters: std::exchange() runs last, so the flag is set only when a
    // run is really queued. Several style changes before the next turn of the event loop then
    // share one run, and changes made by applyChromeMetrics() itself queue none, which would
    // otherwise repeat without end.
    if (event->type() != QEvent::StyleChange || m_inMetrics || std::exchange(m_metricsQueued, true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_metricsQueued = false;
            applyChromeMetrics();
        },
        Qt::QueuedConnection);
}

void ActivityBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Only crossing the threshold needs new metrics. Going from 380 to 420 px turns the text on,
    // while 420 to 500 px just moves the badges, because the hosts stretch with the row.
    if (m_orientation == Qt::Horizontal && m_wide != (event->size().width() >= kWideThreshold))
        applyChromeMetrics();
    updateScmBadgeGeometry();
    updateAgentsBadgeGeometry();
    updateNotifyBadgeGeometry();
}

QString ActivityBar::accountName() const
{
    // The display name comes first, then the e-mail, then a plain "Signed in" when both are empty.
    QString name = !m_displayName.isEmpty() ? m_displayName : m_email;
    if (name.isEmpty())
        return tr("Signed in");
    // The window may hand the e-mail over as the display name, so masking
    // looks at what would be shown rather than at an empty display name.
    const bool privacy = m_services.settings && m_services.settings->boolPref(kPrivacyPref);
    const qsizetype at = m_email.indexOf(QLatin1Char('@'));
    // The masked form keeps the first character, puts three asterisks after it and goes on from
    // the @ sign. A display name that differs from the e-mail is left as it is.
    if (privacy && name == m_email && at >= 0)
        name = m_email.left(1) + QStringLiteral("***") + m_email.mid(at);
    return name;
}

// Sets the texts in either direction, although they are drawn only in a wide row;
// applyButtonChrome() can then switch them on without setting them again.
void ActivityBar::retranslateUi()
{
    m_explorerButton->setText(tr("Files"));
    m_searchButton->setText(tr("Search"));
    m_scmButton->setText(tr("Git"));
    m_agentsButton->setText(tr("Agents"));
    m_terminalButton->setText(tr("Term"));
    m_accountButton->setText(tr("Account"));
    m_settingsButton->setText(tr("Settings"));
    m_notifyButton->setText(tr("Inbox"));

    m_explorerButton->setToolTip(tr("Explorer (Ctrl+Shift+E)"));
    m_searchButton->setToolTip(tr("Search (Ctrl+Shift+F)"));
    m_scmButton->setToolTip(tr("Source Control (Ctrl+Shift+G)"));
    m_agentsButton->setToolTip(tr("Agents (Ctrl+Shift+A)"));
    m_terminalButton->setToolTip(tr("Terminal (Ctrl+`)"));
    m_settingsButton->setToolTip(tr("Settings"));
    m_notifyButton->setToolTip(tr("Announcements"));

    if (!m_loggedIn) {
        m_accountButton->setToolTip(tr("Account"));
        return;
    }
    m_accountButton->setToolTip(tr("Account — %1").arg(accountName()));
    refreshUsageChrome();
}

// The store may report a change while nobody is signed in; the tooltip then stays as
// retranslateUi() left it. Without a store or a summary it shows the name alone.
void ActivityBar::refreshUsageChrome()
{
    if (!m_loggedIn)
        return;
    const QString summary = m_services.entitlements ? m_services.entitlements->accountSummaryText() : QString();
    if (summary.isEmpty())
        m_accountButton->setToolTip(tr("Account — %1").arg(accountName()));
    else
        m_accountButton->setToolTip(tr("Account — %1\n%2").arg(accountName(), summary));
}

void ActivityBar::refreshNotificationChrome()
{
    if (!m_loggedIn) {
        setNotificationBadge(0);
        return;
    }
    if (!m_services.productNotifications) {
        setNotificationBadge(0);
        m_notifyButton->setToolTip(tr("Announcements"));
        return;
    }
    // The count goes to the badge and to the tooltip, where %n lets the translation choose the
    // plural form. Zero hides the badge and leaves the plain title.
    const int count = m_services.productNotifications->unreadCount();
    setNotificationBadge(count);
    if (count <= 0)
        m_notifyButton->setToolTip(tr("Announcements"));
    else
        m_notifyButton->setToolTip(tr("Announcements (%n unread)", nullptr, count));
}

// Gives the global point a popup opens from. In a row it is the button's top left corner and the
// gap is ignored; in a column it lies to the right of the button, so a 56 px button with a gap of
// 6 gives 62 px from its left edge.
QPoint ActivityBar::popupAnchor(QToolButton *button, int besideGap) const
{
    if (m_orientation == Qt::Horizontal)
        return button->mapToGlobal(QPoint(0, 0));
    return button->mapToGlobal(QPoint(button->width() + besideGap, 0));
}

void ActivityBar::showAccountMenu()
{
    if (m_loggedIn) {
        // The popover is made once and belongs to the top-level window. Its signals are connected
        // in the same branch, because connecting on every opening would deliver one click several
        // times.
        if (!m_usagePopover) {
            m_usagePopover = new UsagePopover(m_services.entitlements, m_services.session, window());
            connect(m_usagePopover, &UsagePopover::managePlanRequested, this, &ActivityBar::plansSettingsRequested);
            connect(m_usagePopover, &UsagePopover::accountSettingsRequested, this,
                    &ActivityBar::accountSettingsRequested);
            connect(m_usagePopover, &UsagePopover::signOutRequested, this, &ActivityBar::signOutRequested);
        }
        m_usagePopover->popupAt(popupAnchor(m_accountButton, 6), UsagePopover::Account,
                                m_orientation == Qt::Horizontal);
        return;
    }
    // Signed out, a short-lived menu is enough: exec() blocks until it closes, so the menu can
    // live on the stack, and the chosen action is forwarded as a signal.
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("activityAccountMenu"));
    connect(menu.addAction(tr("Sign in…")), &QAction::triggered, this, &ActivityBar::signInRequested);
    connect(menu.addAction(tr("Create account…")), &QAction::triggered, this, &ActivityBar::registerRequested);
    menu.exec(popupAnchor(m_accountButton, 0));
}

void ActivityBar::showNotificationInbox()
{
    // Made on first opening and reused, like the usage popover, so the item signals are forwarded
    // once each.
    if (!m_inboxPopover) {
        m_inboxPopover = new NotificationInboxPopover(m_services, window());
        connect(m_inboxPopover, &NotificationInboxPopover::itemActivated, this,
                &ActivityBar::productNotificationActivated);
        connect(m_inboxPopover, &NotificationInboxPopover::itemDismissed, this,
                &ActivityBar::productNotificationDismissed);
    }
    m_inboxPopover->popupAt(popupAnchor(m_notifyButton, 6), m_orientation == Qt::Horizontal);
}
