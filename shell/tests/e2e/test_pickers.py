"""Flows that go through the native open dialogs: "Extract to…", the
selection's and the preview's extraction, and the Tools menu's pickers.
These use the real keyboard."""
import filecmp
import os
import unittest

import fixtures
import harness
import page


class PickerTests(page.PageTest):
    @classmethod
    def make_fixtures(cls, d):
        cls.archive = fixtures.zip_of(os.path.join(d, "docs.zip"), [("docs/a.txt", "alpha"), ("docs/b.txt", "beta"),
                                                                   ("top.txt", "top")])

    def choose(self, title, path):
        self.s.answer_dialog(title, [("key", "ctrl+l"), ("type", path), ("key", "Return")])

    def target(self, name):
        path = os.path.join(self.tmp.name, name)
        os.makedirs(path, exist_ok=True)
        return path

    def test_1_extract_to_a_chosen_folder(self):
        s = self.s
        s.open_archive(self.archive)
        dest = self.target("chosen")
        s.click("extractMore")
        s.click_css("#extractMenu [data-mode=choose]")
        self.choose("Extract to", dest)
        self.assertEqual(s.toast(), ["Extracted to chosen", ["Show in folder"]])
        self.assertTrue(filecmp.cmp(os.path.join(dest, "docs", "a.txt"), os.path.join(dest, "docs", "a.txt")))
        self.assertEqual(sorted(os.listdir(dest)), ["docs", "top.txt"])

    def test_2_selection_and_preview_extract_one_entry(self):
        s = self.s
        s.open_archive(self.archive)
        s.double_click_row("docs")
        s.click_row("b.txt")
        self.assertFalse(s.is_hidden("selbar"))
        dest = self.target("one")
        s.click("extractSel")
        self.choose("Extract to", dest)
        self.assertEqual(s.toast(), ["Extracted b.txt", ["Show in folder"]])
        self.assertEqual(os.listdir(os.path.join(dest, "docs")), ["b.txt"])

        s.clear_toast()
        s.script("preview(nodeAt('docs/a.txt'))")
        s.wait_for("return !!document.querySelector('#pvBody pre')")
        s.click_css("#pvFoot button")
        # (An empty folder again: the dialog would pick the first subfolder of a filled one.)
        dest = self.target("two")
        self.choose("Extract to", dest)
        self.assertEqual(s.toast(), ["Extracted a.txt", ["Show in folder"]])
        self.assertEqual(os.listdir(os.path.join(dest, "docs")), ["a.txt"])
        s.script("hidePreview()")

    def test_3_closing_the_folder_dialog_ends_quietly(self):
        s = self.s
        s.open_archive(self.archive)
        s.run("return extractTo('choose')")
        s.answer_dialog("Extract to", [("key", "Escape")])
        self.assertEqual(s.ran(), {"ok": None})
        self.assertTrue(s.is_hidden("toast"))
        self.assertTrue(s.is_hidden("dlgModal"))

    def test_4_tools_pick_files_on_the_home_view(self):
        s = self.s
        s.click("homeBtn")
        s.click("toolsBtn")
        s.click_css("#toolsMenu [data-tool=test]")
        self.choose("Archive to test", self.archive)
        self.assertEqual(s.dialog("Test finished")["body"].strip(), "✓\nAll 3 files are OK. No errors found.")
        s.press_dialog("OK")

        d = self.target("parts")
        original = fixtures.write(os.path.join(d, "disk.img"), os.urandom(1 << 20) * 30)
        s.click("toolsBtn")
        s.click_css("#toolsMenu [data-tool=split]")
        self.choose("File to split", original)
        s.dialog("Split disk.img")
        s.script("document.getElementById('spSel').value = '25'")
        s.press_dialog("Split")
        self.assertEqual(s.toast(), ["Made 2 parts", ["Show"]])

        s.clear_toast()
        s.click("toolsBtn")
        s.click_css("#toolsMenu [data-tool=join]")
        self.choose("First part (.001)", os.path.join(d, "disk.img.001"))
        self.assertEqual(s.toast(), ["Joined into disk (2).img", ["Show"]])
        self.assertTrue(filecmp.cmp(original, os.path.join(d, "disk (2).img"), shallow=False))


if __name__ == "__main__":
    harness.require_environment()
    unittest.main()
