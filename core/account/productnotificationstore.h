#pragma once

#include "core/account/productinbox.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <functional>
#include <memory>

class ApiClient;
class AppSettings;
class IDesktopNotifier;
class QTimer;
class SessionManager;

// The product announcement inbox while signed in: polls the backend, keeps
// a cached copy of at most ProductInboxResult::kMaxItems items in an
// owner-only file of its own beside the settings file (written and read off
// the GUI thread, never in the settings store itself), applies the user's clicks and
// dismissals locally before acknowledging them, raises desktop notices and
// picks the banner's item.
class ProductNotificationStore final : public QObject {
    Q_OBJECT
public:
    static constexpr int kPollIntervalMs = 900000;
    static constexpr qint64 kMinRefreshGapMs = 8000;
    static constexpr qint64 kActivationRefreshGapMs = 30000;

    ProductNotificationStore(AppSettings *settings, ApiClient *api, SessionManager *session,
                             IDesktopNotifier *hub, QObject *parent = nullptr);

    [[nodiscard]] QList<ProductInboxItem> items() const { return m_items; }
    [[nodiscard]] int unreadCount() const { return m_unreadCount; }
    [[nodiscard]] ProductInboxItem item(qint64 id) const;
    [[nodiscard]] bool announcementsEnabled() const;
    [[nodiscard]] ProductInboxItem bannerItem() const;

    // A monotonic clock in milliseconds for the refresh throttles; tests move it.
    void setClock(std::function<qint64()> clock);
    // The cached inbox, owner-only, beside the settings file: its name with
    // ".inbox.json" in place of its ending.
    [[nodiscard]] QString cacheFilePath() const;

public slots:
    void refresh(bool force);
    void activate(qint64 id);
    void dismiss(qint64 id);
    void markOpened(qint64 id);
    void markInboxOpened();
    void markBannerShown(qint64 id);
    void clear();

signals:
    void changed();
    void actionRequested(const QString &actionType, const QString &actionPayload);

private:
    void onAuthStateChanged(bool signedIn);
    void onInboxFinished(const ProductInboxResult &result);
    void onApplicationStateChanged();
    void applyInbox(const ProductInboxResult &result, bool live);
    void applyLocalEvent(qint64 id, const QString &event, bool emitChanged);
    void ack(qint64 id, const QString &event);
    // Reads the access token off the GUI thread; `use` gets none when the session ended meanwhile.
    void readToken(const std::function<void(const QString &)> &use);
    void maybeToast(const ProductInboxItem &item);
    void hydrateCache();
    void persistCache();
    // Removes the cache file off the GUI thread, after the writes asked before.
    void removeCacheFile();
    [[nodiscard]] int recountUnread() const;
    [[nodiscard]] bool signedIn() const;
    [[nodiscard]] qint64 now() const;
    // Milliseconds since the last fetch result; -1 when there was none.
    [[nodiscard]] qint64 sinceLastResult() const;

    AppSettings *m_settings;
    ApiClient *m_api;
    QPointer<SessionManager> m_session;
    IDesktopNotifier *m_hub;
    QList<ProductInboxItem> m_items;
    int m_unreadCount = 0;
    qint64 m_lastResultAt = -1;
    QTimer *m_pollTimer;
    bool m_fetchInFlight = false;
    // Bumped by each fetch and by each clear, so token reads that end late are dropped.
    quint64 m_fetchRound = 0;
    quint64 m_clearRound = 0;
    QList<QPair<qint64, QString>> m_pendingAcks;
    bool m_ackTokenReading = false;
    QSet<qint64> m_toasted;
    QSet<qint64> m_bannerShown;
    // Serials of the cache writes: a write asked for later than another
    // that has not run yet makes that one stale.
    struct CacheWrites;
    std::shared_ptr<CacheWrites> m_cacheWrites;
    // A live answer arrived: the cache read at sign-in comes too late.
    bool m_liveSinceHydrate = false;
    QElapsedTimer m_monotonic;
    std::function<qint64()> m_clock;
};
