'use strict';
// Files that reach the page from outside: launch requests (merged when they
// arrive close together), drops on the window, and the Open and New buttons.

const LAUNCH_BATCH_MS = 450;
const EXTRACT_ACTIONS = { 'extract-here': 'here', 'extract-smart': 'smart', 'extract-folder': 'folder', 'extract-to': 'choose' };

// The pending batch of launch requests: {action, paths, timer}, or null.
let launchBatch = null;

async function formatOf(path) {
  try {
    return await call('detect_format', { path });
  } catch {
    return null;
  }
}

// Compresses in one step, without the sheet, to ZIP or 7z.
async function compressInOneStep(paths, format) {
  let dest;
  try {
    dest = await call('suggest_archive_name', { sources: paths, format });
  } catch {
    return;
  }
  const req = { sources: paths, dest, options: { format, level: storedLevel(), threads: 0 }, split_mb: null };
  try {
    const r = await runJob(`Compressing to ${baseName(dest)}`, call('start_compress', { req }));
    toast(`Created ${baseName(r.dest)} · ${fmtSize(r.size)}${savedText(r)} · took ${fmtTime(lastJobSeconds)}`, [
      ['Show in folder', () => reveal(r.dest)],
    ]);
  } catch (e) {
    if (!isCancel(e)) dlg('Compression failed', `<p>${esc(errMsg(e))}</p>`);
  }
}

// Runs one launch action on the paths; extractions and tests one after another.
async function handlePaths(paths, action = 'auto') {
  if (!paths || !paths.length) return;
  if (action in EXTRACT_ACTIONS) {
    for (const path of paths) await extractTo(EXTRACT_ACTIONS[action], null, path);
  } else if (action === 'test') {
    for (const path of paths) await testArchive(path);
  } else if (action === 'compress') {
    openCompress(paths);
  } else if (action === 'compress-zip' || action === 'compress-7z') {
    await compressInOneStep(paths, action.slice('compress-'.length));
  } else if (paths.length === 1 && (await formatOf(paths[0]))) {
    await openArchive(paths[0]);
  } else {
    openCompress(paths);
  }
}

function queueLaunch(request) {
  if (!request || !Array.isArray(request.paths) || !request.paths.length) return;
  const action = request.action === 'open' ? 'auto' : request.action;
  if (launchBatch && launchBatch.action === action) {
    launchBatch.paths.push(...request.paths);
    clearTimeout(launchBatch.timer);
  } else {
    if (launchBatch) {
      clearTimeout(launchBatch.timer);
      flushLaunch();
    }
    launchBatch = { action, paths: [...request.paths], timer: null };
  }
  launchBatch.timer = setTimeout(flushLaunch, LAUNCH_BATCH_MS);
}

async function flushLaunch() {
  const batch = launchBatch;
  launchBatch = null;
  if (!batch) return;
  clearTimeout(batch.timer);
  let paths = uniquePaths(batch.paths);
  if (batch.action.startsWith('extract') || batch.action === 'test') {
    const formats = await Promise.all(paths.map(formatOf));
    const archives = paths.filter((_, i) => formats[i]);
    if (!archives.length) {
      toast(paths.length === 1 ? `${baseName(paths[0])} isn't an archive` : 'None of those are archives');
      return;
    }
    paths = archives;
  }
  if (batch.action === 'auto' && paths.length > 1) {
    openCompress(paths);
    return;
  }
  handlePaths(paths, batch.action);
}

/* ---------- drag and drop ---------- */

function showDragging(on) {
  $('dragVeil').classList.toggle('hidden', !on);
  $('dropZone').classList.toggle('hot', on);
}

function onDrop(paths) {
  if (!paths || !paths.length) return;
  if (compressOpen()) {
    cmp.sources.push(...paths);
    refreshCompress();
  } else {
    handlePaths(paths, 'auto');
  }
}

async function setupDragDrop() {
  try {
    await T.webviewWindow.getCurrentWebviewWindow().onDragDropEvent((e) => {
      const p = e.payload;
      if (p.type === 'enter' || p.type === 'over') {
        showDragging(true);
        return;
      }
      showDragging(false);
      if (p.type === 'drop') onDrop(p.paths);
    });
  } catch {
    // no drop handling
  }
}

/* ---------- Open and New ---------- */

async function openFlow() {
  if (isAndroid()) {
    goHome();
    return;
  }
  let path;
  try {
    path = await dialog.open({ title: 'Open archive', multiple: false, directory: false, filters: ARCH_FILTER });
  } catch {
    return;
  }
  if (path) openArchive(path);
}

async function newFlow() {
  if (isAndroid()) {
    goHome();
    toast('Tick the files to compress, then tap Compress.');
    return;
  }
  let paths;
  try {
    paths = await dialog.open({ title: 'Choose files to compress', multiple: true });
  } catch {
    return;
  }
  if (paths && paths.length) openCompress(paths);
}
