"""The Windows build under Wine: registry keys checked from outside with `reg query`,
the install folder on disk, running copies moved aside, message boxes read from a
virtual display, and host mode through pipes."""

import json
import os
import re
import shutil
import struct
import subprocess
import time

import pytest

from conftest import HOST, KEYS, UNINSTALL, close_message_box

MANIFEST = "com.tavik.quillmere_helper.json"
FIREFOX_MANIFEST = "com.tavik.quillmere_helper.firefox.json"
RECORD = "created-by-setup.txt"
EXE = "tavik-files-helper.exe"
STORE = "lkdnahcpbgmofjeilnkcbhdmpoagfejc"
EXTRA = "abcdefghijklmnopabcdefghijklmnop"
ADDON = "quillmere@tavik.com"
EXTRA_ADDON = "quillmere-test@example.org"
GO_BACK = 'Go back to Quillmere in Chrome or Firefox and press "Check again".'
ORIGIN = f"chrome-extension://{STORE}/"
NONE = dict.fromkeys(KEYS)


def registered(folder):
    """The registry after a setup into the Windows folder `folder`: the Chromium
    family's keys name one manifest, Firefox's the other."""
    keys = dict.fromkeys(KEYS, folder + "\\" + MANIFEST)
    keys["Firefox"] = folder + "\\" + FIREFOX_MANIFEST
    return keys


def read(path):
    with open(path, "rb") as f:
        return f.read()


def manifest_bytes(exe_windows_path, ids, member="allowed_origins", entry="chrome-extension://{}/"):
    path = exe_windows_path.replace("\\", "\\\\")
    lines = ["{", f'  "{member}": [']
    lines += [f'    "{entry.format(i)}"' + ("," if n + 1 < len(ids) else "") for n, i in enumerate(ids)]
    lines += ["  ],",
              '  "description": "Quillmere helper: FTP, FTPS and SFTP for the Quillmere extension",',
              '  "name": "com.tavik.quillmere_helper",',
              f'  "path": "{path}",',
              '  "type": "stdio"',
              "}"]
    return "\n".join(lines).encode()


def firefox_manifest_bytes(exe_windows_path, ids):
    return manifest_bytes(exe_windows_path, ids, "allowed_extensions", "{}")


def frame(obj):
    body = json.dumps(obj, separators=(",", ":")).encode()
    return struct.pack("<I", len(body)) + body


def read_frame(stream):
    header = stream.read(4)
    if len(header) < 4:
        return None
    (n,) = struct.unpack("<I", header)
    return stream.read(n)


def leftovers(folder):
    return sorted(n for n in os.listdir(folder) if re.fullmatch(re.escape(EXE) + r"\.old-\d+", n))


class Running:
    """An installed copy running in host mode; it stops when its input ends."""

    def __init__(self, wine, exe):
        self.proc = wine.start(ORIGIN, exe=exe, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        self.proc.stdin.write(frame({"id": 1, "op": "hello"}))
        self.proc.stdin.flush()
        reply = json.loads(read_frame(self.proc.stdout))
        assert reply["ok"] is True

    def stop(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=60) == 0
        self.proc.stdout.close()


# ---- console commands ----

@pytest.mark.parametrize("word", ["version", "-v", "--version"])
def test_version_with_stdout_redirected_to_a_file(wine, tmp_path, word):
    out = tmp_path / "version.txt"
    with open(out, "wb") as f:
        r = wine.run(word, stdout=f, capture_output=False, stderr=subprocess.PIPE)
    assert r.returncode == 0
    assert read(out) == b"1.0.0\n"


def test_option_errors_read_as_on_linux(wine, clean):
    r = wine.run("install", "--bogus")
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr.startswith(b"The options of install were not understood:\n"
                               b"flag provided but not defined: -bogus\nUsage of install:\n  -dir string\n")
    assert b"\r" not in r.stderr
    r = wine.run("install", "--extension-id", "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP")
    assert r.returncode == 1
    assert r.stderr == (b'Setup failed: "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP" is not an extension address '
                        b"(32 letters from a to p)\n")
    assert wine.registry() == NONE
    assert not os.path.exists(wine.default_dir_unix)


# ---- install, status, uninstall ----

def test_install_registers_every_browser_and_status_reports_it(wine, clean):
    r = wine.run("status")
    assert r.returncode == 0
    assert r.stdout.decode().splitlines() == [
        "Quillmere helper 1.0.0 (windows/amd64)",
        "This program: " + wine.windows_path(wine.exe),
        "Apps & features: not listed",
        "Registered for: nothing yet (open this program once, without arguments, to set it up)"]

    r = wine.run("install", "--extension-id", f"{EXTRA},{EXTRA_ADDON}")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == (
        f"The helper is installed in {wine.default_dir}\n"
        "Registered for: Google Chrome, Microsoft Edge, Brave, Chromium, Firefox\n"
        "Extensions that may use it:\n"
        f"  {STORE} (Chrome Web Store)\n"
        f"  {EXTRA} (added with --extension-id)\n"
        f"  {ADDON} (Firefox Add-ons)\n"
        f"  {EXTRA_ADDON} (added with --extension-id)\n"
        "\n" + GO_BACK + "\n")

    target = wine.default_dir + "\\" + EXE
    assert wine.registry() == registered(wine.default_dir)
    assert read(os.path.join(wine.default_dir_unix, MANIFEST)) == manifest_bytes(target, [STORE, EXTRA])
    assert read(os.path.join(wine.default_dir_unix, FIREFOX_MANIFEST)) == \
        firefox_manifest_bytes(target, [ADDON, EXTRA_ADDON])
    assert read(os.path.join(wine.default_dir_unix, EXE)) == read(wine.exe)
    assert sorted(os.listdir(wine.default_dir_unix)) == sorted([EXE, MANIFEST, FIREFOX_MANIFEST, RECORD])

    r = wine.run("status", "ignored", "words")
    assert r.returncode == 0
    assert r.stdout.decode().splitlines() == [
        "Quillmere helper 1.0.0 (windows/amd64)",
        "This program: " + wine.windows_path(wine.exe),
        f'Apps & features: listed (removed with "{target}" uninstall)',
        "Registered for:"] + [f"  {name} -> {path}" for name, path in registered(wine.default_dir).items()] + [
        f"Chrome starts: {target} (found)",
        "Extensions that may use it:",
        f"  {STORE} (Chrome Web Store)",
        f"  {EXTRA} (added with --extension-id)",
        f"Firefox starts: {target} (found)",
        "Extensions that may use it:",
        f"  {ADDON} (Firefox Add-ons)",
        f"  {EXTRA_ADDON} (added with --extension-id)"]

    r = wine.run("uninstall")
    assert (r.returncode, r.stdout) == (0, b"The helper is removed.\n")
    assert wine.registry() == NONE
    assert wine.reg_values(UNINSTALL) is None
    assert not os.path.exists(os.path.dirname(wine.default_dir_unix)), "the Tavik folder stays"
    assert wine.run("status").stdout.decode().splitlines()[-2:] == [
        "Apps & features: not listed",
        "Registered for: nothing yet (open this program once, without arguments, to set it up)"]


def test_uninstall_with_nothing_installed_succeeds(wine, clean):
    r = wine.run("uninstall", "--quiet")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert wine.registry() == NONE


def test_install_into_a_given_folder_with_no_copy(wine, clean, tmp_path):
    folder = tmp_path / "here"
    r = wine.run("install", "--no-copy", "--quiet", "--dir", wine.windows_path(folder))
    assert (r.returncode, r.stdout) == (0, b"")
    assert wine.registry() == registered(wine.windows_path(folder))
    assert sorted(os.listdir(folder)) == sorted([MANIFEST, FIREFOX_MANIFEST, RECORD])
    assert read(folder / MANIFEST) == manifest_bytes(wine.windows_path(wine.exe), [STORE])
    assert read(folder / FIREFOX_MANIFEST) == firefox_manifest_bytes(wine.windows_path(wine.exe), [ADDON])


def test_install_from_the_installed_copy_itself(wine, clean):
    assert wine.run("install").returncode == 0
    installed = os.path.join(wine.default_dir_unix, EXE)
    before = os.stat(installed)
    own_leftover = os.path.join(wine.default_dir_unix, EXE + ".old-1765000000000000000")
    foreign = os.path.join(wine.default_dir_unix, "notes.old-1")
    for p in (own_leftover, foreign):
        with open(p, "w") as f:
            f.write("x")
    r = wine.run("install", "--extension-id", EXTRA, exe=installed)
    assert r.returncode == 0, r.stderr
    after = os.stat(installed)
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert sorted(os.listdir(wine.default_dir_unix)) == \
        sorted([EXE, MANIFEST, FIREFOX_MANIFEST, RECORD, "notes.old-1"])
    assert read(os.path.join(wine.default_dir_unix, MANIFEST)) == \
        manifest_bytes(wine.default_dir + "\\" + EXE, [STORE, EXTRA])


def test_install_while_the_installed_copy_runs_moves_it_aside(wine, clean, tmp_path):
    # The first install comes from a copy that differs by trailing bytes, so the two
    # generations can be told apart on disk.
    older = tmp_path / "older.exe"
    older.write_bytes(read(wine.exe) + b"\0" * 64)
    assert wine.run("install", exe=str(older)).returncode == 0
    installed = os.path.join(wine.default_dir_unix, EXE)
    assert read(installed) == read(older)

    running = Running(wine, installed)
    try:
        r = wine.run("install")
        assert r.returncode == 0, r.stderr
        assert read(installed) == read(wine.exe)
        aside = leftovers(wine.default_dir_unix)
        assert len(aside) == 1
        assert read(os.path.join(wine.default_dir_unix, aside[0])) == read(older)
        assert not os.path.exists(installed + ".new")
    finally:
        running.stop()

    assert wine.run("install").returncode == 0
    assert leftovers(wine.default_dir_unix) == []
    assert sorted(os.listdir(wine.default_dir_unix)) == sorted([EXE, MANIFEST, FIREFOX_MANIFEST, RECORD])


def test_uninstall_from_the_installed_copy_leaves_it_aside(wine, clean):
    assert wine.run("install").returncode == 0
    installed = os.path.join(wine.default_dir_unix, EXE)
    r = wine.run("uninstall", exe=installed)
    assert (r.returncode, r.stdout) == (0, b"The helper is removed.\n")
    assert wine.registry() == NONE
    assert len(leftovers(wine.default_dir_unix)) == 1
    # The record of what the setup made stays with the copy, for the next uninstall.
    assert sorted(os.listdir(wine.default_dir_unix)) == sorted(leftovers(wine.default_dir_unix) + [RECORD])

    assert wine.run("uninstall").returncode == 0
    assert not os.path.exists(os.path.dirname(wine.default_dir_unix))


# ---- the entry in Apps & features ----

def test_install_lists_the_helper_in_apps_and_replaces_the_entry(wine, clean):
    stale = ("Stale", "REG_SZ", "from an earlier version")
    wine.command("reg", "add", UNINSTALL, "/v", stale[0], "/t", stale[1], "/d", stale[2], "/f")
    assert wine.run("install").returncode == 0
    exe = wine.default_dir + "\\" + EXE
    values = wine.reg_values(UNINSTALL)
    size = values.pop("EstimatedSize")
    assert values == {
        "DisplayName": ("REG_SZ", "Quillmere helper"),
        "DisplayVersion": ("REG_SZ", "1.0.0"),
        "Publisher": ("REG_SZ", "Tavik"),
        "InstallLocation": ("REG_SZ", wine.default_dir),
        "DisplayIcon": ("REG_SZ", exe),
        "UninstallString": ("REG_SZ", f'"{exe}" uninstall'),
        "QuietUninstallString": ("REG_SZ", f'"{exe}" uninstall --quiet'),
        "NoModify": ("REG_DWORD", "0x1"),
        "NoRepair": ("REG_DWORD", "0x1"),
    }
    files = [EXE, MANIFEST, FIREFOX_MANIFEST]
    kib = (sum(os.path.getsize(os.path.join(wine.default_dir_unix, f)) for f in files) + 1023) // 1024
    assert size == ("REG_DWORD", hex(kib))


def test_an_install_into_a_given_folder_names_it_in_the_uninstall_command(wine, clean, tmp_path):
    folder = wine.windows_path(tmp_path / "here") + "\\"
    assert wine.run("install", "--dir", folder).returncode == 0
    exe = wine.windows_path(tmp_path / "here" / EXE)
    values = wine.reg_values(UNINSTALL)
    # The trailing backslash doubled, so that it does not escape the closing quote.
    assert values["UninstallString"] == ("REG_SZ", f'"{exe}" uninstall --dir "{folder}\\"')
    assert wine.run("uninstall", "--dir", folder).returncode == 0
    assert not os.path.exists(tmp_path / "here")
    assert wine.reg_values(UNINSTALL) is None


def key_exists(wine, key):
    return wine.command("reg", "query", key).returncode == 0


# The keys above the browsers' keys and the program entry, outermost first.
HOLDERS = [r"HKCU\Software\Google", r"HKCU\Software\Google\Chrome",
           r"HKCU\Software\Google\Chrome\NativeMessagingHosts", r"HKCU\Software\Microsoft\Edge",
           r"HKCU\Software\Microsoft\Edge\NativeMessagingHosts", r"HKCU\Software\BraveSoftware",
           r"HKCU\Software\BraveSoftware\Brave-Browser",
           r"HKCU\Software\BraveSoftware\Brave-Browser\NativeMessagingHosts", r"HKCU\Software\Chromium",
           r"HKCU\Software\Chromium\NativeMessagingHosts", r"HKCU\Software\Mozilla",
           r"HKCU\Software\Mozilla\NativeMessagingHosts",
           r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall"]


def test_uninstall_removes_the_keys_and_folders_it_made_and_nothing_else(wine, clean):
    for key in reversed(HOLDERS[:-1]):
        wine.command("reg", "delete", key, "/f")
    # Before: Chromium's key is there and empty (someone else's), and another Tavik
    # program is installed.
    assert wine.command("reg", "add", r"HKCU\Software\Chromium", "/f").returncode == 0
    tavik = os.path.dirname(wine.default_dir_unix)
    os.makedirs(os.path.join(tavik, "Other"))
    before = {key: key_exists(wine, key) for key in HOLDERS}
    assert wine.run("install").returncode == 0
    assert all(key_exists(wine, key) for key in HOLDERS)
    # After the install, another host registers for Chrome below a key the install made.
    other = r"HKCU\Software\Google\Chrome\NativeMessagingHosts\org.example.other"
    assert wine.command("reg", "add", other, "/ve", "/d", r"C:\other.json", "/f").returncode == 0

    assert wine.run("uninstall").returncode == 0
    after = {key: key_exists(wine, key) for key in HOLDERS}
    kept = {key for key in HOLDERS if other.startswith(key + "\\")}
    assert after == {key: before[key] or key in kept for key in HOLDERS}
    assert wine.reg_default(other) == r"C:\other.json"
    assert os.listdir(tavik) == ["Other"]
    wine.command("reg", "delete", r"HKCU\Software\Google", "/f")


def test_an_uninstall_started_from_apps_runs_the_installed_copy(wine, clean):
    assert wine.run("install").returncode == 0
    # Wine's own list of installed programs runs the entry's command, as Settings does.
    r = wine.command("uninstaller", "--remove", HOST)
    assert b"The helper is removed." in r.stdout
    assert wine.registry() == NONE
    assert wine.reg_values(UNINSTALL) is None
    # The copy that ran stays, moved aside, with the record of the folders the setup
    # made; the next uninstall removes both and the folders.
    assert len(leftovers(wine.default_dir_unix)) == 1
    assert sorted(os.listdir(wine.default_dir_unix)) == sorted(leftovers(wine.default_dir_unix) + [RECORD])
    assert wine.run("uninstall").returncode == 0
    assert not os.path.exists(os.path.dirname(wine.default_dir_unix))


# ---- host mode ----

def test_host_mode_answers_hello_through_pipes_byte_exact(wine):
    p = wine.start(ORIGIN, "--parent-window=0", stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                   stderr=subprocess.PIPE)
    try:
        p.stdin.write(frame({"id": 7, "op": "hello"}))
        p.stdin.flush()
        body = read_frame(p.stdout)
        p.stdin.close()
        assert p.wait(timeout=60) == 0
        assert p.stdout.read() == b""
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    reply = json.loads(body)
    assert (reply["id"], reply["ok"], reply["os"], reply["arch"], reply["version"]) == \
        (7, True, "windows", "amd64", "1.0.0")
    # The same bytes as the Linux build would send: sorted members, no white space.
    assert body == json.dumps(reply, sort_keys=True, separators=(",", ":")).encode()
    linux = os.environ.get("HELPER_LINUX_BIN")
    if linux and os.path.exists(linux):
        q = subprocess.run([linux, ORIGIN], input=frame({"id": 7, "op": "hello"}), capture_output=True,
                           timeout=30)
        assert body == q.stdout[4:].replace(b'"linux"', b'"windows"')


@pytest.mark.parametrize("manifest", [r"C:\users\ann\AppData\Local\Tavik\QuillmereHelper\x.json",
                                      r"\\server\share\x.json"])
def test_firefoxs_two_arguments_select_host_mode(wine, manifest):
    p = wine.start(manifest, ADDON, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                   stderr=subprocess.PIPE)
    try:
        p.stdin.write(frame({"id": 7, "op": "hello"}))
        p.stdin.flush()
        reply = json.loads(read_frame(p.stdout))
        p.stdin.close()
        assert p.wait(timeout=60) == 0
        assert p.stdout.read() == b""
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert (reply["id"], reply["ok"], reply["os"]) == (7, True, "windows")


def test_a_relative_manifest_path_is_no_host_mode(wine):
    r = wine.run("x.json", ADDON, stdin=subprocess.DEVNULL)
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr.startswith(b"Quillmere helper\n")


def test_open_reaches_the_network_and_says_what_failed(wine):
    p = wine.start(ORIGIN, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        p.stdin.write(frame({"id": 3, "op": "open", "session": "s", "kind": "ftp", "host": "127.0.0.1",
                             "port": 1}))
        p.stdin.flush()
        reply = json.loads(read_frame(p.stdout))
        p.stdin.close()
        assert p.wait(timeout=60) == 0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert (reply["id"], reply["ok"]) == (3, False)
    assert reply["error"] == {"code": "generic", "message": "The server refused the connection. "
                                                            "Check the address and the port."}


# ---- message boxes ----

def probe(wine, display):
    r = wine.run(exe=wine.probe, display=display, timeout=120)
    assert r.returncode == 0, r.stdout
    box = json.loads(r.stdout)
    texts = [c["text"] for c in box["controls"] if c["class"] == "Static" and c["text"]]
    icons = [c["icon"] for c in box["controls"] if c["icon"]]
    buttons = [c["text"] for c in box["controls"] if c["class"] == "Button"]
    return box["title"], texts, icons, buttons


def setup_with_box(wine, display, *args, **kw):
    p = wine.start(*args, display=display, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    try:
        seen = probe(wine, display)
        close_message_box(display)
        code = p.wait(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return seen, code


def test_double_click_setup_shows_what_it_did(wine, clean, display):
    (title, texts, icons, buttons), code = setup_with_box(wine, display)
    assert code == 0
    assert (title, icons, buttons) == ("Quillmere helper", ["blue"], ["OK"])
    assert texts == ["The helper is installed.\n\n" + GO_BACK + "\n\nInstalled in: " + wine.default_dir]
    assert wine.registry() == registered(wine.default_dir)

    assert wine.run("install", "--extension-id", f"{EXTRA_ADDON},{EXTRA}").returncode == 0
    (title, texts, icons, _), code = setup_with_box(wine, display)
    assert code == 0
    assert texts == ["The helper is installed.\n\n" + GO_BACK + "\n\nInstalled in: " + wine.default_dir +
                     "\n\nIt also serves these copies of the extension (added earlier): " +
                     f"{EXTRA}, {EXTRA_ADDON}"]


def test_a_failed_setup_shows_an_error_box(wine, clean, display):
    tavik = os.path.dirname(wine.default_dir_unix)
    os.makedirs(os.path.dirname(tavik), exist_ok=True)
    with open(tavik, "w") as f:
        f.write("in the way")
    (title, texts, icons, buttons), code = setup_with_box(wine, display)
    assert code == 1
    assert (title, icons, buttons) == ("Quillmere helper", ["red"], ["OK"])
    assert len(texts) == 1
    assert texts[0].startswith(f"The setup did not work.\n\nthe folder {wine.default_dir} could not be made: ")
    assert wine.registry() == NONE


def test_an_uninstall_started_from_apps_without_a_console_ends_in_a_message_box(wine, clean, display):
    assert wine.run("install").returncode == 0
    # Settings runs the entry's command from a process with no console to lend.
    command = wine.reg_values(UNINSTALL)["UninstallString"][1]
    (title, texts, icons, buttons), code = setup_with_box(wine, display, command,
                                                          exe=wine.no_console_run)
    assert code == 0
    assert (title, texts, icons, buttons) == ("Quillmere helper", ["The helper is removed."],
                                              ["blue"], ["OK"])
    assert wine.registry() == NONE
    assert wine.reg_values(UNINSTALL) is None
