#!/usr/bin/env bash
# Builds the helper, installs it for the current user (a copy in
# ~/.local/share/Tavik/QuillmereHelper and a registration for Chrome, Edge, Brave and
# Chromium), and shows what is installed. Extra arguments go to the install command,
# for example: scripts/setup.sh --extension-id <address of an unpacked copy>
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh --build
fi
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target tavik-files-helper >/dev/null
helper=build/release/tavik-files-helper
"$helper" install "$@"
echo
"$helper" status
