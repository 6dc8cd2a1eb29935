// 1,000 stats and 1,000 reads of 4 KiB through RemoteFileBackend against the
// real program in host mode on loopback, pooled (one kept-alive socket) and
// unpooled (each call on a thread of its own, so a new connection: the pool
// is per thread), beside curl with keep-alive on the same routes; and the
// listing of a folder of 100,000 entries beside ls.
// Usage: bench_remotefiles <path to vorlex>
#include "bench/benchtiming.h"
#include "core/localapiclient/localapiclient.h"
#include "core/localapiclient/remotefilebackend.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <cstdio>

namespace {
constexpr int kCount = 1000;
constexpr int kListed = 100000;

// Runs `f` on a new thread and waits for it.
template <typename F>
bool onFreshThread(F f)
{
    bool ok = false;
    std::unique_ptr<QThread> thread(QThread::create([&] { ok = f(); }));
    thread->start();
    return thread->wait(60000) && ok;
}

double curlMs(const QString &configText)
{
    QTemporaryDir dir;
    QFile config(dir.path() + QStringLiteral("/urls"));
    if (!config.open(QIODevice::WriteOnly))
        return -1;
    config.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    config.write(configText.toUtf8());
    config.close();
    return BenchTiming::bestMs(3, [&] {
        QProcess curl;
        curl.start(QStringLiteral("curl"), {QStringLiteral("-sf"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                            QStringLiteral("-K"), config.fileName()});
        return curl.waitForFinished(120000) && curl.exitCode() == 0;
    });
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString program = argc > 1 ? QString::fromLocal8Bit(argv[1]) : qEnvironmentVariable("VORLEX_BINARY");
    if (program.isEmpty()) {
        std::fprintf(stderr, "usage: bench_remotefiles <path to vorlex>\n");
        return 2;
    }
    QTemporaryDir temp;
    const QString ws = temp.path() + QStringLiteral("/ws");
    QDir().mkpath(ws);
    QFile file(ws + QStringLiteral("/data.txt"));
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    file.write(QByteArray(64 * 1024, 'x'));
    file.close();
    const QString many = ws + QStringLiteral("/many");
    QDir().mkpath(many);
    for (int i = 0; i < kListed; ++i) {
        QFile entry(many + QStringLiteral("/entry-%1.txt").arg(i, 6, 10, QLatin1Char('0')));
        if (!entry.open(QIODevice::WriteOnly))
            return 1;
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        const QString dir = temp.path() + QLatin1Char('/') + QLatin1String(name);
        QDir().mkpath(dir);
        env.insert(QLatin1String(name), dir);
    }
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess host;
    host.setProcessEnvironment(env);
    host.start(program, {QStringLiteral("--headless"), QStringLiteral("--host"), QStringLiteral("--api-port"),
                         QStringLiteral("0")});
    while (!host.canReadLine() && host.waitForReadyRead(30000)) {
    }
    const QJsonObject handshake = QJsonDocument::fromJson(host.readLine()).object();
    const quint16 port = quint16(handshake.value(QStringLiteral("port")).toInt());
    const QString token = handshake.value(QStringLiteral("token")).toString();
    if (port == 0) {
        std::fprintf(stderr, "host did not start\n");
        return 1;
    }
    if (!LocalApiClient::request({}, port, token, "POST", QStringLiteral("/v1/projects/open"),
                                 {{QStringLiteral("path"), ws}}, 30000)
             .ok)
        return 1;

    RemoteFileBackend backend(QString(), port, token);
    backend.setRoot(ws);
    const QString target = ws + QStringLiteral("/data.txt");
    const double statMs = BenchTiming::bestMs(3, [&] {
        for (int i = 0; i < kCount; ++i) {
            if (!backend.stat(target).exists)
                return false;
        }
        return true;
    });
    const double readMs = BenchTiming::bestMs(3, [&] {
        for (int i = 0; i < kCount; ++i) {
            if (backend.read(target, 0, 4096).data.size() != 4096)
                return false;
        }
        return true;
    });

    const double unpooledStatMs = BenchTiming::bestMs(3, [&] {
        for (int i = 0; i < kCount; ++i) {
            if (!onFreshThread([&] { return backend.stat(target).exists; }))
                return false;
        }
        return true;
    });
    const double unpooledReadMs = BenchTiming::bestMs(3, [&] {
        for (int i = 0; i < kCount; ++i) {
            if (!onFreshThread([&] { return backend.read(target, 0, 4096).data.size() == 4096; }))
                return false;
        }
        return true;
    });
    // What the fresh threads alone cost, to read the unpooled rows by.
    const double threadsMs = BenchTiming::bestMs(3, [&] {
        for (int i = 0; i < kCount; ++i) {
            if (!onFreshThread([] { return true; }))
                return false;
        }
        return true;
    });

    const double listMs = BenchTiming::bestMs(3, [&] {
        FileIoResult io;
        return backend.list(many, {}, &io).size() == kListed && io.ok;
    });
    const double lsMs = BenchTiming::bestMs(3, [&] {
        QProcess ls;
        ls.setStandardOutputFile(QProcess::nullDevice());
        ls.start(QStringLiteral("ls"), {QStringLiteral("-l"), many});
        return ls.waitForFinished(120000) && ls.exitCode() == 0;
    });

    // curl: one process, every URL on one kept-alive connection. The token
    // goes in a file of the owner only, not on the command line.
    QString stats;
    QString reads;
    {
        QTextStream out(&stats);
        out << "header = \"Authorization: Bearer " << token << "\"\n";
        for (int i = 0; i < kCount; ++i)
            out << "url = \"http://127.0.0.1:" << port << "/v1/files/stat?path=data.txt\"\n";
    }
    {
        QTextStream out(&reads);
        out << "header = \"Authorization: Bearer " << token << "\"\n";
        out << "header = \"Content-Type: application/json\"\n";
        out << "data = \"{\\\"path\\\":\\\"data.txt\\\",\\\"max_bytes\\\":4096}\"\n";
        for (int i = 0; i < kCount; ++i)
            out << "url = \"http://127.0.0.1:" << port << "/v1/files/read\"\n";
    }
    const double curlStatMs = curlMs(stats);
    const double curlReadMs = curlMs(reads);
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };

    std::printf("%d stats through RemoteFileBackend, pooled: %.1f ms (backend/curl %.2f)\n", kCount, statMs,
                ratio(statMs, curlStatMs));
    std::printf("%d stats through RemoteFileBackend, unpooled: %.1f ms (backend/curl %.2f, pooled/unpooled %.2f)\n",
                kCount, unpooledStatMs, ratio(unpooledStatMs, curlStatMs), ratio(statMs, unpooledStatMs));
    std::printf("%d stats with curl keep-alive: %.1f ms\n", kCount, curlStatMs);
    std::printf("%d 4 KiB reads through RemoteFileBackend, pooled: %.1f ms (backend/curl %.2f)\n", kCount, readMs,
                ratio(readMs, curlReadMs));
    std::printf("%d 4 KiB reads through RemoteFileBackend, unpooled: %.1f ms (backend/curl %.2f, pooled/unpooled %.2f)\n",
                kCount, unpooledReadMs, ratio(unpooledReadMs, curlReadMs), ratio(readMs, unpooledReadMs));
    std::printf("%d 4 KiB reads with curl keep-alive: %.1f ms\n", kCount, curlReadMs);
    std::printf("(the unpooled rows include %.1f ms of starting %d threads)\n", threadsMs, kCount);
    std::printf("listing of %d entries through RemoteFileBackend: %.1f ms (backend/ls -l %.2f)\n", kListed, listMs,
                ratio(listMs, lsMs));
    std::printf("ls -l of the same folder: %.1f ms\n", lsMs);
    host.terminate();
    if (!host.waitForFinished(10000))
        host.kill();
    return statMs < 0 || readMs < 0 || unpooledStatMs < 0 || unpooledReadMs < 0 || listMs < 0 ? 1 : 0;
}
