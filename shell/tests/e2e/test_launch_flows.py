"""What launch requests start in the real window: requests merged when they
arrive close together, each action of the launch flags, opened files that
are and are not archives, and the one-step compressions."""
import os
import time
import unittest
import zipfile

import fixtures
import harness
import page
import peers


class LaunchFlowTests(page.PageTest):
    @classmethod
    def make_fixtures(cls, d):
        cls.files = [fixtures.write(os.path.join(d, "ten", f"f{i}.txt"), f"file {i}\n" * 50) for i in range(10)]
        cls.archive = fixtures.zip_of(os.path.join(d, "a.zip"), [("a1.txt", "one"), ("a2.txt", "two")])
        cls.other = fixtures.zip_of(os.path.join(d, "b.zip"), [("b/x.txt", "x")])
        cls.notes = fixtures.write(os.path.join(d, "notes.txt"), "not an archive")
        cls.more_notes = fixtures.write(os.path.join(d, "more.txt"), "nor this")

    def setUp(self):
        super().setUp()
        s = self.s
        s.script("closeCompress(); goHome(); window.__extracts.length = 0")
        s.reset_calls()

    def queue(self, requests, gap_ms=0):
        """Hands launch requests to the page's queue, `gap_ms` apart, as the launch event does."""
        self.s.script("""const [requests, gap] = arguments;
            requests.forEach((r, i) => gap ? setTimeout(() => queueLaunch(r), i * gap) : queueLaunch(r));""",
                      requests, gap_ms)

    def test_1_ten_compress_zip_requests_make_one_archive(self):
        s = self.s
        s.script("""window.__queued = []; window.__started = [];
            const realQueue = queueLaunch;
            queueLaunch = (r) => { window.__queued.push(performance.now()); realQueue(r); };
            const realRun = runJob;
            runJob = (...a) => { window.__started.push(performance.now()); return realRun(...a); };""")
        self.queue([{"action": "compress-zip", "paths": [p]} for p in self.files], 100)
        text, actions = s.toast(30)
        self.assertRegex(text, r"^Created ten\.zip · [\d.]+ [KM]?B \(\d+% smaller\) · took \d+s$")
        self.assertEqual(actions, ["Show in folder"])
        queued, started = s.script("return [window.__queued, window.__started]")
        self.assertEqual(len(queued), 10)
        self.assertEqual(len(started), 1)
        # Started once, a batch time after the last request.
        self.assertGreaterEqual(started[0] - queued[-1], 440)
        archive = os.path.join(self.tmp.name, "ten", "ten.zip")
        expected = {f"f{i}.txt": (f"file {i}\n" * 50).encode() for i in range(10)}
        peers.check(archive, "zip", expected)
        self.assertEqual(s.sent("start_compress")[0]["req"]["options"], {"format": "zip", "level": 5, "threads": 0})

    def test_2_forwarded_compress_7z_uses_the_stored_level(self):
        s = self.s
        s.script("localStorage.setItem('level', '9')")
        try:
            self.assertEqual(s.launch_again("--compress-7z", self.files[0], self.files[1]), 0)
            text, actions = s.toast(30)
        finally:
            s.script("localStorage.removeItem('level')")
        self.assertRegex(text, r"^Created ten\.7z · ")
        self.assertEqual(actions, ["Show in folder"])
        req = s.sent("start_compress")[0]["req"]
        self.assertEqual(req["options"], {"format": "7z", "level": 9, "threads": 0})
        self.assertIsNone(req["split_mb"])
        peers.check(os.path.join(self.tmp.name, "ten", "ten.7z"), "7z",
                    {"f0.txt": (("file 0\n") * 50).encode(), "f1.txt": ("file 1\n" * 50).encode()})

    def test_3_open_requests(self):
        s = self.s
        # One archive, opened by the desktop: the archive view.
        s.open_documents(["file://" + self.archive])
        s.wait_for(f"return arc.path === {self.archive!r} && !document.getElementById('archive').classList.contains('hidden')")
        self.assertEqual(s.row_names(), ["a1.txt", "a2.txt"])
        s.click("homeBtn")
        # One file that is not an archive: the compress sheet.
        self.queue([{"action": "open", "paths": [self.notes]}])
        s.wait_for("return !document.getElementById('compressModal').classList.contains('hidden')")
        self.assertEqual([c[0] for c in s.sheet()["chips"]], ["notes.txt"])
        s.click("cCancel")
        # Two archives in one request, or in two requests within the batch time: the sheet with both.
        for requests in ([{"action": "open", "paths": [self.archive, self.other]}],
                         [{"action": "open", "paths": [self.archive]}, {"action": "open", "paths": [self.other]}]):
            s.script("closeCompress()")
            self.queue(requests, 200 if len(requests) > 1 else 0)
            s.wait_for("return !document.getElementById('compressModal').classList.contains('hidden')")
            self.assertEqual([c[0] for c in s.sheet()["chips"]], ["a.zip", "b.zip"])
            self.assertTrue(s.is_hidden("archive"))
        # A "compress" request replaces the open sheet's sources.
        self.queue([{"action": "compress", "paths": [self.notes, self.notes, self.more_notes]}])
        s.wait_for(f"return cmp.sources[0] === {self.notes!r}")
        self.assertEqual([c[0] for c in s.sheet()["chips"]], ["notes.txt", "more.txt"])
        s.click("cCancel")

    def test_4_extract_smart_with_mixed_files(self):
        s = self.s
        d = self.tmp.name
        # The same path twice is handled once; the file that is not an archive is left out without a word.
        self.queue([{"action": "extract-smart", "paths": [self.archive, self.notes, self.archive]}])
        self.assertEqual(s.toast(), ["Extracted to a", ["Show in folder"]])
        self.assertEqual(s.script("return window.__extracts"), [["smart", None, self.archive]])
        self.assertEqual(sorted(os.listdir(os.path.join(d, "a"))), ["a1.txt", "a2.txt"])
        self.assertEqual(s.sent("detect_format"), [{"path": self.archive}, {"path": self.notes}])
        s.clear_toast()
        self.queue([{"action": "extract-smart", "paths": [self.notes]}])
        self.assertEqual(s.toast(), ["notes.txt isn't an archive", []])
        s.clear_toast()
        self.queue([{"action": "extract-here", "paths": [self.notes]}, {"action": "extract-here", "paths": [self.more_notes]}])
        self.assertEqual(s.toast(), ["None of those are archives", []])
        # Forwarded from a second launch, with a test that comes after.
        s.clear_toast()
        self.assertEqual(s.launch_again("--extract-folder", self.other), 0)
        self.assertEqual(s.toast(), ["Extracted to b", ["Show in folder"]])
        self.assertEqual(sorted(os.listdir(os.path.join(d, "b", "b"))), ["x.txt"])

    def test_5_test_request_runs_a_pending_open_batch_first(self):
        s = self.s
        s.script("window.__t0 = performance.now(); window.__opened = null;"
                 "const realOpen = openArchive; openArchive = (p) => { window.__opened = performance.now() - window.__t0; return realOpen(p); };")
        self.queue([{"action": "open", "paths": [self.archive]}, {"action": "test", "paths": [self.other, self.archive]}], 50)
        self.assertEqual(s.dialog("Test finished")["body"].strip(), "✓\nAll 1 files are OK. No errors found.")
        opened = s.script("return window.__opened")
        self.assertIsNotNone(opened)
        self.assertLess(opened, 440)  # the open batch did not wait for its own time
        s.press_dialog("OK")
        # The tests run one after another: the second starts once the first dialog is closed.
        self.assertEqual(s.dialog("Test finished")["body"].strip(), "✓\nAll 2 files are OK. No errors found.")
        s.press_dialog("OK")
        self.assertEqual(s.script("return arc.path"), self.archive)

    def test_6_extract_to_asks_for_each_archive(self):
        s = self.s
        # The folder dialog is the native one (see the drop tests); here only
        # the order of the questions is looked at, each answered with no folder.
        s.script("""window.__asked = []; window.__realDest = extractDestination;
            extractDestination = (mode, path) => { window.__asked.push([mode, path]); return Promise.resolve(null); };""")
        try:
            self.queue([{"action": "extract-to", "paths": [self.archive, self.other]}])
            s.wait_for("return window.__asked.length === 2")
        finally:
            s.script("extractDestination = window.__realDest")
        self.assertEqual(s.script("return window.__asked"), [["choose", self.archive], ["choose", self.other]])


if __name__ == "__main__":
    harness.require_environment()
    unittest.main()
