#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class AgentSessionService;

// The floating card beside a hovered row of the agent list: a header with the
// conversation's state and title, and its last six messages, one line each.
// It reads the conversation at every paint and keeps nothing of it in
// between, so a conversation removed while the card shows is never touched.
// Never takes the focus or the mouse.
class AgentPreviewPopup final : public QWidget {
    Q_OBJECT
public:
    explicit AgentPreviewPopup(AgentSessionService *sessions, QWidget *parent = nullptr);

    static constexpr int kMessageLines = 6;
    static constexpr int kLineChars = 90;

    // An empty id hides the card. The position is kept 8 px inside the
    // available geometry of the screen holding it.
    void showFor(const QString &conversationId, const QPoint &globalPos);
    void hidePreview();

    [[nodiscard]] QString conversationId() const { return m_conversationId; }
    // The header and body text as painted now; what a test or an accessibility
    // client reads instead of pixels.
    [[nodiscard]] QString headerText() const;
    [[nodiscard]] QString bodyText() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPointer<AgentSessionService> m_sessions;
    QString m_conversationId;
};
