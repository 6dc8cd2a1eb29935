#pragma once

#include "core/git/gitsnapshot.h"

#include <QAtomicInteger>
#include <QFuture>
#include <QFileSystemWatcher>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThreadPool>
#include <QTimer>

#include <functional>
#include <memory>

class EventBus;
class IFileBackend;
class WorkspaceService;
struct BusEvent;

struct GitRunResult {
    bool ok = false;
    qint32 exitCode = -1;
    QString stdoutText;
    QString stderrText;
};

enum class GitDiffKind { WorkingTree = 0, Staged = 1 };

// What a network operation that git refused for want of credentials asks of
// the user.
struct GitAuthRequest {
    qint32 kind = 2; // 0 https, 1 ssh, 2 not classified
    QString remoteUrl;
    QString protocol;
    QString host;
    QString message;
    QString username;
    // The remote URL's port, -1 when it names none: git's credential helper
    // keys stored credentials by host and port.
    qint32 port = -1;
};
Q_DECLARE_METATYPE(GitAuthRequest)

// What an operation's report says, kept apart from its words so a view can
// word it again after a switch of language: `source` is the untranslated
// text in the GitService context (its code), `facts` fill its %1.., `count`
// its %n, and `detail` is git's own output, shown as it came.
struct GitNote {
    QByteArray source;
    QStringList facts;
    qint32 count = -1;
    QString detail;
};
Q_DECLARE_METATYPE(GitNote)

// A path as handed to a child in its environment: on Windows its short
// (8.3) form, else (or when there is none) with native separators.
[[nodiscard]] QString shortNativePath(const QString &path);

// Runs git for the open workspace, one process at a time through a queue,
// and keeps a self-refreshing snapshot of the repository. Lives on the GUI
// thread; runSync, runExact, refreshBlocking and the snapshot readers are
// the entry points for other threads.
class GitService final : public QObject {
    Q_OBJECT
public:
    // Called once with the (ok, summary) that operationFinished reports.
    using Completion = std::function<void(bool ok, const QString &summary)>;
    using Callback = std::function<void(bool ok, const QString &out, const QString &err)>;

    struct Job {
        QStringList args;
        qint32 timeoutMs = 30000;
        Callback onFinished;
        bool refreshAfter = false;
        QString successMessage;
        // The success report as a code; used when successMessage is empty.
        GitNote successNote;
        bool isRefreshStep = false;
        bool interactive = false;
        bool quiet = false;
        QString stdinText;
        // Told the standard report; travels with the job, also while it is
        // parked for credentials.
        Completion onReported;
    };

    enum class RefreshStep {
        None = 0,
        Status = 1,
        Branches = 2,
        Incoming = 3,
        Outgoing = 4,
        Recent = 5,
        RemoteUrl = 6,
        // Runs first: learns the repository's top level.
        TopLevel = 7,
    };

    GitService(WorkspaceService *workspace, EventBus *bus, QObject *parent = nullptr);
    ~GitService() override;

    // Runner.
    void enqueue(Job job);
    [[nodiscard]] GitRunResult runSync(const QStringList &args, int timeoutMs);
    [[nodiscard]] GitRunResult runExact(const QStringList &args, const QString &stdinText, int timeoutMs);
    [[nodiscard]] static QStringList quotedGitBaseArgs();
    [[nodiscard]] QProcessEnvironment gitEnvironment(bool interactive) const;
    // The same over a given environment: `askpass` is the prompt program of
    // an interactive run; `display` fills an empty DISPLAY, nothing when
    // empty (Windows has no X display to name).
    [[nodiscard]] static QProcessEnvironment gitEnvironmentFrom(QProcessEnvironment env, bool interactive,
                                                                const QString &askpass, const QString &display);
    [[nodiscard]] static QString askpassProgram();
    [[nodiscard]] static QString gitArgsLine(const QStringList &args);
    [[nodiscard]] static QString gitVerb(const QStringList &args);
    [[nodiscard]] static bool gitArgsAreSafe(const QStringList &args);
    [[nodiscard]] static bool gitArgsAreReadOnly(const QStringList &args);
    // Why runExact would not run these arguments in the open workspace, or
    // empty: the safety check above plus every file and path they name.
    [[nodiscard]] QString gitArgsRefusal(const QStringList &args, const QString &stdinText) const;
    void logGitCommand(const QStringList &args) const;
    void logGitResult(bool ok, const QString &out, const QString &err, bool quiet) const;
    [[nodiscard]] bool isBusy() const { return m_busy; }
    // A note worded in the language in use.
    [[nodiscard]] static QString noteText(const GitNote &note);

    // Remote host endpoint.
    void setRemoteEndpoint(const QString &host, quint16 port, const QString &token);
    void clearRemoteEndpoint();
    [[nodiscard]] bool hasRemoteEndpoint() const;
    [[nodiscard]] GitRunResult runRemote(const QStringList &args, const QString &stdinText, int timeoutMs) const;

    // Snapshot: any thread.
    [[nodiscard]] GitSnapshot snapshot() const;
    [[nodiscard]] bool isRepo() const;
    [[nodiscard]] QJsonObject snapshotJson() const;
    // The repository of the folder the calling thread works in, read now on
    // that thread: a host's client's folder has no snapshot kept for it.
    [[nodiscard]] GitSnapshot readSnapshot(int timeoutMs);
    void storeSnapshot(GitSnapshot s);
    void parseStatus(const QByteArray &output, GitSnapshot &s) const;
    void parseBranchHeader(const QString &line, GitSnapshot &s) const;
    void parseBranchList(const QString &output, GitSnapshot &s) const;
    [[nodiscard]] QList<GitCommitInfo> parseCommitLog(const QString &output) const;

    // Refresh and watching.
    void refresh();
    void refreshDebounced(int ms);
    // How long an opened workspace settles before it is watched and first
    // refreshed; tests that open hundreds of workspaces shorten it.
    void setOpenSettleForTesting(int ms) { m_openSettleMs = ms; }
    bool refreshBlocking(int timeoutMs);
    [[nodiscard]] QStringList gitWatchTargets() const;
    void watchGitDir();
    void rewatchDroppedGitPaths();
    void unwatchAll();
    void maybeAutoFetch();
    [[nodiscard]] static QString remoteNameFromUpstream(const QString &upstream);

    // Operations: service thread.
    void stage(const QStringList &paths, Completion done = {});
    void stageAll(Completion done = {});
    void unstage(const QStringList &paths);
    void unstageAll();
    void discard(const QStringList &paths);
    void commit(const QString &message, Completion done = {});
    void commitAll(const QString &message, Completion done = {});
    void commitAndPush(const QString &message);
    void amend(const QString &message);
    void undoLastCommit();
    void pull();
    void push(Completion done = {});
    void publishBranch();
    void syncRemote();
    void fetch();
    void fetchSilent();
    void checkout(const QString &branch);
    void createBranch(const QString &name, bool checkOut);
    [[nodiscard]] static QString localNameFromRemoteBranch(const QString &name);
    void initRepository();
    void stashPush();
    void stashPop();
    void requestDiff(const QString &path, GitDiffKind kind, Callback callback);
    // What a new file's "new file mode" and "index" lines depend on: the
    // repository's object format ("sha1", "sha256"; empty when git could not
    // tell, asked once per repository) and whether it keeps the executable
    // bit (core.fileMode, asked each time).
    void requestNewFileRule(std::function<void(const QString &format, bool fileMode)> done);
    // The ids as git diff abbreviates them here (core.abbrev, else git's
    // length for the object count, longer while another object shares the
    // prefix), the null id first; empty when git could not tell.
    void requestAbbreviations(const QStringList &ids, std::function<void(const QStringList &)> done);
    void requestCommitShow(const QString &commit, Callback callback);
    void ignorePath(const QString &entry);

    // Credentials: service thread.
    [[nodiscard]] bool isAuthFailure(const QString &a, const QString &b) const;
    [[nodiscard]] GitAuthRequest makeAuthRequest(const QString &output) const;
    void submitCredentials(const QString &username, const QString &password, bool remember);
    void cancelAuthentication();
    void enqueueCredentialApprove(const QString &username, const QString &password);
    [[nodiscard]] bool isAuthPending() const { return m_authPending; }

    // Agent worktrees and housekeeping.
    // Blocking, any thread: an isolated worktree under .vorlex/worktrees/.
    [[nodiscard]] GitRunResult createIsolatedWorktreeBlocking(const QString &name, QString *path = nullptr);
    void createWorktree(const QString &path, const QString &branch);
    [[nodiscard]] int worktreeCountBlocking();
    void pruneWorktreesIfDue();
    // Adds the cache folders to the root's .gitignore on the work pool; `done`
    // gets the outcome on this thread.
    void ensureVorlexCacheGitignore(std::function<void(bool ok, const QString &error)> done = {});
    // Any thread: whether the path is an isolated worktree the git service
    // made (or found again) while this program runs.
    [[nodiscard]] static bool isAgentWorktree(const QString &path);
    [[nodiscard]] static QString sanitizeWorktreeName(const QString &name);

signals:
    void busyChanged(bool busy);
    void operationFinished(bool ok, const QString &summary);
    // The same report as a code, emitted just before operationFinished.
    void operationNoted(bool ok, const GitNote &note);
    void snapshotChanged(const GitSnapshot &snapshot);
    void authenticationRequired(const GitAuthRequest &request);

private:
    // Keeps the repository's own configuration from naming the programs
    // this run of git starts; a refusal when the run must not start.
    // Any thread.
    [[nodiscard]] static QString isolate(const QString &root, QStringList *args, QProcessEnvironment *env,
                                         int timeoutMs);
    void startNext();
    void finishJob(bool ok, const QString &out, const QString &err);
    void startGitJob(const QStringList &args, const QString &stdinText, int timeoutMs, bool interactive);
    void setBusy(bool busy);
    void onProcessFinished(int exitCode, QProcess::ExitStatus status);
    void onProcessError(QProcess::ProcessError error);
    [[nodiscard]] bool parkForCredentials(const Job &job, const QString &out, const QString &err);
    void report(bool ok, const QString &summary, const Completion &done);
    void report(bool ok, const GitNote &note, const Completion &done);
    // The report of a job without a callback: successMessage as given, else
    // successNote.
    void reportStandard(bool ok, const QString &successMessage, const GitNote &successNote, const QString &out,
                        const QString &err, const Completion &done);
    [[nodiscard]] QString workspaceRoot() const;
    [[nodiscard]] bool workspaceOpen() const;

    void beginRefresh();
    // The object format is asked again at the next new file's diff.
    void forgetObjectFormat();
    void runRefreshStep(RefreshStep step);
    void handleRefreshOutput(bool ok, const QString &out, const QString &err);
    void failRefresh(const QString &err);
    void finishRefresh();
    void publishRefresh(const GitSnapshot &s);
    void onWorkspaceChanged();
    void onBusEvent(const BusEvent &event);
    void onAutoFetchTick();

    [[nodiscard]] bool refuseCommit(const GitSnapshot &s, const Completion &done);
    void enqueueCommit(const QString &message, bool stageFirst, bool pushAfter, bool amend, Completion done = {});
    [[nodiscard]] Job commitJob(const QString &message, bool pushAfter, bool amend, Completion done);
    [[nodiscard]] QStringList repositoryPaths(const QStringList &paths, bool always) const;
    void seedIgnoreAfterInit();
    // Blocking, any thread: empty when the worktree limits allow one more.
    // The caller keeps `backend` alive for the call.
    [[nodiscard]] QString worktreeLimitError(IFileBackend *backend, const QString &root);
    [[nodiscard]] bool workspaceIsRemote() const;

    WorkspaceService *const m_workspace;
    EventBus *const m_bus;
    QProcess m_process;
    QTimer m_jobTimer;
    QTimer m_refreshDebounce;
    QTimer m_autoFetchTimer;
    QFileSystemWatcher m_watcher;
    QList<Job> m_queue;
    Job m_current;
    Job m_pendingAuth;
    bool m_busy = false;
    bool m_jobRunning = false;
    bool m_refreshPending = false;
    bool m_authPending = false;
    bool m_autoFetchPrimed = false;
    int m_openSettleMs = 280;
    bool m_jobTimedOut = false;
    bool m_runEnded = false;
    // Numbers each local run, so that a configuration read that ends late
    // starts nothing for a run that has ended.
    quint64 m_runSerial = 0;
    QString m_stdinText;
    RefreshStep m_refreshStep = RefreshStep::None;
    GitSnapshot m_working;
    GitSnapshot m_published;
    mutable QMutex m_snapshotMutex;
    QTimer m_rewatchTimer;
    QTimer m_periodicTimer;
    QString m_remoteHost;
    QString m_remoteToken;
    // The repository's object format, asked once per workspace root: a
    // repository keeps the format it was made with.
    QString m_objectFormat;
    QString m_objectFormatRoot;
    // Those waiting on the ask in flight: diffs opened together (or shown
    // again after a refresh) share one run of git.
    std::shared_ptr<QList<std::function<void(const QString &)>>> m_objectFormatAsk;
    quint16 m_remotePort = 0;
    // Refresh generations: numbered when begun, remembered when published,
    // so refreshBlocking can wait for a refresh begun after its call.
    QAtomicInteger<quint64> m_refreshesBegun = 0;
    QAtomicInteger<quint64> m_publishedGeneration = 0;
    quint64 m_workingGeneration = 0;
    // Limit checks of createWorktree still running on the pool.
    QList<QFuture<QString>> m_limitChecks;
    // Reads the repository's configuration before each queued run, off the
    // GUI thread and apart from the shared pool, whose threads may be
    // waiting for a refresh.
    QThreadPool m_isolationPool;
};
