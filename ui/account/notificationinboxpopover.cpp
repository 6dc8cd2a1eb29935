/*
 * Shows the product announcements as a popup list that is rebuilt from the store and not patched
 * row by row. popupAt calls refreshFromStore, which clears the old rows, picks the empty text or
 * the list, and sets a height from the item count; the popup is then placed on the screen. While
 * it is visible, the store's changed signal triggers the same rebuild. A row reports clicks
 * through two handlers that addRow installs, and these become the itemActivated and itemDismissed
 * signals.
 */
#include "ui/account/notificationinboxpopover.h"

#include "core/account/productnotificationstore.h"
#include "core/account/sessionmanager.h"
#include "ui/theme/brandpalette.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {
// Backend text is shown as typed: rich text would render links and images
// from local paths.
QLabel *plainLabel(const QString &text, const QString &name, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    // The format is set before the text, so the label does not first guess from the content
    // whether it is rich text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}
} // namespace

// The handlers are assigned after construction, so the code that calls them checks for an empty
// one first. Texts are translated through NotificationInboxPopover, which keeps them in that
// class's translation context.
InboxRow::InboxRow(qint64 id, const QString &title, const QString &body, bool unread, bool isTest, QWidget *parent)
    : QFrame(parent)
    , m_id(id)
{
    setObjectName(QStringLiteral("notificationInboxRow"));
    setAttribute(Qt::WA_StyledBackground, true);
    setCursor(Qt::PointingHandCursor);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(10, 8, 10, 8);
    column->setSpacing(4);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(6);
    // Read state shows through the object name alone: applyTheme's style sheet gives the unread
    // name a heavier weight.
    QLabel *titleLabel = plainLabel(
        title, unread ? QStringLiteral("notificationInboxRowTitleUnread") : QStringLiteral("notificationInboxRowTitle"),
        this);
    titleLabel->setWordWrap(true);
    header->addWidget(titleLabel, 1);
    if (isTest) {
        QLabel *tag = plainLabel(NotificationInboxPopover::tr("Test"), QStringLiteral("notificationInboxTest"), this);
        header->addWidget(tag, 0, Qt::AlignTop);
    }
    auto *dismiss = new QPushButton(QStringLiteral("\u00d7"), this);
    dismiss->setObjectName(QStringLiteral("notificationInboxDismiss"));
    dismiss->setFlat(true);
    dismiss->setCursor(Qt::PointingHandCursor);
    dismiss->setFixedSize(22, 22);
    dismiss->setToolTip(NotificationInboxPopover::tr("Dismiss"));
    header->addWidget(dismiss, 0, Qt::AlignTop);
    column->addLayout(header);

    // A blank body gets no label, which avoids an empty gap below the title.
    if (!body.trimmed().isEmpty()) {
        QLabel *bodyLabel = plainLabel(body, QStringLiteral("notificationInboxRowBody"), this);
        bodyLabel->setWordWrap(true);
        column->addWidget(bodyLabel);
    }
    connect(dismiss, &QPushButton::clicked, this, [this] {
        if (dismissHandler)
            dismissHandler(m_id);
    });
}

// Activates on press, not on release. The dismiss button is a child that takes its own left press,
// so dismissing does not also activate the row. Other buttons go to the base class.
void InboxRow::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QFrame::mousePressEvent(event);
        return;
    }
    if (activateHandler)
        activateHandler(m_id);
    event->accept();
}

NotificationInboxPopover::NotificationInboxPopover(const UiServices &services, QWidget *parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint)
    , m_services(services)
{
    setObjectName(QStringLiteral("notificationInbox"));
    setAttribute(Qt::WA_StyledBackground, true);
    setFixedWidth(kWidth);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(8);

    m_title = new QLabel(tr("Announcements"), this);
    m_title->setObjectName(QStringLiteral("notificationInboxTitle"));
    layout->addWidget(m_title);

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("notificationInboxScroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list = new QWidget(m_scroll);
    m_list->setObjectName(QStringLiteral("notificationInboxList"));
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(6);
    m_scroll->setWidget(m_list);
    layout->addWidget(m_scroll, 1);

    m_empty = new QLabel(this);
    m_empty->setObjectName(QStringLiteral("notificationInboxEmpty"));
    m_empty->setWordWrap(true);
    m_empty->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_empty);

    // A hidden popup skips the rebuild, as popupAt refreshes before it shows. Without a store
    // there is nothing to connect to, and the list stays empty.
    if (m_services.productNotifications) {
        connect(m_services.productNotifications, &ProductNotificationStore::changed, this, [this] {
            if (!isVisible())
                return;
            refreshFromStore();
            adjustSize();
        });
    }
}

// The selectors must match the object names set in the constructors. An unread title matches two
// rules: the shared one gives colour and size, the later one adds the weight. The colours go in
// with one multi-argument arg call, so %2 and the other repeated markers are all filled together.
void NotificationInboxPopover::applyTheme()
{
    const BrandPalette p = BrandPalette::current();
    setStyleSheet(QStringLiteral(
                      "QWidget#notificationInbox {  background: %1;  border: 1px solid %2;  border-radius: 12px;}"
                      "QLabel#notificationInboxTitle {  color: %3;  font-size: 14px;  font-weight: 600;}"
                      "QLabel#notificationInboxEmpty,QLabel#notificationInboxRowBody {  color: %4;  font-size: 12px;}"
                      "QFrame#notificationInboxRow {  background: %5;  border: 1px solid %2;  border-radius: 8px;}"
                      "QLabel#notificationInboxRowTitle,QLabel#notificationInboxRowTitleUnread {  color: %3;  "
                      "font-size: 13px;}"
                      "QLabel#notificationInboxRowTitleUnread {  font-weight: 600;}"
                      "QLabel#notificationInboxTest {  color: %6;  font-size: 10px;  font-weight: 700;}"
                      "QPushButton#notificationInboxDismiss {  color: %4;  border: none;  background: transparent;  "
                      "font-size: 14px;  min-width: 22px;  max-width: 22px;  min-height: 22px;  max-height: 22px;  "
                      "padding: 0px;}")
                      .arg(p.surface.name(), p.border.name(), p.textStrong.name(), p.textMuted.name(),
                           p.panel.name(), p.accent.name()));
}

void NotificationInboxPopover::refreshFromStore()
{
    applyTheme();
    m_title->setText(tr("Announcements"));
    // takeAt hands over ownership of the layout item, so it is deleted here, while its widget
    // needs separate removal. The row is hidden at once but deleted later, because this can run
    // from inside that row's own click when a receiver changes the store straight away. The
    // trailing stretch has no widget.
    while (QLayoutItem *entry = m_listLayout->takeAt(0)) {
        if (QWidget *row = entry->widget()) {
            row->hide();
            row->deleteLater();
        }
        delete entry;
    }

    const bool signedIn = m_services.session && m_services.session->isLoggedIn();
    const QList<ProductInboxItem> items =
        signedIn && m_services.productNotifications ? m_services.productNotifications->items()
                                                    : QList<ProductInboxItem>();
    // Signed out and signed in without items share the same compact layout and differ in text. A
    // missing session counts as signed out; a missing store counts as no items.
    if (!signedIn || items.isEmpty()) {
        m_scroll->hide();
        m_empty->setText(signedIn ? tr("No announcements yet.") : tr("Sign in to see product announcements."));
        m_empty->show();
        setFixedHeight(120);
        return;
    }
    m_empty->hide();
    m_scroll->show();
    for (const ProductInboxItem &item : items)
        addRow(item.id, item.title, item.body, item.unread(), item.is_test);
    // The stretch takes the spare height and keeps short lists at the top. Rows are appended, so
    // it has to come after the last addRow.
    m_listLayout->addStretch(1);
    const int n = int(items.size());
    // The height grows with the count between two limits. One item gives 56 + 92 = 148, raised to
    // 160; two give 240; five give 516, cut to 440, and the list scrolls.
    setFixedHeight(qBound(160, 56 + 92 * n, 440));
}

void NotificationInboxPopover::addRow(qint64 id, const QString &title, const QString &body, bool unread, bool isTest)
{
    auto *row = new InboxRow(id, title, body, unread, isTest, m_list);
    // Activation closes the popup after the signal, while dismissal leaves it open so that further
    // rows can be handled.
    row->activateHandler = [this](qint64 itemId) {
        emit itemActivated(itemId);
        hide();
    };
    row->dismissHandler = [this](qint64 itemId) { emit itemDismissed(itemId); };
    m_listLayout->addWidget(row);
}

void NotificationInboxPopover::popupAt(const QPoint &globalPos, bool above)
{
    // The rebuild comes first because the placement below depends on the height it sets.
    refreshFromStore();
    setFixedWidth(kWidth);
    adjustSize();
    QPoint pos = globalPos;
    if (above)
        pos.setY(globalPos.y() - height() - 6);
    // Keeps a margin of 8 inside the usable screen area. With a right edge of 1919 and a width of
    // 336, x 1800 becomes 1575. The outer qMax wins if the popup does not fit, so its left and top
    // edges stay in view. A point on no screen skips this step.
    if (QScreen *screen = QGuiApplication::screenAt(globalPos)) {
        const QRect area = screen->availableGeometry();
        pos.setX(qMax(qMin(pos.x(), area.right() - width() - 8), area.left() + 8));
        pos.setY(qMax(qMin(pos.y(), area.bottom() - height() - 8), area.top() + 8));
    }
    move(pos);
    show();
    raise();
}
