#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" -DVORLEX_BUILD_TESTS=ON
cd "$root/build"
ctest --output-on-failure --timeout 900 -j "$(nproc)"
