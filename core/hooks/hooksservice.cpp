#include "core/hooks/hooksservice.h"

#include "core/app/applog.h"
#include "core/app/asyncwork.h"
#include "core/app/standardstreams.h"
#include "core/workspace/workspaceservice.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QProcess>
#include <QThread>

#ifdef Q_OS_WIN
#include "core/hooks/hookcommand_win.h"
#include "core/hooks/shelljob_win.h"
#else
#include <csignal>
#include <unistd.h>
#endif

namespace {
constexpr qsizetype kMaxHookOutputBytes = qsizetype(4) << 20;

QStringList commandsIn(const QByteArray &bytes, QList<QPair<QString, QString>> *eventCommands)
{
    QStringList all;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (!doc.isObject())
        return all;
    const QJsonObject hooks = doc.object().value(QStringLiteral("hooks")).toObject();
    for (auto it = hooks.constBegin(); it != hooks.constEnd(); ++it) {
        for (const QJsonValue &entry : it.value().toArray()) {
            const QString command = entry.toObject().value(QStringLiteral("command")).toString().trimmed();
            if (command.isEmpty())
                continue;
            all << command;
            if (eventCommands)
                eventCommands->append({it.key(), command});
        }
    }
    return all;
}

bool isBeforeEvent(const QString &event)
{
    return event.startsWith(QLatin1String("before"));
}

bool isFileEditTool(const QString &tool)
{
    return tool == QLatin1String("Write") || tool == QLatin1String("StrReplace") || tool == QLatin1String("ApplyPatch")
        || tool == QLatin1String("ApplyAgentDiff") || tool == QLatin1String("EditNotebook");
}

bool isMcpTool(const QString &tool)
{
    return tool == QLatin1String("GetMcpTools") || tool == QLatin1String("CallDynamicTool")
        || tool == QLatin1String("GetDynamicTools");
}

// What holds a hook's tree together: its process group on POSIX, on Windows
// a kill-on-close job made before cmd.exe starts inside it, so not even the
// hook's first children escape it.
struct HookTree {
#ifdef Q_OS_WIN
    HANDLE job = nullptr;
    ShellJobStartList *start = nullptr;
    STARTUPINFOEXW startup{};

    HookTree()
    {
        ShellJobFailure failure = ShellJobFailure::None;
        job = createShellJob(hookJobLimits(), &failure);
        start = createJobStartList(job);
        if (job && !start) {
            releaseShellJob(job, true);
            job = nullptr;
        }
        if (!job)
            AppLog::instance()->warn(
                QStringLiteral("no job for the hook, its children outlive a time-out: %1")
                    .arg(QLatin1String(failure != ShellJobFailure::None ? shellJobFailureText(failure)
                                                                        : "no job start list")));
    }
    // A hook that ended by itself leaves what it started running, as on POSIX.
    ~HookTree()
    {
        freeJobStartList(start);
        releaseShellJob(job, false);
    }
    HookTree(const HookTree &) = delete;
    HookTree &operator=(const HookTree &) = delete;

    void confine(QProcess &process)
    {
        if (!start)
            return;
        process.setCreateProcessArgumentsModifier([this](QProcess::CreateProcessArguments *args) {
            startup.StartupInfo = *args->startupInfo;
            startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
            startup.lpAttributeList = jobStartAttributes(start);
            args->startupInfo = &startup.StartupInfo;
            args->flags |= EXTENDED_STARTUPINFO_PRESENT;
        });
    }
#else
    void confine(QProcess &process) { process.setChildProcessModifier([] { ::setpgid(0, 0); }); }
#endif
};

// The hook and anything it started are killed together when it outlives its time.
void killHookTree(QProcess &process, HookTree &tree)
{
#ifdef Q_OS_WIN
    releaseShellJob(tree.job, true);
    tree.job = nullptr;
#else
    const qint64 pid = process.processId();
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
#endif
    process.kill();
    process.waitForFinished(2000);
}
}

HooksService::HooksService(WorkspaceService *workspace, QObject *parent)
    : QObject(parent)
    , m_workspace(workspace)
    , m_approvals(QStringLiteral("hooks/approvedFiles"))
{
}

void HooksService::setWorkspace(WorkspaceService *workspace)
{
    QMutexLocker lock(&m_mutex);
    m_workspace = workspace;
}

void HooksService::setApprovalStore(SettingsFile *store)
{
    m_approvals.setStore(store);
}

void HooksService::reload()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, &HooksService::reload, Qt::QueuedConnection);
        return;
    }
    const QStringList paths = configPaths();
    const int generation = ++m_readGeneration;
    AsyncWork::run<QList<WorkspaceFileApprovals::Read>>(
        this,
        [paths] {
            QList<WorkspaceFileApprovals::Read> files;
            for (const QString &path : paths)
                files << WorkspaceFileApprovals::readFile(path);
            return files;
        },
        [this, generation](const QList<WorkspaceFileApprovals::Read> &files) {
            if (generation == m_readGeneration)
                apply(files);
        });
}

void HooksService::apply(const QList<WorkspaceFileApprovals::Read> &files)
{
    QStringList skipped;
    {
        QMutexLocker lock(&m_mutex);
        m_table.clear();
        m_pending.clear();
        for (const WorkspaceFileApprovals::Read &file : files)
            loadLocked(file);
        for (const PendingApproval &p : std::as_const(m_pending))
            skipped << p.path;
    }
    for (const WorkspaceFileApprovals::Read &file : files) {
        if (!file.error.isEmpty())
            AppLog::instance()->warn(QStringLiteral("hooks file not read: %1: %2").arg(file.path, file.error));
    }
    for (const QString &path : std::as_const(skipped))
        AppLog::instance()->warn(QStringLiteral("workspace hooks not approved, not loaded: %1").arg(path));
    emit reloaded();
    if (!skipped.isEmpty())
        emit workspaceHooksNeedApproval();
}

QStringList HooksService::userConfigPaths() const
{
    const QString home = QDir::homePath();
    return {home + QStringLiteral("/.vorlex/hooks.json"), home + QStringLiteral("/.rivode/hooks.json")};
}

QStringList HooksService::configPaths() const
{
    QMutexLocker lock(&m_mutex);
    return configPathsLocked();
}

QStringList HooksService::configPathsLocked() const
{
    QStringList paths = userConfigPaths();
    if (m_workspace && m_workspace->isOpen()) {
        const QString root = m_workspace->root();
        paths << root + QStringLiteral("/.vorlex/hooks.json") << root + QStringLiteral("/.rivode/hooks.json");
    }
    return paths;
}

void HooksService::loadFile(const QString &path)
{
    const WorkspaceFileApprovals::Read file = WorkspaceFileApprovals::readFile(path);
    QMutexLocker lock(&m_mutex);
    loadLocked(file);
}

void HooksService::loadLocked(const WorkspaceFileApprovals::Read &file)
{
    if (!file.readable)
        return;
    QList<QPair<QString, QString>> eventCommands;
    const QStringList commands = commandsIn(file.bytes, &eventCommands);
    if (commands.isEmpty())
        return;

    // The commands come from the same bytes that were hashed, so what runs is what was approved.
    if (!userConfigPaths().contains(file.path) && !m_approvals.isApproved(file.path, file.sha256)) {
        m_pending.append(PendingApproval{file.path, file.sha256, commands});
        return;
    }
    for (const auto &[event, command] : std::as_const(eventCommands))
        m_table[event].append(HookCommand{command});
}

QList<HooksService::PendingApproval> HooksService::pendingApprovals() const
{
    QMutexLocker lock(&m_mutex);
    return m_pending;
}

bool HooksService::approveWorkspaceHooks(const QString &path, const QString &sha256)
{
    {
        QMutexLocker lock(&m_mutex);
        const auto shown = std::find_if(m_pending.cbegin(), m_pending.cend(), [&](const PendingApproval &p) {
            return p.path == path && p.sha256 == sha256;
        });
        if (shown == m_pending.cend() || !m_approvals.approve(path, sha256))
            return false;
    }
    reload();
    return true;
}

QStringList HooksService::registeredEvents() const
{
    QMutexLocker lock(&m_mutex);
    return m_table.keys();
}

int HooksService::commandCount() const
{
    QMutexLocker lock(&m_mutex);
    int count = 0;
    for (const QList<HookCommand> &list : m_table)
        count += int(list.size());
    return count;
}

QString HooksService::beforeEventForTool(const QString &toolName)
{
    if (toolName == QLatin1String("Read"))
        return QStringLiteral("beforeReadFile");
    if (toolName == QLatin1String("Shell"))
        return QStringLiteral("beforeShellExecution");
    if (isFileEditTool(toolName))
        return QStringLiteral("beforeFileEdit");
    if (isMcpTool(toolName))
        return QStringLiteral("beforeMCPExecution");
    return QStringLiteral("beforeToolCall");
}

QString HooksService::afterEventForTool(const QString &toolName)
{
    if (toolName == QLatin1String("Shell"))
        return QStringLiteral("afterShellExecution");
    if (isFileEditTool(toolName))
        return QStringLiteral("afterFileEdit");
    if (isMcpTool(toolName))
        return QStringLiteral("afterMCPExecution");
    return QStringLiteral("afterToolCall");
}

HooksService::HookResult HooksService::run(const QString &event, const QJsonObject &payload, int timeoutMs)
{
    QList<HookCommand> commands;
    {
        QMutexLocker lock(&m_mutex);
        commands = m_table.value(event);
    }
    HookResult gathered;
    for (const HookCommand &command : std::as_const(commands)) {
        const HookResult one = runOne(command, event, payload, timeoutMs);
        if (!one.allowed)
            return one;
        if (!one.reason.isEmpty())
            gathered.reason = one.reason;
        for (auto it = one.output.constBegin(); it != one.output.constEnd(); ++it)
            gathered.output.insert(it.key(), it.value());
    }
    return gathered;
}

QString HooksService::workingDirectory() const
{
    QMutexLocker lock(&m_mutex);
    if (m_workspace && m_workspace->isOpen())
        return m_workspace->root();
    return QDir::homePath();
}

HooksService::HookResult HooksService::runOne(const HookCommand &command, const QString &event,
                                              const QJsonObject &payload, int timeoutMs)
{
    HookResult result;
    const int timeout = timeoutMs > 0 ? timeoutMs : kDefaultTimeoutMs;
    // A before-event guards an action: a hook that never answered must not let it through.
    const bool guards = isBeforeEvent(event);

    QJsonObject input = payload;
    input.insert(QStringLiteral("hook_event_name"), event);

    // Outlives the process, which is ended before the tree is let go.
    HookTree tree;
    QProcess process;
    process.setWorkingDirectory(workingDirectory());
#ifdef Q_OS_WIN
    process.setProgram(QStringLiteral("cmd.exe"));
    process.setNativeArguments(QString::fromStdWString(hookCmdArguments(command.command.toStdWString())));
#else
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments({QStringLiteral("-c"), command.command});
#endif
    tree.confine(process);
    StandardStreams::openMissing();
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(timeout)) {
        result.reason = QStringLiteral("Hook failed to start: %1").arg(command.command);
        result.allowed = !guards;
        killHookTree(process, tree);
        return result;
    }

    process.write(QJsonDocument(input).toJson(QJsonDocument::Compact));
    process.closeWriteChannel();
    // Read as it comes: a hook that floods its output must not fill memory
    // before its time is up.
    QByteArray out;
    QByteArray err;
    const QDeadlineTimer deadline(timeout);
    for (;;) {
        const bool finished = process.state() == QProcess::NotRunning;
        out.append(process.readAllStandardOutput());
        const QByteArray moreErr = process.readAllStandardError();
        err.append(moreErr.first(qMin(moreErr.size(), qMax<qsizetype>(0, kMaxHookOutputBytes - err.size()))));
        if (out.size() > kMaxHookOutputBytes) {
            killHookTree(process, tree);
            result.reason = QStringLiteral("Hook output larger than %1 MiB: %2")
                                .arg(kMaxHookOutputBytes >> 20)
                                .arg(command.command);
            result.allowed = !guards;
            return result;
        }
        if (finished)
            break;
        if (deadline.hasExpired()) {
            killHookTree(process, tree);
            result.reason = QStringLiteral("Hook timed out: %1").arg(command.command);
            result.allowed = !guards;
            return result;
        }
        // False at once when the hook closed its output but runs on.
        if (!process.waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 100))))
            process.waitForFinished(int(qMin<qint64>(deadline.remainingTime(), 50)));
    }
    out = out.trimmed();
    if (!out.isEmpty()) {
        const QJsonDocument doc = QJsonDocument::fromJson(out);
        if (doc.isObject()) {
            const QJsonObject answer = doc.object();
            const QJsonValue permission = answer.value(QStringLiteral("permission"));
            if (permission == QJsonValue(QStringLiteral("deny")) || permission == QJsonValue(QStringLiteral("ask"))) {
                if (permission.toString() == QLatin1String("deny"))
                    result.allowed = false;
                const QJsonValue userMessage = answer.value(QStringLiteral("user_message"));
                const QJsonValue message = answer.value(QStringLiteral("message"));
                if (userMessage.isString())
                    result.reason = userMessage.toString();
                else if (message.isString())
                    result.reason = message.toString();
            }
            if (answer.contains(QStringLiteral("continue"))) {
                const QJsonValue go = answer.value(QStringLiteral("continue"));
                result.allowed = !(go.isBool() && !go.toBool());
            }
            if (answer.contains(QStringLiteral("additional_context")))
                result.output.insert(QStringLiteral("additional_context"),
                                     answer.value(QStringLiteral("additional_context")));
        }
    }

    const bool failed = process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0;
    if (failed && result.reason.isEmpty() && guards) {
        result.allowed = false;
        result.reason = QString::fromUtf8(err).trimmed();
        if (result.reason.isEmpty())
            result.reason = QStringLiteral("Hook exited with code %1").arg(process.exitCode());
    }
    return result;
}
