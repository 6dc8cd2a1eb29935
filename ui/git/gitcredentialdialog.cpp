#include "ui/git/gitcredentialdialog.h"

#include "ui/account/passwordlineedit.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
QLabel *mutedLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("mutedLabel"));
    label->setWordWrap(true);
    // Git's output is shown as text, never as markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}
} // namespace

GitCredentialDialog::GitCredentialDialog(const GitAuthRequest &request, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("gitCredentialDialog"));
    setModal(true);
    setMinimumWidth(460);
    setWindowTitle(tr("Git Authentication"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(10);
    auto *title = new QLabel(this);
    title->setObjectName(QStringLiteral("authTitle"));
    auto *hint = new QLabel(this);
    hint->setObjectName(QStringLiteral("sectionHint"));
    hint->setWordWrap(true);
    hint->setTextFormat(Qt::PlainText);
    layout->addWidget(title);
    layout->addWidget(hint);
    const QString message = request.message.trimmed();

    if (request.kind == 1) {
        title->setText(tr("SSH authentication failed"));
        hint->setText(tr("Git could not use your SSH key for %1.\nAdd the key to ssh-agent, confirm the passphrase, "
                         "or switch the remote to HTTPS and use a personal access token.")
                          .arg(request.remoteUrl.isEmpty() ? request.host : gitPublicRemoteUrl(request.remoteUrl)));
        if (!message.isEmpty())
            layout->addWidget(mutedLabel(request.message.left(500), this));
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        auto *close = new QPushButton(tr("Close"), this);
        close->setObjectName(QStringLiteral("authPrimaryButton"));
        connect(close, &QPushButton::clicked, this, &QDialog::reject);
        row->addWidget(close);
        layout->addLayout(row);
        return;
    }

    title->setText(tr("Sign in to Git remote"));
    // The URL as configured may carry a token in its user-info.
    QString where = gitPublicRemoteUrl(request.remoteUrl);
    if (where.isEmpty())
        where = request.host;
    if (where.isEmpty())
        where = tr("the remote");
    hint->setText(tr("Push and pull to %1 need credentials.\nGitHub, GitLab, and Azure DevOps expect a personal "
                     "access token as the password.")
                      .arg(where));
    auto *userLabel = new QLabel(tr("Username"), this);
    userLabel->setObjectName(QStringLiteral("authFieldLabel"));
    m_username = new QLineEdit(request.username, this);
    m_username->setObjectName(QStringLiteral("authUsername"));
    m_username->setPlaceholderText(tr("Username or email"));
    auto *passwordLabel = new QLabel(tr("Password or token"), this);
    passwordLabel->setObjectName(QStringLiteral("authFieldLabel"));
    m_password = new PasswordLineEdit(this);
    m_password->setPlaceholderText(tr("Password or personal access token"));
    m_remember = new QCheckBox(tr("Remember with Git credential helper"), this);
    m_remember->setObjectName(QStringLiteral("authRemember"));
    m_remember->setChecked(true);
    layout->addWidget(userLabel);
    layout->addWidget(m_username);
    layout->addWidget(passwordLabel);
    layout->addWidget(m_password);
    layout->addWidget(m_remember);
    if (!message.isEmpty())
        layout->addWidget(mutedLabel(request.message.left(400), this));
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto *cancel = new QPushButton(tr("Cancel"), this);
    cancel->setObjectName(QStringLiteral("authCancelButton"));
    m_signIn = new QPushButton(tr("Sign in"), this);
    m_signIn->setObjectName(QStringLiteral("authPrimaryButton"));
    m_signIn->setDefault(true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_signIn, &QPushButton::clicked, this, &GitCredentialDialog::trySignIn);
    connect(m_password, &PasswordLineEdit::returnPressed, m_signIn, &QPushButton::click);
    row->addWidget(cancel);
    row->addWidget(m_signIn);
    layout->addLayout(row);
    if (m_username->text().trimmed().isEmpty())
        m_username->setFocus();
    else
        m_password->edit()->setFocus();
}

void GitCredentialDialog::trySignIn()
{
    if (username().isEmpty() || password().isEmpty())
        return;
    accept();
}

QString GitCredentialDialog::username() const
{
    return m_username ? m_username->text().trimmed() : QString();
}

QString GitCredentialDialog::password() const
{
    return m_password ? m_password->text() : QString();
}

bool GitCredentialDialog::store() const
{
    return m_remember && m_remember->isChecked();
}
