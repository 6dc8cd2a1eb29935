#pragma once

#include "core/workspace/skillroots.h"

#include <QList>
#include <QString>
#include <QStringList>

struct SkillItem {
    QString name;
    QString path; // absolute path of the SKILL.md
    QString description;
    QStringList globs;
    bool disableModelInvocation = false;
    bool pinned = false; // never omitted from the catalogue
};

struct SkillsSnapshot {
    QList<SkillItem> skills;
    QStringList watchPaths;
};

struct SkillsCatalog {
    QString text;
    int includedCount = 0;
    int omittedCount = 0;
    QString status;
    int estimatedTokens = 0;
};

struct SkillCreateResult {
    bool ok = false;
    QString path;
    QString error;
};

// Skills are folders holding a SKILL.md, found in the workspace, the home
// folder and the built-in folder next to the program. Finds them, renders the
// "<agent_skills>" catalogue within a token budget, manages them for the
// settings page, and says which skill files the agent may read outside the
// workspace. The roots come from one list, so the scan and the trust rule
// cannot disagree. Stateless.
class SkillsProvider final {
public:
    using SkillOrigin = SkillRoots::Origin;
    using SkillRoot = SkillRoots::Root;

    struct ManagedSkill {
        SkillItem skill;
        SkillOrigin origin = SkillOrigin::User;
        bool deletable = false;
        bool editable = false;
    };

    struct SkillCreateRequest {
        QString name;
        QString description;
        bool projectScope = false;
    };

    // In precedence order: workspace ".vorlex/skills" and ".rivode/skills",
    // home ".vorlex/skills" and ".rivode/skills", the built-in folder. Roots
    // that do not apply (no workspace, no home) are left out.
    [[nodiscard]] static QList<SkillRoot> skillRoots(const QString &workspaceRoot);

    [[nodiscard]] static int estimateTokens(const QString &text);
    // An existing <root>/<skill folder>/SKILL.md of one of the roots, nothing
    // in a root itself or deeper. A workspace's skills may not lead out of the
    // workspace through links, nor the built-in ones out of their folder.
    [[nodiscard]] static bool isTrustedSkillPath(const QString &path, const QString &workspaceRoot = QString());
    [[nodiscard]] static QString userSkillsRoot();
    [[nodiscard]] static QString projectSkillsRoot(const QString &workspaceRoot);
    [[nodiscard]] static QString bundledSkillsRoot();
    static void ensureUserBundledSkills();

    [[nodiscard]] SkillItem parseSkillFile(const QString &filePath) const;
    // With `workspaceRoot`, a skill whose file resolves outside that workspace is skipped.
    void scanSkillsDir(const QString &root, SkillsSnapshot *snapshot, bool pinned, bool skipDisabled,
                       const QString &workspaceRoot = QString()) const;
    [[nodiscard]] SkillsSnapshot load(const QString &workspaceRoot) const;
    [[nodiscard]] QString renderSkillItem(const SkillItem &skill) const;
    [[nodiscard]] QString renderSection(const QList<SkillItem> &skills, const QString &readToolName,
                                        const QString &footer) const;
    [[nodiscard]] SkillsCatalog buildCatalog(const QList<SkillItem> &skills, int tokenLimit,
                                             const QString &readToolName) const;
    [[nodiscard]] SkillsCatalog buildCatalogForWorkspace(const QString &workspaceRoot, int tokenLimit) const;

    // The settings page's operations (GUI thread).
    [[nodiscard]] static QList<ManagedSkill> listManagedSkills(const QString &workspaceRoot);
    [[nodiscard]] static SkillCreateResult createUserSkill(const SkillCreateRequest &request,
                                                           const QString &workspaceRoot);
    // Project skills are found through the open workspace's root.
    static bool deleteManagedSkill(const QString &skillFilePath, QString *error,
                                   const QString &workspaceRoot = QString());
    [[nodiscard]] static QString sanitizeSkillName(const QString &name);

private:
    // The root a trusted skill file belongs to, or null.
    [[nodiscard]] static bool trustedSkillRoot(const QString &path, const QString &workspaceRoot, SkillRoot *found);
};
