#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class QProcessEnvironment;

// The shell that runs commands for the user and the agent, and the small
// helpers every command runner shares.
struct ShellProfile {
    enum class Kind : int {
        PowerShell = 0,
        Bash = 1,
        Zsh = 2,
        Sh = 3,
        Cmd = 4,
        Custom = 5,
    };

    Kind kind = Kind::Sh;
    QString executable;
    QString displayName;
    QString hint;

    [[nodiscard]] static ShellProfile current();
    [[nodiscard]] static ShellProfile fromHint(const QString &hint);
    [[nodiscard]] static QString displayNameFor(Kind kind, const QString &executable);
    [[nodiscard]] static QString findPosixShellExecutable(const QString &name);
    [[nodiscard]] static QString findPowerShellExecutable();
    [[nodiscard]] static QString findGitBashExecutable();
    [[nodiscard]] static QString toGitBashPath(const QString &path);

    // What the Windows discovery looks at: environment variables (names
    // case-insensitive there), the executable test and the search path. The
    // real one is the system's; tests hand in their own, so the choice can be
    // checked on any platform.
    struct WindowsProbe {
        std::function<QString(const QString &name)> environment;
        std::function<bool(const QString &path)> isExecutable;
        std::function<QString(const QString &program)> findExecutable;
    };
    [[nodiscard]] static ShellProfile fromHintOnWindows(const QString &hint, const WindowsProbe &probe);
    [[nodiscard]] static QString findPowerShellOnWindows(const WindowsProbe &probe);
    [[nodiscard]] static QString findGitBashOnWindows(const WindowsProbe &probe);
    // C:\Users\me as /c/Users/me, \\server\share as //server/share.
    [[nodiscard]] static QString windowsPathForGitBash(const QString &path);
    // Plain, uncoloured UTF-8 output from non-interactive commands.
    static void applyChildEnvironment(QProcessEnvironment *environment);
    [[nodiscard]] static bool shouldPersistEnvVar(const QString &name);
    // `streamStart`: the bytes start their stream, whose byte order mark is
    // dropped; a later piece keeps one.
    [[nodiscard]] static QString decodeOutput(const QByteArray &bytes, bool streamStart = true);
    [[nodiscard]] static QString escapePowerShellSingleQuoted(const QString &text);
};
