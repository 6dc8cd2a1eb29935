#pragma once

#include "core/ssh/sshcommand.h"
#include "core/ssh/sshhostconfig.h"
#include "core/ssh/sshhostplatform.h"

#include <QList>
#include <QMetaType>
#include <QString>

#include <functional>

// The line a host prints once it listens.
struct SshHostBanner {
    bool ok = false;
    quint16 port = 0;
    QString token;
    QString version;
    QString mode;
};

struct SshRunningProbe {
    bool running = false;
    SshHostBanner banner;
};

struct SshInstallProbe {
    bool found = false;
    bool fromPath = false;
    QString path;
};

struct SshRemoteDirEntry {
    QString name;
    bool isDirectory = false;
};

struct SshRemoteDirList {
    bool ok = false;
    QString directory;
    QString home;
    QString code;
    QString message;
    QList<SshRemoteDirEntry> entries;
};

struct SshHostInstallResult {
    bool ok = false;
    bool reusedInstall = false;
    bool reusedRunning = false;
    bool versionReplaced = false;
    quint16 port = 0;
    QString token;
    QString version;
    QString remoteBinaryPath;
    QString code;
    QString message;
    SshHostPlatform::Kind platform = SshHostPlatform::Unknown;
};

struct SshHostKillResult {
    bool ok = false;
    QString code;
    QString message;
    // Set by the session service after a kill: the host's session record
    // (port and token) may still be in the secure store, and why.
    bool recordKept = false;
    QString keyringIssue;
};

Q_DECLARE_METATYPE(SshRemoteDirList)
Q_DECLARE_METATYPE(SshHostInstallResult)
Q_DECLARE_METATYPE(SshHostKillResult)

// The agent host on a remote machine: the short scripts that find, install,
// start, stop and clean it up and list remote folders (POSIX shell or
// Windows PowerShell), the readers of their output, and the blocking runs of
// them over ssh and scp. Static only; the runs belong on worker threads.
//
// The host makes its own connection token and prints it in its banner; no
// token is ever put on a command line, which every user of a machine can
// read in the process list.
class SshHostInstall final {
public:
    SshHostInstall() = delete;

    using Progress = std::function<void(const QString &)>;

    // Scripts: the complete remote command for the kind (PowerShell kinds
    // wrapped with SshHostPlatform::powershellWrap).
    [[nodiscard]] static QString probeRunningCommand(SshHostPlatform::Kind kind = SshHostPlatform::LinuxX64);
    // POSIX: every line the client reads begins with `marker` and a blank.
    [[nodiscard]] static QString probeRunningCommand(SshHostPlatform::Kind kind, const QString &marker);
    [[nodiscard]] static QString probeInstallCommand(SshHostPlatform::Kind kind, const QString &version);
    [[nodiscard]] static QString probeInstallCommand(const QString &version);
    [[nodiscard]] static QString startHostCommand(SshHostPlatform::Kind kind, const QString &runtimePath, bool restart);
    [[nodiscard]] static QString startHostCommand(SshHostPlatform::Kind kind, const QString &runtimePath, bool restart,
                                                  const QString &marker);
    [[nodiscard]] static QString startHostCommand(const QString &runtimePath, bool restart);
    [[nodiscard]] static QString killHostCommand(SshHostPlatform::Kind kind = SshHostPlatform::LinuxX64);
    [[nodiscard]] static QString leftoverCleanupCommand(SshHostPlatform::Kind kind, const QString &keep);
    [[nodiscard]] static QString leftoverCleanupCommand(const QString &keep);
    [[nodiscard]] static QString listDirectoriesCommand(SshHostPlatform::Kind kind, const QString &path);
    [[nodiscard]] static QString listDirectoriesCommand(const QString &path);
    // POSIX install steps: the owner-only root folder, whose absolute path
    // is printed as "ROOT <path>", and the rename of an upload into its
    // version folder (the upload is removed when that fails).
    [[nodiscard]] static QString uploadFolderCommand();
    [[nodiscard]] static QString posixInstallCommand(const QString &version, const QString &uploadPath,
                                                     const QString &fileName);
    // One run: the runtime arrives on the standard input (`size` bytes) at
    // `uploadPath`, then is placed and the host started under the start
    // lock. Every line after the marker's is the script's.
    [[nodiscard]] static QString posixInstallAndStartCommand(const QString &version, const QString &uploadPath,
                                                             const QString &fileName, qint64 size, bool restart,
                                                             const QString &marker);
    [[nodiscard]] static QString windowsVersionFolderCommand(const QString &version);
    [[nodiscard]] static QString windowsSubFolderCommand(const QString &version, const QString &subFolder);
    [[nodiscard]] static QString windowsInstalledPathCommand(const QString &version, const QString &fileName);

    // A POSIX script as one command every login shell runs alike (bash,
    // zsh, fish, csh): sh runs it, handed over in base64.
    [[nodiscard]] static QString posixCommand(const QString &script);
    // A fresh marker for the lines of one run.
    [[nodiscard]] static QString newMarker();
    // The output after the marker and its line end, found anywhere; empty
    // without it.
    [[nodiscard]] static QString afterMarker(const QString &text, const QString &marker);
    // The copy of a local host binary that is uploaded: without debug
    // sections, made once per binary (path, size and time) in the cache.
    // The binary itself when no copy can be made.
    [[nodiscard]] static QString uploadCopy(const QString &localBinary);

    // Quoting and paths.
    [[nodiscard]] static QString shellQuote(const QString &text);
    [[nodiscard]] static QString powershellQuote(const QString &text);
    // Windows: the runtime's place in its version folder, relative to the
    // remote home. POSIX: a fresh, unguessable name in the root folder,
    // relative to the remote home.
    [[nodiscard]] static QString remoteScpInstallPath(SshHostPlatform::Kind kind, const QString &version);
    // A fresh upload name inside the given (absolute) root folder.
    [[nodiscard]] static QString remoteUploadPath(const QString &root, const QString &version);
    [[nodiscard]] static QString remoteInstallDir(const QString &version);
    [[nodiscard]] static QString remoteBinaryPath(const QString &version);
    [[nodiscard]] static QString posixBinaryName();
    [[nodiscard]] static QString clientVersion();
    [[nodiscard]] static QString findHostBinary(SshHostPlatform::Kind kind);
    [[nodiscard]] static QString findLinuxHostBinary();
    [[nodiscard]] static bool isElfBinary(const QString &path);

    // Readers; never fail.
    [[nodiscard]] static SshHostBanner parseHostBanner(const QString &text);
    [[nodiscard]] static SshRunningProbe parseRunningProbe(const QString &text);
    // The readers of a marked run: only lines that begin with the marker.
    [[nodiscard]] static SshHostBanner parseMarkedBanner(const QString &text, const QString &marker);
    [[nodiscard]] static SshRunningProbe parseRunningProbe(const QString &text, const QString &marker);
    [[nodiscard]] static SshInstallProbe parseInstallProbe(const QString &text);
    [[nodiscard]] static SshRemoteDirList parseDirListing(const QString &text);
    // The absolute folder of a "ROOT <path>" line, empty when there is none.
    [[nodiscard]] static QString parseUploadFolder(const QString &text);

    // Runs over ssh and scp; each blocks until its last run ends.
    [[nodiscard]] static SshHostInstallResult prepare(const SshHostConfig &target, bool acceptNew,
                                                      const QString &identity, const Progress &progress,
                                                      bool restart);
    [[nodiscard]] static SshHostKillResult kill(const SshHostConfig &target, bool acceptNew,
                                                SshHostPlatform::Kind kind, const Progress &progress);
    [[nodiscard]] static SshHostKillResult kill(const SshHostConfig &target, bool acceptNew, const Progress &progress);
    [[nodiscard]] static SshRemoteDirList listDirectories(const SshHostConfig &target, const QString &path,
                                                          bool acceptNew, SshHostPlatform::Kind kind);
    [[nodiscard]] static SshRemoteDirList listDirectories(const SshHostConfig &target, const QString &path,
                                                          bool acceptNew);

    [[nodiscard]] static SshArgOptions sessionOptions(bool acceptNew);
    [[nodiscard]] static bool versionsMatch(const QString &a, const QString &b);
    [[nodiscard]] static bool shouldReuseRunningHost(const SshHostBanner &banner, const QString &clientVersion);
    [[nodiscard]] static QString redactSecrets(const QString &text);
};
