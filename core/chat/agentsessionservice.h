#pragma once

#include "core/chat/conversationstore.h"
#include "core/events/eventbus.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

class QTimer;
class TaskManager;
class WorkspaceService;

// Owns the open workspace's conversations for the whole run: binds running
// agent tasks to them, tracks unread output and the conversation on screen,
// writes the store in the background and reloads it when the workspace changes.
class AgentSessionService final : public QObject {
    Q_OBJECT
public:
    struct Runtime {
        QString taskId;
    };

    AgentSessionService(EventBus *bus, TaskManager *tasks, QObject *parent = nullptr);
    ~AgentSessionService() override;

    [[nodiscard]] ConversationStore &store() { return m_store; }
    [[nodiscard]] const ConversationRecord *session(const QString &id) const;
    [[nodiscard]] QList<ConversationRecord> sessions() const;
    [[nodiscard]] QString activeId() const;
    [[nodiscard]] QStringList openIds() const;
    [[nodiscard]] bool isUnread(const QString &id) const;

    QString create(const QString &title);
    QString fork(const QString &id, int messageIndex);
    QString duplicate(const QString &id);
    // Callable from any thread.
    QString createSubagent(const QString &parentId, const QString &title);
    bool archive(const QString &id);
    bool unarchive(const QString &id);
    bool rename(const QString &id, const QString &title);
    bool setPinned(const QString &id, bool pinned);
    bool setModel(const QString &id, const QString &model);
    // Written with the next background write of the store, not at once.
    bool setComposerDraft(const QString &id, const QString &text);
    bool remove(const QString &id);
    void setActiveId(const QString &id);
    void setOpenIds(const QStringList &ids);
    // Callable from any thread.
    void appendMessage(const QString &id, const ChatHistoryMessage &message);

    // Callable from any thread.
    void bindTask(const QString &conversationId, const QString &taskId);
    void clearTask(const QString &conversationId);
    [[nodiscard]] QString runningTaskId(const QString &conversationId) const;
    [[nodiscard]] QString conversationForTask(const QString &taskId) const;
    [[nodiscard]] bool isRunning(const QString &conversationId) const;
    // A running conversation whose agent waits on the user's answer.
    [[nodiscard]] bool isWaitingForUser(const QString &conversationId) const;
    [[nodiscard]] QStringList runningConversationIds() const;
    [[nodiscard]] QString busyConversationId() const;
    [[nodiscard]] int runningCount() const;
    [[nodiscard]] static int maxConcurrentConversations() { return 8; }
    [[nodiscard]] bool atCapacity() const;
    [[nodiscard]] bool canStart(const QString &conversationId) const;
    void emitRunningCount();
    void cancel(const QString &conversationId);
    void cancelAllRunning();

    void markUnread(const QString &id);
    void setViewingId(const QString &id);
    [[nodiscard]] QString viewingId() const { return m_viewingId; }

    // Persistence and workspace switching.
    void schedulePersist();
    void persist();
    void bindWorkspace(WorkspaceService *workspace);
    void reloadForCurrentWorkspace();
    bool consumeInterrupted(const QString &id);
    [[nodiscard]] bool isLoading() const { return m_loadInProgress; }

public slots:
    void onBusEvent(const BusEvent &event);

signals:
    void sessionCreated(const QString &id);
    void sessionRemoved(const QString &id);
    void sessionChanged(const QString &id);
    void sessionOutput(const QString &id);
    void activeSessionChanged(const QString &id);
    void viewingSessionChanged(const QString &id);
    void runningCountChanged(int count);
    void sessionsReloaded();
    void sessionsLoadStarted();
    void sessionsLoadFinished();

private:
    [[nodiscard]] bool onOwnThread() const;
    void setWaitingForUser(const QString &id, bool waiting);
    QSet<QString> m_waitingIds;
    void writeStep();
    // A write within the delay from now, however often asked meanwhile: a
    // streaming turn is kept at the store's pace, not once it falls quiet.
    void persistWithinDelay();
    void onWriteDone(bool ok);
    void onAboutToQuit();
    void saveNow();
    // After a store operation that saved at once: a failed save left the
    // store changed, and it is retried like a failed background write.
    void retryIfUnsaved();
    // The tail of a store change that saved at once.
    bool savedChange(const QString &id, bool accepted);

    EventBus *m_bus = nullptr;
    TaskManager *m_tasks = nullptr;
    WorkspaceService *m_workspace = nullptr;
    ConversationStore m_store;
    QTimer *m_persistTimer = nullptr;
    QHash<QString, Runtime> m_runtimes;
    QSet<QString> m_unreadIds;
    QString m_viewingId;
    int m_loadGeneration = 0;
    bool m_loadInProgress = false;
    bool m_writeInFlight = false;
    // Set at quit: the turns cancelled on the way out stay open in the file,
    // to be told interrupted at the next start.
    bool m_quitting = false;
};
