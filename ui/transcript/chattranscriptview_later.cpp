// The rows the transcript shows in their plain first form: sub-agent rows,
// user bubbles with checkpoints, and the thinking, status, error, system and
// summary rows. Each group here gives way to its full form in a file of its
// own.
#include "ui/transcript/chattranscriptview.h"

#include "ui/transcript/chattoolviewmodel.h"

#include <QDateTime>
#include <QFrame>
#include <QJsonDocument>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Builds a label that shows its text literally, because Qt's default automatic format would render
// anything that looks like markup. It has no parent yet: adding it to a layout gives it one, and a
// maker that returns it directly leaves that to its caller. The object name matters, since updates
// find their label again through findChild().
QLabel *plainLabel(const QString &text, const QString &objectName)
{
    auto *label = new QLabel(text);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

// ---- Sub-agent rows ----

void ChatTranscriptView::bindTaskChild(const QString &toolCallId, const QString &childTaskId,
                                       const QString &childConversationId)
{
    // Binding is accepted and dropped: no link between call, task and conversation is stored,
    // which agrees with the two find functions below returning null.
    Q_UNUSED(toolCallId);
    Q_UNUSED(childTaskId);
    Q_UNUSED(childConversationId);
}

void ChatTranscriptView::appendTaskNestedProgress(const QString &childTaskId, const QJsonObject &event)
{
    Q_UNUSED(childTaskId);
    Q_UNUSED(event);
}

void ChatTranscriptView::appendTaskNestedProgress(const QString &childTaskId, const QString &text, bool done)
{
    // Packs the text into the same JSON shape as structured events, shortened by truncateOneLine()
    // with a limit of 96, so both overloads end in one place. That place ignores the event for
    // now.
    appendTaskNestedProgress(childTaskId,
                             QJsonObject{{QStringLiteral("line"), truncateOneLine(text, 96)}, {QStringLiteral("done"), done}});
}

void ChatTranscriptView::appendTaskNestedShellOutput(const QString &childTaskId, const QString &chunk)
{
    Q_UNUSED(childTaskId);
    Q_UNUSED(chunk);
}

void ChatTranscriptView::finalizeTaskChild(const QString &childTaskId, bool ok)
{
    Q_UNUSED(childTaskId);
    Q_UNUSED(ok);
}

ChatTranscriptView::Item *ChatTranscriptView::findRunningTaskByCallId(const QString &toolCallId)
{
    Q_UNUSED(toolCallId);
    // Null is the answer for every id, so a caller has to treat it as "no such running task" and
    // not dereference it.
    return nullptr;
}

ChatTranscriptView::Item *ChatTranscriptView::findRunningTaskByChildId(const QString &childTaskId)
{
    Q_UNUSED(childTaskId);
    return nullptr;
}

void ChatTranscriptView::syncSubagentActions(QWidget *row)
{
    Q_UNUSED(row);
}

// ---- User bubbles and checkpoints ----

QWidget *ChatTranscriptView::makeUserBubble(Item &item)
{
    auto *wrap = new QWidget(m_column);
    wrap->setObjectName(QStringLiteral("chatUserWrap"));
    // The task id is kept twice, in the item and as a property of the widget. rebindUserTaskId()
    // has to change both, or they drift apart.
    wrap->setProperty("taskId", item.taskId);
    auto *box = new QVBoxLayout(wrap);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(plainLabel(item.text, QStringLiteral("chatUserText")));
    return wrap;
}

void ChatTranscriptView::appendUserMessage(const QString &text, const QString &taskId)
{
    Item &item = appendHolderItem(User);
    // Text and id go into the item before realize(), since makeUserBubble() reads both from it.
    item.text = text;
    item.taskId = taskId;
    // The new item is the last one, so with four items in the list its index is 3. The row's
    // widget is then read back through that index.
    const int index = int(m_items.size()) - 1;
    realize(index);
    fadeIn(m_items.at(index).content);
    scheduleWindowSync();
    // A user's message and a turn error pass true here; the other appended rows pass false.
    scrollToBottomIfNeeded(true);
}

void ChatTranscriptView::appendBubble(const QString &role, const QString &author, const QString &text)
{
    Q_UNUSED(author);
    // Just the exact role "user" makes a user bubble. Any other role, an unknown one included,
    // becomes an assistant row.
    if (role == QLatin1String("user")) {
        // Without a task id the row cannot be found by findUserItemIndexByTaskId(), so rebinding,
        // truncating and editing by task do not reach it.
        appendUserMessage(text, QString());
        return;
    }
    Item &item = appendHolderItem(Assistant);
    item.text = text;
    const int index = int(m_items.size()) - 1;
    realize(index);
    fadeIn(m_items.at(index).content);
    scheduleWindowSync();
    scrollToBottomIfNeeded(false);
}

void ChatTranscriptView::applyUserBubbleMetrics(QWidget *wrap, int width)
{
    Q_UNUSED(wrap);
    Q_UNUSED(width);
}

void ChatTranscriptView::positionUserActionOverlay(QWidget *wrap)
{
    Q_UNUSED(wrap);
}

void ChatTranscriptView::setUserActionsVisible(QWidget *wrap, bool visible)
{
    Q_UNUSED(wrap);
    Q_UNUSED(visible);
}

void ChatTranscriptView::installUserHoverFilters(QWidget *wrap)
{
    Q_UNUSED(wrap);
}

void ChatTranscriptView::updateUserCheckpointUi(Item &item)
{
    Q_UNUSED(item);
}

int ChatTranscriptView::findUserItemIndexByTaskId(const QString &taskId) const
{
    // User rows added through appendBubble() carry an empty id. Without this check an empty query
    // would match the first of them.
    if (taskId.isEmpty())
        return -1;
    // Searches from the oldest row, so if two user rows shared an id the earlier one would be
    // returned.
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        if (m_items.at(i).kind == User && m_items.at(i).taskId == taskId)
            return int(i);
    }
    return -1;
}

void ChatTranscriptView::beginInlineEdit(Item &item)
{
    Q_UNUSED(item);
}

void ChatTranscriptView::finishInlineEdit(Item &item, bool send)
{
    Q_UNUSED(item);
    Q_UNUSED(send);
    // Whatever `send` says, the item's text stays as it is; ending an edit here just means that no
    // row counts as edited any more.
    m_editingIndex = -1;
}

bool ChatTranscriptView::rebindUserTaskId(const QString &oldTaskId, const QString &newTaskId)
{
    const int index = findUserItemIndexByTaskId(oldTaskId);
    // An empty new id is refused as well as an unknown old one: a row given an empty id could not
    // be looked up again.
    if (index < 0 || newTaskId.isEmpty())
        return false;
    m_items[index].taskId = newTaskId;
    // The content is null while the row has no widget. The item then carries the new id alone, and
    // makeUserBubble() sets the property when it builds the row.
    if (QWidget *wrap = m_items.at(index).content)
        wrap->setProperty("taskId", newTaskId);
    return true;
}

void ChatTranscriptView::markUserTaskRestorable(const QString &taskId, bool restorable)
{
    // An id without a row is ignored silently.
    const int index = findUserItemIndexByTaskId(taskId);
    if (index >= 0)
        m_items[index].checkpointRestorable = restorable;
}

QString ChatTranscriptView::restoreCheckpointIdForTask(const QString &taskId) const
{
    const int index = findUserItemIndexByTaskId(taskId);
    // An empty string means either that the task has no row or that its row has no checkpoint id;
    // the caller cannot tell the two apart.
    return index < 0 ? QString() : m_items.at(index).restoreCheckpointId;
}

void ChatTranscriptView::refreshCheckpointAffordances(const QString &conversationId)
{
    Q_UNUSED(conversationId);
}

void ChatTranscriptView::setCheckpointsEnabled(bool enabled)
{
    m_checkpointsEnabled = enabled;
}

void ChatTranscriptView::cancelUserEdit()
{
    // The stored index is checked against the list before use, as rows may have gone since it was
    // set. Both branches leave it at -1.
    if (m_editingIndex >= 0 && m_editingIndex < m_items.size())
        finishInlineEdit(m_items[m_editingIndex], false);
    else
        m_editingIndex = -1;
}

bool ChatTranscriptView::truncateAfterUserTask(const QString &taskId)
{
    const int index = findUserItemIndexByTaskId(taskId);
    if (index < 0)
        return false;
    cancelUserEdit();
    hideAgentStatus();
    hideTurnError();
    // The rows these indexes point at may be among those removed. Cleared, they make the next
    // thinking delta open a new row instead of writing into an unrelated one.
    m_streamIndex = -1;
    m_thinkingIndex = -1;
    // Goes from the end down so that a removal does not shift the rows still to be removed. With
    // six rows and the user row at 2, it removes 5, 4 and 3, and the user row itself stays.
    for (int i = int(m_items.size()) - 1; i > index; --i)
        removeItemAt(i);
    return true;
}

bool ChatTranscriptView::updateUserMessageText(const QString &taskId, const QString &text)
{
    const int index = findUserItemIndexByTaskId(taskId);
    if (index < 0)
        return false;
    // The item is changed first and whether or not a widget exists, so a row built later shows the
    // new text too.
    m_items[index].text = text;
    if (QWidget *wrap = m_items.at(index).content) {
        if (auto *label = wrap->findChild<QLabel *>(QStringLiteral("chatUserText")))
            label->setText(text);
    }
    return true;
}

// ---- Thinking, status, error, system and summary rows ----

QFrame *ChatTranscriptView::makeThinkingRow(const Item &item)
{
    auto *row = new QFrame(m_column);
    row->setObjectName(QStringLiteral("chatThinkRow"));
    auto *box = new QVBoxLayout(row);
    box->setContentsMargins(8, 6, 8, 6);
    // Headline and thought share one label, the headline on the first line. updateThinkingRow()
    // has to join them the same way.
    box->addWidget(plainLabel(item.name + QLatin1Char('\n') + item.text, QStringLiteral("chatThinkText")));
    return row;
}

void ChatTranscriptView::updateThinkingRow(QWidget *row, const Item &item)
{
    // Accepts a null row, and leaves a row without the label untouched.
    if (auto *label = row ? row->findChild<QLabel *>(QStringLiteral("chatThinkText")) : nullptr)
        label->setText(item.name + QLatin1Char('\n') + item.text);
}

QWidget *ChatTranscriptView::makeStatusRow(const Item &item)
{
    return plainLabel(item.text, QStringLiteral("chatAgentStatus"));
}

QWidget *ChatTranscriptView::makeErrorRow(const Item &item)
{
    auto *row = new QWidget(m_column);
    row->setObjectName(QStringLiteral("chatTurnError"));
    auto *box = new QVBoxLayout(row);
    box->setContentsMargins(8, 6, 8, 6);
    box->addWidget(plainLabel(item.text, QStringLiteral("chatTurnErrorText")));
    // On an error item `running` means that the turn can be retried, as set by showTurnError(),
    // not that something is in progress.
    if (item.running) {
        auto *retry = new QPushButton(tr("Retry"), row);
        retry->setObjectName(QStringLiteral("chatTurnErrorRetry"));
        box->addWidget(retry);
        connect(retry, &QPushButton::clicked, this, &ChatTranscriptView::retryRequested);
    }
    return row;
}

QLabel *ChatTranscriptView::makeSystem(const QString &text)
{
    return plainLabel(text, QStringLiteral("chatSystemRow"));
}

QLabel *ChatTranscriptView::makeSummary(const QString &html)
{
    // The label is plain text, so markup would appear as typed. The newline-separated list from
    // appendTurnFileSummary() keeps its lines.
    return plainLabel(html, QStringLiteral("chatSummaryRow"));
}

void ChatTranscriptView::appendThinkingDelta(const QString &delta)
{
    // Checked before the status is hidden, so an empty chunk neither clears the status line nor
    // opens an empty row.
    if (delta.isEmpty())
        return;
    hideAgentStatus();
    if (!isThinkingRunning()) {
        Item &item = appendHolderItem(Thinking);
        // isThinkingRunning() needs this flag, the item's kind and m_thinkingIndex together; once
        // all are set, later deltas join this row.
        item.running = true;
        item.streaming = true;
        item.name = tr("Thinking");
        m_thinkingStartedMs = QDateTime::currentMSecsSinceEpoch();
        m_thinkingIndex = int(m_items.size()) - 1;
        realize(m_thinkingIndex);
        fadeIn(m_items.at(m_thinkingIndex).content);
        startBusyMotion();
    }
    // Fetched again by index, which serves both a row just opened and one already running. A new
    // row is built without text and gets its first delta here.
    Item &item = m_items[m_thinkingIndex];
    item.text += delta;
    if (item.content)
        updateThinkingRow(item.content, item);
    scrollToBottomIfNeeded(false);
}

void ChatTranscriptView::setThinkingHeadline(const QString &headline)
{
    if (!isThinkingRunning())
        return;
    Item &item = m_items[m_thinkingIndex];
    item.name = headline;
    if (item.content)
        updateThinkingRow(item.content, item);
}

void ChatTranscriptView::finishThinking()
{
    if (!isThinkingRunning())
        return;
    Item &item = m_items[m_thinkingIndex];
    item.running = false;
    item.streaming = false;
    const qint64 elapsed = QDateTime::currentMSecsSinceEpoch() - m_thinkingStartedMs;
    // Rounds to the nearest second, but not below one: 1400 ms gives 1, 1500 ms gives 2, and 200
    // ms would give 0 and is raised to 1.
    item.name = tr("Thought for %n second(s)", nullptr, qMax(1, int((elapsed + 500) / 1000)));
    if (item.content)
        updateThinkingRow(item.content, item);
}

bool ChatTranscriptView::isThinkingRunning() const
{
    // The index is not cleared when thinking ends, so it may point at a finished row. The range,
    // kind and running checks together decide.
    return m_thinkingIndex >= 0 && m_thinkingIndex < m_items.size() && m_items.at(m_thinkingIndex).kind == Thinking
           && m_items.at(m_thinkingIndex).running;
}

// The first form keeps the agent status line out of the rows: a label below
// the column's tail spacer.
void ChatTranscriptView::showAgentStatus(const QString &text)
{
    // A running thinking row already tells what the agent does, so the status is dropped and not
    // kept for later.
    if (isThinkingRunning())
        return;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        hideAgentStatus();
        return;
    }
    m_statusText = trimmed;
    // Finds the label even while hidden, so it is created once and reused. Searching direct
    // children alone keeps widgets inside the rows out of the match.
    auto *label = m_column->findChild<QLabel *>(QStringLiteral("chatAgentStatus"), Qt::FindDirectChildrenOnly);
    if (!label) {
        label = plainLabel(QString(), QStringLiteral("chatAgentStatus"));
        m_columnLayout->insertWidget(m_columnLayout->indexOf(m_tailSpacer) + 1, label);
    }
    label->setText(trimmed);
    label->show();
}

void ChatTranscriptView::hideAgentStatus()
{
    m_statusText.clear();
    if (auto *label = m_column->findChild<QLabel *>(QStringLiteral("chatAgentStatus"), Qt::FindDirectChildrenOnly))
        label->hide();
}

void ChatTranscriptView::showTurnError(const QString &text, bool retryable)
{
    // Removes the previous error first, so m_errorIndex has one row to stand for.
    hideTurnError();
    Item &item = appendHolderItem(Error);
    item.text = text;
    item.running = retryable;
    m_errorIndex = int(m_items.size()) - 1;
    realize(m_errorIndex);
    fadeIn(m_items.at(m_errorIndex).content);
    scrollToBottomIfNeeded(true);
}

void ChatTranscriptView::hideTurnError()
{
    // The kind is checked too, so a stale index cannot remove a row of another sort.
    if (m_errorIndex >= 0 && m_errorIndex < m_items.size() && m_items.at(m_errorIndex).kind == Error)
        removeItemAt(m_errorIndex);
    m_errorIndex = -1;
}

void ChatTranscriptView::appendSystem(const QString &text)
{
    Item &item = appendHolderItem(System);
    item.text = text;
    const int index = int(m_items.size()) - 1;
    realize(index);
    fadeIn(m_items.at(index).content);
    scheduleWindowSync();
    scrollToBottomIfNeeded(false);
}

void ChatTranscriptView::appendActivitySummary(const QString &text)
{
    Item &item = appendHolderItem(Summary);
    item.text = text;
    const int index = int(m_items.size()) - 1;
    realize(index);
    fadeIn(m_items.at(index).content);
    scheduleWindowSync();
    scrollToBottomIfNeeded(false);
}

void ChatTranscriptView::appendTurnFileSummary(const QList<QJsonObject> &files)
{
    // The count covers all entries, while a file without a path adds a blank line. Files a.cpp and
    // b.cpp give a heading with 2 and then one line for each name.
    QStringList lines{tr("Changed %n file(s)", nullptr, int(files.size()))};
    for (const QJsonObject &file : files)
        lines << file.value(QStringLiteral("path")).toString();
    appendActivitySummary(lines.join(QLatin1Char('\n')));
}
