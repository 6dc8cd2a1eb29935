#!/usr/bin/env bash
# Builds everything and runs the whole test suite; arguments go to the configure step.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" -DVORLEX_BUILD_TESTS=ON "$@"
# The SSH tests' sshd, run as root, wants its privilege separation folder.
if [ "$(id -u)" -eq 0 ]; then
    mkdir -p /run/sshd && chmod 0755 /run/sshd
fi
cd "$root/build"
# Two more tests than cores: the tests wait on browsers, servers and sshd
# for much of their time, and one per core left the cores idle half of it.
ctest --output-on-failure --timeout 900 -j "$(( $(nproc) + 2 ))"
