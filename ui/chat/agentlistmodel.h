#pragma once

#include "ui/chrome/sessionlistview.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QString>

// The agent list's rows as data: date-group headers, conversations and the
// archived toggle's place, in screen order. The list computes the entries; a
// view paints only the ones in sight.
class AgentListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum Status { Idle = 0, Running = 1, Waiting = 2 };

    struct Entry {
        SessionRows::Kind kind = SessionRows::Session;
        QString id;
        QString text;
        QString subtitle;
        QString chip;
        QString trailing;
        QString trailingTip;
        QString rowName;
        int status = Idle;
        bool unread = false;
        bool marker = false;

        bool operator==(const Entry &) const = default;
    };

    using QAbstractListModel::QAbstractListModel;

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    // Replaces the rows: when the same rows stand in the same order only the
    // changed ones are announced, else the model resets.
    void setEntries(QList<Entry> entries);
    // Replaces one row's content; false when no row has the id.
    bool setEntry(const QString &id, const Entry &entry);
    void removeId(const QString &id);
    [[nodiscard]] const QList<Entry> &entries() const { return m_entries; }
    [[nodiscard]] int rowOf(const QString &id) const { return m_rowOf.value(id, -1); }

private:
    void reindex();

    QList<Entry> m_entries;
    QHash<QString, int> m_rowOf;
};
