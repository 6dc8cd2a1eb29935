/*
 * Turns stored update times into milliseconds and sorts conversations into the date groups of the
 * agent list. A caller with many rows takes one Day and passes it to groupAt for each of them;
 * groupOf does both for a single record. Nothing is kept between calls.
 */
#include "ui/chat/agentdategroup.h"

#include "core/chat/chathistory.h"

namespace {

constexpr double kDayMs = 86400000.0;

QDateTime parsed(const QString &text)
{
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid())
        t = QDateTime::fromString(text, Qt::ISODate);
    return t;
}

} // namespace

QDateTime AgentDateGroup::parseUpdatedAt(const QString &text, const QDateTime &fallback)
{
    const QDateTime t = parsed(text);
    return t.isValid() ? t : fallback;
}

// The boundaries come from calendar dates, not from adding 24 hours, so a day of 23 or 25 hours at
// a clock change still ends where the next begins.
AgentDateGroup::Day AgentDateGroup::Day::of(const QDateTime &now)
{
    const QDate today = now.toLocalTime().date();
    Day day;
    day.nowMs = now.toMSecsSinceEpoch();
    day.yesterdayStartMs = today.addDays(-1).startOfDay().toMSecsSinceEpoch();
    day.todayStartMs = today.startOfDay().toMSecsSinceEpoch();
    day.tomorrowStartMs = today.addDays(1).startOfDay().toMSecsSinceEpoch();
    return day;
}

// The first match wins, so an archived and pinned record is Archived. Beyond yesterday it is
// elapsed time that counts: 6.9 days is Last7Days, exactly 7 is Last30Days.
AgentDateGroup::Group AgentDateGroup::groupAt(bool archived, bool pinned, qint64 updatedMs, const Day &day)
{
    if (archived)
        return Archived;
    if (pinned)
        return Pinned;
    if (updatedMs >= day.todayStartMs && updatedMs < day.tomorrowStartMs)
        return Today;
    if (updatedMs >= day.yesterdayStartMs && updatedMs < day.todayStartMs)
        return Yesterday;
    // A time on a later date gives a negative count, and so the last week.
    const double days = double(day.nowMs - updatedMs) / kDayMs;
    if (days < 7)
        return Last7Days;
    if (days < 30)
        return Last30Days;
    return Older;
}

AgentDateGroup::Group AgentDateGroup::groupOf(const ConversationRecord &record, const QDateTime &now)
{
    const Day day = Day::of(now);
    return groupAt(record.archived, record.pinned, updatedAtMs(record, day.nowMs), day);
}

qint64 updatedAtMs(const QString &updatedAt, qint64 nowMs)
{
    const QDateTime t = parsed(updatedAt);
    return t.isValid() ? t.toMSecsSinceEpoch() : nowMs;
}

qint64 updatedAtMs(const ConversationRecord &record, qint64 nowMs)
{
    return updatedAtMs(record.updatedAt, nowMs);
}
