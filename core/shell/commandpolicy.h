#pragma once

#include "core/shell/shellprofile.h"

#include <functional>

#include <QList>
#include <QPair>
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
    // No network test; the built-in patterns only while terminal AI checks are on.
    [[nodiscard]] static CommandPolicyDecision evaluate(const QString &command, const QStringList &extraDenyPatterns,
                                                        const QStringList &allowPrefixes);
    // True only when every segment of the line runs a listed reader with
    // listed options only, in plain words; anything not recognised counts as
    // not read-only. The forms without a shell judge the line for the shell
    // commands run in; those without a working folder know no folder, where
    // a reader of the folder's own configuration (git) is never read-only.
    [[nodiscard]] static bool isReadOnlyCommand(const QString &commandLine);
    [[nodiscard]] static bool isReadOnlyCommand(const QString &commandLine, ShellProfile::Kind shell);
    [[nodiscard]] static bool isReadOnlyCommand(const QString &commandLine, const QString &workingDirectory);
    [[nodiscard]] static bool isReadOnlyCommand(const QString &commandLine, ShellProfile::Kind shell,
                                                const QString &workingDirectory);
    // Whether the file tools may read a path (absolute, clean): inside a
    // workspace root or a folder the user added, links followed.
    using ReadablePath = std::function<bool(const QString &absolutePath)>;
    // As above for the current shell, and every file the line may read (its
    // operands and option values, its input files, the folder a reader
    // without operands reads) is `readable`; relative names start at
    // `pathBase` (the working folder when empty). Where a name is not, it is
    // put in *outsidePath: the command asks, as the file tools would refuse.
    [[nodiscard]] static bool isReadOnlyCommand(const QString &commandLine, const QString &workingDirectory,
                                                const QString &pathBase, const ReadablePath &readable,
                                                QString *outsidePath = nullptr);
    [[nodiscard]] static bool isReadOnlyCommand(const QString &commandLine, ShellProfile::Kind shell,
                                                const QString &workingDirectory, const QString &pathBase,
                                                const ReadablePath &readable, QString *outsidePath = nullptr);
    // The command as the shell would see it with `variables` (name, value)
    // set in front: NAME='value' ... command. Policies judge this text, since
    // a variable such as BASH_ENV or LD_PRELOAD runs code of its own.
    [[nodiscard]] static QString withAssignments(const QList<QPair<QString, QString>> &variables,
                                                 const QString &command);
};
