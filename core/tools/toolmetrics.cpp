#include "core/tools/toolmetrics.h"

#include <QJsonArray>
#include <QMutexLocker>

void ToolMetrics::record(const QString &toolName, ToolLifecycle lifecycle, qint64 durationMs)
{
    QMutexLocker lock(&m_mutex);
    ++m_invocations;
    switch (lifecycle) {
    case ToolLifecycle::Cancelled:
        ++m_cancelled;
        ++m_failures;
        break;
    case ToolLifecycle::TimedOut:
        ++m_timeouts;
        ++m_failures;
        break;
    case ToolLifecycle::Completed:
        ++m_successes;
        break;
    default:
        ++m_failures;
        break;
    }
    if (!toolName.isEmpty() && durationMs >= 0) {
        m_durationTotalByTool[toolName] += durationMs;
        m_callCountByTool[toolName] += 1;
    }
}

QJsonObject ToolMetrics::toJson() const
{
    QMutexLocker lock(&m_mutex);
    QJsonArray byTool;
    for (auto it = m_callCountByTool.constBegin(); it != m_callCountByTool.constEnd(); ++it) {
        const qint64 count = it.value();
        const qint64 total = m_durationTotalByTool.value(it.key(), 0);
        byTool.append(QJsonObject{
            {QStringLiteral("tool"), it.key()},
            {QStringLiteral("count"), count},
            {QStringLiteral("duration_ms_total"), total},
            {QStringLiteral("duration_ms_avg"), count < 1 ? qint64(0) : total / count},
        });
    }
    return QJsonObject{
        {QStringLiteral("tool_invocations_total"), m_invocations},
        {QStringLiteral("tool_success_total"), m_successes},
        {QStringLiteral("tool_failure_total"), m_failures},
        {QStringLiteral("tool_timeout_total"), m_timeouts},
        {QStringLiteral("tool_cancelled_total"), m_cancelled},
        {QStringLiteral("by_tool"), byTool},
    };
}

qint64 ToolMetrics::invocations() const
{
    QMutexLocker lock(&m_mutex);
    return m_invocations;
}

qint64 ToolMetrics::successes() const
{
    QMutexLocker lock(&m_mutex);
    return m_successes;
}

qint64 ToolMetrics::failures() const
{
    QMutexLocker lock(&m_mutex);
    return m_failures;
}

qint64 ToolMetrics::timeouts() const
{
    QMutexLocker lock(&m_mutex);
    return m_timeouts;
}

qint64 ToolMetrics::cancelled() const
{
    QMutexLocker lock(&m_mutex);
    return m_cancelled;
}
