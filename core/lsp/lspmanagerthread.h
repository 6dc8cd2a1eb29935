#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <utility>

// Runs `call` again on the object's thread when the caller is elsewhere;
// false when the caller is already there.
template <typename F>
bool postIfForeign(QObject *owner, F &&call)
{
    if (QThread::currentThread() == owner->thread())
        return false;
    QMetaObject::invokeMethod(owner, std::forward<F>(call), Qt::QueuedConnection);
    return true;
}
