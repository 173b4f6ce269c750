'use strict';
// The folder tree of an open archive, built once from the listing.
//
// Archives of a few hundred thousand entries must open in a fraction of a
// second, so the tree is not an object per node: node i lives at index i of
// parallel arrays (the root is 0), and the children of a folder are a range
// of one index array, in the order they were first met. Every node is made
// after its parent, so a walk from the last index to the first meets all
// of a node's descendants before the node itself.

class ArchiveTree {
  constructor(capacity) {
    this.n = 1;
    this.name = [''];
    this.parent = new Int32Array(capacity);
    this.dir = new Uint8Array(capacity);
    this.enc = new Uint8Array(capacity);
    this.size = new Float64Array(capacity);
    this.packed = new Float64Array(capacity);
    this.count = new Int32Array(capacity);
    this.kidCount = new Int32Array(capacity);
    this.hash = new Int32Array(capacity);
    this.dir[0] = 1;
    this.parent[0] = -1;
    // Open addressing from (parent, name) to node + 1; 0 is an empty slot.
    this.slots = new Int32Array(tableSizeFor(capacity));
    this.kidStart = null;
    this.kidList = null;
    this.paths = [''];
    this.order = null; // lazily: the nodes depth first, for the search
    this.names = null; // lazily: the sort keys of the names (order.js)
  }

  grow() {
    const cap = this.parent.length * 2;
    for (const f of ['parent', 'dir', 'enc', 'size', 'packed', 'count', 'kidCount', 'hash']) {
      const a = new this[f].constructor(cap);
      a.set(this[f]);
      this[f] = a;
    }
    const slots = new Int32Array(tableSizeFor(cap));
    const mask = slots.length - 1;
    for (let id = 1; id < this.n; id++) {
      let s = this.hash[id] & mask;
      while (slots[s] !== 0) s = (s + 1) & mask;
      slots[s] = id + 1;
    }
    this.slots = slots;
  }

  // The child of `parent` named s.slice(from, to), or -1.
  find(parent, s, from, to, h) {
    const mask = this.slots.length - 1;
    const len = to - from;
    for (let slot = h & mask; ; slot = (slot + 1) & mask) {
      const v = this.slots[slot];
      if (v === 0) return -1;
      const id = v - 1;
      if (this.hash[id] === h && this.parent[id] === parent) {
        const nm = this.name[id];
        if (nm.length === len && s.startsWith(nm, from)) return id;
      }
    }
  }

  add(parent, name, h, dir) {
    if (this.n === this.parent.length) this.grow();
    const id = this.n++;
    this.name.push(name);
    this.paths.push(undefined);
    this.parent[id] = parent;
    this.dir[id] = dir ? 1 : 0;
    this.hash[id] = h;
    this.kidCount[parent]++;
    const mask = this.slots.length - 1;
    let s = h & mask;
    while (this.slots[s] !== 0) s = (s + 1) & mask;
    this.slots[s] = id + 1;
    return id;
  }

  // The child of a node by name, or -1.
  child(parent, name) {
    return this.find(parent, name, 0, name.length, pieceHash(parent, name, 0, name.length));
  }

  // The children of a node, in the order they were first met.
  kids(id) {
    return this.kidList.subarray(this.kidStart[id], this.kidStart[id + 1]);
  }

  path(id) {
    let p = this.paths[id];
    if (p === undefined) {
      const up = this.parent[id];
      p = up === 0 ? this.name[id] : `${this.path(up)}/${this.name[id]}`;
      this.paths[id] = p;
    }
    return p;
  }

  // A node as a plain object, for the preview and the flows.
  node(id) {
    return {
      id,
      name: this.name[id],
      path: this.path(id),
      dir: this.dir[id] === 1,
      size: this.size[id],
      packed: this.packed[id],
      encrypted: this.enc[id] === 1,
      count: this.count[id],
    };
  }
}

function tableSizeFor(capacity) {
  let size = 16;
  while (size < capacity * 2) size *= 2;
  return size;
}

function pieceHash(parent, s, from, to) {
  let h = Math.imul(parent + 1, 0x9e3779b1) ^ 0x811c9dc5;
  for (let i = from; i < to; i++) h = Math.imul(h ^ s.charCodeAt(i), 0x01000193);
  return h & 0x7fffffff;
}

// The tree of a listing's entries, in listing order: every path is split
// at "/" (empty pieces dropped), missing folders are made on the way, and
// the last piece takes the entry's values. Then every folder's sizes and
// file count become the sums over what is below it.
function buildTree(entries) {
  // Room for the entries and for folders that only their paths name.
  const t = new ArchiveTree(entries.length + (entries.length >> 3) + 64);
  // Entries of one folder usually follow each other: the folder found for
  // the last entry is tried first.
  let lastDir = null;
  let lastParent = 0;
  for (let k = 0; k < entries.length; k++) {
    const e = entries[k];
    const p = String(e.path);
    let end = p.length;
    while (end > 0 && p.charCodeAt(end - 1) === 47) end--;
    if (end === 0) continue;
    let parent = 0;
    let from = 0;
    const slash = p.indexOf('/', lastDir === null ? 0 : lastDir.length);
    if (lastDir !== null && end > lastDir.length && (slash < 0 || slash >= end) && p.startsWith(lastDir)) {
      parent = lastParent;
      from = lastDir.length;
    } else {
      // Walk down to the folder of the last piece.
      for (;;) {
        let j = p.indexOf('/', from);
        if (j < 0 || j >= end) break;
        if (j > from) {
          const h = pieceHash(parent, p, from, j);
          let id = t.find(parent, p, from, j, h);
          if (id < 0) id = t.add(parent, p.slice(from, j), h, true);
          parent = id;
        }
        from = j + 1;
      }
      lastDir = p.slice(0, from);
      lastParent = parent;
    }
    const h = pieceHash(parent, p, from, end);
    let id = t.find(parent, p, from, end, h);
    if (id < 0) id = t.add(parent, p.slice(from, end), h, e.is_dir);
    t.dir[id] = e.is_dir || t.kidCount[id] > 0 ? 1 : 0;
    t.size[id] = e.size;
    t.packed[id] = e.packed;
    t.enc[id] = e.encrypted ? 1 : 0;
    // The node's path is the entry's, unless that held empty pieces.
    if (end === p.length && p.charCodeAt(0) !== 47 && p.indexOf('//') < 0) t.paths[id] = p;
  }
  finishTree(t);
  return t;
}

// Children as ranges of one index array, and the folder sums.
function finishTree(t) {
  const n = t.n;
  const start = new Int32Array(n + 1);
  for (let id = 0; id < n; id++) start[id + 1] = start[id] + t.kidCount[id];
  const fill = start.slice(0, n);
  const list = new Int32Array(Math.max(n - 1, 0));
  for (let id = 1; id < n; id++) list[fill[t.parent[id]]++] = id;
  t.kidStart = start;
  t.kidList = list;
  for (let id = 0; id < n; id++) {
    if (t.dir[id]) {
      t.size[id] = 0;
      t.packed[id] = 0;
      t.count[id] = 0;
    }
  }
  // Only folders take sums: below a file node (a file listed before entries
  // under its name) nothing is counted.
  for (let id = n - 1; id > 0; id--) {
    const up = t.parent[id];
    if (!t.dir[up]) continue;
    t.size[up] += t.size[id];
    t.packed[up] += t.packed[id];
    t.count[up] += t.dir[id] ? t.count[id] : 1;
  }
}

// The node at an in-archive path; the root when a piece is missing.
function nodeIdAt(t, path) {
  let id = 0;
  for (const piece of String(path).split('/')) {
    if (piece === '') continue;
    const next = t.child(id, piece);
    if (next < 0) return 0;
    id = next;
  }
  return id;
}

// The nodes that search walks, depth first in child order, going into every
// folder (not into a file node), with their lower-cased names joined by "/"
// (which no name holds) and where each name starts in that text.
function searchIndex(t) {
  if (t.order) return t.order;
  const seq = new Int32Array(t.n);
  let m = 0;
  const stack = [0];
  while (stack.length) {
    const id = stack.pop();
    if (id !== 0) {
      seq[m++] = id;
      if (!t.dir[id]) continue;
    }
    const a = t.kidStart[id];
    for (let k = t.kidStart[id + 1] - 1; k >= a; k--) stack.push(t.kidList[k]);
  }
  const names = new Array(m);
  for (let i = 0; i < m; i++) names[i] = t.name[seq[i]];
  // Lower-casing the joined text gives the joined lower-cased names ("/" is
  // neither a letter nor ignored next to one), unless some letter changes
  // length; then each name is lower-cased alone.
  const joined = names.join('/');
  let text = joined.toLowerCase();
  let lengthOf = (i) => names[i].length;
  if (text.length !== joined.length) {
    const lower = names.map((nm) => nm.toLowerCase());
    text = lower.join('/');
    lengthOf = (i) => lower[i].length;
  }
  const starts = new Int32Array(m + 1);
  let at = 0;
  for (let i = 0; i < m; i++) {
    starts[i] = at;
    at += lengthOf(i) + 1;
  }
  starts[m] = at;
  t.order = { seq: seq.subarray(0, m), starts, text };
  return t.order;
}

// Every node whose name holds the query (lower case), depth first in child
// order, going into every folder.
function searchTree(t, query) {
  const q = query.toLowerCase();
  if (q.includes('/')) return new Int32Array(0);
  const { seq, starts, text } = searchIndex(t);
  const out = new Int32Array(seq.length);
  let found = 0;
  let k = 0; // the name the search has reached
  for (let from = 0; ;) {
    const hit = text.indexOf(q, from);
    if (hit < 0) break;
    // The name holding the hit: the last start at or before it.
    if (starts[k + 1] <= hit) {
      let lo = k + 1;
      let hi = seq.length - 1;
      while (lo < hi) {
        const mid = (lo + hi + 1) >> 1;
        if (starts[mid] <= hit) lo = mid;
        else hi = mid - 1;
      }
      k = lo;
    }
    out[found++] = seq[k];
    from = starts[k + 1];
    k++;
    if (k >= seq.length) break;
  }
  return out.slice(0, found);
}
