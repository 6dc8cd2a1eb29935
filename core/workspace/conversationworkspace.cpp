/*
 * Maps conversation ids to override folders and run ids to client folders in one process-wide
 * store guarded by a mutex. A scope object puts a conversation id, and optionally a client root,
 * into thread-local variables, and scopedOverride combines these with the stored override to pick
 * the working folder. The bindings belong to one thread, so work handed to another thread needs a
 * scope of its own there; for the client root, clientRootFor can still fall back on what
 * setTaskClientRoot recorded for the run.
 */
#include "core/workspace/conversationworkspace.h"

#include "core/app/filebackendpaths.h"

#include <QDir>
#include <QMutexLocker>

namespace {
thread_local QString t_conversationId;
thread_local QString t_clientRoot;
}

ConversationWorkspaces *ConversationWorkspaces::instance()
{
    static ConversationWorkspaces store;
    return &store;
}

void ConversationWorkspaces::setOverride(const QString &conversationId, const QString &path)
{
    const QString id = conversationId.trimmed();
    if (id.isEmpty())
        return;
    QMutexLocker lock(&m_mutex);
    // The folder's name is exact (a worktree may end in a blank); blanks
    // alone name none.
    if (path.trimmed().isEmpty())
        m_overrides.remove(id);
    else
        m_overrides.insert(id, QDir::cleanPath(QDir::fromNativeSeparators(path)));
}

QString ConversationWorkspaces::overrideFor(const QString &conversationId) const
{
    const QString id = conversationId.trimmed();
    if (id.isEmpty())
        return {};
    QMutexLocker lock(&m_mutex);
    return m_overrides.value(id);
}

QString ConversationWorkspaces::scopedOverride() const
{
    const QString conversation = overrideFor(t_conversationId);
    // A client names any conversation id it likes: a folder of the host's
    // conversations outside the client's own never becomes its workspace.
    if (!t_clientRoot.isEmpty() && !conversation.isEmpty() && !filePathInsideRoot(conversation, t_clientRoot))
        return t_clientRoot;
    // With client root "/c", an override "/c/wt" is returned as it is, "/d" was already replaced
    // by "/c" above, and no override gives "/c". Without a client root the override stands alone.
    return conversation.isEmpty() ? t_clientRoot : conversation;
}

void ConversationWorkspaces::remove(const QString &conversationId)
{
    QMutexLocker lock(&m_mutex);
    m_overrides.remove(conversationId);
}

void ConversationWorkspaces::clearAll()
{
    QMutexLocker lock(&m_mutex);
    m_overrides.clear();
}

void ConversationWorkspaces::setTaskClientRoot(const QString &taskId, const QString &root)
{
    const QString id = taskId.trimmed();
    if (id.isEmpty())
        return;
    QMutexLocker lock(&m_mutex);
    if (root.isEmpty())
        m_taskClientRoots.remove(id);
    else
        m_taskClientRoots.insert(id, QDir::cleanPath(root));
    // Stored while the mutex is still held, so the counts of two concurrent changes cannot be
    // published in the wrong order.
    m_taskClientRootCount.store(m_taskClientRoots.size(), std::memory_order_release);
}

QString ConversationWorkspaces::taskClientRoot(const QString &taskId) const
{
    if (m_taskClientRootCount.load(std::memory_order_acquire) == 0)
        return {};
    const QString id = taskId.trimmed();
    if (id.isEmpty())
        return {};
    QMutexLocker lock(&m_mutex);
    return m_taskClientRoots.value(id);
}

QString ConversationWorkspaces::clientRootFor(const QString &taskId) const
{
    const QString bound = ConversationWorkspaceScope::clientRoot();
    return bound.isEmpty() ? taskClientRoot(taskId) : bound;
}

// Saves both bindings but replaces only the id, so a scope nested in a client's request keeps that
// client's root. The two-argument constructor delegates here first, which saves the old root
// before overwriting it.
ConversationWorkspaceScope::ConversationWorkspaceScope(const QString &conversationId)
    : m_previous(t_conversationId)
    , m_previousRoot(t_clientRoot)
{
    t_conversationId = conversationId.trimmed();
}

ConversationWorkspaceScope::ConversationWorkspaceScope(const QString &conversationId, const QString &clientRoot)
    : ConversationWorkspaceScope(conversationId)
{
    // A folder's name is kept byte for byte: no trimming here.
    t_clientRoot = clientRoot.isEmpty() ? QString() : QDir::cleanPath(clientRoot);
}

ConversationWorkspaceScope::~ConversationWorkspaceScope()
{
    t_conversationId = m_previous;
    t_clientRoot = m_previousRoot;
}

QString ConversationWorkspaceScope::clientRoot()
{
    return t_clientRoot;
}

QString ConversationWorkspaceScope::currentConversationId()
{
    return t_conversationId;
}
