#include "core/terminal/conptysession.h"

#include "core/shell/shellprofile.h"
#include "core/terminal/ansitexthelper.h"

#include <QMutexLocker>
#include <QTimer>

#include <algorithm>

#ifdef Q_OS_WIN
#include "core/terminal/conpty_win.h"

#include <QDir>
#include <QThread>

#include <functional>
#include <utility>
#endif

struct ConPtySession::Link {
    QMutex lock;
    ConPtySession *session = nullptr;
    std::atomic<bool> stop{false};

    // Runs `fn` on the session's thread, unless the shell was closed or the
    // session destroyed by then.
    template <typename Fn>
    void post(Fn fn, const std::shared_ptr<Link> &self)
    {
        QMutexLocker locker(&lock);
        if (!session)
            return;
        QMetaObject::invokeMethod(
            session,
            [self, fn] {
                if (ConPtySession *target = self->attached())
                    fn(target);
            },
            Qt::QueuedConnection);
    }

    ConPtySession *attached()
    {
        QMutexLocker locker(&lock);
        return session;
    }

    void cut()
    {
        stop = true;
        QMutexLocker locker(&lock);
        session = nullptr;
    }
};

#ifdef Q_OS_WIN
struct ConPtySession::Native {
    ConPtyHandles handles;
};

namespace {

// What the reader thread owns: its pipe, its stop flag and its way back.
struct ReaderContext {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    const std::atomic<bool> *stop = nullptr;
    std::function<void(const char *, DWORD)> deliver;
};

void readerDeliver(void *context, const char *bytes, DWORD size)
{
    static_cast<ReaderContext *>(context)->deliver(bytes, size);
}

DWORD WINAPI readerProc(LPVOID argument)
{
    auto *context = static_cast<ReaderContext *>(argument);
    conPtyReadLoop(context->pipe, *context->stop, readerDeliver, context);
    delete context;
    return 0;
}

} // namespace
#else
struct ConPtySession::Native {};
#endif

ConPtySession::ConPtySession(QObject *parent)
    : QObject(parent)
    , m_native(std::make_unique<Native>())
    , m_flushTimer(new QTimer(this))
{
    m_flushTimer->setSingleShot(true);
    m_flushTimer->setInterval(kFlushMs);
    connect(m_flushTimer, &QTimer::timeout, this, &ConPtySession::flushPendingOutput);
}

ConPtySession::~ConPtySession()
{
    stop();
    if (m_link)
        m_link->cut();
}

QString ConPtySession::commandLine(const ShellProfile &profile, const QString &comSpec, QString *label)
{
    QString program = profile.executable.trimmed().isEmpty() ? comSpec.trimmed() : profile.executable;
    if (program.trimmed().isEmpty())
        program = QStringLiteral("cmd.exe");
    if (label) {
        const qsizetype slash = std::max(program.lastIndexOf(QLatin1Char('/')), program.lastIndexOf(QLatin1Char('\\')));
        *label = program.mid(slash + 1);
    }
    QString line = QLatin1Char('"') + program + QLatin1Char('"');
    if (profile.kind == ShellProfile::Kind::PowerShell)
        line += QLatin1String(" -NoLogo");
    return line;
}

QString ConPtySession::winError(unsigned long code)
{
#ifdef Q_OS_WIN
    const QString text = QString::fromStdWString(conPtyErrorText(DWORD(code)));
    if (!text.isEmpty())
        return text;
#endif
    return QStringLiteral("Win32 error %1").arg(code);
}

void ConPtySession::startSession(const QString &workingDirectory, int cols, int rows)
{
    QString error;
    if (!checkedStart(workingDirectory, cols, rows, &error))
        emit startFailed(error);
}

bool ConPtySession::start(const QString &workingDirectory, int cols, int rows, QString *error)
{
    QString message;
    const bool ok = checkedStart(workingDirectory, cols, rows, &message);
    if (!ok && error)
        *error = message;
    return ok;
}

bool ConPtySession::checkedStart(const QString &workingDirectory, int cols, int rows, QString *error)
{
    if (m_running.load()) {
        *error = tr("Shell already running.");
        return false;
    }
    if (workingDirectory.trimmed().isEmpty()) {
        *error = tr("Working directory is required.");
        return false;
    }
#ifdef Q_OS_WIN
    if (!conPtyApi().available()) {
        *error = tr("ConPTY APIs not available on this Windows build.");
        return false;
    }
    return startConPty(workingDirectory, std::max(cols, 20), std::max(rows, 8), error);
#else
    Q_UNUSED(cols);
    Q_UNUSED(rows);
    *error = QStringLiteral("ConPTY is only available on Windows.");
    return false;
#endif
}

bool ConPtySession::startConPty(const QString &workingDirectory, int cols, int rows, QString *error)
{
#ifdef Q_OS_WIN
    closeAllAsync();
    m_exitReported = false;
    m_workingDirectory = workingDirectory;
    m_programLabel = QStringLiteral("cmd.exe");

    QString label;
    const QString comSpec = QString::fromLocal8Bit(qgetenv("COMSPEC"));
    const QString line = commandLine(ShellProfile::current(), comSpec, &label);

    ConPtyHandles handles;
    ConPtyFailure failure;
    if (!conPtyStart(line.toStdWString(), QDir::toNativeSeparators(workingDirectory).toStdWString(),
                     SHORT(std::min(cols, 32767)), SHORT(std::min(rows, 32767)), &handles, &failure)) {
        switch (failure.step) {
        case ConPtyStep::CreateConsole:
            *error = QStringLiteral("CreatePseudoConsole failed (0x%1)")
                         .arg(QString::number(quint32(failure.result), 16).rightJustified(8, QLatin1Char('0')));
            break;
        case ConPtyStep::OutOfMemory:
            *error = QStringLiteral("Out of memory");
            break;
        default:
            *error = winError(failure.error);
            break;
        }
        return false;
    }
    m_native->handles = handles;
    m_utf8Carry.clear();
    m_conPtyInUse = true;
    m_running = true;
    m_programLabel = label;

    auto link = std::make_shared<Link>();
    link->session = this;
    m_link = link;

    // The reader only reads its pipe and its stop flag, and posts back.
    auto *reader = new ReaderContext;
    reader->pipe = handles.outputRead;
    reader->stop = &link->stop;
    reader->deliver = [link](const char *bytes, DWORD size) {
        const QByteArray chunk(bytes, qsizetype(size));
        link->post([chunk](ConPtySession *session) { session->deliverOutput(chunk); }, link);
    };
    m_native->handles.reader = CreateThread(nullptr, 0, readerProc, reader, 0, nullptr);
    if (!m_native->handles.reader)
        delete reader;

    emit started(label + QLatin1String(" (ConPTY)"));

    // The waiter holds only a wait-and-query duplicate; the session closes
    // its own handle whenever it likes.
    const HANDLE waitHandle = conPtyWaitHandle(m_native->handles.process);
    if (waitHandle) {
        QThread *waiter = QThread::create([link, waitHandle] {
            const int code = int(conPtyWaitExit(waitHandle));
            link->post([code](ConPtySession *session) { session->onProcessEnded(code); }, link);
        });
        connect(waiter, &QThread::finished, waiter, &QObject::deleteLater);
        waiter->start();
    }
    return true;
#else
    Q_UNUSED(workingDirectory);
    Q_UNUSED(cols);
    Q_UNUSED(rows);
    *error = QStringLiteral("ConPTY is only available on Windows.");
    return false;
#endif
}

void ConPtySession::writeBytesQueued(const QByteArray &bytes)
{
    if (m_running.load())
        writeRaw(bytes);
}

bool ConPtySession::writeBytes(const QByteArray &bytes, QString *error)
{
#ifdef Q_OS_WIN
    const HANDLE input = m_native->handles.inputWrite;
    if (m_running.load() && input != INVALID_HANDLE_VALUE) {
        DWORD code = 0;
        if (conPtyWrite(input, bytes.constData(), DWORD(bytes.size()), &code))
            return true;
        if (error)
            *error = winError(code);
        return false;
    }
#else
    Q_UNUSED(bytes);
#endif
    if (error)
        *error = QStringLiteral("Shell is not running.");
    return false;
}

bool ConPtySession::writeLine(const QString &line, QString *error)
{
    return writeBytes((line + QLatin1String("\r\n")).toLocal8Bit(), error);
}

void ConPtySession::writeRaw(const QByteArray &bytes)
{
#ifdef Q_OS_WIN
    const HANDLE input = m_native->handles.inputWrite;
    if (input != INVALID_HANDLE_VALUE && !bytes.isEmpty()) {
        DWORD ignored = 0;
        (void)conPtyWrite(input, bytes.constData(), DWORD(bytes.size()), &ignored);
    }
#else
    Q_UNUSED(bytes);
#endif
}

void ConPtySession::resizeQueued(int cols, int rows)
{
    resize(cols, rows);
}

void ConPtySession::resize(int cols, int rows)
{
#ifdef Q_OS_WIN
    conPtyResize(m_native->handles.console, cols, rows);
#else
    Q_UNUSED(cols);
    Q_UNUSED(rows);
#endif
}

void ConPtySession::stopSession()
{
    stop();
}

void ConPtySession::stop()
{
    const bool wasRunning = m_running.exchange(false);
    if (m_link)
        m_link->stop = true;
    if (wasRunning)
        writeRaw(QByteArrayLiteral("exit\r\n"));
    flushPendingOutput();
    terminateShell();
    closeAllAsync();
    // The shell is not waited for: its own end, reported later by the
    // waiter, is ignored from here on.
    if (wasRunning && !m_exitReported.exchange(true))
        emit exited(0, QString());
}

void ConPtySession::terminateShell()
{
#ifdef Q_OS_WIN
    if (m_native->handles.process)
        TerminateProcess(m_native->handles.process, 1);
#endif
}

void ConPtySession::closeAllAsync()
{
    if (m_link) {
        m_link->cut();
        m_link.reset();
    }
#ifdef Q_OS_WIN
    ConPtyHandles taken = std::exchange(m_native->handles, ConPtyHandles{});
    m_conPtyInUse = false;
    if (!conPtyClosePipes(&taken))
        return;
    // Every blocking wait of the shutdown runs here, off the session thread.
    QThread *closer = QThread::create([taken] { conPtyCloseRest(taken); });
    connect(closer, &QThread::finished, closer, &QObject::deleteLater);
    closer->start();
#else
    m_conPtyInUse = false;
#endif
}

void ConPtySession::deliverOutput(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    {
        QMutexLocker locker(&m_pendingLock);
        m_pending.append(bytes);
    }
    // The first chunk after a quiet spell opens the window; every chunk
    // that arrives within it joins the same flush.
    if (!m_flushTimer->isActive())
        m_flushTimer->start();
}

void ConPtySession::flushPendingOutput()
{
    QByteArray taken;
    {
        QMutexLocker locker(&m_pendingLock);
        taken.swap(m_pending);
    }
    if (taken.isEmpty())
        return;
    const QString text = AnsiTextHelper::decodeUtf8Incremental(&m_utf8Carry, taken);
    if (!text.isEmpty())
        emit output(text);
}

void ConPtySession::onProcessEnded(int exitCode)
{
    if (m_exitReported.exchange(true))
        return;
    m_running = false;
    if (m_link)
        m_link->stop = true;
    flushPendingOutput();
    closeAllAsync();
    emit exited(exitCode, QString());
}
