#pragma once

#include <QDialog>
#include <QStringList>

class PasswordLineEdit;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

// Names by hand a remote folder to open through a tunnel to an agent host
// that already runs: SSH target, folder, the host's API port, its
// connection token and the local tunnel port. The token lives only in its
// field; an ssh+ workspace URI can prefill host and path.
class OpenRemoteFolderDialog final : public QDialog {
    Q_OBJECT
public:
    explicit OpenRemoteFolderDialog(const QStringList &hosts, QWidget *parent = nullptr);

    [[nodiscard]] QString target() const;
    [[nodiscard]] QString remotePath() const;
    [[nodiscard]] quint16 remotePort() const;
    [[nodiscard]] QString token() const;
    [[nodiscard]] quint16 localPort() const;

    void syncOpenEnabled();
    void setPrefillUri(const QString &uri);

private:
    [[nodiscard]] bool complete() const;
    void tryOpen();

    QComboBox *m_host = nullptr;
    QLineEdit *m_path = nullptr;
    QSpinBox *m_remotePort = nullptr;
    PasswordLineEdit *m_token = nullptr;
    QSpinBox *m_localPort = nullptr;
    QLabel *m_note = nullptr;
    QPushButton *m_open = nullptr;
};
