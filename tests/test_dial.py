"""How the helper reaches a server: a name whose first address never answers costs
only that address's head start, not the connect time limit, and an IPv6 address
works with or without the brackets users paste from URLs, for FTP and SFTP. Every
address is on this machine: a listener whose accept queue is full stands in for the
silent one."""

import contextlib
import os
import socket
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "servers"))

import pyftpd  # noqa: E402
from ftpsession import ok, stat  # noqa: E402
from helperclient import Helper, local_path  # noqa: E402
from sshd import OpenSshServer, keygen  # noqa: E402

NSS_WRAPPER = "libnss_wrapper.so"
# The connect time limit is 20 s; an attempt at the next address starts 250 ms after
# the silent one. Far below the limit, far above a busy machine's delays.
WELL_WITHIN_THE_LIMIT = 10


@contextlib.contextmanager
def silent_listener(address):
    """A socket listening on `address` (port 0: the system picks) that never accepts
    and whose accept queue is full, so that a new connect to it is never answered.
    Yields its port."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with contextlib.ExitStack() as stack:
        listener = stack.enter_context(socket.socket(family, socket.SOCK_STREAM))
        listener.bind((address, 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        for _ in range(4):
            filler = stack.enter_context(socket.socket(family, socket.SOCK_STREAM))
            filler.setblocking(False)
            filler.connect_ex((address, port))
        probe = stack.enter_context(socket.socket(family, socket.SOCK_STREAM))
        probe.settimeout(1)
        try:
            probe.connect((address, port))
            pytest.skip(f"a full accept queue on {address} still answers connects here")
        except (socket.timeout, TimeoutError):
            pass
        yield port


def nss_wrapper_available():
    try:
        import ctypes
        ctypes.CDLL(NSS_WRAPPER)
        return True
    except OSError:
        return False


def ftp_open(host, port, **extra):
    return dict(op="open", session="s", kind="ftp", host=host, port=port, user="user",
                password="pass", tls="none", **extra)


@pytest.mark.skipif(not nss_wrapper_available(), reason="needs libnss-wrapper")
def test_a_name_whose_first_address_is_silent_connects_through_the_next(tmp_path):
    with silent_listener("127.0.0.2") as port:
        root = tmp_path / "root"
        root.mkdir()
        (root / "here.txt").write_bytes(b"here")
        # Same port on another loopback address: only the address tells them apart.
        with pyftpd.launch(["--root", str(root), "--port", str(port)]):
            hosts = tmp_path / "hosts"
            hosts.write_text("127.0.0.2 files.dial.test\n127.0.0.1 files.dial.test\n")
            env = dict(os.environ, LD_PRELOAD=NSS_WRAPPER, NSS_WRAPPER_HOSTS=str(hosts),
                       ASAN_OPTIONS="verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", ""))
            with Helper(env=env) as helper:
                started = time.monotonic()
                reply, _ = ok(helper, ftp_open("files.dial.test", port))
                took = time.monotonic() - started
                assert took < WELL_WITHIN_THE_LIMIT, f"the open took {took:.1f} s"
                assert stat(helper, "/here.txt") == (True, False, 4)


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not ipv6_loopback(), reason="::1 cannot be bound on this machine")
@pytest.mark.parametrize("host", ["::1", "[::1]"])
@pytest.mark.parametrize("no_epsv", [False, True], ids=["epsv", "pasv"])
def test_ftp_over_ipv6_loopback(helper, tmp_path, host, no_epsv):
    root = tmp_path / "root"
    root.mkdir()
    (root / "six.txt").write_bytes(b"over six")
    # PASV cannot carry an IPv6 address: the server writes in an IPv4 one where nothing
    # listens, and the helper must take the control connection's peer instead.
    pasv = ["--pasv-address", "127.0.0.3"] if no_epsv else []
    with pyftpd.launch(["--root", str(root), "--address", "::1", *pasv]) as server:
        reply, _ = ok(helper, ftp_open(host, server.port, noEpsv=no_epsv))
        assert stat(helper, "/six.txt") == (True, False, 8)
        _, events = ok(helper, dict(op="list", session="s", path="/"))
        assert [e["n"] for ev in events for e in ev["entries"]] == ["six.txt"]


@pytest.mark.skipif(not ipv6_loopback(), reason="::1 cannot be bound on this machine")
def test_sftp_over_ipv6_loopback_in_brackets(helper, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    (root / "six.txt").write_bytes(b"over six")
    key = keygen(str(tmp_path / "id_ed25519"))
    srv = OpenSshServer(str(tmp_path), str(root), [key], listen=("127.0.0.1", "::1"))
    try:
        msg = dict(op="open", session="s", kind="sftp", host="[::1]", port=srv.port,
                   user=srv.user, keyPath=local_path(key))
        refused, _ = helper.request(msg)
        assert refused["error"]["code"] == "trust", refused
        assert refused["error"]["fingerprint"] == srv.fingerprint()
        reply, _ = ok(helper, dict(msg, trusted=[srv.fingerprint()]))
        assert reply["home"] == os.path.realpath(root)
        assert stat(helper, reply["home"] + "/six.txt") == (True, False, 8)
    finally:
        srv.close()


@pytest.mark.parametrize("host, why", [
    ("[::1", "lacks its closing bracket"),
    ("[files.example]", "has brackets around something other than an IPv6 address"),
    ("[::1]:21", "holds a port; give the port in the port field"),
])
def test_a_malformed_address_is_refused_before_any_connect(helper, host, why):
    reply, _ = helper.request(ftp_open(host, 21))
    assert reply["error"] == {"code": "generic",
                              "message": f'The server address "{host}" {why}.'}
