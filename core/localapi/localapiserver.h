#pragma once

#include "core/events/eventbus.h"
#include "core/localapi/localhttprequest.h"
#include "core/localapiclient/localapiclient.h"
#include "core/services/localapiendpoint.h"
#include "core/tools/fs/fstoolhelpers.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QThreadPool>
#include <QString>

#include <functional>
#include <memory>

class LspManager;
class QJsonObject;
class QSocketNotifier;
class QTcpServer;
class QTcpSocket;
class QTimer;
class ServiceCore;
class WorkspaceService;
struct ToolResult;

// A route's answer: the bytes now, work whose result is the answer, or a wait
// for an event of a service. The work runs on a pool thread, so a slow route
// never holds the server's thread; a wait is started on the server's thread
// and is handed the function that answers, which may be called once from any
// thread. The answers of one connection still go out in request order.
struct LocalApiReply {
    using Answer = std::function<void(const QByteArray &)>;

    QByteArray bytes;
    // Sent after `bytes` as it is: a large body shares its data with the
    // socket's buffer instead of being copied behind its head.
    QByteArray body;
    std::function<QByteArray()> work;
    std::function<void(Answer)> wait;

    static LocalApiReply now(QByteArray bytes, QByteArray body = {})
    {
        return LocalApiReply{std::move(bytes), std::move(body), {}, {}};
    }
    static LocalApiReply later(std::function<QByteArray()> work) { return LocalApiReply{{}, {}, std::move(work), {}}; }
    static LocalApiReply whenReady(std::function<void(Answer)> wait)
    {
        return LocalApiReply{{}, {}, {}, std::move(wait)};
    }
};

// Loopback HTTP/1.1 server of the local API with its WebSocket event stream.
// Every request must carry the connection token.
class LocalApiServer : public QObject, public LocalApiEndpoint {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxRequestBytes = 262144;
    // Names one client may hold host watches under (one per open folder of
    // each of its windows); past it a new name is refused.
    static constexpr qsizetype kMaxWatchersPerClient = 64;
    // A name is renewed by every request naming it (a poll every 750 ms);
    // one with no open stream not renewed for this long is of a client gone
    // and makes room past the cap.
    static constexpr int kWatcherLeaseMs = 120000;
    // How long a refused request's sender is read and dropped before the close.
    static constexpr int kLingerMs = 3000;
    // A file write carries the whole file, up to the largest file the file
    // tools edit; JSON may spell each byte in six ("\u0001"), plus the head.
    static constexpr qsizetype kMaxFileWriteRequestBytes = 6 * FsTools::kEditSizeCap + kMaxRequestBytes;
    static_assert(kMaxFileWriteRequestBytes == LocalApiClient::kHostFileWriteRequestLimit,
                  "a client checks a write against the host's limit");
    static constexpr int kReplayLimit = 500;
    // A connection whose answers wait unsent past this is not read further
    // until they drain: a client that asks without reading holds no more.
    static constexpr qint64 kMaxUnsentBytes = 4 * 1024 * 1024;
    // Connections held at once. Past it the oldest connection that never
    // showed the token makes room; one with the token is never dropped.
    static constexpr int kMaxConnections = 256;
    // A connection that has not shown the token by then is dropped.
    static constexpr int kUnauthenticatedTimeoutMs = 10000;
    // The conversations one client token may name while the host runs.
    static constexpr qsizetype kMostConversationsPerClient = 1024;
    // Accepting waits this long after the system refused a connection (out
    // of descriptors), instead of being asked again and again at once.
    static constexpr int kAcceptRetryMs = 100;
    // Slow routes running at once; more wait for a thread in arrival order.
    static constexpr int kMaxRouteThreads = 16;

    explicit LocalApiServer(QObject *parent = nullptr);
    ~LocalApiServer() override;

    bool start(const QString &host, quint16 port);
    // Closes the listener and every connection, plain and upgraded.
    void stop();

    [[nodiscard]] bool isListening() const override;
    [[nodiscard]] QString host() const override { return boundHost; }
    [[nodiscard]] quint16 port() const override { return boundPort; }
    [[nodiscard]] QString lastError() const { return lastErrorText; }
    [[nodiscard]] int websocketClientCount() const override { return int(wsClients.size()); }
    [[nodiscard]] int connectionCount() const { return int(clients.size()); }
    // Tests shorten the time a connection may stay without the token.
    void setUnauthenticatedTimeout(int ms) { unauthenticatedTimeoutMs = ms; }

    void setServiceCore(ServiceCore *core);
    void setConnectionToken(const QString &token);
    [[nodiscard]] bool requiresConnectionToken() const override { return !connectionToken.isEmpty(); }
    // The connection token, or a client token made with it (HostAuth): then
    // `clientRoot` is the workspace the client's request names.
    // The answer to a client's challenge: the keyed digest of it.
    [[nodiscard]] QByteArray proofAnswer(const LocalHttpRequest &request) const;
    // `client` names the client itself: its root and its name, apart from
    // every other client of the same folder ("" for the connection token).
    [[nodiscard]] bool authorize(const LocalHttpRequest &request, QByteArray *response = nullptr,
                                 QString *clientRoot = nullptr, QString *client = nullptr) const;
    // Whether a conversation id is one of this program's own (the window's
    // conversations): no client may act for it.
    void setConversationKnown(std::function<bool(const QString &)> known) { conversationKnown = std::move(known); }

    // A same-user client of this machine finds the token of the server on a
    // port in an owner-only file; the agent host hands it over its handshake
    // instead and keeps no such file.
    void setTokenFileEnabled(bool on);
    [[nodiscard]] static QString tokenFilePath(quint16 port);
    [[nodiscard]] static QString readTokenFile(quint16 port);

    void handleClient(QTcpSocket *socket);

    [[nodiscard]] static LocalHttpQuery parseQuery(const QString &query);
    [[nodiscard]] static QByteArray buildResponse(int status, const QByteArray &reason, const QByteArray &contentType,
                                                  const QByteArray &body, const QString &requestId);
    // The status line and header lines of such an answer, through the blank line.
    [[nodiscard]] static QByteArray buildHead(int status, const QByteArray &reason, const QByteArray &contentType,
                                              qsizetype bodySize, const QString &requestId);
    // The 413 of a request past `limit` bytes, which it names.
    [[nodiscard]] static QByteArray tooLargeError(qsizetype limit);
    [[nodiscard]] static QByteArray jsonError(int status, const QByteArray &reason, const QString &code,
                                              const QString &message, const QString &requestId);
    // Empty when the body is a JSON object (stored in `out`), else the 400 answer.
    [[nodiscard]] static QByteArray readJsonBody(const LocalHttpRequest &request, QJsonObject *out);
    [[nodiscard]] static QByteArray toolResultResponse(const LocalHttpRequest &request, const ToolResult &result);

    // The complete answer to one request; deferred work runs on this thread.
    [[nodiscard]] QByteArray handleRequest(const LocalHttpRequest &request) const;

    [[nodiscard]] static bool isWebSocketUpgrade(const LocalHttpRequest &request);

signals:
    void listeningChanged(bool listening);
    void failed(const QString &message);

public slots:
    void onNewConnection();
    void onBusEvent(const BusEvent &event);

protected:
    // The dispatcher: authorization, the service-core gate, the route chain.
    [[nodiscard]] virtual LocalApiReply dispatch(const LocalHttpRequest &request) const;

private:
    // The route chain, after authorization.
    [[nodiscard]] LocalApiReply route(const LocalHttpRequest &request) const;

    struct Answer {
        quint64 id = 0;
        bool ready = false;
        bool close = false;
        QByteArray bytes;
        QByteArray body;
    };
    struct ClientState {
        QByteArray buffer;
        bool upgraded = false;
        bool closing = false;
        // Refused before its body was read: the answer goes out and the
        // rest is read and dropped a while before the close, since a close
        // with unread bytes resets the connection and the client, still
        // sending, would lose the answer.
        bool linger = false;
        // Showed the token once; only such a connection is kept past a 401.
        bool authenticated = false;
        // Reading stopped until the unsent answers drain.
        bool paused = false;
        // The limit of the request being read; raised for a file write
        // that showed the token.
        qsizetype requestLimit = kMaxRequestBytes;
        quint64 serial = 0;
        quint64 nextAnswerId = 1;
        QList<Answer> answers;
    };

    void frameRequests(QTcpSocket *socket);
    // Reads more of the connection into its buffer, up to one byte past the
    // request limit; false when nothing more has arrived.
    bool readMore(QTcpSocket *socket, ClientState &state);
    // Takes the connections waiting at the listener. On Linux the server
    // accepts them itself: Qt's listener, out of descriptors, finds the
    // connection still waiting and asks again at once, without end.
    void acceptPending();
    void admit(QTcpSocket *socket);
    void onAcceptError(QAbstractSocket::SocketError error);
    // Stops accepting for a short while; out of resources, a connection
    // without the token gives up its place.
    void pauseAccepting(bool outOfResources);
    // Drops the oldest connection that never showed the token; false when
    // every connection has.
    bool dropOldestUnauthenticated();
    void queueAnswer(QTcpSocket *socket, ClientState &state, LocalApiReply reply, bool close);
    void failConnection(QTcpSocket *socket, ClientState &state, const QByteArray &answer);
    void flushAnswers(QTcpSocket *socket);
    void lingerClose(QTcpSocket *socket);
    void dropConnection(QTcpSocket *socket);
    // Drops the connections whose time to show the token is up, and waits
    // for the next such time.
    void dropLateConnections();
    void writeTokenFile();
    void removeTokenFile();
    // Removes the token files in the folder that no living server holds.
    static void removeStaleTokenFiles(int folderFd);

    [[nodiscard]] LocalApiReply routeStatus(const LocalHttpRequest &request) const;
    [[nodiscard]] LocalApiReply routeEvents(const LocalHttpRequest &request) const;
    [[nodiscard]] LocalApiReply routeTasks(const LocalHttpRequest &request) const;
    [[nodiscard]] LocalApiReply routeTask(const LocalHttpRequest &request, const QString &id, bool cancel) const;
    [[nodiscard]] LocalApiReply routeProjects(const LocalHttpRequest &request) const;
    [[nodiscard]] LocalApiReply routeFiles(const LocalHttpRequest &request) const;
    // The listing of `form=rows`: the entries fs.list gives, written as rows.
    // `namesByBytes`: names that are not UTF-8 are rows with their bytes, not apart.
    [[nodiscard]] LocalApiReply routeFileRows(const LocalHttpRequest &request, const QString &path,
                                              bool namesByBytes) const;
    [[nodiscard]] LocalApiReply routeFileTree(const LocalHttpRequest &request) const;
    [[nodiscard]] LocalApiReply routeFileStat(const LocalHttpRequest &request) const;
    [[nodiscard]] LocalApiReply routeFileTool(const LocalHttpRequest &request, const QString &tool) const;
    [[nodiscard]] LocalApiReply routeSearch(const LocalHttpRequest &request, bool grep) const;
    [[nodiscard]] LocalApiReply routeWatch(const LocalHttpRequest &request) const;
    [[nodiscard]] LocalApiReply routeUnwatchAll(const LocalHttpRequest &request) const;
    // The host's name of a reader of its files: the client its token names,
    // then the watcher that client names.
    [[nodiscard]] static QString watcherKey(const QString &client, const QString &named);
    [[nodiscard]] static bool watcherNameFits(const QString &named);
    // Gives up every watch of a reader and its name.
    void freeWatcher(const QString &key) const;
    // A request naming a reader the client holds watches under keeps it.
    void renewWatcher(const QString &key) const;
    [[nodiscard]] bool streamNamesWatcher(const QString &key) const;
    // Frees the client's names whose lease ran out with no stream naming them.
    void freeLapsedWatchers(const QString &client) const;
    void onWorkspaceChanged();
    [[nodiscard]] LocalApiReply routeGitTool(const LocalHttpRequest &request) const;
    [[nodiscard]] LocalApiReply routeGitRun(const LocalHttpRequest &request) const;
    [[nodiscard]] LocalApiReply routeLsp(const LocalHttpRequest &request) const;
    [[nodiscard]] LocalApiReply routePermissions(const LocalHttpRequest &request) const;
    [[nodiscard]] LocalApiReply routeTools(const LocalHttpRequest &request) const;
    [[nodiscard]] LocalApiReply routeToolInvoke(const LocalHttpRequest &request) const;
    [[nodiscard]] LocalApiReply routeTerminals(const LocalHttpRequest &request) const;
    [[nodiscard]] LocalApiReply routeTerminalCreate(const LocalHttpRequest &request) const;
    [[nodiscard]] LocalApiReply routeTerminal(const LocalHttpRequest &request, const QString &id,
                                              const QString &action) const;
    [[nodiscard]] LocalApiReply routeTypedTask(const LocalHttpRequest &request, const QString &type) const;
    [[nodiscard]] LocalApiReply routeAiConfig(const LocalHttpRequest &request) const;
    // Empty when `permission` is allowed now, else the 403 answer.
    [[nodiscard]] QByteArray permissionRefusal(const LocalHttpRequest &request, const QString &permission) const;
    [[nodiscard]] QByteArray searchAccessError(const LocalHttpRequest &request) const;
    [[nodiscard]] QByteArray lspAccessError(const LocalHttpRequest &request) const;
    // The language servers a request works with: the host's for the
    // connection token, a client's own for its folder (made on first use, at
    // most the remote workspace cap of them). Null with `refusal` set when
    // there are none to have.
    // `hold`, when given, keeps them alive while a call on another thread uses them.
    [[nodiscard]] LspManager *lspFor(const LocalHttpRequest &request, QByteArray *refusal, bool *fresh,
                                     std::shared_ptr<void> *hold = nullptr) const;
    void dropClientLsp(const QString &root) const;
    [[nodiscard]] QByteArray terminalAccessError(const LocalHttpRequest &request) const;
    // Whether the request's client may see a terminal: a client's token sees
    // only the terminals it made, the connection token every one.
    [[nodiscard]] bool ownsTerminal(const QString &id) const;
    // The client root a task belongs to: the one that made it, or made the
    // task it runs under ("" for the connection token's).
    [[nodiscard]] QString taskOwner(const QString &id) const;
    [[nodiscard]] bool ownsTask(const QString &id) const;
    // Whether a client's call may name a run or a conversation: one the host
    // knows of must be the client's own; an unknown one becomes the client's.
    [[nodiscard]] bool claimTask(const QString &id) const;
    enum class ConversationClaim { Claimed, Others, TooMany };
    [[nodiscard]] ConversationClaim claimConversation(const QString &id) const;
    // Empty when the caller may act for the conversation, else the answer.
    [[nodiscard]] QByteArray conversationRefusal(const LocalHttpRequest &request, const QString &id) const;
    // A tool call of a route, on a pool thread.
    [[nodiscard]] LocalApiReply runTool(const LocalHttpRequest &request, const QString &tool,
                                        const QJsonObject &arguments) const;

    // Event stream.
    bool tryAcceptWebSocket(QTcpSocket *socket, const LocalHttpRequest &request, qint64 after,
                            const QString &client = QString());
    void attachWebSocket(QTcpSocket *socket, qint64 after, const QString &client = QString());
    // Whether `client` (as `authorize` names it) is told of an event: file
    // changes in its folder, its own terminals, and the events of its own
    // tasks, agent runs and conversations only ("" sees every event).
    // `owners`, when given, keeps each task's owner as found for this one
    // event, so that the streams it goes to look it up once.
    [[nodiscard]] bool eventVisibleTo(const BusEvent &event, const QString &client,
                                      QHash<QString, QString> *owners = nullptr) const;
    // Whether a conversation another client or this program acts for is
    // named by the request's caller; the rule of `claimConversation`.
    [[nodiscard]] bool conversationIsOthers(const QString &id, const QString &client) const;
    // The caller's conversations and run ids in a task's input are its own.
    [[nodiscard]] QByteArray taskInputRefusal(const LocalHttpRequest &request, const QJsonObject &input) const;
    void detachWebSocket(QTcpSocket *socket);
    void sendWsText(QTcpSocket *socket, const QByteArray &text);
    void readWsFrames(QTcpSocket *socket);
    // Ends a client with too much output waiting; true when it did.
    bool dropIfStalled(QTcpSocket *socket);
    void bindEventBus();

    QTcpServer *listener = nullptr;
    ServiceCore *core = nullptr;
    // The client root each terminal was made by ("" for the connection token).
    mutable QHash<QString, QString> terminalOwners;
    // The client root each task was made by ("" for the connection token).
    mutable QHash<QString, QString> taskOwners;
    // The client (as `authorize` names it) each conversation id is of: the
    // one that named it first, "" for this program's own.
    mutable QHash<QString, QString> conversationOwners;
    // How many of them each client named.
    mutable QHash<QString, qsizetype> conversationClaims;
    std::function<bool(const QString &)> conversationKnown;
    // A client's folder opened for its language servers alone, and them.
    struct ClientLsp {
        WorkspaceService *workspace = nullptr;
        LspManager *lsp = nullptr;
        // Owns both: a tool call still running keeps them past a drop.
        std::shared_ptr<void> hold;
        // A living client polls its snapshot every 1.5 s.
        QElapsedTimer lastUse;
    };
    mutable QHash<QString, ClientLsp> clientLsps;
    QString boundHost;
    quint16 boundPort = 0;
    QString lastErrorText;
    QSet<QTcpSocket *> wsClients;
    // The client each event stream was opened by.
    QHash<QTcpSocket *, QString> wsStreamClients;
    // The reader each event stream names: its watches go when the last
    // stream naming it closes.
    QHash<QTcpSocket *, QString> wsStreamWatchers;
    // The watcher names each client holds watches under, at most
    // kMaxWatchersPerClient, each with the time on `clock` it was last named.
    mutable QHash<QString, QHash<QString, qint64>> watcherNames;
    int watcherLeaseMs = kWatcherLeaseMs;
    bool busBound = false;
    QString connectionToken;

    QHash<QTcpSocket *, std::shared_ptr<ClientState>> clients;
    quint64 nextSerial = 1;
    int unauthenticatedTimeoutMs = kUnauthenticatedTimeoutMs;
    // The connections still to show the token, oldest first, with the time
    // each must show it by. One timer serves them all: a timer of each
    // connection costs a search of every pending timer when it goes.
    struct TokenDeadline {
        QTcpSocket *socket = nullptr;
        quint64 serial = 0;
        qint64 dueMs = 0;
    };
    QList<TokenDeadline> tokenDeadlines;
    qsizetype tokenDeadlinesDone = 0;
    QElapsedTimer clock;
    QTimer *lateConnections = nullptr;
    QTimer *acceptRetry = nullptr;
    QSocketNotifier *acceptNotifier = nullptr;
    bool tokenFileEnabled = true;
    QString tokenFile;
    // Held open, and locked, while the token file is this server's.
    int tokenFileLock = -1;
    // Runs the slow routes; its own, so that clients of the API never take
    // the threads the rest of the program works on. Declared last: it is
    // gone first, waiting for the routes still running.
    QThreadPool routePool;
};
