#include "ui/gitaskpassdialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>

namespace {
bool sshMode()
{
    return !qEnvironmentVariableIsEmpty("VORLEX_SSH_ASKPASS");
}

// The askpass protocol of git and OpenSSH: the answer and one line feed.
void writeAskpassStdout(const QString &text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}
}

QString GitAskpassDialog::promptFromArguments(const QStringList &arguments)
{
    QStringList words;
    bool afterMarker = false;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &arg = arguments.at(i);
        if (!afterMarker && arg == QLatin1String("--git-askpass")) {
            afterMarker = true;
            continue;
        }
        if (!afterMarker && arg.startsWith(QLatin1Char('-')))
            continue;
        words << arg;
    }
    return words.join(QLatin1Char(' ')).trimmed();
}

bool GitAskpassDialog::asksForSecret(const QString &prompt)
{
    static const char *const words[] = {"password", "passphrase", "token", "secret", "verification code",
                                        "otp", "challenge", "2fa", "authenticator"};
    const QString p = prompt.toLower();
    for (const char *w : words) {
        if (p.contains(QLatin1String(w)))
            return true;
    }
    return false;
}

GitAskpassDialog::GitAskpassDialog(const QString &prompt, QWidget *parent)
    : QDialog(parent)
{
    const bool ssh = sshMode();
    const bool secret = asksForSecret(prompt);
    setObjectName(QStringLiteral("gitAskpassDialog"));
    setWindowTitle(ssh ? tr("SSH Authentication") : tr("Git Authentication"));
    setModal(true);
    setMinimumWidth(420);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(10);

    auto *title = new QLabel(ssh ? tr("SSH needs credentials") : tr("Git needs credentials"), this);
    title->setObjectName(QStringLiteral("authTitle"));
    layout->addWidget(title);

    auto *hint = new QLabel(prompt.isEmpty() ? tr("Password") : prompt, this);
    hint->setObjectName(QStringLiteral("sectionHint"));
    hint->setWordWrap(true);
    layout->addWidget(hint);

    if (secret) {
        m_secret = new QLineEdit(this);
        m_secret->setEchoMode(QLineEdit::Password);
        m_secret->setPlaceholderText(ssh ? tr("Password, passphrase, or verification code")
                                         : tr("Password, token, or passphrase"));
        connect(m_secret, &QLineEdit::returnPressed, this, &QDialog::accept);
        layout->addWidget(m_secret);
    } else {
        m_answer = new QLineEdit(this);
        m_answer->setPlaceholderText(tr("Username"));
        connect(m_answer, &QLineEdit::returnPressed, this, &QDialog::accept);
        layout->addWidget(m_answer);
    }

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(tr("Cancel"), this);
    auto *ok = new QPushButton(tr("Continue"), this);
    ok->setObjectName(QStringLiteral("authPrimaryButton"));
    ok->setDefault(true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    layout->addLayout(buttons);

    if (m_secret)
        m_secret->setFocus();
    else
        m_answer->setFocus();
}

QString GitAskpassDialog::value() const
{
    return m_secret ? m_secret->text() : m_answer->text().trimmed();
}

bool GitAskpassDialog::remember() const
{
    return m_remember && m_remember->isChecked();
}

int GitAskpassDialog::run(const QStringList &arguments)
{
    QFile sheet(QStringLiteral(":/themes/dark.qss"));
    if (sheet.open(QIODevice::ReadOnly))
        qApp->setStyleSheet(QString::fromUtf8(sheet.readAll()));

    GitAskpassDialog dialog(promptFromArguments(arguments));
    if (dialog.exec() != QDialog::Accepted)
        return 1;
    writeAskpassStdout(dialog.value());
    return 0;
}
