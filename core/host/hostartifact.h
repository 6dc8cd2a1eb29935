#pragma once

#include <QString>

struct HostInstallResult {
    bool ok = false;
    bool alreadyInstalled = false;
    QString code;
    QString message;
    QString version;
    QString installDir;
    QString binaryPath;
};

// Where the agent host program lives on a machine, one folder per version
// under ~/.vorlex-server/bin, and the install of a copy of it there.
class HostArtifact final {
public:
    HostArtifact() = delete;

    [[nodiscard]] static QString posixBinaryFileName();
    [[nodiscard]] static QString binaryFileName();
    [[nodiscard]] static QString currentVersion();
    [[nodiscard]] static QString defaultInstallRoot();
    [[nodiscard]] static QString installDir(const QString &root, const QString &version);
    [[nodiscard]] static QString installedBinaryPath(const QString &root, const QString &version);
    [[nodiscard]] static HostInstallResult install(const QString &sourcePath, const QString &root = {},
                                                   const QString &version = {});
};
