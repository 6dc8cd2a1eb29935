/*
 * Builds the account card and the plan status block of the settings page and fills both with live
 * data. The build methods create the widgets and leave most of their text empty; setAccountInfo
 * and renderEntitlements write it later and can run again whenever the session or the account's
 * figures change. The sign-in state kept by setAccountInfo decides which signal the account button
 * emits, while renderEntitlements asks the session itself. Plan data is stored in m_entitlements,
 * which the plan cards also depend on, so a new account record can cause those cards to be drawn
 * again.
 */
#include "ui/settings/settingspage.h"

#include "core/account/entitlementstore.h"
#include "core/account/sessionmanager.h"
#include "core/settings/appsettings.h"
#include "ui/account/usagemeter.h"
#include "ui/settings/settingsbuilders.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

using namespace SettingsUi;

namespace {
// The first character, "***", then everything from the first "@".
QString maskedEmail(const QString &email)
{
    // Text without an "@" comes back unmasked, so a caller that must hide something checks for the
    // "@" first, as setAccountInfo does.
    const qsizetype at = email.indexOf(QLatin1Char('@'));
    if (at < 0)
        return email;
    return email.left(1) + QStringLiteral("***") + email.mid(at);
}
} // namespace

void SettingsPage::buildAccount()
{
    Section &s = section(QStringLiteral("account"));
    QWidget *card = makeCard(s.page);
    auto *box = qobject_cast<QVBoxLayout *>(card->layout());
    m_accountStatus = new QLabel(card);
    m_accountStatus->setObjectName(QStringLiteral("settingsPlanTitle"));
    m_accountDetail = new QLabel(card);
    m_accountDetail->setObjectName(QStringLiteral("mutedLabel"));
    m_accountDetail->setWordWrap(true);
    // The name is whatever the account holds: never markup.
    m_accountDetail->setTextFormat(Qt::PlainText);
    // setAccountInfo takes a non-null button as the sign that the whole card exists, so the two
    // labels have to be created before it.
    m_accountButton = new QPushButton(card);
    m_accountButton->setObjectName(QStringLiteral("primaryButton"));
    m_accountButton->setCursor(Qt::PointingHandCursor);
    m_accountButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    box->addWidget(m_accountStatus);
    box->addWidget(m_accountDetail);
    box->addWidget(m_accountButton, 0, Qt::AlignLeft);
    s.body->addWidget(card);
    // m_signedIn is read at the click, not when connecting, so this one connection serves both
    // states. The page only emits the request; its own state changes when setAccountInfo is next
    // called.
    connect(m_accountButton, &QPushButton::clicked, this, [this] {
        if (m_signedIn)
            emit signOutRequested();
        else
            emit signInRequested();
    });
}

void SettingsPage::buildPlanStatus()
{
    Section &s = section(QStringLiteral("plans"));
    m_planSummary = new QLabel(s.page);
    m_planSummary->setObjectName(QStringLiteral("settingsPlanMeta"));
    m_planSummary->setWordWrap(true);
    m_planSummary->setTextFormat(Qt::PlainText);
    m_walletLabel = new QLabel(s.page);
    m_walletLabel->setObjectName(QStringLiteral("settingsPlanMeta"));
    m_walletLabel->setWordWrap(true);
    m_walletLabel->setTextFormat(Qt::PlainText);
    m_renewalLabel = new QLabel(s.page);
    m_renewalLabel->setObjectName(QStringLiteral("mutedLabel"));
    m_renewalLabel->setWordWrap(true);
    m_renewalLabel->setTextFormat(Qt::PlainText);
    // The renewal line and the meter stay hidden until renderEntitlements has an active plan to
    // show in them.
    m_renewalLabel->hide();
    m_usageMeter = new UsageMeter(s.page);
    m_usageMeter->setFixedHeight(8);
    m_usageMeter->hide();
    s.body->addWidget(m_planSummary, 0);
    s.body->addWidget(m_walletLabel, 0);
    s.body->addWidget(m_renewalLabel, 0);
    s.body->addWidget(m_usageMeter, 0);
    buildPlans();
}

void SettingsPage::syncAccountFromSession()
{
    // Both sources are needed: the name comes from the session, the address from the settings
    // store.
    if (!m_services.session || !m_settings)
        return;
    setAccountInfo(m_services.session->isLoggedIn(), m_services.session->displayName(), m_settings->userEmail());
}

void SettingsPage::setAccountInfo(bool signedIn, const QString &displayName, const QString &email)
{
    // The values are stored before the widget check, so a call made ahead of buildAccount still
    // leaves the right state for the button's click handler.
    m_signedIn = signedIn;
    m_accountName = displayName;
    m_accountEmail = email;
    if (!m_accountButton)
        return;
    if (signedIn) {
        const bool hide = m_settings && m_settings->boolPref(QStringLiteral("email_privacy_enabled"))
                          && email.contains(QLatin1Char('@'));
        const QString shown = hide ? maskedEmail(email) : email;
        // Without a full name the session offers the address as the name; hidden, it must not leak that way.
        QString name = displayName;
        // An empty address would match every name here, but hide is only true when the address
        // contains an "@".
        if (hide && name.contains(email, Qt::CaseInsensitive))
            name.clear();
        m_accountStatus->setText(tr("Signed in"));
        // Both values go into a single arg call, so a "%2" inside the account name is shown as
        // typed and not replaced by the address.
        m_accountDetail->setText(name.isEmpty() ? shown : QStringLiteral("%1 (%2)").arg(name, shown));
        m_accountButton->setText(tr("Sign out"));
        m_accountButton->setObjectName(QStringLiteral("ghostButton"));
    } else {
        m_accountStatus->setText(tr("Not signed in"));
        m_accountDetail->setText(tr("Sign in to unlock cloud AI plans and models."));
        m_accountButton->setText(tr("Sign in"));
        m_accountButton->setObjectName(QStringLiteral("primaryButton"));
    }
    // The button's look is chosen by object name, and Qt does not reapply style rules by itself
    // when that name changes.
    repolish(m_accountButton);
}

void SettingsPage::renderEntitlements(const EntitlementsInfo &info)
{
    // The plan cards show the account's plan and free claim; the plans and the
    // account are fetched together, so the account may answer after the cards were built.
    const auto cardState = [this] {
        // These three values decide whether the cards are redrawn. The status is lowercased so
        // that a mere change of case does not count.
        return QStringList{m_entitlements.planCode, m_entitlements.status.toLower(),
                           freePlanClaimable() ? QStringLiteral("1") : QStringLiteral("0")};
    };
    // Must be taken before m_entitlements is overwritten, or the comparison at the end would find
    // no difference.
    const QStringList cardsBefore = cardState();
    m_entitlements = info;
    EntitlementStore *store = m_services.entitlements;
    const bool signedIn = m_services.session && m_services.session->isLoggedIn();
    // The flag is dropped on sign-out so that the next account does not inherit it. While it is
    // set, it corrects the stored copy only; info stays as received.
    if (!signedIn)
        m_phoneVerifiedHere = false;
    else if (m_phoneVerifiedHere)
        m_entitlements.phoneVerified = true;
    if (!signedIn) {
        m_planSummary->setText(tr("Sign in to see your active plan and remaining credits."));
        m_walletLabel->setText(tr("Wallet balance requires sign-in."));
        m_renewalLabel->hide();
        m_planMeta->setText(tr("Sign in to load cloud models from vorlex-server."));
        m_usageMeter->hide();
    } else if (!info.ok) {
        m_planSummary->setText(
            tr("Entitlements unavailable: %1").arg(info.error.isEmpty() ? tr("Unavailable") : info.error));
        m_planMeta->setText(tr("Entitlement unavailable."));
        m_usageMeter->hide();
    } else if (info.signedIn && !info.planCode.trimmed().isEmpty()) {
        const QString planName = info.planTitle.trimmed().isEmpty() ? info.planCode : info.planTitle.trimmed();
        const double percent = info.percentRemaining();
        // Rounds to the nearest whole percent, with zero as the floor: 41.6 gives 42, 0.4 gives 0,
        // and a negative value gives 0.
        const int shownPercent = percent > 0 ? int(percent + 0.5) : 0;
        QStringList lines{tr("Active: %1 · %2% remaining").arg(planName).arg(shownPercent)};
        if (store) {
            if (const QString credits = store->creditsLine(); !credits.isEmpty())
                lines << credits;
            if (const QString reset = store->resetLine(); !reset.isEmpty())
                lines << reset;
        }
        m_planSummary->setText(lines.join(QStringLiteral(" · ")));
        // A positive total from the account record wins. Otherwise plan and wallet credits are
        // added, each floored at zero, so 120 plan credits with a wallet of -5 give 120, not 115.
        const double spendable = info.spendableCredits > 0
                                     ? info.spendableCredits
                                     : std::max(info.remainingCredits, 0.0) + std::max(info.walletBalanceCredits, 0.0);
        m_walletLabel->setText(tr("Wallet balance: %1 · Spendable total: %2")
                                   .arg(EntitlementStore::formatCredits(info.walletBalanceCredits),
                                        EntitlementStore::formatCredits(spendable)));
        m_renewalLabel->setText(info.renewalMessage);
        m_renewalLabel->setVisible(!info.renewalMessage.isEmpty());
        m_planMeta->setText(tr("Plan %1 · %2 plan credits · wallet %3")
                                .arg(planName, EntitlementStore::formatCredits(info.remainingCredits),
                                     EntitlementStore::formatCredits(info.walletBalanceCredits)));
        // The meter shows the share used, not the share left: 75 percent remaining gives 0.25. The
        // clamp keeps the ratio within 0 to 1 when the percentage lies outside 0 to 100.
        m_usageMeter->setRatio(std::clamp((100.0 - percent) / 100.0, 0.0, 1.0));
        m_usageMeter->setTone(store ? store->tone() : EntitlementsInfo::Neutral);
        m_usageMeter->show();
    } else {
        m_planSummary->setText(tr("No active subscription. Choose a plan below."));
        m_walletLabel->setText(
            tr("Wallet: %1 credits").arg(EntitlementStore::formatCredits(info.walletBalanceCredits)));
        m_renewalLabel->hide();
        m_planMeta->setText(tr("No active plan — subscribe to use cloud AI."));
        m_usageMeter->hide();
    }
    // Typical case: the cards were built while the plan code was still empty, then the account
    // answers with one. They are redrawn from the plans already loaded, without a new request.
    // With no plans loaded, or the three values unchanged, only the checkout controls are synced.
    if (cardState() != cardsBefore && !m_loadedPlans.isEmpty()) {
        PlansResult shown;
        shown.ok = true;
        shown.plans = m_loadedPlans;
        renderPlans(shown); // ends with syncCheckoutControls
        return;
    }
    syncCheckoutControls();
}

