#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

struct BusEvent {
    qint64 seq = 0;
    QString type;
    QString taskId;
    QJsonObject payload;
    QDateTime ts;

    [[nodiscard]] QJsonObject toJson() const;
};
Q_DECLARE_TYPEINFO(BusEvent, Q_RELOCATABLE_TYPE);
Q_DECLARE_METATYPE(BusEvent)

// Process-wide numbered event stream. publish() may be called from any thread;
// eventPublished is always emitted on the bus's own thread.
class EventBus final : public QObject {
    Q_OBJECT
public:
    static constexpr int kHistoryLimit = 2000;

    explicit EventBus(QObject *parent = nullptr);

    BusEvent publish(const QString &type, const QString &taskId, const QJsonObject &payload);
    [[nodiscard]] QList<BusEvent> eventsAfter(qint64 after, int limit) const;
    [[nodiscard]] qint64 latestSeq() const;

signals:
    void eventPublished(const BusEvent &event);

private:
    void emitPending();

    mutable QMutex m_mutex;
    qint64 m_nextSeq = 1;
    // The latest events, event seq in slot (seq - 1) % kHistoryLimit: an
    // event that falls out is swapped for the new one, not shifted.
    QList<BusEvent> m_history;
    // Events published on other threads wait here for one queued call that
    // emits them all in order: a burst costs one wake-up of the bus's thread.
    QList<BusEvent> m_pending;
    bool m_emitQueued = false;
};
