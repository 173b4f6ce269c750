'use strict';
// The "New archive" sheet: the sources as chips, the format, level,
// password, split size and destination; the compression job and its notice.

const LEVELS = ['Fastest', 'Very fast', 'Fast', 'Quick', 'Normal', 'Good', 'Strong', 'Maximum', 'Ultra'];
const DEFAULT_LEVEL = 5;
const FORMAT_BUTTONS = ['zip', '7z', 'tar-zst', 'more'];
const SINGLE_FILE_FORMATS = ['gz', 'xz', 'zst', 'bz2'];
const PASSWORD_FORMATS = ['zip', '7z'];
const ARCHIVE_SUFFIX = /\.(tar\.(gz|xz|zst|bz2)|zip|7z|tar|gz|xz|zst|bz2)$/i;

function storedText(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function storeText(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // not remembered
  }
}

// The last level started from the sheet, else the default.
function storedLevel() {
  const v = storedText('level');
  const n = v === null ? NaN : Number(v);
  return Number.isInteger(n) && n >= 1 && n <= LEVELS.length ? n : DEFAULT_LEVEL;
}

function storedFormatButton() {
  const v = storedText('fmt');
  return FORMAT_BUTTONS.includes(v) ? v : 'zip';
}

const cmp = {
  sources: [],
  format: storedFormatButton(),
  destTouched: false,
  // The destination chosen in the save dialog, which asks before it lets
  // the user pick a file that exists: a replace of that path is confirmed.
  confirmedDest: null,
  info: [],
  summaryOk: false,
};

// Only the latest redraw and the latest name suggestion may change the sheet.
let cmpRefreshes = 0;

const realFormat = () => (cmp.format === 'more' ? $('moreFormats').value : cmp.format);
const uniquePaths = (paths) => [...new Set(paths)];

// A destination the user named, with its archive suffix swapped for the format's.
function swapExtension(dest, format) {
  return String(dest).replace(ARCHIVE_SUFFIX, '') + '.' + format.replace('-', '.');
}

function savedText(result) {
  if (!(result.original > 0) || result.size >= result.original) return '';
  const pct = (1 - result.size / result.original) * 100;
  return ` (${pct < 10 ? pct.toFixed(1) : Math.round(pct)}% smaller)`;
}

// "Single-file formats hold one file" applies, or the count and size of the sources.
function compressSummary(format, sources, info) {
  const oneFile = sources.length === 1 && info.length === 1 && !info[0].is_dir;
  if (SINGLE_FILE_FORMATS.includes(format) && !oneFile) {
    return { ok: false, text: 'Single-file formats hold one file. Use a TAR version.' };
  }
  const size = info.reduce((sum, r) => sum + (r.size || 0), 0);
  const n = sources.length;
  return { ok: true, text: `${n} ${n === 1 ? 'item' : 'items'} · ${fmtSize(size)}` };
}

/* ---------- opening and drawing ---------- */

function openCompress(paths) {
  cmp.sources = uniquePaths(paths);
  cmp.destTouched = false;
  cmp.confirmedDest = null;
  $('cPassword').value = '';
  $('splitSel').value = '0';
  $('splitCustom').classList.add('hidden');
  $('splitErr').classList.add('hidden');
  $('level').value = String(storedLevel());
  $('compressModal').classList.remove('hidden');
  return refreshCompress();
}

function closeCompress() {
  $('compressModal').classList.add('hidden');
}

const compressOpen = () => !$('compressModal').classList.contains('hidden');

function chipHtml(record, i) {
  return (
    `<span class="chip">${iconHtml(record.path, record.is_dir)}` +
    `<span class="chip-name">${esc(baseName(record.path))}</span>` +
    `<span class="muted chip-size">${esc(fmtSize(record.size))}</span>` +
    `<button class="chip-x" title="Remove" aria-label="Remove" data-i="${i}">×</button></span>`
  );
}

async function refreshCompress() {
  const mine = ++cmpRefreshes;
  let info;
  try {
    info = await call('path_info', { paths: cmp.sources });
  } catch {
    return;
  }
  if (mine !== cmpRefreshes) return;
  cmp.info = info;
  $('sources').innerHTML = info.map(chipHtml).join('');
  await updateFormatUi();
}

function removeSource(i) {
  cmp.sources.splice(i, 1);
  if (!cmp.sources.length) {
    closeCompress();
    return;
  }
  refreshCompress();
}

// Shows a destination: the field shows its end, the archive's own name, and
// the whole path on hover.
function setDestination(path) {
  const field = $('destPath');
  field.value = path;
  showPathEnd(field);
}

function showPathEnd(field) {
  field.title = field.value;
  if (document.activeElement !== field) field.scrollLeft = field.scrollWidth;
}

async function updateFormatUi() {
  for (const b of document.querySelectorAll('#formatGrid [data-fmt]')) b.classList.toggle('on', b.dataset.fmt === cmp.format);
  $('moreFormats').classList.toggle('hidden', cmp.format !== 'more');
  const f = realFormat();
  $('zstdRow').classList.toggle('hidden', f !== 'zip');

  const pw = $('cPassword');
  const pwPossible = PASSWORD_FORMATS.includes(f);
  pw.disabled = !pwPossible;
  $('pwWarn').classList.toggle('hidden', pwPossible || pw.value === '');
  $('hideNamesRow').classList.toggle('hidden', !(f === '7z' && pw.value !== ''));

  const level = $('level');
  level.disabled = f === 'tar';
  $('levelName').textContent = f === 'tar' ? '(none)' : LEVELS[Number(level.value) - 1];

  const summary = compressSummary(f, cmp.sources, cmp.info);
  cmp.summaryOk = summary.ok;
  updateGoButton();
  $('cSummary').textContent = summary.text;

  if (cmp.destTouched || !cmp.sources.length) {
    setDestination(swapExtension($('destPath').value, f));
    return;
  }
  try {
    const dest = await call('suggest_archive_name', { sources: cmp.sources, format: f });
    // A name typed while the suggestion was on its way stays.
    if (!cmp.destTouched) setDestination(dest);
  } catch {
    // the destination stays as it was
  }
}

/* ---------- controls ---------- */

async function addSources(directory) {
  if (isAndroid()) {
    closeCompress();
    return;
  }
  const title = directory ? 'Add folder' : 'Add files';
  let chosen;
  try {
    // Starts beside the first source: without a folder to start in, the
    // system's folder chooser opens on its recent files, where several
    // folders cannot be picked by typing their path.
    chosen = await dialog.open({ title, multiple: true, directory, defaultPath: dirName(cmp.sources[0]) });
  } catch {
    return;
  }
  if (!chosen) return;
  cmp.sources.push(...(Array.isArray(chosen) ? chosen : [chosen]));
  refreshCompress();
}

async function pickDestination() {
  if (isAndroid()) return;
  let chosen;
  try {
    chosen = await dialog.save({ title: 'Save archive as', defaultPath: $('destPath').value });
  } catch {
    return;
  }
  if (!chosen) return;
  setDestination(chosen);
  cmp.destTouched = true;
  cmp.confirmedDest = chosen;
}

// Answers true when the password was typed the same way twice.
async function confirmPassword(pw) {
  const body =
    "<p class=\"muted\">Type the password again. If you forget it, the files can't be recovered.</p>" +
    '<input id="cPwAgain" type="password" autocomplete="new-password" spellcheck="false" aria-labelledby="dlgTitle">';
  if ((await dlg('Confirm password', body, [['Back', null], ['Confirm', true, true]])) !== true) return false;
  if ($('cPwAgain').value !== pw) {
    await dlg("Passwords don't match", '<p>Please try again.</p>');
    return false;
  }
  return true;
}

const SPLIT_SIZE_HELP = 'Type the part size as a whole number of MB, such as 100.';

// What is wrong with the custom part size, in plain words, or the empty
// text. Empty and 0 mean no split; anything else must be a whole number.
function splitSizeProblem() {
  if ($('splitSel').value !== 'custom') return '';
  const field = $('splitCustom');
  if (field.validity && field.validity.badInput) return SPLIT_SIZE_HELP;
  const text = field.value.trim();
  if (text === '') return '';
  const n = Number(text);
  return Number.isSafeInteger(n) && n >= 0 ? '' : SPLIT_SIZE_HELP;
}

// The part size as sent: a preset, or the checked custom size; null for none.
function splitMb() {
  const choice = $('splitSel').value;
  const n = choice === 'custom' ? Number($('splitCustom').value.trim()) : Number(choice);
  return n === 0 || Number.isNaN(n) ? null : n;
}

// "Create archive" is offered only for a sheet that can start: sources a
// format can hold, and a part size that is a whole number.
function updateGoButton() {
  const problem = splitSizeProblem();
  const err = $('splitErr');
  err.textContent = problem;
  err.classList.toggle('hidden', problem === '');
  $('cGo').disabled = !cmp.summaryOk || problem !== '';
}

function createdNotice(result) {
  const parts = result.parts || [];
  const what = parts.length ? `${parts.length} parts` : baseName(result.dest);
  const text = `Created ${what} · ${fmtSize(result.size)}${savedText(result)} · took ${fmtTime(lastJobSeconds)}`;
  if (isAndroid()) return [text, []];
  const actions = [['Show in folder', () => reveal(parts.length ? parts[0] : result.dest)]];
  if (!parts.length) actions.push(['Open', () => openArchive(result.dest)]);
  return [text, actions];
}

// The start_compress request for what the sheet shows, with the confirmed password.
function compressRequest(pw) {
  const dest = $('destPath').value;
  return {
    sources: cmp.sources.slice(),
    dest,
    options: {
      format: realFormat(),
      level: Number($('level').value),
      password: pw === '' ? null : pw,
      encrypt_names: $('hideNames').checked,
      zip_zstd: $('zipZstd').checked,
      threads: 0,
    },
    split_mb: splitMb(),
    // Any other destination that is taken by the end keeps its file: the
    // archive then gets a free name, which the notice shows.
    replace: dest === cmp.confirmedDest,
  };
}

async function createArchive() {
  const pwField = $('cPassword');
  const pw = pwField.disabled ? '' : pwField.value;
  if (splitSizeProblem() !== '') {
    updateGoButton();
    return;
  }
  if (pw !== '' && !(await confirmPassword(pw))) return;
  const req = compressRequest(pw);
  storeText('fmt', cmp.format);
  storeText('level', String(req.options.level));
  closeCompress();
  try {
    const result = await runJob(`Compressing to ${baseName(req.dest)}`, call('start_compress', { req }));
    toast(...createdNotice(result));
  } catch (e) {
    if (isCancel(e)) toast('Cancelled. No archive was created.');
    else dlg('Compression failed', `<p>${esc(errMsg(e))}</p>`);
  }
}

function attachCompressHandlers() {
  $('sources').addEventListener('click', (ev) => {
    const x = ev.target.closest('.chip-x');
    if (x) removeSource(Number(x.dataset.i));
  });
  for (const b of document.querySelectorAll('#formatGrid [data-fmt]')) {
    b.addEventListener('click', () => {
      cmp.format = b.dataset.fmt;
      updateFormatUi();
    });
  }
  $('moreFormats').addEventListener('change', () => updateFormatUi());
  $('level').addEventListener('input', () => updateFormatUi());
  $('cPassword').addEventListener('input', () => updateFormatUi());
  $('cShowPw').addEventListener('click', () => {
    const input = $('cPassword');
    input.type = input.type === 'password' ? 'text' : 'password';
  });
  $('splitSel').addEventListener('change', () => {
    $('splitCustom').classList.toggle('hidden', $('splitSel').value !== 'custom');
    updateGoButton();
  });
  $('splitCustom').addEventListener('input', updateGoButton);
  $('destPath').addEventListener('input', () => {
    cmp.destTouched = true;
    $('destPath').title = $('destPath').value;
  });
  $('destPath').addEventListener('blur', () => showPathEnd($('destPath')));
  $('destPick').addEventListener('click', () => pickDestination());
  $('addMore').addEventListener('click', () => addSources(false));
  $('addFolder').addEventListener('click', () => addSources(true));
  $('cCancel').addEventListener('click', closeCompress);
  $('cGo').addEventListener('click', () => createArchive());
}
