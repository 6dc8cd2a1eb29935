// Sub-agents of the running turn: the children its Task calls start, their
// progress repeated into the parent's stream, their shell output and their
// outcome, each fed to the Task row of the call that started it.

#include "ui/chat/chatpage.h"

#include "core/tools/toolarguments.h"
#include "ui/transcript/chattoolviewmodel.h"
#include "ui/transcript/chattranscriptview.h"

#include <QDateTime>

namespace {

// Turns JSON events about child tasks into updates of the transcript row of the Task call that
// started them. The set m_childTaskIds is the shared state: waiting events, progress events and
// taskStartStep put a child's id in and bind it to the id of its call. Shell output is accepted
// for ids in that set or for events of the active turn. A terminal progress event or
// taskResultStep then records the outcome and takes the id out again.
const QString kSeparator = QStringLiteral(" \u00B7 ");

// The text of a key, or of the fallback key when the first holds no string.
QString textOf(const QJsonObject &object, const char *key, const char *fallback = nullptr)
{
    const QJsonValue value = object.value(QLatin1String(key));
    // The type decides, not the content: an empty string under the first key is returned as it is,
    // and the fallback is read only when that key is missing or holds another type. With no string
    // under either key the result is empty.
    if (value.isString() || !fallback)
        return value.toString();
    return object.value(QLatin1String(fallback)).toString();
}

QString oneLine(const QString &text, int maxLength)
{
    return ChatPage::compactJson(QJsonValue(text), maxLength);
}

// A progress line in the interface's own words: kept as its code, said in
// the window's language whenever the row is drawn.
QJsonObject spoken(const QString &say, bool done)
{
    // The line is computed from the entry itself, so "say" and "done" have to be in it before
    // progressLine is called.
    QJsonObject entry{{QStringLiteral("say"), say}, {QStringLiteral("done"), done}};
    entry.insert(QStringLiteral("line"), ChatTranscriptView::progressLine(entry));
    return entry;
}

// What a call works on: path goes into the progress entry as its own field, detail is the text
// shown after the tool's name.
struct ToolTarget {
    QString path;
    QString detail;
};

// Picks the detail by precedence: description, then path, then the search or command keys.
// Arguments with path "a.cpp" and pattern "foo" give detail "a.cpp"; with the pattern alone, path
// stays empty and detail is "foo".
ToolTarget toolTargetFor(const QJsonObject &arguments)
{
    ToolTarget target;
    target.path = arguments.value(QStringLiteral("path")).toString();
    if (target.path.isEmpty())
        target.path = arguments.value(QStringLiteral("target_notebook")).toString();
    target.detail = arguments.value(QStringLiteral("description")).toString();
    if (target.detail.isEmpty())
        target.detail = target.path;
    // The test at the top of each round keeps a description or path found above from being
    // overwritten, and makes the first non-empty key in this order win.
    for (const char *key : {"glob_pattern", "pattern", "query", "command", "search_term"}) {
        if (!target.detail.isEmpty())
            break;
        target.detail = arguments.value(QLatin1String(key)).toString();
    }
    return target;
}

} // namespace

// Reduces the view's tool families to the few kind strings carried by progress entries. Await
// counts as shell and Delete as edit; a family not listed becomes "other".
QString ChatPage::toolKindFor(const QString &tool)
{
    switch (ChatToolView::familyOf(tool)) {
    case ChatToolView::Family::Shell:
    case ChatToolView::Family::Await:
        return QStringLiteral("shell");
    case ChatToolView::Family::Search:
        return QStringLiteral("search");
    case ChatToolView::Family::Edit:
    case ChatToolView::Family::Delete:
        return QStringLiteral("edit");
    case ChatToolView::Family::Explore:
        return QStringLiteral("explore");
    default:
        return QStringLiteral("other");
    }
}

// --- bus events ---

void ChatPage::onShellStream(const BusEvent &event)
{
    const QJsonObject &payload = event.payload;
    const QJsonValue named = payload.value(QStringLiteral("agent_task_id"));
    // A string in agent_task_id wins over the event's own task id even when it is empty, and an
    // empty one ends the method just below.
    const QString child = named.isString() ? named.toString() : event.taskId;
    if (child.isEmpty())
        return;
    // The check for an active task keeps an event without a task id from matching an empty
    // m_activeTaskId while no turn runs.
    const bool ownEvent = !m_activeTaskId.isEmpty() && event.taskId == m_activeTaskId;
    if (!m_childTaskIds.contains(child) && !ownEvent)
        return;
    const QString chunk = payload.value(QStringLiteral("chunk")).toString();
    if (ownEvent && child == m_activeTaskId) {
        // The turn's own command: the call id puts the chunk into its row.
        m_transcript->appendShellOutput(chunk, payload.value(QStringLiteral("tool_call_id")).toString());
    } else {
        // Also reached for a child not seen before, when the active turn's event names it: with
        // active task "t1", an event of "t1" whose agent_task_id is "t2" registers "t2" here, so
        // later output under its own id is accepted too.
        m_childTaskIds.insert(child);
        m_transcript->appendTaskNestedShellOutput(child, chunk);
    }
    // Reached only by accepted events, so output of unrelated tasks does not count as activity.
    m_lastActivityMs = QDateTime::currentMSecsSinceEpoch();
    showWorkingStatus();
    refreshEmptyState();
}

void ChatPage::onWaitingTool(const QJsonObject &event)
{
    // Ids and tool name are read from the call that shownCall returns, not from the raw event, so
    // a wrapped call is judged by the tool it runs.
    const QJsonObject payload = ChatToolView::shownCall(textOf(event, "tool"), event).payload;
    const QString child = textOf(payload, "child_task_id");
    const QString childConversation = textOf(payload, "child_conversation_id");
    const QString callId = textOf(payload, "tool_call_id");
    const QString tool = textOf(payload, "tool");
    // A Task call passes even without a child id; a call of another tool, or one with no tool
    // name, passes only when it names a child.
    if (tool != QLatin1String("Task") && child.isEmpty())
        return;
    if (!child.isEmpty())
        m_childTaskIds.insert(child);
    QJsonObject card = payload;
    const QString cardTool = tool.isEmpty() ? QStringLiteral("Task") : tool;
    card.insert(QStringLiteral("tool"), cardTool);
    if (!card.contains(QStringLiteral("arguments")))
        card.insert(QStringLiteral("arguments"), QJsonObject());
    appendToolCard(cardTool, card, false);
    // Comes after the card is appended, so that the call's row exists when the child is tied to
    // it.
    m_transcript->bindTaskChild(callId, child, childConversation);
    showWorkingStatus();
}

void ChatPage::onSubagentProgress(const QJsonObject &payload)
{
    const QString child = textOf(payload, "child_task_id");
    const QString parentEvent = textOf(payload, "parent_event");
    const QString parentCallId = textOf(payload, "parent_tool_call_id");
    if (child.isEmpty())
        return;
    QJsonObject arguments = payload.value(QStringLiteral("arguments")).toObject();
    const QString raw = textOf(payload, "arguments_raw");
    // Structured arguments win; the raw text is parsed only when they are missing or empty, as
    // while a call is still being streamed.
    if (arguments.isEmpty() && !raw.isEmpty())
        arguments = PartialJson::extractToolArgs(raw);
    // The child's dynamic calls are shown as the tools they run, as the turn's own.
    const ChatToolView::ShownCall shown = ChatToolView::shownCall(
        textOf(payload, "tool"),
        {{QStringLiteral("arguments"), arguments}, {QStringLiteral("data"), payload.value(QStringLiteral("data"))}});
    // Refers into shown, which therefore has to live until the end of the method. The arguments
    // are replaced as well, so that name and arguments describe the same call.
    const QString &tool = shown.name;
    arguments = shown.payload.value(QStringLiteral("arguments")).toObject();
    m_childTaskIds.insert(child);
    if (!parentCallId.isEmpty())
        m_transcript->bindTaskChild(parentCallId, child, textOf(payload, "conversation_id"));
    m_lastActivityMs = QDateTime::currentMSecsSinceEpoch();

    // An event that matches no branch, such as a planned call without a tool name, adds no line
    // but has still registered the child and refreshed the activity time.
    if ((parentEvent == QLatin1String("agent.tool_planned") || parentEvent == QLatin1String("agent.tool_partial"))
        && !tool.isEmpty()) {
        const ToolTarget target = toolTargetFor(arguments);
        QString line = tool;
        // A tool "Read" with path "a.cpp" gives the name, the separator and the path; without a
        // detail the line is the bare name.
        if (!target.detail.isEmpty())
            line += kSeparator + oneLine(target.detail, 64);
        m_transcript->appendTaskNestedProgress(child, {{QStringLiteral("line"), line},
                                         {QStringLiteral("tool"), tool},
                                         {QStringLiteral("path"), target.path},
                                         {QStringLiteral("kind"), toolKindFor(tool)},
                                         {QStringLiteral("done"), false}});
    } else if (parentEvent == QLatin1String("agent.communicate_update")) {
        // Trimmed before the test, so a step of nothing but spaces adds no line.
        const QString step = textOf(payload, "current_step", "line").trimmed();
        if (!step.isEmpty())
            m_transcript->appendTaskNestedProgress(child, {{QStringLiteral("line"), oneLine(step, 96)},
                                             {QStringLiteral("tool"), QStringLiteral("CommunicateUpdate")},
                                             {QStringLiteral("kind"), QStringLiteral("other")},
                                             {QStringLiteral("done"), false}});
    } else if (parentEvent == QLatin1String("agent.tool_finished") && !tool.isEmpty()
               && !payload.value(QStringLiteral("ui_early")).toBool()) {
        // The early result of a call is followed by its final one: one line per call.
        QString path = arguments.value(QStringLiteral("path")).toString();
        // The arguments may lack the path at this point, so the result's data is the second
        // source.
        if (path.isEmpty())
            path = payload.value(QStringLiteral("data")).toObject().value(QStringLiteral("path")).toString();
        m_transcript->appendTaskNestedProgress(child, {{QStringLiteral("line"), tool},
                                         {QStringLiteral("tool"), tool},
                                         {QStringLiteral("path"), path},
                                         {QStringLiteral("done"), true}});
    } else if (parentEvent == QLatin1String("agent.started") || parentEvent == QLatin1String("agent.iteration")) {
        m_transcript->appendTaskNestedProgress(child, spoken(QStringLiteral("working"), false));
    } else if (parentEvent == QLatin1String("agent.thinking")) {
        m_transcript->appendTaskNestedProgress(child, spoken(QStringLiteral("thinking"), false));
    } else if (parentEvent == QLatin1String("agent.shell_output")) {
        // Trimmed for this summary line only; onShellStream passes its chunks on unaltered.
        const QString text = textOf(payload, "content", "delta").trimmed();
        if (!text.isEmpty())
            m_transcript->appendTaskNestedProgress(child, {{QStringLiteral("line"), QStringLiteral("Shell") + kSeparator
                                                                          + oneLine(text, 64)},
                                             {QStringLiteral("tool"), QStringLiteral("Shell")},
                                             {QStringLiteral("kind"), QStringLiteral("shell")},
                                             {QStringLiteral("done"), false}});
    } else if (parentEvent == QLatin1String("agent.waiting_permission")) {
        QJsonObject entry = spoken(QStringLiteral("waiting_permission"), false);
        entry.insert(QStringLiteral("tool"), tool);
        entry.insert(QStringLiteral("permission"), textOf(payload, "permission"));
        entry.insert(QStringLiteral("kind"), QStringLiteral("other"));
        // Computed a second time because spoken built the line before tool and permission were in
        // the entry.
        entry.insert(QStringLiteral("line"), ChatTranscriptView::progressLine(entry));
        m_transcript->appendTaskNestedProgress(child, entry);
    } else if (parentEvent == QLatin1String("agent.completed") || parentEvent == QLatin1String("agent.failed")
               || parentEvent == QLatin1String("agent.cancelled")) {
        // Failed and cancelled share the word "stopped"; finalizeTaskChild tells them apart by its
        // flags, false and false for a failure, false and true for a cancellation.
        const bool completed = parentEvent == QLatin1String("agent.completed");
        m_transcript->appendTaskNestedProgress(
            child, spoken(completed ? QStringLiteral("finished") : QStringLiteral("stopped"), true));
        m_transcript->finalizeTaskChild(child, completed, parentEvent == QLatin1String("agent.cancelled"));
        // From here on, shell output published under the child's own id is dropped by
        // onShellStream, unless another event registers the child again.
        m_childTaskIds.remove(child);
    }
    showWorkingStatus();
}

// --- finished Task calls ---

bool ChatPage::isTaskStartCall(const QString &tool, const QJsonObject &payload) const
{
    // The call started its child and returned: in the background, or in the
    // foreground with the engine now waiting for the child. Either way the
    // row runs on until the child settles.
    const QJsonObject data = payload.value(QStringLiteral("data")).toObject();
    // Data with accepted true and task_id "t2" makes a start call; the same payload with
    // child_settled true does not, as it already carries the outcome. A missing accepted counts as
    // false.
    return tool == QLatin1String("Task") && data.value(QStringLiteral("accepted")).toBool()
           && !textOf(data, "task_id", "id").isEmpty() && !payload.value(QStringLiteral("child_settled")).toBool();
}

namespace {

struct ChildOfCall {
    QString child;
    QString callId;
    QString conversation;
};

ChildOfCall childOfCall(const QJsonObject &payload)
{
    const QJsonObject data = payload.value(QStringLiteral("data")).toObject();
    // The values must follow the field order of ChildOfCall: all three are strings, so a swap
    // would compile unnoticed. The call id sits on the payload itself, the other two in its data.
    return {textOf(data, "task_id", "id"), textOf(payload, "tool_call_id"),
            textOf(data, "child_conversation_id", "conversation_id")};
}

} // namespace

void ChatPage::taskStartStep(const QJsonObject &payload)
{
    const ChildOfCall call = childOfCall(payload);
    if (!call.child.isEmpty())
        m_childTaskIds.insert(call.child);
    // Passed as unfinished, since the child is still running when its call returns.
    appendToolCard(QStringLiteral("Task"), payload, false);
    m_transcript->bindTaskChild(call.callId, call.child, call.conversation);
    showWorkingStatus();
}

void ChatPage::taskResultStep(const QJsonObject &payload)
{
    const ChildOfCall call = childOfCall(payload);
    if (call.child.isEmpty())
        return;
    const QJsonObject data = payload.value(QStringLiteral("data")).toObject();
    // A payload without a boolean "ok" counts as a success.
    const bool ok = payload.value(QStringLiteral("ok")).toBool(true);
    // One of these keys is enough to show that the data holds the child's result. Without them the
    // row's content is left alone and only the outcome below is set.
    if (data.contains(QStringLiteral("duration_ms")) || data.contains(QStringLiteral("conversation_steps"))
        || data.contains(QStringLiteral("final_text"))) {
        QJsonObject result = payload;
        // Writes the resolved value into the copy, so the card and finalizeTaskChild agree even
        // when the payload had no "ok".
        result.insert(QStringLiteral("ok"), ok);
        m_transcript->bindTaskChild(call.callId, call.child, call.conversation);
        // The call's row finished a moment ago: the result fills it in place,
        // an unfinished card would start the row (or a second one) again.
        m_transcript->appendToolCard(QStringLiteral("Task"), result, true);
    }
    // Both spellings are accepted; any other code leaves the cancelled flag false, and success
    // depends on ok alone.
    const QString code = textOf(payload, "error_code");
    m_transcript->finalizeTaskChild(call.child, ok,
                                    code == QLatin1String("cancelled") || code == QLatin1String("canceled"));
    // Has no effect when a terminal progress event has already taken the id out.
    m_childTaskIds.remove(call.child);
}
