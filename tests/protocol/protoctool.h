#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

// Runs Debian's protoc over the test schema that the build copies next to
// the test binary. Differential checks skip when protoc is not installed.
namespace ProtocTool {

struct Run {
    bool ok = false;
    QByteArray out;
    QByteArray err;
};

inline QString program()
{
    return QStandardPaths::findExecutable(QStringLiteral("protoc"));
}

inline QString schemaDir()
{
    return QCoreApplication::applicationDirPath();
}

inline Run run(const QStringList &args, const QByteArray &input)
{
    Run result;
    QProcess process;
    process.start(program(), QStringList{QStringLiteral("--proto_path=") + schemaDir()} + args);
    if (!process.waitForStarted(30000))
        return result;
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// Text format in, wire bytes of message type `type` out.
inline Run encode(const QString &type, const QByteArray &text)
{
    return run({QStringLiteral("--encode=vorlex.wiretest.") + type, QStringLiteral("agentwire.proto")}, text);
}

// Wire bytes in, text format of message type `type` out.
inline Run decode(const QString &type, const QByteArray &wire)
{
    return run({QStringLiteral("--decode=vorlex.wiretest.") + type, QStringLiteral("agentwire.proto")}, wire);
}

inline Run decodeRaw(const QByteArray &wire)
{
    return run({QStringLiteral("--decode_raw")}, wire);
}

} // namespace ProtocTool

#define SKIP_WITHOUT_PROTOC()                                                                                          \
    do {                                                                                                               \
        if (ProtocTool::program().isEmpty())                                                                           \
            QSKIP("protoc is not installed (scripts/deps.sh installs protobuf-compiler)");                             \
    } while (false)
