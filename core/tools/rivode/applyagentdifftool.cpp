/*
 * Turns a finished agent's diff into an ordinary patch call: execute() lifts the patches to the
 * top-level "patches" key when they arrive under "diff", then the wrapped patch tool does the
 * writing and its result is returned unchanged. Without patches the call fails, since no diff is
 * looked up by agent id here.
 */
#include "core/tools/rivode/applyagentdifftool.h"

#include "core/tools/tooljsonschema.h"

#include <QJsonArray>

ApplyAgentDiffTool::ApplyAgentDiffTool(WorkspaceService *workspace, EventBus *bus)
    : m_patchTool(workspace, bus)
{
}

ToolDefinition ApplyAgentDiffTool::definition() const
{
    // Fields not overwritten below keep the patch tool's values.
    ToolDefinition def = m_patchTool.definition();
    def.name = QStringLiteral("ApplyAgentDiff");
    def.description = QStringLiteral("Apply a completed subagent's file changes into the parent workspace.");
    def.inputSchema = ToolJsonSchema::objectSchema(
        {{QStringLiteral("agent_id"),
          ToolJsonSchema::stringProp(QStringLiteral("The subagent id whose diff should be applied"))}},
        {QStringLiteral("agent_id")}, true);
    def.effects = ToolEffect::WritesFiles;
    return def;
}

ToolResult ApplyAgentDiffTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    QJsonObject copy = args;
    const QString patchesKey = QStringLiteral("patches");
    // A "patches" key already present wins, even when its list is empty; "diff" is then not looked
    // at.
    if (!copy.contains(patchesKey)) {
        const QJsonValue diff = copy.value(QStringLiteral("diff"));
        if (diff.isArray())
            copy.insert(patchesKey, diff);
        else if (diff.isObject() && diff.toObject().contains(patchesKey))
            copy.insert(patchesKey, diff.toObject().value(patchesKey));
    }
    const QJsonValue patches = copy.value(patchesKey);
    if (patches.isArray() && !patches.toArray().isEmpty())
        return m_patchTool.execute(copy, ctx);
    // With nothing to apply, the id only decides between a 400 and a 404.
    const QString agentId = args.value(QStringLiteral("agent_id")).toString().trimmed();
    if (agentId.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("agent_id is required"));
    return ToolResult::fail(404, QStringLiteral("agent_diff_not_found"),
                            QStringLiteral("No pending file diff found for agent_id '%1'.").arg(agentId));
}
