'use strict';
// Sort orders of the archive view: names by the locale's collation with
// numbers compared by value, ignoring case and accents; sizes; kind names.
//
// Comparing two names through Intl.Collator costs about a microsecond, too
// slow for folders of 100,000 entries and more. Names made only of printable
// ASCII get a key instead: each character becomes its place in the
// collator's own order of the single characters, and each run of digits
// becomes the digit group's place, its count of significant digits and the
// digits, packed seven 7-bit units to a number. Comparing such keys gives
// the collator's answer; other names go to the collator itself. The page
// checks the keys against the collator at start and uses them only when
// they agree on every probe.

const nameCollator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

const KEY_UNITS = 7;
const KEY_BASE = 128;
const MAX_DIGITS = 120;

// Place of each printable ASCII character in the collator's order (equal
// characters share a place; all digits share the place of the digit
// group), or null when the collator's order of the characters is not
// the plain one these keys assume.
function charRanks(collator) {
  const chars = [];
  for (let c = 0x20; c < 0x7f; c++) chars.push(String.fromCharCode(c));
  chars.sort(collator.compare);
  const rank = new Int32Array(128).fill(0);
  let r = 1;
  let prev = null;
  let digitsSeen = 0;
  for (const ch of chars) {
    const digit = ch >= '0' && ch <= '9';
    if (digitsSeen > 0 && digitsSeen < 10 && !digit) return null; // something sorts among the digits
    if (prev !== null && collator.compare(prev, ch) !== 0 && !(digit && digitsSeen > 0)) r++;
    if (digit) digitsSeen++;
    rank[ch.charCodeAt(0)] = r;
    prev = ch;
  }
  return r < KEY_BASE ? rank : null;
}

function makeNameKey(rank) {
  const zero = rank[48];
  return (name) => {
    const words = [];
    let word = 0;
    let count = 0;
    const put = (u) => {
      word = word * KEY_BASE + u;
      if (++count === KEY_UNITS) {
        words.push(word);
        word = 0;
        count = 0;
      }
    };
    const n = name.length;
    for (let i = 0; i < n;) {
      const c = name.charCodeAt(i);
      if (c >= 48 && c <= 57) {
        let j = i;
        while (j < n && name.charCodeAt(j) === 48) j++;
        let k = j;
        while (k < n) {
          const d = name.charCodeAt(k);
          if (d < 48 || d > 57) break;
          k++;
        }
        if (k - j > MAX_DIGITS) return null;
        put(zero);
        put(k - j + 1);
        for (let d = j; d < k; d++) put(name.charCodeAt(d) - 47);
        i = k;
        continue;
      }
      if (c < 0x20 || c > 0x7e) return null;
      put(rank[c]);
      i++;
    }
    if (count) {
      while (count < KEY_UNITS) {
        word *= KEY_BASE;
        count++;
      }
      words.push(word);
    }
    return words;
  };
}

function compareKeys(a, b) {
  const n = a.length < b.length ? a.length : b.length;
  for (let i = 0; i < n; i++) if (a[i] !== b[i]) return a[i] - b[i];
  return a.length - b.length;
}

// Names on which a wrong key would show: digits, leading zeros, case,
// punctuation, and letter pairs that some languages sort as one letter.
const KEY_PROBES = [
  'a', 'A', 'b', 'Z', 'z', '0', '00', '007', '7', '10', '9', 'a1', 'a01', 'a10', 'a2', 'a-b', 'a_b', 'a b', 'ab',
  'a.b', 'a~b', 'a!', 'a#', 'a9z', 'a10a', 'file2.txt', 'file10.txt', 'File1.TXT', '_x', '-x', '.x', 'x.', 'x',
  'ch', 'ci', 'cz', 'h', 'i', 'cs', 'dz', 'dzs', 'll', 'lz', 'ly', 'aa', 'ae', 'y', 'ij', 'oe', 'ng', 'nz', 'th',
  'tz', 'v', 'w', 'ss', 'st', 'dd', 'de', 'rh', 'ph', 'ff', 'q', '@', '[', '`', '{', '|', '$', '%', '^', '+', '=',
];

function keysAgree(key, collator) {
  for (const a of KEY_PROBES) {
    for (const b of KEY_PROBES) {
      const ka = key(a);
      const kb = key(b);
      if (!ka || !kb || Math.sign(compareKeys(ka, kb)) !== Math.sign(collator.compare(a, b))) return false;
    }
  }
  return true;
}

const nameKeyOf = (() => {
  const rank = charRanks(nameCollator);
  if (!rank) return () => null;
  const key = makeNameKey(rank);
  return keysAgree(key, nameCollator) ? key : () => null;
})();

// The key of a node's name, made once per node (null: compare with the collator).
function keyOfNode(n) {
  if (n.key === undefined) n.key = nameKeyOf(n.name);
  return n.key;
}

function compareNames(a, b) {
  const ka = keyOfNode(a);
  const kb = keyOfNode(b);
  if (ka && kb) return compareKeys(ka, kb);
  return nameCollator.compare(a.name, b.name);
}

// Above this many items a name sort ranks every node of the tree once and
// compares ranks from then on.
const RANK_ALL_ABOVE = 5000;

// Gives every node below `root` its place in the name order (equal names
// share a place), once per tree.
function rankAllNames(root) {
  if (root.rankedNames) return;
  const all = [];
  const walk = (n) => {
    for (const k of n.kids.values()) {
      all.push(k);
      if (k.kids) walk(k);
    }
  };
  walk(root);
  all.sort(compareNames);
  let r = 0;
  for (let i = 0; i < all.length; i++) {
    if (i > 0 && compareNames(all[i - 1], all[i]) !== 0) r++;
    all[i].nameRank = r;
  }
  root.rankedNames = true;
}

// Places of the kinds' display names in the locale's collation, and of
// each extension's kind (a name without extension may still be text).
let typeRanks = null;
const typeRankByExt = new Map();

function typeRankOf(n) {
  if (n.typeRank !== undefined) return n.typeRank;
  if (!typeRanks) {
    const names = Object.values(TYPE_NAME).sort(nameCollator.compare);
    typeRanks = new Map(names.map((t, i) => [t, i]));
  }
  const ext = n.dir ? '' : extOf(n.name);
  let rank = ext ? typeRankByExt.get(ext) : undefined;
  if (rank === undefined) {
    rank = typeRanks.get(TYPE_NAME[kindOf(n.name, n.dir)]);
    if (ext) typeRankByExt.set(ext, rank);
  }
  n.typeRank = rank;
  return rank;
}

// Sorts items: folders first in both directions, then by the key;
// descending reverses only the key's comparison, and equal keys keep their
// order (the sort is stable). Answers a new array.
function sortItems(items, key, asc, root) {
  let cmp;
  if (key === 'size') cmp = asc ? (a, b) => a.size - b.size : (a, b) => b.size - a.size;
  else if (key === 'packed') cmp = asc ? (a, b) => a.packed - b.packed : (a, b) => b.packed - a.packed;
  else if (key === 'type') cmp = asc ? (a, b) => typeRankOf(a) - typeRankOf(b) : (a, b) => typeRankOf(b) - typeRankOf(a);
  else if (root && items.length > RANK_ALL_ABOVE) {
    rankAllNames(root);
    cmp = asc ? (a, b) => a.nameRank - b.nameRank : (a, b) => b.nameRank - a.nameRank;
  } else cmp = asc ? compareNames : (a, b) => compareNames(b, a);
  const folders = [];
  const files = [];
  for (const n of items) (n.dir ? folders : files).push(n);
  return folders.sort(cmp).concat(files.sort(cmp));
}
