// The model's edit tools on one large file through ToolRegistry::invoke: a
// StrReplace of one line beside `sed -i` on a copy, and a "*** Begin Patch"
// text changing one line beside `git apply` of the same hunk on a copy. Every
// round changes the file (forth, then back), so each run reads, edits and
// writes the whole file; the edit lock and the checkpoint are on the tools' side,
// and the registry asks a permission engine, as the window's does, holding
// the session grant of writes a user gives.
//
//   bench_rivodeedits [mebibytes=20] [rounds=5]

#include "bench/benchtiming.h"
#include "core/events/eventbus.h"
#include "core/permissions/permissionengine.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>

namespace {

using BenchTiming::bestMs;

QByteArray lineOf(int number, const char *word = "fox")
{
    return QStringLiteral("line %1: the quick brown %2 jumps over the lazy dog\n")
        .arg(number, 7, 10, QLatin1Char('0'))
        .arg(QLatin1String(word))
        .toUtf8();
}

// Truncates first, so a shorter text leaves no tail of the old file. True only when the whole
// array was taken; callers leave the case unmeasured otherwise.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A file that can't be opened reads as empty. The callers compare the result with a text that is
// never empty, so a failed read counts as a wrong result.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs a program in dir and answers true only for a normal end with exit code 0 within two
// minutes. A program that can't start, crashes or runs out of time gives false, which the timing
// lambdas pass on as a failed run.
bool runTool(const QString &program, const QStringList &args, const QString &dir)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    process.start(program, args);
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Negative times are markers, not figures: a negative ms means our own case failed, a negative
// otherMs that there is nothing to compare with. The ratio is ours over theirs, so 30 ms beside 20
// ms prints 1.50x.
void printRow(const char *what, double ms, const char *otherName, double otherMs)
{
    if (ms < 0) {
        std::printf("%-34s %12s   (failed or wrong result)\n", what, "-");
        return;
    }
    if (otherMs < 0)
        std::printf("%-34s %9.1f ms   %-22s %12s\n", what, ms, otherName, "n/a");
    else
        std::printf("%-34s %9.1f ms   %-22s %9.1f ms %7.2fx\n", what, ms, otherName, otherMs, ms / otherMs);
}

} // namespace

// Exit code 2 means the setup failed and 1 that one of the two tool cases failed. Both pairs use
// the same text and the same middle line, and share the round counter that picks the direction of
// each run.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mebibytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 20;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 5;
    QTemporaryDir temp;
    // An argument that is no number parses as 0, so it is refused here together with real zeros
    // and negative values.
    if (!temp.isValid() || mebibytes < 1 || rounds < 1)
        return 2;
    // The temporary folder is resolved before "/ws" is added, since canonicalPath() gives an empty
    // string for a path that doesn't exist yet.
    const QString root = QDir(temp.path()).canonicalPath() + QStringLiteral("/ws");
    const QString other = QDir(temp.path()).canonicalPath() + QStringLiteral("/other");
    if (!QDir().mkpath(root) || !QDir().mkpath(other))
        return 2;

    QByteArray text;
    int lines = 0;
    // The shift binds before the comparison, so the loop ends at the first line that reaches the
    // size. A line has 58 bytes: 20 MiB takes 361578 lines, and middle becomes 180789.
    while (text.size() < mebibytes << 20)
        text += lineOf(lines++);
    const int middle = lines / 2;
    const QByteArray before = lineOf(middle);
    const QByteArray after = lineOf(middle, "cat");

    // The services hold pointers to one another, so each is declared after those it is given and
    // is destroyed before them.
    EventBus bus;
    WorkspaceService workspace(&bus);
    if (!workspace.open(root).ok)
        return 2;
    PermissionEngine permissions(&bus);
    if (!permissions.grant(QStringLiteral("fs.write"), QStringLiteral("session")))
        return 2;
    ToolRegistry registry(&permissions, &bus, &workspace);
    RivodeToolDeps deps;
    deps.workspaceService = &workspace;
    deps.eventBus = &bus;
    deps.toolRegistry = &registry;
    registerRivodeTools(&registry, deps);

    const QString mine = root + QStringLiteral("/big.txt");
    const QString theirs = other + QStringLiteral("/big.txt");
    std::printf("file: %d lines, %.1f MiB; best of %d rounds\n\n", lines, text.size() / 1048576.0, rounds);
    std::printf("%-34s %12s   %-22s %12s %8s\n", "case", "time", "beside", "time", "ratio");

    // StrReplace beside sed: one unique line, forth and back.
    int round = 0;
    // Even rounds turn fox into cat and odd rounds turn it back, so each run finds the text it
    // looks for. The counter must be 0 and the file fresh when a series starts. trimmed() takes
    // off the newline, leaving a match within one line.
    const auto strReplace = [&] {
        const bool forth = round++ % 2 == 0;
        const QByteArray from = forth ? before : after;
        const QByteArray to = forth ? after : before;
        const ToolResult r = registry.invoke(QStringLiteral("StrReplace"),
                                             QJsonObject{{QStringLiteral("path"), QStringLiteral("big.txt")},
                                                         {QStringLiteral("old_string"), QString::fromUtf8(from.trimmed())},
                                                         {QStringLiteral("new_string"), QString::fromUtf8(to.trimmed())}});
        return r.ok;
    };
    const auto sed = [&] {
        const bool forth = round++ % 2 == 0;
        const QByteArray from = (forth ? before : after).trimmed();
        const QByteArray to = (forth ? after : before).trimmed();
        // The text goes into the sed expression unescaped. That works because lineOf yields only
        // letters, digits, spaces and a colon, none of them special to sed; a slash or a dot in
        // the wording would need escaping.
        return runTool(QStringLiteral("sed"),
                       {QStringLiteral("-i"), QStringLiteral("s/%1/%2/").arg(QString::fromUtf8(from), QString::fromUtf8(to)),
                        QStringLiteral("big.txt")},
                       other);
    };
    double strMs = -1;
    double sedMs = -1;
    if (writeFile(mine, text)) {
        round = 0;
        // Doubling gives as many runs forth as back: 5 rounds ask for 10 runs, after which the
        // file must equal the starting text again. An odd count would leave "cat" in it and turn
        // the figure into a failure.
        strMs = bestMs(rounds * 2, strReplace);
        if (readFile(mine) != text)
            strMs = -1;
    }
    // Without sed the time stays -1, and the row shows "n/a" instead of failing the bench.
    if (!QStandardPaths::findExecutable(QStringLiteral("sed")).isEmpty() && writeFile(theirs, text)) {
        round = 0;
        sedMs = bestMs(rounds * 2, sed);
        if (readFile(theirs) != text)
            sedMs = -1;
    }
    printRow("StrReplace via invoke", strMs, "sed -i", sedMs);

    // A patch text beside git apply of the same hunk.
    const QByteArray context = lineOf(middle - 1);
    const QByteArray trailing = lineOf(middle + 1);
    // Each line from lineOf brings its own newline, so only the prefix is added here: a space for
    // context, minus for the old line, plus for the new one. The space of the first context line
    // is the one that ends the "@@" literal.
    const auto patchText = [&](const QByteArray &from, const QByteArray &to) {
        return QStringLiteral("*** Begin Patch\n*** Update File: big.txt\n@@\n ") + QString::fromUtf8(context)
            + QLatin1Char('-') + QString::fromUtf8(from) + QLatin1Char('+') + QString::fromUtf8(to) + QLatin1Char(' ')
            + QString::fromUtf8(trailing) + QStringLiteral("*** End Patch\n");
    };
    const QString forthPatch = patchText(before, after);
    const QString backPatch = patchText(after, before);
    const auto applyPatch = [&] {
        const bool forth = round++ % 2 == 0;
        const ToolResult r = registry.invoke(QStringLiteral("ApplyPatch"),
                                             QJsonObject{{QStringLiteral("patch"), forth ? forthPatch : backPatch}});
        return r.ok;
    };
    // lineOf counts from 0 and a hunk header from 1, so the context line numbered middle - 1
    // stands at file line middle, where the hunk starts. With middle 180789 the header reads
    // "-180789,3 +180789,3": two context lines and the one that changes.
    const QByteArray diff = "--- a/big.txt\n+++ b/big.txt\n@@ -" + QByteArray::number(middle) + ",3 +"
        + QByteArray::number(middle) + ",3 @@\n " + context + '-' + before + '+' + after + ' ' + trailing;
    if (!writeFile(other + QStringLiteral("/change.diff"), diff))
        return 2;
    // One diff file serves both directions: odd rounds apply it reversed with -R, which needs the
    // file as the round before left it.
    const auto gitApply = [&] {
        const bool forth = round++ % 2 == 0;
        QStringList args{QStringLiteral("apply")};
        if (!forth)
            args << QStringLiteral("-R");
        args << QStringLiteral("change.diff");
        return runTool(QStringLiteral("git"), args, other);
    };
    double patchMs = -1;
    double gitMs = -1;
    // The file is written anew, so this case starts from "fox" even when the StrReplace series
    // failed halfway.
    if (writeFile(mine, text)) {
        round = 0;
        patchMs = bestMs(rounds * 2, applyPatch);
        if (readFile(mine) != text)
            patchMs = -1;
    }
    if (!QStandardPaths::findExecutable(QStringLiteral("git")).isEmpty() && writeFile(theirs, text)) {
        round = 0;
        gitMs = bestMs(rounds * 2, gitApply);
        if (readFile(theirs) != text)
            gitMs = -1;
    }
    printRow("patch text via invoke", patchMs, "git apply", gitMs);
    // Only the two tool cases decide the exit code; a missing or failing sed or git doesn't.
    return strMs < 0 || patchMs < 0 ? 1 : 0;
}
