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
// Names of node ids of the tree t.
const names = (t, ids) => Array.from(ids, (id) => t.name[id]);
// The node at a path as a plain object.
const at = (t, path) => t.node(ui.nodeIdAt(t, path));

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
  assert.deepEqual(names(root, root.kids(0)), ['a', 'empty', 'x', 'dirsize']);
  const a = at(root, 'a');
  assert.equal(a.dir, true);
  assert.deepEqual([a.size, a.packed, a.count], [115, 69, 3]);
  const b = at(root, 'a/b');
  assert.deepEqual([b.path, b.size, b.packed, b.count], ['a/b', 15, 9, 2]);
  assert.equal(at(root, 'a/b/d.txt').encrypted, true);
  const empty = at(root, 'empty');
  assert.deepEqual([empty.dir, empty.count, empty.size], [true, 0, 0]);
  const x = at(root, 'x');
  assert.deepEqual([x.dir, x.size], [false, 7]);
  assert.deepEqual(names(root, root.kids(x.id)), ['inner.txt'], 'kept below the file, shown nowhere');
  const dirsize = at(root, 'dirsize');
  assert.deepEqual([dirsize.size, dirsize.count], [1, 1], 'a folder entry\'s own size gives way to the sum');
  const top = root.node(0);
  assert.deepEqual([top.size, top.count, top.path], [123, 5, '']);

  arc.tree = root;
  assert.equal(ui.nodeAt('a/b').path, 'a/b');
  assert.equal(ui.nodeAt('a//b/').path, 'a/b');
  assert.equal(ui.nodeAt('a/nope').id, 0);
  assert.equal(ui.nodeAt('').id, 0);
});

test('tree: odd paths, repeated entries and folders met again later', () => {
  const root = ui.buildTree([
    entry('d/one.txt', 1),
    entry('d//two.txt', 2), // an empty piece: same folder
    entry('/d/three.txt', 3), // a leading slash: same folder
    entry('d/one.txt', 10), // listed twice: the later values hold
    entry('e/f/g.txt', 4),
    entry('d/sub/', 0, { dir: true }),
    entry('e/f/h.txt', 5), // back to a folder met before
    entry('e/f', 0, { dir: true }), // an entry for a folder already made
    entry('d/sub/x/', 0, { dir: true }),
    entry('dd/one.txt', 6), // a name that starts like the folder before
  ]);
  assert.deepEqual(names(root, root.kids(0)), ['d', 'e', 'dd']);
  assert.deepEqual(names(root, root.kids(ui.nodeIdAt(root, 'd'))), ['one.txt', 'two.txt', 'three.txt', 'sub']);
  assert.deepEqual(names(root, root.kids(ui.nodeIdAt(root, 'e/f'))), ['g.txt', 'h.txt']);
  assert.deepEqual(['d/two.txt', 'd/three.txt', 'd/one.txt', 'd/sub/x', 'e/f', 'dd/one.txt'].map((p) => at(root, p).path),
    ['d/two.txt', 'd/three.txt', 'd/one.txt', 'd/sub/x', 'e/f', 'dd/one.txt']);
  assert.deepEqual([at(root, 'd').size, at(root, 'd').count, at(root, 'd/sub').count], [15, 3, 0]);
  assert.deepEqual([at(root, 'e').size, at(root, 'e').count, at(root, 'e/f').dir], [9, 2, true]);
  assert.equal(root.child(0, 'nope'), -1);
});

test('tree: a folder of many entries, and folders of many folders', () => {
  const list = [];
  for (let i = 0; i < 3000; i++) list.push(entry(`big/f${i}.txt`, 1), entry(`deep/p${i % 300}/g${i}`, 2));
  const root = ui.buildTree(list);
  assert.equal(root.kids(ui.nodeIdAt(root, 'big')).length, 3000);
  assert.equal(root.kids(ui.nodeIdAt(root, 'deep')).length, 300);
  assert.deepEqual([at(root, 'deep').count, at(root, 'deep').size, at(root, 'deep/p7').count], [3000, 6000, 10]);
  assert.equal(at(root, 'big/f2999.txt').path, 'big/f2999.txt');
});

test('a folder entry listed after its files stays a folder with their sums', () => {
  const root = ui.buildTree([entry('p/q.txt', 4), entry('p', 0, { dir: false })]);
  const p = at(root, 'p');
  assert.deepEqual([p.dir, p.size, p.count], [true, 4, 1]);
});

test('search: names only, depth first, into every folder, not into files', () => {
  const root = ui.buildTree([
    entry('Photos/img1.JPG'), entry('Photos/old/photo2.jpg'), entry('docs/photos.txt'), entry('docs/z'),
    entry('zz'), entry('zz/photo-hidden'),
  ]);
  const found = (q) => names(root, ui.searchTree(root, q));
  assert.deepEqual(found('PHOTO'), ['Photos', 'photo2.jpg', 'photos.txt']);
  assert.deepEqual(found('o'), ['Photos', 'old', 'photo2.jpg', 'docs', 'photos.txt']);
  assert.deepEqual(found('nothing'), []);
  assert.deepEqual(found('sold'), [], 'a name and the next one are not read as one');
  assert.deepEqual(found('photos/old'), [], 'paths are not searched');
  assert.deepEqual(found('img1.jpg'), ['img1.JPG']);
  assert.deepEqual(found('zz'), ['zz']);

  // Lower case as each name has it alone: a final sigma, and a letter whose lower case is longer.
  const greek = ui.buildTree([entry('ΟΔΟΣ'), entry('ΣΑ'), entry('x.txt')]);
  assert.deepEqual(names(greek, ui.searchTree(greek, 'ς')), ['ΟΔΟΣ']);
  assert.deepEqual(names(greek, ui.searchTree(greek, 'σα')), ['ΣΑ']);
  const longer = ui.buildTree([entry('İa/İb.txt'), entry('c.txt'), entry('dİ')]);
  const inLonger = (q) => names(longer, ui.searchTree(longer, q));
  assert.deepEqual(inLonger('c.t'), ['c.txt']);
  assert.deepEqual(inLonger('i̇'), ['İa', 'İb.txt', 'dİ']);
  assert.deepEqual(inLonger('b.'), ['İb.txt']);
});

test('current items: the folder, or search results across the tree', () => {
  arc.tree = ui.buildTree([entry('a/one.txt'), entry('b/two.TXT'), entry('three.txt')]);
  arc.cwd = 'a';
  arc.sort = 'name';
  arc.asc = true;
  arc.query = '';
  const current = () => names(arc.tree, ui.currentItems());
  assert.deepEqual(current(), ['one.txt']);
  arc.query = 'TW';
  assert.deepEqual(current(), ['two.TXT']);
  arc.query = 'e.t';
  assert.deepEqual(current(), ['one.txt', 'three.txt']);
  arc.asc = false;
  assert.deepEqual(current(), ['three.txt', 'one.txt'], 'the same search in the other order');
  arc.query = '';
  arc.cwd = '';
  assert.deepEqual(current(), ['b', 'a', 'three.txt']);
});

function sorted(list, key, asc) {
  const root = ui.buildTree(list);
  return names(root, ui.sortItems(root, root.kids(0), key, asc));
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
  const rnd = () => ((s = (Math.imul(s, 1103515245) + 12345) >>> 0) / 2 ** 32);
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
  // Each name in a folder of its own, so that equal names stay two nodes.
  const root = ui.buildTree(list.map((n, i) => entry(`d${i}/${n}`)));
  const id = (i) => root.kids(root.kids(0)[i])[0];
  const keys = ui.nameKeys(root);
  for (let i = 0; i + 1 < list.length; i++) {
    const [a, b] = [list[i], list[i + 1]];
    assert.equal(Math.sign(keys.compare(id(i), id(i + 1))), Math.sign(collator.compare(a, b)), `${a} vs ${b}`);
  }
  assert.ok(nameKeyOf('file10.txt'), 'ASCII names get keys');
  assert.equal(nameKeyOf('Äpfel'), null, 'other names go to the collator');
});

test('sorting more items than the rank limit gives the same order', () => {
  // Many equal names, in eight folders: the list is every file, as a search finds them.
  const list = randomNames(16000, 11).map((n, i) => entry(`d${i % 8}/${n}`, i));
  const root = ui.buildTree(list);
  const folder = Int32Array.from({ length: root.n }, (_, i) => i).filter((id) => !root.dir[id]);
  assert.ok(folder.length > 6000);
  const byCollator = (down) => (a, b) => {
    if (root.dir[a] !== root.dir[b]) return root.dir[a] ? -1 : 1;
    return down ? nameCollator.compare(root.name[b], root.name[a]) : nameCollator.compare(root.name[a], root.name[b]);
  };
  for (const asc of [true, false]) {
    const ranked = ui.sortItems(root, folder, 'name', asc);
    // Node ids, not names: equal names must keep the tree's order in both directions.
    assert.deepEqual(Array.from(ranked), Array.from(folder).sort(byCollator(!asc)));
  }
  assert.ok(root.names.rank, 'the whole tree was ranked');
  // Once ranked, small lists use the ranks too, with the same result.
  const few = folder.subarray(0, 50);
  assert.deepEqual(Array.from(ui.sortItems(root, few, 'name', false)), Array.from(few).sort(byCollator(true)));
});

test('names ranked in slices, with sorts in between, rank as at once', () => {
  const list = randomNames(60000, 5).map((n, i) => entry(`d${i % 5}/${n}`));
  const whole = ui.buildTree(list);
  const sliced = ui.buildTree(list);
  let slices = 0;
  while (!ui.rankNamesFor(sliced, 0)) {
    slices++;
    if (slices === 3) ui.sortItems(sliced, sliced.kids(1).subarray(0, 40), 'name', true); // a small folder meanwhile
  }
  assert.ok(slices > 3, `${slices} slices`);
  assert.deepEqual(Array.from(sliced.names.rank), Array.from(ui.nameRanks(whole)));
  // A ranking begun in slices is finished when a sort needs it.
  const begun = ui.buildTree(list);
  ui.rankNamesFor(begun, 0);
  assert.equal(begun.names.rank, null);
  assert.deepEqual(Array.from(ui.nameRanks(begun)), Array.from(whole.names.rank));
});

test('ranks place items stably, over several passes and in both directions', () => {
  const ids = Int32Array.from({ length: 9000 }, (_, i) => i);
  const keys = Int32Array.from(ids, (i) => ((i * 7919) % 3001) * 1500); // keys above 2^11 and 2^22, each nine times
  const placed = Array.from(ui.sortByRank(ids, keys));
  const expected = Array.from(ids).sort((a, b) => keys[a] - keys[b] || a - b);
  assert.deepEqual(placed, expected);
  // Sizes sort by value, ties in tree order both ways, folders on top.
  const list = [];
  for (let i = 0; i < 6000; i++) list.push(entry(`f${i}`, [5, 2 ** 40, 0, 7.5e12, 5][i % 5]));
  list.push(entry('dir1/x', 1), entry('dir2/y', 9));
  const root = ui.buildTree(list);
  for (const asc of [true, false]) {
    const got = Array.from(ui.sortItems(root, root.kids(0), 'size', asc));
    const want = Array.from(root.kids(0)).sort((a, b) => {
      if (root.dir[a] !== root.dir[b]) return root.dir[a] ? -1 : 1;
      return asc ? root.size[a] - root.size[b] : root.size[b] - root.size[a];
    });
    assert.deepEqual(got, want);
  }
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
