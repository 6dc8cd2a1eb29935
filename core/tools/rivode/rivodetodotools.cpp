#include "core/tools/rivode/rivodetodotools.h"

#include "core/chat/todostore.h"
#include "core/tools/rivode/rivodeparitytools.h"
#include "core/tools/rivode/rivodetooldata.h"
#include "core/tools/rivode/rivodetools.h"

#include <QJsonArray>

ToolDefinition RivodeTodoWriteTool::definition() const
{
    return baseDef(QStringLiteral("TODO_WRITE"), {}, {}, QStringLiteral("agent"), 5000, false);
}

ToolResult RivodeTodoWriteTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    Q_UNUSED(ctx);
    // The hidden argument alone names the list, never the context.
    const QString conversation = conversationIdOf(args, ToolExecutionContext());
    const QJsonValue mergeValue = args.value(QStringLiteral("merge"));
    const bool merge = mergeValue.isBool() ? mergeValue.toBool() : true;
    const QJsonArray todos = args.value(QStringLiteral("todos")).toArray();
    if (todos.size() < 2 && !merge)
        return ToolResult::fail(400, QStringLiteral("invalid_input"),
                                QStringLiteral("Minimum 2 todos required when creating"));
    const QJsonArray stored = TodoStore::instance()->write(conversation, todos, merge);
    return ToolResult::success(QJsonObject{{QStringLiteral("todos"), stored}});
}

ToolDefinition ReadTodosTool::definition() const
{
    const QString key = QStringLiteral("READ_TODOS");
    QString name = RivodeToolData::modelName(key);
    if (name.isEmpty())
        name = QStringLiteral("ReadTodos");
    QString description = RivodeToolData::description(key);
    if (description.isEmpty())
        description = QStringLiteral("Read the current structured todo list for this conversation.");
    ToolDefinition def = simpleDef(name, description, QStringLiteral("agent"), {}, {}, 5000, false);
    const QJsonObject schema = RivodeToolData::inputSchema(key);
    if (!schema.isEmpty())
        def.inputSchema = schema;
    return def;
}

ToolResult ReadTodosTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    Q_UNUSED(ctx);
    const QString conversation = RivodeParity::conversationIdOf(args);
    QJsonArray todos = TodoStore::instance()->todos(conversation);
    const QString filter = args.value(QStringLiteral("id_filter")).toString().trimmed();
    if (!filter.isEmpty()) {
        QJsonArray kept;
        for (const QJsonValue &item : std::as_const(todos)) {
            const QJsonValue id = item.toObject().value(QStringLiteral("id"));
            if (id.isString() && id.toString() == filter)
                kept.append(item);
        }
        todos = kept;
    }
    return ToolResult::success(
        QJsonObject{{QStringLiteral("todos"), todos}, {QStringLiteral("conversation_id"), conversation}});
}
