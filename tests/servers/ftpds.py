"""Launchers for real FTP daemons on 127.0.0.1: vsftpd, proftpd, pure-ftpd, Twisted's
FTP server and pyftpdlib.

Each launcher writes its configuration into a temporary folder, picks a free control
port and a free passive port range, makes its user, starts the daemon in the
foreground, waits until it accepts connections and stops it by pid. vsftpd comes from
apt; proftpd and pure-ftpd conflict with it there, so they run from a tree that
fetch-ftpds.sh unpacks once (cached between runs).

Every server exposes the same description (see FtpServer): where the test may write,
both as the client sees it (`work`) and on the local disk (`local_work`), the login,
the TLS mode it speaks and the SHA-256 fingerprint of its certificate.
"""

import fcntl
import hashlib
import os
import pwd
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile

# Beside this file, also when this module is imported as part of a package.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from startup import wait_listening  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class Unavailable(Exception):
    """The daemon cannot run on this machine (not installed, not root, no network)."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port_range(count=16):
    """A run of `count` consecutive ports that are free right now."""
    for _ in range(200):
        start = free_port()
        if start + count > 65000:
            continue
        socks = []
        try:
            for p in range(start, start + count):
                s = socket.socket()
                socks.append(s)
                s.bind(("127.0.0.1", p))
            return start, start + count - 1
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise RuntimeError("no free passive port range")


def make_cert(folder, cn="127.0.0.1"):
    """A throw-away self-signed certificate: (cert path, key path, fingerprint)."""
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
         "-out", cert, "-days", "2", "-subj", "/CN=" + cn,
         "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(cert) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return cert, key, hashlib.sha256(der).hexdigest()


def unpacked_root():
    """The folder into which proftpd and pure-ftpd are unpacked (fetched on first use)."""
    base = os.environ.get("HELPER_FTPDS_DIR", "/tmp/tavik-ftpds")
    os.makedirs(base, exist_ok=True)
    with open(os.path.join(base, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        r = subprocess.run([os.path.join(HERE, "fetch-ftpds.sh"), base],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise Unavailable("could not fetch proftpd and pure-ftpd: " + r.stdout.strip())
    return os.path.join(base, "root")


def read_text_all(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class FtpServer:
    """A running daemon. Attributes:
    name      -- "vsftpd", "proftpd", "pure-ftpd", "pyftpdlib" or "twisted"
    tls       -- "none", "explicit" or "implicit": what the server speaks
    port      -- control port on 127.0.0.1
    user, password -- the login ("" user: anonymous)
    work      -- a writable folder as the FTP client names it
    local_work -- the same folder on the local disk
    fingerprint -- SHA-256 of the certificate's DER, or None without TLS
    mlsd      -- whether the server lists with MLSD/MLST
    links     -- whether its listings show symbolic links as links (not as what they
                 lead to)
    """

    name = "?"
    mlsd = True
    links = True

    def __init__(self, tls="explicit"):
        self.tls = tls
        self.dir = tempfile.mkdtemp(prefix=f"ftpd-{self.name}-")
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        self.pasv = free_port_range()
        self.cert, self.key, fp = make_cert(self.dir)
        self.fingerprint = fp if tls != "none" else None
        self.log = os.path.join(self.dir, "server.log")
        self.proc = None
        self.user = ""
        self.password = ""

    def start(self):
        self.proc = self._launch()
        try:
            wait_listening(self.port, self.proc, self.log)
        except Exception:
            self.stop()
            raise
        return self

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            # proftpd and pure-ftpd fork one process per session; the session
            # processes share the daemon's process group, which we made new.
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)

    # The account the daemon writes files as; files the tests make belong to it, so
    # the server may replace and delete them.
    owner = (65534, 65534)

    def local(self, rel=""):
        """The local path of `rel` below the writable folder."""
        return os.path.join(self.local_work, rel)

    def mkdirs(self, rel):
        path = self.local(rel)
        os.makedirs(path, exist_ok=True)
        d = path
        while os.path.abspath(d) != os.path.abspath(self.local_work):
            os.chown(d, *self.owner)
            d = os.path.dirname(d)
        return path

    def put(self, rel, data=b""):
        """Writes a file below the writable folder (folders made as needed)."""
        if os.path.dirname(rel):
            self.mkdirs(os.path.dirname(rel))
        path = self.local(rel)
        with open(path, "wb") as f:
            f.write(data)
        os.chown(path, *self.owner)
        return path

    def symlink(self, target, rel):
        """Makes `rel` below the writable folder a symbolic link to `target`, a path
        relative to the link's own folder (so it holds inside a chroot too)."""
        path = self.local(rel)
        os.symlink(target, path)
        os.lchown(path, *self.owner)
        return path

    def open_args(self):
        """The members of an `open` request that reach this server."""
        return {"kind": "ftp", "host": "127.0.0.1", "port": self.port, "user": self.user,
                "password": self.password, "tls": self.tls}

    def _spawn(self, argv, stdin_log=False):
        logf = open(self.log, "ab")
        try:
            if stdin_log:
                # vsftpd writes its start-up errors to file descriptor 0.
                logr = open(self.log, "r+b")
                return subprocess.Popen(argv, stdin=logr, stdout=logf, stderr=logf,
                                        start_new_session=True, cwd=self.dir)
            return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=logf, stderr=logf,
                                    start_new_session=True, cwd=self.dir)
        finally:
            logf.close()

    def _unpacked_with_home(self):
        """For the daemons run as root from the unpacked tree, whose one user is `owner`
        and sees its home as "/": the tree's root and that home, made."""
        if os.geteuid() != 0:
            raise Unavailable(f"{self.name} needs root")
        root = unpacked_root()
        home = os.path.join(self.dir, "home")
        os.makedirs(home)
        os.chown(home, *self.owner)
        self.work = "/"
        self.local_work = home
        return root, home

    def _launch(self):
        raise NotImplementedError

    def __enter__(self):
        return self if self.proc is not None else self.start()

    def __exit__(self, *exc):
        self.stop()


class Vsftpd(FtpServer):
    """vsftpd in anonymous mode: LIST only, no MLSD/MLST; with TLS it demands TLS for
    login and data and requires the data connections to resume the control
    connection's TLS session."""

    name = "vsftpd"
    mlsd = False

    def __init__(self, tls="explicit", max_per_ip=0):
        super().__init__(tls)
        self.max_per_ip = max_per_ip

    def _launch(self):
        if not shutil.which("vsftpd"):
            raise Unavailable("vsftpd is not installed")
        if os.geteuid() != 0:
            raise Unavailable("vsftpd needs root")
        anon = os.path.join(self.dir, "anon")
        empty = os.path.join(self.dir, "empty")
        pub = os.path.join(anon, "pub")
        for d in (anon, empty, pub):
            os.makedirs(d, exist_ok=True)
        # The anonymous root must not be writable by the FTP user; the folder below
        # it is where the tests write.
        ftp = pwd.getpwnam("ftp")
        self.owner = (ftp.pw_uid, ftp.pw_gid)
        os.chown(pub, *self.owner)
        self.work = "/pub"
        self.local_work = pub
        lines = [
            "listen=YES", "listen_ipv6=NO", "listen_address=127.0.0.1",
            f"listen_port={self.port}", "background=NO",
            "anonymous_enable=YES", "local_enable=NO", "no_anon_password=YES",
            f"anon_root={anon}", "ftp_username=ftp", "write_enable=YES",
            "anon_upload_enable=YES", "anon_mkdir_write_enable=YES",
            "anon_other_write_enable=YES", "anon_umask=022",
            "pasv_enable=YES", f"pasv_min_port={self.pasv[0]}", f"pasv_max_port={self.pasv[1]}",
            "seccomp_sandbox=NO", "isolate=NO", "isolate_network=NO",
            "xferlog_enable=NO", "use_localtime=NO", f"secure_chroot_dir={empty}",
            f"max_per_ip={self.max_per_ip}", "max_clients=0",
        ]
        if self.tls == "none":
            lines.append("ssl_enable=NO")
        else:
            lines += [
                "ssl_enable=YES", "allow_anon_ssl=YES", "force_anon_logins_ssl=YES",
                "force_anon_data_ssl=YES", "require_ssl_reuse=YES", "ssl_ciphers=HIGH",
                f"rsa_cert_file={self.cert}", f"rsa_private_key_file={self.key}",
                "implicit_ssl=" + ("YES" if self.tls == "implicit" else "NO"),
            ]
        conf = os.path.join(self.dir, "vsftpd.conf")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        return self._spawn(["vsftpd", conf], stdin_log=True)


class Proftpd(FtpServer):
    """proftpd with one user from an AuthUserFile: MLSD/MLST; TLS explicit or implicit,
    TLS required, session reuse on data connections required (its default)."""

    name = "proftpd"

    def __init__(self, tls="explicit", user="alice", password="secret",
                 protocols="TLSv1.2 TLSv1.3"):
        super().__init__(tls)
        self.user, self.password = user, password
        self.protocols = protocols

    def _launch(self):
        root, home = self._unpacked_with_home()
        passwd = os.path.join(self.dir, "passwd")
        with open(passwd, "w") as f:
            f.write(f"{self.user}:{sha512_crypt(self.password)}:65534:65534::{home}:/bin/false\n")
        os.chmod(passwd, 0o600)
        lines = [
            'ServerName "test"', "ServerType standalone", "DefaultServer on",
            f"Port {self.port}", "DefaultAddress 127.0.0.1", "SocketBindTight on",
            "UseIPv6 off", "User nobody", "Group nogroup",
            f"ModulePath {root}/usr/lib/proftpd",
            f"ScoreboardFile {self.dir}/scoreboard", f"PidFile {self.dir}/proftpd.pid",
            "DelayTable none", "WtmpLog off", "UseReverseDNS off",
            "AuthOrder mod_auth_file.c", f"AuthUserFile {passwd}", "AuthPAM off",
            "RequireValidShell off", "DefaultRoot ~",
            f"PassivePorts {self.pasv[0]} {self.pasv[1]}", "Umask 022", "AllowOverwrite on",
            "TransferLog none", "MaxInstances 60",
        ]
        if self.tls != "none":
            lines += [
                # No TLSOptions: its default requires every data connection to
                # resume the TLS session of its own control connection.
                "LoadModule mod_tls.c", "TLSEngine on", f"TLSProtocol {self.protocols}",
                f"TLSRSACertificateFile {self.cert}",
                f"TLSRSACertificateKeyFile {self.key}", "TLSRequired on",
                f"TLSLog {self.dir}/tls.log",
            ]
            if self.tls == "implicit":
                lines.append("TLSOptions UseImplicitSSL")
        conf = os.path.join(self.dir, "proftpd.conf")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        return self._spawn([f"{root}/usr/sbin/proftpd", "-n", "-q", "-c", conf])


class PureFtpd(FtpServer):
    """pure-ftpd with one virtual user: MLSD/MLST, explicit TLS only (accepted, not
    required), and a per-user limit that answers an extra connection with 421."""

    name = "pure-ftpd"

    def __init__(self, tls="explicit", user="bob", password="secret", per_user=0):
        if tls == "implicit":
            raise Unavailable("pure-ftpd has no implicit TLS")
        super().__init__(tls)
        self.user, self.password = user, password
        self.per_user = per_user

    def _launch(self):
        root, home = self._unpacked_with_home()
        # pure-pw would hash with argon2, which costs seconds per login; a
        # sha512-crypt hash written by hand logs in at once.
        passwd = os.path.join(self.dir, "pureftpd.passwd")
        with open(passwd, "w") as f:
            f.write(f"{self.user}:{sha512_crypt(self.password)}:65534:65534::{home}/./"
                    "::::::::::::\n")
        pdb = os.path.join(self.dir, "pureftpd.pdb")
        subprocess.run([f"{root}/usr/bin/pure-pw", "mkdb", pdb, "-f", passwd], check=True,
                       stdout=subprocess.DEVNULL)
        both = os.path.join(self.dir, "both.pem")
        with open(both, "w") as f:
            f.write(read_text_all(self.key) + read_text_all(self.cert))
        argv = [f"{root}/usr/sbin/pure-ftpd", "-S", f"127.0.0.1,{self.port}",
                "-l", f"puredb:{pdb}", "-E", "-A", "-H", "-p", f"{self.pasv[0]}:{self.pasv[1]}",
                "-Y", "0" if self.tls == "none" else "1"]
        if self.tls != "none":
            argv += ["-2", both]
        if self.per_user:
            argv += ["-y", f"{self.per_user}:0"]
        return self._spawn(argv)


class PyFtpd(FtpServer):
    """pyftpdlib through pyftpd.py: MLSD/MLST unless "--no-mlst" is among `extra`,
    explicit or implicit TLS, and the odd behaviours that pyftpd.py offers."""

    name = "pyftpdlib"
    links = False  # MLSD and LIST show what a link leads to

    def __init__(self, tls="explicit", extra=(), user="user", password="pass"):
        super().__init__(tls)
        self.user, self.password = user, password
        self.extra = list(extra)
        self.mlsd = "--no-mlst" not in self.extra
        self._server = None

    def _launch(self):
        import pyftpd
        home = os.path.join(self.dir, "home")
        os.makedirs(home)
        self.work = "/"
        self.local_work = home
        args = ["--root", home, "--port", str(self.port), "--user", self.user,
                "--password", self.password, "--log", os.path.join(self.dir, "commands.log")]
        if self.tls != "none":
            args += ["--tls", self.tls, "--cert", self.cert, "--key", self.key]
        self._server = pyftpd.launch(args + self.extra)
        return self._server.proc

    def commands(self):
        """The command lines the server received so far (PASS masked)."""
        return read_text_all(os.path.join(self.dir, "commands.log")).splitlines()

    def stop(self):
        if self._server is not None:
            self._server.stop()
            self._server = None
        self.proc = None
        super().stop()




class TwistedFtpd(FtpServer):
    """Twisted's FTP server (twisted_ftpd.py) with one user: plain FTP, LIST only,
    PASV only, SIZE answered for folders as well; listings follow links."""

    name = "twisted"
    mlsd = False
    links = False

    def __init__(self, tls="none", user="carol", password="secret"):
        if tls != "none":
            raise Unavailable("Twisted's FTP server has no TLS")
        super().__init__(tls)
        self.user, self.password = user, password
        self._server = None

    def _launch(self):
        try:
            import twisted  # noqa: F401
        except ImportError:
            raise Unavailable("python3-twisted is not installed")
        import pyftpd
        users = os.path.join(self.dir, "users")
        self.local_work = os.path.join(users, self.user)
        os.makedirs(self.local_work)
        self.work = "/"
        self.owner = (os.geteuid(), os.getegid())
        self._server = pyftpd.launch_program(
            os.path.join(HERE, "twisted_ftpd.py"),
            ["--users", users, "--user", self.user, "--password", self.password,
             "--port", str(self.port), "--pasv", f"{self.pasv[0]}:{self.pasv[1]}"])
        return self._server.proc

    def stop(self):
        if self._server is not None:
            self._server.stop()
            self._server = None
        self.proc = None
        super().stop()


def sha512_crypt(password):
    return subprocess.run(["openssl", "passwd", "-6", password], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip()


SERVERS = {
    "vsftpd": Vsftpd,
    "proftpd": Proftpd,
    # proftpd's default TLS configuration with one protocol version only.
    "proftpd-tls1.2": lambda tls, **kw: Proftpd(tls, protocols="TLSv1.2", **kw),
    "proftpd-tls1.3": lambda tls, **kw: Proftpd(tls, protocols="TLSv1.3", **kw),
    "pure-ftpd": PureFtpd,
    "pyftpdlib": PyFtpd,
    "twisted": TwistedFtpd,
}


def start(name, tls, **kwargs):
    """Starts the named daemon; raises Unavailable when it cannot run here."""
    return SERVERS[name](tls, **kwargs).start()
