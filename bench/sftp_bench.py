#!/usr/bin/python3
"""SFTP benchmarks: the helper against OpenSSH's own sftp client (its defaults), on one
loopback sshd, measured in the same run and printed as ratios with the goal beside each.

    HELPER_BIN=build/release/tavik-files-helper /usr/bin/python3 bench/sftp_bench.py [--quick]

The helper is driven by bench/extension_client (built with the helper), which plays the
extension: it tops up credit per event, decodes every chunk and checks the digest. A
client in Python spent more time on base64 than the helper spent moving the bytes.
Beside each transfer the CPU time per byte is printed for the helper, for each of its
threads (the SSH I/O thread and the frame reader, busiest first, then the request
threads, which end with their requests), for the client, for sftp with its ssh, and
for the rest of the machine (sshd, its sftp-server and the kernel; the cipher each
client picks makes the server dearer or cheaper); and the share of the CPU ceiling
that each transfer reached (see cpu_ceiling.py). --quick shrinks the sizes for a smoke
run; the goals are meant for the full sizes. Each figure is the best of --rounds runs
on either side: on a shared machine the slowest runs measure the neighbours.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "servers"))

from cpu_ceiling import ceiling, children_cpu, rest_per_byte, with_machine_cpu  # noqa: E402
from extension_steps import (MiB, best, cpu_detail, file_digest, ns_per_byte,  # noqa: E402
                             print_table, random_file, report, run_steps)
from sshd import OpenSshServer, keygen  # noqa: E402


def helper_run(srv, key, *steps):
    """Starts a helper with one session on `srv` and runs the steps of
    bench/extension_client.cc; returns one result per step."""
    return run_steps({"kind": "sftp", "host": "127.0.0.1", "port": srv.port, "user": srv.user,
                      "keyPath": key, "trusted": [srv.fingerprint()]}, *steps)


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


def bench_transfers(srv, key, root, size, rounds):
    """The helper's rounds and sftp's alternate, so that a spell of load on the machine
    falls on both sides alike."""
    src = random_file(os.path.join(root, "big.bin"), size)
    digest = file_digest(src)
    steps = [f"download:{src}:{digest}:1", f"upload:{root}/up.bin:{src}:{MiB}",
             f"download:{src}:{digest}:6"]
    commands = {"get": f"get {src} /dev/null", "put": f"put {src} {root}/up_sftp.bin"}
    results, sftp_runs = [], {name: [] for name in commands}
    for _ in range(rounds):
        results += helper_run(srv, key, *steps)
        for name, command in commands.items():
            (seconds, cpu), machine = with_machine_cpu(lambda: sftp_batch(srv, key, [command]))
            sftp_runs[name].append((seconds, cpu, machine))
    assert file_digest(os.path.join(root, "up.bin")) == digest, "the upload arrived damaged"
    os.remove(os.path.join(root, "up.bin"))
    os.remove(os.path.join(root, "up_sftp.bin"))
    sftp_get, sftp_put = min(sftp_runs["get"]), min(sftp_runs["put"])

    mib = size // MiB
    for label, r, peer in ((f"download {mib} MiB", best(results, steps[0]), sftp_get),
                           (f"upload {mib} MiB in 1 MiB chunks", best(results, steps[1]), sftp_put)):
        report(f"{label} vs sftp", peer[0] / r["seconds"], ">= 2.0",
               f"helper {size / MiB / r['seconds']:.0f} MiB/s, sftp {size / MiB / peer[0]:.0f} MiB/s;"
               f" {cpu_detail(r, size)}, sftp+ssh {ns_per_byte(peer[1], size):.2f}; server and"
               f" kernel for the helper {rest_per_byte(r, size):.2f}, for sftp"
               f" {ns_per_byte(peer[2] - peer[1], size):.2f}")
        share, detail = ceiling(size, r["seconds"], r["machine_cpu"],
                                r["helper_cpu"] + r["client_cpu"], peer[0] / 2)
        report(f"{label}: share of the CPU ceiling", share, "1.0 at best", detail)
        if label.startswith("download"):
            report("helper CPU per byte, download (ns)", ns_per_byte(r["helper_cpu"], size),
                   "<= 1.0", cpu_detail(r, size))

    one, six = best(results, steps[0]), best(results, steps[2])
    report("six downloads at once on one session, total vs one",
           6 * one["seconds"] / six["seconds"], ">= 1.0",
           f"one {size / MiB / one['seconds']:.0f} MiB/s, six {6 * size / MiB / six['seconds']:.0f}"
           f" MiB/s in all; {cpu_detail(six, 6 * size)}; server and kernel"
           f" {rest_per_byte(six, 6 * size):.2f}")
    share, detail = ceiling(6 * size, six["seconds"], six["machine_cpu"],
                            six["helper_cpu"] + six["client_cpu"], one["seconds"] * 6)
    report("six downloads at once: share of the CPU ceiling", share, "1.0 at best", detail)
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
    print_table()


if __name__ == "__main__":
    main()
