#!/usr/bin/env bash
# Builds OpenSSL and libssh for the Windows executable and prints their folder (see
# scripts/build-deps.sh). Usage: scripts/build-windows-deps.sh [--refresh]
exec "$(dirname "$0")/build-deps.sh" windows "$@"
