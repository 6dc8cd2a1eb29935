/*
 * Declares a plain snapshot of environment facts and the provider that fills and renders it;
 * callers may gather once, adjust the values and render them separately.
 */
#pragma once

#include <QString>

class WorkspaceService;

struct EnvInfoSnapshot {
    QString osVersion;
    QString shell;
    QString workspacePath;
    bool workspaceOpen = false;
    bool isGitRepo = false;
    QString todayDate;
    // Like terminalsFolder, an empty note leaves its line out of the block.
    QString codebaseIndexNote;
    QString terminalsFolder;
};

// Machine and workspace facts for the "<user_info>" block; a remote host's
// own operating system and shell win over the local ones.
class EnvInfoProvider final {
public:
    explicit EnvInfoProvider(WorkspaceService *workspace = nullptr) : m_workspace(workspace) {}

    void setWorkspace(WorkspaceService *workspace) { m_workspace = workspace; }
    void setTerminalsFolder(const QString &folder) { m_terminalsFolder = folder.trimmed(); }
    void setGitRepoHint(bool isRepo);

    [[nodiscard]] EnvInfoSnapshot gather() const;
    [[nodiscard]] QString buildUserInfoXml(const EnvInfoSnapshot &snapshot) const;
    [[nodiscard]] QString buildUserInfoXml() const;

    [[nodiscard]] static QString detectShell();
    [[nodiscard]] static QString detectOsVersion();
    [[nodiscard]] static QString formatTodayDate();

private:
    // Not owned, and not cleared when the service is destroyed: it must outlive its use here or be
    // reset through setWorkspace(). Null means no workspace.
    WorkspaceService *m_workspace = nullptr;
    bool m_gitRepoHint = false;
    bool m_gitRepoHintSet = false;
    QString m_terminalsFolder;
};
