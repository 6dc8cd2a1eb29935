#!/usr/bin/env bash
# Type-checks sources with the cross compiler, each behind one precompiled
# header of the Qt headers the program's code includes most (as its own
# build puts them in front of every unit), so Qt is parsed once, not per file.
#   gluecheck.sh <compiler> <flags...> --header <header> -- <sources...>
set -uo pipefail
compiler="$1"; shift
flags=()
while [ $# -gt 0 ] && [ "$1" != "--header" ]; do flags+=("$1"); shift; done
shift; header="$1"; shift
[ "${1:-}" = "--" ] && shift
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$header" "$work/glue.h"
if ! "$compiler" "${flags[@]}" -x c++-header "$work/glue.h" -o "$work/glue.h.gch"; then
    echo "FAIL: the precompiled header does not compile"
    exit 1
fi
failed=0
for source in "$@"; do
    "$compiler" "${flags[@]}" -fsyntax-only -Winvalid-pch -include "$work/glue.h" "$source" || { echo "FAIL: $source"; failed=1; }
done
exit $failed
