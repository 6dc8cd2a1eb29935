/*
 * Answers and updates the per-conversation agent state held in hashes behind one mutex. Mode, plan
 * path, branch and step are cleaned before the lock is taken, and getters copy a value out under
 * it, so no caller holds a reference into a hash. Workspace overrides live elsewhere: those calls
 * go straight to ConversationWorkspaces without touching the mutex, and removal clears both
 * places, one after the other.
 */
#include "core/chat/agentmodestore.h"

#include "core/workspace/conversationworkspace.h"

#include <QMutexLocker>

AgentModeStore *AgentModeStore::instance()
{
    // Built on the first call; C++ makes that initialisation happen once even when several threads
    // arrive together.
    static AgentModeStore store;
    return &store;
}

QString AgentModeStore::normalizeModeId(const QString &id)
{
    // An unknown id passes through, so the result is not yet a valid mode: " Chat " ends as "ask",
    // while "Foo" ends as "foo".
    const QString m = id.trimmed().toLower();
    return m == QLatin1String("chat") ? QStringLiteral("ask") : m;
}

bool AgentModeStore::isAllowedModeId(const QString &id)
{
    static const QStringList allowed{QStringLiteral("agent"), QStringLiteral("debug"), QStringLiteral("plan"),
                                     QStringLiteral("ask"), QStringLiteral("multitask")};
    // Normalizing here lets "chat" pass although the list does not hold it; an empty id is
    // refused.
    return allowed.contains(normalizeModeId(id));
}

QString AgentModeStore::mode(const QString &conversationId) const
{
    QMutexLocker lock(&m_mutex);
    return m_modes.value(conversationId, QStringLiteral("agent"));
}

void AgentModeStore::setMode(const QString &conversationId, const QString &modeId)
{
    QString m = modeId.isEmpty() ? QStringLiteral("agent") : normalizeModeId(modeId);
    // An id of blanks is not empty above but normalizes to an empty one, so it is caught here.
    if (!isAllowedModeId(m))
        m = QStringLiteral("agent");
    QMutexLocker lock(&m_mutex);
    m_modes.insert(conversationId, m);
}

QString AgentModeStore::latestPlanPath(const QString &conversationId) const
{
    QMutexLocker lock(&m_mutex);
    return m_latestPlanPaths.value(conversationId);
}

void AgentModeStore::setLatestPlanPath(const QString &conversationId, const QString &path)
{
    const QString trimmed = path.trimmed();
    if (conversationId.trimmed().isEmpty() || trimmed.isEmpty())
        return;
    QMutexLocker lock(&m_mutex);
    m_latestPlanPaths.insert(conversationId, trimmed);
}

QString AgentModeStore::activeBranch(const QString &conversationId) const
{
    QMutexLocker lock(&m_mutex);
    return m_activeBranches.value(conversationId.trimmed());
}

void AgentModeStore::setActiveBranch(const QString &conversationId, const QString &branch)
{
    const QString id = conversationId.trimmed();
    const QString trimmed = branch.trimmed();
    if (id.isEmpty() || trimmed.isEmpty())
        return;
    QMutexLocker lock(&m_mutex);
    m_activeBranches.insert(id, trimmed);
}

QString AgentModeStore::currentStep(const QString &conversationId) const
{
    QMutexLocker lock(&m_mutex);
    return m_currentSteps.value(conversationId.trimmed());
}

void AgentModeStore::setCurrentStep(const QString &conversationId, const QString &step)
{
    const QString id = conversationId.trimmed();
    if (id.isEmpty())
        return;
    const QString trimmed = step.trimmed();
    QMutexLocker lock(&m_mutex);
    // Removing rather than storing an empty text keeps finished steps from leaving entries behind;
    // currentStep returns an empty string either way.
    if (trimmed.isEmpty())
        m_currentSteps.remove(id);
    else
        m_currentSteps.insert(id, trimmed);
}

void AgentModeStore::setDesignMode(bool on)
{
    QMutexLocker lock(&m_mutex);
    m_designMode = on;
}

bool AgentModeStore::designMode() const
{
    QMutexLocker lock(&m_mutex);
    return m_designMode;
}

void AgentModeStore::remove(const QString &conversationId)
{
    QMutexLocker lock(&m_mutex);
    m_modes.remove(conversationId);
    m_latestPlanPaths.remove(conversationId);
    m_filesTouched.remove(conversationId);
    m_activeBranches.remove(conversationId);
    m_currentSteps.remove(conversationId);
    // Released before the other object is entered, so m_mutex is not held while that one does its
    // own work; the locker will not unlock a second time when it goes out of scope.
    lock.unlock();
    ConversationWorkspaces::instance()->remove(conversationId);
}

void AgentModeStore::clearAll()
{
    // One lock spans the hashes, so no reader sees the modes gone and the branches still there.
    QMutexLocker lock(&m_mutex);
    m_modes.clear();
    m_latestPlanPaths.clear();
    m_filesTouched.clear();
    m_activeBranches.clear();
    m_currentSteps.clear();
    lock.unlock();
    ConversationWorkspaces::instance()->clearAll();
}

void AgentModeStore::setWorkspaceRoot(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    m_workspaceRoot = path.trimmed();
}

QString AgentModeStore::workspaceRoot() const
{
    QMutexLocker lock(&m_mutex);
    return m_workspaceRoot;
}

void AgentModeStore::setWorkspaceOverride(const QString &conversationId, const QString &path)
{
    ConversationWorkspaces::instance()->setOverride(conversationId, path);
}

QString AgentModeStore::workspaceOverride(const QString &conversationId) const
{
    return ConversationWorkspaces::instance()->overrideFor(conversationId);
}

QString AgentModeStore::scopedWorkspaceOverride() const
{
    return ConversationWorkspaces::instance()->scopedOverride();
}
