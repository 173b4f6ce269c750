"""Files dropped on the window with the real pointer, and the native
dialogs of the Open and New buttons and of the compress sheet, answered
with the real keyboard."""
import os
import unittest

import fixtures
import harness
import page
import peers


class DropTests(page.PageTest):
    @classmethod
    def make_fixtures(cls, d):
        cls.archive = fixtures.zip_of(os.path.join(d, "dropped.zip"), [("in/x.txt", "x"), ("y.txt", "y")])
        cls.folder = os.path.join(d, "album")
        fixtures.write(os.path.join(cls.folder, "p1.txt"), "photo 1")
        cls.files = [fixtures.write(os.path.join(d, "loose", f"n{i}.txt"), f"note {i}") for i in range(5)]

    def setUp(self):
        super().setUp()
        self.s.script("closeCompress(); goHome()")

    def chips(self):
        return [c[0] for c in self.s.sheet()["chips"]]

    def sheet_opens(self):
        self.s.wait_for("return !document.getElementById('compressModal').classList.contains('hidden')")

    def choose(self, title, path):
        self.s.answer_dialog(title, [("key", "ctrl+l"), ("type", path), ("key", "Return")])

    def test_1_dropped_archive_opens(self):
        s = self.s
        s.drop_files([self.archive])
        s.wait_for(f"return arc.path === {self.archive!r}")
        self.assertEqual(s.row_names(), ["in", "y.txt"])
        self.assertTrue(s.is_hidden("dragVeil"))

    def test_2_dropped_folder_and_files_open_the_sheet(self):
        s = self.s
        s.drop_files([self.folder])
        self.sheet_opens()
        self.assertEqual(self.chips(), ["album"])
        s.click("cCancel")
        # Dropped on the archive view too.
        s.open_archive(self.archive)
        s.drop_files(self.files[:3])
        self.sheet_opens()
        self.assertEqual(self.chips(), ["n0.txt", "n1.txt", "n2.txt"])
        # Two more onto the open sheet are added to it, repeats included.
        s.drop_files([self.files[3], self.files[0]])
        s.wait_for("return cmp.sources.length === 5")
        self.assertEqual(self.chips(), ["n0.txt", "n1.txt", "n2.txt", "n3.txt", "n0.txt"])

    def test_3_sheet_dialogs_add_and_save_as(self):
        s = self.s
        s.open_compress([self.files[0]])
        s.click("addMore")
        self.choose("Add files", self.files[1])
        s.wait_for("return cmp.sources.length === 2")
        s.click("addFolder")
        self.choose("Add folder", self.folder)
        s.wait_for("return cmp.sources.length === 3")
        self.assertEqual(self.chips(), ["n0.txt", "n1.txt", "album"])
        dest = os.path.join(self.tmp.name, "chosen name.zip")
        s.click("destPick")
        self.s.answer_dialog("Save archive as", [("key", "ctrl+a"), ("type", dest), ("key", "Return")])
        s.wait_for(f"return document.getElementById('destPath').value === {dest!r}")
        # The chosen name keeps its extension until the format changes.
        s.choose_format("7z")
        self.assertEqual(s.sheet()["dest"], dest[:-4] + ".7z")
        s.create_archive()
        text, _ = s.toast(30)
        self.assertTrue(text.startswith("Created chosen name.7z · "), text)
        peers.check(dest[:-4] + ".7z", "7z", {"n0.txt": b"note 0", "n1.txt": b"note 1", "album/p1.txt": b"photo 1"})

    def test_4_open_and_new_buttons(self):
        s = self.s
        s.click("openBtn")
        self.choose("Open archive", self.archive)
        s.wait_for(f"return arc.path === {self.archive!r}")
        s.click("homeBtn")
        s.click("homeNew")
        self.choose("Choose files to compress", self.files[4])
        self.sheet_opens()
        self.assertEqual(self.chips(), ["n4.txt"])


if __name__ == "__main__":
    harness.require_environment()
    unittest.main()
