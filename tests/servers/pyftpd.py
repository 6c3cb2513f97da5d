#!/usr/bin/python3
"""A programmable pyftpdlib FTP server on 127.0.0.1 (or --address) for tests.

Run as a program, it listens on a free port (or --port), prints "PORT <n>" on
standard output once it accepts connections, and serves until it is killed:

    /usr/bin/python3 tests/servers/pyftpd.py --root DIR [options]

Options (all optional except --root):
  --address IP              the address to listen on (default 127.0.0.1; "::1" for IPv6)
  --user U --password P     a user with full rights in DIR (default: user "user",
                            password "pass"); --anonymous adds "anonymous" too
  --tls explicit|implicit   with --cert CERT.pem --key KEY.pem: FTPS. explicit: AUTH TLS
                            on the control connection; implicit: TLS from the first byte
  --no-mlst                 no MLST/MLSD (FEAT does not list MLST; listings use LIST)
  --no-epsv                 EPSV answered 502 (clients must fall back to PASV)
  --pret                    lists PRET in FEAT and answers "PRET <cmd>" with 200
  --pasv-address IP         the address written into PASV replies (a lie to test
                            that clients ignore it)
  --auth-tls-reply CODE     AUTH TLS answered with CODE (500, 502, 504, 534, 431...)
  --greeting LINE           the whole greeting line instead of "220 ...", then close
                            when LINE is not a 220
  --pwd-unquoted            PWD answered without double quotes
  --max-per-user N          the (N+1)th logged-in session of one user gets 421 to PASS
                            and is closed
  --silent-after-login      the login (USER, PASS, FEAT, TYPE, OPTS, PBSZ, PROT) and
                            PWD are answered, no other command after a login
  --no-rest                 REST answered 502
  --no-size                 SIZE unknown (500; FEAT does not list it)
  --stor-reply CODE         STOR answered with CODE at once (e.g. 553)
  --no-final-reply          no 226 after a RETR's data has gone
  --size-of-folders         SIZE of a folder answered "213 4096" as if it were a file
  --stray-after CMD         once per session, 0.1 s after answering the first CMD, an
                            unasked reply (--stray-reply, default "250 Nobody asked.")
                            and, with --log, a line "# stray reply sent"
  --log FILE                every command line received is appended to FILE
                            (PASS with its argument masked); with --tls also a line
                            "# data connection closed, TLS yes" (or "no") per data
                            connection

Imported, `launch(args)` starts the program as a subprocess and returns a `Server`
(context manager) with `port`, `pid` and `stop()`; the process is killed by pid.
"""

import argparse
import contextlib
import os
import signal
import subprocess
import sys

HERE = os.path.abspath(__file__)
sys.path.insert(0, os.path.dirname(HERE))

from startup import read_port  # noqa: E402

# What a client sends to log in (and to learn its home), still answered with
# --silent-after-login.
LOGIN_COMMANDS = {"USER", "PASS", "FEAT", "TYPE", "OPTS", "PBSZ", "PROT", "PWD"}


def build_handler(opts):
    """A handler class configured by the options (pyftpdlib imports stay local so that
    importing this module for launch() needs no pyftpdlib)."""
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import DTPHandler, FTPHandler

    base = FTPHandler
    dtp_base = DTPHandler
    if opts.tls:
        from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler
        base = TLS_FTPHandler
        dtp_base = TLS_DTPHandler

    sessions = {}  # user -> logged-in sessions, for --max-per-user

    class Dtp(dtp_base):
        if opts.tls:
            def readable(self):
                # pyftpdlib 1.5.7 closes a data connection that becomes readable
                # before its transfer command arrives, which is exactly what a TLS
                # ClientHello sent right after connecting looks like.
                if self._ssl_accepting or self._ssl_want_read:
                    return True
                return super().readable()

        def close(self):
            if opts.no_final_reply and getattr(self, "cmd", None) in ("RETR", "STOR"):
                self._resp = None
            if opts.log and opts.tls and not self._closed:
                # Lets a test see that a transfer (an empty one too) really ran
                # over TLS.
                state = "yes" if self._ssl_established else "no"
                with open(opts.log, "a", encoding="utf-8") as f:
                    f.write("# data connection closed, TLS %s\n" % state)
            super().close()

    class Handler(base):
        dtp_handler = Dtp
        auth_failed_timeout = 0.05
        proto_cmds = base.proto_cmds.copy()
        if opts.no_mlst:
            proto_cmds.pop("MLST", None)
            proto_cmds.pop("MLSD", None)
        if opts.no_size:
            proto_cmds.pop("SIZE", None)
        if opts.pret:
            proto_cmds["PRET"] = dict(perm=None, auth=True, arg=True,
                                      help="Syntax: PRET <SP> command.")
        if opts.pasv_address:
            masquerade_address = opts.pasv_address
        if opts.tls:
            certfile = opts.cert
            keyfile = opts.key

        _counted = False

        def handle(self):
            if opts.greeting:
                self.respond(opts.greeting)
                if not opts.greeting.startswith("220"):
                    self.close_when_done()
                return
            if opts.tls == "implicit":
                # The banner goes out once TLS is up; data connections are
                # protected from the start, as with PBSZ 0 and PROT P.
                self.secure_connection(self.ssl_context)
                return
            super().handle()

        def handle_ssl_established(self):
            if opts.tls == "implicit":
                self._pbsz = True
                self._prot = True
                base.handle(self)

        def pre_process_command(self, line, cmd, arg):
            if opts.log:
                shown = "PASS ******" if cmd == "PASS" else line
                with open(opts.log, "a", encoding="utf-8") as f:
                    f.write(shown + "\n")
            if (opts.silent_after_login and self.authenticated
                    and cmd not in LOGIN_COMMANDS):
                return
            super().pre_process_command(line, cmd, arg)

        def ftp_FEAT(self, line):
            if opts.pret and "PRET" not in self._extra_feats:
                self._extra_feats = self._extra_feats + ["PRET"]
            super().ftp_FEAT(line)

        def ftp_PRET(self, line):
            self.respond("200 Ready for " + line + ".")

        def ftp_EPSV(self, line):
            if opts.no_epsv:
                self.respond("502 EPSV not implemented.")
                return
            super().ftp_EPSV(line)

        def ftp_AUTH(self, line):
            if opts.auth_tls_reply == 234:
                # Accepts, then goes on in plain text once the client has started its
                # handshake.
                self.respond("234 AUTH %s accepted." % line)
                self.ioloop.call_later(0.2, lambda: self.connected and self.respond("500 No TLS here."))
                return
            if opts.auth_tls_reply:
                self.respond("%d AUTH %s refused." % (opts.auth_tls_reply, line))
                return
            if not opts.tls:
                self.respond("500 Command \"AUTH\" not understood.")
                return
            super().ftp_AUTH(line)

        def ftp_PASS(self, line):
            user = self.username
            if opts.max_per_user and sessions.get(user, 0) >= opts.max_per_user:
                self.respond("421 Too many connections for this user.")
                self.close_when_done()
                return
            super().ftp_PASS(line)

        def on_login(self, username):
            sessions[username] = sessions.get(username, 0) + 1
            self._counted = True

        def close(self):
            if self._counted:
                self._counted = False
                sessions[self.username] -= 1
            super().close()

        _strayed = False

        def process_command(self, cmd, *args, **kwargs):
            super().process_command(cmd, *args, **kwargs)
            if opts.stray_after == cmd and not self._strayed:
                self._strayed = True
                self.ioloop.call_later(0.1, self._send_stray)

        def _send_stray(self):
            if not self.connected:
                return
            self.respond(opts.stray_reply)
            if opts.log:
                with open(opts.log, "a", encoding="utf-8") as f:
                    f.write("# stray reply sent\n")

        def ftp_SIZE(self, path):
            if opts.size_of_folders and self.fs.isdir(path):
                self.respond("213 4096")
                return
            return super().ftp_SIZE(path)

        def ftp_PWD(self, line):
            if opts.pwd_unquoted:
                self.respond("257 %s is the current directory." % self.fs.cwd)
                return
            super().ftp_PWD(line)

        def ftp_REST(self, line):
            if opts.no_rest:
                self.respond("502 REST not implemented.")
                return
            super().ftp_REST(line)

        def ftp_STOR(self, file, mode="w"):
            if opts.stor_reply:
                self.respond("%d Not allowed to store here." % opts.stor_reply)
                return
            return super().ftp_STOR(file, mode)

    if not opts.tls:
        # Plain pyftpdlib does not know AUTH; a refusal is what --auth-tls-reply shapes.
        Handler.proto_cmds["AUTH"] = dict(perm=None, auth=False, arg=True,
                                          help="Syntax: AUTH <SP> TLS.")

    authorizer = DummyAuthorizer()
    authorizer.add_user(opts.user, opts.password, opts.root, perm="elradfmwMT")
    if opts.anonymous:
        authorizer.add_anonymous(opts.root, perm="elradfmwMT")
    Handler.authorizer = authorizer
    return Handler


def parse_args(argv):
    p = argparse.ArgumentParser(description="pyftpdlib test server on 127.0.0.1")
    p.add_argument("--root", required=True)
    p.add_argument("--address", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--user", default="user")
    p.add_argument("--password", default="pass")
    p.add_argument("--anonymous", action="store_true")
    p.add_argument("--tls", choices=["explicit", "implicit"])
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--no-mlst", action="store_true")
    p.add_argument("--no-epsv", action="store_true")
    p.add_argument("--pret", action="store_true")
    p.add_argument("--pasv-address")
    p.add_argument("--auth-tls-reply", type=int)
    p.add_argument("--greeting")
    p.add_argument("--pwd-unquoted", action="store_true")
    p.add_argument("--max-per-user", type=int, default=0)
    p.add_argument("--silent-after-login", action="store_true")
    p.add_argument("--no-rest", action="store_true")
    p.add_argument("--no-size", action="store_true")
    p.add_argument("--stor-reply", type=int)
    p.add_argument("--no-final-reply", action="store_true")
    p.add_argument("--size-of-folders", action="store_true")
    p.add_argument("--stray-after")
    p.add_argument("--stray-reply", default="250 Nobody asked.")
    p.add_argument("--log")
    opts = p.parse_args(argv)
    if opts.tls and not (opts.cert and opts.key):
        p.error("--tls needs --cert and --key")
    return opts


def main(argv=None):
    import logging
    from pyftpdlib.servers import FTPServer

    opts = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(level=logging.ERROR, stream=sys.stderr)
    server = FTPServer((opts.address, opts.port), build_handler(opts))
    print("PORT %d" % server.socket.getsockname()[1], flush=True)
    server.serve_forever(handle_exit=True)


class Server:
    """A running pyftpd.py process; stop() (or leaving the with block) kills it by pid."""

    def __init__(self, proc, port):
        self.proc = proc
        self.pid = proc.pid
        self.port = port

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
        self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def launch(args):
    """Starts the server with the command-line options `args` and waits for its port."""
    return launch_program(HERE, args)


def launch_program(program, args):
    """Starts a Python test server that prints "PORT <n>" once it listens (this one
    or another) and waits for that line."""
    proc = subprocess.Popen(["/usr/bin/python3", program] + list(args),
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    with contextlib.ExitStack() as guard:
        guard.callback(lambda: proc.poll() is None and os.kill(proc.pid, signal.SIGKILL))
        port = read_port(proc, os.path.basename(program))
        guard.pop_all()
    return Server(proc, port)


if __name__ == "__main__":
    main()
