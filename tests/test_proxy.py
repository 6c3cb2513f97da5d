"""Sessions through real proxies: danted (SOCKS5, with and without a password) and
tinyproxy (HTTP CONNECT) carry FTP's control and data connections, FTPS with several
transfers at once, and SFTP. The server's name is known only to the proxy (its own
hosts file), so every connection that works went through it. A proxy's refusals are
errors that name the proxy and what it said, and its password shows up nowhere."""

import os
import shutil
import socket
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "servers"))

import ftpds  # noqa: E402
import proxies  # noqa: E402
from ftpsession import Mux, download, ok, rpath, sha256, stat, upload  # noqa: E402
from helperclient import Helper, local_path  # noqa: E402
from sshd import OpenSshServer, keygen  # noqa: E402

# A name that only the proxies can resolve.
SERVER_NAME = "files.behind-proxy.test"
PROXY_USER = "proxy-user-7"
# Percent-encoded in the URL. tinyproxy's configuration cannot hold the characters
# that need it, so it gets a plainer password.
PASSWORDS = {"socks5": "pr0xy S3cret:@/%", "http": "pr0xy-S3cret.9"}
WRONG_PASSWORD = "wr0ng-S3cret"

# (name, protocol, with a password)
PROXIES = [("danted", "socks5", False), ("danted-password", "socks5", True),
           ("tinyproxy-password", "http", True)]


def encoded(text):
    return "".join(c if c.isalnum() or c in "-._~" else f"%{ord(c):02X}" for c in text)


def proxy_url(proxy, user=PROXY_USER, password=None):
    password = PASSWORDS[proxy.scheme] if password is None else password
    return f"{proxy.scheme}://{encoded(user)}:{encoded(password)}@127.0.0.1:{proxy.port}"


def start_proxy(kind, workdir, with_password=False, **kw):
    if with_password:
        kw.update(user=PROXY_USER, password=PASSWORDS["socks5" if kind == "danted" else "http"])
    try:
        if kind.startswith("danted"):
            return proxies.Dante(workdir, **kw)
        return proxies.Tinyproxy(workdir, **kw)
    except proxies.Unavailable as e:
        pytest.skip(str(e))


@pytest.fixture(scope="module")
def hosts():
    # Readable by the proxies, which drop their rights to "nobody" when started as root.
    folder = tempfile.mkdtemp(prefix="proxy-hosts-")
    os.chmod(folder, 0o755)
    path = os.path.join(folder, "hosts")
    with open(path, "w") as f:
        f.write(f"127.0.0.1 {SERVER_NAME}\n")
    os.chmod(path, 0o644)
    yield path
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="module", params=PROXIES, ids=[p[0] for p in PROXIES])
def proxy(request, tmp_path_factory, hosts):
    """A running proxy and the `proxy` member that reaches it."""
    name, _, password = request.param
    p = start_proxy(name.removesuffix("-password"), str(tmp_path_factory.mktemp(name)),
                    with_password=password, hosts=hosts)
    p.member = proxy_url(p) if password else f"{p.scheme}://127.0.0.1:{p.port}"
    yield p
    p.stop()


def start_ftp(tls):
    try:
        return ftpds.PyFtpd(tls).start()
    except ftpds.Unavailable as e:
        pytest.skip(str(e))


def open_through(helper, server, proxy_member, **extra):
    """Opens an FTP session by the name only the proxy knows; with TLS, the trust dance
    first. Returns the reply."""
    msg = dict(op="open", session="s", **server.open_args())
    msg.update(host=SERVER_NAME, proxy=proxy_member, **extra)
    if server.fingerprint:
        refused, _ = helper.request(msg)
        assert refused["error"]["code"] == "trust", refused
        assert refused["error"]["fingerprint"] == server.fingerprint
        msg["trusted"] = [server.fingerprint]
    reply, _ = ok(helper, msg)
    return reply


def assert_no_secret(helper, frames):
    """Neither the proxy's password nor its user in any frame or on standard error."""
    code, stderr = helper.wait()
    for text in [repr(f) for f in frames] + [stderr]:
        secrets = [PROXY_USER, WRONG_PASSWORD, *PASSWORDS.values(),
                   *map(encoded, PASSWORDS.values())]
        for secret in secrets:
            assert secret not in text, text


@pytest.mark.wine
@pytest.mark.parametrize("no_epsv", [False, True], ids=["epsv", "pasv"])
def test_ftp_goes_through_the_proxy_control_and_data(proxy, no_epsv):
    server = start_ftp("none")
    try:
        with Helper() as helper:
            frames = [open_through(helper, server, proxy.member, noEpsv=no_epsv)]
            data = os.urandom(300_000)
            frames.append(upload(helper, rpath(server, "up.bin"), data))
            assert frames[-1]["ok"] is True, frames[-1]
            meta, got, reply = download(helper, rpath(server, "up.bin"))
            assert reply["ok"] is True and sha256(got) == sha256(data), reply
            reply, events = ok(helper, dict(op="list", session="s", path="/"))
            assert [e["n"] for ev in events for e in ev["entries"]] == ["up.bin"]
            assert_no_secret(helper, frames + events + [meta, reply])
    finally:
        server.stop()


@pytest.mark.wine
def test_ftps_transfers_at_once_through_the_proxy(proxy):
    server = start_ftp("explicit")
    try:
        files = {f"f{i}.bin": os.urandom(700_000 + i) for i in range(4)}
        for name, data in files.items():
            server.put(name, data)
        with Helper() as helper:
            reply = open_through(helper, server, proxy.member)
            assert reply["secure"] is True
            mux = Mux(helper)
            rids = {mux.send(dict(op="read", session="s", path=rpath(server, name), credit=64)):
                    name for name in files}
            for rid, name in rids.items():
                assert mux.reply(rid, timeout=120)["ok"] is True, mux.frames[rid][-1]
                assert sha256(mux.data(rid)) == sha256(files[name]), name
    finally:
        server.stop()


@pytest.mark.wine
def test_sftp_goes_through_the_proxy(proxy, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    (root / "here.txt").write_bytes(b"through the proxy")
    key = keygen(str(tmp_path / "id_ed25519"))
    srv = OpenSshServer(str(tmp_path), str(root), [key])
    try:
        with Helper() as helper:
            msg = dict(op="open", session="s", kind="sftp", host=SERVER_NAME, port=srv.port,
                       user=srv.user, keyPath=local_path(key), proxy=proxy.member)
            refused, _ = helper.request(msg)
            assert refused["error"]["code"] == "trust", refused
            reply, _ = ok(helper, dict(msg, trusted=[srv.fingerprint()]))
            assert stat(helper, reply["home"] + "/here.txt") == (True, False, 17)
            _, got, done = download(helper, reply["home"] + "/here.txt")
            assert got == b"through the proxy", done
            assert_no_secret(helper, [refused, reply, done])
    finally:
        srv.close()


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.wine
def test_a_proxy_that_fails_says_which_and_what(tmp_path, hosts):
    """Each row: the `proxy` member of an open, and the message of its failure."""
    server = start_ftp("none")
    free = closed_port()
    started = []

    def start(kind, label, **kw):
        started.append(start_proxy(kind, str(tmp_path / label), hosts=hosts, **kw))
        return started[-1]

    try:
        dante_auth = start("danted", "dante-auth", with_password=True)
        tiny_auth = start("tinyproxy", "tiny-auth", with_password=True)
        dante_blocks = start("danted", "dante-blocks", block_port=server.port)
        tiny_blocks = start("tinyproxy", "tiny-blocks", connect_ports=[server.port + 1])
        target = f"{SERVER_NAME}:{server.port}"
        cases = [
            (proxy_url(dante_auth, password=WRONG_PASSWORD),
             f"The SOCKS5 proxy 127.0.0.1:{dante_auth.port} did not accept the user name or "
             "password."),
            (f"socks5://127.0.0.1:{dante_auth.port}",
             f"The SOCKS5 proxy 127.0.0.1:{dante_auth.port} asks for a user name and password; "
             "give them in the proxy address."),
            (proxy_url(tiny_auth, password=WRONG_PASSWORD),
             f"The HTTP proxy 127.0.0.1:{tiny_auth.port} did not accept the user name or "
             "password (HTTP/1.0 401 Unauthorized)."),
            (f"socks5://127.0.0.1:{dante_blocks.port}",
             f"The SOCKS5 proxy 127.0.0.1:{dante_blocks.port} refused the connection to "
             f"{target}: connection not allowed by its rules (SOCKS reply 2)."),
            (f"http://127.0.0.1:{tiny_blocks.port}",
             f"The HTTP proxy 127.0.0.1:{tiny_blocks.port} refused the connection to "
             f"{target} (HTTP/1.1 403 Access violation)."),
            # The system's own text for a refused connect follows the colon.
            (proxy_url(dante_auth).replace(str(dante_auth.port), str(free)),
             f"The SOCKS5 proxy 127.0.0.1:{free} could not be reached (dial tcp "
             f"127.0.0.1:{free}: ..."),
            (proxy_url(dante_auth).replace(str(dante_auth.port), "99999"),
             "The proxy address is not valid: its port must be a number from 1 to 65535."),
        ]
        with Helper() as helper:
            frames = []
            for member, message in cases:
                msg = dict(op="open", session="s", **server.open_args())
                msg.update(host=SERVER_NAME, proxy=member)
                reply, events = helper.request(msg)
                frames += [reply, *events]
                assert reply["error"]["code"] == "generic", member
                got = reply["error"]["message"]
                if message.endswith("..."):
                    assert got.startswith(message[:-3]) and not got.endswith(".)."), got
                else:
                    assert got == message, member
            assert_no_secret(helper, frames)
    finally:
        for p in started:
            p.stop()
        server.stop()


@pytest.mark.wine
@pytest.mark.parametrize("scheme", ["socks5", "http"])
def test_a_cancel_ends_a_silent_proxys_handshake_at_once(scheme):
    # The kernel completes the connect into the accept queue; nobody ever answers.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        with Helper() as helper:
            rid = helper.next_id()
            helper.send(dict(id=rid, op="open", session="s", kind="sftp", host=SERVER_NAME,
                             port=22, user="u", password="p",
                             proxy=f"{scheme}://127.0.0.1:{silent.getsockname()[1]}"))
            silent.settimeout(30)
            accepted, _ = silent.accept()  # the helper is connected: its handshake waits
            started = time.monotonic()
            helper.send(dict(op="cancel", target=rid))
            reply = helper.recv(timeout=15)
            assert reply == {"id": rid, "ok": False,
                             "error": {"code": "cancelled", "message": "Cancelled."}}
            # Far below the 20 s bound, far above a busy machine's delays.
            assert time.monotonic() - started < 10
            accepted.close()
