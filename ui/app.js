'use strict';

// The native side's interface: core.invoke, event, window, webviewWindow,
// dialog and opener.
const T = globalThis.__SHELL__;
const invoke = T ? T.core.invoke : null;
const dialog = T ? T.dialog : null;
const opener = T ? T.opener : null;

const $ = (id) => document.getElementById(id);

/* ---------- platform ---------- */

let platform = { os: 'windows', storage_root: '', home: '' };
const isAndroid = () => platform.os === 'android';
const sep = () => (platform.os === 'windows' ? '\\' : '/');

/* ---------- formatting and paths ---------- */

const SIZE_UNITS = ['KB', 'MB', 'GB', 'TB'];

function fmtSize(n) {
  if (n === null || n === undefined) return '';
  if (n < 1024) return `${n} B`;
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < SIZE_UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  const digits = v >= 100 ? 0 : v >= 10 ? 1 : 2;
  return `${v.toFixed(digits)} ${SIZE_UNITS[u]}`;
}

function fmtTime(s) {
  if (typeof s !== 'number' || !Number.isFinite(s) || s < 0) return '';
  if (s < 60) return `${Math.ceil(s)}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${Math.round(s % 60)}s`;
  return `${Math.floor(s / 3600)}h ${Math.round((s % 3600) / 60)}m`;
}

function baseName(p) {
  const pieces = String(p).split(/[\\/]/).filter((x) => x !== '');
  return pieces.length ? pieces[pieces.length - 1] : p;
}

function dirName(p) {
  const s = String(p);
  const i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  return i > 0 ? s.slice(0, i) : p;
}

function extOf(name) {
  const m = /\.([A-Za-z0-9]+)$/.exec(String(name));
  return m ? m[1].toLowerCase() : '';
}

function esc(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

/* ---------- file kinds ---------- */

const KIND = {
  img: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg', 'ico', 'avif', 'tif', 'tiff', 'heic', 'psd'],
  vid: ['mp4', 'mov', 'mkv', 'webm', 'avi', 'm4v', 'wmv'],
  aud: ['mp3', 'wav', 'flac', 'ogg', 'm4a', 'aac', 'opus'],
  pdf: ['pdf'],
  doc: ['doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx', 'odt', 'rtf', 'pages', 'key', 'numbers', 'csv'],
  code: ['js', 'ts', 'jsx', 'tsx', 'py', 'rs', 'go', 'java', 'kt', 'c', 'h', 'cpp', 'cs', 'php', 'rb', 'swift', 'sh',
    'ps1', 'bat', 'html', 'htm', 'css', 'scss', 'json', 'xml', 'yml', 'yaml', 'toml', 'sql', 'jsx', 'vue', 'lua', 'ini',
    'cfg', 'conf', 'gradle'],
  txt: ['txt', 'md', 'log', 'srt', 'vtt', 'nfo', 'readme', 'license', 'env', 'gitignore'],
  arc: ['zip', '7z', 'rar', 'tar', 'gz', 'xz', 'zst', 'bz2', 'tgz', '001', 'iso', 'jar', 'apk'],
};

const TYPE_NAME = {
  dir: 'Folder', img: 'Image', vid: 'Video', aud: 'Audio', pdf: 'PDF', doc: 'Document', code: 'Code', txt: 'Text',
  arc: 'Archive', gen: 'File',
};

const TEXT_NAMES = ['readme', 'license', 'makefile', 'dockerfile', 'changelog'];

function kindOf(name, isDir) {
  if (isDir) return 'dir';
  const e = extOf(name);
  for (const kind of Object.keys(KIND)) if (KIND[kind].includes(e)) return kind;
  if (e === '' && TEXT_NAMES.includes(String(baseName(name)).toLowerCase())) return 'txt';
  return 'gen';
}

const FOLDER_SVG =
  '<svg viewBox="0 0 24 24" style="width:14px;height:14px;fill:none;stroke:#fff;stroke-width:2.2;stroke-linejoin:round">' +
  '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/></svg>';

function iconHtml(name, isDir) {
  const kind = kindOf(name, isDir);
  const inner = kind === 'dir' ? FOLDER_SVG : esc(extOf(name).toUpperCase().slice(0, 4));
  return `<span class="ficon ${kind}">${inner}</span>`;
}

/* ---------- recent archives ---------- */

const RECENT_MAX = 12;

function recent() {
  try {
    const v = JSON.parse(localStorage.getItem('recent'));
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

function addRecent(path) {
  const list = recent().filter((p) => p !== path);
  list.unshift(path);
  try {
    localStorage.setItem('recent', JSON.stringify(list.slice(0, RECENT_MAX)));
  } catch {
    // storage full or refused: the list simply is not remembered
  }
}

function renderRecent() {
  const list = recent();
  const wrap = $('recentWrap');
  if (!list.length || isAndroid()) {
    wrap.classList.add('hidden');
    return;
  }
  const box = $('recentList');
  box.innerHTML = '';
  for (const path of list) {
    const row = document.createElement('div');
    row.className = 'recent-row';
    const ext = extOf(baseName(path)).toUpperCase() || '?';
    row.innerHTML =
      `<span class="badge">${esc(ext)}</span>` +
      `<div class="txt"><b>${esc(baseName(path))}</b>` +
      `<div class="dir" style="max-width:100%">${esc(dirName(path))}</div></div>`;
    row.addEventListener('click', () => openArchive(path));
    box.appendChild(row);
  }
  wrap.classList.remove('hidden');
}

/* ---------- views, notices, dialogs, menus ---------- */

const VIEWS = ['home', 'browser', 'archive'];

function show(id) {
  for (const v of VIEWS) $(v).classList.toggle('hidden', v !== id);
}

let toastTimer = null;

function toast(message, actions = [], time = 7000) {
  $('toastMsg').textContent = message;
  const row = $('toastActions');
  row.innerHTML = '';
  for (const [label, fn] of actions) {
    const b = document.createElement('button');
    b.textContent = label;
    b.addEventListener('click', () => {
      $('toast').classList.add('hidden');
      fn();
    });
    row.appendChild(b);
  }
  $('toast').classList.remove('hidden');
  placeNotice();
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => $('toast').classList.add('hidden'), time);
}

// Bars of buttons along the bottom of the window: the notice floats above
// them, never over a button the user may want next.
const BOTTOM_BARS = ['selbar', 'pvFoot'];
const NOTICE_GAP = 18;

// Sets --notice-lift, how far the notice sits above its place at the
// bottom, and --notice-room, the height it takes from the bottom of the
// window (the sheets keep above it while it shows).
function placeNotice() {
  const root = document.documentElement;
  let lift = 0;
  for (const id of BOTTOM_BARS) {
    const r = $(id).getBoundingClientRect();
    if (r.height > 0) lift = Math.max(lift, window.innerHeight - r.top);
  }
  root.style.setProperty('--notice-lift', `${Math.ceil(lift)}px`);
  root.style.setProperty('--notice-room', `${Math.ceil(lift + $('toast').offsetHeight + NOTICE_GAP)}px`);
}

function watchNoticePlace() {
  // Bars appear, go and change height with the window; a notice's own
  // height follows its words and the window's width.
  const watch = new ResizeObserver(() => placeNotice());
  for (const id of [...BOTTOM_BARS, 'toast']) watch.observe($(id));
}

let dlgKeyHandler = null;
// The button Escape presses in the generic dialog: the first one without the
// primary look (Cancel, Close, Back, Later…), or the only one.
let dlgEscapeButton = null;

function dlg(title, body, buttons = [['OK', true]]) {
  return new Promise((resolve) => {
    $('dlgTitle').textContent = title;
    const bodyEl = $('dlgBody');
    bodyEl.innerHTML = body;
    const foot = $('dlgFoot');
    foot.innerHTML = '';
    const primaries = [];
    dlgEscapeButton = null;
    for (const [label, value, primary] of buttons) {
      const b = document.createElement('button');
      b.className = 'btn' + (primary || buttons.length === 1 ? ' primary' : '');
      b.textContent = label;
      b.addEventListener('click', () => {
        $('dlgModal').classList.add('hidden');
        resolve(value);
      });
      if (primary || buttons.length === 1) primaries.push(b);
      else if (!dlgEscapeButton) dlgEscapeButton = b;
      foot.appendChild(b);
    }
    if (dlgKeyHandler) bodyEl.removeEventListener('keydown', dlgKeyHandler);
    dlgKeyHandler = (ev) => {
      if (ev.key !== 'Enter') return;
      ev.preventDefault();
      if (primaries.length) primaries[0].click();
    };
    bodyEl.addEventListener('keydown', dlgKeyHandler);
    $('dlgModal').classList.remove('hidden');
    const field = bodyEl.querySelector('input, select');
    if (field) setTimeout(() => field.focus(), 30);
  });
}

// Escape acts as the Cancel of the topmost sheet: the compress sheet's
// "Cancel", the password sheet's "Cancel", the dialog's cancelling button,
// and the progress sheet's "Cancel" while it shows one job. Keys meant for
// the page behind a sheet never reach it.
const SHEET_CANCEL = {
  compressModal: () => $('cCancel'),
  pwModal: () => $('pwCancel'),
  dlgModal: () => dlgEscapeButton || $('dlgFoot').querySelector('button'),
  progressModal: () => onlyJobCancel(),
};

function onSheetKey(ev) {
  if (ev.key !== 'Escape') return;
  const open = document.querySelectorAll('.modal:not(.hidden)');
  if (!open.length) return;
  ev.preventDefault();
  const top = open[open.length - 1];
  const button = SHEET_CANCEL[top.id] ? SHEET_CANCEL[top.id]() : null;
  if (button && !button.disabled) button.click();
}

// The bridge's own refusals (arguments it could not read, a command it does
// not have) are faults of the program, not words for a user: they show as one
// plain sentence, and the original goes to the console for whoever debugs it.
const BRIDGE_FAULT = /^(invalid args `[^`]*` for command `[^`]*`: |Command \S* not found$)/;
const BRIDGE_FAULT_TEXT = "Something went wrong inside Pellago Zip, so this couldn't be done.";

function errMsg(e) {
  const text = e && typeof e.message === 'string' && e.message !== '' ? e.message : String(e);
  if (!BRIDGE_FAULT.test(text)) return text;
  console.error(text);
  return BRIDGE_FAULT_TEXT;
}

async function reveal(path) {
  if (isAndroid()) return;
  try {
    await opener.revealItemInDir(path);
  } catch {
    try {
      await opener.openPath(dirName(path));
    } catch {
      // nothing more to try
    }
  }
}

function closeMenus() {
  for (const m of document.querySelectorAll('.menu.open')) m.classList.remove('open');
}

function toggleMenu(menu) {
  if (menu.classList.contains('open')) {
    closeMenus();
  } else {
    closeMenus();
    menu.classList.add('open');
  }
}

/* ---------- start-up ---------- */

function attachHandlers() {
  $('homeBtn').addEventListener('click', () => goHome());
  $('openBtn').addEventListener('click', () => openFlow());
  $('homeOpen').addEventListener('click', () => openFlow());
  $('newBtn').addEventListener('click', () => newFlow());
  $('homeNew').addEventListener('click', () => newFlow());
  $('toolsBtn').addEventListener('click', () => toggleMenu($('toolsMenu')));
  document.addEventListener('keydown', onSheetKey, true);
  watchNoticePlace();
  attachJobHandlers();
  attachArchiveHandlers();
  attachPreviewHandlers();
  attachFlowHandlers();
  attachCompressHandlers();
  attachPhoneHandlers();
  $('clearRecent').addEventListener('click', () => {
    try {
      localStorage.removeItem('recent');
    } catch {
      // nothing stored to clear
    }
    renderRecent();
  });
  document.addEventListener('click', (ev) => {
    if (!ev.target.closest('.menu-wrap, .split-btn')) closeMenus();
  });
}

async function takeLaunch() {
  try {
    const r = await invoke('take_launch');
    if (r && Array.isArray(r.paths) && r.paths.length) queueLaunch(r);
  } catch {
    // no pending request
  }
}

async function start() {
  attachHandlers();
  try {
    platform = await invoke('platform_info');
  } catch {
    // keep the default record
  }
  document.body.dataset.os = platform.os;
  if (isAndroid()) {
    $('openBtn').classList.add('hidden');
    show('browser');
    fsLoad(platform.storage_root);
  } else {
    renderRecent();
    setupDragDrop();
  }
  if (platform.os === 'macos') addFinderMenu();
  addUpdateMenu();
  await takeLaunch();
  T.event.listen('launch', (e) => queueLaunch(e.payload)).catch(() => {});
  if (isAndroid()) {
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState !== 'visible') return;
      takeLaunch();
      fsLoad(fsCurrentFolder() || platform.storage_root);
    });
    setInterval(() => {
      if (document.visibilityState === 'visible') takeLaunch();
    }, 1500);
  }
}

if (typeof module !== 'undefined' && module.exports) {
  module.exports = { fmtSize, fmtTime, baseName, dirName, extOf, esc, kindOf, iconHtml, recent, addRecent, errMsg, KIND, TYPE_NAME };
} else {
  start();
}
