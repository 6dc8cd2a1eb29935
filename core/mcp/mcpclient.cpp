/*
 * Runs a tool server as a child process and exchanges JSON-RPC messages with it over stdin and
 * stdout. sendRequest writes one message and then calls readMessage until the answer with its own
 * id arrives. readMessage moves the child's output into m_buffer, from which takeBuffered cuts one
 * message at a time, either a plain line or a body announced by Content-Length. start() must
 * succeed before tools or resources are asked for, because it launches the child and performs the
 * handshake. stop() drops the process and the buffered bytes together.
 */
#include "core/mcp/mcpclient.h"

#include "core/app/standardstreams.h"
#include "core/lsp/lspframereader.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QProcess>
#include <QProcessEnvironment>

namespace {
// Only a Content-Length line opens a header block: any other "Name: value"
// line, such as a server's "Listening: stdio" log, would otherwise hold every
// later JSON line back until a blank line that may never come.
bool opensHeaderBlock(QByteArrayView trimmed)
{
    return LspFrameReader::isLengthLine(trimmed);
}
} // namespace

McpClient::McpClient(const McpServerConfig &config, QObject *parent)
    : QObject(parent)
    , m_config(config)
{
}

McpClient::~McpClient()
{
    stop();
    delete m_process;
}

bool McpClient::running() const
{
    // A process still in the Starting state counts as not running, so nothing is written before
    // start() has seen it come up.
    return m_process && m_process->state() == QProcess::Running;
}

bool McpClient::writeMessage(const QJsonObject &message)
{
    if (!running()) {
        m_lastError = QStringLiteral("MCP process not running");
        return false;
    }
    // Servers read one JSON object per line; compact JSON holds no line feed.
    QByteArray frame = QJsonDocument(message).toJson(QJsonDocument::Compact);
    frame.append('\n');
    qint64 written = 0;
    // QProcess::write may take only part of the frame, so the loop goes on from the first byte not
    // yet accepted.
    while (written < frame.size()) {
        const qint64 n = m_process->write(frame.constData() + written, frame.size() - written);
        if (n <= 0)
            return false;
        written += n;
    }
    // write() only queues the bytes; waiting here pushes them to the pipe without an event loop.
    // The 1000 ms limit holds for each wait, not for the whole message.
    while (m_process->bytesToWrite() > 0) {
        if (!m_process->waitForBytesWritten(1000))
            return m_process->bytesToWrite() == 0;
    }
    return true;
}

void McpClient::drainStdout()
{
    if (m_process)
        m_buffer.append(m_process->readAllStandardOutput());
}

// `failed` is separate from the return value: a framed body with bad JSON returns 0 like a dropped
// line but also sets `failed`, so callers must check both. A plain line that is no JSON object is
// dropped without failure, which lets log lines on stdout pass.
int McpClient::takeBuffered(QJsonObject *message, bool *failed)
{
    *failed = false;
    // A server writing without end must not fill memory while its message never completes.
    const auto tooLarge = [this, failed] {
        m_lastError = QStringLiteral("MCP message larger than %1 MiB").arg(kMaxMessageBytes >> 20);
        *failed = true;
        return -2;
    };
    // m_lineScan marks how much of the buffer is known to hold no line feed. After 5000 bytes
    // without one it is 5000, and the next call searches only what came later. It must return to 0
    // whenever bytes are cut from the front.
    const qsizetype nl = m_buffer.indexOf('\n', m_lineScan);
    if (nl < 0) {
        m_lineScan = m_buffer.size();
        return m_buffer.size() > kMaxMessageBytes ? tooLarge() : -1;
    }
    if (nl > kMaxMessageBytes)
        return tooLarge();
    const QByteArray first = m_buffer.left(nl).trimmed();
    if (opensHeaderBlock(first)) {
        const qsizetype h = m_buffer.indexOf("\r\n\r\n");
        if (h < 0)
            return m_buffer.size() > kMaxMessageBytes ? tooLarge() : -1;
        const qint64 length = LspFrameReader::announcedLength(QByteArrayView(m_buffer).first(h));
        // Checked before the body is waited for, so an oversized announcement is refused at once
        // instead of being buffered up to the limit.
        if (length > kMaxMessageBytes)
            return tooLarge();
        if (length < 0) {
            // No frame can be cut from this block; do not let it block every later message.
            m_buffer.remove(0, h + 4);
            m_lineScan = 0;
            return 0;
        }
        // The 4 is the length of the blank-line separator. For "Content-Length: 20" h is 18, the
        // body starts at byte 22, and the message is complete once the buffer holds 42 bytes.
        if (m_buffer.size() - (h + 4) < length)
            return -1;
        const QByteArray body = m_buffer.mid(h + 4, length);
        // Cut before parsing, so a body that does not parse is not met again by the next call.
        m_buffer.remove(0, h + 4 + length);
        m_lineScan = 0;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            m_lastError = QStringLiteral("Invalid MCP JSON: %1")
                              .arg(error.error != QJsonParseError::NoError ? error.errorString()
                                                                           : QStringLiteral("not an object"));
            *failed = true;
            return 0;
        }
        *message = doc.object();
        return 1;
    }
    m_buffer.remove(0, nl + 1);
    m_lineScan = 0;
    if (first.isEmpty())
        return 0;
    const QJsonDocument doc = QJsonDocument::fromJson(first);
    if (!doc.isObject())
        return 0;
    *message = doc.object();
    return 1;
}

bool McpClient::readMessage(QJsonObject *message, int timeoutMs, const std::function<bool()> &shouldStop)
{
    // QDeadlineTimer takes -1 as no limit at all, so negative times are raised to 0, which expires
    // at once.
    const QDeadlineTimer deadline(qMax(0, timeoutMs));
    for (;;) {
        if (deadline.hasExpired()) {
            m_lastError = QStringLiteral("MCP read timeout");
            return false;
        }
        if (shouldStop && shouldStop()) {
            m_lastError = QStringLiteral("MCP request cancelled");
            return false;
        }
        // Output is drained and parsed before the process state is tested, so an answer written
        // just before the server exited is still delivered.
        drainStdout();
        bool failed = false;
        const int taken = takeBuffered(message, &failed);
        if (taken == 1)
            return true;
        if (taken == -2) {
            // What follows in the stream cannot be told apart from the rest of the message.
            stop();
            return false;
        }
        if (failed)
            return false;
        // Another complete message may already be buffered, so the next one is tried without
        // waiting for new output.
        if (taken == 0)
            continue;
        if (!running()) {
            m_lastError = QStringLiteral("MCP process exited while waiting for message");
            return false;
        }
        // Waits in slices of at most 200 ms, so shouldStop is polled several times a second even
        // when the server stays silent.
        m_process->waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 200)));
    }
}

bool McpClient::sendRequest(const QString &method, const QJsonObject &params, QJsonObject *result, int timeoutMs,
                            const std::function<bool()> &shouldStop)
{
    // The counter is not reset by start() or stop(), so an id is not used again after a restart.
    const int id = m_nextId++;
    if (!writeMessage(McpProtocol::request(id, method, params)))
        return false;
    // One deadline covers all the messages skipped on the way. With 12000 ms and an unrelated
    // notification after 3000 ms, the next read gets about 9000 ms.
    const QDeadlineTimer deadline(qMax(0, timeoutMs));
    for (;;) {
        if (deadline.hasExpired()) {
            m_lastError = QStringLiteral("MCP request timeout for %1").arg(method);
            return false;
        }
        QJsonObject message;
        if (!readMessage(&message, int(deadline.remainingTime()), shouldStop))
            return false;
        if (!McpProtocol::answers(message, id))
            continue;
        const auto error = message.constFind(QStringLiteral("error"));
        if (error != message.constEnd()) {
            m_lastError = McpProtocol::errorText(*error);
            // On a server error `result` receives the error object, which callTool passes on to
            // callOutcome. After a timeout or cancellation it stays untouched.
            if (result)
                *result = error->toObject();
            return false;
        }
        if (result)
            *result = message.value(QStringLiteral("result")).toObject();
        return true;
    }
}

// timeoutMs applies to each step on its own: process start, initialize, tools/list and
// resources/list. With 12000 the four waits can add up to 48 seconds.
bool McpClient::start(int timeoutMs)
{
    m_ready = false;
    stop();
    if (m_config.command.trimmed().isEmpty()) {
        m_lastError = QStringLiteral("MCP command empty");
        return false;
    }
    m_process = new QProcess(this);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Configured entries are laid over the inherited environment and win on equal names. A value
    // that is not a string becomes an empty one.
    for (auto it = m_config.env.constBegin(); it != m_config.env.constEnd(); ++it)
        env.insert(it.key(), it.value().isString() ? it.value().toString() : QString());
    m_process->setProcessEnvironment(env);
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    m_process->setStandardErrorFile(QProcess::nullDevice());
    StandardStreams::openMissing();
    m_process->start(m_config.command, m_config.args, QIODevice::ReadWrite);
    if (!m_process->waitForStarted(qMax(0, timeoutMs))) {
        m_lastError = QStringLiteral("Failed to start MCP: %1").arg(m_process->errorString());
        stop();
        return false;
    }

    QJsonObject result;
    // The protocol wants initialize answered before anything else, and the initialized
    // notification after it. On failure stop() leaves m_lastError alone, so the reason survives
    // for the caller.
    if (!sendRequest(QStringLiteral("initialize"), McpProtocol::initializeParams(), &result, timeoutMs)) {
        stop();
        return false;
    }
    m_instructions = result.value(QStringLiteral("instructions")).toString();
    writeMessage(McpProtocol::notification(QStringLiteral("notifications/initialized"), QJsonObject()));

    QJsonObject tools;
    // A server that fails tools/list still starts, with an empty tool list.
    if (sendRequest(QStringLiteral("tools/list"), QJsonObject(), &tools, timeoutMs))
        m_tools = McpProtocol::readTools(tools.value(QStringLiteral("tools")).toArray());
    else
        m_tools.clear();

    m_ready = true;
    m_lastError.clear();
    m_resources.clear();
    QJsonObject resources;
    if (sendRequest(QStringLiteral("resources/list"), QJsonObject(), &resources, timeoutMs))
        m_resources = McpProtocol::readResources(resources.value(QStringLiteral("resources")).toArray());
    return true;
}

// Can block for about 3 seconds: 2 for a polite exit, then 1 after the kill. The tool and resource
// lists stay as they were.
void McpClient::stop()
{
    m_ready = false;
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(2000)) {
            m_process->kill();
            m_process->waitForFinished(1000);
        }
    }
    m_process->deleteLater();
    m_process = nullptr;
    // Bytes left from this child would otherwise be read as the beginning of the next child's
    // first message.
    m_buffer.clear();
    m_lineScan = 0;
}

QJsonObject McpClient::callTool(const QString &name, const QJsonObject &arguments, int timeoutMs,
                                const std::function<bool()> &shouldStop)
{
    QJsonObject result;
    const bool ok = sendRequest(QStringLiteral("tools/call"), McpProtocol::toolCallParams(name, arguments), &result,
                                timeoutMs, shouldStop);
    return McpProtocol::callOutcome(ok, result, m_lastError);
}

QJsonObject McpClient::readResource(const QString &uri, int timeoutMs, const std::function<bool()> &shouldStop)
{
    QJsonObject result;
    if (!sendRequest(QStringLiteral("resources/read"), QJsonObject{{QStringLiteral("uri"), uri}}, &result, timeoutMs,
                     shouldStop))
        return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), m_lastError}};
    QJsonObject out{{QStringLiteral("ok"), true}, {QStringLiteral("uri"), uri}, {QStringLiteral("result"), result}};
    // The contents are repeated at the top level, so callers need not look inside "result".
    if (result.contains(QStringLiteral("contents")))
        out.insert(QStringLiteral("contents"), result.value(QStringLiteral("contents")));
    return out;
}

// A failed request still answers ok, with the list from the last successful read, marked "cached"
// and carrying the failure text in "note".
QJsonObject McpClient::listResources(int timeoutMs)
{
    QJsonObject result;
    if (sendRequest(QStringLiteral("resources/list"), QJsonObject(), &result, timeoutMs)) {
        const QJsonArray raw = result.value(QStringLiteral("resources")).toArray();
        m_resources = McpProtocol::readResources(raw);
        return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("resources"), raw}};
    }
    QJsonArray cached;
    for (const McpResourceInfo &r : std::as_const(m_resources))
        cached.append(QJsonObject{{QStringLiteral("uri"), r.uri},
                                  {QStringLiteral("name"), r.name},
                                  {QStringLiteral("description"), r.description},
                                  {QStringLiteral("mimeType"), r.mimeType}});
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("resources"), cached},
                       {QStringLiteral("cached"), true},
                       {QStringLiteral("note"), m_lastError}};
}
