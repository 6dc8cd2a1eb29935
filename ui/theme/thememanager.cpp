#include "ui/theme/thememanager.h"

#include "ui/theme/accessiblenames.h"
#include "ui/theme/appstyle.h"
#include "ui/theme/brandpalette.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QStyleHints>

#include <array>
#include <mutex>
#include <thread>

#ifdef VORLEX_HAS_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

// The resources live in a static library: without this the linker may drop them.
static void initThemeResources()
{
    Q_INIT_RESOURCE(themes);
    Q_INIT_RESOURCE(fonts);
    Q_INIT_RESOURCE(icons);
}

namespace {

QList<ThemeManager *> &liveManagers()
{
    static QList<ThemeManager *> managers;
    return managers;
}

// Qt 6.5 reports the platform's colour scheme (an unreported one counts as
// light). Qt 6.4 reports none: the platform's own palette, as it was before
// this process installed one, tells whether the desktop is dark.
bool platformPrefersDark()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return false;
    return QGuiApplication::styleHints()->colorScheme() == Qt::ColorScheme::Dark;
#else
    static const bool dark = [] {
        if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
            return false;
        return ThemeManager::paletteIsDark(QGuiApplication::palette());
    }();
    return dark;
#endif
}

// The font configuration loaded early, joined before fonts are first used
// and at exit.
struct FontPreparation {
    std::mutex mutex;
    std::thread worker;
    ~FontPreparation() { await(); }
    void await()
    {
        const std::lock_guard lock(mutex);
        if (worker.joinable())
            worker.join();
    }
};

FontPreparation &fontPreparation()
{
    static FontPreparation preparation;
    return preparation;
}

#ifdef VORLEX_HAS_FONTCONFIG
// What Qt would resolve the family to, asked of fontconfig directly: Qt
// answers only by loading the font. Empty when the match is not fixed-pitch.
QString fixedFamilyMatching(const QString &family)
{
    FcPattern *pattern = FcPatternCreate();
    if (!pattern)
        return {};
    const QByteArray name = family.toUtf8();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8 *>(name.constData()));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern *match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match)
        return {};
    QString found;
    FcChar8 *matched = nullptr;
    int spacing = FC_PROPORTIONAL;
    if (FcPatternGetString(match, FC_FAMILY, 0, &matched) == FcResultMatch
        && FcPatternGetInteger(match, FC_SPACING, 0, &spacing) == FcResultMatch && spacing >= FC_MONO)
        found = QString::fromUtf8(reinterpret_cast<const char *>(matched));
    FcPatternDestroy(match);
    return found;
}
#endif

// Each Vazirmatn weight once per process; a font that fails is skipped.
void registerFonts()
{
    static const bool registered = [] {
        fontPreparation().await();
        initThemeResources();
        for (const char *name : {":/fonts/Vazirmatn-Regular.ttf", ":/fonts/Vazirmatn-SemiBold.ttf",
                                 ":/fonts/Vazirmatn-Bold.ttf"})
            (void)QFontDatabase::addApplicationFont(QString::fromLatin1(name));
        return true;
    }();
    (void)registered;
}

QString readSheet(bool dark)
{
    initThemeResources();
    QFile file(dark ? QStringLiteral(":/themes/dark.qss") : QStringLiteral(":/themes/light.qss"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// The tokens in record order, except that accentHover stands before accent.
std::array<QColor, 18> tokens(const BrandPalette &p)
{
    return {p.background, p.panel,      p.surface, p.border,  p.textStrong, p.textSecondary,
            p.textMuted,  p.accentHover, p.accent, p.onAccent, p.success,   p.danger,
            p.inset,      p.primary,    p.onPrimary, p.panelAlt, p.selection, p.textBody};
}

// The fixed order in which the pairs apply (all sources are seven characters
// long, so "longest first" leaves this order), as indexes into tokens().
constexpr std::array<int, 18> kApplyOrder = {
    9,  // onAccent
    17, // textBody
    16, // selection
    15, // panelAlt
    14, // onPrimary
    13, // primary
    12, // inset
    11, // danger
    10, // success
    0,  // background
    8,  // accent
    7,  // accentHover
    6,  // textMuted
    5,  // textSecondary
    4,  // textStrong
    3,  // border
    2,  // surface
    1,  // panel
};

inline int hexValue(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

} // namespace

ThemeManager::ThemeManager(AppSettings *settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
{
    AccessibleNames::install();
    // Read the platform palette now, before any theme replaces it.
    platformPrefersDark();
    if (m_settings)
        connect(m_settings, &AppSettings::themeModeChanged, this, &ThemeManager::onThemeModeChanged);
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged, this,
                &ThemeManager::onPlatformSchemeChanged);
#endif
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

QString ThemeManager::remapStylesheet(const QString &sheet, const BrandPalette &from, const BrandPalette &to)
{
    // Applying the pairs one after another, each replacing every match in
    // the result of the last, comes to this: every "#" and six characters
    // that equal a source becomes what the chain of pairs makes of it. A
    // match never straddles another ("#" is no hex digit), so one pass does.
    // Keyed by the colour's value: upper- and lower-case digits alike.
    const std::array<QColor, 18> sources = tokens(from);
    const std::array<QColor, 18> targets = tokens(to);
    QHash<QString, QString> finals;
    for (int i : kApplyOrder) {
        const QString source = sources[size_t(i)].name();
        if (finals.contains(source))
            continue;
        QString value = source;
        bool touched = false;
        for (int j : kApplyOrder) {
            const QString s = sources[size_t(j)].name();
            const QString t = targets[size_t(j)].name();
            if (s != t && value == s) {
                value = t;
                touched = true;
            }
        }
        if (touched)
            finals.insert(source, value);
    }
    if (finals.isEmpty())
        return sheet;
    QHash<int, QString> byValue;
    for (auto it = finals.cbegin(); it != finals.cend(); ++it)
        byValue.insert(int(it.key().mid(1).toUInt(nullptr, 16)), it.value());

    QString out;
    out.reserve(sheet.size());
    const qsizetype n = sheet.size();
    const QChar *text = sheet.constData();
    qsizetype copied = 0;
    for (qsizetype i = sheet.indexOf(QLatin1Char('#')); i >= 0 && i + 7 <= n; i = sheet.indexOf(QLatin1Char('#'), i)) {
        int value = 0;
        int k = 1;
        for (; k < 7; ++k) {
            const int digit = hexValue(text[i + k].unicode());
            if (digit < 0)
                break;
            value = value * 16 + digit;
        }
        const auto hit = k == 7 ? byValue.constFind(value) : byValue.cend();
        if (hit == byValue.cend()) {
            ++i;
            continue;
        }
        out.append(QStringView(text + copied, i - copied));
        out.append(*hit);
        i += 7;
        copied = i;
    }
    out.append(QStringView(text + copied, n - copied));
    return out;
}

QString ThemeManager::styleSheetFor(ResolvedTheme theme)
{
    const bool dark = isDarkTheme(theme);
    QString sheet = readSheet(dark);
    switch (theme) {
    case ResolvedTheme::VsCodeLight:
        sheet = remapStylesheet(sheet, BrandPalette::light(), BrandPalette::vscodeLight());
        break;
    case ResolvedTheme::VsCodeDark:
        sheet = remapStylesheet(sheet, BrandPalette::dark(), BrandPalette::vscodeDark());
        break;
    case ResolvedTheme::Light:
    case ResolvedTheme::Dark:
        break;
    }
    sheet = withCodeFont(sheet);
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return sheet;
    registerFonts();
    return withInstalledFamilies(sheet, QFontDatabase::families());
}

QList<QColor> ThemeManager::sheetBackgrounds(ResolvedTheme theme, const QStringList &selectors)
{
    // Read on the way to the first frame: one read of the sheet and plain
    // searches, no pattern to compile.
    const QString sheet = readSheet(isDarkTheme(theme));
    const QLatin1StringView property("background:");
    QList<QColor> out;
    out.reserve(selectors.size());
    for (const QString &selector : selectors) {
        const QString head = QLatin1Char('\n') + selector + QStringLiteral(" {");
        QString colour;
        for (qsizetype at = sheet.indexOf(head); at >= 0; at = sheet.indexOf(head, at + 1)) {
            const qsizetype end = sheet.indexOf(QLatin1Char('}'), at);
            const qsizetype found = sheet.indexOf(property, at + head.size());
            if (found < 0 || (end >= 0 && found > end))
                continue;
            const QStringView value = QStringView(sheet).sliced(found + property.size()).trimmed();
            if (value.size() >= 7 && value.front() == u'#')
                colour = value.first(7).toString();
        }
        // Recoloured as the whole sheet is for the VS Code themes.
        if (theme == ResolvedTheme::VsCodeLight)
            colour = remapStylesheet(colour, BrandPalette::light(), BrandPalette::vscodeLight());
        else if (theme == ResolvedTheme::VsCodeDark)
            colour = remapStylesheet(colour, BrandPalette::dark(), BrandPalette::vscodeDark());
        out.append(colour.isEmpty() ? QColor() : QColor(colour));
    }
    return out;
}

QString ThemeManager::withInstalledFamilies(const QString &sheet, const QStringList &installed)
{
    static const QRegularExpression declaration(QStringLiteral("(font-family\\s*:\\s*)([^;}]*)"));
    const auto isInstalled = [&installed](QStringView entry) {
        entry = entry.trimmed();
        if (entry.size() >= 2 && (entry.front() == u'"' || entry.front() == u'\'') && entry.back() == entry.front())
            entry = entry.sliced(1, entry.size() - 2).trimmed();
        return installed.contains(entry, Qt::CaseInsensitive);
    };
    QString out;
    qsizetype copied = 0;
    auto it = declaration.globalMatch(sheet);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const QStringView value = match.capturedView(2);
        const QList<QStringView> entries = value.split(u',');
        qsizetype first = 0;
        while (first < entries.size() && !isInstalled(entries.at(first)))
            ++first;
        if (first == 0 || first == entries.size())
            continue;
        QStringList kept;
        for (qsizetype i = first; i < entries.size(); ++i)
            kept.append(entries.at(i).trimmed().toString());
        out.append(QStringView(sheet).sliced(copied, match.capturedStart(2) - copied));
        out.append(kept.join(QStringLiteral(", ")));
        // The blanks before the declaration's end stay as they were.
        const QStringView trimmed = value.trimmed();
        out.append(value.sliced(trimmed.data() + trimmed.size() - value.data()));
        copied = match.capturedEnd(2);
    }
    if (copied == 0)
        return sheet;
    out.append(QStringView(sheet).sliced(copied));
    return out;
}

QString ThemeManager::codeFontFamily()
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return QString();
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
#ifdef VORLEX_HAS_FONTCONFIG
    fontPreparation().await();
    const QString matched = fixedFamilyMatching(fixed.family());
    if (!matched.isEmpty() && QFontDatabase::hasFamily(matched))
        return matched;
#endif
    const QFontInfo system(fixed);
    if (system.fixedPitch())
        return system.family();
    const QStringList families = QFontDatabase::families();
    for (const QString &family : families)
        if (QFontDatabase::isFixedPitch(family) && !QFontDatabase::isPrivateFamily(family))
            return family;
    return system.family();
}

void ThemeManager::prepareFontsEarly()
{
#ifdef VORLEX_HAS_FONTCONFIG
    FontPreparation &preparation = fontPreparation();
    const std::lock_guard lock(preparation.mutex);
    if (!preparation.worker.joinable())
        preparation.worker = std::thread([] { FcInit(); });
#endif
}

QString ThemeManager::withCodeFont(const QString &sheet)
{
    // Qt looks the sheet's family list up by name only, so the generic
    // "monospace" at its end matches no font and the text falls back to the
    // proportional default: name the platform's fixed font there instead.
    const QString family = codeFontFamily();
    if (family.isEmpty())
        return sheet;
    static const QRegularExpression generic(QStringLiteral("(font-family\\s*:[^;}]*?)\\bmonospace\\b"));
    QString out = sheet;
    out.replace(generic, QStringLiteral("\\1\"%1\"").arg(family));
    return out;
}

QFont ThemeManager::fontFor(ResolvedTheme theme, bool smoothing)
{
    const bool vsCode = theme == ResolvedTheme::VsCodeLight || theme == ResolvedTheme::VsCodeDark;
    const QString preferred = vsCode ? QStringLiteral("Segoe UI") : QStringLiteral("Outfit");
    // Asked of the font list: matching a QFontInfo would load a font only to drop it.
    QFont font(QFontDatabase::hasFamily(preferred) ? preferred : QStringLiteral("Vazirmatn"));
    QStringList families = font.families();
    if (!families.contains(QStringLiteral("Vazirmatn"), Qt::CaseInsensitive))
        families.append(QStringLiteral("Vazirmatn"));
    font.setFamilies(families);
    font.setStyleHint(QFont::SansSerif, QFont::PreferDefault);
    font.setPointSize(9);
    font.setStyleStrategy(smoothing ? QFont::PreferAntialias : QFont::NoAntialias);
    return font;
}

void ThemeManager::applyResolvedTheme(ResolvedTheme theme)
{
    const bool dark = isDarkTheme(theme);
    if (qobject_cast<QApplication *>(QCoreApplication::instance())) {
        registerFonts();
        AppStyle::install();
        QString sheet = styleSheetFor(theme);
        // One install with the extra rule in place: the same result as
        // installing twice, at half the restyling of every widget.
        if (m_settings && m_settings->boolPref(QStringLiteral("reduce_transparency")))
            sheet += QStringLiteral("\nQWidget { background-clip: border; }\n");
        // The palette first: the sheet's restyling builds each styled
        // widget's palette on the application palette of that moment, and a
        // palette installed after it would not reach their children (the
        // find bar's status kept the old theme's text colour).
        QApplication::setPalette(qtPalette(paletteFor(theme)));
        qApp->setStyleSheet(sheet);
        const bool smoothing = !m_settings || m_settings->boolPref(QStringLiteral("font_smoothing"));
        QApplication::setFont(fontFor(theme, smoothing));
    } else if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        QGuiApplication::setPalette(qtPalette(paletteFor(theme)));
    }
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

void ThemeManager::onPlatformSchemeChanged()
{
    if (m_settings && m_settings->themeMode() == AppSettings::ThemeMode::System)
        applyResolvedTheme(resolveTheme());
}
