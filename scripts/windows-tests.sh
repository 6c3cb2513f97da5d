#!/usr/bin/env bash
# Builds the Windows executable with mingw-w64 (OpenSSL and libssh come from
# scripts/build-windows-deps.sh, which the configure step runs) and runs its tests
# under Wine in a fresh prefix below the build folder: the unit tests, tests/windows
# (registry, install folder, running copies, message boxes on a virtual display, host
# mode through pipes), then the integration scenarios marked "wine" with the Windows
# executable as the program under test, against the same servers the Linux run uses.
# Every step is bounded, so a hang fails instead of holding CI.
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

# A program that crashes under Wine may still end with status 0 (Wine's debugger
# takes the fault): only GoogleTest's own summary says that every test ran.
timeout 900 wine "$build/unit_tests.exe" --gtest_brief=1 2>&1 | tee "$build/unit_tests.log"
grep -q '^\[  PASSED  \]' "$build/unit_tests.log" && ! grep -q '^\[  FAILED  \]' "$build/unit_tests.log" || {
  echo "windows-tests: the unit tests did not all pass under Wine" >&2
  exit 1
}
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
  timeout 1200 /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/windows
wineserver -k >/dev/null 2>&1 || true

HELPER_WINE_EXE=$build/tavik-files-helper.exe \
  timeout 2400 /usr/bin/python3 -m pytest -q -p no:cacheprovider -m wine \
  tests/test_ftp_interop.py tests/test_ftp_transfer.py tests/test_ftp_trust.py tests/test_sftp.py \
  tests/test_proxy.py tests/test_cut_link.py tests/test_host.py tests/test_faults_ftp.py \
  tests/test_faults_sftp.py
