"""Fixtures of the Windows tests: the Windows build run under Wine in a prefix of
its own, a virtual display for message boxes, and the registry seen from outside."""

import os
import shutil
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from helperclient import wineserver_kept_up  # noqa: E402

HOST = "com.tavik.quillmere_helper"
KEYS = {
    "Google Chrome": r"HKCU\Software\Google\Chrome\NativeMessagingHosts" + "\\" + HOST,
    "Microsoft Edge": r"HKCU\Software\Microsoft\Edge\NativeMessagingHosts" + "\\" + HOST,
    "Brave": r"HKCU\Software\BraveSoftware\Brave-Browser\NativeMessagingHosts" + "\\" + HOST,
    "Chromium": r"HKCU\Software\Chromium\NativeMessagingHosts" + "\\" + HOST,
    "Firefox": r"HKCU\Software\Mozilla\NativeMessagingHosts" + "\\" + HOST,
}

UNINSTALL = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall" + "\\" + HOST


def build_dir():
    return os.environ.get("HELPER_WIN_BUILD_DIR",
                          os.path.join(os.path.dirname(__file__), "..", "..", "build", "mingw"))


class Wine:
    """Runs Windows programs in one Wine prefix and translates paths."""

    def __init__(self, prefix):
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
        self.prefix = prefix
        self.exe = os.path.abspath(os.path.join(build_dir(), "tavik-files-helper.exe"))
        self.probe = os.path.abspath(os.path.join(build_dir(), "msgbox_probe.exe"))
        self.no_console_run = os.path.abspath(os.path.join(build_dir(), "no_console_run.exe"))

    def run(self, *args, exe=None, display=None, **kw):
        env = dict(self.env)
        if display:
            env["DISPLAY"] = display
        kw.setdefault("capture_output", True)
        kw.setdefault("timeout", 120)
        return subprocess.run(["wine", exe or self.exe, *args], env=env, **kw)

    def start(self, *args, exe=None, display=None, **kw):
        env = dict(self.env)
        if display:
            env["DISPLAY"] = display
        return subprocess.Popen(["wine", exe or self.exe, *args], env=env, **kw)

    def command(self, *args):
        return subprocess.run(["wine", *args], env=self.env, capture_output=True, timeout=120)

    def reg_default(self, key):
        """The key's default value as `reg query /ve` shows it, or None without the key."""
        r = self.command("reg", "query", key, "/ve")
        if r.returncode != 0:
            return None
        for line in r.stdout.decode("utf-8", "replace").splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) == 3 and parts[1] in ("REG_SZ", "REG_EXPAND_SZ"):
                return parts[2]
        return ""

    def reg_values(self, key):
        """The values of a key as `reg query` shows them: name -> (type, text), or None
        without the key."""
        r = self.command("reg", "query", key)
        if r.returncode != 0:
            return None
        values = {}
        for line in r.stdout.decode("utf-8", "replace").splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) >= 2 and parts[1].startswith("REG_"):
                values[parts[0]] = (parts[1], parts[2] if len(parts) == 3 else "")
        return values

    def registry(self):
        """Every browser's key seen from outside: display name -> default value, or None
        where the key does not exist."""
        return {name: self.reg_default(key) for name, key in KEYS.items()}

    def unregister_all(self):
        for key in KEYS.values():
            self.command("reg", "delete", key, "/f")

    def windows_path(self, unix_path):
        return "Z:" + os.path.abspath(unix_path).replace("/", "\\")

    def unix_path(self, windows_path):
        r = subprocess.run(["winepath", "-u", windows_path], env=self.env, capture_output=True,
                           text=True, timeout=60)
        return r.stdout.strip()


@pytest.fixture(scope="session")
def wine(tmp_path_factory, display):
    if shutil.which("wine") is None:
        pytest.skip("wine is not installed")
    prefix = os.environ.get("WINEPREFIX") or str(tmp_path_factory.mktemp("wineprefix"))
    w = Wine(prefix)
    # Every program of the session shares one Wine desktop, made by the first one that
    # shows anything: it must see the virtual display, or message boxes never appear.
    w.env["DISPLAY"] = display
    if not os.path.exists(w.exe):
        pytest.skip("the Windows build is missing: " + w.exe)
    # The first program of a prefix starts Wine's long-lived helpers (its desktop among
    # them), which would inherit and hold any pipe the test reads: start them with none.
    subprocess.run(["wine", "cmd", "/c", "exit"], env=w.env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    # One Wine program kept running for the whole session keeps the wineserver up, so
    # that each later start takes a fraction of a second instead of a fresh boot.
    try:
        with wineserver_kept_up(w.env):
            w.local_app_data = w.command("cmd", "/c", "echo",
                                         "%LOCALAPPDATA%").stdout.decode().strip()
            w.default_dir = w.local_app_data + r"\Tavik\QuillmereHelper"
            w.default_dir_unix = w.unix_path(w.default_dir)
            yield w
    finally:
        subprocess.run(["wineserver", "-k"], env=w.env, timeout=60)


@pytest.fixture(scope="session")
def display():
    """A virtual X display for message boxes; its number chosen by Xvfb."""
    if shutil.which("Xvfb") is None or shutil.which("xdotool") is None:
        pytest.skip("Xvfb and xdotool are needed for message boxes")
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp"], pass_fds=(write_fd,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_fd, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_fd)
    try:
        yield ":" + number.decode().strip()
    finally:
        proc.kill()
        proc.wait()


@pytest.fixture
def clean(wine):
    """No registration and no default install folder before and after a test."""
    def wipe():
        wine.unregister_all()
        wine.command("reg", "delete", UNINSTALL, "/f")
        tavik = os.path.dirname(wine.default_dir_unix)
        if os.path.isfile(tavik):
            os.remove(tavik)
        shutil.rmtree(tavik, ignore_errors=True)
    wipe()
    yield
    wipe()


def close_message_box(display):
    """Presses Return in the helper's message box, as a person would."""
    env = dict(os.environ, DISPLAY=display)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--name", "^Quillmere helper$"], env=env,
                               capture_output=True, text=True)
        ids = found.stdout.split()
        if not ids:
            return
        for wid in ids:
            subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=env, capture_output=True)
            subprocess.run(["xdotool", "key", "--window", wid, "Return"], env=env,
                           capture_output=True)
        time.sleep(0.5)
    raise AssertionError("the message box did not close")
