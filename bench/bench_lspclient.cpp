// Times the language-server client reading messages from a stand-in server,
// against a plain QJsonDocument parse of the same message bodies:
//   - many small log messages arriving in large writes;
//   - a few 8 MiB messages arriving in small, odd-sized pieces.
// A read buffer that is not linear shows as a ratio that grows with the count.
// Then, with clangd and pyright, hovers on an open 2 MiB file asked through
// the manager, against the same hovers sent by a client alone: the manager
// should add next to nothing to a request about an unchanged document.
//
//   bench_lspclient [small-count=100000] [large-count=4] [hover-file-MiB=2]

#include "core/lsp/lspclient.h"
#include "core/lsp/lspmanager.h"
#include "core/workspace/workspaceservice.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

constexpr int kHovers = 10;
constexpr int kHoverRounds = 3;
constexpr int kServerWaitMs = 120000;

QByteArray logBody(int index, int padding)
{
    return QByteArray(R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"type":3,"message":"line )")
           + QByteArray::number(index) + ' ' + QByteArray(padding, 'x') + "\"}}";
}

struct Outcome {
    qint64 clientMs = -1;
    qint64 parseMs = 0;
};

Outcome measure(const QString &python, const QString &dir, const QList<QByteArray> &bodies, const QStringList &pieces)
{
    QByteArray stream;
    for (const QByteArray &body : bodies)
        stream += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    const QString file = dir + QStringLiteral("/stream.bin");
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(stream) != stream.size())
        return {};
    out.close();

    Outcome outcome;
    QElapsedTimer parse;
    parse.start();
    qsizetype checksum = 0;
    for (const QByteArray &body : bodies)
        checksum += QJsonDocument::fromJson(body).object().value(QLatin1String("params")).toObject().value(QLatin1String("message")).toString().size();
    outcome.parseMs = parse.elapsed();

    LspClient client(QStringLiteral("flood"));
    QEventLoop loop;
    QElapsedTimer timer;
    qsizetype seen = 0;
    qsizetype received = 0;
    QObject::connect(&client, &LspClient::readyChanged, &client, [&](bool ready) {
        if (ready)
            timer.start();
    });
    QObject::connect(&client, &LspClient::serverMessage, &client, [&](const QString &level, const QString &text) {
        if (level != QLatin1String("info"))
            return;
        received += text.size();
        if (++seen == bodies.size()) {
            outcome.clientMs = timer.elapsed();
            loop.quit();
        }
    });
    QObject::connect(&client, &LspClient::failed, &loop, &QEventLoop::quit);
    QTimer::singleShot(600000, &loop, &QEventLoop::quit);
    client.start(python, QStringList{QStringLiteral(BENCH_DIR "/lspflood.py"), file} + pieces, dir, {});
    loop.exec();
    client.stop();
    if (received != checksum)
        outcome.clientMs = -1;
    return outcome;
}

// Set by a run that failed: a failed run is no figure, and the bench then
// exits non-zero.
bool gFailed = false;

void report(const char *name, qsizetype count, qsizetype bytes, const Outcome &o)
{
    if (o.clientMs < 0) {
        std::printf("%-34s failed\n", name);
        gFailed = true;
        return;
    }
    std::printf("%-34s %8lld msgs %8.1f MiB  client %6lld ms  parse %6lld ms  ratio %.2f\n", name,
                static_cast<long long>(count), double(bytes) / (1 << 20), static_cast<long long>(o.clientMs),
                static_cast<long long>(o.parseMs), double(o.clientMs) / double(qMax<qint64>(1, o.parseMs)));
}

// Runs the event loop until `done` holds; false after `timeoutMs`.
bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || deadline.hasExpired())
            loop.quit();
    });
    poll.start(5);
    if (!done())
        loop.exec();
    return done();
}

struct HoverTiming {
    double ms = -1;
    // Answers without hover text, over all rounds.
    int empty = 0;
};

// Milliseconds for `kHovers` hovers, each sent when the one before has
// answered; the best of a few rounds; -1 when they do not all answer.
HoverTiming timeHovers(const std::function<void(const std::function<void(bool)> &)> &hover)
{
    // Answers that come after a round gave up find it gone.
    struct Round {
        QEventLoop loop;
        int answered = 0;
        int empty = 0;
    };
    HoverTiming timing;
    for (int i = 0; i < kHoverRounds; ++i) {
        const auto round = std::make_shared<Round>();
        QTimer::singleShot(kServerWaitMs, &round->loop, &QEventLoop::quit);
        std::function<void(bool)> next = [weak = std::weak_ptr<Round>(round), &hover, &next](bool valid) {
            const std::shared_ptr<Round> r = weak.lock();
            if (!r)
                return;
            r->empty += valid ? 0 : 1;
            if (++r->answered < kHovers)
                hover(next);
            else
                r->loop.quit();
        };
        QElapsedTimer timer;
        timer.start();
        hover(next);
        round->loop.exec();
        const double ms = timer.nsecsElapsed() / 1e6;
        timing.empty += round->empty;
        if (round->answered < kHovers)
            return {-1, timing.empty};
        timing.ms = timing.ms < 0 ? ms : qMin(timing.ms, ms);
    }
    return timing;
}

// One real server and a big file in its language: many small functions and,
// on the last line, a call of the first at column `column` (1-based).
struct HoverCase {
    QString server;     // as the manager names it
    QString program;    // what the manager finds on PATH
    QStringList arguments;
    QString fileName;
    QString languageId;
    QByteArray (*function)(int index);
    QByteArray lastLine;
    int column = 1;
};

QByteArray cppFunction(int i)
{
    return "int f" + QByteArray::number(i) + "(int a) { return a + " + QByteArray::number(i) + "; }\n";
}

QByteArray pyFunction(int i)
{
    return "def f" + QByteArray::number(i) + "(a: int) -> int:\n    return a + " + QByteArray::number(i) + "\n\n\n";
}

void hoverBench(const HoverCase &c, qsizetype fileBytes)
{
    const QString program = QStandardPaths::findExecutable(c.program);
    const QByteArray name = QByteArray::number(kHovers) + " hovers, " + QByteArray::number(fileBytes >> 20)
                            + " MiB, " + c.server.toUtf8();
    if (program.isEmpty()) {
        std::printf("%-34s skipped: %s is not on PATH\n", name.constData(), qPrintable(c.program));
        return;
    }
    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/ws");
    const QString path = root + QLatin1Char('/') + c.fileName;
    QByteArray bytes;
    for (int i = 0; bytes.size() < fileBytes; ++i)
        bytes += c.function(i);
    bytes += c.lastLine;
    const int lastLine = int(bytes.count('\n')) - 1;
    QDir().mkpath(root);
    QFile file(path);
    QFile flags(root + QStringLiteral("/compile_flags.txt"));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !flags.open(QIODevice::WriteOnly)
        || flags.write("-std=c++17\n") < 0) {
        std::printf("%-34s failed to write the files\n", name.constData());
        gFailed = true;
        return;
    }
    file.close();
    flags.close();
    const QString text = QString::fromUtf8(bytes);

    HoverTiming client;
    {
        LspClient lsp(c.server);
        const QString uri = LspManager::fileUri(path);
        if (lsp.start(program, c.arguments, root, LspManager::fileUri(root))
            && waitUntil([&] { return lsp.isReady(); }, kServerWaitMs)) {
            lsp.didOpen(uri, c.languageId, text, 1);
            auto hover = [&](const std::function<void(bool)> &done) {
                lsp.hover(uri, lastLine, c.column - 1, [done](const QJsonValue &result, const QJsonObject &) {
                    done(LspManager::parseHoverResult(result).valid);
                });
            };
            bool warm = false;
            hover([&](bool) { warm = true; });
            if (waitUntil([&] { return warm; }, kServerWaitMs))
                client = timeHovers(hover);
        }
        lsp.stop();
    }

    HoverTiming managed;
    {
        WorkspaceService workspace(nullptr);
        if (workspace.open(root).ok) {
            LspManager manager(&workspace);
            manager.setRestartOnWorkspaceChange(false);
            manager.restartForWorkspace();
            manager.documentOpened(path, text);
            auto hover = [&](const std::function<void(bool)> &done) {
                manager.requestHover(path, lastLine + 1, c.column, [done](const LspHoverInfo &h) { done(h.valid); });
            };
            bool warm = false;
            if (waitUntil([&] { return manager.hasReadyClientForPath(path); }, kServerWaitMs)) {
                hover([&](bool) { warm = true; });
                if (waitUntil([&] { return warm; }, kServerWaitMs))
                    managed = timeHovers(hover);
            }
            manager.shutdown();
        }
    }

    if (client.ms < 0 || managed.ms < 0) {
        std::printf("%-34s failed\n", name.constData());
        gFailed = true;
        return;
    }
    std::printf("%-34s manager %8.1f ms  client alone %8.1f ms  ratio %.2f", name.constData(), managed.ms, client.ms,
                managed.ms / qMax(0.001, client.ms));
    // An empty hover is timed as fast as an answer: no figure.
    if (managed.empty + client.empty > 0) {
        std::printf("  (empty answers: manager %d, client %d)", managed.empty, client.empty);
        gFailed = true;
    }
    std::printf("\n");
}

} // namespace

// 100 whole texts of 2 MiB sent to a server that stopped reading: what waits
// for it against what was sent, for one document and for a hundred.
void stalledServer(const QString &python, const QString &dir)
{
    for (const int documents : {1, 100}) {
        LspClient client(QStringLiteral("stall"));
        bool failed = false;
        QObject::connect(&client, &LspClient::failed, &client, [&](const QString &) { failed = true; });
        client.start(python, {QStringLiteral(BENCH_DIR "/lspstall.py")}, dir, {});
        if (!waitUntil([&] { return client.isReady(); }, kServerWaitMs)) {
            std::printf("%-34s failed to start\n", "stalled server");
            gFailed = true;
            return;
        }
        const QString text((2 << 20) - 64, QLatin1Char('x'));
        qint64 sent = 0;
        qint64 peak = 0;
        int changes = 0;
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 100 && !failed; ++i) {
            client.didChange(QStringLiteral("file:///w/doc%1.cpp").arg(i % documents), text, i + 2);
            sent += text.size();
            ++changes;
            peak = qMax(peak, client.queuedBytes());
        }
        std::printf("%-34s sent %6.1f MiB  waiting at most %6.1f MiB  ratio %.3f  %s after %d changes, %lld ms\n",
                    documents == 1 ? "stalled server, one document" : "stalled server, 100 documents",
                    sent / 1048576.0, peak / 1048576.0, double(peak) / double(qMax<qint64>(1, sent)),
                    failed ? "failed" : "ready", changes, static_cast<long long>(timer.elapsed()));
        client.stop();
    }
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int smallCount = args.size() > 1 ? args.at(1).toInt() : 100000;
    const int largeCount = args.size() > 2 ? args.at(2).toInt() : 4;
    const int hoverMiB = args.size() > 3 ? args.at(3).toInt() : 2;
    QString python = QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin")});
    if (python.isEmpty())
        python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    QTemporaryDir dir;

    stalledServer(python, dir.path());
    for (const int count : {smallCount / 2, smallCount}) {
        QList<QByteArray> bodies;
        qsizetype bytes = 0;
        for (int i = 0; i < count; ++i) {
            bodies << logBody(i, 40);
            bytes += bodies.last().size();
        }
        const QByteArray name = "small, 1 MiB writes (" + QByteArray::number(count) + ")";
        report(name.constData(), count, bytes, measure(python, dir.path(), bodies, {QStringLiteral("1048576")}));
    }
    for (const int count : {qMax(1, largeCount / 2), largeCount}) {
        QList<QByteArray> bodies;
        qsizetype bytes = 0;
        for (int i = 0; i < count; ++i) {
            bodies << logBody(i, 8 << 20);
            bytes += bodies.last().size();
        }
        const QByteArray name = "8 MiB, odd pieces (" + QByteArray::number(count) + ")";
        report(name.constData(), count, bytes,
               measure(python, dir.path(), bodies,
                       {QStringLiteral("4093"), QStringLiteral("65521"), QStringLiteral("1021"), QStringLiteral("257")}));
    }
    // The manager starts what it finds on PATH: here clangd, and the pyright
    // the tests use, with the node it needs.
    const QString clangd = QStandardPaths::findExecutable(QStringLiteral("clangd"));
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    QStringList path{QStringLiteral(BENCH_DIR "/../tests/lsp/node_modules/.bin")};
    for (const QString &program : {clangd, node}) {
        if (!program.isEmpty())
            path << QFileInfo(program).absolutePath();
    }
    qputenv("PATH", QFile::encodeName(path.join(QLatin1Char(':'))));
    const qsizetype hoverBytes = qsizetype(hoverMiB) << 20;
    hoverBench({QStringLiteral("clangd"), QStringLiteral("clangd"), {}, QStringLiteral("big.cpp"), QStringLiteral("cpp"),
                &cppFunction, "int main() { return f0(1); }\n", 22},
               hoverBytes);
    hoverBench({QStringLiteral("pyright"), QStringLiteral("pyright-langserver"), {QStringLiteral("--stdio")},
                QStringLiteral("big.py"), QStringLiteral("python"), &pyFunction, "x = f0(1)\n", 5},
               hoverBytes);
    if (gFailed) {
        std::printf("FAILED: a run above failed\n");
        return 1;
    }
    return 0;
}
