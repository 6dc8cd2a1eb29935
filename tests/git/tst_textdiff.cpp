/*
 * Checks the unified diff that TextDiff builds from two texts and the counting of added and
 * removed lines in a diff. Small texts are compared with the exact expected output, while longer
 * ones are generated as numbered lines and judged by hunk headers and counts. Texts beyond a size
 * limit take a simpler route that lists lines without hunk headers, and the counters have to cope
 * with both forms. The last test feeds them a diff made by git and checks that TextDiff's own diff
 * of the same texts gives the same counts.
 */
#include "core/git/textdiff.h"
#include "tests/support/testenv.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Lines "l1" .. "lN" joined by line feeds, without a final one.
QStringList numbered(int n)
{
    QStringList lines;
    for (int i = 1; i <= n; ++i)
        lines << QStringLiteral("l%1").arg(i);
    return lines;
}

QString joined(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n'));
}

// An empty result is how the tests recognise the greedy listing, which has no "@@" lines.
QStringList hunkHeaders(const QString &diff)
{
    QStringList out;
    for (const QString &line : diff.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("@@")))
            out << line;
    }
    return out;
}

} // namespace

class TestTextDiff : public QObject {
    Q_OBJECT
private slots:
    void unifiedExact_data();
    void unifiedExact();
    void hunkJoining_data();
    void hunkJoining();
    void lcsLimit_data();
    void lcsLimit();
    void greedyWindowMiss();
    void counts_data();
    void counts();
    void countsOfGitsOwnDiff();
};

void TestTextDiff::unifiedExact_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("expected");
    QTest::newRow("two empty texts") << "a.txt" << "" << "" << "No textual differences.";
    QTest::newRow("equal texts") << "a.txt" << "x\ny" << "x\ny" << "No textual differences.";
    // The placeholder on one side is enough; the other text is not compared.
    QTest::newRow("binary placeholder") << "a.bin" << "<binary>" << "x" << "Binary files differ.";
    // An empty text has no lines at all, hence "-1,0", rather than one empty line.
    QTest::newRow("empty to one line") << "a.txt" << "" << "x" << "--- a/a.txt\n+++ b/a.txt\n@@ -1,0 +1,1 @@\n+x\n";
    // A final line feed yields an empty last line: "a\n" is two lines and "a\nb\n" three. That
    // empty line appears as the context line holding a single blank.
    QTest::newRow("line appended before final feed")
        << "a.txt" << "a\n" << "a\nb\n" << "--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,3 @@\n a\n+b\n \n";
    QTest::newRow("final line feed added") << "a.txt" << "a" << "a\n" << "--- a/a.txt\n+++ b/a.txt\n@@ -1,1 +1,2 @@\n a\n+\n";
    QTest::newRow("replacement removes first") << "p" << "x" << "y" << "--- a/p\n+++ b/p\n@@ -1,1 +1,1 @@\n-x\n+y\n";
    QTest::newRow("empty path names file") << "" << "x" << "y" << "--- a/file\n+++ b/file\n@@ -1,1 +1,1 @@\n-x\n+y\n";
    // Lines are split at line feeds only, so a carriage return stays part of its line.
    QTest::newRow("carriage returns kept") << "w" << "a\r\nb" << "a\r\nc"
                                           << "--- a/w\n+++ b/w\n@@ -1,2 +1,2 @@\n a\r\n-b\n+c\n";
    QTest::newRow("everything removed") << "p" << "a\nb" << "" << "--- a/p\n+++ b/p\n@@ -1,2 +1,0 @@\n-a\n-b\n";

    QStringList before = numbered(20);
    QStringList after = before;
    after[9] = QStringLiteral("changed");
    QTest::newRow("line 10 of 20 changed")
        << "f" << joined(before) << joined(after)
        << "--- a/f\n+++ b/f\n@@ -7,7 +7,7 @@\n l7\n l8\n l9\n-l10\n+changed\n l11\n l12\n l13\n";
}

void TestTextDiff::unifiedExact()
{
    QFETCH(QString, path);
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QString, expected);
    QCOMPARE(TextDiff::unified(path, before, after), expected);
}

void TestTextDiff::hunkJoining_data()
{
    QTest::addColumn<int>("second");
    QTest::addColumn<QStringList>("headers");
    QTest::newRow("five unchanged between: one hunk") << 16 << QStringList{"@@ -7,13 +7,13 @@"};
    QTest::newRow("six unchanged between: two hunks")
        << 17 << QStringList{"@@ -7,7 +7,7 @@", "@@ -14,7 +14,7 @@"};
}

void TestTextDiff::hunkJoining()
{
    QFETCH(int, second);
    QFETCH(QStringList, headers);
    const QStringList before = numbered(30);
    QStringList after = before;
    after[9] = QStringLiteral("x10");
    after[second - 1] = QStringLiteral("x%1").arg(second);
    const QString diff = TextDiff::unified(QStringLiteral("f"), joined(before), joined(after));
    QCOMPARE(hunkHeaders(diff), headers);
    if (headers.size() == 2) {
        // The first hunk ends with line 13, the second starts with line 14.
        QVERIFY(diff.contains(QLatin1String(" l13\n@@ -14,7 +14,7 @@\n l14\n")));
    }
}

// 900 lines is the last size that gets hunks; one line more switches to the greedy listing.
void TestTextDiff::lcsLimit_data()
{
    QTest::addColumn<int>("lines");
    QTest::addColumn<bool>("hunks");
    QTest::newRow("900 lines: hunks") << 900 << true;
    QTest::newRow("901 lines: greedy listing") << 901 << false;
}

void TestTextDiff::lcsLimit()
{
    QFETCH(int, lines);
    QFETCH(bool, hunks);
    const QStringList before = numbered(lines);
    QStringList after = before;
    after[449] = QStringLiteral("changed");
    const QString diff = TextDiff::unified(QStringLiteral("f"), joined(before), joined(after));
    QCOMPARE(!hunkHeaders(diff).isEmpty(), hunks);
    // Both forms must count alike: one line replaced is one added and one removed.
    QCOMPARE(TextDiff::addedLines(diff), 1);
    QCOMPARE(TextDiff::removedLines(diff), 1);
    // With 901 lines and one replaced, 900 context lines remain. The replaced line starts with a
    // minus and so is not matched.
    if (!hunks) {
        // Every unchanged line is listed as context.
        QCOMPARE(diff.count(QLatin1String("\n l")), lines - 1);
        QVERIFY(diff.contains(QLatin1String("\n-l450\n+changed\n l451\n")));
    }
}

// Each old line N sits at N + 40 in the new text, too far ahead for the greedy listing to find. No
// line is paired, so all 1000 are removed and 1000 + 40 added, although 40 additions would
// describe the change.
void TestTextDiff::greedyWindowMiss()
{
    const QStringList before = numbered(1000);
    QStringList inserted;
    for (int i = 0; i < 40; ++i)
        inserted << QStringLiteral("new%1").arg(i);
    const QString diff = TextDiff::unified(QStringLiteral("f"), joined(before), joined(inserted + before));
    QCOMPARE(TextDiff::removedLines(diff), 1000);
    QCOMPARE(TextDiff::addedLines(diff), 1040);
    QVERIFY(hunkHeaders(diff).isEmpty());
}

void TestTextDiff::counts_data()
{
    QTest::addColumn<QString>("diff");
    QTest::addColumn<int>("added");
    QTest::addColumn<int>("removed");
    QTest::newRow("headers only") << "--- a/f\n+++ b/f\n" << 0 << 0;
    QTest::newRow("plain hunk") << "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n" << 1 << 1;
    // Looks like a file header, but the hunk announces two old lines and " a" has used one, so
    // this is the removal of "-- note".
    QTest::newRow("removed line starting with two dashes")
        << "--- a/f\n+++ b/f\n@@ -1,2 +1,1 @@\n a\n--- note\n" << 0 << 1;
    QTest::newRow("added line starting with two pluses")
        << "--- a/f\n+++ b/f\n@@ -1,1 +1,2 @@\n a\n+++ x\n" << 1 << 0;
    // A header without counts means one line on each side. After "-a" and "+b" the hunk is full,
    // so the next "---" and "+++" are headers again; the added lines are "b" and "z".
    QTest::newRow("second file header after a full hunk")
        << "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n--- a/g\n+++ b/g\n@@ -1,0 +1,1 @@\n+z\n" << 2 << 1;
    // The marker is neither added nor removed and must not use up a line of the hunk, or "+a"
    // would fall outside it.
    QTest::newRow("no newline marker inside hunk")
        << "--- a/f\n+++ b/f\n@@ -1,1 +1,1 @@\n-a\n\\ No newline at end of file\n+a\n" << 1 << 1;
    // With no hunk to go by, only the two opening lines are headers; later lines starting with
    // "---" or "+++" are content.
    QTest::newRow("greedy listing without hunk headers")
        << "--- a/f\n+++ b/f\n a\n--- gone\n+++ came\n b\n" << 1 << 1;
    QTest::newRow("empty text") << "" << 0 << 0;
}

void TestTextDiff::counts()
{
    QFETCH(QString, diff);
    QFETCH(int, added);
    QFETCH(int, removed);
    QCOMPARE(TextDiff::addedLines(diff), added);
    QCOMPARE(TextDiff::removedLines(diff), removed);
}

void TestTextDiff::countsOfGitsOwnDiff()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The file is closed, and so flushed, when the lambda returns, before git reads it.
    const auto write = [&](const QString &name, const QByteArray &text) {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    // Lines starting with "--" and "++" turn into "--- note" and "+++ added" in the diff, the very
    // forms that resemble file headers.
    write(QStringLiteral("old.txt"), "keep\n-- note\n++ plus\nsame\nlast\n");
    write(QStringLiteral("new.txt"), "keep\n++ added\nsame\n-- new\nlast\nextra\n");
    QProcess git;
    git.setWorkingDirectory(dir.path());
    git.start(QStringLiteral("git"), {QStringLiteral("diff"), QStringLiteral("--no-index"), QStringLiteral("--no-color"),
                                      QStringLiteral("old.txt"), QStringLiteral("new.txt")});
    // The exit code is not checked, since git diff --no-index returns 1 when the files differ.
    QVERIFY(git.waitForFinished(10000));
    const QString diff = QString::fromUtf8(git.readAllStandardOutput());
    QVERIFY(diff.contains(QLatin1String("\n--- a/old.txt\n")));
    // Added are "++ added", "-- new" and "extra"; removed are "-- note" and "++ plus".
    QCOMPARE(TextDiff::addedLines(diff), 3);
    QCOMPARE(TextDiff::removedLines(diff), 2);
    // Our own diff of the same texts counts the same.
    const QString ours = TextDiff::unified(QStringLiteral("x"), QStringLiteral("keep\n-- note\n++ plus\nsame\nlast\n"),
                                           QStringLiteral("keep\n++ added\nsame\n-- new\nlast\nextra\n"));
    QCOMPARE(TextDiff::addedLines(ours), 3);
    QCOMPARE(TextDiff::removedLines(ours), 2);
}

VORLEX_TEST_MAIN(TestTextDiff)
#include "tst_textdiff.moc"
