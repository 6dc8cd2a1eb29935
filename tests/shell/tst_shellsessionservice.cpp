// Agent shell sessions on the real command runner: foreground and background,
// await outcomes, notices, the output file, conversation state, and waits
// from pool threads.
#include "core/workspace/runtimeoutput.h"
#include "core/events/eventbus.h"
#include "core/events/textcut.h"
#include "core/shell/shellsessionservice.h"
#include "core/shell/terminalexecutor.h"
#include "tests/support/processes.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSet>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>
#include <QtTest/QTest>

#include <atomic>
#include <functional>
#include <memory>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Opening words of the line that the log carries where a stream was cut at the output cap. Tests
// search for this prefix because the rest of the line varies with the run. It is a different text
// from the "chars omitted" gap that the await answer shows when memory, not the log, left
// something out.
const QString kMarker = QStringLiteral("[output truncated: ");

// Whether a cut before `at` falls inside one of the colour sequences of
// `text`, read from its start as a terminal reads them: ESC "[", parameter
// bytes and a final byte.
bool cutSplitsASequence(const QString &text, qsizetype at)
{
    // Each escape before `at` is tried in turn, and `end` comes to rest on the sequence's last
    // character. With ESC "[0m" starting at index 10, `end` is 13, so cuts at 11, 12 and 13 split
    // it, while cuts at 10 and 14 do not.
    qsizetype i = text.indexOf(QLatin1Char('\x1b'));
    while (i >= 0 && i < at) {
        qsizetype end = i + 1;
        // An escape that no bracket follows counts as a sequence of two characters, so `end` stays
        // at i + 1 and just the cut between those two is a split.
        if (end < text.size() && text.at(end) == QLatin1Char('[')) {
            ++end;
            // The range 0x20 to 0x3f holds digits, semicolons and the other bytes that may stand
            // before the final one. If the text runs out first, `end` equals the text's size, and
            // a cut at the very end still counts as inside the unfinished sequence.
            while (end < text.size() && text.at(end).unicode() >= 0x20 && text.at(end).unicode() <= 0x3f)
                ++end;
        }
        // The loop condition already gives i < at, so this leaves exactly the cuts after the
        // escape and not later than just before the final byte.
        if (at <= end)
            return true;
        // The search goes on behind the final byte, so the parts of one sequence are not examined
        // as the start of another.
        i = text.indexOf(QLatin1Char('\x1b'), end + 1);
    }
    return false;
}
}

// Runs real shell commands through a ShellSessionService on a TerminalExecutor and compares four
// views of each run: the returned record, the log on disk, the await answer as JSON and the events
// on the bus. Folder and bus last for the whole class, while executor and service are made anew
// for each test. Many checks spin the event loop with QTRY macros, since output and endings arrive
// as signals. Several tests take bash's own redirection to a file as the expected log body.
class TestShellSessionService final : public QObject {
    Q_OBJECT
private:
    // One folder for all tests, used as the commands' working directory and for scripts and
    // expected outputs. Files stay from one test to the next, so tests that need a path free, such
    // as the late job's, remove it first.
    QTemporaryDir m_dir;
    // Outlives each test's executor and service, so its sequence numbers run on across tests.
    // Tests that compare with the bus history therefore note latestSeq() first and skip what came
    // before.
    EventBus m_bus;
    TerminalExecutor *m_executor = nullptr;
    // A test that ends the service early must leave this null, as cleanup() deletes whatever it
    // still points to. Tests doing so from a handler use std::exchange, which clears the member
    // before the destructor runs.
    ShellSessionService *m_service = nullptr;
    // Filled by the connection made in initTestCase() and emptied in init(), so it holds the
    // events of the current test in the order of their arrival.
    QList<BusEvent> m_events;

    QList<BusEvent> eventsOf(const QString &type) const
    {
        // The matches are copied out, so a caller can loop over the result while further events
        // are appended to the member.
        QList<BusEvent> out;
        for (const BusEvent &event : m_events) {
            if (event.type == type)
                out.append(event);
        }
        return out;
    }

    // Starts `command` in the shared folder and marks the session as backgrounded, as most
    // background tests need. On a refused start it returns an empty id and drops the error text,
    // so callers check the id before using it.
    QString startBg(const QString &command, const QString &conversation = {}, const ShellOutputNotifyConfig &notify = {})
    {
        QString error;
        // The conversation id and the notify settings are passed on, and tests that need an agent
        // id, a tool call id or a list of refused commands call startBackground() themselves.
        const QString id = m_service->startBackground(command, m_dir.path(), 0, &error, {}, {}, false,
                                                      ShellSandboxLevel::Soft, conversation, {}, notify);
        if (!id.isEmpty())
            m_service->markBackgrounded(id);
        return id;
    }

    // A disk slow to make the log: the first of the logs' writes (the open)
    // waits 400 ms, then `made` runs; with `hold` false nothing waits.
    void holdFirstLogWrite(bool hold = true, std::function<void()> made = {})
    {
        // Both objects are shared with the hook because it goes on being called after this method
        // has returned. The flag is atomic since the hook runs on the log's thread while the
        // test's thread goes on.
        const auto held = std::make_shared<std::atomic<bool>>(hold);
        const auto never = std::make_shared<QSemaphore>();
        m_service->setLogWriteHook([held, never, made](const QString &) {
            // exchange() hands `true` to a single caller, so one write waits and later ones pass
            // straight through. With `hold` false the first caller also sees false, and `made` is
            // never run.
            if (!held->exchange(false))
                return;
            (void)never->tryAcquire(1, 400);
            if (made)
                made();
        });
    }

private slots:
    void initTestCase()
    {
        // Every test writes below this folder, so without it the whole class stops here.
        QVERIFY(m_dir.isValid());
        // Connected once for the class. A test that disconnects this object from the bus signal
        // has to connect the collector again, as oddLogsEndClosed() does, or later tests would see
        // no events.
        connect(&m_bus, &EventBus::eventPublished, this, [this](const BusEvent &event) { m_events.append(event); });
    }
    void init()
    {
        // The executor comes first because the service is built on it. Anything a test connects to
        // the executor's signals afterwards is called after the handlers the service connected in
        // its constructor.
        m_executor = new TerminalExecutor(&m_bus, this);
        m_service = new ShellSessionService(m_executor, nullptr, &m_bus, this);
        // Emptied last, so a test's counts start at zero even if making the two objects should
        // publish something.
        m_events.clear();
    }
    void cleanup()
    {
        // The service goes before the executor it works with. Deleting a null pointer does
        // nothing, which covers tests that already ended one or both, and init() assigns both
        // members before they are read again.
        delete m_service;
        delete m_executor;
    }

    void foregroundFinishesWithOutputFile()
    {
        // With 20 seconds to wait and a command that ends at once, the call returns a finished
        // record and the session never becomes a background one.
        ShellSessionRecord record;
        QString error;
        QVERIFY2(m_service->waitForeground(QStringLiteral("echo hi"), m_dir.path(), 20000, &record, &error, {}, {},
                                           false, ShellSandboxLevel::Soft, {}, {}, {}, QStringLiteral("agent-1")),
                 qPrintable(error));
        QVERIFY(record.finished);
        QVERIFY(!record.backgrounded);
        QCOMPARE(record.exitCode, 0);
        // The session id must parse as a UUID, since a string that is none would give a null one.
        QCOMPARE(QUuid::fromString(record.id).isNull(), false);
        // Named for its conversation (here none): the folder holds every conversation's logs.
        QCOMPARE(record.outputFilePath, QDir(m_service->terminalsFolder())
                                            .filePath(RuntimeOutput::ownedFileName(QString(), record.id + QStringLiteral(".txt"))));
        QFile file(record.outputFilePath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The log of `echo hi` has "---" at 0, pid, cwd and last_command at 1 to 3, "---" at 4,
        // the body "hi" at 5, "---" at 6, exit_code and elapsed_ms at 7 and 8 and "---" at 9. The
        // final line feed adds the empty string at 10.
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 11); // ten lines and the final line feed
        QCOMPARE(lines.at(0), QStringLiteral("---"));
        QVERIFY(lines.at(1).startsWith(QLatin1String("pid: ")));
        QCOMPARE(lines.at(2), QStringLiteral("cwd: ") + m_dir.path());
        QCOMPARE(lines.at(3), QStringLiteral("last_command: echo hi"));
        QCOMPARE(lines.at(5), QStringLiteral("hi"));
        QCOMPARE(lines.at(7), QStringLiteral("exit_code: 0"));
        QVERIFY(lines.at(8).startsWith(QLatin1String("elapsed_ms: ")));
        // Command output is the owner's alone.
        QCOMPARE(QFileInfo(record.outputFilePath).permissions() & 0x0077, QFileDevice::Permissions());
        // In Qt's permission flags the mask 0x0077 covers group and others, one hexadecimal digit
        // each. An empty result means that nobody but the owner may read, write or enter the
        // folder.
        QCOMPARE(QFile::permissions(m_service->terminalsFolder()) & 0x0077, QFileDevice::Permissions());
        QCOMPARE(eventsOf(QStringLiteral("agent.shell_stream")).size(), 1);
        // The live stream is filed under the agent's id and not under the session's, so whoever
        // follows the agent finds it by taskId.
        QCOMPARE(eventsOf(QStringLiteral("agent.shell_stream")).first().taskId, QStringLiteral("agent-1"));
    }

    // Two calls of one agent run at once: each chunk names the call it belongs to.
    void streamNamesItsToolCall()
    {
        ShellSessionRecord record;
        QString error;
        QVERIFY2(m_service->waitForeground(QStringLiteral("echo first"), m_dir.path(), 20000, &record, &error, {}, {},
                                           false, ShellSandboxLevel::Soft, {}, {}, {}, QStringLiteral("agent-1"), {},
                                           QStringLiteral("call-a")),
                 qPrintable(error));
        // The second call uses the same agent id with another tool call id, so taskId alone could
        // not tell the two outputs apart.
        const QString id = m_service->startBackground(QStringLiteral("echo second"), m_dir.path(), 0, &error, {}, {},
                                                      false, ShellSandboxLevel::Soft, {}, {}, {},
                                                      QStringLiteral("agent-1"), QStringLiteral("call-b"));
        QVERIFY2(!id.isEmpty(), qPrintable(error));
        QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).finished, 20000);
        QCOMPARE(record.toolCallId, QStringLiteral("call-a"));
        QCOMPARE(m_service->snapshot(id).toolCallId, QStringLiteral("call-b"));
        // The end of the session and the publishing of its chunk are awaited separately, so the
        // test does not depend on which of them comes first.
        QTRY_COMPARE_WITH_TIMEOUT(eventsOf(QStringLiteral("agent.shell_stream")).size(), 2, 20000);
        // Chunks are joined per tool_call_id. A chunk without that field would land under the
        // empty key and be missing from both comparisons below.
        QHash<QString, QString> byCall;
        for (const BusEvent &event : eventsOf(QStringLiteral("agent.shell_stream")))
            byCall[event.payload.value(QStringLiteral("tool_call_id")).toString()] +=
                event.payload.value(QStringLiteral("chunk")).toString();
        QCOMPARE(byCall.value(QStringLiteral("call-a")).trimmed(), QStringLiteral("first"));
        QCOMPARE(byCall.value(QStringLiteral("call-b")).trimmed(), QStringLiteral("second"));
    }

    void foregroundOutlivesBlockTime()
    {
        // `read line` blocks until something is written to its input, so the wait of 50 ms is sure
        // to run out first.
        ShellSessionRecord record;
        QString error;
        QVERIFY(m_service->waitForeground(QStringLiteral("read line; echo got $line"), m_dir.path(), 50, &record,
                                          &error, {}, {}, false, ShellSandboxLevel::Soft, QStringLiteral("c1")));
        // Running out of time is not a failure: the call still returns true, with the record
        // unfinished and marked as backgrounded.
        QVERIFY(!record.finished);
        QVERIFY(record.backgrounded);
        // No notice exists before the command has ended, so an agent asking too early gets an
        // empty list and not a half-filled entry.
        QVERIFY(m_service->takeCompletionNotifications(QStringLiteral("c1")).isEmpty());
        QVERIFY(m_service->writeStdin(record.id, "x\n", &error));
        QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(record.id).finished, 20000);
        const QList<BusEvent> completed = eventsOf(QStringLiteral("agent.shell_completed"));
        QCOMPARE(completed.size(), 1);
        QCOMPARE(completed.first().payload.value(QStringLiteral("backgrounded")).toBool(), true);
        // Asking for another conversation neither returns nor uses up the notice: c2 gets nothing,
        // the first request for c1 gets the one entry, and the second finds it gone.
        QCOMPARE(m_service->takeCompletionNotifications(QStringLiteral("c2")).size(), 0);
        QCOMPARE(m_service->takeCompletionNotifications(QStringLiteral("c1")).size(), 1);
        QCOMPARE(m_service->takeCompletionNotifications(QStringLiteral("c1")).size(), 0);
        // A finished session and an unknown id both refuse input, but with different messages, so
        // a caller can tell a late write from a wrong id.
        QVERIFY(!m_service->writeStdin(record.id, "y\n", &error));
        QCOMPARE(error, QStringLiteral("Shell session already completed"));
        QVERIFY(!m_service->writeStdin(QStringLiteral("nope"), "y\n", &error));
        QCOMPARE(error, QStringLiteral("Unknown shell_id"));
    }

    void outputFileCatchesUpWhileRunning()
    {
        // Chunks close together are written together, none is left out.
        const QString id = startBg(QStringLiteral("printf one; sleep 0.05; printf two; sleep 0.05; printf three; sleep 5"));
        QVERIFY(!id.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).stdoutText == QLatin1String("onetwothree"), 10000);
        // No footer may stand behind the text yet, which is why endsWith() is used here.
        QTRY_VERIFY_WITH_TIMEOUT(readAll(m_service->snapshot(id).outputFilePath).endsWith("onetwothree"), 10000);
        QVERIFY(!m_service->snapshot(id).finished);
    }

    // Output that keeps coming a little at a time, each piece sooner than
    // the log waits for more, still reaches the file while the command runs.
    void trickleReachesTheFileWhileRunning()
    {
        // The script loops for ever and flushes after each line, so each tick goes out as a write
        // of its own and neither an exit nor a quiet moment can be what brings the text into the
        // log.
        const QString script = m_dir.path() + QStringLiteral("/trickle.py");
        writeFile(script, "import sys, time\n"
                          "while True:\n"
                          "    sys.stdout.write('tick\\n')\n"
                          "    sys.stdout.flush()\n"
                          "    time.sleep(0.0005)\n");
        const QString id = startBg(QStringLiteral("python3 ") + script);
        QVERIFY(!id.isEmpty());
        const QString path = m_service->snapshot(id).outputFilePath;
        // The header's closing line followed by two ticks shows that the log already takes the
        // body while it goes on growing.
        QTRY_VERIFY_WITH_TIMEOUT(readAll(path).contains("\n---\ntick\ntick\n"), 10000);
        QVERIFY(!m_service->snapshot(id).finished);
    }

    // A burst of output, then silence while the command runs on: every
    // line of it reaches the file, though nothing after it wakes the log.
    void burstReachesTheFileWhileRunning_data()
    {
        QTest::addColumn<QString>("gap"); // seconds between lines
        // 0.2 ms between lines keeps new output arriving in small pieces, while the other row
        // sends the 300 lines without a pause, so the last of them may still be queued when
        // silence begins.
        QTest::newRow("lines sooner than the log waits for more") << QStringLiteral("0.0002");
        QTest::newRow("lines all at once") << QStringLiteral("0");
    }
    void burstReachesTheFileWhileRunning()
    {
        QFETCH(QString, gap);
        const QString script = m_dir.path() + QStringLiteral("/burst.py");
        // After the burst the script waits on its input, which keeps it running and silent until
        // the test lets it go.
        writeFile(script, "import sys, time\n"
                          "gap = float(sys.argv[1])\n"
                          "for i in range(300):\n"
                          "    sys.stdout.write('line %d\\n' % i)\n"
                          "    sys.stdout.flush()\n"
                          "    if gap:\n"
                          "        time.sleep(gap)\n"
                          "sys.stdin.readline()\n");
        const QString id = startBg(QStringLiteral("python3 ") + script + QLatin1Char(' ') + gap);
        QVERIFY(!id.isEmpty());
        QByteArray expected;
        for (int i = 0; i < 300; ++i)
            expected += "line " + QByteArray::number(i) + '\n';
        const QString path = m_service->snapshot(id).outputFilePath;
        // Ending with the header's close and all 300 lines proves two things at once: the body is
        // complete, and no footer has been written.
        QTRY_VERIFY_WITH_TIMEOUT(readAll(path).endsWith("\n---\n" + expected), 10000);
        QVERIFY(!m_service->snapshot(id).finished);
        QVERIFY(m_service->writeStdin(id, "x\n", nullptr));
        QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).finished, 10000);
    }

    void awaitOutcomes()
    {
        const QString id = startBg(QStringLiteral("echo ready; read line; echo bye"));
        QVERIFY(!id.isEmpty());
        // A wait of 0 ms does not block; it reports the session as it stands with the reason
        // "status".
        ShellAwaitOutcome outcome = m_service->awaitSession(id, QString(), 0);
        QCOMPARE(outcome.wakeReason, QStringLiteral("status"));
        QJsonObject json = ShellSessionService::awaitResultJson(outcome);
        QCOMPARE(json.value(QStringLiteral("complete")).toBool(), false);
        QCOMPARE(json.value(QStringLiteral("still_running")).toBool(), true);

        outcome = m_service->awaitSession(id, QStringLiteral("^rea(dy)$"), 20000);
        // The regular expression has a capture group, yet the outcome carries the whole match:
        // "ready" and not "dy".
        QCOMPARE(outcome.wakeReason, QStringLiteral("pattern"));
        QCOMPARE(outcome.regexMatch, QStringLiteral("ready"));
        json = ShellSessionService::awaitResultJson(outcome);
        QCOMPARE(json.value(QStringLiteral("still_running")).toBool(), true);
        QCOMPARE(json.value(QStringLiteral("regex_match")).toString(), QStringLiteral("ready"));

        // A pattern that never appears ends the wait by time alone, and the session goes on
        // unharmed, as the write below shows.
        outcome = m_service->awaitSession(id, QStringLiteral("never"), 100);
        QCOMPARE(outcome.wakeReason, QStringLiteral("timeout"));
        QVERIFY(!outcome.complete);

        QString error;
        QVERIFY(m_service->writeStdin(id, "go\n", &error));
        // An expression that cannot be compiled matches nothing and is not reported as an error:
        // the wait simply lasts until the command exits.
        outcome = m_service->awaitSession(id, QStringLiteral("[invalid"), 20000);
        QCOMPARE(outcome.wakeReason, QStringLiteral("exit"));
        json = ShellSessionService::awaitResultJson(outcome);
        QCOMPARE(json.value(QStringLiteral("exit_code")).toInt(), 0);
        // These two keys must be present in the answer of a normal exit as well, so readers of the
        // JSON need not treat them as optional there.
        QVERIFY(json.contains(QStringLiteral("timed_out")));
        QVERIFY(json.contains(QStringLiteral("canceled")));
        // The await saw the exit: no completion notice follows.
        QVERIFY(m_service->takeCompletionNotifications(QString()).isEmpty());

        QCOMPARE(m_service->awaitSession(QStringLiteral("missing"), {}, 10).wakeReason, QStringLiteral("not_found"));
        // Three odd ids, three answers: an unknown id gives "not_found", a blank one with no time
        // to wait gives "invalid" and a runtime of 0, and an empty one with 20 ms is a plain sleep
        // that ends as "sleep_complete".
        outcome = m_service->awaitSession(QStringLiteral("  "), {}, 0);
        QCOMPARE(outcome.wakeReason, QStringLiteral("invalid"));
        QCOMPARE(outcome.runtimeMs, 0);
        QCOMPARE(m_service->awaitSession(QString(), {}, 20).wakeReason, QStringLiteral("sleep_complete"));
    }

    void outputNotificationsFireOncePerMatch()
    {
        // The service reads this variable as its time, so the test moves the debounce along by
        // adding to it and never has to sleep. The hook holds a reference, which is enough as the
        // session ends before the test returns.
        qint64 clock = 1'000'000;
        m_service->setClock([&clock] { return clock; });
        ShellOutputNotifyConfig notify;
        notify.pattern = QStringLiteral("ERROR \\d+");
        notify.reason = QStringLiteral("watch errors");
        notify.debounceMs = 1000; // raised to 5000
        // `cat` echoes its input, so each writeStdin() below makes one piece of output with
        // exactly the text that is wanted.
        const QString id = startBg(QStringLiteral("cat"), QStringLiteral("c1"), notify);
        QVERIFY(!id.isEmpty());
        // The requested 1000 ms come back as 5000, so the smallest debounce is applied when the
        // session starts and shows in its record.
        QCOMPARE(m_service->snapshot(id).notify.debounceMs, 5000);
        QString error;
        QVERIFY(m_service->writeStdin(id, "ERROR 1\n", &error));
        QTRY_COMPARE_WITH_TIMEOUT(eventsOf(QStringLiteral("agent.shell_output_notification")).size(), 1, 20000);

        // Later chunks without a new match report nothing, however much time passed.
        for (int i = 0; i < 3; ++i) {
            // Each round moves the clock 6000 ms on, beyond the debounce of 5000. A service that
            // searched the old text again would report ERROR 1 once more in each round.
            clock += 6000;
            QVERIFY(m_service->writeStdin(id, QByteArray("line ") + QByteArray::number(i) + '\n', &error));
            QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).stdoutText.contains(QStringLiteral("line %1").arg(i)),
                                     20000);
        }
        QCOMPARE(eventsOf(QStringLiteral("agent.shell_output_notification")).size(), 1);

        // A new match within the debounce waits, then fires on the next chunk.
        QVERIFY(m_service->writeStdin(id, "ERROR 2\n", &error));
        QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).stdoutText.contains(QLatin1String("ERROR 2")), 20000);
        // ERROR 3 comes 1000 ms after the notice for ERROR 2, inside the 5000, so the count stays
        // at two.
        clock += 1000;
        QVERIFY(m_service->writeStdin(id, "ERROR 3\n", &error));
        QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).stdoutText.contains(QLatin1String("ERROR 3")), 20000);
        QCOMPARE(eventsOf(QStringLiteral("agent.shell_output_notification")).size(), 2);

        const QList<QJsonObject> other = m_service->takeOutputNotifications(QStringLiteral("c2"));
        QVERIFY(other.isEmpty());
        // Taking the notices empties the list for that conversation, and they come in the order in
        // which they fired.
        const QList<QJsonObject> taken = m_service->takeOutputNotifications(QStringLiteral("c1"));
        QCOMPARE(taken.size(), 2);
        QCOMPARE(taken.at(0).value(QStringLiteral("match")).toString(), QStringLiteral("ERROR 1"));
        QCOMPARE(taken.at(1).value(QStringLiteral("match")).toString(), QStringLiteral("ERROR 2"));
        QCOMPARE(taken.at(1).value(QStringLiteral("reason")).toString(), QStringLiteral("watch errors"));
        QVERIFY(m_service->takeOutputNotifications(QStringLiteral("c1")).isEmpty());
        QVERIFY(m_service->writeStdin(id, QByteArray(), &error) || true);
        m_executor->cancel(id);
        QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).finished, 20000);
    }

    void streamsByName()
    {
        // The command prints nothing itself, so the two texts emitted by hand are all the output
        // the session gets.
        const QString id = startBg(QStringLiteral("read line"));
        // The stream name is compared exactly: "stderr" goes to the error text, and a name in
        // other letters, such as "STDERR", counts as standard output.
        emit m_executor->output(id, QStringLiteral("stderr"), QStringLiteral("to err"), true);
        emit m_executor->output(id, QStringLiteral("STDERR"), QStringLiteral("to out"), true);
        const ShellSessionRecord record = m_service->snapshot(id);
        QCOMPARE(record.stderrText, QStringLiteral("to err"));
        QCOMPARE(record.stdoutText, QStringLiteral("to out"));
        m_executor->cancel(id);
        // The footer is written at the end of the run, so the log is read after the session has
        // finished.
        QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).finished, 20000);
        QFile file(record.outputFilePath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        // In the log the standard output text stands before the error text although it was emitted
        // second, each on a line of its own and followed by the footer.
        QVERIFY2(text.contains(QLatin1String("to out\nto err\n---\nexit_code: ")), qPrintable(text));
    }

    void conversationKeepsDirectory()
    {
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("sub")));
        ShellSessionRecord record;
        QString error;
        // The command changes both the directory and an exported variable, and both have to
        // outlive the shell that ran it.
        QVERIFY(m_service->waitForeground(QStringLiteral("cd sub && export VORLEX_T=kept"), m_dir.path(), 20000,
                                          &record, &error, {}, {}, false, ShellSandboxLevel::Soft,
                                          QStringLiteral("c1")));
        QVERIFY(record.finished);
        QCOMPARE(m_service->conversationCwd(QStringLiteral("c1")), QDir(m_dir.path()).filePath(QStringLiteral("sub")));
        // A blank directory makes the service use the one that conversation c1 ended in. Passing
        // the temporary folder here would hide whether it had been kept.
        QVERIFY(m_service->waitForeground(QStringLiteral("pwd; echo v=$VORLEX_T"), QStringLiteral("  "), 20000,
                                          &record, &error, {}, {}, false, ShellSandboxLevel::Soft,
                                          QStringLiteral("c1")));
        QVERIFY2(record.stdoutText.contains(QStringLiteral("/sub\n")), qPrintable(record.stdoutText));
        QVERIFY2(record.stdoutText.contains(QStringLiteral("v=kept")), qPrintable(record.stdoutText));
        // What one conversation left behind stays invisible to another.
        QVERIFY(m_service->conversationCwd(QStringLiteral("c2")).isEmpty());
    }

    void refusedStartLeavesNoSession()
    {
        QString error;
        // The list given as fifth argument names commands to refuse, so `echo` is turned down
        // before it runs: no id, and an error text instead.
        const QString id = m_service->startBackground(QStringLiteral("echo x"), m_dir.path(), 0, &error,
                                                      {QStringLiteral("echo")});
        QVERIFY(id.isEmpty());
        QVERIFY(!error.isEmpty());
        // A service without an executor can be built and asked; it answers a start with an empty
        // id and a fixed message.
        ShellSessionService none(nullptr, nullptr, nullptr);
        QVERIFY(none.startBackground(QStringLiteral("true"), m_dir.path(), 0, &error).isEmpty());
        QCOMPARE(error, QStringLiteral("Terminal executor unavailable"));
    }

    void outputPastTheCapIsMarked_data()
    {
        // Each command prints 600,000 bytes on one stream, or 1000 for the row that must stay
        // uncut.
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("aroundMarker"); // empty: no marker at all
        // The expected text leaves no room between the marker and the footer, so the "late" sent
        // to the other stream may not appear there. The doubled backslashes reach `tr` as \000,
        // and the %1 is replaced by the marker line found in the log.
        QTest::newRow("stdout cut") << "head -c 600000 /dev/zero | tr '\\000' a; echo late >&2"
                                    << "aaaa\n%1\n---\nexit_code: 0\n";
        QTest::newRow("stderr cut") << "echo early; head -c 600000 /dev/zero | tr '\\000' b >&2"
                                    << "bbbb\n%1\n---\nexit_code: 0\n";
        QTest::newRow("under the cap") << "head -c 1000 /dev/zero | tr '\\000' a" << "";
    }
    void outputPastTheCapIsMarked()
    {
        QFETCH(QString, command);
        QFETCH(QString, aroundMarker);
        ShellSessionRecord record;
        QString error;
        // The cap has to be set for this test, because a log is otherwise kept whole, as the flood
        // tests show with the same service.
        m_service->setOutputCap(TerminalExecutor::kOutputCap);
        QVERIFY2(m_service->waitForeground(command, m_dir.path(), 30000, &record, &error), qPrintable(error));
        QVERIFY(record.finished);
        QFile file(record.outputFilePath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        // Awaiting a finished session with 0 ms returns at once and is the short way to the JSON
        // that an agent would receive.
        const QJsonObject answer =
            ShellSessionService::awaitResultJson(m_service->awaitSession(record.id, QString(), 0));
        const QList<BusEvent> completed = eventsOf(QStringLiteral("agent.shell_completed"));
        QCOMPARE(completed.size(), 1);
        // The uncut output must leave no trace of cutting in any of the four places: record, log,
        // await answer and completion event. The absent key stands for "not truncated", so a
        // `false` would fail as well.
        if (aroundMarker.isEmpty()) {
            QVERIFY(record.truncatedStream.isEmpty());
            QVERIFY(!text.contains(kMarker));
            QVERIFY(!answer.contains(QStringLiteral("output_truncated")));
            QVERIFY(!completed.first().payload.contains(QStringLiteral("output_truncated")));
            return;
        }
        // The marker line sits where the cut stream ends, before the footer.
        const qsizetype at = text.indexOf(kMarker);
        QVERIFY2(at > 0, qPrintable(text.right(200)));
        // The marker line is taken from the log itself, up to its line feed, so the check fixes
        // its place without fixing its numbers.
        const QString markerLine = text.mid(at).section(QLatin1Char('\n'), 0, 0);
        QVERIFY2(text.contains(aroundMarker.arg(markerLine)), qPrintable(text.right(300)));
        QCOMPARE(text.count(kMarker), 1);
        QCOMPARE(answer.value(QStringLiteral("output_truncated")), QJsonValue(true));
        QCOMPARE(completed.first().payload.value(QStringLiteral("output_truncated")), QJsonValue(true));
    }

    // Past what memory keeps, the file still gets every byte and the await
    // answer says where and how much it left out. The body holds what bash's
    // own `> file 2>&1` writes: both streams in the order they came, every
    // byte as written. The writer waits until each write is read before the
    // next, so the order is the same through two pipes as through one file.
    void floodSpillsWhole_data()
    {
        // A step is a stream, a kind and a value: "o" or "e" for the stream, then "f" with a
        // number of two-byte lines, or "x" with raw bytes in hexadecimal.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<qint64>("length"); // -1: not a text of single-byte characters
        QTest::addColumn<QString>("folder"); // where the command ends up; empty: where it started
        // The flood is 1,000,000 lines of two bytes and the second step 18 hexadecimal digits, so
        // the length is 2,000,000 + 9 = 2,000,009. The next row adds 5 bytes in the same way.
        QTest::newRow("stdout flood, then stderr") << QStringList{"of:1000000", "ex:6c6174652d6572720a"}
                                                   << qint64(2000009) << QString();
        QTest::newRow("stderr flood, then stdout") << QStringList{"ef:1000000", "ox:646f6e650a"} << qint64(2000005)
                                                   << QString();
        // The header the log ends with is longer, or shorter, than the one
        // it had while the command ran.
        QTest::newRow("flood, then a folder with a long name")
            << QStringList{"of:1000000"} << qint64(2000000)
            << "a-folder-whose-name-is-longer-than-the-line-the-running-header-loses";
        QTest::newRow("flood, then the root folder") << QStringList{"of:1000000"} << qint64(2000000) << "/";
        // Bytes that are no UTF-8 and a character split between the streams.
        QTest::newRow("streams take turns with raw bytes")
            << QStringList{"ox:61310a", "ex:fffe2065310a", "of:450000", "ox:80c0", "ex:6532c3", "ox:a92073706c69740a",
                           "ef:450000", "ox:656e64"}
            << qint64(-1) << QString();
    }
    void floodSpillsWhole()
    {
        QFETCH(QStringList, steps);
        QFETCH(qint64, length);
        QFETCH(QString, folder);
        const QString writer = m_dir.path() + QStringLiteral("/turns.py");
        // FIONREAD tells how many bytes in the pipe are still unread, and the script sleeps until
        // that is 0 before it turns to the next step. Where the request is not supported it goes
        // on at once. os.write may take less than it was given, so the rest is written in a loop.
        writeFile(writer, R"(import fcntl, os, struct, sys, termios, time
def drained(fd):
    try:
        return struct.unpack('i', fcntl.ioctl(fd, termios.FIONREAD, b'\0\0\0\0'))[0] == 0
    except OSError:
        return True
for step in sys.argv[1:]:
    fd = 1 if step[0] == 'o' else 2
    data = b'o\n' * int(step[3:]) if step[1] == 'f' else bytes.fromhex(step[3:])
    while data:
        data = data[os.write(fd, data):]
    while not drained(fd):
        time.sleep(0.001)
)");
        QString command = QStringLiteral("python3 ") + writer;
        for (const QString &step : steps)
            command += QLatin1Char(' ') + step;
        // QDir::filePath() returns an absolute path unchanged, so "/" stays the root folder, while
        // the long name is created below the temporary one. The `cd` comes last, so it affects the
        // final header and not the output.
        if (!folder.isEmpty()) {
            QVERIFY(QDir(m_dir.path()).mkpath(folder));
            command += QStringLiteral(" && cd '") + QDir(m_dir.path()).filePath(folder) + QLatin1Char('\'');
        }
        // The oracle: bash's own redirection of both streams to one file.
        const QString oracle = m_dir.path() + QStringLiteral("/oracle.out");
        QProcess bash;
        // The braces make one group of the whole command, so that the redirection also covers the
        // part after `&&`.
        bash.start(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("{ ") + command
                                                + QStringLiteral("; } > '") + oracle + QStringLiteral("' 2>&1")});
        QVERIFY(bash.waitForFinished(60000));
        QCOMPARE(bash.exitCode(), 0);
        const QByteArray body = readAll(oracle);
        // Guards the test itself: a script that failed early would leave a small body and never
        // pass the bounds that are tested here.
        QVERIFY(body.size() > 600000);

        ShellSessionRecord record;
        QString error;
        QVERIFY2(m_service->waitForeground(command, m_dir.path(), 60000, &record, &error), qPrintable(error));
        QVERIFY(record.finished);
        // For each stream, memory may hold the head and up to twice the tail. The bound is twice
        // that for both streams together, however much was printed.
        QVERIFY(record.stdoutText.size() + record.stderrText.size()
                <= 2 * (ShellSessionService::kCaptureHeadChars + 2 * ShellSessionService::kCaptureTailChars));
        const QByteArray file = readAll(record.outputFilePath);
        // The log's first "---" has no line feed before it, so the first match is the line that
        // closes the header, and 5 is the length of the searched text. Without a match the result
        // is -1 + 5 = 4, which the check below turns down.
        const qsizetype bodyAt = file.indexOf("\n---\n") + 5;
        QVERIFY(bodyAt > 5);
        if (!folder.isEmpty()) {
            // The header shows the directory with links resolved, so the expected path is made
            // canonical too; the temporary folder itself may be reached through a link.
            const QString ended = QFileInfo(QDir(m_dir.path()).filePath(folder)).canonicalFilePath();
            QVERIFY2(file.left(bodyAt).contains("\ncwd: " + ended.toUtf8() + "\nlast_command: "),
                     file.left(bodyAt).constData());
            // `running_for_ms` belongs to the header of a running command and must be gone once
            // the final header is written.
            QVERIFY(!file.left(bodyAt).contains("running_for_ms"));
        }
        // Searched from the end, because the body is free to contain text that looks like a
        // footer.
        const qsizetype footerAt = file.lastIndexOf("---\nexit_code: 0\n");
        QVERIFY(footerAt > bodyAt);
        const QByteArray got = file.mid(bodyAt, footerAt - bodyAt);
        // The footer starts on a line of its own.
        const QByteArray wanted = body.endsWith('\n') ? body : body + '\n';
        // Compared by hand because the bodies have millions of bytes: the message names the first
        // differing offset and shows 24 bytes from either side.
        if (got != wanted) {
            qsizetype at = 0;
            while (at < got.size() && at < wanted.size() && got.at(at) == wanted.at(at))
                ++at;
            QFAIL(qPrintable(QStringLiteral("the bodies part at byte %1 of %2 and %3: %4 against %5")
                                 .arg(at)
                                 .arg(got.size())
                                 .arg(wanted.size())
                                 .arg(QString::fromLatin1(got.mid(at, 24).toHex()),
                                      QString::fromLatin1(wanted.mid(at, 24).toHex()))));
        }
        const QJsonObject answer =
            ShellSessionService::awaitResultJson(m_service->awaitSession(record.id, QString(), 0));
        // The length in the answer counts what was printed and not what memory kept, so it is
        // exact even though the texts shown are shortened.
        if (length >= 0)
            QCOMPARE(answer.value(QStringLiteral("output_length")).toInteger(), length);
        QCOMPARE(answer.value(QStringLiteral("output_truncated")), QJsonValue(true));
        // Each stream that memory cut names what it left out, where it left it out.
        const auto marked = [&answer](const char *key, qint64 omitted, qsizetype gapAt) {
            const QString shown = answer.value(QLatin1String(key)).toString();
            const QString marker =
                QStringLiteral("\n... [%1 chars omitted; full log at output_file_path").arg(omitted);
            return omitted > 0 ? shown.indexOf(marker) == gapAt : !shown.contains(QLatin1String("chars omitted"));
        };
        QVERIFY(record.stdoutOmitted + record.stderrOmitted > 0);
        QVERIFY(marked("stdout", record.stdoutOmitted, record.stdoutGapAt));
        QVERIFY(marked("stderr", record.stderrOmitted, record.stderrGapAt));
        QVERIFY(!file.contains(kMarker.toUtf8()));
        // Both streams share one log, so no extra file for the error stream may remain beside it.
        QVERIFY(!QFile::exists(record.outputFilePath + QStringLiteral(".stderr")));
    }

    // Memory keeps the head and the tail of a long coloured output around a
    // marker. Neither cut splits a colour sequence: a terminal drawing a head
    // that ends inside one takes the marker's first words for its rest, and a
    // tail that starts inside one shows its parameters as text. The head cut
    // falls `into` characters into a sequence; the rest is such sequences
    // back to back, so the tail cut, wherever the reads put it, falls inside
    // one too (unless it lands on an escape).
    void longColouredOutputKeepsWholeSequences_data()
    {
        QTest::addColumn<QString>("sequence");
        QTest::addColumn<qsizetype>("into");
        // This sequence has 37 characters, so `into` = 20 falls among its parameters and `into` =
        // 36 just before the final byte.
        const QString colours = QStringLiteral("\x1b[1;3;4;38;2;255;128;0;48;2;10;20;30m");
        // Two characters for the start, 148 times two for the parameters and two for the end make
        // 300. The next one comes to 2 + 3990 + 2 = 3994.
        const QString long300 = QStringLiteral("\x1b[") + QStringLiteral("1;").repeated(148) + QStringLiteral("0m");
        const QString nearBound = QStringLiteral("\x1b[") + QStringLiteral("1;").repeated(1995) + QStringLiteral("0m");
        QTest::newRow("cut after its escape") << colours << qsizetype(1);
        QTest::newRow("cut after its bracket") << colours << qsizetype(2);
        QTest::newRow("cut in its parameters") << colours << qsizetype(20);
        QTest::newRow("cut before its final byte") << colours << colours.size() - 1;
        // The one row where the head may end at its full length, since the cut falls between two
        // sequences.
        QTest::newRow("cut after its final byte") << colours << colours.size();
        QTest::newRow("300 characters, cut in its parameters") << long300 << qsizetype(150);
        QTest::newRow("near the bound, cut before its final byte") << nearBound << nearBound.size() - 1;
    }
    void longColouredOutputKeepsWholeSequences()
    {
        QFETCH(QString, sequence);
        QFETCH(qsizetype, into);
        constexpr qsizetype head = ShellSessionService::kCaptureHeadChars;
        constexpr qsizetype tail = ShellSessionService::kCaptureTailChars;
        // The plain letters stop `into` characters before the head's limit, which puts the limit
        // that far inside the first sequence. The text is ASCII throughout, so characters and
        // bytes count the same.
        QString full = QString(head - into, QLatin1Char('x'));
        full.reserve(head + 3 * tail);
        // The text grows to at least the head and two and a half tails, enough for memory to leave
        // something out, and it ends with a whole sequence.
        while (full.size() < head + 2 * tail + tail / 2)
            full += sequence;
        const QString path = m_dir.path() + QStringLiteral("/coloured.out");
        writeFile(path, full.toUtf8());
        ShellSessionRecord record;
        QString error;
        QVERIFY2(m_service->waitForeground(QStringLiteral("cat '") + path + QLatin1Char('\''), m_dir.path(), 60000,
                                           &record, &error),
                 qPrintable(error));
        QVERIFY(record.finished);
        QVERIFY(record.stdoutOmitted > 0);
        const QString shown = ShellSessionService::awaitResultJson(m_service->awaitSession(record.id, QString(), 0))
                                  .value(QStringLiteral("stdout"))
                                  .toString();
        // The complete marker is built here, including its count, so that its length can be used
        // to find where the kept tail begins.
        const QString marker = QStringLiteral("\n... [%1 chars omitted; full log at output_file_path \u2014 Read/Grep "
                                              "that plain-text file with offset/limit] ...\n")
                                   .arg(record.stdoutOmitted);
        // The head goes back to the sequence's escape, no further.
        const qsizetype gapAt = into < sequence.size() ? head - into : head;
        QCOMPARE(record.stdoutGapAt, gapAt);
        QCOMPARE(shown.left(gapAt), full.left(gapAt));
        QVERIFY(!cutSplitsASequence(full, gapAt));
        QCOMPARE(shown.mid(gapAt, marker.size()), marker);
        const QString kept = shown.mid(gapAt + marker.size());
        // Avoiding a split must not cost the tail its promised size, so the kept part is never
        // shorter than the tail's constant.
        QVERIFY(kept.size() >= tail);
        QVERIFY(full.endsWith(kept));
        QVERIFY2(!cutSplitsASequence(full, full.size() - kept.size()), qPrintable(kept.left(12).toHtmlEscaped()));
        // Head, omitted count and tail must add up to the whole text, so characters dropped to
        // spare a sequence are counted as omitted too.
        QCOMPARE(record.stdoutOmitted, full.size() - gapAt - kept.size());
    }

    // A short output's body is what bash's own `> file 2>&1` writes, byte for
    // byte, whatever the bytes are and whatever the command does with its
    // descriptors; the footer starts on a line of its own.
    void shortBodyIsTheShellsBytes_data()
    {
        QTest::addColumn<QString>("command");
        // The backslashes are doubled for C++, so printf sees \000, \377 and so on and produces
        // the bytes itself. The command line stays plain text.
        QTest::newRow("NUL, bytes that are no UTF-8, no final line feed")
            << "printf 'a\\000b\\377\\376 \\303(\\r\\nno-end'";
        QTest::newRow("carriage returns alone") << "printf 'x\\ry\\r'";
        QTest::newRow("stderr alone, split character at the end") << "printf 'e\\342\\202' >&2";
        QTest::newRow("stdout sent to a file, then stderr") << "exec >sent.txt; echo hidden; printf shown >&2";
        QTest::newRow("stdout closed") << "exec 1>&-; echo gone 2>/dev/null; echo kept >&2";
        // Output reaches the log through a descriptor that the command copied before it turned its
        // standard output away.
        QTest::newRow("stdout moved to another descriptor") << "exec 7>&1 1>/dev/null; echo no; echo yes >&7";
        QTest::newRow("one long line") << "head -c 300000 /dev/zero | tr '\\000' q";
        // `mkdir -p` matters because the command runs twice in the same folder, once for the
        // expected file and once for the service, and the second run must not fail on the existing
        // directory.
        QTest::newRow("a long line, then a cd to a long folder name")
            << "head -c 3000 /dev/zero | tr '\\000' q; mkdir -p "
               "a-folder-whose-name-is-longer-than-the-running-header-line && cd "
               "a-folder-whose-name-is-longer-than-the-running-header-line";
    }
    void shortBodyIsTheShellsBytes()
    {
        QFETCH(QString, command);
        const QString oracle = m_dir.path() + QStringLiteral("/oracle.out");
        QProcess bash;
        // Both runs need the same directory, since some commands create files and folders by
        // relative names.
        bash.setWorkingDirectory(m_dir.path());
        bash.start(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("{ ") + command
                                                + QStringLiteral("; } > '") + oracle + QStringLiteral("' 2>&1")});
        QVERIFY(bash.waitForFinished(30000));
        const QByteArray body = readAll(oracle);
        ShellSessionRecord record;
        QString error;
        QVERIFY2(m_service->waitForeground(command, m_dir.path(), 30000, &record, &error), qPrintable(error));
        QVERIFY(record.finished);
        const QByteArray file = readAll(record.outputFilePath);
        const qsizetype bodyAt = file.indexOf("\n---\n") + 5;
        const qsizetype footerAt = file.lastIndexOf("---\nexit_code: ");
        // The two offsets may be equal: a command that prints nothing has an empty body.
        QVERIFY2(bodyAt > 5 && footerAt >= bodyAt, file.constData());
        // An empty body stays empty, one that ends with a line feed is unchanged, and others get
        // one added. Hexadecimal output makes NUL and carriage returns visible when the comparison
        // fails.
        QCOMPARE(file.mid(bodyAt, footerAt - bodyAt).toHex(' '),
                 (body.isEmpty() || body.endsWith('\n') ? body : body + '\n').toHex(' '));
        QVERIFY(!file.left(bodyAt).contains("running_for_ms"));
    }

    // A foreground run returns with its log whole and final, whether the
    // log's thread was idle at the end or still behind on a slow disk, and
    // nothing is written to it after the return.
    void foregroundReturnsWithItsLogFinal_data()
    {
        QTest::addColumn<int>("holdMs"); // how long each of the log's writes waits
        QTest::newRow("a disk at its pace") << 0;
        QTest::newRow("a disk slow with every write") << 30;
    }
    void foregroundReturnsWithItsLogFinal()
    {
        QFETCH(int, holdMs);
        // Nobody releases this semaphore, so tryAcquire() with a timeout serves as a sleep on the
        // log's thread.
        const auto never = std::make_shared<QSemaphore>();
        m_service->setLogWriteHook([holdMs, never](const QString &) {
            if (holdMs > 0)
                (void)never->tryAcquire(1, holdMs);
        });
        // The pointer is tested because the test deletes the service before the guard runs.
        const auto unhook = qScopeGuard([this] {
            if (m_service)
                m_service->setLogWriteHook({});
        });
        const QString command = QStringLiteral("head -c 300000 /dev/zero | tr '\\000' q; printf '\\nend\\n'");
        ShellSessionRecord record;
        QString error;
        // The file is read straight after this call with no event loop in between, so what is
        // missing at the return would be missing in the comparison.
        QVERIFY2(m_service->waitForeground(command, m_dir.path(), 60000, &record, &error), qPrintable(error));
        QVERIFY(record.finished);
        QCOMPARE(record.exitCode, 0);
        QCOMPARE(eventsOf(QStringLiteral("agent.shell_completed")).size(), 1);
        const QByteArray file = readAll(record.outputFilePath);
        const QByteArray expected = QByteArray(300000, 'q') + "\nend\n";
        const qsizetype bodyAt = file.indexOf("\n---\n") + 5;
        QVERIFY2(bodyAt > 5, file.left(200).constData());
        QVERIFY(!file.left(bodyAt).contains("running_for_ms"));
        // Everything behind the header is compared, footer included. The elapsed time must equal
        // what runtimeOf() gives for the returned record, so record and log agree on one number.
        QCOMPARE(file.mid(bodyAt), expected + QStringLiteral("---\nexit_code: 0\nelapsed_ms: %1\n---\n")
                                                   .arg(ShellSessionService::runtimeOf(record))
                                                   .toUtf8());
        // Every log's thread is joined: whatever was still queued is written.
        delete m_service;
        m_service = nullptr;
        QCOMPARE(readAll(record.outputFilePath), file);
    }

    // What `output` prints, and in `folder` a folder whose cd makes the last
    // header longer than the running one.
    QByteArray printedBeside(const QString &output, QString &folder)
    {
        // Takes parameters, so Qt Test does not run it as a test of its own although it stands
        // among the private slots. `folder` is assigned just on success, and callers test it for
        // being empty.
        const QString made = QDir(m_dir.path()).filePath(
            QStringLiteral("a-folder-whose-name-is-longer-than-the-line-the-running-header-loses"));
        QProcess shell;
        // The shell starts first and the folder is made while it runs; waitForFinished() then
        // collects the output, which serves as the expected body.
        shell.start(QStringLiteral("bash"), {QStringLiteral("-c"), output});
        if (!QDir().mkpath(made) || !shell.waitForFinished(30000))
            return {};
        folder = made;
        return shell.readAllStandardOutput();
    }

    // Lets session `id` read its line and end while no file may grow past
    // `limit` bytes: the limit stands in for a full disk.
    bool endsWithFilesUpTo(const QString &id, qint64 limit)
    {
        struct rlimit before {};
        // Returning here is harmless as nothing has been changed yet. Further down, the old limit
        // and the old handler are put back before the result is returned, because both hold for
        // the whole process.
        if (::getrlimit(RLIMIT_FSIZE, &before) != 0)
            return false;
        // A write beyond the limit raises SIGXFSZ, which would end the process by default. With
        // the signal ignored the write fails with an error instead, much like one on a full disk.
        const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit full = before;
        // Lowering just the soft limit leaves the hard one as it was, so an ordinary process may
        // raise the soft limit again afterwards.
        full.rlim_cur = rlim_t(limit);
        // The limit is in force before the command gets its input, so the final header and the
        // footer are written under it.
        bool ended = ::setrlimit(RLIMIT_FSIZE, &full) == 0 && m_service->writeStdin(id, "x\n", nullptr);
        // qWaitFor() keeps the event loop running, which the session needs in order to notice its
        // end.
        ended = ended && QTest::qWaitFor([&] { return m_service->snapshot(id).finished; }, 20000);
        ::setrlimit(RLIMIT_FSIZE, &before);
        ::signal(SIGXFSZ, oldHandler);
        return ended;
    }

    // The disk fills up just as the command ends with a header longer than
    // the running one (a cd to a long folder): the log may keep its old
    // header and lose its footer, but its body stays the bytes that came.
    // The file size limit stands in for a full disk: writes past it fail.
    void fullDiskKeepsTheBody_data()
    {
        QTest::addColumn<QString>("output");
        QTest::newRow("past what memory keeps") << "seq 1 400000";
        QTest::newRow("short") << "seq 1 3000";
    }
    void fullDiskKeepsTheBody()
    {
        QFETCH(QString, output);
        QString folder;
        const QByteArray body = printedBeside(output, folder) + "flood-done\n";
        QVERIFY(!folder.isEmpty());
        // The echo marks the end of the output, so the test can tell from the log that the whole
        // body is on disk while `read line` still holds the command back.
        const QString id =
            startBg(output + QStringLiteral("; echo flood-done; read line; cd '") + folder + QLatin1Char('\''));
        QVERIFY(!id.isEmpty());
        const QString path = m_service->snapshot(id).outputFilePath;
        QTRY_VERIFY_WITH_TIMEOUT(readAll(path).endsWith("flood-done\n"), 30000);
        // The log may grow by 5 bytes more. The longer folder name alone takes more than that, so
        // the body cannot be shifted to make room without losing its end.
        QVERIFY(endsWithFilesUpTo(id, QFileInfo(path).size() + 5));
        const QByteArray file = readAll(path);
        const qsizetype bodyAt = file.indexOf("\n---\n") + 5;
        QVERIFY(bodyAt > 5);
        QVERIFY(file.left(bodyAt).startsWith("---\npid: "));
        const QByteArray got = file.mid(bodyAt, body.size());
        // `got` is at most as long as `body`, so comparing up to its size stays inside both.
        if (got != body) {
            qsizetype at = 0;
            while (at < got.size() && got.at(at) == body.at(at))
                ++at;
            QFAIL(qPrintable(QStringLiteral("the body parts from what came at byte %1: %2")
                                 .arg(at)
                                 .arg(QString::fromLatin1(got.mid(at, 40)))));
        }
        const QByteArray rest = file.mid(bodyAt + body.size());
        // Behind the body stands either nothing or a footer from its beginning. A fragment of one,
        // or remains of a shifted body, fails.
        QVERIFY2(rest.isEmpty() || rest.startsWith("---\nexit_code: 0\n"), rest.left(80).constData());
    }

    // The same with the output still held in memory when the longer header
    // comes: the log's thread waits from the running header on until the
    // command has ended. The body the disk has room for is kept.
    void fullDiskWithTheOutputHeldKeepsTheBody_data()
    {
        QTest::addColumn<QString>("output");
        QTest::newRow("a few bytes") << "printf 'a few bytes'";
        QTest::newRow("lines") << "seq 1 3000";
    }
    void fullDiskWithTheOutputHeldKeepsTheBody()
    {
        QFETCH(QString, output);
        QString folder;
        const QByteArray body = printedBeside(output, folder);
        QVERIFY(!folder.isEmpty());
        // Here the command waits before it prints, so the test can hold the log's thread first and
        // have the output pile up in memory.
        const QString id = startBg(QStringLiteral("read line; ") + output + QStringLiteral("; cd '") + folder
                                   + QLatin1Char('\''));
        QVERIFY(!id.isEmpty());
        const QString path = m_service->snapshot(id).outputFilePath;
        // The pid appears in the header once the running one is written. Waiting for it makes sure
        // that the hook set below catches the output and not that header.
        QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).pid > 0
                                     && readAll(path).contains(
                                         QStringLiteral("pid: %1\n").arg(m_service->snapshot(id).pid).toUtf8()),
                                 20000);
        const auto ended = std::make_shared<QSemaphore>();
        const auto holding = std::make_shared<std::atomic<bool>>(true);
        QThread *const own = QThread::currentThread();
        m_service->setLogWriteHook([ended, holding, own](const QString &) {
            // Writes made on the test's own thread are let through, because this thread has to run
            // the event loop that reports the command's end. If it blocked here, the semaphore
            // would never be released.
            if (QThread::currentThread() != own && holding->load()) {
                // Taking the permit and giving it back at once turns the semaphore into a gate:
                // after the first release each later write passes as well.
                ended->acquire();
                ended->release();
            }
        });
        // The log's thread is set free when the executor reports the end of this very command, so
        // body, final header and footer are all written under the limit.
        connect(m_executor, &TerminalExecutor::finished, this, [ended, id](const QString &taskId) {
            if (taskId == id)
                ended->release();
        });
        // Also frees the log's thread when a check fails early. The flag is cleared before the
        // release, so writes that follow do not stop at the gate again.
        const auto release = qScopeGuard([this, ended, holding] {
            holding->store(false);
            ended->release();
            if (m_service)
                m_service->setLogWriteHook({});
        });
        // The limit leaves room for the running header, the body and 5 bytes, which is too little
        // for the longer header with the body behind it.
        QVERIFY(endsWithFilesUpTo(id, QFileInfo(path).size() + body.size() + 5));
        const QByteArray file = readAll(path);
        const qsizetype bodyAt = file.indexOf("\n---\n") + 5;
        QVERIFY(bodyAt > 5);
        QVERIFY(file.left(bodyAt).startsWith("---\npid: "));
        QCOMPARE(file.mid(bodyAt, body.size()), body);
        const QByteArray rest = file.mid(bodyAt + body.size());
        // Output without a final line feed, as in the first row, gets one before the footer, hence
        // the two accepted beginnings.
        QVERIFY2(rest.isEmpty() || rest.startsWith("\n---\nexit_code: 0\n") || rest.startsWith("---\nexit_code: 0\n"),
                 rest.left(80).constData());
    }

    // Both streams flooding at once interleave as they are read: every byte
    // of each is still there, none replaced.
    void floodOfBothStreamsKeepsEveryByte()
    {
        ShellSessionRecord record;
        QString error;
        // The first pipeline runs in the background and writes to the error stream while the
        // second writes to standard output; `wait` keeps the shell until both are done.
        QVERIFY2(m_service->waitForeground(
                     QStringLiteral("yes o | head -c 2000000 >&2 & yes o | head -c 2000000; wait"), m_dir.path(),
                     60000, &record, &error),
                 qPrintable(error));
        const QByteArray file = readAll(record.outputFilePath);
        const qsizetype bodyAt = file.indexOf("\n---\n") + 5;
        const qsizetype footerAt = file.lastIndexOf("---\nexit_code: 0\n");
        QVERIFY(bodyAt > 5 && footerAt > bodyAt);
        const QByteArray got = file.mid(bodyAt, footerAt - bodyAt);
        // The order is left to chance, so bytes are counted: twice 2,000,000 bytes, half of them
        // "o" and half line feeds. A lost or replaced byte changes one of the three numbers.
        QCOMPARE(got.size(), qsizetype(4000000));
        QCOMPARE(got.count('o'), qsizetype(2000000));
        QCOMPARE(got.count('\n'), qsizetype(2000000));
    }

    // The service ends while the command runs, just after output came: all
    // that came is in the log, though the disk takes output in batches.
    void outputIsOnDiskWhenTheServiceEnds_data()
    {
        QTest::addColumn<QString>("command");
        // The service is ended as soon as this many bytes have come: with the first piece in one
        // row, in the middle of the flood in the other.
        QTest::addColumn<qsizetype>("endAfter"); // bytes
        QTest::newRow("a few bytes") << "printf 'a few bytes'; sleep 30" << qsizetype(1);
        QTest::newRow("a flood past what memory keeps") << "yes o | head -c 3000000; sleep 30" << qsizetype(2000000);
    }
    void outputIsOnDiskWhenTheServiceEnds()
    {
        QFETCH(QString, command);
        QFETCH(qsizetype, endAfter);
        QByteArray came;
        QString path;
        // After the service's own handler of the same signal.
        connect(m_executor, &TerminalExecutor::outputBytes, this,
                [&](const QString &, const QString &, const QByteArray &bytes) {
                    if (!m_service)
                        return;
                    came += bytes;
                    // std::exchange() clears the member before the delete, so the test above
                    // returns early for later pieces and `came` stops growing at the moment the
                    // service ends.
                    if (came.size() >= endAfter)
                        delete std::exchange(m_service, nullptr);
                });
        const QString id = startBg(command);
        QVERIFY(!id.isEmpty());
        path = m_service->snapshot(id).outputFilePath;
        QTRY_VERIFY_WITH_TIMEOUT(!m_service, 20000);
        // The executor lives until cleanup(), but the handler refers to local variables, so it is
        // removed as soon as it has done its work.
        disconnect(m_executor, &TerminalExecutor::outputBytes, this, nullptr);
        const QByteArray file = readAll(path);
        const qsizetype bodyAt = file.indexOf("\n---\n") + 5;
        QVERIFY2(bodyAt > 5, file.left(200).constData());
        // Sizes are compared first because they tell more in a failure than the plain yes or no of
        // the content check.
        QCOMPARE(file.size() - bodyAt, came.size());
        QVERIFY(file.mid(bodyAt) == came);
    }

    // The header of a spilling log is refreshed without losing the body.
    void spillingHeaderRefreshes()
    {
        // `read line` keeps the command running behind the flood, so the header goes on being
        // refreshed while the body no longer changes.
        const QString id = startBg(QStringLiteral("yes o | head -c 2000000; echo flood-done; read line"));
        QVERIFY(!id.isEmpty());
        const QString path = m_service->snapshot(id).outputFilePath;
        // Gives the body once the header shows at least 5000 ms of running time, and an empty
        // array before that. The label "running_for_ms: " is 16 characters long, so the number
        // starts at `at` + 16 and ends at the line feed.
        const auto running = [&path] {
            const QByteArray file = readAll(path);
            const qsizetype at = file.indexOf("running_for_ms: ");
            const qsizetype bodyAt = file.indexOf("\n---\n") + 5;
            if (at < 0 || bodyAt < 5
                || file.mid(at + 16, file.indexOf('\n', at) - at - 16).trimmed().toLongLong() < 5000)
                return QByteArray();
            return file.mid(bodyAt);
        };
        // The inode number identifies the file itself. If the log were written anew and moved into
        // place, the path would stay the same but this number would differ.
        const auto inode = [&path] {
            struct stat st {};
            return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : ino_t(0);
        };
        QTRY_VERIFY_WITH_TIMEOUT(readAll(path).endsWith("flood-done\n"), 30000);
        const ino_t spilled = inode();
        QTRY_VERIFY_WITH_TIMEOUT(!running().isEmpty(), 30000);
        // 2,000,000 bytes of "o" lines are 1,000,000 repeats, followed by the echoed line, and
        // nothing of it may be lost or doubled by the refresh.
        QVERIFY(running() == QByteArray("o\n").repeated(1000000) + "flood-done\n");
        // Refreshed in place: the body was not copied into a new file.
        QCOMPARE(inode(), spilled);
        QVERIFY(m_service->writeStdin(id, "x\n", nullptr));
        QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).finished, 20000);
        const QByteArray file = readAll(path);
        // The label must have gone from the whole file and not just from its beginning, which also
        // rules out remains of the old header in the body.
        QVERIFY(!file.contains("running_for_ms"));
        QVERIFY(file.contains("o\no\nflood-done\n---\nexit_code: 0\n"));
    }

    // A reader that opened the log when the command started (an editor, a
    // pager, `tail -f`) holds the log itself to its end: the file is written
    // in place, never replaced by another.
    void logStaysOneFile_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<qint64>("cap"); // 0: the default cap
        QTest::newRow("a few lines on both streams") << "printf 'one\\ntwo\\n'; printf three >&2" << qint64(0);
        QTest::newRow("past what memory keeps") << "yes o | head -c 2000000; echo flood-done" << qint64(0);
        QTest::newRow("cut at the cap") << "head -c 600000 /dev/zero | tr '\\000' a" << TerminalExecutor::kOutputCap;
    }
    void logStaysOneFile()
    {
        QFETCH(QString, command);
        QFETCH(qint64, cap);
        // Passing 0 keeps the default, under which the flood is logged whole; the last row sets
        // the cap, so that cutting the log is tested for staying in place too.
        m_service->setOutputCap(cap);
        const QString id = startBg(QStringLiteral("read line; ") + command);
        QVERIFY(!id.isEmpty());
        const QString path = m_service->snapshot(id).outputFilePath;
        // Waits for the running header, so the file is opened at a time when the log has been
        // written to but the output has not begun.
        QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).pid > 0 && readAll(path).contains("pid: "), 10000);
        QFile opened(path);
        QVERIFY(opened.open(QIODevice::ReadOnly));
        QVERIFY(m_service->writeStdin(id, "x\n", nullptr));
        QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).finished, 30000);
        const QByteArray file = readAll(path);
        QVERIFY2(file.contains("\n---\nexit_code: 0\n"), file.right(200).constData());
        QVERIFY(opened.seek(0));
        // The descriptor follows the file and not the path. Had the log been replaced, these bytes
        // would still be the old ones while readAll(path) shows the new ones.
        const QByteArray held = opened.readAll();
        QVERIFY2(held == file, qPrintable(QStringLiteral("the open file holds %1 bytes, the log %2: %3")
                                              .arg(held.size())
                                              .arg(file.size())
                                              .arg(QString::fromUtf8(held.right(120)))));
    }

    // A big output is logged while the GUI thread goes on answering, whether
    // its text came with its raw bytes or without: the log's body is every
    // byte that came, in the order it came, once.
    void bigOutputIsLoggedWhole_data()
    {
        QTest::addColumn<bool>("rawBytes");
        QTest::newRow("text chunks with their raw bytes") << true;
        QTest::newRow("text chunks without raw bytes") << false;
    }
    void bigOutputIsLoggedWhole()
    {
        QFETCH(bool, rawBytes);
        // This command prints nothing, so the log's body is exactly what the loop below emits
        // through the executor's signals.
        const QString id = startBg(QStringLiteral("read line"));
        QVERIFY(!id.isEmpty());
        const QString path = m_service->snapshot(id).outputFilePath;
        QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).pid > 0, 10000);
        // Every write is on a thread of the writer's own; once held, the
        // writer waits while the GUI thread goes on.
        QMutex lock;
        QSet<QThread *> writers;
        std::atomic<bool> hold{false};
        QSemaphore held;
        QSemaphore release;
        // Notes the thread of each write. After `hold` is set, the next write reports through
        // `held` and then blocks on `release`; exchange() makes sure that one write alone does so.
        m_service->setLogWriteHook([&](const QString &) {
            {
                QMutexLocker locker(&lock);
                writers.insert(QThread::currentThread());
            }
            if (hold.exchange(false)) {
                held.release();
                release.acquire();
            }
        });
        // A timer of 1 ms measures how long the thread is kept busy: `longest` is the widest gap
        // between two ticks. It is printed at the end and not tested, since it depends on the
        // machine.
        QElapsedTimer since;
        qint64 longest = 0;
        int pings = 0;
        QTimer ping;
        ping.setInterval(1);
        connect(&ping, &QTimer::timeout, this, [&] {
            longest = std::max(longest, since.restart());
            ++pings;
        });
        since.start();
        ping.start();
        const QByteArray line = "0123456789 abcdefghijklmnopqrstuvwxyz \xc3\xa9 \xe2\x82\xac\n";
        // The line is 45 bytes long, so 65536 / 45 gives 1456 repeats or 65,520 bytes. With its
        // number added to each, 800 chunks come to about 52 MB.
        const QByteArray block = line.repeated(65536 / line.size());
        QByteArray sent;
        for (int i = 0; i < 800; ++i) {
            const QByteArray chunk = block + QByteArray::number(i) + '\n';
            // Each fifth chunk goes to the error stream, which mixes the two in a known order. The
            // chunks end with a line feed, so decoding one alone never splits a character.
            const QString stream = i % 5 == 4 ? QStringLiteral("stderr") : QStringLiteral("stdout");
            // The raw bytes are emitted before the text of the same chunk. In the other row the
            // text is all there is, and the log has to be made from it.
            if (rawBytes)
                emit m_executor->outputBytes(id, stream, chunk);
            // The last argument is true while the output including this chunk stays within the
            // cap. `sent` does not contain the chunk yet, which is why both sizes are added.
            emit m_executor->output(id, stream, QString::fromUtf8(chunk), sent.size() + chunk.size() <= TerminalExecutor::kOutputCap);
            sent += chunk;
            // Lets the ping timer fire between chunks; without it the longest gap would just
            // measure this loop.
            QCoreApplication::processEvents();
        }
        hold = true;
        QSignalSpy ended(m_executor, &TerminalExecutor::finished);
        QVERIFY(m_service->writeStdin(id, "x\n", nullptr));
        // Both must hold: the command has ended, and the log's thread stands blocked in the hook.
        // From here on nothing but the log delays the end of the session.
        QTRY_VERIFY_WITH_TIMEOUT(held.available() == 1 && ended.size() == 1, 60000);
        // The command ended while its log is still being written: the GUI
        // thread answers, and the end waits for the log.
        const int pingsHeld = pings;
        QTRY_VERIFY_WITH_TIMEOUT(pings > pingsHeld + 10, 10000);
        QVERIFY(!m_service->snapshot(id).finished);
        QVERIFY(eventsOf(QStringLiteral("agent.shell_completed")).isEmpty());
        release.release();
        QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).finished, 60000);
        ping.stop();
        QCOMPARE(eventsOf(QStringLiteral("agent.shell_completed")).size(), 1);
        {
            QMutexLocker locker(&lock);
            // All writes came from one thread, and it is not the one the test runs on.
            QCOMPARE(writers.size(), qsizetype(1));
            QVERIFY(!writers.contains(QThread::currentThread()));
        }
        qInfo("GUI thread's longest gap while %lld bytes were logged: %lld ms", qint64(sent.size()), longest);
        const QByteArray file = readAll(path);
        const qsizetype bodyAt = file.indexOf("\n---\n") + 5;
        const qsizetype footerAt = file.lastIndexOf("---\nexit_code: 0\n");
        QVERIFY(bodyAt > 5 && footerAt > bodyAt);
        QVERIFY(!file.left(bodyAt).contains("running_for_ms"));
        const QByteArray got = file.mid(bodyAt, footerAt - bodyAt);
        // Built by hand for the same reason as in the flood test: with some 52 MB on either side,
        // the offset of the first difference is what helps.
        if (got != sent) {
            qsizetype at = 0;
            while (at < got.size() && at < sent.size() && got.at(at) == sent.at(at))
                ++at;
            QFAIL(qPrintable(QStringLiteral("the body parts from what came at byte %1 of %2 (%3 sent)")
                                 .arg(at)
                                 .arg(got.size())
                                 .arg(sent.size())));
        }
        QCOMPARE(QFileInfo(path).permissions() & 0x0077, QFileDevice::Permissions());
    }

    // A run whose log waits on the disk (a slow disk, a flood's last move)
    // holds no other run's log: a second command ends, and is announced with
    // its log whole, as two `cmd > file` of bash would.
    void runsLogApart_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<bool>("holdAtEnd"); // hold the first log's last write, else its next one
        QTest::newRow("the first log's end is held") << "read line; echo first" << true;
        QTest::newRow("the first run floods while its log is held")
            << "yes o | head -c 8000000; read line" << false;
    }
    void runsLogApart()
    {
        QFETCH(QString, first);
        QFETCH(bool, holdAtEnd);
        const QString id = startBg(first);
        QVERIFY(!id.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).pid > 0, 10000);
        // Shared with the hook, which may still run as the test returns.
        struct Gate {
            std::atomic<bool> hold{false};
            QSemaphore held;
            QSemaphore release;
        };
        // The guard below and the hook each hold a reference, so the gate lives until the last of
        // them has let go.
        const auto gate = std::make_shared<Gate>();
        m_service->setLogWriteHook([gate, id](const QString &log) {
            // The hook is given the id of the log that is about to be written. Only the first run
            // is held, and the second command's log passes freely.
            if (log == id && gate->hold.exchange(false)) {
                gate->held.release();
                gate->release.acquire();
            }
        });
        // Runs on every way out of the test and frees a log's thread that still waits, so that
        // deleting the service in cleanup() does not have to wait for it.
        const auto unhold = qScopeGuard([this, gate] {
            m_service->setLogWriteHook({});
            gate->hold = false;
            gate->release.release(4);
        });
        QSemaphore &held = gate->held;
        QSemaphore &release = gate->release;
        // Set after the first run has its pid and before it gets input. In the first row the next
        // write is therefore one that follows its output, in the other it is some write in the
        // middle of the flood.
        gate->hold = true;
        if (holdAtEnd) {
            QSignalSpy ended(m_executor, &TerminalExecutor::finished);
            QVERIFY(m_service->writeStdin(id, "x\n", nullptr));
            QTRY_VERIFY_WITH_TIMEOUT(ended.size() == 1, 10000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(held.available() == 1, 20000);
        ShellSessionRecord record;
        QString error;
        // The first log stays blocked during the whole of this call. If the two shared a thread or
        // a lock, this run could not return finished with its log complete.
        QVERIFY2(m_service->waitForeground(QStringLiteral("printf 'two\\n'"), m_dir.path(), 15000, &record, &error),
                 qPrintable(error));
        QVERIFY(record.finished);
        const QByteArray file = readAll(record.outputFilePath);
        QVERIFY2(file.contains("\n---\ntwo\n---\nexit_code: 0\n"), file.constData());
        // Shows that the first run really was held all the time and did not just finish early.
        QVERIFY(!m_service->snapshot(id).finished);
        release.release();
        // The flooding command still waits for its line, while the other one got it before.
        if (!holdAtEnd)
            QVERIFY(m_service->writeStdin(id, "x\n", nullptr));
        QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).finished, 30000);
        const QByteArray firstLog = readAll(m_service->snapshot(id).outputFilePath);
        QVERIFY(firstLog.contains(holdAtEnd ? "\n---\nfirst\n---\nexit_code: 0\n" : "o\no\n---\nexit_code: 0\n"));
    }

    // As bash opens a redirection before the command runs, the log is there
    // when the start is answered, however slow the disk is to open it: a
    // reader (Read, Grep, `tail -f`) given its path finds it.
    void logIsThereWhenTheStartAnswers_data()
    {
        QTest::addColumn<bool>("background");
        QTest::newRow("a background start") << true;
        QTest::newRow("a foreground run that outlives its wait") << false;
    }
    void logIsThereWhenTheStartAnswers()
    {
        QFETCH(bool, background);
        // The first write (the open) waits a while, as on a slow disk.
        struct Gate {
            // Starts out true, so the gate catches the very first write of the session, which is
            // the one that opens the log.
            std::atomic<bool> hold{true};
            QSemaphore release;
        };
        // The wait has a limit of 3000 ms and nothing releases it while the start is under way, so
        // the file can exist at the start's answer just because the start waited for it.
        const auto gate = std::make_shared<Gate>();
        m_service->setLogWriteHook([gate](const QString &) {
            if (gate->hold.exchange(false))
                (void)gate->release.tryAcquire(1, 3000);
        });
        const auto unhold = qScopeGuard([this, gate] {
            m_service->setLogWriteHook({});
            gate->release.release();
        });
        QString path;
        QString id;
        if (background) {
            id = startBg(QStringLiteral("read line"));
            QVERIFY(!id.isEmpty());
            path = m_service->snapshot(id).outputFilePath;
        } else {
            ShellSessionRecord record;
            QString error;
            // The 100 ms are shorter than the hold. The call has to return with an unfinished
            // session and must still have its log in place.
            QVERIFY2(m_service->waitForeground(QStringLiteral("read line"), m_dir.path(), 100, &record, &error),
                     qPrintable(error));
            QVERIFY(!record.finished);
            id = record.id;
            path = record.outputFilePath;
        }
        QVERIFY2(QFile::exists(path), qPrintable(path));
        QCOMPARE(QFileInfo(path).permissions() & 0x0077, QFileDevice::Permissions());
        QVERIFY(m_service->writeStdin(id, "x\n", nullptr));
        QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).finished, 20000);
        QVERIFY(readAll(path).contains("\n---\nexit_code: 0\n"));
    }

    // The log is made while the command is prepared, yet a command that looks
    // for it finds it, as it finds the file of a redirection its shell opened.
    void commandFindsItsLog_data()
    {
        QTest::addColumn<bool>("slowOpen");
        QTest::newRow("a disk at its pace") << false;
        QTest::newRow("a disk slow to open the log") << true;
    }
    void commandFindsItsLog()
    {
        QFETCH(bool, slowOpen);
        holdFirstLogWrite(slowOpen);
        const auto unhook = qScopeGuard([this] { m_service->setLogWriteHook({}); });
        const QString folder = m_service->terminalsFolder();
        // The folder is put between single quotes in the command, so a quote in its name would
        // break the command and not the thing under test.
        QVERIFY(!folder.contains(QLatin1Char('\'')));
        ShellSessionRecord record;
        QString error;
        QVERIFY2(m_service->waitForeground(QStringLiteral("ls -a -- '%1'").arg(folder), m_dir.path(), 20000, &record,
                                           &error),
                 qPrintable(error));
        QVERIFY(record.finished);
        QCOMPARE(record.exitCode, 0);
        const QString name = QFileInfo(record.outputFilePath).fileName();
        // The listing is split into lines and the name looked up among them, so a longer name that
        // merely contains it does not count.
        QVERIFY2(record.stdoutText.split(QLatin1Char('\n')).contains(name), qPrintable(record.stdoutText));
    }

    // Whoever hears of a run (the bus names its id) finds its log made and
    // its own, however slow the disk is to open it: the id names the log's
    // path, and a link planted there must not turn the log into another file.
    void logIsThereWhenTheRunIsAnnounced_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("event");
        QTest::newRow("a run that starts") << QStringLiteral("echo ran") << QStringLiteral("terminal.started");
        QTest::newRow("a run the policy refuses")
            << QStringLiteral("echo refused-here") << QStringLiteral("terminal.denied");
    }
    void logIsThereWhenTheRunIsAnnounced()
    {
        QFETCH(QString, command);
        QFETCH(QString, event);
        holdFirstLogWrite();
        const auto unhook = qScopeGuard([this] { m_service->setLogWriteHook({}); });
        const QString victim = m_dir.filePath(QStringLiteral("victim.txt"));
        writeFile(victim, "precious\n");
        QString heardPath;
        bool existed = false;
        bool planted = false;
        QMetaObject::Connection listener =
            connect(&m_bus, &EventBus::eventPublished, this, [&](const BusEvent &published) {
                // The first fitting event is enough. Once `heardPath` is filled the handler stops,
                // which also keeps it from planting a second link.
                if (published.type != event || !heardPath.isEmpty())
                    return;
                // The session can be looked up by the event's taskId at this moment, even for a
                // run that is about to be refused and will never give its caller an id.
                heardPath = m_service->snapshot(published.taskId).outputFilePath;
                existed = QFileInfo::exists(heardPath);
                // Another process of the owner's that learnt the id.
                planted = QFile::link(victim, heardPath);
            });
        // The handler refers to variables of this function but is tied to an object that lives
        // longer, so it has to be cut off when the function ends.
        const auto unlisten = qScopeGuard([listener] { QObject::disconnect(listener); });
        QString error;
        const QString id = m_service->startBackground(command, m_dir.path(), 0, &error,
                                                      {QStringLiteral("refused-here")}, {}, false,
                                                      ShellSandboxLevel::Soft, {}, {}, {});
        // A refused run is announced with an event but answers with an empty id; a started one
        // must have an id.
        QCOMPARE(id.isEmpty(), event == QLatin1String("terminal.denied"));
        QVERIFY2(!heardPath.isEmpty(), qPrintable(event));
        QVERIFY2(existed, qPrintable(heardPath));
        QVERIFY(!planted);
        if (!id.isEmpty())
            QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).finished, 20000);
        QCOMPARE(readAll(victim), QByteArray("precious\n"));
        // The victim's content is unchanged, and the log's path is a file of its own, closed to
        // group and others.
        QVERIFY(!QFileInfo(heardPath).isSymLink());
        QCOMPARE(QFileInfo(heardPath).permissions() & 0x0077, QFileDevice::Permissions());
    }

    // Whatever waits at the log's path when it is made (a link another
    // process planted, a folder) is refused, never followed or reused: the
    // command runs as with a log that cannot be made, and the file a link
    // leads to is untouched.
    void logRefusesWhatWaitsAtItsPath_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::newRow("a link to another file") << QStringLiteral("symlink");
        QTest::newRow("a link leading nowhere yet") << QStringLiteral("dangling");
        QTest::newRow("a hard link to another file") << QStringLiteral("hardlink");
        QTest::newRow("a folder") << QStringLiteral("folder");
    }
    void logRefusesWhatWaitsAtItsPath()
    {
        QFETCH(QString, planted);
        const QString folder = m_service->terminalsFolder();
        const QString victim = m_dir.filePath(QStringLiteral("victim.txt"));
        const QString nowhere = m_dir.filePath(QStringLiteral("nowhere.txt"));
        writeFile(victim, "precious\n");
        // Removed because an earlier run of the test function may have left it; the link must lead
        // to a name that does not exist.
        QFile::remove(nowhere);
        // Runs on the log's thread before its first job, the open.
        const auto done = std::make_shared<std::atomic<bool>>(false);
        // Everything is captured by value, as the hook runs on another thread. It builds the log's
        // path from the id in the same way as the first test expects it, which is how it knows
        // where to plant.
        m_service->setLogWriteHook([=](const QString &id) {
            if (done->exchange(true))
                return;
            const QByteArray path =
                QFile::encodeName(QDir(folder).filePath(RuntimeOutput::ownedFileName({}, id + QStringLiteral(".txt"))));
            if (planted == QLatin1String("symlink"))
                (void)::symlink(QFile::encodeName(victim).constData(), path.constData());
            else if (planted == QLatin1String("dangling"))
                (void)::symlink(QFile::encodeName(nowhere).constData(), path.constData());
            else if (planted == QLatin1String("hardlink"))
                (void)::link(QFile::encodeName(victim).constData(), path.constData());
            else
                (void)::mkdir(path.constData(), 0700);
        });
        const auto unhook = qScopeGuard([this] { m_service->setLogWriteHook({}); });
        ShellSessionRecord record;
        QString error;
        // A log that cannot be made does not stop the command: it runs, its exit code is 0, and
        // its output is still complete in the record.
        QVERIFY2(m_service->waitForeground(QStringLiteral("echo ran"), m_dir.path(), 20000, &record, &error),
                 qPrintable(error));
        // Makes sure that the planting took place, since without it the remaining checks would
        // pass without having tested anything.
        QVERIFY(done->load());
        QVERIFY(record.finished);
        QCOMPARE(record.exitCode, 0);
        QCOMPARE(record.stdoutText, QStringLiteral("ran\n"));
        QCOMPARE(readAll(victim), QByteArray("precious\n"));
        // Opening the dangling link with permission to create would have made this file.
        QVERIFY(!QFileInfo::exists(nowhere));
    }

    // The executor on a thread of its own waits there for a log slow to be
    // made, while the caller's thread waits for the start; many starts at
    // once each find their own log, started or refused.
    void executorOnItsOwnThreadWaitsForTheLog_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("refused");
        QTest::newRow("commands that list their logs") << QStringLiteral("ls -a -- '%1'") << false;
        QTest::newRow("commands the policy refuses") << QStringLiteral("echo refused-here '%1'") << true;
    }
    void executorOnItsOwnThreadWaitsForTheLog()
    {
        QFETCH(QString, command);
        QFETCH(bool, refused);
        QThread thread;
        // Made without a parent, because Qt does not move an object that has one to another
        // thread. The thread's finished signal then takes care of its deletion.
        auto *executor = new TerminalExecutor(&m_bus);
        executor->moveToThread(&thread);
        connect(&thread, &QThread::finished, executor, &QObject::deleteLater);
        thread.start();
        auto *service = new ShellSessionService(executor, nullptr, &m_bus);
        // The order counts: the service goes while its executor still exists, then the thread is
        // asked to stop and is waited for. A QThread must not be destroyed while it is still
        // running.
        const auto end = qScopeGuard([&] {
            delete service;
            thread.quit();
            QVERIFY(thread.wait(20000));
        });
        // Each log's open waits a while, as on a slow disk.
        const auto never = std::make_shared<QSemaphore>();
        // Remembers the ids already seen, so that the first write of each log waits and the
        // following ones do not. The mutex is needed because each log may be written on a thread
        // of its own.
        const auto opened = std::make_shared<QSet<QString>>();
        const auto lock = std::make_shared<QMutex>();
        service->setLogWriteHook([never, opened, lock](const QString &id) {
            {
                const QMutexLocker locker(lock.get());
                if (opened->contains(id))
                    return;
                opened->insert(id);
            }
            (void)never->tryAcquire(1, 200);
        });
        const QString folder = service->terminalsFolder();
        QVERIFY(!folder.contains(QLatin1Char('\'')));
        constexpr int kRuns = 6;
        QStringList ids;
        for (int i = 0; i < kRuns; ++i) {
            QString error;
            // The six starts follow each other without the event loop of this thread running in
            // between, and alternate between the conversations c0 and c1.
            const QString id = service->startBackground(command.arg(folder), m_dir.path(), 0, &error,
                                                        {QStringLiteral("refused-here")}, {}, false,
                                                        ShellSandboxLevel::Soft, QStringLiteral("c%1").arg(i % 2),
                                                        {}, {});
            // A refusal must show in both results at once: no id and an error text. A start that
            // succeeds has an id and no error.
            QCOMPARE(id.isEmpty(), refused);
            QCOMPARE(error.isEmpty(), !refused);
            if (!id.isEmpty())
                ids.append(id);
        }
        // Six different ids reached the hook, so a log was opened for the refused runs as well and
        // no two runs shared one.
        QCOMPARE(opened->size(), kRuns);
        for (const QString &id : std::as_const(ids)) {
            // For refused commands the list is empty and the loop does nothing.
            QTRY_VERIFY_WITH_TIMEOUT(service->snapshot(id).finished, 20000);
            const ShellSessionRecord record = service->snapshot(id);
            QCOMPARE(record.exitCode, 0);
            const QString name = QFileInfo(record.outputFilePath).fileName();
            QVERIFY2(record.stdoutText.split(QLatin1Char('\n')).contains(name), qPrintable(record.stdoutText));
            QCOMPARE(QFileInfo(record.outputFilePath).permissions() & 0x0077, QFileDevice::Permissions());
        }
    }

    // A disk slow to make the log adds nothing to the command's runtime: its
    // clock starts once the log is there, as when the log was made first.
    void runtimeLeavesOutTheLogsMaking_data()
    {
        QTest::addColumn<bool>("background");
        QTest::newRow("a background start") << true;
        QTest::newRow("a foreground run") << false;
    }
    void runtimeLeavesOutTheLogsMaking()
    {
        QFETCH(bool, background);
        const auto madeAt = std::make_shared<std::atomic<qint64>>(0);
        // The time is taken after the wait of 400 ms, at the moment when the first write is
        // allowed to go ahead.
        holdFirstLogWrite(true, [madeAt] { madeAt->store(QDateTime::currentMSecsSinceEpoch()); });
        const auto unhook = qScopeGuard([this] { m_service->setLogWriteHook({}); });
        QString id;
        if (background) {
            id = startBg(QStringLiteral("true"));
        } else {
            ShellSessionRecord record;
            QString error;
            QVERIFY2(m_service->waitForeground(QStringLiteral("true"), m_dir.path(), 20000, &record, &error),
                     qPrintable(error));
            id = record.id;
        }
        QVERIFY(!id.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).finished, 20000);
        const ShellSessionRecord record = m_service->snapshot(id);
        QVERIFY(madeAt->load() > 0);
        // The start time lies at or after that moment. If the clock had started with the request,
        // it would be some 400 ms earlier.
        QVERIFY2(record.startedAtMs >= madeAt->load(),
                 qPrintable(QStringLiteral("%1 < %2").arg(record.startedAtMs).arg(madeAt->load())));
        // The footer's number and the record's runtime come from the same start, so the log does
        // not count the delay either.
        const QByteArray footer = QStringLiteral("\nelapsed_ms: %1\n").arg(ShellSessionService::runtimeOf(record)).toUtf8();
        QVERIFY2(readAll(record.outputFilePath).contains(footer), readAll(record.outputFilePath).constData());
    }

    void jobsLeftBehind_data()
    {
        QTest::addColumn<int>("mode"); // 0 foreground, 1 background start, 2 foreground that outlived its wait
        QTest::addColumn<bool>("ended");
        QTest::newRow("foreground command's job ends") << 0 << true;
        QTest::newRow("background start keeps its job") << 1 << false;
        QTest::newRow("foreground turned background keeps its job") << 2 << false;
    }
    void jobsLeftBehind()
    {
        QFETCH(int, mode);
        QFETCH(bool, ended);
        // The shell leaves a long sleep behind and prints its process id, by which the test can
        // follow the job after the shell itself has gone.
        const QString leave = QStringLiteral("sleep 1005 & echo pid=$!");
        ShellSessionRecord record;
        QString error;
        QString id;
        if (mode == 0) {
            QVERIFY(m_service->waitForeground(leave, m_dir.path(), 20000, &record, &error));
            id = record.id;
        } else if (mode == 1) {
            id = startBg(leave);
        } else {
            // The added `read line` makes the command outlast the 50 ms, so it becomes a
            // background session before it ends.
            QVERIFY(m_service->waitForeground(leave + QStringLiteral("; read line"), m_dir.path(), 50, &record,
                                              &error));
            QVERIFY(record.backgrounded);
            id = record.id;
            QVERIFY(m_service->writeStdin(id, "x\n", &error));
        }
        QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).finished, 20000);
        const qint64 job = printedPid(m_service->snapshot(id).stdoutText);
        QVERIFY(job > 0);

        // A later foreground command's job ending bounds how long an ending takes.
        QVERIFY(m_service->waitForeground(leave, m_dir.path(), 20000, &record, &error));
        QVERIFY(record.finished);
        const qint64 reference = printedPid(record.stdoutText);
        QVERIFY(reference > 0);
        const bool referenceGone = QTest::qWaitFor([reference] { return processGone(reference); }, 10000);
        // Looked up once and kept, so that the clean-up below and the comparison at the end go by
        // the same observation.
        const bool jobGone = processGone(job);
        // Only what still runs: a number that has gone may be another's now.
        if (!jobGone)
            ::kill(pid_t(job), SIGKILL);
        if (!referenceGone)
            ::kill(pid_t(reference), SIGKILL);
        // Tested after the kills, so that a failing check does not leave the sleeps running.
        QVERIFY(referenceGone);
        QCOMPARE(jobGone, ended);
    }

    // A real shell's output, as the shell's own `> file` writes it, reaches
    // every place as it was: the log's body byte for byte, and the events,
    // the history's copy of each event and the session's text as that body
    // decoded whole, wherever the reads happened to split it.
    void busShareOfARunGoesOutWholeInOrder_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("stream");
        // The limit is the number of characters the history keeps of one text, and the rows are
        // built around it.
        const qsizetype limit = EventBus::kHistoryTextLimit;
        QByteArray lines;
        for (int i = 1; lines.size() < 600000; ++i)
            lines += "line " + QByteArray::number(i) + '\n';
        QByteArray big;
        for (int i = 1; big.size() < 2000000; ++i)
            big += QByteArray::number(i) + '\n';
        const QByteArray pair("\xf0\x9f\x98\x80");
        QTest::newRow("600 KB of ASCII lines") << lines << QStringLiteral("stdout");
        QTest::newRow("2 MB of ASCII lines") << big << QStringLiteral("stdout");
        QTest::newRow("600 KB of two-byte characters") << QByteArray("\xc3\xa9").repeated(300000)
                                                       << QStringLiteral("stdout");
        // One letter less than the limit, followed by characters that take two UTF-16 units each.
        // A cut at the limit itself would fall between the two halves of the first of them.
        QTest::newRow("four-byte characters across the history's limit")
            << QByteArray(limit - 1, 'a') + pair.repeated(90000) << QStringLiteral("stdout");
        // Each repeat has 1 + 2 + 3 + 4 + 1 = 11 bytes, together 2,090,000, so pieces of a fixed
        // byte size keep ending at other places within a character.
        QTest::newRow("2 MB of mixed widths on stderr")
            << QByteArray("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n").repeated(190000) << QStringLiteral("stderr");
        // Each byte shows as a three-byte replacement: the share is of the bytes read.
        QTest::newRow("600 KB that is not UTF-8") << QByteArray(600000, '\xff') << QStringLiteral("stdout");
    }
    // A run's output written in one go, reads far past what one event keeps:
    // the terminal's events and the live stream each carry the start of it
    // up to the bus's share, in order and once, and the history keeps each
    // of those events as it went out.
    void busShareOfARunGoesOutWholeInOrder()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, stream);
        const QString file = m_dir.filePath(QStringLiteral("one-write.bin"));
        writeFile(file, content);
        // A block size of 4 MB and a count of 1 hand over the whole file in one write.
        // `status=none` keeps dd's own statistics off the error stream, where they would mix with
        // the tested output.
        const QString command = QStringLiteral("dd if='%1' bs=4M count=1 status=none%2")
                                    .arg(file, stream == QLatin1String("stderr") ? QStringLiteral(" >&2") : QString());
        const qint64 seqBefore = m_bus.latestSeq();
        ShellSessionRecord record;
        QString error;
        QVERIFY2(m_service->waitForeground(command, m_dir.path(), 60000, &record, &error, {}, {}, false,
                                           ShellSandboxLevel::Soft, {}, {}, {}, QStringLiteral("agent-share"), {},
                                           QStringLiteral("call-share")),
                 qPrintable(error));
        QVERIFY(record.finished);
        QCOMPARE(record.exitCode, 0);

        const QString text = QString::fromUtf8(content);
        QString terminalText;
        QString streamText;
        QHash<qint64, QJsonObject> sent;
        // Terminal events are filed under the session's id, live stream events under the agent's
        // and carry the session in `shell_id`, so the two are recognised by different fields.
        for (const BusEvent &event : std::as_const(m_events)) {
            if (event.seq <= seqBefore)
                continue;
            const QString chunk = event.payload.value(QStringLiteral("chunk")).toString();
            const bool terminal = event.type == QLatin1String("terminal.output") && event.taskId == record.id;
            const bool live = event.type == QLatin1String("agent.shell_stream")
                && event.payload.value(QStringLiteral("shell_id")).toString() == record.id;
            if (!terminal && !live)
                continue;
            QCOMPARE(event.payload.value(QStringLiteral("stream")).toString(), stream);
            QVERIFY(!chunk.isEmpty() && chunk.size() <= EventBus::kHistoryTextLimit);
            // A piece may neither begin with the second half of a surrogate pair nor end with the
            // first, so each can be shown on its own.
            QVERIFY(!chunk.front().isLowSurrogate() && !chunk.back().isHighSurrogate());
            (terminal ? terminalText : streamText) += chunk;
            // Kept by sequence number, so that the history's copy can be compared with what the
            // receiver got at the time.
            sent.insert(event.seq, event.payload);
        }
        // The start of the output, up to the bus's share of the run and no more.
        const qsizetype share = std::min<qsizetype>(content.size(), TerminalExecutor::kOutputCap);
        // Decoding and encoding again gives back the same bytes just for valid UTF-8, and this
        // decides how the share is measured below.
        const bool utf8 = text.toUtf8() == content;
        for (const QString *got : {&terminalText, &streamText}) {
            QVERIFY2(text.startsWith(*got), qPrintable(QString::number(got->size())));
            const qsizetype bytes = got->toUtf8().size();
            if (utf8)
                QVERIFY2(bytes <= share && bytes > share - 4, qPrintable(QString::number(bytes)));
            else
                QCOMPARE(got->size(), share);
        }
        QVERIFY(streamText == terminalText);
        // The history's replay is what the receivers got, nothing cut.
        int kept = 0;
        for (const BusEvent &event : m_bus.eventsAfter(seqBefore, EventBus::kHistoryLimit)) {
            const auto it = sent.constFind(event.seq);
            if (it == sent.constEnd())
                continue;
            ++kept;
            QVERIFY(event.payload == it.value());
        }
        // No event that was sent may be missing from the history, so the two counts must be equal.
        QCOMPARE(kept, sent.size());
    }

    // The share is of the run, both streams together: the stream read second
    // gets only what the first left of it, on the terminal's events and the
    // live stream alike.
    void busShareIsOfBothStreams()
    {
        const QString out = m_dir.filePath(QStringLiteral("out.bin"));
        const QString err = m_dir.filePath(QStringLiteral("err.bin"));
        // 400,000 bytes on each stream: as single-byte letters on one and as 200,000 characters of
        // two bytes on the other. Together they exceed the share, though neither does so by
        // itself.
        writeFile(out, QByteArray(400000, 'o'));
        writeFile(err, QByteArray("\xc3\xa9").repeated(200000));
        const QString command =
            QStringLiteral("dd if='%1' bs=4M count=1 status=none; dd if='%2' bs=4M count=1 status=none >&2").arg(out, err);
        const qint64 seqBefore = m_bus.latestSeq();
        ShellSessionRecord record;
        QString error;
        QVERIFY2(m_service->waitForeground(command, m_dir.path(), 60000, &record, &error, {}, {}, false,
                                           ShellSandboxLevel::Soft, {}, {}, {}, QStringLiteral("agent-both")),
                 qPrintable(error));
        QCOMPARE(record.exitCode, 0);
        // The key joins event type and stream, for example "terminal.output stderr", which gives
        // four texts to compare.
        QHash<QString, QString> got; // type and stream: the text
        for (const BusEvent &event : std::as_const(m_events)) {
            const bool terminal = event.type == QLatin1String("terminal.output") && event.taskId == record.id;
            const bool live = event.type == QLatin1String("agent.shell_stream")
                && event.payload.value(QStringLiteral("shell_id")).toString() == record.id;
            if (event.seq > seqBefore && (terminal || live))
                got[event.type + QLatin1Char(' ') + event.payload.value(QStringLiteral("stream")).toString()] +=
                    event.payload.value(QStringLiteral("chunk")).toString();
        }
        // Whichever stream is read first, the two fill the share exactly.
        const QString wholeOut(400000, QLatin1Char('o'));
        const QString wholeErr(200000, QChar(0x00E9));
        for (const char *type : {"terminal.output", "agent.shell_stream"}) {
            const QString gotOut = got.value(QLatin1String(type) + QStringLiteral(" stdout"));
            const QString gotErr = got.value(QLatin1String(type) + QStringLiteral(" stderr"));
            // Whatever arrived of a stream is its beginning, with nothing left out in the middle.
            QVERIFY(wholeOut.startsWith(gotOut) && wholeErr.startsWith(gotErr));
            // Bytes are added and not characters, since each character on the error stream counts
            // twice. If each stream had a share of its own, the sum would be 800,000.
            QVERIFY2(gotOut.toUtf8().size() + gotErr.toUtf8().size() == TerminalExecutor::kOutputCap,
                     qPrintable(QStringLiteral("%1: %2 + %3 bytes").arg(QLatin1String(type)).arg(gotOut.toUtf8().size())
                                    .arg(gotErr.toUtf8().size())));
        }
        // Both kinds of event must divide the share between the streams in the same way.
        QCOMPARE(got.value(QStringLiteral("agent.shell_stream stderr")), got.value(QStringLiteral("terminal.output stderr")));
        QCOMPARE(got.value(QStringLiteral("agent.shell_stream stdout")), got.value(QStringLiteral("terminal.output stdout")));
    }

    void receiverEndsItsCallerOnTheFirstPiece_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("ended");
        QTest::newRow("the terminal's event ends the executor") << "terminal.output" << "executor";
        QTest::newRow("the terminal's event ends the service") << "terminal.output" << "service";
        QTest::newRow("the live stream ends the service") << "agent.shell_stream" << "service";
        QTest::newRow("the live stream ends the executor") << "agent.shell_stream" << "executor";
        QTest::newRow("the live stream stops the run") << "agent.shell_stream" << "run";
        QTest::newRow("the terminal's event stops the run") << "terminal.output" << "run";
    }
    // A receiver of the first piece of a long read ends what published it (a
    // Stop, the window closing): nothing crashes, and no piece comes after
    // the run's end.
    void receiverEndsItsCallerOnTheFirstPiece()
    {
        QFETCH(QString, type);
        QFETCH(QString, ended);
        const QString file = m_dir.filePath(QStringLiteral("one-write.bin"));
        // 700,000 bytes written in one go are published in several pieces, so there are further
        // ones to come when the first one's receiver acts.
        writeFile(file, QByteArray(700000, 'z'));
        QString id;
        bool done = false;
        bool afterEnd = false;
        int pieces = 0;
        // The connection is tied to this local object and ends with it, as the handler refers to
        // variables of this function.
        QObject context;
        // Runs inside the publishing itself, so the sender is still in the middle of its own loop
        // when the handler deletes or cancels it.
        connect(&m_bus, &EventBus::eventPublished, &context, [&](const BusEvent &event) {
            // Each of the two completion events marks the end. A piece that arrives after either
            // of them sets `afterEnd`.
            if (event.type == QLatin1String("terminal.completed") || event.type == QLatin1String("agent.shell_completed"))
                done = true;
            if (event.type != type || !event.payload.value(QStringLiteral("chunk")).isString())
                return;
            afterEnd = afterEnd || done;
            if (++pieces != 1)
                return;
            if (ended == QLatin1String("executor")) {
                // The service is deleted before the executor, in the same order as in cleanup(),
                // and both members are null afterwards, so cleanup() finds nothing to delete
                // twice.
                delete std::exchange(m_service, nullptr);
                delete std::exchange(m_executor, nullptr);
            } else if (ended == QLatin1String("service")) {
                delete std::exchange(m_service, nullptr);
            } else {
                m_executor->cancel(id);
            }
        });
        QString error;
        id = m_service->startBackground(QStringLiteral("dd if='%1' bs=4M count=1 status=none; sleep 30").arg(file),
                                        m_dir.path(), 0, &error, {}, {}, false, ShellSandboxLevel::Soft, {}, {}, {},
                                        QStringLiteral("agent-end"), QStringLiteral("call-end"));
        QVERIFY2(!id.isEmpty(), qPrintable(error));
        QTRY_VERIFY_WITH_TIMEOUT(pieces > 0, 20000);
        // A cancelled run still has to report its end. Where the service or the executor was
        // deleted no such event is awaited.
        if (ended == QLatin1String("run"))
            QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
        QVERIFY(!afterEnd);
    }

    void everyPlaceKeepsTheOutput_data()
    {
        QTest::addColumn<QString>("shell");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("stream");
        const QString turns = QStringLiteral("python3 ") + m_dir.path() + QStringLiteral("/steps.py ");
        for (const QString &shell : {QStringLiteral("bash"), QStringLiteral("dash")}) {
            // Qt Test needs a different name for each row, so the shell's name is put in front.
            const auto row = [&shell](const char *name) -> QTestData & {
                return QTest::addRow("%s, %s", qPrintable(shell), name);
            };
            row("seq past what memory keeps") << shell << "seq 1 300000" << "stdout";
            row("2 MB of every byte value") << shell << "head -c 2000000 bytes.bin" << "stdout";
            row("characters of 2, 3 and 4 bytes past the history's limit") << shell << "cat wide.txt" << "stdout";
            row("CR, LF, NUL, no final line feed") << shell << "printf 'a\\r\\nb\\000c\\rd\\r'" << "stdout";
            row("very fast tiny writes") << shell
                                         << "i=0; while [ $i -lt 20000 ]; do printf 'x\\303\\251'; i=$((i+1)); done"
                                         << "stdout";
            // The shell kills itself, so the exit is not a normal one, and the test accordingly
            // asks for no particular exit code. The log must still have its body and a footer.
            row("killed mid-output") << shell << "seq 1 100000; kill -KILL $$; echo never" << "stdout";
            row("stderr alone, invalid UTF-8") << shell << "printf '\\377a\\300\\200b\\355\\240\\200c' >&2" << "stderr";
            // Each read after the first starts with a byte order mark.
            row("a byte order mark starting a later read")
                << shell << turns + "ox:610a ox:efbbbf620a ox:efbbbfefbbbf630a" << "stdout";
            row("a byte order mark starting a later read of stderr")
                << shell << turns + "ex:610a ex:efbbbf620a" << "stderr";
        }
    }
    void everyPlaceKeepsTheOutput()
    {
        QFETCH(QString, shell);
        QFETCH(QString, command);
        QFETCH(QString, stream);
        const QString program = QStandardPaths::findExecutable(shell);
        // Systems without dash skip its rows and do not fail them.
        if (program.isEmpty())
            QSKIP("the shell is not installed");
        // Writes the steps given in hexadecimal one by one and waits until the pipe is empty after
        // each, so every step becomes a read of its own. That is how a byte order mark comes to
        // stand at the start of a later read.
        writeFile(m_dir.path() + QStringLiteral("/steps.py"), R"(import fcntl, os, struct, sys, termios, time
def drained(fd):
    try:
        return struct.unpack('i', fcntl.ioctl(fd, termios.FIONREAD, b'\0\0\0\0'))[0] == 0
    except OSError:
        return True
for step in sys.argv[1:]:
    fd = 1 if step[0] == 'o' else 2
    data = bytes.fromhex(step[3:])
    while data:
        data = data[os.write(fd, data):]
    while not drained(fd):
        time.sleep(0.001)
)");
        QByteArray bytes;
        // A fixed start makes the bytes the same in each run of the test, so a failure can be
        // repeated. The unsigned multiplication wraps around at 32 bits by definition, and the top
        // byte of each state is used.
        quint32 state = 12345;
        for (int i = 0; i < 2000000; ++i) {
            state = state * 1103515245u + 12345u;
            bytes += char(state >> 24);
        }
        writeFile(m_dir.path() + QStringLiteral("/bytes.bin"), bytes);
        writeFile(m_dir.path() + QStringLiteral("/wide.txt"),
                  QByteArray("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n").repeated(70000));

        // The oracle: the shell's own redirection of the stream to a file.
        const QString oracle = m_dir.path() + QStringLiteral("/oracle.out");
        QProcess run;
        run.setWorkingDirectory(m_dir.path());
        // Just the tested stream goes to the file. waitForFinished() is also true for a shell that
        // was killed, which the row with `kill` relies on.
        run.start(program, {QStringLiteral("-c"), QStringLiteral("{ ") + command + QStringLiteral("; } ")
                                                       + (stream == QLatin1String("stderr") ? "2>" : ">") + "'"
                                                       + oracle + QStringLiteral("'")});
        QVERIFY(run.waitForFinished(60000));
        const QByteArray body = readAll(oracle);
        QVERIFY(!body.isEmpty());

        const QByteArray shellBefore = qgetenv("SHELL");
        // Names the shell under test for the duration of the run, so that service and expected
        // file come from the same one; the guard puts the old value back on every way out.
        qputenv("SHELL", program.toLocal8Bit());
        const auto restore = qScopeGuard([&shellBefore] { qputenv("SHELL", shellBefore); });
        const qint64 seqBefore = m_bus.latestSeq();
        ShellSessionRecord record;
        QString error;
        QVERIFY2(m_service->waitForeground(command, m_dir.path(), 60000, &record, &error, {}, {}, false,
                                           ShellSandboxLevel::Soft, {}, {}, {}, QStringLiteral("agent-bytes")),
                 qPrintable(error));
        QVERIFY(record.finished);

        // Describes where two texts part, with a few characters from both sides. For the log the
        // bytes are passed as Latin-1, which makes one character of each byte, so the position is
        // a byte offset there.
        const auto firstDifference = [](const QString &got, const QString &wanted) {
            qsizetype at = 0;
            while (at < got.size() && at < wanted.size() && got.at(at) == wanted.at(at))
                ++at;
            return QStringLiteral("at character %1 of %2 (%3 wanted): %4 against %5")
                .arg(at)
                .arg(got.size())
                .arg(wanted.size())
                .arg(QString::fromLatin1(got.mid(at, 8).toUtf8().toHex()),
                     QString::fromLatin1(wanted.mid(at, 8).toUtf8().toHex()));
        };

        // The log: header, the body as the shell wrote it, the footer.
        const QByteArray file = readAll(record.outputFilePath);
        const qsizetype bodyAt = file.indexOf("\n---\n") + 5;
        const qsizetype footerAt = file.lastIndexOf("---\nexit_code: ");
        QVERIFY2(bodyAt > 5 && footerAt >= bodyAt, file.left(300).constData());
        QVERIFY(file.endsWith("\n---\n"));
        QVERIFY2(file.mid(bodyAt, footerAt - bodyAt) == (body.endsWith('\n') ? body : body + '\n'),
                 qPrintable(firstDifference(QString::fromLatin1(file.mid(bodyAt, footerAt - bodyAt)),
                                            QString::fromLatin1(body.endsWith('\n') ? body : body + '\n'))));

        // The text everything else holds: the body decoded whole.
        const QString text = QString::fromUtf8(body);
        QString terminalText;
        QString streamText;
        QHash<qint64, QString> sent;
        for (const BusEvent &event : std::as_const(m_events)) {
            if (event.seq <= seqBefore)
                continue;
            const QString chunk = event.payload.value(QStringLiteral("chunk")).toString();
            if (event.type == QLatin1String("terminal.output") && event.taskId == record.id) {
                QCOMPARE(event.payload.value(QStringLiteral("stream")).toString(), stream);
                terminalText += chunk;
                sent.insert(event.seq, chunk);
            } else if (event.type == QLatin1String("agent.shell_stream")
                       && event.payload.value(QStringLiteral("shell_id")).toString() == record.id) {
                QCOMPARE(event.payload.value(QStringLiteral("stream")).toString(), stream);
                QCOMPARE(event.taskId, QStringLiteral("agent-bytes"));
                streamText += chunk;
                sent.insert(event.seq, chunk);
            }
        }
        // The bus gets the start of a flood, whole reads of it.
        QVERIFY(!terminalText.isEmpty() && !streamText.isEmpty());
        QVERIFY2(text.startsWith(terminalText), qPrintable(firstDifference(terminalText, text)));
        QVERIFY2(text.startsWith(streamText), qPrintable(firstDifference(streamText, text)));
        // Below the cap the events must carry the text completely. Above it, being a beginning of
        // the text is all that is asked for.
        if (body.size() <= TerminalExecutor::kOutputCap) {
            QCOMPARE(terminalText.size(), text.size());
            QCOMPARE(streamText.size(), text.size());
        }
        // The history keeps each of those events, its long text cut in the middle.
        int kept = 0;
        for (const BusEvent &event : m_bus.eventsAfter(seqBefore, EventBus::kHistoryLimit)) {
            const auto it = sent.constFind(event.seq);
            if (it == sent.constEnd())
                continue;
            ++kept;
            qsizetype cut = 0;
            // The expected history text is made with the same function and limit, which also gives
            // the number of characters it took out.
            const QString wanted = TextCut::middle(it.value(), EventBus::kHistoryTextLimit, &cut);
            QVERIFY2(event.payload.value(QStringLiteral("chunk")).toString() == wanted,
                     qPrintable(firstDifference(event.payload.value(QStringLiteral("chunk")).toString(), wanted)));
            // For a text that was not cut the expected number is 0, and toInteger() gives 0 for a
            // missing field as well, so the event need not carry one.
            QCOMPARE(event.payload.value(QStringLiteral("cut_characters")).toInteger(), qint64(cut));
            // As the local API writes it and a remote host reads it back.
            const QJsonObject wire =
                QJsonDocument::fromJson(QJsonDocument(event.toJson()).toJson(QJsonDocument::Compact)).object();
            QVERIFY(wire.value(QStringLiteral("payload")).toObject() == event.payload);
        }
        QVERIFY(kept > 0);

        // The session's text: all of it, or its head and tail with a count between.
        const QString &held = stream == QLatin1String("stderr") ? record.stderrText : record.stdoutText;
        const qint64 omitted = stream == QLatin1String("stderr") ? record.stderrOmitted : record.stdoutOmitted;
        const qsizetype gapAt = stream == QLatin1String("stderr") ? record.stderrGapAt : record.stdoutGapAt;
        // Kept and omitted characters add up to the whole text, so the count in the gap is exact.
        QCOMPARE(held.size() + omitted, text.size());
        if (omitted == 0) {
            QVERIFY2(held == text, qPrintable(firstDifference(held, text)));
        } else {
            QVERIFY2(held.left(gapAt) == text.left(gapAt), qPrintable(firstDifference(held.left(gapAt), text)));
            // What follows the gap must be the very end of the text, of just the length that was
            // kept.
            QVERIFY(held.mid(gapAt) == text.right(held.size() - gapAt));
        }
        // The stream that the command did not use stays empty, so nothing was filed under the
        // wrong name.
        QVERIFY((stream == QLatin1String("stderr") ? record.stdoutText : record.stderrText).isEmpty());
    }

    // A command that empties or removes its own log, a log folder that
    // cannot be written, two floods at once, a listener that ends the
    // service with the session: each ends, its log (where there is one)
    // whole, and no log stays open.
    void oddLogsEndClosed_data()
    {
        // The path is not known before the start, so each command reads it from its input, and
        // nothing is printed before the test has sent it.
        QTest::addColumn<QString>("command"); // reads its log's path first
        QTest::addColumn<QString>("kind");
        QTest::newRow("removes its own log") << "read p; seq 1 1000; rm -f \"$p\"; seq 1001 2000" << "gone";
        QTest::newRow("empties its own log") << "read p; seq 1 1000; : > \"$p\"; seq 1001 2000" << "whole";
        QTest::newRow("empties its own log past what memory keeps")
            << "read p; seq 1 300000; : > \"$p\"; seq 1 10; cd /" << "ended";
        // A file in the folder's place: no log can be opened there, whoever runs the test.
        QTest::newRow("log folder not usable") << "read p; seq 1 1000" << "unwritable";
        QTest::newRow("log folder is a link") << "read p; seq 1 1000" << "link";
        QTest::newRow("two floods at once") << "read p; seq 1 300000" << "twice";
        QTest::newRow("a bus listener ends the service") << "read p; seq 1 1000" << "listener";
    }
    void oddLogsEndClosed()
    {
        QFETCH(QString, command);
        QFETCH(QString, kind);
        const QString folder = m_service->terminalsFolder();
        // Each entry in /proc/self/fd is a link to what the descriptor has open, so counting those
        // that lead into the log folder tells how many logs this process still holds.
        const auto openLogs = [&folder] {
            int open = 0;
            const QDir fds(QStringLiteral("/proc/self/fd"));
            for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot))
                open += QFileInfo(fds.filePath(fd)).symLinkTarget().startsWith(folder) ? 1 : 0;
            return open;
        };
        // Checked before the first start, so that a log left open by something earlier is not
        // blamed on this run.
        QCOMPARE(openLogs(), 0);
        const QString away = folder + QStringLiteral(".away");
        const QString target = m_dir.path() + QStringLiteral("/linked-terminals");
        if (kind == QLatin1String("unwritable") || kind == QLatin1String("link")) {
            // The real folder is moved aside and not deleted, because it holds the logs of other
            // tests. The link or the file then takes its name.
            QVERIFY(QDir().rename(folder, away));
            if (kind == QLatin1String("link")) {
                QVERIFY(QDir().mkpath(target));
                QVERIFY(QFile::link(target, folder));
            } else {
                writeFile(folder);
            }
        }
        const auto back = qScopeGuard([&] {
            if (QFileInfo::exists(away)) {
                QFile::remove(folder);
                QDir().rename(away, folder);
            }
        });
        QStringList ids{startBg(command)};
        if (kind == QLatin1String("twice"))
            ids.append(startBg(QStringLiteral("read p; seq 300001 600000")));
        if (kind == QLatin1String("listener")) {
            // Deletes the service while it is still publishing the end of its own session, so it
            // must not touch itself after that.
            connect(&m_bus, &EventBus::eventPublished, this, [this, id = ids.first()](const BusEvent &event) {
                if (event.type == QLatin1String("agent.shell_completed") && event.taskId == id)
                    delete std::exchange(m_service, nullptr);
            });
        }
        QStringList paths;
        for (const QString &id : std::as_const(ids)) {
            QVERIFY(!id.isEmpty());
            paths.append(m_service->snapshot(id).outputFilePath);
            // The path goes in as the line that `read p` waits for, which lets the command start
            // its work.
            QVERIFY(m_service->writeStdin(id, paths.last().toUtf8() + '\n', nullptr));
        }
        if (kind == QLatin1String("listener")) {
            QTRY_VERIFY_WITH_TIMEOUT(!m_service, 20000);
            // This takes away all of the object's handlers on the signal, the collector from
            // initTestCase() included, which is why that one is connected again right below.
            disconnect(&m_bus, &EventBus::eventPublished, this, nullptr);
            connect(&m_bus, &EventBus::eventPublished, this, [this](const BusEvent &event) { m_events.append(event); });
            // Later code may count on a service being there, and cleanup() deletes this one like
            // the usual one.
            m_service = new ShellSessionService(m_executor, nullptr, &m_bus, this);
            QVERIFY(readAll(paths.first()).contains("\n1000\n---\nexit_code: 0\n"));
            QCOMPARE(openLogs(), 0);
            return;
        }
        for (const QString &id : std::as_const(ids))
            QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).finished, 30000);
        QCOMPARE(openLogs(), 0);
        const ShellSessionRecord record = m_service->snapshot(ids.first());
        QCOMPARE(record.exitCode, 0);
        const QByteArray file = readAll(paths.first());
        QProcess seq;
        if (kind == QLatin1String("gone") || kind == QLatin1String("unwritable")) {
            // In both cases nothing may exist at the path: a removed log is not made again, and in
            // a folder that is a file none could be made. The output is still complete in the
            // session's text.
            QVERIFY(!QFile::exists(paths.first()));
            QVERIFY(record.stdoutText.endsWith(QLatin1String(kind == QLatin1String("gone") ? "\n2000\n" : "\n1000\n")));
        } else if (kind == QLatin1String("whole") || kind == QLatin1String("link")) {
            if (kind == QLatin1String("link"))
                QCOMPARE(QFileInfo(paths.first()).canonicalPath(), QFileInfo(target).canonicalFilePath());
            QCOMPARE(QFileInfo(paths.first()).permissions() & 0x0077, QFileDevice::Permissions());
            // A short log that its command emptied midway still ends with all 2000 lines, and one
            // behind a linked folder with its 1000.
            seq.start(QStringLiteral("seq"), {QStringLiteral("1"), kind == QLatin1String("link") ? "1000" : "2000"});
            QVERIFY(seq.waitForFinished(20000));
            QVERIFY2(file.contains("\n---\n" + seq.readAllStandardOutput() + "---\nexit_code: 0\n"),
                     file.left(400).constData());
        } else if (kind == QLatin1String("ended")) {
            // As with the shell's `> log`: what it wrote after emptying it lands past a hole.
            QVERIFY2(file.endsWith("8\n9\n10\n---\nexit_code: 0\n") || file.contains("\n9\n10\n---\nexit_code: 0\n"),
                     file.right(200).constData());
        } else {
            for (int i = 0; i < 2; ++i) {
                // The first log must hold 1 to 300000 and the second 300001 to 600000, so a line
                // that strayed into the other log would show.
                seq.start(QStringLiteral("seq"), {QString::number(1 + 300000 * i), QString::number(300000 * (i + 1))});
                QVERIFY(seq.waitForFinished(20000));
                const QByteArray log = readAll(paths.at(i));
                QVERIFY(log.contains("\n---\n" + seq.readAllStandardOutput() + "---\nexit_code: 0\n"));
            }
        }
    }

    // A job the command left running writes after the run ended: the log
    // stays as it was at the end, its footer last, and no output reaches
    // the session or the bus after its end.
    void jobWritingAfterTheEnd()
    {
        const QString go = m_dir.path() + QStringLiteral("/late-go");
        const QString done = m_dir.path() + QStringLiteral("/late-done");
        QFile::remove(go);
        QFile::remove(done);
        // The job writes once the test has seen the end.
        const QString id = startBg(QStringLiteral("(trap '' PIPE; while [ ! -e '%1' ]; do sleep 0.05; done; "
                                                  "seq 1 50000; echo late >&2; touch '%2') & echo early")
                                       .arg(go, done));
        QVERIFY(!id.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).finished, 20000);
        const QString path = m_service->snapshot(id).outputFilePath;
        // Taken before the job is told to go, this copy is what the log has to look like for good.
        const QByteArray atEnd = readAll(path);
        QVERIFY2(atEnd.contains("\n---\nearly\n---\nexit_code: 0\n"), atEnd.constData());
        writeFile(go);
        // The second file appears after the job's last write, so from here on all its late output
        // has been sent or has failed.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(done), 20000);
        // Whatever of the job's output was still read comes before the end.
        QTRY_VERIFY_WITH_TIMEOUT(eventsOf(QStringLiteral("agent.shell_completed")).size() == 1, 20000);
        QCoreApplication::processEvents();
        QCOMPARE(readAll(path), atEnd);
        QCOMPARE(m_service->snapshot(id).stdoutText, QStringLiteral("early\n"));
        // Walks through the events in order: terminal output is allowed until the completion has
        // been seen and not after it.
        bool ended = false;
        for (const BusEvent &event : std::as_const(m_events)) {
            if (event.taskId != id)
                continue;
            if (event.type == QLatin1String("terminal.completed"))
                ended = true;
            else if (event.type == QLatin1String("terminal.output"))
                QVERIFY2(!ended, qPrintable(event.payload.value(QStringLiteral("chunk")).toString().left(40)));
        }
        QVERIFY(ended);
    }

    // A flood killed mid-output, past what memory keeps: the log's body is
    // what came before the kill, and the session's head and tail, and the
    // bus's start, are that body's own.
    void floodKilledMidOutputAgrees()
    {
        const QString id = startBg(QString::fromUtf8("yes 'o \xc3\xa9 \xf0\x9f\x98\x80'"));
        QVERIFY(!id.isEmpty());
        // Waits until memory has begun to leave characters out, so that the kill hits a session
        // with both a head and a tail.
        QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).stdoutOmitted > 0, 30000);
        m_executor->cancel(id);
        QTRY_VERIFY_WITH_TIMEOUT(m_service->snapshot(id).finished, 30000);
        const ShellSessionRecord record = m_service->snapshot(id);
        QVERIFY(record.canceled);
        const QByteArray file = readAll(record.outputFilePath);
        const qsizetype bodyAt = file.indexOf("\n---\n") + 5;
        const qsizetype footerAt = file.lastIndexOf("---\nexit_code: ");
        QVERIFY(bodyAt > 5 && footerAt > bodyAt);
        QByteArray body = file.mid(bodyAt, footerAt - bodyAt);
        // The line has 1 + 1 + 2 + 1 + 4 + 1 = 10 bytes and mixes characters of one, two and four
        // bytes, so the kill may fall inside one.
        const QByteArray line = "o \xc3\xa9 \xf0\x9f\x98\x80\n";
        // The footer starts on a line of its own.
        QVERIFY(body.endsWith('\n'));
        const QString text = QString::fromUtf8(body);
        const QString held = record.stdoutText;
        // One more when the kill cut a line, whose end the footer's line feed is.
        const qsizetype extra = text.size() - held.size() - record.stdoutOmitted;
        QVERIFY2(extra == 0 || extra == 1, qPrintable(QString::number(extra)));
        QCOMPARE(held.left(record.stdoutGapAt), text.left(record.stdoutGapAt));
        const QString tail = held.mid(record.stdoutGapAt);
        // The tail begins behind the head and the omitted characters. Comparing by that offset
        // proves the omitted count along with the text.
        QCOMPARE(text.mid(record.stdoutGapAt + record.stdoutOmitted, tail.size()), tail);
        QString sent;
        for (const BusEvent &event : std::as_const(m_events)) {
            if (event.type == QLatin1String("terminal.output") && event.taskId == id)
                sent += event.payload.value(QStringLiteral("chunk")).toString();
        }
        QVERIFY(!sent.isEmpty());
        QVERIFY(text.startsWith(sent));
        // The part behind the last full line is left out of the comparison: of 25 bytes, for
        // instance, the first 20 must be two whole lines.
        QCOMPARE(body.left(body.size() - body.size() % line.size()), line.repeated(body.size() / line.size()));
    }

    void waitsFromPoolThreads()
    {
        // Counted up as the last step of each job, so once it reads 3 all results are stored and
        // none of the jobs uses this function's variables any more.
        std::atomic<int> done{0};
        // Given its three entries beforehand, so each job fills its own place and the order in
        // which they end does not matter.
        QStringList outputs(3);
        QMutex lock;
        for (int i = 0; i < 3; ++i) {
            QThreadPool::globalInstance()->start([this, i, &done, &outputs, &lock] {
                ShellSessionRecord record;
                QString error;
                // Blocks the pool's thread until the command has ended, while the test's thread
                // stays free to run the events on which the executor depends.
                m_service->waitForeground(QStringLiteral("echo pool%1").arg(i), m_dir.path(), 20000, &record, &error);
                // The session is over by now, so the await answers "exit" at once and does not use
                // its 100 ms.
                const ShellAwaitOutcome outcome = m_service->awaitSession(record.id, QString(), 100);
                QMutexLocker locker(&lock);
                outputs[i] = record.stdoutText.trimmed() + QLatin1Char('/') + outcome.wakeReason;
                ++done;
            });
        }
        // The waiting macro runs the event loop of the test's thread. A plain wait for the pool
        // here would keep the commands' signals from being handled.
        QTRY_COMPARE_WITH_TIMEOUT(done.load(), 3, 30000);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(outputs.at(i), QStringLiteral("pool%1/exit").arg(i));
    }
};

VORLEX_TEST_MAIN(TestShellSessionService)
#include "tst_shellsessionservice.moc"
