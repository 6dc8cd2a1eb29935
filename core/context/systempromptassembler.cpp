/*
 * Gathers everything the model is told about a run into two texts: a system message and a context
 * block of XML-like sections. assemble() drives the work: it loads rules and skills through
 * loadContext(), asks the providers, stores and services for their sections, drops the blank ones
 * and joins the rest, with a shorter selection for compact density. Rules, skills and the
 * workspace identity are cached behind m_mutex, while the files are read with the mutex released.
 * Each invalidation raises a counter, and a reader stores its result only if that counter has not
 * moved since it started. agentEnvJson() and writeDebugDump() give the same environment and the
 * finished prompt in other forms.
 */
#include "core/context/systempromptassembler.h"

#include "core/context/modetoolcatalog.h"
#include "core/chat/agentmodestore.h"
#include "core/app/ownerfolder.h"
#include "core/context/idecontextstore.h"
#include "core/context/subagentprompts.h"
#include "core/context/systempromptharness.h"
#include "core/hooks/hooksservice.h"
#include "core/mcp/mcpmanager.h"
#include "core/prefs/prefruntime.h"
#include "core/workspace/ignorematcher.h"
#include "core/settings/appsettings.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QMutexLocker>
#include <QSaveFile>
#include <QTimeZone>

namespace {

// The text is built on the first call and kept for the life of the process. Initialising a
// function-local static is thread-safe, so a pool thread and the GUI thread may both get here
// first.
const QString &nativeToolsText()
{
    static const QString text = QStringLiteral(
        "Native first-party tools for this session (reserved namespace). These tools are highly recommended and "
        "should be used whenever the situation arises, even if it is only to look at one of them. You MUST read the tool "
        "schemas before calling any of them.\n"
        "Here are some crucial instructions:\n"
        "- Await / AwaitShell: use them to sleep and to check on the progress of a shell; never sleep by running "
        "Shell.\n"
        "- ConnectScm: use it when the user is blocked on connecting to GitHub.\n"
        "- SwitchMode: switches between the modes Agent and Plan; consider switching proactively when it helps.\n"
        "- Task: spawns local subagents natively.\n"
        "- TodoWrite: manages complex multi-step tasks and keeps their progress visible to the user.");
    return text;
}

QString dynamicToolNamespacesXml()
{
    // Both values go in through one two-argument arg() call, which substitutes in a single pass,
    // so a percent sign and digit inside the tool text would not be taken for a placeholder. The
    // text is escaped because it sits inside an element.
    return QStringLiteral(
               "<dynamic_tool_namespaces>\n<namespace name=\"rivode\" tools=\"%1\" source=\"rivode\">\n%2\n"
               "</namespace>\n<namespace name=\"zoveva-vav-izuruve\" tools=\"browser_navigate, browser_snapshot, "
               "browser_click, browser_type, browser_fill, browser_select_option, browser_press_key, "
               "browser_scroll, browser_drag, browser_take_screenshot, browser_tabs, browser_cdp, browser_lock, "
               "browser_highlight, browser_get_bounding_box, browser_mouse_click_xy\" source=\"mcp\">\n"
               "Built-in browser automation. Discover schemas with GetDynamicTools before CallDynamicTool.\n"
               "</namespace>\n</dynamic_tool_namespaces>")
        .arg(RivodeToolCatalog::rivodeNamespaceTools().join(QStringLiteral(", ")), nativeToolsText().toHtmlEscaped());
}

// Only whitespace counts as blank; a part that is kept goes in untrimmed. Skipping blanks keeps
// the final join from leaving wide gaps between sections.
void appendIfNotBlank(QStringList &parts, const QString &part)
{
    if (!part.trimmed().isEmpty())
        parts.append(part);
}

// Yields an empty string unless the default environment is "cloud" or "last_used", and the caller
// then drops the section. The "last_used" case dereferences the settings object, so call this only
// once PrefRuntime::settings() is known to be non-null, as assemble() does.
QString cloudEnvironmentXml()
{
    const QString env = PrefRuntime::defaultAgentEnvironment();
    if (env != QLatin1String("cloud") && env != QLatin1String("last_used"))
        return {};
    QStringList lines;
    // An empty value leaves its tag out altogether instead of writing an empty element. The
    // placeholder %1 appears twice, so the one tag argument fills both the opening and the closing
    // tag.
    const auto optional = [&lines](const char *tag, const QString &value) {
        if (!value.isEmpty())
            lines << QStringLiteral("<%1>%2</%1>").arg(QLatin1String(tag), value.toHtmlEscaped());
    };
    optional("repo", PrefRuntime::cloudDefaultRepo());
    optional("base_branch", PrefRuntime::cloudBaseBranch());
    optional("preferred_model", PrefRuntime::cloudDefaultModel());
    lines << QStringLiteral("<network_mode>%1</network_mode>").arg(PrefRuntime::cloudNetworkMode().toHtmlEscaped())
          << QStringLiteral("<environment>%1</environment>").arg(env.toHtmlEscaped());
    if (env == QLatin1String("last_used"))
        optional("last_ssh", PrefRuntime::settings()->lastSshTarget());
    return QStringLiteral("<agent_environment>\n%1\n</agent_environment>").arg(lines.join(QLatin1Char('\n')));
}

} // namespace

void SystemPromptAssembler::setWorkspace(WorkspaceService *workspace)
{
    m_workspace = workspace;
    m_envInfo.setWorkspace(workspace);
    m_gitStatus.setWorkspace(workspace);
    {
        // The identity cache is also read by workspaceIdentityXml() on other threads, hence the
        // lock. The scope must end before invalidateContextCache(), which takes the same
        // non-recursive mutex and would otherwise deadlock.
        QMutexLocker lock(&m_mutex);
        m_workspaceIdentity.setWorkspace(workspace);
    }
    // Rules and skills cached for the previous root must not be served for the new one.
    invalidateContextCache();
}

void SystemPromptAssembler::setGitService(GitService *git)
{
    m_gitStatus.setGitService(git);
}

void SystemPromptAssembler::setMcpInstructionsSource(McpInstructionsSource source)
{
    m_mcpInstructions = std::move(source);
}

// Keeps the raw pointer inside the callback, so the manager has to outlive this object's use of
// it, or be replaced by a call with null. It overwrites any source given to
// setMcpInstructionsSource(), and the reverse holds too: the last call wins.
void SystemPromptAssembler::setMcpManager(McpManager *manager)
{
    if (manager)
        m_mcpInstructions = [manager] { return manager->mcpInstructionsXml(); };
    else
        m_mcpInstructions = {};
}

// A null service, or one with no commands, leaves the hooks section out of the context.
void SystemPromptAssembler::setHooksService(HooksService *hooks)
{
    m_hooks = hooks;
}

void SystemPromptAssembler::setTerminalsFolder(const QString &folder)
{
    m_envInfo.setTerminalsFolder(folder);
}

void SystemPromptAssembler::setAgentTokenLimit(int limit)
{
    // Zero and negative limits fall back to 200000, the same value the member starts with, so the
    // skills catalogue is never built with a non-positive budget.
    m_agentTokenLimit = limit > 0 ? limit : 200000;
}

// Empty when no workspace is set; callers use that as their test for having no project.
QString SystemPromptAssembler::workspaceRoot() const
{
    return m_workspace ? m_workspace->root() : QString();
}

// Both pointers must be non-null, and both are filled on every path. On a cache hit the snapshots
// are copied under the lock, so the caller's copies stay valid if another thread invalidates the
// cache right after.
void SystemPromptAssembler::loadContext(RulesSnapshot *rules, SkillsSnapshot *skills) const
{
    quint64 generation = 0;
    {
        QMutexLocker lock(&m_mutex);
        if (m_contextLoaded) {
            *rules = m_rules;
            *skills = m_skills;
            return;
        }
        // Remembers which state of the files this load belongs to. If it reads 3 here and an
        // invalidation makes it 4 during the load, the check below fails and the result is used
        // once but not cached.
        generation = m_invalidations;
        ++m_loadsInFlight;
    }
    // From here to the next lock the mutex is free, so a slow read does not block
    // invalidateContextCache() or takeForceFullContext(). Two threads may therefore load at the
    // same time; each gets its own complete result.
    const QString root = workspaceRoot();
    *rules = m_rulesProvider.load(root);
    *skills = m_skillsProvider.load(root);
    QMutexLocker lock(&m_mutex);
    --m_loadsInFlight;
    if (generation == m_invalidations) {
        m_rules = *rules;
        m_skills = *skills;
        m_contextLoaded = true;
    } else {
        // The files changed while we read them: use what we read, keep the
        // cache empty so the next use reads again, and keep the next run full.
        m_forceFullContext = true;
    }
}

// Returns the cached block, or builds one. The root and the counter are taken under one lock so
// that they describe the same moment; publishing the block later depends on that pairing.
QString SystemPromptAssembler::workspaceIdentityXml() const
{
    // The heads are read outside the lock: a slow disk must not hold the
    // GUI thread's calls that take it at each turn start.
    QString root;
    quint64 generation = 0;
    {
        QMutexLocker lock(&m_mutex);
        if (const std::optional<QString> cached = m_workspaceIdentity.cachedXml(&root))
            return *cached;
        generation = m_invalidations;
    }
    const QString xml = WorkspaceIdentityProvider::buildXmlForRoot(root);
    QMutexLocker lock(&m_mutex);
    // Invalidated while reading: use what was read, keep the cache empty.
    if (generation == m_invalidations)
        m_workspaceIdentity.publish(root, xml);
    return xml;
}

// Warms the cache and throws the copies away. If an invalidation lands during the load the cache
// is still empty afterwards, so callers must not rely on it being filled.
void SystemPromptAssembler::ensureContextLoaded() const
{
    RulesSnapshot rules;
    SkillsSnapshot skills;
    loadContext(&rules, &skills);
}

// Loads rules and skills together on a miss, since one flag covers both, and returns an
// independent copy.
RulesSnapshot SystemPromptAssembler::rulesSnapshot() const
{
    RulesSnapshot rules;
    SkillsSnapshot skills;
    loadContext(&rules, &skills);
    return rules;
}

SkillsSnapshot SystemPromptAssembler::skillsSnapshot() const
{
    RulesSnapshot rules;
    SkillsSnapshot skills;
    loadContext(&rules, &skills);
    return skills;
}

void SystemPromptAssembler::invalidateContextCache()
{
    QMutexLocker lock(&m_mutex);
    // Must be raised even when the cache is already empty, because a load may be running right now
    // and this is the only sign it gets that its files are out of date.
    ++m_invalidations;
    // The model may hold old rules from an earlier turn, so the next run is marked to send the
    // full sections again.
    m_forceFullContext = true;
    m_contextLoaded = false;
    m_rules = {};
    m_skills = {};
    m_workspaceIdentity.invalidate();
}

// Reads and clears the flag in one locked step, so one request is handed to just one caller. A
// second call returns false until the cache is invalidated again or a load is overtaken by an
// invalidation.
bool SystemPromptAssembler::takeForceFullContext()
{
    QMutexLocker lock(&m_mutex);
    const bool force = m_forceFullContext;
    m_forceFullContext = false;
    return force;
}

// Takes the configured model, or the cloud default when that is blank, and normalises the name
// before matching. For example "vendor/GPT_5-mini" is lowercased, cut after the last slash to
// "gpt_5-mini", and becomes "gpt-5-mini", which matches.
bool SystemPromptAssembler::isGpt5Model()
{
    QString model;
    if (AppSettings *settings = PrefRuntime::settings())
        model = settings->aiModel().trimmed();
    if (model.isEmpty())
        model = PrefRuntime::cloudDefaultModel();
    model = model.trimmed().toLower();
    const qsizetype slash = model.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0)
        model = model.mid(slash + 1);
    model.replace(QLatin1Char('_'), QLatin1Char('-'));
    return model.contains(QLatin1String("gpt-5")) || model.contains(QLatin1String("gpt5"));
}

// The order of the appends below is the order in which the model reads the sections. Both
// densities carry the live state of the workspace; rules, skills, MCP instructions, agent types,
// hooks, docs and cloud settings are added only for the full one.
AssembledPrompt SystemPromptAssembler::assemble(const QString &baseSystemPrompt, const QString &conversationId,
                                                PromptContextDensity density) const
{
    RulesSnapshot rules;
    SkillsSnapshot skills;
    loadContext(&rules, &skills);

    AssembledPrompt prompt;
    prompt.system = buildSystemMessage(baseSystemPrompt);
    prompt.density = density;

    // Built ahead of the user info because that section reports whether there is a repository, and
    // an empty git block is what decides it.
    const QString gitXml = m_gitStatus.buildGitStatusXml(true);
    EnvInfoSnapshot env = m_envInfo.gather();
    env.isGitRepo = !gitXml.isEmpty();
    const bool gpt5 = isGpt5Model();

    QStringList parts;
    parts << m_envInfo.buildUserInfoXml(env) << dynamicToolNamespacesXml()
          << SystemPromptHarness::inlineLineNumbersXml(gpt5, gpt5) << SystemPromptHarness::makingCodeChangesXml(gpt5);
    if (gpt5)
        parts << SystemPromptHarness::editingConstraintsXml();
    appendIfNotBlank(parts, IdeContextStore::instance()->buildXml());
    appendIfNotBlank(parts, buildOpenFileLintsXml());
    if (!gitXml.isEmpty())
        parts << gitXml;
    appendIfNotBlank(parts, buildProjectLayoutXml());
    appendIfNotBlank(parts, workspaceIdentityXml());

    if (density == PromptContextDensity::Compact) {
        parts << buildCompactContextNote();
    } else {
        // Open files without a relative path are skipped; the remaining paths go to the rules
        // provider along with the rules.
        QStringList openPaths;
        for (const IdeOpenFile &file : IdeContextStore::instance()->openFiles(16))
            if (!file.relativePath.isEmpty())
                openPaths << file.relativePath;
        appendIfNotBlank(parts, m_rulesProvider.buildRulesXml(rules, openPaths));
        const SkillsCatalog catalog =
            m_skillsProvider.buildCatalog(skills.skills, m_agentTokenLimit, QStringLiteral("Read"));
        // Lets the caller see how much of the catalogue made it in. A compact prompt never reaches
        // this point and keeps the default counts of zero.
        prompt.skillsCatalogStatus = catalog.status;
        prompt.skillsIncludedCount = catalog.includedCount;
        prompt.skillsOmittedCount = catalog.omittedCount;
        appendIfNotBlank(parts, catalog.text);
        // Calling an empty std::function throws, so the test is required whenever no source has
        // been wired.
        if (m_mcpInstructions)
            appendIfNotBlank(parts, m_mcpInstructions());
        appendIfNotBlank(parts, SubagentPrompts::catalogXml(workspaceRoot()));
        if (m_hooks && m_hooks->commandCount() > 0) {
            QString hooks = QStringLiteral("<hooks_context description=\"Configured hooks may observe, block, or "
                                           "inject context. Treat deny outcomes as authoritative.\">\n");
            hooks += QStringLiteral("<command_count>%1</command_count>\n").arg(m_hooks->commandCount());
            for (const QString &event : m_hooks->registeredEvents())
                hooks += QStringLiteral("<event>%1</event>\n").arg(event.toHtmlEscaped());
            parts << hooks + QStringLiteral("</hooks_context>");
        }
        // This check also covers cloudEnvironmentXml(), which uses the settings without testing
        // them itself.
        if (AppSettings *settings = PrefRuntime::settings()) {
            const QStringList docs = settings->listPref(QStringLiteral("docs_urls"));
            if (!docs.isEmpty()) {
                QString text = QStringLiteral("<docs description=\"User-configured documentation sources.\">\n");
                for (const QString &url : docs)
                    text += QStringLiteral("<doc_url>%1</doc_url>\n").arg(url.toHtmlEscaped());
                parts << text + QStringLiteral("</docs>");
            }
            appendIfNotBlank(parts, cloudEnvironmentXml());
        }
    }

    // Without a conversation there is no state or mode to look up, so both sections are left out.
    if (!conversationId.isEmpty()) {
        AgentModeStore *modes = AgentModeStore::instance();
        // The store gets its root before its mode is queried and before the state section is
        // built, so both are asked for with the current workspace in place.
        if (m_workspace)
            modes->setWorkspaceRoot(workspaceRoot());
        appendIfNotBlank(parts, buildConversationStateXml(conversationId));
        if (modes->mode(conversationId) == QLatin1String("plan"))
            parts << modes->planModeGuardrailsXml();
    }
    prompt.context = parts.join(QStringLiteral("\n\n"));
    return prompt;
}

// Passing an empty base prompt makes assemble() build the default system message too; only the
// context part is returned.
QString SystemPromptAssembler::buildInitialContextXml(const QString &conversationId) const
{
    return assemble(QString(), conversationId, PromptContextDensity::Full).context;
}

QString SystemPromptAssembler::buildOpenFileLintsXml() const
{
    return IdeContextStore::instance()->buildLintsXml();
}

QString SystemPromptAssembler::buildCompactContextNote() const
{
    return QStringLiteral(
        "<context_note density=\"compact\">Full workspace rules and skills catalogs were provided earlier in this "
        "conversation (or will be refreshed after a context change). Prefer those prior sections. If you need an "
        "always-applied rule, AGENTS.md, or skill body, use the Read tool on its absolute path. Live user_info / "
        "project_layout / workspace_identity / open files / linter_errors / git_status below are current for this "
        "turn.</context_note>");
}

QString SystemPromptAssembler::buildSystemMessage(const QString &baseSystemPrompt) const
{
    // Trimming serves only the test: a prompt of spaces and newlines counts as none, while a real
    // one is returned exactly as given.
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

// Lists the tree depth first, directories before files and by name, until it is done or a limit
// stops it. The result is empty without an open workspace. A non-empty root implies that
// m_workspace is set, which is why isOpen() may be called straight after that test.
QString SystemPromptAssembler::buildProjectLayoutXml() const
{
    const QString root = workspaceRoot();
    if (root.isEmpty() || !m_workspace->isOpen())
        return {};
    const IgnoreMatcher matcher = IgnoreMatcher::loadFromWorkspace(root);
    QStringList lines{QStringLiteral("<project_layout>"),
                      QStringLiteral("Below is a snapshot of the current workspace's file structure at the start of "
                                     "the conversation. This snapshot may omit ignored or oversized paths. Use it to "
                                     "orient before deep searches; it is not a complete inventory."),
                      QDir::toNativeSeparators(root)};
    // Counts UTF-16 units plus one newline per line, header included. The truncation note and the
    // closing tag are not counted, so the finished text can run a little past the limit.
    qsizetype chars = 0;
    for (const QString &line : std::as_const(lines))
        chars += line.size() + 1;
    int entries = 0;
    // Doubles as the stop flag: once it is non-empty, every level of the recursion returns, and
    // its value is printed in the truncation note.
    QString reason;
    // A named std::function is needed because the lambda calls itself, capturing its own variable
    // by reference.
    const std::function<void(const QString &, const QString &, int)> walk = [&](const QString &dir,
                                                                               const QString &rel, int depth) {
        if (!reason.isEmpty())
            return;
        const QFileInfoList list = QDir(dir).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot,
                                                           QDir::DirsFirst | QDir::Name);
        for (const QFileInfo &info : list) {
            if (!reason.isEmpty())
                return;
            const QString name = info.fileName();
            const QString childRel = rel.isEmpty() ? name : rel + QLatin1Char('/') + name;
            const QString posix = IgnoreMatcher::posixPath(childRel);
            // A link to a directory is listed like a file, without a slash, and is not entered, so
            // links that point back up the tree cannot cause endless recursion.
            const bool realDir = info.isDir() && !info.isSymLink();
            // Skipping happens before the entry is counted. An ignored directory costs nothing
            // against the limits, and nothing below it is visited.
            if (matcher.ignores(posix, realDir) || (realDir && matcher.ignoresDirectory(posix)))
                continue;
            // Tested before adding, so exactly 400 entries fit without a truncation note and the
            // 401st entry that is not ignored sets the reason.
            if (entries >= 400) {
                reason = QStringLiteral("max_entries");
                return;
            }
            ++entries;
            const QString line = QString(2 * depth, QLatin1Char(' ')) + name + (realDir ? QStringLiteral("/") : QString());
            lines << line;
            chars += line.size() + 1;
            // Tested after adding, so the line that crosses the limit stays in the output as the
            // last entry.
            if (chars > 24000) {
                reason = QStringLiteral("max_chars");
                return;
            }
            // Gives three levels of names. With src/core/app, src is depth 0 and core depth 1, so
            // both are entered; app is listed at depth 2 with four spaces of indent, but its
            // contents are not.
            if (depth <= 1 && realDir)
                walk(info.absoluteFilePath(), childRel, depth + 1);
        }
    };
    walk(root, QString(), 0);
    if (!reason.isEmpty())
        lines << QStringLiteral("\u2026 (truncated: %1)").arg(reason);
    lines << QStringLiteral("</project_layout>");
    return lines.join(QLatin1Char('\n'));
}

// Describes the environment as JSON. It peeks at the cache without going through loadContext(), so
// it neither fills the cache nor changes the flag that forces a full context.
QJsonObject SystemPromptAssembler::agentEnvJson() const
{
    const EnvInfoSnapshot env = m_envInfo.gather();
    const QString project = env.workspacePath.trimmed();
    QString terminals = env.terminalsFolder.trimmed();
    // With no folder configured, a project at /work/app yields /work/app/terminals. The path is
    // only composed; nothing here creates it or checks that it exists.
    if (terminals.isEmpty() && !project.isEmpty())
        terminals = QDir(project).filePath(QStringLiteral("terminals"));
    const QString transcripts = project.isEmpty() ? QString() : QDir(project).filePath(QStringLiteral("agent-transcripts"));

    RulesSnapshot rules;
    SkillsSnapshot skills;
    {
        QMutexLocker lock(&m_mutex);
        rules = m_rules;
        skills = m_skills;
    }
    // An empty cache and a workspace that has no rules look the same here, so both cases read from
    // disk. The result stays in the local copy. Skills are handled the same way.
    if (rules.alwaysRules.isEmpty() && rules.requestableRules.isEmpty() && rules.repoRules.isEmpty()
        && !project.isEmpty())
        rules = m_rulesProvider.load(project);
    if (skills.skills.isEmpty() && !project.isEmpty())
        skills = m_skillsProvider.load(project);

    QJsonArray ruleArray;
    // Flattens the three rule lists into one array; the kind string keeps them apart, and the
    // array order is always, repo, requestable.
    const auto addRules = [&ruleArray](const QList<WorkspaceRule> &list, const QString &kind) {
        for (const WorkspaceRule &r : list)
            ruleArray.append(QJsonObject{{QStringLiteral("full_path"), r.path},
                                         {QStringLiteral("content"), r.content},
                                         {QStringLiteral("kind"), kind},
                                         {QStringLiteral("description"), r.description},
                                         {QStringLiteral("globs"), QJsonArray::fromStringList(r.globs)}});
    };
    addRules(rules.alwaysRules, QStringLiteral("always"));
    addRules(rules.repoRules, QStringLiteral("repo"));
    addRules(rules.requestableRules, QStringLiteral("requestable"));
    QJsonArray skillArray;
    for (const SkillItem &s : std::as_const(skills.skills))
        skillArray.append(QJsonObject{{QStringLiteral("full_path"), s.path},
                                      {QStringLiteral("description"), s.description},
                                      {QStringLiteral("disable_model_invocation"), s.disableModelInvocation},
                                      {QStringLiteral("globs"), QJsonArray::fromStringList(s.globs)}});

    // Converts both paths to forward slashes and ignores case, so on Windows "C:\Users\Me" equals
    // "c:/users/me". An empty project never counts as the home directory.
    const auto slashed = [](const QString &p) { return QDir::fromNativeSeparators(p); };
    const bool atHome = !project.isEmpty()
        && slashed(project).compare(slashed(QDir::homePath()), Qt::CaseInsensitive) == 0;
    return {{QStringLiteral("os_version"), env.osVersion},
            {QStringLiteral("shell"), env.shell.isEmpty() ? QStringLiteral("bash") : env.shell},
            {QStringLiteral("project_folder"), project},
            {QStringLiteral("workspace_paths"), project.isEmpty() ? QJsonArray() : QJsonArray{project}},
            {QStringLiteral("sandbox_enabled"), false},
            {QStringLiteral("terminals_folder"), terminals},
            {QStringLiteral("agent_transcripts_folder"), transcripts},
            {QStringLiteral("time_zone"), QString::fromUtf8(QTimeZone::systemTimeZoneId())},
            {QStringLiteral("is_working_dir_home_dir"), atHome},
            {QStringLiteral("process_working_directory"), project},
            {QStringLiteral("rules"), ruleArray},
            {QStringLiteral("agent_skills"), skillArray},
            {QStringLiteral("git_repo"), m_gitStatus.gitRepoInfo()},
            {QStringLiteral("project_folder_layout"), project}};
}

// Replaces the previous dump on each call and returns false without a workspace or when a step
// that is checked fails.
bool SystemPromptAssembler::writeDebugDump(const AssembledPrompt &prompt, const QString &userTurn) const
{
    const QString root = workspaceRoot();
    if (root.isEmpty())
        return false;
    const QString folder = QDir(root).filePath(QStringLiteral(".vorlex/debug"));
    // The dump holds the whole conversation context: owner-only.
    if (!makeOwnerOnlyFolder(folder, root))
        return false;
    // QSaveFile writes to a temporary file and puts it in place on commit(), so a failed write
    // leaves the earlier dump untouched and shows up in commit()'s result.
    QSaveFile file(QDir(folder).filePath(QStringLiteral("last-assembled-prompt.md")));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Set before any prompt text is written, so the content goes into a file already limited to
    // its owner.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const auto section = [](const QString &heading, const QString &body) {
        // Heading and body are substituted in one pass, which matters because prompt text may
        // itself contain sequences such as %1 or %2.
        return QStringLiteral("%1\n\n```\n%2\n```\n").arg(heading, body);
    };
    QString text = QStringLiteral("# Vorlex assembled prompt dump\n\ndensity: %1\n\n")
                       .arg(prompt.density == PromptContextDensity::Compact ? QStringLiteral("compact")
                                                                            : QStringLiteral("full"));
    text += section(QStringLiteral("## system"), prompt.system) + QLatin1Char('\n');
    text += section(QStringLiteral("## context"), prompt.context);
    // A blank user turn drops its section and the dump ends with an extra newline instead.
    if (!userTurn.trimmed().isEmpty())
        text += QLatin1Char('\n') + section(QStringLiteral("## user turn"), userTurn);
    else
        text += QLatin1Char('\n');
    file.write(text.toUtf8());
    return file.commit();
}
