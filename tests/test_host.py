"""Host mode and the command line, through the real binary: framing limits, exact
reply bytes, dropped frames, control messages, mode selection and exit codes."""

import json
import os
import platform
import socket
import struct
import subprocess
import threading
import time

import pytest

from helperclient import Helper, frame, helper_binary, quoted

ORIGIN = "chrome-extension://lkdnahcpbgmofjeilnkcbhdmpoagfejc/"
MAX_IN = 33_554_432
MAX_OUT = 1_047_552
NOT_OPEN = {"code": "session", "message": "The connection to the server is not open."}

USAGE = (
    "Quillmere helper\n"
    "\n"
    "  tavik-files-helper install [--extension-id ID] [--reset-extensions] [--dir FOLDER] [--no-copy] [--quiet]\n"
    "  tavik-files-helper uninstall [--dir FOLDER] [--quiet]\n"
    "  tavik-files-helper status\n"
    "  tavik-files-helper version\n"
    "\n"
    "With no arguments the helper installs itself for the current user.\n"
    "\"install --extension-id ID\" lets one more copy of the extension (for example one loaded from a folder) use the helper;\n"
    "the addresses of an earlier setup are kept unless you add --reset-extensions.\n"
    "\"status\" shows what is installed and which extensions may use it.\n"
)


def build_arch():
    return {"x86_64": "amd64", "aarch64": "arm64", "i686": "386", "i386": "386"}[platform.machine()]


def kind_error_reply(request_id, kind):
    """The exact bytes of the reply to an open of an unsupported kind (ASCII kinds)."""
    return (
        '{"error":{"code":"generic","message":"The helper does not do \\"%s\\" connections."},'
        '"id":%d,"ok":false}' % (kind, request_id)
    ).encode()


def run_command(*args, stdout=subprocess.PIPE):
    # Without a display the no-console path would also end on standard error; keep
    # the environment free of one so a dialog can never block the test.
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    return subprocess.run([helper_binary(), *args], stdout=stdout, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, env=env, timeout=30)


def network_build(h):
    """Whether this binary has the network backends: a build without them answers
    every open with the unsupported-kind message."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    reply, _ = h.request({"op": "open", "session": "probe", "kind": "ftp", "host": "127.0.0.1",
                          "port": port})
    return "does not do" not in reply["error"]["message"]


class SilentServer:
    """A TCP server on loopback that accepts connections and never says a word; the
    port is what the with-statement gives."""

    accepted = []

    def __enter__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        SilentServer.accepted = []
        threading.Thread(target=self._accept, daemon=True).start()
        return self.listener.getsockname()[1]

    def _accept(self):
        try:
            while True:
                SilentServer.accepted.append(self.listener.accept()[0])
        except OSError:
            pass

    @staticmethod
    def wait_for_connection(timeout=10):
        deadline = time.monotonic() + timeout
        while not SilentServer.accepted and time.monotonic() < deadline:
            time.sleep(0.01)
        assert SilentServer.accepted, "the helper did not connect"

    def __exit__(self, *exc):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self.listener.close()
        for conn in SilentServer.accepted:
            conn.close()


# ---- exact bytes --------------------------------------------------------------------


def test_hello_reply_bytes(helper):
    helper.send({"id": 7, "op": "hello"})
    assert helper.raw() == (
        '{"arch":"%s","id":7,"ok":true,"os":"linux","protocol":1,"version":"1.0.0"}'
        % build_arch()).encode()


def test_error_reply_bytes_escape_html_characters(helper):
    helper.send({"id": 3, "op": "open", "kind": "a&b<c>\u2028", "host": "h"})
    assert helper.raw() == (
        b'{"error":{"code":"generic","message":"The helper does not do '
        b'\\"a\\u0026b\\u003cc\\u003e\\u2028\\" connections."},"id":3,"ok":false}')


def test_requests_that_cannot_find_their_session(helper):
    # "Hello" is a request, not a greeting; null and {} are requests with id 0.
    for body, request_id in ((b'{"id":4,"op":"Hello"}', 4), (b"null", 0), (b"{}", 0),
                             (b'{"id":5,"op":"stat","session":"none","path":"/"}', 5)):
        helper.send_raw(frame(body))
        assert helper.recv() == {"id": request_id, "ok": False, "error": NOT_OPEN}, body


# ---- incoming frames ------------------------------------------------------------------


@pytest.mark.parametrize("body", [
    b"",
    b"not json",
    b"[1,2]",
    b'"hello"',
    b'{"id":"5","op":"hello"}',
    b'{"id":5.5,"op":"hello"}',
    b'{"id":9223372036854775808,"op":"hello"}',
    b'{"op":"hello","path":1}',
    b'{"op":"hello","trusted":{}}',
    b'{"op":"hello"} {}',
    b'{"op":"hello",}',
])
def test_undecodable_frames_are_dropped_without_reply(helper, body):
    helper.send_raw(frame(body))
    helper.send({"id": 8, "op": "hello"})
    assert helper.recv()["id"] == 8


def test_member_names_match_in_any_case(helper):
    helper.send_raw(frame(b'{"ID":5,"OP":"hello","Unknown":[1,{"x":null}]}'))
    reply = helper.recv()
    assert (reply["id"], reply["ok"], reply["version"]) == (5, True, "1.0.0")


def test_incoming_limit_is_32_mib_exactly(helper):
    head = b'{"id":9,"op":"hello","pad":"'
    body = head + b"x" * (MAX_IN - len(head) - 2) + b'"}'
    assert len(body) == MAX_IN
    helper.send_raw(frame(body))
    assert helper.recv(timeout=60)["id"] == 9
    # One byte more: the host stops before reading the body.
    helper.send_raw(struct.pack("<I", MAX_IN + 1))
    code, err = helper.wait(timeout=30)
    assert (code, err) == (1, "message of 33554433 bytes is too large\n")


def test_outgoing_limit_is_1047552_bytes_exactly(helper):
    overhead = len(kind_error_reply(20, ""))
    kind = "k" * (MAX_OUT - overhead)
    helper.send({"id": 20, "op": "open", "kind": kind, "host": "h"})
    reply = helper.raw(timeout=30)
    assert len(reply) == MAX_OUT
    assert reply == kind_error_reply(20, kind)
    # One byte more is never written: the request still gets its one reply, with the
    # message cut short, and nothing else is affected.
    helper.send({"id": 21, "op": "open", "kind": kind + "k", "host": "h"})
    reply = helper.recv(timeout=30)
    assert reply["id"] == 21 and reply["error"]["code"] == "generic"
    assert reply["error"]["message"] == 'The helper does not do "' + "k" * 136 + "..."
    # A request that connects is not cancelled: the root context still runs.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    reply, _ = helper.request({"op": "open", "session": "s", "kind": "ftp", "tls": "none",
                               "host": "127.0.0.1", "port": port})
    assert reply["error"]["code"] == "generic", reply
    helper.send({"id": 23, "op": "hello"})
    assert helper.recv()["id"] == 23


@pytest.mark.parametrize("tail", [b"", b"\x05\x00", struct.pack("<I", 10) + b'{"id":'])
def test_input_that_ends_anywhere_ends_the_host_cleanly(helper, tail):
    helper.send({"id": 1, "op": "hello"})
    assert helper.recv()["id"] == 1
    helper.send_raw(tail)
    assert helper.wait() == (0, "")
    assert helper.raw() is None


def test_control_messages_for_unknown_ids_are_ignored(helper):
    for msg in ({"op": "cancel", "target": 77}, {"op": "credit", "target": 77, "n": 5},
                {"op": "chunk", "target": 77, "b64": "!!not base64"},
                {"op": "chunk", "target": 77, "b64": "aGk="}, {"op": "end", "target": 77}):
        helper.send(msg)
    helper.send({"id": 78, "op": "hello"})
    assert helper.recv()["id"] == 78


# ---- what a request names is what the helper uses ---------------------------------------


def held(what, value):
    return f"{what} {quoted(value)} holds a control character."


# A proxy address is never repeated in an error: it may hold a password.
PROXY_HELD = "The proxy address is not valid: its user name or password holds a control character."


@pytest.mark.wine
@pytest.mark.parametrize("member, value, message", [
    ("host", "127.0.0.1\x00.example.com", held("The server address", "127.0.0.1\x00.example.com")),
    ("host", "127.0.0.1\n", held("The server address", "127.0.0.1\n")),
    ("user", "ann\x00root", held("The user name", "ann\x00root")),
    ("user", "ann\r\nPASS x", held("The user name", "ann\r\nPASS x")),
    ("keyPath", "/home/ann/.ssh/id\x00.pub", held("The key file path", "/home/ann/.ssh/id\x00.pub")),
    # The proxy is the silent server (PORT): a refused address never reaches it.
    ("proxy", "socks5://ann%00root:p@127.0.0.1:PORT", PROXY_HELD),
    ("proxy", "http://ann:p\r\nX-Forged: 1@127.0.0.1:PORT", PROXY_HELD),
    ("proxy", "socks5://127.0.0.1\x00.example.com:PORT",
     "The proxy address is not valid: its host holds a character that no host name has."),
])
@pytest.mark.parametrize("kind", ["ftp", "sftp"])
def test_an_open_with_a_control_character_is_refused_without_connecting(helper, kind, member,
                                                                      value, message):
    with SilentServer() as port:
        msg = {"op": "open", "session": "s", "kind": kind, "tls": "none", "host": "127.0.0.1",
               "port": port, "user": "ann", "password": "p"}
        msg[member] = value.replace("PORT", str(port))
        reply, _ = helper.request(msg)
        assert reply["error"] == {"code": "generic", "message": message}
        # A hello round trip: an open that had started would have connected by now.
        helper.request({"op": "hello"})
        assert SilentServer.accepted == []


@pytest.mark.wine
def test_a_request_under_the_id_of_a_running_one_is_refused(helper):
    """The running request keeps its id: a second one under it is refused at once, the
    cancel still reaches the first, and the id is free again after the first replied."""
    if not network_build(helper):
        pytest.skip("needs the network backends")
    with SilentServer() as port:
        helper.send({"id": 40, "op": "open", "session": "s", "kind": "ftp", "tls": "none",
                     "host": "127.0.0.1", "port": port, "user": "u", "password": "p"})
        SilentServer.wait_for_connection()
        for second in ({"id": 40, "op": "stat", "session": "s", "path": "/"},
                       {"id": 40, "op": "open", "session": "t", "kind": "ftp",
                        "host": "127.0.0.1", "port": port}):
            helper.send(second)
            assert helper.recv() == {"id": 40, "ok": False, "error": {
                "code": "generic",
                "message": "A request with the id 40 is still running. Give each request an "
                           "id of its own."}}
        assert len(SilentServer.accepted) == 1
        helper.send({"op": "cancel", "target": 40})
        assert helper.recv() == {"id": 40, "ok": False,
                                 "error": {"code": "cancelled", "message": "Cancelled."}}
        helper.send({"id": 40, "op": "stat", "session": "s", "path": "/"})
        assert helper.recv() == {"id": 40, "ok": False, "error": NOT_OPEN}


# ---- the orderly stop -----------------------------------------------------------------


@pytest.mark.parametrize("kind", ["ftp", "sftp"])
def test_end_of_input_cancels_a_request_that_waits_on_a_silent_server(helper, kind):
    if not network_build(helper):
        pytest.skip("needs the network backends")
    with SilentServer() as port:
        helper.send({"id": 30, "op": "open", "session": "s", "kind": kind, "tls": "none",
                     "host": "127.0.0.1", "port": port, "user": "u", "password": "p"})
        SilentServer.wait_for_connection()
        helper.close_input()
        reply = helper.recv(timeout=15)
        assert reply == {"id": 30, "ok": False,
                         "error": {"code": "cancelled", "message": "Cancelled."}}
        assert helper.wait(timeout=15) == (0, "")


# ---- mode selection and the command line ------------------------------------------------


@pytest.mark.parametrize("word", ["version", "-v", "--version"])
def test_version_words(word):
    r = run_command(word, "ignored", "words")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"1.0.0\n", b"")


def test_version_into_a_file(tmp_path):
    out = tmp_path / "out.txt"
    with open(out, "wb") as f:
        r = run_command("version", stdout=f)
    assert r.returncode == 0
    assert out.read_bytes() == b"1.0.0\n"


@pytest.mark.parametrize("word", ["help", "-h", "--help"])
def test_help_words(word):
    r = run_command(word)
    assert (r.returncode, r.stdout.decode(), r.stderr) == (0, USAGE, b"")


@pytest.mark.parametrize("args", [["VERSION"], ["Version"], [""], ["--Help"], ["frobnicate", "x"],
                                  ["Chrome-extension://abc/"], ["chrome-extension:/"],
                                  ["MOZ-EXTENSION://abc/"],
                                  # Close to what Firefox passes, but not it.
                                  ["/home/ann/x.json"], ["x.json", "quillmere@tavik.com"],
                                  ["/home/ann/x.json", "quillmere"],
                                  ["/home/ann/x.json", "quillmere@tavik.com", "more"]])
def test_anything_else_is_usage_as_an_error(args):
    r = run_command(*args)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (2, b"", USAGE)


@pytest.mark.parametrize("origin, extra", [
    (ORIGIN, ["--parent-window=0"]),
    ("chrome-extension://", []),
    ("moz-extension://", ["a", "b"]),
    # Firefox: the manifest's path and the add-on's ID.
    ("/home/ann/.mozilla/native-messaging-hosts/com.tavik.quillmere_helper.json", ["quillmere@tavik.com"]),
    ("/x.json", ["{0a1b2c3d-4e5f-6789-abcd-ef0123456789}"]),
])
def test_extension_origins_select_host_mode(origin, extra):
    with Helper(origin=origin, args=extra) as h:
        h.send({"id": 1, "op": "hello"})
        assert h.recv()["version"] == "1.0.0"
        assert h.wait() == (0, "")
