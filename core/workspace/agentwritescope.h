#pragma once

#include <QString>

// An agent's tool call on this thread, as the one file gate sees it: a write
// inside a repository's .git folder (its config, hooks, the .git file of a
// worktree) can make git run a program, so it needs an approval of its own
// beside the plain write approval.
class AgentWriteScope final {
public:
    // The code a refused write carries; the tool registry turns it into an ask.
    static constexpr const char *kRefusalCode = "git_dir_requires_ask";

    explicit AgentWriteScope(bool gitDirApproved);
    ~AgentWriteScope();

    // Whether a write of `path` (resolved, links followed) is refused here:
    // inside a git folder (insideGitFolder) without the approval.
    [[nodiscard]] static bool refuses(const QString &path);
    // Whether `path` names a place inside a .git folder or the .git entry
    // itself, in any case and in the spellings Windows reads as ".git".
    [[nodiscard]] static bool insideGitDir(const QString &path);

    // insideGitDir, or `path` (absolute) lies in a folder git itself takes
    // for a git folder: HEAD with refs and objects (or a commondir) of any
    // kind, as a bare repository or the folder a .git file names has them.
    // The step `path` adds counts as there, so that the last of them asks too.
    [[nodiscard]] static bool insideGitFolder(const QString &path);

    AgentWriteScope(const AgentWriteScope &) = delete;
    AgentWriteScope &operator=(const AgentWriteScope &) = delete;

private:
    int m_previous;
};
