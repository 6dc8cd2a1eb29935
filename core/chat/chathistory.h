#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// UTC now as ISO 8601 with milliseconds and a trailing Z, the form of every
// stored time stamp.
[[nodiscard]] QString chatTimestampNow();

// One stored row of a chat transcript.
struct ChatHistoryMessage {
    QString role;
    QString content;
    QString ts;
    QString model;
    QString taskId;
    QJsonObject extra;

    [[nodiscard]] QJsonObject toJson() const;
    [[nodiscard]] static ChatHistoryMessage fromJson(const QJsonObject &object);
};

// One conversation: identity, flags, per-conversation agent state and rows.
struct ConversationRecord {
    QString id;
    QString title;
    QString updatedAt;
    QList<ChatHistoryMessage> messages;
    bool archived = false;
    bool pinned = false;
    bool isSubagent = false;
    QString parentConversationId;
    QString model;
    QString mode;
    QString composerDraft;
    QJsonArray todos;
    QString planPath;
    QJsonArray filesTouched;
    QString summary;
    QStringList summaryArchives;
    int summarizedMessageCount = 0;

    [[nodiscard]] QJsonObject toJson() const;
    [[nodiscard]] static ConversationRecord fromJson(const QJsonObject &object);
    // The newest displayable row, white space collapsed; not shortened.
    [[nodiscard]] QString previewLine() const;
};
