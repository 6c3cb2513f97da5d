"""FTPS server identity through the system's trust store: a test CA made trusted for
the program under test (SSL_CERT_FILE on Linux, the current user's ROOT store under
Wine), each fault told apart by its reason, a partial chain refused whatever the
verifier underneath does, and every refused certificate accepted by its fingerprint."""

import os
import shutil
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "servers"))

import certs  # noqa: E402
import ftpds  # noqa: E402
from ftpsession import open_request  # noqa: E402
from helperclient import Helper, trusting, wine_exe  # noqa: E402

NOT_KNOWN = "issued by an authority that is not known"
TIME = "the certificate has expired or is not valid yet"

# (certificate of the trusted test CA or of another one, what the server sends:
#  "cert" the leaf alone, "chain" the leaf and its issuer, the reason of the refusal
#  or None when the store accepts it)
CASES = {
    "valid": ("valid", "cert", None),
    "valid-with-chain": ("valid", "chain", None),
    "intermediate-sent": ("via_intermediate", "chain", None),
    "intermediate-missing": ("via_intermediate", "cert", NOT_KNOWN),
    "wrong-name": ("wrong_name", "cert", "the certificate is made for another name"),
    "expired": ("expired", "cert", TIME),
    "not-yet-valid": ("not_yet_valid", "cert", TIME),
    "self-signed": ("self_signed", "cert", "self-signed"),
    "unknown-ca": ("other:valid", "chain", NOT_KNOWN),
    "client-only": ("client_only", "cert", "the certificate could not be checked"),
}


@pytest.fixture(scope="module")
def pkis(tmp_path_factory):
    return (certs.test_pki(str(tmp_path_factory.mktemp("pki"))),
            certs.test_pki(str(tmp_path_factory.mktemp("other-pki"))))


@pytest.fixture(scope="module")
def store_env(pkis):
    with trusting(pkis[0].ca_file) as env:
        yield env


@pytest.mark.wine
@pytest.mark.parametrize("case", CASES)
def test_the_system_store_decides_and_a_fingerprint_overrides(pkis, store_env, case):
    label, sends, reason = CASES[case]
    pki = pkis[0]
    if label.startswith("other:"):
        pki, label = pkis[1], label.split(":", 1)[1]
    leaf = getattr(pki, label)
    server = ftpds.PyFtpd("explicit")
    server.cert = leaf.chain if sends == "chain" else leaf.cert
    server.key = leaf.key
    server.start()
    try:
        with Helper(env=store_env) as helper:
            reply, _ = helper.request(open_request(server))
            if reason is None:
                assert reply["ok"] is True, reply
                assert reply["secure"] is True
                return
            assert reply["ok"] is False, reply
            err = reply["error"]
            assert (err["code"], err["reason"], err["fpKind"]) == ("trust", reason, "tls"), err
            assert err["fingerprint"] == leaf.fingerprint
            reply, _ = helper.request(open_request(server, trusted=[leaf.fingerprint]))
            assert reply["ok"] is True, reply
    finally:
        server.stop()


def test_the_store_is_read_once_when_the_first_tls_connection_needs_it(pkis, tmp_path):
    """The system's trust store costs a tenth of a second and most of a mebibyte to
    read: a plain FTP session must not read it, and TLS sessions share one reading. The
    store is a file that does not exist yet when the helper starts and the plain
    session opens, is there for the first TLS session, and is gone for the second."""
    if wine_exe():
        pytest.skip("the Windows executable verifies against the Windows certificate store")
    pki = pkis[0]
    store = tmp_path / "roots.pem"
    plain = ftpds.PyFtpd("none")
    secure = ftpds.PyFtpd("explicit")
    secure.cert, secure.key = pki.valid.cert, pki.valid.key
    plain.start()
    secure.start()
    try:
        with Helper(env=dict(os.environ, SSL_CERT_FILE=str(store))) as helper:
            reply, _ = helper.request(open_request(plain, session="plain"))
            assert reply["ok"] is True and reply["secure"] is False, reply
            shutil.copy(pki.ca_file, store)
            reply, _ = helper.request(open_request(secure, session="first"))
            assert reply["ok"] is True and reply["secure"] is True, reply
            store.unlink()
            reply, _ = helper.request(open_request(secure, session="second"))
            assert reply["ok"] is True and reply["secure"] is True, reply
    finally:
        plain.stop()
        secure.stop()
