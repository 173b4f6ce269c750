"""Takes screenshots of the archive view, the preview pane (image and text),
the progress sheet, the password sheet, the compress sheet in each format
family with its notices, the phone file browser, and the update dialogs and
notices, in the light and the dark scheme, at 1080 x 700 and at the smallest window size. Not a test: for
looking at the page. Usage: screenshots.py OUTPUT_FOLDER (needs PZ_APP, a
display and a session bus, as the tests do)."""
import os
import sys
import tempfile

import fixtures
import harness
import page

SIZES = [(1080, 700), (380, 480)]


def make_archives(d):
    text = "".join(f"{i:5d}  The quick brown fox jumps over the lazy dog, again and again.\n" for i in range(4000))
    members = [
        ("Holiday photos 2024/beach at sunset with a rather long file name.png", fixtures.png(640, 400)),
        ("Holiday photos 2024/notes.txt", text),
        ("Holiday photos 2024/clip.mp4", os.urandom(300000)),
        ("Documents/report-final-v2.pdf", fixtures.pdf("Quarterly report")),
        ("Documents/budget.xlsx", os.urandom(90000)),
        ("src/main.rs", "fn main() {\n    println!(\"hello\");\n}\n" * 30),
        ("README.md", "# Readme\n" * 20),
        ("music/track01.mp3", os.urandom(2_000_000)),
    ]
    plain = fixtures.zip_of(os.path.join(d, "Holiday backup.zip"), members)
    src = os.path.join(d, "secret")
    fixtures.write(os.path.join(src, "a.txt"), "x")
    locked = fixtures.aes_zip(os.path.join(d, "Encrypted letters.zip"), src, "pw")
    zeros = fixtures.zeros_zip(os.path.join(d, "disk image backup.zip"), "disk.img", 4000, count=3)
    sources = os.path.join(d, "Quarterly figures for the board meeting")
    fixtures.write(os.path.join(sources, "summary with a rather long name for a chip.txt"), text)
    fixtures.write(os.path.join(sources, "charts", "q1.png"), fixtures.png(64, 64))
    fixtures.write(os.path.join(sources, "notes.md"), "# Notes\n" * 50)
    phone = os.path.join(d, "phone")
    for name in ["DCIM/", "Download/", "Music/", "Documents/"]:
        os.makedirs(os.path.join(phone, name), exist_ok=True)
    fixtures.write(os.path.join(phone, "holiday video from the beach, the long version.mp4"), os.urandom(20000))
    fixtures.write(os.path.join(phone, "backup.zip"), open(plain, "rb").read())
    fixtures.write(os.path.join(phone, "movie.mkv.001"), b"x" * 1000)
    fixtures.write(os.path.join(phone, "notes.txt"), "notes")
    return plain, locked, zeros, sources, phone


def snap(s, path):
    # Let the page paint what the script changed before the picture is taken.
    s.driver.execute_async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 150)));")
    s.screenshot(path)


def compress_shots(s, out, tag, sources):
    files = [os.path.join(sources, n) for n in sorted(os.listdir(sources))]
    s.open_compress(files)
    s.choose_format("zip")
    snap(s, os.path.join(out, f"compress-zip-{tag}.png"))
    s.choose_format("7z")
    s.script("document.getElementById('cPassword').value = 'secret'; updateFormatUi()")
    s.sheet_settled()
    snap(s, os.path.join(out, f"compress-7z-password-{tag}.png"))
    s.choose_format("tar-zst")
    s.choose_split("custom")
    snap(s, os.path.join(out, f"compress-tar-zst-warning-{tag}.png"))
    s.choose_format("more", "gz")
    s.script("document.getElementById('compressModal').querySelector('.sheet').scrollTop = 1e6")
    snap(s, os.path.join(out, f"compress-gz-refused-{tag}.png"))
    s.script("document.getElementById('cPassword').value = ''; closeCompress()")
    s.script("toast('Created Quarterly figures for the board meeting.zip · 1.24 MB (43% smaller) · took 2s',"
             " [['Show in folder', () => {}], ['Open', () => {}]])")
    snap(s, os.path.join(out, f"notice-created-{tag}.png"))
    s.script("toast('Created 3 parts · 2.99 MB · took 1s', [['Show in folder', () => {}]])")
    snap(s, os.path.join(out, f"notice-parts-{tag}.png"))
    s.clear_toast()


def phone_shots(s, out, tag, phone):
    s.call("__test_platform", {"os": "android", "storage_root": phone})
    s.reload()
    s.wait_for(f"return fs.cwd === {phone!r}")
    s.script("fs.sel.add(fs.items[4].path); fs.sel.add(fs.items[6].path); fsUpdate()")
    snap(s, os.path.join(out, f"phone-browser-{tag}.png"))
    s.script("fsLoad(arguments[0] + '/Music')", phone)
    s.wait_for("return fs.cwd.endsWith('/Music')")
    snap(s, os.path.join(out, f"phone-empty-{tag}.png"))
    s.script("fsLoad(arguments[0] + '/none')", phone)
    s.wait_for("return document.getElementById('fsList').innerText.includes('permission')")
    snap(s, os.path.join(out, f"phone-permission-{tag}.png"))
    s.call("__test_platform", {})
    s.reload()


def update_shots(s, out, tag):
    def dialog(name, js, *args):
        s.script(js, *args)
        s.wait_for("return !document.getElementById('dlgModal').classList.contains('hidden')")
        snap(s, os.path.join(out, f"update-{name}-{tag}.png"))
        s.script("document.getElementById('dlgModal').classList.add('hidden')")

    s.click("toolsBtn")
    snap(s, os.path.join(out, f"update-menu-{tag}.png"))
    s.script("closeMenus()")
    info = {"newer": True, "current": 17, "latest": 18, "size": 48_300_000, "url": "https://x/b.dmg", "sha256": "",
            "notes": "Archives of 200,000 files open in under two seconds.\nThe compress sheet remembers the format you chose last."}
    dialog("available", "dlg('Update available', updateAvailableHtml(arguments[0]), [['Later', null], ['Update now', true, true]])", info)
    dialog("up-to-date", "dlg('Pellago Zip is up to date', '<p>You have the newest version (build 17).</p>')")
    dialog("failed", "dlg('Update failed', `<p>${esc(\"The download didn't match its fingerprint, so it was thrown away. Try again later.\")}</p>`)")
    dialog("check-failed", "dlg(\"Couldn't check for updates\", '<p>Couldn\\'t reach updates.pellago.app (Could not resolve host: updates.pellago.app)</p>')")
    dialog("downloaded", "dlg('Update downloaded', '<p>The new Pellago Zip is open in Finder. Quit this app, then drag Pellago Zip"
                         " into Applications and choose <b>Replace</b>.</p>')")
    s.script("""const $ = (id) => document.getElementById(id);
        $('pTitle').textContent = 'Downloading update'; $('pFill').classList.remove('indet', 'finishing');
        const look = downloadLook({done: 20_100_000, total: 48_300_000});
        $('pFill').style.width = look.width; $('pPct').textContent = look.pct; $('pStats').textContent = look.stats;
        $('pCurrent').textContent = 'Build 18'; $('pCancel').disabled = true; $('progressModal').classList.remove('hidden');""")
    snap(s, os.path.join(out, f"update-download-{tag}.png"))
    s.script("document.getElementById('progressModal').classList.add('hidden'); document.getElementById('pCancel').disabled = false")
    s.script("toast('Pellago Zip build 18 is available', [['Update', () => {}]], 15000)")
    snap(s, os.path.join(out, f"update-notice-{tag}.png"))
    s.clear_toast()


def shoot(out, scheme, plain, locked, zeros, sources, phone):
    if scheme == "dark":
        os.environ["GTK_THEME"] = "Adwaita:dark"
    else:
        os.environ.pop("GTK_THEME", None)
    s = page.PageSession()
    try:
        for w, h in SIZES:
            tag = f"{scheme}-{w}x{h}"
            s.driver.set_window_size(w, h)
            s.wait_for(f"return innerWidth === {w}")
            s.script("window.__opened = null; openArchive(arguments[0]).then(() => { window.__opened = true; })", plain)
            s.wait_for("return window.__opened === true")
            s.script("goTo('Holiday photos 2024'); arc.sel.add(arc.tree.path(arc.items[1])); renderMarks();")
            snap(s, os.path.join(out, f"archive-{tag}.png"))
            s.script("preview(nodeAt('Holiday photos 2024/beach at sunset with a rather long file name.png'))")
            s.wait_for("return document.getElementById('pvFacts').textContent.includes('×')")
            snap(s, os.path.join(out, f"preview-image-{tag}.png"))
            s.script("preview(nodeAt('Holiday photos 2024/notes.txt'))")
            s.wait_for("return !!document.querySelector('#pvBody pre')")
            snap(s, os.path.join(out, f"preview-text-{tag}.png"))
            s.script("hidePreview(); goTo('');")
            s.script("testArchive(arguments[0])", zeros)
            s.wait_for("return !document.getElementById('progressModal').classList.contains('hidden')"
                       " && document.getElementById('pStats').textContent.includes('/s')", 30)
            snap(s, os.path.join(out, f"progress-{tag}.png"))
            s.script("document.getElementById('pCancel').click()")
            s.wait_for("return document.getElementById('progressModal').classList.contains('hidden')", 30)
            s.script("testArchive(arguments[0])", locked)
            s.wait_for("return !document.getElementById('pwModal').classList.contains('hidden')")
            snap(s, os.path.join(out, f"password-{tag}.png"))
            s.script("document.getElementById('pwErr').classList.remove('hidden')")
            snap(s, os.path.join(out, f"password-wrong-{tag}.png"))
            s.click("pwCancel")
            compress_shots(s, out, tag, sources)
            update_shots(s, out, tag)
            phone_shots(s, out, tag, phone)
    finally:
        s.close()


def main():
    harness.require_environment()
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as d:
        archives = make_archives(d)
        for scheme in ["light", "dark"]:
            shoot(out, scheme, *archives)


if __name__ == "__main__":
    main()
