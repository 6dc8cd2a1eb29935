/*
 * Builds a modal form for an SSH target and password, and keeps its button and hint in step with
 * the host text. Each change of that text runs both sync methods; the hint is then worked out on a
 * worker thread from the SSH configuration and the stored credentials. A request counter ties each
 * answer to the text it was asked for, so late answers are ignored. Accepting only closes the
 * dialog, and the getters read the widgets directly.
 */
#include "ui/ssh/connecthostdialog.h"

#include "ui/ssh/sshdialogparts.h"

#include "core/app/asyncwork.h"
#include "core/ssh/sshconfig.h"
#include "core/ssh/sshcredentialstore.h"
#include "ui/account/passwordlineedit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// Carries the result of the background lookup back to the GUI thread: whether a password is
// stored, and the label of the jump hosts, empty when there are none to name.
struct Hint {
    bool saved = false;
    QString jumps;
};

QLabel *fieldLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("authFieldLabel"));
    return label;
}
} // namespace

ConnectHostDialog::ConnectHostDialog(const QStringList &aliases, const QString &initialTarget, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("connectHostDialog"));
    setWindowTitle(tr("Connect to Host"));
    setModal(true);
    setMinimumWidth(460);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(10);

    auto *title = SshDialogParts::label(QStringLiteral("authTitle"), tr("Connect to SSH host"), this);
    auto *hint = SshDialogParts::label(QStringLiteral("sectionHint"),
                                       tr("Choose a host from ~/.ssh/config or enter user@host:port.\n"
                                          "The password is stored on this computer and reused silently."),
                                       this, true);

    m_host = SshDialogParts::hostCombo(aliases, tr("alias or user@host:port"), this);

    m_password = new PasswordLineEdit(this);
    m_password->setPlaceholderText(tr("Leave empty to use a saved password"));
    m_remember = new QCheckBox(tr("Remember password"), this);
    m_remember->setChecked(true);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("mutedLabel"));
    m_status->setWordWrap(true);
    // Jump host names come from the user's ssh_config: never markup.
    m_status->setTextFormat(Qt::PlainText);

    auto *cancel = new QPushButton(tr("Cancel"), this);
    m_connect = new QPushButton(tr("Connect"), this);
    m_connect->setObjectName(QStringLiteral("authPrimaryButton"));
    m_connect->setDefault(true);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(cancel);
    row->addWidget(m_connect);

    layout->addWidget(title);
    layout->addWidget(hint);
    layout->addWidget(fieldLabel(tr("Host"), this));
    layout->addWidget(m_host);
    layout->addWidget(fieldLabel(tr("Password"), this));
    layout->addWidget(m_password);
    layout->addWidget(m_remember);
    layout->addWidget(m_status);
    layout->addLayout(row);

    const QString initial = initialTarget.trimmed();
    if (!initial.isEmpty()) {
        // Only an exact, case-sensitive match selects a list entry. With the alias "dev" in the
        // list, " dev " is trimmed and selects it, while "Dev" stays as typed text.
        const int index = m_host->findText(initial, Qt::MatchFixedString | Qt::MatchCaseSensitive);
        if (index >= 0)
            m_host->setCurrentIndex(index);
        else
            m_host->setEditText(initial);
    }

    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_connect, &QPushButton::clicked, this, &ConnectHostDialog::tryConnect);
    // Connected after the initial target is filled in, so that step triggers no lookup; the two
    // sync calls at the end of the constructor set the first state instead.
    connect(m_host, &QComboBox::currentTextChanged, this, [this] {
        syncConnectEnabled();
        syncSavedPasswordHint();
    });
    if (QLineEdit *edit = m_host->lineEdit())
        connect(edit, &QLineEdit::returnPressed, m_connect, &QPushButton::click);
    // A click on a disabled button does nothing, so Return in either field cannot get past an
    // empty host.
    connect(m_password, &PasswordLineEdit::returnPressed, m_connect, &QPushButton::click);

    syncConnectEnabled();
    syncSavedPasswordHint();
    m_host->setFocus(Qt::OtherFocusReason);
}

QString ConnectHostDialog::target() const
{
    return m_host->currentText().trimmed();
}

// Returned as typed, without the trimming target() does, since blanks can be part of a password.
QString ConnectHostDialog::password() const
{
    return m_password->text();
}

bool ConnectHostDialog::rememberPassword() const
{
    return m_remember->isChecked();
}

void ConnectHostDialog::syncConnectEnabled()
{
    m_connect->setEnabled(!target().isEmpty());
}

void ConnectHostDialog::syncSavedPasswordHint()
{
    // Counted up before the empty check, so clearing the field also outdates a lookup still
    // running. Typing "a" and then "ab" makes requests 1 and 2; when answer 1 arrives the counter
    // is 2 and the answer is dropped.
    const quint64 serial = ++m_hintRequest;
    const QString host = target();
    if (host.isEmpty()) {
        m_status->setText(tr("After connect, pick a remote folder from the status bar or Open Remote Folder."));
        return;
    }
    // The ssh_config read and the secret service query stay off the GUI
    // thread; an answer for text typed over since is dropped.
    AsyncWork::run<Hint>(
        this,
        [host] {
            // Runs off the GUI thread, so it works on its own copy of the host text and touches no
            // member or widget.
            const SshHostConfig config = SshConfig::loadUserConfig().resolve(host);
            return Hint{SshCredentialStore::hasPassword(config), SshConfig::jumpLabel(config)};
        },
        [this, serial](const Hint &hint) {
            if (serial != m_hintRequest)
                return;
            QString text;
            // Two yes-or-no facts give four texts: a stored password or not, with or without jump
            // hosts. A stored password and the label "gate" give the "Connects via gate" text that
            // lets the field stay empty.
            if (hint.saved && hint.jumps.isEmpty())
                text = tr("A saved password will be used. Leave the password field empty.");
            else if (hint.saved)
                text = tr("Connects via %1. A saved password will be used if the field is empty.").arg(hint.jumps);
            else if (hint.jumps.isEmpty())
                text = tr("Enter the password once. It will be remembered for later connections.");
            else
                text = tr("Connects via %1. Enter the destination password once; jump-host passwords are prompted "
                          "separately if needed.")
                           .arg(hint.jumps);
            m_status->setText(text);
        });
}

void ConnectHostDialog::tryConnect()
{
    if (target().isEmpty())
        return;
    accept();
}
