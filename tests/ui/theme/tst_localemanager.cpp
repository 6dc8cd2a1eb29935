/*
 * Checks how LocaleManager turns the language code held in AppSettings into translations, a layout
 * direction and an announcement, and how it replaces a code it does not accept. A test starts a
 * change by calling applyCurrentLanguage or just by storing another code while a manager lives.
 * Layout direction belongs to the whole application, so cleanup resets it along with the stored
 * language.
 */
#include "core/settings/appsettings.h"
#include "tests/support/testenv.h"
#include "ui/chat/chatpage.h"
#include "ui/theme/localemanager.h"

#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

class TestLocaleManager : public QObject {
    Q_OBJECT
private slots:
    void cleanup();
    void storedLanguageIsApplied_data();
    void storedLanguageIsApplied();
    void persianThenEnglishLeavesNoPersian();
    void sameLanguageAgainReloadsAndAnnouncesOnce();
    void names_data();
    void names();
};

// Qt Test runs this after each test function and each data row, failed ones too. The tests'
// managers are gone by then, so the direction is set by hand.
void TestLocaleManager::cleanup()
{
    AppSettings settings;
    settings.setLanguage(QStringLiteral("en"));
    QApplication::setLayoutDirection(Qt::LeftToRight);
}

void TestLocaleManager::storedLanguageIsApplied_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("applied");
    QTest::addColumn<int>("announcements");
    // A code written back to the store runs the change once more, nested.
    QTest::newRow("fa becomes fa_IR") << "fa" << "fa_IR" << 2;
    // Already the accepted form: nothing is written back, so one pass makes one announcement.
    QTest::newRow("fa_IR") << "fa_IR" << "fa_IR" << 1;
    QTest::newRow("other Persian region") << "fa_AF" << "en" << 2;
    // The code is matched with its case: FA_ir does not count as Persian and falls back to en.
    QTest::newRow("fa_IR in other case") << "FA_ir" << "en" << 2;
    QTest::newRow("another language") << "de" << "en" << 2;
    QTest::newRow("empty") << "" << "en" << 2;
}

void TestLocaleManager::storedLanguageIsApplied()
{
    QFETCH(QString, stored);
    QFETCH(QString, applied);
    QFETCH(int, announcements);
    AppSettings settings;
    {
        // The block has to end before applyCurrentLanguage runs. A blocked store would swallow the
        // signal of the write-back, and the rows that expect 2 would see 1.
        const QSignalBlocker quiet(&settings);
        settings.setLanguage(stored);
    }
    LocaleManager locale(&settings);
    QSignalSpy spy(&locale, &LocaleManager::languageApplied);
    locale.applyCurrentLanguage();
    QCOMPARE(spy.count(), announcements);
    // The nested and the outer pass must both report the final code: for "fa" both say fa_IR.
    for (const QList<QVariant> &args : spy)
        QCOMPARE(args.at(0).toString(), applied);
    QCOMPARE(locale.currentLanguage(), applied);
    QCOMPARE(settings.language(), applied);
    QCOMPARE(QApplication::layoutDirection(), applied == QLatin1String("fa_IR") ? Qt::RightToLeft : Qt::LeftToRight);
}

void TestLocaleManager::persianThenEnglishLeavesNoPersian()
{
    AppSettings settings;
    LocaleManager locale(&settings);
    locale.applyCurrentLanguage();

    // No apply call here: storing the code has to reach the manager by itself.
    settings.setLanguage(QStringLiteral("fa_IR"));
    QCOMPARE(QApplication::layoutDirection(), Qt::RightToLeft);
    ChatPage page(UiServices{}, QStringLiteral("c1"));
    auto *allow = page.findChild<QWidget *>(QStringLiteral("permissionCard"))
                      ->findChild<QPushButton *>(QStringLiteral("primaryButton"));
    QCOMPARE(allow->text(), QStringLiteral("اجازه"));
    // Qt's own texts come from its catalogue.
    QVERIFY(QCoreApplication::translate("QPlatformTheme", "Cancel") != QLatin1String("Cancel"));

    settings.setLanguage(QStringLiteral("en"));
    QCOMPARE(QApplication::layoutDirection(), Qt::LeftToRight);
    // Called directly, so the check does not wait for a language event to reach the page.
    page.retranslateUi();
    QCOMPARE(allow->text(), QStringLiteral("Allow"));
    // translate returns the source text when no catalogue has it, so Qt's Persian one must be
    // gone.
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
    QVERIFY(locale.loadTranslator(QStringLiteral("en")));
}

void TestLocaleManager::sameLanguageAgainReloadsAndAnnouncesOnce()
{
    AppSettings settings;
    settings.setLanguage(QStringLiteral("fa_IR"));
    LocaleManager locale(&settings);
    locale.applyCurrentLanguage();
    QSignalSpy spy(&locale, &LocaleManager::languageApplied);
    // The first apply came before the spy, so the one announcement counted belongs to this repeat.
    locale.applyCurrentLanguage();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(QCoreApplication::translate("ChatPage", "Deny"), QStringLiteral("رد"));
}

void TestLocaleManager::names_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("display");
    QTest::addColumn<bool>("rtl");
    QTest::newRow("fa_IR") << "fa_IR" << "فارسی" << true;
    QTest::newRow("fa") << "fa" << "فارسی" << true;
    // Direction and name follow different rules: fa_AF is right-to-left but has no Persian display
    // name.
    QTest::newRow("fa_AF") << "fa_AF" << "English" << true;
    QTest::newRow("en") << "en" << "English" << false;
    QTest::newRow("empty") << "" << "English" << false;
    QTest::newRow("FA") << "FA" << "English" << false;
}

void TestLocaleManager::names()
{
    QFETCH(QString, code);
    QFETCH(QString, display);
    QFETCH(bool, rtl);
    QCOMPARE(LocaleManager::languageDisplayName(code), display);
    QCOMPARE(LocaleManager::isRtlLanguage(code), rtl);
    QCOMPARE(LocaleManager::supportedLanguages(), (QStringList{QStringLiteral("en"), QStringLiteral("fa_IR")}));
}

VORLEX_TEST_GUI_MAIN(TestLocaleManager)
#include "tst_localemanager.moc"
