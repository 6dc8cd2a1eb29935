#pragma once

#include "core/tools/toolresult.h"

#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QString>

#include <array>

// Counters of finished tool invocations; one instance lives with the registry.
// Each thread counts in its own shard: calls on several threads do not wait
// for each other here. Readers add the shards up.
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
    struct Counts {
        qint64 invocations = 0;
        qint64 successes = 0;
        qint64 failures = 0;
        qint64 timeouts = 0;
        qint64 cancelled = 0;

        void add(const Counts &other)
        {
            invocations += other.invocations;
            successes += other.successes;
            failures += other.failures;
            timeouts += other.timeouts;
            cancelled += other.cancelled;
        }
    };
    struct alignas(64) Shard {
        mutable QMutex mutex;
        Counts counts;
        QHash<QString, qint64> durationTotalByTool;
        QHash<QString, qint64> callCountByTool;
    };
    static constexpr int kShards = 8;

    [[nodiscard]] Counts total() const;

    std::array<Shard, kShards> m_shards;
};
