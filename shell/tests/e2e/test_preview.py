"""The preview pane in the real window: an image with its size, long text,
binary data, entries too big to fetch, a PDF document in the pane's frame
under the page's policy, audio, errors from the back end, and answers that
arrive after the user moved on."""
import os
import unittest

import fixtures
import harness
import page

MiB = 1024 * 1024


class PreviewTests(page.PageTest):
    @classmethod
    def make_fixtures(cls, d):
        log = "".join(f"line {i:07d} of a long log\n" for i in range(120000)).encode()  # ~3 MiB
        cls.log_size = len(log)
        cls.archive = fixtures.zip_of(os.path.join(d, "mixed.zip"), [
            ("pics/photo.png", fixtures.png(320, 200)),
            ("pics/broken.png", b"not a png at all"),
            ("logs/big.log", log),
            ("small.txt", "héllo wörld\n"),
            ("bin/blob.bin", bytes(range(256)) * 8),
            ("bin/empty.dat", b""),
            ("docs/large.docx", os.urandom(5 * MiB)),
            ("docs/small.docx", b"PK\x03\x04" + bytes(1 * MiB)),
            ("docs/paper.pdf", fixtures.pdf("Hello from the preview")),
            ("media/tone.wav", fixtures.wav()),
            ("media/clip.mkv", b"\x1aE\xdf\xa3 not really a video"),
        ])
        cls.huge = fixtures.zeros_zip(os.path.join(d, "huge.zip"), "huge.txt", 300)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.s.script("""window.__csp = [];
            document.addEventListener('securitypolicyviolation', e => window.__csp.push(e.violatedDirective + ' ' + e.blockedURI));""")
        cls.s.open_archive(cls.archive)

    def tearDown(self):
        super().tearDown()
        self.assertEqual(self.s.script("return window.__csp"), [])

    def show(self, path, ready):
        s = self.s
        s.reset_calls()
        s.script("preview(nodeAt(arguments[0]))", path)
        self.assertFalse(s.is_hidden("preview"))
        s.wait_for("return " + ready, 20)
        return s.text("pvFoot")

    def facts(self):
        return self.s.script("return document.getElementById('pvFacts').textContent")

    def test_image_shows_with_its_size(self):
        s = self.s
        self.show("pics/photo.png", "document.getElementById('pvFacts').textContent.includes('×')")
        node = s.script("return [nodeAt('pics/photo.png').size, nodeAt('pics/photo.png').packed]")
        self.assertEqual(self.facts(), s.script("return fmtSize(arguments[0]) + ' · packed ' + fmtSize(arguments[1])", *node) + " · 320×200")
        self.assertEqual(s.text("pvName"), "photo.png")
        self.assertTrue(s.script("return document.querySelector('#pvBody img').src.startsWith('blob:')"))
        self.assertEqual(s.script("return document.querySelector('#pvFoot button').textContent"), "Extract this file")
        self.assertEqual(s.calls(), ["preview_entry"])
        self.show("pics/broken.png", "document.getElementById('pvBody').textContent === \"This image can't be shown.\"")

    def test_text_is_cut_at_400000_bytes(self):
        s = self.s
        self.show("logs/big.log", "!!document.querySelector('#pvBody pre')")
        text = s.script("return document.querySelector('#pvBody pre').textContent")
        self.assertEqual(len(text), 400000 + len("\n\n… (preview shows the first 400 KB)"))
        self.assertTrue(text.startswith("line 0000000 of a long log\n"))
        self.assertEqual(s.script("""const body = document.getElementById('pvBody');
            return [body.scrollTop, document.querySelector('#pvBody pre').getBoundingClientRect().top >= body.getBoundingClientRect().top]"""),
            [0, True], "the text starts at its first line")
        self.assertTrue(text.endswith("\n\n… (preview shows the first 400 KB)"))
        self.assertEqual(s.calls(), ["preview_entry"], "fetched whole, shown in part")
        self.show("small.txt", "!!document.querySelector('#pvBody pre')")
        self.assertEqual(s.script("return document.querySelector('#pvBody pre').textContent"), "héllo wörld\n")
        self.assertEqual(s.script("return getComputedStyle(document.querySelector('#pvBody pre')).webkitUserSelect"), "text")

    def test_binary_and_kinds_not_shown(self):
        s = self.s
        none = "document.getElementById('pvBody').textContent.includes('No preview for this file type.')"
        self.show("bin/blob.bin", none)
        self.assertEqual(s.script("return document.querySelector('#pvBody .ficon').textContent"), "BIN")
        self.assertEqual(s.calls(), ["preview_entry"])
        self.show("docs/small.docx", none)
        self.assertEqual(s.calls(), ["preview_entry"], "1 MiB of another kind is fetched, then tested")
        self.show("docs/large.docx", none)
        self.assertEqual(s.calls(), [], "5 MiB of another kind is never fetched")
        self.show("bin/empty.dat", "!!document.querySelector('#pvBody pre')")
        self.assertEqual(s.script("return document.querySelector('#pvBody pre').textContent"), "")

    def test_pdf_shows_in_the_frame(self):
        s = self.s
        self.show("docs/paper.pdf", "!!document.querySelector('#pvBody iframe')")
        s.wait_for("""const f = document.querySelector('#pvBody iframe');
            return f.contentDocument && !!f.contentDocument.querySelector('iframe, embed');""", 20)
        viewer = s.script("""const f = document.querySelector('#pvBody iframe');
            const inner = f.contentDocument.querySelector('iframe, embed');
            return [f.src.slice(0, 5), inner.getAttribute('src') || '', f.getBoundingClientRect().height]""")
        self.assertEqual(viewer[0], "blob:")
        self.assertTrue(viewer[1].startswith("webkit-pdfjs-viewer:"), viewer[1])
        self.assertGreater(viewer[2], 300, "the frame fills the pane")

    def test_audio_and_unknown_video_types(self):
        s = self.s
        self.show("media/tone.wav", "!!document.querySelector('#pvBody audio')")
        s.wait_for("return document.querySelector('#pvBody audio').readyState >= 1", 20)
        self.assertEqual(s.script("return [Math.round(document.querySelector('#pvBody audio').duration), "
                                  "document.querySelector('#pvBody audio').controls]"), [1, True])
        self.show("media/clip.mkv", "!!document.querySelector('#pvBody video')")
        self.assertEqual(s.script("return pvUrl.startsWith('blob:')"), True)
        s.click("pvClose")
        self.assertTrue(s.is_hidden("preview"))
        self.assertEqual(s.script("return [pvUrl, document.getElementById('pvBody').innerHTML]"), [None, ""])

    def test_media_stack_plays_the_listed_types(self):
        unplayable = self.s.script("""const v = document.createElement('video');
            return Object.values(MIME).filter(t => /^(audio|video)\\//.test(t) && !v.canPlayType(t));""")
        self.assertEqual(unplayable, [])

    def test_back_end_refusal_shows_its_message(self):
        s = self.s
        s.open_archive(self.huge)
        try:
            self.show("huge.txt", "document.getElementById('pvBody').textContent !== 'Loading…'")
            self.assertEqual(s.script("return document.getElementById('pvBody').textContent"), "File is too large to preview")
            self.assertFalse(s.is_hidden("preview"))
        finally:
            s.open_archive(self.archive)

    def test_stale_answers_are_dropped(self):
        s = self.s
        s.script("preview(nodeAt('logs/big.log')); preview(nodeAt('small.txt'));")
        s.wait_for("return !!document.querySelector('#pvBody pre')")
        s.script("return new Promise(r => setTimeout(r, 500))")
        self.assertEqual(s.text("pvName"), "small.txt")
        self.assertEqual(s.script("return document.querySelector('#pvBody pre').textContent"), "héllo wörld\n")

if __name__ == "__main__":
    harness.require_environment()
    unittest.main()
