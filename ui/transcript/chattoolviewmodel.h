#pragma once

#include <QJsonObject>
#include <QString>

// The tool view model: pure functions over a tool name and a tool payload
// that decide how the transcript shows a tool call.
namespace ChatToolView {

enum class Family {
    Explore = 0,
    Search = 1,
    Shell = 2,
    Await = 3,
    Edit = 4,
    Delete = 5,
    Task = 6,
    Plan = 7,
    TodoList = 8,
    Fetch = 9,
    Other = 10,
};

// Whole names compared case-insensitively; nothing is trimmed, so " Bash" is
// no shell tool.
[[nodiscard]] bool isShellTool(const QString &name);
[[nodiscard]] bool isAwaitTool(const QString &name);
[[nodiscard]] bool isGrepTool(const QString &name);
[[nodiscard]] bool isSearchTool(const QString &name);
[[nodiscard]] bool isReadTool(const QString &name);
[[nodiscard]] bool isExploreTool(const QString &name);
[[nodiscard]] bool isWriteTool(const QString &name);
[[nodiscard]] bool isEditTool(const QString &name);
[[nodiscard]] bool isDeleteTool(const QString &name);
[[nodiscard]] Family familyOf(const QString &name);
[[nodiscard]] bool sameToolFamily(const QString &a, const QString &b);

// The arguments without the internal keys, which begin with "_".
[[nodiscard]] QJsonObject publicArgs(const QJsonObject &args);
[[nodiscard]] QJsonObject dataOf(const QJsonObject &payload);
// "arguments", else "input", else "parameters"; each an object or the JSON
// text of one.
[[nodiscard]] QJsonObject argsOf(const QJsonObject &payload);

} // namespace ChatToolView
