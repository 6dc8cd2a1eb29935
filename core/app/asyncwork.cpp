#include "core/app/asyncwork.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <QThread>

#include <atomic>

#include <utility>

namespace {

QMutex poolMutex;
QThreadPool *workPool = nullptr;
bool endRegistered = false;
std::atomic<bool> stopAsked{false};

void endPool()
{
    QThreadPool *pool = nullptr;
    {
        QMutexLocker lock(&poolMutex);
        pool = std::exchange(workPool, nullptr);
        endRegistered = false;
    }
    if (pool) {
        pool->waitForDone();
        delete pool;
    }
}

} // namespace

QThreadPool *AsyncWork::pool()
{
    QMutexLocker lock(&poolMutex);
    if (!workPool) {
        workPool = new QThreadPool;
        workPool->setObjectName(QStringLiteral("vorlex-work"));
        // Its work waits on disk, the keyring and child processes more than on
        // the CPU: on a two-core machine two keyring waits would hold back
        // everything else queued behind them.
        workPool->setMaxThreadCount(qMax(8, QThread::idealThreadCount()));
    }
    if (!endRegistered && QCoreApplication::instance()) {
        endRegistered = true;
        qAddPostRoutine(endPool);
    }
    return workPool;
}

void AsyncWork::stopAndWait(int timeoutMs)
{
    stopAsked.store(true);
    QThreadPool *running = nullptr;
    {
        QMutexLocker lock(&poolMutex);
        running = workPool;
    }
    if (!running)
        return;
    // Work may wait for this thread (a call queued to a service, a child
    // process's end): its events are served meanwhile, or the wait would
    // never end.
    const QDeadlineTimer deadline(timeoutMs);
    while (!running->waitForDone(10) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

bool AsyncWork::stopping()
{
    return stopAsked.load();
}
