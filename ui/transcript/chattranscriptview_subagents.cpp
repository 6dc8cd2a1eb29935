// Sub-agent rows: a Task tool row follows its child task. Everything the row
// shows lives in the item (its payload, and the shell output streamed since
// the last turn of the event loop), so a row dropped by the virtualisation
// and built again shows the same.
#include "ui/transcript/chattranscriptview.h"

#include "core/terminal/ansitexthelper.h"
#include "ui/transcript/chattoolterminal.h"
#include "ui/transcript/chattoolviewmodel.h"
#include "ui/transcript/toolrowparts.h"

#include <QJsonArray>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>

namespace {

constexpr qsizetype kProgressCap = 36;
constexpr qsizetype kShellCap = ChatTranscriptView::kNestedShellKept;
constexpr int kLineMax = 96;
constexpr int kShellLineMax = 64;

// Keys as views: a busy child sends thousands of events, each looking up a
// dozen keys.
QLatin1StringView key(const char *text)
{
    return QLatin1StringView(text);
}

// The progress line of a shell chunk. Only the chunk's head can reach the
// line, so a long chunk is not flattened whole.
QString shellLine(const QString &chunk)
{
    QString head = chunk.left(4 * kShellLineMax);
    if (head.size() < chunk.size()) {
        head.replace(QLatin1Char('\n'), QLatin1Char(' '));
        head.replace(QLatin1Char('\r'), QLatin1Char(' '));
        head = head.simplified();
        if (head.size() > kShellLineMax)
            return head.left(kShellLineMax - 1) + QChar(0x2026);
    }
    return ChatTranscriptView::truncateOneLine(chunk, kShellLineMax);
}

bool isTaskRow(const ChatTranscriptView::Item &item)
{
    return item.kind == ChatTranscriptView::Tool && item.name.compare(QLatin1String("Task"), Qt::CaseInsensitive) == 0;
}

QString childOf(const ChatTranscriptView::Item &item)
{
    return item.payload.value(key("child_task_id")).toString();
}

// Newest first: the rows a child is working on sit near the end.
int newestTaskRow(const QList<ChatTranscriptView::Item> &items,
                  const std::function<bool(const ChatTranscriptView::Item &)> &match)
{
    for (qsizetype i = items.size() - 1; i >= 0; --i) {
        const ChatTranscriptView::Item &item = items.at(i);
        if (isTaskRow(item) && match(item))
            return int(i);
    }
    return -1;
}

} // namespace

ChatTranscriptView::Item *ChatTranscriptView::taskRowAt(int index)
{
    if (index < 0 || index >= m_items.size())
        return nullptr;
    realize(index);
    return &m_items[index];
}

ChatTranscriptView::Item *ChatTranscriptView::findRunningTaskByCallId(const QString &toolCallId)
{
    if (toolCallId.isEmpty())
        return nullptr;
    return taskRowAt(newestTaskRow(m_items, [&](const Item &item) { return item.running && item.toolCallId == toolCallId; }));
}

ChatTranscriptView::Item *ChatTranscriptView::findRunningTaskByChildId(const QString &childTaskId)
{
    if (childTaskId.isEmpty())
        return nullptr;
    int index = newestTaskRow(m_items, [&](const Item &item) {
        return childOf(item) == childTaskId && (item.running || !item.done);
    });
    if (index < 0)
        index = newestTaskRow(m_items, [](const Item &item) { return item.running && childOf(item).isEmpty(); });
    return taskRowAt(index);
}

// The call id names the row whether or not it still runs: the chat page binds
// a child again once the call finished, and that must not take another row.
// A row already bound to another child is never taken over.
void ChatTranscriptView::bindTaskChild(const QString &toolCallId, const QString &childTaskId,
                                       const QString &childConversationId)
{
    if (childTaskId.isEmpty())
        return;
    const auto free = [&](const Item &item) {
        const QString bound = childOf(item);
        return bound.isEmpty() || bound == childTaskId;
    };
    int index = toolCallId.isEmpty()
                    ? -1
                    : newestTaskRow(m_items, [&](const Item &item) { return item.toolCallId == toolCallId; });
    if (index >= 0 && !free(m_items.at(index)))
        return;
    if (index < 0)
        index = newestTaskRow(m_items, [](const Item &item) { return item.running && childOf(item).isEmpty(); });
    if (index < 0)
        index = newestTaskRow(m_items, [&](const Item &item) { return item.running && free(item); });
    Item *item = taskRowAt(index);
    if (!item)
        return;
    QJsonObject data = item->payload.value(key("data")).toObject();
    item->payload.insert(key("child_task_id"), childTaskId);
    data.insert(key("task_id"), childTaskId);
    if (!childConversationId.isEmpty()) {
        item->payload.insert(key("child_conversation_id"), childConversationId);
        data.insert(key("child_conversation_id"), childConversationId);
        data.insert(key("conversation_id"), childConversationId);
    }
    item->payload.insert(key("data"), data);
    refillTaskRow(*item, true);
}

void ChatTranscriptView::appendTaskNestedProgress(const QString &childTaskId, const QJsonObject &event)
{
    if (childTaskId.isEmpty())
        return;
    if (Item *item = findRunningTaskByChildId(childTaskId))
        addTaskProgress(*item, event);
}

void ChatTranscriptView::addTaskProgress(Item &item, const QJsonObject &event)
{
    QJsonObject entry = event;
    const QString line = event.value(key("line")).toString().trimmed();
    const QString tool = event.value(key("tool")).toString().trimmed();
    const QString path = event.value(key("path")).toString().trimmed();
    if (!line.isEmpty()) {
        entry.insert(key("line"), truncateOneLine(line, kLineMax));
    } else {
        if (tool.isEmpty() && path.isEmpty())
            return;
        QString label;
        if (path.isEmpty())
            label = tool;
        else if (tool.isEmpty())
            label = ChatToolView::displayFileName(path);
        else
            label = tool + QStringLiteral(" \u00b7 ") + ChatToolView::displayFileName(path);
        entry.insert(key("line"), truncateOneLine(label, kLineMax));
    }
    const bool done = entry.value(key("done")).toBool(false);
    const QString entryLine = entry.value(key("line")).toString();

    QJsonArray progress = item.payload.value(key("nested_progress")).toArray();
    if (!progress.isEmpty()) {
        QJsonObject last = progress.last().toObject();
        const QString lastLine = last.value(key("line")).toString();
        const QString lastTool = last.value(key("tool")).toString();
        const bool lastDone = last.value(key("done")).toBool(false);
        if (!lastDone && ((!tool.isEmpty() && tool == lastTool) || entryLine == lastLine)) {
            last.insert(key("done"), done);
            if (last.value(key("path")).toString().isEmpty() && !path.isEmpty())
                last.insert(key("path"), path);
            if (last.value(key("tool")).toString().isEmpty() && !tool.isEmpty())
                last.insert(key("tool"), tool);
            const QString kind = event.value(key("kind")).toString();
            if (last.value(key("kind")).toString().isEmpty() && !kind.isEmpty())
                last.insert(key("kind"), kind);
            progress[progress.size() - 1] = last;
            item.payload.insert(key("nested_progress"), progress);
            refillTaskRow(item, false);
            return;
        }
        if (done && !lastDone) {
            const qsizetype dot = entryLine.indexOf(QChar(0x00b7));
            const QString lead = (dot < 0 ? entryLine : entryLine.left(dot)).trimmed();
            if (lastLine.startsWith(lead)) {
                last.insert(key("done"), true);
                progress[progress.size() - 1] = last;
            }
        }
    }
    const bool repeat = done && !progress.isEmpty() && progress.last().toObject().value(key("line")).toString() == entryLine;
    if (!repeat)
        progress.append(entry);
    while (progress.size() > kProgressCap)
        progress.removeFirst();
    item.payload.insert(key("nested_progress"), progress);
    refillTaskRow(item, true);
}

void ChatTranscriptView::appendTaskNestedProgress(const QString &childTaskId, const QString &text, bool done)
{
    appendTaskNestedProgress(childTaskId,
                             QJsonObject{{key("line"), truncateOneLine(text, kLineMax)}, {key("done"), done}});
}

QString ChatTranscriptView::progressLine(const QJsonObject &entry)
{
    const QString say = entry.value(key("say")).toString();
    QString words;
    if (say == QLatin1String("working")) {
        words = tr("Working");
    } else if (say == QLatin1String("thinking")) {
        words = tr("Thinking");
    } else if (say == QLatin1String("finished")) {
        words = tr("Subagent finished");
    } else if (say == QLatin1String("stopped")) {
        words = tr("Subagent stopped");
    } else if (say == QLatin1String("waiting_permission")) {
        const QString tool = entry.value(key("tool")).toString();
        const QString permission = entry.value(key("permission")).toString();
        words = tool.isEmpty() ? tr("Waiting for permission") : tr("Waiting for permission · %1").arg(tool);
        if (!permission.isEmpty())
            words += QStringLiteral(" \u00b7 ") + permission;
    } else {
        return entry.value(key("line")).toString();
    }
    return truncateOneLine(words, kLineMax);
}

void ChatTranscriptView::appendTaskNestedShellOutput(const QString &childTaskId, const QString &chunk)
{
    if (childTaskId.isEmpty() || chunk.isEmpty())
        return;
    Item *item = findRunningTaskByChildId(childTaskId);
    if (!item)
        return;
    if (item->nestedShellTotal == 0) {
        item->nestedShell.clear();
        item->nestedShell.append(item->payload.value(key("nested_shell_output")).toString());
    }
    item->nestedShell.append(chunk);
    item->nestedShellTotal += chunk.size();
    item->nestedShellDirty = true;
    if (!item->payload.value(key("nested_shell_active")).toBool())
        item->payload.insert(key("nested_shell_active"), true);
    const QString line = shellLine(chunk);
    if (!line.isEmpty())
        addTaskProgress(*item, QJsonObject{{key("line"), QStringLiteral("Shell \u00b7 ") + line},
                                             {key("tool"), QStringLiteral("Shell")},
                                             {key("kind"), QStringLiteral("shell")},
                                             {key("done"), false}});
    refillTaskRow(*item, true);
}

void ChatTranscriptView::finalizeTaskChild(const QString &childTaskId, bool ok, bool stopped)
{
    if (childTaskId.isEmpty())
        return;
    Item *item = findRunningTaskByChildId(childTaskId);
    if (!item)
        item = taskRowAt(newestTaskRow(m_items, [&](const Item &row) { return childOf(row) == childTaskId; }));
    if (!item)
        return;
    writeBackTaskShell(*item);
    item->done = true;
    item->running = false;
    item->payload.insert(key("ok"), ok);
    QJsonObject data = item->payload.value(key("data")).toObject();
    data.insert(key("task_id"), childTaskId);
    data.insert(key("child_settled"), true);
    // Kept once set: a later failure of the same call is the stop's echo.
    if (stopped && !ok)
        data.insert(key("termination_reason"), QStringLiteral("aborted"));
    item->payload.insert(key("data"), data);
    refillTaskRow(*item, true);
}

// A busy child sends events faster than the view paints: a row's events
// change its payload at once, and its widgets follow once per turn of the
// event loop, however many events arrived.
void ChatTranscriptView::refillTaskRow(Item &item, bool scroll)
{
    if (!item.holder)
        return;
    item.taskRefillPending = true;
    m_taskRefillScrolls = m_taskRefillScrolls || scroll;
    if (!m_taskRefillTimer) {
        m_taskRefillTimer = new QTimer(this);
        m_taskRefillTimer->setSingleShot(true);
        m_taskRefillTimer->setInterval(0);
        connect(m_taskRefillTimer, &QTimer::timeout, this, &ChatTranscriptView::flushTaskRows);
    }
    if (!m_taskRefillTimer->isActive())
        m_taskRefillTimer->start();
}

void ChatTranscriptView::flushTaskRows()
{
    for (Item &item : m_items) {
        writeBackTaskShell(item);
        if (!item.holder || !item.taskRefillPending)
            continue;
        item.taskRefillPending = false;
        if (item.content)
            updateToolRow(item.content, item);
    }
    const bool scroll = m_taskRefillScrolls;
    m_taskRefillScrolls = false;
    if (scroll)
        scrollToBottomIfNeeded(false);
}

void ChatTranscriptView::writeBackTaskShell(Item &item)
{
    if (!item.nestedShellDirty)
        return;
    item.nestedShellDirty = false;
    item.payload.insert(key("nested_shell_output"), item.nestedShell.text());
}

// A result bringing its own shell output replaces the streamed one. That
// output was kept already, its cut line counting what went: cut again, the
// count would be of the kept text. The row shows it as it is, drawn afresh.
void ChatTranscriptView::adoptTaskShell(Item &item)
{
    if (item.nestedShellTotal == 0)
        return;
    item.nestedShell.clear();
    item.nestedShellTotal = 0;
    item.nestedShellDirty = false;
}

// A row that streamed holds its output in the buffer; any other shows what
// its payload holds.
QString ChatTranscriptView::nestedShellOutput(const Item &item)
{
    if (item.nestedShellTotal > 0)
        return item.nestedShell.text();
    return item.payload.value(key("nested_shell_output")).toString();
}

// The terminal counts the characters it shows: while the cut stays where it
// was, the chunks since then join it as they are, as a shell row's do,
// instead of laying out the whole kept output again. A moved cut takes from
// the terminal what left the kept end and rewrites the cut line's count.
void ChatTranscriptView::syncChildTerminal(QPlainTextEdit *terminal, const Item &item)
{
    const QVariant shownTotal = terminal->property("nestedShellTotal");
    const TextCut::Kept &kept = item.nestedShell;
    auto *ansi = qobject_cast<ChatToolTerminal *>(terminal);
    if (shownTotal.isValid() && item.nestedShellTotal > 0) {
        const qint64 fresh = item.nestedShellTotal - shownTotal.toLongLong();
        if (fresh == 0)
            return;
        const QVariant shownCut = terminal->property("nestedShellCut");
        const qsizetype cut = kept.cut();
        if (ansi && fresh > 0 && fresh < kShellCap && shownCut.isValid()) {
            const QStringView end = kept.end();
            if (shownCut.toLongLong() == cut && fresh <= end.size()) {
                ansi->appendAnsiChunk(end.right(fresh).toString());
                terminal->setProperty("nestedShellTotal", item.nestedShellTotal);
                return;
            }
            if (shownCut.toLongLong() > 0 && fresh <= end.size()
                && ansi->moveKeptEnd(cut - shownCut.toLongLong(), kept.cutLine(), kept.carried(),
                                     end.right(fresh).toString(), end.size())) {
                terminal->setProperty("nestedShellTotal", item.nestedShellTotal);
                terminal->setProperty("nestedShellCut", cut);
                return;
            }
        }
    }
    const QString text = nestedShellOutput(item);
    if (item.nestedShellTotal == 0 && shownTotal.isValid() && terminal->property("nestedShellShown").toString() == text)
        return;
    if (ansi && item.nestedShellTotal > 0 && kept.cut() > 0)
        ansi->setKeptText(kept.head(), kept.cutLine(), kept.carried(), kept.end());
    else if (ansi && item.nestedShellTotal > 0)
        ansi->setRunningText(text);
    else
        ToolRowParts::setToolTerminalText(terminal, text);
    if (!qobject_cast<ChatToolTerminal *>(terminal))
        terminal->moveCursor(QTextCursor::End);
    terminal->setProperty("nestedShellTotal", item.nestedShellTotal);
    terminal->setProperty("nestedShellCut", item.nestedShellTotal > 0 ? QVariant(item.nestedShell.cut()) : QVariant());
    terminal->setProperty("nestedShellShown", item.nestedShellTotal == 0 ? text : QString());
}

SubagentStatus::Input ChatTranscriptView::subagentInputFor(const Item &item)
{
    using SubagentStatus::Phase;
    SubagentStatus::Input in;
    const QJsonObject &payload = item.payload;
    const QJsonObject args = ChatToolView::argsOf(payload);
    const QJsonObject data = payload.value(key("data")).toObject();
    const bool ok = item.done ? payload.value(key("ok")).toBool(true) : true;

    const QString childTask = ChatToolView::childTaskOf(payload);
    const QString childConversation = ChatToolView::childConversationOf(payload);

    const QJsonArray progress = payload.value(key("nested_progress")).toArray();
    QString latest;
    if (!progress.isEmpty()) {
        const QJsonObject last = progress.last().toObject();
        latest = progressLine(last);
        if (latest.isEmpty())
            latest = last.value(key("tool")).toString();
    }
    in.hasStarted = !childConversation.isEmpty() || !progress.isEmpty();

    if (item.running) {
        in.phase = in.hasStarted ? Phase::Running : Phase::Pending;
        in.startingUp = !in.hasStarted;
        in.activity = item.done ? QString() : latest;
    } else if (!item.done) {
        in.phase = Phase::Pending;
        in.activity = latest;
    } else {
        in.phase = ok ? Phase::Succeeded : ChatToolView::wasStopped(payload) ? Phase::Cancelled : Phase::Failed;
    }

    in.summary = data.value(key("summary")).toString();
    in.toolStatus = !item.done ? QStringLiteral("running") : ok ? QStringLiteral("success") : QStringLiteral("error");
    in.terminationReason = data.value(key("termination_reason")).toString();
    if (in.terminationReason.isEmpty() && item.done)
        in.terminationReason = ok ? QStringLiteral("completed") : QStringLiteral("error");

    in.subagentType = args.value(key("subagent_type")).toString().trimmed();
    in.description = args.value(key("description")).toString().trimmed();
    in.resuming = !args.value(key("resume")).toString().trimmed().isEmpty();
    const QString model = args.value(key("model")).toString().trimmed();
    if (model.compare(QLatin1String("inherit"), Qt::CaseInsensitive) != 0)
        in.modelLabel = model;
    in.canStop = !childTask.isEmpty();
    in.hasTranscript = !childConversation.isEmpty();
    return in;
}

void ChatTranscriptView::syncSubagentActions(QWidget *row)
{
    auto *cancel = row ? row->findChild<QToolButton *>(QStringLiteral("chatToolCancel")) : nullptr;
    if (!cancel)
        return;
    cancel->setVisible(row->property("subagentCanStop").toBool() && row->property("glassHover").toBool());
}
