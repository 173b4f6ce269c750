"""Updates in the real window against a local HTTPS update host (a root
and a server certificate made with openssl at test time): the silent daily
check, the manual dialogs, a download with the progress sheet taken over,
a fingerprint that does not match, and the Finder menu on a page told it
runs on macOS. The desktop's opener is a stand-in that notes what it was
asked to open; the home folder is a scratch folder."""
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import fixtures
import harness
import page

SOURCE_DIR = os.environ.get("PZ_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SERVER = os.path.join(SOURCE_DIR, "app", "tests", "update_server.py")
DAY_MS = 24 * 3600 * 1000


def make_certificates(d):
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    fixtures.write(os.path.join(d, "server.ext"),
                   "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run = lambda *a: subprocess.run(list(a), cwd=d, check=True, capture_output=True)
    run("openssl", "req", "-x509", *ec, "-keyout", "root.key", "-out", "root.pem", "-days", "2", "-subj", "/CN=Test update root",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "root.pem", "-CAkey", "root.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


class UpdateTests(page.PageTest):
    @classmethod
    def make_fixtures(cls, d):
        certs = os.path.join(d, "certs")
        os.makedirs(certs)
        make_certificates(certs)
        cls.site = os.path.join(d, "site")
        cls.build = os.urandom(3 << 20)
        fixtures.write(os.path.join(cls.site, "files", "build-18.dmg"), cls.build)
        # About 3 s for the whole file, so the progress shows on its way.
        fixtures.write(os.path.join(cls.site, "files", "build-18.dmg.slow"), "262144 0.25")
        cls.server = subprocess.Popen(["/usr/bin/python3", SERVER, cls.site, os.path.join(certs, "server.pem"),
                                       os.path.join(certs, "server.key")], stdout=subprocess.PIPE)
        cls.host = "localhost:" + cls.server.stdout.readline().decode().strip()
        cls.manifest({"build": 18, "notes": "Faster listing of big archives.",
                      "files": {"mac": {"url": cls.url(), "sha256": hashlib.sha256(cls.build).hexdigest(), "size": len(cls.build)}}})
        cls.home = os.path.join(d, "home")
        os.makedirs(os.path.join(cls.home, "Downloads"))
        # The desktop's opener: notes each target on a line.
        cls.opened = os.path.join(d, "opened.txt")
        fixtures.write(os.path.join(d, "bin", "xdg-open"), f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{cls.opened}"\n')
        os.chmod(os.path.join(d, "bin", "xdg-open"), 0o755)
        cls.saved_env = {k: os.environ.get(k) for k in ("HOME", "PATH")}
        os.environ["HOME"] = cls.home
        os.environ["PATH"] = os.path.join(d, "bin") + os.pathsep + os.environ["PATH"]
        cls.extra_args = ["--update-host=" + cls.host, "--update-roots=" + os.path.join(certs, "root.pem")]

    @classmethod
    def setUpClass(cls):
        # A first start: no time of a last check in the web view's storage,
        # which lives in this suite's own data folder.
        data = os.environ.get("XDG_DATA_HOME")
        if data and os.path.basename(data) == "data-update":
            shutil.rmtree(data, ignore_errors=True)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.make_fixtures(cls.tmp.name)
        try:
            cls.t0 = time.time()
            cls.s = page.PageSession(cls.extra_args)
        finally:
            for k, v in cls.saved_env.items():
                os.environ[k] = v

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.server.terminate()
        cls.server.wait(timeout=10)

    @classmethod
    def url(cls, name="build-18.dmg"):
        return f"https://{cls.host}/files/{name}"

    @classmethod
    def manifest(cls, value):
        fixtures.write(os.path.join(cls.site, "version.json"), value if isinstance(value, str) else json.dumps(value))

    def setUp(self):
        super().setUp()
        self.s.reset_calls()
        if os.path.exists(self.opened):
            os.remove(self.opened)

    def check_now(self):
        s = self.s
        s.click("toolsBtn")
        s.click("updateEntry")
        self.assertFalse(s.script("return document.getElementById('toolsMenu').classList.contains('open')"))

    def downloads(self):
        return sorted(os.listdir(os.path.join(self.home, "Downloads")))

    def test_1_silent_check_once_a_day(self):
        s = self.s
        # The first start: checked 4 s after start-up, a newer build offered in a notice.
        text, actions = s.toast(20)
        self.assertEqual((text, actions), ("Pellago Zip build 18 is available", ["Update"]))
        self.assertGreaterEqual(time.time() - self.t0, 4)
        stored = int(s.script("return localStorage.getItem('pzUpdateChecked')"))
        self.assertLess(abs(stored - time.time() * 1000), 60_000)
        self.assertTrue(s.script("return document.getElementById('toast').classList.contains('hidden') === false"))
        # Within 24 hours a new start does not check again.
        s.clear_toast()
        s.reload()
        time.sleep(5)
        self.assertNotIn("check_update", s.calls())
        self.assertTrue(s.is_hidden("toast"))
        # A day later it does; nothing newer shows nothing, and the time is stored again.
        self.manifest({"build": 17})
        s.script("localStorage.setItem('pzUpdateChecked', String(Date.now() - arguments[0] - 1000))", DAY_MS)
        s.reload()
        s.wait_for("return window.__calls.includes('check_update') &&"
                   f" Number(localStorage.getItem('pzUpdateChecked')) > Date.now() - 60000", 20)
        time.sleep(0.5)
        self.assertTrue(s.is_hidden("toast"))
        self.assertTrue(s.is_hidden("dlgModal"))

    def test_2_manual_dialogs(self):
        s = self.s
        entry = s.script("return [...document.querySelectorAll('#toolsMenu .mi')].map(b => b.querySelector('b').textContent + ' / ' + b.querySelector('small').textContent)")
        self.assertEqual(entry[-1], "Check for updates / Version 0.1.0 · build 17")
        self.assertEqual(len(entry), 5)  # no Finder entry on this system
        self.manifest({"build": 17})
        self.check_now()
        dlg = s.dialog("Pellago Zip is up to date")
        self.assertEqual((dlg["body"].strip(), dlg["buttons"]), ("You have the newest version (build 17).", [["OK", True]]))
        s.press_dialog("OK")

        self.manifest({"build": 18, "notes": "Faster listing.\nFewer surprises.",
                       "files": {"mac": {"url": self.url(), "sha256": "00", "size": 3 << 20}}})
        self.check_now()
        dlg = s.dialog("Update available")
        self.assertEqual(dlg["html"], "<p>Build 18 is ready (you have build 17). Download size: 3.00 MB.</p>"
                                      '<p class="muted notes">Faster listing.\nFewer surprises.</p>')
        self.assertEqual(dlg["buttons"], [["Later", False], ["Update now", True]])
        s.press_dialog("Later")
        self.assertTrue(s.is_hidden("progressModal"))

        self.manifest({"build": 18, "files": {"mac": {"url": self.url(), "sha256": "00", "size": None}}})
        self.check_now()
        self.assertEqual(s.dialog("Update available")["body"].strip(), "Build 18 is ready (you have build 17).")
        s.press_dialog("Later")

        self.manifest("<html>not the manifest</html>")
        self.check_now()
        dlg = s.dialog("Couldn't check for updates")
        self.assertTrue(dlg["body"].strip().startswith("The update information looks wrong (Failed to read JSON: "), dlg["body"])
        s.press_dialog("OK")
        os.remove(os.path.join(self.site, "version.json"))
        self.check_now()
        self.assertTrue(s.dialog("Couldn't check for updates")["body"].strip().startswith(f"Couldn't reach {self.host} ("))
        s.press_dialog("OK")

    def test_3_download_with_the_progress_sheet(self):
        s = self.s
        self.manifest({"build": 18, "files": {"mac": {"url": self.url() + "?sig=abc",
                                                       "sha256": hashlib.sha256(self.build).hexdigest().upper() + "\n",
                                                       "size": len(self.build)}}})
        s.script("""window.__looks = [];
            const look = () => {
              if (document.getElementById('progressModal').classList.contains('hidden')) return;
              for (const b of document.querySelectorAll('#jobList .job:not(.hidden)')) {
                const part = (c) => b.querySelector(c);
                window.__looks.push([part('.p-title').textContent, part('.p-pct').textContent, part('.p-stats').textContent,
                                     part('.p-current').textContent, part('.p-cancel').disabled, part('.p-fill').style.width]);
              }
            };
            window.__looker = setInterval(look, 50);""")
        self.check_now()
        s.dialog("Update available")
        s.press_dialog("Update now")
        # Shown at once, in a block of its own without a working Cancel.
        self.assertFalse(s.is_hidden("progressModal"))
        self.assertEqual([(b["title"], b["current"], b["cancel"]) for b in s.job_blocks()], [("Downloading update", "Build 18", False)])
        s.wait_for("return document.getElementById('progressModal').classList.contains('hidden')", 30)
        looks = s.script("clearInterval(window.__looker); return window.__looks")
        self.assertEqual(looks[0][:4], ["Downloading update", "0%", "", "Build 18"])
        self.assertTrue(all(l[4] for l in looks))
        middle = [l for l in looks if l[1] not in ("0%", "100%")]
        self.assertTrue(middle, looks[-5:])
        self.assertRegex(middle[0][2], r"^[\d.]+ [KM]B of 3\.00 MB$")
        # Its block leaves the sheet with it.
        self.assertEqual(s.script("return document.querySelectorAll('#jobList .job').length"), 0)
        path = os.path.join(self.home, "Downloads", "build-18.dmg")
        deadline = time.time() + 10
        while time.time() < deadline and not os.path.exists(self.opened):
            time.sleep(0.1)
        with open(self.opened) as f:
            self.assertEqual(f.read().splitlines(), [path])
        self.assertEqual(self.downloads(), ["build-18.dmg"])
        with open(path, "rb") as f:
            self.assertEqual(f.read(), self.build)
        self.assertTrue(s.is_hidden("dlgModal"))

    def test_4_fingerprint_failure(self):
        s = self.s
        os.remove(os.path.join(self.site, "files", "build-18.dmg.slow"))
        self.manifest({"build": 19, "files": {"mac": {"url": self.url(), "sha256": "ab" * 32, "size": len(self.build)}}})
        s.script("checkForUpdate(false)")
        text, actions = s.toast()
        self.assertEqual((text, actions), ("Pellago Zip build 19 is available", ["Update"]))
        s.click_css("#toastActions button")
        dlg = s.dialog("Update failed")
        self.assertEqual(dlg["body"].strip(), "The download didn't match its fingerprint, so it was thrown away. Try again later.")
        s.press_dialog("OK")
        self.assertTrue(s.is_hidden("progressModal"))
        self.assertEqual(self.downloads(), ["build-18.dmg"])  # the earlier one; nothing new, no partial file
        # An address on another host is refused before anything is fetched.
        s.run("return installUpdate({latest: 19, url: 'https://elsewhere.example/b.dmg', sha256: 'ab', size: null})")
        self.assertEqual(s.dialog("Update failed")["body"].strip(), "Unexpected download address")
        s.press_dialog("OK")
        self.assertEqual(s.sent("download_update")[-1], {"url": "https://elsewhere.example/b.dmg", "sha256": "ab", "size": 0})

    def test_5_macos_download_and_finder_menu(self):
        s = self.s
        self.assertEqual(s.call("__test_platform", {"os": "macos"}), {"ok": None})
        try:
            s.reload()
            entries = s.script("return [...document.querySelectorAll('#toolsMenu .mi')].map(b => b.querySelector('b').textContent + ' / ' + b.querySelector('small').textContent)")
            self.assertEqual(entries[4:], ["Add to Finder menu / Right-click → Quick Actions → Pellago Zip",
                                           "Check for updates / Version 0.1.0 · build 17"])
            s.click("toolsBtn")
            s.click("finderEntry")
            dlg = s.dialog("Added to Finder")
            self.assertEqual(dlg["body"].strip(),
                             "4 Pellago Zip actions are now in Finder: right-click files → Quick Actions. If you don't see them,"
                             " open System Settings → Keyboard → Keyboard Shortcuts → Services and tick them.")
            self.assertIn("<b>Quick Actions</b>", dlg["html"])
            s.press_dialog("OK")
            self.assertEqual(len(os.listdir(os.path.join(self.home, "Library", "Services"))), 4)
            self.assertEqual(s.sent("install_finder_actions"), [{"remove": False}])

            # On macOS the end of a download always says how to replace the program.
            self.manifest({"build": 18, "files": {"mac": {"url": self.url(), "sha256": hashlib.sha256(self.build).hexdigest(),
                                                           "size": len(self.build)}}})
            self.check_now()
            s.dialog("Update available")
            s.press_dialog("Update now")
            dlg = s.dialog("Update downloaded", 30)
            self.assertEqual(dlg["body"].strip(), "The new Pellago Zip is open in Finder. Quit this app, then drag Pellago Zip"
                                                  " into Applications and choose Replace.")
            self.assertIn("<b>Replace</b>", dlg["html"])
            s.press_dialog("OK")
            self.assertEqual(s.sent("install_update"), [{"path": os.path.join(self.home, "Downloads", "build-18.dmg")}])

            # Where the bundles cannot be written, the back end's message shows.
            shutil.rmtree(os.path.join(self.home, "Library"))
            fixtures.write(os.path.join(self.home, "Library"), "a file in the way")
            s.click("toolsBtn")
            s.click("finderEntry")
            self.assertTrue(s.dialog("Couldn't add them")["body"].strip())
            s.press_dialog("OK")
        finally:
            s.call("__test_platform", {})
            s.reload()

    def test_6_phone_hands_the_address_to_the_opener(self):
        s = self.s
        self.assertEqual(s.call("__test_platform", {"os": "android", "storage_root": self.home}), {"ok": None})
        try:
            s.reload()
            s.run("return installUpdate({latest: 18, url: 'https://example.invalid/b.apk', sha256: '', size: 1})")
            self.assertEqual(s.toast(), ["Downloading the update… open it when it finishes to install.", []])
            deadline = time.time() + 10
            while time.time() < deadline and not os.path.exists(self.opened):
                time.sleep(0.1)
            with open(self.opened) as f:
                self.assertEqual(f.read().splitlines(), ["https://example.invalid/b.apk"])
            self.assertNotIn("download_update", s.calls())
        finally:
            s.call("__test_platform", {})
            s.reload()


if __name__ == "__main__":
    harness.require_environment()
    unittest.main()
