// The real window while the agent waits on the user: an approval card from a
// real turn, with the rest of the window in the states a user leaves it in.
// Nothing may keep firing or painting while nobody is there.

#include "core/terminal/terminalsession.h"
#include "core/terminal/terminalsessionservice.h"
#include "tests/support/chatjourney.h"
#include "ui/chat/agentlistwidget.h"
#include "ui/chrome/activitybar.h"
#include "ui/chrome/bottompanel.h"

#include <QElapsedTimer>
#include <QHash>
#include <QScrollBar>

#include <sys/resource.h>

using namespace ChatJourney;

namespace {

// Every timer and paint event the application hands out, by receiver.
class IdleEventTally final : public QObject {
public:
    // The filter sits on the application object, so events for objects of the GUI thread pass
    // through eventFilter before their receivers get them. The clock starts first, because
    // eventFilter stamps events with it from the moment it is installed.
    IdleEventTally()
    {
        m_clock.start();
        qApp->installEventFilter(this);
    }
    ~IdleEventTally() override { qApp->removeEventFilter(this); }
    // The clock restarts with the clearing, so the stamps in both lists count from the last reset
    // and belong to one span of watching.
    void reset()
    {
        timers.clear();
        paints.clear();
        m_clock.start();
    }
    // Comes back: three times or more, spread over at least `spanMs`. A
    // burst of one-offs armed together (a language server's request
    // timeouts, whose single shots all go by one name) does not.
    [[nodiscard]] static bool keepsFiring(const QHash<QString, QList<qint64>> &events, qint64 spanMs)
    {
        // With spanMs 1250, ticks at 100, 600, 1100 and 1600 spread over 1500 ms and count; three
        // at 10, 12 and 15 spread over 5 ms and do not; two at 0 and 2400 fail on the number. The
        // size is tested first, which also keeps constFirst from an empty list.
        return std::any_of(events.cbegin(), events.cend(), [spanMs](const QList<qint64> &at) {
            return at.size() > 2 && at.constLast() - at.constFirst() >= spanMs;
        });
    }
    [[nodiscard]] static QString describe(const QHash<QString, QList<qint64>> &events)
    {
        QStringList out;
        // A key exists only through an append in eventFilter, so its list holds at least one stamp
        // and constLast has something to return.
        for (auto it = events.cbegin(); it != events.cend(); ++it)
            out << QStringLiteral("%1 x%2 over %3 ms")
                       .arg(it.key())
                       .arg(it.value().size())
                       .arg(it.value().constLast() - it.value().constFirst());
        // A QHash gives its keys in no fixed order; sorted, the same activity reads the same in
        // the message of two runs.
        out.sort();
        return out.join(QLatin1String("; "));
    }
    // Keyed by the name eventFilter builds, not by object: receivers of one class under the same
    // named ancestor share a list. The values are milliseconds since the last reset, in order of
    // arrival.
    QHash<QString, QList<qint64>> timers;
    QHash<QString, QList<qint64>> paints;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const bool timer = event->type() == QEvent::Timer;
        if (!timer && event->type() != QEvent::Paint)
            return false;
        // The application's services keep timers of their own, of seconds
        // to minutes, whatever the window shows. A single shot of a functor
        // hangs under the application too, whoever armed it: it counts.
        const bool singleShot = qstrcmp(watched->metaObject()->className(), "QSingleShotTimer") == 0;
        // Runs for timers alone; a paint counts whoever owns its receiver. The walk begins at the
        // parent, so a timer held by the application at any depth is dropped, while one whose
        // chain ends at a window or at nothing is counted.
        for (QObject *o = watched->parent(); timer && !singleShot && o; o = o->parent()) {
            if (o == qApp)
                return false;
        }
        // The name is the class and the nearest object name at or above the receiver: an unnamed
        // QTimer under a widget named chatPrompt is tallied as QTimer/chatPrompt, which tells
        // where to look for it.
        QString name = QString::fromLatin1(watched->metaObject()->className());
        for (QObject *o = watched; o; o = o->parent()) {
            if (!o->objectName().isEmpty()) {
                name += QLatin1Char('/') + o->objectName();
                break;
            }
        }
        (timer ? timers : paints)[name].append(m_clock.elapsed());
        // False hands the event on to its receiver: the tally watches without stopping what it
        // measures.
        return false;
    }

private:
    QElapsedTimer m_clock;
};

// User and system time of the whole process, its other threads included, since it started. A
// single value says little; the caller takes the difference of two.
double cpuSecondsNow()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Long enough for the slowest motion of a page (a spinner's tick, a task
// poll, a caret) to show several times.
constexpr int kIdleCountMs = 2500;

} // namespace

// The data rows share one window, and each row opens a chat of its own. What a row changes in the
// window is put back by the guard in the test.
class TestChatIdle final : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        m_journey.start(1400, 900);
        QVERIFY(m_journey.ok());
    }
    void cleanupTestCase() { m_journey.stop(); }
    void init() { Journey::prepareTest(); }
    // Most rows finish with the approval card still up, so the turn they leave open has to be
    // ended here before the next row opens its chat.
    void cleanup() { QVERIFY(Journey::endTurns()); }

    void waitingWindowStandsStill_data();
    void waitingWindowStandsStill();

private:
    // Gives the page with its card shown, or null at the first step that fails, so the caller has
    // one thing to check. The frames in before go into the same stream ahead of the command.
    ChatPage *waitOnShellCard(const QString &title, const QList<QByteArray> &before = {});
    Journey m_journey;
};

ChatPage *TestChatIdle::waitOnShellCard(const QString &title, const QList<QByteArray> &before)
{
    using namespace ModelServiceTest;
    ChatPage *page = m_journey.openChat(title);
    if (!page)
        return nullptr;
    // Read before the send, which opens the next stream: with three opened so far, this turn is
    // number 4.
    const int stream = m_journey.streams() + 1;
    if (m_journey.send(page, QStringLiteral("clean the build")).isEmpty())
        return nullptr;
    if (!before.isEmpty() && !m_journey.feed(stream, before))
        return nullptr;
    if (!m_journey.feed(stream, {exec(1, 2,
                                      shellApprovalArgs(QStringLiteral("rm -rf build"),
                                                        QStringLiteral("Auto-review: shell command requires "
                                                                       "approval before running.")),
                                      QStringLiteral("idle-call"))}))
        return nullptr;
    if (!QTest::qWaitFor([page] { return Journey::cardShown(page); }, 20000))
        return nullptr;
    return page;
}

void TestChatIdle::waitingWindowStandsStill_data()
{
    // The state is both the row's tag and the word the test compares to choose its steps, so a new
    // state needs its branch there as well as its name here.
    QTest::addColumn<QString>("state");
    for (const char *state : {"chat alone", "bottom panel", "terminal beside", "file beside", "agents list",
                              "terminals list", "scrolled up", "minimized", "hidden", "persian", "dark", "thought first", "queued follow-up", "stopped", "denied", "allowed"})
        QTest::newRow(state) << QString::fromLatin1(state);
}

void TestChatIdle::waitingWindowStandsStill()
{
    QFETCH(QString, state);
    AppSettings *settings = app()->settings();
    MainWindow *window = m_journey.window.get();
    // Language and theme are set before the chat opens, so the page is built in them; the states
    // further down need the card to be there first.
    if (state == QLatin1String("persian"))
        Journey::usePersian(true);
    // QVERIFY leaves the function when it fails, so the cleaning up lives in a guard. It puts back
    // what any of the states may have changed, whichever one ran.
    auto restore = qScopeGuard([&] {
        Journey::usePersian(false);
        window->showNormal();
        window->show();
        settings->setBottomPanelVisible(false);
        emit window->findChild<ActivityBar *>()->activityChosen(AppSettings::Activity::Explorer);
        m_journey.editor->joinEditorGroups();
        app()->themeManager()->applyResolvedTheme(ThemeManager::ResolvedTheme::Light);
    });
    if (state == QLatin1String("dark"))
        app()->themeManager()->applyResolvedTheme(ThemeManager::ResolvedTheme::Dark);
    QList<QByteArray> before;
    if (state == QLatin1String("thought first"))
        before = {ModelServiceTest::thinking(QStringLiteral("The build folder is stale; clearing it is safe.")),
                  ModelServiceTest::text(QStringLiteral("I will clear the build folder."))};
    ChatPage *page = waitOnShellCard(QStringLiteral("Idle ") + state, before);
    QVERIFY(page);
    if (state == QLatin1String("bottom panel"))
        settings->setBottomPanelVisible(true);
    if (state == QLatin1String("terminal beside")) {
        QString error;
        TerminalSession *shell = app()->terminalSessions()->createIn(m_journey.root(), &error, 80, 24);
        QVERIFY2(shell, qPrintable(error));
        m_journey.editor->openTerminal(shell->id());
        m_journey.editor->splitEditor(Qt::Horizontal);
    }
    if (state == QLatin1String("file beside")) {
        m_journey.editor->openFile(m_journey.ws(QStringLiteral("README.md")));
        m_journey.editor->splitEditor(Qt::Horizontal);
    }
    auto *activities = window->findChild<ActivityBar *>();
    QVERIFY(activities);
    if (state == QLatin1String("agents list")) {
        emit activities->activityChosen(AppSettings::Activity::Agents);
        QTRY_VERIFY_WITH_TIMEOUT(window->findChild<AgentListWidget *>()
                                     && window->findChild<AgentListWidget *>()->isVisible(),
                                 10000);
    }
    if (state == QLatin1String("terminals list"))
        emit activities->activityChosen(AppSettings::Activity::Terminal);
    if (state == QLatin1String("scrolled up")) {
        auto *view = Journey::transcript(page);
        // Thirty long messages make the transcript taller than its view. The events are handled
        // before the scroll so that the bar has its new range when it is set to the top.
        for (int i = 0; i < 30; ++i)
            view->appendUserMessage(QStringLiteral("line %1 ").arg(i).repeated(20), QString());
        QCoreApplication::processEvents();
        view->verticalScrollBar()->setValue(0);
    }
    if (state == QLatin1String("stopped")) {
        QTest::mouseClick(page->findChild<QPushButton *>(QStringLiteral("chatStopButton")), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([page] { return !page->isBusy(); }, 10000));
        // The call never ran: its row says so and stands still.
        const int row = Journey::rowOfCall(page, QStringLiteral("idle-call"));
        QVERIFY(row >= 0);
        QVERIFY(!Journey::transcript(page)->itemAt(row).running);
    }
    if (state == QLatin1String("denied")) {
        QVERIFY(Journey::reject(page));
        // Refusing opens no stream, so the number of the last one opened is still that of this
        // turn.
        QVERIFY(m_journey.endTurn(page, m_journey.streams(), QStringLiteral("Fine, I left it.")));
    }
    if (state == QLatin1String("allowed")) {
        const int results = m_journey.execResults();
        QVERIFY(Journey::approve(page));
        QVERIFY(m_journey.waitExecResults(results + 1));
        QVERIFY(m_journey.endTurn(page, m_journey.streams()));
    }
    if (state == QLatin1String("queued follow-up")) {
        Journey::queue(page, QStringLiteral("then run the tests"));
        QTRY_VERIFY_WITH_TIMEOUT(page->findChild<QWidget *>(QStringLiteral("chatQueueStrip"))
                                     && page->findChild<QWidget *>(QStringLiteral("chatQueueStrip"))->isVisible(),
                                 10000);
    }
    if (state == QLatin1String("minimized"))
        window->showMinimized();
    if (state == QLatin1String("hidden"))
        window->hide();
    // A caret blinks where the user types; away, the user typed nowhere.
    if (QWidget *focused = QApplication::focusWidget())
        focused->clearFocus();

    // Made once the state stands, so the timers and paints of setting it up are not counted.
    IdleEventTally tally;
    QElapsedTimer clock;
    clock.start();
    // Settled: a second with nothing fired or painted (a language server
    // starting for the problems list answers late).
    int quiet = 0;
    // Two spans of 500 ms in a row must be empty; one event sets the count back to 0. On a timeout
    // the tally still holds the last span, which the message below describes.
    while (quiet < 2 && clock.elapsed() < 10000) {
        tally.reset();
        QTest::qWait(500);
        quiet = tally.timers.isEmpty() && tally.paints.isEmpty() ? quiet + 1 : 0;
    }
    const bool settled = quiet == 2;
    QVERIFY2(settled, qPrintable(QStringLiteral("timers: %1; paints: %2")
                                     .arg(IdleEventTally::describe(tally.timers),
                                          IdleEventTally::describe(tally.paints))));
    tally.reset();
    const double cpuBefore = cpuSecondsNow();
    QElapsedTimer idle;
    idle.start();
    // qWait runs the event loop, so timers and paints are delivered while the time passes; a plain
    // sleep would hold them back and the tally would stay empty.
    while (idle.elapsed() < kIdleCountMs)
        QTest::qWait(100);
    // Logged, not tested. 0.05 seconds of processor time over 2.5 seconds reads as 2.00% of a
    // core.
    qInfo("%s: %.2f%% of a core over %lld ms", qPrintable(state),
          (cpuSecondsNow() - cpuBefore) / (idle.elapsed() / 1000.0) * 100.0, idle.elapsed());
    // Half of the counting time is 1250 ms, so a late one-off or two does not fail the row, while
    // a blinking caret or a poll does.
    QVERIFY2(!IdleEventTally::keepsFiring(tally.timers, kIdleCountMs / 2),
             qPrintable(IdleEventTally::describe(tally.timers)));
    QVERIFY2(!IdleEventTally::keepsFiring(tally.paints, kIdleCountMs / 2),
             qPrintable(IdleEventTally::describe(tally.paints)));
    // A window minimized or hidden has nothing to photograph. The state is copied because replace
    // works in place.
    if (!window->isMinimized() && window->isVisible())
        QVERIFY(m_journey.shot(QStringLiteral("idle-") + QString(state).replace(QLatin1Char(' '), QLatin1Char('-')),
                               app()->themeManager()->resolvedTheme(), QStringLiteral("idle")));
}

VORLEX_TEST_MAIN_WITH(VorlexApp, TestChatIdle)

#include "tst_chatidle.moc"
