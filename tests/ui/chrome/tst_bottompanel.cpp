/*
 * Tests BottomPanel, a tab widget with a problems list and three read-only consoles. An appended
 * line takes two paths: the unread count, tab title and signal change at once, while the text
 * waits in a queue until a timer writes it to the console. Checks on counts therefore follow the
 * call directly, and checks on console text use the QTRY macros, which run the event loop. Most
 * tests need a panel on screen from shownPanel, because a hidden panel counts lines as unread even
 * for its current tab.
 */
#include "core/lsp/lsprecords.h"
#include "core/settings/appsettings.h"
#include "tests/settings/settingsfixture.h"
#include "tests/support/testenv.h"
#include "tests/support/testshots.h"
#include "ui/chrome/bottompanel.h"
#include "ui/chrome/problemspanel.h"
#include "ui/theme/thememanager.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTextBlock>
#include <QToolButton>
#include <QtTest/QtTest>

namespace {

const QString kArea = QStringLiteral("bottompanel");

QTabWidget *tabsOf(BottomPanel &panel)
{
    return panel.tabs();
}

QPlainTextEdit *consoleAt(BottomPanel &panel, int index)
{
    // Gives null for a page that is not a text console or an index out of range; the tests ask for
    // 1 to 3, which are Output, Logs and Remote SSH.
    return qobject_cast<QPlainTextEdit *>(tabsOf(panel)->widget(index));
}

QStringList linesOf(const QPlainTextEdit *console)
{
    // Splitting an empty text would give a list with one empty string, which looks like one blank
    // line.
    if (console->document()->isEmpty())
        return {};
    return console->toPlainText().split(QLatin1Char('\n'));
}

LspDiagnostic diag(const QString &abs, const QString &rel, const QString &message, int severity, int line, int column)
{
    LspDiagnostic d;
    d.absolutePath = abs;
    d.relativePath = rel;
    d.message = message;
    d.severity = severity;
    d.line = line;
    d.column = column;
    return d;
}

} // namespace

class TestBottomPanel final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<AppSettings> m_settings;
    // Holds a raw pointer to m_settings, hence the order of the members here and of the resets in
    // cleanup.
    std::unique_ptr<ThemeManager> m_theme;

    // A panel on screen, as the window shows it.
    std::unique_ptr<BottomPanel> shownPanel()
    {
        auto panel = std::make_unique<BottomPanel>();
        panel->resize(700, 260);
        panel->show();
        // QVERIFY contains a plain return and cannot be used in a function with a result, so
        // failure is passed on as null and each caller verifies the pointer.
        if (!QTest::qWaitForWindowExposed(panel.get()))
            return nullptr;
        return panel;
    }

private slots:
    void init()
    {
        QApplication::setLayoutDirection(Qt::LeftToRight);
        SettingsFixture::fresh();
        m_settings = SettingsFixture::open();
        m_theme = std::make_unique<ThemeManager>(m_settings.get());
        m_theme->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
    }

    void cleanup()
    {
        m_theme.reset();
        m_settings.reset();
        QApplication::setLayoutDirection(Qt::LeftToRight);
    }

    void startsOnProblemsWithLimits()
    {
        BottomPanel panel;
        QCOMPARE(panel.objectName(), QStringLiteral("bottomPanel"));
        QCOMPARE(panel.minimumHeight(), 120);
        QTabWidget *tabs = tabsOf(panel);
        QCOMPARE(tabs->count(), 4);
        // The cast is needed because QCOMPARE wants both sides to have the same type.
        QCOMPARE(tabs->currentIndex(), int(BottomPanel::ProblemsTab));
        QCOMPARE(tabs->tabText(0), QStringLiteral("Problems"));
        QCOMPARE(tabs->tabText(1), QStringLiteral("Output"));
        QCOMPARE(tabs->tabText(2), QStringLiteral("Logs"));
        QCOMPARE(tabs->tabText(3), QStringLiteral("Remote SSH"));
        // Each console has its own limit on lines, after which the oldest drop out.
        QCOMPARE(consoleAt(panel, 1)->maximumBlockCount(), 1000);
        QCOMPARE(consoleAt(panel, 2)->maximumBlockCount(), 2000);
        QCOMPARE(consoleAt(panel, 3)->maximumBlockCount(), 4000);
        for (int i = 1; i <= 3; ++i)
            QVERIFY(consoleAt(panel, i)->isReadOnly());
        auto *close = panel.findChild<QToolButton *>(QStringLiteral("bottomCloseButton"));
        QCOMPARE(close->toolTip(), QStringLiteral("Close Panel"));
        QSignalSpy closed(&panel, &BottomPanel::closeRequested);
        close->click();
        QCOMPARE(closed.count(), 1);
    }

    void hiddenPanelCountsCurrentTabUntilShown()
    {
        BottomPanel panel;
        // Output becomes the current tab while the panel is still hidden, so its lines must count
        // as unread although it is in front.
        panel.showOutput();
        QSignalSpy unread(&panel, &BottomPanel::unreadChanged);
        panel.appendOutput(QStringLiteral("one"));
        panel.appendOutput(QStringLiteral("two"));
        panel.appendLog(QStringLiteral("log"));
        // One signal per line, each with the total over the tabs: two for Output and one for Logs
        // make 3.
        QCOMPARE(unread.count(), 3);
        QCOMPARE(unread.last().at(0).toInt(), 3);
        QCOMPARE(tabsOf(panel)->tabText(1), QStringLiteral("Output ·2"));
        QCOMPARE(tabsOf(panel)->tabText(2), QStringLiteral("Logs ·1"));

        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        panel.notifyPanelShown();
        // Showing the panel and notifying it give just one more signal. The total falls from 3 to
        // 1, because only the current tab is read and the Logs line stays unread.
        QCOMPARE(unread.count(), 4);
        QCOMPARE(unread.last().at(0).toInt(), 1);
        QCOMPARE(tabsOf(panel)->tabText(1), QStringLiteral("Output"));
        QCOMPARE(panel.unreadCount(), 1);

        // In view now: no count, no signal.
        panel.appendOutput(QStringLiteral("three"));
        QCOMPARE(unread.count(), 4);
        // The two lines that came while the panel was hidden are there as well, in front of the
        // new one.
        QTRY_COMPARE(linesOf(consoleAt(panel, 1)), (QStringList{"one", "two", "three"}));
    }

    void titleCounts_data()
    {
        QTest::addColumn<int>("lines");
        QTest::addColumn<QString>("title");
        QTest::newRow("one") << 1 << QStringLiteral("Logs ·1");
        QTest::newRow("ninety-nine") << 99 << QStringLiteral("Logs ·99");
        // The title stops at 99 and shows "99+" from 100 on, while unreadCount() keeps the real
        // number. The last row also goes past the 2000 lines that Logs can hold: the count still
        // says 5000, as it counts arrivals and not lines kept.
        QTest::newRow("a hundred") << 100 << QStringLiteral("Logs ·99+");
        QTest::newRow("five thousand") << 5000 << QStringLiteral("Logs ·99+");
    }

    void titleCounts()
    {
        QFETCH(int, lines);
        QFETCH(QString, title);
        BottomPanel panel;
        for (int i = 0; i < lines; ++i)
            panel.appendLog(QStringLiteral("line %1").arg(i));
        // No waiting is needed, since titles do not depend on the timer that writes the text.
        QCOMPARE(tabsOf(panel)->tabText(2), title);
        QCOMPARE(panel.unreadCount(), lines);
        QCOMPARE(tabsOf(panel)->tabText(0), QStringLiteral("Problems"));
    }

    void emptyLineChangesNothing()
    {
        auto panel = shownPanel();
        QVERIFY(panel);
        QSignalSpy unread(panel.get(), &BottomPanel::unreadChanged);
        panel->appendOutput(QString());
        panel->appendRemote(QStringLiteral(""));
        QCOMPARE(unread.count(), 0);
        QCOMPARE(panel->unreadCount(), 0);
        // An idle timer shows that nothing was queued for writing.
        QVERIFY(!panel->findChild<QTimer *>()->isActive());
    }

    // The console sees the lines only as one batch: between the appends and
    // the flush it stays empty, and one flush writes all three in order.
    void threeLinesInOneBatch()
    {
        auto panel = shownPanel();
        QVERIFY(panel);
        panel->showOutput();
        QPlainTextEdit *console = consoleAt(*panel, 1);
        int changes = 0;
        connect(console->document(), &QTextDocument::blockCountChanged, this, [&] { ++changes; });
        QSignalSpy updates(console->document(), &QTextDocument::contentsChanged);
        panel->appendOutput(QStringLiteral("first"));
        panel->appendOutput(QStringLiteral("second"));
        panel->appendOutput(QStringLiteral("third"));
        // No event loop has run since the first append, so the timer could not fire yet and the
        // lines must still be in the queue.
        QVERIFY(console->document()->isEmpty());
        QTRY_COMPARE(linesOf(console), (QStringList{"first", "second", "third"}));
        QTimer *timer = panel->findChild<QTimer *>();
        // The timer has to stop once the queue is written, or an idle panel would wake up every 50
        // ms.
        QVERIFY(!timer->isActive());
        QCOMPARE(timer->interval(), 50);
        // With updates left off, the console would take the text but no longer repaint.
        QVERIFY(console->updatesEnabled());
    }

    void fifteenHundredLinesKeepTheLastThousand()
    {
        auto panel = shownPanel();
        QVERIFY(panel);
        for (int i = 1; i <= 1500; ++i)
            panel->appendOutput(QStringLiteral("line %1").arg(i));
        QPlainTextEdit *console = consoleAt(*panel, 1);
        // This waits only for some text, then all lines are checked at once. That works because
        // one flush writes the whole queue.
        QTRY_VERIFY(!console->document()->isEmpty());
        const QStringList lines = linesOf(console);
        QCOMPARE(lines.size(), 1000);
        QCOMPARE(lines.first(), QStringLiteral("line 501"));
        QCOMPARE(lines.last(), QStringLiteral("line 1500"));
    }

    void switchingTabClearsOnlyNonZero()
    {
        auto panel = shownPanel();
        QVERIFY(panel);
        // Problems is in front, so this line is unread and Remote SSH stands at 1 before the spy
        // starts.
        panel->appendRemote(QStringLiteral("ssh: connected"));
        QSignalSpy unread(panel.get(), &BottomPanel::unreadChanged);
        tabsOf(*panel)->setCurrentIndex(BottomPanel::LogsTab);
        // Logs had nothing unread, so opening it leaves the total at 1 and must stay silent.
        QCOMPARE(unread.count(), 0);
        tabsOf(*panel)->setCurrentIndex(BottomPanel::RemoteTab);
        // Opening the tab that holds the unread line drops the total from 1 to 0, which is worth
        // one signal.
        QCOMPARE(unread.count(), 1);
        QCOMPARE(unread.at(0).at(0).toInt(), 0);
        QCOMPARE(tabsOf(*panel)->tabText(3), QStringLiteral("Remote SSH"));
    }

    void clearAllLeavesProblems()
    {
        auto panel = shownPanel();
        QVERIFY(panel);
        panel->setProblems({diag("/w/a.cpp", "a.cpp", "bad", 1, 3, 4)});
        panel->appendOutput(QStringLiteral("out"));
        // Waits until "out" is written, so that clearAll meets both cases: text already in a
        // console and "queued" still in the queue.
        QTRY_VERIFY(!consoleAt(*panel, 1)->document()->isEmpty());
        panel->appendLog(QStringLiteral("queued"));
        QSignalSpy unread(panel.get(), &BottomPanel::unreadChanged);
        panel->clearAll();
        // Two tabs had one unread line each, yet the clear sends a single signal with the final
        // total.
        QCOMPARE(unread.count(), 1);
        QCOMPARE(unread.at(0).at(0).toInt(), 0);
        QCOMPARE(panel->unreadCount(), 0);
        // Nothing queued comes back after the clear.
        QTest::qWait(0);
        // Once the timer is idle no late flush can follow, so the consoles can be judged.
        QTRY_VERIFY(!panel->findChild<QTimer *>()->isActive());
        for (int i = 1; i <= 3; ++i)
            QVERIFY(consoleAt(*panel, i)->document()->isEmpty());
        QCOMPARE(panel->findChild<QListWidget *>(QStringLiteral("problemsList"))->count(), 1);

        // Nothing unread still announces the zero.
        panel->clearAll();
        QCOMPARE(unread.count(), 2);
    }

    void focusProblems()
    {
        auto panel = shownPanel();
        QVERIFY(panel);
        // A widget has focus only inside the active window, and activation may arrive late, which
        // is why the last check retries.
        panel->activateWindow();
        panel->showOutput();
        panel->focusProblems();
        QCOMPARE(tabsOf(*panel)->currentIndex(), int(BottomPanel::ProblemsTab));
        QTRY_VERIFY(panel->findChild<QListWidget *>(QStringLiteral("problemsList"))->hasFocus());
    }

    void problemsAreHandedOnAndForwarded()
    {
        auto panel = shownPanel();
        QVERIFY(panel);
        panel->setProblemsStatus(QStringLiteral("clangd: ready"));
        panel->setProblems({diag("/w/src/a.cpp", "src/a.cpp", "boom", 1, 12, 7), diag("/w/b.py", "b.py", "m", 2, 1, 1)});
        auto *list = panel->findChild<QListWidget *>(QStringLiteral("problemsList"));
        QCOMPARE(list->count(), 2);
        // Severity 1 reads as "Error". The row shows the relative path and the line but leaves out
        // the column.
        QCOMPARE(list->item(0)->text(), QStringLiteral("Error  src/a.cpp:12  boom"));
        bool statusShown = false;
        // The object name may be shared by several labels, so one match among them is enough.
        for (QLabel *l : panel->findChildren<QLabel *>(QStringLiteral("mutedLabel")))
            statusShown = statusShown || l->text() == QStringLiteral("clangd: ready");
        QVERIFY(statusShown);
        QSignalSpy open(panel.get(), &BottomPanel::openDiagnosticRequested);
        list->setCurrentRow(0);
        QTest::keyClick(list, Qt::Key_Return);
        QCOMPARE(open.count(), 1);
        // Opening hands on the absolute path, not the relative one shown in the row, followed by
        // line and column.
        QCOMPARE(open.at(0), (QList<QVariant>{QStringLiteral("/w/src/a.cpp"), 12, 7}));
    }

    void shots()
    {
        for (const bool dark : {false, true}) {
            m_theme->applyResolvedTheme(dark ? ThemeManager::ResolvedTheme::Dark : ThemeManager::ResolvedTheme::Light);
            auto panel = shownPanel();
            QVERIFY(panel);
            panel->setProblemsStatus(QStringLiteral("clangd: ready · pyright: indexing"));
            panel->setProblems({diag("/w/src/main.cpp", "src/main.cpp", "use of undeclared identifier 'foo'", 1, 12, 5),
                                diag("/w/app.py", "app.py", "\"os\" is not accessed", 4, 1, 8),
                                diag("/w/lib/util.ts", "lib/util.ts", "Parameter 'x' implicitly has an 'any' type.", 2, 30, 14)});
            // The numbers give the picture different titles: 12 lines show as "·12", 140 log lines
            // as "·99+" and one remote line as "·1".
            for (int i = 0; i < 12; ++i)
                panel->appendOutput(QStringLiteral("output %1").arg(i));
            for (int i = 0; i < 140; ++i)
                panel->appendLog(QStringLiteral("log %1").arg(i));
            panel->appendRemote(QStringLiteral("ssh: connected"));
            // The second picture shows the Output console, so its text must have been written by
            // then.
            QTRY_VERIFY(!consoleAt(*panel, 1)->document()->isEmpty());
            const QString suffix = dark ? QStringLiteral("-dark") : QStringLiteral("-light");
            QVERIFY(TestShots::save(panel.get(), kArea, QStringLiteral("problems-unread") + suffix));
            panel->showOutput();
            QVERIFY(TestShots::save(panel.get(), kArea, QStringLiteral("output") + suffix));
        }
    }

    void rightToLeft()
    {
        QApplication::setLayoutDirection(Qt::RightToLeft);
        auto panel = shownPanel();
        QVERIFY(panel);
        panel->setProblems({diag("/w/a.cpp", "a.cpp", "bad", 1, 3, 4)});
        panel->appendLog(QStringLiteral("x"));
        QTabWidget *tabs = tabsOf(*panel);
        QCOMPARE(tabs->layoutDirection(), Qt::RightToLeft);
        // The close button sits in the mirrored corner: the left.
        auto *close = panel->findChild<QToolButton *>(QStringLiteral("bottomCloseButton"));
        // The button position is turned into panel coordinates; with a width of 700 it must lie
        // left of 350. The check retries because the layout may settle later.
        QTRY_VERIFY(close->mapTo(panel.get(), QPoint(0, 0)).x() < panel->width() / 2);
        QVERIFY(TestShots::save(panel.get(), kArea, QStringLiteral("problems-rtl")));
    }
};


// The .moc file included next holds the meta-object code of the test class. It is needed because a
// class with Q_OBJECT is declared in a .cpp file here.
VORLEX_TEST_GUI_MAIN(TestBottomPanel)
#include "tst_bottompanel.moc"
