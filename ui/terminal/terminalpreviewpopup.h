#pragma once

#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

class TerminalSession;
class VtScreen;

// The floating card of the terminal list: a header with the session's state
// over a scaled picture of its terminal, the open page's own rendering when
// there is one, else a miniature of the session's screen model.
class TerminalPreviewPopup final : public QWidget {
    Q_OBJECT
public:
    explicit TerminalPreviewPopup(QWidget *parent = nullptr);

    void showFor(TerminalSession *session, const QPoint &globalPos);
    void hidePreview();
    [[nodiscard]] QString stateLabel(TerminalSession *session) const;
    [[nodiscard]] QString sessionId() const { return m_sessionId; }
    [[nodiscard]] TerminalSession *session() const;
    // Eight by sixteen pixels a cell, live screen only.
    [[nodiscard]] static QImage miniature(const VtScreen &screen);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void bindSession(TerminalSession *session);

    QString m_sessionId;
    QPointer<TerminalSession> m_session;
};
