/*
 * Publishes the model's progress reports, summaries and messages as bus events and answers each
 * call with a small JSON receipt. One tool class serves three registered names: its event type,
 * description and schema are fixed at construction by the factory functions. The other tool does
 * more per call: it stores the current step under the conversation, looks up the parent of the
 * calling task, then publishes one event, or two when a task id is present. That lookup may have
 * to hop to the task manager's thread and wait, so it comes before the publishing.
 */
#include "core/tools/rivode/rivodemessagetools.h"

#include "core/chat/agentmodestore.h"
#include "core/events/eventbus.h"
#include "core/tasks/taskmanager.h"
#include "core/tools/rivode/rivodeparitytools.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QMetaObject>
#include <QSemaphore>
#include <QThread>

namespace {

// Shared by the SendFinalSummary and CommunicateUpdate schemas, so that the model reads the same
// wording for `final_summary` in both.
const QString kSummaryText = QStringLiteral(
    "Brief final summary of the work you have performed. When helpful, include illustrative examples of completed "
    "work.");

QJsonObject stringProperty(const QString &description)
{
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                       {QStringLiteral("description"), description}};
}

// Adds no "required" list. EventPublishTool::definition() inserts its own, while CommunicateUpdate
// goes without one and so leaves its three fields optional.
QJsonObject objectWith(const QJsonObject &properties)
{
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("object")}, {QStringLiteral("properties"), properties}};
}

} // namespace

EventPublishTool::EventPublishTool(EventBus *eventBus, QString registeredName, QString eventType,
                                   QString descriptionText, QJsonObject argumentSchema, QStringList requiredArguments)
    : m_eventBus(eventBus)
    , m_registeredName(std::move(registeredName))
    , m_eventType(std::move(eventType))
    , m_descriptionText(std::move(descriptionText))
    , m_argumentSchema(std::move(argumentSchema))
    , m_requiredArguments(std::move(requiredArguments))
{
}

ToolDefinition EventPublishTool::definition() const
{
    ToolDefinition def = simpleDef(m_registeredName, m_descriptionText, QStringLiteral("agent"), {}, {}, 30000, false);
    // With an empty schema the default from simpleDef() stays, an object without declared
    // properties, and the required list is not looked at. SendMessage takes this way; SendToUser
    // ends up with its own schema plus "required": ["message"].
    if (!m_argumentSchema.isEmpty()) {
        def.inputSchema = m_argumentSchema;
        if (!m_requiredArguments.isEmpty())
            def.inputSchema.insert(QStringLiteral("required"), QJsonArray::fromStringList(m_requiredArguments));
    }
    return def;
}

ToolResult EventPublishTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    Q_UNUSED(ctx);
    if (!m_eventBus)
        return ToolResult::fail(500, QStringLiteral("unavailable"), QStringLiteral("Event bus missing"));
    // A `task_id` that is a string is used as it stands, even an empty one. A missing one, or one
    // of another type such as the number 7, falls back to the hidden conversation id.
    const QJsonValue given = args.value(QStringLiteral("task_id"));
    const QString taskId = given.isString() ? given.toString() : RivodeParity::conversationIdOf(args);
    // The bus returns the event it made, and its sequence number goes into the receipt, so a
    // caller can match its call to the event.
    const BusEvent event = m_eventBus->publish(m_eventType, taskId, args);
    return ToolResult::success(QJsonObject{{QStringLiteral("seq"), event.seq},
                                           {QStringLiteral("type"), m_eventType},
                                           {QStringLiteral("accepted"), true}});
}

std::unique_ptr<EventPublishTool> makeSendFinalSummaryTool(EventBus *eventBus)
{
    return std::make_unique<EventPublishTool>(
        eventBus, QStringLiteral("SendFinalSummary"), QStringLiteral("agent.final_summary"),
        QStringLiteral("Send a final summary of the work you have performed. Call this tool ONCE as your FINAL tool "
                       "call before your final response. If your final response will be ~3 sentences or fewer, you "
                       "may skip this tool call.\n\nGood summaries are concise, low-fluff, results-oriented, and "
                       "'show, don't tell'. Stay high level. Do not invent tool call IDs, diffs, or work that did not "
                       "happen."),
        objectWith({{QStringLiteral("final_summary"), stringProperty(kSummaryText)}}),
        QStringList{QStringLiteral("final_summary")});
}

std::unique_ptr<EventPublishTool> makeSendToUserTool(EventBus *eventBus)
{
    return std::make_unique<EventPublishTool>(
        eventBus, QStringLiteral("SendToUser"), QStringLiteral("agent.send_to_user"),
        QStringLiteral("Display a message directly to the user. Use this for progress updates, partial results, or "
                       "content the user must see exactly as written before the task finishes."),
        objectWith({{QStringLiteral("message"),
                     stringProperty(QStringLiteral("The content to display to the user, exactly as written."))}}),
        QStringList{QStringLiteral("message")});
}

// Passes neither schema nor required list, so the tool lists without declared arguments, and
// whatever the model sends becomes the payload unchecked by this class.
std::unique_ptr<EventPublishTool> makeSendMessageTool(EventBus *eventBus)
{
    return std::make_unique<EventPublishTool>(
        eventBus, QStringLiteral("SendMessage"), QStringLiteral("agent.send_message"),
        QStringLiteral("Send a structured message to another agent via EventBus. Ordinary assistant text in this chat "
                       "is already visible to the user; do not treat this as the only user-facing channel."));
}

CommunicateUpdateTool::CommunicateUpdateTool(EventBus *eventBus, TaskManager *taskManager)
    : m_eventBus(eventBus)
    , m_taskManager(taskManager)
{
}

ToolDefinition CommunicateUpdateTool::definition() const
{
    ToolDefinition def = simpleDef(
        QStringLiteral("CommunicateUpdate"),
        QStringLiteral("Record a concise (6 words or less), user-friendly update of the major step or phase you are "
                       "working on for the parent timeline. Update when the subtask changes. ALWAYS use in parallel "
                       "with at least one other tool. ALWAYS start the update with a descriptive verb."),
        QStringLiteral("agent"), {}, {}, 30000, false);
    def.inputSchema = objectWith(
        {{QStringLiteral("current_step"), stringProperty(QStringLiteral("Current step of the work in progress."))},
         {QStringLiteral("final_summary"), stringProperty(kSummaryText)},
         {QStringLiteral("completed_subtitle"),
          stringProperty(QStringLiteral("Short subtitle shown when the step completes."))}});
    return def;
}

// Runs the lookup directly when already on the manager's thread, otherwise posts it there and
// waits on a semaphore. An unknown task, an input without `parent_task_id`, a time-out and a
// cancellation all give the same empty string, which execute() treats as "no parent known".
QString CommunicateUpdateTool::parentTaskId(TaskManager *taskManager, const QString &taskId,
                                            const ToolExecutionContext &ctx, int waitMs)
{
    if (!taskManager || taskId.isEmpty())
        return QString();
    const auto lookup = [taskManager, taskId] {
        const TaskActionResult found = taskManager->getTask(taskId);
        return found.ok ? found.task.input.value(QStringLiteral("parent_task_id")).toString().trimmed() : QString();
    };
    // On the manager's own thread a posted lookup could not run while this function blocks the
    // thread's event loop, so the wait would end without an answer.
    if (QThread::currentThread() == taskManager->thread())
        return lookup();
    // The task table belongs to the manager's thread. The wait is bounded and
    // gives way to cancellation: a busy or stopping GUI thread costs the
    // parent link of one progress event, never a hung tool thread.
    struct Answer {
        // `parent` is written before the release and read after a successful acquire, so the
        // semaphore also orders the access of the two threads.
        QSemaphore done;
        QString parent;
    };
    // Shared because the waiter may give up while the lookup is still queued. The lambda's own
    // copy keeps the semaphore and the string alive for a late run; `lookup` holds the task id by
    // value for the same reason.
    const auto answer = std::make_shared<Answer>();
    // The manager is the context object, so Qt drops the queued call if the manager is destroyed
    // first. The semaphore is then not released, and the deadline or a cancellation ends the wait.
    QMetaObject::invokeMethod(
        taskManager,
        [answer, lookup] {
            answer->parent = lookup();
            answer->done.release();
        },
        Qt::QueuedConnection);
    const QDeadlineTimer deadline(waitMs);
    // Waits in slices of 50 ms, checking for time-out and cancellation after each empty slice. A
    // `waitMs` of 10000 can thus end at about 10050 ms, and a `waitMs` of 0 still grants one
    // slice.
    while (!answer->done.tryAcquire(1, 50)) {
        if (deadline.hasExpired() || ctx.isCancelled())
            return QString();
    }
    return answer->parent;
}

ToolResult CommunicateUpdateTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    const QString step = args.value(QStringLiteral("current_step")).toString().trimmed();
    QString conversation = ctx.conversationId.trimmed();
    if (conversation.isEmpty())
        conversation = RivodeParity::conversationIdOf(args);
    // An empty step never clears the one recorded.
    if (!step.isEmpty() && !conversation.isEmpty())
        AgentModeStore::instance()->setCurrentStep(conversation, step);

    const QString taskId = args.value(QStringLiteral("_task_id")).toString().trimmed();
    // Without a `_task_id` this returns at once, so a call from a main conversation does not wait
    // for the manager's thread.
    const QString parent = parentTaskId(m_taskManager, taskId, ctx);
    if (m_eventBus) {
        m_eventBus->publish(QStringLiteral("agent.communicate_update"), taskId.isEmpty() ? conversation : taskId,
                            args);
        // Example: task "t2" with parent "t1" publishes the update under "t2", then the progress
        // under "t1" with `child_task_id` "t2". With no parent known, the progress event goes
        // under "t2" as well.
        if (!taskId.isEmpty()) {
            // Works on a copy, and the inserted keys replace arguments of the same name, so a
            // model cannot set `child_task_id` or `tool` itself.
            QJsonObject progress = args;
            progress.insert(QStringLiteral("child_task_id"), taskId);
            progress.insert(QStringLiteral("parent_event"), QStringLiteral("agent.communicate_update"));
            progress.insert(QStringLiteral("tool"), QStringLiteral("CommunicateUpdate"));
            progress.insert(QStringLiteral("conversation_id"), conversation);
            if (!step.isEmpty())
                progress.insert(QStringLiteral("line"), step);
            m_eventBus->publish(QStringLiteral("agent.subagent_progress"), parent.isEmpty() ? taskId : parent,
                                progress);
        }
    }
    // Carries the trimmed step and the conversation id that was settled on, whereas the events
    // hold the step argument as it was sent.
    return ToolResult::success(QJsonObject{{QStringLiteral("current_step"), step},
                                           {QStringLiteral("recorded"), true},
                                           {QStringLiteral("conversation_id"), conversation}});
}
