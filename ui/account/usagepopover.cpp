/*
 * Shows plan usage in a popup that is filled from the entitlement store and the session. popupAt()
 * sets the mode, refreshes, sizes, places and then shows the popup, in that order, because the
 * placement needs the final size. While it is visible, store changes refresh it again; while
 * hidden they are ignored, since the next popupAt() reads the store anyway. The buttons emit a
 * request and then close the popup.
 */
#include "ui/account/usagepopover.h"

#include "core/account/entitlementstore.h"
#include "core/account/sessionmanager.h"
#include "ui/account/usagemeter.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/thememanager.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace {
constexpr int kWidth = 280;
constexpr int kScreenMargin = 8;
constexpr int kGapAbove = 6;

QLabel *makeLabel(QWidget *parent, const char *name)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    // Plan names and notices come from the server: wrap rather than widen.
    label->setWordWrap(true);
    // Markup in server text is shown literally instead of being rendered.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QPushButton *makeButton(QWidget *parent, const char *name, QSizePolicy::Policy horizontal)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setCursor(Qt::PointingHandCursor);
    button->setSizePolicy(horizontal, QSizePolicy::Fixed);
    return button;
}

// For optional lines: an empty text hides the label, so the layout leaves no blank row.
void showLine(QLabel *label, const QString &text)
{
    label->setText(text);
    label->setVisible(!text.isEmpty());
}
} // namespace

// Qt::Popup makes the window close when the user presses outside it. The store and the session are
// kept as plain pointers and read on later refreshes, so they have to outlive the popover's use.
UsagePopover::UsagePopover(EntitlementStore *store, SessionManager *session, QWidget *parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint)
    , m_store(store)
    , m_session(session)
{
    setObjectName(QStringLiteral("usagePopover"));
    setAttribute(Qt::WA_StyledBackground, true);
    setFixedWidth(kWidth);
    buildUi();
    if (m_store)
        connect(m_store, &EntitlementStore::changed, this, &UsagePopover::onStoreChanged);
    if (ThemeManager *theme = ThemeManager::active())
        connect(theme, &ThemeManager::effectiveThemeChanged, this, &UsagePopover::applyTheme);
    // Also applies the theme and the mode's button visibility, so the constructor needs no
    // separate calls for them.
    refreshFromStore();
}

void UsagePopover::buildUi()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(8);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(8);
    m_title = makeLabel(this, "usagePopoverTitle");
    m_status = makeLabel(this, "usagePopoverStatus");
    // Undoes the wrapping set by makeLabel(): the status stays on one line and the title, which
    // has the stretch, wraps instead.
    m_status->setWordWrap(false);
    m_status->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    header->addWidget(m_title, 1);
    header->addWidget(m_status);
    layout->addLayout(header);

    m_meter = new UsageMeter(this);
    layout->addWidget(m_meter);
    m_remaining = makeLabel(this, "usagePopoverRemaining");
    layout->addWidget(m_remaining);
    // The four detail labels share one object name so that a single style rule covers them.
    m_credits = makeLabel(this, "usagePopoverMeta");
    m_reset = makeLabel(this, "usagePopoverMeta");
    m_onDemand = makeLabel(this, "usagePopoverMeta");
    m_requests = makeLabel(this, "usagePopoverMeta");
    for (QLabel *meta : {m_credits, m_reset, m_onDemand, m_requests})
        layout->addWidget(meta);

    m_planButton = makeButton(this, "primaryButton", QSizePolicy::Fixed);
    layout->addWidget(m_planButton, 0, Qt::AlignLeft);

    m_accountArea = new QWidget(this);
    m_accountArea->setObjectName(QStringLiteral("usagePopoverAccount"));
    auto *account = new QVBoxLayout(m_accountArea);
    account->setContentsMargins(0, 4, 0, 0);
    account->setSpacing(4);
    m_accountSettings = makeButton(m_accountArea, "ghostButton", QSizePolicy::Expanding);
    m_signOut = makeButton(m_accountArea, "ghostButton", QSizePolicy::Expanding);
    account->addWidget(m_accountSettings);
    account->addWidget(m_signOut);
    layout->addWidget(m_accountArea);

    // In all three handlers the signal goes out before hide(), so directly connected slots run
    // while the popover is still open.
    connect(m_planButton, &QPushButton::clicked, this, [this] {
        emit managePlanRequested();
        hide();
    });
    connect(m_accountSettings, &QPushButton::clicked, this, [this] {
        emit accountSettingsRequested();
        hide();
    });
    connect(m_signOut, &QPushButton::clicked, this, [this] {
        emit signOutRequested();
        hide();
    });
}

void UsagePopover::applyTheme()
{
    const BrandPalette palette = BrandPalette::current();
    setStyleSheet(QStringLiteral("QWidget#usagePopover {  background: %1;  border: 1px solid %2;  border-radius: 12px;}"
                                 "QLabel#usagePopoverTitle {  color: %3;  font-size: 14px;  font-weight: 600;}"
                                 "QLabel#usagePopoverStatus,QLabel#usagePopoverMeta {  color: %4;  font-size: 12px;}"
                                 "QLabel#usagePopoverRemaining {  color: %3;  font-size: 13px;  font-weight: 500;}")
                      .arg(palette.surface.name(), palette.border.name(), palette.textStrong.name(),
                           palette.textMuted.name()));
}

// Lasts until the next refreshFromStore(), which sets the visibility again from m_mode.
void UsagePopover::setAccountActionsVisible(bool visible)
{
    m_accountArea->setVisible(visible);
}

// Chooses one of three states: signed out, with a plan, or signed in without one. Each branch sets
// or hides every line that depends on the state, because the widgets still hold what the previous
// refresh put there.
void UsagePopover::refreshFromStore()
{
    applyTheme();
    setAccountActionsVisible(m_mode == Account);

    const EntitlementsInfo info = m_store ? m_store->info() : EntitlementsInfo();
    const EntitlementsInfo::Tone tone = m_store ? m_store->tone() : EntitlementsInfo::Neutral;
    // True only with a store, which is why the plan branch can use m_store without another null
    // check.
    const bool signedIn = m_store && m_session && m_session->isLoggedIn();
    // Info that is not ok, that is marked as signed out or that has a blank plan code leads to the
    // "No active plan" state.
    const bool hasPlan = info.ok && info.signedIn && !info.planCode.trimmed().isEmpty();

    const auto hideDetails = [this] {
        for (QLabel *meta : {m_credits, m_reset, m_onDemand, m_requests})
            meta->hide();
    };
    if (!signedIn) {
        m_title->setText(tr("Not signed in"));
        m_status->clear();
        m_meter->setRatio(0);
        m_meter->setTone(EntitlementsInfo::Neutral);
        m_remaining->setText(tr("Sign in to see plan usage."));
        hideDetails();
        m_planButton->setText(tr("Plans"));
    } else if (hasPlan) {
        const QString title = info.planTitle.trimmed();
        m_title->setText(title.isEmpty() ? info.planCode : title);
        const QString status = info.status.trimmed();
        m_status->setText(status.isEmpty() ? tr("active") : status);
        // The meter shows the used share. With 500 credits included and 125 remaining, 25 percent
        // is left and the ratio is 0.75. More remaining than included, say 600 of 500, is capped
        // and gives 0.
        double ratio = 1;
        // When either number is zero or less the ratio stays 1, a full bar, and the division by
        // includedCredits is never reached.
        if (info.includedCredits > 0 && info.remainingCredits > 0) {
            const double left =
                std::min(double(info.includedCredits), info.remainingCredits) * 100.0 / info.includedCredits;
            ratio = (100.0 - left) / 100.0;
        }
        m_meter->setRatio(ratio);
        m_meter->setTone(tone);
        m_remaining->setText(m_store->remainingLine());
        showLine(m_credits, m_store->creditsLine());
        showLine(m_reset, m_store->resetLine());
        // Unlike the other detail lines this one is shown even if its text is empty. The show() is
        // needed because hideDetails() may have hidden it earlier.
        m_onDemand->setText(m_store->onDemandLine());
        m_onDemand->show();
        showLine(m_requests, m_store->requestCountLine());
        m_planButton->setText(tr("Manage plan"));
    } else {
        m_title->setText(tr("No active plan"));
        m_status->clear();
        m_meter->setRatio(0);
        m_meter->setTone(EntitlementsInfo::Neutral);
        m_remaining->setText(tr("Subscribe to use cloud AI."));
        hideDetails();
        m_planButton->setText(tr("Choose a plan"));
    }
    m_accountSettings->setText(tr("Account settings…"));
    m_signOut->setText(tr("Sign out"));
}

// The new texts may wrap differently, so the height is fitted again; the position is left as it
// was.
void UsagePopover::onStoreChanged()
{
    if (!isVisible())
        return;
    refreshFromStore();
    adjustSize();
}

void UsagePopover::popupAt(const QPoint &globalPos, Mode mode, bool above)
{
    m_mode = mode;
    refreshFromStore();
    // An earlier call on a narrow screen may have left a smaller fixed width, so the normal one is
    // restored before measuring.
    setFixedWidth(kWidth);
    adjustSize();

    QPoint p = globalPos;
    // With the point at y 600 and a height of 200, the top goes to 394.
    if (above)
        p.setY(globalPos.y() - height() - kGapAbove);
    // If no screen contains the point, the position is used without any limits.
    if (QScreen *screen = QGuiApplication::screenAt(globalPos)) {
        const QRect area = screen->availableGeometry();
        // An available width of 260 allows 244, so the popover shrinks from 280; the limit itself
        // never drops below 200.
        const int maxWidth = std::max(area.width() - 2 * kScreenMargin, 200);
        if (width() > maxWidth) {
            setFixedWidth(maxWidth);
            adjustSize();
        }
        // The lower bounds come last: they win when the popover does not fit.
        p.setX(std::min(p.x(), area.right() - width() - kScreenMargin));
        p.setX(std::max(p.x(), area.left() + kScreenMargin));
        p.setY(std::min(p.y(), area.bottom() - height() - kScreenMargin));
        p.setY(std::max(p.y(), area.top() + kScreenMargin));
    }
    move(p);
    show();
    raise();
}
