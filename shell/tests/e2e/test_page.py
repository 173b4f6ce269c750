"""The window and its page: size limits, assets, the security policy,
navigation, the home view and its menu."""
import os
import time
import unittest

import harness

POLICY = [
    "default-src 'self' ipc: app://localhost",
    "img-src 'self' blob: data:",
    "media-src 'self' blob:",
    "object-src 'self' blob:",
    "frame-src 'self' blob:",
    "style-src 'self' 'unsafe-inline'",
    "script-src 'self'",
]


class PageTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = harness.Session()

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def test_1_window_opens_with_home_view(self):
        s = self.s
        self.assertEqual(s.driver.title, "Pellago Zip")
        self.assertEqual(s.script("return [innerWidth, innerHeight]"), [1080, 700])
        self.assertFalse(s.is_hidden("home"))
        self.assertTrue(s.is_hidden("browser"))
        self.assertTrue(s.is_hidden("archive"))
        for overlay in ["compressModal", "progressModal", "pwModal", "dlgModal", "toast", "dragVeil"]:
            self.assertTrue(s.is_hidden(overlay), overlay)
        self.assertIn("Drop files here", s.text("dropZone"))
        s.wait_for("return !!document.body.dataset.os")
        out = os.environ.get("PZ_E2E_OUT")
        if out:
            s.screenshot(os.path.join(out, "home.png"))

    def test_2_assets_and_policy_on_every_response(self):
        answers = self.s.driver.execute_async_script("""
            const done = arguments[0];
            Promise.all(['/', '/index.html', '/app.js', '/jobs.js', '/tree.js', '/order.js', '/rowlist.js', '/archive.js', '/preview.js', '/flows.js',
                         '/compress.js', '/launch.js', '/phone.js', '/update.js', '/style.css', '/logo.svg', '/missing.txt'].map(p =>
              fetch(p).then(r => [p, r.status, r.headers.get('Content-Type'), r.headers.get('Content-Security-Policy')])
            )).then(done, e => done(String(e)));
        """)
        types = {"/": "text/html", "/index.html": "text/html", "/style.css": "text/css", "/logo.svg": "image/svg+xml"}
        for script in ["app", "jobs", "tree", "order", "rowlist", "archive", "preview", "flows", "compress", "launch", "phone", "update"]:
            types[f"/{script}.js"] = "text/javascript"
        for path, status, ctype, policy in answers:
            directives = policy.split("; ")
            self.assertEqual(len(directives), 7, path)
            # The last directive also lists the hash of the injected script.
            self.assertEqual(directives[:6], POLICY[:6], path)
            self.assertTrue(directives[6].startswith("script-src 'self' 'sha256-"), directives[6])
            if path in types:
                self.assertEqual(status, 200, path)
                self.assertTrue(ctype.startswith(types[path]), (path, ctype))
            else:
                self.assertEqual(status, 404)

    def test_3_inline_script_and_eval_are_refused(self):
        result = self.s.driver.execute_async_script("""
            const done = arguments[0];
            let violations = 0;
            document.addEventListener('securitypolicyviolation', () => violations++);
            const el = document.createElement('script');
            el.textContent = 'window.__inlineRan = true;';
            document.body.appendChild(el);
            let evalRan = false;
            try { eval('evalRan = true'); } catch (e) {}
            setTimeout(() => done({inline: window.__inlineRan === true, evalRan, violations}), 200);
        """)
        self.assertFalse(result["inline"])
        self.assertFalse(result["evalRan"])
        self.assertGreaterEqual(result["violations"], 1)

    def test_4_blob_image_shows(self):
        result = self.s.driver.execute_async_script("""
            const done = arguments[0];
            const c = document.createElement('canvas');
            c.width = 40; c.height = 30;
            c.getContext('2d').fillRect(0, 0, 40, 30);
            c.toBlob(b => {
              const img = new Image();
              img.onload = () => done([img.naturalWidth, img.naturalHeight]);
              img.onerror = () => done('refused');
              img.src = URL.createObjectURL(b);
              document.body.appendChild(img);
            }, 'image/png');
        """)
        self.assertEqual(result, [40, 30])

    def test_5_tools_menu_toggles_and_closes_on_outside_click(self):
        s = self.s
        is_open = "return document.getElementById('toolsMenu').classList.contains('open')"
        s.click("toolsBtn")
        self.assertTrue(s.script(is_open))
        s.click("homeBtn")
        self.assertFalse(s.script(is_open))
        s.click("toolsBtn")
        s.click("toolsBtn")
        self.assertFalse(s.script(is_open))

    def test_5b_notice_dialog_views_and_recent_list(self):
        s = self.s
        # A newer notice replaces the older one; an action hides the bar, then runs.
        s.script("toast('first'); toast('second', [['Act', () => { window.__acted = true; }]])")
        self.assertEqual(s.text("toastMsg"), "second")
        self.assertEqual(s.script("return [...document.querySelectorAll('#toastActions button')].map(b => b.textContent)"), ["Act"])
        s.driver.find_element(harness.By.CSS_SELECTOR, "#toastActions button").click()
        self.assertTrue(s.is_hidden("toast"))
        self.assertTrue(s.script("return window.__acted === true"))

        # Enter inside the body presses the first primary button.
        s.script("""window.__dlg = undefined;
            dlg('Name <it>', '<input id=dlgField>', [['Cancel', 'no'], ['Save', 'yes', true]]).then(v => { window.__dlg = v; });""")
        self.assertEqual(s.text("dlgTitle"), "Name <it>")
        s.wait_for("return document.activeElement && document.activeElement.id === 'dlgField'")
        s.driver.find_element(harness.By.ID, "dlgField").send_keys("x" + harness.Keys.ENTER)
        s.wait_for("return window.__dlg !== undefined")
        self.assertEqual(s.script("return window.__dlg"), "yes")
        self.assertTrue(s.is_hidden("dlgModal"))

        s.script("show('archive')")
        self.assertEqual([s.is_hidden(v) for v in ["home", "browser", "archive"]], [True, True, False])
        s.click("homeBtn")
        self.assertFalse(s.is_hidden("home"))

        s.script("localStorage.setItem('recent', JSON.stringify(['/data/a b.zip', '/x/noext'])); renderRecent();")
        self.assertFalse(s.is_hidden("recentWrap"))
        rows = s.script("""return [...document.querySelectorAll('#recentList .recent-row')].map(r =>
            ['.badge', 'b', '.dir'].map(q => r.querySelector(q).textContent))""")
        self.assertEqual(rows, [["ZIP", "a b.zip", "/data"], ["?", "noext", "/x"]])
        s.click("clearRecent")
        self.assertTrue(s.is_hidden("recentWrap"))
        self.assertIsNone(s.script("return localStorage.getItem('recent')"))

    def test_6_title_can_be_set_by_the_page(self):
        s = self.s
        answer = s.driver.execute_async_script("""
            const done = arguments[0];
            const w = window.__SHELL__.window.getCurrentWindow();
            w.setTitle('photos.zip').then(() => w.title()).then(done, e => done({err: e}));
        """)
        self.assertEqual(answer, "photos.zip")
        s.script("window.__SHELL__.window.getCurrentWindow().setTitle('Pellago Zip')")

    def test_7_window_cannot_shrink_below_minimum(self):
        s = self.s
        s.driver.set_window_size(200, 200)
        time.sleep(0.3)
        self.assertEqual(s.script("return [innerWidth, innerHeight]"), [380, 480])
        s.driver.set_window_size(1080, 700)

    def test_8_navigation_outside_the_app_is_refused(self):
        s = self.s
        for target in ["data:text/html,<p>x</p>", "http://example.com/", "file:///etc/hostname",
                       "URL.createObjectURL(new Blob(['<p>x</p>'], {type: 'text/html'}))"]:
            expr = target if target.startswith("URL.") else repr(target)
            s.script(f"location.href = {expr}")
            time.sleep(0.4)
            s.wait_for("return location.href === 'app://localhost/index.html' && document.readyState === 'complete'")
        # Frames may still show the page's own blob documents (PDF previews).
        text = s.driver.execute_async_script("""
            const done = arguments[0];
            const f = document.createElement('iframe');
            f.src = URL.createObjectURL(new Blob(['<p>inside</p>'], {type: 'text/html'}));
            f.onload = () => done(f.contentDocument.body.textContent);
            document.body.appendChild(f);
        """)
        self.assertEqual(text, "inside")


if __name__ == "__main__":
    harness.require_environment()
    unittest.main()
