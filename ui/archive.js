'use strict';
// The archive view: one open archive as a folder tree with breadcrumbs,
// search, sortable columns, selection, keys and the extract buttons. The
// listing is asked for once per opening; everything after works on the tree.

// Rows the list offers; the items beyond are still sorted, searched and
// selectable with Ctrl+A.
const MAX_ROWS = 5000;
const SEARCH_DELAY_MS = 120;
const LONG_PRESS_MS = 450;
const NARROW = '(max-width: 700px)';

const arc = {
  path: null,
  listing: null,
  tree: null,
  cwd: '',
  sel: new Set(),
  sort: 'name',
  asc: true,
  query: '',
  lastClick: null,
  items: new Int32Array(0),
};

const isNarrow = () => window.matchMedia(NARROW).matches;

/* ---------- the items ---------- */

// The node at an in-archive path, as a plain object (tree.js has the tree).
function nodeAt(path) {
  return arc.tree ? arc.tree.node(nodeIdAt(arc.tree, path)) : null;
}

// The items found and the items sorted last, kept while the tree, folder or
// search (and the order) stay the same: changing only the order searches
// nothing, and redrawing after a selection change sorts nothing.
let lastFound = null;
let lastList = null;

function currentItems() {
  const t = arc.tree;
  const folder = arc.query ? -1 : nodeIdAt(t, arc.cwd);
  const l = lastList;
  if (l && l.tree === t && l.folder === folder && l.query === arc.query && l.sort === arc.sort && l.asc === arc.asc) {
    return l.items;
  }
  const f = lastFound;
  let found;
  if (f && f.tree === t && f.folder === folder && f.query === arc.query) found = f.ids;
  else {
    found = folder >= 0 ? t.kids(folder) : searchTree(t, arc.query);
    lastFound = { tree: t, folder, query: arc.query, ids: found };
  }
  const items = sortItems(t, found, arc.sort, arc.asc);
  lastList = { tree: t, folder, query: arc.query, sort: arc.sort, asc: arc.asc, items };
  return items;
}

/* ---------- opening and closing ---------- */

function formatBadge(format) {
  return String(format).replace('-', '.').toUpperCase();
}

function metaLine(listing) {
  let files = 0;
  let total = 0;
  for (const e of listing.entries) {
    if (e.is_dir) continue;
    files++;
    total += e.size;
  }
  const pieces = [`${files.toLocaleString()} ${files === 1 ? 'file' : 'files'}`, `${fmtSize(total)} → ${fmtSize(listing.archive_size)}`];
  if (total > 0) {
    const r = Math.round((1 - listing.archive_size / total) * 100);
    if (r > 0) pieces.push(`${r}% smaller`);
  }
  if (listing.encrypted) pieces.push('🔒 encrypted');
  if (listing.solid) pieces.push('solid');
  return pieces.join(' · ');
}

function setTitle(text) {
  try {
    T.window.getCurrentWindow().setTitle(text).catch(() => {});
  } catch {
    // the title stays as it was
  }
}

async function openArchive(path) {
  let listing;
  try {
    listing = await withPassword(path, (pw) => call('list_archive', { path, password: pwArg(pw) }));
  } catch (e) {
    await openFailed(path, e);
    return;
  }
  arc.path = path;
  arc.listing = listing;
  arc.tree = buildTree(listing.entries);
  arc.cwd = '';
  arc.sel = new Set();
  arc.query = '';
  $('search').value = '';
  clearTimeout(searchTimer);
  $('arcName').textContent = baseName(path);
  $('arcBadge').textContent = formatBadge(listing.format);
  $('arcMeta').textContent = metaLine(listing);
  hidePreview();
  show('archive');
  scrollToTop();
  renderRows();
  addRecent(path);
  setTitle(`${baseName(path)} - Pellago Zip`);
  prepareWhenIdle(arc.tree);
}

// Trees above this many nodes get their name order and search text made
// once the first rows are on screen, in slices short enough not to hold up
// the page, so that the first sort or search of a large folder does not
// wait for them.
const PREPARE_ABOVE = 5000;
const PREPARE_AFTER_MS = 250;
const PREPARE_SLICE_MS = 12;

function prepareWhenIdle(t) {
  if (t.n <= PREPARE_ABOVE) return;
  const step = () => {
    if (arc.tree !== t) return;
    if (!rankNamesFor(t, PREPARE_SLICE_MS)) setTimeout(step, 0);
    else setTimeout(() => arc.tree === t && searchIndex(t), 0);
  };
  setTimeout(step, PREPARE_AFTER_MS);
}

async function openFailed(path, e) {
  if (e.code === 'cancelled') return;
  if (e.code === 'unsupported') {
    const body = `<p>${esc(baseName(path))} isn't an archive Pellago Zip can open. Do you want to compress it instead?</p>`;
    if (await dlg('Not an archive', body, [['Cancel', false], ['Compress it', true, true]])) openCompress([path]);
    return;
  }
  const buttons = [['Close', false]];
  if (e.code === 'corrupt') buttons.push(['Repair', true, true]);
  if (await dlg("Couldn't open the archive", `<p>${esc(errMsg(e))}</p>`, buttons)) repair(path);
}

function goHome() {
  arc.path = null;
  hidePreview();
  if (isAndroid()) {
    show('browser');
    fsLoad(fsCurrentFolder() || platform.storage_root);
  } else {
    show('home');
    renderRecent();
  }
  setTitle('Pellago Zip');
}

/* ---------- drawing ---------- */

const LOCK_SVG =
  '<svg class="lock" viewBox="0 0 24 24"><rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/></svg>';

// Writes row i of the current items into a row box of the list.
function fillRow(el, i) {
  const t = arc.tree;
  const id = arc.items[i];
  const name = t.name[id];
  const path = t.path(id);
  const dir = t.dir[id] === 1;
  const label = arc.query ? path : name;
  const lock = t.enc[id] && !dir ? LOCK_SVG : '';
  const size = dir ? `${t.count[id].toLocaleString()} items` : fmtSize(t.size[id]);
  const solid = !!(arc.listing && arc.listing.solid);
  const packed = t.packed[id] !== 0 && !solid ? fmtSize(t.packed[id]) : '';
  el.className = arc.sel.has(path) ? 'row sel' : 'row';
  el.dataset.i = i;
  el.setAttribute('role', 'row');
  // The header is the table's first row.
  el.setAttribute('aria-rowindex', i + 2);
  el.innerHTML =
    `<div class="c-name" role="cell" title="${esc(path)}">${iconHtml(name, dir)}<span class="nm-text">${esc(label)}</span>${lock}</div>` +
    `<div class="c-size" role="cell">${size}</div><div class="c-packed" role="cell">${packed}</div>` +
    `<div class="c-type" role="cell">${TYPE_NAME[kindOf(name, dir)]}</div>`;
}

function renderCrumbs() {
  const box = $('crumbs');
  let html = `<button class="crumb" data-path="">${esc(baseName(arc.path))}</button>`;
  let path = '';
  for (const piece of arc.cwd ? arc.cwd.split('/') : []) {
    path = path ? `${path}/${piece}` : piece;
    html += `<span class="crumb-sep">›</span><button class="crumb" data-path="${esc(path)}">${esc(piece)}</button>`;
  }
  if (arc.query) html += `<span class="crumb-sep">›</span><button class="crumb search-crumb">Search: “${esc(arc.query)}”</button>`;
  box.innerHTML = html;
}

function renderHeaders() {
  for (const th of document.querySelectorAll('#archive [data-sort]')) {
    const sorted = th.dataset.sort === arc.sort;
    th.classList.toggle('sorted', sorted);
    th.classList.toggle('asc', arc.asc);
    if (sorted) th.setAttribute('aria-sort', arc.asc ? 'ascending' : 'descending');
    else th.removeAttribute('aria-sort');
  }
}

// The rows of the table: only those in view are in the page.
let rowList = null;

function rowsShown() {
  return Math.min(arc.items.length, MAX_ROWS);
}

function renderRows() {
  renderCrumbs();
  renderHeaders();
  arc.items = currentItems();
  rowList.reset(rowsShown());
  document.querySelector('#archive .files').setAttribute('aria-rowcount', rowsShown() + 1);
  $('emptyFolder').classList.toggle('hidden', arc.items.length > 0);
  renderSelBar();
}

// The selection marks of the rows in the page, without writing them again.
function renderMarks() {
  rowList.forEachShown((el, i) => el.classList.toggle('sel', arc.sel.has(arc.tree.path(arc.items[i]))));
  renderSelBar();
}

function renderSelBar() {
  const n = arc.sel.size;
  $('selbar').classList.toggle('hidden', n === 0);
  $('selInfo').textContent = `${n} selected`;
}

/* ---------- browsing ---------- */

// A new list of rows starts at its top.
function scrollToTop() {
  document.querySelector('#archive .table-wrap').scrollTop = 0;
}

function goTo(path) {
  arc.cwd = path;
  scrollToTop();
  renderRows();
}

// Opens a node: a folder becomes the current folder (the search ends, the
// field keeps its text), a file is previewed.
function openNode(id, clearSelection) {
  const t = arc.tree;
  if (t.dir[id]) {
    arc.query = '';
    if (clearSelection) arc.sel.clear();
    goTo(t.path(id));
  } else {
    preview(t.node(id));
  }
}

function rowIndexOf(ev) {
  const row = ev.target.closest('#rows .row');
  return row ? Number(row.dataset.i) : -1;
}

function onRowClick(ev) {
  const i = rowIndexOf(ev);
  if (i < 0) return;
  const t = arc.tree;
  const id = arc.items[i];
  const path = t.path(id);
  if (ev.shiftKey && arc.lastClick !== null) {
    const from = Math.min(arc.lastClick, i);
    const to = Math.min(Math.max(arc.lastClick, i), arc.items.length - 1);
    for (let k = from; k <= to; k++) arc.sel.add(t.path(arc.items[k]));
  } else if (ev.ctrlKey || ev.metaKey || isNarrow()) {
    if (isNarrow() && arc.sel.size === 0) {
      openNode(id, false);
      return;
    }
    if (arc.sel.has(path)) arc.sel.delete(path);
    else arc.sel.add(path);
  } else {
    arc.sel = new Set([path]);
    if (!t.dir[id] && !$('preview').classList.contains('hidden')) preview(t.node(id));
  }
  arc.lastClick = i;
  keyCursor = { items: arc.items, i };
  shiftRun = null;
  renderMarks();
}

function onRowDoubleClick(ev) {
  const i = rowIndexOf(ev);
  if (i < 0) return;
  openNode(arc.items[i], true);
}

let pressTimer = null;
let pressFired = false;

function onTouchStart(ev) {
  const i = rowIndexOf(ev);
  clearTimeout(pressTimer);
  pressFired = false;
  if (i < 0) return;
  pressTimer = setTimeout(() => {
    pressFired = true;
    arc.sel.add(arc.tree.path(arc.items[i]));
    renderMarks();
    if (navigator.vibrate) navigator.vibrate(20);
  }, LONG_PRESS_MS);
}

function onTouchEnd(ev) {
  clearTimeout(pressTimer);
  // The press already selected the row: the tap that would follow must not toggle it back.
  if (pressFired && ev.cancelable) ev.preventDefault();
  pressFired = false;
}

function onHeaderClick(ev) {
  const th = ev.target.closest('[data-sort]');
  if (!th) return;
  const key = th.dataset.sort;
  if (key === arc.sort) arc.asc = !arc.asc;
  else {
    arc.sort = key;
    arc.asc = key === 'name';
  }
  scrollToTop();
  renderRows();
}

// A focused column header sorts with Enter or Space, as a click does; the
// key goes no further (it would open or preview the selected row).
function onHeaderKey(ev) {
  if ((ev.key !== 'Enter' && ev.key !== ' ') || !ev.target.closest('[data-sort]')) return;
  ev.preventDefault();
  onHeaderClick(ev);
}

let searchTimer = null;

function onSearchInput() {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    arc.query = $('search').value.trim();
    scrollToTop();
    renderRows();
  }, SEARCH_DELAY_MS);
}

function onCrumbClick(ev) {
  const b = ev.target.closest('button.crumb[data-path]');
  if (!b) return;
  clearTimeout(searchTimer);
  arc.query = '';
  $('search').value = '';
  goTo(b.dataset.path);
}

const modalOpen = () => !!document.querySelector('.modal:not(.hidden)');

/* ---------- keys ---------- */

// The row the arrow keys move from: the last row clicked or moved to, for
// as long as the rows are the same list.
let keyCursor = { items: null, i: -1 };
// A run of Shift+arrow moves: its anchor and the selection before it began,
// to which the rows from the anchor to the cursor are added.
let shiftRun = null;

function cursorIndex() {
  if (keyCursor.items === arc.items) return keyCursor.i;
  if (arc.sel.size !== 1) return -1;
  const id = nodeIdAt(arc.tree, arc.sel.values().next().value);
  const i = id > 0 ? arc.items.indexOf(id) : -1;
  return i < rowsShown() ? i : -1;
}

// Where each moving key takes the cursor from row `at` (-1: no row yet).
const MOVES = {
  ArrowDown: (at) => (at < 0 ? 0 : at + 1),
  ArrowUp: (at) => (at < 0 ? 0 : at - 1),
  Home: () => 0,
  End: () => Infinity,
  PageDown: (at) => (at < 0 ? 0 : at + rowList.rowsPerPage()),
  PageUp: (at) => (at < 0 ? 0 : at - rowList.rowsPerPage()),
};

// Moves the cursor as a key asks: the row alone becomes the selection, or
// with Shift the rows from the anchor to it are added to the selection the
// run began with. The row is scrolled into view.
function moveCursor(key, extend) {
  const n = rowsShown();
  if (!n) return;
  const t = arc.tree;
  const at = cursorIndex();
  const i = Math.max(0, Math.min(n - 1, MOVES[key](at)));
  if (extend) {
    // The anchor of the last click or move, while the rows are the same list.
    const same = keyCursor.items === arc.items && arc.lastClick !== null && arc.lastClick < n;
    const anchor = same ? arc.lastClick : at >= 0 ? at : i;
    if (!shiftRun || shiftRun.items !== arc.items || shiftRun.anchor !== anchor) {
      shiftRun = { items: arc.items, anchor, base: new Set(arc.sel) };
    }
    arc.sel = new Set(shiftRun.base);
    for (let k = Math.min(anchor, i); k <= Math.max(anchor, i); k++) arc.sel.add(t.path(arc.items[k]));
    arc.lastClick = anchor;
  } else {
    const id = arc.items[i];
    arc.sel = new Set([t.path(id)]);
    arc.lastClick = i;
    shiftRun = null;
    if (!t.dir[id] && !$('preview').classList.contains('hidden')) preview(t.node(id));
  }
  keyCursor = { items: arc.items, i };
  rowList.reveal(i);
  renderMarks();
}

function goUp() {
  const i = arc.cwd.lastIndexOf('/');
  goTo(i < 0 ? '' : arc.cwd.slice(0, i));
}

function onKey(ev) {
  if (ev.defaultPrevented || $('archive').classList.contains('hidden') || modalOpen()) return;
  const from = ev.target;
  if (from && (from.tagName === 'INPUT' || from.tagName === 'TEXTAREA' || from.tagName === 'SELECT' || from.isContentEditable)) return;
  const t = arc.tree;
  // With one node selected: that node when it is among the current items, else -1.
  const first = () => {
    const id = nodeIdAt(t, arc.sel.values().next().value);
    return id > 0 && arc.items.includes(id) ? id : -1;
  };
  const plain = !ev.ctrlKey && !ev.metaKey && !ev.altKey;
  if (ev.key === 'Backspace' || (ev.key === 'ArrowUp' && ev.altKey && !ev.ctrlKey && !ev.metaKey)) {
    if (!arc.cwd) return;
    ev.preventDefault();
    goUp();
  } else if (ev.key in MOVES && plain) {
    ev.preventDefault();
    moveCursor(ev.key, ev.shiftKey);
  } else if ((ev.ctrlKey || ev.metaKey) && (ev.key === 'a' || ev.key === 'A')) {
    ev.preventDefault();
    for (const id of arc.items) arc.sel.add(t.path(id));
    renderRows();
  } else if (ev.key === 'Escape') {
    if (!$('preview').classList.contains('hidden')) hidePreview();
    else {
      arc.sel.clear();
      renderRows();
    }
  } else if (ev.key === ' ' && arc.sel.size === 1) {
    ev.preventDefault();
    const id = first();
    if (id >= 0 && !t.dir[id]) preview(t.node(id));
  } else if (ev.key === 'Enter' && arc.sel.size === 1) {
    const id = first();
    if (id < 0) return;
    ev.preventDefault();
    if (t.dir[id]) {
      arc.sel.clear();
      goTo(t.path(id));
    } else preview(t.node(id));
  }
}

/* ---------- buttons ---------- */

function extractButtonMode() {
  if (isAndroid()) return 'smart';
  try {
    return localStorage.getItem('extractMode') || 'smart';
  } catch {
    return 'smart';
  }
}

function onExtractMore() {
  const path = arc.path;
  invoke('smart_destination', { path, password: pwArg(passwords.get(path)) })
    .then((d) => {
      $('exFolderName').textContent = `${baseName(d.folder)}/`;
    })
    .catch(() => {});
  toggleMenu($('extractMenu'));
}

function attachArchiveHandlers() {
  const rows = $('rows');
  rowList = new RowList(document.querySelector('#archive .table-wrap'), rows, fillRow);
  rows.addEventListener('click', onRowClick);
  rows.addEventListener('dblclick', onRowDoubleClick);
  rows.addEventListener('touchstart', onTouchStart, { passive: true });
  rows.addEventListener('touchmove', () => clearTimeout(pressTimer), { passive: true });
  rows.addEventListener('touchend', onTouchEnd);
  rows.addEventListener('touchcancel', () => clearTimeout(pressTimer));
  const head = document.querySelector('#archive .files-head');
  head.addEventListener('click', onHeaderClick);
  head.addEventListener('keydown', onHeaderKey);
  // A click sorts without keeping the focus: Enter still acts on the rows after it.
  head.addEventListener('mousedown', (ev) => {
    if (ev.target.closest('[data-sort]')) ev.preventDefault();
  });
  $('search').addEventListener('input', onSearchInput);
  $('crumbs').addEventListener('click', onCrumbClick);
  document.addEventListener('keydown', onKey);
  $('closeArc').addEventListener('click', () => goHome());
  $('extractAll').addEventListener('click', () => extractTo(extractButtonMode()));
  $('extractMore').addEventListener('click', onExtractMore);
  for (const b of document.querySelectorAll('#extractMenu [data-mode]')) {
    b.addEventListener('click', () => {
      closeMenus();
      extractTo(b.dataset.mode);
    });
  }
  $('testBtn').addEventListener('click', () => testArchive(arc.path));
  $('clearSel').addEventListener('click', () => {
    arc.sel.clear();
    renderMarks();
  });
  $('extractSel').addEventListener('click', () => extractTo('choose', [...arc.sel]));
}
