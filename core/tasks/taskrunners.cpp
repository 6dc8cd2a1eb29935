// The runners of each task type and the queue of background-agent notices;
// members of TaskManager, kept apart from its table and life cycle.

#include "core/tasks/taskmanager.h"

#include "core/tasks/agenttaskrunner.h"
#include "core/settings/appsettings.h"
#include "core/events/eventbus.h"
#include "core/prefs/commandcoverage.h"
#include "core/shell/shellsandbox.h"
#include "core/shell/terminalexecutor.h"
#include "core/workspace/conversationworkspace.h"
#include "core/workspace/workspaceservice.h"

#include <QJsonArray>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTimer>

#include <cmath>
#include <limits>
#include <memory>

namespace {
constexpr int kSleepTickMs = 100;
constexpr int kDefaultSleepMs = 1500;
constexpr int kDefaultTerminalTimeoutMs = 30000;
constexpr int kCompletedSummaryLimit = 2000;
constexpr int kFailedSummaryLimit = 1000;

int integerOr(const QJsonValue &value, int fallback)
{
    if (!value.isDouble())
        return fallback;
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::floor(d) != d)
        return fallback;
    return int(qBound(double(std::numeric_limits<int>::min()), d, double(std::numeric_limits<int>::max())));
}

// The user's own command rules, which every terminal task runs under.
struct UserShellRules {
    QStringList allowPrefixes;
    QStringList denyPatterns;
    bool denyNetwork = false;
    ShellSandboxLevel sandboxLevel = ShellSandboxLevel::Soft;
};

UserShellRules userShellRules()
{
    UserShellRules rules;
    const AppSettings *settings = AppSettings::live();
    if (!settings)
        return rules;
    rules.allowPrefixes = settings->shellAllowPrefixes();
    rules.denyPatterns = settings->shellExtraDenyPatterns();
    rules.denyNetwork = settings->shellDenyNetworkByDefault();
    rules.sandboxLevel = ShellSandbox::levelFromString(settings->shellSandboxLevel());
    return rules;
}

bool hasWildcard(const QString &entry)
{
    return entry.contains(QLatin1Char('*')) || entry.contains(QLatin1Char('?'));
}

// The entries of `from` that admit only what an entry of `within` admits
// too: an entry covered, word for word, by a plain entry of the other list.
void appendNarrowed(const QStringList &from, const QStringList &within, QStringList *out)
{
    for (const QString &entry : from) {
        for (const QString &other : within) {
            if (!hasWildcard(other) && commandEntryCovers(other, entry) && !out->contains(entry)) {
                out->append(entry);
                break;
            }
        }
    }
}

// One list that admits a command only when both lists admit it.
QStringList narrowAllowPrefixes(const QStringList &user, const QStringList &caller)
{
    if (caller.isEmpty())
        return user;
    if (user.isEmpty() || user.contains(QStringLiteral("*")))
        return caller;
    if (caller.contains(QStringLiteral("*")))
        return user;
    QStringList out;
    appendNarrowed(caller, user, &out);
    appendNarrowed(user, caller, &out);
    // An empty list would admit everything; a list of only blank entries
    // admits nothing, which is what disjoint lists mean.
    if (out.isEmpty())
        out.append(QStringLiteral(" "));
    return out;
}

}

void TaskManager::runEcho(const QString &id)
{
    const TaskRecord *record = mutableTask(id);
    if (!record)
        return;
    if (record->cancelRequested) {
        finishCancelled(id);
        return;
    }
    finishCompleted(id, QJsonObject{{QStringLiteral("echo"), record->input}, {QStringLiteral("message"), QStringLiteral("ok")}});
}

void TaskManager::runSleep(const QString &id)
{
    const TaskRecord *record = mutableTask(id);
    if (!record)
        return;
    const int ms = integerOr(record->input.value(QStringLiteral("ms")), kDefaultSleepMs);
    const int ticks = ms <= kSleepTickMs ? 1 : int((qint64(ms) + kSleepTickMs - 1) / kSleepTickMs);

    auto *timer = new QTimer(this);
    timer->setInterval(kSleepTickMs);
    auto counter = std::make_shared<int>(0);
    connect(timer, &QTimer::timeout, this, [this, id, timer, counter, ticks] {
        const TaskRecord *current = mutableTask(id);
        if (!current || isTerminalStatus(current->status)) {
            timer->stop();
            timer->deleteLater();
            return;
        }
        if (current->cancelRequested) {
            timer->stop();
            timer->deleteLater();
            finishCancelled(id);
            return;
        }
        ++*counter;
        const int percent = int(qMin<qint64>(100, qint64(*counter) * 100 / ticks));
        publish(QStringLiteral("task.progress"), *current, QJsonObject{{QStringLiteral("percent"), percent}});
        if (*counter >= ticks) {
            timer->stop();
            timer->deleteLater();
            finishCompleted(id, QJsonObject{{QStringLiteral("slept"), true}, {QStringLiteral("percent"), 100}});
        }
    });
    timer->start();
}

void TaskManager::runTerminal(const QString &id)
{
    const TaskRecord *record = mutableTask(id);
    if (!record)
        return;
    if (record->cancelRequested) {
        finishCancelled(id);
        return;
    }
    if (!m_terminal || !m_workspace) {
        finishFailed(id, QStringLiteral("Terminal runtime is not configured"));
        return;
    }
    const QJsonObject input = record->input;
    const ConversationWorkspaceScope clientScope(ConversationWorkspaceScope::currentConversationId(),
                                                 ConversationWorkspaces::instance()->clientRootFor(id));
    const QJsonValue cwd = input.value(QStringLiteral("cwd"));
    // Blanks alone name no folder: the root, as no folder given does.
    const QString folder = cwd.isString() && !cwd.toString().trimmed().isEmpty() ? cwd.toString() : QStringLiteral(".");
    const PathResolveResult resolved = m_workspace->resolvePath(folder, PathAccess::Write);
    if (!resolved.ok) {
        finishFailed(id, resolved.message);
        return;
    }

    m_stdoutBuffers.insert(id, QString());
    m_stderrBuffers.insert(id, QString());

    TerminalStartRequest request;
    request.taskId = id;
    request.command = input.value(QStringLiteral("command")).toString();
    request.workingDirectory = resolved.absolutePath;
    request.timeoutMs = qMax(TerminalExecutor::kMinTimeoutMs,
                             integerOr(input.value(QStringLiteral("timeout_ms")), kDefaultTerminalTimeoutMs));
    if (input.contains(QStringLiteral("stdin")))
        request.stdinData = input.value(QStringLiteral("stdin")).toString().toUtf8();
    if (input.contains(QStringLiteral("env"))) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QJsonObject vars = input.value(QStringLiteral("env")).toObject();
        for (auto it = vars.constBegin(); it != vars.constEnd(); ++it) {
            // The shell command drops the wrapper's own variables and names
            // that would reach the shell as others.
            if (!it.key().isEmpty())
                env.insert(it.key(), it.value().isString() ? it.value().toString() : QString());
        }
        request.environment = env;
        request.hasEnvironment = true;
    }
    QStringList callerPrefixes;
    if (input.contains(QStringLiteral("allow_prefixes"))) {
        const QJsonArray prefixes = input.value(QStringLiteral("allow_prefixes")).toArray();
        for (const QJsonValue &value : prefixes) {
            const QString prefix = value.toString().trimmed();
            if (!prefix.isEmpty())
                callerPrefixes.append(prefix);
        }
    }
    const UserShellRules rules = userShellRules();
    request.allowPrefixes = narrowAllowPrefixes(rules.allowPrefixes, callerPrefixes);
    request.extraDenyPatterns = rules.denyPatterns;
    request.denyNetwork = rules.denyNetwork;
    request.sandboxLevel = rules.sandboxLevel;

    QString error;
    if (!m_terminal->start(request, &error))
        finishFailed(id, error.isEmpty() ? QStringLiteral("Failed to start terminal") : error);
}

void TaskManager::onTerminalOutput(const QString &taskId, const QString &stream, const QString &chunk)
{
    // The executor also runs the agent's shell sessions, whose output their
    // own service keeps: only a task's output is held here.
    const TaskRecord *record = mutableTask(taskId);
    if (!record)
        return;
    if (stream == QLatin1String("stderr"))
        m_stderrBuffers[taskId].append(chunk);
    else
        m_stdoutBuffers[taskId].append(chunk);
    publish(QStringLiteral("task.progress"), *record,
            QJsonObject{{QStringLiteral("stream"), stream}, {QStringLiteral("bytes"), int(chunk.size())}});
}

void TaskManager::onTerminalFinished(const QString &taskId, int exitCode, bool canceled, bool timedOut,
                                     const QString &error)
{
    const QString out = m_stdoutBuffers.take(taskId);
    const QString err = m_stderrBuffers.take(taskId);
    const bool truncated = m_truncatedOutputs.remove(taskId);
    TaskRecord *record = mutableTask(taskId);
    if (!record || isTerminalStatus(record->status))
        return;

    QJsonObject result{
        {QStringLiteral("exit_code"), exitCode}, {QStringLiteral("stdout"), out},
        {QStringLiteral("stderr"), err},         {QStringLiteral("timed_out"), timedOut},
        {QStringLiteral("canceled"), canceled},
    };
    if (truncated)
        result.insert(QStringLiteral("output_truncated"), true);
    if (canceled) {
        record->result = result;
        finishCancelled(taskId);
    } else if (timedOut) {
        record->result = result;
        finishFailed(taskId, error.isEmpty() ? QStringLiteral("Command timed out") : error);
    } else if (exitCode != 0) {
        record->result = result;
        finishFailed(taskId, error.isEmpty() ? QStringLiteral("Command exited with code %1").arg(exitCode) : error);
    } else {
        finishCompleted(taskId, result);
    }
}

void TaskManager::runAgent(const QString &id)
{
    const TaskRecord *record = mutableTask(id);
    if (!record || !m_agent) {
        finishFailed(id, QStringLiteral("Agent runtime unavailable"));
        return;
    }
    if (record->cancelRequested) {
        finishCancelled(id);
        return;
    }
    const QJsonObject input = record->input;
    m_agent->start(id, input);
}

void TaskManager::onAgentFinished(const QString &taskId, bool ok, const QJsonObject &result, const QString &error)
{
    TaskRecord *record = mutableTask(taskId);
    if (!record || isTerminalStatus(record->status))
        return;
    if (result.value(QStringLiteral("cancelled")).toBool() || record->cancelRequested) {
        record->result = result;
        finishCancelled(taskId);
    } else if (ok) {
        finishCompleted(taskId, result);
    } else {
        record->result = result;
        finishFailed(taskId, error.isEmpty() ? QStringLiteral("Agent failed") : error);
    }
}

void TaskManager::maybeEnqueueBackgroundNotification(const TaskRecord &record, const QString &status)
{
    if (record.type != QLatin1String("agent"))
        return;
    const QJsonObject &input = record.input;
    if (input.value(QStringLiteral("run_in_background")) != QJsonValue(true))
        return;
    if (input.value(QStringLiteral("awaited_by_parent")) == QJsonValue(true))
        return;
    const QString conversation = input.value(QStringLiteral("parent_conversation_id")).toString().trimmed();
    if (conversation.isEmpty())
        return;

    BackgroundAgentNotification notice;
    notice.agentId = record.id;
    notice.parentConversationId = conversation;
    notice.status = status;
    notice.description = input.value(QStringLiteral("description")).toString();
    notice.subagentType = input.value(QStringLiteral("subagent_type")).toString();
    if (status == QLatin1String("completed")) {
        QString text = record.result.value(QStringLiteral("final_text")).toString();
        if (text.isEmpty())
            text = record.result.value(QStringLiteral("content")).toString();
        // The agent engine hands its answer over as "final" alone.
        if (text.isEmpty())
            text = record.result.value(QStringLiteral("final")).toString();
        notice.summary = text.left(kCompletedSummaryLimit);
    } else if (status == QLatin1String("failed")) {
        notice.summary = record.error.left(kFailedSummaryLimit);
    }
    m_backgroundNotifications.append(notice);

    if (m_bus) {
        m_bus->publish(QStringLiteral("agent.background_task_completed"), record.id,
                       QJsonObject{
                           {QStringLiteral("agent_id"), notice.agentId},
                           {QStringLiteral("parent_conversation_id"), notice.parentConversationId},
                           {QStringLiteral("status"), notice.status},
                           {QStringLiteral("subagent_type"), notice.subagentType},
                       });
    }
}

QList<BackgroundAgentNotification> TaskManager::takeBackgroundAgentNotifications(const QString &conversationId)
{
    QList<BackgroundAgentNotification> taken;
    QList<BackgroundAgentNotification> kept;
    for (const BackgroundAgentNotification &notice : std::as_const(m_backgroundNotifications)) {
        if (conversationId.isEmpty() || notice.parentConversationId == conversationId)
            taken.append(notice);
        else
            kept.append(notice);
    }
    m_backgroundNotifications = kept;
    return taken;
}
