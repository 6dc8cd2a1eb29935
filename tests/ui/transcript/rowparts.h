#pragma once

#include <QApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QWidget>

// Finding a row's parts and hovering it, for the transcript row tests.

template <typename T>
T *part(QWidget *row, const char *name)
{
    return row ? row->findChild<T *>(QLatin1String(name)) : nullptr;
}

inline void hover(QWidget *widget, bool in)
{
    if (in) {
        QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), widget->mapToGlobal(QPointF(2, 2)));
        QApplication::sendEvent(widget, &enter);
    } else {
        QCursor::setPos(widget->mapToGlobal(QPoint(-50, -50)));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(widget, &leave);
    }
}
