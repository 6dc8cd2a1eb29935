/*
 * Builds the row as one horizontal line of accent, optional status widget, text block and close
 * button, and turns pointer events into signals that carry the row's id. Nothing here decides what
 * a click means: the owner sets texts and visibility through the accessors and listens to the
 * signals. SessionRowDelegate also uses such a row, hidden, as a template that it fills and
 * renders for many list entries.
 */
#include "ui/chrome/sessionlistrow.h"

#include <QBoxLayout>
#include <QEnterEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QToolButton>

namespace {

// Titles, folders and preview lines come from programs and models: never
// read as markup.
QLabel *plainLabel(const QString &objectName, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

SessionListRow::SessionListRow(const QString &id, const QString &prefix, QWidget *status, QWidget *parent)
    : QWidget(parent)
    , m_id(id)
{
    // A QWidget subclass draws its style-sheet background only with this attribute set.
    setAttribute(Qt::WA_StyledBackground, true);
    setAttribute(Qt::WA_Hover, true);
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(52);
    setProperty("sessionId", id);
    // Under this policy Qt reports a context-menu request through customContextMenuRequested,
    // which the connection at the end of the constructor relies on.
    setContextMenuPolicy(Qt::CustomContextMenu);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 7, 6, 7);
    layout->setSpacing(8);

    m_accent = new QWidget(this);
    m_accent->setObjectName(prefix + QStringLiteral("Accent"));
    m_accent->setFixedWidth(3);
    m_accent->setMinimumHeight(28);

    auto *text = new QWidget(this);
    auto *textLayout = new QVBoxLayout(text);
    textLayout->setContentsMargins(0, 0, 0, 0);
    textLayout->setSpacing(2);
    auto *titleLine = new QWidget(text);
    auto *titleLayout = new QHBoxLayout(titleLine);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    titleLayout->setSpacing(6);
    m_title = plainLabel(prefix + QStringLiteral("Title"), titleLine);
    // The Ignored policy keeps a long title from widening the row; the title takes whatever width
    // the chip and badge leave over.
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_chip = plainLabel(prefix + QStringLiteral("Chip"), titleLine);
    m_chip->setAttribute(Qt::WA_StyledBackground, true);
    // Chip and badge start hidden and so take no room in the line until the owner shows them.
    m_chip->hide();
    m_unread = plainLabel(prefix + QStringLiteral("Unread"), titleLine);
    m_unread->setAttribute(Qt::WA_StyledBackground, true);
    m_unread->hide();
    titleLayout->addWidget(m_title, 1);
    titleLayout->addWidget(m_chip);
    titleLayout->addWidget(m_unread);
    m_subtitle = plainLabel(prefix + QStringLiteral("Subtitle"), text);
    m_subtitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    textLayout->addWidget(titleLine);
    textLayout->addWidget(m_subtitle);

    m_trailing = new QToolButton(this);
    m_trailing->setObjectName(prefix + QStringLiteral("Close"));
    m_trailing->setAutoRaise(true);
    m_trailing->setCursor(Qt::PointingHandCursor);
    m_trailing->setText(QString(QChar(0x2715)));
    m_trailing->setFixedSize(18, 18);

    layout->addWidget(m_accent, 0, Qt::AlignVCenter);
    // The status widget may be null, and then the text follows the accent directly. Otherwise the
    // row becomes its parent and deletes it with itself.
    if (status) {
        status->setParent(this);
        layout->addWidget(status, 0, Qt::AlignVCenter);
    }
    layout->addWidget(text, 1);
    layout->addWidget(m_trailing, 0, Qt::AlignTop);

    connect(m_trailing, &QToolButton::clicked, this, [this] { emit trailingClicked(m_id); });
    connect(this, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &pos) { emit menuRequested(m_id, mapToGlobal(pos)); });
}

void SessionListRow::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    emit hovered(m_id);
}

void SessionListRow::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    emit left(m_id);
}

// Clicks on the row's labels reach here too: labels let them through.
void SessionListRow::mouseReleaseEvent(QMouseEvent *event)
{
    // Activation happens on release. A left click on the trailing button does not arrive here,
    // because the button accepts it. Other buttons go to the base class, which ignores the event
    // so that the parent can have it.
    if (event->button() == Qt::LeftButton) {
        event->accept();
        emit activated(m_id);
        return;
    }
    if (event->button() == Qt::MiddleButton) {
        event->accept();
        emit middleClicked(m_id);
        return;
    }
    QWidget::mouseReleaseEvent(event);
}
