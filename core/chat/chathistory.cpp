/*
 * Converts chat rows and whole conversations to JSON and back, and picks a conversation's preview
 * text. Reading goes through small helpers that turn a missing or wrongly typed value into an
 * empty one, so one bad field does not stop the rest from loading. Each conversation hands its
 * rows to the message type in both directions. Optional fields are left out when empty, and
 * reading restores the same defaults.
 */
#include "core/chat/chathistory.h"
#include "core/text/proseline.h"

#include <QDateTime>
#include <QJsonValue>

#include <limits>

namespace {

// A number is not turned into text: a title of 5 reads as an empty string.
QString stringAt(const QJsonObject &object, QLatin1String key)
{
    const QJsonValue v = object.value(key);
    return v.isString() ? v.toString() : QString();
}

// Only a JSON true counts; 1 or "true" read as false.
bool boolAt(const QJsonObject &object, QLatin1String key)
{
    const QJsonValue v = object.value(key);
    return v.isBool() && v.toBool();
}

QJsonArray arrayAt(const QJsonObject &object, QLatin1String key)
{
    const QJsonValue v = object.value(key);
    return v.isArray() ? v.toArray() : QJsonArray();
}

QStringList stringsOf(const QJsonArray &array)
{
    QStringList out;
    out.reserve(array.size());
    // An element that is not a string becomes an empty string, so the list keeps the array's
    // length.
    for (const QJsonValue &v : array)
        out.append(v.toString());
    return out;
}

} // namespace

QString chatTimestampNow()
{
    // Taken in UTC because Qt writes local time in this format without an offset, which would make
    // stamps from different zones incomparable.
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QJsonObject ChatHistoryMessage::toJson() const
{
    QJsonObject o{{QLatin1String("role"), role},
                  {QLatin1String("content"), content},
                  {QLatin1String("ts"), ts},
                  {QLatin1String("model"), model},
                  {QLatin1String("task_id"), taskId}};
    // The five fields above are written even when empty; this one only when it holds something.
    if (!extra.isEmpty())
        o.insert(QLatin1String("extra"), extra);
    return o;
}

ChatHistoryMessage ChatHistoryMessage::fromJson(const QJsonObject &object)
{
    ChatHistoryMessage m;
    m.role = stringAt(object, QLatin1String("role"));
    m.content = stringAt(object, QLatin1String("content"));
    m.ts = stringAt(object, QLatin1String("ts"));
    m.model = stringAt(object, QLatin1String("model"));
    m.taskId = stringAt(object, QLatin1String("task_id"));
    const QJsonValue extra = object.value(QLatin1String("extra"));
    if (extra.isObject())
        m.extra = extra.toObject();
    return m;
}

QJsonObject ConversationRecord::toJson() const
{
    QJsonArray rows;
    for (const ChatHistoryMessage &m : messages)
        rows.append(m.toJson());
    QJsonObject o{{QLatin1String("id"), id},
                  {QLatin1String("title"), title},
                  {QLatin1String("updated_at"), updatedAt},
                  {QLatin1String("model"), model},
                  {QLatin1String("mode"), mode},
                  {QLatin1String("archived"), archived},
                  {QLatin1String("pinned"), pinned},
                  {QLatin1String("is_subagent"), isSubagent},
                  {QLatin1String("messages"), rows}};
    if (!parentConversationId.isEmpty())
        o.insert(QLatin1String("parent_conversation_id"), parentConversationId);
    if (!composerDraft.isEmpty())
        o.insert(QLatin1String("composer_draft"), composerDraft);
    if (!todos.isEmpty())
        o.insert(QLatin1String("todos"), todos);
    if (!filesTouched.isEmpty())
        o.insert(QLatin1String("files_touched"), filesTouched);
    if (!summaryArchives.isEmpty())
        o.insert(QLatin1String("summary_archives"), QJsonArray::fromStringList(summaryArchives));
    // A path of blanks counts as none, but a real one is written untrimmed. The summary below
    // follows the same rule.
    if (!planPath.trimmed().isEmpty())
        o.insert(QLatin1String("plan_path"), planPath);
    if (!summary.trimmed().isEmpty())
        o.insert(QLatin1String("summary"), summary);
    // Zero is the default on reading, so leaving it out loses nothing.
    if (summarizedMessageCount > 0)
        o.insert(QLatin1String("summarized_message_count"), summarizedMessageCount);
    return o;
}

ConversationRecord ConversationRecord::fromJson(const QJsonObject &object)
{
    ConversationRecord r;
    r.id = stringAt(object, QLatin1String("id"));
    r.title = stringAt(object, QLatin1String("title"));
    r.updatedAt = stringAt(object, QLatin1String("updated_at"));
    r.parentConversationId = stringAt(object, QLatin1String("parent_conversation_id"));
    r.model = stringAt(object, QLatin1String("model"));
    r.mode = stringAt(object, QLatin1String("mode"));
    r.composerDraft = stringAt(object, QLatin1String("composer_draft"));
    r.planPath = stringAt(object, QLatin1String("plan_path"));
    r.summary = stringAt(object, QLatin1String("summary"));
    r.archived = boolAt(object, QLatin1String("archived"));
    r.pinned = boolAt(object, QLatin1String("pinned"));
    r.isSubagent = boolAt(object, QLatin1String("is_subagent"));
    r.todos = arrayAt(object, QLatin1String("todos"));
    r.filesTouched = arrayAt(object, QLatin1String("files_touched"));

    const QJsonValue archives = object.value(QLatin1String("summary_archives"));
    // An array under the plural key wins even when empty; the older key is looked at only when
    // there is no such array.
    if (archives.isArray()) {
        r.summaryArchives = stringsOf(archives.toArray());
    } else {
        // Files of older versions kept one archive under a singular key.
        const QJsonValue older = object.value(QLatin1String("summary_archive"));
        // The older value may be a list or a single text: "x" becomes a list of one, and an empty
        // text adds nothing.
        if (older.isArray())
            r.summaryArchives = stringsOf(older.toArray());
        else if (older.isString() && !older.toString().isEmpty())
            r.summaryArchives = QStringList{older.toString()};
    }

    const QJsonValue count = object.value(QLatin1String("summarized_message_count"));
    if (count.isDouble()) {
        // JSON numbers arrive as doubles. 12 is taken; 12.5 fails the whole-number test and
        // 3000000000 the int range, and both leave the count at 0.
        const double d = count.toDouble();
        if (d == double(qint64(d)) && d >= double(std::numeric_limits<int>::min())
            && d <= double(std::numeric_limits<int>::max()))
            r.summarizedMessageCount = int(d);
    }

    const QJsonArray rows = arrayAt(object, QLatin1String("messages"));
    r.messages.reserve(rows.size());
    // Entries that are not objects are dropped, so there can be fewer rows than array elements.
    for (const QJsonValue &v : rows) {
        if (v.isObject())
            r.messages.append(ChatHistoryMessage::fromJson(v.toObject()));
    }

    // Files written before the flag existed: a seed or closing row tells.
    if (!r.isSubagent && (r.archived || !r.parentConversationId.isEmpty())) {
        // One marked row is enough. toJson writes the flag from then on, so a record saved again
        // needs no search.
        for (const ChatHistoryMessage &m : std::as_const(r.messages)) {
            if (m.extra.value(QLatin1String("subagent_seed")).toBool()
                || m.extra.value(QLatin1String("subagent_terminal")).toBool()) {
                r.isSubagent = true;
                break;
            }
        }
    }
    return r;
}

// Goes from the newest row back until one yields text: with a user row "Fix it", then an empty
// agent row, then a tool row, the result is "Fix it". Empty when no row qualifies.
QString ConversationRecord::previewLine() const
{
    for (auto it = messages.crbegin(); it != messages.crend(); ++it) {
        if (it->role == QLatin1String("tool") || it->role == QLatin1String("system"))
            continue;
        // The display text, where present, stands in for the content.
        QString text = it->extra.value(QLatin1String("display")).toString();
        if (text.isEmpty())
            text = it->content;
        text = proseLine(text);
        if (!text.isEmpty())
            return text;
    }
    return QString();
}
