// WebFetch of one 512 KiB HTML page from a server on 127.0.0.1 (allowlisted
// by name), called from a worker thread as the agent's tool pool calls it:
// lookup and check of the address, the GET, the body read up to its cap and
// the reduction to text. Beside it `curl -s` fetching the same page, and the
// reduction alone.
//
//   bench_webfetch [kib=512] [rounds=10]

#include "bench/benchtiming.h"
#include "core/settings/appsettings.h"
#include "core/tools/rivode/rivodewebtools.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <cstdio>

namespace {

using BenchTiming::bestMs;
using BenchTiming::bestPairMs;

// Answers every request with the page, on a thread of its own so that curl,
// a separate process waited for here, is served too.
class PageServer final : public QObject {
public:
    explicit PageServer(QByteArray page)
        : m_page(std::move(page))
    {
    }
    quint16 start()
    {
        // Created here and not in the constructor: start() runs on the serving thread, so the
        // listener and its sockets belong to that thread and their signals are handled there.
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server->nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    m_buffers[socket] += socket->readAll();
                    // A request may arrive in pieces, so they gather under their socket until the
                    // blank line that ends the headers. The path asked for is not looked at.
                    if (!m_buffers[socket].contains("\r\n\r\n"))
                        return;
                    m_buffers.remove(socket);
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                                  + QByteArray::number(m_page.size()) + "\r\nConnection: close\r\n\r\n" + m_page);
                    // Closing waits until the queued page is sent, and the socket then deletes
                    // itself on disconnected. The next run therefore needs a new connection, from
                    // curl and WebFetch alike.
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        // Port 0 lets the system choose a free one. A return of 0 means that listening failed,
        // which main takes as its error.
        return m_server->listen(QHostAddress::LocalHost, 0) ? m_server->serverPort() : 0;
    }

private:
    QByteArray m_page;
    QTcpServer *m_server = nullptr;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

// Repeats a row of headings, links, entities and breaks, so that the reduction has markup to work
// on throughout.
QByteArray makePage(int kib)
{
    QByteArray page = "<html><head><style>body{font:12px sans}</style><script>var x = 1 < 2;</script></head><body>\n";
    int n = 0;
    while (page.size() < kib * 1024 - 64) {
        page += "<div class=\"row\"><h2>Section " + QByteArray::number(n) + "</h2><p>Some <b>bold</b> and <a href=\"/x/"
            + QByteArray::number(n) + "\">linked</a> text &amp; more.<br/>Second line.</p></div>\n";
        ++n;
    }
    page += "</body></html>";
    // The last row can end below or above the target, so the page is padded with spaces or cut to
    // the exact size: 524288 bytes for 512 KiB.
    page.resize(kib * 1024, ' ');
    return page;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir data;
    // Set before the application and AppSettings exist, so that both start with the temporary
    // folder's paths.
    qputenv("XDG_CONFIG_HOME", (data.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (data.path() + QStringLiteral("/data")).toUtf8());
    qputenv("VORLEX_SETTINGS_INI", (data.path() + QStringLiteral("/settings.ini")).toUtf8());
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int kib = args.size() > 1 ? args.at(1).toInt() : 512;
    const int rounds = args.size() > 2 ? args.at(2).toInt() : 10;

    AppSettings settings;
    settings.setPreference(QStringLiteral("fetch_domain_allowlist"), QStringList{QStringLiteral("127.0.0.1")});
    const QByteArray page = makePage(kib);
    QThread serverThread;
    PageServer server(page);
    server.moveToThread(&serverThread);
    serverThread.start();
    quint16 port = 0;
    // Blocks until start() has returned on the serving thread, so port is set before it is read
    // and the captured reference stays valid.
    QMetaObject::invokeMethod(&server, [&] { port = server.start(); }, Qt::BlockingQueuedConnection);
    if (!port) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    const QString url = QStringLiteral("http://127.0.0.1:%1/page.html").arg(port);

    RivodeWebFetchTool tool;
    // Past the body limit WebFetch has to report the limit, while curl below still has to deliver
    // the full page.
    const qint64 expected = std::min<qint64>(page.size(), RivodeWeb::kFetchBodyLimit);
    const auto fetch = [&] {
        ToolExecutionContext ctx;
        ctx.cancelToken = std::make_shared<CancellationToken>();
        const QJsonObject call{{QStringLiteral("url"), url}};
        // The measured time includes handing the call to the pool and waiting for its result.
        QFuture<ToolResult> future = QtConcurrent::run([&tool, call, ctx] { return tool.execute(call, ctx); });
        future.waitForFinished();
        const ToolResult result = future.result();
        return result.ok && result.data.value(QStringLiteral("bytes")).toInteger() == expected;
    };
    const auto curl = [&] {
        QProcess process;
        process.start(QStringLiteral("curl"), {QStringLiteral("-s"), url});
        return process.waitForFinished(30000) && process.exitCode() == 0
            && process.readAllStandardOutput().size() == page.size();
    };
    const BenchTiming::PairMs ms = bestPairMs(rounds, fetch, curl);
    // Reduces the same number of bytes that WebFetch keeps, without network or thread change. An
    // empty text counts as a wrong result and gives -1.
    const double reduceMs = bestMs(rounds, [&] { return !RivodeWeb::htmlToText(page.left(expected)).isEmpty(); });
    std::printf("page %d KiB, rounds %d\n", kib, rounds);
    std::printf("WebFetch %8.2f ms   curl -s %8.2f ms   ratio %.2f   (reduction to text alone %.2f ms)\n", ms.first,
                ms.second, ms.first > 0 && ms.second > 0 ? ms.first / ms.second : -1.0, reduceMs);
    // The event loop has to end before server and serverThread are destroyed on return.
    serverThread.quit();
    serverThread.wait();
    return ms.first > 0 && ms.second > 0 ? 0 : 1;
}
