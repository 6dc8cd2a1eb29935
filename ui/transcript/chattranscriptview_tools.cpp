// Tool rows of the transcript: one collapsible row per tool call (or per
// cluster of like calls), made, updated, finished, clustered and hidden by
// the tool events; expanding, the chevron and the live shell output.
#include "ui/transcript/chattranscriptview.h"

#include "core/terminal/ansitexthelper.h"
#include "ui/theme/brandpalette.h"
#include "ui/transcript/chattoolterminal.h"
#include "ui/transcript/chattoolviewmodel.h"
#include "ui/transcript/lineslabel.h"
#include "ui/transcript/toolrowparts.h"

#include <QAbstractTextDocumentLayout>
#include <QDateTime>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPropertyAnimation>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSet>
#include <QStyle>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <algorithm>
#include <functional>

namespace {

using namespace ToolRowParts;

// The largest size Qt allows a widget. Setting it as the maximum height lifts a limit an animation
// has left behind.
constexpr int kUnlimited = 16777215;

// These object names are also how syncGlassChevron tells a tool row from a thinking row, so a row
// carrying another name gets no chevron update.
const QString kToolRow = QStringLiteral("chatToolRow");
const QString kThinkRow = QStringLiteral("chatThinkRow");





// Draws on a transparent 16 by 16 pixmap with a round-capped outline pen in the given colour. The
// callback gets a 13 pixel box inset by 1.5, so a 1.5 wide stroke along its edge still fits the
// pixmap; it may replace the pen and brush, as iconStop does.
QIcon tintedActionIcon(const QColor &colour, const std::function<void(QPainter &, const QRectF &)> &draw)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    draw(painter, QRectF(1.5, 1.5, 13, 13));
    // The painter has to let go of the pixmap before the icon takes it.
    painter.end();
    return QIcon(pixmap);
}

// Returns the drawing step for tintedActionIcon. The points are fractions of the box: in its 13
// pixel box the open chevron runs from (4.36, 6.18) down to (8, 10.6) and up to (11.64, 6.18); the
// closed one swaps the axes and points right.
std::function<void(QPainter &, const QRectF &)> iconChevron(bool expanded)
{
    return [expanded](QPainter &painter, const QRectF &r) {
        QPainterPath path;
        const qreal x = r.x(), y = r.y(), w = r.width(), h = r.height();
        if (expanded) {
            path.moveTo(x + 0.22 * w, y + 0.36 * h);
            path.lineTo(x + 0.5 * w, y + 0.7 * h);
            path.lineTo(x + 0.78 * w, y + 0.36 * h);
        } else {
            path.moveTo(x + 0.36 * w, y + 0.22 * h);
            path.lineTo(x + 0.7 * w, y + 0.5 * h);
            path.lineTo(x + 0.36 * w, y + 0.78 * h);
        }
        painter.drawPath(path);
    };
}

// A filled square instead of an outline, so the callback drops the pen and sets a brush. In the 13
// pixel box the side is 0.42 * 13 = 5.46, centred on (8, 8).
QIcon iconStop(const QColor &colour)
{
    return tintedActionIcon(colour, [colour](QPainter &painter, const QRectF &r) {
        const qreal side = 0.42 * r.width();
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawRoundedRect(QRectF(r.center().x() - side / 2, r.center().y() - side / 2, side, side), 1.2, 1.2);
    });
}




// Arguments that are missing, an empty object or blank text.
bool argsMissingIn(const QJsonObject &payload)
{
    return ChatToolView::argumentsMissing(payload);
}

// An in-progress payload laid over the kept one: the sub-agent keys stay as
// the sub-agent operations left them, arguments are merged key by key.
QJsonObject mergeProgress(const QJsonObject &kept, const QJsonObject &incoming)
{
    // Built once on the first call and shared by the later ones, since progress events come often.
    static const QSet<QString> subagentKeys{key("nested_progress"), key("child_task_id"), key("child_conversation_id"),
                                            key("nested_shell_output"), key("nested_shell_active")};
    QJsonObject merged = kept;
    for (auto it = incoming.begin(); it != incoming.end(); ++it) {
        // The incoming value is dropped even when the kept payload has no such key yet: these keys
        // do not enter through a progress event.
        if (subagentKeys.contains(it.key()))
            continue;
        // Kept {path: a} and incoming {limit: 5} give both keys; a key present in both takes the
        // incoming value. An incoming value that is no object reads as an empty one and adds
        // nothing to the kept arguments.
        if (it.key() == QLatin1String("arguments")) {
            QJsonObject args = merged.value(it.key()).toObject();
            const QJsonObject more = it.value().toObject();
            for (auto a = more.begin(); a != more.end(); ++a)
                args.insert(a.key(), a.value());
            merged.insert(it.key(), args);
            continue;
        }
        // Every other key is replaced whole, so a nested object such as data is not merged but
        // swapped for the newer one.
        merged.insert(it.key(), it.value());
    }
    return merged;
}

} // namespace

void applyChevronIcon(QToolButton *button, bool expanded)
{
    // Callers pass the result of a lookup by name, which may find no button.
    if (!button)
        return;
    // A picture alone: a screen reader reads what a press does.
    button->setAccessibleName(expanded ? QCoreApplication::translate("ChatTranscriptView", "Collapse")
                                       : QCoreApplication::translate("ChatTranscriptView", "Expand"));
    // Running rows refill on every event: the chevron is painted again only
    // when its state or colour changed.
    const QColor colour = BrandPalette::current().textMuted;
    // State and colour together form the mark, for instance "#ff808080v" for an open grey chevron.
    // It is stored on the button itself, so a theme change or a toggle gives a different mark and
    // forces one repaint.
    const QString painted = colour.name(QColor::HexArgb) + (expanded ? QLatin1Char('v') : QLatin1Char('>'));
    if (button->property("chevronPainted").toString() == painted)
        return;
    button->setProperty("chevronPainted", painted);
    button->setIcon(tintedActionIcon(colour, iconChevron(expanded)));
    button->setIconSize(QSize(10, 10));
    button->setText(QString());
}

// ---- family forwarders and text helpers ----

bool ChatTranscriptView::isGrepTool(const QString &name) { return ChatToolView::isGrepTool(name); }
bool ChatTranscriptView::isSearchTool(const QString &name) { return ChatToolView::isSearchTool(name); }
bool ChatTranscriptView::isReadTool(const QString &name) { return ChatToolView::isReadTool(name); }
bool ChatTranscriptView::isExploreTool(const QString &name) { return ChatToolView::isExploreTool(name); }
bool ChatTranscriptView::isWriteTool(const QString &name) { return ChatToolView::isWriteTool(name); }
bool ChatTranscriptView::isEditTool(const QString &name) { return ChatToolView::isEditTool(name); }
bool ChatTranscriptView::isDeleteTool(const QString &name) { return ChatToolView::isDeleteTool(name); }
bool ChatTranscriptView::sameToolFamily(const QString &a, const QString &b) { return ChatToolView::sameToolFamily(a, b); }

QString ChatTranscriptView::toolVerb(const QString &name, bool running)
{
    return ChatToolView::toolVerb(name, running);
}

// Waiting for approval takes precedence over the usual verb, but only while the row runs and its
// own call id is in m_awaitingApproval. setAwaitingApproval refills the row after changing that
// set.
QString ChatTranscriptView::clusteredVerb(const Item &item) const
{
    if (item.running && !item.done && !item.toolCallId.isEmpty() && m_awaitingApproval.contains(item.toolCallId))
        return tr("Waiting for approval");
    return ChatToolView::clusteredVerb(item.name, item.payload, item.clusterPayloads, item.done, item.running);
}

QString ChatTranscriptView::toolHeadline(const QString &name, const QJsonObject &payload, bool done)
{
    return ChatToolView::objectLabel(name, payload, done);
}

int ChatTranscriptView::searchFileCount(const QJsonObject &payload)
{
    return ChatToolView::searchFileCount(payload);
}

// Folds line breaks and runs of whitespace into single spaces before measuring, so the limit
// counts what is shown. The ellipsis is part of the limit: 12 characters with a max of 10 become 9
// plus the ellipsis. With a max of 0, text that is not empty becomes the ellipsis alone.
QString ChatTranscriptView::truncateOneLine(const QString &text, int max)
{
    QString one = text;
    one.replace(QLatin1Char('\n'), QLatin1Char(' '));
    one.replace(QLatin1Char('\r'), QLatin1Char(' '));
    one = one.simplified();
    if (one.size() <= max)
        return one;
    return one.left(qMax(0, max - 1)) + QChar(0x2026);
}

// QJsonDocument takes only objects and arrays, so plain values are written out by hand. Numbers
// use the shortest form that reads back as the same double; null and undefined end as an empty
// string.
QString ChatTranscriptView::compactJson(const QJsonValue &value, int max)
{
    QString text;
    if (value.isObject())
        text = QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    else if (value.isArray())
        text = QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    else if (value.isBool())
        text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    else if (value.isDouble())
        text = QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    else
        text = value.toString();
    return truncateOneLine(text, max);
}

// Finds the newest row or cluster member with this call id and returns a copy of its kept payload,
// turning to the passed payload for arguments. Without an id or a match the passed payload comes
// back as it is. The items themselves stay unchanged.
QJsonObject ChatTranscriptView::mergedToolPayload(const QString &toolCallId, const QJsonObject &payload) const
{
    if (toolCallId.isEmpty())
        return payload;
    for (qsizetype i = m_items.size() - 1; i >= 0; --i) {
        const Item &item = m_items.at(i);
        if (item.kind != Tool)
            continue;
        if (item.toolCallId == toolCallId) {
            QJsonObject merged = item.payload;
            // While the flag is set, the sub-agent's shell text is taken from the item rather than
            // from its payload, so it is laid into this copy.
            if (item.nestedShellDirty)
                merged.insert(key("nested_shell_output"), nestedShellOutput(item));
            ChatToolView::copyArgsIfMissing(&merged, payload);
            return merged.isEmpty() ? payload : merged;
        }
        for (const QJsonObject &member : item.clusterPayloads) {
            if (member.value(key("tool_call_id")).toString() != toolCallId)
                continue;
            QJsonObject merged = member;
            ChatToolView::copyArgsIfMissing(&merged, payload);
            // The row's own payload comes last as a source of arguments, after the member's and
            // the caller's.
            ChatToolView::copyArgsIfMissing(&merged, item.payload);
            return merged;
        }
    }
    return payload;
}

// ---- rows from tool events ----

void ChatTranscriptView::appendToolCard(const QString &calledTool, const QJsonObject &calledPayload, bool finished)
{
    // The name and payload used from here on are references into this object, so it must live to
    // the end of the method. They can differ from the arguments the method was called with.
    const ChatToolView::ShownCall shown = ChatToolView::shownCall(calledTool, calledPayload);
    const QString &tool = shown.name;
    const QJsonObject &payload = shown.payload;
    hideAgentStatus();
    finishThinking();
    const QString callId = payload.value(key("tool_call_id")).toString();
    const QString errorCode = payload.value(key("error_code")).toString();
    if (finished) {
        // The call now waits for the user's answer: its row stays running.
        if (errorCode == QLatin1String("permission_requires_ask"))
            finished = false;
        // This is checked before the permission case leaves the branch, so a hidden result removes
        // its row even when its error code asks for permission.
        if (ChatToolView::isHiddenResult(payload)) {
            hideClientHiddenToolCall(callId, tool);
            return;
        }
        if (finished) {
            // Three outcomes in order: the call's row is finished, the result joins the last row's
            // cluster, or a new row is made that is done from the start. The last two serve
            // results whose start made no row.
            const int index = findToolIndex(tool, callId, true);
            if (index >= 0)
                finishToolRow(index, tool, callId, payload);
            else if (!tryClusterTool(tool, payload, true))
                appendToolRow(tool, callId, payload, true);
            return;
        }
    }

    int index = -1;
    if (!callId.isEmpty())
        index = findToolIndex(tool, callId, false);
    // The id matched no row, so the newest running row of the same tool is tried. This is how a
    // row begun under a provisional id, or with none, is found again.
    if (index < 0 && !tool.isEmpty()) {
        for (qsizetype i = m_items.size() - 1; i >= 0; --i) {
            const Item &item = m_items.at(i);
            if (item.kind != Tool || !item.running || item.done
                || item.name.compare(tool, Qt::CaseInsensitive) != 0)
                continue;
            // A row with id "stream_0" is taken over by "call_7", and updateToolRowInPlace then
            // gives it that id. Two different ids without the prefix do not match, so parallel
            // calls "a" and "b" of one tool are kept apart.
            if (callId.isEmpty() || item.toolCallId.isEmpty() || item.toolCallId == callId
                || item.toolCallId.startsWith(QLatin1String("stream_")) || callId.startsWith(QLatin1String("stream_"))) {
                index = int(i);
                break;
            }
        }
    }
    if (index >= 0) {
        updateToolRowInPlace(index, tool, callId, payload);
        return;
    }
    if (!tryClusterTool(tool, payload, false))
        appendToolRow(tool, callId, payload, false);
}

// Merges the result with what the row learned while running, then ends either the row or, in a
// cluster, one member of it. A result often brings less than the row already knows, so arguments
// and sub-agent keys are carried over where the result lacks them.
void ChatTranscriptView::finishToolRow(int index, const QString &tool, const QString &callId, const QJsonObject &payload)
{
    realize(index);
    Item &item = m_items[index];
    // Has to come before the loop below, which carries nested_shell_output over from item.payload.
    writeBackTaskShell(item);
    QJsonObject merged = payload;
    if (argsMissingIn(merged) && !argsMissingIn(item.payload))
        merged.insert(key("arguments"), item.payload.value(key("arguments")));
    // Only absent keys are carried over: a value the result brings itself, even an empty one, wins
    // over the kept one.
    for (const char *name : {"nested_progress", "child_task_id", "nested_shell_output", "child_conversation_id"}) {
        if (!merged.contains(key(name)) && item.payload.contains(key(name)))
            merged.insert(key(name), item.payload.value(key(name)));
    }
    const QJsonObject data = merged.value(key("data")).toObject();
    const QJsonValue childValue = data.value(key("child_conversation_id"));
    // A string child_conversation_id in data is taken first, otherwise conversation_id. With data
    // {conversation_id: "c9"} and nothing at the top level, the merged payload gets
    // child_conversation_id "c9"; an id already at the top level stays.
    const QString childConv = childValue.isString() ? childValue.toString() : data.value(key("conversation_id")).toString();
    if (!childConv.isEmpty() && merged.value(key("child_conversation_id")).toString().isEmpty())
        merged.insert(key("child_conversation_id"), childConv);

    if (item.clusterPayloads.isEmpty()) {
        item.payload = merged;
        item.done = true;
        item.running = false;
        // Asks the result rather than the merged payload: text carried over from the item is
        // already its own and needs no adopting.
        if (payload.contains(key("nested_shell_output")))
            adoptTaskShell(item);
    } else {
        // The loop has no early exit, because after the matching member is replaced the rest must
        // still be looked at to learn whether one of them runs. A result without an id goes to the
        // first member.
        bool matched = false;
        bool othersRunning = false;
        for (QJsonObject &member : item.clusterPayloads) {
            if (!matched && (callId.isEmpty() || member.value(key("tool_call_id")).toString() == callId)) {
                QJsonObject replaced = merged;
                if (argsMissingIn(replaced) && !argsMissingIn(member))
                    replaced.insert(key("arguments"), member.value(key("arguments")));
                // This mark lives only in cluster members and records each call's own end, as the
                // item's flags speak for the whole row.
                replaced.insert(key("_done"), true);
                member = replaced;
                matched = true;
            } else if (!member.value(key("_done")).toBool()) {
                othersRunning = true;
            }
        }
        // The row ends with its last member: with two of three calls finished it still counts as
        // running.
        item.done = !othersRunning;
        item.running = othersRunning;
    }
    if (!tool.isEmpty())
        item.name = tool;
    if (item.content)
        updateToolRow(item.content, item);
    scrollToBottomIfNeeded(false);
}

// Keeps the set of call ids that wait for the user's answer and refills the row concerned, as
// clusteredVerb reads that set. Withdrawing an id that was not waiting changes nothing and ends
// early.
void ChatTranscriptView::setAwaitingApproval(const QString &toolCallId, bool awaiting)
{
    if (toolCallId.isEmpty())
        return;
    if (awaiting)
        m_awaitingApproval.insert(toolCallId);
    else if (!m_awaitingApproval.remove(toolCallId))
        return;
    syncWaitingMotion();
    // The id may belong to a row or to a member of its cluster; a call without a row still keeps
    // its entry in the set.
    const int index = findToolIndex(QString(), toolCallId, false);
    if (index < 0)
        return;
    const Item &item = m_items.at(index);
    if (item.content)
        updateToolRow(item.content, item);
}

// Takes an in-progress event into an existing row. An id that differs from the row's is first
// looked for among the cluster members; if none has it, the event is taken as the row's own call
// coming under a new id.
void ChatTranscriptView::updateToolRowInPlace(int index, const QString &tool, const QString &callId,
                                              const QJsonObject &payload)
{
    realize(index);
    Item &item = m_items[index];
    // A call clustered into the row: its own payload takes the update.
    if (!callId.isEmpty() && item.toolCallId != callId) {
        for (QJsonObject &member : item.clusterPayloads) {
            if (member.value(key("tool_call_id")).toString() != callId)
                continue;
            // A member that has ended takes the news without running again; a member still open
            // also puts the row back to running.
            if (member.value(key("_done")).toBool()) {
                member = mergeProgress(member, payload);
            } else {
                member = mergeProgress(member, payload);
                item.running = true;
                item.done = false;
            }
            if (item.content)
                updateToolRow(item.content, item);
            scrollToBottomIfNeeded(false);
            return;
        }
    }
    QJsonObject merged = mergeProgress(item.payload, payload);
    if (!tool.isEmpty()) {
        item.name = tool;
        merged.insert(key("tool"), tool);
    }
    if (!callId.isEmpty()) {
        // This is where a provisional id gives way to the one the later events use; without it,
        // the result would not find its row by id.
        item.toolCallId = callId;
        merged.insert(key("tool_call_id"), callId);
    }
    item.payload = merged;
    // A late in-progress event of a finished call (a sub-agent's result step,
    // a partial that lost the race) is news about that call, not a new run.
    const bool reopen = item.running || !item.done;
    // False only for a row that is done and not running. Such a row takes the new payload, but its
    // flags, start time and motion stay as they are.
    if (reopen) {
        item.done = false;
        item.running = true;
        // The start time is set once. Later events leave it alone, else the elapsed time would
        // begin anew with each of them.
        if (item.startedAtMs < 1)
            item.startedAtMs = nowMs();
    }
    if (item.content)
        updateToolRow(item.content, item);
    if (reopen)
        startBusyMotion();
    scrollToBottomIfNeeded(false);
}

// Adds a row of its own for one call, running or already ended. Callers first look for an existing
// row and try to cluster, as this method checks for neither.
void ChatTranscriptView::appendToolRow(const QString &tool, const QString &callId, const QJsonObject &payload,
                                       bool finished)
{
    Item &item = appendHolderItem(Tool);
    // All fields are set before realizeAppended, so that a row built there finds them complete.
    item.name = tool;
    item.toolCallId = callId;
    item.payload = payload;
    item.done = finished;
    item.running = !finished;
    // Zero means no known start: the row was made from a result, so no running time can be told.
    item.startedAtMs = finished ? 0 : nowMs();
    realizeAppended(int(m_items.size()) - 1);
    if (!finished)
        startBusyMotion();
    scrollToBottomIfNeeded(false);
}

// Searches from the newest item back and returns -1 when nothing fits. With an id only the id
// counts, in rows and in cluster members, and tool and runningOnly have no effect. Without an id
// it finds the newest running row of that tool, or of any tool if the name is empty.
int ChatTranscriptView::findToolIndex(const QString &tool, const QString &toolCallId, bool runningOnly) const
{
    // A call id names one call of a turn: a model may name a later turn's
    // call as it named an earlier one, whose row has ended.
    bool earlierTurn = false;
    for (qsizetype i = m_items.size() - 1; i >= 0; --i) {
        const Item &item = m_items.at(i);
        // Turns true once the walk back passes a user message; the rows met after that belong to
        // earlier turns.
        earlierTurn = earlierTurn || item.kind == User;
        if (item.kind != Tool)
            continue;
        if (!toolCallId.isEmpty()) {
            // With a finished "call_1" row, then a user message, a new "call_1" finds nothing here
            // and gets a row of its own. A row of an earlier turn that is not done can still be
            // found.
            if (earlierTurn && item.done)
                continue;
            if (item.toolCallId == toolCallId)
                return int(i);
            for (const QJsonObject &member : item.clusterPayloads) {
                if (member.value(key("tool_call_id")).toString() == toolCallId)
                    return int(i);
            }
            continue;
        }
        // Without an id there is nothing to tell an ended row by, so the search gives up at the
        // first tool row it meets.
        if (!runningOnly)
            return -1;
        if (item.running && (tool.isEmpty() || item.name.compare(tool, Qt::CaseInsensitive) == 0))
            return int(i);
    }
    return -1;
}

// Adds the call to the last row if that row is of the same tool family, and returns false when the
// caller must make a row. Only explore and search tools cluster. Any other item in between, such
// as a user message, ends the cluster, as only the last item is looked at.
bool ChatTranscriptView::tryClusterTool(const QString &tool, const QJsonObject &payload, bool finished)
{
    if (!(ChatToolView::isExploreTool(tool) || ChatToolView::isSearchTool(tool)) || ChatToolView::isEditTool(tool)
        || ChatToolView::isDeleteTool(tool))
        return false;
    if (m_items.isEmpty() || m_items.constLast().kind != Tool || !ChatToolView::sameToolFamily(m_items.constLast().name, tool))
        return false;
    const QString callId = payload.value(key("tool_call_id")).toString();
    if (!callId.isEmpty() && callId == m_items.constLast().toolCallId)
        return false;
    // A result whose call already has a row belongs to that row; adding it here would show the
    // call twice.
    if (finished && findToolIndex(tool, callId, true) != -1)
        return false;
    const int index = int(m_items.size() - 1);
    Item &item = m_items[index];
    // The second call turns a plain row into a cluster: the row's own payload becomes the first
    // member with its present state. An empty list therefore means a row of one call, which other
    // methods test for.
    if (item.clusterPayloads.isEmpty()) {
        QJsonObject first = item.payload;
        first.insert(key("_done"), item.done);
        item.clusterPayloads.append(first);
    }
    QJsonObject next = payload;
    next.insert(key("_done"), finished);
    item.clusterPayloads.append(next);
    // A finished first call joined by a running second one gives members marked done and not done,
    // and the row goes back to running.
    item.running = item.running || !finished;
    item.done = item.done && finished;
    realize(index);
    if (m_items.at(index).content)
        updateToolRow(m_items.at(index).content, m_items.at(index));
    scrollToBottomIfNeeded(false);
    return true;
}

// Takes a call out of the transcript by its id, or, when no id is given or no row has it, removes
// the newest unfinished row of that tool name. From a cluster only the one member goes.
void ChatTranscriptView::hideClientHiddenToolCall(const QString &toolCallId, const QString &toolName)
{
    if (!toolCallId.isEmpty()) {
        const int index = findToolIndex(QString(), toolCallId, true);
        if (index >= 0) {
            Item &item = m_items[index];
            // In a cluster only that call goes; the row keeps the others.
            if (item.clusterPayloads.size() > 1) {
                qsizetype at = -1;
                for (qsizetype k = 0; k < item.clusterPayloads.size(); ++k) {
                    if (item.clusterPayloads.at(k).value(key("tool_call_id")).toString() == toolCallId) {
                        at = k;
                        break;
                    }
                }
                // The row's id stands for the first call of the cluster, so the first member is
                // meant even if its payload carries no id.
                if (at < 0 && item.toolCallId == toolCallId)
                    at = 0;
                if (at >= 0) {
                    item.clusterPayloads.removeAt(at);
                    // The row took its name, id and payload from the member just removed, so the
                    // next one takes over that part. There is a next one, since the cluster had at
                    // least two members.
                    if (at == 0 || item.toolCallId == toolCallId) {
                        QJsonObject first = item.clusterPayloads.constFirst();
                        first.remove(key("_done"));
                        item.payload = first;
                        item.toolCallId = first.value(key("tool_call_id")).toString();
                        const QString name = first.value(key("tool")).toString();
                        if (!name.isEmpty())
                            item.name = name;
                    }
                    // The removed call may have been the last one running, so the state is worked
                    // out again from those left. This must precede the step below, which strips
                    // the marks it reads.
                    bool running = false;
                    for (const QJsonObject &member : std::as_const(item.clusterPayloads))
                        running = running || !member.value(key("_done")).toBool();
                    // A cluster of one becomes a plain row again: its payload moves to the item
                    // without the mark, and the empty list tells the other methods so.
                    if (item.clusterPayloads.size() == 1) {
                        item.payload = item.clusterPayloads.constFirst();
                        item.payload.remove(key("_done"));
                        item.clusterPayloads.clear();
                    }
                    item.running = running;
                    item.done = !running;
                    realize(index);
                    if (m_items.at(index).content)
                        updateToolRow(m_items.at(index).content, m_items.at(index));
                    return;
                }
            }
            // The row held nothing but this call, so the whole item goes.
            removeItemAt(index);
            return;
        }
    }
    if (toolName.isEmpty())
        return;
    for (qsizetype i = m_items.size() - 1; i >= 0; --i) {
        const Item &item = m_items.at(i);
        if (item.kind == Tool && !item.done && item.name.compare(toolName, Qt::CaseInsensitive) == 0) {
            removeItemAt(int(i));
            return;
        }
    }
}

// ---- the row widget ----

QWidget *ChatTranscriptView::makeToolRow(const Item &item, bool fill)
{
    // Builds the skeleton once, with the optional parts hidden. Later updates find each part by
    // its object name, so renaming one here without its lookups leaves those lookups with null.
    auto *row = new QFrame(buildParent(m_column));
    row->setObjectName(kToolRow);
    row->setAttribute(Qt::WA_StyledBackground);
    row->setAttribute(Qt::WA_Hover);
    auto *rowLayout = new QVBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(0);

    auto *header = new QWidget(row);
    header->setObjectName(QStringLiteral("chatToolHeader"));
    header->setAttribute(Qt::WA_Hover);
    auto *head = new QHBoxLayout(header);
    head->setContentsMargins(0, 0, 0, 0);
    head->setSpacing(4);

    auto *chevron = new QToolButton(header);
    chevron->setObjectName(QStringLiteral("chatToolChevron"));
    chevron->setAutoRaise(true);
    // Keeps a click on the chevron from moving keyboard focus, for example out of a text field.
    chevron->setFocusPolicy(Qt::NoFocus);
    chevron->setCursor(Qt::PointingHandCursor);
    applyChevronIcon(chevron, false);
    // Made transparent rather than hidden: a hidden widget would give up its place in the layout,
    // and the header would shift whenever hovering brings the chevron back.
    setWidgetOpacity(chevron, 0.0);
    head->addWidget(chevron, 0, Qt::AlignVCenter);

    auto *dot = new QWidget(header);
    dot->setObjectName(QStringLiteral("chatSubagentDot"));
    dot->setFixedSize(8, 8);
    dot->setAttribute(Qt::WA_StyledBackground);
    dot->hide();
    head->addWidget(dot, 0, Qt::AlignVCenter);

    auto *verb = new QLabel(header);
    verb->setObjectName(QStringLiteral("chatToolVerb"));
    QFont verbFont = verb->font();
    verbFont.setPixelSize(13);
    verbFont.setWeight(QFont::Medium);
    verb->setFont(verbFont);
    head->addWidget(verb, 0, Qt::AlignVCenter);
    QFont detailFont = verbFont;
    detailFont.setWeight(QFont::Normal);

    auto *chip = new QLabel(header);
    chip->setObjectName(QStringLiteral("chatSubagentChip"));
    chip->setFont(detailFont);
    chip->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    chip->hide();
    head->addWidget(chip, 0, Qt::AlignVCenter);

    auto *status = new QLabel(header);
    status->setObjectName(QStringLiteral("chatSubagentStatus"));
    status->setFont(detailFont);
    status->hide();
    head->addWidget(status, 0, Qt::AlignVCenter);

    auto *detail = new QLabel(header);
    detail->setObjectName(QStringLiteral("chatToolDetail"));
    // A long headline gives way to a narrow column rather than widening the row.
    detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    detail->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    // The label does not open links itself but emits linkActivated, which leaves the choice to
    // whoever connects to it.
    detail->setOpenExternalLinks(false);
    detail->setWordWrap(false);
    detail->setFont(detailFont);
    head->addWidget(detail, 1, Qt::AlignVCenter);
    // Takes the room a hidden detail leaves, so the chip and status keep
    // their own widths.
    head->addStretch(0);

    auto *cancel = new QToolButton(header);
    cancel->setObjectName(QStringLiteral("chatToolCancel"));
    cancel->setAutoRaise(true);
    cancel->setFocusPolicy(Qt::NoFocus);
    cancel->setIcon(iconStop(BrandPalette::current().textMuted));
    cancel->setIconSize(QSize(14, 14));
    cancel->setFixedSize(18, 18);
    cancel->setToolTip(tr("Stop subagent"));
    cancel->setCursor(Qt::PointingHandCursor);
    cancel->hide();
    head->addWidget(cancel, 0, Qt::AlignVCenter);

    auto *openChild = new QToolButton(header);
    openChild->setObjectName(QStringLiteral("chatToolOpenChild"));
    openChild->setAutoRaise(true);
    openChild->setFocusPolicy(Qt::NoFocus);
    openChild->hide();
    head->addWidget(openChild, 0, Qt::AlignVCenter);
    rowLayout->addWidget(header);

    auto *body = new QWidget(row);
    body->setObjectName(QStringLiteral("chatToolBody"));
    auto *bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(18, 4, 0, 6);
    bodyLayout->setSpacing(4);

    // Whole lines that never wrap, re-measured on every progress event.
    auto *nested = new LinesLabel(body);
    nested->setObjectName(QStringLiteral("chatToolNested"));
    nested->setTextFormat(Qt::RichText);
    nested->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    nested->setOpenExternalLinks(false);
    nested->setWordWrap(false);
    nested->setFont(verbFont);
    nested->hide();
    bodyLayout->addWidget(nested);

    auto *quote = new QLabel(body);
    quote->setObjectName(QStringLiteral("chatSubagentQuote"));
    quote->setWordWrap(true);
    quote->setTextInteractionFlags(Qt::TextSelectableByMouse);
    quote->hide();
    bodyLayout->addWidget(quote);

    // The output view and the preview come between the quote and the file
    // list when the row first shows them (ensureToolTerminal, showToolPreview).

    auto *files = new QLabel(body);
    files->setObjectName(QStringLiteral("chatToolFiles"));
    files->setTextFormat(Qt::RichText);
    files->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse
                                   | Qt::LinksAccessibleByKeyboard);
    files->setOpenExternalLinks(false);
    files->hide();
    bodyLayout->addWidget(files);

    auto *cards = new QWidget(body);
    cards->setObjectName(QStringLiteral("chatToolCards"));
    auto *cardsLayout = new QVBoxLayout(cards);
    cardsLayout->setContentsMargins(0, 0, 0, 0);
    cardsLayout->setSpacing(6);
    cards->hide();
    bodyLayout->addWidget(cards);
    // The body starts hidden, which matches the closed chevron drawn above and is what
    // toolBodyOpen reads.
    body->hide();
    rowLayout->addWidget(body);

    // The connections below use the view as their context, and the view outlives a row, so the
    // lambdas hold the row through a pointer that turns null when it is destroyed.
    QPointer<QWidget> rowPointer(row);
    connect(chevron, &QToolButton::clicked, this, [this, rowPointer] {
        if (!rowPointer)
            return;
        if (child<QWidget>(rowPointer, "chatToolBody")) {
            // toolBodyOpen counts a closing body as closed, so a click in the middle of the
            // closing animation opens the row again.
            const bool open = !toolBodyOpen(rowPointer);
            // Records the user's own choice, which appendShellOutput respects when new output
            // comes.
            noteOpened(rowPointer, open);
            setToolExpanded(rowPointer, open, true);
        }
    });
    connect(cancel, &QToolButton::clicked, this, [this, rowPointer] {
        // Read at the moment of the click, as the id is a property of the row that may arrive or
        // change after the row was built.
        const QString id = rowPointer ? rowPointer->property("childTaskId").toString() : QString();
        if (!id.isEmpty())
            emit cancelChildTaskRequested(id);
    });
    connect(openChild, &QToolButton::clicked, this, [this, rowPointer] {
        const QString id = rowPointer ? rowPointer->property("childConversationId").toString() : QString();
        if (!id.isEmpty())
            emit openChildAgentRequested(id);
    });
    for (QWidget *watched : {header, static_cast<QWidget *>(row), static_cast<QWidget *>(verb),
                             static_cast<QWidget *>(detail)})
        watched->installEventFilter(this);
    // Unfilled, the window makes the output view in a step of its own.
    if (!fill)
        return row;
    // The same filling as updateToolRow uses, so a new row and an updated one go through one path.
    fillToolRow(row, item);
    return row;
}

// A row's output view and preview are made when it first shows them: most
// rows never do, and each is a scroll area whose viewport and bars the style
// sheet polishes, the dearest part of building a row.
QPlainTextEdit *ChatTranscriptView::ensureToolTerminal(QWidget *row)
{
    // Makes the view at most once per row; later calls return the one already there. Null means
    // the row has no body with a vertical layout to put it in.
    if (auto *terminal = child<QPlainTextEdit>(row, "chatToolTerminal"))
        return terminal;
    QWidget *body = child<QWidget>(row, "chatToolBody");
    auto *box = body ? qobject_cast<QVBoxLayout *>(body->layout()) : nullptr;
    if (!box)
        return nullptr;
    auto *terminal = new ChatToolTerminal(body);
    scrollOnCtrlWheel(terminal);
    // Its height follows its wrapped lines: a new width or font fits it again.
    terminal->viewport()->installEventFilter(this);
    // The same ceiling fitTerminal keeps to; longer output scrolls inside.
    terminal->setMaximumHeight(180);
    terminal->hide();
    // In the fresh body the nested lines are at 0 and the quote at 1, so the output view goes in
    // at 2 and pushes the file list down.
    box->insertWidget(box->indexOf(child<QWidget>(row, "chatSubagentQuote")) + 1, terminal);
    return terminal;
}

// Works like ensureToolTerminal: it returns the existing preview or makes a hidden one, and null
// when the row has no body layout.
QTextBrowser *ChatTranscriptView::ensureToolPreview(QWidget *row)
{
    if (auto *preview = child<QTextBrowser>(row, "chatToolPreview"))
        return preview;
    QWidget *body = child<QWidget>(row, "chatToolBody");
    auto *box = body ? qobject_cast<QVBoxLayout *>(body->layout()) : nullptr;
    if (!box)
        return nullptr;
    auto *preview = new QTextBrowser(body);
    preview->setObjectName(QStringLiteral("chatToolPreview"));
    scrollOnCtrlWheel(preview);
    // Without this the browser would follow a clicked link and replace the preview's text; now a
    // click only emits anchorClicked.
    preview->setOpenLinks(false);
    preview->setOpenExternalLinks(false);
    preview->setFrameShape(QFrame::NoFrame);
    preview->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    preview->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    preview->setFocusPolicy(Qt::NoFocus);
    preview->hide();
    wireBrowser(preview);
    // Before the file list: after the output view, or the quote without one.
    box->insertWidget(box->indexOf(child<QWidget>(row, "chatToolFiles")), preview);
    return preview;
}

void ChatTranscriptView::updateToolRow(QWidget *row, const Item &item)
{
    fillToolRow(row, item);
}

// Fits the heights of the row's text views again, then lets the layouts know. Views that are not
// visible are skipped, and a view inside a hidden body counts as such, so the body must be shown
// before this is called.
void ChatTranscriptView::refitToolRow(QWidget *row)
{
    if (!row)
        return;
    for (QTextBrowser *browser : row->findChildren<QTextBrowser *>()) {
        if (browser->isVisible())
            fitBrowser(browser);
    }
    if (auto *terminal = child<QPlainTextEdit>(row, "chatToolTerminal"); terminal && terminal->isVisible())
        fitTerminal(terminal);
    if (QWidget *body = child<QWidget>(row, "chatToolBody"))
        body->updateGeometry();
    row->updateGeometry();
    scheduleWindowSync();
}

// Opens or closes the body, by animating its maximum height or at once. However it ends, the
// height limit is lifted again, so that an open body can grow with its content.
void ChatTranscriptView::setToolExpanded(QWidget *row, bool expand, bool animate)
{
    QWidget *body = child<QWidget>(row, "chatToolBody");
    if (!body)
        return;
    // The list must be complete before the body is measured below, else the animation would aim at
    // too small a height.
    if (expand)
        fillFoldedFileList(row);
    applyChevronIcon(child<QToolButton>(row, "chatToolChevron"), expand);
    // A new state ends the one still animating, set at once or not.
    if (auto *old = body->findChild<QPropertyAnimation *>(QStringLiteral("chatExpandAnim"), Qt::FindDirectChildrenOnly)) {
        // The old animation lives on until the event loop deletes it; without its name, lookups by
        // toolBodyOpen and by the next call no longer find it. Stopped early, it does not emit
        // finished, so the code below sets visibility and limit itself.
        old->setObjectName(QString());
        old->stop();
        old->deleteLater();
    }
    if (animate && m_motionEnabled) {
        auto *anim = new QPropertyAnimation(body, "maximumHeight", body);
        anim->setObjectName(QStringLiteral("chatExpandAnim"));
        QPointer<QWidget> rowPointer(row);
        if (!expand) {
            anim->setDuration(130);
            anim->setEasingCurve(QEasingCurve::InCubic);
            // Starts from the present height, so a body caught half open closes from where it
            // stands.
            anim->setStartValue(qMax(0, body->height()));
            anim->setEndValue(0);
            // The body is hidden first and only then freed of its limit, else it would flash at
            // full height. Left at 0, the limit would keep the body shut the next time it is
            // shown.
            connect(anim, &QPropertyAnimation::finished, this, [this, body, rowPointer] {
                body->hide();
                body->setMaximumHeight(kUnlimited);
                syncGlassChevron(rowPointer);
            });
        } else {
            // The order matters: the body has to be visible and unlimited for refitToolRow to fit
            // its views, and only then is its size hint worth reading. Afterwards the limit drops
            // to 0 for the animation to start from.
            body->show();
            body->setMaximumHeight(kUnlimited);
            refitToolRow(row);
            // At least 24 pixels, so that even a body with hardly any content opens visibly. A
            // content height of 140 gives a target of 140.
            const int target = std::max({body->sizeHint().height(), body->minimumSizeHint().height(), 24});
            body->setMaximumHeight(0);
            anim->setDuration(150);
            anim->setEasingCurve(QEasingCurve::OutCubic);
            anim->setStartValue(0);
            anim->setEndValue(target);
            connect(anim, &QPropertyAnimation::finished, this, [this, body, rowPointer] {
                // The target was measured at the start; lifting the limit lets output that came
                // during the animation take its room.
                body->setMaximumHeight(kUnlimited);
                refitToolRow(rowPointer);
            });
        }
        // The animation deletes itself when it ends, so a later call finds only one that is still
        // going.
        anim->start(QAbstractAnimation::DeleteWhenStopped);
        // Opening sets the chevron's opacity now; closing leaves that to the finished handler,
        // once the body is hidden.
        if (expand)
            syncGlassChevron(row);
        return;
    }
    body->setMaximumHeight(kUnlimited);
    body->setVisible(expand);
    if (expand)
        refitToolRow(row);
    syncGlassChevron(row);
}

bool ChatTranscriptView::toolBodyOpen(const QWidget *row)
{
    // isHidden asks for the body's own state. isVisible would also be false while a parent is
    // hidden, and an open row would then count as closed.
    const QWidget *body = row ? row->findChild<QWidget *>(QStringLiteral("chatToolBody")) : nullptr;
    if (!body || body->isHidden())
        return false;
    const auto *anim = body->findChild<QPropertyAnimation *>(QStringLiteral("chatExpandAnim"), Qt::FindDirectChildrenOnly);
    // A running animation towards 0 means the body is closing: it is still shown but already
    // counts as closed. One towards any other height counts as open.
    return !(anim && anim->state() == QAbstractAnimation::Running && anim->endValue().toInt() == 0);
}

// Finds the item whose widget is the given one or contains it, or null. The pointer leads into
// m_items, so it must not be kept across a change of that list.
ChatTranscriptView::Item *ChatTranscriptView::itemHolding(const QWidget *widget)
{
    if (!widget)
        return nullptr;
    for (Item &item : m_items) {
        if (item.content && (item.content == widget || item.content->isAncestorOf(widget)))
            return &item;
    }
    return nullptr;
}

// Stores the choice in the item rather than in the widget. While nothing is stored,
// appendShellOutput treats the row as one it may open.
void ChatTranscriptView::noteOpened(QWidget *row, bool open)
{
    if (Item *item = itemHolding(row))
        item->opened = open;
}

// Brings icon and opacity in line with the row's state, for tool rows and thinking rows alike. Any
// other widget finds no chevron and is left alone.
void ChatTranscriptView::syncGlassChevron(QWidget *row)
{
    if (!row)
        return;
    QToolButton *chevron = nullptr;
    QWidget *body = nullptr;
    if (row->objectName() == kToolRow) {
        chevron = child<QToolButton>(row, "chatToolChevron");
        body = child<QWidget>(row, "chatToolBody");
    } else if (row->objectName() == kThinkRow) {
        chevron = child<QToolButton>(row, "chatThinkChevron");
        body = child<QWidget>(row, "chatThinkBody");
    }
    if (!chevron)
        return;
    const bool expanded = row->objectName() == kToolRow ? toolBodyOpen(row) : body && !body->isHidden();
    const bool expandable = row->property("expandable").toBool();
    const bool hover = row->property("glassHover").toBool();
    applyChevronIcon(chevron, expanded);
    // An open row shows its chevron in any case, so it can be closed; a shut one only when it has
    // something to open and the pointer is over it.
    setWidgetOpacity(chevron, (expandable || expanded) && (expanded || hover) ? 1.0 : 0.0);
}

// ---- shell output ----

ChatTranscriptView::Item *ChatTranscriptView::lastRunningShell()
{
    // Two passes: first the newest shell row still running, anywhere in the transcript, then any
    // shell row among the last eight items. The second catches output that comes after its command
    // has ended. With 20 items it looks at indexes 19 down to 12.
    int found = -1;
    for (qsizetype i = m_items.size() - 1; i >= 0 && found < 0; --i) {
        const Item &item = m_items.at(i);
        if (item.kind == Tool && ChatToolView::isShellTool(item.name) && item.running)
            found = int(i);
    }
    for (qsizetype i = m_items.size() - 1; i >= qMax<qsizetype>(0, m_items.size() - 8) && found < 0; --i) {
        const Item &item = m_items.at(i);
        if (item.kind == Tool && ChatToolView::isShellTool(item.name))
            found = int(i);
    }
    if (found < 0)
        return nullptr;
    realize(found);
    return &m_items[found];
}

// Takes one piece of live output into the row of its call, opens the row unless the user shut it,
// and follows the output to its end. A piece without an id goes to the row lastRunningShell picks.
void ChatTranscriptView::appendShellOutput(const QString &chunk, const QString &toolCallId)
{
    if (chunk.isEmpty())
        return;
    Item *item = nullptr;
    if (!toolCallId.isEmpty()) {
        // The chunk names its call: only that row takes it.
        const int index = findToolIndex(QString(), toolCallId, false);
        // An id without a row drops the piece, as handing it to another shell row would mix two
        // commands' output.
        if (index < 0)
            return;
        realize(index);
        item = &m_items[index];
    } else {
        item = lastRunningShell();
    }
    if (!item || !item->content)
        return;
    // Kept before the terminal is looked for, so that stopRunningTools has the text even if the
    // row shows no terminal.
    item->shellOutput.append(chunk);
    QWidget *row = item->content;
    auto *terminal = child<QPlainTextEdit>(row, "chatToolTerminal");
    if (!terminal)
        return;
    // The preview and the live output do not show together; the output takes over.
    if (auto *preview = child<QTextBrowser>(row, "chatToolPreview"))
        preview->hide();
    terminal->show();
    // A row the user shut stays shut while its output comes.
    if (QWidget *body = child<QWidget>(row, "chatToolBody"); body && body->isHidden() && item->opened.value_or(true))
        setToolExpanded(row, true, false);
    // Runs after the append above: it compares the cut the terminal was drawn with against the one
    // that already counts this piece.
    showStreamedShell(terminal, *item, chunk);
    // Comes after the text is in. While the output is only whitespace this hides the terminal
    // again, and the next piece shows it and measures anew.
    fitTerminal(terminal);
    scrollToBottomIfNeeded(false);
}

// The terminal shows the command, then what the row keeps of its output.
// While the cut stays where it was, that text only grew by the chunk, which
// joins the terminal as it is; a moved cut takes from the terminal what left
// the kept end and rewrites the cut line's count, so a chunk costs what it
// brought, not what the row shows.
void ChatTranscriptView::showStreamedShell(QPlainTextEdit *terminal, const Item &item, const QString &chunk)
{
    const TextCut::Kept &kept = item.shellOutput;
    const qsizetype cut = kept.cut();
    // The cut the terminal's text was last written with. It is unset until the first full write,
    // which sends the first piece down the full path below.
    const QVariant shown = terminal->property("shellOutputCut");
    auto *ansi = qobject_cast<ChatToolTerminal *>(terminal);
    if (ansi && shown.isValid() && !chunk.isEmpty()) {
        // With the cut still at 0, or unmoved, the new text is the old one plus the piece, so
        // appending is enough.
        if (shown.toLongLong() == cut) {
            ansi->appendAnsiChunk(chunk);
            return;
        }
        // Needs a cut line already in the terminal: the step from 0 to a first cut takes the full
        // rewrite. From 500 to 620, moveKeptEnd is told to drop 120; when it returns false, the
        // full rewrite follows as well.
        if (shown.toLongLong() > 0
            && ansi->moveKeptEnd(cut - shown.toLongLong(), kept.cutLine(), kept.carried(), chunk, kept.end().size())) {
            terminal->setProperty("shellOutputCut", cut);
            return;
        }
    }
    // The full rewrite needs the command again, since it replaces the terminal's whole text and
    // not just the output.
    const QString prefix = ChatToolTerminal::commandPrefix(ChatToolView::argsOf(item.payload).value(key("command")).toString());
    if (ansi && cut > 0)
        ansi->setKeptText(prefix + kept.head(), kept.cutLine(), kept.carried(), kept.end());
    else if (ansi)
        ansi->setRunningText(prefix + kept.text());
    else
        setToolTerminalText(terminal, prefix + kept.text());
    // Must match the text just written, else the next piece would be joined to a text with another
    // cut.
    terminal->setProperty("shellOutputCut", cut);
}

// Ends each running call as cancelled and returns the payloads. It goes through finishToolRow like
// a real result, so rows and clusters close by the same rules.
QList<QJsonObject> ChatTranscriptView::stopRunningTools()
{
    // What the user saw of a line the stop cut in two is no line of the
    // command's output.
    // Only a last line longer than the row keeps, begun at the cut line,
    // stays as the row showed it: dropped, the cut line's count would miss it.
    const auto wholeLines = [](const TextCut::Kept &kept) {
        const QString text = kept.text();
        // Cuts behind the last line break: "a\nb\npart" becomes "a\nb\n". Without a line break
        // lastIndexOf gives -1, the length becomes 0 and nothing is left.
        const QString whole = text.left(text.lastIndexOf(QLatin1Char('\n')) + 1);
        return kept.cut() > 0 && whole.endsWith(TextCut::outputMarker(kept.cut()).mid(1)) ? text : whole;
    };
    QList<QJsonObject> ended;
    for (int i = 0; i < int(m_items.size()); ++i) {
        if (m_items.at(i).kind != Tool || !m_items.at(i).running)
            continue;
        // A copy, because finishToolRow changes the item's own members while this loop goes
        // through them.
        QList<QJsonObject> calls = m_items.at(i).clusterPayloads;
        if (calls.isEmpty())
            calls.append(m_items.at(i).payload);
        const QString output = wholeLines(m_items.at(i).shellOutput);
        const QString tool = m_items.at(i).name;
        for (const QJsonObject &call : std::as_const(calls)) {
            // Members that ended before the stop keep their real result.
            if (call.value(key("_done")).toBool())
                continue;
            QJsonObject payload = call;
            // The payload comes from a call still under way; the progress mark and the cluster
            // mark do not belong in a final result.
            payload.remove(key("partial"));
            payload.remove(key("_done"));
            payload.insert(key("ok"), false);
            payload.insert(key("error_code"), QStringLiteral("cancelled"));
            payload.insert(key("error_message"), QStringLiteral("Stopped by the user before it finished"));
            QJsonObject data = payload.value(key("data")).toObject();
            data.insert(key("termination_reason"), QStringLiteral("aborted"));
            // Output the payload already carries is left alone; the row's text only fills the gap.
            if (!output.isEmpty() && !data.contains(key("stdout")))
                data.insert(key("stdout"), output);
            payload.insert(key("data"), data);
            const QString callId = payload.value(key("tool_call_id")).toString();
            finishToolRow(i, tool, callId, payload);
            ended.append(mergedToolPayload(callId, payload));
        }
    }
    return ended;
}

// Sets the terminal's height from its wrapped lines, between 22 and 180 pixels, and scrolls to the
// end. Without a visible character the terminal is hidden.
void ChatTranscriptView::fitTerminal(QPlainTextEdit *terminal)
{
    if (!terminal)
        return;
    QTextDocument *document = terminal->document();
    static const QRegularExpression visible(QStringLiteral("\\S"));
    // Looks for one character that is not whitespace, so output of blank lines alone does not open
    // an empty box.
    if (document->find(visible).isNull()) {
        terminal->setFixedHeight(0);
        terminal->hide();
        return;
    }
    // A terminal lays out only the blocks it paints: one not painted since
    // its text, width or font changed is laid out here, else it counted as
    // one line.
    QAbstractTextDocumentLayout *layout = document->documentLayout();
    int lines = 0;
    // Stops counting once past 12 lines, so long output costs no more to measure than short
    // output.
    for (QTextBlock block = document->begin(); block.isValid() && lines <= 12; block = block.next()) {
        if (layout && block.layout() && block.layout()->lineCount() == 0)
            layout->blockBoundingRect(block);
        lines += block.layout() && block.layout()->lineCount() > 0 ? block.layout()->lineCount() : 1;
    }
    const int lineHeight = terminal->fontMetrics().lineSpacing();
    // Wrapped lines times line spacing, plus the document's margin above and below. Three lines at
    // 16 with a margin of 4 give 56, and with the 6 added below the height is 62.
    const int h = int(std::ceil(double(lines) * lineHeight + 2 * document->documentMargin()));
    const int height = h > 0 && lineHeight > 0 ? qBound(22, h + 6, 180)
                                               : qMin(180, qBound(1, document->blockCount(), 12) * 16 + 10);
    // An unchanged height must not invalidate the whole column's layout.
    if (terminal->minimumHeight() != height || terminal->maximumHeight() != height)
        terminal->setFixedHeight(height);
    // Setting the height can move the visible part, so the scroll to the newest line comes last.
    if (QScrollBar *bar = terminal->verticalScrollBar())
        bar->setValue(bar->maximum());
}

