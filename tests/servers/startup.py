"""How the tests wait for a server they started: on the server's own sign of life, for
as long as a busy machine may need. A quiet machine starts each server in well under a
second, so the generous bound costs nothing there; a loaded one (seen: a load of 20)
may take many seconds, which must not fail the suite."""

import os
import select
import socket
import time

START_TIMEOUT = 60


def log_tail(path):
    """The end of a server's log, for an error that says why it did not come up."""
    try:
        with open(path, errors="replace") as f:
            return f.read()[-2000:]
    except OSError:
        return ""


def wait_listening(port, proc, log=None, timeout=START_TIMEOUT):
    """Waits until something accepts connections on 127.0.0.1:`port`; fails at once
    when `proc` exits. The end of `log`, a file, goes into the error."""
    describe = lambda: log_tail(log) if log else ""  # noqa: E731
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}: {describe()}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"server did not listen on {port} within {timeout} s: {describe()}")


def read_line(proc, name, timeout=START_TIMEOUT):
    """The first line a program of the tests' own prints on its standard output (a pipe)
    once it is ready, without its line end."""
    deadline = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
            raise RuntimeError(f"{name} did not report that it is ready within {timeout} s")
        chunk = os.read(proc.stdout.fileno(), 64)
        if not chunk:
            raise RuntimeError(f"{name} ended before it was ready")
        line += chunk
    return line.rstrip(b"\r\n")


def read_port(proc, name, timeout=START_TIMEOUT):
    """The port of a server of the tests' own, which prints "PORT <n>" on its standard
    output (a pipe) once it listens."""
    line = read_line(proc, name, timeout)
    if not line.startswith(b"PORT "):
        raise RuntimeError(f"{name} said {line!r}")
    return int(line.split()[1])
