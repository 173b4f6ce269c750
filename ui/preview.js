'use strict';
// The preview pane: one entry of the open archive shown without extracting
// it. Media and PDF documents go through object URLs over the entry's bytes;
// anything that looks like text is shown as text.

const MIME = {
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp', bmp: 'image/bmp',
  svg: 'image/svg+xml', ico: 'image/x-icon', avif: 'image/avif',
  mp4: 'video/mp4', m4v: 'video/mp4', webm: 'video/webm', mov: 'video/quicktime',
  mp3: 'audio/mpeg', wav: 'audio/wav', ogg: 'audio/ogg', opus: 'audio/ogg', flac: 'audio/flac', m4a: 'audio/mp4',
  aac: 'audio/aac',
  pdf: 'application/pdf',
};

const DIRECT_KINDS = ['img', 'vid', 'aud', 'pdf', 'txt', 'code'];
const NOT_DIRECT_EXT = ['psd', 'heic', 'tif', 'tiff'];
const FETCH_LIMIT = 2 * 1024 * 1024;
const ZERO_TEST_BYTES = 8000;
const TEXT_BYTES = 400000;

let pvUrl = null;
// Counts the previews asked for: only the latest one's answer is shown (the
// back end answers an earlier one "cancelled" once a later one is asked).
let previewSeq = 0;

const mimeOf = (name) => MIME[extOf(name)] || 'application/octet-stream';

function shownDirectly(name) {
  return DIRECT_KINDS.includes(kindOf(name, false)) && !NOT_DIRECT_EXT.includes(extOf(name));
}

// Whether the entry's bytes are fetched at all.
function worthFetching(node) {
  return shownDirectly(node.name) || !(node.size > 0 && node.size > FETCH_LIMIT);
}

// The text to show for an entry's bytes, or null when they hold a zero byte
// near the start (not text).
function textOf(bytes) {
  const head = bytes.subarray(0, ZERO_TEST_BYTES);
  if (head.includes(0)) return null;
  let text = new TextDecoder('utf-8').decode(bytes.subarray(0, TEXT_BYTES));
  if (bytes.length > TEXT_BYTES) text += '\n\n… (preview shows the first 400 KB)';
  return text;
}

function releaseUrl() {
  if (pvUrl) URL.revokeObjectURL(pvUrl);
  pvUrl = null;
}

function noPreviewHtml(name) {
  return `<div class="pv-none">${iconHtml(name, false)}<p>No preview for this file type.</p></div>`;
}

function previewMessage(text) {
  const body = $('pvBody');
  body.innerHTML = '';
  const p = document.createElement('p');
  p.className = 'pv-msg';
  p.textContent = text;
  body.appendChild(p);
}

function showMedia(node, kind, bytes) {
  pvUrl = URL.createObjectURL(new Blob([bytes], { type: mimeOf(node.name) }));
  const body = $('pvBody');
  body.innerHTML = '';
  if (kind === 'img') {
    const img = document.createElement('img');
    img.className = 'pv-img';
    img.alt = '';
    // An image replaced by a later preview no longer speaks for the pane.
    img.addEventListener('load', () => {
      if (img.isConnected) $('pvFacts').textContent += ` · ${img.naturalWidth}×${img.naturalHeight}`;
    });
    img.addEventListener('error', () => {
      if (img.isConnected) previewMessage("This image can't be shown.");
    });
    img.src = pvUrl;
    body.appendChild(img);
  } else if (kind === 'vid' || kind === 'aud') {
    const el = document.createElement(kind === 'vid' ? 'video' : 'audio');
    el.className = kind === 'vid' ? 'pv-video' : 'pv-audio';
    el.controls = true;
    // An answer that arrives after the pane was closed fills it silently.
    el.autoplay = !$('preview').classList.contains('hidden');
    el.src = pvUrl;
    body.appendChild(el);
  } else {
    const frame = document.createElement('iframe');
    frame.className = 'pv-frame';
    frame.src = pvUrl;
    body.appendChild(frame);
  }
}

function showText(node, bytes) {
  const text = textOf(bytes);
  if (text === null) {
    $('pvBody').innerHTML = noPreviewHtml(node.name);
    return;
  }
  $('pvBody').innerHTML = `<pre class="preview-text">${esc(text)}</pre>`;
}

async function preview(node) {
  const seq = ++previewSeq;
  const path = arc.path;
  $('preview').classList.remove('hidden');
  $('pvName').textContent = node.name;
  $('pvBody').innerHTML = '<p class="pv-msg">Loading…</p>';
  const solid = !!(arc.listing && arc.listing.solid);
  let facts = fmtSize(node.size);
  if (node.packed !== 0 && !solid) facts += ` · packed ${fmtSize(node.packed)}`;
  const foot = $('pvFoot');
  foot.innerHTML = '<span id="pvFacts" class="pv-facts"></span><button class="btn small">Extract this file</button>';
  $('pvFacts').textContent = facts;
  foot.querySelector('button').addEventListener('click', () => extractTo('choose', [node.path], path));
  if (!worthFetching(node)) {
    $('pvBody').innerHTML = noPreviewHtml(node.name);
    return;
  }
  let answer;
  try {
    answer = await withPassword(path, (pw) => call('preview_entry', { path, entry: node.path, password: pwArg(pw) }));
  } catch (e) {
    if (seq !== previewSeq) return;
    if (e.code === 'cancelled') hidePreview();
    else previewMessage(errMsg(e));
    return;
  }
  if (seq !== previewSeq) return;
  releaseUrl();
  const bytes = new Uint8Array(answer);
  const kind = kindOf(node.name, false);
  if (kind === 'img' || kind === 'vid' || kind === 'aud' || kind === 'pdf') showMedia(node, kind, bytes);
  else showText(node, bytes);
}

function hidePreview() {
  $('preview').classList.add('hidden');
  releaseUrl();
  const body = $('pvBody');
  // A playing medium stops with its element.
  for (const m of body.querySelectorAll('video, audio')) m.pause();
  body.innerHTML = '';
}

function attachPreviewHandlers() {
  $('pvClose').addEventListener('click', hidePreview);
}
