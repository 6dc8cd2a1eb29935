#pragma once

#include "core/tools/toolresult.h"

#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QString>

// Counters of finished tool invocations; one instance lives with the registry.
class ToolMetrics final {
public:
    void record(const QString &toolName, ToolLifecycle lifecycle, qint64 durationMs);
    [[nodiscard]] QJsonObject toJson() const;

    [[nodiscard]] qint64 invocations() const;
    [[nodiscard]] qint64 successes() const;
    [[nodiscard]] qint64 failures() const;
    [[nodiscard]] qint64 timeouts() const;
    [[nodiscard]] qint64 cancelled() const;

private:
    mutable QMutex m_mutex;
    qint64 m_invocations = 0;
    qint64 m_successes = 0;
    qint64 m_failures = 0;
    qint64 m_timeouts = 0;
    qint64 m_cancelled = 0;
    QHash<QString, qint64> m_durationTotalByTool;
    QHash<QString, qint64> m_callCountByTool;
};
