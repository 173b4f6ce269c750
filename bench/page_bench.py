"""Times the archive view in the real window: from openArchive to drawn rows
for ZIP archives of 20,000 and 200,000 entries (all in one folder, and
spread over folders of 100), then a sort and a search on the larger ones;
then, in the folder of 200,000 files, clicks on rows (real clicks through
WebDriver) and a scroll to the end of the list, frame by frame. Prints
figures beside the listing time of 7-Zip and unzip on the same archives.
Not a test.

    PZ_APP=build-rel/app/PellagoZip xvfb-run -a dbus-run-session -- \
        /usr/bin/python3 bench/page_bench.py [scratch folder] [clicks]

With "clicks" only the clicks and the scroll are measured.

The first figure of each line is the time until the first rows are on
screen; "all rows" is when every row the list offers (up to 5000) can be
shown. A click is timed from the click event to the frame that shows the
row selected ("page"), and from the moment the click was sent ("sent").
Goals: the 200,000-entry archive browsable within 2 s of opening; a sort or
a search answers within 300 ms; a click within 100 ms; scrolling at the
display's frame rate."""
import os
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell", "tests", "e2e"))
import harness  # noqa: E402

TIMED = """
const [what, arg, done] = arguments;
const painted = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
const rowsBox = document.getElementById('rows');
// A list that keeps only the rows in view offers all its rows at once.
const offered = () => typeof rowList !== 'undefined' ? rowList.count : rowsBox.children.length;
const allDrawn = async () => {
  while (offered() < Math.min(arc.items.length, 5000)) await new Promise(r => setTimeout(r, 5));
  await painted();
};
// Runs the action, then times the layout, the first painted screen and the last of the rows.
const timed = async (action) => {
  const t0 = performance.now();
  const list = await action();
  const scripted = performance.now();
  document.body.offsetHeight;
  const laid = performance.now();
  await painted();
  const first = performance.now() - t0;
  await allDrawn();
  const r = {total: first, all: performance.now() - t0, page: scripted - t0 - (list || 0), layout: laid - scripted,
             rows: offered(), items: arc.items.length};
  if (list !== undefined) r.list = list;
  return r;
};
const actions = {
  open: async () => {
    const realCall = call;
    let list = 0;
    call = async (cmd, args) => {
      const t = performance.now();
      try { return await realCall(cmd, args); } finally { if (cmd === 'list_archive') list = performance.now() - t; }
    };
    try { await openArchive(arg); } finally { call = realCall; }
    return list;
  },
  folder: () => { goTo(arg); },
  sort: () => { arc.sort = arg[0]; arc.asc = arg[1]; renderRows(); },
  search: () => { arc.query = arg; renderRows(); },
};
timed(actions[what]).then(done, e => done({error: String(e && e.message || e)}));
"""


# Watches the next click on a row: once the frame that shows its row
# selected has been painted, window.__click holds the time from the click
# event (and from the moment the watch began) to that frame.
WATCH_CLICK = """
window.__click = undefined;
const told = performance.now();
document.getElementById('rows').addEventListener('click', (ev) => {
  const at = ev.timeStamp;
  const began = performance.now();
  // Bubbling to the document comes after the page's own handler on the rows.
  let script = 0;
  document.addEventListener('click', () => { script = performance.now() - began; }, {once: true});
  // The page's own handler runs after this one; the frame after it shows the mark.
  setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(() => {
    const now = performance.now();
    window.__click = {page: now - at, sent: now - told, script, selected: [...arc.sel]};
  })), 0);
}, {capture: true, once: true});
"""

# Scrolls the list to its end a step each frame, as a quick wheel or a drag
# of the scroll bar would; answers the frame times and where it ended.
SCROLL_TO_END = """
const [step, done] = arguments;
const wrap = document.querySelector('#archive .table-wrap');
const frames = [];
// The page's own work for the rows as they scroll into view (a list that
// keeps only the rows in view writes them as they come).
let work = 0;
const realUpdate = typeof rowList !== 'undefined' ? rowList.update : null;
if (realUpdate) rowList.update = function () { const t = performance.now(); realUpdate.call(this); work += performance.now() - t; };
let last = performance.now();
const t0 = last;
const next = (now) => {
  frames.push(now - last);
  last = now;
  if (wrap.scrollTop + wrap.clientHeight >= wrap.scrollHeight - 1) {
    const rows = [...document.querySelectorAll('#rows .row:not(.hidden)')];
    const lastRow = rows.length ? rows.reduce((a, b) => (Number(a.dataset.i) > Number(b.dataset.i) ? a : b)) : null;
    if (realUpdate) rowList.update = realUpdate;
    done({frames, work: realUpdate ? work : null, ms: now - t0, last: lastRow ? Number(lastRow.dataset.i) : -1, rows: rows.length,
          name: lastRow ? lastRow.querySelector('.nm-text').textContent : ''});
    return;
  }
  wrap.scrollTop += step;
  requestAnimationFrame(next);
};
requestAnimationFrame(next);
"""


def click_row(s, index):
    """Clicks the row at this place of the list (scrolled into view first) with
    the pointer, and answers the times WATCH_CLICK measures."""
    from selenium.webdriver.common.by import By
    s.script("""const i = arguments[0];
        if (typeof rowList !== 'undefined') rowList.reveal(i);
        else document.querySelector(`#rows .row[data-i="${i}"]`).scrollIntoView({block: 'center'});""", index)
    row = s.driver.find_element(By.CSS_SELECTOR, f'#rows .row[data-i="{index}"]:not(.hidden)')
    s.script(WATCH_CLICK)
    row.click()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        r = s.script("return window.__click")
        if r:
            return r
        time.sleep(0.01)
    return {"page": float("nan"), "sent": float("nan"), "selected": []}


def clicks_and_scroll(s, path):
    """In the folder of 200,000 files: a click at once after the folder shows,
    clicks at the top, the middle and the end, and a scroll to the end."""
    s.driver.execute_async_script("const [p, done] = arguments; openArchive(p).then(() => done());", path)
    s.script("goTo('data')")
    first = click_row(s, 3)
    print(f"  click at once after the folder opens   page {first['page']:.0f} ms · sent {first['sent']:.0f} ms"
          f" · its script {first['script']:.1f} ms · selected {first['selected'][:1]}")
    s.driver.execute_async_script("""const done = arguments[0]; const box = document.getElementById('rows');
        const offered = () => typeof rowList !== 'undefined' ? rowList.count : box.children.length;
        (async () => { while (offered() < Math.min(arc.items.length, 5000)) await new Promise(r => setTimeout(r, 5)); done(); })();""")
    times = [click_row(s, i) for i in (0, 7, 2500, 4998, 4999, 10, 1200, 3333, 4000, 4990)]
    page = sorted(t["page"] for t in times)
    sent = sorted(t["sent"] for t in times)
    script = sorted(t["script"] for t in times)
    print(f"  10 clicks over the list                page median {page[5]:.0f} ms, slowest {page[-1]:.0f} ms"
          f" · sent median {sent[5]:.0f} ms, slowest {sent[-1]:.0f} ms · script slowest {script[-1]:.1f} ms")
    s.script("document.querySelector('#archive .table-wrap').scrollTop = 0")
    s.driver.set_script_timeout(300)
    r = s.driver.execute_async_script(SCROLL_TO_END, 600)
    frames = sorted(r["frames"][1:])
    work = f" · rows written in {r['work'] / len(r['frames']):.2f} ms a frame" if r["work"] is not None else ""
    print(f"  scroll to the end, 600 px a frame      {r['ms']:.0f} ms for {len(r['frames'])} frames"
          f" · frame median {frames[len(frames) // 2]:.1f} ms, slowest {frames[-1]:.1f} ms{work}"
          f" · last row {r['last'] + 1} ({r['name']}), {r['rows']} rows in the page")
    end = click_row(s, 4999)
    print(f"  click on the last row                  page {end['page']:.0f} ms · sent {end['sent']:.0f} ms"
          f" · its script {end['script']:.1f} ms · selected {end['selected']}")


def make_zip(path, count, per_folder):
    if os.path.exists(path):
        return path
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for i in range(count):
            folder = f"data/part{i // per_folder:05d}" if per_folder else "data"
            z.writestr(f"{folder}/photo_{i}.jpg", b"")
    return path


def peer_seconds(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t


def line(label, r):
    if "error" in r:
        print(f"  {label:<34} error: {r['error']}")
        return
    parts = [f"{r['total']:7.0f} ms (all rows {r['all']:.0f} ms)"]
    if "list" in r:
        parts.append(f"list_archive {r['list']:.0f} ms")
    parts.append(f"page script {r['page']:.0f} ms")
    parts.append(f"first layout {r['layout']:.0f} ms")
    parts.append(f"{r['rows']} rows of {r['items']}")
    print(f"  {label:<34} " + " · ".join(parts))


def main():
    harness.require_environment()
    scratch = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="pz-page-bench-")
    os.makedirs(scratch, exist_ok=True)
    cases = []
    only_clicks = len(sys.argv) > 2 and sys.argv[2] == "clicks"
    for count in (20000, 200000):
        for per_folder in (0, 100):
            name = f"zip{count}-{'flat' if not per_folder else 'folders'}.zip"
            cases.append((count, per_folder, make_zip(os.path.join(scratch, name), count, per_folder)))
    s = harness.Session()
    s.driver.set_script_timeout(300)
    run = lambda what, arg: s.driver.execute_async_script(TIMED, what, arg)
    try:
        for count, per_folder, path in cases:
            if only_clicks:
                if count == 200000 and not per_folder:
                    print(f"{os.path.basename(path)}: {count} entries")
                    clicks_and_scroll(s, path)
                continue
            print(f"{os.path.basename(path)}: {count} entries, {os.path.getsize(path) / 1e6:.1f} MB")
            print(f"  peers: 7zz l {peer_seconds(['7zz', 'l', '-ba', path]) * 1000:.0f} ms,"
                  f" unzip -Z1 {peer_seconds(['unzip', '-Z1', path]) * 1000:.0f} ms")
            line("openArchive to drawn rows", run("open", path))
            folder = "data" if not per_folder else "data/part00000"
            line(f"open folder {folder}", run("folder", folder))
            if count == 200000:
                if not per_folder:
                    line("sort by size (largest first)", run("sort", ["size", False]))
                    line("sort by name, descending", run("sort", ["name", False]))
                    line("sort by name, ascending", run("sort", ["name", True]))
                    line("sort by type", run("sort", ["type", True]))
                    run("sort", ["name", True])
                line("search 'photo_1999' (whole archive)", run("search", "photo_1999"))
                line("search '.jpg' (every file)", run("search", ".jpg"))
                run("search", "")
                if not per_folder:
                    clicks_and_scroll(s, path)
    finally:
        s.close()


if __name__ == "__main__":
    main()
