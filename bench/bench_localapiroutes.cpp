// Local API file read and text search: 1,000 POSTs of /v1/files/read and of
// /v1/search/grep, one after the other on one kept-alive connection, beside
// running `cat` and `rg --json` as often on the same files. The client runs
// on a thread of its own while this thread serves; loopback only.
#include "core/events/eventbus.h"
#include "core/localapi/localapiserver.h"
#include "core/permissions/permissionengine.h"
#include "core/services/servicecore.h"
#include "core/settings/appsettings.h"
#include "core/shell/terminalexecutor.h"
#include "core/tasks/taskmanager.h"
#include "core/tools/fs/fstools.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/pendingwritesstore.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

namespace {
// Builds a throwaway home and workspace, starts the API server on a free port, then times each
// route and its command-line counterpart and prints one line per pair. The client side blocks on
// its socket, so it goes through `served`, which keeps this thread's event loop free to answer.
// The command-line runs need no server and block this thread directly. Timings travel as
// milliseconds, with -1 for a failed run; only a failed API run changes the exit code.
const QString kToken = QStringLiteral("bench-token");
constexpr int kRequests = 1000;
constexpr int kFiles = 50;

// Sends `count` POSTs on one connection, each after the last answer; the
// milliseconds taken, or -1 when an answer failed.
qint64 postMany(quint16 port, const QByteArray &path, const std::function<QByteArray(int)> &body, int count)
{
    // Created here so that it belongs to the calling thread; the waitFor calls drive it without an
    // event loop.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(5000))
        return -1;
    // Started once connected, so connection set-up is not counted, while building each payload is.
    QElapsedTimer timer;
    timer.start();
    QByteArray buffer;
    for (int i = 0; i < count; ++i) {
        const QByteArray payload = body(i);
        socket.write("POST " + path + " HTTP/1.1\r\nHost: x\r\nx-vorlex-token: " + kToken.toUtf8()
                     + "\r\nContent-Length: " + QByteArray::number(payload.size()) + "\r\n\r\n" + payload);
        while (true) {
            // Parses before reading, since a response can arrive in pieces. With the blank line at
            // 60 and a length of 25, the answer is complete at 60 + 4 + 25 = 89 bytes; at 70 the
            // loop waits for more.
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end >= 0) {
                const qsizetype at = buffer.indexOf("Content-Length: ");
                // 16 is the length of "Content-Length: ", and the match is case-sensitive, so the
                // server must spell the header exactly so.
                const qsizetype length = buffer.mid(at + 16, buffer.indexOf("\r\n", at) - at - 16).toLongLong();
                if (buffer.size() >= end + 4 + length) {
                    if (!buffer.startsWith("HTTP/1.1 200"))
                        return -1;
                    // Drops just this answer; later bytes stay for the next round.
                    buffer.remove(0, end + 4 + length);
                    break;
                }
            }
            if (!socket.waitForReadyRead(10000))
                return -1;
            buffer += socket.readAll();
        }
    }
    return timer.elapsed();
}

qint64 runMany(const QString &program, const std::function<QStringList(int)> &args, int count)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        // A new process per run, so start-up cost is part of the figure.
        QProcess process;
        process.start(program, args(i));
        if (!process.waitForFinished(10000))
            return -1;
        process.readAllStandardOutput();
    }
    return timer.elapsed();
}

// Runs the client on a thread while this thread's event loop serves.
qint64 served(const std::function<qint64()> &client)
{
    qint64 result = -1;
    QEventLoop loop;
    QThread *thread = QThread::create([&] { result = client(); });
    // The loop lives in this thread, so the quit is queued: a client that ends before `exec` still
    // stops the loop.
    QObject::connect(thread, &QThread::finished, &loop, &QEventLoop::quit);
    thread->start();
    loop.exec();
    // `finished` is emitted shortly before the thread really ends, and deleting a running QThread
    // aborts. The wait also makes `result` readable without a lock.
    thread->wait();
    delete thread;
    return result;
}

void report(const char *what, qint64 vorlexMs, const char *tool, qint64 toolMs)
{
    // Below 1 the API was faster: 500 ms against 2000 ms gives 0.25. A tool time of 0 or -1 prints
    // 0.00 instead of dividing by it.
    std::printf("%-22s %6lld ms (%.3f ms each)   %-10s %6lld ms   ratio %.2f\n", what, qlonglong(vorlexMs),
                double(vorlexMs) / kRequests, tool, qlonglong(toolMs),
                toolMs > 0 ? double(vorlexMs) / double(toolMs) : 0.0);
}
} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    // Set before the application and services exist, so paths derived from these variables fall
    // inside the temporary directory.
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toLocal8Bit());
    qputenv("VORLEX_SETTINGS_INI", (home.path() + QStringLiteral("/settings.ini")).toLocal8Bit());
    QCoreApplication app(argc, argv);

    const QString ws = home.path() + QStringLiteral("/ws");
    QDir().mkpath(ws + QStringLiteral("/src"));
    QStringList files;
    for (int i = 0; i < kFiles; ++i) {
        const QString name = QStringLiteral("src/file%1.txt").arg(i);
        QFile file(ws + QLatin1Char('/') + name);
        file.open(QIODevice::WriteOnly);
        for (int line = 0; line < 200; ++line)
            file.write(QStringLiteral("line %1 of file %2 with some words and a needle%3\n")
                           .arg(line).arg(i).arg(line % 50).toUtf8());
        files.append(name);
    }

    // Objects that receive pointers on construction come after what they point at, and so are
    // destroyed first.
    AppSettings settings;
    EventBus bus;
    PermissionEngine permissions(&bus);
    WorkspaceService workspace(&bus);
    PendingWritesStore pending;
    TerminalExecutor terminal(&bus);
    ToolRegistry tools(&permissions, &bus, &workspace);
    TaskManager tasks(&bus, &permissions, &workspace, &terminal);
    tools.registerTool(std::make_unique<FsReadTool>(&workspace, &pending));
    if (!workspace.open(ws).ok)
        return 1;
    LocalApiServer server;
    ServiceCore core(&settings, nullptr, &server, &bus, &tasks, &workspace, &permissions, &tools, nullptr, nullptr,
                     nullptr);
    server.setConnectionToken(kToken);
    server.setTokenFileEnabled(false);
    server.setServiceCore(&core);
    // Port 0 lets the system choose a free one, so `port()` is read only after the start.
    if (!server.start(QStringLiteral("127.0.0.1"), 0))
        return 1;
    const quint16 port = server.port();

    const qint64 readMs = served([&] {
        // Paths are relative to the workspace here, while `cat` needs them absolute. Each file is
        // read 20 times.
        return postMany(port, "/v1/files/read", [&files](int i) {
            return QJsonDocument(QJsonObject{{QStringLiteral("path"), files.at(i % kFiles)}}).toJson(QJsonDocument::Compact);
        }, kRequests);
    });
    const qint64 catMs = runMany(QStringLiteral("cat"), [&](int i) { return QStringList{ws + QLatin1Char('/') + files.at(i % kFiles)}; },
                                 kRequests);
    report("POST /v1/files/read", readMs, "cat", catMs);

    const qint64 grepMs = served([&] {
        return postMany(port, "/v1/search/grep", [](int i) {
            return QJsonDocument(QJsonObject{{QStringLiteral("query"), QStringLiteral("needle%1\n").arg(i % 50).trimmed()},
                                             {QStringLiteral("max_results"), 200}})
                .toJson(QJsonDocument::Compact);
        }, kRequests);
    });
    const QString rg = QStandardPaths::findExecutable(QStringLiteral("rg"));
    // Without rg on PATH the line shows -1 ms and ratio 0.00, and the bench can still succeed.
    const qint64 rgMs = rg.isEmpty() ? -1
                                     : runMany(rg, [&](int i) {
                                           // rg applies `-m` per file. needle1 also matches
                                           // needle10 to needle19, which makes 11 × 4 = 44 lines a
                                           // file, still under 200.
                                           return QStringList{QStringLiteral("--json"), QStringLiteral("-i"), QStringLiteral("-m"),
                                                              QStringLiteral("200"), QStringLiteral("needle%1").arg(i % 50), ws};
                                       }, kRequests);
    report("POST /v1/search/grep", grepMs, "rg --json", rgMs);
    server.stop();
    return readMs < 0 || grepMs < 0 ? 1 : 0;
}
