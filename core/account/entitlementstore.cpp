/*
 * Holds one account snapshot in m_info and turns it into display texts and a tone. A refresh sends
 * two calls, entitlements and usage, whose replies may come in either order: the first replaces
 * the snapshot and is cached, the second is merged into it. Between refreshes
 * applyOptimisticRemaining adjusts the same snapshot from a turn's own report. The text methods
 * compute from m_info on demand, so a change to it must be followed by changed(). Signing out goes
 * through clear(), which also makes a refresh still waiting for its token void.
 */
#include "core/account/entitlementstore.h"

#include "core/account/apiclient.h"
#include "core/account/sessionmanager.h"
#include "core/settings/appsettings.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QLocale>

#include <chrono>
#include <cmath>
#include <limits>

namespace {
// Compared with <=, so an unforced refresh 7999 ms after the last reply is refused and one at 8000
// ms goes out.
constexpr qint64 kThrottleMs = 7999;
// Compared with >, so returning to the application refreshes from 30000 ms after the last reply
// on.
constexpr qint64 kActivationMs = 29999;
const QString kSep = QStringLiteral(" \u00b7 ");

// A steady clock, because the throttles subtract two readings and a change of the system time must
// not stretch or shrink the gap.
qint64 steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Stops at the largest int, since overflowing a signed int is undefined behaviour.
void countRequest(int &count)
{
    if (count < std::numeric_limits<int>::max())
        ++count;
}
} // namespace

EntitlementStore::EntitlementStore(AppSettings *settings, ApiClient *api, SessionManager *session, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_api(api)
    , m_session(session)
    , m_clock(steadyMs)
{
    // Registered so that signals carrying this type can also be delivered through queued
    // connections.
    qRegisterMetaType<EntitlementsInfo>();
    if (m_session)
        connect(m_session, &SessionManager::authStateChanged, this, &EntitlementStore::onAuthStateChanged);
    if (m_api) {
        connect(m_api, &ApiClient::entitlementsFinished, this, &EntitlementStore::onEntitlementsFinished);
        connect(m_api, &ApiClient::usageFinished, this, &EntitlementStore::onUsageFinished);
    }
    if (m_settings)
        connect(m_settings, &AppSettings::preferenceChanged, this, &EntitlementStore::onPreferenceChanged);
    if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(gui, &QGuiApplication::applicationStateChanged, this, &EntitlementStore::onApplicationStateChanged);

    // With nobody signed in the cache is not even read, so figures left from an earlier session
    // are not shown.
    if (!signedIn())
        return;
    const QByteArray cached = m_settings ? m_settings->cachedEntitlementsJson() : QByteArray();
    const QJsonDocument doc = QJsonDocument::fromJson(cached);
    if (!cached.isEmpty() && doc.isObject()) {
        m_info = EntitlementsInfo::fromJson(doc.object());
        // Set by hand, so that hasData() accepts the cached figures whatever the stored JSON says
        // about these two flags.
        m_info.ok = true;
        m_info.signedIn = true;
    }
    // The cached figures only bridge the time until this answers. m_lastReplyAt is still -1 here,
    // so they do not count as a reply for the throttle.
    refresh(true);
}

void EntitlementStore::setClock(std::function<qint64()> clock)
{
    // An empty function restores the steady clock, so m_clock can be called without a check.
    m_clock = clock ? std::move(clock) : std::function<qint64()>(steadyMs);
}

bool EntitlementStore::signedIn() const
{
    return m_session && m_session->isLoggedIn();
}

qint64 EntitlementStore::sinceLastReply() const
{
    return m_lastReplyAt < 0 ? -1 : m_clock() - m_lastReplyAt;
}

void EntitlementStore::refresh(bool force)
{
    if (!signedIn()) {
        clear();
        return;
    }
    // A forced call passes even while replies are awaited: after a new sign-in the figures must be
    // asked for again with that session's token.
    if (m_refreshInFlight && !force)
        return;
    // The throttle needs a past reply and figures on show. After a failed first load m_info.ok is
    // false, so the next call may retry at once.
    if (!m_refreshInFlight && !force && m_lastReplyAt >= 0 && sinceLastReply() <= kThrottleMs && m_info.ok)
        return;
    // Leaves before the in-flight mark is set; with no call sent, no reply would ever lower it
    // again.
    if (!m_api || !m_settings)
        return;
    m_refreshInFlight = true;
    // One for the entitlements call and one for the usage call; noteReply() counts them down.
    m_pendingReplies = 2;
    // The token from the session's memory once the stored session is read,
    // never the keyring. A later refresh or a sign-out meanwhile makes this
    // one moot; sent at once, the calls carry the session in force.
    const quint64 round = ++m_refreshRound;
    // The callback may run after another refresh() or a clear(). Both raise m_refreshRound, so a
    // callback holding round 3 while the member is at 4 sends nothing.
    m_session->whenSessionLoaded(this, [this, round] {
        if (round != m_refreshRound || !signedIn())
            return;
        const QString token = m_session->accessToken();
        // Logged in but without a token means no figures can be fetched, so the old ones are
        // dropped and the in-flight mark is lowered with them.
        if (token.isEmpty()) {
            clear();
            return;
        }
        m_api->fetchEntitlements(token);
        m_api->fetchUsage(token);
    });
}

void EntitlementStore::clear()
{
    // Taken before the reset. A shown error counts as content too, so readers re-read when it goes
    // away, while clearing an empty store stays silent.
    const bool hadContent = m_info.ok || !m_info.error.isEmpty();
    m_info = EntitlementsInfo();
    ++m_refreshRound;
    m_refreshInFlight = false;
    m_pendingReplies = 0;
    // Forgets the last reply, so the throttle cannot hold back the first refresh of the next
    // session.
    m_lastReplyAt = -1;
    if (m_settings)
        m_settings->clearCachedEntitlements();
    if (hadContent)
        emit changed();
}

// Called for successful and failed replies alike. The first of two replies lowers the count from 2
// to 1 and changes nothing else; the second ends the refresh and starts the throttle time.
void EntitlementStore::noteReply()
{
    if (m_pendingReplies > 0)
        --m_pendingReplies;
    if (m_pendingReplies <= 0) {
        m_refreshInFlight = false;
        m_lastReplyAt = m_clock();
    }
}

void EntitlementStore::onEntitlementsFinished(const EntitlementsInfo &reply)
{
    // An answer to a request of a session that has ended since: taking it
    // would show (and cache) the old account's figures to the next one.
    if (!signedIn())
        return;
    // Counted before looking at the outcome, otherwise a failed reply would leave the refresh in
    // flight and block unforced ones.
    noteReply();
    if (reply.ok) {
        // The usage reply may have filled in these three already. They are saved because the
        // assignment below replaces the whole snapshot.
        const int previousCount = m_info.requestCount;
        const QDateTime previousStart = m_info.currentPeriodStart;
        const QDateTime previousEnd = m_info.currentPeriodEnd;
        m_info = reply;
        // A reply with count 0 after a known count of 12 keeps the 12; the period dates are kept
        // in the same way when the reply has none.
        if (m_info.requestCount < 1 && previousCount > 0)
            m_info.requestCount = previousCount;
        if (!m_info.currentPeriodStart.isValid())
            m_info.currentPeriodStart = previousStart;
        if (!m_info.currentPeriodEnd.isValid())
            m_info.currentPeriodEnd = previousEnd;
        if (m_settings)
            m_settings->setCachedEntitlementsJson(QJsonDocument(m_info.toJson()).toJson(QJsonDocument::Compact));
        emit changed();
        return;
    }
    // A failed refresh never replaces figures that are shown.
    if (m_info.ok)
        return;
    // Nothing was shown, so the failed reply is taken over for its error text.
    m_info = reply;
    m_info.ok = false;
    emit changed();
}

void EntitlementStore::onUsageFinished(const EntitlementsInfo &reply)
{
    if (!signedIn())
        return;
    // A failed usage call still counts as answered, but its error is not shown; only the
    // entitlements reply brings one.
    noteReply();
    if (!reply.ok)
        return;
    mergeUsage(reply);
    emit changed();
}

void EntitlementStore::mergeUsage(const EntitlementsInfo &reply)
{
    // With no figures yet the usage reply becomes the whole snapshot. An entitlements reply that
    // comes later replaces it.
    if (!m_info.ok) {
        m_info = reply;
        m_info.signedIn = true;
        return;
    }
    m_info.usedCredits = reply.usedCredits;
    m_info.remainingCredits = reply.remainingCredits;
    m_info.walletBalanceCredits = reply.walletBalanceCredits;
    // Without a spendable figure the sum stands in: 40 credits remaining and 10 in the wallet give
    // 50.
    m_info.spendableCredits =
        reply.spendableCredits > 0 ? reply.spendableCredits : reply.remainingCredits + reply.walletBalanceCredits;
    // From here on zero, empty or invalid means the reply did not say, and the known value stays.
    // The credit amounts above are taken even when 0, as 0 is a real balance.
    if (reply.includedCredits > 0)
        m_info.includedCredits = reply.includedCredits;
    if (!reply.planCode.isEmpty())
        m_info.planCode = reply.planCode;
    if (reply.currentPeriodStart.isValid())
        m_info.currentPeriodStart = reply.currentPeriodStart;
    if (reply.currentPeriodEnd.isValid())
        m_info.currentPeriodEnd = reply.currentPeriodEnd;
    if (reply.requestCount > 0)
        m_info.requestCount = reply.requestCount;
}

void EntitlementStore::applyOptimisticRemaining(double remaining, double spent)
{
    // Without a plan there is no base to adjust, and a late turn report after clear() must not
    // bring figures back.
    if (!hasPlan())
        return;
    // A turn that reported nothing usable counts as no report.
    if (!std::isfinite(remaining))
        remaining = -1;
    if (!std::isfinite(spent))
        spent = 0;
    // The turn's own estimate wins over arithmetic on `spent`. With 1000 included and 750
    // remaining, used becomes 250; a remaining amount above the included one gives 0, not a
    // negative.
    if (remaining >= 0) {
        m_info.remainingCredits = remaining;
        if (m_info.includedCredits > 0) {
            m_info.usedCredits = std::max(m_info.includedCredits - remaining, 0.0);
            if (spent > 0)
                countRequest(m_info.requestCount);
        } else if (spent > 0) {
            m_info.usedCredits += spent;
            countRequest(m_info.requestCount);
        }
        emit changed();
        return;
    }
    if (spent <= 0)
        return;
    // Only the cost is known: 250 used of 1000 and 10 spent give 260 used and 740 remaining, never
    // below 0.
    m_info.usedCredits += spent;
    m_info.remainingCredits = std::max(m_info.includedCredits - m_info.usedCredits, 0.0);
    countRequest(m_info.requestCount);
    emit changed();
}

void EntitlementStore::onAuthStateChanged(bool nowSignedIn)
{
    if (nowSignedIn)
        refresh(true);
    else
        clear();
}

void EntitlementStore::onApplicationStateChanged(Qt::ApplicationState state)
{
    if (state != Qt::ApplicationActive || !signedIn())
        return;
    // -1 means no refresh has completed in this session, so returning to the application asks
    // again; refresh() still ignores the call if one is out.
    const qint64 since = sinceLastReply();
    if (since < 0 || since > kActivationMs)
        refresh(false);
}

void EntitlementStore::onPreferenceChanged(const QString &id)
{
    // No figure moves here, but the on-demand switch is read anew by tone() and onDemandLine(), so
    // readers have to ask again.
    if (id == QLatin1String("on_demand_usage") || id == QLatin1String("monthly_spend_limit_cents"))
        emit changed();
}

bool EntitlementStore::hasData() const
{
    return m_info.ok && m_info.signedIn;
}

bool EntitlementStore::hasPlan() const
{
    return hasData() && !m_info.planCode.trimmed().isEmpty();
}

QString EntitlementStore::planName() const
{
    const QString title = m_info.planTitle.trimmed();
    // Falls back to the plan code, which hasPlan() has already found non-blank for the callers
    // here.
    return title.isEmpty() ? m_info.planCode : title;
}

int EntitlementStore::percentRemaining() const
{
    // Adding 0.5 before cutting off rounds a non-negative share to the nearest whole: 42.5 becomes
    // 43 and 42.4 becomes 42.
    return int(m_info.percentRemaining() + 0.5);
}

bool EntitlementStore::onDemandEnabled() const
{
    return m_settings && m_settings->boolPref(QStringLiteral("on_demand_usage"));
}

bool EntitlementStore::onDemandCanOverage() const
{
    return onDemandEnabled() && m_info.walletBalanceCredits > 0;
}

EntitlementsInfo::Tone EntitlementStore::tone() const
{
    if (!hasData() || m_info.planCode.trimmed().isEmpty())
        return EntitlementsInfo::Neutral;
    if (m_info.remainingCredits > 0) {
        // Credits without an included amount have no share to compute; leaving here also keeps the
        // division below from dividing by zero.
        if (m_info.includedCredits <= 0)
            return EntitlementsInfo::Warning;
        // Capped at the included amount, so 700 left of 500 is 100 percent. 100 left of 500 is
        // exactly 20 and still Ok unless renewal is due; 99 left is 19.8 and gives Warning.
        const double p =
            std::min(double(m_info.includedCredits), m_info.remainingCredits) * 100.0 / m_info.includedCredits;
        if (p >= 20)
            return m_info.renewalDueSoon ? EntitlementsInfo::Warning : EntitlementsInfo::Ok;
        return EntitlementsInfo::Warning;
    }
    // The plan is used up, but the wallet can carry on when on-demand use is switched on, hence a
    // warning and not Exhausted.
    if (m_info.walletBalanceCredits > 0 && onDemandEnabled())
        return EntitlementsInfo::Warning;
    return EntitlementsInfo::Exhausted;
}

QString EntitlementStore::formatCredits(double value)
{
    const QLocale locale;
    double whole = std::round(value);
    // 12.96 is 0.04 from 13 and prints as 13; 12.94 is 0.06 away and prints as 12.9 in a locale
    // with a decimal point.
    if (std::abs(value - whole) < 0.05) {
        if (whole == 0)
            whole = 0; // no "-0"
        return locale.toString(whole, 'f', 0);
    }
    return locale.toString(value, 'f', 1);
}

QString EntitlementStore::walletSuffix() const
{
    // Written as a negated comparison so that a NaN balance also yields no suffix.
    if (!(m_info.walletBalanceCredits > 0))
        return {};
    return tr(" \u00b7 wallet %1").arg(formatCredits(m_info.walletBalanceCredits));
}

QString EntitlementStore::compactChipText() const
{
    if (!signedIn())
        return {};
    if (hasPlan())
        return tr("%1%").arg(percentRemaining());
    return tr("No plan");
}

QString EntitlementStore::accountSummaryText() const
{
    if (!signedIn())
        return {};
    if (!hasPlan())
        return tr("No active plan");
    // One arg() call: a plan name holding "%2" must not take the percentage.
    return tr("%1 \u00b7 %2% remaining").arg(planName(), QString::number(percentRemaining())) + walletSuffix();
}

QString EntitlementStore::remainingLine() const
{
    if (!hasPlan())
        return tr("Subscribe to use cloud AI.");
    // A percentage would only say 0 here, so the wallet amount is shown in its place.
    if (m_info.remainingCredits <= 0 && m_info.walletBalanceCredits > 0)
        return tr("Plan exhausted \u00b7 wallet %1 spendable").arg(formatCredits(m_info.walletBalanceCredits));
    return tr("%1% remaining").arg(percentRemaining());
}

QString EntitlementStore::creditsLine() const
{
    if (!hasPlan())
        return {};
    return tr("%1 / %2 plan credits")
               .arg(formatCredits(m_info.usedCredits), formatCredits(double(m_info.includedCredits)))
        + walletSuffix();
}

QString EntitlementStore::resetLine() const
{
    if (!m_info.currentPeriodEnd.isValid())
        return {};
    // Converted to local time before the date is taken: 23:30 UTC already falls on the next day
    // two hours east.
    return tr("Resets %1").arg(QLocale().toString(m_info.currentPeriodEnd.toLocalTime().date(), QLocale::ShortFormat));
}

QString EntitlementStore::onDemandLine() const
{
    if (!onDemandEnabled())
        return tr("On-demand: off");
    if (!(m_info.walletBalanceCredits > 0))
        return tr("On-demand: on (needs wallet balance)");
    return tr("On-demand: on \u00b7 wallet %1").arg(formatCredits(m_info.walletBalanceCredits));
}

QString EntitlementStore::requestCountLine() const
{
    if (m_info.requestCount <= 0)
        return {};
    return tr("%n request(s) this period", nullptr, m_info.requestCount);
}

QString EntitlementStore::tooltipText() const
{
    QStringList items;
    if (hasPlan())
        items << planName();
    items << remainingLine() << creditsLine() << resetLine() << m_info.renewalMessage;
    // The lines return an empty string when they have nothing to say; removing those keeps the
    // separator from appearing twice in a row.
    items.removeAll(QString());
    return items.join(kSep);
}
