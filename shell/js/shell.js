// The page's interface to the native side, injected before the page's own
// scripts run: window.__SHELL__ with the modules core, event, window,
// webviewWindow, dialog and opener.
(() => {
  'use strict';
  if (window.__SHELL__) return;
  const TOKEN = '@SHELL_TOKEN@';
  const LABEL = @SHELL_LABEL@;
  const ORIGIN = '@SHELL_ORIGIN@';
  const DRAG_EVENT = '@SHELL_DRAG_EVENT@';
  const nativeFetch = window.fetch.bind(window);

  // The text of a deflated answer. Each piece is decoded as it comes out of
  // the decompressor, while the next is inflated, and the texts are joined
  // once: faster than a Response made over the decompressed stream, and than
  // gathering the bytes into one array to decode at the end.
  async function inflatedText(res) {
    const reader = res.body.pipeThrough(new DecompressionStream('deflate')).getReader();
    const decoder = new TextDecoder();
    const texts = [];
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      texts.push(decoder.decode(value, { stream: true }));
    }
    texts.push(decoder.decode());
    return texts.join('');
  }

  // Resolves with the JSON answer or an ArrayBuffer; rejects with the error
  // record (an object) or with plain text.
  async function invoke(cmd, args = {}) {
    let res;
    try {
      res = await nativeFetch(ORIGIN + '/__ipc/' + encodeURIComponent(cmd), {
        method: 'POST',
        headers: { 'Content-Type': 'text/plain;charset=UTF-8', 'X-Shell-Token': TOKEN },
        body: JSON.stringify(args === undefined ? {} : args),
      });
    } catch (e) {
      throw String(e && e.message ? e.message : e);
    }
    const kind = res.headers.get('X-Shell-Reply');
    if (kind === 'bytes') return await res.arrayBuffer();
    const text = res.headers.get('X-Shell-Encoding') === 'deflate' ? await inflatedText(res) : await res.text();
    if (kind === 'json') return JSON.parse(text);
    if (kind === 'error-record') throw JSON.parse(text);
    throw text;
  }

  const listeners = new Map();  // event name -> Map(id -> handler)
  let nextId = 1;

  async function listen(event, handler) {
    await invoke('plugin:event|listen', { event });
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => {
      const set = listeners.get(event);
      if (set) set.delete(id);
      invoke('plugin:event|unlisten', { event }).catch(() => {});
    };
  }

  async function once(event, handler) {
    const off = await listen(event, (e) => { off(); handler(e); });
    return off;
  }

  function deliver(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const [id, handler] of [...set]) {
      try {
        handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  const currentWindow = Object.freeze({
    label: LABEL,
    setTitle: (value) => invoke('plugin:window|set_title', { value: String(value) }),
    title: () => invoke('plugin:window|title'),
    innerSize: () => invoke('plugin:window|inner_size'),
  });

  const currentWebview = Object.freeze({
    label: LABEL,
    // handler gets { payload: { type: 'enter'|'over'|'drop'|'leave', paths?, position? } }
    onDragDropEvent: (handler) => listen(DRAG_EVENT, (e) => handler({ event: 'drag-drop', payload: e.payload })),
  });

  const api = {
    core: Object.freeze({ invoke }),
    event: Object.freeze({
      listen,
      once,
      emit: (event, payload) => invoke('plugin:event|emit', { event, payload }),
    }),
    window: Object.freeze({ getCurrentWindow: () => currentWindow }),
    webviewWindow: Object.freeze({ getCurrentWebviewWindow: () => currentWebview }),
    dialog: Object.freeze({
      // options: { title, multiple, directory, filters: [{ name, extensions }], defaultPath }
      open: (options = {}) => invoke('plugin:dialog|open', { options }),
      save: (options = {}) => invoke('plugin:dialog|save', { options }),
      message: (message, options = {}) =>
        invoke('plugin:dialog|message', { message: String(message), ...(typeof options === 'string' ? { title: options } : options) }),
    }),
    opener: Object.freeze({
      openPath: (path) => invoke('plugin:opener|open_path', { path }),
      openUrl: (url) => invoke('plugin:opener|open_url', { url }),
      revealItemInDir: (path) => invoke('plugin:opener|reveal_item_in_dir', { path }),
    }),
  };
  Object.defineProperty(api, '__deliver', { value: deliver });
  Object.defineProperty(window, '__SHELL__', { value: Object.freeze(api), writable: false, configurable: false });
})();
