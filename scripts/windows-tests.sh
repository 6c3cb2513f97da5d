#!/usr/bin/env bash
# Builds the Windows executable (the test build without network backends) with
# mingw-w64 and runs its tests under Wine in a fresh prefix below the build folder:
# the unit tests, then tests/windows (registry, install folder, running copies,
# message boxes on a virtual display, host mode through pipes).
# Usage: scripts/windows-tests.sh
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "${JOBS:-2}"

build=$PWD/build/mingw
export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
rm -rf "$WINEPREFIX"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

# A run that hangs fails instead of holding CI until its own time limit.
timeout 900 wine "$build/unit_tests.exe" --gtest_brief=1
# The tests start their own Wine session on a virtual display; a lingering server of
# this one would hand them a desktop without it.
wineserver -k >/dev/null 2>&1 || true

linux_bin=""
for candidate in build/release/tavik-files-helper build/debug/tavik-files-helper; do
  if [ -x "$candidate" ]; then
    linux_bin=$PWD/$candidate
    break
  fi
done
HELPER_WIN_BUILD_DIR=$build HELPER_LINUX_BIN=$linux_bin \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/windows
