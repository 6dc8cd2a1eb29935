#include "ui/theme/appstyle.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QPointer>

namespace {
// Two chevrons, ">>" or pointing down, in the button text colour.
QIcon drawnExtensionIcon(bool horizontal, const QColor &colour)
{
    QIcon icon;
    for (const int size : {16, 32}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(QPen(colour, qMax(1.2, size / 11.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const qreal s = size;
        QPainterPath path;
        for (const qreal offset : {0.0, 0.28}) {
            if (horizontal) {
                path.moveTo(s * (0.22 + offset), s * 0.3);
                path.lineTo(s * (0.42 + offset), s * 0.5);
                path.lineTo(s * (0.22 + offset), s * 0.7);
            } else {
                path.moveTo(s * 0.3, s * (0.22 + offset));
                path.lineTo(s * 0.5, s * (0.42 + offset));
                path.lineTo(s * 0.7, s * (0.22 + offset));
            }
        }
        p.drawPath(path);
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
}

AppStyle::AppStyle() = default;

void AppStyle::install()
{
    // Under a style sheet QApplication::style() is a wrapper around the style set here.
    static QPointer<AppStyle> installed;
    if (installed)
        return;
    installed = new AppStyle;
    QApplication::setStyle(installed);
}

QIcon AppStyle::standardIcon(StandardPixmap which, const QStyleOption *option, const QWidget *widget) const
{
    if (which == SP_ToolBarHorizontalExtensionButton || which == SP_ToolBarVerticalExtensionButton) {
        const QPalette palette = widget ? widget->palette() : QApplication::palette();
        return drawnExtensionIcon(which == SP_ToolBarHorizontalExtensionButton,
                                  palette.color(QPalette::Active, QPalette::ButtonText));
    }
    return QProxyStyle::standardIcon(which, option, widget);
}
