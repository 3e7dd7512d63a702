// The key header made from a printed address for callers outside the page
// is byte for byte the one the page's own bridge script sends, whatever the
// key's characters: the script runs here with a fetch that notes headers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import { keyHeaderFrom } from '../key_header.mjs';

const BRIDGE = readFileSync(new URL('../../../src/shell/bridge.js', import.meta.url), 'utf8');

// The address as the program prints it: RFC 3986's unreserved characters
// as they are, every other byte as %XX.
const printed = (key) => 'http://127.0.0.1:47650/#k='
  + [...Buffer.from(key)].map((b) => (/[A-Za-z0-9._~-]/.test(String.fromCharCode(b))
    ? String.fromCharCode(b) : '%' + b.toString(16).toUpperCase().padStart(2, '0'))).join('');

// The X-Vade-Key header of the bridge script's first call, in a page
// opened at `address`.
async function headerThePageSends(address) {
  const url = new URL(address);
  const store = new Map();
  const headers = [];
  const page = {
    location: { hash: url.hash, pathname: url.pathname, search: url.search },
    history: { state: null, replaceState() {} },
    sessionStorage: {
      getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v), removeItem: (k) => store.delete(k),
    },
    addEventListener() {},
    fetch: async (path, init) => {
      headers.push(init.headers['X-Vade-Key']);
      return { ok: true, status: 200, headers: { get: () => 'application/json' }, text: async () => '{}' };
    },
  };
  page.window = page;
  vm.runInContext(BRIDGE, vm.createContext(page), { filename: 'bridge.js' });
  await page.invoke('get_status');
  assert.equal(headers.length, 1);
  return headers[0];
}

test('the header is the one the page sends, for keys of every kind of character', async () => {
  // Twenty characters of the key alphabet; "%" with hex digits after it
  // reads as an escape to the program unless it is encoded.
  const keys = [
    'abcdefghij0123456789',
    'ab%41cdefghij0123456',
    'ab%u0041cdefghij0123',
    'a%%b%4cdefghij012345',
    '%41%42%43%44%45%46%4',
    'a&b=c?d/e+f#g@h!i*j$',
    'A.-:+=^!/*?&<>()[]{}',
  ];
  for (const key of keys) {
    const address = printed(key);
    const sent = await headerThePageSends(address);
    assert.equal(keyHeaderFrom(address), sent, key);
    // Whatever the program decodes in it, only the key comes out.
    assert.equal(decodeURIComponent(sent), key);
    assert.doesNotMatch(sent, /%(?![0-9A-F]{2})/, key);
  }
});
