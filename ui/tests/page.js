'use strict';
// Loads the page's scripts, in the order index.html loads them, into one
// script context, as the web view does, with small stand-ins for the
// document, the native interface and local storage. The start-up sequence
// does not run. Answers the context: every top-level function and constant
// of the page can be reached through `page.run(expression)`.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const UI = path.join(__dirname, '..');

class FakeClassList {
  constructor() { this.set = new Set(); }
  add(c) { this.set.add(c); }
  remove(c) { this.set.delete(c); }
  contains(c) { return this.set.has(c); }
  toggle(c, on) {
    const want = on === undefined ? !this.set.has(c) : !!on;
    if (want) this.set.add(c); else this.set.delete(c);
    return want;
  }
}

class FakeElement {
  constructor(id) {
    this.id = id;
    this.classList = new FakeClassList();
    this.style = {};
    this.textContent = '';
    this.innerHTML = '';
    this.value = '';
    this.disabled = false;
    this.type = '';
    this.rows = [];
  }
  addEventListener() {}
  removeEventListener() {}
  focus() {}
  querySelector() { return null; }
  querySelectorAll() { return []; }
  appendChild(child) { return child; }
  remove() {}
}

class MemoryStorage {
  constructor() { this.map = new Map(); }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) { this.map.set(k, String(v)); }
  removeItem(k) { this.map.delete(k); }
}

function scriptsOfPage() {
  const html = fs.readFileSync(path.join(UI, 'index.html'), 'utf8');
  return [...html.matchAll(/<script src="([^"]+)"><\/script>/g)].map((m) => m[1]);
}

function loadPage() {
  const elements = new Map();
  const document = {
    getElementById(id) {
      if (!elements.has(id)) elements.set(id, new FakeElement(id));
      return elements.get(id);
    },
    querySelector: () => null,
    querySelectorAll: () => [],
    addEventListener() {},
    createElement: (tag) => new FakeElement(tag),
  };
  // The native call goes to whatever the test puts in `shell.handler`.
  const shell = {
    handler: async (cmd) => { throw `Command ${cmd} not found`; },
    calls: [],
  };
  const nativeInterface = {
    core: { invoke: (cmd, args) => { shell.calls.push([cmd, args]); return shell.handler(cmd, args); } },
    event: { listen: async () => () => {} },
    window: { getCurrentWindow: () => ({ setTitle: async () => null }) },
    webviewWindow: { getCurrentWebviewWindow: () => ({ onDragDropEvent: async () => () => {} }) },
    dialog: { open: async () => null, save: async () => null },
    opener: { openPath: async () => null, revealItemInDir: async () => null, openUrl: async () => null },
  };
  const context = vm.createContext({
    __SHELL__: nativeInterface,
    document,
    window: { matchMedia: () => ({ matches: false }), innerWidth: 1080 },
    navigator: {},
    localStorage: new MemoryStorage(),
    module: { exports: {} }, // keeps app.js from starting the page
    console, setTimeout, clearTimeout, setInterval, clearInterval, performance, TextDecoder, URL, Blob, Intl,
  });
  for (const name of scriptsOfPage()) {
    const file = path.join(UI, name);
    vm.runInContext(fs.readFileSync(file, 'utf8'), context, { filename: file });
  }
  return {
    context,
    shell,
    element: (id) => document.getElementById(id),
    run: (source) => vm.runInContext(source, context),
  };
}

module.exports = { loadPage };
