"""SSH servers for the SFTP tests, each on 127.0.0.1 at a port it picks, stopped by pid.

OpenSshServer runs the system's sshd with its own host keys and config, logging in
the current user by key. AsyncSshServer runs asyncssh (asyncssh_server.py beside this
file) in one of several modes: password, keyboard-interactive with two prompts, a
server that refuses the sftp subsystem, one that cannot resolve ".", one that drops
the connection while idle, one that never finishes the handshake.
"""

import base64
import getpass
import hashlib
import os
import signal
import socket
import subprocess
import sys
import tempfile

# Beside this file, also when this module is imported as part of a package.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from startup import wait_listening  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def keygen(path, kind="ed25519", passphrase="", fmt=None, bits=None):
    """Makes a key pair at path (and path + ".pub"); returns path."""
    args = ["ssh-keygen", "-q", "-t", kind, "-N", passphrase, "-f", path, "-C", "test"]
    if fmt:
        args += ["-m", fmt]
    if bits:
        args += ["-b", str(bits)]
    subprocess.run(args, check=True, stdin=subprocess.DEVNULL)
    return path


def stop(proc):
    if proc and proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


class SshServer:
    """What both servers share: a process listening on self.port with its output in
    self.log, and the host key at self.host_key."""

    def _serve(self, argv, log_path):
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(argv, stdout=self.log, stderr=self.log)
        wait_listening(self.port, self.proc, self.log.name)

    def fingerprint(self):
        """The host key's SHA-256 over its wire encoding, as lower-case hex."""
        with open(self.host_key + ".pub") as f:
            blob = base64.b64decode(f.read().split()[1])
        return hashlib.sha256(blob).hexdigest()

    def close(self):
        stop(self.proc)
        self.log.close()


class OpenSshServer(SshServer):
    """sshd for the current user by key; SFTP rooted at `root` (internal-sftp -d)."""

    def __init__(self, workdir, root, client_keys, host_key_type="ed25519",
                 listen=("127.0.0.1",), log_level="ERROR"):
        """`listen`: the addresses to listen on, 127.0.0.1 first (the start waits on it).
        `log_level`: sshd's LogLevel; its log is self.log."""
        self.workdir = workdir
        self.root = root
        self.user = getpass.getuser()
        self.port = free_port()
        self.host_key = keygen(os.path.join(workdir, f"host_{host_key_type}_{self.port}"), host_key_type)
        auth = os.path.join(workdir, "authorized_keys")
        with open(auth, "w") as f:
            for k in client_keys:
                with open(k + ".pub") as pub:
                    f.write(pub.read())
        self.config = os.path.join(workdir, f"sshd_config_{self.port}")
        listen_lines = "".join(f"ListenAddress {a}\n" for a in listen)
        with open(self.config, "w") as f:
            f.write(f"""Port {self.port}
{listen_lines}HostKey {self.host_key}
PidFile {workdir}/sshd_{self.port}.pid
AuthorizedKeysFile {auth}
StrictModes no
UsePAM no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
Subsystem sftp internal-sftp -d {root}
LogLevel {log_level}
""")
        os.makedirs("/run/sshd", exist_ok=True)
        self._serve(["/usr/sbin/sshd", "-D", "-e", "-f", self.config],
                    os.path.join(workdir, "sshd.log"))


class AsyncSshServer(SshServer):
    """asyncssh in a given mode; SFTP chrooted at `root`. Modes: password, kbdint,
    nosftp, norealpath, dropidle, stall, emptydata, endlessdir,
    unlistedrename, noposixrename."""

    def __init__(self, workdir, root, mode="password", user="alice", password="secret",
                 drop_after=1.0):
        self.workdir = workdir
        self.root = root
        self.user = user
        self.password = password
        self.port = free_port()
        self.host_key = keygen(os.path.join(workdir, f"host_async_{mode}_{self.port}"), "ed25519")
        self._serve(
            [PYTHON, "-W", "ignore", os.path.join(HERE, "asyncssh_server.py"),
             "--port", str(self.port), "--host-key", self.host_key, "--root", root,
             "--mode", mode, "--user", user, "--password", password,
             "--drop-after", str(drop_after)],
            os.path.join(workdir, f"asyncssh_{mode}_{self.port}.log"))


if __name__ == "__main__":
    # python3 sshd.py [openssh|MODE|fault:FAULT] keeps a server up until SIGTERM or Ctrl-C and
    # prints one line: port, user, key path or password, fingerprint, SFTP root.
    work = tempfile.mkdtemp()
    root = os.path.join(work, "root")
    os.makedirs(root)
    kind = sys.argv[1] if len(sys.argv) > 1 else "openssh"
    if kind == "openssh":
        key = keygen(os.path.join(work, "id_ed25519"))
        srv = OpenSshServer(work, root, [key])
        print(srv.port, srv.user, key, srv.fingerprint(), root, flush=True)
    elif kind.startswith("fault:"):
        from fault_sftpd import FaultSftpServer
        srv = FaultSftpServer(work, root, kind[len("fault:"):])
        print(srv.port, srv.user, srv.password, srv.fingerprint(), root, flush=True)
    else:
        srv = AsyncSshServer(work, root, kind)
        print(srv.port, srv.user, srv.password, srv.fingerprint(), root, flush=True)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    try:
        signal.pause()
    finally:
        srv.close()
        import shutil
        shutil.rmtree(work, ignore_errors=True)
