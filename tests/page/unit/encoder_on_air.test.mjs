// The Encoder view's stream-health, silence and Radio sound rules, their
// scripts loaded after the main page script into a bare context: no
// document, so none of them starts itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageContext, plain } from './page_scripts.mjs';

const { ctx } = pageContext(['app.js', 'stream-health.js', 'never-go-silent.js', 'radio-sound.js']);
const live = (bytes, extra = {}) => ({
  running: true, broadcasting: true, bitrate: 128, stream: { state: 'vade', bytes_sent: bytes }, ...extra,
});

// Feeds `statuses` one per second into the health card's history.
function run(statuses, start = { history: [], lastBytes: null, lastTime: 0 }) {
  let s = start;
  statuses.forEach((st, i) => { s = ctx.healthStep(s, st, i + 1); });
  return s;
}

test('16000 bytes a second is 128 kbps, an ok bar 77 % high', () => {
  const s = run([0, 16000, 32000, 48000].map((b) => live(b)));
  assert.deepEqual(plain(s.history), [128, 128, 128]);
  const bars = plain(ctx.healthBars(s.history, 128));
  assert.equal(bars.length, 60);
  assert.equal(bars[59].cls, 'ok');
  assert.ok(Math.abs(bars[59].height - 100 / 1.3) < 1e-9);
  assert.deepEqual(bars[0], { height: 4, cls: 'none' });
  assert.deepEqual(plain(ctx.healthView(live(48000), s.history)),
    { kbps: '128 kbps', steady: '100%', dropped: 0, reconnects: 0, state: { text: 'Steady', cls: 'hl-good' } });
});

test('rates are judged against the bitrate, 128 when there is none', () => {
  const rows = [
    // [rate, bitrate, class, height]
    [102.4, 128, 'ok', 102.4 / 166.4 * 100],
    [102.3, 128, 'low', 102.3 / 166.4 * 100],
    [1, 128, 'low', 6],
    [0, 128, 'zero', 6],
    [500, 128, 'ok', 100],
    [40, 0, 'low', 40 / 166.4 * 100],
    [60, 64, 'ok', 60 / 83.2 * 100],
  ];
  for (const [k, bitrate, cls, height] of rows) {
    const want = ctx.healthWant({ bitrate });
    const bar = ctx.healthBars([k], want)[59];
    assert.equal(bar.cls, cls, `${k} kbps at ${bitrate}`);
    assert.ok(Math.abs(bar.height - height) < 1e-9, `${k} kbps at ${bitrate}: ${bar.height}`);
  }
});

test('the 61st rate pushes the oldest out and the newest stays at the right', () => {
  let s = { history: [], lastBytes: null, lastTime: 0 };
  for (let i = 0; i <= 61; i++) s = ctx.healthStep(s, live(i * 1000 * (i + 1) / 2), i);
  // Rate i is i kbps * 1: bytes grow by 1000 * i each second, 8 * i kbps.
  assert.equal(s.history.length, 60);
  assert.equal(s.history[0], 8 * 2);
  assert.equal(s.history[59], 8 * 61);
  const bars = ctx.healthBars(s.history, 128);
  assert.ok(bars[59].height === 100 && bars[0].height < bars[1].height);
});

test('only live seconds with growing bytes add a rate; the history outlives a drop', () => {
  const s = run([
    live(0), live(16000),
    { running: true, broadcasting: false, stream: {} }, // recording only
    live(40000), live(56000),
    live(1000), // a new connection counts from zero again
    live(17000),
    { running: true, broadcasting: true, stream: { state: 'reconnecting', bytes_sent: 20000 } },
  ]);
  assert.deepEqual(plain(s.history), [128, 128, 128]);
  assert.equal(s.lastBytes, null);
});

test('a tick that finds no new status adds no rate: late answers give no false zero', () => {
  // Statuses stamped when they came: 1 s, 2 s, the 2 s one found again, then 3.5 s.
  let s = { history: [], lastBytes: null, lastTime: 0 };
  for (const [bytes, at] of [[0, 1], [16000, 2], [16000, 2], [40000, 3.5]]) s = ctx.healthStep(s, live(bytes), at);
  assert.deepEqual(plain(s.history), [128, 128]);
});

test('states, tiles and the shaky warning', () => {
  const steady = Array(20).fill(128);
  const rows = [
    [{}, steady, "Shows while you're on air", 'muted', '—'],
    [{ running: true, broadcasting: false }, steady, 'Connecting…', 'muted', '—'],
    [{ running: true, broadcasting: true, stream: { state: 'connecting' } }, steady, 'Connecting…', 'muted', '—'],
    [{ running: true, broadcasting: true, stream: { state: 'reconnecting' } }, steady, 'Reconnecting…', 'muted', '—'],
    [live(0), steady, 'Steady', 'hl-good', '128 kbps'],
    [live(0), [...steady.slice(0, 11), 90, ...steady.slice(12)], 'Shaky internet — listeners may hear gaps', 'hl-warn', '128 kbps'],
    [live(0), [90, ...steady.slice(1)], 'Steady', 'hl-good', '128 kbps'],
    [live(0), [], 'Steady', 'hl-good', '—'],
  ];
  for (const [st, history, text, cls, kbps] of rows) {
    const v = ctx.healthView(st, history);
    assert.deepEqual(plain(v.state), { text, cls }, JSON.stringify(st));
    assert.equal(v.kbps, kbps);
  }
  const v = ctx.healthView(live(0, { dropped_blocks: 3, stream: { state: 'vade', reconnects: 2 } }), [100, 110, 120, 130, 140, 150]);
  assert.equal(v.kbps, '130 kbps');
  assert.equal(v.steady, '83%');
  assert.equal(v.dropped, 3);
  assert.equal(v.reconnects, 2);
  assert.equal(ctx.healthView({ dropped_blocks: 3 }, []).dropped, 0);
});

// Runs the silence watch for `seconds` ticks of the same sound.
function silence(seconds, { broadcasting = true, peak = 0, opts = { alarm: true, fill: false }, queued = true, autodjOn = false } = {}) {
  let state = { silent: 0, filled: false, fillMessage: '' };
  const ticks = [];
  for (let i = 0; i < seconds; i++) {
    const step = ctx.silenceStep(state, broadcasting, peak, opts, queued, autodjOn);
    state = step.state;
    ticks.push(plain(step));
  }
  return ticks;
}

test('the alarm rises at 10 s of silence and names the seconds', () => {
  const ticks = silence(12);
  assert.equal(ticks[8].message, '');
  assert.equal(ticks[8].alarm, false);
  assert.equal(ticks[9].alarm, true);
  assert.equal(ticks[9].message, '⚠ Dead air — your stream has been silent for 10 s. Play a deck or check your mixer.');
  assert.equal(ticks[11].message, '⚠ Dead air — your stream has been silent for 12 s. Play a deck or check your mixer.');
  assert.ok(silence(20, { opts: { alarm: false, fill: false } }).every((t) => t.message === '' && !t.alarm));
  assert.ok(silence(20, { peak: 0.003 }).every((t) => t.state.silent === 0));
  assert.ok(silence(20, { broadcasting: false }).every((t) => t.state.silent === 0));
  // Before the first mixer status the peak counts as 1.
  assert.equal(ctx.masterPeak(null), 1);
  assert.equal(ctx.masterPeak({ master_l: 0.001, master_r: 0.002 }), 0.002);
});

test('the fill switches AutoDJ on once at 30 s, and its message holds until sound returns', () => {
  const fill = { alarm: true, fill: true };
  const ticks = silence(40, { opts: fill });
  assert.deepEqual(ticks.map((t, i) => t.startAutoDj ? i + 1 : 0).filter(Boolean), [30]);
  assert.equal(ticks[28].message, '⚠ Dead air — your stream has been silent for 29 s. Play a deck or check your mixer.');
  assert.equal(ticks[29].message, '🤖 Dead air — AutoDJ took over with your playlist.');
  assert.equal(ticks[39].message, '🤖 Dead air — AutoDJ took over with your playlist.');

  const empty = silence(31, { opts: fill, queued: false });
  assert.ok(empty.every((t) => !t.startAutoDj));
  assert.equal(empty[30].message, '⚠ Dead air — AutoDJ could not take over: your playlist is empty.');
  // Already playing: the message, no command.
  const playing = silence(31, { opts: fill, autodjOn: true });
  assert.ok(playing.every((t) => !t.startAutoDj));
  assert.equal(playing[30].message, '🤖 Dead air — AutoDJ took over with your playlist.');
  // Without the alarm the fill message still shows.
  assert.equal(silence(30, { opts: { alarm: false, fill: true } })[29].message, '🤖 Dead air — AutoDJ took over with your playlist.');

  // A tick with sound clears it all.
  const after = ctx.silenceStep(ticks[39].state, true, 0.5, fill, true, false);
  assert.deepEqual(plain(after), { state: { silent: 0, filled: false, fillMessage: '' }, message: '', alarm: false, startAutoDj: false });
});

test('the never-go-silent line', () => {
  const rows = [
    [false, 0, '', 'small muted'],
    [true, 0, 'Watching', 'small hl-good'],
    [true, 2, 'Watching', 'small hl-good'],
    [true, 3, 'silent 3 s', 'small hl-good'],
    [true, 10, 'silent 10 s', 'small hl-warn'],
  ];
  for (const [b, s, text, cls] of rows) assert.deepEqual(plain(ctx.ngsStateView(b, s)), { text, cls });
});

test('stored options merge over the defaults', () => {
  const rows = [
    [null, { alarm: true, fill: false }],
    ['{"fill":true}', { alarm: true, fill: true }],
    ['{"alarm":false,"fill":true}', { alarm: false, fill: true }],
    ['not json', { alarm: true, fill: false }],
    ['[1]', { alarm: true, fill: false }],
  ];
  for (const [text, want] of rows) assert.deepEqual(plain(ctx.ngsOptions(text)), want, text);
});

test('Radio sound: EQ bands, the gain-reduction meter and the preset list', () => {
  const bands = [
    [6, { height: 25, top: 25, cls: 'up', label: '+6' }],
    [0, { height: 0, top: 50, cls: 'up', label: '0' }],
    [-12, { height: 50, top: 50, cls: 'down', label: '-12' }],
    [undefined, { height: 0, top: 50, cls: 'up', label: '0' }],
    [1.5, { height: 6.25, top: 43.75, cls: 'up', label: '+1.5' }],
  ];
  for (const [g, want] of bands) assert.deepEqual(plain(ctx.rsBand(g)), want, String(g));
  const meters = [
    [false, 9, { width: 0, text: 'off' }],
    [true, 0.4, { width: 0.4 / 18 * 100, text: '0 dB' }],
    [true, 0.5, { width: 0.5 / 18 * 100, text: '−0.5 dB' }],
    [true, 4.26, { width: 4.26 / 18 * 100, text: '−4.3 dB' }],
    [true, 30, { width: 100, text: '−30.0 dB' }],
  ];
  for (const [on, g, want] of meters) assert.deepEqual(plain(ctx.rsGain(on, g)), want, `${on} ${g}`);

  const ready = new Map([['Flat', Array(10).fill(0)], ['Smooth', [3, 3, 2, 1, 0, 0, 1, 1, 2, 1]]]);
  const mine = new Map([['★ Night', Array(10).fill(1)], ['Smooth', Array(10).fill(2)]]);
  assert.deepEqual(plain(ctx.eqPresetList(ready, mine)), [
    { name: 'Flat', gains: Array(10).fill(0) },
    { name: 'Smooth', gains: Array(10).fill(2) },
    { name: '★ Night', gains: Array(10).fill(1) },
  ]);
  assert.deepEqual(plain(ctx.eqPresetList({ Flat: Array(10).fill(0) }, null)), [{ name: 'Flat', gains: Array(10).fill(0) }]);
  assert.ok(ctx.sameComp({ amount: 0.55, punch: 0.5, output_db: 0 }, { amount: 0.5500001, punch: 0.5, output_db: 0 }));
  assert.ok(!ctx.sameComp({ amount: 0.55, punch: 0.5, output_db: 0 }, { amount: 0.55, punch: 0.5, output_db: 0.5 }));
});
