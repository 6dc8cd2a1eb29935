#pragma once

#include "ui/chat/agentlistmodel.h"

#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>
#include <functional>

class AgentPreviewPopup;
class AgentSessionService;
class SessionListView;
class SessionRowInteraction;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QToolButton;
struct ConversationRecord;

// The side panel's Agents page: the workspace's conversations newest first
// under date groups, archived ones behind a toggle, sub-agents never. It owns
// no conversation data: it mirrors the session service, and every user action
// leaves it as one of its signals (stop and delete are asked first). The only
// change it makes itself is pinning.
// Without a session service it shows its empty state.
class AgentListWidget final : public QWidget {
    Q_OBJECT
public:
    // Local "now" for the date groups and for update times that do not parse.
    using Clock = std::function<QDateTime()>;

    explicit AgentListWidget(AgentSessionService *sessions, QWidget *parent = nullptr);
    ~AgentListWidget() override;

    void retranslateUi();
    void setSessionsLoading(bool loading);
    void setTabOpen(const QString &id, bool open);
    void setViewingSession(const QString &id);
    void setActiveSession(const QString &id);
    // The filter field when it shows, else the list itself.
    void focusList();
    // Replaces the system clock; an empty function restores it.
    void setClock(Clock clock);

    void syncList();
    void scheduleSyncList();
    // The ids that pass the filter, newest update first.
    [[nodiscard]] QStringList orderedVisibleIds() const;
    [[nodiscard]] bool matchesFilter(const ConversationRecord *record) const;
    [[nodiscard]] static QString groupHeaderText(int groupId);
    [[nodiscard]] static QString elideLine(const QString &text, int max);

signals:
    void newAgentRequested();
    void sessionActivated(const QString &id);
    void sessionHideRequested(const QString &id);
    void sessionArchiveRequested(const QString &id);
    void sessionUnarchiveRequested(const QString &id);
    void sessionStopRequested(const QString &id);
    void sessionDeleteRequested(const QString &id);
    void sessionRenameRequested(const QString &id, const QString &name);
    void sessionDuplicateRequested(const QString &id);

protected:
    void hideEvent(QHideEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    // What a row's content was last made from; a synchronisation remakes
    // only the rows whose key changed. Every change of the messages changes
    // their count or the update time.
    struct RowKey {
        QString title;
        QString updatedAt;
        QString step;
        qsizetype messages = -1;
        bool pinned = false;
        bool archived = false;
        bool running = false;
        bool waiting = false;
        bool unread = false;

        bool operator==(const RowKey &) const = default;
    };

    // A record's texts, kept while its key holds: the filter's lower-case
    // haystack and the row's title and subtitle.
    struct RowTextCache {
        RowKey key;
        QString haystack;
        QString title;
        QString subtitle;
    };

    // Display.
    void onFilterChanged(const QString &text);
    void applyFilter();
    void updateMeta();
    [[nodiscard]] RowKey rowKey(const ConversationRecord &record) const;
    [[nodiscard]] const RowTextCache &textsOf(const ConversationRecord &record) const;
    [[nodiscard]] AgentListModel::Entry entryOf(const ConversationRecord &record) const;
    [[nodiscard]] QString rowNameOf(const QString &id) const;
    void refreshRow(const QString &id);
    void tickSpinners();
    void showPreviewNow();
    void hidePreview();
    [[nodiscard]] QDateTime now() const;
    // The update time of a record, parsed once per distinct text.
    [[nodiscard]] qint64 updatedMsOf(const ConversationRecord &record, qint64 nowMs) const;
    // Indexes into records of the rows that pass the filter, newest first.
    [[nodiscard]] QList<qsizetype> orderedIndexes(const QList<ConversationRecord> &records) const;
    // The same, of the records `take` accepts, by date group.
    using Groups = std::array<QList<qsizetype>, 7>;
    [[nodiscard]] Groups groupedIndexes(const QList<ConversationRecord> &records,
                                        const std::function<bool(const ConversationRecord &)> &take) const;

    // Service events.
    void onSessionRemoved(const QString &id);
    void onSessionsReloaded();
    void onSessionsLoadFinished();

    // Interaction.
    void moveHighlight(int delta);
    void onTrailingAction(const QString &id);
    void onDeleteKey(const QString &id);
    void requestStop(const QString &id);
    void requestDelete(const QString &id);
    void startRename(const QString &id);
    void showRowMenu(const QString &id, const QPoint &globalPos);
    [[nodiscard]] bool askYesNo(const QString &title, const QString &text);

    QPointer<AgentSessionService> m_sessions;
    Clock m_clock;

    QLineEdit *m_filter = nullptr;
    QLabel *m_title = nullptr;
    QToolButton *m_newButton = nullptr;
    QWidget *m_meta = nullptr;
    QLabel *m_metaLabel = nullptr;
    QWidget *m_empty = nullptr;
    QLabel *m_emptyMessage = nullptr;
    QPushButton *m_emptyButton = nullptr;
    SessionListView *m_view = nullptr;
    AgentListModel *m_model = nullptr;
    QToolButton *m_archivedToggle = nullptr;
    AgentPreviewPopup *m_preview = nullptr;
    SessionRowInteraction *m_interaction = nullptr;
    QTimer *m_syncTimer = nullptr;
    QTimer *m_spinTimer = nullptr;
    QTimer *m_filterTimer = nullptr;

    // Texts every row shows, translated once per language change.
    struct RowTexts {
        QString newAgent;
        QString noMessages;
        QString pinned;
        QString archived;
        QString stop;
        QString waitingForYou;
        QString restore;
        QString archive;
    };

    RowTexts m_texts;
    mutable QHash<QString, qint64> m_parsedTimes;
    mutable QHash<QString, RowTextCache> m_rowTexts;
    QSet<QString> m_tabOpen;
    QString m_activeId;
    QString m_viewingId;
    QString m_filterText;
    QString m_needle;
    bool m_showArchived = false;
    bool m_loading = false;
    int m_spinAngle = 0;
    // How long the last filtering took: past a frame, keystrokes wait for a
    // pause in typing instead of each filtering the whole list.
    qint64 m_filterCostNs = 0;
};
