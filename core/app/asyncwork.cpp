#include "core/app/asyncwork.h"

#include <QCoreApplication>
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

void AsyncWork::stopAndWait()
{
    stopAsked.store(true);
    QThreadPool *running = nullptr;
    {
        QMutexLocker lock(&poolMutex);
        running = workPool;
    }
    if (running)
        running->waitForDone();
}

bool AsyncWork::stopping()
{
    return stopAsked.load();
}
