#include "core/search/ripgrepprocess.h"

#include <QProcess>

#include <cstring>

namespace {
void stopChild(QProcess &process, int waitMs)
{
    process.kill();
    process.waitForFinished(waitMs);
}
}

RipgrepRunResult runRipgrepRecords(const RipgrepRunOptions &options, const std::function<bool()> &cancel,
                                   const std::function<bool(QByteArrayView record)> &onRecord)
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

    const char separator = options.separator;
    // What is read arrives in whole blocks; records are cut from it in place
    // and only an unfinished tail is kept for the next block.
    QByteArray pending;
    bool stop = false;
    const auto feed = [&](const char *begin, const char *end) {
        if (separator == '\n' && end > begin && end[-1] == '\r')
            --end;
        if (end > begin && !onRecord(QByteArrayView(begin, end - begin)))
            stop = true;
    };
    const auto consume = [&](QByteArray block) {
        if (!pending.isEmpty()) {
            pending.append(block);
            block = std::exchange(pending, QByteArray());
        }
        const char *start = block.constData();
        const char *const end = start + block.size();
        while (!stop && start < end) {
            const char *cut = static_cast<const char *>(std::memchr(start, separator, size_t(end - start)));
            if (!cut)
                break;
            feed(start, cut);
            start = cut + 1;
        }
        if (!stop && start < end)
            pending = QByteArray(start, end - start);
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
    if (!stop && !pending.isEmpty())
        feed(pending.constData(), pending.constData() + pending.size());
    result.status = stop ? RipgrepRunStatus::Stopped : RipgrepRunStatus::Finished;
    result.normalExit = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    return result;
}

RipgrepRunResult runRipgrepLines(const RipgrepRunOptions &options, const std::function<bool()> &cancel,
                                 const std::function<bool(const QByteArray &line)> &onLine)
{
    RipgrepRunOptions lines = options;
    lines.separator = '\n';
    return runRipgrepRecords(lines, cancel, [&](QByteArrayView record) { return onLine(record.toByteArray()); });
}
