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
    // Windows: the job object the caller now owns, or null.
    void *jobHandle = nullptr;
};

// The operating-system limits an agent or task command starts under.
class ShellSandbox final {
public:
    [[nodiscard]] static QString levelToString(ShellSandboxLevel level);
    [[nodiscard]] static ShellSandboxLevel levelFromString(const QString &text);
    [[nodiscard]] static bool looksLikeNetworkCommand(const QString &command);
    // For the child between fork and exec: calls setrlimit only. Nothing on
    // Windows, where the command's job holds the limits.
    static void applyPosixChildLimits(ShellSandboxLevel level);
    // Windows: a job with the level's limits for a child yet to start, which
    // then starts inside it; a restricted level that gets no job is not ok.
    [[nodiscard]] static ShellSandboxAttachResult createJob(ShellSandboxLevel level);
    // Windows: puts a running child into a job with the level's limits.
    [[nodiscard]] static ShellSandboxAttachResult attachAfterStart(qint64 processId, ShellSandboxLevel level);
};
