'use strict';
// The compress sheet's texts and names, the launch queue's batches, the
// phone browser's crumbs and taps, and the update download's progress.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./page.js');

const page = loadPage();
const ui = page.context;
// Values made inside the page's context, as plain data of this one.
const plain = (v) => JSON.parse(JSON.stringify(v));

test('saving text', () => {
  const cases = [
    [{ size: 1000, original: 1034 }, ' (3.3% smaller)'],
    [{ size: 574, original: 1000 }, ' (43% smaller)'],
    [{ size: 9040, original: 10000 }, ' (9.6% smaller)'],
    [{ size: 1000, original: 1000 }, ''],
    [{ size: 1200, original: 1000 }, ''],
    [{ size: 10, original: 0 }, ''],
  ];
  for (const [result, text] of cases) assert.equal(ui.savedText(result), text, JSON.stringify(result));
});

test('a named destination follows the format', () => {
  const cases = [
    ['/x/Backup.ZIP', '7z', '/x/Backup.7z'],
    ['/x/Backup.7z', 'tar-zst', '/x/Backup.tar.zst'],
    ['/x/Backup.tar.gz', 'zip', '/x/Backup.zip'],
    ['/x/Backup.TAR.BZ2', 'gz', '/x/Backup.gz'],
    ['/x/backup.data', 'zip', '/x/backup.data.zip'],
    ['/x/notes.txt.gz', 'xz', '/x/notes.txt.xz'],
    ['/x/a.tar', 'tar-xz', '/x/a.tar.xz'],
    ['/x/a.tgz', 'tar', '/x/a.tgz.tar'],
  ];
  for (const [dest, format, want] of cases) assert.equal(ui.swapExtension(dest, format), want, `${dest} ${format}`);
});

test('summary and the single-file rule', () => {
  const file = (size) => ({ is_dir: false, size });
  const folder = (size) => ({ is_dir: true, size });
  const cases = [
    ['gz', [file(2048)], { ok: true, text: '1 item · 2.00 KB' }],
    ['gz', [file(1), file(2)], { ok: false, text: 'Single-file formats hold one file. Use a TAR version.' }],
    ['bz2', [folder(15)], { ok: false, text: 'Single-file formats hold one file. Use a TAR version.' }],
    ['tar-gz', [folder(15), file(5)], { ok: true, text: '2 items · 20 B' }],
    ['zip', [folder(0)], { ok: true, text: '1 item · 0 B' }],
  ];
  for (const [format, info, want] of cases) {
    const sources = info.map((_, i) => `/p${i}`);
    assert.deepEqual({ ...ui.compressSummary(format, sources, info) }, want, `${format} ${info.length}`);
  }
});

test('the request of the sheet: split sizes and the stored level', () => {
  const el = page.element;
  const localStorage = page.run('localStorage');
  page.run("cmp.sources = ['/a', '/b']; cmp.format = 'more'");
  el('moreFormats').value = 'tar-xz';
  el('destPath').value = '/out/x.tar.xz';
  el('level').value = '8';
  el('hideNames').checked = true;
  el('zipZstd').checked = false;
  const cases = [['0', '', null], ['2000', '', 2000], ['custom', '', null], ['custom', '0', null], ['custom', '1.5', 1.5],
    ['custom', '-5', -5], ['custom', '7', 7]];
  for (const [choice, custom, want] of cases) {
    el('splitSel').value = choice;
    el('splitCustom').value = custom;
    const req = ui.compressRequest('');
    assert.equal(req.split_mb, want, `${choice} ${custom}`);
    assert.deepEqual({ ...req.options }, { format: 'tar-xz', level: 8, password: null, encrypt_names: true, zip_zstd: false, threads: 0 });
    assert.deepEqual([...req.sources], ['/a', '/b']);
  }
  assert.equal(ui.compressRequest('pw').options.password, 'pw');
  for (const [stored, level] of [[null, 5], ['9', 9], ['1', 1], ['0', 5], ['x', 5], ['4.5', 5]]) {
    if (stored === null) localStorage.removeItem('level');
    else localStorage.setItem('level', stored);
    assert.equal(ui.storedLevel(), level, String(stored));
  }
  localStorage.removeItem('level');
});

test('a replace is confirmed only for the destination the save dialog gave', async () => {
  const el = page.element;
  page.run("cmp.sources = ['/a']; cmp.format = 'zip'; cmp.confirmedDest = null");
  el('destPath').value = '/out/x.zip';
  assert.equal(ui.compressRequest('').replace, false);
  // The save dialog asks before it lets the user pick a file that exists.
  page.run("dialog.save = async () => '/out/taken.zip'");
  await ui.pickDestination();
  assert.equal(el('destPath').value, '/out/taken.zip');
  assert.equal(ui.compressRequest('').replace, true);
  // Another name afterwards, typed or swapped by a format change, is not confirmed.
  el('destPath').value = '/out/taken.7z';
  assert.equal(ui.compressRequest('').replace, false);
});

test('launch queue: one batch per action, flushed after the quiet time or by another action', async () => {
  const ran = [];
  page.run('handlePaths = (paths, action) => { globalThis.__ran.push(JSON.stringify([action, paths])); }');
  page.run('openCompress = (paths) => { globalThis.__ran.push(JSON.stringify(["sheet", paths])); }');
  ui.__ran = ran;
  const runs = () => ran.map((r) => JSON.parse(r));
  page.shell.handler = async (cmd, args) => {
    if (cmd === 'detect_format') return args.path.endsWith('.zip') ? 'zip' : null;
    throw 'unexpected ' + cmd;
  };
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  ui.queueLaunch({ action: 'compress-zip', paths: ['/a'] });
  await wait(200);
  ui.queueLaunch({ action: 'compress-zip', paths: ['/b', '/a'] });
  ui.queueLaunch(null);
  ui.queueLaunch({ action: 'compress-zip', paths: [] });
  await wait(300);
  assert.deepEqual(runs(), []); // postponed by the second request
  await wait(250);
  assert.deepEqual(runs(), [['compress-zip', ['/a', '/b']]]);

  ran.length = 0;
  ui.queueLaunch({ action: 'open', paths: ['/x.zip'] });
  ui.queueLaunch({ action: 'test', paths: ['/y.zip', '/n.txt'] });
  await wait(20);
  assert.deepEqual(runs(), [['auto', ['/x.zip']]]); // the open batch ran at once
  await wait(500);
  assert.deepEqual(runs(), [['auto', ['/x.zip']], ['test', ['/y.zip']]]);

  ran.length = 0;
  ui.queueLaunch({ action: 'open', paths: ['/x.zip'] });
  ui.queueLaunch({ action: 'open', paths: ['/y.zip', '/x.zip'] });
  await wait(500);
  assert.deepEqual(runs(), [['sheet', ['/x.zip', '/y.zip']]]);
});

test('phone browser: crumbs and what a tap does', () => {
  const crumbs = (path, root) => plain(ui.fsCrumbsOf(path, root));
  assert.deepEqual(crumbs('/s/0', '/s/0'), [['Phone', '/s/0']]);
  assert.deepEqual(crumbs('/s/0/Download/Music', '/s/0'),
    [['Phone', '/s/0'], ['Download', '/s/0/Download'], ['Music', '/s/0/Download/Music']]);
  assert.deepEqual(crumbs('/other/x', '/s/0'), [['Phone', '/s/0'], ['other', '/s/0/other'], ['x', '/s/0/other/x']]);
  const item = (name, is_dir = false) => ({ name, is_dir });
  const cases = [
    [item('Music', true), false, false, 'enter'],
    [item('backup.7z'), false, false, 'open'],
    [item('movie.mkv.003'), false, false, 'open'],
    [item('set.TAR.GZ'), false, false, 'open'],
    [item('notes.txt'), false, false, 'tick'],
    [item('part.12'), false, false, 'tick'],
    [item('Music', true), false, true, 'tick'],
    [item('backup.7z'), false, true, 'tick'],
    [item('backup.7z'), true, false, 'box'],
  ];
  for (const [it, onBox, ticked, want] of cases) assert.equal(ui.fsTapAction(it, onBox, ticked), want, `${it.name} ${onBox} ${ticked}`);
});

test('download progress', () => {
  assert.equal(ui.downloadLook({ done: 5, total: 0 }), null);
  assert.equal(ui.downloadLook(null), null);
  assert.deepEqual({ ...ui.downloadLook({ done: 512 * 1024, total: 3 * 1024 * 1024 }) },
    { width: '16.7%', pct: '16%', stats: '512 KB of 3.00 MB' });
  assert.deepEqual({ ...ui.downloadLook({ done: 4000, total: 2000 }) }, { width: '100.0%', pct: '100%', stats: '3.91 KB of 1.95 KB' });
});
