#pragma once

#include "core/app/environmentproxy.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QTcpSocket;

namespace RivodeWeb {

// Bounds on an answer's head, as browsers and curl bound it: the whole head
// at Chromium's 256 KiB, one line at curl's 100 KiB.
inline constexpr qsizetype kMaxHeadBytes = 256 * 1024;
inline constexpr qsizetype kMaxHeaderLineBytes = 100 * 1024;

inline constexpr char kFetchUserAgent[] = "VorlexAgent/0.1";

// The statuses whose Location says where the page went.
inline bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace RivodeWeb

// One HTTP/1.1 GET for WebFetch, its head read from the bytes themselves so
// a head past the bounds ends the exchange at once (the HTTP library drops
// the fields of a big head and then waits). TLS is verified against the
// system's authorities and the URL's host name; the environment's proxy is
// taken: an http proxy gets the absolute-form request (and a CONNECT tunnel
// for https), a socks5 proxy the name. `Connection: close`: one exchange
// per connection. The caller's event loop drives it.
class RivodeFetchExchange final : public QObject {
public:
    // Takes body bytes (de-chunked, still content-encoded); false stops reading.
    using Sink = std::function<bool(const QByteArray &)>;

    // `address`, when not null, is where a direct connection goes; the Host
    // header and the certificate check keep the URL's name.
    RivodeFetchExchange(const QUrl &url, const QHostAddress &address, Sink sink, std::function<void()> changed);
    ~RivodeFetchExchange() override;

    void start();
    void abort();

    [[nodiscard]] bool finished() const { return m_finished; }
    // 0 while no head was read (then failure() says why).
    [[nodiscard]] int status() const { return m_status; }
    // The last field of that name, compared without regard to case.
    [[nodiscard]] QByteArray field(const QByteArray &name) const;
    [[nodiscard]] const QList<QPair<QByteArray, QByteArray>> &fields() const { return m_fields; }
    // Why there is no answer, said for the model (the proxy named when it failed there).
    [[nodiscard]] const QString &failure() const { return m_failure; }
    // No connection could be made to the address (refused, not found, timed out).
    [[nodiscard]] bool unreachable() const { return m_unreachable; }
    // Why the body ended before its end, when it did.
    [[nodiscard]] const QString &endError() const { return m_endError; }
    // Of an exchange ended by its deadline: the proxy named when it never
    // let the connection through; empty otherwise.
    [[nodiscard]] QString stalledText() const;

private:
    enum class Phase { Connecting, Head, Body, Done };
    enum class Framing { Length, Chunked, UntilClose };

    void sendRequest();
    void readAvailable();
    void takeBytes();
    bool readHead();
    bool readBody();
    void beginBody();
    void closed();
    void socketFailed(QAbstractSocket::SocketError error);
    void fail(const QString &text);
    void finish();
    [[nodiscard]] QString proxyFailureText(QAbstractSocket::SocketError error) const;

    const QUrl m_url;
    const QHostAddress m_address;
    const Sink m_sink;
    const std::function<void()> m_changed;
    const EnvironmentProxy::Choice m_proxy;
    std::unique_ptr<QTcpSocket> m_socket;
    // The request goes to an http proxy as it is, not through a tunnel.
    bool m_forwarded = false;
    Phase m_phase = Phase::Connecting;
    Framing m_framing = Framing::UntilClose;
    QByteArray m_buffer;
    qsizetype m_headBytes = 0;
    qsizetype m_answerStart = 0; // m_headBytes where the answer after an interim one begins
    int m_status = 0;
    QList<QPair<QByteArray, QByteArray>> m_fields;
    qint64 m_remaining = 0;    // of the body (Length) or of the chunk (Chunked)
    bool m_inChunk = false;
    bool m_chunkEnd = false; // the line ending a chunk's data is next
    bool m_inTrailer = false;
    bool m_finished = false;
    bool m_unreachable = false;
    QString m_failure;
    QString m_endError;
};
