/*
 * Drives a tab strip that keeps per-tab state in the tab data and turns input into signals for
 * others to act on. Inserting a tab installs the bar's own close button, and applyChrome then fits
 * button sizes and movability to the touch or desktop layout; it runs again on resize and show. A
 * left press records its position and tab, and the move, release and timer handlers use that
 * record to choose between a long press, a pan and QTabBar's own handling. Wheel and pan both
 * scroll through nudgeScroll.
 */
#include "ui/editor/editortabbar.h"

#include "ui/chrome/workbenchlayout.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>

#include <cmath>

namespace {

const QString kPinPrefix = QStringLiteral("\U0001F4CC ");
const QString kDirtyPrefix = QStringLiteral("\u25CF ");
constexpr int kPanStep = 28;

// Half away from zero, as every compared position is rounded.
QPoint roundedPos(const QPointF &p)
{
    return {int(std::round(p.x())), int(std::round(p.y()))};
}

QToolButton *closeButtonAt(const QTabBar *bar, int index, QTabBar::ButtonPosition side)
{
    return qobject_cast<QToolButton *>(bar->tabButton(index, side));
}

} // namespace

EditorTabBar::EditorTabBar(QWidget *parent)
    : QTabBar(parent)
{
    setObjectName(QStringLiteral("editorTabBar"));
    setExpanding(false);
    setElideMode(Qt::ElideRight);
    setDrawBase(false);
    setMovable(true);
    setTabsClosable(true);
    setDocumentMode(true);
    setUsesScrollButtons(true);
    setAcceptDrops(false);
    setAttribute(Qt::WA_AcceptTouchEvents);
    m_longPressTimer = new QTimer(this);
    m_longPressTimer->setSingleShot(true);
    m_longPressTimer->setInterval(450);
    connect(m_longPressTimer, &QTimer::timeout, this, &EditorTabBar::fireLongPress);
    applyChrome();
}

void EditorTabBar::initStyleOption(QStyleOptionTab *option, int tabIndex) const
{
    // The base call comes first because it fills in the text and cuts it to fit; a closing isolate
    // added before the cut could be cut off with the rest.
    QTabBar::initStyleOption(option, tabIndex);
    // FIRST STRONG ISOLATE ... POP DIRECTIONAL ISOLATE around the cut label.
    if (!option->text.isEmpty())
        option->text = QChar(0x2068) + option->text + QChar(0x2069);
}

QTabBar::ButtonPosition EditorTabBar::closeSide() const
{
    // The style decides on which side close buttons sit, so callers ask here instead of assuming
    // the right.
    return QTabBar::ButtonPosition(style()->styleHint(QStyle::SH_TabBar_CloseButtonPosition, nullptr, this));
}

// Reads two shapes of tab data: a map is returned as it is, while a plain value counts as the
// dirty flag alone. Data of true gives {dirty: true}; a tab without data gives an empty map, in
// which both marks read as false.
QVariantMap EditorTabBar::marks(int index) const
{
    const QVariant data = tabData(index);
    QVariantMap map = data.toMap();
    if (map.isEmpty() && data.isValid())
        map.insert(QStringLiteral("dirty"), data.toBool());
    return map;
}

// Changes one mark and keeps the other by reading the whole map, altering it and storing it back.
// An absent key reads as false, so clearing a mark that was never set writes nothing. Pinning a
// tab whose data is plain true stores {dirty: true, pinned: true}.
void EditorTabBar::setMark(int index, const QString &key, bool value)
{
    if (index < 0 || index >= count())
        return;
    QVariantMap map = marks(index);
    if (map.value(key).toBool() == value)
        return;
    map.insert(key, value);
    setTabData(index, map);
}

bool EditorTabBar::isTabDirty(int index) const
{
    return index >= 0 && index < count() && marks(index).value(QStringLiteral("dirty")).toBool();
}

bool EditorTabBar::isTabPinned(int index) const
{
    return index >= 0 && index < count() && marks(index).value(QStringLiteral("pinned")).toBool();
}

void EditorTabBar::setTabDirty(int index, bool dirty)
{
    setMark(index, QStringLiteral("dirty"), dirty);
}

void EditorTabBar::setTabPinned(int index, bool pinned)
{
    setMark(index, QStringLiteral("pinned"), pinned);
}

// Takes old prefixes off before adding new ones, so a title that is already decorated does not
// collect marks. Stripping follows the order of building, pin first and then dot: pin, dot and
// "a.cpp" with dirty false and pinned true gives pin and "a.cpp".
QString EditorTabBar::decoratedTitle(const QString &title, bool dirty, bool pinned)
{
    QString bare = title;
    if (bare.startsWith(kPinPrefix))
        bare.remove(0, kPinPrefix.size());
    if (bare.startsWith(kDirtyPrefix))
        bare.remove(0, kDirtyPrefix.size());
    return (pinned ? kPinPrefix : QString()) + (dirty ? kDirtyPrefix : QString()) + bare;
}

void EditorTabBar::setCloseButtonToolTip(int index, const QString &text)
{
    if (index < 0 || index >= count())
        return;
    if (QWidget *button = tabButton(index, closeSide())) {
        button->setToolTip(text);
        // retranslateUi looks at this property and leaves a tip that a caller has set alone.
        button->setProperty("ownTip", true);
    }
}

void EditorTabBar::retranslateUi()
{
    for (int i = 0; i < count(); ++i) {
        QWidget *button = tabButton(i, closeSide());
        if (button && button->objectName() == QLatin1String("tabCloseButton") && !button->property("ownTip").toBool())
            button->setToolTip(tr("Close"));
    }
}

void EditorTabBar::applyChrome()
{
    // Reordering tabs and panning the strip are the same drag, so touch layouts give up
    // reordering: mouseMoveEvent pans only while the bar is not movable.
    setMovable(!WorkbenchLayout::touchFriendly(this));
    refreshCloseButtonSize();
    updateGeometry();
}

void EditorTabBar::refreshCloseButtonSize()
{
    const int side = WorkbenchLayout::touchFriendly(this) ? 28 : 16;
    for (int i = 0; i < count(); ++i) {
        if (QToolButton *b = closeButtonAt(this, i, closeSide()))
            b->setFixedSize(side, side);
    }
}

void EditorTabBar::installCloseButton(int index)
{
    const ButtonPosition pos = closeSide();
    QWidget *existing = tabButton(index, pos);
    // The object name tells the bar's own button from the one QTabBar makes for closable tabs, so
    // a second call for the same tab changes nothing.
    if (existing && existing->objectName() == QLatin1String("tabCloseButton"))
        return;
    if (existing) {
        // deleteLater acts only once control is back in the event loop; hiding keeps the old
        // button from showing until then.
        existing->hide();
        existing->deleteLater();
    }
    auto *button = new QToolButton(this);
    button->setObjectName(QStringLiteral("tabCloseButton"));
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setCursor(Qt::PointingHandCursor);
    button->setText(QStringLiteral("\u2715"));
    button->setToolTip(tr("Close"));
    const int side = WorkbenchLayout::touchFriendly(this) ? 28 : 16;
    button->setFixedSize(side, side);
    setTabButton(index, pos, button);
    // The button finds its tab when clicked, so moved tabs close correctly.
    connect(button, &QToolButton::clicked, this, [this, button] {
        for (int i = 0; i < count(); ++i) {
            if (tabButton(i, LeftSide) == button || tabButton(i, RightSide) == button) {
                emit tabCloseRequested(i);
                return;
            }
        }
    });
}

void EditorTabBar::tabInserted(int index)
{
    QTabBar::tabInserted(index);
    installCloseButton(index);
    applyChrome();
}

// An event synthesized by the application is never touch. Otherwise a touch screen as the source
// device decides it, and failing that, a mouse event that the system or Qt made out of other input
// counts as touch.
bool EditorTabBar::isTouchPointer(const QMouseEvent *event) const
{
    if (!event || event->source() == Qt::MouseEventSynthesizedByApplication)
        return false;
    if (event->pointingDevice() && event->pointingDevice()->type() == QInputDevice::DeviceType::TouchScreen)
        return true;
    return event->source() == Qt::MouseEventSynthesizedBySystem || event->source() == Qt::MouseEventSynthesizedByQt;
}

void EditorTabBar::mousePressEvent(QMouseEvent *event)
{
    const QPoint pos = roundedPos(event->position());
    if (event->button() == Qt::MiddleButton) {
        // A middle click on a tab ends here; one beside the tabs goes on to QTabBar.
        const int index = tabAt(pos);
        if (index >= 0) {
            emit middleClickCloseRequested(index);
            event->accept();
            return;
        }
    } else if (event->button() == Qt::LeftButton) {
        // Each left press starts a fresh gesture. The index is -1 beside the tabs, and
        // fireLongPress passes that value on in its signal.
        m_pressIndex = tabAt(pos);
        m_panning = false;
        m_pressPos = pos;
        m_lastPanDx = 0;
        m_longPressTimer->stop();
        if (isTouchPointer(event) || WorkbenchLayout::touchFriendly(this))
            m_longPressTimer->start();
    }
    QTabBar::mousePressEvent(event);
}

void EditorTabBar::mouseMoveEvent(QMouseEvent *event)
{
    if (event->buttons() & Qt::LeftButton) {
        const QPoint pos = roundedPos(event->position());
        const int dx = pos.x() - m_pressPos.x();
        const int dy = pos.y() - m_pressPos.y();
        // Travel is the sum of both axes, with a threshold of at least 8 pixels: if the platform's
        // drag distance is 5, a finger that moved 5 across and 3 down has reached 8 and no longer
        // counts as resting.
        if (std::abs(dx) + std::abs(dy) >= qMax(QApplication::startDragDistance(), 8))
            cancelLongPress();
        // A pan needs touch input or a touch layout, a bar that is not movable and a mostly
        // sideways move; 10 across and 10 down is not enough.
        if ((isTouchPointer(event) || WorkbenchLayout::touchFriendly(this)) && !isMovable()
            && std::abs(dy) < std::abs(dx)) {
            m_panning = true;
            panScroll(dx - m_lastPanDx);
            m_lastPanDx = dx;
            event->accept();
            return;
        }
    }
    QTabBar::mouseMoveEvent(event);
}

void EditorTabBar::mouseReleaseEvent(QMouseEvent *event)
{
    m_longPressTimer->stop();
    m_panning = false;
    m_pressIndex = -1;
    QTabBar::mouseReleaseEvent(event);
}

void EditorTabBar::cancelLongPress()
{
    m_longPressTimer->stop();
}

void EditorTabBar::fireLongPress()
{
    if (m_panning)
        return;
    m_longPressFired = true;
    emit tabContextMenuRequested(m_pressIndex, mapToGlobal(m_pressPos));
}

void EditorTabBar::contextMenuEvent(QContextMenuEvent *event)
{
    event->accept();
    if (m_longPressFired) {
        m_longPressFired = false;
        return;
    }
    emit tabContextMenuRequested(tabAt(event->pos()), event->globalPos());
}

// Scrolls by clicking QTabBar's own arrow button, as QTabBar offers no public call for it.
// Negative goes left, positive right. The arrows are direct children known by their arrow type;
// the result is false when no visible one points the wanted way, as when all tabs fit.
bool EditorTabBar::nudgeScroll(int direction)
{
    if (direction == 0)
        return false;
    const Qt::ArrowType wanted = direction < 0 ? Qt::LeftArrow : Qt::RightArrow;
    const auto buttons = findChildren<QToolButton *>(Qt::FindDirectChildrenOnly);
    for (QToolButton *b : buttons) {
        if (!b->isVisible() || b->objectName() == QLatin1String("tabCloseButton"))
            continue;
        if (b->arrowType() == wanted) {
            b->click();
            return true;
        }
    }
    return false;
}

// Turns a sideways distance into whole steps, with the tabs following the finger: a drag to the
// left brings in later tabs. For dx = -60 it nudges right at -60 and at -32, then stops at -4. A
// nudge that finds no arrow ends the loop.
void EditorTabBar::panScroll(int dx)
{
    if (dx < -(kPanStep - 1)) {
        while (dx < -(kPanStep - 1) && nudgeScroll(1))
            dx += kPanStep;
    } else if (dx > kPanStep - 1) {
        while (dx > kPanStep - 1) {
            dx -= kPanStep;
            if (!nudgeScroll(-1))
                break;
        }
    }
}

void EditorTabBar::wheelEvent(QWheelEvent *event)
{
    // The vertical angle wins and the horizontal one counts only when the vertical is zero. A
    // positive angle scrolls left.
    int delta = event->angleDelta().y();
    if (delta == 0)
        delta = event->angleDelta().x();
    if (delta == 0) {
        QTabBar::wheelEvent(event);
        return;
    }
    if (nudgeScroll(delta > 0 ? -1 : 1)) {
        event->accept();
        return;
    }
    QTabBar::wheelEvent(event);
}

void EditorTabBar::resizeEvent(QResizeEvent *event)
{
    QTabBar::resizeEvent(event);
    applyChrome();
}

void EditorTabBar::showEvent(QShowEvent *event)
{
    QTabBar::showEvent(event);
    applyChrome();
}

// Sets a floor, not a fixed size: a base hint of 60 by 30 becomes 88 by 34, or 104 by 40 in touch
// layouts, while a wider tab keeps its width.
QSize EditorTabBar::tabSizeHint(int index) const
{
    const QSize base = QTabBar::tabSizeHint(index);
    const QSize least = WorkbenchLayout::touchFriendly(this) ? QSize(104, 40) : QSize(88, 34);
    return base.expandedTo(least);
}
