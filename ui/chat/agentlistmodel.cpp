/*
 * Serves the agent list's rows to the view by role and keeps an index from id to row in step with
 * them. Whole lists come in through setEntries, single rows through setEntry and removeId, and
 * each announces the smallest change it can so that the view keeps its state.
 */
#include "ui/chat/agentlistmodel.h"

int AgentListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_entries.size());
}

QVariant AgentListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_entries.size())
        return {};
    const Entry &e = m_entries.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return e.text;
    case Qt::AccessibleTextRole:
        // Read out as title and chip together, such as "Fix parser, Pinned".
        return e.chip.isEmpty() ? e.text : e.text + QStringLiteral(", ") + e.chip;
    case Qt::AccessibleDescriptionRole:
    case SessionRows::SubtitleRole:
        return e.subtitle;
    case Qt::ToolTipRole:
        return {};
    case SessionRows::KindRole:
        return int(e.kind);
    case SessionRows::IdRole:
        return e.id;
    case SessionRows::ChipRole:
        return e.chip;
    case SessionRows::UnreadRole:
        return e.unread;
    case SessionRows::MarkerRole:
        return e.marker;
    case SessionRows::TrailingRole:
        return e.trailing;
    case SessionRows::TrailingTipRole:
        return e.trailingTip;
    case SessionRows::RowNameRole:
        return e.rowName;
    case SessionRows::StatusRole:
        return e.status;
    default:
        return {};
    }
}

QHash<int, QByteArray> AgentListModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(SessionRows::KindRole, "kind");
    names.insert(SessionRows::IdRole, "sessionId");
    names.insert(SessionRows::SubtitleRole, "subtitle");
    names.insert(SessionRows::ChipRole, "chip");
    names.insert(SessionRows::UnreadRole, "unread");
    names.insert(SessionRows::MarkerRole, "marker");
    names.insert(SessionRows::TrailingRole, "trailing");
    names.insert(SessionRows::RowNameRole, "rowName");
    names.insert(SessionRows::StatusRole, "status");
    return names;
}

// Rows are the same when kind and id agree at each position; texts may differ. Headers have no id,
// so a header with a new text counts as a change, not as a new row.
void AgentListModel::setEntries(QList<Entry> entries)
{
    bool sameRows = entries.size() == m_entries.size();
    for (qsizetype i = 0; sameRows && i < entries.size(); ++i)
        sameRows = entries.at(i).kind == m_entries.at(i).kind && entries.at(i).id == m_entries.at(i).id;
    if (!sameRows) {
        beginResetModel();
        m_entries = std::move(entries);
        // Rebuilt before the reset ends, because receivers of that signal may call rowOf.
        reindex();
        endResetModel();
        return;
    }
    // A streamed message changes one row: announce the changed span only.
    qsizetype first = -1;
    qsizetype last = -1;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (entries.at(i) == m_entries.at(i))
            continue;
        if (first < 0)
            first = i;
        last = i;
        // Changes in rows 3 and 7 are announced as one span from 3 to 7.
        m_entries[i] = std::move(entries[i]);
    }
    if (first >= 0)
        emit dataChanged(index(int(first)), index(int(last)));
}

// The entry must carry the same id, since the index is not rebuilt here. Equal content returns
// true without a signal and so without a repaint.
bool AgentListModel::setEntry(const QString &id, const Entry &entry)
{
    const int row = rowOf(id);
    if (row < 0)
        return false;
    if (m_entries.at(row) == entry)
        return true;
    m_entries[row] = entry;
    emit dataChanged(index(row), index(row));
    return true;
}

void AgentListModel::removeId(const QString &id)
{
    const int row = rowOf(id);
    if (row < 0)
        return;
    beginRemoveRows({}, row, row);
    m_entries.removeAt(row);
    // The rows below have moved up by one, so their stored positions must be renewed before the
    // removal is announced.
    reindex();
    endRemoveRows();
}

// Headers have no id and stay out of the index.
void AgentListModel::reindex()
{
    m_rowOf.clear();
    m_rowOf.reserve(m_entries.size());
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (!m_entries.at(i).id.isEmpty())
            m_rowOf.insert(m_entries.at(i).id, int(i));
    }
}
