/*
 * Joins a line edit and a checkable eye button into one password row. The button's checked state
 * is the record of whether the text is readable: a click or setRevealed changes it, its toggled
 * signal reaches onEyeToggled, and that switches the echo mode and repaints the icon. Text calls
 * pass straight through to the line edit, whose returnPressed and textChanged signals are relayed
 * as the widget's own.
 */
#include "ui/passwordlineedit.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

namespace {
constexpr int kEyeSize = 16;

// Lightness runs from 0 to 255, so a window colour in the lower half counts as dark. It is read
// from the palette at each call, so a later repaint of the icon follows a changed palette.
bool darkTheme()
{
    return QApplication::palette().color(QPalette::Window).lightness() < 128;
}

QColor accentColour()
{
    return darkTheme() ? QColor(0xff, 0x6a, 0x2b) : QColor(0xf5, 0x4e, 0x00);
}

QColor mutedColour()
{
    return darkTheme() ? QColor(0x8a, 0x89, 0x83) : QColor(0x6b, 0x6a, 0x63);
}

// The eye drawn as lines, inset by 4 % of the size.
QPixmap eyePixmap(int size, const QColor &colour, qreal ratio)
{
    // The pixmap holds physical pixels while the painter works in logical ones: size 16 at ratio
    // 1.5 gives 24 by 24 pixels, still drawn as 16 by 16.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new QPixmap has undefined content, so it must be cleared before the lines are drawn.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal inset = size * 0.04;
    const QRectF box(inset, inset, size - 2 * inset, size - 2 * inset);
    // At size 16 the pen is 1.28 wide; the floor of 1.2 takes over below size 15.
    QPen pen(colour, qMax(1.2, size * 0.08), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    QPainterPath lid;
    const qreal midY = box.center().y();
    lid.moveTo(box.left(), midY);
    // A quadratic curve reaches half way to its control point. With the control 0.6 of the height
    // away from the middle, the lid rises 0.3 of it, about 4.4 of 14.72 at size 16.
    lid.quadTo(box.center().x(), box.top() - box.height() * 0.1, box.right(), midY);
    lid.quadTo(box.center().x(), box.bottom() + box.height() * 0.1, box.left(), midY);
    p.drawPath(lid);
    const qreal r = box.width() * 0.16;
    p.drawEllipse(box.center(), r, r);
    return pixmap;
}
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
    // Giving focus to the row puts the cursor in the line edit.
    setFocusProxy(m_edit);
    connect(m_edit, &QLineEdit::returnPressed, this, &PasswordLineEdit::returnPressed);
    connect(m_edit, &QLineEdit::textChanged, this, &PasswordLineEdit::textChanged);
    connect(m_eye, &QToolButton::toggled, this, &PasswordLineEdit::onEyeToggled);
    // No toggle has happened yet, so the first icon and tooltip have to be set here.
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

// Goes through the button so that toggled does the rest; setting the state it already has emits
// nothing and changes nothing.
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
    const QColor colour = m_eye->isChecked() ? accentColour() : mutedColour();
    m_eye->setIcon(QIcon(eyePixmap(kEyeSize, colour, qMax<qreal>(1.0, devicePixelRatioF()))));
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
    // Unchecking the eye brings back the masked echo mode through onEyeToggled, so the next entry
    // starts hidden.
    m_eye->setChecked(false);
}

void PasswordLineEdit::retranslateUi()
{
    // The tooltip names what a click would do, so it depends on the checked state and is renewed
    // by updateEyeIcon as well as on a language change.
    m_eye->setToolTip(m_eye->isChecked() ? tr("Hide password") : tr("Show password"));
}
