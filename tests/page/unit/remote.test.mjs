// The phone remote's pure parts: the wave string, the dialog's texts, the
// air block and the fade time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageContext } from './page_scripts.mjs';

const { ctx, table } = pageContext(['callers.js', 'remote.js']);

test('the wave string takes the loudest peak of each of 60 slices, scaled by the loudest of all', () => {
  const ramp = Array.from({ length: 120 }, (_, i) => (i < 60 ? 0 : 0.9));
  table('waveString', [
    [[[]], ''],
    [[null], ''],
    // Below 1 the scale stays 1; lists count by their largest absolute member.
    [[ramp], '0'.repeat(30) + '8'.repeat(30)],
    [[[[-2, 1], [0.5, -1]]], '0'.repeat(29) + '9' + '0'.repeat(29) + '5'],
    // Fewer peaks than bars: empty slices are 0.
    [[[4, 2]], '0'.repeat(29) + '9' + '0'.repeat(29) + '5'],
    [[[0, 0, 0]], '0'.repeat(60)],
  ]);
  assert.equal(ctx.waveString(Array.from({ length: 6000 }, (_, i) => i % 100)).length, 60);
});

test('the dialog reads the code, its time and the phones', () => {
  const now = 1_000_000;
  const t = (info) => {
    const x = ctx.remoteTexts(info, now);
    return [x.code, x.sub, x.phones, x.looking, x.forget];
  };
  assert.deepEqual(t({ code: '482913', code_exp: now + 600 }), [
    '482 913', 'Works for 10 more min · vorell.example/lic/remote.php?c=482913', 'No phone connected yet', false, false]);
  assert.deepEqual(t({ code: '482913', exp: now + 20, phones: 1, phone_ago: 44 }), [
    '482 913', 'Works for 1 more min · vorell.example/lic/remote.php?c=482913', '1 phone paired · ● connected now',
    true, true]);
  assert.deepEqual(t({ code: '482913', code_exp: now, phones: 2, phone_ago: 45 }), [
    '— — —', 'Code used up or too old — click New code', '2 phones paired', false, true]);
  assert.deepEqual(t({ phones: 3, phone_ago: null }), [
    '— — —', 'Code used up or too old — click New code', '3 phones paired', false, true]);
  assert.equal(ctx.remoteTexts({}, now).url, 'https://vorell.example/lic/remote.php');
});

test('the air block and the fade time', () => {
  table('remoteAir', [
    [{}, { live: false, text: 'OFF AIR', since: null }],
    [{ running: true, started_at: 7 }, { live: false, text: 'RECORDING ONLY', since: 7 }],
    [{ running: true, broadcasting: true, stream: { state: 'connecting' } }, { live: false, text: 'CONNECTING', since: null }],
    [{ running: true, broadcasting: true, stream: { state: 'vade', vade_since: 9 } }, { live: true, text: 'ON AIR', since: 9 }],
  ]);
  table('remoteListeners', [
    [{}, null],
    [{ running: true, stream: { state: 'vade', listeners: 4 }, outputs: [{ stream: { state: 'vade', listeners: 3 } },
      { stream: { state: 'connecting', listeners: 9 } }] }, 7],
  ]);
  table('remoteFadeMs', [[0, 5000], [null, 5000], [1, 2000], [6, 6000], [30, 10000]]);
});
