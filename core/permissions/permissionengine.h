#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QReadWriteLock>

#include <atomic>
#include <QObject>
#include <QString>
#include <QStringList>

class EventBus;

class PermissionCatalog final {
public:
    enum Decision { Allow = 0, Deny = 1, Ask = 2 };

    [[nodiscard]] static const QStringList &allPermissionIds();
    [[nodiscard]] static bool contains(const QString &id);
    [[nodiscard]] static Decision defaultDecision(const QString &id);
    [[nodiscard]] static QString decisionToString(Decision decision);
    // Ids that carry a question to the user rather than guard an operation.
    [[nodiscard]] static bool isAgentInteraction(const QString &id);
};

struct PermissionCheckResult {
    bool allowed = false;
    PermissionCatalog::Decision decision = PermissionCatalog::Deny;
    QString reason;
};

// Who is asking: grants made for one conversation or one run apply only there.
struct PermissionScope {
    QString conversationId;
    QString taskId;
};

struct PermissionAsk {
    QString id;
    QString permission;
    QString taskId;
    QString tool;
    QJsonObject context;
    qint64 createdAtMs = 0;
    QString conversationId;
    // The host's client whose run asked ("" for the host's own).
    QString clientRoot;

    [[nodiscard]] QJsonObject toJson() const;
};
Q_DECLARE_METATYPE(PermissionAsk)

// Decides whether a guarded operation may run now, keeps the grants of this
// application run and the pending asks to the user.
//
// grant() is process-wide for the host's own user. A host's client (the
// client root bound to the calling thread, or the run's) keeps grants of its
// own: they count for that client's runs alone, and its snapshot and revoke
// see only them; the host's grants count for every run.
//
// An allowed answer to an ask answers that ask only; a wider grant is made
// when the answer's payload carries "grant_scope": "conversation", and then
// holds for the asking conversation (or, for an ask without one, the asking
// run) alone.
class PermissionEngine final : public QObject {
    Q_OBJECT
public:
    explicit PermissionEngine(EventBus *bus, QObject *parent = nullptr);

    [[nodiscard]] static PermissionCatalog::Decision decisionFromString(const QString &text);

    [[nodiscard]] PermissionCheckResult check(const QString &id) const;
    [[nodiscard]] PermissionCheckResult check(const QString &id, const PermissionScope &scope) const;
    // One row per catalogue permission; "conversation_grants" and
    // "task_grants" list the conversations and runs holding a grant of it.
    [[nodiscard]] QJsonArray snapshot() const;

    bool grant(const QString &id, const QString &scope);
    // Takes back the session grant and every conversation's and run's grant of id.
    bool revoke(const QString &id);
    bool grantForConversation(const QString &id, const QString &conversationId);
    bool grantForTask(const QString &id, const QString &taskId);
    void clearConversationGrants(const QString &conversationId);
    void clearTaskGrants(const QString &taskId);

    [[nodiscard]] QString requestAsk(const QString &permission, const QString &taskId, const QString &tool,
                                     const QJsonObject &context, const QString &conversationId = QString());
    bool resolveAsk(const QString &askId, bool allowed, QString *errorCode, QString *errorMessage,
                    const QJsonObject &payload = {});
    [[nodiscard]] QJsonObject takeResolutionPayload(const QString &askId);

    [[nodiscard]] QList<PermissionAsk> pendingAsks() const;
    [[nodiscard]] QJsonArray pendingAsksJson() const;

signals:
    void permissionsChanged();
    void askRequested(const PermissionAsk &ask);
    void askResolved(const QString &askId, const QString &permission, bool allowed);

private:
    using Grants = QHash<QString, PermissionCatalog::Decision>;

    // Asks of `clientRoot`'s runs only, unless it is empty (the host's grant).
    void approveCoveredAsks(const QString &id, const QString &conversationId, const QString &taskId,
                            const QString &clientRoot);
    void publishResolved(const PermissionAsk &ask, bool allowed);
    void publish(const QString &type, const QString &taskId, const QJsonObject &payload);
    void clearScopedGrants(QHash<QString, Grants> &table, const QString &key, const QString &scopeName,
                           const QString &keyName);

    // The write lock; the grants may change under it, so the threads' copies
    // of them are renewed once it is released.
    class WriteLocker {
    public:
        explicit WriteLocker(const PermissionEngine *engine);
        ~WriteLocker();
        WriteLocker(const WriteLocker &) = delete;
        WriteLocker &operator=(const WriteLocker &) = delete;

    private:
        const PermissionEngine *m_engine;
    };
    struct ThreadGrants;
    // The grants as this thread last copied them, renewed after any change.
    [[nodiscard]] const ThreadGrants &threadGrants() const;

    EventBus *m_bus = nullptr;
    const quint64 m_id;
    // Checks, one or more per tool call, read a copy of the grants the
    // calling thread keeps, and write no memory in common. Both on a cache
    // line of their own: readers only load the count while nothing changes.
    alignas(64) mutable QReadWriteLock m_lock;
    mutable std::atomic<quint64> m_generation{0};
    char m_pad[64 - sizeof(QReadWriteLock) - sizeof(std::atomic<quint64>)] = {};
    Grants m_sessionGrants;
    // Each client's session grants; its conversations' and runs' grants are
    // in the tables below under clientKey().
    QHash<QString, Grants> m_clientGrants;
    QHash<QString, Grants> m_conversationGrants;
    QHash<QString, Grants> m_taskGrants;
    QList<PermissionAsk> m_pendingAsks;
    QHash<QString, QJsonObject> m_resolutionPayloads;
};
