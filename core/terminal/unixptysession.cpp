#include "core/terminal/unixptysession.h"

#ifdef Q_OS_WIN
// Carried by the Windows build for its meta-object; nothing starts it there.

UnixPtySession::Hooks &UnixPtySession::hooks()
{
    static Hooks hooks;
    return hooks;
}

UnixPtySession::UnixPtySession(QObject *parent) : QObject(parent) {}
UnixPtySession::~UnixPtySession() = default;

bool UnixPtySession::inputEchoed() const
{
    return true;
}

QString UnixPtySession::resolveShell()
{
    return QString();
}

bool UnixPtySession::slaveNameForMaster(int, char *, size_t)
{
    return false;
}

void UnixPtySession::startSession(const QString &, int, int)
{
    emit startFailed(QStringLiteral("Unix PTY is only available on POSIX hosts."));
}

void UnixPtySession::writeBytesQueued(const QByteArray &) {}
void UnixPtySession::resizeQueued(int, int) {}
void UnixPtySession::stopSession() {}
void UnixPtySession::onMasterReadable() {}
void UnixPtySession::onMasterWritable() {}
void UnixPtySession::onShellExited() {}

#else

#include "core/app/standardstreams.h"
#include "core/shell/processtable.h"
#include "core/shell/shellprofile.h"
#include "core/terminal/ansitexthelper.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSet>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kReadBlock = 4096;
// Most read in one wake-up: a shell that writes faster than we read must not
// keep this thread in the loop or grow one chunk without end. The notifier
// fires again while bytes remain.
constexpr qsizetype kMaxReadBurst = 64 * 1024;
// Time an exiting shell gets to be reaped after its side of the terminal closed.
constexpr int kExitGraceMs = 200;
// Time a shell gets after SIGHUP (to save its history) before SIGKILL.
constexpr int kHangupGraceMs = 500;
// How often the shell is polled for its exit where no pidfd can be had.
constexpr int kExitPollMs = 100;

QString posixError(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

int clampDimension(int value, int fallback)
{
    return value >= 1 && value <= 999 ? value : fallback;
}

// False when `text` does not fit: a cut path names another file or folder.
bool copyInto(char *buffer, size_t size, const QByteArray &text)
{
    if (static_cast<size_t>(text.size()) >= size || text.contains('\0'))
        return false;
    std::memcpy(buffer, text.constData(), static_cast<size_t>(text.size()));
    buffer[text.size()] = '\0';
    return true;
}

// Polls for the child's exit for up to `ms`, leaving it unreaped, so that
// signals sent to its group and session reach only what it left.
bool exitedWithin(pid_t pid, int ms, bool *failed)
{
    const ChildState state = waitChildEnded(pid, ms, 5);
    *failed = state == ChildState::NotOurs;
    return state == ChildState::Ended;
}

// Reaps the exited child; true with `status` set.
bool reapExited(pid_t pid, int *status)
{
    pid_t r;
    do {
        r = ::waitpid(pid, status, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid;
}

// The process groups with a member in session `sid`. Where /proc cannot be
// read, the session's own and its terminal's foreground group read before
// (where it can, one it does not list has emptied, and its number may be
// another's).
QSet<int> sessionGroups(int sid, int foregroundGroup)
{
    QSet<int> groups;
    if (!visitProcesses([&groups, sid](const ProcessStat &process) {
            if (process.session == sid)
                groups.insert(int(process.group));
            return false;
        })) {
        groups.insert(sid);
        if (foregroundGroup > 0)
            groups.insert(foregroundGroup);
    }
    return groups;
}

} // namespace

UnixPtySession::Hooks &UnixPtySession::hooks()
{
    static Hooks h;
    return h;
}

UnixPtySession::UnixPtySession(QObject *parent) : QObject(parent) {}

UnixPtySession::~UnixPtySession()
{
    stopSession();
}

QString UnixPtySession::resolveShell()
{
    if (!hooks().shellProgram.isEmpty())
        return hooks().shellProgram;
    // The user's own login shell, as a terminal emulator starts it (fish,
    // tcsh, ... included); the agent's command shell profile only when
    // SHELL names no program.
    const QString shell = qEnvironmentVariable("SHELL");
    const QFileInfo shellInfo(shell);
    if (!shell.isEmpty() && shellInfo.isFile() && shellInfo.isExecutable())
        return shell;
    const QString profile = ShellProfile::current().executable;
    if (!profile.isEmpty() && QFileInfo::exists(profile))
        return profile;
    for (const char *fallback : {"/bin/bash", "/bin/sh"}) {
        if (QFileInfo::exists(QLatin1String(fallback)))
            return QLatin1String(fallback);
    }
    return {};
}

bool UnixPtySession::inputEchoed() const
{
    QMutexLocker locker(&m_masterLock);
    struct termios attributes{};
    if (m_master < 0 || ::tcgetattr(m_master, &attributes) != 0)
        return true;
    // Line editors (readline, zle) switch canonical mode and echo off and
    // echo by themselves; only a line read with echo off is hidden.
    return (attributes.c_lflag & ECHO) != 0 || (attributes.c_lflag & ICANON) == 0;
}

bool UnixPtySession::slaveNameForMaster(int fd, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    return ::ptsname_r(fd, buffer, size) == 0;
}

void UnixPtySession::startSession(const QString &workingDirectory, int cols, int rows)
{
    if (m_running.load()) {
        emit startFailed(QStringLiteral("Unix PTY session already running."));
        return;
    }
    m_exitReported.store(false);
    m_shellReaped = false;
    m_utf8Tail.clear();
    m_pendingInput.clear();
    QString error;
    if (!spawn(workingDirectory, cols, rows, &error)) {
        emit startFailed(error);
        return;
    }
    m_running.store(true);
    emit started(m_program + QStringLiteral(" (PTY)"));
}

bool UnixPtySession::spawn(const QString &cwd, int cols, int rows, QString *error)
{
    StandardStreams::openMissing();
    const auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    m_program = resolveShell();
    if (m_program.isEmpty())
        return fail(QStringLiteral("No interactive shell found (SHELL, /bin/bash, /bin/sh)."));
    if (!QFileInfo(cwd).isDir())
        return fail(QStringLiteral("Working directory is not a directory."));
    // A path that does not fit whole is refused, never cut to another one.
    char cwdBuffer[PATH_MAX];
    char programBuffer[PATH_MAX];
    if (!copyInto(cwdBuffer, sizeof cwdBuffer, cwd.toLocal8Bit())
        || !copyInto(programBuffer, sizeof programBuffer, m_program.toLocal8Bit()))
        return fail(QStringLiteral("Path of the shell or working directory is too long."));

    const int flags = O_RDWR | O_NOCTTY | O_CLOEXEC;
    {
        QMutexLocker locker(&m_masterLock);
        m_master = hooks().openMaster ? hooks().openMaster(flags) : ::posix_openpt(flags);
        // Not on 0, 1 or 2 (free in a program started without them): this
        // side's writes to its own streams would be typed into the shell.
        if (m_master >= 0 && !StandardStreams::moveAbove(m_master)) {
            ::close(m_master);
            m_master = -1;
        }
        if (m_master < 0)
            m_master = -1;
    }
    if (m_master < 0) {
        return fail(posixError("posix_openpt"));
    }
    if (::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
        const QString text = posixError("grantpt/unlockpt");
        closeMaster();
        return fail(text);
    }
    char slaveName[128];
    if (!slaveNameForMaster(m_master, slaveName, sizeof slaveName)) {
        const QString text = posixError("ptsname");
        closeMaster();
        return fail(text);
    }

    // Everything the child needs is prepared here: it must not allocate after fork.
    const unsigned short wsCols = static_cast<unsigned short>(clampDimension(cols, 80));
    const unsigned short wsRows = static_cast<unsigned short>(clampDimension(rows, 24));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
    env.insert(QStringLiteral("COLORTERM"), QStringLiteral("truecolor"));
    env.remove(QStringLiteral("COLUMNS"));
    env.remove(QStringLiteral("LINES"));
    std::vector<QByteArray> envStorage;
    for (const QString &key : env.keys())
        envStorage.push_back(key.toLocal8Bit() + '=' + env.value(key).toLocal8Bit());
    std::vector<char *> envp;
    for (QByteArray &entry : envStorage)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    char interactiveFlag[] = "-i";
    char *argv[] = {programBuffer, interactiveFlag, nullptr};

    // The size goes on the master before the fork: set by the child, it could
    // land after, and undo, a resize that follows the start at once.
    struct winsize ws{wsRows, wsCols, 0, 0};
    ::ioctl(m_master, TIOCSWINSZ, &ws);
    // Signals stay blocked across the fork until the child has dropped the
    // parent's handlers, so none of those runs in the child.
    sigset_t noSignals;
    sigset_t everySignal;
    sigset_t parentMask;
    sigemptyset(&noSignals);
    sigfillset(&everySignal);
    ::pthread_sigmask(SIG_SETMASK, &everySignal, &parentMask);

    const pid_t pid = ::fork();
    if (pid != 0)
        ::pthread_sigmask(SIG_SETMASK, &parentMask, nullptr);
    if (pid < 0) {
        const QString text = posixError("fork");
        closeMaster();
        return fail(text);
    }
    if (pid == 0) {
        for (int sig = 1; sig < NSIG; ++sig)
            ::signal(sig, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
        ::close(m_master);
        if (::setsid() < 0)
            ::_exit(127);
        const int slave = ::open(slaveName, O_RDWR);
        if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) < 0)
            ::_exit(127);
        if (::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0)
            ::_exit(127);
        if (slave > 2)
            ::close(slave);
        if (::chdir(cwdBuffer) < 0)
            ::_exit(127);
        ::execve(programBuffer, argv, envp.data());
        ::_exit(127);
    }

    m_pid = pid;
    m_sessionId = pid;
    watchShellExit();
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    applyWinsize(cols, rows);
    m_readNotifier = new QSocketNotifier(m_master, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &UnixPtySession::onMasterReadable);
    m_writeNotifier = new QSocketNotifier(m_master, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &UnixPtySession::onMasterWritable);
    return true;
}

// A job left in the background keeps the terminal open after the shell has
// gone, so the end of the terminal cannot tell the shell's exit.
void UnixPtySession::watchShellExit()
{
#ifdef SYS_pidfd_open
    m_pidfd = int(::syscall(SYS_pidfd_open, m_pid, 0));
#endif
    if (m_pidfd >= 0) {
        m_exitNotifier = new QSocketNotifier(m_pidfd, QSocketNotifier::Read, this);
        connect(m_exitNotifier, &QSocketNotifier::activated, this, &UnixPtySession::onShellExited);
        return;
    }
    m_exitPoll = new QTimer(this);
    m_exitPoll->setInterval(kExitPollMs);
    connect(m_exitPoll, &QTimer::timeout, this, &UnixPtySession::onShellExited);
    m_exitPoll->start();
}

void UnixPtySession::stopWatchingShellExit()
{
    if (m_exitNotifier) {
        m_exitNotifier->setEnabled(false);
        delete m_exitNotifier;
        m_exitNotifier = nullptr;
    }
    if (m_pidfd >= 0)
        ::close(m_pidfd);
    m_pidfd = -1;
    delete m_exitPoll;
    m_exitPoll = nullptr;
    if (m_exitGrace)
        m_exitGrace->stop();
}

void UnixPtySession::onShellExited()
{
    if (m_pid <= 0 || m_shellExited)
        return;
    // Only noted: the shell is reaped once what it left was hung up.
    bool failed = false;
    const bool exited = exitedWithin(m_pid, 0, &failed);
    if (!exited && !failed)
        return;
    stopWatchingShellExit();
    if (exited)
        m_shellExited = true;
    else
        m_pid = -1;
    // What the shell wrote last may still be on its way to the master: read
    // it, and close a moment later when the end of the terminal does not come.
    onMasterReadable();
    if (m_master < 0)
        return;
    if (!m_exitGrace) {
        m_exitGrace = new QTimer(this);
        m_exitGrace->setSingleShot(true);
        connect(m_exitGrace, &QTimer::timeout, this, [this] {
            onMasterReadable();
            if (m_master >= 0)
                closeSession(0, QString());
        });
    }
    m_exitGrace->start(kExitGraceMs);
}

void UnixPtySession::emitDecoded(const QByteArray &chunk)
{
    if (chunk.isEmpty())
        return;
    const QString text = AnsiTextHelper::decodeUtf8Incremental(&m_utf8Tail, chunk);
    if (!text.isEmpty())
        emit output(text);
}

void UnixPtySession::onMasterReadable()
{
    if (m_master < 0)
        return;
    QByteArray buffer;
    char block[kReadBlock];
    for (;;) {
        if (buffer.size() >= kMaxReadBurst) {
            emitDecoded(buffer);
            return;
        }
        const ssize_t n = ::read(m_master, block, sizeof block);
        if (n > 0) {
            buffer.append(block, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            emitDecoded(buffer);
            return;
        }
        emitDecoded(buffer);
        closeSession(0, QString(), true);
        return;
    }
}

void UnixPtySession::writeBytesQueued(const QByteArray &bytes)
{
    if (m_master < 0 || bytes.isEmpty())
        return;
    // A paste can be larger than the terminal's input queue: keep what the
    // kernel does not take yet, in order, and write it once the master drains.
    m_pendingInput.append(bytes);
    flushPendingInput();
}

void UnixPtySession::onMasterWritable()
{
    flushPendingInput();
}

void UnixPtySession::flushPendingInput()
{
    qsizetype done = 0;
    while (m_master >= 0 && done < m_pendingInput.size()) {
        const ssize_t n = ::write(m_master, m_pendingInput.constData() + done,
                                  static_cast<size_t>(m_pendingInput.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        m_pendingInput.clear();
        done = 0;
        break;
    }
    m_pendingInput.remove(0, done);
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(!m_pendingInput.isEmpty());
}

void UnixPtySession::resizeQueued(int cols, int rows)
{
    applyWinsize(cols, rows);
}

void UnixPtySession::applyWinsize(int cols, int rows)
{
    if (m_master < 0)
        return;
    struct winsize ws{static_cast<unsigned short>(clampDimension(rows, 24)),
                      static_cast<unsigned short>(clampDimension(cols, 80)), 0, 0};
    ::ioctl(m_master, TIOCSWINSZ, &ws);
}

void UnixPtySession::closeMaster()
{
    for (QSocketNotifier **notifier : {&m_readNotifier, &m_writeNotifier}) {
        if (*notifier) {
            (*notifier)->setEnabled(false);
            delete *notifier;
            *notifier = nullptr;
        }
    }
    QMutexLocker locker(&m_masterLock);
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
    m_pendingInput.clear();
}

// Jobs the shell leaves behind get what a terminal that goes away sends:
// SIGHUP, and SIGCONT for the stopped ones.
void UnixPtySession::hangUpSession(int foregroundGroup)
{
    if (m_sessionId <= 0)
        return;
    const QSet<int> groups = sessionGroups(m_sessionId, foregroundGroup);
    const int own = ::getpgrp();
    for (const int group : std::as_const(groups)) {
        if (group <= 1 || group == own)
            continue;
        ::kill(-group, SIGHUP);
        ::kill(-group, SIGCONT);
    }
}

void UnixPtySession::closeSession(int exitCode, const QString &error, bool childClosedTerminal)
{
    stopWatchingShellExit();
    int foregroundGroup = -1;
    {
        QMutexLocker locker(&m_masterLock);
        if (m_master >= 0)
            foregroundGroup = ::tcgetpgrp(m_master);
    }
    closeMaster();
    pid_t held = -1;
    if (m_pid > 0) {
        const pid_t pid = m_pid;
        bool failed = false;
        // The terminal can report end of file a moment before the exiting
        // shell is reapable; signalling it then would turn "exit 3" into 137.
        bool exited = m_shellExited || exitedWithin(pid, childClosedTerminal ? kExitGraceMs : 0, &failed);
        if (!exited && !failed) {
            ::kill(-pid, SIGHUP);
            ::kill(pid, SIGHUP);
            exited = exitedWithin(pid, kHangupGraceMs, &failed);
        }
        if (!exited && !failed) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            exited = exitedWithin(pid, -1, &failed);
        }
        if (exited)
            held = pid;
        m_pid = -1;
        m_shellExited = false;
    }
    // The session's number is the shell's: its jobs are hung up while the
    // exited shell still holds it, or not at all.
    if (held > 0) {
        if (hooks().beforeHangUp)
            hooks().beforeHangUp(held);
        hangUpSession(foregroundGroup);
        int status = 0;
        if (reapExited(held, &status)) {
            m_shellReaped = true;
            m_shellStatus = status;
        }
    }
    if (m_shellReaped) {
        const int status = m_shellStatus;
        if (WIFEXITED(status))
            exitCode = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            exitCode = 128 + WTERMSIG(status);
        else
            exitCode = -1;
    }
    m_sessionId = -1;
    m_running.store(false);
    if (!m_exitReported.exchange(true))
        emit exited(exitCode, error);
}

void UnixPtySession::stopSession()
{
    if (m_master < 0 && m_pid <= 0) {
        m_running.store(false);
        return;
    }
    closeSession(0, QString());
}
#endif
