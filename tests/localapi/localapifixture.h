#pragma once

#include "core/events/eventbus.h"
#include "core/localapi/localapiserver.h"
#include "core/permissions/permissionengine.h"
#include "core/services/servicecore.h"
#include "core/settings/appsettings.h"
#include "core/shell/terminalexecutor.h"
#include "core/tasks/taskmanager.h"
#include "core/tools/toolregistry.h"
#include "core/workspace/workspaceservice.h"

#include <QSemaphore>
#include <QTcpSocket>
#include <QTest>

#include <memory>

inline const QString kToken = QStringLiteral("test-token-0123");

// The real server with one extra route, "/test/slow", whose answer is made on
// a pool thread once the test releases it. The pool may start that work after
// the server is gone, so the work shares the gate rather than borrowing it.
class SeamServer final : public LocalApiServer {
public:
    using LocalApiServer::LocalApiServer;
    const std::shared_ptr<QSemaphore> gate = std::make_shared<QSemaphore>();

protected:
    LocalApiReply dispatch(const LocalHttpRequest &request) const override
    {
        if (request.path != QLatin1String("/test/slow"))
            return LocalApiServer::dispatch(request);
        const QString id = request.requestId;
        return LocalApiReply::later([semaphore = gate, id] {
            semaphore->acquire();
            return LocalApiServer::buildResponse(200, "OK", "application/json", R"({"slow":true})", id);
        });
    }
};

// The server over real services, listening on 127.0.0.1 with a free port.
struct ApiFixture {
    ApiFixture()
    {
        server.setConnectionToken(kToken);
        server.setServiceCore(&core);
        listening = server.start(QStringLiteral("127.0.0.1"), 0);
    }
    ~ApiFixture()
    {
        server.gate->release(100);
        server.stop();
    }
    quint16 port() const { return server.port(); }

    AppSettings settings;
    EventBus bus;
    PermissionEngine permissions{&bus};
    WorkspaceService workspace{&bus};
    TerminalExecutor terminal{&bus};
    ToolRegistry tools{&permissions, &bus, &workspace};
    TaskManager tasks{&bus, &permissions, &workspace, &terminal};
    SeamServer server;
    ServiceCore core{&settings, nullptr, &server, &bus, &tasks, &workspace, &permissions, &tools,
                     nullptr, nullptr, nullptr};
    bool listening = false;
};

// A raw loopback connection; what arrives is collected while the test's event loop runs.
struct RawClient {
    explicit RawClient(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] { received += socket.readAll(); });
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    }
    bool waitConnected() { return socket.waitForConnected(10000); }
    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    bool closed() const { return socket.state() == QAbstractSocket::UnconnectedState; }

    QTcpSocket socket;
    QByteArray received;
};

struct HttpAnswer {
    int status = 0;
    QByteArray head;
    QByteArray body;
    [[nodiscard]] QByteArray header(const QByteArray &name) const
    {
        for (const QByteArray &line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
};

// Splits the bytes received into whole answers by their Content-Length.
inline QList<HttpAnswer> parseAnswers(QByteArray bytes)
{
    QList<HttpAnswer> out;
    while (true) {
        const qsizetype end = bytes.indexOf("\r\n\r\n");
        if (end < 0)
            return out;
        HttpAnswer answer;
        answer.head = bytes.left(end);
        answer.status = answer.head.split(' ').value(1).toInt();
        const qsizetype length = answer.header("Content-Length").toLongLong();
        if (bytes.size() < end + 4 + length)
            return out;
        answer.body = bytes.mid(end + 4, length);
        bytes.remove(0, end + 4 + length);
        out.append(answer);
    }
}

inline QByteArray getRequest(const QByteArray &target, const QByteArray &extra = {})
{
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\nx-vorlex-token: " + kToken.toUtf8() + "\r\n" + extra + "\r\n";
}
