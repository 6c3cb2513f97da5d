"""Servers that misbehave on purpose, through the real helper binary: an SFTP server
that goes silent in every phase, answers late, ends files early or sends huge status
messages (servers/fault_sftpd.py), and an FTP server that goes silent. Cancellation
must reach every wait, a short download must fail, server texts must stay short, and
a closed session must leave no connection behind.

Run with -s to see the figures: how long each cancel took to be answered, and how
many connections were left one second after a close."""

import base64
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "servers"))

from helperclient import Helper, endless_listing, quoted  # noqa: E402
import fault_sftpd  # noqa: E402
from fault_sftpd import FaultSftpServer  # noqa: E402

CHUNK = 196608
# Generous bounds for things that take milliseconds: the machine may be busy.
PATIENCE = 30


@pytest.fixture(scope="module")
def workdir():
    d = tempfile.mkdtemp(prefix="test_faults_sftp_")
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def fault_server(workdir):
    """Starts a fault server: fault_server(fault, files={name: bytes}, at=..., delay=...)."""
    started = []

    def start(fault, files=None, **kw):
        root = tempfile.mkdtemp(prefix=f"{fault}_", dir=workdir)
        for name, data in (files or {}).items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        srv = FaultSftpServer(workdir, root, fault, **kw)
        started.append(srv)
        return srv

    yield start
    for srv in started:
        srv.close()


def sftp_open(srv, session="s"):
    return {"op": "open", "session": session, "kind": "sftp", "host": "127.0.0.1",
            "port": srv.port, "user": srv.user, "password": srv.password,
            "trusted": [srv.fingerprint()]}


def open_ok(helper, srv, session="s"):
    reply, _ = helper.request(sftp_open(srv, session), timeout=PATIENCE)
    assert reply["ok"], reply


def reply_to(helper, rid, timeout=PATIENCE):
    """The reply of request rid; its events are skipped, other requests' frames fail."""
    while True:
        m = helper.recv(timeout=timeout)
        assert m is not None, "helper output ended"
        assert m["id"] == rid, f"frame for another request: {m}"
        if "event" not in m:
            return m


def wait_until(condition, timeout=PATIENCE):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.02)


def cancel_and_time(helper, rid):
    """Cancels rid; returns (its reply, seconds until the reply came)."""
    began = time.monotonic()
    helper.send({"op": "cancel", "target": rid})
    reply = reply_to(helper, rid)
    return reply, time.monotonic() - began


def nothing_more_for(helper, rid):
    """Nothing for rid arrives after its reply: the next frame answers a hello."""
    hid = helper.next_id()
    helper.send({"id": hid, "op": "hello"})
    m = helper.recv(timeout=PATIENCE)
    assert m["id"] == hid, f"a frame after the reply: {m}"


# --- cancellation reaches every wait ---

cancel_figures = []


@pytest.fixture(scope="module", autouse=True)
def print_cancel_figures():
    yield
    if cancel_figures:
        print("\n\ncancel answered on a server that went silent (goal: within 1 s)")
        for backend, phase, seconds in cancel_figures:
            print(f"  {backend:5} {phase:28} {seconds * 1000:7.1f} ms")


def start_stalled_sftp(helper, fault_server, fault, msg, chunks=0):
    """Opens a session on a server with `fault` (none for "noversion", where the open
    itself stalls), sends msg and, for an upload, `chunks` chunks; returns the request
    id once the server holds a request unanswered."""
    files = {"f": os.urandom(4 << 20)}
    srv = fault_server(fault, files=files, at=1 << 20)
    rid = helper.next_id()
    if fault == "noversion":
        helper.send(dict(sftp_open(srv), id=rid))
    else:
        open_ok(helper, srv)
        helper.send(dict(msg, id=rid, session="s"))
    if chunks:
        assert helper.recv(timeout=PATIENCE)["event"] == "ready"
        for _ in range(chunks):
            helper.send({"op": "chunk", "target": rid,
                         "b64": base64.b64encode(os.urandom(CHUNK)).decode()})
    srv.wait_stalled()
    return rid


@pytest.mark.parametrize("phase, fault, msg, chunks", [
    ("open: version never answered", "noversion", None, 0),
    ("stat", "silent", {"op": "stat", "path": "/f"}, 0),
    ("list", "silent", {"op": "list", "path": "/"}, 0),
    ("mkdir", "silent", {"op": "mkdir", "path": "/d/e"}, 0),
    ("rename", "silent", {"op": "rename", "from": "/f", "to": "/g"}, 0),
    ("remove", "silent", {"op": "remove", "path": "/f"}, 0),
    ("remove folder", "silent", {"op": "remove", "path": "/d", "dir": True}, 0),
    ("read: opening", "silent", {"op": "read", "path": "/f", "credit": 64}, 0),
    ("read: mid-download", "silentread", {"op": "read", "path": "/f", "credit": 64}, 0),
    ("write: opening", "silent", {"op": "write", "path": "/up"}, 0),
    # Fewer chunks than the chunk queue holds, so that the read loop stays free.
    ("write: mid-upload", "silentwrite", {"op": "write", "path": "/up"}, 8),
])
def test_cancel_reaches_every_sftp_wait(helper, fault_server, phase, fault, msg, chunks):
    rid = start_stalled_sftp(helper, fault_server, fault, msg, chunks)
    reply, seconds = cancel_and_time(helper, rid)
    assert reply["ok"] is False and reply["error"]["code"] == "cancelled", reply
    nothing_more_for(helper, rid)
    cancel_figures.append(("sftp", phase, seconds))


def test_an_answer_after_the_cancel_is_dropped(helper, fault_server):
    """The server answers the cancelled stat after all: the answer finds no request,
    and the session goes on serving the next one."""
    srv = fault_server("late", delay=2.0)
    open_ok(helper, srv)
    rid = helper.next_id()
    helper.send({"id": rid, "op": "stat", "session": "s", "path": "/"})
    srv.wait_stalled()
    reply, _ = cancel_and_time(helper, rid)
    assert reply["error"]["code"] == "cancelled", reply
    # Queued behind the late one on the server: its answer comes after the dropped one.
    after, _ = helper.request({"op": "stat", "session": "s", "path": "/"}, timeout=PATIENCE)
    assert after["ok"] and after["dir"], after


@pytest.mark.parametrize("msg", [
    {"op": "read", "path": "/f", "credit": 64},
    {"op": "list", "path": "/"},
], ids=["read", "list"])
def test_a_handle_opened_after_the_cancel_is_closed(helper, fault_server, msg):
    """The server opens the file or folder after the request was cancelled: the
    handle it hands out is closed, not left open for the rest of the session."""
    srv = fault_server("lateopen", files={"f": b"x" * 1000}, delay=1.0)
    open_ok(helper, srv)
    rid = helper.next_id()
    helper.send(dict(msg, id=rid, session="s"))
    srv.wait_stalled()
    reply, _ = cancel_and_time(helper, rid)
    assert reply["error"]["code"] == "cancelled", reply
    srv.wait_logged("closed", timeout=PATIENCE)


class SilentFtpServer:
    """Logs in anyone, answers what a login asks (FEAT, TYPE, OPTS, PWD), then never
    answers another command. With login=False it never even greets."""

    LOGIN = {"USER": "331 Password.", "PASS": "230 In.", "FEAT": "211 End",
             "TYPE": "200 OK.", "OPTS": "200 OK.", "PWD": '257 "/"'}

    def __init__(self, login=True):
        self.login = login
        self.stalled = threading.Event()
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        if not self.login:
            self.stalled.set()
            return
        f = conn.makefile("rb")
        conn.sendall(b"220 Hello.\r\n")
        for line in f:
            verb = line.decode(errors="replace").split(" ")[0].strip().upper()
            if verb not in self.LOGIN:
                self.stalled.set()
                return  # the connection stays open and silent
            conn.sendall(self.LOGIN[verb].encode() + b"\r\n")

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


@pytest.mark.parametrize("phase, msg", [
    ("open: no greeting", None),
    ("stat", {"op": "stat", "path": "/f"}),
    ("list", {"op": "list", "path": "/"}),
    ("mkdir", {"op": "mkdir", "path": "/d"}),
    ("rename", {"op": "rename", "from": "/f", "to": "/g"}),
    ("remove", {"op": "remove", "path": "/f"}),
    ("read", {"op": "read", "path": "/f", "credit": 8}),
    ("write", {"op": "write", "path": "/up"}),
])
def test_cancel_reaches_every_ftp_wait(helper, phase, msg):
    srv = SilentFtpServer(login=msg is not None)
    try:
        open_msg = {"op": "open", "session": "s", "kind": "ftp", "tls": "none",
                    "host": "127.0.0.1", "port": srv.port, "user": "u", "password": "p"}
        rid = helper.next_id()
        if msg is None:
            helper.send(dict(open_msg, id=rid))
        else:
            reply, _ = helper.request(open_msg, timeout=PATIENCE)
            assert reply["ok"], reply
            helper.send(dict(msg, id=rid, session="s"))
            if msg["op"] == "write":
                # An upload's STOR goes out with its first bytes.
                assert helper.recv(timeout=PATIENCE)["event"] == "ready"
                helper.send({"op": "chunk", "target": rid, "b64": "eA=="})
        assert srv.stalled.wait(PATIENCE)
        reply, seconds = cancel_and_time(helper, rid)
        assert reply["ok"] is False and reply["error"]["code"] == "cancelled", reply
        nothing_more_for(helper, rid)
        cancel_figures.append(("ftp", phase, seconds))
    finally:
        srv.close()


# --- every phase of an open is bounded, without a cancel ---

TIMED_OUT = {"code": "generic", "message": "The server did not answer in time."}
# The helper's login time-out (30 s), with room for a busy machine.
OPEN_BOUND = 30 + 60


class SilentTcpServer:
    """Accepts connections, sends `greeting` on each (an SSH version line, or
    nothing) and then nothing more, holding them open until closed."""

    def __init__(self, greeting=b""):
        self.greeting = greeting
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            conn.sendall(self.greeting)

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


def replies_to(helper, ids, timeout):
    """The replies of the requests `ids` as {id: (reply, when it came)}, in whatever
    order they come; their events are skipped, other requests' frames fail."""
    got = {}
    deadline = time.monotonic() + timeout
    while len(got) < len(ids):
        m = helper.recv(timeout=max(0.1, deadline - time.monotonic()))
        assert m is not None, "helper output ended"
        assert m["id"] in ids, f"an unexpected frame: {m}"
        if "event" not in m:
            got[m["id"]] = (m, time.monotonic())
    return got


@pytest.mark.wine
def test_every_phase_of_an_open_is_bounded_without_a_cancel(helper, fault_server):
    """Servers that go silent in each phase of an SFTP `open`: before their version
    line, after it, during authentication, before the SFTP version, the limits or the
    home folder. Nobody cancels; each open fails as a time-out, not as a cancellation.
    All run at once in one helper, so the table costs one time-out."""
    raw = {"no SSH version": SilentTcpServer(),
           "version, then silence": SilentTcpServer(b"SSH-2.0-silent\r\n")}
    faults = {"password unanswered": "silentauth",
              "SFTP version unanswered": "noversion",
              "limits unanswered": "silentlimits",
              "home folder unanswered": "silenthome"}
    try:
        began = time.monotonic()
        phases = {}
        for phase, srv in raw.items():
            rid = helper.next_id()
            helper.send({"id": rid, "op": "open", "session": phase, "kind": "sftp",
                         "host": "127.0.0.1", "port": srv.port, "user": "alice",
                         "password": "secret"})
            phases[rid] = phase
        for phase, fault in faults.items():
            rid = helper.next_id()
            helper.send(dict(sftp_open(fault_server(fault), session=phase), id=rid))
            phases[rid] = phase
        replies = replies_to(helper, set(phases), OPEN_BOUND)
    finally:
        for srv in raw.values():
            srv.close()
    for rid, (reply, when) in sorted(replies.items(), key=lambda r: r[1][1]):
        print(f"\n{phases[rid]:24} answered after {when - began:5.1f} s: {reply['error']}")
    for rid, (reply, _) in replies.items():
        assert reply == {"id": rid, "ok": False, "error": TIMED_OUT}, phases[rid]
    reply, _ = helper.request({"op": "hello"})
    assert reply["ok"] is True


# --- authentication exchanges that would never end are refused at once ---

TOO_MUCH = "The server asked more at login than the helper answers: "


@pytest.mark.wine
@pytest.mark.parametrize("fault, kw, error", [
    ("newpassword", {}, {
        "code": "auth",
        "message": "The server wants a new password for this account. Change the password "
                   "elsewhere, for example in a terminal, then connect again."}),
    ("kbdint", {"prompts": 1000}, {
        "code": "generic",
        "message": "ssh: authentication failed: Too much prompts requested by the server: "
                   "1000 (0x03e8)"}),
    ("kbdint", {"prompts": 100}, {
        "code": "generic", "message": TOO_MUCH + "100 questions at once (it answers 32)."}),
    # libssh gives up a packet over its size limit (256 KiB), and says so in its
    # words, with the packet's length, which the padding varies.
    ("kbdint", {"prompt_bytes": 1 << 20}, {
        "code": "generic",
        "message": "ssh: authentication failed: read_packet(): Packet len too high("}),
    ("kbdint", {"prompt_bytes": 100 << 10}, {
        "code": "generic", "message": TOO_MUCH + "a question of 102400 bytes (it takes 8192)."}),
    ("banner", {"at": 1 << 20}, {
        "code": "generic",
        "message": "ssh: authentication failed: read_packet(): Packet len too high("}),
    # Round after round, however right the answers: the password counts as refused.
    ("kbdint", {"rounds": 1000}, {
        "code": "auth", "message": "The server did not accept the user name or password."}),
    # What real servers do passes.
    ("kbdint", {"prompts": 3}, None),
    ("kbdint", {"rounds": 3}, None),
    ("banner", {"at": 100 << 10}, None),
], ids=["password change", "1000 prompts", "100 prompts", "1 MiB prompt", "100 KiB prompt",
        "1 MiB banner", "1000 rounds", "3 prompts", "3 rounds", "100 KiB banner"])
def test_an_authentication_that_would_not_end_fails_at_once(helper, fault_server, fault, kw,
                                                              error):
    """Without a bound of their own these hold the open until the login time-out (or
    libssh's own of 300 s): the answer must come at once, and say why."""
    srv = fault_server(fault, **kw)
    began = time.monotonic()
    reply, _ = helper.request(sftp_open(srv), timeout=PATIENCE)
    print(f"\nanswered after {time.monotonic() - began:.2f} s: {reply.get('error')}")
    if error is None:
        assert reply["ok"], reply
        return
    assert reply["ok"] is False and reply["error"].keys() == {"code", "message"}, reply
    assert reply["error"]["code"] == error["code"], reply
    assert reply["error"]["message"].startswith(error["message"]), reply


def test_an_upload_the_server_stops_taking_ends_and_frees_the_read_loop(helper, fault_server):
    """The server stops answering writes at 1 MiB while the extension has sent more
    chunks than the chunk queue holds: the read loop waits for room and reads nothing
    else, not even a cancel, until the upload gives up after 90 s without progress
    (or the keep-alive finds the server silent after 60 s).
    Then the upload fails and everything sent meanwhile is answered."""
    srv = fault_server("silentwrite", at=1 << 20)
    open_ok(helper, srv)
    rid = helper.next_id()
    helper.send({"id": rid, "op": "write", "session": "s", "path": "/up"})
    assert helper.recv(timeout=PATIENCE)["event"] == "ready"
    began = time.monotonic()
    # The helper holds at most 64 queued chunks, one in the read loop and 2 MiB in the
    # upload (1 MiB answered, 32 writes of 32 KiB in flight): about 77 in all.
    for _ in range(100):
        helper.send({"op": "chunk", "target": rid,
                     "b64": base64.b64encode(os.urandom(CHUNK)).decode()})
    helper.send({"op": "cancel", "target": rid})
    hid = helper.next_id()
    helper.send({"id": hid, "op": "hello"})
    # The upload's end frees the read loop before its reply is written, so the hello
    # may be answered first.
    got = replies_to(helper, {rid, hid}, timeout=90 + 60 + PATIENCE)
    reply = got[rid][0]
    # The cancel behind the chunks is read only after the upload ended by itself: by
    # the time-out, or by the keep-alive when the server stopped reading the whole
    # connection (asyncssh does once the channel's buffer is full).
    assert reply["error"] in (
        {"code": "generic", "message": "The server did not answer in time."},
        {"code": "session", "message": "The connection to the server was lost "
                                       "(connection lost: the server did not answer the "
                                       "keep-alive)."}), reply
    assert got[hid][0]["ok"], got[hid]
    print(f"\nthe stalled upload ended after {time.monotonic() - began:.1f} s")


# --- what the server says cannot make a reply too large ---

@pytest.mark.parametrize("msg", [
    {"op": "mkdir", "path": "/new"},
    {"op": "rename", "from": "/f", "to": "/g"},
    {"op": "remove", "path": "/f"},
])
def test_a_huge_status_message_is_cut(helper, fault_server, msg):
    srv = fault_server("hugestatus", files={"f": b"x"})
    open_ok(helper, srv)
    rid = helper.next_id()
    helper.send(dict(msg, id=rid, session="s"))
    body = helper.raw(timeout=PATIENCE)
    assert len(body) < 1000, f"a reply of {len(body)} bytes"
    import json
    reply = json.loads(body)
    assert reply["id"] == rid and reply["error"]["code"] == "generic", reply
    assert reply["error"]["message"].startswith('The server could not do this: sftp: "no no')
    assert reply["error"]["message"].endswith('..." (SSH_FX_FAILURE)')
    # Nothing else was taken down.
    after, _ = helper.request({"op": "stat", "session": "s", "path": "/f"}, timeout=PATIENCE)
    assert after["ok"] and after["exists"], after


# --- a short download fails ---

@pytest.mark.parametrize("offset, arrived, expected", [
    (0, 131072, 600000),
    # Reads go out in 32 KiB requests from the offset: the one at 132768 gets EOF.
    (100000, 32768, 500000),
])
def test_a_download_cut_short_fails(helper, fault_server, offset, arrived, expected):
    srv = fault_server("shorteof", files={"f": os.urandom(600000)}, at=131072)
    open_ok(helper, srv)
    reply, events = helper.request({"op": "read", "session": "s", "path": "/f",
                                    "offset": offset, "credit": 64}, timeout=PATIENCE)
    assert events[0]["event"] == "meta" and events[0]["size"] == 600000
    assert reply["ok"] is False, reply
    assert reply["error"] == {
        "code": "generic",
        "message": f"sftp: the file ended after {arrived} of {expected} bytes"}, reply


def test_a_file_that_grows_while_read_is_complete(helper, fault_server):
    size = 12 << 20
    srv = fault_server("none", files={"f": os.urandom(size)})
    open_ok(helper, srv)
    rid = helper.next_id()
    # One token: the download waits for credit long before it reaches the end.
    helper.send({"id": rid, "op": "read", "session": "s", "path": "/f", "credit": 1})
    meta = helper.recv(timeout=PATIENCE)
    assert meta["event"] == "meta" and meta["size"] == size
    with open(os.path.join(srv.root, "f"), "ab") as f:
        f.write(os.urandom(100000))
    got = 0
    while True:
        m = helper.recv(timeout=PATIENCE)
        assert m["id"] == rid
        if m.get("event") == "data":
            got += len(base64.b64decode(m["b64"]))
            helper.send({"op": "credit", "target": rid, "n": 1})
        else:
            break
    assert m["ok"] and m["bytes"] == got == size + 100000, m


# --- a closed session leaves no connection ---

@pytest.mark.parametrize("how", ["close", "open again"])
def test_a_closed_session_leaves_no_connection(helper, fault_server, how):
    srv = fault_server("none")
    open_ok(helper, srv)
    wait_until(lambda: srv.established() == 1)
    if how == "close":
        reply, _ = helper.request({"op": "close", "session": "s"}, timeout=PATIENCE)
        assert reply["ok"], reply
        left = 0
    else:
        open_ok(helper, srv)  # replaces the first session of that name
        left = 1
    closed = time.monotonic()
    wait_until(lambda: srv.established() == left)
    print(f"\n{how}: the old connection was gone {time.monotonic() - closed:.3f} s later")
    # A connection that comes back sends no word of it: watching for a second is the
    # only witness that none does.
    time.sleep(max(0.0, 1.0 - (time.monotonic() - closed)))
    assert srv.established() == left, f"{how}: a connection came back within 1 s"


# --- a removal acts only inside its folder; a listing shows only plain names ---

ROOT_REFUSED = {"code": "generic", "message": "The helper does not remove the root folder."}


def refused_name(name, folder):
    return {"code": "generic",
            "message": f"The server listed an entry named {quoted(name)} in {quoted(folder)}, "
                       "which is not a name the helper can act on safely; the folder was not "
                       "removed."}


def make_files(root, *paths):
    for path in paths:
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(path)


def files_under(root):
    return sorted(os.path.relpath(os.path.join(d, f), root)
                  for d, _, names in os.walk(root) for f in names)


def acts_logged(srv):
    """What the hostilenames server was asked to open or delete, in order."""
    with open(srv.log.name) as f:
        return [line.strip() for line in f if line.split(" ")[0] in ("OPENDIR", "REMOVE", "RMDIR")]


@pytest.mark.wine
@pytest.mark.parametrize("n", range(len(fault_sftpd.HOSTILE)),
                         ids=[f"{name!r}-{'folder' if folder else 'file'}"
                              for name, folder in fault_sftpd.HOSTILE])
def test_a_removal_never_acts_on_a_name_that_leads_elsewhere(helper, fault_server, n):
    """The folder lists a name that would lead outside it (or that a NUL would cut
    short): the removal fails naming it, before anything in the folder is removed, and
    nothing outside is touched. A listing of the folder leaves the name out."""
    srv = fault_server("hostilenames")
    victim = f"victim-{n}"
    make_files(srv.root, f"{victim}/good.txt", f"{victim}/sub/inner.txt",
               "outside/precious.txt")
    before = files_under(srv.root)
    open_ok(helper, srv)
    reply, _ = helper.request({"op": "remove", "session": "s", "path": f"/{victim}", "dir": True},
                              timeout=PATIENCE)
    name = fault_sftpd.HOSTILE[n][0].decode()
    assert reply["ok"] is False and reply["error"] == refused_name(name, f"/{victim}"), reply
    assert files_under(srv.root) == before
    assert acts_logged(srv) == [f"OPENDIR b'/{victim}'"]

    reply, events = helper.request({"op": "list", "session": "s", "path": f"/{victim}"},
                                   timeout=PATIENCE)
    assert reply["ok"], reply
    assert sorted(e["n"] for ev in events for e in ev["entries"]) == ["good.txt", "sub"]


@pytest.mark.wine
def test_a_removal_of_plain_names_goes_on_as_before(helper, fault_server):
    srv = fault_server("hostilenames")
    make_files(srv.root, "tidy/good.txt", "tidy/sub/inner.txt", "outside/precious.txt")
    open_ok(helper, srv)
    reply, _ = helper.request({"op": "remove", "session": "s", "path": "/tidy/", "dir": True},
                              timeout=PATIENCE)
    assert reply == {"id": reply["id"], "ok": True}, reply
    assert files_under(srv.root) == ["outside/precious.txt"]
    assert not os.path.exists(os.path.join(srv.root, "tidy"))


@pytest.mark.wine
def test_the_root_is_not_removed_under_any_spelling(helper, fault_server):
    srv = fault_server("hostilenames")
    make_files(srv.root, "keep.txt", "victim/good.txt", "outside/precious.txt")
    before = files_under(srv.root)
    open_ok(helper, srv)
    for path in ("/", "//", "/.", "/./", "/..", "/victim/..", "/victim/../.", "/../..", ".", "",
                 "victim/.."):
        reply, _ = helper.request({"op": "remove", "session": "s", "path": path, "dir": True},
                                  timeout=PATIENCE)
        assert reply["ok"] is False and reply["error"] == ROOT_REFUSED, (path, reply)
    assert files_under(srv.root) == before
    assert acts_logged(srv) == []


@pytest.mark.wine
def test_a_home_folder_with_a_nul_fails_the_open(helper, fault_server):
    srv = fault_server("realpathnul")
    reply, _ = helper.request(sftp_open(srv), timeout=PATIENCE)
    assert reply["ok"] is False, reply
    assert reply["error"] == {
        "code": "session",
        "message": "The connection to the server was lost (sftp: malformed packet: REALPATH "
                   "answered with a path that holds a NUL character)."}, reply
    # The session was not filed.
    reply, _ = helper.request({"op": "stat", "session": "s", "path": "/"}, timeout=PATIENCE)
    assert reply["error"]["code"] == "session", reply


def test_an_endless_listing_is_an_error_and_memory_stays_bounded(helper, fault_server):
    """The server never ends its listing: the entries go out in batches as they come,
    the listing stops at the bound with an error, and the helper holds no more than a
    batch or so meanwhile."""
    srv = fault_server("endlessnames")
    open_ok(helper, srv)
    entries, m = endless_listing(helper, helper.next_id(), "endless SFTP listing")
    assert m["ok"] is False
    assert m["error"] == {"code": "generic",
                          "message": "sftp: the listing has more than 2000000 entries"}
    assert entries == 2_000_000
    reply, _ = helper.request({"op": "stat", "session": "s", "path": "/"}, timeout=PATIENCE)
    assert reply["ok"] and reply["dir"], reply
