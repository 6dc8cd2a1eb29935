/*
 * Turns a failure's code and message into the text shown to the user, and judges whether the
 * failure may be retried without asking. format first unwraps a JSON error, then settles on one
 * lowercase code, if need be read from the message, and picks the text for that code.
 * isAutoRetryable works on the code and message exactly as passed, without that unwrapping, and
 * lets its reasons against a retry win over its reasons for one. Neither keeps any state between
 * calls.
 */
#include "ui/transcript/chaterrormessages.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace {

// Failures that another try cannot mend: the account, the plan, the model
// choice, the user's own stop or answer.
const QStringList &kNonRetryable()
{
    // Compared by exact match with a trimmed, lowercase code, so new entries must be lowercase.
    // The generic model_http_error is listed too, which means such a failure is not retried even
    // when its message speaks of a timeout.
    static const QStringList codes{
        QStringLiteral("spend_limit"), QStringLiteral("quota_exceeded"), QStringLiteral("payment_pending"),
        QStringLiteral("subscription_expired"), QStringLiteral("subscription_inactive"),
        QStringLiteral("subscription_canceled"), QStringLiteral("plan_required"), QStringLiteral("model_disabled"),
        QStringLiteral("model_not_allowed"), QStringLiteral("model_not_found"), QStringLiteral("model_required"),
        QStringLiteral("auth_required"), QStringLiteral("inactive"), QStringLiteral("byok_removed"),
        QStringLiteral("byok_invalid"), QStringLiteral("byok_provider_mismatch"), QStringLiteral("byok_not_supported"),
        QStringLiteral("cancelled"), QStringLiteral("canceled"), QStringLiteral("permission_requires_ask"),
        QStringLiteral("smart_mode_blocked"), QStringLiteral("permission_denied"), QStringLiteral("mode_blocked"),
        QStringLiteral("model_http_error"), QStringLiteral("session_ended")};
    return codes;
}

// The code a generic failure stands for, read from the upstream wording.
QString codeFromMessage(const QString &m, const QString &code)
{
    // The needles are lowercase because format passes the message in lowercase.
    const auto any = [&m](std::initializer_list<const char *> needles) {
        for (const char *n : needles) {
            if (m.contains(QLatin1String(n)))
                return true;
        }
        return false;
    };
    // The order decides when a message fits several tests: "HTTP 429: spend limit reached" is a
    // spend limit here, not an exhausted quota.
    if (any({"spend limit", "spend_limit"}))
        return QStringLiteral("spend_limit");
    if (any({"quota", "credits are exhausted", "http 429"}))
        return QStringLiteral("quota_exceeded");
    if (any({"http 402"}))
        return QStringLiteral("plan_required");
    if (any({"http 401"}))
        return QStringLiteral("auth_required");
    if (any({"stream failed", "no providers found", "upstream outage"}))
        return QStringLiteral("upstream_unavailable");
    // With no known wording the code stays as it came, empty or generic, and format ends in one of
    // its general texts.
    return code;
}

bool isWordChar(QChar c)
{
    return c.isLetterOrNumber();
}

// Whether `marker` stands in `text` as a word of its own: underscores and
// every other non-alphanumeric character part words, so the parts of a
// snake_case code count; a plural or past ending still counts as the word
// ("timeouts", "overloaded"), a longer word does not ("generate").
bool containsWord(const QString &text, QLatin1String marker)
{
    // Only these exact endings count, so "streaming" matches "stream", while "5023" does not match
    // "502".
    static const QLatin1String endings[] = {QLatin1String("s"), QLatin1String("es"), QLatin1String("ed"),
                                            QLatin1String("ing")};
    // The search goes on one character after a rejected hit, so an early false match does not hide
    // a real one. In "generate rate" the hit at 4 follows a letter and is skipped, and the one at
    // 9 stands alone and counts.
    for (qsizetype at = text.indexOf(marker); at >= 0; at = text.indexOf(marker, at + 1)) {
        if (at > 0 && isWordChar(text.at(at - 1)))
            continue;
        const qsizetype end = at + marker.size();
        qsizetype wordEnd = end;
        while (wordEnd < text.size() && isWordChar(text.at(wordEnd)))
            ++wordEnd;
        if (wordEnd == end)
            return true;
        const QStringView rest = QStringView(text).mid(end, wordEnd - end);
        for (const QLatin1String &ending : endings) {
            if (rest == ending)
                return true;
        }
    }
    return false;
}

} // namespace

QString ChatErrorMessages::format(const QString &code, const QString &message)
{
    // An end of stream of the model service carries its error as JSON: the
    // user reads its words, and its code stands in for a generic one.
    if (message.trimmed().startsWith(QLatin1Char('{'))) {
        // Text that only looks like JSON parses to an empty object; both fields are then empty and
        // the message is handled as plain text below.
        const QJsonObject error =
            QJsonDocument::fromJson(message.trimmed().toUtf8()).object().value(QLatin1String("error")).toObject();
        const QString inner = error.value(QLatin1String("message")).toString();
        const QString innerCode = error.value(QLatin1String("code")).toString();
        if (!inner.isEmpty() || !innerCode.isEmpty()) {
            const QString ours = code.trimmed().toLower();
            // A specific code from the caller is kept, and only an empty or generic one gives way
            // to the code inside the JSON.
            const bool generic = ours.isEmpty() || ours == QLatin1String("model_http_error");
            // The second call treats the inner words like any other message. For instance
            // model_http_error with an inner code rate_limited and the words "slow down" becomes
            // format("rate_limited", "slow down") and ends in the text about too many requests.
            // The recursion ends because each inner message is shorter than the JSON that held it.
            return format(generic && !innerCode.isEmpty() ? innerCode : code, inner);
        }
    }
    QString c = code.trimmed().toLower();
    const QString m = message.trimmed().toLower();
    // The wording is consulted only when the code says nothing: an empty code with "HTTP 402"
    // becomes plan_required, but model_timeout with the same message stays a timeout.
    if (c.isEmpty() || c == QLatin1String("model_http_error"))
        c = codeFromMessage(m, c);
    // Matching uses the lowercase copy; what the user sees keeps its own letter case.
    const QString trimmed = message.trimmed();

    // From here the first match returns. The longer texts say what happened before the line break
    // and what to do after it.
    if (c == QLatin1String("spend_limit"))
        return tr("Personal monthly spend limit reached.\nThis limit is set by you, not by your plan. Open Settings → "
                  "Models → Usage, raise Monthly Limit (cents) or set it to 0 (unlimited), then retry.");
    if (c == QLatin1String("quota_exceeded"))
        return tr("AI credits are exhausted.\nYour plan quota is empty and no prepaid wallet balance is available (or "
                  "On-Demand Usage is off). Upgrade under Account → Plans & Billing, top up the wallet, or enable "
                  "On-Demand with a monthly limit to spend wallet credits.");
    if (c == QLatin1String("payment_pending"))
        return tr("Plan payment is still pending.\nComplete checkout under Account → Plans, then try again.");
    if (c == QLatin1String("subscription_expired") || c == QLatin1String("subscription_inactive"))
        return tr("Your subscription period has ended or billing is past due.\nRenew or settle payment under "
                  "Account → Plans, then retry.");
    if (c == QLatin1String("subscription_canceled"))
        return tr("Your subscription was canceled.\nRenew a plan under Account → Plans to continue using AI.");
    if (c == QLatin1String("plan_required"))
        return tr("An active Vorlex plan is required to use cloud AI.\nChoose a plan under Account → Plans. If you "
                  "already paid, wait for confirmation or reopen Account → Plans.");
    if (c == QLatin1String("model_not_allowed"))
        return tr("This model is not included in your current plan.\nPick another model or upgrade under Account → "
                  "Plans.");
    if (c == QLatin1String("model_disabled"))
        return tr("This model is disabled in your account preferences.\nEnable it under Settings → Models, or clear "
                  "the enabled-models list.");
    if (c == QLatin1String("model_required") || c == QLatin1String("model_not_found"))
        return tr("The selected model is unavailable.\nChoose another model from the chat model picker.");
    if (c == QLatin1String("auth_required") || c == QLatin1String("inactive") || c == QLatin1String("invalid_refresh"))
        return tr("Sign in required.\nOpen Account and sign in to Vorlex, then retry.");
    if (c == QLatin1String("session_ended"))
        return tr("The account this turn started under is no longer signed in.\nThe turn was ended; start it again "
                  "to run it under the account signed in now.");
    if (c == QLatin1String("model_network_error") || c == QLatin1String("offline")
        || c == QLatin1String("network_error"))
        return tr("No internet connection.\nYour account session is still saved locally. Reconnect and retry the "
                  "turn.");
    if (c == QLatin1String("cloud_api_required") || c == QLatin1String("ai_settings_missing"))
        return tr("Cloud API is not configured.\nCheck the Vorlex server URL in settings, then retry.");
    if (c == QLatin1String("upstream_unavailable") || c == QLatin1String("provider_unavailable")
        || c == QLatin1String("provider_misconfigured"))
        return tr("The AI provider is temporarily unavailable.\nWait a moment and retry. If it keeps failing, try "
                  "another model.");
    if (c == QLatin1String("rate_limited") || c == QLatin1String("model_busy"))
        return tr("Too many requests right now.\nWait a few seconds and retry.");
    if (c == QLatin1String("model_timeout") || c == QLatin1String("timeout"))
        return tr("The model request timed out.\nRetry the turn, or try a smaller prompt / different model.");
    if (c == QLatin1String("byok_removed"))
        return tr("Direct OpenAI provider mode is not supported.\nUse Settings → Agents → Bring your own key (proxy "
                  "through Vorlex cloud).");
    // The incoming message is shown bare when there is one, without the prefix the general text at
    // the end would add; the built-in text serves only for an empty message.
    if (c == QLatin1String("byok_invalid") || c == QLatin1String("byok_provider_mismatch")
        || c == QLatin1String("byok_not_supported"))
        return !trimmed.isEmpty() ? trimmed
                                  : tr("Bring-your-own-key could not be used for this model.\nCheck Settings → Agents "
                                       "→ API keys, or pick a cloud model.");
    // Both spellings are accepted, and any message that came along is dropped, since the stop was
    // the user's own.
    if (c == QLatin1String("cancelled") || c == QLatin1String("canceled"))
        return tr("Agent stopped.");
    // The turn paused for the user: there is nothing to report.
    if (c == QLatin1String("permission_requires_ask") || c == QLatin1String("smart_mode_blocked"))
        return QString();
    if (c == QLatin1String("permission_denied"))
        return !trimmed.isEmpty() ? trimmed : tr("The tool was rejected.");

    // Codes without a text of their own end here. The message is preferred to the code, and the
    // code appears only when there is no message: an unknown code "abc" alone gives "Something
    // went wrong (abc)."
    if (!trimmed.isEmpty())
        return tr("Something went wrong: %1").arg(trimmed);
    if (!c.isEmpty())
        return tr("Something went wrong (%1).").arg(c);
    return tr("Something went wrong. Retry the turn, or check Account and Settings.");
}

bool ChatErrorMessages::isAutoRetryable(const QString &code, const QString &message)
{
    const QString c = code.trimmed().toLower();
    // The code is checked before any wording, so a message that mentions a stream or a connection
    // cannot make a lasting failure retryable.
    if (kNonRetryable().contains(c))
        return false;
    // Joining the two lets the words inside a code count as well, as "timeout" in model_timeout.
    // The space keeps the end of the code and the start of the message from running into one word.
    const QString s = (c + QLatin1Char(' ') + message).toLower();
    // Plain substrings on purpose: any sign of a stop or a spent budget rules a retry out.
    for (const char *word : {"cancel", "http 429", "spend limit"}) {
        if (s.contains(QLatin1String(word)))
            return false;
    }
    // Whole words: "generate" or "accurate" say nothing of a rate limit, and
    // a retry would run the turn's tool calls again.
    for (const char *word : {"timeout", "network", "rate", "overload", "unavailable", "connection", "stream", "reset",
                             "eof", "502", "503", "529"}) {
        if (containsWord(s, QLatin1String(word)))
            return true;
    }
    static const QStringList transient{QStringLiteral("upstream_unavailable"), QStringLiteral("model_timeout"),
                                       QStringLiteral("model_busy"), QStringLiteral("rate_limited")};
    // A code such as model_busy holds none of the words above, so with an empty message it is let
    // through by name here.
    return transient.contains(c);
}
