#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, when missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
    cmake ninja-build g++ lld ccache pkg-config git
    qt6-base-dev qt6-base-dev-tools libgl-dev zlib1g-dev
    qt6-websockets-dev
    qt6-l10n-tools qt6-translations-l10n
    ripgrep tree curl time
    dash zsh fish
    libvterm-dev libcmark-dev libfontconfig-dev libgumbo-dev
    protobuf-compiler libprotobuf-dev
    python3 clangd jq
    openssl libssl-dev
    openssh-client openssh-server libnss-wrapper sshfs
    chromium
    xvfb openbox xdotool trayer libxtst6 x11-utils x11-xserver-utils imagemagick
    dbus gnome-keyring libsecret-tools
    # an HTTP/2 server over TLS in front of the tests' stand-ins
    nginx-light
    # the Windows layers: their cross compiler and the wine that runs their smoke tests
    g++-mingw-w64-x86-64-posix wine64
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

# The reference MCP server (and the SDK the benchmark's node client uses),
# pinned, in a project folder that git ignores.
mcp_dir="$root/.deps/mcp"
mcp_pins=(@modelcontextprotocol/server-everything@2026.8.31 @modelcontextprotocol/sdk@1.32.2)
if [ ! -x "$mcp_dir/node_modules/.bin/mcp-server-everything" ] || [ ! -d "$mcp_dir/node_modules/@modelcontextprotocol/sdk" ]; then
    mkdir -p "$mcp_dir"
    [ -f "$mcp_dir/package.json" ] || echo '{"private": true}' > "$mcp_dir/package.json"
    (cd "$mcp_dir" && npm install --no-audit --no-fund --save-exact "${mcp_pins[@]}" >/dev/null)
fi

# pyright for the language-server tests, into tests/lsp/node_modules (ignored by git).
if [ ! -x "$root/tests/lsp/node_modules/.bin/pyright-langserver" ]; then
    npm ci --prefix "$root/tests/lsp" --no-audit --no-fund --loglevel=error
fi

# puppeteer-core for the browser snapshot benchmark, pinned, without a browser
# of its own (it drives the system Chromium).
pptr_dir="$root/.deps/puppeteer"
if [ ! -d "$pptr_dir/node_modules/puppeteer-core" ]; then
    mkdir -p "$pptr_dir"
    [ -f "$pptr_dir/package.json" ] || echo '{"private": true}' > "$pptr_dir/package.json"
    (cd "$pptr_dir" && npm install --no-audit --no-fund --save-exact puppeteer-core@24.22.0 >/dev/null)
fi

# The canvas runtime's TypeScript and JSX compiler (sucrase) and the bundler
# that folds it into the runtime script at build time (esbuild), and jsdom for
# the script's tests, pinned, in a project folder that git ignores.
canvas_dir="$root/.deps/canvas"
canvas_pins=(jsdom@26.1.0 sucrase@3.35.1 esbuild@0.28.2)
canvas_have=1
for pin in "${canvas_pins[@]}"; do
    name="${pin%@*}"
    grep -qs "\"version\": \"${pin##*@}\"" "$canvas_dir/node_modules/$name/package.json" || canvas_have=0
done
if [ "$canvas_have" -eq 0 ]; then
    mkdir -p "$canvas_dir"
    [ -f "$canvas_dir/package.json" ] || echo '{"private": true}' > "$canvas_dir/package.json"
    (cd "$canvas_dir" && npm install --no-audit --no-fund --save-exact "${canvas_pins[@]}" >/dev/null)
fi

# The Vazirmatn fonts, pinned; the TTFs the program ships and their licence are
# copied from here into resources/fonts/ (committed), so the build needs no network.
fonts_dir="$root/.deps/fonts"
if [ ! -d "$fonts_dir/node_modules/vazirmatn" ]; then
    mkdir -p "$fonts_dir"
    [ -f "$fonts_dir/package.json" ] || echo '{"private": true}' > "$fonts_dir/package.json"
    (cd "$fonts_dir" && npm install --no-audit --no-fund --save-exact vazirmatn@33.0.3 >/dev/null)
fi
