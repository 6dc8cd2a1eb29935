/*
 * Moves the conversation store between memory and its files without blocking the caller. Changes
 * arm a single-shot timer; writeStep then takes a blob from the store and hands it to a worker,
 * and onWriteDone arms the timer again after a failure or if the store changed meanwhile. A
 * workspace change takes the old content as a blob, puts the store into a pending switch, and lets
 * one job write the old content and load the new. Ordinary saves do nothing while a load or switch
 * is pending.
 */
#include "core/chat/agentsessionservice.h"

#include "core/app/asyncwork.h"
#include "core/prefs/prefruntime.h"
#include "core/workspace/workspaceservice.h"

#include <QTimer>

namespace {

constexpr int kWriteDelayMs = 600;
constexpr int kBusyRetryMs = 200;
constexpr int kWorkspaceChangeDelayMs = 30;

} // namespace

AgentSessionService::~AgentSessionService()
{
    // The timer is made on first use, so it may still be null here and in the other methods that
    // stop it.
    if (m_persistTimer)
        m_persistTimer->stop();
    if (!m_loadInProgress && !m_store.isSwitchPending())
        (void)m_store.save();
}

void AgentSessionService::schedulePersist()
{
    if (m_loadInProgress || m_store.isSwitchPending())
        return;
    if (!m_persistTimer) {
        m_persistTimer = new QTimer(this);
        m_persistTimer->setSingleShot(true);
        connect(m_persistTimer, &QTimer::timeout, this, &AgentSessionService::writeStep);
    }
    // start() on a running timer begins the delay anew: calls at 0 ms and 400 ms give one write at
    // about 1000 ms.
    m_persistTimer->start(kWriteDelayMs);
}

void AgentSessionService::persistWithinDelay()
{
    // A running timer is left alone: calls at 0, 100 and 500 ms still write at about 600 ms.
    if (m_persistTimer && m_persistTimer->isActive())
        return;
    schedulePersist();
}

void AgentSessionService::writeStep()
{
    if (m_loadInProgress || m_store.isSwitchPending() || !m_store.isDirty())
        return;
    // A file that could not be read nor set aside is never replaced.
    if (ConversationStore::isWriteRefused(m_store.filePath()))
        return;
    // One write at a time, so an older blob cannot land on top of a newer one. The store stays
    // dirty, as no blob has been taken yet.
    if (m_writeInFlight) {
        m_persistTimer->start(kBusyRetryMs);
        return;
    }
    // Serialising a big store takes long: the writer does it off this thread.
    const ConversationStore::PersistBlob blob = m_store.takeUnserialisedPersistBlob();
    if (blob.isEmpty())
        return;
    m_writeInFlight = true;
    AsyncWork::run<bool>(
        this, [blob] { return ConversationStore::writePersistBlob(blob); },
        [this](const bool &ok) { onWriteDone(ok); });
}

void AgentSessionService::onWriteDone(bool ok)
{
    m_writeInFlight = false;
    if (!ok) {
        // Without the mark the next writeStep could find the store unchanged and return, and the
        // content of the failed blob would stay unwritten.
        m_store.markDirty();
        schedulePersist();
        return;
    }
    if (m_store.isDirty())
        schedulePersist();
}

void AgentSessionService::saveNow()
{
    if (m_loadInProgress || m_store.isSwitchPending())
        return;
    if (!m_store.save())
        schedulePersist();
}

void AgentSessionService::persist()
{
    if (m_persistTimer)
        m_persistTimer->stop();
    saveNow();
}

void AgentSessionService::onAboutToQuit()
{
    m_quitting = true;
    if (m_persistTimer)
        m_persistTimer->stop();
    if (m_loadInProgress || m_store.isSwitchPending())
        return;
    // With the preference off the list is empty, which also clears ids noted earlier.
    const QStringList interrupted =
        PrefRuntime::continueInterruptedAgents() ? runningConversationIds() : QStringList{};
    m_store.setInterruptedIds(interrupted);
    // setInterruptedIds may only have marked the store dirty; this writes it on this thread before
    // the process ends.
    if (m_store.isDirty())
        (void)m_store.save();
}

void AgentSessionService::bindWorkspace(WorkspaceService *workspace)
{
    // The signal is already connected; a second connection would run the reload twice for each
    // change.
    if (workspace && workspace == m_workspace) {
        reloadForCurrentWorkspace();
        return;
    }
    if (m_workspace)
        disconnect(m_workspace, &WorkspaceService::workspaceChanged, this, nullptr);
    m_workspace = workspace;
    if (m_workspace) {
        connect(m_workspace, &WorkspaceService::workspaceChanged, this, [this] {
            QTimer::singleShot(kWorkspaceChangeDelayMs, this, &AgentSessionService::reloadForCurrentWorkspace);
        });
    }
    QTimer::singleShot(0, this, &AgentSessionService::reloadForCurrentWorkspace);
}

void AgentSessionService::reloadForCurrentWorkspace()
{
    const QString uri = (m_workspace && m_workspace->isOpen()) ? m_workspace->handle().uri() : QString();
    const QString storageId = ConversationStore::storageIdForUri(uri);
    // An empty storage id means nothing was loaded yet, so the first call goes on even without a
    // workspace.
    if (!m_store.storageId().isEmpty() && storageId == m_store.storageId())
        return;

    // Done before the blob is taken, while the store still holds the conversations these tasks
    // belong to.
    cancelAllRunning();
    m_unreadIds.clear();
    m_viewingId.clear();

    ConversationStore::PersistBlob oldBlob;
    if (!m_store.storageId().isEmpty()) {
        if (m_persistTimer)
            m_persistTimer->stop();
        if (m_store.isDirty())
            oldBlob = m_store.takeUnserialisedPersistBlob();
    }

    // Set before the signals below, so a slot that asks for a write is turned away.
    m_loadInProgress = true;
    const int generation = ++m_loadGeneration;
    emit sessionsLoadStarted();

    m_store.beginAsyncSwitch(uri);
    emit viewingSessionChanged(QString());
    emit sessionsReloaded();
    emit activeSessionChanged(m_store.activeId());
    emit runningCountChanged(runningCount());

    // The old workspace's last content is written before the new one is
    // read, in one job: a load racing the write could miss what the switch
    // wrote (loose conversations an empty workspace adopts, or the same
    // workspace opened again).
    AsyncWork::run<ConversationStore>(
        this,
        [uri, oldBlob] {
            if (!oldBlob.isEmpty())
                (void)ConversationStore::writePersistBlob(oldBlob);
            ConversationStore loaded;
            (void)ConversationStore::loadWorkspaceInto(&loaded, uri);
            return loaded;
        },
        [this, generation](const ConversationStore &loaded) {
            // With two quick switches the first load carries 1 and the second 2; the first result
            // finds 2 here and is dropped, and loading stays flagged until the second arrives.
            if (generation != m_loadGeneration)
                return;
            ConversationStore copy = loaded;
            m_store.adoptLoadedStore(std::move(copy));
            // Turns left open by a process that was killed or crashed.
            (void)m_store.settleOpenTurns(PrefRuntime::continueInterruptedAgents());
            // Cleared before schedulePersist, which would otherwise return without arming the
            // write of the settled turns.
            m_loadInProgress = false;
            emit sessionsReloaded();
            emit activeSessionChanged(m_store.activeId());
            emit sessionsLoadFinished();
            emit runningCountChanged(runningCount());
            schedulePersist();
        });
}

// True once per noted id: the first call takes the id off the list, so a second one returns false.
bool AgentSessionService::consumeInterrupted(const QString &id)
{
    QStringList ids = m_store.interruptedIds();
    if (!ids.contains(id))
        return false;
    ids.removeAll(id);
    m_store.setInterruptedIds(ids);
    retryIfUnsaved();
    return true;
}
