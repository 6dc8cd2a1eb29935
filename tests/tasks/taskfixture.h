/*
 * Gives a test its own task manager wired to a real event bus, permission engine, workspace and
 * optional terminal executor. The helpers create tasks and read them back in two ways: through the
 * manager's records and through the bus history, filtered by task. No workspace is open until
 * openWorkspace() is called.
 */
#pragma once

#include "core/events/eventbus.h"
#include "core/permissions/permissionengine.h"
#include "core/tasks/taskmanager.h"
#include "core/shell/terminalexecutor.h"
#include "core/workspace/workspaceservice.h"

#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// One task manager over real collaborators and a temporary workspace folder.
struct TaskFixture {
    explicit TaskFixture(bool withTerminal = true)
    {
        // Without an executor the manager gets a null pointer and refuses terminal tasks.
        if (withTerminal)
            terminal = std::make_unique<TerminalExecutor>(&bus);
        tasks = std::make_unique<TaskManager>(&bus, &permissions, &workspace, terminal.get());
    }

    bool openWorkspace() { return dir.isValid() && workspace.open(dir.path()).ok; }
    QString root() const { return workspace.root(); }

    TaskCreateResult create(const QString &type, const QJsonObject &input = {}, const QString &key = {})
    {
        TaskCreateRequest request;
        request.type = type;
        request.input = input;
        request.idempotencyKey = key;
        return tasks->createTask(request);
    }

    // An evicted or unknown id reads as "missing", so a test compares one string in either case.
    QString statusOf(const QString &id) const
    {
        const TaskActionResult r = tasks->getTask(id);
        return r.ok ? taskStatusToString(r.task.status) : QStringLiteral("missing");
    }

    TaskRecord record(const QString &id) const { return tasks->getTask(id).task; }

    QList<BusEvent> eventsOf(const QString &taskId, const QString &type = {}) const
    {
        QList<BusEvent> out;
        for (const BusEvent &e : bus.eventsAfter(0, EventBus::kHistoryLimit)) {
            if (e.taskId == taskId && (type.isEmpty() || e.type == type))
                out.append(e);
        }
        return out;
    }

    QStringList typesOf(const QString &taskId) const
    {
        QStringList out;
        for (const BusEvent &e : eventsOf(taskId))
            out.append(e.type);
        return out;
    }

    // The order matters: members are built top down and destroyed bottom up, so the manager goes
    // before everything it points to.
    QTemporaryDir dir;
    EventBus bus;
    PermissionEngine permissions{&bus};
    WorkspaceService workspace{&bus};
    std::unique_ptr<TerminalExecutor> terminal;
    std::unique_ptr<TaskManager> tasks;
};
