/*
 * Holds the Windows side of an update as pure text rules that touch neither files nor processes.
 * Asset names are scored and release notes searched while a release is chosen; the file name,
 * filter and pattern must agree on one naming scheme, so that a saved setup is found again. The
 * script and its command line belong together too: the order of the arguments in one is the order
 * the other reads.
 */
#include "core/update/windowsupdateform.h"

#include <QRegularExpression>

namespace WindowsUpdateForm {

int installerAssetScore(const QString &name)
{
    const QString lower = name.toLower();
    if (!lower.endsWith(QLatin1String(".exe")))
        return -1;
    const bool setup = lower.contains(QLatin1String("setup"));
    // A host runtime package is never the desktop setup.
    if (lower.contains(QLatin1String("host")) && !setup)
        return -1;
    // "VorlexSetup-1.4-win64-user.exe" scores 60, "vorlex-x64.exe" 40, "VorlexSetup.exe" 30 and
    // "vorlex.exe" 10.
    const bool windows = lower.contains(QLatin1String("win64")) || lower.contains(QLatin1String("x64"))
        || lower.contains(QLatin1String("windows"));
    const bool perUser = lower.contains(QLatin1String("user")) || setup;
    if (windows)
        return perUser ? 60 : 40;
    return perUser ? 30 : 10;
}

QString defaultInstallerFileName(const QString &version)
{
    return QStringLiteral("VorlexSetup-%1-win64-user.exe").arg(version);
}

QString extractReleaseSha256(const QString &body)
{
    static const QRegularExpression line(QStringLiteral("(?im)^\\s*sha256\\s*[:=]\\s*([a-fA-F0-9]{64})\\s*$"));
    const QRegularExpressionMatch match = line.match(body);
    return match.hasMatch() ? match.captured(1).toLower() : QString();
}

QString pendingInstallerFilter()
{
    return QStringLiteral("VorlexSetup-*-win64-user.exe");
}

QString pendingInstallerPattern()
{
    // Stricter than the wildcard filter: only digits and dots pass as the version, so "1.4.2" is
    // captured while "1.4-rc1" does not match.
    return QStringLiteral("^VorlexSetup-([0-9]+(?:\\.[0-9]+)*)-win64-user\\.exe$");
}

QByteArray applyScript()
{
    static const char *const lines[] = {
        "@echo off",
        "setlocal",
        "set \"APP_PID=%~1\"",
        "set \"SETUP=%~2\"",
        "set \"APP=%~3\"",
        "set \"LOG=%~4\"",
        "echo waiting pid %APP_PID%>>\"%LOG%\"",
        "powershell -NoProfile -ExecutionPolicy Bypass -Command \"try { Wait-Process -Id %APP_PID% -Timeout 90 } "
        "catch {}\"",
        "timeout /t 2 /nobreak >nul",
        "echo running setup>>\"%LOG%\"",
        "start /wait \"\" \"%SETUP%\" /VERYSILENT /NORESTART /FORCECLOSEAPPLICATIONS /CLOSEAPPLICATIONS "
        "/SUPPRESSMSGBOXES /mergetasks=!desktopicon,!quicklaunchicon",
        "echo setup_exit %ERRORLEVEL%>>\"%LOG%\"",
        "if exist \"%APP%\" (",
        "  start \"\" \"%APP%\"",
        "  echo launched>>\"%LOG%\"",
        ") else (",
        "  echo missing_app %APP%>>\"%LOG%\"",
        ")",
    };
    QByteArray script;
    for (const char *line : lines)
        script += QByteArray(line) + "\r\n";
    return script;
}

QString applyCommandLine(const QString &script, qint64 pid, const QString &setup, const QString &app,
                         const QString &log)
{
    // Backslashes on every build: the form is Windows' whatever runs it.
    const auto quoted = [](QString path) {
        return QLatin1Char('"') + path.replace(QLatin1Char('/'), QLatin1Char('\\')) + QLatin1Char('"');
    };
    // One arg() call with all five values fills the places in a single pass, so a "%2" inside a
    // path is not taken for a place.
    return QStringLiteral("/D /S /C \"%1 %2 %3 %4 %5\"")
        .arg(quoted(script), QString::number(pid), quoted(setup), quoted(app), quoted(log));
}

} // namespace WindowsUpdateForm
