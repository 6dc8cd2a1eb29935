#include "core/terminal/remoteptybackend.h"

#include "core/app/standardstreams.h"
#include "core/localapiclient/localapiclient.h"

#include <QTimer>
#include <QUrl>

namespace {
const QString kDisconnected = QStringLiteral("Disconnected from host.");
constexpr int kPollIntervalMs = 40;
constexpr int kCreateTimeoutMs = 8000;
constexpr int kPollTimeoutMs = 2000;
constexpr int kInputTimeoutMs = 5000;
constexpr int kDeleteTimeoutMs = 3000;

QString hostOrLoopback(const QString &host)
{
    const QString trimmed = host.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("127.0.0.1") : trimmed;
}

// The host chooses the id: encoded, it stays one path segment whatever it holds
// (a slash, a question mark, a line break, or dots that would name the folder
// above).
QString terminalPath(const QString &id, QLatin1StringView tail = {})
{
    return QStringLiteral("/v1/terminals/") + QString::fromLatin1(QUrl::toPercentEncoding(id, {}, ".")) + tail;
}

bool lostOnInput(const LocalApiResponse &response)
{
    return response.status == 0 || response.status == 404 || response.error == QLatin1String("tunnel_unreached");
}
} // namespace

RemotePtyIo::RemotePtyIo(const QString &host, quint16 port, const QString &token, QObject *parent)
    : QObject(parent), m_pollTimer(new QTimer(this)), m_host(hostOrLoopback(host)), m_port(port), m_token(token)
{
    m_pollTimer->setInterval(kPollIntervalMs);
    connect(m_pollTimer, &QTimer::timeout, this, &RemotePtyIo::poll);
}

void RemotePtyIo::startSession(const QString &workingDirectory, int cols, int rows)
{
    if (m_running || m_starting) {
        emit startFailed(QStringLiteral("Shell is already running."));
        return;
    }
    m_finished = false;
    m_lastSeq = 0;
    m_starting = true;
    m_terminalId.clear();
    QJsonObject body{{QStringLiteral("cols"), std::max(cols, 20)}, {QStringLiteral("rows"), std::max(rows, 8)}};
    if (!workingDirectory.trimmed().isEmpty())
        body.insert(QStringLiteral("cwd"), workingDirectory);
    const LocalApiResponse response = LocalApiClient::request(m_host, m_port, m_token, "POST",
                                                              QStringLiteral("/v1/terminals"), body, kCreateTimeoutMs);
    m_starting = false;
    if (!response.ok) {
        QString text = response.message;
        if (response.error == QLatin1String("tunnel_unreached") || response.error == QLatin1String("request_failed")
            || response.status == 0)
            text = kDisconnected;
        if (text.isEmpty())
            text = QStringLiteral("Remote terminal could not be created.");
        emit startFailed(text);
        return;
    }
    m_terminalId = response.json.value(QStringLiteral("id")).toString();
    if (m_terminalId.isEmpty()) {
        emit startFailed(QStringLiteral("Remote terminal did not return a session id."));
        return;
    }
    const bool conpty = response.json.value(QStringLiteral("conpty")).toBool(false);
    QString program = response.json.value(QStringLiteral("program")).toString();
    if (program.isEmpty())
        program = QStringLiteral("remote-shell");
    m_running = true;
    emit started(program, conpty);
    m_pollTimer->start();
}

void RemotePtyIo::poll()
{
    if (m_pollInFlight || m_finished || !m_running || m_terminalId.isEmpty())
        return;
    m_pollInFlight = true;
    const LocalApiResponse response = LocalApiClient::request(
        m_host, m_port, m_token, "GET",
        terminalPath(m_terminalId, QLatin1StringView("/output?after=")) + QString::number(m_lastSeq), {},
        kPollTimeoutMs);
    m_pollInFlight = false;
    if (!response.ok) {
        if (response.status == 404 || response.status == 0 || response.error == QLatin1String("tunnel_unreached")
            || response.error == QLatin1String("request_failed"))
            hostLost();
        return;
    }
    const QString text = response.json.value(QStringLiteral("text")).toString();
    m_lastSeq = static_cast<quint64>(response.json.value(QStringLiteral("seq")).toInteger(qint64(m_lastSeq)));
    // Before the text, so a prompt shown with echo off is judged with it.
    if (const QJsonValue echo = response.json.value(QStringLiteral("echo")); echo.isBool())
        emit echoState(echo.toBool());
    if (!text.isEmpty())
        emit output(text);
    if (response.json.value(QStringLiteral("state")).toString() == QLatin1String("exited")) {
        m_pollTimer->stop();
        m_finished = true;
        m_starting = m_running = false;
        m_terminalId.clear();
        emit exited(response.json.value(QStringLiteral("exit_code")).toInt(0),
                    response.json.value(QStringLiteral("error")).toString());
    }
}

void RemotePtyIo::hostLost()
{
    if (m_finished)
        return;
    m_finished = true;
    m_pollTimer->stop();
    m_starting = m_running = false;
    m_terminalId.clear();
    emit exited(1, kDisconnected);
}

void RemotePtyIo::writeBytes(const QByteArray &bytes)
{
    if (!m_running || m_terminalId.isEmpty() || bytes.isEmpty())
        return;
    const LocalApiResponse response = LocalApiClient::request(
        m_host, m_port, m_token, "POST", terminalPath(m_terminalId, QLatin1StringView("/write")),
        {{QStringLiteral("text"), QString::fromUtf8(bytes)}, {QStringLiteral("raw"), true}}, kInputTimeoutMs);
    if (!response.ok && lostOnInput(response))
        hostLost();
}

void RemotePtyIo::resizeSession(int cols, int rows)
{
    if (!m_running || m_terminalId.isEmpty())
        return;
    const LocalApiResponse response = LocalApiClient::request(
        m_host, m_port, m_token, "POST", terminalPath(m_terminalId, QLatin1StringView("/resize")),
        {{QStringLiteral("cols"), std::max(cols, 20)}, {QStringLiteral("rows"), std::max(rows, 8)}}, kInputTimeoutMs);
    if (!response.ok && lostOnInput(response))
        hostLost();
}

void RemotePtyIo::stopSession()
{
    m_pollTimer->stop();
    const QString id = m_terminalId;
    m_terminalId.clear();
    if (!id.isEmpty() && !m_finished)
        (void)LocalApiClient::request(m_host, m_port, m_token, "DELETE", terminalPath(id), {},
                                      kDeleteTimeoutMs);
    const bool report = (m_starting || m_running) && !m_finished;
    m_finished = true;
    m_starting = m_running = false;
    if (report)
        emit exited(0, QString());
}

RemotePtyBackend::RemotePtyBackend(const QString &host, quint16 port, const QString &token, QObject *parent)
    : IPtyBackend(parent)
{
    // The I/O thread's dispatcher and its socket keep descriptors.
    StandardStreams::openMissing();
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("RemotePtyIo"));
    m_io = new RemotePtyIo(host, port, token);
    m_io->moveToThread(m_thread);
    connect(m_io, &RemotePtyIo::started, this, &RemotePtyBackend::applyStarted, Qt::QueuedConnection);
    connect(m_io, &RemotePtyIo::startFailed, this, &RemotePtyBackend::applyStartFailed, Qt::QueuedConnection);
    connect(m_io, &RemotePtyIo::echoState, this, [this](bool echoed) {
        QMutexLocker locker(&m_mutex);
        m_echoed = echoed;
    }, Qt::QueuedConnection);
    connect(m_io, &RemotePtyIo::output, this, &RemotePtyBackend::applyOutput, Qt::QueuedConnection);
    connect(m_io, &RemotePtyIo::exited, this, &RemotePtyBackend::applyExited, Qt::QueuedConnection);
    connect(m_thread, &QThread::finished, m_io, &QObject::deleteLater);
    m_thread->start();
}

RemotePtyBackend::~RemotePtyBackend()
{
    stop();
    m_thread->quit();
    if (m_thread->wait(4000)) {
        delete m_thread;
        return;
    }
    // A request still blocks the thread: destroying it now would abort the
    // process, so it cleans up after itself once the request returns.
    connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
}

void RemotePtyBackend::start(const QString &workingDirectory, int cols, int rows)
{
    {
        QMutexLocker locker(&m_mutex);
        if (m_starting || m_running) {
            locker.unlock();
            emit startFailed(QStringLiteral("Shell is already running."));
            return;
        }
        m_finished = false;
        m_workingDirectory = workingDirectory;
        m_starting = true;
    }
    emit starting();
    if (!m_io) {
        applyStartFailed(QStringLiteral("Remote terminal I/O is unavailable."));
        return;
    }
    QMetaObject::invokeMethod(m_io, "startSession", Qt::QueuedConnection, Q_ARG(QString, workingDirectory),
                              Q_ARG(int, cols), Q_ARG(int, rows));
}

bool RemotePtyBackend::write(const QByteArray &bytes, QString *error)
{
    {
        QMutexLocker locker(&m_mutex);
        if (m_finished || (!m_running && !m_starting)) {
            if (error)
                *error = QStringLiteral("Shell is not running.");
            return false;
        }
    }
    if (bytes.isEmpty() || !m_io)
        return true;
    QMetaObject::invokeMethod(m_io, "writeBytes", Qt::QueuedConnection, Q_ARG(QByteArray, bytes));
    return true;
}

void RemotePtyBackend::resize(int cols, int rows)
{
    if (m_io)
        QMetaObject::invokeMethod(m_io, "resizeSession", Qt::QueuedConnection, Q_ARG(int, cols), Q_ARG(int, rows));
}

void RemotePtyBackend::stop()
{
    QMutexLocker locker(&m_mutex);
    if (m_finished && !m_starting && !m_running)
        return;
    m_finished = true;
    m_starting = m_running = false;
    if (m_io)
        QMetaObject::invokeMethod(m_io, "stopSession", Qt::QueuedConnection);
}

bool RemotePtyBackend::isRunning() const
{
    QMutexLocker locker(&m_mutex);
    return m_running;
}

bool RemotePtyBackend::isStarting() const
{
    QMutexLocker locker(&m_mutex);
    return m_starting;
}

std::optional<bool> RemotePtyBackend::inputEchoed() const
{
    QMutexLocker locker(&m_mutex);
    return m_echoed;
}

bool RemotePtyBackend::usingConPty() const
{
    QMutexLocker locker(&m_mutex);
    return m_conpty;
}

QString RemotePtyBackend::workingDirectory() const
{
    QMutexLocker locker(&m_mutex);
    return m_workingDirectory;
}

void RemotePtyBackend::applyStarted(const QString &program, bool conpty)
{
    {
        QMutexLocker locker(&m_mutex);
        m_conpty = conpty;
        m_starting = false;
        m_finished = false;
        m_running = true;
    }
    emit started(program);
}

void RemotePtyBackend::applyStartFailed(const QString &error)
{
    {
        QMutexLocker locker(&m_mutex);
        m_finished = true;
        m_starting = m_running = false;
    }
    emit startFailed(error);
}

void RemotePtyBackend::applyOutput(const QString &text)
{
    if (!text.isEmpty())
        emit output(text);
}

void RemotePtyBackend::applyExited(int exitCode, const QString &error)
{
    {
        QMutexLocker locker(&m_mutex);
        m_finished = true;
        m_starting = m_running = false;
    }
    emit exited(exitCode, error);
}
