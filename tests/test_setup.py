"""The setup side on Linux, through the real binary with a temporary home: install,
uninstall, status and the option parser, checked on disk and in the browsers'
registration links (the Chromium family's below the configuration folder, Firefox's
below the home folder, each pointing at the manifest its browser reads)."""

import json
import os
import shutil
import subprocess

import pytest

from helperclient import helper_binary

HOST = "com.tavik.quillmere_helper"
MANIFEST = HOST + ".json"
FIREFOX_MANIFEST = HOST + ".firefox.json"
RECORD = "created-by-setup.txt"
EXE = "tavik-files-helper"
STORE = "lkdnahcpbgmofjeilnkcbhdmpoagfejc"
EXTRA_A = "abcdefghijklmnopabcdefghijklmnop"
EXTRA_B = "ponmlkjihgfedcbaponmlkjihgfedcba"
EXTRA_C = "aaaaaaaaaaaaaaaabbbbbbbbbbbbbbbb"
ADDON = "quillmere@tavik.com"
ADDON_A = "quillmere-test@example.org"
ADDON_B = "{0a1b2c3d-4e5f-6789-abcd-ef0123456789}"
BROWSER_DIRS = ["google-chrome", "microsoft-edge", "BraveSoftware/Brave-Browser", "chromium"]
BROWSER_NAMES = ["Google Chrome", "Microsoft Edge", "Brave", "Chromium", "Firefox"]
GO_BACK = 'Go back to Quillmere in Chrome or Firefox and press "Check again".'

INSTALL_USAGE = (
    "Usage of install:\n"
    "  -dir string\n"
    "    \tfolder to install into\n"
    "  -extension-id value\n"
    "    \taddress of an extra extension that may use the helper (a copy loaded from a folder)\n"
    "  -no-copy\n"
    "    \tregister this program where it is, without copying it\n"
    "  -quiet\n"
    "    \tprint nothing but errors\n"
    "  -reset-extensions\n"
    "    \tforget the extra addresses of an earlier setup\n"
)
UNINSTALL_USAGE = (
    "Usage of uninstall:\n"
    "  -dir string\n"
    "    \tfolder the helper was installed into\n"
    "  -quiet\n"
    "    \tprint nothing but errors\n"
)


class Home:
    """A temporary home folder with the default XDG locations, and the helper run
    inside it."""

    def __init__(self, root):
        self.root = str(root)
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env["HOME"] = self.home
        self.config = os.path.join(self.home, ".config")
        self.dir = os.path.join(self.home, ".local", "share", "Tavik", "QuillmereHelper")

    def run(self, *args, exe=None, cwd=None):
        return subprocess.run([exe or helper_binary(), *args], env=self.env, cwd=cwd or self.root,
                              capture_output=True, text=True, timeout=60)

    def link(self, browser_dir):
        return os.path.join(self.config, browser_dir, "NativeMessagingHosts", MANIFEST)

    @property
    def firefox_link(self):
        return os.path.join(self.home, ".mozilla", "native-messaging-hosts", MANIFEST)

    def links(self):
        """The target of each browser's registration link, None where there is none."""
        out = []
        for link in [self.link(d) for d in BROWSER_DIRS] + [self.firefox_link]:
            try:
                out.append(os.readlink(link))
            except OSError:
                out.append(None)
        return out

    def registered(self, folder=None):
        """The links of a setup into `folder` (default: the default folder)."""
        folder = folder or self.dir
        return [os.path.join(folder, MANIFEST)] * 4 + [os.path.join(folder, FIREFOX_MANIFEST)]

    @property
    def manifest(self):
        return os.path.join(self.dir, MANIFEST)

    @property
    def firefox_manifest(self):
        return os.path.join(self.dir, FIREFOX_MANIFEST)

    @property
    def exe(self):
        return os.path.join(self.dir, EXE)

    def origins(self, manifest=None):
        with open(manifest or self.manifest, encoding="utf-8") as f:
            return json.load(f)["allowed_origins"]

    def addons(self):
        with open(self.firefox_manifest, encoding="utf-8") as f:
            return json.load(f)["allowed_extensions"]

    def snapshot(self):
        """Every file, folder and link below the home folder with its content."""
        state = {}
        for top, dirs, files in os.walk(self.home):
            for name in dirs + files:
                p = os.path.join(top, name)
                if os.path.islink(p):
                    state[p] = ("link", os.readlink(p))
                elif os.path.isdir(p):
                    state[p] = ("dir",)
                else:
                    with open(p, "rb") as f:
                        state[p] = ("file", f.read())
        return state


@pytest.fixture
def home(tmp_path):
    return Home(tmp_path)


def origin(i):
    return f"chrome-extension://{i}/"


def manifest_bytes(path, ids, member="allowed_origins", entry=origin):
    lines = ["{", f'  "{member}": [']
    lines += [f'    "{entry(i)}"' + ("," if n + 1 < len(ids) else "") for n, i in enumerate(ids)]
    lines += ["  ],",
              '  "description": "Quillmere helper: FTP, FTPS and SFTP for the Quillmere extension",',
              f'  "name": "{HOST}",',
              f'  "path": "{path}",',
              '  "type": "stdio"',
              "}"]
    return "\n".join(lines).encode()


def firefox_manifest_bytes(path, ids):
    return manifest_bytes(path, ids, "allowed_extensions", lambda i: i)


def id_line(i):
    label = {STORE: "Chrome Web Store", ADDON: "Firefox Add-ons"}.get(i, "added with --extension-id")
    return f"  {i} ({label})"


def installed_text(folder, ids, addons=(ADDON,)):
    lines = [f"The helper is installed in {folder}",
             "Registered for: Google Chrome, Microsoft Edge, Brave, Chromium, Firefox",
             "Extensions that may use it:"]
    lines += [id_line(i) for i in [*ids, *addons]]
    return "\n".join(lines) + "\n\n" + GO_BACK + "\n"


def status_head():
    return ["Quillmere helper 1.0.0 (linux/amd64)", f"This program: {os.path.realpath(helper_binary())}"]


# ---- install ----

def test_install_copies_writes_the_manifest_and_links_every_browser(home):
    r = home.run("install")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == installed_text(home.dir, [STORE])
    with open(home.manifest, "rb") as f:
        assert f.read() == manifest_bytes(home.exe, [STORE])
    with open(home.firefox_manifest, "rb") as f:
        assert f.read() == firefox_manifest_bytes(home.exe, [ADDON])
    assert home.links() == home.registered()
    with open(home.exe, "rb") as a, open(helper_binary(), "rb") as b:
        assert a.read() == b.read()
    assert os.access(home.exe, os.X_OK)
    assert sorted(os.listdir(home.dir)) == sorted([EXE, MANIFEST, FIREFOX_MANIFEST, RECORD])


def test_xdg_folders_are_honoured_and_relative_ones_ignored(home):
    home.env["XDG_CONFIG_HOME"] = os.path.join(home.root, "cfg")
    home.env["XDG_DATA_HOME"] = os.path.join(home.root, "data")
    assert home.run("install").returncode == 0
    folder = os.path.join(home.root, "data", "Tavik", "QuillmereHelper")
    assert os.readlink(os.path.join(home.root, "cfg", "chromium", "NativeMessagingHosts", MANIFEST)) == \
        os.path.join(folder, MANIFEST)
    assert os.path.exists(os.path.join(folder, EXE))
    # Firefox looks below the home folder whatever the configuration folder is.
    assert os.readlink(home.firefox_link) == os.path.join(folder, FIREFOX_MANIFEST)

    relative = Home(os.path.join(home.root, "second"))
    relative.env["XDG_CONFIG_HOME"] = "cfg"
    relative.env["XDG_DATA_HOME"] = "data"
    assert relative.run("install").returncode == 0
    assert relative.links() == relative.registered()


def test_extension_ids_are_collected_across_uses_and_commas(home):
    r = home.run("install", "--extension-id", f"{EXTRA_A}, {EXTRA_B}", f"-extension-id={EXTRA_C}")
    assert r.returncode == 0, r.stderr
    assert r.stdout == installed_text(home.dir, [STORE, EXTRA_A, EXTRA_B, EXTRA_C])
    assert home.origins() == [origin(i) for i in [STORE, EXTRA_A, EXTRA_B, EXTRA_C]]


def test_each_form_of_id_goes_to_the_manifest_of_its_browsers(home):
    r = home.run("install", "--extension-id", f"{ADDON_A},{EXTRA_A}", "--extension-id", ADDON_B)
    assert r.returncode == 0, r.stderr
    assert r.stdout == installed_text(home.dir, [STORE, EXTRA_A], [ADDON, ADDON_A, ADDON_B])
    assert home.origins() == [origin(STORE), origin(EXTRA_A)]
    with open(home.firefox_manifest, "rb") as f:
        assert f.read() == firefox_manifest_bytes(home.exe, [ADDON, ADDON_A, ADDON_B])


def test_extension_id_of_only_commas_and_blanks_adds_nothing(home):
    r = home.run("install", "--extension-id", " , ,, ")
    assert r.returncode == 0, r.stderr
    assert home.origins() == [origin(STORE)]


def test_second_install_keeps_earlier_addresses_unless_reset(home):
    assert home.run("install", "--extension-id", f"{EXTRA_A},{EXTRA_B}").returncode == 0
    r = home.run("install", "--extension-id", f"{EXTRA_C},{EXTRA_A}")
    assert r.returncode == 0, r.stderr
    assert home.origins() == [origin(i) for i in [STORE, EXTRA_A, EXTRA_B, EXTRA_C]]
    assert "  " + EXTRA_B + " (added with --extension-id)\n" in r.stdout

    r = home.run("install", "--reset-extensions", "--extension-id", EXTRA_C)
    assert r.returncode == 0, r.stderr
    assert home.origins() == [origin(STORE), origin(EXTRA_C)]
    assert home.run("install", "--reset-extensions").returncode == 0
    assert home.origins() == [origin(STORE)]


def test_second_install_keeps_earlier_addon_ids_unless_reset(home):
    assert home.run("install", "--extension-id", f"{ADDON_A},{EXTRA_A}").returncode == 0
    r = home.run("install", "--extension-id", f"{ADDON_B},{ADDON_A}")
    assert r.returncode == 0, r.stderr
    assert home.addons() == [ADDON, ADDON_A, ADDON_B]
    assert home.origins() == [origin(STORE), origin(EXTRA_A)]
    assert f"  {ADDON_A} (added with --extension-id)\n" in r.stdout

    assert home.run("install", "--reset-extensions", "--extension-id", ADDON_B).returncode == 0
    assert home.addons() == [ADDON, ADDON_B]
    assert home.origins() == [origin(STORE)]


@pytest.mark.parametrize("bad", [
    "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP",
    "abcdefghijklmnopabcdefghijklmnoq",
    "abcdefghijklmnopabcdefghijklmno",
    "abcdefghijklmnopabcdefghijklmnopa",
    "abcdefghijklmnop\"bcdefghijklmnop",
])
def test_an_invalid_address_changes_nothing(home, bad):
    assert home.run("install", "--extension-id", EXTRA_A).returncode == 0
    before = home.snapshot()
    r = home.run("install", "--extension-id", f"{EXTRA_B},{bad}")
    quoted = '"' + bad.replace('"', '\\"') + '"'
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"Setup failed: {quoted} is not an extension address (32 letters from a to p)\n"
    assert home.snapshot() == before


@pytest.mark.parametrize("bad", [
    "quillmere@", "a@b@c", "ann smith@tavik.com", "{0a1b2c3d-4e5f-6789-abcd-ef012345678}",
    "{0a1b2c3d-4e5f-6789-abcd-ef012345678g}",
])
def test_an_invalid_addon_id_says_what_firefox_takes_and_changes_nothing(home, bad):
    assert home.run("install", "--extension-id", ADDON_A).returncode == 0
    before = home.snapshot()
    r = home.run("install", "--extension-id", f"{ADDON_B},{bad}")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f'Setup failed: "{bad}" is not a Firefox add-on ID (name@domain or a GUID in braces)\n'
    assert home.snapshot() == before


def test_invalid_address_on_a_fresh_home_creates_nothing(home):
    r = home.run("install", "--quiet", "--extension-id", "Abcdefghijklmnopabcdefghijklmnop")
    assert r.returncode == 1
    assert r.stderr.startswith('Setup failed: "Abcdefghijklmnopabcdefghijklmnop" is not')
    assert home.snapshot() == {}


def test_no_copy_names_the_program_with_links_resolved(home):
    alias = os.path.join(home.root, "alias")
    os.symlink(helper_binary(), alias)
    r = home.run("install", "--no-copy", exe=alias)
    assert r.returncode == 0, r.stderr
    with open(home.manifest, "rb") as f:
        assert f.read() == manifest_bytes(os.path.realpath(helper_binary()), [STORE])
    with open(home.firefox_manifest, "rb") as f:
        assert f.read() == firefox_manifest_bytes(os.path.realpath(helper_binary()), [ADDON])
    assert sorted(os.listdir(home.dir)) == sorted([MANIFEST, FIREFOX_MANIFEST, RECORD])
    assert home.links() == home.registered()


def test_relative_dir_is_used_unchanged(home):
    r = home.run("install", "--dir", "./rel//place/")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("The helper is installed in ./rel//place/\n")
    assert home.links() == home.registered("rel/place")
    with open(os.path.join(home.root, "rel", "place", MANIFEST), "rb") as f:
        assert f.read() == manifest_bytes("rel/place/" + EXE, [STORE])
    r = home.run("status")
    assert "Chrome starts: rel/place/tavik-files-helper (found)\n" in r.stdout
    assert "Firefox starts: rel/place/tavik-files-helper (found)\n" in r.stdout


def test_later_dir_wins_and_words_after_the_options_are_ignored(home):
    target = os.path.join(home.root, "second")
    r = home.run("install", "-dir", os.path.join(home.root, "first"), f"--dir={target}",
                 "extra", "--bogus")
    assert r.returncode == 0, r.stderr
    assert os.path.exists(os.path.join(target, EXE))
    assert not os.path.exists(os.path.join(home.root, "first"))


def test_quiet_hides_success_but_not_failure(home):
    r = home.run("install", "--quiet")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    r = home.run("install", "-quiet=true", "--extension-id", "x")
    assert r.returncode == 1 and r.stderr.startswith('Setup failed: "x" is not')
    r = home.run("uninstall", "--quiet")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def test_install_from_the_installed_copy_copies_nothing_and_cleans_leftovers(home):
    assert home.run("install").returncode == 0
    inode = os.stat(home.exe).st_ino
    leftover = os.path.join(home.dir, EXE + ".old-1700000000000000000")
    foreign = os.path.join(home.dir, "notes.old-keep")
    for p in (leftover, foreign):
        with open(p, "w") as f:
            f.write("x")
    r = home.run("install", "--extension-id", EXTRA_A, exe=home.exe)
    assert r.returncode == 0, r.stderr
    assert os.stat(home.exe).st_ino == inode
    assert not os.path.exists(leftover)
    assert os.path.exists(foreign), "only the program's own moved-aside copies are removed"
    with open(home.manifest, "rb") as f:
        assert f.read() == manifest_bytes(home.exe, [STORE, EXTRA_A])


def test_install_replaces_a_running_installed_copy(home):
    assert home.run("install").returncode == 0
    running = subprocess.Popen([home.exe, origin(STORE)], stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=home.env)
    try:
        inode = os.stat(home.exe).st_ino
        r = home.run("install")
        assert r.returncode == 0, r.stderr
        assert os.stat(home.exe).st_ino != inode
        assert sorted(os.listdir(home.dir)) == sorted([EXE, MANIFEST, FIREFOX_MANIFEST, RECORD])
    finally:
        running.kill()
        running.wait()


@pytest.mark.parametrize("block, expected", [
    ("BraveSoftware", "Setup failed: the registration for Brave failed: mkdir {config}/BraveSoftware: "
                      "not a directory\n"),
    (".mozilla", "Setup failed: the registration for Firefox failed: mkdir {home}/.mozilla: "
                 "not a directory\n"),
    ("firefox manifest", "Setup failed: the registration file could not be written: open {dir}/" +
                         FIREFOX_MANIFEST + ": is a directory\n"),
    ("new", "Setup failed: the helper could not be copied to {dir}: open {dir}/tavik-files-helper.new: "
            "is a directory\n"),
    ("manifest", "Setup failed: the registration file could not be written: open {dir}/" + MANIFEST +
                 ": is a directory\n"),
    ("folder", "Setup failed: the folder {dir} could not be made: mkdir {home}/.local/share: "
               "not a directory\n"),
])
def test_failures_name_the_step(home, block, expected):
    if block == "BraveSoftware":
        os.makedirs(home.config)
        open(os.path.join(home.config, "BraveSoftware"), "w").close()
    elif block == "new":
        os.makedirs(os.path.join(home.dir, EXE + ".new"))
    elif block == ".mozilla":
        open(os.path.join(home.home, ".mozilla"), "w").close()
    elif block == "firefox manifest":
        os.makedirs(home.firefox_manifest)
    elif block == "manifest":
        os.makedirs(os.path.join(home.dir, MANIFEST))
    elif block == "folder":
        os.makedirs(os.path.join(home.home, ".local"))
        open(os.path.join(home.home, ".local", "share"), "w").close()
    r = home.run("install")
    assert r.returncode == 1
    assert r.stderr == expected.format(config=home.config, dir=home.dir, home=home.home)
    if block == "BraveSoftware":
        assert home.links() == [home.manifest, home.manifest, None, None, None]
    if block == ".mozilla":
        assert home.links() == [home.manifest] * 4 + [None]
    if block == "firefox manifest":
        assert home.links() == [None] * 5
    if block == "new":
        assert not os.path.exists(home.exe)


# ---- status ----

def test_status_before_and_after_install(home):
    before = home.snapshot()
    r = home.run("status", "extra", "words")
    assert r.returncode == 0
    assert r.stdout.splitlines() == status_head() + [
        "Registered for: nothing yet (open this program once, without arguments, to set it up)"]
    assert home.snapshot() == before

    assert home.run("install", "--extension-id", f"{EXTRA_A},{ADDON_A}").returncode == 0
    before = home.snapshot()
    r = home.run("status")
    assert r.returncode == 0
    assert r.stdout.splitlines() == status_head() + ["Registered for:"] + [
        f"  {name} -> {link}" for name, link in zip(BROWSER_NAMES, home.registered())] + [
        f"Chrome starts: {home.exe} (found)",
        "Extensions that may use it:",
        f"  {STORE} (Chrome Web Store)",
        f"  {EXTRA_A} (added with --extension-id)",
        f"Firefox starts: {home.exe} (found)",
        "Extensions that may use it:",
        f"  {ADDON} (Firefox Add-ons)",
        f"  {ADDON_A} (added with --extension-id)"]
    assert r.stdout.endswith("(added with --extension-id)\n")
    assert home.snapshot() == before


def test_status_of_a_deleted_executable(home):
    assert home.run("install").returncode == 0
    os.remove(home.exe)
    lines = home.run("status").stdout.splitlines()
    assert f"Chrome starts: {home.exe} (NOT FOUND: set the helper up again)" in lines
    assert f"  {STORE} (Chrome Web Store)" in lines
    assert lines[-3:] == [f"Firefox starts: {home.exe} (NOT FOUND: set the helper up again)",
                          "Extensions that may use it:", f"  {ADDON} (Firefox Add-ons)"]


def test_damaged_manifest_is_reported_and_the_next_install_starts_afresh(home):
    assert home.run("install", "--extension-id", EXTRA_A).returncode == 0
    with open(home.manifest, "w") as f:
        f.write('{"allowed_origins": ["chrome-extension://' + EXTRA_A + '/"')
    lines = home.run("status").stdout.splitlines()
    damaged = lines[len(status_head()) + 1 + 5]
    assert damaged == (f"The registration file {home.manifest} cannot be read (json: the text "
                       "ends where ',' or ']' after an element of an array should be at line 1, "
                       "column 76). Set the helper up again.")
    assert lines[-3].startswith("Firefox starts: ")

    r = home.run("install")
    assert r.returncode == 0, r.stderr
    assert home.origins() == [origin(STORE)]


def test_origins_of_other_forms_are_flagged_and_dropped_on_reinstall(home):
    assert home.run("install").returncode == 0
    odd = [f"moz-extension://{EXTRA_A}/", f"chrome-extension://{EXTRA_A.upper()}/",
           f"chrome-extension://{EXTRA_A}", f"chrome-extension://{EXTRA_A}//"]
    content = manifest_bytes(home.exe, [STORE, EXTRA_B]).decode()
    content = content.replace(f'"{origin(EXTRA_B)}"', ", ".join(f'"{o}"' for o in odd + [origin(EXTRA_B)]))
    with open(home.manifest, "w") as f:
        f.write(content)
    lines = home.run("status").stdout.splitlines()
    assert lines[-10:-3] == ["Extensions that may use it:", f"  {STORE} (Chrome Web Store)"] + [
        f"  {o} (not an extension address Chrome accepts)" for o in odd] + [
        f"  {EXTRA_B} (added with --extension-id)"]
    assert home.run("install").returncode == 0
    assert home.origins() == [origin(STORE), origin(EXTRA_B)]


def test_addon_ids_of_other_forms_are_flagged_and_dropped_on_reinstall(home):
    assert home.run("install").returncode == 0
    odd = ["quillmere", origin(EXTRA_A), "a@b@c", "{0a1b2c3d-4e5f-6789-abcd-ef012345678}"]
    with open(home.firefox_manifest, "wb") as f:
        f.write(firefox_manifest_bytes(home.exe, [ADDON, *odd, ADDON_A]))
    lines = home.run("status").stdout.splitlines()
    assert lines[-7:] == ["Extensions that may use it:", f"  {ADDON} (Firefox Add-ons)"] + [
        f"  {o} (not an add-on ID Firefox accepts)" for o in odd] + [
        f"  {ADDON_A} (added with --extension-id)"]
    assert home.run("install").returncode == 0
    assert home.addons() == [ADDON, ADDON_A]


def test_status_shows_one_block_per_distinct_manifest(home):
    other = os.path.join(home.root, "other")
    assert home.run("install", "--dir", other).returncode == 0
    assert home.run("install").returncode == 0
    other_manifest = os.path.join(other, MANIFEST)
    os.remove(home.link("microsoft-edge"))
    os.symlink(other_manifest, home.link("microsoft-edge"))
    os.remove(home.link("chromium"))
    os.symlink(other_manifest, home.link("chromium"))
    lines = home.run("status").stdout.splitlines()
    starts = [line for line in lines if line.startswith("Chrome starts: ")]
    assert starts == [f"Chrome starts: {home.exe} (found)",
                      f"Chrome starts: {os.path.join(other, EXE)} (found)"]
    assert f"  Microsoft Edge -> {other_manifest}" in lines


# ---- uninstall ----

def test_uninstall_removes_links_files_and_folder(home):
    assert home.run("install").returncode == 0
    r = home.run("uninstall")
    assert (r.returncode, r.stdout, r.stderr) == (0, "The helper is removed.\n", "")
    assert home.links() == [None] * 5
    assert not os.path.exists(home.dir)
    # Every folder the install made, from ~/.config/<browser>/NativeMessagingHosts to
    # ~/.local/share/Tavik, is empty again and gone: the home is as it was.
    assert home.snapshot() == {}


def write(path, data="x"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(data)


def test_uninstall_removes_only_what_the_install_made_and_is_empty(home):
    # Before: Chromium is installed, another host is registered for Chrome, another
    # Tavik program is installed, and someone left an empty folder for Firefox's hosts.
    write(os.path.join(home.config, "chromium", "Default", "Preferences"))
    write(os.path.join(home.config, "google-chrome", "NativeMessagingHosts", "other.json"))
    write(os.path.join(home.home, ".local", "share", "Tavik", "Other", "other"))
    os.makedirs(os.path.dirname(home.firefox_link))
    before = home.snapshot()
    assert home.run("install").returncode == 0
    # After the install: another host registers for Edge in the folder the install made.
    foreign = os.path.join(home.config, "microsoft-edge", "NativeMessagingHosts", "x.json")
    write(foreign)
    r = home.run("uninstall")
    assert (r.returncode, r.stderr) == (0, "")
    after = home.snapshot()
    assert after.pop(foreign) == ("file", b"x")
    assert after.pop(os.path.dirname(foreign)) == ("dir",)
    assert after.pop(os.path.dirname(os.path.dirname(foreign))) == ("dir",)
    assert after == before


def test_uninstall_with_nothing_installed_changes_nothing(home):
    r = home.run("uninstall")
    assert (r.returncode, r.stdout) == (0, "The helper is removed.\n")
    assert home.snapshot() == {}


def test_uninstall_from_the_installed_copy(home):
    assert home.run("install").returncode == 0
    r = home.run("uninstall", exe=home.exe)
    assert r.returncode == 0, r.stderr
    assert home.links() == [None] * 5
    assert not os.path.exists(home.dir)


def test_uninstall_leaves_foreign_files_and_the_folder(home):
    folder = os.path.join(home.root, "mine")
    assert home.run("install", "--dir", folder).returncode == 0
    with open(os.path.join(folder, "keep.old-1"), "w") as f:
        f.write("mine")
    assert home.run("uninstall", "--dir", folder).returncode == 0
    assert os.listdir(folder) == ["keep.old-1"]


def test_a_registration_that_cannot_be_removed_stops_the_uninstall(home):
    assert home.run("install").returncode == 0
    edge = home.link("microsoft-edge")
    os.remove(edge)
    os.makedirs(os.path.join(edge, "x"))
    r = home.run("uninstall", "--quiet")
    assert r.returncode == 1
    assert r.stderr.startswith(f"Removal failed: the registration for Microsoft Edge could not be removed: "
                               f"remove {edge}: ")
    assert home.links()[0] is None
    assert home.links()[2:] == home.registered()[2:]
    assert sorted(os.listdir(home.dir)) == sorted([EXE, MANIFEST, FIREFOX_MANIFEST, RECORD])
    shutil.rmtree(edge)


# ---- the option parser ----

@pytest.mark.parametrize("command, args, first_line", [
    ("install", ["--bogus"], "flag provided but not defined: -bogus"),
    ("install", ["-h=1"], None),
    ("install", ["-h"], None),
    ("install", ["-help"], None),
    ("install", ["--h"], None),
    ("install", ["--help"], None),
    ("install", ["--dir"], "flag needs an argument: -dir"),
    ("install", ["--extension-id"], "flag needs an argument: -extension-id"),
    ("install", ["-quiet=maybe"], 'invalid boolean value "maybe" for -quiet: parse error'),
    ("install", ["--no-copy=yes"], 'invalid boolean value "yes" for -no-copy: parse error'),
    ("install", ["---dir", "x"], "bad flag syntax: ---dir"),
    ("install", ["-=x"], "bad flag syntax: -=x"),
    ("install", ["--=x"], "bad flag syntax: --=x"),
    ("uninstall", ["--extension-id", EXTRA_A], "flag provided but not defined: -extension-id"),
    ("uninstall", ["--help"], None),
    ("uninstall", ["--dir"], "flag needs an argument: -dir"),
    ("uninstall", ["--quiet=2"], 'invalid boolean value "2" for -quiet: parse error'),
])
def test_rejected_options_show_the_parser_text(home, command, args, first_line):
    r = home.run(command, *args)
    usage = INSTALL_USAGE if command == "install" else UNINSTALL_USAGE
    body = usage if first_line is None else first_line + "\n" + usage
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == f"The options of {command} were not understood:\n" + body
    assert home.snapshot() == {}


@pytest.mark.parametrize("truth, copied", [
    ("1", False), ("t", False), ("T", False), ("true", False), ("TRUE", False), ("True", False),
    ("0", True), ("f", True), ("F", True), ("false", True), ("FALSE", True), ("False", True),
])
def test_switches_take_truth_values(home, truth, copied):
    assert home.run("install", f"--no-copy={truth}", "--quiet").returncode == 0
    assert os.path.exists(home.exe) == copied


@pytest.mark.parametrize("args", [["--", "--bogus"], ["-", "--bogus"], ["word", "--bogus"]])
def test_options_end_at_double_dash_lone_dash_and_words(home, args):
    r = home.run("install", "--quiet", *args)
    assert (r.returncode, r.stderr) == (0, "")
    assert os.path.exists(home.exe)


# ---- the interactive setup (no arguments) ----

def test_setup_without_arguments_reports_the_install(home):
    r = home.run()
    assert r.returncode == 0
    assert "The helper is installed.\n\n" + GO_BACK + "\n\nInstalled in: " + home.dir in r.stderr + r.stdout
    assert "It also serves" not in r.stderr + r.stdout
    assert home.links() == home.registered()

    assert home.run("install", "--extension-id", f"{EXTRA_A},{ADDON_A},{EXTRA_B}").returncode == 0
    r = home.run()
    assert r.returncode == 0
    assert ("Installed in: " + home.dir + "\n\nIt also serves these copies of the extension (added earlier): "
            f"{EXTRA_A}, {EXTRA_B}, {ADDON_A}") in r.stderr + r.stdout


def test_setup_without_arguments_reports_a_failure(home):
    os.makedirs(home.home + "/.local")
    open(home.home + "/.local/share", "w").close()
    r = home.run()
    assert r.returncode == 1
    assert "The setup did not work.\n\nthe folder " + home.dir + " could not be made: " in r.stderr
