#!/usr/bin/python3
"""FTP backend benchmarks: the helper against curl (or against itself) in the same run,
on loopback, printed as ratios with the goal beside each.

    HELPER_BIN=build/release/tavik-files-helper /usr/bin/python3 bench/ftp_bench.py [--quick]

Needs root (vsftpd and proftpd run as daemons). --quick shrinks the files for a smoke
run; the goals are meant for the full sizes. --uploads runs the FTP and FTPS uploads
alone, and --upload-cpu-before=FTP,FTPS (the helper's CPU per uploaded byte that an
earlier build printed) adds the ratio against it. Results are printed, never stored.
The helper is driven by bench/extension_client (built with the helper), which plays
the extension: it tops up credit per event, decodes every chunk and checks the digest.
Beside each transfer the CPU time per byte is printed for the helper, its threads, the
client, and the server with the kernel; and the share of the CPU ceiling that each
transfer reached (see cpu_ceiling.py).
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "servers"))

import ftpds  # noqa: E402
from cpu_ceiling import ceiling, children_cpu, rest_per_byte, with_machine_cpu  # noqa: E402
from extension_steps import (MiB, best, cpu_detail, file_digest, print_table,  # noqa: E402
                             random_file, report, run_steps)


def owned_random_file(path, size):
    """A file of `size` random bytes that the FTP servers' user may read and replace."""
    os.chown(random_file(path, size), 65534, 65534)
    return path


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


def helper_run(server, *steps, port=None):
    """Starts a helper with one session on `server` (through `port` when given) and
    runs the steps of bench/extension_client.cc; returns one result per step."""
    args = server.open_args()
    if port is not None:
        args["port"] = port
    return run_steps(args, *steps)


def bench_listing(name, tls, count, mlsd):
    server = ftpds.start(name, tls)
    try:
        folder = server.mkdirs("many")
        for i in range(count):
            open(os.path.join(folder, f"entry-{i:06d}.txt"), "wb").close()
        path = server.work.rstrip("/") + "/many/"
        # The first listing warms the server's caches.
        _, listed = helper_run(server, f"list:{path}", f"list:{path}")
        assert listed["entries"] == count, listed
        args = curl_args(server) + (["-X", "MLSD"] if mlsd else []) + [curl_url(server, path)]
        t_curl, _ = timed(lambda: subprocess.run(args, check=True, stdout=subprocess.PIPE))
        t_helper = listed["seconds"]
        report(f"list {count:,} ({'MLSD' if mlsd else 'LIST'} on {name})", t_helper / t_curl,
               "<= 1.5", f"helper {t_helper:.2f} s, curl {t_curl:.2f} s")
    finally:
        server.stop()


def bench_stats(rounds, delay_ms):
    """Six stats at once against one, on loopback and behind a proxy that adds a round
    trip of 2 x delay_ms. On loopback a stat costs only processor time, and six of them
    on two cores cannot take the time of one; with a round trip to wait for, the figure
    shows whether the six run side by side."""
    server = ftpds.start("vsftpd", "explicit")
    proxy = None
    try:
        server.put("f.txt", b"x")
        proxy = subprocess.Popen([sys.executable, os.path.join(HERE, "delay_proxy.py"),
                                  str(server.port), str(delay_ms)], stdout=subprocess.PIPE, text=True)
        proxy_port = int(proxy.stdout.readline())
        for label, port, n in (("loopback", None, rounds),
                               (f"{2 * delay_ms} ms round trip", proxy_port, max(rounds // 20, 5))):
            # The first round opens all six connections.
            _, one, six = helper_run(server, "stats:/pub/f.txt:6:1", f"stats:/pub/f.txt:1:{n}",
                                     f"stats:/pub/f.txt:6:{n}", port=port)
            report(f"six stats at once vs one ({label})", six["seconds"] / one["seconds"], "<= 1.3",
                   f"{one['seconds'] / n * 1000:.2f} ms vs {six['seconds'] / n * 1000:.2f} ms per round")
    finally:
        if proxy:
            proxy.terminate()
            proxy.wait()
        server.stop()


def bench_transfers(size, big, rounds, uploads_only=False, upload_cpu_before=None):
    """Each figure is the best of `rounds` runs on either side: on a shared machine the
    slowest runs measure the neighbours. The helper's rounds and curl's alternate, so
    that a spell of load on the machine falls on both sides alike. An upload is also
    held to its worst round: the helper's time against curl's in the same round."""
    for tls in ("none", "explicit"):
        kind = "FTPS" if tls == "explicit" else "FTP"
        server = ftpds.start("vsftpd", tls)
        try:
            src = owned_random_file(server.local("big.bin"), size)
            digest = file_digest(src)
            steps = [f"upload:/pub/up.bin:{src}:{MiB}"]
            if not uploads_only:
                steps.append(f"download:/pub/big.bin:{digest}:1")
                if tls == "none":
                    steps.append(f"download:/pub/big.bin:{digest}:6")
            dl_args = curl_args(server) + ["-o", "/dev/null", curl_url(server, "/pub/big.bin")]
            up_args = curl_args(server) + ["-T", src, curl_url(server, "/pub/up2.bin")]
            peers = {"up": (up_args, 1)}
            if not uploads_only:
                peers["down"] = (dl_args, 1)
                if tls == "none":
                    peers["six"] = (dl_args, 6)

            def curl_run(args, k):
                """One run of k curls: seconds, curl's CPU and the machine's."""
                def run():
                    cpu0 = children_cpu()
                    procs = [subprocess.Popen(args) for _ in range(k)]
                    assert all(p.wait() == 0 for p in procs), args
                    return children_cpu() - cpu0
                (seconds, cpu), machine = with_machine_cpu(lambda: timed(run))
                return seconds, cpu, machine

            results, curl_runs = [], {name: [] for name in peers}
            for _ in range(rounds):
                results += helper_run(server, *steps)
                for name, (args, k) in peers.items():
                    curl_runs[name].append(curl_run(args, k))
            assert file_digest(server.local("up.bin")) == digest
            os.remove(server.local("up.bin"))
            os.remove(server.local("up2.bin"))

            def transfer_report(label, step, peer, goal, k=1):
                r, total = best(results, step), k * size

                def ns(cpu):
                    return max(cpu, 0) * 1e9 / total

                report(label, peer[0] / r["seconds"], f">= {goal}",
                       f"helper {total / MiB / r['seconds']:.0f} MiB/s, curl"
                       f" {total / MiB / peer[0]:.0f} MiB/s; {cpu_detail(r, total)}, curl"
                       f" {peer[1] * 1e9 / total:.2f}; server and kernel for the helper"
                       f" {rest_per_byte(r, total):.2f}, for curl"
                       f" {ns(peer[2] - peer[1]):.2f}")
                share, detail = ceiling(total, r["seconds"], r["machine_cpu"],
                                        r["helper_cpu"] + r["client_cpu"], peer[0] / goal)
                report(f"{label}: share of the CPU ceiling", share, "1.0 at best", detail)

            def upload_report(label, goal):
                """The worst round's ratio, and the helper's CPU per uploaded byte (the
                least of the rounds: the one least disturbed by the neighbours)."""
                ups = [r for r in results if r["step"] == steps[0]]
                ratios = [curl[0] / r["seconds"] for r, curl in zip(ups, curl_runs["up"])]
                rates = ", ".join(f"{size / MiB / r['seconds']:.0f}/{size / MiB / curl[0]:.0f}"
                                  for r, curl in zip(ups, curl_runs["up"]))
                report(f"{label}: lowest of {len(ratios)} rounds", min(ratios), f">= {goal}",
                       f"ratios {', '.join(f'{x:.2f}' for x in ratios)};"
                       f" helper/curl MiB/s per round {rates}")
                cpu = min(r["helper_cpu"] for r in ups) * 1e9 / size
                report(f"{label}: helper CPU per uploaded byte (ns/B)", cpu, "lower is better",
                       "least of the rounds; per round " +
                       ", ".join(f"{r['helper_cpu'] * 1e9 / size:.2f}" for r in ups))
                if upload_cpu_before:
                    report(f"{label}: helper CPU per byte against before", cpu / upload_cpu_before[tls],
                           "<= 0.7", f"{cpu:.2f} ns/B now, {upload_cpu_before[tls]:.2f} before")

            label = f"upload {size // MiB} MiB in 1 MiB chunks ({kind})"
            transfer_report(label, steps[0], min(curl_runs["up"]), 0.8)
            upload_report(label, 0.8)
            if not uploads_only:
                transfer_report(f"download {size // MiB} MiB ({kind})", steps[1],
                                min(curl_runs["down"]), 0.75)
                if tls == "none":
                    transfer_report("six downloads at once vs six curls", steps[2],
                                    min(curl_runs["six"]), 0.8, k=6)
            os.remove(src)
        finally:
            server.stop()

    if uploads_only:
        return
    server = ftpds.start("vsftpd", "none")
    try:
        src = owned_random_file(server.local("huge.bin"), big)
        _, rss = helper_run(server, f"download:/pub/huge.bin:{file_digest(src)}:1", "rss")
        report(f"peak RSS during a {big // MiB} MiB download (MiB)", rss["peak_rss_kib"] / 1024, "< 24",
               f"VmHWM {rss['peak_rss_kib']} KiB")
    finally:
        server.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--quick", action="store_true", help="small sizes for a smoke run")
    p.add_argument("--uploads", action="store_true", help="the FTP and FTPS uploads alone")
    p.add_argument("--upload-cpu-before", metavar="FTP,FTPS", default=None,
                   help="the helper's CPU per uploaded byte (ns/B) of an earlier build, to"
                   " print the ratio against")
    opts = p.parse_args()
    before = None
    if opts.upload_cpu_before:
        plain, tls = (float(x) for x in opts.upload_cpu_before.split(","))
        before = {"none": plain, "explicit": tls}
    count = 5000 if opts.quick else 100_000
    size = 32 * MiB if opts.quick else 512 * MiB
    big = 64 * MiB if opts.quick else 1024 * MiB
    print("FTP backend benchmarks (ratios: helper relative to the peer in the same run);"
          f" load average {os.getloadavg()[0]:.2f}", flush=True)
    if not opts.uploads:
        bench_listing("proftpd", "explicit", count, mlsd=True)
        bench_listing("vsftpd", "explicit", count, mlsd=False)
        bench_stats(200 if opts.quick else 2000, delay_ms=5)
    bench_transfers(size, big, 1 if opts.quick else 3, opts.uploads, before)
    print_table()


if __name__ == "__main__":
    main()
