#!/usr/bin/python3
"""FTP backend benchmarks: the helper against curl (or against itself) in the same run,
on loopback, printed as ratios with the goal beside each.

    HELPER_BIN=build/release/tavik-files-helper /usr/bin/python3 bench/ftp_bench.py [--quick]

Needs root (vsftpd and proftpd run as daemons). --quick shrinks the files for a smoke
run; the goals are meant for the full sizes. Results are printed, never stored.
"""

import argparse
import base64
import hashlib
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "servers"))

import ftpds  # noqa: E402
from helperclient import Helper  # noqa: E402

MiB = 1024 * 1024
rows = []


def report(name, ratio, goal, detail):
    rows.append((name, ratio, goal, detail))
    print(f"  {name}: {ratio:.2f} ({detail}; goal {goal})", flush=True)


def random_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 8 * MiB)
            f.write(os.urandom(n))
            left -= n
    os.chown(path, 65534, 65534)
    return path


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(8 * MiB):
            h.update(chunk)
    return h.hexdigest()


def curl_args(server):
    args = ["curl", "-sS", "-k", "-u", f"{server.user or 'anonymous'}:{server.password or 'x@y'}"]
    if server.tls == "explicit":
        args.append("--ssl-reqd")
    return args


def curl_url(server, path):
    scheme = "ftps" if server.tls == "implicit" else "ftp"
    return f"{scheme}://127.0.0.1:{server.port}{path}"


def timed(fn):
    start = time.monotonic()
    result = fn()
    return time.monotonic() - start, result


class Session:
    """One helper process with one open session on a server."""

    def __init__(self, server):
        self.h = Helper()
        msg = dict(op="open", session="b", **server.open_args())
        reply, _ = self.h.request(msg)
        if not reply["ok"] and reply["error"]["code"] == "trust":
            reply, _ = self.h.request(dict(msg, trusted=[reply["error"]["fingerprint"]]))
        assert reply["ok"], reply

    def list(self, path):
        reply, events = self.h.request(dict(op="list", session="b", path=path), timeout=600)
        assert reply["ok"], reply
        return sum(len(e["entries"]) for e in events)

    def download(self, path, digest_expected):
        """Reads a file with credit kept topped up; decodes and digests every chunk."""
        rid = self.h.next_id()
        self.h.send(dict(id=rid, op="read", session="b", path=path, credit=16))
        digest, total = hashlib.sha256(), 0
        while True:
            m = self.h.recv(timeout=600)
            if m.get("event") == "data":
                data = base64.b64decode(m["b64"])
                digest.update(data)
                total += len(data)
                self.h.send(dict(op="credit", target=rid, n=1))
            elif "event" not in m:
                assert m["ok"], m
                assert digest.hexdigest() == digest_expected
                return total

    def download_many(self, path, digest_expected, k):
        """k downloads of one file at once on the session; returns the bytes moved."""
        ids = {}
        for _ in range(k):
            rid = self.h.next_id()
            self.h.send(dict(id=rid, op="read", session="b", path=path, credit=16))
            ids[rid] = hashlib.sha256()
        total, open_ = 0, set(ids)
        while open_:
            m = self.h.recv(timeout=600)
            rid = m["id"]
            if m.get("event") == "data":
                data = base64.b64decode(m["b64"])
                ids[rid].update(data)
                total += len(data)
                self.h.send(dict(op="credit", target=rid, n=1))
            elif "event" not in m:
                assert m["ok"], m
                assert ids[rid].hexdigest() == digest_expected
                open_.discard(rid)
        return total

    def upload(self, path, source_path, chunk=MiB):
        rid = self.h.next_id()
        self.h.send(dict(id=rid, op="write", session="b", path=path))
        assert self.h.recv()["event"] == "ready"
        # Like the extension, keep a few chunks in flight (well within the host's queue
        # of 64) rather than waiting for each acknowledgement.
        in_flight = 0
        with open(source_path, "rb") as f:
            while data := f.read(chunk):
                self.h.send(dict(op="chunk", target=rid, b64=base64.b64encode(data).decode()))
                in_flight += 1
                if in_flight == 8:
                    m = self.h.recv(timeout=600)
                    assert m.get("event") == "ack", m
                    in_flight -= 1
        for _ in range(in_flight):
            m = self.h.recv(timeout=600)
            assert m.get("event") == "ack", m
        self.h.send(dict(op="end", target=rid))
        m = self.h.recv(timeout=600)
        assert m["ok"], m

    def peak_rss_kib(self):
        with open(f"/proc/{self.h.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return -1

    def close(self):
        self.h.kill()


def bench_listing(name, tls, count, mlsd):
    server = ftpds.start(name, tls)
    try:
        folder = server.mkdirs("many")
        for i in range(count):
            open(os.path.join(folder, f"entry-{i:06d}.txt"), "wb").close()
        path = server.work.rstrip("/") + "/many/"
        s = Session(server)
        s.list(path)  # warm the server's caches
        t_helper, n = timed(lambda: s.list(path))
        assert n == count, n
        args = curl_args(server) + (["-X", "MLSD"] if mlsd else []) + [curl_url(server, path)]
        t_curl, out = timed(lambda: subprocess.run(args, check=True, stdout=subprocess.PIPE).stdout)
        report(f"list {count:,} ({'MLSD' if mlsd else 'LIST'} on {name})", t_helper / t_curl,
               "<= 1.5", f"helper {t_helper:.2f} s, curl {t_curl:.2f} s")
        s.close()
    finally:
        server.stop()


def bench_stats(rounds):
    server = ftpds.start("vsftpd", "explicit")
    try:
        server.put("f.txt", b"x")
        s = Session(server)

        def stats(k):
            ids = []
            for _ in range(k):
                rid = s.h.next_id()
                s.h.send(dict(id=rid, op="stat", session="b", path="/pub/f.txt"))
                ids.append(rid)
            for _ in ids:
                m = s.h.recv(timeout=60)
                assert m["ok"], m

        stats(6)  # open all six connections first
        t_one, _ = timed(lambda: [stats(1) for _ in range(rounds)])
        t_six, _ = timed(lambda: [stats(6) for _ in range(rounds)])
        report("six stats at once vs one", t_six / t_one, "<= 1.3",
               f"{t_one / rounds * 1000:.2f} ms vs {t_six / rounds * 1000:.2f} ms per round")
        s.close()
    finally:
        server.stop()


def bench_transfers(size, big):
    for tls in ("none", "explicit"):
        server = ftpds.start("vsftpd", tls)
        try:
            src = random_file(server.local("big.bin"), size)
            digest = file_digest(src)
            s = Session(server)
            t_helper, n = timed(lambda: s.download("/pub/big.bin", digest))
            args = curl_args(server) + ["-o", "/dev/null", curl_url(server, "/pub/big.bin")]
            t_curl, _ = timed(lambda: subprocess.run(args, check=True))
            report(f"download {size // MiB} MiB ({'FTPS' if tls == 'explicit' else 'FTP'})",
                   t_curl / t_helper, ">= 0.5",
                   f"helper {n / MiB / t_helper:.0f} MiB/s, curl {size / MiB / t_curl:.0f} MiB/s")

            t_helper, _ = timed(lambda: s.upload("/pub/up.bin", src))
            assert file_digest(server.local("up.bin")) == digest
            os.remove(server.local("up.bin"))
            args = curl_args(server) + ["-T", src, curl_url(server, "/pub/up2.bin")]
            t_curl, _ = timed(lambda: subprocess.run(args, check=True))
            report(f"upload {size // MiB} MiB in 1 MiB chunks ({'FTPS' if tls == 'explicit' else 'FTP'})",
                   t_curl / t_helper, ">= 0.5",
                   f"helper {size / MiB / t_helper:.0f} MiB/s, curl {size / MiB / t_curl:.0f} MiB/s")
            os.remove(server.local("up2.bin"))

            if tls == "none":
                t_helper, n = timed(lambda: s.download_many("/pub/big.bin", digest, 6))
                args_dl = curl_args(server) + ["-o", "/dev/null", curl_url(server, "/pub/big.bin")]
                t_curl, _ = timed(lambda: [p.wait() for p in
                                           [subprocess.Popen(args_dl) for _ in range(6)]])
                report("six downloads at once vs six curls", t_curl / t_helper, ">= 0.8",
                       f"helper {n / MiB / t_helper:.0f} MiB/s, curl "
                       f"{6 * size / MiB / t_curl:.0f} MiB/s in all")
            s.close()
            os.remove(src)
        finally:
            server.stop()

    server = ftpds.start("vsftpd", "none")
    try:
        src = random_file(server.local("huge.bin"), big)
        digest = file_digest(src)
        s = Session(server)
        s.download("/pub/huge.bin", digest)
        rss = s.peak_rss_kib()
        report(f"peak RSS during a {big // MiB} MiB download (MiB)", rss / 1024, "< 24",
               f"VmHWM {rss} KiB")
        s.close()
    finally:
        server.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--quick", action="store_true", help="small sizes for a smoke run")
    opts = p.parse_args()
    count = 5000 if opts.quick else 100_000
    size = 32 * MiB if opts.quick else 512 * MiB
    big = 64 * MiB if opts.quick else 1024 * MiB
    print("FTP backend benchmarks (ratios: helper relative to the peer in the same run)")
    bench_listing("proftpd", "explicit", count, mlsd=True)
    bench_listing("vsftpd", "explicit", count, mlsd=False)
    bench_stats(20 if opts.quick else 200)
    bench_transfers(size, big)
    print("\n| benchmark | ratio | goal | detail |\n|---|---|---|---|")
    for name, ratio, goal, detail in rows:
        print(f"| {name} | {ratio:.2f} | {goal} | {detail} |")


if __name__ == "__main__":
    main()
