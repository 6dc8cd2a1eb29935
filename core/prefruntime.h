#pragma once

#include <QString>

class AppSettings;

// Reads preferences at the moment of use; nothing is cached, so a change
// takes effect at the next read.
class PrefRuntime final {
public:
    PrefRuntime() = delete;

    [[nodiscard]] static AppSettings *settings();
    [[nodiscard]] static bool externalFileProtection();
    // Paths outside the workspace that the agent's own tools produce and may
    // read back: only inside the exact folders (this workspace's
    // ".vorlex/tool-output", the application's "terminals" folder, the known
    // skills folders), never a path that merely contains such a segment.
    [[nodiscard]] static bool isAgentRuntimePath(const QString &path, const QString &workspaceRoot = QString());
};
