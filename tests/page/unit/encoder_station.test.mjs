// The Encoder view's station card and folding rules, their scripts loaded
// after the main page script into a bare context.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageContext, plain } from './page_scripts.mjs';

const { ctx } = pageContext(['app.js', 'station-card.js', 'card-folding.js']);

test('the stored fold list, and anything unreadable as no folded card', () => {
  const rows = [
    ['["stCard","Radio sound"]', ['stCard', 'Radio sound']],
    [null, []], ['', []], ['{"a":1}', []], ['"Radio sound"', []], ['[1,"x",null]', ['x']], ['[broken', []],
  ];
  for (const [text, want] of rows) assert.deepEqual(plain(ctx.foldedKeys(text)), want, String(text));
  assert.deepEqual(plain(ctx.toggleFold(['a', 'b'], 'c')), ['a', 'b', 'c']);
  assert.deepEqual(plain(ctx.toggleFold(['a', 'b', 'c'], 'a')), ['b', 'c']);
});

test('the station shows only on its own server', () => {
  const station = { host: 'radio.example', port: 8000, name: 'Kiss' };
  const rows = [
    [{ host: 'radio.example', port: 8000 }, true],
    [{ host: 'radio.example', port: '8000' }, true],
    [{ host: 'radio.example', port: 8002 }, false],
    [{ host: 'other.example', port: 8000 }, false],
    [null, false],
  ];
  for (const [server, shown] of rows) assert.equal(ctx.stationOnServer(station, server) !== null, shown, JSON.stringify(server));
  assert.equal(ctx.stationOnServer(null, { host: 'radio.example', port: 8000 }), null);
});

test('the on-air mark, and the password is never kept', () => {
  const rows = [
    [{}, { text: 'Off air', live: false }],
    [{ running: true, broadcasting: false }, { text: 'Off air', live: false }],
    [{ running: true, broadcasting: true, stream: { state: 'connecting' } }, { text: 'Connecting…', live: false }],
    [{ running: true, broadcasting: true, stream: { state: 'vade' } }, { text: '● ON AIR', live: true }],
  ];
  for (const [s, want] of rows) assert.deepEqual(plain(ctx.stationAir(s)), want);
  assert.deepEqual(plain(ctx.stationToKeep({ code: 'ST-1', password: 'hush', host: 'h' })), { code: 'ST-1', host: 'h' });
});
