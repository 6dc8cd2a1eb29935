// Workspace edits as language servers send them, beside GNU patch applying
// the same change as a unified diff: 20,000 edits in one 10 MB file, and a
// rename that touches 500 files.

#include "bench/benchtiming.h"
#include "core/lsp/lspmanager.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <tuple>

namespace {

// Times LspManager applying edit lists beside other ways of making the same change, and ends with
// exit code 1 when an applied workspace edit or a patched file differs from the expected bytes.
// The edit list and the unified diff come from the same generated lines, so both tools must arrive
// at one result. main runs three parts in order: the big file, the rename, then lists with an
// overlapping range. In the first two the files are rewritten before either tool runs; the third
// works on strings in memory, with a one-pass copy as the peer.
constexpr int kLines = 200000;
constexpr int kEdits = 20000;
constexpr int kFiles = 500;
constexpr int kRounds = 3;

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Lines and characters count from 0 and `to` is exclusive, as LSP defines ranges. Both ends lie on
// one line; main builds its two-line range by hand.
QJsonObject textEdit(int line, int from, int to, const QString &text)
{
    return {{"range", QJsonObject{{"start", QJsonObject{{"line", line}, {"character", from}}},
                                  {"end", QJsonObject{{"line", line}, {"character", to}}}}},
            {"newText", text}};
}

// The columns used in main rest on this layout: 10 characters of prefix, 7 digits and " = " put
// the name at column 20, so "compute" covers 20 to 27. Zero padding holds that for numbers up to
// 9,999,999. With "compute" a line is 50 bytes, and 200,000 of them make the 10 MB.
QByteArray lineText(int i, const char *name)
{
    return QByteArray("    value_") + QByteArray::number(i).rightJustified(7, '0') + " = " + name
           + "(counter, 42);  // pad\n";
}

// With -p0 the names in the diff's headers are used unchanged, relative to `dir`. A process that
// does not start, runs over ten minutes, crashes or exits non-zero gives false.
bool runPatch(const QString &patch, const QString &dir, const QString &diff)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(patch, {"-s", "-p0", "-i", diff});
    return p.waitForFinished(600000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The ratio is patch's time over ours: 200 ms against 100 ms prints 2.00, so above 1 patch was
// slower. A time that is not positive makes it 0.00.
void report(const char *name, double ours, double patch)
{
    std::printf("%-34s vorlex %9.1f ms   patch %9.1f ms   ratio %.2f\n", name, ours, patch,
                ours > 0 && patch > 0 ? patch / ours : 0.0);
}

// The peer of the overlapping list: its edits located once in the original
// text and copied in one pass, as a plain application does.
QString plainOnePass(const QString &text, const QJsonArray &edits)
{
    // Start offset of each line, so a position costs one lookup. After a final newline the last
    // entry equals the size of the text.
    QList<qsizetype> starts{0};
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('\n'))
            starts.append(i + 1);
    }
    // A line past the last one, or an offset past the end, becomes the size of the text, so the
    // copies below stay inside it.
    auto offset = [&](const QJsonObject &p) {
        const int line = p.value(QLatin1String("line")).toInt();
        return line < starts.size() ? qMin(starts.at(line) + p.value(QLatin1String("character")).toInt(), text.size())
                                    : text.size();
    };
    QList<std::tuple<qsizetype, qsizetype, QString>> located;
    located.reserve(edits.size());
    for (const QJsonValue &v : edits) {
        const QJsonObject range = v.toObject().value(QLatin1String("range")).toObject();
        located.append({offset(range.value(QLatin1String("start")).toObject()),
                        offset(range.value(QLatin1String("end")).toObject()),
                        v.toObject().value(QLatin1String("newText")).toString()});
    }
    std::sort(located.begin(), located.end(),
              [](const auto &a, const auto &b) { return std::get<0>(a) < std::get<0>(b); });
    QString out;
    out.reserve(text.size());
    qsizetype at = 0;
    // `at` is how far the original has been consumed. An edit starting before it copies no
    // original text first, and qMax keeps `at` from moving back when a range lies inside an
    // earlier one. New texts are written whole, so around main's extra range the output reads
    // "evaluateXevaluate".
    for (const auto &[from, to, newText] : std::as_const(located)) {
        if (from > at)
            out.append(QStringView(text).mid(at, from - at));
        out.append(newText);
        at = qMax(at, to);
    }
    out.append(QStringView(text).mid(at));
    return out;
}

// The expected text of an edit list with overlapping ranges, built on a list
// of lines: the edits last first (at one start, the later entry first), each
// one's positions read in the text the ones before it left.
QString expectedSequential(const QString &text, const QJsonArray &edits)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    // Start line, start character and list index form the sort key. The index makes each key
    // unique, so the order does not depend on std::sort being stable.
    QList<std::tuple<int, int, int, int, int, QString>> order;
    for (int i = 0; i < edits.size(); ++i) {
        const QJsonObject edit = edits.at(i).toObject();
        const QJsonObject range = edit.value(QLatin1String("range")).toObject();
        const QJsonObject start = range.value(QLatin1String("start")).toObject();
        const QJsonObject end = range.value(QLatin1String("end")).toObject();
        order.append({start.value(QLatin1String("line")).toInt(), start.value(QLatin1String("character")).toInt(), i,
                      end.value(QLatin1String("line")).toInt(), end.value(QLatin1String("character")).toInt(),
                      edit.value(QLatin1String("newText")).toString()});
    }
    std::sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
        return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a))
               > std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b));
    });
    // Working from the bottom up keeps the start lines of the remaining edits valid: an edit that
    // changes the line count shifts lines below its own start.
    for (const auto &[startLine, startChar, index, endLine, endChar, newText] : std::as_const(order)) {
        Q_UNUSED(index);
        if (endLine >= lines.size())
            continue;
        // Traced for main's extra range, from line m, column 25, to line m + 1, column 22: line m
        // + 1 already reads "evaluate", so the join gives "compu" + "X" + "aluate(counter". The
        // edit of line m then replaces columns 20 to 27, now "compuXa", and leaves
        // "evaluateluate(counter".
        const QString joined = lines.at(startLine).left(startChar) + newText + lines.at(endLine).mid(endChar);
        const QStringList pieces = joined.split(QLatin1Char('\n'));
        // In place where the line count stays: moving the list's tail for
        // every edit would take minutes.
        const int taken = endLine - startLine + 1;
        for (int k = 0; k < qMin(taken, int(pieces.size())); ++k)
            lines[startLine + k] = pieces.at(k);
        // The extra range takes 2 lines and yields 1 piece, so one line goes. The loop below
        // covers the opposite case, a new text with more newlines than its range spans.
        if (taken > pieces.size())
            lines.remove(startLine + pieces.size(), taken - pieces.size());
        for (int k = taken; k < pieces.size(); ++k)
            lines.insert(startLine + k, pieces.at(k));
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString patch = QStandardPaths::findExecutable("patch");
    if (patch.isEmpty()) {
        std::fprintf(stderr, "patch is not installed\n");
        return 1;
    }
    QTemporaryDir dir;
    const QString root = dir.path() + "/ws";
    QDir().mkpath(root);

    // One big file: every tenth line renames a call.
    QByteArray before;
    QByteArray after;
    QByteArray diff = "--- big.txt\n+++ big.txt\n";
    QJsonArray edits;
    for (int i = 0; i < kLines; ++i) {
        const bool edited = i % (kLines / kEdits) == 0;
        before += lineText(i, "compute");
        after += lineText(i, edited ? "evaluate" : "compute");
        if (edited) {
            diff += "@@ -" + QByteArray::number(i + 1) + ",1 +" + QByteArray::number(i + 1) + ",1 @@\n";
            diff += "-" + lineText(i, "compute") + "+" + lineText(i, "evaluate");
            edits.append(textEdit(i, 20, 27, "evaluate"));
        }
    }
    const QString big = root + "/big.txt";
    const QString bigDiff = dir.path() + "/big.diff";
    writeBytes(bigDiff, diff);

    WorkspaceService workspace(nullptr);
    if (!workspace.open(root).ok)
        return 1;
    LspManager manager(&workspace);
    manager.setRestartOnWorkspaceChange(false);
    std::printf("one file of %.1f MB, %d edits; %d files renamed\n", before.size() / 1e6, int(edits.size()), kFiles);

    const double textOnly = BenchTiming::bestMs(kRounds, [&] {
        return LspManager::applyTextEdits(QString::fromUtf8(before), edits).toUtf8() == after;
    });
    const QJsonObject bigEdit{{"changes", QJsonObject{{LspManager::fileUri(big), edits}}}};
    double ours = -1;
    double theirs = -1;
    for (int round = 0; round < kRounds; ++round) {
        // Both tools change the file in place, so it is written anew before each; the second would
        // otherwise meet text already renamed.
        writeBytes(big, before);
        QElapsedTimer t;
        t.start();
        if (!manager.applyWorkspaceEdit(bigEdit))
            return 1;
        // The clock is read before the check, so reading 10 MB back is not counted. Patch's time
        // below includes starting its process, while ours runs inside this one.
        const double ms = t.nsecsElapsed() / 1e6;
        if (readBytes(big) != after)
            return 1;
        ours = ours < 0 ? ms : qMin(ours, ms);
        writeBytes(big, before);
        t.restart();
        if (!runPatch(patch, root, bigDiff))
            return 1;
        const double pms = t.nsecsElapsed() / 1e6;
        if (readBytes(big) != after)
            return 1;
        theirs = theirs < 0 ? pms : qMin(theirs, pms);
    }
    std::printf("%-34s vorlex %9.1f ms\n", "20,000 edits, text only", textOnly);
    report("20,000 edits in a 10 MB file", ours, theirs);

    // A rename over 500 files of 40 lines, two uses in each.
    QJsonObject changes;
    QByteArray renameDiff;
    QList<QPair<QString, QByteArray>> originals;
    QList<QByteArray> renamed;
    for (int f = 0; f < kFiles; ++f) {
        const QString name = QStringLiteral("src/m%1/f%2.cpp").arg(f / 50).arg(f);
        QByteArray text;
        QByteArray changed;
        for (int l = 0; l < 40; ++l) {
            const char *use = (l == 3 || l == 30) ? "old_name" : "keep";
            text += "int v" + QByteArray::number(l) + " = " + use + "(1);\n";
            changed += "int v" + QByteArray::number(l) + " = " + (l == 3 || l == 30 ? "new_name" : "keep") + "(1);\n";
        }
        originals.append({name, text});
        renamed.append(changed);
        renameDiff += "--- " + name.toUtf8() + "\n+++ " + name.toUtf8() + "\n";
        for (int l : {3, 30}) {
            const QByteArray n = QByteArray::number(l + 1);
            renameDiff += "@@ -" + n + ",1 +" + n + ",1 @@\n-int v" + QByteArray::number(l) + " = old_name(1);\n+int v"
                          + QByteArray::number(l) + " = new_name(1);\n";
        }
        const int column = QByteArray("int v" + QByteArray::number(3) + " = ").size();
        const int column30 = QByteArray("int v" + QByteArray::number(30) + " = ").size();
        changes.insert(LspManager::fileUri(root + "/" + name),
                       QJsonArray{textEdit(3, column, column + 8, "new_name"),
                                  textEdit(30, column30, column30 + 8, "new_name")});
    }
    const QString renameDiffPath = dir.path() + "/rename.diff";
    writeBytes(renameDiffPath, renameDiff);
    auto reset = [&] {
        for (const auto &[name, text] : std::as_const(originals))
            writeBytes(root + "/" + name, text);
    };
    auto check = [&] {
        for (int f = 0; f < kFiles; ++f) {
            if (readBytes(root + "/" + originals.at(f).first) != renamed.at(f))
                return false;
        }
        return true;
    };
    const QJsonObject renameEdit{{"changes", changes}};
    // Back to "no time yet", or the big file's figures would enter the minimum.
    ours = theirs = -1;
    for (int round = 0; round < kRounds; ++round) {
        reset();
        QElapsedTimer t;
        t.start();
        int count = 0;
        if (!manager.applyWorkspaceEdit(renameEdit, &count) || count != kFiles)
            return 1;
        const double ms = t.nsecsElapsed() / 1e6;
        if (!check())
            return 1;
        ours = ours < 0 ? ms : qMin(ours, ms);
        reset();
        t.restart();
        if (!runPatch(patch, root, renameDiffPath))
            return 1;
        const double pms = t.nsecsElapsed() / 1e6;
        if (!check())
            return 1;
        theirs = theirs < 0 ? pms : qMin(theirs, pms);
    }
    report("rename across 500 files", ours, theirs);

    // 50,000 edits, one per line, where one range reaches into the next
    // line's: the list is applied one edit after the other.
    for (const int count : {5000, 50000}) {
        QString text;
        QJsonArray overlapping;
        for (int i = 0; i < count; ++i) {
            text += QString::fromLatin1(lineText(i, "compute"));
            overlapping.append(textEdit(i, 20, 27, QStringLiteral("evaluate")));
        }
        overlapping.append(QJsonObject{
            {"range", QJsonObject{{"start", QJsonObject{{"line", count / 2}, {"character", 25}}},
                                  {"end", QJsonObject{{"line", count / 2 + 1}, {"character", 22}}}}},
            {"newText", QStringLiteral("X")}});
        const QString expected = expectedSequential(text, overlapping);
        const double mine = BenchTiming::bestMs(kRounds, [&] {
            return LspManager::applyTextEdits(text, overlapping) == expected;
        });
        // For overlapping ranges the plain pass yields another text than expectedSequential, so it
        // is checked for being non-empty and not for equality.
        const double plain = BenchTiming::bestMs(kRounds, [&] { return !plainOnePass(text, overlapping).isEmpty(); });
        // This ratio is ours over the peer's, the other way round from report: below 1 means ours
        // was faster.
        std::printf("%6d edits, one overlapping range   vorlex %9.1f ms   plain %9.1f ms   ratio %.2f\n", count,
                    mine, plain, plain > 0 ? mine / plain : 0.0);
        if (mine < 0) {
            std::printf("WRONG: %d edits, one overlapping range: vorlex's text differs from the one applied line by "
                        "line\n",
                        count);
            return 1;
        }
        if (plain < 0) {
            std::printf("FAILED: an empty text after the plain pass\n");
            return 1;
        }
    }
    return 0;
}
