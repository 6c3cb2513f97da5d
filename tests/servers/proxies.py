"""Real proxies for the tests, on 127.0.0.1 ports of their own: Dante's danted
(SOCKS5, with or without a user and password) and tinyproxy (HTTP CONNECT).

Each takes `hosts`, a hosts file that only the proxy sees (through nss_wrapper), so
that a name the helper cannot resolve proves that the proxy resolved it.

    with Dante(workdir, user="u", password="p", hosts=path) as proxy:
        proxy.url  ->  "socks5://u:p@127.0.0.1:PORT"

The processes are stopped by pid."""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from ftpds import free_port
from startup import START_TIMEOUT

NSS_WRAPPER = "libnss_wrapper.so"


class Unavailable(Exception):
    """The proxy cannot run on this machine."""


def _nss_env(hosts):
    env = dict(os.environ)
    if hosts:
        env.update(LD_PRELOAD=NSS_WRAPPER, NSS_WRAPPER_HOSTS=hosts)
    return env


class Proxy:
    scheme = "?"

    def __init__(self, workdir, user=None, password=None):
        self.dir = workdir
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        self.user, self.password = user, password
        self.log = os.path.join(self.dir, f"{self.scheme}-{self.port}.log")
        self.proc = None

    @property
    def url(self):
        return self.url_with(self.user, self.password)

    def url_with(self, user, password):
        cred = f"{user}:{password}@" if user is not None else ""
        return f"{self.scheme}://{cred}127.0.0.1:{self.port}"

    def _wait_ready(self):
        """Until the proxy answers its protocol's first step (a listening socket is
        not enough: danted accepts before its children serve)."""
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.scheme} proxy exited: {self._log_tail()}")
            with contextlib.suppress(OSError), socket.create_connection(
                    ("127.0.0.1", self.port), timeout=2) as s:
                s.settimeout(2)
                s.sendall(self.probe)
                if s.recv(64):
                    return
            time.sleep(0.1)
        self.stop()
        raise RuntimeError(f"{self.scheme} proxy did not come up within {START_TIMEOUT} s: "
                           f"{self._log_tail()}")

    def _log_tail(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()[-1500:]
        except OSError:
            return ""

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Dante(Proxy):
    """danted, with a user and password or without. `block_port`: connections to that
    port are refused by rule."""

    scheme = "socks5"
    probe = b"\x05\x01\x00"

    def __init__(self, workdir, user=None, password=None, hosts=None, block_port=None):
        super().__init__(workdir, user, password)
        if not shutil.which("danted"):
            raise Unavailable("danted is not installed (dante-server)")
        root = os.getuid() == 0
        conf = os.path.join(self.dir, f"danted-{self.port}.conf")
        rules = ""
        if block_port:
            rules += f"socks block {{ from: 0.0.0.0/0 to: 0.0.0.0/0 port = {block_port} }}\n"
        with open(conf, "w") as f:
            f.write(f"""logoutput: {self.log}
internal: 127.0.0.1 port = {self.port}
external: 127.0.0.1
clientmethod: none
socksmethod: {"username" if user else "none"}
{"user.privileged: root" if root else ""}
{"user.unprivileged: nobody" if root else ""}
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
{rules}socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
""")
        argv = ["danted", "-f", conf, "-p", os.path.join(self.dir, f"danted-{self.port}.pid")]
        env = _nss_env(hosts)
        if user:
            self._with_own_accounts(env, user, password)
        with open(self.log, "ab") as logf:
            self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                         stdout=logf, stderr=logf)
        self._wait_ready()

    def _with_own_accounts(self, env, user, password):
        """danted's "username" method checks the password against the system's account
        files: nss_wrapper gives it files of this test instead."""
        crypt = subprocess.run(["openssl", "passwd", "-6", password], check=True,
                               capture_output=True, text=True).stdout.strip()
        # Readable by danted after it drops its rights.
        self.accounts = tempfile.mkdtemp(prefix="danted-accounts-")
        os.chmod(self.accounts, 0o755)
        files = {
            "PASSWD": "root:x:0:0:root:/root:/bin/sh\n"
                      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
                      f"{user}:x:4242:4242:proxy user:/nonexistent:/usr/sbin/nologin\n",
            "GROUP": "root:x:0:\nnogroup:x:65534:\nproxy:x:4242:\n",
            "SHADOW": f"{user}:{crypt}:19000:0:99999:7:::\n",
        }
        env["LD_PRELOAD"] = NSS_WRAPPER
        for name, text in files.items():
            path = os.path.join(self.accounts, name.lower())
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o644)
            env["NSS_WRAPPER_" + name] = path

    def stop(self):
        super().stop()
        if getattr(self, "accounts", None):
            shutil.rmtree(self.accounts, ignore_errors=True)


class Tinyproxy(Proxy):
    """tinyproxy, CONNECT to every port or only to `connect_ports`. Its configuration
    takes a password of letters, digits, "-", "." and "_" only."""

    scheme = "http"
    probe = b"GET / HTTP/1.0\r\n\r\n"

    def __init__(self, workdir, user=None, password=None, hosts=None, connect_ports=()):
        super().__init__(workdir, user, password)
        if not shutil.which("tinyproxy"):
            raise Unavailable("tinyproxy is not installed")
        conf = os.path.join(self.dir, f"tinyproxy-{self.port}.conf")
        lines = [f"Port {self.port}", "Listen 127.0.0.1", "Timeout 60", "MaxClients 50",
                 "Allow 127.0.0.1", "LogLevel Info"]
        if os.getuid() == 0:
            lines += ["User nobody", "Group nogroup"]
        if user:
            lines.append(f"BasicAuth {user} {password}")
        # Without any ConnectPort line, CONNECT goes to every port.
        lines += [f"ConnectPort {p}" for p in connect_ports]
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        with open(self.log, "ab") as logf:
            self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], env=_nss_env(hosts),
                                         stdin=subprocess.DEVNULL, stdout=logf, stderr=logf)
        self._wait_ready()
