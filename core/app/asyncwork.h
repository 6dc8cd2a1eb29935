#pragma once

#include "core/app/signalstack.h"

#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <functional>

// Runs blocking work on the global pool and hands the result back on the
// context's thread; the result is dropped when the context is gone first.
// The pool thread gets its own signal stack first, so that a stack overflow
// in the work still leaves a crash report.
namespace AsyncWork {

template <typename T>
void run(QObject *context, std::function<T()> work, std::function<void(const T &)> done)
{
    if (!context || !work)
        return;
    auto *watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context, [watcher, done = std::move(done)] {
        if (done)
            done(watcher->future().result());
        watcher->deleteLater();
    });
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [work = std::move(work)] {
        SignalStack::installForThread();
        return work();
    }));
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
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [work = std::move(work)] {
        SignalStack::installForThread();
        work();
    }));
}

} // namespace AsyncWork
