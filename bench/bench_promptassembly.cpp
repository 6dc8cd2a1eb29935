// Prompt assembly on a large workspace: the first (cold) full assembly, a
// warm one from the cache, the project layout beside `tree -L 3 --gitignore`,
// and the agent environment record built before every model step.

#include "bench/benchtree.h"
#include "core/context/systempromptassembler.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// Writes on top of the tree that generate() has already made in the same root, creating
// directories where they are missing.
void addContextFiles(const QString &root)
{
    // 40 nested AGENTS.md files at several depths.
    for (int i = 0; i < 40; ++i) {
        // The first ten files go to pkg0 to pkg9, the other thirty to mod1, mod2 and mod3 below
        // them: 27 gives pkg7/mod2. No two numbers share a directory, so none overwrites another.
        const QString dir = i < 10 ? QStringLiteral("%1/pkg%2").arg(root).arg(i)
                                   : QStringLiteral("%1/pkg%2/mod%3").arg(root).arg(i % 10).arg(i / 10);
        QDir().mkpath(dir);
        BenchTree::touch(dir + QStringLiteral("/AGENTS.md"),
                         QStringLiteral("# Rules %1\nKeep functions short.\n").arg(i).toUtf8());
    }
    // This one lies in the root and comes on top of the 40 nested files.
    BenchTree::touch(root + QStringLiteral("/AGENTS.md"), "Run the tests before committing.\n");
    // 300 skills.
    for (int i = 0; i < 300; ++i) {
        // The number is padded to three digits, so 7 gives skill-007 and the directories sort in
        // numeric order.
        const QString dir = QStringLiteral("%1/.vorlex/skills/skill-%2").arg(root).arg(i, 3, 10, QLatin1Char('0'));
        QDir().mkpath(dir);
        BenchTree::touch(dir + QStringLiteral("/SKILL.md"),
                         QStringLiteral("---\nname: skill-%1\ndescription: Does task number %1 of the project in a "
                                        "careful and repeatable way.\n---\nSteps...\n")
                             .arg(i)
                             .toUtf8());
    }
    BenchTree::touch(root + QStringLiteral("/README.md"), "# Bench workspace\nA generated tree.\n");
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    // Set before the application object and the assembler exist. The new home is empty, so files
    // looked up through HOME cannot add to the prompt and change its size from one machine to the
    // next.
    qputenv("HOME", home.path().toUtf8());
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString root = dir.path();
    BenchTree::Layout layout;
    layout.rootIgnore = "build/\n";
    layout.fileContent = "int x;\n";
    layout.dependencyName = QStringLiteral("dep%1.js");
    const qsizetype extra = BenchTree::generate(root, 100000, layout);
    addContextFiles(root);
    std::printf("workspace: 100000 sources + %lld other files, 40 nested AGENTS.md, 300 skills\n\n",
                static_cast<long long>(extra));

    WorkspaceService ws(nullptr);
    // Leaves before anything is timed, as the assembler has nothing to work on without an open
    // workspace.
    if (!ws.open(root).ok)
        return 1;
    SystemPromptAssembler assembler;
    assembler.setWorkspace(&ws);

    QElapsedTimer timer;
    timer.start();
    // This must be the first assembly of this object. An earlier call would fill the cache and
    // turn the cold figure into a warm one.
    const AssembledPrompt cold = assembler.assemble(QString(), QStringLiteral("bench"), PromptContextDensity::Full);
    const double coldMs = timer.nsecsElapsed() / 1e6;
    // The value -1 means no time yet, so the first pass is taken whatever it is. After that the
    // smallest wins: 5.0, 3.2 and 4.1 ms give 3.2.
    double warmMs = -1;
    for (int i = 0; i < 5; ++i) {
        timer.restart();
        const AssembledPrompt warm = assembler.assemble(QString(), QStringLiteral("bench"), PromptContextDensity::Full);
        const double ms = timer.nsecsElapsed() / 1e6;
        // A warm context of another length than the cold one did not do the same work, so the run
        // ends with exit code 1 instead of printing a time for it.
        if (warm.context.size() != cold.context.size())
            return 1;
        warmMs = warmMs < 0 || ms < warmMs ? ms : warmMs;
    }
    std::printf("full assembly, cold cache:  %8.1f ms (%lld chars, %d skills listed)\n", coldMs,
                static_cast<long long>(cold.context.size()), cold.skillsIncludedCount);
    std::printf("full assembly, warm cache:  %8.1f ms\n\n", warmMs);

    BenchTree::Timing ours{QStringLiteral("buildProjectLayoutXml (400 entries, 3 levels)")};
    // Entries are counted by newlines with 4 taken off, so 404 newlines are reported as 400
    // entries.
    BenchTree::timeIt(ours, 5, [&] { return assembler.buildProjectLayoutXml().count(QLatin1Char('\n')) - 4; });
    // A tree that is not installed gives n/a; one that fails is a wrong answer.
    QStringList failed;
    BenchTree::Timing tree{QStringLiteral("tree -L 3 --gitignore (whole listing)")};
    const QString treeExe = QStandardPaths::findExecutable(QStringLiteral("tree"));
    // The return type is spelled out because the lambda returns both an int (-1) and a qsizetype,
    // from which the compiler could not deduce one type.
    BenchTree::timeIt(tree, 5, [&]() -> qsizetype {
        if (treeExe.isEmpty())
            return -1;
        QProcess p;
        p.start(treeExe, {QStringLiteral("-L"), QStringLiteral("3"), QStringLiteral("--gitignore"),
                          QStringLiteral("--noreport"), root});
        // A run gets two minutes. Each failing run adds the name, so one command can be listed
        // more than once at the end.
        if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            failed.append(tree.name);
            return -1;
        }
        // The first line is the root itself and --noreport drops the closing summary, so one less
        // than the number of lines is the number of entries.
        return p.readAllStandardOutput().count('\n') - 1;
    });
    // With --filelimit, tree does not go down into directories that hold more than 400 entries, so
    // this run can list less than the one above.
    BenchTree::Timing treeCapped{QStringLiteral("tree -L 3 --gitignore --filelimit 400")};
    BenchTree::timeIt(treeCapped, 5, [&]() -> qsizetype {
        if (treeExe.isEmpty())
            return -1;
        QProcess p;
        p.start(treeExe, {QStringLiteral("-L"), QStringLiteral("3"), QStringLiteral("--gitignore"),
                          QStringLiteral("--filelimit"), QStringLiteral("400"), QStringLiteral("--noreport"), root});
        if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            failed.append(treeCapped.name);
            return -1;
        }
        return p.readAllStandardOutput().count('\n') - 1;
    });
    // Each time is divided by that of buildProjectLayoutXml, whose own row therefore shows 1. The
    // lower bound of 0.001 ms keeps the division away from zero.
    BenchTree::printTable({&ours, &tree, &treeCapped},
                          [&](const BenchTree::Timing &t) { return t.bestMs / std::max(ours.bestMs, 0.001); });

    constexpr int steps = 200;
    // The record is too small to time singly, so 200 calls are timed together and divided. The key
    // counts are summed in the loop and divided in the same way, which also keeps each result in
    // use.
    timer.restart();
    qsizetype keys = 0;
    for (int i = 0; i < steps; ++i)
        keys += assembler.agentEnvJson().size();
    std::printf("\nagentEnvJson per model step: %8.3f ms (%d steps, %lld keys)\n", timer.nsecsElapsed() / 1e6 / steps,
                steps, static_cast<long long>(keys / steps));
    for (const QString &name : std::as_const(failed))
        std::printf("FAILED: %s did not end with exit code 0\n", qPrintable(name));
    // A machine without `tree` still ends with 0, since only runs that started and went wrong are
    // in the list.
    return failed.isEmpty() ? 0 : 1;
}
