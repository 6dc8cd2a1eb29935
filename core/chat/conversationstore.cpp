#include "core/chat/conversationstore.h"

#include <QDateTime>
#include <QUuid>

namespace {

QString nowIso()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

} // namespace

ConversationStore::ConversationStore(QObject *parent)
    : QObject(parent)
{
}

QString ConversationStore::makeId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

QString ConversationStore::createConversation(const QString &title)
{
    ConversationRecord record;
    record.id = makeId();
    record.title = title.trimmed().isEmpty() ? QStringLiteral("New agent") : title.trimmed();
    record.updatedAt = nowIso();
    m_conversations.insert(record.id, record);
    m_dirty = true;
    return record.id;
}

bool ConversationStore::deleteConversation(const QString &id)
{
    if (m_conversations.remove(id) == 0)
        return false;
    m_dirty = true;
    emit conversationDeleted(id);
    return true;
}

const ConversationRecord *ConversationStore::conversation(const QString &id) const
{
    const auto it = m_conversations.constFind(id);
    return it == m_conversations.constEnd() ? nullptr : &it.value();
}

QList<ChatHistoryMessage> ConversationStore::messages(const QString &id) const
{
    const ConversationRecord *record = conversation(id);
    return record ? record->messages : QList<ChatHistoryMessage>{};
}

int ConversationStore::messageCount(const QString &id) const
{
    const ConversationRecord *record = conversation(id);
    return record ? int(record->messages.size()) : 0;
}

bool ConversationStore::conversationHasFullModelContext(const QString &id) const
{
    const ConversationRecord *record = conversation(id);
    if (!record)
        return false;
    for (const ChatHistoryMessage &m : record->messages) {
        if (m.role != QLatin1String("user"))
            continue;
        const QString content = m.extra.value(QStringLiteral("model_content")).toString();
        if (content.contains(QLatin1String("<rules>")) || content.contains(QLatin1String("<agent_skills>"))
            || content.contains(QLatin1String("<mcp_instructions>")))
            return true;
    }
    return false;
}

void ConversationStore::append(const QString &id, const ChatHistoryMessage &message)
{
    auto it = m_conversations.find(id);
    if (it == m_conversations.end())
        return;
    it->messages.append(message);
    while (it->messages.size() > kMaxMessages)
        it->messages.removeFirst();
    it->updatedAt = nowIso();
    m_dirty = true;
}

bool ConversationStore::setUserModelContent(const QString &conversationId, const QString &taskId,
                                            const QString &modelContent)
{
    auto it = m_conversations.find(conversationId);
    if (it == m_conversations.end() || modelContent.trimmed().isEmpty())
        return false;
    int index = -1;
    if (!taskId.isEmpty()) {
        for (int i = 0; i < it->messages.size(); ++i) {
            const ChatHistoryMessage &m = it->messages.at(i);
            if (m.role == QLatin1String("user") && m.taskId == taskId) {
                index = i;
                break;
            }
        }
    }
    if (index < 0) {
        for (int i = int(it->messages.size()) - 1; i >= 0; --i) {
            ChatHistoryMessage &m = it->messages[i];
            if (m.role != QLatin1String("user"))
                continue;
            if (!m.extra.value(QStringLiteral("model_content")).toString().trimmed().isEmpty())
                return false;
            if (taskId.isEmpty() || m.taskId == taskId) {
                index = i;
                break;
            }
            if (m.taskId.isEmpty()) {
                m.taskId = taskId;
                index = i;
                break;
            }
        }
    }
    if (index < 0)
        return false;
    it->messages[index].extra.insert(QStringLiteral("model_content"), modelContent);
    it->updatedAt = nowIso();
    m_dirty = true;
    return true;
}

bool ConversationStore::setSummary(const QString &id, const QString &summary)
{
    auto it = m_conversations.find(id);
    if (it == m_conversations.end())
        return false;
    const QString trimmed = summary.trimmed();
    if (!trimmed.isEmpty()) {
        const QString stored = it->summary.trimmed();
        if (!stored.isEmpty() && stored != trimmed) {
            it->summaryArchives.append(stored);
            while (it->summaryArchives.size() > kMaxSummaryArchives)
                it->summaryArchives.removeFirst();
        }
        it->summary = trimmed;
        it->summarizedMessageCount = int(it->messages.size());
    } else {
        it->summary.clear();
        it->summarizedMessageCount = 0;
    }
    it->updatedAt = nowIso();
    m_dirty = true;
    return true;
}
