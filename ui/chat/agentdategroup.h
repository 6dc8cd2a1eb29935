#pragma once

#include <QDateTime>
#include <QString>

struct ConversationRecord;

// Where a conversation stands in the agent list: its update time and its date
// group. Pure functions over a record and a given "now", so that the grouping
// can be checked against any clock.
namespace AgentDateGroup {

enum Group { Pinned = 0, Today = 1, Yesterday = 2, Last7Days = 3, Last30Days = 4, Older = 5, Archived = 6 };

// The stored update time (ISO 8601 with or without milliseconds), or the
// fallback when the text is empty or does not parse.
[[nodiscard]] QDateTime parseUpdatedAt(const QString &text, const QDateTime &fallback);

// The local day boundaries around one "now", taken once for a whole list:
// converting each update time to local time costs more than the rest of a
// synchronisation.
struct Day {
    qint64 nowMs = 0;
    qint64 yesterdayStartMs = 0;
    qint64 todayStartMs = 0;
    qint64 tomorrowStartMs = 0;

    [[nodiscard]] static Day of(const QDateTime &now);
};

[[nodiscard]] Group groupAt(bool archived, bool pinned, qint64 updatedMs, const Day &day);

// Archived first, then pinned, then by the local date of the update time
// against the local date of now.
[[nodiscard]] Group groupOf(const ConversationRecord &record, const QDateTime &now);

} // namespace AgentDateGroup

// The update time in milliseconds since the epoch; an unparsable time counts
// as nowMs.
[[nodiscard]] qint64 updatedAtMs(const ConversationRecord &record, qint64 nowMs);
[[nodiscard]] qint64 updatedAtMs(const QString &updatedAt, qint64 nowMs);
