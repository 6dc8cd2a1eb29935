#include "core/ssh/sshhostinstall.h"

#include "core/app/filebackendpaths.h"
#include "core/app/standardstreams.h"
#include "core/ssh/sshcredentialstore.h"
#include "core/ssh/sshsession.h"

#include "core/app/ownerfolder.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QProcess>
#include <QStandardPaths>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cstdio>

namespace {

using Kind = SshHostPlatform::Kind;

// The agent host's POSIX name; the host area owns it but sits above this one.
const QLatin1String kPosixBinary("vorlex-host");

// The user's own hosts: a process named vorlex-host or vorlex, run by this
// login user, with "--headless --host" in its arguments, started with this
// HOME (so from this install tree). Root sees every user's processes;
// another user's host is neither reused nor stopped, and neither is a host
// of the same user under another HOME. Without /proc the HOME is not asked.
const QLatin1String kPosixOwnHosts(
    "VX_ME=$(id -u); vx_home() { [ -r /proc/$$/environ ] || return 0; tr '\\000' '\\n' < \"/proc/$1/environ\" 2>/dev/null "
    "| grep -qxF -- \"HOME=$HOME\"; }; "
    "vx_hosts() { for comm in vorlex-host vorlex; do ps -C \"$comm\" -o uid=,pid=,args= 2>/dev/null; "
    "done | while read -r uid pid args; do [ \"$uid\" = \"$VX_ME\" ] || continue; [ \"$pid\" = \"$$\" ] && continue; "
    "printf '%s\\n' \"$args\" | grep -q -- '--headless --host' || continue; vx_home \"$pid\" || continue; "
    "printf '%s\\n' \"$pid\"; done; }; ");

// Nothing in the install tree runs unless every level, from the root folder
// down to the file, is the login user's own, no link, and writable by nobody
// else: another user could otherwise swap what runs as this user. The root
// folder, when it is the user's own, is made owner-only first; what another
// user put in it while it was open is no longer the user's own and refused.
// HOME follows ssh's StrictModes rule: owned by the user or root, writable
// by no other user (sticky aside; by its group only when that is the user's
// own private group, as Debian's ssh allows). With an ACL ("+") the group
// bits are its mask: refused.
const QLatin1String kPosixOwned(
    "PATH=\"${PATH:+$PATH:}/usr/bin:/bin\"; VX_ME=$(id -u); vx_homeok() { set -f; set -- $(ls -ldn -- \"$HOME/.\" "
    "2>/dev/null); set +f; [ \"$3\" = \"$VX_ME\" ] || [ \"$3\" = 0 ] || return 1; case \"$1\" in ?????????[tT]*) return 0;; "
    "????????w*|?????w*+) return 1;; ?????w*) vx_un=$(id -un); [ \"$4\" = \"$(id -g)\" ] && [ \"$(id -gn)\" = \"$vx_un\" ] && vx_g=$("
    "getent group \"$4\") && [ -z \"$(printf '%s\\n' \"$vx_g\" | cut -d: -f4 | tr ',' '\\n' | grep -vxF -e '' -e \"$vx_un\")\" ] "
    "&& [ -z \"$(getent passwd | cut -d: -f3,4 | grep -e \":$4\\$\" | grep -vxF -e \"$VX_ME:$4\")\" ] || return 1;; esac; return 0; }; vx_owned() { [ -L \"$1\" ] && return 1; [ -e \"$1\" ] || return 1; set -f; set -- $(ls -ldn "
    "-- \"$1\" 2>/dev/null); set +f; [ \"$3\" = \"$VX_ME\" ] || return 1; case \"$1\" in ?????w*|????????w*) "
    "return 1;; esac; return 0; }; vx_unsafe() { printf 'UNSAFE %s\\n' \"$1\"; return 1; }; "
    "vx_mine() { [ ! -L \"$1\" ] && [ -d \"$1\" ] && set -f && set -- $(ls -ldn -- \"$1\" 2>/dev/null) && set +f "
    "&& [ \"$3\" = \"$VX_ME\" ]; }; "
    "vx_tree() { vx_homeok || vx_unsafe \"$HOME\" || return 1; vx_p=\"$HOME/.vorlex-server\"; [ -e \"$vx_p\" ] || [ -L \"$vx_p\" ] || return 0; { vx_mine "
    "\"$vx_p\" && chmod 700 \"$vx_p\"; } || vx_unsafe \"$vx_p\" || return 1; for vx_part in \"$@\"; do vx_p=\"$vx_p/$vx_part\"; [ -e \"$vx_p\" "
    "] || [ -L \"$vx_p\" ] || return 0; vx_owned \"$vx_p\" || vx_unsafe \"$vx_p\" || return 1; done; return 0; }; "
    "vx_up() { vx_q=\"$1\"; case \"$vx_q\" in \"$HOME/.vorlex-server/\"*) ;; *) return 0;; esac; while [ \"$vx_q\" "
    "!= \"$HOME\" ]; do vx_owned \"$vx_q\" || vx_unsafe \"$vx_q\" || return 1; vx_q=\"${vx_q%/*}\"; [ -n \"$vx_q\" ] "
    "|| return 1; done; return 0; }; ");

// A process that ended but was not reaped still answers kill -0. A pid
// alone names a process only until it ends: the number is given again, so a
// file that names its writer holds the writer's start time too, in clock
// ticks since boot where there is /proc (a wall clock set anew moves ps's
// start time), else as ps gives it.
const QLatin1String kPosixAlive(
    "vx_alive() { case \"$(ps -o stat= -p \"$1\" 2>/dev/null)\" in ''|*Z*) return 1;; esac; return 0; }; "
    "vx_since() { if [ -r \"/proc/$1/stat\" ]; then sed 's/.*) //' \"/proc/$1/stat\" 2>/dev/null | cut -d ' ' -f 20; else "
    "LC_ALL=C TZ=UTC ps -o lstart= -p \"$1\" 2>/dev/null; fi; }; ");

// The files beside the install tree (log, pid file, start lock) follow the
// tree's rule: nothing is read, trusted, emptied or written unless it is the
// login user's own regular file with one name, writable by nobody else, in
// the owner-only root. vx_file is true for such a file or none; vx_have for
// such a file only; vx_private for the root, owned by the user and 0700
// (then nobody else can put or swap a name in it).
const QLatin1String kPosixFiles(
    "ROOT=\"$HOME/.vorlex-server\"; LOG=\"$ROOT/host.log\"; PIDFILE=\"$ROOT/host.pid\"; VXL=\"$ROOT/start.lock\"; "
    "vx_file() { [ -e \"$1\" ] || [ -L \"$1\" ] || return 0; [ ! -L \"$1\" ] && [ -f \"$1\" ] || return 1; set -f; "
    "set -- $(ls -ldn -- \"$1\" 2>/dev/null); set +f; [ \"$2\" = 1 ] && [ \"$3\" = \"$VX_ME\" ] || return 1; case "
    "\"$1\" in ?????w*|????????w*) return 1;; esac; return 0; }; "
    "vx_have() { [ -e \"$1\" ] && vx_file \"$1\"; }; "
    "vx_private() { vx_homeok && [ ! -L \"$ROOT\" ] && [ -d \"$ROOT\" ] || return 1; set -f; set -- $(ls -ldn -- \"$ROOT\" "
    "2>/dev/null); set +f; [ \"$3\" = \"$VX_ME\" ] || return 1; case \"$1\" in drwx------|drwx------.) return 0;; esac; "
    "return 1; }; "
    // A live process of the login user.
    "vx_pidmine() { case \"$1\" in ''|*[!0-9]*) return 1;; esac; [ \"$(ps -o uid= -p \"$1\" 2>/dev/null | tr -d ' ')\" = "
    "\"$VX_ME\" ] && vx_alive \"$1\"; }; "
    // The process that wrote file $1 (its pid on the first line, its start
    // on line $2) still runs: not another one that got its number since.
    "vx_holder() { vx_hp=$(head -n 1 \"$1\" 2>/dev/null); vx_pidmine \"$vx_hp\" && [ \"$(vx_since \"$vx_hp\")\" = "
    "\"$(sed -n \"$2p\" \"$1\" 2>/dev/null)\" ]; }; "
    // The pid of the host host.pid names (its pid, then its start), while
    // that is still one of the user's hosts here: a process that got the
    // number of a host that ended is neither trusted nor signalled.
    "vx_hostpid() { vx_have \"$PIDFILE\" && [ -n \"$(sed -n 2p \"$PIDFILE\" 2>/dev/null)\" ] && vx_holder \"$PIDFILE\" 2 "
    "&& vx_hosts | grep -qxF -- \"$vx_hp\" && printf '%s\\n' \"$vx_hp\"; }; "
    // The banner of the host the pid file names, while both files pass.
    "vx_banner() { vx_private && vx_have \"$LOG\" || return 0; vx_hostpid >/dev/null || return 0; grep "
    "'^{.*\"token\"' \"$LOG\" 2>/dev/null | tail -n 1; }; "
    // One install or start at a time per install tree: flock where there is
    // one, else an owner-only lock folder holding the holder's pid, taken
    // over once that pid is gone. The host itself never holds the lock. A
    // holder that never lets go is waited for 30 s, however long each look
    // takes on a busy machine: 30 s since boot where there is /proc, which a
    // wall clock set anew does not move, else by the clock (and at most 120
    // looks, should it be set back).
    "VXD=\"$ROOT/start.lock.d\"; VX_HELD=; "
    "vx_now() { if [ -r /proc/uptime ]; then cut -d. -f1 /proc/uptime; else date +%s; fi; }; "
    "vx_exit() { [ -n \"$VXI\" ] && rm -f -- \"$VXI\"; [ -n \"$VXU\" ] && rm -f -- \"$VXU\"; [ -n \"$VX_HELD\" ] && rm -rf "
    "-- \"$VXD\"; VX_HELD=; }; "
    "vx_dirlock() { vx_n=0; vx_t=$(vx_now); while [ \"$vx_n\" -lt 120 ] && [ $(($(vx_now) - vx_t)) -lt 30 ]; do "
    "vx_n=$((vx_n+1)); if ( umask 077; mkdir -- \"$VXD\" ) "
    "2>/dev/null; then VX_HELD=1; trap vx_exit EXIT; trap 'exit 129' HUP; trap 'exit 143' TERM; printf '%s\\n%s\\n' \"$$\" "
    "\"$(vx_since $$)\" > \"$VXD/pid\"; return 0; fi; if [ -L \"$VXD\" ] || [ ! -d \"$VXD\" ]; then rm -f -- \"$VXD\"; continue; fi; vx_h=$(head "
    "-n 1 \"$VXD/pid\" 2>/dev/null); if [ -n \"$vx_h\" ] && ! vx_holder \"$VXD/pid\" 2; then rm -rf -- \"$VXD.$$\"; if mv -- "
    "\"$VXD\" \"$VXD.$$\" 2>/dev/null; then if [ \"$(head -n 1 \"$VXD.$$/pid\" 2>/dev/null)\" = \"$vx_h\" ]; then rm -rf -- "
    "\"$VXD.$$\"; else mv -- \"$VXD.$$\" \"$VXD\" 2>/dev/null; fi; fi; continue; fi; sleep 0.25; done; }; "
    // Where start.lock cannot be opened as such a file (a folder of that
    // name, say), the lock folder serves, for every window alike.
    "vx_lock() { vx_private || return 0; vx_file \"$VXL\" || rm -f -- \"$VXL\"; if command -v flock >/dev/null 2>&1 && "
    "vx_file \"$VXL\" && { command exec 9>>\"$VXL\"; } 2>/dev/null; then flock -w 30 9; return 0; fi; vx_dirlock; return "
    "0; }; ");

// host.pid is stopped only while it names one of the user's own hosts,
// the one that started then.
const QLatin1String kPosixStop(
    "OLDPID=$(vx_hostpid); if [ -n \"$OLDPID\" ]; then kill \"$OLDPID\" 2>/dev/null; sleep 0.4; [ \"$(vx_hostpid)\" = "
    "\"$OLDPID\" ] && kill -9 \"$OLDPID\" 2>/dev/null; fi; if vx_mine \"$ROOT\"; then rm -f -- \"$PIDFILE\"; fi; for pid in "
    "$(vx_hosts); do kill \"$pid\" 2>/dev/null; done; sleep 0.2; ");

const QLatin1String kPsOwnHosts(
    "$me = [Security.Principal.WindowsIdentity]::GetCurrent().User.Value; $alive = @(Get-CimInstance Win32_Process "
    "-ErrorAction SilentlyContinue | Where-Object {   ($_.Name -eq 'vorlex-host.exe' -or $_.Name -eq 'vorlex.exe') -and "
    "$_.CommandLine -match '--headless --host' -and (Invoke-CimMethod -InputObject $_ -MethodName GetOwnerSid "
    "-ErrorAction SilentlyContinue).Sid -eq $me }); ");

const QLatin1String kPsStop(
    "if (Test-Path -LiteralPath $pidFile) {   $old = 0; [void][int]::TryParse([string](Get-Content -LiteralPath "
    "$pidFile -ErrorAction SilentlyContinue), [ref]$old);   if ($old -gt 0 -and @($alive | Where-Object { "
    "$_.ProcessId -eq $old }).Count -gt 0) { Stop-Process -Id $old -Force -ErrorAction SilentlyContinue };   "
    "Remove-Item -LiteralPath $pidFile -Force -ErrorAction SilentlyContinue }; $alive | ForEach-Object { Stop-Process "
    "-Id $_.ProcessId -Force -ErrorAction SilentlyContinue }; Start-Sleep -Milliseconds 200; ");

// Every helper the POSIX scripts share, in the order they need them.
QString posixHelpers()
{
    return kPosixOwned + kPosixOwnHosts + kPosixAlive + kPosixFiles;
}

QString psKillBody()
{
    return QStringLiteral("$root = Join-Path $env:USERPROFILE '.vorlex-server'; $pidFile = Join-Path $root 'host.pid'; ")
        + kPsOwnHosts + kPsStop;
}

} // namespace

// What follows the marker and its line end, wherever the marker stands: a
// login shell may print text without a line end first (a terminal title, a
// prompt's escape codes).
QString SshHostInstall::afterMarker(const QString &text, const QString &marker)
{
    if (marker.isEmpty())
        return {};
    const qsizetype at = text.indexOf(marker + QLatin1Char('\n'));
    if (at < 0)
        return {};
    return text.mid(at + marker.size() + 1);
}

namespace {

// The per-run marker the client looks for, first thing in the script.
QString markerAssignment(const QString &marker)
{
    return QStringLiteral("VXM=%1; ").arg(SshHostInstall::shellQuote(marker));
}

QString versionOr(const QString &version)
{
    const QString v = version.trimmed();
    return v.isEmpty() ? SshHostInstall::clientVersion() : v;
}

QString forKind(Kind kind, const QString &posix, const QString &powershell)
{
    return SshHostPlatform::isWindows(kind) ? SshHostPlatform::powershellWrap(powershell) : posix;
}

QString joined(const SshExecResult &run)
{
    return run.stdoutText + QLatin1Char('\n') + run.stderrText;
}

void emitLog(const SshHostInstall::Progress &progress, const QString &line)
{
    if (progress)
        progress(SshHostInstall::redactSecrets(line));
}

// A record that cannot be kept costs only the reuse of this host by a later
// window; the preparation stands, and the log says so.
void persistPreparedSession(const SshHostConfig &target, const SshHostInstallResult &result,
                            const SshHostInstall::Progress &progress)
{
    if (!result.ok || result.port == 0 || result.token.trimmed().isEmpty())
        return;
    QString issue;
    if (!SshCredentialStore::writeHostSession(SshCredentialStore::identityFor(target), result.port, result.token,
                                              result.version, &issue))
        emitLog(progress,
                QStringLiteral("The host's session record could not be saved in the secure store. %1").arg(issue).trimmed());
}

QString freshName()
{
    quint64 words[2];
    QRandomGenerator::system()->fillRange(words);
    return QString::number(words[0], 16).rightJustified(16, QLatin1Char('0'))
        + QString::number(words[1], 16).rightJustified(16, QLatin1Char('0'));
}

// The runtime goes up as the standard input of a command in sh, not
// through scp: a stock sshd starts the sftp server through the login shell,
// and anything that shell prints breaks scp's protocol. What a login shell
// prints is cut off at the marker; what one reads of the input shows as a
// short count, and that copy is refused. `script` places the upload and
// starts the host in the same run (posixInstallAndStartCommand).
SshExecResult installAndStart(const SshHostConfig &target, const QString &local, const QString &script,
                              const QString &marker, const SshArgOptions &options)
{
    SshExecResult run = SshSession::execWithInput(target, SshHostInstall::posixCommand(script), local, options, 225000);
    const QString said = SshHostInstall::afterMarker(run.stdoutText + QLatin1Char('\n'), marker);
    run.stdoutText = said;
    const QString expected = QStringLiteral("COPIED ") + QString::number(QFileInfo(local).size());
    if (!said.split(QLatin1Char('\n')).contains(expected)) {
        const bool wasOk = run.ok;
        run.ok = false;
        if (wasOk || run.errorCode.isEmpty() || run.errorCode == QLatin1String("ssh_failed")) {
            run.errorCode = QStringLiteral("scp_failed");
            run.message = QStringLiteral("The runtime did not reach the remote machine whole (the remote login shell may "
                                         "read its input).");
        }
    }
    if (!run.ok && run.message.isEmpty())
        run.message = QStringLiteral("The runtime could not be written on the remote machine.");
    run.output = run.ok ? run.stdoutText : run.output;
    return run;
}

QStringList lines(const QString &text)
{
    QStringList out;
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString t = line.trimmed();
        if (!t.isEmpty())
            out << t;
    }
    return out;
}

// The start failed: the code and message the user sees, from the run and
// whatever the script printed.
void startFailure(SshHostInstallResult *result, const QString &runCode, const QString &outputText,
                  const SshHostInstall::Progress &progress, const QString &said)
{
    QString code = runCode;
    if (outputText.contains(said + QLatin1String("ERR start_timeout")))
        code = QStringLiteral("start_timeout");
    else if (outputText.contains(said + QLatin1String("ERR start_aborted")) || outputText.contains(QLatin1String("Aborted"))
             || outputText.contains(QLatin1String("core dumped")))
        code = QStringLiteral("start_aborted");
    if (code.isEmpty())
        code = QStringLiteral("start_failed");
    result->code = code;
    const QString redacted = SshHostInstall::redactSecrets(outputText);
    QString message;
    if (redacted.contains(QLatin1String("qt.qpa"), Qt::CaseInsensitive) || redacted.contains(QLatin1String("platform plugin")))
        message = QStringLiteral("Vorlex host aborted because this server has no graphical display.");
    else if (code == QLatin1String("start_timeout"))
        message = QStringLiteral("Vorlex host did not publish a listening port in time.");
    else if (code == QLatin1String("start_aborted"))
        message = QStringLiteral("Vorlex host process aborted while starting.");
    else {
        message = redacted.left(400).trimmed();
        if (message.isEmpty())
            message = QStringLiteral("Vorlex host failed to start.");
    }
    result->message = message;
    emitLog(progress, QStringLiteral("Host failed to start: %1").arg(message));
    const QString trimmed = redacted.trimmed();
    if (!trimmed.isEmpty() && !trimmed.contains(message))
        emitLog(progress, redacted.left(800));
}

// The install step: the upload goes into its version folder, owner-only
// folders made on the way; the upload is removed when that fails.
QString installStep()
{
    return QStringLiteral("DEST=\"$HOME/.vorlex-server/bin/$VER\"; if vx_tree bin \"$VER\" \"$NAME\" && mkdir -p \"$DEST\" && "
                          "vx_tree bin \"$VER\" && chmod 755 \"$UP\" && mv -f -- \"$UP\" \"$DEST/$NAME\"; then printf "
                          "'INSTALLED %s\\n' \"$DEST/$NAME\"; else rm -f -- \"$UP\"; exit 1; fi");
}

// The POSIX start, after the helpers. Under the start lock: a running host
// of the user is reused (or stopped on a restart), then `install` (the step
// that places an upload, or nothing) runs, then the host starts from
// `runtimePath`, which must still be there: a clean-up may have removed a
// version nothing ran.
// The log receives the banner with the token. The start makes the log and
// the pid file anew, owner-only from their first byte, in the private
// root; an old one that fails the rule (a link, another user's, a second
// name of a file) is removed, never followed, emptied or read. The host
// itself, and what it writes and starts, keeps the user's own umask. With a
// marker, the lines the client reads start with it: a login banner cannot
// know it, so nothing it prints is taken for them.
QString posixStart(const QString &runtimePath, bool restart, const QString &marker, const QString &install)
{
    const bool marked = !marker.isEmpty();
    const QString mark = marked ? QStringLiteral("printf '%s ' \"$VXM\"; ") : QString();
    const QString line = QStringLiteral("grep '^{.*\"token\"' \"$LOG\" | tail -n 1");
    QString head = QStringLiteral("BIN=%1; export QT_QPA_PLATFORM=\"${QT_QPA_PLATFORM:-offscreen}\"; ( umask 077; mkdir -p "
                                  "\"$ROOT\" ); vx_tree || exit 1; if ! { chmod 700 \"$ROOT\" && vx_private; }; then printf "
                                  "'ERR start_aborted\\n'; printf 'Could not make %s private.\\n' \"$ROOT\"; exit 1; fi; for vx_f "
                                  "in \"$LOG\" \"$PIDFILE\"; do vx_file \"$vx_f\" || rm -f -- \"$vx_f\"; done; vx_lock; ")
                       .arg(SshHostInstall::shellQuote(runtimePath));
    // A host of the user without a banner to trust (a start that was cut
    // off, an older client's pid file) is stopped, never joined by a second.
    const QString reuse =
        QStringLiteral("VXB=$(vx_banner); if [ -n \"$VXB\" ]; then %1printf 'REUSED %s\\n' \"$VXB\"; exit 0; fi; if [ -n "
                       "\"$(vx_hosts)\" ]; then %2fi; ").arg(mark, QString(kPosixStop));
    const QString placed = install.isEmpty()
        ? QString()
        : QStringLiteral("VX_PUT=$( umask 077; %1 ) || { printf '%s\\n' \"$VX_PUT\"; exit 1; }; printf '%s\\n' \"$VX_PUT\"; ")
              .arg(install);
    const QString runtime = QStringLiteral("if [ ! -x \"$BIN\" ]; then BIN=$(command -v vorlex); fi; if [ -z \"$BIN\" ]; then "
                                           "%1printf 'MISSING\\n'; exit 1; fi; vx_up \"$BIN\" || exit 1; ")
                                .arg(mark);
    const QString launch = QStringLiteral(
        "if ! ( umask 077 && rm -f -- \"$LOG\" \"$PIDFILE\" && set -C && : > \"$LOG\" && : > \"$PIDFILE\" ); then printf "
        "'ERR start_aborted\\n'; printf 'Could not write %s.\\n' \"$ROOT\"; exit 1; fi; ( setsid env "
        "QT_QPA_PLATFORM=\"$QT_QPA_PLATFORM\" \"$BIN\" --headless --host --api-port 0 >> \"$LOG\" 2>&1 < /dev/null 9>&- & "
        "vx_c=$!; printf '%s\\n%s\\n' \"$vx_c\" \"$(vx_since \"$vx_c\")\" >> \"$PIDFILE\" ); i=0; while [ \"$i\" -lt 40 ]; do if grep -q "
        "'\"port\"' \"$LOG\" 2>/dev/null; then %1%2; exit 0; fi; if ! vx_holder \"$PIDFILE\" 2; then %1printf "
        "'ERR start_aborted\\n'; tail -n 30 \"$LOG\"; exit 1; fi; i=$((i+1)); sleep 0.25; done; "
        "%1printf 'ERR start_timeout\\n'; tail -n 30 \"$LOG\"; exit 1").arg(mark, line);
    return head + (restart ? QString(kPosixStop) : reuse) + placed + runtime + launch;
}

} // namespace

// ---- Scripts ---------------------------------------------------------------

QString SshHostInstall::probeRunningCommand(Kind kind)
{
    return probeRunningCommand(kind, QString());
}

QString SshHostInstall::probeRunningCommand(Kind kind, const QString &marker)
{
    // The banner is read only from a log that passes, of the host the pid
    // file names.
    if (!marker.isEmpty() && !SshHostPlatform::isWindows(kind)) {
        return markerAssignment(marker) + posixHelpers()
            + QStringLiteral("if [ -n \"$(vx_hosts)\" ]; then printf '%s RUNNING\\n' \"$VXM\"; VXB=$(vx_banner); if [ -n "
                             "\"$VXB\" ]; then printf '%s %s\\n' \"$VXM\" \"$VXB\"; fi; else printf '%s STOPPED\\n' \"$VXM\"; fi");
    }
    const QString posix = posixHelpers()
        + QStringLiteral("if [ -n \"$(vx_hosts)\" ]; then printf 'RUNNING '; vx_banner; printf '\\n'; else printf "
                         "'STOPPED\\n'; fi");
    const QString ps = QStringLiteral("$root = Join-Path $env:USERPROFILE '.vorlex-server'; $log = Join-Path $root "
                                      "'host.log'; ")
        + kPsOwnHosts
        + QStringLiteral("if ($alive.Count -gt 0) {   Write-Output 'RUNNING';   if (Test-Path -LiteralPath $log) {     "
                         "Write-Output (Get-Content -LiteralPath $log | Where-Object { $_ -match '\\{' } | "
                         "Select-Object -Last 1)   } } else { Write-Output 'STOPPED' }");
    return forKind(kind, posix, ps);
}

QString SshHostInstall::probeInstallCommand(Kind kind, const QString &version)
{
    const QString v = versionOr(version);
    const QString name = SshHostPlatform::remoteBinaryFileName(kind);
    if (SshHostPlatform::isWindows(kind)) {
        return SshHostPlatform::powershellWrap(
            QStringLiteral("$ver = [string]%1; $name = [string]%2; $cand = Join-Path $env:USERPROFILE (Join-Path "
                           "'.vorlex-server\\bin' (Join-Path $ver $name)); if (Test-Path -LiteralPath $cand) { "
                           "Write-Output ('INSTALLED ' + $cand); exit 0 }; $cmd = Get-Command vorlex -ErrorAction "
                           "SilentlyContinue; if ($cmd) { Write-Output ('PATH ' + $cmd.Source); exit 0 }; Write-Output "
                           "'MISSING'")
                .arg(powershellQuote(v), powershellQuote(name)));
    }
    return QStringLiteral("VER=%1; NAME=%2; ").arg(shellQuote(v), shellQuote(name)) + kPosixOwned
        + QStringLiteral("vx_tree bin \"$VER\" || exit 1; for cand in \"$HOME/.vorlex-server/bin/$VER/$NAME\" "
                          "\"$HOME/.vorlex-server/bin/$VER/vorlex\" \"$HOME/.vorlex-server/bin/$VER/vorlex-host\"; do if "
                          "[ -e \"$cand\" ] || [ -L \"$cand\" ]; then vx_up \"$cand\" || exit 1; fi; if "
                          "[ -x \"$cand\" ]; then printf 'INSTALLED %s\\n' \"$cand\"; exit 0; fi; done; if command -v "
                          "vorlex >/dev/null 2>&1; then printf 'PATH %s\\n' \"$(command -v vorlex)\"; exit 0; fi; "
                          "printf 'MISSING\\n'");
}

QString SshHostInstall::probeInstallCommand(const QString &version)
{
    return probeInstallCommand(SshHostPlatform::LinuxX64, version);
}

QString SshHostInstall::startHostCommand(Kind kind, const QString &runtimePath, bool restart)
{
    return startHostCommand(kind, runtimePath, restart, QString());
}

QString SshHostInstall::startHostCommand(Kind kind, const QString &runtimePath, bool restart, const QString &marker)
{
    if (SshHostPlatform::isWindows(kind)) {
        const QString head =
            QStringLiteral("$ErrorActionPreference = 'Continue'; $bin = [Environment]::ExpandEnvironmentVariables("
                           "[string]%1); $root = Join-Path $env:USERPROFILE '.vorlex-server'; $log = Join-Path $root "
                           "'host.log'; $err = Join-Path $root 'host.err'; New-Item -ItemType Directory -Force -Path "
                           "$root | Out-Null; if (-not $env:QT_QPA_PLATFORM) { $env:QT_QPA_PLATFORM = 'windows' }; ")
                .arg(powershellQuote(runtimePath));
        const QString reuse =
            kPsOwnHosts
            + QStringLiteral("if ((Test-Path -LiteralPath $log) -and (Select-String -LiteralPath $log -Pattern "
                             "'\"port\"' -Quiet)) {   if ($alive.Count -gt 0) {     $line = Get-Content -LiteralPath "
                             "$log | Where-Object { $_ -match '\\{' } | Select-Object -Last 1;     Write-Output "
                             "('REUSED ' + $line); exit 0   } }; ");
        const QString launch = QStringLiteral(
            "Remove-Item -LiteralPath $log,$err -Force -ErrorAction SilentlyContinue; New-Item -ItemType File -Force "
            "-Path $log | Out-Null; New-Item -ItemType File -Force -Path $err | Out-Null; $args = "
            "@('--headless','--host','--api-port','0'); $p = Start-Process -FilePath $bin -ArgumentList $args "
            "-WorkingDirectory $root   -WindowStyle Hidden -PassThru -RedirectStandardOutput $log "
            "-RedirectStandardError $err; if (-not $p) { Write-Output 'ERR start_aborted'; exit 1 }; Set-Content "
            "-LiteralPath (Join-Path $root 'host.pid') -Value $p.Id -Encoding ascii; for ($i = 0; $i -lt 40; $i++) {   "
            "$blob = '';   if (Test-Path -LiteralPath $log) { $blob += (Get-Content -LiteralPath $log -Raw "
            "-ErrorAction SilentlyContinue) };   if (Test-Path -LiteralPath $err) { $blob += \"`n\" + (Get-Content "
            "-LiteralPath $err -Raw -ErrorAction SilentlyContinue) };   if ($blob -match '\"port\"') {     $line = "
            "($blob -split \"`r?`n\" | Where-Object { $_ -match '\\{' } | Select-Object -Last 1);     Write-Output "
            "$line; exit 0   };   if ($p.HasExited) { Write-Output 'ERR start_aborted'; Write-Output $blob; exit 1 };   "
            "Start-Sleep -Milliseconds 250 }; Write-Output 'ERR start_timeout'; if (Test-Path -LiteralPath $log) { "
            "Get-Content -LiteralPath $log -Tail 30 }; if (Test-Path -LiteralPath $err) { Get-Content -LiteralPath "
            "$err -Tail 30 }; exit 1");
        return SshHostPlatform::powershellWrap(head + (restart ? psKillBody() : reuse) + launch);
    }
    return (marker.isEmpty() ? QString() : markerAssignment(marker)) + posixHelpers()
        + posixStart(runtimePath, restart, marker, QString());
}

QString SshHostInstall::startHostCommand(const QString &runtimePath, bool restart)
{
    return startHostCommand(SshHostPlatform::LinuxX64, runtimePath, restart);
}

QString SshHostInstall::killHostCommand(Kind kind)
{
    return forKind(kind, posixHelpers() + kPosixStop + QStringLiteral("printf 'KILLED\\n'"),
                   psKillBody() + QStringLiteral("Write-Output 'KILLED'"));
}

QString SshHostInstall::leftoverCleanupCommand(Kind kind, const QString &keep)
{
    const QString k = keep.trimmed();
    if (k.isEmpty())
        return QStringLiteral("printf 'ERR empty_keep\\n'; exit 1");
    if (SshHostPlatform::isWindows(kind)) {
        // Never a folder a host of the user runs from, nor a link: Remove-Item
        // recursing through a junction would empty what it names.
        return SshHostPlatform::powershellWrap(
            (QStringLiteral("$keep = [string]%1; $root = Join-Path $env:USERPROFILE '.vorlex-server\\bin'; if (-not "
                           "(Test-Path -LiteralPath $root)) { Write-Output 'CLEANED'; exit 0 }; ")
            + kPsOwnHosts
            + QStringLiteral("$inUse = @($alive | ForEach-Object { [string]$_.ExecutablePath } | Where-Object { $_ }); "
                             "Get-ChildItem -LiteralPath $root -Directory -ErrorAction SilentlyContinue | ForEach-Object "
                             "{   $dir = $_.FullName + '\\'; if ($_.Name -ne $keep -and -not ($_.Attributes -band "
                             "[IO.FileAttributes]::ReparsePoint) -and @($inUse | Where-Object { $_.StartsWith($dir, "
                             "[StringComparison]::OrdinalIgnoreCase) }).Count -eq 0) { Remove-Item -LiteralPath "
                             "$_.FullName -Recurse -Force -ErrorAction SilentlyContinue } }; Write-Output 'CLEANED'"))
                .arg(powershellQuote(k)));
    }
    // Only inside a tree that is the user's own, under the start lock;
    // never a version a host of the user runs from (its program, or the
    // path it was started by where there is no /proc), one a live process
    // of the user marks as being installed, or one an unmarked upload (an
    // older client's) is for. A mark whose process is gone is removed with
    // its upload. An unmarked upload nothing wrote to for 30 minutes is no
    // upload in flight (an older client gave up after 3) and goes; so the
    // upload's age counts, never the version's.
    return QStringLiteral("KEEP=%1; ").arg(shellQuote(k)) + posixHelpers()
        + QStringLiteral("BINS=\"$ROOT/bin\"; if [ ! -d \"$BINS\" ]; then printf 'CLEANED\\n'; exit 0; fi; vx_tree bin || "
                         "exit 1; vx_lock; VX_RUN=$(for pid in $(vx_hosts); do readlink \"/proc/$pid/exe\" 2>/dev/null || ps "
                         "-o args= -p \"$pid\" 2>/dev/null; done); VX_INST=$(for m in \"$ROOT\"/.installing-*; do [ -e \"$m\" ] "
                         "|| [ -L \"$m\" ] || continue; if vx_have \"$m\" && vx_private && vx_holder \"$m\" 3; then sed -n 2p \"$m\"; else rm -f -- \"$m\" \"$ROOT\"/.upload-*-\"${m##*/.installing-}\"; "
                         "fi; done); if vx_private; then for u in \"$ROOT\"/.upload-*; do [ -e \"$u\" ] || [ -L \"$u\" ] || continue; "
                         "vx_m=\"$ROOT/.installing-${u##*-}\"; [ -e \"$vx_m\" ] && vx_have \"$vx_m\" && vx_holder \"$vx_m\" 3 && "
                         "continue; [ -n \"$(find \"$u\" -prune -mmin +30 2>/dev/null)\" ] && rm -f -- \"$u\"; done; fi; for d in \"$BINS\"/*; do [ -d \"$d\" ] || continue; base=${d##*/}; [ \"$base\" = \"$KEEP\" ] "
                         "&& continue; [ \"$base\" = \".\" ] && continue; [ \"$base\" = \"..\" ] && continue; real=$(cd "
                         "\"$d\" 2>/dev/null && pwd -P) || continue; case \"$VX_RUN\" in *\"$real/\"*|*\"$d/\"*) continue;; esac; "
                         "printf '%s\\n' \"$VX_INST\" | grep -qxF -- \"$base\" && continue; for u in "
                         "\"$ROOT\"/.upload-\"$base\"-*; do [ -e \"$u\" ] && continue 2; done; rm -rf -- \"$d\"; done; printf "
                         "'CLEANED\\n'");
}

QString SshHostInstall::leftoverCleanupCommand(const QString &keep)
{
    return leftoverCleanupCommand(SshHostPlatform::LinuxX64, keep);
}

QString SshHostInstall::listDirectoriesCommand(Kind kind, const QString &path)
{
    // Windows drops blanks at the end of names itself.
    QString p = withoutLeadingBlanks(path);
    if (SshHostPlatform::isWindows(kind)) {
        p = p.trimmed();
        return SshHostPlatform::powershellWrap(
            QStringLiteral("$path = [string]%1; if ([string]::IsNullOrWhiteSpace($path)) { $path = $env:USERPROFILE }; "
                           "if (-not (Test-Path -LiteralPath $path -PathType Container)) { Write-Output "
                           "'ERR not_a_directory'; exit 1 }; Write-Output ('HOME ' + $env:USERPROFILE); Write-Output "
                           "('DIR ' + (Resolve-Path -LiteralPath $path).Path); Get-ChildItem -LiteralPath $path -Force "
                           "-Directory -ErrorAction SilentlyContinue | ForEach-Object {   Write-Output ('d ' + "
                           "$_.Name) }")
                .arg(powershellQuote(p)));
    }
    // Records end in NUL, the one byte no name holds: a name may end in
    // blanks or hold a line break. The globs give names as they are, hidden
    // ones included.
    return QStringLiteral("path=%1; if [ -z \"$path\" ]; then path=\"$HOME\"; fi; if [ ! -d \"$path\" ]; then printf "
                          "'ERR not_a_directory\\n'; exit 1; fi; printf 'HOME %s\\000' \"$HOME\"; printf 'DIR %s\\000' "
                          "\"$path\"; for d in \"$path\"/* \"$path\"/.[!.]* \"$path\"/..?*; do [ -d \"$d\" ] || continue; "
                          "printf 'd %s\\000' \"${d##*/}\"; done")
        .arg(shellQuote(p));
}

QString SshHostInstall::listDirectoriesCommand(const QString &path)
{
    return listDirectoriesCommand(SshHostPlatform::LinuxX64, path);
}

QString SshHostInstall::uploadFolderCommand()
{
    return kPosixOwned
        + QStringLiteral("umask 077; ROOT=\"$HOME/.vorlex-server\"; mkdir -p \"$ROOT\" && vx_tree bin && chmod 700 "
                         "\"$ROOT\" && printf 'ROOT %s\\n' \"$ROOT\"");
}

QString SshHostInstall::posixInstallCommand(const QString &version, const QString &uploadPath, const QString &fileName)
{
    return kPosixOwned
        + QStringLiteral("umask 077; VER=%1; UP=%2; NAME=%3; ")
              .arg(shellQuote(versionOr(version)), shellQuote(uploadPath), shellQuote(fileName))
        + installStep();
}

QString SshHostInstall::posixInstallAndStartCommand(const QString &version, const QString &uploadPath,
                                                   const QString &fileName, qint64 size, bool restart,
                                                   const QString &marker)
{
    // The upload comes first, marked as being installed by this process
    // for any clean-up that runs meanwhile; then placing it and starting the
    // host are one step under the start lock, so no clean-up runs between
    // them, and a host another window started meanwhile is reused. The mark
    // and what is left of the upload go when this run ends.
    const QString v = versionOr(version);
    const QString root = uploadPath.left(uploadPath.lastIndexOf(QLatin1Char('/')));
    const QString runtime = root + QStringLiteral("/bin/") + v + QLatin1Char('/') + fileName;
    return QStringLiteral("printf '%s\\n' %1; ").arg(shellQuote(marker)) + markerAssignment(marker) + posixHelpers()
        + QStringLiteral("VER=%1; UP=%2; NAME=%3; VXU=\"$UP\"; VXI=; trap vx_exit EXIT; trap 'exit 129' HUP; trap 'exit 143' "
                         "TERM; vx_private || { printf 'UNSAFE %s\\n' \"$ROOT\"; exit 1; }; vx_m=\"$ROOT/.installing-${UP##*-}\"; "
                         "if ( umask 077 && set -C && printf '%s\\n%s\\n%s\\n' \"$$\" \"$VER\" \"$(vx_since $$)\" > \"$vx_m\" ); then VXI=$vx_m; else "
                         "printf 'ERR install_failed\\n'; exit 1; fi; if ( umask 077 && set -C && cat > \"$UP\" ); then "
                         "VX_GOT=$(wc -c < \"$UP\" | tr -d ' '); printf 'COPIED %s\\n' \"$VX_GOT\"; else exit 1; fi; [ "
                         "\"$VX_GOT\" = %4 ] || exit 1; ")
              .arg(shellQuote(v), shellQuote(uploadPath), shellQuote(fileName), QString::number(size))
        + posixStart(runtime, restart, marker, installStep());
}

QString SshHostInstall::windowsVersionFolderCommand(const QString &version)
{
    return SshHostPlatform::powershellWrap(
        QStringLiteral("$dir = Join-Path $env:USERPROFILE '.vorlex-server\\bin\\%1'; New-Item -ItemType Directory "
                       "-Force -Path $dir | Out-Null; Write-Output ('OK ' + $dir)")
            .arg(versionOr(version)));
}

QString SshHostInstall::windowsSubFolderCommand(const QString &version, const QString &subFolder)
{
    return SshHostPlatform::powershellWrap(
        QStringLiteral("$dir = Join-Path $env:USERPROFILE '.vorlex-server\\bin\\%1\\%2'; New-Item -ItemType Directory "
                       "-Force -Path $dir | Out-Null; Write-Output ('OK ' + $dir)")
            .arg(versionOr(version), subFolder));
}

QString SshHostInstall::windowsInstalledPathCommand(const QString &version, const QString &fileName)
{
    return SshHostPlatform::powershellWrap(
        QStringLiteral("$p = Join-Path $env:USERPROFILE '.vorlex-server\\bin\\%1\\%2'; Write-Output ('INSTALLED ' + $p)")
            .arg(versionOr(version), fileName));
}

// ---- Quoting and paths -----------------------------------------------------

QString SshHostInstall::posixCommand(const QString &script)
{
    // The login shell sees one plain word of base64 and a quoted text
    // without backslashes or quotes, which every shell reads the same.
    return QStringLiteral("sh -c 'eval \"$(printf %s \"$0\" | base64 -d)\"' ")
        + QString::fromLatin1(script.toUtf8().toBase64());
}

QString SshHostInstall::newMarker()
{
    return QStringLiteral("VX") + freshName();
}

QString SshHostInstall::uploadCopy(const QString &localBinary)
{
    const QFileInfo info(localBinary);
    if (!info.isFile())
        return localBinary;
    const QString objcopy = QStandardPaths::findExecutable(QStringLiteral("objcopy"));
    if (objcopy.isEmpty())
        return localBinary;
    const QByteArray identity = QFile::encodeName(info.absoluteFilePath()) + '\n' + QByteArray::number(info.size())
        + '\n' + QByteArray::number(info.lastModified().toMSecsSinceEpoch());
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/host-upload");
    if (!makeOwnerOnlyFolder(folder))
        return localBinary;
    const QString name = QString::fromLatin1(QCryptographicHash::hash(identity, QCryptographicHash::Sha256).toHex().left(32))
        + QLatin1Char('-') + info.fileName();
    const QString copy = folder + QLatin1Char('/') + name;
    const QFileInfo cached(copy);
    if (cached.isFile() && !cached.isSymLink() && cached.size() > 0)
        return copy;
    // Made under a fresh name and renamed in place whole: a reader never
    // sees half a copy.
    const QString part = folder + QStringLiteral("/.part-") + freshName();
    QProcess strip;
    StandardStreams::openMissing();
    strip.start(objcopy, {QStringLiteral("--strip-debug"), info.absoluteFilePath(), part});
    const bool stripped = strip.waitForStarted(10000) && strip.waitForFinished(120000)
        && strip.exitStatus() == QProcess::NormalExit && strip.exitCode() == 0 && QFileInfo(part).size() > 0;
    if (!stripped || ::rename(QFile::encodeName(part).constData(), QFile::encodeName(copy).constData()) != 0) {
        QFile::remove(part);
        return localBinary;
    }
    return copy;
}

QString SshHostInstall::shellQuote(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\"'\"'"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString SshHostInstall::powershellQuote(const QString &text)
{
    // PowerShell closes a single-quoted string at the typographic quotes too.
    QString quoted;
    quoted.reserve(text.size() + 2);
    for (const QChar c : text) {
        quoted += c;
        if (c == QLatin1Char('\'') || (c.unicode() >= 0x2018 && c.unicode() <= 0x201B))
            quoted += c;
    }
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString SshHostInstall::remoteScpInstallPath(Kind kind, const QString &version)
{
    if (SshHostPlatform::isWindows(kind)) {
        return QStringLiteral(".vorlex-server/bin/%1/%2").arg(versionOr(version), SshHostPlatform::remoteBinaryFileName(kind));
    }
    return remoteUploadPath(QStringLiteral(".vorlex-server"), version);
}

QString SshHostInstall::remoteUploadPath(const QString &root, const QString &version)
{
    QString v = versionOr(version);
    v.replace(QLatin1Char('/'), QLatin1Char('_'));
    return root + QStringLiteral("/.upload-%1-%2").arg(v, freshName());
}

QString SshHostInstall::remoteInstallDir(const QString &version)
{
    return QStringLiteral("$HOME/.vorlex-server/bin/") + versionOr(version);
}

QString SshHostInstall::remoteBinaryPath(const QString &version)
{
    return remoteInstallDir(version) + QLatin1Char('/') + posixBinaryName();
}

QString SshHostInstall::posixBinaryName()
{
    return kPosixBinary;
}

QString SshHostInstall::clientVersion()
{
    const QString version = QCoreApplication::applicationVersion().trimmed();
    return version.isEmpty() ? QStringLiteral(VORLEX_VERSION) : version;
}

QString SshHostInstall::findHostBinary(Kind kind)
{
    return SshHostPlatform::findHostBinary(kind);
}

QString SshHostInstall::findLinuxHostBinary()
{
    return SshHostPlatform::findHostBinary(SshHostPlatform::LinuxX64);
}

bool SshHostInstall::isElfBinary(const QString &path)
{
    return SshHostPlatform::isElfBinary(path);
}

// ---- Readers ---------------------------------------------------------------

SshHostBanner SshHostInstall::parseHostBanner(const QString &text)
{
    SshHostBanner banner;
    const qsizetype start = text.indexOf(QLatin1Char('{'));
    if (start < 0)
        return banner;
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    qsizetype end = -1;
    for (qsizetype i = start; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == QLatin1Char('\\'))
                escaped = true;
            else if (c == QLatin1Char('"'))
                inString = false;
            continue;
        }
        if (c == QLatin1Char('"')) {
            inString = true;
        } else if (c == QLatin1Char('{')) {
            ++depth;
        } else if (c == QLatin1Char('}')) {
            if (--depth == 0) {
                end = i;
                break;
            }
        }
    }
    if (end < 0)
        return banner;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.mid(start, end - start + 1).toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return banner;
    const QJsonObject o = doc.object();
    const QJsonValue port = o.value(QStringLiteral("port"));
    if (port.isDouble()) {
        const double d = port.toDouble();
        if (d == double(qint64(d)) && d > 0 && d <= 65535)
            banner.port = quint16(d);
    }
    banner.token = o.value(QStringLiteral("token")).toString();
    banner.version = o.value(QStringLiteral("version")).toString();
    banner.mode = o.value(QStringLiteral("mode")).toString();
    const QJsonValue ok = o.value(QStringLiteral("ok"));
    banner.ok = ok.isBool() ? ok.toBool() : true;
    if (banner.port == 0 || banner.token.isEmpty())
        banner.ok = false;
    return banner;
}

SshHostBanner SshHostInstall::parseMarkedBanner(const QString &text, const QString &marker)
{
    const QString head = marker + QLatin1Char(' ');
    for (QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (marker.isEmpty() || !line.startsWith(head))
            continue;
        QStringView rest = line.mid(head.size());
        if (rest.startsWith(QLatin1String("REUSED ")))
            rest = rest.mid(7);
        if (rest.startsWith(QLatin1Char('{')))
            return parseHostBanner(rest.toString());
    }
    return {};
}

SshRunningProbe SshHostInstall::parseRunningProbe(const QString &text, const QString &marker)
{
    SshRunningProbe probe;
    const QString running = marker + QStringLiteral(" RUNNING");
    for (QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        if (line.trimmed() == running)
            probe.running = !marker.isEmpty();
    }
    if (probe.running)
        probe.banner = parseMarkedBanner(text, marker);
    return probe;
}

SshRunningProbe SshHostInstall::parseRunningProbe(const QString &text)
{
    SshRunningProbe probe;
    probe.running = text.trimmed().contains(QLatin1String("RUNNING"));
    if (probe.running)
        probe.banner = parseHostBanner(text);
    return probe;
}

SshInstallProbe SshHostInstall::parseInstallProbe(const QString &text)
{
    SshInstallProbe probe;
    for (const QString &line : lines(text)) {
        const bool installed = line.startsWith(QLatin1String("INSTALLED"));
        const bool onPath = line.startsWith(QLatin1String("PATH"));
        if (!installed && !onPath)
            continue;
        probe.found = true;
        probe.fromPath = onPath;
        const qsizetype space = line.indexOf(QLatin1Char(' '));
        probe.path = space < 0 ? QString() : line.mid(space + 1).trimmed();
        break;
    }
    return probe;
}

SshRemoteDirList SshHostInstall::parseDirListing(const QString &text)
{
    SshRemoteDirList list;
    // Records are not trimmed: a folder's name may begin or end with blanks.
    // A POSIX listing ends each in NUL, so a name may hold a line break; a
    // Windows one ends them in lines, of which only the line end is taken off.
    const QChar end = text.contains(QChar(0)) ? QChar(0) : QChar(u'\n');
    for (QStringView line : QStringView(text).split(end, Qt::SkipEmptyParts)) {
        if (end == QLatin1Char('\n') && line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.startsWith(QLatin1String("ERR "))) {
            list.code = QStringLiteral("not_a_directory");
            list.message = line.mid(4).trimmed().toString();
            return list;
        }
        if (line.startsWith(QLatin1String("HOME "))) {
            list.home = line.mid(5).toString();
        } else if (line.startsWith(QLatin1String("DIR "))) {
            list.directory = line.mid(4).toString();
        } else if (line.startsWith(QLatin1String("d "))) {
            const QString name = line.mid(2).toString();
            if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
                continue;
            list.entries.append({name, true});
        }
    }
    list.ok = !list.directory.isEmpty();
    if (!list.ok) {
        list.code = QStringLiteral("list_failed");
        list.message = QStringLiteral("Remote directory listing was empty.");
    }
    return list;
}

QString SshHostInstall::parseUploadFolder(const QString &text)
{
    for (const QString &line : lines(text)) {
        if (!line.startsWith(QLatin1String("ROOT ")))
            continue;
        const QString root = line.mid(5).trimmed();
        return root.startsWith(QLatin1Char('/')) ? root : QString();
    }
    return {};
}

// ---- Runs ------------------------------------------------------------------

SshArgOptions SshHostInstall::sessionOptions(bool acceptNew)
{
    SshArgOptions options;
    options.useControlMaster = SshCommand::controlMasterSupported();
    options.strictHostKeyChecking = acceptNew ? QStringLiteral("accept-new") : QStringLiteral("yes");
    options.batchMode = false;
    return options;
}

bool SshHostInstall::versionsMatch(const QString &a, const QString &b)
{
    const QString x = a.trimmed();
    return !x.isEmpty() && x == b.trimmed();
}

bool SshHostInstall::shouldReuseRunningHost(const SshHostBanner &banner, const QString &clientVersion)
{
    return banner.ok && versionsMatch(banner.version, clientVersion);
}

QString SshHostInstall::redactSecrets(const QString &text)
{
    static const QRegularExpression option(QStringLiteral(R"re(--connection-token(?:\s+|=)(?:'[^']*'|"[^"]*"|\S+))re"),
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression member(QStringLiteral(R"re("token"\s*:\s*"[^"]*")re"),
                                           QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    out.replace(option, QStringLiteral("--connection-token [redacted]"));
    out.replace(member, QStringLiteral("\"token\":\"[redacted]\""));
    return out;
}

SshHostInstallResult SshHostInstall::prepare(const SshHostConfig &target, bool acceptNew, const QString &identity,
                                             const Progress &progress, bool restart)
{
    SshHostInstallResult result;
    result.version = clientVersion();
    result.platform = SshHostPlatform::detect(identity);
    const SshArgOptions options = sessionOptions(acceptNew);
    const bool blankIdentity = identity.trimmed().isEmpty();
    if (!blankIdentity && !SshHostPlatform::isSupportedHostTarget(result.platform)) {
        result.code = QStringLiteral("platform_unsupported");
        result.message = result.platform == SshHostPlatform::WindowsArm64
            ? QStringLiteral("Windows arm64 OpenSSH hosts are detected but not supported yet. Use Windows x64 or Linux.")
            : QStringLiteral("Vorlex host installs on Linux x64, Linux arm64, or Windows x64 OpenSSH Server.");
        emitLog(progress, result.message);
        return result;
    }
    if (blankIdentity)
        result.platform = SshHostPlatform::LinuxX64;
    const Kind platform = result.platform;
    const bool windows = SshHostPlatform::isWindows(platform);
    const QString version = result.version;
    const QString fileName = SshHostPlatform::remoteBinaryFileName(platform);
    emitLog(progress, QStringLiteral("Remote platform: %1").arg(SshHostPlatform::displayName(platform)));
    emitLog(progress, QStringLiteral("Looking for an Vorlex host runtime already on this machine…"));

    // POSIX scripts run in sh whatever the login shell; the lines read back
    // carry this run's marker.
    const QString marker = windows ? QString() : newMarker();
    const auto exec = [&](const QString &script, int timeoutMs) {
        if (windows)
            return SshSession::exec(target, script, options, timeoutMs);
        // What the login shell printed before the script began is cut off.
        SshExecResult run = SshSession::exec(
            target, posixCommand(QStringLiteral("printf '%s\\n' ") + shellQuote(marker) + QStringLiteral("; ") + script),
            options, timeoutMs);
        run.stdoutText = afterMarker(run.stdoutText, marker);
        run.output = run.ok ? run.stdoutText : run.output;
        return run;
    };
    // A level of the install tree another user could change: nothing there runs.
    const auto refused = [&](const SshExecResult &run) {
        for (const QString &line : lines(run.stdoutText)) {
            if (!line.startsWith(QLatin1String("UNSAFE ")))
                continue;
            result.code = QStringLiteral("install_unsafe");
            result.message = QStringLiteral("Refusing to use %1 on the remote machine: it is not owned by the remote "
                                            "user, is a link, or others can write to it.")
                                 .arg(line.mid(7));
            emitLog(progress, result.message);
            return true;
        }
        return false;
    };

    const SshExecResult installProbe = exec(probeInstallCommand(platform, version), 30000);
    if (refused(installProbe))
        return result;
    if (!installProbe.ok) {
        result.code = installProbe.errorCode;
        result.message = installProbe.message;
        emitLog(progress, QStringLiteral("Could not inspect the remote host: %1").arg(installProbe.message));
        return result;
    }
    const SshInstallProbe installed = parseInstallProbe(installProbe.stdoutText);
    if (installed.found && !installed.fromPath) {
        result.reusedInstall = true;
        result.remoteBinaryPath = installed.path;
    }

    bool stopFirst = false;
    bool untrusted = false;
    if (restart) {
        emitLog(progress, QStringLiteral("Host rejected the previous token. Restarting Vorlex host…"));
        stopFirst = true;
    } else {
        emitLog(progress, QStringLiteral("Checking whether Vorlex host is already running…"));
        const SshExecResult running = exec(probeRunningCommand(platform, marker), 20000);
        if (running.ok) {
            const SshRunningProbe probe =
                windows ? parseRunningProbe(joined(running)) : parseRunningProbe(running.stdoutText, marker);
            if (probe.running && shouldReuseRunningHost(probe.banner, version)) {
                result.ok = true;
                result.reusedRunning = true;
                result.port = probe.banner.port;
                result.token = probe.banner.token;
                if (!probe.banner.version.isEmpty())
                    result.version = probe.banner.version;
                persistPreparedSession(target, result, progress);
                emitLog(progress, QStringLiteral("Reusing the Vorlex host already listening on 127.0.0.1:%1").arg(result.port));
                return result;
            }
            if (probe.running && probe.banner.ok) {
                result.versionReplaced = true;
                emitLog(progress, QStringLiteral("Remote host version %1 does not match client %2. Installing the client "
                                                 "version alongside and replacing the leftover process.")
                                      .arg(probe.banner.version.isEmpty() ? QStringLiteral("(unknown)") : probe.banner.version,
                                           version));
                stopFirst = true;
            } else if (probe.running) {
                // A host of the user runs here but its banner is not to be
                // trusted, or not there yet: it is replaced, never joined by
                // a second. The POSIX start decides under the start lock,
                // where another window's host that was starting has its
                // banner and is joined, not stopped.
                untrusted = true;
                stopFirst = windows;
            }
        }
    }

    // The local runtime to upload, or empty with the failure set.
    const auto localRuntime = [&]() -> QString {
        const QString found = SshHostPlatform::findHostBinary(platform);
        if (!found.isEmpty() && SshHostPlatform::binaryMatchesKind(found, platform))
            return found;
        result.code = QStringLiteral("host_binary_missing");
        result.message = QStringLiteral("Host binary for %1 was not found on this laptop. Place %2 next to the app "
                                        "in host/%3/, or set the matching VORLEX_HOST_*_BINARY env var.")
                             .arg(SshHostPlatform::displayName(platform), fileName, SshHostPlatform::packageId(platform));
        emitLog(progress, result.message);
        return {};
    };
    const auto uploadFailed = [&](const SshExecResult &run, const QString &line) {
        result.code = run.errorCode.isEmpty() ? QStringLiteral("scp_failed") : run.errorCode;
        result.message = run.message;
        emitLog(progress, line);
    };

    // POSIX: the runtime to upload, placed and started in one run.
    QString upload;
    if (result.reusedInstall) {
        emitLog(progress, QStringLiteral("Reusing installed host runtime. Skipping copy and install."));
    } else {
        const QString found = SshHostPlatform::findHostBinary(platform);
        if (found.isEmpty() || !SshHostPlatform::binaryMatchesKind(found, platform)) {
            if (installed.found && installed.fromPath && !stopFirst && !untrusted) {
                result.remoteBinaryPath = installed.path;
                emitLog(progress, QStringLiteral("Using Vorlex from PATH. Skipping versioned copy."));
            } else {
                (void)localRuntime();
                return result;
            }
        } else if (!windows) {
            // The program keeps its debug sections; the host does not need them.
            upload = uploadCopy(found);
        } else {
            const QString local = found;
            emitLog(progress, QStringLiteral("Copying Vorlex host runtime to the remote machine…"));
        const SshExecResult folder = SshSession::exec(target, windowsVersionFolderCommand(version), options, 20000);
        if (!folder.ok) {
            result.code = folder.errorCode;
            result.message = folder.message;
            emitLog(progress, QStringLiteral("Could not create install directory: %1").arg(folder.message));
            return result;
        }
        const SshExecResult copy =
            SshSession::scp(target, local, remoteScpInstallPath(platform, version), options, 180000);
        if (!copy.ok) {
            uploadFailed(copy, QStringLiteral("Copy failed: %1").arg(copy.message));
            return result;
        }
        const QDir beside = QFileInfo(local).dir();
        const QString versionDir = QStringLiteral(".vorlex-server/bin/%1").arg(version);
        int copied = 0;
        const QFileInfoList dlls =
            beside.entryInfoList({QStringLiteral("*.dll")}, QDir::Files | QDir::Readable, QDir::Unsorted);
        for (const QFileInfo &dll : dlls) {
            const SshExecResult run = SshSession::scp(target, dll.absoluteFilePath(),
                                                      versionDir + QLatin1Char('/') + dll.fileName(), options,
                                                      180000);
            if (!run.ok) {
                uploadFailed(run, QStringLiteral("Runtime copy failed (%1): %2").arg(dll.fileName(), run.message));
                return result;
            }
            ++copied;
        }
        for (const QString &sub : {QStringLiteral("platforms"), QStringLiteral("tls")}) {
            const QDir subDir(beside.filePath(sub));
            if (!subDir.exists())
                continue;
            const SshExecResult made = SshSession::exec(target, windowsSubFolderCommand(version, sub), options, 20000);
            if (!made.ok) {
                result.code = made.errorCode;
                result.message = made.message;
                emitLog(progress, QStringLiteral("Could not create %1/: %2").arg(sub, made.message));
                return result;
            }
            const QFileInfoList plugins =
                subDir.entryInfoList({QStringLiteral("*.dll")}, QDir::Files | QDir::Readable, QDir::Unsorted);
            for (const QFileInfo &dll : plugins) {
                const SshExecResult run =
                    SshSession::scp(target, dll.absoluteFilePath(),
                                    versionDir + QLatin1Char('/') + sub + QLatin1Char('/') + dll.fileName(),
                                    options, 180000);
                if (!run.ok) {
                    uploadFailed(run, QStringLiteral("Plugin copy failed (%1/%2): %3")
                                          .arg(sub, dll.fileName(), run.message));
                    return result;
                }
                ++copied;
            }
        }
        if (copied == 0)
            emitLog(progress, QStringLiteral("Warning: no Qt/MinGW DLLs found next to %1; remote host may fail to "
                                             "start without them on PATH.")
                                  .arg(local));
        else
            emitLog(progress, QStringLiteral("Copied %1 runtime files beside the host binary.").arg(copied));
        result.reusedInstall = false;
        result.remoteBinaryPath = QStringLiteral("%USERPROFILE%\\.vorlex-server\\bin\\%1\\%2").arg(version, fileName);
        const SshExecResult where =
            SshSession::exec(target, windowsInstalledPathCommand(version, fileName), options, 15000);
        const SshInstallProbe placed = parseInstallProbe(where.stdoutText);
        if (placed.found && !placed.path.isEmpty())
            result.remoteBinaryPath = placed.path;
        emitLog(progress, QStringLiteral("Host binary installed."));
        }
    }

    // Start. The host makes its own token and prints it in its banner.
    QString runtime = result.remoteBinaryPath;
    if (runtime.isEmpty()) {
        runtime = windows ? QStringLiteral("%USERPROFILE%\\.vorlex-server\\bin\\%1\\%2").arg(version, fileName)
                          : QStringLiteral("$HOME/.vorlex-server/bin/%1/%2").arg(version, fileName);
    }
    SshExecResult start;
    // A second pass replaces a host of another version that the first
    // joined: another window started it while this one looked.
    for (int pass = 0; pass < 2; ++pass) {
        if (upload.isEmpty()) {
            emitLog(progress, result.reusedInstall
                                  ? QStringLiteral("Starting existing Vorlex host (or reusing it if already running)…")
                                  : QStringLiteral("Starting Vorlex host on 127.0.0.1 (token required)…"));
            start = exec(startHostCommand(platform, runtime, stopFirst, marker), 45000);
            if (refused(start))
                return result;
            // Another window's clean-up removed the version found installed
            // before the start took the lock: it is installed again.
            if (!windows && lines(start.stdoutText).contains(marker + QStringLiteral(" MISSING"))) {
                emitLog(progress, QStringLiteral("The installed host runtime is gone. Installing it again…"));
                upload = localRuntime();
                if (upload.isEmpty())
                    return result;
                upload = uploadCopy(upload);
            }
        }
        if (!upload.isEmpty()) {
            emitLog(progress, QStringLiteral("Copying Vorlex host runtime to the remote machine…"));
            // The upload goes into the owner-only root under a name nobody can
            // guess, never to a shared folder where another user could put or
            // swap a file of that name first.
            const SshExecResult folder = exec(uploadFolderCommand(), 20000);
            if (refused(folder))
                return result;
            const QString root = folder.ok ? parseUploadFolder(folder.stdoutText) : QString();
            if (root.isEmpty()) {
                result.code = folder.ok ? QStringLiteral("install_failed") : folder.errorCode;
                result.message = folder.ok ? QStringLiteral("Remote folder for the host runtime was not created.") : folder.message;
                emitLog(progress, QStringLiteral("Install failed: %1").arg(result.message));
                return result;
            }
            const QString uploadPath = remoteUploadPath(root, version);
            emitLog(progress, QStringLiteral("Installing into ~/.vorlex-server/bin/%1/…").arg(version));
            emitLog(progress, QStringLiteral("Starting Vorlex host on 127.0.0.1 (token required)…"));
            start = installAndStart(target, upload,
                                    posixInstallAndStartCommand(version, uploadPath, fileName, QFileInfo(upload).size(),
                                                                stopFirst, marker),
                                    marker, options);
            if (refused(start))
                return result;
            const SshInstallProbe placed = parseInstallProbe(start.stdoutText);
            if (!placed.found && !start.ok) {
                (void)exec(QStringLiteral("rm -f -- ") + shellQuote(uploadPath), 20000);
                uploadFailed(start, QStringLiteral("Copy failed: %1").arg(start.message));
                return result;
            }
            result.reusedInstall = false;
            if (placed.found) {
                result.remoteBinaryPath = placed.path;
                emitLog(progress, QStringLiteral("Host binary installed."));
            } else if (result.remoteBinaryPath.isEmpty()) {
                result.remoteBinaryPath = runtime;
            }
        }
        if (windows || pass > 0 || !start.ok || !joined(start).contains(marker + QLatin1String(" REUSED")))
            break;
        const SshHostBanner joinedHost = parseMarkedBanner(start.stdoutText, marker);
        if (!joinedHost.ok || versionsMatch(joinedHost.version, version))
            break;
        result.versionReplaced = true;
        emitLog(progress, QStringLiteral("Remote host version %1 does not match client %2. Replacing it…")
                              .arg(joinedHost.version.isEmpty() ? QStringLiteral("(unknown)") : joinedHost.version, version));
        // An upload the joined start did not place goes up again.
        stopFirst = true;
    }
    const QString said = windows ? QString() : marker + QLatin1Char(' ');
    const QString outputText = joined(start);
    if (!start.ok || outputText.contains(said + QLatin1String("ERR start_aborted"))
        || outputText.contains(said + QLatin1String("ERR start_timeout"))) {
        startFailure(&result, start.errorCode, outputText, progress, said);
        return result;
    }
    const SshHostBanner banner = windows ? parseHostBanner(start.stdoutText) : parseMarkedBanner(start.stdoutText, marker);
    if (!banner.ok) {
        result.code = QStringLiteral("host_banner_invalid");
        result.message = QStringLiteral("Vorlex host started but did not print a valid bootstrap banner.");
        emitLog(progress, result.message);
        return result;
    }
    result.ok = true;
    result.port = banner.port;
    result.token = banner.token;
    if (!banner.version.isEmpty())
        result.version = banner.version;
    result.reusedRunning = outputText.contains(said + QLatin1String("REUSED"));
    persistPreparedSession(target, result, progress);
    emitLog(progress, QStringLiteral("Host Local API is listening on 127.0.0.1:%1").arg(result.port));

    const SshExecResult cleanup = exec(leftoverCleanupCommand(platform, clientVersion()), 20000);
    if (cleanup.ok && (cleanup.stdoutText + cleanup.stderrText).contains(QLatin1String("CLEANED")))
        emitLog(progress, QStringLiteral("Removed leftover Vorlex host versions (kept %1).").arg(clientVersion()));
    return result;
}

SshHostKillResult SshHostInstall::kill(const SshHostConfig &target, bool acceptNew, Kind kind, const Progress &progress)
{
    SshHostKillResult result;
    if (target.hostName.trimmed().isEmpty() && target.alias.trimmed().isEmpty()) {
        result.code = QStringLiteral("invalid_target");
        result.message = QStringLiteral("SSH host is empty.");
        return result;
    }
    const SshArgOptions options = sessionOptions(acceptNew);
    emitLog(progress, QStringLiteral("Stopping Vorlex host on the remote machine…"));
    const bool windows = SshHostPlatform::isWindows(kind);
    const auto exec = [&](const QString &script, int timeoutMs) {
        return SshSession::exec(target, windows ? script : posixCommand(script), options, timeoutMs);
    };
    const SshExecResult stop = exec(killHostCommand(kind), 25000);
    if (stop.ok || joined(stop).contains(QLatin1String("KILLED"))) {
        const SshExecResult cleanup = exec(leftoverCleanupCommand(kind, clientVersion()), 20000);
        if (cleanup.ok)
            emitLog(progress, QStringLiteral("Removed leftover Vorlex host versions."));
        result.ok = true;
        emitLog(progress, QStringLiteral("Remote Vorlex host was stopped."));
        return result;
    }
    result.code = stop.errorCode.isEmpty() ? QStringLiteral("kill_failed") : stop.errorCode;
    result.message = stop.message.isEmpty() ? QStringLiteral("Unable to stop the remote Vorlex host.") : stop.message;
    emitLog(progress, QStringLiteral("Kill Remote Host failed: %1").arg(result.message));
    return result;
}

SshHostKillResult SshHostInstall::kill(const SshHostConfig &target, bool acceptNew, const Progress &progress)
{
    return kill(target, acceptNew, SshHostPlatform::LinuxX64, progress);
}

SshRemoteDirList SshHostInstall::listDirectories(const SshHostConfig &target, const QString &path, bool acceptNew,
                                                 Kind kind)
{
    SshRemoteDirList list;
    // A NUL would cut the script where ssh hands it on.
    if (path.contains(QChar(0))) {
        list.code = QStringLiteral("invalid_path");
        list.message = QStringLiteral("Remote folder path is not allowed.");
        return list;
    }
    const QString script = listDirectoriesCommand(kind, path);
    const SshExecResult run = SshSession::exec(target, SshHostPlatform::isWindows(kind) ? script : posixCommand(script),
                                               sessionOptions(acceptNew), 20000);
    if (run.ok)
        return parseDirListing(run.stdoutText);
    list.code = run.errorCode;
    list.message = run.message;
    return list;
}

SshRemoteDirList SshHostInstall::listDirectories(const SshHostConfig &target, const QString &path, bool acceptNew)
{
    return listDirectories(target, path, acceptNew, SshHostPlatform::LinuxX64);
}
