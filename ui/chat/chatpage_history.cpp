// Replaying a reopened conversation: the checkpoint file loads off the GUI
// thread, the stored messages go into the transcript a batch per event-loop
// turn, and a turn that still runs for the conversation is picked up again.

#include "ui/chat/chatpage.h"

#include "core/app/asyncwork.h"
#include "core/chat/agentsessionservice.h"
#include "core/chat/chathistory.h"
#include "core/chat/conversationstore.h"
#include "core/checkpoints/agentcheckpointstore.h"
#include "ui/transcript/chaterrormessages.h"
#include "ui/transcript/chattoolviewmodel.h"
#include "ui/transcript/chattranscriptview.h"

#include <QTimer>

#include <functional>
#include <memory>

namespace {

constexpr int kReplayBatch = 24;

struct Replay {
    QList<ChatHistoryMessage> messages;
    int next = 0;
};

bool hiddenToolRow(const QJsonObject &extra, const QJsonObject &payload)
{
    return extra.value(QStringLiteral("hide_from_client")).toBool() || ChatToolView::isHiddenResult(payload);
}

} // namespace

void ChatPage::restoreHistory()
{
    m_transcript->clear();
    m_assistantStreaming = false;
    m_assistantStreamText.clear();
    m_assistantStreamKept.clear();
    m_transcript->setMotionEnabled(false);
    m_historyBatches = 0;
    m_historyRestored = false;

    const QString conversation = m_conversationId;
    const auto load = [conversation] { AgentCheckpointStore::instance()->ensureConversationLoaded(conversation); };
    AsyncWork::run(this, load, [this, conversation] {
        if (conversation != m_conversationId)
            return;
        auto replay = std::make_shared<Replay>();
        if (m_services.agentSessions)
            replay->messages = m_services.agentSessions->store().messages(m_conversationId);
        // A turn sent while the checkpoints loaded is on screen already: its
        // stored rows would show it twice.
        if (!m_activeTaskId.isEmpty())
            replay->messages.removeIf([this](const ChatHistoryMessage &m) { return m.taskId == m_activeTaskId; });
        if (replay->messages.isEmpty()) {
            finishHistoryRestore();
            return;
        }
        // The step holds itself only through the pending timer, so a page
        // closed midway drops the rest of the replay with that timer.
        auto step = std::make_shared<std::function<void()>>();
        *step = [this, replay, weak = std::weak_ptr<std::function<void()>>(step)] {
            const int total = int(replay->messages.size());
            const int end = qMin(total, replay->next + kReplayBatch);
            for (int i = replay->next; i < end; ++i)
                replayStored(replay->messages.at(i));
            replay->next = end;
            ++m_historyBatches;
            if (end >= total) {
                finishHistoryRestore();
                return;
            }
            if (auto self = weak.lock())
                QTimer::singleShot(0, this, [self] { (*self)(); });
        };
        (*step)();
    });
}

std::function<QString()> ChatPage::spokenWords(const QString &say, const QJsonObject &args)
{
    if (say == QLatin1String("activity"))
        return [args] { return activitySummaryWords(args); };
    if (say == QLatin1String("stopped"))
        return [] { return tr("Agent stopped — press Continue to resume with a follow-up."); };
    if (say == QLatin1String("failed")) {
        const QString code = args.value(QStringLiteral("code")).toString();
        const QString message = args.value(QStringLiteral("message")).toString();
        return [code, message] { return ChatErrorMessages::format(code, message); };
    }
    if (say == QLatin1String("agent_review"))
        return [] { return tr("Agent review"); };
    if (say == QLatin1String("commit_review"))
        return [] { return tr("Commit review"); };
    if (say == QLatin1String("subagent_failed"))
        return [] { return tr("Subagent failed."); };
    if (say == QLatin1String("subagent_cancelled"))
        return [] { return tr("Subagent cancelled."); };
    return {};
}

void ChatPage::replayStored(const ChatHistoryMessage &message)
{
    const QString &role = message.role;
    const QString say = message.extra.value(QStringLiteral("say")).toString();
    if (role == QLatin1String("user")) {
        if (std::function<QString()> words = spokenWords(say, {}); words && !words().isEmpty())
            m_transcript->appendUserMessage(std::move(words), message.taskId);
        else
            m_transcript->appendUserMessage(displayUserContent(message.content, message.extra), message.taskId);
        return;
    }
    if (role == QLatin1String("tool")) {
        const QJsonObject payload = message.extra.value(QStringLiteral("payload")).toObject();
        if (!hiddenToolRow(message.extra, payload))
            m_transcript->appendToolCard(message.extra.value(QStringLiteral("tool")).toString(), payload, true);
        return;
    }
    // A row whose words come out empty (a code of a newer program, or
    // arguments it cannot read) shows the text it was stored with.
    std::function<QString()> words = spokenWords(say, message.extra.value(QStringLiteral("say_args")).toObject());
    if (words && words().trimmed().isEmpty())
        words = nullptr;
    if (words) {
        if (say == QLatin1String("activity"))
            m_transcript->appendActivitySummary(std::move(words));
        else if (role == QLatin1String("agent") && say.startsWith(QLatin1String("subagent_")))
            m_transcript->appendAgentBubble(std::move(words));
        else
            appendLine(std::move(words));
        refreshEmptyState();
        return;
    }
    if (role == QLatin1String("agent"))
        appendMarkdownBlock(tr("Agent"), message.content);
    else if (!message.content.trimmed().isEmpty())
        appendLine(message.content);
}

void ChatPage::finishHistoryRestore()
{
    m_transcript->setMotionEnabled(true);
    m_transcript->refreshCheckpointAffordances(m_conversationId);
    if (m_services.agentSessions) {
        const QString running = m_services.agentSessions->runningTaskId(m_conversationId);
        if (!running.isEmpty()) {
            m_activeTaskId = running;
            setBusy(true);
            armTaskPoll(200);
        }
    }
    m_historyRestored = true;
    // Below the last message, where the user looks, once the rows are back.
    maybeOfferInterruptedResume();
    refreshEmptyState();
}
