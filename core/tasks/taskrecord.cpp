#include "core/tasks/taskrecord.h"

#include <QDateTime>
#include <QJsonValue>

namespace {
QString isoUtc(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

QJsonValue stringOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}
}

QString taskStatusToString(TaskStatus status)
{
    switch (status) {
    case TaskStatus::Running:
        return QStringLiteral("running");
    case TaskStatus::Completed:
        return QStringLiteral("completed");
    case TaskStatus::Failed:
        return QStringLiteral("failed");
    case TaskStatus::Cancelled:
        return QStringLiteral("cancelled");
    case TaskStatus::Queued:
        break;
    }
    return QStringLiteral("queued");
}

TaskStatus taskStatusFromString(const QString &text)
{
    if (text == QLatin1String("running"))
        return TaskStatus::Running;
    if (text == QLatin1String("completed"))
        return TaskStatus::Completed;
    if (text == QLatin1String("failed"))
        return TaskStatus::Failed;
    if (text == QLatin1String("cancelled"))
        return TaskStatus::Cancelled;
    return TaskStatus::Queued;
}

QJsonObject TaskRecord::toJson() const
{
    return QJsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("type"), type},
        {QStringLiteral("status"), taskStatusToString(status)},
        {QStringLiteral("input"), input},
        {QStringLiteral("result"), result},
        {QStringLiteral("error"), stringOrNull(error)},
        {QStringLiteral("request_id"), requestId},
        {QStringLiteral("idempotency_key"), stringOrNull(idempotencyKey)},
        {QStringLiteral("cancel_requested"), cancelRequested},
        {QStringLiteral("created_at"), isoUtc(createdAtMs)},
        {QStringLiteral("updated_at"), isoUtc(updatedAtMs)},
    };
}

QJsonObject TaskStats::toJson() const
{
    return QJsonObject{
        {QStringLiteral("queued"), queued},       {QStringLiteral("running"), running},
        {QStringLiteral("completed"), completed}, {QStringLiteral("failed"), failed},
        {QStringLiteral("cancelled"), cancelled}, {QStringLiteral("total"), total},
    };
}

bool TaskCaller::started(const TaskRecord &record) const
{
    const QString task = taskId.trimmed();
    const QString conversation = conversationId.trimmed();
    if (!task.isEmpty()
        && (record.input.value(QStringLiteral("parent_task_id")).toString().trimmed() == task
            || record.creatorTaskId == task))
        return true;
    return !conversation.isEmpty()
        && (record.input.value(QStringLiteral("parent_conversation_id")).toString().trimmed() == conversation
            || record.creatorConversationId == conversation);
}
