/*
 * Collects what is needed to open a folder over an SSH tunnel and keeps Open disabled until the
 * required fields are filled. Edits to the host, path, remote port and token all lead to
 * complete(), which tryOpen() asks again before it accepts. A port of 0 means "not set"
 * throughout: it blocks opening for the remote port and is allowed for the local one. Prefilling
 * from a workspace URI replaces host and path and resets the other fields.
 */
#include "ui/ssh/openremotefolderdialog.h"

#include "ui/ssh/sshdialogparts.h"

#include "core/app/filebackendpaths.h"
#include "core/app/workspacehandle.h"
#include "ui/account/passwordlineedit.h"

#include <QComboBox>
#include <QCompleter>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {
// The special value text is shown in place of the minimum, here 0, so an untouched box reads as
// zeroText while value() still returns 0. Keep the minimum at 0, or the text would stand for a
// real port.
QSpinBox *portBox(const QString &zeroText, QWidget *parent)
{
    auto *box = new QSpinBox(parent);
    box->setRange(0, 65535);
    box->setValue(0);
    box->setSpecialValueText(zeroText);
    return box;
}
} // namespace

OpenRemoteFolderDialog::OpenRemoteFolderDialog(const QStringList &hosts, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("openRemoteFolderDialog"));
    setWindowTitle(tr("Open Remote Folder"));
    setModal(true);
    setMinimumWidth(500);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(10);

    auto *title = SshDialogParts::label(QStringLiteral("authTitle"), tr("Open a folder on the SSH host"), this);
    auto *hint = SshDialogParts::label(
        QStringLiteral("sectionHint"),
        tr("Opens a tunneled host Local API workspace. The connection token is never saved.\n"
           "While connected, File → Open Folder picks a directory on this host, not a local "
           "disk."),
        this, true);

    m_host = SshDialogParts::hostCombo(hosts, tr("alias or user@host"), this);
    m_path = new QLineEdit(this);
    m_path->setPlaceholderText(tr("/home/dev/project"));
    m_remotePort = portBox(tr("required"), this);
    m_token = new PasswordLineEdit(this);
    m_token->setPlaceholderText(tr("Host --connection-token"));
    m_localPort = portBox(tr("ephemeral"), this);

    auto *form = new QFormLayout;
    form->setSpacing(8);
    form->addRow(tr("Host"), m_host);
    form->addRow(tr("Remote path"), m_path);
    form->addRow(tr("Host API port"), m_remotePort);
    form->addRow(tr("Connection token"), m_token);
    form->addRow(tr("Local tunnel port"), m_localPort);

    m_note = new QLabel(tr("Recent ssh+ URIs restore host and path only. Re-enter port and token."), this);
    m_note->setObjectName(QStringLiteral("mutedLabel"));
    m_note->setWordWrap(true);

    auto *cancel = new QPushButton(tr("Cancel"), this);
    m_open = new QPushButton(tr("Open"), this);
    m_open->setObjectName(QStringLiteral("authPrimaryButton"));
    m_open->setDefault(true);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(cancel);
    row->addWidget(m_open);

    layout->addWidget(title);
    layout->addWidget(hint);
    layout->addLayout(form);
    layout->addWidget(m_note);
    layout->addLayout(row);

    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_open, &QPushButton::clicked, this, &OpenRemoteFolderDialog::tryOpen);
    connect(m_host, &QComboBox::currentTextChanged, this, &OpenRemoteFolderDialog::syncOpenEnabled);
    connect(m_path, &QLineEdit::textChanged, this, &OpenRemoteFolderDialog::syncOpenEnabled);
    connect(m_remotePort, &QSpinBox::valueChanged, this, &OpenRemoteFolderDialog::syncOpenEnabled);
    connect(m_token, &PasswordLineEdit::textChanged, this, &OpenRemoteFolderDialog::syncOpenEnabled);
    // Return in the token, host or path field goes through the button, and a disabled button
    // ignores click(), so an incomplete form stays open.
    connect(m_token, &PasswordLineEdit::returnPressed, m_open, &QPushButton::click);
    if (QLineEdit *edit = m_host->lineEdit())
        connect(edit, &QLineEdit::returnPressed, m_open, &QPushButton::click);
    connect(m_path, &QLineEdit::returnPressed, m_open, &QPushButton::click);

    // No signal has fired for the empty fields yet, so the first state of Open is set by hand.
    syncOpenEnabled();
    m_host->setFocus(Qt::OtherFocusReason);
}

QString OpenRemoteFolderDialog::target() const
{
    return m_host->currentText().trimmed();
}

QString OpenRemoteFolderDialog::remotePath() const
{
    // Blanks at the end belong to the folder's name; those before the path are typing.
    return withoutLeadingBlanks(m_path->text());
}

quint16 OpenRemoteFolderDialog::remotePort() const
{
    // The box's range ends at 65535, so the cast loses nothing; 0 means that no port was entered.
    return quint16(m_remotePort->value());
}

QString OpenRemoteFolderDialog::token() const
{
    return m_token->text();
}

quint16 OpenRemoteFolderDialog::localPort() const
{
    return quint16(m_localPort->value());
}

// The local port is left out because 0 is a valid choice there. The token is trimmed for this test
// only: three blanks count as empty, but token() returns the text as typed. Host "dev", path
// "/srv" and a token with remote port 0 still give false.
bool OpenRemoteFolderDialog::complete() const
{
    return !target().isEmpty() && !remotePath().isEmpty() && remotePort() != 0 && !token().trimmed().isEmpty();
}

void OpenRemoteFolderDialog::syncOpenEnabled()
{
    m_open->setEnabled(complete());
}

void OpenRemoteFolderDialog::tryOpen()
{
    if (complete())
        accept();
}

// A URI that does not parse, or that is not an SSH one, leaves every field as it was.
void OpenRemoteFolderDialog::setPrefillUri(const QString &uri)
{
    const WorkspaceHandle handle = WorkspaceHandle::parse(uri);
    if (!handle.isValid() || !handle.isSsh())
        return;
    m_host->setEditText(handle.authority);
    m_path->setText(handle.path);
    // Port and token belong to one running host, so values entered for an earlier target must not
    // be carried over to the new one. With the remote port back at 0 the form is incomplete, and
    // Open stays disabled until the user enters both.
    m_remotePort->setValue(0);
    m_token->clearSecret();
    m_localPort->setValue(0);
    syncOpenEnabled();
}
