// The retrieval engine on a generated tree of 12000 source files: a cold
// build (nothing stored), a warm restart (everything stored, nothing
// changed), the time from writing a file to finding its new text by hybrid
// search, and hybrid queries; beside ripgrep reading the same tree.
//
//   bench_retrieval [files=12000] [rounds=3]

#include "bench/benchtiming.h"
#include "core/events/eventbus.h"
#include "core/index/codebaseindex.h"
#include "core/index/retrievalengine.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

namespace {
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

// Files of two functions each, named by their number, over shared words.
void generate(const QString &root, int count)
{
    for (int i = 0; i < count; ++i) {
        const QString dir = root + QStringLiteral("/pkg%1/mod%2").arg(i / 1000).arg((i / 50) % 20);
        if (i % 50 == 0)
            QDir().mkpath(dir);
        const QByteArray n = QByteArray::number(i);
        writeFile(dir + QStringLiteral("/unit%1.cpp").arg(i),
                  "#include <vector>\n\n// Parses the request payload and validates the session token.\n"
                  "int computeValue" + n + "(const std::vector<int> &items) {\n"
                  "    int total = 0;\n    for (int item : items)\n        total += item * " + n + ";\n"
                  "    return total;\n}\n\nclass RequestHandler" + n + " {\npublic:\n"
                  "    bool validateSession(int token) const { return token > " + n + "; }\n};\n");
    }
}

struct Engine {
    EventBus bus;
    WorkspaceService workspace{&bus};
    CodebaseIndex bm25{&workspace};
    RetrievalEngine engine;
    explicit Engine(const QString &root)
    {
        workspace.open(root);
        engine.setCodebaseIndex(&bm25);
        engine.setWorkspace(&workspace);
    }
};

// Runs `rg` with `args` in `dir`; the number of output lines, or -1.
qsizetype ripgrep(const QStringList &args, const QString &dir)
{
    if (QStandardPaths::findExecutable(QStringLiteral("rg")).isEmpty())
        return -1;
    QProcess process;
    process.setWorkingDirectory(dir);
    process.start(QStringLiteral("rg"), args + QStringList{QStringLiteral(".")});
    process.closeWriteChannel();
    if (!process.waitForFinished(600000))
        return -1;
    return process.readAllStandardOutput().count('\n');
}

void row(const char *name, double ms, const QString &note = QString())
{
    if (ms < 0)
        std::printf("%-48s %10s\n", name, "n/a");
    else
        std::printf("%-48s %10.1f %s\n", name, ms, qPrintable(note));
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const int files = argc > 1 ? std::max(1, atoi(argv[1])) : 12000;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    generate(root, files);
    std::printf("tree: %d files of C++ under %s\n\n%-48s %10s\n", files, qPrintable(root), "step", "best ms");

    const double cold = BenchTiming::bestMs(rounds, [&] {
        QDir(root + QStringLiteral("/.vorlex")).removeRecursively();
        Engine e(root);
        e.engine.rebuild();
        return e.engine.indexedFileCount() == files;
    });
    row("cold build (nothing stored)", cold);
    const double warm = BenchTiming::bestMs(rounds, [&] {
        Engine e(root);
        e.engine.rebuild();
        return e.engine.indexedFileCount() == files;
    });
    row("warm restart (stored, unchanged)", warm);
    const double rgRead = BenchTiming::bestMs(rounds, [&] {
        return ripgrep({QStringLiteral("-c"), QStringLiteral("total")}, root) == files;
    });
    row("rg -c over the same tree (reads every file)", rgRead);

    Engine e(root);
    e.engine.rebuild();
    int serial = 0;
    const double writeToSearch = BenchTiming::bestMs(rounds, [&] {
        const QString token = QStringLiteral("freshlyWrittenToken%1").arg(++serial);
        const QString path = root + QStringLiteral("/pkg0/mod0/unit7.cpp");
        QElapsedTimer clock;
        writeFile(path, QStringLiteral("int %1() { return 1; }\n").arg(token).toUtf8());
        e.workspace.fileBackend()->emitEntryChanged(path);
        clock.start();
        QEventLoop loop;
        QTimer poll;
        bool found = false;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            const QList<CodebaseHit> hits = e.engine.hybridSearch(token, 5, {});
            if (!hits.isEmpty() && hits.first().snippet.contains(token)) {
                found = true;
                loop.quit();
            } else if (clock.elapsed() > 20000) {
                loop.quit();
            }
        });
        poll.start(2);
        loop.exec();
        return found;
    });
    row("write to search (280 ms quiet time included)", writeToSearch);

    const QStringList queries{QStringLiteral("computeValue4711"), QStringLiteral("validate session token"),
                              QStringLiteral("RequestHandler"), QStringLiteral("parse request payload")};
    const int perRound = 20;
    for (const QString &query : queries) {
        const double ms = BenchTiming::bestMs(rounds, [&] {
            bool any = true;
            for (int i = 0; i < perRound; ++i)
                any = !e.engine.hybridSearch(query, 25, {}).isEmpty() && any;
            return any;
        });
        const QString label = QStringLiteral("hybridSearch \"%1\" (per query)").arg(query);
        row(qPrintable(label), ms < 0 ? ms : ms / perRound);
    }
    // A pasted page as a query.
    QStringList page;
    for (int i = 0; i < 4000; ++i)
        page.append(QStringLiteral("word%1").arg(i % 1500));
    page.first() = QStringLiteral("validateSession");
    const double longQuery = BenchTiming::bestMs(1, [&] { return !e.engine.hybridSearch(page.join(u' '), 25, {}).isEmpty(); });
    row("hybridSearch of a 4000-word query", longQuery);

    // Queries while a changed file is applied and stored on another thread.
    int asked = 0;
    int answered = 0;
    const double changeSave = BenchTiming::bestMs(1, [&] {
        const QString path = root + QStringLiteral("/pkg0/mod0/unit8.cpp");
        writeFile(path, "int changedAgain() { return 2; }\n");
        e.engine.noteFileChanged(path);
        std::atomic<bool> done{false};
        std::thread worker([&] {
            e.engine.flush();
            done.store(true);
        });
        while (!done.load()) {
            ++asked;
            if (!e.engine.hybridSearch(QStringLiteral("RequestHandler"), 25, {}).isEmpty())
                ++answered;
        }
        worker.join();
        return true;
    });
    row("one change applied and saved", changeSave,
        QStringLiteral("(queries meanwhile: %1 of %2 answered)").arg(answered).arg(asked));

    const double rgQuery = BenchTiming::bestMs(rounds, [&] {
        return ripgrep({QStringLiteral("-l"), QStringLiteral("computeValue4711\\b")}, root) == 1;
    });
    row("rg -l computeValue4711 (per query)", rgQuery);
    return 0;
}
