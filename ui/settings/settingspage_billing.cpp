/*
 * Adds the wallet top-up and payment history cards to the "plans" section and starts payments from
 * them. Requests go out through withAccessToken() to the ApiClient, and the answers come back as
 * signals that redraw the package combo or one of the two lists. m_selectedTopupCode carries the
 * chosen package from the combo to buySelectedTopup(). Top-ups and invoice payments share
 * m_paymentBusy, the gateway choice and the m_billingStatus line, so one payment is started at a
 * time. The gateway combo and the status line are not created here and must exist before a payment
 * is started.
 */
#include "ui/settings/settingspage.h"

#include "core/account/apiclient.h"
#include "core/account/sessionmanager.h"
#include "core/settings/appsettings.h"
#include "ui/settings/billingformat.h"
#include "ui/settings/settingsbuilders.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

using namespace SettingsUi;

namespace {
// Rows drawn per list. refreshBillingHistory() asks for 12, so with a full answer the first 8 are
// shown.
constexpr int kHistoryShown = 8;

// Makes a label owned by its parent. The name becomes the object name, which style sheets can
// select on; the caller still has to add the label to a layout.
QLabel *textLabel(const QString &text, const char *name, QWidget *parent, bool wrap = true)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setWordWrap(wrap);
    // Invoice and payment texts come from the server: never markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Builds one history entry: title and status badge on the first line, details below. The row is a
// child of the list widget but not yet in its layout, so the caller has to add it.
// renderInvoices() relies on the outer layout being a QVBoxLayout when it appends its button.
QWidget *billingRow(QWidget *list, const QString &title, bool wrapTitle, const QString &status, const QString &meta)
{
    auto *row = new QWidget(list);
    row->setObjectName(QStringLiteral("billingRowCard"));
    row->setAttribute(Qt::WA_StyledBackground, true);
    auto *box = new QVBoxLayout(row);
    box->setContentsMargins(12, 10, 12, 10);
    box->setSpacing(4);
    auto *header = new QHBoxLayout;
    header->addWidget(textLabel(title, "settingsPlanTitle", row, wrapTitle), 1);
    QLabel *badge = textLabel(statusLabelFa(status), "billingStatusBadge", row, false);
    // Lower-cased so that "Paid" and "paid" match the same style rule. Qt does not re-evaluate a
    // style sheet when a dynamic property changes, hence the repolish() that follows.
    badge->setProperty("status", status.toLower());
    repolish(badge);
    header->addWidget(badge, 0, Qt::AlignRight);
    box->addLayout(header);
    box->addWidget(textLabel(meta, "settingsPlanMeta", row));
    return row;
}
} // namespace

// Creates both cards with empty texts and lets the retranslate callback fill in the fixed ones.
// The hint, the packages and the rows are set by the render methods, so those texts are translated
// when they are drawn.
void SettingsPage::buildBilling()
{
    Section &s = section(QStringLiteral("plans"));
    QWidget *wallet = makeCard(s.page);
    auto *walletBox = qobject_cast<QVBoxLayout *>(wallet->layout());
    auto *walletTitle = textLabel(QString(), "settingsPlanTitle", wallet, false);
    m_topupHint = textLabel(QString(), "mutedLabel", wallet);
    m_topupCombo = new QComboBox(wallet);
    m_topupButton = new QPushButton(wallet);
    m_topupButton->setObjectName(QStringLiteral("primaryButton"));
    m_topupButton->setCursor(Qt::PointingHandCursor);
    m_topupButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    walletBox->addWidget(walletTitle);
    walletBox->addWidget(m_topupHint);
    walletBox->addWidget(m_topupCombo);
    walletBox->addWidget(m_topupButton, 0, Qt::AlignLeft);
    s.body->addWidget(wallet);

    QWidget *history = makeCard(s.page);
    auto *historyBox = qobject_cast<QVBoxLayout *>(history->layout());
    auto *historyTitle = textLabel(QString(), "settingsPlanTitle", history, false);
    auto *invoicesLabel = textLabel(QString(), "settingsFieldLabel", history, false);
    auto *paymentsLabel = textLabel(QString(), "settingsFieldLabel", history, false);
    // Each list gets its own container, so that a redraw can clear all its rows without touching
    // the headings around it.
    const auto list = [history](const char *name) {
        auto *w = new QWidget(history);
        w->setObjectName(QLatin1String(name));
        auto *box = new QVBoxLayout(w);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(8);
        return w;
    };
    m_invoicesList = list("settingsInvoicesList");
    m_paymentsList = list("settingsPaymentsList");
    historyBox->addWidget(historyTitle);
    historyBox->addWidget(invoicesLabel);
    historyBox->addWidget(m_invoicesList);
    historyBox->addWidget(paymentsLabel);
    historyBox->addWidget(m_paymentsList);
    s.body->addWidget(history);

    onRetranslate([=, this] {
        walletTitle->setText(tr("Wallet top-up"));
        m_topupButton->setText(tr("Top up wallet"));
        historyTitle->setText(tr("Invoices & payments"));
        invoicesLabel->setText(tr("Invoices"));
        paymentsLabel->setText(tr("Payment history"));
    });
    connect(m_topupButton, &QPushButton::clicked, this, &SettingsPage::buySelectedTopup);
    // Keeps the chosen code in step with the combo. Index -1, when nothing is selected, gives an
    // empty code, which buySelectedTopup() refuses.
    connect(m_topupCombo, &QComboBox::currentIndexChanged, this, [this](int index) {
        m_selectedTopupCode = index >= 0 ? m_topupCombo->itemData(index).toString() : QString();
        updateCheckoutSummary();
    });
    // Without an API client the cards are still built, but no answers are connected and the lists
    // stay empty.
    if (ApiClient *api = m_services.apiClient) {
        connect(api, &ApiClient::walletPackagesFinished, this, &SettingsPage::renderTopupPackages);
        connect(api, &ApiClient::invoicesFinished, this, &SettingsPage::renderInvoices);
        connect(api, &ApiClient::paymentsFinished, this, &SettingsPage::renderPayments);
    }
}

// Requests payments and invoices with one token. The two answers arrive separately and each
// redraws its own list, so neither render method may count on the other having run. When signed
// out it returns without touching the lists; showHistorySignedOut() puts the sign-in notes there.
void SettingsPage::refreshBillingHistory()
{
    const bool signedIn = m_services.session && m_services.session->isLoggedIn();
    if (!signedIn || !m_services.apiClient || !m_settings)
        return;
    withAccessToken([api = m_services.apiClient](const QString &token) {
        api->fetchPayments(token, 12);
        api->fetchInvoices(token, 12);
    });
}

// Replaces both lists with a sign-in note. The two lists are built together, so checking one
// covers both. Clearing first keeps repeated calls from stacking up notes.
void SettingsPage::showHistorySignedOut()
{
    if (!m_invoicesList)
        return;
    clearLayout(m_paymentsList->layout());
    clearLayout(m_invoicesList->layout());
    m_paymentsList->layout()->addWidget(textLabel(tr("Sign in to view payments."), "mutedLabel", m_paymentsList));
    m_invoicesList->layout()->addWidget(textLabel(tr("Sign in to view invoices."), "mutedLabel", m_invoicesList));
}

// Refills the combo while keeping the user's choice where possible. If the remembered code is now
// at index 1, that entry is selected; if it is gone, the first package is. A failed request and an
// empty package list end in the same placeholder entry.
void SettingsPage::renderTopupPackages(const TopupPackagesResult &result)
{
    if (!m_topupCombo)
        return;
    const QString remembered = m_selectedTopupCode;
    {
        // clear(), addItem() and setCurrentIndex() would each emit currentIndexChanged, and the
        // handler would change the selected code and update the summary halfway through the
        // refill.
        const QSignalBlocker quiet(m_topupCombo);
        m_topupCombo->clear();
        if (result.ok && !result.packages.isEmpty()) {
            m_topupHint->setText(tr("Pick a package, confirm the gateway above, then top up. Credits are added after the "
                                    "bank confirms payment."));
            for (const TopupPackageInfo &package : result.packages)
                m_topupCombo->addItem(tr("%1 — %2 credits — %3")
                                          .arg(package.title)
                                          .arg(package.credits)
                                          .arg(formatTomanAmount(package.amount, package.currency)),
                                      package.code);
            const int index =
                m_topupCombo->findData(remembered, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
            m_topupCombo->setCurrentIndex(index >= 0 ? index : 0);
        } else {
            // The empty code behind this entry makes buySelectedTopup() stop with a message
            // instead of sending a request.
            m_topupCombo->addItem(tr("No top-up packages"), QString());
            m_topupHint->setText(tr("No wallet packages are available right now."));
        }
    }
    // The signal was blocked during the refill, so the handler's two steps are done here by hand,
    // once, with the final selection.
    m_selectedTopupCode = m_topupCombo->currentData().toString();
    updateCheckoutSummary();
}

// Checks the preconditions in turn and then asks for the top-up. A missing service or a payment in
// progress returns silently; the other cases explain themselves in the status line.
void SettingsPage::buySelectedTopup()
{
    if (!m_services.apiClient || !m_settings || m_paymentBusy)
        return;
    if (!(m_services.session && m_services.session->isLoggedIn())) {
        m_billingStatus->setText(tr("Sign in to top up your wallet."));
        return;
    }
    if (m_selectedTopupCode.isEmpty()) {
        m_billingStatus->setText(tr("Select a wallet top-up package first."));
        return;
    }
    // Stops when there is neither a selected gateway nor any entry in the combo. An empty id with
    // entries present is passed on with the request.
    if (selectedGatewayId().isEmpty() && m_gatewayCombo->count() == 0) {
        m_billingStatus->setText(tr("No payment gateway is available right now."));
        return;
    }
    // Set before the token is requested, so a second click during the wait ends at the
    // m_paymentBusy check.
    setPaymentBusy(true);
    m_billingStatus->setText(tr("Starting wallet top-up…"));
    // Package and gateway are copied now, so changing either combo while the token is on its way
    // does not alter this order.
    withAccessToken([api = m_services.apiClient, package = m_selectedTopupCode,
                     gateway = selectedGatewayId()](const QString &token) {
        api->createWalletTopup(token, package, gateway);
    });
}

// Redraws the invoice list. The old rows are cleared before the result is checked, so after a
// failure the list shows the error and not outdated invoices.
void SettingsPage::renderInvoices(const InvoiceListResult &result)
{
    if (!m_invoicesList)
        return;
    QLayout *list = m_invoicesList->layout();
    clearLayout(list);
    if (!result.ok) {
        list->addWidget(textLabel(tr("Invoices unavailable: %1").arg(result.error), "mutedLabel", m_invoicesList));
        return;
    }
    if (result.invoices.isEmpty()) {
        list->addWidget(textLabel(tr("No invoices yet."), "mutedLabel", m_invoicesList));
        return;
    }
    // Statuses that get a pay button. They are compared in lower case, so "Open" counts too; any
    // other status gives a plain row.
    static const QStringList payable{QStringLiteral("open"), QStringLiteral("pending"), QStringLiteral("unpaid"),
                                     QStringLiteral("processing")};
    for (const InvoiceInfo &invoice : result.invoices.mid(0, kHistoryShown)) {
        // The amount always comes first, and empty parts are skipped so that no stray separators
        // appear. The first 10 characters of an ISO date-time are its date, so the time of day is
        // cut off.
        QStringList meta{formatTomanAmount(invoice.amount, invoice.currency)};
        if (!invoice.kind.isEmpty())
            meta << invoice.kind;
        if (!invoice.refId.isEmpty())
            meta << tr("Ref %1").arg(invoice.refId);
        if (!invoice.paidAt.isEmpty())
            meta << invoice.paidAt.left(10);
        const QString title =
            invoice.title.isEmpty() ? invoice.number : QStringLiteral("%1 · %2").arg(invoice.number, invoice.title);
        QWidget *row = billingRow(m_invoicesList, title, true, invoice.status, meta.join(QStringLiteral(" · ")));
        if (payable.contains(invoice.status.toLower())) {
            auto *pay = new QPushButton(tr("Pay invoice"), row);
            pay->setObjectName(QStringLiteral("primaryButton"));
            pay->setCursor(Qt::PointingHandCursor);
            pay->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
            pay->setProperty("payAllowed", true);
            // A list redrawn while a payment is starting gets its buttons disabled from the
            // outset.
            pay->setEnabled(!m_paymentBusy);
            // The click comes after the loop has ended, so the lambda keeps its own copy of the id
            // and no reference into the result.
            const int id = invoice.invoiceId;
            connect(pay, &QPushButton::clicked, this, [this, id] { payOpenInvoice(id); });
            qobject_cast<QVBoxLayout *>(row->layout())->addWidget(pay, 0, Qt::AlignLeft);
        }
        list->addWidget(row);
    }
}

// Follows the same steps as buySelectedTopup(), with an invoice id in place of a package code. Ids
// start at 1 here: 0 or a negative number is turned away before the payment is marked busy.
void SettingsPage::payOpenInvoice(int invoiceId)
{
    if (!m_services.apiClient || !m_settings || m_paymentBusy)
        return;
    if (!(m_services.session && m_services.session->isLoggedIn())) {
        m_billingStatus->setText(tr("Sign in to pay an invoice."));
        return;
    }
    if (invoiceId < 1) {
        m_billingStatus->setText(tr("That invoice cannot be paid."));
        return;
    }
    if (selectedGatewayId().isEmpty() && m_gatewayCombo->count() == 0) {
        m_billingStatus->setText(tr("No payment gateway is available right now."));
        return;
    }
    setPaymentBusy(true);
    m_billingStatus->setText(tr("Opening invoice payment…"));
    withAccessToken([api = m_services.apiClient, invoiceId, gateway = selectedGatewayId()](const QString &token) {
        api->payInvoice(token, invoiceId, gateway);
    });
}

// Redraws the payment list in the same way as the invoices, but without buttons, since these rows
// are a record.
void SettingsPage::renderPayments(const PaymentListResult &result)
{
    if (!m_paymentsList)
        return;
    QLayout *list = m_paymentsList->layout();
    clearLayout(list);
    if (!result.ok) {
        list->addWidget(textLabel(tr("Payments unavailable: %1").arg(result.error), "mutedLabel", m_paymentsList));
        return;
    }
    if (result.payments.isEmpty()) {
        list->addWidget(textLabel(tr("No payments yet."), "mutedLabel", m_paymentsList));
        return;
    }
    for (const PaymentStatusResult &payment : result.payments.mid(0, kHistoryShown)) {
        // The first filled value wins: plan code, then package code, then kind. Payment 7 with
        // plan code "basic" is titled "#7 · basic"; with all three empty it becomes "#7 ·
        // payment".
        const QString what = !payment.planCode.isEmpty()         ? payment.planCode
                             : !payment.topupPackageCode.isEmpty() ? payment.topupPackageCode
                             : !payment.kind.isEmpty()             ? payment.kind
                                                                   : QStringLiteral("payment");
        QStringList meta{formatTomanAmount(payment.amount, payment.currency)};
        if (!payment.refId.isEmpty())
            meta << tr("Ref %1").arg(payment.refId);
        if (!payment.description.isEmpty())
            meta << payment.description;
        list->addWidget(billingRow(m_paymentsList, QStringLiteral("#%1 · %2").arg(payment.paymentId).arg(what), false,
                                   payment.status, meta.join(QStringLiteral(" · "))));
    }
}
