#include "core/ssh/sshsession.h"

#include "core/app/standardstreams.h"
#include "core/ssh/sshhostinstall.h"

#include "core/git/gitservice.h"
#include "core/ssh/sshcredentialstore.h"
#include "core/ssh/sshhostplatform.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

namespace {

QString combinedOutput(const SshExecResult &result)
{
    return result.stderrText + QLatin1Char('\n') + result.stdoutText;
}

QString classifyText(const QString &output)
{
    const QString lower = output.toLower();
    const auto has = [&lower](const char *phrase) { return lower.contains(QLatin1String(phrase)); };
    if (has("remote host identification has changed"))
        return QStringLiteral("host_key_changed");
    if (has("host key verification failed") && has("someone could be eavesdropping"))
        return QStringLiteral("host_key_changed");
    if (has("host key verification failed"))
        return QStringLiteral("host_key_verification_failed");
    if (has("permission denied") || has("authentication failed") || has("too many authentication failures")
        || has("no matching host key type found"))
        return QStringLiteral("auth_failed");
    if (has("could not resolve hostname") || has("name or service not known"))
        return QStringLiteral("host_unresolved");
    if (has("connection refused") || has("connection timed out") || has("network is unreachable"))
        return QStringLiteral("connect_failed");
    return QStringLiteral("ssh_failed");
}

bool isBlankText(const QString &s)
{
    return s.trimmed().isEmpty();
}

// The checks every run makes before anything starts; false with the
// result filled when the target is refused.
bool targetAccepted(const SshHostConfig &config, SshExecResult *result)
{
    if (isBlankText(config.hostName) && isBlankText(config.alias)) {
        result->errorCode = QStringLiteral("invalid_target");
        result->message = QStringLiteral("SSH host is empty.");
        return false;
    }
    if (!SshCommand::isSafeTarget(config)) {
        result->errorCode = QStringLiteral("invalid_target");
        result->message = QStringLiteral("SSH user or host name is not allowed.");
        return false;
    }
    return true;
}

struct Run {
    bool started = false;
    bool finished = false;
    bool crashed = false;
    bool looksLikeUname = false;
};

// Starts the child and drains it until it ends or the limit is reached;
// on the limit, `judgeUname` is asked before the kill.
Run runChild(const QString &program, const QStringList &args, const SshHostConfig &config, int limitMs,
             bool judgeUname, SshExecResult *result, const QString &inputPath = {})
{
    Run run;
    QProcess process;
    SshCommand::configureHiddenProcess(&process);
    process.setProgram(program);
    process.setArguments(args);
    process.setProcessEnvironment(SshSession::sshAskpassEnvironment(config));
    process.setProcessChannelMode(QProcess::SeparateChannels);
    if (!inputPath.isEmpty())
        process.setStandardInputFile(inputPath);
    StandardStreams::openMissing();
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(5000))
        return run;
    run.started = true;
    if (inputPath.isEmpty())
        process.closeWriteChannel();

    QByteArray out;
    QByteArray err;
    QElapsedTimer timer;
    timer.start();
    while (true) {
        if (timer.elapsed() >= limitMs)
            break;
        if (process.waitForFinished(100) || process.state() == QProcess::NotRunning) {
            run.finished = true;
            break;
        }
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
    }
    out += process.readAllStandardOutput();
    err += process.readAllStandardError();
    result->stdoutText = QString::fromUtf8(out).trimmed();
    result->stderrText = QString::fromUtf8(err).trimmed();
    result->exitCode = process.exitCode();
    if (run.finished) {
        run.crashed = process.exitStatus() != QProcess::NormalExit;
    } else {
        if (judgeUname)
            run.looksLikeUname = SshSession::outputLooksLikeSuccessfulUname(result->stdoutText, result->stderrText);
        process.kill();
        process.waitForFinished(2000);
    }
    return run;
}

} // namespace

SshExecResult SshSession::exec(const SshHostConfig &config, const QString &command, const SshArgOptions &options,
                               int timeoutMs)
{
    return execWithInput(config, command, QString(), options, timeoutMs);
}

SshExecResult SshSession::execWithInput(const SshHostConfig &config, const QString &command, const QString &inputPath,
                                        const SshArgOptions &options, int timeoutMs)
{
    SshExecResult result;
    const QString ssh = SshCommand::findSshBinary();
    if (ssh.isEmpty()) {
        result.errorCode = QStringLiteral("ssh_missing");
        result.message = QStringLiteral("OpenSSH client (ssh) was not found.");
        return result;
    }
    if (!targetAccepted(config, &result))
        return result;
    const int limit = SshCommand::effectiveTimeoutMs(config, timeoutMs > 0 ? timeoutMs : 45000);
    const Run run = runChild(ssh, SshCommand::buildArgs(config, command, options), config, limit, inputPath.isEmpty(),
                             &result, inputPath);
    if (!run.started) {
        result.errorCode = QStringLiteral("ssh_missing");
        result.message = QStringLiteral("Unable to start OpenSSH client.");
        return result;
    }
    if (!run.finished) {
        if (run.looksLikeUname) {
            result.ok = true;
            result.exitCode = 0;
            result.output = result.stdoutText;
        } else {
            result.errorCode = QStringLiteral("timeout");
            result.message = QStringLiteral("SSH timed out.");
        }
        return result;
    }
    if (!run.crashed && result.exitCode == 0) {
        result.ok = true;
        result.output = result.stdoutText;
        return result;
    }
    result.errorCode = classifyError(combinedOutput(result), result.exitCode, false, run.crashed);
    if (result.errorCode == QLatin1String("host_key_changed"))
        result.message = QStringLiteral("Remote host identification has changed. The host key was not overwritten.");
    else if (result.errorCode == QLatin1String("auth_failed"))
        result.message = QStringLiteral("SSH authentication failed.");
    else if (result.errorCode == QLatin1String("host_unresolved"))
        result.message = QStringLiteral("Could not resolve SSH host.");
    else if (result.errorCode == QLatin1String("connect_failed"))
        result.message = QStringLiteral("Could not connect to SSH host.");
    else
        result.message = result.stderrText.isEmpty() ? QStringLiteral("SSH command failed.") : result.stderrText.left(400);
    return result;
}

SshExecResult SshSession::scp(const SshHostConfig &config, const QString &localPath, const QString &remotePath,
                              const SshArgOptions &options, int timeoutMs)
{
    SshExecResult result;
    const QString scp = SshCommand::findScpBinary();
    if (scp.isEmpty()) {
        result.errorCode = QStringLiteral("scp_missing");
        result.message = QStringLiteral("OpenSSH client (scp) was not found.");
        return result;
    }
    if (!targetAccepted(config, &result))
        return result;
    if (isBlankText(localPath) || isBlankText(remotePath)) {
        result.errorCode = QStringLiteral("invalid_path");
        result.message = QStringLiteral("scp source or destination is empty.");
        return result;
    }
    const int limit = SshCommand::effectiveTimeoutMs(config, timeoutMs > 0 ? timeoutMs : 180000);
    const Run run = runChild(scp, SshCommand::buildScpArgs(config, localPath, remotePath, options), config, limit,
                             false, &result);
    if (!run.started) {
        result.errorCode = QStringLiteral("scp_missing");
        result.message = QStringLiteral("Unable to start OpenSSH scp.");
        return result;
    }
    if (!run.finished) {
        result.errorCode = QStringLiteral("timeout");
        result.message = QStringLiteral("scp timed out.");
        return result;
    }
    if (!run.crashed && result.exitCode == 0) {
        result.ok = true;
        return result;
    }
    // scp's exit status does not tell its own failures from ssh's: the text does.
    result.errorCode = classifyError(combinedOutput(result), -1, false, run.crashed);
    if (result.errorCode == QLatin1String("ssh_failed"))
        result.errorCode = QStringLiteral("scp_failed");
    result.message = result.stderrText.isEmpty() ? QStringLiteral("scp failed.") : result.stderrText.left(400);
    return result;
}

SshExecResult SshSession::echoUname(const SshHostConfig &config, bool acceptNewHostKey, int timeoutMs)
{
    SshArgOptions options;
    options.useControlMaster = SshCommand::controlMasterSupported();
    options.strictHostKeyChecking = acceptNewHostKey ? QStringLiteral("accept-new") : QStringLiteral("yes");
    options.batchMode = false;
    // A POSIX login shell of any kind (fish and csh too) runs the probe in sh,
    // and what it prints before the probe (a greeting, a title) is cut off
    // at the run's marker. A Windows shell, where sh is unknown, is asked
    // the Windows way next.
    const QString marker = SshHostInstall::newMarker();
    SshExecResult posix = exec(config,
                               SshHostInstall::posixCommand(QStringLiteral("printf '%s\\n' ") + SshHostInstall::shellQuote(marker)
                                                            + QStringLiteral("; uname -a; printf '\\n__VORLEX_SHELL__:%s\\n' "
                                                                             "\"${SHELL:-sh}\"")),
                               options, timeoutMs);
    const QString said = SshHostInstall::afterMarker(posix.stdoutText, marker);
    if (posix.ok && !said.trimmed().isEmpty()) {
        posix.stdoutText = said;
        posix.output = said;
        return posix;
    }
    // A refused login, an unknown key or a timeout is the answer itself.
    if (!posix.ok && posix.errorCode != QLatin1String("ssh_failed"))
        return posix;
    return exec(config, SshHostPlatform::identityCommand(), options, timeoutMs);
}

QString SshSession::classifyError(const QString &output, int exitCode, bool timedOut, bool crashed)
{
    if (timedOut)
        return QStringLiteral("timeout");
    if (crashed)
        return QStringLiteral("ssh_crashed");
    // A remote "mv: ... Permission denied" is the command's failure, not a
    // refused login.
    if (exitCode >= 0 && exitCode != 255)
        return QStringLiteral("ssh_failed");
    return classifyText(output);
}

bool SshSession::outputLooksLikeSuccessfulUname(const QString &stdoutText, const QString &stderrText)
{
    if (isBlankText(stdoutText))
        return false;
    const QString code = classifyError(stderrText, -1, false, false);
    return code != QLatin1String("auth_failed") && code != QLatin1String("connect_failed")
        && code != QLatin1String("host_unresolved") && code != QLatin1String("host_key_changed")
        && code != QLatin1String("host_key_verification_failed");
}

QProcessEnvironment SshSession::sshAskpassEnvironment(const SshHostConfig &config)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SSH_ASKPASS"), shortNativePath(QCoreApplication::applicationFilePath()));
    env.insert(QStringLiteral("SSH_ASKPASS_REQUIRE"), QStringLiteral("force"));
    env.insert(QStringLiteral("VORLEX_SSH_ASKPASS"), QStringLiteral("1"));
    env.remove(QStringLiteral("VORLEX_GIT_ASKPASS"));
    const QString identity = SshCredentialStore::identityFor(config);
    if (!identity.isEmpty()) {
        env.insert(QStringLiteral("VORLEX_SSH_TARGET"), identity);
        const QString secret = SshCredentialStore::sessionSecret(identity);
        if (!secret.isEmpty())
            env.insert(QStringLiteral("VORLEX_SSH_SECRET"), secret);
    }
    const QString chain = SshCredentialStore::identityChain(config).join(QLatin1Char(';'));
    if (!chain.isEmpty())
        env.insert(QStringLiteral("VORLEX_SSH_CHAIN"), chain);
    if (env.value(QStringLiteral("DISPLAY")).isEmpty())
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral("localhost:0"));
    return env;
}
