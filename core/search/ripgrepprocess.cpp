#include "core/search/ripgrepprocess.h"
#include "core/app/beneathfs.h"
#include "core/app/filebackendpaths.h"
#include "core/app/standardstreams.h"
#include "core/workspace/ignorematcher.h"

#include <QProcess>
#include <QSemaphore>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#ifdef Q_OS_LINUX
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {
// ripgrep ends each message on a file it could not read with the system's
// errno: "path: Too many open files (os error 24)".
class ErrorLines {
public:
    void read(const QByteArray &block)
    {
        m_line.append(block);
        qsizetype from = 0;
        for (qsizetype end = m_line.indexOf('\n'); end >= 0; end = m_line.indexOf('\n', from)) {
            note(QByteArrayView(m_line).sliced(from, end - from));
            from = end + 1;
        }
        m_line.remove(0, from);
        // Only a line's end is looked at.
        if (m_line.size() > kKeptBytes)
            m_line.remove(0, m_line.size() - kKeptBytes);
    }
    int resourceError()
    {
        if (!m_line.isEmpty())
            note(m_line);
        m_line.clear();
        return m_error;
    }

private:
    static constexpr qsizetype kKeptBytes = 64;
    void note(QByteArrayView line)
    {
        if (line.endsWith('\r'))
            line.chop(1);
        static constexpr QByteArrayView kLead = "(os error ";
        const qsizetype at = line.lastIndexOf(kLead);
        if (m_error || at < 0 || !line.endsWith(')'))
            return;
        bool ok = false;
        const int error = line.sliced(at + kLead.size()).chopped(1).toByteArray().toInt(&ok);
        if (ok && IgnoreMatcher::isResourceError(error))
            m_error = error;
    }
    QByteArray m_line;
    int m_error = 0;
};

void stopChild(QProcess &process, int waitMs)
{
    process.kill();
    process.waitForFinished(waitMs);
}

// A child that writes little at a time woke this thread at each write, and
// each time the woken thread took a core from ripgrep's own threads. After a
// small read the output is left to gather for a moment instead, cut short
// when the child ends; a large read is followed by the next at once.
constexpr qsizetype kTrickleBytes = qsizetype(16) << 10;
constexpr long kGatherNs = 1000000;

class ChildEnd {
public:
    explicit ChildEnd(qint64 pid)
    {
#if defined(Q_OS_LINUX) && defined(SYS_pidfd_open)
        m_fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
#else
        Q_UNUSED(pid);
#endif
    }
    ~ChildEnd()
    {
#ifdef Q_OS_LINUX
        if (m_fd >= 0)
            ::close(m_fd);
#endif
    }
    ChildEnd(const ChildEnd &) = delete;
    ChildEnd &operator=(const ChildEnd &) = delete;

    // Waits up to a moment, or less if the child ends; where its end cannot
    // be waited for, not at all.
    void gather() const
    {
#ifdef Q_OS_LINUX
        if (m_fd < 0)
            return;
        pollfd end{m_fd, POLLIN, 0};
        const timespec moment{0, kGatherNs};
        ::ppoll(&end, 1, &moment, nullptr);
#endif
    }

private:
    int m_fd = -1;
};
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
    // Read as it comes (a full pipe would stall ripgrep): a file it could
    // not read for want of descriptors holds hits it does not list.
    ErrorLines errors;
    StandardStreams::openMissing();
    // A start that fails for want of descriptors, as one armed in a test does.
    if (BeneathFs::openFailsForTesting(-1, nameBytesOf(options.program)))
        return result;
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(options.startTimeoutMs)) {
        stopChild(process, options.killWaitMs);
        return result;
    }

    const ChildEnd childEnd(process.processId());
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
        const bool ready = process.waitForReadyRead(options.pollMs);
        errors.read(process.readAllStandardError());
        if (ready) {
            QByteArray block = process.readAllStandardOutput();
            const bool small = block.size() < kTrickleBytes;
            consume(std::move(block));
            if (small && !stop)
                childEnd.gather();
        }
        if (stop) {
            stopChild(process, options.killWaitMs);
            result.resourceError = errors.resourceError();
            result.status = RipgrepRunStatus::Stopped;
            return result;
        }
    }
    consume(process.readAllStandardOutput());
    errors.read(process.readAllStandardError());
    result.resourceError = errors.resourceError();
    result.normalExit = process.exitStatus() == QProcess::NormalExit;
    // A child that died mid-write left its last record cut short: no record.
    if (!stop && !pending.isEmpty() && result.normalExit)
        feed(pending.constData(), pending.constData() + pending.size());
    result.status = stop ? RipgrepRunStatus::Stopped : RipgrepRunStatus::Finished;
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

namespace {
std::atomic<qsizetype> s_filesPerPart{0};
std::atomic<int> s_cores{0};

int cores()
{
    const int set = s_cores.load();
    return set > 0 ? set : QThread::idealThreadCount();
}

struct PartRun {
    RipgrepRunResult result;
    QList<QByteArray> records;
};

bool failed(const RipgrepRunResult &result)
{
    return result.status != RipgrepRunStatus::Finished || !result.normalExit || result.exitCode > 1;
}
}

RipgrepRunResult runRipgrepRecordsInParts(const RipgrepRunOptions &options, const QList<QStringList> &parts,
                                          const std::function<bool()> &cancel,
                                          const std::function<bool(qsizetype part, QByteArrayView record)> &onRecord)
{
    const auto partOptions = [&](qsizetype part) {
        RipgrepRunOptions run = options;
        run.arguments += parts.value(part);
        return run;
    };
    if (parts.size() <= 1)
        return runRipgrepRecords(partOptions(0), cancel, [&](QByteArrayView record) { return onRecord(0, record); });
    // The other parts' children stop once this is set; each says when it is done.
    std::atomic_bool abandoned{false};
    QSemaphore done;
    const std::function<bool()> abandonedCheck = [&abandoned] { return abandoned.load(); };
    std::vector<PartRun> ran(size_t(parts.size() - 1));
    const auto runPart = [&](qsizetype part, const std::function<bool()> &stop) {
        PartRun &into = ran[size_t(part - 1)];
        into.result = runRipgrepRecords(partOptions(part), stop, [&into](QByteArrayView record) {
            into.records.append(record.toByteArray());
            return true;
        });
        done.release();
    };
    // Plain threads, not a Qt pool's: out of descriptors, a Qt thread cannot
    // make its event dispatcher and GLib ends the program, and a pool starts
    // one whenever none of its own is idle. Each is joined before the return.
    std::vector<std::thread> others;
    for (qsizetype part = 1; part < parts.size(); ++part) {
        try {
            others.emplace_back(runPart, part, std::cref(abandonedCheck));
        } catch (const std::system_error &) {
            runPart(part, cancel);
        }
    }
    const auto joinOthers = [&] {
        for (std::thread &other : others)
            other.join();
        others.clear();
    };
    const auto leave = [&](RipgrepRunResult result) {
        abandoned = true;
        joinOthers();
        return result;
    };
    RipgrepRunResult combined =
        runRipgrepRecords(partOptions(0), cancel, [&](QByteArrayView record) { return onRecord(0, record); });
    if (failed(combined))
        return leave(combined);
    // Waits for the others in steps, so that a cancel is seen meanwhile.
    for (qsizetype waited = 1; waited < parts.size();) {
        if (cancel && cancel())
            return leave(RipgrepRunResult{RipgrepRunStatus::Cancelled, false, -1});
        if (done.tryAcquire(1, options.pollMs))
            ++waited;
    }
    joinOthers();
    for (qsizetype part = 1; part < parts.size(); ++part) {
        const PartRun &other = ran[size_t(part - 1)];
        if (failed(other.result))
            return other.result;
        for (const QByteArray &record : other.records) {
            if (!onRecord(part, record))
                return RipgrepRunResult{RipgrepRunStatus::Stopped, false, -1};
        }
        if (other.result.exitCode == 0)
            combined.exitCode = 0;
        if (!combined.resourceError)
            combined.resourceError = other.result.resourceError;
    }
    return combined;
}

QList<QStringList> ripgrepPathParts(const QStringList &paths)
{
    const qsizetype set = s_filesPerPart.load();
    const qsizetype filesPerPart = set > 0 ? set : 512;
    // Four threads a part keep each child busy; more parts than four cost
    // more in starts than they save.
    const qsizetype count =
        std::clamp<qsizetype>(std::min<qsizetype>(cores() / 4, paths.size() / filesPerPart), 1, 4);
    const qsizetype each = std::max<qsizetype>((paths.size() + count - 1) / count, 1);
    QList<QStringList> parts;
    for (qsizetype from = 0; from < paths.size(); from += each)
        parts.append(paths.mid(from, each));
    if (parts.isEmpty())
        parts.append(QStringList());
    return parts;
}

int ripgrepThreadsPerPart(qsizetype parts)
{
    return int(std::max<qsizetype>(cores() / std::max<qsizetype>(parts, 1), 1));
}

QStringList ripgrepThreadArguments(qsizetype parts)
{
    // ripgrep takes at most twelve threads by itself; on more cores one
    // search of a tree ends sooner with all of them.
    constexpr int kRipgrepOwnThreads = 12;
    if (parts <= 1 && cores() <= kRipgrepOwnThreads)
        return {};
    return {QStringLiteral("--threads"), QString::number(ripgrepThreadsPerPart(parts))};
}

void setRipgrepPartsForTesting(qsizetype filesPerPart, int cores)
{
    s_filesPerPart = filesPerPart;
    s_cores = cores;
}
