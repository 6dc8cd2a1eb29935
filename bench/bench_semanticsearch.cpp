// SemanticSearch through ToolRegistry::invoke on a generated tree: the first
// call (the engine's index not built yet, so an earlier source answers) and a
// warm call once the hybrid engine is ready, beside `rg -i -l` for the same
// word. Usage: bench_semanticsearch [file-count]

#include "benchtiming.h"

#include "core/events/eventbus.h"
#include "core/index/codebaseindex.h"
#include "core/index/retrievalengine.h"
#include "core/tools/rivode/rivodesemanticsearchtool.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace {

// writeTree plants this word in a few files. It is built from none of the generated names, so the
// planted files are the only ones either search can find by its text.
constexpr char kWord[] = "quasarthrottle";

// The text depends only on the file number, so two runs with the same count search the same tree.
// False comes back at the first folder or file that cannot be made or written whole.
bool writeTree(const QString &root, int files)
{
    static const char *const words[] = {"parse", "render", "widget", "config", "buffer", "stream",
                                        "token",  "layout", "signal", "socket", "thread", "cache"};
    for (int i = 0; i < files; ++i) {
        const QString folder = root + QStringLiteral("/mod%1").arg(i / 100);
        // A folder holds 100 files and is made when its first one comes up: file 250 goes to mod2,
        // which was made at file 200.
        if (i % 100 == 0 && !QDir().mkpath(folder))
            return false;
        QByteArray text;
        for (int line = 0; line < 20; ++line) {
            const char *a = words[(i + line) % 12];
            const char *b = words[(i * 7 + line) % 12];
            text += "int " + QByteArray(a) + "_" + QByteArray(b) + "_" + QByteArray::number(line) + "(int x) { return x + "
                + QByteArray::number(i) + "; }\n";
        }
        // Files 7, 507, 1007 and so on get the word. The expected count in main is worked out from
        // this same rule, so the two must change together.
        if (i % 500 == 7)
            text += "// the " + QByteArray(kWord) + " keeps the queue short\n";
        QFile file(folder + QStringLiteral("/f%1.cpp").arg(i));
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // The index and settings go to throw-away folders, not the user's.
    QTemporaryDir home;
    // Set before the application and the services exist, so that nothing looks up a folder under
    // the old values. The rg child inherits them too.
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toUtf8());
    qputenv("VORLEX_SETTINGS_INI", (home.path() + QStringLiteral("/settings.ini")).toUtf8());
    QCoreApplication app(argc, argv);
    // Text that is no number becomes 0 and is raised to 100, which still leaves one file with the
    // word, file 7.
    const int files = argc > 1 ? qMax(100, QByteArray(argv[1]).toInt()) : 20000;

    QTemporaryDir dir;
    if (!dir.isValid() || !writeTree(dir.path(), files)) {
        std::fprintf(stderr, "could not write the tree\n");
        return 1;
    }
    // These objects hold pointers to each other, so the order of declaration matters: the registry
    // is destroyed first and the bus last.
    EventBus bus;
    WorkspaceService workspace(&bus);
    if (!workspace.open(dir.path()).ok) {
        std::fprintf(stderr, "no workspace\n");
        return 1;
    }
    CodebaseIndex bm25(&workspace);
    RetrievalEngine engine;
    engine.setCodebaseIndex(&bm25);
    engine.setWorkspace(&workspace);
    workspace.setRetrievalEngine(&engine);
    // Null stands where bench_searchtools passes a PermissionEngine, so the tool times of the two
    // programs do not cover the same setup.
    ToolRegistry registry(nullptr, &bus, &workspace);
    registry.registerTool(std::make_unique<RivodeSemanticSearchTool>(&workspace, &bm25));
    const QJsonObject args{{QStringLiteral("query"), QString::fromLatin1(kWord)}};

    QString firstEngine;
    QElapsedTimer timer;
    timer.start();
    // Timed once, with no events processed by main beforehand: a repeat would no longer measure a
    // first call.
    const ToolResult first = registry.invoke(QStringLiteral("SemanticSearch"), args);
    const double firstMs = timer.nsecsElapsed() / 1e6;
    if (!first.ok) {
        std::fprintf(stderr, "first call failed: %s\n", qPrintable(first.errorMessage));
        return 1;
    }
    firstEngine = first.data.value(QStringLiteral("engine")).toString();

    // Warm: once the hybrid engine answers.
    QDeadlineTimer ready(600000);
    // Each turn runs pending events, then asks again and looks at which engine answered. If ten
    // minutes pass first, the run goes on, and the name printed with the warm row is the one from
    // the last poll.
    QString warmEngine;
    while (!ready.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
        const ToolResult r = registry.invoke(QStringLiteral("SemanticSearch"), args);
        warmEngine = r.data.value(QStringLiteral("engine")).toString();
        if (r.ok && warmEngine.startsWith(QLatin1String("hybrid")))
            break;
    }
    // The number of files numbered 7, 507, 1007 and so on, rounded up: 507 files give 999 / 500 =
    // 1, 508 give 1000 / 500 = 2, and the default 20000 give 40.
    const int expected = (files + 492) / 500;
    const double warmMs = BenchTiming::bestMs(5, [&] {
        const ToolResult r = registry.invoke(QStringLiteral("SemanticSearch"), args);
        return r.ok && r.data.value(QStringLiteral("count")).toInt() > 0;
    });
    // With -l rg prints one line per matching file, so the newlines must equal the planted files
    // exactly, where the tool only has to find something. The time includes starting the process.
    const double rgMs = BenchTiming::bestMs(5, [&] {
        QProcess rg;
        rg.start(QStringLiteral("rg"), {QStringLiteral("-i"), QStringLiteral("-l"), QString::fromLatin1(kWord),
                                        dir.path()});
        return rg.waitForFinished(120000) && rg.readAllStandardOutput().count('\n') == expected;
    });
    std::printf("SemanticSearch on %d files for \"%s\"\n", files, kWord);
    std::printf("  first call  %9.1f ms  (answered by %s)\n", firstMs, qPrintable(firstEngine));
    std::printf("  warm call   %9.1f ms  (answered by %s)\n", warmMs, qPrintable(warmEngine));
    std::printf("  rg -i -l    %9.1f ms\n", rgMs);
    if (rgMs > 0 && warmMs > 0)
        std::printf("  warm / rg   %9.2fx   first / rg %9.2fx\n", warmMs / rgMs, firstMs / rgMs);
    // A missing or failing rg also gives exit code 1, even when the tool itself answered.
    return warmMs > 0 && rgMs > 0 ? 0 : 1;
}
