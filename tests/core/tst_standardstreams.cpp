/*
 * Closes chosen standard streams of the test process, has StandardStreams::openMissing() fill the
 * gaps, and inspects the resulting descriptors through fcntl and /proc/self/fd. One test checks
 * that a repeated call opens nothing more; the other races two filling threads against one opening
 * a pipe. While the streams are closed, failures are only collected in a string, because a failing
 * QVERIFY would print to them; the verdict comes after the ClosedStandardStreams scope has ended.
 */
#include "core/app/standardstreams.h"
#include "tests/support/closedstandardstreams.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <atomic>
#include <thread>

#include <csignal>

namespace {

// The listing may count the descriptor it uses to read the directory, so a result only means
// something next to another result of this function.
int openCount()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

// Empty when `fd` is /dev/null, open for its stream's direction and left to
// children; else what is wrong with it.
QString notAFilledStream(int fd)
{
    const int descriptorFlags = ::fcntl(fd, F_GETFD);
    if (descriptorFlags == -1)
        return QStringLiteral("%1 is closed").arg(fd);
    if (ClosedStandardStreams::targetOf(fd) != QLatin1String("/dev/null"))
        return QStringLiteral("%1 is %2").arg(fd).arg(ClosedStandardStreams::targetOf(fd));
    // The mask drops status flags such as O_APPEND. Descriptor 0 must be read-only and 1 and 2
    // write-only, so a read-write open is reported as well.
    const int access = ::fcntl(fd, F_GETFL) & O_ACCMODE;
    if (access != (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY))
        return QStringLiteral("%1 is open with access mode %2").arg(fd).arg(access);
    // With this flag set, a program started through exec would find the number closed again.
    if (descriptorFlags & FD_CLOEXEC)
        return QStringLiteral("%1 is close-on-exec").arg(fd);
    return {};
}

} // namespace

class TestStandardStreams : public QObject {
    Q_OBJECT
private slots:
    void fillsMissingOnesOnce_data();
    void fillsMissingOnesOnce();
    void racingCallersAndOpenersKeepWhatTheyOpened_data();
    void racingCallersAndOpenersKeepWhatTheyOpened();
};

void TestStandardStreams::fillsMissingOnesOnce_data()
{
    QTest::addColumn<QList<int>>("closed");
    QTest::newRow("stdin") << QList<int>{0};
    QTest::newRow("stdout") << QList<int>{1};
    QTest::newRow("stderr") << QList<int>{2};
    QTest::newRow("stdin and stderr") << QList<int>{0, 2};
    QTest::newRow("stdout and stderr") << QList<int>{1, 2};
    QTest::newRow("all three") << QList<int>{0, 1, 2};
}

// A second call, as every component makes one, opens nothing more.
void TestStandardStreams::fillsMissingOnesOnce()
{
    QFETCH(QList<int>, closed);
    QString problem;
    int afterFirst = 0;
    int afterSecond = 0;
    {
        ClosedStandardStreams streams(closed);
        StandardStreams::openMissing();
        afterFirst = openCount();
        StandardStreams::openMissing();
        afterSecond = openCount();
        // Each number is closed again once it has been checked, so the scope ends with the same
        // gaps it began with.
        for (const int fd : closed) {
            problem = notAFilledStream(fd);
            if (!problem.isEmpty())
                break;
            ::close(fd);
        }
    }
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(afterSecond, afterFirst);
}

void TestStandardStreams::racingCallersAndOpenersKeepWhatTheyOpened_data()
{
    QTest::addColumn<QList<int>>("closed");
    QTest::newRow("stdout and stderr") << QList<int>{1, 2};
    QTest::newRow("stdin and stderr") << QList<int>{0, 2};
    QTest::newRow("all three") << QList<int>{0, 1, 2};
}

// Two threads fill while a third opens a pipe, which may take a missing
// number first: the pipe still works, every number ends up open, each one
// the pipe did not take is a filled stream, and nothing is left over.
void TestStandardStreams::racingCallersAndOpenersKeepWhatTheyOpened()
{
    QFETCH(QList<int>, closed);
    constexpr int kRounds = 2000;
    QString problem;
    // A pipe whose read end was replaced would end the test at the write.
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    {
        ClosedStandardStreams streams(closed);
        // Taken with the gaps open. Every round has to close all it opened, or the later counts
        // drift away from this figure.
        const int baseline = openCount();
        for (int round = 0; round < kRounds && problem.isEmpty(); ++round) {
            // A start gate: each thread adds one and waits for 3, so all of them are released
            // together. The 3 must match the number of threads, and the counter must be new each
            // round, since one already at 3 holds nobody back.
            std::atomic<int> ready{0};
            const auto together = [&ready] {
                ready.fetch_add(1);
                while (ready.load() < 3)
                    std::this_thread::yield();
            };
            int ends[2] = {-1, -1};
            std::thread filler1([&] { together(); StandardStreams::openMissing(); });
            std::thread filler2([&] { together(); StandardStreams::openMissing(); });
            std::thread opener([&] { together(); (void)::pipe2(ends, O_CLOEXEC); });
            filler1.join();
            filler2.join();
            opener.join();
            if (ends[0] < 0) {
                problem = QStringLiteral("pipe2 failed in round %1").arg(round);
                break;
            }
            char byte = 0;
            // Had a filler replaced the read end, the write would fail; had it replaced the write
            // end, the byte would vanish into /dev/null and the read would find end of file. One
            // byte fits the pipe's buffer, so writing and reading on one thread does not block.
            if (::write(ends[1], "p", 1) != 1 || ::read(ends[0], &byte, 1) != 1 || byte != 'p')
                problem = QStringLiteral("round %1: the pipe on %2/%3 lost its byte").arg(round).arg(ends[0]).arg(ends[1]);
            for (const int fd : closed) {
                if (problem.isEmpty() && fd != ends[0] && fd != ends[1])
                    problem = notAFilledStream(fd);
            }
            // A pipe end that landed on a missing number is already counted in closed.size(). With
            // a baseline of 10 and {1, 2} closed, a pipe on 1 and 7 gives 10 + 2 + 0 + 1 = 13, and
            // a pipe on 1 and 2 gives 12.
            const int expected = baseline + int(closed.size()) + (closed.contains(ends[0]) ? 0 : 1)
                                 + (closed.contains(ends[1]) ? 0 : 1);
            if (problem.isEmpty() && openCount() != expected)
                problem = QStringLiteral("round %1: %2 descriptors open, not %3").arg(round).arg(openCount()).arg(expected);
            ::close(ends[0]);
            ::close(ends[1]);
            // Reopens the gaps for the next round, passing over numbers that were pipe ends and
            // are closed already.
            for (const int fd : closed) {
                if (fd != ends[0] && fd != ends[1])
                    ::close(fd);
            }
        }
    }
    ::signal(SIGPIPE, previous);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

VORLEX_TEST_MAIN(TestStandardStreams)
#include "tst_standardstreams.moc"
