#pragma once

#include "core/tools/tooldefinition.h"

#include <functional>
#include <optional>

class WorkspaceService;
struct WorkspaceSearchOutcome;
enum class WorkspaceGrepOutput;

// "search.grep": file contents by literal text or regular expression, over
// the workspace search. Stateless; one instance serves concurrent calls, and
// the Grep tool holds one of its own and calls search() directly.
class SearchGrepTool final : public ITool {
public:
    static constexpr int kDefaultMaxResults = 200;
    static constexpr qint64 kMaxFileBytes = 524288;

    explicit SearchGrepTool(WorkspaceService *workspace) : m_workspace(workspace) {}
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
    // The search the call asks for, before it is made an answer; nullopt
    // when the call was stopped first, with that answer in `stopped`.
    [[nodiscard]] std::optional<WorkspaceSearchOutcome> search(const QJsonObject &args, const ToolExecutionContext &ctx,
                                                               ToolResult *stopped) const;

private:
    WorkspaceService *const m_workspace;
};

// "search.files": workspace files by glob or name pattern.
class SearchFilesTool final : public ITool {
public:
    static constexpr int kDefaultMaxResults = 2000;

    explicit SearchFilesTool(WorkspaceService *workspace) : m_workspace(workspace) {}
    [[nodiscard]] ToolDefinition definition() const override;
    [[nodiscard]] ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;

private:
    WorkspaceService *const m_workspace;
};

namespace SearchTools {

// True once the call is cancelled or past its deadline. Holds its own copy of
// the context, so it may outlive the caller's.
[[nodiscard]] std::function<bool()> cancelFn(const ToolExecutionContext &ctx);

// A search outcome as a tool result: hits of a text search (`output` set)
// carry "line" and "snippet" in lines output, "count" in counts output.
[[nodiscard]] ToolResult fromOutcome(const WorkspaceSearchOutcome &outcome, std::optional<WorkspaceGrepOutput> output);

} // namespace SearchTools
