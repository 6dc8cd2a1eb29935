/*
 * Turns a sandbox level into limits on a child process. On POSIX the child sets its own rlimits
 * through applyPosixChildLimits() before it runs the command; on Windows a job object carries
 * them, made before the start by createJob() or joined by a running process through
 * attachAfterStart(). The result's `ok` says whether the command may go on at that level, and
 * `message` tells what was applied or why it failed.
 */
#include "core/shell/shellsandbox.h"

#include <QRegularExpression>

#ifdef Q_OS_WIN
#include "core/hooks/shelljob_win.h"
#else
#include <sys/resource.h>
#endif

QString ShellSandbox::levelToString(ShellSandboxLevel level)
{
    switch (level) {
    case ShellSandboxLevel::Off:
        return QStringLiteral("off");
    case ShellSandboxLevel::Restricted:
        return QStringLiteral("restricted");
    // A value outside the enum, such as a stray stored integer, reads as soft.
    default:
        return QStringLiteral("soft");
    }
}

ShellSandboxLevel ShellSandbox::levelFromString(const QString &text)
{
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("off") || t == QLatin1String("0") || t == QLatin1String("none"))
        return ShellSandboxLevel::Off;
    if (t == QLatin1String("restricted") || t == QLatin1String("2") || t == QLatin1String("os")
        || t == QLatin1String("hard"))
        return ShellSandboxLevel::Restricted;
    // Unknown or empty text gives Soft, so a misspelt setting does not switch the limits off.
    return ShellSandboxLevel::Soft;
}

bool ShellSandbox::looksLikeNetworkCommand(const QString &command)
{
    // Compiled once and matched on the text alone, anywhere in it, quoted words included. The word
    // boundaries keep `prefetch` out; `git push` and `pip3 install` match, `git status` does not.
    // The string pieces join into one pattern and break inside groups, so their ends are not the
    // ends of alternatives.
    static const QRegularExpression network(
        QStringLiteral(R"(\b(curl|wget|Invoke-WebRequest|iwr|Invoke-RestMethod|ssh|scp|sftp|ftp|nc|ncat|telnet|nmap|)"
                       R"(ping|dig|nslookup|httpie|aria2c|axel|fetch|docker\s+pull|git\s+(clone|fetch|pull|push|)"
                       R"(ls-remote)|npm\s+(install|ci|publish|update)|pip(\d)?\s+install|cargo\s+(install|fetch|)"
                       R"(publish)|go\s+get|yarn\s+add|pnpm\s+(add|install))\b)"),
        QRegularExpression::CaseInsensitiveOption);
    return network.match(command).hasMatch();
}

void ShellSandbox::applyPosixChildLimits(ShellSandboxLevel level)
{
#ifdef Q_OS_WIN
    Q_UNUSED(level);
#else
    if (level == ShellSandboxLevel::Off)
        return;
    // Soft and hard limit are set together, so an unprivileged command cannot raise them again. A
    // refused call leaves the inherited limit in place and the start goes on. Address space is 1
    // GiB for Restricted and 2 GiB for Soft; the written file size (512 MiB), core dumps (none)
    // and 256 descriptors are the same for both. These count per process, not for the whole tree.
    const auto set = [](int resource, rlim_t value) {
        struct rlimit limit;
        limit.rlim_cur = value;
        limit.rlim_max = value;
        (void)::setrlimit(resource, &limit);
    };
    set(RLIMIT_AS, level == ShellSandboxLevel::Restricted ? rlim_t(1073741824) : rlim_t(2147483648));
    set(RLIMIT_FSIZE, rlim_t(536870912));
    set(RLIMIT_CORE, 0);
    set(RLIMIT_NOFILE, 256);
#endif
}

ShellSandboxAttachResult ShellSandbox::createJob(ShellSandboxLevel level)
{
    ShellSandboxAttachResult result;
    result.ok = true;
    if (level == ShellSandboxLevel::Off)
        return result;
#ifdef Q_OS_WIN
    ShellJobFailure failure = ShellJobFailure::None;
    result.jobHandle = createShellJob(shellJobLimits(int(level)), &failure);
    if (!result.jobHandle) {
        // Soft goes on without a job and Restricted does not, so callers must test `ok`: a null
        // handle alone does not mean failure.
        result.ok = level != ShellSandboxLevel::Restricted;
        result.message = QString::fromLatin1(shellJobFailureText(failure));
        return result;
    }
    result.message = level == ShellSandboxLevel::Restricted ? QStringLiteral("Restricted Windows Job attached")
                                                            : QStringLiteral("Soft Windows Job attached");
#else
    // Applies nothing here: the limits hold only if the child calls applyPosixChildLimits()
    // itself.
    result.message = QStringLiteral("POSIX sandbox applied via child rlimits");
#endif
    return result;
}

ShellSandboxAttachResult ShellSandbox::attachAfterStart(qint64 processId, ShellSandboxLevel level)
{
    ShellSandboxAttachResult result;
    result.ok = true;
    // Without a valid process id there is nothing to attach, which counts as success with no job
    // and no message.
    if (level == ShellSandboxLevel::Off || processId <= 0)
        return result;
#ifdef Q_OS_WIN
    // Processes the child started before this call stay outside the job, a gap that createJob()
    // does not have.
    const ShellJobAttach attach = attachShellJob(DWORD(processId), shellJobLimits(int(level)));
    if (!attach.job) {
        result.ok = level != ShellSandboxLevel::Restricted;
        result.message = QString::fromLatin1(shellJobFailureText(attach.failure));
        return result;
    }
    result.jobHandle = attach.job;
    result.message = level == ShellSandboxLevel::Restricted ? QStringLiteral("Restricted Windows Job attached")
                                                            : QStringLiteral("Soft Windows Job attached");
#else
    result.message = QStringLiteral("POSIX sandbox applied via child rlimits");
#endif
    return result;
}
