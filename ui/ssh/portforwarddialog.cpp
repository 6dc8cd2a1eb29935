/*
 * Holds two modal dialogs for SSH port forwarding: one describes a single forward by type and
 * ports, the other offers a list of ports to tick. In the first, the selected type drives
 * syncModeUi(), which rewrites the description and labels and hides what the type does not use,
 * while the port values stay. The second keeps each port number in its list item and reads the
 * ticked ones back on request. Neither starts a forward; they only hold the choice.
 */
#include "ui/ssh/portforwarddialog.h"

#include "core/ssh/sshcommand.h"
#include "ui/ssh/sshdialogparts.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {
// Passing the dialog to the layout installs it there, so both constructors just add widgets to
// what they get back.
QVBoxLayout *dialogLayout(QDialog *dialog)
{
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(10);
    return layout;
}

using SshDialogParts::label;

// Decides only which rows start ticked; the other ports are listed all the same.
bool isCommonDevPort(quint16 port)
{
    return port == 8080 || port == 3000 || port == 5173;
}
} // namespace

PortForwardDialog::PortForwardDialog(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("portForwardDialog"));
    setWindowTitle(tr("Forward a Port"));
    setModal(true);
    setMinimumWidth(440);
    auto *layout = dialogLayout(this);

    m_description = label(QStringLiteral("sectionHint"), QString(), this);
    m_description->setWordWrap(true);

    m_mode = new QComboBox(this);
    // The enum value travels with the item, so mode() depends neither on the order of the entries
    // nor on their translated text.
    m_mode->addItem(tr("Local (−L) — browser on this PC → remote port"), int(SshCommand::Local));
    m_mode->addItem(tr("Remote (−R) — remote host → port on this PC"), int(SshCommand::Remote));
    m_mode->addItem(tr("Dynamic SOCKS (−D) — proxy on this PC"), int(SshCommand::Dynamic));

    m_remoteLabel = label(QStringLiteral("authFieldLabel"), tr("Remote port"), this);
    m_remotePort = new QSpinBox(this);
    // Starts at 1, so remotePort() cannot return 0. The local box below starts at 0, which is
    // shown as a word instead of a number.
    m_remotePort->setRange(1, 65535);
    m_remotePort->setValue(8080);
    m_localLabel = label(QStringLiteral("authFieldLabel"), tr("Local port"), this);
    m_localPort = new QSpinBox(this);
    m_localPort->setRange(0, 65535);
    m_localPort->setValue(0);
    m_localPort->setSpecialValueText(tr("Auto"));

    auto *cancel = new QPushButton(tr("Cancel"), this);
    auto *forward = new QPushButton(tr("Forward"), this);
    forward->setObjectName(QStringLiteral("authPrimaryButton"));
    forward->setDefault(true);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(cancel);
    row->addWidget(forward);

    layout->addWidget(label(QStringLiteral("authTitle"), tr("SSH port forwarding"), this));
    layout->addWidget(m_description);
    // A screen reader names each field by the label above it.
    QLabel *typeLabel = label(QStringLiteral("authFieldLabel"), tr("Forward type"), this);
    typeLabel->setBuddy(m_mode);
    m_remoteLabel->setBuddy(m_remotePort);
    m_localLabel->setBuddy(m_localPort);
    layout->addWidget(typeLabel);
    layout->addWidget(m_mode);
    layout->addWidget(m_remoteLabel);
    layout->addWidget(m_remotePort);
    layout->addWidget(m_localLabel);
    layout->addWidget(m_localPort);
    layout->addLayout(row);

    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(forward, &QPushButton::clicked, this, &QDialog::accept);
    // Connected after the entries are added, so filling the box does not call syncModeUi(); the
    // call below sets up the first mode once.
    connect(m_mode, &QComboBox::currentIndexChanged, this, &PortForwardDialog::syncModeUi);

    syncModeUi();
    m_mode->setFocus(Qt::OtherFocusReason);
}

int PortForwardDialog::mode() const
{
    return m_mode->currentData().toInt();
}

// Dynamic hides this box without clearing it, so the last value still comes back, 8080 if it was
// never changed. Look at mode() before using it.
quint16 PortForwardDialog::remotePort() const
{
    return quint16(m_remotePort->value());
}

// A 0 is passed on as it is, whatever the mode, so the caller has to decide what it means for the
// selected type.
quint16 PortForwardDialog::localPort() const
{
    return quint16(m_localPort->value());
}

// Changes texts and visibility only. A port typed in one mode is still there after switching to
// another, such as local port 9000 kept from Local to Remote, where it becomes the target port.
void PortForwardDialog::syncModeUi()
{
    switch (mode()) {
    case SshCommand::Remote:
        m_description->setText(tr("Remote forward: 127.0.0.1:<remote> on the host reaches 127.0.0.1:<local> on this "
                                  "PC.\nUse when a remote process must call a service on your laptop."));
        m_remoteLabel->setText(tr("Remote listen port"));
        m_remoteLabel->setVisible(true);
        m_remotePort->setVisible(true);
        m_localLabel->setText(tr("Local target port"));
        if (m_localPort->value() == 0)
            m_localPort->setSpecialValueText(tr("Required"));
        break;
    case SshCommand::Dynamic:
        m_description->setText(tr("Creates a SOCKS proxy on 127.0.0.1:<local>. Point a browser or tool at that "
                                  "port.\nThis is separate from the Vorlex host Local API tunnel."));
        // Label and box are hidden together, and both other cases show them again; a new case has
        // to set their visibility too, or it inherits that of the mode before.
        m_remoteLabel->setVisible(false);
        m_remotePort->setVisible(false);
        m_localLabel->setText(tr("Local SOCKS port"));
        break;
    // Local is handled here, so any value without a case of its own also gets the Local texts.
    default:
        m_description->setText(tr("Local forward: 127.0.0.1:<local> on this PC → 127.0.0.1:<remote> on the host.\n"
                                  "Open http://127.0.0.1:<local> in a browser. This is not Kill Remote Host."));
        m_remoteLabel->setText(tr("Remote port"));
        m_remoteLabel->setVisible(true);
        m_remotePort->setVisible(true);
        m_localLabel->setText(tr("Local port"));
        // Puts back the word for 0 that the Remote case may have replaced.
        m_localPort->setSpecialValueText(tr("Auto"));
        break;
    }
}

// Adds one row for each port passed, in the given order and without filtering or removing
// duplicates. The list must therefore arrive without the ports that the hint calls omitted.
DetectPortsDialog::DetectPortsDialog(const QList<quint16> &ports, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("detectPortsDialog"));
    setWindowTitle(tr("Listening Ports"));
    setModal(true);
    setMinimumSize(420, 320);
    auto *layout = dialogLayout(this);

    auto *hint = label(QStringLiteral("sectionHint"),
                       tr("Forward selected ports to 127.0.0.1 on this computer. SSH (22) and the Vorlex host API "
                          "are omitted."),
                       this);
    hint->setWordWrap(true);

    m_list = new QListWidget(this);
    for (const quint16 port : ports) {
        // Giving the list as parent both appends the item and hands over its ownership.
        auto *item = new QListWidgetItem(QString::number(port), m_list);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        // For the ports 3000, 5432 and 8080, the first and last start ticked and 5432 does not.
        item->setCheckState(isCommonDevPort(port) ? Qt::Checked : Qt::Unchecked);
        item->setData(Qt::UserRole, int(port));
    }

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    QPushButton *ok = buttons->button(QDialogButtonBox::Ok);
    ok->setText(tr("Forward selected"));
    ok->setObjectName(QStringLiteral("authPrimaryButton"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    QLabel *title = label(QStringLiteral("authTitle"), tr("Ports listening on the remote host"), this);
    // The list is read by its title.
    m_list->setAccessibleName(title->text());
    layout->addWidget(title);
    layout->addWidget(hint);
    layout->addWidget(m_list, 1);
    layout->addWidget(buttons);
}

// Returns the ticked ports in list order, reading the stored number and not the row's text. OK
// stays enabled with nothing ticked, so an accepted dialog can still give an empty list.
QList<quint16> DetectPortsDialog::selectedPorts() const
{
    QList<quint16> ports;
    for (int i = 0; i < m_list->count(); ++i) {
        const QListWidgetItem *item = m_list->item(i);
        if (item->checkState() == Qt::Checked)
            ports.append(quint16(item->data(Qt::UserRole).toUInt()));
    }
    return ports;
}
