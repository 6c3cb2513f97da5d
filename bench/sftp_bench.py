#!/usr/bin/python3
"""SFTP benchmarks: the helper against OpenSSH's own sftp client (its defaults), on one
loopback sshd, measured in the same run and printed as ratios with the goal beside each.

    HELPER_BIN=build/release/tavik-files-helper /usr/bin/python3 bench/sftp_bench.py [--quick]

The helper is driven by bench/extension_client (built with the helper), which plays the
extension: it tops up credit per event, decodes every chunk and checks the digest. A
client in Python spent more time on base64 than the helper spent moving the bytes.
Beside each transfer the CPU time per byte is printed for the helper, for each of its
threads (the SSH I/O thread and the frame reader, busiest first, then the request
threads, which end with their requests),
for the client, and for sftp with its ssh, and the server's (sshd and its sftp-server,
which the cipher each client picks makes dearer or cheaper). From these follows the CPU
ceiling of a transfer on this machine: its cores divided by what one byte costs all the
processes together; each transfer's share of its ceiling is printed, and what the
helper's own CPU per byte would have to be for the ratio goal. --quick shrinks the
sizes for a smoke run; the goals are meant for the full sizes. Each figure is the best
of --rounds runs on either side: on a shared machine the slowest runs measure the
neighbours.
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "servers"))

from helperclient import helper_binary  # noqa: E402
from sshd import OpenSshServer, keygen  # noqa: E402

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
    return path


def client_binary():
    return os.environ.get("EXTENSION_CLIENT",
                          os.path.join(os.path.dirname(helper_binary()), "extension_client"))


def file_digest(path):
    """The digest that the client's download steps check (see extension_client.cc)."""
    return subprocess.run([client_binary(), "digest", path], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip()


def helper_run(srv, key, *steps):
    """Starts a helper with one session on `srv` and runs the steps of
    bench/extension_client.cc; returns one result per step."""
    args = {"kind": "sftp", "host": "127.0.0.1", "port": srv.port, "user": srv.user,
            "keyPath": key, "trusted": [srv.fingerprint()]}
    out = subprocess.run([client_binary(), helper_binary(), json.dumps(args), *steps],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return [json.loads(line) for line in out.splitlines()]


def children_cpu():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def server_cpu(srv):
    """CPU seconds that sshd's ended connections (and their sftp-servers) have used,
    once every connection process has been reaped."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with open(f"/proc/{srv.proc.pid}/task/{srv.proc.pid}/children") as f:
            if not f.read().strip():
                break
        time.sleep(0.02)
    with open(f"/proc/{srv.proc.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")  # cutime, cstime


def with_server_cpu(srv, run):
    """Runs `run` and returns its result with the server's CPU seconds for it."""
    before = server_cpu(srv)
    out = run()
    return out, server_cpu(srv) - before


def sftp_batch(srv, key, commands):
    """Runs sftp with its defaults; returns (seconds, CPU seconds of sftp and its ssh)."""
    batch = os.path.join(srv.workdir, "batch")
    with open(batch, "w") as f:
        f.write("\n".join(commands) + "\n")
    cpu0 = children_cpu()
    start = time.monotonic()
    subprocess.run(["sftp", "-q", "-b", batch, "-i", key, "-P", str(srv.port),
                    "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                    "-o", "LogLevel=ERROR", f"{srv.user}@127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start, children_cpu() - cpu0


def ns_per_byte(seconds, size):
    return seconds * 1e9 / size


def cpu_detail(r, size):
    threads = "/".join(f"{ns_per_byte(t, size):.2f}" for t in r["helper_threads_cpu"])
    ended = ns_per_byte(r["helper_ended_threads_cpu"], size)
    return (f"CPU ns/B: helper {ns_per_byte(r['helper_cpu'], size):.2f} (threads {threads},"
            f" request threads {ended:.2f}),"
            f" client {ns_per_byte(r['client_cpu'], size):.2f}")


def best(results, step):
    return min((r for r in results if r["step"] == step), key=lambda r: r["seconds"])


def ceiling_detail(size, seconds, server, helper, client, peer_seconds):
    """The CPU ceiling of one transfer: the machine's cores over what a byte costs the
    server, the helper and the client; and the helper's CPU per byte that 2.0x the peer
    would need within it."""
    cores = len(os.sched_getaffinity(0))
    ns = lambda cpu: ns_per_byte(cpu, size)  # noqa: E731
    ceiling = cores / (ns(server) + ns(helper) + ns(client)) * 1e9 / MiB
    needed = cores * peer_seconds / 2 / size * 1e9 - ns(server) - ns(client)
    return (size / MiB / seconds / ceiling,
            f"ceiling {ceiling:.0f} MiB/s = {cores} cores / (server {ns(server):.2f} + helper"
            f" {ns(helper):.2f} + client {ns(client):.2f} ns/B); 2.0x sftp within it needs"
            f" the helper at <= {needed:.2f} ns/B")


def bench_transfers(srv, key, root, size, rounds):
    src = random_file(os.path.join(root, "big.bin"), size)
    digest = file_digest(src)
    steps = [f"download:{src}:{digest}:1", f"upload:{root}/up.bin:{src}:{MiB}",
             f"download:{src}:{digest}:6"]
    results = []
    for _ in range(rounds):
        for step in steps:
            (r,), r["server_cpu"] = with_server_cpu(srv, lambda: helper_run(srv, key, step))
            results.append(r)
    assert file_digest(os.path.join(root, "up.bin")) == digest, "the upload arrived damaged"
    os.remove(os.path.join(root, "up.bin"))

    def sftp_best(command):
        runs = [with_server_cpu(srv, lambda: sftp_batch(srv, key, [command]))
                for _ in range(rounds)]
        (seconds, cpu), server = min(runs)
        return seconds, cpu, server

    sftp_get = sftp_best(f"get {src} /dev/null")
    sftp_put = sftp_best(f"put {src} {root}/up_sftp.bin")
    os.remove(os.path.join(root, "up_sftp.bin"))

    mib = size // MiB
    for label, r, peer in ((f"download {mib} MiB", best(results, steps[0]), sftp_get),
                           (f"upload {mib} MiB in 1 MiB chunks", best(results, steps[1]), sftp_put)):
        report(f"{label} vs sftp", peer[0] / r["seconds"], ">= 2.0",
               f"helper {size / MiB / r['seconds']:.0f} MiB/s, sftp {size / MiB / peer[0]:.0f} MiB/s;"
               f" {cpu_detail(r, size)}, sftp+ssh {ns_per_byte(peer[1], size):.2f}; server for"
               f" the helper {ns_per_byte(r['server_cpu'], size):.2f}, for sftp"
               f" {ns_per_byte(peer[2], size):.2f}")
        share, detail = ceiling_detail(size, r["seconds"], r["server_cpu"], r["helper_cpu"],
                                       r["client_cpu"], peer[0])
        report(f"{label}: share of the CPU ceiling", share, "1.0 at best", detail)
        if label.startswith("download"):
            report("helper CPU per byte, download (ns)", ns_per_byte(r["helper_cpu"], size),
                   "<= 1.0", cpu_detail(r, size))

    one, six = best(results, steps[0]), best(results, steps[2])
    report("six downloads at once on one session, total vs one",
           6 * one["seconds"] / six["seconds"], ">= 1.0",
           f"one {size / MiB / one['seconds']:.0f} MiB/s, six {6 * size / MiB / six['seconds']:.0f}"
           f" MiB/s in all; {cpu_detail(six, 6 * size)}")
    os.remove(src)


def bench_listing(srv, key, root, count):
    many = os.path.join(root, "many")
    os.makedirs(many)
    for i in range(count):
        open(os.path.join(many, f"entry_{i:06d}"), "w").close()
    # The first listing warms the server's caches.
    _, listed = helper_run(srv, key, f"list:{many}", f"list:{many}")
    assert listed["entries"] == count, listed
    t_sftp, _ = sftp_batch(srv, key, [f"ls -l {many}"])
    report(f"list {count:,} entries vs sftp ls -l", listed["seconds"] / t_sftp, "<= 1.0",
           f"helper {listed['seconds']:.2f} s (CPU {listed['helper_cpu']:.2f} s), sftp {t_sftp:.2f} s")
    shutil.rmtree(many)


def bench_rss(srv, key, root, size):
    src = random_file(os.path.join(root, "huge.bin"), size)
    _, rss = helper_run(srv, key, f"download:{src}:{file_digest(src)}:1", "rss")
    report(f"peak RSS during a {size // MiB} MiB download (MiB)", rss["peak_rss_kib"] / 1024,
           "< 32", f"VmHWM {rss['peak_rss_kib']} KiB")
    os.remove(src)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--quick", action="store_true", help="small sizes for a smoke run")
    p.add_argument("--rounds", type=int, default=3)
    opts = p.parse_args()
    rounds = 1 if opts.quick else opts.rounds
    print("SFTP benchmarks (ratios: helper relative to sftp in the same run);"
          f" load average {os.getloadavg()[0]:.2f}", flush=True)
    work = tempfile.mkdtemp(prefix="sftp_bench_")
    root = os.path.join(work, "root")
    os.makedirs(root)
    key = keygen(os.path.join(work, "id_ed25519"))
    srv = OpenSshServer(work, root, [key])
    try:
        bench_transfers(srv, key, root, 32 * MiB if opts.quick else 512 * MiB, rounds)
        bench_listing(srv, key, root, 5000 if opts.quick else 100_000)
        bench_rss(srv, key, root, 64 * MiB if opts.quick else 1024 * MiB)
    finally:
        srv.close()
        shutil.rmtree(work, ignore_errors=True)
    print(f"\nload average at the end {os.getloadavg()[0]:.2f}")
    print("\n| benchmark | figure | goal | detail |\n|---|---|---|---|")
    for name, ratio, goal, detail in rows:
        print(f"| {name} | {ratio:.2f} | {goal} | {detail} |")


if __name__ == "__main__":
    main()
