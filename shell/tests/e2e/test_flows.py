"""The flows on whole files in the real window: extraction in each mode with
its notice, the test with its counts, repair offered after a failed test or
extraction, split and join, and the Tools menu with an archive open."""
import filecmp
import os
import unittest

import fixtures
import harness
import page


def files_under(root):
    return sorted(os.path.relpath(os.path.join(r, f), root) for r, _, fs in os.walk(root) for f in fs)


class FlowTests(page.PageTest):
    def folder(self, name):
        path = os.path.join(self.tmp.name, name)
        os.makedirs(path)
        return path

    def extract(self, js, *args):
        s = self.s
        s.clear_toast()
        s.run(js, *args)
        ran = s.ran(30)
        self.assertIn("ok", ran, ran)
        return s.toast()

    def test_1_extract_modes_of_an_archive_with_one_top_folder(self):
        s = self.s
        d = self.folder("one-top")
        archive = fixtures.zip_of(os.path.join(d, "Photos.zip"),
                                  [("photos/a.jpg", "a"), ("photos/sub/b.jpg", "b")])
        s.open_archive(archive)
        self.assertEqual(self.extract("return extractTo('smart')"), ["Extracted “photos”", ["Show in folder"]])
        self.assertEqual(files_under(os.path.join(d, "photos")), ["a.jpg", os.path.join("sub", "b.jpg")])
        self.assertEqual(self.extract("return extractTo('here')"), ["Extracted “photos”", ["Show in folder"]])
        self.assertEqual(files_under(os.path.join(d, "photos")),
                         ["a (2).jpg", "a.jpg", os.path.join("sub", "b (2).jpg"), os.path.join("sub", "b.jpg")])
        # "folder": a folder named after the archive, not made free.
        self.assertEqual(self.extract("return extractTo('folder')"), ["Extracted to Photos", ["Show in folder"]])
        self.assertEqual(files_under(os.path.join(d, "Photos")), [os.path.join("photos", "a.jpg"), os.path.join("photos", "sub", "b.jpg")])
        # One selected entry.
        self.assertEqual(self.extract("return extractTo('here', ['photos/sub/b.jpg'])"), ["Extracted b.jpg", ["Show in folder"]])
        self.assertIn(os.path.join("photos", "sub", "b (3).jpg"), files_under(d))
        # The Extract button takes the stored mode; the menu entries their own.
        s.script("localStorage.setItem('extractMode', 'folder')")
        s.clear_toast()
        try:
            self.assertEqual(s.script("return extractButtonMode()"), "folder")
            s.click("extractAll")
            self.assertEqual(s.script("return [extractButtonMode(), window.__extracts]")[1][-1][0], "folder",
                             s.script("return [extractButtonMode(), window.__extracts, localStorage.length]"))
            self.assertEqual(s.toast(), ["Extracted to Photos", ["Show in folder"]], s.script("return window.__extracts"))
        finally:
            s.script("localStorage.removeItem('extractMode')")
        s.clear_toast()
        s.click("extractMore")
        s.click_css("#extractMenu [data-mode=here]")
        self.assertFalse(s.script("return document.getElementById('extractMenu').classList.contains('open')"))
        self.assertEqual(s.toast(), ["Extracted “photos”", ["Show in folder"]])

    def test_2_extract_modes_of_an_archive_with_loose_files(self):
        s = self.s
        d = self.folder("loose")
        archive = fixtures.zip_of(os.path.join(d, "data.zip"), [("a.txt", "a"), ("b.txt", "b")])
        s.open_archive(archive)
        self.assertEqual(self.extract("return extractTo('smart')"), ["Extracted to data", ["Show in folder"]])
        self.assertEqual(files_under(os.path.join(d, "data")), ["a.txt", "b.txt"])
        self.assertEqual(self.extract("return extractTo('folder')"), ["Extracted to data (2)", ["Show in folder"]])
        self.assertEqual(self.extract("return extractTo('here')"), ["Extracted to loose", ["Show in folder"]])
        self.assertTrue(os.path.exists(os.path.join(d, "a.txt")))
        # An archive that is not the open one always reads "Extracted to".
        other = fixtures.zip_of(os.path.join(d, "single.zip"), [("top/x.txt", "x")])
        self.assertEqual(self.extract("return extractTo('here', null, arguments[0])", other), ["Extracted to loose", ["Show in folder"]])
        self.assertTrue(os.path.exists(os.path.join(d, "top", "x.txt")))

    def test_2b_rar_extraction(self):
        s = self.s
        d = self.folder("rar")
        src = os.path.join(d, "src")
        fixtures.write(os.path.join(src, "music", "a.txt"), "a")
        fixtures.write(os.path.join(src, "music", "b", "c.txt"), "c")
        archive = fixtures.rar_of(os.path.join(d, "songs.rar"), src)
        s.open_archive(archive)
        self.assertEqual(self.extract("return extractTo('smart')"), ["Extracted “music”", ["Show in folder"]])
        self.assertEqual(files_under(os.path.join(d, "music")), ["a.txt", os.path.join("b", "c.txt")])
        self.assertEqual(self.extract("return extractTo('folder')"), ["Extracted to songs", ["Show in folder"]])
        self.assertEqual(files_under(os.path.join(d, "songs")), [os.path.join("music", "a.txt"), os.path.join("music", "b", "c.txt")])

    def test_2c_refused_names_are_told_after_the_extraction(self):
        s = self.s
        d = self.folder("refused")
        archive = fixtures.zip_of(os.path.join(d, "mixed.zip"),
                                  [("../escape.txt", "x"), ("a.txt", "a"), ("b.txt", "b")])
        s.clear_toast()
        s.run("return extractTo('folder', null, arguments[0])", archive)
        dlg = s.dialog("Some items were left out")
        self.assertEqual(dlg["body"].strip().split("\n"),
                         ["!", "1 item was not extracted", '../escape.txt: entry name with ".." refused: ../escape.txt'])
        self.assertEqual(dlg["buttons"], [["OK", True]])
        self.assertEqual(s.toast(), ["Extracted to mixed", ["Show in folder"]])
        s.press_dialog("OK")
        self.assertIn("ok", s.ran())
        self.assertEqual(files_under(os.path.join(d, "mixed")), ["a.txt", "b.txt"])
        self.assertFalse(os.path.exists(os.path.join(d, "escape.txt")))

    def test_3_test_counts_and_repair_offered(self):
        s = self.s
        d = self.folder("test")
        good = fixtures.zip_of(os.path.join(d, "good.zip"), [(f"f{i}.txt", f"file {i}\n" * 40) for i in range(5)])
        s.run("return testArchive(arguments[0])", good)
        dlg = s.dialog("Test finished")
        self.assertEqual(dlg["body"].strip(), "✓\nAll 5 files are OK. No errors found.")
        self.assertEqual(dlg["buttons"], [["OK", True]])
        s.press_dialog("OK")
        self.assertEqual(s.ran(), {"ok": None})

        bad = fixtures.zip_of(os.path.join(d, "bad.zip"), [("docs/a.txt", "hello world " * 100), ("docs/b.txt", "second " * 100),
                                                          ("c.txt", "third")])
        fixtures.damage(bad, 30 + len("docs/a.txt") + 5)
        s.run("return testArchive(arguments[0])", bad)
        dlg = s.dialog("Problems found")
        self.assertEqual(dlg["body"].split("\n")[:3], ["!", "2 OK, 1 damaged", "docs/a.txt: Invalid checksum"])
        self.assertEqual(dlg["buttons"], [["Close", False], ["Repair", True]])
        s.press_dialog("Repair")
        dlg = s.dialog("Repair finished")
        self.assertEqual(dlg["buttons"], [["Close", False], ["Show", True]])
        self.assertRegex(dlg["body"], r"^!\nRecovered 2 files, 1 couldn't be saved\.\nSaved as bad.*\.zip\n")
        s.press_dialog("Close")
        self.assertEqual(s.ran(), {"ok": None})

        # A failed extraction whose message speaks of damage offers recovery.
        s.run("return extractTo('here', null, arguments[0])", bad)
        dlg = s.dialog("Extraction failed")
        self.assertEqual(dlg["body"].strip(), "docs/a.txt: Some data is damaged (checksum mismatch)")
        self.assertEqual(dlg["buttons"], [["Close", False], ["Recover what I can", True]])
        s.press_dialog("Recover what I can")
        s.dialog("Repair finished")
        s.press_dialog("Close")

        # A failure without damage offers only "Close".
        s.run("return extractTo('here', null, arguments[0])", os.path.join(d, "missing.zip"))
        dlg = s.dialog("Extraction failed")
        self.assertEqual(dlg["buttons"], [["Close", True]])
        s.press_dialog("Close")

    def test_4_split_and_join_round_trip(self):
        s = self.s
        d = self.folder("split")
        original = fixtures.write(os.path.join(d, "video.bin"), os.urandom(1 << 20) * 60)
        s.run("return splitFile(arguments[0])", original)
        dlg = s.dialog("Split video.bin")
        self.assertIn("Part size", dlg["body"])
        self.assertIn("Parts are saved next to the file as .001, .002… Pellago Zip opens them directly, and 7-Zip and WinRAR can join them.",
                      dlg["body"])
        self.assertEqual(s.script("return document.getElementById('spSel').selectedOptions[0].textContent"), "100 MB")
        self.assertEqual(dlg["buttons"], [["Cancel", False], ["Split", True]])
        s.script("document.getElementById('spSel').value = '25'")
        s.press_dialog("Split")
        self.assertEqual(s.toast(), ["Made 3 parts", ["Show"]])
        parts = sorted(f for f in os.listdir(d) if f.startswith("video.bin."))
        self.assertEqual(parts, ["video.bin.001", "video.bin.002", "video.bin.003"])
        self.assertEqual(os.path.getsize(os.path.join(d, "video.bin.001")), 25 << 20)

        s.clear_toast()
        s.run("return joinParts(arguments[0])", os.path.join(d, "video.bin.001"))
        self.assertEqual(s.toast(), ["Joined into video (2).bin", ["Show"]])
        self.assertTrue(filecmp.cmp(original, os.path.join(d, "video (2).bin"), shallow=False))

        # A cancelled split dialog ends the flow; a small file makes one part.
        s.run("return splitFile(arguments[0])", original)
        s.dialog("Split video.bin")
        s.press_dialog("Cancel")
        self.assertEqual(s.ran(), {"ok": None})
        small = fixtures.write(os.path.join(d, "small.txt"), "tiny")
        s.clear_toast()
        s.run("return splitFile(arguments[0])", small)
        s.dialog("Split small.txt")
        s.press_dialog("Split")
        self.assertEqual(s.toast(), ["Made 1 parts", ["Show"]])
        # Failures show their dialog.
        s.run("return joinParts(arguments[0])", os.path.join(d, "none.001"))
        self.assertEqual(s.dialog("Join failed")["buttons"], [["OK", True]])
        s.press_dialog("OK")

    def test_5_tools_menu_tests_the_open_archive(self):
        s = self.s
        d = self.folder("tools")
        archive = fixtures.zip_of(os.path.join(d, "open.zip"), [("x.txt", "x"), ("y.txt", "y"), ("z.txt", "z")])
        s.open_archive(archive)
        s.click("toolsBtn")
        s.click_css("#toolsMenu [data-tool=test]")
        self.assertFalse(s.script("return document.getElementById('toolsMenu').classList.contains('open')"))
        self.assertEqual(s.dialog("Test finished")["body"].strip(), "✓\nAll 3 files are OK. No errors found.")
        s.press_dialog("OK")
        s.click("testBtn")
        s.dialog("Test finished")
        s.press_dialog("OK")
        s.click("toolsBtn")
        s.click_css("#toolsMenu [data-tool=repair]")
        self.assertRegex(s.dialog("Repair finished")["body"], r"^✓\nRecovered 3 files\.\nSaved as ")
        s.press_dialog("Close")


if __name__ == "__main__":
    harness.require_environment()
    unittest.main()
