#include "core/tools/rivode/rivodeadopttool.h"

#include "core/checkpoints/agentcheckpointstore.h"
#include "core/tools/rivode/rivodeparitytools.h"

#include <QJsonArray>

AdoptTool::AdoptTool(WorkspaceService *workspace)
    : m_workspace(workspace)
{
}

ToolDefinition AdoptTool::definition() const
{
    ToolDefinition def = simpleDef(QStringLiteral("Adopt"), QStringLiteral("Restore files from an agent checkpoint (undo turn)."),
                                   QStringLiteral("agent"), {QStringLiteral("fs.write")}, {QStringLiteral("fs")},
                                   30000, false);
    def.effects = ToolEffect::WritesFiles;
    return def;
}

ToolResult AdoptTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    Q_UNUSED(ctx);
    if (!m_workspace)
        return ToolResult::fail(500, QStringLiteral("unavailable"), QStringLiteral("Workspace missing"));
    QString checkpointId = args.value(QStringLiteral("checkpoint_id")).toString().trimmed();
    const QJsonValue given = args.value(QStringLiteral("conversation_id"));
    const QString conversation = given.isString() ? given.toString() : RivodeParity::conversationIdOf(args);

    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    if (checkpointId.isEmpty())
        checkpointId = store->latestCheckpointId(conversation);
    if (checkpointId.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("checkpoint_id is required"));

    QString error;
    QList<AgentRestoreFailure> failed;
    const QStringList restored = store->restore(checkpointId, m_workspace, &error, &failed);
    if (!error.isEmpty() && restored.isEmpty() && failed.isEmpty())
        return ToolResult::fail(400, QStringLiteral("restore_failed"), error);
    QJsonObject data{{QStringLiteral("checkpoint_id"), checkpointId},
                     {QStringLiteral("restored"), QJsonArray::fromStringList(restored)}};
    if (failed.isEmpty())
        return ToolResult::success(data);
    // A turn only partly undone is no success: the model is told which files
    // still hold the turn's changes, beside those that were put back.
    QJsonArray notRestored;
    for (const AgentRestoreFailure &failure : std::as_const(failed))
        notRestored.append(QJsonObject{{QStringLiteral("path"), failure.path}, {QStringLiteral("reason"), failure.reason}});
    data.insert(QStringLiteral("failed"), notRestored);
    ToolResult result = ToolResult::fail(400, QStringLiteral("restore_failed"), error);
    result.data = data;
    return result;
}
