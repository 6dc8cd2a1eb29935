#pragma once

#include <QString>

// Stored as an integer in settings and requests; never renumber.
enum class ShellSandboxLevel : int {
    Off = 0,
    Soft = 1,
    Restricted = 2,
};

struct ShellSandboxAttachResult {
    bool ok = false;
    QString message;
};

// The operating-system limits an agent or task command starts under.
class ShellSandbox final {
public:
    [[nodiscard]] static QString levelToString(ShellSandboxLevel level);
    [[nodiscard]] static ShellSandboxLevel levelFromString(const QString &text);
    [[nodiscard]] static bool looksLikeNetworkCommand(const QString &command);
    // For the child between fork and exec: calls setrlimit only.
    static void applyPosixChildLimits(ShellSandboxLevel level);
    [[nodiscard]] static ShellSandboxAttachResult attachAfterStart(qint64 processId, ShellSandboxLevel level);
};
