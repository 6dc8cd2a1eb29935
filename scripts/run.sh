#!/usr/bin/env bash
# Builds the program and starts the workbench; arguments go to vorlex.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" -DVORLEX_BUILD_TESTS=OFF
exec "$root/build/vorlex" "$@"
