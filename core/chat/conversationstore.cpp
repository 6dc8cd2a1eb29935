#include "core/chat/conversationstore.h"

#include "core/chat/agentmodestore.h"
#include "core/chat/todostore.h"
#include "core/events/textcut.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <QUuid>

#include <cerrno>
#include <csignal>

namespace {

// Also the sign of an untitled conversation: append replaces it with the first user message.
const QString kNewAgent = QStringLiteral("New agent");

bool isUser(const ChatHistoryMessage &m)
{
    return m.role == QLatin1String("user");
}

// The sidecar stores keep entries by conversation id, and these would stay behind when the record
// goes.
void forgetSidecars(const QString &id)
{
    TodoStore::instance()->remove(id);
    AgentModeStore::instance()->remove(id);
}

// The three go together: the count says how many rows the summary covers, so it means nothing once
// the summary is gone.
void resetSummary(ConversationRecord &r)
{
    r.summary.clear();
    r.summaryArchives.clear();
    r.summarizedMessageCount = 0;
}

} // namespace

QString ConversationStore::makeId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

int ConversationStore::indexOf(const QString &id) const
{
    for (int i = 0; i < m_conversations.size(); ++i) {
        if (m_conversations.at(i).id == id)
            return i;
    }
    return -1;
}

// The pointer leads into m_conversations and holds only until the list next changes, so it must
// not be kept across an insert, a removal or a prune.
const ConversationRecord *ConversationStore::conversation(const QString &id) const
{
    const int i = indexOf(id);
    return i < 0 ? nullptr : &m_conversations.at(i);
}

ConversationRecord *ConversationStore::conversation(const QString &id)
{
    const int i = indexOf(id);
    // operator[] detaches a shared list first, so writing through the pointer does not alter
    // another copy of it.
    return i < 0 ? nullptr : &m_conversations[i];
}

const ConversationRecord *ConversationStore::activeConversation() const
{
    return conversation(m_activeId);
}

ConversationRecord *ConversationStore::activeConversation()
{
    return conversation(m_activeId);
}

QList<ChatHistoryMessage> ConversationStore::messages(const QString &id) const
{
    const ConversationRecord *r = conversation(id);
    return r ? r->messages : QList<ChatHistoryMessage>{};
}

int ConversationStore::messageCount(const QString &id) const
{
    const ConversationRecord *r = conversation(id);
    return r ? int(r->messages.size()) : 0;
}

QString ConversationStore::composerDraft(const QString &id) const
{
    const ConversationRecord *r = conversation(id);
    return r ? r->composerDraft : QString();
}

int ConversationStore::findUserMessageIndexByTaskId(const QString &conversationId, const QString &taskId) const
{
    const ConversationRecord *r = conversation(conversationId);
    // Rows without a task have an empty task id; an empty search would match the first such user
    // row.
    if (!r || taskId.isEmpty())
        return -1;
    for (int i = 0; i < r->messages.size(); ++i) {
        if (isUser(r->messages.at(i)) && r->messages.at(i).taskId == taskId)
            return i;
    }
    return -1;
}

QString ConversationStore::transcriptText(const QString &id) const
{
    const ConversationRecord *r = conversation(id);
    return r ? transcriptText(*r) : QString();
}

QString ConversationStore::transcriptText(const ConversationRecord &record)
{
    QString out;
    appendTranscriptText(out, record);
    return out;
}

// Adds to whatever the buffer already holds and trims only its own part: with "A" in the buffer, a
// user row " hi " gives "AYou:  hi".
void ConversationStore::appendTranscriptText(QString &out, const ConversationRecord &record)
{
    const qsizetype start = out.size();
    for (const ChatHistoryMessage &m : record.messages) {
        // Rows of other roles go in without a label.
        if (isUser(m))
            out += QLatin1String("You: ");
        else if (m.role == QLatin1String("agent"))
            out += QLatin1String("Agent: ");
        out += m.content;
        out += QLatin1Char('\n');
    }
    // Trimmed at both ends, in place.
    qsizetype end = out.size();
    while (end > start && out.at(end - 1).isSpace())
        --end;
    qsizetype from = start;
    while (from < end && out.at(from).isSpace())
        ++from;
    // The tail is cut first, while the positions are still valid; removing the front shifts
    // everything after it.
    out.truncate(end);
    if (from > start)
        out.remove(start, from - start);
}

// Tells whether some user row was stored with the full context, recognised by one of three opening
// tags in its model content. The visible content is not searched.
bool ConversationStore::conversationHasFullModelContext(const QString &id) const
{
    const ConversationRecord *r = conversation(id);
    if (!r)
        return false;
    for (const ChatHistoryMessage &m : r->messages) {
        if (!isUser(m))
            continue;
        const QString content = m.extra.value(QLatin1String("model_content")).toString();
        if (content.contains(QLatin1String("<rules>")) || content.contains(QLatin1String("<agent_skills>"))
            || content.contains(QLatin1String("<mcp_instructions>")))
            return true;
    }
    return false;
}

void ConversationStore::insertFront(ConversationRecord record)
{
    const QString id = record.id;
    m_conversations.prepend(std::move(record));
    // Shields the new record while pruning. m_activeId still names the former active conversation
    // at this point, so that one is spared too.
    m_justInserted = id;
    pruneOverflow();
    m_justInserted.clear();
    m_activeId = id;
    if (m_openIds.isEmpty() || m_openIds.first() != id)
        m_openIds.prepend(id);
}

QString ConversationStore::createConversation(const QString &title)
{
    ConversationRecord r;
    r.id = makeId();
    r.title = title.isEmpty() ? kNewAgent : title;
    r.updatedAt = chatTimestampNow();
    r.mode = QStringLiteral("agent");
    // The mode is set in the sidecar as well as in the record, so both agree from the start.
    AgentModeStore::instance()->setMode(r.id, r.mode);
    // Copied before the move, which may leave the record's id empty.
    const QString id = r.id;
    insertFront(std::move(r));
    m_dirty = true;
    return id;
}

QString ConversationStore::nextForkTitle(const QString &title)
{
    // The last option lets the dot match line breaks, so a title of several lines is still
    // recognised.
    static const QRegularExpression prefix(QStringLiteral("^\\((\\d+)\\)\\s+(.*)$"),
                                           QRegularExpression::DotMatchesEverythingOption);
    QString base = title.trimmed();
    if (base.isEmpty())
        base = kNewAgent;
    const QRegularExpressionMatch m = prefix.match(base);
    // An existing number is dropped, not raised: "Fix" and "(3) Fix" both become "(1) Fix".
    if (m.hasMatch())
        base = m.captured(2);
    return QStringLiteral("(1) ") + base;
}

// A negative index copies all rows and keeps the summary; otherwise the copy ends with the row at
// that index. The source pointer is used only before insertFront, which changes the list it leads
// into.
QString ConversationStore::forkConversation(const QString &sourceId, int upToIndex)
{
    const ConversationRecord *source = conversation(sourceId);
    if (!source)
        return QString();
    ConversationRecord r = *source;
    pullSidecars(r); // the record holds them only as of the last save
    r.id = makeId();
    r.archived = false;
    r.pinned = false;
    r.isSubagent = false;
    r.parentConversationId.clear();
    r.composerDraft.clear();
    r.updatedAt = chatTimestampNow();
    r.title = nextForkTitle(source->title);
    if (upToIndex >= 0) {
        if (!r.messages.isEmpty()) {
            // With 5 rows, index 2 keeps 3 of them and index 9 keeps all 5.
            const int last = qMin(upToIndex, int(r.messages.size()) - 1);
            r.messages.resize(last + 1);
        }
        // The summary may cover rows that were just cut off.
        resetSummary(r);
    }
    // Comes after the new id is set, so the sidecar entries go under the copy's id and leave the
    // source's alone.
    pushSidecars(r);
    const QString id = r.id;
    insertFront(std::move(r));
    (void)saveChange();
    return id;
}

bool ConversationStore::deleteConversation(const QString &id)
{
    const int i = indexOf(id);
    if (i < 0)
        return false;
    forgetSidecars(id);
    m_openTurns.remove(id);
    m_removedIds.insert(id);
    m_conversations.removeAt(i);
    m_openIds.removeAll(id);
    // The front record takes over, or none when the list is now empty.
    if (m_activeId == id)
        m_activeId = m_conversations.isEmpty() ? QString() : m_conversations.first().id;
    (void)saveChange();
    // Called last, so the callback finds the conversation already gone from the store.
    if (m_onDeleted)
        m_onDeleted(id);
    return true;
}

bool ConversationStore::rename(const QString &id, const QString &title)
{
    ConversationRecord *r = conversation(id);
    if (!r)
        return false;
    const QString trimmed = title.trimmed();
    // A blank title brings back the default, and with it the automatic title from the next user
    // message.
    r->title = trimmed.isEmpty() ? kNewAgent : trimmed;
    r->updatedAt = chatTimestampNow();
    (void)saveChange();
    return true;
}

bool ConversationStore::setArchived(const QString &id, bool archived)
{
    ConversationRecord *r = conversation(id);
    if (!r)
        return false;
    r->archived = archived;
    r->updatedAt = chatTimestampNow();
    // Archiving also closes the conversation; taking it out of the archive does not open it again.
    if (archived) {
        m_openIds.removeAll(id);
        if (m_activeId == id) {
            m_activeId.clear();
            // The flag is already set above, so the loop passes over this record and takes the
            // first one still unarchived. If there is none, the active id stays empty.
            for (const ConversationRecord &c : std::as_const(m_conversations)) {
                if (!c.archived) {
                    m_activeId = c.id;
                    break;
                }
            }
        }
    }
    (void)saveChange();
    return true;
}

bool ConversationStore::setPinned(const QString &id, bool pinned)
{
    return setAndSave(id, &ConversationRecord::pinned, pinned);
}

bool ConversationStore::setModel(const QString &id, const QString &model)
{
    return setAndSave(id, &ConversationRecord::model, model);
}

bool ConversationStore::setComposerDraft(const QString &id, const QString &text)
{
    return setAndSave(id, &ConversationRecord::composerDraft, text);
}

// For frequent calls: no save happens here, and only a real change marks the store dirty.
// Unchanged text still returns true, as the result tells whether the conversation exists.
bool ConversationStore::setComposerDraftUnsaved(const QString &id, const QString &text)
{
    ConversationRecord *r = conversation(id);
    if (!r)
        return false;
    if (r->composerDraft != text) {
        r->composerDraft = text;
        m_dirty = true;
    }
    return true;
}

// When the owner writes, the change is only marked and the result is true, which then says nothing
// about the file. During a pending switch it is not even marked.
bool ConversationStore::saveChange()
{
    if (!m_ownerWrites)
        return save();
    if (!m_switchPending)
        m_dirty = true;
    return true;
}

// Shared body of the plain setters; the field is a pointer to member, such as the pinned flag. The
// time stamp is left alone, so pinning or choosing a model does not make a conversation look newly
// updated.
template <typename T>
bool ConversationStore::setAndSave(const QString &id, T ConversationRecord::*field, const T &value)
{
    ConversationRecord *r = conversation(id);
    if (!r)
        return false;
    r->*field = value;
    (void)saveChange();
    return true;
}

void ConversationStore::setActiveId(const QString &id)
{
    // An empty id is allowed and clears the choice; an unknown one leaves the current choice as it
    // is.
    if (!id.isEmpty() && indexOf(id) < 0)
        return;
    m_activeId = id;
    m_dirty = true;
}

void ConversationStore::setOpenIds(const QStringList &ids)
{
    QStringList kept;
    for (const QString &id : ids) {
        // Keeps the order and drops empty, repeated and unknown ids: a, b, a, x with x unknown
        // becomes a, b.
        if (!id.isEmpty() && !kept.contains(id) && indexOf(id) >= 0)
            kept.append(id);
    }
    if (kept == m_openIds)
        return;
    m_openIds = kept;
    m_dirty = true;
}

void ConversationStore::setInterruptedIds(const QStringList &ids)
{
    m_interruptedIds = ids;
    (void)saveChange();
}

void ConversationStore::openTurn(const QString &id, const QString &taskId)
{
    if (id.isEmpty() || taskId.isEmpty() || indexOf(id) < 0)
        return;
    // Process id, host and start time together name the writer, since a process id alone can be
    // given out again. A turn already open for this conversation is replaced, along with its text.
    m_openTurns.insert(id, OpenTurn{taskId, QString(), QCoreApplication::applicationPid(),
                                    QSysInfo::machineHostName(),
                                    processStartTime(QCoreApplication::applicationPid())});
    m_dirty = true;
}

// Reads the process table under /proc. Where that does not exist, or the process has ended, the
// result is empty, which the callers have to handle as unknown.
QString ConversationStore::processStartTime(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = file.readAll();
    // The name (field 2) is in parentheses and may hold blanks or ")":
    // the fields after it start past the last ")". Field 22 is the start time.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return {};
    // simplified() removes the blank after the parenthesis, which would otherwise become an empty
    // first entry and shift every index by one. Field 22 is then entry 19, so at least 20 entries
    // are needed.
    const QList<QByteArray> rest = line.mid(close + 1).simplified().split(' ');
    // rest[0] is field 3.
    constexpr int kStartField = 22 - 3;
    return rest.size() > kStartField ? QString::fromLatin1(rest.at(kStartField)) : QString();
}

bool ConversationStore::OpenTurn::ownedHere() const
{
    if (pid != QCoreApplication::applicationPid() || host != QSysInfo::machineHostName())
        return false;
    // The pid of a dead writer this process was given is not this process.
    return started.isEmpty() || started == processStartTime(pid);
}

bool ConversationStore::OpenTurn::writerStillRuns() const
{
    // Files from older builds name no writer: their turns ended with it.
    if (pid <= 0 || pid == QCoreApplication::applicationPid() || host != QSysInfo::machineHostName())
        return false;
    // Signal 0 delivers nothing and only tests whether the process exists. EPERM means it does
    // exist but belongs to another user.
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM)
        return false;
    // Alive, but another process that took a dead writer's pid.
    const QString now = processStartTime(pid);
    return started.isEmpty() || now.isEmpty() || now == started;
}

void ConversationStore::appendOpenTurnText(const QString &id, const QString &taskId, const QString &delta,
                                           qsizetype cut)
{
    const auto it = m_openTurns.find(id);
    // The task id must match, so a late piece from an earlier task does not end up in the current
    // turn.
    if (it == m_openTurns.end() || it->taskId != taskId || delta.isEmpty())
        return;
    // Kept to show what an ended process streamed: a long answer keeps its
    // start and its newest end, a marker between.
    if (it->kept.isEmpty() && !it->text.isEmpty())
        it->kept.append(it->text);
    it->kept.append(delta);
    it->kept.addCut(cut);
    // Until the kept text passes its head, adding the piece is enough; after that the text is
    // rebuilt, as its middle may have been cut.
    if (it->kept.pastHead())
        it->text = it->kept.text();
    else
        it->text += delta;
    m_dirty = true;
}

void ConversationStore::clearOpenTurnText(const QString &id, const QString &taskId)
{
    const auto it = m_openTurns.find(id);
    // The turn itself stays open; only its text goes, and an already empty one does not mark the
    // store dirty.
    if (it == m_openTurns.end() || it->taskId != taskId || it->text.isEmpty())
        return;
    it->text.clear();
    it->kept.clear();
    m_dirty = true;
}

void ConversationStore::closeOpenTurn(const QString &id)
{
    if (m_openTurns.remove(id))
        m_dirty = true;
}

// Turns the streamed text into an agent row marked as interrupted; blank text adds no row. The
// text is cleared either way, so a second call does not add the row again.
void ConversationStore::settleOpenTurnText(const QString &id)
{
    const auto it = m_openTurns.find(id);
    ConversationRecord *r = conversation(id);
    if (it == m_openTurns.end() || !r)
        return;
    if (!it->text.trimmed().isEmpty()) {
        ChatHistoryMessage row;
        row.role = QStringLiteral("agent");
        row.content = it->text;
        row.ts = chatTimestampNow();
        row.taskId = it->taskId;
        row.extra.insert(QStringLiteral("assistant_segment"), true);
        row.extra.insert(QStringLiteral("interrupted"), true);
        r->messages.append(row);
        r->updatedAt = chatTimestampNow();
        m_dirty = true;
    }
    it->text.clear();
    it->kept.clear();
}

// Closes the turns whose writer no longer runs and returns the ids of those whose conversation
// still exists. A turn without a conversation is dropped silently.
QStringList ConversationStore::settleOpenTurns(bool markInterrupted)
{
    QStringList settled;
    for (auto it = m_openTurns.begin(); it != m_openTurns.end();) {
        if (it->writerStillRuns()) { // another window is still streaming it
            ++it;
            continue;
        }
        const QString id = it.key();
        if (conversation(id)) {
            settleOpenTurnText(id);
            if (markInterrupted && !m_interruptedIds.contains(id))
                m_interruptedIds.append(id);
            settled.append(id);
        }
        // erase returns the entry after the removed one, so the iterator is advanced by hand only
        // in the branch that keeps a turn.
        it = m_openTurns.erase(m_openTurns.find(id));
        m_dirty = true;
    }
    return settled;
}

bool ConversationStore::markAsSubagent(const QString &id, const QString &parentId)
{
    ConversationRecord *r = conversation(id);
    if (!r)
        return false;
    r->isSubagent = true;
    r->parentConversationId = parentId.trimmed();
    // Archived records are spared by pruneOverflow and passed over when setArchived picks a new
    // active conversation.
    r->archived = true;
    m_openIds.removeAll(id);
    m_dirty = true;
    return true;
}

void ConversationStore::append(const QString &id, const ChatHistoryMessage &message)
{
    ConversationRecord *r = conversation(id);
    if (!r)
        return;
    r->messages.append(message);
    // The oldest rows go first: one row over the limit removes just the first.
    if (r->messages.size() > kMaxMessages)
        r->messages.remove(0, r->messages.size() - kMaxMessages);
    r->updatedAt = chatTimestampNow();
    // The record follows the last row that names a model; rows without one leave it unchanged.
    if (!message.model.isEmpty())
        r->model = message.model;
    const bool untitled = r->title == kNewAgent || r->title == QLatin1String("Chat") || r->title.trimmed().isEmpty();
    if (untitled && isUser(message)) {
        // "  Fix\n the bug " becomes "Fix the bug", cut to the title length. A blank message
        // leaves the default, so the next user message gets a try.
        const QString title = message.content.simplified().left(kTitleChars);
        r->title = title.isEmpty() ? kNewAgent : title;
    }
    m_dirty = true;
}

bool ConversationStore::clearMessages(const QString &id)
{
    ConversationRecord *r = conversation(id);
    if (!r)
        return false;
    r->messages.clear();
    resetSummary(*r);
    r->updatedAt = chatTimestampNow();
    // Returns the outcome of the save, where rename and the plain setters return true even if it
    // failed.
    return saveChange();
}

// Replaces the text of the user row with this task id and drops all rows after it: a match at
// index 3 of 8 leaves 4 rows. Without a match nothing changes.
bool ConversationStore::rewindToUserMessage(const QString &conversationId, const QString &taskId,
                                            const QString &content, const QString &display)
{
    ConversationRecord *r = conversation(conversationId);
    const int index = findUserMessageIndexByTaskId(conversationId, taskId);
    if (!r || index < 0)
        return false;
    ChatHistoryMessage &m = r->messages[index];
    m.content = content;
    m.ts = chatTimestampNow();
    // The stored model content was built for the old text.
    m.extra.remove(QLatin1String("model_content"));
    if (display.isEmpty())
        m.extra.remove(QLatin1String("display"));
    else
        m.extra.insert(QLatin1String("display"), display);
    r->messages.resize(index + 1);
    // The summary may cover rows that no longer exist.
    resetSummary(*r);
    r->updatedAt = chatTimestampNow();
    m_dirty = true;
    return true;
}

bool ConversationStore::setUserMessageTaskId(const QString &conversationId, const QString &fromTaskId,
                                             const QString &toTaskId)
{
    ConversationRecord *r = conversation(conversationId);
    if (!r || fromTaskId.isEmpty() || toTaskId.isEmpty())
        return false;
    const int index = findUserMessageIndexByTaskId(conversationId, fromTaskId);
    if (index < 0)
        return false;
    r->messages[index].taskId = toTaskId;
    r->updatedAt = chatTimestampNow();
    m_dirty = true;
    return true;
}

// Attaches the text sent to the model to a user row. A row with the same task id is taken first
// and overwritten; failing that, the search goes back from the newest user row to one that is
// still free.
bool ConversationStore::setUserModelContent(const QString &conversationId, const QString &taskId,
                                            const QString &modelContent)
{
    ConversationRecord *r = conversation(conversationId);
    if (!r || modelContent.trimmed().isEmpty())
        return false;
    int index = taskId.isEmpty() ? -1 : findUserMessageIndexByTaskId(conversationId, taskId);
    if (index < 0) {
        for (int i = int(r->messages.size()) - 1; i >= 0; --i) {
            ChatHistoryMessage &m = r->messages[i];
            if (!isUser(m))
                continue;
            // A user row that already has model content ends the search, so the text cannot land
            // on an older turn.
            if (!m.extra.value(QLatin1String("model_content")).toString().trimmed().isEmpty())
                return false;
            if (taskId.isEmpty() || m.taskId == taskId) {
                index = i;
                break;
            }
            // A row without a task is claimed for this one. Searching for t2 passes over a newer
            // row of t1 without content and gives an older unassigned row the id t2.
            if (m.taskId.isEmpty()) {
                m.taskId = taskId;
                index = i;
                break;
            }
        }
    }
    if (index < 0)
        return false;
    r->messages[index].extra.insert(QLatin1String("model_content"), modelContent);
    r->updatedAt = chatTimestampNow();
    m_dirty = true;
    return true;
}

bool ConversationStore::setSummary(const QString &id, const QString &summary)
{
    ConversationRecord *r = conversation(id);
    if (!r)
        return false;
    const QString trimmed = summary.trimmed();
    if (!trimmed.isEmpty()) {
        const QString stored = r->summary.trimmed();
        // The replaced summary is archived: "A" followed by "B" archives "A", while "A" again adds
        // nothing and only renews the count below.
        if (!stored.isEmpty() && stored != trimmed) {
            r->summaryArchives.append(stored);
            while (r->summaryArchives.size() > kMaxSummaryArchives)
                r->summaryArchives.removeFirst();
        }
        r->summary = trimmed;
        // The new summary is taken to cover every row present now.
        r->summarizedMessageCount = int(r->messages.size());
    } else {
        // Only the current summary goes; the archives stay, unlike in clearSummary.
        r->summary.clear();
        r->summarizedMessageCount = 0;
    }
    r->updatedAt = chatTimestampNow();
    m_dirty = true;
    return true;
}

void ConversationStore::clearSummary(const QString &id)
{
    ConversationRecord *r = conversation(id);
    if (!r)
        return;
    resetSummary(*r);
    r->updatedAt = chatTimestampNow();
    m_dirty = true;
}

void ConversationStore::pruneOverflow()
{
    // Archived, pinned, active and just inserted conversations are never chosen.
    const auto prunable = [this](const ConversationRecord &c) {
        return !c.archived && !c.pinned && c.id != m_activeId && c.id != m_justInserted;
    };
    while (m_conversations.size() > kMaxConversations) {
        int victim = -1;
        // Conversations without messages go first, searched from the back of the list: with a, b
        // and c in that order and only b empty, b goes although c is last.
        for (int i = int(m_conversations.size()) - 1; i >= 0 && victim < 0; --i) {
            const ConversationRecord &c = m_conversations.at(i);
            if (prunable(c) && c.messages.isEmpty())
                victim = i;
        }
        // Runs only when no empty one was found, and takes the last that may go.
        for (int i = int(m_conversations.size()) - 1; i >= 0 && victim < 0; --i) {
            if (prunable(m_conversations.at(i)))
                victim = i;
        }
        // Everything left is protected. The list then stays over its limit, and without this
        // return the loop would not end.
        if (victim < 0)
            return;
        const QString id = m_conversations.at(victim).id;
        forgetSidecars(id);
        m_removedIds.insert(id);
        m_openIds.removeAll(id);
        m_conversations.removeAt(victim);
    }
}
