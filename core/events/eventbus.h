#pragma once

#include "core/app/receivercount.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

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

protected:
    void connectNotify(const QMetaMethod &signal) override;
    void disconnectNotify(const QMetaMethod &signal) override;

private:
    // One event of the history with a lock of its own: publishers on several
    // threads take a number and write their own slots without waiting for
    // each other.
    struct alignas(64) HistorySlot {
        mutable std::atomic_flag busy;
        BusEvent event;
    };

    void emitPending();
    static void lockSlot(const HistorySlot &slot);

    // The latest events, event seq in slot (seq - 1) % kHistoryLimit.
    std::unique_ptr<HistorySlot[]> m_history;
    // On a line of its own: every publish writes it, and what the others
    // only read (the object's data, the history) stays in their caches.
    alignas(64) std::atomic<qint64> m_nextSeq{1};
    char m_pad[64 - sizeof(std::atomic<qint64>)] = {};
    // Events published on other threads wait here for one queued call that
    // emits them all in order: a burst costs one wake-up of the bus's thread.
    // The lock also keeps them in the order of their numbers.
    QMutex m_mutex;
    QList<BusEvent> m_pending;
    bool m_emitQueued = false;
    // Events nobody receives are not queued for the bus's thread.
    ReceiverCount m_receivers;
};
