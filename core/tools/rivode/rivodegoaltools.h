#pragma once

#include "core/tools/tooldefinition.h"

#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QString>

// The long-running goals the user asked the agent to keep, for this process
// only: nothing loads or saves them, and every conversation shares them.
class GoalStore final {
public:
    [[nodiscard]] static GoalStore *instance();

    // Stores the record under its id (a new one when it has none), replacing
    // any goal of that id, and makes it the active goal. Returns what was stored.
    [[nodiscard]] QJsonObject create(QJsonObject record);
    // Merges `changes` (all but "id") into the goal of `id`, or into the active
    // goal when `id` is empty. False, with the reason, when there is none.
    [[nodiscard]] bool update(const QString &id, const QJsonObject &changes, QJsonObject *stored,
                              QString *error);

private:
    GoalStore() = default;

    QMutex m_mutex;
    QHash<QString, QJsonObject> m_goals;
    QString m_activeId;
};

// Records a goal and makes it the active one.
class CreateGoalTool final : public ITool {
public:
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
};

// Changes a goal (the active one unless an id is given) and makes it active.
class UpdateGoalTool final : public ITool {
public:
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
};

namespace RivodeGoals {
// The model-facing texts and schemas, shared with the dynamic namespace's
// built-in descriptions.
[[nodiscard]] QString createDescription();
[[nodiscard]] QJsonObject createSchema();
[[nodiscard]] QString updateDescription();
[[nodiscard]] QJsonObject updateSchema();
} // namespace RivodeGoals
