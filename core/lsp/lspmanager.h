#pragma once

#include "core/lsp/lsprecords.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>

class IFileBackend;
class LspClient;
class QTimer;
class WorkspaceService;

// The language-server service of the application: one server per language
// for the open workspace (or the agent host's servers when a remote endpoint
// is set), the open documents, the diagnostics store, the code-intelligence
// and edit requests and the application of workspace edits. Lives on the GUI
// thread; only the requests may be called from other threads.
class LspManager final : public QObject {
    Q_OBJECT
public:
    struct OpenDoc {
        QString uri;
        QString languageId;
        QString serverId;
        int version = 1;
        QString text;
        // The caller cut the text (at 2 MiB): edits take the file as their base.
        bool truncated = false;
        // The text changed since the server last got it whole.
        bool changePending = false;
        // Which opening this is; a later open by another owner gives a new one.
        quint64 openGeneration = 0;
    };

    using HoverCallback = std::function<void(const LspHoverInfo &)>;
    using LocationsCallback = std::function<void(const QList<LspLocation> &)>;
    using CompletionCallback = std::function<void(const QList<LspCompletionItem> &)>;
    using SignatureCallback = std::function<void(const LspSignatureHelp &)>;
    using CodeActionsCallback = std::function<void(const QList<LspCodeAction> &)>;
    using DocumentSymbolsCallback = std::function<void(const QList<LspDocumentSymbol> &)>;
    using WorkspaceSymbolsCallback = std::function<void(const QList<LspWorkspaceSymbol> &)>;
    using RenameCallback = std::function<void(bool ok, const QString &error, int filesChanged)>;
    using EditCallback = std::function<void(bool ok, const QString &error)>;
    using TextEditsCallback = std::function<void(bool ok, const QJsonArray &edits, const QString &error)>;
    using ReplyCallback = std::function<void(const QJsonObject &reply)>;
    using WorkspaceEditCallback = std::function<void(bool ok, const QString &error, int filesChanged)>;
    // The same answers with the reason a request failed: empty when the
    // server answered, else why it did not (timed out, exited, stopped, its
    // own error, no ready server), so that a failure never reads as "none".
    using HoverReply = std::function<void(const LspHoverInfo &, const QString &error)>;
    using LocationsReply = std::function<void(const QList<LspLocation> &, const QString &error)>;
    using DocumentSymbolsReply = std::function<void(const QList<LspDocumentSymbol> &, const QString &error)>;
    using WorkspaceSymbolsReply = std::function<void(const QList<LspWorkspaceSymbol> &, const QString &error)>;
    using CompletionReply = std::function<void(const QList<LspCompletionItem> &, const QString &error)>;
    using SignatureReply = std::function<void(const LspSignatureHelp &, const QString &error)>;
    using CodeActionsReply = std::function<void(const QList<LspCodeAction> &, const QString &error)>;

    explicit LspManager(WorkspaceService *workspace, QObject *parent = nullptr);
    ~LspManager() override;

    // Servers.
    void setRestartOnWorkspaceChange(bool restart);
    // The request time-out of the clients started from now on (their own
    // 15 s when 0); a test of a server that never answers shortens it.
    void setClientRequestTimeoutForTesting(int ms) { m_clientRequestTimeoutMs = ms; }
    // In the language of the moment: a language switch reads it anew.
    [[nodiscard]] QString statusText() const;
    [[nodiscard]] bool hasAnyReadyClient() const;
    [[nodiscard]] bool hasReadyClientForPath(const QString &path) const;
    void restartForWorkspace();
    void shutdown();
    [[nodiscard]] LspClient *clientForLanguage(const QString &languageId) const;
    [[nodiscard]] static QString languageIdForPath(const QString &path);
    [[nodiscard]] static QString serverIdForLanguage(const QString &languageId);
    [[nodiscard]] static QString findProgram(const QString &name);
    // The first of `name` followed by each suffix that the search path has;
    // empty when none.
    [[nodiscard]] static QString findProgramAs(const QString &name, const QStringList &suffixes);
    // The suffixes findProgram tries on Windows.
    [[nodiscard]] static QStringList windowsProgramSuffixes();

    // Documents and diagnostics.
    [[nodiscard]] QString canonicalDocPath(const QString &path) const;
    [[nodiscard]] bool isDocumentOpen(const QString &path) const;
    // 0 when the document is not open.
    [[nodiscard]] quint64 documentOpenGeneration(const QString &path) const;
    void documentOpened(const QString &path, const QString &text, bool textTruncated = false);
    void documentChanged(const QString &path, const QString &text);
    void documentSaved(const QString &path, const QString &text);
    void documentClosed(const QString &path);
    void flushPendingChange(const QString &key);
    [[nodiscard]] QList<LspDiagnostic> diagnosticsFor(const QString &path) const;
    [[nodiscard]] QList<QString> diagnosticPaths() const;
    [[nodiscard]] QList<LspDiagnostic> allDiagnostics() const;

    // Code intelligence: each callback runs exactly once, on this object's thread.
    void requestHover(const QString &path, int line, int column, const HoverCallback &callback);
    void requestDefinition(const QString &path, int line, int column, const LocationsCallback &callback);
    void requestReferences(const QString &path, int line, int column, const LocationsCallback &callback);
    void requestHoverChecked(const QString &path, int line, int column, const HoverReply &reply);
    void requestDefinitionChecked(const QString &path, int line, int column, const LocationsReply &reply);
    void requestReferencesChecked(const QString &path, int line, int column, const LocationsReply &reply);
    void requestCompletion(const QString &path, int line, int column, const CompletionCallback &callback);
    void requestSignatureHelp(const QString &path, int line, int column, const SignatureCallback &callback);
    void requestCodeActions(const QString &path, int line, int column, const CodeActionsCallback &callback);
    void requestDocumentSymbols(const QString &path, const DocumentSymbolsCallback &callback);
    void requestWorkspaceSymbols(const QString &query, const WorkspaceSymbolsCallback &callback);
    void requestDocumentSymbolsChecked(const QString &path, const DocumentSymbolsReply &reply);
    void requestWorkspaceSymbolsChecked(const QString &query, const WorkspaceSymbolsReply &reply);
    void requestCallHierarchy(const QString &path, int line, int column, bool incoming,
                              const LocationsCallback &callback);
    void requestCompletionChecked(const QString &path, int line, int column, const CompletionReply &reply);
    void requestSignatureHelpChecked(const QString &path, int line, int column, const SignatureReply &reply);
    void requestCodeActionsChecked(const QString &path, int line, int column, const CodeActionsReply &reply);
    void requestCallHierarchyChecked(const QString &path, int line, int column, bool incoming,
                                     const LocationsReply &reply);

    // Edits.
    void requestRename(const QString &path, int line, int column, const QString &newName,
                       const RenameCallback &callback);
    void requestFormatDocument(const QString &path, const EditCallback &callback);
    // The server's formatting of the open document as TextEdits, applied to
    // nothing: the caller applies them to its own text.
    void requestFormattingEdits(const QString &path, const TextEditsCallback &callback);
    void requestExecuteCommand(const QString &path, const QString &command, const QJsonArray &arguments,
                               const EditCallback &callback);
    bool applyWorkspaceEditPublic(const QJsonObject &edit, int *filesChanged = nullptr, QString *error = nullptr);
    bool applyWorkspaceEdit(const QJsonObject &edit, int *filesChanged = nullptr, QString *error = nullptr);
    // The same with the reading, the text edits and the writing on a worker;
    // the open documents follow and the callback runs on this object's thread.
    void applyWorkspaceEditAsync(const QJsonObject &edit, const WorkspaceEditCallback &callback);
    // The TextEdits of one document applied to a text: last first, inserts at
    // one position in the array's order, lines ending at "\n", "\r\n" or "\r",
    // a character past its line's end meaning the line's end (before the
    // break), a position inside a surrogate pair moved out of it.
    [[nodiscard]] static QString applyTextEdits(const QString &text, const QJsonArray &edits);
    // The same, refusing edits whose ranges overlap (the protocol forbids
    // them; no order of applying them is right): a null text and `refusal` set.
    [[nodiscard]] static QString applyTextEditsStrict(const QString &text, const QJsonArray &edits, QString *refusal);

    // Remote mode and the host's side of it.
    void setRemoteEndpoint(const QString &host, quint16 port, const QString &token);
    void clearRemoteEndpoint();
    [[nodiscard]] bool hasRemoteEndpoint() const;
    QJsonObject remotePost(const QString &route, const QJsonObject &body, int timeoutMs);
    void remotePostAsync(const QString &route, const QJsonObject &body, int timeoutMs, const ReplyCallback &callback);
    void remoteSync(const QString &op, const QString &path, const QString &text, bool textTruncated = false);
    void pollRemoteSnapshot();
    void applySnapshotObject(const QJsonObject &snapshot);
    [[nodiscard]] QJsonObject snapshotJson() const;
    // One request of a workbench's remote mode ("method", "path", "line",
    // "column", "query"); the callback runs once, on this object's thread,
    // with the answer or {"ok": false, "error"} after the time-out.
    void invokeRequest(const QJsonObject &request, int timeoutMs, const ReplyCallback &callback);
    // The same, waited for on the calling thread.
    QJsonObject invokeRequestJson(const QJsonObject &request, int timeoutMs);

    // Paths and URIs. fileUri percent-encodes the absolute path; pathFromUri
    // decodes it and gives back any text that is no valid file URL unchanged.
    [[nodiscard]] static QString fileUri(const QString &path);
    [[nodiscard]] static QString pathFromUri(const QString &uri);
    [[nodiscard]] static QString markupToPlain(const QJsonValue &value);

    // Raw results of the typed requests into records. None of them fails: a
    // wrong shape reads as absent.
    [[nodiscard]] static LspHoverInfo parseHoverResult(const QJsonValue &result);
    [[nodiscard]] static LspSignatureHelp parseSignatureHelpResult(const QJsonValue &result);
    [[nodiscard]] static QList<LspDocumentSymbol> parseDocumentSymbolsResult(const QJsonValue &result);
    [[nodiscard]] static LspDocumentSymbol parseDocumentSymbol(const QJsonObject &object);
    [[nodiscard]] QList<LspWorkspaceSymbol> parseWorkspaceSymbolsResult(const QJsonValue &result) const;
    [[nodiscard]] static QList<LspCompletionItem> parseCompletionResult(const QJsonValue &result);
    [[nodiscard]] static QList<LspLocation> parseLocationsResult(const QJsonValue &result);
    [[nodiscard]] static QList<LspCodeAction> parseCodeActionsResult(const QJsonValue &result);

    // The forms in which records travel between an agent host and a workbench.
    [[nodiscard]] static QJsonObject hoverToJson(const LspHoverInfo &hover);
    [[nodiscard]] static LspHoverInfo hoverFromJson(const QJsonObject &object);
    [[nodiscard]] static QJsonObject locationToJson(const LspLocation &location);
    [[nodiscard]] static LspLocation locationFromJson(const QJsonObject &object);
    [[nodiscard]] static QJsonArray locationsToJson(const QList<LspLocation> &locations);
    [[nodiscard]] static QList<LspLocation> locationsFromJson(const QJsonArray &array);
    [[nodiscard]] static QJsonObject symbolToJson(const LspDocumentSymbol &symbol);
    [[nodiscard]] static LspDocumentSymbol symbolFromJson(const QJsonObject &object);
    [[nodiscard]] static QJsonArray symbolsToJson(const QList<LspDocumentSymbol> &symbols);
    [[nodiscard]] static QList<LspDocumentSymbol> symbolsFromJson(const QJsonArray &array);
    [[nodiscard]] static QJsonObject diagnosticToJson(const LspDiagnostic &diagnostic);
    [[nodiscard]] static LspDiagnostic diagnosticFromJson(const QJsonObject &object);

signals:
    void diagnosticsChanged();
    void statusChanged();
    void filesMutated(const QList<QString> &absolutePaths);

private:
    struct Spec {
        QString id;
        QString program;
        QStringList arguments;
    };

    void onWorkspaceChanged();
    void ensureServers();
    // A status kept as its source words and their arguments, translated
    // when read; a part without source words is shown as it came (a host's).
    struct StatusPart {
        const char *source = nullptr;
        QStringList args;
    };
    void setStatus(const char *source, const QStringList &args = {});
    void setStatusParts(const QList<StatusPart> &parts);
    void onClientReady(const QString &id, bool ready);
    void onClientFailed(const QString &id, const QString &reason);
    void onApplyEditRequested(LspClient *client, const QJsonObject &params, const QJsonValue &requestId);
    void reOpenDocumentsFor(const QString &serverId);
    void onClientDiagnostics(const QString &serverId, const QString &uri, const QList<LspDiagnostic> &diagnostics);
    void emitDiagnosticsDebounced();
    // The open document's ready client, its pending change sent first, or
    // null when there is none (or a remote endpoint is set).
    [[nodiscard]] LspClient *beginRequest(const QString &path, QString *uri);
    // The same for an edit request, with the refusal's text.
    [[nodiscard]] LspClient *beginEditRequest(const QString &path, QString *uri, QString *refusal);
    // Applies a server's edit and gives the callback its outcome.
    void applyEditAndAnswer(const QJsonObject &edit, const EditCallback &callback);
    [[nodiscard]] bool onOwnThread() const;
    // What a workspace edit starts from, taken on this object's thread.
    struct EditBase {
        // Held, so that a backend replaced meanwhile lives until the worker is done.
        std::shared_ptr<IFileBackend> backendHold;
        IFileBackend *backend = nullptr;
        QStringList roots;
        // Texts of the open documents that are whole, by document key.
        QHash<QString, QString> openTexts;
        bool keysAsGiven = false;
    };
    struct EditOutcome {
        bool ok = false;
        QString error;
        QList<QPair<QString, QString>> table;
        // Files the edit deleted or renamed away.
        QList<QString> removed;
        [[nodiscard]] int filesChanged() const { return int(table.size() + removed.size()); }
    };
    [[nodiscard]] EditBase editBase() const;
    [[nodiscard]] static QString docKeyOf(const QString &path, bool asGiven);
    // Reads, edits and writes the files of one edit; touches no member, so
    // that it can run on a worker. Nothing is written when a file may not
    // be edited.
    [[nodiscard]] static EditOutcome buildAndWrite(const EditBase &base, const QJsonObject &edit);
    // The open documents take the written texts and their servers hear of
    // it; `announce` when the whole edit went through.
    void finishEdit(const QList<QPair<QString, QString>> &table, const QList<QString> &removed, bool announce);

    WorkspaceService *const m_workspace;
    QHash<QString, LspClient *> m_clients;
    QHash<QString, OpenDoc> m_openDocs;
    quint64 m_lastOpenGeneration = 0;
    QHash<QString, QList<LspDiagnostic>> m_diagnosticsByPath;
    // When each document's diagnostics came, oldest first: at the cap the
    // oldest document no one has open makes room, whatever the hash order.
    std::map<quint64, QString> m_diagnosticsOrder;
    QHash<QString, quint64> m_diagnosticsStamp;
    quint64 m_diagnosticsSeq = 0;
    QHash<QString, QTimer *> m_changeTimers;
    QHash<QString, int> m_restartAttempts;
    // Why a server was restarted, shown beside the ready servers.
    QHash<QString, QString> m_restartReasons;
    QList<StatusPart> m_status;
    bool m_restartOnWorkspaceChange = true;
    int m_clientRequestTimeoutMs = 0;
    QTimer *m_snapshotTimer = nullptr;
    QTimer *m_diagnosticsTimer = nullptr;
    bool m_snapshotInFlight = false;
    QStringList m_remoteServers;
    QString m_remoteHost;
    QString m_remoteToken;
    quint16 m_remotePort = 0;
    // Bumped by every set and clear, so that a late poll of an old endpoint is dropped.
    quint64 m_endpointGeneration = 0;
};
