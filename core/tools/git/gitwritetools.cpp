#include "core/tools/git/gittools.h"

#include "core/git/gitservice.h"
#include "core/tools/git/gittoolsupport.h"

#include <QJsonArray>

using namespace GitToolSupport;

namespace {

// The snapshot after the job: from a refresh begun once the job had ended.
QJsonObject snapshotAfter(GitService *git, const ToolExecutionContext &ctx)
{
    (void)git->refreshBlocking(refreshBudgetMs(ctx));
    return git->snapshotJson();
}

// The git service judges a commit by its last snapshot, and nothing
// refreshes that when only working-tree files change: a commit right after
// an edit would be refused as having nothing to commit.
bool commitWouldBeRefused(const GitSnapshot &s)
{
    return !s.conflicts.isEmpty() || (s.staged.isEmpty() && s.unstaged.isEmpty() && s.untracked.isEmpty());
}

} // namespace

ToolResult GitStageTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult result;
    if (stopsBeforeStart(ctx, m_git, &result))
        return result;
    if (args.value(QStringLiteral("all")).toBool(false)) {
        const JobOutcome outcome =
            runJob(m_git, ctx, [](GitService *git, const GitService::Completion &done) { git->stageAll(done); });
        if (outcome.state != JobOutcome::State::Finished || !outcome.ok)
            return failedJob(outcome, QStringLiteral("staging"));
        (void)snapshotAfter(m_git, ctx);
        return ToolResult::success({{QStringLiteral("ok"), true}, {QStringLiteral("staged"), QStringLiteral("all")}},
                                   200);
    }
    QStringList paths;
    for (const QJsonValue &value : args.value(QStringLiteral("paths")).toArray()) {
        // The name as given: blanks at its ends are part of it; blanks alone name nothing.
        const QString path = value.toString();
        if (!path.trimmed().isEmpty())
            paths.append(path);
    }
    if (paths.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("Provide paths[] or all=true"));
    const JobOutcome outcome =
        runJob(m_git, ctx, [paths](GitService *git, const GitService::Completion &done) { git->stage(paths, done); });
    if (outcome.state != JobOutcome::State::Finished || !outcome.ok)
        return failedJob(outcome, QStringLiteral("staging"));
    (void)snapshotAfter(m_git, ctx);
    return ToolResult::success(
        {{QStringLiteral("ok"), true}, {QStringLiteral("staged"), QJsonArray::fromStringList(paths)}}, 200);
}

ToolResult GitCommitTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    ToolResult result;
    if (stopsBeforeStart(ctx, m_git, &result))
        return result;
    const QString message = args.value(QStringLiteral("message")).toString().trimmed();
    if (message.isEmpty())
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("message is required"));
    // git would take the message only up to the NUL.
    if (message.contains(QChar(0)))
        return ToolResult::fail(400, QStringLiteral("invalid_input"), QStringLiteral("message holds a NUL character"));
    const bool stageAll = args.value(QStringLiteral("stage_all")).toBool(false);
    // A refusal must rest on the repository as it is now.
    if (commitWouldBeRefused(m_git->snapshot()))
        (void)m_git->refreshBlocking(refreshBudgetMs(ctx));
    const JobOutcome outcome = runJob(m_git, ctx, [message, stageAll](GitService *git, const GitService::Completion &done) {
        if (stageAll)
            git->commitAll(message, done);
        else
            git->commit(message, done);
    });
    if (outcome.state != JobOutcome::State::Finished || !outcome.ok)
        return failedJob(outcome, QStringLiteral("commit"));
    return ToolResult::success({{QStringLiteral("ok"), true},
                                {QStringLiteral("committed"), true},
                                {QStringLiteral("message"), message},
                                {QStringLiteral("snapshot"), snapshotAfter(m_git, ctx)}},
                               200);
}

ToolResult GitPushTool::execute(const QJsonObject &args, const ToolExecutionContext &ctx)
{
    Q_UNUSED(args);
    ToolResult result;
    if (stopsBeforeStart(ctx, m_git, &result))
        return result;
    const JobOutcome outcome =
        runJob(m_git, ctx, [](GitService *git, const GitService::Completion &done) { git->push(done); });
    if (outcome.state != JobOutcome::State::Finished || !outcome.ok)
        return failedJob(outcome, QStringLiteral("push"));
    return ToolResult::success(
        {{QStringLiteral("ok"), true}, {QStringLiteral("pushed"), true}, {QStringLiteral("snapshot"), snapshotAfter(m_git, ctx)}},
        200);
}
