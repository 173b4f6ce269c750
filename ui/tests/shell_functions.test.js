'use strict';
// The page's pure functions, run under Node's test runner.
const test = require('node:test');
const assert = require('node:assert/strict');

// A small in-memory stand-in for the web view's local storage.
class MemoryStorage {
  constructor() { this.map = new Map(); this.failWrites = false; }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) { if (this.failWrites) throw new Error('QuotaExceededError'); this.map.set(k, String(v)); }
  removeItem(k) { this.map.delete(k); }
}
globalThis.localStorage = new MemoryStorage();

const ui = require('../app.js');

const cases = (fn, table) => {
  for (const [input, expected] of table) assert.equal(fn(...[].concat(input)), expected, `${fn.name}(${JSON.stringify(input)})`);
};

test('fmtSize', () => {
  cases(ui.fmtSize, [
    [null, ''], [undefined, ''],
    [0, '0 B'], [1023, '1023 B'], [1024, '1.00 KB'], [1536, '1.50 KB'], [10240, '10.0 KB'], [102400, '100 KB'],
    [1048575, '1024 KB'], [1048576, '1.00 MB'], [5 * 1024 ** 3, '5.00 GB'], [1024 ** 4, '1.00 TB'],
    [1024 ** 5, '1024 TB'], [3 * 1024 ** 5, '3072 TB'],
  ]);
});

test('fmtTime', () => {
  cases(ui.fmtTime, [
    [0, '0s'], [0.2, '1s'], [59.5, '60s'], [60, '1m 0s'], [90, '1m 30s'], [119.6, '1m 60s'], [3600, '1h 0m'],
    [3629.9, '1h 0m'], [3630, '1h 1m'], [7199, '1h 60m'],
    [-1, ''], [Infinity, ''], [-Infinity, ''], [NaN, ''], [null, ''], [undefined, ''], ['12', ''],
  ]);
});

test('baseName', () => {
  cases(ui.baseName, [
    ['/home/me/a.zip', 'a.zip'], ['C:\\Users\\me\\b.7z', 'b.7z'], ['/home/me/photos/', 'photos'],
    ['/', '/'], ['plain', 'plain'], ['a\\b/c', 'c'], ['', ''],
  ]);
});

test('dirName', () => {
  cases(ui.dirName, [
    ['a.zip', 'a.zip'], ['/a.zip', '/a.zip'], ['/home/me/a.zip', '/home/me'], ['C:\\Users\\me\\b.7z', 'C:\\Users\\me'],
    ['dir/file', 'dir'], ['\\x', '\\x'],
  ]);
});

test('extOf', () => {
  cases(ui.extOf, [
    ['A.TAR.GZ', 'gz'], ['.env', 'env'], ['noext', ''], ['name.', ''], ['a.tar-gz', ''], ['x.7z', '7z'],
    ['part.001', '001'], ['dir.d/file', ''], ['résumé.PDF', 'pdf'], ['a.b c', ''],
  ]);
});

test('kindOf', () => {
  cases(ui.kindOf, [
    [['Makefile', false], 'txt'], [['README', false], 'txt'], [['ChangeLog', false], 'txt'],
    [['IMG_0001.HEIC', false], 'img'], [['backup.tar.gz', false], 'arc'], [['blob.bin', false], 'gen'],
    [['anything.zip', true], 'dir'], [['notes', true], 'dir'], [['movie.mkv', false], 'vid'], [['song.opus', false], 'aud'],
    [['paper.pdf', false], 'pdf'], [['sheet.csv', false], 'doc'], [['main.rs', false], 'code'], [['.gitignore', false], 'txt'],
    [['Makefile.am', false], 'gen'], [['src/readme', false], 'txt'], [['noext', false], 'gen'],
  ]);
});

test('esc and iconHtml', () => {
  assert.equal(ui.esc(`<a href="x">Tom & 'Jerry'</a>`), '&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;');
  assert.equal(ui.iconHtml('photo.jpeg', false), '<span class="ficon img">JPEG</span>');
  assert.equal(ui.iconHtml('x.markdown', false), '<span class="ficon gen">MARK</span>');
  assert.equal(ui.iconHtml('noext', false), '<span class="ficon gen"></span>');
  assert.match(ui.iconHtml('folder', true), /^<span class="ficon dir"><svg[^>]*width:14px;height:14px/);
});

test('recent list: order, limit, moves and damaged storage', () => {
  localStorage.map.clear();
  assert.deepEqual(ui.recent(), []);
  for (let i = 1; i <= 13; i++) ui.addRecent(`/a/${i}.zip`);
  const list = ui.recent();
  assert.equal(list.length, 12);
  assert.equal(list[0], '/a/13.zip');
  assert.ok(!list.includes('/a/1.zip'), 'the oldest is dropped');

  ui.addRecent('/a/5.zip');
  assert.equal(ui.recent()[0], '/a/5.zip');
  assert.equal(ui.recent().filter((p) => p === '/a/5.zip').length, 1);
  assert.equal(ui.recent().length, 12);

  localStorage.setItem('recent', '{not json');
  assert.deepEqual(ui.recent(), []);
  ui.addRecent('/b/new.7z');
  assert.deepEqual(ui.recent(), ['/b/new.7z']);

  localStorage.setItem('recent', '"a string"');
  assert.deepEqual(ui.recent(), []);

  localStorage.failWrites = true;
  assert.doesNotThrow(() => ui.addRecent('/c/x.zip'));
  localStorage.failWrites = false;
});

test('errMsg: the same text for both error shapes; never the bridge\'s own argument texts', () => {
  assert.equal(ui.errMsg({ code: 'io', message: 'The disk is full.' }), 'The disk is full.');
  assert.equal(ui.errMsg(new Error('Job lost')), 'Job lost');
  assert.equal(ui.errMsg("Couldn't reach updates.pellago.app (timed out)"), "Couldn't reach updates.pellago.app (timed out)");
  const plain = "Something went wrong inside Pellago Zip, so this couldn't be done.";
  const logged = [];
  const realError = console.error;
  console.error = (text) => logged.push(text);
  try {
    const parser = 'invalid args `req` for command `start_compress`: invalid type: floating point `1.5`, expected u64 (field `split_mb`)';
    assert.equal(ui.errMsg(parser), plain);
    assert.equal(ui.errMsg(new Error(parser)), plain);
    assert.equal(ui.errMsg('invalid args `path` for command `list_dir`: command list_dir missing required key path'), plain);
    assert.equal(ui.errMsg('Command list_dirs not found'), plain);
    assert.equal(logged.length, 4, 'kept for whoever debugs it');
  } finally {
    console.error = realError;
  }
});
