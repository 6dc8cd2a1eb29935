/*
 * Drives an AuxPanel through its context string and checks the card it shows, the signals of its
 * shortcut buttons and its look in right-to-left layout. Before each test init builds fresh
 * settings and a light theme on top of them, and cleanup takes both down again. The widgets are
 * found by object name or button text, so renaming either in the panel breaks these tests.
 */
#include "core/settings/appsettings.h"
#include "tests/settings/settingsfixture.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/chrome/auxpanel.h"
#include "ui/theme/thememanager.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest/QtTest>

namespace {

const QString kArea = QStringLiteral("auxpanel");

QPushButton *buttonTexted(const QWidget *w, const QString &text)
{
    // Hidden buttons are found too, since findChildren does not look at visibility. The result is
    // null when no text matches, so callers check it before use.
    for (QPushButton *b : w->findChildren<QPushButton *>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

} // namespace

class TestAuxPanel final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<AppSettings> m_settings;
    // Built with a raw pointer to m_settings, so it is declared after it and has to be destroyed
    // before it.
    std::unique_ptr<ThemeManager> m_theme;

private slots:
    void init()
    {
        // The layout direction belongs to the whole application and would otherwise carry over
        // from one test to the next.
        QApplication::setLayoutDirection(Qt::LeftToRight);
        SettingsFixture::fresh();
        m_settings = SettingsFixture::open();
        m_theme = std::make_unique<ThemeManager>(m_settings.get());
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
    }

    void cleanup()
    {
        // The theme goes first, while the settings it was given still exist.
        m_theme.reset();
        m_settings.reset();
        QApplication::setLayoutDirection(Qt::LeftToRight);
    }

    void auxCards_data()
    {
        QTest::addColumn<QString>("context");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("bodyStart");
        QTest::addColumn<bool>("shortcuts");
        QTest::newRow("no tab") << QString() << "Inspector" << "No tab context yet." << true;
        QTest::newRow("agent tab") << "agent:42" << "Agent" << "This tab is one agent conversation." << false;
        // A bare prefix is enough for the agent card: no id has to follow the colon.
        QTest::newRow("bare agent prefix") << "agent:" << "Agent" << "This tab is one agent conversation." << false;
        QTest::newRow("settings") << "settings" << "Settings help" << "Adjust language and theme" << false;
        QTest::newRow("about") << "about" << "About" << "This tab is the product identity sheet" << false;
        QTest::newRow("welcome") << "welcome" << "Getting started" << "Welcome is your home tab." << false;
        QTest::newRow("file tab") << "file:/tmp/x.cpp" << "File editor" << "Edit text files" << false;
        QTest::newRow("terminal tab") << "terminal:t1" << "Terminal" << "This tab is one terminal session." << false;
        // Only the empty context brings the shortcuts. An unknown one falls back to the same
        // Inspector card without them. The names without a colon must match in full and in case,
        // so "Settings" and "welcome2" both fall back.
        QTest::newRow("settings in other case") << "Settings" << "Inspector" << "No tab context yet." << false;
        QTest::newRow("merely begins with welcome") << "welcome2" << "Inspector" << "No tab context yet." << false;
        QTest::newRow("unknown kind") << "browser:1" << "Inspector" << "No tab context yet." << false;
        QTest::newRow("prefix not at start") << " agent:1" << "Inspector" << "No tab context yet." << false;
    }

    void auxCards()
    {
        QFETCH(QString, context);
        QFETCH(QString, title);
        QFETCH(QString, bodyStart);
        QFETCH(bool, shortcuts);
        AuxPanel panel;
        panel.resize(300, 500);
        panel.show();
        // isVisible() below is true only if the panel itself is on screen, so the panel must be
        // shown before the buttons are judged.
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        // Another card is set first, so each row, the empty context included, has to replace old
        // content and not just match the state of a new panel.
        panel.setContext(QStringLiteral("file:/first"));
        panel.setContext(context);
        QCOMPARE(panel.findChild<QLabel *>(QStringLiteral("sidePanelTitle"))->text(), title);
        QVERIFY(panel.findChild<QLabel *>(QStringLiteral("mutedLabel"))->text().startsWith(bodyStart));
        QPushButton *welcome = buttonTexted(&panel, QStringLiteral("Open Welcome tab"));
        // The button must exist in each context; only its visibility changes.
        QVERIFY(welcome);
        QCOMPARE(welcome->isVisible(), shortcuts);
        // The row name becomes the picture name: "no tab" gives "aux-no-tab".
        QString name = QStringLiteral("aux-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
        QVERIFY(TestShots::save(&panel, kArea, name));
    }

    void auxShortcutsEmit_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("signal");
        // SIGNAL() yields the signature as text with the marker that the string form of QSignalSpy
        // expects, which lets a data row name a signal.
        QTest::newRow("welcome") << "Open Welcome tab" << QByteArray(SIGNAL(openWelcomeRequested()));
        QTest::newRow("settings") << "Open Settings tab" << QByteArray(SIGNAL(openSettingsRequested()));
        QTest::newRow("about") << "Open About tab" << QByteArray(SIGNAL(openAboutRequested()));
        QTest::newRow("output") << "Toggle Output panel" << QByteArray(SIGNAL(toggleBottomPanelRequested()));
    }

    void auxShortcutsEmit()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, signal);
        AuxPanel panel;
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QSignalSpy spy(&panel, signal.constData());
        QPushButton *button = buttonTexted(&panel, text);
        QVERIFY(button);
        QCOMPARE(button->objectName(), QStringLiteral("sideActionButton"));
        // A click on a shortcut must not pull the keyboard focus away from where the user was
        // typing.
        QCOMPARE(button->focusPolicy(), Qt::NoFocus);
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(spy.count(), 1);
    }

    void auxRightToLeftAndDark()
    {
        // Direction and dark theme are in place before the panel is built. The direction is put
        // back by cleanup, which also runs when a check fails halfway.
        QApplication::setLayoutDirection(Qt::RightToLeft);
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
        AuxPanel panel;
        panel.resize(300, 400);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QLabel *title = panel.findChild<QLabel *>(QStringLiteral("sidePanelTitle"));
        QCOMPARE(title->layoutDirection(), Qt::RightToLeft);
        QVERIFY(TestShots::save(&panel, kArea, QStringLiteral("aux-inspector-rtl-dark")));
    }
};

VORLEX_TEST_GUI_MAIN(TestAuxPanel)
#include "tst_auxpanel.moc"
