#pragma once

#include "core/shell/shellprofile.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

struct ShellSpawnPlan {
    QString program;
    QStringList arguments;
    // cmd.exe: its whole line (/d /s /c, then the command in one pair of
    // quotes), handed to Windows as is; `arguments` is empty.
    QString nativeArguments;
    QString workingDirectory;
    QProcessEnvironment environment;
    QString scriptPath;
    QString stateInPath;
    QString stateOutPath;
    // The state file holds `export -p` entries, which carry this program's
    // own names and proxies; PowerShell's script filters its own.
    bool posixExports = false;
    QString error;
    bool ok = false;
};

struct ShellCapturedState {
    QString cwd;
    QString snapshot;
};

// Turns one command line into a spawn plan for the user's shell. The wrapper
// restores a saved shell state, runs the command, then writes the final
// working directory and the exported state to a file, so that `cd` and
// `export` carry over into the next command.
class ShellCommand final {
public:
    static constexpr qsizetype kSnapshotLimit = 0x40000;

    [[nodiscard]] static ShellSpawnPlan build(const ShellProfile &profile, const QString &command,
                                              const QString &workingDirectory, const QProcessEnvironment &environment,
                                              const QString &restoreSnapshot);
    [[nodiscard]] static ShellCapturedState readStateFile(const QString &path, bool posixExports = true);
    static void cleanupTemps(const ShellSpawnPlan &plan);
    // Where a run's state files go: a folder nobody else may read or swap
    // files in, since they hold the command's cwd and exported environment.
    // The temp folder the user named, then the user's runtime folder when it
    // is ours alone, then /dev/shm (Linux) and /tmp; in a shared one, a
    // folder of ours alone inside it. In memory first: on a disk file system,
    // creating, writing and unlinking one costs a few tenths of a
    // millisecond per command.
    [[nodiscard]] static QString tempFolder();

    // The wrapper for bash and zsh; `portable` gives the form for a plain
    // POSIX sh such as dash, which knows neither `builtin` nor `eval --`.
    [[nodiscard]] static QString posixWrapper(bool portable = false);
    [[nodiscard]] static QString powerShellScript(const QString &command, const QString &workingDirectory,
                                                  const QString &stateOutPath, const QString &restoreSnapshot);
};
