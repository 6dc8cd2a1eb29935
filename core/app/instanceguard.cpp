/*
 * Passes URLs between processes of one user over a local socket. The listening side accepts
 * connections, gathers each one's bytes until the sender disconnects and emits openUrlReceived;
 * forwardOpenUrl is the sending side and needs no instance. Both find each other through
 * serverName, so they meet only if their environments lead to the same path.
 */
#include "core/app/instanceguard.h"
#include "core/app/standardstreams.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int kWaitMs = 400;

bool ownedPrivateDir(const QByteArray &path)
{
    struct stat st {};
    // Any permission for group or others rules the folder out: 0700 passes, 0750 leaves 050 under
    // the mask and fails.
    return !path.isEmpty() && ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode)
        && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// Another account could have created the socket first; only talk to our own.
bool socketOwnedByUser(const QString &path)
{
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    // lstat looks at the name itself, so a symbolic link is refused even when it leads to a socket
    // of this user.
    return ::lstat(native.constData(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid();
}
}

InstanceGuard::InstanceGuard(QObject *parent)
    : QObject(parent)
{
}

InstanceGuard::~InstanceGuard()
{
    if (m_server) {
        m_server->close();
        QLocalServer::removeServer(serverName());
    }
}

QString InstanceGuard::serverName()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (ownedPrivateDir(runtime))
        return QFile::decodeName(runtime) + QLatin1Char('/') + QLatin1String(kBaseName);
    return QDir::tempPath() + QLatin1Char('/') + QLatin1String(kBaseName) + QLatin1Char('-')
        + QString::number(::getuid());
}

bool InstanceGuard::listen()
{
    if (m_server)
        return true;
    const QString name = serverName();
    // A socket file left by a process that ended abruptly would make listen() fail on an address
    // in use.
    QLocalServer::removeServer(name);
    auto *server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server, &QLocalServer::newConnection, this, &InstanceGuard::acceptPending);
    StandardStreams::openMissing();
    if (!server->listen(name)) {
        delete server;
        return false;
    }
    // Set only after listen() succeeded, so isListening() stays false after a failure and the call
    // can be repeated.
    m_server = server;
    return true;
}

void InstanceGuard::acceptPending()
{
    while (m_server && m_server->hasPendingConnections()) {
        QLocalSocket *socket = m_server->nextPendingConnection();
        // The sender writes one URL and disconnects; read until then so that
        // a URL split across several reads arrives whole.
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] { finishConnection(socket); });
        // A sender may be gone before the signal was connected; its data is then read here.
        if (socket->state() != QLocalSocket::ConnectedState)
            finishConnection(socket);
    }
}

void InstanceGuard::finishConnection(QLocalSocket *socket)
{
    const QString text = QString::fromUtf8(socket->readAll()).trimmed();
    // Deleted later because this can run inside the socket's own signal.
    socket->deleteLater();
    if (!text.isEmpty())
        emit openUrlReceived(text);
}

bool InstanceGuard::forwardOpenUrl(const QString &url)
{
    if (url.trimmed().isEmpty())
        return false;
    const QString name = serverName();
    if (!socketOwnedByUser(name))
        return false;
    QLocalSocket socket;
    socket.connectToServer(name, QIODevice::ReadWrite);
    if (!socket.waitForConnected(kWaitMs))
        return false;
    const QByteArray bytes = url.toUtf8();
    if (socket.write(bytes) != bytes.size())
        return false;
    socket.flush();
    while (socket.bytesToWrite() > 0) {
        // The limit holds for each round, not for the whole write.
        if (!socket.waitForBytesWritten(kWaitMs))
            return false;
    }
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(kWaitMs);
    // True means the URL was written to the socket, not that the listener has acted on it.
    return true;
}
