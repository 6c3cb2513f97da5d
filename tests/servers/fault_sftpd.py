"""An SFTP server (asyncssh) that misbehaves in one chosen way, for the fault tests.

Faults (--fault):
  none          a well-behaved server
  noversion     takes the SFTP subsystem, then never answers the version request
  silent        answers the home-folder lookup (REALPATH), then nothing ever again
  silentread    a download goes well up to --at bytes; the read there is never answered
  silentwrite   an upload goes well up to --at bytes; the write there is never answered
  late          every STAT is answered only after --delay seconds
  lateopen      every OPEN and OPENDIR is answered only after --delay seconds; each
                CLOSE of a handle prints "closed" once it is done
  shorteof      FSTAT tells the true size, but a read at or past --at bytes gets EOF
  hugestatus    MKDIR, RENAME and REMOVE fail with a status message of 3 MiB
  silentlimits  announces limits@openssh.com, then never answers the request for them
  silenthome    never answers the home-folder lookup (REALPATH)
  silentauth    never answers the password
  newpassword   answers the password with a request to change it
                (SSH_MSG_USERAUTH_PASSWD_CHANGEREQ)
  kbdint        keyboard-interactive only: --rounds rounds, each asking --prompts
                questions of --prompt-bytes bytes
  banner        sends an authentication banner of --at bytes before authentication
  hostilenames  a folder named "victim-N" lists, besides its real entries, the name
                HOSTILE[N] (marked as a folder or a file as HOSTILE says); every
                OPENDIR, REMOVE and RMDIR is printed with its path
  realpathnul   REALPATH answers "/ho\0me"
  endlessnames  every READDIR is answered with 1,000 names, and never with the end

The server processes one request at a time, as asyncssh does: a request that is never
answered holds every request behind it, so "silent*" is a server that went quiet.
FaultSftpServer starts it on a free port for a test and stops it by pid.
"""

import argparse
import asyncio
import os
import stat
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from sshd import PYTHON, SshServer, free_port, keygen  # noqa: E402

USER = "alice"
PASSWORD = "secret"
HUGE = 3 << 20

# Names a server could list to steer a recursive removal out of its folder, and
# whether each is marked as a folder: (name, folder).
HOSTILE = [
    (b"../outside", True),
    (b"../outside", False),
    (b"/outside", True),
    (b"../outside/precious.txt", False),
    (b"sub/../../outside", True),
    (b"..\\outside", True),
    (b"..\x00", False),
    (b"x\x00", True),
    (b"", False),
]


def install_fault(fault, at, delay):
    import asyncssh
    from asyncssh import sftp

    handler = sftp.SFTPServerHandler
    process = handler._process_packet

    if fault == "hostilenames":
        # What the client asks to open or delete, so a test can tell that nothing
        # outside the folder was touched.
        for kind, word in ((sftp.FXP_OPENDIR, "OPENDIR"), (sftp.FXP_REMOVE, "REMOVE"),
                           (sftp.FXP_RMDIR, "RMDIR")):
            def logged(self, packet, act=handler._packet_handlers[kind], word=word):
                start = packet._idx
                path = packet.get_string()
                packet._idx = start
                print(word, repr(path), flush=True)
                return act(self, packet)
            handler._packet_handlers[kind] = logged

    if fault == "endlessnames":
        class Encoded:
            """A name encoded once: the server sends the same block again and again,
            fast enough to reach the client's bound on a listing in seconds."""

            def __init__(self, name):
                self.data = name.encode(3)

            def encode(self, version):
                return self.data

        block = [Encoded(sftp.SFTPName(b"endless-%04d" % i, b"-rw-r--r-- endless",
                                       sftp.SFTPAttrs(permissions=0o100644, size=1)))
                 for i in range(1000)]

        async def endless_names(self, packet):
            packet.get_string()
            return block, False
        handler._packet_handlers[sftp.FXP_READDIR] = endless_names

    def offset_of(packet):
        """The offset of a READ or WRITE packet, leaving the packet unread."""
        start = packet._idx
        packet.get_string()
        offset = packet.get_uint64()
        packet._idx = start
        return offset

    async def never(what):
        # Tests wait for this line before they act on a server that went quiet.
        print(f"stalled {what}", flush=True)
        await asyncio.get_running_loop().create_future()

    async def faulty(self, pkttype, pktid, packet):
        if fault == "silent" and pkttype != sftp.FXP_REALPATH:
            await never(pkttype)
        if fault == "silentread" and pkttype == sftp.FXP_READ and offset_of(packet) >= at:
            await never(pkttype)
        if fault == "silentwrite" and pkttype == sftp.FXP_WRITE and offset_of(packet) >= at:
            await never(pkttype)
        if (fault == "late" and pkttype == sftp.FXP_STAT) or (
                fault == "lateopen" and pkttype in (sftp.FXP_OPEN, sftp.FXP_OPENDIR)):
            print(f"stalled {pkttype}", flush=True)
            await asyncio.sleep(delay)
        return await process(self, pkttype, pktid, packet)

    handler._process_packet = faulty

    if fault == "noversion":
        async def run(self):
            await self.recv_packet()  # the INIT, left unanswered
            await never("init")
        handler.run = run

    if fault == "shorteof":
        read = handler._packet_handlers[sftp.FXP_READ]

        async def short_read(self, packet):
            if offset_of(packet) >= at:
                raise asyncssh.SFTPEOFError("")
            return await read(self, packet)
        handler._packet_handlers[sftp.FXP_READ] = short_read

    if fault == "lateopen":
        close = handler._packet_handlers[sftp.FXP_CLOSE]

        async def logged_close(self, packet):
            result = await close(self, packet)
            print("closed", flush=True)
            return result
        handler._packet_handlers[sftp.FXP_CLOSE] = logged_close

    if fault == "silentlimits":
        handler._extensions = handler._extensions + [(b"limits@openssh.com", b"1")]

        async def no_limits(self, packet):
            await never("limits")
        handler._packet_handlers[b"limits@openssh.com"] = no_limits

    if fault == "silenthome":
        async def no_home(self, packet):
            await never("realpath")
        handler._packet_handlers[sftp.FXP_REALPATH] = no_home

    if fault == "hugestatus":
        async def refuse(self, packet):
            raise asyncssh.SFTPFailure("no " * (HUGE // 3))
        for kind in (sftp.FXP_MKDIR, sftp.FXP_RENAME, sftp.FXP_REMOVE,
                     b"posix-rename@openssh.com"):
            handler._packet_handlers[kind] = refuse


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--host-key", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--fault", default="none")
    ap.add_argument("--at", type=int, default=131072)
    ap.add_argument("--delay", type=float, default=2.0)
    ap.add_argument("--prompts", type=int, default=1)
    ap.add_argument("--prompt-bytes", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=1)
    args = ap.parse_args()
    fault = args.fault

    import asyncssh
    install_fault(fault, args.at, args.delay)

    class Server(asyncssh.SSHServer):
        def connection_made(self, conn):
            self.conn = conn

        def begin_auth(self, username):
            if fault == "banner":
                self.conn.send_auth_banner("b" * args.at)
                print("sent banner", flush=True)
            return True

        def password_auth_supported(self):
            return fault != "kbdint"

        async def validate_password(self, username, password):
            if fault == "silentauth":
                print("stalled password", flush=True)
                await asyncio.get_running_loop().create_future()
            if fault == "newpassword":
                print("asked for a new password", flush=True)
                raise asyncssh.PasswordChangeRequired("Your password has expired.")
            return username == USER and password == PASSWORD

        def kbdint_auth_supported(self):
            return fault == "kbdint"

        def get_kbdint_challenge(self, username, lang, submethods):
            self.rounds = 0
            return self.next_round()

        def next_round(self):
            self.rounds += 1
            print(f"asked {args.prompts} questions", flush=True)
            question = "Q" * max(0, args.prompt_bytes - 2) + ": "
            return "", "", "", [(question, False)] * args.prompts

        def validate_kbdint_response(self, username, responses):
            if not (username == USER and len(responses) == args.prompts
                    and all(r == PASSWORD for r in responses)):
                return False
            return self.next_round() if self.rounds < args.rounds else True

    class SFTP(asyncssh.SFTPServer):
        def __init__(self, chan):
            super().__init__(chan, chroot=args.root)

        def listdir(self, path):
            names = super().listdir(path)
            base = path.rstrip(b"/").rsplit(b"/", 1)[-1]
            if args.fault == "hostilenames" and base.startswith(b"victim-"):
                name, folder = HOSTILE[int(base[len(b"victim-"):])]
                kind = stat.S_IFDIR if folder else stat.S_IFREG
                names.append(asyncssh.SFTPName(
                    name, attrs=asyncssh.SFTPAttrs(permissions=kind | 0o755, size=0, uid=0,
                                                   gid=0, atime=0, mtime=0)))
            return names

        def realpath(self, path):
            if args.fault == "realpathnul":
                return b"/ho\x00me"
            return super().realpath(path)

    async def start():
        await asyncssh.listen("127.0.0.1", args.port, server_host_keys=[args.host_key],
                              server_factory=Server, sftp_factory=SFTP)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    loop.run_until_complete(start())
    print("listening", flush=True)
    loop.run_forever()


class FaultSftpServer(SshServer):
    """The server above with one fault, files under `root`; log in with user and
    password, trusting fingerprint()."""

    def __init__(self, workdir, root, fault, at=131072, delay=2.0, prompts=1, prompt_bytes=10,
                 rounds=1):
        self.workdir = workdir
        self.root = root
        self.fault = fault
        self.user = USER
        self.password = PASSWORD
        self.port = free_port()
        self.host_key = keygen(os.path.join(workdir, f"host_fault_{fault}_{self.port}"))
        self._serve(
            [PYTHON, "-W", "ignore", os.path.abspath(__file__), "--port", str(self.port),
             "--host-key", self.host_key, "--root", root, "--fault", fault,
             "--at", str(at), "--delay", str(delay), "--prompts", str(prompts),
             "--prompt-bytes", str(prompt_bytes), "--rounds", str(rounds)],
            os.path.join(workdir, f"fault_{fault}_{self.port}.log"))

    def wait_stalled(self, count=1, timeout=30):
        """Waits until the server has held `count` requests unanswered."""
        self.wait_logged("stalled", count, timeout)

    def wait_logged(self, word, count=1, timeout=30):
        """Waits until the server has printed `word` `count` times."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(self.log.name) as f:
                if f.read().count(word) >= count:
                    return
            time.sleep(0.02)
        raise AssertionError(f"the server printed {word!r} fewer than {count} times"
                             f" within {timeout} s")

    def established(self):
        """How many TCP connections to the server's port are established now."""
        out = subprocess.run(["ss", "-Htn", "state", "established", f"( sport = :{self.port} )"],
                             capture_output=True, text=True, check=True).stdout
        return len([line for line in out.splitlines() if line.strip()])


if __name__ == "__main__":
    sys.exit(main())
