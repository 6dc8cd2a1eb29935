#include "core/context/systempromptassembler.h"

#include "core/app/ownerfolder.h"
#include "core/context/systempromptharness.h"
#include "core/mcp/mcpmanager.h"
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

void SystemPromptAssembler::setMcpManager(McpManager *manager)
{
    m_mcpManager = manager;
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
    prompt.system = buildSystemMessage(baseSystemPrompt);
    prompt.density = density;
    QStringList parts;
    if (density == PromptContextDensity::Full && m_mcpManager) {
        const QString mcp = m_mcpManager->mcpInstructionsXml();
        if (!mcp.trimmed().isEmpty())
            parts << mcp;
    }
    prompt.context = parts.join(QStringLiteral("\n\n"));
    return prompt;
}

QString SystemPromptAssembler::buildSystemMessage(const QString &baseSystemPrompt) const
{
    if (!baseSystemPrompt.trimmed().isEmpty())
        return baseSystemPrompt;
    QStringList lines;
    lines << SystemPromptHarness::productIdentity() << QString() << SystemPromptHarness::harnessOpenTag();
    for (const QString &rule : buildRivode2CustomRules())
        lines << QStringLiteral("<harness_rule>") << rule.trimmed() << QStringLiteral("</harness_rule>");
    lines << SystemPromptHarness::harnessCloseTag();
    return lines.join(QLatin1Char('\n'));
}

QStringList SystemPromptAssembler::buildRivode2CustomRules() const
{
    return SystemPromptHarness::rivode2CustomRules();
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
    if (!makeOwnerOnlyFolder(folder, root))
        return false;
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

namespace {

// 0 Latin script, 1 Arabic script (Persian and its neighbours), 2 neither.
int classifyUserProseScript(const QString &text)
{
    int arabic = 0;
    int latin = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0x0600 && u <= 0x06FF) || (u >= 0x0750 && u <= 0x077F) || (u >= 0x08A0 && u <= 0x08FF)
            || (u >= 0xFB50 && u <= 0xFDFF) || (u >= 0xFE70 && u <= 0xFEFF))
            ++arabic;
        else if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z'))
            ++latin;
    }
    if (arabic == 0 && latin == 0)
        return 2;
    if (arabic > 7)
        return arabic >= latin / 2 ? 1 : 0;
    return arabic > latin ? 1 : 0;
}

} // namespace

QString SystemPromptAssembler::incrementalThinkingReminder(const QString &userText, int step)
{
    static const QString english = QStringLiteral(
        "<system_reminder>\n"
        "%1\n"
        "Continue this turn (step %2) — delta thinking (technical rule).\n"
        "1. This reminder outranks re-opening the ask for style/language reasons: Do NOT restate, re-translate, or re-analyze the original <user_query> from scratch.\n"
        "2. React only to the newest tool messages/results, and keep this turn's goal in mind.\n"
        "3. Keep thinking short and evidence-forward: what changed → next batch of independent tool calls (or finish with a user-visible final response). Short thinking is not a one-tool cap.\n"
        "4. This reminder is not a new <user_query>; it is a runtime hint only.\n"
        "5. Send several independent Read/Grep/Glob/search calls together in this response, not one at a time.\n"
        "6. Mirror the user's language in thinking; keep code, paths and commands unchanged.\n"
        "7. After edits, spend a small verification budget (lint/test/build) when it is meaningful.\n"
        "8. Cite existing workspace code with fences of three backquotes, followed by startLine:endLine:filepath.\n"
        "</system_reminder>");
    static const QString persian = QStringLiteral(
        "<system_reminder>\n"
        "%1\n"
        "ادامهٔ همین نوبت (گام %2) — thinking دلتایی (الزام فنی).\n"
        "۱. این reminder بر تحلیل دوباره برای قفل زبان مقدم است: سؤال اولیه را دوباره ترجمه، بازنویسی، یا از صفر تحلیل نکن.\n"
        "۲. فقط به آخرین پیام‌های tool و نتایج تازه واکنش نشان بده و هدف نوبت را از تاریخچهٔ همین turn نگه دار.\n"
        "۳. thinking کوتاه: شواهد تازه ← batch بعدی از toolهای مستقل، یا پایان با پاسخ نهایی که کاربر می‌بیند؛ essay ننویس. thinking کوتاه یعنی بازنویسی نکردن سؤال، نه سقف یک tool در هر گام.\n"
        "۴. این reminder یک <user_query> تازه نیست؛ فقط راهنمایی runtime است.\n"
        "۵. چند Read/Grep/Glob/جست‌وجوی مستقل را در همین پاسخ با هم بخواه، نه یکی‌یکی.\n"
        "۶. زبانِ thinking همان زبان کاربر است؛ انگلیسی فقط برای نقل کد یا مسیر.\n"
        "۷. پس از ویرایش، یک بودجهٔ کوچک verification (lint/test/build) را فراموش نکن.\n"
        "۸. کد موجود در workspace را با citation fence ارجاع بده: سه backquote و سپس startLine:endLine:filepath.\n"
        "</system_reminder>");
    QString text = classifyUserProseScript(userText) == 1 ? persian : english;
    text.replace(QLatin1String("%1"), incrementalThinkingMarker());
    text.replace(QLatin1String("%2"), QString::number(step));
    return text;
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
