/*
 * Wraps a line edit and a checkable eye button into one field. The button's checked state is the
 * single record of whether the text is revealed: setRevealed, clearSecret and user clicks change
 * it, and its toggled signal leads to onEyeToggled, which sets the echo mode and redraws the icon.
 * Text and its signals pass straight through from the inner edit.
 */
#include "ui/account/passwordlineedit.h"

#include "ui/theme/brandmark.h"
#include "ui/theme/brandpalette.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolButton>

namespace {
constexpr int kEyeSize = 16;
} // namespace

PasswordLineEdit::PasswordLineEdit(QWidget *parent)
    : QWidget(parent)
    , m_edit(new QLineEdit(this))
    , m_eye(new QToolButton(this))
{
    setObjectName(QStringLiteral("authSecretRow"));
    setAttribute(Qt::WA_StyledBackground, true);
    m_edit->setObjectName(QStringLiteral("authSecretEdit"));
    m_edit->setEchoMode(QLineEdit::Password);
    m_edit->setFrame(false);
    // A secret is neither dragged out nor offered to input-method history.
    m_edit->setDragEnabled(false);
    m_edit->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    m_eye->setObjectName(QStringLiteral("authEyeButton"));
    m_eye->setCheckable(true);
    m_eye->setChecked(false);
    m_eye->setAutoRaise(true);
    m_eye->setCursor(Qt::PointingHandCursor);
    // Reached by Tab; a click leaves the focus in the field.
    m_eye->setFocusPolicy(Qt::TabFocus);
    m_eye->setIconSize(QSize(kEyeSize, kEyeSize));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 0, 4, 0);
    layout->setSpacing(0);
    layout->addWidget(m_edit, 1);
    layout->addWidget(m_eye, 0, Qt::AlignVCenter);
    // Focus given to the whole widget lands in the edit, so callers can treat it as a plain input.
    setFocusProxy(m_edit);
    connect(m_edit, &QLineEdit::returnPressed, this, &PasswordLineEdit::returnPressed);
    connect(m_edit, &QLineEdit::textChanged, this, &PasswordLineEdit::textChanged);
    // toggled, unlike clicked, also fires when code changes the state, so setRevealed needs no
    // extra update.
    connect(m_eye, &QToolButton::toggled, this, &PasswordLineEdit::onEyeToggled);
    // The eye starts unchecked and no toggle has fired yet, so the first icon and tooltip are set
    // by hand.
    updateEyeIcon();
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
    return m_eye->isChecked();
}

void PasswordLineEdit::setRevealed(bool revealed)
{
    m_eye->setChecked(revealed);
}

void PasswordLineEdit::onEyeToggled(bool on)
{
    m_edit->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
    updateEyeIcon();
}

void PasswordLineEdit::updateEyeIcon()
{
    const BrandPalette palette = BrandPalette::current();
    const QColor colour = m_eye->isChecked() ? palette.accent : palette.textMuted;
    // The pixmap is drawn for the screen's pixel ratio, with 1.0 as the lower limit, to stay sharp
    // on dense displays.
    m_eye->setIcon(QIcon(BrandMark::lineEyePixmap(kEyeSize, colour, qMax<qreal>(1.0, devicePixelRatioF()))));
    m_eye->setIconSize(QSize(kEyeSize, kEyeSize));
    retranslateUi();
}

void PasswordLineEdit::clearSecret()
{
    // The field's old text is overwritten in place of only being dropped.
    QString wiped = m_edit->text();
    wiped.fill(QChar(0));
    m_edit->setText(wiped);
    m_edit->clear();
    // A revealed field goes back to masked here, so the next secret typed does not start out
    // readable.
    m_eye->setChecked(false);
}

void PasswordLineEdit::retranslateUi()
{
    m_eye->setToolTip(m_eye->isChecked() ? tr("Hide password") : tr("Show password"));
}
