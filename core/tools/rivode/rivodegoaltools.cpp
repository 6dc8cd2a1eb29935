#include "core/tools/rivode/rivodegoaltools.h"

#include "core/tools/rivode/rivodeparitytools.h"

#include <QDateTime>
#include <QJsonArray>
#include <QMutexLocker>
#include <QUuid>

namespace {

QString trimmedText(const QJsonObject &object, const QString &key)
{
    return object.value(key).toString().trimmed();
}

} // namespace

namespace RivodeGoals {

QString createDescription()
{
    return QStringLiteral("Create a long-running goal. Only use this tool when explicitly requested by the user; "
                          "NEVER use this tool for ordinary tasks.");
}

QJsonObject createSchema()
{
    return {{QStringLiteral("type"), QStringLiteral("object")},
            {QStringLiteral("required"), QJsonArray{QStringLiteral("objective")}},
            {QStringLiteral("properties"),
             QJsonObject{{QStringLiteral("objective"),
                          QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                                      {QStringLiteral("minLength"), 1}}}}}};
}

QString updateDescription()
{
    return QStringLiteral(
        "Update the existing goal's status. Set status to `complete` only when the objective has actually been "
        "achieved and no required work remains, unless the user explicitly requests to stop the goal. You cannot "
        "use this tool to pause a goal; that is controlled by the user. However, if the user paused and asks you "
        "to resume, you can set it to `active`.");
}

QJsonObject updateSchema()
{
    return {{QStringLiteral("type"), QStringLiteral("object")},
            {QStringLiteral("required"), QJsonArray{QStringLiteral("status")}},
            {QStringLiteral("properties"),
             QJsonObject{{QStringLiteral("status"),
                          QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                                      {QStringLiteral("enum"),
                                       QJsonArray{QStringLiteral("active"), QStringLiteral("complete")}}}}}}};
}

} // namespace RivodeGoals

GoalStore *GoalStore::instance()
{
    static GoalStore store;
    return &store;
}

QJsonObject GoalStore::create(QJsonObject record)
{
    QMutexLocker lock(&m_mutex);
    QString id = trimmedText(record, QStringLiteral("id"));
    if (id.isEmpty())
        id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    record.insert(QStringLiteral("id"), id);
    if (!record.contains(QStringLiteral("status")))
        record.insert(QStringLiteral("status"), QStringLiteral("active"));
    record.insert(QStringLiteral("updated_at_ms"), QDateTime::currentMSecsSinceEpoch());
    m_goals.insert(id, record);
    m_activeId = id;
    return record;
}

bool GoalStore::update(const QString &givenId, const QJsonObject &changes, QJsonObject *stored, QString *error)
{
    QString id = givenId;
    if (id.isEmpty()) {
        QMutexLocker lock(&m_mutex);
        id = m_activeId;
    }
    if (id.isEmpty()) {
        *error = QStringLiteral("No active goal to update");
        return false;
    }
    QMutexLocker lock(&m_mutex);
    const auto found = m_goals.find(id);
    if (found == m_goals.end()) {
        *error = QStringLiteral("Goal not found");
        return false;
    }
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
        if (it.key() != QLatin1String("id"))
            found->insert(it.key(), it.value());
    }
    found->insert(QStringLiteral("updated_at_ms"), QDateTime::currentMSecsSinceEpoch());
    m_activeId = id;
    *stored = *found;
    return true;
}

ToolDefinition CreateGoalTool::definition() const
{
    ToolDefinition def = simpleDef(QStringLiteral("CreateGoal"), RivodeGoals::createDescription(),
                                   QStringLiteral("agent"), {}, {}, 30000, false);
    def.inputSchema = RivodeGoals::createSchema();
    return def;
}

ToolResult CreateGoalTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    Q_UNUSED(ctx);
    QJsonObject record = args;
    if (!record.contains(QStringLiteral("title"))) {
        const QString objective = trimmedText(record, QStringLiteral("objective"));
        if (!objective.isEmpty()) {
            record.insert(QStringLiteral("title"), objective);
            record.insert(QStringLiteral("goal"), objective);
        } else if (record.contains(QStringLiteral("name"))) {
            record.insert(QStringLiteral("title"), record.value(QStringLiteral("name")));
        }
    }
    if (trimmedText(record, QStringLiteral("title")).isEmpty() && trimmedText(record, QStringLiteral("goal")).isEmpty()
        && trimmedText(record, QStringLiteral("objective")).isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("objective is required"));
    return ToolResult::success(QJsonObject{{QStringLiteral("goal"), GoalStore::instance()->create(record)}});
}

ToolDefinition UpdateGoalTool::definition() const
{
    ToolDefinition def = simpleDef(QStringLiteral("UpdateGoal"), RivodeGoals::updateDescription(),
                                   QStringLiteral("agent"), {}, {}, 30000, false);
    def.inputSchema = RivodeGoals::updateSchema();
    return def;
}

ToolResult UpdateGoalTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    Q_UNUSED(ctx);
    const QJsonValue idValue = args.value(QStringLiteral("id"));
    const QString id =
        (idValue.isString() ? idValue.toString() : args.value(QStringLiteral("goal_id")).toString()).trimmed();
    QJsonObject stored;
    QString error;
    if (!GoalStore::instance()->update(id, args, &stored, &error))
        return ToolResult::fail(404, QStringLiteral("not_found"), error);
    return ToolResult::success(QJsonObject{{QStringLiteral("goal"), stored}});
}
