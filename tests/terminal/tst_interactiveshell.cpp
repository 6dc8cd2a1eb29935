// The local shell backend: pseudo-terminal on its thread, pipe fallback,
// start and stop bookkeeping, and a restart that must leave a live shell.
#include "core/terminal/conptysession.h"
#include "core/terminal/localptybackend.h"
#include "core/terminal/memoryptybackend.h"
#include "core/terminal/unixptysession.h"
#include "tests/support/closedstandardstreams.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest/QTest>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>

#include <fcntl.h>

namespace {

// Fails the way open() does, with -1 and a reason in errno, whatever flags it is given. Put into
// the openMaster hook, it makes the pseudo-terminal impossible to open.
int failingOpen(int)
{
    errno = EACCES;
    return -1;
}

// One backend with everything it reports. The backend is declared first because members are built
// in that order and each spy connects to it in its initialiser.
struct Shell {
    LocalPtyBackend backend;
    QString text;
    QSignalSpy started{&backend, &IPtyBackend::started};
    QSignalSpy failed{&backend, &IPtyBackend::startFailed};
    QSignalSpy exited{&backend, &IPtyBackend::exited};
    // The spies exist before a test can call start(), so signals emitted inside that call are
    // counted as well.
    QSignalSpy starting{&backend, &IPtyBackend::starting};
    Shell()
    {
        // Output arrives in chunks of no fixed size, so tests search the gathered text and never a
        // single chunk. The lambda holds this, so a Shell must not be moved.
        QObject::connect(&backend, &IPtyBackend::output, &backend, [this](const QString &chunk) { text += chunk; });
    }
};

} // namespace

class TestInteractiveShell final : public QObject {
    Q_OBJECT
private:
    // Serves as the working directory of the shells in every test and is removed together with the
    // test object.
    QTemporaryDir m_dir;

private slots:
    // Runs before each test and each data row. The fixed program is what lets a test expect the
    // exact label "/usr/bin/bash (PTY)".
    void init() { UnixPtySession::hooks().shellProgram = QStringLiteral("/usr/bin/bash"); }
    // The hooks are shared by the whole process. Resetting them all here also covers a test that
    // failed halfway, since cleanup still runs then, so a failing open cannot reach the next test.
    void cleanup() { UnixPtySession::hooks() = {}; }

    void ptyShellRunsAndClampsSize()
    {
        Shell shell;
        shell.backend.start(m_dir.path(), 5, 2);
        // The starting signal is emitted inside start(), while started needs the event loop and is
        // therefore waited for.
        QCOMPARE(shell.starting.count(), 1);
        QVERIFY(shell.backend.isStarting());
        QTRY_COMPARE_WITH_TIMEOUT(shell.started.count(), 1, 15000);
        QCOMPARE(shell.started.first().at(0).toString(), QStringLiteral("/usr/bin/bash (PTY)"));
        QVERIFY(shell.backend.usingConPty());
        QVERIFY(shell.backend.isRunning());
        QString error;
        QVERIFY(shell.backend.write("echo \"S=$(stty size)\"\n", &error));
        // The request for 5 columns and 2 rows is raised to 20 and 8, and stty prints the rows
        // first. The terminal's echo of the typed line holds "S=$(stty", so a match can only come
        // from the shell's answer.
        QTRY_VERIFY_WITH_TIMEOUT(shell.text.contains(QLatin1String("S=8 20")), 15000);

        // A second start is refused through startFailed and must leave the running shell alone.
        shell.backend.start(m_dir.path(), 80, 24);
        QCOMPARE(shell.failed.count(), 1);
        QCOMPARE(shell.failed.first().at(0).toString(), QStringLiteral("Shell already running."));
        QVERIFY(shell.backend.isRunning());
        // An empty write to a running shell succeeds; only a shell that is not running refuses.
        QVERIFY(shell.backend.write(QByteArray(), &error));

        shell.backend.stop();
        // Read without waiting: stop() reports the exit before it returns, with code 0.
        QCOMPARE(shell.exited.count(), 1);
        QCOMPARE(shell.exited.first().at(0).toInt(), 0);
        QVERIFY(!shell.backend.write("x", &error));
        QCOMPARE(error, QStringLiteral("Shell is not running."));
    }

    void restartLeavesRunningShell()
    {
        Shell shell;
        shell.backend.start(m_dir.path(), 80, 24);
        QTRY_COMPARE_WITH_TIMEOUT(shell.started.count(), 1, 15000);
        // Stop and start at once: the old run's exit report arrives later
        // and must neither end nor stop the new shell.
        shell.backend.stop();
        shell.backend.start(m_dir.path(), 80, 24);
        QTRY_COMPARE_WITH_TIMEOUT(shell.started.count(), 2, 15000);
        QVERIFY(shell.backend.isRunning());
        QString error;
        // The echoed input shows the unevaluated sum, so "M42" proves that the new shell ran the
        // command. The text still holds the first shell's output, but that shell was never asked
        // for this.
        QVERIFY(shell.backend.write("echo M$((40+2))\n", &error));
        QTRY_VERIFY_WITH_TIMEOUT(shell.text.contains(QLatin1String("M42")), 15000);
        QVERIFY(shell.backend.isRunning());
        // The one exit counted so far belongs to the stop. A second here would mean the old run's
        // late report had been taken for the new shell's.
        QCOMPARE(shell.exited.count(), 1);
        QVERIFY(shell.backend.write("exit 4\n", &error));
        QTRY_COMPARE_WITH_TIMEOUT(shell.exited.count(), 2, 15000);
        // The new shell's own end must still come through with its own code, so late reports may
        // not be kept out by ignoring exits altogether.
        QCOMPARE(shell.exited.last().at(0).toInt(), 4);
    }

    // A shell whose stop is still running when its backend goes (a busy
    // machine) neither ends the program nor outlives the stop.
    void backendGoneWhileTheStopRuns()
    {
        // Held by pointer so that the backend can be destroyed in the middle of the test.
        auto shell = std::make_unique<Shell>();
        shell->backend.start(m_dir.path(), 80, 24);
        QTRY_COMPARE_WITH_TIMEOUT(shell->started.count(), 1, 15000);
        QString error;
        QVERIFY(shell->backend.write("echo PID=$$.\n", &error));
        // The closing dot makes sure that the whole number has arrived: with output cut after
        // "PID=12", a pattern without it would accept 12 for 1234. The echoed "PID=$$." does not
        // match, as it has no digits.
        static const QRegularExpression pidLine(QStringLiteral("PID=(\\d+)\\."));
        QTRY_VERIFY_WITH_TIMEOUT(pidLine.match(shell->text).hasMatch(), 15000);
        const pid_t pid = pid_t(pidLine.match(shell->text).captured(1).toInt());
        QVERIFY(pid > 0);
        // The pseudo-terminal's thread is busy past the backend's wait. It
        // must be inside that work before the backend goes: a thread told to
        // quit first never runs it.
        auto busy = std::make_shared<QSemaphore>();
        // Both semaphores are shared with the queued function, which may still be using them on
        // the other thread after this test has returned.
        auto entered = std::make_shared<QSemaphore>();
        // Frees the thread when a check below returns early; otherwise it would sit in its wait
        // for up to 30 seconds. On the normal path it merely adds one more permit that nobody
        // takes.
        const auto letGo = qScopeGuard([busy] { busy->release(); });
        // The function runs on the thread that the pseudo-terminal object lives in, because that
        // object is the context of a queued call.
        QVERIFY(QMetaObject::invokeMethod(
            shell->backend.ptyObject(),
            [busy, entered] {
                entered->release();
                (void)busy->tryAcquire(1, 30000);
            },
            Qt::QueuedConnection));
        QVERIFY(entered->tryAcquire(1, 15000));
        // The backend is destroyed while its thread is held, so this must return although the
        // shell's stop cannot have run yet.
        shell.reset();
        // Signal 0 sends nothing and only asks whether the process exists. The shell must still be
        // there, which shows that its stop really was pending when the backend went.
        QVERIFY(::kill(pid, 0) == 0);
        busy->release();
        // ESRCH needs the shell to be both dead and collected, since a process that has ended but
        // was not waited for still answers signal 0. errno is read only after kill has failed, so
        // it belongs to that call.
        QTRY_VERIFY_WITH_TIMEOUT(::kill(pid, 0) != 0 && errno == ESRCH, 15000);
    }

    void blankDirectory()
    {
        Shell shell;
        shell.backend.start(QStringLiteral("   "), 80, 24);
        QCOMPARE(shell.failed.count(), 1);
        QCOMPARE(shell.failed.first().at(0).toString(), QStringLiteral("Working directory is required."));
        // The folder is checked before the start is announced, so a refused start never shows up
        // as starting.
        QCOMPARE(shell.starting.count(), 0);
    }

    void pipeFallbackWhenNoPseudoTerminal()
    {
        // Must be set before start(), which is when the pseudo-terminal is opened. cleanup() takes
        // it out again.
        UnixPtySession::hooks().openMaster = failingOpen;
        Shell shell;
        shell.backend.start(m_dir.path(), 80, 24);
        QTRY_COMPARE_WITH_TIMEOUT(shell.started.count(), 1, 15000);
        QVERIFY(shell.started.first().at(0).toString().endsWith(QLatin1String(" (pipe)")));
        // The fallback is silent: the user of the backend sees one started signal with another
        // label, and no failure for the attempt that did not work.
        QCOMPARE(shell.failed.count(), 0);
        QVERIFY(!shell.backend.usingConPty());
        QString error;
        QVERIFY(shell.backend.write("echo M$((40+2)); exit 5\n", &error));
        QTRY_COMPARE_WITH_TIMEOUT(shell.exited.count(), 1, 15000);
        QCOMPARE(shell.exited.first().at(0).toInt(), 5);
        // Checked straight after the exit was seen, so output written just before the shell ended
        // must be delivered no later than its exit.
        QVERIFY(shell.text.contains(QLatin1String("M42")));
    }

    // By the time the program turns out to be missing, the pseudo-terminal has opened and the
    // start has been announced. The failure therefore arrives as exit code 127, the one shells use
    // for a command not found, and no pipe shell is tried.
    void failedExecIsAnExitNotAFallback()
    {
        UnixPtySession::hooks().shellProgram = m_dir.filePath(QStringLiteral("no-such-shell"));
        Shell shell;
        shell.backend.start(m_dir.path(), 80, 24);
        QTRY_COMPARE_WITH_TIMEOUT(shell.exited.count(), 1, 15000);
        QCOMPARE(shell.exited.first().at(0).toInt(), 127);
        QCOMPARE(shell.started.count(), 1);
        QVERIFY(shell.started.first().at(0).toString().endsWith(QLatin1String(" (PTY)")));
    }

    void conPtyFailsHere()
    {
        ConPtySession session;
        QSignalSpy failed(&session, &ConPtySession::startFailed);
        QString error;
        // The folder exists, so the check for a blank one passes and the refusal comes from the
        // platform. As the single startFailed below shows, this direct call emits none.
        QVERIFY(!session.start(m_dir.path(), 80, 24, &error));
        QCOMPARE(error, QStringLiteral("ConPTY is only available on Windows."));
        session.startSession(m_dir.path(), 80, 24);
        QCOMPARE(failed.count(), 1);
        QVERIFY(!session.isRunning());
    }

    void keepsNothingOnTheStandardNumbers_data()
    {
        QTest::addColumn<QList<int>>("closed");
        QTest::newRow("stdin closed") << QList<int>{0};
        QTest::newRow("stderr closed") << QList<int>{2};
    }
    // A terminal started in a process lacking some of its streams: nothing it
    // made for itself (its threads, the pseudo-terminal, the exit watch) sits
    // where this process's own reads and writes of those streams go, and a
    // command's own child gets only its terminal and what this process was
    // itself given to pass on.
    void keepsNothingOnTheStandardNumbers()
    {
        // Runs in two roles. Without the environment variable it starts this program again for the
        // current row and judges the result; with the variable set it goes on to the real check.
        QFETCH(QList<int>, closed);
        // Threads the program's other tests left (a pool's, a watch's) may
        // open a descriptor on a number while it is free: the check runs in
        // a process of its own, where only the terminal makes any.
        if (!qEnvironmentVariableIsSet("VORLEX_STANDARD_NUMBERS_ALONE")) {
            QProcess alone;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("VORLEX_STANDARD_NUMBERS_ALONE"), QStringLiteral("1"));
            alone.setProcessEnvironment(env);
            // Qt Test takes "function:row" as an argument and runs that row alone. The row name
            // contains a space, but stays one argument because the arguments are passed as a list.
            alone.start(QCoreApplication::arguments().constFirst(),
                        {QStringLiteral("keepsNothingOnTheStandardNumbers:%1").arg(QString::fromUtf8(QTest::currentDataTag()))});
            QVERIFY2(alone.waitForFinished(60000), "the check's own process did not end");
            const QByteArray said = alone.readAllStandardOutput() + alone.readAllStandardError();
            QVERIFY2(alone.exitStatus() == QProcess::NormalExit && alone.exitCode() == 0, said.constData());
            // Exit code 0 alone is not enough, as a skipped test also ends with it. The PASS line
            // shows that the row really ran.
            QVERIFY2(said.contains("PASS   : TestInteractiveShell::keepsNothingOnTheStandardNumbers"), said.constData());
            return;
        }
        // Descriptors above 2 that were open before the backend existed and lack the close-on-exec
        // flag. A child inherits these rightfully, so they are not counted as leaks later.
        QSet<QString> passedOn;
        for (const QString &name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System)) {
            const int fd = name.toInt();
            // The flags are 0 only when close-on-exec is not set. The descriptor used for listing
            // the folder is closed by now, so fcntl gives -1 for it and it is left out.
            if (fd > 2 && ::fcntl(fd, F_GETFD) == 0)
                passedOn.insert(name);
        }
        // Built before the streams are closed, so that its threads can open their own descriptors
        // while the low numbers are still taken.
        auto shell = std::make_unique<Shell>();
        // A thread's dispatcher opens its descriptor once the thread runs,
        // which may be after the close below: a number the terminal took
        // then is not one it took while lacking the stream.
        QVERIFY(QTest::qWaitFor(
            [&] {
                const auto threads = shell->backend.findChildren<QThread *>();
                return !threads.isEmpty()
                       && std::all_of(threads.cbegin(), threads.cend(), [](const QThread *t) { return t->eventDispatcher(); });
            },
            15000));
        // Inside the block results are only collected. They are checked after it, when a failure
        // message is no longer written with the streams closed.
        bool started = false;
        bool listed = false;
        QStringList kept;
        QString listing;
        {
            ClosedStandardStreams streams(closed);
            shell->backend.start(m_dir.path(), 80, 24);
            started = QTest::qWaitFor([&] { return shell->started.count() == 1; }, 15000);
            QString error;
            // The single quotes leave $$ to the inner sh, so the listing shows the descriptors of
            // a command's child and not those of the shell. The sum marks the end of the listing,
            // since the echoed input does not contain "LISTED42".
            listed = started && shell->backend.write("sh -c 'ls -l /proc/$$/fd'; echo LISTED$((6*7))\n", &error)
                     && QTest::qWaitFor([&] { return shell->text.contains(QLatin1String("LISTED42")); }, 15000);
            // /dev/null parked on a number is fine: it is what the stream lacks anyway.
            for (const int fd : streams.putBackFree()) {
                const QString link = ClosedStandardStreams::targetOf(fd);
                if (link != QLatin1String("/dev/null"))
                    kept.append(QStringLiteral("%1 -> %2").arg(fd).arg(link));
            }
            // Copied out before the reset below destroys the text with its shell.
            listing = shell->text;
            shell.reset();
        }
        QVERIFY(started);
        QVERIFY2(listed, qPrintable(listing));
        QVERIFY2(kept.isEmpty(), qPrintable(kept.join(QLatin1String(", "))));
        // From a line ending in " 0 -> /dev/pts/3" this takes "0" and "/dev/pts/3".
        static const QRegularExpression entry(QStringLiteral(" (\\d+) -> (\\S+)"));
        QStringList leaked;
        for (auto it = entry.globalMatch(listing); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            const int fd = match.captured(1).toInt();
            // Two rules: a number above 2 must be one this process passed on, and 0 to 2 must lead
            // to the terminal. An entry that breaks either is kept with its target for the
            // message.
            if (fd > 2 && !passedOn.contains(match.captured(1)))
                leaked.append(match.captured(1) + QStringLiteral(" -> ") + match.captured(2));
            else if (fd <= 2 && !match.captured(2).startsWith(QLatin1String("/dev/pts/")))
                leaked.append(match.captured(1) + QStringLiteral(" -> ") + match.captured(2));
        }
        // Guards the check after it: an empty or unreadable listing would yield no leaks and pass.
        QVERIFY2(listing.contains(QLatin1String(" 0 -> /dev/pts/")), qPrintable(listing));
        QVERIFY2(leaked.isEmpty(), qPrintable(leaked.join(QLatin1String(", "))));
    }

    void memoryBackend()
    {
        MemoryPtyBackend backend;
        QSignalSpy started(&backend, &IPtyBackend::started);
        QSignalSpy exited(&backend, &IPtyBackend::exited);
        QSignalSpy output(&backend, &IPtyBackend::output);
        QString error;
        QVERIFY(!backend.write("x", &error));
        backend.start(QStringLiteral("/w"), 5, 100);
        QCOMPARE(started.count(), 1);
        QCOMPARE(started.first().at(0).toString(), QStringLiteral("memory-sh"));
        // The same lower limit as for a real shell: 5 columns become 20.
        QCOMPARE(backend.columns(), 20);
        QVERIFY(backend.write("ls\r", &error));
        QCOMPARE(backend.written(), QByteArray("ls\r"));
        backend.feed(QString());
        backend.feed(QStringLiteral("out"));
        // Two feeds but one signal, because empty text is not passed on.
        QCOMPARE(output.count(), 1);
        backend.stop();
        backend.stop();
        // The second stop finds nothing running and must not report another exit.
        QCOMPARE(exited.count(), 1);
    }

    void windowsPipeShells_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        const QString pwsh = QStringLiteral("C:\\Program Files\\PowerShell\\7\\pwsh.exe");
        const QString cmd = QStringLiteral("C:\\Windows\\system32\\cmd.exe");
        QTest::newRow("PowerShell without its banner only")
            << int(ShellProfile::Kind::PowerShell) << pwsh << pwsh << QStringList{"-NoLogo"};
        QTest::newRow("cmd quiet and staying") << int(ShellProfile::Kind::Cmd) << cmd << cmd
                                               << QStringList{"/Q", "/K"};
        QTest::newRow("Git Bash as it is") << int(ShellProfile::Kind::Bash) << "C:/Program Files/Git/bin/bash.exe"
                                           << "C:/Program Files/Git/bin/bash.exe" << QStringList{};
        QTest::newRow("a custom program as it is") << int(ShellProfile::Kind::Custom) << "C:\\Tools\\nu.exe"
                                                   << "C:\\Tools\\nu.exe" << QStringList{};
        // Here the arguments follow the program that was chosen, not the kind: a PowerShell
        // profile without a program gets cmd.exe with cmd's own switches and no -NoLogo.
        QTest::newRow("no program: cmd.exe") << int(ShellProfile::Kind::PowerShell) << "" << "cmd.exe"
                                             << QStringList{"/Q", "/K"};
    }

    void windowsPipeShells()
    {
        QFETCH(int, kind);
        QFETCH(QString, executable);
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        ShellProfile profile;
        profile.kind = ShellProfile::Kind(kind);
        profile.executable = executable;
        // Only the choice of program and arguments is examined. Nothing is started, so the Windows
        // rules can be checked on this platform.
        const auto [chosen, chosenArguments] = InteractiveShell::windowsPipeShell(profile);
        QCOMPARE(chosen, program);
        QCOMPARE(chosenArguments, arguments);
    }
};

VORLEX_TEST_MAIN(TestInteractiveShell)
#include "tst_interactiveshell.moc"
