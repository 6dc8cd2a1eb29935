#pragma once

#include "core/chat/chathistory.h"
#include "core/events/textcut.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// The conversations of one workspace, kept in workspaces/<id>/conversations.json
// under the per-user data folder. A plain value: the session service owns the
// live one on the GUI thread; a fresh one may be loaded on a worker and moved in.
class ConversationStore final {
public:
    // Content ready to be written by another thread. The sequence orders
    // writes of one path: content taken later always wins.
    struct PersistBlob {
        QByteArray json;
        // Instead of json: a copy the writer serialises on its own thread.
        std::shared_ptr<const ConversationStore> content;
        QString filePath;
        QString directoryPath;
        quint64 sequence = 0;

        [[nodiscard]] bool isEmpty() const { return filePath.isEmpty() || (json.isEmpty() && !content); }
    };

    static constexpr int kFormatVersion = 7;
    static constexpr int kMaxConversations = 250;
    static constexpr int kMaxMessages = 800;
    static constexpr int kTitleChars = 48;
    static constexpr int kMaxSummaryArchives = 12;

    // Paths and ids.
    [[nodiscard]] static QString appDataRoot();
    [[nodiscard]] static QString storageIdForUri(const QString &uri);
    [[nodiscard]] static QString noneFilePath();
    [[nodiscard]] static QStringList legacyCandidatePaths();
    [[nodiscard]] static QString makeId();
    [[nodiscard]] QString directoryPath() const;
    [[nodiscard]] QString filePath() const;
    [[nodiscard]] QString workspaceUri() const { return m_workspaceUri; }
    [[nodiscard]] QString storageId() const { return m_storageId; }

    // Loading and switching.
    bool loadFromFile(const QString &path);
    // The same from a document's bytes; `path` names it for its format.
    bool loadFromBytes(const QByteArray &bytes, const QString &path);
    bool load();
    bool switchWorkspace(const QString &uri);
    void beginAsyncSwitch(const QString &uri);
    static bool loadWorkspaceInto(ConversationStore *store, const QString &uri);
    void adoptLoadedStore(ConversationStore &&loaded);
    void importLegacyGlobalIfEmpty();
    void adoptFromNoneIfEmpty();
    void healMistaggedSubagents();
    void hydrateSidecars();
    void captureSidecars();

    // Writing.
    bool save();
    bool flushIfDirty();
    bool writeCompact() const;
    // Both serialise nothing here: writePersistBlob does it, once merged
    // with what the file holds by then.
    [[nodiscard]] PersistBlob takePersistBlob();
    [[nodiscard]] PersistBlob takeUnserialisedPersistBlob();
    static bool writePersistBlob(const PersistBlob &blob);
    // A path whose unreadable file could not be set aside is never written
    // in this process, so the file is not replaced by an empty store; nor is
    // a file of a newer format, as long as it is one, since this version
    // would drop what it does not know.
    [[nodiscard]] static bool isWriteRefused(const QString &path);
    // Told of each deleted conversation (what was granted to it goes with it).
    // Kept when another loaded store is adopted.
    using DeletionObserver = std::function<void(const QString &id)>;
    void setDeletionObserver(DeletionObserver observer) { m_onDeleted = std::move(observer); }

    [[nodiscard]] bool isDirty() const { return m_dirty; }
    void markDirty() { m_dirty = true; }
    // An owner that writes the store in the background (the session
    // service): a change only marks the store changed, so no whole-file
    // write and sync to disk runs on the changing thread, the GUI thread.
    void setOwnerWrites(bool ownerWrites) { m_ownerWrites = ownerWrites; }
    [[nodiscard]] bool isSwitchPending() const { return m_switchPending; }

    // Lookups.
    [[nodiscard]] const QList<ConversationRecord> &conversations() const { return m_conversations; }
    [[nodiscard]] const ConversationRecord *conversation(const QString &id) const;
    [[nodiscard]] ConversationRecord *conversation(const QString &id);
    [[nodiscard]] ConversationRecord *mutableConversation(const QString &id) { return conversation(id); }
    [[nodiscard]] const ConversationRecord *activeConversation() const;
    [[nodiscard]] ConversationRecord *activeConversation();
    [[nodiscard]] QList<ChatHistoryMessage> messages(const QString &id) const;
    [[nodiscard]] int messageCount(const QString &id) const;
    [[nodiscard]] QString composerDraft(const QString &id) const;
    [[nodiscard]] int findUserMessageIndexByTaskId(const QString &conversationId, const QString &taskId) const;
    [[nodiscard]] QString transcriptText(const QString &id) const;
    // The same text made from a record (a copy taken off the store, read on any thread).
    [[nodiscard]] static QString transcriptText(const ConversationRecord &record);
    // The same appended to `out`, which keeps its buffer between calls.
    static void appendTranscriptText(QString &out, const ConversationRecord &record);
    [[nodiscard]] bool conversationHasFullModelContext(const QString &id) const;
    [[nodiscard]] QString activeId() const { return m_activeId; }
    [[nodiscard]] QStringList openIds() const { return m_openIds; }
    [[nodiscard]] QStringList interruptedIds() const { return m_interruptedIds; }
    // Characters of an open turn's streamed text kept (its start and its
    // newest end, a marker between).
    static constexpr qsizetype kOpenTurnTextLimit = 128 * 1024;
    // A turn that has not ended yet, with the text streamed since its last
    // stored row: written with the store, so a killed process leaves it.
    struct OpenTurn {
        QString taskId;
        QString text;
        // The process streaming it: another window's turn is not cut off
        // while that window still runs.
        qint64 pid = 0;
        QString host;
        // When that process started, as the kernel counts it (clock ticks
        // since boot): a live process that took a dead writer's pid started
        // at another time. Empty where it cannot be told.
        QString started;
        // The text's start and newest end once it is past the limit.
        TextCut::Kept kept{kOpenTurnTextLimit / 2, kOpenTurnTextLimit / 2};
        [[nodiscard]] bool ownedHere() const;
        [[nodiscard]] bool writerStillRuns() const;
    };
    [[nodiscard]] QHash<QString, OpenTurn> openTurns() const { return m_openTurns; }
    // The start time of the process `pid` on this machine, as OpenTurn::started
    // keeps it; empty when there is no such process or it cannot be told.
    [[nodiscard]] static QString processStartTime(qint64 pid);

    // Changes.
    QString createConversation(const QString &title);
    QString forkConversation(const QString &sourceId, int upToIndex);
    QString duplicateConversation(const QString &id) { return forkConversation(id, -1); }
    [[nodiscard]] static QString nextForkTitle(const QString &title);
    bool deleteConversation(const QString &id);
    bool rename(const QString &id, const QString &title);
    bool setArchived(const QString &id, bool archived);
    bool setPinned(const QString &id, bool pinned);
    bool setModel(const QString &id, const QString &model);
    bool setComposerDraft(const QString &id, const QString &text);
    // Marks the store changed and leaves the write to the caller's schedule.
    bool setComposerDraftUnsaved(const QString &id, const QString &text);
    void setActiveId(const QString &id);
    void setOpenIds(const QStringList &ids);
    void setInterruptedIds(const QStringList &ids);
    // These mark the store changed and leave the write to the owner's schedule.
    void openTurn(const QString &id, const QString &taskId);
    // `cut`: characters the sender left out of the delta.
    void appendOpenTurnText(const QString &id, const QString &taskId, const QString &delta, qsizetype cut = 0);
    // The text streamed so far is in a stored row now.
    void clearOpenTurnText(const QString &id, const QString &taskId);
    void closeOpenTurn(const QString &id);
    // What the open turn streamed becomes the conversation's last row now.
    void settleOpenTurnText(const QString &id);
    // Turns found open in a freshly read file ended with the process that
    // wrote it: what they streamed becomes the conversation's last row and
    // the conversation is marked interrupted (when `markInterrupted`).
    // Returns the conversations settled.
    QStringList settleOpenTurns(bool markInterrupted);
    bool markAsSubagent(const QString &id, const QString &parentId);
    void append(const QString &id, const ChatHistoryMessage &message);
    bool clearMessages(const QString &id);
    bool rewindToUserMessage(const QString &conversationId, const QString &taskId, const QString &content,
                             const QString &display);
    bool setUserMessageTaskId(const QString &conversationId, const QString &fromTaskId, const QString &toTaskId);
    bool setUserModelContent(const QString &conversationId, const QString &taskId, const QString &modelContent);
    bool setSummary(const QString &id, const QString &summary);
    void clearSummary(const QString &id);
    void pruneOverflow();

private:
    [[nodiscard]] int indexOf(const QString &id) const;
    void clearContent();
    void insertFront(ConversationRecord record);
    template <typename T>
    bool setAndSave(const QString &id, T ConversationRecord::*field, const T &value);
    // After a change: written now, or marked for the owner's writer.
    bool saveChange();
    [[nodiscard]] QByteArray documentJson() const;
    [[nodiscard]] PersistBlob makeBlob() const;
    [[nodiscard]] PersistBlob takeBlob();
    static void setAsideUnreadable(const QString &path);
    // Another process (a second window on the workspace) writes the same
    // file: what it holds now is read again under a lock across processes
    // and merged by conversation before each write.
    [[nodiscard]] QByteArray mergedWithDisk(const QString &path,
                                            const QHash<QString, QSet<QByteArray>> &knownRows) const;
    [[nodiscard]] static QByteArray recordDigest(const QJsonObject &record);
    // What tells one stored row from another: who, when, for which turn, what.
    [[nodiscard]] static QByteArray rowKey(const ChatHistoryMessage &row);
    void noteLoadedDigests();
    // Between a record and the process-wide mode and to-do stores.
    static void pushSidecars(const ConversationRecord &r);
    static void pullSidecars(ConversationRecord &r);

    QString m_workspaceUri;
    QString m_storageId;
    QString m_activeId;
    QStringList m_openIds;
    QStringList m_interruptedIds;
    QHash<QString, OpenTurn> m_openTurns;
    QList<ConversationRecord> m_conversations;
    bool m_dirty = false;
    bool m_switchPending = false;
    bool m_ownerWrites = false;
    // By id, a digest of each conversation as it was read from this store's
    // own file: one still the same is no change of this process, and what
    // the file holds for it now (another window's) wins at the next write.
    QHash<QString, QByteArray> m_loadedDigests;
    // By id, the keys of the rows each conversation held when read from that
    // file (rowKey): the rows after them are this process's new turns.
    QHash<QString, QList<QByteArray>> m_loadedRowKeys;
    // Conversations this process removed: the file's copies go too.
    QSet<QString> m_removedIds;
    // Id inserted by the creation or fork running the pruning; never pruned.
    QString m_justInserted;
    DeletionObserver m_onDeleted;
};

// Seams for tests of write ordering and failures; unused in the product.
namespace ConversationStoreTesting {
// Called on the writing thread just before a blob takes its path's lock.
void setBeforeWriteHook(std::function<void(const ConversationStore::PersistBlob &)> hook);
// Number of commits that replaced a file.
[[nodiscard]] int commitCount();
// Makes setting an unreadable file aside fail.
void setSetAsideFails(bool fails);
}
