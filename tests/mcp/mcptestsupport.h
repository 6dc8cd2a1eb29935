/*
 * Helpers for the MCP tests: they locate the server programs, start and stop them, and read or
 * write the small data the tests need. The HTTP starters return a port, with 0 for failure, and
 * take a QProcess that the caller owns and should later pass to stopProcess(). One starter learns
 * the port from the server's output, the other picks a free port and hands it over.
 */
#pragma once

#include "core/mcp/mcptypes.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest/QTest>

namespace McpTest {

inline QString standin(const char *name)
{
    return QStringLiteral(VORLEX_MCP_TEST_DIR "/") + QLatin1String(name);
}

// The pinned reference server that scripts/deps.sh installs.
inline QString everything()
{
    return QStringLiteral(VORLEX_MCP_EVERYTHING);
}

// An absolute interpreter: a shim found first on PATH can be slow to start.
inline QString python()
{
    // Searched once and kept for the life of the process.
    static const QString found = [] {
        const QString system = QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin")});
        return system.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("python3")) : system;
    }();
    return found;
}

inline McpServerConfig stdioStandin(const QString &name, const QString &mode)
{
    McpServerConfig config;
    config.name = name;
    config.command = python();
    config.args = {standin("standin_stdio.py"), mode};
    config.transport = QStringLiteral("stdio");
    return config;
}

// A missing step gives an empty value rather than a failure, so an error reply or an empty content
// list ends as an empty string. Just the first content entry is read.
inline QString textOf(const QJsonObject &callResult)
{
    return callResult.value(QStringLiteral("result"))
        .toObject()
        .value(QStringLiteral("content"))
        .toArray()
        .first()
        .toObject()
        .value(QStringLiteral("text"))
        .toString();
}

// Port 0 lets the system choose. The probe closes on return, which frees the number for the server
// to bind.
inline quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

inline bool waitForPort(quint16 port, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // A fresh socket for each try, as the last one may be left in a failed state.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(200))
            return true;
        QTest::qWait(50);
    }
    return false;
}

// Starts the HTTP stand-in and returns its port (0 on failure).
inline quint16 startHttpStandin(QProcess &process)
{
    // Keeps error output away from the first line, which must be the port: "8123\n" gives 8123, an
    // empty or other text gives 0.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(python(), {standin("standin_http.py")});
    if (!process.waitForStarted(10000))
        return 0;
    const QDeadlineTimer deadline(15000);
    while (!process.canReadLine() && !deadline.hasExpired())
        process.waitForReadyRead(200);
    return quint16(process.readLine().trimmed().toUInt());
}

// Starts the reference server in an HTTP mode on a free loopback port.
inline quint16 startEverythingHttp(QProcess &process, const QString &mode)
{
    const quint16 port = freePort();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The port goes in through the environment, and readiness is judged by a connection, not by
    // output.
    env.insert(QStringLiteral("PORT"), QString::number(port));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(everything(), {mode});
    if (!process.waitForStarted(10000) || !waitForPort(port, 30000))
        return 0;
    return port;
}

inline void stopProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    // Asks first and kills after 3 seconds, so it may block for about 6.
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

inline void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // On failure this returns from the helper alone: the test is marked failed, but its next lines
    // still run.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

}
