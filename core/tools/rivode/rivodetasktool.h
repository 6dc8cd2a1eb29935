#pragma once

#include "core/tools/tooldefinition.h"

class AgentSessionService;
class GitService;
class TaskManager;
class WorkspaceService;

// Delegates work to a sub-agent: one call makes one child agent task with its
// own conversation (seeded, titled, bound), the prompt, tools and step limit
// of its profile, and on request an isolated git worktree on its own branch.
// Answers 202 at once; the agent engine decides from the reply whether the
// calling run waits for the child. Stateless; any thread.
class RivodeTaskTool final : public ITool {
public:
    RivodeTaskTool(TaskManager *taskManager, WorkspaceService *workspace, AgentSessionService *sessions,
                   GitService *git);

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

    // The child conversation's title from the description and the profile's
    // type name.
    [[nodiscard]] static QString childTitle(const QString &description, const QString &type);

private:
    TaskManager *const m_taskManager;
    WorkspaceService *const m_workspace;
    AgentSessionService *const m_sessions;
    GitService *const m_git;
};
