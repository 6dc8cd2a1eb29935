/*
 * Carries DevTools protocol messages between this process and a browser over one pipe, as JSON
 * texts that each end in a NUL byte. Several session connections share the pipe: outgoing commands
 * are numbered and tagged with a session id, and incoming bytes go from pump() through
 * fileBuffered() and file() to the connection registered for the session named in the message.
 * There a reply is matched by id with a waiting send() or a posted callback, and other messages
 * become events. Data is read only inside pump(), which runs from a waiting call or, after
 * readWhenIdle(), from a notifier. Windows and POSIX differ in how bytes are moved; the framing
 * and the connections are common to both.
 */
#include "core/browser/cdpconnection.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <numeric>

#ifdef Q_OS_WIN
#include "core/browser/browserpipe_win.h"

#include <QWinEventNotifier>

#include <string>
#else
#include <QSocketNotifier>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

constexpr int kMaxEvents = 200;
constexpr int kReadChunk = 1 << 20;

QString notConnected()
{
    return QStringLiteral("CDP socket is not connected");
}

} // namespace

// Has the same shape as a browser's error reply, {"error":{"message":...}}, so isError() and
// cdpError() treat local failures alike.
QJsonObject cdpLocalError(const QString &message)
{
    return {{QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), message}}}};
}

// An error and a reply without a result both give an empty object; callers that must tell them
// apart check isError() first.
QJsonObject cdpResult(const QJsonObject &reply)
{
    if (isError(reply))
        return {};
    return reply.value(QStringLiteral("result")).toObject();
}

bool isError(const QJsonObject &reply)
{
    return reply.contains(QStringLiteral("error"));
}

// An empty string means success. That test is reliable because cdpError() falls back to a fixed
// text when the message is missing.
QString replyError(const QJsonObject &reply)
{
    return isError(reply) ? cdpError(reply) : QString();
}

QString cdpError(const QJsonObject &reply)
{
    const QString message =
        reply.value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString();
    return message.isEmpty() ? QStringLiteral("CDP command failed") : message;
}

#ifdef Q_OS_WIN
CdpPipe::CdpPipe(std::unique_ptr<BrowserPipeWin> pipe)
    : m_win(std::move(pipe))
{
}

bool CdpPipe::isOpen() const
{
    return m_win && m_win->isOpen();
}

CdpPipe::~CdpPipe()
{
    // The notifier watches an event obtained from m_win, so it goes first.
    m_notifier.reset();
    m_win.reset();
    for (WsConn *conn : std::as_const(m_sessions))
        conn->open = false;
}

void CdpPipe::readWhenIdle()
{
    if (!isOpen() || m_notifier)
        return;
    // The pending read's event: set once data (or the end) is there.
    m_notifier = std::make_unique<QWinEventNotifier>(m_win->readEvent());
    QObject::connect(m_notifier.get(), &QWinEventNotifier::activated, m_notifier.get(), [this] {
        if (!m_pumping)
            pump(0);
    });
}

void CdpPipe::close()
{
    if (!isOpen())
        return;
    // Deleted later since this may run inside its own signal.
    if (m_notifier) {
        // Ownership passes to the event loop here, which leaves m_notifier null at once.
        m_notifier->setEnabled(false);
        m_notifier.release()->deleteLater();
    }
    m_win->close();
    // A peer gone without a word counts as closed: later commands fail at
    // once instead of each waiting out its time-out.
    for (WsConn *conn : std::as_const(m_sessions))
        conn->open = false;
}

bool CdpPipe::write(const QJsonObject &message, int timeoutMs)
{
    QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact);
    // The NUL marks the end of the message. JSON escapes control characters inside strings, so the
    // byte can't occur within the text itself.
    bytes.append('\0');
    return writePieces({bytes}, timeoutMs);
}

bool CdpPipe::writePieces(const QList<QByteArray> &pieces, int timeoutMs)
{
    if (!isOpen())
        return false;
    QByteArray bytes = pieces.size() == 1 ? pieces.first() : pieces.join();
    // Clamped because DWORD is unsigned: a time-out of -1 would otherwise turn into 4294967295.
    if (m_win->write(bytes.constData(), std::size_t(bytes.size()), DWORD(qMax(timeoutMs, 0))))
        return true;
    // Half a message on the wire would garble every later one.
    close();
    return false;
}

void CdpPipe::pump(int waitMs)
{
    if (!isOpen() || m_pumping)
        return;
    // Callbacks run by fileBuffered() may call pump() again. The flag makes that nested call
    // return at once, so m_buffer isn't changed while it is being walked.
    m_pumping = true;
    std::string bytes;
    // Takes everything that is there, as the reads on POSIX do.
    (void)m_win->read(&bytes, DWORD(qMax(waitMs, 0)), static_cast<HANDLE>(m_wakeEvent));
    m_buffer.append(bytes.data(), qsizetype(bytes.size()));
    const bool ended = m_win->ended();
    fileBuffered();
    m_pumping = false;
    // Closed only after filing, so that messages which arrived together with the end still reach
    // their connections.
    if (ended)
        close();
}

#else
CdpPipe::CdpPipe(int fd)
    : m_fd(fd)
{
}

bool CdpPipe::isOpen() const
{
    return m_fd >= 0;
}

CdpPipe::~CdpPipe()
{
    m_notifier.reset();
    m_writeNotifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
    for (WsConn *conn : std::as_const(m_sessions))
        conn->open = false;
}

void CdpPipe::readWhenIdle()
{
    if (m_fd < 0 || m_notifier)
        return;
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] {
        if (!m_pumping)
            pump(0);
    });
    // What waits to go out goes as the browser reads, between calls too.
    m_writeNotifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Write);
    // Enabled only while something is queued; a socket with free room counts as writable and would
    // fire again and again.
    m_writeNotifier->setEnabled(!m_out.isEmpty());
    QObject::connect(m_writeNotifier.get(), &QSocketNotifier::activated, m_writeNotifier.get(), [this] {
        (void)flushOut();
    });
}

void CdpPipe::close()
{
    if (m_fd < 0)
        return;
    // A notifier on a closed descriptor would fire forever; it is deleted
    // later since this may run inside its own signal.
    for (std::unique_ptr<QSocketNotifier> *notifier : {&m_notifier, &m_writeNotifier}) {
        if (*notifier) {
            (*notifier)->setEnabled(false);
            notifier->release()->deleteLater();
        }
    }
    ::close(m_fd);
    m_fd = -1;
    // Whatever was still queued is dropped, and m_outDone, which counts into the first queued
    // piece, goes back to 0 with it.
    m_out.clear();
    m_outTimeouts.clear();
    m_outDone = 0;
    m_outStalled.invalidate();
    // A peer gone without a word counts as closed: later commands fail at
    // once instead of each waiting out its time-out.
    for (WsConn *conn : std::as_const(m_sessions))
        conn->open = false;
}

bool CdpPipe::write(const QJsonObject &message, int timeoutMs)
{
    QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact);
    bytes.append('\0');
    return writePieces({bytes}, timeoutMs);
}

bool CdpPipe::writePieces(const QList<QByteArray> &pieces, int timeoutMs)
{
    if (m_fd < 0)
        return false;
    // Queued whole, behind what still waits: messages never interleave, and
    // a browser busy elsewhere reads them when it can. One that takes
    // nothing for longer than any caller of what waits would wait is gone
    // (flushOut), so the queue never grows without a bound.
    if (m_out.isEmpty())
        m_outStalled.start();
    for (const QByteArray &bytes : pieces) {
        if (bytes.isEmpty())
            continue;
        // m_out and m_outTimeouts run in parallel, one time-out for each piece, and must be added
        // to and removed from together.
        m_out.append(bytes);
        m_outTimeouts.append(qMax(timeoutMs, 0));
    }
    // True means the message is queued and the connection still open, not that the browser has
    // read it.
    return flushOut();
}

// Sends until the queue is empty or the socket is full, and returns false once the connection is
// closed. The stall check is made only when this runs, from a write, a pump or the write notifier.
bool CdpPipe::flushOut()
{
    while (m_fd >= 0 && !m_out.isEmpty()) {
        const QByteArray &bytes = m_out.first();
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // end the process.
        const ssize_t n =
            ::send(m_fd, bytes.constData() + m_outDone, size_t(bytes.size() - m_outDone), MSG_NOSIGNAL);
        if (n > 0) {
            // A piece may go out in parts. If 60000 of 100000 bytes are taken, m_outDone is 60000
            // and the next round sends the other 40000 from there. Any progress restarts the stall
            // clock.
            m_outDone += n;
            m_outStalled.start();
            if (m_outDone == bytes.size()) {
                m_out.removeFirst();
                m_outTimeouts.removeFirst();
                m_outDone = 0;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        close();
        return false;
    }
    if (m_fd >= 0 && !m_out.isEmpty()) {
        // The most patient waiting piece decides: with time-outs of 2000 and 30000 queued, the
        // connection is given up after more than 30000 ms without progress.
        const int allowed = *std::max_element(m_outTimeouts.cbegin(), m_outTimeouts.cend());
        if (m_outStalled.isValid() && m_outStalled.elapsed() > allowed) {
            // Counted before close() empties the queue. Pieces of 100 and 50 bytes with 30 already
            // sent give 120.
            const qsizetype waiting = std::accumulate(m_out.cbegin(), m_out.cend(), qsizetype(0),
                                                      [](qsizetype sum, const QByteArray &b) { return sum + b.size(); })
                - m_outDone;
            close();
            m_closeReason = QStringLiteral("The browser read nothing from its DevTools pipe for %1 ms with %2 "
                                           "bytes waiting to be sent; the connection was closed.")
                                .arg(allowed)
                                .arg(waiting);
            return false;
        }
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(m_fd >= 0 && !m_out.isEmpty());
    return m_fd >= 0;
}

void CdpPipe::pump(int waitMs)
{
    if (m_fd < 0 || m_pumping)
        return;
    m_pumping = true;
    // Commands go out before any waiting, since the reply being waited for may depend on them. On
    // failure flushOut() has already closed the pipe.
    if (!flushOut()) {
        m_pumping = false;
        return;
    }
    if (waitMs > 0) {
        // POLLOUT is asked for only with data queued; otherwise a writable socket would end the
        // poll immediately.
        const short wanted = short(POLLIN | (m_out.isEmpty() ? 0 : POLLOUT));
        pollfd p[2]{{m_fd, wanted, 0}, {m_wakeFd, POLLIN, 0}};
        int r;
        do {
            r = ::poll(p, m_wakeFd >= 0 ? 2 : 1, waitMs);
        } while (r < 0 && errno == EINTR);
        if (r > 0 && m_wakeFd >= 0 && (p[1].revents & POLLIN)) {
            // Drained so that the same wake-up doesn't end the next poll too.
            quint64 count = 0;
            (void)!::read(m_wakeFd, &count, sizeof count);
        }
        if (r > 0 && (p[0].revents & POLLOUT) && !flushOut()) {
            m_pumping = false;
            return;
        }
    }
    bool ended = false;
    // Reads until nothing is left. The loop ends on EAGAIN, so it counts on a non-blocking
    // descriptor; the waiting was done by poll().
    for (;;) {
        const qsizetype old = m_buffer.size();
        m_buffer.resize(old + kReadChunk);
        const ssize_t n = ::recv(m_fd, m_buffer.data() + old, kReadChunk, 0);
        // Cuts the buffer back to what was received; an error's -1 counts as 0 bytes.
        m_buffer.resize(old + qMax<ssize_t>(n, 0));
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    fileBuffered();
    m_pumping = false;
    if (ended)
        close();
}

#endif

// Cuts the buffer at each NUL and keeps an unfinished tail. With 9 bytes, NULs at 2 and 5, it
// files bytes 0-1 and 3-4, removes the first 6 and sets m_scanned to 3. The next search starts
// there, so a large message arriving in many reads isn't searched from its beginning each time.
void CdpPipe::fileBuffered()
{
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = m_buffer.indexOf('\0', qMax(start, m_scanned));
        if (end < 0)
            break;
        file(m_buffer.mid(start, end - start));
        start = end + 1;
        m_scanned = start;
    }
    if (start > 0)
        m_buffer.remove(0, start);
    m_scanned = m_buffer.size();
}

void CdpPipe::file(const QByteArray &text)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return;
    const QJsonObject message = doc.object();
    const QString session = message.value(QStringLiteral("sessionId")).toString();
    if (message.value(QStringLiteral("method")).toString() == QLatin1String("Target.detachedFromTarget")) {
        // The browser's close of a tab's session, or a tab's of a frame's.
        const QString gone = message.value(QStringLiteral("params")).toObject().value(QStringLiteral("sessionId")).toString();
        // The closed session is named in the params, while the outer sessionId names the one being
        // told. Clearing open ends a send() waiting on the closed session; the event itself is
        // still delivered below.
        if (WsConn *conn = m_sessions.value(gone); conn && !gone.isEmpty() && gone != session)
            conn->open = false;
    }
    if (WsConn *conn = m_sessions.value(session))
        conn->receive(message);
}

// The map holds plain pointers without owning them; a connection removes itself in its destructor.
// A second attach under the same id replaces the first.
void CdpPipe::attach(const QString &sessionId, WsConn *conn)
{
    m_sessions.insert(sessionId, conn);
}

void CdpPipe::detach(const QString &sessionId, WsConn *conn)
{
    // A connection that was replaced under its id must not remove its successor's entry.
    if (m_sessions.value(sessionId) == conn)
        m_sessions.remove(sessionId);
}

WsConn::WsConn(std::shared_ptr<CdpPipe> pipe, const QString &sessionId)
    : m_pipe(std::move(pipe))
    , m_sessionId(sessionId)
{
    open = m_pipe && m_pipe->isOpen();
    if (m_pipe)
        m_pipe->attach(m_sessionId, this);
}

WsConn::~WsConn()
{
    if (m_pipe)
        m_pipe->detach(m_sessionId, this);
}

void WsConn::receive(const QJsonObject &message)
{
    const QJsonValue id = message.value(QStringLiteral("id"));
    if (!id.isUndefined()) {
        // Replies awaited by send() are stored for it. Others go to their callback, which is taken
        // out first and so runs once. A reply with neither, such as one arriving after its send()
        // timed out, is dropped.
        if (m_awaited.contains(id.toInt()))
            responses.insert(id.toInt(), message);
        else if (const auto onReply = m_onReply.take(id.toInt()))
            onReply(message);
        return;
    }
    // A filter that returns true has consumed the event, which then isn't stored.
    if (eventFilter && eventFilter(message))
        return;
    events.append(message);
    while (events.size() > kMaxEvents)
        events.removeFirst();
}

void WsConn::pump(int waitMs)
{
    if (m_pipe)
        m_pipe->pump(waitMs);
}

// Waits for the replies to posted commands that have callbacks. False means some were still
// outstanding when the time ran out or the connection closed.
bool WsConn::settle(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // While this is raised, a send() made from a callback is refused instead of starting a wait
    // inside this one.
    ++m_sending;
    while (!m_onReply.isEmpty() && open && !deadline.hasExpired())
        pump(int(qMin<qint64>(deadline.remainingTime(), 20)));
    --m_sending;
    return m_onReply.isEmpty();
}

void WsConn::waitForEvents(int waitMs, bool letOthersRun)
{
    const bool others = letOthersRun && whileWaiting;
    ++m_sending;
    // With others to run, a wait of 250 ms is cut to 20, so the caller may get control back early
    // and without an event.
    pump(others ? qMin(waitMs, 20) : waitMs);
    if (others)
        whileWaiting();
    --m_sending;
}

bool WsConn::post(const QString &method, const QJsonObject &params, std::function<void(const QJsonObject &)> onReply,
                  int *posted)
{
    if (!open || !m_pipe || !m_pipe->isOpen())
        return false;
    const int id = nextId++;
    if (posted)
        *posted = id;
    QJsonObject command{{QStringLiteral("id"), id}, {QStringLiteral("method"), method}};
    if (!params.isEmpty())
        command.insert(QStringLiteral("params"), params);
    if (!m_sessionId.isEmpty())
        command.insert(QStringLiteral("sessionId"), m_sessionId);
    if (onReply)
        m_onReply.insert(id, std::move(onReply));
    if (m_pipe->write(command, 2000))
        return true;
    // The callback is discarded without being run; the caller learns of the failure from the
    // return value alone.
    m_onReply.remove(id);
    return false;
}

// Takes params that are already serialized: start and rest must together form one JSON value. No
// callback is registered, so receive() drops the reply.
bool WsConn::postWritten(const QString &method, const QByteArray &start, const QByteArray &rest)
{
    if (!open || !m_pipe || !m_pipe->isOpen())
        return false;
    QJsonObject command{{QStringLiteral("id"), nextId++}, {QStringLiteral("method"), method}};
    if (!m_sessionId.isEmpty())
        command.insert(QStringLiteral("sessionId"), m_sessionId);
    QByteArray head = QJsonDocument(command).toJson(QJsonDocument::Compact);
    // Reopens the object: {"id":7,"method":"M"} loses its last brace and gains ,"params": and the
    // start; the final piece closes it again.
    head.chop(1);
    head += ",\"params\":" + start;
    // The length is given explicitly because the NUL has to be included.
    return m_pipe->writePieces({head, rest, QByteArray("}\0", 2)}, 2000);
}

QJsonObject WsConn::send(const QString &method, const QJsonObject &params, int timeoutMs)
{
    // Why the connection is gone, in the pipe's words when it has them.
    const auto gone = [this] {
        const QString reason = m_pipe ? m_pipe->closeReason() : QString();
        return cdpLocalError(reason.isEmpty() ? notConnected() : reason);
    };
    if (!open || !m_pipe || !m_pipe->isOpen())
        return gone();
    if (!m_fault.isEmpty())
        return cdpLocalError(m_fault);
    // Reached when code run during a wait, such as whileWaiting, calls send() on the same
    // connection.
    if (m_sending > 0)
        return cdpLocalError(QStringLiteral("The page is still busy with another call; %1 was not sent.").arg(method));
    const int id = nextId++;
    QJsonObject command{{QStringLiteral("id"), id}, {QStringLiteral("method"), method}};
    if (!params.isEmpty())
        command.insert(QStringLiteral("params"), params);
    if (!m_sessionId.isEmpty())
        command.insert(QStringLiteral("sessionId"), m_sessionId);
    if (!m_pipe->write(command, timeoutMs))
        return gone();
    // Must be in place before the first pump(), or receive() would drop the reply as unknown.
    m_awaited.insert(id);
    ++m_sending;
    // Each way out of the loop below goes through here, to lower m_sending and forget the id. The
    // reply is taken by value because removing the stored response would destroy what a reference
    // points to.
    const auto done = [this, id](QJsonObject reply) {
        m_awaited.remove(id);
        responses.remove(id);
        --m_sending;
        return reply;
    };
    // Short reads while others may run meanwhile, so that they are not held
    // up by a whole slice.
    const int slice = whileWaiting ? 20 : 250;
    QElapsedTimer waited;
    waited.start();
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (deadline.hasExpired())
            return done(cdpLocalError(QStringLiteral("CDP timeout waiting for %1").arg(method)));
        pump(int(qMin<qint64>(deadline.remainingTime(), slice)));
        // Checked before open, so a reply that came in together with the end of the connection is
        // still returned.
        if (auto it = responses.constFind(id); it != responses.constEnd())
            return done(it.value());
        if (!open)
            return done(gone());
        if (!m_fault.isEmpty())
            return done(cdpLocalError(m_fault));
        // Quick commands finish without running anything else; others get their turn only once the
        // wait has lasted kLetOthersRunMs.
        if (whileWaiting && waited.elapsed() >= kLetOthersRunMs)
            whileWaiting();
    }
}
