// The page's bridge to the program. Loaded before the page's own scripts,
// it defines:
//   invoke(name, args | bytes[, {keepalive}])
//                               a promise of the command's answer: the
//                               parsed JSON, or an ArrayBuffer for raw
//                               answers; rejected with the failure sentence
//   convertFileSrc(path)        the address of a local file the program
//                               admitted for playback
//   vadeMediaPrefix             the media proxy's prefix: + "http/" or
//                               "https/" + the rest of the address
//   vadeNoKey                   the sentence to show when the page has
//                               no key; empty when it has one
//   "vade-bridge" event         on window, when the program stops
//                               answering, answers again, or refuses the
//                               key: detail {state: "gone" | "ok" |
//                               "refused", sentence} (empty when "ok")
//   vadeIceServers              the ICE servers a test gave the program
//                               for calls (an array), else null
// The key is not in this file. A browser brings it in the address
// fragment "#k=<key>" and the page keeps it in the session storage of this
// origin, so a reload in the same tab keeps working. The studio window
// hands it over in window.__vadeKey before every document runs, and there
// it is never stored: the window's session storage is written into its
// profile. A new "#k=" in the address of an open tab (the address printed
// by a new start) loads the page afresh with that key.
(() => {
  'use strict';

  const STORE = 'vorell.bridge.key';
  const NO_KEY = "Open the address VORELL Vade printed when it started (it holds this page's key).";
  const GONE = 'VORELL Vade has stopped. Start it again and open the address it prints.';
  // Calls failing to connect for this long mean the program has ended; a
  // single failed call may only be a moment's hiccup.
  const GONE_AFTER_MS = 3000;
  const KEY_IN_HASH = /^#(?:.*&)?k=([^&]*)/;

  const stored = () => {
    try {
      return sessionStorage.getItem(STORE) || '';
    } catch (e) {
      return '';
    }
  };

  let key = '';
  const found = KEY_IN_HASH.exec(location.hash);
  if (found) {
    try {
      key = decodeURIComponent(found[1]);
    } catch (e) {
      key = '';
    }
    // A new start's key replaces the one the tab kept.
    try {
      if (key) sessionStorage.setItem(STORE, key);
    } catch (e) {
      // Without storage the page still works until a reload.
    }
    // Out of the address bar, so it is neither seen nor bookmarked.
    try {
      history.replaceState(history.state, '', location.pathname + location.search);
    } catch (e) {
      // Leaving the address as it is does not stop the page.
    }
  }
  // The studio window's key, handed over anew for every document.
  if (!key && typeof window.__vadeKey === 'string') key = window.__vadeKey;
  try {
    delete window.__vadeKey;
  } catch (e) {
    window.__vadeKey = undefined;
  }
  if (!key) key = stored();

  const isBytes = (v) =>
    ArrayBuffer.isView(v) || Object.prototype.toString.call(v) === '[object ArrayBuffer]';

  const asBytes = (v) =>
    ArrayBuffer.isView(v) ? new Uint8Array(v.buffer, v.byteOffset, v.byteLength) : new Uint8Array(v);

  // Percent-encoded: the key may hold '%', which the server's HTTP layer
  // reads as an escape.
  const keyHeader = () => encodeURIComponent(key);

  // What the page is told about the program: "ok", "gone" or "refused".
  let state = 'ok';
  // When calls began to fail to connect (performance.now()), 0 while they connect.
  let failingSince = 0;
  const tell = (next, sentence) => {
    if (next === state) return;
    state = next;
    window.dispatchEvent(new CustomEvent('vade-bridge', { detail: { state, sentence } }));
  };

  function unreachable() {
    const now = performance.now();
    if (!failingSince) failingSince = now;
    else if (now - failingSince >= GONE_AFTER_MS && state === 'ok') tell('gone', GONE);
  }

  // The program refused the key: it was started again since this page
  // got it. Nothing more is sent with it, and the tab forgets it.
  function refusedKey() {
    try {
      if (stored() === key) sessionStorage.removeItem(STORE);
    } catch (e) {
      // Nothing kept, nothing to forget.
    }
    key = '';
    window.vadeNoKey = NO_KEY;
    tell('refused', NO_KEY);
  }

  // keepalive: the request outlives the page (a goodbye sent as it closes).
  async function invoke(name, args, opts) {
    // Without a key every command would be refused; say what to do instead.
    if (!key) throw NO_KEY;
    const headers = { 'X-Vade-Key': keyHeader() };
    let body;
    if (args != null && isBytes(args)) {
      headers['Content-Type'] = 'application/octet-stream';
      body = asBytes(args);
    } else {
      headers['Content-Type'] = 'application/json';
      body = args === undefined ? '{}' : JSON.stringify(args);
    }
    let res;
    try {
      res = await fetch('/ipc/' + encodeURIComponent(String(name)), {
        method: 'POST',
        headers,
        body,
        cache: 'no-store',
        credentials: 'same-origin',
        keepalive: !!(opts && opts.keepalive),
      });
    } catch (e) {
      unreachable();
      throw 'The program cannot be reached (' + (e && e.message ? e.message : String(e)) + ').';
    }
    failingSince = 0;
    // Only the bridge answers 403, and only to a key it does not hold.
    if (res.status === 403) {
      if (key) refusedKey();
      throw NO_KEY;
    }
    if (state === 'gone') tell('ok', '');
    if (!res.ok) throw await res.text();
    const type = (res.headers.get('Content-Type') || '').toLowerCase();
    if (type.startsWith('application/octet-stream')) return res.arrayBuffer();
    const text = await res.text();
    return text === '' ? null : JSON.parse(text);
  }

  // The media routes carry a token of their own, which no served file
  // holds; it is asked for once, with the key, when first needed.
  let prefixes = null;
  function mediaPrefixes() {
    if (prefixes) return prefixes;
    try {
      const xhr = new XMLHttpRequest();
      xhr.open('POST', '/bridge/prefixes', false);
      xhr.setRequestHeader('X-Vade-Key', keyHeader());
      xhr.send();
      if (xhr.status === 200) {
        const p = JSON.parse(xhr.responseText);
        if (typeof p.asset === 'string' && typeof p.vrelay === 'string') prefixes = p;
      }
    } catch (e) {
      // Answered below; the next use asks again.
    }
    // Addresses the program refuses, so a player fails cleanly.
    return prefixes || { asset: '/m/-/asset/', vrelay: '/m/-/vrelay/' };
  }

  function convertFileSrc(path) {
    return mediaPrefixes().asset + encodeURIComponent(String(path));
  }

  // The new address of a restarted program differs from the open tab's
  // only after "#", which loads nothing by itself.
  window.addEventListener('hashchange', () => {
    if (KEY_IN_HASH.test(location.hash)) location.reload();
  });

  window.invoke = invoke;
  window.vadeNoKey = key ? '' : NO_KEY;
  window.convertFileSrc = convertFileSrc;
  Object.defineProperty(window, 'vadeMediaPrefix', {
    get: () => mediaPrefixes().vrelay,
    configurable: true,
    enumerable: true,
  });
  Object.defineProperty(window, 'vadeIceServers', {
    get: () => (Array.isArray(mediaPrefixes().ice) ? mediaPrefixes().ice : null),
    configurable: true,
    enumerable: true,
  });
})();
