#pragma once

#include <QByteArrayView>
#include <QJsonObject>
#include <QString>
#include <QStringList>

class AppSettings;
struct CommandExtras;
class QDateTime;
class IgnoreMatcher;
class QNetworkRequest;
class QUrl;
class WorkspaceService;
struct IgnoreLoadOptions;

// The single door through which running code reads the user's preferences,
// and the policies built on them. Static, stateless (except the session
// command grants), callable from any thread; every call reads the live
// settings store afresh. Without a store each accessor answers its own
// fallback, and the protections read as on.

class PrefRuntime final {
public:
    PrefRuntime() = delete;

    [[nodiscard]] static AppSettings *settings();

    [[nodiscard]] static bool autoApplyWrites();
    [[nodiscard]] static bool gitHistoryIndexingEnabled();
    [[nodiscard]] static QString subagentModel();

    [[nodiscard]] static bool fileDeletionProtection();
    [[nodiscard]] static bool externalFileProtection();
    [[nodiscard]] static bool mcpToolsProtection();
    [[nodiscard]] static bool webSearchEnabled();
    [[nodiscard]] static bool autoAcceptWebSearch();
    [[nodiscard]] static bool webFetchEnabled();
    [[nodiscard]] static bool waitForMcpAuth();
    [[nodiscard]] static bool leakDetection();
    [[nodiscard]] static bool indexingEnabled();
    [[nodiscard]] static bool grepIndexEnabled();
    [[nodiscard]] static bool hierarchicalIgnore();
    [[nodiscard]] static bool ignoreSymlinkIgnoreFiles();
    [[nodiscard]] static bool enableLsps();
    [[nodiscard]] static bool enableLspsWorktrees();
    [[nodiscard]] static bool inlineDiffs();
    [[nodiscard]] static bool shadowWorkspace();
    [[nodiscard]] static QStringList globalIgnorePatterns();
    [[nodiscard]] static QStringList fetchDomainAllowlist();
    [[nodiscard]] static QStringList readAllowlist();
    [[nodiscard]] static QStringList mcpAllowlist();
    [[nodiscard]] static QStringList smartAllowlist();
    [[nodiscard]] static QStringList teamRepoBlockPatterns();
    [[nodiscard]] static bool includeCommitsWithFiles();
    [[nodiscard]] static bool localTraceMode();
    // These four and isAgentRuntimePath live with the workspace, whose types
    // they use (core/workspace/workspacepolicies.cpp).
    [[nodiscard]] static bool pathAllowedForRead(const QString &path, WorkspaceService *workspace);
    [[nodiscard]] static IgnoreLoadOptions ignoreLoadOptions();
    [[nodiscard]] static IgnoreMatcher loadWorkspaceIgnore(const QString &root);
    [[nodiscard]] static IgnoreMatcher loadWorkspaceIgnore(WorkspaceService *workspace);
    // One file per call in the application's "traces" folder while local trace
    // mode is on: "<yyyyMMdd-HHmmss>-<id, 24 chars>-<kind>.txt".
    static void writeAgentTrace(const QString &taskId, const QString &kind, const QByteArray &bytes);
    // One line per finished backend exchange while "rpc_file_logger_enabled"
    // is on, in the day's file ("yyyyMMdd.log") of the configured (else the
    // data) folder.
    static void logRpc(const QString &method, const QUrl &url, int status, const QByteArray &body);
    // The same at a given local time, so a test can cross midnight.
    static void writeAgentTrace(const QString &taskId, const QString &kind, const QByteArray &bytes,
                                const QDateTime &now);
    static void logRpc(const QString &method, const QUrl &url, int status, const QByteArray &body,
                       const QDateTime &now);
    [[nodiscard]] static bool themedDiffBackground();
    [[nodiscard]] static bool inlineDiffPerfProtection();
    [[nodiscard]] static bool jumpOnDiffAccept();
    [[nodiscard]] static bool toolbarOnSelection();
    [[nodiscard]] static bool formatOnSave();
    [[nodiscard]] static bool tabAutoImportPython();
    [[nodiscard]] static bool terminalUsePreviewBox();
    [[nodiscard]] static bool terminalAiChecks();
    [[nodiscard]] static bool legacyTerminalTool();
    [[nodiscard]] static bool agentAutocomplete();
    [[nodiscard]] static bool cmdPFilePicker();
    [[nodiscard]] static bool autoSaveNonAgent();
    [[nodiscard]] static bool continueInterruptedAgents();
    [[nodiscard]] static bool forceViewZones();
    [[nodiscard]] static bool showViewZoneWhenClipped();
    [[nodiscard]] static bool cmdKEscapeFocusesEditor();
    [[nodiscard]] static int maxLocalLspWorkspaces();
    [[nodiscard]] static int maxRemoteLspWorkspaces();
    [[nodiscard]] static int worktreeMaxCount();
    [[nodiscard]] static int worktreeCleanupIntervalHours();
    [[nodiscard]] static int worktreesMaxSizeGb();
    [[nodiscard]] static QString defaultAgentEnvironment();
    [[nodiscard]] static QString cloudDefaultModel();
    [[nodiscard]] static QString cloudDefaultRepo();
    [[nodiscard]] static QString cloudBaseBranch();
    [[nodiscard]] static QString cloudNetworkMode();

    // Who asks to write. Arguments written by the model never carry an
    // override of the user's review setting; internal callers (the remote
    // file backend, the local API's write route, protocol tools calling the
    // write tools) may pass "apply".
    enum class WriteCaller { Model, Internal };
    [[nodiscard]] static bool shouldApplyWriteNow(const QJsonObject &args, WriteCaller caller = WriteCaller::Model);

    // A grant made with extras covers only calls with exactly those
    // variables and that standard input; one without, and every allowlist
    // entry, only calls with neither. A lone "*" covers every call.
    static void grantSmartCommandSession(const QString &prefix);
    static void grantSmartCommandSession(const QString &prefix, const CommandExtras &extras);
    [[nodiscard]] static bool smartCommandAllowed(const QString &command);
    [[nodiscard]] static bool smartCommandAllowed(const QString &command, const CommandExtras &extras);
    static void clearSmartCommandSessionGrants();

    [[nodiscard]] static bool shouldAutoAllowNetwork();
    [[nodiscard]] static bool hostAllowedForFetch(const QUrl &url);
    [[nodiscard]] static bool mcpNamespaceAllowed(const QString &ns);
    [[nodiscard]] static bool shouldAutoAllowMcp(const QString &ns);
    [[nodiscard]] static bool repoBlockedByTeamPatterns(const QString &repo);

    // Paths outside the workspace that the agent's own tools produce and may
    // read back: inside this workspace's ".vorlex/tool-output" folder, the
    // application's "terminals" folder, or an existing SKILL.md of one skill
    // folder in a skills root (SkillsProvider::isTrustedSkillPath). Links are
    // resolved for the workspace's and the application's folders; the user's
    // home skills folders may link elsewhere.
    [[nodiscard]] static bool isAgentRuntimePath(const QString &path, const QString &workspaceRoot = QString());
    [[nodiscard]] static bool workspaceLooksLikeGitWorktree(const QString &folder);

    // Masks secrets when leak detection is on.
    [[nodiscard]] static QString redactSecrets(const QString &text, bool *changed = nullptr);
    // Masks the values of token-, password- and key-like pairs and bearer
    // tokens whatever the preference; any thread.
    [[nodiscard]] static QString maskSecrets(const QString &text, bool *changed = nullptr);
    // False when maskSecrets would surely leave the text as it is: none of
    // the key words occurs in it. UTF-8 or UTF-16; a single quick pass.
    [[nodiscard]] static bool mayHoldSecret(QByteArrayView utf8);
    [[nodiscard]] static bool mayHoldSecret(QStringView text);

    static void applyHttp(QNetworkRequest *request, bool streaming);
    [[nodiscard]] static bool http1SseForbidden(bool flag);
};
