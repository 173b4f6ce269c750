"""The page as a desktop user works it, in the real window: Escape as the
Cancel of every sheet, the keys that move through the file list, text
that fits its place, notices that leave the buttons below them free,
legible disabled buttons, names for controls that show only a drawing and
for every field, and sorting from the keyboard."""
import os
import subprocess
import tempfile
import unittest

import fixtures
import harness
import page
from page import By, Keys
from selenium.webdriver.common.action_chains import ActionChains


class DesktopTests(page.PageTest):
    @classmethod
    def make_fixtures(cls, d):
        src = os.path.join(d, "secret")
        fixtures.write(os.path.join(src, "a.txt"), "a")
        cls.locked = fixtures.aes_zip(os.path.join(d, "locked.zip"), src, "pw")
        cls.files = fixtures.many_files_zip(os.path.join(d, "files.zip"), "many", 300)
        cls.big = fixtures.many_files_zip(os.path.join(d, "big.zip"), "many", 12001)
        cls.zeros = fixtures.zeros_zip(os.path.join(d, "zeros.zip"), "big.bin", 4000, count=3)
        cls.notes = fixtures.write(os.path.join(d, "notes.txt"), "not an archive")
        cls.deep = os.path.join(d, "a folder with a rather long name", "and another one inside it", "source file.txt")
        fixtures.write(cls.deep, "x" * 100)
        cls.long_name = "beach at sunset with a rather long file name, the one the notice names.png"
        cls.photos = fixtures.zip_of(os.path.join(d, "photos.zip"), [(f"Holiday/{cls.long_name}", "x" * 100),
                                                                     ("Holiday/notes.txt", "notes")])

    def setUp(self):
        super().setUp()
        self.s.script("closeCompress(); goHome()")

    def escape(self, element_id=None):
        """Presses Escape, in the field `element_id` when given (where the focus is), else on the page."""
        s = self.s
        if element_id is None:
            s.press(Keys.ESCAPE)
        else:
            s.handled(lambda: s.driver.find_element(By.ID, element_id).send_keys(Keys.ESCAPE))

    def shown(self, element_id):
        return not self.s.is_hidden(element_id)

    # --- Escape ---

    def test_1_escape_is_the_cancel_of_each_sheet(self):
        s = self.s
        # The compress sheet, with the focus in one of its fields and without.
        s.open_compress([self.notes])
        s.driver.find_element(By.ID, "destPath").click()
        self.escape("destPath")
        self.assertFalse(self.shown("compressModal"))
        s.open_compress([self.notes])
        self.escape()
        self.assertFalse(self.shown("compressModal"))
        # A dialog over the sheet goes first ("Back"); the sheet stays until the next Escape.
        s.open_compress([self.notes])
        s.set_field("cPassword", "secret")
        s.click("cGo")
        s.dialog("Confirm password")
        s.wait_for("return document.activeElement === document.getElementById('cPwAgain')")
        self.escape("cPwAgain")
        self.assertFalse(self.shown("dlgModal"))
        self.assertTrue(self.shown("compressModal"))
        self.escape()
        self.assertFalse(self.shown("compressModal"))
        self.assertEqual(s.sent("start_compress"), [])

        # The password sheet: the prompt is cancelled, and a cancelled test shows nothing.
        s.run("return testArchive(arguments[0])", self.locked)
        s.wait_for("return document.activeElement === document.getElementById('pwInput')", 20)
        self.escape("pwInput")
        self.assertEqual(s.ran(), {"ok": None})
        self.assertFalse(self.shown("pwModal"))
        self.assertFalse(self.shown("dlgModal"))

        # The generic dialog: Escape presses its cancelling button, or its only one.
        s.run("return dlg('Not an archive', '<p>x</p>', [['Cancel', false], ['Compress it', true, true]])")
        s.dialog("Not an archive")
        self.escape()
        self.assertEqual(s.ran(), {"ok": False})
        s.run("return dlg('Test finished', '<p>x</p>')")
        s.dialog("Test finished")
        self.escape()
        self.assertEqual(s.ran(), {"ok": True})

        # The progress sheet with one job: Escape is its Cancel.
        s.run("return testArchive(arguments[0])", self.zeros)
        s.wait_for("return document.querySelectorAll('#jobList .job:not(.hidden)').length === 1", 20)
        self.escape()
        self.assertEqual(s.ran(60), {"ok": None})
        self.assertFalse(self.shown("progressModal"))
        self.assertFalse(self.shown("dlgModal"), "a cancelled test shows nothing")

    def test_2_keys_behind_a_sheet_are_ignored(self):
        s = self.s
        s.open_archive(self.files)
        s.click_row("many")
        s.run("return dlg('Test finished', '<p>x</p>')")
        s.dialog("Test finished")
        for key in [Keys.ARROW_DOWN, Keys.END, Keys.ENTER, Keys.SPACE]:
            s.press(key)
        self.assertEqual([s.script("return arc.cwd"), s.selected()], ["", ["many"]])
        # The Escape that closes the dialog does not also clear the selection behind it.
        self.escape()
        self.assertEqual(s.ran(), {"ok": True})
        self.assertEqual(s.selected(), ["many"])

    # --- moving through the list ---

    def cursor_row(self):
        """The one selected row's name, and whether it is whole in view below the header."""
        s = self.s
        [path] = s.selected()
        i = s.script("return arc.items.indexOf(nodeIdAt(arc.tree, arguments[0]))", path)
        in_view = s.script("""const wrap = document.querySelector('#archive .table-wrap').getBoundingClientRect();
            const head = document.querySelector('#archive .files-head').getBoundingClientRect();
            const row = document.querySelector(`#rows .row:not(.hidden)[data-i="${arguments[0]}"]`);
            if (!row) return false;
            const r = row.getBoundingClientRect();
            return r.top >= head.bottom - 0.5 && r.bottom <= wrap.bottom + 0.5;""", i)
        return [path.rsplit("/", 1)[-1], in_view]

    def test_3_arrow_keys_home_end_and_pages(self):
        s = self.s
        s.open_archive(self.files)
        s.script("arc.sel.clear(); renderMarks()")
        s.press(Keys.ARROW_DOWN)  # nothing selected yet: the first row
        self.assertEqual(s.selected(), ["many"])
        s.press(Keys.ENTER)  # a folder opens
        self.assertEqual(s.script("return arc.cwd"), "many")
        s.press(Keys.ARROW_DOWN)
        s.press(Keys.ARROW_DOWN)
        s.press(Keys.ARROW_DOWN)
        s.press(Keys.ARROW_UP)
        self.assertEqual(self.cursor_row(), ["item1.txt", True])
        # Shift extends from the anchor, and gives back what it took when it turns.
        s.press(Keys.SHIFT, Keys.ARROW_DOWN)
        s.press(Keys.SHIFT, Keys.ARROW_DOWN)
        self.assertEqual(s.selected(), ["many/item1.txt", "many/item2.txt", "many/item3.txt"])
        s.press(Keys.SHIFT, Keys.ARROW_UP)
        self.assertEqual(s.selected(), ["many/item1.txt", "many/item2.txt"])
        self.assertEqual(s.text("selInfo"), "2 selected")
        # End, Home and the page keys move the one selected row and keep it in view.
        s.press(Keys.END)
        self.assertEqual(self.cursor_row(), ["item299.txt", True])
        self.assertGreater(s.script("return document.querySelector('#archive .table-wrap').scrollTop"), 0)
        s.press(Keys.HOME)
        self.assertEqual(self.cursor_row(), ["item0.txt", True])
        self.assertEqual(s.script("return document.querySelector('#archive .table-wrap').scrollTop"), 0)
        per_page = s.script("return rowList.rowsPerPage()")
        self.assertGreater(per_page, 5)
        s.press(Keys.PAGE_DOWN)
        self.assertEqual(self.cursor_row(), [f"item{per_page}.txt", True])
        s.press(Keys.PAGE_DOWN)
        s.press(Keys.PAGE_UP)
        self.assertEqual(self.cursor_row(), [f"item{per_page}.txt", True])
        s.press(Keys.SHIFT, Keys.END)
        self.assertEqual(len(s.selected()), 300 - per_page)
        # A click moves where the keys start from.
        s.click_row("item7.txt")
        s.press(Keys.ARROW_DOWN)
        self.assertEqual(self.cursor_row(), ["item8.txt", True])
        # Enter previews a file; Escape closes the preview.
        s.press(Keys.ENTER)
        s.wait_for("return document.getElementById('pvName').textContent === 'item8.txt'")
        # With the preview open, moving to another file previews it, as a click does.
        s.press(Keys.ARROW_DOWN)
        s.wait_for("return document.getElementById('pvName').textContent === 'item9.txt'")
        s.press(Keys.ESCAPE)
        self.assertTrue(s.is_hidden("preview"))
        # Backspace and Alt+Up go to the parent folder.
        s.press(Keys.BACKSPACE)
        self.assertEqual(s.script("return arc.cwd"), "")
        s.press(Keys.ARROW_DOWN)
        s.press(Keys.ENTER)
        self.assertEqual(s.script("return arc.cwd"), "many")
        s.press(Keys.ALT, Keys.ARROW_UP)
        self.assertEqual(s.script("return arc.cwd"), "")

    def test_4_a_large_folder_by_keys_and_clicks(self):
        s = self.s
        s.open_archive(self.big, timeout=30)
        s.double_click_row("many")
        self.assertLess(s.script("return document.querySelectorAll('#rows .row:not(.hidden)').length"), 60)
        s.click_row("item2.txt")
        s.press(Keys.END)  # the last row the list offers
        self.assertEqual(self.cursor_row(), ["item4999.txt", True])
        s.drawn()
        s.click_row("item4990.txt")
        self.assertEqual(s.selected(), ["many/item4990.txt"])
        s.press(Keys.CONTROL, "a")
        s.wait_for("return arc.sel.size === 12001")
        # The selection bar goes: the list grows, and the rows fill it.
        s.script("document.querySelector('#archive .table-wrap').scrollTop = 1e9")
        s.press(Keys.ESCAPE)
        s.wait_for("return document.getElementById('selbar').classList.contains('hidden')")
        s.driver.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
        s.drawn()

    # --- text that fits ---

    def overflowing_cells(self, selector):
        """Cells whose text is wider than the cell's room."""
        return self.s.script("""return [...document.querySelectorAll(arguments[0])].filter(c => {
              if (!c.offsetParent) return false;
              const range = document.createRange();
              range.selectNodeContents(c);
              const style = getComputedStyle(c);
              const room = c.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
              return range.getBoundingClientRect().width > room + 0.5;
            }).map(c => c.textContent)""", selector)

    def test_5_counts_and_sizes_show_whole(self):
        s = self.s
        s.open_archive(self.big, timeout=30)
        self.assertEqual(s.rows(), [["many", "12,001 items", "", "Folder"]])
        self.assertEqual(s.script("return document.getElementById('arcMeta').textContent.split(' · ')[0]"), "12,001 files")
        for width, height in [(1080, 700), (380, 480)]:
            s.driver.set_window_size(width, height)
            s.wait_for(f"return innerWidth === {width}")
            self.assertEqual(self.overflowing_cells("#rows .c-size"), [], width)
            # The widest count a folder is likely to have fits too.
            s.script("document.querySelector('#rows .row:not(.hidden) .c-size').textContent = (1000000).toLocaleString() + ' items'")
            self.assertEqual(self.overflowing_cells("#rows .c-size"), [], width)
            s.script("renderRows()")
        s.driver.set_window_size(1080, 700)
        s.wait_for("return innerWidth === 1080")

    def test_6_save_as_shows_the_file_name(self):
        s = self.s
        s.open_compress([self.deep])
        dest = s.sheet()["dest"]
        self.assertTrue(dest.endswith("source file.zip"), dest)
        field = "return document.getElementById('destPath')"
        self.assertGreater(s.script(field + ".scrollWidth"), s.script(field + ".clientWidth"), "the path is longer than the field")
        self.assertEqual(s.script(field + ".title"), dest, "the whole path on hover")
        self.assertGreaterEqual(s.script(field + ".scrollLeft") + s.script(field + ".clientWidth") + 1, s.script(field + ".scrollWidth"))
        # It follows the format, and still shows its end.
        s.choose_format("7z")
        self.assertTrue(s.script(field + ".title").endswith("source file.7z"))
        self.assertGreaterEqual(s.script(field + ".scrollLeft") + s.script(field + ".clientWidth") + 1, s.script(field + ".scrollWidth"))
        s.click("cCancel")

    def test_7_drag_veil_hides_what_is_under_it(self):
        s = self.s
        s.script("showDragging(true)")
        try:
            colour = s.script("return getComputedStyle(document.getElementById('dragVeil')).backgroundColor")
            self.assertTrue(colour.startswith("rgb("), colour)  # no transparency
            self.assertEqual(s.script("return getComputedStyle(document.getElementById('dragVeil')).zIndex"), "20")
        finally:
            s.script("showDragging(false)")

    # --- names and hints ---

    def test_8_icon_only_controls_have_a_tooltip_and_a_name(self):
        s = self.s
        s.open_archive(self.files)
        s.open_compress([self.notes])
        s.click("cCancel")
        for width, height in [(1080, 700), (380, 480)]:
            s.driver.set_window_size(width, height)
            s.wait_for(f"return innerWidth === {width}")
            s.script("document.getElementById('compressModal').classList.remove('hidden'); preview(nodeAt('many/item1.txt'))")
            # Shown buttons without words (a drawing, or one sign such as ×) need both.
            unnamed = s.script("""return [...document.querySelectorAll('button')]
                .filter(b => b.offsetParent && b.innerText.trim().length <= 1 && (!b.title || !b.getAttribute('aria-label')))
                .map(b => b.id || b.className)""")
            self.assertEqual(unnamed, [], width)
            s.script("document.getElementById('compressModal').classList.add('hidden'); hidePreview()")
        labels = s.script("return ['openBtn', 'newBtn', 'toolsBtn'].map(id => [getComputedStyle(document.querySelector(`#${id} .lbl`)).display,"
                          " document.getElementById(id).title, document.getElementById(id).getAttribute('aria-label')])")
        self.assertEqual(labels, [["none", "Open", "Open"], ["none", "New archive", "New archive"], ["none", "Tools", "Tools"]])
        s.driver.set_window_size(1080, 700)
        s.wait_for("return innerWidth === 1080")

    # --- notices ---

    def test_10_a_notice_leaves_the_buttons_below_it_free(self):
        s = self.s
        for width, height in [(1080, 700), (380, 480)]:
            s.driver.set_window_size(width, height)
            s.wait_for(f"return innerWidth === {width}")
            s.open_archive(self.photos)
            s.double_click_row("Holiday")
            if width > 700:
                s.click_row(self.long_name)
            else:  # a tap would preview it: selected as a long press leaves it
                s.script("arc.sel.add(arguments[0]); renderMarks()", f"Holiday/{self.long_name}")
            self.assertEqual(s.selected(), [f"Holiday/{self.long_name}"], width)
            # The notice of a selection's extraction, with the selection bar still there.
            s.run("return extractTo('here', [...arc.sel]).then(() => null)")
            self.assertEqual(s.ran(), {"ok": None})
            self.assertEqual(s.toast(), [f"Extracted {self.long_name}", ["Show in folder"]])
            self.assertEqual(covered_by_notice(s, "#selbar button"), [], width)
            self.assertEqual(len(s.script("return [...document.querySelectorAll('#selbar button')].filter(b => b.offsetParent)")), 2)
            # The preview's buttons too (in the narrow layout the preview covers the window).
            s.script("preview(nodeAt('Holiday/notes.txt'))")
            s.wait_for("return !!document.querySelector('#pvBody pre')")
            self.assertEqual(covered_by_notice(s, "#pvFoot button, #selbar button"), [], width)
            s.script("hidePreview()")
            # The notice grows to three lines: still clear of the bar.
            s.script("toast('Extracted ' + 'every photo of the holiday, '.repeat(6), [['Show in folder', () => {}]])")
            self.assertEqual(covered_by_notice(s, "#selbar button"), [], width)
            # The bar goes while the notice shows: the notice settles at the bottom.
            s.click("clearSel")
            s.driver.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
            gap = s.script("return innerHeight - document.getElementById('toast').getBoundingClientRect().bottom")
            self.assertLess(gap, 30, width)
            # A sheet that opens while a notice shows keeps its buttons above it.
            s.open_compress([self.notes])
            self.assertEqual(covered_by_notice(s, "#cCancel, #cGo"), [], width)
            s.click("cCancel")
            s.clear_toast()
        s.driver.set_window_size(1080, 700)
        s.wait_for("return innerWidth === 1080")

    # --- the compress sheet at the smallest size ---

    def test_11_the_compress_sheet_buttons_fit_the_smallest_window(self):
        s = self.s
        for width, height in [(380, 480), (1080, 700)]:
            s.driver.set_window_size(width, height)
            s.wait_for(f"return innerWidth === {width}")
            # The longest summary: a single-file format refused.
            s.open_compress([self.notes, self.deep])
            s.choose_format("more", "gz")
            self.assertEqual(s.sheet()["summary"], "Single-file formats hold one file. Use a TAR version.")
            for scroll in (0, 1e6):
                s.script("document.querySelector('#compressModal .c-body').scrollTop = arguments[0]", scroll)
                boxes = s.script("""const box = (el) => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
                    const sheet = document.querySelector('#compressModal .sheet');
                    return {sheet: box(sheet), cancel: box(document.getElementById('cCancel')), go: box(document.getElementById('cGo')),
                            lines: ['cCancel', 'cGo'].map(id => document.getElementById(id).getClientRects().length),
                            heights: ['cCancel', 'cGo'].map(id => document.getElementById(id).offsetHeight)};""")
                sheet, cancel, go = boxes["sheet"], boxes["cancel"], boxes["go"]
                where = (width, scroll, boxes)
                # Side by side on one line, each label on one line, whole inside the sheet as it shows.
                self.assertEqual(cancel[1], go[1], where)
                self.assertEqual(boxes["heights"][0], boxes["heights"][1], where)
                self.assertLess(boxes["heights"][1], 48, where)
                for b in (cancel, go):
                    self.assertTrue(sheet[0] <= b[0] and b[2] <= sheet[2] and sheet[1] <= b[1] and b[3] <= sheet[3], where)
                    self.assertTrue(0 <= b[0] and b[2] <= width and b[3] <= height, where)
                # Nothing of the sheet shows through behind the buttons' bar.
                self.assertEqual(s.script("""const r = document.getElementById('cGo').getBoundingClientRect();
                    const hit = document.elementFromPoint(r.left + 2, r.top - 4);
                    return hit.closest('.c-foot') !== null || hit === document.getElementById('cSummary')"""), True, where)
            # The fields scroll above the buttons: the last one is reached from the top of the sheet.
            s.script("document.querySelector('#compressModal .c-body').scrollTop = 0")
            s.click("destPath")
            self.assertEqual(s.script("return document.activeElement.id"), "destPath", width)
            s.choose_format("zip")  # the sheet keeps its format: the next tests expect the first one
            s.click("cCancel")
        s.driver.set_window_size(1080, 700)
        s.wait_for("return innerWidth === 1080")

    # --- disabled controls ---

    def test_12_disabled_buttons_and_fields_stay_legible_in_both_schemes(self):
        light = disabled_contrasts(self.s, [self.notes, self.deep])
        os.environ["GTK_THEME"] = "Adwaita:dark"
        try:
            dark_session = page.PageSession()
        finally:
            os.environ.pop("GTK_THEME", None)
        try:
            self.assertTrue(dark_session.script("return matchMedia('(prefers-color-scheme: dark)').matches"))
            dark = disabled_contrasts(dark_session, [self.notes, self.deep])
        finally:
            dark_session.close()
        for scheme, found in (("light", light), ("dark", dark)):
            # "Create archive", the phone browser's "Compress", a job's Cancel once pressed, a disabled password field.
            self.assertEqual(sorted(found), ["cGo", "cPassword", "fsCompress", "p-cancel"], (scheme, found))
            for name, ratio in found.items():
                self.assertGreaterEqual(ratio, 4.5, (scheme, name, found))

    # --- names of fields, sorting from the keyboard ---

    def test_13_every_field_has_a_name(self):
        s = self.s
        s.open_archive(self.files)
        s.open_compress([self.notes])
        s.choose_format("zip")
        names = field_names(s)
        s.choose_format("more", "gz")
        s.choose_split("custom")
        s.script("document.getElementById('pwModal').classList.remove('hidden')")
        names.update(field_names(s))
        s.script("document.getElementById('pwModal').classList.add('hidden')")
        # The tick box shown for 7z with a password, the confirmation of the
        # password, and the split dialog's size.
        s.choose_format("7z")
        s.set_field("cPassword", "secret")
        s.click("cGo")
        s.dialog("Confirm password")
        names.update(field_names(s))
        s.press_dialog("Back")
        s.set_field("cPassword", "")
        s.choose_format("zip")  # the sheet keeps its format: the next tests expect the first one
        s.click("cCancel")
        s.run("return splitFile(arguments[0]).then(() => null)", self.notes)
        s.dialog("Split notes.txt")
        names.update(field_names(s))
        s.press_dialog("Cancel")
        self.assertEqual(s.ran(), {"ok": None})
        expected = {
            "search": "Search in archive", "moreFormats": "Format", "level": "Compression Normal",
            "zipZstd": "Use Zstandard inside the ZIP", "cPassword": "Password (optional, AES-256)",
            "hideNames": "Also hide file names until the password is entered", "splitSel": "Split into parts",
            "splitCustom": "Part size in MB", "destPath": "Save as", "pwInput": "Password", "cPwAgain": "Confirm password",
            "spSel": "Part size",
        }
        for field, name in expected.items():
            self.assertIn(field, names)
            self.assertTrue(names[field].startswith(name), (field, names[field]))
        self.assertEqual([f for f, n in names.items() if not n.strip()], [])

    def test_14_a_column_header_sorts_from_the_keyboard(self):
        s = self.s
        s.open_archive(self.photos)
        s.double_click_row("Holiday")
        s.click_row("notes.txt")
        sort = lambda: s.script("return [arc.sort, arc.asc, [...document.querySelectorAll('[data-sort]')].map(h => h.getAttribute('aria-sort'))]")
        self.assertEqual(sort(), ["name", True, ["ascending", None, None, None]])
        # Tab from the search field reaches the headers.
        s.driver.find_element(By.ID, "search").click()
        ActionChains(s.driver).send_keys(Keys.TAB).perform()
        s.wait_for("return document.activeElement.dataset.sort === 'name'")
        s.handled(lambda: ActionChains(s.driver).send_keys(Keys.ENTER).perform())
        self.assertEqual(sort(), ["name", False, ["descending", None, None, None]])
        s.handled(lambda: ActionChains(s.driver).send_keys(Keys.TAB, Keys.ENTER).perform(), 2)
        self.assertEqual(sort(), ["size", False, [None, "descending", None, None]])
        s.handled(lambda: ActionChains(s.driver).send_keys(Keys.SPACE).perform())
        self.assertEqual(sort(), ["size", True, [None, "ascending", None, None]])
        self.assertEqual(s.script("return document.activeElement.getAttribute('role')"), "columnheader")
        # The keys sorted only: the selected file was neither previewed nor opened, the list did not scroll.
        self.assertTrue(s.is_hidden("preview"))
        self.assertEqual(s.selected(), ["Holiday/notes.txt"])
        self.assertEqual(s.row_names(), ["notes.txt", self.long_name])
        # A header clicked with the mouse sorts without taking the focus: Enter then opens the selected row.
        s.click_row("notes.txt")
        s.click_css("[data-sort=name]")
        self.assertEqual(sort(), ["name", True, ["ascending", None, None, None]])
        self.assertIsNone(s.script("return document.activeElement.getAttribute('role')"))
        s.press(Keys.ENTER)
        s.wait_for("return document.getElementById('pvName').textContent === 'notes.txt'")
        s.script("hidePreview()")

    def test_9_placeholders_are_dimmer_than_typed_text_in_both_schemes(self):
        light = hint_and_text_contrast(self.s)
        os.environ["GTK_THEME"] = "Adwaita:dark"
        try:
            dark_session = page.PageSession()
        finally:
            os.environ.pop("GTK_THEME", None)
        try:
            dark = hint_and_text_contrast(dark_session)
        finally:
            dark_session.close()
        for scheme in (light, dark):
            # The hint stands out from the field less than typed text does, about as much less in both schemes.
            self.assertLess(scheme["hint"], scheme["typed"] * 0.75, (light, dark))
        self.assertLess(abs(light["hint"] / light["typed"] - dark["hint"] / dark["typed"]), 0.15, (light, dark))
        self.assertEqual([light["dark"], dark["dark"]], [False, True])


def covered_by_notice(s, selector):
    """The shown elements matching `selector` that the notice's box overlaps."""
    s.driver.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
    return s.script("""const t = document.getElementById('toast').getBoundingClientRect();
        if (!t.height) throw new Error('no notice showing');
        return [...document.querySelectorAll(arguments[0])].filter(b => {
          if (!b.offsetParent) return false;
          const r = b.getBoundingClientRect();
          return r.left < t.right && t.left < r.right && r.top < t.bottom && t.top < r.bottom;
        }).map(b => b.id || b.textContent)""", selector)


# The contrast of an element's words with its own face, from their computed
# colours: the element's background over what lies behind it (its
# ancestors' backgrounds down to the first opaque one), the text over that,
# all of it seen through the element's (and its ancestors') opacity.
CONTRAST = """
const rgba = (c) => { const v = c.match(/[\\d.]+/g).map(Number); return v.length > 3 ? v : [...v, 1]; };
const over = (top, under) => [0, 1, 2].map(k => top[k] * top[3] + under[k] * (1 - top[3])).concat(1);
const lum = (c) => { const l = c.slice(0, 3).map(v => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
  return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2]; };
const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
function contrast(el) {
  const layers = [];
  for (let n = el.parentElement; n; n = n.parentElement) {
    const c = rgba(getComputedStyle(n).backgroundColor);
    layers.push(c);
    if (c[3] === 1) break;
  }
  let back = [255, 255, 255, 1];
  for (const c of layers.reverse()) back = over(c, back);
  let alpha = 1;
  for (let n = el; n; n = n.parentElement) alpha *= Number(getComputedStyle(n).opacity);
  const st = getComputedStyle(el);
  const face = over(rgba(st.backgroundColor), back);
  const text = over(rgba(st.color), face);
  const seen = (c) => over([...c.slice(0, 3), alpha], back);
  return ratio(seen(text), seen(face));
}
"""


def disabled_contrasts(s, two_sources):
    """Makes each kind of disabled control and answers the contrast of its words, by id or class."""
    s.script("closeCompress(); goHome()")
    # A password typed, then a single-file format for two sources: the
    # password field is disabled with its text, and so is "Create archive".
    s.open_compress(two_sources)
    s.choose_format("zip")
    s.put_field("cPassword", "secret")
    s.choose_format("more", "gz")
    # A job's Cancel once pressed.
    s.script("window.__block = progressBlock('Testing x.zip', null); window.__block.show()")
    try:
        return s.script(CONTRAST + """return Object.fromEntries([...document.querySelectorAll('button:disabled, input:disabled')]
            .map(el => [el.id || el.className.split(' ').pop(), contrast(el)]));""")
    finally:
        s.script("window.__block.remove(); document.getElementById('cPassword').value = ''")
        s.choose_format("zip")  # the sheet keeps its format: the next tests expect the first one
        s.script("closeCompress()")


def field_names(s):
    """The name a screen reader reads for each shown input and choice list, by id."""
    names = {}
    for el in s.driver.find_elements(By.CSS_SELECTOR, "input, select"):
        if not el.is_displayed():
            continue
        names[el.get_attribute("id") or el.get_attribute("class")] = el.accessible_name
    return names


def hint_and_text_contrast(s):
    """How far the darkest and lightest pixels of the search field lie apart
    on screen, with its hint showing and with the same words typed."""
    def contrast(value):
        s.script("const f = document.getElementById('search'); f.value = arguments[0]; f.blur();", value)
        s.driver.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
        # Inside the border, in pixels of the window's picture.
        x, y, w, h = s.script("""const r = document.getElementById('search').getBoundingClientRect(), d = devicePixelRatio;
            return [r.left + 2, r.top + 2, r.width - 4, r.height - 4].map(v => Math.round(v * d));""")
        with tempfile.NamedTemporaryFile(suffix=".png") as f:
            f.write(s.driver.get_screenshot_as_png())
            f.flush()
            out = subprocess.run(["convert", f.name, "-crop", f"{w}x{h}+{x}+{y}", "-colorspace", "gray",
                                  "-format", "%[fx:maxima-minima]", "info:"], capture_output=True, text=True, check=True).stdout
        return float(out)

    s.open_archive(DesktopTests.files)
    hint = s.script("return document.getElementById('search').placeholder")
    return {"dark": s.script("return matchMedia('(prefers-color-scheme: dark)').matches"),
            "hint": contrast(""), "typed": contrast(hint)}


if __name__ == "__main__":
    harness.require_environment()
    unittest.main()
