#!/usr/bin/env bash
# `vorlex --headless status` from start to exit, beside `git status` in the
# same repository (a local clone of this one unless a path is given), both
# pinned to the same cores. Needs hyperfine.
# Usage: bench/bench_headless_status.sh [vorlex binary] [repository]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
vorlex="$(realpath "${1:-$root/build/vorlex}")"
cpus="${BENCH_CPUS:-2-3}"
command -v hyperfine >/dev/null || { echo "hyperfine is needed (apt-get install hyperfine)" >&2; exit 1; }

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# A throw-away home and settings: the run reads or writes nothing of the user's.
for d in home config data cache state runtime; do mkdir -p "$tmp/$d"; chmod 700 "$tmp/$d"; done
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" \
    XDG_STATE_HOME="$tmp/state" XDG_RUNTIME_DIR="$tmp/runtime" VORLEX_SETTINGS_INI="$tmp/settings.ini"
unset VORLEX_GIT_ASKPASS VORLEX_SSH_ASKPASS

repo="${2:-}"
if [ -z "$repo" ]; then
    repo="$tmp/repo"
    git clone -q --local "$root" "$repo"
fi
repo="$(realpath "$repo")"

taskset -c "$cpus" hyperfine -N --warmup 5 --min-runs 30 --export-json "$tmp/result.json" \
    -n "vorlex --headless status" "$vorlex --headless status --workspace $repo --api-port 0" \
    -n "git status" "git -C $repo status"

python3 - "$tmp/result.json" <<'PY'
import json, sys
runs = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
ours, peer = runs["vorlex --headless status"], runs["git status"]
print(f"vorlex --headless status: {ours['mean']*1000:.1f} ms (median {ours['median']*1000:.1f} ms)")
print(f"git status:               {peer['mean']*1000:.1f} ms (median {peer['median']*1000:.1f} ms)")
print(f"ratio (mean): {ours['mean']/peer['mean']:.1f}x")
PY
