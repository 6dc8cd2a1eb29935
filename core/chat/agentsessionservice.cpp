/*
 * Keeps the conversation store, the running tasks and the listeners' signals in step. bindTask
 * pairs a conversation with a task id, and it counts as running until a terminal bus event, a
 * removal or cancelAllRunning ends the pairing; in between, events are traced back to their
 * conversation through it. Changes go into the store before a save is scheduled or a signal sent.
 * The containers have no lock and belong to the object's thread: createSubagent, appendMessage and
 * bindTask move themselves there, while calls that touch the same containers directly must be made
 * on it.
 */
#include "core/chat/agentsessionservice.h"

#include "core/tasks/taskmanager.h"

#include <QCoreApplication>
#include <QThread>

AgentSessionService::AgentSessionService(EventBus *bus, TaskManager *tasks, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_tasks(tasks)
{
    // Every change is written by the timer's background writer (or at quit),
    // never by a whole-file write and sync on this thread.
    m_store.setOwnerWrites(true);
    // The slot runs on this object's thread even for events published from another, since a
    // default connection queues those.
    if (m_bus)
        connect(m_bus, &EventBus::eventPublished, this, &AgentSessionService::onBusEvent);
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &AgentSessionService::onAboutToQuit);
}

bool AgentSessionService::onOwnThread() const
{
    return QThread::currentThread() == thread();
}

const ConversationRecord *AgentSessionService::session(const QString &id) const
{
    return m_store.conversation(id);
}

QList<ConversationRecord> AgentSessionService::sessions() const
{
    return m_store.conversations();
}

QString AgentSessionService::activeId() const
{
    return m_store.activeId();
}

QStringList AgentSessionService::openIds() const
{
    return m_store.openIds();
}

bool AgentSessionService::isUnread(const QString &id) const
{
    return m_unreadIds.contains(id);
}

void AgentSessionService::retryIfUnsaved()
{
    if (m_store.isDirty())
        schedulePersist();
}

// The store call in the argument has already run, so listeners woken by the signal read the new
// value; a refused change sends nothing and schedules nothing.
bool AgentSessionService::savedChange(const QString &id, bool accepted)
{
    if (accepted) {
        emit sessionChanged(id);
        retryIfUnsaved();
    }
    return accepted;
}

QString AgentSessionService::create(const QString &title)
{
    const QString id = m_store.createConversation(title);
    schedulePersist();
    emit sessionCreated(id);
    emit activeSessionChanged(id);
    return id;
}

QString AgentSessionService::fork(const QString &id, int messageIndex)
{
    const QString newId = m_store.forkConversation(id, messageIndex);
    if (newId.isEmpty())
        return QString();
    emit sessionCreated(newId);
    emit activeSessionChanged(newId);
    schedulePersist();
    return newId;
}

QString AgentSessionService::duplicate(const QString &id)
{
    return fork(id, -1);
}

QString AgentSessionService::createSubagent(const QString &parentId, const QString &title)
{
    // A worker waits here until the owning thread has run the lambda, which is why the lambda may
    // write to the local result by reference. The thread check is essential: a blocking call from
    // the owning thread to itself would deadlock, and so would a worker that the owning thread is
    // waiting for.
    if (!onOwnThread()) {
        QString result;
        const QString parent = parentId;
        const QString name = title;
        QMetaObject::invokeMethod(
            this, [this, parent, name, &result] { result = createSubagent(parent, name); },
            Qt::BlockingQueuedConnection);
        return result;
    }
    // Read before the creation, which may move the active id. With A active and a known parent P,
    // P is active afterwards; with an unknown or empty parent, A is.
    const QString previous = m_store.activeId();
    const QString keep = (!parentId.isEmpty() && m_store.conversation(parentId)) ? parentId : previous;
    const QString id = m_store.createConversation(title);
    if (id.isEmpty())
        return QString();
    m_store.markAsSubagent(id, parentId);
    if (!keep.isEmpty() && keep != id)
        m_store.setActiveId(keep);
    schedulePersist();
    emit sessionCreated(id);
    emit sessionChanged(id);
    // Announces the id that is active now, which need not be the new subagent.
    emit activeSessionChanged(m_store.activeId());
    return id;
}

bool AgentSessionService::archive(const QString &id)
{
    return savedChange(id, m_store.setArchived(id, true));
}

bool AgentSessionService::unarchive(const QString &id)
{
    return savedChange(id, m_store.setArchived(id, false));
}

bool AgentSessionService::rename(const QString &id, const QString &title)
{
    return savedChange(id, m_store.rename(id, title));
}

bool AgentSessionService::setPinned(const QString &id, bool pinned)
{
    return savedChange(id, m_store.setPinned(id, pinned));
}

bool AgentSessionService::setModel(const QString &id, const QString &model)
{
    return savedChange(id, m_store.setModel(id, model));
}

bool AgentSessionService::setComposerDraft(const QString &id, const QString &text)
{
    // Sends no sessionChanged, unlike the setters that end in savedChange, so editing a draft does
    // not make listeners refresh.
    if (!m_store.setComposerDraftUnsaved(id, text))
        return false;
    if (m_store.isDirty())
        schedulePersist();
    return true;
}

bool AgentSessionService::remove(const QString &id)
{
    if (!m_store.conversation(id))
        return false;
    // Cancelling comes first because it finds the task through m_runtimes. Once that entry is
    // gone, later events of the task match no conversation and are ignored.
    cancel(id);
    m_runtimes.remove(id);
    m_unreadIds.remove(id);
    const bool wasActive = m_store.activeId() == id;
    if (!m_store.deleteConversation(id))
        return false;
    retryIfUnsaved();
    if (m_viewingId == id) {
        m_viewingId.clear();
        emit viewingSessionChanged(QString());
    }
    emit sessionRemoved(id);
    if (wasActive)
        emit activeSessionChanged(m_store.activeId());
    emit runningCountChanged(runningCount());
    return true;
}

void AgentSessionService::setActiveId(const QString &id)
{
    if (id == m_store.activeId())
        return;
    m_store.setActiveId(id);
    schedulePersist();
    emit activeSessionChanged(id);
}

void AgentSessionService::setOpenIds(const QStringList &ids)
{
    m_store.setOpenIds(ids);
    schedulePersist();
}

void AgentSessionService::appendMessage(const QString &id, const ChatHistoryMessage &message)
{
    if (!onOwnThread()) {
        const QString conversationId = id;
        const ChatHistoryMessage copy = message;
        // The copies travel into the lambda; the call returns only after the owning thread has
        // handled the row, so rows appended by one worker keep their order.
        QMetaObject::invokeMethod(
            this, [this, conversationId, copy] { appendMessage(conversationId, copy); },
            Qt::BlockingQueuedConnection);
        return;
    }
    if (!m_store.conversation(id))
        return;
    // A row stored on the way out (a turn cancelled by the quit) follows
    // what had streamed; the turn stays open, to be told interrupted.
    if (m_quitting)
        m_store.settleOpenTurnText(id);
    m_store.append(id, message);
    // What streamed before the row is in it now.
    if (message.role == QLatin1String("agent") && !m_quitting)
        m_store.clearOpenTurnText(id, message.taskId);
    schedulePersist();
    emit sessionChanged(id);
}

void AgentSessionService::bindTask(const QString &conversationId, const QString &taskId)
{
    if (!onOwnThread()) {
        const QString conversation = conversationId;
        const QString task = taskId;
        QMetaObject::invokeMethod(
            this, [this, conversation, task] { bindTask(conversation, task); }, Qt::BlockingQueuedConnection);
        return;
    }
    if (conversationId.isEmpty() || taskId.isEmpty() || !m_store.conversation(conversationId))
        return;
    // One task per conversation: a second binding replaces the first, whose events then no longer
    // match.
    m_runtimes.insert(conversationId, Runtime{taskId});
    m_store.openTurn(conversationId, taskId);
    schedulePersist();
    emit sessionChanged(conversationId);
    emit runningCountChanged(runningCount());
}

void AgentSessionService::clearTask(const QString &conversationId)
{
    // A second call finds nothing and stays silent, so listeners get one change per finished run.
    if (!m_runtimes.remove(conversationId))
        return;
    emit sessionChanged(conversationId);
    emit runningCountChanged(runningCount());
}

QString AgentSessionService::runningTaskId(const QString &conversationId) const
{
    return m_runtimes.value(conversationId).taskId;
}

QString AgentSessionService::conversationForTask(const QString &taskId) const
{
    if (taskId.isEmpty())
        return QString();
    // A linear search on every bus event that names a task: the pairing is keyed by conversation,
    // so the task id has to be looked for in the values.
    for (auto it = m_runtimes.cbegin(); it != m_runtimes.cend(); ++it) {
        if (it->taskId == taskId)
            return it.key();
    }
    return QString();
}

bool AgentSessionService::isWaitingForUser(const QString &conversationId) const
{
    // The flag alone is not enough: it can outlive the run when the entry in m_runtimes goes
    // without a terminal event, as in cancelAllRunning.
    return m_waitingIds.contains(conversationId) && isRunning(conversationId);
}

void AgentSessionService::setWaitingForUser(const QString &id, bool waiting)
{
    // Every event of a bound run comes through here, so the unchanged case must return without a
    // signal; otherwise each token would refresh the listeners.
    if (m_waitingIds.contains(id) == waiting)
        return;
    if (waiting)
        m_waitingIds.insert(id);
    else
        m_waitingIds.remove(id);
    emit sessionChanged(id);
}

bool AgentSessionService::isRunning(const QString &conversationId) const
{
    return !runningTaskId(conversationId).isEmpty();
}

QStringList AgentSessionService::runningConversationIds() const
{
    return m_runtimes.keys();
}

QString AgentSessionService::busyConversationId() const
{
    return m_runtimes.isEmpty() ? QString() : m_runtimes.cbegin().key();
}

int AgentSessionService::runningCount() const
{
    int n = 0;
    for (const Runtime &r : m_runtimes) {
        if (!r.taskId.isEmpty())
            ++n;
    }
    return n;
}

bool AgentSessionService::atCapacity() const
{
    return runningCount() >= maxConcurrentConversations();
}

bool AgentSessionService::canStart(const QString &conversationId) const
{
    // An empty id skips this test and is measured against the limit only. With a limit of 3 and 3
    // running, any start is refused.
    if (!conversationId.isEmpty() && isRunning(conversationId))
        return false;
    return !atCapacity();
}

void AgentSessionService::emitRunningCount()
{
    emit runningCountChanged(runningCount());
}

void AgentSessionService::cancel(const QString &conversationId)
{
    const QString taskId = runningTaskId(conversationId);
    // Only asks for the cancellation; the pairing stays until the task's terminal event reaches
    // onBusEvent.
    if (!taskId.isEmpty() && m_tasks)
        (void)m_tasks->cancelTask(taskId);
}

void AgentSessionService::cancelAllRunning()
{
    // The ids are copied first, since a cancellation may come back through onBusEvent and remove
    // entries from m_runtimes during the loop.
    const QStringList ids = m_runtimes.keys();
    for (const QString &id : ids)
        cancel(id);
    m_runtimes.clear();
}

void AgentSessionService::markUnread(const QString &id)
{
    if (id.isEmpty() || id == m_viewingId || m_unreadIds.contains(id))
        return;
    m_unreadIds.insert(id);
    emit sessionChanged(id);
}

void AgentSessionService::setViewingId(const QString &id)
{
    if (id == m_viewingId)
        return;
    m_viewingId = id;
    if (!id.isEmpty()) {
        m_unreadIds.remove(id);
        emit sessionChanged(id);
    }
    emit viewingSessionChanged(id);
}

void AgentSessionService::onBusEvent(const BusEvent &event)
{
    const QString id = conversationForTask(event.taskId);
    if (id.isEmpty())
        return;
    const QString &type = event.type;
    const bool completed = type == QLatin1String("task.completed");
    const bool failed = type == QLatin1String("task.failed");
    const bool cancelled = type == QLatin1String("task.cancelled");
    // A run waits on the user from its ask until its next event.
    setWaitingForUser(id, type == QLatin1String("agent.waiting_permission"));
    // The end of a task is handled in order: a subagent's last row, the closing of the turn, then
    // clearTask, which comes last so that the signals it sends find everything in place.
    if (completed || failed || cancelled) {
        const ConversationRecord *record = m_store.conversation(id);
        // Only subagents get their closing row here; for other conversations this branch stores no
        // message.
        if (record && m_tasks && record->isSubagent) {
            const TaskActionResult found = m_tasks->getTask(event.taskId);
            if (found.ok) {
                QString text;
                // Words of our own are stored with their code, so the row is
                // drawn in the window's language; the text stays for the model.
                QString say;
                if (completed) {
                    // The first non-empty key wins: an empty "final" with "Done" under "content"
                    // gives "Done". When none has text, no row is stored.
                    for (const char *key : {"final", "final_text", "content"}) {
                        text = found.task.result.value(QLatin1String(key)).toString();
                        if (!text.isEmpty())
                            break;
                    }
                } else if (failed) {
                    // The task's own error is kept without a code; only the fallback sentence
                    // below carries one.
                    text = found.task.error;
                    if (text.isEmpty()) {
                        text = QStringLiteral("Subagent failed.");
                        say = QStringLiteral("subagent_failed");
                    }
                } else {
                    text = QStringLiteral("Subagent cancelled.");
                    say = QStringLiteral("subagent_cancelled");
                }
                if (!text.trimmed().isEmpty()) {
                    ChatHistoryMessage row;
                    row.role = QStringLiteral("agent");
                    row.content = text;
                    row.ts = chatTimestampNow();
                    row.taskId = event.taskId;
                    row.extra.insert(QStringLiteral("subagent_terminal"), true);
                    if (!say.isEmpty())
                        row.extra.insert(QStringLiteral("say"), say);
                    m_store.append(id, row);
                    schedulePersist();
                    emit sessionChanged(id);
                }
            }
        }
        if (!m_quitting) {
            m_store.closeOpenTurn(id);
            schedulePersist();
        }
        clearTask(id);
        return;
    }
    if (type == QLatin1String("agent.token")) {
        m_store.appendOpenTurnText(id, event.taskId, event.payload.value(QStringLiteral("delta")).toString(),
                                   qsizetype(event.payload.value(QStringLiteral("cut_characters")).toDouble()));
        persistWithinDelay();
    }
    if (type == QLatin1String("agent.tool_finished")) {
        const QString tool = event.payload.value(QStringLiteral("tool")).toString();
        // No store setter runs for these tools here, so the store has to be told that there is
        // something to write before the save is scheduled.
        if (tool == QLatin1String("TodoWrite") || tool == QLatin1String("CreatePlan")
            || tool == QLatin1String("SwitchMode")) {
            m_store.markDirty();
            schedulePersist();
        }
    }
    // A token or tool event falls through to here after its own step. The unread mark skips the
    // conversation on view, but sessionOutput is sent for it too. Events starting with "task."
    // match no prefix and end without either.
    if (type.startsWith(QLatin1String("agent.")) || type.startsWith(QLatin1String("tool."))
        || type.startsWith(QLatin1String("permission.")) || type.startsWith(QLatin1String("terminal."))) {
        markUnread(id);
        emit sessionOutput(id);
    }
}
