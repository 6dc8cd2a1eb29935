#pragma once

#include "core/chat/chathistory.h"
#include "core/tools/tooldefinition.h"

#include <QList>
#include <QString>
#include <QStringList>

class AgentSessionService;
class EventBus;
class GitService;
class WorkspaceService;

// The history and source-control tools: they read git (never change it)
// and the recorded conversations, or record and announce what the model asks.

class BlameByFilePathTool final : public ITool {
public:
    explicit BlameByFilePathTool(GitService *git);
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    GitService *const m_git;
};

class CodeLineageTool final : public ITool {
public:
    CodeLineageTool(GitService *git, AgentSessionService *sessions, WorkspaceService *workspace);
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    GitService *const m_git;
    AgentSessionService *const m_sessions;
    WorkspaceService *const m_workspace;
};

class SetActiveBranchTool final : public ITool {
public:
    SetActiveBranchTool(GitService *git, EventBus *bus);
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    GitService *const m_git;
    EventBus *const m_bus;
};

class ConnectScmTool final : public ITool {
public:
    explicit ConnectScmTool(EventBus *bus);
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    EventBus *const m_bus;
};

class SearchConversationsTool final : public ITool {
public:
    explicit SearchConversationsTool(AgentSessionService *sessions);
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    AgentSessionService *const m_sessions;
};

namespace RivodeHistory {

// A copy of the session list, taken on the session service's thread (a
// blocking queued call from any other thread), so the scan that follows runs
// on the caller's thread without touching the service's own list.
[[nodiscard]] QList<ConversationRecord> copySessions(AgentSessionService *sessions);

// A path as the lineage tool compares it: "/" separators, no leading "./",
// and relative to the workspace root when it lies under it (a path equal to
// the root, or the root followed by "/"; the platform's letter case rule).
[[nodiscard]] QString normalizeLineagePath(const QString &path, const QString &workspaceRoot);
// Equal, or one ends with "/" and the other: a.ts does not claim data.ts.
[[nodiscard]] bool lineagePathMatches(const QString &recorded, const QString &target);

// The lower-cased terms of a conversation query: blanks split, double quotes
// make a phrase (an unclosed quote runs to the end).
[[nodiscard]] QStringList conversationQueryTerms(const QString &query);

} // namespace RivodeHistory
