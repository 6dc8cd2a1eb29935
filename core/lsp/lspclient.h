#pragma once

#include "core/lsp/lspframereader.h"
#include "core/lsp/lsprecords.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>

// Takes the result and the error object of one request; an empty error means
// success. Called at most once, on the client's thread.
using LspResponseCallback = std::function<void(const QJsonValue &result, const QJsonObject &error)>;

// One language server run as a child process, spoken to in JSON-RPC 2.0 over
// its standard streams with Content-Length framing. Every request made with a
// callback completes exactly once: with the server's result or error, with
// "timed_out", "language server stopped" or "language server exited", or at
// once with "not ready".
class LspClient final : public QObject {
    Q_OBJECT
public:
    explicit LspClient(const QString &serverName, QObject *parent = nullptr);
    ~LspClient() override;

    bool start(const QString &program, const QStringList &arguments, const QString &workingDirectory,
               const QString &rootUri);
    void stop();
    [[nodiscard]] bool isRunning() const;
    [[nodiscard]] bool isReady() const { return m_ready; }
    [[nodiscard]] QString serverName() const { return m_serverName; }
    void setRequestTimeoutMs(int ms);
    [[nodiscard]] int requestTimeoutMs() const { return m_requestTimeoutMs; }
    // Requests that time out one after another before this one: the server
    // still reads but no longer answers. It is failed (and so restarted once
    // by its manager) rather than left waiting out every request.
    static constexpr int kTimeOutsBeforeUnresponsive = 2;
    // Bytes written for the server that it has not read yet. Past
    // kMaxQueuedBytes the server counts as failed: it stopped reading.
    static constexpr qint64 kMaxQueuedBytes = qint64(128) << 20;
    [[nodiscard]] qint64 queuedBytes() const;

    void sendRequest(const QString &method, const QJsonObject &params, const LspResponseCallback &callback);
    void sendNotification(const QString &method, const QJsonObject &params);
    void reply(const QJsonValue &id, const QJsonValue &result);

    // Full-text document sync; dropped unless ready.
    void didOpen(const QString &uri, const QString &languageId, const QString &text, int version);
    void didChange(const QString &uri, const QString &text, int version);
    void didClose(const QString &uri);

    // Typed requests. Positions are 0-based and sent as given.
    void completion(const QString &uri, int line, int character, const LspResponseCallback &callback);
    void hover(const QString &uri, int line, int character, const LspResponseCallback &callback);
    void definition(const QString &uri, int line, int character, const LspResponseCallback &callback);
    void references(const QString &uri, int line, int character, const LspResponseCallback &callback);
    void rename(const QString &uri, int line, int character, const QString &newName,
                const LspResponseCallback &callback);
    void codeAction(const QString &uri, int startLine, int startCharacter, int endLine, int endCharacter,
                    const QJsonArray &diagnostics, const LspResponseCallback &callback);
    void formatting(const QString &uri, const LspResponseCallback &callback);
    void signatureHelp(const QString &uri, int line, int character, const LspResponseCallback &callback);
    void executeCommand(const QString &command, const QJsonArray &arguments, const LspResponseCallback &callback);
    void prepareCallHierarchy(const QString &uri, int line, int character, const LspResponseCallback &callback);
    void incomingCalls(const QJsonObject &item, const LspResponseCallback &callback);
    void outgoingCalls(const QJsonObject &item, const LspResponseCallback &callback);
    void documentSymbol(const QString &uri, const LspResponseCallback &callback);
    void workspaceSymbol(const QString &query, const LspResponseCallback &callback);

    [[nodiscard]] static QJsonObject positionParams(const QString &uri, int line, int character);
    // The local path of a file URL, made absolute; the input itself when it
    // is no URL at all, empty for a URL of another scheme.
    [[nodiscard]] static QString pathFromUri(const QString &uri);

signals:
    void readyChanged(bool ready);
    void diagnosticsPublished(const QString &uri, const QList<LspDiagnostic> &diagnostics);
    // level: "stderr" for the server's standard error, "info" otherwise.
    void serverMessage(const QString &level, const QString &text);
    void failed(const QString &reason);
    void applyEditRequested(const QJsonObject &params, const QJsonValue &requestId);

private:
    struct Outgoing {
        QByteArray frame;
        // The document a sync notification is about, and whether it carries
        // the whole text, so that a later one may take its place.
        QString uri;
        bool wholeText = false;
    };

    void writeMessage(const QJsonObject &message, const QString &uri = {}, bool wholeText = false);
    void pumpQueue();
    void failQueueFull();
    void onRequestTimedOut(int id);
    void replyError(const QJsonValue &id, int code, const QString &message);
    void onReadyRead();
    void onStandardError();
    void onProcessError();
    void onStartWatchdog(const QProcess *startedProcess);
    void handleMessage(const QJsonObject &message);
    void handleDiagnostics(const QJsonObject &params);
    void failPending(const QString &reason);
    void onProcessFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void beginInitializeHandshake();
    [[nodiscard]] QJsonObject initializeParams() const;
    void sendIfReady(const QString &method, const QJsonObject &params, const LspResponseCallback &callback);

    const QString m_serverName;
    QProcess *m_process = nullptr;
    LspFrameReader m_readBuffer;
    int m_nextRequestId = 1;
    bool m_ready = false;
    bool m_stopping = false;
    bool m_initializeSent = false;
    // The process has finished: what it reports afterwards was reported by the exit.
    bool m_exited = false;
    int m_requestTimeoutMs = 15000;
    // Requests timed out since the server last answered one.
    int m_timeOutsInARow = 0;
    QString m_rootUri;
    QHash<int, LspResponseCallback> m_pendingRequests;
    // Frames waiting for the process's own buffer to drain.
    std::deque<Outgoing> m_queue;
    qint64 m_queueBytes = 0;
};
