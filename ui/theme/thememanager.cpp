#include "ui/theme/thememanager.h"

#include "ui/theme/brandpalette.h"

#include <QApplication>
#include <QGuiApplication>
#include <QList>

namespace {

QList<ThemeManager *> &liveManagers()
{
    static QList<ThemeManager *> managers;
    return managers;
}

// Qt 6.4 reports no colour scheme: the platform's own palette, as it was
// before this process installed one, tells whether the desktop is dark.
bool platformPrefersDark()
{
    static const bool dark = [] {
        if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
            return false;
        return ThemeManager::paletteIsDark(QGuiApplication::palette());
    }();
    return dark;
}

} // namespace

ThemeManager::ThemeManager(AppSettings *settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
{
    // Read the platform palette now, before any theme replaces it.
    platformPrefersDark();
    if (m_settings)
        connect(m_settings, &AppSettings::themeModeChanged, this, &ThemeManager::onThemeModeChanged);
    m_resolved = resolveTheme();
    m_dark = isDarkTheme(m_resolved);
    liveManagers().append(this);
}

ThemeManager::~ThemeManager()
{
    liveManagers().removeAll(this);
}

ThemeManager *ThemeManager::active()
{
    const QList<ThemeManager *> &managers = liveManagers();
    return managers.isEmpty() ? nullptr : managers.constLast();
}

ThemeManager::ResolvedTheme ThemeManager::resolveTheme() const
{
    const AppSettings::ThemeMode mode = m_settings ? m_settings->themeMode() : AppSettings::ThemeMode::System;
    switch (mode) {
    case AppSettings::ThemeMode::Light:
        return ResolvedTheme::Light;
    case AppSettings::ThemeMode::Dark:
        return ResolvedTheme::Dark;
    case AppSettings::ThemeMode::VsCodeLight:
        return ResolvedTheme::VsCodeLight;
    case AppSettings::ThemeMode::VsCodeDark:
        return ResolvedTheme::VsCodeDark;
    case AppSettings::ThemeMode::System:
        break;
    }
    return platformPrefersDark() ? ResolvedTheme::Dark : ResolvedTheme::Light;
}

bool ThemeManager::isDarkTheme(ResolvedTheme theme)
{
    return theme == ResolvedTheme::Dark || theme == ResolvedTheme::VsCodeDark;
}

void ThemeManager::applyCurrentTheme()
{
    applyResolvedTheme(resolveTheme());
}

BrandPalette ThemeManager::paletteFor(ResolvedTheme theme)
{
    switch (theme) {
    case ResolvedTheme::Light:
        return BrandPalette::light();
    case ResolvedTheme::VsCodeLight:
        return BrandPalette::vscodeLight();
    case ResolvedTheme::VsCodeDark:
        return BrandPalette::vscodeDark();
    case ResolvedTheme::Dark:
        break;
    }
    return BrandPalette::dark();
}

QPalette ThemeManager::qtPalette(const BrandPalette &p)
{
    QPalette q;
    const auto set = [&q](QPalette::ColorRole role, const QColor &c) { q.setBrush(QPalette::All, role, QBrush(c)); };
    set(QPalette::Window, p.background);
    set(QPalette::WindowText, p.textStrong);
    set(QPalette::Base, p.surface);
    set(QPalette::AlternateBase, p.panel);
    set(QPalette::Text, p.textStrong);
    set(QPalette::Button, p.surface);
    set(QPalette::ButtonText, p.textStrong);
    set(QPalette::BrightText, p.accent);
    set(QPalette::Highlight, p.selection);
    set(QPalette::HighlightedText, p.textStrong);
    set(QPalette::PlaceholderText, p.textMuted);
    set(QPalette::ToolTipBase, p.surface);
    set(QPalette::ToolTipText, p.textStrong);
    set(QPalette::Link, p.accent);
    set(QPalette::Light, p.border);
    set(QPalette::Mid, p.textSecondary);
    set(QPalette::Dark, p.textMuted);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        q.setBrush(QPalette::Disabled, role, QBrush(p.textMuted));
    return q;
}

bool ThemeManager::paletteIsDark(const QPalette &palette)
{
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

void ThemeManager::applyResolvedTheme(ResolvedTheme theme)
{
    const bool dark = isDarkTheme(theme);
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        QGuiApplication::setPalette(qtPalette(paletteFor(theme)));
    if (dark != m_dark || theme != m_resolved) {
        m_dark = dark;
        m_resolved = theme;
        emit effectiveThemeChanged(dark);
    }
}

void ThemeManager::onThemeModeChanged(AppSettings::ThemeMode)
{
    applyCurrentTheme();
}
