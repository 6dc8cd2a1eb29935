#pragma once

#include "core/tasks/taskrecord.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

class AgentTaskRunner;
class EventBus;
class PermissionEngine;
class TerminalExecutor;
class WorkspaceService;

// The table of background work: creates, schedules, lists and cancels tasks
// and announces each change on the bus. Lives on the GUI thread; callers on
// other threads hand their calls over to it.
class TaskManager final : public QObject {
    Q_OBJECT
public:
    static constexpr int kTableLimit = 500;

    TaskManager(EventBus *bus, PermissionEngine *permissions, WorkspaceService *workspace,
                TerminalExecutor *terminal, QObject *parent = nullptr);

    // Runs the "agent" tasks; none until the application object hands one over.
    void setAgentEngine(AgentTaskRunner *engine);

    [[nodiscard]] TaskCreateResult createTask(const TaskCreateRequest &request);
    [[nodiscard]] TaskActionResult getTask(const QString &id) const;
    [[nodiscard]] QList<TaskRecord> listTasks(int limit) const;
    TaskActionResult cancelTask(const QString &id);
    // What an agent run may see and stop: the tasks `caller` started. Any
    // other id answers as one the table never had, so a run learns nothing
    // of another conversation's tasks, not even that they exist.
    [[nodiscard]] TaskActionResult getTask(const QString &id, const TaskCaller &caller) const;
    [[nodiscard]] QList<TaskRecord> listTasks(int limit, const TaskCaller &caller) const;
    TaskActionResult cancelTask(const QString &id, const TaskCaller &caller);
    int cancelChildrenOf(const QString &parentId);
    [[nodiscard]] TaskStats stats() const;
    [[nodiscard]] QList<BackgroundAgentNotification> takeBackgroundAgentNotifications(const QString &conversationId);

signals:
    void taskUpdated(const TaskRecord &record);

private:
    void publish(const QString &type, const TaskRecord &record, const QJsonObject &payload = {});
    [[nodiscard]] TaskRecord *mutableTask(const QString &id);
    static void touch(TaskRecord &record);
    static void setStatus(TaskRecord &record, TaskStatus status);
    [[nodiscard]] static bool isTerminalStatus(TaskStatus status);
    void finishCompleted(const QString &id, const QJsonObject &result);
    void finishFailed(const QString &id, const QString &error);
    void finishCancelled(const QString &id);

    void scheduleExecution(const QString &id);
    void startTask(const QString &id);
    void evictFinished();
    [[nodiscard]] bool stillNeeded(const TaskRecord &record) const;

    void runEcho(const QString &id);
    void runSleep(const QString &id);
    void runTerminal(const QString &id);
    void runAgent(const QString &id);
    void onTerminalOutput(const QString &taskId, const QString &stream, const QString &chunk);
    void onTerminalFinished(const QString &taskId, int exitCode, bool canceled, bool timedOut, const QString &error);
    void onAgentFinished(const QString &taskId, bool ok, const QJsonObject &result, const QString &error);
    void maybeEnqueueBackgroundNotification(const TaskRecord &record, const QString &status);

    EventBus *m_bus = nullptr;
    PermissionEngine *m_permissions = nullptr;
    WorkspaceService *m_workspace = nullptr;
    TerminalExecutor *m_terminal = nullptr;
    QPointer<AgentTaskRunner> m_agent;

    QHash<QString, TaskRecord> m_tasks;
    QStringList m_taskOrder;
    QHash<QString, QString> m_idempotencyIndex;
    QHash<QString, QString> m_stdoutBuffers;
    QHash<QString, QString> m_stderrBuffers;
    QSet<QString> m_truncatedOutputs;
    QList<BackgroundAgentNotification> m_backgroundNotifications;
};
