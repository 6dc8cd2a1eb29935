#include "core/tools/fs/fsglobtool.h"

#include "core/search/ripgrepprocess.h"
#include "core/search/workspacesearch.h"
#include "core/tools/fs/fstoolhelpers.h"
#include "core/workspace/pathguard.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <algorithm>

namespace FsGlob {
namespace {
constexpr int kStartTimeoutMs = 5000;
constexpr int kKillWaitMs = 2000;
constexpr int kPollMs = 100;

QString parentOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

bool hiddenName(const QString &name)
{
    return name.startsWith(QLatin1Char('.'));
}

// ripgrep's own choice of threads, bounded so that one glob leaves the
// machine to the rest of the work.
int ripgrepThreads()
{
    return std::clamp(QThread::idealThreadCount(), 1, 8);
}

}

const WalkRules::Level &WalkRules::level(const QString &directory, const QString &searchRoot)
{
    const auto cached = m_levels.constFind(directory);
    if (cached != m_levels.constEnd())
        return *cached;
    Level level;
    const QString relative =
        PathGuard::relativeUnderRoots(directory, m_search.workspaceRoot, m_search.workspaceRoots);
    if (directory == searchRoot) {
        level.linksPass = entryPassesLinkRules(QFileInfo(directory), m_search.workspaceRoots);
        level.matcher = m_search.matcher;
        if (!relative.isEmpty())
            level.matcher.ingestDirectory(directory, relative);
    } else if (directory.size() <= searchRoot.size()) {
        level.excluded = true;
    } else {
        const Level parent = this->level(parentOf(directory), searchRoot);
        const QString name = directory.mid(directory.lastIndexOf(QLatin1Char('/')) + 1);
        const QFileInfo info(directory);
        level.excluded = parent.excluded || hiddenName(name) || WorkspaceSearch::isDefaultSkipDirectoryName(name)
            || PathGuard::isLink(info) || !entryPassesLinkRules(info, m_search.workspaceRoots)
            || parent.matcher.ignoresDirectory(relative);
        if (!level.excluded) {
            level.linksPass = parent.linksPass;
            level.matcher = parent.matcher;
            level.matcher.ingestDirectory(directory, relative);
        }
    }
    return *m_levels.insert(directory, level);
}

std::optional<QJsonObject> WalkRules::fileMatch(const QString &absolutePath, const QString &searchRoot)
{
    if (absolutePath == searchRoot || !PathGuard::pathInsideRoot(absolutePath, searchRoot))
        return std::nullopt;
    const QString name = absolutePath.mid(absolutePath.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.isEmpty() || hiddenName(name))
        return std::nullopt;
    const QString fromSearchRoot = FsTools::posixRelative(QDir(searchRoot).relativeFilePath(absolutePath));
    if (!m_search.regex.match(fromSearchRoot).hasMatch() && !m_search.regex.match(name).hasMatch())
        return std::nullopt;
    const QString relative =
        PathGuard::relativeUnderRoots(absolutePath, m_search.workspaceRoot, m_search.workspaceRoots);
    if (relative.isEmpty())
        return std::nullopt;
    const Level &folder = level(parentOf(absolutePath), searchRoot);
    if (folder.excluded || folder.matcher.ignores(relative, false))
        return std::nullopt;
    const QFileInfo info(absolutePath);
    if (!info.exists() || info.isDir() || PathGuard::isLink(info))
        return std::nullopt;
    // Resolved once a folder, not once a file.
    if (!folder.linksPass && !entryPassesLinkRules(info, m_search.workspaceRoots))
        return std::nullopt;
    return matchObject(relative, name, false);
}

namespace {
enum class RunOutcome { Listed, Failed, Aborted };

// One ripgrep run over one search root, from inside it: ripgrep matches globs
// against paths relative to its working directory, and the walk matches them
// relative to the search root and never tests the root's own path.
RunOutcome runRipgrep(const QString &program, const QStringList &options, const QString &searchRoot,
                      WalkRules &rules, int cap, QJsonArray &matches, bool &stop, const ToolExecutionContext &ctx,
                      ToolResult &aborted)
{
    RipgrepRunOptions run;
    run.program = program;
    // "--" keeps the root a path whatever its name.
    run.arguments = options + QStringList{QStringLiteral("--"), searchRoot};
    run.workingDirectory = searchRoot;
    run.startTimeoutMs = kStartTimeoutMs;
    run.pollMs = kPollMs;
    run.killWaitMs = kKillWaitMs;
    const qsizetype before = matches.size();
    const RipgrepRunResult result = runRipgrepLines(
        run, [&] { return toolShouldAbort(ctx, &aborted); },
        [&](const QByteArray &line) {
            const QString path = QDir::cleanPath(QDir::fromNativeSeparators(QString::fromUtf8(line)));
            const std::optional<QJsonObject> match = rules.fileMatch(path, searchRoot);
            if (!match)
                return true;
            if (matches.size() >= cap) {
                stop = true;
                return false;
            }
            matches.append(*match);
            return true;
        });
    switch (result.status) {
    case RipgrepRunStatus::NotStarted:
        return RunOutcome::Failed;
    case RipgrepRunStatus::Cancelled:
        return RunOutcome::Aborted;
    case RipgrepRunStatus::Stopped:
        return RunOutcome::Listed;
    case RipgrepRunStatus::Finished:
        break;
    }
    // Exit code 2 without output is an error of ripgrep's own (an option it
    // does not know, a glob it rejects): the walk answers instead.
    const bool failed = !result.normalExit || result.exitCode == 2;
    if (failed && matches.size() == before)
        return RunOutcome::Failed;
    return RunOutcome::Listed;
}
}

std::optional<ToolResult> tryGlobWithRipgrep(const Search &search, const QString &pattern,
                                             const ToolExecutionContext &ctx)
{
    const QString program = findRipgrepBinary();
    if (program.isEmpty() || search.searchRoots.isEmpty())
        return std::nullopt;
    // Ignore files are left to the same rules as the walk, so ripgrep reads
    // none of its own; "--no-config" keeps a user's ripgrep config out.
    QStringList options{QStringLiteral("--files"),     QStringLiteral("--color"),   QStringLiteral("never"),
                        QStringLiteral("--threads"),   QString::number(ripgrepThreads()), QStringLiteral("--no-config"),
                        QStringLiteral("--no-ignore"), QStringLiteral("--glob-case-insensitive")};
    if (!search.recursive)
        options << QStringLiteral("--max-depth") << QStringLiteral("1");
    // The "=" form keeps a pattern that starts with "-" a value.
    const QString glob = ripgrepGlob(pattern);
    if (!glob.isEmpty())
        options << QStringLiteral("--glob=") + glob;
    for (const QString &exclude : ripgrepDefaultExcludeGlobs())
        options << QStringLiteral("--glob=") + exclude;

    WalkRules rules(search);
    QJsonArray matches;
    bool stop = false;
    ToolResult aborted;
    for (const QString &root : search.searchRoots) {
        switch (runRipgrep(program, options, QDir::cleanPath(root), rules, search.cap, matches, stop, ctx, aborted)) {
        case RunOutcome::Aborted:
            return aborted;
        case RunOutcome::Failed:
            return std::nullopt;
        case RunOutcome::Listed:
            break;
        }
        if (stop)
            break;
    }
    ToolResult result = ToolResult::success(QJsonObject{{QStringLiteral("matches"), matches},
                                                        {QStringLiteral("count"), matches.size()},
                                                        {QStringLiteral("truncated"), stop}},
                                            200);
    result.metadata.truncated = stop;
    return result;
}

} // namespace FsGlob
