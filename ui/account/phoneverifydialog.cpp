/*
 * Verifies a mobile number in two steps: sendCode asks for an SMS code, then verifyCode submits
 * what was typed. Both go through sendWithToken, which marks the dialog busy, waits for the
 * session and passes on its access token. The answers arrive in onSendFinished and
 * onVerifyFinished, which end the busy state and either move on or show an error. Busy state and
 * the resend cooldown both control the send buttons, so setBusy and tickCooldown each look at the
 * other's state before enabling them.
 */
#include "ui/account/phoneverifydialog.h"

#include "core/account/apiclient.h"
#include "core/account/sessionmanager.h"
#include "core/settings/appsettings.h"
#include "ui/theme/brandmark.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>

namespace {
// Accepts 9 and nine more digits after 0, 98, +98, 0098 or no prefix. With 0 that makes 11
// characters, with 0098 it makes 14. The pattern is static, so it is built once.
const QRegularExpression &irMobile()
{
    static const QRegularExpression pattern(QStringLiteral("^(0|98|\\+98|0098)?9[0-9]{9}$"));
    return pattern;
}

int asciiDigits(const QString &text)
{
    int n = 0;
    for (const QChar c : text)
        n += (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ? 1 : 0;
    return n;
}
}

PhoneVerifyDialog::PhoneVerifyDialog(ApiClient *api, SessionManager *session, QWidget *parent)
    : QDialog(parent)
    , m_api(api)
    , m_session(session)
{
    // The UI is built first because retranslateUi and the timer connection below use objects
    // created there.
    buildUi();
    retranslateUi();
    if (m_api) {
        connect(m_api, &ApiClient::phoneOtpSendFinished, this, &PhoneVerifyDialog::onSendFinished);
        connect(m_api, &ApiClient::phoneOtpVerifyFinished, this, &PhoneVerifyDialog::onVerifyFinished);
    }
    connect(m_cooldownTimer, &QTimer::timeout, this, &PhoneVerifyDialog::tickCooldown);
}

void PhoneVerifyDialog::buildUi()
{
    setObjectName(QStringLiteral("authDialog"));
    setModal(true);
    setAttribute(Qt::WA_StyledBackground, true);
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    setAutoFillBackground(true);
    setMinimumWidth(440);
    setMaximumWidth(480);

    m_mark = new QLabel(this);
    m_mark->setObjectName(QStringLiteral("authMark"));
    m_mark->setPixmap(BrandMark::appIconPixmap(40));
    m_mark->setFixedSize(40, 40);
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("authTitle"));
    m_hint = new QLabel(this);
    m_hint->setObjectName(QStringLiteral("sectionHint"));
    m_hint->setWordWrap(true);
    m_phoneLabel = new QLabel(this);
    m_phoneLabel->setObjectName(QStringLiteral("authFieldLabel"));
    m_phone = new QLineEdit(this);
    m_phone->setObjectName(QStringLiteral("phoneOtpPhone"));
    m_phone->setPlaceholderText(QStringLiteral("09xxxxxxxxx"));
    m_phone->setInputMethodHints(Qt::ImhDialableCharactersOnly);
    // The longest form the pattern accepts has 14 characters, so this leaves a little room for
    // separators.
    m_phone->setMaxLength(16);
    m_phone->setLayoutDirection(Qt::LeftToRight);
    m_send = new QPushButton(this);
    m_send->setObjectName(QStringLiteral("primaryButton"));
    m_send->setCursor(Qt::PointingHandCursor);

    // The code field and its buttons sit in one container, so showCodeStep can switch the whole
    // second step at once.
    m_codeStep = new QWidget(this);
    auto *codeLayout = new QVBoxLayout(m_codeStep);
    codeLayout->setContentsMargins(0, 8, 0, 0);
    codeLayout->setSpacing(6);
    m_codeLabel = new QLabel(m_codeStep);
    m_codeLabel->setObjectName(QStringLiteral("authFieldLabel"));
    m_code = new QLineEdit(m_codeStep);
    m_code->setObjectName(QStringLiteral("phoneOtpCode"));
    m_code->setMaxLength(6);
    m_code->setLayoutDirection(Qt::LeftToRight);
    m_code->setAlignment(Qt::AlignCenter);
    m_code->setInputMethodHints(Qt::ImhDigitsOnly);
    m_verify = new QPushButton(m_codeStep);
    m_verify->setObjectName(QStringLiteral("primaryButton"));
    m_verify->setCursor(Qt::PointingHandCursor);
    m_sendAgain = new QPushButton(m_codeStep);
    m_sendAgain->setObjectName(QStringLiteral("ghostButton"));
    m_sendAgain->setCursor(Qt::PointingHandCursor);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_verify);
    buttons->addWidget(m_sendAgain);
    buttons->addStretch();
    codeLayout->addWidget(m_codeLabel);
    codeLayout->addWidget(m_code);
    codeLayout->addLayout(buttons);
    m_codeStep->hide();

    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("authFieldError"));
    m_error->setWordWrap(true);
    m_error->hide();
    m_busyLabel = new QLabel(this);
    m_busyLabel->setObjectName(QStringLiteral("authBusyLabel"));
    m_busyLabel->hide();
    m_cooldownTimer = new QTimer(this);
    m_cooldownTimer->setInterval(1000);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->setSpacing(12);
    layout->addWidget(m_mark, 0, Qt::AlignLeft);
    layout->addWidget(m_title);
    layout->addWidget(m_hint);
    layout->addSpacing(4);
    layout->addWidget(m_phoneLabel);
    layout->addWidget(m_phone);
    layout->addWidget(m_send, 0, Qt::AlignLeft);
    layout->addWidget(m_codeStep);
    layout->addWidget(m_error);
    layout->addWidget(m_busyLabel);
    layout->addStretch();

    connect(m_send, &QPushButton::clicked, this, &PhoneVerifyDialog::sendCode);
    connect(m_phone, &QLineEdit::returnPressed, this, &PhoneVerifyDialog::sendCode);
    // Sending again uses the same slot as the first send, so it passes the same number check and
    // cooldown guard.
    connect(m_sendAgain, &QPushButton::clicked, this, &PhoneVerifyDialog::sendCode);
    connect(m_verify, &QPushButton::clicked, this, &PhoneVerifyDialog::verifyCode);
    connect(m_code, &QLineEdit::returnPressed, this, &PhoneVerifyDialog::verifyCode);
}

void PhoneVerifyDialog::retranslateUi()
{
    setWindowTitle(tr("Verify mobile number"));
    m_title->setText(tr("Verify mobile number"));
    m_hint->setText(tr("We'll send a 6-digit SMS code so we know this number is yours."));
    m_phoneLabel->setText(tr("Mobile number"));
    m_send->setText(tr("Send code"));
    m_codeLabel->setText(tr("6-digit code"));
    m_verify->setText(tr("Verify"));
    m_sendAgain->setText(m_cooldown > 0 ? tr("Send again (%1s)").arg(m_cooldown) : tr("Send again"));
    m_busyLabel->setText(tr("Working…"));
}

// On success the dialog stays busy after send returns; the matching finished handler releases it.
// The paths that fail here must therefore release it themselves.
void PhoneVerifyDialog::sendWithToken(const std::function<void(const QString &)> &send)
{
    if (!m_api || !m_session) {
        setError(tr("Sign in first."));
        return;
    }
    setError(QString());
    setBusy(true);
    // From the session's memory once the stored session is read, never the keyring.
    m_session->whenSessionLoaded(this, [this, send] {
        const QString token = m_session ? m_session->accessToken() : QString();
        if (token.isEmpty() || !m_api) {
            setBusy(false);
            setError(tr("Sign in first."));
            return;
        }
        send(token);
    });
}

void PhoneVerifyDialog::sendCode()
{
    // Disabled buttons are not enough here, because the phone field stays enabled during the
    // cooldown and its Return key also leads to this method.
    if (m_busy || m_cooldown > 0)
        return;
    const QString phone = m_phone->text().trimmed();
    // Digits here are ASCII only; other scripts' digits fail both tests.
    const bool accepted = irMobile().match(phone).hasMatch() || asciiDigits(phone) > 9;
    // One passing test is enough. A number written with spaces fails the pattern but passes with
    // ten or more digits. It is sent as typed, apart from trimmed ends.
    if (!accepted) {
        setError(tr("Enter a valid Iranian mobile number (09xxxxxxxxx)."));
        return;
    }
    sendWithToken([this, phone](const QString &token) { m_api->sendPhoneOtp(token, phone); });
}

void PhoneVerifyDialog::verifyCode()
{
    // The cooldown is not checked, since it limits sending and a code may be entered while it
    // runs.
    if (m_busy)
        return;
    const QString code = m_code->text().trimmed();
    // Just the length is tested here; whether the code is right is decided by the reply.
    if (code.size() != 6) {
        setError(tr("Enter the 6-digit code from SMS."));
        return;
    }
    const QString phone = m_phone->text().trimmed();
    sendWithToken([this, phone, code](const QString &token) { m_api->verifyPhoneOtp(token, phone, code); });
}

void PhoneVerifyDialog::onSendFinished(const PhoneOtpSendResult &result)
{
    // This must come before the rest: the code field is disabled while busy and could not take
    // focus, and startCooldown has to disable the send buttons after this call may have enabled
    // them.
    setBusy(false);
    // A number that is already verified finishes the dialog as a success without asking for a
    // code.
    if (result.ok && result.alreadyVerified) {
        emit verified();
        accept();
        return;
    }
    if (result.ok) {
        showCodeStep(true);
        m_code->setFocus();
        // A zero or negative delay still gives a cooldown of one second.
        startCooldown(qMax(1, result.resendAfter));
        return;
    }
    setError(result.error.isEmpty() ? tr("Could not send the SMS.") : result.error);
}

void PhoneVerifyDialog::onVerifyFinished(const AuthResult &result)
{
    setBusy(false);
    if (result.ok) {
        emit verified();
        accept();
        return;
    }
    // The typed code stays in the field after a failure, so it can be corrected and sent again.
    setError(result.error.isEmpty() ? tr("Incorrect code.") : result.error);
}

void PhoneVerifyDialog::startCooldown(int seconds)
{
    m_cooldown = seconds;
    m_sendAgain->setEnabled(false);
    m_send->setEnabled(false);
    m_cooldownTimer->start();
    // The first tick runs by hand to show the count at once and not a second later. Starting a
    // timer that already runs restarts its interval.
    tickCooldown();
}

// Shows the count, then lowers it. From 2, the direct call shows 2 and stores 1, the tick after
// one second shows 1 and stores 0, and the tick after two seconds stops the timer and releases the
// buttons.
void PhoneVerifyDialog::tickCooldown()
{
    if (m_cooldown < 1) {
        m_cooldownTimer->stop();
        m_sendAgain->setText(tr("Send again"));
        // The cooldown can end while a request is still running. The buttons then stay disabled
        // until setBusy(false) enables them.
        m_sendAgain->setEnabled(!m_busy);
        m_send->setEnabled(!m_busy);
        return;
    }
    m_sendAgain->setText(tr("Send again (%1s)").arg(m_cooldown));
    --m_cooldown;
}

void PhoneVerifyDialog::setBusy(bool busy)
{
    m_busy = busy;
    if (busy) {
        m_send->setEnabled(false);
        m_verify->setEnabled(false);
        m_sendAgain->setEnabled(false);
    } else {
        // The end of a request does not cut a running cooldown short; tickCooldown enables these
        // buttons later.
        m_send->setEnabled(m_cooldown < 1);
        m_sendAgain->setEnabled(m_cooldown < 1);
        m_verify->setEnabled(true);
    }
    m_phone->setEnabled(!busy);
    m_code->setEnabled(!busy);
    m_busyLabel->setVisible(busy);
}

void PhoneVerifyDialog::setError(const QString &text)
{
    m_error->setText(text);
    m_error->setVisible(!text.isEmpty());
}

void PhoneVerifyDialog::showCodeStep(bool show)
{
    m_codeStep->setVisible(show);
}

// Opens the dialog at the code step for a number given by the caller. Nothing is sent from here:
// the 60 second cooldown starts as if a code had just gone out, and a new one can be requested
// afterwards. A blank number leaves the dialog at its first step.
void PhoneVerifyDialog::setInitialPhone(const QString &phone)
{
    m_phone->setText(phone.trimmed());
    if (m_phone->text().isEmpty())
        return;
    // The step is shown before the focus call, as a hidden field cannot take the focus.
    showCodeStep(true);
    m_code->setFocus();
    startCooldown(60);
}
