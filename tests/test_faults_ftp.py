"""The fault matrix, FTP side: the real helper against an FTP server that misbehaves
on purpose (tests/servers/fault_ftpd.py, one fault per test) and an extension that
sends what it should not. Whatever they do, the helper keeps answering, exits when
its input closes, never writes a frame over the limit, and never reports an
incomplete listing or download as a success.

The figures the fault matrix asks for are printed (pytest -s shows them): the exit
time after standard input closes, the largest frame written and the peak RSS of an
endless listing."""

import base64
import json
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "servers"))

import fault_ftpd  # noqa: E402
from ftpsession import ok, open_request  # noqa: E402
from helperclient import Helper, endless_listing, quoted  # noqa: E402

MAX_OUT = 1_047_552
CANCELLED = {"code": "cancelled", "message": "Cancelled."}


@pytest.fixture
def fault_server():
    """A factory of fault_ftpd.py servers, each killed after the test."""
    started = []

    def start(fault, size=1000):
        s = fault_ftpd.launch(fault, size)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


def frames_until_reply(helper, rid, timeout=60):
    """The raw frames of request `rid` up to and including its reply."""
    frames = []
    while True:
        body = helper.raw(timeout=timeout)
        assert body is not None, "helper output ended"
        frames.append(body)
        m = json.loads(body)
        assert m["id"] == rid, m
        if "event" not in m:
            return frames


def reply_to(helper, rid):
    """The reply of request `rid`, past the events it still sends."""
    while True:
        m = helper.recv(timeout=30)
        assert m is not None and m["id"] == rid, m
        if "event" not in m:
            return m


def end_state(helper, rid, ending):
    """Ends a request that is stuck: by a cancel, whose reply must come and after which
    the helper still answers, or by closing standard input, after which the helper
    must answer the request and exit with code 0."""
    if ending == "cancel":
        helper.send(dict(op="cancel", target=rid))
        assert reply_to(helper, rid) == {"id": rid, "ok": False, "error": CANCELLED}
        reply, _ = helper.request(dict(op="hello"))
        assert reply["ok"] is True
        return
    began = time.monotonic()
    helper.close_input()
    assert reply_to(helper, rid) == {"id": rid, "ok": False, "error": CANCELLED}
    code = helper.proc.wait(timeout=30)
    print(f"\nexit {time.monotonic() - began:.2f} s after standard input closed")
    assert code == 0


# ---- fault 1: chunks for a request that takes none -------------------------------------

@pytest.mark.parametrize("ending", ["cancel", "input closes"])
def test_chunks_for_a_download_do_not_freeze_the_helper(helper, fault_server, ending):
    server = fault_server("none", size=4 << 20)
    ok(helper, open_request(server))
    rid = helper.next_id()
    helper.send(dict(id=rid, op="read", session="s", path="/f", credit=1))
    assert helper.recv()["event"] == "meta"
    assert helper.recv()["event"] == "data"
    # More than a chunk queue holds, to a download that waits for credit.
    for _ in range(80):
        helper.send(dict(op="chunk", target=rid, b64="eA=="))
    helper.send(dict(op="end", target=rid))
    reply, _ = helper.request(dict(op="hello"))
    assert reply["ok"] is True
    end_state(helper, rid, ending)


# ---- fault 2: an upload to a server that stops taking data -----------------------------

@pytest.mark.parametrize("ending", ["cancel", "input closes"])
@pytest.mark.parametrize("fault", ["stor-no-read", "stor-silent"])
def test_an_upload_to_a_server_that_stops_taking_data_can_be_ended(helper, fault_server,
                                                                   fault, ending):
    server = fault_server(fault)
    ok(helper, open_request(server))
    rid = helper.next_id()
    helper.send(dict(id=rid, op="write", session="s", path="/up"))
    assert helper.recv()["event"] == "ready"
    # Sixteen chunks of a mebibyte: more than the sockets between us buffer, fewer
    # than the queue holds, so the read loop still reads the cancel.
    piece = base64.b64encode(os.urandom(1 << 20)).decode()
    for _ in range(16):
        helper.send(dict(op="chunk", target=rid, b64=piece))
    assert server.wait_for("STOR")
    end_state(helper, rid, ending)


# ---- fault 3a: nothing a server sends makes a frame too large --------------------------

def test_no_frame_exceeds_the_limit_whatever_the_server_sends(helper, fault_server):
    largest = 0

    def run(msg):
        nonlocal largest
        rid = helper.next_id()
        helper.send(dict(msg, id=rid))
        frames = frames_until_reply(helper, rid)
        largest = max(largest, *map(len, frames))
        return [json.loads(f) for f in frames]

    wide = fault_server("wide-names")
    huge = fault_server("huge-replies")
    # Each case: the requests, and what the last reply must show.
    cases = [
        # 200 names of 7,900 bytes, 47,400 once escaped: 9.5 MB in all.
        (wide, dict(op="list", session="w", path="/"), lambda frames: (
            frames[-1]["ok"] is True
            and [e["n"][:3] for f in frames[:-1] for e in f["entries"]]
            == ["%03d" % i for i in range(200)]
            and all(e["n"][3:] == "<" * 7897 for f in frames[:-1] for e in f["entries"]))),
        # A 60 KiB refusal: the message quotes the beginning of it.
        (huge, dict(op="mkdir", session="h", path="/x"), lambda frames: (
            frames[-1]["error"]["message"] == "The server says no (550): " + "<" * 160 + "...")),
    ]
    home = run(open_request(huge, session="h"))[-1]
    assert home["home"] == "/" + "<" * 8000
    ok(helper, open_request(wide, session="w"))
    for server, msg, check in cases:
        frames = run(msg)
        assert check(frames), (server.fault, frames[-1])
    print(f"\nlargest frame written: {largest} bytes (limit {MAX_OUT})")
    assert largest <= MAX_OUT
    # Nothing was cancelled: both sessions still serve requests.
    for session in ("w", "h"):
        reply, _ = ok(helper, dict(op="stat", session=session, path="/a.txt"))
        assert reply["exists"] is True


# ---- fault 4: an endless listing --------------------------------------------------------

def test_an_endless_listing_is_an_error_and_memory_stays_bounded(helper, fault_server):
    server = fault_server("endless-list")
    ok(helper, open_request(server))
    entries, m = endless_listing(helper, helper.next_id(), "endless listing")
    assert m["ok"] is False
    assert m["error"] == {"code": "generic",
                          "message": "the listing has more than 2000000 entries"}
    assert entries <= 2_000_000
    reply, _ = ok(helper, dict(op="stat", session="s", path="/a"))
    assert reply["exists"] is True


# ---- fault 5: a download that ends short -------------------------------------------------

@pytest.mark.parametrize("fault, offset, want", [
    # SIZE says 1,000; a tenth arrives.
    ("short-retr", 0, "the file ended after 100 of 1000 bytes"),
    # From offset 400, 600 bytes are due; 100 arrive.
    ("short-retr", 400, "the file ended after 100 of 600 bytes"),
    # A file that grew while it was read is complete.
    ("long-retr", 0, 2000),
])
def test_a_download_shorter_than_its_size_fails(helper, fault_server, fault, offset, want):
    server = fault_server(fault, size=1000)
    ok(helper, open_request(server))
    rid = helper.next_id()
    helper.send(dict(id=rid, op="read", session="s", path="/f", offset=offset))
    meta = helper.recv()
    assert (meta["event"], meta["size"], meta["resumed"]) == ("meta", 1000, offset > 0)
    data = b""
    while True:
        m = helper.recv()
        if "event" not in m:
            break
        data += base64.b64decode(m["b64"])
    if isinstance(want, int):
        assert m == {"id": rid, "ok": True, "bytes": want}
        assert data == fault_ftpd.file_bytes(want)
    else:
        assert m == {"id": rid, "ok": False, "error": {"code": "generic", "message": want}}
        assert data == fault_ftpd.file_bytes(100)


# ---- fault 6: a server that goes silent while a session opens ---------------------------

TIMED_OUT = {"code": "generic", "message": "The server did not answer in time."}
# The helper's login time-out (30 s), with room for a busy machine.
OPEN_BOUND = 30 + 60


def replies_to(helper, ids, timeout):
    """The replies of the requests `ids` as {id: (reply, when it came)}, in whatever
    order they come; their events are skipped."""
    got = {}
    deadline = time.monotonic() + timeout
    while len(got) < len(ids):
        m = helper.recv(timeout=max(0.1, deadline - time.monotonic()))
        assert m is not None, "helper output ended"
        assert m["id"] in ids, f"frame for another request: {m}"
        if "event" not in m:
            got[m["id"]] = (m, time.monotonic())
    return got


@pytest.mark.wine
def test_every_phase_of_an_open_is_bounded_without_a_cancel(helper, fault_server):
    """A server that goes silent in any phase of an `open` (no greeting, no answer to
    USER, no TLS handshake, no answer to PWD), and one that never greets the pool's
    second connection: nobody cancels, and each request fails as a time-out, not as
    a cancellation. All run at once in one helper, so the table costs one time-out."""
    # session: (fault, tls mode)
    silent = {
        "no greeting": ("no-greeting", "none"),
        "USER unanswered": ("silent-user", "none"),
        "implicit TLS handshake": ("no-greeting", "implicit"),
        "explicit TLS handshake": ("silent-tls", "explicit"),
        "PWD unanswered": ("silent-pwd", "none"),
    }
    # The pool's further login: an upload holds the one connection the server served,
    # so a stat needs a second, which is never greeted.
    pool = fault_server("one-login")
    ok(helper, open_request(pool, session="pool"))
    wid = helper.next_id()
    helper.send(dict(id=wid, op="write", session="pool", path="/up"))
    assert helper.recv()["event"] == "ready"

    began = time.monotonic()
    phases = {}
    for session, (fault, tls) in silent.items():
        rid = helper.next_id()
        helper.send(dict(open_request(fault_server(fault), session=session, tls=tls), id=rid))
        phases[rid] = session
    rid = helper.next_id()
    helper.send(dict(id=rid, op="stat", session="pool", path="/f"))
    phases[rid] = "further login of the pool"

    replies = replies_to(helper, set(phases), OPEN_BOUND)
    for rid, (reply, when) in sorted(replies.items(), key=lambda r: r[1][1]):
        print(f"\n{phases[rid]:26} answered after {when - began:5.1f} s: {reply['error']}")
    for rid, (reply, _) in replies.items():
        assert reply == {"id": rid, "ok": False, "error": TIMED_OUT}, phases[rid]
    assert pool.wait_for("(not greeted)")

    # The upload that held the first connection is untouched, and the helper serves on.
    helper.send(dict(op="end", target=wid))
    assert reply_to(helper, wid) == {"id": wid, "ok": True, "bytes": 0}
    reply, _ = helper.request(dict(op="hello"))
    assert reply["ok"] is True


# ---- fault 7: the system gives no more threads --------------------------------------------

# A user of its own, so that nothing else on the machine counts against the limit.
LIMITED_UID = 64999


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the helper as another user")
def test_a_process_limit_fails_requests_but_never_the_host(fault_server):
    """Requests to a server that went quiet hold a thread each, until the process limit
    refuses more: the requests beyond it fail at once, every request is still answered
    when cancelled, and the host goes on serving."""
    silent = fault_server("silent")
    good = fault_server("none")
    limited = ["setpriv", f"--reuid={LIMITED_UID}", f"--regid={LIMITED_UID}", "--clear-groups",
               "prlimit", "--nproc=40", "--"]
    with Helper(prefix=limited) as helper:
        ok(helper, open_request(silent))
        rids = [helper.next_id() for _ in range(300)]
        for rid in rids:
            helper.send(dict(id=rid, op="stat", session="s", path="/f"))
        # Every request either runs (and waits on the server) or was refused at once,
        # by the read loop, before it answers the hello that follows. A running request
        # may also fail for want of a thread of its own (a new connection's).
        hello = helper.next_id()
        helper.send(dict(id=hello, op="hello"))
        answered = set()
        refused = 0
        while (m := helper.recv(timeout=60))["id"] != hello:
            assert m["ok"] is False and m["error"]["code"] == "generic", m
            assert "could not start a thread: " in m["error"]["message"], m
            refused += m["error"]["message"].startswith("the request could not start: ")
            answered.add(m["id"])
        print(f"\n{refused} of {len(rids)} requests refused for want of a thread")
        assert refused and len(answered) < len(rids)
        assert silent.wait_for("SIZE")
        for rid in rids:
            helper.send(dict(op="cancel", target=rid))
        while len(answered) < len(rids):
            m = helper.recv(timeout=60)
            assert m is not None, "helper output ended"
            assert m["id"] in rids and m["id"] not in answered, m
            assert m["error"] == CANCELLED or "could not start a thread: " in m["error"]["message"], m
            answered.add(m["id"])
        ok(helper, dict(op="hello"))
        ok(helper, open_request(good, session="g"))
        reply, _ = ok(helper, dict(op="stat", session="g", path="/a.txt"))
        assert reply["exists"] is True
        code, _ = helper.wait(timeout=60)
        assert code == 0


# ---- fault 8: names that would lead a removal out of its folder -------------------------

ROOT_REFUSED = {"code": "generic", "message": "The helper does not remove the root folder."}


def acts(server):
    """The listings and deletions the server was asked for, in order."""
    return [c for c in server.commands() if c.split(" ")[0] in ("LIST", "MLSD", "DELE", "RMD")]


def listed_names(helper, path):
    _, events = ok(helper, dict(op="list", session="s", path=path))
    return sorted(e["n"] for ev in events for e in ev["entries"])


@pytest.mark.wine
@pytest.mark.parametrize("n", range(len(fault_ftpd.HOSTILE)),
                         ids=[f"{name!r}-{'folder' if folder else 'file'}"
                              for name, folder in fault_ftpd.HOSTILE])
def test_a_removal_never_acts_on_a_name_that_leads_elsewhere(helper, fault_server, n):
    """The folder lists a name that would lead outside it (or that a NUL would cut
    short) besides its own full path and "..": the removal fails naming it before
    anything is deleted, and a listing leaves it out."""
    server = fault_server("hostile-names")
    ok(helper, open_request(server))
    victim = f"/victim-{n}"
    reply, _ = helper.request(dict(op="remove", session="s", path=victim, dir=True))
    name = fault_ftpd.HOSTILE[n][0]
    assert reply["ok"] is False, reply
    assert reply["error"] == {
        "code": "generic",
        "message": f"The server listed an entry named {quoted(name)} in {quoted(victim)}, "
                   "which is not a name the helper can act on safely; the folder was not "
                   "removed."}, reply
    assert acts(server) == [f"MLSD {victim}"]
    assert listed_names(helper, victim) == ["good.txt", "sub"]


@pytest.mark.wine
def test_a_removal_passes_over_what_a_folder_lists_for_itself(helper, fault_server):
    """MLSD lists the folder itself by its full path and by its name, and its parent as
    "..": none of them is an entry to remove."""
    server = fault_server("hostile-names")
    ok(helper, open_request(server))
    assert listed_names(helper, "/tidy") == ["good.txt", "sub"]
    ok(helper, dict(op="remove", session="s", path="/tidy/", dir=True))
    assert acts(server)[1:] == ["MLSD /tidy", "DELE /tidy/good.txt", "MLSD /tidy/sub",
                                "DELE /tidy/sub/inner.txt", "RMD /tidy/sub", "RMD /tidy"]


@pytest.mark.wine
def test_the_root_is_not_removed_under_any_spelling(helper, fault_server):
    server = fault_server("none")
    ok(helper, open_request(server))
    for path in ("/", "//", "/.", "/./", "/..", "/victim/..", "/victim/../.", "/../..", ".", "",
                 "victim/.."):
        reply, _ = helper.request(dict(op="remove", session="s", path=path, dir=True))
        assert reply["ok"] is False and reply["error"] == ROOT_REFUSED, (path, reply)
    assert acts(server) == []


# ---- fault 9: control characters in what would go to the server -------------------------

@pytest.mark.wine
@pytest.mark.parametrize("msg, bad", [
    (dict(op="stat", path="/a\x00b"), "/a\x00b"),
    (dict(op="list", path="/d\r\nDELE /x"), "/d\r\nDELE /x"),
    (dict(op="remove", path="/victim\x00", dir=True), "/victim\x00"),
    (dict(op="remove", path="/f\x7f"), "/f\x7f"),
    (dict(op="mkdir", path="/new\tdir"), "/new\tdir"),
    (dict(op="rename", **{"from": "/a\x1b", "to": "/b"}), "/a\x1b"),
    (dict(op="rename", **{"from": "/a", "to": "/b\x00"}), "/b\x00"),
    (dict(op="read", path="/f\x01"), "/f\x01"),
    (dict(op="write", path="/up\x00.txt"), "/up\x00.txt"),
], ids=lambda v: v["op"] if isinstance(v, dict) else None)
def test_a_server_path_with_a_control_character_is_refused(helper, fault_server, msg, bad):
    server = fault_server("none")
    ok(helper, open_request(server))
    sent = len(server.commands())
    reply, events = helper.request(dict(msg, session="s"))
    assert reply["ok"] is False and events == [], reply
    assert reply["error"] == {"code": "generic",
                              "message": f"The path {quoted(bad)} holds a control character."}
    # Nothing of it reached the server.
    assert server.commands()[sent:] == []
