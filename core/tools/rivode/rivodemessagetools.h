#pragma once

#include "core/tools/tooldefinition.h"

#include <QStringList>

#include <memory>

class EventBus;
class TaskManager;

// Tools with which the model reports on its work: each call becomes events
// on the bus, and the subscribers decide what is shown. Stateless; any thread.

// One event of a fixed type per call, its payload the call's arguments
// (hidden ones included). Registered once per name: "SendFinalSummary",
// "SendToUser", "SendMessage".
class EventPublishTool final : public ITool {
public:
    EventPublishTool(EventBus *eventBus, QString registeredName, QString eventType, QString descriptionText,
                     QJsonObject argumentSchema = {}, QStringList requiredArguments = {});

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    EventBus *const m_eventBus;
    const QString m_registeredName;
    const QString m_eventType;
    const QString m_descriptionText;
    const QJsonObject m_argumentSchema;
    const QStringList m_requiredArguments;
};

// The three instances, each with its name, event type, description and schema.
[[nodiscard]] std::unique_ptr<EventPublishTool> makeSendFinalSummaryTool(EventBus *eventBus);
[[nodiscard]] std::unique_ptr<EventPublishTool> makeSendToUserTool(EventBus *eventBus);
[[nodiscard]] std::unique_ptr<EventPublishTool> makeSendMessageTool(EventBus *eventBus);

// Records the step the agent is on for its conversation and announces it;
// a sub-agent's step also reaches its parent task as "agent.subagent_progress".
class CommunicateUpdateTool final : public ITool {
public:
    CommunicateUpdateTool(EventBus *eventBus, TaskManager *taskManager);

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

    // The parent task named in the input of task `taskId`, read on the task
    // manager's thread; empty when there is none or the answer does not come
    // within `waitMs` or before the call is cancelled.
    [[nodiscard]] static QString parentTaskId(TaskManager *taskManager, const QString &taskId,
                                              const ToolExecutionContext &ctx, int waitMs = 10000);

private:
    EventBus *const m_eventBus;
    TaskManager *const m_taskManager;
};
