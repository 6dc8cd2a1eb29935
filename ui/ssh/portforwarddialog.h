#pragma once

#include <QDialog>
#include <QList>

class QComboBox;
class QLabel;
class QListWidget;
class QSpinBox;

// One port forward to start over the current SSH connection: its kind (an
// SshCommand::ForwardMode) and its ports. The caller checks the combination.
class PortForwardDialog final : public QDialog {
    Q_OBJECT
public:
    explicit PortForwardDialog(QWidget *parent = nullptr);

    [[nodiscard]] int mode() const;
    [[nodiscard]] quint16 remotePort() const;
    [[nodiscard]] quint16 localPort() const;

    void syncModeUi();

private:
    QLabel *m_description = nullptr;
    QComboBox *m_mode = nullptr;
    QLabel *m_remoteLabel = nullptr;
    QSpinBox *m_remotePort = nullptr;
    QLabel *m_localLabel = nullptr;
    QSpinBox *m_localPort = nullptr;
};

// The ports found listening on the remote host, as check boxes; the common
// development server ports start ticked.
class DetectPortsDialog final : public QDialog {
    Q_OBJECT
public:
    explicit DetectPortsDialog(const QList<quint16> &ports, QWidget *parent = nullptr);

    [[nodiscard]] QList<quint16> selectedPorts() const;

private:
    QListWidget *m_list = nullptr;
};
