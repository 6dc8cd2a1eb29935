#pragma once

#include <QString>

// File helpers shared by the context providers.
namespace ContextFiles {

// The whole file as UTF-8, carriage returns kept; empty when it cannot be opened.
[[nodiscard]] QString readAllUtf8(const QString &path);

// True when a workspace file or folder resolves (through links) outside the
// workspace while external-file protection is on: its text would go into the
// prompt, so a link must not carry outside files to the model unasked.
[[nodiscard]] bool leavesWorkspace(const QString &path, const QString &workspaceRoot);

} // namespace ContextFiles
