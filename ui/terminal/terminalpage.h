#pragma once

#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class TerminalSession;
class TerminalSessionService;
class TerminalView;

// The editor tab of one user terminal: a status line over the session's grid,
// and a Restart overlay once its shell has exited. The session feeds its own
// screen model; the page only wires the view to it and to the service.
class TerminalPage final : public QWidget {
    Q_OBJECT
public:
    TerminalPage(const QString &sessionId, TerminalSessionService *service, QWidget *parent = nullptr);
    ~TerminalPage() override;

    [[nodiscard]] QString sessionId() const { return m_sessionId; }
    [[nodiscard]] TerminalView *view() const { return m_view; }

    void focusTerminal();
    // Off while the editor area parks the page with its tab hidden; on again
    // applies the view's current size at once.
    void setResizeSyncEnabled(bool on);
    void retranslateUi();
    // The view as painted now; null below 16 × 16 pixels.
    [[nodiscard]] QPixmap captureView() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void bindSession();
    void updateChrome();
    void onRestart();
    void placeOverlay();
    [[nodiscard]] TerminalSession *currentSession() const;

    QString m_sessionId;
    QPointer<TerminalSessionService> m_service;
    QPointer<TerminalSession> m_session;
    TerminalView *m_view = nullptr;
    QWidget *m_statusBar = nullptr;
    QLabel *m_statusLabel = nullptr;
    QWidget *m_exitOverlay = nullptr;
    QLabel *m_exitLabel = nullptr;
    QPushButton *m_restartButton = nullptr;
};
