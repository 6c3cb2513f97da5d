#!/usr/bin/env bash
# Installs the Debian packages the helper needs.
# Usage: scripts/install-deps.sh [--build]
#   --build   only what building the helper needs (scripts/setup.sh)
#   default   that, and what the tests, the fuzz targets and the benchmarks need
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

# One group a line, with what it is for above it.
build_packages=(
  # compilers and build tools of the presets
  build-essential cmake ninja-build pkg-config
  # libraries the program links; libssh is built from Debian's source package with a
  # patch of ours (scripts/build-deps.sh), which these fetch, check and unpack
  libssl-dev nlohmann-json3-dev
  dpkg-dev gpgv debian-archive-keyring patch xz-utils perl
  # the presets' configure looks for GoogleTest (HELPER_TESTS is on by default)
  libgtest-dev libgmock-dev
)

test_packages=(
  # a second compiler, for the checks that GCC lacks
  clang libclang-rt-14-dev
  # fuzzing: clang 16 is the first that compiles libstdc++ 12's std::expected (it
  # needs conditionally trivial special members); see the fuzz preset
  clang-16 libclang-rt-16-dev
  # test peers
  python3 python3-pytest python3-pyftpdlib python3-openssl python3-asyncssh python3-twisted
  vsftpd openssh-server openssh-client curl lftp sshpass openssl
  # a hosts file of the tests' own, whose lines keep their order (a name with a
  # silent first address; a name that only a proxy resolves)
  libnss-wrapper
  # proxies: SOCKS5 (with and without a password) and HTTP CONNECT
  dante-server tinyproxy
  # proftpd and pure-ftpd conflict with vsftpd in apt; their .debs are unpacked
  # into the test tree by tests/servers/fetch-ftpds.sh, which needs these libraries
  libhiredis0.14 libmemcached11 libmemcachedutil2 libpcre2-posix3 libsodium23 libcap2 libncursesw6
  # benchmarks: the extension's stand-in checks each download with XXH3
  libxxhash-dev
  # windows cross build and its tests; scripts/build-deps.sh builds OpenSSL and libssh
  # for it from Debian's source packages and checks their signatures
  g++-mingw-w64-x86-64-posix wine wine64 xvfb xdotool
  # real browsers: Chromium, and Firefox (driven over Marionette, no driver needed)
  chromium firefox-esr
)

case "${1:-}" in
  --build) packages=("${build_packages[@]}") ;;
  "") packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: install-deps.sh [--build]" >&2
    exit 2
    ;;
esac

# The browser test's driver runs on Node.js, which may come from another source than
# Debian (its own npm inside); take Debian's only when there is none.
if [ "${1:-}" != --build ] && ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root (apt-get)" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
