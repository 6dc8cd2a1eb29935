#include "core/events/eventbus.h"

#include <QThread>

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
}

BusEvent EventBus::publish(const QString &type, const QString &taskId, const QJsonObject &payload)
{
    BusEvent event;
    event.type = type;
    event.taskId = taskId;
    event.payload = payload;
    const bool here = QThread::currentThread() == thread();
    bool wake = false;
    {
        QMutexLocker lock(&m_mutex);
        event.seq = m_nextSeq++;
        event.ts = QDateTime::currentDateTimeUtc();
        m_history.append(event);
        if (m_history.size() > kHistoryLimit)
            m_history.remove(0, m_history.size() - kHistoryLimit);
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
    QMutexLocker lock(&m_mutex);
    if (m_history.isEmpty() || after >= m_history.last().seq)
        return out;
    // seq has no gaps inside the history, so the first match is found by arithmetic.
    const qint64 first = m_history.first().seq;
    const qsizetype start = after < first ? 0 : qsizetype(after - first + 1);
    const qsizetype end = qMin<qsizetype>(m_history.size(), start + limit);
    out.reserve(end - start);
    for (qsizetype i = start; i < end; ++i)
        out.append(m_history.at(i));
    return out;
}

qint64 EventBus::latestSeq() const
{
    QMutexLocker lock(&m_mutex);
    return m_nextSeq - 1;
}
