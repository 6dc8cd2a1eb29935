#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QToolButton;

// One row of a side-panel session list (agents, terminals): an accent bar,
// a status widget the list supplies, a title line with chip and unread
// badge, a subtitle and a trailing button. The row turns the pointer into
// the list's intents; the list decides what they do.
class SessionListRow final : public QWidget {
    Q_OBJECT
public:
    // `prefix` names the parts: <prefix>Accent, <prefix>Title, <prefix>Chip,
    // <prefix>Unread, <prefix>Subtitle, <prefix>Close.
    SessionListRow(const QString &id, const QString &prefix, QWidget *status, QWidget *parent);

    [[nodiscard]] QString sessionId() const { return m_id; }
    [[nodiscard]] QWidget *accent() const { return m_accent; }
    [[nodiscard]] QLabel *title() const { return m_title; }
    [[nodiscard]] QLabel *subtitle() const { return m_subtitle; }
    [[nodiscard]] QLabel *chip() const { return m_chip; }
    [[nodiscard]] QLabel *unread() const { return m_unread; }
    [[nodiscard]] QToolButton *trailing() const { return m_trailing; }

signals:
    void hovered(const QString &id);
    void left(const QString &id);
    void activated(const QString &id);
    void middleClicked(const QString &id);
    void menuRequested(const QString &id, const QPoint &globalPos);
    void trailingClicked(const QString &id);

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QString m_id;
    QWidget *m_accent = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;
    QLabel *m_chip = nullptr;
    QLabel *m_unread = nullptr;
    QToolButton *m_trailing = nullptr;
};
