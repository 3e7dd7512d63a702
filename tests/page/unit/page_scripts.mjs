// Page scripts loaded into one bare context, in the page's order, so tests
// can call their top-level functions.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

// A value as JSON sees it, so objects made inside the context compare
// with the test's own.
export const plain = (x) => JSON.parse(JSON.stringify(x));

// The context with `names` (files of ui/) run in it, and `table`: each row
// [argument or argument list, wanted answer] checked against ctx[fn].
export function pageContext(names, globals = {}) {
  const ctx = vm.createContext(globals);
  for (const name of names) {
    const source = readFileSync(new URL('../../../ui/' + name, import.meta.url), 'utf8');
    vm.runInContext(source, ctx, { filename: name });
  }
  const table = (fn, rows) => {
    for (const [input, want] of rows) {
      const args = Array.isArray(input) ? input : [input];
      assert.deepEqual(plain(ctx[fn](...args)), want, `${fn}(${JSON.stringify(args)})`);
    }
  };
  return { ctx, table };
}
