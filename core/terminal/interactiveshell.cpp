#include "core/terminal/interactiveshell.h"

#include "core/app/standardstreams.h"
#include "core/shell/shellprofile.h"
#include "core/terminal/interactiveshellworker.h"
#include "core/terminal/unixptysession.h"
#ifdef Q_OS_WIN
#include "core/terminal/conptysession.h"
#endif

#include <QFileInfo>
#include <QThread>

namespace {

// Ends a thread of the shell's. A stop still running after the wait (a busy
// machine, a shell slow to die) leaves the thread to finish and delete
// itself: a QThread destroyed while it runs ends the program.
void endThread(QThread *thread, int waitMs)
{
    if (!thread)
        return;
    thread->quit();
    if (thread->wait(waitMs))
        return;
    thread->setParent(nullptr);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    if (thread->isFinished())
        thread->deleteLater();
}

} // namespace

InteractiveShell::InteractiveShell(QObject *parent) : IPtyBackend(parent)
{
    ensureWorker();
}

InteractiveShell::~InteractiveShell()
{
    stop();
    endThread(m_ptyThread, 2000);
    endThread(m_workerThread, 1500);
}

void InteractiveShell::ensureWorker()
{
    if (m_workerThread)
        return;
    // The thread's event dispatcher opens a descriptor at start.
    StandardStreams::openMissing();
    m_workerThread = new QThread(this);
    m_worker = new InteractiveShellWorker;
    m_worker->moveToThread(m_workerThread);
    connect(m_workerThread, &QThread::finished, m_worker, &QObject::deleteLater);
    connect(m_worker, &InteractiveShellWorker::shellStarted, this, &InteractiveShell::onWorkerStarted);
    connect(m_worker, &InteractiveShellWorker::shellFailed, this, &InteractiveShell::onWorkerFailed);
    connect(m_worker, &InteractiveShellWorker::outputReady, this, &IPtyBackend::output);
    connect(m_worker, &InteractiveShellWorker::shellExited, this, &InteractiveShell::onWorkerExited);
    m_workerThread->start(QThread::InheritPriority);
}

void InteractiveShell::ensurePty()
{
    if (m_ptyThread)
        return;
    // The thread's event dispatcher opens a descriptor at start.
    StandardStreams::openMissing();
    m_ptyThread = new QThread(this);
    m_pty = new PtySession;
    m_pty->moveToThread(m_ptyThread);
    connect(m_ptyThread, &QThread::finished, m_pty, &QObject::deleteLater);
    connect(m_pty, &PtySession::started, this, &InteractiveShell::onPtyStarted);
    connect(m_pty, &PtySession::startFailed, this, &InteractiveShell::onPtyFailed);
    connect(m_pty, &PtySession::output, this, &IPtyBackend::output);
    connect(m_pty, &PtySession::exited, this, &InteractiveShell::onPtyExited);
    m_ptyThread->start(QThread::InheritPriority);
}

QObject *InteractiveShell::ptyObject() const
{
    return m_pty;
}

bool InteractiveShell::inputEchoed() const
{
#ifdef Q_OS_WIN
    // The pseudo console does not say when echo is off.
    return true;
#else
    return !(m_ptyInUse && m_pty) || m_pty->inputEchoed();
#endif
}

void InteractiveShell::start(const QString &workingDirectory, int cols, int rows)
{
    requestStart(workingDirectory, cols, rows);
}

void InteractiveShell::requestStart(const QString &workingDirectory, int cols, int rows)
{
    if (refuseStart(m_starting || m_running, workingDirectory))
        return;
    m_workingDirectory = workingDirectory;
    m_starting = true;
    m_fallbackAllowed = true;
    m_cols = std::max(cols, 20);
    m_rows = std::max(rows, 8);
    m_suppressNextExit = false;
    m_ptyInUse = false;
    emit starting();
    if (m_ptyRunOpen) {
        m_deferredStart = true;
        return;
    }
    launch();
}

void InteractiveShell::launch()
{
    ensurePty();
    if (!m_pty) {
        startPipeFallback();
        return;
    }
    m_ptyRunOpen = true;
    QMetaObject::invokeMethod(m_pty, "startSession", Qt::QueuedConnection, Q_ARG(QString, m_workingDirectory),
                              Q_ARG(int, m_cols), Q_ARG(int, m_rows));
}

std::pair<QString, QStringList> InteractiveShell::windowsPipeShell(const ShellProfile &profile)
{
    const QStringList cmdArguments{QStringLiteral("/Q"), QStringLiteral("/K")};
    if (profile.executable.isEmpty())
        return {QStringLiteral("cmd.exe"), cmdArguments};
    switch (profile.kind) {
    case ShellProfile::Kind::PowerShell:
        return {profile.executable, {QStringLiteral("-NoLogo")}};
    case ShellProfile::Kind::Cmd:
        return {profile.executable, cmdArguments};
    default:
        return {profile.executable, {}};
    }
}

void InteractiveShell::startPipeFallback()
{
    ensureWorker();
#ifdef Q_OS_WIN
    const auto [windowsProgram, windowsArguments] = windowsPipeShell(ShellProfile::current());
    m_fallbackProgram = windowsProgram;
    QMetaObject::invokeMethod(m_worker, "startShell", Qt::QueuedConnection, Q_ARG(QString, windowsProgram),
                              Q_ARG(QStringList, windowsArguments), Q_ARG(QString, m_workingDirectory));
#else
    QString program = ShellProfile::current().executable;
    if (program.isEmpty())
        program = QString::fromLocal8Bit(qgetenv("SHELL"));
    if (program.isEmpty())
        program = QStringLiteral("/bin/sh");
    m_fallbackProgram = program;
    QStringList args{QStringLiteral("-i")};
    // Without a terminal the session echoes the typed line itself; bash's
    // line editor would echo it a second time.
    if (QFileInfo(program).fileName() == QLatin1String("bash"))
        args.prepend(QStringLiteral("--noediting"));
    QMetaObject::invokeMethod(m_worker, "startShell", Qt::QueuedConnection, Q_ARG(QString, program),
                              Q_ARG(QStringList, args),
                              Q_ARG(QString, m_workingDirectory));
#endif
}

bool InteractiveShell::write(const QByteArray &bytes, QString *error)
{
    return writeBytes(bytes, error);
}

bool InteractiveShell::writeBytes(const QByteArray &bytes, QString *error)
{
    const auto notRunning = [error] {
        if (error)
            *error = QStringLiteral("Shell is not running.");
        return false;
    };
    if (!m_running)
        return notRunning();
    if (bytes.isEmpty())
        return true;
    if (m_ptyInUse && m_pty) {
        QMetaObject::invokeMethod(m_pty, "writeBytesQueued", Qt::QueuedConnection, Q_ARG(QByteArray, bytes));
        return true;
    }
    if (m_worker) {
        QMetaObject::invokeMethod(m_worker, "writeBytes", Qt::QueuedConnection, Q_ARG(QByteArray, bytes));
        return true;
    }
    return notRunning();
}

bool InteractiveShell::writeLine(const QString &line, QString *error)
{
#ifdef Q_OS_WIN
    return writeBytes((line + QLatin1String("\r\n")).toUtf8(), error);
#else
    return writeBytes((line + QLatin1Char('\n')).toUtf8(), error);
#endif
}

void InteractiveShell::resize(int cols, int rows)
{
    m_cols = std::max(cols, 20);
    m_rows = std::max(rows, 8);
    if (m_running && m_ptyInUse && m_pty)
        QMetaObject::invokeMethod(m_pty, "resizeQueued", Qt::QueuedConnection, Q_ARG(int, m_cols),
                                  Q_ARG(int, m_rows));
}

void InteractiveShell::stop()
{
    const bool wasActive = m_starting || m_running;
    m_fallbackAllowed = false;
    m_starting = false;
    m_running = false;
    m_deferredStart = false;
    if (m_pty)
        QMetaObject::invokeMethod(m_pty, "stopSession", Qt::QueuedConnection);
    if (m_worker)
        QMetaObject::invokeMethod(m_worker, "stopShell", Qt::QueuedConnection);
    if (wasActive && !m_suppressNextExit) {
        m_suppressNextExit = true;
        emit exited(0, QString());
    }
    m_ptyInUse = false;
}

// The old run has ended: a start that waited for it goes ahead now.
bool InteractiveShell::resumeDeferredStart()
{
    m_ptyRunOpen = false;
    if (!m_deferredStart)
        return false;
    m_deferredStart = false;
    launch();
    return true;
}

void InteractiveShell::onPtyStarted(const QString &label)
{
    if (!m_starting || m_deferredStart) {
        QMetaObject::invokeMethod(m_pty, "stopSession", Qt::QueuedConnection);
        return;
    }
    m_fallbackAllowed = false;
    m_starting = false;
    m_running = true;
    m_ptyInUse = true;
    m_suppressNextExit = false;
    emit started(label);
}

void InteractiveShell::onPtyFailed(const QString &error)
{
    if (resumeDeferredStart() || !m_starting)
        return;
    m_ptyInUse = false;
    if (m_fallbackAllowed) {
        m_fallbackAllowed = false;
        startPipeFallback();
        return;
    }
    m_starting = false;
    m_running = false;
    emit startFailed(error);
}

void InteractiveShell::onPtyExited(int exitCode, const QString &error)
{
    if (resumeDeferredStart())
        return;
    if (m_ptyInUse && !m_starting && !m_running) {
        m_ptyInUse = false;
        m_suppressNextExit = false;
        return;
    }
    if (!m_starting && !m_running && !m_ptyInUse)
        return;
    m_ptyInUse = false;
    m_starting = false;
    m_running = false;
    if (m_suppressNextExit)
        m_suppressNextExit = false;
    else
        emit exited(exitCode, error);
}

void InteractiveShell::onWorkerStarted(const QString &label)
{
    if (!m_starting) {
        QMetaObject::invokeMethod(m_worker, "stopShell", Qt::QueuedConnection);
        return;
    }
    m_starting = false;
    m_suppressNextExit = false;
    m_ptyInUse = false;
    m_running = true;
    emit started(label);
}

void InteractiveShell::onWorkerFailed(const QString &error)
{
    if (!m_starting && !m_running)
        return;
    m_ptyInUse = false;
    m_starting = false;
    m_running = false;
    emit startFailed(error);
}

void InteractiveShell::onWorkerExited(int exitCode, const QString &error)
{
    if (m_ptyInUse)
        return;
    m_starting = false;
    m_running = false;
    if (m_suppressNextExit)
        m_suppressNextExit = false;
    else
        emit exited(exitCode, error);
}
