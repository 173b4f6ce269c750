"""The compress sheet in the real window: sources, formats, levels,
passwords, split sizes, destinations and the notices. Every archive it
makes is checked with 7-Zip, GNU tar or the stream tools."""
import os
import re
import unittest

import fixtures
import harness
import page
import peers

NOTICE = re.compile(r"^Created (.+) · ([\d.]+ [KMG]?B)(?: \(([\d.]+)% smaller\))? · took \d+s$")


class CompressTests(page.PageTest):
    @classmethod
    def make_fixtures(cls, d):
        cls.src = os.path.join(d, "src")
        cls.text = ("Lorem ipsum dolor sit amet, consectetur adipiscing elit. " * 200).encode()
        cls.a = fixtures.write(os.path.join(cls.src, "a.txt"), cls.text)
        cls.b = fixtures.write(os.path.join(cls.src, "b.txt"), b"second file\n")
        cls.folder = os.path.join(cls.src, "docs")
        fixtures.write(os.path.join(cls.folder, "one.txt"), b"1" * 10)
        fixtures.write(os.path.join(cls.folder, "deep", "two.txt"), b"2" * 5)
        cls.noise = fixtures.write(os.path.join(cls.src, "noise.bin"), os.urandom((3 << 20) - 4096))

    def out(self, name):
        path = os.path.join(self.tmp.name, "out", name)
        os.makedirs(path, exist_ok=True)
        return path

    def created(self):
        """Waits for the notice of a finished compression; answers its parts and actions."""
        text, actions = self.s.toast(60)
        m = NOTICE.match(text)
        self.assertIsNotNone(m, text)
        return m.group(1), m.group(3), actions

    def make(self, sources, fmt, dest, more=None, password=None, level=None):
        """Makes an archive through the sheet; answers the notice's name, saving and actions."""
        s = self.s
        s.clear_toast()
        s.open_compress(sources)
        s.choose_format(fmt, more)
        if level is not None:
            s.script("const l = document.getElementById('level'); l.value = arguments[0]; l.dispatchEvent(new Event('input'))",
                     str(level))
        if password is not None:
            s.set_field("cPassword", password)
        s.put_field("destPath", dest)
        s.create_archive(password)
        return self.created()

    def test_1_chips_summary_and_removal(self):
        s = self.s
        s.open_compress([self.a, self.folder, self.a, self.b])
        sheet = s.sheet()
        self.assertTrue(sheet["open"])
        self.assertEqual(sheet["chips"], [["a.txt", "11.1 KB"], ["docs", "15 B"], ["b.txt", "12 B"]])
        self.assertEqual(sheet["summary"], "3 items · 11.2 KB")
        self.assertTrue(sheet["go"])
        s.click_css("#sources .chip-x", 1)
        self.assertEqual([c[0] for c in s.sheet()["chips"]], ["a.txt", "b.txt"])
        s.click_css("#sources .chip-x", 0)
        sheet = s.sheet()
        self.assertEqual(sheet["chips"], [["b.txt", "12 B"]])
        self.assertEqual(sheet["summary"], "1 item · 12 B")
        s.click_css("#sources .chip-x", 0)
        self.assertFalse(s.sheet()["open"])

    def test_2_single_file_formats(self):
        s = self.s
        s.open_compress([self.a])
        s.choose_format("more", "gz")
        sheet = s.sheet()
        self.assertEqual(sheet["more"], "gz")
        self.assertTrue(sheet["go"])
        self.assertEqual(sheet["summary"], "1 item · 11.1 KB")
        self.assertEqual(sheet["dest"], self.a + ".gz")
        for sources in ([self.a, self.b], [self.folder]):
            s.open_compress(sources)
            sheet = s.sheet()
            self.assertEqual(sheet["more"], "gz")  # the format stays while the page is loaded
            self.assertFalse(sheet["go"])
            self.assertEqual(sheet["summary"], "Single-file formats hold one file. Use a TAR version.")
            s.choose_format("more", "tar-gz")
            self.assertTrue(s.sheet()["go"])
            s.choose_format("more", "gz")
        s.click("cCancel")
        d = self.out("single")
        for fmt in ["gz", "xz", "zst", "bz2"]:
            name, _, actions = self.make([self.a], "more", os.path.join(d, "a.txt." + fmt), more=fmt)
            self.assertEqual(name, "a.txt." + fmt)
            self.assertEqual(actions, ["Show in folder", "Open"])
            peers.check(os.path.join(d, name), fmt, self.text)

    def test_3_zip_to_tar_drops_level_and_password(self):
        s = self.s
        s.open_compress([self.a, self.folder])
        s.choose_format("zip")
        s.set_field("cPassword", "secret")
        sheet = s.sheet()
        self.assertFalse(sheet["pwWarn"])
        self.assertFalse(sheet["passwordOff"])
        self.assertTrue(sheet["zstd"])
        self.assertFalse(sheet["hideNames"])
        s.choose_format("7z")
        self.assertTrue(s.sheet()["hideNames"])
        s.choose_format("more", "tar")
        sheet = s.sheet()
        self.assertEqual((sheet["levelName"], sheet["levelOff"]), ("(none)", True))
        self.assertEqual((sheet["password"], sheet["passwordOff"], sheet["pwWarn"]), ("secret", True, True))
        self.assertFalse(sheet["zstd"])
        self.assertFalse(sheet["hideNames"])
        self.assertEqual(s.text("pwWarn"), "This format can't hold a password. Pick ZIP or 7Z.")
        dest = os.path.join(self.out("tar"), "plain.tar")
        s.put_field("destPath", dest)
        s.clear_toast()
        s.create_archive()  # no password to confirm
        name, _, _ = self.created()
        self.assertEqual(name, "plain.tar")
        self.assertEqual(s.sent("start_compress")[-1]["req"]["options"]["password"], None)
        peers.check(dest, "tar", {"a.txt": self.text, "docs/one.txt": b"1" * 10, "docs/deep/two.txt": b"2" * 5})

    def test_4_destination_follows_the_format(self):
        s = self.s
        s.open_compress([self.a, self.b])
        s.choose_format("zip")
        self.assertEqual(s.sheet()["dest"], os.path.join(self.src, "src.zip"))
        s.choose_format("tar-zst")
        self.assertEqual(s.sheet()["dest"], os.path.join(self.src, "src.tar.zst"))
        s.set_field("destPath", "/x/Backup.ZIP")
        s.choose_format("7z")
        self.assertEqual(s.sheet()["dest"], "/x/Backup.7z")
        s.choose_format("tar-zst")
        self.assertEqual(s.sheet()["dest"], "/x/Backup.tar.zst")
        s.set_field("destPath", "/x/Backup.tar.gz")
        s.choose_format("zip")
        self.assertEqual(s.sheet()["dest"], "/x/Backup.zip")
        s.set_field("destPath", "/x/backup.data")
        s.choose_format("more", "tar-xz")
        self.assertEqual(s.sheet()["dest"], "/x/backup.data.tar.xz")
        # Opening the sheet again suggests a name once more.
        s.open_compress([self.a, self.b])
        self.assertEqual(s.sheet()["dest"], os.path.join(self.src, "src.tar.xz"))
        s.click("cCancel")
        self.assertFalse(s.sheet()["open"])

    def test_5_more_and_level_remembered_after_reload(self):
        s = self.s
        d = self.out("reload")
        name, saved, _ = self.make([self.a], "more", os.path.join(d, "a.xz"), more="xz", level=7)
        peers.check(os.path.join(d, name), "xz", self.text)
        self.assertEqual(s.script("return [localStorage.getItem('fmt'), localStorage.getItem('level')]"), ["more", "7"])
        s.reload()
        s.open_compress([self.a])
        sheet = s.sheet()
        self.assertEqual(sheet["format"], ["more"])
        self.assertEqual(sheet["more"], "tar-gz")
        self.assertEqual((sheet["level"], sheet["levelName"]), ("7", "Strong"))
        s.click("cCancel")
        s.script("localStorage.removeItem('fmt'); localStorage.removeItem('level')")

    def test_6_passwords_confirmed_and_archives_encrypted(self):
        s = self.s
        d = self.out("locked")
        s.open_compress([self.a, self.folder])
        s.choose_format("zip")
        s.set_field("cPassword", "pass word")
        s.put_field("destPath", os.path.join(d, "locked.zip"))
        s.click("cGo")
        dlg = s.dialog("Confirm password")
        self.assertEqual(dlg["body"].strip(), "Type the password again. If you forget it, the files can't be recovered.")
        self.assertEqual(dlg["buttons"], [["Back", False], ["Confirm", True]])
        s.press_dialog("Back")
        self.assertTrue(s.sheet()["open"])
        s.click("cGo")
        s.dialog("Confirm password")
        s.driver.find_element(page.By.ID, "cPwAgain").send_keys("pass-word", page.Keys.ENTER)
        self.assertEqual(s.dialog("Passwords don't match")["body"].strip(), "Please try again.")
        s.press_dialog("OK")
        self.assertTrue(s.sheet()["open"])
        s.create_archive("pass word")
        name, _, _ = self.created()
        self.assertEqual(name, "locked.zip")
        expected = {"a.txt": self.text, "docs/one.txt": b"1" * 10, "docs/deep/two.txt": b"2" * 5}
        peers.check(os.path.join(d, name), "zip", expected, password="pass word")

        # 7z with hidden names: not even the list opens without the password.
        self.make([self.a, self.folder], "7z", os.path.join(d, "hidden.7z"), password="pw7")
        req = s.sent("start_compress")[-1]["req"]
        self.assertEqual(req["options"], {"format": "7z", "level": 5, "password": "pw7", "encrypt_names": True,
                                          "zip_zstd": False, "threads": 0})
        self.assertNotEqual(peers.run(["7zz", "l", "-pwrong", os.path.join(d, "hidden.7z")]).returncode, 0)
        peers.check(os.path.join(d, "hidden.7z"), "7z", expected, password="pw7")

        # ZIP with Zstandard inside, no password.
        s.open_compress([self.a, self.folder])
        s.choose_format("zip")
        s.script("document.getElementById('zipZstd').checked = true")
        s.put_field("destPath", os.path.join(d, "zstd.zip"))
        s.clear_toast()
        s.create_archive()
        self.created()
        s.script("document.getElementById('zipZstd').checked = false")
        self.assertTrue(s.sent("start_compress")[-1]["req"]["options"]["zip_zstd"])
        peers.check(os.path.join(d, "zstd.zip"), "zip", expected)

        for fmt, more, name in [("tar-zst", None, "all.tar.zst"), ("more", "tar-gz", "all.tar.gz"),
                                ("more", "tar-xz", "all.tar.xz"), ("more", "tar-bz2", "all.tar.bz2")]:
            self.make([self.a, self.folder], fmt, os.path.join(d, name), more=more)
            peers.check(os.path.join(d, name), more or fmt, expected)

    def test_7_split_sizes(self):
        s = self.s
        d = self.out("split")
        # A preset is sent as its number; a size not below the archive leaves one archive.
        s.open_compress([self.b])
        s.choose_format("zip")
        s.choose_split("2000")
        self.assertFalse(s.sheet()["custom"])
        s.put_field("destPath", os.path.join(d, "small.zip"))
        s.clear_toast()
        s.create_archive()
        name, _, actions = self.created()
        self.assertEqual((name, actions), ("small.zip", ["Show in folder", "Open"]))
        self.assertEqual(s.sent("start_compress")[-1]["req"]["split_mb"], 2000)
        peers.check(os.path.join(d, "small.zip"), "zip", {"b.txt": b"second file\n"})

        # Custom: empty and 0 are no split; what is not a whole number is refused in the sheet.
        for typed, sent in [("", None), ("0", None)]:
            s.open_compress([self.b])
            s.choose_split("custom")
            self.assertTrue(s.sheet()["custom"])
            s.set_field("splitCustom", typed)
            s.put_field("destPath", os.path.join(d, f"custom{typed}.zip"))
            s.clear_toast()
            s.create_archive()
            self.created()
            self.assertEqual(s.sent("start_compress")[-1]["req"]["split_mb"], sent)
        started = len(s.sent("start_compress"))
        for typed in ["1.5", "-5", "1e400", "12abc"]:
            s.open_compress([self.b])
            s.choose_split("custom", typed)
            s.put_field("destPath", os.path.join(d, "refused.zip"))
            sheet = s.sheet()
            self.assertFalse(sheet["go"], typed)
            self.assertEqual(s.text("splitErr"), "Type the part size as a whole number of MB, such as 100.")
            # Pressed anyway (as a script could): nothing is sent, the sheet stays.
            s.script("createArchive()")
            self.assertTrue(s.sheet()["open"])
            self.assertTrue(s.is_hidden("dlgModal"))
            # Put right, the line goes and the archive can be made.
            s.set_field("splitCustom", "5")
            self.assertTrue(s.is_hidden("splitErr"))
            self.assertTrue(s.sheet()["go"])
            s.click("cCancel")
        self.assertEqual(len(s.sent("start_compress")), started, "no command sent")
        self.assertFalse(os.path.exists(os.path.join(d, "refused.zip")))

        # 1 MB parts of a 3 MiB archive: three parts, no "Open".
        s.open_compress([self.noise])
        s.choose_split("custom", "1")
        s.put_field("destPath", os.path.join(d, "noise.zip"))
        s.clear_toast()
        s.create_archive()
        text, actions = s.toast(60)
        self.assertTrue(text.startswith("Created 3 parts · 3."), text)
        self.assertEqual(actions, ["Show in folder"])
        self.assertEqual(sorted(f for f in os.listdir(d) if f.startswith("noise")), ["noise.zip.001", "noise.zip.002", "noise.zip.003"])
        self.assertFalse(os.path.exists(os.path.join(d, "noise.zip")))
        with open(self.noise, "rb") as f:
            peers.check(os.path.join(d, "noise.zip.001"), "zip", {"noise.bin": f.read()})

    def test_7b_bridge_texts_never_shown(self):
        """A command the bridge cannot read (here a test of no path at all)
        fails in words a user can read, not the bridge's own."""
        s = self.s
        s.run("return testArchive(null)")
        body = s.dialog("Test failed")["body"].strip()
        self.assertEqual(body, "Something went wrong inside Pellago Zip, so this couldn't be done.")
        s.press_dialog("OK")
        self.assertEqual(s.ran(), {"ok": None})

    def test_8_saving_and_the_open_action(self):
        s = self.s
        d = self.out("saving")
        name, saved, actions = self.make([self.a], "zip", os.path.join(d, "text.zip"))
        self.assertEqual(name, "text.zip")
        self.assertGreater(float(saved), 90)
        self.assertEqual(actions, ["Show in folder", "Open"])
        peers.check(os.path.join(d, "text.zip"), "zip", {"a.txt": self.text})
        s.click_css("#toastActions button", 1)
        s.wait_for(f"return arc.path === {os.path.join(d, 'text.zip')!r}")
        self.assertEqual(s.row_names(), ["a.txt"])
        s.click("homeBtn")
        # Random bytes come out no smaller: no saving is shown.
        name, saved, _ = self.make([self.noise], "7z", os.path.join(d, "noise.7z"), level=1)
        self.assertIsNone(saved)
        with open(self.noise, "rb") as f:
            peers.check(os.path.join(d, "noise.7z"), "7z", {"noise.bin": f.read()})


if __name__ == "__main__":
    harness.require_environment()
    unittest.main()
