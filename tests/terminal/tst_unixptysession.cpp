// Real pseudo-terminals with the shells users run: exits, signals, hang-up,
// environment, split characters and large pastes.
#include "core/terminal/unixptysession.h"
#include "tests/support/closedstandardstreams.h"
#include "tests/support/processes.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <memory>
#include <pthread.h>

namespace {

// Takes the place of the call that opens the terminal's master. It reports failure the way system
// calls do, with -1 and errno, so startFailures() can reach that path on a machine where opening
// works.
int failingOpen(int)
{
    errno = ENOENT;
    return -1;
}

// A session together with a record of what it emitted. The session is declared first because the
// spies and the connection need it built. Tests that must end it at a set point hold a Run on the
// heap and reset it.
struct Run {
    UnixPtySession session;
    QString text;
    QSignalSpy exited{&session, &UnixPtySession::exited};
    QSignalSpy started{&session, &UnixPtySession::started};
    QStringList chunks;
    Run()
    {
        // Chunks are kept one by one beside the joined text, so utf8SplitAcrossReads() can look at
        // each piece as it was delivered.
        QObject::connect(&session, &UnixPtySession::output, &session, [this](const QString &chunk) {
            chunks.append(chunk);
            text += chunk;
        });
    }
};

// The shell's state in /proc when its session is hung up ('Z' while it is
// held unreaped, 0 when it is gone), and how many hang-ups there were.
char shellStateAtHangUp = 0;
// These two values outlive a test, so each test that installs noteShellAtHangUp sets both back to
// zero first.
int hangUps = 0;

// Installed as the beforeHangUp hook. It looks the process up at that very moment, since the
// session may reap it right afterwards.
void noteShellAtHangUp(int pid)
{
    ++hangUps;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    shellStateAtHangUp = 0;
    if (!stat.open(QIODevice::ReadOnly))
        return;
    const QByteArray line = stat.readAll();
    // The line reads like "42 (bash) Z 1 ...", with the state two places after the closing
    // bracket. The name in brackets may itself hold a ')', so the last one is searched for. In the
    // example it is at 8 and the state at 10.
    const qsizetype close = line.lastIndexOf(')');
    if (close > 0 && close + 2 < line.size())
        shellStateAtHangUp = line.at(close + 2);
}

// Gone, or a zombie waiting for whoever inherited it.
} // namespace

// Tests start a real shell in the temporary folder, type commands at it, and judge it by its exit
// code and output. The commands print computed values: the terminal echoes M$((40+2)) as typed, so
// M42 can come only from the shell. The hooks are shared by all sessions of the process, which is
// why cleanup() clears them after every row.
class TestUnixPtySession final : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;

    // The result is read straight after startSession(), with no wait, so it relies on the started
    // signal being emitted before that call returns. It holds for the first start of a Run only,
    // as the count must be exactly 1. The program stays set in the hook until cleanup().
    bool startShell(Run &run, const QString &shell, int cols = 80, int rows = 24)
    {
        UnixPtySession::hooks().shellProgram = shell;
        run.session.startSession(m_dir.path(), cols, rows);
        return run.started.count() == 1;
    }

    // Adds a row for each of these shells that is installed, so a machine without zsh runs fewer
    // rows instead of failing.
    void addShells()
    {
        QTest::addColumn<QString>("shell");
        for (const char *name : {"bash", "dash", "zsh"}) {
            const QString path = QStringLiteral("/usr/bin/") + QLatin1String(name);
            if (QFile::exists(path))
                QTest::newRow(name) << path;
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // A fresh home would make zsh start its first-run wizard.
        QFile rc(QDir::homePath() + QStringLiteral("/.zshrc"));
        // Opening for writing is enough to create the file, or to empty one that is already there.
        QVERIFY(rc.open(QIODevice::WriteOnly));
    }

    // Clears the shell program, the hang-up hook and the failing open alike, so no test depends on
    // the one before it.
    void cleanup() { UnixPtySession::hooks() = {}; }

    void startsWithStandardStreamsClosed_data()
    {
        QTest::addColumn<QList<int>>("closed");
        QTest::newRow("stdout closed") << QList<int>{1};
        QTest::newRow("stderr closed") << QList<int>{2};
        QTest::newRow("all three closed") << QList<int>{0, 1, 2};
    }
    // A program started without some of its standard streams: the terminal
    // works, and its master is not where this side's own writes go.
    void startsWithStandardStreamsClosed()
    {
        QFETCH(QList<int>, closed);
        // On the heap, so that the session can be ended inside the block below, while the streams
        // are still closed.
        auto run = std::make_unique<Run>();
        // Results are carried out of the block in plain variables. The checks come after it,
        // because a failing check prints and returns, and printing needs the streams back.
        bool started = false;
        bool exited = false;
        QStringList mastersKept;
        QString text;
        int code = -1;
        {
            ClosedStandardStreams streams(closed);
            started = startShell(*run, QStringLiteral("/usr/bin/bash"));
            // Nothing below writes to this process's output until it is back.
            for (const int fd : streams.putBackFree()) {
                const QString link = ClosedStandardStreams::targetOf(fd);
                // The link of a master's descriptor names the ptmx device, under /dev or /dev/pts,
                // so part of the path is compared.
                if (link.contains(QLatin1String("ptmx")))
                    mastersKept.append(QStringLiteral("%1 -> %2").arg(fd).arg(link));
            }
            if (started) {
                run->session.writeBytesQueued("echo M$((40+2)); exit 3\n");
                // The exit may have arrived already. wait() would then look for a further signal
                // and time out, so the count is asked first.
                exited = run->exited.count() == 1 || run->exited.wait(15000);
            }
            // Copied here because run is gone a few lines further on.
            text = run->text;
            code = exited ? run->exited.first().at(0).toInt() : -1;
            // The master is closed before the rest of the streams are put back.
            run.reset();
        }
        QVERIFY(started);
        QVERIFY(exited);
        QCOMPARE(code, 3);
        QVERIFY2(text.contains(QLatin1String("M42")), qPrintable(text));
        QVERIFY2(mastersKept.isEmpty(), qPrintable(mastersKept.join(QLatin1String(", "))));
    }

    void keepsNothingOnTheStandardNumbers_data()
    {
        QTest::addColumn<QList<int>>("closed");
        QTest::newRow("stdin closed") << QList<int>{0};
        QTest::newRow("stdout closed") << QList<int>{1};
        QTest::newRow("all three closed") << QList<int>{0, 1, 2};
    }
    // While a terminal runs in a process that lacks some of its streams, no
    // descriptor the terminal opened (master, exit watch) sits where this
    // process's own reads and writes of those streams go.
    void keepsNothingOnTheStandardNumbers()
    {
        QFETCH(QList<int>, closed);
        // On the heap for the same reason as in the test above: the session has to end before the
        // streams come back.
        auto run = std::make_unique<Run>();
        bool started = false;
        bool exited = false;
        QStringList kept;
        {
            ClosedStandardStreams streams(closed);
            started = startShell(*run, QStringLiteral("/usr/bin/bash"));
            // /dev/null parked on a number is fine: it is what the stream lacks anyway.
            for (const int fd : streams.putBackFree()) {
                const QString link = ClosedStandardStreams::targetOf(fd);
                // Stricter than the search for a master above: whatever sits on these numbers
                // counts, unless it is /dev/null.
                if (link != QLatin1String("/dev/null"))
                    kept.append(QStringLiteral("%1 -> %2").arg(fd).arg(link));
            }
            if (started) {
                run->session.writeBytesQueued("exit 0\n");
                exited = run->exited.count() == 1 || run->exited.wait(15000);
            }
            run.reset();
        }
        QVERIFY(started);
        QVERIFY(exited);
        QVERIFY2(kept.isEmpty(), qPrintable(kept.join(QLatin1String(", "))));
    }

    void exitStatus_data() { addShells(); }
    void exitStatus()
    {
        QFETCH(QString, shell);
        Run run;
        QVERIFY(startShell(run, shell));
        // The started signal carries the program's path with " (PTY)" after it.
        QCOMPARE(run.started.first().at(0).toString(), shell + QStringLiteral(" (PTY)"));
        QVERIFY(run.session.isRunning());
        run.session.writeBytesQueued("echo M$((40+2)); exit 3\n");
        QTRY_COMPARE_WITH_TIMEOUT(run.exited.count(), 1, 15000);
        QCOMPARE(run.exited.first().at(0).toInt(), 3);
        // Bytes still in the master arrive before the exit.
        QVERIFY2(run.text.contains(QLatin1String("M42")), qPrintable(run.text));
        QVERIFY(!run.session.isRunning());
    }

    // Seven folders of 90 letters add 637 characters with their slashes. Each name alone is well
    // within the usual limit of 255, so only the length of the whole path is put to the test.
    void shellBehindALongPath()
    {
        // Far longer than a short fixed buffer: the shell found there must run,
        // not a program named by the path's first part.
        QString folder = m_dir.path();
        for (int i = 0; i < 7; ++i)
            folder += QLatin1Char('/') + QString(90, QLatin1Char('d'));
        QVERIFY(QDir().mkpath(folder));
        const QString shell = folder + QStringLiteral("/bash");
        // A link is enough: the path is long, while the program behind it is the ordinary bash.
        QVERIFY(QFile::link(QStringLiteral("/usr/bin/bash"), shell));
        Run run;
        QVERIFY(startShell(run, shell));
        run.session.writeBytesQueued("echo M$((40+2)); exit 3\n");
        QTRY_COMPARE_WITH_TIMEOUT(run.exited.count(), 1, 15000);
        QCOMPARE(run.exited.first().at(0).toInt(), 3);
        QVERIFY2(run.text.contains(QLatin1String("M42")), qPrintable(run.text));
    }

    // A job left in the background holds the terminal open after the shell
    // has gone: the exit is reported all the same, and the job hung up.
    void exitWithBackgroundJob_data()
    {
        QTest::addColumn<QString>("shell");
        QTest::addColumn<QByteArray>("setup");
        QTest::newRow("bash") << QStringLiteral("/usr/bin/bash") << QByteArray();
        QTest::newRow("dash") << QStringLiteral("/usr/bin/dash") << QByteArray();
        // zsh would refuse the first exit and hang up the job itself.
        QTest::newRow("zsh") << QStringLiteral("/usr/bin/zsh") << QByteArray("setopt no_check_jobs no_hup; ");
    }
    void exitWithBackgroundJob()
    {
        QFETCH(QString, shell);
        QFETCH(QByteArray, setup);
        if (!QFile::exists(shell))
            QSKIP("shell not installed");
        hangUps = 0;
        shellStateAtHangUp = 0;
        // Has to be in place before the shell runs, since the shell exits by itself soon after the
        // command is written.
        UnixPtySession::hooks().beforeHangUp = noteShellAtHangUp;
        Run run;
        QVERIFY(startShell(run, shell));
        // $! is the process number of the job. The job sleeps for 100 seconds, far longer than the
        // waits below, so when it goes within them it was hung up and did not just finish.
        run.session.writeBytesQueued(setup + "sleep 100 & echo J=$!; exit 3\n");
        QTRY_VERIFY2_WITH_TIMEOUT(run.exited.count() == 1, qPrintable(run.text), 10000);
        QCOMPARE(run.exited.first().at(0).toInt(), 3);
        QVERIFY(!run.session.isRunning());
        // The echoed command shows "J=$!", which has no digits after the equals sign, so the
        // pattern finds only the number printed by the shell.
        const QRegularExpressionMatch job = QRegularExpression(QStringLiteral("J=(\\d+)")).match(run.text);
        QVERIFY2(job.hasMatch(), qPrintable(run.text));
        const int pid = job.captured(1).toInt();
        // A failed conversion gives 0 and 1 is the system's first process. Neither can be the job.
        QVERIFY(pid > 1);
        QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 10000);
        // Reaped first, the shell's number could be another session's by
        // the time its jobs are looked for and hung up.
        QCOMPARE(hangUps, 1);
        QCOMPARE(shellStateAtHangUp, 'Z');
    }

    void killedBySignal_data() { addShells(); }
    // $$ is the shell's own number. An end by signal is reported as 128 plus the signal, here 128
    // + 9 = 137, as shells do it.
    void killedBySignal()
    {
        QFETCH(QString, shell);
        Run run;
        QVERIFY(startShell(run, shell));
        run.session.writeBytesQueued("kill -9 $$\n");
        QTRY_COMPARE_WITH_TIMEOUT(run.exited.count(), 1, 15000);
        QCOMPARE(run.exited.first().at(0).toInt(), 137);
    }

    void signalsBlockedHereReachTheShell()
    {
        // The shell must not inherit this thread's blocked signals.
        sigset_t blocked;
        sigset_t previousMask;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        // A blocked signal stays blocked through fork and exec unless the new process resets its
        // mask. In such a shell the signal sent below would stay pending, and the exit would never
        // come.
        QCOMPARE(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
        Run run;
        // Kept in a variable and checked only after the mask is put back, because a failing
        // QVERIFY returns at once and would leave the signal blocked for later tests.
        const bool started = startShell(run, QStringLiteral("/usr/bin/bash"));
        ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        QVERIFY(started);
        run.session.writeBytesQueued("kill -USR1 $$\n");
        QTRY_COMPARE_WITH_TIMEOUT(run.exited.count(), 1, 15000);
        QCOMPARE(run.exited.first().at(0).toInt(), 128 + SIGUSR1);
    }

    void stopIgnoringHangup_data() { addShells(); }
    // A shell that ignores the hang-up has to be killed in the end, so the code is 128 + 9 = 137
    // and not one of its own choosing.
    void stopIgnoringHangup()
    {
        QFETCH(QString, shell);
        hangUps = 0;
        shellStateAtHangUp = 0;
        UnixPtySession::hooks().beforeHangUp = noteShellAtHangUp;
        Run run;
        QVERIFY(startShell(run, shell));
        // The ignored hang-up survives exec, and sleep never reads the closed terminal.
        run.session.writeBytesQueued("trap '' HUP; echo R$((1+1)); exec sleep 1000\n");
        // The echo comes after the trap, so R2 on the screen means that the hang-up is already
        // being ignored.
        QTRY_VERIFY_WITH_TIMEOUT(run.text.contains(QLatin1String("R2")), 15000);
        run.session.stopSession();
        // Checked without a wait: stopSession() returns only when the shell has ended and its exit
        // has been reported.
        QCOMPARE(run.exited.count(), 1);
        QCOMPARE(run.exited.first().at(0).toInt(), 137);
        QCOMPARE(hangUps, 1);
        // When the hook ran the shell was dead but not reaped, so its number could not have passed
        // to another process.
        QCOMPARE(shellStateAtHangUp, 'Z');
        // A second stop finds nothing to do: no further exit is reported and no second hang-up is
        // sent.
        run.session.stopSession();
        QCOMPARE(run.exited.count(), 1);
        QCOMPARE(hangUps, 1);
    }

    // The counterpart of stopIgnoringHangup(): a shell that reacts to the hang-up gets time to
    // finish before it would be killed.
    void hangupGraceLetsShellSaveState()
    {
        Run run;
        QVERIFY(startShell(run, QStringLiteral("/usr/bin/bash")));
        const QString saved = m_dir.filePath(QStringLiteral("saved.txt"));
        // A shell that takes a moment on hang-up, as one saving its history does.
        run.session.writeBytesQueued("exec bash -c 'trap \"sleep 0.1; echo saved > " + saved.toLocal8Bit()
                                     + "; exit 0\" HUP; echo R$((1+1)); while :; do sleep 0.05; done'\n");
        // Stopping earlier could hit the shell before its trap is set, and it would die without
        // saving.
        QTRY_VERIFY_WITH_TIMEOUT(run.text.contains(QLatin1String("R2")), 15000);
        // bash runs a trap once the command in the foreground has ended, so up to 0.05 seconds
        // pass before it and 0.1 within it. With a grace shorter than about 0.15 seconds the code
        // would be 137 and the file could be missing.
        run.session.stopSession();
        QCOMPARE(run.exited.count(), 1);
        QCOMPARE(run.exited.first().at(0).toInt(), 0);
        QVERIFY(QFile::exists(saved));
    }

    void environment_data() { addShells(); }
    void environment()
    {
        QFETCH(QString, shell);
        // Fixed sizes inherited from this process would tell programs in the shell a width and
        // height that are not the terminal's, so both must be kept out of its environment.
        qputenv("COLUMNS", "132");
        qputenv("LINES", "50");
        Run run;
        QVERIFY(startShell(run, shell));
        // The shell got its environment when it started, so taking the variables away here does
        // not change what it sees.
        qunsetenv("COLUMNS");
        qunsetenv("LINES");
        // N counts the two variables in the shell's environment and must be 0. The echoed command
        // still shows $TERM unexpanded, so only the output can match.
        run.session.writeBytesQueued(
            "echo \"T=$TERM C=$COLORTERM N=$(env | grep -cE '^(COLUMNS|LINES)=')\"; exit 0\n");
        QTRY_COMPARE_WITH_TIMEOUT(run.exited.count(), 1, 15000);
        QVERIFY2(run.text.contains(QLatin1String("T=xterm-256color C=truecolor N=0")), qPrintable(run.text));
    }

    // stty prints the rows first, so 120 columns and 40 rows are expected as "40 120".
    void windowSize_data()
    {
        QTest::addColumn<int>("cols");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("expected");
        QTest::newRow("too large falls back") << 1000 << 1000 << QStringLiteral("S=24 80");
        // Each value falls back by itself: 0 columns become 80, while the 50 rows are kept.
        QTest::newRow("zero columns") << 0 << 50 << QStringLiteral("S=50 80");
        QTest::newRow("kept") << 120 << 40 << QStringLiteral("S=40 120");
    }
    void windowSize()
    {
        QFETCH(int, cols);
        QFETCH(int, rows);
        QFETCH(QString, expected);
        Run run;
        QVERIFY(startShell(run, QStringLiteral("/usr/bin/bash")));
        // Queued ahead of the command, so the new size is in force when stty asks for it.
        run.session.resizeQueued(cols, rows);
        run.session.writeBytesQueued("echo \"S=$(stty size)\"; exit 0\n");
        QTRY_COMPARE_WITH_TIMEOUT(run.exited.count(), 1, 15000);
        QVERIFY2(run.text.contains(expected), qPrintable(run.text));
    }

    void utf8SplitAcrossReads_data() { addShells(); }
    void utf8SplitAcrossReads()
    {
        QFETCH(QString, shell);
        Run run;
        QVERIFY(startShell(run, shell));
        // Octal 303 and 251 are c3 and a9, the two bytes of é. The pause lets the first be read
        // without the second, so the session has to hold it back until the rest arrives.
        run.session.writeBytesQueued("printf 'A\\303'; sleep 0.3; printf '\\251B\\n'; exit 0\n");
        QTRY_COMPARE_WITH_TIMEOUT(run.exited.count(), 1, 15000);
        QVERIFY2(run.text.contains(QStringLiteral("A\u00e9B")), qPrintable(run.text));
        // Decoding half a character would give the replacement character, so every chunk is
        // checked as well as the joined text.
        for (const QString &chunk : std::as_const(run.chunks))
            QVERIFY(!chunk.contains(QChar::ReplacementCharacter));
    }

    void largePaste_data() { addShells(); }
    void largePaste()
    {
        QFETCH(QString, shell);
        Run run;
        QVERIFY(startShell(run, shell));
        // 1048576 bytes, far more than a terminal takes in at once, so the session has to keep the
        // rest and send it on as the shell reads.
        constexpr int kTotal = 1 << 20;
        run.session.writeBytesQueued(
            QByteArray("stty -echo; echo R$((1+1)); n=$(head -c ") + QByteArray::number(kTotal)
            + " | wc -c); echo \"N=$((n+0))\"; exit 0\n");
        // R2 is printed after stty -echo, so from here on the paste is not echoed back into the
        // output.
        QTRY_VERIFY_WITH_TIMEOUT(run.text.contains(QLatin1String("R2")), 15000);
        QByteArray paste;
        // 64 bytes with the line end. A terminal in line mode limits the length of one line, so
        // the paste is made of short ones. 64 divides 1048576 evenly, so the loop stops at exactly
        // kTotal after 16384 lines.
        const QByteArray line = QByteArray(63, 'x') + '\n';
        while (paste.size() < kTotal)
            paste += line;
        run.session.writeBytesQueued(paste);
        QTRY_COMPARE_WITH_TIMEOUT(run.exited.count(), 1, 60000);
        // N is the count made by wc. The n+0 in the command drops any blanks around it, so that it
        // can be compared as plain text.
        QVERIFY2(run.text.contains(QStringLiteral("N=%1").arg(kTotal)), qPrintable(run.text.right(200)));
    }

    // One session goes through three failures, each reported by startFailed with its reason. It
    // stays usable between them.
    void startFailures()
    {
        Run run;
        QVERIFY(startShell(run, QStringLiteral("/usr/bin/bash")));
        QSignalSpy failed(&run.session, &UnixPtySession::startFailed);
        // The session is still running, so this start is refused and the shell already there is
        // left alone.
        run.session.startSession(m_dir.path(), 80, 24);
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.last().at(0).toString(), QStringLiteral("Unix PTY session already running."));
        // Needed before the next cases, which would otherwise all be answered with "already
        // running".
        run.session.stopSession();

        run.session.startSession(m_dir.path() + QStringLiteral("/missing"), 80, 24);
        QCOMPARE(failed.last().at(0).toString(), QStringLiteral("Working directory is not a directory."));

        UnixPtySession::hooks().openMaster = failingOpen;
        run.session.startSession(m_dir.path(), 80, 24);
        // Only the beginning is compared, as the text after it describes the system's error.
        QVERIFY2(failed.last().at(0).toString().startsWith(QLatin1String("posix_openpt: ")),
                 qPrintable(failed.last().at(0).toString()));
        QVERIFY(!run.session.isRunning());
    }

    // With no buffer, or one of length zero, there is no place for a name, so the call answers
    // false.
    void slaveNameArguments()
    {
        char buffer[8];
        QVERIFY(!UnixPtySession::slaveNameForMaster(0, nullptr, 8));
        QVERIFY(!UnixPtySession::slaveNameForMaster(0, buffer, 0));
    }
};

VORLEX_TEST_MAIN_WITH(QCoreApplication, TestUnixPtySession)
#include "tst_unixptysession.moc"
