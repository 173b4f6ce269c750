"""The archive view in the real window: folders implied by file paths, the
meta line and title, sort orders, search, clicks and keys, a folder of
12,000 files, and archives that cannot be opened."""
import os
import time
import unittest

import fixtures
import harness
import page
from page import Keys


class ArchiveViewTests(page.PageTest):
    @classmethod
    def make_fixtures(cls, d):
        cls.members = [
            ("docs/guide/c.txt", "c" * 3000),
            ("docs/file10.txt", "ten " * 10),
            ("docs/file2.txt", "two " * 200),
            ("empty/", b""),
            ("photo.png", fixtures.png(40, 30)),
            ("File1.TXT", "x" * 50000),
            ("notes.md", "# notes\n"),
        ]
        cls.mixed = fixtures.zip_of(os.path.join(d, "mixed.zip"), cls.members)
        src = os.path.join(d, "tree")
        fixtures.write(os.path.join(src, "top", "inner", "deep.txt"), "deep")
        fixtures.write(os.path.join(src, "top", "a.log"), "log line\n" * 100)
        cls.targz = fixtures.tar_of(os.path.join(d, "set.tar.gz"), src)
        cls.rar = fixtures.rar_of(os.path.join(d, "notes.rar"), src)
        cls.solid7z = fixtures.sevenz_of(os.path.join(d, "solid.7z"), src, "-ms=on")
        cls.big = fixtures.many_files_zip(os.path.join(d, "big.zip"), "many", 12000)
        cls.not_archive = fixtures.write(os.path.join(d, "plain notes.txt"), "just text, not an archive\n" * 20)
        good = fixtures.zip_of(os.path.join(d, "broken.zip"), [("keep/a.txt", "alpha " * 200), ("keep/b.txt", "beta " * 200)])
        data = open(good, "rb").read()
        first = data.find(b"PK\x01\x02")
        with open(good, "wb") as f:
            f.write(data[:first] + b"XX" + data[first + 2:])
        cls.broken = good

    def title(self):
        return self.s.driver.execute_async_script(
            "const done = arguments[0]; window.__SHELL__.window.getCurrentWindow().title().then(done, e => done(String(e)));")

    def test_1_folders_implied_by_paths_meta_line_and_title(self):
        s = self.s
        s.open_archive(self.mixed)
        self.assertFalse(s.is_hidden("archive"))
        self.assertTrue(s.is_hidden("home"))
        self.assertEqual(s.text("arcName"), "mixed.zip")
        self.assertEqual(s.text("arcBadge"), "ZIP")
        size = os.path.getsize(self.mixed)
        total = sum(len(data) for name, data in self.members)
        fmt = lambda n: s.script("return fmtSize(arguments[0])", n)
        self.assertEqual(s.script("return document.getElementById('arcMeta').textContent"),
                         f"6 files · {fmt(total)} → {fmt(size)} · {round((1 - size / total) * 100)}% smaller")
        self.assertEqual(self.title(), "mixed.zip - Pellago Zip")
        packed = lambda path: fmt(s.script("return nodeAt(arguments[0]).packed", path))
        self.assertEqual(s.rows(), [
            ["docs", "3 items", packed("docs"), "Folder"],
            ["empty", "0 items", "", "Folder"],
            ["File1.TXT", "48.8 KB", packed("File1.TXT"), "Text"],
            ["notes.md", "8 B", packed("notes.md"), "Text"],
            ["photo.png", fmt(len(self.members[4][1])), packed("photo.png"), "Image"],
        ])
        s.double_click_row("docs")
        self.assertEqual(s.row_names(), ["guide", "file2.txt", "file10.txt"])
        self.assertEqual(s.script("return [...document.querySelectorAll('#crumbs .crumb')].map(b => b.textContent)"),
                         ["mixed.zip", "docs"])
        s.double_click_row("guide")
        self.assertEqual(s.row_names(), ["c.txt"])
        s.click_css("#crumbs .crumb")
        self.assertEqual(s.row_names()[:2], ["docs", "empty"])
        s.double_click_row("empty")
        self.assertFalse(s.is_hidden("emptyFolder"))
        self.assertEqual(s.text("emptyFolder"), "Nothing here")
        s.press(Keys.BACKSPACE)
        self.assertTrue(s.is_hidden("emptyFolder"))
        self.assertEqual(s.script("return arc.cwd"), "")

    def test_2_sort_orders_and_directions(self):
        s = self.s
        s.open_archive(self.mixed)
        header = lambda key: s.click_css(f"[data-sort={key}]")
        marks = lambda: s.script("return [...document.querySelectorAll('[data-sort]')].map(t => t.dataset.sort + (t.classList.contains('sorted') ? '*' : '') + (t.classList.contains('asc') ? '+' : '-'))")
        self.assertEqual(marks(), ["name*+", "size+", "packed+", "type+"])
        header("size")  # another key: descending, folders stay on top
        self.assertEqual(s.row_names(), ["docs", "empty", "File1.TXT", "photo.png", "notes.md"])
        self.assertEqual(marks(), ["name-", "size*-", "packed-", "type-"])
        header("size")
        self.assertEqual(s.row_names(), ["empty", "docs", "notes.md", "photo.png", "File1.TXT"])
        header("type")
        self.assertEqual(s.row_names(), ["docs", "empty", "File1.TXT", "notes.md", "photo.png"])  # Text before Image reversed
        header("type")
        self.assertEqual(s.row_names(), ["docs", "empty", "photo.png", "File1.TXT", "notes.md"])
        header("name")  # name: ascending first
        self.assertEqual(s.row_names(), ["docs", "empty", "File1.TXT", "notes.md", "photo.png"])
        header("name")
        self.assertEqual(s.row_names(), ["empty", "docs", "photo.png", "notes.md", "File1.TXT"])
        header("name")
        # The sort survives into the next archive; numbers compare by value.
        s.open_archive(self.mixed)
        s.double_click_row("docs")
        self.assertEqual(s.row_names(), ["guide", "file2.txt", "file10.txt"])

    def test_3_search_across_the_archive(self):
        s = self.s
        s.open_archive(self.mixed)
        field = s.driver.find_element(page.By.ID, "search")
        typed = s.script("""const f = document.getElementById('search');
            f.value = 'FILE'; f.dispatchEvent(new Event('input'));
            return arc.query;""")
        self.assertEqual(typed, "", "the search waits for typing to pause")
        s.wait_for("return arc.query === 'FILE'")
        self.assertEqual(s.row_names(), ["File1.TXT", "docs/file2.txt", "docs/file10.txt"])
        self.assertEqual(s.script("return document.querySelectorAll('#rows .c-name')[1].title"), "docs/file2.txt")
        self.assertEqual(s.script("return [...document.querySelectorAll('#crumbs .crumb')].map(b => b.textContent)"),
                         ["mixed.zip", "Search: “FILE”"])
        field.clear()
        field.send_keys("  i  ")
        s.wait_for("return arc.query === 'i'")
        self.assertEqual(s.row_names(), ["docs/guide", "File1.TXT", "docs/file2.txt", "docs/file10.txt"])
        field.clear()
        field.send_keys("   ")
        s.wait_for("return arc.query === ''")
        self.assertEqual(s.row_names(), ["docs", "empty", "File1.TXT", "notes.md", "photo.png"])
        field.send_keys("zzz")
        s.wait_for("return arc.query === 'zzz'")
        self.assertEqual(s.row_names(), [])
        self.assertFalse(s.is_hidden("emptyFolder"))
        # A crumb ends the search and empties the field.
        s.click_css("#crumbs .crumb")
        self.assertEqual(s.script("return [arc.query, document.getElementById('search').value]"), ["", ""])
        # Opening a folder from the results ends the search; the field keeps its text.
        field.send_keys("guide")
        s.wait_for("return arc.query === 'guide'")
        s.double_click_row("docs/guide")
        self.assertEqual(s.row_names(), ["c.txt"])
        self.assertEqual(s.script("return [arc.query, arc.cwd, document.getElementById('search').value]"), ["", "docs/guide", "guide"])

    def test_4_clicks_and_keys(self):
        s = self.s
        s.open_archive(self.mixed)
        s.click_row("File1.TXT")
        self.assertEqual(s.selected(), ["File1.TXT"])
        self.assertEqual(s.text("selInfo"), "1 selected")
        self.assertFalse(s.is_hidden("selbar"))
        s.click_row("photo.png", Keys.SHIFT)
        self.assertEqual(s.selected(), ["File1.TXT", "notes.md", "photo.png"])
        s.click_row("notes.md", Keys.CONTROL)
        self.assertEqual(s.selected(), ["File1.TXT", "photo.png"])
        self.assertEqual(s.script("return [...document.querySelectorAll('#rows .row.sel')].sort((a, b) => a.dataset.i - b.dataset.i)"
                                  ".map(r => r.querySelector('.nm-text').textContent)"),
                         ["File1.TXT", "photo.png"])
        s.click_row("docs")
        self.assertEqual(s.selected(), ["docs"])
        self.assertTrue(s.is_hidden("preview"), "a click on a folder previews nothing")
        s.press(Keys.ENTER)
        self.assertEqual([s.script("return arc.cwd"), s.selected()], ["docs", []])
        s.press(Keys.BACKSPACE)
        self.assertEqual(s.script("return arc.cwd"), "")
        s.click_row("notes.md")
        s.press(Keys.SPACE)
        s.wait_for("return !!document.querySelector('#pvBody pre')")
        self.assertEqual(s.text("pvName"), "notes.md")
        # With the pane open, a click on another file previews it.
        s.click_row("File1.TXT")
        s.wait_for("return document.getElementById('pvName').textContent === 'File1.TXT' && !!document.querySelector('#pvBody pre')")
        s.press(Keys.ESCAPE)
        self.assertTrue(s.is_hidden("preview"))
        self.assertEqual(s.selected(), ["File1.TXT"])
        s.press(Keys.ESCAPE)
        self.assertEqual(s.selected(), [])
        self.assertTrue(s.is_hidden("selbar"))
        s.double_click_row("photo.png")
        s.wait_for("return !!document.querySelector('#pvBody img')")
        s.press(Keys.ESCAPE)
        # Keys typed into the search field stay there.
        s.click_row("notes.md")
        field = s.driver.find_element(page.By.ID, "search")
        field.send_keys("x" + Keys.BACKSPACE + Keys.ESCAPE)
        self.assertEqual(s.selected(), ["notes.md"])
        s.press(Keys.ESCAPE)

    def test_5_a_folder_of_12000_files(self):
        s = self.s
        s.open_archive(self.big, timeout=30)
        self.assertEqual(s.script("return document.getElementById('arcMeta').textContent.split(' · ')[0]"),
                         s.script("return (12000).toLocaleString() + ' files'"))
        # The folder's count is grouped as the line above groups it (the suite runs in an English locale).
        self.assertEqual(s.rows(), [["many", "12,000 items", "", "Folder"]])
        s.double_click_row("many")
        s.drawn()
        # The list offers 5000 rows; only those in view are in the page.
        self.assertEqual(s.script("return [arc.items.length, rowList.count]"), [12000, 5000])
        self.assertLess(s.script("return document.querySelectorAll('#rows .row:not(.hidden)').length"), 60)
        self.assertEqual(s.row_names(12), [f"item{i}.txt" for i in range(12)])
        self.assertEqual(s.row_names()[-1], "item4999.txt")
        s.click_row("item3.txt")
        s.press(Keys.CONTROL, "a")
        s.wait_for("return arc.sel.size === 12000")
        self.assertEqual(s.text("selInfo"), "12000 selected")
        self.assertEqual(s.script("return arc.sel.size"), 12000)
        s.drawn()
        self.assertEqual(s.script("return document.querySelectorAll('#rows .row.sel').length"),
                         s.script("return document.querySelectorAll('#rows .row:not(.hidden)').length"))
        s.script("rowList.reveal(4999)")
        s.drawn()
        self.assertEqual(s.script("return [...document.querySelectorAll('#rows .row:not(.hidden)')].filter(r => !r.classList.contains('sel')).length"), 0)
        self.assertEqual(s.script("return window.getSelection().toString()"), "", "no text selected by the browser")
        s.press(Keys.ESCAPE)
        self.assertEqual(s.script("return arc.sel.size"), 0)
        s.click_css("[data-sort=name]")
        self.assertEqual(s.row_names(3), ["item11999.txt", "item11998.txt", "item11997.txt"])
        field = s.driver.find_element(page.By.ID, "search")
        field.send_keys("item1199")
        s.wait_for("return arc.query === 'item1199'")
        self.assertEqual(s.row_names(), [f"many/item1199{i}.txt" for i in range(9, -1, -1)] + ["many/item1199.txt"])
        s.script("arc.asc = true; document.getElementById('search').value = ''; arc.query = '';")

    def test_6_tar_archive(self):
        s = self.s
        s.open_archive(self.targz)
        self.assertEqual(s.text("arcBadge"), "TAR.GZ")
        self.assertEqual(s.rows()[0][:2], ["top", "2 items"])
        self.assertRegex(s.script("return document.getElementById('arcMeta').textContent"), r"^2 files · 904 B → ")
        s.double_click_row("top")
        self.assertEqual(s.row_names(), ["inner", "a.log"])

    def test_6b_rar_archive(self):
        s = self.s
        s.open_archive(self.rar)
        self.assertEqual(s.text("arcBadge"), "RAR")
        self.assertEqual(s.rows(), [["top", "2 items", "", "Folder"]])
        s.double_click_row("top")
        self.assertEqual(s.row_names(), ["inner", "a.log"])
        s.double_click_row("a.log")
        s.wait_for("return !!document.querySelector('#pvBody pre')")
        self.assertTrue(s.script("return document.querySelector('#pvBody pre').textContent.startsWith('log line\\n')"))
        s.press(Keys.ESCAPE)
        s.click("testBtn")
        self.assertEqual(s.dialog("Test finished")["body"].strip(), "✓\nAll 2 files are OK. No errors found.")
        s.press_dialog("OK")

    def test_6c_solid_7z_archive_shows_no_packed_sizes(self):
        s = self.s
        s.open_archive(self.solid7z)
        self.assertEqual(s.text("arcBadge"), "7Z")
        self.assertTrue(s.script("return document.getElementById('arcMeta').textContent.endsWith(' · solid')"))
        self.assertEqual(s.rows(), [["top", "2 items", "", "Folder"]])
        s.double_click_row("top")
        self.assertEqual([r[2] for r in s.rows()], ["", ""])
        s.double_click_row("a.log")
        s.wait_for("return !!document.querySelector('#pvBody pre')")
        self.assertEqual(s.script("return document.getElementById('pvFacts').textContent"), "900 B")
        s.press(Keys.ESCAPE)
        s.click("testBtn")
        self.assertEqual(s.dialog("Test finished")["body"].strip(), "✓\nAll 2 files are OK. No errors found.")
        s.press_dialog("OK")

    def test_7_not_an_archive_offers_compressing(self):
        s = self.s
        s.open_archive(self.mixed)
        before = s.script("return [arc.path, arc.cwd, document.getElementById('arcName').textContent]")
        s.script("openArchive(arguments[0])", self.not_archive)
        d = s.dialog("Not an archive")
        self.assertEqual(d["body"].strip(), "plain notes.txt isn't an archive Pellago Zip can open. Do you want to compress it instead?")
        self.assertEqual(d["buttons"], [["Cancel", False], ["Compress it", True]])
        s.press_dialog("Cancel")
        self.assertEqual(s.script("return [arc.path, arc.cwd, document.getElementById('arcName').textContent]"), before)
        s.script("window.__compress = []; openCompress = (paths) => window.__compress.push(paths);")
        s.script("openArchive(arguments[0])", self.not_archive)
        s.dialog("Not an archive")
        s.press_dialog("Compress it")
        s.wait_for("return window.__compress.length === 1")
        self.assertEqual(s.script("return window.__compress"), [[self.not_archive]])

    def test_8_damaged_archive_offers_repair(self):
        s = self.s
        s.script("openArchive(arguments[0])", self.broken)
        d = s.dialog("Couldn't open the archive")
        self.assertEqual(d["body"].strip(), "The archive is damaged or incomplete. Try Repair.")
        self.assertEqual(d["buttons"], [["Close", False], ["Repair", True]])
        s.press_dialog("Repair")
        d = s.dialog("Repair finished")
        self.assertTrue(d["body"].startswith("✓\nRecovered 2 files.\n"), d["body"])
        self.assertIn("Saved as broken", d["body"])
        out = os.path.join(self.tmp.name, s.script("return document.querySelector('#dlgBody b').textContent"))
        s.press_dialog("Close")
        self.assertTrue(os.path.exists(out), out)
        s.open_archive(out)
        self.assertEqual(s.rows()[0][:2], ["keep", "2 items"])

    def test_9_extract_menu_label_and_closing(self):
        s = self.s
        s.open_archive(self.mixed)
        self.assertTrue(s.is_hidden("preview"))
        s.click("extractMore")
        s.wait_for("return document.getElementById('exFolderName').textContent === 'mixed/'")
        self.assertTrue(s.script("return document.getElementById('extractMenu').classList.contains('open')"))
        s.click("extractMore")
        self.assertFalse(s.script("return document.getElementById('extractMenu').classList.contains('open')"))
        s.click("closeArc")
        self.assertFalse(s.is_hidden("home"))
        self.assertIsNone(s.script("return arc.path"))
        self.assertEqual(self.title(), "Pellago Zip")
        self.assertEqual(s.script("return recent()[0]"), self.mixed)
        self.assertFalse(s.is_hidden("recentWrap"))

    def test_10_narrow_window_taps(self):
        s = self.s
        s.driver.set_window_size(600, 640)
        try:
            s.wait_for("return innerWidth <= 700")
            s.open_archive(self.mixed)
            s.drawn()
            self.assertEqual(s.script("""return ['.files-head .c-packed', '.files-head .c-type', '#rows .c-packed', '#rows .c-type']
                .map(q => getComputedStyle(document.querySelector(q)).display)"""), ["none"] * 4)
            self.assertEqual(s.script("const w = document.querySelector('#archive .table-wrap'); return w.scrollWidth <= w.clientWidth"), True)
            s.click_row("docs")  # nothing selected: a tap opens
            self.assertEqual(s.script("return arc.cwd"), "docs")
            s.click_row("file2.txt")
            s.wait_for("return !!document.querySelector('#pvBody pre')")
            self.assertEqual(s.script("return getComputedStyle(document.getElementById('preview')).position"), "fixed")
            s.click("pvClose")
            s.script("arc.sel.add('docs/file10.txt'); renderMarks();")  # as a long press leaves it
            s.click_row("file2.txt")  # once something is selected, a tap toggles
            self.assertEqual(s.selected(), ["docs/file10.txt", "docs/file2.txt"])
            self.assertTrue(s.is_hidden("preview"))
            s.click_row("file10.txt")
            self.assertEqual(s.selected(), ["docs/file2.txt"])
        finally:
            s.driver.set_window_size(1080, 700)
            s.wait_for("return innerWidth === 1080")


if __name__ == "__main__":
    harness.require_environment()
    unittest.main()
