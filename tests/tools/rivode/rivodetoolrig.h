/*
 * Builds a throwaway workspace with its services, so that a test can invoke a tool by name and
 * inspect the result or the files on disk. Constructing a Rig opens the workspace and fills the
 * registry; call() then goes through that registry, and the free functions parse JSON and read or
 * write files. Check ok before the first call, since set-up failure is reported only there.
 */
#pragma once

// The services the conversation tools run on, over a temp workspace, with the
// tools registered as start-up registers them (the catalogue ones directly).

#include "core/events/eventbus.h"
#include "core/permissions/permissionengine.h"
#include "core/shell/terminalexecutor.h"
#include "core/tasks/taskmanager.h"
#include "core/tools/rivode/rivodecreateplantool.h"
#include "core/tools/rivode/rivodesemanticsearchtool.h"
#include "core/tools/rivode/rivodeswitchmodetool.h"
#include "core/tools/rivode/rivodetodotools.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <memory>

namespace RivodeTest {

// Malformed text, or JSON whose top level is an array, gives an empty object.
inline QJsonObject object(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

inline QJsonArray array(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).array();
}

// A file that cannot be opened reads the same as an empty one.
inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates missing parent folders first, since opening a file for writing does not.
inline bool writeAll(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

struct Rig {
    Rig()
    {
        // An invalid temp directory short-circuits, so the workspace is then never opened, yet the
        // tools are still registered.
        ok = dir.isValid() && workspace.open(dir.path()).ok;
        RivodeToolDeps deps;
        deps.workspaceService = &workspace;
        deps.eventBus = &bus;
        deps.taskManager = &tasks;
        deps.permissionEngine = &permissions;
        deps.toolRegistry = &registry;
        registry.registerTool(std::make_unique<RivodeTodoWriteTool>());
        registry.registerTool(std::make_unique<RivodeSwitchModeTool>(&permissions));
        registry.registerTool(std::make_unique<RivodeCreatePlanTool>(&workspace));
        registerRivodeParityTools(&registry, deps);
    }

    // A call as an agent run makes it: the scope travels in the options.
    ToolResult call(const QString &tool, const QJsonObject &args, const QString &conversation = {},
                    const QString &task = {})
    {
        ToolInvokeOptions options;
        options.conversationId = conversation;
        options.taskId = task;
        // Every call shares this id; only conversation and task vary.
        options.toolCallId = QStringLiteral("tc-1");
        return registry.invoke(tool, args, options);
    }

    QString path(const QString &relative) const { return QDir(dir.path()).filePath(relative); }

    // Declaration order matters: members are built downwards and destroyed upwards, so each
    // service outlives those given its address, and the folder goes last.
    QTemporaryDir dir;
    EventBus bus;
    PermissionEngine permissions{&bus};
    WorkspaceService workspace{&bus};
    ToolRegistry registry{&permissions, &bus, &workspace};
    TerminalExecutor terminal{&bus};
    TaskManager tasks{&bus, &permissions, &workspace, &terminal};
    bool ok = false;
};

} // namespace RivodeTest
