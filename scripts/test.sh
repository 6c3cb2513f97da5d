#!/usr/bin/env bash
# Builds the helper and runs every test: the release build and ASan+UBSan run the
# whole suite, ThreadSanitizer the unit tests (contexts, queues, the server), Clang
# checks the lock annotations (a build that fails on any thread-safety warning), the
# fuzz targets run briefly, and the Windows build runs its tests under Wine.
# Usage: scripts/test.sh [--quick]   (--quick: release build only)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
quick=0
[ "${1:-}" = "--quick" ] && quick=1

step() { printf '\n=== %s\n' "$*"; }

build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

step "release build and tests"
build release
ctest --preset release -j "$jobs"

[ "$quick" = 1 ] && exit 0

step "ASan+UBSan build and tests"
build asan
ctest --preset asan -j "$jobs"

step "TSan build and unit tests"
build tsan
ctest --preset tsan -j "$jobs" -L unit

step "Clang thread-safety analysis (build only)"
build clang-tsa

if [ -x scripts/fuzz.sh ]; then
  step "fuzz targets, briefly"
  scripts/fuzz.sh 30
fi

if [ -x scripts/windows-tests.sh ]; then
  step "Windows build under Wine"
  scripts/windows-tests.sh
fi
