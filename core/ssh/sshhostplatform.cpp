#include "core/ssh/sshhostplatform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const QLatin1String kMarker("__VORLEX_SHELL__:");

// The agent host's name on POSIX machines; the host area, which owns it,
// sits above this one and cannot be included here.
const QLatin1String kPosixBinary("vorlex-host");

SshHostPlatform::Kind known(SshHostPlatform::Kind kind)
{
    return kind >= SshHostPlatform::LinuxX64 && kind <= SshHostPlatform::WindowsArm64 ? kind
                                                                                       : SshHostPlatform::Unknown;
}

QByteArray head(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(size);
}

bool isDecimalDigit(QChar c)
{
    return c.unicode() < 128 ? (c >= QLatin1Char('0') && c <= QLatin1Char('9')) : c.category() == QChar::Number_DecimalDigit;
}

} // namespace

QString SshHostPlatform::identityCommand()
{
    return QStringLiteral(
        "(uname -a 2>/dev/null && printf '\\n__VORLEX_SHELL__:%s\\n' \"${SHELL:-bash}\") || powershell -NoProfile "
        "-NonInteractive -ExecutionPolicy Bypass -Command \"Write-Output ('Windows_NT ' + "
        "[Environment]::OSVersion.VersionString + ' ' + $env:PROCESSOR_ARCHITECTURE); Write-Output "
        "('__VORLEX_SHELL__:powershell')\" || cmd /c \"echo Windows_NT %PROCESSOR_ARCHITECTURE% & ver & echo "
        "__VORLEX_SHELL__:cmd\"");
}

bool SshHostPlatform::isLinux(Kind kind)
{
    return known(kind) == LinuxX64 || known(kind) == LinuxArm64;
}

bool SshHostPlatform::isWindows(Kind kind)
{
    return known(kind) == WindowsX64 || known(kind) == WindowsArm64;
}

bool SshHostPlatform::isSupportedHostTarget(Kind kind)
{
    return known(kind) != Unknown && known(kind) != WindowsArm64;
}

QString SshHostPlatform::packageId(Kind kind)
{
    switch (known(kind)) {
    case LinuxX64: return QStringLiteral("linux-x64");
    case LinuxArm64: return QStringLiteral("linux-arm64");
    case WindowsX64: return QStringLiteral("windows-x64");
    case WindowsArm64: return QStringLiteral("windows-arm64");
    default: return {};
    }
}

QString SshHostPlatform::displayName(Kind kind)
{
    switch (known(kind)) {
    case LinuxX64: return QStringLiteral("Linux x64");
    case LinuxArm64: return QStringLiteral("Linux arm64");
    case WindowsX64: return QStringLiteral("Windows x64 (OpenSSH Server)");
    case WindowsArm64: return QStringLiteral("Windows arm64 (OpenSSH Server)");
    default: return QStringLiteral("unknown");
    }
}

QString SshHostPlatform::remoteBinaryFileName(Kind kind)
{
    return isWindows(kind) ? QStringLiteral("vorlex-host.exe") : QString(kPosixBinary);
}

SshHostPlatform::Kind SshHostPlatform::detect(const QString &text)
{
    const QString t = text.trimmed().toLower();
    if (t.isEmpty())
        return Unknown;
    const bool arm = t.contains(QLatin1String("aarch64")) || t.contains(QLatin1String("arm64"))
        || t.contains(QLatin1String("armv8"));
    if (t.contains(QLatin1String("linux"))) {
        if (arm)
            return LinuxArm64;
        if (t.contains(QLatin1String("x86_64")) || t.contains(QLatin1String("amd64")))
            return LinuxX64;
        return Unknown;
    }
    if (t.contains(QLatin1String("windows_nt")) || t.contains(QLatin1String("microsoft windows"))
        || t.contains(QLatin1String("windows")))
        return arm ? WindowsArm64 : WindowsX64;
    return Unknown;
}

QString SshHostPlatform::unameFromIdentity(const QString &text)
{
    const qsizetype at = text.indexOf(kMarker);
    return (at < 0 ? text : text.left(at)).trimmed();
}

QString SshHostPlatform::shellFromIdentity(const QString &text, Kind kind)
{
    QString shell;
    const qsizetype at = text.indexOf(kMarker);
    if (at >= 0) {
        shell = text.mid(at + kMarker.size()).trimmed();
        const qsizetype newline = shell.indexOf(QLatin1Char('\n'));
        if (newline >= 0)
            shell = shell.left(newline).trimmed();
    }
    return agentShellName(kind, shell);
}

QString SshHostPlatform::agentShellName(Kind kind, const QString &name)
{
    QString base = name.trimmed();
    base = base.mid(base.lastIndexOf(QLatin1Char('/')) + 1);
    base = base.mid(base.lastIndexOf(QLatin1Char('\\')) + 1);
    if (base.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        base.chop(4);
    const QString key = base.toLower();
    if (key.contains(QLatin1String("pwsh")))
        return QStringLiteral("pwsh");
    if (key.contains(QLatin1String("powershell")))
        return QStringLiteral("powershell");
    if (key.startsWith(QLatin1String("zsh")))
        return QStringLiteral("zsh");
    if (key.startsWith(QLatin1String("bash")))
        return QStringLiteral("bash");
    if (key == QLatin1String("sh") || key == QLatin1String("dash"))
        return QStringLiteral("sh");
    if (key == QLatin1String("cmd"))
        return QStringLiteral("cmd");
    if (isWindows(kind))
        return QStringLiteral("powershell");
    return base.isEmpty() ? QStringLiteral("bash") : base;
}

QString SshHostPlatform::agentOsVersion(Kind kind, const QString &text)
{
    const QString uname = unameFromIdentity(text);
    const QStringList pieces = uname.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (isLinux(kind)) {
        if (pieces.size() >= 3)
            return QStringLiteral("linux %1").arg(pieces.at(2));
        if (uname.isEmpty() || uname.contains(QLatin1Char(' ')))
            return QStringLiteral("linux");
        return QStringLiteral("linux %1").arg(uname);
    }
    if (isWindows(kind)) {
        for (const QString &piece : pieces) {
            if (piece.contains(QLatin1Char('.')) && isDecimalDigit(piece.at(0)))
                return QStringLiteral("win32 %1").arg(piece);
        }
        return QStringLiteral("win32");
    }
    return uname;
}

QString SshHostPlatform::powershellWrap(const QString &script)
{
    // PowerShell also ends a single-quoted string at the typographic quotes.
    QString quoted;
    quoted.reserve(script.size() + 16);
    for (const QChar c : script) {
        quoted += c;
        if (c == QLatin1Char('\'') || (c.unicode() >= 0x2018 && c.unicode() <= 0x201B))
            quoted += c;
    }
    return QStringLiteral("powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command '%1'").arg(quoted);
}

QStringList SshHostPlatform::binarySearchPaths(Kind kind)
{
    const QString id = packageId(kind);
    if (id.isEmpty())
        return {};
    const QDir folder(QCoreApplication::applicationDirPath());
    const QString name = remoteBinaryFileName(kind);
    QStringList paths{folder.filePath(QStringLiteral("host/") + id + QLatin1Char('/') + name),
                      folder.filePath(QStringLiteral("../host/") + id + QLatin1Char('/') + name),
                      folder.filePath(id + QLatin1Char('/') + name)};
    if (known(kind) == LinuxX64)
        paths << folder.filePath(name);
    return paths;
}

bool SshHostPlatform::isElfBinary(const QString &path)
{
    return head(path, 4) == QByteArray("\x7f" "ELF", 4);
}

bool SshHostPlatform::isElfMachine(const QString &path, quint16 machine)
{
    const QByteArray bytes = head(path, 20);
    if (bytes.size() < 20 || !bytes.startsWith(QByteArray("\x7f" "ELF", 4)))
        return false;
    const auto lo = quint8(bytes.at(18));
    const auto hi = quint8(bytes.at(19));
    quint16 value = 0;
    if (bytes.at(5) == 1)
        value = quint16(lo | (hi << 8));
    else if (bytes.at(5) == 2)
        value = quint16((lo << 8) | hi);
    else
        return false;
    return value == machine;
}

bool SshHostPlatform::isPeBinary(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray dos = file.read(64);
    if (dos.size() < 64 || dos.at(0) != 'M' || dos.at(1) != 'Z')
        return false;
    const quint32 offset = quint32(quint8(dos.at(60))) | (quint32(quint8(dos.at(61))) << 8)
        | (quint32(quint8(dos.at(62))) << 16) | (quint32(quint8(dos.at(63))) << 24);
    if (!file.seek(qint64(offset)))
        return false;
    return file.read(4) == QByteArray("PE\0\0", 4);
}

bool SshHostPlatform::binaryMatchesKind(const QString &path, Kind kind)
{
    switch (known(kind)) {
    case LinuxX64: return isElfMachine(path, 62);
    case LinuxArm64: return isElfMachine(path, 183);
    case WindowsX64:
    case WindowsArm64: return isPeBinary(path);
    default: return false;
    }
}

QString SshHostPlatform::findHostBinary(Kind kind)
{
    if (!isSupportedHostTarget(kind))
        return {};
    const char *own = known(kind) == LinuxX64 ? "VORLEX_HOST_LINUX_BINARY"
        : known(kind) == LinuxArm64           ? "VORLEX_HOST_LINUX_ARM64_BINARY"
                                              : "VORLEX_HOST_WINDOWS_BINARY";
    for (const char *variable : {own, "VORLEX_HOST_BINARY"}) {
        const QString value = qEnvironmentVariable(variable).trimmed();
        if (value.isEmpty())
            continue;
        const QFileInfo info(value);
        if (info.isFile() && binaryMatchesKind(info.absoluteFilePath(), kind))
            return info.absoluteFilePath();
    }
    for (const QString &path : binarySearchPaths(kind)) {
        const QFileInfo info(path);
        if (!info.isFile())
            continue;
        QString resolved = info.canonicalFilePath();
        if (resolved.isEmpty())
            resolved = info.absoluteFilePath();
        if (binaryMatchesKind(resolved, kind))
            return resolved;
    }
    return {};
}
