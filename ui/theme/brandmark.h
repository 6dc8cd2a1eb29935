#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QRectF>

class QPainter;

// The product's mark, painted in code: an eye drawn as a drop with a round
// pupil, alone in any colour or light on a dark rounded square (the icon).
class BrandMark final {
public:
    BrandMark() = delete;

    static void paintEye(QPainter *painter, const QRectF &rect, const QColor &colour, bool filled);
    static void paintAppIcon(QPainter *painter, const QRectF &rect);
    // Square, transparent, sharp on high-density screens.
    [[nodiscard]] static QPixmap lineEyePixmap(int size, const QColor &colour);
    [[nodiscard]] static QPixmap lineEyePixmap(int size, const QColor &colour, qreal devicePixelRatio);
    [[nodiscard]] static QPixmap appIconPixmap(int size);
    [[nodiscard]] static QIcon appIcon();
    [[nodiscard]] static QIcon windowIcon();
};
