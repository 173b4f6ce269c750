"""The phone file browser, with the page told (through the test-only
platform switch of automation) that it runs on a phone whose shared
storage is a scratch folder: crumbs, rows, the ticking rules, archives and
split parts that open, the permission message, and compressing a selection."""
import os
import shutil
import unittest

import fixtures
import harness
import page
import peers


class PhoneTests(page.PageTest):
    @classmethod
    def make_fixtures(cls, d):
        cls.root = os.path.join(d, "storage")
        r = cls.root
        fixtures.write(os.path.join(r, "Download", "notes.txt"), "my notes\n")
        fixtures.write(os.path.join(r, "Download", "list.md"), "- one\n")
        fixtures.write(os.path.join(r, "Download", "movie.mkv.003"), os.urandom(100))
        src = os.path.join(d, "to7z")
        fixtures.write(os.path.join(src, "inside.txt"), "inside")
        fixtures.sevenz_of(os.path.join(r, "Download", "backup.7z"), src)
        fixtures.write(os.path.join(r, "Download", "Music", "song.mp3"), os.urandom(50))
        fixtures.write(os.path.join(r, "Download", "Music", "Live", "take.wav"), os.urandom(10))
        fixtures.write(os.path.join(r, "Hidden only", ".nomedia"), "")
        fixtures.write(os.path.join(r, "Hidden only", ".thumbs", "x"), "")
        os.makedirs(os.path.join(r, "DCIM"))
        fixtures.write(os.path.join(r, "b.txt"), "b")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        s = cls.s
        assert s.call("__test_platform", {"os": "android", "storage_root": cls.root}) == {"ok": None}
        s.reload()
        s.wait_for("return fs.cwd === " + repr(cls.root))

    def setUp(self):
        super().setUp()
        self.s.script("closeCompress()")

    def rows(self):
        return self.s.script("return [...document.querySelectorAll('#fsList .fs-row')].map(r =>"
                             " [r.querySelector('.fs-name').textContent, r.querySelector('.fs-line').textContent])")

    def state(self):
        return self.s.script("""return {cwd: fs.cwd, sel: [...fs.sel],
            crumbs: [...document.querySelectorAll('#fsCrumbs .crumb')].map(b => b.textContent),
            info: document.getElementById('fsSelInfo').textContent,
            compress: !document.getElementById('fsCompress').disabled,
            marked: [...document.querySelectorAll('#fsList .fs-row')].filter(r => r.classList.contains('sel'))
              .map(r => r.querySelector('.fs-name').textContent),
            ticked: [...document.querySelectorAll('#fsList .fs-row')].filter(r => r.querySelector('.fs-tick').checked)
              .map(r => r.querySelector('.fs-name').textContent)}""")

    def tap(self, name, box=False):
        names = [r[0] for r in self.rows()]
        css = "#fsList .fs-row" + (" .fs-tick" if box else " .fs-name")
        self.s.click_css(css, names.index(name))

    def load(self, path):
        self.s.script("fsLoad(arguments[0])", path)
        self.s.wait_for(f"return fs.cwd === {path!r}")

    def test_1_start_shows_the_storage_root(self):
        s = self.s
        self.assertEqual(s.script("return document.body.dataset.os"), "android")
        self.assertFalse(s.is_hidden("browser"))
        self.assertTrue(s.is_hidden("home"))
        self.assertTrue(s.is_hidden("openBtn"))
        self.assertEqual([r[0] for r in self.rows()], ["DCIM", "Download", "Hidden only", "b.txt"])
        self.assertEqual(self.rows()[0][1].split(" · ")[0], "Folder")
        self.assertRegex(self.rows()[3][1], r"^1 B · \S+")
        st = self.state()
        self.assertEqual((st["crumbs"], st["info"], st["compress"]), (["Phone"], "", False))
        # "New archive" points to the list instead of a dialog.
        s.click("newBtn")
        self.assertEqual(s.toast(), ["Tick the files to compress, then tap Compress.", []])

    def test_2_crumbs_and_empty_folders(self):
        s = self.s
        self.tap("Download")
        s.wait_for("return fs.cwd.endsWith('/Download')")
        self.tap("Music")
        s.wait_for("return fs.cwd.endsWith('/Music')")
        self.tap("Live")
        s.wait_for("return fs.cwd.endsWith('/Live')")
        self.assertEqual(self.state()["crumbs"], ["Phone", "Download", "Music", "Live"])
        self.assertEqual(s.script("return document.getElementById('fsCrumbs').innerText").replace("\n", ""),
                         "Phone›Download›Music›Live")
        s.click_css("#fsCrumbs .crumb", 1)
        s.wait_for(f"return fs.cwd === {os.path.join(self.root, 'Download')!r}")
        s.click_css("#fsCrumbs .crumb", 0)
        s.wait_for(f"return fs.cwd === {self.root!r}")
        # A folder whose entries all start with a dot.
        self.tap("Hidden only")
        s.wait_for("return fs.cwd.endsWith('/Hidden only')")
        self.assertEqual(s.text("fsList"), "Empty folder")
        self.load(self.root)

    def test_3_ticking_rules(self):
        s = self.s
        self.load(os.path.join(self.root, "Download"))
        self.assertEqual([r[0] for r in self.rows()], ["Music", "backup.7z", "list.md", "movie.mkv.003", "notes.txt"])
        self.tap("notes.txt")  # a plain file is ticked
        st = self.state()
        self.assertEqual((st["sel"], st["info"], st["compress"], st["marked"], st["ticked"]),
                         ([os.path.join(self.root, "Download", "notes.txt")], "1 selected", True, ["notes.txt"], ["notes.txt"]))
        # From now on every tap ticks or unticks, folders and archives too.
        self.tap("Music")
        self.tap("backup.7z")
        self.tap("list.md", box=True)
        st = self.state()
        self.assertEqual([os.path.basename(p) for p in st["sel"]], ["notes.txt", "Music", "backup.7z", "list.md"])
        self.assertEqual(st["info"], "4 selected")
        self.assertEqual(sorted(st["marked"]), sorted(st["ticked"]))
        for name in ["Music", "notes.txt", "backup.7z"]:
            self.tap(name)
        self.tap("list.md", box=True)
        st = self.state()
        self.assertEqual((st["sel"], st["info"], st["compress"], st["marked"]), ([], "", False, []))
        self.assertTrue(s.script("return fs.cwd.endsWith('/Download')"))
        # With nothing ticked, a folder opens; loading another folder empties the selection.
        self.tap("list.md")
        self.tap("Music", box=True)
        self.assertEqual(self.state()["info"], "2 selected")
        self.load(os.path.join(self.root, "Download"))
        self.assertEqual(self.state()["sel"], [])
        self.tap("Music")
        s.wait_for("return fs.cwd.endsWith('/Music')")
        self.load(os.path.join(self.root, "Download"))

    def test_4_archives_and_split_parts_open(self):
        s = self.s
        self.load(os.path.join(self.root, "Download"))
        self.tap("backup.7z")
        s.wait_for("return arc.path !== null && arc.path.endsWith('backup.7z')")
        self.assertEqual(s.row_names(), ["inside.txt"])
        # Closing the archive view goes back to the folder that was shown.
        s.click("closeArc")
        s.wait_for("return !document.getElementById('browser').classList.contains('hidden')")
        self.assertTrue(s.script("return fs.cwd.endsWith('/Download')"))
        # A split part is handed to the archive view, which finds no archive in it.
        self.tap("movie.mkv.003")
        self.assertEqual(s.dialog("Not an archive")["buttons"], [["Cancel", False], ["Compress it", True]])
        s.press_dialog("Cancel")
        self.assertEqual(self.state()["sel"], [])

    def test_5_unreadable_folder_shows_the_permission_message(self):
        s = self.s
        self.load(os.path.join(self.root, "Download"))
        self.tap("notes.txt")
        gone = os.path.join(self.root, "gone")
        s.script("fsLoad(arguments[0])", gone)
        s.wait_for("return document.getElementById('fsList').innerText.includes('permission')")
        lines = s.text("fsList").split("\n")
        self.assertEqual(lines[0], "Pellago Zip needs permission to see your files")
        self.assertRegex(lines[1], r'^Allow "All files access" for Pellago Zip in the screen that opened, then come back\. \(.+\)$')
        st = self.state()
        self.assertTrue(st["cwd"].endswith("/Download"))
        self.assertEqual(st["crumbs"], ["Phone", "Download"])
        self.assertEqual([os.path.basename(p) for p in st["sel"]], ["notes.txt"])
        self.load(self.root)

    def test_6_compress_the_ticked_files(self):
        s = self.s
        d = os.path.join(self.root, "Download")
        self.load(d)
        self.tap("notes.txt")
        self.tap("Music")
        s.click("fsCompress")
        s.wait_for("return !document.getElementById('compressModal').classList.contains('hidden')")
        self.assertEqual([c[0] for c in s.sheet()["chips"]], ["notes.txt", "Music"])
        # No dialogs on a phone: "Change…" does nothing, adding closes the sheet.
        s.click("destPick")
        self.assertTrue(s.sheet()["open"])
        s.click("addMore")
        self.assertFalse(s.sheet()["open"])
        self.assertEqual(self.state()["info"], "2 selected")  # the ticks stay for another go
        s.click("fsCompress")
        s.choose_format("zip")
        self.assertEqual(s.sheet()["dest"], os.path.join(d, "Download.zip"))
        s.create_archive()
        text, actions = s.toast(30)
        self.assertTrue(text.startswith("Created Download.zip · "), text)
        self.assertEqual(actions, [])
        peers.check(os.path.join(d, "Download.zip"), "zip",
                    {"notes.txt": b"my notes\n", "Music/song.mp3": open(os.path.join(d, "Music", "song.mp3"), "rb").read(),
                     "Music/Live/take.wav": open(os.path.join(d, "Music", "Live", "take.wav"), "rb").read()})


if __name__ == "__main__":
    harness.require_environment()
    unittest.main()
