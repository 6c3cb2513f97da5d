"""One session's work against every real FTP server and TLS mode it offers: the trust
dance, list (links included), stat, mkdir, rename, remove of a tree, refusals, close;
and transfers side by side on one session."""

import base64
import hashlib
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "servers"))

import ftpds  # noqa: E402
from ftpsession import Mux, list_names, ok, open_trusted, rpath, sha256, stat  # noqa: E402

SERVERS = [
    ("pyftpdlib", "none"),
    ("pyftpdlib", "explicit"),
    ("pyftpdlib", "implicit"),
    ("vsftpd", "none"),
    ("vsftpd", "explicit"),
    ("vsftpd", "implicit"),
    ("proftpd", "explicit"),
    ("proftpd", "implicit"),
    # Its default TLS options, with one protocol version each: every data connection
    # must resume the TLS session of its own control connection.
    ("proftpd-tls1.2", "explicit"),
    ("proftpd-tls1.3", "explicit"),
    ("proftpd-tls1.3", "implicit"),
    ("pure-ftpd", "explicit"),
    ("twisted", "none"),
]


@pytest.fixture(params=SERVERS, ids=[f"{n}-{t}" for n, t in SERVERS])
def server(request):
    name, tls = request.param
    try:
        s = ftpds.start(name, tls)
    except ftpds.Unavailable as e:
        pytest.skip(str(e))
    yield s
    s.stop()


@pytest.mark.wine
def test_directory_session(helper, server):
    server.put("hello.txt", b"hello, world\n")
    server.put("tree/one.txt", b"1")
    server.put("tree/sub/two.txt", b"22")
    server.put("tree/sub/deeper/three.txt", b"333")
    server.mkdirs("tree/empty")
    server.symlink("tree", "link-to-tree")
    server.symlink("tree/one.txt", "link-to-one")

    reply = open_trusted(helper, server)
    encrypted = server.tls != "none"
    assert reply["secure"] is encrypted
    assert reply["note"] == ("Encrypted (TLS)" if encrypted else "Not encrypted")
    assert reply["home"] == "/"

    entries, events = list_names(helper, server.work)
    assert len(events) == 1
    assert {"hello.txt", "tree"} <= set(entries)
    assert "." not in entries and ".." not in entries
    f, d = entries["hello.txt"], entries["tree"]
    assert (f["d"], f["s"]) == (False, 13)
    assert f["t"] > 0 and "m" not in f and "l" not in f
    assert d["d"] is True
    # A link is what it leads to; servers that list links as links mark it.
    ld, lf = entries["link-to-tree"], entries["link-to-one"]
    assert (ld["d"], lf["d"]) == (True, False), (ld, lf)
    if server.links:
        assert (ld.get("l"), ld["s"], lf.get("l")) == (True, -1, True), (ld, lf)

    assert stat(helper, rpath(server, "hello.txt")) == (True, False, 13)
    exists, is_dir, _ = stat(helper, rpath(server, "tree"))
    assert (exists, is_dir) == (True, True)
    assert stat(helper, rpath(server, "no-such-thing")) == (False, False, 0)
    # stat agrees with the listing, whatever a link is listed as and however the
    # server answers SIZE of a folder.
    assert stat(helper, rpath(server, "link-to-tree"))[:2] == (True, True)
    assert stat(helper, rpath(server, "link-to-one"))[:2] == (True, False)

    ok(helper, dict(op="mkdir", session="s", path=rpath(server, "a/b/c")))
    assert os.path.isdir(server.local("a/b/c"))
    ok(helper, dict(op="mkdir", session="s", path=rpath(server, "a/b/c") + "/"))

    ok(helper, dict(op="rename", session="s", **{"from": rpath(server, "hello.txt"),
                                                  "to": rpath(server, "a/moved.txt")}))
    assert not os.path.exists(server.local("hello.txt"))
    with open(server.local("a/moved.txt"), "rb") as fh:
        assert fh.read() == b"hello, world\n"

    ok(helper, dict(op="remove", session="s", path=rpath(server, "tree") + "/", dir=True))
    assert not os.path.exists(server.local("tree"))
    ok(helper, dict(op="remove", session="s", path=rpath(server, "a/moved.txt"), dir=False))
    assert not os.path.exists(server.local("a/moved.txt"))

    ok(helper, dict(op="close", session="s"))
    reply, _ = helper.request(dict(op="list", session="s", path=server.work))
    assert reply["error"]["code"] == "session"


def test_refusals_reach_the_extension(helper, server):
    server.mkdirs("folder")
    open_trusted(helper, server)
    cases = {
        # A file removal of a folder: DELE is refused.
        "delete a folder": dict(op="remove", path=rpath(server, "folder"), dir=False),
        # A missing folder: its listing counts as empty, then RMD is refused.
        "remove a missing tree": dict(op="remove", path=rpath(server, "missing"), dir=True),
        # A missing source: RNFR is refused.
        "rename a missing file": dict(op="rename", **{"from": rpath(server, "missing"),
                                                     "to": rpath(server, "x")}),
        "list a missing folder": dict(op="list", path=rpath(server, "missing")),
    }
    if server.name == "vsftpd":
        # vsftpd lists a missing path as an empty folder, as ls would.
        del cases["list a missing folder"]
    for name, case in cases.items():
        reply, events = helper.request(dict(session="s", **case))
        assert reply["ok"] is False, name
        assert events == []
        assert reply["error"]["code"] == "generic", reply
        assert reply["error"]["message"].startswith(("The server says no (550): ",
                                                      "The server answered ")), reply
    # Only slashes would name whatever folder the connection is in: refused up front.
    reply, _ = helper.request(dict(op="remove", session="s", path="///", dir=True))
    assert reply["error"] == {"code": "generic",
                              "message": "The helper does not remove the root folder."}
    # The refusals left the session usable.
    entries, _ = list_names(helper, server.work)
    assert entries["folder"]["d"] is True
    assert stat(helper, rpath(server, "folder"))[:2] == (True, True)


def test_transfers_side_by_side(helper, server):
    """Six downloads and six uploads at once on one session, twice, then a listing.
    Servers that require session reuse refuse a data connection that resumes the TLS
    session of another control connection than its own."""
    size = 300_000
    originals = {f"down{i}.bin": os.urandom(size + i) for i in range(6)}
    for name, data in originals.items():
        server.put(name, data)
    open_trusted(helper, server)
    mux = Mux(helper)
    for turn in range(2):
        reads = {mux.send(dict(op="read", session="s", path=rpath(server, name), credit=8)): name
                 for name in originals}
        writes = {mux.send(dict(op="write", session="s",
                                path=rpath(server, f"up{turn}-{i}.bin"))): os.urandom(size + i)
                  for i in range(6)}
        # Every upload sends its one chunk once it is ready; the downloads need no
        # more credit, so they end by themselves and free connections for the rest.
        for rid, data in writes.items():
            ready = mux.until(rid, lambda m: "event" not in m or m["event"] == "ready", 60)
            assert ready.get("event") == "ready", ready
            helper.send(dict(op="chunk", target=rid, b64=base64.b64encode(data).decode()))
            ack = mux.until(rid, lambda m: "event" not in m or m["event"] == "ack", 60)
            assert ack.get("event") == "ack", ack
            helper.send(dict(op="end", target=rid))
        for rid, data in writes.items():
            reply = mux.reply(rid, 60)
            assert reply["ok"] is True, reply
        for rid, name in reads.items():
            reply = mux.reply(rid, 60)
            assert reply["ok"] is True, (name, reply)
            assert sha256(mux.data(rid)) == sha256(originals[name]), name
        for i, data in enumerate(writes.values()):
            with open(server.local(f"up{turn}-{i}.bin"), "rb") as fh:
                assert hashlib.sha256(fh.read()).hexdigest() == sha256(data), (turn, i)
    entries, _ = list_names(helper, server.work)
    for turn in range(2):
        for i in range(6):
            assert entries[f"up{turn}-{i}.bin"]["s"] == size + i
