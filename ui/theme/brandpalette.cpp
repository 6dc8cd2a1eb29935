/*
 * Holds the colour tables of four themes and picks the one that matches the active theme manager.
 * Each table is a list of hex strings turned into a palette purely by position.
 */
#include "ui/theme/brandpalette.h"

#include "ui/theme/thememanager.h"

namespace {

// String i fills member i, so reordering the members means reordering all four tables. A
// nineteenth string does not compile, but a missing one does and leaves an invalid colour.
BrandPalette make(const char *const (&hex)[18])
{
    const auto c = [&](int i) { return QColor::fromString(QLatin1String(hex[i])); };
    return BrandPalette{c(0),  c(1),  c(2),  c(3),  c(4),  c(5),  c(6),  c(7),  c(8),
                        c(9),  c(10), c(11), c(12), c(13), c(14), c(15), c(16), c(17)};
}

} // namespace

// These values are also the search keys when the light sheet is recoloured for VS Code, so they
// must match the colours written there. Tokens sharing a value share one result: "#f7f7f4" becomes
// "#fcfcfc", from onAccent, not the background's "#f3f3f3".
BrandPalette BrandPalette::light()
{
    return make({"#f7f7f4", "#f2f1ed", "#ffffff", "#e6e5e0", "#26251e", "#4a4840", "#6b6a63", "#f54e00", "#d44300",
                 "#f7f7f4", "#1f8a65", "#cf2d56", "#f0efea", "#26251e", "#f7f7f4", "#f2f1ed", "#fde4d4", "#26251e"});
}

BrandPalette BrandPalette::dark()
{
    return make({"#141413", "#1c1b18", "#23221e", "#2e2d28", "#f7f7f4", "#b5b4ae", "#8a8983", "#ff6a2b", "#ff8250",
                 "#141413", "#5dba96", "#f0718d", "#0c0c0b", "#f7f7f4", "#26251e", "#1c1b18", "#3a2418", "#eceae4"});
}

BrandPalette BrandPalette::vscodeLight()
{
    return make({"#f3f3f3", "#f3f3f3", "#fcfcfc", "#e4e4e4", "#141414", "#4a4a4a", "#6b6b6b", "#2778c1", "#246aab",
                 "#fcfcfc", "#007041", "#be1744", "#f3f3f3", "#2778c1", "#fcfcfc", "#f3f3f3", "#eaeaea", "#141414"});
}

BrandPalette BrandPalette::vscodeDark()
{
    return make({"#141414", "#141414", "#181818", "#2a2a2a", "#f0f0f0", "#b0b0b0", "#8a8a8a", "#88c0d0", "#87a6c4",
                 "#141414", "#3fa266", "#e34671", "#141414", "#81a1c1", "#191c22", "#141414", "#343434", "#f0f0f0"});
}

BrandPalette BrandPalette::current()
{
    const ThemeManager *theme = ThemeManager::active();
    if (!theme)
        return dark();
    switch (theme->resolvedTheme()) {
    case ThemeManager::ResolvedTheme::Light:
        return light();
    case ThemeManager::ResolvedTheme::VsCodeLight:
        return vscodeLight();
    case ThemeManager::ResolvedTheme::VsCodeDark:
        return vscodeDark();
    case ThemeManager::ResolvedTheme::Dark:
        break;
    }
    return dark();
}

// Without a manager this answers true, in step with current() returning dark().
bool BrandPalette::isDark()
{
    const ThemeManager *theme = ThemeManager::active();
    return !theme || theme->isDark();
}

QColor BrandPalette::withAlpha(const QColor &colour, int alpha) const
{
    // Replaces the alpha, on a scale of 0 to 255, and does not multiply it: alpha 128 given 64
    // ends at 64.
    QColor copy = colour;
    copy.setAlpha(alpha);
    return copy;
}
