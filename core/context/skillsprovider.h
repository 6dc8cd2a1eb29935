#pragma once

#include <QString>

class SkillsProvider final {
public:
    SkillsProvider() = delete;

    // A SKILL.md inside a skills folder the agent may always read.
    [[nodiscard]] static bool isTrustedSkillPath(const QString &path);
};
