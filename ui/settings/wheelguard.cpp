/*
 * Finds the combo and spin boxes under a widget and gives each its own event filter, parented to
 * the box so that both are destroyed together. The filter acts on wheel events alone: a focused
 * box keeps them, an unfocused one has them sent to its nearest scroll area ancestor.
 */
#include "ui/settings/wheelguard.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>

namespace {
const char kGuarded[] = "wheelGuarded";
} // namespace

WheelGuard::WheelGuard(QObject *parent)
    : QObject(parent)
{
}

void WheelGuard::guardControls(QWidget *root)
{
    if (!root)
        return;
    QList<QWidget *> controls;
    for (QComboBox *combo : root->findChildren<QComboBox *>())
        controls << combo;
    for (QAbstractSpinBox *spin : root->findChildren<QAbstractSpinBox *>())
        controls << spin;
    for (QWidget *control : std::as_const(controls)) {
        if (control->property(kGuarded).toBool())
            continue;
        // The mark lets guardControls run again over the same page without stacking a second
        // filter on a control.
        control->setProperty(kGuarded, true);
        // The wheel alone never gives the focus either.
        if (control->focusPolicy() == Qt::WheelFocus)
            control->setFocusPolicy(Qt::StrongFocus);
        control->installEventFilter(new WheelGuard(control));
    }
}

bool WheelGuard::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::Wheel)
        return false;
    auto *control = qobject_cast<QWidget *>(watched);
    if (!control || control->hasFocus())
        return false;
    for (QWidget *w = control->parentWidget(); w; w = w->parentWidget()) {
        if (auto *area = qobject_cast<QAbstractScrollArea *>(w)) {
            // A scroll area handles the wheel through its viewport, so the event goes there.
            QCoreApplication::sendEvent(area->viewport(), event);
            return true;
        }
    }
    event->ignore();
    return true;
}
