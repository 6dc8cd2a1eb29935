/*
 * Drives the browser automation singleton through a test access class, and separate Engine objects
 * built on the stack. Work given to blocking() runs on one named thread, which is where the
 * singleton's engine lives, so the tests reach that engine's state by handing in lambdas. The
 * singleton outlives each test, so a test that sets a bus or adds tabs takes them away again at
 * its end. Table tests feed tabs or browser events to a local engine and compare what it picked or
 * recorded. The last tests start helper processes and look at exit codes, leftover processes and
 * folders.
 */
#include "core/browser/browserengine.h"
#include "core/events/eventbus.h"

#include "tests/browser/browseraccess.h"
#include "tests/browser/browsertestutil.h"
#include "tests/support/processes.h"
#include "tests/support/testenv.h"

#include <QSemaphore>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest/QtTest>

namespace {

// The target id is the view id in upper case, "tab-a" giving "TAB-A", so a lookup that mixed up
// the two ids, or ignored letter case, would find a tab where the table in tabByView_data()
// expects none.
std::unique_ptr<TabState> tab(const QString &view, bool locked = false)
{
    auto t = std::make_unique<TabState>();
    t->viewId = view;
    t->targetId = view.toUpper();
    t->locked = locked;
    return t;
}

} // namespace

// Qt Test runs the slots in the order they are declared, and fills a slot's table from the one
// with the same name plus _data. The early tests expect a singleton with no tabs, so a test that
// adds some must shut the service down before it ends.
class TestBrowserService : public QObject {
    Q_OBJECT

private slots:
    void threadRunsFromStartUp();
    void callFromTheCdpThreadRunsInline();
    void callsRunOneAfterAnother();
    void eventsReachTheBus();
    void lockAndSession();
    void tabByView_data();
    void tabByView();
    void fileLoadsSinceTheTopLevelDocument_data();
    void fileLoadsSinceTheTopLevelDocument();
    void screenshotDirFallsBackToTemp();
    void exitEndsTheBrowser();
    void exitWithBusyThreadDoesNotAbort();
    void secondProcessGetsAProfileOfItsOwn();
};

void TestBrowserService::threadRunsFromStartUp()
{
    BrowserAutomation::Impl *d = BrowserAutomationTestAccess::impl();
    QVERIFY(d->thread.isRunning());
    // The name is read inside the call, so it is that of the thread doing the work and not of the
    // one waiting for it.
    const QString name = d->blocking([] { return QThread::currentThread()->objectName(); });
    QCOMPARE(name, QStringLiteral("VorlexBrowserCdp"));
    // A QObject gets its queued slots and timer events on the thread it belongs to, so the engine
    // has to belong to this one.
    QVERIFY(d->engine->thread() == &d->thread);
}

// isLocked() is asked while already on the browser thread. If it queued work there and waited, the
// thread would wait for itself and the test would hang instead of returning.
void TestBrowserService::callFromTheCdpThreadRunsInline()
{
    BrowserAutomation::Impl *d = BrowserAutomationTestAccess::impl();
    const bool locked = d->blocking([] { return BrowserAutomation::instance()->isLocked(); });
    QVERIFY(!locked);
}

void TestBrowserService::callsRunOneAfterAnother()
{
    BrowserAutomation::Impl *d = BrowserAutomationTestAccess::impl();
    QStringList order;
    // Guards the list, so that calls which did overlap would show up as a wrong order and not as a
    // data race.
    QMutex mutex;
    const auto note = [&](const QString &what) {
        QMutexLocker lock(&mutex);
        order.append(what);
    };
    // Both semaphores start at 0: each acquire() waits until the other side has released once.
    QSemaphore entered;
    QSemaphore release;
    QFuture<void> first = QtConcurrent::run([&] {
        d->blocking([&] {
            note(QStringLiteral("first begins"));
            entered.release();
            release.acquire();
            note(QStringLiteral("first ends"));
        });
    });
    // The second call may be asked for only once the first is inside its lambda; otherwise it
    // could be served first and take index 0.
    entered.acquire();
    QFuture<void> second = QtConcurrent::run([&] { d->blocking([&] { note(QStringLiteral("second")); }); });
    // Has to come before the GUI thread's own blocking call. That call queues behind the first
    // one, which is still waiting for this release, so the other way round neither would go on.
    release.release();
    // From the GUI thread too, after both.
    d->blocking([&] { note(QStringLiteral("gui")); });
    // The lambdas hold references to locals of this function, and the list is read below without
    // the mutex, so both pool tasks must be over first.
    first.waitForFinished();
    second.waitForFinished();
    QCOMPARE(order.mid(0, 2), (QStringList{QStringLiteral("first begins"), QStringLiteral("first ends")}));
    // Just the count is checked for the last two entries: the pool may start the second call
    // before or after the GUI thread asks, so either can come third.
    QCOMPARE(order.size(), 4);
}

void TestBrowserService::eventsReachTheBus()
{
    // Lives on this function's stack while the service keeps a pointer to it, hence the
    // setEventBus(nullptr) further down.
    EventBus bus;
    QSignalSpy spy(&bus, &EventBus::eventPublished);
    BrowserAutomation::instance()->setEventBus(&bus);
    BrowserAutomation::Impl *d = BrowserAutomationTestAccess::impl();
    BrowserAutomation::Engine *engine = d->engine;
    d->blocking([engine] {
        engine->publish(QStringLiteral("browser.lock"),
                        {{QStringLiteral("viewId"), QStringLiteral("tab-1")}, {QStringLiteral("locked"), true}});
    });
    // The event is published on the browser thread and may reach the bus after blocking() has
    // returned. The macro keeps the event loop running for up to 10 seconds until one signal is
    // counted.
    QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 10000);
    const BusEvent event = spy.at(0).at(0).value<BusEvent>();
    QCOMPARE(event.type, QStringLiteral("browser.lock"));
    // The published fields name no task, so the event must carry an empty task id.
    QVERIFY(event.taskId.isEmpty());
    // Takes the pointer back before the bus is destroyed. The publish after it has no bus to go to
    // and just has to return; nothing is compared.
    BrowserAutomation::instance()->setEventBus(nullptr);
    d->blocking([engine] { engine->publish(QStringLiteral("browser.lock"), {}); });
}

void TestBrowserService::lockAndSession()
{
    BrowserAutomation *service = BrowserAutomation::instance();
    BrowserAutomation::Impl *d = BrowserAutomationTestAccess::impl();
    BrowserAutomation::Engine *engine = d->engine;
    QVERIFY(!service->isLocked());
    QVERIFY(!service->hasSession());
    // The tabs are put straight into the engine's table, with no browser behind them. This is done
    // on the engine's thread, since a change from the GUI thread could race with work there.
    d->blocking([engine] {
        engine->tabs.push_back(tab(QStringLiteral("tab-a")));
        engine->tabs.push_back(tab(QStringLiteral("tab-b"), true));
    });
    // One locked tab is enough: tab-a is unlocked, tab-b is locked, and the service as a whole
    // counts as locked.
    QVERIFY(service->isLocked());
    QVERIFY(service->hasSession());
    // Empties the table, so the lock goes together with the tab that held it, and later tests find
    // no session.
    service->shutdown();
    QVERIFY(!service->hasSession());
    QVERIFY(!service->isLocked());
}

// The rows fix the order of choice. A given id must match exactly or nothing is found. An empty id
// takes the current tab, then the tab most recently made current, then the last in the table. An
// empty expected string stands for no tab.
void TestBrowserService::tabByView_data()
{
    QTest::addColumn<QStringList>("views");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("madeCurrent"); // tabs made current in turn, before `current` is set
    const QStringList two{QStringLiteral("tab-a"), QStringLiteral("tab-b")};
    QTest::newRow("named tab") << two << "tab-b" << "tab-a" << "tab-a" << QStringList();
    QTest::newRow("unknown id gives none, not the last tab") << two << "tab-a" << "tab-gone" << QString() << QStringList();
    QTest::newRow("id in other letter case gives none") << two << "" << "TAB-A" << QString() << QStringList();
    QTest::newRow("empty id takes the current tab") << two << "tab-a" << "" << "tab-a" << QStringList();
    QTest::newRow("empty id with stale current takes the last") << two << "tab-gone" << "" << "tab-b" << QStringList();
    QTest::newRow("empty id without current takes the last") << two << "" << "" << "tab-b" << QStringList();
    QTest::newRow("empty table") << QStringList() << "" << "" << QString() << QStringList();
    QTest::newRow("empty table, named") << QStringList() << "" << "tab-a" << QString() << QStringList();
    QTest::newRow("empty id with stale current takes the tab current before it")
        << two << "tab-gone" << "" << "tab-a" << QStringList{"tab-a"};
    // Only the latest-first rule gives tab-a here: tab-b is both the last in the table and the
    // first that was made current.
    QTest::newRow("empty id with stale current takes the latest of those current before")
        << two << "tab-gone" << "" << "tab-a" << QStringList{"tab-b", "tab-a"};
    QTest::newRow("a named tab is not steered by those current before")
        << two << "tab-gone" << "tab-b" << "tab-b" << QStringList{"tab-a"};
}

void TestBrowserService::tabByView()
{
    QFETCH(QStringList, views);
    QFETCH(QString, current);
    QFETCH(QString, asked);
    QFETCH(QString, expected);
    BrowserAutomation::Engine engine;
    QFETCH(QStringList, madeCurrent);
    for (const QString &view : views)
        engine.tabs.push_back(tab(view));
    // makeCurrent() leaves a record of earlier tabs. Setting currentViewId directly afterwards
    // keeps that record while the current id may name a tab that is not in the table, such as
    // "tab-gone".
    for (const QString &view : madeCurrent)
        engine.makeCurrent(engine.tabByView(view));
    engine.currentViewId = current;
    TabState *found = engine.tabByView(asked);
    // A null result becomes a null QString, which compares equal to the empty one in the table.
    QCOMPARE(found ? found->viewId : QString(), expected);
}

void TestBrowserService::fileLoadsSinceTheTopLevelDocument_data()
{
    // Events as the browser tells them: "doc <url> [frame]", "load <url>",
    // "nav <url>" (the top-level frame navigated).
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("loads");
    const QString page = QStringLiteral("file:///w/holder.html");
    const QString image = QStringLiteral("file:///outside/red.png");
    // The document request starts the list with the page, the navigation to that same address
    // keeps it, and the image is added: two entries.
    QTest::newRow("image told after the navigation")
        << QStringList{"doc " + page, "nav " + page, "load " + image} << QStringList{page, image};
    QTest::newRow("image told before the navigation")
        << QStringList{"doc " + page, "load " + image, "nav " + page} << QStringList{page, image};
    // The last request comes from frame "child", not the top-level one, so it is added as a third
    // entry instead of starting a new list.
    QTest::newRow("a frame's document keeps the page's list")
        << QStringList{"doc " + page, "load " + image, "nav " + page, "doc file:///w/frame.html child"}
        << QStringList{page, image, "file:///w/frame.html"};
    QTest::newRow("a new file page starts its own")
        << QStringList{"doc " + page, "load " + image, "nav " + page, "doc file:///w/other.html",
                       "nav file:///w/other.html"}
        << QStringList{"file:///w/other.html"};
    QTest::newRow("a page of the web clears it")
        << QStringList{"doc " + page, "load " + image, "nav " + page, "nav https://example.com/"} << QStringList{};
    // The navigation goes to an address other than the document last requested, so the collected
    // entries belong to another page and are dropped.
    QTest::newRow("a file page whose request was not seen clears it")
        << QStringList{"doc " + page, "load " + image, "nav file:///w/unseen.html"} << QStringList{};
}

// What a page the agent did not open loaded from files is kept for the gate
// of the agent's later calls, whatever order the browser tells it in.
void TestBrowserService::fileLoadsSinceTheTopLevelDocument()
{
    QFETCH(QStringList, events);
    QFETCH(QStringList, loads);
    BrowserAutomation::Engine engine;
    TabState state;
    state.targetId = QStringLiteral("main");
    state.ws = std::make_unique<WsConn>(nullptr, QString());
    int n = 0;
    for (const QString &line : std::as_const(events)) {
        const QStringList word = line.split(u' ');
        QJsonObject event;
        if (word.at(0) == QLatin1String("nav")) {
            event = {{"method", "Page.frameNavigated"},
                     {"params", QJsonObject{{"frame", QJsonObject{{"id", "main"}, {"url", word.at(1)}}}}}};
        } else {
            const bool doc = word.at(0) == QLatin1String("doc");
            event = {{"method", "Fetch.requestPaused"},
                     {"params", QJsonObject{{"requestId", QString::number(++n)},
                                            {"request", QJsonObject{{"url", word.at(1)}}},
                                            {"frameId", word.size() > 2 ? word.at(2) : QStringLiteral("main")},
                                            {"resourceType", doc ? "Document" : "Image"}}}};
        }
        // The handler must return true for a paused request and false for a navigation.
        QVERIFY(engine.handleTabEvent(&state, state.ws.get(), event) == (word.at(0) != QLatin1String("nav")));
    }
    QCOMPARE(state.fileLoads, loads);
}

void TestBrowserService::screenshotDirFallsBackToTemp()
{
    BrowserAutomation::Engine engine;
    const QString expected = QStandardPaths::writableLocation(QStandardPaths::TempLocation)
                             + QStringLiteral("/.vorlex/browser-screenshots");
    QCOMPARE(engine.screenshotDir(), expected);
    QVERIFY(QFileInfo(expected).isDir());
    QTemporaryDir root;
    // The root is looked up at each call, so setting it on the same engine moves the folder.
    engine.workspaceRoot = root.path();
    QCOMPARE(engine.screenshotDir(), root.path() + QStringLiteral("/.vorlex/browser-screenshots"));
}

void TestBrowserService::exitEndsTheBrowser()
{
    if (!FakeChromeDir::haveChromium())
        QSKIP("Chromium is not installed (scripts/deps.sh installs it)");
    FakeChromeDir fake;
    // The browser's folder in the temporary folder goes with it when it quits
    // by itself; a browser ended by a signal leaves it there.
    QTemporaryDir temp(TestEnv::root() + QStringLiteral("/exit-tmp-XXXXXX"));
    // Copies the environment so the helper keeps its other variables, and redirects just the
    // temporary folder. The listing at the end then shows what this one browser left, and not
    // files of other programs.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), temp.path());
    QProcess helper;
    helper.setProcessEnvironment(env);
    helper.start(QStringLiteral(BROWSER_EXIT_HELPER), {QStringLiteral("browser"), fake.profile()});
    QVERIFY(helper.waitForFinished(60000));
    const QString out = QString::fromLocal8Bit(helper.readAllStandardOutput());
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper.exitCode(), 0);
    // Shows that a browser did start; without it the checks for vanished processes would pass with
    // nothing having run.
    const qint64 pid = printedPid(out);
    QVERIFY2(pid > 0, qPrintable(out));
    QVERIFY(processGone(pid));
    QTRY_VERIFY_WITH_TIMEOUT(processesOnProfile(fake.profile()).isEmpty(), 15000);
    QCOMPARE(QDir(temp.path()).entryList({QStringLiteral("org.chromium.*")}, QDir::AllEntries | QDir::Hidden),
             QStringList());
}

// The helper exits while its thread is busy. Qt ends the program with a fatal error if a QThread
// object is destroyed while still running, which would show here as CrashExit.
void TestBrowserService::exitWithBusyThreadDoesNotAbort()
{
    QProcess helper;
    helper.start(QStringLiteral(BROWSER_EXIT_HELPER), {QStringLiteral("busy"), QStringLiteral("5000")});
    QVERIFY(helper.waitForFinished(60000));
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper.exitCode(), 0);
}

// Two Vorlex processes on one profile folder: the second one's browser runs
// in a folder of its own inside, removed when it ends.
void TestBrowserService::secondProcessGetsAProfileOfItsOwn()
{
    if (!FakeChromeDir::haveChromium())
        QSKIP("Chromium is not installed (scripts/deps.sh installs it)");
    FakeChromeDir fake;
    BrowserAutomation::Engine first;
    first.profileDir = fake.profile();
    QString error;
    QVERIFY2(first.launchChrome(false, &error), qPrintable(error));
    // Chromium marks a profile in use with this link. The second process must start after it is
    // there, or it could find the profile free. The link's target is not a real file, so exists()
    // would say no; isSymLink() looks at the link itself.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(QDir(fake.profile()).filePath(QStringLiteral("SingletonLock"))).isSymLink(),
                             10000);
    QProcess second;
    second.start(QStringLiteral(BROWSER_EXIT_HELPER), {QStringLiteral("browser"), fake.profile()});
    QVERIFY(second.waitForFinished(60000));
    const QString out = QString::fromLocal8Bit(second.readAllStandardOutput());
    QCOMPARE(second.exitCode(), 0);
    QVERIFY2(printedPid(out) > 0, qPrintable(out));
    QVERIFY(processGone(printedPid(out)));
    QCOMPARE(QDir(fake.profile()).entryList({QStringLiteral("process-*")}, QDir::Dirs), QStringList());
    // The first one's browser was never disturbed.
    TabState *tab = first.tabByView(QString());
    const QJsonObject reply = first.cdp(tab, QStringLiteral("Runtime.evaluate"),
                                        {{QStringLiteral("expression"), QStringLiteral("6*7")}}, 10000);
    // The protocol nests twice: the reply's result holds an object also called "result", whose
    // "value" is the number. 42 shows that the first browser still answers after the second has
    // come and gone.
    QCOMPARE(cdpResult(reply).value(QStringLiteral("result")).toObject().value(QStringLiteral("value")).toInt(), 42);
    // The browser is ended, and its processes waited for, while the profile folder still exists;
    // the folder's owner is destroyed on return.
    first.shutdown();
    QTRY_VERIFY_WITH_TIMEOUT(processesOnProfile(fake.profile()).isEmpty(), 15000);
}

VORLEX_TEST_MAIN(TestBrowserService)
#include "tst_browserservice.moc"
