#pragma once

#include "ui/chat/mentionentry.h"

#include <QList>
#include <QListWidget>
#include <QPointer>

class QPlainTextEdit;

// The list of @-mention candidates under the composer. It never takes the
// keyboard: the composer keeps the focus, ordinary typing that reaches the
// list goes on to the composer, and only the navigation keys act here.
class MentionPopup final : public QListWidget {
    Q_OBJECT
public:
    explicit MentionPopup(QWidget *parent = nullptr);
    ~MentionPopup() override;

    void setEditor(QPlainTextEdit *editor);
    // Anchor in global coordinates (the text cursor's rectangle); the width is
    // kept within 280 to 520 px. With no candidate the popup closes.
    void showEntries(const QList<MentionEntry> &entries, const QRect &anchor, int width);
    void hidePopup();
    [[nodiscard]] bool isOpen() const;
    bool selectNext();
    bool selectPrevious();
    // Emits entryActivated for the current candidate and closes; false for a
    // header, an empty list or a row without a label.
    bool activateCurrent();

    [[nodiscard]] QList<MentionEntry> entries() const { return m_entries; }
    // Index into entries(); -1 when nothing is selected.
    [[nodiscard]] int currentIndex() const;
    // The current row's entry; a default entry when there is none.
    [[nodiscard]] MentionEntry currentEntry() const;
    // Answered by the composer, which owns the text being typed.
    [[nodiscard]] QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

signals:
    void entryActivated(const MentionEntry &entry);

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;

private:
    void populate(const QList<MentionEntry> &entries);
    void placeBeside(const QRect &anchor);
    bool step(int delta);
    void setAppFilterEnabled(bool enabled);
    bool forwardToEditor(QEvent *event);
    void focusEditor();

    QList<MentionEntry> m_entries;
    QPointer<QPlainTextEdit> m_editor;
    bool m_appFilter = false;
};
