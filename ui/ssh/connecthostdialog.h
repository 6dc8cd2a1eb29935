#pragma once

#include <QDialog>
#include <QStringList>

class PasswordLineEdit;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

// Asks for the SSH target to connect to and, optionally, its password. The
// hint under the fields says whether a saved password will be used and
// which jump hosts the connection passes. Connects nothing itself: the
// caller reads target(), password() and rememberPassword() after Accepted.
class ConnectHostDialog final : public QDialog {
    Q_OBJECT
public:
    ConnectHostDialog(const QStringList &aliases, const QString &initialTarget, QWidget *parent = nullptr);

    [[nodiscard]] QString target() const;
    [[nodiscard]] QString password() const;
    [[nodiscard]] bool rememberPassword() const;

    void syncConnectEnabled();
    // Sets the hint; for a non-empty target once the ssh_config and the
    // secure store have answered on the thread pool.
    void syncSavedPasswordHint();

private:
    void tryConnect();

    quint64 m_hintRequest = 0;
    QComboBox *m_host = nullptr;
    PasswordLineEdit *m_password = nullptr;
    QCheckBox *m_remember = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_connect = nullptr;
};
