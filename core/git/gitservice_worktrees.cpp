/*
 * Creates, reuses, limits and prunes git worktrees, and remembers which of them were made through
 * the agent path. createIsolatedWorktreeBlocking does everything on the calling thread: it cleans
 * the name, checks the limits, then reuses a listed worktree or adds one, and records the path in
 * a mutex-guarded set that isAgentWorktree reads. createWorktree runs the same limit check on a
 * pool thread and queues its git command only after the check comes back without an error. The
 * directory walk and the ignore-file work hold a shared pointer to the workspace's file backend
 * while they run.
 */
#include "core/git/gitservice.h"

#include "core/git/gitignoreseed.h"
#include "core/prefs/prefruntime.h"
#include "core/app/applog.h"
#include "core/app/asyncwork.h"
#include "core/app/filebackendpaths.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFutureWatcher>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

namespace {

constexpr int kWorktreeListMs = 8000;
constexpr int kWorktreeAddMs = 60000;
constexpr int kSizeWalkMaxFiles = 80000;

// Gives a refusal made before git has run the same shape as a failed command, so callers report
// both in one way.
GitRunResult failedRun(const QString &message)
{
    GitRunResult r;
    r.exitCode = 1;
    r.stderrText = message;
    return r;
}

// Porcelain output has one "worktree <path>" line per worktree, the main one included; the other
// attribute lines are skipped. Paths are cleaned so that they compare equal to a cleaned target. A
// failed listing gives an empty list, which callers cannot tell from a listing without entries.
QStringList listedWorktrees(const GitRunResult &listing)
{
    QStringList out;
    if (!listing.ok)
        return out;
    for (const QString &line : listing.stdoutText.split(QLatin1Char('\n'))) {
        // "worktree " is nine characters long, so "worktree /r/a" yields "/r/a".
        if (line.startsWith(QLatin1String("worktree ")))
            out.append(QDir::cleanPath(line.mid(9).trimmed()));
    }
    return out;
}

// Whether the files under root add up to more than `cap` bytes; the walk
// stops (and passes) after kSizeWalkMaxFiles files.
bool treeLargerThan(IFileBackend *backend, const QString &root, qint64 cap)
{
    FileListOptions options;
    options.includeHidden = true;
    options.includeSystem = true;
    QStringList pending{root};
    qint64 sum = 0;
    int files = 0;
    while (!pending.isEmpty()) {
        const QString dir = pending.takeLast();
        for (const FileListEntry &entry : backend->list(dir, options)) {
            if (entry.isDir) {
                // Links to directories are not followed: one that points back up the tree would
                // make the walk go round in circles, and its files may lie outside root.
                if (!entry.isSymlink)
                    pending.append(entry.path);
                continue;
            }
            sum += entry.size;
            // Leaving at the first excess byte spares the rest of a big tree. A total exactly
            // equal to the cap still passes.
            if (sum > cap)
                return true;
            if (++files >= kSizeWalkMaxFiles)
                return false;
        }
    }
    return false;
}

// The program has one git service; its worktrees are admitted as sub-agent
// workspace roots from the agent's threads.
QMutex agentWorktreesMutex;
// Holds paths as QDir::cleanPath returns them, so a lookup has to clean its argument first. Take
// agentWorktreesMutex for reads as well as inserts.
QSet<QString> agentWorktrees;

} // namespace

// Each run of characters outside the allowed set becomes one "-", so "fix login/bug" turns into
// "fix-login-bug". Blank input becomes "agent", and the result is cut to 48 characters. Different
// inputs can end up as the same name: "a b" and "a-b" both give "a-b".
QString GitService::sanitizeWorktreeName(const QString &name)
{
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._-]+"));
    QString n = name.trimmed();
    n.replace(unsafe, QStringLiteral("-"));
    if (n.isEmpty())
        n = QStringLiteral("agent");
    return n.left(48);
}

bool GitService::workspaceIsRemote() const
{
    if (hasRemoteEndpoint())
        return true;
    if (!m_workspace)
        return false;
    if (m_workspace->handle().isSsh())
        return true;
    const IFileBackend *backend = m_workspace->fileBackend();
    return backend && backend->isRemote();
}

// The main worktree is counted too, so with a limit of 3 two more can exist beside it. A failed
// listing counts as 0.
int GitService::worktreeCountBlocking()
{
    const GitRunResult r = runSync({QStringLiteral("worktree"), QStringLiteral("list"), QStringLiteral("--porcelain")},
                                   kWorktreeListMs);
    return r.ok ? int(listedWorktrees(r).size()) : 0;
}

// An empty string means that creation may go ahead. A setting of zero or less turns its check off.
// The count goes first because it costs one git call, while the size check may visit tens of
// thousands of files. Both block the calling thread.
QString GitService::worktreeLimitError(IFileBackend *backend, const QString &root)
{
    const int max = PrefRuntime::worktreeMaxCount();
    if (max > 0 && worktreeCountBlocking() >= max)
        return tr("Worktree limit reached (%1).").arg(max);
    const int capGb = PrefRuntime::worktreesMaxSizeGb();
    if (capGb > 0) {
        // Widened to 64 bits before the shift, since 2 GB is already 2147483648 bytes, one more
        // than a 32-bit int can hold.
        if (backend && treeLargerThan(backend, root, qint64(capGb) << 30))
            return tr("Repository is larger than the worktree size cap (%1 GB).").arg(capGb);
    }
    return {};
}

// Blocks for the tree walk and for up to a minute of git, so call it where waiting is acceptable.
// The path argument may be null; it is written only on success.
GitRunResult GitService::createIsolatedWorktreeBlocking(const QString &name, QString *path)
{
    if (!workspaceOpen())
        return failedRun(QStringLiteral("Open a folder first."));
    const QString n = sanitizeWorktreeName(name);
    // Held for the walk and the writes: a remote closing meanwhile frees the
    // backend only once they are done.
    const std::shared_ptr<IFileBackend> held = m_workspace->sharedFileBackend();
    IFileBackend *backend = held.get();
    const QString root = workspaceRoot();
    if (const QString limit = worktreeLimitError(backend, root); !limit.isEmpty())
        return failedRun(limit);
    // Through the backend: on an SSH workspace the root is a path on the host.
    const QString target = fileBackendJoin(root, QStringLiteral(".vorlex/worktrees/%1").arg(n));
    const QString clean = QDir::cleanPath(target);
    // Runs only on the two success paths, so a failed call leaves both the set and *path as they
    // were.
    const auto remember = [&clean, path] {
        QMutexLocker lock(&agentWorktreesMutex);
        agentWorktrees.insert(clean);
        if (path)
            *path = clean;
    };
    // An existing directory is taken over only if git lists it as a worktree. When the listing
    // itself fails, the list is empty and the call ends with the same "not a git worktree" error.
    if (backend && backend->isDirectory(target)) {
        const GitRunResult listing = runSync(
            {QStringLiteral("worktree"), QStringLiteral("list"), QStringLiteral("--porcelain")}, kWorktreeListMs);
        if (!listedWorktrees(listing).contains(clean))
            return failedRun(tr("Path exists but is not a git worktree: %1").arg(target));
        remember();
        // No git command created anything here, so the result is built by hand, with the target
        // path as its output.
        GitRunResult reused;
        reused.ok = true;
        reused.exitCode = 0;
        reused.stdoutText = target;
        return reused;
    }
    if (backend) {
        // Only the parent is made here; git creates the last directory itself.
        const FileIoResult made = backend->mkdir(fileBackendParent(target), true);
        if (!made.ok)
            return failedRun(made.message);
        GitIgnoreSeed::ignoreWholeFolder(backend, fileBackendParent(target));
    }
    // -B creates the branch or resets an existing one to the current HEAD, so a branch left from
    // an earlier worktree of that name does not make the command fail. The name "fix" gives the
    // branch "vorlex/agent-fix".
    const GitRunResult result =
        runSync({QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-B"),
                 QStringLiteral("vorlex/agent-%1").arg(n), target},
                kWorktreeAddMs);
    if (result.ok)
        remember();
    return result;
}

// Matches whole paths only: a trailing slash is cleaned away, but a folder inside a worktree is
// not a match.
bool GitService::isAgentWorktree(const QString &path)
{
    if (path.trimmed().isEmpty())
        return false;
    QMutexLocker lock(&agentWorktreesMutex);
    return agentWorktrees.contains(QDir::cleanPath(path));
}

void GitService::createWorktree(const QString &path, const QString &branch)
{
    if (!workspaceOpen()) {
        GitNote n;
        n.source = QT_TR_NOOP("Open a folder first.");
        report(false, n, {});
        return;
    }
    // git would read either as an option.
    if (path.trimmed().isEmpty() || path.startsWith(QLatin1Char('-')) || path.contains(QChar(0))
        || branch.trimmed().startsWith(QLatin1Char('-')) || branch.contains(QChar(0))) {
        GitNote n;
        n.source = QT_TR_NOOP("Enter a worktree path and a valid branch name.");
        report(false, n, {});
        return;
    }
    // The count asks git and the size walk visits the tree: both off the GUI
    // thread. The destructor waits for a check still running.
    m_limitChecks.removeIf([](const QFuture<QString> &f) { return f.isFinished(); });
    // The walk holds the backend it was started on, past a remote closing.
    const QFuture<QString> check = QtConcurrent::run(
        AsyncWork::pool(), [this, backend = m_workspace->sharedFileBackend(), root = workspaceRoot()] {
            return worktreeLimitError(backend.get(), root);
        });
    m_limitChecks.append(check);
    auto *watcher = new QFutureWatcher<QString>(this);
    // With this object as context, the handler runs on the service's own thread and is not called
    // once the service is gone. That is what lets it use report and enqueue directly.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, path, branch] {
        const QString error = watcher->future().result();
        watcher->deleteLater();
        if (!error.isEmpty()) {
            report(false, error, {});
            return;
        }
        Job job;
        job.args = quotedGitBaseArgs() << QStringLiteral("worktree") << QStringLiteral("add");
        // Without a branch name git derives one from the last part of the path, so "../fix" gives
        // "fix".
        if (!branch.trimmed().isEmpty())
            job.args << QStringLiteral("-b") << branch.trimmed();
        job.args << path;
        job.timeoutMs = 30000;
        job.refreshAfter = true;
        job.successNote.source = QT_TR_NOOP("Created worktree at %1.");
        job.successNote.facts = {path};
        enqueue(std::move(job));
    });
    // Set after the connection is made, so that a check that finishes at once is still noticed.
    watcher->setFuture(check);
}

void GitService::pruneWorktreesIfDue()
{
    const int hours = PrefRuntime::worktreeCleanupIntervalHours();
    if (hours <= 0 || !workspaceOpen())
        return;
    // The host prunes its own repository when it opens the folder.
    if (workspaceIsRemote())
        return;
    const QString stamp = QDir(workspaceRoot()).filePath(QStringLiteral(".git/vorlex-worktree-prune"));
    QFile file(stamp);
    if (file.open(QIODevice::ReadOnly)) {
        // With an interval of 24 hours the limit is 86400 seconds, so a stamp 23 hours old ends
        // the call here. A missing or unreadable stamp counts as due.
        const QDateTime last =
            QDateTime::fromString(QString::fromUtf8(file.readAll()).trimmed(), Qt::ISODate);
        if (last.isValid() && last.secsTo(QDateTime::currentDateTimeUtc()) < qint64(hours) * 3600)
            return;
    }
    Job job;
    job.args = quotedGitBaseArgs() << QStringLiteral("worktree") << QStringLiteral("prune");
    job.timeoutMs = 30000;
    job.quiet = true;
    // The success flag is ignored, so a failed prune also starts a new interval. Only the stamp
    // path is captured; QSaveFile replaces the old stamp on commit, so an interrupted write leaves
    // the previous one in place.
    job.onFinished = [stamp](bool, const QString &, const QString &) {
        QSaveFile out(stamp);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return;
        out.write(QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toUtf8());
        (void)out.commit();
    };
    enqueue(std::move(job));
}

// The callback may be empty. Without an open workspace it is called before this method returns;
// otherwise it follows the pool work.
void GitService::ensureVorlexCacheGitignore(std::function<void(bool ok, const QString &error)> done)
{
    if (!workspaceOpen()) {
        if (done)
            done(false, tr("No workspace open."));
        return;
    }
    // The ignore file is whatever the repository holds: read and written on the pool.
    using Outcome = QPair<bool, QString>;
    AsyncWork::run<Outcome>(
        this,
        [backend = m_workspace->sharedFileBackend(), root = workspaceRoot()] {
            QString error;
            const bool ok = GitIgnoreSeed::ensureVorlexCacheIgnored(backend.get(), root, &error);
            return Outcome{ok, error};
        },
        [done = std::move(done)](const Outcome &outcome) {
            if (!outcome.first)
                AppLog::instance()->warn(QStringLiteral("git ignore file not seeded: %1").arg(outcome.second));
            if (done)
                done(outcome.first, outcome.second);
        });
}
