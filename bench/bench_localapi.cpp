// Local API: GET /v1/status kept-alive and with "Connection: close", beside
// nginx serving the same bytes from a file, on a fresh server and again after
// it has served 250,000 requests. The registry holds the built-in tools the
// program registers and the user is signed in, so the body is the one a real
// client reads. The load comes from client threads of this program (a few
// blocking sockets each), so both servers face the same client. Loopback
// only; nginx runs with a private prefix and config on a free port and is
// stopped by its own process id; without nginx its side is skipped.
// With the path of the program, its host mode is measured instead of a server
// in this process.
// Usage: bench_localapi [seconds per run] [requests before the second round] [path to vorlex]
#include "core/events/eventbus.h"
#include "core/localapi/localapiserver.h"
#include "core/localapiclient/localapiclient.h"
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

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
const QString kToken = QStringLiteral("bench-token");
// The token the client threads send: the in-process server's, or the one the
// program in host mode handed over.
QString g_token = kToken;
// Requests of every run that got no 200 answer: a rate of refusals is no rate.
std::atomic<qint64> g_failedRequests{0};

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// One client thread: `connections` blocking sockets taken in turn, each
// request answered whole (head and Content-Length body) before the next.
// With `close` every request has a connection of its own.
struct Load {
    std::atomic<qint64> answered{0};
    std::atomic<qint64> failed{0};
    std::atomic<bool> stop{false};
};

int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads one answer; false on a short read or a status other than 200.
bool readAnswer(int fd, QByteArray &buffer, bool untilClosed)
{
    char chunk[65536];
    qsizetype headEnd = -1;
    qint64 length = -1;
    for (;;) {
        if (headEnd < 0 && (headEnd = buffer.indexOf("\r\n\r\n")) >= 0) {
            if (!buffer.startsWith("HTTP/1.1 200"))
                return false;
            const qsizetype at = buffer.toLower().indexOf("content-length:");
            length = at < 0 || at > headEnd ? 0 : buffer.mid(at + 15, headEnd - at - 15).split('\r').first().trimmed().toLongLong();
        }
        if (headEnd >= 0 && buffer.size() >= headEnd + 4 + length && !untilClosed) {
            buffer.remove(0, headEnd + 4 + length);
            return true;
        }
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0)
            return untilClosed && headEnd >= 0 && buffer.size() >= headEnd + 4 + length;
        buffer.append(chunk, got);
    }
}

void clientThread(Load *load, quint16 port, bool close, qint64 quota)
{
    QByteArray request = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nx-vorlex-token: " + g_token.toUtf8() + "\r\n";
    if (close)
        request += "Connection: close\r\n";
    request += "\r\n";
    int fd = -1;
    QByteArray buffer;
    for (qint64 done = 0; !load->stop.load(std::memory_order_relaxed) && (quota <= 0 || done < quota); ++done) {
        if (fd < 0 && (fd = connectTo(port)) < 0) {
            load->failed.fetch_add(1);
            continue;
        }
        bool ok = ::write(fd, request.constData(), size_t(request.size())) == ssize_t(request.size());
        ok = ok && readAnswer(fd, buffer, close);
        if (!ok || close) {
            // Closed with a reset: 250,000 closed connections would otherwise
            // leave so many in TIME_WAIT on loopback that finding a free
            // client port slows every later connect, whichever server it is for.
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
            fd = -1;
            buffer.clear();
        }
        (ok ? load->answered : load->failed).fetch_add(1, std::memory_order_relaxed);
    }
    if (fd >= 0)
        ::close(fd);
}

// Requests per second of `threads` clients for `seconds`, or until they sent
// `quota` requests each; this thread's event loop keeps serving meanwhile.
double runLoad(quint16 port, bool close, int seconds, qint64 quota = 0, int threads = 8)
{
    Load load;
    std::vector<std::thread> clients;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < threads; ++i)
        clients.emplace_back(clientThread, &load, port, close, quota);
    std::atomic<int> running{threads};
    std::thread watcher([&] {
        for (std::thread &client : clients)
            client.join();
        running = 0;
    });
    const QDeadlineTimer deadline(quota > 0 ? 600000 : seconds * 1000);
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (deadline.hasExpired())
            load.stop = true;
        if (running.load() == 0)
            loop.quit();
    });
    poll.start(10);
    loop.exec();
    watcher.join();
    const double elapsed = timer.nsecsElapsed() / 1e9;
    if (load.failed > 0)
        std::fprintf(stderr, "%lld requests failed\n", qlonglong(load.failed.load()));
    g_failedRequests.fetch_add(load.failed.load());
    return load.answered / elapsed;
}

// The median of `rounds` runs.
double medianLoad(quint16 port, bool close, int seconds, int rounds = 3)
{
    std::vector<double> rates;
    for (int i = 0; i < rounds; ++i)
        rates.push_back(runLoad(port, close, seconds));
    std::sort(rates.begin(), rates.end());
    return rates.at(rates.size() / 2);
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
    const qint64 served = argc > 2 ? qMax(0LL, atoll(argv[2])) : 250000;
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
    QByteArray body = answer.mid(answer.indexOf("\r\n\r\n") + 4);
    quint16 port = server.port();

    const QString program = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
    QProcess host;
    if (!program.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        host.setProcessEnvironment(env);
        host.start(program, {QStringLiteral("--headless"), QStringLiteral("--host"), QStringLiteral("--api-port"),
                             QStringLiteral("0")});
        while (!host.canReadLine() && host.waitForReadyRead(30000)) {
        }
        const QJsonObject handshake = QJsonDocument::fromJson(host.readLine()).object();
        port = quint16(handshake.value(QStringLiteral("port")).toInt());
        g_token = handshake.value(QStringLiteral("token")).toString();
        const LocalApiResponse status = LocalApiClient::request({}, port, g_token, "GET", QStringLiteral("/v1/status"), {}, 10000);
        if (port == 0 || !status.ok) {
            std::fprintf(stderr, "the program did not start in host mode\n");
            return 1;
        }
        body = QJsonDocument(status.json).toJson(QJsonDocument::Compact);
    }
    std::printf("GET /v1/status of %s: %lld-byte body, %d s per run\n",
                program.isEmpty() ? "a server in this process" : "the program in host mode", qlonglong(body.size()),
                seconds);

    double nginxKeep = 0;
    double nginxClose = 0;
    QString nginxSkipped;
    QTemporaryDir dir;
    if (nginxBinary.isEmpty()) {
        nginxSkipped = QStringLiteral("nginx is not installed (apt-get install nginx-light)");
    } else if (!dir.isValid()) {
        nginxSkipped = QStringLiteral("no temporary folder");
    } else {
        QFile status(dir.filePath(QStringLiteral("status.json")));
        status.open(QIODevice::WriteOnly);
        status.write(body);
        status.close();
        const quint16 nginxPort = freePort();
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
                       .arg(nginxPort)
                       .toUtf8());
        conf.close();
        QProcess nginx;
        nginx.start(nginxBinary, {QStringLiteral("-p"), d, QStringLiteral("-e"), d + QStringLiteral("/error.log"),
                                  QStringLiteral("-c"), conf.fileName()});
        if (nginx.waitForStarted(5000) && waitForPort(nginxPort)) {
            nginxKeep = medianLoad(nginxPort, false, seconds);
            nginxClose = medianLoad(nginxPort, true, seconds);
        } else {
            nginxSkipped = QStringLiteral("nginx did not start");
        }
        if (nginx.state() != QProcess::NotRunning) {
            nginx.terminate(); // SIGTERM to the one nginx process this program started
            if (!nginx.waitForFinished(5000))
                nginx.kill();
            nginx.waitForFinished(2000);
        }
    }

    const double freshKeep = medianLoad(port, false, seconds);
    const double freshClose = medianLoad(port, true, seconds);
    // The same server once it has served this many requests, half of them on
    // a connection of their own.
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    QElapsedTimer servedTimer;
    servedTimer.start();
    const double servedKeep = runLoad(port, false, 0, served / 16);
    const double servedClose = runLoad(port, true, 0, served / 16);
    const double servedSeconds = servedTimer.nsecsElapsed() / 1e9;
    // New connections first: what the last of those requests left behind is still there.
    const double laterClose = medianLoad(port, true, seconds);
    const double laterKeep = medianLoad(port, false, seconds);
    server.stop();
    if (host.state() != QProcess::NotRunning) {
        host.terminate(); // the one program this bench started
        if (!host.waitForFinished(10000))
            host.kill();
    }

    std::printf("%lld requests served in between in %.1f s (kept-alive half %.0f req/s, new-connection half %.0f "
                "req/s, the rate a server keeps under lasting load); medians of 3 runs of %d s, 8 client threads\n",
                qlonglong(served), servedSeconds, servedKeep, servedClose, seconds);
    if (!nginxSkipped.isEmpty())
        std::printf("the Connection: close rate under lasting load: %.2f of this server's fresh rate\n",
                    ratio(servedClose, freshClose));
    else
        std::printf("the Connection: close rate under lasting load: %.2f of nginx's, %.2f of this server's fresh rate\n",
                    ratio(servedClose, nginxClose), ratio(servedClose, freshClose));
    if (!nginxSkipped.isEmpty())
        std::printf("nginx side skipped: %s\n", qPrintable(nginxSkipped));
    std::printf("%-34s %12s %12s %8s\n", "", "vorlex req/s", "nginx req/s", "ratio");
    const auto row = [&](const char *name, double vorlex, double nginx) {
        if (nginxSkipped.isEmpty())
            std::printf("%-34s %12.0f %12.0f %8.2f\n", name, vorlex, nginx, ratio(vorlex, nginx));
        else
            std::printf("%-34s %12.0f %12s %8s\n", name, vorlex, "-", "-");
    };
    row("keep-alive, fresh", freshKeep, nginxKeep);
    row("Connection: close, fresh", freshClose, nginxClose);
    row("keep-alive, after the requests", laterKeep, nginxKeep);
    row("Connection: close, after the requests", laterClose, nginxClose);
    std::printf("after/fresh: keep-alive %.2f, Connection: close %.2f\n", ratio(laterKeep, freshKeep),
                ratio(laterClose, freshClose));
    if (g_failedRequests.load() > 0) {
        std::printf("FAILED: %lld requests got no answer\n", qlonglong(g_failedRequests.load()));
        return 1;
    }
    return freshKeep > 0 && laterClose > 0 ? 0 : 1;
}
