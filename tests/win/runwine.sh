#!/usr/bin/env bash
# Runs the Windows smoke programs under wine.
#   runwine.sh prefix <prefix>                      builds a fresh wine prefix
#       and starts its server and services, kept until "end"
#   runwine.sh run <prefix> <have-compiler> <exe> [args...]
#   runwine.sh runx <prefix> <have-compiler> <exe> [args...]
#       the same on a display of its own (Xvfb) and a copy of the prefix of
#       its own, for windows and input
#   runwine.sh end <prefix>                         ends the prefix's server
# A missing cross compiler or wine skips (exit 77) with the reason.
set -uo pipefail

find_wine() {
    local w
    for w in "$(command -v wine64 2>/dev/null)" /usr/lib/wine/wine64 "$(command -v wine 2>/dev/null)"; do
        [ -n "$w" ] && [ -x "$w" ] && { echo "$w"; return 0; }
    done
    return 1
}

find_server() {
    local s
    s="$(dirname "$1")/wineserver"
    [ -x "$s" ] || s="$(command -v wineserver 2>/dev/null)"
    echo "$s"
}

# Ends the wine session of the prefix in WINEPREFIX: its server and every
# process of it, all started by these tests.
end_session() {
    [ -n "$server" ] && [ -d "$WINEPREFIX" ] && "$server" -k >/dev/null 2>&1
    return 0
}

skip() {
    echo "SKIP: $1"
    exit 77
}

# Runs the rest of its arguments once process $1 is gone, in a process of
# its own: ctest's timeout kills a runner and its children, never a wine
# session, which would then outlive the run.
after_exit() {
    local watched="$1"
    shift
    ( ( while kill -0 "$watched" 2>/dev/null; do sleep 1; done; "$@" ) </dev/null >/dev/null 2>&1 & )
}

# A prefix copy of a display test: its session, its Xvfb and its folders.
end_private() {
    [ -d "$private" ] || return 0
    end_session
    if [ -n "$xvfb" ] && grep -qa '^Xvfb' "/proc/$xvfb/cmdline" 2>/dev/null; then
        kill "$xvfb" 2>/dev/null
    fi
    rm -rf "$private" "$private.tmp"
}

# A totals line of a smoke program that passed: checks ran and none failed.
passed() {
    grep -Eq '^[1-9][0-9]* passed, 0 failed' "$1"
}

mode="${1:-}"
prefix="${2:-}"
[ -n "$prefix" ] || { echo "usage: runwine.sh prefix|run|runx|end <prefix> ..."; exit 2; }
# wine takes only an absolute prefix.
prefix="$(realpath -m "$prefix")"

export WINEPREFIX="$prefix"
# Wine's server keeps a folder in the temporary folder that it never removes:
# one beside the prefix keeps the machine's own clean.
export TMPDIR="$prefix.tmp"
mkdir -p "$TMPDIR"
export WINEDEBUG=-all
# No Mono or Gecko installer prompts while the prefix is built.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Only a display this script starts itself is used: never the user's.
unset DISPLAY WAYLAND_DISPLAY

wine="$(find_wine)"
server=""
[ -n "$wine" ] && server="$(find_server "$wine")"

case "$mode" in
prefix)
    if [ -z "$wine" ]; then
        echo "wine64 is missing (scripts/deps.sh installs it): the Windows smoke tests skip"
        exit 0
    fi
    # Only a wine prefix is made anew: a wrong argument never empties a folder.
    if [ -d "$prefix" ] && [ -n "$(ls -A "$prefix")" ] && [ ! -e "$prefix/dosdevices" ] \
        && [ ! -e "$prefix/system.reg" ] && [ ! -e "$prefix/drive_c" ]; then
        echo "FAIL: $prefix holds something other than a wine prefix"
        exit 1
    fi
    # A session an interrupted run left on this prefix goes with it, and so
    # do the display tests' copies of it.
    end_session
    for private in "$prefix".x*; do
        case "${private#"$prefix".x}" in
        ''|*[!0-9]*) continue ;;
        esac
        WINEPREFIX="$private" TMPDIR="$private.tmp" xvfb="" end_private
    done
    # On a busy machine a first boot now and then fails at once: it is
    # tried again on a prefix made anew.
    for attempt in 1 2 3; do
        rm -rf "$prefix" "$TMPDIR"
        mkdir -p "$(dirname "$prefix")" "$TMPDIR"
        "$wine" wineboot --init >"$TMPDIR/wineboot.log" 2>&1
        rc=$?
        [ -n "$server" ] && "$server" -w
        [ "$rc" -eq 0 ] && break
        echo "wineboot failed ($rc), attempt $attempt:"
        tail -n 5 "$TMPDIR/wineboot.log"
    done
    [ "$rc" -eq 0 ] || exit 1
    # One server and one set of services for the whole run, started here
    # without a display: a server that stops whenever no smoke program runs
    # starts anew under the next, services and all, in its surroundings.
    if [ -n "$server" ]; then
        "$server" -p </dev/null >/dev/null 2>&1
        "$wine" cmd /c exit </dev/null >/dev/null 2>&1
        # A run that is interrupted never gets to "end": the session ends
        # when ctest does, unless the prefix was made anew meanwhile (a new
        # folder can get the old one's inode, not its birth time).
        made="$(stat -c '%i %W' "$prefix")"
        after_exit "$PPID" bash -c '[ "$(stat -c "%i %W" "$1" 2>/dev/null)" = "$2" ] && "$3" -k' _ "$prefix" "$made" "$server"
    fi
    echo "wine prefix ready: $prefix"
    ;;
end)
    [ -n "$wine" ] || exit 0
    end_session
    echo "wine session ended: $prefix"
    ;;
run|runx)
    have_compiler="${3:-0}"
    exe="${4:-}"
    shift 4
    case "$have_compiler" in
    1|ON|TRUE|YES) ;;
    *) skip "x86_64-w64-mingw32-g++-posix is missing (scripts/deps.sh installs g++-mingw-w64-x86-64-posix)" ;;
    esac
    [ -n "$wine" ] || skip "wine64 is missing (scripts/deps.sh installs wine64)"
    [ -f "$exe" ] || { echo "FAIL: $exe was not built"; exit 1; }
    [ -d "$prefix" ] || { echo "FAIL: no wine prefix at $prefix (the win_prefix fixture builds it)"; exit 1; }
    if [ "$mode" = runx ]; then
        command -v Xvfb >/dev/null 2>&1 || skip "Xvfb is missing (scripts/deps.sh installs xvfb)"
        # A prefix of its own: the services of a shared one, started under
        # this program, would hold its display and end with it.
        private="$prefix.x$$"
        rm -rf "$private" "$private.tmp"
        cp -a "$prefix" "$private" || { echo "FAIL: could not copy the prefix"; exit 1; }
        export WINEPREFIX="$private" TMPDIR="$private.tmp"
        mkdir -p "$TMPDIR"
        number="$(mktemp)"
        out="$(mktemp)"
        xvfb=""
        trap 'end_private; rm -f "$number" "$out"' EXIT
        # The server names a free display itself: parallel tests never race for one.
        Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$number" >/dev/null 2>&1 &
        xvfb=$!
        after_exit $$ end_private
        for _ in $(seq 600); do
            [ -s "$number" ] && break
            kill -0 "$xvfb" 2>/dev/null || { echo "FAIL: Xvfb did not start"; exit 1; }
            sleep 0.1
        done
        [ -s "$number" ] || { echo "FAIL: Xvfb named no display within 60 s"; exit 1; }
        export DISPLAY=":$(tr -dc 0-9 <"$number")"
        cd "$(dirname "$exe")" || exit 1
        # A desktop of its own. That start hands back no exit code, so the
        # smoke's totals decide; a desktop still up well after them is
        # ended with its session.
        "$wine" explorer "/desktop=vorlex$$,1024x768" "$exe" "$@" >"$out" 2>&1 &
        desk=$!
        tail -n +1 -f --pid="$desk" "$out" &
        shown=$!
        # A program that crashed or hangs prints no totals and its desktop
        # stays up (a crash shows a dialog there): it fails well before
        # ctest's timeout, which would leave its session running.
        totals=""
        while kill -0 "$desk" 2>/dev/null; do
            if [ -z "$totals" ] && grep -Eq '^[0-9]+ passed, [0-9]+ failed' "$out"; then
                totals=$SECONDS
            elif [ -n "$totals" ] && [ $((SECONDS - totals)) -ge 30 ]; then
                echo "the desktop was still up 30 s after the totals: its wine session is ended"
                end_session
                break
            elif [ -z "$totals" ] && [ "$SECONDS" -ge 120 ]; then
                echo "FAIL: no totals within 120 s: the wine session is ended"
                end_session
                break
            fi
            sleep 0.2
        done
        wait "$desk" 2>/dev/null
        wait "$shown" 2>/dev/null
        passed "$out"
        exit $?
    fi
    cd "$(dirname "$exe")" || exit 1
    out="$(mktemp)"
    trap 'rm -f "$out"' EXIT
    # The output goes through a file: a process the program left behind
    # holds it open, and a pipe would wait for that process until ctest's
    # timeout. The end of the run ends it with the session.
    run_program() {
        "$wine" "$exe" "$@" <&0 >"$out" 2>&1 &
        local program=$!
        tail -s 0.2 -n +1 -f --pid="$program" "$out" &
        local shown=$!
        wait "$program"
        rc=$?
        wait "$shown"
    }
    run_program "$@"
    # Wine that ends at once with nothing said never ran the program: its
    # code and errors are shown, and the program runs once more.
    if [ "$rc" -ne 0 ] && [ ! -s "$out" ]; then
        echo "wine ended with code $rc before the program printed anything: once more, with wine's errors shown"
        WINEDEBUG=err+all run_program "$@"
    fi
    # A crash can end wine with code 0 (its debugger ends the program):
    # only a program that printed passing totals passed.
    [ "$rc" -eq 0 ] && ! passed "$out" && { echo "FAIL: the program printed no passing totals"; rc=1; }
    exit "$rc"
    ;;
*)
    echo "usage: runwine.sh prefix|run|runx|end <prefix> ..."
    exit 2
    ;;
esac
