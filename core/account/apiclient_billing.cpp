// The billing, entitlement, usage and model catalogue calls of ApiClient: bare
// requests whose answers become the records of billingresult.h,
// entitlementsinfo.h and modelsresult.h.

#include "core/account/apiclient.h"

#include "core/account/apireply.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

#include <algorithm>

namespace {

QString text(const QJsonObject &o, const char *key)
{
    return o.value(QLatin1String(key)).toString();
}

// A JSON number with no fractional part that fits 32 bits, else the fallback.
int integer(const QJsonObject &o, const char *key, int fallback = 0)
{
    return o.value(QLatin1String(key)).toInt(fallback);
}

int truncated(const QJsonObject &o, const char *key)
{
    return ApiReply::toTruncatedInt(o.value(QLatin1String(key)));
}

qint64 truncated64(const QJsonObject &o, const char *key)
{
    return ApiReply::toTruncatedInt64(o.value(QLatin1String(key)));
}

PlanInfo readPlan(const QJsonObject &o)
{
    PlanInfo plan;
    plan.code = text(o, "code");
    plan.title = text(o, "title");
    plan.description = text(o, "description");
    plan.priceAmount = ApiReply::toDouble(o.value(QLatin1String("price_amount")));
    plan.currency = text(o, "currency");
    plan.billingPeriod = text(o, "billing_period");
    plan.includedCredits = truncated(o, "included_credits");
    plan.features = ApiReply::toTextList(o.value(QLatin1String("features")));
    plan.sortOrder = truncated(o, "sort_order");
    return plan;
}

GatewayInfo readGateway(const QJsonObject &o)
{
    GatewayInfo gateway;
    gateway.id = text(o, "id");
    gateway.title = text(o, "title");
    gateway.description = text(o, "description");
    gateway.mode = text(o, "mode");
    gateway.enabled = o.value(QLatin1String("enabled")).toBool(true);
    gateway.available = o.value(QLatin1String("available")).toBool(true);
    gateway.sortOrder = integer(o, "sort_order", 100);
    return gateway;
}

TopupPackageInfo readPackage(const QJsonObject &o)
{
    TopupPackageInfo package;
    package.code = text(o, "code");
    package.title = text(o, "title");
    package.credits = integer(o, "credits");
    package.amount = truncated64(o, "amount");
    package.currency = text(o, "currency");
    package.description = text(o, "description");
    return package;
}

PaymentStatusResult readPayment(const QJsonObject &o)
{
    PaymentStatusResult payment;
    payment.paymentId = integer(o, "payment_id");
    payment.kind = text(o, "kind");
    payment.planCode = text(o, "plan_code");
    payment.topupPackageCode = text(o, "topup_package_code");
    payment.status = text(o, "status");
    payment.refId = text(o, "ref_id");
    payment.amount = truncated64(o, "amount");
    payment.currency = text(o, "currency");
    payment.description = text(o, "description");
    return payment;
}

InvoiceInfo readInvoice(const QJsonObject &o)
{
    InvoiceInfo invoice;
    invoice.invoiceId = integer(o, "invoice_id");
    invoice.paymentId = integer(o, "payment_id");
    invoice.number = text(o, "number");
    invoice.kind = text(o, "kind");
    invoice.status = text(o, "status");
    invoice.amount = truncated64(o, "amount");
    invoice.currency = text(o, "currency");
    invoice.title = text(o, "title");
    invoice.refId = text(o, "ref_id");
    invoice.paidAt = text(o, "paid_at");
    return invoice;
}

ModelInfo readModel(const QJsonObject &o)
{
    return {text(o, "id"), text(o, "display_name"), text(o, "description"), text(o, "byok_provider")};
}

enum class Started { Checkout, Topup, Invoice };

void readCheckout(CheckoutResult &r, const QJsonObject &o, Started how)
{
    r.paymentId = how == Started::Invoice ? integer(o, "payment_id") : truncated(o, "payment_id");
    switch (how) {
    case Started::Checkout:
        r.planCode = text(o, "plan_code");
        r.alreadyActive = o.value(QLatin1String("already_active")).toBool(false);
        break;
    case Started::Topup:
        r.planCode = text(o, "topup_package_code");
        break;
    case Started::Invoice:
        r.planCode = text(o, "plan_code");
        if (r.planCode.isEmpty())
            r.planCode = text(o, "topup_package_code");
        break;
    }
    r.amount = truncated64(o, "amount");
    r.currency = text(o, "currency");
    r.provider = text(o, "provider");
    r.status = text(o, "status");
    r.paymentUrl = text(o, "payment_url");
    r.authority = text(o, "authority");
    r.gatewayMode = text(o, "gateway_mode");
}

// Every element becomes a row, in order; one that is not an object gives a
// row of defaults.
template <typename Row, typename Read>
QList<Row> readRows(const QJsonArray &array, Read read)
{
    QList<Row> rows;
    rows.reserve(array.size());
    for (const QJsonValue &element : array)
        rows.append(read(element.toObject()));
    return rows;
}

QJsonObject paymentBody(const char *key, const QString &code, const QString &provider)
{
    QJsonObject body;
    if (key)
        body.insert(QLatin1String(key), code);
    const QString trimmed = provider.trimmed();
    if (!trimmed.isEmpty())
        body.insert(QStringLiteral("provider"), trimmed);
    return body;
}

} // namespace

template <typename Result, typename Fill>
void ApiClient::bareCall(const QString &path, const QString *token, const QJsonObject *body,
                         void (ApiClient::*signal)(const Result &), bool wantArray, const QString &invalidText,
                         Fill fill)
{
    const quint64 round = body ? 0 : ++m_getRounds[path];
    QString refusal;
    QNetworkReply *reply = sendBare(path, token, body, &refusal);
    if (!reply) {
        Result refused;
        refused.error = refusal;
        emit(this->*signal)(refused);
        return;
    }
    watch(reply, token != nullptr, [this, signal, wantArray, invalidText, fill, path, round](const ApiReply::Answer &answer) {
        if (round && m_getRounds.value(path) != round)
            return;
        Result result;
        result.httpStatus = answer.status;
        const QJsonDocument &doc = answer.doc;
        if (answer.unreachable()) {
            result.error = answer.unreachableText(tr("Unable to reach the server."));
        } else if (!ApiReply::isSuccess(result.httpStatus)) {
            result.error = extractErrorMessage(doc, result.httpStatus);
            if constexpr (requires { result.errorCode; })
                result.errorCode = extractErrorCode(doc);
        } else {
            if (wantArray ? doc.isArray() : doc.isObject()) {
                fill(result, doc);
                result.ok = true;
            } else {
                result.error = invalidText;
            }
        }
        emit(this->*signal)(result);
    });
}

void ApiClient::fetchPlans()
{
    bareCall(QStringLiteral("/api/v1/billing/plans"), nullptr, nullptr, &ApiClient::plansFinished, true,
             tr("Invalid plans response."),
             [](PlansResult &r, const QJsonDocument &doc) { r.plans = readRows<PlanInfo>(doc.array(), readPlan); });
}

void ApiClient::fetchGateways()
{
    bareCall(QStringLiteral("/api/v1/billing/gateways"), nullptr, nullptr, &ApiClient::gatewaysFinished, true,
             tr("Invalid payment gateways response."), [](GatewaysResult &r, const QJsonDocument &doc) {
                 r.gateways = readRows<GatewayInfo>(doc.array(), readGateway);
             });
}

void ApiClient::fetchWalletPackages(const QString &token)
{
    Q_UNUSED(token)
    bareCall(QStringLiteral("/api/v1/billing/wallet/packages"), nullptr, nullptr, &ApiClient::walletPackagesFinished,
             true, tr("Invalid top-up packages response."), [](TopupPackagesResult &r, const QJsonDocument &doc) {
                 r.packages = readRows<TopupPackageInfo>(doc.array(), readPackage);
             });
}

void ApiClient::createCheckout(const QString &token, const QString &planCode, const QString &provider)
{
    const QJsonObject body = paymentBody("plan_code", planCode, provider);
    bareCall(QStringLiteral("/api/v1/billing/checkout"), &token, &body, &ApiClient::checkoutFinished, false,
             tr("Invalid checkout response."), [](CheckoutResult &r, const QJsonDocument &doc) {
                 readCheckout(r, doc.object(), Started::Checkout);
             });
}

void ApiClient::createWalletTopup(const QString &token, const QString &packageCode, const QString &provider)
{
    const QJsonObject body = paymentBody("package_code", packageCode, provider);
    bareCall(QStringLiteral("/api/v1/billing/wallet/topup"), &token, &body, &ApiClient::checkoutFinished, false,
             tr("Invalid wallet top-up response."), [](CheckoutResult &r, const QJsonDocument &doc) {
                 readCheckout(r, doc.object(), Started::Topup);
             });
}

void ApiClient::payInvoice(const QString &token, int invoiceId, const QString &provider)
{
    const QJsonObject body = paymentBody(nullptr, QString(), provider);
    bareCall(QStringLiteral("/api/v1/billing/invoices/%1/pay").arg(invoiceId), &token, &body,
             &ApiClient::checkoutFinished, false, tr("Invalid invoice payment response."),
             [](CheckoutResult &r, const QJsonDocument &doc) { readCheckout(r, doc.object(), Started::Invoice); });
}

void ApiClient::fetchPayment(const QString &token, int paymentId)
{
    bareCall(QStringLiteral("/api/v1/billing/payments/%1").arg(paymentId), &token, nullptr,
             &ApiClient::paymentFinished, false, tr("Invalid payment response."),
             [](PaymentStatusResult &r, const QJsonDocument &doc) {
                 const int status = r.httpStatus;
                 r = readPayment(doc.object());
                 r.httpStatus = status;
             });
}

void ApiClient::fetchPayments(const QString &token, int limit)
{
    bareCall(QStringLiteral("/api/v1/billing/payments?limit=%1").arg(std::clamp(limit, 1, 100)), &token, nullptr,
             &ApiClient::paymentsFinished, true, tr("Invalid payments response."),
             [](PaymentListResult &r, const QJsonDocument &doc) {
                 r.payments = readRows<PaymentStatusResult>(doc.array(), [](const QJsonObject &o) {
                     PaymentStatusResult row = readPayment(o);
                     row.ok = true;
                     return row;
                 });
             });
}

void ApiClient::fetchInvoices(const QString &token, int limit)
{
    bareCall(QStringLiteral("/api/v1/billing/invoices?limit=%1").arg(std::clamp(limit, 1, 100)), &token, nullptr,
             &ApiClient::invoicesFinished, true, tr("Invalid invoices response."),
             [](InvoiceListResult &r, const QJsonDocument &doc) {
                 r.invoices = readRows<InvoiceInfo>(doc.array(), readInvoice);
             });
}

void ApiClient::fetchEntitlements(const QString &token)
{
    bareCall(QStringLiteral("/api/v1/me/entitlements"), &token, nullptr, &ApiClient::entitlementsFinished, false,
             tr("Invalid entitlements response."), [](EntitlementsInfo &r, const QJsonDocument &doc) {
                 const int status = r.httpStatus;
                 r = EntitlementsInfo::fromJson(doc.object());
                 r.httpStatus = status;
             });
}

void ApiClient::fetchUsage(const QString &token)
{
    bareCall(QStringLiteral("/api/v1/billing/usage"), &token, nullptr, &ApiClient::usageFinished, false,
             tr("Invalid usage response."), [](EntitlementsInfo &r, const QJsonDocument &doc) {
                 const int status = r.httpStatus;
                 r = EntitlementsInfo::fromJson(doc.object());
                 r.httpStatus = status;
             });
}

void ApiClient::fetchModels(const QString &token)
{
    bareCall(QStringLiteral("/api/v1/models"), &token, nullptr, &ApiClient::modelsFinished, true,
             tr("Invalid models response."),
             [](ModelsResult &r, const QJsonDocument &doc) { r.models = readRows<ModelInfo>(doc.array(), readModel); });
}
