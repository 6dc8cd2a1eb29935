#pragma once

#include "core/tools/tooldefinition.h"

class WorkspaceService;

// Undoes agent turns: puts the files recorded in a checkpoint (and in every
// newer checkpoint of its conversation) back as they were before the
// checkpoint's turn. In an agent run only the run's own conversation can be
// undone. The files are not among its arguments, so the mode policy cannot
// see them and plan mode refuses the tool.
class AdoptTool final : public ITool {
public:
    explicit AdoptTool(WorkspaceService *workspace);

    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    WorkspaceService *const m_workspace;
};
