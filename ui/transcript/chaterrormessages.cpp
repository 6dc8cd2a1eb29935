#include "ui/transcript/chaterrormessages.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QStringList>

QString ChatErrorMessages::format(const QString &code, const QString &message)
{
    const QString detail = message.trimmed().isEmpty() ? code.trimmed() : message.trimmed();
    return QCoreApplication::translate("ChatErrorMessages", "Something went wrong: %1").arg(detail);
}

bool ChatErrorMessages::isAutoRetryable(const QString &code, const QString &message)
{
    static const QStringList never{
        QStringLiteral("spend_limit"), QStringLiteral("quota_exceeded"), QStringLiteral("payment_pending"),
        QStringLiteral("subscription_expired"), QStringLiteral("subscription_inactive"),
        QStringLiteral("subscription_canceled"), QStringLiteral("plan_required"), QStringLiteral("model_disabled"),
        QStringLiteral("model_not_allowed"), QStringLiteral("model_not_found"), QStringLiteral("model_required"),
        QStringLiteral("auth_required"), QStringLiteral("inactive"), QStringLiteral("byok_removed"),
        QStringLiteral("byok_invalid"), QStringLiteral("byok_provider_mismatch"), QStringLiteral("byok_not_supported"),
        QStringLiteral("cancelled"), QStringLiteral("canceled"), QStringLiteral("permission_requires_ask"),
        QStringLiteral("smart_mode_blocked"), QStringLiteral("permission_denied"), QStringLiteral("mode_blocked"),
        QStringLiteral("model_http_error")};
    const QString c = code.trimmed().toLower();
    if (never.contains(c))
        return false;
    const QString text = c + QLatin1Char(' ') + message.toLower();
    for (const char *word : {"cancel", "http 429", "spend limit"}) {
        if (text.contains(QLatin1String(word)))
            return false;
    }
    // "rate" as a word of its own: "generate" or "accurate" say nothing of a rate limit.
    static const QRegularExpression rate(QStringLiteral("(?<![a-z])rate(?![a-z])"));
    if (rate.match(text).hasMatch())
        return true;
    for (const char *word : {"timeout", "network", "overload", "unavailable", "connection", "stream", "reset",
                             "eof", "502", "503", "529"}) {
        if (text.contains(QLatin1String(word)))
            return true;
    }
    static const QStringList transient{QStringLiteral("upstream_unavailable"), QStringLiteral("model_timeout"),
                                       QStringLiteral("model_busy"), QStringLiteral("rate_limited")};
    return transient.contains(c);
}
