#pragma once

#include <QString>
#include <QStringList>

struct CommandPolicyOptions {
    QStringList extraDenyPatterns;
    QStringList allowPrefixes;
    bool denyNetwork = false;
    bool useDefaultDenyPatterns = true;
};

struct CommandPolicyDecision {
    bool allowed = true;
    QString code;
    QString message;
};

// Decides whether one command line may be handed to a shell at all.
class CommandPolicy final {
public:
    [[nodiscard]] static QStringList defaultDenyPatterns();
    [[nodiscard]] static CommandPolicyDecision evaluate(const QString &command, const CommandPolicyOptions &options);
    // True only when every segment of the line runs a program or subcommand
    // that merely reads; anything not recognised counts as not read-only.
    [[nodiscard]] static bool isReadOnlyCommand(const QString &commandLine);
};

class ShellSandbox final {
public:
    [[nodiscard]] static bool looksLikeNetworkCommand(const QString &command);
};
