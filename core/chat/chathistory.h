#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// One stored row of a chat transcript.
struct ChatHistoryMessage {
    QString role;
    QString content;
    QString ts;
    QString model;
    QString taskId;
    QJsonObject extra;
};

// One conversation with its rows and the engine's summary of its older part.
struct ConversationRecord {
    QString id;
    QString title;
    QString updatedAt;
    QString summary;
    QStringList summaryArchives;
    int summarizedMessageCount = 0;
    QList<ChatHistoryMessage> messages;
};
