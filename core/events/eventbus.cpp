#include "core/events/eventbus.h"

#include <QThread>

#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {
// The bus holds its lock for a few dozen instructions: threads publishing at
// once wait a moment for it rather than sleep in the kernel and be woken.
class BriefLocker {
public:
    explicit BriefLocker(QMutex *mutex)
        : m_mutex(mutex)
    {
        for (int i = 0; i < 100; ++i) {
            if (m_mutex->tryLock())
                return;
#if defined(__x86_64__) || defined(__i386__)
            _mm_pause();
#endif
        }
        m_mutex->lock();
    }
    ~BriefLocker() { m_mutex->unlock(); }
    BriefLocker(const BriefLocker &) = delete;
    BriefLocker &operator=(const BriefLocker &) = delete;

private:
    QMutex *m_mutex;
};
} // namespace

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
{
    qRegisterMetaType<BusEvent>();
    m_history.resize(kHistoryLimit);
}

BusEvent EventBus::publish(const QString &type, const QString &taskId, const QJsonObject &payload)
{
    BusEvent event;
    event.type = type;
    event.taskId = taskId;
    event.payload = payload;
    const bool here = QThread::currentThread() == thread();
    bool wake = false;
    // The event that falls out of the history is released after the lock.
    BusEvent dropped;
    {
        BriefLocker lock(&m_mutex);
        event.seq = m_nextSeq++;
        event.ts = QDateTime::currentDateTimeUtc();
        dropped = std::exchange(m_history[(event.seq - 1) % kHistoryLimit], event);
        if (!here) {
            m_pending.append(event);
            wake = !m_emitQueued;
            m_emitQueued = true;
        }
    }
    if (here)
        emit eventPublished(event);
    else if (wake)
        QMetaObject::invokeMethod(this, &EventBus::emitPending, Qt::QueuedConnection);
    return event;
}

void EventBus::emitPending()
{
    QList<BusEvent> batch;
    {
        BriefLocker lock(&m_mutex);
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
    BriefLocker lock(&m_mutex);
    const qint64 latest = m_nextSeq - 1;
    const qint64 first = qMax<qint64>(1, latest - kHistoryLimit + 1);
    const qint64 start = qMax(after + 1, first);
    const qint64 end = qMin<qint64>(latest, start + limit - 1);
    if (start <= end) {
        out.reserve(end - start + 1);
        for (qint64 seq = start; seq <= end; ++seq)
            out.append(m_history.at((seq - 1) % kHistoryLimit));
    }
    return out;
}

qint64 EventBus::latestSeq() const
{
    BriefLocker lock(&m_mutex);
    return m_nextSeq - 1;
}
