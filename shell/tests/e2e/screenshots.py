"""Takes screenshots of the archive view, the preview pane (image and text),
the progress sheet, the password sheet, the compress sheet in each format
family with its notices, the notice of a selection's extraction above the selection bar,
the phone file browser, and the update dialogs and
notices, in the light and the dark scheme, at 1080 x 700 and at the smallest window size; also a folder of
12,001 files (its count, and its last row reached with the keys), two jobs
at once and a job being cancelled, the compress sheet refusing a part size
with a long Save as path, the drag veil during a real drag (with
PZ_DRAG_SOURCE) and the tooltip of an icon-only button. Not a test: for
looking at the page. Usage: screenshots.py OUTPUT_FOLDER (needs PZ_APP, a
display and a session bus, as the tests do). Under the C locale the page is
shown in English (en_US), as on a desktop set to English."""
import os
import subprocess
import sys
import tempfile
import time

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
    big = fixtures.many_files_zip(os.path.join(d, "Scans of every invoice.zip"), "many", 12001)
    zeros_dir = os.path.join(d, "image")
    os.makedirs(zeros_dir)
    with open(os.path.join(zeros_dir, "zeros.bin"), "wb") as f:
        f.truncate(8000 << 20)
    tar_zst = os.path.join(d, "system image.tar.zst")
    subprocess.run(f"tar -C '{d}' -cf - image | zstd -q -1 -o '{tar_zst}'", shell=True, check=True)
    deep = os.path.join(d, "Projects", "Customer work 2024", "Quarterly figures for the board meeting", "summary.txt")
    fixtures.write(deep, "x" * 100)
    return {"plain": plain, "locked": locked, "zeros": zeros, "sources": sources, "phone": phone, "big": big,
            "tar_zst": tar_zst, "deep": deep}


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
    s.script("document.querySelector('#compressModal .c-body').scrollTop = 1e6")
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
    s.script("""const b = progressBlock('Downloading update', null);
        const look = downloadLook({done: 20_100_000, total: 48_300_000});
        b.fill.style.width = look.width; b.pct.textContent = look.pct; b.stats.textContent = look.stats;
        b.current.textContent = 'Build 18'; b.show(); window.__download = b;""")
    snap(s, os.path.join(out, f"update-download-{tag}.png"))
    s.script("window.__download.remove()")
    s.script("toast('Pellago Zip build 18 is available', [['Update', () => {}]], 15000)")
    snap(s, os.path.join(out, f"update-notice-{tag}.png"))
    s.clear_toast()


def desktop_shots(s, out, tag, a):
    from selenium.webdriver.common.action_chains import ActionChains
    # A folder of 12,001 files: its count whole in the Size column.
    s.open_archive(a["big"], timeout=60)
    s.script("arc.sel.clear(); renderMarks()")
    snap(s, os.path.join(out, f"archive-counts-{tag}.png"))
    # Its last row, reached with the keys.
    s.script("goTo('many')")
    s.press(page.Keys.ARROW_DOWN)
    s.press(page.Keys.END)
    s.press(page.Keys.SHIFT, page.Keys.ARROW_UP)
    snap(s, os.path.join(out, f"archive-keys-end-{tag}.png"))
    s.script("arc.sel.clear(); goTo('')")
    # Two jobs at once; then the first cancelled while it is still running.
    s.script("testArchive(arguments[0]); setTimeout(() => testArchive(arguments[1]), 100)", a["tar_zst"], a["zeros"])
    s.wait_for("return document.querySelectorAll('#jobList .job:not(.hidden)').length === 2"
               " && [...document.querySelectorAll('#jobList .p-pct')].every(e => e.textContent !== '0%')", 30)
    snap(s, os.path.join(out, f"progress-two-jobs-{tag}.png"))
    s.script("""for (const b of document.querySelectorAll('#jobList .job'))
                  if (b.querySelector('.p-title').textContent.endsWith('.tar.zst')) b.querySelector('.p-cancel').click();""")
    snap(s, os.path.join(out, f"progress-cancelling-{tag}.png"))
    s.script("for (const b of document.querySelectorAll('#jobList .p-cancel')) b.click()")
    s.wait_for("return document.getElementById('progressModal').classList.contains('hidden')", 60)
    s.script("document.getElementById('dlgModal').classList.add('hidden')")
    # The compress sheet: a long Save as path shows its end; a part size refused in words.
    s.open_compress([a["deep"]])
    s.choose_split("custom", "1.5")
    s.script("document.querySelector('#compressModal .c-body').scrollTop = 1e6")
    snap(s, os.path.join(out, f"compress-split-refused-{tag}.png"))
    s.script("closeCompress(); goHome()")
    # The drag veil over the home view, during a real drag when the drag source is there.
    if harness.DRAG_SOURCE:
        s.drop_files([a["deep"]], target=(s.script("return innerWidth") // 2, 200),
                     while_over=lambda: snap(s, os.path.join(out, f"drag-veil-{tag}.png")))
        s.wait_for("return !document.getElementById('compressModal').classList.contains('hidden')")
        s.script("closeCompress()")
    else:
        s.script("showDragging(true)")
        snap(s, os.path.join(out, f"drag-veil-{tag}.png"))
        s.script("showDragging(false)")
    # The tooltip of the Open button, the pointer resting on it.
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Pellago Zip$"], capture_output=True,
                         text=True).stdout.split()
    windows = sorted((s.window_geometry(w) for w in ids), key=lambda g: g["WIDTH"] * g["HEIGHT"])
    if windows:
        g = windows[-1]
        x, y = s.script("const r = document.getElementById('openBtn').getBoundingClientRect();"
                        " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]")
        subprocess.run(["xdotool", "mousemove", str(g["X"] + x), str(g["Y"] + y)], check=True)
        time.sleep(1.5)
        shot = os.path.join(out, f"tooltip-open-{tag}.png")
        subprocess.run(["import", "-window", "root", shot], check=True)
        subprocess.run(["convert", shot, "-crop", f"{g['WIDTH']}x{g['HEIGHT'] // 3}+{g['X']}+{g['Y']}", "+repage", shot],
                       check=True)
        subprocess.run(["xdotool", "mousemove", "0", "0"], check=True)


def shoot(out, scheme, a):
    plain, locked, zeros, sources, phone = a["plain"], a["locked"], a["zeros"], a["sources"], a["phone"]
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
            # The notice of the selection's extraction, above the selection bar.
            s.script("toast('Extracted beach at sunset with a rather long file name.png', [['Show in folder', () => {}]])")
            snap(s, os.path.join(out, f"notice-selection-{tag}.png"))
            s.clear_toast()
            s.script("preview(nodeAt('Holiday photos 2024/beach at sunset with a rather long file name.png'))")
            s.wait_for("return document.getElementById('pvFacts').textContent.includes('×')")
            snap(s, os.path.join(out, f"preview-image-{tag}.png"))
            s.script("preview(nodeAt('Holiday photos 2024/notes.txt'))")
            s.wait_for("return !!document.querySelector('#pvBody pre')")
            snap(s, os.path.join(out, f"preview-text-{tag}.png"))
            s.script("hidePreview(); goTo('');")
            s.script("testArchive(arguments[0])", zeros)
            s.wait_for("return !document.getElementById('progressModal').classList.contains('hidden')"
                       " && document.querySelector('#jobList .p-stats').textContent.includes('/s')", 30)
            snap(s, os.path.join(out, f"progress-{tag}.png"))
            s.script("document.querySelector('#jobList .p-cancel').click()")
            s.wait_for("return document.getElementById('progressModal').classList.contains('hidden')", 30)
            s.script("testArchive(arguments[0])", locked)
            s.wait_for("return !document.getElementById('pwModal').classList.contains('hidden')")
            snap(s, os.path.join(out, f"password-{tag}.png"))
            s.script("document.getElementById('pwErr').classList.remove('hidden')")
            snap(s, os.path.join(out, f"password-wrong-{tag}.png"))
            s.click("pwCancel")
            compress_shots(s, out, tag, sources)
            desktop_shots(s, out, tag, a)
            update_shots(s, out, tag)
            phone_shots(s, out, tag, phone)
    finally:
        s.close()


def main():
    harness.require_environment()
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    if os.environ.get("LANG", "C").split(".")[0] in ("C", "POSIX", ""):
        os.environ["LANG"] = "en_US.UTF-8"
    with tempfile.TemporaryDirectory() as d:
        archives = make_archives(d)
        for scheme in ["light", "dark"]:
            shoot(out, scheme, archives)


if __name__ == "__main__":
    main()
