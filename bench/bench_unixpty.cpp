// `cat` of a 200 MB text file through UnixPtySession (pseudo-terminal, reads,
// UTF-8 decoding, signals) beside `script -qc` writing the same terminal
// stream to /dev/null.
#include "core/terminal/unixptysession.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    constexpr qint64 kSize = 200ll * 1024 * 1024;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.txt"));
    // The least the session must pass on: each block's characters (two may
    // be lost where a block ends inside a character) and a carriage return
    // the terminal puts before each line feed.
    qint64 expected = 0;
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        QByteArray block;
        while (block.size() < (1 << 20))
            block += "the quick brown fox jumps over the lazy dog \xc3\xa9\xc3\xa8 0123456789 abcdefghij\n";
        block.truncate(1 << 20);
        expected = (QString::fromUtf8(block).size() - 2 + block.count('\n')) * (kSize / block.size());
        for (qint64 written = 0; written < kSize; written += block.size())
            file.write(block);
    }

    UnixPtySession::hooks().shellProgram = QStringLiteral("/bin/bash");
    UnixPtySession session;
    qint64 chars = 0;
    QEventLoop loop;
    QObject::connect(&session, &UnixPtySession::output, &session,
                     [&chars](const QString &chunk) { chars += chunk.size(); });
    QObject::connect(&session, &UnixPtySession::exited, &loop, &QEventLoop::quit);
    QElapsedTimer timer;
    timer.start();
    session.startSession(dir.path(), 120, 40);
    session.writeBytesQueued("stty -echo; cat '" + path.toLocal8Bit() + "'; exit 0\n");
    loop.exec();
    const double ours = timer.nsecsElapsed() / 1e6;

    timer.restart();
    QProcess script;
    script.setStandardOutputFile(QStringLiteral("/dev/null"));
    script.start(QStringLiteral("script"), {QStringLiteral("-qc"), QStringLiteral("cat '%1'").arg(path),
                                            QStringLiteral("/dev/null")});
    const bool scriptOk = script.waitForFinished(-1) && script.exitStatus() == QProcess::NormalExit
        && script.exitCode() == 0;
    const double theirs = timer.nsecsElapsed() / 1e6;

    std::printf("UnixPtySession: %.0f ms (%lld chars)\nscript -qc:     %.0f ms\nratio: %.2f\n", ours,
                static_cast<long long>(chars), theirs, ours / theirs);
    if (!scriptOk || chars < expected) {
        std::printf("FAILED: %lld of at least %lld characters through the session; script %s\n",
                    static_cast<long long>(chars), static_cast<long long>(expected), scriptOk ? "ran" : "failed");
        return 1;
    }
    return 0;
}
