#pragma once

#include "core/app/signalstack.h"
#include "core/app/standardstreams.h"

#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <functional>

// Runs blocking work on a thread pool (the program's work pool unless given) and hands the result back
// on the context's thread; the result is dropped when the context is gone first.
// The pool thread gets its own signal stack first, so that a stack overflow
// in the work still leaves a crash report.
namespace AsyncWork {

// The program's pool for blocking work. It is not Qt's global pool: the
// raster engine splits large fills across that one and waits for them, so
// work stuck on a slow disk or host there would stall painting, and work
// that waits for the GUI thread would never end. Waited for when the
// application object goes, where Qt waits for its own pool.
QThreadPool *pool();

// For the owner of the objects the pool's work uses, before they go: tells
// the work the program is ending and waits for all of it, serving the
// calling thread's events meanwhile, at most `timeoutMs`: work still running
// then is waited for once more when the application object goes, as work
// started afterwards is (what is stored at the end).
void stopAndWait(int timeoutMs);
// Whether stopAndWait was called: a long job (a search) ends early then.
[[nodiscard]] bool stopping();

// A pool of the caller's own keeps one service's slow work from taking every
// thread of the global pool.
template <typename T>
void runOn(QThreadPool *pool, QObject *context, std::function<T()> work, std::function<void(const T &)> done)
{
    if (!pool || !context || !work)
        return;
    auto *watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context, [watcher, done = std::move(done)] {
        if (done)
            done(watcher->future().result());
        watcher->deleteLater();
    });
    // A thread the pool starts opens its event dispatcher's descriptor.
    StandardStreams::openMissing();
    watcher->setFuture(QtConcurrent::run(pool, [work = std::move(work)] {
        SignalStack::installForThread();
        return work();
    }));
}

template <typename T>
void run(QObject *context, std::function<T()> work, std::function<void(const T &)> done)
{
    runOn<T>(pool(), context, std::move(work), std::move(done));
}

inline void run(QObject *context, std::function<void()> work, std::function<void()> done)
{
    if (!context || !work)
        return;
    auto *watcher = new QFutureWatcher<void>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context, [watcher, done = std::move(done)] {
        if (done)
            done();
        watcher->deleteLater();
    });
    StandardStreams::openMissing();
    watcher->setFuture(QtConcurrent::run(pool(), [work = std::move(work)] {
        SignalStack::installForThread();
        work();
    }));
}

} // namespace AsyncWork
