#!/usr/bin/env bash
# Builds the helper and shows it at its main job: a short FTPS session driven through
# native-messaging frames exactly as the browser extension sends them, against a local
# FTP server with explicit TLS and a throw-away certificate on 127.0.0.1 (vsftpd when
# run as root, pyftpdlib otherwise).
# Prints a transcript with the bytes moved and the throughput, and stops everything it
# started.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh
fi
cmake --preset release >/dev/null
cmake --build --preset release -j 2 --target tavik-files-helper >/dev/null
export HELPER_BIN="$PWD/build/release/tavik-files-helper"
exec /usr/bin/python3 - <<'PY'
import base64
import hashlib
import json
import os
import sys
import time

sys.path.insert(0, "tests")
sys.path.insert(0, "tests/servers")
from helperclient import Helper
import ftpds

MiB = 1024 * 1024


def show(direction, msg):
    text = json.dumps(msg, separators=(",", ":"))
    if len(text) > 110:
        text = text[:107] + "..."
    print(f"  {direction} {text}")


def request(h, msg, quiet_events=False):
    msg = dict(msg, id=h.next_id())
    show("->", msg)
    reply, events = h.request(msg)
    if not quiet_events:
        for ev in events:
            show("<-", ev)
    show("<-", reply)
    return reply, events


try:
    server = ftpds.Vsftpd("explicit").start()
except ftpds.Unavailable:
    server = ftpds.PyFtpd("explicit").start()
work = server.work.rstrip("/")
try:
    sample = os.urandom(24 * MiB)
    server.put("readme.txt", b"Files served by a local FTP server for the demo.\n")
    server.put("photos/beach.jpg", os.urandom(300000))
    server.put("video.bin", sample)
    print(f"FTP server ({server.name}, explicit TLS) on 127.0.0.1:{server.port}, user "
          f"{server.user or 'anonymous'!r}, serving {server.local_work} as {work or '/'}\n")
    with Helper() as h:
        print("1. open: the server's certificate is unknown, so the first open is refused")
        opened = dict(op="open", session="demo", kind="ftp", host="127.0.0.1",
                      port=server.port, user=server.user, password=server.password)
        reply, _ = request(h, opened)
        fingerprint = reply["error"]["fingerprint"]
        print(f"   the user accepts the fingerprint {fingerprint[:16]}... and the extension"
              " tries again")
        reply, _ = request(h, dict(opened, trusted=[fingerprint]))
        assert reply["ok"], reply

        print("\n2. list the home folder")
        request(h, dict(op="list", session="demo", path=work or "/"))

        print("\n3. download video.bin (24 MiB) with credit, one token per data event")
        rid = h.next_id()
        msg = dict(id=rid, op="read", session="demo", path=work + "/video.bin", credit=8)
        show("->", msg)
        h.send(msg)
        start, got, events = time.monotonic(), [], 0
        while True:
            m = h.recv(timeout=60)
            if m.get("event") == "data":
                got.append(base64.b64decode(m["b64"]))
                events += 1
                h.send(dict(op="credit", target=rid, n=1))
            elif m.get("event") == "meta":
                show("<-", m)
            else:
                break
        seconds = time.monotonic() - start
        data = b"".join(got)
        print(f"  <- {events} data events")
        show("<-", m)
        same = hashlib.sha256(data).digest() == hashlib.sha256(sample).digest()
        print(f"   {len(data):,} bytes in {seconds:.2f} s = {len(data) / MiB / seconds:.1f} MiB/s;"
              f" SHA-256 {'matches' if same else 'DIFFERS'}")

        print("\n4. upload notes.txt (8 MiB in 1 MiB chunks)")
        upload = os.urandom(8 * MiB)
        rid = h.next_id()
        msg = dict(id=rid, op="write", session="demo", path=work + "/notes.txt")
        show("->", msg)
        h.send(msg)
        show("<-", h.recv())
        start = time.monotonic()
        for i in range(0, len(upload), MiB):
            h.send(dict(op="chunk", target=rid, b64=base64.b64encode(upload[i:i + MiB]).decode()))
            h.recv()
        print(f"  -> 8 chunks, <- 8 acks")
        h.send(dict(op="end", target=rid))
        m = h.recv(timeout=60)
        seconds = time.monotonic() - start
        show("<-", m)
        with open(server.local("notes.txt"), "rb") as f:
            stored = f.read() == upload
        print(f"   {len(upload):,} bytes in {seconds:.2f} s = {len(upload) / MiB / seconds:.1f} MiB/s;"
              f" stored file {'matches' if stored else 'DIFFERS'}")

        print("\n5. rename, remove, check")
        request(h, {"op": "rename", "session": "demo", "from": work + "/notes.txt",
                    "to": work + "/photos/notes.txt"})
        request(h, dict(op="remove", session="demo", path=work + "/photos", dir=True))
        request(h, dict(op="stat", session="demo", path=work + "/photos"))

        print("\n6. close")
        request(h, dict(op="close", session="demo"))
        code, _ = h.wait()
        print(f"\nhelper exited with {code}")
finally:
    server.stop()
PY
