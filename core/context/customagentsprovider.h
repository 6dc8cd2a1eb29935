#pragma once

#include <QList>
#include <QString>
#include <QStringList>

struct CustomAgentItem {
    QString name; // trimmed, lower-cased; empty means no agent
    QString description;
    QString systemPrompt;
    QStringList tools; // empty: no restriction
    QString path;
};

struct CustomAgentsSnapshot {
    QList<CustomAgentItem> agents;
    QStringList watchPaths;
};

// The user's own sub-agents: Markdown files in ".rivode/agents" and
// ".vorlex/agents" of the home folder and the workspace. The last definition
// of a name wins. Stateless; every call reads the disk.
class CustomAgentsProvider final {
public:
    [[nodiscard]] CustomAgentItem parseAgentFile(const QString &filePath) const;
    void scanAgentsDir(const QString &dir, CustomAgentsSnapshot *snapshot) const;
    [[nodiscard]] CustomAgentsSnapshot load(const QString &workspaceRoot) const;
    [[nodiscard]] CustomAgentItem findByName(const QString &workspaceRoot, const QString &name) const;

private:
    void scanWorkspaceAgentsDir(const QString &dir, const QString &workspaceRoot,
                                CustomAgentsSnapshot *snapshot) const;
};
