'use strict';
// The flows that run as jobs on an existing file: extract, test, repair,
// split and join; the Tools menu's entries and the file picker they use.

const ARCH_EXT = ['zip', '7z', 'rar', 'tar', 'gz', 'tgz', 'xz', 'txz', 'zst', 'bz2', 'tbz2', '001'];
const ARCH_FILTER = [
  { name: 'Archives', extensions: ARCH_EXT },
  { name: 'All files', extensions: ['*'] },
];
const EXTRACT_MODES = ['choose', 'here', 'folder', 'smart'];
const SPLIT_PRESETS = [['25 MB', 25], ['100 MB', 100], ['700 MB', 700], ['2 GB', 2000], ['4 GB', 4000]];
const SPLIT_DEFAULT_MB = 100;

const isCancel = (e) => !!e && e.code === 'cancelled';

/* ---------- extract ---------- */

// Where to extract: a folder path, or null when the user chose none.
async function extractDestination(mode, path) {
  if (mode === 'choose') {
    if (isAndroid()) return dirName(path);
    const chosen = await dialog.open({ title: 'Extract to', directory: true, multiple: false, defaultPath: dirName(path) });
    return chosen || null;
  }
  const d = await withPassword(path, (pw) => call('smart_destination', { path, password: pwArg(pw) }));
  if (mode === 'here') return d.here;
  if (mode === 'folder') return d.folder;
  return d.smart;
}

// The notice after an extraction: its text and the item "Show in folder" shows.
function extractNotice(mode, only, path, dest) {
  const notice = { label: `Extracted to ${baseName(dest)}`, target: dest };
  const tops = arc.tree ? arc.tree.kids(0) : [];
  if (!only && path === arc.path && tops.length === 1) {
    const name = arc.tree.name[tops[0]];
    if (mode !== 'folder') {
      notice.label = `Extracted “${name}”`;
      notice.target = dest.replace(/[\\/]+$/, '') + sep() + name;
    }
  } else if (only && only.length === 1) {
    notice.label = `Extracted ${baseName(only[0])}`;
  }
  return notice;
}

async function showInFolder(target, dest) {
  if (target !== dest) return reveal(target);
  try {
    await opener.openPath(dest);
  } catch {
    await reveal(dest);
  }
}

async function extractTo(mode, only = null, path = arc.path) {
  if (!EXTRACT_MODES.includes(mode)) mode = 'smart';
  try {
    const dest = await extractDestination(mode, path);
    if (dest === null) return undefined;
    const result = await withPassword(path, (pw) =>
      runJob(
        `Extracting ${baseName(path)}`,
        invoke('start_extract', { path, dest, options: { password: pwArg(pw), only, overwrite: 'rename', keep_going: false } }),
      ),
    );
    const { label, target } = extractNotice(mode, only, path, result.dest);
    toast(label, isAndroid() ? [] : [['Show in folder', () => showInFolder(target, result.dest)]]);
    if (result.failed && result.failed.length) await dlg('Some items were left out', leftOutHtml(result.failed), [['OK', true]]);
    return result;
  } catch (e) {
    if (isCancel(e)) {
      toast('Cancelled');
      return undefined;
    }
    const buttons = [['Close', 0]];
    if (e.code === 'corrupt' || errMsg(e).includes('damaged')) buttons.push(['Recover what I can', 1, true]);
    if ((await dlg('Extraction failed', `<p>${esc(errMsg(e))}</p>`, buttons)) === 1) repair(path);
    return undefined;
  }
}

/* ---------- test and repair ---------- */

const okMark = '<span class="dot ok">✓</span>';
const badMark = '<span class="dot bad">!</span>';

// A report of [name, message] pairs, one line each.
function reportHtml(pairs) {
  const lines = pairs.map(([name, message]) => `<div><b>${esc(name)}</b>: ${esc(message)}</div>`).join('');
  return `<div class="report">${lines}</div>`;
}

function testReportHtml(result) {
  if (!result.bad.length) {
    return `<div class="status big-ok">${okMark}<span>All ${result.ok.toLocaleString()} files are OK. No errors found.</span></div>`;
  }
  return `<div class="status">${badMark}<span>${result.ok} OK, ${result.bad.length} damaged</span></div>` + reportHtml(result.bad);
}

// The entries an extraction passed over (names that would leave the folder,
// links that point outside it), each with the reason.
function leftOutHtml(failed) {
  const n = failed.length;
  const text = `${n.toLocaleString()} ${n === 1 ? 'item was' : 'items were'} not extracted`;
  return `<div class="status">${badMark}<span>${text}</span></div>` + reportHtml(failed);
}

async function testArchive(path) {
  let result;
  try {
    result = await withPassword(path, (pw) =>
      runJob(`Testing ${baseName(path)}`, invoke('start_test', { path, password: pwArg(pw) })),
    );
  } catch (e) {
    if (!isCancel(e)) dlg('Test failed', `<p>${esc(errMsg(e))}</p>`);
    return;
  }
  if (!result.bad.length) {
    await dlg('Test finished', testReportHtml(result), [['OK', true]]);
    return;
  }
  if (await dlg('Problems found', testReportHtml(result), [['Close', false], ['Repair', true, true]])) repair(path);
}

function repairReportHtml(result) {
  const lost = result.lost || [];
  let text = typeof result.recovered === 'number'
    ? `Recovered ${result.recovered} file${result.recovered === 1 ? '' : 's'}`
    : 'Recovered every readable file';
  if (lost.length) text += `, ${lost.length} couldn't be saved`;
  text += '.';
  let html = `<div class="status">${lost.length ? badMark : okMark}<span>${esc(text)}</span></div>`;
  html += `<p class="muted">Saved as <b>${esc(baseName(result.output))}</b></p>`;
  if (lost.length) html += `<div class="report">${lost.map((l) => `<div>${esc(l)}</div>`).join('')}</div>`;
  return html;
}

async function repair(path) {
  let result;
  try {
    result = await withPassword(path, (pw) =>
      runJob(`Repairing ${baseName(path)}`, invoke('start_repair', { path, password: pwArg(pw) })),
    );
  } catch (e) {
    if (!isCancel(e)) dlg('Repair failed', `<p>${esc(errMsg(e))}</p>`);
    return;
  }
  const buttons = isAndroid() ? [['OK', 0, true]] : [['Close', 0], ['Show', 1, true]];
  if ((await dlg('Repair finished', repairReportHtml(result), buttons)) === 1) reveal(result.output);
}

/* ---------- split and join ---------- */

function splitDialogHtml() {
  const options = SPLIT_PRESETS.map(
    ([label, mb]) => `<option value="${mb}"${mb === SPLIT_DEFAULT_MB ? ' selected' : ''}>${label}</option>`,
  ).join('');
  return (
    `<label class="field">Part size<select id="spSel">${options}</select></label>` +
    '<p class="muted">Parts are saved next to the file as .001, .002… Pellago Zip opens them directly, and 7-Zip and WinRAR can join them.</p>'
  );
}

async function splitFile(path) {
  const answer = await dlg(`Split ${baseName(path)}`, splitDialogHtml(), [['Cancel', null], ['Split', 'split', true]]);
  if (answer !== 'split') return;
  const mb = Number($('spSel').value);
  try {
    const result = await runJob(`Splitting ${baseName(path)}`, invoke('start_split', { path, partMb: mb }));
    const first = result.parts[0];
    toast(`Made ${result.parts.length} parts`, isAndroid() ? [] : [['Show', () => reveal(first)]]);
  } catch (e) {
    if (!isCancel(e)) dlg('Split failed', `<p>${esc(errMsg(e))}</p>`);
  }
}

async function joinParts(path) {
  try {
    const result = await runJob('Joining parts', invoke('start_join', { path }));
    toast(`Joined into ${baseName(result.output)}`, isAndroid() ? [] : [['Show', () => reveal(result.output)]]);
  } catch (e) {
    if (!isCancel(e)) dlg('Join failed', `<p>${esc(errMsg(e))}</p>`);
  }
}

/* ---------- picker and Tools menu ---------- */

async function pickFile(title, filters) {
  if (isAndroid()) {
    toast('Tap a file in the list, then use the menu.');
    return null;
  }
  const options = { title, multiple: false, directory: false };
  if (filters) options.filters = filters;
  try {
    return (await dialog.open(options)) || null;
  } catch {
    return null;
  }
}

const archiveShowing = () => !!arc.path && !$('archive').classList.contains('hidden');

const TOOLS = {
  test: async () => {
    const path = archiveShowing() ? arc.path : await pickFile('Archive to test', ARCH_FILTER);
    if (path) await testArchive(path);
  },
  repair: async () => {
    const path = archiveShowing() ? arc.path : await pickFile('Archive to repair', ARCH_FILTER);
    if (path) await repair(path);
  },
  split: async () => {
    const path = await pickFile('File to split');
    if (path) await splitFile(path);
  },
  join: async () => {
    const path = await pickFile('First part (.001)', [{ name: 'First part', extensions: ['001'] }]);
    if (path) await joinParts(path);
  },
};

function attachFlowHandlers() {
  for (const b of document.querySelectorAll('#toolsMenu [data-tool]')) {
    b.addEventListener('click', () => {
      closeMenus();
      TOOLS[b.dataset.tool]();
    });
  }
}
