#!/usr/bin/python3
"""Figures of the Windows build: the dependency build with a warm cache, the size of
the executable, and 64 MiB downloads over FTP and SFTP by the Windows executable
under Wine as a ratio to the Linux executable on the same server in the same run
(Windows speed / Linux speed; the best of three rounds each).

Usage: HELPER_BIN=build/release/tavik-files-helper \\
       HELPER_WIN_EXE=build/mingw/tavik-files-helper.exe /usr/bin/python3 bench/windows_bench.py
Goals: warm dependency build under 5 s; a ratio under 0.3 needs a cause.
"""

import base64
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "tests", "servers"))

import ftpds  # noqa: E402
import helperclient  # noqa: E402
from sshd import OpenSshServer, keygen  # noqa: E402

MiB = 1024 * 1024
SIZE = 64 * MiB
ROUNDS = 3


def helper(wine):
    """A helper of either build; the Wine one through the same client code."""
    if wine:
        os.environ["HELPER_WINE_EXE"] = os.environ["HELPER_WIN_EXE"]
    else:
        os.environ.pop("HELPER_WINE_EXE", None)
    return helperclient.Helper()


def download(h, path, credit=16):
    rid = h.next_id()
    h.send(dict(id=rid, op="read", session="s", path=path, offset=0, credit=credit))
    digest = hashlib.sha256()
    while True:
        m = h.recv(timeout=300)
        assert m is not None and m["id"] == rid, m
        ev = m.get("event")
        if ev == "data":
            digest.update(base64.b64decode(m["b64"]))
            h.send(dict(op="credit", target=rid, n=1))
        elif ev is None:
            assert m["ok"], m
            return digest.hexdigest()


def best_download(open_msg, path, want, wine):
    best = None
    with helper(wine) as h:
        reply, _ = h.request(open_msg, timeout=120)
        assert reply["ok"], reply
        for _ in range(ROUNDS):
            start = time.monotonic()
            got = download(h, path)
            took = time.monotonic() - start
            assert got == want, "a download arrived damaged"
            best = took if best is None else min(best, took)
    return best


def compare(name, open_msg, path, want, windows_msg=None):
    linux = best_download(open_msg, path, want, wine=False)
    windows = best_download(windows_msg or open_msg, path, want, wine=True)
    ratio = linux / windows
    note = "" if ratio >= 0.3 else "  (under 0.3: needs a cause)"
    print(f"{name} 64 MiB download: Linux {SIZE / MiB / linux:.0f} MiB/s, "
          f"Windows under Wine {SIZE / MiB / windows:.0f} MiB/s, ratio {ratio:.2f}{note}")


def random_file(path):
    block = os.urandom(4 * MiB)
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        for _ in range(SIZE // len(block)):
            f.write(block)
            digest.update(block)
    return digest.hexdigest()


def main():
    if not os.environ.get("HELPER_WIN_EXE") or not os.environ.get("HELPER_BIN"):
        sys.exit("set HELPER_BIN (Linux) and HELPER_WIN_EXE (Windows) to the two executables")
    start = time.monotonic()
    subprocess.run([os.path.join(ROOT, "scripts", "build-windows-deps.sh")], check=True,
                   stdout=subprocess.DEVNULL)
    print(f"dependency build with a warm cache: {time.monotonic() - start:.2f} s (goal < 5 s)")
    print(f"Windows executable: {os.path.getsize(os.environ['HELPER_WIN_EXE'])} bytes")

    prefix = tempfile.mkdtemp(prefix="windows-bench-wine-")
    os.environ.setdefault("WINEPREFIX", prefix)
    os.environ.setdefault("WINEDEBUG", "-all")
    subprocess.run(["wine", "cmd", "/c", "exit"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    keeper = subprocess.Popen(["wine", "cmd"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    work = tempfile.mkdtemp(prefix="windows-bench-")
    try:
        ftp = ftpds.PyFtpd("none").start()
        try:
            want = random_file(os.path.join(ftp.local_work, "big.bin"))
            compare("FTP", dict(op="open", session="s", **ftp.open_args()), "/big.bin", want)
        finally:
            ftp.stop()

        key = keygen(os.path.join(work, "id_ed25519"))
        root = os.path.join(work, "root")
        os.makedirs(root)
        srv = OpenSshServer(work, root, [key])
        try:
            want = random_file(os.path.join(root, "big.bin"))
            msg = dict(op="open", session="s", kind="sftp", host="127.0.0.1", port=srv.port,
                       user=srv.user, trusted=[srv.fingerprint()])
            path = os.path.join(root, "big.bin")
            compare("SFTP", dict(msg, keyPath=key), path, want,
                    windows_msg=dict(msg, keyPath="Z:" + key.replace("/", "\\")))
        finally:
            srv.close()
    finally:
        keeper.stdin.close()
        keeper.wait(timeout=60)
        subprocess.run(["wineserver", "-k"], timeout=60)
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    main()
