"""Installing for the desktop: `cmake --install` into a prefix of its own,
the desktop entry, the icons, the archive types, and one `gio open` of a ZIP
archive that reaches the running window as an "open" launch request."""
import configparser
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

import harness

APP_ID = "app.pellago.zip"
BUILD_DIR = os.environ.get("PZ_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("PZ_SOURCE_DIR", "")
CMAKE = os.environ.get("PZ_CMAKE", "cmake")

MIME_TYPES = {
    "application/zip", "application/x-7z-compressed", "application/vnd.rar", "application/x-rar",
    "application/x-tar", "application/x-compressed-tar", "application/x-xz-compressed-tar",
    "application/x-zstd-compressed-tar", "application/x-bzip-compressed-tar", "application/x-bzip2-compressed-tar",
    "application/gzip", "application/x-xz", "application/zstd", "application/x-bzip", "application/x-bzip2",
}

# One small archive of each kind the program opens, made by the peer tools.
SAMPLES = {
    "a.zip": "zip -q a.zip note.txt",
    "a.7z": "7zz a -bd -bso0 a.7z note.txt",
    "set.7z.001": "7zz a -bd -bso0 -v1k set.7z note.txt",
    "a.rar": "rar a -idq a.rar note.txt",
    "a.tar": "tar -cf a.tar note.txt",
    "a.tar.gz": "tar -czf a.tar.gz note.txt",
    "a.tgz": "tar -czf a.tgz note.txt",
    "a.tar.xz": "tar -cJf a.tar.xz note.txt",
    "a.tar.zst": "tar --zstd -cf a.tar.zst note.txt",
    "a.tar.bz2": "tar -cjf a.tar.bz2 note.txt",
    "note.txt.gz": "gzip -kc note.txt > note.txt.gz",
    "note.txt.xz": "xz -kc note.txt > note.txt.xz",
    "note.txt.zst": "zstd -qc note.txt > note.txt.zst",
    "note.txt.bz2": "bzip2 -kc note.txt > note.txt.bz2",
}


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


class InstallTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.prefix = os.path.join(cls.tmp.name, "prefix")
        cls.install = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", cls.prefix],
                                     capture_output=True, text=True, timeout=120)
        cls.share = os.path.join(cls.prefix, "share")
        cls.entry = os.path.join(cls.share, "applications", APP_ID + ".desktop")
        # The desktop of a user whose system data lies beside our prefix.
        cls.env = dict(os.environ,
                       XDG_DATA_DIRS=cls.share + ":/usr/local/share:/usr/share",
                       XDG_CONFIG_HOME=os.path.join(cls.tmp.name, "config"),
                       XDG_DATA_HOME=os.path.join(cls.tmp.name, "data"),
                       NO_AT_BRIDGE="1")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def read_entry(self):
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str
        parser.read(self.entry, encoding="utf-8")
        return parser["Desktop Entry"]

    def test_1_install_puts_program_entry_and_icons_in_the_prefix(self):
        self.assertEqual(self.install.returncode, 0, self.install.stdout + self.install.stderr)
        self.assertTrue(os.access(os.path.join(self.prefix, "bin", "PellagoZip"), os.X_OK))
        icons = os.path.join(self.share, "icons", "hicolor")
        for folder, pixels in [("32x32", 32), ("128x128", 128), ("128x128@2", 256)]:
            self.assertEqual(png_size(os.path.join(icons, folder, "apps", APP_ID + ".png")), (pixels, pixels), folder)
        with open(os.path.join(icons, "scalable", "apps", APP_ID + ".svg"), "rb") as f, \
                open(os.path.join(SOURCE_DIR, "ui", "logo.svg"), "rb") as logo:
            self.assertEqual(f.read(), logo.read())
        # The caches were refreshed.
        self.assertTrue(os.path.exists(os.path.join(icons, "icon-theme.cache")))
        with open(os.path.join(self.share, "applications", "mimeinfo.cache"), encoding="utf-8") as f:
            self.assertIn("application/zip=" + APP_ID + ".desktop;", f.read().split())

    def test_2_desktop_entry_is_valid_and_lists_every_archive_type(self):
        check = subprocess.run(["desktop-file-validate", self.entry], capture_output=True, text=True)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
        entry = self.read_entry()
        self.assertEqual(entry["Name"], "Pellago Zip")
        self.assertEqual(entry["Comment"], "Pellago Zip: fast, free archiver")
        self.assertEqual(entry["Exec"], os.path.join(self.prefix, "bin", "PellagoZip") + " %U")
        self.assertEqual(entry["Icon"], APP_ID)
        self.assertIn("Archiving", entry["Categories"].split(";"))
        listed = set(filter(None, entry["MimeType"].split(";")))
        self.assertEqual(listed, MIME_TYPES)
        # The type the desktop gives each kind of archive is one of them.
        samples = os.path.join(self.tmp.name, "samples")
        os.makedirs(samples)
        with open(os.path.join(samples, "note.txt"), "w") as f:
            f.write("a note\n" * 50)
        for name, command in SAMPLES.items():
            subprocess.run(command, shell=True, cwd=samples, check=True)
            out = subprocess.run(["gio", "info", "-a", "standard::content-type", os.path.join(samples, name)],
                                 capture_output=True, text=True, env=self.env, check=True).stdout
            kind = out.split("standard::content-type:")[1].split()[0]
            self.assertIn(kind, listed, name)

    def test_3_gio_open_reaches_the_running_window(self):
        archive = os.path.join(self.tmp.name, "my photos.zip")
        with open(os.path.join(self.tmp.name, "a.txt"), "w") as f:
            f.write("a")
        subprocess.run(["zip", "-q", archive, "a.txt"], cwd=self.tmp.name, check=True)
        registered = subprocess.run(["gio", "mime", "application/zip"], capture_output=True, text=True,
                                    env=self.env, check=True).stdout
        self.assertIn(APP_ID + ".desktop", registered)
        # The user picks the program for ZIP archives ("Open With", "Set as default").
        subprocess.run(["gio", "mime", "application/zip", APP_ID + ".desktop"], capture_output=True, env=self.env,
                       check=True)
        # The running window holds the application id the entry starts.
        session = harness.Session(instance="")
        try:
            subprocess.run(["gio", "open", archive], env=self.env, check=True, timeout=30)
            session.wait_for("return window.__seen.launch.length >= 1", timeout=30)
            self.assertEqual(session.seen("launch"), [{"action": "open", "paths": [archive]}])
        finally:
            session.close()


if __name__ == "__main__":
    harness.require_environment()
    if not (BUILD_DIR and SOURCE_DIR and shutil.which("desktop-file-validate") and shutil.which("gio")):
        print("skipping the install test: needs PZ_BUILD_DIR, PZ_SOURCE_DIR, desktop-file-validate and gio")
        raise SystemExit(harness.SKIP)
    unittest.main()
