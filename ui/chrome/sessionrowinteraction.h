#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QKeyEvent;
class QPoint;
class QTimer;
class QWidget;

// What a side-panel session list (agents, terminals) does alike with the
// pointer and the keys on its rows, told back to the list as intents: a
// click opens a row's session and puts the keyboard cursor on it, a middle
// click hides an open tab and opens any other, the trailing button acts once
// the preview is gone, a resting pointer asks for the preview after a delay
// (never in the touch layout), and the keys open, delete, rename and step
// through the highlighted row, else the active one. What the intents do is
// the list's.
class SessionRowInteraction final : public QObject {
    Q_OBJECT
public:
    using TabOpen = std::function<bool(const QString &id)>;

    // `list` holds the rows and owns this; `tabOpen` says whether a session
    // has a tab. The preview timer is named `previewTimerName`.
    SessionRowInteraction(QWidget *list, TabOpen tabOpen, const QString &previewTimerName = QString());

    // Takes the pointer's intents of a SessionListView or of one
    // SessionListRow: the two give the same signals.
    template <class Rows>
    void follow(Rows *rows)
    {
        connect(rows, &Rows::hovered, this, &SessionRowInteraction::schedulePreview);
        connect(rows, &Rows::left, this, &SessionRowInteraction::hidePreview);
        connect(rows, &Rows::activated, this, &SessionRowInteraction::onRowActivated);
        connect(rows, &Rows::middleClicked, this, &SessionRowInteraction::onRowMiddleClicked);
        connect(rows, &Rows::trailingClicked, this, &SessionRowInteraction::onRowTrailingClicked);
        connect(rows, &Rows::menuRequested, this, &SessionRowInteraction::menuRequested);
    }

    // The keyboard cursor's row; empty when the cursor follows the active one.
    [[nodiscard]] QString highlightId() const { return m_highlightId; }
    void setHighlightId(const QString &id) { m_highlightId = id; }
    // Return and Enter, Delete, Up, Down and F2; false for any other key,
    // which the list passes on.
    [[nodiscard]] bool handleKey(QKeyEvent *event, const QString &activeId);
    void activateHighlighted(const QString &activeId);
    // Moves the cursor `step` rows from its row (else the active one, else
    // the first) among `ids`, in their order, and gives its new row; empty
    // when there are none.
    QString stepHighlight(const QStringList &ids, int step, const QString &activeId);

    // The row whose preview waits for the delay or shows.
    [[nodiscard]] QString pendingPreviewId() const { return m_pendingPreviewId; }
    void schedulePreview(const QString &id);
    void hidePreview();

signals:
    void activated(const QString &id);
    void hideRequested(const QString &id);
    void trailingClicked(const QString &id);
    void menuRequested(const QString &id, const QPoint &globalPos);
    void deleteRequested(const QString &id);
    void renameRequested(const QString &id);
    void stepRequested(int step);
    // The delay is over: the list shows the preview of pendingPreviewId().
    void previewDue();
    // The list hides its preview popup.
    void previewHidden();

private:
    void onRowActivated(const QString &id);
    void onRowMiddleClicked(const QString &id);
    void onRowTrailingClicked(const QString &id);

    QWidget *m_list = nullptr;
    TabOpen m_tabOpen;
    QTimer *m_previewTimer = nullptr;
    QString m_highlightId;
    QString m_pendingPreviewId;
};
