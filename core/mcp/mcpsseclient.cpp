/*
 * Talks to an MCP server over HTTP, where each message is a POST and the answer is either one JSON
 * body or an event stream. start() must come first: it sends initialize, then the initialized
 * notice, then fetches the tools. For each request postJsonRpc takes a fresh id, post() waits in a
 * nested event loop until an answer, the deadline, a stop request or the size limit, and settle()
 * yields the result or m_lastError. The session id a server sends is kept in m_sessionId and goes
 * with later requests until stop().
 */
#include "core/mcp/mcpsseclient.h"

#include "core/app/environmentproxy.h"
#include "core/app/standardstreams.h"

#include "core/app/replyreadahead.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

McpSseClient::McpSseClient(const McpServerConfig &config, QObject *parent)
    : QObject(parent)
    , m_config(config)
{
    EnvironmentProxy::applyTo(&m_network);
}

McpSseClient::~McpSseClient() = default;

namespace {
// Just past the last blank line in `body` at or after `from`, so that what
// comes before it is whole events; -1 when there is none yet.
qsizetype lastEventEnd(const QByteArray &body, qsizetype from)
{
    qsizetype end = -1;
    // Keeps going after a hit, so the last blank line counts. In "data: 1\n\ndata" the line feeds
    // are at 7 and 8 and the result is 9, where the unfinished event begins. The second branch
    // does the same for lines ending in \r\n.
    for (qsizetype i = body.indexOf('\n', from); i >= 0; i = body.indexOf('\n', i + 1)) {
        if (i + 1 < body.size() && body.at(i + 1) == '\n')
            end = i + 2;
        else if (i + 2 < body.size() && body.at(i + 1) == '\r' && body.at(i + 2) == '\n')
            end = i + 3;
    }
    return end;
}

bool isEventStream(const QNetworkReply *reply)
{
    // Looks for a part of the header, since the type may be followed by a charset.
    return reply->header(QNetworkRequest::ContentTypeHeader).toString().contains(QLatin1String("text/event-stream"),
                                                                                 Qt::CaseInsensitive);
}
}

// The nested loop handles other events of this thread while it waits, so the owner must keep this
// client alive throughout. An id of -1 marks a notification, for which no answer is searched.
McpSseClient::Reply McpSseClient::post(const QJsonObject &message, int id, const QDeadlineTimer &deadline,
                                       const std::function<bool()> &shouldStop)
{
    Reply out;
    QNetworkRequest request{QUrl(m_config.url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Accept", "application/json, text/event-stream");
    if (!m_sessionId.isEmpty())
        request.setRawHeader("Mcp-Session-Id", m_sessionId.toUtf8());
    keepHttp1(request);

    // Qt's network thread and the kept connection open descriptors.
    StandardStreams::openMissing();
    // Watched by a QPointer because the reply may be destroyed while the loop runs.
    QPointer<QNetworkReply> reply = m_network.post(request, QJsonDocument(message).toJson(QJsonDocument::Compact));
    boundReadAhead(reply, kMaxReplyBytes);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    // A coarse timer may be 5 percent out, which is 3 s on a limit of 60 s.
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A server may answer in an event stream and keep it open: events are
    // taken as they come, and the one answering the request ends the wait.
    // Events already looked at are dropped, so only an event that never ends
    // can fill the buffer.
    connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        // More than one reply's worth waiting (what the network thread read
        // before the bound reached it) means the server outpaces us.
        if (reply->bytesAvailable() > kMaxReplyBytes) {
            out.tooLarge = true;
            loop.quit();
            return;
        }
        while (reply->bytesAvailable() > 0) {
            // The timer cannot fire while this handler is busy, so a steady flow of data has to be
            // checked against the deadline here.
            if (deadline.hasExpired()) {
                loop.quit();
                return;
            }
            const qsizetype before = out.body.size();
            const QByteArray chunk = reply->read(kReadPieceBytes);
            // Counts dropped events too, so postJsonRpc can tell an empty reply from one whose
            // events were all used up.
            out.received += chunk.size();
            out.body += chunk;
            if (isEventStream(reply) && id >= 0) {
                // A blank line can be split between two pieces. Starting 2 bytes before the new
                // data finds "\n\r" at the old end followed by "\n": with 100 bytes before, the
                // search starts at 98.
                const qsizetype end = lastEventEnd(out.body, qMax<qsizetype>(0, before - 2));
                if (end > 0) {
                    // Notifications carry no id: a run of them is dropped unparsed,
                    // so a flood of them is read about as fast as it comes.
                    const QByteArray events = out.body.left(end);
                    // The quick search may also hit an "id" inside some text; answerInEventStream
                    // then decides by parsing.
                    const bool answered = events.contains("\"id\"") && answerInEventStream(events, id, &out.answer);
                    out.body.remove(0, end);
                    if (answered) {
                        out.answered = true;
                        loop.quit();
                        return;
                    }
                }
            }
            // Measures only what is left after whole events were removed, so a long stream of
            // small events is not refused.
            if (out.body.size() > kMaxReplyBytes) {
                out.tooLarge = true;
                loop.quit();
                return;
            }
        }
    });
    // remainingTime() is -1 for a deadline without end, which would become 0 here, so callers must
    // pass a finite one.
    timer.start(std::chrono::milliseconds(qMax<qint64>(0, deadline.remainingTime())));
    QTimer stopPoll;
    if (shouldStop) {
        connect(&stopPoll, &QTimer::timeout, &loop, [&] {
            if (shouldStop())
                loop.quit();
        });
        stopPoll.start(50);
    }
    // A reply that is already finished may have sent its signal, and the loop would then sit until
    // the timer.
    if (!reply->isFinished())
        loop.exec();
    if (!reply)
        return out;
    // Time ran out or a stop was requested. finished stays false, by which postJsonRpc knows that
    // no full reply came.
    if (!out.answered && !out.tooLarge && !reply->isFinished()) {
        out.errorText = EnvironmentProxy::failureText(reply);
        reply->abort();
        reply->deleteLater();
        return out;
    }
    out.finished = true;
    const QByteArray session = reply->rawHeader("Mcp-Session-Id");
    if (!session.isEmpty())
        m_sessionId = QString::fromUtf8(session);
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (out.answered || out.tooLarge) {
        // abort() emits signals, so the handlers bound to the loop are cut first and cannot change
        // out any more.
        reply->disconnect(&loop);
        reply->abort();
        reply->deleteLater();
        return out;
    }
    // Takes what the handler has not read yet. For an event stream the body is now only the tail
    // after the last whole event.
    const QByteArray rest = reply->readAll();
    out.received += rest.size();
    out.body += rest;
    out.tooLarge = out.body.size() > kMaxReplyBytes;
    out.unpackProblem = unpackProblem(reply);
    out.errorText = EnvironmentProxy::failureText(reply);
    // errorString() has some text even after success, so errorText alone is no sign of failure;
    // postJsonRpc goes by the status.
    if (out.errorText.isEmpty())
        out.errorText = reply->errorString();
    reply->deleteLater();
    return out;
}

bool McpSseClient::answerInEventStream(const QByteArray &body, int id, QJsonObject *answer)
{
    // Collects the data lines of one event, which together form one JSON text.
    QByteArrayList data;
    auto flush = [&]() {
        if (data.isEmpty())
            return false;
        const QJsonDocument doc = QJsonDocument::fromJson(data.join('\n'));
        // Cleared before the test, so an event that does not match leaves nothing behind for the
        // next.
        data.clear();
        if (!doc.isObject() || !McpProtocol::answers(doc.object(), id))
            return false;
        *answer = doc.object();
        return true;
    };
    for (const QByteArray &raw : body.split('\n')) {
        QByteArray line = raw;
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty()) {
            if (flush())
                return true;
            continue;
        }
        // Other fields and comment lines of the stream are passed over.
        if (line.startsWith("data:"))
            data.append(line.mid(5).trimmed());
    }
    // The last event may lack its closing blank line.
    return flush();
}

// An error member decides, even next to a result. A result that is no object becomes an empty one.
bool McpSseClient::settle(const QJsonObject &answer, QJsonObject *result)
{
    const auto error = answer.constFind(QStringLiteral("error"));
    if (error != answer.constEnd()) {
        m_lastError = McpProtocol::errorText(*error);
        return false;
    }
    if (result)
        *result = answer.value(QStringLiteral("result")).toObject();
    return true;
}

bool McpSseClient::postJsonRpc(const QString &method, const QJsonObject &params, QJsonObject *result,
                               const QDeadlineTimer &deadline, const std::function<bool()> &shouldStop)
{
    if (m_config.url.trimmed().isEmpty()) {
        m_lastError = QStringLiteral("MCP SSE url empty");
        return false;
    }
    // Used up even if the request fails, so a late answer cannot be taken for that of a later
    // request.
    const int id = m_nextId++;
    const Reply reply = post(McpProtocol::request(id, method, params), id, deadline, shouldStop);
    if (reply.tooLarge) {
        // The shift turns bytes into MiB: 8388608 becomes 8.
        m_lastError = QStringLiteral("MCP SSE reply for %1 larger than %2 MiB").arg(method).arg(kMaxReplyBytes >> 20);
        return false;
    }
    if (!reply.unpackProblem.isEmpty()) {
        m_lastError = QStringLiteral("MCP SSE reply for %1 %2").arg(method, reply.unpackProblem);
        return false;
    }
    if (reply.answered)
        return settle(reply.answer, result);
    if (!reply.finished) {
        m_lastError = reply.errorText.isEmpty() ? QStringLiteral("MCP SSE %1 timed out").arg(method)
                                                : QStringLiteral("MCP SSE %1 timed out: %2").arg(method, reply.errorText);
        return false;
    }
    QJsonObject answer;
    // A single JSON body is tried first and taken without comparing ids, as the POST carried just
    // one request. Failing that, the rest of an event stream is searched.
    if (reply.status < 400 && reply.received > 0) {
        const QJsonDocument whole = QJsonDocument::fromJson(reply.body);
        if (whole.isObject())
            return settle(whole.object(), result);
        if (answerInEventStream(reply.body, id, &answer))
            return settle(answer, result);
        m_lastError = QStringLiteral("Invalid MCP SSE JSON for %1").arg(method);
        return false;
    }
    // Set first as the fallback; if an event in the body answers the request with an error,
    // settle() puts that text in its place.
    m_lastError = QStringLiteral("MCP SSE HTTP %1: %2").arg(reply.status).arg(reply.errorText);
    if (answerInEventStream(reply.body, id, &answer))
        return settle(answer, result);
    return false;
}

bool McpSseClient::start(int timeoutMs)
{
    // Forgets the old session id, which would otherwise be sent along with initialize.
    stop();
    // One deadline for all the steps, so a slow initialize leaves less time for the rest.
    const QDeadlineTimer deadline(qMax(0, timeoutMs));
    QJsonObject result;
    if (!postJsonRpc(QStringLiteral("initialize"), McpProtocol::initializeParams(), &result, deadline))
        return false;
    m_instructions = result.value(QStringLiteral("instructions")).toString();
    // Gets at most 5 s of what is left: with 20 s left it is 5000 ms, with 2 s left 2000. Its
    // outcome does not stop the start.
    if (!m_config.url.trimmed().isEmpty())
        post(McpProtocol::notification(QStringLiteral("notifications/initialized"), QJsonObject()), -1,
             QDeadlineTimer(qMin<qint64>(deadline.remainingTime(), 5000)));
    QJsonObject tools;
    // A failed tool list leaves m_tools empty but does not fail the start; the error text it set
    // is cleared below.
    if (postJsonRpc(QStringLiteral("tools/list"), QJsonObject(), &tools, deadline))
        m_tools = McpProtocol::readTools(tools.value(QStringLiteral("tools")).toArray());
    m_ready = true;
    m_lastError.clear();
    return true;
}

// Only forgets local state; nothing is sent to the server.
void McpSseClient::stop()
{
    m_ready = false;
    m_sessionId.clear();
    m_tools.clear();
}

// Does not test m_ready itself; callToolOnWorker asks isReady() first. After a success m_lastError
// may hold an older text, which callOutcome ignores.
QJsonObject McpSseClient::callTool(const QString &name, const QJsonObject &arguments, int timeoutMs,
                                   const std::function<bool()> &shouldStop)
{
    QJsonObject result;
    const bool ok = postJsonRpc(QStringLiteral("tools/call"), McpProtocol::toolCallParams(name, arguments), &result,
                                QDeadlineTimer(qMax(0, timeoutMs)), shouldStop);
    return McpProtocol::callOutcome(ok, result, m_lastError);
}
