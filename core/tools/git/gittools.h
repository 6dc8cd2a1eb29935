#pragma once

#include "core/tools/tooldefinition.h"

class GitService;

// The agent's git tools: thin adapters over the git service. The readers
// run git at once (log, diff) or return a fresh snapshot (status); the
// writers hand their job to the git service's queue and wait for its outcome
// within the call's deadline. Each holds only the service pointer, so one
// object serves several calls at once.

class GitStatusTool final : public ITool {
public:
    explicit GitStatusTool(GitService *git) : m_git(git) {}
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    GitService *const m_git;
};

class GitLogTool final : public ITool {
public:
    explicit GitLogTool(GitService *git) : m_git(git) {}
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    GitService *const m_git;
};

class GitDiffTool final : public ITool {
public:
    explicit GitDiffTool(GitService *git) : m_git(git) {}
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    GitService *const m_git;
};

class GitStageTool final : public ITool {
public:
    explicit GitStageTool(GitService *git) : m_git(git) {}
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    GitService *const m_git;
};

class GitCommitTool final : public ITool {
public:
    explicit GitCommitTool(GitService *git) : m_git(git) {}
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    GitService *const m_git;
};

class GitPushTool final : public ITool {
public:
    explicit GitPushTool(GitService *git) : m_git(git) {}
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    GitService *const m_git;
};
