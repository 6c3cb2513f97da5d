#!/usr/bin/env bash
# Builds the helper and shows it answering a hello frame as a browser would send it.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] && bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target tavik-files-helper >/dev/null
exec /usr/bin/python3 - <<'PY'
import sys
sys.path.insert(0, "tests")
from helperclient import Helper
with Helper() as h:
    h.send({"id": 1, "op": "hello"})
    print("-> {\"id\":1,\"op\":\"hello\"}")
    print("<-", h.raw().decode())
    code, err = h.wait()
    print("helper exited with", code)
PY
