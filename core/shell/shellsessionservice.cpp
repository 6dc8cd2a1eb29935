#include "core/shell/shellsessionservice.h"

#include "core/app/ownerfolder.h"
#include "core/events/eventbus.h"
#include "core/events/textcut.h"
#include "core/shell/terminalexecutor.h"
#include "core/workspace/runtimeoutput.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// One session's log as the writer thread holds it.
struct ShellLogFile {
    std::shared_ptr<QFile> file;
    qint64 headerBytes = 0;
    qint64 bytes = 0;
    bool endsWithLineFeed = true;
    // Output not yet written: the disk takes it in large writes, which cost
    // it far less per byte than one write per read from the command.
    QByteArray held;
    // When the first byte of `held` came.
    std::chrono::steady_clock::time_point heldSince;
};
using ShellLogFiles = QHash<QString, ShellLogFile>;

namespace {

constexpr int kMinDebounceMs = 5000;
constexpr int kHeaderRefreshMs = 5000;
constexpr int kDefaultBlockMs = 30000;
constexpr int kMinBlockMs = 100;
constexpr int kMaxMatchChars = 200;
constexpr int kStopPollMs = 50;
const QString kTruncatedMarker =
    QStringLiteral("[output truncated: the command wrote more than %1 bytes; the rest was dropped]\n");
// Small enough to stay in the processor's cache between its read and its write.
constexpr qint64 kCopyBlockBytes = 1024 * 1024;
constexpr qsizetype kHeldBytes = 1024 * 1024;
// How long output may wait in memory for more.
constexpr std::chrono::milliseconds kHoldMs(5);
constexpr int kRuntimeWidth = 16;

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

bool conversationMatches(const QString &requested, const QString &own)
{
    return requested.isEmpty() || own.isEmpty() || requested == own;
}

const QString kUnknownShell = QStringLiteral("Unknown shell_id");

bool reachableBy(const ShellSessionRecord &record, const QString &conversationId, const QString &taskId)
{
    const QString conversation = conversationId.trimmed();
    if (record.conversationId.trimmed() != conversation)
        return false;
    return !conversation.isEmpty() || record.agentTaskId.trimmed() == taskId.trimmed();
}

QRegularExpression compilePattern(const QString &pattern)
{
    return QRegularExpression(pattern, QRegularExpression::MultilineOption);
}

// The whole match of `re` in stdout, a line feed and stderr; empty when none.
// Ends `loop` once `stopRequested` answers true; nothing without a predicate.
void watchStop(QEventLoop *loop, QTimer *poll, const std::function<bool()> &stopRequested)
{
    if (!stopRequested)
        return;
    QObject::connect(poll, &QTimer::timeout, loop, [loop, &stopRequested] {
        if (stopRequested())
            loop->quit();
    });
    poll->start(kStopPollMs);
}

QString matchIn(const QRegularExpression &re, const ShellSessionRecord &record, bool *matched)
{
    *matched = false;
    if (!re.isValid())
        return {};
    const QRegularExpressionMatch match = re.match(record.stdoutText + QLatin1Char('\n') + record.stderrText);
    if (!match.hasMatch())
        return {};
    *matched = true;
    return match.captured(0);
}

// Drops the middle of a captured stream that outgrew its limit, keeping its
// head and its last kCaptureTailChars; trimmed in batches so that a flood
// moves each character at most a few times. A surrogate pair is never split,
// nor a colour sequence: the head ends before it, the tail starts at its
// escape, so a terminal drawing the text shows neither its parameters nor
// the marker's first words as part of it.
void trimCaptured(QString &text, qint64 &omitted, qsizetype &gapAt, qsizetype &notifyFrom, TextCut::Sgr &gapLook)
{
    constexpr qsizetype head = ShellSessionService::kCaptureHeadChars;
    constexpr qsizetype tail = ShellSessionService::kCaptureTailChars;
    if (text.size() <= head + 2 * tail)
        return;
    if (omitted == 0) {
        gapAt = head;
        if (text.at(gapAt - 1).isHighSurrogate())
            --gapAt;
        if (const qsizetype split = TextCut::splitSequenceAt(text, gapAt); split >= 0)
            gapAt = split;
        gapLook = TextCut::Sgr();
        gapLook.feed(QStringView(text).left(gapAt));
    }
    qsizetype cutTo = text.size() - tail;
    if (text.at(cutTo).isLowSurrogate())
        ++cutTo;
    if (const qsizetype split = TextCut::splitSequenceAt(text, cutTo); split > gapAt)
        cutTo = split;
    const qsizetype removed = cutTo - gapAt;
    gapLook.feed(QStringView(text).sliced(gapAt, removed));
    text.remove(gapAt, removed);
    omitted += removed;
    if (notifyFrom > gapAt)
        notifyFrom = std::max(gapAt, notifyFrom - removed);
}

QString withGapMarked(const QString &text, qint64 omitted, qsizetype gapAt)
{
    if (omitted <= 0)
        return text;
    return text.left(gapAt) + TextCut::outputMarker(qsizetype(omitted)) + text.mid(gapAt);
}

QByteArray headerOf(const ShellSessionRecord &record)
{
    QString text;
    text += QStringLiteral("---\n");
    text += QStringLiteral("pid: %1\n").arg(record.pid);
    text += QStringLiteral("cwd: %1\n").arg(record.cwd);
    text += QStringLiteral("last_command: %1\n").arg(record.command);
    // The header keeps its length while the command runs, so a refresh
    // rewrites it in place instead of moving the body.
    if (record.running && !record.finished) {
        const QString runtime = QString::number(ShellSessionService::runtimeOf(record));
        text += QStringLiteral("running_for_ms: %1\n").arg(runtime, -kRuntimeWidth);
    }
    text += QStringLiteral("---\n");
    return text.toUtf8();
}

// Makes the file reach `to` bytes before anything in it moves: a disk that
// fills up in the middle of a move would leave the body half moved, while a
// log that cannot grow keeps its header and body as they were.
bool reserveRoom(QFile *file, qint64 size, qint64 to)
{
    if (to <= size)
        return true;
    if (file->seek(size) && file->write(QByteArray(to - size, '\0')) == to - size)
        return true;
    (void)file->resize(size);
    return false;
}

// The body of a log whose output memory still holds whole.
QByteArray bodyInMemory(const ShellSessionRecord &record)
{
    if (record.rawBytesSeen || (record.stdoutText.isEmpty() && record.stderrText.isEmpty())) {
        // Both streams' bytes in the order they came; the run's cap drops
        // whatever either writes after it, so the cut is at the end.
        QByteArray body = record.arrivedBytes;
        if (!record.truncatedStream.isEmpty()) {
            if (!body.isEmpty() && !body.endsWith('\n'))
                body += '\n';
            body += kTruncatedMarker.arg(record.outputCapBytes).toUtf8();
        }
        return body;
    }
    // Text that came with no bytes of its own: each stream whole, a cut
    // marked where the cut stream ends.
    const auto markCut = [&record](QString &text, const QLatin1String stream) {
        if (record.truncatedStream != stream)
            return;
        if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n')))
            text += QLatin1Char('\n');
        text += kTruncatedMarker.arg(record.outputCapBytes);
    };
    QString text = record.stdoutText;
    markCut(text, QLatin1String("stdout"));
    if (!record.stderrText.isEmpty()) {
        if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n')))
            text += QLatin1Char('\n');
        text += record.stderrText;
    }
    markCut(text, QLatin1String("stderr"));
    return text.toUtf8();
}

QString footerOf(const ShellSessionRecord &record)
{
    return QStringLiteral("---\nexit_code: %1\nelapsed_ms: %2\n---\n")
        .arg(record.exitCode)
        .arg(ShellSessionService::runtimeOf(record));
}

bool appendLog(ShellLogFile &log, const QByteArray &bytes, bool ownLine)
{
    if (bytes.isEmpty())
        return true;
    const QByteArray written = ownLine && !log.endsWithLineFeed ? "\n" + bytes : bytes;
    if (!log.file->seek(log.bytes))
        return false;
    const qint64 wrote = log.file->write(written);
    if (ownLine && wrote != written.size()) {
        // A marker or footer is whole or not there.
        (void)log.file->resize(log.bytes);
        return false;
    }
    if (wrote > 0)
        log.bytes += wrote;
    if (wrote == written.size())
        log.endsWithLineFeed = bytes.endsWith('\n');
    return wrote == written.size();
}

void writeHeld(ShellLogFile &log)
{
    if (log.held.isEmpty())
        return;
    (void)appendLog(log, log.held, false);
    // Keeps its room for the next batch.
    log.held.resize(0);
}

void holdOutput(ShellLogFile &log, const QByteArray &bytes)
{
    if (log.held.isEmpty() && bytes.size() >= kHeldBytes) {
        (void)appendLog(log, bytes, false);
        return;
    }
    if (log.held.isEmpty())
        log.heldSince = std::chrono::steady_clock::now();
    log.held += bytes;
    if (log.held.size() >= kHeldBytes)
        writeHeld(log);
}

// `body` is the whole body while memory holds it; without it, a header of
// another length moves the body already in the file.
void placeHeader(ShellLogFile &log, const QByteArray &header, const std::optional<QByteArray> &body)
{
    writeHeld(log);
    QFile *file = log.file.get();
    if (header.size() == log.headerBytes) {
        if (file->seek(0))
            file->write(header);
        return;
    }
    const qint64 shift = header.size() - log.headerBytes;
    if (body) {
        const qint64 size = header.size() + body->size();
        if (!reserveRoom(file, log.bytes, size) || !file->seek(0) || file->write(header) != header.size()
            || file->write(*body) != body->size() || !file->resize(size))
            return;
        log.bytes = size;
        log.endsWithLineFeed = body->isEmpty() || body->endsWith('\n');
        log.headerBytes = header.size();
        return;
    }
    // In blocks, in the order that never reads a block already overwritten.
    const qint64 bodyAt = log.headerBytes;
    const qint64 bodyBytes = log.bytes - bodyAt;
    if (!reserveRoom(file, log.bytes, log.bytes + shift))
        return;
    QByteArray block;
    for (qint64 done = 0; done < bodyBytes;) {
        const qint64 n = std::min(kCopyBlockBytes, bodyBytes - done);
        const qint64 from = shift > 0 ? log.bytes - done - n : bodyAt + done;
        block.resize(n);
        if (!file->seek(from) || file->read(block.data(), n) != n || !file->seek(from + shift)
            || file->write(block) != n)
            return;
        done += n;
    }
    if (!file->seek(0) || file->write(header) != header.size() || !file->resize(log.bytes + shift))
        return;
    log.bytes += shift;
    log.headerBytes = header.size();
}

} // namespace

// Writes each log on a thread of its own, its jobs in the order they were
// queued, so that no caller waits on the disk and no log waits on another's
// (a flood's last move, a slow disk). A log's thread ends with its last job.
// A caller that would otherwise wait for a log's thread may do that thread's
// next job itself while the thread is idle: one job at a time, in order.
class ShellLogWriter final {
public:
    using Job = std::function<void(ShellLogFiles &)>;

    ShellLogWriter() = default;
    ~ShellLogWriter()
    {
        std::vector<std::thread> threads;
        {
            const std::lock_guard<std::mutex> locker(m_lock);
            m_stopping = true;
            for (const std::shared_ptr<Strand> &strand : std::as_const(m_strands)) {
                strand->wake.notify_all();
                threads.push_back(std::move(strand->thread));
            }
            for (const std::shared_ptr<Strand> &strand : m_ended) {
                strand->wake.notify_all();
                threads.push_back(std::move(strand->thread));
            }
            m_ended.clear();
        }
        for (std::thread &thread : threads) {
            if (thread.joinable())
                thread.join();
        }
    }
    ShellLogWriter(const ShellLogWriter &) = delete;
    ShellLogWriter &operator=(const ShellLogWriter &) = delete;

    // `last`: the job that closes the log, after which its thread ends.
    // `output`: the bytes of command output the job holds for a later batch;
    // they do not wake a thread that already waits to write a batch, until
    // a batch's worth is queued.
    void post(const QString &id, Job job, bool last = false, qsizetype output = 0)
    {
        std::vector<std::thread> ended;
        {
            const std::lock_guard<std::mutex> locker(m_lock);
            takeEnded(&ended);
            std::shared_ptr<Strand> &strand = m_strands[id];
            if (!strand) {
                strand = std::make_shared<Strand>();
                // Under the lock: the thread hands itself over only once it is stored.
                strand->thread = std::thread([this, id, strand = strand] { run(id, strand); });
            }
            strand->jobs.push_back({std::move(job), last});
            const bool joins = output > 0 && strand->rest == Rest::UntilDue && strand->quietBytes + output < kHeldBytes;
            if (joins) {
                strand->quietBytes += output;
            } else if (strand->rest != Rest::Awake) {
                strand->rest = Rest::Awake;
                strand->quietBytes = 0;
                strand->wake.notify_one();
            }
        }
        for (std::thread &thread : ended)
            thread.join();
    }

    // Runs the log's queued jobs and then `job` on the calling thread when
    // the log's thread is not in the middle of one (idle, or still waiting
    // for a core); false, and nothing done, otherwise.
    bool runHere(const QString &id, const Job &job, bool last)
    {
        std::shared_ptr<Strand> strand;
        std::deque<std::pair<Job, bool>> queued;
        std::function<void(const QString &)> hook;
        {
            const std::lock_guard<std::mutex> locker(m_lock);
            const auto it = m_strands.constFind(id);
            if (m_stopping || it == m_strands.cend() || it.value()->busy)
                return false;
            strand = it.value();
            queued.swap(strand->jobs);
            strand->busy = true;
            strand->began = true;
            hook = m_hook;
        }
        for (std::pair<Job, bool> &earlier : queued) {
            if (hook)
                hook(id);
            earlier.first(strand->logs);
            last = last || earlier.second;
        }
        if (hook)
            hook(id);
        job(strand->logs);
        done(id, strand, last);
        return true;
    }

    // Runs the log's first job on the calling thread when its thread has
    // not taken it yet: a thread still waiting for a core would hold up
    // whoever waits for that job.
    void runFirstHere(const QString &id)
    {
        std::shared_ptr<Strand> strand;
        std::pair<Job, bool> job;
        std::function<void(const QString &)> hook;
        {
            const std::lock_guard<std::mutex> locker(m_lock);
            const auto it = m_strands.constFind(id);
            if (m_stopping || it == m_strands.cend() || it.value()->began || it.value()->busy
                || it.value()->jobs.empty())
                return;
            strand = it.value();
            job = std::move(strand->jobs.front());
            strand->jobs.pop_front();
            strand->busy = true;
            strand->began = true;
            hook = m_hook;
        }
        if (hook)
            hook(id);
        job.first(strand->logs);
        done(id, strand, job.second);
    }

    void setHook(std::function<void(const QString &)> hook)
    {
        const std::lock_guard<std::mutex> locker(m_lock);
        m_hook = std::move(hook);
    }

private:
    // How a log's thread waits: not (it looks at its jobs before it does),
    // until its held output is due, or for a job.
    enum class Rest { Awake, UntilDue, ForJob };
    struct Strand {
        std::deque<std::pair<Job, bool>> jobs;
        Rest rest = Rest::Awake;
        // Output queued without a wake since the thread began to wait.
        qsizetype quietBytes = 0;
        std::condition_variable wake;
        std::thread thread;
        ShellLogFiles logs;
        // A job or a held write is running, on the log's thread or a
        // caller's; `logs` is that one's alone meanwhile.
        bool busy = false;
        // A job was taken.
        bool began = false;
        // The last job ran: the thread has nothing left to do.
        bool retired = false;
        // The thread has left its loop and can be joined at once.
        bool exited = false;
    };

    // When the output held longest is due to be written; nullopt when none is held.
    static std::optional<std::chrono::steady_clock::time_point> heldDue(const ShellLogFiles &logs)
    {
        std::optional<std::chrono::steady_clock::time_point> due;
        for (const ShellLogFile &log : logs) {
            if (!log.held.isEmpty() && (!due || log.heldSince + kHoldMs < *due))
                due = log.heldSince + kHoldMs;
        }
        return due;
    }

    // Under the lock: threads that left their loop, to be joined outside it.
    // Others stay for later, so that nobody waits for a thread to get a core.
    void takeEnded(std::vector<std::thread> *threads)
    {
        for (auto it = m_ended.begin(); it != m_ended.end();) {
            if ((*it)->exited) {
                threads->push_back(std::move((*it)->thread));
                it = m_ended.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Under the lock: the strand's last job ran.
    void retire(const QString &id, const std::shared_ptr<Strand> &strand)
    {
        strand->retired = true;
        const auto it = m_strands.find(id);
        if (it != m_strands.end() && it.value() == strand)
            m_strands.erase(it);
        m_ended.push_back(strand);
    }

    // A job run by a caller is over: the thread goes on with what came meanwhile.
    void done(const QString &id, const std::shared_ptr<Strand> &strand, bool last)
    {
        const std::lock_guard<std::mutex> locker(m_lock);
        strand->busy = false;
        if (last) {
            if (strand->jobs.empty())
                retire(id, strand);
            else
                strand->jobs.push_back({[](ShellLogFiles &) {}, true});
        }
        strand->wake.notify_one();
    }

    // Queued jobs still run when the writer stops, and held output is written.
    void run(const QString &id, const std::shared_ptr<Strand> &strand)
    {
        std::unique_lock<std::mutex> locker(m_lock);
        const auto leave = qScopeGuard([&strand] { strand->exited = true; });
        for (;;) {
            if (strand->retired)
                return;
            if (strand->busy) {
                strand->wake.wait(locker);
                continue;
            }
            const auto due = heldDue(strand->logs);
            // Jobs that came while the held output waited go first: they
            // only add to it, or write it before their own bytes.
            if (due && strand->jobs.empty() && (m_stopping || std::chrono::steady_clock::now() >= *due)) {
                strand->busy = true;
                locker.unlock();
                for (ShellLogFile &log : strand->logs)
                    writeHeld(log);
                locker.lock();
                strand->busy = false;
                continue;
            }
            if (!strand->jobs.empty()) {
                std::pair<Job, bool> job = std::move(strand->jobs.front());
                strand->jobs.pop_front();
                strand->busy = true;
                strand->began = true;
                const std::function<void(const QString &)> hook = m_hook;
                locker.unlock();
                if (hook)
                    hook(id);
                job.first(strand->logs);
                locker.lock();
                strand->busy = false;
                if (job.second && strand->jobs.empty()) {
                    retire(id, strand);
                    return;
                }
                continue;
            }
            if (m_stopping)
                return;
            strand->rest = due ? Rest::UntilDue : Rest::ForJob;
            if (due)
                strand->wake.wait_until(locker, *due);
            else
                strand->wake.wait(locker);
            strand->rest = Rest::Awake;
            strand->quietBytes = 0;
        }
    }

    std::mutex m_lock;
    QHash<QString, std::shared_ptr<Strand>> m_strands;
    // Strands whose log is closed; their threads are joined by a later post or at the end.
    std::vector<std::shared_ptr<Strand>> m_ended;
    std::function<void(const QString &)> m_hook;
    bool m_stopping = false;
};

ShellSessionService::ShellSessionService(TerminalExecutor *executor, TaskManager *taskManager, EventBus *bus,
                                         QObject *parent)
    : QObject(parent), m_executor(executor), m_taskManager(taskManager), m_bus(bus),
      m_logWriter(std::make_unique<ShellLogWriter>())
{
    (void)terminalsFolder();
    if (m_executor) {
        connect(m_executor, &TerminalExecutor::outputBytes, this, &ShellSessionService::onTerminalOutputBytes);
        connect(m_executor, &TerminalExecutor::output, this, &ShellSessionService::onTerminalOutput);
        connect(m_executor, &TerminalExecutor::finished, this, &ShellSessionService::onTerminalFinished);
        connect(m_executor, &TerminalExecutor::outputTruncated, this,
                &ShellSessionService::onTerminalOutputTruncated);
    }
    m_headerTimer = new QTimer(this);
    m_headerTimer->setInterval(kHeaderRefreshMs);
    connect(m_headerTimer, &QTimer::timeout, this, &ShellSessionService::refreshRunningHeaders);
    m_headerTimer->start();
}

ShellSessionService::~ShellSessionService()
{
    // Writes what is queued, and no end is announced past this point.
    m_logWriter.reset();
}

QString ShellSessionService::terminalsFolder()
{
    QMutexLocker locker(&m_mutex);
    if (m_terminalsFolder.isEmpty()) {
        m_terminalsFolder =
            QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath(QStringLiteral("terminals"));
        // Command output can hold secrets: the folder is the owner's alone.
        makeOwnerOnlyFolder(m_terminalsFolder);
    }
    return m_terminalsFolder;
}

QString ShellSessionService::makeId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

qint64 ShellSessionService::runtimeOf(const ShellSessionRecord &record)
{
    if (record.startedAtMs <= 0)
        return 0;
    const qint64 end = record.finishedAtMs > 0 ? record.finishedAtMs : nowMs();
    return std::max<qint64>(0, end - record.startedAtMs);
}

QString ShellSessionService::startBackground(const QString &command, const QString &cwd, int timeoutMs,
                                             QString *outError, const QStringList &extraDenyPatterns,
                                             const QStringList &allowPrefixes, bool denyNetwork,
                                             ShellSandboxLevel sandboxLevel, const QString &conversationId,
                                             const QString &description, const ShellOutputNotifyConfig &notifyConfig,
                                             const QString &agentTaskId, const QString &toolCallId, bool restoreState)
{
    return startCommand(command, cwd, timeoutMs, outError, extraDenyPatterns, allowPrefixes, denyNetwork,
                        sandboxLevel, conversationId, description, notifyConfig, agentTaskId, true, toolCallId,
                        restoreState);
}

QString ShellSessionService::startCommand(const QString &command, const QString &cwd, int timeoutMs,
                                          QString *outError, const QStringList &extraDenyPatterns,
                                          const QStringList &allowPrefixes, bool denyNetwork,
                                          ShellSandboxLevel sandboxLevel, const QString &conversationId,
                                          const QString &description, const ShellOutputNotifyConfig &notifyConfig,
                                          const QString &agentTaskId, bool background, const QString &toolCallId,
                                          bool restoreState)
{
    if (!m_executor) {
        if (outError)
            *outError = QStringLiteral("Terminal executor unavailable");
        return {};
    }
    const QString folder = terminalsFolder();
    QString directory = cwd;
    QString restore;
    {
        QMutexLocker locker(&m_mutex);
        if (cwd.trimmed().isEmpty() && !conversationId.isEmpty())
            directory = m_conversationCwds.value(conversationId);
        if (!conversationId.isEmpty() && restoreState)
            restore = m_conversationRestores.value(conversationId);
    }
    const QString id = makeId();
    qint64 cap = 0;
    {
        QMutexLocker locker(&m_mutex);
        cap = m_outputCap;
    }

    TerminalStartRequest request;
    request.taskId = id;
    request.command = command;
    request.workingDirectory = directory;
    request.timeoutMs = timeoutMs;
    request.closeStdin = false;
    request.extraDenyPatterns = extraDenyPatterns;
    request.allowPrefixes = allowPrefixes;
    request.denyNetwork = denyNetwork;
    request.sandboxLevel = sandboxLevel;
    request.restoreSnapshot = restore;
    request.endJobsOnExit = !background;
    request.outputCapBytes = cap;

    // Named for the conversation: the folder holds every conversation's logs.
    const QString logPath =
        QDir(folder).filePath(RuntimeOutput::ownedFileName(conversationId, id + QStringLiteral(".txt")));
    // Created on the log's thread while the command is prepared, and there
    // before the command runs, as a shell opens a redirection: whoever is
    // given the log's path finds it. There, too, before the bus names the
    // id: a listener could plant a link at the path the id names.
    auto created = std::make_shared<std::promise<void>>();
    std::shared_future<void> logReady = created->get_future().share();
    // The run's clock starts once the log is made, as when it was made first:
    // a disk slow to make it adds nothing to the command's runtime.
    const auto madeAtMs = std::make_shared<std::atomic<qint64>>(0);
    request.beforeAnnounce = [writer = m_logWriter.get(), id, logReady, madeAtMs] {
        writer->runFirstHere(id);
        logReady.wait();
        madeAtMs->store(nowMs());
    };
    {
        QMutexLocker locker(&m_mutex);
        ShellSessionRecord record;
        record.id = id;
        record.command = command;
        record.cwd = directory;
        record.description = description;
        record.conversationId = conversationId;
        record.agentTaskId = agentTaskId.trimmed();
        record.toolCallId = toolCallId.trimmed();
        record.outputFilePath = logPath;
        record.restoredState = restoreState;
        record.running = true;
        record.startedAtMs = nowMs();
        record.notify = notifyConfig;
        record.notify.debounceMs = std::max(record.notify.debounceMs, kMinDebounceMs);
        record.outputCapBytes = cap;
        m_logWriter->post(id, [id, logPath, created](ShellLogFiles &logs) {
            if (std::shared_ptr<QFile> log = openLog(logPath)) {
                ShellLogFile opened;
                opened.file = std::move(log);
                logs.insert(id, opened);
            }
            created->set_value();
        });
        queueHeader(*m_sessions.insert(id, record));
    }

    QString error;
    const bool started = m_executor->start(request, &error);
    // A start refused before the spawn still leaves the log as it was made.
    logReady.wait();
    if (!started) {
        QMutexLocker locker(&m_mutex);
        m_sessions.remove(id);
        closeLog(id);
        if (outError)
            *outError = error;
        return {};
    }
    const qint64 pid = m_executor->processId(id);
    QMutexLocker locker(&m_mutex);
    auto it = m_sessions.find(id);
    if (it != m_sessions.end()) {
        if (it->pid < 1)
            it->pid = pid;
        if (!it->finished && madeAtMs->load() > it->startedAtMs)
            it->startedAtMs = madeAtMs->load();
        queueHeader(*it);
    }
    return id;
}

bool ShellSessionService::waitForeground(const QString &command, const QString &cwd, int blockMs,
                                         ShellSessionRecord *outRecord, QString *outError,
                                         const QStringList &extraDenyPatterns, const QStringList &allowPrefixes,
                                         bool denyNetwork, ShellSandboxLevel sandboxLevel,
                                         const QString &conversationId, const QString &description,
                                         const ShellOutputNotifyConfig &notifyConfig, const QString &agentTaskId,
                                         const std::function<bool()> &stopRequested, const QString &toolCallId,
                                         bool restoreState)
{
    int block = blockMs < 1 ? kDefaultBlockMs : std::max(blockMs, kMinBlockMs);
    if (!m_executor) {
        if (outError)
            *outError = QStringLiteral("Terminal executor unavailable");
        return false;
    }
    // Connected before the start, so an end that comes at once is not missed.
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QString id;
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &ShellSessionService::sessionEnded, &loop, [this, &loop, &id](const QString &taskId) {
        if (!id.isEmpty() && taskId == id && snapshot(id).finished)
            loop.quit();
    });
    id = startCommand(command, cwd, 0, outError, extraDenyPatterns, allowPrefixes, denyNetwork, sandboxLevel,
                      conversationId, description, notifyConfig, agentTaskId, false, toolCallId, restoreState);
    if (id.isEmpty())
        return false;
    {
        QMutexLocker locker(&m_mutex);
        m_foregroundWaiters.insert(id, QThread::currentThread());
    }
    const auto unwait = qScopeGuard([this, &id] {
        QMutexLocker locker(&m_mutex);
        m_foregroundWaiters.remove(id);
    });
    QTimer stopPoll;
    if (!snapshot(id).finished && !(stopRequested && stopRequested())) {
        timer.start(block);
        watchStop(&loop, &stopPoll, stopRequested);
        loop.exec();
    }
    ShellSessionRecord record;
    {
        QMutexLocker locker(&m_mutex);
        auto it = m_sessions.find(id);
        if (it != m_sessions.end()) {
            if (!it->finished) {
                it->running = true;
                it->backgrounded = true;
                queueHeader(*it);
            }
            record = *it;
        }
    }
    if (record.backgrounded)
        m_executor->keepJobsOnExit(id);
    if (outRecord)
        *outRecord = record;
    return true;
}

bool ShellSessionService::writeStdin(const QString &shellId, const QByteArray &bytes, QString *outError)
{
    const auto fail = [outError](const QString &text) {
        if (outError)
            *outError = text;
        return false;
    };
    if (!m_executor)
        return fail(QStringLiteral("Terminal executor unavailable"));
    {
        QMutexLocker locker(&m_mutex);
        const auto it = m_sessions.constFind(shellId);
        if (it == m_sessions.constEnd())
            return fail(kUnknownShell);
        if (it->finished)
            return fail(QStringLiteral("Shell session already completed"));
    }
    return m_executor->writeStdin(shellId, bytes, outError);
}

ShellSessionRecord ShellSessionService::snapshot(const QString &shellId) const
{
    QMutexLocker locker(&m_mutex);
    return m_sessions.value(shellId);
}

ShellSessionRecord ShellSessionService::snapshot(const QString &shellId, const QString &conversationId,
                                                 const QString &taskId) const
{
    QMutexLocker locker(&m_mutex);
    const auto it = m_sessions.constFind(shellId);
    if (it == m_sessions.constEnd() || !reachableBy(it.value(), conversationId, taskId))
        return {};
    return it.value();
}

bool ShellSessionService::writeStdin(const QString &shellId, const QString &conversationId, const QString &taskId,
                                     const QByteArray &bytes, QString *outError)
{
    // A session's conversation and run are fixed at its start.
    if (m_executor && snapshot(shellId, conversationId, taskId).id.isEmpty()) {
        if (outError)
            *outError = kUnknownShell;
        return false;
    }
    return writeStdin(shellId, bytes, outError);
}

QJsonObject ShellSessionService::testOutputNotification(ShellSessionRecord &record)
{
    ShellOutputNotifyConfig &notify = record.notify;
    if (notify.pattern.trimmed().isEmpty() || notify.firedCount >= notify.maxNotifications)
        return {};
    const QRegularExpression re = compilePattern(notify.pattern);
    if (!re.isValid())
        return {};
    // Only output after the last reported match counts: an old match must
    // not fire again with every later chunk.
    QRegularExpressionMatch match = re.match(record.stdoutText, record.notifyStdoutFrom);
    bool inStdout = match.hasMatch();
    if (!match.hasMatch()) {
        match = re.match(record.stderrText, record.notifyStderrFrom);
        inStdout = false;
    }
    if (!match.hasMatch())
        return {};
    const qint64 now = m_clock ? m_clock() : nowMs();
    if (notify.lastFiredAtMs >= 1 && now - notify.lastFiredAtMs < notify.debounceMs)
        return {};
    // An empty match would be found again at the same place.
    const qsizetype end = match.capturedEnd(0) + (match.capturedLength(0) == 0 ? 1 : 0);
    if (inStdout)
        record.notifyStdoutFrom = end;
    else
        record.notifyStderrFrom = end;
    ++notify.firedCount;
    notify.lastFiredAtMs = now;
    return {{QStringLiteral("shell_id"), record.id},
            {QStringLiteral("task_id"), record.id},
            {QStringLiteral("conversation_id"), record.conversationId},
            {QStringLiteral("pattern"), notify.pattern},
            {QStringLiteral("reason"), notify.reason},
            {QStringLiteral("match"), match.captured(0).left(kMaxMatchChars)},
            {QStringLiteral("output_file_path"), record.outputFilePath}};
}

void ShellSessionService::onTerminalOutput(const QString &taskId, const QString &stream, const QString &chunk, bool onBus)
{
    QString agentTaskId;
    QString toolCallId;
    QJsonObject notification;
    {
        QMutexLocker locker(&m_mutex);
        auto it = m_sessions.find(taskId);
        if (it == m_sessions.end())
            return;
        const bool err = stream == QLatin1String("stderr");
        QString &text = err ? it->stderrText : it->stdoutText;
        // The first read is shared, not copied.
        if (text.isEmpty())
            text = chunk;
        else
            text += chunk;
        if (it->pid < 1 && m_executor)
            it->pid = m_executor->processId(taskId);
        // Text that came with no bytes of its own is appended as its UTF-8;
        // while memory holds it whole, a header of another length (the last
        // one among them) writes it again from memory, each stream whole.
        if (!it->rawBytesSeen)
            queueAppend(*it, chunk.toUtf8());
        // The bytes went to the file as they came; past what memory keeps,
        // the file alone holds them.
        if (!it->fileSpilling && text.size() > kCaptureHeadChars + 2 * kCaptureTailChars) {
            it->fileSpilling = true;
            it->arrivedBytes = QByteArray();
        }
        notification = testOutputNotification(*it);
        if (!notification.isEmpty())
            m_pendingOutputNotifications.append(notification);
        if (err)
            trimCaptured(it->stderrText, it->stderrOmitted, it->stderrGapAt, it->notifyStderrFrom, it->stderrGapLook);
        else
            trimCaptured(it->stdoutText, it->stdoutOmitted, it->stdoutGapAt, it->notifyStdoutFrom, it->stdoutGapLook);
        // The live view gets what the bus does, as the executor cut it.
        if (onBus) {
            agentTaskId = it->agentTaskId;
            toolCallId = it->toolCallId;
        }
    }
    EventBus *bus = m_bus;
    if (!bus)
        return;
    // A listener of the first event may end this service.
    if (!notification.isEmpty())
        bus->publish(QStringLiteral("agent.shell_output_notification"), taskId, notification);
    if (!agentTaskId.isEmpty())
        bus->publishInPieces(QStringLiteral("agent.shell_stream"), agentTaskId,
                             {{QStringLiteral("shell_id"), taskId},
                              {QStringLiteral("agent_task_id"), agentTaskId},
                              {QStringLiteral("tool_call_id"), toolCallId},
                              {QStringLiteral("stream"), stream}},
                             QStringLiteral("chunk"), chunk);
}

void ShellSessionService::onTerminalOutputBytes(const QString &taskId, const QString &stream, const QByteArray &bytes)
{
    Q_UNUSED(stream);
    QMutexLocker locker(&m_mutex);
    auto it = m_sessions.find(taskId);
    if (it == m_sessions.end())
        return;
    it->rawBytesSeen = true;
    if (!it->fileSpilling)
        it->arrivedBytes += bytes;
    queueAppend(*it, bytes);
}

void ShellSessionService::onTerminalOutputTruncated(const QString &taskId, const QString &stream)
{
    QMutexLocker locker(&m_mutex);
    auto it = m_sessions.find(taskId);
    if (it == m_sessions.end())
        return;
    it->truncatedStream = stream == QLatin1String("stderr") ? stream : QStringLiteral("stdout");
    // The run's cap drops whatever either stream writes after it: the marker
    // ends the body.
    queueAppend(*it, kTruncatedMarker.arg(it->outputCapBytes).toUtf8(), true);
}

void ShellSessionService::onTerminalFinished(const QString &taskId, int exitCode, bool canceled, bool timedOut,
                                             const QString &error)
{
    TerminalCapturedState captured;
    if (m_executor)
        captured = m_executor->takeCapturedState(taskId);
    QMutexLocker locker(&m_mutex);
    auto it = m_sessions.find(taskId);
    if (it == m_sessions.end() || it->logClosing)
        return;
    it->exitCode = exitCode;
    it->canceled = canceled;
    it->timedOut = timedOut;
    it->error = error;
    it->finishedAtMs = nowMs();
    if (!captured.cwd.trimmed().isEmpty()) {
        it->cwd = captured.cwd;
        if (!it->conversationId.isEmpty())
            m_conversationCwds.insert(it->conversationId, captured.cwd);
    }
    if (!captured.snapshot.isEmpty() && !it->conversationId.isEmpty() && it->restoredState)
        m_conversationRestores.insert(it->conversationId, captured.snapshot);
    // The end is announced once the log's last header and footer are on
    // disk: whoever reads the log then reads it whole.
    ShellSessionRecord ended = *it;
    ended.running = false;
    ended.finished = true;
    const QByteArray header = headerOf(ended);
    const std::optional<QByteArray> body =
        ended.fileSpilling ? std::nullopt : std::optional<QByteArray>(bodyInMemory(ended));
    const QByteArray footer = footerOf(ended).toUtf8();
    it->logClosing = true;
    // The log's last write takes the bytes; nothing reads them after it.
    it->arrivedBytes = QByteArray();
    // The thread that waits for the end writes it, with whatever the log's
    // thread has queued, when that thread is not writing: waiting for it to
    // wake, write and answer costs two hand-offs, each waiting for a core
    // when the cores are shared. A flood's move stays on the log's thread.
    const bool here = !ended.fileSpilling && m_foregroundWaiters.value(taskId) == QThread::currentThread();
    locker.unlock();
    const ShellLogWriter::Job last = [this, taskId, header, body, footer](ShellLogFiles &logs) {
        const auto log = logs.find(taskId);
        if (log != logs.end()) {
            placeHeader(*log, header, body);
            appendLog(*log, footer, true);
            logs.erase(log);
        }
        QMetaObject::invokeMethod(this, [this, taskId] { endSession(taskId); }, Qt::QueuedConnection);
    };
    if (!here || !m_logWriter->runHere(taskId, last, true))
        m_logWriter->post(taskId, last, true);
}

void ShellSessionService::endSession(const QString &id)
{
    QJsonObject payload;
    {
        QMutexLocker locker(&m_mutex);
        auto it = m_sessions.find(id);
        if (it == m_sessions.end())
            return;
        it->running = false;
        it->finished = true;
        payload = {{QStringLiteral("shell_id"), id},
                   {QStringLiteral("task_id"), id},
                   {QStringLiteral("conversation_id"), it->conversationId},
                   {QStringLiteral("exit_code"), it->exitCode},
                   {QStringLiteral("backgrounded"), it->backgrounded},
                   {QStringLiteral("output_file_path"), it->outputFilePath}};
        if (!it->truncatedStream.isEmpty())
            payload.insert(QStringLiteral("output_truncated"), true);
    }
    // A listener of the event may end this service.
    const QPointer<ShellSessionService> alive(this);
    if (m_bus)
        m_bus->publish(QStringLiteral("agent.shell_completed"), id, payload);
    if (alive)
        emit sessionEnded(id);
}

void ShellSessionService::refreshRunningHeaders()
{
    QMutexLocker locker(&m_mutex);
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
        if (!it->running || it->finished || it->logClosing)
            continue;
        if (it->pid < 1 && m_executor)
            it->pid = m_executor->processId(it->id);
        queueHeader(*it);
    }
}

std::shared_ptr<QFile> ShellSessionService::openLog(const QString &path)
{
    // Opened once per session, unbuffered: each write reaches the file at
    // once. Opened, written and closed on the log's thread alone. A new file
    // only: whatever waits at the fresh id's path (a planted link, a hard
    // link) was put there by someone else and is never followed or reused.
    auto file = std::make_shared<QFile>(path);
    constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (!file->open(QIODevice::ReadWrite | QIODevice::NewOnly | QIODevice::Unbuffered, ownerOnly))
        return {};
    file->setPermissions(ownerOnly);
    file->moveToThread(nullptr);
    return file;
}

void ShellSessionService::queueHeader(const ShellSessionRecord &record)
{
    if (record.logClosing || record.finished)
        return;
    const QByteArray header = headerOf(record);
    std::optional<QByteArray> body;
    if (!record.fileSpilling)
        body = bodyInMemory(record);
    m_logWriter->post(record.id, [id = record.id, header, body](ShellLogFiles &logs) {
        const auto log = logs.find(id);
        if (log != logs.end())
            placeHeader(*log, header, body);
    });
}

void ShellSessionService::queueAppend(const ShellSessionRecord &record, const QByteArray &bytes, bool ownLine)
{
    if (record.logClosing || bytes.isEmpty())
        return;
    m_logWriter->post(record.id, [id = record.id, bytes, ownLine](ShellLogFiles &logs) {
        const auto log = logs.find(id);
        if (log == logs.end())
            return;
        if (!ownLine) {
            holdOutput(*log, bytes);
            return;
        }
        writeHeld(*log);
        (void)appendLog(*log, bytes, true);
    }, false, ownLine ? 0 : bytes.size());
}

void ShellSessionService::closeLog(const QString &id)
{
    m_logWriter->post(id, [id](ShellLogFiles &logs) {
        const auto log = logs.find(id);
        if (log == logs.end())
            return;
        writeHeld(*log);
        logs.erase(log);
    }, true);
}

ShellAwaitOutcome ShellSessionService::awaitSession(const QString &shellId, const QString &pattern, int waitMs,
                                                   const std::function<bool()> &stopRequested)
{
    QElapsedTimer started;
    started.start();
    const int wait = std::max(waitMs, 0);
    ShellAwaitOutcome outcome;
    outcome.regexRequested = !pattern.trimmed().isEmpty();
    const QString id = shellId.trimmed();

    if (id.isEmpty()) {
        if (wait < 1) {
            outcome.wakeReason = QStringLiteral("invalid");
            return outcome;
        }
        QEventLoop loop;
        QTimer::singleShot(wait, &loop, &QEventLoop::quit);
        QTimer stopPoll;
        watchStop(&loop, &stopPoll, stopRequested);
        loop.exec();
        outcome.complete = true;
        outcome.wakeReason = QStringLiteral("sleep_complete");
        outcome.runtimeMs = started.elapsed();
        return outcome;
    }

    const QRegularExpression re = outcome.regexRequested ? compilePattern(pattern) : QRegularExpression();
    const auto patternMatch = [&](const ShellSessionRecord &record, QString *text) {
        bool matched = false;
        if (outcome.regexRequested)
            *text = matchIn(re, record, &matched);
        return matched;
    };
    const auto build = [&](const ShellSessionRecord &record, const QString &reason, bool complete) {
        outcome.session = record;
        outcome.stillRunning = record.running && !record.finished;
        outcome.wakeReason = reason;
        outcome.complete = complete;
        QString text;
        if (patternMatch(record, &text))
            outcome.regexMatch = text;
    };

    ShellSessionRecord current = snapshot(id);
    if (current.id.isEmpty()) {
        outcome.wakeReason = QStringLiteral("not_found");
        outcome.runtimeMs = started.elapsed();
        return outcome;
    }
    // Exit first, then the pattern, else `otherwise` (not complete).
    const auto decide = [&](const ShellSessionRecord &record, const QString &otherwise) {
        QString ignored;
        if (record.finished) {
            build(record, QStringLiteral("exit"), true);
            markObservedByAwait(id);
        } else if (patternMatch(record, &ignored)) {
            build(record, QStringLiteral("pattern"), true);
        } else {
            build(record, otherwise, false);
        }
    };
    if (wait < 1) {
        decide(current, QStringLiteral("status"));
        outcome.runtimeMs = runtimeOf(current);
        return outcome;
    }

    const auto decided = [&] {
        const ShellSessionRecord now = snapshot(id);
        QString text;
        return now.finished || patternMatch(now, &text);
    };
    if (!decided() && m_executor) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        connect(m_executor, &TerminalExecutor::output, &loop, [&](const QString &taskId) {
            if (taskId == id && decided())
                loop.quit();
        });
        connect(this, &ShellSessionService::sessionEnded, &loop, [&](const QString &taskId) {
            if (taskId == id && decided())
                loop.quit();
        });
        timer.start(wait);
        QTimer stopPoll;
        watchStop(&loop, &stopPoll, stopRequested);
        loop.exec();
    }
    decide(snapshot(id), QStringLiteral("timeout"));
    outcome.runtimeMs = started.elapsed();
    return outcome;
}

QJsonObject ShellSessionService::awaitResultJson(const ShellAwaitOutcome &outcome)
{
    const ShellSessionRecord &s = outcome.session;
    QJsonObject json{{QStringLiteral("task_id"), s.id},
                     {QStringLiteral("shell_id"), s.id},
                     {QStringLiteral("runtime_ms"), outcome.runtimeMs},
                     {QStringLiteral("output_file_path"), s.outputFilePath},
                     {QStringLiteral("output_length"),
                      s.stdoutText.size() + s.stderrText.size() + s.stdoutOmitted + s.stderrOmitted},
                     {QStringLiteral("regex_requested"), outcome.regexRequested},
                     {QStringLiteral("wake_reason"), outcome.wakeReason},
                     {QStringLiteral("stdout"), withGapMarked(s.stdoutText, s.stdoutOmitted, s.stdoutGapAt)},
                     {QStringLiteral("stderr"), withGapMarked(s.stderrText, s.stderrOmitted, s.stderrGapAt)},
                     {QStringLiteral("pid"), s.pid},
                     {QStringLiteral("running_for_ms"), runtimeOf(s)}};
    if (!s.truncatedStream.isEmpty() || s.stdoutOmitted > 0 || s.stderrOmitted > 0)
        json.insert(QStringLiteral("output_truncated"), true);
    if (!outcome.regexMatch.isEmpty())
        json.insert(QStringLiteral("regex_match"), outcome.regexMatch);
    if (outcome.complete) {
        json.insert(QStringLiteral("complete"), true);
        json.insert(QStringLiteral("still_running"), outcome.stillRunning);
        if (s.finished) {
            json.insert(QStringLiteral("exit_code"), s.exitCode);
            json.insert(QStringLiteral("timed_out"), s.timedOut);
            json.insert(QStringLiteral("canceled"), s.canceled);
        }
    } else {
        json.insert(QStringLiteral("complete"), false);
        json.insert(QStringLiteral("still_running"), true);
    }
    return json;
}

void ShellSessionService::markBackgrounded(const QString &shellId)
{
    QMutexLocker locker(&m_mutex);
    auto it = m_sessions.find(shellId);
    if (!shellId.isEmpty() && it != m_sessions.end())
        it->backgrounded = true;
}

void ShellSessionService::markObservedByAwait(const QString &shellId)
{
    QMutexLocker locker(&m_mutex);
    auto it = m_sessions.find(shellId);
    if (shellId.isEmpty() || it == m_sessions.end())
        return;
    it->observedByAwait = true;
    if (it->finished)
        it->completionNotified = true;
}

QList<ShellSessionRecord> ShellSessionService::takeCompletionNotifications(const QString &conversationId)
{
    QMutexLocker locker(&m_mutex);
    QList<ShellSessionRecord> taken;
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
        if (!it->finished || !it->backgrounded || it->completionNotified || it->observedByAwait)
            continue;
        if (!conversationMatches(conversationId, it->conversationId))
            continue;
        it->completionNotified = true;
        taken.append(*it);
    }
    return taken;
}

QList<QJsonObject> ShellSessionService::takeOutputNotifications(const QString &conversationId)
{
    QMutexLocker locker(&m_mutex);
    QList<QJsonObject> taken;
    for (auto it = m_pendingOutputNotifications.begin(); it != m_pendingOutputNotifications.end();) {
        if (conversationMatches(conversationId, it->value(QStringLiteral("conversation_id")).toString())) {
            taken.append(*it);
            it = m_pendingOutputNotifications.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

void ShellSessionService::setClock(std::function<qint64()> clock)
{
    QMutexLocker locker(&m_mutex);
    m_clock = std::move(clock);
}

void ShellSessionService::setOutputCap(qint64 bytes)
{
    QMutexLocker locker(&m_mutex);
    m_outputCap = bytes < 1 ? kOutputCapBytes : bytes;
}

void ShellSessionService::setLogWriteHook(std::function<void(const QString &)> hook)
{
    m_logWriter->setHook(std::move(hook));
}

QString ShellSessionService::conversationCwd(const QString &conversationId) const
{
    QMutexLocker locker(&m_mutex);
    return m_conversationCwds.value(conversationId);
}

void ShellSessionService::setConversationCwd(const QString &conversationId, const QString &cwd)
{
    if (conversationId.isEmpty() || cwd.trimmed().isEmpty())
        return;
    QMutexLocker locker(&m_mutex);
    m_conversationCwds.insert(conversationId, cwd);
}

QString ShellSessionService::conversationRestore(const QString &conversationId) const
{
    QMutexLocker locker(&m_mutex);
    return m_conversationRestores.value(conversationId);
}

void ShellSessionService::setConversationRestore(const QString &conversationId, const QString &snapshot)
{
    if (conversationId.isEmpty())
        return;
    QMutexLocker locker(&m_mutex);
    if (snapshot.isEmpty())
        m_conversationRestores.remove(conversationId);
    else
        m_conversationRestores.insert(conversationId, snapshot);
}
