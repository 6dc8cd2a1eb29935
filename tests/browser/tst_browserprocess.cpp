/*
 * Exercises the browser engine directly, below the tool calls: how it builds a command line,
 * starts or reuses a browser, attaches to tabs and ends everything it started. Three tests check
 * plain functions and run without Chromium; most of the others start a real browser on a temporary
 * profile of their own. There launchChrome fills browserPid and the tab list, tabByView picks a
 * tab, and evaluate asks its page something to prove that the connection works. Processes are
 * found by the profile they run on, and a test waits until none is left before its temporary
 * directory goes away.
 */
#include "core/browser/browserengine.h"
#include "core/browser/browserlaunchplan.h"

#include "tests/browser/browsertestutil.h"
#include "tests/support/closedstandardstreams.h"
#include "tests/support/testenv.h"

#include <QElapsedTimer>

#include <memory>
#include <QFileInfo>
#include <QProcess>
#include <QtTest/QtTest>

#include <signal.h>

namespace {

QJsonValue evaluate(BrowserAutomation::Engine &engine, TabState *tab, const QString &expression)
{
    // Goes through engine.cdp and not through the tab's own connection, so a tab whose session was
    // closed gets attached again on the way. A failed call ends in an undefined value, which
    // toInt() reads as 0; the numbers the tests expect are therefore never 0.
    const QJsonObject reply = engine.cdp(tab, QStringLiteral("Runtime.evaluate"),
                                         {{QStringLiteral("expression"), expression},
                                          {QStringLiteral("returnByValue"), true}},
                                         10000);
    return cdpResult(reply).value(QStringLiteral("result")).toObject().value(QStringLiteral("value"));
}

} // namespace

class TestBrowserProcess : public QObject {
    Q_OBJECT

private slots:
    void init();
    void launchArguments_data();
    void launchArguments();
    void crtHandleBlockBytes_data();
    void crtHandleBlockBytes();
    void browserTreeKillDecision_data();
    void browserTreeKillDecision();
    void startsReusesAndEndsTheBrowser();
    void newTabIsTheCreatedTarget();
    void closedSessionFailsAtOnceAndTheNextAttachReconnects();
    void unansweringBrowserIsEndedBeforeANewStart();
    void startFailures_data();
    void startFailures();
    void slowStartTimesOutAndIsEndedByTheNextLaunch();
    void foreignPidIsNeverSignalled();
    void helpersOfTheBrowserEndWithIt();
    void startsWithStandardStreamsClosed_data();
    void startsWithStandardStreamsClosed();
    void keepsNothingOnTheStandardNumbers_data();
    void keepsNothingOnTheStandardNumbers();
};

void TestBrowserProcess::init()
{
    // init runs before each test and each data row. The names listed here are those of tests that
    // need no browser; a new one of that kind has to be added, or it is skipped wherever Chromium
    // is missing.
    static const QList<QByteArray> pure{"launchArguments", "crtHandleBlockBytes", "browserTreeKillDecision"};
    if (!FakeChromeDir::haveChromium() && !pure.contains(QByteArray(QTest::currentTestFunction())))
        QSKIP("Chromium is not installed (scripts/deps.sh installs it)");
}

void TestBrowserProcess::launchArguments_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("headed");
    QTest::addColumn<bool>("edge");
    QTest::newRow("chromium headless") << "/usr/bin/chromium" << false << false;
    QTest::newRow("chromium with a window") << "/usr/bin/chromium" << true << false;
    // The name has to be recognised without regard to case, here from a path in the Unix style.
    QTest::newRow("edge in capitals") << "/opt/MSEDGE/msedge" << false << true;
    QTest::newRow("edge install written in capitals")
        << "C:/Program Files (x86)/Microsoft/Edge/Application/MSEDGE.EXE" << false << true;
    QTest::newRow("edge with a window") << "C:/Users/a/AppData/Local/Microsoft/Edge/Application/msedge.exe" << true
                                        << true;
    // Same layout under AppData/Local as the Edge row above, so only the browser's own name may
    // make the difference.
    QTest::newRow("chrome of the user") << "C:/Users/a/AppData/Local/Google/Chrome/Application/chrome.exe" << false
                                        << false;
}

void TestBrowserProcess::launchArguments()
{
    QFETCH(QString, program);
    QFETCH(bool, headed);
    QFETCH(bool, edge);
    // The program is only looked at as text here, so none of the paths in the table has to exist.
    const QStringList args = BrowserAutomation::Engine::launchArguments(program, QStringLiteral("/p"), headed);
    // With the pipe switch the browser talks DevTools over descriptors 3 and 4 it inherits. No
    // port is opened, which the check for remote-debugging-port below holds on to.
    QCOMPARE(args.first(), QStringLiteral("--remote-debugging-pipe"));
    QCOMPARE(args.at(1), QStringLiteral("--user-data-dir=/p"));
    QCOMPARE(args.last(), QStringLiteral("about:blank"));
    QVERIFY(!args.join(QLatin1Char(' ')).contains(QLatin1String("remote-debugging-port")));
    QCOMPARE(args.contains(QStringLiteral("--headless=new")), !headed);
    // A page may not open windows at will.
    QVERIFY(!args.contains(QStringLiteral("--disable-popup-blocking")));
    const QString edgeSwitch = QStringLiteral("--disable-features=msEdgeSidebar,msEdgeUpdate,Translate,MediaRouter");
    // Counted, not just looked for, so that the switch given twice fails as well.
    QCOMPARE(args.count(edgeSwitch), edge ? 1 : 0);
    // indexOf gives -1 for a missing switch. 0 is ruled out too, as the pipe switch holds that
    // place.
    const qsizetype window = args.indexOf(QStringLiteral("--window-size=1280,800"));
    QVERIFY(window > 0);
    if (edge) {
        // Right after the window size, before the headless switches and the page.
        QCOMPARE(args.indexOf(edgeSwitch), window + 1);
        QCOMPARE(args.at(window + 2), headed ? QStringLiteral("about:blank") : QStringLiteral("--headless=new"));
    } else {
        // For other browsers nothing comes between the window size and what follows: the page when
        // there is a window, the headless switch when there is none.
        QCOMPARE(args.at(window + 1), headed ? QStringLiteral("about:blank") : QStringLiteral("--headless=new"));
    }
}

void TestBrowserProcess::crtHandleBlockBytes_data()
{
    // The block is a 4-byte count, then one flag byte per handle, then 8 bytes per handle, low
    // byte first. For n handles that is 4 + 9 * n bytes.
    QTest::addColumn<QList<quint64>>("handles");
    // One letter per handle: d a device, p a pipe.
    QTest::addColumn<QString>("kinds");
    // Empty: only the size is checked.
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<int>("size");
    // Three devices give 41 41 41 and two pipes 09 09, in the order of the handles. 0x1234 is
    // written as 34 12 and six zero bytes. The size is 4 + 9 * 5 = 49.
    QTest::newRow("NUL three times and the two pipe ends")
        << QList<quint64>{0x10, 0x14, 0x18, 0x1234, 0xabcd} << "dddpp"
        << QByteArray("05000000" "4141410909"
                      "1000000000000000" "1400000000000000" "1800000000000000"
                      "3412000000000000" "cdab000000000000")
        << 49;
    // 0x0000000100000002 comes out as 02000000 01000000: cut to 32 bits, the second half would be
    // zeros.
    QTest::newRow("a handle above 32 bits keeps its high half")
        << QList<quint64>{0x0000000100000002ULL} << "p" << QByteArray("01000000" "09" "0200000001000000") << 13;
    QTest::newRow("no descriptors") << QList<quint64>{} << "" << QByteArray("00000000") << 4;
    // 4 + 9 * 7281 = 65533 still fits under 65535, the largest number 16 bits can hold.
    QTest::newRow("the most the 16-bit size holds")
        << QList<quint64>(7281, 7) << QString(7281, QLatin1Char('p')) << QByteArray() << 65533;
    // 4 + 9 * 7282 = 65542 no longer fits. The expected result is an empty block, not one with a
    // size that has wrapped around.
    QTest::newRow("one more than the 16-bit size holds")
        << QList<quint64>(7282, 7) << QString(7282, QLatin1Char('p')) << QByteArray() << 0;
}

void TestBrowserProcess::crtHandleBlockBytes()
{
    QFETCH(QList<quint64>, handles);
    QFETCH(QString, kinds);
    QFETCH(QByteArray, hex);
    QFETCH(int, size);
    std::vector<CrtHandle> entries;
    // handles and kinds are read side by side, so a row needs one letter for each handle. Any
    // letter but p counts as a device.
    for (qsizetype i = 0; i < handles.size(); ++i)
        entries.push_back({handles.at(i), kinds.at(i) == QLatin1Char('p') ? CrtHandleKind::Pipe : CrtHandleKind::Device});
    const std::vector<unsigned char> block = crtHandleBlock(entries);
    QCOMPARE(int(block.size()), size);
    if (!hex.isEmpty())
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(block.data()), qsizetype(block.size())).toHex(), hex);
    // An empty block has no bytes to look at, so the loop must not run for it. The flags start
    // right after the 4-byte count, hence the index 4 + i; 0x09 is open and pipe, 0x41 open and
    // device.
    if (size > 0) {
        // Every flag byte says open, and a pipe or a device.
        for (qsizetype i = 0; i < handles.size(); ++i)
            QCOMPARE(int(block[std::size_t(4 + i)]), kinds.at(i) == QLatin1Char('p') ? 0x09 : 0x41);
    }
}

void TestBrowserProcess::browserTreeKillDecision_data()
{
    QTest::addColumn<bool>("haveProcess");
    QTest::addColumn<bool>("processRuns");
    QTest::addColumn<qint64>("pid");
    QTest::addColumn<QStringList>("taskkill");
    // /T takes the child processes along and /F ends them by force. Only the first row may lead to
    // this command.
    const QStringList kill{"/PID", "4242", "/T", "/F"};
    QTest::newRow("running") << true << true << qint64(4242) << kill;
    // The system may give the number of an ended process to a new one, so a known id alone is no
    // reason to kill.
    QTest::newRow("ended by itself: the id may be another's now") << true << false << qint64(4242) << QStringList();
    QTest::newRow("no process object") << false << false << qint64(4242) << QStringList();
    // A state still saying "running" counts for nothing without the process object it should come
    // from.
    QTest::newRow("no process object, the state left running") << false << true << qint64(4242) << QStringList();
    QTest::newRow("id 0") << true << true << qint64(0) << QStringList();
    QTest::newRow("id 0 and no process: the second shutdown") << false << false << qint64(0) << QStringList();
}

void TestBrowserProcess::browserTreeKillDecision()
{
    QFETCH(bool, haveProcess);
    QFETCH(bool, processRuns);
    QFETCH(qint64, pid);
    QFETCH(QStringList, taskkill);
    QStringList arguments;
    // The list stays empty when the kill is not allowed, so the single comparison below checks the
    // decision and the arguments together.
    if (browserTreeKillAllowed(haveProcess, processRuns, pid)) {
        for (const std::wstring &argument : browserTreeKillArguments(pid))
            arguments << QString::fromStdWString(argument);
    }
    QCOMPARE(arguments, taskkill);
}

void TestBrowserProcess::startsReusesAndEndsTheBrowser()
{
    FakeChromeDir fake;
    BrowserAutomation::Engine engine;
    engine.profileDir = fake.profile();
    QString error;
    QVERIFY2(engine.launchChrome(false, &error), qPrintable(error));
    // Qt keeps these permissions as hex digits: owner, user, group, other. The mask 0x0777 drops
    // the owner digit and keeps the rest, so equality means full access for the user and none for
    // group and others, mode 700.
    QCOMPARE(QFileInfo(fake.profile()).permissions() & 0x0777, QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    QVERIFY(!engine.tabs.empty());
    QCOMPARE(engine.currentViewId, engine.tabs.front()->viewId);
    QVERIFY(engine.tabs.front()->viewId.startsWith(QLatin1String("tab-")));
    // "tab-" and eight more characters, in the form of tab-00000000.
    QCOMPARE(engine.tabs.front()->viewId.size(), 12);
    const qint64 pid = engine.browserPid;
    QVERIFY(pid > 0);

    // An empty view id still gives a tab, while an id that names no tab gives nullptr, as
    // newTabIsTheCreatedTarget checks.
    TabState *tab = engine.tabByView(QString());
    QCOMPARE(evaluate(engine, tab, QStringLiteral("6*7")).toInt(), 42);
    // Kept only to compare addresses later, never to call through: it shows whether the tab still
    // has the very same connection after a refresh.
    WsConn *conn = tab->ws.get();
    const QString view = tab->viewId;

    // A second launch while the browser answers must find it and start nothing, so the process id
    // stays the same.
    QVERIFY(engine.launchChrome(false, &error));
    QCOMPARE(engine.browserPid, pid);
    engine.refreshTabsFromChrome();
    // The tab is looked up again by its id and not through the old pointer, as the refresh may
    // have changed the list.
    QCOMPARE(engine.tabByView(view)->ws.get(), conn);

    engine.shutdown();
    QVERIFY(engine.tabs.empty());
    QVERIFY(engine.currentViewId.isEmpty());
    QCOMPARE(engine.browserPid, 0);
    // shutdown clears the engine's state at once, but the processes may take longer to disappear,
    // so they are waited for separately. The next launch uses the same profile and should not meet
    // the old browser there.
    QTRY_VERIFY_WITH_TIMEOUT(processesOnProfile(fake.profile()).isEmpty(), 15000);

    QVERIFY2(engine.launchChrome(false, &error), qPrintable(error));
    QVERIFY(engine.browserPid != pid);
    engine.shutdown();
    QTRY_VERIFY_WITH_TIMEOUT(processesOnProfile(fake.profile()).isEmpty(), 15000);
}

void TestBrowserProcess::newTabIsTheCreatedTarget()
{
    FakeChromeDir fake;
    BrowserAutomation::Engine engine;
    engine.profileDir = fake.profile();
    QString error;
    QVERIFY2(engine.launchChrome(false, &error), qPrintable(error));
    // Two tabs with different titles, so that a mix-up of view ids shows: each id must lead to its
    // own page, and the tab made last becomes the current one.
    const QString first = engine.createChromeTab(QStringLiteral("data:text/html,<title>one</title>"));
    const QString second = engine.createChromeTab(QStringLiteral("data:text/html,<title>two</title>"));
    QVERIFY(!first.isEmpty() && !second.isEmpty() && first != second);
    QCOMPARE(engine.currentViewId, second);
    // A new tab may still be loading its address when it is first asked.
    QTRY_COMPARE(evaluate(engine, engine.tabByView(second), QStringLiteral("document.title")).toString(),
                 QStringLiteral("two"));
    QTRY_COMPARE(evaluate(engine, engine.tabByView(first), QStringLiteral("document.title")).toString(),
                 QStringLiteral("one"));
    // A view id that names no tab picks none, not the last one.
    QCOMPARE(engine.tabByView(QStringLiteral("tab-00000000")), nullptr);
    engine.shutdown();
    QTRY_VERIFY_WITH_TIMEOUT(processesOnProfile(fake.profile()).isEmpty(), 15000);
}

void TestBrowserProcess::closedSessionFailsAtOnceAndTheNextAttachReconnects()
{
    FakeChromeDir fake;
    BrowserAutomation::Engine engine;
    engine.profileDir = fake.profile();
    QString error;
    QVERIFY2(engine.launchChrome(false, &error), qPrintable(error));
    TabState *tab = engine.tabByView(QString());
    QCOMPARE(evaluate(engine, tab, QStringLiteral("1+1")).toInt(), 2);
    const QString session = tab->ws->sessionId();
    // Sent over the browser's connection, not the tab's: the session is ended from outside while
    // the page itself stays open.
    const QJsonObject detached = engine.browser->send(QStringLiteral("Target.detachFromTarget"),
                                                      {{QStringLiteral("sessionId"), session}}, 10000);
    QVERIFY(!detached.contains(QStringLiteral("error")));
    // The news of the detach is only seen when messages are read, so each try pumps for up to 50
    // ms before looking at open. The outer brackets keep the comma from splitting the macro's
    // argument.
    QTRY_VERIFY_WITH_TIMEOUT((tab->ws->pump(50), !tab->ws->open), 10000);
    QElapsedTimer timer;
    timer.start();
    // Sent straight on the tab's connection, which does not attach again by itself. It must fail
    // at once and not use up the 10 seconds it was given.
    QCOMPARE(cdpError(tab->ws->send(QStringLiteral("Runtime.evaluate"), {}, 10000)),
             QStringLiteral("CDP socket is not connected"));
    QVERIFY(timer.elapsed() < 2000);
    QCOMPARE(evaluate(engine, tab, QStringLiteral("2+2")).toInt(), 4);
    // A new session id shows that the evaluate above attached afresh instead of using the closed
    // session.
    QVERIFY(tab->ws->sessionId() != session);
    engine.shutdown();
    QTRY_VERIFY_WITH_TIMEOUT(processesOnProfile(fake.profile()).isEmpty(), 15000);
}

void TestBrowserProcess::unansweringBrowserIsEndedBeforeANewStart()
{
    FakeChromeDir fake;
    BrowserAutomation::Engine engine;
    engine.profileDir = fake.profile();
    QString error;
    QVERIFY2(engine.launchChrome(false, &error), qPrintable(error));
    const qint64 stuck = engine.browserPid;
    // A failing check must not leave a stopped browser behind: whatever
    // still runs on this test's profile is ended.
    const auto leftovers = qScopeGuard([&fake] {
        for (const qint64 pid : processesOnProfile(fake.profile()))
            ::kill(pid_t(pid), SIGKILL);
    });
    ::kill(pid_t(stuck), SIGSTOP);
    // The stopped process still exists but cannot answer, so this launch may not take it for a
    // browser to reuse. A stopped process does not act on TERM until it is continued; KILL ends it
    // all the same.
    QVERIFY2(engine.launchChrome(false, &error), qPrintable(error));
    QVERIFY(engine.browserPid != stuck);
    // Checked without polling: the old browser has to be gone by the time launchChrome returns,
    // since the new one runs on the same profile.
    QVERIFY(!processesOnProfile(fake.profile()).contains(stuck));
    QCOMPARE(evaluate(engine, engine.tabByView(QString()), QStringLiteral("3")).toInt(), 3);
    engine.shutdown();
    QTRY_VERIFY_WITH_TIMEOUT(processesOnProfile(fake.profile()).isEmpty(), 15000);
}

void TestBrowserProcess::startFailures_data()
{
    // "%1" in the expected error stands for the path of the program, which is only known once the
    // temporary directory exists.
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("onPath");
    QTest::addColumn<QString>("error");
    QTest::newRow("no browser on the path") << QString() << false << "Chrome or Edge was not found.";
    QTest::newRow("browser exits at start") << "exit 3\n" << true << "Failed to launch %1";
    // The file is there and may be run, but the system cannot start it because the interpreter
    // named in its first line is missing. That is a failure of the start itself, where the row
    // above fails after it.
    QTest::newRow("interpreter missing") << "#!/nonexistent/shell\n" << true << "Failed to launch %1";
}

void TestBrowserProcess::startFailures()
{
    QFETCH(QString, script);
    QFETCH(bool, onPath);
    QFETCH(QString, error);
    FakeChromeDir fake;
    if (!onPath) {
        QFile::remove(fake.program());
        // The path is cut down to the one directory whose program was just removed, so a Chromium
        // installed on the machine is not found instead.
        qputenv("PATH", fake.bin().toLocal8Bit());
    } else if (script.startsWith(QLatin1String("#!"))) {
        // Written directly so that the "#!" line is the first in the file. Truncating an existing
        // file keeps its permission to run, and the file is closed at the end of this branch;
        // Linux refuses to run a program still open for writing.
        QFile file(fake.program());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(script.toLocal8Bit());
    } else {
        fake.write(script);
    }
    BrowserAutomation::Engine engine;
    engine.profileDir = fake.profile();
    QString got;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!engine.launchChrome(false, &got));
    QCOMPARE(got, error.contains(QLatin1String("%1")) ? error.arg(fake.program()) : error);
    // A browser that is already gone must be noticed as such, not waited for until the start times
    // out.
    QVERIFY(timer.elapsed() < 7000);
    // A failed start leaves nothing behind: no process id to act on later and no process on the
    // profile.
    QCOMPARE(engine.browserPid, 0);
    QVERIFY(processesOnProfile(fake.profile()).isEmpty());
}

void TestBrowserProcess::slowStartTimesOutAndIsEndedByTheNextLaunch()
{
    // The script uses exec, so Python takes over the process id the engine knows. It also gets the
    // browser's arguments, and with them the profile by which processesOnProfile finds it.
    FakeChromeDir fake;
    // Never answers and shrugs off TERM: only KILL ends it.
    fake.write(QStringLiteral("exec python3 -c 'import signal,time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                              "time.sleep(120)' \"$@\"\n"));
    BrowserAutomation::Engine engine;
    engine.profileDir = fake.profile();
    // It never answers: a shorter wait times out all the same.
    engine.startWaitMs = 4000;
    QString error;
    QVERIFY(!engine.launchChrome(false, &error));
    QCOMPARE(error, QStringLiteral("Timed out waiting for Chrome DevTools on its pipe"));
    // After the time-out the process is still there and its id is kept. That id is what lets the
    // next launch end it.
    const qint64 slow = engine.browserPid;
    QVERIFY(processesOnProfile(fake.profile()).contains(slow));

    fake.useRealChromium();
    // The short wait was meant for the program that never answers; a real browser gets the full
    // time again.
    engine.startWaitMs = BrowserAutomation::Engine::kStartWaitMs;
    QVERIFY2(engine.launchChrome(false, &error), qPrintable(error));
    QVERIFY(engine.browserPid != slow);
    QVERIFY(!processesOnProfile(fake.profile()).contains(slow));
    engine.shutdown();
    QTRY_VERIFY_WITH_TIMEOUT(processesOnProfile(fake.profile()).isEmpty(), 15000);
}

void TestBrowserProcess::foreignPidIsNeverSignalled()
{
    QProcess other;
    other.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    QVERIFY(other.waitForStarted(10000));
    BrowserAutomation::Engine engine;
    // Sets up an id that belongs to a living process which has nothing to do with the launched
    // profile, as if the number had been given out anew. shutdown has to forget the id and leave
    // the process alone.
    engine.browserPid = other.processId();
    engine.launchedProfile = QStringLiteral("/nowhere/profile");
    engine.shutdown();
    QCOMPARE(engine.browserPid, 0);
    QCOMPARE(other.state(), QProcess::Running);
    other.kill();
    other.waitForFinished(10000);
}

// What the browser started runs in its process group; ending the browser
// ends them too, even when the browser itself went first.
void TestBrowserProcess::helpersOfTheBrowserEndWithIt()
{
    FakeChromeDir fake;
    const QString marker = fake.profile(QStringLiteral("helper-marker"));
    // The marker is only an extra argument by which the helper can be found. "; true" keeps bash
    // from replacing itself with sleep, which would lose that argument. The helper goes to the
    // background, then exec puts Chromium in the shell's place, so the helper shares its process
    // group.
    fake.write(QStringLiteral("unset DBUS_SESSION_BUS_ADDRESS\nbash -c 'sleep 300; true' '%1' &\n"
                              "HOME='%2' exec /usr/bin/chromium --no-sandbox \"$@\"\n")
                   .arg(marker, fake.home()));
    // Declared before the engine and after fake, so on any way out it runs once the engine is gone
    // and while the directory's paths can still be asked for.
    const auto leftovers = qScopeGuard([&fake, marker] {
        for (const QString &name : {marker, fake.profile()})
            for (const qint64 pid : processesOnProfile(name))
                ::kill(pid_t(pid), SIGKILL);
    });
    BrowserAutomation::Engine engine;
    engine.profileDir = fake.profile();
    QString error;
    QVERIFY2(engine.launchChrome(false, &error), qPrintable(error));
    // The helper has to be seen running first. Otherwise the last check would also pass if it had
    // never started.
    QTRY_VERIFY_WITH_TIMEOUT(!processesOnProfile(marker).isEmpty(), 10000);
    engine.shutdown();
    QTRY_VERIFY_WITH_TIMEOUT(processesOnProfile(fake.profile()).isEmpty(), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(processesOnProfile(marker).isEmpty(), 15000);
}

void TestBrowserProcess::startsWithStandardStreamsClosed_data()
{
    QTest::addColumn<QList<int>>("closed");
    QTest::newRow("stdout closed") << QList<int>{1};
    QTest::newRow("stdin and stdout closed") << QList<int>{0, 1};
    QTest::newRow("all three closed") << QList<int>{0, 1, 2};
}

// A program started without some of its standard streams: the numbers are
// free for the DevTools socket, and the browser's own /dev/null would go
// over its end before that end is put on 3 and 4.
void TestBrowserProcess::startsWithStandardStreamsClosed()
{
    QFETCH(QList<int>, closed);
    FakeChromeDir fake;
    BrowserAutomation::Engine engine;
    engine.profileDir = fake.profile();
    QString error;
    // Results are stored here and checked only after the block. A failing check writes to the
    // output and returns, neither of which should happen while the streams are closed.
    bool launched = false;
    QStringList socketsKept;
    int answer = 0;
    {
        ClosedStandardStreams streams(closed);
        launched = engine.launchChrome(false, &error);
        // Nothing below writes to this process's output until it is back.
        for (const int fd : streams.putBackFree()) {
            // On Linux the link of an open socket reads like "socket:[12345]", so the text tells a
            // socket from a file or /dev/null.
            const QString link = ClosedStandardStreams::targetOf(fd);
            if (link.contains(QLatin1String("socket:")))
                socketsKept.append(QStringLiteral("%1 -> %2").arg(fd).arg(link));
        }
        // Without a browser there is no tab to ask; the answer then stays 0 and the launched check
        // reports the error first.
        if (launched)
            answer = evaluate(engine, engine.tabByView(QString()), QStringLiteral("6*7")).toInt();
        // Its socket is closed before the rest of the streams are put back.
        engine.shutdown();
    }
    QVERIFY2(launched, qPrintable(error));
    QCOMPARE(answer, 42);
    // Nor do this side's own writes to its streams go to the browser.
    QVERIFY2(socketsKept.isEmpty(), qPrintable(socketsKept.join(QLatin1String(", "))));
    QTRY_VERIFY_WITH_TIMEOUT(processesOnProfile(fake.profile()).isEmpty(), 15000);
}

void TestBrowserProcess::keepsNothingOnTheStandardNumbers_data()
{
    // stdin and stderr are closed one at a time here, as a newly opened descriptor takes the
    // lowest free number.
    QTest::addColumn<QList<int>>("closed");
    QTest::newRow("stdin closed") << QList<int>{0};
    QTest::newRow("stderr closed") << QList<int>{2};
    QTest::newRow("all three closed") << QList<int>{0, 1, 2};
}

// An engine made and launched in a process lacking some of its standard
// streams: nothing it opened (its wake-up, the DevTools socket, files) sits
// where this process's own reads and writes of those streams go.
void TestBrowserProcess::keepsNothingOnTheStandardNumbers()
{
    QFETCH(QList<int>, closed);
    FakeChromeDir fake;
    QString error;
    bool launched = false;
    QStringList kept;
    int answer = 0;
    {
        ClosedStandardStreams streams(closed);
        // Made inside the block, unlike in the test above, so that what the engine opens while it
        // is built also meets the missing streams.
        auto engine = std::make_unique<BrowserAutomation::Engine>();
        engine->profileDir = fake.profile();
        launched = engine->launchChrome(false, &error);
        if (launched)
            answer = evaluate(*engine, engine->tabByView(QString()), QStringLiteral("6*7")).toInt();
        // /dev/null parked on a number is fine: it is what the stream lacks anyway.
        for (const int fd : streams.putBackFree()) {
            const QString link = ClosedStandardStreams::targetOf(fd);
            // Stricter than the socket check of the test above: anything but /dev/null on these
            // numbers counts, be it a socket, a file or the wake-up.
            if (link != QLatin1String("/dev/null"))
                kept.append(QStringLiteral("%1 -> %2").arg(fd).arg(link));
        }
        engine->shutdown();
        // The engine is destroyed while the streams are still closed, so it gives up its
        // descriptors before the real streams take their numbers back.
        engine.reset();
    }
    QVERIFY2(launched, qPrintable(error));
    QCOMPARE(answer, 42);
    QTRY_VERIFY_WITH_TIMEOUT(processesOnProfile(fake.profile()).isEmpty(), 15000);
    QVERIFY2(kept.isEmpty(), qPrintable(kept.join(QLatin1String(", "))));
}

// The class above is declared in a .cpp file with Q_OBJECT, so the code moc generates for it has
// to be included here, after the declaration.
VORLEX_TEST_MAIN(TestBrowserProcess)
#include "tst_browserprocess.moc"
