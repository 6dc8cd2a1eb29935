#pragma once

#include "core/ssh/sshcommand.h"
#include "core/ssh/sshhostconfig.h"

#include <QMetaType>
#include <QProcessEnvironment>
#include <QString>

// The outcome of one ssh or scp run.
struct SshExecResult {
    bool ok = false;
    int exitCode = -1;
    QString stdoutText;
    QString stderrText;
    QString errorCode;
    QString message;
    QString output;
};

Q_DECLARE_METATYPE(SshExecResult)

// Runs one ssh or scp child to its end or its time limit and classifies the
// outcome. Static; each run blocks its caller (worker threads only), driven
// by waits, with no event loop needed.
class SshSession final {
public:
    SshSession() = delete;

    [[nodiscard]] static SshExecResult exec(const SshHostConfig &config, const QString &command,
                                            const SshArgOptions &options, int timeoutMs);
    // exec with the command's standard input read from a local file.
    [[nodiscard]] static SshExecResult execWithInput(const SshHostConfig &config, const QString &command,
                                                     const QString &inputPath, const SshArgOptions &options,
                                                     int timeoutMs);
    [[nodiscard]] static SshExecResult scp(const SshHostConfig &config, const QString &localPath,
                                           const QString &remotePath, const SshArgOptions &options, int timeoutMs);
    // The connection probe: the remote identity command.
    [[nodiscard]] static SshExecResult echoUname(const SshHostConfig &config, bool acceptNewHostKey, int timeoutMs);

    // exitCode is ssh's exit status: ssh exits 255 on its own failures, so any
    // other status is the remote command's and is "ssh_failed" whatever the
    // text says. -1 (scp, the time-limit check) lets the text decide.
    [[nodiscard]] static QString classifyError(const QString &output, int exitCode, bool timedOut, bool crashed);
    [[nodiscard]] static bool outputLooksLikeSuccessfulUname(const QString &stdoutText, const QString &stderrText);
    [[nodiscard]] static QProcessEnvironment sshAskpassEnvironment(const SshHostConfig &config);
};
