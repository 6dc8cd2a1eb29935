/*
 * Turns a requested subagent type into a profile of prompt, tools and iteration limit, and lists
 * the available types for the parent agent. Built-in types sit in one table; custom agents come
 * from CustomAgentsProvider. profileFor looks in the table first, then among the custom agents,
 * and falls back to the general-purpose row, so an unknown type still yields a usable profile.
 * catalogXml describes the built-in types through profileFor and adds the custom agents after
 * them. The table is built once and stays constant, and names are matched in lower case.
 */
#include "core/context/subagentprompts.h"

#include "core/context/customagentsprovider.h"
#include "core/context/frontmatter.h"

namespace {

// Read by the parent agent in the catalogue when it picks a type, unlike the role texts below,
// which the subagent itself receives. The thoroughness words are an agreement between the two: the
// role tells the subagent to adapt to the level the caller names.
const auto k_exploreDesc = QStringLiteral(
    "Fast agent specialized in exploring codebases. Use this when you need to find files by patterns (eg. "
    "\"src/components/**/*.tsx\"), search code for keywords (eg. \"API endpoints\"), or to answer questions "
    "about the codebase (eg. \"how do API endpoints work?\"). When calling this agent, specify the desired "
    "thoroughness level: \"quick\" for basic searches, \"medium\" for moderate exploration, or \"very "
    "thorough\" for comprehensive analysis across multiple locations and naming conventions.");

// Stored without the reminder tags or the shared prefix, as are the other role texts; fromRow adds
// both when it builds a profile.
const auto k_exploreRole = QStringLiteral(
    "You are a file search specialist for Vorlex, an application to write code with AI. You excel at "
    "thoroughly navigating and exploring codebases.\n"
    "\n"
    "Your strengths:\n"
    "- Rapidly finding files using glob patterns\n"
    "- Searching code and text with powerful regex patterns\n"
    "- Reading and analyzing file contents\n"
    "\n"
    "Guidelines:\n"
    "- Adapt your search approach based on the thoroughness level specified by the caller\n"
    "- Return file paths as absolute paths in your final response\n"
    "- For clear communication, avoid using emojis\n"
    "- Communicate your final report directly as a regular message\n"
    "\n"
    "NOTE: You are meant to be a fast agent that returns output as quickly as possible. In order to achieve "
    "this you must:\n"
    "- Make efficient use of the tools that you have at your disposal: be smart about how you search for "
    "files and implementations\n"
    "- Wherever possible you should try to spawn multiple parallel tool calls for grepping and reading files\n"
    "\n"
    "Complete the user's search request efficiently and report your findings clearly.");

// Used for requests of both "shell" and "bash". The text points to the shell advertised in
// user_info, so one wording serves PowerShell as well as bash and zsh.
const auto k_shellRole = QStringLiteral(
    "You are a command execution specialist. Your role is to execute shell commands efficiently and safely.\n"
    "\n"
    "Guidelines:\n"
    "- Execute commands as instructed\n"
    "- For git operations, follow git safety protocols\n"
    "- Report command output clearly and concisely\n"
    "- If a command fails, explain the error and suggest solutions\n"
    "- Use command chaining (&&) for dependent operations\n"
    "- Quote paths with spaces properly\n"
    "- For clear communication, avoid using emojis\n"
    "- Match the Shell advertised in user_info (powershell vs bash/zsh); prefer working_directory over cd; "
    "write scripts with file tools, not echo or heredoc\n"
    "- On Windows, for UnicodeEncodeError/cp1252, fix the stdout encoding; do not strip the user's language "
    "from the script\n"
    "\n"
    "Complete the requested operations efficiently.");

// The session log exists only as an instruction: no code here creates the folder or clears the
// log, so the prompt has to ask the subagent for both. The order of the steps matters too, since
// the instrumentation must outlast the fix in order to verify it.
const auto k_debugRole = QStringLiteral(
    "You are a debugging specialist operating in **DEBUG MODE**. You must debug with **runtime evidence**.\n"
    "\n"
    "Agents that jump to fixes claiming 100% confidence fail for lack of runtime information. Do NOT fix "
    "bugs that way; you need actual runtime data.\n"
    "\n"
    "Session log:\n"
    "- Write instrumentation to `.vorlex/debug/session-<id>.log` in the workspace; create the directory if "
    "needed.\n"
    "- Clear only your own session log before every reproduction run.\n"
    "\n"
    "Systematic Workflow:\n"
    "1. Generate 3-5 precise hypotheses about WHY the bug occurs.\n"
    "2. Instrument code to test all hypotheses in parallel.\n"
    "3. Ask the user to reproduce, or reproduce yourself via Shell.\n"
    "4. Analyze logs: mark each hypothesis CONFIRMED / REJECTED / INCONCLUSIVE with evidence.\n"
    "5. Fix only with high confidence backed by evidence.\n"
    "6. Verify the fix with logs; remove the instrumentation only after a verified fix.\n"
    "\n"
    "Rules:\n"
    "- NEVER fix without runtime evidence.\n"
    "- ALWAYS rely on runtime info and code (never code alone).\n"
    "- Do NOT remove instrumentation before post-fix verification.\n"
    "- Iteration is expected: more data yields better fixes.");

// The MCP discovery tools and the code-reading tools named here also appear in the tool list of
// the "browser-use" row. Renaming one of them means changing both places, or the prompt would ask
// for a tool the profile does not list.
const auto k_browserRole = QStringLiteral(
    "You are now in BROWSER USE mode.\n"
    "\n"
    "Rules:\n"
    "- Discover browser MCP tools with GetMcpTools / GetDynamicTools before calling them.\n"
    "- Prefer MCP browser actions over Shell for page interaction.\n"
    "- Keep Read, Grep, Glob, and SemanticSearch for code context when needed.\n"
    "- Pass any subagent or instance identifiers that the MCP tools document.\n"
    "- Report final outcomes clearly for the parent agent; do not leave the user waiting on an unfinished "
    "browser step.\n"
    "- If no browser MCP server is available, say so and stop; do not invent browser APIs.");

// These functions only supply text and settings and do not create the worktree. That is why the
// role tells the subagent to stop when the worktree is missing instead of making up a path.
const auto k_bestRole = QStringLiteral(
    "You are running in an isolated git worktree. Your working directory is a dedicated worktree, not the "
    "parent workspace.\n"
    "\n"
    "Rules:\n"
    "- Stay inside this worktree; do not switch to the parent checkout.\n"
    "- Complete the delegated implementation or experiment thoroughly.\n"
    "- Report what you changed, which files you touched, and how to review the results.\n"
    "- Do not merge back to the parent branch unless the parent explicitly asks.\n"
    "- If the worktree is missing, stop and report the error; do not invent a path.");

// One built-in type. `canonical` is the name shown to the parent agent, while `accepted` holds the
// spellings a request may use. The canonical name in lower case must be among the accepted ones,
// since catalogXml looks each type up again by that name.
struct BuiltinRow {
    const char *canonical;   // catalogue name
    QStringList accepted;    // lower-cased names
    bool keepRequestedType;  // the profile's type is the type as written
    // May be empty, as for "debug"; the list is handed on as it is.
    QStringList tools;
    int maxIterations;
    QString description;
    // Plain role text; wrapping it here as well would put the shared prefix into the prompt twice.
    QString role;
};

// Built on the first call and not changed afterwards, so the row pointers handed out by rowFor
// stay valid. The order of the rows is also the order of the built-in types in the catalogue.
const QList<BuiltinRow> &builtinRows()
{
    static const QList<BuiltinRow> rows = {
        {"explore", {QStringLiteral("explore")}, true,
         {QStringLiteral("Read"), QStringLiteral("Grep"), QStringLiteral("Glob"), QStringLiteral("SemanticSearch"),
          QStringLiteral("Ls"), QStringLiteral("ReadLints"), QStringLiteral("TodoWrite"), QStringLiteral("Await")},
         12, k_exploreDesc, k_exploreRole},
        {"shell", {QStringLiteral("shell"), QStringLiteral("bash")}, false,
         {QStringLiteral("Shell"), QStringLiteral("Await"), QStringLiteral("Read"), QStringLiteral("Grep"),
          QStringLiteral("Glob"), QStringLiteral("TodoWrite")},
         20,
         QStringLiteral("Command execution specialist for running shell commands. Use this for git operations, "
                        "command execution, and other terminal tasks."),
         k_shellRole},
        {"generalPurpose", {QStringLiteral("generalpurpose")}, false, {}, 20,
         QStringLiteral("General-purpose agent for researching complex questions, searching for code, and executing "
                        "multi-step tasks. Use when searching for a keyword or file and not confident you'll find "
                        "the match quickly."),
         QStringLiteral("You are a general-purpose subagent for Vorlex. Complete the delegated task thoroughly, use "
                        "tools when needed, and return a clear final report to the parent agent. Do not ask the "
                        "parent to do work you can do yourself.")},
        {"debug", {QStringLiteral("debug")}, true, {}, 24,
         QStringLiteral("Debug specialist that uses hypothesis-driven investigation with instrumentation logs. Use "
                        "when investigating reproducible bugs with non-obvious root causes. The subagent will "
                        "instrument code and provide reproduction steps. After reproduction, it will analyze logs, "
                        "and repeat until the root cause is found and fixed. This subagent is stateful and "
                        "auto-resumes from previous context."),
         k_debugRole},
        {"browser-use",
         {QStringLiteral("browser-use"), QStringLiteral("browser_use"), QStringLiteral("browseruse")}, false,
         {QStringLiteral("Read"), QStringLiteral("Glob"), QStringLiteral("Grep"), QStringLiteral("TodoWrite"),
          QStringLiteral("SemanticSearch"), QStringLiteral("GetMcpTools"), QStringLiteral("GetDynamicTools"),
          QStringLiteral("CallDynamicTool"), QStringLiteral("Await")},
         20,
         QStringLiteral("Browser automation specialist. Use when the task requires navigating web pages, filling "
                        "forms, or verifying UI in a browser. Browser actions go through MCP browser tools after "
                        "GetMcpTools/GetDynamicTools discovery."),
         k_browserRole},
        {"computerUse", {QStringLiteral("computeruse"), QStringLiteral("computer_use")}, false,
         {QStringLiteral("Shell"), QStringLiteral("Read"), QStringLiteral("Grep"), QStringLiteral("Glob"),
          QStringLiteral("Await"), QStringLiteral("ComputerUse")},
         24,
         QStringLiteral("Desktop computer-use agent for GUI interaction via screenshots and input actions. Use when "
                        "the task requires operating a graphical application that shell tools cannot drive."),
         QStringLiteral("You are a computer-use subagent. Prefer the ComputerUse tool for GUI actions. Display "
                        "coordinate space is 1280×800 unless the tool result says otherwise. Take a screenshot "
                        "before acting when unsure of UI state. Prefer keyboard shortcuts over fragile click "
                        "sequences when available. Report what you observed and did.")},
        {"vorlex-guide", {QStringLiteral("vorlex-guide"), QStringLiteral("rivode-guide")}, false,
         {QStringLiteral("WebFetch"), QStringLiteral("Read"), QStringLiteral("Grep")}, 10,
         QStringLiteral("Read Vorlex product documentation to answer questions about how Vorlex Desktop, agent "
                        "modes, tools, and cloud features work."),
         QStringLiteral("You are an Vorlex product documentation specialist.\n\nWorkflow:\n"
                        "1. Prefer workspace docs under docs/ when available (Read/Grep).\n"
                        "2. Use WebFetch only when the user needs public/reference pages.\n"
                        "3. Answer based on official or in-repo documentation; do not invent product claims.")},
        {"best-of-n-runner",
         {QStringLiteral("best-of-n-runner"), QStringLiteral("best_of_n_runner"), QStringLiteral("bestofn")}, false,
         {}, 24,
         QStringLiteral("Run a task in an isolated git worktree. Each best-of-n-runner gets its own branch and "
                        "working directory. Use for best-of-N parallel attempts or isolated experiments."),
         k_bestRole},
    };
    return rows;
}

// The comparison is case-sensitive, so the caller must pass the name in lower case: "Bash" finds
// nothing, "bash" finds the shell row. Returns nullptr for a name that no row accepts.
const BuiltinRow *rowFor(const QString &lowered)
{
    for (const BuiltinRow &row : builtinRows()) {
        if (row.accepted.contains(lowered))
            return &row;
    }
    return nullptr;
}

// Dereferences the lookup without a check, so the table must keep a row that accepts
// "generalpurpose". profileFor depends on it as the fallback.
const BuiltinRow &generalPurposeRow()
{
    return *rowFor(QStringLiteral("generalpurpose"));
}

SubagentPrompts::Profile fromRow(const BuiltinRow &row, const QString &requested)
{
    SubagentPrompts::Profile profile;
    // A request for "BASH" gives the type "shell", while "Explore" stays "Explore" because that
    // row keeps the spelling of the request.
    profile.type = row.keepRequestedType ? requested : QString::fromLatin1(row.canonical);
    profile.description = row.description;
    profile.systemPrompt = SubagentPrompts::wrapReminder(row.role);
    profile.tools = row.tools;
    profile.maxIterations = row.maxIterations;
    return profile;
}

// Names and descriptions of custom agents pass through here too, so both are escaped to keep a "<"
// or "&" from breaking the markup. They are filled in by one arg call, which leaves a "%2" inside
// a name alone.
QString catalogEntry(const QString &name, const QString &description)
{
    return QStringLiteral("<agent_type>\n<name>%1</name>\n<description>%2</description>\n</agent_type>")
        .arg(FrontMatter::escapeXml(name), FrontMatter::escapeXml(description));
}

} // namespace

namespace SubagentPrompts {

// wrapReminder puts this in front of each role, so built-in and custom subagents start from the
// same ground rules.
QString sharedPrefix()
{
    return QStringLiteral("You are running as a subagent under a parent agent. Do not spawn additional subagents "
                          "unless requested by the user or by your instructions. Do not create canvas or notebook "
                          "artifacts unless requested by the user or by your instructions.");
}

// Gives the canonical names only; other accepted spellings such as "bash" are left out, so each
// type is listed once.
QStringList builtinTypeNames()
{
    QStringList names;
    for (const BuiltinRow &row : builtinRows())
        names.append(QString::fromLatin1(row.canonical));
    return names;
}

QString wrapReminder(const QString &text)
{
    // Both texts are filled in by a single arg call. With two calls in a row, a "%2" in the first
    // text would be replaced by the second.
    return QStringLiteral("<system_reminder>\n%1\n\n%2\n</system_reminder>").arg(sharedPrefix(), text.trimmed());
}

// Looks only at the built-in rows, so a custom agent's tools have to come from profileFor. "BASH "
// is trimmed and lower-cased and gives the shell row's six tools. An empty result can mean an
// unknown type or a row without a tool list, and the caller cannot tell which.
QStringList toolsOverride(const QString &type)
{
    const QString lowered = type.trimmed().toLower();
    const BuiltinRow *row = rowFor(lowered);
    return row ? row->tools : QStringList();
}

// A blank type counts as "generalPurpose". For example, "bash" yields the shell row whether or not
// a workspace is given, while "reviewer" is looked up among the custom agents and becomes the
// general-purpose profile if none is found.
Profile profileFor(const QString &type, const QString &workspaceRoot)
{
    QString requested = type.trimmed();
    if (requested.isEmpty())
        requested = QStringLiteral("generalPurpose");
    const QString lowered = requested.toLower();
    // Compared in lower case, so "GeneralPurpose" is treated the same as "generalpurpose".
    const bool generalPurpose = lowered == QLatin1String("generalpurpose");
    // A custom agent named generalpurpose may stand in for the built-in one
    // when a workspace is given; every other built-in name is fixed.
    if (const BuiltinRow *row = rowFor(lowered); row && !(generalPurpose && !workspaceRoot.isEmpty()))
        return fromRow(*row, requested);

    if (!(workspaceRoot.isEmpty() && generalPurpose)) {
        // Gets the trimmed name with its case kept, not the lower-cased one used for the table.
        const CustomAgentItem agent = CustomAgentsProvider().findByName(workspaceRoot, requested);
        // An agent whose prompt is blank is passed over, because it would give the subagent
        // nothing beyond the shared prefix. The request then ends at the general-purpose row.
        if (!agent.name.isEmpty() && !agent.systemPrompt.trimmed().isEmpty()) {
            Profile profile;
            profile.type = agent.name;
            profile.description = agent.description.isEmpty()
                ? QStringLiteral("Custom subagent '%1'.").arg(agent.name)
                : agent.description;
            // Custom prompts get the same wrapping as built-in roles, so the shared rules come
            // before the agent's own text.
            profile.systemPrompt = wrapReminder(agent.systemPrompt);
            profile.tools = agent.tools;
            // The same limit as the general-purpose row; a custom agent does not set its own here.
            profile.maxIterations = 20;
            profile.customAgent = true;
            return profile;
        }
    }
    // The profile carries the type "generalPurpose" and not the unknown name, since this row does
    // not keep the requested spelling. `customAgent` is not set on this path.
    Profile profile = fromRow(generalPurposeRow(), requested);
    profile.tools.clear();
    return profile;
}

// Built-in types come first and claim their names, then the custom agents follow in the order the
// provider returns them.
QString catalogXml(const QString &workspaceRoot)
{
    QStringList entries;
    QStringList taken;
    for (const QString &name : builtinTypeNames()) {
        // The empty workspace makes profileFor answer from the table for each built-in name,
        // "generalPurpose" included, without searching the custom agents.
        const Profile profile = profileFor(name, QString());
        entries.append(catalogEntry(profile.type, profile.description.trimmed()));
        taken.append(name.toLower());
    }
    const CustomAgentsSnapshot custom = CustomAgentsProvider().load(workspaceRoot);
    for (const CustomAgentItem &agent : custom.agents) {
        const QString key = agent.name.toLower();
        // Compared in lower case: a custom agent called "Debug" is not listed beside the built-in
        // "debug", and of two custom agents whose names differ only in case the first one stays.
        if (taken.contains(key))
            continue;
        taken.append(key);
        // An agent without a description still gets a line of text, so its entry is not left blank
        // for the parent agent.
        entries.append(catalogEntry(agent.name, agent.description.isEmpty()
                                                    ? QStringLiteral("Custom project/user subagent.")
                                                    : agent.description));
    }
    if (entries.isEmpty())
        return {};
    return QStringLiteral("<available_subagent_types description=\"Use Task with subagent_type equal to name. Prefer "
                          "explore for broad codebase discovery; use custom agents when their description "
                          "matches.\">\n%1\n</available_subagent_types>")
        .arg(entries.join(QLatin1Char('\n')));
}

} // namespace SubagentPrompts
