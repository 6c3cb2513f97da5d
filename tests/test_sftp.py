"""SFTP through the real helper binary, against OpenSSH sshd and asyncssh servers that
the tests start on 127.0.0.1: trust, authentication, every file operation, transfers."""

import base64
import hashlib
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "servers"))

from helperclient import Helper, helper_env, local_path, wine_exe  # noqa: E402
from sshd import AsyncSshServer, OpenSshServer, keygen  # noqa: E402
from startup import START_TIMEOUT, read_line  # noqa: E402

CHUNK = 196608


@pytest.fixture(scope="module")
def workdir():
    d = tempfile.mkdtemp(prefix="test_sftp_")
    yield d
    shutil.rmtree(d, ignore_errors=True)


def make_root(workdir, name):
    root = os.path.join(workdir, name)
    os.makedirs(root)
    return root


@pytest.fixture(scope="module")
def keys(workdir):
    return {t: keygen(os.path.join(workdir, "id_" + t), t) for t in ("ed25519", "ecdsa", "rsa")}


@pytest.fixture(scope="module")
def openssh(workdir, keys):
    srv = OpenSshServer(workdir, make_root(workdir, "openssh_root"), list(keys.values()))
    srv.key = keys["ed25519"]
    yield srv
    srv.close()


@pytest.fixture(scope="module")
def asyncssh(workdir):
    srv = AsyncSshServer(workdir, make_root(workdir, "asyncssh_root"), "password")
    yield srv
    srv.close()


def open_msg(srv, trusted=True, **over):
    msg = {"op": "open", "session": "s", "kind": "sftp", "host": "127.0.0.1",
           "port": srv.port, "user": srv.user}
    if getattr(srv, "key", None):
        msg["keyPath"] = local_path(srv.key)
    else:
        msg["password"] = srv.password
    if trusted:
        msg["trusted"] = [srv.fingerprint()]
    msg.update(over)
    return msg


def opened(helper, srv, **over):
    reply, _ = helper.request(open_msg(srv, **over))
    assert reply["ok"], reply
    return reply


def upload(helper, path, data, session="s"):
    """Writes data through write/chunk/end, keeping at most 32 chunks unacknowledged."""
    rid = helper.next_id()
    helper.send({"id": rid, "op": "write", "session": session, "path": path})
    m = helper.recv(timeout=30)
    if m.get("event") != "ready":
        return m
    chunks = [data[i:i + CHUNK] for i in range(0, len(data), CHUNK)]
    sent = acked = 0
    while acked < len(chunks):
        while sent < len(chunks) and sent - acked < 32:
            helper.send({"op": "chunk", "target": rid, "b64": base64.b64encode(chunks[sent]).decode()})
            sent += 1
        m = helper.recv(timeout=30)
        assert m.get("event") == "ack", m
        assert m["bytes"] == len(chunks[acked])
        acked += 1
    helper.send({"op": "end", "target": rid})
    reply = helper.recv(timeout=30)
    assert reply["id"] == rid
    return reply


def download(helper, path, offset=0, session="s"):
    """Reads a file, topping credit up by one per data event; (reply, meta, bytes)."""
    rid = helper.next_id()
    helper.send({"id": rid, "op": "read", "session": session, "path": path,
                 "offset": offset, "credit": 4})
    meta, got = None, bytearray()
    while True:
        m = helper.recv(timeout=60)
        assert m is not None and m["id"] == rid, m
        if m.get("event") == "meta":
            meta = m
        elif m.get("event") == "data":
            got += base64.b64decode(m["b64"])
            helper.send({"op": "credit", "target": rid, "n": 1})
        else:
            return m, meta, bytes(got)


def listing(helper, path):
    reply, events = helper.request({"op": "list", "session": "s", "path": path})
    assert reply["ok"], reply
    return {e["n"]: e for ev in events for e in ev["entries"]}


@pytest.mark.wine
@pytest.mark.parametrize("server", ["openssh", "asyncssh"])
def test_interoperability_scenario(request, helper, server):
    srv = request.getfixturevalue(server)
    root = srv.root
    with open(os.path.join(root, "hello.txt"), "w") as f:
        f.write("hello")
    os.makedirs(os.path.join(root, "folder"), exist_ok=True)

    refused, _ = helper.request(open_msg(srv, trusted=False))
    assert not refused["ok"]
    err = refused["error"]
    assert err["code"] == "trust"
    assert err["fingerprint"] == srv.fingerprint()
    assert err["fpKind"] == "ssh-ed25519"
    assert err["display"].startswith("SHA256:") and len(err["display"]) == 50
    assert "reason" not in err
    assert err["message"] == f"The identity of the server is not trusted yet (ssh-ed25519 {srv.fingerprint()})."

    ok, _ = helper.request(open_msg(srv, trusted=["  " + err["fingerprint"].upper() + "\n"]))
    assert ok["ok"], ok
    assert ok["secure"] is True and ok["note"] == "Encrypted (SSH)"
    home = ok["home"]
    assert home.startswith("/")
    # Relative paths resolve against the start folder, the root on both servers.
    base = ""

    entries = listing(helper, ".")
    assert entries["hello.txt"]["s"] == 5 and entries["hello.txt"]["d"] is False
    assert entries["folder"]["d"] is True and entries["folder"]["s"] == -1

    for path, want in ((base + "hello.txt", (True, False, 5)),
                       (base + "folder", (True, True, None)),
                       (base + "missing", (False, False, 0))):
        reply, _ = helper.request({"op": "stat", "session": "s", "path": path})
        assert reply["ok"], reply
        assert (reply["exists"], reply["dir"]) == want[:2]
        if want[2] is not None:
            assert reply["size"] == want[2]

    reply, _ = helper.request({"op": "mkdir", "session": "s", "path": base + "a/b/c/"})
    assert reply["ok"], reply
    assert os.path.isdir(os.path.join(root, "a/b/c"))

    reply, _ = helper.request({"op": "rename", "session": "s", "from": base + "hello.txt",
                               "to": base + "a/b/c/moved.txt"})
    assert reply["ok"], reply
    assert open(os.path.join(root, "a/b/c/moved.txt")).read() == "hello"

    reply, _ = helper.request({"op": "remove", "session": "s", "path": base + "a/", "dir": True})
    assert reply["ok"], reply
    assert not os.path.exists(os.path.join(root, "a"))

    reply, _ = helper.request({"op": "close", "session": "s"})
    assert reply["ok"]
    reply, _ = helper.request({"op": "stat", "session": "s", "path": "/"})
    assert reply["error"]["code"] == "session"


@pytest.mark.wine
@pytest.mark.parametrize("server", ["openssh", "asyncssh"])
@pytest.mark.parametrize("size", [0, 1, CHUNK, 5 * 1024 * 1024 + 3])
def test_transfers_are_byte_exact(request, helper, server, size):
    srv = request.getfixturevalue(server)
    opened(helper, srv)
    data = os.urandom(size)
    name = f"t_{size}.bin"
    path = name
    reply = upload(helper, path, data)
    assert reply["ok"], reply
    assert reply["bytes"] == size
    with open(os.path.join(srv.root, name), "rb") as f:
        assert hashlib.sha256(f.read()).hexdigest() == hashlib.sha256(data).hexdigest()

    reply, meta, got = download(helper, path)
    assert reply["ok"], reply
    assert meta["size"] == size and meta["resumed"] is False
    assert reply["bytes"] == size
    assert hashlib.sha256(got).hexdigest() == hashlib.sha256(data).hexdigest()

    if size > 1:
        reply, meta, got = download(helper, path, offset=size // 2)
        assert reply["ok"] and meta["resumed"] is True
        assert got == data[size // 2:]


def send_chunks(helper, path, texts):
    """An upload of chunks given as base64 text; the final reply."""
    rid = helper.next_id()
    helper.send({"id": rid, "op": "write", "session": "s", "path": path})
    assert helper.recv(timeout=30).get("event") == "ready"
    for text in texts:
        helper.send({"op": "chunk", "target": rid, "b64": text})
    helper.send({"op": "end", "target": rid})
    while True:
        m = helper.recv(timeout=60)
        if "event" not in m:
            return m


@pytest.mark.parametrize("server", ["openssh", "asyncssh"])
def test_upload_chunks_spanning_several_write_requests(request, helper, server):
    """Each write request gets its share of a chunk's base64 text: a chunk of several
    requests, one with padding, one with line breaks all arrive byte-exact, and a chunk
    that is not base64 only near its end cancels the upload and leaves no file."""
    srv = request.getfixturevalue(server)
    opened(helper, srv)
    data = os.urandom(3 * 1024 * 1024 + 2)
    third = len(data) // 3
    texts = [base64.b64encode(data[:third]).decode(),
             base64.encodebytes(data[third:2 * third]).decode().replace("\n", "\r\n"),
             base64.b64encode(data[2 * third:]).decode()]
    reply = send_chunks(helper, "spanning.bin", texts)
    assert reply["ok"] and reply["bytes"] == len(data), reply
    with open(os.path.join(srv.root, "spanning.bin"), "rb") as f:
        assert f.read() == data

    bad = texts[2][:-8] + "!" + texts[2][-7:]
    reply = send_chunks(helper, "bad.bin", [texts[0], bad, texts[2]])
    assert reply["error"]["code"] == "cancelled", reply
    assert not os.path.exists(os.path.join(srv.root, "bad.bin"))


@pytest.mark.wine
@pytest.mark.parametrize("kind", ["ed25519", "ecdsa", "rsa"])
def test_key_authentication_with_each_key_type(helper, openssh, keys, kind):
    reply = opened(helper, openssh, keyPath=local_path(keys[kind]),
                   password="ignored for a plain key")
    assert reply["home"] == os.path.realpath(openssh.root)


@pytest.mark.wine
def test_the_server_sees_our_client_identification(helper, workdir, keys):
    folder = os.path.join(workdir, "identification")
    os.makedirs(folder)
    srv = OpenSshServer(folder, make_root(folder, "root"), [keys["ed25519"]], log_level="DEBUG1")
    srv.key = keys["ed25519"]
    try:
        opened(helper, srv)
        reply, _ = helper.request({"op": "close", "session": "s"})
        assert reply["ok"], reply
    finally:
        srv.close()
    with open(srv.log.name) as f:
        seen = re.findall(r"Remote protocol version (\S+), remote software version (\S+)", f.read())
    assert seen == [("2.0", "TavikQuillmere")]


@pytest.mark.wine
def test_a_key_path_with_letters_beyond_ascii(helper, openssh, keys, workdir):
    # Windows reads a plain narrow path in its code page, which has none of these.
    folder = os.path.join(workdir, "clé ключ 鍵")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "id_ключ")
    shutil.copy(keys["ed25519"], path)
    reply = opened(helper, openssh, keyPath=local_path(path))
    assert reply["home"] == os.path.realpath(openssh.root)


def test_the_root_and_the_login_folder_are_never_removed(helper, asyncssh):
    opened(helper, asyncssh)
    with open(os.path.join(asyncssh.root, "keep-me.txt"), "w") as f:
        f.write("kept")
    for path in ("", "/", "///"):
        reply, _ = helper.request({"op": "remove", "session": "s", "path": path, "dir": True})
        assert reply["error"] == {"code": "generic",
                                  "message": "The helper does not remove the root folder."}, path
    assert open(os.path.join(asyncssh.root, "keep-me.txt")).read() == "kept"


def test_posix_rename_replaces_a_file(helper, openssh):
    opened(helper, openssh)
    for name, text in (("new.txt", "new"), ("old.txt", "old")):
        with open(os.path.join(openssh.root, name), "w") as f:
            f.write(text)
    reply, _ = helper.request({"op": "rename", "session": "s",
                               "from": os.path.join(openssh.root, "new.txt"),
                               "to": os.path.join(openssh.root, "old.txt")})
    assert reply["ok"], reply
    assert open(os.path.join(openssh.root, "old.txt")).read() == "new"


@pytest.mark.parametrize("mode, target", [
    ("unlistedrename", "old.txt"),  # sent though not listed, so the target is replaced
    ("noposixrename", "fresh.txt"),  # unknown to the server: the standard rename follows
])
def test_rename_when_the_server_lists_no_posix_rename(helper, workdir, mode, target):
    root = make_root(workdir, mode)
    for name, text in (("new.txt", "new"), ("old.txt", "old")):
        with open(os.path.join(root, name), "w") as f:
            f.write(text)
    srv = AsyncSshServer(workdir, root, mode)
    try:
        opened(helper, srv)
        reply, _ = helper.request({"op": "rename", "session": "s", "from": "/new.txt",
                                   "to": "/" + target})
        assert reply["ok"], reply
        assert open(os.path.join(root, target)).read() == "new"
        assert not os.path.exists(os.path.join(root, "new.txt"))
    finally:
        srv.close()


def pump(source, sink):
    """Copies source's bytes to sink until source ends, then ends sink's writing."""
    try:
        while data := source.recv(65536):
            sink.sendall(data)
    except OSError:
        pass
    try:
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        pass


class PipeAgent:
    """The agent of a Unix socket served to the Windows helper on a named pipe, as the
    Windows OpenSSH agent serves its own: agent_pipe.exe (built beside the helper)
    takes the pipe's clients and connects each to a TCP port of ours, which passes
    the bytes on to the Unix socket."""

    count = 0

    def __init__(self, sock):
        PipeAgent.count += 1
        self.pipe = f"\\\\.\\pipe\\tavik-test-agent-{os.getpid()}-{PipeAgent.count}"
        self.sock = sock
        self.listener = socket.create_server(("127.0.0.1", 0))
        threading.Thread(target=self._accept, daemon=True).start()
        exe = os.path.join(os.path.dirname(wine_exe()), "agent_pipe.exe")
        self.proc = subprocess.Popen(["wine", exe, self.pipe, str(self.listener.getsockname()[1])],
                                     env=helper_env(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE)
        assert read_line(self.proc, "agent_pipe") == b"ready", "agent_pipe did not start"

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        with client, socket.socket(socket.AF_UNIX) as agent:
            try:
                agent.connect(self.sock)
            except OSError:
                return
            back = threading.Thread(target=pump, args=(agent, client))
            back.start()
            pump(client, agent)
            back.join()

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.listener.close()


@pytest.fixture
def agent_address():
    """address(Unix socket of an agent): what SSH_AUTH_SOCK names for the program under
    test to reach that agent; under Wine a named pipe relayed to it."""
    served = []

    def address(sock):
        if not wine_exe():
            return sock
        served.append(PipeAgent(sock))
        return served[-1].pipe

    yield address
    for agent in served:
        agent.close()


@pytest.fixture
def agents(workdir, keys, agent_address):
    """Starts real ssh-agents: agents(name, keys to hold) gives the agent's address."""
    procs = []

    def start(name, held):
        sock = os.path.join(workdir, f"agent_{name}_{len(procs)}")
        proc = subprocess.Popen(["ssh-agent", "-D", "-a", sock], stdout=subprocess.DEVNULL)
        procs.append(proc)
        deadline = time.monotonic() + START_TIMEOUT
        while not os.path.exists(sock):
            assert time.monotonic() < deadline and proc.poll() is None, "ssh-agent did not start"
            time.sleep(0.05)
        for key in held:
            subprocess.run(["ssh-add", "-q", key], check=True, env=dict(os.environ, SSH_AUTH_SOCK=sock),
                           stderr=subprocess.DEVNULL)
        return agent_address(sock)

    yield start
    for proc in procs:
        proc.terminate()
        proc.wait()


def without_agent():
    env = dict(os.environ)
    env.pop("SSH_AUTH_SOCK", None)
    return env


@pytest.mark.wine
@pytest.mark.parametrize("held, over, error", [
    (["ed25519"], {"keyPath": "", "password": ""}, None),
    (["stranger"], {"keyPath": "", "password": ""},
     "The server accepted none of the keys in your SSH agent."),
    ([], {"keyPath": "", "password": ""}, "The server accepted none of the keys in your SSH agent."),
    (["stranger"], {}, None),  # the key file after the agent's keys
    (["stranger"], {"keyPath": "stranger"},
     "The server accepted none of the keys in your SSH agent, nor the key file or the password."),
    (None, {"keyPath": "", "password": ""}, "No SSH agent could be reached"),
])
def test_agent_login(openssh, keys, workdir, agents, held, over, error):
    if "stranger" not in keys:
        keys["stranger"] = keygen(os.path.join(workdir, "id_stranger"))
    if over.get("keyPath") == "stranger":
        over = dict(over, keyPath=local_path(keys["stranger"]))
    env = without_agent()
    if held is not None:
        env["SSH_AUTH_SOCK"] = agents("held", [keys[k] for k in held])
    with Helper(env=env) as helper:
        reply, _ = helper.request(open_msg(openssh, agent=True, **over))
    if error is None:
        assert reply["ok"], reply
    else:
        assert not reply["ok"]
        assert reply["error"]["code"] == "auth", reply
        assert reply["error"]["message"].startswith(error), reply


class FailingAgent:
    """An agent on a Unix socket that takes a request and then hangs up ("vanishes")
    or never answers ("silent"). `asked` tells a request came; `hung_up` that the
    client closed its connection."""

    def __init__(self, path, behaviour):
        self.behaviour = behaviour
        self.asked = threading.Event()
        self.hung_up = threading.Event()
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(path)
        self.listener.listen()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        with self.listener.accept()[0] as conn:
            (n,) = struct.unpack(">I", conn.recv(4, socket.MSG_WAITALL))
            conn.recv(n, socket.MSG_WAITALL)
            self.asked.set()
            if self.behaviour == "silent":
                while conn.recv(4096):
                    pass
                self.hung_up.set()

    def close(self):
        self.listener.close()


@pytest.mark.wine
@pytest.mark.parametrize("behaviour", ["vanishes", "silent"])
def test_an_agent_that_fails_mid_request(openssh, workdir, agent_address, behaviour):
    """An agent that hangs up during a request is no agent with keys; one that never
    answers holds the open only until it is cancelled. Either way the helper lets go
    of the agent's connection."""
    sock = os.path.join(workdir, f"agent_{behaviour}")
    agent = FailingAgent(sock, behaviour)
    env = dict(without_agent(), SSH_AUTH_SOCK=agent_address(sock))
    try:
        with Helper(env=env) as helper:
            rid = helper.next_id()
            helper.send(dict(open_msg(openssh, agent=True, keyPath="", password=""), id=rid))
            assert agent.asked.wait(30), "the agent was not asked"
            if behaviour == "silent":
                helper.send({"op": "cancel", "target": rid})
                assert agent.hung_up.wait(30), "the helper kept the agent's connection"
            reply = helper.recv(timeout=30)
            assert reply["id"] == rid
            if behaviour == "silent":
                assert reply["error"]["code"] == "cancelled", reply
            else:
                assert reply["error"] == {
                    "code": "auth",
                    "message": "The server accepted none of the keys in your SSH agent."}, reply
            hid = helper.next_id()
            helper.send({"id": hid, "op": "hello"})
            assert helper.recv(timeout=30)["id"] == hid
    finally:
        agent.close()


@pytest.mark.parametrize("failure, code, message", [
    ({"user": ""}, "auth", "Enter the user name for this server."),
    ({"keyPath": "", "password": ""}, "auth",
     "Enter the password for this server, or choose a key file."),
    ({"keyPath": "", "password": "guess"}, "auth",
     "The server did not accept the user name or password."),
    ({"keyPath": "/nowhere/at/all/id_missing"}, "generic",
     "The key file could not be read: id_missing"),
])
def test_open_failures(helper, openssh, failure, code, message):
    reply, _ = helper.request(open_msg(openssh, **failure))
    assert not reply["ok"]
    assert reply["error"]["code"] == code
    assert reply["error"]["message"] == message


@pytest.mark.wine
@pytest.mark.parametrize("mode", ["password", "kbdint"])
def test_password_and_keyboard_interactive(helper, workdir, mode):
    srv = AsyncSshServer(workdir, make_root(workdir, "auth_" + mode), mode)
    try:
        assert opened(helper, srv)["home"] == "/"
        reply, _ = helper.request(open_msg(srv, password="wrong", session="t"))
        assert reply["error"]["code"] == "auth"
        assert reply["error"]["message"] == "The server did not accept the user name or password."
    finally:
        srv.close()


def test_server_without_sftp(helper, workdir):
    srv = AsyncSshServer(workdir, make_root(workdir, "nosftp"), "nosftp")
    try:
        reply, _ = helper.request(open_msg(srv))
        assert reply["error"]["code"] == "generic"
        assert reply["error"]["message"].startswith("The server does not offer SFTP (")
        assert reply["error"]["message"].endswith(").")
    finally:
        srv.close()


def test_home_falls_back_to_root_without_realpath(helper, workdir):
    srv = AsyncSshServer(workdir, make_root(workdir, "norealpath"), "norealpath")
    try:
        assert opened(helper, srv)["home"] == "/"
    finally:
        srv.close()


def test_dropped_connection_is_a_lost_session(helper, workdir):
    srv = AsyncSshServer(workdir, make_root(workdir, "dropidle"), "dropidle", drop_after=0.5)
    try:
        opened(helper, srv)
        # The server drops the connection half a second after the login; requests
        # succeed until then, however long the login took on a busy machine.
        deadline = time.monotonic() + 30
        while True:
            reply, _ = helper.request({"op": "stat", "session": "s", "path": "/"})
            if not reply["ok"] or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert reply["error"]["code"] == "session"
        assert reply["error"]["message"].startswith("The connection to the server was lost (")
    finally:
        srv.close()


@pytest.mark.parametrize("greeting, reset", [(b"", False), (b"", True),
                                              (b"SSH-2.0-gone\r\n", False)])
def test_connection_lost_during_the_handshake_is_a_lost_session(helper, greeting, reset):
    """A server that accepts and goes away (closing or resetting, before or after its
    version line) lost the connection; it did not fail in some other way."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        def serve_once():
            conn, _ = listener.accept()
            conn.sendall(greeting)
            if reset:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
        server = threading.Thread(target=serve_once)
        server.start()
        reply, _ = helper.request({"op": "open", "session": "s", "kind": "sftp",
                                   "host": "127.0.0.1", "port": listener.getsockname()[1],
                                   "user": "alice", "password": "secret"})
        server.join()
    assert reply["error"]["code"] == "session", reply
    assert reply["error"]["message"].startswith("The connection to the server was lost (")


@pytest.mark.parametrize("mode, msg, message", [
    ("emptydata", {"op": "read", "path": "/f.txt", "offset": 0, "credit": 4},
     "sftp: the server answered a read with no data"),
    ("endlessdir", {"op": "list", "path": "/"},
     "sftp: the server sent more than 100 listing replies without entries in a row"),
])
def test_replies_that_lead_nowhere_fail(helper, workdir, mode, msg, message):
    """Replies that would have the client ask again forever end the request with an
    error."""
    root = make_root(workdir, mode)
    with open(os.path.join(root, "f.txt"), "w") as f:
        f.write("content")
    srv = AsyncSshServer(workdir, root, mode)
    try:
        opened(helper, srv)
        reply, _ = helper.request(dict(msg, session="s"))
        assert reply["error"] == {"code": "generic", "message": message}, reply
    finally:
        srv.close()


def test_stalled_handshake_can_be_cancelled(helper, workdir):
    srv = AsyncSshServer(workdir, make_root(workdir, "stall"), "stall")
    try:
        rid = helper.next_id()
        helper.send(dict(open_msg(srv), id=rid))
        time.sleep(0.5)
        helper.send({"op": "cancel", "target": rid})
        reply = helper.recv(timeout=10)
        assert reply["id"] == rid
        assert reply["error"]["code"] == "cancelled"
    finally:
        srv.close()


@pytest.mark.wine
def test_a_session_carries_thousands_of_small_requests(helper, openssh):
    # Every request is a small write of the SSH connection, and the helper counts the
    # socket's free space down between questions to the system: a count that ran out
    # without a question stopped the session for good (after some 30 KB under Wine).
    opened(helper, openssh)
    name = os.path.join(openssh.root, "small.txt")
    with open(name, "wb") as f:
        f.write(b"x" * 12)
    waiting = set()
    for _ in range(1500):
        rid = helper.next_id()
        waiting.add(rid)
        helper.send({"id": rid, "op": "stat", "session": "s", "path": name})
    while waiting:
        m = helper.recv(timeout=60)
        assert m is not None, f"{len(waiting)} requests got no answer"
        assert m["ok"] and m["size"] == 12, m
        waiting.remove(m["id"])


def test_listing_runs_during_a_download(helper, openssh):
    opened(helper, openssh)
    big = os.path.join(openssh.root, "during.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(8 * 1024 * 1024))
    rid = helper.next_id()
    # One token: the download waits for credit while the listing runs beside it.
    helper.send({"id": rid, "op": "read", "session": "s", "path": big, "credit": 1})
    lid = helper.next_id()
    helper.send({"id": lid, "op": "list", "session": "s", "path": openssh.root})
    listed = False
    while not listed:
        m = helper.recv(timeout=30)
        if m["id"] == lid and "event" not in m:
            assert m["ok"], m
            listed = True
    helper.send({"op": "cancel", "target": rid})
    while True:
        m = helper.recv(timeout=30)
        if m["id"] == rid and "event" not in m:
            assert m["error"]["code"] == "cancelled"
            break
