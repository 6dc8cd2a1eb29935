#pragma once

#include <QDialog>
#include <QUrl>

class QLabel;
class QPushButton;

// The modal account dialog: sign-in happens in the web browser, never here.
// It starts the browser flow, shows the sign-in link once it is built, lets
// the user copy or reopen it, and shows the waiting state and errors.
class AuthDialog final : public QDialog {
    Q_OBJECT
public:
    enum Mode { SignIn = 0, Register = 1 };
    Q_ENUM(Mode)

    explicit AuthDialog(Mode mode, QWidget *parent = nullptr);

    [[nodiscard]] Mode mode() const { return m_mode; }
    void setMode(Mode mode);
    void startBrowserAuth();
    void setBusy(bool busy);
    void setError(const QString &text);
    void clearError();
    void setLoginUrl(const QUrl &url);
    void clearSecrets();
    void retranslateUi();

signals:
    void browserAuthRequested(const QString &mode);

protected:
    void paintEvent(QPaintEvent *event) override;

public slots:
    void done(int result) override;

private:
    void switchToMode(Mode mode);
    void requestBrowserAuth();
    void copyLink();
    void openLink();

    Mode m_mode;
    bool m_busy = false;
    bool m_waiting = false;
    QUrl m_loginLink;
    QLabel *m_mark;
    QLabel *m_title;
    QLabel *m_hint;
    QPushButton *m_signInSegment;
    QPushButton *m_registerSegment;
    QPushButton *m_submit;
    QLabel *m_status;
    QLabel *m_link;
    QPushButton *m_copy;
    QPushButton *m_open;
    QLabel *m_error;
};
