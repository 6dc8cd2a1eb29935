// Desktop notices: refused where there is no tray (offscreen), and shown
// once on a real X server (Xvfb) with a real system tray (trayer), where a
// click on the notice reports its announcement. The tray side runs in a
// child copy of this program on that display.

#include "core/events/eventbus.h"
#include "core/settings/appsettings.h"
#include "tests/settings/settingsfixture.h"
#include "tests/support/testenv.h"
#include "ui/chrome/notificationhub.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTest>

#include <cstdio>
#include <memory>

namespace {
// Upper limit for one wait, in milliseconds; a wait ends as soon as its condition holds. The
// parent gives the whole child run four of these, 60000 ms.
constexpr int kWaitMs = 15000;

// Qt draws the tray message in a private widget class, so the tip can only be found by its class
// name among the top-level windows. The result is null until a tip is visible. The pointer is
// borrowed: a tip deletes itself once closed, so look it up again for every notice.
QWidget *balloon()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && qstrcmp(w->metaObject()->className(), "QBalloonTip") == 0)
            return w;
    return nullptr;
}

// The child: waits for the tray, raises one product notice, clicks it and
// reports what the hub said; then a system notice, whose click must report nothing.
int childMain(int argc, char **argv)
{
    // Reads the display and the platform plugin from the environment the parent prepared, so this
    // copy runs on the virtual X server.
    QApplication app(argc, argv);
    AppSettings settings;
    // The parent expects "sounds 1" further down, and with this preference off the hub counts no
    // sound.
    settings.setPreference(QStringLiteral("completion_sound"), true);
    settings.setPreference(QStringLiteral("warning_notifications"), true);
    // The hub looks for the tray on its first notice, not when it is made.
    QElapsedTimer waited;
    waited.start();
    // The parent waits only for trayer's process to start, not for it to take over the tray, so
    // the tray can appear late. qWait keeps the event loop running between polls. After the limit
    // the run goes on, and the printed lines show what happened.
    while (!QSystemTrayIcon::isSystemTrayAvailable() && waited.elapsed() < kWaitMs)
        QTest::qWait(50);
    EventBus bus;
    // Settings and bus are borrowed by the hub, so both are declared before it and outlive it.
    NotificationHub hub(&settings, &bus);
    QList<qint64> clicked;
    // Collects every reported id. The list is cleared between notices, so its size always belongs
    // to the latest click.
    QObject::connect(&hub, &NotificationHub::productMessageClicked, &app, [&clicked](qint64 id) { clicked.append(id); });
    // Has to stay ahead of hasTray() and of the first notice: the parent expects 0 icons here,
    // which shows that building the hub creates none.
    std::printf("tray before use %d\n", int(hub.findChildren<QSystemTrayIcon *>().size()));
    std::printf("tray %d\n", hub.hasTray() ? 1 : 0);
    // Title and body carry markup on purpose, to see whether a label would render it. The id 7 is
    // the value the click must bring back.
    const bool shown = hub.notifyProduct(7, QStringLiteral("<b>New</b> model"),
                                         QStringLiteral("<img src=\"file:///etc/hostname\"> Try it today."));
    std::printf("shown %d\n", shown ? 1 : 0);
    QWidget *tip = nullptr;
    // The predicate stores the tip as it finds it, so the pointer is valid when the wait succeeds.
    // Exit code 3 means the product notice never appeared and 4 means the system notice did not.
    if (!QTest::qWaitFor([&tip] { return (tip = balloon()) != nullptr; }, kWaitMs))
        return 3;
    // Announcement text from the backend shows as its characters.
    bool plain = true;
    // A label without text, such as one holding only an icon, is skipped. QLabel guesses the
    // format by default and would treat "<b>New</b> model" as rich text, so every label with text
    // must be set to PlainText.
    for (QLabel *label : tip->findChildren<QLabel *>())
        plain = plain && (label->text().isEmpty() || label->textFormat() == Qt::PlainText);
    std::printf("plain %d\n", plain ? 1 : 0);
    // The centre keeps clear of the tip's close button in the corner. The click closes the tip, so
    // the pointer must not be used again until balloon() has set it anew.
    QTest::mouseClick(tip, Qt::LeftButton, {}, tip->rect().center());
    (void)QTest::qWaitFor([&clicked] { return !clicked.isEmpty(); }, kWaitMs);
    // The wait's result is dropped because a timeout shows up here as "none", which fails the
    // parent's comparison.
    std::printf("clicked %s\n", clicked.isEmpty() ? "none" : qPrintable(QString::number(clicked.first())));

    // Forget id 7, or the count after the system notice would start at 1.
    clicked.clear();
    hub.notifySystem(QStringLiteral("Vorlex"), QStringLiteral("Vorlex is up to date."));
    // The first tip was closed by its click and is no longer visible, so whatever balloon() finds
    // now is the system notice.
    if (!QTest::qWaitFor([&tip] { return (tip = balloon()) != nullptr; }, kWaitMs))
        return 4;
    QTest::mouseClick(tip, Qt::LeftButton, {}, tip->rect().center());
    // Nothing can signal that no report came, so the loop runs for a fixed time in which a wrong
    // one could still arrive.
    QTest::qWait(200);
    std::printf("after system notice %d\n", int(clicked.size()));

    // A finished run beeps, then says so; with no summary the title repeats.
    const auto balloonText = [] {
        // Joins the texts of the visible tip with a bar, title first, for example "Vorlex
        // warning|task.failed". With no tip on screen the result is empty, so a wait on it simply
        // keeps polling.
        QStringList texts;
        if (QWidget *shown = balloon())
            for (QLabel *label : shown->findChildren<QLabel *>())
                if (!label->text().isEmpty())
                    texts << label->text();
        return texts.join(QLatin1Char('|'));
    };
    // Start and completion carry the same task id, so the run is closed again and the line below
    // reads "running 0".
    bus.publish(QStringLiteral("agent.started"), QStringLiteral("t1"), {});
    bus.publish(QStringLiteral("agent.completed"), QStringLiteral("t1"), {});
    (void)QTest::qWaitFor([&balloonText] { return balloonText().contains(QLatin1String("Agent finished")); }, kWaitMs);
    std::printf("finished %s sounds %d running %d\n", qPrintable(balloonText()), hub.soundsPlayed(),
                hub.agentRunning() ? 1 : 0);
    // The "Agent finished" tip may still be on screen, so the next wait looks for the new text and
    // not just for any tip.
    bus.publish(QStringLiteral("task.failed"), QStringLiteral("t2"), {});
    (void)QTest::qWaitFor([&balloonText] { return balloonText().contains(QLatin1String("task.failed")); }, kWaitMs);
    std::printf("warning %s\n", qPrintable(balloonText()));
    // Stdout is a pipe here and fully buffered. Flushing now gets every line out before the hub
    // and the application are torn down.
    std::fflush(stdout);
    return 0;
}

// A started helper, ended by its own pid when the test ends.
struct Helper {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    ~Helper()
    {
        // A failed QVERIFY returns from the test at once, so cleanup has to live in this
        // destructor. The process is first asked to end and gets five seconds; only then is it
        // killed. The last wait keeps QProcess from being destroyed while its process is still
        // running.
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(5000)) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }
};
} // namespace

// Apart from the last test, everything runs in this process without a tray and checks choices,
// refusals and counts directly. The last test starts real helpers and compares the printed lines
// of childMain(). No state is kept in members, so each test builds its own hub.
class TestNotificationHub final : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        // Qt Test calls init() before every data row too, so a preference set in one row can't
        // reach the next.
        SettingsFixture::fresh();
    }

    void completionSoundChoice_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("isFile");
        // The enum travels as an int, so it needs no registration as a Qt metatype.
        QTest::addColumn<int>("sound");
        using S = NotificationHub::CompletionSound;
        QTest::newRow("on, no path: the beep") << true << "" << false << int(S::Beep);
        // Whether the file exists is passed in as a flag, so the rows need no real files and the
        // paths may be made up.
        QTest::newRow("on, a missing file: the beep") << true << "C:/gone.wav" << false << int(S::Beep);
        QTest::newRow("on, an existing file: the file") << true << "C:/chime.wav" << true << int(S::File);
        QTest::newRow("off: nothing, whatever the path") << false << "C:/chime.wav" << true << int(S::None);
        QTest::newRow("off without a path: nothing") << false << "" << false << int(S::None);
        // The path must not be trimmed before use, because a trailing blank can be part of a real
        // file name.
        QTest::newRow("on, a file whose name ends in a blank: the file") << true << "C:/chime.wav " << true << int(S::File);
        // Blanks alone count as no path, even though the row claims the file exists.
        QTest::newRow("on, a path of blanks: the beep") << true << "   " << true << int(S::Beep);
    }
    void completionSoundChoice()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, path);
        QFETCH(bool, isFile);
        QFETCH(int, sound);
        QCOMPARE(int(NotificationHub::completionSoundFor(enabled, path, isFile)), sound);
    }

    void awakeExecutionStates_data()
    {
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("haveSettings");
        QTest::addColumn<bool>("keepAwake");
        // Unsigned because 0x80000000 is 2147483648, one more than a 32-bit signed int can hold.
        QTest::addColumn<quint32>("state");
        // The only row where all three conditions hold. Its value is 0x80000000 with the two
        // lowest bits added; each row below fails one condition and keeps just the top bit.
        QTest::newRow("running with the preference on: the request")
            << true << true << true << quint32(0x80000003);
        QTest::newRow("running with the preference off: cleared") << true << true << false << quint32(0x80000000);
        QTest::newRow("stopped: cleared") << false << true << true << quint32(0x80000000);
        // Without a settings store the preference argument is ignored, although it says true here.
        QTest::newRow("no settings store: cleared") << true << false << true << quint32(0x80000000);
    }
    void awakeExecutionStates()
    {
        QFETCH(bool, running);
        QFETCH(bool, haveSettings);
        QFETCH(bool, keepAwake);
        QFETCH(quint32, state);
        QCOMPARE(NotificationHub::awakeExecutionState(running, haveSettings, keepAwake), state);
    }

    void refusedOffscreen_data()
    {
        QTest::addColumn<qint64>("id");
        QTest::addColumn<bool>("announcements");
        QTest::newRow("no tray") << qint64(5) << true;
        QTest::newRow("id 0") << qint64(0) << true;
        QTest::newRow("announcements off") << qint64(5) << false;
    }
    void refusedOffscreen()
    {
        QFETCH(qint64, id);
        QFETCH(bool, announcements);
        auto settings = SettingsFixture::open();
        settings->setPreference(QStringLiteral("product_announcements"), announcements);
        NotificationHub hub(settings.get());
        QVERIFY(!hub.notifyProduct(id, QStringLiteral("t"), QStringLiteral("b")));
        hub.notifySystem(QStringLiteral("t"), QString());
        hub.notifyWarning(QStringLiteral("t"), QString());
        // None of the refused calls may leave an icon object behind in the hub.
        QVERIFY(!hub.findChild<QSystemTrayIcon *>());
        // A hub without settings has to refuse as well, and must cope with the null pointer.
        NotificationHub bare(nullptr);
        QVERIFY(!bare.notifyProduct(5, QStringLiteral("t"), QString()));
    }

    // Notices depend on a tray while the sound depends only on its preference, so the two are
    // checked side by side on one hub.
    void gatesWithoutATray()
    {
        auto settings = SettingsFixture::open();
        settings->setPreference(QStringLiteral("product_announcements"), true);
        settings->setPreference(QStringLiteral("completion_sound"), true);
        NotificationHub hub(settings.get());
        QVERIFY(!hub.hasTray());
        QVERIFY(!hub.notifyProduct(9, QStringLiteral("t"), QStringLiteral("b")));
        // No tray: the id is never set, and the sound still sounds.
        QCOMPARE(hub.lastProductMessageId(), qint64(0));
        hub.playCompletionSound();
        QCOMPARE(hub.soundsPlayed(), 1);
        // The same hub must notice the change, so the preference has to be read at each play and
        // not remembered. The count therefore goes 0, 1, 1.
        settings->setPreference(QStringLiteral("completion_sound"), false);
        hub.playCompletionSound();
        QCOMPARE(hub.soundsPlayed(), 1);
        NotificationHub bare(nullptr);
        bare.playCompletionSound();
        // No settings store means no sound, unlike a store with the preference on.
        QCOMPARE(bare.soundsPlayed(), 0);
        bare.setAgentRunning(true);
        QVERIFY(bare.agentRunning());
    }

    void agentRuns_data()
    {
        // Events as "type:task", and whether a run is still going after them.
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<bool>("running");
        QTest::addColumn<int>("sounds");
        QTest::newRow("one run started") << QStringList{"agent.started:a"} << true << 0;
        QTest::newRow("one run completed") << QStringList{"agent.started:a", "agent.completed:a"} << false << 1;
        QTest::newRow("one run cancelled") << QStringList{"agent.started:a", "agent.cancelled:a"} << false << 0;
        QTest::newRow("a failed run ends too") << QStringList{"agent.started:a", "agent.failed:a"} << false << 0;
        // Runs are told apart by task: a and b start, a completes, b is left, so the hub still
        // reports running, with one sound for a.
        QTest::newRow("first of two overlapping runs ends")
            << QStringList{"agent.started:a", "agent.started:b", "agent.completed:a"} << true << 1;
        QTest::newRow("first of two fails, the other runs on")
            << QStringList{"agent.started:a", "agent.started:b", "agent.failed:b"} << true << 0;
        QTest::newRow("both overlapping runs end")
            << QStringList{"agent.started:a", "agent.started:b", "agent.cancelled:b", "agent.completed:a"} << false << 1;
        // task.failed carries the task id of the live run, yet only agent events may end it.
        QTest::newRow("other failures leave the run alone")
            << QStringList{"agent.started:a", "task.failed:a", "shell.failed:x"} << true << 0;
        // The sound follows the completed event itself: "zz" was never started, still one sound is
        // counted, and run a stays open.
        QTest::newRow("an end of an unknown run keeps the known one")
            << QStringList{"agent.started:a", "agent.completed:zz"} << true << 1;
        // Neither a different case nor a longer type that begins with "agent.started" may open a
        // run.
        QTest::newRow("types compared exactly") << QStringList{"Agent.Started:a", "agent.started.x:b"} << false << 0;
    }
    void agentRuns()
    {
        QFETCH(QStringList, events);
        QFETCH(bool, running);
        QFETCH(int, sounds);
        auto settings = SettingsFixture::open();
        settings->setPreference(QStringLiteral("completion_sound"), true);
        EventBus bus;
        NotificationHub hub(settings.get(), &bus);
        for (const QString &e : events) {
            // Splits at the first colon: in "agent.started:a" it sits at index 13, which gives the
            // type "agent.started" and the task "a".
            const qsizetype colon = e.indexOf(QLatin1Char(':'));
            bus.publish(e.left(colon), e.mid(colon + 1), {});
        }
        // Read straight after publishing with no turn of the event loop, so the hub must have
        // handled each event before publish() returns.
        QCOMPARE(hub.agentRunning(), running);
        QCOMPARE(hub.soundsPlayed(), sounds);
    }

    void shownOnceWithATray()
    {
        // A missing tool fails the test with a hint on how to install it; it is not skipped.
        for (const char *tool : {"Xvfb", "trayer"})
            QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(),
                     qPrintable(QStringLiteral("%1 is missing: run scripts/deps.sh").arg(QString::fromLatin1(tool))));
        // The three helpers are destroyed in reverse order, so the child and the tray end before
        // the display they use.
        Helper xvfb;
        // With -displayfd the server picks a free display number itself and writes it to the given
        // descriptor, here stdout, once it is ready. That avoids clashes with other servers and
        // doubles as the ready signal.
        xvfb.process->start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                                      QStringLiteral("-screen"), QStringLiteral("0"),
                                                      QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                                                      QStringLiteral("tcp")});
        QVERIFY(xvfb.process->waitForStarted(kWaitMs));
        QTRY_VERIFY_WITH_TIMEOUT(xvfb.process->canReadLine(), kWaitMs);
        // Turns a line such as "99" plus its line break into ":99". A result of one character
        // would mean that no number came.
        const QString display = QStringLiteral(":") + QString::fromLatin1(xvfb.process->readLine().trimmed());
        QVERIFY(display.size() > 1);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // These changes go only to the helpers started below; this process keeps its own display
        // and platform.
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // No desktop bus: the tray is the X one trayer owns.
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        Helper tray;
        tray.process->setProcessEnvironment(env);
        tray.process->start(QStringLiteral("trayer"), {});
        QVERIFY(tray.process->waitForStarted(kWaitMs));

        Helper child;
        child.process->setProcessEnvironment(env);
        // Runs this same program again; the argument sends it to childMain() instead of the tests.
        child.process->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child")});
        QVERIFY(child.process->waitForStarted(kWaitMs));
        QVERIFY(child.process->waitForFinished(4 * kWaitMs));
        // Stdout and stderr are separate channels, so Qt warnings on stderr can't upset the exact
        // comparison below. They are added only to the failure message.
        const QByteArray out = child.process->readAllStandardOutput();
        QVERIFY2(child.process->exitCode() == 0,
                 qPrintable(QString::fromUtf8(out + child.process->readAllStandardError())));
        // The whole output is compared, so changing any printf in childMain() means changing this
        // text too.
        QCOMPARE(out, QByteArray("tray before use 0\ntray 1\nshown 1\nplain 1\nclicked 7\nafter system notice 0\n"
                                  "finished Agent finished|Agent finished sounds 1 running 0\n"
                                  "warning Vorlex warning|task.failed\n"));
    }
};

// The child branch comes first: it needs the display the parent chose, and its argument must not
// reach Qt Test.
VORLEX_TEST_ENTRY
{
    if (argc > 1 && qstrcmp(argv[1], "--child") == 0)
        return childMain(argc, argv);
    TestEnv::isolate();
    QApplication app(argc, argv);
    TestNotificationHub test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_notificationhub.moc"
