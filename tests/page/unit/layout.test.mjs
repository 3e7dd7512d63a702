// The pure parts of the menu and layout scripts, loaded into a bare
// context: no window or document, so neither script starts itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageContext, plain } from './page_scripts.mjs';

const menu = pageContext(['ctxmenu.js']).ctx;
const layout = pageContext(['layout.js']).ctx;

test('moveIn moves one entry to the clamped place and answers that place', () => {
  const rows = [
    // list, from, to, list after, answer
    [['a', 'b', 'c', 'd'], 0, 2, ['b', 'c', 'a', 'd'], 2],
    [['a', 'b', 'c', 'd'], 3, 0, ['d', 'a', 'b', 'c'], 0],
    [['a', 'b', 'c', 'd'], 1, 1, ['a', 'b', 'c', 'd'], 1],
    [['a', 'b', 'c', 'd'], 0, 10, ['b', 'c', 'd', 'a'], 3],
    [['a', 'b', 'c', 'd'], 2, -4, ['c', 'a', 'b', 'd'], 0],
    [['a'], 0, 5, ['a'], 0],
    [[], 0, 5, [], 0],
    [['a', 'b'], 7, 0, ['a', 'b'], 0],
  ];
  for (const [list, from, to, after, answer] of rows) {
    const work = [...list];
    const got = menu.moveIn(work, from, to);
    const what = `moveIn(${JSON.stringify(list)}, ${from}, ${to})`;
    assert.equal(got, answer, what);
    assert.deepEqual(work, after, what);
  }
});

test('a stored layout that cannot be read gives empty lists', () => {
  const rows = [
    [null, { order: [], closed: [] }],
    ['', { order: [], closed: [] }],
    ['not json', { order: [], closed: [] }],
    ['{"order":["info"', { order: [], closed: [] }],
    ['null', { order: [], closed: [] }],
    ['42', { order: [], closed: [] }],
    ['["info","library"]', { order: [], closed: [] }],
    ['{"order":"info","closed":{"eq":true}}', { order: [], closed: [] }],
    ['{"order":["info"],"closed":5}', { order: ['info'], closed: [] }],
    ['{"closed":["eq",3,null,"library"]}', { order: [], closed: ['eq', 'library'] }],
    ['{"order":["info","library"],"closed":["processor"],"x":1}', { order: ['info', 'library'], closed: ['processor'] }],
  ];
  for (const [text, want] of rows) {
    assert.deepEqual(plain(layout.layoutParse(text)), want, JSON.stringify(text));
  }
});

test('a stored order keeps known blocks first and adds the missing ones in document order', () => {
  const defaults = ['library', 'jingles', 'sound', 'info'];
  const rows = [
    [[], defaults],
    [['info', 'library'], ['info', 'library', 'jingles', 'sound']],
    [['bogus', 'sound', 'eq'], ['sound', 'library', 'jingles', 'info']],
    [['info', 'info', 'jingles', 'info'], ['info', 'jingles', 'library', 'sound']],
    [['info', 'sound', 'jingles', 'library'], ['info', 'sound', 'jingles', 'library']],
  ];
  for (const [stored, want] of rows) {
    assert.deepEqual(plain(layout.layoutOrder(defaults, stored)), want, JSON.stringify(stored));
  }
  // A document with fewer blocks ignores stored names it lacks.
  assert.deepEqual(plain(layout.layoutOrder(['library', 'info'], ['sound', 'info'])), ['info', 'library']);
});
