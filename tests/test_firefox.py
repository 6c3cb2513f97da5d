"""The helper in a real Firefox: headless firefox-esr, driven over Marionette with the
standard library only, loads a temporary add-on whose ID the helper was installed for
(into a temporary home, where Firefox looks for ~/.mozilla/native-messaging-hosts).
The add-on's background script talks to the helper over connectNative: hello, then an
FTP session on a local server with a listing and a download whose digest it computes.
Its results leave the browser through the helper too, as an upload to that server. A
second add-on, whose ID was not added, must not reach the helper; it tells the first
what it got."""

import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

from helperclient import helper_binary
from servers import pyftpd

HERE = os.path.dirname(os.path.abspath(__file__))
ADDONS = os.path.join(HERE, "firefox")
FIREFOX = "/usr/lib/firefox-esr/firefox-esr"
HOST = "com.tavik.quillmere_helper"
ADDON = "quillmere-test@example.org"
STRANGER = "quillmere-stranger@example.org"
FILE_BYTES = 2_000_000  # more than the 8 data events of the initial credit

pytestmark = pytest.mark.skipif(not os.path.exists(FIREFOX),
                                reason="firefox-esr is not installed (scripts/install-deps.sh)")

# The profile's preferences: Marionette on a port of its choosing (written to the
# profile's MarionetteActivePort), and nothing that reaches out to the network on its
# own. Every connection that slips through goes to a proxy on a closed loopback port.
PREFS = {
    "marionette.port": 0,
    "devtools.console.stdout.chrome": True,
    "devtools.console.stdout.content": True,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.page": 0,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.newtabpage.enabled": False,
    "browser.aboutwelcome.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.server": "data:,",
    "app.update.disabledForTesting": True,
    "app.normandy.enabled": False,
    "browser.region.network.url": "",
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.safebrowsing.blockedURIs.enabled": False,
    "browser.safebrowsing.provider.mozilla.updateURL": "",
    "browser.safebrowsing.provider.google4.updateURL": "",
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "extensions.blocklist.enabled": False,
    "extensions.systemAddon.update.enabled": False,
    "services.settings.server": "data:,#remote-settings-dummy/v1",
    "media.gmp-manager.updateEnabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
    "network.http.speculative-parallel-limit": 0,
    "network.trr.mode": 5,
    "network.dns.forceResolve": "127.0.0.1",
    "dom.push.connection.enabled": False,
    "geo.provider.network.url": "",
    "network.proxy.type": 1,
    "network.proxy.http": "127.0.0.1",
    "network.proxy.http_port": 9,
    "network.proxy.ssl": "127.0.0.1",
    "network.proxy.ssl_port": 9,
    "network.proxy.share_proxy_settings": True,
    "network.proxy.failover_direct": False,
    "network.proxy.allow_hijacking_localhost": True,
}


def user_js():
    return "".join(f"user_pref({json.dumps(k)}, {json.dumps(v)});\n" for k, v in PREFS.items())


class Marionette:
    """Firefox's remote protocol: frames of "LENGTH:JSON", commands
    [0, id, name, params], answers [1, id, error, result]."""

    def __init__(self, port, timeout):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""
        self.next_id = 0
        self.greeting = self._read()

    def _read(self):
        while b":" not in self.buffer:
            self._fill()
        length, _, self.buffer = self.buffer.partition(b":")
        length = int(length)
        while len(self.buffer) < length:
            self._fill()
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return json.loads(body)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("Marionette closed the connection")
        self.buffer += chunk

    def command(self, name, params=None):
        self.next_id += 1
        body = json.dumps([0, self.next_id, name, params or {}]).encode()
        self.sock.sendall(str(len(body)).encode() + b":" + body)
        while True:
            kind, msg_id, error, result = self._read()
            if kind == 1 and msg_id == self.next_id:
                if error:
                    raise RuntimeError(f"{name}: {error}")
                return result

    def close(self):
        self.sock.close()


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"{what} did not happen within {seconds} s")


def session_members(leader):
    """The pids of the session that `leader` started (Firefox and every process it ran)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == leader:  # the session id, after state, ppid and pgrp
            found.append(int(entry))
    return found


def processes_of(exe):
    """pid -> argument list of every running process of the executable `exe`."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") != exe:
                continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                found[int(entry)] = [a.decode() for a in f.read().split(b"\0")[:-1]]
        except OSError:
            continue
    return found


class Firefox:
    """A temporary home with the helper installed in it, and one headless Firefox with
    its own profile there; every process it started is killed by pid at the end."""

    def __init__(self, root):
        self.root = str(root)
        self.home = os.path.join(self.root, "home")
        self.profile = os.path.join(self.root, "profile")
        os.makedirs(self.home)
        os.makedirs(self.profile)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"):
            self.env.pop(name, None)
        self.env["HOME"] = self.home
        self.env["MOZ_HEADLESS"] = "1"
        self.proc = None
        self.marionette = None
        self.log = os.path.join(self.root, "firefox.log")

    def install(self, *args):
        r = subprocess.run([helper_binary(), "install", "--quiet", *args], env=self.env,
                           capture_output=True, text=True, timeout=60)
        assert (r.returncode, r.stderr) == (0, ""), r.stderr

    @property
    def helper(self):
        return os.path.join(self.home, ".local", "share", "Tavik", "QuillmereHelper",
                            "tavik-files-helper")

    @property
    def registration(self):
        return os.path.join(self.home, ".mozilla", "native-messaging-hosts", HOST + ".json")

    def start(self):
        with open(os.path.join(self.profile, "user.js"), "w") as f:
            f.write(user_js())
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(
                [FIREFOX, "--headless", "--marionette", "--no-remote", "--profile", self.profile],
                env=self.env, cwd=self.root, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                start_new_session=True)
        port_file = os.path.join(self.profile, "MarionetteActivePort")

        def port():
            if self.proc.poll() is not None:
                raise AssertionError(f"firefox ended with {self.proc.returncode}: {self.output()}")
            try:
                with open(port_file) as f:
                    return int(f.read().strip() or 0)
            except (OSError, ValueError):
                return 0
        self.marionette = Marionette(wait_for(port, 180, "Marionette's start"), timeout=120)
        self.marionette.command("WebDriver:NewSession", {"capabilities": {}})

    def install_addon(self, folder):
        return self.marionette.command("Addon:Install", {"path": folder, "temporary": True})["value"]

    def output(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")[-20000:]

    def stop(self):
        if self.proc is None:
            return
        try:
            if self.marionette is not None:
                self.marionette.command("Marionette:Quit", {"flags": ["eForceQuit"]})
                self.marionette.close()
            self.proc.wait(timeout=60)
        except (OSError, RuntimeError, subprocess.TimeoutExpired):
            pass
        finally:
            for pid in session_members(self.proc.pid) + list(processes_of(self.helper)):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if self.proc.poll() is None:
                self.proc.wait()


@pytest.fixture
def firefox(tmp_path):
    f = Firefox(tmp_path)
    try:
        yield f
    finally:
        f.stop()


def addon_copy(tmp_path, name, config=None):
    """The add-on of tests/firefox/NAME copied into a temporary folder, with its
    config.json."""
    folder = tmp_path / "addons" / name
    shutil.copytree(os.path.join(ADDONS, name), folder)
    if config is not None:
        (folder / "config.json").write_text(json.dumps(config))
    return str(folder)


def test_an_installed_helper_serves_its_firefox_addon_over_ftp(firefox, tmp_path):
    firefox.install("--extension-id", ADDON)
    root = tmp_path / "ftp"
    root.mkdir()
    content = os.urandom(FILE_BYTES)
    (root / "data.bin").write_bytes(content)
    (root / "notes.txt").write_text("hello\n")

    with pyftpd.launch(["--root", str(root)]) as ftp:
        firefox.start()
        addon = addon_copy(tmp_path, "addon", {"port": ftp.port, "file": "/data.bin",
                                               "stranger": STRANGER})
        assert firefox.install_addon(addon) == ADDON
        assert firefox.install_addon(addon_copy(tmp_path, "stranger")) == STRANGER
        result = root / "result.json"
        try:
            wait_for(result.exists, 240, "the add-on's upload of its results")
        except AssertionError as e:
            raise AssertionError(f"{e}; Firefox said:\n{firefox.output()}") from None
        # Firefox started the helper with its manifest's path and the add-on's ID.
        started = list(processes_of(firefox.helper).values())
        results = json.loads(result.read_text())

    assert started == [[firefox.helper, firefox.registration, ADDON]]
    assert sorted(os.listdir(root)) == ["data.bin", "notes.txt", "result.json"]

    hello = results["hello"]["reply"]
    assert hello == {"arch": "amd64", "id": hello["id"], "ok": True, "os": "linux", "protocol": 1,
                     "version": "1.0.0"}
    assert results["open"]["reply"]["ok"] is True, results["open"]

    listed = results["list"]
    names = {e["n"]: e for batch in listed["events"] for e in batch["entries"]}
    assert listed["reply"]["ok"] is True
    assert sorted(names) == ["data.bin", "notes.txt"]
    assert names["data.bin"]["s"] == FILE_BYTES and names["data.bin"]["d"] is False

    download = results["download"]
    assert download["reply"] == {"bytes": FILE_BYTES, "id": download["reply"]["id"], "ok": True}
    assert download["meta"]["size"] == FILE_BYTES
    assert download["chunks"] == -(-FILE_BYTES // 196_608)
    assert (download["size"], download["sha256"]) == (FILE_BYTES, hashlib.sha256(content).hexdigest())

    # Firefox tells a host that is not there from one that does not allow the add-on
    # only in its console; the add-on gets the same error for both.
    assert results["stranger"] == {"error": "No such native application " + HOST}
