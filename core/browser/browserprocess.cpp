#include "core/app/ownerfolder.h"
#include "core/app/standardstreams.h"
#include "core/browser/browserengine.h"
#include "core/shell/processtable.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>
#include <QUuid>

#ifdef Q_OS_WIN
#include "core/browser/browserpipe_win.h"
#else
#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;
#endif

namespace {

const QString kPipeSwitch = QStringLiteral("--remote-debugging-pipe");
// A cold start on a busy two-core machine took more than 8 s.
constexpr int kProbeWaitMs = 5000;

QString newViewId()
{
    return QStringLiteral("tab-%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
}

#ifdef Q_OS_WIN
constexpr int kProcessStartMs = 5000;
constexpr int kKillWaitMs = 1500;

// Whether another live browser holds `profile`: Chromium keeps its
// "lockfile" there open for writing, shared for reading at most, while it
// runs; one left behind opens.
bool profileHeldElsewhere(const QString &profile)
{
    QFile lock(QDir(profile).filePath(QStringLiteral("lockfile")));
    if (!lock.exists())
        return false;
    return !lock.open(QIODevice::ReadWrite | QIODevice::ExistingOnly);
}
#else
constexpr int kTermGraceMs = 3000;
// A browser quits within a fraction of a second of its pipe closing.
constexpr int kPipeQuitGraceMs = 1500;

// Whether `pid` still runs the browser we started: its command line holds the
// pipe switch and our profile. A pid the system handed to someone else does not.
bool isOurBrowser(qint64 pid, const QString &profile)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> args = file.readAll().split('\0');
    const QByteArray profileArg = QStringLiteral("--user-data-dir=%1").arg(profile).toLocal8Bit();
    return args.contains(kPipeSwitch.toLatin1()) && args.contains(profileArg);
}

// Whether another live browser on this machine holds `profile`: Chromium's
// lock names the host and pid of the holder, and a second browser started
// there hands its work to the first and quits.
bool profileHeldElsewhere(const QString &profile)
{
    const QString lock = QFile::symLinkTarget(QDir(profile).filePath(QStringLiteral("SingletonLock")));
    const QString target = QFileInfo(lock).fileName();
    const qsizetype dash = target.lastIndexOf(QLatin1Char('-'));
    if (dash <= 0)
        return false;
    bool ok = false;
    const qint64 pid = target.mid(dash + 1).toLongLong(&ok);
    if (!ok || pid <= 0 || target.left(dash) != QSysInfo::machineHostName())
        return false;
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

// Starts `program` with our end of the pipe as fds 3 and 4 and nothing else
// inherited; the pid, or 0 with errno's text in `error`.
qint64 spawnBrowser(const QString &program, const QStringList &args, const QString &workDir, int childFd,
                    QString *error)
{
    QList<QByteArray> storage;
    storage.append(QFile::encodeName(program));
    for (const QString &arg : args)
        storage.append(arg.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const QByteArray dir = QFile::encodeName(workDir);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, childFd, 3);
    posix_spawn_file_actions_adddup2(&actions, childFd, 4);
    posix_spawn_file_actions_addchdir_np(&actions, dir.constData());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Its own session: no terminal signal of ours reaches it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        if (error)
            *error = QString::fromLocal8Bit(strerror(rc));
        return 0;
    }
    return pid;
}
#endif

} // namespace

QString BrowserAutomation::Engine::defaultProfileDir()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
        .filePath(QStringLiteral("browser-profile"));
}

QStringList BrowserAutomation::Engine::launchArguments(const QString &program, const QString &profile, bool headed)
{
    QStringList args{kPipeSwitch,
                     QStringLiteral("--user-data-dir=%1").arg(profile),
                     QStringLiteral("--no-first-run"),
                     QStringLiteral("--no-default-browser-check"),
                     QStringLiteral("--disable-sync"),
                     QStringLiteral("--disable-background-networking"),
                     QStringLiteral("--disable-component-update"),
                     QStringLiteral("--disable-features=Translate,MediaRouter"),
                     QStringLiteral("--window-size=1280,800")};
    if (program.contains(QLatin1String("msedge"), Qt::CaseInsensitive))
        args << QStringLiteral("--disable-features=msEdgeSidebar,msEdgeUpdate,Translate,MediaRouter");
    if (!headed)
        args << QStringLiteral("--headless=new") << QStringLiteral("--disable-gpu")
             << QStringLiteral("--hide-scrollbars") << QStringLiteral("--mute-audio");
    args << QStringLiteral("about:blank");
    return args;
}

#ifdef Q_OS_WIN
void BrowserAutomation::Engine::endBrowser()
{
    browser.reset();
    if (pipe)
        pipe->close();
    pipe.reset();
    const qint64 pid = browserPid;
    browserPid = 0;
    // The whole tree, its helpers with it; by id only while our handle shows
    // the browser still running (an ended one's id may be another's now).
    (void)killBrowserTree(browserProcess ? static_cast<HANDLE>(browserPin) : nullptr, DWORD(qMax<qint64>(pid, 0)));
    if (browserPin)
        CloseHandle(static_cast<HANDLE>(browserPin));
    browserPin = nullptr;
    if (browserProcess) {
        browserProcess->kill();
        (void)browserProcess->waitForFinished(kKillWaitMs);
        browserProcess->deleteLater();
        browserProcess = nullptr;
    }
    dropOwnProfile();
}
#else
void BrowserAutomation::Engine::endBrowser()
{
    browser.reset();
    // Closing the pipe alone asks the browser to quit. Closed outright: a
    // call that still holds a tab's connection must not keep it open.
    if (pipe)
        pipe->close();
    pipe.reset();
    if (browserPid <= 0)
        return;
    const qint64 pid = browserPid;
    browserPid = 0;
    // The browser leads a process group of its own (its session): helpers it
    // started, and that outlive it, go with it.
    const auto signalAll = [pid](int signal) { return ::kill(-pid_t(pid), signal) == 0; };
    const ChildState state = childState(pid_t(pid));
    if (state == ChildState::NotOurs)
        return;
    // Ended or not, it is the one we can reap until we do.
    const auto waitEnded = [pid](int ms) { return waitChildEnded(pid_t(pid), ms, 20) != ChildState::Running; };
    if (state == ChildState::Running) {
        if (!isOurBrowser(pid, launchedProfile))
            return;
        // With its pipe closed it quits as it would by itself, taking its
        // folder in the temporary folder with it; ended by a signal it leaves
        // that behind.
        if (!waitEnded(kPipeQuitGraceMs)) {
            (void)signalAll(SIGTERM);
            if (!waitEnded(kTermGraceMs) && isOurBrowser(pid, launchedProfile))
                (void)signalAll(SIGKILL);
            (void)waitEnded(kTermGraceMs);
        }
    }
    // Not yet reaped, our child keeps its group ours: its helpers that
    // outlive it go with it, and nobody else's group can have its number.
    // Reaped by someone else, the number may be another's.
    if (childState(pid_t(pid)) != ChildState::NotOurs)
        (void)signalAll(SIGKILL);
    int status = 0;
    (void)::waitpid(pid_t(pid), &status, WNOHANG);
    dropOwnProfile();
}
#endif

void BrowserAutomation::Engine::dropOwnProfile()
{
    if (!ownProfile.isEmpty())
        (void)QDir(ownProfile).removeRecursively();
    ownProfile.clear();
}

bool BrowserAutomation::Engine::launchChrome(bool wantHeaded, QString *error)
{
    StandardStreams::openMissing();
    const auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    const QString program = BrowserAutomation::findBrowserBinary();
    if (program.isEmpty())
        return fail(QStringLiteral("Chrome or Edge was not found."));

    if (browserPid > 0 && browser) {
        // Long enough for a busy machine: a browser that misses it is ended,
        // and every tab with it.
        const QJsonObject probe = browser->send(QStringLiteral("Browser.getVersion"), {}, kProbeWaitMs);
        const bool alive = !probe.contains(QStringLiteral("error"));
        if (alive && (wantHeaded || !headed))
            return true;
        if (!alive && !tabs.empty())
            browserLost = true;
    }
    // A browser that stopped answering still holds its profile: end it
    // before another starts there.
    shutdown();

    const QString shared = profileDir.isEmpty() ? defaultProfileDir() : profileDir;
    QString profile = shared;
    // Another Vorlex runs its browser there: this process gets a folder of
    // its own inside, for as long as its browser runs.
    const bool held = profileHeldElsewhere(shared);
    if (held)
        profile = QDir(shared).filePath(QStringLiteral("process-%1").arg(QCoreApplication::applicationPid()));
    // It holds cookies and site data.
    if (!makeOwnerOnlyFolder(shared) || (held && !makeOwnerOnlyFolder(profile, shared)))
        return fail(QStringLiteral("Could not create the browser profile folder %1").arg(profile));
    if (held)
        ownProfile = profile;

#ifdef Q_OS_WIN
    auto ends = std::make_unique<BrowserPipeWin>();
    auto start = std::make_shared<BrowserStartWin>();
    DWORD code = 0;
    if (!ends->create(&code) || !start->prepare(ends->childReadEnd(), ends->childWriteEnd(), &code)) {
        dropOwnProfile();
        return fail(QStringLiteral("Failed to launch %1: %2")
                        .arg(program, QString::fromStdString(browserWinErrorText(code))));
    }
    auto *process = new QProcess(this);
    process->setProgram(program);
    process->setArguments(launchArguments(program, profile, wantHeaded));
    process->setWorkingDirectory(profile);
    // The start block names the NUL device as descriptors 0 to 2 itself.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->setCreateProcessArgumentsModifier([start](QProcess::CreateProcessArguments *args) {
        start->allowInheritance();
        args->startupInfo = start->startupInfo();
        args->inheritHandles = TRUE;
        args->flags = BrowserStartWin::creationFlags(args->flags);
    });
    process->start(QIODevice::ReadWrite);
    const bool started = process->waitForStarted(kProcessStartMs);
    // No other child may take the five handles along from now on.
    process->setCreateProcessArgumentsModifier({});
    start.reset();
    ends->closeChildEnds();
    if (!started) {
        const QString why = process->errorString();
        process->deleteLater();
        dropOwnProfile();
        return fail(QStringLiteral("Failed to launch %1: %2").arg(program, why));
    }
    browserProcess = process;
    const qint64 pid = process->processId();
    // Taken while QProcess still holds its own handle: the id is the browser's.
    browserPin = pinBrowserProcess(DWORD(pid));
    pipe = std::make_shared<CdpPipe>(std::move(ends));
    pipe->setWakeEvent(wakeEvent);
#else
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        dropOwnProfile();
        return fail(QStringLiteral("Failed to launch %1").arg(program));
    }
    // None on 0, 1 or 2 (free in a program started without them): the
    // child's /dev/null goes there before its end is put on 3 and 4.
    if (!StandardStreams::moveAbove(fds[0]) || !StandardStreams::moveAbove(fds[1])) {
        ::close(fds[0]);
        ::close(fds[1]);
        dropOwnProfile();
        return fail(QStringLiteral("Failed to launch %1").arg(program));
    }
    QString spawnError;
    const qint64 pid = spawnBrowser(program, launchArguments(program, profile, wantHeaded), profile, fds[1],
                                    &spawnError);
    ::close(fds[1]);
    if (pid <= 0) {
        ::close(fds[0]);
        dropOwnProfile();
        return fail(QStringLiteral("Failed to launch %1").arg(program));
    }
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    pipe = std::make_shared<CdpPipe>(fds[0]);
    pipe->setWakeFd(wakeFd);
#endif
    pipe->readWhenIdle();
    browser = std::make_unique<WsConn>(pipe, QString());
    browserPid = pid;
    headed = wantHeaded;
    launchedProfile = profile;

    const QDeadlineTimer deadline(startWaitMs);
    while (!deadline.hasExpired()) {
        const int wait = int(qBound<qint64>(qint64(1), deadline.remainingTime(), qint64(400)));
        const QJsonObject probe = browser->send(QStringLiteral("Browser.getVersion"), {}, wait);
        if (!probe.contains(QStringLiteral("error"))) {
            // Every page is watched from its first request on, those that
            // pages open themselves too, not once a tool first uses them.
            browser->eventFilter = [this](const QJsonObject &event) { return handleBrowserEvent(event); };
            // Nothing lands on the disk outside the profile: a page's
            // download is refused and reported to the call instead.
            const QJsonObject denied = browser->send(QStringLiteral("Browser.setDownloadBehavior"),
                                                     {{QStringLiteral("behavior"), QStringLiteral("deny")},
                                                      {QStringLiteral("eventsEnabled"), true}},
                                                     4000);
            if (isError(denied)) {
                endBrowser();
                return fail(QStringLiteral("Could not turn off downloads in the browser: %1").arg(cdpError(denied)));
            }
            // A browser without it has its tabs attached as tools use them.
            (void)browser->send(QStringLiteral("Target.setAutoAttach"),
                                {{QStringLiteral("autoAttach"), true},
                                 {QStringLiteral("waitForDebuggerOnStart"), true},
                                 {QStringLiteral("flatten"), true},
                                 {QStringLiteral("filter"),
                                  QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("page")}}}}},
                                4000);
            refreshTabsFromChrome();
#ifndef Q_OS_WIN
            // The browser holds the profile now: no other process of ours
            // serves copies from its folder.
            removeServedLeftovers();
#endif
            return true;
        }
        if (!pipe->isOpen()) {
            // It quit (or never was a browser): nothing will ever answer.
            endBrowser();
            return fail(QStringLiteral("Failed to launch %1").arg(program));
        }
    }
    return fail(QStringLiteral("Timed out waiting for Chrome DevTools on its pipe"));
}

void BrowserAutomation::Engine::refreshTabsFromChrome()
{
    if (!browser)
        return;
    const quint64 asked = ++tabListsAsked;
    const QJsonObject reply = browser->send(QStringLiteral("Target.getTargets"), {}, 4000);
    // A list that did not come (a busy or stuck browser) forgets no tab: the
    // tabs would come back under new view ids, their references lost.
    const QJsonValue listed = cdpResult(reply).value(QStringLiteral("targetInfos"));
    if (!listed.isArray())
        return;
    const QJsonArray list = listed.toArray();
    std::vector<std::unique_ptr<TabState>> fresh;
    for (const QJsonValue &value : list) {
        const QJsonObject target = value.toObject();
        const QString type = target.value(QStringLiteral("type")).toString();
        if (!type.isEmpty() && type != QLatin1String("page"))
            continue;
        const QString id = target.value(QStringLiteral("targetId")).toString();
        // The same record, not a copy: a call waiting on the tab holds it.
        std::unique_ptr<TabState> record;
        auto old = std::find_if(tabs.begin(), tabs.end(),
                                [&id](const std::unique_ptr<TabState> &tab) { return tab && tab->targetId == id; });
        if (old != tabs.end()) {
            record = std::move(*old);
        } else {
            record = std::make_unique<TabState>();
            record->viewId = newViewId();
            record->downloadTab = makingDownloadTab;
        }
        record->targetId = id;
        record->browserContext = target.value(QStringLiteral("browserContextId")).toString();
        record->url = target.value(QStringLiteral("url")).toString();
        record->title = target.value(QStringLiteral("title")).toString();
        fresh.push_back(std::move(record));
    }
    for (auto &gone : tabs) {
        // Attached while the list was on its way: the list may predate the
        // tab, whose session is the only one that lets it run.
        if (gone && gone->ws && gone->ws->open && gone->attachedDuringList >= asked)
            fresh.push_back(std::move(gone));
        else if (gone)
            retired.push_back(std::move(gone));
    }
    tabs = std::move(fresh);
    if (callDepth == 0)
        retired.clear();
    if (!tabs.empty() && currentViewId.isEmpty())
        makeCurrent(tabs.front().get());
}

QString BrowserAutomation::Engine::ownContext(const TabState *tab) const
{
    return conversationContexts.values().contains(tab->browserContext) ? tab->browserContext : QString();
}

QString BrowserAutomation::Engine::createChromeTab(const QString &url, const QString &context)
{
    if (!browser)
        return QString();
    const QString target = url.isEmpty() ? QStringLiteral("about:blank") : url;
    frontTargetId.clear();
    QJsonObject params{{QStringLiteral("url"), target}};
    if (!context.isEmpty()) {
        params.insert(QStringLiteral("browserContextId"), context);
    } else if (agentCall) {
        // An agent's tab never opens among the user's cookies and storage.
        const QString context = callContext();
        if (context.isEmpty())
            return QString();
        params.insert(QStringLiteral("browserContextId"), context);
    }
    const QJsonObject reply = browser->send(QStringLiteral("Target.createTarget"), params, 4000);
    const QString targetId = cdpResult(reply).value(QStringLiteral("targetId")).toString();
    refreshTabsFromChrome();
    if (targetId.isEmpty())
        return QString();
    for (const auto &tab : tabs) {
        if (tab->targetId == targetId) {
            makeCurrent(tab.get());
            return tab->viewId;
        }
    }
    return QString();
}

QString BrowserAutomation::Engine::callContext()
{
    if (!agentCall || !browser)
        return QString();
    const QString conversation = ConversationWorkspaceScope::currentConversationId();
    if (const auto known = conversationContexts.constFind(conversation); known != conversationContexts.constEnd())
        return *known;
    const QJsonObject reply = browser->send(QStringLiteral("Target.createBrowserContext"),
                                            {{QStringLiteral("disposeOnDetach"), false}}, 4000);
    const QString context = cdpResult(reply).value(QStringLiteral("browserContextId")).toString();
    if (context.isEmpty())
        return QString();
    // The browser's refusal of downloads holds for its default context only:
    // each context of ours is told again, or not used at all.
    const QJsonObject denied = browser->send(QStringLiteral("Browser.setDownloadBehavior"),
                                             {{QStringLiteral("behavior"), QStringLiteral("deny")},
                                              {QStringLiteral("browserContextId"), context},
                                              {QStringLiteral("eventsEnabled"), true}},
                                             4000);
    if (isError(denied)) {
        (void)browser->send(QStringLiteral("Target.disposeBrowserContext"),
                            {{QStringLiteral("browserContextId"), context}}, 4000);
        return QString();
    }
    conversationContexts.insert(conversation, context);
    return context;
}

bool BrowserAutomation::Engine::tabInCallContext(TabState *tab)
{
    if (!tab)
        return false;
    if (!agentCall)
        return !conversationContexts.values().contains(tab->browserContext);
    return tab->browserContext == callContext();
}

void BrowserAutomation::Engine::disposeConversation(const QString &conversationId)
{
    const QString context = conversationContexts.take(conversationId);
    if (context.isEmpty() || !browser)
        return;
    // Its tabs close with it, and with them every cookie, storage and worker.
    (void)browser->send(QStringLiteral("Target.disposeBrowserContext"),
                        {{QStringLiteral("browserContextId"), context}}, 4000);
    refreshTabsFromChrome();
}

bool BrowserAutomation::Engine::attach(TabState *tab, QString *error)
{
    const auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    if (!tab)
        return fail(QStringLiteral("No browser tab. Call browser_navigate first."));
    if (tab->ws && tab->ws->open) {
        // Watched as it came to be: its setup is answered first.
        if (!tab->ws->busy() && !tab->ws->settle(4000))
            return fail(QStringLiteral("The tab did not answer the commands that set it up."));
        return true;
    }
    // Some call further up still waits in it.
    if (tab->ws && tab->ws->busy())
        return fail(QStringLiteral("The page is still busy with another call."));
    tab->ws.reset();
    tab->frames.clear();
    if (!browser || !browser->open)
        return fail(QStringLiteral("Failed to attach Chrome DevTools to the tab."));
    tab->attaching = true;
    const QJsonObject reply = browser->send(
        QStringLiteral("Target.attachToTarget"),
        {{QStringLiteral("targetId"), tab->targetId}, {QStringLiteral("flatten"), true}}, 4000);
    tab->attaching = false;
    const QString session = cdpResult(reply).value(QStringLiteral("sessionId")).toString();
    if (session.isEmpty())
        return fail(QStringLiteral("Failed to attach Chrome DevTools to the tab."));
    tab->ws = std::make_unique<WsConn>(pipe, session);
    WsConn *conn = tab->ws.get();
    conn->eventFilter = [this, tab, conn](const QJsonObject &event) { return handleTabEvent(tab, conn, event); };
    for (const char *domain : {"Page.enable", "DOM.enable", "Runtime.enable", "Accessibility.enable",
                               "Overlay.enable"})
        (void)conn->send(QString::fromLatin1(domain), {}, 2000);
    // Every file: request of the tab's pages waits for our answer, so that a
    // page can show nothing the gate would not let through.
    const QJsonObject watched = conn->send(
        QStringLiteral("Fetch.enable"),
        {{QStringLiteral("patterns"), QJsonArray{QJsonObject{{QStringLiteral("urlPattern"), QStringLiteral("file://*")}}}}},
        4000);
    if (watched.contains(QStringLiteral("error"))) {
        tab->ws.reset();
        return fail(QStringLiteral("Could not watch the tab's file requests: %1").arg(cdpError(watched)));
    }
    // What the tab shows now was loaded unwatched, until its next load.
    tab->unwatchedDocument = true;
    // Its frames of other sites, as `watchSession` has them.
    (void)conn->send(QStringLiteral("Target.setAutoAttach"),
                     {{QStringLiteral("autoAttach"), true},
                      {QStringLiteral("waitForDebuggerOnStart"), false},
                      {QStringLiteral("flatten"), true},
                      {QStringLiteral("filter"), QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("iframe")}}}}},
                     4000);
    if (tab->ws)
        tab->ws->whileWaiting = [this] { runQueuedCalls(); };
    return true;
}

void BrowserAutomation::Engine::watchSession(WsConn *conn, bool waiting)
{
    // Awaited before a tool's first command (`settle`): a page that moves to
    // another process before Page.enable has its answer reports no load.
    for (const char *domain : {"Page.enable", "DOM.enable", "Runtime.enable", "Accessibility.enable", "Overlay.enable"})
        (void)conn->post(QString::fromLatin1(domain), {}, [](const QJsonObject &) {});
    // Frames of other sites come as sessions of their own. They are not
    // held until watched: holding throttles every frame navigation of the
    // page (a frame swapped every 40 ms starved the browser on two cores),
    // and a frame of another site than its page cannot load file: anyway;
    // the gate refuses one that shows a file (`FrameSession::unwatched`).
    (void)conn->post(QStringLiteral("Target.setAutoAttach"),
                     {{QStringLiteral("autoAttach"), true},
                      {QStringLiteral("waitForDebuggerOnStart"), false},
                      {QStringLiteral("flatten"), true},
                      {QStringLiteral("filter"), QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("iframe")}}}}});
    // Every file: request waits for our answer, so that a page can show
    // nothing the gate would not let through; only then does it run.
    (void)conn->post(
        QStringLiteral("Fetch.enable"),
        {{QStringLiteral("patterns"), QJsonArray{QJsonObject{{QStringLiteral("urlPattern"), QStringLiteral("file://*")}}}}},
        [conn, waiting](const QJsonObject &reply) {
            if (reply.contains(QStringLiteral("error"))) {
                // Left waiting: it shows nothing, and calls say why.
                conn->setFault(QStringLiteral("Could not watch the tab's file requests: %1").arg(cdpError(reply)));
                return;
            }
            if (waiting)
                (void)conn->post(QStringLiteral("Runtime.runIfWaitingForDebugger"), {});
        });
}

bool BrowserAutomation::Engine::handleBrowserEvent(const QJsonObject &event)
{
    const QString method = event.value(QStringLiteral("method")).toString();
    const QJsonObject params = event.value(QStringLiteral("params")).toObject();
    if (method == QLatin1String("Browser.downloadWillBegin")) {
        // Refused by the browser already; the call that caused it says so.
        const QString frame = params.value(QStringLiteral("frameId")).toString();
        TabState *owner = nullptr;
        for (const auto &known : tabs) {
            if (known->targetId == frame || frameSession(known.get(), frame))
                owner = known.get();
        }
        // The program's own fetch for the user is not a new refusal.
        if (owner && owner->downloadTab)
            return true;
        if (downloadList)
            (void)downloadList->add(params.value(QStringLiteral("url")).toString(),
                                    params.value(QStringLiteral("suggestedFilename")).toString(),
                                    owner ? owner->url : QString(), owner ? ownContext(owner) : QString());
        // The window shows the Browser page, where the list is.
        publish(QStringLiteral("browser.download_refused"), {});
        QJsonArray &list = owner ? owner->downloads : strayDownloads;
        if (list.size() < 20)
            list.append(QJsonObject{{QStringLiteral("url"), params.value(QStringLiteral("url"))},
                                    {QStringLiteral("suggestedFilename"), params.value(QStringLiteral("suggestedFilename"))}});
        return true;
    }
    if (method != QLatin1String("Target.attachedToTarget"))
        return false;
    const QJsonObject target = params.value(QStringLiteral("targetInfo")).toObject();
    const QString session = params.value(QStringLiteral("sessionId")).toString();
    const QString targetId = target.value(QStringLiteral("targetId")).toString();
    const bool waiting = params.value(QStringLiteral("waitingForDebugger")).toBool();
    if (target.value(QStringLiteral("type")).toString() != QLatin1String("page") || session.isEmpty()
        || targetId.isEmpty())
        return false;
    TabState *tab = nullptr;
    for (const auto &known : tabs) {
        if (known->targetId == targetId)
            tab = known.get();
    }
    // A tool's own attach, or a tab already watched.
    if (tab && (tab->attaching || (tab->ws && tab->ws->open)))
        return true;
    if (!tab) {
        frontTargetId.clear();
        if (tabs.size() >= 500) {
            (void)browser->post(QStringLiteral("Target.closeTarget"), {{QStringLiteral("targetId"), targetId}});
            return true;
        }
        auto fresh = std::make_unique<TabState>();
        fresh->viewId = newViewId();
        fresh->downloadTab = makingDownloadTab;
        fresh->targetId = targetId;
        fresh->browserContext = target.value(QStringLiteral("browserContextId")).toString();
        fresh->url = target.value(QStringLiteral("url")).toString();
        fresh->title = target.value(QStringLiteral("title")).toString();
        tab = fresh.get();
        tabs.push_back(std::move(fresh));
    }
    // A tab that a page opened is held to the gate of the page that opened
    // it; one a call opens, to that call's.
    const QString opener = target.value(QStringLiteral("openerId")).toString();
    const TabState *from = nullptr;
    for (const auto &known : tabs) {
        if (!opener.isEmpty() && known.get() != tab
            && (known->targetId == opener || frameSession(known.get(), opener)))
            from = known.get();
    }
    if (from) {
        tab->agentOwned = from->agentOwned;
        tab->agentTouched = from->agentTouched;
        tab->claimed = from->claimed;
        tab->conversation = from->conversation;
        tab->agentConversation = from->agentConversation;
    } else {
        claimForAgent(tab);
    }
    tab->attachedDuringList = tabListsAsked;
    tab->ws = std::make_unique<WsConn>(pipe, session);
    WsConn *conn = tab->ws.get();
    conn->eventFilter = [this, tab, conn](const QJsonObject &e) { return handleTabEvent(tab, conn, e); };
    conn->whileWaiting = [this] { runQueuedCalls(); };
    // What an already running page shows was loaded unwatched.
    tab->unwatchedDocument = !waiting;
    watchSession(conn, waiting);
    return true;
}

void BrowserAutomation::Engine::shutdown()
{
    conversationContexts.clear();
    for (auto &tab : tabs)
        retired.push_back(std::move(tab));
    tabs.clear();
    currentViewId.clear();
    endBrowser();
    headed = false;
    if (callDepth == 0) {
        retired.clear();
        retiredFrames.clear();
        retiredSessions.clear();
    }
}
