#pragma once

#include <QString>

// The folders that hold the output of every conversation: the per-user
// "terminals" folder (command logs) and a workspace's ".vorlex/tool-output"
// (spilled tool results). Each file's name begins with its conversation's
// tag, so a tool call sees only the files of the conversation it works for,
// whatever tool lists, searches or reads them. Outside a tool call (the
// user's own views) nothing is hidden.
namespace RuntimeOutput {

// A short digest of the id of the conversation that owns the output (also
// of an empty one): a sub-agent's conversation shares its parent's.
[[nodiscard]] QString ownerTag(const QString &conversationId);
// Records that `childConversationId` is a sub-agent of `parentConversationId`
// and shares its logs and spills, and those of the parent's own parent.
void shareParentsOutput(const QString &childConversationId, const QString &parentConversationId);
// `name` as a file of the conversation in a shared output folder.
[[nodiscard]] QString ownedFileName(const QString &conversationId, const QString &name);

// The per-user terminals folder, cleaned.
[[nodiscard]] QString terminalsFolder();

// What the tool call bound to the thread may see of the shared folders.
class CallerView final {
public:
    // The thread's caller, or no caller (everything visible).
    CallerView();

    [[nodiscard]] bool bound() const { return m_bound; }
    // The folder is a shared output folder.
    [[nodiscard]] bool isSharedFolder(const QString &absoluteFolder) const;
    // The path lies in a shared folder under a name that is not the caller's.
    // Judged by the path as written; `resolvePath` also judges its real path.
    [[nodiscard]] bool hides(const QString &absolutePath) const;
    // As `hides`, also for a link whose target is hidden.
    [[nodiscard]] bool hidesFollowingLinks(const QString &absolutePath) const;
    // A word of the command line, read as a path from `workingDirectory`
    // (or that folder itself), may reach a shared folder: it lies in one, is
    // the terminals folder or one above it, is a ".vorlex" folder, or is a
    // pattern that could match such a folder; or the command recurses and a
    // word (or the working folder) is `workspaceRoot` or a folder above it.
    // A shell command reads any file of those folders, so such a command
    // never passes as only reading.
    [[nodiscard]] bool commandReaches(const QString &command, const QString &workingDirectory,
                                      const QString &workspaceRoot) const;

private:
    [[nodiscard]] bool pathReaches(const QString &absolutePath) const;
    [[nodiscard]] bool inShared(const QString &cleanPath) const;

    bool m_bound = false;
    bool m_nobody = false;
    QString m_prefix;
    QString m_terminals;
    QString m_terminalsReal;
};

// Binds the conversation a tool call works for to the calling thread for the
// scope's lifetime; scopes nest.
class CallerScope final {
public:
    explicit CallerScope(const QString &conversationId);
    ~CallerScope();

    CallerScope(const CallerScope &) = delete;
    CallerScope &operator=(const CallerScope &) = delete;

private:
    bool m_previousBound = false;
    QString m_previous;
};

} // namespace RuntimeOutput
