#pragma once

#include "ui/chat/mentionentry.h"

#include <QFrame>
#include <QList>
#include <QPointer>

class QListWidget;
class QPlainTextEdit;

// The list of @-mention candidates under the composer. It never takes the
// keyboard: the composer keeps focus and forwards the navigation keys.
class MentionPopup final : public QFrame {
    Q_OBJECT
public:
    explicit MentionPopup(QWidget *parent = nullptr);

    void setEditor(QPlainTextEdit *editor);
    void showEntries(const QList<MentionEntry> &entries, const QRect &anchor, int width);
    void hidePopup();
    [[nodiscard]] bool isOpen() const;
    void selectNext();
    void selectPrevious();
    void activateCurrent();

    [[nodiscard]] QList<MentionEntry> entries() const { return m_entries; }
    // Index into entries(); -1 when nothing is selected.
    [[nodiscard]] int currentIndex() const;

signals:
    void entryActivated(const MentionEntry &entry);

private:
    void step(int delta);

    QListWidget *m_list = nullptr;
    QPointer<QPlainTextEdit> m_editor;
    QList<MentionEntry> m_entries;
};
