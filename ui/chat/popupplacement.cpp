/*
 * Fits a popup to the room around an anchor: it picks a screen, measures the space above and
 * below, caps the size to it and then clamps the position.
 */
#include "ui/chat/popupplacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

void placePopupBeside(QWidget *popup, const QRect &anchor, int gap)
{
    QSize size = popup->size();
    if (size.width() <= 7 || size.height() <= 7)
        size = popup->sizeHint();
    QScreen *screen = QGuiApplication::screenAt(anchor.center());
    if (!screen)
        screen = popup->screen();
    if (!screen && popup->parentWidget())
        screen = popup->parentWidget()->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    int left = 8, top = 8, right = 1271, bottom = 711, maxWidth = 1264;
    if (screen) {
        const QRect area = screen->availableGeometry();
        const QRect inset = area.adjusted(8, 8, -8, -8);
        left = inset.left();
        top = inset.top();
        right = inset.right();
        bottom = inset.bottom();
        maxWidth = qMax(160, area.width() - 16);
    }
    const int below = qMax(0, bottom - anchor.bottom());
    const int above = qMax(0, anchor.top() - top);
    const int larger = qMax(below, above);
    // With a gap of 4 and 582 px of room the cap is 578; under 100 px it stays at 96, and the
    // clamp below may then lay the popup over the anchor.
    const int maxHeight = larger < 96 + gap ? 96 : larger - gap;
    const int w = qBound(1, size.width(), maxWidth);
    const int h = qBound(1, size.height(), maxHeight);
    int y = above < below ? anchor.bottom() + gap : anchor.top() - gap - h;
    // The top bound is applied last, so a popup too tall still shows its upper edge.
    y = qMax(top, qMin(y, bottom - h));
    int x = anchor.left();
    if (x + w - 1 > right)
        x = right - w + 1;
    x = qMax(x, left);
    if (popup->size() != QSize(w, h))
        popup->resize(w, h);
    popup->move(x, y);
}
