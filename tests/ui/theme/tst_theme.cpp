/*
 * Follows a theme from the mode stored in AppSettings to what reaches the screen: ThemeManager
 * resolves the mode to a brand palette and installs a Qt palette, a style sheet, a font and its
 * own icon drawing, while BrandMark's pictures are checked apart from that. Most tests make the
 * store and the manager as locals, choose a mode and read the result back from QApplication, which
 * all tests share. Order counts, because the first test records how the platform's own palette
 * looks before a manager replaces it, and the system-mode tests compare with that record. Several
 * tests also save pictures for a person to look at.
 */
#include "core/settings/appsettings.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/theme/brandmark.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/thememanager.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QImage>
#include <QMenuBar>
#include <QAbstractButton>
#include <QMessageBox>
#include <QStyle>
#include <QPainter>
#include <QRawFont>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <QToolButton>

#include <algorithm>

// QTest columns keep their values by meta-type, so the palette type is declared to that system, at
// global scope and before its first use in a column.
Q_DECLARE_METATYPE(BrandPalette)

class TestTheme : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs these slots in the order they are declared. A test placed above this one that
    // builds a ThemeManager would install a palette first and spoil the platform reading taken
    // here.
    void noManagerMeansDark();
    void palettesHoldTheirTokens_data();
    void palettesHoldTheirTokens();
    void panelAltEqualsPanel();
    void withAlphaLeavesTheColour();
    void modesResolveAndApply_data();
    void modesResolveAndApply();
    void sameThemeAgainEmitsNothing();
    void vsCodeDarkAfterDarkEmitsAlthoughStillDark();
    void paletteDarkness();
    void eyePixmapSizes_data();
    void eyePixmapSizes();
    void penNeverThinnerThanMinimum();
    void appIconHoldsEightSizes();
    void markPictures();

    void systemFollowsThePlatformPalette();
    void platformSchemeChangeFollowedOnlyInSystemMode();

    void sheetPaletteAndFontPerMode_data();
    void sheetPaletteAndFontPerMode();
    void reducedTransparencyRule();
    void fontSmoothingOff();
    void vazirmatnRegisteredAndLast();
    void codeFontIsTheFixedFontQtResolves();
    void installedSheetDrawsInTheSameFonts_data();
    void installedSheetDrawsInTheSameFonts();
    void menuBarOverflowIconDrawnInTheTheme_data();
    void menuBarOverflowIconDrawnInTheTheme();
    void messageBoxSignsDrawnInTheTheme_data();
    void messageBoxSignsDrawnInTheTheme();
    void questionBoxButtonsCarryNoPlatformPictures_data();
    void questionBoxButtonsCarryNoPlatformPictures();

private:
    // Written by noManagerMeansDark and read by the two system-mode tests. It stays false, meaning
    // a light platform, when that test has not run in the same process, for instance when one test
    // is picked by name.
    bool m_platformDark = false;
};

// With no manager alive the brand palette falls back to dark whatever the platform shows, so
// m_platformDark may be false here while BrandPalette::isDark is true.
void TestTheme::noManagerMeansDark()
{
    QVERIFY(!ThemeManager::active());
    // Nothing has installed a palette yet: this is the platform's own.
    m_platformDark = ThemeManager::paletteIsDark(QApplication::palette());
    QCOMPARE(BrandPalette::current().background, BrandPalette::dark().background);
    QCOMPARE(BrandPalette::current().accent.name(), QStringLiteral("#ff6a2b"));
    QVERIFY(BrandPalette::isDark());
}

// The colours are written out as literals, so a token changed in BrandPalette must be changed here
// too, and accents and primaries also in the rows of modesResolveAndApply_data and
// sheetPaletteAndFontPerMode_data that repeat them.
void TestTheme::palettesHoldTheirTokens_data()
{
    QTest::addColumn<BrandPalette>("palette");
    QTest::addColumn<QString>("background");
    QTest::addColumn<QString>("textStrong");
    QTest::addColumn<QString>("accent");
    QTest::addColumn<QString>("primary");
    QTest::addColumn<QString>("textBody");
    QTest::newRow("light") << BrandPalette::light() << "#f7f7f4" << "#26251e" << "#f54e00" << "#26251e" << "#26251e";
    QTest::newRow("dark") << BrandPalette::dark() << "#141413" << "#f7f7f4" << "#ff6a2b" << "#f7f7f4" << "#eceae4";
    QTest::newRow("vscode light") << BrandPalette::vscodeLight() << "#f3f3f3" << "#141414" << "#2778c1" << "#2778c1"
                                  << "#141414";
    QTest::newRow("vscode dark") << BrandPalette::vscodeDark() << "#141414" << "#f0f0f0" << "#88c0d0" << "#81a1c1"
                                 << "#f0f0f0";
}

void TestTheme::palettesHoldTheirTokens()
{
    QFETCH(BrandPalette, palette);
    QTEST(palette.background.name(), "background");
    QTEST(palette.textStrong.name(), "textStrong");
    QTEST(palette.accent.name(), "accent");
    QTEST(palette.primary.name(), "primary");
    QTEST(palette.textBody.name(), "textBody");
    // QColor::name gives #rrggbb and leaves alpha out, so a half-transparent background would pass
    // the comparisons above. This loop requires full opacity and also covers three tokens that
    // have no column.
    for (const QColor &c : {palette.background, palette.selection, palette.onPrimary, palette.inset}) {
        QVERIFY(c.isValid());
        QCOMPARE(c.alpha(), 255);
    }
}

// Two token names, one colour: a palette that gives panelAlt a shade of its own fails here.
void TestTheme::panelAltEqualsPanel()
{
    for (const BrandPalette &p :
         {BrandPalette::light(), BrandPalette::dark(), BrandPalette::vscodeLight(), BrandPalette::vscodeDark()})
        QCOMPARE(p.panelAlt, p.panel);
}

void TestTheme::withAlphaLeavesTheColour()
{
    const BrandPalette p = BrandPalette::light();
    const QColor given(10, 20, 30);
    // Alpha runs from 0 to 255, so 28 is about 11 percent. The result is a new colour; the last
    // check makes sure the one passed in stays opaque.
    const QColor faded = p.withAlpha(given, 28);
    QCOMPARE(faded.red(), 10);
    QCOMPARE(faded.green(), 20);
    QCOMPARE(faded.blue(), 30);
    QCOMPARE(faded.alpha(), 28);
    QCOMPARE(given.alpha(), 255);
}

void TestTheme::modesResolveAndApply_data()
{
    QTest::addColumn<AppSettings::ThemeMode>("mode");
    QTest::addColumn<ThemeManager::ResolvedTheme>("resolved");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("accent");
    QTest::addColumn<QString>("primary");
    QTest::newRow("light") << AppSettings::ThemeMode::Light << ThemeManager::ResolvedTheme::Light << false << "#f54e00"
                           << "#26251e";
    QTest::newRow("dark") << AppSettings::ThemeMode::Dark << ThemeManager::ResolvedTheme::Dark << true << "#ff6a2b"
                          << "#f7f7f4";
    QTest::newRow("vscode light") << AppSettings::ThemeMode::VsCodeLight << ThemeManager::ResolvedTheme::VsCodeLight
                                  << false << "#2778c1" << "#2778c1";
    QTest::newRow("vscode dark") << AppSettings::ThemeMode::VsCodeDark << ThemeManager::ResolvedTheme::VsCodeDark
                                 << true << "#88c0d0" << "#81a1c1";
}

void TestTheme::modesResolveAndApply()
{
    QFETCH(AppSettings::ThemeMode, mode);
    QFETCH(ThemeManager::ResolvedTheme, resolved);
    QFETCH(bool, dark);

    AppSettings settings;
    // The store starts at System, which no row uses, so choosing the row's mode below is a real
    // change and not a repeat of the same value.
    settings.setThemeMode(AppSettings::ThemeMode::System);
    ThemeManager theme(&settings);
    QCOMPARE(ThemeManager::active(), &theme);
    QSignalSpy changed(&theme, &ThemeManager::effectiveThemeChanged);

    // A mode chosen in the settings store reaches the manager by itself.
    settings.setThemeMode(mode);
    // Resolving the stored mode afresh and asking for the theme in force must agree once the
    // change has arrived.
    QCOMPARE(theme.resolveTheme(), resolved);
    QCOMPARE(theme.resolvedTheme(), resolved);
    QCOMPARE(theme.isDark(), dark);
    QCOMPARE(BrandPalette::isDark(), dark);
    QTEST(BrandPalette::current().accent.name(), "accent");
    QTEST(BrandPalette::current().primary.name(), "primary");

    // The expected colours come from the palette of the resolved theme, so these lines check which
    // token goes to which Qt role, not the hex values.
    const BrandPalette expected = ThemeManager::paletteFor(resolved);
    const QPalette installed = QApplication::palette();
    QCOMPARE(installed.color(QPalette::Window), expected.background);
    QCOMPARE(installed.color(QPalette::WindowText), expected.textStrong);
    QCOMPARE(installed.color(QPalette::AlternateBase), expected.panel);
    QCOMPARE(installed.color(QPalette::Highlight), expected.selection);
    QCOMPARE(installed.color(QPalette::Mid), expected.textSecondary);
    // The Text role differs by group: muted when disabled, strong when active. Setting it once for
    // all groups would fail one of these two lines.
    QCOMPARE(installed.color(QPalette::Disabled, QPalette::Text), expected.textMuted);
    QCOMPARE(installed.color(QPalette::Active, QPalette::Text), expected.textStrong);

    // The number of signals is left open because it depends on the platform: on a light one, going
    // from System to Light resolves to the same theme and announces nothing. Whatever is announced
    // must carry the right flag.
    for (const QList<QVariant> &args : std::as_const(changed))
        QCOMPARE(args.at(0).toBool(), dark);

    // A failed check returns before this line, which is why each test that needs a certain mode
    // stores it first and does not count on what the previous one left.
    settings.setThemeMode(AppSettings::ThemeMode::System);
}

void TestTheme::sameThemeAgainEmitsNothing()
{
    AppSettings settings;
    settings.setThemeMode(AppSettings::ThemeMode::Light);
    ThemeManager theme(&settings);
    // Read before any applyCurrentTheme call: the manager already knows the stored mode's theme
    // once it is built, so the applies below are repeats of the same theme.
    QCOMPARE(theme.resolvedTheme(), ThemeManager::ResolvedTheme::Light);
    QSignalSpy changed(&theme, &ThemeManager::effectiveThemeChanged);
    theme.applyCurrentTheme();
    theme.applyCurrentTheme();
    QCOMPARE(changed.count(), 0);
    // The palette is installed all the same.
    QCOMPARE(QApplication::palette().color(QPalette::Window), BrandPalette::light().background);
    settings.setThemeMode(AppSettings::ThemeMode::System);
}

// The announcement follows the resolved theme, not the dark flag it carries. Dark and VsCodeDark
// both send true, yet the accent goes from #ff6a2b to #88c0d0, so listeners that draw with the
// palette need to hear of it.
void TestTheme::vsCodeDarkAfterDarkEmitsAlthoughStillDark()
{
    AppSettings settings;
    settings.setThemeMode(AppSettings::ThemeMode::Dark);
    ThemeManager theme(&settings);
    QSignalSpy changed(&theme, &ThemeManager::effectiveThemeChanged);
    settings.setThemeMode(AppSettings::ThemeMode::VsCodeDark);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toBool(), true);
    // Leaving a dark theme for a light one adds the second signal, this time with false.
    settings.setThemeMode(AppSettings::ThemeMode::Light);
    QCOMPARE(changed.count(), 2);
    QCOMPARE(changed.at(1).at(0).toBool(), false);
    settings.setThemeMode(AppSettings::ThemeMode::System);
}

// On a light platform a manager that judged System by the application's palette would read back
// its own dark colours and answer Dark. On a dark platform both ways give the same answer, so the
// light case is the telling one.
void TestTheme::systemFollowsThePlatformPalette()
{
    AppSettings settings;
    settings.setThemeMode(AppSettings::ThemeMode::Dark);
    ThemeManager theme(&settings);
    theme.applyCurrentTheme();
    // The installed dark palette must not make "system" read as dark.
    settings.setThemeMode(AppSettings::ThemeMode::System);
    const auto expected = m_platformDark ? ThemeManager::ResolvedTheme::Dark : ThemeManager::ResolvedTheme::Light;
    QCOMPARE(theme.resolveTheme(), expected);
    QCOMPARE(theme.resolvedTheme(), expected);
    QCOMPARE(theme.isDark(), m_platformDark);
}

void TestTheme::platformSchemeChangeFollowedOnlyInSystemMode()
{
    AppSettings settings;
    settings.setThemeMode(AppSettings::ThemeMode::Dark);
    ThemeManager theme(&settings);
    QSignalSpy changed(&theme, &ThemeManager::effectiveThemeChanged);
    // Called as if the platform had sent its notice. With a fixed mode stored it must change
    // nothing and announce nothing.
    theme.onPlatformSchemeChanged();
    QCOMPARE(changed.count(), 0);
    QCOMPARE(theme.resolvedTheme(), ThemeManager::ResolvedTheme::Dark);

    // In the system mode a notice re-applies what the platform reports now.
    settings.setThemeMode(AppSettings::ThemeMode::System);
    const auto platform = m_platformDark ? ThemeManager::ResolvedTheme::Dark : ThemeManager::ResolvedTheme::Light;
    const auto other = m_platformDark ? ThemeManager::ResolvedTheme::Light : ThemeManager::ResolvedTheme::Dark;
    // The opposite theme is forced in so that the notice has something to change. If the
    // platform's theme were already in force, re-applying it would announce nothing and the count
    // below would be 0.
    theme.applyResolvedTheme(other);
    // Drops the signals caused by the switch to System and by the forced theme, leaving only the
    // one the notice causes.
    changed.clear();
    theme.onPlatformSchemeChanged();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toBool(), m_platformDark);
    QCOMPARE(theme.resolvedTheme(), platform);
    QCOMPARE(qApp->styleSheet(), ThemeManager::styleSheetFor(platform));
}

// mustLack is the accent of the other family with the same darkness: the light row holds #f54e00
// and must lack #2778c1, and the VS Code light row has them the other way round. A sheet that
// mixes the two families fails.
void TestTheme::sheetPaletteAndFontPerMode_data()
{
    QTest::addColumn<AppSettings::ThemeMode>("mode");
    QTest::addColumn<QString>("mustHold");
    QTest::addColumn<QString>("mustLack");
    QTest::addColumn<QString>("firstFamily");
    QTest::newRow("light") << AppSettings::ThemeMode::Light << "#f54e00" << "#2778c1" << "Outfit";
    QTest::newRow("dark") << AppSettings::ThemeMode::Dark << "#ff6a2b" << "#88c0d0" << "Outfit";
    QTest::newRow("vscode light") << AppSettings::ThemeMode::VsCodeLight << "#2778c1" << "#f54e00" << "Segoe UI";
    QTest::newRow("vscode dark") << AppSettings::ThemeMode::VsCodeDark << "#88c0d0" << "#ff6a2b" << "Segoe UI";
}

void TestTheme::sheetPaletteAndFontPerMode()
{
    QFETCH(AppSettings::ThemeMode, mode);
    QFETCH(QString, mustHold);
    QFETCH(QString, mustLack);
    QFETCH(QString, firstFamily);
    AppSettings settings;
    settings.setThemeMode(AppSettings::ThemeMode::System);
    ThemeManager theme(&settings);
    settings.setThemeMode(mode);
    const QString sheet = qApp->styleSheet();
    // A lower bound far above a stub: a sheet that failed to load or was cut short is caught here,
    // before the colour checks.
    QVERIFY(sheet.size() > 50000);
    QVERIFY(sheet.contains(mustHold));
    QVERIFY(!sheet.contains(mustLack));
    QCOMPARE(sheet, ThemeManager::styleSheetFor(theme.resolvedTheme()));
    const QFont font = QApplication::font();
    QCOMPARE(font.pointSize(), 9);
    // styleStrategy is a set of flags, so the one of interest is masked out and others may be set
    // beside it.
    QCOMPARE(font.styleStrategy() & QFont::PreferAntialias, QFont::PreferAntialias);
    const QStringList families = font.families();
    QCOMPARE(families.constLast(), QStringLiteral("Vazirmatn"));
    QCOMPARE(families.count(QStringLiteral("Vazirmatn")), 1);
    // A first family that is not installed is left out of the font, not kept as a wish. In the
    // light mode a machine without Outfit gets only Vazirmatn; one with it gets Outfit, then
    // Vazirmatn.
    if (!QFontDatabase::families().contains(firstFamily))
        QCOMPARE(families, QStringList{QStringLiteral("Vazirmatn")});
    else
        QCOMPARE(families, (QStringList{firstFamily, QStringLiteral("Vazirmatn")}));
    settings.setThemeMode(AppSettings::ThemeMode::System);
}

// The reduce_transparency preference adds one fixed rule to the end of the sheet and leaves the
// rest as it was, so turning it off again must give back exactly the plain sheet.
void TestTheme::reducedTransparencyRule()
{
    AppSettings settings;
    settings.setThemeMode(AppSettings::ThemeMode::Dark);
    ThemeManager theme(&settings);
    theme.applyCurrentTheme();
    // Compared character for character, line breaks included, so a change to the appended rule has
    // to be made here as well.
    const QString extra = QStringLiteral("\nQWidget { background-clip: border; }\n");
    QVERIFY(!qApp->styleSheet().endsWith(extra));
    QSignalSpy changed(&theme, &ThemeManager::effectiveThemeChanged);
    settings.setPreference(QStringLiteral("reduce_transparency"), true);
    theme.applyCurrentTheme();
    QVERIFY(qApp->styleSheet().endsWith(extra));
    QCOMPARE(qApp->styleSheet(), ThemeManager::styleSheetFor(ThemeManager::ResolvedTheme::Dark) + extra);
    settings.setPreference(QStringLiteral("reduce_transparency"), false);
    theme.applyCurrentTheme();
    QCOMPARE(qApp->styleSheet(), ThemeManager::styleSheetFor(ThemeManager::ResolvedTheme::Dark));
    // The sheet changed twice but the theme stayed Dark, so nothing was announced. Code that
    // listens to effectiveThemeChanged does not learn of this preference.
    QCOMPARE(changed.count(), 0);
    // Without a settings store the rule counts as off.
    ThemeManager bare(nullptr);
    bare.applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
    QCOMPARE(qApp->styleSheet(), ThemeManager::styleSheetFor(ThemeManager::ResolvedTheme::Light));
    // Font smoothing, unlike the transparency rule, counts as on when there is no store to ask.
    QCOMPARE(QApplication::font().styleStrategy() & QFont::PreferAntialias, QFont::PreferAntialias);
    settings.setThemeMode(AppSettings::ThemeMode::System);
}

void TestTheme::fontSmoothingOff()
{
    AppSettings settings;
    settings.setThemeMode(AppSettings::ThemeMode::Light);
    ThemeManager theme(&settings);
    settings.setPreference(QStringLiteral("font_smoothing"), false);
    theme.applyCurrentTheme();
    QCOMPARE(QApplication::font().styleStrategy() & QFont::NoAntialias, QFont::NoAntialias);
    settings.setPreference(QStringLiteral("font_smoothing"), true);
    theme.applyCurrentTheme();
    // Turning smoothing back on has to remove the NoAntialias flag; adding PreferAntialias next to
    // it would not be enough.
    QCOMPARE(QApplication::font().styleStrategy() & QFont::NoAntialias, 0);
    settings.setThemeMode(AppSettings::ThemeMode::System);
}

void TestTheme::vazirmatnRegisteredAndLast()
{
    AppSettings settings;
    ThemeManager theme(&settings);
    theme.applyCurrentTheme();
    // Applied a second time on purpose: by then the font is already registered, and the family and
    // its styles must still be found.
    theme.applyCurrentTheme();
    QVERIFY(QFontDatabase::families().contains(QStringLiteral("Vazirmatn")));
    const QStringList styles = QFontDatabase::styles(QStringLiteral("Vazirmatn"));
    for (const char *style : {"Regular", "SemiBold", "Bold"})
        QVERIFY2(styles.contains(QString::fromLatin1(style)), qPrintable(styles.join(QLatin1Char(','))));
    // The Persian text has the font to draw with.
    QVERIFY(QFontInfo(QFont(QStringLiteral("Vazirmatn"))).exactMatch());
    QFile licence(QStringLiteral(":/fonts/Vazirmatn-OFL.txt"));
    QVERIFY(licence.open(QIODevice::ReadOnly));
    QVERIFY(licence.readAll().contains("SIL OPEN FONT LICENSE"));
    for (const char *icon : {":/icons/vorlex.svg", ":/icons/vorlex.png", ":/icons/vorlex.ico"})
        QVERIFY(QFile::exists(QString::fromLatin1(icon)));
    // The picture has the same edge as the largest size appIconHoldsEightSizes expects of the
    // drawn icon.
    QCOMPARE(QImage(QStringLiteral(":/icons/vorlex.png")).size(), QSize(256, 256));
}

// The code font's name is asked of the font configuration directly; it must
// be the family Qt itself resolves the platform's fixed font to.
void TestTheme::installedSheetDrawsInTheSameFonts_data()
{
    QTest::addColumn<ThemeManager::ResolvedTheme>("theme");
    QTest::addColumn<QString>("written");
    QTest::newRow("light") << ThemeManager::ResolvedTheme::Light << ":/themes/light.qss";
    // The VS Code dark theme is held against dark.qss: its sheet must have as many font lists as
    // that file, in the same order, and they must draw alike.
    QTest::newRow("vscode dark") << ThemeManager::ResolvedTheme::VsCodeDark << ":/themes/dark.qss";
}

// The installed sheet leaves out families Qt never draws in: each list starts
// with an installed family, or has none, and Qt picks the same font for
// every list, in every character, as for the list written in the theme.
void TestTheme::installedSheetDrawsInTheSameFonts()
{
    QFETCH(ThemeManager::ResolvedTheme, theme);
    QFETCH(QString, written);
    const QString installed = ThemeManager::styleSheetFor(theme);
    QFile file(written);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file's text goes through withCodeFont first, so naming the code font does not show up as
    // a difference and only the dropped families remain to compare.
    const QString writtenSheet = ThemeManager::withCodeFont(QString::fromUtf8(file.readAll()));
    // Captures a list up to the next semicolon or closing brace, so a last declaration with no
    // semicolon is found too.
    static const QRegularExpression list(QStringLiteral("font-family\\s*:\\s*([^;}]*)"));
    // Splits a list at its commas and strips spaces and one pair of quotes: a value of "Segoe UI",
    // 'Outfit' becomes the two bare names, which can then be looked up among the installed
    // families.
    const auto families = [](const QString &value) {
        QStringList out;
        for (QString entry : value.split(QLatin1Char(','))) {
            entry = entry.trimmed();
            if (entry.size() >= 2 && (entry.startsWith(QLatin1Char('"')) || entry.startsWith(QLatin1Char('\''))))
                entry = entry.mid(1, entry.size() - 2);
            out.append(entry);
        }
        return out;
    };
    const QStringList known = QFontDatabase::families();
    QList<QStringList> before;
    for (auto it = list.globalMatch(writtenSheet); it.hasNext();)
        before.append(families(it.next().captured(1)));
    QList<QStringList> after;
    for (auto it = list.globalMatch(installed); it.hasNext();)
        after.append(families(it.next().captured(1)));
    // Lists are paired by position from here on, so the counts must match before after[i] is read.
    // The next check keeps an empty pair of results from passing.
    QCOMPARE(after.size(), before.size());
    QVERIFY(!before.isEmpty());
    // Records whether any list really differs, so that on a machine lacking Outfit the test cannot
    // pass with lists that were never cut.
    bool shortened = false;
    // Plain letters are mixed with characters many text fonts lack, so that Qt has to look further
    // down a list. Each fits in one UTF-16 unit; one above U+FFFF would be split in two by the
    // QChar loop.
    const QString sample = QString::fromUtf16(u"Ag\u00b7\u2026\u2192\u2713\u25eb\u2318\u05d0\u0394");
    for (qsizetype i = 0; i < before.size(); ++i) {
        const bool anyKnown = std::any_of(after[i].cbegin(), after[i].cend(),
                                          [&known](const QString &f) { return known.contains(f, Qt::CaseInsensitive); });
        // A list with no installed family may stay as it is. Otherwise the first entry must be
        // installed: with Outfit missing and Segoe UI present, a list naming both in that order
        // has to start with Segoe UI.
        QVERIFY2(!anyKnown || known.contains(after[i].first(), Qt::CaseInsensitive), qPrintable(after[i].join(u',')));
        shortened = shortened || after[i] != before[i];
        for (const QChar ch : sample) {
            const auto fontOf = [](const QStringList &families) {
                QFont font;
                font.setFamilies(families);
                font.setPixelSize(13);
                return font;
            };
            // A character no installed font has is drawn as a box, which
            // has no family to compare.
            if (!QFontMetrics(fontOf(before[i])).inFont(ch))
                continue;
            // Lays out the single character and asks its glyph run for the font used. This takes
            // fallback for that character into account, whereas QFontInfo would only tell the
            // family matched for the font as a whole. No glyph run gives an empty name.
            const auto drawnIn = [ch, &fontOf](const QStringList &families) {
                QTextLayout layout(QString(ch), fontOf(families));
                layout.beginLayout();
                layout.createLine();
                layout.endLayout();
                const QList<QGlyphRun> runs = layout.glyphRuns();
                return runs.isEmpty() ? QString() : runs.first().rawFont().familyName();
            };
            QCOMPARE(drawnIn(after[i]), drawnIn(before[i]));
        }
    }
    // This machine lacks some family the theme names first.
    if (!known.contains(QStringLiteral("Outfit"), Qt::CaseInsensitive))
        QVERIFY(shortened);
}

void TestTheme::codeFontIsTheFixedFontQtResolves()
{
    const QString family = ThemeManager::codeFontFamily();
    QVERIFY(!family.isEmpty());
    // The braces matter: with round brackets this line would declare a function with a parameter
    // called family instead of making an object.
    const QFontInfo code{QFont(family)};
    QVERIFY2(code.fixedPitch(), qPrintable(family));
    // Resolving the name must give the same name back, so it is an installed family and not an
    // alias or one that Qt replaces.
    QCOMPARE(code.family(), family);
    const QFontInfo system(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // The platform's fixed font is a fair reference only if it really has a fixed pitch. If not,
    // the checks above are all that is asked.
    if (system.fixedPitch())
        QCOMPARE(family, system.family());
}

// noManagerMeansDark reads the platform with this same paletteIsDark, so a wrong verdict here
// would also upset what the system-mode tests expect.
void TestTheme::paletteDarkness()
{
    QVERIFY(ThemeManager::paletteIsDark(ThemeManager::qtPalette(BrandPalette::dark())));
    QVERIFY(ThemeManager::paletteIsDark(ThemeManager::qtPalette(BrandPalette::vscodeDark())));
    QVERIFY(!ThemeManager::paletteIsDark(ThemeManager::qtPalette(BrandPalette::light())));
    QVERIFY(!ThemeManager::paletteIsDark(ThemeManager::qtPalette(BrandPalette::vscodeLight())));
}

void TestTheme::eyePixmapSizes_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<int>("edge");
    QTest::newRow("ratio 1") << 36 << 1.0 << 36;
    QTest::newRow("ratio 2 doubles the pixels") << 36 << 2.0 << 72;
    // 15 times 1.5 is 22.5, which must become 23 pixels; cutting it off would give 22.
    QTest::newRow("ratio 1.5 rounds the half up") << 15 << 1.5 << 23;
    QTest::newRow("ratio below 1 counts as 1") << 16 << 0.5 << 16;
    QTest::newRow("size 0 gives one pixel") << 0 << 1.0 << 1;
    // The floor of one pixel applies after scaling: -5 times 2 is -10, which becomes 1. Raising
    // the size to 1 before scaling would give 2.
    QTest::newRow("negative size gives one pixel") << -5 << 2.0 << 1;
}

void TestTheme::eyePixmapSizes()
{
    QFETCH(int, size);
    QFETCH(qreal, ratio);
    QFETCH(int, edge);
    const QPixmap pixmap = BrandMark::lineEyePixmap(size, Qt::red, ratio);
    QCOMPARE(pixmap.width(), edge);
    QCOMPARE(pixmap.height(), edge);
    // A ratio below 1 is raised to 1 on the pixmap as well, so the 0.5 row reports 1.0 and keeps
    // its 16 pixels.
    QCOMPARE(pixmap.devicePixelRatio(), qMax(ratio, 1.0));
    // Rows with size 0 or less give a single pixel, which has no separate corner and centre to
    // sample.
    if (size > 0) {
        const QImage image = pixmap.toImage();
        // Only the eye is painted; what lies around it stays transparent, so the mark can be
        // placed on any background.
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
        // The pupil sits at the centre, filled in the colour.
        const QColor centre = image.pixelColor(edge / 2, int(edge * 0.55));
        // The pupil lies a little below the middle, at 0.55 of the height. For an edge of 36 the
        // sample is pixel (18, 19), as 19.8 is cut to 19. The image counts real pixels, so the
        // ratio plays no part.
        QCOMPARE(centre.red(), 255);
        QCOMPARE(centre.alpha(), 255);
    }
}

void TestTheme::penNeverThinnerThanMinimum()
{
    // A 12-pixel eye would get a 0.8 pen; the floor keeps it at 1.2, which
    // covers more pixels of the outline than a thin pen would.
    QImage thin(24, 24, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels. Without this fill the alpha sums below would count
    // whatever was in memory.
    thin.fill(Qt::transparent);
    QPainter p(&thin);
    BrandMark::paintEye(&p, QRectF(0, 0, 12, 12), Qt::black, false);
    p.end();
    QImage reference(24, 24, QImage::Format_ARGB32_Premultiplied);
    reference.fill(Qt::transparent);
    QPainter r(&reference);
    r.setRenderHint(QPainter::Antialiasing);
    r.setPen(QPen(Qt::black, 0.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Rebuilds the pupil ring of a 12-pixel eye: centre at (6, 6.6), which is 0.5 and 0.55 of 12,
    // with radius 1.2, a tenth of 12. The painted eye and this ring can be compared only while
    // those proportions match.
    r.drawEllipse(QRectF(6 - 1.2, 6.6 - 1.2, 2.4, 2.4));
    r.end();
    qint64 inkThin = 0;
    qint64 inkRef = 0;
    // Compare the pupil ring only: same geometry, different pens.
    for (int y = 4; y < 9; ++y) {
        for (int x = 4; x < 9; ++x) {
            inkThin += thin.pixelColor(x, y).alpha();
            inkRef += reference.pixelColor(x, y).alpha();
        }
    }
    QVERIFY2(inkThin > inkRef, qPrintable(QStringLiteral("%1 <= %2").arg(inkThin).arg(inkRef)));
}

// The picture is built from fixed colours and takes no palette, so the values expected here hold
// whatever theme an earlier test left behind.
void TestTheme::appIconHoldsEightSizes()
{
    const QIcon icon = BrandMark::appIcon();
    QCOMPARE(icon.availableSizes().size(), 8);
    // The order counts too: the smallest size comes first and the largest last.
    QCOMPARE(icon.availableSizes().constFirst(), QSize(16, 16));
    QCOMPARE(icon.availableSizes().constLast(), QSize(256, 256));
    QCOMPARE(BrandMark::windowIcon().availableSizes(), icon.availableSizes());
    const QImage big = BrandMark::appIconPixmap(64).toImage();
    QCOMPARE(big.pixelColor(0, 0).alpha(), 0); // the rounded corner
    // Halfway across and 4 pixels down is the tile itself, above the eye. The pupil is sampled at
    // row 35, since 64 times 0.55 is 35.2.
    QCOMPARE(big.pixelColor(32, 4).name(), QStringLiteral("#26251e"));
    QCOMPARE(big.pixelColor(32, 35).name(), QStringLiteral("#f7f7f4")); // the pupil
}

// Lays the marks out side by side for the eye to judge; the only thing checked is that each
// picture gets saved.
void TestTheme::markPictures()
{
    for (const auto &[name, palette] : {std::pair{QStringLiteral("light"), BrandPalette::light()},
                                        std::pair{QStringLiteral("dark"), BrandPalette::dark()}}) {
        const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
        // Seven pictures take 568 pixels and the eight gaps of 8 take 64, so the width is 632. A
        // size added to the list must be added to this sum as well, or the last picture runs off
        // the edge.
        QPixmap sheet(16 + 24 + 32 + 48 + 64 + 128 + 256 + 8 * 8, 256 + 16);
        sheet.fill(palette.background);
        QPainter p(&sheet);
        int x = 8;
        for (int size : sizes) {
            p.drawPixmap(x, 8, BrandMark::lineEyePixmap(size, palette.textStrong, 1.0));
            // Moves past the picture and one gap: 8, then 8 + 16 + 8 = 32, then 64.
            x += size + 8;
        }
        // The painter has to let go of the pixmap before it is saved, and before the pixmap is
        // destroyed.
        p.end();
        QVERIFY(TestShots::savePixmap(sheet, QStringLiteral("theme"), QStringLiteral("mark-eye-") + name));
    }
    QPixmap icons(16 + 24 + 32 + 48 + 64 + 128 + 256 + 8 * 8, 256 + 16);
    // White shows the tile's transparent rounded corners, which the plain eyes above do not have.
    icons.fill(Qt::white);
    QPainter p(&icons);
    int x = 8;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        p.drawPixmap(x, 8, BrandMark::appIconPixmap(size));
        x += size + 8;
    }
    p.end();
    QVERIFY(TestShots::savePixmap(icons, QStringLiteral("theme"), QStringLiteral("mark-app-icon")));
}

void TestTheme::menuBarOverflowIconDrawnInTheTheme_data()
{
    QTest::addColumn<AppSettings::ThemeMode>("mode");
    QTest::newRow("light") << AppSettings::ThemeMode::Light;
    QTest::newRow("dark") << AppSettings::ThemeMode::Dark;
}

// The menu bar's overflow button asks the style for its icon when the bar is
// made, on the way to the first frame: the theme's style draws it in the
// palette's button text colour rather than reading the platform style's file.
void TestTheme::menuBarOverflowIconDrawnInTheTheme()
{
    QFETCH(AppSettings::ThemeMode, mode);
    AppSettings settings;
    settings.setThemeMode(mode);
    ThemeManager theme(&settings);
    // Has to come before the bar is made: the button takes its icon at that moment, so a theme
    // applied later could leave the earlier picture in it.
    theme.applyCurrentTheme();
    QMenuBar bar;
    // Keeps the bar a Qt widget on platforms that would move it into a system menu; the overflow
    // button belongs to the widget.
    bar.setNativeMenuBar(false);
    // The name is one Qt gives its own inner button, so this lookup depends on Qt keeping it.
    auto *button = bar.findChild<QToolButton *>(QStringLiteral("qt_menubar_ext_button"));
    QVERIFY(button);
    // Asked for at ratio 1.0, so the image is 16 by 16 real pixels on any screen scale.
    const QImage image = button->icon().pixmap(QSize(16, 16), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(image.size(), QSize(16, 16));
    const QColor ink = QApplication::palette().color(QPalette::Active, QPalette::ButtonText);
    int inked = 0;
    int strongest = 0;
    QColor at;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            inked += c.alpha() > 0 ? 1 : 0;
            // Antialiased edges carry weak and rounded colours, so the colour is judged at the
            // most opaque pixel, which must be fully opaque.
            if (c.alpha() > strongest) {
                strongest = c.alpha();
                at = c;
            }
        }
    QVERIFY2(inked > 8, "the icon is empty");
    QCOMPARE(strongest, 255);
    // The differences of the three channels are added up; 6 in all leaves room for rounding but
    // not for another colour.
    QVERIFY2(qAbs(at.red() - ink.red()) + qAbs(at.green() - ink.green()) + qAbs(at.blue() - ink.blue()) <= 6,
             qPrintable(at.name() + QStringLiteral(" vs ") + ink.name()));

    // Too narrow for its menus, the bar shows the button.
    for (const char *title : {"File", "Edit", "View", "Help"})
        bar.addMenu(QString::fromLatin1(title));
    bar.resize(110, bar.sizeHint().height());
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    // Waits for the button, as the bar may settle its layout only after the window is exposed.
    QTRY_VERIFY_WITH_TIMEOUT(button->isVisible(), 10000);
    QVERIFY(TestShots::savePixmap(bar.grab(), QStringLiteral("theme"),
                                  QStringLiteral("menubar-overflow-") + QString::fromLatin1(QTest::currentDataTag())));
    settings.setThemeMode(AppSettings::ThemeMode::System);
}

void TestTheme::messageBoxSignsDrawnInTheTheme_data()
{
    QTest::addColumn<AppSettings::ThemeMode>("mode");
    QTest::addColumn<QMessageBox::Icon>("icon");
    QTest::addColumn<bool>("danger");
    const struct {
        const char *name;
        QMessageBox::Icon icon;
        bool danger;
    } kinds[] = {{"question", QMessageBox::Question, false},
                 {"information", QMessageBox::Information, false},
                 {"warning", QMessageBox::Warning, false},
                 {"critical", QMessageBox::Critical, true}};
    // Makes eight rows with tags such as "light, question"; the test turns the tag into a picture
    // name, so tags must stay unique.
    for (const auto mode : {AppSettings::ThemeMode::Light, AppSettings::ThemeMode::Dark}) {
        for (const auto &kind : kinds)
            QTest::addRow("%s, %s", mode == AppSettings::ThemeMode::Light ? "light" : "dark", kind.name)
                << mode << kind.icon << kind.danger;
    }
}

// A question or warning box shows its sign in the theme's accent (danger for
// a failure) with the glyph in the colour drawn on the accent, never the
// platform style's picture.
void TestTheme::messageBoxSignsDrawnInTheTheme()
{
    QFETCH(AppSettings::ThemeMode, mode);
    QFETCH(QMessageBox::Icon, icon);
    QFETCH(bool, danger);
    AppSettings settings;
    settings.setThemeMode(mode);
    ThemeManager theme(&settings);
    theme.applyCurrentTheme();
    const BrandPalette palette = BrandPalette::current();
    // The expected colour is read after the theme is applied, as BrandPalette::current follows the
    // manager in force. Only the critical row uses danger.
    const QColor fill = danger ? palette.danger : palette.accent;
    QMessageBox box(icon, QStringLiteral("Restore Checkpoint"), QStringLiteral("Restore files?"),
                    QMessageBox::Yes | QMessageBox::No);
    const QImage image = box.iconPixmap().toImage().convertToFormat(QImage::Format_ARGB32);
    QVERIFY(!image.isNull());
    // Adds up the channel differences: 4 off in each channel makes 12 and still counts as the same
    // colour, 5 in each makes 15 and does not.
    const auto near = [](const QColor &a, const QColor &b) {
        return qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue()) <= 12;
    };
    int opaque = 0;
    int filled = 0;
    int inked = 0;
    QSet<QRgb> others;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Pixels on the outer edge are blended with transparency and match neither colour, so
            // only nearly opaque ones are counted.
            if (c.alpha() < 250)
                continue;
            ++opaque;
            if (near(c, fill))
                ++filled;
            else if (near(c, palette.onAccent))
                ++inked;
            else
                others.insert(c.rgb());
        }
    }
    // The sign must cover more than an eighth of its square: for 48 by 48 pixels, more than 288 of
    // 2304.
    QVERIFY2(opaque > image.width() * image.height() / 8, "the sign is nearly empty");
    // Over half of the opaque pixels must have the fill colour. The rest is left to the glyph and
    // to the blend between the two.
    QVERIFY2(filled * 2 > opaque, qPrintable(QStringLiteral("%1 of %2 in %3").arg(filled).arg(opaque).arg(fill.name())));
    QVERIFY2(inked > 4, "no glyph on the sign");
    // show returns at once, where exec would wait for an answer that no one gives.
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    // The replacement works on the tag alone: "light, question" is saved as
    // message-box-light-question.
    QVERIFY(TestShots::savePixmap(box.grab(), QStringLiteral("theme"),
                                  QStringLiteral("message-box-") + QString::fromLatin1(QTest::currentDataTag())
                                      .replace(QLatin1String(", "), QLatin1String("-"))));
    settings.setThemeMode(AppSettings::ThemeMode::System);
}


void TestTheme::questionBoxButtonsCarryNoPlatformPictures_data()
{
    QTest::addColumn<AppSettings::ThemeMode>("mode");
    QTest::newRow("light") << AppSettings::ThemeMode::Light;
    QTest::newRow("dark") << AppSettings::ThemeMode::Dark;
}

// A question box's buttons show their words alone, as the window's other
// buttons do: no platform picture (green and red balls, a red cross), from
// the box or from code that asks the style for a dialog button's icon.
void TestTheme::questionBoxButtonsCarryNoPlatformPictures()
{
    QFETCH(AppSettings::ThemeMode, mode);
    AppSettings settings;
    settings.setThemeMode(mode);
    ThemeManager theme(&settings);
    theme.applyCurrentTheme();
    // Fetched only now, because applying a theme can replace the object QApplication::style
    // returns, and a pointer taken earlier could be left dangling.
    QStyle *style = QApplication::style();
    QCOMPARE(style->styleHint(QStyle::SH_DialogButtonBox_ButtonsHaveIcons), 0);
    // Dialog button pictures lie in two separate ranges of QStyle's enum, both ends included here
    // and below. The counter is an int because the enum has no increment, and a failure prints its
    // number.
    for (int which = QStyle::SP_DialogOkButton; which <= int(QStyle::SP_DialogNoButton); ++which)
        QVERIFY2(style->standardIcon(QStyle::StandardPixmap(which)).isNull(), qPrintable(QString::number(which)));
    for (int which = QStyle::SP_DialogYesToAllButton; which <= int(QStyle::SP_RestoreDefaultsButton); ++which)
        QVERIFY2(style->standardIcon(QStyle::StandardPixmap(which)).isNull(), qPrintable(QString::number(which)));
    // Other standard icons still come from the platform style.
    QVERIFY(!style->standardIcon(QStyle::SP_ArrowUp).isNull());
    QMessageBox box(QMessageBox::Question, QStringLiteral("Unsaved changes"), QStringLiteral("Save the file?"),
                    QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel | QMessageBox::Yes | QMessageBox::No);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    const auto buttons = box.buttons();
    // The count comes first, because the loop below would pass on an empty list. The five buttons
    // mix saving, discarding, cancelling and plain answers, which platforms tend to picture
    // differently.
    QCOMPARE(buttons.size(), 5);
    for (QAbstractButton *button : buttons)
        QVERIFY2(button->icon().isNull(), qPrintable(button->text()));
    QVERIFY(TestShots::savePixmap(box.grab(), QStringLiteral("theme"),
                                  QStringLiteral("question-box-buttons-") + QString::fromLatin1(QTest::currentDataTag())));
    settings.setThemeMode(AppSettings::ThemeMode::System);
}

VORLEX_TEST_GUI_MAIN(TestTheme)
#include "tst_theme.moc"
