/*
 * Declares a widget whose state is a set of rows and several id sets, all keyed by session id. The
 * service's signals and the public setters change that state, and the private sync and refresh
 * methods carry it to the row widgets. User actions leave through the signals, so the list changes
 * when the service answers and not when the button is pressed.
 */
#pragma once

#include <QColor>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class SessionRowInteraction;
class TerminalPreviewPopup;
class TerminalSession;
class TerminalSessionService;

// The Terminals page of the side panel: one row per user terminal with its
// state, chips and unread badge, a filter, counts, pins and a hover preview.
// It mirrors the service through its signals and the editor area through the
// calls the main window makes; it never starts, stops or renames a session
// itself but asks through its signals.
class TerminalListWidget final : public QWidget {
    Q_OBJECT
public:
    // The widgets of one row, as plain pointers that don't own them. Copies are cheap and point at
    // the same widgets; they are not to be kept past removeRow, which schedules the row for
    // deletion.
    struct RowBits {
        QWidget *row = nullptr;
        QWidget *accent = nullptr;
        QLabel *dot = nullptr;
        QLabel *title = nullptr;
        QLabel *subtitle = nullptr;
        QLabel *chip = nullptr;
        QLabel *unread = nullptr;
        QToolButton *kill = nullptr;
    };

    explicit TerminalListWidget(TerminalSessionService *service, QWidget *parent = nullptr);

    void focusList();
    // The service's active session, which is separate from the one in view.
    void setActiveSession(const QString &id);
    void setTabOpen(const QString &id, bool open);
    // An empty id means none is in view. A non-empty one is also recorded as open and read.
    void setViewingSession(const QString &id);
    void retranslateUi();
    void requestKill(const QString &id);
    void clearExited();
    void startRename(const QString &id);
    void copyOutput(const QString &id);
    void togglePin(const QString &id);

    // Interaction.
    void hidePreview();
    void schedulePreview(const QString &id, QWidget *anchor);
    void showPreviewNow();
    [[nodiscard]] QString rowIdFromWidget(QWidget *widget) const;
    void activateHighlighted();
    void moveHighlight(int step);
    void showRowMenu(const QString &id, const QPoint &globalPos);

    [[nodiscard]] QString activeId() const { return m_activeId; }
    [[nodiscard]] QString viewingId() const { return m_viewingId; }
    [[nodiscard]] QString highlightId() const;
    [[nodiscard]] QString pendingPreviewId() const;
    [[nodiscard]] bool isPinned(const QString &id) const { return m_pinned.contains(id); }
    [[nodiscard]] bool isUnread(const QString &id) const { return m_unread.contains(id); }
    [[nodiscard]] bool isTabOpen(const QString &id) const { return m_tabOpen.contains(id); }
    // For an id without a row, every pointer in the result is null.
    [[nodiscard]] RowBits row(const QString &id) const { return m_rows.value(id); }
    [[nodiscard]] QStringList orderedVisibleIds() const;
    [[nodiscard]] TerminalPreviewPopup *previewPopup() const { return m_preview; }

    [[nodiscard]] static QColor accentForId(const QString &id);
    [[nodiscard]] static QString elideLine(const QString &text, int max);

signals:
    void newTerminalRequested();
    void sessionActivated(const QString &id);
    // Sent after a confirmed kill, and once per exited session by clearExited. The row stays until
    // the service reports the close.
    void sessionCloseRequested(const QString &id);
    void sessionHideRequested(const QString &id);
    void sessionRestartRequested(const QString &id);
    void sessionDuplicateRequested(const QString &id);
    void sessionRenameRequested(const QString &id, const QString &name);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    [[nodiscard]] QList<TerminalSession *> sessions() const;
    [[nodiscard]] TerminalSession *sessionFor(const QString &id) const;
    void syncList();
    [[nodiscard]] bool matchesFilter(const TerminalSession *session) const;
    void reorderRows();
    void updateRowContent(const QString &id, const TerminalSession *session);
    void applyRowChrome(const QString &id);
    void updateMeta();
    void refreshRow(const QString &id);
    void removeRow(const QString &id);
    RowBits buildRow(const QString &id);
    void onSessionClosed(const QString &id);
    void onSessionOutput(const QString &id);

    // Turns null if the service is destroyed first, so it is tested before use.
    QPointer<TerminalSessionService> m_service;
    // After syncList it has one entry per session of the service, including those the filter
    // hides.
    QHash<QString, RowBits> m_rows;
    QSet<QString> m_pinned;
    // A session missing from this set is shown and counted as hidden, whether its process runs or
    // not.
    QSet<QString> m_tabOpen;
    // Filled by output from sessions not in view; cleared on opening, viewing or closing.
    QSet<QString> m_unread;
    QString m_activeId;
    QString m_viewingId;
    // Trimmed but with its case kept; matchesFilter lowers it for each comparison.
    QString m_filterText;

    QWidget *m_header = nullptr;
    QLabel *m_title = nullptr;
    QToolButton *m_newButton = nullptr;
    QLineEdit *m_filter = nullptr;
    QWidget *m_meta = nullptr;
    QLabel *m_metaLabel = nullptr;
    QPushButton *m_clearExited = nullptr;
    QWidget *m_empty = nullptr;
    QLabel *m_help = nullptr;
    QPushButton *m_emptyNewButton = nullptr;
    QScrollArea *m_scroll = nullptr;
    // Owned by m_scroll; the parent of the rows, with a stretch at the end of its layout.
    QWidget *m_host = nullptr;
    TerminalPreviewPopup *m_preview = nullptr;
    SessionRowInteraction *m_interaction = nullptr;
};
