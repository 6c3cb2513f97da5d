#!/usr/bin/python3
"""SFTP at a distance: the helper against OpenSSH's own sftp client (its defaults), both
through bench/delay_proxy.py, which holds every byte a fixed time in each direction and
limits no rate, to one loopback sshd; figures are ratios of one run.

    HELPER_BIN=build/release/tavik-files-helper [HELPER_BEFORE_BIN=older/tavik-files-helper] \\
        /usr/bin/python3 bench/sftp_distance_bench.py [--quick] [--loopback] [--rounds N]

For round trips of 20 and 100 ms: download and upload, helper / sftp, and the upload
against its ceiling (no client sends faster than the server's channel window per round
trip: the window sshd announces, read from `sftp -vv`); a listing of 10,000 entries.
On loopback: download and upload against sftp, the CPU per byte of the server's session
(sshd and its sftp, reaped children of the listening sshd) for the helper against
sftp's (a wide window must not make the server pay), and with HELPER_BEFORE_BIN (an
older build of the helper) the helper's CPU per byte on a download, this build against
that one; what one uploaded byte costs the processes of each side, and the speed that
the machine's cores allow at that cost (the ceiling). Last the peak RSS of a long
download at 100 ms. --quick shrinks the sizes; --loopback runs the loopback figures alone.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "servers"))

from cpu_ceiling import children_cpu  # noqa: E402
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


def process_cpu(pid):
    """CPU seconds `pid` has spent itself; None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descendants(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = [int(c) for c in f.read().split()]
    except OSError:
        return []
    return children + [d for c in children for d in descendants(c)]


def server_cpu(srv, run):
    """Runs `run` and returns (its result, the CPU seconds of the server's session, those
    of its busiest process). The session's processes (the connection's sshd, the one
    that carries the channel, the one that serves SFTP) are sampled every 20 ms while
    they run, for the busiest: each is single-threaded, so one core bounds it."""
    before = reaped_cpu(srv.proc.pid)
    seen, stop = {}, threading.Event()

    def sample():
        while not stop.wait(0.02):
            for pid in descendants(srv.proc.pid):
                cpu = process_cpu(pid)
                if cpu is not None:
                    seen[pid] = cpu

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        result = run()
    finally:
        stop.set()
        sampler.join()
    children = f"/proc/{srv.proc.pid}/task/{srv.proc.pid}/children"
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with open(children) as f:
            if not f.read().strip():
                break
        time.sleep(0.05)
    return result, reaped_cpu(srv.proc.pid) - before, max(seen.values(), default=0.0)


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
    """Each transfer in a session of its own, so that the server's CPU of each is known.
    Every run is a dict: "seconds", "own" (the client side's CPU seconds by process),
    "server" and "busiest" (server_cpu), and "step" (extension_client's result)."""
    src = os.path.join(root, "big.bin")
    digest = file_digest(src)
    steps = {"down": f"download:{src}:{digest}:1", "up": f"upload:{root}/up.bin:{src}:{MiB}"}
    commands = {"get": f"get {src} /dev/null", "put": f"put {src} {root}/up_sftp.bin"}
    before_bin = os.environ.get("HELPER_BEFORE_BIN")
    runs = {name: [] for name in (*steps, *commands, "before")}

    def helper(step):
        return helper_run(srv, key, srv.port, step)[0]

    def peer(command):
        cpu0 = children_cpu()
        seconds = sftp_batch(srv, key, srv.port, [command])[0]
        return {"seconds": seconds, "own": {"sftp+ssh": children_cpu() - cpu0}}

    for _ in range(rounds):
        for name, step in steps.items():
            r, server, busiest = server_cpu(srv, lambda: helper(step))
            runs[name].append({"seconds": r["seconds"], "step": r, "server": server,
                               "busiest": busiest,
                               "own": {"helper": r["helper_cpu"], "client": r["client_cpu"]}})
        if before_bin:
            runs["before"].append(helper_run(srv, key, srv.port, steps["down"],
                                             binary=before_bin)[0])
        for name, command in commands.items():
            r, server, busiest = server_cpu(srv, lambda: peer(command))
            runs[name].append(dict(r, server=server, busiest=busiest))
    down, up, get, put = (min(runs[name], key=lambda r: r["seconds"])
                          for name in ("down", "up", "get", "put"))
    mib = size / MiB
    report(f"loopback download {size // MiB} MiB, helper / sftp", get["seconds"] / down["seconds"],
           ">= 1.5", f"helper {mib / down['seconds']:.0f} MiB/s, sftp {mib / get['seconds']:.0f} MiB/s")
    report(f"loopback upload {size // MiB} MiB, helper / sftp", put["seconds"] / up["seconds"],
           ">= 1.5", f"helper {mib / up['seconds']:.0f} MiB/s, sftp {mib / put['seconds']:.0f} MiB/s")
    # Two bounds on loopback: every process of the transfer shares the machine's cores
    # (what a byte costs them together, see cpu_ceiling.py), and the server's busiest
    # process, single-threaded, has one core. Measured by the processes' own CPU, not
    # the machine's, since others may be busy on it meanwhile.
    cores = len(os.sched_getaffinity(0))
    for name, r in (("helper", up), ("sftp", put)):
        parts = dict(r["own"], server=r["server"])
        all_cores = cores / ns_per_byte(sum(parts.values()), size) * 1e9 / MiB
        one_core = 1 / ns_per_byte(r["busiest"], size) * 1e9 / MiB
        report(f"loopback upload, {name}: share of the CPU ceiling",
               mib / r["seconds"] / min(all_cores, one_core), "1.0 at best",
               f"{mib / r['seconds']:.0f} MiB/s; ceiling {min(all_cores, one_core):.0f} MiB/s,"
               f" the lower of {cores} cores / ("
               + " + ".join(f"{k} {ns_per_byte(v, size):.2f}" for k, v in parts.items())
               + f" ns/B) = {all_cores:.0f} and 1 core / the server's busiest process"
               f" {ns_per_byte(r['busiest'], size):.2f} ns/B = {one_core:.0f}, which was busy"
               f" {r['busiest'] / r['seconds']:.0%} of the time")
    helper_server = min(r["server"] for r in runs["down"]) + min(r["server"] for r in runs["up"])
    sftp_server = min(r["server"] for r in runs["get"]) + min(r["server"] for r in runs["put"])
    report("loopback download and upload, server CPU per byte, helper's session / sftp's",
           helper_server / sftp_server, "<= 1.1",
           f"helper's {ns_per_byte(helper_server, 2 * size):.2f} ns/B, sftp's"
           f" {ns_per_byte(sftp_server, 2 * size):.2f} ns/B")
    helper_cpu = down["step"]["helper_cpu"]
    report("helper CPU per byte, loopback download (ns)", ns_per_byte(helper_cpu, size), "",
           f"helper {ns_per_byte(helper_cpu, size):.2f} ns/B")
    if before_bin:
        before = min(runs["before"], key=lambda r: r["helper_cpu"])
        report("helper CPU per byte, loopback download, this build / HELPER_BEFORE_BIN",
               helper_cpu / before["helper_cpu"], "<= 0.75",
               f"{ns_per_byte(helper_cpu, size):.2f} vs"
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
    p.add_argument("--loopback", action="store_true", help="the loopback figures alone")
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
        if not opts.loopback:
            window = server_window(srv, key)
            for rtt in (20, 100):
                bench_distance(srv, key, root, rtt, size, rounds, window)
        bench_loopback(srv, key, root, size, max(rounds, 2))
        if not opts.loopback:
            bench_rss(srv, key, root, 256 * MiB if opts.quick else 1024 * MiB, 100)
    finally:
        srv.close()
        shutil.rmtree(work, ignore_errors=True)
    print_table()


if __name__ == "__main__":
    main()
