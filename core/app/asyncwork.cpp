#include "core/app/asyncwork.h"

#include <QCoreApplication>
#include <QMutex>

#include <utility>

namespace {

QMutex poolMutex;
QThreadPool *workPool = nullptr;
bool endRegistered = false;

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
    }
    if (!endRegistered && QCoreApplication::instance()) {
        endRegistered = true;
        qAddPostRoutine(endPool);
    }
    return workPool;
}
