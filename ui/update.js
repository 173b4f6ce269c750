'use strict';
// Updates: the Tools menu's check, the silent daily check, the download
// with the progress sheet, and the Finder menu's quick actions on macOS.

const UPDATE_CHECK_DELAY_MS = 4000;
const UPDATE_CHECK_EVERY_MS = 24 * 60 * 60 * 1000;
const UPDATE_NOTICE_MS = 15000;
const UPDATE_POLL_MS = 250;

function menuEntry(title, line) {
  const b = document.createElement('button');
  b.className = 'mi';
  b.innerHTML = `<b>${esc(title)}</b><small>${esc(line)}</small>`;
  $('toolsMenu').appendChild(b);
  return b;
}

function versionLine() {
  const version = platform.version ?? '';
  return platform.build ? `Version ${version} · build ${platform.build}` : `Version ${version}`;
}

// When the last successful check was, in milliseconds since the epoch; 0 for never.
function lastUpdateCheck() {
  const n = Number(storedText('pzUpdateChecked'));
  return Number.isFinite(n) ? n : 0;
}

function addUpdateMenu() {
  const entry = menuEntry('Check for updates', versionLine());
  entry.id = 'updateEntry';
  entry.addEventListener('click', () => {
    closeMenus();
    checkForUpdate(true);
  });
  if (platform.build && Date.now() - lastUpdateCheck() > UPDATE_CHECK_EVERY_MS) {
    setTimeout(() => checkForUpdate(false), UPDATE_CHECK_DELAY_MS);
  }
}

function updateAvailableHtml(info) {
  let text = `Build ${info.latest} is ready (you have build ${info.current}).`;
  if (info.size) text += ` Download size: ${fmtSize(info.size)}.`;
  let html = `<p>${esc(text)}</p>`;
  if (typeof info.notes === 'string' && info.notes !== '') html += `<p class="muted notes">${esc(info.notes)}</p>`;
  return html;
}

async function checkForUpdate(manual) {
  let info;
  try {
    info = await call('check_update');
  } catch (e) {
    if (manual) dlg("Couldn't check for updates", `<p>${esc(errMsg(e))}</p>`);
    return;
  }
  storeText('pzUpdateChecked', String(Date.now()));
  if (!info.newer) {
    if (!manual) return;
    const text = info.current
      ? `You have the newest version (build ${info.current}).`
      : "This copy was built by hand, so it doesn't update itself.";
    dlg('Pellago Zip is up to date', `<p>${esc(text)}</p>`);
    return;
  }
  if (manual) {
    const answer = await dlg('Update available', updateAvailableHtml(info), [['Later', null], ['Update now', true, true]]);
    if (answer === true) installUpdate(info);
    return;
  }
  toast(`Pellago Zip build ${info.latest} is available`, [['Update', () => installUpdate(info)]], UPDATE_NOTICE_MS);
}

// The progress sheet while a download runs: {width, pct, stats} for one
// progress answer, or null to leave the sheet as it is.
function downloadLook(progress) {
  if (!progress || !progress.total) return null;
  const pct = Math.min(100, (progress.done / progress.total) * 100);
  return { width: `${pct.toFixed(1)}%`, pct: `${Math.floor(pct)}%`, stats: `${fmtSize(progress.done)} of ${fmtSize(progress.total)}` };
}

// Downloads with a block of its own in the progress sheet, shown at once and
// without a Cancel; answers the downloaded file's path, or throws the
// download's failure.
async function downloadWithProgress(info) {
  const block = progressBlock('Downloading update', null);
  block.current.textContent = `Build ${info.latest}`;
  block.show();
  let polling = true;
  const timer = setInterval(() => {
    invoke('update_progress').then((p) => {
      const look = polling ? downloadLook(p) : null;
      if (!look) return;
      block.fill.style.width = look.width;
      block.pct.textContent = look.pct;
      block.stats.textContent = look.stats;
    }, () => {});
  }, UPDATE_POLL_MS);
  try {
    return await call('download_update', { url: info.url, sha256: info.sha256, size: info.size ?? 0 });
  } finally {
    polling = false;
    clearInterval(timer);
    block.remove();
  }
}

async function installUpdate(info) {
  if (isAndroid()) {
    opener.openUrl(info.url).catch((e) => dlg("Couldn't start the download", `<p>${esc(errMsg(e))}</p>`));
    toast('Downloading the update… open it when it finishes to install.');
    return;
  }
  let path;
  try {
    path = await downloadWithProgress(info);
  } catch (e) {
    dlg('Update failed', `<p>${esc(errMsg(e))}</p>`);
    return;
  }
  if (platform.os === 'macos') {
    await call('install_update', { path }).catch(() => {});
    dlg(
      'Update downloaded',
      '<p>The new Pellago Zip is open in Finder. Quit this app, then drag Pellago Zip into Applications and choose <b>Replace</b>.</p>',
    );
    return;
  }
  try {
    await call('install_update', { path });
  } catch (e) {
    dlg('Update failed', `<p>${esc(errMsg(e))}</p>`);
  }
}

/* ---------- Finder menu (macOS) ---------- */

async function addToFinder() {
  closeMenus();
  try {
    const n = await call('install_finder_actions', { remove: false });
    dlg(
      'Added to Finder',
      `<p>${esc(n)} Pellago Zip actions are now in Finder: right-click files → <b>Quick Actions</b>. ` +
        "If you don't see them, open System Settings → Keyboard → Keyboard Shortcuts → Services and tick them.</p>",
    );
  } catch (e) {
    dlg("Couldn't add them", `<p>${esc(errMsg(e))}</p>`);
  }
}

function addFinderMenu() {
  const entry = menuEntry('Add to Finder menu', 'Right-click → Quick Actions → Pellago Zip');
  entry.id = 'finderEntry';
  entry.addEventListener('click', () => addToFinder());
}
