// The about page as a user meets it: offscreen, real widgets found by their
// object names, clicks by QTest, the real theme manager, locale manager and
// update service (against a stand-in release feed on loopback).

#include "core/settings/appsettings.h"
#include "core/update/updateservice.h"
#include "tests/settings/settingsfixture.h"
#include "tests/support/standinforge.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/settings/aboutpage.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/localemanager.h"
#include "ui/theme/thememanager.h"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {
// Upper limit for the waits below. They end as soon as their condition holds, so a generous value
// costs time only when a test fails.
constexpr int kWaitMs = 15000;

QPushButton *chip(QWidget *page)
{
    return page->findChild<QPushButton *>(QStringLiteral("aboutChip"));
}

// The copy status is the second "aboutCopyStatus" (the first reports updates).
QLabel *copyStatus(QWidget *page)
{
    const QList<QLabel *> labels = page->findChildren<QLabel *>(QStringLiteral("aboutCopyStatus"));
    return labels.size() == 2 ? labels.at(1) : nullptr;
}

// Takes the first of the same two labels. Both helpers go by position, so a change in the order or
// number of labels with this name breaks them; any count but two gives null.
QLabel *updateStatus(QWidget *page)
{
    const QList<QLabel *> labels = page->findChildren<QLabel *>(QStringLiteral("aboutCopyStatus"));
    return labels.size() == 2 ? labels.at(0) : nullptr;
}

// Compares the exact text shown, so after a language change the caller must pass the translated
// text.
QPushButton *buttonWithText(QWidget *page, const QString &text)
{
    for (QPushButton *button : page->findChildren<QPushButton *>())
        if (button->text() == text)
            return button;
    return nullptr;
}

// The update button: the second primary button of the resources card.
QPushButton *updateButton(QWidget *page)
{
    const QList<QPushButton *> primaries = page->findChildren<QPushButton *>(QStringLiteral("primaryButton"));
    return primaries.size() == 2 ? primaries.at(1) : nullptr;
}

// The timer has no name to go by, so it is known by being single-shot with the feedback interval.
// Another timer with both traits could be returned instead.
QTimer *feedbackTimer(QWidget *page)
{
    for (QTimer *timer : page->findChildren<QTimer *>())
        if (timer->isSingleShot() && timer->interval() == AboutPage::kFeedbackMs)
            return timer;
    return nullptr;
}

// Lets the posted layout requests run, so nested layouts take the column's width.
void settle(QWidget *page)
{
    QVERIFY(QTest::qWaitForWindowExposed(page));
    auto *column = page->findChild<QWidget *>(QStringLiteral("aboutColumn"));
    // Waits until the column's centre meets its parent's. In an 800 wide parent, a 680 column sits
    // at x 60, and 60 + 340 equals 400.
    QTRY_COMPARE(column->x() + column->width() / 2, column->parentWidget()->width() / 2);
}

QColor logoPupil(QWidget *page)
{
    const QPixmap pixmap = page->findChild<QLabel *>(QStringLiteral("aboutLogo"))->pixmap();
    const QImage image = pixmap.toImage();
    // Samples half way across and 55% down, so the spot scales with the pixmap: a 100 by 100 image
    // is read at (50, 55).
    return image.pixelColor(image.width() / 2, int(image.height() * 0.55));
}
} // namespace

// Qt Test runs initTestCase() once, and init() and cleanup() around each test, and again for each
// data row. Every test thus starts with new settings, theme and locale objects, and builds its own
// page from services().
class TestAboutPage final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void treeAndTexts();
    void columnWidth_data();
    void columnWidth();
    void stacking_data();
    void stacking();
    void versionCopyFeedback();
    void diagnosticsCopy();
    void languageChangeKeepsCopied();
    void logoFollowsTheTheme();
    void noServices();
    void updateThroughTheFeed();
    void readyWithInstallerGoneChecksAgain();
    void pictures();

private:
    // The theme and locale managers are given a raw pointer to the settings, so the settings are
    // declared first and destroyed last.
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<ThemeManager> m_theme;
    std::unique_ptr<LocaleManager> m_locale;
    UiServices services() const
    {
        // Leaves the update service unset; the tests that need one add it to their copy.
        UiServices s;
        s.settings = m_settings.get();
        s.theme = m_theme.get();
        s.locale = m_locale.get();
        return s;
    }
};

void TestAboutPage::initTestCase()
{
    // These values are for the whole application and must be set before a page is built: the chip,
    // the title, the facts and the diagnostics are checked against them.
    QCoreApplication::setApplicationVersion(QStringLiteral("1.4.0"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Vorlex"));
}

void TestAboutPage::init()
{
    SettingsFixture::fresh();
    m_settings = SettingsFixture::open();
    // Fixes the starting theme, since logoFollowsTheTheme() expects the dark accent before it
    // switches.
    m_settings->setThemeMode(AppSettings::ThemeMode::Dark);
    m_theme = std::make_unique<ThemeManager>(m_settings.get());
    m_theme->applyCurrentTheme();
    m_locale = std::make_unique<LocaleManager>(m_settings.get());
    m_locale->applyCurrentLanguage();
}

void TestAboutPage::cleanup()
{
    // Must come while the locale manager still lives, as it is what applies a language change to
    // the application.
    m_settings->setLanguage(QStringLiteral("en"));
    m_locale.reset();
    m_theme.reset();
    m_settings.reset();
    // The style sheet and the layout direction belong to the application and outlive the test's
    // objects, so a Persian or themed run would otherwise leak into the next test.
    qApp->setStyleSheet(QString());
    QApplication::setLayoutDirection(Qt::LeftToRight);
}

void TestAboutPage::treeAndTexts()
{
    AboutPage page(services());
    QCOMPARE(page.objectName(), QStringLiteral("aboutPage"));
    for (const char *name : {"aboutScroll", "aboutInner", "aboutColumn", "aboutHero", "aboutMarkFrame", "aboutLogo",
                             "aboutKicker", "aboutChip", "aboutMutedChip", "aboutTitle", "aboutTagline", "aboutRule",
                             "aboutFooter"})
        QVERIFY2(page.findChild<QWidget *>(QString::fromLatin1(name)), name);
    QCOMPARE(page.findChildren<QWidget *>(QStringLiteral("aboutTile")).size(), 3);
    QCOMPARE(page.findChildren<QWidget *>(QStringLiteral("aboutCard")).size(), 2);
    QCOMPARE(page.findChildren<QLabel *>(QStringLiteral("aboutFactValue")).size(), 5);
    QCOMPARE(page.findChildren<QPushButton *>(QStringLiteral("ghostButton")).size(), 2);
    QCOMPARE(chip(&page)->text(), QStringLiteral("v1.4.0"));
    QCOMPARE(chip(&page)->toolTip(), QStringLiteral("Copy version"));
    QCOMPARE(page.findChild<QLabel *>(QStringLiteral("aboutTitle"))->text(), QStringLiteral("Vorlex"));
    // The facts are read by position: 0 is the application version, 1 the Qt version and 4 the
    // language. Other tests use index 4 as well.
    const QList<QLabel *> facts = page.findChildren<QLabel *>(QStringLiteral("aboutFactValue"));
    QCOMPARE(facts.at(0)->text(), QStringLiteral("1.4.0"));
    QCOMPARE(facts.at(1)->text(), QString::fromLatin1(qVersion()));
    QCOMPARE(facts.at(4)->text(), QStringLiteral("English"));
    QVERIFY(page.findChild<QLabel *>(QStringLiteral("aboutFooter"))->text().contains(QString::number(QDate::currentDate().year())));
    QVERIFY(AboutPage::qtLicensingUrl().path().endsWith(QLatin1String("/licensing/")));
    // The page is never shown here, so isVisible() would be false for any child. isVisibleTo()
    // asks whether the label would appear if the page were shown.
    QVERIFY(!copyStatus(&page)->isVisibleTo(&page));
    QVERIFY(!updateStatus(&page)->isVisibleTo(&page));
}

void TestAboutPage::columnWidth_data()
{
    QTest::addColumn<int>("pageWidth");
    QTest::addColumn<int>("allowance");
    // The allowance jumps at 600, so one more pixel of page makes the column narrower: 599 - 32 is
    // 567, but 600 - 80 is 520.
    QTest::newRow("599 wide: narrow allowance") << 599 << 32;
    QTest::newRow("600 wide: wide allowance") << 600 << 80;
    QTest::newRow("very narrow: never below 240") << 250 << 32;
    QTest::newRow("very wide: never above 680") << 1400 << 80;
}

void TestAboutPage::columnWidth()
{
    QFETCH(int, pageWidth);
    QFETCH(int, allowance);
    AboutPage page(services());
    // Tall enough that no scroll bar takes from the viewport.
    page.resize(pageWidth, 4000);
    page.show();
    auto *scroll = page.findChild<QScrollArea *>(QStringLiteral("aboutScroll"));
    auto *column = page.findChild<QWidget *>(QStringLiteral("aboutColumn"));
    // The last two rows hit the limits: 250 - 32 is 218 and is raised to 240, while 1400 - 80 is
    // 1320 and is cut to 680.
    const int expected = qBound(240, scroll->viewport()->width() - allowance, 680);
    // Confirms what the sum rests on: no scroll bar or frame takes width from the viewport.
    QCOMPARE(scroll->viewport()->width(), pageWidth);
    QTRY_COMPARE(column->width(), expected);
    // Equal minimum and maximum show that the page fixes the width, and that the layout did not
    // reach it by chance.
    QCOMPARE(column->minimumWidth(), expected);
    QCOMPARE(column->maximumWidth(), expected);
    // The whole column shows: nothing is cut off at either side.
    settle(&page);
    const QRect shown(column->mapTo(scroll->viewport(), QPoint(0, 0)), column->size());
    // At the 240 floor the column no longer follows the viewport, so that row is excused from
    // fitting inside it.
    QVERIFY2(scroll->viewport()->rect().contains(shown) || expected == 240,
             qPrintable(QStringLiteral("%1..%2 of %3").arg(shown.left()).arg(shown.right()).arg(scroll->viewport()->width())));
}

void TestAboutPage::stacking_data()
{
    QTest::addColumn<int>("pageWidth");
    QTest::addColumn<bool>("stacked");
    // 80 pixels of allowance from 600 up: a 639-pixel page has a 559 column.
    QTest::newRow("column 559: stacked") << 639 << true;
    QTest::newRow("column 560: side by side") << 640 << false;
}

void TestAboutPage::stacking()
{
    QFETCH(int, pageWidth);
    QFETCH(bool, stacked);
    AboutPage page(services());
    page.resize(pageWidth, 4000);
    page.show();
    auto *column = page.findChild<QWidget *>(QStringLiteral("aboutColumn"));
    // Both rows lie in the 80 pixel range and between the limits, so the plain difference is the
    // column's width. The direction is read only once this width is in place.
    QTRY_COMPARE(column->width(), pageWidth - 80);
    const auto direction = stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
    QCOMPARE(static_cast<QBoxLayout *>(page.findChild<QWidget *>(QStringLiteral("aboutHero"))->layout())->direction(),
             direction);
    const QList<QWidget *> tiles = page.findChildren<QWidget *>(QStringLiteral("aboutTile"));
    const QList<QWidget *> cards = page.findChildren<QWidget *>(QStringLiteral("aboutCard"));
    // Tiles side by side share one y. The first comparison waits for the layout to move them; the
    // ones after it then read the settled positions.
    QTRY_COMPARE(tiles.at(0)->y() == tiles.at(1)->y(), !stacked);
    QCOMPARE(tiles.at(1)->y() == tiles.at(2)->y(), !stacked);
    QCOMPARE(cards.at(0)->y() == cards.at(1)->y(), !stacked);
    if (stacked)
        QVERIFY(cards.at(1)->y() > cards.at(0)->y());
}

void TestAboutPage::versionCopyFeedback()
{
    AboutPage page(services());
    page.resize(800, 900);
    page.show();
    // Emptied first, so the version found below can only come from this click.
    QApplication::clipboard()->clear();
    QTest::mouseClick(chip(&page), Qt::LeftButton);
    QCOMPARE(chip(&page)->text(), QStringLiteral("Copied"));
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("1.4.0"));
    // Copying the version reports on the chip alone; the status label is kept for the diagnostics.
    QVERIFY(!copyStatus(&page)->isVisible());
    QTimer *timer = feedbackTimer(&page);
    QVERIFY(timer && timer->isActive());
    // A second click before the end starts the 1800 ms again.
    QTRY_VERIFY_WITH_TIMEOUT(timer->remainingTime() < 1500, kWaitMs);
    QTest::mouseClick(chip(&page), Qt::LeftButton);
    // The wait above let the remaining time fall under 1500 ms, so a value over 1600 is possible
    // only if the second click restarted the timer.
    QVERIFY(timer->remainingTime() > 1600);
    QCOMPARE(chip(&page)->text(), QStringLiteral("Copied"));
    QTRY_COMPARE_WITH_TIMEOUT(chip(&page)->text(), QStringLiteral("v1.4.0"), kWaitMs);
}

void TestAboutPage::diagnosticsCopy()
{
    AboutPage page(services());
    page.resize(800, 900);
    page.show();
    // Puts the chip into its copied state first, so the test can see the diagnostics button end
    // it.
    QTest::mouseClick(chip(&page), Qt::LeftButton);
    QCOMPARE(chip(&page)->text(), QStringLiteral("Copied"));
    QPushButton *copy = buttonWithText(&page, QStringLiteral("Copy diagnostics"));
    QVERIFY(copy);
    QTest::mouseClick(copy, Qt::LeftButton);
    // The chip comes back at once; the status speaks for the diagnostics.
    QCOMPARE(chip(&page)->text(), QStringLiteral("v1.4.0"));
    QVERIFY(copyStatus(&page)->isVisible());
    QCOMPARE(copyStatus(&page)->text(), QStringLiteral("Copied to clipboard"));
    const QString text = QApplication::clipboard()->text();
    QCOMPARE(text, page.diagnosticsText());
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Five lines, each with a newline at its end, split into six parts, the last one empty.
    QCOMPARE(lines.size(), 6);
    QVERIFY(lines.last().isEmpty());
    QCOMPARE(lines.at(0), QStringLiteral("Vorlex 1.4.0"));
    QCOMPARE(lines.at(1), QStringLiteral("Qt ") + QString::fromLatin1(qVersion()));
    QCOMPARE(lines.at(2), QStringLiteral("OS: ") + QSysInfo::prettyProductName());
    QCOMPARE(lines.at(3), QStringLiteral("Arch: ") + QSysInfo::currentCpuArchitecture());
    QCOMPARE(lines.at(4), QStringLiteral("Language: English"));
    // The status hides by itself after a while, and the chip must not be changed by that.
    QTRY_VERIFY_WITH_TIMEOUT(!copyStatus(&page)->isVisible(), kWaitMs);
    QCOMPARE(chip(&page)->text(), QStringLiteral("v1.4.0"));
}

void TestAboutPage::languageChangeKeepsCopied()
{
    AboutPage page(services());
    // The page is not connected to the locale manager by itself here, so the test does it.
    // setLanguage() then reaches retranslateUi() before it returns, which is why the next checks
    // need no wait.
    connect(m_locale.get(), &LocaleManager::languageApplied, &page, &AboutPage::retranslateUi);
    page.show();
    QTest::mouseClick(chip(&page), Qt::LeftButton);
    m_settings->setLanguage(QStringLiteral("fa_IR"));
    QCOMPARE(page.findChildren<QLabel *>(QStringLiteral("aboutFactValue")).at(4)->text(), QStringLiteral("فارسی"));
    QVERIFY(page.diagnosticsText().endsWith(QStringLiteral("Language: فارسی\n")));
    // Retranslating sets the texts anew but must leave a running feedback alone: the chip keeps
    // its copied text until the timer ends, then shows the version again.
    QCOMPARE(chip(&page)->text(), QStringLiteral("Copied"));
    QTRY_COMPARE_WITH_TIMEOUT(chip(&page)->text(), QStringLiteral("v1.4.0"), kWaitMs);
    // The page's own texts are Persian now, and the layout runs right to left.
    QCOMPARE(page.findChild<QLabel *>(QStringLiteral("aboutKicker"))->text(), QStringLiteral("درباره"));
    QVERIFY(buttonWithText(&page, QStringLiteral("کپی اطلاعات عیب‌یابی")));
    QCOMPARE(page.layoutDirection(), Qt::RightToLeft);
}

void TestAboutPage::logoFollowsTheTheme()
{
    AboutPage page(services());
    QCOMPARE(logoPupil(&page).name(), QStringLiteral("#ff6a2b"));
    // The same page is kept throughout, so each new colour shows that it redrew its logo on the
    // theme change. The checks do not wait, so the redraw has to happen within setThemeMode().
    m_settings->setThemeMode(AppSettings::ThemeMode::Light);
    QCOMPARE(logoPupil(&page).name(), QStringLiteral("#f54e00"));
    m_settings->setThemeMode(AppSettings::ThemeMode::VsCodeDark);
    QCOMPARE(logoPupil(&page).name(), QStringLiteral("#88c0d0"));
}

void TestAboutPage::noServices()
{
    // With every service null, the page falls back to the dark palette and to the system locale's
    // language name. The update button stays enabled, but a click leaves its text as it was.
    AboutPage page(UiServices{});
    QCOMPARE(logoPupil(&page).name(), BrandPalette::dark().accent.name());
    QCOMPARE(updateButton(&page)->text(), QStringLiteral("Check for updates"));
    QVERIFY(updateButton(&page)->isEnabled());
    QTest::mouseClick(updateButton(&page), Qt::LeftButton);
    QCOMPARE(updateButton(&page)->text(), QStringLiteral("Check for updates"));
    QCOMPARE(page.findChildren<QLabel *>(QStringLiteral("aboutFactValue")).at(4)->text(),
             QLocale::system().nativeLanguageName());
}

void TestAboutPage::updateThroughTheFeed()
{
    StandInForge forge;
    QVERIFY(forge.listen());
    const QByteArray package(64 * 1024, 'p');
    ForgeRelease release;
    release.tag = QStringLiteral("v1.5.0");
    release.id = 1;
    // The checksum line is made from the same bytes that the asset serves, so the notes and the
    // package must be changed together.
    release.body = QStringLiteral("Notes.\n") + StandInForge::sha256Line(package) + QStringLiteral("\n");
    ForgeAsset asset;
    asset.name = QStringLiteral("vorlex_1.5.0_amd64.deb");
    asset.bytes = package;
    release.assets = {asset};
    forge.publish({release});
    // In manual mode the check stops once an update is found, and the download waits for a second
    // click.
    m_settings->setPreference(QStringLiteral("update_mode"), QStringLiteral("manual"));
    UpdateService update(m_settings.get(), nullptr);
    update.setForgeOriginForTesting(forge.origin());
    UiServices s = services();
    // The service is declared before the page, so the page is destroyed first and never holds a
    // dead pointer.
    s.update = &update;
    AboutPage page(s);
    page.show();
    QPushButton *button = updateButton(&page);
    QCOMPARE(button->text(), QStringLiteral("Check for Updates..."));
    QVERIFY(button->isEnabled());

    // Records each state change from before the first click. Downloading may be over between two
    // polls of the button's text, so the test looks for it in this record afterwards.
    QSignalSpy states(&update, &UpdateService::stateChanged);
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(button->text(), QStringLiteral("Checking for Updates..."));
    QVERIFY(!button->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(button->text(), QStringLiteral("Download Update (1.5.0)"), kWaitMs);
    QVERIFY(button->isEnabled());
    QVERIFY(updateStatus(&page)->isVisible());
    QCOMPARE(updateStatus(&page)->text(), QStringLiteral("Update 1.5.0 is available."));

    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(button->text(), QStringLiteral("Restart to Update"), kWaitMs);
    QVERIFY(button->isEnabled());
    QVERIFY(update.canRestartToUpdate());
    bool sawDownloading = false;
    for (const QList<QVariant> &args : std::as_const(states))
        sawDownloading = sawDownloading || args.at(0).value<UpdateService::State>() == UpdateService::Downloading;
    QVERIFY(sawDownloading);
    // One download click must fetch the package exactly once.
    QCOMPARE(forge.assetRequests(), 1);
}

void TestAboutPage::readyWithInstallerGoneChecksAgain()
{
    StandInForge forge;
    QVERIFY(forge.listen());
    const QByteArray package(64 * 1024, 'q');
    ForgeRelease release;
    release.tag = QStringLiteral("v1.6.0");
    release.id = 1;
    release.body = StandInForge::sha256Line(package);
    ForgeAsset asset;
    asset.name = QStringLiteral("vorlex_1.6.0_amd64.deb");
    asset.bytes = package;
    release.assets = {asset};
    forge.publish({release});
    // In auto mode the download follows the check without another click, so a single click leads
    // to the restart text.
    m_settings->setPreference(QStringLiteral("update_mode"), QStringLiteral("auto"));
    UpdateService update(m_settings.get(), nullptr);
    update.setForgeOriginForTesting(forge.origin());
    UiServices s = services();
    s.update = &update;
    AboutPage page(s);
    page.show();
    QPushButton *button = updateButton(&page);
    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(button->text(), QStringLiteral("Restart to Update"), kWaitMs);
    // Removes the downloaded file behind the service's back; canRestartToUpdate() turns false
    // without any new check.
    QVERIFY(QFile::remove(update.downloadedInstallerPath()));
    QVERIFY(!update.canRestartToUpdate());
    // Deleting a file makes nothing call the page, so the button is synced by hand. It still
    // offers the restart and stays enabled, since the click is what finds out.
    page.syncUpdateButton();
    QCOMPARE(button->text(), QStringLiteral("Restart to Update"));
    QVERIFY(button->isEnabled());
    // Counted just before the click, so one more feed request shows that the click began a new
    // check.
    const int feeds = forge.feedRequests();
    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(forge.feedRequests(), feeds + 1, kWaitMs);
}

void TestAboutPage::pictures()
{
    const struct {
        AppSettings::ThemeMode mode;
        const char *name;
    } themes[] = {{AppSettings::ThemeMode::Light, "light"},
                  {AppSettings::ThemeMode::Dark, "dark"},
                  {AppSettings::ThemeMode::VsCodeLight, "vscode-light"},
                  {AppSettings::ThemeMode::VsCodeDark, "vscode-dark"}};
    for (const auto &theme : themes) {
        m_settings->setThemeMode(theme.mode);
        // A new page for each theme, so each picture shows a page built under that theme and not
        // one switched to it.
        AboutPage page(services());
        page.resize(960, 900);
        page.show();
        settle(&page);
        QVERIFY(TestShots::save(&page, QStringLiteral("settings"), QStringLiteral("about-") + QLatin1String(theme.name)));
    }
    // The loop ends on another theme, so dark is set again for the two pictures that follow.
    m_settings->setThemeMode(AppSettings::ThemeMode::Dark);
    {
        AboutPage page(services());
        // Below 600 the allowance is 32, which gives a 448 column. That is under 560, so tiles and
        // cards stack and the page needs the extra height.
        page.resize(480, 1500);
        page.show();
        settle(&page);
        QVERIFY(TestShots::save(&page, QStringLiteral("settings"), QStringLiteral("about-narrow")));
    }
    // The page is built after the switch and so starts out in Persian; cleanup() puts English
    // back.
    m_settings->setLanguage(QStringLiteral("fa_IR"));
    AboutPage page(services());
    page.resize(960, 900);
    page.show();
    settle(&page);
    QVERIFY(TestShots::save(&page, QStringLiteral("settings"), QStringLiteral("about-persian")));
}

// Supplies the main function that runs the class. The moc file is included after it because the
// class with Q_OBJECT is defined in this source file and not in a header.
VORLEX_TEST_GUI_MAIN(TestAboutPage)
#include "tst_aboutpage.moc"
