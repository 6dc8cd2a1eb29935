// fs.read_range near the end of a large generated text file: a byte range
// (one seek), the last lines counted from the end, and a line range given
// from the start (one streaming pass over the lines before it), beside
// `tail -c`, `dd skip=`, `tail -n` and `sed -n` on the same file; each pair
// runs in turn.
//
//   bench_readrange [megabytes=1024] [rounds=3]

#include "bench/benchtiming.h"
#include "core/events/eventbus.h"
#include "core/tools/fs/fsrangetool.h"
#include "core/tools/rivode/rivodereadtool.h"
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
#include <vector>

namespace {
// One line of the printed table. Times are in milliseconds, and a negative toolMs marks a case
// whose result was wrong, so it must be tested before a ratio is formed.
struct Row {
    const char *what;
    double toolMs;
    const char *otherName;
    double otherMs; // -1: not run
};

using BenchTiming::bestMs;

// Runs a command and checks that its output is `expected`.
bool runCommand(const QString &program, const QStringList &args, const QByteArray &expected)
{
    // The time of a command includes starting its process, reading its whole output and comparing
    // it. The wait has no limit, as a forward pass over a large file can take long; a program that
    // cannot start returns false here.
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(-1) || process.exitCode() != 0)
        return false;
    return process.readAllStandardOutput() == expected;
}

// Every line has the same length, so a line number converts to a byte offset by multiplying: line
// n starts at (n - 1) * 64. The cases below rely on this.
QByteArray lineOf(qint64 number)
{
    // 64 bytes a line with the line feed.
    QByteArray line = "line " + QByteArray::number(number).rightJustified(12, '0') + ' ';
    // The text so far is 5 + 12 + 1 = 18 bytes, so 45 fill bytes bring it to 63; the caller adds
    // the line feed as the 64th.
    line += QByteArray(63 - line.size(), 'x');
    return line;
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 megabytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 3;
    // One MiB holds 16,384 lines, so the default of 1024 gives 16,777,216.
    const qint64 lineCount = megabytes * 1024 * 1024 / 64;

    QTemporaryDir dir;
    // Symlinks in the temporary path are resolved, so the workspace root and the path handed to
    // the commands are spelled the same way.
    const QString root = QDir(dir.path()).canonicalPath();
    const QString path = root + QStringLiteral("/big.txt");
    {
        // The file object lives in this block only: leaving it closes the file and flushes what is
        // buffered, before the tools or other processes read it.
        QElapsedTimer timer;
        timer.start();
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        QByteArray block;
        for (qint64 i = 1; i <= lineCount; ++i) {
            block += lineOf(i) + '\n';
            // Lines are gathered into blocks of 4 MiB, which is 65,536 lines, to avoid one write
            // call a line.
            if (block.size() >= (1 << 22)) {
                file.write(block);
                block.clear();
            }
        }
        // Writes what is left below a full block; with 1 megabyte this is the only write.
        file.write(block);
        std::printf("generated %lld MiB, %lld lines in %.0f ms\n", megabytes, lineCount, timer.nsecsElapsed() / 1e6);
    }

    // Locals are destroyed in reverse order, so the bus outlives the workspace that points to it,
    // and the workspace outlives the tools.
    EventBus bus;
    WorkspaceService workspace(&bus);
    if (!workspace.open(root).ok)
        return 1;
    FsReadRangeTool tool(&workspace, nullptr);
    const ToolExecutionContext ctx;

    // The last ten lines, 640 bytes, serve as the expected result for the byte range, dd and the
    // forward line range alike.
    const QByteArray lastLines = [&] {
        QByteArray out;
        for (qint64 i = lineCount - 9; i <= lineCount; ++i)
            out += lineOf(i) + '\n';
        return out;
    }();
    const QByteArray firstLines = [&] {
        QByteArray out;
        for (qint64 i = 1; i <= 100; ++i)
            out += lineOf(i) + '\n';
        return out;
    }();

    const QByteArray last100 = [&] {
        QByteArray out;
        for (qint64 i = lineCount - 99; i <= lineCount; ++i)
            out += lineOf(i) + '\n';
        return out;
    }();
    const qint64 size = lineCount * 64;
    const bool haveTail = !QStandardPaths::findExecutable(QStringLiteral("tail")).isEmpty();
    const bool haveSed = !QStandardPaths::findExecutable(QStringLiteral("sed")).isEmpty();
    const bool haveDd = !QStandardPaths::findExecutable(QStringLiteral("dd")).isEmpty();
    const QString from = QString::number(lineCount - 9);
    const QString to = QString::number(lineCount);

    // Runs the tool for a line range and checks the text. The content of a line range comes
    // without its final line feed, so one is added before comparing with the expected bytes.
    auto lineCall = [&](const QJsonObject &range, const QByteArray &expected) {
        QJsonObject args = range;
        args.insert(QStringLiteral("path"), QStringLiteral("big.txt"));
        const ToolResult r = tool.execute(args, ctx);
        return r.ok && (r.data.value(QStringLiteral("content")).toString() + QLatin1Char('\n')).toUtf8() == expected;
    };
    // Only a start is given, so the range runs to the end of the file. For 1024 MiB it starts at
    // 1,073,741,824 - 640 = 1,073,741,184, which a double holds exactly. A byte range keeps the
    // last line feed, so none is added here.
    auto byteCall = [&] {
        const ToolResult r = tool.execute({{QStringLiteral("path"), QStringLiteral("big.txt")},
                                           {QStringLiteral("unit"), QStringLiteral("byte")},
                                           {QStringLiteral("start"), double(size - 640)}},
                                          ctx);
        return r.ok && r.data.value(QStringLiteral("content")).toString().toUtf8() == lastLines;
    };
    auto tailLines = [&] { return lineCall({{QStringLiteral("start"), -100}}, last100); };
    auto forwardTail = [&] {
        return lineCall({{QStringLiteral("start_line"), double(lineCount - 9)}, {QStringLiteral("end_line"), double(lineCount)}},
                        lastLines);
    };
    // The agent's Read tool on the last two lines: counted from the end, and
    // as a model that knows the line count asks for them.
    RivodeReadTool read(&workspace, nullptr);
    const QByteArray lastTwo = lineOf(lineCount - 1) + '\n' + lineOf(lineCount) + '\n';
    // A negative offset counts from the end and a positive one is a line number, so -2 and
    // lineCount - 1 must give the same two lines. Line numbers are turned off so that the content
    // equals the raw file text.
    auto readLastTwo = [&](double offset) {
        const ToolResult r = read.execute({{QStringLiteral("path"), QStringLiteral("big.txt")},
                                           {QStringLiteral("offset"), offset},
                                           {QStringLiteral("limit"), 2},
                                           {QStringLiteral("include_line_numbers"), false}},
                                          ctx);
        return r.ok && (r.data.value(QStringLiteral("content")).toString() + QLatin1Char('\n')).toUtf8() == lastTwo;
    };
    auto head = [&] { return lineCall({{QStringLiteral("start_line"), 1}, {QStringLiteral("end_line"), 100}}, firstLines); };

    // One case: both functions return whether their output was right, and `have` tells if the
    // other program was found.
    struct Pair {
        const char *what;
        std::function<bool()> tool;
        const char *otherName;
        bool have;
        std::function<bool()> other;
    };
    const Pair pairs[] = {
        {"bytes: last 640 bytes", byteCall, "tail -c 640", haveTail,
         [&] { return runCommand(QStringLiteral("tail"), {QStringLiteral("-c"), QStringLiteral("640"), path}, lastLines); }},
        {"bytes: last 640 bytes", byteCall, "dd skip=", haveDd,
         [&] {
             // With blocks of one line each, skipping lineCount - 10 blocks lands on the first
             // byte of line lineCount - 9, and ten blocks reach the end.
             return runCommand(QStringLiteral("dd"),
                               {QStringLiteral("if=") + path, QStringLiteral("bs=64"),
                                QStringLiteral("skip=%1").arg(lineCount - 10), QStringLiteral("count=10"),
                                QStringLiteral("status=none")},
                               lastLines);
         }},
        {"lines: last 100 (-100)", tailLines, "tail -n 100", haveTail,
         [&] { return runCommand(QStringLiteral("tail"), {QStringLiteral("-n"), QStringLiteral("100"), path}, last100); }},
        {"lines: N-9..N forward", forwardTail, "sed -n N-9,Np", haveSed,
         [&] {
             return runCommand(QStringLiteral("sed"), {QStringLiteral("-n"), from + QLatin1Char(',') + to + QStringLiteral("p"), path},
                               lastLines);
         }},
        {"Read: offset -2", [&] { return readLastTwo(-2); }, "tail -n 2", haveTail,
         [&] { return runCommand(QStringLiteral("tail"), {QStringLiteral("-n"), QStringLiteral("2"), path}, lastTwo); }},
        {"Read: offset N-1", [&] { return readLastTwo(double(lineCount - 1)); }, "tail -n 2", haveTail,
         [&] { return runCommand(QStringLiteral("tail"), {QStringLiteral("-n"), QStringLiteral("2"), path}, lastTwo); }},
        {"lines: first 100 lines", head, "sed -n 1,100p;100q", haveSed,
         [&] { return runCommand(QStringLiteral("sed"), {QStringLiteral("-n"), QStringLiteral("1,100p;100q"), path}, firstLines); }},
    };
    std::vector<Row> rows;
    for (const Pair &pair : pairs) {
        // Without the other program the tool is still timed and checked, and -1 stands for the
        // missing time.
        if (!pair.have) {
            rows.push_back({pair.what, bestMs(rounds, pair.tool), pair.otherName, -1});
            continue;
        }
        const BenchTiming::PairMs ms = BenchTiming::bestPairMs(rounds, pair.tool, pair.other);
        rows.push_back({pair.what, ms.first, pair.otherName, ms.second});
    }

    std::printf("%-24s %12s   %-20s %12s %8s\n", "case", "read_range", "other", "other ms", "ratio");
    bool wrong = false;
    for (const Row &row : rows) {
        if (row.toolMs < 0) {
            std::printf("%-24s %12s   (wrong result)\n", row.what, "-");
            wrong = true;
            continue;
        }
        // A negative time would give a meaningless ratio, so the column is left without one.
        // Otherwise the ratio is tool over other: 3 ms against 1.5 ms prints 2.00x, meaning the
        // tool was slower.
        if (row.otherMs < 0)
            std::printf("%-24s %9.2f ms   %-20s %12s\n", row.what, row.toolMs, row.otherName, "n/a");
        else
            std::printf("%-24s %9.2f ms   %-20s %9.2f ms %7.2fx\n", row.what, row.toolMs, row.otherName, row.otherMs,
                        row.toolMs / row.otherMs);
    }
    // The whole table is printed before the failure is reported, so one wrong case does not hide
    // the others.
    if (wrong) {
        std::printf("FAILED: a wrong result above\n");
        return 1;
    }
    return 0;
}
