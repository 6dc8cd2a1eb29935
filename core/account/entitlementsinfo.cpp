#include "core/account/entitlementsinfo.h"

#include "core/account/apireply.h"

#include <QJsonArray>
#include <QTimeZone>

#include <algorithm>

namespace {

QString text(const QJsonObject &o, const char *key)
{
    return o.value(QLatin1String(key)).toString();
}

// A JSON number only: a number sent as a string reads as 0 here.
double number(const QJsonObject &o, const char *key)
{
    return o.value(QLatin1String(key)).toDouble(0);
}

QJsonArray toArray(const QStringList &list)
{
    return QJsonArray::fromStringList(list);
}

QString isoText(const QDateTime &when)
{
    return when.toUTC().toString(Qt::ISODateWithMs);
}

} // namespace

EntitlementsInfo EntitlementsInfo::fromJson(const QJsonObject &o)
{
    EntitlementsInfo info;
    info.ok = true;
    info.signedIn = o.value(QLatin1String("signed_in")).toBool(true);
    info.planCode = text(o, "plan_code");
    info.planTitle = text(o, "plan_title");
    info.status = text(o, "status");
    info.includedCredits = o.value(QLatin1String("included_credits")).toInt(0);
    info.usedCredits = number(o, "used_credits");
    info.remainingCredits = number(o, "remaining_credits");
    info.walletBalanceCredits = number(o, "wallet_balance_credits");
    info.spendableCredits = number(o, "spendable_credits");
    info.requestCount = o.value(QLatin1String("request_count")).toInt(0);
    info.renewalDueSoon = o.value(QLatin1String("renewal_due_soon")).toBool(false);
    info.daysUntilRenewal = o.value(QLatin1String("days_until_renewal")).toInt(-1);
    info.renewalMessage = text(o, "renewal_message");
    info.currentPeriodStart = parseIsoDate(o.value(QLatin1String("current_period_start")));
    if (!info.currentPeriodStart.isValid())
        info.currentPeriodStart = parseIsoDate(o.value(QLatin1String("period_start")));
    info.currentPeriodEnd = parseIsoDate(o.value(QLatin1String("current_period_end")));
    if (!info.currentPeriodEnd.isValid())
        info.currentPeriodEnd = parseIsoDate(o.value(QLatin1String("period_end")));
    info.allowedModels = ApiReply::toTextList(o.value(QLatin1String("allowed_models")));
    info.features = ApiReply::toTextList(o.value(QLatin1String("features")));
    info.phone = text(o, "phone");
    info.phoneVerified = o.value(QLatin1String("phone_verified")).toBool(false);
    info.freeClaimed = o.value(QLatin1String("free_claimed")).toBool(false);
    info.freeClaimAvailable = o.value(QLatin1String("free_claim_available")).toBool(false);
    if (info.spendableCredits <= 0)
        info.spendableCredits = info.remainingCredits + info.walletBalanceCredits;
    return info;
}

QJsonObject EntitlementsInfo::toJson() const
{
    QJsonObject o{
        {QStringLiteral("signed_in"), signedIn},
        {QStringLiteral("plan_code"), planCode},
        {QStringLiteral("plan_title"), planTitle},
        {QStringLiteral("status"), status},
        {QStringLiteral("included_credits"), includedCredits},
        {QStringLiteral("used_credits"), usedCredits},
        {QStringLiteral("remaining_credits"), remainingCredits},
        {QStringLiteral("wallet_balance_credits"), walletBalanceCredits},
        {QStringLiteral("spendable_credits"), spendableCredits},
        {QStringLiteral("request_count"), requestCount},
        {QStringLiteral("renewal_due_soon"), renewalDueSoon},
        {QStringLiteral("days_until_renewal"), daysUntilRenewal},
        {QStringLiteral("renewal_message"), renewalMessage},
        {QStringLiteral("allowed_models"), toArray(allowedModels)},
        {QStringLiteral("features"), toArray(features)},
        {QStringLiteral("phone"), phone},
        {QStringLiteral("phone_verified"), phoneVerified},
        {QStringLiteral("free_claimed"), freeClaimed},
        {QStringLiteral("free_claim_available"), freeClaimAvailable},
    };
    if (currentPeriodStart.isValid())
        o.insert(QStringLiteral("current_period_start"), isoText(currentPeriodStart));
    if (currentPeriodEnd.isValid())
        o.insert(QStringLiteral("current_period_end"), isoText(currentPeriodEnd));
    return o;
}

QDateTime EntitlementsInfo::parseIsoDate(const QJsonValue &value)
{
    const QString raw = value.toString().trimmed();
    if (raw.isEmpty())
        return {};
    QDateTime when = QDateTime::fromString(raw, Qt::ISODateWithMs);
    if (!when.isValid())
        when = QDateTime::fromString(raw, Qt::ISODate);
    if (!when.isValid())
        return {};
    if (when.timeSpec() == Qt::LocalTime)
        when.setTimeZone(QTimeZone::utc());
    return when.toUTC();
}

double EntitlementsInfo::percentRemaining() const
{
    if (includedCredits <= 0)
        return 0;
    const double left = std::min(remainingCredits, double(includedCredits));
    if (!(left > 0))
        return 0;
    return std::min(left * 100.0 / includedCredits, 100.0);
}
