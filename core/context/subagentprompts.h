#pragma once

#include <QString>
#include <QStringList>

// The built-in sub-agent types the Task tool may start, with their aliases,
// tool sets, iteration limits and role texts; resolves any type name (custom
// agents included) to a profile and renders the catalogue of types.
namespace SubagentPrompts {

struct Profile {
    QString type;
    QString description;
    QString systemPrompt;
    QStringList tools; // empty: all tools
    int maxIterations = 20;
    bool customAgent = false;
};

[[nodiscard]] QString sharedPrefix();
[[nodiscard]] QStringList builtinTypeNames();
[[nodiscard]] QString wrapReminder(const QString &text);
[[nodiscard]] QStringList toolsOverride(const QString &type);
[[nodiscard]] Profile profileFor(const QString &type, const QString &workspaceRoot);
[[nodiscard]] QString catalogXml(const QString &workspaceRoot);

} // namespace SubagentPrompts
