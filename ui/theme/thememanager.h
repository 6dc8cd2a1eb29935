#pragma once

#include "core/settings/appsettings.h"

#include <QColor>
#include <QFont>
#include <QList>
#include <QObject>
#include <QPalette>
#include <QStringList>

struct BrandPalette;

// Resolves the user's theme mode to a concrete theme and installs its style
// sheet, palette and font on the application. The application object owns
// one; painted widgets ask BrandPalette, which reads the live manager through
// active().
class ThemeManager final : public QObject {
    Q_OBJECT
public:
    enum class ResolvedTheme { Light = 0, Dark = 1, VsCodeLight = 2, VsCodeDark = 3 };
    Q_ENUM(ResolvedTheme)

    explicit ThemeManager(AppSettings *settings, QObject *parent = nullptr);
    ~ThemeManager() override;

    // The manager painted widgets follow: the latest one constructed that is
    // still alive, or null.
    [[nodiscard]] static ThemeManager *active();

    [[nodiscard]] ResolvedTheme resolveTheme() const;
    [[nodiscard]] static bool isDarkTheme(ResolvedTheme theme);
    [[nodiscard]] bool isDark() const { return m_dark; }
    [[nodiscard]] ResolvedTheme resolvedTheme() const { return m_resolved; }

    void applyCurrentTheme();
    void applyResolvedTheme(ResolvedTheme theme);

    // Recolours a sheet written in one palette's colours into another's:
    // each token's colour, matched without regard to case, becomes the same
    // token's colour of the target; other colours stay.
    [[nodiscard]] static QString remapStylesheet(const QString &sheet, const BrandPalette &from, const BrandPalette &to);
    // The sheet text installed for a theme, before the reduced-transparency rule.
    [[nodiscard]] static QString styleSheetFor(ResolvedTheme theme);
    // The background the theme's sheet gives each selector in its last rule
    // for that selector alone ("QStatusBar {"), or an invalid colour.
    [[nodiscard]] static QList<QColor> sheetBackgrounds(ResolvedTheme theme, const QStringList &selectors);
    // A fixed-pitch family that exists here: the platform's fixed font, or
    // the first fixed-pitch family installed. Empty without a GUI application.
    [[nodiscard]] static QString codeFontFamily();
    // Loads the system's font configuration on a worker, for a window to be
    // started meanwhile; the first use of fonts here waits for it.
    static void prepareFontsEarly();
    // The sheet with the generic "monospace" of its font-family lists named
    // as codeFontFamily(), so code falls back to a real fixed font.
    [[nodiscard]] static QString withCodeFont(const QString &sheet);
    // The sheet with the families of each font-family list that come before
    // its first installed one left out: Qt never draws in those, yet asks the
    // font configuration about each, for every font the sheet sets. A list
    // with none installed stays whole, for Qt then matches its first by the
    // font configuration, and so do the families after the first installed
    // one, which Qt asks about for characters that font lacks.
    [[nodiscard]] static QString withInstalledFamilies(const QString &sheet, const QStringList &installed);
    // The font installed for a theme.
    [[nodiscard]] static QFont fontFor(ResolvedTheme theme, bool smoothing);

    [[nodiscard]] static BrandPalette paletteFor(ResolvedTheme theme);
    [[nodiscard]] static QPalette qtPalette(const BrandPalette &palette);
    // Whether a palette reads as dark: its window darker than its text.
    [[nodiscard]] static bool paletteIsDark(const QPalette &palette);

public slots:
    void onThemeModeChanged(AppSettings::ThemeMode mode);
    // The platform's colour scheme changed: followed in the "system" mode only.
    void onPlatformSchemeChanged();

signals:
    void effectiveThemeChanged(bool dark);

private:
    AppSettings *m_settings = nullptr;
    bool m_dark = false;
    ResolvedTheme m_resolved = ResolvedTheme::Dark;
};
