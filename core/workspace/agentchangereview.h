#pragma once

#include <QString>
#include <QStringList>

class QJsonObject;

class EventBus;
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

    // The record of a write still waiting in the pending writes store.
    [[nodiscard]] static FileChangeRecord fromStagedWrite(const PendingWrite &write);
    // The record of a file change the tools announced on the bus.
    [[nodiscard]] static FileChangeRecord fromEditEvent(const QJsonObject &payload, bool staged);
};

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
    };
    static void bind(const Services &services);
    [[nodiscard]] static Services bound();

    [[nodiscard]] static bool accept(const FileChangeRecord &record, QString *error = nullptr);
    // Undoes a written change only while the file still holds the agent's
    // text: a file the user changed since is left alone, with `code` set to
    // kChangedSince.
    [[nodiscard]] static bool reject(const FileChangeRecord &record, QString *error = nullptr,
                                     QString *code = nullptr);

    static constexpr const char *kChangedSince = "changed_since";
};
