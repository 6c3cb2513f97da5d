"""The helper in a real browser: headless Chromium loads an unpacked test extension
with a fixed address, the helper is installed for that address into a temporary home,
and the extension's service worker talks to it with sendNativeMessage and
connectNative: hello, then an FTP session on a local server with a listing and a
download whose digest the extension computes. An extension whose address was not
added is refused by the browser."""

import hashlib
import json
import os
import shutil
import signal
import subprocess

import pytest

from helperclient import helper_binary
from servers import pyftpd

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSER_DIR = os.path.join(HERE, "browser")
CHROMIUM = "/usr/lib/chromium/chromium"
# The addresses that follow from the fixed keys in the two test manifests.
EXTENSION = "pgimafgihlgmikhcpmdlfikpmipidefp"
STRANGER = "mdkkdfebgmkmcflmgcflmogbmcjakfbl"
FILE_BYTES = 2_000_000  # more than the 8 data events of the initial credit


def missing_tools():
    if shutil.which("node") is None:
        return "node is not installed"
    if not os.path.exists(CHROMIUM):
        return "chromium is not installed"
    if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
        return "playwright-core is not installed (npm ci in tests/browser)"
    return None


pytestmark = pytest.mark.skipif(missing_tools() is not None, reason=str(missing_tools()))


def address_of(extension_dir):
    """The address Chromium gives an unpacked extension with a "key": the first 32 hex
    digits of the SHA-256 of the DER public key, 0-f written as a-p."""
    import base64
    with open(os.path.join(extension_dir, "manifest.json")) as f:
        der = base64.b64decode(json.load(f)["key"])
    return "".join(chr(ord("a") + int(c, 16)) for c in hashlib.sha256(der).hexdigest()[:32])


def pids_matching(predicate):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if predicate(int(entry)):
                found.append(int(entry))
        except OSError:
            pass
    return found


def stop_leftovers(home):
    """Kills, by pid, every browser and helper process that belongs to this test's home."""
    def ours(pid):
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmdline = f.read()
        exe = os.readlink(f"/proc/{pid}/exe")
        return home.encode() in cmdline or exe.startswith(home)
    for pid in pids_matching(ours):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Browser:
    """A temporary home with the helper installed (or not), and runs of the driver."""

    def __init__(self, root):
        self.home = os.path.join(str(root), "home")
        os.makedirs(self.home)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        self.env.pop("DISPLAY", None)
        self.env["HOME"] = self.home

    def install(self, *args):
        r = subprocess.run([helper_binary(), "install", "--quiet", *args], env=self.env,
                           capture_output=True, text=True, timeout=60)
        assert (r.returncode, r.stderr) == (0, ""), r.stderr

    def run(self, steps):
        """Runs the steps in one browser session; returns their results."""
        proc = subprocess.Popen(
            ["node", os.path.join(BROWSER_DIR, "drive.mjs"), os.path.join(self.home, ".config", "chromium"),
             os.path.join(BROWSER_DIR, "extension"), os.path.join(BROWSER_DIR, "stranger")],
            cwd=BROWSER_DIR, env=dict(self.env, CHROMIUM=CHROMIUM), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = proc.communicate(json.dumps(steps).encode(), timeout=300)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            stop_leftovers(self.home)
        assert proc.returncode == 0, err.decode(errors="replace")
        return json.loads(out)


@pytest.fixture
def browser(tmp_path):
    return Browser(tmp_path)


def test_the_fixed_keys_give_the_addresses_the_test_uses():
    assert address_of(os.path.join(BROWSER_DIR, "extension")) == EXTENSION
    assert address_of(os.path.join(BROWSER_DIR, "stranger")) == STRANGER


def test_an_installed_helper_serves_its_extension_over_ftp(browser, tmp_path):
    browser.install("--extension-id", EXTENSION)
    root = tmp_path / "ftp"
    root.mkdir()
    content = os.urandom(FILE_BYTES)
    (root / "data.bin").write_bytes(content)
    (root / "notes.txt").write_text("hello\n")

    with pyftpd.launch(["--root", str(root)]) as ftp:
        session = {"session": "s1"}
        results = browser.run([
            {"extension": EXTENSION, "call": "sendOnce", "args": [{"id": 1, "op": "hello"}]},
            {"extension": EXTENSION, "call": "request", "args": [{"op": "hello"}]},
            {"extension": EXTENSION, "call": "request",
             "args": [dict(session, op="open", kind="ftp", tls="none", host="127.0.0.1", port=ftp.port,
                           user="user", password="pass")]},
            {"extension": EXTENSION, "call": "request", "args": [dict(session, op="list", path="/")]},
            {"extension": EXTENSION, "call": "download", "args": ["s1", "/data.bin", 0]},
            {"extension": EXTENSION, "call": "request", "args": [dict(session, op="close")]},
            {"extension": STRANGER, "call": "sendOnce", "args": [{"id": 1, "op": "hello"}]},
        ])

    once, hello, opened, listed, download, closed, stranger = results
    assert once["reply"] == {"arch": "amd64", "id": 1, "ok": True, "os": "linux", "protocol": 1,
                             "version": "1.0.0"}
    assert hello["reply"]["ok"] is True and hello["reply"]["version"] == "1.0.0"

    assert opened["reply"]["ok"] is True, opened
    names = {e["n"]: e for batch in listed["events"] for e in batch["entries"]}
    assert listed["reply"]["ok"] is True
    assert sorted(names) == ["data.bin", "notes.txt"]
    assert names["data.bin"]["s"] == FILE_BYTES and names["data.bin"]["d"] is False

    assert download["reply"] == {"bytes": FILE_BYTES, "id": download["reply"]["id"], "ok": True}
    assert download["meta"]["size"] == FILE_BYTES
    assert download["chunks"] == -(-FILE_BYTES // 196_608)
    assert (download["size"], download["sha256"]) == (FILE_BYTES, hashlib.sha256(content).hexdigest())
    assert closed["reply"]["ok"] is True

    assert stranger == {"error": "Access to the specified native messaging host is forbidden."}


def test_without_the_setup_the_browser_finds_no_helper(browser):
    results = browser.run([
        {"extension": EXTENSION, "call": "sendOnce", "args": [{"id": 1, "op": "hello"}]},
    ])
    assert results == [{"error": "Specified native messaging host not found."}]
