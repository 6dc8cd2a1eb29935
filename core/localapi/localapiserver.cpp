#include "core/localapi/localapiserver.h"

#include "core/app/applog.h"
#include "core/app/asyncwork.h"
#include "core/app/beneathfs.h"
#include "core/app/ownerfolder.h"
#include "core/app/standardstreams.h"
#include "core/localapi/hostauth.h"
#include "core/localapiclient/localapiclient.h"
#include "core/localapiclient/wsframe.h"
#include "core/services/servicecore.h"
#include "core/workspace/workspaceservice.h"

#include <QFile>
#include <QEventLoop>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <cctype>

#ifdef Q_OS_LINUX
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {
// Pipelined requests answered ahead of time are bounded per connection; past
// this the connection is read again once earlier answers have gone out.
constexpr int kMaxPendingAnswers = 64;

// A "%" without two hex digits after it stands for itself. Escaping just
// those keeps the other escapes of the target meaningful.
QByteArray escapeStrayPercents(const QByteArray &target)
{
    QByteArray out;
    out.reserve(target.size() + 8);
    for (qsizetype i = 0; i < target.size(); ++i) {
        const char c = target.at(i);
        const bool escape = c == '%'
            && !(i + 2 < target.size() && isxdigit(uchar(target.at(i + 1))) && isxdigit(uchar(target.at(i + 2))));
        if (escape)
            out.append("%25");
        else
            out.append(c);
    }
    return out;
}

// HTTP/1.0 closes unless the client asks to keep the connection; later
// versions keep it unless the client asks to close it.
bool closesAfterAnswer(const QByteArray &version, const QByteArray &connectionHeader)
{
    const QByteArray connection = connectionHeader.toLower();
    if (connection.contains("close"))
        return true;
    return version.trimmed().toUpper() == "HTTP/1.0" && !connection.contains("keep-alive");
}

QByteArray withKeepAlive(QByteArray response)
{
    const qsizetype headEnd = response.indexOf("\r\n\r\n");
    const qsizetype at = response.indexOf("\r\nConnection: close\r\n");
    if (at >= 0 && (headEnd < 0 || at < headEnd))
        response.replace(at, 21, "\r\nConnection: keep-alive\r\n");
    return response;
}
}

LocalApiServer::LocalApiServer(QObject *parent)
    : QObject(parent)
    , listener(new QTcpServer(this))
    , lateConnections(new QTimer(this))
    , acceptRetry(new QTimer(this))
{
    clock.start();
    // Tests shorten the lease so that one can run out while they wait.
    bool leaseSet = false;
    if (const int lease = qEnvironmentVariableIntValue("VORLEX_TEST_WATCHER_LEASE_MS", &leaseSet); leaseSet && lease > 0)
        watcherLeaseMs = lease;
    lateConnections->setSingleShot(true);
    connect(lateConnections, &QTimer::timeout, this, &LocalApiServer::dropLateConnections);
    routePool.setObjectName(QStringLiteral("LocalApiRoutes"));
    routePool.setMaxThreadCount(kMaxRouteThreads);
    acceptRetry->setSingleShot(true);
    acceptRetry->setInterval(kAcceptRetryMs);
    connect(acceptRetry, &QTimer::timeout, this, [this] {
        if (acceptNotifier)
            acceptNotifier->setEnabled(true);
        else if (listener->isListening())
            listener->resumeAccepting();
    });
    connect(listener, &QTcpServer::newConnection, this, &LocalApiServer::onNewConnection);
    connect(listener, &QTcpServer::acceptError, this, &LocalApiServer::onAcceptError);
}

LocalApiServer::~LocalApiServer()
{
    stop();
    for (const QString &root : clientLsps.keys())
        dropClientLsp(root);
}

bool LocalApiServer::isListening() const
{
    return listener->isListening();
}

void LocalApiServer::setServiceCore(ServiceCore *serviceCore)
{
    core = serviceCore;
    busBound = false;
    bindEventBus();
    if (WorkspaceService *workspace = core ? core->workspace() : nullptr)
        connect(workspace, &WorkspaceService::workspaceChanged, this, &LocalApiServer::onWorkspaceChanged,
                Qt::UniqueConnection);
}

void LocalApiServer::setConnectionToken(const QString &token)
{
    connectionToken = token.trimmed();
    if (isListening())
        writeTokenFile();
}

QByteArray LocalApiServer::proofAnswer(const LocalHttpRequest &request) const
{
    const QByteArray challenge =
        request.headers.value(QString(LocalApiClient::kChallengeHeader)).trimmed();
    const bool wellFormed = challenge.size() == 64 && std::all_of(challenge.cbegin(), challenge.cend(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (!wellFormed || connectionToken.isEmpty())
        return jsonError(400, "Bad Request", QStringLiteral("invalid_input"), QStringLiteral("challenge is required"),
                         request.requestId);
    const QJsonObject body{{QStringLiteral("proof"), QString::fromLatin1(LocalApiClient::hostProof(connectionToken, challenge))}};
    return buildResponse(200, "OK", "application/json", QJsonDocument(body).toJson(QJsonDocument::Compact),
                         request.requestId);
}

bool LocalApiServer::authorize(const LocalHttpRequest &request, QByteArray *response, QString *clientRoot,
                               QString *client) const
{
    if (HostAuth::isAuthorized(connectionToken, request.headers, request.query))
        return true;
    QString root;
    QString name;
    if (HostAuth::clientRootOf(connectionToken, HostAuth::extractToken(request.headers, request.query), &root, &name)) {
        if (clientRoot)
            *clientRoot = root;
        // A root holds no NUL, so the name after one is the client's own.
        if (client)
            *client = root + QChar(u'\0') + name;
        return true;
    }
    if (response)
        *response = jsonError(401, "Unauthorized", QStringLiteral("token_required"),
                              tr("Host connection token is required."), request.requestId);
    return false;
}

void LocalApiServer::setTokenFileEnabled(bool on)
{
    tokenFileEnabled = on;
    if (!on)
        removeTokenFile();
    else if (isListening())
        writeTokenFile();
}

QString LocalApiServer::tokenFilePath(quint16 port)
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
        + QStringLiteral("/local-api/%1.token").arg(port);
}

QString LocalApiServer::readTokenFile(quint16 port)
{
    QFile file(tokenFilePath(port));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(4096)).trimmed();
}

void LocalApiServer::writeTokenFile()
{
    removeTokenFile();
    if (!tokenFileEnabled || !isListening() || connectionToken.isEmpty())
        return;
    const QString path = tokenFilePath(boundPort);
    const QString folder = QFileInfo(path).absolutePath();
    if (!makeOwnerOnlyFolder(folder))
        return;
    const QByteArray bytes = connectionToken.toUtf8() + '\n';
#ifdef Q_OS_LINUX
    // A new file made through the folder's handle and renamed over the name:
    // a link planted at the name is replaced, never written through.
    // The server holds a lock on its file while it lives, taken before the
    // file gets its name: a file nobody holds was left by a server that died.
    const BeneathFs::Fd dir(
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.isValid())
        return;
    removeStaleTokenFiles(dir.get());
    int lock = -1;
    const auto fill = [&bytes, &lock](int fd) {
        lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        return lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0 && BeneathFs::writeAll(fd, bytes);
    };
    const bool written = BeneathFs::writeAtomic(dir.get(), QFile::encodeName(QFileInfo(path).fileName()), fill, 0600);
    if (!written) {
        if (lock >= 0)
            ::close(lock);
        return;
    }
    tokenFileLock = lock;
#else
    // QSaveFile writes through a link at the name; the name goes first.
    QFile::remove(path);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(bytes);
    if (!file.commit())
        return;
#endif
    tokenFile = path;
}

void LocalApiServer::removeTokenFile()
{
#ifdef Q_OS_LINUX
    if (tokenFileLock >= 0)
        ::close(tokenFileLock);
    tokenFileLock = -1;
#endif
    if (tokenFile.isEmpty())
        return;
    QFile::remove(tokenFile);
    tokenFile.clear();
}

void LocalApiServer::removeStaleTokenFiles(int folderFd)
{
#ifdef Q_OS_LINUX
    const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!listing) {
        if (listFd >= 0)
            ::close(listFd);
        return;
    }
    while (const dirent *entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (!name.endsWith(".token"))
            continue;
        const BeneathFs::Fd file(::openat(folderFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat held {};
        struct stat named {};
        if (!file.isValid() || ::fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode)
            || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // Still the same file: a server may have just put its own at the name.
        if (::fstatat(folderFd, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == held.st_ino
            && named.st_dev == held.st_dev)
            ::unlinkat(folderFd, name.constData(), 0);
    }
    ::closedir(listing);
#else
    Q_UNUSED(folderFd);
#endif
}

bool LocalApiServer::start(const QString &host, quint16 port)
{
    StandardStreams::openMissing();
    stop();
    bindEventBus();
    if (connectionToken.isEmpty())
        connectionToken = HostAuth::generateToken();

    const QString text = host.trimmed();
    QHostAddress address;
    if (text == QLatin1String("127.0.0.1") || text.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        address = QHostAddress(QHostAddress::LocalHost);
    else
        address.setAddress(text);
    const bool v4 = address == QHostAddress(QHostAddress::LocalHost);
    if (!v4 && address != QHostAddress(QHostAddress::LocalHostIPv6)) {
        lastErrorText = tr("Local API may only bind to localhost in v0.");
        emit failed(lastErrorText);
        return false;
    }
    if (!listener->listen(address, port)) {
        lastErrorText = listener->errorString();
        emit failed(lastErrorText);
        emit listeningChanged(false);
        return false;
    }
    boundHost = v4 ? QStringLiteral("127.0.0.1") : address.toString();
    boundPort = listener->serverPort();
    lastErrorText.clear();
#ifdef Q_OS_LINUX
    listener->pauseAccepting();
    acceptNotifier = new QSocketNotifier(listener->socketDescriptor(), QSocketNotifier::Read, this);
    connect(acceptNotifier, &QSocketNotifier::activated, this, &LocalApiServer::acceptPending);
#endif
    writeTokenFile();
    AppLog::instance()->info(tr("Local API listening on %1 (token required, WS /v1/events)")
                                 .arg(LocalApiRuntimeInfo::baseUrlFor(boundHost, boundPort)));
    emit listeningChanged(true);
    return true;
}

void LocalApiServer::stop()
{
    // Turning the API off ends access for every connected client, so plain
    // kept-open connections are closed along with the event-stream clients.
    acceptRetry->stop();
    lateConnections->stop();
    tokenDeadlines.clear();
    tokenDeadlinesDone = 0;
    // Gone before the listener closes its descriptor.
    delete acceptNotifier;
    acceptNotifier = nullptr;
    const QList<QTcpSocket *> sockets = clients.keys();
    clients.clear();
    wsClients.clear();
    wsStreamClients.clear();
    for (QTcpSocket *socket : sockets) {
        QObject::disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater();
    }
    removeTokenFile();
    if (listener->isListening()) {
        listener->close();
        boundPort = 0;
        emit listeningChanged(false);
    }
}

void LocalApiServer::onNewConnection()
{
    while (listener->hasPendingConnections()) {
        if (QTcpSocket *socket = listener->nextPendingConnection())
            admit(socket);
    }
}

void LocalApiServer::acceptPending()
{
#ifdef Q_OS_LINUX
    // A bounded batch, so a stream of new connections leaves the others served.
    for (int i = 0; i < 64 && acceptNotifier; ++i) {
        const int fd = ::accept4(int(listener->socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                pauseAccepting(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
            return;
        }
        auto *socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(fd)) {
            ::close(fd);
            delete socket;
            continue;
        }
        admit(socket);
    }
#endif
}

void LocalApiServer::admit(QTcpSocket *socket)
{
    if (clients.size() >= kMaxConnections && !dropOldestUnauthenticated()) {
        // Every place is held by a client with the token.
        socket->abort();
        socket->deleteLater();
        return;
    }
    handleClient(socket);
}

void LocalApiServer::onAcceptError(QAbstractSocket::SocketError error)
{
    pauseAccepting(error == QAbstractSocket::SocketResourceError);
}

void LocalApiServer::pauseAccepting(bool outOfResources)
{
    // The refused connection stays queued, so the listener would report it
    // again at once: accepting waits a little and then goes on.
    if (acceptNotifier)
        acceptNotifier->setEnabled(false);
    else
        listener->pauseAccepting();
    if (outOfResources)
        dropOldestUnauthenticated();
    acceptRetry->start();
}

bool LocalApiServer::dropOldestUnauthenticated()
{
    QTcpSocket *oldest = nullptr;
    quint64 serial = 0;
    for (auto it = clients.cbegin(); it != clients.cend(); ++it) {
        if (!it.value()->authenticated && (!oldest || it.value()->serial < serial)) {
            oldest = it.key();
            serial = it.value()->serial;
        }
    }
    if (!oldest)
        return false;
    dropConnection(oldest);
    return true;
}

void LocalApiServer::dropConnection(QTcpSocket *socket)
{
    clients.remove(socket);
    wsClients.remove(socket);
    wsStreamClients.remove(socket);
    QObject::disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
}

void LocalApiServer::handleClient(QTcpSocket *socket)
{
    socket->setParent(this);
    // Unread requests wait in the system's buffers, not in this process.
    socket->setReadBufferSize(kMaxRequestBytes);
    // A head and its body go out as two writes: without this the body waits
    // for the client's delayed acknowledgement of the head (40 ms a request).
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    auto state = std::make_shared<ClientState>();
    state->serial = nextSerial++;
    clients.insert(socket, state);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
        if (wsClients.contains(socket))
            readWsFrames(socket);
        else
            frameRequests(socket);
    });
    connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
        const std::shared_ptr<ClientState> current = clients.value(socket);
        if (current && current->paused && socket->bytesToWrite() <= kMaxUnsentBytes / 2) {
            current->paused = false;
            frameRequests(socket);
        }
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QObject::destroyed, this, [this, socket] {
        clients.remove(socket);
        wsClients.remove(socket);
    wsStreamClients.remove(socket);
    });
    tokenDeadlines.append({socket, state->serial, clock.elapsed() + unauthenticatedTimeoutMs});
    if (!lateConnections->isActive())
        lateConnections->start(unauthenticatedTimeoutMs);
}

void LocalApiServer::dropLateConnections()
{
    const qint64 now = clock.elapsed();
    while (tokenDeadlinesDone < tokenDeadlines.size() && tokenDeadlines.at(tokenDeadlinesDone).dueMs <= now) {
        const TokenDeadline due = tokenDeadlines.at(tokenDeadlinesDone++);
        // The serial tells a connection from a later one at the same address.
        const std::shared_ptr<ClientState> state = clients.value(due.socket);
        if (state && state->serial == due.serial && !state->authenticated)
            dropConnection(due.socket);
    }
    // Taken from the front in bulk, so that the list is not moved each time.
    if (tokenDeadlinesDone > 1024 || tokenDeadlinesDone == tokenDeadlines.size()) {
        tokenDeadlines.remove(0, tokenDeadlinesDone);
        tokenDeadlinesDone = 0;
    }
    if (tokenDeadlinesDone < tokenDeadlines.size())
        lateConnections->start(int(qMax<qint64>(0, tokenDeadlines.at(tokenDeadlinesDone).dueMs - now)));
}

bool LocalApiServer::readMore(QTcpSocket *socket, ClientState &state)
{
    if (state.buffer.size() > state.requestLimit) {
        state.linger = true;
        failConnection(socket, state, tooLargeError(state.requestLimit));
        return false;
    }
    const QByteArray more = socket->read(state.requestLimit + 1 - state.buffer.size());
    if (more.isEmpty())
        return false;
    state.buffer.append(more);
    return true;
}

void LocalApiServer::frameRequests(QTcpSocket *socket)
{
    const std::shared_ptr<ClientState> state = clients.value(socket);
    if (!state || state->upgraded)
        return;
    if (state->closing) {
        socket->readAll();
        state->buffer.clear();
        return;
    }
    while (!state->upgraded && !state->closing && clients.contains(socket)) {
        if (state->answers.size() >= kMaxPendingAnswers)
            return;
        if (socket->bytesToWrite() > kMaxUnsentBytes) {
            state->paused = true;
            return;
        }
        const qsizetype headEnd = state->buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            if (!readMore(socket, *state))
                return;
            continue;
        }
        const QList<QByteArray> lines = state->buffer.left(headEnd).split('\n');
        const QList<QByteArray> parts = lines.first().trimmed().split(' ');
        if (parts.size() < 2) {
            failConnection(socket, *state,
                           jsonError(400, "Bad Request", QStringLiteral("bad_request"),
                                     QStringLiteral("Malformed request line"), QString()));
            return;
        }
        LocalHttpRequest request;
        request.method = QString::fromLatin1(parts.at(0)).toUpper();
        const QUrl target = QUrl::fromEncoded(escapeStrayPercents(parts.at(1)), QUrl::TolerantMode);
        request.path = target.path(QUrl::FullyDecoded);
        request.query = parseQuery(target.query());
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            request.headers.insert(QString::fromLatin1(line.left(colon).trimmed().toLower()),
                                   line.mid(colon + 1).trimmed());
        }
        bool numeric = false;
        qint64 contentLength = request.headers.value(QStringLiteral("content-length")).toLongLong(&numeric);
        if (!numeric || contentLength < 0)
            contentLength = 0;

        if (isWebSocketUpgrade(request)) {
            // The upgrade waits for the answers to earlier requests.
            if (!state->answers.isEmpty())
                return;
            QByteArray refusal;
            QString client;
            if (!authorize(request, &refusal, nullptr, &client)) {
                failConnection(socket, *state, refusal);
                return;
            }
            state->authenticated = true;
            bool afterOk = false;
            qint64 after = request.query.value(QStringLiteral("after")).toLongLong(&afterOk);
            if (!afterOk)
                after = 0;
            state->buffer.clear();
            if (tryAcceptWebSocket(socket, request, after, client)) {
                state->upgraded = true;
            } else {
                state->closing = true;
                socket->disconnectFromHost();
            }
            return;
        }

        // The token in the head admits the connection at once: the body of a
        // large write may take longer than the time allowed to show it.
        if (!state->authenticated && authorize(request, nullptr))
            state->authenticated = true;

        const qsizetype bodyStart = headEnd + 4;
        // Only a file write with the token may carry more than the small
        // limit: a connection without it never makes the host hold a file.
        state->requestLimit = kMaxRequestBytes;
        if (request.method == QLatin1String("POST") && request.path == QLatin1String("/v1/files/write")
            && contentLength > kMaxRequestBytes - bodyStart && authorize(request, nullptr))
            state->requestLimit = kMaxFileWriteRequestBytes;
        if (contentLength > state->requestLimit - bodyStart) {
            state->linger = true;
            failConnection(socket, *state, tooLargeError(state->requestLimit));
            return;
        }
        if (state->buffer.size() - bodyStart < contentLength) {
            if (!readMore(socket, *state))
                return;
            continue;
        }
        request.body = state->buffer.mid(bodyStart, qsizetype(contentLength));
        state->requestLimit = kMaxRequestBytes;
        // The id is written back as a header line, so control characters
        // such as a bare CR never reach the answer.
        QByteArray givenId = request.headers.value(QStringLiteral("x-request-id"));
        givenId.removeIf([](char c) { return uchar(c) < 0x20 || uchar(c) == 0x7F; });
        request.requestId = QString::fromUtf8(givenId).trimmed();
        if (request.requestId.isEmpty())
            request.requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const bool close = closesAfterAnswer(parts.size() > 2 ? parts.last() : QByteArray(), request.headers.value(QStringLiteral("connection")));
        state->buffer.remove(0, bodyStart + qsizetype(contentLength));
        if (close)
            state->buffer.clear();
        if (request.path == LocalApiClient::kProofPath && request.method == QLatin1String("GET")) {
            // Asked before the token goes out: only this process can answer.
            queueAnswer(socket, *state, LocalApiReply::now(proofAnswer(request)), close);
            continue;
        }
        if (!state->authenticated) {
            // A connection that never showed the token gets one refusal,
            // then is closed: it cannot queue answers for itself.
            QByteArray refusal;
            if (!authorize(request, &refusal)) {
                failConnection(socket, *state, refusal);
                return;
            }
            state->authenticated = true;
        }
        LocalApiReply reply = dispatch(request);
        // A route that waited in a nested event loop may outlive its connection.
        if (!clients.contains(socket))
            return;
        queueAnswer(socket, *state, std::move(reply), close);
    }
}

void LocalApiServer::queueAnswer(QTcpSocket *socket, ClientState &state, LocalApiReply reply, bool close)
{
    Answer answer;
    answer.id = state.nextAnswerId++;
    answer.close = close;
    if (close)
        state.closing = true;
    if (!reply.work && !reply.wait) {
        answer.ready = true;
        answer.bytes = std::move(reply.bytes);
        answer.body = std::move(reply.body);
        state.answers.append(answer);
        flushAnswers(socket);
        return;
    }
    state.answers.append(answer);
    const quint64 id = answer.id;
    const auto fill = [this, socket, id](const QByteArray &bytes) {
        const std::shared_ptr<ClientState> current = clients.value(socket);
        if (!current)
            return;
        for (Answer &pending : current->answers) {
            if (pending.id == id) {
                pending.ready = true;
                pending.bytes = bytes;
            }
        }
        flushAnswers(socket);
        frameRequests(socket);
    };
    if (reply.work) {
        // The socket is the context: a connection closed meanwhile drops the answer.
        AsyncWork::runOn<QByteArray>(&routePool, socket, std::move(reply.work), fill);
        return;
    }
    QPointer<QTcpSocket> guard(socket);
    auto answered = std::make_shared<std::atomic_bool>(false);
    QPointer<LocalApiServer> self(this);
    reply.wait([self, guard, answered, fill](const QByteArray &bytes) {
        if (answered->exchange(true) || !self)
            return;
        // Always through the server's event queue, whichever thread answered
        // and even at once: framing is never entered again from inside itself.
        // A connection gone meanwhile drops the answer.
        QMetaObject::invokeMethod(self, [guard, fill, bytes] {
            if (guard)
                fill(bytes);
        }, Qt::QueuedConnection);
    });
}

void LocalApiServer::failConnection(QTcpSocket *socket, ClientState &state, const QByteArray &answer)
{
    state.buffer.clear();
    queueAnswer(socket, state, LocalApiReply::now(answer), true);
}

void LocalApiServer::lingerClose(QTcpSocket *socket)
{
    // Only this end's sending ends; what the client still sends is read
    // and dropped (the connection is closing) until it closes or the time
    // is up.
    QPointer<QTcpSocket> guard(socket);
    const auto endSending = [guard] {
        if (!guard || guard->bytesToWrite() > 0)
            return false;
#ifdef Q_OS_LINUX
        ::shutdown(int(guard->socketDescriptor()), SHUT_WR);
#else
        guard->disconnectFromHost();
#endif
        return true;
    };
    if (!endSending()) {
        // Held by the connection itself, so it goes with the socket too.
        auto sent = std::make_shared<QMetaObject::Connection>();
        *sent = connect(socket, &QTcpSocket::bytesWritten, this, [sent, endSending] {
            if (endSending())
                QObject::disconnect(*sent);
        });
    }
    QTimer::singleShot(kLingerMs, socket, [this, guard] {
        if (guard)
            dropConnection(guard);
    });
}

void LocalApiServer::flushAnswers(QTcpSocket *socket)
{
    const std::shared_ptr<ClientState> state = clients.value(socket);
    if (!state)
        return;
    while (!state->answers.isEmpty() && state->answers.first().ready) {
        const Answer answer = state->answers.takeFirst();
        if (answer.close) {
            socket->write(answer.bytes);
            if (!answer.body.isEmpty())
                socket->write(answer.body);
            state->answers.clear();
            socket->flush();
            if (state->linger)
                lingerClose(socket);
            else
                socket->disconnectFromHost();
            return;
        }
        socket->write(withKeepAlive(answer.bytes));
        if (!answer.body.isEmpty())
            socket->write(answer.body);
    }
    // Out now, as far as the system takes it: left to the event loop, the
    // head and the body would each wait for a turn of their own.
    socket->flush();
}

LocalHttpQuery LocalApiServer::parseQuery(const QString &query)
{
    // Escaped delimiters (%26, %3D) are decoded only after the split, so they
    // stay inside a key or value; a plus sign stays a plus sign.
    LocalHttpQuery out;
    for (const QString &item : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype eq = item.indexOf(QLatin1Char('='));
        const QString key = eq < 0 ? item : item.left(eq);
        const QString value = eq < 0 ? QString() : item.mid(eq + 1);
        out.insert(QUrl::fromPercentEncoding(key.toUtf8()), QUrl::fromPercentEncoding(value.toUtf8()));
    }
    return out;
}

QByteArray LocalApiServer::buildHead(int status, const QByteArray &reason, const QByteArray &contentType,
                                     qsizetype bodySize, const QString &requestId)
{
    QByteArray out;
    out.reserve(160);
    out.append("HTTP/1.1 ").append(QByteArray::number(status)).append(' ').append(reason).append("\r\n");
    out.append("Content-Type: ").append(contentType).append("\r\n");
    out.append("Content-Length: ").append(QByteArray::number(bodySize)).append("\r\n");
    out.append("Connection: close\r\n");
    if (!requestId.isEmpty())
        out.append("X-Request-Id: ").append(requestId.toUtf8()).append("\r\n");
    out.append("\r\n");
    return out;
}

QByteArray LocalApiServer::buildResponse(int status, const QByteArray &reason, const QByteArray &contentType,
                                         const QByteArray &body, const QString &requestId)
{
    return buildHead(status, reason, contentType, body.size(), requestId) + body;
}

QByteArray LocalApiServer::tooLargeError(qsizetype limit)
{
    const QJsonObject error{
        {QStringLiteral("code"), QStringLiteral("request_too_large")},
        {QStringLiteral("message"), QStringLiteral("Request too large")},
        {QStringLiteral("request_id"), QString()},
        {QStringLiteral("details"), QJsonObject{{QStringLiteral("limit_bytes"), double(limit)}}},
    };
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("error"), error}}).toJson(QJsonDocument::Compact);
    return buildResponse(413, "Payload Too Large", "application/json", body, QString());
}

QByteArray LocalApiServer::jsonError(int status, const QByteArray &reason, const QString &code,
                                     const QString &message, const QString &requestId)
{
    const QJsonObject error{
        {QStringLiteral("code"), code},
        {QStringLiteral("message"), message},
        {QStringLiteral("request_id"), requestId},
    };
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("error"), error}}).toJson(QJsonDocument::Compact);
    return buildResponse(status, reason, "application/json", body, requestId);
}
