#include "core/context/systempromptassembler.h"

#include "core/chat/agentmodestore.h"
#include "core/chat/todostore.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>
#include <QStringList>

#include <algorithm>

// incrementalThinkingReminder puts this string on the line after its opening tag. It is the same
// in the English and Persian versions, whose other wording differs, so it can identify the
// reminder in either language.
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
        // These are the Arabic, Arabic Supplement, Arabic Extended-A and two Presentation Forms
        // blocks. They are tested whole, so their own digits and punctuation count as Arabic too;
        // the zero-width non-joiner U+200C lies outside them.
        if ((u >= 0x0600 && u <= 0x06FF) || (u >= 0x0750 && u <= 0x077F) || (u >= 0x08A0 && u <= 0x08FF)
            || (u >= 0xFB50 && u <= 0xFDFF) || (u >= 0xFE70 && u <= 0xFEFF))
            ++arabic;
        else if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z'))
            ++latin;
    }
    if (arabic == 0 && latin == 0)
        return 2;
    // From eight Arabic characters on, Persian prose mixed with English identifiers still counts
    // as Arabic script. The halving is integer division: 8 Arabic against 17 Latin tests 8 >= 8
    // and returns 1, while 8 against 18 tests 8 >= 9 and returns 0.
    if (arabic > 7)
        return arabic >= latin / 2 ? 1 : 0;
    // With seven or fewer a plain majority decides and a tie goes to Latin: 5 against 5 returns 0,
    // 5 against 4 returns 1.
    return arabic > latin ? 1 : 0;
}

} // namespace

QString SystemPromptAssembler::incrementalThinkingReminder(const QString &userText, int step)
{
    // Both templates cover eight rules in the same order and share two placeholders. A rule
    // changed in one needs the same change in the other, or the instructions come to depend on the
    // user's script.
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
    // Script 2 gets the English template as well. This is a copy, so the replacements below leave
    // the static templates intact for the next call.
    QString text = classifyUserProseScript(userText) == 1 ? persian : english;
    text.replace(QLatin1String("%1"), incrementalThinkingMarker());
    text.replace(QLatin1String("%2"), QString::number(step));
    return text;
}

QString SystemPromptAssembler::wrapUserQuery(const QString &text)
{
    // Makes the call idempotent: text that already has the opening tag, at any position, comes
    // back unchanged, so a second pass does not nest the tags.
    if (text.contains(QLatin1String("<user_query>")))
        return text;
    return QStringLiteral("<user_query>\n%1\n</user_query>").arg(text);
}

QString SystemPromptAssembler::formatTurnTimestamp()
{
    // The clock is read once, so the printed time and the offset belong to the same moment even
    // around a daylight-saving change.
    const QDateTime now = QDateTime::currentDateTime();
    // The fixed locale keeps day and month names in English whatever language the machine uses.
    const QString when = QLocale(QLocale::English, QLocale::UnitedStates)
                             .toString(now, QStringLiteral("dddd, MMM d, yyyy, h:mm AP"));
    // The offset is in seconds and negative west of Greenwich. The sign is kept apart and the
    // division works on the absolute value: -12600 gives minus, h = 3, m = 30. For -1800 the hour
    // is 0 and could not carry the sign.
    const int s = now.offsetFromUtc();
    const QChar sign = s < 0 ? QLatin1Char('-') : QLatin1Char('+');
    const int a = s < 0 ? -s : s;
    const int h = a / 3600;
    const int m = (a % 3600) / 60;
    // Minutes appear only when they are not zero: 7200 seconds gives UTC+2, 20700 gives UTC+5:45
    // and 0 gives UTC+0.
    const QString offset = m != 0 ? QStringLiteral("UTC%1%2:%3").arg(sign).arg(h).arg(m, 2, 10, QLatin1Char('0'))
                                  : QStringLiteral("UTC%1%2").arg(sign).arg(h);
    return QStringLiteral("%1 (%2)").arg(when, offset);
}

// The text states that a subagent result has just arrived, so it belongs directly after such a
// result and would mislead the model anywhere else.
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

namespace {

// Used for script 0, which also covers French, German and other languages in Latin letters. That
// is why the text ties the answer to the language of the query and does not demand English.
const QString &latinLanguageLock()
{
    // Built on first use; the returned reference stays valid while the program runs. The functions
    // below do the same.
    static const QString text = QStringLiteral(
        "<system_reminder>\nLANGUAGE LOCK — English (or Latin-script) user message.\n"
        "- Write visible thinking/reasoning and the final answer in the same language as <user_query>.\n"
        "- Keep code, paths, commands, and citation fences unchanged.\n</system_reminder>");
    return text;
}

// Used for script 1. The last rule has to agree with incrementalThinkingReminder, which forbids
// analysing the question again; without it the model could take the lock itself as a reason to
// start over.
const QString &arabicLanguageLock()
{
    static const QString text = QStringLiteral(
        "<system_reminder>\nLANGUAGE LOCK — Persian/Arabic user message.\n"
        "- ALL visible thinking / reasoning ONLY in فارسی (or the same Arabic-script language as the user). "
        "Never switch mid-thought to English.\n"
        "- Write the final answer in that same language.\n"
        "- Do not translate the user message into English inside thinking, and do not plan in English and then "
        "translate. Think directly in the user's language.\n"
        "- Forbidden thinking patterns: \"The user writes in Persian\", \"Means:\", \"Translation:\", English "
        "step-by-step plans that only restate the ask.\n"
        "- Keep code, paths, commands, and citation fences unchanged.\n"
        "- Language lock is NOT a reason to re-analyze <user_query> on later steps of the same turn — after tools "
        "return, continue from evidence.\n</system_reminder>");
    return text;
}

// Fallback for script 2. No language can be named here, so the text points to the one used in the
// query.
const QString &mirrorReminder()
{
    static const QString text = QStringLiteral(
        "<system_reminder>\nMirror the user's style for this turn. Write visible thinking/reasoning and the final "
        "answer in the same language as <user_query>. Do not translate their message into another language inside "
        "thinking. Keep code, paths, and commands unchanged.\n</system_reminder>");
    return text;
}

// Short repeat of the lock for script 1. buildUserTurnContent puts it after the query, so it
// closes the content.
const QString &persianEndLock()
{
    static const QString text = QStringLiteral(
        "<system_reminder>\nیادآوری زبان: thinking و پاسخ نهایی را به فارسی بنویس؛ ترجمه\u200cکردن سؤال به انگلیسی "
        "در thinking ممنوع است. این فقط قفل زبان است — بعد از اولین گام مدل، سؤال را از صفر تحلیل نکن؛ از نتایج "
        "تازهٔ ابزارها ادامه بده.\n</system_reminder>");
    return text;
}

// One row of the keyword table: trigger fragments and the block to send on a hit. The english
// entries are compared with lower-cased text and must be lower case themselves, or they can never
// match; the persian ones are compared with the text as typed.
struct ReminderKind {
    QStringList english;
    QStringList persian;
    QString text;
};

// Row order is a priority, because softTaskReminders stops at the first hit. The message "debug
// this" gets the debugging text although it also contains "bug", a trigger of the next row.
// Fragments match inside words, so "reproduc" covers reproduce and reproducing. A trailing space
// in a fragment must be present in the message too: "locate" as its last word does not match.
const QList<ReminderKind> &reminderKinds()
{
    static const QList<ReminderKind> kinds = {
        {{QStringLiteral("architecture"), QStringLiteral("codebase structure"), QStringLiteral("how does this"),
          QStringLiteral("how does the"), QStringLiteral("review this"), QStringLiteral("suggest improvement"),
          QStringLiteral("suggest improvements"), QStringLiteral("product analysis"), QStringLiteral("explore the"),
          QStringLiteral("entire project"), QStringLiteral("whole project"), QStringLiteral("whole app"),
          QStringLiteral("improve this app"), QStringLiteral("improve this software")},
         {QStringLiteral("بررسی کل پروژه"), QStringLiteral("بررسی معماری"), QStringLiteral("تحلیل محصول"),
          QStringLiteral("کل پروژه"), QStringLiteral("این نرم")},
         QStringLiteral(
             "<system_reminder>\nBroad workspace/product analysis request detected.\n"
             "- Start from <workspace_identity> (including <workspace_model> if present) and <project_layout>.\n"
             "- If skill `domain-analysis` (or `product-review`) is listed in <agent_skills>, Read its SKILL.md "
             "immediately and follow it.\n"
             "- Follow <workspace_understanding>: breadth-first discovery before conclusions.\n"
             "- For large multi-area exploration, prefer Task with subagent_type \"explore\" (thoroughness "
             "quick|medium|very thorough) or parallel read/search batches.\n"
             "- Separate FACT / INFERENCE / GAP / RECOMMENDATION with confidence.\n"
             "- Persist lasting findings to `.vorlex/workspace-model.md` when the analysis is useful.\n"
             "- Do not give high-level product recommendations until context is sufficient.\n"
             "- This is initial orientation only: after the first tool batch returns, do not restart the framing "
             "in thinking; continue from the latest evidence toward the goal.\n"
             "- When the deliverable is a structured analytical artifact (metrics, audits, comparisons, multi-row "
             "tables), prefer a `.canvas.tsx` under `.vorlex/canvases/` written per the canvas skill over a giant "
             "markdown table in chat.\n"
             "- End with a user-visible summary of findings.\n</system_reminder>")},
        {{QStringLiteral("debug"), QStringLiteral("stack trace"), QStringLiteral("reproduc"),
          QStringLiteral("failing test"), QStringLiteral("regression"), QStringLiteral("crash"),
          QStringLiteral("hang")},
         {QStringLiteral("دیباگ"), QStringLiteral("خطا می\u200cده"), QStringLiteral("کرش")},
         QStringLiteral(
             "<system_reminder>\nDebug-oriented request detected.\n"
             "- Gather runtime evidence first (error text, failing test, logs, actual file contents) before "
             "proposing a fix.\n"
             "- Prefer Debug mode or an evidence-first loop: hypotheses → instrument/reproduce → analyze → fix → "
             "verify.\n"
             "- Do not shotgun-edit across the repo. Change code only when evidence supports it.\n"
             "- After a fix, spend a small verification budget and close with what was checked.\n"
             "</system_reminder>")},
        {{QStringLiteral("fix "), QStringLiteral("bug"), QStringLiteral("error"), QStringLiteral("broken"),
          QStringLiteral("implement"), QStringLiteral("add "), QStringLiteral("refactor"), QStringLiteral("change "),
          QStringLiteral("update "), QStringLiteral("wire "), QStringLiteral("migrate")},
         {QStringLiteral("درست کن"), QStringLiteral("رفع"), QStringLiteral("پیاده"), QStringLiteral("اضافه کن"),
          QStringLiteral("تغییر بده")},
         QStringLiteral(
             "<system_reminder>\nImplementation / fix request detected.\n"
             "- Read the relevant span before editing. Match surrounding style; minimize scope.\n"
             "Verification budget: after meaningful code changes, spend a small budget on the cheapest reliable "
             "check (lints on touched files, a targeted test, build, or focused run). If you cannot verify, say "
             "what was and was not checked.\n"
             "Turn closing: after tools and verification, emit a user-visible final response that says what "
             "changed and what was checked. Do not end the turn with tool calls only.\n</system_reminder>")},
        {{QStringLiteral("where is"), QStringLiteral("find "), QStringLiteral("search "), QStringLiteral("which file"),
          QStringLiteral("locate "), QStringLiteral("grep ")},
         {QStringLiteral("کجاست"), QStringLiteral("پیدا کن"), QStringLiteral("کدام فایل")},
         QStringLiteral(
             "<system_reminder>\nCode lookup request detected.\n"
             "- Prefer Grep / Glob / Read directly for narrow symbol or path questions.\n"
             "- Do not spawn an explore subagent for a single known symbol or file.\n"
             "- Use open editors and <linter_errors> when relevant.\n"
             "- Answer with concrete paths and a short conclusion; cite existing code with "
             "```startLine:endLine:filepath fences.\n</system_reminder>")},
        {{QStringLiteral("what is"), QStringLiteral("what does"), QStringLiteral("explain"), QStringLiteral("how do i"),
          QStringLiteral("how to "), QStringLiteral("why ")},
         {QStringLiteral("چیست"), QStringLiteral("یعنی چی"), QStringLiteral("توضیح بده"), QStringLiteral("چطور")},
         QStringLiteral(
             "<system_reminder>\nExplanation / how-to request detected.\n"
             "- Answer from workspace evidence when possible; gather only what is missing.\n"
             "- Prefer a direct answer first; use tools if the codebase can resolve ambiguity.\n"
             "- Keep the final response proportional; do not turn a simple question into a large refactor unless "
             "asked.\n</system_reminder>")},
    };
    return kinds;
}

} // namespace

QString SystemPromptAssembler::userLanguageStyleReminder(const QString &userText)
{
    switch (classifyUserProseScript(userText)) {
    case 0: return latinLanguageLock();
    case 1: return arabicLanguageLock();
    default: return mirrorReminder();
    }
}

// Parts are separated by a blank line, and optional ones that are blank are left out. A plain
// English message without mode, hint or context yields three parts: language lock, timestamp and
// query.
QString SystemPromptAssembler::buildUserTurnContent(const QString &userText, const QString &context,
                                                    const QString &modeReminder)
{
    QStringList parts{userLanguageStyleReminder(userText)};
    if (!modeReminder.trimmed().isEmpty())
        parts.append(modeReminder.trimmed());
    const QString task = softTaskReminders(userText).trimmed();
    if (!task.isEmpty())
        parts.append(task);
    if (!context.trimmed().isEmpty())
        parts.append(context.trimmed());
    parts.append(QStringLiteral("<timestamp>%1</timestamp>").arg(formatTurnTimestamp()));
    parts.append(wrapUserQuery(userText));
    // Classifies the same text as the opening lock did, so the two agree: script 1 is locked
    // before and after the query, the other classes just before it.
    if (classifyUserProseScript(userText) == 1)
        parts.append(persianEndLock());
    return parts.join(QStringLiteral("\n\n"));
}

// Returns the text of one row at most, or an empty string if nothing matches. "Where is the error"
// gets the fix text, not the lookup text, because "error" sits in an earlier row than "where is".
QString SystemPromptAssembler::softTaskReminders(const QString &userText)
{
    // Makes the English match ignore case. Persian letters have no case, so that list can use the
    // original text.
    const QString lower = userText.toLower();
    for (const ReminderKind &kind : reminderKinds()) {
        const bool hit =
            std::any_of(kind.english.cbegin(), kind.english.cend(), [&](const QString &k) { return lower.contains(k); })
            || std::any_of(kind.persian.cbegin(), kind.persian.cend(),
                           [&](const QString &k) { return userText.contains(k); });
        if (hit)
            return kind.text;
    }
    return {};
}

QString SystemPromptAssembler::buildConversationStateXml(const QString &conversationId)
{
    const QString id = conversationId.trimmed();
    if (id.isEmpty())
        return {};
    AgentModeStore *modes = AgentModeStore::instance();
    QStringList lines{QStringLiteral("  <mode>%1</mode>").arg(modes->mode(id).toHtmlEscaped())};
    const QString branch = modes->activeBranch(id);
    if (!branch.isEmpty())
        lines << QStringLiteral("  <active_branch>%1</active_branch>").arg(branch.toHtmlEscaped());
    const QJsonArray todos = TodoStore::instance()->todos(id);
    if (!todos.isEmpty()) {
        QString entry = QStringLiteral("  <todos>\n");
        // Lists the first 40 entries and drops the rest without a note, which bounds this section.
        // An element that is not an object comes out as pending with no text.
        for (qsizetype i = 0; i < todos.size() && i < 40; ++i) {
            const QJsonObject item = todos.at(i).toObject();
            const QJsonValue status = item.value(QLatin1String("status"));
            // Both values go through one arg call, so a %2 inside a status is kept as typed and
            // not filled in. The cut to 500 UTF-16 units comes before escaping; the other way
            // round it could slice an escaped character in half.
            entry += QStringLiteral("    [%1] %2")
                         .arg((status.isString() ? status.toString() : QStringLiteral("pending")).toHtmlEscaped(),
                              item.value(QLatin1String("content")).toString().left(500).toHtmlEscaped());
            const QString itemId = item.value(QLatin1String("id")).toString();
            if (!itemId.isEmpty())
                entry += QStringLiteral(" (id=%1)").arg(itemId.toHtmlEscaped());
            entry += QLatin1Char('\n');
        }
        lines << entry + QStringLiteral("  </todos>");
    }
    // The plan goes in unescaped, since escaping would turn its markup into plain text.
    const QString plan = modes->currentPlanSidecarXml(id).trimmed();
    if (!plan.isEmpty())
        lines << plan;
    const QJsonArray files = modes->filesTouched(id);
    if (!files.isEmpty()) {
        QString entry = QStringLiteral("  <files_touched>\n");
        for (const QJsonValue &v : files) {
            const QJsonValue path = v.toObject().value(QLatin1String("path"));
            const QJsonValue op = v.toObject().value(QLatin1String("op"));
            // An entry needs both a path and an operation as non-empty strings; any other is
            // skipped, which avoids half-filled lines.
            if (!path.isString() || !op.isString() || path.toString().isEmpty() || op.toString().isEmpty())
                continue;
            entry += QStringLiteral("    %1 \u2014 %2\n").arg(path.toString().toHtmlEscaped(),
                                                          op.toString().toHtmlEscaped());
        }
        lines << entry + QStringLiteral("  </files_touched>");
    }
    return QStringLiteral("<conversation_state>\n%1\n</conversation_state>").arg(lines.join(QLatin1Char('\n')));
}
