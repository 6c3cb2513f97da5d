#!/usr/bin/env bash
# Builds the libraries the helper links statically from Debian's source packages, and
# prints the folder that holds them:
#   windows  OpenSSL 3 and libssh, cross-built with mingw-w64 (Debian has no mingw builds)
#   linux    libssh, against the system's OpenSSL (libssl-dev)
# Both systems link the same libssh version with the same changes: the patches of
# scripts/patches/ (a client identification of our own; no peek before each socket
# read where poll() is emulated, which only Windows builds) and larger socket reads
# (libssh_max_buf below).
#
# The sources come from Debian's signed archive (bookworm and bookworm-security, the
# newest version that can be fetched), never a prebuilt binary. apt checks every piece
# against the signed index, dpkg-source checks the .dsc's checksums, and the upstream
# tarball's signature is checked against the upstream key the source package carries.
#
# The result lives outside the clone, in a folder named after everything that shapes it:
# the source versions, the toolchain's package versions, this script, the patches and
# the toolchain file. A second run finds that folder and only prints it. The apt index
# is refreshed once a day (or with --refresh), so a security update is picked up
# without making every run go to the network. Both systems share the index and the
# fetched sources, so both build the version chosen last.
#
# Usage: scripts/build-deps.sh windows|linux [--refresh]   (progress on stderr, path on stdout)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
script="$repo/scripts/build-deps.sh"
patches=("$repo"/scripts/patches/libssh-*.patch)
toolchain="$repo/cmake/mingw-w64.cmake"
cache="${HELPER_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tavik-files-helper}"
host=x86_64-w64-mingw32
jobs=${JOBS:-$(nproc)}
packages=(openssl libssh)
# libssh reads the socket MAX_BUF_SIZE bytes at a time, after a poll each (4 KiB by
# default): a quarter of a million reads and polls per 512 MiB downloaded, the largest
# share of the helper's CPU on an SFTP download. A read takes only what the socket
# holds. On Linux 256 KiB: with 1 MiB a download cost the helper 40% more CPU, since
# the bytes of so large a read have left the processor's cache when they are
# decrypted. On Windows 1 MiB: each socket call is dearer there (under Wine a round
# trip through its server), and a 64 MiB download under Wine made 126 reads instead
# of 328 and ran 10-20% faster.
target=${1:-}
case "$target" in
  windows)
    toolchain_packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
      binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev cmake)
    libssh_max_buf=$((1024 * 1024))
    ;;
  linux)
    toolchain_packages=(gcc libc6-dev libssl-dev cmake ninja-build)
    libssh_max_buf=$((256 * 1024))
    ;;
  *)
    echo "usage: scripts/build-deps.sh windows|linux [--refresh]" >&2
    exit 2
    ;;
esac
refresh=0
[ "${2:-}" = "--refresh" ] && refresh=1

say() { printf '%s-deps: %s\n' "$target" "$*" >&2; }
die() {
  printf '%s-deps: ERROR: %s\n' "$target" "$*" >&2
  exit 1
}

root="$cache/$target-deps"
mkdir -p "$root" "$cache/debian-sources"
# One build at a time per system: a second one waits and then finds the build done.
exec 9>"$root/.lock"
flock 9
# The index and the fetched sources, shared by both systems, have a lock of their own,
# held only while they are read or fetched.
exec 8>"$cache/debian-sources/.lock"
flock 8

# A private apt state: the machine's sources and lists stay as they are, and no root
# rights are needed to read the index.
aptdir="$cache/debian-sources/apt"
mkdir -p "$aptdir/lists/partial" "$aptdir/cache/archives/partial" "$aptdir/sources.list.d"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -r "$keyring" ] || die "$keyring is missing (package debian-archive-keyring)"
mirror=${DEBIAN_MIRROR:-http://deb.debian.org}
cat >"$aptdir/sources.list" <<EOF
deb-src [signed-by=$keyring] $mirror/debian bookworm main
deb-src [signed-by=$keyring] $mirror/debian-security bookworm-security main
EOF
apt_opts=(
  -o "Dir::Etc::SourceList=$aptdir/sources.list"
  -o "Dir::Etc::SourceParts=$aptdir/sources.list.d"
  -o "Dir::State::Lists=$aptdir/lists"
  -o "Dir::Cache=$aptdir/cache"
  -o "APT::Sandbox::User=$(id -un)"
  -o Debug::NoLocking=1
  -o Acquire::Retries=3
)

# resolved holds one "package version" line per package: the newest version of the
# index whose files the mirror serves (an index can list a version before or after the
# mirror carries its files).
resolved="$aptdir/resolved"
fetch_dir() { echo "$cache/debian-sources/$1_$2"; }

fetch() { # package version -> 0 when its source files are in fetch_dir
  local dir
  dir=$(fetch_dir "$1" "$2")
  [ -f "$dir/.fetched" ] && return 0
  rm -rf "$dir" && mkdir -p "$dir"
  if (cd "$dir" && apt-get "${apt_opts[@]}" source --download-only -q "$1=$2" >"$dir/apt.log" 2>&1); then
    touch "$dir/.fetched"
    return 0
  fi
  return 1
}

resolve() {
  say "refreshing the Debian source index"
  apt-get "${apt_opts[@]}" update -q >"$aptdir/update.log" 2>&1 || {
    cat "$aptdir/update.log" >&2
    return 1
  }
  local out="" pkg versions newest v chosen
  for pkg in "${packages[@]}"; do
    # Newest first, in dpkg's order of versions.
    versions=$(apt-cache "${apt_opts[@]}" showsrc "$pkg" | sed -n "s/^Version: //p" | sort -u |
      python3 -c '
import functools, subprocess, sys
def cmp(a, b):
    return -1 if subprocess.call(["dpkg", "--compare-versions", a, "lt", b]) == 0 else 1
print("\n".join(sorted(sys.stdin.read().split(), key=functools.cmp_to_key(cmp), reverse=True)))')
    [ -n "$versions" ] || die "no source package $pkg in the index"
    newest=$(echo "$versions" | head -n1)
    chosen=""
    for v in $versions; do
      if fetch "$pkg" "$v"; then
        chosen=$v
        break
      fi
      say "warning: $pkg $v is in the index but the mirror does not serve it; trying an older one"
    done
    [ -n "$chosen" ] || die "no version of $pkg could be fetched"
    [ "$chosen" = "$newest" ] || say "warning: building $pkg $chosen, not the newest listed ($newest)"
    out+="$pkg $chosen"$'\n'
  done
  printf '%s' "$out" >"$resolved.new"
  mv "$resolved.new" "$resolved"
}

if [ "$refresh" = 1 ] || [ ! -f "$resolved" ] || [ -n "$(find "$resolved" -mmin +1440)" ]; then
  if ! resolve; then
    [ -f "$resolved" ] || die "cannot read the Debian source index and none is cached"
    say "warning: the Debian source index could not be refreshed; using the cached choice"
    touch "$resolved"
  fi
fi

declare -A version
while read -r pkg v; do version[$pkg]=$v; done <"$resolved"
for pkg in "${packages[@]}"; do
  [ -n "${version[$pkg]:-}" ] || die "no version resolved for $pkg (run with --refresh)"
done

key_input() {
  for pkg in "${packages[@]}"; do echo "source $pkg ${version[$pkg]}"; done
  for pkg in "${toolchain_packages[@]}"; do
    echo "tool $pkg $(dpkg-query -W -f='${Version}' "$pkg" 2>/dev/null || echo missing)"
  done
  echo "script $(sha256sum <"$script" | cut -d' ' -f1)"
  for p in "${patches[@]}"; do echo "patch $(basename "$p") $(sha256sum <"$p" | cut -d' ' -f1)"; done
  [ "$target" = windows ] && echo "toolchain $(sha256sum <"$toolchain" | cut -d' ' -f1)"
  echo "system $target libssh-max-buf $libssh_max_buf"
}
key=$(key_input | sha256sum | cut -c1-16)
prefix="$root/$key"

# Builds of other versions, scripts or tools stay for two weeks after their last use
# (.used) or their build (.complete; older scripts stamp no use): another checkout with
# another script may still link one.
forget_old() {
  touch "$prefix/.used"
  local old
  for old in "$root"/*/; do
    old=${old%/}
    if [ "$old" != "$prefix" ] && [ -f "$old/.key" ] &&
      [ -z "$(find "$old" -maxdepth 1 \( -name .used -o -name .complete \) -mtime -14)" ]; then
      rm -rf "$old"
    fi
  done
}

if [ -f "$prefix/.complete" ]; then
  forget_old
  echo "$prefix"
  exit 0
fi

tools=(dpkg-source gpgv patch cmake ninja perl)
if [ "$target" = windows ]; then tools+=("$host-gcc-posix" make); else tools+=(gcc); fi
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
done

if [ "$target" = windows ]; then
  say "building OpenSSL ${version[openssl]} and libssh ${version[libssh]} for $host into $prefix"
else
  say "building libssh ${version[libssh]} into $prefix"
fi
started=$(date +%s)
work="$root/work/$key"
# Whatever an interrupted run left is not trusted: only .complete marks a finished build.
rm -rf "$prefix" "$work"
mkdir -p "$prefix" "$work"

finish() {
  key_input >"$prefix/.key"
  touch "$prefix/.complete"
  rm -rf "$work"
  forget_old
  say "done in $(($(date +%s) - started)) s"
  echo "$prefix"
  exit 0
}

# An OpenPGP key in ASCII armour as the binary keyring gpgv reads, without gpg itself.
dearmor() {
  python3 - "$1" <<'PY'
import base64, re, sys
text = open(sys.argv[1]).read()
blocks = re.findall(r"-----BEGIN PGP PUBLIC KEY BLOCK-----\n(.*?)-----END PGP PUBLIC KEY BLOCK-----",
                    text, re.S)
if not blocks:
    sys.exit("no public key block")
for block in blocks:
    lines = block.split("\n")
    body = lines[lines.index("") + 1:]  # armour headers end at the first empty line
    lines = [l for l in body if l and not l.startswith("=")]
    sys.stdout.buffer.write(base64.b64decode("".join(lines)))
PY
}

unpack() { # package -> prints the unpacked source tree
  local pkg=$1 v=${version[$1]} dir dsc orig asc
  dir=$(fetch_dir "$pkg" "$v")
  [ -f "$dir/.fetched" ] || fetch "$pkg" "$v" || die "cannot fetch $pkg $v: $(tail -n3 "$dir/apt.log")"
  dsc=$(ls "$dir"/*.dsc)
  orig=$(ls "$dir"/*.orig.tar.* | grep -v '\.asc$')
  asc=$(ls "$dir"/*.orig.tar.*.asc 2>/dev/null || true)
  local keyfile="$work/$pkg-upstream.asc"
  tar -xOf "$(ls "$dir"/*.debian.tar.*)" debian/upstream/signing-key.asc >"$keyfile" 2>/dev/null || true
  if [ -s "$keyfile" ] && [ -n "$asc" ]; then
    dearmor "$keyfile" >"$work/$pkg-upstream.gpg" || die "cannot read $pkg's upstream signing key"
    # gpgv exits non-zero on a bad or unknown signature; its report goes to stderr.
    gpgv --keyring "$work/$pkg-upstream.gpg" "$asc" "$orig" 2>"$work/$pkg-gpgv.log" || {
      cat "$work/$pkg-gpgv.log" >&2
      rm -f "$dir/.fetched" # fetched anew next time
      die "the upstream signature of $(basename "$orig") does not verify"
    }
    say "upstream signature of $(basename "$orig") verified"
  else
    say "warning: $pkg $v carries no upstream signature to check"
  fi
  # dpkg-source checks the checksums the .dsc lists and, once more, the upstream
  # signature; Debian's patches are applied (they are security fixes).
  dpkg-source --require-strong-checksums -x "$dsc" "$work/$pkg-src" >"$work/$pkg-dpkg-source.log" 2>&1 || {
    cat "$work/$pkg-dpkg-source.log" >&2
    rm -f "$dir/.fetched"
    die "dpkg-source refused $(basename "$dsc")"
  }
  echo "$work/$pkg-src"
}

libssh_src=$(unpack libssh)
[ "$target" = windows ] && openssl_src=$(unpack openssl)
flock -u 8
for p in "${patches[@]}"; do
  patch -d "$libssh_src" -p1 --forward --batch <"$p" >"$work/libssh-patch.log" 2>&1 || {
    cat "$work/libssh-patch.log" >&2
    die "$(basename "$p") does not apply to libssh ${version[libssh]}"
  }
done

build_libssh() { # extra cmake options
  say "building libssh"
  (
    cmake -S "$libssh_src" -B "$work/libssh-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_C_FLAGS="-DMAX_BUF_SIZE=$libssh_max_buf" \
      -DBUILD_SHARED_LIBS=OFF -DWITH_SYMBOL_VERSIONING=OFF -DWITH_GSSAPI=OFF -DWITH_ZLIB=OFF \
      -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DWITH_NACL=OFF "$@" \
      >"$work/libssh-configure.log" 2>&1
    cmake --build "$work/libssh-build" -j "$jobs" >"$work/libssh-build.log" 2>&1
    cmake --install "$work/libssh-build" >"$work/libssh-install.log" 2>&1
  ) || {
    tail -n 30 "$work"/libssh-*.log >&2
    die "the libssh build failed (logs in $work)"
  }
}

if [ "$target" = linux ]; then
  # Position-independent: Debian's compilers make PIE executables.
  build_libssh -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  finish
fi

say "building OpenSSL (the longer part)"
(
  cd "$openssl_src"
  # no-autoload-config: a configuration file does not change what the program does.
  # The built-in folder is one only administrators can create on Windows, so even a
  # path that reads from it could not be handed a file by another local user.
  ./Configure mingw64 --cross-compile-prefix=$host- no-shared no-module no-tests \
    no-autoload-config --prefix="$prefix" --libdir=lib \
    "--openssldir=C:/Windows/System32/OpenSSL" >"$work/openssl-configure.log" 2>&1
  make -j"$jobs" build_libs >"$work/openssl-build.log" 2>&1
  make install_dev >"$work/openssl-install.log" 2>&1
) || {
  tail -n 30 "$work"/openssl-*.log >&2
  die "the OpenSSL build failed (logs in $work)"
}

cat >"$work/toolchain.cmake" <<EOF
include($toolchain)
list(APPEND CMAKE_FIND_ROOT_PATH $prefix)
EOF
build_libssh -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DOPENSSL_ROOT_DIR="$prefix" \
  -DOPENSSL_USE_STATIC_LIBS=ON
finish
