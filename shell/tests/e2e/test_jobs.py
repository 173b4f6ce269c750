"""Jobs and passwords in the real window: the password prompt and its error
line on a ZIP AES archive, the progress sheet for long and short jobs,
cancelling a long extraction and a 7z compression."""
import json
import os
import re
import shutil
import time
import unittest

import fixtures
import harness
import page


class JobTests(page.PageTest):
    @classmethod
    def make_fixtures(cls, d):
        src = os.path.join(d, "secret-src")
        fixtures.write(os.path.join(src, "notes", "plan.txt"), "the plan\n" * 50)
        fixtures.write(os.path.join(src, "notes", "todo.txt"), "todo\n" * 20)
        fixtures.write(os.path.join(src, "readme.txt"), "read me\n")
        cls.aes = fixtures.aes_zip(os.path.join(d, "locked.zip"), src, "secret")
        cls.aes_copy = shutil.copy(cls.aes, os.path.join(d, "locked copy.zip"))
        cls.small = fixtures.zip_of(os.path.join(d, "small.zip"), [("a.txt", "a"), ("b.txt", "b")])
        # Three entries of 4000 MiB of zeros: seconds of work from an 18 MB file.
        cls.zeros = fixtures.zeros_zip(os.path.join(d, "zeros.zip"), "big.bin", 4000, count=3)
        cls.entry_size = 4000 << 20
        # 48 GB of zeros in 48 MB: a test that runs on for longer than any test here waits.
        cls.endless = fixtures.zeros_zip(os.path.join(d, "endless.zip"), "zeros.bin", 4000, count=12, level=9)
        # A file of 3000 MiB that takes no room: seconds of compressing.
        cls.sparse = os.path.join(d, "sparse", "disk.img")
        os.makedirs(os.path.dirname(cls.sparse))
        with open(cls.sparse, "wb") as f:
            f.truncate(3000 << 20)
        # 60 MiB of random characters from 64: many seconds of 7z compressing
        # (random bytes, like a real video's, are stored without that work).
        sixty_four = bytes(0x30 + (b & 0x3F) for b in range(256))
        cls.video = fixtures.write(os.path.join(d, "video", "video.mp4"), os.urandom(60 << 20).translate(sixty_four))

    def setUp(self):
        super().setUp()
        self.prompts = self.s.script("return window.__prompts")

    def prompt(self, timeout=20):
        """Waits for the next password prompt; answers its name line and whether the error line shows."""
        s = self.s
        s.wait_for(f"return window.__prompts > {self.prompts}", timeout)
        self.prompts += 1
        s.wait_for("return document.activeElement === document.getElementById('pwInput')")
        return [s.text("pwFor"), not s.is_hidden("pwErr")]

    def answer(self, text):
        self.s.driver.find_element(page.By.ID, "pwInput").send_keys(text + page.Keys.ENTER)

    def test_1_password_prompt_error_line(self):
        s = self.s
        s.open_archive(self.aes)
        self.assertIn("🔒 encrypted", s.text("arcMeta"))
        s.double_click_row("notes")
        self.assertEqual(s.script("return document.querySelectorAll('#rows svg.lock').length"), 2)
        s.run("return testArchive(arc.path)")
        # First prompt: no error line. A wrong password brings it back with the line.
        self.assertEqual(self.prompt(), ["locked.zip", False])
        self.assertEqual(s.script("return document.getElementById('pwErr').textContent"), "Wrong password, try again.")
        s.click("pwShow")
        self.assertEqual(s.script("return document.getElementById('pwInput').type"), "text")
        self.answer("nope")
        self.assertEqual(self.prompt(), ["locked.zip", True])
        self.assertEqual(s.script("return document.getElementById('pwInput').type"), "password", "each prompt hides the characters")
        s.click("pwCancel")
        self.assertEqual(s.ran(), {"ok": None})
        self.assertTrue(s.is_hidden("dlgModal"), "a cancelled test shows nothing")
        # The wrong password is remembered: the next prompt shows the line at once.
        s.run("return testArchive(arc.path)")
        self.assertEqual(self.prompt(), ["locked.zip", True])
        self.answer("secret")
        d = s.dialog("Test finished")
        self.assertEqual(d["body"].strip(), "✓\nAll 3 files are OK. No errors found.")
        s.press_dialog("OK")
        # The right one is used first for every later operation, without a prompt.
        s.script("preview(nodeAt('notes/plan.txt'))")
        s.wait_for("return !!document.querySelector('#pvBody pre')")
        self.assertTrue(s.script("return document.querySelector('#pvBody pre').textContent.startsWith('the plan')"))
        self.assertTrue(s.is_hidden("pwModal"))
        s.script("hidePreview()")

    def test_2_empty_unlock_and_cancel_during_extraction(self):
        s = self.s
        s.clear_toast()
        s.run("return extractTo('here', null, arguments[0])", self.aes_copy)
        self.assertEqual(self.prompt(), ["locked copy.zip", False])
        self.answer("")  # no password: the prompt comes back, with the line
        self.assertEqual(self.prompt(), ["locked copy.zip", True])
        s.click("pwCancel")
        self.assertEqual(s.toast(), ["Cancelled", []])
        self.assertTrue(s.is_hidden("dlgModal"))
        self.assertFalse(os.path.exists(os.path.join(self.tmp.name, "readme.txt")))

    def test_3_short_job_never_shows_the_progress_sheet(self):
        s = self.s
        before = s.call("start_test", {"path": self.small})["ok"]
        s.call("forget_job", {"id": before})
        s.reset_progress_watch()
        s.run("return testArchive(arguments[0])", self.small)
        d = s.dialog("Test finished")
        self.assertEqual(d["body"].strip(), "✓\nAll 2 files are OK. No errors found.")
        s.press_dialog("OK")
        self.assertFalse(s.progress_shown())
        self.assertEqual(s.call("job_status", {"id": before + 1}), {"ok": {"state": "missing"}}, "forgotten")

    def wait_for_progress(self):
        self.s.wait_for("return !document.getElementById('progressModal').classList.contains('hidden')", 20)

    def test_4_long_job_shows_progress_and_cancels(self):
        s = self.s
        s.reset_progress_watch()
        s.run("return testArchive(arguments[0])", self.zeros)
        self.wait_for_progress()
        total = s.script("return fmtSize(arguments[0])", os.path.getsize(self.zeros))
        s.wait_for("return document.querySelector('#jobList .p-stats').textContent.includes(' of ')")
        [block] = s.job_blocks()
        self.assertEqual((block["title"], block["cancel"]), ("Testing zeros.zip", True))
        self.assertRegex(block["pct"], r"^\d{1,2}%$")
        self.assertRegex(block["stats"], r"^[\d.]+ [KMG]?B of " + total + r"( · [\d.]+ [KMG]?B/s)?( · \S+ left)?$")
        self.assertRegex(block["current"], r"^big[123]\.bin$")
        s.watch_blocks()
        s.cancel_block("Testing zeros.zip")
        self.assertEqual(s.ran(), {"ok": None})
        # From the press until the job has ended the block says it is being cancelled, and which job it is.
        looks = s.watched_blocks()
        pressed = next(i for i, blocks in enumerate(looks) if not blocks[0]["cancel"])
        cancelling = [{"title": "Cancelling…", "pct": "", "stats": "Testing zeros.zip", "current": "", "cancel": False}]
        self.assertEqual(looks[pressed:], [cancelling] * (len(looks) - pressed))
        self.assertTrue(s.is_hidden("progressModal"))
        self.assertTrue(s.is_hidden("dlgModal"), "a cancelled test shows nothing")
        self.assertTrue(s.progress_shown())

    def test_5_cancel_during_a_long_extraction(self):
        s = self.s
        s.clear_toast()
        dest = os.path.join(self.tmp.name, "zeros")
        s.run("return extractTo('folder', null, arguments[0])", self.zeros)
        self.wait_for_progress()
        self.assertEqual([(b["title"], b["cancel"]) for b in s.job_blocks()], [("Extracting zeros.zip", True)])
        s.cancel_block("Extracting zeros.zip")
        self.assertEqual(s.ran(), {"ok": None})
        self.assertEqual(s.toast(), ["Cancelled", []])
        self.assertTrue(s.is_hidden("dlgModal"))
        # Entries finished before the cancel stay whole; the one being written is gone.
        left = [os.path.join(r, f) for r, _, files in os.walk(dest) for f in files] if os.path.isdir(dest) else []
        self.assertLess(len(left), 3)
        self.assertEqual([f for f in left if os.path.getsize(f) != self.entry_size], [], "no partial file stays")

    def test_6_two_jobs_started_100_ms_apart(self):
        """Each job has its own block and its own Cancel; the end of one leaves the other shown."""
        s = self.s
        s.clear_toast()
        dest = os.path.join(self.tmp.name, "sparse", "disk.zip")
        s.open_compress([self.sparse])
        s.choose_format("zip")
        s.put_field("destPath", dest)
        s.script("""window.__ended = [];
            createArchive().then(() => window.__ended.push('compress'));
            setTimeout(() => testArchive(arguments[0]).then(() => window.__ended.push('test')), 100);""", self.endless)
        s.wait_for("return document.querySelectorAll('#jobList .job:not(.hidden)').length === 2")
        s.wait_for("return [...document.querySelectorAll('#jobList .p-stats')].every(e => e.textContent.includes(' of '))")
        self.assertEqual([(b["title"], b["cancel"]) for b in s.job_blocks()],
                         [("Compressing to disk.zip", True), ("Testing endless.zip", True)])
        # The first job's Cancel cancels the first job.
        s.cancel_block("Compressing to disk.zip")
        self.assertEqual(s.toast(), ["Cancelled. No archive was created.", []])
        self.assertEqual(s.script("return window.__ended"), ["compress"])
        self.assertFalse(os.path.exists(dest))
        # The other job is still shown, and still moving.
        self.assertFalse(s.is_hidden("progressModal"))
        [block] = s.job_blocks()
        self.assertEqual((block["title"], block["cancel"]), ("Testing endless.zip", True))
        s.wait_for("return document.querySelector('#jobList .job:not(.hidden) .p-stats').textContent !== "
                   + json.dumps(block["stats"]), 20)
        s.cancel_block("Testing endless.zip")
        s.wait_for("return window.__ended.length === 2", 30)
        self.assertTrue(s.is_hidden("progressModal"))
        self.assertTrue(s.is_hidden("dlgModal"), "a cancelled test shows nothing")
        self.assertEqual(s.script("return jobViews.size"), 0)

    def test_7_cancelling_shows_until_the_job_has_ended(self):
        """From the press of Cancel until the job has ended, its block reads
        "Cancelling…" and which job it is; no figures come back, not even
        those of the last answer."""
        s = self.s
        s.run("return testArchive(arguments[0])", self.endless)
        self.wait_for_progress()
        s.wait_for("return /^\\d+%$/.test(document.querySelector('#jobList .p-pct').textContent)")
        s.watch_blocks()
        s.cancel_block("Testing endless.zip")
        self.assertEqual(s.ran(60), {"ok": None})
        looks = s.watched_blocks()
        pressed = next(i for i, blocks in enumerate(looks) if not blocks[0]["cancel"])
        cancelling = [{"title": "Cancelling…", "pct": "", "stats": "Testing endless.zip", "current": "", "cancel": False}]
        self.assertEqual(looks[pressed:], [cancelling] * (len(looks) - pressed))
        self.assertTrue(s.is_hidden("progressModal"))
        self.assertTrue(s.is_hidden("dlgModal"))

    def test_8_cancel_a_7z_compression_while_its_last_part_compresses(self):
        """A 7z compression at the default level shows its percentage rising as
        the encoders work, not "Finishing…" once the input is read. Cancel
        pressed half-way, with every chunk of the file already being
        compressed, ends the job at once as cancelled: no "Created" notice,
        no archive and no partial file."""
        s = self.s
        s.clear_toast()
        folder = os.path.dirname(self.video)
        dest = os.path.join(folder, "video.7z")
        s.open_compress([self.video])
        s.choose_format("7z")
        self.assertEqual(s.sheet()["level"], "5")
        s.put_field("destPath", dest)
        s.watch_blocks()
        started_at = time.monotonic()
        s.create_archive()
        self.wait_for_progress()
        s.wait_for("return (m => !!m && +m[1] >= 40)(/^(\\d+)%$/.exec(document.querySelector('#jobList .p-pct').textContent))", 120)
        pressed_at = time.monotonic()
        s.cancel_block("Compressing to video.7z")
        self.assertEqual(s.toast(), ["Cancelled. No archive was created.", []])
        took = time.monotonic() - pressed_at
        # The job itself ends within half a second; the rest is the page's
        # polling. Measured against the time the first 40% took, so that a
        # busy machine, which slows both alike, does not fail the test: a
        # cancel that waited for the encoders would take more than that again.
        self.assertLess(took, (pressed_at - started_at) / 2)
        looks = s.watched_blocks()
        pressed = next(i for i, blocks in enumerate(looks) if not blocks[0]["cancel"])
        shown = [blocks[0]["pct"] for blocks in looks[:pressed]]
        self.assertTrue(all(pct == "" or re.fullmatch(r"\d{1,2}%", pct) for pct in shown), shown)
        self.assertGreater(len(set(shown) - {""}), 3, "the percentage rises while the encoders work")
        self.assertTrue(s.is_hidden("progressModal"))
        self.assertEqual(sorted(os.listdir(folder)), ["video.mp4"], "neither the archive nor its partial file stays")
        # Nothing comes after the cancel: no notice of a created archive, no archive.
        time.sleep(1)
        self.assertEqual(s.toast(), ["Cancelled. No archive was created.", []])
        self.assertEqual(sorted(os.listdir(folder)), ["video.mp4"])


if __name__ == "__main__":
    harness.require_environment()
    unittest.main()
