#pragma once

#include "core/chat/agentmodestore.h"
#include "core/chat/todostore.h"
#include "core/chat/conversationstore.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// Shared helpers of the conversation tests: a clean data folder and files.
namespace ChatTest {

inline ChatHistoryMessage row(const QString &role, const QString &content, const QString &taskId = {},
                              const QString &model = {})
{
    ChatHistoryMessage m;
    m.role = role;
    m.content = content;
    m.taskId = taskId;
    m.model = model;
    return m;
}

inline void resetData()
{
    const QString root = ConversationStore::appDataRoot();
    QDir(root).removeRecursively();
    // Older store files lie at paths of their own, and both they and their ".migrated" copies have
    // to go, or a later test could start with old conversations.
    for (const QString &p : ConversationStore::legacyCandidatePaths()) {
        QFile::remove(p);
        QFile::remove(p + QStringLiteral(".migrated"));
    }
    QDir().mkpath(root);
    AgentModeStore::instance()->clearAll();
    TodoStore::instance()->clearAll();
    ConversationStoreTesting::setBeforeWriteHook({});
    ConversationStoreTesting::setSetAsideFails(false);
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A short write counts as failure too, and Truncate drops what a longer old file held.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline QJsonObject readJson(const QString &path)
{
    // Bytes that don't parse give an empty object, so callers see missing keys rather than an
    // error.
    return QJsonDocument::fromJson(readAll(path)).object();
}

inline QString workspaceFile(const QString &uri)
{
    return ConversationStore::appDataRoot() + QStringLiteral("/workspaces/") + ConversationStore::storageIdForUri(uri)
        + QStringLiteral("/conversations.json");
}

// A version-7 file with one conversation per title, each with one user row.
inline QByteArray storeFile(const QStringList &titles)
{
    QJsonArray list;
    for (int i = 0; i < titles.size(); ++i) {
        // The ids count from c0 in each file: {"two", "three"} gives c0 and c1.
        list.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("c%1").arg(i)},
                                {QStringLiteral("title"), titles.at(i)},
                                {QStringLiteral("messages"),
                                 QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                                        {QStringLiteral("content"), titles.at(i)}}}}});
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("version"), 7}, {QStringLiteral("conversations"), list}})
        .toJson(QJsonDocument::Compact);
}

} // namespace ChatTest
