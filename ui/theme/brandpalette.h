#pragma once

#include <QColor>

// The colour tokens of one theme. The member order matters: the style-sheet
// recolouring walks the tokens in this order.
struct BrandPalette {
    QColor background;
    QColor panel;
    QColor surface;
    QColor border;
    QColor textStrong;
    QColor textSecondary;
    QColor textMuted;
    QColor accent;
    QColor accentHover;
    QColor onAccent;
    QColor success;
    QColor danger;
    QColor inset;
    QColor primary;
    QColor onPrimary;
    QColor panelAlt;
    QColor selection;
    QColor textBody;

    [[nodiscard]] static BrandPalette light();
    [[nodiscard]] static BrandPalette dark();
    [[nodiscard]] static BrandPalette vscodeLight();
    [[nodiscard]] static BrandPalette vscodeDark();

    // The palette of the theme the running theme manager resolved; dark when
    // there is none. Built afresh on each call: painters ask while painting.
    [[nodiscard]] static BrandPalette current();
    [[nodiscard]] static bool isDark();

    [[nodiscard]] QColor withAlpha(const QColor &colour, int alpha) const;
};
