#include "core/context/systempromptassembler.h"

#include "core/workspace/workspaceservice.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSaveFile>
#include <QStringList>

void SystemPromptAssembler::setWorkspace(WorkspaceService *workspace)
{
    m_workspace = workspace;
    invalidateContextCache();
}

void SystemPromptAssembler::setHooksService(HooksService *hooks)
{
    m_hooks = hooks;
}

void SystemPromptAssembler::setTerminalsFolder(const QString &folder)
{
    m_terminalsFolder = folder;
}

void SystemPromptAssembler::setAgentTokenLimit(int limit)
{
    m_agentTokenLimit = limit > 0 ? limit : 200000;
}

QString SystemPromptAssembler::workspaceRoot() const
{
    return m_workspace ? m_workspace->root() : QString();
}

void SystemPromptAssembler::invalidateContextCache()
{
    QMutexLocker lock(&m_mutex);
    m_forceFullContext = true;
}

bool SystemPromptAssembler::takeForceFullContext()
{
    QMutexLocker lock(&m_mutex);
    const bool force = m_forceFullContext;
    m_forceFullContext = false;
    return force;
}

AssembledPrompt SystemPromptAssembler::assemble(const QString &baseSystemPrompt, const QString &conversationId,
                                                PromptContextDensity density) const
{
    Q_UNUSED(conversationId);
    AssembledPrompt prompt;
    prompt.system = baseSystemPrompt;
    prompt.density = density;
    return prompt;
}

QString SystemPromptAssembler::buildUserTurnContent(const QString &userText, const QString &context,
                                                    const QString &modeReminder) const
{
    QStringList parts;
    if (!modeReminder.trimmed().isEmpty())
        parts.append(modeReminder.trimmed());
    if (!context.trimmed().isEmpty())
        parts.append(context.trimmed());
    parts.append(QStringLiteral("<timestamp>%1</timestamp>").arg(formatTurnTimestamp()));
    parts.append(wrapUserQuery(userText));
    return parts.join(QStringLiteral("\n\n"));
}

QJsonObject SystemPromptAssembler::agentEnvJson() const
{
    return {};
}

bool SystemPromptAssembler::writeDebugDump(const AssembledPrompt &prompt, const QString &userTurn) const
{
    const QString root = workspaceRoot();
    if (root.isEmpty())
        return false;
    const QString folder = QDir(root).filePath(QStringLiteral(".vorlex/debug"));
    if (!QDir().mkpath(folder))
        return false;
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QSaveFile file(QDir(folder).filePath(QStringLiteral("last-assembled-prompt.md")));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QString text = QStringLiteral("# System\n\n%1\n\n# Context\n\n%2\n\n# User turn\n\n%3\n")
                             .arg(prompt.system, prompt.context, userTurn);
    file.write(text.toUtf8());
    return file.commit();
}

QString SystemPromptAssembler::incrementalThinkingMarker()
{
    return QStringLiteral("<!-- vorlex-incremental-thinking -->");
}

QString SystemPromptAssembler::wrapUserQuery(const QString &text)
{
    if (text.contains(QLatin1String("<user_query>")))
        return text;
    return QStringLiteral("<user_query>\n%1\n</user_query>").arg(text);
}

QString SystemPromptAssembler::formatTurnTimestamp()
{
    const QDateTime now = QDateTime::currentDateTime();
    return now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODate);
}

QString SystemPromptAssembler::taskSettledSummaryReminder()
{
    return QStringLiteral(
        "<system_reminder>\nA Task/subagent tool result just arrived.\n"
        "- You MUST write a user-visible assistant message summarizing the findings for the user (concrete paths, "
        "conclusions, and next steps when relevant).\n"
        "- Assume the user has not read the nested subagent transcripts.\n"
        "- Do not end this turn with an empty response or with tool calls only.\n"
        "- Prefer synthesizing the child's final_text / conversation_steps over re-running the same exploration, "
        "unless evidence is missing.\n"
        "</system_reminder>");
}
