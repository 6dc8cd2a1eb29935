#include "ui/chrome/touchscroll.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QPointingDevice>
#include <QScrollArea>
#include <QScrollBar>
#include <QTouchEvent>

#include <cmath>

namespace {

const char kInstalled[] = "_vxTouchScrollInstalled";
const char kAttached[] = "_vxTouchScroll";

class TouchRelay final : public QObject {
public:
    explicit TouchRelay(QAbstractScrollArea *scrollArea)
        : QObject(scrollArea)
        , area(scrollArea)
    {
    }

    void attach(QWidget *w)
    {
        if (!w || w->property(kAttached).toBool())
            return;
        if (w->isWindow() && w != area.data())
            return;
        if (qobject_cast<QScrollBar *>(w))
            return;
        w->setProperty(kAttached, true);
        w->setAttribute(Qt::WA_AcceptTouchEvents, true);
        w->installEventFilter(this);
        for (QObject *child : w->children()) {
            if (child->isWidgetType())
                attach(static_cast<QWidget *>(child));
        }
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::ChildAdded) {
            QObject *child = static_cast<QChildEvent *>(event)->child();
            if (child && child->isWidgetType())
                attach(static_cast<QWidget *>(child));
            return false;
        }
        if (replaying || !area)
            return false;

        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseMove: {
            auto *mouse = static_cast<QMouseEvent *>(event);
            if (!mouseCounts(mouse))
                return false;
            const QPointF pos = mouse->globalPosition();
            if (event->type() == QEvent::MouseButtonPress)
                return press(watched, pos);
            if (event->type() == QEvent::MouseMove)
                return move(pos);
            return release(watched, pos);
        }
        case QEvent::TouchBegin: {
            auto *touch = static_cast<QTouchEvent *>(event);
            if (touch->points().isEmpty())
                return false;
            return press(watched, touch->points().constFirst().globalPosition());
        }
        case QEvent::TouchUpdate: {
            auto *touch = static_cast<QTouchEvent *>(event);
            if (touch->points().isEmpty())
                return false;
            return move(touch->points().constFirst().globalPosition());
        }
        case QEvent::TouchEnd: {
            auto *touch = static_cast<QTouchEvent *>(event);
            const QPointF pos = touch->points().isEmpty() ? pressPos : touch->points().constFirst().globalPosition();
            return release(watched, pos);
        }
        case QEvent::TouchCancel:
            if (!pressed)
                return false;
            clear();
            return true;
        default:
            return false;
        }
    }

private:
    static bool mouseCounts(const QMouseEvent *mouse)
    {
        if (mouse->type() == QEvent::MouseMove) {
            if (!(mouse->buttons() & Qt::LeftButton))
                return false;
        } else if (mouse->button() != Qt::LeftButton) {
            return false;
        }
        if (mouse->source() == Qt::MouseEventSynthesizedByApplication)
            return false;
        const QPointingDevice *device = mouse->pointingDevice();
        const bool touchDevice = device && device->type() == QInputDevice::DeviceType::TouchScreen;
        return touchDevice || mouse->source() == Qt::MouseEventSynthesizedBySystem
            || mouse->source() == Qt::MouseEventSynthesizedByQt;
    }

    bool press(QObject *watched, const QPointF &pos)
    {
        pressed = true;
        dragging = false;
        target = watched->isWidgetType() ? static_cast<QWidget *>(watched) : nullptr;
        pressPos = pos;
        startVertical = area->verticalScrollBar() ? area->verticalScrollBar()->value() : 0;
        startHorizontal = area->horizontalScrollBar() ? area->horizontalScrollBar()->value() : 0;
        return true;
    }

    bool move(const QPointF &pos)
    {
        if (!pressed)
            return false;
        // std::lround rounds halves away from zero.
        const int dx = int(std::lround(pos.x() - pressPos.x()));
        const int dy = int(std::lround(pos.y() - pressPos.y()));
        if (!dragging) {
            const int threshold = qMax(8, QApplication::startDragDistance());
            if (std::abs(dx) + std::abs(dy) < threshold)
                return true;
            dragging = true;
        }
        if (QScrollBar *v = area->verticalScrollBar())
            v->setValue(startVertical - dy);
        if (QScrollBar *h = area->horizontalScrollBar(); h && h->maximum() > 0)
            h->setValue(startHorizontal - dx);
        return true;
    }

    bool release(QObject *watched, const QPointF &pos)
    {
        if (!pressed)
            return false;
        const bool wasDragging = dragging;
        QPointer<QWidget> tapTarget = target ? target.data()
                                             : (watched->isWidgetType() ? static_cast<QWidget *>(watched) : nullptr);
        clear();
        if (wasDragging || !tapTarget)
            return true;
        const QPointF local = tapTarget->mapFromGlobal(pos);
        replaying = true;
        QMouseEvent down(QEvent::MouseButtonPress, local, pos, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier,
                         QPointingDevice::primaryPointingDevice());
        QCoreApplication::sendEvent(tapTarget, &down);
        if (tapTarget) {
            QMouseEvent up(QEvent::MouseButtonRelease, local, pos, Qt::LeftButton, Qt::NoButton, Qt::NoModifier,
                           QPointingDevice::primaryPointingDevice());
            QCoreApplication::sendEvent(tapTarget, &up);
        }
        replaying = false;
        return true;
    }

    void clear()
    {
        pressed = false;
        dragging = false;
        target = nullptr;
    }

    QPointer<QAbstractScrollArea> area;
    QPointer<QWidget> target;
    QPointF pressPos;
    qint32 startVertical = 0;
    qint32 startHorizontal = 0;
    bool pressed = false;
    bool dragging = false;
    bool replaying = false;
};

} // namespace

void TouchScroll::install(QAbstractScrollArea *area)
{
    if (!area || area->property(kInstalled).toBool())
        return;
    area->setProperty(kInstalled, true);
    area->setAttribute(Qt::WA_AcceptTouchEvents, true);
    if (area->viewport())
        area->viewport()->setAttribute(Qt::WA_AcceptTouchEvents, true);
    auto *relay = new TouchRelay(area);
    relay->attach(area);
    if (auto *scroll = qobject_cast<QScrollArea *>(area); scroll && scroll->widget())
        relay->attach(scroll->widget());
}
