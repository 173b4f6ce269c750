'use strict';
// The archive view's tree, search, sort orders and meta line.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./page.js');

const page = loadPage();
const ui = page.context;
const arc = page.run('arc');
const nameCollator = page.run('nameCollator');
const nameKeyOf = page.run('nameKeyOf');
const plain = (x) => JSON.parse(JSON.stringify(x));
const entry = (path, size = 0, extra = {}) => ({ path, size, packed: extra.packed ?? size, is_dir: !!extra.dir, encrypted: !!extra.enc });
const names = (nodes) => [...nodes].map((n) => n.name);

test('tree: implied folders, sums, counts and odd entries', () => {
  const root = ui.buildTree([
    entry('a/b/c.txt', 10, { packed: 4 }),
    entry('a/b/d.txt', 5, { packed: 5, enc: true }),
    entry('a/e.bin', 100, { packed: 60 }),
    entry('empty/', 0, { dir: true }),
    entry('x', 7),
    entry('x/inner.txt', 3), // a file met first stays a file
    entry('dirsize/', 999, { dir: true }),
    entry('dirsize/f', 1),
    entry('', 50),
    entry('//', 50),
  ]);
  assert.deepEqual(names(root.kids.values()), ['a', 'empty', 'x', 'dirsize']);
  const a = root.kids.get('a');
  assert.equal(a.dir, true);
  assert.deepEqual([a.size, a.packed, a.count], [115, 69, 3]);
  const b = a.kids.get('b');
  assert.deepEqual([b.path, b.size, b.packed, b.count], ['a/b', 15, 9, 2]);
  assert.equal(b.kids.get('d.txt').encrypted, true);
  const empty = root.kids.get('empty');
  assert.deepEqual([empty.dir, empty.count, empty.size], [true, 0, 0]);
  const x = root.kids.get('x');
  assert.deepEqual([x.dir, x.size], [false, 7]);
  const dirsize = root.kids.get('dirsize');
  assert.deepEqual([dirsize.size, dirsize.count], [1, 1], 'a folder entry\'s own size gives way to the sum');
  assert.deepEqual([root.size, root.count], [123, 5]);

  arc.tree = root;
  assert.equal(ui.nodeAt('a/b').path, 'a/b');
  assert.equal(ui.nodeAt('a//b/').path, 'a/b');
  assert.equal(ui.nodeAt('a/nope'), root);
  assert.equal(ui.nodeAt(''), root);
});

test('a folder entry listed after its files stays a folder with their sums', () => {
  const root = ui.buildTree([entry('p/q.txt', 4), entry('p', 0, { dir: false })]);
  const p = root.kids.get('p');
  assert.deepEqual([p.dir, p.size, p.count], [true, 4, 1]);
});

test('search: names only, depth first, into every folder, not into files', () => {
  const root = ui.buildTree([
    entry('Photos/img1.JPG'), entry('Photos/old/photo2.jpg'), entry('docs/photos.txt'), entry('docs/z'),
    entry('zz'), entry('zz/photo-hidden'),
  ]);
  assert.deepEqual(names(ui.searchTree(root, 'PHOTO')), ['Photos', 'photo2.jpg', 'photos.txt']);
  assert.deepEqual(names(ui.searchTree(root, 'o')), ['Photos', 'old', 'photo2.jpg', 'docs', 'photos.txt']);
  assert.deepEqual(names(ui.searchTree(root, 'nothing')), []);
});

test('current items: the folder, or search results across the tree', () => {
  arc.tree = ui.buildTree([entry('a/one.txt'), entry('b/two.TXT'), entry('three.txt')]);
  arc.cwd = 'a';
  arc.sort = 'name';
  arc.asc = true;
  arc.query = '';
  assert.deepEqual(names(ui.currentItems()), ['one.txt']);
  arc.query = 'TW';
  assert.deepEqual(names(ui.currentItems()), ['two.TXT']);
  arc.query = 'e.t';
  assert.deepEqual(names(ui.currentItems()), ['one.txt', 'three.txt']);
});

function sorted(list, key, asc) {
  const root = ui.buildTree(list);
  return names(ui.sortItems([...root.kids.values()], key, asc, root));
}

test('sort: folders first both ways, numbers by value, case and accents ignored, stable', () => {
  const list = [
    entry('file10.txt', 1), entry('b', 0, { dir: true }), entry('file2.txt', 30), entry('A', 5), entry('a', 5),
    entry('Ä', 5), entry('a', 0, { dir: true }), entry('file02.txt', 30), entry('zeta.png', 2),
  ];
  // The folder entry a/ lands on the existing file node a (listed earlier): it becomes a folder.
  assert.deepEqual(sorted(list, 'name', true), ['a', 'b', 'A', 'Ä', 'file2.txt', 'file02.txt', 'file10.txt', 'zeta.png']);
  assert.deepEqual(sorted(list, 'name', false), ['b', 'a', 'zeta.png', 'file10.txt', 'file2.txt', 'file02.txt', 'A', 'Ä']);
  assert.deepEqual(sorted(list, 'size', false), ['b', 'a', 'file2.txt', 'file02.txt', 'A', 'Ä', 'zeta.png', 'file10.txt']);
  assert.deepEqual(sorted(list, 'size', true), ['b', 'a', 'file10.txt', 'zeta.png', 'A', 'Ä', 'file2.txt', 'file02.txt']);
  assert.deepEqual(sorted(list, 'type', true), ['b', 'a', 'A', 'Ä', 'zeta.png', 'file10.txt', 'file2.txt', 'file02.txt']);
  assert.deepEqual(sorted(list, 'type', false), ['b', 'a', 'file10.txt', 'file2.txt', 'file02.txt', 'zeta.png', 'A', 'Ä']);
});

test('sort: packed sizes', () => {
  const list = [entry('x', 1, { packed: 9 }), entry('y', 1, { packed: 3 }), entry('z', 1, { packed: 6 })];
  assert.deepEqual(sorted(list, 'packed', false), ['x', 'z', 'y']);
  assert.deepEqual(sorted(list, 'packed', true), ['y', 'z', 'x']);
});

// Random names over characters where a wrong key would show.
function randomNames(count, seed) {
  const alphabet = ' !#$%&()+,-.0123456789;=@ABCXYZ[]^_`abcxyz{}~00099ÄéßЖ中';
  let s = seed;
  const rnd = () => ((s = (s * 1103515245 + 12345) >>> 0) / 2 ** 32);
  const out = [];
  for (let i = 0; i < count; i++) {
    let n = '';
    const len = 1 + Math.floor(rnd() * 8);
    for (let k = 0; k < len; k++) n += alphabet[Math.floor(rnd() * alphabet.length)];
    out.push(n);
  }
  return out;
}

test('name keys order names exactly as the collator does', () => {
  const collator = nameCollator;
  const list = randomNames(4000, 7);
  const nodes = list.map((name) => ({ name }));
  for (let i = 0; i + 1 < nodes.length; i++) {
    const a = nodes[i];
    const b = nodes[i + 1];
    assert.equal(Math.sign(ui.compareNames(a, b)), Math.sign(collator.compare(a.name, b.name)), `${a.name} vs ${b.name}`);
  }
  assert.ok(nameKeyOf('file10.txt'), 'ASCII names get keys');
  assert.equal(nameKeyOf('Äpfel'), null, 'other names go to the collator');
});

test('sorting more items than the rank limit gives the same order', () => {
  const list = randomNames(6000, 11).map((n, i) => entry(`d/${n.replace(/\//g, '')}`, i));
  const root = ui.buildTree(list);
  const folder = [...root.kids.get('d').kids.values()];
  const ranked = names(ui.sortItems([...folder], 'name', true, root));
  const direct = names([...folder].sort((a, b) => (a.dir !== b.dir ? (a.dir ? -1 : 1) : nameCollator.compare(a.name, b.name))));
  assert.deepEqual(ranked, direct);
  const down = names(ui.sortItems([...folder], 'name', false, root));
  const directDown = names([...folder].sort((a, b) => (a.dir !== b.dir ? (a.dir ? -1 : 1) : nameCollator.compare(b.name, a.name))));
  assert.deepEqual(down, directDown);
});

test('meta line and badge', () => {
  const listing = (entries, size, extra = {}) => ({ format: 'zip', entries, encrypted: false, solid: false, archive_size: size, ...extra });
  assert.equal(ui.metaLine(listing([entry('a', 1000), entry('d/', 0, { dir: true })], 400)), '1 file · 1000 B → 400 B · 60% smaller');
  assert.equal(ui.metaLine(listing([entry('a', 10), entry('b', 10)], 300)), '2 files · 20 B → 300 B');
  assert.equal(ui.metaLine(listing([entry('d/', 0, { dir: true }), entry('e', 0)], 120)), '1 file · 0 B → 120 B');
  assert.equal(ui.metaLine(listing([entry('a', 2048)], 2040, { encrypted: true, solid: true })), '1 file · 2.00 KB → 1.99 KB · 🔒 encrypted · solid');
  const many = Array.from({ length: 12000 }, (_, i) => entry(`f${i}`, 1));
  assert.match(ui.metaLine(listing(many, 1)), /^12,000 files · /);
  assert.deepEqual(['tar-gz', '7z', 'zip', 'tar-zst'].map(ui.formatBadge), ['TAR.GZ', '7Z', 'ZIP', 'TAR.ZST']);
});
