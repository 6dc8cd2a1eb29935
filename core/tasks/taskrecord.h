#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QString>

enum class TaskStatus : int {
    Queued = 0,
    Running = 1,
    Completed = 2,
    Failed = 3,
    Cancelled = 4,
};

[[nodiscard]] QString taskStatusToString(TaskStatus status);
[[nodiscard]] TaskStatus taskStatusFromString(const QString &text);

struct TaskRecord {
    QString id;
    QString type;
    TaskStatus status = TaskStatus::Queued;
    QJsonObject input;
    QJsonObject result;
    QString error;
    QString requestId;
    QString idempotencyKey;
    // Whose key it is: a key replays only the tasks of the caller that sent
    // it; not part of the JSON form.
    QString idempotencyScope;
    qint64 createdAtMs = 0;
    qint64 updatedAtMs = 0;
    bool cancelRequested = false;
    // The conversation and run of the tool call that made the task, when
    // one did; not part of the JSON form.
    QString creatorConversationId;
    QString creatorTaskId;
    // The host's client whose tool call made the task, when one did.
    QString client;

    [[nodiscard]] QJsonObject toJson() const;
};
Q_DECLARE_METATYPE(TaskRecord)

// Who asks for a task: the conversation an agent run works in and the run's
// own task. A caller reaches the tasks it started: those that name its task
// or its conversation as their parent, or that a call of either made. A
// caller with neither reaches none.
struct TaskCaller {
    QString conversationId;
    QString taskId;

    [[nodiscard]] bool started(const TaskRecord &record) const;
};

struct TaskCreateRequest {
    QString type;
    QJsonObject input;
    QString requestId;
    QString idempotencyKey;
    // The caller the key is of (its client, "" for the host's own): another
    // caller's same key is a key of its own.
    QString idempotencyScope;
    // Set only by a tool call that makes the task, never from outside input:
    // the call's conversation and run, whose grants count, and the exact
    // command the user approved for that call, which needs no grant.
    QString conversationId;
    QString taskId;
    QString approvedCommand;
    // The host's client the task works for (its folder), when the caller's
    // thread has none bound: a tool call handed to the manager's thread.
    QString clientRoot;
    // The client itself (opaque), when a client's tool call makes the task.
    QString client;
};

struct TaskCreateResult {
    bool ok = false;
    bool replayed = false;
    TaskRecord task;
    QString code;
    QString message;
};

struct TaskActionResult {
    bool ok = false;
    TaskRecord task;
    QString code;
    QString message;
};

struct TaskStats {
    int queued = 0;
    int running = 0;
    int completed = 0;
    int failed = 0;
    int cancelled = 0;
    int total = 0;

    [[nodiscard]] QJsonObject toJson() const;
};

// Left for the conversation that started a background agent once that agent ends.
struct BackgroundAgentNotification {
    QString agentId;
    QString parentConversationId;
    QString status;
    QString description;
    QString subagentType;
    QString summary;
};
