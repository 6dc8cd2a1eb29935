#pragma once

#include <QHash>
#include <QJsonArray>
#include <QMutex>
#include <QString>

// Process-wide to-do lists per conversation. Items are opaque JSON objects;
// only their string `id` is read, to merge by. Safe from any thread.
class TodoStore final {
public:
    [[nodiscard]] static TodoStore *instance();

    // A copy of the stored list, or an empty array.
    [[nodiscard]] QJsonArray todos(const QString &conversationId) const;
    // Replaces the list, or merges the items into it by id, and returns the
    // list now stored. A merge keeps the stored order and appends new ids in
    // the order given; an incoming item replaces the stored one as a whole.
    QJsonArray write(const QString &conversationId, const QJsonArray &items, bool merge);
    void remove(const QString &conversationId);
    void clearAll();

    TodoStore(const TodoStore &) = delete;
    TodoStore &operator=(const TodoStore &) = delete;

private:
    TodoStore() = default;

    mutable QMutex m_mutex;
    QHash<QString, QJsonArray> m_todos;
};
