#pragma once

#include "core/ssh/sshhostconfig.h"

#include <QString>
#include <QStringList>

#include <functional>

class QProcess;

// What a program lookup sees: whether a file exists, and where a name is
// found on the search path (empty when it is not).
struct ProgramProbe {
    std::function<bool(const QString &)> fileExists;
    std::function<QString(const QString &)> findOnPath;

    // The running system's files and search path.
    [[nodiscard]] static ProgramProbe system();
};

// The rules of which system a lookup follows; the build's own by default.
enum class ProgramForm { Posix, Windows };

// The per-run choices an ssh child adds to its target.
struct SshArgOptions {
    bool useControlMaster = false;
    QString controlPath; // empty: defaultControlPath()
    QString strictHostKeyChecking = QStringLiteral("yes");
    bool batchMode = false;
    QString knownHostsFile;
};

// Where the OpenSSH client programs are and how their argument lists are
// written: the whole contract with ssh and scp. Static only; any thread.
class SshCommand final {
public:
    SshCommand() = delete;

    enum ForwardMode { Local = 0, Remote = 1, Dynamic = 2 };

    [[nodiscard]] static QString findSshBinary();
    [[nodiscard]] static QString findScpBinary();
    [[nodiscard]] static QString findSshKeygenBinary();
    // The same over a given probe and form: on Windows the OpenSSH of the
    // system first, then the search path, then Git for Windows' programs.
    [[nodiscard]] static QString findSshBinary(const ProgramProbe &probe, ProgramForm form);
    [[nodiscard]] static QString findScpBinary(const ProgramProbe &probe, ProgramForm form);
    [[nodiscard]] static QString findSshKeygenBinary(const ProgramProbe &probe, ProgramForm form);
    [[nodiscard]] static ProgramForm buildForm();
    [[nodiscard]] static bool controlMasterSupported();
    static void configureHiddenProcess(QProcess *process);

    // The sharing socket of a target, inside a folder only this user may
    // enter, named by controlKey; empty when that folder cannot be made or
    // is not safely ours, and then no connection is shared.
    [[nodiscard]] static QString defaultControlPath(const SshHostConfig &config);
    // A digest of what decides where a connection goes: the destination
    // named, host name, port, user, host key alias, proxy and jump hosts.
    [[nodiscard]] static QString controlKey(const SshHostConfig &config);
    // False when a user, alias or host name of the target or of a jump host
    // begins with "-" (ssh would read an option) or holds a control
    // character: such a target is never handed to ssh, scp or sshfs.
    [[nodiscard]] static bool isSafeTarget(const SshHostConfig &config);

    // What ssh itself makes of a typed target (`ssh -G`): resolvedBySsh is
    // false when ssh cannot tell (no ssh, an unsafe target, a failed run).
    [[nodiscard]] static SshHostConfig resolveWithSsh(const QString &target);
    // The same from the output of `ssh -G` for the typed parts.
    [[nodiscard]] static SshHostConfig fromSshG(const QString &output, const SshTargetParts &typed);

    [[nodiscard]] static QString destination(const SshHostConfig &config);
    [[nodiscard]] static int effectiveTimeoutMs(const SshHostConfig &config, int ms);
    [[nodiscard]] static QStringList buildArgs(const SshHostConfig &config, const QString &command,
                                               const SshArgOptions &options);
    [[nodiscard]] static QStringList buildForwardArgs(const SshHostConfig &config, ForwardMode mode,
                                                      quint16 localPort, quint16 remotePort,
                                                      const SshArgOptions &options);
    [[nodiscard]] static QStringList buildTunnelArgs(const SshHostConfig &config, quint16 localPort,
                                                     quint16 remotePort, const SshArgOptions &options);
    [[nodiscard]] static QStringList buildScpArgs(const SshHostConfig &config, const QString &localPath,
                                                  const QString &remotePath, const SshArgOptions &options);
    [[nodiscard]] static bool knownHostsContains(const QString &host, int port, const QString &knownHostsFile = {});
};
