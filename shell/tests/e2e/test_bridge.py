"""The call bridge: answers of every kind, refusals, and the grant of
framework operations. The __test_ commands exist only under --automation."""
import os
import subprocess
import tempfile
import time
import unittest
import zipfile

import harness


def expected_sum(size):
    total = 0
    for i in range(size):
        total = (total * 31 + ((i * 31 + 7) & 0xFF)) & 0xFFFFFFFF
    return total


class BridgeTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = harness.Session()

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def test_json_answer_carries_arguments_and_window(self):
        answer = self.s.call("__test_json", {"path": "/tmp/ünï code.zip", "n": [1, 2]})
        self.assertEqual(answer, {"ok": {"echo": {"path": "/tmp/ünï code.zip", "n": [1, 2]}, "label": "main",
                                         "text": "grüße"}})

    def test_raw_bytes_of_several_mib(self):
        size = 6 * 1024 * 1024 + 3
        self.assertEqual(self.s.call("__test_bytes", {"size": size}), {"bytes": size, "sum": expected_sum(size)})
        self.assertEqual(self.s.call("__test_bytes", {"size": 0}), {"bytes": 0, "sum": 0})

    def test_large_json_answers_arrive_whole(self):
        # A listing far above the size from which answers travel deflated (large enough to leave the
        # page's decompressor in several pieces, decoded as they come), and one below it.
        name = lambda i: f"dossier {i % 7}/éléments №{i} — ünï \"q\" 日本.txt"
        with tempfile.TemporaryDirectory() as d:
            for count in (20000, 20):
                path = os.path.join(d, f"names{count}.zip")
                with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
                    for i in range(count):
                        z.writestr(name(i), b"x" * (i % 50))
                got = self.s.call("list_archive", {"path": path})["ok"]
                entries = got.pop("entries")
                self.assertEqual(got, {"format": "zip", "encrypted": False, "solid": False,
                                       "archive_size": os.path.getsize(path)})
                self.assertEqual(len(entries), count)
                wrong = [e for i, e in enumerate(entries) if e != {"path": name(i), "size": i % 50, "packed": i % 50,
                                                                   "is_dir": False, "encrypted": False}]
                self.assertEqual(wrong[:3], [])

    def test_rejections_keep_their_shape(self):
        self.assertEqual(self.s.call("__test_error_record"),
                         {"err": {"code": "corrupt", "message": "Some data is damaged (checksum mismatch)"}})
        self.assertEqual(self.s.call("__test_error_text"), {"err": "plain failure text"})

    def test_unknown_commands_are_not_found(self):
        for name in ["nope", "List_dir", "list_dirs", "plugin_window"]:
            self.assertEqual(self.s.call(name), {"err": f"Command {name} not found"})

    def test_application_command_reaches_the_handler(self):
        answer = self.s.call("platform_info")
        self.assertIn("ok", answer)
        self.assertEqual(answer["ok"]["os"], "linux")

    def test_framework_operations_outside_the_grant_are_refused(self):
        for name, text in [
            ("plugin:window|set_size", "window.set_size not allowed on window main"),
            ("plugin:window|close", "window.close not allowed on window main"),
            ("plugin:shell|execute", "shell.execute not allowed on window main"),
            ("plugin:fs|read_file", "fs.read_file not allowed on window main"),
        ]:
            self.assertEqual(self.s.call(name, {"width": 10, "height": 10}), {"err": text})
        # Granted operations answer.
        self.assertEqual(self.s.call("plugin:app|name"), {"ok": "Pellago Zip"})
        self.assertEqual(self.s.call("plugin:window|inner_size"), {"ok": {"height": 700, "width": 1080}})
        self.assertEqual(self.s.call("plugin:opener|open_url", {"url": "file:///etc/passwd"}),
                         {"err": "Not allowed to open url file:///etc/passwd"})
        self.assertEqual(self.s.call("plugin:opener|reveal_item_in_dir", {"path": "/no/such/file.zip"}),
                         {"err": "Not allowed to reveal /no/such/file.zip"})
        self.assertEqual(self.s.call("plugin:opener|open_path", {"path": "relative/dir"}),
                         {"err": "Not allowed to open path relative/dir"})
        self.assertEqual(self.s.call("plugin:opener|open_path", {}),
                         {"err": "invalid args `path` for command `plugin:opener|open_path`: "
                                 "command plugin:opener|open_path missing required key path"})

    def test_calls_not_made_through_the_page_script_are_refused(self):
        status = self.s.driver.execute_async_script("""
            const done = arguments[0];
            const post = (headers) => fetch('/__ipc/__test_json', {method: 'POST', body: '{}', headers})
              .then(r => r.status);
            Promise.all([post({}), post({'X-Shell-Token': 'guess'})]).then(done, e => done(String(e)));
        """)
        self.assertEqual(status, [403, 403])

    def test_shell_object_is_read_only(self):
        result = self.s.script("""
            const before = window.__SHELL__;
            try { window.__SHELL__ = {}; } catch (e) {}
            try { window.__SHELL__.core.invoke = null; } catch (e) {}
            return window.__SHELL__ === before && typeof window.__SHELL__.core.invoke === 'function';
        """)
        self.assertTrue(result)

    def test_update_commands_use_the_host_given_under_automation(self):
        answer = self.s.call("check_update")
        self.assertTrue(answer["err"].startswith("Couldn't reach localhost:1 ("), answer)
        self.assertEqual(self.s.call("download_update", {"url": "https://elsewhere/b.dmg", "sha256": "", "size": 1}),
                         {"err": "Unexpected download address"})
        self.assertEqual(set(self.s.call("update_progress")["ok"]), {"done", "total"})


class SessionEndTests(unittest.TestCase):
    def test_program_ends_with_its_session(self):
        # Ending the WebDriver session closes the window, and with it the program.
        s = harness.Session()
        s.driver.quit()
        deadline = time.monotonic() + 10
        running = lambda: subprocess.run(["pgrep", "-f", "--", f"--instance={s.instance}( |$)"],
                                         capture_output=True).returncode == 0
        while running() and time.monotonic() < deadline:
            time.sleep(0.1)
        still = running()
        s.close()
        self.assertFalse(still)


if __name__ == "__main__":
    harness.require_environment()
    unittest.main()
