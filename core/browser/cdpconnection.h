#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

#ifdef Q_OS_WIN
class BrowserPipeWin;
class QWinEventNotifier;
#else
class QSocketNotifier;
#endif

class WsConn;

// The browser's DevTools pipe: one stream socket whose far end the browser
// holds as fds 3 and 4 (--remote-debugging-pipe), carrying JSON messages
// each ended by a NUL byte. Unlike a debugging port, no other local user can
// reach it. Messages of attached tabs carry their "sessionId"; the pipe files
// each incoming message with the connection registered for its session.
// Blocking waits only; used on one thread. On Windows the stream is a pair
// of overlapped named pipes, the browser's descriptors 3 and 4.
class CdpPipe final {
public:
#ifdef Q_OS_WIN
    explicit CdpPipe(std::unique_ptr<BrowserPipeWin> pipe);
#else
    // Takes ownership of `fd` (non-blocking, close-on-exec is up to the caller).
    explicit CdpPipe(int fd);
#endif
    ~CdpPipe();
    CdpPipe(const CdpPipe &) = delete;
    CdpPipe &operator=(const CdpPipe &) = delete;

    [[nodiscard]] bool isOpen() const;
    // Writes one message and its NUL; false (and the pipe closed) when the
    // peer is gone. On POSIX what the browser has not taken yet waits in
    // order and goes out as it reads (each pump, or when idle): a browser
    // slow to read is not gone, but one that takes nothing for longer than
    // the longest `timeoutMs` of what waits is, and the pipe is closed. On
    // Windows the write waits at most `timeoutMs`.
    bool write(const QJsonObject &message, int timeoutMs);
    // The same for a message already written out, in pieces sent one after
    // the other (the last one ends with the NUL).
    bool writePieces(const QList<QByteArray> &pieces, int timeoutMs);
    // Waits at most `waitMs` (when positive) for data, writes what the
    // browser takes, reads what is there, and files every complete message.
    // End of stream closes the pipe and every connection on it.
    void pump(int waitMs);

#ifdef Q_OS_WIN
    // An auto-reset event that, once set, ends a wait early (and is reset):
    // work queued for the thread is not held up by a wait on the browser.
    void setWakeEvent(void *event) { m_wakeEvent = event; }
#else
    // A descriptor that, once readable, ends a wait early (it is drained):
    // work queued for the thread is not held up by a wait on the browser.
    void setWakeFd(int fd) { m_wakeFd = fd; }
#endif

    void attach(const QString &sessionId, WsConn *conn);
    void detach(const QString &sessionId, WsConn *conn);
    // Also reads whenever data arrives while the thread's event loop idles,
    // so that pages are answered between calls (paused requests, dialogs).
    void readWhenIdle();
    // Closes the pipe; every connection on it fails from now on.
    void close();
    // Why the pipe was closed when it was not the peer's end; else empty.
    [[nodiscard]] QString closeReason() const { return m_closeReason; }

private:
    void file(const QByteArray &text);
    // Files every complete message in the buffer.
    void fileBuffered();

#ifdef Q_OS_WIN
    std::unique_ptr<BrowserPipeWin> m_win;
    void *m_wakeEvent = nullptr;
    std::unique_ptr<QWinEventNotifier> m_notifier;
#else
    // Sends what the browser takes now; false (and the pipe closed) when
    // it is gone.
    bool flushOut();

    int m_fd = -1;
    int m_wakeFd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    // Messages not yet taken by the browser, the first `m_outDone` bytes in,
    // each with the time its caller gave it.
    QList<QByteArray> m_out;
    QList<int> m_outTimeouts;
    qsizetype m_outDone = 0;
    // Since when the browser has taken nothing of what waits.
    QElapsedTimer m_outStalled;
#endif
    bool m_pumping = false;
    QString m_closeReason;
    QByteArray m_buffer;
    qsizetype m_scanned = 0;
    QHash<QString, WsConn *> m_sessions;
};

// The DevTools connection of one tab (or, with an empty session id, of the
// browser itself): its own command ids, the replies not yet taken and the
// latest events, over the shared pipe.
class WsConn final {
public:
    WsConn(std::shared_ptr<CdpPipe> pipe, const QString &sessionId);
    ~WsConn();
    WsConn(const WsConn &) = delete;
    WsConn &operator=(const WsConn &) = delete;

    // The reply with the matching id, or a local error object. A second
    // send while one on this connection still waits (from `whileWaiting`)
    // fails at once: the page is busy with the first.
    [[nodiscard]] QJsonObject send(const QString &method, const QJsonObject &params, int timeoutMs);
    // Sends without waiting; the reply is dropped when it comes, or handed
    // to `onReply` as it is read (which, like `eventFilter`, may only post).
    // `id` (may be null) receives the command's id.
    bool post(const QString &method, const QJsonObject &params,
              std::function<void(const QJsonObject &)> onReply = {}, int *id = nullptr);
    // Posts `method` with params already written as JSON text, `start`
    // then `rest`: a big body built elsewhere is not copied or encoded here.
    bool postWritten(const QString &method, const QByteArray &start, const QByteArray &rest);
    // Stops waiting for the reply to the post `id`: it is dropped when it
    // comes, and `settle` no longer waits for it.
    void dropReply(int id) { m_onReply.remove(id); }
    void pump(int waitMs);
    // Reads until every post that waits for its reply (`onReply`) has it;
    // false when `timeoutMs` passes first or the connection closes.
    bool settle(int timeoutMs);
    // Reads for at most `waitMs` while the page counts as busy; with
    // `letOthersRun`, `whileWaiting` runs too.
    void waitForEvents(int waitMs, bool letOthersRun);

    [[nodiscard]] QString sessionId() const { return m_sessionId; }
    [[nodiscard]] bool busy() const { return m_sending > 0; }

    // Ends the waiting send and fails later ones with `reason` until cleared
    // (a crashed page, which a navigation brings back).
    void setFault(const QString &reason) { m_fault = reason; }
    void clearFault() { m_fault.clear(); }
    [[nodiscard]] QString fault() const { return m_fault; }

    bool open = true;
    int nextId = 1;
    // Only replies somebody waits for; a late one is dropped on arrival.
    QHash<int, QJsonObject> responses;
    QJsonArray events;
    // Sees every event first; true takes it out of `events`. It must not
    // wait for replies (post only): it runs inside a read.
    std::function<bool(const QJsonObject &)> eventFilter;
    // Runs between reads once a send has waited kLetOthersRunMs, to let
    // other work go on; a quick answer keeps calls in their order. Short:
    // a call on another tab waits at most this long behind a wedged page.
    std::function<void()> whileWaiting;
    static constexpr int kLetOthersRunMs = 100;

private:
    friend class CdpPipe;
    void receive(const QJsonObject &message);

    std::shared_ptr<CdpPipe> m_pipe;
    QString m_sessionId;
    QSet<int> m_awaited;
    QHash<int, std::function<void(const QJsonObject &)>> m_onReply;
    int m_sending = 0;
    QString m_fault;
};

// A failure in the shape of a DevTools error reply.
[[nodiscard]] QJsonObject cdpLocalError(const QString &message);
// The reply's "result", or an empty object for an error reply.
[[nodiscard]] QJsonObject cdpResult(const QJsonObject &reply);
// The reply's error message, "CDP command failed" when it has none.
[[nodiscard]] QString cdpError(const QJsonObject &reply);
[[nodiscard]] bool isError(const QJsonObject &reply);
// The reply's error message, or nothing for a reply that succeeded.
[[nodiscard]] QString replyError(const QJsonObject &reply);
