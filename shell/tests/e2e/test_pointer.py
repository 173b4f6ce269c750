"""The file list under the real mouse pointer: as the wheel scrolls the list
under a pointer at rest, and as the pointer moves, exactly the row under
the pointer looks pointed at. Moves the display's pointer and turns its
wheel (xdotool), so it runs alone."""
import os
import subprocess
import time
import unittest

import fixtures
import harness
import page


def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True, timeout=10).stdout


class PointerTests(page.PageTest):
    @classmethod
    def make_fixtures(cls, d):
        cls.big = fixtures.many_files_zip(os.path.join(d, "big.zip"), "many", 12001)

    def setUp(self):
        super().setUp()
        self.s.script("""window.__pointer = null;
            document.addEventListener('pointermove', e => { window.__pointer = [e.clientX, e.clientY]; }, true);""")

    def window(self):
        """The program's window: its id and place on the display."""
        wid = xdotool("search", "--onlyvisible", "--name", "Pellago Zip$").split()[0]
        xdotool("windowraise", wid)
        return self.s.window_geometry(wid)

    def point_at(self, x, y):
        """Moves the pointer to (x, y) of the page and waits until the page has seen it there."""
        g = self.window()
        xdotool("mousemove", str(g["X"] + x), str(g["Y"] + y))
        self.s.wait_for(f"return JSON.stringify(window.__pointer) === '{[x, y]}'.replace(/ /g, '')")

    def scroll(self, button, clicks):
        """Turns the wheel (4 up, 5 down) and waits until the list has come to rest."""
        for _ in range(clicks):
            xdotool("click", button)
        top = "return document.querySelector('#archive .table-wrap').scrollTop"
        last = None
        for _ in range(100):
            self.s.driver.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
            now = self.s.script(top)
            if now == last:
                break
            last = now
            time.sleep(0.05)
        return last

    def looks(self):
        """The rows drawn with a background of their own (other than the
        selection's), and the row under the pointer."""
        return self.s.script("""const [x, y] = window.__pointer;
            const under = document.elementFromPoint(x, y).closest('#rows .row');
            const drawn = [...document.querySelectorAll('#rows .row:not(.hidden):not(.sel)')]
              .filter(r => getComputedStyle(r).backgroundColor !== 'rgba(0, 0, 0, 0)').map(r => r.dataset.i);
            return {drawn, under: under ? under.dataset.i : null};""")

    def assert_only_the_row_under_the_pointer(self, where):
        looks = self.looks()
        self.assertIsNotNone(looks["under"], where)
        self.assertEqual(looks["drawn"], [looks["under"]], where)

    def test_1_one_row_looks_pointed_at_while_the_wheel_scrolls(self):
        s = self.s
        s.open_archive(self.big, timeout=60)
        s.script("goTo('many')")
        s.drawn()
        self.point_at(300, 400)
        self.assert_only_the_row_under_the_pointer("before scrolling")
        tops = []
        for round in range(4):
            tops.append(self.scroll("5", 15))
            self.assert_only_the_row_under_the_pointer(("down", round, tops))
        self.assertGreater(tops[-1], tops[0], "the wheel scrolled the list")
        up = self.scroll("4", 20)
        self.assertLess(up, tops[-1])
        self.assert_only_the_row_under_the_pointer("up")
        # The pointer moves on: the row it left looks as the others do.
        self.point_at(300, 250)
        self.assert_only_the_row_under_the_pointer("moved")
        # Over the column headers no row looks pointed at.
        head = s.script("const r = document.querySelector('#archive .files-head').getBoundingClientRect();"
                        " return Math.round(r.top + r.height / 2)")
        self.point_at(300, head)
        self.assertEqual(self.looks()["drawn"], [])
        xdotool("mousemove", "0", "0")


if __name__ == "__main__":
    harness.require_environment()
    unittest.main()
