"""A link cut at each step of an `open`, in turn: a relay (servers/cut_relay.py) between
the real helper and a real server ends the connection when the client's n-th write
arrives, by a close or by a reset, for n = 1, 2, ... until an open gets through. Every
cut must be reported as a lost connection, never as a server that lacks a feature or
as credentials it refused."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "servers"))

import ftpds  # noqa: E402
from cut_relay import CutRelay  # noqa: E402
from ftpsession import open_request  # noqa: E402
from sshd import OpenSshServer, keygen  # noqa: E402
from test_sftp import open_msg  # noqa: E402

LOST = "The connection to the server was lost ("
# More than enough for any open: the loop ends at the first open that gets through.
MOST_WRITES = 40


def cut_at_every_step(helper, target_port, request, reset):
    """Opens through a relay that cuts at the n-th client write, for each n until an
    open succeeds; returns the error of each failed attempt by n."""
    failures = {}
    for n in range(1, MOST_WRITES):
        relay = CutRelay(target_port, n, reset)
        try:
            reply, _ = helper.request(dict(request, port=relay.port, session=f"s{n}"))
            if reply["ok"]:
                assert relay.cuts == 0, "an open succeeded over a cut link"
                closed, _ = helper.request({"op": "close", "session": f"s{n}"})
                assert closed["ok"], closed
                return failures
            assert relay.cuts == 1, (n, reply)
            failures[n] = reply["error"]
        finally:
            relay.close()
    pytest.fail("no open got through the relay")


def assert_all_lost(failures, at_least):
    assert len(failures) >= at_least, failures
    wrong = {n: e for n, e in failures.items()
             if e["code"] != "session" or not e["message"].startswith(LOST)}
    assert not wrong, wrong


@pytest.fixture(scope="module")
def openssh(tmp_path_factory):
    work = tmp_path_factory.mktemp("cut_sftp")
    root = work / "root"
    root.mkdir()
    key = keygen(str(work / "id_ed25519"))
    srv = OpenSshServer(str(work), str(root), [key])
    srv.key = key
    yield srv
    srv.close()


@pytest.mark.wine
@pytest.mark.parametrize("reset", [False, True], ids=["closed", "reset"])
def test_a_cut_at_any_step_of_an_sftp_open_is_a_lost_connection(helper, openssh, reset):
    # Version line, key exchange, new keys, service request, "none", the key's two
    # steps, channel, subsystem, SFTP version, home folder: eleven writes at least.
    failures = cut_at_every_step(helper, openssh.port, open_msg(openssh), reset)
    assert_all_lost(failures, 8)


@pytest.fixture(params=["none", "explicit"])
def ftp_server(request):
    try:
        s = ftpds.start("pyftpdlib", request.param)
    except ftpds.Unavailable as e:
        pytest.skip(str(e))
    yield s
    s.stop()


@pytest.mark.wine
@pytest.mark.parametrize("reset", [False, True], ids=["closed", "reset"])
def test_a_cut_at_any_step_of_an_ftp_login_is_a_lost_connection(helper, ftp_server, reset):
    trusted = [ftp_server.fingerprint] if ftp_server.tls != "none" else None
    failures = cut_at_every_step(helper, ftp_server.port, open_request(ftp_server, trusted=trusted),
                                 reset)
    # USER, PASS, FEAT, TYPE, OPTS, PWD; with TLS also AUTH, the handshake, PBSZ, PROT.
    assert_all_lost(failures, 5)
