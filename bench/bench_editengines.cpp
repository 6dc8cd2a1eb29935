// The two edit engines on one large file: a "*** Begin Patch" text with one
// section per change (plain "@@" and "@@ anchor" sections, and sections whose
// lines are indented with spaces where the file has tabs) beside one section
// holding the same changes and beside GNU patch with the same hunks, and
// fs.apply_patch with one patch per change beside GNU patch, and its engine
// alone beside one edit holding the same changes. The file's lines end in
// LF, CRLF or both in turn ("mixed"); the patches and edits are written with
// LF, as a model writes them, and each line keeps its own break.
//
//   bench_editengines [lines=100000] [changes=50000] [patches=50000] [rounds=3] [breaks=lf|crlf|mixed]

#include "bench/benchtiming.h"
#include "core/events/eventbus.h"
#include "core/text/codexapplypatch.h"
#include "core/text/rivodestrreplace.h"
#include "core/tools/fs/fsedittools.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

namespace {

using BenchTiming::bestMs;

QString lineOf(int number)
{
    return QStringLiteral("line %1: the quick brown fox jumps over the lazy dog").arg(number, 6, 10, QLatin1Char('0'));
}

QString changedLineOf(int number)
{
    return QStringLiteral("LINE %1: the quick brown fox jumps over the lazy dog").arg(number, 6, 10, QLatin1Char('0'));
}

bool writeFile(const QString &path, const QString &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text.toUtf8()) >= 0;
}

QString readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

enum class Breaks { Lf, Crlf, Mixed };
Breaks breaks = Breaks::Lf;

// The file's text: each line with its break ("mixed": CRLF after every
// other line).
QString fileText(const QStringList &lines)
{
    QString text;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        text += lines.at(i);
        text += breaks == Breaks::Crlf || (breaks == Breaks::Mixed && i % 2 == 1) ? QStringLiteral("\r\n")
                                                                                   : QStringLiteral("\n");
    }
    return text;
}

// Set by a row whose own answer, or the answer beside it, was wrong: the
// bench then exits non-zero.
bool anyWrong = false;

// `otherMs` is -1 for a wrong answer beside, -2 when that peer is missing.
void printRow(const char *what, double ms, const char *otherName, double otherMs)
{
    if (ms < 0) {
        std::printf("%-44s %12s   (wrong result)\n", what, "-");
        anyWrong = true;
        return;
    }
    if (otherMs == -1) {
        std::printf("%-44s %9.1f ms   %-30s %12s   (wrong result)\n", what, ms, otherName, "-");
        anyWrong = true;
    } else if (otherMs < 0)
        std::printf("%-44s %9.1f ms   %-30s %12s\n", what, ms, otherName, "n/a");
    else
        std::printf("%-44s %9.1f ms   %-30s %9.1f ms %7.2fx\n", what, ms, otherName, otherMs, ms / otherMs);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int lineCount = argc > 1 ? QByteArray(argv[1]).toInt() : 100000;
    const int changeCount = argc > 2 ? QByteArray(argv[2]).toInt() : 50000;
    const int patchCount = argc > 3 ? QByteArray(argv[3]).toInt() : 50000;
    const int rounds = argc > 4 ? QByteArray(argv[4]).toInt() : 3;
    const QByteArray breakName = argc > 5 ? QByteArray(argv[5]) : QByteArray("lf");
    if (breakName == "crlf")
        breaks = Breaks::Crlf;
    else if (breakName == "mixed")
        breaks = Breaks::Mixed;
    else if (breakName != "lf")
        return 2;
    if (lineCount < 2 || changeCount < 1 || changeCount * 2 > lineCount || patchCount < 1 || patchCount > changeCount)
        return 2;

    // Changes on lines step-1, 2*step-1, ...: each keeps the line before it
    // as its own context.
    const int step = lineCount / changeCount;
    QList<int> changed;
    for (int k = 1; k <= changeCount; ++k)
        changed << k * step - 1;
    QStringList before;
    for (int i = 0; i < lineCount; ++i)
        before << lineOf(i);
    QStringList afterLines = before;
    for (int i : std::as_const(changed))
        afterLines[i] = changedLineOf(i);
    const QString text = fileText(before);
    const QString expected = fileText(afterLines);

    const QString head = QStringLiteral("*** Begin Patch\n*** Update File: big.txt\n");
    const QString tail = QStringLiteral("*** End Patch\n");
    QString sections = head;
    QString anchored = head;
    QStringList hunks;
    for (int i : std::as_const(changed)) {
        sections += QStringLiteral("@@\n ") + lineOf(i - 1) + QStringLiteral("\n-") + lineOf(i) + QStringLiteral("\n+")
                    + changedLineOf(i) + u'\n';
        anchored += QStringLiteral("@@ ") + lineOf(i - 1) + QStringLiteral("\n-") + lineOf(i) + QStringLiteral("\n+")
                    + changedLineOf(i) + u'\n';
        hunks << QStringLiteral("@@ -%1,2 +%1,2 @@\n ").arg(i) + lineOf(i - 1) + QStringLiteral("\n-") + lineOf(i)
                     + QStringLiteral("\n+") + changedLineOf(i) + u'\n';
    }
    sections += tail;
    anchored += tail;
    QString single = head + QStringLiteral("@@\n");
    for (int i = changed.constFirst() - 1; i <= changed.constLast(); ++i) {
        if (afterLines.at(i) == before.at(i))
            single += u' ' + before.at(i) + u'\n';
        else
            single += u'-' + before.at(i) + QStringLiteral("\n+") + afterLines.at(i) + u'\n';
    }
    single += tail;

    auto runPatch = [&](const QString &patchText) {
        const CodexApplyPatch::Result r = CodexApplyPatch::apply(patchText, text);
        return r.ok && r.newContent == expected;
    };
    std::printf("file: %d lines, %d changes, line breaks %s\n\n", lineCount, changeCount, breakName.constData());
    std::printf("%-44s %12s   %-30s %12s %8s\n", "case", "time", "beside", "time", "ratio");
    const double singleMs = bestMs(rounds, [&] { return runPatch(single); });
    const double sectionsMs = bestMs(rounds, [&] { return runPatch(sections); });
    const double anchoredMs = bestMs(rounds, [&] { return runPatch(anchored); });
    printRow("patch format: one section per change", sectionsMs, "one section, same changes", singleMs);
    printRow("patch format: one @@ anchor section per change", anchoredMs, "one section, same changes", singleMs);

    // The same changes on a file indented with tabs, patched with spaces: only
    // the pass that trims both ends matches, and each section's first context
    // line is a "}" that the file holds before every change.
    QStringList tabbed;
    for (int i = 0; i < lineCount; ++i)
        tabbed << ((i + 2) % step == 0 ? QStringLiteral("}") : u'\t' + lineOf(i));
    QStringList tabbedAfter = tabbed;
    for (int i : std::as_const(changed))
        tabbedAfter[i] = QStringLiteral("    ") + changedLineOf(i);
    const QString tabbedText = fileText(tabbed);
    const QString tabbedExpected = fileText(tabbedAfter);
    auto spaced = [](const QString &line) {
        return line.startsWith(u'\t') ? QStringLiteral("    ") + line.mid(1) : line;
    };
    QString spacedSections = head;
    for (int i : std::as_const(changed)) {
        spacedSections += QStringLiteral("@@\n ") + tabbed.at(i - 1) + QStringLiteral("\n-") + spaced(tabbed.at(i))
                          + QStringLiteral("\n+") + tabbedAfter.at(i) + u'\n';
    }
    spacedSections += tail;
    QString spacedSingle = head + QStringLiteral("@@\n");
    for (int i = changed.constFirst() - 1; i <= changed.constLast(); ++i) {
        if (tabbedAfter.at(i) == tabbed.at(i))
            spacedSingle += u' ' + spaced(tabbed.at(i)) + u'\n';
        else
            spacedSingle += u'-' + spaced(tabbed.at(i)) + QStringLiteral("\n+") + tabbedAfter.at(i) + u'\n';
    }
    spacedSingle += tail;
    auto runTabbed = [&](const QString &patchText) {
        const CodexApplyPatch::Result r = CodexApplyPatch::apply(patchText, tabbedText);
        return r.ok && r.newContent == tabbedExpected;
    };
    const double spacedSingleMs = bestMs(rounds, [&] { return runTabbed(spacedSingle); });
    const double spacedSectionsMs = bestMs(rounds, [&] { return runTabbed(spacedSections); });
    printRow("patch format: spaces on a tab file, per change", spacedSectionsMs, "one section, same changes",
             spacedSingleMs);

    // Every context line common in the file: blocks of "}", a tab-indented
    // and a space-indented "return 0;" and "{". The sections name "}" then
    // the space-indented line, which follow each other nowhere exactly: the
    // exact and trailing-blank passes fail, the trimmed pass matches the tab
    // line right after the section before.
    QStringList common;
    QStringList commonAfter;
    for (int k = 0; k < changeCount; ++k) {
        common << QStringLiteral("}") << QStringLiteral("\treturn 0;") << QStringLiteral("    return 0;")
               << QStringLiteral("{");
        commonAfter << QStringLiteral("}") << QStringLiteral("    return 1;") << QStringLiteral("    return 0;")
                    << QStringLiteral("{");
    }
    const QString commonText = fileText(common);
    const QString commonExpected = fileText(commonAfter);
    QString commonSections = head;
    for (int k = 0; k < changeCount; ++k)
        commonSections += QStringLiteral("@@\n }\n-    return 0;\n+    return 1;\n");
    commonSections += tail;
    QString commonSingle = head + QStringLiteral("@@\n");
    for (int k = 0; k < changeCount; ++k) {
        commonSingle += QStringLiteral(" }\n-    return 0;\n+    return 1;\n");
        if (k + 1 < changeCount)
            commonSingle += QStringLiteral("     return 0;\n {\n");
    }
    commonSingle += tail;
    auto runCommon = [&](const QString &patchText) {
        const CodexApplyPatch::Result r = CodexApplyPatch::apply(patchText, commonText);
        return r.ok && r.newContent == commonExpected;
    };
    const double commonSingleMs = bestMs(rounds, [&] { return runCommon(commonSingle); });
    const double commonSectionsMs = bestMs(rounds, [&] { return runCommon(commonSections); });
    printRow("patch format: common context lines, per change", commonSectionsMs, "one section, same changes",
             commonSingleMs);

    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    const QString path = root + QStringLiteral("/big.txt");
    const bool haveGnuPatch = !QStandardPaths::findExecutable(QStringLiteral("patch")).isEmpty();
    // GNU patch with the first `count` hunks, checked against `want`.
    auto gnuPatchMs = [&](qsizetype count, const QString &want) {
        const QString diffPath = root + QStringLiteral("/changes.diff");
        const QString outPath = root + QStringLiteral("/patched.txt");
        const QString diff = QStringLiteral("--- big.txt\n+++ big.txt\n") + hunks.mid(0, count).join(QString());
        // Its hunks are written with LF, which it matches only against LF lines.
        if (!haveGnuPatch || breaks != Breaks::Lf)
            return -2.0;
        if (!writeFile(path, text) || !writeFile(diffPath, diff))
            return -1.0;
        return bestMs(rounds, [&] {
            QProcess process;
            process.start(QStringLiteral("patch"),
                          {QStringLiteral("-s"), QStringLiteral("-o"), outPath, QStringLiteral("-i"), diffPath, path});
            return process.waitForFinished(-1) && process.exitCode() == 0 && readFile(outPath) == want;
        });
    };
    printRow("patch format: one section per change", sectionsMs, "GNU patch, one hunk per change",
             gnuPatchMs(hunks.size(), expected));

    // fs.apply_patch: the first `patchCount` changes, one patch each, beside
    // GNU patch with the same hunks.
    EventBus bus;
    WorkspaceService workspace(&bus);
    if (!workspace.open(root).ok) {
        std::printf("FAILED: could not open the workspace\n");
        return 1;
    }
    FsApplyPatchTool tool(&workspace, &bus);
    const ToolExecutionContext ctx;
    QJsonArray many;
    QStringList patchedLines = before;
    for (int k = 0; k < patchCount; ++k) {
        const int i = changed.at(k);
        many.append(QJsonObject{{QStringLiteral("path"), QStringLiteral("big.txt")},
                                {QStringLiteral("old_text"), lineOf(i)},
                                {QStringLiteral("new_text"), changedLineOf(i)}});
        patchedLines[i] = changedLineOf(i);
    }
    const QString patchedText = fileText(patchedLines);

    // The engine alone, without the tool's per-patch path checks and file I/O.
    QList<RivodeStrReplace::EditSequence::Edit> edits;
    QStringList wholeOld;
    QStringList wholeNew;
    for (int k = 0; k < patchCount; ++k)
        edits.append({lineOf(changed.at(k)), changedLineOf(changed.at(k)), false, 1});
    for (int i = changed.constFirst(); i <= changed.at(patchCount - 1); ++i) {
        wholeOld << before.at(i);
        wholeNew << patchedLines.at(i);
    }
    const double sequenceMs = bestMs(rounds, [&] {
        RivodeStrReplace::EditSequence sequence(text);
        (void)sequence.expect(edits);
        for (const RivodeStrReplace::EditSequence::Edit &edit : std::as_const(edits)) {
            if (sequence.apply(edit.oldString, edit.newString, false, 1).status != RivodeStrReplace::Outcome::Ok)
                return false;
        }
        return sequence.text() == patchedText;
    });
    const double wholeMs = bestMs(rounds, [&] {
        RivodeStrReplace::EditSequence sequence(text);
        return sequence.apply(wholeOld.join(u'\n'), wholeNew.join(u'\n'), false, 1).status
                   == RivodeStrReplace::Outcome::Ok
               && sequence.text() == patchedText;
    });
    const QByteArray engineLabel = QByteArray("edit sequence: ") + QByteArray::number(patchCount) + " edits";
    printRow(engineLabel.constData(), sequenceMs, "one edit, same changes", wholeMs);
    const double manyMs = bestMs(rounds, [&] {
        if (!writeFile(path, text))
            return false;
        const ToolResult r = tool.execute({{QStringLiteral("patches"), many}}, ctx);
        return r.ok && readFile(path) == patchedText;
    });
    const QByteArray label = QByteArray("fs.apply_patch: ") + QByteArray::number(patchCount) + " patches, one file";
    printRow(label.constData(), manyMs, "GNU patch, same changes", gnuPatchMs(patchCount, patchedText));
    if (anyWrong) {
        std::printf("FAILED: a wrong result above\n");
        return 1;
    }
    return 0;
}
