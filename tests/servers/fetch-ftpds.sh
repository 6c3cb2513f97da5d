#!/usr/bin/env bash
# Unpacks proftpd and pure-ftpd into DEST (default: /tmp/tavik-ftpds). They conflict
# with vsftpd in apt, so the tests run them from an unpacked tree instead of
# installing them. Safe to run again: an existing tree is kept.
set -euo pipefail
dest=${1:-/tmp/tavik-ftpds}
[ -x "$dest/root/usr/sbin/proftpd" ] && [ -x "$dest/root/usr/sbin/pure-ftpd" ] && exit 0
mkdir -p "$dest/debs" "$dest/root"
cd "$dest/debs"
# apt drops privileges to _apt for downloads; a folder it cannot write to makes it
# warn and fall back to root, which is fine here.
apt-get download -q proftpd-core proftpd-mod-crypto pure-ftpd 2>/dev/null
for deb in ./*.deb; do
  dpkg-deb -x "$deb" "$dest/root"
done
