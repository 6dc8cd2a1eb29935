#pragma once

#include "core/account/entitlementsinfo.h"

#include <QObject>
#include <QString>

#include <functional>

class ApiClient;
class AppSettings;
class SessionManager;

// The signed-in account's plan, credit and usage figures for display: shown
// from the settings cache at start, refreshed from the backend (throttled;
// forced at sign-in), lowered at once after a turn reports its cost, and
// turned into short texts and one tone. Every reader re-reads it on changed().
class EntitlementStore final : public QObject {
    Q_OBJECT
public:
    EntitlementStore(AppSettings *settings, ApiClient *api, SessionManager *session, QObject *parent = nullptr);

    // Asks the backend for fresh figures; without force at most once per 8 s
    // after a reply while figures are shown, and never while a refresh is out.
    void refresh(bool force);
    // Forgets the figures and removes the cache.
    void clear();
    // After a turn: `remaining` is the turn's estimate of the credits left
    // (negative when it gave none), `spent` the credits billed (0 when none).
    void applyOptimisticRemaining(double remaining, double spent);

    [[nodiscard]] const EntitlementsInfo &info() const { return m_info; }
    [[nodiscard]] EntitlementsInfo::Tone tone() const;
    [[nodiscard]] bool onDemandEnabled() const;
    [[nodiscard]] bool onDemandCanOverage() const;

    // Credit amounts in the default locale: a whole number when within 0.05
    // of one, else one decimal.
    [[nodiscard]] static QString formatCredits(double value);
    [[nodiscard]] QString compactChipText() const;
    [[nodiscard]] QString accountSummaryText() const;
    [[nodiscard]] QString remainingLine() const;
    [[nodiscard]] QString resetLine() const;
    [[nodiscard]] QString creditsLine() const;
    [[nodiscard]] QString onDemandLine() const;
    [[nodiscard]] QString requestCountLine() const;
    [[nodiscard]] QString tooltipText() const;

    // Milliseconds of a monotonic clock; tests move it to check the throttles.
    void setClock(std::function<qint64()> clock);

signals:
    void changed();

private:
    void onAuthStateChanged(bool signedIn);
    void onApplicationStateChanged(Qt::ApplicationState state);
    void onEntitlementsFinished(const EntitlementsInfo &reply);
    void onUsageFinished(const EntitlementsInfo &reply);
    void onPreferenceChanged(const QString &id);
    void mergeUsage(const EntitlementsInfo &reply);
    void noteReply();
    [[nodiscard]] bool signedIn() const;
    [[nodiscard]] bool hasData() const;
    [[nodiscard]] bool hasPlan() const;
    [[nodiscard]] QString planName() const;
    [[nodiscard]] int percentRemaining() const;
    [[nodiscard]] QString walletSuffix() const;
    // Milliseconds since the last reply of a refresh; -1 when none since the
    // start or the last clear().
    [[nodiscard]] qint64 sinceLastReply() const;

    AppSettings *m_settings;
    ApiClient *m_api;
    SessionManager *m_session;
    EntitlementsInfo m_info;
    qint64 m_lastReplyAt = -1;
    bool m_refreshInFlight = false;
    int m_pendingReplies = 0;
    // Counts refreshes begun and clears, so a token read that ends late is dropped.
    quint64 m_refreshRound = 0;
    std::function<qint64()> m_clock;
};
