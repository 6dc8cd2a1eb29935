// Bus events that reach the page whatever task they belong to: text the
// editor puts into the composer, and a finished commit that may queue a
// review turn.

#include "ui/chat/chatpage.h"

#include "core/chat/agentsessionservice.h"
#include "core/settings/appsettings.h"

#include <QPlainTextEdit>
#include <QTimer>

bool ChatPage::handleComposerBusEvent(const BusEvent &event)
{
    if (event.type == QLatin1String("composer.prefill")) {
        const QString text = event.payload.value(QStringLiteral("text")).toString();
        if (text.isEmpty() || !m_prompt)
            return true;
        // Only the conversation the user works in takes it: every open page
        // would lose its draft, and with auto_send each would start a turn.
        if (m_services.agentSessions && m_services.agentSessions->activeId() != m_conversationId)
            return true;
        m_prompt->setPlainText(text);
        focusComposer();
        if (event.payload.value(QStringLiteral("auto_send")).toBool())
            QTimer::singleShot(0, this, &ChatPage::sendPrompt);
        return true;
    }
    if (event.type == QLatin1String("git.commit_completed")) {
        if (!m_services.agentSessions || !m_services.settings)
            return true;
        if (m_services.agentSessions->viewingId() != m_conversationId)
            return true;
        AppSettings *settings = m_services.settings;
        if (!settings->boolPref(QStringLiteral("start_agent_review_on_commit")))
            return true;
        const auto yesNo = [settings](const char *id) {
            return settings->boolPref(QLatin1String(id)) ? QStringLiteral("yes") : QStringLiteral("no");
        };
        const QString prompt
            = tr("Review the latest git commit. Approach: %1. Include untracked: %2. Include submodules: %3.")
                  .arg(settings->stringPref(QStringLiteral("review_approach")), yesNo("include_untracked_in_review"),
                       yesNo("include_submodules_in_review"));
        enqueueFollowUp(prompt, tr("Commit review"), false, QStringLiteral("commit_review"));
        drainQueuedPrompt();
        return true;
    }
    return false;
}
