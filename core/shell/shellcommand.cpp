#include "core/shell/shellcommand.h"

#include "core/app/ownerfolder.h"
#include "core/hooks/hookcommand_win.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QUuid>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <utility>

namespace {

const QString kStateOut = QStringLiteral("VORLEX_STATE_OUT");
const QString kStateIn = QStringLiteral("VORLEX_STATE_IN");
const QString kShellRestore = QStringLiteral("VORLEX_SHELL_RESTORE");
// The wrapper's last line in the state file: without it the file was cut
// short (a full file system), and its exports are not the shell's.
const QLatin1String kStateEnd("# vorlex-state-end\n");

#ifndef Q_OS_WIN
enum class Place { Alone, Guarded, Unsafe, Unusable };

// Whether a command's state (its cwd and exported environment) may go in the
// folder: straight in when it is ours alone (the runtime folder's own rule);
// in a folder of ours alone inside it when nobody else may rename or replace
// what we create there (written only by its owner, root or us, or shared
// with the sticky bit); not at all otherwise.
Place placeOf(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(native.constData(), W_OK) != 0)
        return Place::Unusable;
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
        return Place::Alone;
    if ((st.st_uid == 0 || st.st_uid == ::geteuid()) && ((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0))
        return Place::Guarded;
    return Place::Unsafe;
}

// The folder the state files go in under `path`, or empty when none may.
// `unusable` tells a folder nothing can be created in from an unsafe one.
QString stateFolderIn(const QString &path, bool aloneOnly, bool *unusable = nullptr)
{
    const QString cleaned = QDir::cleanPath(path);
    const Place place = placeOf(cleaned);
    if (unusable)
        *unusable = place == Place::Unusable;
    if (place == Place::Alone)
        return cleaned;
    if (place != Place::Guarded || aloneOnly)
        return QString();
    const QString own = cleaned + QStringLiteral("/vorlex-shell-%1").arg(::geteuid());
    return makePrivateFolderInShared(own) ? own : QString();
}
#endif

QString tempName(const QString &folder, const char *prefix, const char *suffix)
{
    return folder + QLatin1Char('/') + QLatin1String(prefix)
        + QUuid::createUuid().toString(QUuid::WithoutBraces) + QLatin1String(suffix);
}

// Where the export entry that starts at `from` ends, past its line feed: a
// line feed inside quotes (or after a backslash) belongs to the value.
// `closed` is false when the text ends inside quotes.
qsizetype exportEntryEnd(QStringView text, qsizetype from, bool *closed)
{
    // AnsiC: inside $'...', where a backslash escapes the next character.
    enum { Plain, Single, Double, AnsiC } state = Plain;
    bool dollar = false;
    for (qsizetype i = from; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const bool wasDollar = std::exchange(dollar, false);
        switch (state) {
        case Plain:
            if (c == QLatin1Char('\\'))
                ++i;
            else if (c == QLatin1Char('\n')) {
                *closed = true;
                return i + 1;
            } else if (c == QLatin1Char('\''))
                state = wasDollar ? AnsiC : Single;
            else if (c == QLatin1Char('"'))
                state = Double;
            else
                dollar = c == QLatin1Char('$');
            break;
        case Single:
            if (c == QLatin1Char('\''))
                state = Plain;
            break;
        case Double:
        case AnsiC:
            if (c == QLatin1Char('\\'))
                ++i;
            else if (c == QLatin1Char(state == Double ? '"' : '\''))
                state = Plain;
            break;
        }
    }
    *closed = state == Plain;
    return text.size();
}

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Truncates or creates the file owner-only; a short write still counts.
bool writeUtf8File(const QString &path, const QString &text, bool byteOrderMark)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, kOwnerOnly))
        return false;
    file.setPermissions(kOwnerOnly);
    if (byteOrderMark)
        file.write("\xEF\xBB\xBF");
    file.write(text.toUtf8());
    file.close();
    return true;
}

const char *const kPowerShellPreamble =
    "[Console]::InputEncoding = New-Object System.Text.UTF8Encoding $false\n"
    "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false\n"
    "$OutputEncoding = [Console]::OutputEncoding\n"
    "if (-not $env:PYTHONUTF8) { $env:PYTHONUTF8 = '1' }\n"
    "if (-not $env:PYTHONIOENCODING) { $env:PYTHONIOENCODING = 'utf-8' }\n"
    "Set-Location -LiteralPath '";

const char *const kPowerShellPostamble =
    "$COMMAND_EXIT_CODE = $LASTEXITCODE\n"
    "if ($null -eq $COMMAND_EXIT_CODE) {\n"
    "    if ($?) { $COMMAND_EXIT_CODE = 0 } else { $COMMAND_EXIT_CODE = 1 }\n"
    "}\n"
    "\n"
    "function Dump-VorlexShellState {\n"
    "    param([string]$OutputFile)\n"
    "    if (Test-Path -LiteralPath $OutputFile) { Remove-Item -LiteralPath $OutputFile -Force }\n"
    "    New-Item -Path $OutputFile -ItemType File -Force | Out-Null\n"
    "    Add-Content -LiteralPath $OutputFile -Value $PWD.Path -Encoding UTF8\n"
    "    function ShouldPersistEnvVar([string]$Name) {\n"
    "        if ($Name -eq 'RIVODE_CONVERSATION_ID') { return $false }\n"
    "        if ($Name -like 'RIVODE_AGENT_STORE*') { return $false }\n"
    "        if ($Name -like '*RIVODE_SANDBOX*') { return $false }\n"
    "        if ($Name -like 'VORLEX_SHELL_*') { return $false }\n"
    "        if ($Name -eq 'VORLEX_STATE_OUT') { return $false }\n"
    "        return $true\n"
    "    }\n"
    "    Get-ChildItem Env: | Sort-Object Name | ForEach-Object {\n"
    "        if (-not (ShouldPersistEnvVar -Name $_.Name)) { return }\n"
    "        $encoded = [Convert]::ToBase64String([Text.Encoding]::UTF8.GetBytes([string]$_.Value))\n"
    "        $line = 'Set-Item -LiteralPath ''Env:{0}'' -Value "
    "([Text.Encoding]::UTF8.GetString([Convert]::FromBase64String(''{1}'')))' -f $_.Name, $encoded\n"
    "        Add-Content -LiteralPath $OutputFile -Value $line -Encoding UTF8\n"
    "    }\n"
    "    Get-Alias | Sort-Object Name | ForEach-Object {\n"
    "        if ($_.Options -band [System.Management.Automation.ScopedItemOptions]::ReadOnly) { return }\n"
    "        if ($_.Options -band [System.Management.Automation.ScopedItemOptions]::Constant) { return }\n"
    "        if ($_.Options -band [System.Management.Automation.ScopedItemOptions]::AllScope) { return }\n"
    "        $definition = [string]$_.Definition\n"
    "        if ($definition.Contains([char]34) -or $definition.Contains([char]10) -or "
    "$definition.Contains([char]13)) { return }\n"
    "        $line = 'Set-Alias -Name \"{0}\" -Value \"{1}\"' -f $_.Name, $definition\n"
    "        Add-Content -LiteralPath $OutputFile -Value $line -Encoding UTF8\n"
    "    }\n"
    "}\n"
    "Dump-VorlexShellState -OutputFile '";

} // namespace

QString ShellCommand::tempFolder()
{
    // A named folder that does not exist comes back empty, which would put
    // the files at the root.
    const QString named = qEnvironmentVariableIsEmpty("TMPDIR") ? QString() : QDir::tempPath();
#ifdef Q_OS_WIN
    return named.isEmpty() ? QDir::tempPath() : named;
#else
    if (!named.isEmpty()) {
        // One nothing can be made in stays the choice: its files fail, and the
        // snapshot then goes inline as with any unwritable temp folder.
        bool unusable = false;
        if (QString folder = stateFolderIn(named, false, &unusable); !folder.isEmpty())
            return folder;
        if (unusable)
            return named;
    }
    // In memory: on a disk file system, creating, writing and unlinking a
    // state file cost a few tenths of a millisecond per command.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) {
        if (QString folder = stateFolderIn(runtime, true); !folder.isEmpty())
            return folder;
    }
#ifdef Q_OS_LINUX
    if (QString folder = stateFolderIn(QStringLiteral("/dev/shm"), false); !folder.isEmpty())
        return folder;
#endif
    if (QString folder = stateFolderIn(QStringLiteral("/tmp"), false); !folder.isEmpty())
        return folder;
    return QDir::tempPath();
#endif
}

QString ShellCommand::posixWrapper(bool portable)
{
    QString text = QStringLiteral(
        "set +x\n"
        "if [ -n \"${VORLEX_STATE_IN-}\" ] && [ -f \"${VORLEX_STATE_IN}\" ]; then\n"
        "  builtin . \"${VORLEX_STATE_IN}\" 2>/dev/null || true\n"
        "elif [ -n \"${VORLEX_SHELL_RESTORE-}\" ]; then\n"
        "  builtin eval -- \"$VORLEX_SHELL_RESTORE\" 2>/dev/null || true\n"
        "fi\n"
        "builtin eval \"$1\"\n"
        "COMMAND_EXIT_CODE=$?\n"
        // The group's stderr is already /dev/null: a redirection of each
        // command in it would only cost the shell more opens at every run.
        // It is the outer group's, so a state file that cannot be made is no
        // message in the command's output (zsh reports a failed redirection
        // to the stderr the group had before its own redirections). The file
        // exists already: ">|" writes it under a command's `set -C` too.
        "{ {\n"
        "  pwd -P || pwd\n"
        "  export -p || typeset -xp\n"
        "  builtin echo '# vorlex-state-end'\n"
        "} >| \"${VORLEX_STATE_OUT}\"; } 2>/dev/null || true\n"
        "builtin exit $COMMAND_EXIT_CODE\n");
    if (portable) {
        // `command` passes over a function the command named echo.
        text.replace(QLatin1String("builtin echo "), QLatin1String("command echo "));
        text.replace(QLatin1String("builtin eval -- "), QLatin1String("eval "));
        text.replace(QLatin1String("builtin "), QString());
    }
    return text;
}

QString ShellCommand::powerShellScript(const QString &command, const QString &workingDirectory,
                                       const QString &stateOutPath, const QString &restoreSnapshot)
{
    QString script;
    if (!restoreSnapshot.trimmed().isEmpty()) {
        script += restoreSnapshot;
        if (!restoreSnapshot.endsWith(QLatin1Char('\n')))
            script += QLatin1Char('\n');
        script += QLatin1Char('\n');
    }
    script += QLatin1String(kPowerShellPreamble);
    script += ShellProfile::escapePowerShellSingleQuoted(workingDirectory) + QLatin1String("'\n\n");
    script += command;
    if (!command.endsWith(QLatin1Char('\n')))
        script += QLatin1Char('\n');
    script += QLatin1String(kPowerShellPostamble);
    script += ShellProfile::escapePowerShellSingleQuoted(stateOutPath) + QLatin1String("'\nexit $COMMAND_EXIT_CODE\n");
    return script;
}

ShellSpawnPlan ShellCommand::build(const ShellProfile &profile, const QString &command,
                                   const QString &workingDirectory, const QProcessEnvironment &environment,
                                   const QString &restoreSnapshot)
{
    ShellSpawnPlan plan;
    plan.workingDirectory = workingDirectory.trimmed().isEmpty() ? QDir::currentPath() : workingDirectory;
    plan.environment = environment;
    ShellProfile::applyChildEnvironment(&plan.environment);
    // The wrapper evaluates these; only this plan may set them, never the
    // caller's environment or the one this program inherited.
    plan.environment.remove(kStateIn);
    plan.environment.remove(kShellRestore);
    plan.environment.remove(kStateOut);
    // A name holding "=" or a NUL would reach the child as another variable
    // (the text after the first "=" becoming its value), one of those above
    // among them.
    for (const QString &name : plan.environment.keys()) {
        if (name.contains(QLatin1Char('=')) || name.contains(QChar()))
            plan.environment.remove(name);
    }
    if (command.trimmed().isEmpty()) {
        plan.error = QStringLiteral("command is required");
        return plan;
    }
    if (profile.executable.trimmed().isEmpty()) {
        plan.error = QStringLiteral("No shell executable found");
        return plan;
    }
    // Chosen once for the plan's files: each choice looks at the folders.
    const QString folder = tempFolder();
    plan.stateOutPath = tempName(folder, "vorlex-shell-state-", ".txt");
    plan.program = profile.executable;

    const auto createStateOut = [&plan] {
        QFile file(plan.stateOutPath);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate, kOwnerOnly))
            file.setPermissions(kOwnerOnly);
    };

    switch (profile.kind) {
    case ShellProfile::Kind::PowerShell: {
        plan.scriptPath = tempName(folder, "ps-script-", ".ps1");
        const QString script = powerShellScript(command, plan.workingDirectory, plan.stateOutPath, restoreSnapshot);
        if (!writeUtf8File(plan.scriptPath, script, true)) {
            plan.error = QStringLiteral("Failed to write PowerShell wrapper script");
            return plan;
        }
        plan.arguments = {QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                          QStringLiteral("-NonInteractive"), QStringLiteral("-File"), plan.scriptPath};
        createStateOut();
        plan.ok = true;
        return plan;
    }
    case ShellProfile::Kind::Cmd:
        // The line a hook gets: cmd reads the command exactly as written.
        plan.nativeArguments = QString::fromStdWString(hookCmdArguments(command.toStdWString()));
        plan.ok = true;
        return plan;
    case ShellProfile::Kind::Custom:
        plan.arguments = {QStringLiteral("-c"), command};
        plan.ok = true;
        return plan;
    case ShellProfile::Kind::Bash:
    case ShellProfile::Kind::Zsh:
    case ShellProfile::Kind::Sh:
        break;
    }

    plan.environment.insert(kStateOut, plan.stateOutPath);
    if (!restoreSnapshot.trimmed().isEmpty()) {
        plan.stateInPath = tempName(folder, "vorlex-shell-state-in-", ".txt");
        if (writeUtf8File(plan.stateInPath, restoreSnapshot, false))
            plan.environment.insert(kStateIn, plan.stateInPath);
        else
            plan.environment.insert(kShellRestore, restoreSnapshot);
    }
    if (profile.kind == ShellProfile::Kind::Bash)
        plan.arguments = {QStringLiteral("-O"), QStringLiteral("extglob"), QStringLiteral("-c"), posixWrapper(),
                          QStringLiteral("--"), command};
    else if (profile.kind == ShellProfile::Kind::Zsh)
        plan.arguments = {QStringLiteral("-c"), posixWrapper(), QStringLiteral("--"), command};
    else
        plan.arguments = {QStringLiteral("-c"), posixWrapper(true), QStringLiteral("vorlex-shell"), command};
    plan.posixExports = true;
    createStateOut();
    plan.ok = true;
    return plan;
}

ShellCapturedState ShellCommand::readStateFile(const QString &path, bool posixExports)
{
    ShellCapturedState state;
    if (path.isEmpty())
        return state;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return state;
    const QString text = ShellProfile::decodeOutput(file.readAll());
    const qsizetype newline = text.indexOf(QLatin1Char('\n'));
    if (newline < 0) {
        state.cwd = text.trimmed();
        return state;
    }
    state.cwd = text.left(newline).trimmed();
    // The shell writes every exported name; proxies and this program's own
    // names are dropped here, in any letter case. A value may span lines: its
    // entry goes or stays whole, for a line dropped from inside quotes would
    // let the next entry's value run as code.
    static const QRegularExpression hidden(
        QStringLiteral("_proxy=|RIVODE_|VORLEX_SHELL_|VORLEX_STATE_IN=|VORLEX_STATE_OUT="),
        QRegularExpression::CaseInsensitiveOption);
    QStringView rest = QStringView(text).mid(newline + 1);
    if (!posixExports) {
        state.snapshot = rest.toString();
    } else if (rest.endsWith(kStateEnd)) {
        rest.chop(kStateEnd.size());
        for (qsizetype from = 0; from < rest.size();) {
            bool closed = false;
            const qsizetype end = exportEntryEnd(rest, from, &closed);
            const QStringView entry = rest.mid(from, end - from);
            if (closed && !hidden.match(entry).hasMatch())
                state.snapshot += entry;
            from = end;
        }
    }
    if (state.snapshot.size() > kSnapshotLimit)
        state.snapshot.clear();
    return state;
}

void ShellCommand::cleanupTemps(const ShellSpawnPlan &plan)
{
    for (const QString &path : {plan.scriptPath, plan.stateInPath, plan.stateOutPath}) {
        if (!path.isEmpty())
            QFile::remove(path);
    }
}
