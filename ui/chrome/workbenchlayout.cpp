#include "ui/chrome/workbenchlayout.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

WorkbenchLayout::Mode WorkbenchLayout::modeForWidth(int width, Mode current)
{
    int desktopFrom = 900;
    int compactFrom = 600;
    if (current == Compact) {
        desktopFrom = 940;
    } else if (current == Mobile) {
        desktopFrom = 940;
        compactFrom = 640;
    }
    if (width >= desktopFrom)
        return Desktop;
    return width >= compactFrom ? Compact : Mobile;
}

WorkbenchLayout::Mode WorkbenchLayout::modeOf(const QWidget *w)
{
    if (!w)
        return Desktop;
    const QWidget *top = w->window();
    return modeForWidth((top ? top : w)->width(), Desktop);
}

bool WorkbenchLayout::isNarrow(Mode m)
{
    return m == Compact || m == Mobile;
}

bool WorkbenchLayout::touchFriendly(Mode m)
{
    return isNarrow(m);
}

bool WorkbenchLayout::touchFriendly(const QWidget *w)
{
    return w && touchFriendly(modeOf(w));
}

QSize WorkbenchLayout::minimumWindowSize()
{
    return {320, 480};
}

QString WorkbenchLayout::modeName(Mode m)
{
    switch (m) {
    case Compact:
        return QStringLiteral("compact");
    case Mobile:
        return QStringLiteral("mobile");
    case Desktop:
        break;
    }
    return QStringLiteral("desktop");
}

void WorkbenchLayout::fitToScreen(QWidget *window, int margin)
{
    if (!window)
        return;
    QScreen *screen = window->screen();
    if (!screen && window->parentWidget())
        screen = window->parentWidget()->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    fitInto(window, screen->availableGeometry(), margin);
}

void WorkbenchLayout::fitInto(QWidget *window, const QRect &area, int margin)
{
    if (!window)
        return;
    const int maxWidth = qMax(240, area.width() - 2 * margin);
    const int maxHeight = qMax(320, area.height() - 2 * margin);
    if (window->minimumWidth() > maxWidth)
        window->setMinimumWidth(maxWidth);
    if (window->minimumHeight() > maxHeight)
        window->setMinimumHeight(maxHeight);

    QSize wanted = window->size();
    // A hidden window its owner has already sized (the command palette
    // before its first showing) keeps that size; only one never laid out
    // falls back to its hint.
    const bool sizedByOwner = window->testAttribute(Qt::WA_Resized);
    if ((window->isHidden() && !sizedByOwner) || wanted.width() <= 1 || wanted.height() <= 1)
        wanted = window->sizeHint().expandedTo(window->minimumSize());
    const QSize size(qMin(wanted.width(), maxWidth), qMin(wanted.height(), maxHeight));
    if (size != window->size())
        window->resize(size);

    const QPoint at = window->pos();
    const int x = qMax(qMin(at.x(), area.right() - size.width() + 1), area.left());
    const int y = qMax(qMin(at.y(), area.bottom() - size.height() + 1), area.top());
    if (QPoint(x, y) != at)
        window->move(x, y);
}
