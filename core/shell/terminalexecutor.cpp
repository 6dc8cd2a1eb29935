#include "core/shell/terminalexecutor.h"

#include "core/app/standardstreams.h"
#include "core/events/eventbus.h"
#include "core/prefs/prefruntime.h"
#include "core/shell/commandpolicy.h"
#include "core/shell/processtable.h"
#include "core/shell/shellprofile.h"

#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#ifdef Q_OS_WIN
#include "core/hooks/shelljob_win.h"
#include <memory>
#else
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

#include <algorithm>
#include <type_traits>
#include <utility>

namespace {
#ifdef F_SETPIPE_SZ
// The pipe room asked for each output stream of a command.
constexpr int kPipeBytes = 1024 * 1024;
#endif

#ifndef Q_OS_WIN
// Starts a process of ours in `group` that waits to be killed: until it is
// reaped (ended, it is still a member) the group's number cannot be
// another's, whatever its jobs do (they may all end, or leave new processes
// in their place). It ends by itself a minute on, so that none outlives a
// crash of ours. 0 when the group has no one left to join.
pid_t holdGroup(pid_t group)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // A terminal's master kept open here would hold off its hang-up.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, group);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    char program[] = "/bin/sleep";
    char minute[] = "60";
    char *argv[] = {program, minute, nullptr};
    pid_t pid = 0;
    const int r = ::posix_spawn(&pid, program, &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return r == 0 ? pid : 0;
}
#endif

#ifndef Q_OS_WIN
// What the non-blocking `fd` holds now, or with `all` everything up to the
// point it would block, at most `most` bytes: a job left writing after the
// shell ended would otherwise keep the drain going; `ended` is set at the
// end of the stream.
QByteArray readAvailable(int fd, bool all, qint64 most, bool *ended)
{
    QByteArray out;
    while (!all || out.size() < most) {
        int available = 0;
        if (::ioctl(fd, FIONREAD, &available) != 0 || available <= 0)
            available = 64 * 1024;
        const qsizetype at = out.size();
        out.resize(at + available);
        const ssize_t n = ::read(fd, out.data() + at, size_t(available));
        if (n > 0) {
            out.resize(at + n);
            if (all)
                continue;
            break;
        }
        out.resize(at);
        if (n == 0)
            *ended = true;
        else if (errno == EINTR)
            continue;
        break;
    }
    return out;
}
#endif

int effectiveTimeout(int timeoutMs)
{
    if (timeoutMs <= 0)
        return 0;
    return qMax(timeoutMs, TerminalExecutor::kMinTimeoutMs);
}

// The variables a caller sets or changes on top of this program's own
// environment, as (name, value) pairs in name order.
QList<QPair<QString, QString>> environmentOverrides(const QProcessEnvironment &environment)
{
    const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
    QList<QPair<QString, QString>> changed;
    QStringList names = environment.keys();
    names.sort();
    for (const QString &name : std::as_const(names)) {
        const QString value = environment.value(name);
        if (!own.contains(name) || own.value(name) != value)
            changed.append({name, value});
    }
    return changed;
}
}

TerminalExecutor::TerminalExecutor(EventBus *bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
{
}

TerminalExecutor::~TerminalExecutor()
{
    const QStringList keys = m_sessions.keys();
    for (const QString &key : keys) {
        Session session = m_sessions.take(key);
        if (session.process)
            disconnect(session.process, nullptr, this, nullptr);
        if (session.timeoutTimer)
            session.timeoutTimer->stop();
        session.canceled = true;
        killProcessTree(session);
        closeJob(session, true);
        closeOutput(session, 0);
        closeOutput(session, 1);
        delete session.process;
        delete session.timeoutTimer;
        ShellCommand::cleanupTemps(session.plan);
    }
#ifndef Q_OS_WIN
    for (auto it = m_leftoverGroups.cbegin(); it != m_leftoverGroups.cend(); ++it)
        endLeftover(it.key(), it.value());
#endif
}

template <typename Fn>
auto TerminalExecutor::onOwnThread(Fn fn) const
{
    using Result = std::invoke_result_t<Fn>;
    if (QThread::currentThread() == thread())
        return fn();
    auto *self = const_cast<TerminalExecutor *>(this);
    if constexpr (std::is_void_v<Result>) {
        QMetaObject::invokeMethod(self, fn, Qt::BlockingQueuedConnection);
    } else {
        Result result{};
        QMetaObject::invokeMethod(self, [&result, &fn] { result = fn(); }, Qt::BlockingQueuedConnection);
        return result;
    }
}

bool TerminalExecutor::isRunning(const QString &taskId) const
{
    return onOwnThread([this, &taskId] { return m_sessions.contains(taskId); });
}

qint64 TerminalExecutor::processId(const QString &taskId) const
{
    return onOwnThread([this, &taskId]() -> qint64 {
        const auto it = m_sessions.constFind(taskId);
        return it == m_sessions.constEnd() || !it->process ? 0 : it->process->processId();
    });
}

TerminalCapturedState TerminalExecutor::takeCapturedState(const QString &taskId)
{
    return onOwnThread([this, &taskId] { return m_capturedStates.take(taskId); });
}

void TerminalExecutor::keepJobsOnExit(const QString &taskId)
{
    onOwnThread([this, &taskId] {
        const auto it = m_sessions.find(taskId);
        if (it != m_sessions.end())
            it->endJobsOnExit = false;
    });
}

void TerminalExecutor::publish(const QString &type, const QString &taskId, const QJsonObject &payload)
{
    if (m_bus)
        m_bus->publish(type, taskId, payload);
}

bool TerminalExecutor::start(const TerminalStartRequest &request, QString *error)
{
    QString message;
    const bool ok = onOwnThread([this, &request, &message] { return startHere(request, &message); });
    if (!ok && error)
        *error = message;
    return ok;
}

bool TerminalExecutor::startHere(const TerminalStartRequest &request, QString *error)
{
    StandardStreams::openMissing();
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    if (request.taskId.isEmpty() || request.command.trimmed().isEmpty())
        return fail(QStringLiteral("taskId and command are required"));
    if (m_sessions.contains(request.taskId))
        return fail(QStringLiteral("Terminal session already running for task"));
    // The process would start in the folder named by the text before the NUL.
    if (request.workingDirectory.contains(QChar(u'\0')))
        return fail(QStringLiteral("invalid_path: working folder contains a NUL character"));

    CommandPolicyOptions options;
    options.extraDenyPatterns = request.extraDenyPatterns;
    options.allowPrefixes = request.allowPrefixes;
    options.denyNetwork = request.denyNetwork;
    options.useDefaultDenyPatterns = PrefRuntime::terminalAiChecks();
    const QString judged = request.hasEnvironment
        ? CommandPolicy::withAssignments(environmentOverrides(request.environment), request.command)
        : request.command;
    const CommandPolicyDecision decision = CommandPolicy::evaluate(judged, options);
    if (!decision.allowed) {
        if (request.beforeAnnounce)
            request.beforeAnnounce();
        publish(QStringLiteral("terminal.denied"), request.taskId,
                QJsonObject{{QStringLiteral("code"), decision.code}, {QStringLiteral("message"), decision.message}});
        return fail(decision.message);
    }

    const QString key = request.taskId;
    auto *process = new QProcess(this);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    const QProcessEnvironment environment = request.hasEnvironment ? request.environment
                                                                   : QProcessEnvironment::systemEnvironment();
    const ShellSpawnPlan plan = ShellCommand::build(ShellProfile::current(), request.command,
                                                    request.workingDirectory, environment, request.restoreSnapshot);
    if (!plan.ok) {
        delete process;
        ShellCommand::cleanupTemps(plan);
        return fail(plan.error.isEmpty() ? QStringLiteral("Failed to prepare shell") : plan.error);
    }
    process->setWorkingDirectory(plan.workingDirectory);
    process->setProcessEnvironment(plan.environment);
    process->setProgram(plan.program);
    process->setArguments(plan.arguments);
#ifdef Q_OS_WIN
    // cmd.exe reads its line itself; QProcess's quoting (\") would garble it.
    if (!plan.nativeArguments.isEmpty())
        process->setNativeArguments(plan.nativeArguments);
    // The job exists before the child, which starts inside it: nothing the
    // command starts, not even its first children, escapes the limits or
    // the kill-on-close. A restricted level without a job never starts.
    const ShellSandboxAttachResult job = ShellSandbox::createJob(request.sandboxLevel);
    ShellJobStartList *jobStart = createJobStartList(static_cast<HANDLE>(job.jobHandle));
    const bool confined = jobStart != nullptr;
    if (job.jobHandle && !confined) {
        // A Windows that cannot start a child inside a job.
        releaseShellJob(static_cast<HANDLE>(job.jobHandle), true);
    }
    if (!job.ok || (job.jobHandle && !confined && request.sandboxLevel == ShellSandboxLevel::Restricted)) {
        delete process;
        ShellCommand::cleanupTemps(plan);
        return fail(!job.ok && !job.message.isEmpty() ? job.message
                                                      : QStringLiteral("Failed to attach OS shell sandbox"));
    }
    void *jobHandle = confined ? job.jobHandle : nullptr;
    auto startup = std::make_shared<STARTUPINFOEXW>();
    if (confined) {
        process->setCreateProcessArgumentsModifier([startup, jobStart](QProcess::CreateProcessArguments *args) {
            startup->StartupInfo = *args->startupInfo;
            startup->StartupInfo.cb = sizeof(STARTUPINFOEXW);
            startup->lpAttributeList = jobStartAttributes(jobStart);
            args->startupInfo = &startup->StartupInfo;
            args->flags |= EXTENDED_STARTUPINFO_PRESENT;
        });
    }
#else
    // The output comes through pipes of ours rather than QProcess's, whose
    // reads cannot be put off: each stream is read when this side chooses.
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    // None on 0, 1 or 2 (free in a program started without them): the
    // child's set-up puts /dev/null there before the pipes are put in place,
    // and this side's writes to its own streams would go into a pipe.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0
        || !StandardStreams::moveAbove(outPipe[0]) || !StandardStreams::moveAbove(outPipe[1])
        || !StandardStreams::moveAbove(errPipe[0]) || !StandardStreams::moveAbove(errPipe[1])) {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
        delete process;
        ShellCommand::cleanupTemps(plan);
        return fail(QStringLiteral("Failed to create output pipes"));
    }
    qint64 pipeRoom[2] = {0, 0};
    for (int channel = 0; channel < 2; ++channel) {
        const int fd = channel == 0 ? outPipe[0] : errPipe[0];
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#ifdef F_SETPIPE_SZ
        // Room for a burst of output while this side is busy with the last
        // one, so that the command is not held up on a full pipe; a refusal
        // keeps the default.
        ::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
        pipeRoom[channel] = std::max(0, ::fcntl(fd, F_GETPIPE_SZ));
#endif
    }
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // Its own process group, so that a kill reaches everything the shell
    // started; the limits bind the shell and all it runs.
    const ShellSandboxLevel level = request.sandboxLevel;
    const int outWrite = outPipe[1];
    const int errWrite = errPipe[1];
    process->setChildProcessModifier([level, outWrite, errWrite] {
        ::setpgid(0, 0);
        ::dup2(outWrite, STDOUT_FILENO);
        ::dup2(errWrite, STDERR_FILENO);
        ShellSandbox::applyPosixChildLimits(level);
    });
#endif

    auto *timer = new QTimer(this);
    timer->setSingleShot(true);

    Session session;
    session.process = process;
    session.timeoutTimer = timer;
    session.plan = plan;
    session.endJobsOnExit = request.endJobsOnExit;
#ifdef Q_OS_WIN
    session.job = jobHandle;
#endif
    session.outputCap = request.outputCapBytes > 0 ? request.outputCapBytes : kOutputCap;
#ifndef Q_OS_WIN
    for (int channel = 0; channel < 2; ++channel) {
        const int fd = channel == 0 ? outPipe[0] : errPipe[0];
        session.outputFd[channel] = fd;
        session.pipeRoom[channel] = pipeRoom[channel];
        auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read, process);
        session.outputNotifier[channel] = notifier;
        connect(notifier, &QSocketNotifier::activated, this,
                [this, key, process, channel] { onOutputReadable(key, process, channel); });
    }
#endif
    m_sessions.insert(key, session);

    const int timeoutMs = effectiveTimeout(request.timeoutMs);

#ifdef Q_OS_WIN
    connect(process, &QProcess::readyReadStandardOutput, this, [this, key, process] {
        const auto it = m_sessions.constFind(key);
        if (it != m_sessions.constEnd() && it->process == process)
            captureOutput(key, QStringLiteral("stdout"), process->readAllStandardOutput());
    });
    connect(process, &QProcess::readyReadStandardError, this, [this, key, process] {
        const auto it = m_sessions.constFind(key);
        if (it != m_sessions.constEnd() && it->process == process)
            captureOutput(key, QStringLiteral("stderr"), process->readAllStandardError());
    });
#endif
    connect(process, &QProcess::finished, this, [this, key, process](int exitCode, QProcess::ExitStatus status) {
        const auto it = m_sessions.constFind(key);
        if (it == m_sessions.constEnd() || it->process != process)
            return;
        // A crash reports the signal number; a shell says 128 + signal.
        onChildExit(key, status == QProcess::CrashExit ? 128 + exitCode : exitCode);
    });
    connect(timer, &QTimer::timeout, this, [this, key, timer] {
        const auto it = m_sessions.constFind(key);
        if (it != m_sessions.constEnd() && it->timeoutTimer == timer)
            onTimeout(key);
    });

    if (request.beforeAnnounce)
        request.beforeAnnounce();
    publish(QStringLiteral("terminal.started"), key,
            QJsonObject{
                {QStringLiteral("command"), request.command},
                {QStringLiteral("cwd"), request.workingDirectory},
                {QStringLiteral("timeout_ms"), timeoutMs},
                {QStringLiteral("has_stdin"), !request.stdinData.isEmpty()},
                {QStringLiteral("has_env_override"), request.hasEnvironment},
            });

    process->start(QIODevice::ReadWrite);
#ifdef Q_OS_WIN
    // CreateProcessW has returned: the list and the startup copy are done with.
    process->setCreateProcessArgumentsModifier({});
    freeJobStartList(jobStart);
#else
    // The child has its copies: the pipes end when the command's processes
    // have all closed theirs.
    ::close(outWrite);
    ::close(errWrite);
#endif
    if (!process->waitForStarted(kStartWaitMs)) {
        QString text = process->errorString();
        if (text.isEmpty())
            text = QStringLiteral("Failed to start process");
        finishRun(key, -1, false, false, text);
        return fail(text);
    }

#ifndef Q_OS_WIN
    m_sessions[key].processHandle = process->processId();
#endif
    if (!request.stdinData.isEmpty())
        process->write(request.stdinData);
    if (request.closeStdin)
        process->closeWriteChannel();
    if (timeoutMs > 0)
        timer->start(timeoutMs);
    return true;
}

void TerminalExecutor::cancel(const QString &taskId)
{
    onOwnThread([this, &taskId] {
        const auto it = m_sessions.find(taskId);
        if (it == m_sessions.end())
            return;
        it->canceled = true;
        killProcessTree(*it);
    });
}

bool TerminalExecutor::writeStdin(const QString &taskId, const QByteArray &data, QString *error)
{
    QString message;
    const bool ok = onOwnThread([this, &taskId, &data, &message] { return writeStdinHere(taskId, data, &message); });
    if (!ok && error)
        *error = message;
    return ok;
}

bool TerminalExecutor::writeStdinHere(const QString &taskId, const QByteArray &data, QString *error)
{
    const auto it = m_sessions.constFind(taskId);
    if (it == m_sessions.constEnd() || !it->process) {
        *error = QStringLiteral("Shell session not found");
        return false;
    }
    if (it->process->state() != QProcess::Running) {
        *error = QStringLiteral("Shell session is not running");
        return false;
    }
    if (data.isEmpty())
        return true;
    if (it->process->write(data) != data.size()) {
        *error = QStringLiteral("Failed to write full stdin payload");
        return false;
    }
    return true;
}

void TerminalExecutor::onOutputReadable(const QString &taskId, QProcess *process, int channel)
{
    auto it = m_sessions.find(taskId);
    if (it == m_sessions.end() || it->process != process || it->finished)
        return;
    // What waits on the other stream, its read put off, came before what
    // woke this one: it is read first, so that the streams keep the order
    // they were written in.
    const int other = 1 - channel;
    if (it->outputNotifier[other] && !it->outputNotifier[other]->isEnabled()) {
        // Both streams now speak: neither is put off any more.
        it->outputNotifier[other]->setEnabled(true);
        const QByteArray earlier = takeOutput(*it, other, false);
        if (!earlier.isEmpty()) {
            const QPointer<TerminalExecutor> alive(this);
            captureOutput(taskId, other == 0 ? QStringLiteral("stdout") : QStringLiteral("stderr"), earlier);
            if (!alive)
                return;
            it = m_sessions.find(taskId);
            if (it == m_sessions.end() || it->process != process || it->finished)
                return;
        }
    }
    const QByteArray bytes = takeOutput(*it, channel, false);
    // A read that found only a chunk or two waiting keeps pace with the
    // writer, each of its writes waking this side (as when the two share a
    // core): the next read waits, and takes what came meanwhile at once.
    // Only in a stream's first pipe-full, so that a flood is never held up
    // on a full pipe, and while the other stream has said nothing: with both
    // put off, which one's waiting chunk came first is lost, so each is then
    // read as it comes.
    QSocketNotifier *notifier = it->outputNotifier[channel];
    if (notifier && bytes.size() <= kSmallReadBytes && it->outputRead[channel] < it->pipeRoom[channel]
        && it->outputRead[other] == 0) {
        notifier->setEnabled(false);
        QTimer::singleShot(kOutputGatherMs, this, [this, taskId, process, channel, notifier] {
            const auto due = m_sessions.constFind(taskId);
            if (due != m_sessions.constEnd() && due->process == process && due->outputNotifier[channel] == notifier)
                notifier->setEnabled(true);
        });
    }
    captureOutput(taskId, channel == 0 ? QStringLiteral("stdout") : QStringLiteral("stderr"), bytes);
}

QByteArray TerminalExecutor::takeOutput(Session &session, int channel, bool all)
{
#ifdef Q_OS_WIN
    Q_UNUSED(all);
    return channel == 0 ? session.process->readAllStandardOutput() : session.process->readAllStandardError();
#else
    if (session.outputFd[channel] < 0)
        return {};
    bool ended = false;
    // At the child's exit the pipe holds at most its room: what the command
    // wrote before it ended.
    const qint64 most = session.pipeRoom[channel] > 0 ? session.pipeRoom[channel] : kPipeBytes;
    QByteArray bytes = readAvailable(session.outputFd[channel], all, most, &ended);
    session.outputRead[channel] += bytes.size();
    if (ended)
        closeOutput(session, channel);
    return bytes;
#endif
}

void TerminalExecutor::closeOutput(Session &session, int channel)
{
#ifdef Q_OS_WIN
    Q_UNUSED(session);
    Q_UNUSED(channel);
#else
    // The notifier goes before its descriptor: a closed one it still watched
    // could be another file's by its next poll.
    if (QSocketNotifier *notifier = std::exchange(session.outputNotifier[channel], nullptr)) {
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    if (session.outputFd[channel] >= 0)
        ::close(std::exchange(session.outputFd[channel], -1));
#endif
}

void TerminalExecutor::captureOutput(const QString &taskId, const QString &stream, const QByteArray &bytes)
{
    const auto it = m_sessions.find(taskId);
    if (bytes.isEmpty() || it == m_sessions.end())
        return;
    if (it->outputTruncated)
        return;
    const qint64 room = it->outputCap - it->outputBytes;
    const bool cut = bytes.size() > room;
    const QByteArray kept = cut ? bytes.left(room) : bytes;
    // The bus keeps a history: it never gets more than kOutputCap of a run,
    // however large the read that crosses it.
    const bool toBus = it->outputBytes < kOutputCap;
    const qsizetype busBytes = toBus ? qsizetype(std::min<qint64>(kOutputCap - it->outputBytes, kept.size())) : 0;
    it->outputBytes += kept.size();
    it->outputTruncated = cut;
    // A listener may delete this executor, or start another run, which
    // invalidates iterators.
    const QPointer<TerminalExecutor> alive(this);
    emit outputBytes(taskId, stream, kept);
    if (!alive)
        return;
    auto after = m_sessions.find(taskId);
    if (after == m_sessions.end())
        return;
    // A character split between two reads is held back until its end arrives.
    auto decoderOf = [&stream](Session &session) -> Utf8ChunkState & {
        return stream == QLatin1String("stderr") ? session.stderrDecoder : session.stdoutDecoder;
    };
    QByteArray rest = kept;
    if (toBus && busBytes < kept.size()) {
        // The bus's part ends inside this read: the rest goes to `output` alone.
        emitOutput(taskId, stream, decodeUtf8Chunk(decoderOf(*after), kept.left(busBytes)), true);
        if (!alive)
            return;
        after = m_sessions.find(taskId);
        if (after == m_sessions.end())
            return;
        rest = kept.mid(busBytes);
    }
    QString text = decodeUtf8Chunk(decoderOf(*after), rest);
    if (cut)
        text += flushUtf8Chunk(decoderOf(*after));
    emitOutput(taskId, stream, text, toBus && busBytes == kept.size());
    if (cut && alive && m_sessions.contains(taskId))
        emit outputTruncated(taskId, stream);
}

void TerminalExecutor::emitOutput(const QString &taskId, const QString &stream, const QString &text, bool toBus)
{
    if (text.isEmpty())
        return;
    if (toBus && m_bus) {
        // A listener of the event may delete this executor.
        const QPointer<TerminalExecutor> alive(this);
        m_bus->publishInPieces(QStringLiteral("terminal.output"), taskId,
                               QJsonObject{{QStringLiteral("stream"), stream}}, QStringLiteral("chunk"), text,
                               [&alive] { return !alive.isNull(); });
        if (!alive)
            return;
    }
    emit output(taskId, stream, text, toBus);
}

void TerminalExecutor::onChildExit(const QString &taskId, int exitCode)
{
    const auto it = m_sessions.constFind(taskId);
    if (it == m_sessions.constEnd() || it->finished)
        return;
    QProcess *process = it->process;
    // Output listeners may delete this executor.
    const QPointer<TerminalExecutor> alive(this);
    captureOutput(taskId, QStringLiteral("stdout"), takeOutput(m_sessions[taskId], 0, true));
    if (!alive)
        return;
    // A listener may also have ended the run, and its process with it.
    const auto still = m_sessions.find(taskId);
    if (still == m_sessions.end() || still->finished || still->process != process)
        return;
    captureOutput(taskId, QStringLiteral("stderr"), takeOutput(*still, 1, true));
    if (!alive)
        return;
    auto after = m_sessions.find(taskId);
    if (after == m_sessions.end())
        return;
    const QString restOut = flushUtf8Chunk(after->stdoutDecoder);
    const QString restErr = flushUtf8Chunk(after->stderrDecoder);
    const bool toBus = after->outputBytes <= kOutputCap;
    emitOutput(taskId, QStringLiteral("stdout"), restOut, toBus);
    if (!alive)
        return;
    emitOutput(taskId, QStringLiteral("stderr"), restErr, toBus);
    if (!alive)
        return;
    after = m_sessions.find(taskId);
    if (after == m_sessions.end())
        return;
    if (after->endJobsOnExit)
        endLeftoverJobs(after->processHandle);
    const bool canceled = after->canceled;
    const bool timedOut = after->timedOut;
    QString text;
    if (timedOut)
        text = QStringLiteral("Command timed out");
    else if (canceled)
        text = QStringLiteral("Command cancelled");
    finishRun(taskId, exitCode, canceled, timedOut, text);
}

void TerminalExecutor::onTimeout(const QString &taskId)
{
    const auto it = m_sessions.find(taskId);
    if (it == m_sessions.end() || it->finished)
        return;
    it->timedOut = true;
    killProcessTree(*it);
}

void TerminalExecutor::killProcessTree(Session &session)
{
#ifdef Q_OS_WIN
    if (!session.process || session.process->state() == QProcess::NotRunning)
        return;
    // The last handle of a kill-on-close job ends every process in it.
    closeJob(session, true);
#else
    if (!session.process || session.process->state() != QProcess::Running)
        return;
    const qint64 pid = session.process->processId();
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
#endif
    session.process->kill();
}

void TerminalExecutor::closeJob(Session &session, bool endProcesses)
{
#ifdef Q_OS_WIN
    void *job = std::exchange(session.job, nullptr);
    releaseShellJob(static_cast<HANDLE>(job), endProcesses);
#else
    Q_UNUSED(session);
    Q_UNUSED(endProcesses);
#endif
}

quint64 TerminalExecutor::bootMark()
{
#ifdef Q_OS_LINUX
    // The clock /proc gives processes' start times in, rounded up.
    struct timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return quint64(now.tv_sec) * quint64(ticks) + quint64(now.tv_nsec) * quint64(ticks) / 1000000000ULL + 1;
#else
    return 0;
#endif
}

bool TerminalExecutor::groupHeldSince(qint64 group, quint64 mark)
{
    bool held = false;
    const bool read = visitProcesses([&held, group, mark](const ProcessStat &process) {
        held = process.group == group && process.started <= mark;
        return held;
    });
    return held || !read;
}

void TerminalExecutor::endLeftoverJobs(qint64 group)
{
#ifdef Q_OS_WIN
    Q_UNUSED(group);
#else
    // The shell has exited; whatever is left in its group is a job it started
    // and did not wait for.
    if (group <= 0 || ::kill(-pid_t(group), SIGTERM) != 0)
        return;
    Leftover leftover;
    leftover.sent = bootMark();
    leftover.holder = holdGroup(pid_t(group));
    m_leftoverGroups.insert(group, leftover);
    QTimer::singleShot(kJobGraceMs, this, [this, group] {
        const auto it = m_leftoverGroups.constFind(group);
        if (it == m_leftoverGroups.cend())
            return;
        const Leftover leftover = it.value();
        m_leftoverGroups.erase(it);
        endLeftover(group, leftover);
    });
#endif
}

void TerminalExecutor::endLeftover(qint64 group, const Leftover &leftover)
{
#ifdef Q_OS_WIN
    Q_UNUSED(group);
    Q_UNUSED(leftover);
#else
    // Held, the group is still the one its jobs left; without a holder its
    // jobs may all have ended since, and the number be another's.
    if (leftover.holder > 0 || groupHeldSince(group, leftover.sent))
        ::kill(-pid_t(group), SIGKILL);
    if (leftover.holder > 0) {
        ::kill(pid_t(leftover.holder), SIGKILL);
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_t(leftover.holder), &status, 0);
        } while (r < 0 && errno == EINTR);
    }
#endif
}

void TerminalExecutor::finishRun(const QString &taskId, int exitCode, bool canceled, bool timedOut,
                                 const QString &error)
{
    auto it = m_sessions.find(taskId);
    if (it == m_sessions.end() || it->finished)
        return;
    it->finished = true;
    it->timeoutTimer->stop();

    const ShellCapturedState state = ShellCommand::readStateFile(it->plan.stateOutPath, it->plan.posixExports);
    m_capturedStates.insert(taskId, TerminalCapturedState{state.cwd, state.snapshot});
    ShellCommand::cleanupTemps(it->plan);

    QJsonObject completed{
        {QStringLiteral("exit_code"), exitCode},
        {QStringLiteral("canceled"), canceled},
        {QStringLiteral("timed_out"), timedOut},
        {QStringLiteral("error"), error},
    };
    if (it->outputTruncated)
        completed.insert(QStringLiteral("output_truncated"), true);
    // A listener may delete this executor; its sessions end with it.
    const QPointer<TerminalExecutor> alive(this);
    publish(QStringLiteral("terminal.completed"), taskId, completed);
    if (!alive)
        return;
    emit finished(taskId, exitCode, canceled, timedOut, error);
    if (!alive)
        return;

    // A handler may have started another run, which invalidates iterators.
    it = m_sessions.find(taskId);
    if (it == m_sessions.end())
        return;
    // Closing the job ends what the command left running, unless the run
    // goes on in the background.
    closeJob(*it, it->endJobsOnExit);
    closeOutput(*it, 0);
    closeOutput(*it, 1);
    it->timeoutTimer->deleteLater();
    it->process->deleteLater();
    m_sessions.erase(it);
}
