'use strict';
// The phone file browser: the phone's shared storage, folder by folder, in
// which archives open with a tap and files are ticked to compress.

const fs = {
  cwd: '',
  sel: new Set(), // ticked paths, in the order they were ticked
  items: [],
};

const SPLIT_PART = /\.\d{3}$/;

function fsCurrentFolder() {
  return fs.cwd || null;
}

// The crumbs of a folder: [label, path] pairs, "Phone" first.
function fsCrumbsOf(path, root) {
  const rel = path.startsWith(root) ? path.slice(root.length) : path;
  const pieces = rel.split('/').filter((x) => x !== '');
  const crumbs = [['Phone', root]];
  pieces.forEach((name, i) => crumbs.push([name, root + '/' + pieces.slice(0, i + 1).join('/')]));
  return crumbs;
}

function fsRowHtml(item, i) {
  let line = item.is_dir ? 'Folder' : fmtSize(item.size);
  if (item.modified) line += ` · ${new Date(item.modified * 1000).toLocaleDateString()}`;
  return (
    `<div class="fs-row" data-i="${i}">${iconHtml(item.name, item.is_dir)}` +
    `<div class="fs-txt"><div class="fs-name">${esc(item.name)}</div><div class="muted fs-line">${esc(line)}</div></div>` +
    `<input type="checkbox" class="fs-tick" aria-label="${esc(item.name)}"></div>`
  );
}

function fsPermissionHtml(e) {
  return (
    '<div class="fs-msg"><b>Pellago Zip needs permission to see your files</b>' +
    `<div class="muted">Allow "All files access" for Pellago Zip in the screen that opened, then come back. (${esc(errMsg(e))})</div></div>`
  );
}

async function fsLoad(path) {
  let items;
  try {
    items = await call('list_dir', { path });
  } catch (e) {
    $('fsList').innerHTML = fsPermissionHtml(e);
    return;
  }
  fs.cwd = path;
  fs.items = items;
  fs.sel = new Set();
  $('fsCrumbs').innerHTML = fsCrumbsOf(path, platform.storage_root)
    .map(([name, target], i) => `${i ? '<span class="crumb-sep">›</span>' : ''}<button class="crumb" data-path="${esc(target)}">${esc(name)}</button>`)
    .join('');
  $('fsList').innerHTML = items.length ? items.map(fsRowHtml).join('') : '<div class="fs-empty muted">Empty folder</div>';
  fsUpdate();
}

function fsUpdate() {
  const n = fs.sel.size;
  $('fsSelInfo').textContent = n ? `${n} selected` : '';
  $('fsCompress').disabled = n === 0;
  for (const row of document.querySelectorAll('#fsList .fs-row')) {
    const ticked = fs.sel.has(fs.items[Number(row.dataset.i)].path);
    row.classList.toggle('sel', ticked);
    row.querySelector('.fs-tick').checked = ticked;
  }
}

function fsTick(path, on) {
  if (on) fs.sel.add(path);
  else fs.sel.delete(path);
}

// What a tap on a row does: 'tick' (the box flips), 'open' (the archive
// view), 'enter' (the folder), or 'box' (the checkbox itself was tapped).
function fsTapAction(item, onBox, anythingTicked) {
  if (onBox) return 'box';
  if (anythingTicked) return 'tick';
  if (item.is_dir) return 'enter';
  if (ARCH_EXT.includes(extOf(item.name)) || SPLIT_PART.test(item.name)) return 'open';
  return 'tick';
}

function onFsTap(ev) {
  const row = ev.target.closest('.fs-row');
  if (!row) return;
  const item = fs.items[Number(row.dataset.i)];
  const box = row.querySelector('.fs-tick');
  const action = fsTapAction(item, ev.target === box, fs.sel.size > 0);
  if (action === 'enter') {
    fsLoad(item.path);
  } else if (action === 'open') {
    openArchive(item.path);
  } else {
    fsTick(item.path, action === 'box' ? box.checked : !fs.sel.has(item.path));
    fsUpdate();
  }
}

function attachPhoneHandlers() {
  $('fsList').addEventListener('click', onFsTap);
  $('fsCrumbs').addEventListener('click', (ev) => {
    const b = ev.target.closest('.crumb');
    if (b) fsLoad(b.dataset.path);
  });
  $('fsCompress').addEventListener('click', () => openCompress([...fs.sel]));
}
