// The master EQ and sound processor cards' pure functions, loaded after the
// scripts they build on into a bare context: no document, so none of them
// starts itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { pageContext, plain } from './page_scripts.mjs';

const { ctx, table } = pageContext(['app.js', 'ctxmenu.js', 'decks.js', 'master-eq.js', 'sound-processor.js']);
// Top-level constants are not properties of the context: reach them by name.
const run = (code) => vm.runInContext(code, ctx);

test('a typed preset name becomes its key, or nothing when empty', () => {
  table('geqSaveKey', [
    ['My Night Show', '★ My Night Show'],
    ['  padded  ', '★ padded'],
    ['★ Starred', '★ Starred'],
    ['★Starred', '★ Starred'],
    ['★★ Two', '★ ★ Two'],
    ['A ★ inside', '★ A ★ inside'],
    ['x'.repeat(45), '★ ' + 'x'.repeat(40)],
    // Forty characters, not forty UTF-16 units.
    ['🎵'.repeat(41), '★ ' + '🎵'.repeat(40)],
    ['', null],
    ['   ', null],
    [null, null],
  ]);
});

test('the menu shows the selected preset while it matches, else the first match, else Custom', () => {
  const mine = run('new Map([["★ Mine", [4, 4, 3, 1, 0, -1, 0, 1, 2, 2]], ["★ Own", [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]]])');
  const warm = [4, 4, 3, 1, 0, -1, 0, 1, 2, 2];
  const match = (gains, selected) => ctx.geqMatch(gains, selected, mine);
  assert.equal(match(warm, ''), 'Warm bass');
  assert.equal(match(warm, '★ Mine'), '★ Mine');
  assert.equal(match(warm, 'Smooth'), 'Warm bass');
  assert.equal(match([1, 1, 1, 1, 1, 1, 1, 1, 1, 1], ''), '★ Own');
  assert.equal(match(new Array(10).fill(0), 'Unknown'), 'Flat');
  assert.equal(match([4, 4, 3, 1, 0, -1, 0, 1, 2, 2.5], 'Warm bass'), '');
  assert.equal(match([4, 4, 3, 1, 0, -1, 0, 1, 2], ''), '');
});

test("a preset's gains come from the user's preset of that name first, then the ready-made one, else flat", () => {
  const mine = run('new Map([["Flat", [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]]])');
  assert.deepEqual(plain(ctx.geqPresetGains('Flat', mine)), new Array(10).fill(1));
  assert.deepEqual(plain(ctx.geqPresetGains('Talk radio', mine)), [-6, -4, -1, 1, 3, 4, 3, 1, -1, -3]);
  assert.deepEqual(plain(ctx.geqPresetGains('Gone', run('new Map()'))), new Array(10).fill(0));
  // A copy: changing it leaves the table alone.
  ctx.geqPresetGains('Smooth', mine)[0] = 99;
  assert.equal(ctx.geqPresetGains('Smooth', mine)[0], 3);
});

test("the user's presets keep only members of ten numbers, in the file's order", () => {
  const ten = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9];
  const from = (answer) => [...ctx.geqPresetsFrom(answer).entries()].map(([k, v]) => [k, plain(v)]);
  assert.deepEqual(from({ '★ B': ten, '★ A': ten, short: [1, 2], words: 'x', nulls: [null, 0, 0, 0, 0, 0, 0, 0, 0, 0] }),
    [['★ B', ten], ['★ A', ten]]);
  for (const answer of [null, [], [ten], 'text', 3, {}]) assert.deepEqual(from(answer), [], JSON.stringify(answer));
});

test('gain labels carry a plus sign above zero', () => {
  table('geqGainText', [[3, '+3'], [0.5, '+0.5'], [0, '0'], [-0, '0'], [-4.5, '-4.5'], [20, '+20'], [null, '0']]);
});

test('a band light jumps up, falls 0.9 a status, and its hold waits 900 ms before falling 0.5 a status', () => {
  const full = 1; // 0 dB: target 14 segments
  const quiet = 0; // -90 dB: target 0
  let l = { level: 0, hold: 0, holdAt: 0 };
  l = ctx.geqLightStep(l, full, 1000);
  assert.deepEqual(plain(l), { level: 14, hold: 14, holdAt: 1000 });
  const steps = [];
  for (const now of [1080, 1160, 1900, 1980]) {
    l = ctx.geqLightStep(l, quiet, now);
    steps.push([Number(l.level.toFixed(2)), Number(l.hold.toFixed(2))]);
  }
  assert.deepEqual(steps, [[13.1, 14], [12.2, 14], [11.3, 13.5], [10.4, 13]]);
  // The hold never falls below the level.
  l = { level: 5, hold: 5.2, holdAt: 0 };
  l = ctx.geqLightStep(l, 10 ** (-25 / 20), 5000); // -25 dB: target 7
  assert.equal(l.hold, l.level);
  // -48 dB and below light nothing; -2 dB and above light all fourteen.
  const target = (peak) => ctx.geqLightStep({ level: 0, hold: 0, holdAt: 0 }, peak, 0).level;
  assert.equal(target(10 ** (-48 / 20)), 0);
  assert.equal(target(10 ** (-2 / 20)), 14);
  assert.equal(target(2), 14);
  assert.equal(target(-1), 0);
  assert.equal(target(NaN), 0);
});

test('lit segments: those below the rounded level and the hold mark above it', () => {
  const lit = (level, hold) => ctx.geqLit({ level, hold, holdAt: 0 }).map((x) => (x ? 1 : 0)).join('');
  assert.equal(lit(0, 0), '00000000000000');
  assert.equal(lit(3.4, 3.4), '11100000000000');
  assert.equal(lit(3.6, 9.2), '11110000100000');
  assert.equal(lit(0, 1.2), '00000000000000'); // the bottom segment is never a hold mark
  assert.equal(lit(14, 14), '11111111111111');
  assert.deepEqual(Array.from({ length: 14 }, (_, k) => ctx.geqSegClass(k)).join(''), 'ggggggggggyyrr');
});

test('knob values snap to their step and stay in range', () => {
  table('compKnobValue', [
    [['amount', 0.555], 0.56],
    [['amount', 0.3000000004], 0.3],
    [['amount', 1.7], 1],
    [['amount', -0.2], 0],
    [['punch', NaN], 0],
    [['output_db', 1.3], 1.5],
    [['output_db', -1.2], -1],
    [['output_db', -0.1], 0],
    [['output_db', 9], 6],
  ]);
  table('compKnobText', [
    [['amount', 0.55], '55%'], [['punch', 0.255], '26%'], [['amount', 1], '100%'],
    [['output_db', 1.5], '+1.5 dB'], [['output_db', 0], '0 dB'], [['output_db', -2], '-2 dB'],
  ]);
  table('compKnobAngle', [[['amount', 0], -135], [['amount', 0.5], 0], [['output_db', 6], 135], [['output_db', -3], -67.5]]);
});

test('knobs move five steps (amount, punch) or one (output) a notch, and 150 px of drag cover the range', () => {
  table('compKnobNudge', [
    [['amount', 0.55, 1], 0.6], [['amount', 0.55, -1], 0.5], [['amount', 0.98, 1], 1],
    [['output_db', 0, 1], 0.5], [['output_db', -6, -1], -6],
  ]);
  table('compKnobDrag', [
    [['amount', 0.5, -75], 1], [['amount', 0.5, 15], 0.4], [['amount', 0, -300], 1],
    [['output_db', 0, -75], 6], [['output_db', 0, 6.25], -0.5], [['output_db', 0, 3], 0],
  ]);
  table('compKeySteps', [['ArrowUp', 1], ['ArrowRight', 1], ['ArrowDown', -1], ['ArrowLeft', -1], ['Enter', 0]]);
});

test('a processor preset matches settings within a millionth', () => {
  const radio = { amount: 0.55, punch: 0.5, output_db: 0 };
  assert.equal(ctx.compPresetSame(radio, { amount: 0.5500001, punch: 0.5, output_db: 0 }), true);
  assert.equal(ctx.compPresetSame(radio, { amount: 0.551, punch: 0.5, output_db: 0 }), false);
  assert.equal(ctx.compPresetSame(radio, { amount: 0.55, punch: 0.5 }), false);
});

test('the processor taken from comp_get keeps the defaults for what is missing', () => {
  table('compFrom', [
    [{ on: true, settings: { amount: 0.7, punch: 0.2, output_db: -3 } }, { on: true, settings: { amount: 0.7, punch: 0.2, output_db: -3 } }],
    [{ on: true, settings: { amount: 'x' } }, { on: true, settings: { amount: 0.5, punch: 0.5, output_db: 0 } }],
    [{ on: 'yes' }, { on: false, settings: { amount: 0.5, punch: 0.5, output_db: 0 } }],
    [null, { on: false, settings: { amount: 0.5, punch: 0.5, output_db: 0 } }],
  ]);
});

test('the Working meter rises at once, eases down, and reads in tenths of a dB', () => {
  table('grStep', [[[0, 6], 6], [[6, 0], 5.1], [[6, -3], 5.1], [[6, null], 5.1]]);
  assert.ok(Math.abs(ctx.grStep(6, 4) - 5.7) < 1e-9);
  table('grText', [
    [[0, true, false], '—'], [[3, false, true], 'off'], [[4.26, true, true], '−4.3 dB'],
    [[0.5, true, true], '−0.5 dB'], [[0.49, true, true], '0 dB'],
  ]);
  table('grWidth', [[0, 0], [9, 50], [18, 100], [30, 100]]);
});
