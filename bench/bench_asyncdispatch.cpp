// AsyncWork dispatch: the loop as it is, beside the same loop without the
// standard-stream check each dispatch now makes, and the check alone.
#include "core/app/asyncwork.h"
#include "core/app/standardstreams.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
// The dispatch as it was before the check: the same watcher, pool and work.
void runWithoutCheck(QObject *context, std::function<void()> work, std::function<void()> done)
{
    auto *watcher = new QFutureWatcher<void>(context);
    // Connected before setFuture, so that even work that ends at once still reaches this handler.
    // The watcher is a child of context and would otherwise live as long as it does.
    QObject::connect(watcher, &QFutureWatcherBase::finished, context, [watcher, done = std::move(done)] {
        if (done)
            done();
        watcher->deleteLater();
    });
    watcher->setFuture(QtConcurrent::run(AsyncWork::pool(), [work = std::move(work)] {
        SignalStack::installForThread();
        work();
    }));
}

template <typename Dispatch>
double dispatchNs(int count, Dispatch dispatch)
{
    QObject context;
    int finished = 0;
    QElapsedTimer timer;
    timer.start();
    // All count dispatches are queued before any event is processed, so the figure covers posting
    // the work as well as delivering its results.
    for (int i = 0; i < count; ++i)
        dispatch(&context, [] {}, [&finished] { ++finished; });
    // The finished handlers run on this thread from its event loop, so the counter moves only
    // while events are processed.
    while (finished < count)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const double ns = double(timer.nsecsElapsed()) / count;
    // Deletes the watchers still awaiting deleteLater. The time is already in ns, so this cleanup
    // isn't counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return ns;
}

double checkNs(int count)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i)
        StandardStreams::openMissing();
    return double(timer.nsecsElapsed()) / count;
}

// Takes a copy, so sorting leaves the caller's rounds in order. The vector must not be empty; with
// 7 rounds, index 3 is the fourth smallest.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = 20000;
    const int rounds = 7;
    std::vector<double> with, without, check;
    dispatchNs(2000, [](QObject *c, auto w, auto d) { AsyncWork::run(c, w, d); }); // warm the pool
    for (int r = 0; r < rounds; ++r) {
        // Both variants run within each round, so a slow drift of the machine touches both alike.
        with.push_back(dispatchNs(count, [](QObject *c, auto w, auto d) { AsyncWork::run(c, w, d); }));
        without.push_back(dispatchNs(count, [](QObject *c, auto w, auto d) { runWithoutCheck(c, w, d); }));
        check.push_back(checkNs(count * 10));
    }
    std::printf("dispatch with check     %8.0f ns (median of %d x %d)\n", median(with), rounds, count);
    std::printf("dispatch without check  %8.0f ns\n", median(without));
    std::printf("check alone             %8.1f ns\n", median(check));
    std::printf("ratio with/without      %8.3f\n", median(with) / median(without));
    return 0;
}
