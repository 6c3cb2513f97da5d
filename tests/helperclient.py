"""Drives the real helper binary through native-messaging frames, as a browser does.

With HELPER_WINE_EXE naming the Windows executable, the program under test is that
executable run by Wine (in $WINEPREFIX): the same tests then prove the Windows build
against the same servers. local_path() and trusting() hide what differs."""

import base64
import contextlib
import hashlib
import json
import os
import queue
import struct
import subprocess
import tempfile
import threading
import time


def helper_binary():
    path = os.environ.get("HELPER_BIN")
    if not path:
        build = os.environ.get("HELPER_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "release"))
        path = os.path.join(build, "tavik-files-helper")
    return os.path.abspath(path)


def wine_exe():
    """The Windows executable under test, run by Wine; None when testing the Linux one."""
    exe = os.environ.get("HELPER_WINE_EXE")
    return os.path.abspath(exe) if exe else None


def helper_command():
    """The command line that starts the program under test, without arguments."""
    exe = wine_exe()
    return ["wine", exe] if exe else [helper_binary()]


def helper_env(env=None):
    """The environment for the program under test: `env` (default: ours), and under
    Wine the prefix, no debug output and no display (host mode shows nothing)."""
    if not wine_exe():
        return env
    env = dict(os.environ if env is None else env)
    env.setdefault("WINEDEBUG", "-all")
    if "WINEPREFIX" in os.environ:
        env.setdefault("WINEPREFIX", os.environ["WINEPREFIX"])
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def local_path(path):
    """A path of this machine as the program under test names it: under Wine, through
    the drive Z: that maps the whole file system."""
    if not wine_exe():
        return path
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def _wine(*args, env=None):
    return subprocess.run(["wine", *args], env=helper_env(env), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)


@contextlib.contextmanager
def wineserver_kept_up(env):
    """Keeps one program running in the prefix of `env`, and with it the wineserver, so
    that each Wine program starts in a fraction of a second instead of booting Wine
    again."""
    keeper = subprocess.Popen(["wine", "cmd"], env=env, stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        yield
    finally:
        keeper.stdin.close()
        try:
            keeper.wait(timeout=30)
        except subprocess.TimeoutExpired:
            keeper.kill()
            keeper.wait()


@contextlib.contextmanager
def trusting(ca_file, env=None):
    """Makes the CA certificate in `ca_file` (PEM) part of the system's trust store for
    the program under test; yields the environment to start it with. On Linux that is
    SSL_CERT_FILE; under Wine the certificate goes into the current user's ROOT store
    of the prefix, and out of it again afterwards."""
    if not wine_exe():
        yield dict(os.environ if env is None else env, SSL_CERT_FILE=ca_file)
        return
    with open(ca_file) as f:
        pem = f.read()
    body = pem.split("-----BEGIN CERTIFICATE-----")[1].split("-----END CERTIFICATE-----")[0]
    der = base64.b64decode("".join(body.split()))
    key = ("HKEY_CURRENT_USER\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\"
           + hashlib.sha1(der).hexdigest().upper())
    # The store's own record: property 32 (the encoded certificate), reserved 1, length.
    blob = struct.pack("<III", 32, 1, len(der)) + der
    hexed = ",".join(f"{b:02x}" for b in blob)
    with tempfile.NamedTemporaryFile("w", suffix=".reg", delete=False) as reg:
        reg.write("Windows Registry Editor Version 5.00\r\n\r\n")
        reg.write(f"[{key}]\r\n\"Blob\"=hex:{hexed}\r\n")
    try:
        r = _wine("reg", "import", local_path(reg.name), env=env)
        assert r.returncode == 0, r.stderr
        yield helper_env(env)
    finally:
        os.unlink(reg.name)
        _wine("reg", "delete", key.replace("HKEY_CURRENT_USER", "HKCU"), "/f", env=env)


def peak_rss_kib(pid):
    """The peak resident memory of process `pid` so far, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def sanitized(pid):
    """Whether process `pid` runs with a sanitizer's allocator, which holds on to freed
    memory for a while: its peak says nothing about the program's own."""
    with open(f"/proc/{pid}/maps") as f:
        return any("libasan" in line or "libtsan" in line for line in f)


def endless_listing(helper, rid, label):
    """Lists "/" on session "s" of a server whose listing never ends, as request `rid`:
    every batch holds at most 500 entries, and unless a sanitizer runs the helper, its
    peak memory stays under 128 MiB. Returns the number of entries sent and the reply."""
    helper.send(dict(id=rid, op="list", session="s", path="/"))
    entries = 0
    while True:
        m = helper.recv(timeout=300)
        assert m["id"] == rid
        if "event" not in m:
            break
        entries += len(m["entries"])
        assert len(m["entries"]) <= 500
    peak = peak_rss_kib(helper.proc.pid)
    print(f"\n{label}: {entries} entries sent, then {m.get('error')!r}; "
          f"peak RSS {peak / 1024:.1f} MiB")
    if not sanitized(helper.proc.pid):
        assert peak < 128 * 1024
    return entries, m


def quoted(text):
    """A text as the helper's messages quote it: in double quotes, with quotes and
    backslashes escaped, and control characters as \\n, \\t and the like or \\xNN."""
    named = {"\a": "a", "\b": "b", "\f": "f", "\n": "n", "\r": "r", "\t": "t", "\v": "v"}
    out = ""
    for ch in text:
        if ch in '"\\':
            out += "\\" + ch
        elif ch in named:
            out += "\\" + named[ch]
        elif ch < " " or ch == "\x7f":
            out += "\\x%02x" % ord(ch)
        else:
            out += ch
    return '"' + out + '"'


def frame(body):
    """One frame: body is bytes, str, or a JSON-able object."""
    if isinstance(body, (dict, list)) or body is None:
        body = json.dumps(body, separators=(",", ":"))
    if isinstance(body, str):
        body = body.encode()
    return struct.pack("<I", len(body)) + body


class Helper:
    """A running host-mode helper. Frames from the helper are collected by a reader
    thread; recv() returns them decoded, raw() returns their exact bytes."""

    def __init__(self, origin="chrome-extension://lkdnahcpbgmofjeilnkcbhdmpoagfejc/", env=None, args=(),
                 prefix=()):
        """`prefix`: a command that runs the helper, such as one that sets its limits."""
        self.proc = subprocess.Popen(
            [*prefix, *helper_command(), origin, *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=helper_env(env), bufsize=0)
        self.frames = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self._next_id = 1000

    def _read(self):
        out = self.proc.stdout
        while True:
            header = out.read(4)
            if len(header) < 4:
                self.frames.put(None)
                return
            (n,) = struct.unpack("<I", header)
            body = b""
            while len(body) < n:
                part = out.read(n - len(body))
                if not part:
                    self.frames.put(None)
                    return
                body += part
            self.frames.put(body)

    def next_id(self):
        self._next_id += 1
        return self._next_id

    def send_raw(self, data):
        try:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
        except BrokenPipeError:
            raise AssertionError("the helper stopped reading its input: " + self.ending()) from None

    def send(self, msg):
        self.send_raw(frame(msg))

    def raw(self, timeout=10):
        """The exact bytes of the next frame body; None when the helper's output ended."""
        return self.frames.get(timeout=timeout)

    def recv(self, timeout=10):
        body = self.raw(timeout)
        return None if body is None else json.loads(body)

    def request(self, msg, timeout=30):
        """Sends a request and collects its events until its reply: (reply, events)."""
        if "id" not in msg:
            msg = dict(msg, id=self.next_id())
        self.send(msg)
        events = []
        deadline = time.monotonic() + timeout
        while True:
            m = self.recv(timeout=max(0.1, deadline - time.monotonic()))
            assert m is not None, "helper output ended before the reply: " + self.ending()
            assert m.get("id") == msg["id"], f"frame for another request: {m}"
            if "event" in m:
                events.append(m)
            else:
                return m, events

    def ending(self):
        """How the helper ended, for an error that found its output closed: its exit
        code and the end of what it wrote on standard error."""
        try:
            code = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            return "still running with its output closed"
        return f"exit code {code}, standard error {self.proc.stderr.read()[-2000:]!r}"

    def close_input(self):
        self.proc.stdin.close()

    def wait(self, timeout=10):
        """Closes standard input, waits for the exit; returns (code, stderr text)."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        code = self.proc.wait(timeout=timeout)
        return code, self.proc.stderr.read().decode(errors="replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        # The reader must be done with stdout before it is closed: a read that starts
        # after the close would use a descriptor number that the next helper's pipe
        # may already have taken, and steal bytes from that helper's frames.
        self.reader.join(timeout=10)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except Exception:
                pass
