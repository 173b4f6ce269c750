"""The window keeps answering while a command reads a large archive: the
commands that read files run off the window's thread."""
import base64
import os
import random
import subprocess
import tempfile
import unittest

import harness

# Page side: lists the archive and, until the listing answers, calls a
# trivial command again and again, timing each answer.
PING_WHILE_LISTING = """
const [path, done] = arguments;
const shell = window.__SHELL__;
let listed = null;
const began = performance.now();
shell.core.invoke('list_archive', {path}).then(
  v => { listed = {entries: v.entries.map(e => e.path), took: performance.now() - began}; },
  e => { listed = {err: e}; });
(async () => {
  const pings = [];
  while (listed === null) {
    const start = performance.now();
    await shell.core.invoke('platform_info', {});
    const took = performance.now() - start;
    if (listed === null) pings.push(took);
    await new Promise(r => setTimeout(r, 10));
  }
  done({listed, pings});
})();
"""


class ResponsiveTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        # About 24 MB of text that bzip2 barely shrinks: listing it means
        # decompressing all of it, which takes a second or more.
        text = os.path.join(cls.tmp.name, "big.txt")
        with open(text, "wb") as f:
            f.write(base64.encodebytes(random.Random(7).randbytes(18_000_000)))
        cls.archive = os.path.join(cls.tmp.name, "big.tar.bz2")
        subprocess.run(["tar", "-cjf", cls.archive, "-C", cls.tmp.name, "big.txt"], check=True)
        os.remove(text)
        cls.s = harness.Session()

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.tmp.cleanup()

    def test_page_answers_within_100_ms_while_a_large_tar_is_listed(self):
        self.s.driver.set_script_timeout(120)
        out = self.s.driver.execute_async_script(PING_WHILE_LISTING, self.archive)
        self.assertEqual(out["listed"]["entries"], ["big.txt"])
        pings = sorted(out["pings"])
        # Answers came while the listing ran: none would, were the listing
        # on the window's thread.
        self.assertGreaterEqual(len(pings), 5, out)
        # The page answers within 100 ms. On a busy machine the system may
        # now and then hold any thread for longer, so the slowest twentieth
        # is left out; no answer may have waited as long as half the listing.
        self.assertLess(pings[int(len(pings) * 0.95) - 1], 100, pings[-10:])
        self.assertLess(pings[-1], out["listed"]["took"] / 2, (pings[-10:], out["listed"]["took"]))


if __name__ == "__main__":
    harness.require_environment()
    unittest.main()
