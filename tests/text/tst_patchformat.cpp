/*
 * Feeds patch and file texts held in memory to CodexApplyPatch and compares what comes back: new
 * content, path, flags, messages and error wording. Most cases are table rows, which a _data
 * method fills and the method of the same name then runs one at a time; the larger texts are built
 * in loops beside the result they should give. Matching may be tolerant, but untouched text must
 * come back unchanged, so contents are mostly compared whole. One group takes git as its reference
 * and needs the git and diff programs to be found. No state passes from one row to the next.
 */
#include "core/text/codexapplypatch.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A patch from its lines, each followed by a line feed.
QString patch(std::initializer_list<const char *> lines)
{
    QString text;
    // The last line gets its line feed too, which matters for a header: one without a following
    // break is not recognised.
    for (const char *line : lines)
        text += QString::fromUtf8(line) + u'\n';
    return text;
}

// Put before an error when the text to patch is empty, even if the header says Update.
const QString kNewFileWrap = QStringLiteral(
    "There was an error applying the patch, and it was NOT applied. Make sure to follow the patch format and add `+` "
    "to the beginning of each line.\n\n");
// Put before an error when the text to patch is not empty.
const QString kReadFirstWrap = QStringLiteral(
    "There was an error applying the patch, and it was NOT applied. Read the file before trying again as the user "
    "may have changed the file since you last read it.\n\n");
// Stands alone, without either of the two openings above.
const QString kFormatError = QStringLiteral(
    "Invalid patch format. Your diff must begin with *** Begin Patch and end with *** End Patch.");

// `count` blocks of "}", a tab-indented "return 0;", a space-indented one and
// "{": every line common in the file, "}" never followed by the space form.
QString commonBlocks(int count)
{
    QString text;
    for (int i = 0; i < count; ++i)
        text += QStringLiteral("}\n\treturn 0;\n    return 0;\n{\n");
    return text;
}

// The one text in which the rows' common section matches as it stands, with "}" directly above the
// space-indented line.
const QString kSpacedBlock = QStringLiteral("}\n    return 0;\n");
// A common block after the common section was applied: the tab line is replaced by the patch's own
// text, spaces included, and the block's other lines stay.
const QString kChangedTabBlock = QStringLiteral("}\n    return 1;\n    return 0;\n{\n");

// What `git apply` makes of the change from `beforeLf` to `afterLf` on a
// file of `before`'s bytes whose attributes say its lines end in CRLF: git
// takes the file's lines without their CRs, applies the line-feed diff and
// writes every line with CRLF again. Empty with `error` set when it fails.
QByteArray gitApplied(const QByteArray &before, const QByteArray &beforeLf, const QByteArray &afterLf,
                      QString *error)
{
    // The folder and all that git puts in it go away when this function returns.
    QTemporaryDir dir;
    const auto write = [&dir](const char *name, const QByteArray &bytes) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        // A short write counts as a failure too.
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    const auto run = [&dir](const QString &program, const QStringList &args, QByteArray *out) {
        QProcess process;
        process.setWorkingDirectory(dir.path());
        process.start(program, args);
        // False on a timeout and also when the program could not be started. The -1 differs from
        // both exit codes awaited below, 0 from git and 1 from diff.
        if (!process.waitForFinished(30000))
            return -1;
        if (out)
            *out = process.readAllStandardOutput();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    };
    QByteArray diff;
    // The order counts: the attributes and the file must be there before git applies the diff.
    // diff ends with 1 when the files differ, so 0, no difference, is a failure here. The a/ and
    // b/ labels are needed because git apply drops the first part of each path.
    if (!dir.isValid() || !write(".gitattributes", "f.txt text eol=crlf\n") || !write("f.txt", before)
        || !write("old", beforeLf) || !write("new", afterLf) || run("git", {"init", "-q", "."}, nullptr) != 0
        || run("diff", {"-u", "--label", "a/f.txt", "--label", "b/f.txt", "old", "new"}, &diff) != 1
        || !write("p.diff", diff) || run("git", {"apply", "p.diff"}, nullptr) != 0) {
        *error = QStringLiteral("git apply failed on:\n") + QString::fromUtf8(diff);
        return {};
    }
    QFile file(dir.filePath(QStringLiteral("f.txt")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Takes text with bare line feeds only; a CR already there would be doubled. The argument is a
// copy, so the caller's bytes stay as they are.
QByteArray crlf(QByteArray lf)
{
    return lf.replace("\n", "\r\n");
}

} // namespace

// Qt Test finds these slots by name and runs the one ending in _data first to fill the table of
// its partner, so the two have to be renamed together.
class TestPatchFormat : public QObject {
    Q_OBJECT
private slots:
    void applies_data();
    void applies();
    void fails_data();
    void fails();
    void addFile();
    void exactLinesFarAheadWinOverNearerRelaxedOnes();
    void manySectionsKeepEveryByte_data();
    void manySectionsKeepEveryByte();
    void extractPath_data();
    void extractPath();
    void lineEndingHelpers();
    void fuzzyContextIsNormalised();
    void crlfFileAsGitApplyLeavesIt_data();
    void crlfFileAsGitApplyLeavesIt();
    void replacedLinesKeepTheirBreaks_data();
    void replacedLinesKeepTheirBreaks();
};

void TestPatchFormat::applies_data()
{
    // The names and types here must match the QFETCH lines in applies(). `unchanged` marks patches
    // that are accepted yet leave the text as it was.
    QTest::addColumn<QString>("patchText");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<bool>("unchanged");

    QTest::newRow("replace one line")
        << patch({"*** Begin Patch", "*** Update File: a.txt", "@@", " a", "-b", "+c", " d", "*** End Patch"})
        << "a\nb\nd\n" << "a\nc\nd\n" << false;
    // Only the first section may leave out its @@ line; a later one without it is an error, which
    // a row of fails_data() holds.
    QTest::newRow("first section without marker")
        << patch({"*** Begin Patch", "*** Update File: a.txt", " a", "-b", "+B", "*** End Patch"}) << "a\nb\n"
        << "a\nB\n" << false;
    QTest::newRow("two chunks in one section")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", "-1", "+one", " 2", "-3", "+three", "*** End Patch"})
        << "1\n2\n3\n" << "one\n2\nthree\n" << false;
    // The second section has context and an added line but removes nothing, so "w" goes in right
    // below "z".
    QTest::newRow("two sections in order")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", " x", "-y", "+Y", "@@", " z", "+w", "*** End Patch"})
        << "x\ny\nz\n" << "x\nY\nz\nw\n" << false;
    QTest::newRow("crlf file stays crlf")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", " a", "-b", "+c", "*** End Patch"}) << "a\r\nb\r\n"
        << "a\r\nc\r\n" << false;
    // Three kinds of break in one text: "c" takes the LF of the "b" it replaces, and the CRLF
    // above and the CR below stay.
    QTest::newRow("mixed breaks kept")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", " a", "-b", "+c", "*** End Patch"}) << "a\r\nb\nz\r"
        << "a\r\nc\nz\r" << false;
    QTest::newRow("lone cr breaks kept")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", " a", "-b", "+c", "*** End Patch"}) << "a\rb\r"
        << "a\rc\r" << false;
    // The file's breaks are not evened out: "b" keeps its LF though the other lines end in CRLF.
    QTest::newRow("lone lf of a crlf file kept, change elsewhere")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", "-c", "+C", "*** End Patch"}) << "a\r\nb\nc\r\nd\r\n"
        << "a\r\nb\nC\r\nd\r\n" << false;
    QTest::newRow("bare cr inside a line kept, change elsewhere")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", "-b", "+c", "*** End Patch"}) << "p\rq\nb\n"
        << "p\rq\nc\n" << false;
    // The first "a" is followed by "q", so the window is the second one. Added lines stand in no
    // line's place and take CRLF, although the first break in the file is an LF.
    QTest::newRow("added lines of a crlf file end in crlf")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", " a", "+x", "+y", " b", "*** End Patch"})
        << "a\nq\r\na\r\nb\r\n" << "a\nq\r\na\r\nx\r\ny\r\nb\r\n" << false;
    // "b" and "c" go with their LF and CRLF, and the lines around them keep their own CR.
    QTest::newRow("removed lines take their breaks along")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", " a", "-b", "-c", " d", "*** End Patch"})
        << "a\rb\nc\r\nd\r" << "a\rd\r" << false;
    // The lines as they stand are tried before their relaxed forms.
    QTest::newRow("exact window before an earlier look-alike")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", " say \"hi\"", "-old", "+new", "*** End Patch"})
        << QStringLiteral("say \u201Chi\u201D\nold\nsay \"hi\"\nold\n")
        << QStringLiteral("say \u201Chi\u201D\nold\nsay \"hi\"\nnew\n") << false;
    QTest::newRow("exact anchor before an earlier look-alike")
        << patch({"*** Begin Patch", "*** Update File: a", "@@ say \"hi\"", "-old", "+new", "*** End Patch"})
        << QStringLiteral("say \u201Chi\u201D\nold\nsay \"hi\"\nold\n")
        << QStringLiteral("say \u201Chi\u201D\nold\nsay \"hi\"\nnew\n") << false;
    // The CRs belong to the patch text and must not get into a file that has none.
    QTest::newRow("crlf patch text")
        << QStringLiteral("*** Begin Patch\r\n*** Update File: a\r\n@@\r\n-b\r\n+c\r\n*** End Patch\r\n") << "a\nb\n"
        << "a\nc\n" << false;
    // Context is copied from the file and not from the patch, so "keep" still has its three
    // blanks. The added line comes from the patch and so loses the old line's tab.
    QTest::newRow("trailing blanks match in second pass")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", " keep", "-old", "+new", "*** End Patch"})
        << "keep   \nold\t\n" << "keep   \nnew\n" << false;
    // The added line goes in with the patch's two blanks; it is not shifted to the eight of the
    // line it replaces.
    QTest::newRow("indentation matches in third pass")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", " if (x)", "-  go();", "+  stop();",
                  "*** End Patch"})
        << "    if (x)\n        go();\n" << "    if (x)\n  stop();\n" << false;
    QTest::newRow("context only is unchanged")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", " a", " b", "*** End Patch"}) << "a\r\nb\r\n"
        << "a\r\nb\r\n" << true;
    // A header without any section is accepted, and the missing final break is not added.
    QTest::newRow("header only is unchanged") << patch({"*** Begin Patch", "*** Update File: a", "*** End Patch"})
                                              << "a\nb" << "a\nb" << true;
    // Begin and end lines are found in spite of the shell lines around them and the extra word
    // after "Begin Patch".
    QTest::newRow("envelope with blanks, here-doc lines and extra text")
        << QStringLiteral("\n  cat <<'PATCH' | apply\n*** Begin Patch now\n*** Update File: a\n@@\n-b\n+c\n"
                          "*** End Patch\nPATCH\n\n")
        << "b\n" << "c\n" << false;
    // Each anchor is sought below the one before it, so "def run" is found under class B and the
    // equal line in class A is passed over. The anchor is written without the file's indentation.
    QTest::newRow("two anchors narrow the search")
        << patch({"*** Begin Patch", "*** Update File: a", "@@ class B", "@@ def run", "-    pass", "+    return 1",
                  "*** End Patch"})
        << "class A\n  def run\n    pass\nclass B\n  def run\n    pass\n"
        << "class A\n  def run\n    pass\nclass B\n  def run\n    return 1\n" << false;
    QTest::newRow("repeated anchor is sought below the previous section")
        << patch({"*** Begin Patch", "*** Update File: a", "@@ f", "-1", "+one", "@@ f", "-2", "+two",
                  "*** End Patch"})
        << "f\n1\nf\n2\n" << "f\none\nf\ntwo\n" << false;
    QTest::newRow("second of two equal anchors edits the second class")
        << patch({"*** Begin Patch", "*** Update File: a.py", "@@ def setup(self):", "-        self.x = 1",
                  "+        self.x = 10", "@@ def setup(self):", "     def run(self):", "-        return 0",
                  "+        return 20", "*** End Patch"})
        << "class A:\n    def setup(self):\n        self.x = 1\n    def run(self):\n        return 0\n"
           "class B:\n    def setup(self):\n        self.x = 2\n    def run(self):\n        return 0\n"
        << "class A:\n    def setup(self):\n        self.x = 10\n    def run(self):\n        return 0\n"
           "class B:\n    def setup(self):\n        self.x = 2\n    def run(self):\n        return 20\n"
        << false;
    QTest::newRow("spaces on a tab file, sections after a common first line")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", " }", "-    x", "+    y", "@@", " }", "-    z",
                  "+    w", "*** End Patch"})
        << "}\n\tx\n}\n\tx\n}\n\tz\n" << "}\n    y\n}\n\tx\n}\n    w\n" << false;
    QTest::newRow("end of file section found at the end first")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", " x", "-y", "+Y", "*** End of File",
                  "*** End Patch"})
        << "x\ny\nx\ny" << "x\ny\nx\nY" << false;
    // Without context the marker alone says where to add. The text ends in a break, so the new
    // line gets one as well.
    QTest::newRow("pure addition at end of file")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", "+c", "*** End of File", "*** End Patch"})
        << "a\nb\n" << "a\nb\nc\n" << false;
    // Here the break goes between "b" and "c", and the text still ends without one.
    QTest::newRow("pure addition at end of a text without a final break")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", "+c", "*** End of File", "*** End Patch"})
        << "a\nb" << "a\nb\nc" << false;
    // With no line to go by, the added line gets a final break, unlike in the row before.
    QTest::newRow("pure addition at end of an empty text")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", "+c", "*** End of File", "*** End Patch"}) << ""
        << "c\n" << false;
    // A final break leaves an empty end behind it. A section that does not mention this end still
    // counts as standing at the end of the file.
    QTest::newRow("end of file section before a final line break")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", " x", "-y", "+Y", "*** End of File",
                  "*** End Patch"})
        << "x\ny\nx\ny\n" << "x\ny\nx\nY\n" << false;
    // The same file, with the empty end written out as a context line; both spellings give the
    // same result.
    QTest::newRow("end of file section holding the final empty line")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", " x", "-y", "+Y", " ", "*** End of File",
                  "*** End Patch"})
        << "x\ny\nx\ny\n" << "x\ny\nx\nY\n" << false;
    QTest::newRow("end of file marker with a trailing blank")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", "-a", "+A", "*** End of File ", "@@", "-c", "+C",
                  "*** End Patch"})
        << "a\nb\nc\n" << "A\nb\nC\n" << false;
    QTest::newRow("section marker with a trailing blank")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", "-a", "+A", "@@ ", "-c", "+C", "*** End Patch"})
        << "a\nb\nc\n" << "A\nb\nC\n" << false;
    QTest::newRow("end patch with a trailing blank")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", "-a", "+A", "*** End Patch  "}) << "a\n" << "A\n"
        << false;
    // A wholly empty patch line means the same as one holding a single blank: an empty context
    // line.
    QTest::newRow("empty line in a section is context")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", " a", "", "-b", "+c", "*** End Patch"})
        << "a\n\nb\n" << "a\n\nc\n" << false;
    // A line without a sign is compared whole, as if a blank stood before it.
    QTest::newRow("bare text line is context")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", "a", "-b", "+c", "*** End Patch"}) << "a\nb\n"
        << "a\nc\n" << false;
    // The space-indented "return 0;" stands below "}" nowhere in the common blocks, so this
    // section matches them only once blanks are trimmed.
    const QString commonSection = patch({"@@", " }", "-    return 0;", "+    return 1;"});
    const QString begin = patch({"*** Begin Patch", "*** Update File: a"});
    const QString end = patch({"*** End Patch"});
    // Each section begins its search below the previous one and so takes the next block: 3
    // changed, 60 - 3 = 57 left.
    QTest::newRow("common context lines: each section takes the next block by the trimmed pass")
        << begin + commonSection + commonSection + commonSection + end << commonBlocks(60)
        << kChangedTabBlock + kChangedTabBlock + kChangedTabBlock + commonBlocks(57) << false;
    QTest::newRow("common context lines: an exact window far below wins over the trimmed one")
        << begin + commonSection + end << commonBlocks(50) + kSpacedBlock + commonBlocks(2)
        << commonBlocks(50) + QStringLiteral("}\n    return 1;\n") + commonBlocks(2) << false;
    // The first section takes the exact window at the top. The second may not go back to it and
    // falls to the first tab-indented block, which leaves 50 - 1 = 49.
    QTest::newRow("common context lines: an exact window above the start is not taken again")
        << begin + commonSection + commonSection + end << kSpacedBlock + commonBlocks(50)
        << QStringLiteral("}\n    return 1;\n") + kChangedTabBlock + commonBlocks(49) << false;
    // Past the first lines a section's window is searched line by line, and
    // once the searches have compared a few times the file, through an index.
    QTest::newRow("common context lines: an exact window past the first lines wins over the trimmed one")
        << begin + commonSection + end << commonBlocks(500) + kSpacedBlock + commonBlocks(2)
        << commonBlocks(500) + QStringLiteral("}\n    return 1;\n") + commonBlocks(2) << false;
    QString manySections;
    QString manyChanged;
    // Patch and expected text grow together: 30 sections change the first 30 of 600 blocks, and
    // 570 stay.
    for (int i = 0; i < 30; ++i) {
        manySections += commonSection;
        manyChanged += kChangedTabBlock;
    }
    QTest::newRow("common context lines: sections past what the line by line search may compare")
        << begin + manySections + end << commonBlocks(600) << manyChanged + commonBlocks(570) << false;
    QTest::newRow("common context lines: a section as it stands far below, after many relaxed ones")
        << begin + manySections + patch({"@@", " marker", "-    exact line", "+    exact changed"}) + end
        << commonBlocks(600) + QStringLiteral("marker\n    exact line\n")
        << manyChanged + commonBlocks(570) + QStringLiteral("marker\n    exact changed\n") << false;
    QTest::newRow("common context lines: a line as it stands far below wins over a nearer relaxed one")
        << begin + manySections + patch({"@@", "-marker", "+MARKER"}) + end
        << commonBlocks(600) + QStringLiteral("\tmarker\n") + commonBlocks(100) + QStringLiteral("marker\n")
        << manyChanged + commonBlocks(570) + QStringLiteral("\tmarker\n") + commonBlocks(100)
               + QStringLiteral("MARKER\n")
        << false;
    // Blanks that normalising makes or maps: the trimming passes read them
    // as the blanks they are, at either end.
    QTest::newRow("trailing blanks: a no-break space ends the line")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", " a", "-b", "+c", "*** End Patch"})
        << QStringLiteral("a\u00A0\nb\n") << QStringLiteral("a\u00A0\nc\n") << false;
    // Trimming turns both sides into "x": plain blanks in the patch, an en quad and a narrow
    // no-break space in the file. The file's own characters come back untouched.
    QTest::newRow("both ends: an en quad leads the line")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", "   x", "-b", "+c", "*** End Patch"})
        << QStringLiteral("\u2000x\u202F\nb\n") << QStringLiteral("\u2000x\u202F\nc\n") << false;
    // The patch has the letter as one character, the file as "e" with a combining accent. They
    // have to compare equal, yet the line stays decomposed in the result.
    QTest::newRow("both ends: a decomposed letter starts a tab-indented line")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", "     \u00E9t\u00E9 ", "-b", "+c", "*** End Patch"})
        << QStringLiteral("\te\u0301t\u00E9\nb\n") << QStringLiteral("\te\u0301t\u00E9\nc\n") << false;
    // The patch's context ends in a blank after the mark and the file's line does not, so that
    // last blank is what has to be ignored.
    QTest::newRow("trailing blanks: a combining mark after a blank")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", " x \u0301 ", "-b", "+c", "*** End Patch"})
        << QStringLiteral("x \u0301\nb\n") << QStringLiteral("x \u0301\nc\n") << false;
    QTest::newRow("removal of several lines")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", " a", "-b", "-c", " d", "*** End Patch"})
        << "a\nb\nc\nd\n" << "a\nd\n" << false;
}

void TestPatchFormat::applies()
{
    // Runs once for each row of applies_data().
    QFETCH(QString, patchText);
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(bool, unchanged);

    const CodexApplyPatch::Result r = CodexApplyPatch::apply(patchText, before);
    QVERIFY2(r.ok, qPrintable(r.error));
    QVERIFY(r.error.isEmpty());
    QCOMPARE(r.newContent, after);
    QCOMPARE(r.unchanged, unchanged);
    // Every row updates a text, so neither flag of an added file may be set.
    QVERIFY(!r.created);
    QVERIFY(!r.addFile);
    QVERIFY(!r.path.isEmpty());
    // The path is no column of the table; it is checked through the message, which has to name the
    // same path as the result.
    QCOMPARE(r.message, unchanged ? QStringLiteral("No changes to the file were made.")
                                  : QStringLiteral("The file %1 has been updated.").arg(r.path));
}

void TestPatchFormat::fails_data()
{
    // `before` also decides the wording: an error found in the sections opens differently for an
    // empty text than for one with content.
    QTest::addColumn<QString>("patchText");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("summary");

    // A missing begin or end line gives the format summary; every other refusal below gives this
    // one.
    const QString provided = QStringLiteral("Invalid patch provided");
    const QString format = QStringLiteral("Invalid patch format");
    QTest::newRow("no header") << patch({"*** Begin Patch", "@@", "+x", "*** End Patch"}) << "a"
                               << "Missing *** Add/Update File header." << provided;
    QTest::newRow("delete header only") << patch({"*** Begin Patch", "*** Delete File: a", "*** End Patch"}) << "a"
                                        << "Missing *** Add/Update File header." << provided;
    // The begin line is missing here as well, but it is the header that is reported, so the header
    // is looked for first.
    QTest::newRow("header not followed by a line break") << QStringLiteral("*** Update File: a") << "a"
                                                          << "Missing *** Add/Update File header." << provided;
    QTest::newRow("no begin line") << patch({"*** Update File: a", "+x", "*** End Patch"}) << "a" << kFormatError
                                   << format;
    QTest::newRow("no end line") << patch({"*** Begin Patch", "*** Update File: a", "+x"}) << "a" << kFormatError
                                 << format;
    // The here-doc lines are passed over, and what is left has a header but no begin or end line.
    QTest::newRow("only here-doc lines around a header")
        << patch({"PATCH", "*** Update File: a", "PATCH"}) << "a" << kFormatError << format;
    QTest::newRow("delete file inside a section")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", "-a", "*** Delete File: b", "*** End Patch"}) << "a"
        << kReadFirstWrap
               + "Delete File is not supported for apply_patch. Please use the delete_file tool instead. Be very "
                 "careful deleting files that have existing code from the user; ask the user for confirmation first!"
        << provided;
    // One patch changes one file: a second header is read as a line of the open section and
    // refused, so "+c" never reaches the first file.
    QTest::newRow("second file header")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", "-a", "+b", "*** Update File: b", "+c",
                  "*** End Patch"})
        << "a"
        << kReadFirstWrap
               + "Unexpected line found in update hunk: '*** Update File: b'. Every line should start with ' ' "
                 "(context line), '+' (added line), or '-' (removed line)"
        << provided;
    QTest::newRow("rename line")
        << patch({"*** Begin Patch", "*** Update File: a", "*** Move to: b", "*** End Patch"}) << "a"
        << kReadFirstWrap
               + "Unexpected line found in update hunk: '*** Move to: b'. Every line should start with ' ' (context "
                 "line), '+' (added line), or '-' (removed line)"
        << provided;
    // The message lists the lines looked for without their signs: context and removed lines, but
    // not the added one.
    QTest::newRow("missing context")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", " nope", "-b", "+c", "*** End Patch"}) << "a\nb\n"
        << kReadFirstWrap + "Failed to find context:\nnope\nb" << provided;
    // Lines are counted from 1 in these messages.
    QTest::newRow("anchor naming nothing")
        << patch({"*** Begin Patch", "*** Update File: a", "@@ nowhere", "-x", "+y", "*** End Patch"}) << "x\n"
        << kReadFirstWrap + "Failed to find the @@ anchor line 'nowhere' at or after line 1 of the file. Anchors "
                            "must name lines in file order, each below the previous section."
        << provided;
    QTest::newRow("anchor found only above the previous section")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", "-b", "+B", "@@ a", "-c", "+C", "*** End Patch"})
        << "a\nb\nc\n"
        << kReadFirstWrap + "Failed to find the @@ anchor line 'a' at or after line 3 of the file. Anchors must name "
                            "lines in file order, each below the previous section."
        << provided;
    const QString strippedBreak = kReadFirstWrap
        + "The section removes the empty end after the file's final line break (below line 2), which would strip "
          "that break. Remove only lines that hold text or end in a line break.";
    QTest::newRow("removing the empty end after the final break")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", " y", "-", "*** End Patch"}) << "x\ny\n"
        << strippedBreak << provided;
    // The empty end may not be taken out even when another line is put in.
    QTest::newRow("replacing the empty end after the final break at end of file")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", "-y", "-", "+z", "*** End of File", "*** End Patch"})
        << "x\ny\n" << strippedBreak << provided;
    // The header says Update, but the text is empty, and that is what picks the opening.
    QTest::newRow("parse error on empty text uses the new-file wording")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", "-b", "*** End Patch"}) << ""
        << kNewFileWrap + "Failed to find context:\nb" << provided;
    // The end of file marker closes the section, so "-b" would have to open a new one and lacks
    // the @@ line for it.
    QTest::newRow("second section without marker")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", "-a", "+A", "*** End of File", "-b",
                  "*** End Patch"})
        << "a"
        << kReadFirstWrap + "Expected update hunk to start with a @@ context marker, got: '-b'" << provided;
    // Right after the header neither this nor the "@@@" of the next row is taken for bare context
    // text.
    QTest::newRow("three stars after header")
        << patch({"*** Begin Patch", "*** Update File: a", "***", "*** End Patch"}) << "a"
        << kReadFirstWrap + "Expected update hunk to start with a @@ context marker, got: '***'" << provided;
    QTest::newRow("three at-signs after header")
        << patch({"*** Begin Patch", "*** Update File: a", "@@@", "*** End Patch"}) << "a"
        << kReadFirstWrap + "Expected update hunk to start with a @@ context marker, got: '@@@'" << provided;
    // Sections below the first end line are refused, and the message names the first line left
    // over; "a" is not changed on its own.
    QTest::newRow("stray end patch before later sections")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", "-a", "+A", "*** End Patch", "@@", "-c", "+C",
                  "*** End Patch"})
        << "a\nb\nc\n"
        << kReadFirstWrap + "Unexpected line found after the end of the patch: '@@'. Put every section before the "
                            "one *** End Patch line."
        << provided;
    // The second marker has no section to close and so ends the patch, which leaves "@@ b" over as
    // in the row above.
    QTest::newRow("stray end of file marker before later sections")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", "-a", "+A", "*** End of File", "*** End of File",
                  "@@ b", "-c", "+C", "*** End Patch"})
        << "a\nb\nc\n"
        << kReadFirstWrap + "Unexpected line found after the end of the patch: '@@ b'. Put every section before the "
                            "one *** End Patch line."
        << provided;
    QTest::newRow("end of file section overlapping an earlier one")
        << patch({"*** Begin Patch", "*** Update File: a", "@@", " x", "-y", "-z", "+Q", "@@", "-z", "+Z",
                  "*** End of File", "*** End Patch"})
        << "x\ny\nz"
        << kReadFirstWrap + "Patch sections overlap near line 3 of the file. Merge them into one section and try again."
        << provided;
}

void TestPatchFormat::fails()
{
    QFETCH(QString, patchText);
    QFETCH(QString, before);
    QFETCH(QString, error);
    QFETCH(QString, summary);

    const CodexApplyPatch::Result r = CodexApplyPatch::apply(patchText, before);
    QVERIFY(!r.ok);
    // Compared whole, opening included, so a change of wording in CodexApplyPatch has to be made
    // here too.
    QCOMPARE(r.error, error);
    QCOMPARE(r.errorSummary, summary);
    // A refused patch gives no text at all, so a caller is never handed a partly changed file.
    QVERIFY(r.newContent.isEmpty());
    QVERIFY(r.message.isEmpty());
    QVERIFY(!r.created);
}

void TestPatchFormat::addFile()
{
    // An empty text stands for a file that is not there yet; each added line ends in a line feed.
    const QString add = patch({"*** Begin Patch", "*** Add File: src/new.txt", "+a", "+b", "*** End Patch"});
    const CodexApplyPatch::Result created = CodexApplyPatch::apply(add, QString());
    QVERIFY(created.ok);
    QVERIFY(created.created);
    QVERIFY(created.addFile);
    QCOMPARE(created.path, QStringLiteral("src/new.txt"));
    QCOMPARE(created.newContent, QStringLiteral("a\nb\n"));
    QCOMPARE(created.message, QStringLiteral("Success. Updated the following files:\nA src/new.txt"));

    // Adding over an existing file must not put the lines on top of it.
    const CodexApplyPatch::Result clash = CodexApplyPatch::apply(add, QStringLiteral("x\n"));
    QVERIFY(!clash.ok);
    // The flag and the path are filled in on failure too, so a caller can still tell what the
    // patch was meant to do.
    QVERIFY(clash.addFile);
    QCOMPARE(clash.path, QStringLiteral("src/new.txt"));
    QVERIFY(clash.newContent.isEmpty());
    QCOMPARE(clash.errorSummary, QStringLiteral("Invalid patch provided"));
    QVERIFY(clash.error.contains(QStringLiteral("src/new.txt already exists")));

    const CodexApplyPatch::Result empty =
        CodexApplyPatch::apply(patch({"*** Begin Patch", "*** Add File: e", "*** End Patch"}), QString());
    QVERIFY(empty.ok);
    // A header without lines is accepted but makes no file: `unchanged` is set and `created` is
    // not.
    QVERIFY(empty.unchanged);
    QVERIFY(!empty.created);
    QCOMPARE(empty.message, QStringLiteral("No changes to the file were made."));

    const CodexApplyPatch::Result bad =
        CodexApplyPatch::apply(patch({"*** Begin Patch", "*** Add File: e", "+a", "*** Delete File: e",
                                      "*** End Patch"}),
                               QString());
    QVERIFY(!bad.ok);
    QVERIFY(bad.addFile);
    // The text is empty, so the error opens with the new-file wording.
    QVERIFY(bad.error.startsWith(kNewFileWrap));
}

// The lines as they stand are looked for first, however far ahead: a window
// that matches only with blanks trimmed, nearer the start, is not taken.
void TestPatchFormat::exactLinesFarAheadWinOverNearerRelaxedOnes()
{
    QString before = QStringLiteral("\tkey = 1\n");
    for (int i = 0; i < 2000; ++i)
        before += QStringLiteral("filler %1\n").arg(i);
    before += QStringLiteral("key = 1\n");
    const QString patch = QStringLiteral("*** Begin Patch\n*** Update File: f.txt\n@@\n-key = 1\n+key = 2\n*** End Patch");
    const CodexApplyPatch::Result r = CodexApplyPatch::apply(patch, before);
    QVERIFY2(r.ok, qPrintable(r.error));
    QString after = before;
    // "key = 1\n" is 8 characters long, so this changes the last line and leaves the tab line at
    // the top alone.
    after.replace(after.size() - 8, 8, QStringLiteral("key = 2\n"));
    QCOMPARE(r.newContent, after);

    // Not in the file as it stands: the relaxed pass finds the tab line.
    const QString relaxed = QStringLiteral("*** Begin Patch\n*** Update File: f.txt\n@@\n- key = 1\n+key = 3\n*** End Patch");
    // The patch asks for the key with a leading blank and the file has it with a tab, so they
    // match only when the start of the line is trimmed too.
    QString onlyTab = QStringLiteral("\tkey = 1\n");
    for (int i = 0; i < 2000; ++i)
        onlyTab += QStringLiteral("filler %1\n").arg(i);
    const CodexApplyPatch::Result t = CodexApplyPatch::apply(relaxed, onlyTab);
    QVERIFY2(t.ok, qPrintable(t.error));
    // The tab went with the replaced line, and the filler line below has to follow unharmed.
    QVERIFY(t.newContent.startsWith(QStringLiteral("key = 3\nfiller 0\n")));
}

void TestPatchFormat::manySectionsKeepEveryByte_data()
{
    QTest::addColumn<QString>("breaks"); // the break after line i: "lf", "crlf" or "mixed"
    QTest::addColumn<bool>("finalBreak");
    // Each kind of break runs with and without a final one, because the last line is where a break
    // is easily added or lost.
    QTest::newRow("LF") << "lf" << true;
    QTest::newRow("CRLF") << "crlf" << true;
    QTest::newRow("mixed") << "mixed" << true;
    QTest::newRow("LF, no final break") << "lf" << false;
    QTest::newRow("CRLF, no final break") << "crlf" << false;
    QTest::newRow("mixed, no final break") << "mixed" << false;
}

// Many sections, each replacing, removing or adding lines, the last one at
// the end of the file: the result is the file with exactly those lines
// changed and every other byte, line breaks included, as it was. A line put
// in place of another takes that one's break; a line only added takes the
// file's own break (CRLF when the file holds any, else LF), whatever the
// break of the line before it.
void TestPatchFormat::manySectionsKeepEveryByte()
{
    QFETCH(QString, breaks);
    QFETCH(bool, finalBreak);
    // A multiple of ten: each of the three changes below happens 40 times, which makes 120
    // sections.
    constexpr int kLines = 400;
    const auto breakAfter = [&](int i) {
        if (breaks == QLatin1String("lf"))
            return QStringLiteral("\n");
        if (breaks == QLatin1String("crlf"))
            return QStringLiteral("\r\n");
        return i % 3 == 0 ? QStringLiteral("\r\n") : QStringLiteral("\n");
    };
    // The mixed file holds some CRLF, and that is enough for its added lines to end in CRLF.
    const QString addedBreak = breaks == QLatin1String("lf") ? QStringLiteral("\n") : QStringLiteral("\r\n");
    QStringList lines;
    for (int i = 0; i < kLines; ++i)
        lines << QStringLiteral("line %1 of the file").arg(i);
    QString before;
    for (int i = 0; i < kLines; ++i)
        before += lines.at(i) + (i + 1 < kLines || finalBreak ? breakAfter(i) : QString());

    // Every 10th line replaced, every 10th + 5 removed, one added after every 10th + 7.
    QString patch = QStringLiteral("*** Begin Patch\n*** Update File: f.txt\n");
    QString after;
    for (int i = 0; i < kLines; ++i) {
        const bool last = i + 1 == kLines;
        if (i % 10 == 2) {
            // Both values go into one arg() call, so a "%1" inside a line would not be replaced in
            // turn; "%2" stands in two places.
            patch += QStringLiteral("@@\n %1\n-%2\n+%2 CHANGED\n").arg(lines.at(i - 1), lines.at(i));
            // The replacement takes the break that line i had, which in the mixed file changes
            // from section to section.
            after += lines.at(i) + QStringLiteral(" CHANGED") + (!last || finalBreak ? breakAfter(i) : QString());
        } else if (i % 10 == 5) {
            // Nothing is added to the expected text here: the line goes together with its break.
            patch += QStringLiteral("@@\n %1\n-%2\n").arg(lines.at(i - 1), lines.at(i));
        } else if (i % 10 == 7) {
            patch += QStringLiteral("@@\n %1\n+added after %2\n").arg(lines.at(i), QString::number(i));
            after += lines.at(i) + breakAfter(i) + QStringLiteral("added after %1").arg(i) + addedBreak;
        } else {
            after += lines.at(i) + (!last || finalBreak ? breakAfter(i) : QString());
        }
    }
    patch += QStringLiteral("*** End Patch");
    const CodexApplyPatch::Result r = CodexApplyPatch::apply(patch, before);
    QVERIFY2(r.ok, qPrintable(r.error));
    // Byte for byte: in the mixed file lines are added after lines ending in
    // LF (7, 17) and in CRLF (27).
    QCOMPARE(r.newContent, after);
}

void TestPatchFormat::extractPath_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("path");

    QTest::newRow("update header") << "*** Begin Patch\n*** Update File: a/b.cpp\n" << "a/b.cpp";
    // One blank after the colon belongs to the header; the rest up to the break is the name, and
    // the CR is not part of it.
    QTest::newRow("blanks at the name's ends kept") << "*** Add File:  x y.txt  \r\nrest" << " x y.txt  ";
    QTest::newRow("update header with a trailing blank") << "*** Update File: keep.txt \n" << "keep.txt ";
    // The header has to begin its line.
    QTest::newRow("indented header is not a header") << "  *** Add File: a.txt\n" << "";
    // The line may still be incomplete, so no path is given until a break follows.
    QTest::newRow("header without a following break") << "*** Begin Patch\n*** Update File: a.txt" << "";
    QTest::newRow("delete header is not a header") << "*** Delete File: a\n" << "";
    QTest::newRow("first of two") << "*** Update File: one\n*** Add File: two\n" << "one";
    QTest::newRow("lower-case keyword") << "*** update File: a\n" << "";
    // What follows the first header is a single blank; that does not count as a name, and the next
    // header is used.
    QTest::newRow("empty path skipped") << "*** Add File:  \n*** Update File: b\n" << "b";
}

void TestPatchFormat::extractPath()
{
    QFETCH(QString, text);
    QFETCH(QString, path);
    QCOMPARE(CodexApplyPatch::extractPath(text), path);
}

void TestPatchFormat::lineEndingHelpers()
{
    // A CRLF has to become one line feed and not two, and a lone CR counts as a break as well.
    QCOMPARE(CodexApplyPatch::toLf(QStringLiteral("a\r\nb\rc\n")), QStringLiteral("a\nb\nc\n"));
    QCOMPARE(CodexApplyPatch::joinWithEol(QStringLiteral("a\nb"), QStringLiteral("\r\n")), QStringLiteral("a\r\nb"));
    QCOMPARE(CodexApplyPatch::joinWithEol(QStringLiteral("a\nb"), QString()), QStringLiteral("a\nb"));
}

void TestPatchFormat::fuzzyContextIsNormalised()
{
    // The file has curly quotes, an en dash, guillemets, a no-break space and a minus sign where
    // the patch below has plain ASCII.
    const QString fileText = QStringLiteral("say \u201Chi\u201D \u2013 it\u2019s \u00ABok\u00BB\u00A0now\nx\u2212y\n");
    const QString p = patch({"*** Begin Patch", "*** Update File: q", "@@", " say \"hi\" - it's \"ok\" now", "-x-y",
                             "+x+y", "*** End Patch"});
    const CodexApplyPatch::Result r = CodexApplyPatch::apply(p, fileText);
    QVERIFY2(r.ok, qPrintable(r.error));
    // The context line keeps its special characters; only the line that was replaced comes from
    // the patch.
    QCOMPARE(r.newContent, QStringLiteral("say \u201Chi\u201D \u2013 it\u2019s \u00ABok\u00BB\u00A0now\nx+y\n"));

    // Composed and decomposed forms of the same letter match.
    const QString decomposed = QStringLiteral("cafe\u0301\n");
    // The patch has the accented letter as one character, the file as a letter with a combining
    // accent.
    const CodexApplyPatch::Result nfc = CodexApplyPatch::apply(
        patch({"*** Begin Patch", "*** Update File: q", "@@", "-caf\u00E9", "+tea", "*** End Patch"}), decomposed);
    QVERIFY2(nfc.ok, qPrintable(nfc.error));
    QCOMPARE(nfc.newContent, QStringLiteral("tea\n"));
}

void TestPatchFormat::crlfFileAsGitApplyLeavesIt_data()
{
    // Both file columns are written with line feeds. The test turns them into CRLF itself and
    // hands the line-feed forms to diff.
    QTest::addColumn<QString>("patchText");
    QTest::addColumn<QByteArray>("beforeLf");
    QTest::addColumn<QByteArray>("afterLf");
    const QByteArray abc("a\nb\nc\n");
    QTest::newRow("one line replaced") << patch({"*** Begin Patch", "*** Update File: f", "@@", " a", "-b", "+B",
                                                 "*** End Patch"})
                                       << abc << QByteArray("a\nB\nc\n");
    QTest::newRow("first line replaced") << patch({"*** Begin Patch", "*** Update File: f", "@@", "-a", "+A",
                                                   "*** End Patch"})
                                         << abc << QByteArray("A\nb\nc\n");
    QTest::newRow("last line replaced") << patch({"*** Begin Patch", "*** Update File: f", "@@", "-c", "+C",
                                                  "*** End of File", "*** End Patch"})
                                        << abc << QByteArray("a\nb\nC\n");
    // The replacement has to end without a break as well, or the file would grow by one.
    QTest::newRow("last line without a break replaced")
        << patch({"*** Begin Patch", "*** Update File: f", "@@", " b", "-c", "+C", "*** End Patch"})
        << QByteArray("a\nb\nc") << QByteArray("a\nb\nC");
    // "x" needs a break that the replaced line did not have, so it takes the file's CRLF, while
    // "y" ends the text without one.
    QTest::newRow("last line without a break replaced by two")
        << patch({"*** Begin Patch", "*** Update File: f", "@@", " b", "-c", "+x", "+y", "*** End Patch"})
        << QByteArray("a\nb\nc") << QByteArray("a\nb\nx\ny");
    // Here "b", a line that is kept, gains a break because it is no longer the last.
    QTest::newRow("a line after the last one, which has no break")
        << patch({"*** Begin Patch", "*** Update File: f", "@@", " b", "+c", "*** End of File", "*** End Patch"})
        << QByteArray("a\nb") << QByteArray("a\nb\nc");
    QTest::newRow("one line replaced by three") << patch({"*** Begin Patch", "*** Update File: f", "@@", " a", "-b",
                                                          "+x", "+y", "+z", " c", "*** End Patch"})
                                                << abc << QByteArray("a\nx\ny\nz\nc\n");
    QTest::newRow("three lines replaced by one") << patch({"*** Begin Patch", "*** Update File: f", "@@", "-a", "-b",
                                                           "-c", "+one", "*** End Patch"})
                                                 << abc << QByteArray("one\n");
    QTest::newRow("lines added, none removed") << patch({"*** Begin Patch", "*** Update File: f", "@@", " a", "+x",
                                                         "+y", " b", "*** End Patch"})
                                               << abc << QByteArray("a\nx\ny\nb\nc\n");
    QTest::newRow("a line removed, none added") << patch({"*** Begin Patch", "*** Update File: f", "@@", " a", "-b",
                                                          " c", "*** End Patch"})
                                                << abc << QByteArray("a\nc\n");
    QTest::newRow("context found with its trailing blanks relaxed")
        << patch({"*** Begin Patch", "*** Update File: f", "@@", " a", "-b", "+B", "*** End Patch"})
        << QByteArray("a  \nb\n") << QByteArray("a  \nB\n");
    // The escapes are the UTF-8 bytes of the curly quotes, since these columns hold bytes. The
    // quotes must still be there afterwards.
    QTest::newRow("context found with its quotes relaxed")
        << patch({"*** Begin Patch", "*** Update File: f", "@@", " say \"hi\"", "-old", "+new", "*** End Patch"})
        << QByteArray("say \xe2\x80\x9chi\xe2\x80\x9d\nold\n") << QByteArray("say \xe2\x80\x9chi\xe2\x80\x9d\nnew\n");
    // The added line is taken as written, so "stop();" stands without the indentation "go();" had.
    QTest::newRow("context found with its indentation relaxed")
        << patch({"*** Begin Patch", "*** Update File: f", "@@", " if (x)", "-go();", "+stop();", "*** End Patch"})
        << QByteArray("  if (x)\n    go();\n") << QByteArray("  if (x)\nstop();\n");
    QTest::newRow("under an anchor") << patch({"*** Begin Patch", "*** Update File: f", "@@ def g", "-  pass",
                                               "+  return 1", "*** End Patch"})
                                     << QByteArray("def f\n  pass\ndef g\n  pass\n")
                                     << QByteArray("def f\n  pass\ndef g\n  return 1\n");
    QTest::newRow("two sections") << patch({"*** Begin Patch", "*** Update File: f", "@@", "-a", "+A", "@@", "-c",
                                            "+C1", "+C2", "*** End Patch"})
                                  << abc << QByteArray("A\nb\nC1\nC2\n");
    // The CRs of the patch must not be doubled when its lines go into a file that ends them in
    // CRLF anyway.
    QTest::newRow("a patch whose own lines end in CRLF")
        << QStringLiteral("*** Begin Patch\r\n*** Update File: f\r\n@@\r\n a\r\n-b\r\n+x\r\n+y\r\n*** End Patch\r\n")
        << abc << QByteArray("a\nx\ny\nc\n");
}

// On a file whose every line ends in CRLF, a patch leaves the bytes git apply
// leaves when the file's attributes say so: every line, put in or kept, ends
// in CRLF, and the last keeps having none when it had none.
void TestPatchFormat::crlfFileAsGitApplyLeavesIt()
{
    QFETCH(QString, patchText);
    QFETCH(QByteArray, beforeLf);
    QFETCH(QByteArray, afterLf);
    const QByteArray before = crlf(beforeLf);
    QString error;
    const QByteArray git = gitApplied(before, beforeLf, afterLf, &error);
    // Looked at first, because a failed git run returns empty bytes, and comparing those would
    // hide the cause.
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Checks the reference itself: a wrong `afterLf` in a row, or a git that writes other breaks,
    // shows here and not as a fault of the patching.
    QCOMPARE(git, crlf(afterLf));
    const CodexApplyPatch::Result r = CodexApplyPatch::apply(patchText, QString::fromUtf8(before));
    QVERIFY2(r.ok, qPrintable(r.error));
    QCOMPARE(r.newContent.toUtf8(), git);
}

void TestPatchFormat::replacedLinesKeepTheirBreaks_data()
{
    QTest::addColumn<QString>("patchText");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    // Each line put in takes the break of the line in its place, the last
    // one put in that of the last one taken out.
    QTest::newRow("the LF line of a CRLF file replaced by two")
        << patch({"*** Begin Patch", "*** Update File: f", "@@", " a", "-b", "+x", "+y", "*** End Patch"})
        << "a\r\nb\nc\r\n" << "a\r\nx\ny\nc\r\n";
    // Taken line for line: "B" gets the LF of "b" and "C" the CRLF of "c".
    QTest::newRow("lines of mixed breaks replaced line for line")
        << patch({"*** Begin Patch", "*** Update File: f", "@@", " p", "-b", "-c", "+B", "+C", "*** End Patch"})
        << "p\r\nb\nc\r\nq\r\n" << "p\r\nB\nC\r\nq\r\n";
    QTest::newRow("two lines of a CR file replaced")
        << patch({"*** Begin Patch", "*** Update File: f", "@@", "-a", "-b", "+A", "+B", "*** End Patch"})
        << "a\rb\rc\r" << "A\rB\rc\r";
    // All three take the one CR there is to take; no LF may appear in the file.
    QTest::newRow("a CR line replaced by three")
        << patch({"*** Begin Patch", "*** Update File: f", "@@", "-b", "+x", "+y", "+z", "*** End Patch"})
        << "a\rb\rc\r" << "a\rx\ry\rz\rc\r";
    // "X" takes the LF of "c", the last line taken out, and not the CRLF of "b", in whose place it
    // starts.
    QTest::newRow("two lines replaced by one takes the last one's break")
        << patch({"*** Begin Patch", "*** Update File: f", "@@", "-b", "-c", "+X", "*** End Patch"})
        << "a\r\nb\r\nc\nd\r\n" << "a\r\nX\nd\r\n";
}

void TestPatchFormat::replacedLinesKeepTheirBreaks()
{
    QFETCH(QString, patchText);
    QFETCH(QString, before);
    QFETCH(QString, after);
    const CodexApplyPatch::Result r = CodexApplyPatch::apply(patchText, before);
    QVERIFY2(r.ok, qPrintable(r.error));
    // Compared with the breaks in place, so a CRLF written for an LF fails the row.
    QCOMPARE(r.newContent, after);
}

// The moc output is included below, after the class, because a Q_OBJECT class declared in a source
// file needs it in that same file.
VORLEX_TEST_MAIN(TestPatchFormat)
#include "tst_patchformat.moc"
