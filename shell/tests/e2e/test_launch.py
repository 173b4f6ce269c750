"""Launch requests that reach the running copy, files dropped on the window,
and the native file dialogs. These use the real pointer and keyboard."""
import os
import tempfile
import unittest

import harness


class LaunchTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.s = harness.Session()

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.tmp.cleanup()

    def launches(self, count):
        self.s.wait_for(f"return window.__seen.launch.length >= {count}")
        return self.s.seen("launch")

    def test_1_second_launch_is_forwarded(self):
        self.assertEqual(self.s.call("take_launch")["ok"]["action"], "")  # the page took the first one
        self.assertEqual(self.s.launch_again("--compress-zip", "a", "b"), 0)
        self.assertEqual(self.launches(1)[-1], {"action": "compress-zip", "paths": ["a", "b"]})
        # A forwarded launch leaves the stored request alone.
        self.assertEqual(self.s.call("take_launch"), {"ok": {"action": "", "paths": []}})

    def test_2_opened_documents_become_an_open_request(self):
        seen = len(self.s.seen("launch"))
        # A file on a server names no local file: it gives no path.
        self.s.open_documents(["file:///tmp/My%20File.zip", "file://server/c.zip", "file://localhost/tmp/b.7z"])
        self.assertEqual(self.launches(seen + 1)[-1], {"action": "open", "paths": ["/tmp/My File.zip", "/tmp/b.7z"]})
        self.assertEqual(self.s.call("take_launch"), {"ok": {"action": "open", "paths": ["/tmp/My File.zip", "/tmp/b.7z"]}})
        # GApplication's own open call carries URIs too.
        self.s.open_documents(["file://server/d.zip", "file:///tmp/e.tar"], interface="org.gtk.Application")
        self.assertEqual(self.launches(seen + 2)[-1], {"action": "open", "paths": ["/tmp/e.tar"]})
        self.s.open_documents(["file://server/only.zip"])
        self.assertEqual(self.launches(seen + 3)[-1], {"action": "open", "paths": []})
        self.assertEqual(self.s.call("take_launch"), {"ok": {"action": "open", "paths": []}})

    def test_2b_forwarded_launch_with_urls(self):
        # What the desktop starts for "open with" (Exec=... %U) when the program already runs.
        seen = len(self.s.seen("launch"))
        self.assertEqual(self.s.launch_again("file:///tmp/x%20y.zip", "file://server/c.zip"), 0)
        self.assertEqual(self.launches(seen + 1)[-1], {"action": "open", "paths": ["/tmp/x y.zip"]})

    def test_3_dropped_files_reach_the_page(self):
        paths = []
        for name in ["one.txt", "two words.zip"]:
            p = os.path.join(self.tmp.name, name)
            with open(p, "w") as f:
                f.write(name)
            paths.append(p)
        during = {}

        def look():
            self.s.wait_for("return !document.getElementById('dragVeil').classList.contains('hidden')")
            during["hot"] = self.s.script("return document.getElementById('dropZone').classList.contains('hot')")

        self.s.drop_files(paths, while_over=look)
        self.assertTrue(during["hot"])
        self.s.wait_for("return window.__seen.drag.some(e => e.type === 'drop')")
        events = self.s.seen("drag")
        enter = [e for e in events if e["type"] == "enter"]
        drop = [e for e in events if e["type"] == "drop"]
        self.assertEqual(len(enter), 1)
        self.assertEqual(enter[0]["paths"], paths)
        self.assertEqual(len(drop), 1)
        self.assertEqual(drop[0]["paths"], paths)
        self.assertIn("position", drop[0])
        self.assertTrue(self.s.is_hidden("dragVeil"))
        self.assertFalse(self.s.script("return document.getElementById('dropZone').classList.contains('hot')"))

    def test_4_open_dialog_answers_the_chosen_files(self):
        folder = os.path.join(self.tmp.name, "pick")
        os.makedirs(folder)
        target = os.path.join(folder, "chosen.zip")
        with open(target, "w") as f:
            f.write("x")
        self.s.start_call("plugin:dialog|open", {"options": {
            "title": "Pick for test", "multiple": True, "defaultPath": folder,
            "filters": [{"name": "Archives", "extensions": ["zip", "7z"]}, {"name": "All files", "extensions": ["*"]}]}})
        self.s.answer_dialog("Pick for test", [("key", "ctrl+l"), ("type", "chosen.zip"), ("key", "Return")])
        self.assertEqual(self.s.result(), {"ok": [target]})

    def test_5_save_dialog_starts_at_the_default_path(self):
        proposed = os.path.join(self.tmp.name, "new archive.7z")
        self.s.start_call("plugin:dialog|save", {"options": {"title": "Save for test", "defaultPath": proposed}})
        self.s.answer_dialog("Save for test", [("key", "Return")])
        self.assertEqual(self.s.result(), {"ok": proposed})

    def test_6_cancelled_dialog_answers_null(self):
        self.s.start_call("plugin:dialog|open", {"options": {"title": "Cancel for test", "directory": True}})
        self.s.answer_dialog("Cancel for test", [("key", "Escape")])
        self.assertEqual(self.s.result(), {"ok": None})


if __name__ == "__main__":
    harness.require_environment()
    unittest.main()
