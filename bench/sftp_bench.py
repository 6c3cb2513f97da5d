#!/usr/bin/python3
"""SFTP throughput of the helper against OpenSSH's own sftp client, on one loopback
sshd, measured in the same run. Prints ratios (helper speed / sftp speed for
transfers, helper time / sftp time for the listing) and the helper's peak RSS
during a 1 GiB download.

Usage: HELPER_BIN=build/release/tavik-files-helper /usr/bin/python3 bench/sftp_bench.py
Goals: download and upload >= 0.8x, listing <= 1.5x, peak RSS < 32 MiB.
"""

import base64
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "servers"))

from helperclient import Helper  # noqa: E402
from sshd import OpenSshServer, keygen  # noqa: E402

MiB = 1024 * 1024
CHUNK = 196608


def sparse_free_file(path, size):
    """A file of real (non-sparse) pseudo-random-ish bytes, written quickly."""
    block = os.urandom(4 * MiB)
    with open(path, "wb") as f:
        for _ in range(size // len(block)):
            f.write(block)


def sftp_batch(srv, key, commands):
    batch = os.path.join(srv.workdir, "batch")
    with open(batch, "w") as f:
        f.write("\n".join(commands) + "\n")
    start = time.monotonic()
    subprocess.run(["sftp", "-q", "-b", batch, "-i", key, "-P", str(srv.port),
                    "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                    "-o", "LogLevel=ERROR", f"{srv.user}@127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def open_session(h, srv, key):
    reply, _ = h.request({"op": "open", "session": "s", "kind": "sftp", "host": "127.0.0.1",
                          "port": srv.port, "user": srv.user, "keyPath": key,
                          "trusted": [srv.fingerprint()]})
    assert reply["ok"], reply


def helper_download(h, path):
    rid = h.next_id()
    h.send({"id": rid, "op": "read", "session": "s", "path": path, "credit": 8})
    total = 0
    start = time.monotonic()
    while True:
        m = h.recv(timeout=120)
        if m.get("event") == "data":
            total += len(base64.b64decode(m["b64"]))
            h.send({"op": "credit", "target": m["id"], "n": 1})
        elif "event" not in m:
            assert m["ok"], m
            return time.monotonic() - start, total


def helper_upload(h, path, size):
    chunk = base64.b64encode(os.urandom(CHUNK)).decode()
    rid = h.next_id()
    start = time.monotonic()
    h.send({"id": rid, "op": "write", "session": "s", "path": path})
    assert h.recv(timeout=30).get("event") == "ready"
    n = size // CHUNK
    sent = acked = 0
    while acked < n:
        while sent < n and sent - acked < 32:
            h.send({"op": "chunk", "target": rid, "b64": chunk})
            sent += 1
        assert h.recv(timeout=60).get("event") == "ack"
        acked += 1
    h.send({"op": "end", "target": rid})
    reply = h.recv(timeout=60)
    assert reply["ok"], reply
    return time.monotonic() - start


def helper_list(h, path):
    start = time.monotonic()
    reply, events = h.request({"op": "list", "session": "s", "path": path}, timeout=300)
    assert reply["ok"], reply
    return time.monotonic() - start, sum(len(e["entries"]) for e in events)


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def main():
    work = tempfile.mkdtemp(prefix="sftp_bench_")
    root = os.path.join(work, "root")
    os.makedirs(root)
    key = keygen(os.path.join(work, "id_ed25519"))
    srv = OpenSshServer(work, root, [key])
    try:
        big = os.path.join(root, "big.bin")
        sparse_free_file(big, 512 * MiB)
        with Helper() as h:
            open_session(h, srv, key)
            t_ours, n = helper_download(h, big)
            assert n == 512 * MiB
            t_sftp = sftp_batch(srv, key, [f"get {big} /dev/null"])
            print(f"download 512 MiB: helper {512 / t_ours:.0f} MiB/s, sftp {512 / t_sftp:.0f} MiB/s,"
                  f" ratio {t_sftp / t_ours:.2f} (goal >= 0.8)")

            t_ours = helper_upload(h, os.path.join(root, "up_helper.bin"), 512 * MiB)
            t_sftp = sftp_batch(srv, key, [f"put {big} {root}/up_sftp.bin"])
            print(f"upload 512 MiB: helper {512 / t_ours:.0f} MiB/s, sftp {512 / t_sftp:.0f} MiB/s,"
                  f" ratio {t_sftp / t_ours:.2f} (goal >= 0.8)")
            for name in ("up_helper.bin", "up_sftp.bin"):
                os.remove(os.path.join(root, name))

            many = os.path.join(root, "many")
            os.makedirs(many)
            for i in range(100000):
                open(os.path.join(many, f"entry_{i:06d}"), "w").close()
            t_ours, n = helper_list(h, many)
            assert n == 100000, n
            t_sftp = sftp_batch(srv, key, [f"ls -l {many}"])
            print(f"list 100,000 entries: helper {t_ours:.2f} s, sftp {t_sftp:.2f} s,"
                  f" ratio {t_ours / t_sftp:.2f} (goal <= 1.5)")
            shutil.rmtree(many)

        os.remove(big)
        sparse_free_file(big, 1024 * MiB)
        with Helper() as h:
            open_session(h, srv, key)
            helper_download(h, big)
            rss = peak_rss_kib(h.proc.pid)
            print(f"peak RSS during a 1 GiB download: {rss / 1024:.1f} MiB (goal < 32)")
    finally:
        srv.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
