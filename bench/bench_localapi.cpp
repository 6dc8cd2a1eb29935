// Local API: GET /v1/status under wrk, kept-alive and with "Connection: close",
// beside nginx serving the same bytes from a file. The registry holds the
// built-in tools the program registers and the user is signed in, so the body
// is the one a real client reads. Loopback only; each run is bounded by wrk's
// duration, and nginx is stopped by its own process id.
#include "core/events/eventbus.h"
#include "core/localapi/localapiserver.h"
#include "core/permissions/permissionengine.h"
#include "core/services/servicecore.h"
#include "core/settings/appsettings.h"
#include "core/shell/terminalexecutor.h"
#include "core/tasks/taskmanager.h"
#include "core/tools/fs/fsedittools.h"
#include "core/tools/fs/fsglobtool.h"
#include "core/tools/fs/fsrangetool.h"
#include "core/tools/fs/fsstattool.h"
#include "core/tools/fs/fstools.h"
#include "core/tools/fs/fstreetool.h"
#include "core/tools/fs/fswriteatomictool.h"
#include "core/tools/shell/terminalexecutetool.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/fileoperationsservice.h"
#include "core/workspace/pendingwritesstore.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstdio>

namespace {
const QString kToken = QStringLiteral("bench-token");

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Runs wrk while this thread's event loop keeps serving; returns requests per second.
double runWrk(quint16 port, bool close, int seconds)
{
    QStringList args{QStringLiteral("-t2"), QStringLiteral("-c16"), QStringLiteral("-d%1s").arg(seconds),
                     QStringLiteral("-H"), QStringLiteral("x-vorlex-token: ") + kToken};
    if (close)
        args << QStringLiteral("-H") << QStringLiteral("Connection: close");
    args << QStringLiteral("http://127.0.0.1:%1/v1/status").arg(port);
    QProcess wrk;
    QEventLoop loop;
    QObject::connect(&wrk, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&wrk, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    wrk.start(QStringLiteral("wrk"), args);
    loop.exec();
    const QString out = QString::fromUtf8(wrk.readAllStandardOutput());
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("Requests/sec:\\s+([0-9.]+)")).match(out);
    const QRegularExpressionMatch errors =
        QRegularExpression(QStringLiteral("Non-2xx or 3xx responses: (\\d+)")).match(out);
    if (errors.hasMatch())
        std::fprintf(stderr, "wrk saw %s non-2xx answers\n", qPrintable(errors.captured(1)));
    return m.hasMatch() ? m.captured(1).toDouble() : 0.0;
}

// The same tools, in the same order, as the application registers.
void registerBuiltinTools(ToolRegistry &tools, WorkspaceService *workspace, EventBus *bus,
                          FileOperationsService *files, PendingWritesStore *pending, TaskManager *tasks)
{
    tools.registerTool(std::make_unique<FsListTool>(workspace));
    tools.registerTool(std::make_unique<FsReadTool>(workspace, pending));
    tools.registerTool(std::make_unique<FsWriteTool>(workspace, bus, pending));
    tools.registerTool(std::make_unique<FsCreateTool>(files));
    tools.registerTool(std::make_unique<FsMkdirTool>(files));
    tools.registerTool(std::make_unique<FsRenameTool>(files));
    tools.registerTool(std::make_unique<FsCopyTool>(files));
    tools.registerTool(std::make_unique<FsMoveTool>(files));
    tools.registerTool(std::make_unique<FsDeleteTool>(files));
    tools.registerTool(std::make_unique<FsStatTool>(workspace));
    tools.registerTool(std::make_unique<FsTreeTool>(workspace));
    tools.registerTool(std::make_unique<FsGlobTool>(workspace, nullptr));
    tools.registerTool(std::make_unique<FsReadRangeTool>(workspace, nullptr));
    tools.registerTool(std::make_unique<FsWriteAtomicTool>(workspace, bus));
    tools.registerTool(std::make_unique<FsApplyPatchTool>(workspace, bus));
    tools.registerTool(std::make_unique<FsReplaceTextTool>(workspace, bus, nullptr));
    tools.registerTool(std::make_unique<TerminalExecuteTool>(tasks));
}

bool waitForPort(quint16 port)
{
    for (int i = 0; i < 100; ++i) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(50))
            return true;
        QThread::msleep(20);
    }
    return false;
}
}

int main(int argc, char **argv)
{
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    // Settings and secrets of this run stay in a throw-away folder.
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toLocal8Bit());
    qputenv("VORLEX_SETTINGS_INI", (home.path() + QStringLiteral("/settings.ini")).toLocal8Bit());
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? qBound(1, atoi(argv[1]), 30) : 3;
    if (QStandardPaths::findExecutable(QStringLiteral("wrk")).isEmpty()) {
        std::fprintf(stderr, "wrk not found\n");
        return 1;
    }
    const QString nginxBinary = QStandardPaths::findExecutable(QStringLiteral("nginx"),
                                                               {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});

    AppSettings settings;
    if (!settings.setAccessToken(QStringLiteral("bench-access-token"))
        || !settings.setByokAnthropicApiKey(QStringLiteral("bench-provider-key")))
        std::fprintf(stderr, "secrets not stored\n");
    EventBus bus;
    PermissionEngine permissions(&bus);
    WorkspaceService workspace(&bus);
    FileOperationsService files(&workspace, &bus);
    PendingWritesStore pending;
    TerminalExecutor terminal(&bus);
    ToolRegistry tools(&permissions, &bus, &workspace);
    TaskManager tasks(&bus, &permissions, &workspace, &terminal);
    registerBuiltinTools(tools, &workspace, &bus, &files, &pending, &tasks);
    LocalApiServer server;
    ServiceCore core(&settings, nullptr, &server, &bus, &tasks, &workspace, &permissions, &tools, nullptr, nullptr,
                     nullptr);
    server.setConnectionToken(kToken);
    server.setTokenFileEnabled(false);
    server.setServiceCore(&core);
    if (!server.start(QStringLiteral("127.0.0.1"), 0)) {
        std::fprintf(stderr, "server did not start: %s\n", qPrintable(server.lastError()));
        return 1;
    }

    LocalHttpRequest probe;
    probe.method = QStringLiteral("GET");
    probe.path = QStringLiteral("/v1/status");
    probe.headers.insert(QStringLiteral("x-vorlex-token"), kToken.toUtf8());
    const QByteArray answer = server.handleRequest(probe);
    const QByteArray body = answer.mid(answer.indexOf("\r\n\r\n") + 4);
    std::printf("GET /v1/status: %lld-byte body, %lld tools, %d s per run\n", qlonglong(body.size()),
                qlonglong(tools.canonicalToolNames().size()), seconds);

    const double vorlexKeep = runWrk(server.port(), false, seconds);
    const double vorlexClose = runWrk(server.port(), true, seconds);

    double nginxKeep = 0;
    double nginxClose = 0;
    QTemporaryDir dir;
    if (!nginxBinary.isEmpty() && dir.isValid()) {
        QFile status(dir.filePath(QStringLiteral("status.json")));
        status.open(QIODevice::WriteOnly);
        status.write(body);
        status.close();
        const quint16 port = freePort();
        const QString d = dir.path();
        QFile conf(dir.filePath(QStringLiteral("nginx.conf")));
        conf.open(QIODevice::WriteOnly);
        conf.write(QStringLiteral(
                       "daemon off; master_process off; worker_processes 1;\n"
                       "pid %1/nginx.pid; error_log %1/error.log;\n"
                       "events { worker_connections 1024; }\n"
                       "http { access_log off; client_body_temp_path %1/b; proxy_temp_path %1/p;\n"
                       "  fastcgi_temp_path %1/f; uwsgi_temp_path %1/u; scgi_temp_path %1/s;\n"
                       "  keepalive_requests 1000000;\n"
                       "  server { listen 127.0.0.1:%2;\n"
                       "    location = /v1/status { default_type application/json; alias %1/status.json; } } }\n")
                       .arg(d)
                       .arg(port)
                       .toUtf8());
        conf.close();
        QProcess nginx;
        nginx.start(nginxBinary, {QStringLiteral("-p"), d, QStringLiteral("-e"), d + QStringLiteral("/error.log"),
                                  QStringLiteral("-c"), conf.fileName()});
        if (nginx.waitForStarted(5000) && waitForPort(port)) {
            nginxKeep = runWrk(port, false, seconds);
            nginxClose = runWrk(port, true, seconds);
        } else {
            std::fprintf(stderr, "nginx did not start\n");
        }
        if (nginx.state() != QProcess::NotRunning) {
            nginx.terminate(); // SIGTERM to the one nginx process this program started
            if (!nginx.waitForFinished(5000))
                nginx.kill();
            nginx.waitForFinished(2000);
        }
    }
    server.stop();

    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("%-28s %12s %12s %8s\n", "", "vorlex req/s", "nginx req/s", "ratio");
    std::printf("%-28s %12.0f %12.0f %8.2f\n", "keep-alive", vorlexKeep, nginxKeep, ratio(vorlexKeep, nginxKeep));
    std::printf("%-28s %12.0f %12.0f %8.2f\n", "Connection: close", vorlexClose, nginxClose,
                ratio(vorlexClose, nginxClose));
    return vorlexKeep > 0 ? 0 : 1;
}
