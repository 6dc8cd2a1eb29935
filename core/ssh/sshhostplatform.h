#pragma once

#include <QString>
#include <QStringList>

// The kinds of remote machine that can carry the agent host: the identity
// command every connection runs, the reading of its output, and the local
// host-runtime binary for a kind, checked by its executable header. Static
// only; any thread.
class SshHostPlatform final {
public:
    SshHostPlatform() = delete;

    enum Kind { Unknown = 0, LinuxX64 = 1, LinuxArm64 = 2, WindowsX64 = 3, WindowsArm64 = 4 };

    [[nodiscard]] static QString identityCommand();
    [[nodiscard]] static bool isLinux(Kind kind);
    [[nodiscard]] static bool isWindows(Kind kind);
    [[nodiscard]] static bool isSupportedHostTarget(Kind kind);
    [[nodiscard]] static QString packageId(Kind kind);
    [[nodiscard]] static QString displayName(Kind kind);
    [[nodiscard]] static QString remoteBinaryFileName(Kind kind);

    [[nodiscard]] static Kind detect(const QString &text);
    [[nodiscard]] static QString unameFromIdentity(const QString &text);
    [[nodiscard]] static QString shellFromIdentity(const QString &text, Kind kind);
    [[nodiscard]] static QString agentShellName(Kind kind, const QString &name);
    [[nodiscard]] static QString agentOsVersion(Kind kind, const QString &text);
    [[nodiscard]] static QString powershellWrap(const QString &script);

    [[nodiscard]] static QStringList binarySearchPaths(Kind kind);
    [[nodiscard]] static bool isElfBinary(const QString &path);
    [[nodiscard]] static bool isElfMachine(const QString &path, quint16 machine);
    [[nodiscard]] static bool isPeBinary(const QString &path);
    [[nodiscard]] static bool binaryMatchesKind(const QString &path, Kind kind);
    [[nodiscard]] static QString findHostBinary(Kind kind);
};
