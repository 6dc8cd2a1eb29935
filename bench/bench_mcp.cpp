// MCP calls through McpManager::callTool against the reference server over
// standard streams, beside a node client on the npm MCP SDK making the same
// calls: 1000 echo calls, and one result of 16 MiB - 4 KiB, just under the
// client's bound on a message, from a small SDK server (the reference server
// cannot echo that much). Every answer is checked.
#include "core/mcp/mcpclient.h"
#include "core/mcp/mcpmanager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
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
constexpr int kEnvelope = 4096;
constexpr int kBig = int(McpClient::kMaxMessageBytes) - kEnvelope;

// The text of a call's first content block, as the manager answers it.
QString firstText(const QJsonObject &answer)
{
    const QJsonArray content = answer.value(QStringLiteral("result")).toObject().value(QStringLiteral("content")).toArray();
    return content.isEmpty() ? QString() : content.first().toObject().value(QStringLiteral("text")).toString();
}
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
        int wrong = 0;
        for (int i = 0; i < kCalls; ++i) {
            const QJsonObject r = manager.callTool(QStringLiteral("everything"), QStringLiteral("echo"),
                                                   {{QStringLiteral("message"), QStringLiteral("m%1").arg(i)}});
            if (firstText(r) != QStringLiteral("Echo: m%1").arg(i) && wrong++ == 0)
                std::fprintf(stderr, "first wrong echo answer: %s\n",
                             QJsonDocument(r).toJson(QJsonDocument::Compact).left(400).constData());
        }
        const double echoMs = double(t.nsecsElapsed()) / 1e6;
        t.restart();
        const QJsonObject big =
            manager.callTool(QStringLiteral("big"), QStringLiteral("big"), {{QStringLiteral("size"), kBig}});
        const double bigMs = double(t.nsecsElapsed()) / 1e6;
        const bool ok = big.value(QStringLiteral("ok")).toBool() && firstText(big) == QString(kBig, u'x');
        if (!ok)
            std::fprintf(stderr, "the large call: %s\n", QJsonDocument(big).toJson(QJsonDocument::Compact).left(400).constData());
        return QList<double>{echoMs, bigMs, ok ? 1.0 : 0.0, double(wrong)};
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
    const bool nodeOk = node.exitStatus() == QProcess::NormalExit && node.exitCode() == 0
        && theirs.value(QStringLiteral("echoWrong")).toInt(-1) == 0
        && theirs.value(QStringLiteral("bigChars")).toInt() == kBig;

    const QByteArray bigLabel = QByteArray("one result of ") + QByteArray::number(McpClient::kMaxMessageBytes >> 20)
        + " MiB - " + QByteArray::number(kEnvelope / 1024) + " KiB";
    std::printf("%-34s %12s %12s %8s\n", "case", "vorlex ms", "node sdk ms", "ratio");
    std::printf("%-34s %12.1f %12.1f %8.2f\n", "1000 echo calls", ours[0], nodeEcho, ours[0] / nodeEcho);
    std::printf("%-34s %12.1f %12.1f %8.2f\n", bigLabel.constData(), ours[1], nodeBig, ours[1] / nodeBig);
    // A failed call measures a refusal, not a call.
    if (ours[3] != 0.0 || ours[2] == 0.0 || !nodeOk) {
        std::printf("FAILED: %d of %d echo answers wrong through vorlex; the large call %s through vorlex; the node "
                    "client %s\n",
                    int(ours[3]), kCalls, ours[2] == 0.0 ? "failed" : "answered", nodeOk ? "answered" : "failed");
        return 1;
    }
    return 0;
}
