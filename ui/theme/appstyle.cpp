#include "ui/theme/appstyle.h"

#include "ui/theme/brandpalette.h"

#include <QApplication>
#include <QFont>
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

// A message box's sign in the theme's colours: a round badge with "?", "i" or
// "!", a triangle for a warning; the platform's icon would be a picture file
// in another look.
QIcon drawnMessageIcon(QStyle::StandardPixmap which)
{
    const BrandPalette palette = BrandPalette::current();
    const bool critical = which == QStyle::SP_MessageBoxCritical;
    const bool warning = which == QStyle::SP_MessageBoxWarning;
    const QColor fill = critical ? palette.danger : palette.accent;
    const QColor ink = palette.onAccent;
    const QString glyph = which == QStyle::SP_MessageBoxQuestion      ? QStringLiteral("?")
                          : which == QStyle::SP_MessageBoxInformation ? QStringLiteral("i")
                                                                      : QStringLiteral("!");
    QIcon icon;
    for (const int size : {16, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setRenderHint(QPainter::TextAntialiasing, true);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        // The sign fills two thirds of the box, as a glyph beside the text does.
        const qreal s = size * 0.68;
        p.translate((size - s) / 2, (size - s) / 2);
        QRectF glyphBox(0, 0, s, s);
        if (warning) {
            QPainterPath triangle;
            triangle.moveTo(s * 0.5, s * 0.06);
            triangle.lineTo(s * 0.96, s * 0.9);
            triangle.lineTo(s * 0.04, s * 0.9);
            triangle.closeSubpath();
            p.setPen(QPen(fill, s * 0.12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.drawPath(triangle);
            glyphBox = QRectF(0, s * 0.28, s, s * 0.62);
        } else {
            p.drawEllipse(QRectF(0, 0, s, s));
        }
        QFont font = QApplication::font();
        font.setBold(true);
        font.setPixelSize(qMax(6, int(s * (warning ? 0.5 : 0.64))));
        p.setFont(font);
        p.setPen(ink);
        p.drawText(glyphBox, Qt::AlignCenter, glyph);
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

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
    if (which == SP_MessageBoxQuestion || which == SP_MessageBoxInformation || which == SP_MessageBoxWarning
        || which == SP_MessageBoxCritical)
        return drawnMessageIcon(which);
    // The buttons of question boxes and button boxes go without the platform's
    // pictures (green and red balls, a red cross), as every other button of
    // the window does.
    if (which >= SP_DialogOkButton && which <= SP_DialogNoButton)
        return {};
    if (which >= SP_DialogYesToAllButton && which <= SP_RestoreDefaultsButton)
        return {};
    return QProxyStyle::standardIcon(which, option, widget);
}

int AppStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                        QStyleHintReturn *returnData) const
{
    if (hint == SH_DialogButtonBox_ButtonsHaveIcons)
        return 0;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}
