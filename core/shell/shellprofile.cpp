#include "core/shell/shellprofile.h"

#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>

namespace {

bool isExecutableFile(const QString &path)
{
    if (path.trimmed().isEmpty())
        return false;
    const QFileInfo info(path);
    return info.isSymLink() || (info.exists() && info.isFile());
}

QString searchPath(const QString &program)
{
    return QStandardPaths::findExecutable(program).trimmed();
}

QString shellEnvironmentValue()
{
    return qEnvironmentVariable("SHELL").trimmed();
}

ShellProfile makeProfile(ShellProfile::Kind kind, const QString &executable, const QString &hint)
{
    ShellProfile profile;
    profile.kind = kind;
    profile.executable = executable;
    profile.displayName = ShellProfile::displayNameFor(kind, executable);
    profile.hint = hint;
    return profile;
}

} // namespace

ShellProfile ShellProfile::current()
{
    return fromHint(QString());
}

ShellProfile ShellProfile::fromHint(const QString &givenHint)
{
    QString hint = givenHint.trimmed();
    if (hint.isEmpty())
        hint = shellEnvironmentValue();
    const auto resolve = [&hint](const QString &name) {
        if (isExecutableFile(hint) && hint.contains(name, Qt::CaseInsensitive))
            return hint;
        if (name == QLatin1String("bash")) {
            const QString gitBash = findGitBashExecutable();
            if (!gitBash.isEmpty())
                return gitBash;
        }
        return findPosixShellExecutable(name);
    };

    if (hint.contains(QLatin1String("zsh"), Qt::CaseInsensitive)) {
        const QString exe = resolve(QStringLiteral("zsh"));
        if (!exe.isEmpty())
            return makeProfile(Kind::Zsh, exe, hint);
    }
    if (hint.contains(QLatin1String("bash"), Qt::CaseInsensitive)) {
        const QString exe = resolve(QStringLiteral("bash"));
        if (!exe.isEmpty())
            return makeProfile(Kind::Bash, exe, hint);
    }
    if (hint.contains(QLatin1String("pwsh"), Qt::CaseInsensitive)
        || hint.contains(QLatin1String("powershell"), Qt::CaseInsensitive)) {
        const QString exe = isExecutableFile(hint) ? hint : findPowerShellExecutable();
        if (!exe.isEmpty())
            return makeProfile(Kind::PowerShell, exe, hint);
    }

    if (const QString zsh = findPosixShellExecutable(QStringLiteral("zsh")); !zsh.isEmpty())
        return makeProfile(Kind::Zsh, zsh, hint);
    QString bash = findGitBashExecutable();
    if (bash.isEmpty())
        bash = findPosixShellExecutable(QStringLiteral("bash"));
    if (!bash.isEmpty())
        return makeProfile(Kind::Bash, bash, hint);
    if (const QString pwsh = findPowerShellExecutable(); !pwsh.isEmpty())
        return makeProfile(Kind::PowerShell, pwsh, hint);

    if (!hint.isEmpty() && isExecutableFile(hint))
        return makeProfile(hint.contains(QLatin1String("sh"), Qt::CaseInsensitive) ? Kind::Sh : Kind::Custom, hint,
                           hint);
    QString sh = findPosixShellExecutable(QStringLiteral("sh"));
    if (sh.isEmpty())
        sh = QStringLiteral("/bin/sh");
    return makeProfile(Kind::Sh, sh, hint);
}

QString ShellProfile::displayNameFor(Kind kind, const QString &executable)
{
    const QString base = QFileInfo(executable).completeBaseName().toLower();
    if (base.contains(QLatin1String("pwsh")))
        return QStringLiteral("pwsh");
    switch (kind) {
    case Kind::PowerShell:
        return QStringLiteral("powershell");
    case Kind::Bash:
        return QStringLiteral("bash");
    case Kind::Zsh:
        return QStringLiteral("zsh");
    case Kind::Sh:
        return QStringLiteral("sh");
    case Kind::Cmd:
        return QStringLiteral("cmd");
    case Kind::Custom:
        break;
    }
    return base.isEmpty() ? QStringLiteral("sh") : base;
}

QString ShellProfile::findPosixShellExecutable(const QString &name)
{
    const QString found = searchPath(name);
    if (!found.isEmpty())
        return found;
    for (const char *pattern : {"/bin/%1", "/usr/bin/%1", "/usr/local/bin/%1"}) {
        const QString candidate = QString::fromLatin1(pattern).arg(name);
        if (isExecutableFile(candidate))
            return QDir::cleanPath(candidate);
    }
    return {};
}

QString ShellProfile::findPowerShellExecutable()
{
    const QString shell = qEnvironmentVariable("SHELL");
    if (shell.contains(QLatin1String("pwsh"), Qt::CaseInsensitive)
        || shell.contains(QLatin1String("powershell"), Qt::CaseInsensitive))
        return shell;
    QString found = searchPath(QStringLiteral("pwsh"));
    if (found.isEmpty())
        found = searchPath(QStringLiteral("powershell"));
    return found;
}

QString ShellProfile::findGitBashExecutable()
{
    return {};
}

QString ShellProfile::toGitBashPath(const QString &path)
{
    return path;
}

void ShellProfile::applyChildEnvironment(QProcessEnvironment *environment)
{
    if (!environment)
        return;
    environment->insert(QStringLiteral("TERM"), QStringLiteral("dumb"));
    environment->insert(QStringLiteral("NO_COLOR"), QStringLiteral("1"));
    environment->insert(QStringLiteral("FORCE_COLOR"), QStringLiteral("0"));
    environment->insert(QStringLiteral("_ZO_DOCTOR"), QStringLiteral("0"));
    if (!environment->contains(QStringLiteral("PYTHONUTF8")))
        environment->insert(QStringLiteral("PYTHONUTF8"), QStringLiteral("1"));
    if (!environment->contains(QStringLiteral("PYTHONIOENCODING")))
        environment->insert(QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8"));
}

bool ShellProfile::shouldPersistEnvVar(const QString &name)
{
    const QString n = name.trimmed().toUpper();
    if (n.isEmpty())
        return false;
    return n != QLatin1String("RIVODE_CONVERSATION_ID") && !n.startsWith(QLatin1String("RIVODE_AGENT_STORE"))
        && !n.contains(QLatin1String("RIVODE_SANDBOX")) && !n.startsWith(QLatin1String("VORLEX_SHELL_"))
        && n != QLatin1String("VORLEX_STATE_OUT");
}

// UTF-8 unless the bytes cannot be UTF-8 at all; stray continuation bytes are
// read in the local 8-bit code page.
QString ShellProfile::decodeOutput(const QByteArray &input)
{
    if (input.isEmpty())
        return {};
    QByteArray bytes = input;
    if (bytes.size() > 2 && bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    const QString text = QString::fromUtf8(bytes);
    if (text.toUtf8() == bytes)
        return text;
    for (const char c : std::as_const(bytes)) {
        if (quint8(c) > 0xC1)
            return text;
    }
    return QString::fromLocal8Bit(bytes);
}

QString ShellProfile::escapePowerShellSingleQuoted(const QString &text)
{
    QString out = text;
    return out.replace(QLatin1Char('\''), QLatin1String("''"));
}
