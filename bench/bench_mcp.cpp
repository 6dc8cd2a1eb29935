// MCP calls through McpManager::callTool against the reference server over
// standard streams, beside a node client on the npm MCP SDK making the same
// calls: 1000 echo calls, and one result of just under the client's bound on
// a message (16 MiB) from a small SDK server
// (the reference server cannot echo that much).
#include "core/mcp/mcpclient.h"
#include "core/mcp/mcpmanager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <cstdio>

namespace {
constexpr int kCalls = 1000;
// Just under the client's bound on one message, with room for the JSON-RPC
// envelope around the text: a result the client takes, not one it refuses.
constexpr int kBig = int(McpClient::kMaxMessageBytes) - 4096;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString root = QStringLiteral(VORLEX_SOURCE_DIR);
    const QString deps = root + QStringLiteral("/.deps/mcp");
    const QString server = deps + QStringLiteral("/node_modules/.bin/mcp-server-everything");
    if (!QFileInfo(server).isExecutable()) {
        std::fprintf(stderr, "run scripts/deps.sh first\n");
        return 1;
    }
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    QDir().mkpath(home.path() + QStringLiteral("/.vorlex"));
    McpManager manager(nullptr);
    McpServerConfig config;
    config.name = QStringLiteral("everything");
    config.command = server;
    config.args = {QStringLiteral("stdio")};
    McpServerConfig big;
    big.name = QStringLiteral("big");
    big.command = QStringLiteral("node");
    big.args = {root + QStringLiteral("/bench/mcp_big_server.mjs"), deps};
    QString error;
    if (!manager.saveUserConfigs({config, big}, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    QEventLoop loop;
    QObject::connect(&manager, &McpManager::reloadFinished, &loop, &QEventLoop::quit);
    manager.reload();
    loop.exec();

    // Calls come from a tool thread, as the agent's do.
    auto run = QtConcurrent::run([&] {
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < kCalls; ++i)
            (void)manager.callTool(QStringLiteral("everything"), QStringLiteral("echo"),
                             {{QStringLiteral("message"), QStringLiteral("m%1").arg(i)}});
        const double echoMs = double(t.nsecsElapsed()) / 1e6;
        t.restart();
        const QJsonObject big =
            manager.callTool(QStringLiteral("big"), QStringLiteral("big"), {{QStringLiteral("size"), kBig}});
        const double bigMs = double(t.nsecsElapsed()) / 1e6;
        const bool ok = big.value(QStringLiteral("ok")).toBool();
        if (!ok)
            std::fprintf(stderr, "the large call: %s\n", QJsonDocument(big).toJson(QJsonDocument::Compact).left(400).constData());
        return QList<double>{echoMs, bigMs, ok ? 1.0 : 0.0};
    });
    while (!run.isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const QList<double> ours = run.result();

    QProcess node;
    node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    node.start(QStringLiteral("node"), {root + QStringLiteral("/bench/mcp_node_client.mjs"), deps, server,
                                        QString::number(kCalls), QString::number(kBig)});
    node.waitForFinished(600000);
    const QJsonObject theirs = QJsonDocument::fromJson(node.readAllStandardOutput()).object();
    const double nodeEcho = theirs.value(QStringLiteral("echoMs")).toDouble();
    const double nodeBig = theirs.value(QStringLiteral("bigMs")).toDouble();

    std::printf("%-28s %12s %12s %8s\n", "case", "vorlex ms", "node sdk ms", "ratio");
    std::printf("%-28s %12.1f %12.1f %8.2f\n", "1000 echo calls", ours[0], nodeEcho, ours[0] / nodeEcho);
    std::printf("%-28s %12.1f %12.1f %8.2f\n", "one result under the bound", ours[1], nodeBig, ours[1] / nodeBig);
    // A failed call measures a refusal, not a call.
    if (ours[2] == 0.0 || nodeBig <= 0) {
        std::printf("FAILED: the large call failed (%s)\n", nodeBig <= 0 ? "node client" : "vorlex");
        return 1;
    }
    return 0;
}
