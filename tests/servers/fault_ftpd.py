#!/usr/bin/python3
"""A small FTP server on 127.0.0.1 that misbehaves in one chosen way.

Plain FTP (no TLS), any user and password, passive mode by EPSV or PASV, one thread
per connection. Every folder lists the same entries and every path is the same file
of --size bytes (byte i is i % 251), unless the fault says otherwise. Run as a
program it prints "PORT <n>" once it listens and serves until it is killed:

    /usr/bin/python3 tests/servers/fault_ftpd.py --fault NAME [--size N] [--log FILE]

Faults:
  none          behaves (LIST gives three files; STOR takes the data and answers 226)
  wide-names    LIST gives 200 names of 7,900 bytes each, mostly "<" (six bytes each
                once escaped for the browser)
  endless-list  LIST sends lines without end, until the client goes away
  huge-replies  MKD and CWD are refused with replies of ~60 KiB of "<" over many lines,
                and PWD names a folder of 8,000 "<" (all within the client's limits)
  short-retr    SIZE says --size; RETR sends a tenth of it, closes the data connection
                and answers 226
  long-retr     SIZE says --size; RETR sends twice as much (a file that grew) and 226
  stor-no-read  STOR is accepted (150) and the data connection is never read
  stor-silent   STOR is never answered (its data connection is accepted)
  list-stall    LIST sends one line and then nothing more, without closing
  silent        logs in as usual, then never answers another command (NOOP included)
  no-greeting   accepts a connection and never says a word
  silent-user   greets, then never answers USER
  silent-tls    greets and accepts AUTH TLS (234), then never takes part in the TLS
                handshake
  silent-pwd    logs in, then never answers PWD
  one-login     the first connection behaves; every later one is never greeted
  hostile-names lists by MLSD: a folder named "victim-N" lists its own full path and
                ".." (as cdir and pdir), "good.txt", the folder "sub", and the name
                HOSTILE[N] (a folder or a file as HOSTILE says); "tidy" lists itself
                by its full path and by its name (as cdir) besides "good.txt" and
                "sub"; any other folder lists "." and "inner.txt"

--log FILE appends every command line received (PASS masked), so a test can wait
until the server has seen a command.

Imported, `launch(fault, ...)` starts it as a subprocess and returns a `Server` with
`port`, `pid`, `commands()` and `stop()`; the process is killed by pid.
"""

import argparse
import itertools
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.abspath(__file__)
sys.path.insert(0, os.path.dirname(HERE))

from startup import read_port  # noqa: E402
FAULTS = ("none", "wide-names", "endless-list", "huge-replies", "short-retr", "long-retr",
          "stor-no-read", "stor-silent", "list-stall", "silent", "no-greeting", "silent-user",
          "silent-tls", "silent-pwd", "one-login", "hostile-names")
# What a "silent" server still answers: the login and the questions that follow it.
LOGIN_VERBS = ("USER", "PASS", "FEAT", "TYPE", "OPTS", "PWD")

# Names a server could list to steer a recursive removal out of its folder, and
# whether each is marked as a folder: (name, folder).
HOSTILE = [
    ("../outside", True),
    ("../outside", False),
    ("/outside", True),
    ("sub/../../outside", True),
    ("..\\outside", True),
    ("..\x00", False),
    ("", False),
]


def file_bytes(n):
    pattern = bytes(i % 251 for i in range(251))
    return (pattern * (n // 251 + 1))[:n]


def list_line(name, size=1):
    return ("-rw-r--r-- 1 user group %d Jan 01 2020 %s\r\n" % (size, name)).encode()


def huge_reply(code, fill="<"):
    """A multi-line reply of about 60 KiB: 240 lines of 250 bytes."""
    body = "".join("%d-%s\r\n" % (code, fill * 250) for _ in range(240))
    return body + "%d %s\r\n" % (code, fill * 250)


class Session(threading.Thread):
    def __init__(self, sock, opts, number):
        super().__init__(daemon=True)
        self.sock = sock
        self.opts = opts
        self.number = number  # of the connection, from 0
        self.rfile = sock.makefile("rb")
        self.pasv = None  # the listening socket of the next data connection

    def reply(self, text):
        if not text.endswith("\r\n"):
            text += "\r\n"
        self.sock.sendall(text.encode())

    def log(self, line):
        if self.opts.log:
            if line.upper().startswith("PASS "):
                line = "PASS ****"
            with open(self.opts.log, "a", encoding="utf-8") as f:
                f.write(line + "\n")

    def accept_data(self):
        if self.pasv is None:
            self.reply("425 Use EPSV or PASV first.")
            return None
        self.pasv.settimeout(20)
        try:
            data, _ = self.pasv.accept()
        except OSError:
            self.reply("425 No data connection.")
            return None
        finally:
            self.pasv.close()
            self.pasv = None
        return data

    def open_passive(self):
        if self.pasv is not None:
            self.pasv.close()
        self.pasv = socket.socket()
        self.pasv.bind(("127.0.0.1", 0))
        self.pasv.listen(1)
        return self.pasv.getsockname()[1]

    def run(self):
        try:
            fault = self.opts.fault
            if fault == "no-greeting" or (fault == "one-login" and self.number > 0):
                self.log("(not greeted)")
                self.stall()
                return
            self.reply("220 fault_ftpd ready (%s)." % self.opts.fault)
            for raw in self.rfile:
                line = raw.decode("utf-8", "replace").rstrip("\r\n")
                self.log(line)
                verb, _, arg = line.partition(" ")
                if not self.command(verb.upper(), arg):
                    break
        except OSError:
            pass
        finally:
            try:
                self.sock.close()
            except OSError:
                pass

    def command(self, verb, arg):
        fault = self.opts.fault
        if (fault, verb) in (("silent-user", "USER"), ("silent-pwd", "PWD")):
            self.stall()
            return False
        if fault == "silent-tls" and verb == "AUTH":
            self.reply("234 Go ahead.")
            self.stall()
            return False
        if fault == "silent" and verb not in LOGIN_VERBS:
            pass
        elif verb == "USER":
            self.reply("331 Password please.")
        elif verb == "PASS":
            self.reply("230 Logged in.")
        elif verb == "FEAT" and fault == "hostile-names":
            self.reply("211-Features:\r\n SIZE\r\n EPSV\r\n MLST type*;size*;\r\n211 End")
        elif verb == "FEAT":
            self.reply("211-Features:\r\n SIZE\r\n EPSV\r\n211 End")
        elif verb in ("TYPE", "NOOP", "OPTS"):
            self.reply("200 OK.")
        elif verb == "PWD":
            if fault == "huge-replies":
                self.reply('257 "/%s" is the folder.' % ("<" * 8000))
            else:
                self.reply('257 "/" is the folder.')
        elif verb == "EPSV":
            self.reply("229 Entering Extended Passive Mode (|||%d|)" % self.open_passive())
        elif verb == "PASV":
            port = self.open_passive()
            self.reply("227 Entering Passive Mode (127,0,0,1,%d,%d)." % (port >> 8, port & 255))
        elif verb == "SIZE":
            self.reply("213 %d" % self.opts.size)
        elif verb in ("MKD", "CWD") and fault == "huge-replies":
            self.reply(huge_reply(550))
        elif verb == "MKD":
            self.reply('257 "%s" created.' % arg)
        elif verb in ("CWD", "DELE", "RMD"):
            self.reply("250 OK.")
        elif verb == "REST":
            self.reply("350 Restarting.")
        elif verb == "MLSD" and fault == "hostile-names":
            self.machine_listing(arg)
        elif verb in ("LIST", "MLSD", "NLST"):
            self.listing()
        elif verb == "RETR":
            self.retrieve()
        elif verb == "STOR":
            self.store()
        elif verb == "QUIT":
            self.reply("221 Bye.")
            return False
        else:
            self.reply("502 Not implemented.")
        return True

    def listing(self):
        data = self.accept_data()
        if data is None:
            return
        self.reply("150 Here it comes.")
        fault = self.opts.fault
        try:
            if fault == "endless-list":
                # A block of lines sent over and over: names differ within a block,
                # which is all a client can check without keeping them all.
                block = b"".join(list_line("endless-%07d" % i) for i in range(10000))
                while True:
                    data.sendall(block)
            elif fault == "wide-names":
                for i in range(200):
                    data.sendall(list_line("%03d" % i + "<" * 7897))
            elif fault == "list-stall":
                data.sendall(list_line("a.txt"))
                self.hold(data)
                return
            else:
                for name in ("a.txt", "b.txt", "c.txt"):
                    data.sendall(list_line(name))
        except OSError:
            data.close()
            self.reply("426 Connection closed; transfer aborted.")
            return
        data.close()
        self.reply("226 Done.")

    def machine_listing(self, path):
        data = self.accept_data()
        if data is None:
            return
        self.reply("150 Here it comes.")
        base = path.rstrip("/").rsplit("/", 1)[-1]
        if base.startswith("victim-") or base == "tidy":
            lines = ["type=cdir;modify=20200101000000; " + path, "type=pdir; ..",
                     "type=file;size=1; good.txt", "type=dir; sub"]
            if base == "tidy":
                lines.append("type=cdir; tidy")
            else:
                name, folder = HOSTILE[int(base[len("victim-"):])]
                lines.append("type=%s; %s" % ("dir" if folder else "file", name))
        else:
            lines = ["type=cdir; .", "type=file;size=1; inner.txt"]
        data.sendall("".join(line + "\r\n" for line in lines).encode())
        data.close()
        self.reply("226 Done.")

    def retrieve(self):
        data = self.accept_data()
        if data is None:
            return
        self.reply("150 Here it comes.")
        size = self.opts.size
        if self.opts.fault == "short-retr":
            size //= 10
        elif self.opts.fault == "long-retr":
            size *= 2
        try:
            data.sendall(file_bytes(size))
        except OSError:
            pass
        data.close()
        self.reply("226 Done.")

    def store(self):
        fault = self.opts.fault
        data = self.accept_data()
        if data is None:
            return
        if fault == "stor-silent":
            # Neither a reply nor a read: the upload can only end by a deadline or by
            # the client going away.
            self.hold(data)
            return
        self.reply("150 Go ahead.")
        if fault == "stor-no-read":
            self.hold(data)
            return
        while data.recv(1 << 16):
            pass
        data.close()
        self.reply("226 Stored.")

    def hold(self, data):
        """Keeps the data connection open and unread until the client closes the
        control connection."""
        self.stall()
        data.close()

    def stall(self):
        """Answers nothing more: reads and drops what comes until the client closes
        the control connection."""
        try:
            while self.sock.recv(4096):
                pass
        except OSError:
            pass


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--fault", choices=FAULTS, default="none")
    p.add_argument("--size", type=int, default=1000)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--log")
    opts = p.parse_args(argv)
    signal.signal(signal.SIGTERM, lambda *a: os._exit(0))
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", opts.port))
    lsock.listen(16)
    print("PORT %d" % lsock.getsockname()[1], flush=True)
    for number in itertools.count():
        sock, _ = lsock.accept()
        Session(sock, opts, number).start()


class Server:
    """A running fault_ftpd.py; stop() (or leaving the with block) kills it by pid."""

    def __init__(self, proc, port, log, fault):
        self.proc = proc
        self.pid = proc.pid
        self.port = port
        self.log = log
        self.fault = fault

    def open_args(self):
        return dict(kind="ftp", host="127.0.0.1", port=self.port, tls="none",
                    user="user", password="pass")

    def commands(self):
        try:
            with open(self.log, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_for(self, verb, timeout=30):
        """Waits until a command line beginning with `verb` has arrived."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(c.startswith(verb) for c in self.commands()):
                return True
            time.sleep(0.02)
        return False

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
        self.proc.wait()
        try:
            os.unlink(self.log)
        except FileNotFoundError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def launch(fault, size=1000):
    """Starts the server with `fault` and waits for its port."""
    fd, log = tempfile.mkstemp(prefix="fault_ftpd-", suffix=".log")
    os.close(fd)
    proc = subprocess.Popen(["/usr/bin/python3", HERE, "--fault", fault, "--size", str(size),
                             "--log", log], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        port = read_port(proc, "fault_ftpd.py")
    except RuntimeError:
        proc.kill()
        proc.wait()
        raise
    return Server(proc, port, log, fault)


if __name__ == "__main__":
    main(sys.argv[1:])
