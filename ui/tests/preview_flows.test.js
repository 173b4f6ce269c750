'use strict';
// What the preview fetches and how it reads bytes as text; the texts of the
// extract notice and of the test and repair dialogs.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./page.js');

const page = loadPage();
const ui = page.context;
const arc = page.run('arc');
const MiB = 1024 * 1024;

test('which entries are fetched', () => {
  const node = (name, size) => ({ name, size });
  const cases = [
    ['report.docx', 5 * MiB, false], ['report.docx', 1 * MiB, true], ['big.log', 3 * MiB, true],
    ['photo.heic', 1 * MiB, true], ['photo.heic', 3 * MiB, false], ['scan.TIFF', 3 * MiB, false],
    ['movie.mkv', 300 * MiB, true], ['song.mp3', 9 * MiB, true], ['empty', 0, true], ['data.bin', 2 * MiB, true],
    ['data.bin', 2 * MiB + 1, false], ['nested.zip', 0, true], ['paper.pdf', 50 * MiB, true], ['main.rs', 4 * MiB, true],
  ];
  for (const [name, size, fetched] of cases) assert.equal(ui.worthFetching(node(name, size)), fetched, `${name} ${size}`);
  const mimeOf = page.run('mimeOf');
  assert.deepEqual(['a.mkv', 'b.PNG', 'c.opus', 'd.m4v', 'e.heic', 'f'].map(mimeOf),
    ['application/octet-stream', 'image/png', 'audio/ogg', 'video/mp4', 'application/octet-stream', 'application/octet-stream']);
});

test('text of the bytes: zero test, cut and replacement of bad sequences', () => {
  const bytes = (s) => new Uint8Array(Buffer.from(s, 'latin1'));
  assert.equal(ui.textOf(new Uint8Array(0)), '');
  assert.equal(ui.textOf(bytes('plain\ntext')), 'plain\ntext');
  assert.equal(ui.textOf(bytes('bad \xff byte')), 'bad \ufffd byte');
  const zeroEarly = new Uint8Array(9000).fill(65);
  zeroEarly[7999] = 0;
  assert.equal(ui.textOf(zeroEarly), null);
  const zeroLate = new Uint8Array(9000).fill(65);
  zeroLate[8000] = 0;
  assert.equal(ui.textOf(zeroLate).length, 9000);
  const big = new Uint8Array(3 * MiB).fill(97);
  const text = ui.textOf(big);
  assert.equal(text, 'a'.repeat(400000) + '\n\n… (preview shows the first 400 KB)');
  assert.equal(ui.textOf(new Uint8Array(400000).fill(97)), 'a'.repeat(400000));
});

test('a preview answered after a newer one was asked for is dropped', async () => {
  arc.path = '/x/two.zip';
  arc.listing = { solid: false };
  page.element('pvFoot').querySelector = () => ({ addEventListener() {} });
  const answers = [];
  page.shell.handler = (cmd, args) => new Promise((resolve, reject) => answers.push({ args, resolve, reject }));
  const node = (path) => ({ name: 'notes.txt', path, size: 5, packed: 5 });
  const older = ui.preview(node('a/notes.txt'));
  const newer = ui.preview(node('b/notes.txt'));
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(answers.map((a) => a.args.entry), ['a/notes.txt', 'b/notes.txt']);
  answers[0].reject({ code: 'cancelled', message: 'Cancelled' });
  await older;
  assert.equal(page.element('preview').classList.contains('hidden'), false);
  answers[1].resolve([...Buffer.from('hello')]);
  await newer;
  assert.match(page.element('pvBody').innerHTML, /<pre class="preview-text">hello<\/pre>/);
});

test('extract notice: one top folder, folder mode, one entry, another archive', () => {
  page.run("platform = { os: 'linux', storage_root: '', home: '' }");
  arc.path = '/x/photos.zip';
  arc.tree = ui.buildTree([{ path: 'photos/a.jpg', size: 1, packed: 1, is_dir: false, encrypted: false }]);
  const notice = (...args) => JSON.parse(JSON.stringify(ui.extractNotice(...args)));
  assert.deepEqual(notice('here', null, '/x/photos.zip', '/x/'), { label: 'Extracted “photos”', target: '/x/photos' });
  assert.deepEqual(notice('smart', null, '/x/photos.zip', '/x'), { label: 'Extracted “photos”', target: '/x/photos' });
  assert.deepEqual(notice('folder', null, '/x/photos.zip', '/x/photos'), { label: 'Extracted to photos', target: '/x/photos' });
  assert.deepEqual(notice('choose', ['docs/a.txt'], '/x/photos.zip', '/y'), { label: 'Extracted a.txt', target: '/y' });
  assert.deepEqual(notice('choose', ['a', 'b'], '/x/photos.zip', '/y'), { label: 'Extracted to y', target: '/y' });
  assert.deepEqual(notice('here', null, '/x/other.zip', '/x'), { label: 'Extracted to x', target: '/x' });
  arc.tree = ui.buildTree([{ path: 'a', size: 1 }, { path: 'b', size: 1 }]);
  assert.deepEqual(notice('smart', null, '/x/photos.zip', '/x/photos'), { label: 'Extracted to photos', target: '/x/photos' });
  page.run("platform = { os: 'windows', storage_root: '', home: '' }");
  arc.tree = ui.buildTree([{ path: 'photos/a.jpg', size: 1 }]);
  assert.deepEqual(notice('here', null, '/x/photos.zip', 'C:\\x\\'), { label: 'Extracted “photos”', target: 'C:\\x\\photos' });
});

test('test and repair dialog texts', () => {
  const stripped = (html) => html.replace(/<[^>]+>/g, '').replace(/&#39;/g, "'");
  assert.equal(stripped(ui.testReportHtml({ ok: 1, bad: [] })), '✓All 1 files are OK. No errors found.');
  assert.equal(stripped(ui.testReportHtml({ ok: 12345, bad: [] })), '✓All 12,345 files are OK. No errors found.');
  const bad = ui.testReportHtml({ ok: 12345, bad: [['a<b>.txt', 'CRC mismatch'], ['c', 'damaged']] });
  assert.match(bad, /class="dot bad">!<\/span><span>12345 OK, 2 damaged</);
  assert.match(bad, /<div class="report"><div><b>a&lt;b&gt;.txt<\/b>: CRC mismatch<\/div><div><b>c<\/b>: damaged<\/div><\/div>/);

  const repaired = (r) => stripped(ui.repairReportHtml(r));
  assert.equal(repaired({ recovered: 1, lost: [], output: '/x/a (repaired).zip' }), '✓Recovered 1 file.Saved as a (repaired).zip');
  assert.equal(repaired({ recovered: 3, lost: ['#2: bad'], output: '/x/b.zip' }), "!Recovered 3 files, 1 couldn't be saved.Saved as b.zip#2: bad");
  assert.equal(repaired({ recovered: null, lost: [], output: '/x/s (recovered)' }), '✓Recovered every readable file.Saved as s (recovered)');
  assert.equal(repaired({ recovered: null, lost: ['a: x', 'b: y'], output: '/x/s' }), "!Recovered every readable file, 2 couldn't be saved.Saved as sa: xb: y");
  assert.equal(repaired({ recovered: 0, output: '/x/s.zip' }), '✓Recovered 0 files.Saved as s.zip');
});

test('the items an extraction left out', () => {
  const html = ui.leftOutHtml([['../x', 'entry name with ".." refused: ../x'], ['<b>', 'absolute entry name refused: /<b>']]);
  assert.match(html, /class="dot bad">!<\/span><span>2 items were not extracted</);
  assert.match(html, /<div class="report"><div><b>\.\.\/x<\/b>: entry name with &quot;\.\.&quot; refused: \.\.\/x<\/div><div><b>&lt;b&gt;<\/b>: absolute entry name refused: \/&lt;b&gt;<\/div><\/div>/);
  assert.match(ui.leftOutHtml([['a', 'b']]), /<span>1 item was not extracted</);
});

test('split presets and archive filters', () => {
  const html = ui.splitDialogHtml();
  assert.deepEqual([...html.matchAll(/<option value="(\d+)"( selected)?>([^<]+)</g)].map((m) => [m[3], Number(m[1]), !!m[2]]),
    [['25 MB', 25, false], ['100 MB', 100, true], ['700 MB', 700, false], ['2 GB', 2000, false], ['4 GB', 4000, false]]);
  assert.deepEqual(JSON.parse(JSON.stringify(page.run('ARCH_FILTER'))), [
    { name: 'Archives', extensions: ['zip', '7z', 'rar', 'tar', 'gz', 'tgz', 'xz', 'txz', 'zst', 'bz2', 'tbz2', '001'] },
    { name: 'All files', extensions: ['*'] },
  ]);
});
