/*
 * Tallies tool calls by outcome and by tool name, and adds the tallies up on demand. Writers touch
 * one shard under its mutex, while readers walk the shards and merge them into local sums, so no
 * lock covers the whole set. In every shard, and so in every sum, invocations equals successes
 * plus failures.
 */
#include "core/tools/toolmetrics.h"

#include "core/app/threadshard.h"

#include <QJsonArray>
#include <QMutexLocker>

void ToolMetrics::record(const QString &toolName, ToolLifecycle lifecycle, qint64 durationMs)
{
    Shard &shard = m_shards[threadShardIndex(kShards)];
    QMutexLocker lock(&shard.mutex);
    Counts &c = shard.counts;
    ++c.invocations;
    // Cancelled and timed-out calls are also failures: one completed, one cancelled and one
    // timed-out call give 3 invocations, 1 success and 2 failures.
    switch (lifecycle) {
    case ToolLifecycle::Cancelled:
        ++c.cancelled;
        ++c.failures;
        break;
    case ToolLifecycle::TimedOut:
        ++c.timeouts;
        ++c.failures;
        break;
    case ToolLifecycle::Completed:
        ++c.successes;
        break;
    default:
        ++c.failures;
        break;
    }
    // A call with an empty name or a negative duration still counts above, so the per-tool counts
    // can add up to less than the invocations.
    if (!toolName.isEmpty() && durationMs >= 0) {
        shard.durationTotalByTool[toolName] += durationMs;
        shard.callCountByTool[toolName] += 1;
    }
}

ToolMetrics::Counts ToolMetrics::total() const
{
    Counts sum;
    for (const Shard &shard : m_shards) {
        QMutexLocker lock(&shard.mutex);
        sum.add(shard.counts);
    }
    return sum;
}

QJsonObject ToolMetrics::toJson() const
{
    Counts sum;
    QHash<QString, qint64> durationTotalByTool;
    QHash<QString, qint64> callCountByTool;
    // Totals and per-tool figures are read under the same lock, so they agree with each other;
    // calling total() separately could let a record slip in between.
    for (const Shard &shard : m_shards) {
        QMutexLocker lock(&shard.mutex);
        sum.add(shard.counts);
        for (auto it = shard.callCountByTool.constBegin(); it != shard.callCountByTool.constEnd(); ++it)
            callCountByTool[it.key()] += it.value();
        for (auto it = shard.durationTotalByTool.constBegin(); it != shard.durationTotalByTool.constEnd(); ++it)
            durationTotalByTool[it.key()] += it.value();
    }
    QJsonArray byTool;
    for (auto it = callCountByTool.constBegin(); it != callCountByTool.constEnd(); ++it) {
        const qint64 count = it.value();
        const qint64 total = durationTotalByTool.value(it.key(), 0);
        // The average is an integer division that drops the remainder: 10 ms over 3 calls gives 3.
        // Entries follow QHash order, which is unspecified.
        byTool.append(QJsonObject{
            {QStringLiteral("tool"), it.key()},
            {QStringLiteral("count"), count},
            {QStringLiteral("duration_ms_total"), total},
            {QStringLiteral("duration_ms_avg"), count < 1 ? qint64(0) : total / count},
        });
    }
    return QJsonObject{
        {QStringLiteral("tool_invocations_total"), sum.invocations},
        {QStringLiteral("tool_success_total"), sum.successes},
        {QStringLiteral("tool_failure_total"), sum.failures},
        {QStringLiteral("tool_timeout_total"), sum.timeouts},
        {QStringLiteral("tool_cancelled_total"), sum.cancelled},
        {QStringLiteral("by_tool"), byTool},
    };
}

// Each getter sums afresh, so two getters called in turn may reflect different moments.
qint64 ToolMetrics::invocations() const
{
    return total().invocations;
}

qint64 ToolMetrics::successes() const
{
    return total().successes;
}

qint64 ToolMetrics::failures() const
{
    return total().failures;
}

qint64 ToolMetrics::timeouts() const
{
    return total().timeouts;
}

qint64 ToolMetrics::cancelled() const
{
    return total().cancelled;
}
