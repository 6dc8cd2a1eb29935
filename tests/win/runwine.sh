#!/usr/bin/env bash
# Runs the Windows smoke programs under wine.
#   runwine.sh prefix <prefix>                      builds a fresh wine prefix
#   runwine.sh run <prefix> <have-compiler> <exe> [args...]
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
[ -n "$prefix" ] || { echo "usage: runwine.sh prefix|run <prefix> ..."; exit 2; }
# wine takes only an absolute prefix.
prefix="$(realpath -m "$prefix")"

export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No Mono or Gecko installer prompts while the prefix is built.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

wine="$(find_wine)"

case "$mode" in
prefix)
    if [ -z "$wine" ]; then
        echo "wine64 is missing (scripts/deps.sh installs it): the Windows smoke tests skip"
        exit 0
    fi
    rm -rf "$prefix"
    mkdir -p "$(dirname "$prefix")"
    "$wine" wineboot --init >/dev/null 2>&1
    rc=$?
    server="$(dirname "$wine")/wineserver"
    [ -x "$server" ] || server="$(command -v wineserver 2>/dev/null)"
    [ -n "$server" ] && "$server" -w
    [ "$rc" -eq 0 ] || { echo "wineboot failed ($rc)"; exit 1; }
    echo "wine prefix ready: $prefix"
    ;;
run)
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
    cd "$(dirname "$exe")" || exit 1
    "$wine" "$exe" "$@"
    ;;
*)
    echo "usage: runwine.sh prefix|run <prefix> ..."
    exit 2
    ;;
esac
