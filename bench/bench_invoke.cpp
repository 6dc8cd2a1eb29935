// Tool invocation overhead: ToolRegistry::invoke with a no-op tool against a
// direct ITool::execute call, on one thread and from the global thread pool.
#include "core/events/eventbus.h"
#include "core/permissions/permissionengine.h"
#include "core/tools/tooljsonschema.h"
#include "core/tools/toolregistry.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThreadPool>
#include <QtConcurrent>

#include <cstdio>

namespace {

class NoopTool final : public ITool {
public:
    ToolDefinition definition() const override
    {
        ToolDefinition d;
        d.name = QStringLiteral("Noop");
        d.requiredPermissions = {QStringLiteral("fs.read")};
        d.inputSchema = ToolJsonSchema::objectSchema(
            {{QStringLiteral("path"), ToolJsonSchema::stringProp(QStringLiteral("path"))}}, {QStringLiteral("path")});
        return d;
    }
    ToolResult execute(const QJsonObject &, const ToolExecutionContext &) override
    {
        return ToolResult::success({{QStringLiteral("ok"), true}});
    }
};

const QJsonObject kArgs{{QStringLiteral("path"), QStringLiteral("src/main.cpp")},
                        {QStringLiteral("_conversation_id"), QStringLiteral("c1")}};

double microsPerCall(const std::function<void(int)> &run, int calls)
{
    QElapsedTimer timer;
    timer.start();
    run(calls);
    return timer.nsecsElapsed() / 1e3 / calls;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    constexpr int kCalls = 100000;

    EventBus bus;
    PermissionEngine permissions(&bus);
    ToolRegistry registry(&permissions, &bus, nullptr);
    registry.registerTool(std::make_unique<NoopTool>());
    NoopTool direct;
    const ToolExecutionContext ctx;

    const double base = microsPerCall([&](int n) {
        for (int i = 0; i < n; ++i)
            (void)direct.execute(kArgs, ctx);
    }, kCalls);
    const double single = microsPerCall([&](int n) {
        for (int i = 0; i < n; ++i)
            (void)registry.invoke(QStringLiteral("Noop"), kArgs);
    }, kCalls);
    QCoreApplication::processEvents();
    const double folded = microsPerCall([&](int n) {
        for (int i = 0; i < n; ++i)
            (void)registry.invoke(QStringLiteral("noop"), kArgs);
    }, kCalls);
    QCoreApplication::processEvents();

    QList<int> indexes(kCalls);
    const int threads = QThreadPool::globalInstance()->maxThreadCount();
    const double pooled = microsPerCall([&](int) {
        QtConcurrent::blockingMap(indexes, [&registry](int &) {
            (void)registry.invoke(QStringLiteral("Noop"), kArgs);
        });
    }, kCalls);
    QCoreApplication::processEvents();

    std::printf("direct execute:               %8.2f us/call\n", base);
    std::printf("invoke, 1 thread:             %8.2f us/call  (%.1fx direct)\n", single, single / base);
    std::printf("invoke, folded name:          %8.2f us/call\n", folded);
    std::printf("invoke, pool of %2d threads:   %8.2f us/call wall  (%.0f calls/s)\n", threads, pooled,
                1e6 / pooled);
    return 0;
}
