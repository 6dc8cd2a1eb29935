// 1000 CallDynamicTool calls of the reference MCP server's echo tool through
// ToolRegistry::invoke (on a tool thread, as the agent makes them), beside
// raw JSON-RPC "tools/call" lines written to another instance of the same
// server over its standard streams. McpManager::callTool alone splits the
// overhead between the MCP manager and the tool layer.
#include "core/events/eventbus.h"
#include "core/mcp/mcpmanager.h"
#include "core/permissions/permissionengine.h"
#include "core/tools/rivode/rivodetools.h"
#include "core/tools/toolregistry.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <cstdio>

namespace {

// All three loops make this many calls, so their total times can be compared directly.
constexpr int kCalls = 1000;

// The number in the text makes each answer different, so echoed() can tell an answer to this call
// from one to another.
QJsonObject echoArgs(int i)
{
    return {{QStringLiteral("message"), QStringLiteral("m%1").arg(i)}};
}

// One JSON-RPC message per line; the answer to `id` is the line whose id is it.
class RawClient {
public:
    // Performs the MCP handshake: the initialize request must be answered before the initialized
    // notification goes out, and only then may tools be called.
    bool start(const QString &server)
    {
        // Standard output must carry nothing but protocol lines, so the server's log output is
        // kept apart and discarded.
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start(server, {QStringLiteral("stdio")});
        if (!m_process.waitForStarted(10000))
            return false;
        // An error answer and the empty object of a timeout both lack a result, so one test covers
        // the two.
        if (!request(QStringLiteral("initialize"),
                     {{QStringLiteral("protocolVersion"), QStringLiteral("2024-11-05")},
                      {QStringLiteral("capabilities"), QJsonObject()},
                      {QStringLiteral("clientInfo"),
                       QJsonObject{{QStringLiteral("name"), QStringLiteral("raw")}, {QStringLiteral("version"), QStringLiteral("1")}}}})
                 .contains(QStringLiteral("result")))
            return false;
        // A notification has no id and gets no answer, so it is sent without waiting for a line.
        send(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                         {QStringLiteral("method"), QStringLiteral("notifications/initialized")}});
        return true;
    }

    // Sends one request and blocks until its answer arrives, so there is never more than one
    // request open. An empty object means that the server fell silent or ended.
    QJsonObject request(const QString &method, const QJsonObject &params)
    {
        const int id = m_nextId++;
        send(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                         {QStringLiteral("id"), id},
                         {QStringLiteral("method"), method},
                         {QStringLiteral("params"), params}});
        for (;;) {
            // Lines already buffered are used up first, as one read may bring several. The 30
            // seconds apply to each wait for new data, not to the whole request.
            while (!m_process.canReadLine()) {
                if (!m_process.waitForReadyRead(30000))
                    return {};
            }
            const QJsonObject message = QJsonDocument::fromJson(m_process.readLine()).object();
            // Lines without a numeric id give -1, which no request uses, so notifications from the
            // server are passed over, as are lines that are not JSON.
            if (message.value(QStringLiteral("id")).toInt(-1) == id)
                return message;
        }
    }

    // The end of its input asks the server to finish by itself; it is killed only if it is still
    // running after three seconds.
    void stop()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }

private:
    void send(const QJsonObject &message)
    {
        // Compact JSON contains no raw line breaks, so the one added here marks the end of the
        // message.
        m_process.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
        // No event loop runs for this client, so the bytes have to be pushed out here.
        m_process.waitForBytesWritten(10000);
    }

    QProcess m_process;
    // Starts at 1 and rises with each request, so an id is not used twice in one session.
    int m_nextId = 1;
};

// Compares only the end of the text, which lets the server put words before the message. The
// letter m keeps numbers apart: "m15" does not end with "m5". A missing or empty content list
// counts as wrong, so errors and timeouts do too.
bool echoed(const QJsonObject &result, int i)
{
    const QJsonArray content = result.value(QStringLiteral("content")).toArray();
    return !content.isEmpty()
        && content.first().toObject().value(QStringLiteral("text")).toString().endsWith(QStringLiteral("m%1").arg(i));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString server = QStringLiteral(VORLEX_SOURCE_DIR "/.deps/mcp/node_modules/.bin/mcp-server-everything");
    if (!QFileInfo(server).isExecutable()) {
        std::fprintf(stderr, "run scripts/deps.sh first\n");
        return 1;
    }
    QTemporaryDir home;
    // Must come before the configuration is saved, so that it lands in the temporary home and not
    // in the user's own. The directory object is declared before the manager and therefore
    // outlives it.
    qputenv("HOME", home.path().toLocal8Bit());
    QDir().mkpath(home.path() + QStringLiteral("/.vorlex"));

    McpManager manager(nullptr);
    McpServerConfig config;
    // This name is the namespace that the calls below use to reach the server.
    config.name = QStringLiteral("everything");
    config.command = server;
    config.args = {QStringLiteral("stdio")};
    QString error;
    if (!manager.saveUserConfigs({config}, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    QEventLoop loop;
    // Connected before the reload starts; the loop then holds main until the reload is reported as
    // finished, so no call is made before that.
    QObject::connect(&manager, &McpManager::reloadFinished, &loop, &QEventLoop::quit);
    manager.reload();
    loop.exec();

    EventBus bus;
    PermissionEngine permissions(&bus);
    permissions.grant(QStringLiteral("network.access"), QStringLiteral("session"));
    ToolRegistry registry(&permissions, &bus, nullptr);
    // The dependencies are plain pointers to locals of main, which stay alive because main waits
    // for the worker below.
    RivodeToolDeps deps;
    deps.eventBus = &bus;
    deps.permissionEngine = &permissions;
    deps.toolRegistry = &registry;
    deps.mcpManager = &manager;
    registerRivodeTools(&registry, deps);

    // The worker captures everything by reference and returns three numbers in a fixed order: the
    // registry's time, the manager's time and the count of wrong answers from both loops.
    auto run = QtConcurrent::run([&] {
        int wrong = 0;
        QElapsedTimer t;
        t.start();
        // Each call as the user approved it on its card: the path a user's call takes.
        ToolInvokeOptions approved;
        approved.userApproved = true;
        approved.approvedPermissions = {QStringLiteral("network.access")};
        for (int i = 0; i < kCalls; ++i) {
            const ToolResult r = registry.invoke(
                QStringLiteral("CallDynamicTool"),
                {{QStringLiteral("namespace"), QStringLiteral("everything")},
                 {QStringLiteral("toolName"), QStringLiteral("echo")},
                 {QStringLiteral("arguments"), echoArgs(i)}},
                approved);
            // The right side runs only for a wrong answer, so each one is counted but only the
            // first is printed.
            if (!echoed(r.data.value(QStringLiteral("result")).toObject(), i) && wrong++ == 0)
                std::fprintf(stderr, "first wrong answer: %s %s %s\n", qPrintable(r.errorCode), qPrintable(r.errorMessage), QJsonDocument(r.error.toJson()).toJson(QJsonDocument::Compact).constData());
        }
        const double toolMs = double(t.nsecsElapsed()) / 1e6;
        // Restarted so that the second loop is timed alone, without the registry calls.
        t.restart();
        for (int i = 0; i < kCalls; ++i) {
            const QJsonObject r = manager.callTool(QStringLiteral("everything"), QStringLiteral("echo"), echoArgs(i));
            wrong += !echoed(r.value(QStringLiteral("result")).toObject(), i);
        }
        const double managerMs = double(t.nsecsElapsed()) / 1e6;
        return QList<double>{toolMs, managerMs, double(wrong)};
    });
    // The manager was created on this thread, so work queued to it runs only while events are
    // handled here. Blocking on the result instead would stop that work while the worker waits for
    // it.
    while (!run.isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const QList<double> ours = run.result();

    // Started after the other loops are done, so that the two measurements do not compete. The
    // handshake stays outside the timed part, as the reload did for the manager.
    RawClient raw;
    if (!raw.start(server)) {
        std::fprintf(stderr, "the raw client could not start the server\n");
        return 1;
    }
    int rawWrong = 0;
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < kCalls; ++i) {
        const QJsonObject answer = raw.request(
            QStringLiteral("tools/call"), {{QStringLiteral("name"), QStringLiteral("echo")}, {QStringLiteral("arguments"), echoArgs(i)}});
        rawWrong += !echoed(answer.value(QStringLiteral("result")).toObject(), i);
    }
    // Taken before the client stops, since shutting the server down may last seconds.
    const double rawMs = double(t.nsecsElapsed()) / 1e6;
    raw.stop();

    std::printf("%-40s %10s %8s\n", "1000 echo calls over standard streams", "ms", "ratio");
    std::printf("%-40s %10.1f %8.2f\n", "raw JSON-RPC tools/call", rawMs, 1.0);
    // The raw client is the base of 1.00: 300 ms against its 200 ms would print 1.50. The gap
    // between this row and the next is the share of the tool layer.
    std::printf("%-40s %10.1f %8.2f\n", "McpManager::callTool", ours[1], ours[1] / rawMs);
    std::printf("%-40s %10.1f %8.2f\n", "CallDynamicTool through the registry", ours[0], ours[0] / rawMs);
    // A row of wrong answers measures refusals, not calls.
    if (ours[2] != 0.0 || rawWrong != 0) {
        std::printf("FAILED: %d wrong answers through Vorlex, %d raw\n", int(ours[2]), rawWrong);
        return 1;
    }
    return 0;
}
