/*
 * Turns the stored state into text for the model and keeps the list of files a conversation has
 * changed. Reminders join the design flag's text with that of the current mode; the plan blocks
 * copy path and root under the lock, then read the file after releasing it. A tool result passes
 * through a table of file-changing tools, a gathering of candidate paths and noteFileTouch, which
 * makes paths under the root relative and moves the touched one to the end of the list. The mutex
 * is not recursive, so methods that call other locking methods must not hold it themselves.
 */
#include "core/chat/agentmodestore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringList>

namespace {

constexpr int kMaxFilesTouched = 80;
// Counted in UTF-16 units, the length QString uses, not bytes: readPlanText reads up to 96004
// bytes for this limit and 360004 for the next.
constexpr qsizetype kSidecarPlanChars = 32000;
constexpr qsizetype kFullPlanChars = 120000;

// Whether a path lies under the workspace root is a file-system question:
// case matters where the file system keeps it apart.
#if defined(Q_OS_WIN) || defined(Q_OS_DARWIN)
constexpr Qt::CaseSensitivity kPathCase = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity kPathCase = Qt::CaseSensitive;
#endif

const QString &designReminder()
{
    // This text ends in a newline, unlike the mode texts, because systemReminder appends a mode's
    // text straight after it.
    static const QString text = QStringLiteral(
        "<system_reminder>\nDesign Mode is active. Inspect and restyle the live page with GetDynamicTools namespace "
        "`zoveva-vav-izuruve` (browser_snapshot, browser_highlight, browser_click, browser_fill). Do not guess at "
        "layout — snapshot first, then edit source or CSS. Unlock the browser when the turn is done.\n"
        "</system_reminder>\n");
    return text;
}

const QString &planReminder()
{
    static const QString text = QStringLiteral(
        "<system_reminder>\nPlan mode is still active.\n\nRules:\n- Understand the user's intent between plan iteration "
        "and execution:\n  Plan iteration = feedback, refining what they want, requesting changes.\n  Because we are "
        "still in plan mode, most actionable statements like \"let's do this YYY way\" or \"implement using X "
        "methodology\" mean **adding to the plan**, NOT execution.\n  Execution ONLY when the user obviously refers to "
        "the plan and tells you to execute it.\n- If ambiguous, assume plan iteration (conservative).\n- If iterating, "
        "update the plan document — do NOT make edits or execute.\n- Iterations MUST be reflected in the plan document "
        "until executed.\n- To ask clarifying questions: use AskQuestion tool OR ask inline.\n- When iterating, edit the "
        "existing plan file with StrReplace/Write. Do not call CreatePlan again to update a plan — that tool creates a "
        "new plan file each time.\n- When ready for the user to review, make sure the plan file is current.\n"
        "</system_reminder>");
    return text;
}

const QString &askReminder()
{
    static const QString text = QStringLiteral(
        "<system_reminder>\nYou are now in ask mode (chat). You have EXITED your previous mode. Continue with the task "
        "in the new mode.\n\nAsk mode constraints:\n- Prefer answering with explanation and citations.\n- Do NOT make "
        "edits, run mutating shell commands, or apply patches unless the user explicitly asks you to switch to agent "
        "mode (`SwitchMode` with target_mode_id=agent).\n- Read-only tools (Read, Grep, Glob, SemanticSearch, "
        "WebSearch, WebFetch) are fine.\n</system_reminder>");
    return text;
}

const QString &multitaskReminder()
{
    static const QString text = QStringLiteral(
        "<system_reminder>\nMultitask mode is still active.\n\n<build_with_multitask_instructions>\nThe user has "
        "entered **Multitask Mode** and has expressed a desire for parallel execution.\n\nRules for multitask plan "
        "execution:\n\nWhen starting subagent(s) for plan execution, DO NOT repeat the plan in your prompt to the "
        "subagents. Just reference the plan file in your prompt, specify which steps of the plan the agent should "
        "execute, and include any required context which is not self-evident from the plan file.\n\nFor each Todo in "
        "your plan, decide which other Todos must be completed first. Then, flatten the dependency graph into parallel "
        "waves. Independent todos go to parallel Task subagents (run_in_background=true, environment=worktree). "
        "Dependent todos wait for their prerequisites via completion notifications — do not Await.\n\nIf several "
        "agents are implementing, a separate agent should own testing. If just one agent is implementing, that agent "
        "should also do the testing.\n\nPrefer environment=worktree for implementation subagents so each gets an "
        "isolated git worktree. Use subagent_type=best-of-n-runner for several isolated attempts at the same "
        "problem.\n\nFor the plan execution and all follow-ups until the user exits multitask mode, these "
        "parallelization instructions take precedence over any other instructions about avoiding top-level sibling "
        "subagent parallelization.\n</build_with_multitask_instructions>\n</system_reminder>");
    return text;
}

// Holds one %1 for the log path, filled by systemReminder. A percent sign followed by a digit
// elsewhere in the text would be taken for a place marker too.
const QString &debugReminderTemplate()
{
    static const QString text = QStringLiteral(
        "<system_reminder>\nDebug mode is still active. You must debug with **runtime evidence**.\n\n**Session log file "
        "(YOURS ONLY):** `%1`\nInstrument code to append NDJSON or plain lines to this path. Create `.vorlex/debug/` if "
        "needed.\n\n**Before each run:** Clear YOUR log file only with Delete (never other sessions' log files); do not "
        "use shell commands like rm, touch, etc.\n\n**During fixes:** Do NOT remove instrumentation until post-fix "
        "verification logs prove success or the user explicitly asks you to remove it.\n\n**Workflow:** hypotheses "
        "(3–5) → instrument → reproduce → analyze logs (CONFIRMED/REJECTED/INCONCLUSIVE) → fix only with evidence → "
        "verify.\n\n**Testing:** Use unit/integration tests sparingly. Prefer reproduction, runtime logs, and "
        "end-to-end verification.\n\n**Reproduction steps (MANDATORY):** Unless the issue is fully confirmed fixed, "
        "conclude with a <reproduction_steps>...</reproduction_steps> block.\n\n- Use shell and file tools for "
        "terminal-only reproduction (reproduce → fix → verify).\n- Do the debugging work yourself; don't hand "
        "investigation back unless user interaction is required.\n- Keep iterating until reproduce → fix → verify.\n"
        "</system_reminder>");
    return text;
}

// The first maxChars characters of a file's UTF-8 text, trimmed; empty when
// it does not open. A UTF-16 code unit takes at most three bytes, so a few
// bytes past three per character always decode to the same prefix as the
// whole file would, without loading a huge file. Only regular files: opening
// a FIFO would block until some writer appears.
QString readPlanText(const QString &fileName, qsizetype maxChars)
{
    QFile file(fileName);
    if (!QFileInfo(fileName).isFile() || !file.open(QIODevice::ReadOnly))
        return QString();
    // Trimming comes after the cut, so the result may be shorter than maxChars, and a file whose
    // first maxChars characters are blank counts as empty. A sequence split by the end of the read
    // decodes wrongly, but only past the cut.
    return QString::fromUtf8(file.read(maxChars * 3 + 4)).left(maxChars).trimmed();
}

// Relative plan paths are taken against the workspace root when there is one.
QString planFileName(const QString &path, const QString &root)
{
    // With root "/work", "plans/a.md" gives "/work/plans/a.md". An absolute path stands as it is,
    // and with no root a relative one is left to the process's current directory.
    return QDir::isRelativePath(path) && !root.isEmpty() ? QDir(root).filePath(path) : path;
}

void appendCandidate(QStringList *paths, const QJsonValue &value)
{
    // A missing key or a value that is not a string reads as empty text here, so callers pass
    // lookups on without checking them.
    const QString p = value.toString().trimmed();
    if (!p.isEmpty() && !paths->contains(p))
        paths->append(p);
}

QStringList fileTouchPathsFromTool(const QJsonObject &arguments, const QJsonObject &resultData)
{
    // The order here is the order in which paths are noted. A result path "a.cpp" with files
    // ["a.cpp", {"path": "b.cpp"}] yields a.cpp, then b.cpp.
    QStringList paths;
    appendCandidate(&paths, resultData.value(QStringLiteral("path")));
    appendCandidate(&paths, arguments.value(QStringLiteral("path")));
    appendCandidate(&paths, arguments.value(QStringLiteral("target_notebook")));
    for (const QJsonValue &patch : arguments.value(QStringLiteral("patches")).toArray())
        appendCandidate(&paths, patch.toObject().value(QStringLiteral("path")));
    // Entries come as bare strings or as objects with a "path"; a missing array simply gives no
    // rounds.
    for (const QJsonValue &file : resultData.value(QStringLiteral("files")).toArray())
        appendCandidate(&paths, file.isString() ? file : file.toObject().value(QStringLiteral("path")));
    return paths;
}

} // namespace

QString AgentModeStore::modeSwitchReminder(const QString &modeId)
{
    return QStringLiteral("<system_reminder>\nYou are now in %1 mode. You have EXITED your previous mode. Continue "
                          "with the task in the new mode.\n</system_reminder>")
        .arg(modeId);
}

QString AgentModeStore::systemReminder(const QString &conversationId) const
{
    // designMode(), mode() and debugLogPath() each lock for themselves, so taking m_mutex here
    // would deadlock. Design text comes first, and agent mode adds nothing to it.
    QString text = designMode() ? designReminder() : QString();
    const QString m = mode(conversationId);
    if (m == QLatin1String("plan"))
        text += planReminder();
    else if (m == QLatin1String("ask"))
        text += askReminder();
    else if (m == QLatin1String("multitask"))
        text += multitaskReminder();
    else if (m == QLatin1String("debug"))
        text += debugReminderTemplate().arg(debugLogPath(conversationId));
    return text;
}

QString AgentModeStore::planModeGuardrailsXml() const
{
    return QStringLiteral(
        "<section title=\"plan_mode_guardrails\">\n- In plan mode, only edit markdown files.\n- If the user is refining "
        "the plan, stay in plan mode and keep edits in markdown.\n- If the user explicitly asks you to build, "
        "implement, or write the code now, switch to agent mode before making non-markdown edits by calling "
        "`SwitchMode` with `target_mode_id=agent`.\n- After CreatePlan, wait for the user to confirm execution unless "
        "they already asked you to implement.\n</section>");
}

AgentModeStore::PlanSource AgentModeStore::planSource(const QString &conversationId) const
{
    QMutexLocker lock(&m_mutex);
    // Both values are copied under one lock, so a change of root cannot fall between them, and the
    // file is then read without blocking other threads.
    return {m_latestPlanPaths.value(conversationId), m_workspaceRoot};
}

QString AgentModeStore::currentPlanSidecarXml(const QString &conversationId) const
{
    const PlanSource source = planSource(conversationId);
    if (source.path.trimmed().isEmpty())
        return QString();
    const QString content = readPlanText(planFileName(source.path, source.root), kSidecarPlanChars);
    // The tag shows the path as stored, not the resolved file name. Escaping turns angle brackets,
    // ampersands and double quotes into entities, so neither a path nor a plan that quotes the
    // closing tag can end the element early.
    const QString path = source.path.toHtmlEscaped();
    if (content.isEmpty())
        return QStringLiteral("<current_plan path=\"%1\"/>").arg(path);
    // Both values go to one arg() call, which replaces in a single pass: a "%2" inside the path
    // stays as it is, where chained calls would put the plan text there.
    return QStringLiteral("<current_plan path=\"%1\">\n%2\n</current_plan>").arg(path, content.toHtmlEscaped());
}

QString AgentModeStore::currentPlanXml(const QString &conversationId) const
{
    const PlanSource source = planSource(conversationId);
    if (source.path.trimmed().isEmpty())
        return QString();
    const QString content = readPlanText(planFileName(source.path, source.root), kFullPlanChars);
    // A missing or blank file gives nothing at all here, unlike the sidecar form, so the
    // instructions never appear without a plan under them.
    if (content.isEmpty())
        return QString();
    return QStringLiteral("<current_plan path=\"%1\">\nThis is the active plan for this conversation. Update it when "
                          "iterating. Do not implement code until the user asks to execute and you SwitchMode to "
                          "agent.\n<plan_content>\n%2\n</plan_content>\n</current_plan>")
        .arg(source.path.toHtmlEscaped(), content.toHtmlEscaped());
}

QString AgentModeStore::debugLogPath(const QString &conversationId) const
{
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._-]+"));
    QString id = conversationId.trimmed();
    if (id.isEmpty())
        id = QStringLiteral("session");
    // Each run of other characters becomes one dash, so slashes cannot add folder levels: "task
    // 12/ab" gives "session-task-12-ab.log".
    id.replace(unsafe, QStringLiteral("-"));
    const QString relative = QStringLiteral(".vorlex/debug/session-%1.log").arg(id);
    QMutexLocker lock(&m_mutex);
    return m_workspaceRoot.isEmpty() ? relative : QDir(m_workspaceRoot).filePath(relative);
}

void AgentModeStore::noteFileTouchFromTool(const QString &conversationId, const QString &toolName,
                                           const QJsonObject &arguments, const QJsonObject &resultData)
{
    // Names match exactly, case included, and a tool that is not listed records nothing.
    // ApplyPatch counts as a write whatever its patches do.
    static const QHash<QString, QString> kinds{{QStringLiteral("Write"), QStringLiteral("write")},
                                               {QStringLiteral("Delete"), QStringLiteral("delete")},
                                               {QStringLiteral("StrReplace"), QStringLiteral("strreplace")},
                                               {QStringLiteral("ApplyPatch"), QStringLiteral("write")},
                                               {QStringLiteral("CreatePlan"), QStringLiteral("write")},
                                               {QStringLiteral("CREATE_PLAN_V2"), QStringLiteral("write")},
                                               {QStringLiteral("EditNotebook"), QStringLiteral("write")}};
    const QString kind = kinds.value(toolName);
    if (kind.isEmpty())
        return;
    // noteFileTouch takes the lock for each path, so it must not be held around this loop. Each
    // path is moved to the end in turn, leaving them in the gathered order.
    for (const QString &path : fileTouchPathsFromTool(arguments, resultData))
        noteFileTouch(conversationId, path, kind);
}

void AgentModeStore::noteFileTouch(const QString &conversationId, const QString &path, const QString &op)
{
    const QString id = conversationId.trimmed();
    QString kind = op.trimmed().toLower();
    if (kind == QLatin1String("applypatch") || kind == QLatin1String("createplan")
        || kind == QLatin1String("editnotebook"))
        kind = QStringLiteral("write");
    if (id.isEmpty())
        return;
    if (kind != QLatin1String("write") && kind != QLatin1String("strreplace") && kind != QLatin1String("delete"))
        return;
    QMutexLocker lock(&m_mutex);
    // Only a path under the root loses its prefix: a file outside the
    // workspace keeps its absolute form, so it never reads as a workspace file.
    // Dot segments go first, or "a/../../etc" would pass for one under the root.
    QString relative = QDir::fromNativeSeparators(path.trimmed());
    // cleanPath also drops a closing slash, so "/work/" and "/work" act as the same root.
    const QString root = QDir::cleanPath(QDir::fromNativeSeparators(m_workspaceRoot.trimmed()));
    // A blank path must stay empty to be dropped below; joined to the root it would be recorded as
    // the root folder.
    if (!relative.isEmpty()) {
        // cleanPath strips the closing slash that marks a folder, so it is noted first and put
        // back: "src/" stays "src/".
        const bool folder = relative.endsWith(QLatin1Char('/'));
        if (!root.isEmpty() && QDir::isRelativePath(relative))
            relative = root + QLatin1Char('/') + relative;
        // With root "/work", "src/../a.cpp" becomes "/work/a.cpp" and ends as "a.cpp", while
        // "../etc/x" becomes "/etc/x" and stays absolute.
        relative = QDir::cleanPath(relative);
        if (folder && !relative.endsWith(QLatin1Char('/')))
            relative += QLatin1Char('/');
    }
    if (!relative.isEmpty() && !root.isEmpty()) {
        // The slash keeps "/work2/a.cpp" from matching the root "/work". The root "/" already ends
        // in one.
        const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
        if (relative.startsWith(prefix, kPathCase)) {
            relative = relative.mid(prefix.size());
            while (relative.startsWith(QLatin1Char('/')))
                relative.remove(0, 1);
        } else if (relative.compare(root, kPathCase) == 0) {
            // The root itself would be left with no name, so its last part stands for it:
            // "/home/app" is stored as "app".
            relative = root.section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty);
        }
    }
    if (relative.isEmpty())
        return;
    // Rebuilding without the path and appending it last makes a repeated touch the newest: a.cpp
    // write, b.cpp write, then a delete of a.cpp leaves b.cpp write, a.cpp delete.
    QJsonArray next;
    for (const QJsonValue &entry : m_filesTouched.value(id)) {
        if (entry.toObject().value(QStringLiteral("path")).toString() != relative)
            next.append(entry);
    }
    next.append(QJsonObject{{QStringLiteral("path"), relative}, {QStringLiteral("op"), kind}});
    // A loop, not a single removal: setFilesTouched stores lists without counting, so more than
    // one entry may have to go.
    while (next.size() > kMaxFilesTouched)
        next.removeFirst();
    m_filesTouched.insert(id, next);
}

void AgentModeStore::setFilesTouched(const QString &conversationId, const QJsonArray &list)
{
    const QString id = conversationId.trimmed();
    if (id.isEmpty())
        return;
    QMutexLocker lock(&m_mutex);
    // The list replaces the old one as it comes, without the path handling or limit of
    // noteFileTouch. An empty list removes the key, which filesTouched reads as an empty array.
    if (list.isEmpty())
        m_filesTouched.remove(id);
    else
        m_filesTouched.insert(id, list);
}

QJsonArray AgentModeStore::filesTouched(const QString &conversationId) const
{
    QMutexLocker lock(&m_mutex);
    return m_filesTouched.value(conversationId);
}
