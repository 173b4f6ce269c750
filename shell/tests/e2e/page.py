"""A session with helpers for the page's own flows: opening archives,
reading rows, dialogs and notices, and watching the progress sheet."""
import tempfile
import unittest

import harness
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

By = By
Keys = Keys


class PageSession(harness.Session):
    def __init__(self, extra_args=()):
        super().__init__(extra_args)
        self.watch_page()

    def reload(self):
        """Loads the page again (web storage keeps what it holds) and watches it as before."""
        self.driver.refresh()
        self.wait_for("return document.readyState === 'complete' && !!window.__SHELL__ && !!document.body.dataset.os")
        self.watch_events()
        self.watch_page()

    def watch_page(self):
        # Page errors fail the tests that look at them; every call the page
        # makes through `call` is counted by name.
        self.script("""
            window.__errors = [];
            window.addEventListener('error', e => window.__errors.push(String(e.message)));
            window.addEventListener('unhandledrejection', e => window.__errors.push(String(e.reason && e.reason.message || e.reason)));
            window.__calls = [];
            window.__callArgs = [];
            const realCall = call;
            call = (cmd, args) => { window.__calls.push(cmd); window.__callArgs.push([cmd, args]); return realCall(cmd, args); };
            // Input events the page has handled: a click or key sent through
            // WebDriver can reach the page after the call has returned.
            window.__events = 0;
            for (const type of ['click', 'keydown']) document.addEventListener(type, () => window.__events++, true);
            // Every extraction the page starts, as [mode, only, path].
            window.__extracts = [];
            const realExtract = extractTo;
            extractTo = (...args) => { window.__extracts.push(args.slice(0, 3)); return realExtract(...args); };
            window.__prompts = 0;
            const realAsk = askPassword;
            askPassword = (...args) => { window.__prompts++; return realAsk(...args); };
            // Redraws of the compress sheet under way (path records, name suggestions).
            window.__sheetBusy = 0;
            const busy = (real) => async (...a) => {
              window.__sheetBusy++;
              try { return await real(...a); } finally { window.__sheetBusy--; }
            };
            refreshCompress = busy(refreshCompress);
            updateFormatUi = busy(updateFormatUi);
            // Whether the progress sheet showed since the last reset.
            window.__progressShown = false;
            new MutationObserver(() => {
              if (!document.getElementById('progressModal').classList.contains('hidden')) window.__progressShown = true;
            }).observe(document.getElementById('progressModal'), {attributes: true});
        """)

    def handled(self, action, events=1):
        """Runs a WebDriver input action and waits until the page has seen its events."""
        before = self.script("return window.__events")
        action()
        self.wait_for(f"return window.__events >= {before + events}")

    def click(self, element_id):
        self.handled(lambda: self.driver.find_element(By.ID, element_id).click())

    def click_css(self, selector, index=0):
        self.handled(lambda: self.driver.find_elements(By.CSS_SELECTOR, selector)[index].click())

    def text(self, element_id):
        """The element's rendered text. (WebDriver's own text leaves out text
        inside boxes that clip their overflow, such as cut-off names.)"""
        return self.script("return document.getElementById(arguments[0]).innerText", element_id)

    def errors(self):
        return self.script("return window.__errors")

    def calls(self):
        return self.script("return window.__calls.slice()")

    def reset_calls(self):
        self.script("window.__calls.length = 0; window.__callArgs.length = 0")

    def sent(self, command):
        """The arguments of every call of `command` the page made through `call`, in order."""
        return self.script("return window.__callArgs.filter(c => c[0] === arguments[0]).map(c => c[1])", command)

    def run(self, js, *args):
        """Starts page code without waiting for it (a flow that awaits dialogs)."""
        self.script("window.__ran = undefined; Promise.resolve((() => { " + js + " })()).then("
                    "v => { window.__ran = {ok: v === undefined ? null : v}; }, e => { window.__ran = {err: String(e && e.message || e)}; })",
                    *args)

    def ran(self, timeout=20):
        self.wait_for("return window.__ran !== undefined", timeout)
        return self.script("return window.__ran")

    # --- the archive view ---
    def open_archive(self, path, timeout=20):
        self.script("window.__want = arguments[0]; window.__opened = arc.listing; openArchive(arguments[0]);", path)
        self.wait_for("return arc.path === window.__want && arc.listing !== window.__opened", timeout)

    # Only the rows in view are in the page; the list offers at most 5000.
    # The texts of any row are those the list writes into a row box.
    ROW_TEXTS = """
        const [from, to] = arguments;
        const box = document.createElement('div');
        const out = [];
        for (let i = from; i < Math.min(to, rowList.count); i++) {
          fillRow(box, i);
          out.push([box.querySelector('.nm-text').textContent, ...[...box.children].slice(1).map(c => c.textContent)]);
        }
        return out;"""

    def drawn(self):
        """Checks that the list offers every row up to the limit, and that
        each row in the page shows the row of its place."""
        self.wait_for("return rowList.count === Math.min(arc.items.length, 5000)", 30)
        bad = self.script("""const box = document.createElement('div');
            const text = (r) => [...r.children].map(c => c.textContent).join('|');
            return [...document.querySelectorAll('#rows .row:not(.hidden)')].filter(r => {
              fillRow(box, Number(r.dataset.i));
              return text(box) !== text(r) || r.style.top !== (Number(r.dataset.i) * rowList.rowHeight()) + 'px';
            }).map(r => r.dataset.i)""")
        if bad:
            raise AssertionError(f"rows in the page that do not show their place: {bad}")
        # Every row whose place is in view is in the page.
        missing = self.script("""const wrap = document.querySelector('#archive .table-wrap');
            if (!wrap.clientHeight) return [];
            const h = rowList.rowHeight();
            const first = Math.floor(wrap.scrollTop / h);
            const last = Math.min(rowList.count - 1, Math.floor((wrap.scrollTop + wrap.clientHeight - rowList.headerHeight()) / h));
            const shown = new Set([...document.querySelectorAll('#rows .row:not(.hidden)')].map(r => Number(r.dataset.i)));
            const out = [];
            for (let i = first; i <= last; i++) if (!shown.has(i)) out.push(i);
            return out;""")
        if missing:
            raise AssertionError(f"rows in view missing from the page: {missing}")

    def row_names(self, first=None):
        """The names of the rows, or of the first few."""
        self.drawn()
        return [r[0] for r in self.script(self.ROW_TEXTS, 0, 5000 if first is None else first)]

    def rows(self):
        """Every row as its four cell texts."""
        self.drawn()
        return self.script(self.ROW_TEXTS, 0, 5000)

    def row(self, name):
        """The row box of the row with this name, scrolled into view."""
        names = self.row_names()
        if name not in names:
            raise AssertionError(f"no row {name} in {names[:20]}")
        i = names.index(name)
        return self.script("""rowList.reveal(arguments[0]);
            return document.querySelector(`#rows .row:not(.hidden)[data-i="${arguments[0]}"] .nm-text`)""", i)

    def click_row(self, name, *modifiers):
        r = self.row(name)
        if not modifiers:
            self.handled(r.click)
            return
        chain = ActionChains(self.driver)
        for m in modifiers:
            chain.key_down(m)
        chain.click(r)
        for m in modifiers:
            chain.key_up(m)
        self.handled(chain.perform, 1 + len(modifiers))

    def double_click_row(self, name):
        # Dispatched by the page: two synthesized clicks on a busy machine can
        # fall outside the system's double-click time.
        self.script("arguments[0].dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))", self.row(name))

    def press(self, *keys):
        """Keys sent to the page (not to an input field)."""
        self.script("if (document.activeElement) document.activeElement.blur()")
        chain = ActionChains(self.driver)
        for m in keys[:-1]:
            chain.key_down(m)
        chain.send_keys(keys[-1])
        for m in keys[:-1]:
            chain.key_up(m)
        self.handled(chain.perform, len(keys))

    def selected(self):
        return self.script("return [...arc.sel].sort()")

    # --- dialogs and notices ---
    def dialog(self, title=None, timeout=20):
        """Waits for the generic dialog (with that title) and answers its title, body text and buttons."""
        cond = "!document.getElementById('dlgModal').classList.contains('hidden')"
        if title is not None:
            cond += " && document.getElementById('dlgTitle').textContent === " + repr(title)
        try:
            self.wait_for("return " + cond, timeout)
        except Exception:
            showing = self.script("return document.getElementById('dlgTitle').textContent")
            raise AssertionError(f"no dialog {title!r}; showing {showing!r}, hidden {self.is_hidden('dlgModal')},"
                                 f" errors {self.errors()}")
        return self.script("""return {title: document.getElementById('dlgTitle').textContent,
            body: document.getElementById('dlgBody').innerText,
            html: document.getElementById('dlgBody').innerHTML,
            buttons: [...document.querySelectorAll('#dlgFoot button')].map(b => [b.textContent, b.classList.contains('primary')])}""")

    def press_dialog(self, label):
        for b in self.driver.find_elements(By.CSS_SELECTOR, "#dlgFoot button"):
            if b.text == label:
                self.handled(b.click)
                return
        raise AssertionError("no dialog button " + label)

    def clear_toast(self):
        self.script("document.getElementById('toast').classList.add('hidden'); document.getElementById('toastMsg').textContent = '';")

    def toast(self, timeout=20):
        self.wait_for("return !document.getElementById('toast').classList.contains('hidden')", timeout)
        return self.script("return [document.getElementById('toastMsg').textContent,"
                           " [...document.querySelectorAll('#toastActions button')].map(b => b.textContent)]")

    # --- the compress sheet ---
    def open_compress(self, paths):
        self.script("openCompress(arguments[0])", paths)
        self.sheet_settled()

    def sheet_settled(self, timeout=20):
        """Waits until the sheet's redraws and name suggestions have all come back."""
        self.wait_for("return window.__sheetBusy === 0", timeout)

    def sheet(self):
        """What the compress sheet shows."""
        self.sheet_settled()
        return self.script("""const $ = (id) => document.getElementById(id);
            const shown = (id) => !$(id).classList.contains('hidden');
            return {
              open: shown('compressModal'),
              chips: [...document.querySelectorAll('#sources .chip')].map(c =>
                [c.querySelector('.chip-name').textContent, c.querySelector('.chip-size').textContent]),
              format: [...document.querySelectorAll('#formatGrid .on')].map(b => b.dataset.fmt),
              more: shown('moreFormats') ? $('moreFormats').value : null,
              level: $('level').value, levelName: $('levelName').textContent, levelOff: $('level').disabled,
              password: $('cPassword').value, passwordOff: $('cPassword').disabled,
              pwWarn: shown('pwWarn'), hideNames: shown('hideNamesRow'), zstd: shown('zstdRow'),
              custom: shown('splitCustom'),
              dest: $('destPath').value, summary: $('cSummary').textContent, go: !$('cGo').disabled,
            };""")

    def choose_format(self, fmt, more=None):
        """Clicks a format button; with `more`, also picks that entry of the list."""
        self.click_css(f"#formatGrid [data-fmt='{fmt}']")
        if more is not None:
            self.script("const m = document.getElementById('moreFormats'); m.value = arguments[0];"
                        " m.dispatchEvent(new Event('change'))", more)
        self.sheet_settled()

    def set_field(self, element_id, value):
        """Types into a field of the page, replacing its text, as a person would."""
        el = self.driver.find_element(By.ID, element_id)
        el.send_keys(Keys.CONTROL, "a")
        el.send_keys(Keys.BACKSPACE)
        if value:
            el.send_keys(value)
        self.sheet_settled()

    def put_field(self, element_id, value):
        """Sets a field's text at once, as a paste would, and lets the page see the edit."""
        self.script("const el = document.getElementById(arguments[0]); el.value = arguments[1];"
                    " el.dispatchEvent(new Event('input', {bubbles: true}))", element_id, value)
        self.sheet_settled()

    def choose_split(self, value, custom=None):
        self.script("const s = document.getElementById('splitSel'); s.value = arguments[0];"
                    " s.dispatchEvent(new Event('change'))", value)
        if custom is not None:
            self.set_field("splitCustom", custom)

    def create_archive(self, password=None):
        """Presses "Create archive", confirming the password when one is asked for."""
        self.click("cGo")
        if password is not None:
            self.dialog("Confirm password")
            self.driver.find_element(By.ID, "cPwAgain").send_keys(password)
            self.press_dialog("Confirm")

    # The progress sheet's blocks in view, each as {title, pct, stats, current, cancel (enabled)}.
    BLOCKS = """[...document.querySelectorAll('#jobList .job:not(.hidden)')].map(b => ({
        title: b.querySelector('.p-title').textContent, pct: b.querySelector('.p-pct').textContent,
        stats: b.querySelector('.p-stats').textContent, current: b.querySelector('.p-current').textContent,
        cancel: !b.querySelector('.p-cancel').disabled}))"""

    def job_blocks(self):
        return self.script("return " + self.BLOCKS)

    def watch_blocks(self):
        """Records the progress sheet's blocks in view at every change of the sheet from now on."""
        self.script("""window.__blockLooks = [];
            const list = document.getElementById('jobList');
            if (window.__blockWatch) window.__blockWatch.disconnect();
            window.__blockWatch = new MutationObserver(() => window.__blockLooks.push(""" + self.BLOCKS + """));
            window.__blockWatch.observe(list, {subtree: true, childList: true, characterData: true, attributes: true});""")

    def watched_blocks(self):
        """What watch_blocks recorded, each change a list of blocks; the sheet emptied leaves no entry."""
        return self.script("window.__blockWatch.disconnect(); return window.__blockLooks.filter(l => l.length)")

    def cancel_block(self, title):
        """Presses the Cancel of the progress sheet's block with this heading."""
        button = self.script("""return [...document.querySelectorAll('#jobList .job:not(.hidden)')]
            .filter(b => b.querySelector('.p-title').textContent === arguments[0]).map(b => b.querySelector('.p-cancel'))[0] || null""",
                             title)
        if button is None:
            raise AssertionError(f"no job block {title!r} in {self.job_blocks()}")
        self.handled(button.click)

    def reset_progress_watch(self):
        self.script("window.__progressShown = false")

    def progress_shown(self):
        return self.script("return window.__progressShown")


class PageTest(unittest.TestCase):
    """One window for all the tests of a class, with a scratch folder for
    its fixtures; an error in the page fails the test that caused it."""

    @classmethod
    def make_fixtures(cls, folder):
        pass

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.make_fixtures(cls.tmp.name)
        cls.s = PageSession()
        # Without a stored time of the last update check the page checks 4 s
        # after start-up, a call that would land among a test's counted calls.
        cls.s.script("localStorage.setItem('pzUpdateChecked', String(Date.now()))")
        cls.s.reload()

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.tmp.cleanup()

    def setUp(self):
        self.s.clear_toast()

    def tearDown(self):
        self.assertEqual(self.s.errors(), [])
