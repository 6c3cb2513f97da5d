"""How FTP sessions cope with servers that behave oddly, shaped with pyftpdlib: TLS
refused in mode "auto", PWD without quotes, no MLST, a server that goes silent, and
the way the helper connects for each TLS setting."""

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "servers"))

import ftpds  # noqa: E402
from ftpsession import Mux, list_names, ok, open_request, open_trusted, stat  # noqa: E402


@pytest.fixture
def pyftpd():
    """A factory of pyftpdlib servers, each stopped after the test."""
    started = []

    def start(tls="none", *extra):
        s = ftpds.PyFtpd(tls, extra).start()
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


@pytest.mark.parametrize("code", [500, 502, 504, 534])
def test_auto_falls_back_to_plain_when_tls_is_refused_for_good(helper, pyftpd, code):
    server = pyftpd("none", "--auth-tls-reply", str(code))
    # No "tls" member: kind "ftp" defaults to "auto".
    msg = open_request(server)
    del msg["tls"]
    reply, _ = ok(helper, msg)
    assert (reply["secure"], reply["note"], reply["home"]) == (False, "Not encrypted", "/")
    assert "AUTH TLS" in server.commands()
    assert stat(helper, "/")[:2] == (True, True)


@pytest.mark.parametrize("tls", ["auto", "bogus"])
def test_a_passing_refusal_of_tls_is_no_reason_to_go_plain(helper, pyftpd, tls):
    server = pyftpd("none", "--auth-tls-reply", "431")
    reply, _ = helper.request(open_request(server, tls=tls))
    assert reply["error"] == {"code": "generic",
                              "message": "The server answered 431: AUTH TLS refused."}
    assert not any(c.startswith("USER") for c in server.commands())


def test_a_failed_handshake_after_auth_tls_is_no_password_refusal(helper, pyftpd):
    # 234, and then the server goes on in plain text.
    server = pyftpd("none", "--auth-tls-reply", "234")
    reply, _ = helper.request(open_request(server, tls="explicit"))
    assert reply["ok"] is False
    assert reply["error"]["code"] == "generic", reply
    assert not any(c.startswith("USER") for c in server.commands())


def test_explicit_tls_against_a_server_without_tls_fails_with_its_reply(helper, pyftpd):
    server = pyftpd("none")
    reply, _ = helper.request(open_request(server, tls="explicit"))
    assert reply["ok"] is False
    assert reply["error"]["message"].startswith("The server answered 500: ")


def test_an_untrusted_certificate_in_auto_mode_never_falls_back(helper, pyftpd):
    server = pyftpd("explicit")
    reply, _ = helper.request(open_request(server, tls="auto"))
    assert reply["error"]["code"] == "trust"
    assert reply["error"]["fingerprint"] == server.fingerprint
    assert not any(c.startswith("USER") for c in server.commands())


def test_auto_mode_uses_tls_when_the_server_offers_it(helper, pyftpd):
    server = pyftpd("explicit")
    reply = open_trusted(helper, server, tls="auto")
    assert (reply["secure"], reply["note"]) == (True, "Encrypted (TLS)")
    assert "PROT P" in server.commands()


def test_pwd_without_quotes_gives_the_root_as_home(helper, pyftpd):
    server = pyftpd("none", "--pwd-unquoted")
    reply, _ = ok(helper, open_request(server))
    assert reply["home"] == "/"


def test_an_empty_user_logs_in_as_anonymous(helper, pyftpd):
    server = pyftpd("none", "--anonymous")
    server.user = ""
    ok(helper, open_request(server))
    assert "USER anonymous" in server.commands()


def test_a_refused_password_is_an_auth_error(helper, pyftpd):
    server = pyftpd("none")
    server.password = "wrong"
    reply, _ = helper.request(open_request(server))
    assert reply["error"] == {"code": "auth",
                              "message": "The server did not accept the user name or password."}


@pytest.mark.parametrize("mlst", [True, False], ids=["mlst", "no-mlst"])
def test_stat_finds_files_folders_and_missing_paths(helper, pyftpd, mlst):
    server = pyftpd("none", *([] if mlst else ["--no-mlst"]))
    server.put("f.bin", b"x" * 1234)
    server.mkdirs("folder")
    ok(helper, open_request(server))
    assert stat(helper, "/f.bin") == (True, False, 1234)
    exists, is_dir, size = stat(helper, "/folder")
    assert (exists, is_dir) == (True, True)
    assert stat(helper, "/missing") == (False, False, 0)
    sent = [c.split()[0] for c in server.commands()]
    if mlst:
        assert "MLST" in sent
    else:
        assert "MLST" not in sent and "SIZE" in sent and "CWD" in sent
        assert size == -1


def test_listing_batches_and_filters(helper, pyftpd):
    server = pyftpd("none")
    for i in range(1200):
        server.put(f"big/f{i:04d}", b"")
    ok(helper, open_request(server))
    _, events = ok(helper, dict(op="list", session="s", path="/big"))
    assert [len(e["entries"]) for e in events] == [500, 500, 200]
    names = [e["n"] for ev in events for e in ev["entries"]]
    assert sorted(names) == [f"f{i:04d}" for i in range(1200)]
    server.mkdirs("empty")
    _, events = ok(helper, dict(op="list", session="s", path="/empty"))
    assert events == []


def test_links_are_probed_to_tell_folders_from_files(helper, pyftpd):
    server = pyftpd("none", "--no-mlst")
    server.mkdirs("real")
    server.put("file.txt", b"12345")
    os.symlink(server.local("real"), server.local("to-folder"))
    os.symlink(server.local("file.txt"), server.local("to-file"))
    ok(helper, open_request(server))
    _, events = ok(helper, dict(op="list", session="s", path="/"))
    entries = {e["n"]: e for ev in events for e in ev["entries"]}
    assert (entries["to-folder"]["d"], entries["to-folder"]["s"], entries["to-folder"]["l"]) == \
        (True, -1, True)
    assert (entries["to-file"]["d"], entries["to-file"].get("l")) == (False, True)


def test_a_tree_deeper_than_64_levels_is_not_removed_past_its_limit(helper, pyftpd):
    server = pyftpd("none")
    deep = "/".join(["d"] * 66)
    server.mkdirs("top/" + deep)
    ok(helper, open_request(server))
    reply, _ = helper.request(dict(op="remove", session="s", path="/top", dir=True))
    assert reply["error"] == {"code": "generic", "message": "the folder is nested too deeply"}
    # Nothing could be removed: every folder on the way holds the next one.
    assert os.path.isdir(server.local("top/" + deep))


def test_mkdir_makes_missing_parents_and_accepts_existing_folders(helper, pyftpd):
    server = pyftpd("none")
    server.mkdirs("a")
    ok(helper, open_request(server))
    ok(helper, dict(op="mkdir", session="s", path="/a/b/c/"))
    assert os.path.isdir(server.local("a/b/c"))
    ok(helper, dict(op="mkdir", session="s", path="/a/b"))
    ok(helper, dict(op="mkdir", session="s", path="/"))
    mkds = [c for c in server.commands() if c.startswith("MKD")]
    assert mkds == ["MKD /a/b/c", "MKD /a/b", "MKD /a/b/c", "MKD /a/b"]


def test_a_server_that_goes_silent_can_be_cancelled(helper, pyftpd):
    server = pyftpd("none", "--silent-after-login")
    ok(helper, open_request(server))
    rid = helper.next_id()
    helper.send(dict(op="stat", session="s", path="/", id=rid))
    # The server takes the command and never answers it.
    deadline = time.monotonic() + 10
    while not any(c.startswith("MLST") for c in server.commands()) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert any(c.startswith("MLST") for c in server.commands())
    helper.send(dict(op="cancel", target=rid))
    reply = helper.recv(timeout=10)
    assert reply["id"] == rid
    assert reply["error"] == {"code": "cancelled", "message": "Cancelled."}


def test_a_late_reply_to_a_refused_listing_answers_no_later_command(helper, pyftpd):
    # pyftpdlib refuses MLSD of a missing folder with 501 and then, once it sees the
    # TLS data connection close, sends "226" unasked.
    server = pyftpd("explicit")
    server.put("file.txt", b"hello")
    open_trusted(helper, server)
    mux = Mux(helper)
    for _ in range(5):
        reply, _ = helper.request(dict(op="list", session="s", path="/missing"))
        assert reply["ok"] is False
        stats = [mux.send(dict(op="stat", session="s", path="/file.txt")) for _ in range(6)]
        for rid in stats:
            r = mux.reply(rid)
            assert (r["ok"], r["exists"], r["dir"], r["size"]) == (True, True, False, 5), r


@pytest.mark.parametrize("stray", ["250 Nobody asked.", "421 Idle too long."])
def test_a_reply_sent_at_idle_answers_no_later_command(helper, pyftpd, stray):
    server = pyftpd("none", "--stray-after", "MLST", "--stray-reply", stray)
    server.put("file.txt", b"hello")
    ok(helper, open_request(server))
    assert stat(helper, "/file.txt") == (True, False, 5)
    deadline = time.monotonic() + 10
    while "# stray reply sent" not in server.commands():
        assert time.monotonic() < deadline, "the server sent no stray reply"
        time.sleep(0.05)
    # Taken for the answer to DELE, the stray reply would report a removal that the
    # server refused.
    reply, _ = helper.request(dict(op="remove", session="s", path="/missing.txt", dir=False))
    assert reply["ok"] is False
    assert reply["error"]["message"].startswith("The server says no (550): "), reply
    assert stat(helper, "/file.txt") == (True, False, 5)


@pytest.mark.parametrize("quirk", [False, True], ids=["size-refused-for-folders",
                                                      "size-answered-for-folders"])
def test_stat_tells_folders_from_files_whatever_size_says(helper, pyftpd, quirk):
    extra = ["--no-mlst"] + (["--size-of-folders"] if quirk else [])
    server = pyftpd("none", *extra)
    server.put("file.txt", b"hello")
    server.mkdirs("sub")
    server.symlink("sub", "link-to-sub")
    ok(helper, open_request(server))
    entries, _ = list_names(helper, "/")
    assert entries["sub"]["d"] is True and entries["link-to-sub"]["d"] is True
    assert stat(helper, "/file.txt") == (True, False, 5)
    assert stat(helper, "/sub") == (True, True, -1)
    assert stat(helper, "/link-to-sub") == (True, True, -1)
    assert stat(helper, "/file.txt") == (True, False, 5)
    if not quirk:
        # A server that refuses SIZE for folders pays no round trip for the check.
        assert not any(c.startswith("CWD /file.txt") for c in server.commands())
