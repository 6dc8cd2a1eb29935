#pragma once

#include "core/workspace/ignorematcher.h"
#include "core/tools/fs/fsworkspacetool.h"

#include <QHash>
#include <QJsonArray>
#include <QRegularExpression>
#include <QStringList>

#include <functional>

#include <optional>

// Finds workspace files (and, on request, directories) whose paths match a
// glob. Lists through ripgrep when it can and through its own walk otherwise;
// both engines apply the same ignore, hidden, skip-name and link rules, so the
// answer does not depend on whether ripgrep is installed.
class FsGlobTool final : public FsWorkspaceTool {
public:
    FsGlobTool(WorkspaceService *workspace, PendingWritesStore *pending) : FsWorkspaceTool(workspace, nullptr, pending) {}
    ToolDefinition definition() const override;
    ToolResult execute(const QJsonObject &args, const ToolExecutionContext &ctx) override;
};

namespace FsGlob {

// "**/" any directories, "**" anything, "*" and "?" within one segment; every
// other character literal. Anchored at both ends.
[[nodiscard]] QString globExpression(const QString &glob);

// WorkspaceSearch::globRegex ("{a,b}" alternatives and "[a-z]" classes as
// ripgrep reads them, a backslash read as "/"), case-insensitive.
[[nodiscard]] QRegularExpression globRegex(const QString &pattern);

// The pattern as a ripgrep glob that lists at least what globRegex matches,
// or empty when ripgrep's syntax cannot say it (then every file is listed and
// the compiled pattern decides).
[[nodiscard]] QString ripgrepGlob(const QString &pattern);

struct Search {
    QRegularExpression regex;
    QStringList searchRoots;
    QString workspaceRoot;
    QStringList workspaceRoots;
    IgnoreMatcher matcher;
    int cap = 2000;
    bool includeFiles = true;
    bool includeDirectories = false;
    bool recursive = false;
};

[[nodiscard]] bool entryPassesLinkRules(const QFileInfo &entry, const QStringList &workspaceRoots);
[[nodiscard]] QJsonObject matchObject(const QString &path, const QString &name, bool directory);

// Lists through ripgrep; nothing when ripgrep is missing or failed without output.
[[nodiscard]] std::optional<ToolResult> tryGlobWithRipgrep(const Search &search, const QString &pattern,
                                                           const ToolExecutionContext &ctx);

// The answer of a search whose ignore rules could not all be read for
// `error`, an IgnoreMatcher::isResourceError: without them it would list
// what they leave out.
[[nodiscard]] ToolResult rulesUnreadable(int error);
// The same for a folder the walk could not open for `error`.
[[nodiscard]] ToolResult folderUnreadable(int error);

// The walk's order of paths: each folder's entries by name, depth first.
[[nodiscard]] bool beforeInWalkOrder(const QString &a, const QString &b);

// Tests: called as the built-in walk is about to read each folder, and the
// ripgrep engine each folder's ignore files, with its path below the search root.
void setBeforeFolderReadForTests(std::function<void(const QString &belowRoot)> hook);
// Calls that hook, if one is set.
void beforeFolderRead(const QString &belowRoot);
// Tests: how long ago a folder must last have changed for the ripgrep engine
// to keep, between calls, that it holds no ignore file.
void setSettledFolderAgeForTests(int ms);

} // namespace FsGlob
