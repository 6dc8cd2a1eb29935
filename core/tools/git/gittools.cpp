/*
 * Describes the git tools and runs the three that only read; the execute() of the stage, commit
 * and push tools is in gitwritetools.cpp. Each definition() starts from gitDefinition() and adds
 * its input schema and, for the writers, its effects. Each execute() here first asks
 * stopsBeforeStart(), which also rules out a null service. Log and diff then check their arguments
 * and pass a list to runSync(), while status answers from a snapshot.
 */
#include "core/tools/git/gittools.h"

#include "core/git/gitservice.h"
#include "core/tools/git/gittoolsupport.h"
#include "core/tools/tooljsonschema.h"

#include <QJsonArray>

using GitToolSupport::refreshBudgetMs;
using GitToolSupport::stopsBeforeStart;

namespace {

// Serves both as the declared timeout of log and diff and as the value they hand to runSync(), so
// the two stay equal.
constexpr int kRunMs = 30000;
constexpr int kDefaultLogCount = 20;
constexpr int kMaxLogCount = 100;
// One line per commit with five tab-separated fields: full hash, short hash, subject, author name
// and relative author date.
const char kLogFormat[] = "--format=%H%x09%h%x09%s%x09%an%x09%ar";

// Fills in what the git tools have in common. The caller must still set inputSchema, and a writer
// its effects, which the readers leave at their default.
ToolDefinition gitDefinition(const QString &name, const QString &description, const QString &permission,
                             const QString &capability, int timeoutMs)
{
    ToolDefinition d;
    d.name = name;
    d.description = description;
    d.version = 1;
    d.category = QStringLiteral("git");
    d.outputSchema = QJsonObject();
    d.requiredPermissions = {permission};
    d.capabilities = {capability};
    d.requiredWorkspaceCapabilities = {QStringLiteral("git")};
    d.defaultTimeoutMs = timeoutMs;
    // Cancellation is looked at before git starts; runSync() is given no context, and a job
    // already queued goes on after its caller has left.
    d.supportsCancellation = false;
    return d;
}

// git's error text, else its output: the runner's own failures arrive as
// standard error.
ToolResult runFailure(const GitRunResult &run)
{
    // When both streams are empty the message is empty too, and only the git_failed code tells
    // what happened.
    const QString message = run.stderrText.isEmpty() ? run.stdoutText : run.stderrText;
    return ToolResult::fail(400, QStringLiteral("git_failed"), message);
}

// A NUL ends an argument at the process boundary: git would see a shorter
// name than the one asked for.
bool holdsNul(const QString &value)
{
    // QString keeps its own length, so a NUL in the middle is found instead of ending the search.
    return value.contains(QChar(0));
}

} // namespace

ToolDefinition GitStatusTool::definition() const
{
    // The 25 s timeout leaves 5 s over the 20 s at which refreshBudgetMs() caps a refresh.
    ToolDefinition d = gitDefinition(
        QStringLiteral("git.status"),
        QStringLiteral("Return Git status, branches, and incoming/outgoing commits for the workspace."),
        QStringLiteral("git.read"), QStringLiteral("read"), 25000);
    d.inputSchema = ToolJsonSchema::objectSchema({}, {}, true);
    return d;
}

ToolResult GitStatusTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    Q_UNUSED(args);
    ToolResult result;
    if (stopsBeforeStart(ctx, m_git, &result))
        return result;
    // The kept snapshot is of the host's own folder; a client's is read now.
    QJsonObject data;
    if (!ctx.clientRoot.isEmpty()) {
        data = m_git->readSnapshot(refreshBudgetMs(ctx)).toJson();
    } else {
        (void)m_git->refreshBlocking(refreshBudgetMs(ctx));
        // The refresh's result is discarded, so this is whatever snapshot the service holds
        // afterwards, reported with 200 either way.
        data = m_git->snapshotJson();
    }
    // insert() replaces a value already stored under this key.
    data.insert(QStringLiteral("ok"), true);
    return ToolResult::success(data, 200);
}

ToolDefinition GitLogTool::definition() const
{
    ToolDefinition d = gitDefinition(QStringLiteral("git.log"),
                                     QStringLiteral("Show recent Git commits. Optional input: max_count, range."),
                                     QStringLiteral("git.read"), QStringLiteral("read"), kRunMs);
    // The 1 to 100 range is only declared here. execute() applies it by clamping, so 500 becomes
    // 100 instead of an error.
    d.inputSchema = ToolJsonSchema::objectSchema(
        {
            {QStringLiteral("max_count"),
             ToolJsonSchema::integerProp(QStringLiteral("Number of commits"), 1, kMaxLogCount, true)},
            {QStringLiteral("range"), ToolJsonSchema::stringProp(QStringLiteral("Optional git log range"))},
        },
        {}, true);
    return d;
}

ToolResult GitLogTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult result;
    if (stopsBeforeStart(ctx, m_git, &result))
        return result;
    // The bound is applied while the value is still a double, because converting one outside int's
    // range is undefined. So 0 gives 1, 2.7 gives 2 and 1e12 gives 100, while a missing value or a
    // string gives 20.
    const QJsonValue countValue = args.value(QStringLiteral("max_count"));
    // A fraction or a huge number still counts as a number here.
    const int count = countValue.isDouble()
        ? int(qBound<double>(1, countValue.toDouble(), kMaxLogCount))
        : kDefaultLogCount;
    QStringList gitArgs{QStringLiteral("log"), QStringLiteral("-%1").arg(count), QLatin1String(kLogFormat)};
    // Trimmed before the '-' check, so a leading blank cannot hide an option from it. A missing or
    // non-string value becomes empty and means no range.
    const QString range = args.value(QStringLiteral("range")).toString().trimmed();
    if (range.startsWith(QLatin1Char('-')))
        return ToolResult::fail(400, QStringLiteral("invalid_input"),
                                QStringLiteral("range must not begin with '-': it names revisions, not options"));
    if (holdsNul(range))
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("range holds a NUL character"));
    // The range is passed as one argument and is not split at inner blanks. Without it git log
    // starts from HEAD.
    if (!range.isEmpty())
        gitArgs.append(range);
    const GitRunResult run = m_git->runSync(gitArgs, kRunMs);
    if (!run.ok)
        return runFailure(run);
    // A range that holds no commits gives an empty text and still succeeds.
    return ToolResult::success({{QStringLiteral("ok"), true}, {QStringLiteral("log"), run.stdoutText}}, 200);
}

ToolDefinition GitDiffTool::definition() const
{
    ToolDefinition d = gitDefinition(QStringLiteral("git.diff"),
                                     QStringLiteral("Show a Git diff. Optional input: path, staged."),
                                     QStringLiteral("git.read"), QStringLiteral("read"), kRunMs);
    d.inputSchema = ToolJsonSchema::objectSchema(
        {
            {QStringLiteral("path"), ToolJsonSchema::stringProp(QStringLiteral("Optional file path"))},
            {QStringLiteral("staged"), ToolJsonSchema::booleanProp(QStringLiteral("If true, show staged diff"))},
        },
        {}, true);
    return d;
}

ToolResult GitDiffTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult result;
    if (stopsBeforeStart(ctx, m_git, &result))
        return result;
    // These flags shield the text from the user's git configuration: no colour codes in it, and no
    // external diff program run in place of git's own diff.
    QStringList gitArgs{QStringLiteral("diff"), QStringLiteral("--no-color"), QStringLiteral("--no-ext-diff")};
    // Only a JSON true counts; the string "true" or the number 1 leaves this off. With --cached
    // git compares the index with HEAD, without it the working tree with the index.
    if (args.value(QStringLiteral("staged")).toBool(false))
        gitArgs.append(QStringLiteral("--cached"));
    // The name as given: blanks at its ends are part of it.
    const QString path = args.value(QStringLiteral("path")).toString();
    if (holdsNul(path))
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("path holds a NUL character"));
    // After "--" git takes the name as a path even if it begins with '-' or matches a branch, so
    // the check made on a log range is not needed here. An empty or all-blank path diffs the whole
    // tree.
    if (!path.trimmed().isEmpty())
        gitArgs << QStringLiteral("--") << path;
    const GitRunResult run = m_git->runSync(gitArgs, kRunMs);
    if (!run.ok)
        return runFailure(run);
    return ToolResult::success({{QStringLiteral("ok"), true}, {QStringLiteral("diff"), run.stdoutText}}, 200);
}

ToolDefinition GitStageTool::definition() const
{
    ToolDefinition d = gitDefinition(
        QStringLiteral("git.stage"),
        QStringLiteral("Stage files for commit. Input: paths (array of relative paths) or all=true."),
        QStringLiteral("git.write"), QStringLiteral("write"), kRunMs);
    // Neither input is required, because either one will do; execute() refuses a call that gives
    // neither. When both are given, all=true wins and paths is not read.
    d.inputSchema = ToolJsonSchema::objectSchema(
        {
            {QStringLiteral("paths"),
             ToolJsonSchema::arrayProp(ToolJsonSchema::stringProp(QStringLiteral("Relative path")),
                                       QStringLiteral("Relative paths to stage"))},
            {QStringLiteral("all"), ToolJsonSchema::booleanProp(QStringLiteral("Stage all changes"))},
        },
        {}, true);
    d.effects = ToolEffect::WritesFiles;
    return d;
}

ToolDefinition GitCommitTool::definition() const
{
    ToolDefinition d = gitDefinition(
        QStringLiteral("git.commit"),
        QStringLiteral("Create a git commit. Requires message. Optional stage_all=true to stage before commit. Does "
                       "not push. Never amend or force unless the user explicitly asks."),
        QStringLiteral("git.write"), QStringLiteral("write"), kRunMs);
    // Requiring message only ensures that it is present. execute() trims it and refuses one that
    // is blank.
    d.inputSchema = ToolJsonSchema::objectSchema(
        {
            {QStringLiteral("message"), ToolJsonSchema::stringProp(QStringLiteral("Commit message"))},
            {QStringLiteral("stage_all"), ToolJsonSchema::booleanProp(QStringLiteral("Stage all before commit"))},
        },
        {QStringLiteral("message")}, false);
    // The repository's hooks run with a commit.
    d.effects = ToolEffect::WritesFiles | ToolEffect::RunsCommands;
    return d;
}

ToolDefinition GitPushTool::definition() const
{
    // Asks for git.push where staging and committing ask for git.write, so the two can be granted
    // separately.
    ToolDefinition d = gitDefinition(
        QStringLiteral("git.push"),
        QStringLiteral("Push the current branch to remote. Requires explicit user intent. Never force-push."),
        QStringLiteral("git.push"), QStringLiteral("write"), 120000);
    d.inputSchema = ToolJsonSchema::objectSchema({}, {}, true);
    // A push can run the repository's pre-push hook and contacts the remote.
    d.effects = ToolEffect::RunsCommands | ToolEffect::ReachesNetwork;
    return d;
}
