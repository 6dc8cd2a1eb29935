#include "core/search/ripgrepprocess.h"

#include <QProcess>

namespace {
void stopChild(QProcess &process, int waitMs)
{
    process.kill();
    process.waitForFinished(waitMs);
}
}

RipgrepRunResult runRipgrepLines(const RipgrepRunOptions &options, const std::function<bool()> &cancel,
                                 const std::function<bool(const QByteArray &line)> &onLine)
{
    RipgrepRunResult result;
    const auto cancelled = [&] { return cancel && cancel(); };
    if (cancelled()) {
        result.status = RipgrepRunStatus::Cancelled;
        return result;
    }
    QProcess process;
    process.setProgram(options.program);
    process.setArguments(options.arguments);
    process.setWorkingDirectory(options.workingDirectory);
    // Never read: a full pipe would stall ripgrep.
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(options.startTimeoutMs)) {
        stopChild(process, options.killWaitMs);
        return result;
    }

    QByteArray buffer;
    bool stop = false;
    const auto feed = [&](QByteArray line) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.isEmpty() && !onLine(line))
            stop = true;
    };
    const auto consume = [&](const QByteArray &chunk) {
        buffer.append(chunk);
        qsizetype start = 0;
        while (!stop) {
            const qsizetype end = buffer.indexOf('\n', start);
            if (end < 0)
                break;
            feed(buffer.mid(start, end - start));
            start = end + 1;
        }
        buffer.remove(0, start);
    };

    while (process.state() != QProcess::NotRunning) {
        if (cancelled()) {
            stopChild(process, options.killWaitMs);
            result.status = RipgrepRunStatus::Cancelled;
            return result;
        }
        if (process.waitForReadyRead(options.pollMs))
            consume(process.readAllStandardOutput());
        if (stop) {
            stopChild(process, options.killWaitMs);
            result.status = RipgrepRunStatus::Stopped;
            return result;
        }
    }
    consume(process.readAllStandardOutput());
    if (!stop && !buffer.isEmpty())
        feed(std::exchange(buffer, QByteArray()));
    result.status = stop ? RipgrepRunStatus::Stopped : RipgrepRunStatus::Finished;
    result.normalExit = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    return result;
}
