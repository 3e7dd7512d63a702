// The page's classic scripts share one global scope: a function declared
// in two of them is silently the later one's, and the earlier script then
// calls a stranger's code (the radio health card once painted over the
// video studio's). Every top-level name the page's own scripts declare
// belongs to one script only.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const ui = (name) => new URL('../../../ui/' + name, import.meta.url);

// The page's own scripts in the order index.html loads them (not the
// bridge's script, nor the bundled libraries under vendor/).
function pageScripts() {
  const html = readFileSync(ui('index.html'), 'utf8');
  return [...html.matchAll(/<script[^>]*\ssrc="([^"]+)"/g)]
    .map((m) => m[1].split('?')[0])
    .filter((src) => !src.startsWith('/') && !src.startsWith('vendor/') && !/^[a-z]+:/.test(src));
}

// The global names a script declares with function or var: they exist
// before its first statement runs, so a script that fails in a bare
// context (no document, no timers) still shows them all.
function declared(name) {
  const ctx = vm.createContext({});
  const builtins = new Set(Object.getOwnPropertyNames(ctx));
  try {
    vm.runInContext(readFileSync(ui(name), 'utf8'), ctx, { filename: name });
  } catch {
    // Only the declarations matter here.
  }
  return Object.getOwnPropertyNames(ctx).filter((n) => !builtins.has(n));
}

test('no two page scripts declare the same global name', () => {
  const scripts = pageScripts();
  assert.ok(scripts.includes('app.js'), scripts.join(' '));
  const owner = new Map();
  const clashes = [];
  for (const name of scripts) {
    for (const global of declared(name)) {
      if (owner.has(global) && owner.get(global) !== name) clashes.push(`${global}: ${owner.get(global)} and ${name}`);
      else owner.set(global, name);
    }
  }
  // let, const and class: a second declaration of a name already taken
  // stops the later script before it runs.
  const shared = vm.createContext({});
  for (const name of scripts) {
    try {
      vm.runInContext(readFileSync(ui(name), 'utf8'), shared, { filename: name });
    } catch (e) {
      if (/has already been declared/.test(String(e?.message))) clashes.push(`${name}: ${e.message}`);
    }
  }
  assert.deepEqual(clashes, []);
});
