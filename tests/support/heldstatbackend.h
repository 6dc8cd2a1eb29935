#pragma once

#include "tests/support/forwardingbackend.h"

#include <QCoreApplication>
#include <QList>
#include <QMutex>
#include <QSemaphore>
#include <QThread>

// The local backend whose stat of a path under a "held" folder waits until
// the test lets it go, as a remote backend waits on the network.
class HeldStatBackend final : public ForwardingBackend<LocalFileBackend> {
public:
    FileStat stat(const QString &path) const override
    {
        if (path.contains(QLatin1String("/held"))) {
            {
                QMutexLocker lock(&m_mutex);
                m_threads << QThread::currentThread();
            }
            // Taken and given back: once released, every stat passes. The GUI
            // thread never waits (the test sees it among the threads and
            // fails instead of hanging); any other waits for the release
            // however slow the machine, within a bound that only ends a hang.
            const QCoreApplication *app = QCoreApplication::instance();
            if ((!app || app->thread() != QThread::currentThread()) && m_gate.tryAcquire(1, 300000))
                m_gate.release();
        }
        return ForwardingBackend<LocalFileBackend>::stat(path);
    }
    void release() { m_gate.release(); }
    // Holds stats again; only while none waits.
    void hold() { (void)m_gate.tryAcquire(m_gate.available()); }
    QList<QThread *> threads() const
    {
        QMutexLocker lock(&m_mutex);
        return m_threads;
    }

private:
    mutable QMutex m_mutex;
    mutable QSemaphore m_gate;
    mutable QList<QThread *> m_threads;
};
