#include "core/tools/terminalexecutor.h"

#include "core/settings/appsettings.h"
#include "core/events/eventbus.h"
#include "core/tools/commandpolicy.h"

#include <QDir>
#include <QJsonObject>
#include <QProcess>
#include <QStringDecoder>
#include <QTimer>

#include <signal.h>
#include <unistd.h>

namespace {
const QString kShellProgram = QStringLiteral("/bin/sh");

// UTF-8 unless the bytes cannot be UTF-8 at all; stray continuation bytes are
// read in the local 8-bit code page.
QString decodeOutput(QByteArray bytes)
{
    if (bytes.isEmpty())
        return {};
    if (bytes.size() > 2 && bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    const QString text = QString::fromUtf8(bytes);
    if (text.toUtf8() == bytes)
        return text;
    for (const char c : std::as_const(bytes)) {
        if (quint8(c) > 0xC1)
            return text;
    }
    return QString::fromLocal8Bit(bytes);
}

int effectiveTimeout(int timeoutMs)
{
    if (timeoutMs <= 0)
        return 0;
    return qMax(timeoutMs, TerminalExecutor::kMinTimeoutMs);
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
        delete session.process;
        delete session.timeoutTimer;
    }
}

bool TerminalExecutor::isRunning(const QString &taskId) const
{
    return m_sessions.contains(taskId);
}

void TerminalExecutor::publish(const QString &type, const QString &taskId, const QJsonObject &payload)
{
    if (m_bus)
        m_bus->publish(type, taskId, payload);
}

bool TerminalExecutor::start(const TerminalStartRequest &request, QString *error)
{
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
    const AppSettings *settings = AppSettings::live();
    options.useDefaultDenyPatterns = settings && settings->boolPref(QStringLiteral("terminal_ai_checks"));
    const CommandPolicyDecision decision = CommandPolicy::evaluate(request.command, options);
    if (!decision.allowed) {
        publish(QStringLiteral("terminal.denied"), request.taskId,
                QJsonObject{{QStringLiteral("code"), decision.code}, {QStringLiteral("message"), decision.message}});
        return fail(decision.message);
    }

    const QString key = request.taskId;
    auto *process = new QProcess(this);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->setProcessEnvironment(request.hasEnvironment ? request.environment
                                                          : QProcessEnvironment::systemEnvironment());
    process->setWorkingDirectory(request.workingDirectory.trimmed().isEmpty() ? QDir::currentPath()
                                                                              : request.workingDirectory);
    process->setProgram(kShellProgram);
    process->setArguments({QStringLiteral("-c"), request.command});
    // Its own process group, so that a kill reaches everything the shell started.
    process->setChildProcessModifier([] { ::setpgid(0, 0); });

    auto *timer = new QTimer(this);
    timer->setSingleShot(true);

    Session session;
    session.process = process;
    session.timeoutTimer = timer;
    m_sessions.insert(key, session);

    const int timeoutMs = effectiveTimeout(request.timeoutMs);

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
    connect(process, &QProcess::finished, this, [this, key, process](int exitCode) {
        const auto it = m_sessions.constFind(key);
        if (it != m_sessions.constEnd() && it->process == process)
            onChildExit(key, exitCode);
    });
    connect(timer, &QTimer::timeout, this, [this, key, timer] {
        const auto it = m_sessions.constFind(key);
        if (it != m_sessions.constEnd() && it->timeoutTimer == timer)
            onTimeout(key);
    });

    publish(QStringLiteral("terminal.started"), key,
            QJsonObject{
                {QStringLiteral("command"), request.command},
                {QStringLiteral("cwd"), request.workingDirectory},
                {QStringLiteral("timeout_ms"), timeoutMs},
                {QStringLiteral("has_stdin"), !request.stdinData.isEmpty()},
                {QStringLiteral("has_env_override"), request.hasEnvironment},
            });

    process->start(QIODevice::ReadWrite);
    if (!process->waitForStarted(kStartWaitMs)) {
        QString text = process->errorString();
        if (text.isEmpty())
            text = QStringLiteral("Failed to start process");
        finishRun(key, -1, false, false, text);
        return fail(text);
    }

    m_sessions[key].processHandle = process->processId();
    if (!request.stdinData.isEmpty())
        process->write(request.stdinData);
    process->closeWriteChannel();
    if (timeoutMs > 0)
        timer->start(timeoutMs);
    return true;
}

void TerminalExecutor::cancel(const QString &taskId)
{
    const auto it = m_sessions.find(taskId);
    if (it == m_sessions.end())
        return;
    it->canceled = true;
    killProcessTree(*it);
}

void TerminalExecutor::captureOutput(const QString &taskId, const QString &stream, const QByteArray &bytes)
{
    const auto it = m_sessions.find(taskId);
    if (bytes.isEmpty() || it == m_sessions.end())
        return;
    if (it->outputBytes >= kOutputCap)
        return;
    const qint64 room = kOutputCap - it->outputBytes;
    const QByteArray kept = bytes.size() > room ? bytes.left(room) : bytes;
    it->outputBytes += kept.size();
    const QString text = decodeOutput(kept);
    publish(QStringLiteral("terminal.output"), taskId,
            QJsonObject{{QStringLiteral("stream"), stream}, {QStringLiteral("chunk"), text}});
    emit output(taskId, stream, text);
}

void TerminalExecutor::onChildExit(const QString &taskId, int exitCode)
{
    const auto it = m_sessions.constFind(taskId);
    if (it == m_sessions.constEnd() || it->finished)
        return;
    QProcess *process = it->process;
    captureOutput(taskId, QStringLiteral("stdout"), process->readAllStandardOutput());
    captureOutput(taskId, QStringLiteral("stderr"), process->readAllStandardError());
    const auto after = m_sessions.constFind(taskId);
    if (after == m_sessions.constEnd())
        return;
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
    if (!session.process || session.process->state() != QProcess::Running)
        return;
    const qint64 pid = session.process->processId();
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
    session.process->kill();
}

void TerminalExecutor::finishRun(const QString &taskId, int exitCode, bool canceled, bool timedOut,
                                 const QString &error)
{
    auto it = m_sessions.find(taskId);
    if (it == m_sessions.end() || it->finished)
        return;
    it->finished = true;
    it->timeoutTimer->stop();

    publish(QStringLiteral("terminal.completed"), taskId,
            QJsonObject{
                {QStringLiteral("exit_code"), exitCode},
                {QStringLiteral("canceled"), canceled},
                {QStringLiteral("timed_out"), timedOut},
                {QStringLiteral("error"), error},
            });
    emit finished(taskId, exitCode, canceled, timedOut, error);

    // A handler may have started another run, which invalidates iterators.
    it = m_sessions.find(taskId);
    if (it == m_sessions.end())
        return;
    it->timeoutTimer->deleteLater();
    it->process->deleteLater();
    m_sessions.erase(it);
}
