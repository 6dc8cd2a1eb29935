/*
 * Holds two bash scripts that install a downloaded Debian package once the program has quit. The
 * helper script waits for the program to end, runs the text of the install script with raised
 * rights and then starts the program again. Arguments go by position and results come back as exit
 * statuses and log lines, so a change to either must be made on both sides.
 */
#include "core/update/updatescripts.h"

// Takes the package path and the expected SHA-256. It exits with 4 if the copy is refused and 3 if
// the digest differs; a failed apt-get passes on its own status, and set -e ends the script if the
// second dpkg fails. The digest is compared as text with the output of sha256sum, so it must be
// lowercase hex.
QByteArray UpdateScripts::installScript()
{
    // The SH delimiter is needed: the script contains a closing parenthesis followed by a quote,
    // which would end a raw string without one.
    return QByteArrayLiteral(R"SH(#!/bin/bash
set -euo pipefail
DEB="${1:?package path required}"
SHA="${2:?expected sha256 required}"
echo "install_start $(date -Is)"
echo "deb=$DEB"
# The package lies in the user's folder: install a private copy, checked here
# as root, so a file swapped after the program's check is never installed.
WORK="$(mktemp -d)"
trap 'rm -rf -- "$WORK"' EXIT
# Copied through one open descriptor: the name is never followed as a link,
# a FIFO or device is never read (opened without waiting, then refused), and
# only a regular file of the user who asked for the install is taken.
if ! perl -e '
use strict;
use Fcntl qw(:DEFAULT :mode F_GETFL F_SETFL);
my ($from, $to) = @ARGV;
my $owner = $ENV{PKEXEC_UID} // $ENV{SUDO_UID} // $<;
sysopen(my $in, $from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK) or die "cannot open the package: $!\n";
my @st = stat($in) or die "cannot stat the package: $!\n";
S_ISREG($st[2]) or die "the package is not a regular file\n";
$st[4] == $owner or die "the package belongs to uid $st[4], not to uid $owner\n";
my $flags = fcntl($in, F_GETFL, 0) or die "fcntl: $!\n";
fcntl($in, F_SETFL, $flags & ~O_NONBLOCK) or die "fcntl: $!\n";
sysopen(my $out, $to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600) or die "cannot create the copy: $!\n";
my $buffer;
while (1) {
    my $n = sysread($in, $buffer, 1 << 20);
    defined $n or die "cannot read the package: $!\n";
    last if $n == 0;
    my $at = 0;
    while ($at < $n) {
        my $w = syswrite($out, $buffer, $n - $at, $at);
        defined $w or die "cannot write the copy: $!\n";
        $at += $w;
    }
}
close($out) or die "cannot write the copy: $!\n";
' "$DEB" "$WORK/update.deb" 2>&1; then
    echo "copy_refused"
    exit 4
fi
GOT="$(sha256sum -- "$WORK/update.deb" | cut -d' ' -f1)"
if [ "$GOT" != "$SHA" ]; then
    echo "digest_mismatch expected=$SHA"
    exit 3
fi
echo "digest_ok"
if dpkg -i "$WORK/update.deb"; then
    echo "dpkg_ok"
else
    echo "dpkg_failed_retrying_with_apt_fix"
    # Unattended as root: install missing dependencies, never remove a package.
    apt-get install -f -y --no-remove || {
        status=$?
        echo "apt_fix_failed status=$status (missing dependencies not installed; removals are refused)"
        exit "$status"
    }
    dpkg -i "$WORK/update.deb"
    echo "dpkg_ok_after_fix"
fi
echo "install_ok $(date -Is)"
)SH");
}

// Tests the process up to 180 times, half a second apart, so it goes on after about 90 seconds
// even if the process is still there. sudo is used only where pkexec is not installed, first
// without a prompt; with neither the status is 127. There is no set -e, so a failed install is
// still logged, but the relaunch needs status 0.
QByteArray UpdateScripts::helperScript()
{
    // The word after the install script's text becomes $0 under bash -c; without it the package
    // and digest would not arrive as $1 and $2.
    return QByteArrayLiteral(R"SH(#!/bin/bash
set -u
APP_PID="${1:?process id required}"
DEB="${2:?package path required}"
APP="${3:?program path required}"
LOG="${4:?log path required}"
INSTALL_SCRIPT="${5:?install script required}"
SHA="${6:?expected sha256 required}"
echo "waiting pid $APP_PID" >>"$LOG"
tries=0
while [ "$tries" -lt 180 ]; do
    kill -0 "$APP_PID" 2>/dev/null || break
    sleep 0.5
    tries=$((tries + 1))
done
sleep 1
echo "running install helper" >>"$LOG"
status=1
if command -v pkexec >/dev/null 2>&1; then
    if pkexec /bin/bash -c "$INSTALL_SCRIPT" vorlex-install "$DEB" "$SHA" >>"$LOG" 2>&1; then status=0; else status=$?; fi
elif command -v sudo >/dev/null 2>&1; then
    if sudo -n /bin/bash -c "$INSTALL_SCRIPT" vorlex-install "$DEB" "$SHA" >>"$LOG" 2>&1; then
        status=0
    elif sudo /bin/bash -c "$INSTALL_SCRIPT" vorlex-install "$DEB" "$SHA" >>"$LOG" 2>&1; then
        status=0
    else
        status=$?
    fi
else
    echo "no_elevation_tool" >>"$LOG"
    status=127
fi
echo "setup_exit $status" >>"$LOG"
target=""
for candidate in /usr/bin/vorlex /opt/vorlex/vorlex "$APP"; do
    if [ -f "$candidate" ] && [ -x "$candidate" ]; then
        target="$candidate"
        break
    fi
done
if [ "$status" -eq 0 ] && [ -n "$target" ]; then
    nohup "$target" >/dev/null 2>&1 &
    echo "launched $target" >>"$LOG"
else
    echo "skip_launch status=$status relaunch=$target" >>"$LOG"
fi
)SH");
}
