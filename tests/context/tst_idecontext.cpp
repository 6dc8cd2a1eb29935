/*
 * Checks the store that keeps track of open files, focus, terminals and diagnostics and renders
 * them as XML for a prompt. Most tests feed a local store through its setters and then compare its
 * lists or XML, so they share no state. Line counting is tested through static functions on real
 * files, including paths that hold a pipe or a device. The last test calls setters and readers
 * from several threads at once.
 */
#include "core/context/idecontextstore.h"
#include "tests/support/testenv.h"
#include "tests/support/testfiles.h"

#include <QCoreApplication>
#include <QFile>
#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest/QTest>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class TestIdeContext : public QObject {
    Q_OBJECT
private slots:
    void emptyStoreBuildsNothing();
    void recentFilesEvictAndFocus();
    void closingFocusedFileMovesFocus();
    void countLinesOnDisk_data();
    void countLinesOnDisk();
    void countLinesOfWhatIsNoFile_data();
    void countLinesOfWhatIsNoFile();
    void displayPaths();
    void terminals();
    void lints();
    void settersOnSeveralThreads();
};

void TestIdeContext::emptyStoreBuildsNothing()
{
    IdeContextStore store;
    QVERIFY(store.buildXml().isEmpty());
    QVERIFY(store.buildLintsXml().isEmpty());
    // A diagnostic for a file that isn't open is not shown, so the lints text stays empty.
    store.setDiagnosticsSnapshot({IdeDiagnostic{QStringLiteral("/w/a"), {}, QStringLiteral("boom")}});
    QVERIFY(store.buildLintsXml().isEmpty());
}

void TestIdeContext::recentFilesEvictAndFocus()
{
    IdeContextStore store;
    store.fileOpened(QStringLiteral("/w/f0"));
    store.setFileBufferMeta(QStringLiteral("/w/f0"), 10, 3);
    // Together with f0 this opens 25 files, one more than the list holds, so the oldest entry
    // drops out. Opening a file doesn't take the focus from one that has it.
    for (int i = 1; i < 25; ++i)
        store.fileOpened(QStringLiteral("/w/f%1").arg(i));
    // f0 was the first opened and so the focused file: evicted from the list
    // but its line data stays.
    QCOMPARE(store.currentFile(), QStringLiteral("/w/f0"));
    QList<IdeOpenFile> files = store.openFiles(100);
    QCOMPARE(files.size(), 24);
    QCOMPARE(files.first().path, QStringLiteral("/w/f24"));
    QCOMPARE(files.last().path, QStringLiteral("/w/f1"));
    store.fileOpened(QStringLiteral("/w/f0"));
    files = store.openFiles(1);
    QCOMPARE(files.first().totalLines, 10);
    QCOMPARE(files.first().focusedLine, 3);

    // A listed path keeps its place; an unlisted one goes to the front.
    store.setFileBufferMeta(QStringLiteral("/w/f5"), -1, -1);
    QCOMPARE(store.openFiles(1).first().path, QStringLiteral("/w/f0"));
    store.setFileBufferMeta(QStringLiteral("/w/new"), -1, -1);
    QCOMPARE(store.openFiles(1).first().path, QStringLiteral("/w/new"));

    // An empty path clears the focus, but the files stay listed.
    store.setCurrentFile(QString(), 5);
    QVERIFY(store.currentFile().isEmpty());
    QVERIFY(!store.buildXml().contains(QLatin1String("Currently focused")));
    // Line numbers start at 1, so a focused line of 0 is raised to 1. Setting the focus also moves
    // f7 to the front.
    store.setCurrentFile(QStringLiteral("/w/f7"), 0);
    QCOMPARE(store.openFiles(1).first().focusedLine, 1);
}

void TestIdeContext::closingFocusedFileMovesFocus()
{
    IdeContextStore store;
    store.setCurrentFile(QStringLiteral("/w/a"), 4);
    store.setCurrentFile(QStringLiteral("/w/b"), 9);
    // Closing the focused file hands the focus to the one still open, which keeps its own line, 4.
    // Closing the last one leaves nothing to render.
    store.fileClosed(QStringLiteral("/w/b"));
    QCOMPARE(store.currentFile(), QStringLiteral("/w/a"));
    QVERIFY(store.buildXml().contains(QLatin1String("- /w/a (total lines: unknown, currently focused line: 4)")));
    store.fileClosed(QStringLiteral("/w/a"));
    QVERIFY(store.currentFile().isEmpty());
    QVERIFY(store.buildXml().isEmpty());
}

// The count is the number of line feeds, plus one if the text doesn't end in one: "a\nb" has one
// feed and an open last line, so 2. Empty content is 0.
void TestIdeContext::countLinesOnDisk_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("lines");
    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("single line feed") << QByteArray("\n") << 1;
    QTest::newRow("two lines, final feed") << QByteArray("a\nb\n") << 2;
    QTest::newRow("two lines, no final feed") << QByteArray("a\nb") << 2;
    QTest::newRow("one line") << QByteArray("abc") << 1;
    // The explicit length of 5 is needed, as QByteArray would otherwise stop at the NUL and hold
    // only "a", which counts as 1.
    QTest::newRow("NUL bytes") << QByteArray("a\0b\nc", 5) << 2;
}

void TestIdeContext::countLinesOnDisk()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, lines);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.txt"));
    writeFile(path, bytes);
    QCOMPARE(IdeContextStore::countLinesOnDisk(path), lines);
    // Counting in memory must agree with counting on disk for the same content.
    QCOMPARE(IdeContextStore::countLinesInText(QString::fromUtf8(bytes)), lines);
    // A file that can't be found gives -1, which keeps it apart from an empty file with 0 lines.
    QCOMPARE(IdeContextStore::countLinesOnDisk(dir.filePath(QStringLiteral("missing"))), -1);
}

void TestIdeContext::countLinesOfWhatIsNoFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("named pipe no one writes to") << QStringLiteral("fifo");
    QTest::newRow("link to /dev/zero") << QStringLiteral("zero");
}

// An open editor's path that holds a pipe or a device counts as unknown,
// at once: the prompt's assembly must not wait on it.
void TestIdeContext::countLinesOfWhatIsNoFile()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("open.txt")));
    if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(path.constData(), 0600), 0);
    else
        QCOMPARE(::symlink("/dev/zero", path.constData()), 0);
    // Runs on a pool thread, so a count that blocks makes the check below time out instead of
    // hanging the test at this call.
    QFuture<int> counted = QtConcurrent::run([path] { return IdeContextStore::countLinesOnDisk(QFile::decodeName(path)); });
    // Declared after the future it refers to, so it runs before that is destroyed, also when a
    // failed check returns early.
    const auto release = qScopeGuard([&] {
        // A reader stuck in open() is let go by a writer's open.
        if (!counted.isFinished() && kind == QLatin1String("fifo")) {
            // With O_NONBLOCK, opening a pipe for writing fails at once if no reader is there, so
            // this can't block in its turn; hence the check of fd.
            const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
        counted.waitForFinished();
    });
    QTRY_VERIFY_WITH_TIMEOUT(counted.isFinished(), 10000);
    QCOMPARE(counted.result(), -1);
}

void TestIdeContext::displayPaths()
{
    IdeContextStore store;
    store.fileOpened(QStringLiteral("/w/src/a.cpp"));
    store.fileOpened(QStringLiteral("/other/b.cpp"));
    QCOMPARE(store.openFiles(2).at(0).relativePath, QStringLiteral("/other/b.cpp"));
    // The root is set after the files were opened and still applies to them. A path outside it
    // stays absolute.
    store.setWorkspaceRoot(QStringLiteral("/w"));
    QCOMPARE(store.openFiles(2).at(0).relativePath, QStringLiteral("/other/b.cpp"));
    QCOMPARE(store.openFiles(2).at(1).relativePath, QStringLiteral("src/a.cpp"));
}

void TestIdeContext::terminals()
{
    IdeContextStore store;
    const QString id = QStringLiteral("0123456789abcdef0123456789abcdef0123");
    store.setOpenTerminals({id, QStringLiteral("t2")});
    store.setCurrentTerminal(QStringLiteral("t2"));
    store.setTerminalMeta(id, QStringLiteral("/w"), QString(300, QLatin1Char('x')));
    // An empty folder leaves the earlier /w in place, while the new command replaces the long one.
    // The 36-character id is shown by its first 12 characters.
    store.setTerminalMeta(id, QString(), QStringLiteral("make"));
    const QString xml = store.buildXml();
    QVERIFY(xml.contains(QLatin1String("- 0123456789ab cwd=/w last=make\n")));
    QVERIFY(xml.contains(QLatin1String("- t2 (focused)")));
    // Commands are cut to 200 characters, so 100 of these 300 are dropped.
    store.setTerminalMeta(QStringLiteral("t2"), QString(), QString(300, QLatin1Char('y')));
    QVERIFY(store.buildXml().contains(QLatin1String(" last=") + QString(200, QLatin1Char('y')) + QLatin1String(" (focused)")));
    // Leaving the open list makes the store forget a terminal's details: when the id returns, it
    // is listed without folder or command.
    store.setOpenTerminals({QStringLiteral("t2")});
    store.setOpenTerminals({id});
    QVERIFY(store.buildXml().contains(QLatin1String("- 0123456789ab\n")));
}

void TestIdeContext::lints()
{
    IdeContextStore store;
    store.setWorkspaceRoot(QStringLiteral("/w"));
    QList<IdeDiagnostic> diags;
    for (int i = 0; i < 13; ++i)
        store.fileOpened(QStringLiteral("/w/f%1").arg(i));
    // f0 is now 13th most recent: its diagnostics do not count.
    diags.append({QStringLiteral("/w/f0"), {}, QStringLiteral("old"), 1, 1, 1});
    for (int i = 0; i < 10; ++i)
        diags.append({QStringLiteral("/w/f12"), {}, QStringLiteral("err %1").arg(i), 1, i, 2});
    // Runs of white space in a message shrink to one space, and the blank message after this one
    // is dropped.
    diags.append({QStringLiteral("/w/f11"), {}, QStringLiteral("note\n\n  wrapped"), 0, 0, 0});
    diags.append({QStringLiteral("/w/f11"), {}, QStringLiteral("   "), 1, 1, 1});
    diags.append({QStringLiteral("/w/f10"), {}, QString(200, QLatin1Char('m')), 2, 3, 4});
    store.setDiagnosticsSnapshot(diags);
    const QStringList lines = store.buildLintsXml().split(QLatin1Char('\n'));
    QCOMPARE(lines.first(), QStringLiteral("<linter_errors>"));
    QCOMPARE(lines.last(), QStringLiteral("</linter_errors>"));
    // Two tags, six errors, one warning, one note, and one line between the opening tag and the
    // first entry.
    QCOMPARE(lines.size(), 2 + 6 + 1 + 1 + 1);
    QCOMPARE(lines.at(2), QStringLiteral("f12:1:2: Error: err 0"));
    // Warnings come before notes, although f11 was opened after f10. The message is cut to 160
    // characters: 157 of its own and three dots.
    QCOMPARE(lines.at(8), QStringLiteral("f10:3:4: Warning: ") + QString(157, QLatin1Char('m')) + QStringLiteral("..."));
    QCOMPARE(lines.at(9), QStringLiteral("f11:1:1: Note: note wrapped"));
    QVERIFY(!lines.join(QLatin1Char('\n')).contains(QLatin1String("old")));
}

void TestIdeContext::settersOnSeveralThreads()
{
    IdeContextStore store;
    std::vector<std::unique_ptr<QThread>> threads;
    // Each writer has 40 paths of its own, but all four compete for the 24 list places and for one
    // terminal entry. As 40 is not a multiple of 3, each path is closed at some point.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(QThread::create([&store, t] {
            for (int i = 0; i < 2000; ++i) {
                const QString path = QStringLiteral("/w/t%1/f%2").arg(t).arg(i % 40);
                store.fileOpened(path);
                store.setFileBufferMeta(path, i, i % 7);
                store.setCurrentFile(path, i);
                store.setTerminalMeta(QStringLiteral("agent-shell"), QStringLiteral("/w"), QString::number(i));
                if (i % 3 == 0)
                    store.fileClosed(path);
            }
        }));
    // Reads while the writers run, so rendering has to cope with lists that change between and
    // during calls.
    QThread *reader = QThread::create([&store] {
        for (int i = 0; i < 500; ++i) {
            (void)store.buildXml();
            (void)store.buildLintsXml();
            (void)store.openFiles(16);
        }
    });
    for (auto &t : threads)
        t->start();
    reader->start();
    for (auto &t : threads)
        QVERIFY(t->wait(60000));
    // The thread must have ended before it is deleted, as destroying a running QThread aborts the
    // program.
    QVERIFY(reader->wait(60000));
    delete reader;
    // The limit on listed files must still hold after the concurrent calls.
    QVERIFY(store.openFiles(100).size() <= 24);
}

VORLEX_TEST_MAIN(TestIdeContext)
#include "tst_idecontext.moc"
