/*
 * Runs git for the open workspace and publishes a snapshot of the repository's state. Queued jobs
 * run one at a time through m_process, or as an HTTP request when a remote endpoint is set; both
 * routes end in finishJob, which reports the result and starts the next job. A refresh borrows the
 * same runner for a chain of read-only commands that fill m_working, which is published under a
 * mutex when the chain ends. The blocking calls bypass the queue and use a process or request of
 * their own. File watchers, timers, bus events and finished jobs ask for refreshes, which are
 * merged so that a burst of changes costs few runs.
 */
#include "core/git/gitservice.h"

#include "core/app/applog.h"
#include "core/app/asyncwork.h"
#include "core/app/standardstreams.h"
#include "core/events/eventbus.h"
#include "core/git/gitargs.h"
#include "core/git/gitisolation.h"
#include "core/localapiclient/localapiclient.h"
#include "core/workspace/workspaceservice.h"
#ifdef Q_OS_WIN
#include "core/git/askpass_win.h"
#endif

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMutexLocker>
#include <QPointer>
#include <QThread>

namespace {

// Milliseconds: a silent fetch every three minutes, a 400 ms pause before lost watches are added
// again, and a poll every 2.5 seconds while a remote endpoint stands in for file watching.
constexpr int kAutoFetchMs = 180000;
constexpr int kRewatchMs = 400;
constexpr int kPeriodicMs = 2500;
// The longest wait for the repository's configuration before a run.
constexpr int kIsolationReadMs = 5000;
// Five tab-separated fields per commit: full hash, short hash, subject, author name and relative
// date. GitParse::commitLog reads this output, so the order and the separator can't change here
// alone.
const char kLogFormat[] = "--format=%H%x09%h%x09%s%x09%an%x09%ar";

QString firstLine(const QString &text)
{
    const qsizetype nl = text.indexOf(QLatin1Char('\n'));
    return nl < 0 ? text : text.left(nl);
}

bool containsAnyCi(const QString &text, std::initializer_list<const char *> phrases)
{
    for (const char *phrase : phrases) {
        if (text.contains(QLatin1String(phrase), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// Sends one git run to the host and turns the reply into the same result a local run gives. It
// reads nothing but its parameters, so a worker can call it while the service's endpoint fields
// change. The two message texts come from the caller, already in their final wording.
GitRunResult postGitRun(const QString &host, quint16 port, const QString &token, const QStringList &args,
                        const QString &stdinText, int timeoutMs, const QString &disconnected, const QString &failed)
{
    QJsonObject body{{QStringLiteral("args"), QJsonArray::fromStringList(args)}};
    if (!stdinText.isEmpty())
        body.insert(QStringLiteral("stdin"), stdinText);
    if (timeoutMs > 0)
        body.insert(QStringLiteral("timeout_ms"), timeoutMs);
    // The HTTP wait outlasts git's own limit by two seconds, so the host can still answer that git
    // timed out: 12000 gives 14000, while 5000 gives 7000 and is raised to the floor of 8000.
    const int httpTimeout = timeoutMs > 0 ? qMax(timeoutMs + 2000, 8000) : 8000;
    const LocalApiResponse r =
        LocalApiClient::request(host, port, token, "POST", QStringLiteral("/v1/git/run"), body, httpTimeout);
    GitRunResult out;
    if (r.ok) {
        out.stdoutText = r.json.value(QStringLiteral("stdout")).toString();
        out.stderrText = r.json.value(QStringLiteral("stderr")).toString();
        out.exitCode = r.json.value(QStringLiteral("exit_code")).toInt(0);
        // Without an "ok" field the exit code decides, so a reply that carries just an exit code
        // of 1 is a failure.
        out.ok = r.json.value(QStringLiteral("ok")).toBool(out.exitCode == 0);
        return out;
    }
    // No reply, or a reply that is no answer at all (a 2xx without a JSON
    // object); an error status is the host's answer and keeps its message.
    const bool answered = r.status != 0 && (r.status < 200 || r.status >= 300);
    if (r.error == QLatin1String("tunnel_unreached") || r.status == 0
        || (r.error == QLatin1String("request_failed") && !answered)) {
        out.stderrText = disconnected;
        return out;
    }
    // The host's own error text comes first, then the client's message for a 401, then the general
    // failure text.
    const QString hostMessage =
        r.json.value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString();
    if (!hostMessage.isEmpty())
        out.stderrText = hostMessage;
    else if (r.status == 401 && !r.message.isEmpty())
        out.stderrText = r.message;
    else
        out.stderrText = failed;
    return out;
}

} // namespace

// The comma expression in the initializer list calls openMissing() just before the file watcher is
// built, so keep the two together. The rest wires signals: process and timers drive the jobs,
// while watcher, workspace and bus lead to refreshes.
GitService::GitService(WorkspaceService *workspace, EventBus *bus, QObject *parent)
    : QObject(parent)
    , m_workspace(workspace)
    , m_bus(bus)
    , m_process(this)
    , m_jobTimer(this)
    , m_refreshDebounce(this)
    , m_autoFetchTimer(this)
    , m_watcher((StandardStreams::openMissing(), this))
    , m_rewatchTimer(this)
    , m_periodicTimer(this)
{
    // Both types travel as signal arguments; a queued connection can deliver them by name only
    // once they are registered.
    qRegisterMetaType<GitSnapshot>("GitSnapshot");
    qRegisterMetaType<GitAuthRequest>("GitAuthRequest");
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_jobTimer.setSingleShot(true);
    m_refreshDebounce.setSingleShot(true);
    m_autoFetchTimer.setInterval(kAutoFetchMs);
    m_rewatchTimer.setSingleShot(true);
    m_rewatchTimer.setInterval(kRewatchMs);
    m_periodicTimer.setInterval(kPeriodicMs);

    // Input is written once the process runs. The write channel is closed even when there is no
    // input, so a git command that reads stdin sees its end instead of waiting until the time-out;
    // Qt closes it after the pending bytes are written.
    connect(&m_process, &QProcess::started, this, [this] {
        if (!m_stdinText.isEmpty())
            m_process.write(m_stdinText.toUtf8());
        m_process.closeWriteChannel();
    });
    connect(&m_process, &QProcess::finished, this, &GitService::onProcessFinished);
    connect(&m_process, &QProcess::errorOccurred, this, &GitService::onProcessError);
    // Does not end the job itself. The kill makes QProcess report a crash, and onProcessError then
    // reads m_jobTimedOut to word it as a time-out, so the flag must be set before kill().
    connect(&m_jobTimer, &QTimer::timeout, this, [this] {
        if (m_jobRunning && m_process.state() != QProcess::NotRunning) {
            m_jobTimedOut = true;
            m_process.kill();
        }
    });
    connect(&m_refreshDebounce, &QTimer::timeout, this, &GitService::refresh);
    connect(&m_autoFetchTimer, &QTimer::timeout, this, &GitService::onAutoFetchTick);
    connect(&m_rewatchTimer, &QTimer::timeout, this, &GitService::rewatchDroppedGitPaths);
    connect(&m_periodicTimer, &QTimer::timeout, this, [this] { refreshDebounced(200); });
    // Git replaces files such as the index by renaming a lock file over them, and
    // QFileSystemWatcher drops a path whose file is removed or replaced. The second timer adds
    // such paths again once the change has settled.
    const auto onWatch = [this] {
        refreshDebounced(500);
        m_rewatchTimer.start();
    };
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, onWatch);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, onWatch);
    if (m_workspace)
        connect(m_workspace, &WorkspaceService::workspaceChanged, this, &GitService::onWorkspaceChanged);
    if (m_bus)
        connect(m_bus, &EventBus::eventPublished, this, &GitService::onBusEvent);
}

GitService::~GitService()
{
    // A limit check on the pool still reads this service.
    for (QFuture<QString> &check : m_limitChecks)
        check.waitForFinished();
    m_remoteToken.clear();
    m_remoteHost.clear();
    m_remotePort = 0;
    // The process must not report into a half-destroyed service.
    m_process.disconnect(this);
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}

bool GitService::workspaceOpen() const
{
    return m_workspace && m_workspace->isOpen();
}

QString GitService::workspaceRoot() const
{
    return m_workspace ? m_workspace->root() : QString();
}

// ---- runner ----

void GitService::enqueue(Job job)
{
    // Without a workspace the job never enters the queue. Its completion runs right here, before
    // enqueue returns, so callers must be ready for a synchronous answer; a quiet job without
    // onFinished ends silently.
    if (!workspaceOpen()) {
        GitNote message;
        message.source = QT_TR_NOOP("No workspace open.");
        if (job.onFinished)
            job.onFinished(false, QString(), noteText(message));
        else if (!job.quiet)
            report(false, message, job.onReported);
        return;
    }
    m_queue.append(std::move(job));
    startNext();
}

// Called after each enqueue and at the end of each job or refresh; it does nothing while a job
// runs or one waits for credentials. Queued jobs go before a pending refresh, so three jobs that
// each ask for a refresh lead to one refresh after the last.
void GitService::startNext()
{
    if (m_jobRunning || m_authPending)
        return;
    if (m_queue.isEmpty()) {
        if (m_refreshPending)
            beginRefresh();
        else
            setBusy(false);
        return;
    }
    m_current = m_queue.takeFirst();
    // Set before the workspace check below, because finishJob ignores a call made while no job is
    // running. The workspace is checked again since it may have closed while the job stood in the
    // queue.
    m_jobRunning = true;
    if (!workspaceOpen()) {
        finishJob(false, QString(), tr("No workspace open."));
        return;
    }
    setBusy(true);
    if (!m_current.isRefreshStep && !m_current.quiet)
        logGitCommand(m_current.args);
    startGitJob(m_current.args, m_current.stdinText, m_current.timeoutMs, m_current.interactive);
}

// Starts one command and returns; the result comes later through finishJob. The remote route
// copies host, port and token into the worker, so a change of endpoint does not touch a request on
// its way, and its time limit lies in the HTTP request, not in m_jobTimer.
void GitService::startGitJob(const QStringList &args, const QString &stdinText, int timeoutMs, bool interactive)
{
    if (hasRemoteEndpoint()) {
        const QString host = m_remoteHost;
        const QString token = m_remoteToken;
        const quint16 port = m_remotePort;
        AsyncWork::run<GitRunResult>(
            this,
            [host, port, token, args, stdinText, timeoutMs] {
                return postGitRun(host, port, token, args, stdinText, timeoutMs,
                                  QStringLiteral("Disconnected from host."), QStringLiteral("Host git request failed."));
            },
            [this](const GitRunResult &r) { finishJob(r.ok, r.stdoutText, r.stderrText); });
        return;
    }
    m_jobTimedOut = false;
    m_runEnded = false;
    m_stdinText = stdinText;
    // Names this run. The preparation below finishes later, and its callback compares the number
    // so that it can't start a process for a run that has since been replaced.
    const quint64 run = ++m_runSerial;
    struct Prepared {
        QProcessEnvironment env;
        QString refusal;
        QStringList args; // as they run
    };
    // Reading the repository's configuration means running git and waiting for it, so it is done
    // on a pool and the service's thread stays responsive. The environment and root are taken
    // here, on the service's side, and m_process is touched only in the callback.
    AsyncWork::runOn<Prepared>(
        &m_isolationPool, this,
        [root = workspaceRoot(), args, timeoutMs, env = gitEnvironment(interactive)] {
            Prepared p{env, QString(), args};
            p.refusal = isolate(root, &p.args, &p.env, timeoutMs);
            return p;
        },
        [this, run, timeoutMs](const Prepared &p) {
            if (run != m_runSerial || !m_jobRunning || m_runEnded)
                return;
            // A refusal ends the job before any process is started, with the refusal as its error
            // text. m_runEnded is set first, as on the other ways a run can end.
            if (!p.refusal.isEmpty()) {
                m_runEnded = true;
                finishJob(false, QString(), p.refusal);
                return;
            }
            m_process.setProcessEnvironment(p.env);
            m_process.setWorkingDirectory(workspaceRoot());
            StandardStreams::openMissing();
            m_process.start(QStringLiteral("git"), p.args, QIODevice::ReadWrite);
            // The limit counts from the start of git itself; time spent on the isolation step is
            // not taken from it.
            m_jobTimer.start(timeoutMs);
        });
}

// The usual end of a local run. Success needs both a normal exit and code 0; a crash also reaches
// this slot, after onProcessError has already taken the run.
void GitService::onProcessFinished(int exitCode, QProcess::ExitStatus status)
{
    m_jobTimer.stop();
    const QString out = QString::fromUtf8(m_process.readAllStandardOutput());
    const QString err = QString::fromUtf8(m_process.readAllStandardError());
    // A run already ended by its error report (crash, kill) ends nothing here.
    if (!m_jobRunning || m_runEnded)
        return;
    m_runEnded = true;
    finishJob(status == QProcess::NormalExit && exitCode == 0, out, err);
}

// A process that fails to start emits no finished signal, so this is its one report. A crash or
// kill emits errorOccurred and then finished; m_runEnded lets the first of them end the job and
// makes the second a no-op.
void GitService::onProcessError(QProcess::ProcessError error)
{
    if (!m_jobRunning || m_runEnded)
        return;
    m_runEnded = true;
    m_jobTimer.stop();
    QString message;
    if (error == QProcess::FailedToStart)
        message = tr("git is not on PATH.");
    else if (error == QProcess::Timedout || m_jobTimedOut)
        message = tr("git timed out.");
    else
        message = tr("git failed to start.");
    // Stored without snapshotChanged: readers of snapshot() see that git is unavailable at once,
    // while listeners hear of it at the next published refresh.
    if (error == QProcess::FailedToStart) {
        GitSnapshot s = snapshot();
        s.gitAvailable = false;
        storeSnapshot(std::move(s));
    }
    // The process may still be inside its own signal; end the job (and start
    // the next one) only after it has returned.
    QMetaObject::invokeMethod(
        this, [this, message] { finishJob(false, QString(), message); }, Qt::QueuedConnection);
}

// The common end of queued jobs and refresh steps, local or remote. A second call for the same job
// returns at the guard.
void GitService::finishJob(bool ok, const QString &out, const QString &err)
{
    if (!m_jobRunning)
        return;
    // The running flag is cleared and the job moved into a local before any completion is called.
    // A completion may enqueue another job, which starts at once and overwrites m_current.
    m_jobRunning = false;
    const Job job = std::move(m_current);
    m_current = Job();

    // m_refreshStep decides who gets the output, so it must be None whenever a queued job runs.
    // Steps are not logged when they start; a failed one therefore logs its command here, ahead of
    // its error.
    if (m_refreshStep != RefreshStep::None) {
        if (!ok) {
            logGitCommand(job.args.isEmpty() ? m_process.arguments() : job.args);
            logGitResult(false, out, err, false);
        }
        handleRefreshOutput(ok, out, err);
        return;
    }

    logGitResult(ok, out, err, job.quiet);
    // A parked job returns without startNext and without its completion, so the queue stands still
    // until the credentials question is settled.
    if (!ok && job.interactive && parkForCredentials(job, out, err))
        return;

    // onFinished replaces the standard report entirely: such a job emits no operation signals from
    // here.
    if (job.onFinished)
        job.onFinished(ok, out, err);
    else if (!job.quiet)
        reportStandard(ok, job.successMessage, job.successNote, out, err, job.onReported);
    // Set after a failure too, since a command that failed halfway may have changed the
    // repository. It is a flag rather than a call, so the jobs still queued run first.
    if (job.refreshAfter)
        m_refreshPending = true;
    startNext();
}

bool GitService::parkForCredentials(const Job &job, const QString &out, const QString &err)
{
    if (!isAuthFailure(err, out))
        return false;
    // With no one to ask (headless runs), a parked job would hold the queue
    // for good: it fails as it stands instead.
    if (!isSignalConnected(QMetaMethod::fromSignal(&GitService::authenticationRequired)))
        return false;
    // The job waits whole (its completion included) until credentials are
    // given or refused; nothing else runs meanwhile.
    m_pendingAuth = job;
    // Set before the signal is emitted, because a directly connected slot runs inside the emit and
    // may answer straight away.
    m_authPending = true;
    emit authenticationRequired(makeAuthRequest(err.isEmpty() ? out : err));
    return true;
}

// Builds the user's message from git's output. stderr is preferred over stdout even on success,
// because git writes much of its progress and summary text there. A failure shows up to 600
// characters of it, or a fixed sentence when both streams are empty.
void GitService::reportStandard(bool ok, const QString &successMessage, const GitNote &successNote,
                                const QString &out, const QString &err, const Completion &done)
{
    const QString detail = err.trimmed().isEmpty() ? out.trimmed() : err.trimmed();
    GitNote note;
    if (!ok) {
        if (detail.isEmpty())
            note.source = QT_TR_NOOP("git command failed.");
        else
            note.detail = detail.left(600);
        report(false, note, done);
        return;
    }
    if (!successMessage.isEmpty())
        note.detail = successMessage;
    else
        note = successNote;
    // With no message of its own, a success shows up to 400 characters of output. Otherwise the
    // output is added under the message only when shorter than 240 characters: 239 are appended
    // whole, 240 are left out.
    if (note.source.isEmpty() && note.detail.isEmpty())
        note.detail = detail.left(400);
    else if (!detail.isEmpty() && detail.size() < 240)
        note.detail = note.detail.isEmpty() ? detail : note.detail + QLatin1Char('\n') + detail;
    const QString summary = noteText(note);
    report(true, note, done);
    if (!summary.trimmed().isEmpty())
        AppLog::instance()->info(QStringLiteral("git: %1").arg(firstLine(summary)));
}

// Text that is already final goes into detail, which noteText passes on untranslated.
void GitService::report(bool ok, const QString &summary, const Completion &done)
{
    GitNote note;
    note.detail = summary;
    report(ok, note, done);
}

// Announces a result twice, as parts that can be translated later and as finished text, and then
// calls the completion. Listeners have thus been told before the completion starts anything new.
void GitService::report(bool ok, const GitNote &note, const Completion &done)
{
    const QString summary = noteText(note);
    emit operationNoted(ok, note);
    emit operationFinished(ok, summary);
    if (done)
        done(ok, summary);
}

// Joins the translated sentence and the raw detail, one above the other, or gives whichever
// exists. The source is an untranslated literal marked with QT_TR_NOOP, looked up here in the
// GitService context with count for its plural form.
QString GitService::noteText(const GitNote &note)
{
    QString words;
    if (!note.source.isEmpty()) {
        words = QCoreApplication::translate("GitService", note.source.constData(), nullptr, note.count);
        // One arg() per fact would read a fact's own "%2" as a place.
        switch (note.facts.size()) {
        case 0:
            break;
        case 1:
            words = words.arg(note.facts.at(0));
            break;
        case 2:
            // With "%1 to %2" and the facts "50%2" and "main" this gives "50%2 to main"; two
            // chained calls would give "50main to main".
            words = words.arg(note.facts.at(0), note.facts.at(1));
            break;
        default:
            words = words.arg(note.facts.at(0), note.facts.at(1), note.facts.at(2));
            break;
        }
    }
    if (words.isEmpty())
        return note.detail;
    if (note.detail.isEmpty())
        return words;
    return words + QLatin1Char('\n') + note.detail;
}

// Emits on a change only, so the steps of a refresh and back-to-back jobs can each call
// setBusy(true) without making listeners flicker.
void GitService::setBusy(bool busy)
{
    if (m_busy == busy)
        return;
    m_busy = busy;
    emit busyChanged(busy);
}

// Keeps output parseable: paths with non-ASCII letters arrive unescaped and no colour codes are
// mixed in, whatever the user's settings say. Git accepts these options only ahead of the verb, so
// callers put them first.
QStringList GitService::quotedGitBaseArgs()
{
    return {QStringLiteral("-c"), QStringLiteral("core.quotepath=false"), QStringLiteral("-c"),
            QStringLiteral("color.ui=never")};
}

QProcessEnvironment GitService::gitEnvironment(bool interactive) const
{
#ifdef Q_OS_WIN
    const QString display;
#else
    const QString display = QStringLiteral(":0");
#endif
    return gitEnvironmentFrom(QProcessEnvironment::systemEnvironment(), interactive,
                              interactive ? askpassProgram() : QString(), display);
}

// Works on its parameters alone, so the result can be checked without touching the real
// environment. A variable the interactive branch sets for prompting must be removed or overridden
// in the other branch, or an inherited value would let a background run open a prompt.
QProcessEnvironment GitService::gitEnvironmentFrom(QProcessEnvironment env, bool interactive, const QString &askpass,
                                                   const QString &display)
{
    // Untranslated messages are needed because failRefresh looks for English phrases in git's
    // errors.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    // Stops commands such as status from rewriting the index just to refresh it. That write would
    // set off the watcher, whose refresh would run status again.
    env.insert(QStringLiteral("GIT_OPTIONAL_LOCKS"), QStringLiteral("0"));
    // Makes git fail instead of waiting at a terminal for a name or password.
    env.insert(QStringLiteral("GIT_TERMINAL_PROMPT"), QStringLiteral("0"));
    if (interactive) {
        env.insert(QStringLiteral("GIT_ASKPASS"), askpass);
        env.insert(QStringLiteral("SSH_ASKPASS"), askpass);
        // OpenSSH otherwise prefers a terminal when there is one; this makes it use the askpass
        // program.
        env.insert(QStringLiteral("SSH_ASKPASS_REQUIRE"), QStringLiteral("force"));
        env.insert(QStringLiteral("VORLEX_GIT_ASKPASS"), QStringLiteral("1"));
        env.insert(QStringLiteral("GCM_INTERACTIVE"), QStringLiteral("always"));
        // Fills in a display only where none is set, so the user's own DISPLAY is kept.
        if (!display.isEmpty() && env.value(QStringLiteral("DISPLAY")).isEmpty())
            env.insert(QStringLiteral("DISPLAY"), display);
        // A headless run's offscreen platform would give the prompt a
        // window no one can see, and git would wait for it until its time-out.
        if (env.value(QStringLiteral("QT_QPA_PLATFORM")) == QLatin1String("offscreen"))
            env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    } else {
        env.insert(QStringLiteral("GCM_INTERACTIVE"), QStringLiteral("never"));
        env.remove(QStringLiteral("GIT_ASKPASS"));
        env.remove(QStringLiteral("SSH_ASKPASS"));
        env.remove(QStringLiteral("VORLEX_GIT_ASKPASS"));
    }
    return env;
}

// The application itself serves as the askpass program: git and ssh start this same executable,
// which inherits VORLEX_GIT_ASKPASS from the environment.
QString GitService::askpassProgram()
{
    return shortNativePath(QCoreApplication::applicationFilePath());
}

QString shortNativePath(const QString &path)
{
#ifdef Q_OS_WIN
    // Children split an askpass path with spaces at the first blank.
    return QString::fromStdWString(WinAskpass::shortPath(path.toStdWString()));
#else
    return QDir::toNativeSeparators(path);
#endif
}

// For display only: drops each "-c" with its value and joins the rest unquoted, so arguments with
// spaces can't be split apart again. The base options plus "status" and "-b" give "status -b"; a
// "-c" at the very end has no value and is kept.
QString GitService::gitArgsLine(const QStringList &args)
{
    QStringList kept;
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("-c") && i + 1 < args.size()) {
            ++i;
            continue;
        }
        kept.append(args.at(i));
    }
    return kept.join(QLatin1Char(' '));
}

bool GitService::gitArgsAreSafe(const QStringList &args)
{
    return GitArgs::safe(args);
}

bool GitService::gitArgsAreReadOnly(const QStringList &args)
{
    return GitArgs::readOnly(args);
}

QString GitService::gitVerb(const QStringList &args)
{
    return GitArgs::verb(args);
}

// An empty string means the command may run; otherwise the text is the reason shown to the user.
// The input text and the workspace root take part in the decision as well as the arguments.
QString GitService::gitArgsRefusal(const QStringList &args, const QString &stdinText) const
{
    return GitArgs::refusal(args, stdinText, workspaceRoot());
}

void GitService::logGitCommand(const QStringList &args) const
{
    AppLog::instance()->output(QStringLiteral("> git %1").arg(gitArgsLine(args)));
}

// Quiet hides successes, not failures. A success logs both streams, each cut to its limit; a
// failure logs one error text, taken from stderr if it has any.
void GitService::logGitResult(bool ok, const QString &out, const QString &err, bool quiet) const
{
    if (quiet && ok)
        return;
    if (ok) {
        if (const QString o = out.trimmed(); !o.isEmpty())
            AppLog::instance()->output(o.left(4000));
        if (const QString e = err.trimmed(); !e.isEmpty())
            AppLog::instance()->output(e.left(2000));
        return;
    }
    QString text = err.trimmed();
    if (text.isEmpty())
        text = out.trimmed();
    AppLog::instance()->error(text.isEmpty() ? tr("git command failed.") : text.left(4000));
}

// Runs beside the queue and blocks the caller until the result is there. It adds the base options
// itself, so callers pass the arguments from the verb on.
GitRunResult GitService::runSync(const QStringList &args, int timeoutMs)
{
    GitRunResult result;
    if (!workspaceOpen()) {
        result.stderrText = tr("No workspace open.");
        return result;
    }
    const QStringList full = quotedGitBaseArgs() + args;
    logGitCommand(full);
    result = hasRemoteEndpoint() ? runRemote(full, QString(), timeoutMs) : runExact(full, QString(), timeoutMs);
    logGitResult(result.ok, result.stdoutText, result.stderrText, false);
    return result;
}

// Returns an empty string when git may start, otherwise the reason it must not. It may rewrite
// both args and env, so the caller has to run git with the changed copies. The read is capped at
// five seconds: a limit of 12000 waits 5000, one of 3000 waits 3000.
QString GitService::isolate(const QString &root, QStringList *args, QProcessEnvironment *env, int timeoutMs)
{
    switch (GitIsolation::prepare(root, args, env, qMin(timeoutMs, kIsolationReadMs))) {
    case GitIsolation::Readiness::Ready:
        return QString();
    case GitIsolation::Readiness::TimedOut:
        return tr("git timed out.");
    case GitIsolation::Readiness::RemoteProgram:
        return tr("The repository's configuration names a program to run for a remote; git was not run.");
    case GitIsolation::Readiness::Unsafe:
        return tr("The repository pushed to names a program that cannot be turned off; git was not run.");
    }
    return QString();
}

// Blocking local run with the arguments as given; the base options are the caller's business. It
// has its own QProcess, so m_process and the queued job are left alone, and it never prompts for
// credentials. The refusal check comes before the isolation step, which already starts a git
// process.
GitRunResult GitService::runExact(const QStringList &args, const QString &stdinText, int timeoutMs)
{
    GitRunResult result;
    if (!workspaceOpen()) {
        result.stderrText = tr("No workspace open.");
        return result;
    }
    if (const QString refusal = gitArgsRefusal(args, stdinText); !refusal.isEmpty()) {
        result.stderrText = refusal;
        return result;
    }
    QProcessEnvironment env = gitEnvironment(false);
    QStringList command = args;
    if (const QString refusal = isolate(workspaceRoot(), &command, &env, timeoutMs); !refusal.isEmpty()) {
        result.stderrText = refusal;
        return result;
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(workspaceRoot());
    StandardStreams::openMissing();
    process.start(QStringLiteral("git"), command, QIODevice::ReadWrite);
    // The wait for the start is held between one and five seconds: 500 becomes 1000 and 12000
    // becomes 5000. It comes on top of timeoutMs, which the wait for the end below uses in full.
    if (!process.waitForStarted(qBound(1000, timeoutMs, 5000))) {
        const QString error = process.errorString();
        result.stderrText = error.isEmpty() ? tr("git failed to start.") : error;
        process.kill();
        process.waitForFinished(2000);
        return result;
    }
    if (!stdinText.isEmpty())
        process.write(stdinText.toUtf8());
    process.closeWriteChannel();
    // A run that exceeds its limit is killed and reaped, and its partial output is dropped so that
    // no caller parses half a listing.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        result.stderrText = tr("git timed out.");
        return result;
    }
    result.stdoutText = QString::fromUtf8(process.readAllStandardOutput());
    result.stderrText = QString::fromUtf8(process.readAllStandardError());
    result.exitCode = process.exitCode();
    // The exit code means nothing after a crash, hence the check of the exit status beside it.
    result.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return result;
}

// ---- remote endpoint ----

void GitService::setRemoteEndpoint(const QString &host, quint16 port, const QString &token)
{
    // A blank host means this machine. Port and token must be stored before watchGitDir runs,
    // because hasRemoteEndpoint reads them to choose between polling and file watching.
    m_remoteHost = host.trimmed().isEmpty() ? QStringLiteral("127.0.0.1") : host.trimmed();
    m_remotePort = port;
    m_remoteToken = token;
    forgetObjectFormat();
    watchGitDir();
    if (workspaceOpen())
        refresh();
}

void GitService::clearRemoteEndpoint()
{
    // The fields are cleared before watchGitDir, which then stops polling and watches the local
    // files again. No refresh is asked for here, so the last snapshot stays until something else
    // triggers one.
    m_remoteHost.clear();
    m_remoteToken.clear();
    forgetObjectFormat();
    m_remotePort = 0;
    watchGitDir();
}

bool GitService::hasRemoteEndpoint() const
{
    return m_remotePort != 0 && !m_remoteToken.isEmpty();
}

GitRunResult GitService::runRemote(const QStringList &args, const QString &stdinText, int timeoutMs) const
{
    return postGitRun(m_remoteHost, m_remotePort, m_remoteToken, args, stdinText, timeoutMs,
                      tr("Disconnected from host."), tr("Host git request failed."));
}

// ---- snapshot ----

GitSnapshot GitService::snapshot() const
{
    // Returns a copy taken under the lock, so a reader on another thread can't see a half-replaced
    // snapshot. The refresh chain fills m_working instead and swaps the whole in at the end.
    QMutexLocker lock(&m_snapshotMutex);
    return m_published;
}

bool GitService::isRepo() const
{
    return snapshot().isRepo;
}

QJsonObject GitService::snapshotJson() const
{
    return snapshot().toJson();
}

// Reads the state in one blocking go and returns it without publishing. It leaves out the incoming
// and outgoing lists and the remote's URL, which the refresh chain adds. The limit applies to each
// of up to four commands, so the whole call can take about four times as long.
GitSnapshot GitService::readSnapshot(int timeoutMs)
{
    GitSnapshot s;
    s.workspaceOpen = workspaceOpen();
    const GitRunResult top = runSync({QStringLiteral("rev-parse"), QStringLiteral("--show-toplevel")}, timeoutMs);
    if (!top.ok) {
        s.gitAvailable = top.exitCode >= 0;
        s.lastError = top.stderrText.trimmed();
        return s;
    }
    s.topLevel = QDir::cleanPath(firstLine(top.stdoutText).trimmed());
    const GitRunResult status = runSync({QStringLiteral("status"), QStringLiteral("--porcelain=v1"), QStringLiteral("-z"),
                                         QStringLiteral("-b"), QStringLiteral("-unormal")},
                                        timeoutMs);
    s.gitAvailable = true;
    if (!status.ok) {
        s.lastError = status.stderrText.trimmed();
        return s;
    }
    s.isRepo = true;
    parseStatus(status.stdoutText.toUtf8(), s);
    s.remote = remoteNameFromUpstream(s.upstream);
    if (const GitRunResult branches = runSync({QStringLiteral("branch"), QStringLiteral("-a"),
                                               QStringLiteral("--format=%(refname)")},
                                              timeoutMs);
        branches.ok)
        parseBranchList(branches.stdoutText, s);
    if (const GitRunResult recent = runSync({QStringLiteral("log"), QStringLiteral("-15"), QString::fromLatin1(kLogFormat),
                                             QStringLiteral("HEAD")},
                                            timeoutMs);
        recent.ok)
        s.recent = parseCommitLog(recent.stdoutText);
    return s;
}

void GitService::storeSnapshot(GitSnapshot s)
{
    QMutexLocker lock(&m_snapshotMutex);
    m_published = std::move(s);
}

void GitService::parseStatus(const QByteArray &output, GitSnapshot &s) const
{
    if (!m_workspace)
        return;
    // Porcelain paths are relative to the top of the work tree, not to the workspace, which may be
    // a folder inside it. With the workspace at /repo/sub, an entry "sub/a.txt" belongs under
    // /repo; the workspace root serves only while no top level is known.
    GitParse::status(output, s, s.topLevel.isEmpty() ? workspaceRoot() : s.topLevel);
}

void GitService::parseBranchHeader(const QString &line, GitSnapshot &s) const
{
    GitParse::branchHeader(line, s);
}

void GitService::parseBranchList(const QString &output, GitSnapshot &s) const
{
    GitParse::branchList(output, s);
}

QList<GitCommitInfo> GitService::parseCommitLog(const QString &output) const
{
    return GitParse::commitLog(output);
}

// ---- refresh ----

void GitService::refresh()
{
    // Asked for when the repository may have changed (its folder watched, a
    // terminal's command); the refresh may begin only after a queue of jobs,
    // and an ask already run may have read the repository before the change.
    forgetObjectFormat();
    // A request made while a job or another refresh runs just leaves this flag; startNext picks it
    // up once the queue is empty. Several requests in that time merge into one.
    m_refreshPending = true;
    if (!m_jobRunning && !m_authPending)
        beginRefresh();
}

// Each call restarts the timer, so the latest delay counts and a steady stream of events keeps
// putting the refresh off. Delays below 80 ms are raised: 50 becomes 80.
void GitService::refreshDebounced(int ms)
{
    m_refreshDebounce.start(qMax(ms, 80));
}

void GitService::beginRefresh()
{
    m_refreshPending = false;
    // Numbers this refresh. refreshBlocking compares the number with the published one to tell
    // whether a result was begun before or after its call.
    m_workingGeneration = ++m_refreshesBegun;
    // Git reads the object format at each run; a repository made again in
    // its folder (or another one found there) may have another.
    forgetObjectFormat();
    GitSnapshot s;
    if (workspaceOpen()) {
        s.workspaceOpen = true;
        m_working = s;
        runRefreshStep(RefreshStep::TopLevel);
        return;
    }
    // With the workspace closed there is nothing to run, so an empty snapshot is published at
    // once.
    m_refreshStep = RefreshStep::None;
    m_working = s;
    publishRefresh(s);
    setBusy(false);
}

// The order matters: the snapshot is stored first, then its number, then the signal, so a listener
// woken by the signal finds both already in place.
void GitService::publishRefresh(const GitSnapshot &s)
{
    storeSnapshot(s);
    m_publishedGeneration.storeRelease(m_workingGeneration);
    emit snapshotChanged(snapshot());
}

// Starts one command of the chain without going through the queue. m_jobRunning is set here, so an
// enqueue in the meantime only appends. The steps run from TopLevel to RemoteUrl, and
// handleRefreshOutput picks the next one.
void GitService::runRefreshStep(RefreshStep step)
{
    m_refreshStep = step;
    m_jobRunning = true;
    setBusy(true);
    Job job;
    job.isRefreshStep = true;
    job.args = quotedGitBaseArgs();
    const QString format = QString::fromLatin1(kLogFormat);
    switch (step) {
    case RefreshStep::TopLevel:
        job.args << QStringLiteral("rev-parse") << QStringLiteral("--show-toplevel");
        job.timeoutMs = 6000;
        break;
    case RefreshStep::Status:
        job.args << QStringLiteral("status") << QStringLiteral("--porcelain=v1") << QStringLiteral("-z")
                 << QStringLiteral("-b") << QStringLiteral("-unormal");
        job.timeoutMs = 12000;
        break;
    case RefreshStep::Branches:
        // Full ref names keep a local branch apart from a remote one: refs/heads/main against
        // refs/remotes/origin/main.
        job.args << QStringLiteral("branch") << QStringLiteral("-a") << QStringLiteral("--format=%(refname)");
        job.timeoutMs = 8000;
        break;
    case RefreshStep::Incoming:
        // Commits the upstream has and HEAD lacks, for example "HEAD..origin/main"; the next step
        // swaps the two sides. Each list stops at 25 commits.
        job.args << QStringLiteral("log") << QStringLiteral("-25") << format
                 << QStringLiteral("HEAD..") + m_working.upstream;
        job.timeoutMs = 12000;
        break;
    case RefreshStep::Outgoing:
        job.args << QStringLiteral("log") << QStringLiteral("-25") << format
                 << m_working.upstream + QStringLiteral("..HEAD");
        job.timeoutMs = 12000;
        break;
    case RefreshStep::Recent:
        job.args << QStringLiteral("log") << QStringLiteral("-15") << format << QStringLiteral("HEAD");
        job.timeoutMs = 12000;
        break;
    case RefreshStep::RemoteUrl: {
        const QString name = m_working.remote.isEmpty() ? QStringLiteral("origin") : m_working.remote;
        job.args << QStringLiteral("config") << QStringLiteral("--get")
                 << QStringLiteral("remote.%1.url").arg(name);
        job.timeoutMs = 6000;
        break;
    }
    case RefreshStep::None:
        return;
    }
    m_current = job;
    startGitJob(job.args, QString(), job.timeoutMs, false);
}

// Stores a step's output and starts the next. Only the first two steps are essential and abort the
// chain; a later failure leaves its field as it was, as when log fails in a repository that has no
// commits yet.
void GitService::handleRefreshOutput(bool ok, const QString &out, const QString &err)
{
    GitSnapshot &w = m_working;
    switch (m_refreshStep) {
    case RefreshStep::TopLevel:
        if (!ok) {
            failRefresh(err);
            return;
        }
        w.topLevel = QDir::cleanPath(firstLine(out).trimmed());
        runRefreshStep(RefreshStep::Status);
        return;
    case RefreshStep::Status:
        if (!ok) {
            failRefresh(err);
            return;
        }
        w.gitAvailable = true;
        w.isRepo = true;
        parseStatus(out.toUtf8(), w);
        w.remote = remoteNameFromUpstream(w.upstream);
        runRefreshStep(RefreshStep::Branches);
        return;
    case RefreshStep::Branches:
        if (ok)
            parseBranchList(out, w);
        // Without an upstream there is no range to compare, so the incoming and outgoing steps are
        // skipped.
        runRefreshStep(w.upstream.trimmed().isEmpty() ? RefreshStep::Recent : RefreshStep::Incoming);
        return;
    case RefreshStep::Incoming:
        if (ok) {
            w.incoming = parseCommitLog(out);
            // The status header's count is kept when it is not zero, because the list is limited
            // to 25: 40 commits behind stays 40.
            if (w.behind == 0)
                w.behind = qint32(w.incoming.size());
        }
        runRefreshStep(RefreshStep::Outgoing);
        return;
    case RefreshStep::Outgoing:
        if (ok) {
            w.outgoing = parseCommitLog(out);
            if (w.ahead == 0)
                w.ahead = qint32(w.outgoing.size());
        }
        runRefreshStep(RefreshStep::Recent);
        return;
    case RefreshStep::Recent:
        if (ok)
            w.recent = parseCommitLog(out);
        runRefreshStep(RefreshStep::RemoteUrl);
        return;
    case RefreshStep::RemoteUrl:
        if (ok)
            w.remoteUrl = firstLine(out.trimmed()).trimmed();
        finishRefresh();
        startNext();
        return;
    case RefreshStep::None:
        return;
    }
}

// Sorts the error by its text. A folder that is no repository is a normal state and gets no
// lastError; a git that can't start or timed out counts as unavailable; anything else keeps git
// available and shows the error.
void GitService::failRefresh(const QString &err)
{
    const QString e = err.trimmed();
    GitSnapshot s = m_working;
    s.isRepo = false;
    if (containsAnyCi(e, {"not a git repository", "not a git repo"})) {
        s.gitAvailable = true;
    } else if (containsAnyCi(e, {"not on PATH", "failed to start", "No such file", "timed out"})) {
        s.gitAvailable = false;
        s.lastError = e.isEmpty() ? tr("git is not on PATH.") : e;
    } else {
        s.gitAvailable = true;
        s.lastError = e;
    }
    // Must be reset before startNext, or the next queued job's output would be taken for that of a
    // refresh step.
    m_refreshStep = RefreshStep::None;
    publishRefresh(s);
    startNext();
}

// Publishes first, because both calls after it read the published snapshot: the watch targets
// depend on its top level, and the automatic fetch on its upstream.
void GitService::finishRefresh()
{
    m_refreshStep = RefreshStep::None;
    publishRefresh(m_working);
    rewatchDroppedGitPaths();
    maybeAutoFetch();
}

// "origin/main" gives "origin". A name without a slash, an empty one or one that starts with a
// slash falls back to "origin".
QString GitService::remoteNameFromUpstream(const QString &upstream)
{
    const qsizetype slash = upstream.indexOf(QLatin1Char('/'));
    return slash >= 1 ? upstream.left(slash) : QStringLiteral("origin");
}

void GitService::maybeAutoFetch()
{
    const GitSnapshot s = snapshot();
    if (s.isRepo && !s.upstream.trimmed().isEmpty()) {
        // Started only when idle: this runs after each refresh, and a restart would keep pushing
        // the next tick away. The primed flag gives one immediate fetch per opened workspace, so
        // the refresh after that fetch does not start another.
        if (!m_autoFetchTimer.isActive())
            m_autoFetchTimer.start();
        if (!m_autoFetchPrimed) {
            m_autoFetchPrimed = true;
            fetchSilent();
        }
    } else {
        m_autoFetchTimer.stop();
    }
}

// The state is checked again at the tick. If anything is running, this fetch is skipped, not
// queued, and the next tick tries again.
void GitService::onAutoFetchTick()
{
    const GitSnapshot s = snapshot();
    if (s.isRepo && !s.upstream.trimmed().isEmpty() && !m_busy && !m_authPending)
        fetchSilent();
}

// Waits in a nested event loop for a fresh snapshot. On the service's own thread other events are
// handled meanwhile, so the caller's state may change under it. Returns whether git is available,
// not whether the folder is a repository; after a time-out the answer comes from the last
// snapshot.
bool GitService::refreshBlocking(int timeoutMs)
{
    const bool onOwnThread = QThread::currentThread() == thread();
    const auto ask = [this, onOwnThread] {
        if (onOwnThread)
            refresh();
        else
            QMetaObject::invokeMethod(this, &GitService::refresh, Qt::QueuedConnection);
    };
    if (!workspaceOpen()) {
        ask();
        return false;
    }
    // Only a refresh begun after this call may answer it: one already
    // running may predate the caller's change.
    const quint64 after = m_refreshesBegun.loadAcquire();
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // If refresh 4 is running at the call, "after" is 4; its result is passed over and the loop
    // ends with number 5. The loop is the context object, so the check runs on the caller's thread
    // even when the service lives on another. It is connected before asking, so no result can slip
    // by.
    connect(this, &GitService::snapshotChanged, &loop, [this, &loop, after] {
        if (m_publishedGeneration.loadAcquire() > after)
            loop.quit();
    });
    ask();
    timer.start(qMax(timeoutMs, 500));
    loop.exec();
    return snapshot().gitAvailable;
}

QStringList GitService::gitWatchTargets() const
{
    if (!workspaceOpen())
        return {};
    // Before the first refresh the top level is unknown and the workspace root is tried instead.
    // When the workspace is a subfolder, the right paths are found after that refresh, when
    // finishRefresh calls rewatchDroppedGitPaths.
    const QString top = snapshot().topLevel;
    const QString g = QDir(top.isEmpty() ? workspaceRoot() : top).filePath(QStringLiteral(".git"));
    const QFileInfo info(g);
    if (!info.exists())
        return {};
    // In a linked worktree or a submodule .git is a small file that points elsewhere; that file
    // alone is watched.
    if (info.isFile())
        return {g};
    const QDir dir(g);
    // The watcher is not recursive, so the ref folders are named one by one.
    return {dir.filePath(QStringLiteral("HEAD")), dir.filePath(QStringLiteral("index")),
            dir.filePath(QStringLiteral("refs")), dir.filePath(QStringLiteral("refs/heads")),
            dir.filePath(QStringLiteral("refs/remotes"))};
}

void GitService::unwatchAll()
{
    const QStringList files = m_watcher.files();
    const QStringList dirs = m_watcher.directories();
    // Qt prints a warning when removePaths gets an empty list, hence the two checks.
    if (!files.isEmpty())
        m_watcher.removePaths(files);
    if (!dirs.isEmpty())
        m_watcher.removePaths(dirs);
}

// Drops all watches and chooses the source of change events anew: polling for a remote endpoint,
// whose files can't be watched from here, or the local git files. Call it after the endpoint or
// the workspace has changed.
void GitService::watchGitDir()
{
    unwatchAll();
    if (hasRemoteEndpoint()) {
        if (workspaceOpen())
            m_periodicTimer.start();
        else
            m_periodicTimer.stop();
        return;
    }
    m_periodicTimer.stop();
    for (const QString &target : gitWatchTargets()) {
        if (QFileInfo::exists(target))
            m_watcher.addPath(target);
    }
}

// Adds just what is missing and leaves live watches alone. It also catches paths that did not
// exist earlier, such as refs/remotes before the first fetch.
void GitService::rewatchDroppedGitPaths()
{
    if (hasRemoteEndpoint())
        return;
    const QStringList files = m_watcher.files();
    const QStringList dirs = m_watcher.directories();
    for (const QString &target : gitWatchTargets()) {
        if (QFileInfo::exists(target) && !files.contains(target) && !dirs.contains(target))
            m_watcher.addPath(target);
    }
}

// Publishes a blank snapshot at once, so the previous repository's branches and files are not
// shown for the new workspace. Resetting the primed flag gives the new workspace its own first
// fetch.
void GitService::onWorkspaceChanged()
{
    forgetObjectFormat();
    GitSnapshot s;
    s.workspaceOpen = workspaceOpen();
    storeSnapshot(s);
    m_autoFetchPrimed = false;
    m_autoFetchTimer.stop();
    emit snapshotChanged(snapshot());
    // Watching starts after 120 ms, or sooner if the settle time is shorter, so it is never set up
    // later than the refresh below is asked for. Both callbacks check the workspace again, as it
    // may have closed meanwhile.
    QTimer::singleShot(qMin(120, m_openSettleMs), this, [this] {
        if (workspaceOpen())
            watchGitDir();
    });
    QTimer::singleShot(m_openSettleMs, this, [this] {
        if (workspaceOpen())
            refreshDebounced(50);
    });
}

void GitService::onBusEvent(const BusEvent &event)
{
    if (event.type != QLatin1String("workspace.file_written") && event.type != QLatin1String("workspace.file_staged"))
        return;
    // Writes that come from an accept wait 900 ms instead of 350, and each further event restarts
    // the wait, so a run of files written close together ends in one refresh. A payload without
    // the field counts as an ordinary write.
    const bool fromAccept = event.payload.value(QStringLiteral("from_accept")).toBool(false);
    refreshDebounced(fromAccept ? 900 : 350);
}
