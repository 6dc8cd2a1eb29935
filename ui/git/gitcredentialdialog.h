#pragma once

#include "core/git/gitservice.h"

#include <QDialog>

class QCheckBox;
class QLineEdit;
class QPushButton;
class PasswordLineEdit;

// Asks for the credentials of a git remote that refused a push or pull; for
// an SSH remote it only explains what to do.
class GitCredentialDialog final : public QDialog {
    Q_OBJECT
public:
    explicit GitCredentialDialog(const GitAuthRequest &request, QWidget *parent = nullptr);

    [[nodiscard]] QString username() const;
    [[nodiscard]] QString password() const;
    [[nodiscard]] bool store() const;

private:
    void trySignIn();

    QLineEdit *m_username = nullptr;
    PasswordLineEdit *m_password = nullptr;
    QCheckBox *m_remember = nullptr;
    QPushButton *m_signIn = nullptr;
};
