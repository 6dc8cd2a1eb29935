#pragma once

#include "core/chat/chathistory.h"

#include <QHash>
#include <QObject>
#include <QString>

// The conversations of the open workspace as the agent engine reads and
// annotates them. Held in memory; writing conversations.json is not done here.
class ConversationStore final : public QObject {
    Q_OBJECT
public:
    explicit ConversationStore(QObject *parent = nullptr);

    [[nodiscard]] static QString makeId();

    [[nodiscard]] QString createConversation(const QString &title);
    [[nodiscard]] const ConversationRecord *conversation(const QString &id) const;
    [[nodiscard]] QList<ChatHistoryMessage> messages(const QString &id) const;
    [[nodiscard]] int messageCount(const QString &id) const;
    [[nodiscard]] bool conversationHasFullModelContext(const QString &id) const;

    void append(const QString &id, const ChatHistoryMessage &message);
    bool setUserModelContent(const QString &conversationId, const QString &taskId, const QString &modelContent);
    bool setSummary(const QString &id, const QString &summary);
    // Erases the conversation; false for an id the store does not have.
    bool deleteConversation(const QString &id);

    [[nodiscard]] bool isDirty() const { return m_dirty; }
    void markDirty() { m_dirty = true; }

    static constexpr int kMaxMessages = 800;
    static constexpr int kMaxSummaryArchives = 12;

signals:
    // What was granted to the conversation goes with it.
    void conversationDeleted(const QString &id);

private:
    QHash<QString, ConversationRecord> m_conversations;
    bool m_dirty = false;
};
