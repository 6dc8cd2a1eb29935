/*
 * Keeps the signed-in account's announcement inbox: loaded from a cache file, replaced by polled
 * backend replies, and changed locally when the user opens, clicks or dismisses an item. Such an
 * event is applied to m_items first and then reported through ack(), so the display does not wait
 * for the network. File work runs through AsyncWork, ordered by the serial numbers of CacheWrites.
 * m_clearRound numbers the sessions: clear() raises it, and callbacks and replies that carry an
 * older number are dropped. m_fetchRound does the same for single refreshes.
 */
#include "core/account/productnotificationstore.h"

#include "core/account/apiclient.h"
#include "core/account/desktopnotifier.h"
#include "core/account/sessionmanager.h"
#include "core/app/asyncwork.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QJsonDocument>
#include <QMutex>
#include <QSaveFile>
#include <QSet>
#include <QSettings>
#include <QTimer>
#include <QWaitCondition>

namespace {
// These three are both the names sent by ack() and the values applyLocalEvent() compares with.
const QString kOpened = QStringLiteral("opened");
const QString kClicked = QStringLiteral("clicked");
const QString kDismissed = QStringLiteral("dismissed");
const QString kAnnouncements = QStringLiteral("product_announcements");
const QString kSameAsChat = QStringLiteral("prefer_notifications_same_as_chat");
// An extra key persistCache() adds beside the inbox fields; readCacheFile() refuses a file whose
// value is another user's.
const QString kCacheUser = QStringLiteral("user_id");
// A cache file past this is not read: it was not written by this store.
constexpr qint64 kMaxCacheFileBytes = 16LL * 1024 * 1024;

bool saveCacheFile(const QString &path, const QByteArray &json)
{
    // Without settings the path is empty and nothing is saved. The directory is created first
    // because QSaveFile does not do so.
    if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).path()))
        return false;
    // Writes to a temporary file that replaces the old one at commit(), so an interrupted write
    // leaves the previous cache whole. Permissions are narrowed before the content goes in.
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        && file.write(json) == json.size() && file.commit();
}

// The cached inbox of `user`; not ok when there is none for that user.
ProductInboxResult readCacheFile(const QString &path, int user)
{
    QFile file(path);
    // The size is checked before reading, so an oversized file costs no memory.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxCacheFileBytes)
        return {};
    const QJsonObject object = QJsonDocument::fromJson(file.read(kMaxCacheFileBytes)).object();
    // Broken JSON gives an empty object and ends here too; ProductInboxResult::fromJson() would
    // have called it a success.
    if (object.isEmpty() || object.value(kCacheUser).toInt() != user)
        return {};
    return ProductInboxResult::fromJson(object);
}
} // namespace

// The writes of one cache file, shared by every store of the process that
// uses it: a read waits for the writes asked before it.
struct ProductNotificationStore::CacheWrites {
    QMutex lock;
    QWaitCondition settled;
    // The serial of the newest write asked for. A write holding a smaller one is out of date and
    // is skipped by run().
    quint64 latest = 0;
    // Writes asked for and not run yet.
    QSet<quint64> unfinished;

    // Hands the same object to every caller with the same path. The registry holds weak pointers,
    // so the object lives as long as a store or a queued job uses it, and is made anew after that.
    static std::shared_ptr<CacheWrites> of(const QString &path)
    {
        static QMutex registryLock;
        static QHash<QString, std::weak_ptr<CacheWrites>> registry;
        QMutexLocker hold(&registryLock);
        std::shared_ptr<CacheWrites> writes = registry.value(path).lock();
        if (!writes) {
            writes = std::make_shared<CacheWrites>();
            registry.insert(path, writes);
        }
        return writes;
    }
    // Asked on the GUI thread, in order.
    quint64 ask()
    {
        QMutexLocker hold(&lock);
        unfinished.insert(++latest);
        return latest;
    }
    // The serial a reader passes to read() to wait for everything asked so far.
    [[nodiscard]] quint64 asked()
    {
        QMutexLocker hold(&lock);
        return latest;
    }
    // Runs `write` unless a later write was asked meanwhile.
    bool run(quint64 serial, const std::function<bool()> &write)
    {
        QMutexLocker hold(&lock);
        // The lock is held while the file is written, so writes never overlap. If a save has
        // serial 1 and a removal serial 2, the save is skipped should it start after the removal
        // was asked.
        const bool ok = serial == latest && write();
        // Also done for a skipped write; a serial left in the set would keep a reader waiting
        // forever.
        unfinished.remove(serial);
        settled.wakeAll();
        return ok;
    }
    // Reads once every write asked up to `serial` has run; later ones are
    // not waited for (they may queue behind this read).
    template <typename Read>
    auto read(quint64 serial, Read read)
    {
        QMutexLocker hold(&lock);
        const auto before = [this, serial] {
            for (const quint64 pending : std::as_const(unfinished)) {
                if (pending <= serial)
                    return true;
            }
            return false;
        };
        // wait() gives up the lock while sleeping, which lets run() get in. The condition is
        // tested again after each wake-up, since any finished write wakes all readers.
        while (before())
            settled.wait(&lock);
        return read();
    }
};

ProductNotificationStore::ProductNotificationStore(AppSettings *settings, ApiClient *api, SessionManager *session,
                                                   IDesktopNotifier *hub, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_api(api)
    , m_session(session)
    , m_hub(hub)
    , m_pollTimer(new QTimer(this))
{
    // Set before anything below can read or write the cache, since those methods use it without a
    // check.
    m_cacheWrites = CacheWrites::of(cacheFilePath());
    m_monotonic.start();
    // Older runs kept the inbox in the settings store: every later write of
    // a single setting rewrote it whole.
    if (m_settings && !m_settings->cachedProductInboxJson().isEmpty())
        m_settings->clearCachedProductInbox();
    m_pollTimer->setObjectName(QStringLiteral("productInboxPollTimer"));
    m_pollTimer->setInterval(kPollIntervalMs);
    connect(m_pollTimer, &QTimer::timeout, this, [this] { refresh(false); });
    if (session)
        connect(session, &SessionManager::authStateChanged, this, &ProductNotificationStore::onAuthStateChanged);
    // The api is used without a null check here and in the methods below, unlike the session, hub
    // and settings, which may be null.
    connect(m_api, &ApiClient::productInboxFinished, this, &ProductNotificationStore::onInboxFinished);
    if (m_hub)
        connect(m_hub, &IDesktopNotifier::productMessageClicked, this, &ProductNotificationStore::activate);
    if (m_settings) {
        connect(m_settings, &AppSettings::preferenceChanged, this, [this](const QString &id) {
            // Both preferences affect how announcements are presented without touching an item, so
            // readers are told to ask again.
            if (id == kAnnouncements || id == kSameAsChat)
                emit changed();
        });
    }
    if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(gui, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) {
                onApplicationStateChanged();
            } else if (state == Qt::ApplicationHidden || state == Qt::ApplicationInactive) {
                // A toast the notifier turned down earlier is not in m_toasted, so it gets another
                // try when the application loses the foreground. The loop runs over a copy, so
                // m_items may change during it.
                const QList<ProductInboxItem> items = m_items;
                for (const ProductInboxItem &item : items)
                    maybeToast(item);
            }
        });
    }
    if (signedIn()) {
        // The cache is read in the background while the refresh goes out; whichever ends first,
        // the backend's answer wins over the cached one.
        hydrateCache();
        m_pollTimer->start();
        refresh(true);
    }
}

void ProductNotificationStore::setClock(std::function<qint64()> clock)
{
    m_clock = std::move(clock);
}

qint64 ProductNotificationStore::now() const
{
    // Milliseconds from the clock that was set, else since construction. Only differences are
    // used, so the starting point does not matter.
    return m_clock ? m_clock() : m_monotonic.elapsed();
}

qint64 ProductNotificationStore::sinceLastResult() const
{
    return m_lastResultAt < 0 ? -1 : now() - m_lastResultAt;
}

bool ProductNotificationStore::signedIn() const
{
    return m_session && m_session->isLoggedIn();
}

ProductInboxItem ProductNotificationStore::item(qint64 id) const
{
    for (const ProductInboxItem &entry : m_items)
        if (entry.id == id)
            return entry;
    // "Not found" is an item with id 0. The struct's defaults for these three fields are removed
    // so that it does not look like a real product message.
    ProductInboxItem empty;
    empty.priority.clear();
    empty.action_type.clear();
    empty.surfaces.clear();
    return empty;
}

bool ProductNotificationStore::announcementsEnabled() const
{
    return m_settings && m_settings->boolPref(kAnnouncements);
}

ProductInboxItem ProductNotificationStore::bannerItem() const
{
    // item(0) matches nothing, as stored ids are positive, and so gives the blank item.
    if (!announcementsEnabled())
        return item(0);
    const ProductInboxItem *best = nullptr;
    for (const ProductInboxItem &candidate : m_items) {
        // Being opened or clicked does not end a banner here; only a dismissal does.
        if (!candidate.show_banner || candidate.dismissed_at.isValid())
            continue;
        if (!best) {
            best = &candidate;
            continue;
        }
        const int rank = candidate.priorityRank();
        const int bestRank = best->priorityRank();
        // An unset time counts as earlier than any set one.
        const bool bestEarlier = candidate.created_at.isValid()
            && (!best->created_at.isValid() || best->created_at < candidate.created_at);
        // Higher priority wins first, then the newer creation time: an older "urgent" item beats a
        // newer "product" one. On a full tie the item listed first stays.
        if (rank > bestRank || (rank == bestRank && bestEarlier))
            best = &candidate;
    }
    return best ? *best : item(0);
}

void ProductNotificationStore::refresh(bool force)
{
    // A refresh while signed out, for example from the poll timer, wipes the inbox and stops that
    // timer through clear().
    if (!signedIn()) {
        clear();
        return;
    }
    if (m_fetchInFlight && !force)
        return;
    if (!m_fetchInFlight && !force) {
        const qint64 since = sinceLastResult();
        // The gap counts from the last result, failed ones included; -1 means none in this
        // session, and then nothing holds the call back.
        if (since >= 0 && since < kMinRefreshGapMs)
            return;
    }
    if (!m_settings)
        return;
    m_fetchInFlight = true;
    // A forced refresh may overtake one still waiting for its token; the older callback then sees
    // a higher round and sends nothing.
    const quint64 fetch = ++m_fetchRound;
    readToken([this, fetch](const QString &token) {
        if (fetch != m_fetchRound)
            return;
        // readToken() also hands over an empty token when the session has changed, but clear()
        // raised m_fetchRound then and the check above has already left. Here the current session
        // itself has no token.
        if (token.isEmpty()) {
            clear();
            return;
        }
        // Stamped with the session it is sent for: a sign-out ends that session.
        m_api->fetchProductInbox(token, m_clearRound);
    });
}

void ProductNotificationStore::readToken(const std::function<void(const QString &)> &use)
{
    // From the session's memory once the stored session is read, never the
    // keyring. A sign-out meanwhile leaves the session that ended no token.
    if (!m_session) {
        // `use` is called even when there is no token, with an empty string, so a caller can rely
        // on it to lower its own in-progress marks.
        use(QString());
        return;
    }
    const quint64 session = m_clearRound;
    m_session->whenSessionLoaded(this, [this, session, use] {
        use(session == m_clearRound && signedIn() && m_session ? m_session->accessToken() : QString());
    });
}

void ProductNotificationStore::onAuthStateChanged(bool isSignedIn)
{
    if (!isSignedIn) {
        clear();
        return;
    }
    // Asked for after any cache removal of the previous session, which the read therefore waits
    // for.
    hydrateCache();
    m_pollTimer->start();
    refresh(true);
}

void ProductNotificationStore::onApplicationStateChanged()
{
    if (!signedIn())
        return;
    const qint64 since = sinceLastResult();
    // Also subject to the shorter gap inside refresh(), and ignored there if a fetch is already
    // out.
    if (since < 0 || since >= kActivationRefreshGapMs)
        refresh(false);
}

void ProductNotificationStore::onInboxFinished(const ProductInboxResult &result)
{
    // An answer to a fetch of an earlier session, however late, is not this
    // session's inbox.
    if (result.tag != m_clearRound)
        return;
    // Lowered only after the tag check: a late answer from an earlier session must not end the
    // current session's fetch.
    m_fetchInFlight = false;
    m_lastResultAt = now();
    // A fetch sent before a sign-out must not be cached for whoever signs in next.
    if (!signedIn())
        return;
    if (result.ok) {
        applyInbox(result, true);
    } else if (m_items.isEmpty()) {
        emit changed();
    }
}

void ProductNotificationStore::applyInbox(const ProductInboxResult &result, bool live)
{
    m_items = result.items;
    // A total from the backend or the cache is kept when positive, otherwise the items are
    // counted.
    m_unreadCount = result.unread_count >= 1 ? result.unread_count : recountUnread();
    if (live) {
        // Keeps a cache read that ends later from replacing this answer, even when the answer was
        // an empty inbox.
        m_liveSinceHydrate = true;
        // Follows the assignments above because it saves m_items and m_unreadCount. Cached items
        // skip this block: they are neither written back nor announced.
        persistCache();
        const QList<ProductInboxItem> items = m_items;
        for (const ProductInboxItem &entry : items)
            maybeToast(entry);
    }
    emit changed();
}

QString ProductNotificationStore::cacheFilePath() const
{
    if (!m_settings || !m_settings->store())
        return {};
    const QFileInfo store(m_settings->store()->fileName());
    // Placed beside the settings file: "app.ini" gives "app.inbox.json" in the same directory.
    return store.dir().filePath(store.completeBaseName() + QStringLiteral(".inbox.json"));
}

void ProductNotificationStore::hydrateCache()
{
    if (!m_settings)
        return;
    m_liveSinceHydrate = false;
    const int user = m_settings->userId();
    const quint64 round = m_clearRound;
    const QString path = cacheFilePath();
    const std::shared_ptr<CacheWrites> writes = m_cacheWrites;
    // Taken on this thread before the job is queued. If a sign-out has just asked for the removal
    // with serial 5, the read waits for it and finds no file.
    const quint64 after = writes->asked();
    AsyncWork::run<ProductInboxResult>(
        this, [writes, after, path, user] { return writes->read(after, [&] { return readCacheFile(path, user); }); },
        [this, round, user](const ProductInboxResult &cached) {
            // The session moved on, or the backend answered first.
            if (!cached.ok || round != m_clearRound || m_liveSinceHydrate || !signedIn() || !m_items.isEmpty()
                || m_settings->userId() != user)
                return;
            applyInbox(cached, false);
        });
}

void ProductNotificationStore::persistCache()
{
    if (!m_settings)
        return;
    // The job runs on copies taken now, so later changes to the members cannot mix into what is
    // written.
    const QList<ProductInboxItem> items = m_items;
    const int unread = m_unreadCount;
    const int user = m_settings->userId();
    const QString path = cacheFilePath();
    const std::shared_ptr<CacheWrites> writes = m_cacheWrites;
    // The serial is drawn here and not in the job, so the order of the calls decides which write
    // is the latest, however the jobs are scheduled.
    const quint64 serial = writes->ask();
    AsyncWork::run<bool>(
        this,
        [writes, serial, items, unread, user, path] {
            return writes->run(serial, [&] {
                ProductInboxResult result;
                result.items = items;
                result.unread_count = unread;
                QJsonObject object = result.toJson();
                object.insert(kCacheUser, user);
                return saveCacheFile(path, QJsonDocument(object).toJson(QJsonDocument::Compact));
            });
        },
        [](const bool &) {});
}

void ProductNotificationStore::removeCacheFile()
{
    const QString path = cacheFilePath();
    const std::shared_ptr<CacheWrites> writes = m_cacheWrites;
    // The removal counts as a write. A save asked for earlier and still queued is thereby out of
    // date, so it cannot bring the file back after a sign-out.
    const quint64 serial = writes->ask();
    AsyncWork::run<bool>(
        this, [writes, serial, path] { return writes->run(serial, [&] { return !path.isEmpty() && QFile::remove(path); }); },
        [](const bool &) {});
}

int ProductNotificationStore::recountUnread() const
{
    int n = 0;
    for (const ProductInboxItem &entry : m_items)
        n += entry.unread() ? 1 : 0;
    return n;
}

// Changes only the local copy and its cache; reporting to the backend is left to ack(). An id not
// in the inbox does nothing.
void ProductNotificationStore::applyLocalEvent(qint64 id, const QString &event, bool emitChanged)
{
    ProductInboxItem *target = nullptr;
    for (ProductInboxItem &entry : m_items) {
        if (entry.id == id) {
            target = &entry;
            break;
        }
    }
    if (!target)
        return;
    const QDateTime moment = QDateTime::currentDateTimeUtc();
    if (event == kOpened) {
        // The first opening time is kept, here and below. Clicking or dismissing an unopened item
        // fills it in with the same moment.
        if (!target->opened_at.isValid())
            target->opened_at = moment;
    } else if (event == kClicked) {
        target->clicked_at = moment;
        if (!target->opened_at.isValid())
            target->opened_at = moment;
    } else if (event == kDismissed) {
        target->dismissed_at = moment;
        if (!target->opened_at.isValid())
            target->opened_at = moment;
        // The flags are cleared with the dismissal, so neither maybeToast() nor bannerItem() picks
        // this copy up again.
        target->show_toast = false;
        target->show_banner = false;
    }
    m_unreadCount = recountUnread();
    persistCache();
    if (emitChanged)
        emit changed();
}

void ProductNotificationStore::ack(qint64 id, const QString &event)
{
    // Without a session or a real id there is nothing to report, and the event is dropped, not
    // queued.
    if (!m_settings || !signedIn() || id <= 0 || event.isEmpty())
        return;
    // Sent in the order they happened, all with one token read.
    m_pendingAcks.append({id, event});
    // A token read is already under way and its callback will send this entry with the others.
    if (m_ackTokenReading)
        return;
    // Set before readToken(), because the callback may run within that call; set afterwards, the
    // mark would stay up and later events would never be sent.
    m_ackTokenReading = true;
    const quint64 session = m_clearRound;
    readToken([this, session](const QString &token) {
        // A sign-out meanwhile has emptied the queue and ended this read.
        if (session != m_clearRound)
            return;
        m_ackTokenReading = false;
        // The queue is taken over and emptied in one step, so events added while these are sent go
        // into a new round. With an empty token the taken ones are dropped.
        const QList<QPair<qint64, QString>> due = std::exchange(m_pendingAcks, {});
        if (token.isEmpty())
            return;
        for (const auto &[dueId, dueEvent] : due)
            m_api->ackProductNotification(token, dueId, dueEvent);
    });
}

void ProductNotificationStore::activate(qint64 id)
{
    // A copy, so the action below still has its type and payload whatever the change handlers do
    // to m_items.
    const ProductInboxItem found = item(id);
    if (found.id < 1)
        return;
    applyLocalEvent(id, kClicked, true);
    ack(id, kClicked);
    // Emitted last, when the click is already recorded locally and queued for the backend.
    emit actionRequested(found.action_type, found.action_payload);
}

void ProductNotificationStore::dismiss(qint64 id)
{
    if (item(id).id <= 0)
        return;
    applyLocalEvent(id, kDismissed, true);
    ack(id, kDismissed);
}

void ProductNotificationStore::markOpened(qint64 id)
{
    const ProductInboxItem found = item(id);
    // An item already opened, clicked or dismissed is left alone, so opening it again reports
    // nothing.
    if (found.id <= 0 || !found.unread())
        return;
    applyLocalEvent(id, kOpened, true);
    ack(id, kOpened);
}

void ProductNotificationStore::markInboxOpened()
{
    // The ids are collected first, because marking items changes the list being looked at.
    QList<qint64> ids;
    for (const ProductInboxItem &entry : std::as_const(m_items))
        if (entry.unread())
            ids.append(entry.id);
    if (ids.isEmpty())
        return;
    for (qint64 id : std::as_const(ids)) {
        // Each item is marked without a signal, so opening an inbox of 50 unread items makes
        // readers refresh once at the end and not 50 times.
        applyLocalEvent(id, kOpened, false);
        ack(id, kOpened);
    }
    m_unreadCount = recountUnread();
    persistCache();
    emit changed();
}

void ProductNotificationStore::markBannerShown(qint64 id)
{
    // Reported once per item and session, however often the banner is drawn; clear() empties the
    // set.
    if (id <= 0 || m_bannerShown.contains(id))
        return;
    m_bannerShown.insert(id);
    ack(id, QStringLiteral("banner_shown"));
}

void ProductNotificationStore::maybeToast(const ProductInboxItem &entry)
{
    // m_toasted prevents a repeat: each poll passes the whole inbox through here again.
    if (!entry.show_toast || entry.id <= 0 || m_toasted.contains(entry.id) || !announcementsEnabled())
        return;
    // A refusal by the notifier leaves the item unmarked, so the next poll or the application
    // going to the background tries again.
    if (!m_hub || !m_hub->notifyProduct(entry.id, entry.title, entry.body))
        return;
    m_toasted.insert(entry.id);
    ack(entry.id, QStringLiteral("toast_shown"));
}

void ProductNotificationStore::clear()
{
    // Taken before the members are emptied, so readers hear of it only when something was on show.
    const bool hadAnything = !m_items.isEmpty() || m_unreadCount > 0;
    m_items.clear();
    m_unreadCount = 0;
    // From here on, earlier fetch replies fail the tag check and waiting cache and token callbacks
    // see another session.
    ++m_clearRound;
    ++m_fetchRound;
    m_pendingAcks.clear();
    // The old token callback returns early without lowering this mark, so it is lowered here;
    // otherwise the next session could not send its events.
    m_ackTokenReading = false;
    m_fetchInFlight = false;
    m_lastResultAt = -1;
    // Toasts and banners are tracked per session, so the next account starts with empty sets.
    m_toasted.clear();
    m_bannerShown.clear();
    // Started again by onAuthStateChanged() at the next sign-in.
    m_pollTimer->stop();
    removeCacheFile();
    if (hadAnything)
        emit changed();
}
