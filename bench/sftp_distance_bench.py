#!/usr/bin/python3
"""SFTP at a distance: the helper against OpenSSH's own sftp client (its defaults), both
through bench/delay_proxy.py, which holds every byte a fixed time in each direction and
limits no rate, to one loopback sshd; figures are ratios of one run.

    HELPER_BIN=build/release/tavik-files-helper [HELPER_BEFORE_BIN=older/tavik-files-helper] \\
        /usr/bin/python3 bench/sftp_distance_bench.py [--quick] [--rounds N]

For round trips of 20 and 100 ms: download and upload, helper / sftp, and the upload
against its ceiling (no client sends faster than the server's channel window per round
trip: the window sshd announces, read from `sftp -vv`); a listing of 10,000 entries.
On loopback: download and upload against sftp, the CPU per byte of the server's session
(sshd and its sftp, reaped children of the listening sshd) for the helper against
sftp's (a wide window must not make the server pay), and with HELPER_BEFORE_BIN (an
older build of the helper) the helper's CPU per byte on a download, this build against
that one. Last the peak RSS of a long download at 100 ms. --quick shrinks the sizes.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "servers"))

from extension_steps import (MiB, best, client_binary, file_digest, ns_per_byte,  # noqa: E402
                             print_table, random_file, report)
from helperclient import helper_binary  # noqa: E402
from sshd import OpenSshServer, keygen  # noqa: E402


class Delay:
    """bench/delay_proxy.py in front of the server, `rtt_ms` in all (0: no proxy)."""

    def __init__(self, srv, rtt_ms):
        self.proc = None
        self.port = srv.port
        if rtt_ms:
            self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "delay_proxy.py"),
                                          str(srv.port), str(rtt_ms / 2)],
                                         stdout=subprocess.PIPE, text=True)
            self.port = int(self.proc.stdout.readline())

    def close(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait()


def helper_run(srv, key, port, *steps, binary=None):
    args = {"kind": "sftp", "host": "127.0.0.1", "port": port, "user": srv.user,
            "keyPath": key, "trusted": [srv.fingerprint()]}
    out = subprocess.run([client_binary(), binary or helper_binary(), json.dumps(args), *steps],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return [json.loads(line) for line in out.splitlines()]


def sftp_batch(srv, key, port, commands, verbose=False):
    """Runs sftp with its defaults; returns (seconds, its stderr)."""
    batch = os.path.join(srv.workdir, "batch")
    with open(batch, "w") as f:
        f.write("\n".join(commands) + "\n")
    start = time.monotonic()
    done = subprocess.run(["sftp", "-q", "-b", batch, "-i", key, "-P", str(port)] +
                          (["-vv"] if verbose else []) +
                          ["-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                           "-o", "LogLevel=DEBUG2" if verbose else "LogLevel=ERROR",
                           f"{srv.user}@127.0.0.1"],
                          check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return time.monotonic() - start, done.stderr


def server_window(srv, key):
    """The channel window sshd announces to a client: the most an upload has in flight.
    sshd confirms a session channel with no window and opens it once the subsystem
    runs."""
    _, log = sftp_batch(srv, key, srv.port, ["pwd"], verbose=True)
    window = int(re.search(r"open confirm rwindow (\d+)", log).group(1))
    opened = re.search(r"rcvd adjust (\d+)", log)
    return window + (int(opened.group(1)) if opened else 0)


def reaped_cpu(pid):
    """CPU seconds of the reaped children of `pid` (sshd's sessions that have ended)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")


def server_cpu(srv, run):
    """Runs `run` and returns (its result, the CPU seconds of the server's session)."""
    before = reaped_cpu(srv.proc.pid)
    result = run()
    children = f"/proc/{srv.proc.pid}/task/{srv.proc.pid}/children"
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with open(children) as f:
            if not f.read().strip():
                break
        time.sleep(0.05)
    return result, reaped_cpu(srv.proc.pid) - before


def bench_distance(srv, key, root, rtt_ms, size, rounds, window):
    src = os.path.join(root, "big.bin")
    digest = file_digest(src)
    delay = Delay(srv, rtt_ms)
    try:
        steps = [f"download:{src}:{digest}:1", f"upload:{root}/up.bin:{src}:{MiB}"]
        results, sftp_get, sftp_put = [], [], []
        for _ in range(rounds):
            results += helper_run(srv, key, delay.port, *steps)
            sftp_get.append(sftp_batch(srv, key, delay.port, [f"get {src} /dev/null"])[0])
            sftp_put.append(sftp_batch(srv, key, delay.port, [f"put {src} {root}/up_sftp.bin"])[0])
        assert file_digest(os.path.join(root, "up.bin")) == digest, "the upload arrived damaged"
        down, up = best(results, steps[0]), best(results, steps[1])
        mib = size / MiB
        report(f"download {size // MiB} MiB, {rtt_ms} ms round trip, helper / sftp",
               min(sftp_get) / down["seconds"], ">= 3" if rtt_ms >= 100 else ">= 2",
               f"helper {mib / down['seconds']:.1f} MiB/s, sftp {mib / min(sftp_get):.1f} MiB/s")
        ceiling = window / (rtt_ms / 1000)
        report(f"upload {size // MiB} MiB, {rtt_ms} ms round trip, helper / the server window's"
               " ceiling", size / up["seconds"] / ceiling, ">= 0.85",
               f"helper {mib / up['seconds']:.1f} MiB/s, sftp {mib / min(sftp_put):.1f} MiB/s,"
               f" ceiling {ceiling / MiB:.1f} MiB/s (window {window:,} B), helper / sftp"
               f" {min(sftp_put) / up['seconds']:.2f}")

        many = os.path.join(root, "many")
        _, listed = helper_run(srv, key, delay.port, f"list:{many}", f"list:{many}")
        t_sftp, _ = sftp_batch(srv, key, delay.port, [f"ls -l {many}"])
        report(f"list {listed['entries']:,} entries, {rtt_ms} ms round trip, helper / sftp",
               t_sftp / listed["seconds"], ">= 1",
               f"helper {listed['seconds']:.2f} s, sftp {t_sftp:.2f} s")
    finally:
        delay.close()


def bench_loopback(srv, key, root, size, rounds):
    src = os.path.join(root, "big.bin")
    digest = file_digest(src)
    steps = [f"download:{src}:{digest}:1", f"upload:{root}/up.bin:{src}:{MiB}"]
    before_bin = os.environ.get("HELPER_BEFORE_BIN")
    runs = {"helper": [], "before": [], "get": [], "put": []}
    for _ in range(rounds):
        runs["helper"].append(server_cpu(srv, lambda: helper_run(srv, key, srv.port, *steps)))
        if before_bin:
            runs["before"].append(helper_run(srv, key, srv.port, steps[0], binary=before_bin)[0])
        for name, command in (("get", f"get {src} /dev/null"),
                              ("put", f"put {src} {root}/up_sftp.bin")):
            runs[name].append(server_cpu(srv, lambda: sftp_batch(srv, key, srv.port, [command])[0]))
    helper = [r for results, _ in runs["helper"] for r in results]
    down, up = best(helper, steps[0]), best(helper, steps[1])
    t_get, t_put = min(t for t, _ in runs["get"]), min(t for t, _ in runs["put"])
    mib = size / MiB
    report(f"loopback download {size // MiB} MiB, helper / sftp", t_get / down["seconds"], ">= 1.5",
           f"helper {mib / down['seconds']:.0f} MiB/s, sftp {mib / t_get:.0f} MiB/s")
    report(f"loopback upload {size // MiB} MiB, helper / sftp", t_put / up["seconds"], ">= 1.5",
           f"helper {mib / up['seconds']:.0f} MiB/s, sftp {mib / t_put:.0f} MiB/s")
    # The helper's sessions ran a download and an upload; sftp's one each.
    helper_server = min(cpu for _, cpu in runs["helper"])
    sftp_server = min(cpu for _, cpu in runs["get"]) + min(cpu for _, cpu in runs["put"])
    report("loopback download and upload, server CPU per byte, helper's session / sftp's",
           helper_server / sftp_server, "<= 1.1",
           f"helper's {ns_per_byte(helper_server, 2 * size):.2f} ns/B, sftp's"
           f" {ns_per_byte(sftp_server, 2 * size):.2f} ns/B")
    report("helper CPU per byte, loopback download (ns)", ns_per_byte(down["helper_cpu"], size),
           "", f"helper {ns_per_byte(down['helper_cpu'], size):.2f} ns/B")
    if before_bin:
        before = min(runs["before"], key=lambda r: r["helper_cpu"])
        report("helper CPU per byte, loopback download, this build / HELPER_BEFORE_BIN",
               down["helper_cpu"] / before["helper_cpu"], "<= 0.75",
               f"{ns_per_byte(down['helper_cpu'], size):.2f} vs"
               f" {ns_per_byte(before['helper_cpu'], size):.2f} ns/B")


def bench_rss(srv, key, root, size, rtt_ms):
    src = random_file(os.path.join(root, "huge.bin"), size)
    delay = Delay(srv, rtt_ms)
    try:
        down, rss = helper_run(srv, key, delay.port, f"download:{src}:{file_digest(src)}:1", "rss")
    finally:
        delay.close()
    report(f"peak RSS, {size // MiB} MiB download at {rtt_ms} ms (MiB)",
           rss["peak_rss_kib"] / 1024, "< 64",
           f"VmHWM {rss['peak_rss_kib']} KiB; {size / MiB / down['seconds']:.1f} MiB/s")
    os.remove(src)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--quick", action="store_true", help="small sizes for a smoke run")
    p.add_argument("--rounds", type=int, default=2)
    opts = p.parse_args()
    rounds = 1 if opts.quick else opts.rounds
    size = 32 * MiB if opts.quick else 128 * MiB
    print("SFTP at a distance (ratios: the helper relative to sftp in the same run);"
          f" load average {os.getloadavg()[0]:.2f}", flush=True)
    work = tempfile.mkdtemp(prefix="sftp_distance_")
    root = os.path.join(work, "root")
    os.makedirs(os.path.join(root, "many"))
    for i in range(10_000):
        open(os.path.join(root, "many", f"entry_{i:06d}"), "w").close()
    key = keygen(os.path.join(work, "id_ed25519"))
    srv = OpenSshServer(work, root, [key])
    try:
        random_file(os.path.join(root, "big.bin"), size)
        window = server_window(srv, key)
        for rtt in (20, 100):
            bench_distance(srv, key, root, rtt, size, rounds, window)
        bench_loopback(srv, key, root, size, max(rounds, 2))
        bench_rss(srv, key, root, 256 * MiB if opts.quick else 1024 * MiB, 100)
    finally:
        srv.close()
        shutil.rmtree(work, ignore_errors=True)
    print_table()


if __name__ == "__main__":
    main()
