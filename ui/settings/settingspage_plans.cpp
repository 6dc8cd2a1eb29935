/*
 * Shows the plans and payment gateways and takes a purchase from the choice of a plan to its
 * confirmed payment. Requests go out through ApiClient and the answers come back as signals that
 * redraw the cards, refill the gateway list or advance the payment. A checkout opens the bank page
 * in the browser; a one-shot timer then asks for the payment status until it is final or the poll
 * limit is reached. The selected plan code, the busy flag and the pending payment id are shared by
 * these steps, and syncCheckoutControls derives the buttons from them, so it has to run after they
 * change.
 */
#include "ui/settings/settingspage.h"

#include "core/account/apiclient.h"
#include "core/account/entitlementstore.h"
#include "core/account/sessionmanager.h"
#include "core/settings/appsettings.h"
#include "ui/account/phoneverifydialog.h"
#include "ui/settings/billingformat.h"
#include "ui/settings/settingsbuilders.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

using namespace SettingsUi;

// Turns an amount into toman text. The currency code is compared after trimming and upper-casing,
// so " irr " counts as rial; any other code, an empty one included, leaves the amount unchanged.
QString formatTomanAmount(qint64 amount, const QString &currency)
{
    qint64 shown = amount;
    // Ten rials make one toman. 1250005 IRR gives 125000.5, which std::round takes up to 125001.
    if (currency.trimmed().toUpper() == QLatin1String("IRR"))
        shown = qint64(std::round(double(amount) / 10.0));
    // The digits and grouping follow the application language: Persian digits for Persian,
    // otherwise US style such as 125,001.
    const QLocale locale = QLocale().language() == QLocale::Persian ? QLocale(QLocale::Persian, QLocale::Iran)
                                                                     : QLocale(QLocale::English, QLocale::UnitedStates);
    return QCoreApplication::translate("SettingsPage", "%1 تومان").arg(locale.toString(shown));
}

// Maps a server status to a translated label, ignoring case and outer spaces. "void", "open" and
// "unpaid" share one label. A status not listed here, such as "failed", is returned exactly as it
// came, so a new server status still shows something.
QString statusLabelFa(const QString &status)
{
    const QString key = status.trimmed().toLower();
    if (key == QLatin1String("paid"))
        return QCoreApplication::translate("SettingsPage", "Paid");
    if (key == QLatin1String("pending"))
        return QCoreApplication::translate("SettingsPage", "Pending");
    if (key == QLatin1String("canceled") || key == QLatin1String("cancelled"))
        return QCoreApplication::translate("SettingsPage", "Canceled");
    if (key == QLatin1String("expired"))
        return QCoreApplication::translate("SettingsPage", "Expired");
    if (key == QLatin1String("refunded"))
        return QCoreApplication::translate("SettingsPage", "Refunded");
    if (key == QLatin1String("void") || key == QLatin1String("open") || key == QLatin1String("unpaid"))
        return QCoreApplication::translate("SettingsPage", "Unpaid");
    return status;
}

namespace {
QLabel *plainLabel(const QString &text, const char *name, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setWordWrap(true);
    // Plan and gateway texts come from the server: never markup.
    label->setTextFormat(Qt::PlainText);
    // Lets mouse events pass through the text to the card beneath, so a click on a label counts as
    // a click on the card.
    label->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    return label;
}

// Zero and negative prices both read as free, the same test that selectedPlanIsFree and the card
// buttons use. Keep them alike, or a card could show one thing and its button do another.
// Fractions are rounded before the currency conversion: 99.6 becomes 100.
QString cardPrice(const PlanInfo &plan)
{
    if (plan.priceAmount <= 0)
        return QCoreApplication::translate("SettingsPage", "Free");
    return formatTomanAmount(qint64(std::round(plan.priceAmount)), plan.currency);
}
} // namespace

// Creates the checkout card, an empty plan list and the poll timer, and connects the API answers.
// No plan card is made here; renderPlans fills the list when an answer arrives.
void SettingsPage::buildPlans()
{
    Section &s = section(QStringLiteral("plans"));
    QWidget *card = makeCard(s.page);
    auto *box = qobject_cast<QVBoxLayout *>(card->layout());
    m_checkoutTitle = new QLabel(card);
    m_checkoutTitle->setObjectName(QStringLiteral("settingsPlanTitle"));
    m_gatewayLabel = new QLabel(card);
    m_gatewayLabel->setObjectName(QStringLiteral("settingsFieldLabel"));
    m_gatewayCombo = new QComboBox(card);
    m_gatewayCombo->setObjectName(QStringLiteral("settingsGatewayCombo"));
    m_gatewayHint = new QLabel(card);
    m_gatewayHint->setObjectName(QStringLiteral("mutedLabel"));
    m_gatewayHint->setWordWrap(true);
    m_checkoutSummary = new QLabel(card);
    m_checkoutSummary->setObjectName(QStringLiteral("settingsPlanMeta"));
    m_checkoutSummary->setWordWrap(true);
    // Plan titles, gateway names and server error texts end up in this label and the status label
    // below, so both must show them as plain text.
    m_checkoutSummary->setTextFormat(Qt::PlainText);
    m_billingStatus = new QLabel(card);
    m_billingStatus->setObjectName(QStringLiteral("mutedLabel"));
    m_billingStatus->setWordWrap(true);
    m_billingStatus->setTextFormat(Qt::PlainText);
    m_phoneStatus = new QLabel(card);
    m_phoneStatus->setObjectName(QStringLiteral("mutedLabel"));
    m_phoneStatus->setWordWrap(true);
    m_phoneStatus->setTextFormat(Qt::PlainText);
    m_phoneStatus->hide();
    const auto button = [card](const char *name) {
        auto *b = new QPushButton(card);
        b->setObjectName(QLatin1String(name));
        b->setCursor(Qt::PointingHandCursor);
        b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        return b;
    };
    m_verifyMobileButton = button("ghostButton");
    m_verifyMobileButton->hide();
    m_continueButton = button("primaryButton");
    m_checkStatusButton = button("ghostButton");
    // Stays hidden until there is a payment to ask about.
    m_checkStatusButton->hide();
    QPushButton *refresh = button("ghostButton");
    box->addWidget(m_checkoutTitle);
    box->addWidget(m_gatewayLabel);
    box->addWidget(m_gatewayCombo);
    box->addWidget(m_gatewayHint);
    box->addWidget(m_checkoutSummary);
    box->addWidget(m_billingStatus);
    box->addWidget(m_phoneStatus);
    box->addWidget(m_verifyMobileButton, 0, Qt::AlignLeft);
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(m_continueButton, 0, Qt::AlignLeft);
    row->addWidget(m_checkStatusButton, 0, Qt::AlignLeft);
    row->addWidget(refresh, 0, Qt::AlignLeft);
    row->addStretch(1);
    box->addLayout(row);
    s.body->addWidget(card);

    m_plansList = new QWidget(s.page);
    m_plansList->setObjectName(QStringLiteral("settingsPlansList"));
    auto *listBox = new QVBoxLayout(m_plansList);
    listBox->setContentsMargins(0, 0, 0, 0);
    listBox->setSpacing(10);
    // This label lives inside the list layout that renderPlans clears, so m_plansStatus points to
    // a new label after each render. Do not keep a copy of the pointer.
    m_plansStatus = new QLabel(m_plansList);
    m_plansStatus->setObjectName(QStringLiteral("mutedLabel"));
    m_plansStatus->setWordWrap(true);
    m_plansStatus->setTextFormat(Qt::PlainText);
    listBox->addWidget(m_plansStatus);
    s.body->addWidget(m_plansList);
    buildBilling();

    m_pollTimer = new QTimer(this);
    m_pollTimer->setObjectName(QStringLiteral("settingsPaymentPollTimer"));
    // One shot per start: the next poll is armed by onPaymentFinished once an answer is in, so a
    // slow server does not collect overlapping requests.
    m_pollTimer->setSingleShot(true);
    connect(m_pollTimer, &QTimer::timeout, this, &SettingsPage::pollPaymentStatus);

    onRetranslate([this, refresh] {
        m_checkoutTitle->setText(tr("Payment method"));
        m_gatewayLabel->setText(tr("Payment gateway"));
        // A single item with empty data is the "No gateway available" placeholder from
        // renderGateways. In that state the hint about the missing gateway is kept; before any
        // gateways are loaded the count is 0 and the normal hint is set.
        if (m_gatewayCombo->count() != 1 || !m_gatewayCombo->itemData(0).toString().isEmpty())
            m_gatewayHint->setText(tr("This gateway is used for plan purchases, wallet top-ups, and open invoices."));
        // Filled only when empty, so a language change does not wipe the message of a payment in
        // progress.
        if (m_billingStatus->text().isEmpty())
            m_billingStatus->setText(
                tr("Select a plan or wallet package and a gateway, then continue to the bank page."));
        m_checkStatusButton->setText(tr("I've paid — check status"));
        refresh->setText(tr("Refresh"));
    });
    connect(refresh, &QPushButton::clicked, this, &SettingsPage::refreshPlans);
    connect(m_continueButton, &QPushButton::clicked, this, &SettingsPage::buySelectedPlan);
    connect(m_checkStatusButton, &QPushButton::clicked, this, &SettingsPage::pollPaymentStatus);
    connect(m_verifyMobileButton, &QPushButton::clicked, this, [this] { openPhoneVerify(false); });
    // Also fires while renderGateways clears and refills the combo, so updateCheckoutSummary has
    // to cope with having no current item.
    connect(m_gatewayCombo, &QComboBox::currentIndexChanged, this, &SettingsPage::updateCheckoutSummary);
    // The API client is optional. Without it the page still builds, but nothing is connected and
    // no plans arrive.
    if (ApiClient *api = m_services.apiClient) {
        connect(api, &ApiClient::plansFinished, this, &SettingsPage::renderPlans);
        connect(api, &ApiClient::gatewaysFinished, this, &SettingsPage::renderGateways);
        connect(api, &ApiClient::checkoutFinished, this, &SettingsPage::onCheckoutFinished);
        connect(api, &ApiClient::paymentFinished, this, &SettingsPage::onPaymentFinished);
    }
}

// Starts the requests and returns; renderPlans and renderGateways handle the answers later. Plans
// and gateways are requested even when signed out, while entitlements and history need a session.
void SettingsPage::refreshPlans()
{
    const bool signedIn = m_services.session && m_services.session->isLoggedIn();
    if (ApiClient *api = m_services.apiClient; api && m_settings) {
        m_plansStatus->setText(tr("Loading plans from vorlex-server…"));
        m_plansStatus->show();
        api->fetchPlans();
        // The package list is public: no token, so no secret-store read.
        api->fetchWalletPackages(QString());
        api->fetchGateways();
    }
    if (signedIn && m_services.entitlements) {
        m_services.entitlements->refresh(false);
        // Draws what the store holds at this moment; the function does not wait for a later
        // update.
        renderEntitlements(m_services.entitlements->info());
        refreshBillingHistory();
    } else {
        // Default-constructed entitlements replace those of an account that has signed out, so its
        // plan details do not stay on the page.
        renderEntitlements(EntitlementsInfo());
        showHistorySignedOut();
    }
}

// Negative values become 0, which makes the timer fire as soon as the event loop is free: (-5,
// 2000) is stored as 0 and 2000. A timer already running keeps its old delay.
void SettingsPage::setPaymentPollDelays(int firstMs, int nextMs)
{
    m_pollFirstDelayMs = std::max(0, firstMs);
    m_pollNextDelayMs = std::max(0, nextMs);
}

// The token from the session's memory once the stored session is read, never
// the keyring; the request is made only while the page lives.
void SettingsPage::withAccessToken(const std::function<void(const QString &)> &use)
{
    // Without a session the callback is not run at all. Callers that set a waiting flag, such as
    // buySelectedPlan and pollPaymentStatus, check for a login first, so the flag is not left set
    // by this return.
    SessionManager *session = m_services.session;
    if (!session)
        return;
    // The callback is copied into the lambda because the session may finish loading after the
    // caller has returned and its own function object is gone.
    session->whenSessionLoaded(this, [session, use] { use(session->accessToken()); });
}

// Called when a purchase has taken effect or the plan turns out to be active already, so the
// badges, buttons and history catch up with the account.
void SettingsPage::refreshAfterPayment()
{
    if (m_services.entitlements && m_services.session && m_services.session->isLoggedIn())
        m_services.entitlements->refresh(true);
    refreshPlans();
}

// The code alone is not enough: with plan "pro" and status "expired" this returns false, so the
// card offers payment again instead of saying "Current plan". The status ignores case, the code
// does not.
bool SettingsPage::isCurrentPlan(const QString &code) const
{
    const QString status = m_entitlements.status.toLower();
    return code == m_entitlements.planCode && (status == QLatin1String("active") || status == QLatin1String("trialing"));
}

// False in just one case: the free plan was claimed and the server has not made it available
// again.
bool SettingsPage::freePlanClaimable() const
{
    return !m_entitlements.freeClaimed || m_entitlements.freeClaimAvailable;
}

// Rebuilds the whole list from one answer. An earlier selection survives if its plan is still
// offered; the new cards then get their selected look and button states from the two calls at the
// end.
void SettingsPage::renderPlans(const PlansResult &result)
{
    if (!m_plansList)
        return;
    // m_plansStatus sits in the layout being cleared, so it is created again before anything
    // writes to it.
    clearLayout(m_plansList->layout());
    m_plansStatus = new QLabel(m_plansList);
    m_plansStatus->setObjectName(QStringLiteral("mutedLabel"));
    m_plansStatus->setWordWrap(true);
    m_plansStatus->setTextFormat(Qt::PlainText);
    m_plansList->layout()->addWidget(m_plansStatus);
    if (!result.ok || result.plans.isEmpty()) {
        m_plansStatus->setText(result.ok ? tr("No public plans published yet.")
                                         : tr("Failed to load plans: %1").arg(result.error));
        // With no plans there is nothing to select. The empty code makes buySelectedPlan stop with
        // "Select a plan first." instead of ordering a plan that is no longer shown.
        m_selectedPlanCode.clear();
        m_loadedPlans.clear();
        syncCheckoutControls();
        return;
    }
    m_loadedPlans = result.plans;
    m_plansStatus->hide();
    if (m_selectedPlanCode.isEmpty())
        m_selectedPlanCode = result.plans.first().code;
    const bool signedIn = m_services.session && m_services.session->isLoggedIn();
    bool selectedSeen = false;
    for (const PlanInfo &plan : result.plans) {
        selectedSeen = selectedSeen || plan.code == m_selectedPlanCode;
        auto *card = new QWidget(m_plansList);
        card->setObjectName(QStringLiteral("settingsPlanCard"));
        card->setAttribute(Qt::WA_StyledBackground, true);
        card->setCursor(Qt::PointingHandCursor);
        card->setProperty("planCode", plan.code);
        // A plain QWidget has no clicked signal, so its events go to the page's event filter. The
        // planCode property ties the card to its plan and is read by refreshPlanCardSelection.
        card->installEventFilter(this);
        auto *box = new QVBoxLayout(card);
        box->setContentsMargins(16, 14, 16, 14);
        box->setSpacing(6);
        auto *header = new QHBoxLayout;
        header->addWidget(plainLabel(plan.title, "settingsPlanTitle", card), 1);
        const bool current = isCurrentPlan(plan.code);
        if (current) {
            QLabel *badge = plainLabel(tr("Current"), "billingStatusBadge", card);
            badge->setWordWrap(false);
            badge->setProperty("status", QStringLiteral("paid"));
            repolish(badge);
            header->addWidget(badge, 0, Qt::AlignRight | Qt::AlignVCenter);
        }
        QLabel *price = plainLabel(cardPrice(plan), "settingsPlanPrice", card);
        price->setWordWrap(false);
        header->addWidget(price, 0, Qt::AlignRight | Qt::AlignVCenter);
        box->addLayout(header);
        QStringList meta;
        if (!plan.billingPeriod.isEmpty())
            meta << plan.billingPeriod;
        meta << tr("%1 credits").arg(plan.includedCredits);
        if (!plan.description.isEmpty())
            meta << plan.description;
        box->addWidget(plainLabel(meta.join(QStringLiteral(" · ")), "settingsPlanMeta", card));
        if (!plan.features.isEmpty())
            box->addWidget(plainLabel(plan.features.join(QStringLiteral("  ·  ")), "settingsPlanMeta", card));
        auto *action = new QPushButton(card);
        action->setObjectName(QStringLiteral("primaryButton"));
        action->setCursor(Qt::PointingHandCursor);
        action->setProperty("planCode", plan.code);
        bool enabled = signedIn;
        // The current plan is tested first, so an active free plan reads "Current plan" rather
        // than "Free plan already used".
        if (current) {
            action->setText(tr("Current plan"));
            enabled = false;
        } else if (plan.priceAmount <= 0) {
            const bool claimable = freePlanClaimable();
            action->setText(claimable ? tr("Activate free plan") : tr("Free plan already used"));
            enabled = signedIn && claimable;
        } else {
            action->setText(tr("Pay %1").arg(cardPrice(plan)));
        }
        // Keeps the permission apart from the busy state. syncCheckoutControls combines the two
        // later, so a button blocked during a payment gets its own state back afterwards.
        action->setProperty("payAllowed", enabled);
        action->setEnabled(enabled && !m_paymentBusy);
        // The plan reference points into the result, which may be gone when the button is clicked,
        // so the lambda holds its own copy of the code.
        const QString code = plan.code;
        connect(action, &QPushButton::clicked, this, [this, code] { checkoutPlan(code); });
        box->addWidget(action, 0, Qt::AlignLeft);
        m_plansList->layout()->addWidget(card);
    }
    // The remembered plan is no longer offered: with "pro" selected and a new list of "basic" and
    // "team", the selection moves to "basic".
    if (!selectedSeen)
        m_selectedPlanCode = result.plans.first().code;
    refreshPlanCardSelection();
    syncCheckoutControls();
}

void SettingsPage::selectPlan(const QString &code)
{
    m_selectedPlanCode = code;
    refreshPlanCardSelection();
    syncCheckoutControls();
}

// Serves the button on a plan card. The selection has to come first because buySelectedPlan takes
// no argument and reads m_selectedPlanCode.
void SettingsPage::checkoutPlan(const QString &code)
{
    if (code.isEmpty())
        return;
    selectPlan(code);
    buySelectedPlan();
}

void SettingsPage::refreshPlanCardSelection()
{
    if (!m_plansList)
        return;
    for (QWidget *card : m_plansList->findChildren<QWidget *>(QStringLiteral("settingsPlanCard"))) {
        // Style sheet rules that depend on a property are not re-evaluated when the property
        // changes, so the card is repolished right after.
        card->setProperty("selected", card->property("planCode").toString() == m_selectedPlanCode);
        repolish(card);
    }
}

// The loaded price decides, whatever the plan is called: a plan with code "free" and price 10 is a
// paid one. Only when the code is not among the loaded plans does the name count, so "Free" is
// then free and "pro" is not.
bool SettingsPage::selectedPlanIsFree() const
{
    for (const PlanInfo &plan : m_loadedPlans)
        if (plan.code == m_selectedPlanCode)
            return plan.priceAmount <= 0;
    return m_selectedPlanCode.compare(QLatin1String("free"), Qt::CaseInsensitive) == 0;
}

void SettingsPage::renderGateways(const GatewaysResult &result)
{
    if (!m_gatewayCombo)
        return;
    // Read before clear(), which drops the current item and with it the user's choice.
    const QString remembered = selectedGatewayId();
    m_gatewayCombo->clear();
    if (result.ok && !result.gateways.isEmpty()) {
        for (const GatewayInfo &gateway : result.gateways) {
            // Title, mode and description are joined, with the id standing in for a missing title:
            // "Bank A", "sandbox" and "test cards" give "Bank A (sandbox) — test cards". The mode
            // "production" is left out.
            QString text = gateway.title.isEmpty() ? gateway.id : gateway.title;
            if (!gateway.mode.isEmpty() && gateway.mode != QLatin1String("production"))
                text += QStringLiteral(" (%1)").arg(gateway.mode);
            if (!gateway.description.isEmpty())
                text += QStringLiteral(" — %1").arg(gateway.description);
            m_gatewayCombo->addItem(text, gateway.id);
        }
        // Gives -1 if the earlier gateway is gone or none was chosen; the first one is then
        // selected.
        const int index = m_gatewayCombo->findData(remembered, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
        m_gatewayCombo->setCurrentIndex(index >= 0 ? index : 0);
        m_gatewayHint->setText(tr("This gateway is used for plan purchases, wallet top-ups, and open invoices."));
    } else {
        // The placeholder has an empty id, so the combo has one row while selectedGatewayId() is
        // empty, which is how syncCheckoutControls knows that no gateway is usable.
        m_gatewayCombo->addItem(tr("No gateway available"), QString());
        m_gatewayHint->setText(tr("No payment gateway is available right now."));
    }
    syncCheckoutControls();
}

// Returns an empty string both for no selection and for the placeholder row, so callers can test
// for a gateway with isEmpty().
QString SettingsPage::selectedGatewayId() const
{
    if (!m_gatewayCombo || m_gatewayCombo->currentIndex() < 0)
        return QString();
    return m_gatewayCombo->currentData().toString().trimmed();
}

void SettingsPage::setPaymentBusy(bool busy)
{
    m_paymentBusy = busy;
    syncCheckoutControls();
}

// Recomputes the checkout controls from the current state and can be called as often as needed.
// Call it after a change to the selection, entitlements, gateway list, busy flag or pending
// payment.
void SettingsPage::syncCheckoutControls()
{
    if (!m_continueButton)
        return;
    const bool signedIn = m_signedIn || (m_services.session && m_services.session->isLoggedIn());
    const bool free = selectedPlanIsFree();
    const bool gatewayUsable = m_gatewayCombo->count() > 0 && !selectedGatewayId().isEmpty();
    m_checkoutTitle->show();
    m_gatewayLabel->show();
    m_gatewayCombo->show();
    m_gatewayHint->show();
    bool enabled = false;
    // A paid plan needs a gateway and a login, a free one just a login. An unverified phone does
    // not disable the button, because pressing it is what opens the verification.
    if (!free) {
        m_continueButton->setText(tr("Continue to payment"));
        enabled = gatewayUsable && signedIn;
    } else if (freePlanClaimable()) {
        m_continueButton->setText(m_entitlements.phoneVerified ? tr("Activate free plan") : tr("Verify mobile to activate"));
        enabled = signedIn;
    } else {
        m_continueButton->setText(tr("Free plan already used"));
    }
    m_continueButton->setEnabled(enabled && !m_paymentBusy);
    // The top-up button is tested separately, so this method also works while that button does not
    // exist. It needs a usable gateway whichever plan is selected.
    if (m_topupButton)
        m_topupButton->setEnabled(gatewayUsable && signedIn && !m_paymentBusy);
    // Card and invoice buttons follow the one-payment rule too.
    for (QWidget *list : {m_plansList, m_invoicesList})
        if (list)
            for (QPushButton *b : list->findChildren<QPushButton *>())
                if (b->property("payAllowed").isValid())
                    b->setEnabled(b->property("payAllowed").toBool() && !m_paymentBusy);
    m_checkStatusButton->setVisible(m_pendingPaymentId > 0);
    m_verifyMobileButton->setVisible(signedIn && !m_entitlements.phoneVerified);
    m_verifyMobileButton->setText(tr("Verify mobile number"));
    if (!signedIn) {
        m_phoneStatus->hide();
    } else {
        m_phoneStatus->show();
        if (!m_entitlements.phoneVerified)
            m_phoneStatus->setText(tr("Verify an Iranian mobile number to claim the one-time free plan."));
        else if (!m_entitlements.phone.isEmpty())
            m_phoneStatus->setText(tr("Mobile verified: %1").arg(m_entitlements.phone));
        else
            m_phoneStatus->setText(tr("Mobile number verified."));
    }
    updateCheckoutSummary();
}

// Picks one sentence by the first case that applies: signed out, free plan, named plan, nothing
// selected. A plan without a title is shown by its code.
void SettingsPage::updateCheckoutSummary()
{
    if (!m_checkoutSummary)
        return;
    const bool signedIn = m_signedIn || (m_services.session && m_services.session->isLoggedIn());
    QString name = m_selectedPlanCode;
    qint64 price = 0;
    QString currency;
    bool found = false;
    bool free = false;
    // as_const keeps the loop from detaching, and so copying, a shared Qt container.
    for (const PlanInfo &plan : std::as_const(m_loadedPlans)) {
        if (plan.code != m_selectedPlanCode)
            continue;
        found = true;
        name = plan.title.isEmpty() ? plan.code : plan.title;
        price = qint64(plan.priceAmount);
        currency = plan.currency;
        free = plan.priceAmount <= 0;
        break;
    }
    const QString gateway = m_gatewayCombo->currentIndex() >= 0 ? m_gatewayCombo->currentText() : tr("No gateway");
    if (!signedIn)
        m_checkoutSummary->setText(tr("Sign in, then choose a plan and a gateway to pay."));
    else if (found && free)
        m_checkoutSummary->setText(
            tr("Selected: %1 (free). Gateway is still used for paid plans and wallet top-up.").arg(name));
    else if (!name.isEmpty())
        m_checkoutSummary->setText(
            tr("Selected: %1 · %2 · Gateway: %3").arg(name, formatTomanAmount(price, currency), gateway));
    else
        m_checkoutSummary->setText(tr("Select a plan, then continue to %1.").arg(gateway));
}

// Reached from the main button, a plan card and the delayed call after phone verification, so it
// checks the conditions again instead of trusting the button state. While a payment is busy it
// returns without a message, leaving the current status text in place.
void SettingsPage::buySelectedPlan()
{
    if (!m_services.apiClient || !m_settings || m_paymentBusy)
        return;
    const bool signedIn = m_services.session && m_services.session->isLoggedIn();
    if (!signedIn) {
        m_billingStatus->setText(tr("Sign in to purchase a plan."));
        return;
    }
    if (m_selectedPlanCode.isEmpty()) {
        m_billingStatus->setText(tr("Select a plan first."));
        return;
    }
    const bool free = selectedPlanIsFree();
    if (free) {
        if (!freePlanClaimable()) {
            m_billingStatus->setText(tr("The free plan can be claimed only once. Choose a paid plan."));
            return;
        }
        if (!m_entitlements.phoneVerified) {
            m_billingStatus->setText(tr("Verify your mobile number to activate the free plan."));
            // The true argument makes a successful verification call this method again, so the
            // user need not press the button a second time.
            openPhoneVerify(true);
            return;
        }
    } else if (selectedGatewayId().isEmpty() && m_gatewayCombo->count() == 0) {
        m_billingStatus->setText(tr("No payment gateway is available right now."));
        return;
    }
    // Set before the token is awaited, so a second press in that gap starts no second checkout.
    // onCheckoutFinished clears it.
    setPaymentBusy(true);
    m_billingStatus->setText(free ? tr("Activating free plan…") : tr("Starting checkout…"));
    // Plan and gateway are copied now, so a different selection made while the token is being read
    // does not change this order. A free plan is sent with an empty gateway.
    withAccessToken([api = m_services.apiClient, plan = m_selectedPlanCode,
                     gateway = free ? QString() : selectedGatewayId()](const QString &token) {
        api->createCheckout(token, plan, gateway);
    });
}

void SettingsPage::openPhoneVerify(bool resumePurchase)
{
    // Set again on each opening, so a wish to resume left over from a cancelled dialog ends when
    // the user opens verification from its own button, which passes false.
    m_resumePurchaseAfterVerify = resumePurchase;
    auto *dialog = new PhoneVerifyDialog(m_services.apiClient, m_services.session, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (!m_entitlements.phone.isEmpty())
        dialog->setInitialPhone(m_entitlements.phone);
    connect(dialog, &PhoneVerifyDialog::verified, this, [this] {
        // Set at once, without waiting for the server's answer to the requests below; otherwise
        // the resumed purchase would find the phone unverified and open this dialog again.
        m_entitlements.phoneVerified = true;
        m_phoneVerifiedHere = true;
        const bool signedIn = m_services.session && m_services.session->isLoggedIn();
        if (signedIn && m_services.apiClient && m_settings) {
            withAccessToken([api = m_services.apiClient](const QString &token) {
                api->fetchMe(token);
                api->fetchEntitlements(token);
            });
        }
        syncCheckoutControls();
        if (m_resumePurchaseAfterVerify) {
            // Cleared before the timer starts, so one verification resumes the purchase once. The
            // timer call is bound to the page and is dropped if the page is destroyed within the
            // 400 ms.
            m_resumePurchaseAfterVerify = false;
            QTimer::singleShot(400, this, &SettingsPage::buySelectedPlan);
        }
    });
    // Blocks in its own event loop until the dialog closes, and the dialog then deletes itself, so
    // the pointer must not be used after this call.
    dialog->exec();
}

void SettingsPage::onCheckoutFinished(const CheckoutResult &result)
{
    // Has to be first: openPhoneVerify(true) below can lead back to buySelectedPlan, which does
    // nothing while the busy flag is set.
    setPaymentBusy(false);
    if (!result.ok) {
        // The server has the last word here, even if the page took the phone for verified;
        // verification is then offered again and the purchase resumes after it.
        if (result.errorCode == QLatin1String("phone_verification_required")) {
            m_billingStatus->setText(tr("Verify your mobile number to activate the free plan."));
            openPhoneVerify(true);
        } else if (result.errorCode == QLatin1String("free_already_claimed")) {
            m_billingStatus->setText(tr("The free plan can be claimed only once. Choose a paid plan."));
        } else {
            m_billingStatus->setText(tr("Checkout failed: %1").arg(result.error));
        }
        return;
    }
    if (result.alreadyActive) {
        m_billingStatus->setText(tr("This plan is already active."));
        refreshAfterPayment();
        return;
    }
    // No address is the normal result for a free plan, which is reported as "paid" without a visit
    // to the bank. With any other status the missing address is an error.
    if (result.paymentUrl.isEmpty()) {
        if (result.status == QLatin1String("paid")) {
            m_billingStatus->setText(tr("Plan activated (free)."));
            refreshAfterPayment();
            refreshAiModels();
        } else {
            m_billingStatus->setText(tr("Checkout returned no payment URL."));
        }
        return;
    }
    // The bank page comes from the server: only a web address the client trusts is opened.
    if (!AppSettings::isTrustedApiUrl(result.paymentUrl)) {
        m_billingStatus->setText(tr("Checkout failed: %1").arg(tr("the payment address is not a secure web address.")));
        return;
    }
    // The new payment replaces the one watched before. If a request for payment 7 is still out
    // when 8 begins, the in-flight flag is reset so that 8 can be polled, and the late answer for
    // 7 is dropped by its id in onPaymentFinished.
    m_paymentPollCount = 0;
    m_pendingPaymentId = result.paymentId;
    m_pollInFlight = false;
    m_pollTimer->stop();
    if (result.gatewayMode == QLatin1String("mock"))
        m_billingStatus->setText(tr("Demo payment link opened (#%1). Complete it, then return here.").arg(result.paymentId));
    else
        m_billingStatus->setText(tr("Redirecting to bank gateway (%1)… payment #%2. After paying, return to Vorlex — we "
                                    "will confirm automatically.")
                                     .arg(result.provider.isEmpty() ? tr("payment") : result.provider)
                                     .arg(result.paymentId));
    QDesktopServices::openUrl(QUrl(result.paymentUrl, QUrl::TolerantMode));
    m_checkStatusButton->show();
    m_checkStatusButton->setEnabled(true);
    // Without a positive id there is nothing to ask the server about, so the timer stays stopped.
    if (m_pendingPaymentId > 0)
        m_pollTimer->start(m_pollFirstDelayMs);
}

// Sends one status request, from the timer or from the check button. The answer goes to
// onPaymentFinished, which decides whether another poll follows.
void SettingsPage::pollPaymentStatus()
{
    const bool signedIn = m_services.session && m_services.session->isLoggedIn();
    // One chain per payment: a press while a request is out or a poll is due adds nothing.
    if (m_pendingPaymentId <= 0 || !signedIn || !m_services.apiClient || !m_settings || m_pollInFlight)
        return;
    // A manual check takes the place of the poll that was due, so the two do not both run.
    m_pollTimer->stop();
    m_pollInFlight = true;
    ++m_paymentPollCount;
    // A copy of the id, compared again in the callback, because the token may arrive after another
    // checkout has changed the pending payment.
    const auto payment = m_pendingPaymentId;
    withAccessToken([this, payment](const QString &token) {
        // Given up or replaced while the token was read: no request.
        if (m_pendingPaymentId != payment) {
            m_pollInFlight = false;
            return;
        }
        m_services.apiClient->fetchPayment(token, payment);
    });
}

void SettingsPage::onPaymentFinished(const PaymentStatusResult &result)
{
    // An answer about another payment than the one watched changes nothing.
    if (m_pendingPaymentId <= 0 || (result.paymentId > 0 && result.paymentId != m_pendingPaymentId))
        return;
    // Cleared after the id test, so an answer about another payment does not release the flag
    // while the watched request is still out. An answer without an id, such as 0, is taken to be
    // about the current payment.
    m_pollInFlight = false;
    if (result.ok && result.status == QLatin1String("paid")) {
        // Names what was bought: the plan code if there is one, else the top-up package, else the
        // bare status.
        const QString what = !result.planCode.isEmpty()         ? result.planCode
                             : !result.topupPackageCode.isEmpty() ? result.topupPackageCode
                                                                  : result.status;
        m_billingStatus->setText(tr("Payment confirmed (%1).").arg(what));
        // Reset before the refresh, because syncCheckoutControls shows the check button again for
        // as long as the id is above 0.
        m_pendingPaymentId = 0;
        m_pollTimer->stop();
        m_checkStatusButton->hide();
        refreshAfterPayment();
        refreshAiModels();
        return;
    }
    // After these statuses no further poll is started. Others, such as "pending", go on to the
    // next poll.
    static const QStringList final{QStringLiteral("canceled"), QStringLiteral("failed"), QStringLiteral("expired"),
                                   QStringLiteral("refunded")};
    // A failed request says nothing about the payment itself, so it is not treated as an end and
    // polling continues.
    if (result.ok && final.contains(result.status)) {
        m_billingStatus->setText(tr("Payment %1.").arg(result.status));
        m_pendingPaymentId = 0;
        m_pollTimer->stop();
        m_checkStatusButton->hide();
        refreshBillingHistory();
        return;
    }
    // The count goes up before each request, so the 39th answer still arms the timer and the 40th
    // ends the automatic polling. The pending id is kept, so the check button still works: a press
    // sends request 41, whose answer stops here again unless the payment is settled.
    if (m_paymentPollCount > 39) {
        if (result.ok)
            m_billingStatus->setText(tr("Waiting for payment… refresh plans after paying in browser."));
        return;
    }
    // A timer that is already running keeps its remaining time; starting it again would push the
    // next poll back.
    if (!m_pollTimer->isActive())
        m_pollTimer->start(m_pollNextDelayMs);
}
