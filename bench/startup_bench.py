#!/usr/bin/python3
"""Time from starting the helper in host mode to its hello reply, against the time to
start and finish /bin/true, both measured here in the same run. Prints the medians
and their ratio.

Usage: HELPER_BIN=build/release/tavik-files-helper bench/startup_bench.py [runs]
"""

import os
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from helperclient import frame, helper_binary  # noqa: E402

ORIGIN = "chrome-extension://lkdnahcpbgmofjeilnkcbhdmpoagfejc/"


def read_exactly(stream, n):
    data = b""
    while len(data) < n:
        part = stream.read(n - len(data))
        if not part:
            raise RuntimeError("the helper ended before its reply")
        data += part
    return data


def time_hello(binary):
    """Seconds from starting the helper to the last byte of its hello reply."""
    start = time.perf_counter()
    proc = subprocess.Popen([binary, ORIGIN], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            bufsize=0)
    proc.stdin.write(frame({"id": 1, "op": "hello"}))
    (n,) = struct.unpack("<I", read_exactly(proc.stdout, 4))
    read_exactly(proc.stdout, n)
    elapsed = time.perf_counter() - start
    proc.stdin.close()
    proc.wait()
    proc.stdout.close()
    return elapsed


def time_true():
    start = time.perf_counter()
    subprocess.run(["/bin/true"], check=True)
    return time.perf_counter() - start


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    binary = helper_binary()
    # One of each first, so that neither pays for a cold page cache.
    time_hello(binary)
    time_true()
    hello, true = [], []
    for _ in range(runs):  # interleaved, so that a noisy moment hits both alike
        hello.append(time_hello(binary))
        true.append(time_true())
    h, t = statistics.median(hello), statistics.median(true)
    print(f"runs: {runs}")
    print(f"start to hello reply: median {h * 1000:.2f} ms")
    print(f"start of /bin/true:   median {t * 1000:.2f} ms")
    print(f"ratio: {h / t:.2f}")


if __name__ == "__main__":
    main()
