#include "core/chat/todostore.h"

#include <QJsonObject>
#include <QMutexLocker>
#include <QStringList>

namespace {

// A missing or non-string id reads as the empty id.
QString todoId(const QJsonValue &item)
{
    return item.toObject().value(QStringLiteral("id")).toString();
}

} // namespace

TodoStore *TodoStore::instance()
{
    static TodoStore store;
    return &store;
}

QJsonArray TodoStore::todos(const QString &conversationId) const
{
    QMutexLocker lock(&m_mutex);
    return m_todos.value(conversationId);
}

QJsonArray TodoStore::write(const QString &conversationId, const QJsonArray &items, bool merge)
{
    QMutexLocker lock(&m_mutex);
    const QJsonArray stored = m_todos.value(conversationId);
    if (!merge || stored.isEmpty()) {
        m_todos.insert(conversationId, items);
        return items;
    }

    // Stored items without an id share the empty id, so only the last of
    // them stays; incoming items without one are dropped.
    QStringList order;
    QHash<QString, QJsonValue> byId;
    const auto put = [&order, &byId](const QString &id, const QJsonValue &item) {
        if (!byId.contains(id))
            order.append(id);
        byId.insert(id, item);
    };
    for (const QJsonValue &item : stored)
        put(todoId(item), item);
    for (const QJsonValue &item : items) {
        const QString id = todoId(item);
        if (!id.isEmpty())
            put(id, item);
    }

    QJsonArray merged;
    for (const QString &id : std::as_const(order))
        merged.append(byId.value(id));
    m_todos.insert(conversationId, merged);
    return merged;
}

void TodoStore::remove(const QString &conversationId)
{
    QMutexLocker lock(&m_mutex);
    m_todos.remove(conversationId);
}

void TodoStore::clearAll()
{
    QMutexLocker lock(&m_mutex);
    m_todos.clear();
}
