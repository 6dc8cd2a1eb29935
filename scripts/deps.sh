#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, when missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
    cmake ninja-build g++ ccache pkg-config git
    qt6-base-dev qt6-base-dev-tools libgl-dev
    ripgrep
    dash zsh
    libvterm-dev
    protobuf-compiler libprotobuf-dev
    python3 clangd
)
# npm installs the pinned pyright below; Debian's when there is none.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# pyright for the language-server tests, into tests/lsp/node_modules (ignored by git).
if [ ! -x "$root/tests/lsp/node_modules/.bin/pyright-langserver" ]; then
    npm ci --prefix "$root/tests/lsp" --no-audit --no-fund --loglevel=error
fi
