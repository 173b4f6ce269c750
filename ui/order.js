'use strict';
// Sort orders of the archive view: names by the locale's collation with
// numbers compared by value, ignoring case and accents; sizes; kind names.
//
// Comparing two names through Intl.Collator costs about a microsecond, and
// any sort through a comparison function is slow for folders of 100,000
// entries and more. So every order is turned into whole-number ranks first
// and the items are then placed by their ranks (a stable radix sort).
//
// Names made only of printable ASCII get a key: each character becomes its
// place in the collator's own order of the single characters, and each run
// of digits becomes the digit group's place, its count of significant digits
// and the digits, one 7-bit unit each. Comparing keys unit by unit gives the
// collator's answer; other names go to the collator itself. The page checks
// the keys against the collator at start and uses them only when they agree
// on every probe.

const nameCollator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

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

// Writes the key of a name into buf from pos (room for three units per
// character is needed); answers the end, or -1 when the name has no key.
function makeKeyWriter(rank) {
  const zero = rank[48];
  return (name, buf, pos) => {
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
        if (k - j > MAX_DIGITS) return -1;
        buf[pos++] = zero;
        buf[pos++] = k - j + 1;
        for (let d = j; d < k; d++) buf[pos++] = name.charCodeAt(d) - 47;
        i = k;
        continue;
      }
      if (c < 0x20 || c > 0x7e) return -1;
      buf[pos++] = rank[c];
      i++;
    }
    return pos;
  };
}

// Units compare one by one; a key that is the start of another comes first.
function compareUnits(a, aFrom, aLen, b, bFrom, bLen) {
  const n = aLen < bLen ? aLen : bLen;
  for (let i = 0; i < n; i++) {
    const d = a[aFrom + i] - b[bFrom + i];
    if (d !== 0) return d;
  }
  return aLen - bLen;
}

// Names on which a wrong key would show: digits, leading zeros, case,
// punctuation, and letter pairs that some languages sort as one letter.
const KEY_PROBES = [
  'a', 'A', 'b', 'Z', 'z', '0', '00', '007', '7', '10', '9', 'a1', 'a01', 'a10', 'a2', 'a-b', 'a_b', 'a b', 'ab',
  'a.b', 'a~b', 'a!', 'a#', 'a9z', 'a10a', 'file2.txt', 'file10.txt', 'File1.TXT', '_x', '-x', '.x', 'x.', 'x',
  'ch', 'ci', 'cz', 'h', 'i', 'cs', 'dz', 'dzs', 'll', 'lz', 'ly', 'aa', 'ae', 'y', 'ij', 'oe', 'ng', 'nz', 'th',
  'tz', 'v', 'w', 'ss', 'st', 'dd', 'de', 'rh', 'ph', 'ff', 'q', '@', '[', '`', '{', '|', '$', '%', '^', '+', '=',
];

function keysAgree(write, collator) {
  const key = (name) => {
    const buf = new Uint8Array(name.length * 3);
    const end = write(name, buf, 0);
    return end < 0 ? null : buf.subarray(0, end);
  };
  for (const a of KEY_PROBES) {
    for (const b of KEY_PROBES) {
      const ka = key(a);
      const kb = key(b);
      if (!ka || !kb) return false;
      if (Math.sign(compareUnits(ka, 0, ka.length, kb, 0, kb.length)) !== Math.sign(collator.compare(a, b))) return false;
    }
  }
  return true;
}

// The key writer, or one that gives no keys when the collator's order is
// not the one the keys assume.
const writeNameKey = (() => {
  const noKey = () => -1;
  const rank = charRanks(nameCollator);
  if (!rank) return noKey;
  const write = makeKeyWriter(rank);
  return keysAgree(write, nameCollator) ? write : noKey;
})();

// The key of a name as an array of units, or null (compared by the collator).
function nameKeyOf(name) {
  const buf = new Uint8Array(name.length * 3);
  const end = writeNameKey(name, buf, 0);
  return end < 0 ? null : Array.from(buf.subarray(0, end));
}

/* ---------- name keys and ranks of a tree ---------- */

// The keys of a tree's names, made when first needed: where each starts in
// one buffer and its length (-1: no key, -2: not made yet).
class NameKeys {
  constructor(tree) {
    this.tree = tree;
    this.at = new Int32Array(tree.n);
    this.len = new Int32Array(tree.n).fill(-2);
    this.buf = new Uint8Array(Math.max(1024, tree.n * 16));
    this.used = 0;
    this.rank = null; // Int32Array: every node's place in the name order, once made
    this.ranking = null; // the ranking under way, when it runs in slices
  }

  make(id) {
    const name = this.tree.name[id];
    const room = this.used + name.length * 3;
    if (room > this.buf.length) {
      const bigger = new Uint8Array(Math.max(room, this.buf.length * 2));
      bigger.set(this.buf.subarray(0, this.used));
      this.buf = bigger;
    }
    const end = writeNameKey(name, this.buf, this.used);
    if (end < 0) {
      this.len[id] = -1;
    } else {
      this.at[id] = this.used;
      this.len[id] = end - this.used;
      this.used = end;
    }
  }

  compare(a, b) {
    if (this.len[a] === -2) this.make(a);
    if (this.len[b] === -2) this.make(b);
    const la = this.len[a];
    const lb = this.len[b];
    if (la >= 0 && lb >= 0) return compareUnits(this.buf, this.at[a], la, this.buf, this.at[b], lb);
    return nameCollator.compare(this.tree.name[a], this.tree.name[b]);
  }
}

function nameKeys(tree) {
  if (!tree.names) tree.names = new NameKeys(tree);
  return tree.names;
}

// Work between two pauses of the name ranking when it runs in slices.
const RANK_WORK_STEP = 20000;

// Sorts ids that all have keys, by their keys: a radix sort on the units,
// most significant first (a key that has ended sorts before any unit).
// Pauses (yields) now and then.
function* sortByNameKey(keys, ids) {
  const { buf, at, len } = keys;
  const tmp = new Int32Array(ids.length);
  const count = new Int32Array(KEY_BASE + 1);
  const unitAt = (id, depth) => (depth < len[id] ? buf[at[id] + depth] : 0);
  const stack = [0, ids.length, 0];
  let work = 0;
  while (stack.length) {
    if (work > RANK_WORK_STEP) {
      work = 0;
      yield;
    }
    const depth = stack.pop();
    const hi = stack.pop();
    const lo = stack.pop();
    work += hi - lo;
    if (hi - lo <= 24) {
      for (let i = lo + 1; i < hi; i++) {
        const id = ids[i];
        let j = i - 1;
        while (j >= lo && compareUnits(buf, at[ids[j]] + depth, len[ids[j]] - depth, buf, at[id] + depth, len[id] - depth) > 0) {
          ids[j + 1] = ids[j];
          j--;
        }
        ids[j + 1] = id;
      }
      continue;
    }
    count.fill(0);
    for (let i = lo; i < hi; i++) count[unitAt(ids[i], depth) + 1]++;
    // All alike at this depth (a shared start such as "photo_"): nothing to move.
    const alike = count[unitAt(ids[lo], depth) + 1] === hi - lo;
    if (alike) {
      if (unitAt(ids[lo], depth) !== 0) stack.push(lo, hi, depth + 1);
      continue;
    }
    for (let u = 1; u <= KEY_BASE; u++) count[u] += count[u - 1];
    for (let i = lo; i < hi; i++) {
      const id = ids[i];
      tmp[lo + count[unitAt(id, depth)]++] = id;
    }
    ids.set(tmp.subarray(lo, hi), lo);
    // Bucket u now ends at count[u]; bucket 0 holds keys that have ended, all equal.
    for (let u = 1; u < KEY_BASE; u++) {
      const from = lo + count[u - 1];
      const to = lo + count[u];
      if (to - from > 1) stack.push(from, to, depth + 1);
    }
  }
}

// Gives every node its place in the name order (equal names share a place)
// into keys.rank, pausing (yielding) now and then.
function* rankNames(tree, keys) {
  let keyedCount = 0;
  for (let id = 1; id < tree.n; id++) {
    if (keys.len[id] === -2) keys.make(id);
    if (keys.len[id] >= 0) keyedCount++;
    if (id % RANK_WORK_STEP === 0) yield;
  }
  const { buf, at, len } = keys;
  const sorted = new Int32Array(keyedCount);
  const other = [];
  for (let id = 1, k = 0; id < tree.n; id++) {
    if (len[id] >= 0) sorted[k++] = id;
    else other.push(id);
  }
  yield* sortByNameKey(keys, sorted);
  // Names without keys go by the collator, each into its place among the others.
  other.sort((a, b) => nameCollator.compare(tree.name[a], tree.name[b]));
  let all = sorted;
  if (other.length) {
    all = new Int32Array(sorted.length + other.length);
    let k = 0;
    let from = 0;
    for (const id of other) {
      let lo = from;
      let hi = sorted.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (nameCollator.compare(tree.name[sorted[mid]], tree.name[id]) <= 0) lo = mid + 1;
        else hi = mid;
      }
      while (from < lo) all[k++] = sorted[from++];
      all[k++] = id;
    }
    while (from < sorted.length) all[k++] = sorted[from++];
  }
  yield;
  const rank = new Int32Array(tree.n);
  let r = 0;
  for (let i = 1; i < all.length; i++) {
    const a = all[i - 1];
    const b = all[i];
    const same = len[a] >= 0 && len[b] >= 0
      ? compareUnits(buf, at[a], len[a], buf, at[b], len[b]) === 0
      : nameCollator.compare(tree.name[a], tree.name[b]) === 0;
    if (!same) r++;
    rank[b] = r;
  }
  keys.rank = rank;
}

// Every node's place in the name order, made once per tree (going on from
// where a ranking in slices stopped).
function nameRanks(tree) {
  const keys = nameKeys(tree);
  if (!keys.rank) {
    if (!keys.ranking) keys.ranking = rankNames(tree, keys);
    while (!keys.ranking.next().done);
  }
  return keys.rank;
}

// Ranks names for about `ms` milliseconds; answers whether the ranks are made.
function rankNamesFor(tree, ms) {
  const keys = nameKeys(tree);
  if (!keys.rank) {
    if (!keys.ranking) keys.ranking = rankNames(tree, keys);
    const end = performance.now() + ms;
    do {
      if (keys.ranking.next().done) break;
    } while (performance.now() < end);
  }
  return !!keys.rank;
}

/* ---------- kinds ---------- */

// Places of the kinds' display names in the locale's collation.
let typePlaces = null;
// Place of the kind of each short extension, by the extension packed into a number.
const typePlaceByExt = new Map();

const NO_TYPE = 255;

// An extension of up to eight letters and digits, case folded, as a number;
// 0 when the name has no such extension (its kind is then found the long way).
function extCode(name) {
  const dot = name.lastIndexOf('.');
  const n = name.length;
  if (dot < 0 || n - dot - 1 < 1 || n - dot - 1 > 8) return 0;
  let code = 0;
  for (let i = dot + 1; i < n; i++) {
    const c = name.charCodeAt(i);
    let v;
    if (c >= 48 && c <= 57) v = c - 47;
    else if (c >= 65 && c <= 90) v = c - 54;
    else if (c >= 97 && c <= 122) v = c - 86;
    else return 0;
    code = code * 64 + v;
  }
  return code;
}

function typePlaceOf(tree, id) {
  if (!tree.typePlace) tree.typePlace = new Uint8Array(tree.n).fill(NO_TYPE);
  let place = tree.typePlace[id];
  if (place !== NO_TYPE) return place;
  if (!typePlaces) {
    const names = Object.values(TYPE_NAME).sort(nameCollator.compare);
    typePlaces = new Map(names.map((t, i) => [t, i]));
  }
  const dir = tree.dir[id] === 1;
  const code = dir ? 0 : extCode(tree.name[id]);
  place = code ? typePlaceByExt.get(code) : undefined;
  if (place === undefined) {
    place = typePlaces.get(TYPE_NAME[kindOf(tree.name[id], dir)]);
    if (code) typePlaceByExt.set(code, place);
  }
  tree.typePlace[id] = place;
  return place;
}

/* ---------- sorting ---------- */

// Working arrays of the sorts, kept from one sort to the next: a large
// folder is sorted without making megabytes of garbage each time.
const scratch = { ints: [], numbers: [] };

function scratchArray(list, Type, slot, m) {
  let a = list[slot];
  if (!a || a.length < m) {
    a = new Type(Math.max(m, 1024));
    list[slot] = a;
  }
  return a.subarray(0, m);
}

const scratchInts = (slot, m) => scratchArray(scratch.ints, Int32Array, slot, m);
const scratchNumbers = (slot, m) => scratchArray(scratch.numbers, Float64Array, slot, m);

// Places ids by whole-number keys (at most 2^31 - 1), stably: equal keys
// keep their order. A radix sort of 11 bits a pass.
function sortByRank(ids, keys) {
  const m = ids.length;
  let max = 0;
  for (let i = 0; i < m; i++) if (keys[i] > max) max = keys[i];
  let pos = scratchInts(1, m);
  for (let i = 0; i < m; i++) pos[i] = i;
  let tmp = scratchInts(2, m);
  const count = new Int32Array(2049);
  for (let shift = 0; shift === 0 || max >>> shift > 0; shift += 11) {
    count.fill(0);
    for (let i = 0; i < m; i++) count[((keys[pos[i]] >>> shift) & 2047) + 1]++;
    for (let d = 1; d <= 2048; d++) count[d] += count[d - 1];
    for (let i = 0; i < m; i++) {
      const p = pos[i];
      tmp[count[(keys[p] >>> shift) & 2047]++] = p;
    }
    const swap = pos;
    pos = tmp;
    tmp = swap;
  }
  const out = new Int32Array(m);
  for (let i = 0; i < m; i++) out[i] = ids[pos[i]];
  return out;
}

// Ranks of numbers (equal numbers share a rank), into `ranks`.
function numberRanks(values, ranks) {
  const distinct = scratchNumbers(1, values.length);
  distinct.set(values);
  distinct.sort();
  let u = 0;
  for (let i = 0; i < distinct.length; i++) if (i === 0 || distinct[i] !== distinct[u - 1]) distinct[u++] = distinct[i];
  for (let i = 0; i < values.length; i++) {
    const v = values[i];
    let lo = 0;
    let hi = u - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (distinct[mid] < v) lo = mid + 1;
      else hi = mid;
    }
    ranks[i] = lo;
  }
  return ranks;
}

// Above this many items a name sort ranks every node of the tree once and
// uses those ranks from then on; smaller lists are compared directly.
const RANK_ALL_ABOVE = 5000;

// The items' ranks by the key, ascending (ties share a rank).
function keyRanks(tree, ids, key) {
  const m = ids.length;
  if (key === 'size' || key === 'packed') {
    const src = key === 'size' ? tree.size : tree.packed;
    const values = scratchNumbers(0, m);
    for (let i = 0; i < m; i++) values[i] = src[ids[i]];
    return numberRanks(values, scratchInts(0, m));
  }
  const ranks = scratchInts(0, m);
  if (key === 'type') {
    for (let i = 0; i < m; i++) ranks[i] = typePlaceOf(tree, ids[i]);
    return ranks;
  }
  if (m > RANK_ALL_ABOVE || (tree.names && tree.names.rank)) {
    const all = nameRanks(tree);
    for (let i = 0; i < m; i++) ranks[i] = all[ids[i]];
    return ranks;
  }
  const keys = nameKeys(tree);
  const byName = Array.from(ids.keys()).sort((a, b) => keys.compare(ids[a], ids[b]));
  let r = 0;
  for (let i = 0; i < m; i++) {
    if (i > 0 && keys.compare(ids[byName[i - 1]], ids[byName[i]]) !== 0) r++;
    ranks[byName[i]] = r;
  }
  return ranks;
}

// Sorts the nodes `ids` of a tree: folders first in both directions, then
// by the key; descending reverses only the key's comparison, and equal keys
// keep their order. Answers a new Int32Array.
function sortItems(tree, ids, key, asc) {
  const m = ids.length;
  const ranks = keyRanks(tree, ids, key);
  let max = 0;
  for (let i = 0; i < m; i++) if (ranks[i] > max) max = ranks[i];
  for (let i = 0; i < m; i++) {
    const r = asc ? ranks[i] : max - ranks[i];
    ranks[i] = tree.dir[ids[i]] ? r : r + max + 1;
  }
  return sortByRank(ids, ranks);
}
