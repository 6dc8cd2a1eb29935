/*
 * Answers permission checks from stored grants, falling back to catalogue defaults, and queues
 * questions for the user when a check ends in ask. Checks read a per-thread copy of the four grant
 * tables. Changes go through WriteLocker, which moves a generation count so that those copies are
 * renewed. An ask enters the pending list in requestAsk and leaves it through resolveAsk or a
 * grant that covers it, each ending in publishResolved. Events and signals go out after the lock
 * is released, because a directly connected handler may call back into the engine and the lock is
 * not recursive.
 */
#include "core/permissions/permissionengine.h"

#include "core/app/threadcopy.h"
#include "core/events/eventbus.h"
#include "core/workspace/conversationworkspace.h"

#include <QDateTime>
#include <QReadLocker>
#include <QUuid>

namespace {
const QString kSession = QStringLiteral("session");
// Besides labelling events, this is the value resolveAsk looks for in the payload's "grant_scope",
// so changing the text changes what answers are accepted as wider grants.
const QString kConversation = QStringLiteral("conversation");
const QString kTask = QStringLiteral("task");
// An allowed answer that records no grant.
const QString kOnce = QStringLiteral("once");

using Grants = QHash<QString, PermissionCatalog::Decision>;

// A conversation's or run's key in the grant tables: a client's own ids are
// kept apart from the host's and from every other client's.
QString clientKey(const QString &clientRoot, const QString &id)
{
    // The NUL separates the two parts: client "r" with conversation "c1" gives "r", NUL, "c1",
    // while the host's own "c1" stays "c1". Every read and write of the conversation and run
    // tables must build its key here or the grant is not found.
    return clientRoot.isEmpty() ? id : clientRoot + QChar(u'\0') + id;
}

// The id a key names when it is `clientRoot`'s, else empty.
QString keyOf(const QString &clientRoot, const QString &key)
{
    // The host's own keys carry no separator, so a key containing one belongs to some client and
    // is not the host's.
    if (clientRoot.isEmpty())
        return key.contains(QChar(u'\0')) ? QString() : key;
    const QString prefix = clientRoot + QChar(u'\0');
    return key.startsWith(prefix) ? key.mid(prefix.size()) : QString();
}

// The conversation or run a key names, whoever's it is.
QString shownId(const QString &key)
{
    // Without a separator lastIndexOf gives -1, so mid(0) returns the whole key, which is right
    // for the host's own ids.
    return key.mid(key.lastIndexOf(QChar(u'\0')) + 1);
}

// An empty result stands for the host's own user. The run's id is passed where one is known, so
// that a grant and a later check for the same run arrive at the same root.
QString callerRoot(const QString &taskId = QString())
{
    return ConversationWorkspaces::instance()->clientRootFor(taskId);
}

// The conversations or runs holding a grant of id, in a stable order.
QStringList holdersOf(const QHash<QString, Grants> &table, const QString &id, const QString &clientRoot)
{
    // Here an empty clientRoot means the host's own holders only, unlike in takeGrantsOf, where it
    // means everybody's. Call with the lock held, since the live table is walked.
    QStringList holders;
    for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
        const QString own = keyOf(clientRoot, it.key());
        if (!own.isEmpty() && it.value().contains(id))
            holders.append(own);
    }
    holders.sort();
    return holders;
}

// Removes every grant of id from the table, only `clientRoot`'s when it is
// not empty; returns whose they were.
QStringList takeGrantsOf(QHash<QString, Grants> &table, const QString &id, const QString &clientRoot)
{
    QStringList holders;
    for (auto it = table.begin(); it != table.end();) {
        // keyOf is empty for a key of another client, so a client cannot remove grants beyond its
        // own. The host passes an empty root and matches every key.
        const bool ours = clientRoot.isEmpty() || !keyOf(clientRoot, it.key()).isEmpty();
        if (ours && it.value().remove(id) > 0)
            holders.append(shownId(it.key()));
        // An entry left without grants is dropped so the table does not gather empty holders.
        // erase already returns the following iterator, so the loop header must not advance it
        // again.
        it = it.value().isEmpty() ? table.erase(it) : std::next(it);
    }
    holders.sort();
    return holders;
}

// Only Allow sets `allowed`; for Deny and Ask it keeps its default of false. `granted` merely
// chooses between the two reasons for an allowed result.
PermissionCheckResult resultFor(PermissionCatalog::Decision decision, bool granted)
{
    PermissionCheckResult result;
    result.decision = decision;
    switch (decision) {
    case PermissionCatalog::Allow:
        result.allowed = true;
        result.reason = granted ? QStringLiteral("allowed_by_grant") : QStringLiteral("allowed_by_default");
        break;
    case PermissionCatalog::Deny:
        result.reason = QStringLiteral("denied");
        break;
    default:
        result.reason = QStringLiteral("requires_ask");
        break;
    }
    return result;
}
}

// The catalogue gates the engine: check, the grant methods and requestAsk refuse an id that is not
// listed here. A new permission must be added to this list first, and its position decides its row
// in snapshot().
const QStringList &PermissionCatalog::allPermissionIds()
{
    static const QStringList ids{
        QStringLiteral("fs.read"),           QStringLiteral("fs.write"),
        QStringLiteral("fs.write_git"),
        QStringLiteral("fs.delete"),         QStringLiteral("terminal.execute"),
        QStringLiteral("terminal.session"),  QStringLiteral("git.read"),
        QStringLiteral("git.write"),         QStringLiteral("git.push"),
        QStringLiteral("network.access"),    QStringLiteral("package.install"),
        QStringLiteral("process.execute"),   QStringLiteral("localapi.public_status"),
        QStringLiteral("agent.ask_question"), QStringLiteral("agent.switch_mode"),
        QStringLiteral("agent.plan_confirm"),
    };
    return ids;
}

bool PermissionCatalog::contains(const QString &id)
{
    return allPermissionIds().contains(id);
}

// Anything not named here falls to Ask, including a newly added id, so an operation runs unasked
// by default only if it is listed explicitly.
PermissionCatalog::Decision PermissionCatalog::defaultDecision(const QString &id)
{
    if (id == QLatin1String("fs.read") || id == QLatin1String("git.read")
        || id == QLatin1String("localapi.public_status"))
        return Allow;
    return Ask;
}

QString PermissionCatalog::decisionToString(Decision decision)
{
    switch (decision) {
    case Allow:
        return QStringLiteral("allow");
    case Deny:
        return QStringLiteral("deny");
    default:
        return QStringLiteral("ask");
    }
}

bool PermissionCatalog::isAgentInteraction(const QString &id)
{
    return id == QLatin1String("agent.ask_question") || id == QLatin1String("agent.switch_mode")
        || id == QLatin1String("agent.plan_confirm");
}

QJsonObject PermissionAsk::toJson() const
{
    QJsonObject out{
        {QStringLiteral("ask_id"), id},
        {QStringLiteral("permission"), permission},
        {QStringLiteral("task_id"), taskId},
        {QStringLiteral("tool"), tool},
        {QStringLiteral("context"), context},
        {QStringLiteral("created_at_ms"), createdAtMs},
    };
    // The key is left out rather than sent empty when the ask has no conversation. The client root
    // is not part of the JSON at all.
    if (!conversationId.isEmpty())
        out.insert(QStringLiteral("conversation_id"), conversationId);
    return out;
}

PermissionEngine::WriteLocker::WriteLocker(const PermissionEngine *engine)
    : m_engine(engine)
{
    m_engine->m_lock.lockForWrite();
}

PermissionEngine::WriteLocker::~WriteLocker()
{
    // The count moves while the write lock is still held, so a thread copying under the read lock
    // gets tables and count that belong together. Every WriteLocker moves it, even one that only
    // touched the asks, which costs each thread one renewal at its next check.
    m_engine->m_generation.fetch_add(1, std::memory_order_release);
    m_engine->m_lock.unlock();
}

// One thread's private copy of the four grant tables. A new grant table that check() should
// consult needs a field here and a line in threadGrants(), or checks will not see it.
struct PermissionEngine::ThreadGrants {
    Grants session;
    QHash<QString, Grants> clients;
    QHash<QString, Grants> conversations;
    QHash<QString, Grants> tasks;
};

const PermissionEngine::ThreadGrants &PermissionEngine::threadGrants() const
{
    // There is one such variable per thread, shared by all engines used on it, so m_id is passed
    // along to tell whose grants the copy holds. The returned reference belongs to the calling
    // thread and may be refreshed by its next call, so do not store it or hand it to another
    // thread.
    thread_local ThreadCopy<ThreadGrants> grants;
    return grants.current(m_id, m_generation, [this](ThreadGrants &copy) {
        QReadLocker lock(&m_lock);
        // QHash is implicitly shared, so these four assignments copy no entries; a writer that
        // later changes a table detaches it and leaves this copy as it was.
        copy.session = m_sessionGrants;
        copy.clients = m_clientGrants;
        copy.conversations = m_conversationGrants;
        copy.tasks = m_taskGrants;
        // Relaxed order is enough because the read lock already orders this load after the last
        // writer's increment, and no writer can move the count before the lock is released.
        return m_generation.load(std::memory_order_relaxed);
    });
}

PermissionEngine::PermissionEngine(EventBus *bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_id(newThreadCopyOwner())
{
    // Registering the type lets askRequested carry a PermissionAsk through a queued connection to
    // another thread.
    qRegisterMetaType<PermissionAsk>();
}

PermissionCatalog::Decision PermissionEngine::decisionFromString(const QString &text)
{
    if (text == QLatin1String("allow"))
        return PermissionCatalog::Allow;
    if (text == QLatin1String("deny"))
        return PermissionCatalog::Deny;
    // Any other text, including an empty string or different letter case, becomes Ask, so
    // malformed input never turns into an allowance.
    return PermissionCatalog::Ask;
}

PermissionCheckResult PermissionEngine::check(const QString &id) const
{
    return check(id, PermissionScope());
}

// Looks from the widest grant to the narrowest and stops at the first hit: host session, client
// session, conversation, run, then the catalogue default. Grants stored by this class are all
// Allow, so a narrower one can only add permission, not take away a wider one.
PermissionCheckResult PermissionEngine::check(const QString &id, const PermissionScope &scope) const
{
    if (!PermissionCatalog::contains(id)) {
        // The result's defaults are Deny and not allowed, so an unknown id is refused outright
        // instead of leading to a question.
        PermissionCheckResult result;
        result.reason = QStringLiteral("unknown_permission");
        return result;
    }
    const ThreadGrants &grants = threadGrants();
    const auto lookup = [&id](const Grants &table, PermissionCatalog::Decision *out) {
        const auto it = table.constFind(id);
        if (it == table.constEnd())
            return false;
        *out = it.value();
        return true;
    };
    PermissionCatalog::Decision decision = PermissionCatalog::Ask;
    // The host's session grant holds for every caller, so it is tried before the client root is
    // even looked up.
    if (lookup(grants.session, &decision))
        return resultFor(decision, true);
    const QString root = callerRoot(scope.taskId);
    if (!root.isEmpty()) {
        const auto it = grants.clients.constFind(root);
        if (it != grants.clients.constEnd() && lookup(it.value(), &decision))
            return resultFor(decision, true);
    }
    if (!scope.conversationId.isEmpty()) {
        // The root is part of the key, so a client that uses the same conversation id as the host
        // or another client does not pick up their grant.
        const auto it = grants.conversations.constFind(clientKey(root, scope.conversationId));
        if (it != grants.conversations.constEnd() && lookup(it.value(), &decision))
            return resultFor(decision, true);
    }
    if (!scope.taskId.isEmpty()) {
        const auto it = grants.tasks.constFind(clientKey(root, scope.taskId));
        if (it != grants.tasks.constEnd() && lookup(it.value(), &decision))
            return resultFor(decision, true);
    }
    return resultFor(PermissionCatalog::defaultDecision(id), false);
}

QJsonArray PermissionEngine::snapshot() const
{
    QJsonArray out;
    const QString root = callerRoot();
    for (const QString &id : PermissionCatalog::allPermissionIds()) {
        // check() may take the read lock itself to renew the thread's copy, so it must run before
        // the lock below. Nesting the two could deadlock when a writer is waiting between them.
        const PermissionCheckResult c = check(id);
        bool sessionGrant = false;
        QStringList conversations;
        QStringList tasks;
        {
            QReadLocker lock(&m_lock);
            // Tells only whether the caller itself holds a session grant. For a client relying on
            // the host's grant, "effective" is "allow" while "session_grant" is false. value() is
            // used because it does not insert an entry for an unknown client.
            sessionGrant = root.isEmpty() ? m_sessionGrants.contains(id) : m_clientGrants.value(root).contains(id);
            conversations = holdersOf(m_conversationGrants, id, root);
            tasks = holdersOf(m_taskGrants, id, root);
        }
        out.append(QJsonObject{
            {QStringLiteral("id"), id},
            {QStringLiteral("default"), PermissionCatalog::decisionToString(PermissionCatalog::defaultDecision(id))},
            {QStringLiteral("effective"), PermissionCatalog::decisionToString(c.decision)},
            {QStringLiteral("allowed"), c.allowed},
            {QStringLiteral("reason"), c.reason},
            {QStringLiteral("session_grant"), sessionGrant},
            {QStringLiteral("conversation_grants"), QJsonArray::fromStringList(conversations)},
            {QStringLiteral("task_grants"), QJsonArray::fromStringList(tasks)},
        });
    }
    return out;
}

bool PermissionEngine::grant(const QString &id, const QString &scope)
{
    Q_UNUSED(scope);
    if (!PermissionCatalog::contains(id))
        return false;
    const QString root = callerRoot();
    {
        const WriteLocker lock(this);
        if (root.isEmpty())
            m_sessionGrants.insert(id, PermissionCatalog::Allow);
        else
            m_clientGrants[root].insert(id, PermissionCatalog::Allow);
    }
    publish(QStringLiteral("permission.granted"), QString(),
            QJsonObject{{QStringLiteral("permission"), id}, {QStringLiteral("scope"), kSession}});
    emit permissionsChanged();
    // Runs after the grant is stored, so code woken by a resolved ask finds the permission allowed
    // when it checks again. An empty root, the host's, covers the asks of every client.
    approveCoveredAsks(id, QString(), QString(), root);
    return true;
}

// All tables are changed under one lock, so no check sees the id revoked in one and still granted
// in another. The result is true even if nothing was held; in that case no event or signal is
// sent.
bool PermissionEngine::revoke(const QString &id)
{
    bool removed = false;
    QStringList conversations;
    QStringList tasks;
    // A client takes back its own grants; the host's user takes back every one.
    const QString root = callerRoot();
    {
        const WriteLocker lock(this);
        if (root.isEmpty()) {
            removed = m_sessionGrants.remove(id) > 0;
            for (auto it = m_clientGrants.begin(); it != m_clientGrants.end();) {
                // remove() stands first so that it runs for each client. With `removed` in front,
                // the short circuit would skip every client after the first hit.
                removed = it.value().remove(id) > 0 || removed;
                it = it.value().isEmpty() ? m_clientGrants.erase(it) : std::next(it);
            }
        } else if (const auto it = m_clientGrants.find(root); it != m_clientGrants.end()) {
            removed = it.value().remove(id) > 0;
            if (it.value().isEmpty())
                m_clientGrants.erase(it);
        }
        conversations = takeGrantsOf(m_conversationGrants, id, root);
        tasks = takeGrantsOf(m_taskGrants, id, root);
    }
    // The session event carries no scope and is sent once, however many clients lost a grant.
    // Conversations and runs get one event each.
    if (removed)
        publish(QStringLiteral("permission.revoked"), QString(), QJsonObject{{QStringLiteral("permission"), id}});
    for (const QString &conversation : std::as_const(conversations))
        publish(QStringLiteral("permission.revoked"), QString(),
                QJsonObject{{QStringLiteral("permission"), id},
                            {QStringLiteral("scope"), kConversation},
                            {QStringLiteral("conversation_id"), conversation}});
    for (const QString &task : std::as_const(tasks))
        publish(QStringLiteral("permission.revoked"), task,
                QJsonObject{{QStringLiteral("permission"), id}, {QStringLiteral("scope"), kTask}});
    if (removed || !conversations.isEmpty() || !tasks.isEmpty())
        emit permissionsChanged();
    return true;
}

bool PermissionEngine::grantForConversation(const QString &id, const QString &conversationId)
{
    if (!PermissionCatalog::contains(id) || conversationId.isEmpty())
        return false;
    // There is no run to ask about here, so the root comes from the calling thread. The call must
    // therefore be made on a thread bound to the client whose conversation it is.
    const QString root = callerRoot();
    {
        const WriteLocker lock(this);
        m_conversationGrants[clientKey(root, conversationId)].insert(id, PermissionCatalog::Allow);
    }
    publish(QStringLiteral("permission.granted"), QString(),
            QJsonObject{{QStringLiteral("permission"), id},
                        {QStringLiteral("scope"), kConversation},
                        {QStringLiteral("conversation_id"), conversationId}});
    emit permissionsChanged();
    approveCoveredAsks(id, conversationId, QString(), root);
    return true;
}

bool PermissionEngine::grantForTask(const QString &id, const QString &taskId)
{
    if (!PermissionCatalog::contains(id) || taskId.isEmpty())
        return false;
    // The root is found through the run, as check() does with scope.taskId, so the key written
    // here is the one looked up later.
    const QString root = callerRoot(taskId);
    {
        const WriteLocker lock(this);
        m_taskGrants[clientKey(root, taskId)].insert(id, PermissionCatalog::Allow);
    }
    publish(QStringLiteral("permission.granted"), taskId,
            QJsonObject{{QStringLiteral("permission"), id}, {QStringLiteral("scope"), kTask}});
    emit permissionsChanged();
    approveCoveredAsks(id, QString(), taskId, root);
    return true;
}

void PermissionEngine::clearConversationGrants(const QString &conversationId)
{
    if (conversationId.isEmpty())
        return;
    clearScopedGrants(m_conversationGrants, clientKey(callerRoot(), conversationId), kConversation,
                      QStringLiteral("conversation_id"));
}

void PermissionEngine::clearTaskGrants(const QString &taskId)
{
    if (taskId.isEmpty())
        return;
    clearScopedGrants(m_taskGrants, clientKey(callerRoot(taskId), taskId), kTask, QString());
}

// `table` is one of the engine's own tables and is touched only inside the locked block. An empty
// `keyName` marks run grants, whose id travels as the event's task id; otherwise the id goes into
// the payload under `keyName`.
void PermissionEngine::clearScopedGrants(QHash<QString, Grants> &table, const QString &key, const QString &scopeName,
                                         const QString &keyName)
{
    if (key.isEmpty())
        return;
    Grants removed;
    {
        const WriteLocker lock(this);
        removed = table.take(key);
    }
    if (removed.isEmpty())
        return;
    QStringList ids = removed.keys();
    // QHash has no defined order, so the ids are sorted to send the events in a stable one.
    ids.sort();
    const QString taskId = keyName.isEmpty() ? shownId(key) : QString();
    for (const QString &id : ids) {
        QJsonObject payload{{QStringLiteral("permission"), id}, {QStringLiteral("scope"), scopeName}};
        if (!keyName.isEmpty())
            payload.insert(keyName, shownId(key));
        publish(QStringLiteral("permission.revoked"), taskId, payload);
    }
    emit permissionsChanged();
}

QString PermissionEngine::requestAsk(const QString &permission, const QString &taskId, const QString &tool,
                                     const QJsonObject &context, const QString &conversationId)
{
    if (!PermissionCatalog::contains(permission))
        return QString();
    PermissionAsk ask;
    {
        // The search and the append share one lock, so two threads asking for the same thing at
        // once cannot both add an ask.
        const WriteLocker lock(this);
        for (const PermissionAsk &pending : std::as_const(m_pendingAsks)) {
            // A second ask for the same permission and run joins the pending one: two "fs.write"
            // asks from run "t1" get the same id, and the user sees one question. The later tool
            // and context are dropped and no event is sent.
            if (pending.permission == permission && pending.taskId == taskId)
                return pending.id;
        }
        ask.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        ask.permission = permission;
        ask.taskId = taskId;
        ask.tool = tool;
        ask.context = context;
        ask.createdAtMs = QDateTime::currentMSecsSinceEpoch();
        ask.conversationId = conversationId;
        // This runs with the write lock held, so the lookup must not call back into the engine.
        ask.clientRoot = callerRoot(taskId);
        m_pendingAsks.append(ask);
    }
    publish(QStringLiteral("permission.ask"), ask.taskId, ask.toJson());
    // The ask is already in the list by now, so a handler may answer it directly from this signal.
    // It may then be resolved before the caller has received its id.
    emit askRequested(ask);
    return ask.id;
}

// Takes the ask off the list, records any wider grant, then announces the outcome. Both error
// pointers may be null; they are filled only when the ask is not pending.
bool PermissionEngine::resolveAsk(const QString &askId, bool allowed, QString *errorCode, QString *errorMessage,
                                  const QJsonObject &payload)
{
    PermissionAsk ask;
    QString grantScope = kOnce;
    // The wider grant is the asking client's: only it answers its own asks.
    QString root = callerRoot();
    {
        const WriteLocker lock(this);
        qsizetype index = -1;
        for (qsizetype i = 0; i < m_pendingAsks.size(); ++i) {
            if (m_pendingAsks.at(i).id == askId) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            if (errorCode)
                *errorCode = QStringLiteral("ask_not_found");
            if (errorMessage)
                *errorMessage = QStringLiteral("Pending permission ask not found");
            return false;
        }
        // Removal under the lock lets exactly one answer win. A later one for the same id, or one
        // for an ask that a grant has already covered, gets "ask_not_found".
        ask = m_pendingAsks.takeAt(index);
        // When the host answers a client's ask, the grant must be filed under that client. For an
        // ask from client "r" in conversation "c1" the key is then "r", NUL, "c1", not the host's
        // plain "c1".
        if (root.isEmpty())
            root = ask.clientRoot;
        // Kept for denials too, and stored before any signal, so that a handler of askResolved can
        // already fetch it with takeResolutionPayload.
        if (!payload.isEmpty())
            m_resolutionPayloads.insert(askId, payload);

        // A wider grant only when the user chose it, and never beyond the conversation that asked.
        const bool wantsWider = payload.value(QStringLiteral("grant_scope")).toString() == kConversation;
        // Agent interactions are answered one at a time here: a stored Allow would approve later
        // questions without the user seeing them. Such an answer keeps the scope "once" even if
        // the payload asks for more.
        if (allowed && wantsWider && !PermissionCatalog::isAgentInteraction(ask.permission)) {
            // An ask with neither conversation nor run has nothing to attach a grant to, so it
            // also stays at "once".
            if (!ask.conversationId.isEmpty()) {
                m_conversationGrants[clientKey(root, ask.conversationId)].insert(ask.permission,
                                                                                 PermissionCatalog::Allow);
                grantScope = kConversation;
            } else if (!ask.taskId.isEmpty()) {
                m_taskGrants[clientKey(root, ask.taskId)].insert(ask.permission, PermissionCatalog::Allow);
                grantScope = kTask;
            }
        }
    }

    if (!allowed) {
        publishResolved(ask, false);
        return true;
    }

    // Sent for a plain yes as well, with scope "once", although no grant was stored then.
    // Listeners must read the scope before treating the event as a lasting permission.
    QJsonObject granted{{QStringLiteral("permission"), ask.permission},
                        {QStringLiteral("scope"), grantScope},
                        {QStringLiteral("ask_id"), askId}};
    if (grantScope == kConversation)
        granted.insert(QStringLiteral("conversation_id"), ask.conversationId);
    publish(QStringLiteral("permission.granted"), ask.taskId, granted);
    emit permissionsChanged();
    // The answered ask has already left the list, so this resolves only the others the new grant
    // covers and does not announce this one twice.
    if (grantScope == kConversation)
        approveCoveredAsks(ask.permission, ask.conversationId, QString(), root);
    else if (grantScope == kTask)
        approveCoveredAsks(ask.permission, QString(), ask.taskId, root);
    publishResolved(ask, true);
    return true;
}

QJsonObject PermissionEngine::takeResolutionPayload(const QString &askId)
{
    // Needs the write lock because take() removes the entry. The payload can be fetched once; a
    // second call, or an ask answered without one, yields an empty object.
    const WriteLocker lock(this);
    return m_resolutionPayloads.take(askId);
}

QList<PermissionAsk> PermissionEngine::pendingAsks() const
{
    QReadLocker lock(&m_lock);
    // Returns a copy, so callers can go through the asks without the lock while others are added
    // or resolved.
    return m_pendingAsks;
}

QJsonArray PermissionEngine::pendingAsksJson() const
{
    QJsonArray out;
    for (const PermissionAsk &ask : pendingAsks())
        out.append(ask.toJson());
    return out;
}

// Answers yes to the pending asks for `id` that a new grant covers: those of
// one conversation, of one run, or (both empty) every one.
void PermissionEngine::approveCoveredAsks(const QString &id, const QString &conversationId, const QString &taskId,
                                          const QString &clientRoot)
{
    // Covered asks are moved out under the lock and announced after it, so a handler may call the
    // engine and no other thread can resolve the same ask again.
    QList<PermissionAsk> taken;
    {
        const WriteLocker lock(this);
        for (auto it = m_pendingAsks.begin(); it != m_pendingAsks.end();) {
            // An empty argument matches everything. With "c1" as conversation, the other asks for
            // `id` in "c1" are taken, while those of "c2" stay pending.
            const bool covered = it->permission == id
                && (conversationId.isEmpty() || it->conversationId == conversationId)
                && (taskId.isEmpty() || it->taskId == taskId)
                && (clientRoot.isEmpty() || it->clientRoot == clientRoot);
            if (covered) {
                taken.append(*it);
                it = m_pendingAsks.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const PermissionAsk &ask : std::as_const(taken))
        publishResolved(ask, true);
}

void PermissionEngine::publishResolved(const PermissionAsk &ask, bool allowed)
{
    // Every resolved ask ends here, whether answered directly or covered by a grant. The bus event
    // comes first, then the Qt signal; neither says which of the two ways it was.
    publish(QStringLiteral("permission.resolved"), ask.taskId,
            QJsonObject{{QStringLiteral("ask_id"), ask.id},
                        {QStringLiteral("permission"), ask.permission},
                        {QStringLiteral("allowed"), allowed},
                        {QStringLiteral("tool"), ask.tool}});
    emit askResolved(ask.id, ask.permission, allowed);
}

void PermissionEngine::publish(const QString &type, const QString &taskId, const QJsonObject &payload)
{
    // The bus may be null; events are then dropped while the Qt signals still go out.
    if (m_bus)
        m_bus->publish(type, taskId, payload);
}
