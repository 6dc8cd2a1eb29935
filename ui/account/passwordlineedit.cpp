#include "ui/account/passwordlineedit.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolButton>

PasswordLineEdit::PasswordLineEdit(QWidget *parent)
    : QWidget(parent)
    , m_edit(new QLineEdit(this))
    , m_reveal(new QToolButton(this))
{
    setObjectName(QStringLiteral("passwordLineEdit"));
    m_edit->setObjectName(QStringLiteral("passwordField"));
    m_edit->setEchoMode(QLineEdit::Password);
    // A secret is neither dragged out nor offered to input-method history.
    m_edit->setDragEnabled(false);
    m_edit->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    m_reveal->setObjectName(QStringLiteral("passwordReveal"));
    m_reveal->setCheckable(true);
    m_reveal->setFocusPolicy(Qt::NoFocus);
    m_reveal->setCursor(Qt::PointingHandCursor);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(m_edit, 1);
    layout->addWidget(m_reveal);
    setFocusProxy(m_edit);
    connect(m_edit, &QLineEdit::returnPressed, this, &PasswordLineEdit::returnPressed);
    connect(m_reveal, &QToolButton::toggled, this, &PasswordLineEdit::setRevealed);
    retranslateUi();
}

QString PasswordLineEdit::text() const
{
    return m_edit->text();
}

void PasswordLineEdit::setText(const QString &text)
{
    m_edit->setText(text);
}

void PasswordLineEdit::setPlaceholderText(const QString &text)
{
    m_edit->setPlaceholderText(text);
}

bool PasswordLineEdit::isRevealed() const
{
    return m_edit->echoMode() == QLineEdit::Normal;
}

void PasswordLineEdit::setRevealed(bool revealed)
{
    m_edit->setEchoMode(revealed ? QLineEdit::Normal : QLineEdit::Password);
    if (m_reveal->isChecked() != revealed)
        m_reveal->setChecked(revealed);
    retranslateUi();
}

void PasswordLineEdit::retranslateUi()
{
    m_reveal->setText(isRevealed() ? tr("Hide") : tr("Show"));
    m_reveal->setToolTip(isRevealed() ? tr("Hide password") : tr("Show password"));
}
