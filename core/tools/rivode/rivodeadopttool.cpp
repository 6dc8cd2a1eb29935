#include "core/tools/rivode/rivodeadopttool.h"

#include "core/checkpoints/agentcheckpointstore.h"
#include "core/tools/rivode/rivodeparitytools.h"

#include <QJsonArray>
#include <QSet>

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
    if (!m_workspace)
        return ToolResult::fail(500, QStringLiteral("unavailable"), QStringLiteral("Workspace missing"));
    QString checkpointId = args.value(QStringLiteral("checkpoint_id")).toString().trimmed();
    AgentCheckpointStore *store = AgentCheckpointStore::instance();
    // In an agent run the run's own conversation is the only one it may undo:
    // a conversation id the model writes never reaches another's turns.
    const QString runConversation = ctx.conversationId;
    QString conversation = runConversation;
    if (runConversation.isEmpty()) {
        const QJsonValue given = args.value(QStringLiteral("conversation_id"));
        conversation = given.isString() ? given.toString() : RivodeParity::conversationIdOf(args);
    }

    if (checkpointId.isEmpty())
        checkpointId = store->latestCheckpointId(conversation);
    if (checkpointId.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("checkpoint_id is required"));
    if (!runConversation.isEmpty()) {
        store->ensureConversationLoaded(runConversation);
        // Judged once: an id unknown now is not looked up again by the
        // restore, when another conversation may have been loaded meanwhile.
        const AgentCheckpoint found = store->checkpoint(checkpointId);
        if (found.id.isEmpty())
            return ToolResult::fail(400, QStringLiteral("restore_failed"), QStringLiteral("Checkpoint not found"));
        if (found.conversationId != runConversation)
            return ToolResult::fail(403, QStringLiteral("checkpoint_not_owned"),
                                    QStringLiteral("Checkpoint %1 belongs to another conversation").arg(checkpointId));
    }

    // No one can be asked here: a file someone changed since the agent's last
    // change stays as it is and is named to the model.
    QSet<QString> keep;
    QList<AgentRestoreFailure> changed;
    for (const AgentRestoreConflict &file : store->changedSince(checkpointId, m_workspace)) {
        keep.insert(file.absolutePath);
        changed.append({file.path, QStringLiteral("changed after the agent's last change to it; left as it is")});
    }
    QString error;
    QList<AgentRestoreFailure> failed;
    QStringList restored = store->restore(checkpointId, m_workspace, &error, &failed, keep);
    if (!changed.isEmpty()) {
        failed = changed + failed;
        QStringList lines;
        for (const AgentRestoreFailure &file : std::as_const(changed))
            lines.append(QStringLiteral("Could not restore %1: %2").arg(file.path, file.reason));
        if (!error.isEmpty())
            lines.append(error);
        error = lines.join(QLatin1Char('\n'));
    }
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
