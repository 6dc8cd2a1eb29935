// Event bus: publish throughput from 1 and 4 threads, and eventsAfter with a full history.
#include "core/events/eventbus.h"
#include "bench/benchtiming.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstdio>

namespace {
// Measures how fast events can be published and how fast they can be read back from a filled
// history. Each publishing run gets a bus of its own, because its check compares the last sequence
// number with the number of events sent. The reading part then fills a third bus and sums the
// sizes of the answers, and that sum must match before the program exits with 0.
double publishRate(EventBus &bus, int threads, int perThread)
{
    const QJsonObject payload{{QStringLiteral("path"), QStringLiteral("src/main.cpp")}, {QStringLiteral("n"), 1}};
    // Each publisher with a payload and task of its own, as tool calls have,
    // made before the clock starts: their making is not publishing.
    QList<QJsonObject> payloads;
    QStringList tasks;
    for (int t = 0; t < threads; ++t) {
        payloads << BenchTiming::ownCopy(payload);
        tasks << QStringLiteral("task-%1").arg(t);
    }
    QElapsedTimer timer;
    timer.start();
    QList<QThread *> workers;
    for (int t = 0; t < threads; ++t) {
        // The const access keeps the list from detaching, and neither list changes while the
        // workers run, so the references they capture stay valid until the joins below.
        const QJsonObject &mine = std::as_const(payloads)[t];
        const QString &task = std::as_const(tasks)[t];
        workers << QThread::create([&bus, &mine, &task, perThread] {
            for (int i = 0; i < perThread; ++i)
                bus.publish(QStringLiteral("bench.event"), task, mine);
        });
        workers.last()->start();
    }
    for (QThread *w : workers) {
        w->wait();
        delete w;
    }
    // The time covers starting and joining the threads as well as publishing. Events queued for
    // this thread are handled after it is taken.
    const double seconds = timer.nsecsElapsed() / 1e9;
    QCoreApplication::processEvents();
    // Every publish numbered: a lost one makes the rate a wrong answer.
    if (bus.latestSeq() != qint64(threads) * perThread)
        return -1;
    return threads * perThread / seconds;
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    constexpr int kEvents = 400000;

    EventBus single;
    const double singleRate = publishRate(single, 1, kEvents);
    std::printf("publish, 1 thread:  %10.0f events/s\n", singleRate);
    EventBus multi;
    // Four threads with 100,000 events each send the same 400,000 as the single thread, so the two
    // rates compare equal work.
    const double multiRate = publishRate(multi, 4, kEvents / 4);
    std::printf("publish, 4 threads: %10.0f events/s\n", multiRate);

    EventBus full;
    for (int i = 0; i < EventBus::kHistoryLimit; ++i)
        full.publish(QStringLiteral("bench.event"), {}, {});
    QCoreApplication::processEvents();
    const qint64 latest = full.latestSeq();
    QElapsedTimer timer;
    constexpr int kReads = 20000;
    qsizetype sink = 0;
    timer.start();
    // Sequence numbers above latest - 10 leave ten events, far below the limit of 500.
    for (int i = 0; i < kReads; ++i)
        sink += full.eventsAfter(latest - 10, 500).size();
    std::printf("eventsAfter (tail of 10): %8.2f us/call\n", timer.nsecsElapsed() / 1e3 / kReads);
    timer.restart();
    // Starting from 0 makes the limit cut the answer to 500 events. This larger read is repeated a
    // tenth as often, 2,000 times.
    for (int i = 0; i < kReads / 10; ++i)
        sink += full.eventsAfter(0, 500).size();
    std::printf("eventsAfter (500 of 2000): %7.2f us/call\n", timer.nsecsElapsed() / 1e3 / (kReads / 10));
    // 20,000 reads of 10 events plus 2,000 reads of 500 give 200,000 + 1,000,000 = 1,200,000.
    const qsizetype expected = qsizetype(kReads) * 10 + qsizetype(kReads / 10) * 500;
    if (singleRate < 0 || multiRate < 0 || sink != expected) {
        std::printf("FAILED: events lost in publishing, or eventsAfter answered %lld events, expected %lld\n",
                    static_cast<long long>(sink), static_cast<long long>(expected));
        return 1;
    }
    return 0;
}
