#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

class WorkspaceService;

struct AgentFileSnapshot {
    QString absolutePath;
    QString relativePath;
    QByteArray before;
    bool existed = false;
};

// A file the turn changed but whose old content could not be kept (too large
// or unreadable); a restore names it instead of touching it.
struct AgentSkippedFile {
    QString absolutePath;
    QString relativePath;
    QString reason;
};

// A file a restore could not put back, by the name the restored list uses.
struct AgentRestoreFailure {
    QString path;
    QString reason;
};

// A file a restore writes back, by the name the restored list uses.
struct AgentRestoreTarget {
    QString path;
    QString absolutePath;
};

// A file a restore would write over although it no longer holds what the
// agent's change left in it: someone changed it since.
struct AgentRestoreConflict {
    QString path;
    QString absolutePath;
    // What the file held when it was found changed (AgentFileState; empty
    // when it could not be told): a write-back the user allowed over it
    // goes ahead only while the file still holds that.
    QByteArray state;
};

struct AgentCheckpoint {
    QString id;
    QString conversationId;
    QString taskId;
    qint64 createdAtMs = 0;
    QList<AgentFileSnapshot> files;
    QList<AgentSkippedFile> skipped;
    // By absolute path, what the turn's changes left in a file
    // (AgentFileState); missing when unknown.
    QHash<QString, QByteArray> after;
    // By absolute path of a file the turn created, the folders made for it,
    // outermost first; by a folder's own path, the folders a change made on
    // their own, that folder last.
    QHash<QString, QStringList> createdFolders;
};

// Per-turn copies of files before their first agent change, one JSON file per
// conversation. Process-wide; every member is callable from any thread.
class AgentCheckpointStore final {
public:
    static constexpr qint64 kSnapshotLimit = 5242880;

    [[nodiscard]] static AgentCheckpointStore *instance();

    [[nodiscard]] static QJsonObject snapshotToJson(const AgentFileSnapshot &snapshot);
    [[nodiscard]] static AgentFileSnapshot snapshotFromJson(const QJsonObject &object);
    [[nodiscard]] static QJsonObject checkpointToJson(const AgentCheckpoint &checkpoint);
    [[nodiscard]] static AgentCheckpoint checkpointFromJson(const QJsonObject &object);
    // Empty for an id that names no file (a slash, a backslash, "." or "..").
    [[nodiscard]] static QString storagePath(const QString &conversationId);

    void ensureConversationLoaded(const QString &conversationId);
    // True once the conversation's file was read (or there is none to read),
    // so that its questions answer from memory.
    [[nodiscard]] bool conversationLoaded(const QString &conversationId) const;
    [[nodiscard]] AgentCheckpoint checkpoint(const QString &id) const;

    QString beginTurn(const QString &conversationId, const QString &taskId);
    void recordBeforeWrite(const QString &checkpointId, const QString &absolutePath, const QString &relativePath,
                           const QByteArray &before, bool existed);
    void captureResolvedContent(const QString &conversationId, const QString &taskId, const QString &absolutePath,
                                const QString &relativePath, const QByteArray &before, bool existed);
    void capturePath(const QString &conversationId, WorkspaceService *workspace, const QString &path,
                     const QString &taskId);
    // Several paths before one change, kept together and written to disk once.
    void capturePaths(const QString &conversationId, WorkspaceService *workspace, const QStringList &paths,
                      const QString &taskId);
    // Entries a change made where nothing was (a created file, the far end of
    // a copy or move): a restore removes them.
    void captureCreated(const QString &conversationId, WorkspaceService *workspace, const QStringList &absolutePaths,
                        const QString &taskId);
    void finishTurn(const QString &checkpointId);
    // What an agent's change left in the file (`content` null: it removed
    // the file), kept on the conversation's latest checkpoint of the file.
    void noteChange(const QString &conversationId, const QString &absolutePath, const QByteArray *content);
    // The same, read from the file as it is now.
    void noteChangeOnDisk(const QString &conversationId, WorkspaceService *workspace, const QString &absolutePath);
    // The folders made for a file the conversation's agent creates.
    void noteCreatedFolders(const QString &conversationId, const QString &absolutePath, const QStringList &folders);
    // Folders an agent's change made on their own (a made folder, the far end
    // of a copied or moved one), outermost first: a restore takes them away
    // once they are empty.
    void captureCreatedFolders(const QString &conversationId, const QString &taskId, const QStringList &folders);

    [[nodiscard]] QString checkpointIdForTask(const QString &taskId) const;
    [[nodiscard]] QString latestCheckpointId(const QString &conversationId);
    [[nodiscard]] QList<AgentCheckpoint> checkpointsForConversation(const QString &conversationId);
    [[nodiscard]] QString resolveChainStartId(const QString &conversationId, const QString &taskId);
    [[nodiscard]] bool canRestore(const QString &checkpointId) const;
    [[nodiscard]] bool canRestoreTask(const QString &taskId) const;
    [[nodiscard]] bool canRestoreFromTask(const QString &conversationId, const QString &taskId);
    [[nodiscard]] bool conversationHasRestorableChanges(const QString &conversationId);

    // The files a restore from the checkpoint would write over although they
    // no longer hold what the agent's changes left there, nor what the
    // restore would put back: the user's since.
    [[nodiscard]] QList<AgentRestoreConflict> changedSince(const QString &checkpointId, WorkspaceService *workspace);
    // The checkpoint restoreLatest and restoreAll start from; empty when none.
    [[nodiscard]] QString latestRestorableId(const QString &conversationId);
    [[nodiscard]] QString firstRestorableId(const QString &conversationId);

    // The files a restore from the checkpoint would write back, in its order.
    [[nodiscard]] QList<AgentRestoreTarget> restoreTargets(const QString &checkpointId);

    // `failed`, when given, receives every file that was not put back and why;
    // `error` holds them too, as one message per line. The files in `keep`
    // (absolute paths) are left as they are. Each file is compared again
    // right before its write: one that holds neither what the agent left,
    // nor what the restore brings back, nor the state `writeOver` allows for
    // it is left as it is and goes to `changedMeanwhile` when given, to
    // `failed` and `error` otherwise.
    QStringList restore(const QString &checkpointId, WorkspaceService *workspace, QString *error,
                        QList<AgentRestoreFailure> *failed = nullptr, const QSet<QString> &keep = {},
                        const QHash<QString, QByteArray> &writeOver = {},
                        QList<AgentRestoreConflict> *changedMeanwhile = nullptr);
    QStringList restoreToTask(const QString &conversationId, const QString &taskId, WorkspaceService *workspace,
                              QString *error);
    QStringList restoreLatest(const QString &conversationId, WorkspaceService *workspace, QString *error);
    QStringList restoreAll(const QString &conversationId, WorkspaceService *workspace, QString *error);
    QStringList restoreRange(const QStringList &ids, int startIndex, WorkspaceService *workspace, QString *error,
                             QList<AgentRestoreFailure> *failed = nullptr, const QSet<QString> &keep = {},
                             const QHash<QString, QByteArray> &writeOver = {},
                             QList<AgentRestoreConflict> *changedMeanwhile = nullptr);

    AgentCheckpointStore(const AgentCheckpointStore &) = delete;
    AgentCheckpointStore &operator=(const AgentCheckpointStore &) = delete;

private:
    AgentCheckpointStore() = default;

    void ensureLoaded(const QString &conversationId);
    // The conversation's checkpoint ids, oldest first, loaded from disk if needed.
    [[nodiscard]] QStringList loadedChain(const QString &conversationId);
    void loadConversation(const QString &conversationId);
    void persistConversation(const QString &conversationId);
    void setAside(const QString &conversationId, const QString &path, const QString &why);
    // Adds what the checkpoint does not hold yet and saves the conversation
    // once. A path is known by its absolute form, and with `matchRelative` by
    // its workspace-relative one too: two extra folders of one name give their
    // files the same relative path, so captures must not go by it.
    void recordInto(const QString &checkpointId, const QList<AgentFileSnapshot> &files,
                    const QList<AgentSkippedFile> &skipped, bool matchRelative);
    void recordCaptured(const QString &conversationId, const QString &taskId, const QList<AgentFileSnapshot> &files,
                        const QList<AgentSkippedFile> &skipped);
    [[nodiscard]] QString checkpointForCapture(const QString &conversationId, const QString &taskId);
    [[nodiscard]] std::shared_ptr<QMutex> fileLock(const QString &conversationId);
    [[nodiscard]] bool holdsChangesLocked(const QString &id) const;
    [[nodiscard]] bool canRestoreLocked(const QString &checkpointId) const;
    // The range a restore from `checkpointId` covers: the checkpoint and all
    // later ones of its conversation.
    [[nodiscard]] QStringList rangeFrom(const QString &checkpointId, int *startIndex);

    mutable QMutex m_mutex;
    QHash<QString, AgentCheckpoint> m_checkpointsById;
    QHash<QString, QString> m_latestByConversation;
    QHash<QString, QString> m_checkpointByTask;
    QHash<QString, QStringList> m_chainByConversation;
    QHash<QString, bool> m_loadedConversations;
    // Conversations whose file could be neither read nor set aside: written
    // over, it would lose their history, so it is left alone this session.
    QSet<QString> m_unwritableConversations;
    // One lock per conversation file, held across loading and across building
    // and writing the document, so loads finish before use and writes never
    // overtake each other.
    QHash<QString, std::shared_ptr<QMutex>> m_fileLocks;
};
