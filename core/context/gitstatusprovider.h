#pragma once

#include <QJsonObject>
#include <QString>

class GitService;
class WorkspaceService;

// The workspace's git state for the prompt, from the git service's last
// published snapshot; never runs git.
class GitStatusProvider final {
public:
    explicit GitStatusProvider(GitService *git = nullptr, WorkspaceService *workspace = nullptr)
        : m_git(git), m_workspace(workspace)
    {
    }

    void setGitService(GitService *git) { m_git = git; }
    void setWorkspace(WorkspaceService *workspace) { m_workspace = workspace; }

    [[nodiscard]] QString statusText() const;
    [[nodiscard]] static QString truncateStatus(const QString &text);
    [[nodiscard]] QJsonObject gitRepoInfo() const;
    [[nodiscard]] QString buildGitStatusXml(bool includeCommits) const;

private:
    [[nodiscard]] bool ready() const;

    GitService *m_git = nullptr;
    WorkspaceService *m_workspace = nullptr;
};
