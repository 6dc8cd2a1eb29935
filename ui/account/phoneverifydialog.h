#pragma once

#include "core/account/authresult.h"

#include <QDialog>
#include <QPointer>

#include <functional>

class ApiClient;
class SessionManager;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

// Verifies the signed-in account's mobile number with a code sent by SMS: the
// phone step, then the code step with a resend cooldown. The backend does the
// work; the dialog checks input, shows progress and errors and emits verified().
// Without a client or a session (no application) it sends nothing.
class PhoneVerifyDialog final : public QDialog {
    Q_OBJECT
public:
    PhoneVerifyDialog(ApiClient *api, SessionManager *session, QWidget *parent = nullptr);

    void setInitialPhone(const QString &phone);
    void retranslateUi();

signals:
    void verified();

public slots:
    void sendCode();
    void verifyCode();
    void onSendFinished(const PhoneOtpSendResult &result);
    void onVerifyFinished(const AuthResult &result);
    void tickCooldown();

private:
    // Busy until the session is read, then `send` with its access token; "Sign in first." without one.
    void sendWithToken(const std::function<void(const QString &)> &send);
    void setBusy(bool busy);
    void setError(const QString &text);
    void showCodeStep(bool show);
    void startCooldown(int seconds);
    void buildUi();

    QPointer<ApiClient> m_api;
    QPointer<SessionManager> m_session;
    QLabel *m_mark = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_hint = nullptr;
    QLabel *m_phoneLabel = nullptr;
    QLineEdit *m_phone = nullptr;
    QPushButton *m_send = nullptr;
    QWidget *m_codeStep = nullptr;
    QLabel *m_codeLabel = nullptr;
    QLineEdit *m_code = nullptr;
    QPushButton *m_verify = nullptr;
    QPushButton *m_sendAgain = nullptr;
    QLabel *m_error = nullptr;
    QLabel *m_busyLabel = nullptr;
    QTimer *m_cooldownTimer = nullptr;
    int m_cooldown = 0;
    bool m_busy = false;
};
