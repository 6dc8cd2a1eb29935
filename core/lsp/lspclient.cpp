/*
 * Runs a language server as a child process and speaks JSON-RPC with it over its standard streams.
 * A start leads to the initialize handshake, and readyChanged(true) follows once the server has
 * accepted it. Outgoing messages go straight to the process or wait in a bounded queue that drains
 * as the process takes bytes. Incoming bytes are gathered into whole messages, and answers find
 * their callback by request id. The failure paths for a full queue, an oversized message and an
 * unresponsive server all go through stop(), which resets the shared state so that start() can be
 * called again.
 */
#include "core/lsp/lspclient.h"
#include "core/app/standardstreams.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>

namespace {

constexpr int kStartWatchdogMs = 5000;
constexpr int kStopWaitMs = 1500;
// Servers end within tens of milliseconds of "exit".
constexpr int kExitGraceMs = 500;
constexpr int kMinRequestTimeoutMs = 1000;
constexpr int kStderrChars = 500;
// This code and the next are made up on this side and given to callbacks in place of a server's
// answer.
constexpr int kStoppedOrExitedCode = -32000;
constexpr int kTimedOutCode = -32001;
constexpr int kMethodNotFoundCode = -32601;
// What the process's write buffer may hold before frames wait in the queue,
// where a newer whole text of one document can still replace an older one.
constexpr qint64 kHandOffBytes = qint64(1) << 20;

// Has the shape of a JSON-RPC error, so a callback reads a local failure just as it reads one from
// the server; replyError() sends the same shape out.
QJsonObject clientError(int code, const QString &message)
{
    return {{QStringLiteral("code"), code}, {QStringLiteral("message"), message}};
}

QJsonArray strings(std::initializer_list<const char *> items)
{
    QJsonArray out;
    for (const char *item : items)
        out.append(QString::fromLatin1(item));
    return out;
}

// What is announced here decides what a server may send, so it has to match what the client
// handles: applyEdit goes with the workspace/applyEdit branch of handleMessage(), and
// workspaceFolders with the folder list in initializeParams(). With snippetSupport false,
// completions should arrive as plain text without placeholders.
QJsonObject clientCapabilities()
{
    const QJsonArray formats = strings({"plaintext", "markdown"});
    QJsonObject textDocument{
        {QStringLiteral("publishDiagnostics"), QJsonObject{{QStringLiteral("relatedInformation"), false}}},
        {QStringLiteral("synchronization"),
         QJsonObject{{QStringLiteral("didSave"), true}, {QStringLiteral("willSave"), false}}},
        {QStringLiteral("completion"),
         QJsonObject{{QStringLiteral("completionItem"),
                      QJsonObject{{QStringLiteral("snippetSupport"), false},
                                  {QStringLiteral("documentationFormat"), formats}}},
                     {QStringLiteral("contextSupport"), true}}},
        {QStringLiteral("hover"), QJsonObject{{QStringLiteral("contentFormat"), formats}}},
        {QStringLiteral("definition"), QJsonObject{{QStringLiteral("linkSupport"), true}}},
        {QStringLiteral("references"), QJsonObject{}},
        {QStringLiteral("rename"), QJsonObject{{QStringLiteral("prepareSupport"), false}}},
        {QStringLiteral("codeAction"),
         QJsonObject{{QStringLiteral("codeActionLiteralSupport"),
                      QJsonObject{{QStringLiteral("codeActionKind"),
                                   QJsonObject{{QStringLiteral("valueSet"),
                                                strings({"quickfix", "refactor", "source"})}}}}}}},
        {QStringLiteral("formatting"), QJsonObject{}},
        {QStringLiteral("signatureHelp"),
         QJsonObject{{QStringLiteral("signatureInformation"),
                      QJsonObject{{QStringLiteral("documentationFormat"), formats},
                                  {QStringLiteral("parameterInformation"),
                                   QJsonObject{{QStringLiteral("labelOffsetSupport"), true}}}}},
                     {QStringLiteral("contextSupport"), true}}},
        {QStringLiteral("callHierarchy"), QJsonObject{}},
        {QStringLiteral("documentSymbol"), QJsonObject{{QStringLiteral("hierarchicalDocumentSymbolSupport"), true}}},
    };
    const QJsonObject workspace{
        {QStringLiteral("workspaceFolders"), true},
        {QStringLiteral("applyEdit"), true},
        {QStringLiteral("executeCommand"), QJsonObject{}},
    };
    return {{QStringLiteral("textDocument"), textDocument}, {QStringLiteral("workspace"), workspace}};
}

} // namespace

LspClient::LspClient(const QString &serverName, QObject *parent)
    : QObject(parent)
    , m_serverName(serverName)
{
}

// Can block for about two seconds, kExitGraceMs plus kStopWaitMs, if the server does not end by
// itself.
LspClient::~LspClient()
{
    stop();
}

// Also true while the process is still starting; m_ready is what tells that the handshake is done.
bool LspClient::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

// Applies to requests sent afterwards, since the timer is set when a request is sent. A value of
// 200 becomes 1000.
void LspClient::setRequestTimeoutMs(int ms)
{
    m_requestTimeoutMs = qMax(kMinRequestTimeoutMs, ms);
}

// Ends a server that is still running, then returns true as soon as the launch has been asked for.
// Whether it worked is told later by readyChanged or failed; false is returned for a blank program
// name, after failed has been emitted.
bool LspClient::start(const QString &program, const QStringList &arguments, const QString &workingDirectory,
                      const QString &rootUri)
{
    stop();
    if (program.trimmed().isEmpty()) {
        emit failed(tr("Empty language server program."));
        return false;
    }
    m_rootUri = rootUri;

    m_process = new QProcess(this);
    // Log text on standard error must not mix with the framed messages on standard output.
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    m_process->setWorkingDirectory(workingDirectory);
    connect(m_process, &QProcess::readyReadStandardOutput, this, &LspClient::onReadyRead);
    connect(m_process, &QProcess::readyReadStandardError, this, &LspClient::onStandardError);
    connect(m_process, &QProcess::finished, this, &LspClient::onProcessFinished);
    connect(m_process, &QProcess::bytesWritten, this, &LspClient::pumpQueue);
    StandardStreams::openMissing();
    m_process->start(program, arguments, QIODevice::ReadWrite);
    connect(
        m_process, &QProcess::started, this,
        [this] {
            if (m_process && !m_ready && !m_stopping)
                beginInitializeHandshake();
        },
        Qt::SingleShotConnection);
    connect(m_process, &QProcess::errorOccurred, this, &LspClient::onProcessError);
    // The watchdog belongs to this start: a later start has its own.
    const QPointer<QProcess> startedProcess = m_process;
    // The QPointer turns null when its process is deleted, so a new process that happens to get
    // the same address is not taken for the old one.
    QTimer::singleShot(kStartWatchdogMs, this, [this, startedProcess] { onStartWatchdog(startedProcess); });
    // The process may already be running here, before the started signal could be caught.
    // m_initializeSent keeps the two ways from sending initialize twice.
    if (m_process->state() == QProcess::Running && !m_ready && !m_stopping)
        beginInitializeHandshake();
    return true;
}

// A process that runs gets its handshake, which does nothing if initialize was already sent; from
// then on that request's own time-out applies. A process that still does not run is given up.
void LspClient::onStartWatchdog(const QProcess *startedProcess)
{
    if (m_ready || m_stopping || m_exited || !m_process || m_process != startedProcess)
        return;
    if (m_process->state() == QProcess::Running) {
        beginInitializeHandshake();
        return;
    }
    QString reason = m_process->errorString();
    // UnknownError is also QProcess's value when no error has occurred, and its text would tell
    // the user nothing.
    if (m_process->error() == QProcess::UnknownError || reason.isEmpty())
        reason = tr("Language server start timed out.");
    stop();
    emit failed(reason);
}

// Reports errors up to the end of the handshake. A server that ends later is reported by
// onProcessFinished(). The reason is read before stop(), which lets go of the process.
void LspClient::onProcessError()
{
    if (m_ready || m_stopping || m_exited)
        return;
    const QString reason = m_process ? m_process->errorString() : tr("Failed to start language server.");
    stop();
    emit failed(reason);
}

// Passes on what has arrived so far, cut to 500 characters per signal, so one long line may come
// in several pieces.
void LspClient::onStandardError()
{
    if (!m_process)
        return;
    const QString text = QString::fromUtf8(m_process->readAllStandardError()).trimmed();
    if (!text.isEmpty())
        emit serverMessage(QStringLiteral("stderr"), text.left(kStderrChars));
}

// Brings the client back to its unstarted state and blocks until the server has ended or the waits
// run out. Pending callbacks run inside this call, with an error. Without a process no
// readyChanged is emitted, so the stop() at the head of a first start() stays silent.
void LspClient::stop()
{
    m_timeOutsInARow = 0;
    m_ready = false;
    // While this is set writeMessage() goes around the queue, so the exit notification below is
    // handed to the process at once.
    m_stopping = true;
    m_initializeSent = false;
    m_exited = false;
    failPending(QStringLiteral("language server stopped"));
    m_readBuffer.clear();
    m_queue.clear();
    m_queueBytes = 0;
    if (!m_process) {
        m_stopping = false;
        return;
    }
    if (m_process->state() != QProcess::NotRunning) {
        sendNotification(QStringLiteral("exit"), {});
        // Nothing this server says or does from here on is reported.
        m_process->disconnect(this);
        // Told to exit, a server removes what it keeps in the temporary
        // folder (clangd's preambles, megabytes each); killed at once it
        // leaves that behind on every stop.
        if (!m_process->waitForFinished(kExitGraceMs)) {
            m_process->kill();
            m_process->waitForFinished(kStopWaitMs);
        }
    }
    if (m_process) {
        m_process->disconnect(this);
        // stop() can be running inside one of this process's own signals, for example through
        // onProcessError(), so the object must outlive the current call.
        m_process->deleteLater();
        m_process = nullptr;
    }
    m_stopping = false;
    emit readyChanged(false);
}

// The process object is kept until the next stop() or start(). m_exited makes later requests fail
// with "exited" rather than "stopped" and keeps the watchdog and onProcessError() from reporting
// the same end again. An exit nobody asked for counts as a failure whatever its exit code.
void LspClient::onProcessFinished(int, QProcess::ExitStatus)
{
    m_exited = true;
    m_ready = false;
    failPending(QStringLiteral("language server exited"));
    emit readyChanged(false);
    const QString text = tr("%1 exited").arg(m_serverName);
    emit serverMessage(QStringLiteral("info"), text);
    if (!m_stopping)
        emit failed(text);
}

void LspClient::failPending(const QString &reason)
{
    // The table is emptied before the first call: a callback may send a request or stop the
    // client, which would otherwise change the hash during the loop.
    const QHash<int, LspResponseCallback> taken = std::exchange(m_pendingRequests, {});
    const QJsonObject error = clientError(kStoppedOrExitedCode, reason);
    for (const LspResponseCallback &callback : taken) {
        if (callback)
            callback(QJsonValue(QJsonValue::Null), error);
    }
}

// Counts both places where bytes wait, the client's own queue and QProcess's write buffer; the
// limit applies to their sum.
qint64 LspClient::queuedBytes() const
{
    return m_queueBytes + (m_process ? m_process->bytesToWrite() : 0);
}

// Without a running process the message is dropped silently. Going over the queue limit stops the
// client from within this call, so callers cannot count on m_process afterwards.
void LspClient::writeMessage(const QJsonObject &message, const QString &uri, bool wholeText)
{
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return;
    const QByteArray body = QJsonDocument(message).toJson(QJsonDocument::Compact);
    // Content-Length counts UTF-8 bytes, not characters: an "é" in the body adds 2.
    QByteArray frame = "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    // Nothing waits and the process keeps up, or the client is going: the
    // frame goes straight to the process.
    if (m_stopping || (m_queue.empty() && m_process->bytesToWrite() < kHandOffBytes)) {
        m_process->write(frame);
        return;
    }
    if (wholeText) {
        // The newest whole text of a document replaces one still waiting,
        // unless another message about that document came in between.
        for (auto it = m_queue.rbegin(); it != m_queue.rend(); ++it) {
            if (it->uri != uri)
                continue;
            if (it->wholeText) {
                // Only the difference counts: a 320-byte frame replacing one of 300 adds 20. The
                // new frame takes over the old one's place in the queue.
                m_queueBytes += frame.size() - it->frame.size();
                it->frame = std::move(frame);
                return;
            }
            // Going further back would put the newer text ahead of the message in between, which
            // was meant for the older text.
            break;
        }
    }
    m_queueBytes += frame.size();
    m_queue.push_back({std::move(frame), uri, wholeText});
    if (queuedBytes() > kMaxQueuedBytes)
        failQueueFull();
}

// Runs whenever the process has taken bytes and refills its buffer in queue order. The level is
// tested before each write, so the last frame may take the buffer past kHandOffBytes.
void LspClient::pumpQueue()
{
    while (m_process && !m_queue.empty() && m_process->bytesToWrite() < kHandOffBytes) {
        Outgoing next = std::move(m_queue.front());
        m_queue.pop_front();
        m_queueBytes -= next.frame.size();
        m_process->write(next.frame);
    }
}

void LspClient::failQueueFull()
{
    const QString reason = tr("%1 stopped reading its input: over %2 MiB waited for it.")
                               .arg(m_serverName)
                               .arg(kMaxQueuedBytes >> 20);
    // Comes before the signals, because a receiver of failed may start the client again at once,
    // and a later stop() would end that new server.
    stop();
    emit serverMessage(QStringLiteral("info"), reason);
    emit failed(reason);
}

void LspClient::onReadyRead()
{
    if (!m_process)
        return;
    // A read may end in the middle of a message or hold several; the rest of a partial one waits
    // in m_readBuffer for the next read.
    m_readBuffer.append(m_process->readAllStandardOutput());
    QJsonObject message;
    // A handler may stop or restart the client, which empties the buffer.
    while (m_readBuffer.next(&message))
        handleMessage(message);
    if (m_readBuffer.overflowed()) {
        // Nothing after it can be read: fail as if the server had crashed, so
        // that it is restarted rather than left answering nothing.
        const QString reason = tr("%1 sent a message over %2 MiB.")
                                   .arg(m_serverName)
                                   .arg(LspFrameReader::kMaxMessageBytes >> 20);
        stop();
        emit serverMessage(QStringLiteral("info"), reason);
        emit failed(reason);
    }
}

// Sorts messages by two fields: an id without a method is an answer, both together are a request
// from the server that expects a reply, and a method alone is a notification. Notifications of an
// unknown method are dropped.
void LspClient::handleMessage(const QJsonObject &message)
{
    const bool hasId = message.contains(QLatin1String("id"));
    if (hasId && !message.contains(QLatin1String("method"))) {
        const int id = message.value(QLatin1String("id")).toInt(0);
        // For an unknown id, take() gives an empty callback, so an answer that comes after its
        // time-out is ignored and does not reset the count of time-outs.
        const LspResponseCallback callback = m_pendingRequests.take(id);
        // An answer the client still waits for; one to a cancelled request is none.
        if (callback)
            m_timeOutsInARow = 0;
        if (callback)
            callback(message.value(QLatin1String("result")), message.value(QLatin1String("error")).toObject());
        return;
    }
    const QString method = message.value(QLatin1String("method")).toString();
    const QJsonValue params = message.value(QLatin1String("params"));
    if (method == QLatin1String("textDocument/publishDiagnostics")) {
        handleDiagnostics(params.toObject());
    } else if (method == QLatin1String("workspace/applyEdit")) {
        // No reply is sent here; the id travels with the signal so that the answer can be given
        // once the edit's outcome is known.
        if (hasId)
            emit applyEditRequested(params.toObject(), message.value(QLatin1String("id")));
    } else if (method == QLatin1String("window/logMessage") || method == QLatin1String("window/showMessage")) {
        emit serverMessage(QStringLiteral("info"), params.toObject().value(QLatin1String("message")).toString());
        if (hasId)
            reply(message.value(QLatin1String("id")), QJsonValue(QJsonValue::Null));
    } else if (hasId) {
        // A server may hold work back until its request is answered. A null
        // per configuration item means "no setting, use your default".
        const QJsonValue id = message.value(QLatin1String("id"));
        if (method == QLatin1String("workspace/configuration")) {
            const qsizetype items = params.toObject().value(QLatin1String("items")).toArray().size();
            QJsonArray nulls;
            // The answer needs one entry per item asked for, in the same order: three items give
            // [null, null, null].
            for (qsizetype i = 0; i < items; ++i)
                nulls.append(QJsonValue(QJsonValue::Null));
            reply(id, nulls);
        } else {
            replyError(id, kMethodNotFoundCode, QStringLiteral("Method not found: ") + method);
        }
    }
}

// With no server running, the callback is called before this function returns, so a caller must
// have its own state in order first. A request without a callback gets no time-out, and its answer
// is ignored.
void LspClient::sendRequest(const QString &method, const QJsonObject &params, const LspResponseCallback &callback)
{
    const int id = m_nextRequestId++;
    // No server to answer: waiting for the time-out would tell nothing more.
    if (!isRunning()) {
        if (callback)
            callback(QJsonValue(QJsonValue::Null),
                     clientError(kStoppedOrExitedCode, m_exited ? QStringLiteral("language server exited")
                                                                : QStringLiteral("language server stopped")));
        return;
    }
    if (callback) {
        // Registered before the write: if the write fills the queue and stops the client,
        // failPending() still finds the callback and gives it an error.
        m_pendingRequests.insert(id, callback);
        // The timer is not cancelled by an answer; it then finds no entry and does nothing. stop()
        // leaves the id counter running, so a timer from an earlier server does not hit a request
        // to a later one.
        QTimer::singleShot(m_requestTimeoutMs, this, [this, id] { onRequestTimedOut(id); });
    }
    writeMessage({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                  {QStringLiteral("id"), id},
                  {QStringLiteral("method"), method},
                  {QStringLiteral("params"), params}});
}

// Gives up one request, then judges the server as a whole: kTimeOutsBeforeUnresponsive time-outs
// with no awaited answer between them end it.
void LspClient::onRequestTimedOut(int id)
{
    const LspResponseCallback pending = m_pendingRequests.take(id);
    if (!pending)
        return;
    // Before the handshake nothing but initialize may reach the server; its
    // time-out fails the start on its own.
    const bool serving = m_ready && isRunning();
    // The server may still be working on it: told to drop it, it answers
    // with an error the client no longer waits for.
    if (serving)
        sendNotification(QStringLiteral("$/cancelRequest"), QJsonObject{{QStringLiteral("id"), id}});
    pending(QJsonValue(QJsonValue::Null), clientError(kTimedOutCode, QStringLiteral("timed_out")));
    // The callback may have stopped or restarted the client, so its state is tested again. The
    // counter comes last in the condition, so time-outs outside normal service are not counted.
    if (!serving || !m_ready || !isRunning() || ++m_timeOutsInARow < kTimeOutsBeforeUnresponsive)
        return;
    // Built before stop(), which sets the counter quoted here back to zero.
    const QString reason = tr("%1 is unresponsive: %2 requests in a row timed out after %3 ms each.")
                               .arg(m_serverName)
                               .arg(m_timeOutsInARow)
                               .arg(m_requestTimeoutMs);
    stop();
    emit serverMessage(QStringLiteral("info"), reason);
    emit failed(reason);
}

void LspClient::sendNotification(const QString &method, const QJsonObject &params)
{
    QJsonObject message{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")}, {QStringLiteral("method"), method}};
    // Empty params are left out, except for these two methods, which carry an empty object.
    if (!params.isEmpty() || method == QLatin1String("initialized") || method == QLatin1String("exit"))
        message.insert(QStringLiteral("params"), params);
    writeMessage(message);
}

// The id is sent back as the JSON value it came as, since a server may use strings as well as
// numbers.
void LspClient::reply(const QJsonValue &id, const QJsonValue &result)
{
    writeMessage({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                  {QStringLiteral("id"), id},
                  {QStringLiteral("result"), result}});
}

void LspClient::replyError(const QJsonValue &id, int code, const QString &message)
{
    writeMessage({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                  {QStringLiteral("id"), id},
                  {QStringLiteral("error"), clientError(code, message)}});
}

QJsonObject LspClient::initializeParams() const
{
    // pyright reads only the workspace folders, not rootUri: without them it
    // finds no symbols in unopened files and never reads the project's
    // configuration.
    QJsonValue folders(QJsonValue::Null);
    if (!m_rootUri.isEmpty()) {
        // A root folder named "app" gives the name "app"; a root without a last path part, such as
        // "/", falls back to the whole URI.
        QString name = QDir(pathFromUri(m_rootUri)).dirName();
        if (name.isEmpty())
            name = m_rootUri;
        folders = QJsonArray{QJsonObject{{QStringLiteral("uri"), m_rootUri}, {QStringLiteral("name"), name}}};
    }
    return {
        {QStringLiteral("processId"), QCoreApplication::applicationPid()},
        {QStringLiteral("rootUri"), m_rootUri},
        {QStringLiteral("workspaceFolders"), folders},
        {QStringLiteral("capabilities"), clientCapabilities()},
        {QStringLiteral("clientInfo"),
         QJsonObject{{QStringLiteral("name"), QStringLiteral("Vorlex")},
                     {QStringLiteral("version"), QCoreApplication::applicationVersion()}}},
    };
}

// Can be reached from start(), the started signal and the watchdog; m_initializeSent lets one of
// them through per start, and stop() clears it.
void LspClient::beginInitializeHandshake()
{
    if (!m_process || m_ready || m_stopping || m_initializeSent)
        return;
    m_initializeSent = true;
    sendRequest(QStringLiteral("initialize"), initializeParams(), [this](const QJsonValue &, const QJsonObject &error) {
        if (error.isEmpty()) {
            // Sent before readyChanged(true), whose receivers may send requests right away: the
            // server must get initialized ahead of them.
            sendNotification(QStringLiteral("initialized"), {});
            m_ready = true;
            emit readyChanged(true);
            return;
        }
        const QJsonValue message = error.value(QLatin1String("message"));
        emit failed(message.isString() ? message.toString() : QStringLiteral("initialize failed"));
        stop();
    });
}
