// A 50,000-delta model stream from a loopback Connect service, read by the
// cloud model provider (frames decoded, deltas collected and signalled)
// beside `curl -N` fetching the same bytes without decoding them.

#include "core/agent/agentv1modelprovider.h"
#include "core/protocol/connectframing.h"
#include "core/protocol/protowire.h"
#include "core/settings/appsettings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// Must stay a multiple of kFramesPerChunk for each delta chunk to be full: 50000 / 50 gives 1000
// chunks, and nothing is left pending when the loop ends.
constexpr int kDeltas = 50000;
constexpr int kFramesPerChunk = 50;

// Frames data as one HTTP chunk: size in hex, CRLF, bytes, CRLF, so 50 bytes start with "32". Data
// must not be empty, because a chunk of size 0 ends the body.
QByteArray chunk(const QByteArray &data)
{
    return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

// The whole chunked answer body, a few frames per chunk as a server flushes them.
QByteArray streamBody(qsizetype *textChars)
{
    QByteArray out;
    QByteArray pending;
    *textChars = 0;
    for (int i = 0; i < kDeltas; ++i) {
        // Plain ASCII, so the UTF-16 length added to textChars can be compared directly with the
        // size of the text the provider collects.
        const QString delta = QStringLiteral("tok%1 ").arg(i);
        *textChars += delta.size();
        pending += ConnectFraming::encode(
            ProtoWire::encodeMessage(1, ProtoWire::encodeMessage(1, ProtoWire::encodeString(1, delta))), false);
        if ((i + 1) % kFramesPerChunk == 0) {
            out += chunk(pending);
            pending.clear();
        }
    }
    // Sent under field 14 instead of 1 and without text, so it adds nothing to textChars or to the
    // expected delta count.
    pending += ConnectFraming::encode(
        ProtoWire::encodeMessage(1, ProtoWire::encodeMessage(14, ProtoWire::encodeFixed64(1, 1) + ProtoWire::encodeFixed64(2, 1))),
        false);
    // The Connect end-of-stream frame, marked by the true flag; an empty JSON object reports no
    // error.
    pending += ConnectFraming::encode("{}", true);
    out += chunk(pending) + "0\r\n\r\n";
    return out;
}

// Answers on the caller's thread through signals, so it makes progress only while an event loop
// runs there. RunSSE requests get the prepared body, other requests an empty 200.
class StreamServer final : public QObject {
public:
    explicit StreamServer(QByteArray body)
        : m_body(std::move(body))
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several waiting sockets, so the queue is
            // drained until it returns null.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    // Port 0 lets the system pick a free port, so baseUrl() is meaningful only after this
    // succeeded.
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

private:
    void serve(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        // A read may bring part of a request or several at once: complete ones are answered in
        // turn, and a partial one stays buffered until the next readyRead.
        for (;;) {
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = buffer.left(end);
            qsizetype length = 0;
            for (const QByteArray &line : head.split('\n')) {
                // The prefix is 15 characters long, and trimmed() drops the carriage return left
                // by splitting at the newline. Without this header the length stays 0.
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            }
            // The 4 is the blank-line separator: a 100-byte head with a 20-byte body needs 124
            // bytes.
            if (buffer.size() < end + 4 + length)
                return;
            buffer.remove(0, end + 4 + length);
            if (head.contains("/RunSSE")) {
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/connect+proto\r\n"
                              "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
                socket->write(m_body);
                // Closes only after the queued body has been written out.
                socket->disconnectFromHost();
                // The reference buffer points into this entry, so it must not be used after the
                // removal.
                m_buffers.remove(socket);
                return;
            }
            // Zero bytes are a valid protobuf message with every field at its default. The
            // connection stays open for the next request.
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/proto\r\nContent-Length: 0\r\n\r\n");
        }
    }

    QTcpServer m_server;
    QByteArray m_body;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

} // namespace

int main(int argc, char **argv)
{
    // Declared first so that the folder is deleted last, after the settings and server that run
    // inside its lifetime.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    // Settings and tokens of this run stay in a throw-away folder.
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toLocal8Bit());
    qputenv("VORLEX_SETTINGS_INI", (home.path() + QStringLiteral("/settings.ini")).toLocal8Bit());
    QCoreApplication app(argc, argv);

    qsizetype expectedChars = 0;
    // The body is built once before any timer starts, so encoding it counts in neither
    // measurement.
    StreamServer server(streamBody(&expectedChars));
    if (!server.listen())
        return 1;
    AppSettings settings;
    settings.setCustomApiBaseUrlEnabled(true);
    settings.setApiBaseUrl(server.baseUrl());
    // Reading the address back confirms that the setting took effect before any round relies on
    // it.
    if (settings.apiBaseUrl() != server.baseUrl() || !settings.setAccessToken(QStringLiteral("bench")))
        return 1;

    const int rounds = 5;
    double bestProvider = -1;
    for (int i = 0; i < rounds; ++i) {
        AgentV1ModelProvider provider(&settings);
        int deltas = 0;
        QObject::connect(&provider, &AgentV1ModelProvider::tokenDelta, &provider, [&deltas] { ++deltas; });
        ModelRequest request;
        request.runId = QStringLiteral("bench");
        request.model = QStringLiteral("bench-model");
        request.messages = {{QStringLiteral("user"), QStringLiteral("go"), {}, {}, {}}};
        QEventLoop loop;
        ModelResponse response;
        QElapsedTimer timer;
        timer.start();
        provider.requestNext(request, [&](const ModelResponse &r) {
            response = r;
            loop.quit();
        });
        // Drives both the provider and the server, so the measured time includes the server's
        // writes. The callback's captured locals stay alive meanwhile.
        loop.exec();
        const double ms = timer.nsecsElapsed() / 1e6;
        // A round counts only if nothing was lost: 50000 deltas and 438890 characters, which is 4
        // fixed characters per delta plus 238890 digits.
        if (!response.ok || deltas != kDeltas || response.text.size() != expectedChars) {
            std::fprintf(stderr, "provider run failed: %s %s (%d deltas)\n", qPrintable(response.errorCode),
                         qPrintable(response.errorMessage), deltas);
            return 1;
        }
        if (bestProvider < 0 || ms < bestProvider)
            bestProvider = ms;
    }

    double bestCurl = -1;
    for (int i = 0; i < rounds; ++i) {
        QProcess curl;
        QElapsedTimer timer;
        timer.start();
        // The one-byte body makes curl send a POST with a Content-Length. The timer is already
        // running, so launching the process is counted.
        curl.start(QStringLiteral("curl"), {QStringLiteral("-N"), QStringLiteral("-s"), QStringLiteral("-o"),
                                            QStringLiteral("/dev/null"), QStringLiteral("--data-binary"),
                                            QStringLiteral("x"), server.baseUrl() + QStringLiteral("/api/v1/agent.v1.AgentService/RunSSE")});
        QEventLoop loop;
        QObject::connect(&curl, &QProcess::finished, &loop, &QEventLoop::quit);
        QObject::connect(&curl, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
        loop.exec();
        const double ms = timer.nsecsElapsed() / 1e6;
        if (curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        if (bestCurl < 0 || ms < bestCurl)
            bestCurl = ms;
    }

    std::printf("%d-delta stream, best of %d\n", kDeltas, rounds);
    std::printf("  cloud provider (decode + collect + signal): %8.2f ms\n", bestProvider);
    std::printf("  curl -N (fetch only, process start incl.):  %8.2f ms\n", bestCurl);
    // Above 1 the provider is slower than curl: 120 ms against 100 ms prints 1.20.
    std::printf("  ratio provider / curl: %.2f\n", bestProvider / bestCurl);
    return 0;
}
