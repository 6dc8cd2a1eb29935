// Installs the crash handlers like the program's entry point, leaves context
// notes and breadcrumbs, then dies the way its first argument names:
// segv, segv-thread, overflow, abort or throw; or overflows the stack of a
// pool thread: overflow-async (the async helper) or overflow-tool (a tool
// call of an agent run).

#include "core/agent/agentengine.h"
#include "core/app/applog.h"
#include "core/app/asyncwork.h"
#include "core/events/eventbus.h"
#include "core/permissions/permissionengine.h"
#include "core/settings/appsettings.h"
#include "core/crash/crashreporter.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <sys/resource.h>

namespace {
volatile std::uintptr_t g_badAddress = 0;

void writeThroughNull()
{
    *reinterpret_cast<volatile int *>(g_badAddress) = 1;
}

volatile bool g_keepGoing = true;

int recurseForever(int depth)
{
    volatile char frame[512];
    frame[0] = char(depth);
    if (!g_keepGoing)
        return frame[0];
    return recurseForever(depth + 1) + frame[0];
}

class RecursingTool final : public ITool {
public:
    ToolDefinition definition() const override
    {
        ToolDefinition d;
        d.name = QStringLiteral("Recurse");
        return d;
    }
    ToolResult execute(const QJsonObject &, const ToolExecutionContext &) override
    {
        std::printf("%d\n", recurseForever(0));
        return ToolResult::success({});
    }
};

// The services of one agent run whose only step overflows on the tool pool.
struct AgentRun {
    QTemporaryDir dir;
    EventBus bus;
    PermissionEngine permissions{&bus};
    WorkspaceService workspace{&bus};
    ToolRegistry registry{&permissions, &bus, &workspace};
    AgentEngine engine{&bus, &registry, nullptr, nullptr, &permissions};

    void start()
    {
        (void)workspace.open(dir.path());
        engine.setWorkspace(&workspace);
        registry.registerTool(std::make_unique<RecursingTool>());
        const QJsonObject step{{QStringLiteral("tool"), QStringLiteral("Recurse")}};
        engine.start(QStringLiteral("overflow"), {{QStringLiteral("provider"), QStringLiteral("scripted")},
                                                  {QStringLiteral("prompt"), QStringLiteral("go")},
                                                  {QStringLiteral("allowed_tools"), QJsonArray{QStringLiteral("Recurse")}},
                                                  {QStringLiteral("plan"), QJsonArray{step}}});
    }
};

void die(const QByteArray &how)
{
    if (how == "overflow-async") {
        AsyncWork::run<int>(qApp, [] { return recurseForever(0); }, [](const int &) {});
        return;
    }
    if (how == "overflow-tool") {
        static AgentRun run;
        run.start();
        return;
    }
    if (how == "segv") {
        writeThroughNull();
    } else if (how == "segv-thread") {
        std::thread worker(writeThroughNull);
        worker.join();
    } else if (how == "overflow") {
        std::printf("%d\n", recurseForever(0));
    } else if (how == "abort") {
        std::abort();
    } else if (how == "throw") {
        throw std::runtime_error("child failure token=abc123");
    }
    std::fprintf(stderr, "unknown scenario\n");
    std::exit(3);
}
}

int main(int argc, char **argv)
{
    // The test reads the report, not a core file.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);

    QCoreApplication::setOrganizationName(QStringLiteral("Vorlex"));
    QCoreApplication::setApplicationName(QStringLiteral("Vorlex"));
    CrashReporter::installEarlyHandlers();

    QCoreApplication app(argc, argv);
    const QByteArray how = argc > 1 ? QByteArray(argv[1]) : QByteArray();

    AppSettings settings;
    CrashReporter reporter(&settings, nullptr, nullptr);
    reporter.start(false);

    CrashReporter::noteContext(QStringLiteral("workspace"), QStringLiteral("/first"));
    CrashReporter::noteContext(QStringLiteral("  workspace "), QStringLiteral("/second"));
    CrashReporter::noteContext(QStringLiteral("tool"), QStringLiteral("fs.read token=abc123"));
    CrashReporter::noteContext(QStringLiteral("note3"), QStringLiteral(R"({"password": "correct horse battery"})"));
    for (int i = 4; i <= 24; ++i)
        CrashReporter::noteContext(QStringLiteral("note%1").arg(i), QStringLiteral("value %1").arg(i));
    CrashReporter::noteContext(QStringLiteral("overflow"), QStringLiteral("dropped"));

    // Breadcrumbs are recorded at most once per 200 ms: space the steps wider.
    // Each step starts the next one's wait, so that a busy machine that runs
    // the timers late cannot bunch them.
    AppLog::instance()->info(QStringLiteral("alpha password=hunter2 Authorization: Basic dXNlcjpwYXNz"));
    AppLog::instance()->info(QStringLiteral("beta"));
    QTimer::singleShot(250, Qt::PreciseTimer, &app, [&app, how] {
        AppLog::instance()->info(QStringLiteral("event type=agent.token"));
        AppLog::instance()->info(QStringLiteral("gamma"));
        QTimer::singleShot(250, Qt::PreciseTimer, &app, [&app, how] {
            AppLog::instance()->error(QStringLiteral("delta"));
            QTimer::singleShot(250, Qt::PreciseTimer, &app, [how] { die(how); });
        });
    });
    return app.exec();
}
