#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class QJsonObject;

class EventBus;
class IFileBackend;
struct WriteBackFound;
class PendingWritesStore;
struct PendingWrite;
class WorkspaceService;

// One file change of the agent as the review views show it: either already on
// disk (keep or undo) or staged in the pending writes store (apply or discard).
struct FileChangeRecord {
    QString id;
    QString path;
    QString absolutePath;
    QString before;
    QString after;
    bool created = false;
    bool beforeTruncated = false;
    bool afterTruncated = false;
    bool staged = false;
    // The conversation whose agent made the change; empty when unknown.
    QString conversationId;
    // The size the agent left the file at; -1 when unknown.
    qint64 afterBytes = -1;
    // Folders the agent made for a created file, outermost first.
    QStringList createdFolders;
    // What the file held when changedSince found it changed; "*" when that
    // could not be told. An undo taken over the user's text writes over
    // only this.
    QByteArray shownState;

    // The record of a write still waiting in the pending writes store.
    [[nodiscard]] static FileChangeRecord fromStagedWrite(const PendingWrite &write);
    // The record of a file change the tools announced on the bus.
    [[nodiscard]] static FileChangeRecord fromEditEvent(const QJsonObject &payload, bool staged);
    // `later`, a further change of the file `earlier` records: a review of
    // both still starts from the content before the first, so an undo undoes all.
    [[nodiscard]] static FileChangeRecord following(const FileChangeRecord &earlier, const FileChangeRecord &later);
};

// What a file holds, as one short value a write-back compares before it
// writes: whether the file still holds what the program last wrote or read.
namespace AgentFileState {
// No file at the path.
inline constexpr char kGone[] = "-";
// The state of `content` (nullopt: no file).
[[nodiscard]] QByteArray of(const QByteArray *content);
// The state of what a write-back found (empty: not a regular file, or
// unreadable); a file too large to read whole goes by its size and time.
[[nodiscard]] QByteArray of(const WriteBackFound &found);
// The state of the file now; empty when it cannot be told (not a regular
// file, unreadable); larger than `maxBytes`, its size and time.
[[nodiscard]] QByteArray ofFile(IFileBackend *backend, const QString &path, qint64 maxBytes);
// Takes away the folders a change made (each after the one holding it in
// `folders`), innermost first, each only while nothing lives in it.
void removeEmptyCreatedFolders(IFileBackend *backend, const QStringList &folders);
}

// The user's decision on one agent change, carried out through the open
// workspace's file backend. On failure the message goes to `error` when given.
class AgentChangeReview final {
public:
    AgentChangeReview() = delete;

    // The services decisions go through; the application object binds its
    // own for its lifetime. Unbound, a decision fails for want of a backend.
    struct Services {
        WorkspaceService *workspace = nullptr;
        PendingWritesStore *pendingWrites = nullptr;
        EventBus *bus = nullptr;
        // Told of every file a decision wrote or removed, with the
        // conversation of its change: what the file holds now is the program's.
        std::function<void(const QString &conversationId, const QString &absolutePath)> written;
    };
    static void bind(const Services &services);
    [[nodiscard]] static Services bound();

    [[nodiscard]] static bool accept(const FileChangeRecord &record, QString *error = nullptr);
    // What an undo does with a file that no longer holds the agent's text.
    enum class OverChanges { Refuse, WriteBack };
    // Undoes a written change only while the file still holds the agent's
    // text: a file the user changed since is left alone, with `code` set to
    // kChangedSince, unless the user chose to take the earlier text over
    // theirs (WriteBack).
    // Taken over the user's, only while the file holds `shownState`, what
    // it held when the user was asked (a record's `shownState`).
    [[nodiscard]] static bool reject(const FileChangeRecord &record, QString *error = nullptr,
                                     QString *code = nullptr, OverChanges over = OverChanges::Refuse,
                                     const QByteArray &shownState = {});
    // The written changes among `records` whose undo would write over a file
    // that no longer holds what the agent left there: the ones to ask about.
    // Each comes with `shownState` set.
    [[nodiscard]] static QList<FileChangeRecord> changedSince(const QList<FileChangeRecord> &records);

    // The changes awaiting review, kept here for the process whether or not
    // a review view exists yet: one record per file, in the order first seen.
    static void keepForReview(const FileChangeRecord &record);
    [[nodiscard]] static QList<FileChangeRecord> keptForReview();
    // The file's change was kept or undone.
    static void reviewed(const QString &absolutePath);

    static constexpr const char *kChangedSince = "changed_since";
};
