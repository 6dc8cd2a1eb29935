#include "ui/git/gitaskpassdialog.h"

#include "core/app/standardstreams.h"
#include "core/app/standardwrite.h"
#include "core/ssh/sshcredentialstore.h"
#ifdef Q_OS_WIN
#include "core/git/askpass_win.h"
#endif
#include "ui/theme/brandmark.h"
#include "ui/account/passwordlineedit.h"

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

// git and ssh read one line: a secret with a break in it would reach them
// cut, and be taken for the whole.
bool holdsLineBreak(const QString &text)
{
    return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
}

// The askpass protocol of git and OpenSSH: the answer and one line feed.
// Its exit code is the only sign git and ssh have that the answer is whole:
// 0 after a lost answer would make them take an empty secret.
int writeAskpassStdout(const QString &text)
{
    if (holdsLineBreak(text)) {
        StandardWrite::say("the answer holds a line break, which askpass cannot pass on");
        return 1;
    }
#ifdef Q_OS_WIN
    const bool written = WinAskpass::writeAnswer(text.toStdString());
#else
    const bool written = StandardWrite::all(stdout, text.toUtf8() + '\n');
#endif
    if (written)
        return 0;
    StandardWrite::reportStdoutFailure();
    return 1;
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
    m_asksSecret = secret;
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
    // The prompt comes from git or a remote server: text, never markup.
    hint->setTextFormat(Qt::PlainText);
    layout->addWidget(hint);

    if (secret) {
        m_secret = new PasswordLineEdit(this);
        m_secret->setPlaceholderText(ssh ? tr("Password, passphrase, or verification code")
                                         : tr("Password, token, or passphrase"));
        connect(m_secret, &PasswordLineEdit::returnPressed, this, &QDialog::accept);
        layout->addWidget(m_secret);
        if (ssh && !SshCredentialStore::looksLikeOtpPrompt(prompt)) {
            m_remember = new QCheckBox(tr("Remember password for this host"), this);
            m_remember->setObjectName(QStringLiteral("askpassRemember"));
            m_remember->setChecked(true);
            layout->addWidget(m_remember);
        }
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
        m_secret->edit()->setFocus();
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
    QApplication::setWindowIcon(BrandMark::windowIcon());

    // Started without a standard output, the answer has no reader: nothing
    // is asked, and the caller is told so.
    if (StandardStreams::wasMissing(1)) {
        StandardWrite::say("no standard output to answer on");
        return 1;
    }
    const QString prompt = promptFromArguments(arguments);
    const bool ssh = sshMode();
    const QString target = qEnvironmentVariable("VORLEX_SSH_TARGET");
    if (ssh) {
        const QString secret = qEnvironmentVariable("VORLEX_SSH_SECRET");
        if (!secret.isEmpty() && !SshCredentialStore::shouldPromptInteractively(prompt)
            && SshCredentialStore::identityMatchesPrompt(target, prompt)) {
            return writeAskpassStdout(secret);
        }
        // One kept with a line break is asked for again rather than refused
        // at every ask.
        const QString stored = SshCredentialStore::readSecret(prompt, target);
        if (!stored.isEmpty() && !holdsLineBreak(stored)) {
            return writeAskpassStdout(stored);
        }
    }

    GitAskpassDialog dialog(prompt);
    if (dialog.exec() != QDialog::Accepted)
        return 1;
    const QString answer = dialog.value();
    if (ssh && dialog.remember() && !answer.isEmpty() && !holdsLineBreak(answer)) {
        // A secret that cannot be stored is still the answer.
        if (SshCredentialStore::looksLikePassphrasePrompt(prompt))
            (void)SshCredentialStore::writePassphrase(SshCredentialStore::passphrasePathFromPrompt(prompt), answer);
        else if (!SshCredentialStore::looksLikeOtpPrompt(prompt))
            (void)SshCredentialStore::writePassword(SshCredentialStore::identityFromPrompt(prompt, target), answer);
    }
    return writeAskpassStdout(answer);
}
