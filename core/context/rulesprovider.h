#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

struct WorkspaceRule {
    enum Kind : qint32 { Always = 0, Requestable = 1, Repo = 2 };
    Kind kind = Always;
    QString path;
    QString description;
    QString content;
    QStringList globs;
    QString scopeDir;
    int depth = 0;
    // Bytes of the file past the read cap, left out of `content`.
    qint64 bytesNotShown = 0;
};

struct RulesSnapshot {
    QList<WorkspaceRule> alwaysRules;
    QList<WorkspaceRule> requestableRules;
    QList<WorkspaceRule> repoRules;
    QStringList watchPaths;
};

// Finds the workspace's rule files (".vorlex/rules", ".rivode/rules") and
// repository instruction files (AGENTS.md and friends, nested ones too) and
// renders them as the prompt's "<rules>" block. Stateless and re-entrant.
class RulesProvider final {
public:
    // The block goes into every prompt: rule text past this many characters is left out.
    static constexpr qsizetype kMaxBlockChars = 256 * 1024;

    [[nodiscard]] RulesSnapshot load(const QString &workspaceRoot) const;
    [[nodiscard]] QString buildRulesXml(const RulesSnapshot &snapshot, const QStringList &paths) const;
    [[nodiscard]] QString buildRulesXml(const RulesSnapshot &snapshot) const;
    [[nodiscard]] QString buildRulesXml(const QString &workspaceRoot) const;
    [[nodiscard]] WorkspaceRule parseMdcFile(const QString &path) const;
    void appendRepoFile(RulesSnapshot *snapshot, const QString &path, const QString &scopeDir, int depth) const;
    void discoverNestedAgentsMd(RulesSnapshot *snapshot, const QString &workspaceRoot) const;
    [[nodiscard]] static bool pathMatchesGlobs(const QString &path, const QStringList &globs);

private:
    void walkNested(RulesSnapshot *snapshot, const QString &rootPath, const QString &folder, int depth,
                    QSet<QString> *seen, int *found) const;
};
