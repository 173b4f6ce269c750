"""Times the archive view in the real window: from openArchive to drawn rows
for ZIP archives of 20,000 and 200,000 entries (all in one folder, and
spread over folders of 100), then a sort and a search on the larger ones.
Prints figures beside the listing time of 7-Zip and unzip on the same
archives. Not a test.

    PZ_APP=build-rel/app/PellagoZip xvfb-run -a dbus-run-session -- \
        /usr/bin/python3 bench/page_bench.py [scratch folder]

The first figure of each line is the time until the first rows are on
screen; the rows after them, up to 5000, follow in steps. Goal: the
200,000-entry archive browsable within 2 s of opening; a sort or a search
answers within 300 ms."""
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
const allDrawn = async () => {
  while (rowsBox.children.length < Math.min(arc.items.length, 5000)) await new Promise(r => setTimeout(r, 5));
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
             rows: rowsBox.children.length, items: arc.items.length};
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
    for count in (20000, 200000):
        for per_folder in (0, 100):
            name = f"zip{count}-{'flat' if not per_folder else 'folders'}.zip"
            cases.append((count, per_folder, make_zip(os.path.join(scratch, name), count, per_folder)))
    s = harness.Session()
    s.driver.set_script_timeout(300)
    run = lambda what, arg: s.driver.execute_async_script(TIMED, what, arg)
    try:
        for count, per_folder, path in cases:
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
    finally:
        s.close()


if __name__ == "__main__":
    main()
