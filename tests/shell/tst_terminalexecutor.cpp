/*
 * Runs real bash commands through a TerminalExecutor and checks what comes back by signal, by bus
 * event and in the process table. Most tests build a Runner, start a request() under a key, let
 * the event loop turn until finished is recorded for that key, then compare the collected text,
 * exit code and events. The loop must keep turning, because output and ends are gathered by slots
 * while the QTRY macros wait. Tests that change the environment or close standard streams put them
 * back before they leave, as the whole process shares both. Process, zombie and pipe checks read
 * /proc, so they need Linux.
 */
#include "core/events/eventbus.h"
#include "core/shell/terminalexecutor.h"
#include "tests/support/closedstandardstreams.h"
#include "tests/support/processes.h"
#include "tests/support/testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>
#include <signal.h>
#include <unistd.h>

namespace {
// A file named bash that no one may run: a shell that cannot start.
QString unrunnableShellIn(const QString &dir)
{
    // The file stays on disk after the QFile goes, and the caller's temporary folder removes it
    // later. With no execute bit for anyone, exec refuses it for every user. An empty string means
    // the set-up failed, which callers check before they point SHELL at the result.
    QFile fake(dir + QStringLiteral("/bash"));
    if (!fake.open(QIODevice::WriteOnly))
        return {};
    fake.close();
    return fake.setPermissions(QFile::ReadOwner | QFile::WriteOwner) ? fake.fileName() : QString();
}
// One runner over a bus, with the output of every key kept per stream.
struct Runner {
    // out and err join the text of a key per stream, while chunks keeps each delivery apart and in
    // order of arrival with both streams mixed. Tests use chunks to look for a broken character in
    // a single delivery or to count deliveries at a given moment.
    Runner()
    {
        QObject::connect(&executor, &TerminalExecutor::output, &executor,
                         [this](const QString &key, const QString &stream, const QString &text) {
                             (stream == QLatin1String("stderr") ? err : out)[key] += text;
                             chunks[key].append(text);
                         });
    }

    // Searches the recorded finished signals, whose first argument is the key. It depends on the
    // event loop having delivered the end, so it is polled through the QTRY macros and not read
    // once after start.
    bool ended(const QString &key) const
    {
        for (const QList<QVariant> &args : finished) {
            if (args.at(0).toString() == key)
                return true;
        }
        return false;
    }

    // The arguments are, in order, key, exit code, canceled, timed out and error text. The first
    // match wins, so a key used for two runs would give the end of the first. Without an end the
    // list is empty and at(1) on it would assert: wait for ended() first, or read with value().
    QList<QVariant> endOf(const QString &key) const
    {
        for (const QList<QVariant> &args : finished) {
            if (args.at(0).toString() == key)
                return args;
        }
        return {};
    }

    // Reads back the bus's history from the start, filtered by key and type, so a test can ask
    // about events after the run without having listened during it. Callers that take first() rely
    // on the run having published such an event.
    QList<BusEvent> events(const QString &key, const QString &type) const
    {
        QList<BusEvent> list;
        for (const BusEvent &e : bus.eventsAfter(0, EventBus::kHistoryLimit)) {
            if (e.taskId == key && e.type == type)
                list.append(e);
        }
        return list;
    }

    // The order of these members matters. The executor is built with the address of the bus and
    // the spy with the address of the executor, and destruction goes the other way round, so the
    // bus outlives the executor that publishes on it.
    EventBus bus;
    TerminalExecutor executor{&bus};
    QSignalSpy finished{&executor, &TerminalExecutor::finished};
    QHash<QString, QString> out;
    QHash<QString, QString> err;
    QHash<QString, QStringList> chunks;
};

// Fills in what a test seldom cares about. The one-minute limit ends a command that hangs, and
// stays well above the waits in the tests, so a time-out does not pass for a normal end. Tests
// that write input after the start also set closeStdin to false.
TerminalStartRequest request(const QString &key, const QString &command, const QString &cwd = {})
{
    TerminalStartRequest r;
    r.taskId = key;
    r.command = command;
    r.workingDirectory = cwd;
    r.timeoutMs = 60000;
    return r;
}

// This process's children that have ended and wait to be reaped.
int zombieChildren()
{
    // A process counts when its state is Z and its parent is this process. Folders in /proc that
    // are not processes have no readable stat file and are skipped, as is a process that vanishes
    // between the listing and the open.
    int count = 0;
    const QString self = QString::number(::getpid());
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // The name in parentheses may itself hold spaces and parentheses, so the split begins
        // after the last one. For "812 (a (b) c) Z 700 1", the text from two past the last
        // parenthesis is "Z 700 1": field 0 is the state and field 1 the parent's pid.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(0) == "Z" && QString::fromLatin1(fields.at(1)) == self)
            ++count;
    }
    return count;
}

// The pipes this process holds open.
int openPipes()
{
    // Counts both ends of each pipe, and also pipes that the process was started with, such as a
    // captured stdout. The number means something just in comparison with an earlier count.
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // Descriptor links to pipes and sockets do not lead to regular files, so QDir lists them only
    // with the System flag.
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        // symLinkTarget makes a relative target absolute, so a pipe reads like
        // "/proc/self/fd/pipe:[123]". That is why the text is searched for and not compared from
        // its start.
        if (QFile::symLinkTarget(fds.filePath(fd)).contains(QLatin1String("pipe:")))
            ++count;
    }
    return count;
}

// What each of process `pid`'s descriptors names, as /proc links read.
QStringList descriptorLinks(qint64 pid)
{
    QStringList links;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        char target[256] = {};
        const QByteArray path = QFile::encodeName(fds.filePath(fd));
        // readlink gives the bare "pipe:[123]", without the folder that symLinkTarget would put in
        // front. It writes no terminating zero, so the length comes from n. A descriptor closed
        // since the listing gives -1 and is left out.
        const ssize_t n = ::readlink(path.constData(), target, sizeof(target) - 1);
        if (n > 0)
            links.append(QString::fromLocal8Bit(target, n));
    }
    return links;
}

// Makes one shell word of any text. Inside single quotes only a quote is special, so each one
// closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
QString quoted(const QString &text)
{
    return QLatin1Char('\'') + QString(text).replace(QLatin1Char('\''), QLatin1String("'\\''")) + QLatin1Char('\'');
}
}

// Qt Test calls each slot by name, and a slot ending in _data first fills the table of rows for
// the slot it is named after. Each row runs the test from its beginning with its own executor, so
// keys such as "k" can be used again and again.
class TestTerminalExecutor : public QObject {
    Q_OBJECT
private slots:
    void sandboxLimits_data();
    void sandboxLimits();
    void writeStdinAndProcessId();
    void writeStdinErrors();
    void splitCharacterArrivesWhole();
    void unfinishedCharacterIsFlushedAtTheEnd();
    void capturedStateCarriesOver();
    void temporaryFilesAreRemoved_data();
    void temporaryFilesAreRemoved();
    void failedCommandStillCapturesState();
    void callsFromPoolThreads();
    void environmentOverridesAreJudged();
    void shellThatCannotStart();
    void effectiveTimeout_data();
    void effectiveTimeout();
    void restartInsideTheFinishedHandlerFails();
    void listenerDeletesTheExecutorAtTheEnd_data();
    void listenerDeletesTheExecutorAtTheEnd();
    void listenerDeletesTheExecutorMidOutput_data();
    void listenerDeletesTheExecutorMidOutput();
    void withoutABusSignalsStillCome();
    void wrapperVariablesFromTheCallerAreIgnored();
    void signalKilledCommandReportsShellCode_data();
    void signalKilledCommandReportsShellCode();
    void jobsLeftBehindEndWithTheCommand_data();
    void jobsLeftBehindEndWithTheCommand();
    void outputPastTheCapIsMarked_data();
    void outputPastTheCapIsMarked();
    void outputInSmallWritesArrivesWhole_data();
    void outputInSmallWritesArrivesWhole();
    void busGetsNoMoreThanItsShareOfARun_data();
    void busGetsNoMoreThanItsShareOfARun();
    void outputKeepsComingWhileItRuns();
    void streamsKeepTheOrderTheyWereWrittenIn();
    void eachShellHoldsOnlyItsOwnPipes();
    void pipesAreClosedAfterEachRun();
    void leftoverGroupIsKilledOnlyWhileItHoldsItsJobs_data();
    void leftoverGroupIsKilledOnlyWhileItHoldsItsJobs();
    void outputArrivesWithStandardStreamsClosed_data();
    void outputArrivesWithStandardStreamsClosed();
    void stdinReachesTheCommandWithStandardStreamsClosed_data();
    void stdinReachesTheCommandWithStandardStreamsClosed();
    void ownWritesStayOutOfTheCommandsStdin_data();
    void ownWritesStayOutOfTheCommandsStdin();
};

// The level is cast to ShellSandboxLevel in the test. Memory and file size are probed apart
// because they differ at level 1: the 1.5 GiB allocation passes there, yet the write past 512 MiB
// is stopped. Level 0 must let both through and level 2 neither.
void TestTerminalExecutor::sandboxLimits_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("probe");
    QTest::addColumn<QString>("expected");
    QTest::newRow("off allocates 1.5 GiB") << 0 << "alloc" << "alloc ok";
    QTest::newRow("soft allocates 1.5 GiB") << 1 << "alloc" << "alloc ok";
    QTest::newRow("restricted cannot allocate 1.5 GiB") << 2 << "alloc" << "alloc failed";
    QTest::newRow("off writes past 512 MiB") << 0 << "write" << "write ok";
    QTest::newRow("soft stops a write past 512 MiB") << 1 << "write" << "write failed";
    QTest::newRow("restricted stops a write past 512 MiB") << 2 << "write" << "write failed";
}

void TestTerminalExecutor::sandboxLimits()
{
    QFETCH(int, level);
    QFETCH(QString, probe);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The probe is a program of its own, found beside the test binary. It reports the outcome as
    // text and is expected to exit with 0 even when the limit stops it, so a probe killed by the
    // limit fails the exit code check at the end.
    const QString child = QCoreApplication::applicationDirPath() + QStringLiteral("/sandboxchild");
    QVERIFY(QFileInfo(child).isExecutable());
    Runner r;
    // Both paths go through quoted(), since the command is parsed by a shell and a build or
    // temporary folder may have spaces in its name. The file to write lies in the temporary folder
    // and goes with it.
    TerminalStartRequest req = request(QStringLiteral("k"), quoted(child) + QLatin1Char(' ') + probe + QLatin1Char(' ')
                                                                 + quoted(dir.filePath(QStringLiteral("big.bin"))));
    req.sandboxLevel = ShellSandboxLevel(level);
    QString error;
    QVERIFY2(r.executor.start(req, &error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(r.ended(QStringLiteral("k")), 30000);
    QVERIFY2(r.out.value(QStringLiteral("k")).startsWith(expected), qPrintable(r.out.value(QStringLiteral("k"))));
    QCOMPARE(r.endOf(QStringLiteral("k")).at(1).toInt(), 0);
}

// Covers the life of an open stdin. The data given at the start feeds read, and what is written
// later reaches cat. Since cat ends only at end of input, the run has to be canceled, after which
// the key has no process id any more.
void TestTerminalExecutor::writeStdinAndProcessId()
{
    Runner r;
    TerminalStartRequest req = request(QStringLiteral("k"), QStringLiteral("read line; echo \"got:$line\"; cat"));
    req.closeStdin = false;
    req.stdinData = "first\n";
    QVERIFY(r.executor.start(req));
    const qint64 pid = r.executor.processId(QStringLiteral("k"));
    QVERIFY(pid > 0);
    // An unknown key gives 0 and not an error, the same value as a key whose run has ended.
    QCOMPARE(r.executor.processId(QStringLiteral("other")), qint64(0));
    QTRY_COMPARE(r.out.value(QStringLiteral("k")), QStringLiteral("got:first\n"));
    // An empty write to a running command succeeds and changes nothing: the output compared next
    // holds just the two real lines.
    QVERIFY(r.executor.writeStdin(QStringLiteral("k"), QByteArray()));
    QVERIFY(r.executor.writeStdin(QStringLiteral("k"), "more\n"));
    QTRY_COMPARE(r.out.value(QStringLiteral("k")), QStringLiteral("got:first\nmore\n"));
    r.executor.cancel(QStringLiteral("k"));
    QTRY_VERIFY(r.ended(QStringLiteral("k")));
    QCOMPARE(r.executor.processId(QStringLiteral("k")), qint64(0));
}

// Writing to an unknown key fails with a text for the caller, whereas canceling one is silent: no
// finished signal may come for a run that never was.
void TestTerminalExecutor::writeStdinErrors()
{
    Runner r;
    QString error;
    QVERIFY(!r.executor.writeStdin(QStringLiteral("none"), "x", &error));
    QCOMPARE(error, QStringLiteral("Shell session not found"));
    r.executor.cancel(QStringLiteral("none"));
    QVERIFY(r.finished.isEmpty());
}

void TestTerminalExecutor::splitCharacterArrivesWhole()
{
    Runner r;
    TerminalStartRequest req = request(QStringLiteral("k"), QStringLiteral("cat"));
    req.closeStdin = false;
    QVERIFY(r.executor.start(req));
    // The first read ends inside "é" (C3 A9); its second byte follows later.
    QVERIFY(r.executor.writeStdin(QStringLiteral("k"), "a\xC3"));
    // Seeing "a" alone proves that the first read was handled before the second byte is sent.
    // Without this wait both writes could arrive in one read and the split would not be exercised.
    QTRY_COMPARE(r.out.value(QStringLiteral("k")), QStringLiteral("a"));
    // The z ends the hex escape, as it is no hex digit. The decoder has to join A9 with the C3 it
    // held back, so that é comes once, whole, in the later chunk.
    QVERIFY(r.executor.writeStdin(QStringLiteral("k"), "\xA9z"));
    QTRY_COMPARE(r.out.value(QStringLiteral("k")), QStringLiteral("a\u00E9z"));
    for (const QString &chunk : r.chunks.value(QStringLiteral("k")))
        QVERIFY(!chunk.contains(QChar::ReplacementCharacter));
    r.executor.cancel(QStringLiteral("k"));
    QTRY_VERIFY(r.ended(QStringLiteral("k")));
}

// Both streams end inside a character: C3 lacks its second byte, and E2 82 lacks the third. While
// the command runs such bytes are held back for the rest, so the end of the run has to flush them
// as replacement characters or they would be lost without trace.
void TestTerminalExecutor::unfinishedCharacterIsFlushedAtTheEnd()
{
    Runner r;
    QVERIFY(r.executor.start(request(QStringLiteral("k"), QStringLiteral("printf 'x\\303'; printf 'y\\342\\202' >&2"))));
    QTRY_VERIFY(r.ended(QStringLiteral("k")));
    QCOMPARE(r.out.value(QStringLiteral("k")), QStringLiteral("x") + QChar::ReplacementCharacter);
    // The stderr check leaves open how many replacement characters two stray bytes become, and
    // asks only for the y first and at least one of them.
    QVERIFY(r.err.value(QStringLiteral("k")).startsWith(QLatin1Char('y')));
    QVERIFY(r.err.value(QStringLiteral("k")).contains(QChar::ReplacementCharacter));
    // The last output events come before the end.
    const QList<BusEvent> all = r.bus.eventsAfter(0, EventBus::kHistoryLimit);
    QCOMPARE(all.last().type, QStringLiteral("terminal.completed"));
}

// A later shell continues where an earlier one stopped. The first run changes folder and exports a
// variable, the test carries the captured state over by hand, and the second run must see both.
// The spaces in the folder name and the value check that quoting survives the trip.
void TestTerminalExecutor::capturedStateCarriesOver()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("sub dir")));
    // The temporary folder may be reached through a symbolic link, so the expected path is
    // resolved first. The second run prints its folder with pwd -P for the same reason.
    const QString sub = QFileInfo(dir.filePath(QStringLiteral("sub dir"))).canonicalFilePath();
    Runner r;
    QVERIFY(r.executor.start(request(QStringLiteral("one"), QStringLiteral("cd 'sub dir' && export VX_FOO='a b'"),
                                     dir.path())));
    QTRY_VERIFY(r.ended(QStringLiteral("one")));
    QCOMPARE(r.endOf(QStringLiteral("one")).at(1).toInt(), 0);
    const TerminalCapturedState state = r.executor.takeCapturedState(QStringLiteral("one"));
    QCOMPARE(state.cwd, sub);
    QVERIFY2(state.snapshot.contains(QLatin1String("VX_FOO")), qPrintable(state.snapshot));
    // Taking the state also removes it, so a second take for the same key gives empty fields.
    // Whoever needs the state more than once has to keep the returned value.
    const TerminalCapturedState again = r.executor.takeCapturedState(QStringLiteral("one"));
    QVERIFY(again.cwd.isEmpty() && again.snapshot.isEmpty());

    TerminalStartRequest next = request(QStringLiteral("two"), QStringLiteral("printf '%s|' \"$VX_FOO\"; pwd -P"),
                                        state.cwd);
    next.restoreSnapshot = state.snapshot;
    QVERIFY(r.executor.start(next));
    QTRY_VERIFY(r.ended(QStringLiteral("two")));
    QCOMPARE(r.out.value(QStringLiteral("two")), QStringLiteral("a b|") + sub + QLatin1Char('\n'));

}

// Two ways of choosing the folder are covered, TMPDIR when it is set and the runtime folder
// otherwise, and three ways for a run to end. A cancel and a time-out interrupt the command, so
// the files cannot be left for the shell to clear by itself.
void TestTerminalExecutor::temporaryFilesAreRemoved_data()
{
    QTest::addColumn<bool>("namedTempFolder");
    QTest::addColumn<QString>("end");
    QTest::newRow("temp folder the user named") << true << "exit";
    QTest::newRow("runtime folder, no temp folder named") << false << "exit";
    QTest::newRow("runtime folder, canceled while it runs") << false << "cancel";
    QTest::newRow("runtime folder, timed out") << false << "timeout";
}

void TestTerminalExecutor::temporaryFilesAreRemoved()
{
    QFETCH(bool, namedTempFolder);
    QFETCH(QString, end);
    QTemporaryDir temp;
    QVERIFY(QFile::setPermissions(temp.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                   | QFileDevice::ExeOwner));
    EnvOverride env;
    if (namedTempFolder) {
        env.set("TMPDIR", temp.path().toUtf8());
    } else {
        // TMPDIR has to go, since a value inherited from the user's session would send the files
        // elsewhere and the folder under observation would stay empty.
        env.unset("TMPDIR");
        env.set("XDG_RUNTIME_DIR", temp.path().toUtf8());
    }
    Runner r;
    // The exit rows need a command that ends at once. The others sleep for 30 seconds, longer than
    // the 20 the test waits, so they can pass only if the cancel or the 300 ms limit ends the run.
    TerminalStartRequest req = request(QStringLiteral("k"), end == QLatin1String("exit")
                                                                ? QStringLiteral("export VX_A=1")
                                                                : QStringLiteral("export VX_A=1; sleep 30"));
    req.restoreSnapshot = QStringLiteral("export VX_B=2\n");
    if (end == QLatin1String("timeout"))
        req.timeoutMs = 300;
    const bool started = r.executor.start(req);
    // Listed straight after start, before this thread returns to its event loop, because the test
    // needs to see the files while the run has them. Their names and number are checked further
    // down, once the run is over.
    const QStringList during = QDir(temp.path()).entryList(QDir::Files);
    // This is mode 0600. Qt reports the rights of the owner and, apart from that, those of the
    // current user, so both pairs have to be named for the comparison to hold.
    for (const QString &name : during)
        QCOMPARE(QFile::permissions(temp.filePath(name)),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    if (started && end == QLatin1String("cancel"))
        r.executor.cancel(QStringLiteral("k"));
    if (started)
        QTRY_VERIFY_WITH_TIMEOUT(r.ended(QStringLiteral("k")), 20000);
    const QStringList after = QDir(temp.path()).entryList(QDir::Files);
    QVERIFY(started);
    QCOMPARE(during.size(), 2);
    for (const QString &name : during)
        QVERIFY(name.startsWith(QLatin1String("vorlex-shell-state-")));
    QCOMPARE(after, QStringList());
    // The state is handed out from memory after the files are gone. VX_B came in through the
    // restored snapshot and not through the command, so it also shows that restored variables are
    // captured again for the next run.
    if (end == QLatin1String("exit"))
        QVERIFY(r.executor.takeCapturedState(QStringLiteral("k")).snapshot.contains(QLatin1String("VX_B")));
}

// The exports before the failure and the folder have to be captured although false makes the
// command end with 1, and that 1 has to be reported and not the status of the capture.
void TestTerminalExecutor::failedCommandStillCapturesState()
{
    QTemporaryDir dir;
    Runner r;
    QVERIFY(r.executor.start(request(QStringLiteral("k"), QStringLiteral("export VX_BAR=1; false"), dir.path())));
    QTRY_VERIFY(r.ended(QStringLiteral("k")));
    QCOMPARE(r.endOf(QStringLiteral("k")).at(1).toInt(), 1);
    const TerminalCapturedState state = r.executor.takeCapturedState(QStringLiteral("k"));
    QCOMPARE(state.cwd, QFileInfo(dir.path()).canonicalFilePath());
    QVERIFY(state.snapshot.contains(QLatin1String("VX_BAR")));
}

void TestTerminalExecutor::callsFromPoolThreads()
{
    Runner r;
    // Calls the executor from a thread that is not its own. Each step that goes wrong returns a
    // text naming itself. The Qt Test macros return from the function they stand in, so the
    // verdict travels back as a string and is compared on the main thread.
    QFuture<QString> future = QtConcurrent::run([&r] {
        TerminalStartRequest req = request(QStringLiteral("pool"), QStringLiteral("cat"));
        req.closeStdin = false;
        QString error;
        if (!r.executor.start(req, &error))
            return QStringLiteral("start: ") + error;
        // Passes only when the second start is refused and with exactly this message, so both
        // halves of the condition lead to the error text.
        if (r.executor.start(req, &error) || error != QLatin1String("Terminal session already running for task"))
            return QStringLiteral("second start: ") + error;
        if (r.executor.processId(QStringLiteral("pool")) <= 0)
            return QStringLiteral("no process id");
        if (!r.executor.isRunning(QStringLiteral("pool")))
            return QStringLiteral("not running");
        if (!r.executor.writeStdin(QStringLiteral("pool"), "from a pool thread\n", &error))
            return QStringLiteral("write: ") + error;
        // The last write has to fail, and its message is what the function returns on success.
        // Comparing the result with "Shell session not found" therefore proves that every step
        // before it passed too.
        if (r.executor.writeStdin(QStringLiteral("none"), "x", &error))
            return QStringLiteral("wrote to nothing");
        return error;
    });
    // Polling keeps this thread's event loop turning while the pool thread works. Asking for the
    // result at once would block the thread the executor lives in.
    QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 20000);
    QCOMPARE(future.result(), QStringLiteral("Shell session not found"));
    QTRY_COMPARE(r.out.value(QStringLiteral("pool")), QStringLiteral("from a pool thread\n"));
    QFuture<void> cancelled = QtConcurrent::run([&r] { r.executor.cancel(QStringLiteral("pool")); });
    QTRY_VERIFY(r.ended(QStringLiteral("pool")));
    QTRY_VERIFY(cancelled.isFinished());
    QVERIFY(r.endOf(QStringLiteral("pool")).at(2).toBool());
    // Checks that the call comes back from another thread. What the state holds is left open, as a
    // canceled cat promises nothing about it.
    QFuture<TerminalCapturedState> taken = QtConcurrent::run([&r] {
        return r.executor.takeCapturedState(QStringLiteral("pool"));
    });
    QTRY_VERIFY(taken.isFinished());
}

// Variables that a request adds to the inherited environment are judged together with the command,
// since something like BASH_ENV can make bash run other code. So "echo hi" is refused with such an
// addition even though echo is an allowed prefix, and passes without it.
void TestTerminalExecutor::environmentOverridesAreJudged()
{
    Runner r;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BASH_ENV"), QStringLiteral("/tmp/anything"));
    TerminalStartRequest req = request(QStringLiteral("k"), QStringLiteral("echo hi"));
    req.environment = env;
    req.hasEnvironment = true;
    req.allowPrefixes = {QStringLiteral("echo")};
    QString error;
    QVERIFY(!r.executor.start(req, &error));
    QCOMPARE(error, QStringLiteral("Command is outside the configured allowlist."));
    QCOMPARE(r.events(QStringLiteral("k"), QStringLiteral("terminal.denied")).size(), 1);

    // The prefixes are cleared so that the refusal can come from the deny pattern alone. The
    // command has no BASH_ENV= in it, so a match shows that additions are judged in the form
    // NAME=value.
    req.allowPrefixes.clear();
    req.extraDenyPatterns = {QStringLiteral("\\bBASH_ENV=")};
    QVERIFY(!r.executor.start(req, &error));
    QCOMPARE(error, QStringLiteral("Command matched a denied dangerous pattern."));

    // The inherited environment alone adds nothing to the judged text.
    req.environment = QProcessEnvironment::systemEnvironment();
    // The deny pattern from the step before is still set, so this start passes both checks at
    // once.
    req.allowPrefixes = {QStringLiteral("echo")};
    QVERIFY2(r.executor.start(req, &error), qPrintable(error));
    QTRY_VERIFY(r.ended(QStringLiteral("k")));
    QCOMPARE(r.out.value(QStringLiteral("k")), QStringLiteral("hi\n"));
}

// The caller supplies variables under two VORLEX names, one holding a command and one the path of
// a file with a command in it. Had either been run, its echo would stand before or after "ok", so
// the output is compared as a whole.
void TestTerminalExecutor::wrapperVariablesFromTheCallerAreIgnored()
{
    QTemporaryDir dir;
    QFile planted(dir.filePath(QStringLiteral("planted.txt")));
    QVERIFY(planted.open(QIODevice::WriteOnly));
    planted.write("echo planted-in");
    planted.close();
    Runner r;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VORLEX_SHELL_RESTORE"), QStringLiteral("echo planted-restore"));
    env.insert(QStringLiteral("VORLEX_STATE_IN"), planted.fileName());
    TerminalStartRequest req = request(QStringLiteral("k"), QStringLiteral("echo ok"));
    req.environment = env;
    req.hasEnvironment = true;
    QVERIFY(r.executor.start(req));
    QTRY_VERIFY(r.ended(QStringLiteral("k")));
    QCOMPARE(r.out.value(QStringLiteral("k")), QStringLiteral("ok\n"));
}

// A start that fails still produces a complete run for listeners: one started event, one completed
// event and one finished signal with -1 and the same text that start returned. Code that waits for
// an end therefore needs no special case for this.
void TestTerminalExecutor::shellThatCannotStart()
{
    QTemporaryDir dir;
    const QString fake = unrunnableShellIn(dir.path());
    QVERIFY(!fake.isEmpty());
    const QByteArray saved = qgetenv("SHELL");
    qputenv("SHELL", fake.toUtf8());
    Runner r;
    QString error;
    const bool started = r.executor.start(request(QStringLiteral("k"), QStringLiteral("true")), &error);
    // SHELL is put back before the first check, because a failing check returns from the function
    // at once and later tests would inherit the unrunnable shell.
    qputenv("SHELL", saved);
    QVERIFY(!started);
    QVERIFY(!error.isEmpty());
    QCOMPARE(r.finished.size(), 1);
    QCOMPARE(r.finished.first().at(1).toInt(), -1);
    QCOMPARE(r.finished.first().at(4).toString(), error);
    QCOMPARE(r.events(QStringLiteral("k"), QStringLiteral("terminal.started")).size(), 1);
    const QList<BusEvent> completed = r.events(QStringLiteral("k"), QStringLiteral("terminal.completed"));
    QCOMPARE(completed.size(), 1);
    QCOMPARE(completed.first().payload.value(QStringLiteral("exit_code")).toInt(), -1);
    QVERIFY(!r.executor.isRunning(QStringLiteral("k")));
}

// Zero and below switch the limit off, and a positive value under 100 ms is raised to 100. So -5
// is reported as 0, 50 as 100, and 100 stays as it is.
void TestTerminalExecutor::effectiveTimeout_data()
{
    QTest::addColumn<int>("given");
    QTest::addColumn<int>("effective");
    QTest::newRow("zero means none") << 0 << 0;
    QTest::newRow("negative means none") << -5 << 0;
    QTest::newRow("raised to the smallest") << 50 << 100;
    QTest::newRow("kept") << 100 << 100;
}

void TestTerminalExecutor::effectiveTimeout()
{
    QFETCH(int, given);
    QFETCH(int, effective);
    Runner r;
    TerminalStartRequest req = request(QStringLiteral("k"), QStringLiteral("  true"));
    req.timeoutMs = given;
    QVERIFY(r.executor.start(req));
    QTRY_VERIFY(r.ended(QStringLiteral("k")));
    // The limit is read from the started event, so no row has to wait for a time-out. The same
    // event must carry the command as it was given, with its two leading spaces.
    const QJsonObject started = r.events(QStringLiteral("k"), QStringLiteral("terminal.started")).first().payload;
    QCOMPARE(started.value(QStringLiteral("timeout_ms")).toInt(), effective);
    QCOMPARE(started.value(QStringLiteral("command")).toString(), QStringLiteral("  true"));
}

// While finished is being delivered the key still counts as running, so a restart from the handler
// is refused, but the captured state can be taken already. Code that wants to run the same key
// again has to wait until the handler has returned and isRunning is false.
void TestTerminalExecutor::restartInsideTheFinishedHandlerFails()
{
    Runner r;
    QString inHandler;
    bool stateThere = false;
    QObject::connect(&r.executor, &TerminalExecutor::finished, &r.executor, [&](const QString &key) {
        stateThere = !r.executor.takeCapturedState(key).cwd.isEmpty();
        QString error;
        if (!r.executor.start(request(key, QStringLiteral("true")), &error))
            inHandler = error;
    });
    QVERIFY(r.executor.start(request(QStringLiteral("k"), QStringLiteral("true"))));
    QTRY_VERIFY(r.ended(QStringLiteral("k")));
    QCOMPARE(inHandler, QStringLiteral("Terminal session already running for task"));
    QVERIFY(stateThere);
    QTRY_VERIFY(!r.executor.isRunning(QStringLiteral("k")));
}

void TestTerminalExecutor::listenerDeletesTheExecutorAtTheEnd_data()
{
    // A time-out of 1 also marks the time-out row: the test expects timed out exactly when
    // timeoutMs is 1. The executor raises it to its smallest limit of 100 ms, far below the 30
    // seconds of the sleep.
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<bool>("shellStarts");
    QTest::addColumn<bool>("onTheBus");
    QTest::newRow("after the command exits") << QStringLiteral("cd / && export VX_A=1") << 60000 << false << true
                                             << false;
    QTest::newRow("after a cancel") << QStringLiteral("sleep 30") << 60000 << true << true << false;
    QTest::newRow("after a time-out") << QStringLiteral("sleep 30") << 1 << false << true << false;
    QTest::newRow("after a shell that cannot start") << QStringLiteral("true") << 60000 << false << false << false;
    QTest::newRow("bus listener, after the command exits") << QStringLiteral("cd / && export VX_A=1") << 60000 << false
                                                           << true << true;
    QTest::newRow("bus listener, after a shell that cannot start") << QStringLiteral("true") << 60000 << false << false
                                                                   << true;
}

void TestTerminalExecutor::listenerDeletesTheExecutorAtTheEnd()
{
    QFETCH(QString, command);
    QFETCH(int, timeoutMs);
    QFETCH(bool, cancel);
    QFETCH(bool, shellStarts);
    QFETCH(bool, onTheBus);
    QTemporaryDir temp;
    const QString fake = unrunnableShellIn(temp.path());
    QVERIFY(!fake.isEmpty());
    const QByteArray savedTmp = qgetenv("TMPDIR");
    const QByteArray savedShell = qgetenv("SHELL");
    qputenv("TMPDIR", temp.path().toUtf8());
    if (!shellStarts)
        qputenv("SHELL", fake.toUtf8());
    // The guard puts both variables back on every way out, including the early return of a failed
    // check.
    const auto restore = qScopeGuard([&] {
        qputenv("TMPDIR", savedTmp);
        qputenv("SHELL", savedShell);
    });
    EventBus bus;
    auto *executor = new TerminalExecutor(&bus);
    QList<QVariant> end;
    if (onTheBus) {
        // A listener on the bus is called from inside the executor's own publishing, so the object
        // is destroyed while its method is still on the stack. With the executor as context the
        // connection goes with it.
        QObject::connect(&bus, &EventBus::eventPublished, executor, [&](const BusEvent &event) {
            if (event.type != QLatin1String("terminal.completed"))
                return;
            // The values are copied before the delete and in the order of the finished arguments,
            // so the checks below read both kinds of listener alike.
            end = {event.taskId, event.payload.value(QStringLiteral("exit_code")).toInt(),
                   event.payload.value(QStringLiteral("canceled")).toBool(),
                   event.payload.value(QStringLiteral("timed_out")).toBool()};
            // The pointer is cleared before the object is destroyed, so nothing reached from the
            // destructor sees a dangling one, and the wait below can take null as the sign that
            // the listener has run.
            delete std::exchange(executor, nullptr);
        });
    } else {
        QObject::connect(executor, &TerminalExecutor::finished, executor,
                         [&](const QString &key, int exitCode, bool canceled, bool timedOut) {
                             end = {key, exitCode, canceled, timedOut};
                             delete std::exchange(executor, nullptr);
                         });
    }
    TerminalStartRequest req = request(QStringLiteral("k"), command);
    req.timeoutMs = timeoutMs;
    req.restoreSnapshot = QStringLiteral("export VX_B=2\n");
    // With a shell that cannot start, the end is delivered inside start, so the executor is gone
    // by the time the call returns and the result must not depend on its members. The row that
    // cancels has a shell that starts, so the pointer is still valid on the next step.
    QCOMPARE(executor->start(req), shellStarts);
    if (cancel)
        executor->cancel(QStringLiteral("k"));
    QTRY_VERIFY_WITH_TIMEOUT(!executor, 20000);
    QCOMPARE(end.value(0).toString(), QStringLiteral("k"));
    QCOMPARE(end.value(2).toBool(), cancel);
    QCOMPARE(end.value(3).toBool(), timeoutMs == 1);
    const QStringList left = QDir(temp.path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    // The unrunnable shell is the one file the test put there. Any other name would be a temporary
    // file of the run, which has to be removed although the executor was destroyed by its own
    // listener.
    QCOMPARE(left, QStringList{QStringLiteral("bash")});
}

// A careless listener of the first piece of output ends the executor: the
// run ends with it, and nothing of the executor is touched after.
void TestTerminalExecutor::listenerDeletesTheExecutorMidOutput_data()
{
    // The sleep at the end of both commands keeps the run going, so the executor is deleted in
    // mid-run and not at a natural end. With fullblock, dd gathers all 700000 bytes from the pipe
    // before it writes them in one go.
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("command");
    const QString lines = QStringLiteral("echo pid=$$; seq 1 100000; sleep 30");
    // One read of 700 KB: the bus gets it in several pieces.
    const QString oneRead =
        QStringLiteral("head -c 700000 /dev/zero | tr '\\000' z | dd bs=1M iflag=fullblock status=none; sleep 30");
    QTest::newRow("the bus's terminal.output") << QStringLiteral("bus") << lines;
    QTest::newRow("the output signal") << QStringLiteral("output") << lines;
    QTest::newRow("the raw bytes signal") << QStringLiteral("bytes") << lines;
    QTest::newRow("the first piece of a long read on the bus") << QStringLiteral("bus") << oneRead;
    QTest::newRow("the output signal of a long read") << QStringLiteral("output") << oneRead;
}

void TestTerminalExecutor::listenerDeletesTheExecutorMidOutput()
{
    QFETCH(QString, where);
    QFETCH(QString, command);
    EventBus bus;
    auto *executor = new TerminalExecutor(&bus);
    int pieces = 0;
    // The bus listener hangs on this object and not on the executor. If the executor were its
    // context, the connection would end with the delete and pieces published afterwards would go
    // uncounted.
    QObject context;
    const auto end = [&executor] { delete std::exchange(executor, nullptr); };
    if (where == QLatin1String("bus")) {
        QObject::connect(&bus, &EventBus::eventPublished, &context, [&](const BusEvent &event) {
            if (event.type != QLatin1String("terminal.output"))
                return;
            // Counted before the pointer is looked at, so a piece that comes after the delete
            // raises the count to 2 and fails the last check.
            ++pieces;
            if (executor)
                end();
        });
    } else if (where == QLatin1String("output")) {
        QObject::connect(executor, &TerminalExecutor::output, &context, [&] { end(); });
    } else {
        QObject::connect(executor, &TerminalExecutor::outputBytes, &context, [&] { end(); });
    }
    QVERIFY(executor->start(request(QStringLiteral("k"), command)));
    QTRY_VERIFY_WITH_TIMEOUT(!executor, 20000);
    // No piece of the read is published once its executor is gone.
    QVERIFY(where != QLatin1String("bus") || pieces == 1);
}

// The bus is optional. Without one, the signals still have to come, and the output before the end:
// when finished has been counted, the single chunk must be there already.
void TestTerminalExecutor::withoutABusSignalsStillCome()
{
    TerminalExecutor executor(nullptr);
    QSignalSpy output(&executor, &TerminalExecutor::output);
    QSignalSpy finished(&executor, &TerminalExecutor::finished);
    QVERIFY(executor.start(request(QStringLiteral("k"), QStringLiteral("echo hi"))));
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(output.size(), 1);
    QCOMPARE(output.first().at(2).toString(), QStringLiteral("hi\n"));
}

// A shell reports death by a signal as 128 plus its number: TERM is 15 and gives 143, KILL is 9
// and gives 137, INT is 2 and gives 130. The row with exit 15 makes sure that a plain status equal
// to a signal number is left alone.
void TestTerminalExecutor::signalKilledCommandReportsShellCode_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("TERM gives 143") << "kill -TERM $$" << 143;
    QTest::newRow("KILL gives 137") << "kill -KILL $$" << 137;
    QTest::newRow("INT gives 130") << "kill -INT $$" << 130;
    QTest::newRow("plain exit stays") << "exit 15" << 15;
}

void TestTerminalExecutor::signalKilledCommandReportsShellCode()
{
    QFETCH(QString, command);
    QFETCH(int, exitCode);
    Runner r;
    QVERIFY(r.executor.start(request(QStringLiteral("k"), command)));
    QTRY_VERIFY_WITH_TIMEOUT(r.ended(QStringLiteral("k")), 10000);
    QCOMPARE(r.endOf(QStringLiteral("k")).at(1).toInt(), exitCode);
    // The signal and the bus event are checked separately, because listeners of either must see
    // the same code.
    const QJsonObject completed = r.events(QStringLiteral("k"), QStringLiteral("terminal.completed")).first().payload;
    QCOMPARE(completed.value(QStringLiteral("exit_code")).toInt(), exitCode);
}

void TestTerminalExecutor::jobsLeftBehindEndWithTheCommand_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("destroyed");
    // The background shell sets its trap, then creates the .set file, and the command waits for
    // that file before it ends. Without this handshake the SIGTERM could arrive before the trap
    // exists. When told to TERM, it waits 0.2 seconds, starts a sleep that ignores TERM, writes
    // down its pid and exits.
    const QString respawning = QStringLiteral(
        "(trap 'sleep 0.2; (trap \"\" TERM; exec sleep 1005) & echo pid=$! > \"%1\"; exit' TERM;"
        " : > \"%1.set\"; while :; do sleep 0.05; done) > /dev/null 2>&1 &"
        " while [ ! -e \"%1.set\" ]; do sleep 0.05; done");
    QTest::newRow("plain job") << "sleep 1005 & echo pid=$!" << false;
    QTest::newRow("job that ignores TERM") << "(trap '' TERM; exec sleep 1005) & echo pid=$!" << false;
    QTest::newRow("job of a subshell") << "( sleep 1005 & echo pid=$! )" << false;
    // Told to TERM, it leaves a new process in its place (its pid in the file
    // %1): the group then holds nothing from before the SIGTERM.
    QTest::newRow("job that leaves a new process when told to TERM") << respawning << false;
    QTest::newRow("job that ignores TERM, the executor gone within the grace")
        << "(trap '' TERM; exec sleep 1005) & echo pid=$!" << true;
    QTest::newRow("job that leaves a new process, the executor gone within the grace") << respawning << true;
}

void TestTerminalExecutor::jobsLeftBehindEndWithTheCommand()
{
    QFETCH(QString, command);
    QFETCH(bool, destroyed);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    const bool inFile = command.contains(QLatin1String("%1"));
    if (inFile)
        command = command.arg(pidFile);
    // Held by pointer so that the rows marked destroyed can drop the executor in the middle of the
    // test, while the leftover job still lives.
    auto r = std::make_unique<Runner>();
    QVERIFY(r->executor.start(request(QStringLiteral("k"), command)));
    QTRY_VERIFY_WITH_TIMEOUT(r->ended(QStringLiteral("k")), 20000);
    QCOMPARE(r->endOf(QStringLiteral("k")).at(1).toInt(), 0);
    const QString out = r->out.value(QStringLiteral("k"));
    // The pid comes from the command's output or, for the job that replaces itself, from the file.
    // That file appears only after the SIGTERM, so 0 means not yet and the caller polls.
    const auto readPid = [&] {
        if (!inFile)
            return printedPid(out);
        QFile file(pidFile);
        return file.open(QIODevice::ReadOnly) ? printedPid(QString::fromUtf8(file.readAll())) : qint64(0);
    };
    QTRY_VERIFY_WITH_TIMEOUT(readPid() > 0, 10000);
    const qint64 job = readPid();
    QVERIFY2(job > 0, qPrintable(out));
    // The executor goes during the grace between SIGTERM and SIGKILL. The job ignores TERM, so it
    // can disappear in time only if the kill still happens without the executor.
    if (destroyed)
        r.reset();
    const bool gone = QTest::qWaitFor([job] { return processGone(job); }, 10000);
    // Ends the job before the check can fail, or its sleep would outlive the test run by many
    // minutes.
    if (!gone)
        ::kill(pid_t(job), SIGKILL);
    QVERIFY(gone);
    // Nothing the executor started for the group is left unreaped.
    r.reset();
    QCOMPARE(zombieChildren(), 0);
}

// The SIGKILL that follows a leftover group's SIGTERM seconds later goes only
// to a group that still holds a process from before the SIGTERM: one that
// emptied, its number taken by a new group, holds only later ones.
void TestTerminalExecutor::leftoverGroupIsKilledOnlyWhileItHoldsItsJobs_data()
{
    QTest::addColumn<QString>("when");
    QTest::addColumn<bool>("held");
    QTest::newRow("group started before the SIGTERM") << "before" << true;
    QTest::newRow("new group under the number after it") << "after" << false;
    QTest::newRow("group that has ended") << "ended" << false;
}

void TestTerminalExecutor::leftoverGroupIsKilledOnlyWhileItHoldsItsJobs()
{
    QFETCH(QString, when);
    QFETCH(bool, held);
    quint64 mark = 0;
    if (when == QLatin1String("after")) {
        // The mark is taken first and the clock has to move more than one step beyond it before
        // the process starts. Its start time then lies clearly after the mark, as that of a new
        // group under a reused number would.
        mark = TerminalExecutor::bootMark();
        // Past the mark's tick, as a reused number's new process would be.
        QTRY_VERIFY(TerminalExecutor::bootMark() > mark + 1);
    }
    QProcess group;
    // Runs in the child between fork and exec and makes it the leader of a new group. The group's
    // number is then the child's pid, which is what groupHeldSince is given below.
    group.setChildProcessModifier([] { ::setpgid(0, 0); });
    group.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    QVERIFY(group.waitForStarted(10000));
    const qint64 pid = group.processId();
    auto end = qScopeGuard([&group] {
        group.kill();
        group.waitForFinished(10000);
    });
    if (when == QLatin1String("before"))
        mark = TerminalExecutor::bootMark();
    if (when == QLatin1String("ended")) {
        // Killed and waited for, the process is reaped, so no member is left under the number and
        // the answer must be false although the mark is later than the start.
        mark = TerminalExecutor::bootMark();
        group.kill();
        QVERIFY(group.waitForFinished(10000));
    }
    QCOMPARE(TerminalExecutor::groupHeldSince(pid, mark), held);
}

// The cap is 524288 and counts both streams together. In the second row "early" and its newline
// use 6 of them, which leaves 524282 for the b's on stderr. The last row ends exactly on the cap:
// nothing is lost, so nothing may be marked as cut.
void TestTerminalExecutor::outputPastTheCapIsMarked_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("cutStream");
    QTest::newRow("past the cap on stdout") << "head -c 600000 /dev/zero | tr '\\000' a; echo late >&2" << "stdout";
    QTest::newRow("past the cap on stderr") << "echo early; head -c 600000 /dev/zero | tr '\\000' b >&2" << "stderr";
    QTest::newRow("exactly the cap") << "head -c 524288 /dev/zero | tr '\\000' a" << "";
}

void TestTerminalExecutor::outputPastTheCapIsMarked()
{
    QFETCH(QString, command);
    QFETCH(QString, cutStream);
    Runner r;
    QSignalSpy truncated(&r.executor, &TerminalExecutor::outputTruncated);
    // Holds how many chunks had been delivered when the cut was announced, or -1 if it never was.
    // Being equal to the final count shows that no chunk came after the announcement.
    qsizetype outputsAtCut = -1;
    QObject::connect(&r.executor, &TerminalExecutor::outputTruncated, &r.executor,
                     [&] { outputsAtCut = r.chunks.value(QStringLiteral("k")).size(); });
    QVERIFY(r.executor.start(request(QStringLiteral("k"), command)));
    QTRY_VERIFY_WITH_TIMEOUT(r.ended(QStringLiteral("k")), 20000);
    const qsizetype total = r.out.value(QStringLiteral("k")).size() + r.err.value(QStringLiteral("k")).size();
    QCOMPARE(total, TerminalExecutor::kOutputCap);
    const QJsonObject completed = r.events(QStringLiteral("k"), QStringLiteral("terminal.completed")).first().payload;
    if (cutStream.isEmpty()) {
        QCOMPARE(truncated.size(), 0);
        // An uncut run leaves the field out altogether and does not set it to false, so readers
        // have to treat a missing field as not truncated.
        QVERIFY(!completed.contains(QStringLiteral("output_truncated")));
        return;
    }
    QCOMPARE(truncated.size(), 1);
    QCOMPARE(truncated.first().at(1).toString(), cutStream);
    // Told at the cut: every kept chunk came before it.
    QCOMPARE(outputsAtCut, r.chunks.value(QStringLiteral("k")).size());
    QCOMPARE(completed.value(QStringLiteral("output_truncated")), QJsonValue(true));
}

void TestTerminalExecutor::outputInSmallWritesArrivesWhole_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("expectedOut");
    QTest::addColumn<QByteArray>("expectedErr");
    QByteArray lines;
    for (int i = 1; i <= 3000; ++i)
        lines += QByteArray::number(i) + '\n';
    QTest::newRow("a write per line, then the end")
        << "for i in $(seq 1 3000); do printf '%s\\n' $i; done" << lines << QByteArray();
    // These nine bytes are characters of two, four and three bytes. The command prints the same
    // bytes in octal, one printf each, so a read may end at any place within a character: \303 is
    // C3, \251 is A9 and so on.
    const QByteArray characters = "\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC";
    QByteArray split;
    for (int i = 0; i < 300; ++i)
        split += characters;
    QTest::newRow("characters split at every byte")
        << "for i in $(seq 1 300); do for b in '\\303' '\\251' '\\360' '\\237' '\\230' '\\200' '\\342' "
           "'\\202' '\\254'; do printf \"$b\"; done; done"
        << split << QByteArray();
    QByteArray progress = "a\r\nb\r\n";
    for (int i = 0; i <= 500; ++i)
        progress += "\r" + QByteArray::number(i) + '%';
    progress += "\r\n";
    QTest::newRow("CRLF and progress lines")
        << "printf 'a\\r\\nb\\r\\n'; for i in $(seq 0 500); do printf '\\r%s%%' $i; done; printf '\\r\\n'"
        << progress << QByteArray();
    QByteArray nuls;
    for (int i = 0; i < 2000; ++i)
        nuls += QByteArray("n\0", 2);
    // The expected bytes were built with an explicit length of 2, since a plain literal would stop
    // at the NUL. The row shows that a NUL passes through as data and does not end a chunk.
    QTest::newRow("NUL bytes") << "for i in $(seq 1 2000); do printf 'n\\0'; done" << nuls << QByteArray();
    QByteArray out;
    QByteArray err;
    for (int i = 1; i <= 1500; ++i) {
        out += 'o' + QByteArray::number(i) + '\n';
        err += 'e' + QByteArray::number(i) + '\n';
    }
    QTest::newRow("stdout and stderr interleaved")
        << "for i in $(seq 1 1500); do printf 'o%s\\n' $i; printf 'e%s\\n' $i >&2; done" << out << err;
    // 3000004 bytes are far more than a pipe holds, so the command has to wait for the reader
    // again and again. The word at the end shows that the last read after the flood is not
    // dropped.
    QTest::newRow("a flood past the pipe")
        << "head -c 3000000 /dev/zero | tr '\\000' z; printf tail" << QByteArray(3000000, 'z') + "tail"
        << QByteArray();
}

void TestTerminalExecutor::outputInSmallWritesArrivesWhole()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, expectedOut);
    QFETCH(QByteArray, expectedErr);
    Runner r;
    // The same run is followed in three ways: raw bytes here, decoded text in the Runner, and the
    // chunks on the bus. All three are compared with one expected value, so a loss can be placed
    // in the reading, the decoding or the publishing.
    QByteArray out;
    QByteArray err;
    QObject::connect(&r.executor, &TerminalExecutor::outputBytes, &r.executor,
                     [&](const QString &, const QString &stream, const QByteArray &bytes) {
                         (stream == QLatin1String("stderr") ? err : out) += bytes;
                     });
    QString published;
    QObject::connect(&r.bus, &EventBus::eventPublished, &r.executor, [&published](const BusEvent &e) {
        if (e.type == QLatin1String("terminal.output")
            && e.payload.value(QStringLiteral("stream")) == QLatin1String("stdout"))
            published += e.payload.value(QStringLiteral("chunk")).toString();
    });
    TerminalStartRequest req = request(QStringLiteral("k"), command);
    // 8 MiB is above the largest row of 3000004 bytes, so the executor's own cap cuts nothing
    // here. The bus's share stays at kOutputCap whatever this is set to, which the last checks
    // rely on.
    req.outputCapBytes = 8 * 1024 * 1024;
    QVERIFY(r.executor.start(req));
    QTRY_VERIFY_WITH_TIMEOUT(r.ended(QStringLiteral("k")), 30000);
    QCOMPARE(r.endOf(QStringLiteral("k")).at(1).toInt(), 0);
    QCOMPARE(out.size(), expectedOut.size());
    QVERIFY(out == expectedOut);
    QCOMPARE(err, expectedErr);
    // The text each listener gets decodes the same bytes, whatever the reads.
    QCOMPARE(r.out.value(QStringLiteral("k")), QString::fromUtf8(expectedOut));
    QCOMPARE(r.err.value(QStringLiteral("k")), QString::fromUtf8(expectedErr));
    for (const QString &chunk : r.chunks.value(QStringLiteral("k")))
        QVERIFY(!chunk.contains(QChar::ReplacementCharacter));
    // So does the bus's listener, up to what the bus takes of a run.
    if (expectedOut.size() + expectedErr.size() <= TerminalExecutor::kOutputCap) {
        QCOMPARE(published, QString::fromUtf8(expectedOut));
    } else {
        // The flood consists of one-byte characters, so the length in characters equals that in
        // bytes and can be held against the cap. What was published must also be an unbroken
        // beginning of the output.
        QVERIFY(published.size() >= TerminalExecutor::kOutputCap);
        QVERIFY(QString::fromUtf8(expectedOut).startsWith(published));
    }
}

void TestTerminalExecutor::busGetsNoMoreThanItsShareOfARun_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("redirect");
    // dd writes the file in one write: the pipe holds it whole, and it is
    // read as one chunk that crosses the bus's share.
    QTest::newRow("one read across the end, stdout") << QByteArray(700000, 'z') << QString();
    QTest::newRow("one read across the end, stderr") << QByteArray(700000, 'y') << QStringLiteral(">&2");
    QTest::newRow("a character split at the end") << QByteArray("\xC3\xA9\xE2\x82\xAC\n").repeated(120000)
                                                  << QString();
    QTest::newRow("a flood past the pipe") << QByteArray() << QString();
}

void TestTerminalExecutor::busGetsNoMoreThanItsShareOfARun()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, redirect);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Used for the row with empty content: a flood of 3000000 bytes that arrives in many reads,
    // where the other rows aim for a single one.
    QString command = QStringLiteral("head -c 3000000 /dev/zero | tr '\\000' x");
    QByteArray expected(3000000, 'x');
    if (!content.isEmpty()) {
        QFile file(dir.filePath(QStringLiteral("content")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
        file.close();
        // Path and redirect are filled in by one call, so a percent sign in the path is not taken
        // for a further place marker.
        command = QStringLiteral("dd if='%1' bs=1M count=1 status=none %2").arg(file.fileName(), redirect);
        expected = content;
    }
    Runner r;
    QByteArray published;
    QObject::connect(&r.bus, &EventBus::eventPublished, &r.executor, [&published](const BusEvent &e) {
        if (e.type == QLatin1String("terminal.output"))
            published += e.payload.value(QStringLiteral("chunk")).toString().toUtf8();
    });
    TerminalStartRequest req = request(QStringLiteral("k"), command);
    req.outputCapBytes = 8 * 1024 * 1024;
    QVERIFY(r.executor.start(req));
    QTRY_VERIFY_WITH_TIMEOUT(r.ended(QStringLiteral("k")), 30000);
    // The signals must still deliver the whole output. The limit applies to the bus alone, so a
    // listener that needs everything has to use the signals.
    const QString &got = redirect.isEmpty() ? r.out[QStringLiteral("k")] : r.err[QStringLiteral("k")];
    QCOMPARE(got.toUtf8().size(), expected.size());
    QVERIFY(got.toUtf8() == expected);
    // Whole characters, up to the share and no further.
    QVERIFY2(published.size() <= TerminalExecutor::kOutputCap, QByteArray::number(published.size()).constData());
    // A UTF-8 character has at most 4 bytes, so stopping before one that does not fit leaves at
    // most 3 bytes unused. With a share of 524288 the published size lies between 524285 and
    // 524288.
    QVERIFY(published.size() > TerminalExecutor::kOutputCap - 4);
    QVERIFY(expected.startsWith(published));
}

// Output has to be delivered as it comes, without waiting for a full buffer or for the end of the
// command. Each line is sent only after the one before it has come back, so a reader that held
// data back would stop at the first line.
void TestTerminalExecutor::outputKeepsComingWhileItRuns()
{
    Runner r;
    TerminalStartRequest req =
        request(QStringLiteral("k"), QStringLiteral("while read -r line; do echo \"$line\"; done"));
    req.closeStdin = false;
    QVERIFY(r.executor.start(req));
    // Each line is read back while the command waits for the next one.
    QString expected;
    for (int i = 0; i < 20; ++i) {
        const QString line = QStringLiteral("line %1\n").arg(i);
        expected += line;
        QVERIFY(r.executor.writeStdin(QStringLiteral("k"), line.toUtf8()));
        QTRY_COMPARE_WITH_TIMEOUT(r.out.value(QStringLiteral("k")), expected, 10000);
    }
    r.executor.cancel(QStringLiteral("k"));
    QTRY_VERIFY_WITH_TIMEOUT(r.ended(QStringLiteral("k")), 10000);
}

void TestTerminalExecutor::streamsKeepTheOrderTheyWereWrittenIn()
{
    // The command sends lines that begin with e to stderr and the others to stdout, so the test
    // decides the order across the two pipes by what it writes.
    Runner r;
    TerminalStartRequest req = request(
        QStringLiteral("k"),
        QStringLiteral("while read -r l; do case $l in e*) echo \"$l\" >&2;; *) echo \"$l\";; esac; done"));
    req.closeStdin = false;
    QVERIFY(r.executor.start(req));
    QByteArray both;
    bool asked = false;
    QObject::connect(&r.executor, &TerminalExecutor::outputBytes, &r.executor,
                     [&](const QString &, const QString &, const QByteArray &bytes) {
                         both += bytes;
                         // Right after a read of stderr: the next line to it
                         // and one to stdout come while that read is fresh.
                         if (!asked && both == "e1\n") {
                             // Lets the listener write once. The input goes in from inside the
                             // delivery of the first line, and the answers on both streams are
                             // then due close together.
                             asked = true;
                             QVERIFY(r.executor.writeStdin(QStringLiteral("k"), "e2\no1\n"));
                         }
                     });
    QVERIFY(r.executor.writeStdin(QStringLiteral("k"), "e1\n"));
    // Three lines of three bytes each make 9. If stdout were read ahead of stderr, the result
    // would have the same size but read e1, o1, e2, which is why the order is compared after the
    // count.
    QTRY_COMPARE_WITH_TIMEOUT(both.size(), qsizetype(9), 10000);
    QCOMPARE(both, QByteArray("e1\ne2\no1\n"));
    r.executor.cancel(QStringLiteral("k"));
    QTRY_VERIFY_WITH_TIMEOUT(r.ended(QStringLiteral("k")), 10000);
}

// A shell that inherited another's pipe ends would keep that output open after its owner has
// ended, and the reader would see no end of file. So the second shell, started while the first
// runs, must have none of the first one's pipes.
void TestTerminalExecutor::eachShellHoldsOnlyItsOwnPipes()
{
    Runner r;
    TerminalStartRequest first = request(QStringLiteral("first"), QStringLiteral("cat"));
    first.closeStdin = false;
    QVERIFY(r.executor.start(first));
    const qint64 firstPid = r.executor.processId(QStringLiteral("first"));
    QVERIFY(firstPid > 0);
    // The first shell's output pipes, which this process reads.
    QStringList firstPipes;
    for (const char *fd : {"1", "2"}) {
        const QString link = QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/").arg(firstPid) + QLatin1String(fd));
        QVERIFY2(link.contains(QLatin1String("pipe:")), qPrintable(link));
        // Cut down to "pipe:[123]", the form in which descriptorLinks returns them. With the
        // folder still in front, no link would match and the check below could not fail.
        firstPipes.append(link.mid(link.indexOf(QLatin1String("pipe:"))));
    }
    TerminalStartRequest second = request(QStringLiteral("second"), QStringLiteral("echo two; read -r line"));
    second.closeStdin = false;
    QVERIFY(r.executor.start(second));
    // The echo shows that the shell is up and running the command, and the read after it keeps it
    // alive while its descriptors are listed.
    QTRY_COMPARE_WITH_TIMEOUT(r.out.value(QStringLiteral("second")), QStringLiteral("two\n"), 10000);
    const QStringList secondLinks = descriptorLinks(r.executor.processId(QStringLiteral("second")));
    QVERIFY(!secondLinks.isEmpty());
    for (const QString &link : secondLinks)
        QVERIFY2(!firstPipes.contains(link), qPrintable(link));
    // Each gets its own output only.
    QVERIFY(r.executor.writeStdin(QStringLiteral("first"), "one\n"));
    QTRY_COMPARE_WITH_TIMEOUT(r.out.value(QStringLiteral("first")), QStringLiteral("one\n"), 10000);
    QCOMPARE(r.out.value(QStringLiteral("second")), QStringLiteral("two\n"));
    r.executor.cancel(QStringLiteral("first"));
    r.executor.cancel(QStringLiteral("second"));
    QTRY_VERIFY_WITH_TIMEOUT(r.ended(QStringLiteral("first")) && r.ended(QStringLiteral("second")), 10000);
}

void TestTerminalExecutor::pipesAreClosedAfterEachRun()
{
    // Counted before the executor exists, so anything it opens for itself has to be closed again
    // too by the time the last comparison is made.
    const int before = openPipes();
    {
        Runner r;
        QVERIFY(r.executor.start(request(QStringLiteral("quick"), QStringLiteral("echo quick; echo err >&2"))));
        QTRY_VERIFY_WITH_TIMEOUT(r.ended(QStringLiteral("quick")), 10000);
        TerminalStartRequest waiting = request(QStringLiteral("cancelled"), QStringLiteral("cat"));
        waiting.closeStdin = false;
        QVERIFY(r.executor.start(waiting));
        r.executor.cancel(QStringLiteral("cancelled"));
        QTRY_VERIFY_WITH_TIMEOUT(r.ended(QStringLiteral("cancelled")), 10000);
        QVERIFY(r.executor.start(request(QStringLiteral("flood"), QStringLiteral("seq 1 200000"))));
        QTRY_VERIFY_WITH_TIMEOUT(r.ended(QStringLiteral("flood")), 20000);
        // A job that still holds the output when the shell ends.
        QVERIFY(r.executor.start(request(QStringLiteral("job"), QStringLiteral("sleep 20 & echo started"))));
        QTRY_VERIFY_WITH_TIMEOUT(r.ended(QStringLiteral("job")), 10000);
        QCOMPARE(r.out.value(QStringLiteral("job")), QStringLiteral("started\n"));
        // The sleep of the last job would hold the pipes for 20 seconds. The count has to be back
        // within 10, so the pipes cannot wait for such a job to end by itself.
        QTRY_COMPARE_WITH_TIMEOUT(openPipes(), before, 10000);
        // A run still going when its executor goes.
        TerminalStartRequest left = request(QStringLiteral("left"), QStringLiteral("cat"));
        left.closeStdin = false;
        QVERIFY(r.executor.start(left));
        // Makes sure that the running command does have pipes open. Otherwise the comparison after
        // the block would hold even if the destructor closed nothing.
        QVERIFY(openPipes() > before);
    }
    QTRY_COMPARE_WITH_TIMEOUT(openPipes(), before, 10000);
}

void TestTerminalExecutor::outputArrivesWithStandardStreamsClosed_data()
{
    // Each row lists the descriptor numbers to close before the start. Unix gives out the lowest
    // free number, so pipes opened afterwards would land on just these.
    QTest::addColumn<QList<int>>("closed");
    QTest::newRow("stdout closed") << QList<int>{1};
    QTest::newRow("stderr closed") << QList<int>{2};
    QTest::newRow("stdout and stderr closed") << QList<int>{1, 2};
    QTest::newRow("stdin and stderr closed") << QList<int>{0, 2};
    QTest::newRow("all three closed") << QList<int>{0, 1, 2};
}

// A program started without some of its standard streams: the numbers are
// free for the command's pipes, over which the child's own set-up would put
// /dev/null.
void TestTerminalExecutor::outputArrivesWithStandardStreamsClosed()
{
    QFETCH(QList<int>, closed);
    const QString key = QStringLiteral("k");
    auto r = std::make_unique<Runner>();
    QString error;
    bool started = false;
    bool ended = false;
    // Results are gathered in locals declared outside the block and checked after it. A failing
    // check inside would print its message while the process's own output is still missing.
    QStringList pipesKept;
    QString out;
    QString err;
    QList<QVariant> end;
    {
        ClosedStandardStreams streams(closed);
        started = r->executor.start(request(key, QStringLiteral("printf out; printf err >&2")), &error);
        // Nothing below writes to this process's output until it is back.
        for (const int fd : streams.putBackFree()) {
            const QString link = ClosedStandardStreams::targetOf(fd);
            if (link.contains(QLatin1String("pipe:")))
                pipesKept.append(QStringLiteral("%1 -> %2").arg(fd).arg(link));
        }
        // The spy's wait returns true only for a signal that comes during the wait. An end
        // recorded earlier would be missed and cost the full 20 seconds, so ended() is asked
        // first.
        ended = started && (r->ended(key) || r->finished.wait(20000));
        out = r->out.value(key);
        err = r->err.value(key);
        end = r->endOf(key);
        // The executor's descriptors go with it before the rest are put back.
        r.reset();
    }
    QVERIFY2(started, qPrintable(error));
    QVERIFY(ended);
    QCOMPARE(out, QStringLiteral("out"));
    QCOMPARE(err, QStringLiteral("err"));
    QCOMPARE(end.value(1).toInt(), 0);
    // Nor do this side's own writes to its streams go into the command's pipes.
    QVERIFY2(pipesKept.isEmpty(), qPrintable(pipesKept.join(QLatin1String(", "))));
}

// The rows without data matter as much as those with it: the command must then find an empty
// stream and reach its end at once, not a missing descriptor.
void TestTerminalExecutor::stdinReachesTheCommandWithStandardStreamsClosed_data()
{
    QTest::addColumn<QList<int>>("closed");
    QTest::addColumn<QByteArray>("input");
    QTest::newRow("stdin closed, data given") << QList<int>{0} << QByteArray("in\n");
    QTest::newRow("stdin closed, no data") << QList<int>{0} << QByteArray();
    QTest::newRow("stdin and stderr closed, data given") << QList<int>{0, 2} << QByteArray("in\n");
    QTest::newRow("all three closed, data given") << QList<int>{0, 1, 2} << QByteArray("in\n");
    QTest::newRow("all three closed, no data") << QList<int>{0, 1, 2} << QByteArray();
}

// A command reads the data it was given, or an empty stream, on its stdin
// however many of this process's own streams are missing; never a closed
// descriptor, where the first file the command opens would land.
void TestTerminalExecutor::stdinReachesTheCommandWithStandardStreamsClosed()
{
    QFETCH(QList<int>, closed);
    QFETCH(QByteArray, input);
    const QString key = QStringLiteral("k");
    auto r = std::make_unique<Runner>();
    QString error;
    bool started = false;
    bool ended = false;
    QString out;
    QString err;
    QList<QVariant> end;
    {
        ClosedStandardStreams streams(closed);
        // cat reads to the end of input, so "done" is printed only if stdin gets closed after the
        // data. On a closed descriptor cat would complain on stderr, which is why err is required
        // to be empty.
        TerminalStartRequest req = request(key, QStringLiteral("cat; printf done"));
        req.stdinData = input;
        started = r->executor.start(req, &error);
        streams.putBackFree();
        ended = started && (r->ended(key) || r->finished.wait(20000));
        out = r->out.value(key);
        err = r->err.value(key);
        end = r->endOf(key);
        r.reset();
    }
    QVERIFY2(started, qPrintable(error));
    QVERIFY(ended);
    QCOMPARE(err, QString());
    QCOMPARE(out, QString::fromUtf8(input) + QStringLiteral("done"));
    QCOMPARE(end.value(1).toInt(), 0);
}

// Every row closes at least two streams, so that more than one low number is free when the pipes
// of the command are made.
void TestTerminalExecutor::ownWritesStayOutOfTheCommandsStdin_data()
{
    QTest::addColumn<QList<int>>("closed");
    QTest::newRow("stdout and stderr closed") << QList<int>{1, 2};
    QTest::newRow("stdin and stdout closed") << QList<int>{0, 1};
    QTest::newRow("stdin and stderr closed") << QList<int>{0, 2};
    QTest::newRow("all three closed") << QList<int>{0, 1, 2};
}

// A command whose stdin stays open for later input: this process's own
// writes to a stream it lacked (a log line, a warning) do not become that
// command's input, and what is written for it arrives.
void TestTerminalExecutor::ownWritesStayOutOfTheCommandsStdin()
{
    QFETCH(QList<int>, closed);
    const QString key = QStringLiteral("k");
    auto r = std::make_unique<Runner>();
    QString error;
    bool started = false;
    bool ended = false;
    QStringList pipesKept;
    QString out;
    QList<QVariant> end;
    {
        ClosedStandardStreams streams(closed);
        // read takes a single line, so the output tells who wrote first: "in" if the input came
        // from writeStdin, "log" if the process's own write got into the pipe.
        TerminalStartRequest req = request(key, QStringLiteral("read -r line; printf '%s' \"$line\""));
        req.closeStdin = false;
        started = r->executor.start(req, &error);
        for (const int fd : streams.putBackFree()) {
            const QString link = ClosedStandardStreams::targetOf(fd);
            if (link.contains(QLatin1String("pipe:")))
                pipesKept.append(QStringLiteral("%1 -> %2").arg(fd).arg(link));
            // What this process's own output would do with that number.
            [[maybe_unused]] const ssize_t written = ::write(fd, "log\n", 4);
        }
        // The result is dropped on purpose. If the line does not arrive, the comparison of out
        // with "in" reports it after the streams are back.
        if (started)
            (void)r->executor.writeStdin(key, "in\n");
        ended = started && (r->ended(key) || r->finished.wait(20000));
        out = r->out.value(key);
        end = r->endOf(key);
        r.reset();
    }
    QVERIFY2(started, qPrintable(error));
    QVERIFY(ended);
    QCOMPARE(out, QStringLiteral("in"));
    QVERIFY2(pipesKept.isEmpty(), qPrintable(pipesKept.join(QLatin1String(", "))));
    QCOMPARE(end.value(1).toInt(), 0);
}

VORLEX_TEST_MAIN(TestTerminalExecutor)
#include "tst_terminalexecutor.moc"
