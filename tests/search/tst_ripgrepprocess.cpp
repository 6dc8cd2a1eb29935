/*
 * Checks how a list of paths is cut into parts, how the records of several ripgrep children reach
 * one callback, and how a run ends on a failed part, a cancel or a killed child. The tests share
 * one temporary folder, which initTestCase() fills, and the ripgrep runs all start from the
 * options that listing() builds. The cut follows numbers set through setRipgrepPartsForTesting(),
 * so cleanup() resets them between tests. The runs start real child processes, so the exit codes
 * and signals compared here come from the system.
 */
#include "core/search/ripgrepprocess.h"
#include "core/search/workspacesearch.h"
#include "tests/search/searchfixture.h"
#include "tests/support/testenv.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ripgrep named its files in parts run at once, as the content search runs
// it once the index has chosen the files.
class TestRipgrepProcess : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void pathParts_data();
    void pathParts();
    void partsGiveEveryRecordInPartOrder_data();
    void partsGiveEveryRecordInPartOrder();
    void failedPartFailsTheRun();
    void cancelStopsAPartThatHangs();
    void childKilledMidRecordGivesNoCutRecord_data();
    void childKilledMidRecordGivesNoCutRecord();

private:
    [[nodiscard]] RipgrepRunOptions listing() const;

    QTemporaryDir m_dir;
    QString m_rg;
};

void TestRipgrepProcess::initTestCase()
{
    // A skip raised here skips the whole class, including the killed-child test, which itself
    // needs only /bin/sh.
    m_rg = findRipgrepBinary();
    if (m_rg.isEmpty())
        QSKIP("ripgrep is not installed");
    // f2, f5 and f8 hold the word, the other six files do not. The index stays at one digit
    // because partsGiveEveryRecordInPartOrder() works out the expected hits from the single
    // character after the "f".
    for (int i = 0; i < 9; ++i) {
        QVERIFY(SearchFixture::writeFile(m_dir.path() + QStringLiteral("/f%1.txt").arg(i),
                                         i % 3 == 2 ? "partword\n" : "nothing\n"));
    }
}

void TestRipgrepProcess::cleanup()
{
    // Qt Test calls this after each data row too, and also after a failed one, so a part size set
    // by one row cannot reach the next.
    setRipgrepPartsForTesting(0, 0);
}

RipgrepRunOptions TestRipgrepProcess::listing() const
{
    RipgrepRunOptions run;
    run.program = m_rg;
    // --null ends each path with a NUL, which has to agree with the separator set below.
    // --no-config keeps a user's own ripgrep settings out of the result, and the closing "--"
    // stops a path that follows from being read as an option.
    run.arguments = {QStringLiteral("--files-with-matches"), QStringLiteral("--null"), QStringLiteral("--no-config"),
                     QStringLiteral("-e"), QStringLiteral("partword"), QStringLiteral("--")};
    run.workingDirectory = m_dir.path();
    run.separator = '\0';
    return run;
}

void TestRipgrepProcess::pathParts_data()
{
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("cores");
    QTest::addColumn<int>("perPart");
    QTest::addColumn<int>("parts");
    // The option each child is given; none leaves ripgrep its own choice.
    QTest::addColumn<QStringList>("threads");
    const QStringList own;
    QTest::newRow("few cores: one part") << 4000 << 2 << 0 << 1 << own;
    QTest::newRow("twelve cores, few files: ripgrep's own") << 300 << 12 << 0 << 1 << own;
    QTest::newRow("few files: one part on every core") << 300 << 16 << 0 << 1 << QStringList{"--threads", "16"};
    // Where a thread count is given it is the cores shared among the parts: 15 over 3 parts gives
    // 5 here, and 64 over 4 gives 16 in the next row.
    QTest::newRow("many of both") << 2094 << 15 << 0 << 3 << QStringList{"--threads", "5"};
    QTest::newRow("never more than four") << 50000 << 64 << 0 << 4 << QStringList{"--threads", "16"};
    // Five files at two a part make two parts and not three, so one part holds more than was asked
    // for.
    QTest::newRow("small parts asked") << 5 << 16 << 2 << 2 << QStringList{"--threads", "8"};
    // An empty list still gives one part, itself empty, and that part gets all 16 cores.
    QTest::newRow("nothing named") << 0 << 16 << 2 << 1 << QStringList{"--threads", "16"};
}

void TestRipgrepProcess::pathParts()
{
    QFETCH(int, files);
    QFETCH(int, cores);
    QFETCH(int, perPart);
    QFETCH(int, parts);
    QFETCH(QStringList, threads);
    // Set before the calls below, as both the cut and the thread option answer by these numbers.
    setRipgrepPartsForTesting(perPart, cores);
    QStringList paths;
    for (int i = 0; i < files; ++i)
        paths.append(QStringLiteral("p%1").arg(i));
    const QList<QStringList> cut = ripgrepPathParts(paths);
    QCOMPARE(cut.size(), parts);
    // Joining the parts in order must give back the input exactly, which shows that no path was
    // lost, doubled or moved.
    QStringList joined;
    for (const QStringList &part : cut)
        joined += part;
    QCOMPARE(joined, paths);
    QVERIFY(ripgrepThreadsPerPart(parts) >= 1);
    QCOMPARE(ripgrepThreadArguments(cut.size()), threads);
}

void TestRipgrepProcess::partsGiveEveryRecordInPartOrder_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("hits in every part")
        << QStringList{"f0.txt", "f2.txt", "f3.txt", "f5.txt", "f6.txt", "f8.txt"} << 0;
    // Only f8 matches. The part without a hit must not turn the code of the whole run into 1.
    QTest::newRow("hits in the last part alone") << QStringList{"f0.txt", "f1.txt", "f3.txt", "f8.txt"} << 0;
    // ripgrep ends with 1 when nothing matched, and the run reports that only if no part had a
    // hit.
    QTest::newRow("no hit anywhere") << QStringList{"f0.txt", "f1.txt", "f3.txt", "f4.txt"} << 1;
}

void TestRipgrepProcess::partsGiveEveryRecordInPartOrder()
{
    QFETCH(QStringList, names);
    QFETCH(int, exitCode);
    setRipgrepPartsForTesting(2, 16);
    const QList<QStringList> parts = ripgrepPathParts(names);
    // With a single part the order check below would pass without testing anything.
    QVERIFY(parts.size() > 1);
    QList<qsizetype> from;
    QStringList found;
    const RipgrepRunResult result =
        runRipgrepRecordsInParts(listing(), parts, {}, [&](qsizetype part, QByteArrayView record) {
            from.append(part);
            found.append(QString::fromUtf8(record));
            return true;
        });
    QCOMPARE(result.status, RipgrepRunStatus::Finished);
    QVERIFY(result.normalExit);
    QCOMPARE(result.exitCode, exitCode);
    // Part numbers such as 0, 0, 1 pass and 0, 1, 0 fails. The order inside one part is left open,
    // since ripgrep's threads may finish files in any order; that is why the names are sorted
    // before the last comparison.
    QVERIFY(std::is_sorted(from.begin(), from.end()));
    for (qsizetype i = 0; i < found.size(); ++i)
        QVERIFY2(parts.at(from.at(i)).contains(found.at(i)), qPrintable(found.at(i)));
    QStringList want;
    for (const QString &name : names) {
        if (name.at(1).digitValue() % 3 == 2)
            want.append(name);
    }
    found.sort();
    QCOMPARE(found, want);
}

void TestRipgrepProcess::failedPartFailsTheRun()
{
    // ripgrep ends with 2 when a file it is named is missing, whatever the others hold.
    const QList<QStringList> parts{{QStringLiteral("f2.txt")}, {QStringLiteral("missing.txt")}};
    // The first part finds its word and ends with 0, so the 2 of the second has to win over a
    // success.
    const RipgrepRunResult result =
        runRipgrepRecordsInParts(listing(), parts, {}, [](qsizetype, QByteArrayView) { return true; });
    QCOMPARE(result.status, RipgrepRunStatus::Finished);
    QCOMPARE(result.exitCode, 2);
}

void TestRipgrepProcess::cancelStopsAPartThatHangs()
{
    // A pipe named to ripgrep: its read waits for a writer that never comes.
    const QByteArray fifo = QFile::encodeName(m_dir.path() + QStringLiteral("/pipe.txt"));
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    const QList<QStringList> parts{{QStringLiteral("f2.txt")}, {QStringLiteral("pipe.txt")}};
    QElapsedTimer clock;
    clock.start();
    bool firstDone = false;
    // The cancel answers true only once part 0 has delivered a record and 300 ms have passed. So
    // the first part's record must arrive while the second still hangs, and the second child has
    // time to reach the pipe.
    const RipgrepRunResult result = runRipgrepRecordsInParts(
        listing(), parts, [&] { return firstDone && clock.elapsed() > 300; },
        [&](qsizetype part, QByteArrayView) {
            firstDone = firstDone || part == 0;
            return true;
        });
    QCOMPARE(result.status, RipgrepRunStatus::Cancelled);
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    // The child reading it is gone: a writer finds no reader.
    const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
    // A non-blocking open for writing fails with ENXIO when no process has the FIFO open for
    // reading. This shows that the child itself has ended, not only that the call returned.
    QCOMPARE(fd, -1);
    QCOMPARE(errno, ENXIO);
    ::unlink(fifo.constData());
}

void TestRipgrepProcess::childKilledMidRecordGivesNoCutRecord_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<char>("separator");
    QTest::addColumn<QByteArrayList>("records");
    // The NUL completes "one". The byte \303 opens a two-byte UTF-8 character whose second byte
    // never comes, and no separator follows it, so "caf" must not be handed on.
    QTest::newRow("killed inside a UTF-8 character of a path")
        << QStringLiteral("printf 'one\\0caf\\303'; kill -KILL $$") << '\0' << QByteArrayList{"one"};
    QTest::newRow("crashed inside a JSON line")
        << QStringLiteral("printf '{\"a\":1}\\n{\"b\"'; kill -SEGV $$") << '\n' << QByteArrayList{"{\"a\":1}"};
}

// A child that dies mid-write leaves its last record cut: a path that names
// another file, or half a line.
void TestRipgrepProcess::childKilledMidRecordGivesNoCutRecord()
{
    QFETCH(QString, script);
    QFETCH(char, separator);
    QFETCH(QByteArrayList, records);
    RipgrepRunOptions run;
    run.program = QStringLiteral("/bin/sh");
    run.arguments = {QStringLiteral("-c"), script};
    run.workingDirectory = m_dir.path();
    run.separator = separator;
    QByteArrayList given;
    const RipgrepRunResult result = runRipgrepRecords(run, {}, [&](QByteArrayView record) {
        // Copied because a view does not own its bytes, and the list is read after the run is
        // over.
        given.append(record.toByteArray());
        return true;
    });
    // Finished says only that the child came to its end; normalExit tells a signal apart from an
    // ordinary exit.
    QCOMPARE(result.status, RipgrepRunStatus::Finished);
    QVERIFY(!result.normalExit);
    QCOMPARE(given, records);
}

VORLEX_TEST_MAIN(TestRipgrepProcess)
#include "tst_ripgrepprocess.moc"
