"""Downloads and uploads through the real helper against real FTP servers: byte-exact
files of the sizes that matter, resuming, restarting, replacing, refusals, cancels
at every stage, and the limits of a server that stops answering."""

import base64
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "servers"))

import ftpds  # noqa: E402
from ftpsession import Mux, download, ok, open_request, open_trusted, rpath, sha256, stat, upload  # noqa: E402

CHUNK = 196608
SIZES = [0, 1, CHUNK, CHUNK + 1, 5 * 1024 * 1024 + 3]

SERVERS = [
    ("pyftpdlib", "none"),
    ("pyftpdlib", "explicit"),
    ("vsftpd", "explicit"),
    ("vsftpd", "implicit"),
    ("proftpd", "explicit"),
    ("pure-ftpd", "explicit"),
]


def start(name, tls, *extra):
    try:
        if name == "pyftpdlib":
            return ftpds.PyFtpd(tls, extra).start()
        return ftpds.start(name, tls)
    except ftpds.Unavailable as e:
        pytest.skip(str(e))


@pytest.fixture(params=SERVERS, ids=lambda p: "-".join(p))
def server(request):
    s = start(*request.param)
    yield s
    s.stop()


@pytest.fixture
def pyftpd():
    started = []

    def make(tls="none", *extra):
        s = start("pyftpdlib", tls, *extra)
        started.append(s)
        return s

    yield make
    for s in started:
        s.stop()


@pytest.mark.wine
def test_files_travel_byte_exact_both_ways(helper, server):
    open_trusted(helper, server)
    for size in SIZES:
        data = os.urandom(size)
        path = rpath(server, f"f{size}.bin")
        reply = upload(helper, path, data)
        assert reply["ok"] is True, (size, reply)
        assert reply["bytes"] == size
        with open(server.local(f"f{size}.bin"), "rb") as fh:
            assert sha256(fh.read()) == sha256(data), size

        meta, got, reply = download(helper, path)
        assert reply["ok"] is True, (size, reply)
        assert (meta["size"], meta["resumed"]) == (size, False)
        assert reply["bytes"] == size
        assert sha256(got) == sha256(data), size


def test_data_events_carry_whole_chunks(helper, pyftpd):
    server = pyftpd("none")
    data = os.urandom(2 * CHUNK + 5)
    server.put("three.bin", data)
    ok(helper, open_request(server))
    rid = helper.next_id()
    helper.send(dict(id=rid, op="read", session="s", path="/three.bin", credit=8))
    frames = []
    while True:
        m = helper.recv()
        frames.append(m)
        if "event" not in m:
            break
    sizes = [len(base64.b64decode(m["b64"])) for m in frames if m.get("event") == "data"]
    assert sizes == [CHUNK, CHUNK, 5]


@pytest.mark.wine
@pytest.mark.parametrize("rest", ["REST works", "REST refused"])
def test_a_download_resumes_or_restarts_from_zero(helper, pyftpd, rest):
    server = pyftpd("none", *(["--no-rest"] if rest == "REST refused" else []))
    data = os.urandom(300000)
    server.put("r.bin", data)
    ok(helper, open_request(server))
    meta, got, reply = download(helper, "/r.bin", offset=1000)
    assert reply["ok"] is True, reply
    assert meta["size"] == 300000
    assert meta["resumed"] is (rest == "REST works")
    # Either way the extension gets the file from byte 1000 on.
    assert got == data[1000:]
    assert reply["bytes"] == len(data) - 1000


def test_size_is_unknown_without_size_and_a_missing_file_is_refused(helper, pyftpd):
    server = pyftpd("none", "--no-size")
    server.put("n.bin", b"abc")
    ok(helper, open_request(server))
    meta, got, reply = download(helper, "/n.bin")
    assert (meta["size"], got, reply["ok"]) == (-1, b"abc", True)
    meta, got, reply = download(helper, "/missing.bin", offset=10)
    assert meta is None
    assert reply["error"]["message"].startswith("The server says no (550): ")
    # Refused commands leave the session usable.
    assert stat(helper, "/n.bin")[0] is True


def test_an_upload_replaces_an_existing_file(helper, pyftpd):
    server = pyftpd("explicit")
    server.put("old.txt", b"a much longer old content\n" * 100)
    open_trusted(helper, server)
    reply = upload(helper, "/old.txt", b"new")
    assert reply["ok"] is True
    with open(server.local("old.txt"), "rb") as fh:
        assert fh.read() == b"new"


def test_a_refused_store_reaches_the_extension_and_keeps_the_file(helper, pyftpd):
    server = pyftpd("none", "--stor-reply", "553")
    server.put("kept.txt", b"precious\n")
    ok(helper, open_request(server))
    # Refused at Close: the connection that carried the refusal serves on.
    assert upload(helper, "/denied.txt", b"")["ok"] is False
    assert stat(helper, "/")[1] is True
    assert sum(c.startswith("USER") for c in server.commands()) == 1
    for name, data in (("denied.txt", b""), ("denied.txt", b"some bytes"), ("kept.txt", b"new")):
        reply = upload(helper, "/" + name, data)
        assert reply["ok"] is False
        assert reply["error"]["message"].startswith("The server does not accept this name: ")
    assert not os.path.exists(server.local("denied.txt"))
    assert stat(helper, "/")[1] is True
    # The server never opened the file, so there is no partial file to remove: the
    # file it protected stays.
    with open(server.local("kept.txt"), "rb") as fh:
        assert fh.read() == b"precious\n"
    assert not any(c.startswith("DELE") for c in server.commands())


def test_cancel_while_waiting_for_credit(helper, pyftpd):
    server = pyftpd("explicit")
    server.put("big.bin", os.urandom(4 * CHUNK))
    open_trusted(helper, server)
    mux = Mux(helper)
    rid = mux.send(dict(op="read", session="s", path="/big.bin", credit=1))
    mux.until(rid, lambda m: m.get("event") == "data")
    helper.send(dict(op="cancel", target=rid))
    reply = mux.reply(rid)
    assert reply["error"] == {"code": "cancelled", "message": "Cancelled."}
    # The cancelled download's connection is gone, the session is not.
    meta, got, reply = download(helper, "/big.bin")
    assert reply["ok"] is True and len(got) == 4 * CHUNK


def wait_gone(path):
    """An aborted upload's removal may finish just after the answer: a cancel is not
    held for it."""
    deadline = time.monotonic() + 30
    while os.path.exists(path):
        assert time.monotonic() < deadline, f"{path} stayed"
        time.sleep(0.02)


@pytest.mark.wine
def test_cancel_mid_upload_removes_the_partial_file(helper, pyftpd):
    server = pyftpd("explicit")
    open_trusted(helper, server)
    rid = helper.next_id()
    helper.send(dict(id=rid, op="write", session="s", path="/partial.bin"))
    assert helper.recv()["event"] == "ready"
    for _ in range(2):
        helper.send(dict(op="chunk", target=rid, b64=base64.b64encode(os.urandom(100000)).decode()))
        assert helper.recv()["event"] == "ack"
    assert os.path.exists(server.local("partial.bin"))
    helper.send(dict(op="cancel", target=rid))
    reply = helper.recv()
    assert reply["error"] == {"code": "cancelled", "message": "Cancelled."}
    wait_gone(server.local("partial.bin"))


def test_cancel_while_the_server_withholds_its_final_reply(helper, pyftpd):
    server = pyftpd("none", "--no-final-reply")
    server.put("f.bin", os.urandom(1000))
    ok(helper, open_request(server))
    mux = Mux(helper)
    rid = mux.send(dict(op="read", session="s", path="/f.bin", credit=8))
    mux.until(rid, lambda m: m.get("event") == "data")
    # All data is in; the helper now waits for a 226 that never comes. A reply that
    # must not come has no event to wait on: a bounded wait is the only witness.
    time.sleep(0.3)
    assert not mux.replied(rid)
    helper.send(dict(op="cancel", target=rid))
    reply = mux.reply(rid, timeout=10)
    assert reply["error"]["code"] == "cancelled"


def test_cancel_while_an_upload_waits_for_its_final_reply(helper, pyftpd):
    server = pyftpd("none", "--no-final-reply")
    ok(helper, open_request(server))
    rid = helper.next_id()
    helper.send(dict(id=rid, op="write", session="s", path="/held.bin"))
    assert helper.recv()["event"] == "ready"
    helper.send(dict(op="chunk", target=rid, b64=base64.b64encode(b"x" * 1000).decode()))
    assert helper.recv()["event"] == "ack"
    helper.send(dict(op="end", target=rid))
    # Nothing shows from outside that the helper waits for the 226 by now: a pause lets
    # it get there (a cancel that came sooner must end the upload all the same).
    time.sleep(0.3)
    helper.send(dict(op="cancel", target=rid))
    reply = helper.recv(timeout=10)
    assert reply["error"] == {"code": "cancelled", "message": "Cancelled."}
    wait_gone(server.local("held.bin"))


def test_a_final_reply_that_never_comes_times_out(helper, pyftpd):
    # Slow on purpose: the helper waits its full 30 seconds for the 226.
    server = pyftpd("none", "--no-final-reply")
    server.put("f.bin", b"x" * 10)
    ok(helper, open_request(server))
    meta, got, reply = download(helper, "/f.bin", timeout=60)
    assert got == b"x" * 10
    assert reply["error"] == {"code": "generic", "message": "The server did not answer in time."}
    # The connection that timed out is dropped; a new one serves the next request.
    assert stat(helper, "/f.bin") == (True, False, 10)


def test_a_user_limit_of_421_shrinks_the_pool_and_requests_wait(helper, pyftpd):
    server = pyftpd("none", "--max-per-user", "2")
    server.put("big.bin", os.urandom(3 * CHUNK))
    ok(helper, open_request(server))
    mux = Mux(helper)
    # Two downloads hold both connections while they wait for credit.
    a = mux.send(dict(op="read", session="s", path="/big.bin", credit=1))
    b = mux.send(dict(op="read", session="s", path="/big.bin", credit=1))
    mux.until(a, lambda m: m.get("event") == "data")
    mux.until(b, lambda m: m.get("event") == "data")
    # A third request finds the server's limit and waits for a connection.
    c = mux.send(dict(op="stat", session="s", path="/big.bin"))
    deadline = time.monotonic() + 10
    while server.commands().count("USER user") < 3 and time.monotonic() < deadline:
        time.sleep(0.05)
    # The third login was refused; the stat must now wait. A reply that must not come
    # has no event to wait on: a bounded wait is the only witness.
    time.sleep(0.3)
    assert not mux.replied(c)
    helper.send(dict(op="credit", target=a, n=8))
    assert mux.reply(a)["ok"] is True
    assert mux.reply(c)["exists"] is True
    helper.send(dict(op="credit", target=b, n=8))
    assert mux.reply(b)["ok"] is True
    # Later requests never try a third connection.
    for _ in range(3):
        assert stat(helper, "/big.bin")[0] is True
    assert server.commands().count("USER user") == 3
