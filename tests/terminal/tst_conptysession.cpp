// The platform-independent rules of the pseudo-console session: output in
// 16 ms batches decoded across reads, one exit report per shell, the checks
// before a start and the shell's command line.
#include "core/shell/shellprofile.h"
#include "core/terminal/conptysession.h"
#include "tests/support/testenv.h"

#include <QSignalSpy>
#include <QTimer>
#include <QtTest/QTest>

namespace {

// What the session emitted, in order.
struct Record {
    // Output and exit share one list, so a comparison checks their order relative to each other as
    // well as their text.
    QStringList events;
    // Both lambdas hold this, so a record must stay at its address while the session can still
    // emit. The session is the context object, which cuts the connections when it is destroyed.
    explicit Record(ConPtySession *session)
    {
        QObject::connect(session, &ConPtySession::output, session,
                         [this](const QString &text) { events << QStringLiteral("output:") + text; });
        QObject::connect(session, &ConPtySession::exited, session, [this](int code, const QString &text) {
            events << QStringLiteral("exited:%1:%2").arg(code).arg(text);
        });
    }
};

// Calls the method by name and directly, so the bytes are taken in before this returns. A failed
// check here leaves only this helper: the test is marked as failed, but the caller runs on.
void deliver(ConPtySession *session, const QByteArray &bytes)
{
    QVERIFY(QMetaObject::invokeMethod(session, "deliverOutput", Qt::DirectConnection, Q_ARG(QByteArray, bytes)));
}

// The window ends when the session's flush timer has fired.
bool windowClosed(ConPtySession *session)
{
    // A missing timer counts as an open window, so the wait ends in a timeout instead of a null
    // access. A timer that was never started counts as closed.
    const QTimer *timer = session->findChild<QTimer *>();
    return timer && !timer->isActive();
}

using Groups = QList<QByteArrayList>;

} // namespace

class TestConPtySession final : public QObject {
    Q_OBJECT
private slots:
    // The outer list holds the windows, the inner lists the reads that fall into each. A row
    // expects one event per text, so an extra empty text would fail it too.
    void conPtyBatches_data()
    {
        QTest::addColumn<Groups>("windows");
        QTest::addColumn<QStringList>("outputs");

        QTest::newRow("three reads within one window are one text")
            << Groups{{"one ", "two ", "three"}} << QStringList{"output:one two three"};
        QTest::newRow("two windows are two texts") << Groups{{"a"}, {"b"}} << QStringList{"output:a", "output:b"};
        // The character is E2 82 AC. The first window ends after E2 82, so only "x" may come out
        // and the two bytes are kept; AC completes them at the head of the second text.
        QTest::newRow("a character split across windows comes out whole in the later text")
            << Groups{{"x\xE2\x82"}, {"\xAC y"}} << QStringList{"output:x", QString::fromUtf8("output:\xE2\x82\xAC y")};
        QTest::newRow("a character split across reads of one window")
            << Groups{{"\xE2", "\x82", "\xAC"}} << QStringList{QString::fromUtf8("output:\xE2\x82\xAC")};
        // F0 opens a four-byte character and only two bytes arrive. Neither a replacement
        // character nor an empty text may be emitted for them.
        QTest::newRow("an incomplete tail alone waits for its end") << Groups{{"\xF0\x9F"}} << QStringList{};
        QTest::newRow("an empty read opens no window") << Groups{{""}} << QStringList{};
        QTest::newRow("escape sequences pass through undecoded")
            << Groups{{"\x1b[2J\x1b[H", "prompt> "}} << QStringList{"output:\x1b[2J\x1b[Hprompt> "};
    }

    void conPtyBatches()
    {
        QFETCH(Groups, windows);
        ConPtySession session;
        Record record(&session);
        for (const QByteArrayList &reads : std::as_const(windows)) {
            for (const QByteArray &bytes : reads)
                deliver(&session, bytes);
            // The wait runs the event loop so the timer can fire. Without it the next group would
            // join the same window, and "a" and "b" would come out as one text "ab".
            QTRY_VERIFY_WITH_TIMEOUT(windowClosed(&session), 10000);
        }
        QTEST(record.events, "outputs");
    }

    void conPtyBatchWindowIsSixteenMs()
    {
        ConPtySession session;
        const QTimer *timer = session.findChild<QTimer *>();
        QVERIFY(timer);
        QVERIFY(timer->isSingleShot());
        // The interval is compared exactly, since the other batching test only waits for the timer
        // to stop and would pass with a different length.
        QCOMPARE(timer->interval(), 16);
        deliver(&session, "a");
        QVERIFY(timer->isActive());
        // A read inside the window does not push the flush back.
        const int left = timer->remainingTime();
        deliver(&session, "b");
        // Restarting the timer would set the remaining time back to the full 16 ms. Left alone it
        // can only shrink or, within the same millisecond, stay equal, hence the <=.
        QVERIFY(timer->remainingTime() <= left);
    }

    // Each step is a small command: "end N" reports the shell's end with code N, "read T" delivers
    // T as output, and anything else stops the session. An expected exit ends in a colon because
    // its text is empty.
    void conPtyExitReports_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("events");

        QTest::newRow("the waiter's report comes out once")
            << QStringList{"end 3", "end 3"} << QStringList{"exited:3:"};
        QTest::newRow("a stop after the end emits nothing more")
            << QStringList{"end 3", "stop"} << QStringList{"exited:3:"};
        QTest::newRow("a stop on an idle session emits nothing") << QStringList{"stop", "stop"} << QStringList{};
        // As an unsigned 32-bit number this code is 3221225786, or 0xC000013A. Its top bit is set,
        // so as an int it is 3221225786 - 4294967296 = -1073741510.
        QTest::newRow("a code of 0x80000000 and above arrives negative")
            << QStringList{"end -1073741510"} << QStringList{"exited:-1073741510:"};
        QTest::newRow("pending output comes out before the exit")
            << QStringList{"read bye", "end 0"} << QStringList{"output:bye", "exited:0:"};
        QTest::newRow("a stop flushes pending output without an exit")
            << QStringList{"read bye", "stop"} << QStringList{"output:bye"};
    }

    // After its steps each row must leave the session not running and refusing writes, even the
    // row that never saw a shell end.
    void conPtyExitReports()
    {
        QFETCH(QStringList, steps);
        ConPtySession session;
        Record record(&session);
        for (const QString &step : std::as_const(steps)) {
            // Takes everything after the first space: "end 3" gives "3", and "stop" gives an empty
            // string that its branch does not use.
            const QString arg = step.section(QLatin1Char(' '), 1);
            if (step.startsWith(QLatin1String("end ")))
                QVERIFY(QMetaObject::invokeMethod(&session, "onProcessEnded", Qt::DirectConnection,
                                                  Q_ARG(int, arg.toInt())));
            else if (step.startsWith(QLatin1String("read ")))
                deliver(&session, arg.toUtf8());
            else
                session.stopSession();
        }
        // No event loop has run since the last step, so the flush timer cannot have fired. Pending
        // output such as "bye" must therefore have been flushed by the end or the stop itself.
        QTEST(record.events, "events");
        QVERIFY(!session.isRunning());
        QString error;
        QVERIFY(!session.writeBytes("x", &error));
        QCOMPARE(error, QStringLiteral("Shell is not running."));
    }

    void conPtyStartChecks_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("error");

        QTest::newRow("an empty folder") << "" << "Working directory is required.";
        QTest::newRow("a blank folder") << " \t " << "Working directory is required.";
    }

    // The two ways to start report differently: start() returns false and fills the message,
    // startSession() emits startFailed. Both must give the same text.
    void conPtyStartChecks()
    {
        QFETCH(QString, folder);
        QFETCH(QString, error);
        ConPtySession session;
        QSignalSpy failed(&session, &ConPtySession::startFailed);
        QSignalSpy started(&session, &ConPtySession::started);
        QString message;
        QVERIFY(!session.start(folder, 80, 24, &message));
        QCOMPARE(message, error);
        session.startSession(folder, 80, 24);
        // The spy was attached before start() was called, so a count of 1 also shows that start()
        // emitted no signal of its own. The count is read at once, so the failure is reported
        // within the call.
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.first().at(0).toString(), error);
        QCOMPARE(started.count(), 0);
        QVERIFY(!session.isRunning());
    }

    // The kind travels as an int and is cast back in the test. The label is the bare file name of
    // the program that was chosen, while the line holds its full path in quotes, needed for paths
    // with spaces.
    void conPtyCommandLines_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("comSpec");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("label");

        using Kind = ShellProfile::Kind;
        const QString pwsh = QStringLiteral("C:\\Program Files\\PowerShell\\7\\pwsh.exe");
        // COMSPEC is set here but must be ignored, because the profile names a program itself.
        QTest::newRow("PowerShell 7 starts without its logo")
            << int(Kind::PowerShell) << pwsh << "cmd.exe" << "\"" + pwsh + "\" -NoLogo" << "pwsh.exe";
        const QString windowsPs = QStringLiteral("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
        QTest::newRow("Windows PowerShell starts without its logo")
            << int(Kind::PowerShell) << windowsPs << "" << "\"" + windowsPs + "\" -NoLogo" << "powershell.exe";
        const QString gitBash = QStringLiteral("C:\\Program Files\\Git\\bin\\bash.exe");
        QTest::newRow("Git Bash alone") << int(Kind::Bash) << gitBash << "" << "\"" + gitBash + "\"" << "bash.exe";
        const QString cmd = QStringLiteral("C:\\Windows\\system32\\cmd.exe");
        QTest::newRow("cmd alone") << int(Kind::Cmd) << cmd << "" << "\"" + cmd + "\"" << "cmd.exe";
        QTest::newRow("no profile program takes COMSPEC")
            << int(Kind::Sh) << "" << cmd << "\"" + cmd + "\"" << "cmd.exe";
        // The argument follows the profile's kind, not the program: the path comes from COMSPEC,
        // yet -NoLogo stays because the kind is still PowerShell.
        QTest::newRow("a blank profile program takes COMSPEC")
            << int(Kind::PowerShell) << "  " << "D:\\tools\\tcc.exe" << "\"D:\\tools\\tcc.exe\" -NoLogo" << "tcc.exe";
        QTest::newRow("no profile program and no COMSPEC is cmd.exe")
            << int(Kind::Sh) << "" << "" << "\"cmd.exe\"" << "cmd.exe";
        QTest::newRow("a blank COMSPEC is cmd.exe") << int(Kind::Sh) << "" << " \t" << "\"cmd.exe\"" << "cmd.exe";
        // Only the label is cut at the last slash; the command line keeps the path as it was
        // written.
        QTest::newRow("forward slashes name the file too")
            << int(Kind::Custom) << "C:/tools/nu/nu.exe" << "" << "\"C:/tools/nu/nu.exe\"" << "nu.exe";
    }

    void conPtyCommandLines()
    {
        QFETCH(int, kind);
        QFETCH(QString, executable);
        QFETCH(QString, comSpec);
        ShellProfile profile;
        profile.kind = ShellProfile::Kind(kind);
        profile.executable = executable;
        QString label;
        QTEST(ConPtySession::commandLine(profile, comSpec, &label), "line");
        QTEST(label, "label");
    }

    void conPtyWinErrorFallsBackToTheCode()
    {
        // The number must stay readable in the message when there is no system text to show for
        // it.
        QCOMPARE(ConPtySession::winError(1450), QStringLiteral("Win32 error 1450"));
    }
};

VORLEX_TEST_MAIN(TestConPtySession)
#include "tst_conptysession.moc"
