#pragma once

#include "core/app/receivercount.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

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
    // The history keeps at most about this many bytes of payload, whatever
    // the number of events: each publishing thread's part an eighth of it.
    // Past it the oldest events keep their place and number, their long
    // texts cut to a few characters.
    static constexpr qsizetype kHistoryBytes = 64 * 1024 * 1024;
    // Each text of a payload keeps at most this many characters in the
    // history (its start and end, with a marker between); a payload cut so
    // says how much in "cut_characters". Receivers get the whole event.
    static constexpr qsizetype kHistoryTextLimit = 256 * 1024;

    explicit EventBus(QObject *parent = nullptr);

    BusEvent publish(const QString &type, const QString &taskId, const QJsonObject &payload);
    // The same event as publish() with `text` put in `payload` under `key`:
    // a long text the caller holds, which the history then measures and cuts
    // as it is instead of reading it back out of the payload.
    BusEvent publish(const QString &type, const QString &taskId, QJsonObject payload, const QString &key,
                     const QString &text);
    // The same with `text` spread over as many events as it takes for each
    // to hold at most kHistoryTextLimit characters, so that the history keeps
    // each whole rather than a cut copy of a long one. `goOn`, when given, is
    // asked before each later event: a receiver may end the caller.
    void publishInPieces(const QString &type, const QString &taskId, const QJsonObject &payload,
                         const QString &key, const QString &text, const std::function<bool()> &goOn = {});
    [[nodiscard]] QList<BusEvent> eventsAfter(qint64 after, int limit) const;
    [[nodiscard]] qint64 latestSeq() const;
    // Estimated bytes the history holds now.
    [[nodiscard]] qsizetype historyBytes() const;

signals:
    void eventPublished(const BusEvent &event);

protected:
    void connectNotify(const QMetaMethod &signal) override;
    void disconnectNotify(const QMetaMethod &signal) override;

private:
    struct Least {
        QJsonObject payload;
        qsizetype bytes = 0;
    };
    // The history split by publishing thread: a thread numbers and keeps its
    // events in its own shard, so publishers on several cores neither wait
    // for each other nor free what another thread allocated. Numbers are
    // taken under the shard's lock, so a shard is in number order and every
    // number up to latestSeq() is already kept.
    struct alignas(64) Shard {
        mutable QMutex mutex;
        std::vector<BusEvent> ring; // grows to kHistoryLimit, then wraps
        std::vector<qsizetype> sizes; // estimated bytes of each place of ring
        qsizetype bytes = 0;        // their sum
        std::size_t head = 0;       // index of the oldest event once full
        std::size_t cleared = 0;    // oldest events already taken out, now empty
        std::size_t trimmed = 0;    // oldest events already cut to their least
        // Each place's payload as cut to its least, made when the event came
        // with a long text apart: cut from that text it costs a few hundred
        // characters, where cutting the kept payload reads the whole text
        // back out of it. Not counted in `sizes`: a fraction of the text.
        std::vector<Least> least;
    };
    static constexpr int kShards = 8;

    static void dropOutOfWindow(Shard &shard, qint64 oldestKept);
    static void trimToBudget(Shard &shard, std::vector<QJsonObject> &released);

    // Numbers, keeps and emits `event`; the history keeps `keptPayload`.
    BusEvent record(BusEvent event, QJsonObject keptPayload, qsizetype keptPayloadBytes, Least least);
    void emitPending();

    std::unique_ptr<Shard[]> m_shards;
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
