#include "core/events/eventbus.h"

#include <QMetaMethod>
#include <QThread>

#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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
    , m_history(new HistorySlot[kHistoryLimit])
{
    qRegisterMetaType<BusEvent>();
}

// A slot is held for the copy of one event: waiting is a short spin.
void EventBus::lockSlot(const HistorySlot &slot)
{
    while (slot.busy.test_and_set(std::memory_order_acquire)) {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
    }
}

BusEvent EventBus::publish(const QString &type, const QString &taskId, const QJsonObject &payload)
{
    BusEvent event;
    event.type = type;
    event.taskId = taskId;
    event.payload = payload;
    event.ts = QDateTime::currentDateTimeUtc();
    const bool here = QThread::currentThread() == thread();
    bool wake = false;
    if (!here && m_receivers.any()) {
        QMutexLocker lock(&m_mutex);
        event.seq = m_nextSeq.fetch_add(1, std::memory_order_relaxed);
        m_pending.append(event);
        wake = !m_emitQueued;
        m_emitQueued = true;
    } else {
        event.seq = m_nextSeq.fetch_add(1, std::memory_order_relaxed);
    }
    // The event that falls out of the history is released after the slot's lock.
    BusEvent dropped;
    HistorySlot &slot = m_history[(event.seq - 1) % kHistoryLimit];
    lockSlot(slot);
    dropped = std::exchange(slot.event, event);
    slot.busy.clear(std::memory_order_release);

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

// An event still being written on another thread ends the answer: the caller
// asks again from the last number it got.
QList<BusEvent> EventBus::eventsAfter(qint64 after, int limit) const
{
    QList<BusEvent> out;
    if (limit <= 0)
        return out;
    const qint64 latest = latestSeq();
    // Checked before adding one, so the largest number cannot wrap around.
    if (after >= latest)
        return out;
    const qint64 first = qMax<qint64>(1, latest - kHistoryLimit + 1);
    const qint64 start = qMax(after + 1, first);
    const qint64 end = qMin<qint64>(latest, start + limit - 1);
    if (start > end)
        return out;
    out.reserve(end - start + 1);
    for (qint64 seq = start; seq <= end; ++seq) {
        const HistorySlot &slot = m_history[(seq - 1) % kHistoryLimit];
        lockSlot(slot);
        const qint64 held = slot.event.seq;
        if (held == seq)
            out.append(slot.event);
        slot.busy.clear(std::memory_order_release);
        if (held < seq)
            break;
    }
    return out;
}

qint64 EventBus::latestSeq() const
{
    return m_nextSeq.load(std::memory_order_relaxed) - 1;
}
