// The caller's audio on the page without a browser: the worklet processors
// under a stand-in for the audio rendering thread, and the callers script's
// audio side with a recorded bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { pageContext } from './page_scripts.mjs';

// The worklet script with a stand-in processor base; answers each
// registered processor class by name.
function worklet(sampleRate = 48000) {
  const processors = {};
  class AudioWorkletProcessor {
    constructor() {
      const port = { posted: [], onmessage: null };
      port.postMessage = (data, transfer) => port.posted.push({ data, transfer });
      this.port = port;
    }
  }
  pageContext(['call-worklet.js'], {
    AudioWorkletProcessor,
    registerProcessor: (name, cls) => { processors[name] = cls; },
    sampleRate,
  });
  return processors;
}

const arr = (x) => Array.from(x, (v) => Math.round(v * 1e6) / 1e6);
const f32 = (xs) => new Float32Array(xs);

test('the worklet registers the three processors by their names', () => {
  assert.deepEqual(Object.keys(worklet()).sort(), ['vorell-cap', 'vorell-cap2', 'vorell-play']);
});

test('vorell-cap posts the mean of its input channels and nothing without input', () => {
  const Cap = worklet()['vorell-cap'];
  const rows = [
    ['mono', [[0.5, -0.25, 1]], [0.5, -0.25, 1]],
    ['stereo', [[1, 0.5, 0], [0, -0.5, 0.5]], [0.5, 0, 0.25]],
    ['three channels', [[0.3, 0], [0.3, 0.6], [0.3, 0]], [0.3, 0.2]],
    ['no channels', [], null],
  ];
  for (const [what, channels, want] of rows) {
    const cap = new Cap();
    assert.equal(cap.process([channels.map(f32)], [[f32([0, 0, 0])]]), true, what);
    if (want === null) {
      assert.equal(cap.port.posted.length, 0, what);
      continue;
    }
    assert.equal(cap.port.posted.length, 1, what);
    const { data, transfer } = cap.port.posted[0];
    assert.deepEqual(arr(data), want, what);
    assert.equal(transfer[0], data.buffer, `${what}: the block's buffer is handed over`);
  }
  // A node with nothing connected gets no input list entry at all.
  assert.equal(new Cap().process([], []), true);
});

test('vorell-cap2 posts interleaved stereo, doubling a mono input', () => {
  const Cap2 = worklet()['vorell-cap2'];
  const cap = new Cap2();
  cap.process([[f32([0.1, 0.2])]]);
  cap.process([[f32([0.1, 0.2]), f32([-0.1, -0.2])]]);
  assert.deepEqual(cap.port.posted.map((p) => arr(p.data)), [[0.1, 0.1, 0.2, 0.2], [0.1, -0.1, 0.2, -0.2]]);
});

// A vorell-play node at `rate`; render(n) answers the next n output
// samples of its two channels.
function player(rate) {
  const play = new (worklet(rate)['vorell-play'])();
  const post = (xs) => play.port.onmessage({ data: f32(xs) });
  const render = (n) => {
    const out = [new Float32Array(n).fill(9), new Float32Array(n).fill(9)];
    assert.equal(play.process([], [out]), true);
    assert.deepEqual(arr(out[1]), arr(out[0]), 'every channel carries channel 0');
    return arr(out[0]);
  };
  return { play, post, render };
}

const ramp = (from, n) => Array.from({ length: n }, (_, i) => (from + i) / 1000);

test('vorell-play plays posted blocks in order, then silence', () => {
  const { post, render } = player(48000);
  assert.deepEqual(render(3), [0, 0, 0], 'nothing queued');
  post([0.1, 0.2]);
  post([0.3]);
  post([0.4, 0.5, 0.6]);
  assert.deepEqual(render(4), [0.1, 0.2, 0.3, 0.4]);
  assert.deepEqual(render(4), [0.5, 0.6, 0, 0]);
  post([]);
  assert.deepEqual(render(2), [0, 0], 'an empty block is no block');
});

test('vorell-play keeps at most half a second, dropping whole old blocks', () => {
  // At 1000 Hz half a second is 500 samples.
  const { play, post, render } = player(1000);
  post(ramp(0, 300));
  assert.deepEqual(render(128), ramp(0, 128));
  post(ramp(300, 300));
  assert.equal(play.queued, 472, 'at most half a second: nothing dropped');
  post(ramp(600, 100));
  // The partly played first block goes with its 172 unread samples.
  assert.equal(play.queued, 400);
  assert.deepEqual(render(3), ramp(300, 3));

  const big = player(1000);
  big.post(ramp(0, 800));
  assert.equal(big.play.queued, 800, 'a single block stays, however long');
  big.post(ramp(800, 10));
  assert.equal(big.play.queued, 10);
  assert.deepEqual(big.render(2), ramp(800, 2));
});

// The callers script's audio side with a recorded bridge. `answers` maps a
// command to what invoke resolves (or a function of the arguments).
function callerPage({ answers = {}, live = true, mode = 'onair', dip, db = '0' } = {}) {
  const calls = [];
  const listeners = {};
  const elements = {
    caVol: { value: db, addEventListener: (type, fn) => { listeners[type] = fn; } },
    caVolVal: { textContent: '0 dB' },
  };
  const bars = Array.from({ length: 8 }, () => ({ style: {} }));
  elements.callActive = { querySelectorAll: (sel) => (sel === '.vu i' ? bars : []) };
  const globals = {
    document: {},
    $: (id) => elements[id] || null,
    invoke: (name, args) => {
      calls.push({ name, args });
      const a = answers[name];
      if (a instanceof Error) return Promise.reject(a.message);
      return Promise.resolve(typeof a === 'function' ? a(args) : a === undefined ? null : a);
    },
    active: { mode, live },
    settings: { calls: dip === undefined ? {} : { dip } },
    mix: { rate: 44100 },
  };
  const { ctx, table } = pageContext(['call-audio.js'], globals);
  const run = (code) => vm.runInContext(code, ctx);
  const posted = [];
  ctx.playPort = { postMessage: (data, transfer) => posted.push({ data, transfer }) };
  run('callCtx = { sampleRate: 44100 }; callPlayNode = { port: playPort };');
  return { ctx, run, table, calls, posted, elements, listeners, bars };
}

// A raw audio answer as the program sends it.
function rawAnswer(rate, samples) {
  const buf = new ArrayBuffer(4 + 4 * samples.length);
  new DataView(buf).setUint32(0, rate, true);
  new Float32Array(buf, 4).set(samples);
  return buf;
}

test('a raw audio body is the rate, then the chunks one after the other', () => {
  const { ctx } = callerPage();
  const body = ctx.rawAudioBody(44100, [f32([0.5, -1]), f32([]), f32([0.25])]);
  assert.equal(body.byteLength, 16);
  const view = new DataView(body.buffer);
  assert.equal(view.getUint32(0, true), 44100);
  assert.deepEqual([4, 8, 12].map((at) => view.getFloat32(at, true)), [0.5, -1, 0.25]);
  assert.equal(ctx.readRawAudio(rawAnswer(8000, [])), null);
  assert.equal(ctx.readRawAudio(new ArrayBuffer(3)), null);
  const back = ctx.readRawAudio(rawAnswer(8000, [0.5, -0.75]));
  assert.deepEqual({ rate: back.rate, samples: arr(back.samples) }, { rate: 8000, samples: [0.5, -0.75] });
});

test('captured blocks go to the caller line in chunks of at least 1920 samples, only while live', async () => {
  const idle = callerPage({ live: false });
  for (let i = 0; i < 20; i++) idle.ctx.onCapture(f32(new Array(128).fill(0.2)));
  assert.equal(idle.calls.length, 0);

  const { ctx, run, calls } = callerPage();
  for (let i = 0; i < 14; i++) ctx.onCapture(f32(new Array(128).fill(i / 100)));
  assert.equal(calls.length, 0, '1792 samples wait');
  ctx.onCapture(f32([-0.9, ...new Array(127).fill(0.5)]));
  assert.equal(calls.length, 1);
  assert.equal(calls[0].name, 'call_audio_in');
  const body = calls[0].args;
  assert.equal(body.byteLength, 4 + 4 * 1920);
  const view = new DataView(body.buffer);
  assert.equal(view.getUint32(0, true), 44100, "the context's rate");
  assert.equal(view.getFloat32(4 + 4 * 128, true), Math.fround(0.01), 'in order');
  assert.equal(view.getFloat32(4 + 4 * 1792, true), Math.fround(-0.9));
  assert.equal(run('callCapturedLen'), 0, 'and starts over');
  assert.equal(run('callPeak'), Math.fround(0.9));
});

test('the return pump posts what the program answers, resampled to the context rate', async () => {
  const ramp48 = Array.from({ length: 480 }, (_, i) => i / 1000);
  const rows = [
    ['nothing buffered', rawAnswer(48000, []), null],
    ['the same rate, unchanged', rawAnswer(44100, [0.5, -0.5, 0.25]), [0.5, -0.5, 0.25]],
    ['48000 into 44100', rawAnswer(48000, ramp48), 'ramp'],
    ['a rate of 0 is taken as is', rawAnswer(0, [0.125]), [0.125]],
  ];
  for (const [what, answer, want] of rows) {
    const { ctx, posted } = callerPage({ answers: { call_audio_out: answer } });
    await ctx.pumpOut();
    if (want === null) {
      assert.equal(posted.length, 0, what);
      continue;
    }
    assert.equal(posted.length, 1, what);
    const got = arr(posted[0].data);
    assert.equal(posted[0].transfer[0], posted[0].data.buffer, what);
    if (want !== 'ramp') {
      assert.deepEqual(got, want, what);
      continue;
    }
    assert.equal(got.length, Math.floor((480 * 44100) / 48000), what);
    // Linear between neighbours; past the last sample the last one holds.
    got.forEach((v, i) => {
      const x = (i * 48000) / 44100;
      const want = Math.min(x, 479) / 1000;
      assert.ok(Math.abs(v - want) < 1e-6, `${what}: sample ${i} is ${v}, not ${want}`);
    });
  }

  const failing = callerPage({ answers: { call_audio_out: new Error('gone') } });
  await failing.ctx.pumpOut();
  assert.equal(failing.posted.length, 0);
});

test('the last resampled sample leans on the last one when its neighbour is missing', () => {
  const { ctx } = callerPage();
  // 3 samples at 2 Hz into 3 Hz: x = 0, 2/3, 4/3 and 2, the last sample.
  assert.deepEqual(arr(ctx.resampleCallAudio(f32([0, 0.3, 0.6]), 2, 3)), [0, 0.2, 0.4, 0.6]);
  // 2 samples at 3 Hz into 4 Hz: x = 0, 0.75; then nothing past n.
  assert.deepEqual(arr(ctx.resampleCallAudio(f32([0.4, 0.8]), 3, 4)), [0.4, 0.7]);
  // 1 sample at 1 Hz into 3 Hz: x = 0, 1/3, 2/3 between it and itself.
  assert.deepEqual(arr(ctx.resampleCallAudio(f32([0.5]), 1, 3)), [0.5, 0.5, 0.5]);
});

test('a slow return answer is not overtaken by the next tick', async () => {
  let release;
  const { ctx, calls, posted } = callerPage({
    answers: { call_audio_out: () => new Promise((r) => { release = r; }) },
  });
  const first = ctx.pumpOut();
  await ctx.pumpOut();
  assert.equal(calls.length, 1);
  release(rawAnswer(44100, [0.5]));
  await first;
  assert.equal(posted.length, 1);
  const next = ctx.pumpOut();
  assert.equal(calls.length, 2, 'asks again once answered');
  release(rawAnswer(44100, []));
  await next;
});

test('the caller volume: gain, label and call_set during a live call', () => {
  const rows = [
    ['0', 1, '0 dB'],
    ['6', Math.pow(10, 0.3), '+6 dB'],
    ['-3.5', Math.pow(10, -3.5 / 20), '-3.5 dB'],
    ['12', Math.pow(10, 0.6), '+12 dB'],
  ];
  for (const [db, gain, label] of rows) {
    const { ctx, calls, elements, listeners } = callerPage({ db, mode: 'private', dip: false });
    assert.ok(Math.abs(ctx.callerGain() - gain) < 1e-12, db);
    listeners.input();
    assert.equal(elements.caVolVal.textContent, label);
    assert.deepEqual(calls.map((c) => [c.name, { ...c.args }]), [['call_set', { mode: 1, gain: ctx.callerGain(), dip: false }]], db);
  }
  const onAir = callerPage({ db: '0' });
  onAir.listeners.input();
  assert.deepEqual({ ...onAir.calls[0].args }, { mode: 2, gain: 1, dip: true }, 'dip is on unless switched off');
  const idle = callerPage({ live: false, db: '3' });
  idle.listeners.input();
  assert.equal(idle.calls.length, 0, 'no call, no call_set');
  assert.equal(idle.elements.caVolVal.textContent, '+3 dB');
});

test('the meter bars follow the peak, which then falls away', () => {
  const { ctx, run, table, bars } = callerPage();
  table('callMeterHeights', [
    [[0, 0], [4, 4, 4, 4, 4, 4, 4, 4]],
    [[10, 0], [32, 32, 32, 32, 32, 32, 32, 32]],
  ]);
  const h = ctx.callMeterHeights(0.5, 1200);
  h.forEach((v, i) => {
    const want = Math.max(4, Math.min(32, 0.5 * 90 * (0.55 + 0.45 * Math.sin(i * 1.7 + 10))));
    assert.ok(Math.abs(v - want) < 1e-9, `bar ${i}`);
  });
  run('callPeak = 0.5');
  ctx.drawCallMeter(1200);
  assert.deepEqual(bars.map((b) => b.style.height), Array.from(h, (v) => v + 'px'));
  assert.ok(Math.abs(run('callPeak') - 0.3) < 1e-12);
});
