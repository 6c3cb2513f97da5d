"""Per-run certificates for TLS tests, written into a folder the caller owns.

    from servers import certs

    leaf = certs.self_signed(tmp)                 # throw-away cert for 127.0.0.1
    pki = certs.test_pki(tmp, name="127.0.0.1")   # a small CA and its leaves
    env["SSL_CERT_FILE"] = pki.ca_file            # make the CA "the system store"
    server.use(pki.valid.cert, pki.valid.key)

Every certificate is a `Leaf`: `cert` (PEM path), `key` (PEM path, unencrypted),
`chain` (PEM path: the leaf followed by its issuer, for servers that send the chain),
`der` (bytes) and `fingerprint` (SHA-256 of the DER, 64 lower-case hex digits, the
form the helper reports and accepts).

`test_pki` gives, for `name` (an IP literal or a DNS name): `ca_file` (the CA
certificate, for SSL_CERT_FILE) and the leaves `valid`, `expired` (ended yesterday),
`not_yet_valid` (begins tomorrow), `wrong_name` (made for "other.invalid"),
`client_only` (right name, but for TLS clients only: fails for another reason than
name, time or authority), `self_signed` (right name, issuer = subject) and
`via_intermediate` (issued by an intermediate CA that the CA issued: its `chain`
holds the leaf and the intermediate, its `cert` the leaf alone, a partial chain). Keys are EC P-256 unless key_type="rsa"
(2048 bits, for servers that want RSA).

Run as a program, `certs.py DIR [NAME]` writes the same set into DIR and prints one
line per certificate: "<label> <cert path> <key path> <fingerprint>", with the CA as
label "ca" (the C++ unit tests read this).
"""

import datetime
import hashlib
import ipaddress
import os
import sys
from dataclasses import dataclass

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

__all__ = ["Leaf", "Pki", "self_signed", "test_pki"]


@dataclass
class Leaf:
    cert: str
    key: str
    chain: str
    der: bytes
    fingerprint: str


@dataclass
class Pki:
    ca_file: str
    ca: Leaf
    valid: Leaf
    expired: Leaf
    not_yet_valid: Leaf
    wrong_name: Leaf
    client_only: Leaf
    self_signed: Leaf
    via_intermediate: Leaf = None


def _new_key(key_type):
    if key_type == "rsa":
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return ec.generate_private_key(ec.SECP256R1())


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _san(name):
    try:
        return x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address(name))])
    except ValueError:
        return x509.SubjectAlternativeName([x509.DNSName(name)])


def _write(folder, label, cert, key, issuer_pem=b""):
    cert_pem = cert.public_bytes(serialization.Encoding.PEM)
    paths = {
        "cert": os.path.join(folder, label + ".pem"),
        "key": os.path.join(folder, label + ".key"),
        "chain": os.path.join(folder, label + "-chain.pem"),
    }
    with open(paths["cert"], "wb") as f:
        f.write(cert_pem)
    with open(paths["chain"], "wb") as f:
        f.write(cert_pem + issuer_pem)
    fd = os.open(paths["key"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.TraditionalOpenSSL,
                                  serialization.NoEncryption()))
    der = cert.public_bytes(serialization.Encoding.DER)
    return Leaf(paths["cert"], paths["key"], paths["chain"], der, hashlib.sha256(der).hexdigest())


def _build(subject_cn, san_name, key, issuer_name, issuer_key, not_before, not_after, is_ca,
           usage=ExtendedKeyUsageOID.SERVER_AUTH):
    b = (x509.CertificateBuilder()
         .subject_name(_name(subject_cn))
         .issuer_name(issuer_name)
         .public_key(key.public_key())
         .serial_number(x509.random_serial_number())
         .not_valid_before(not_before)
         .not_valid_after(not_after)
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                        critical=False))
    if is_ca:
        b = (b.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
             .add_extension(x509.KeyUsage(False, False, False, False, False, True, True,
                                          False, False), critical=True))
    else:
        b = (b.add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
             .add_extension(x509.ExtendedKeyUsage([usage]),
                            critical=False)
             .add_extension(_san(san_name), critical=False))
    if issuer_key is not key:
        b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
            issuer_key.public_key()), critical=False)
    while True:
        cert = b.sign(issuer_key, hashes.SHA256())
        if _full_size(cert, issuer_key):
            return cert


def _full_size(cert, issuer_key):
    """Whether an ECDSA signature's r and s both take the curve's full size. Wine's
    chain engine refuses a signature with a shorter one (about 1 in 128 of them) that
    Windows and OpenSSL accept, which made the Wine runs fail now and then for a fault
    that is not the helper's; a fresh signature is as good a test."""
    if not isinstance(issuer_key, ec.EllipticCurvePrivateKey):
        return True
    size = (issuer_key.curve.key_size + 7) // 8
    return all((n.bit_length() + 7) // 8 == size
               for n in decode_dss_signature(cert.signature))


def _now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def self_signed(folder, name="127.0.0.1", key_type="ec", label="self-signed"):
    """A self-signed certificate for `name`, valid from an hour ago for two days."""
    key = _new_key(key_type)
    now = _now()
    cert = _build(name, name, key, _name(name), key, now - datetime.timedelta(hours=1),
                  now + datetime.timedelta(days=2), is_ca=False)
    return _write(folder, label, cert, key)


def test_pki(folder, name="127.0.0.1", key_type="ec"):
    """A test CA with a valid, an expired, a not yet valid and a wrong-name leaf for
    `name`, plus a self-signed leaf for `name`."""
    os.makedirs(folder, exist_ok=True)
    now = _now()
    day = datetime.timedelta(days=1)
    ca_key = _new_key(key_type)
    ca_name = _name("Tavik Test CA")
    ca_cert = _build("Tavik Test CA", None, ca_key, ca_name, ca_key, now - day, now + 30 * day,
                     is_ca=True)
    ca = _write(folder, "ca", ca_cert, ca_key)
    ca_pem = ca_cert.public_bytes(serialization.Encoding.PEM)

    def leaf(label, cn, not_before, not_after, usage=ExtendedKeyUsageOID.SERVER_AUTH):
        key = _new_key(key_type)
        cert = _build(cn, cn, key, ca_name, ca_key, not_before, not_after, is_ca=False,
                      usage=usage)
        return _write(folder, label, cert, key, ca_pem)

    mid_key = _new_key(key_type)
    mid_name = _name("Tavik Test Intermediate")
    mid_cert = _build("Tavik Test Intermediate", None, mid_key, ca_name, ca_key, now - day,
                      now + 30 * day, is_ca=True)
    mid_pem = mid_cert.public_bytes(serialization.Encoding.PEM)
    far_key = _new_key(key_type)
    far = _write(folder, "via-intermediate",
                 _build(name, name, far_key, mid_name, mid_key, now - day, now + 2 * day,
                        is_ca=False), far_key, mid_pem)

    return Pki(
        via_intermediate=far,
        ca_file=ca.cert,
        ca=ca,
        valid=leaf("valid", name, now - day, now + 2 * day),
        expired=leaf("expired", name, now - 10 * day, now - day),
        not_yet_valid=leaf("not-yet-valid", name, now + day, now + 10 * day),
        wrong_name=leaf("wrong-name", "other.invalid", now - day, now + 2 * day),
        client_only=leaf("client-only", name, now - day, now + 2 * day,
                         ExtendedKeyUsageOID.CLIENT_AUTH),
        self_signed=self_signed(folder, name, key_type),
    )


def _main(argv):
    if len(argv) < 2:
        print("usage: certs.py DIR [NAME]", file=sys.stderr)
        return 2
    pki = test_pki(argv[1], argv[2] if len(argv) > 2 else "127.0.0.1")
    for label in ("ca", "valid", "expired", "not_yet_valid", "wrong_name", "client_only",
                  "self_signed"):
        c = getattr(pki, label)
        print(label, c.cert, c.key, c.fingerprint)
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv))
