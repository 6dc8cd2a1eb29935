/*
 * Chooses the shell that runs commands and supplies the environment and text helpers that go with
 * it. A hint, or SHELL when none is given, names a family of shells that is tried first; fixed
 * fallbacks follow, so a profile always comes back with something to run. The Windows choice sees
 * the system through the WindowsProbe it is given, while elsewhere the real system is asked. No
 * result is kept between calls, so a changed environment or search path shows in the next profile.
 * The other helpers set up a child's environment, decode its output and quote text for PowerShell.
 */
#include "core/shell/shellprofile.h"

#include "core/app/filebackendpaths.h"

#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>

namespace {

// Judges by file type, not by the execute permission: a regular file passes, and so does a
// symbolic link, without a look at its target. A folder or a missing path fails.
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

#ifndef Q_OS_WIN
QString shellEnvironmentValue()
{
    return qEnvironmentVariable("SHELL").trimmed();
}
#endif

ShellProfile makeProfile(ShellProfile::Kind kind, const QString &executable, const QString &hint)
{
    ShellProfile profile;
    profile.kind = kind;
    profile.executable = executable;
    profile.displayName = ShellProfile::displayNameFor(kind, executable);
    profile.hint = hint;
    return profile;
}

// The Windows rules are plain string work, spelled out so that they hold the
// same wherever they run (Qt takes a backslash for a separator only in its
// Windows build).
QString windowsSlashes(QString path)
{
    return path.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

QString windowsBackslashes(QString path)
{
    return path.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

// An empty folder adds no slash, so the relative path stays relative. `C:\Windows` and
// `System32/x.exe` give `C:/Windows/System32/x.exe`.
QString windowsJoin(const QString &folder, const QString &relative)
{
    QString joined = windowsSlashes(folder);
    if (!joined.isEmpty() && !joined.endsWith(QLatin1Char('/')))
        joined += QLatin1Char('/');
    return joined + relative;
}

// `C:\Git\bin` gives `bin`, but `C:\Git\bin\` gives an empty string, so callers strip trailing
// separators first.
QString windowsLastComponent(const QString &path)
{
    return windowsSlashes(path).section(QLatin1Char('/'), -1);
}

// Looks at the text alone, not the disk: `C:\Program Files\Git\bin\bash.exe` passes,
// `/usr/bin/bash` does not.
bool looksLikeGitBashPath(const QString &path)
{
    const QString lower = path.toLower();
    return lower.contains(QLatin1String("git")) && lower.contains(QLatin1String("bash"))
        && (lower.endsWith(QLatin1String("bash.exe")) || lower.endsWith(QLatin1String("bash")));
}

// The search path wins over the fixed folders, which are tried in the order listed; empty when
// none has the shell.
QString posixShellWith(const QString &name, const ShellProfile::WindowsProbe &probe)
{
    const QString found = probe.findExecutable(name);
    if (!found.isEmpty())
        return found;
    for (const char *pattern : {"/bin/%1", "/usr/bin/%1", "/usr/local/bin/%1"}) {
        const QString candidate = QString::fromLatin1(pattern).arg(name);
        if (probe.isExecutable(candidate))
            return QDir::cleanPath(candidate);
    }
    return {};
}

ShellProfile::WindowsProbe systemProbe()
{
    ShellProfile::WindowsProbe probe;
    // Names are case-insensitive in Windows' own environment.
    probe.environment = [](const QString &name) { return QProcessEnvironment::systemEnvironment().value(name); };
    probe.isExecutable = isExecutableFile;
    probe.findExecutable = searchPath;
    return probe;
}

} // namespace

ShellProfile ShellProfile::current()
{
    return fromHint(QString());
}

ShellProfile ShellProfile::fromHint(const QString &givenHint)
{
#ifdef Q_OS_WIN
    return fromHintOnWindows(givenHint, systemProbe());
#else
    QString hint = givenHint.trimmed();
    if (hint.isEmpty())
        hint = shellEnvironmentValue();
    // A hint that is itself a file of the wanted shell is used as given, which keeps the user's
    // own build of it. A bare name such as `zsh`, when no such file exists, goes through the
    // search instead.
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

    // The family blocks fall through when their shell is not found, so a hint for a missing zsh
    // can still end in bash or PowerShell below.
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

    // No family named by the hint was found. The known shells are tried before the hint's own
    // executable, so a hint of `/bin/dash` is used only on a system with no zsh, bash or
    // PowerShell.
    if (const QString zsh = findPosixShellExecutable(QStringLiteral("zsh")); !zsh.isEmpty())
        return makeProfile(Kind::Zsh, zsh, hint);
    QString bash = findGitBashExecutable();
    if (bash.isEmpty())
        bash = findPosixShellExecutable(QStringLiteral("bash"));
    if (!bash.isEmpty())
        return makeProfile(Kind::Bash, bash, hint);
    if (const QString pwsh = findPowerShellExecutable(); !pwsh.isEmpty())
        return makeProfile(Kind::PowerShell, pwsh, hint);

    // The name decides the kind: `/bin/dash` contains `sh` and becomes Sh, a path without those
    // letters becomes Custom.
    if (!hint.isEmpty() && isExecutableFile(hint))
        return makeProfile(hint.contains(QLatin1String("sh"), Qt::CaseInsensitive) ? Kind::Sh : Kind::Custom, hint,
                           hint);
    QString sh = findPosixShellExecutable(QStringLiteral("sh"));
    // Taken without a test, so that the caller gets an executable even when the search finds none.
    if (sh.isEmpty())
        sh = QStringLiteral("/bin/sh");
    return makeProfile(Kind::Sh, sh, hint);
#endif
}

QString ShellProfile::displayNameFor(Kind kind, const QString &executable)
{
    const QString base = QFileInfo(executable).completeBaseName().toLower();
    // Comes before the kind, because Kind::PowerShell covers both programs: `pwsh.exe` shows as
    // `pwsh`, `powershell.exe` as `powershell`.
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
    // Reached for Custom: the file name in lower case without its last suffix, so `/opt/Foo.exe`
    // shows as `foo`.
    return base.isEmpty() ? QStringLiteral("sh") : base;
}

QString ShellProfile::findPosixShellExecutable(const QString &name)
{
    return posixShellWith(name, systemProbe());
}

QString ShellProfile::findPowerShellExecutable()
{
#ifdef Q_OS_WIN
    return findPowerShellOnWindows(systemProbe());
#else
    // A SHELL that names PowerShell goes before the search path and is returned as it stands, with
    // no test that the file exists.
    const QString shell = qEnvironmentVariable("SHELL");
    if (shell.contains(QLatin1String("pwsh"), Qt::CaseInsensitive)
        || shell.contains(QLatin1String("powershell"), Qt::CaseInsensitive))
        return shell;
    QString found = searchPath(QStringLiteral("pwsh"));
    if (found.isEmpty())
        found = searchPath(QStringLiteral("powershell"));
    return found;
#endif
}

QString ShellProfile::findGitBashExecutable()
{
#ifdef Q_OS_WIN
    return findGitBashOnWindows(systemProbe());
#else
    return {};
#endif
}

QString ShellProfile::toGitBashPath(const QString &path)
{
#ifdef Q_OS_WIN
    return windowsPathForGitBash(path);
#else
    return path;
#endif
}

QString ShellProfile::findPowerShellOnWindows(const WindowsProbe &probe)
{
    if (const QString pwsh = probe.findExecutable(QStringLiteral("pwsh")); !pwsh.isEmpty())
        return pwsh;
    // The lookup may answer with the bare name it was given.
    const QString found = probe.findExecutable(QStringLiteral("powershell"));
    // A bare name says nothing about where the program is, so the built-in location is tried
    // before settling for it.
    if (!found.isEmpty() && found.compare(QLatin1String("powershell"), Qt::CaseInsensitive) != 0)
        return found;
    QString systemRoot = probe.environment(QStringLiteral("SYSTEMROOT")).trimmed();
    if (systemRoot.isEmpty())
        systemRoot = QStringLiteral("C:/Windows");
    const QString builtIn = windowsJoin(systemRoot, QStringLiteral("System32/WindowsPowerShell/v1.0/powershell.exe"));
    if (probe.isExecutable(builtIn))
        return windowsBackslashes(builtIn);
    // Either empty or the bare name, which leaves the lookup to whoever starts the process.
    return found;
}

QString ShellProfile::findGitBashOnWindows(const WindowsProbe &probe)
{
    const QString msystem = probe.environment(QStringLiteral("MSYSTEM")).trimmed();
    QString exePath = probe.environment(QStringLiteral("EXEPATH")).trimmed();
    // Both variables must be set; EXEPATH alone is not taken as a sign of Git Bash.
    if (!msystem.isEmpty() && !exePath.isEmpty()) {
        // Without this the last component of `C:\Git\bin\` would be empty, and the path would be
        // taken for an install root, giving `bin/bin/bash.exe`.
        while (exePath.endsWith(QLatin1Char('\\')) || exePath.endsWith(QLatin1Char('/')))
            exePath.chop(1);
        // EXEPATH may name the bash itself, its `bin` folder or the folder above: `C:\Git\bin`
        // gives `C:/Git/bin/bash.exe`, and so does `C:\Git`.
        const QString last = windowsLastComponent(exePath).toLower();
        QString candidate;
        if (last == QLatin1String("bash.exe"))
            candidate = exePath;
        else if (last == QLatin1String("bin"))
            candidate = windowsJoin(exePath, QStringLiteral("bash.exe"));
        else
            candidate = windowsJoin(exePath, QStringLiteral("bin/bash.exe"));
        if (probe.isExecutable(candidate))
            return candidate;
    }
    // The bash of the Windows system folder is WSL's, not Git's.
    const QString onPath = probe.findExecutable(QStringLiteral("bash"));
    if (onPath.contains(QLatin1String("git"), Qt::CaseInsensitive)
        && onPath.contains(QLatin1String("bash"), Qt::CaseInsensitive))
        return onPath;
    for (const char *fixed : {"C:/Program Files/Git/bin/bash.exe", "C:/Program Files (x86)/Git/bin/bash.exe"}) {
        const QString candidate = QString::fromLatin1(fixed);
        if (probe.isExecutable(candidate))
            return QDir::cleanPath(candidate);
    }
    return {};
}

ShellProfile ShellProfile::fromHintOnWindows(const QString &givenHint, const WindowsProbe &probe)
{
    const QString given = givenHint.trimmed();
    // An explicit hint beats SHELL, and also keeps the Git Bash window rule below from replacing
    // it.
    QString hint = given.isEmpty() ? probe.environment(QStringLiteral("SHELL")).trimmed() : given;
    const bool msys = !probe.environment(QStringLiteral("MSYSTEM")).trimmed().isEmpty();
    const QString gitBash = findGitBashOnWindows(probe);
    // Started from a Git Bash window: that bash, whatever SHELL says.
    if (given.isEmpty() && msys && !gitBash.isEmpty())
        hint = gitBash;
    // Also true for a hint that merely reads like a Git Bash path while no such bash was found;
    // the bash branches then fall back to the wider search.
    const bool gitBashKnown = !gitBash.isEmpty() || looksLikeGitBashPath(hint);
    const auto has = [&hint](const char *word) { return hint.contains(QLatin1String(word), Qt::CaseInsensitive); };
    // Must follow the last change to `hint`, since the branches below use this answer for the
    // final value.
    const bool hintRuns = probe.isExecutable(hint);

    if (has("zsh")) {
        const QString exe = hintRuns ? hint : posixShellWith(QStringLiteral("zsh"), probe);
        if (!exe.isEmpty())
            return makeProfile(Kind::Zsh, exe, hint);
    }
    // A bash hint without Git for Windows would be WSL's bash or a POSIX
    // path that means nothing here.
    if (has("bash") && gitBashKnown) {
        // A bare `bash` that is no file of its own resolves to the Git Bash found above.
        QString exe = hintRuns ? hint : gitBash;
        if (exe.isEmpty())
            exe = posixShellWith(QStringLiteral("bash"), probe);
        if (!exe.isEmpty())
            return makeProfile(Kind::Bash, exe, hint);
    }
    if (has("pwsh") || has("powershell")) {
        const QString exe = hintRuns ? hint : findPowerShellOnWindows(probe);
        if (!exe.isEmpty())
            return makeProfile(Kind::PowerShell, exe, hint);
    }

    // The hint led nowhere. Inside an MSYS session bash goes before PowerShell; outside one the
    // order is reversed, and Git Bash is used when there is no PowerShell.
    if (!gitBash.isEmpty() && msys)
        return makeProfile(Kind::Bash, gitBash, hint);
    if (const QString powerShell = findPowerShellOnWindows(probe); !powerShell.isEmpty())
        return makeProfile(Kind::PowerShell, powerShell, hint);
    if (!gitBash.isEmpty())
        return makeProfile(Kind::Bash, gitBash, hint);
    if (const QString zsh = posixShellWith(QStringLiteral("zsh"), probe); !zsh.isEmpty())
        return makeProfile(Kind::Zsh, zsh, hint);
    if (gitBashKnown) {
        if (const QString bash = posixShellWith(QStringLiteral("bash"), probe); !bash.isEmpty())
            return makeProfile(Kind::Bash, bash, hint);
    }
    if (!hint.isEmpty() && hintRuns)
        return makeProfile(has("sh") ? Kind::Sh : Kind::Custom, hint, hint);
    // The last resort replaces the hint as well: the profile carries the command interpreter's
    // path in both fields, not the hint that failed.
    QString comSpec = probe.environment(QStringLiteral("ComSpec")).trimmed();
    if (comSpec.isEmpty())
        comSpec = QStringLiteral("cmd.exe");
    return makeProfile(Kind::Cmd, comSpec, comSpec);
}

QString ShellProfile::windowsPathForGitBash(const QString &path)
{
    const QString native = windowsBackslashes(windowsCleanPath(path));
    // A drive path needs a letter, a colon and a separator. `D:\work` becomes `/` + `d` + `/work`,
    // as mid(2) keeps the separator; a bare `D:` has too few characters and changes only its
    // slashes.
    if (native.size() > 2 && native.at(1) == QLatin1Char(':') && native.at(2) == QLatin1Char('\\'))
        return QLatin1Char('/') + native.at(0).toLower() + windowsSlashes(native.mid(2));
    return windowsSlashes(native);
}

void ShellProfile::applyChildEnvironment(QProcessEnvironment *environment)
{
    if (!environment)
        return;
    // These four overwrite what the user set, since captured output should carry no colour codes.
    // The two Python settings below are defaults and give way to existing values.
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
    // Upper case makes the test ignore case, so the names compared below must be written in
    // capitals. An empty name is refused.
    const QString n = name.trimmed().toUpper();
    if (n.isEmpty())
        return false;
    return n != QLatin1String("RIVODE_CONVERSATION_ID") && !n.startsWith(QLatin1String("RIVODE_AGENT_STORE"))
        && !n.contains(QLatin1String("RIVODE_SANDBOX")) && !n.startsWith(QLatin1String("VORLEX_SHELL_"))
        && n != QLatin1String("VORLEX_STATE_OUT");
}

// UTF-8 unless the bytes cannot be UTF-8 at all; stray continuation bytes are
// read in the local 8-bit code page.
QString ShellProfile::decodeOutput(const QByteArray &input, bool streamStart)
{
    if (input.isEmpty())
        return {};
    // Most output is ASCII, which reads the same in every one of the ways
    // below: one pass instead of a decode and a re-encode to check it.
    if (QtPrivate::isAscii(QLatin1StringView(input)))
        return QString::fromLatin1(input);
    QByteArray bytes = input;
    // A mark past the start is shielded by a leading space, which keeps fromUtf8() from seeing it
    // first; mid(1) then takes the space away again.
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        // fromUtf8() drops a leading mark too; past the stream's start it is
        // a character of the text.
        if (!streamStart)
            return QString::fromUtf8(" " + bytes).mid(1);
        // Removed by hand so that the tests below see the text alone: the mark's 0xEF would
        // otherwise count as a UTF-8 lead byte.
        bytes.remove(0, 3);
    }
    const QString text = QString::fromUtf8(bytes);
    // Invalid bytes decode to U+FFFD, which encodes back to other bytes, so an equal round trip
    // proves valid UTF-8.
    if (text.toUtf8() == bytes)
        return text;
    // Bytes above 0xC1 can be lead bytes, so one of them keeps the UTF-8 reading, replacement
    // characters included, as with a sequence cut off at the end. `a\x93b` has none, as 0x93 can
    // only continue a sequence, and goes to the local code page.
    for (const char c : std::as_const(bytes)) {
        if (quint8(c) > 0xC1)
            return text;
    }
    return QString::fromLocal8Bit(bytes);
}

// Doubles each quote, so `it's` becomes `it''s`; the caller adds the surrounding quotes.
QString ShellProfile::escapePowerShellSingleQuoted(const QString &text)
{
    QString out = text;
    return out.replace(QLatin1Char('\''), QLatin1String("''"));
}
