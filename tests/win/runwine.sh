#!/usr/bin/env bash
# Runs the Windows smoke programs under wine.
#   runwine.sh prefix <prefix>                      builds a fresh wine prefix
#   runwine.sh run <prefix> <have-compiler> <exe> [args...]
#   runwine.sh runx <prefix> <have-compiler> <exe> [args...]
#       the same on a display of its own (Xvfb), for windows and input
# A missing cross compiler or wine skips (exit 77) with the reason.
set -uo pipefail

find_wine() {
    local w
    for w in "$(command -v wine64 2>/dev/null)" /usr/lib/wine/wine64 "$(command -v wine 2>/dev/null)"; do
        [ -n "$w" ] && [ -x "$w" ] && { echo "$w"; return 0; }
    done
    return 1
}

skip() {
    echo "SKIP: $1"
    exit 77
}

mode="${1:-}"
prefix="${2:-}"
[ -n "$prefix" ] || { echo "usage: runwine.sh prefix|run|runx <prefix> ..."; exit 2; }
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

case "$mode" in
prefix)
    if [ -z "$wine" ]; then
        echo "wine64 is missing (scripts/deps.sh installs it): the Windows smoke tests skip"
        exit 0
    fi
    server="$(dirname "$wine")/wineserver"
    [ -x "$server" ] || server="$(command -v wineserver 2>/dev/null)"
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
    echo "wine prefix ready: $prefix"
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
        # The server names a free display itself: parallel tests never race for one.
        number="$(mktemp)"
        Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$number" >/dev/null 2>&1 &
        xvfb=$!
        trap 'kill "$xvfb" 2>/dev/null; rm -f "$number"' EXIT
        for _ in $(seq 600); do
            [ -s "$number" ] && break
            kill -0 "$xvfb" 2>/dev/null || { echo "FAIL: Xvfb did not start"; exit 1; }
            sleep 0.1
        done
        [ -s "$number" ] || { echo "FAIL: Xvfb named no display within 60 s"; exit 1; }
        export DISPLAY=":$(tr -dc 0-9 <"$number")"
    fi
    cd "$(dirname "$exe")" || exit 1
    if [ "$mode" = runx ]; then
        # A desktop of its own: the prefix's default one may already belong to
        # an explorer that other smoke programs started without a display.
        # That start hands back no exit code, so the smoke's totals decide.
        out="$(mktemp)"
        "$wine" explorer "/desktop=vorlex$$,1024x768" "$exe" "$@" | tee "$out"
        grep -Eq '^[1-9][0-9]* passed, 0 failed' "$out"
        rc=$?
        rm -f "$out"
        exit "$rc"
    fi
    "$wine" "$exe" "$@"
    ;;
*)
    echo "usage: runwine.sh prefix|run|runx <prefix> ..."
    exit 2
    ;;
esac
