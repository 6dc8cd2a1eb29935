/*
 * Turns the user's git actions into queued jobs and reports how they ended. An operation checks
 * its input, consults the latest snapshot where a choice depends on repository state, builds its
 * job with makeJob and hands it to enqueue, so the call returns before git has finished. Actions
 * such as commit-and-push or sync queue their next step from the previous job's onFinished, so a
 * failed step ends the chain and the last step brings the refresh. ignorePath is different: it
 * runs no git command of its own but edits .gitignore through the workspace's file backend.
 */
#include "core/git/gitservice.h"

#include "core/prefs/prefruntime.h"
#include "core/settings/appsettings.h"
#include "core/app/filebackendpaths.h"
#include "core/workspace/ifilebackend.h"
#include "core/workspace/workspaceservice.h"

#include <QDir>
#include <QPointer>

#include <algorithm>

namespace {

const char kCoAuthorTrailer[] = "Co-authored-by: Vorlex <agent@vorlex.app>";

// The source text is stored untranslated, so callers wrap it in a QT_TR_NOOP macro to have it
// picked up for translation. A count of -1 means the text has no number to fill.
GitNote note(const char *source, const QStringList &facts = {}, int count = -1, const QString &detail = {})
{
    GitNote n;
    n.source = source;
    n.facts = facts;
    n.count = count;
    n.detail = detail;
    return n;
}

// git's own words when it gave any, else the fallback.
GitNote failureDetail(const QString &out, const QString &err, const char *fallback)
{
    // Standard error comes first, but git explains some failures on standard output, such as a
    // commit that finds nothing to commit.
    QString detail = err.trimmed();
    if (detail.isEmpty())
        detail = out.trimmed();
    if (detail.isEmpty())
        return note(fallback);
    // The source stays empty here, so the note carries git's words alone, cut to 600 characters.
    GitNote n;
    n.detail = detail.left(600);
    return n;
}

QString commitText(const QString &message)
{
    // Without settings the message is committed exactly as given.
    const AppSettings *settings = PrefRuntime::settings();
    if (!settings)
        return message;
    const QString attribution = settings->stringPref(QStringLiteral("commit_attribution"));
    // The blank line matters: git reads trailers from the last paragraph of a message, so the line
    // must not run on from the body.
    if (attribution == QLatin1String("coauthor"))
        return message + QStringLiteral("\n\n") + QLatin1String(kCoAuthorTrailer);
    if (attribution == QLatin1String("vorlex"))
        return message + QStringLiteral("\n\nMade-with: Vorlex");
    return message;
}

GitService::Job makeJob(const QStringList &args, const GitNote &success, bool refreshAfter = true,
                        int timeoutMs = 30000)
{
    GitService::Job job;
    // The base arguments go before the subcommand, which is where git accepts its global options.
    // Callers therefore pass the subcommand first, or an option of git itself as literalPaths
    // does.
    job.args = GitService::quotedGitBaseArgs() + args;
    job.successNote = success;
    job.refreshAfter = refreshAfter;
    job.timeoutMs = timeoutMs;
    return job;
}

// A NUL would cut the argument short at the process boundary.
bool anyNul(const QStringList &values)
{
    return std::any_of(values.cbegin(), values.cend(), [](const QString &v) { return v.contains(QChar(0)); });
}

// A name git gave in bytes that are not UTF-8 reaches us with replacement
// characters: it names no file, and a pattern-free git call on it does nothing.
QString undecodedPath(const QStringList &paths)
{
    // Returns the first unusable path so that the message can name it; an empty result lets the
    // caller go on.
    for (const QString &path : paths) {
        if (!gitPathActionable(path))
            return path;
    }
    return {};
}

GitNote undecodedMessage(const QString &path)
{
    return note(QT_TRANSLATE_NOOP("GitService", "The name of %1 is not valid UTF-8; it cannot be changed from here."),
                {path});
}

// Paths from the file list are names, not patterns: "u*" must not reach "u1.txt".
QStringList literalPaths(const QStringList &args)
{
    // This is an option of git itself, not of add or restore, so it has to stand before the
    // subcommand.
    return QStringList{QStringLiteral("--literal-pathspecs")} + args;
}

// `git clean` lists what it removed; it succeeds quietly on a name it did not find.
bool cleanRemovedAny(const QString &out)
{
    // The test relies on git's English wording; a translated line would not match.
    const QStringList lines = out.split(QLatin1Char('\n'));
    return std::any_of(lines.cbegin(), lines.cend(),
                       [](const QString &line) { return line.startsWith(QLatin1String("Removing ")); });
}

// A name git would read as an option ("-f", "--output=...") is no branch or
// commit; git refuses such ref names anyway.
bool looksLikeOption(const QString &name)
{
    return name.startsWith(QLatin1Char('-')) || name.contains(QChar(0));
}

// The closing "--" makes git read the name as a branch only: without it a
// name that is no branch but a file restores that file and drops its changes.
QStringList checkoutArgs(const QStringList &refArgs)
{
    // For example, {"--track", "origin/dev"} becomes checkout --track origin/dev --.
    return QStringList{QStringLiteral("checkout")} + refArgs + QStringList{QStringLiteral("--")};
}

} // namespace

// Status paths are relative to the repository's top level, and git runs in
// the workspace root, which may be a folder below it.
QStringList GitService::repositoryPaths(const QStringList &paths, bool always) const
{
    const QString top = snapshot().topLevel;
    // With no known top level the paths stay as they are. They also stay relative when the
    // workspace is the top level itself, unless `always` asks for joined paths; cleanPath keeps a
    // trailing slash from making equal folders look different.
    if (top.isEmpty() || (!always && QDir::cleanPath(top) == QDir::cleanPath(workspaceRoot())))
        return paths;
    QStringList out;
    out.reserve(paths.size());
    // With top level /r and workspace /r/sub, the status path "sub/a.txt" becomes "/r/sub/a.txt".
    // Left relative, git would look for /r/sub/sub/a.txt.
    const QDir dir(top);
    for (const QString &path : paths)
        out.append(dir.filePath(path));
    return out;
}

void GitService::stage(const QStringList &paths, Completion done)
{
    // An empty list is answered to the caller's completion alone, without a general report.
    if (paths.isEmpty()) {
        if (done)
            done(false, tr("No paths to stage."));
        return;
    }
    if (anyNul(paths)) {
        report(false, note(QT_TR_NOOP("A path holds a NUL character.")), done);
        return;
    }
    if (const QString bad = undecodedPath(paths); !bad.isEmpty()) {
        report(false, undecodedMessage(bad), done);
        return;
    }
    // The "--" ends the options, so a file named "-n" is staged rather than obeyed.
    Job job = makeJob(literalPaths(QStringList{QStringLiteral("add"), QStringLiteral("--")}
                                   + repositoryPaths(paths, false)),
                      note(QT_TR_N_NOOP("Staged %n file(s)."), {}, int(paths.size())));
    job.onReported = std::move(done);
    enqueue(std::move(job));
}

void GitService::stageAll(Completion done)
{
    // Without a path, add -A covers the whole work tree, including new and deleted files.
    Job job = makeJob({QStringLiteral("add"), QStringLiteral("-A")}, note(QT_TR_NOOP("Staged all changes.")));
    job.onReported = std::move(done);
    enqueue(std::move(job));
}

void GitService::unstage(const QStringList &paths)
{
    if (paths.isEmpty())
        return;
    if (anyNul(paths)) {
        report(false, note(QT_TR_NOOP("A path holds a NUL character.")), {});
        return;
    }
    if (const QString bad = undecodedPath(paths); !bad.isEmpty()) {
        report(false, undecodedMessage(bad), {});
        return;
    }
    // restore --staged resets the index entry from HEAD and leaves the file in the work tree
    // alone.
    enqueue(makeJob(literalPaths(QStringList{QStringLiteral("restore"), QStringLiteral("--staged"),
                                             QStringLiteral("--")}
                                 + repositoryPaths(paths, false)),
                    note(QT_TR_N_NOOP("Unstaged %n file(s)."), {}, int(paths.size()))));
}

void GitService::unstageAll()
{
    enqueue(makeJob({QStringLiteral("restore"), QStringLiteral("--staged"), QStringLiteral(".")},
                    note(QT_TR_NOOP("Unstaged all files."))));
}

// Splits the paths into tracked files, which are restored from the index, and untracked ones,
// which are deleted. The deletion runs first and the restore is queued only after it succeeds, so
// a failed deletion leaves the edits in tracked files untouched.
void GitService::discard(const QStringList &paths)
{
    if (paths.isEmpty() || !workspaceOpen())
        return;
    if (anyNul(paths)) {
        report(false, note(QT_TR_NOOP("A path holds a NUL character.")), {});
        return;
    }
    if (const QString bad = undecodedPath(paths); !bad.isEmpty()) {
        report(false, undecodedMessage(bad), {});
        return;
    }
    const GitSnapshot s = snapshot();
    QStringList untracked;
    QStringList tracked;
    for (const QString &path : paths) {
        // The snapshot decides: a path that is not in its untracked list is treated as tracked and
        // goes to restore.
        const bool listed = std::any_of(s.untracked.cbegin(), s.untracked.cend(),
                                        [&](const GitFileEntry &e) { return e.path == path; });
        (listed ? untracked : tracked).append(path);
    }
    // The count covers both groups and is reported once, by the last step: two tracked and three
    // untracked files give one report of five.
    const GitNote summary = note(QT_TR_N_NOOP("Discarded %n file(s)."), {}, int(paths.size()));
    // Stays without arguments when no tracked file was chosen; the clean callback tests for that.
    Job restore;
    if (!tracked.isEmpty()) {
        restore = makeJob(literalPaths(QStringList{QStringLiteral("restore"), QStringLiteral("--worktree"),
                                                   QStringLiteral("--")}
                                       + repositoryPaths(tracked, false)),
                          summary);
    }
    if (untracked.isEmpty()) {
        enqueue(std::move(restore));
        return;
    }
    // Untracked files go through git, not the local disk: the workspace may
    // live on a remote host, and git spares ignored files and nested
    // repositories (agent worktrees) where a recursive delete would not.
    Job clean = makeJob(literalPaths(QStringList{QStringLiteral("clean"), QStringLiteral("-f"), QStringLiteral("-d"),
                                                 QStringLiteral("--")}
                                     + repositoryPaths(untracked, true)),
                        summary);
    // When a restore follows, it does the refresh, so the status is not read twice.
    clean.refreshAfter = tracked.isEmpty();
    // The restore job is captured by value, since this callback runs after discard has returned.
    clean.onFinished = [this, restore, summary, untracked](bool ok, const QString &out, const QString &err) {
        if (!ok) {
            report(false, failureDetail(out, err, QT_TR_NOOP("Could not remove untracked files.")), {});
            // A failed clean may already have deleted some files, so the snapshot has to be read
            // again.
            m_refreshPending = true;
            return;
        }
        if (!cleanRemovedAny(out)) {
            report(false,
                   note(QT_TR_NOOP("Nothing was removed: git found no untracked file to delete at %1."),
                        {untracked.join(QStringLiteral(", "))}),
                   {});
            m_refreshPending = true;
            return;
        }
        // A job with its own callback gets no standard report, so the callback makes it when clean
        // was the last step.
        if (restore.args.isEmpty())
            reportStandard(true, QString(), summary, out, err, {});
        else
            enqueue(restore);
    };
    enqueue(std::move(clean));
}

// True means the commit was refused and `done` has already been told, so the caller must stop
// without reporting again.
bool GitService::refuseCommit(const GitSnapshot &s, const Completion &done)
{
    if (!s.conflicts.isEmpty()) {
        report(false, note(QT_TR_NOOP("Resolve merge conflicts before committing.")), done);
        return true;
    }
    if (s.staged.isEmpty() && s.unstaged.isEmpty() && s.untracked.isEmpty()) {
        report(false, note(QT_TR_NOOP("There are no changes to commit.")), done);
        return true;
    }
    return false;
}

void GitService::commit(const QString &message, Completion done)
{
    const GitSnapshot s = snapshot();
    // With two files staged and three not, only the two are committed. With nothing staged,
    // everything is staged first.
    if (!refuseCommit(s, done))
        enqueueCommit(message, s.staged.isEmpty(), false, false, std::move(done));
}

void GitService::commitAll(const QString &message, Completion done)
{
    if (!refuseCommit(snapshot(), done))
        enqueueCommit(message, true, false, false, std::move(done));
}

void GitService::commitAndPush(const QString &message)
{
    const GitSnapshot s = snapshot();
    if (s.staged.isEmpty() && s.unstaged.isEmpty() && s.untracked.isEmpty()) {
        report(false, note(QT_TR_NOOP("There are no changes to commit.")), {});
        return;
    }
    if (!s.conflicts.isEmpty()) {
        report(false, note(QT_TR_NOOP("Resolve merge conflicts before committing.")), {});
        return;
    }
    enqueueCommit(message, s.staged.isEmpty(), true, false);
}

void GitService::amend(const QString &message)
{
    const GitSnapshot s = snapshot();
    // Both lists being empty is taken to mean that the branch has no commit yet.
    if (s.outgoing.isEmpty() && s.recent.isEmpty()) {
        report(false, note(QT_TR_NOOP("There is no commit to amend.")), {});
        return;
    }
    // Any unstaged or untracked change is staged into the amended commit, even when other files
    // are staged already; commit() stages everything only when nothing is staged.
    enqueueCommit(message, !s.unstaged.isEmpty() || !s.untracked.isEmpty(), false, true);
}

void GitService::enqueueCommit(const QString &message, bool stageFirst, bool pushAfter, bool amend, Completion done)
{
    const QString m = message.trimmed();
    if (m.isEmpty()) {
        report(false, note(QT_TR_NOOP("Enter a commit message.")), done);
        return;
    }
    // What is in the index is committed as it stands, in a single job.
    if (!stageFirst) {
        enqueue(commitJob(m, pushAfter, amend, std::move(done)));
        return;
    }
    // Neither refreshes nor reports success, because the commit that follows does both.
    Job staging = makeJob({QStringLiteral("add"), QStringLiteral("-A")}, GitNote(), false);
    // `done` is copied into the callback, so a failed staging and a later commit can each reach
    // it; only one of them runs.
    staging.onFinished = [this, m, pushAfter, amend, done](bool ok, const QString &out, const QString &err) {
        if (!ok) {
            report(false, failureDetail(out, err, QT_TR_NOOP("Could not stage changes.")), done);
            m_refreshPending = true;
            return;
        }
        enqueue(commitJob(m, pushAfter, amend, done));
    };
    enqueue(std::move(staging));
}

GitService::Job GitService::commitJob(const QString &message, bool pushAfter, bool amend, Completion done)
{
    QStringList args{QStringLiteral("commit")};
    if (amend)
        args << QStringLiteral("--amend");
    args << QStringLiteral("-m") << commitText(message);
    // Built without a refresh: the plain commit turns it on below, and with a push to follow the
    // push job brings it.
    Job job = makeJob(args, GitNote(), false, 60000);
    job.onReported = std::move(done);
    if (!pushAfter) {
        job.refreshAfter = true;
        job.successNote = amend ? note(QT_TR_NOOP("Amended last commit.")) : note(QT_TR_NOOP("Committed."));
        return job;
    }
    // `done` was moved into job.onReported above, so it is read back from there; capturing the
    // parameter itself would capture a moved-from function.
    job.onFinished = [this, done = job.onReported](bool ok, const QString &out, const QString &err) {
        if (!ok) {
            report(false, failureDetail(out, err, QT_TR_NOOP("Commit failed.")), done);
            m_refreshPending = true;
            return;
        }
        // The completion hears about the commit here. The push that follows is reported separately
        // and does not call it.
        report(true, note(QT_TR_NOOP("Committed.")), done);
        // The snapshot may predate the commit, but committing does not change a branch's upstream.
        // Without one, a plain push would have no set target, so the branch is published instead.
        if (!snapshot().upstream.trimmed().isEmpty())
            push();
        else
            publishBranch();
    };
    return job;
}

void GitService::undoLastCommit()
{
    // A soft reset moves only the branch and keeps the index and the files. It fails on a
    // repository's first commit, where HEAD~1 does not exist.
    enqueue(makeJob({QStringLiteral("reset"), QStringLiteral("--soft"), QStringLiteral("HEAD~1")},
                    note(QT_TR_NOOP("Undid last commit. Changes are still in the index."))));
}

void GitService::pull()
{
    // With --ff-only a diverged branch makes the pull fail instead of creating a merge commit.
    Job job = makeJob({QStringLiteral("pull"), QStringLiteral("--ff-only")}, note(QT_TR_NOOP("Pull completed.")), true, 120000);
    job.interactive = true;
    enqueue(std::move(job));
}

void GitService::push(Completion done)
{
    Job job = makeJob({QStringLiteral("push")}, note(QT_TR_NOOP("Push completed.")), true, 120000);
    job.interactive = true;
    job.onReported = std::move(done);
    enqueue(std::move(job));
}

void GitService::publishBranch()
{
    const QString remote = snapshot().remote.isEmpty() ? QStringLiteral("origin") : snapshot().remote;
    // Pushing HEAD with -u creates a remote branch of the current branch's name and records it as
    // upstream, so later plain pushes and pulls have a target.
    Job job = makeJob({QStringLiteral("push"), QStringLiteral("-u"), remote, QStringLiteral("HEAD")},
                      note(QT_TR_NOOP("Published branch to %1."), {remote}), true, 120000);
    job.interactive = true;
    enqueue(std::move(job));
}

void GitService::syncRemote()
{
    // A branch without an upstream has nothing to pull from, so syncing means publishing it.
    if (snapshot().upstream.trimmed().isEmpty()) {
        publishBranch();
        return;
    }
    // The pull has no success note and no refresh of its own; the push queued after it ends the
    // sync with both.
    Job pullJob = makeJob({QStringLiteral("pull"), QStringLiteral("--ff-only")}, GitNote(), false, 120000);
    pullJob.interactive = true;
    pullJob.onFinished = [this](bool ok, const QString &out, const QString &err) {
        if (!ok) {
            report(false, failureDetail(out, err, QT_TR_NOOP("Sync pull failed.")), {});
            m_refreshPending = true;
            return;
        }
        Job pushJob = makeJob({QStringLiteral("push")}, note(QT_TR_NOOP("Synced with remote.")), true, 120000);
        pushJob.interactive = true;
        enqueue(std::move(pushJob));
    };
    enqueue(std::move(pullJob));
}

void GitService::fetch()
{
    // Covers every remote, and --prune drops remote-tracking branches whose originals are gone.
    Job job = makeJob({QStringLiteral("fetch"), QStringLiteral("--prune"), QStringLiteral("--all")},
                      note(QT_TR_NOOP("Fetch completed.")), true, 120000);
    job.interactive = true;
    enqueue(std::move(job));
}

void GitService::fetchSilent()
{
    // Without --all only the default remote is fetched. The job is not marked interactive, unlike
    // fetch().
    Job job = makeJob({QStringLiteral("fetch"), QStringLiteral("--prune")}, GitNote(), true, 120000);
    job.quiet = true;
    enqueue(std::move(job));
}

QString GitService::localNameFromRemoteBranch(const QString &name)
{
    const qsizetype slash = name.indexOf(QLatin1Char('/'));
    // "origin/feature/x" gives "feature/x", because only the first slash counts. A name with no
    // slash, or with nothing behind it such as "origin/", comes back unchanged.
    if (slash < 0 || slash + 1 >= name.size())
        return name;
    return name.mid(slash + 1);
}

void GitService::checkout(const QString &branch)
{
    const QString name = branch.trimmed();
    if (name.isEmpty())
        return;
    if (looksLikeOption(name)) {
        report(false, note(QT_TR_NOOP("%1 is not a valid branch name."), {name}), {});
        return;
    }
    if (!name.contains(QLatin1Char('/'))) {
        enqueue(makeJob(checkoutArgs({name}), note(QT_TR_NOOP("Checked out %1."), {name})));
        return;
    }
    const QString local = localNameFromRemoteBranch(name);
    // An existing local branch is switched to directly, since checkout --track would fail on a
    // name already taken.
    if (snapshot().localBranches.contains(local)) {
        enqueue(makeJob(checkoutArgs({local}), note(QT_TR_NOOP("Checked out %1."), {local})));
        return;
    }
    // --track creates the local branch and sets its upstream: "origin/dev" gives a local "dev".
    enqueue(makeJob(checkoutArgs({QStringLiteral("--track"), name}),
                    note(QT_TR_NOOP("Checked out %1 from remote."), {local})));
}

void GitService::createBranch(const QString &name, bool checkOut)
{
    QString n = name.trimmed();
    if (n.isEmpty()) {
        report(false, note(QT_TR_NOOP("Enter a branch name.")), {});
        return;
    }
    if (looksLikeOption(n)) {
        report(false, note(QT_TR_NOOP("%1 is not a valid branch name."), {n}), {});
        return;
    }
    if (const AppSettings *settings = PrefRuntime::settings()) {
        const QString prefix = settings->stringPref(QStringLiteral("branch_prefix")).trimmed();
        // With the prefix "me/", "fix" becomes "me/fix", while "me/fix" is not prefixed twice and
        // a full "refs/" name is left alone.
        if (!prefix.isEmpty() && !n.startsWith(prefix) && !n.startsWith(QLatin1String("refs/")))
            n = prefix + n;
    }
    // Both jobs are queued at once; the first skips its refresh when the checkout will do it.
    enqueue(makeJob({QStringLiteral("branch"), n}, note(QT_TR_NOOP("Created branch %1."), {n}), !checkOut));
    if (checkOut)
        enqueue(makeJob(checkoutArgs({n}), note(QT_TR_NOOP("Checked out %1."), {n})));
}

void GitService::initRepository()
{
    // The new repository may use another object format than the one remembered.
    forgetObjectFormat();
    const GitNote success = note(QT_TR_NOOP("Initialized empty Git repository."));
    Job job = makeJob({QStringLiteral("init")}, success);
    // Having a callback replaces the standard report, so it is made here before the ignore file is
    // seeded; a failed init seeds nothing.
    job.onFinished = [this, success](bool ok, const QString &out, const QString &err) {
        reportStandard(ok, QString(), success, out, err, {});
        if (ok)
            seedIgnoreAfterInit();
    };
    enqueue(std::move(job));
}

void GitService::seedIgnoreAfterInit()
{
    (void)ensureVorlexCacheGitignore();
}

void GitService::stashPush()
{
    // -u stashes untracked files as well, which git would otherwise leave in place.
    enqueue(makeJob({QStringLiteral("stash"), QStringLiteral("push"), QStringLiteral("-u")},
                    note(QT_TR_NOOP("Stashed working tree."))));
}

void GitService::stashPop()
{
    // git drops the stash only when it applies without conflicts; otherwise the entry stays in the
    // list.
    enqueue(makeJob({QStringLiteral("stash"), QStringLiteral("pop")}, note(QT_TR_NOOP("Applied latest stash."))));
}

void GitService::requestDiff(const QString &path, GitDiffKind kind, Callback callback)
{
    // Bad input is answered at once, before this method returns; a real diff reaches the callback
    // later, when its job ends. Callers must cope with both.
    if (path.trimmed().isEmpty()) {
        if (callback)
            callback(false, QString(), tr("Missing path."));
        return;
    }
    if (anyNul({path})) {
        if (callback)
            callback(false, QString(), tr("A path holds a NUL character."));
        return;
    }
    if (!gitPathActionable(path)) {
        if (callback)
            callback(false, QString(), noteText(undecodedMessage(path)));
        return;
    }
    // --no-color and --no-ext-diff keep the user's configuration from colouring the text or
    // replacing it with another program's output.
    QStringList args{QStringLiteral("diff"), QStringLiteral("--no-color"), QStringLiteral("--no-ext-diff")};
    if (kind == GitDiffKind::Staged)
        args << QStringLiteral("--cached");
    args << QStringLiteral("--") << repositoryPaths({path}, false);
    Job job = makeJob(literalPaths(args), GitNote(), false, 20000);
    job.onFinished = std::move(callback);
    enqueue(std::move(job));
}

// Asks two questions in turn: the object format, then core.fileMode. The format comes from the
// cache, from an ask already in flight, or from a new run; askMode then continues with whichever
// name it was given.
void GitService::requestNewFileRule(std::function<void(const QString &format, bool fileMode)> done)
{
    QPointer<GitService> self(this);
    const auto askMode = [self, done](const QString &name) {
        // The service may be gone by the time the format arrives. The caller is still answered,
        // with git's default of keeping the bit.
        if (!self) {
            done(name, true);
            return;
        }
        Job mode = makeJob({QStringLiteral("config"), QStringLiteral("--bool"), QStringLiteral("--get"),
                            QStringLiteral("core.filemode")},
                           GitNote(), false, 20000);
        mode.quiet = true;
        // Unset (git exits 1) is git's default: the bit is kept.
        mode.onFinished = [done, name](bool, const QString &value, const QString &) {
            // Anything but "false" counts as true, including the empty output of an unset key.
            done(name, value.trimmed() != QLatin1String("false"));
        };
        self->enqueue(std::move(mode));
    };
    const QString root = workspaceRoot();
    if (!m_objectFormat.isEmpty() && m_objectFormatRoot == root) {
        askMode(m_objectFormat);
        return;
    }
    if (m_objectFormatAsk && m_objectFormatRoot == root) {
        m_objectFormatAsk->append(askMode);
        return;
    }
    // The list is shared by the member, through which later requests join, and the callback that
    // answers them. Its address also identifies the ask: a reset or replaced member shows that the
    // result is stale.
    auto waiting = std::make_shared<QList<std::function<void(const QString &)>>>();
    waiting->append(askMode);
    m_objectFormatAsk = waiting;
    m_objectFormatRoot = root;
    Job format = makeJob({QStringLiteral("rev-parse"), QStringLiteral("--show-object-format")}, GitNote(), false,
                         20000);
    format.quiet = true;
    format.onFinished = [self, waiting, root](bool ok, const QString &out, const QString &) {
        const QString name = ok ? out.trimmed() : QString();
        // Kept only while nothing made it stale since the ask began.
        if (self && self->m_objectFormatAsk == waiting) {
            self->m_objectFormatAsk.reset();
            // A failed or empty answer is not remembered, so the next request asks again.
            if (!name.isEmpty() && self->workspaceRoot() == root) {
                self->m_objectFormat = name;
                self->m_objectFormatRoot = root;
            }
        }
        // Everyone waiting is answered, even when the result was too stale to keep. The member no
        // longer points to this list, so a callback that asks again cannot extend it during the
        // loop.
        for (const auto &done : *waiting)
            done(name);
    };
    enqueue(std::move(format));
}

void GitService::forgetObjectFormat()
{
    m_objectFormat.clear();
    // A run in flight still answers those waiting on it, but its result will not be cached.
    m_objectFormatAsk.reset();
}

namespace {

// One round of git's own uniqueness test: each id's prefix of its length
// looked up; a prefix that names another object (or several) grows by one.
void abbreviationRound(QPointer<GitService> self, QStringList ids, QList<int> lengths, QList<int> open,
                       std::function<void(const QStringList &)> done)
{
    const auto finish = [&ids, &lengths, &done] {
        QStringList out;
        for (qsizetype i = 0; i < ids.size(); ++i)
            out << ids.at(i).left(lengths.at(i));
        done(out);
    };
    // The rounds end when no prefix is in doubt. If the service is gone, the lengths reached so
    // far are used.
    if (open.isEmpty() || !self) {
        finish();
        return;
    }
    QString lines;
    // cat-file answers one line for each input line and in the same order, which is how answers
    // are matched to ids below.
    for (int i : std::as_const(open))
        lines += ids.at(i).left(lengths.at(i)) + QLatin1Char('\n');
    GitService::Job job = makeJob({QStringLiteral("cat-file"), QStringLiteral("--batch-check")}, GitNote(), false,
                                  20000);
    job.quiet = true;
    job.stdinText = lines;
    job.onFinished = [self, ids, lengths, open, done](bool ok, const QString &out, const QString &) mutable {
        const QStringList answers = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QList<int> again;
        // A failed run or a mismatched number of answers leaves `again` empty, so the next call
        // finishes with the present lengths.
        if (ok && answers.size() == open.size()) {
            for (qsizetype k = 0; k < open.size(); ++k) {
                const int i = open.at(k);
                // An answer is either an object's full id, type and size, or the given prefix
                // followed by a word such as "missing" or "ambiguous".
                const QString found = answers.at(k).section(QLatin1Char(' '), 0, 0);
                const QString verdict = answers.at(k).section(QLatin1Char(' '), 1, 1);
                // "missing" means that no stored object has this prefix, so it is free. If seven
                // characters come back "ambiguous", eight are tried in the next round.
                const bool unique = verdict == QLatin1String("missing") || found == ids.at(i);
                // Growth stops at the full id, which also guarantees that the rounds end.
                if (!unique && lengths.at(i) < ids.at(i).size()) {
                    ++lengths[i];
                    again << i;
                }
            }
        }
        abbreviationRound(self, ids, lengths, again, done);
    };
    self->enqueue(std::move(job));
}

} // namespace

void GitService::requestAbbreviations(const QStringList &ids, std::function<void(const QStringList &)> done)
{
    // The null id must be as long as the real ones: 40 digits by default, or 64 when the ids are
    // SHA-256.
    const qsizetype width = ids.isEmpty() ? 40 : ids.first().size();
    const QString null(width, QLatin1Char('0'));
    // git's own abbreviation of the null id is its length for this
    // repository (core.abbrev, or the one it takes from the object count).
    Job base = makeJob({QStringLiteral("rev-parse"), QStringLiteral("--short"), null}, GitNote(), false, 20000);
    base.quiet = true;
    QPointer<GitService> self(this);
    base.onFinished = [self, ids, null, done](bool ok, const QString &out, const QString &) {
        const QString shortNull = out.trimmed();
        // git never abbreviates below four digits, and the answer must consist of the null id's
        // zeros. Anything else is reported as an empty list.
        if (!ok || shortNull.size() < 4 || !null.startsWith(shortNull)) {
            done(QStringList());
            return;
        }
        QList<int> lengths;
        QList<int> open;
        for (qsizetype i = 0; i < ids.size(); ++i) {
            // Every id starts at the repository's length, or at its own if that is shorter, and is
            // checked in the first round.
            lengths << int(qMin<qsizetype>(shortNull.size(), ids.at(i).size()));
            open << int(i);
        }
        // The short null id goes in front, so two ids give three names.
        abbreviationRound(self, ids, lengths, open, [shortNull, done](const QStringList &names) {
            done(QStringList{shortNull} + names);
        });
    };
    enqueue(std::move(base));
}

void GitService::requestCommitShow(const QString &commit, Callback callback)
{
    if (commit.trimmed().isEmpty()) {
        if (callback)
            callback(false, QString(), tr("Missing commit."));
        return;
    }
    if (looksLikeOption(commit.trimmed())) {
        if (callback)
            callback(false, QString(), tr("%1 is not a valid commit.").arg(commit.trimmed()));
        return;
    }
    // --stat lists the changed files with their line counts in place of the full patch; "fuller"
    // shows both author and committer with their dates.
    Job job = makeJob({QStringLiteral("show"), QStringLiteral("--stat"), QStringLiteral("--format=fuller"), commit},
                      GitNote(), false, 20000);
    job.onFinished = std::move(callback);
    enqueue(std::move(job));
}

void GitService::ignorePath(const QString &entry)
{
    const QString e = entry.trimmed();
    if (!workspaceOpen() || e.isEmpty())
        return;
    // One entry is one line; a line break would slip in further patterns.
    if (e.contains(QLatin1Char('\n')) || e.contains(QLatin1Char('\r')) || e.contains(QChar(0))) {
        report(false, note(QT_TR_NOOP("An ignore entry must be a single line.")), {});
        return;
    }
    IFileBackend *backend = m_workspace->fileBackend();
    if (!backend) {
        report(false, note(QT_TR_NOOP("Could not write .gitignore.")), {});
        return;
    }
    // Through the workspace's backend: the root may be on a remote host.
    const QString file = fileBackendJoin(workspaceRoot(), QStringLiteral(".gitignore"));
    QByteArray existing;
    // A missing file is treated as an empty one and is created by the write below.
    if (backend->stat(file).exists) {
        const FileIoResult read = backend->read(file, 0, -1);
        if (!read.ok) {
            // Writing now would replace what we could not read.
            report(false, note(QT_TR_NOOP("Could not write .gitignore."), {}, -1, read.message), {});
            return;
        }
        existing = read.data;
    }
    const QStringList lines = QString::fromUtf8(existing).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        // Trimming lets entries match in files with CRLF line ends. The comparison is otherwise
        // literal: "build" and "build/" are different entries.
        if (line.trimmed() == e) {
            report(true, note(QT_TR_NOOP("%1 is already ignored."), {e}), {});
            return;
        }
    }
    // The original bytes are kept and extended; only the comparison above used decoded text, so
    // content that is not UTF-8 survives.
    QByteArray updated = existing;
    // Without this, adding "b" to a file ending in "a" would produce the single pattern "ab".
    if (!updated.isEmpty() && !updated.endsWith('\n'))
        updated.append('\n');
    updated.append(e.toUtf8());
    updated.append('\n');
    // Truncate replaces the whole file, so `updated` has to hold the old content as well as the
    // new entry.
    const FileIoResult written = backend->write(file, updated, IFileBackend::WriteMode::Truncate);
    if (!written.ok) {
        report(false, note(QT_TR_NOOP("Could not write .gitignore."), {}, -1, written.message), {});
        return;
    }
    report(true, note(QT_TR_NOOP("Added %1 to .gitignore."), {e}), {});
    // No git job ran that would refresh afterwards, so the refresh is asked for directly.
    refresh();
}
