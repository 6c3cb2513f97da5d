#!/usr/bin/env bash
# Builds the helper and runs every test: the release build and ASan+UBSan run the
# whole suite, ThreadSanitizer the unit tests (contexts, queues, the server), Clang
# checks the lock annotations (a build that fails on any thread-safety warning), the
# fuzz targets run briefly, and the Windows build runs its tests under Wine.
#
# It first installs what the tests need, so that a fresh machine runs them against
# their real peers: as root, the Debian packages of scripts/install-deps.sh (compilers,
# libraries, test servers, Wine, Chromium, Firefox); and the browser test's driver from its npm
# lock file. Both are skipped when already there.
# Usage: scripts/test.sh [--quick]   (--quick: release build only)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
quick=0
[ "${1:-}" = "--quick" ] && quick=1

began=$SECONDS
stage_began=$SECONDS
step() {
  printf '\n=== %s (the stage before took %d s; %d s in all)\n' "$*" \
    $((SECONDS - stage_began)) $((SECONDS - began))
  stage_began=$SECONDS
}
trap 'printf "\n=== done or stopped after %d s\n" $((SECONDS - began))' EXIT

step "test dependencies"
if [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh
else
  echo "not root: the Debian packages of scripts/install-deps.sh are taken as installed"
fi
# npm leaves its own copy of the lock file in node_modules: a newer lock file means
# the driver changed since it was installed.
lock=tests/browser/package-lock.json
if [ -f "$lock" ] && [ ! "$lock" -ot tests/browser/node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --prefix tests/browser
fi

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
