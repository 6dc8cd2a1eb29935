#include "core/events/eventbus.h"

#include "core/app/threadshard.h"
#include "core/events/textcut.h"

#include <QJsonArray>
#include <QMetaMethod>
#include <QThread>

#include <algorithm>
#include <optional>
#include <utility>

QJsonObject BusEvent::toJson() const
{
    return QJsonObject{
        {QStringLiteral("seq"), seq},
        {QStringLiteral("type"), type},
        {QStringLiteral("task_id"), taskId},
        {QStringLiteral("payload"), payload},
        {QStringLiteral("ts"), ts.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"))},
    };
}

EventBus::EventBus(QObject *parent)
    : QObject(parent)
    , m_shards(new Shard[kShards])
{
    qRegisterMetaType<BusEvent>();
}

namespace {
constexpr std::size_t kCapacity = EventBus::kHistoryLimit;
// How often a publisher empties the other shards of events that fell out of
// the history: a thread that went quiet keeps its events at most this many
// numbers longer.
constexpr qint64 kSweepEvery = 1024;
// What each text of an event keeps once the history is past its bytes.
constexpr qsizetype kTrimmedTextLimit = 256;
// A text given apart that is longer than this has its event's least form
// made at once; a shorter one is cheap to read back.
constexpr qsizetype kLeastFromChars = 4096;
// Estimated bytes of a value besides its text.
constexpr qsizetype kValueBytes = 16;
const QString kHistoryCutKey = QStringLiteral("cut_characters");

// `value` as the history keeps it, or nothing when it stays as it is. Adds its
// estimated bytes (as kept) to `bytes` and the characters cut to `cut`.
std::optional<QJsonValue> historyValue(const QJsonValue &value, qsizetype limit, qsizetype &bytes, qsizetype &cut)
{
    switch (value.type()) {
    case QJsonValue::String: {
        const QString text = value.toString();
        qsizetype gone = 0;
        QString kept = TextCut::middle(text, limit, &gone);
        bytes += kValueBytes + kept.size() * 2;
        if (gone == 0)
            return std::nullopt;
        cut += gone;
        return QJsonValue(std::move(kept));
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        bytes += kValueBytes;
        QList<std::pair<QString, QJsonValue>> changed;
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            bytes += it.key().size() * 2;
            if (std::optional<QJsonValue> kept = historyValue(it.value(), limit, bytes, cut))
                changed.append({it.key(), std::move(*kept)});
        }
        if (changed.isEmpty())
            return std::nullopt;
        // Built anew: changing the old one would copy its long texts first.
        QJsonObject out;
        qsizetype next = 0;
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (next < changed.size() && changed.at(next).first == it.key())
                out.insert(it.key(), changed.at(next++).second);
            else
                out.insert(it.key(), it.value());
        }
        return QJsonValue(out);
    }
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        bytes += kValueBytes;
        QList<std::pair<qsizetype, QJsonValue>> changed;
        for (qsizetype i = 0; i < array.size(); ++i) {
            if (std::optional<QJsonValue> kept = historyValue(array.at(i), limit, bytes, cut))
                changed.append({i, std::move(*kept)});
        }
        if (changed.isEmpty())
            return std::nullopt;
        QJsonArray out;
        qsizetype next = 0;
        for (qsizetype i = 0; i < array.size(); ++i) {
            if (next < changed.size() && changed.at(next).first == i)
                out.append(changed.at(next++).second);
            else
                out.append(array.at(i));
        }
        return QJsonValue(out);
    }
    default:
        bytes += kValueBytes;
        return std::nullopt;
    }
}

// The payload as the history keeps it, each text at most `limit` characters;
// `bytes` receives the event's estimated size.
QJsonObject historyPayload(const QJsonObject &payload, qsizetype limit, qsizetype &bytes)
{
    qsizetype cut = 0;
    bytes = 0;
    std::optional<QJsonValue> kept = historyValue(payload, limit, bytes, cut);
    if (!kept)
        return payload;
    QJsonObject out = kept->toObject();
    out.insert(kHistoryCutKey, double(payload.value(kHistoryCutKey).toDouble() + double(cut)));
    bytes += kValueBytes + kHistoryCutKey.size() * 2;
    return out;
}

// historyPayload() of `payload` with `text` under `key`, measured and cut
// from the text as given; `full` is that payload, kept as it is when nothing
// is cut (`whole` then says so).
QJsonObject historyPayloadWith(const QJsonObject &payload, const QString &key, const QString &text,
                               const QJsonObject &full, qsizetype limit, qsizetype &bytes, bool *whole = nullptr)
{
    qsizetype cut = 0;
    bytes = 0;
    std::optional<QJsonValue> rest = historyValue(payload, limit, bytes, cut);
    qsizetype gone = 0;
    QString kept = TextCut::middle(text, limit, &gone);
    bytes += key.size() * 2 + kValueBytes + kept.size() * 2;
    if (whole)
        *whole = !rest && gone == 0;
    if (!rest && gone == 0)
        return full;
    QJsonObject out = rest ? rest->toObject() : payload;
    out.insert(key, kept);
    cut += gone;
    out.insert(kHistoryCutKey, double(full.value(kHistoryCutKey).toDouble() + double(cut)));
    bytes += kValueBytes + kHistoryCutKey.size() * 2;
    return out;
}

qsizetype historyEventBytes(const BusEvent &event, qsizetype payloadBytes)
{
    return 64 + (event.type.size() + event.taskId.size()) * 2 + payloadBytes;
}
} // namespace

// Empties the shard's places of events older than `oldestKept`; they stay
// behind, empty, until the ring wraps.
void EventBus::dropOutOfWindow(Shard &shard, qint64 oldestKept)
{
    const std::size_t n = shard.ring.size();
    while (shard.cleared < n) {
        BusEvent &e = shard.ring[(shard.head + shard.cleared) % n];
        if (e.seq >= oldestKept)
            break;
        e = BusEvent();
        shard.least[(shard.head + shard.cleared) % n] = {};
        shard.bytes -= std::exchange(shard.sizes[(shard.head + shard.cleared) % n], 0);
        ++shard.cleared;
    }
}

// Cuts the texts of the shard's oldest events until it is within its bytes;
// what the events held is released by the caller, after the lock.
void EventBus::trimToBudget(Shard &shard, std::vector<QJsonObject> &released)
{
    const std::size_t n = shard.ring.size();
    while (shard.bytes > kHistoryBytes / kShards && shard.trimmed < n) {
        const std::size_t index = (shard.head + shard.trimmed) % n;
        ++shard.trimmed;
        BusEvent &e = shard.ring[index];
        if (shard.sizes[index] == 0)
            continue;
        qsizetype payloadBytes = 0;
        Least least = std::exchange(shard.least[index], {});
        // A least form made at publish is never empty: it holds its text.
        const bool made = !least.payload.isEmpty();
        QJsonObject kept = made ? std::move(least.payload) : historyPayload(e.payload, kTrimmedTextLimit, payloadBytes);
        if (made)
            payloadBytes = least.bytes;
        released.push_back(std::exchange(e.payload, std::move(kept)));
        const qsizetype size = historyEventBytes(e, payloadBytes);
        shard.bytes += size - std::exchange(shard.sizes[index], size);
    }
}

BusEvent EventBus::publish(const QString &type, const QString &taskId, const QJsonObject &payload)
{
    BusEvent event;
    event.type = type;
    event.taskId = taskId;
    event.payload = payload;
    // The history keeps its own copy, long texts cut.
    qsizetype keptPayloadBytes = 0;
    QJsonObject kept = historyPayload(payload, kHistoryTextLimit, keptPayloadBytes);
    return record(std::move(event), std::move(kept), keptPayloadBytes, Least());
}

BusEvent EventBus::publish(const QString &type, const QString &taskId, QJsonObject payload, const QString &key,
                           const QString &text)
{
    payload.remove(key);
    BusEvent event;
    event.type = type;
    event.taskId = taskId;
    event.payload = payload;
    event.payload.insert(key, text);
    qsizetype keptPayloadBytes = 0;
    bool whole = false;
    QJsonObject kept =
        historyPayloadWith(payload, key, text, event.payload, kHistoryTextLimit, keptPayloadBytes, &whole);
    // What historyPayload() would make of the kept payload, which is this
    // one whole.
    Least least;
    if (whole && text.size() > kLeastFromChars)
        least.payload = historyPayloadWith(payload, key, text, event.payload, kTrimmedTextLimit, least.bytes);
    return record(std::move(event), std::move(kept), keptPayloadBytes, std::move(least));
}

void EventBus::publishInPieces(const QString &type, const QString &taskId, const QJsonObject &payload,
                               const QString &key, const QString &text, const std::function<bool()> &goOn)
{
    if (text.size() <= kHistoryTextLimit) {
        publish(type, taskId, payload, key, text);
        return;
    }
    qsizetype from = 0;
    while (from < text.size()) {
        if (from > 0 && goOn && !goOn())
            return;
        qsizetype size = std::min(kHistoryTextLimit, text.size() - from);
        // A pair of surrogates stays in one event.
        if (from + size < text.size() && text.at(from + size - 1).isHighSurrogate())
            --size;
        publish(type, taskId, payload, key, text.mid(from, size));
        from += size;
    }
}

BusEvent EventBus::record(BusEvent event, QJsonObject keptPayload, qsizetype keptPayloadBytes, Least least)
{
    event.ts = QDateTime::currentDateTimeUtc();
    const bool here = QThread::currentThread() == thread();
    bool wake = false;
    BusEvent kept;
    kept.type = event.type;
    kept.taskId = event.taskId;
    kept.ts = event.ts;
    kept.payload = std::move(keptPayload);
    const qsizetype keptBytes = historyEventBytes(kept, keptPayloadBytes);
    // The event that falls out of the history is released after the lock,
    // as are the texts cut from older events.
    BusEvent dropped;
    Least droppedLeast;
    std::vector<QJsonObject> released;
    Shard &shard = m_shards[threadShardIndex(kShards)];
    {
        QMutexLocker shardLock(&shard.mutex);
        if (!here && m_receivers.any()) {
            // Queued in the order of their numbers.
            QMutexLocker lock(&m_mutex);
            event.seq = m_nextSeq.fetch_add(1, std::memory_order_acq_rel);
            m_pending.append(event);
            wake = !m_emitQueued;
            m_emitQueued = true;
        } else {
            event.seq = m_nextSeq.fetch_add(1, std::memory_order_acq_rel);
        }
        kept.seq = event.seq;
        std::vector<BusEvent> &ring = shard.ring;
        if (ring.size() < kCapacity) {
            ring.push_back(std::move(kept));
            shard.sizes.push_back(keptBytes);
            shard.least.push_back(std::move(least));
        } else {
            // A full ring's oldest event is at least kCapacity numbers old.
            dropped = std::exchange(ring[shard.head], std::move(kept));
            droppedLeast = std::exchange(shard.least[shard.head], std::move(least));
            shard.bytes -= std::exchange(shard.sizes[shard.head], keptBytes);
            shard.head = (shard.head + 1) % kCapacity;
            if (shard.cleared > 0)
                --shard.cleared;
            if (shard.trimmed > 0)
                --shard.trimmed;
        }
        shard.bytes += keptBytes;
        // A thread releases its own old events: memory goes back where it
        // came from, without taking another thread's allocator lock.
        dropOutOfWindow(shard, event.seq - qint64(kCapacity) + 1);
        trimToBudget(shard, released);
    }

    // Threads that went quiet leave events behind; their memory is rare.
    if (event.seq % kSweepEvery == 0) {
        const qint64 oldestKept = event.seq - qint64(kCapacity) + 1;
        for (int i = 0; i < kShards; ++i) {
            if (&m_shards[i] == &shard)
                continue;
            QMutexLocker lock(&m_shards[i].mutex);
            dropOutOfWindow(m_shards[i], oldestKept);
        }
    }

    if (here)
        emit eventPublished(event);
    else if (wake)
        QMetaObject::invokeMethod(this, &EventBus::emitPending, Qt::QueuedConnection);
    return event;
}

void EventBus::connectNotify(const QMetaMethod &signal)
{
    m_receivers.connected(signal, QMetaMethod::fromSignal(&EventBus::eventPublished));
}

void EventBus::disconnectNotify(const QMetaMethod &signal)
{
    m_receivers.disconnected(signal, QMetaMethod::fromSignal(&EventBus::eventPublished));
}

void EventBus::emitPending()
{
    QList<BusEvent> batch;
    {
        QMutexLocker lock(&m_mutex);
        batch.swap(m_pending);
        m_emitQueued = false;
    }
    for (const BusEvent &event : std::as_const(batch))
        emit eventPublished(event);
}

QList<BusEvent> EventBus::eventsAfter(qint64 after, int limit) const
{
    QList<BusEvent> out;
    if (limit <= 0)
        return out;
    // Read before the shards: every number up to it is kept by then, unless it
    // fell out of the history meanwhile.
    const qint64 latest = m_nextSeq.load(std::memory_order_acquire) - 1;
    // Checked before adding one, so the largest number cannot wrap around.
    if (after >= latest)
        return out;
    const qint64 first = qMax<qint64>(1, latest - kHistoryLimit + 1);
    const qint64 start = qMax(after + 1, first);
    const qint64 end = qMin<qint64>(latest, start + limit - 1);
    if (start > end)
        return out;
    // Each number has its place; the shards fill them in.
    out.resize(end - start + 1);
    for (int i = 0; i < kShards; ++i) {
        const Shard &shard = m_shards[i];
        QMutexLocker lock(&shard.mutex);
        const std::size_t n = shard.ring.size();
        const auto at = [&](std::size_t index) -> const BusEvent & {
            return shard.ring[(shard.head + index) % n];
        };
        std::size_t low = shard.cleared;
        std::size_t high = n;
        while (low < high) {
            const std::size_t middle = low + (high - low) / 2;
            if (at(middle).seq < start)
                low = middle + 1;
            else
                high = middle;
        }
        for (std::size_t index = low; index < n && at(index).seq <= end; ++index)
            out[at(index).seq - start] = at(index);
    }
    // A place left empty is a number that fell out of the history while the
    // shards were read, and everything below it has too, though a slower
    // shard still held it.
    for (qsizetype i = out.size() - 1; i >= 0; --i) {
        if (out.at(i).seq == 0) {
            out.remove(0, i + 1);
            break;
        }
    }
    return out;
}

qsizetype EventBus::historyBytes() const
{
    qsizetype bytes = 0;
    for (int i = 0; i < kShards; ++i) {
        QMutexLocker lock(&m_shards[i].mutex);
        bytes += m_shards[i].bytes;
    }
    return bytes;
}

qint64 EventBus::latestSeq() const
{
    return m_nextSeq.load(std::memory_order_relaxed) - 1;
}
