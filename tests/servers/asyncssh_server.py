"""An asyncssh SFTP server for the tests; see sshd.py for the modes."""

import argparse
import asyncio
import os
import sys

import asyncssh


def misbehave(mode):
    """emptydata: every read is answered with an empty DATA packet. endlessdir: every
    directory read is answered with a NAME packet of no entries, and never with EOF.
    unlistedrename: the POSIX rename extension works but is not listed. noposixrename:
    the extension is unknown."""
    server = asyncssh.sftp.SFTPServerHandler
    handlers = server._packet_handlers

    async def empty_read(self, packet):
        return b"", False

    async def empty_names(self, packet):
        return [], False

    if mode == "emptydata":
        handlers[asyncssh.sftp.FXP_READ] = empty_read
    elif mode == "endlessdir":
        handlers[asyncssh.sftp.FXP_READDIR] = empty_names
    elif mode in ("unlistedrename", "noposixrename"):
        server._extensions = [e for e in server._extensions
                              if e[0] != b"posix-rename@openssh.com"]
        if mode == "noposixrename":
            del handlers[b"posix-rename@openssh.com"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--host-key", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--mode", default="password")
    ap.add_argument("--user", default="alice")
    ap.add_argument("--password", default="secret")
    ap.add_argument("--drop-after", type=float, default=1.0)
    args = ap.parse_args()
    mode = args.mode
    misbehave(mode)

    class Server(asyncssh.SSHServer):
        def connection_made(self, conn):
            self.conn = conn

        def begin_auth(self, username):
            return True

        def password_auth_supported(self):
            return mode != "kbdint"

        def validate_password(self, username, password):
            return username == args.user and password == args.password

        def kbdint_auth_supported(self):
            return mode == "kbdint"

        def get_kbdint_challenge(self, username, lang, submethods):
            return ("", "", "", [("Password: ", False), ("Second factor: ", False)])

        def validate_kbdint_response(self, username, responses):
            return (username == args.user and len(responses) == 2
                    and all(r == args.password for r in responses))

        def auth_completed(self):
            if mode == "dropidle":
                asyncio.get_event_loop().call_later(args.drop_after, self.conn.abort)

    class SFTP(asyncssh.SFTPServer):
        def __init__(self, chan):
            super().__init__(chan, chroot=args.root)

        def realpath(self, path):
            if mode == "norealpath":
                raise asyncssh.SFTPError(asyncssh.FX_FAILURE, "realpath is not offered")
            return super().realpath(path)

    class RefusingSession(asyncssh.SSHServerSession):
        def subsystem_requested(self, subsystem):
            return False

    async def start():
        kwargs = dict(server_host_keys=[args.host_key], server_factory=Server)
        if mode == "nosftp":
            kwargs["session_factory"] = RefusingSession
        else:
            kwargs["sftp_factory"] = SFTP
        if mode == "stall":
            # Accepts TCP and then says nothing: a handshake that never ends.
            held = []
            await asyncio.start_server(lambda r, w: held.append(w), "127.0.0.1", args.port)
        else:
            await asyncssh.listen("127.0.0.1", args.port, **kwargs)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    loop.run_until_complete(start())
    print("listening", flush=True)
    loop.run_forever()


if __name__ == "__main__":
    sys.exit(main())
