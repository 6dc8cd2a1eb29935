#pragma once

#include "core/tools/tooldefinition.h"

#include <QMutex>
#include <QSet>
#include <QString>
#include <QWaitCondition>

// Named gates that tools under test block on until the test opens them.
class Gates {
public:
    void open(const QString &name)
    {
        QMutexLocker lock(&m_mutex);
        m_open.insert(name);
        m_changed.wakeAll();
    }
    void openAll()
    {
        QMutexLocker lock(&m_mutex);
        m_all = true;
        m_changed.wakeAll();
    }
    // False when the call was cancelled before its gate opened.
    bool pass(const QString &name, const ToolExecutionContext &ctx)
    {
        QMutexLocker lock(&m_mutex);
        while (!m_all && !m_open.contains(name)) {
            if (ctx.isCancelled())
                return false;
            m_changed.wait(&m_mutex, 10);
        }
        return true;
    }

private:
    QMutex m_mutex;
    QWaitCondition m_changed;
    QSet<QString> m_open;
    bool m_all = false;
};
