#pragma once

#include <QList>
#include <QString>

// The folders skills are found in, and which skill files the agent may read
// outside the workspace. One list serves the skills scan and the workspace's
// path gate, so the two cannot disagree.
namespace SkillRoots {

enum class Origin : int { User = 0, Project = 1, BuiltIn = 2 };

struct Root {
    QString path;
    Origin origin = Origin::User;
    bool pinned = false;
};

inline constexpr QLatin1String kSkillFile("SKILL.md");

// In precedence order: workspace ".vorlex/skills" and ".rivode/skills", home
// ".vorlex/skills" and ".rivode/skills", the built-in folder. Roots that do
// not apply (no workspace, no home) are left out.
[[nodiscard]] QList<Root> roots(const QString &workspaceRoot);
[[nodiscard]] QString userRoot();
[[nodiscard]] QString projectRoot(const QString &workspaceRoot);
[[nodiscard]] QString bundledRoot();

// An existing <root>/<skill folder>/SKILL.md of one of the roots, nothing in a
// root itself or deeper; its root goes to `found` when given. A workspace's
// skills may not lead out of the workspace through links, nor the built-in
// ones out of their folder.
[[nodiscard]] bool trustedRoot(const QString &path, const QString &workspaceRoot, Root *found);

// The workspace is outside content: its skills folder and the skill in it
// must stay inside it. The same rule lists a project skill and admits it.
[[nodiscard]] bool projectSkillStaysInside(const QString &file, const QString &skillsRoot,
                                           const QString &workspaceRoot);

} // namespace SkillRoots
