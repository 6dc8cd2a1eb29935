#pragma once

#include "core/tools/tooldefinition.h"
#include "core/tools/toolresult.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

class AgentSessionService;
class AppSettings;
class CodebaseIndex;
class EventBus;
class FileOperationsService;
class GitService;
class LspManager;
class McpManager;
class PendingWritesStore;
class PermissionEngine;
class SessionManager;
class ShellSessionService;
class TaskManager;
class ToolRegistry;
class WorkspaceService;

// The services every agent-protocol tool is built from. Non-owning; any may be
// null, and a tool given a null service reports it when called.
struct RivodeToolDeps {
    WorkspaceService *workspaceService = nullptr;
    EventBus *eventBus = nullptr;
    PendingWritesStore *pendingWrites = nullptr;
    FileOperationsService *fileOperations = nullptr;
    LspManager *lspManager = nullptr;
    ShellSessionService *shellSessions = nullptr;
    TaskManager *taskManager = nullptr;
    PermissionEngine *permissionEngine = nullptr;
    AppSettings *settings = nullptr;
    McpManager *mcpManager = nullptr;
    CodebaseIndex *codebaseIndex = nullptr;
    ToolRegistry *toolRegistry = nullptr;
    GitService *gitService = nullptr;
    AgentSessionService *agentSessions = nullptr;
    SessionManager *sessionManager = nullptr;
};

// Registers every agent-protocol tool and points the browser automation at
// the bus and the workspace root. Once, at start-up, on the GUI thread; a null
// registry does nothing at all.
void registerRivodeTools(ToolRegistry *registry, const RivodeToolDeps &deps);
void registerRivodeParityTools(ToolRegistry *registry, const RivodeToolDeps &deps);

// A tool's definition from its catalogue key. A key outside the catalogue
// gives an empty name, which the registry refuses.
[[nodiscard]] ToolDefinition baseDef(const QString &key, const QStringList &requiredPermissions,
                                     const QStringList &requiredWorkspaceCapabilities, const QString &category,
                                     int defaultTimeoutMs, bool supportsCancellation);

// The definition of one of the ten file tools (READ, WRITE, STR_REPLACE,
// APPLY_PATCH, DELETE, GLOB, LS, GREP, READ_LINTS, EDIT_NOTEBOOK), built anew
// on every call; an empty definition for any other key.
[[nodiscard]] ToolDefinition rivodeFileToolDefinition(const QString &key);

// Argument helpers. Pure; unusable input gives an empty string.
[[nodiscard]] QString rivodePathArg(const QJsonObject &args);
// The first non-empty text (or scalar) under `keys`, exactly as given; a key
// the call does not hold, or holds as null, is passed over.
[[nodiscard]] QString firstGiven(const QJsonObject &args, const QStringList &keys);
// The first string under `keys` that is not blank, exactly as given.
[[nodiscard]] QString firstName(const QJsonObject &args, const QStringList &keys);
[[nodiscard]] QString taskIdOf(const QJsonObject &args);
[[nodiscard]] QString conversationIdOf(const QJsonObject &args, const ToolExecutionContext &ctx);

// Result helpers: the plain text the model is given rides in "result_for_model".
void attachResultForModel(ToolResult *result, const QString &text);
[[nodiscard]] ToolResult failForModel(int status, const QString &code, const QString &message);
[[nodiscard]] QString strReplaceResultForModel(const QString &path, int count, bool replaceAll, bool staged,
                                               const QString &note);

// The key of the per-path edit lock: the resolved absolute path, or the path
// as passed in when it does not resolve.
[[nodiscard]] QString lockPathFor(WorkspaceService *workspace, const QString &path);
