// The page's video output without a browser or a program: the packet line
// and its pump against a fake `invoke` the test answers, the upload
// protection on a clock the test moves, the health texts and going live
// with stand-ins for the engine's encoders.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { pageContext, plain } from './page_scripts.mjs';

const settle = () => new Promise((r) => setImmediate(r));

function page({ videoSupports = () => true, audioSupports = () => false } = {}) {
  const calls = [];
  const posted = [];
  const msgs = [];
  const clock = { t: 0 };
  const answers = {};
  const invoke = (name, args) => new Promise((resolve, reject) => {
    calls.push({ name, args, resolve, reject });
    if (name in answers) resolve(answers[name]);
  });
  const tried = [];
  class VideoEncoder {
    static async isConfigSupported(c) {
      tried.push(c);
      return { supported: videoSupports(c) };
    }
  }
  class AudioEncoder {
    static async isConfigSupported(c) { return { supported: audioSupports(c), config: c }; }
  }
  // Timers are kept, not run: a test fires the ones it means to.
  const timers = [];
  const setTimeout = (fn, ms) => timers.push({ fn, ms, cleared: false });
  const clearTimeout = (id) => { if (timers[id - 1]) timers[id - 1].cleared = true; };
  const { ctx, table } = pageContext(['app.js', 'call-audio.js', 'video-aac.js', 'video-output.js'], {
    invoke, document: { getElementById: () => null }, clock, setTimeout, clearTimeout,
    VideoEncoder, AudioEncoder, performance: { timeOrigin: 5000, now: () => clock.t },
  });
  const run = (code) => vm.runInContext(code, ctx);
  run('Date.now = () => clock.t');
  calls.length = 0; // what the main script asked at load
  const hooks = run('vHooks');
  hooks.vq = { '480p': { w: 854, h: 480, kbps: 1200 }, '720p': { w: 1280, h: 720, kbps: 2500 }, '1080p': { w: 1920, h: 1080, kbps: 4500 } };
  hooks.vset = () => page.vs;
  hooks.vw = () => ({ postMessage: (m) => posted.push(plain(m)) });
  hooks.vMsg = (text, bad) => msgs.push([text, bad]);
  const page = { ctx, table, run, calls, posted, msgs, clock, answers, hooks, tried, timers, vs: { quality: '720p', fps: 30, audio_kbps: 128, destinations: [] } };
  return page;
}

const pkt = (kind, key, tag) => new Uint8Array([kind, key, 0, 0, 0, 0, tag]).buffer;

// The packets of one `video_packets` body, as [kind, key, tag].
function bodyPackets(body) {
  const out = [];
  const v = new DataView(body.buffer, body.byteOffset, body.byteLength);
  for (let at = 0; at < body.length;) {
    const len = v.getUint32(at, true);
    const p = body.subarray(at + 4, at + 4 + len);
    out.push([p[0], p[1], p[6]]);
    at += 4 + len;
  }
  return out;
}

test('packets reach the program in order, one video_packets call at a time, batched while one is out', async () => {
  const p = page();
  p.run('vVade = true');
  p.ctx.pktSend(pkt(1, 0, 1));
  p.ctx.pktSend(pkt(2, 1, 2));
  p.ctx.pktSend(pkt(3, 0, 3));
  p.ctx.pktSend(pkt(2, 0, 4));
  assert.equal(p.calls.length, 1);
  assert.deepEqual(bodyPackets(p.calls[0].args), [[1, 0, 1]]);
  p.calls[0].reject('busy'); // a failure does not stop the line
  await settle();
  assert.equal(p.calls.length, 2);
  assert.deepEqual(bodyPackets(p.calls[1].args), [[2, 1, 2], [3, 0, 3], [2, 0, 4]]);
  p.calls[1].resolve(null);
  await settle();
  assert.equal(p.run('pktBusy'), false);
  p.ctx.pktSend(pkt(3, 0, 5));
  assert.deepEqual(bodyPackets(p.calls[2].args), [[3, 0, 5]]);
  p.run('vVade = false');
  p.calls[2].resolve(null);
  await settle();
  p.ctx.pktSend(pkt(3, 0, 6));
  assert.equal(p.calls.length, 3, 'packets after the stop are dropped');
});

test('at 401 packets the picture frames go, sound stays in order, and the picture waits for a key frame', async () => {
  const p = page();
  p.run('vVade = true');
  p.ctx.pktSend(pkt(0, 1, 0)); // goes out at once and holds the pump
  // 401 on the line: picture frames with every 7th a sound frame
  for (let i = 1; i <= 400; i++) p.ctx.pktSend(pkt(i % 7 === 0 ? 3 : 2, i === 1 ? 1 : 0, i % 256));
  assert.equal(p.run('pktQ.length'), 400, '400 waiting is still within the line');
  p.ctx.pktSend(pkt(2, 0, 401 % 256));
  const kept = plain(p.run('pktQ.map((b) => [b[0], b[6]])'));
  assert.deepEqual(kept, Array.from({ length: 57 }, (_, k) => [3, (7 * (k + 1)) % 256]));
  p.ctx.pktSend(pkt(2, 0, 200)); // skipped
  p.ctx.pktSend(pkt(3, 0, 201)); // sound flows
  p.ctx.pktSend(pkt(2, 1, 202)); // a key frame ends the skipping
  p.ctx.pktSend(pkt(2, 0, 203));
  p.calls[0].resolve(null);
  await settle();
  assert.deepEqual(bodyPackets(p.calls[1].args).slice(57), [[3, 0, 201], [2, 1, 202], [2, 0, 203]]);
});

test('upload protection: one step down for a full queue, none within 4 s of it, one up after 30 s calm', () => {
  const p = page();
  p.run('vVade = true');
  p.ctx.upReset();
  const status = (queue, dropped = 0, state = 'vade') => ({ live: true, outputs: [{ state, queue, dropped }, { state: 'vade', queue: 0, dropped: 0 }] });
  const bitrates = () => p.posted.filter((m) => m.type === 'bitrate').map((m) => m.bps);
  // [ms, status, wanted step]
  const rows = [
    [3000, status(25), 0], // too soon after going live
    [5000, status(25), 1],
    [8000, status(25), 1], // 3 s after the change
    [9500, status(3), 1],
    [9500 + 29_000, status(6), 1], // still not calm
    [9500 + 29_000 + 29_000, status(0), 1],
    [9500 + 29_000 + 30_001, status(0), 0],
    [100_000, status(99, 0, 'reconnecting'), 0], // only live outputs count
    [100_000, status(0, 3), 1], // new drops count as a full queue
    [104_001, status(0, 3), 1], // the same drops are not new
  ];
  for (const [t, st, want] of rows) {
    p.clock.t = t;
    p.ctx.upCheck(st);
    assert.equal(p.run('up.step'), want, `at ${t} ms`);
  }
  assert.deepEqual(bitrates(), [1_750_000, 2_500_000, 1_750_000]);
  assert.equal(p.ctx.upNote(), ' · internet tight: video at 70% to protect your radio');
  for (let i = 0; i < 5; i++) {
    p.clock.t += 5000;
    p.ctx.upCheck(status(30));
  }
  assert.equal(p.run('up.step'), 3, 'the steps end at 35 %');
  assert.equal(p.ctx.upNote(), ' · internet tight: video at 35% to protect your radio');
  p.run('vVade = false');
  assert.equal(p.ctx.upNote(), '');
});

test('the health line: sound cases in order, the load formula, frame rates live and in preview', () => {
  const p = page();
  const snd = (o) => ({ in: 48000, peak: 0.5, packets: 47, err: '', rate: 48000, ...o });
  p.table('vSndText', [
    [[{ live: false, snd: snd({ err: 'x' }) }, 128], { text: 'starts when you go live', bad: false }],
    [[{ live: true, snd: snd({ err: 'gone', in: 0 }) }, 128], { text: '❌ gone', bad: true }],
    [[{ live: true, snd: snd({ in: 23999 }) }, 128], { text: '❌ No radio sound reaching the video', bad: true }],
    [[{ live: true, snd: snd({ in: 24000, packets: 4 }) }, 128], { text: '❌ Sound encoder gives nothing', bad: true }],
    [[{ live: true, snd: snd({ peak: 0.0029 }) }, 128],
      { text: '⚠ Sending, but your radio mix is silent — play a deck or turn on the input', bad: true }],
    [[{ live: true, snd: snd({ peak: 0.5, rate: 44100, in: 44100 }) }, 96],
      { text: '✓ Sending · AAC 96 kbps · 44 kHz · level -6 dB', bad: false }],
  ]);
  p.table('vLoad', [
    [[{ live: true, queue: 0, slow: 0, encFps: 30 }, 30], 0],
    [[{ live: true, queue: 2, slow: 3, encFps: 27 }, 30], 35], // 25 + 10, 27 is not below 27
    [[{ live: true, queue: 2, slow: 3, encFps: 26 }, 30], 65],
    [[{ live: false, queue: 1, slow: 0, encFps: 0 }, 30], 13], // 12.5 rounds up
    [[{ live: true, queue: 8, slow: 30, encFps: 0 }, 30], 100],
    [[{ live: false, queue: 0, slow: 1, encFps: 0 }, 0], 100], // no rate: one slow run is a whole second
  ]);
  const h = (st) => plain(p.ctx.vHealth({ queue: 0, slow: 0, dropped: 0, snd: snd({}), ...st }));
  p.run('vVade = true');
  const live = h({ live: true, fps: 30, encFps: 29, dropped: 0 });
  assert.deepEqual([live.fps, live.stats, live.loadText], ['29 / 30 per second', '720p · 30 fps · 0 skipped', 'Light — your radio stream is safe.']);
  p.run('vVade = false');
  const preview = h({ live: false, fps: 24, encFps: 0, queue: 4, slow: 1 });
  assert.deepEqual([preview.fps, preview.stats, preview.load, preview.loadText],
    ['24 / 30 (preview)', 'preview', 53, 'Light — your radio stream is safe.']);
  assert.equal(h({ live: false, fps: 24, queue: 4, slow: 4 }).loadText,
    'Your PC is working hard — pick a lower quality (480p or 720p). Your radio stream stays safe.');
});

test('a shortfall under two thirds of the chosen rate held for 3 s reads as working hard until 3 s back', () => {
  const p = page();
  const HARD = 'Your PC is working hard — pick a lower quality (480p or 720p). Your radio stream stays safe.';
  const LIGHT = 'Light — your radio stream is safe.';
  // Each report as the worker sends it, then what the line says: one
  // [encoded frames a second, ms the report covers, load wanted, text].
  const report = ([encFps, ms]) => {
    const hard = p.ctx.shortfallStep({ live: true, encFps, ms, queue: 0, slow: 0 }, 30);
    return p.ctx.vHealth({ live: true, fps: 30, encFps, ms, queue: 0, slow: 0, dropped: 0, snd: {} }, hard);
  };
  p.vs.fps = 30;
  p.run('vVade = true');
  const rows = [
    [[9, 1000], 30, LIGHT], // behind, but not yet for 3 s
    [[15, 1000], 30, LIGHT],
    [[20, 1000], 30, LIGHT], // two thirds is not under: the count starts again
    [[19, 1000], 30, LIGHT],
    [[12, 1000], 30, LIGHT],
    [[10, 999], 30, LIGHT], // 2999 ms
    [[10, 1], 67, HARD], // 3 s: the frames missing, 20 of 30
    [[3, 1000], 90, HARD],
    [[27, 1000], 61, HARD], // back, for 1 s
    [[27, 1500], 61, HARD],
    [[9, 1000], 70, HARD], // behind again: the 3 s of coming back start over
    [[30, 2000], 61, HARD],
    [[30, 1000], 0, LIGHT],
    [[0, 3200], 100, HARD], // one late report that covers 3 s is enough
  ];
  for (const [input, load, text] of rows) {
    const h = plain(report(input));
    assert.deepEqual([h.load, h.loadText], [load, text], `report ${JSON.stringify(input)}`);
  }
  // The formula's own load stands when it is higher.
  assert.equal(p.ctx.vLoad({ live: true, encFps: 25, queue: 4, slow: 0 }, 30, true), 80);
  // Stopping forgets it, and a preview report never counts.
  p.ctx.stopVade();
  assert.equal(p.run('shortfall.hard'), false);
  p.run('vVade = true');
  for (let i = 0; i < 4; i++) assert.equal(p.ctx.shortfallStep({ live: false, encFps: 0, ms: 1000 }, 30), false);
  assert.equal(p.ctx.shortfallStep({ live: true, encFps: 0, ms: 2999 }, 30), false);
  // The same two thirds at another chosen rate: 6 of 10 is under, 7 is not.
  p.run('shortfallReset()');
  assert.equal(p.ctx.shortfallStep({ live: true, encFps: 6, ms: 3000 }, 10), true);
  p.run('shortfallReset()');
  assert.equal(p.ctx.shortfallStep({ live: true, encFps: 7, ms: 3000 }, 10), false);
});

test('a sound pull of 4 bytes or fewer is nothing; otherwise the rate and the samples', () => {
  const p = page();
  assert.equal(p.ctx.readRawAudio(new ArrayBuffer(4)), null);
  assert.equal(p.ctx.readRawAudio(null), null);
  const buf = new ArrayBuffer(4 + 16);
  new DataView(buf).setUint32(0, 44100, true);
  new Float32Array(buf, 4).set([0.5, -0.5, 0.25, 1]);
  const got = p.ctx.readRawAudio(buf);
  assert.deepEqual([got.rate, [...got.samples]], [44100, [0.5, -0.5, 0.25, 1]]);
});

test('encoder choice: codecs in order, hardware first, constant bitrate first; the program makes AAC when the engine cannot', async () => {
  const p = page({ videoSupports: (c) => c.codec === 'avc1.42e01f' && c.hardwareAcceleration === 'no-preference' && !c.bitrateMode });
  const vc = plain(await p.ctx.videoConfig(1920, 1080, 30, 4500));
  assert.deepEqual(p.tried.map((c) => [c.codec, c.hardwareAcceleration, c.bitrateMode || '']), [
    ['avc1.4d4028', 'prefer-hardware', 'constant'], ['avc1.4d4028', 'prefer-hardware', ''],
    ['avc1.4d4028', 'no-preference', 'constant'], ['avc1.4d4028', 'no-preference', ''],
    ['avc1.42e01f', 'prefer-hardware', 'constant'], ['avc1.42e01f', 'prefer-hardware', ''],
    ['avc1.42e01f', 'no-preference', 'constant'], ['avc1.42e01f', 'no-preference', ''],
  ]);
  assert.deepEqual(vc, {
    config: { width: 1920, height: 1080, framerate: 30, bitrate: 4500000, latencyMode: 'realtime', avc: { format: 'avc' }, codec: 'avc1.42e01f', hardwareAcceleration: 'no-preference' },
    hw: false,
  });
  await p.ctx.videoConfig(1280, 720, 30, 2500);
  assert.equal(p.tried[8].codec, 'avc1.4d401f', 'up to 720 lines the first try is the lower level');
  assert.deepEqual(plain(await p.ctx.audioConfig(48000)), {
    codec: 'mp4a.40.2', sampleRate: 48000, numberOfChannels: 2, bitrate: 128000, aac: { format: 'aac' }, viaProgram: true,
  });
  const engineAac = page({ audioSupports: (c) => !c.aac });
  assert.deepEqual(plain(await engineAac.ctx.audioConfig(44100, 96)), { codec: 'mp4a.40.2', sampleRate: 44100, numberOfChannels: 2, bitrate: 96000 });
  const none = page({ videoSupports: () => false });
  assert.equal(await none.ctx.videoConfig(1280, 720, 30, 2500), null);
});

test('going live refuses without a usable destination and starts the worker at the engine\'s rate', async () => {
  const p = page();
  const rows = [
    [[], 'Add and turn on at least one place to go live.'],
    [[{ name: 'Tube', kind: 'youtube', key: 'k', enabled: false }], 'Add and turn on at least one place to go live.'],
    [[{ name: 'Tube', kind: 'youtube', key: '', enabled: true }], 'Tube needs its stream key.'],
    [[{ kind: 'twitch', enabled: true }], 'A destination needs its stream key.'],
  ];
  for (const [dests, want] of rows) {
    p.msgs.length = 0;
    p.vs.destinations = dests;
    await p.ctx.goVade();
    assert.deepEqual(p.msgs, [[want, true]]);
  }
  assert.equal(p.calls.length, 0);

  p.vs.destinations = [{ name: 'Mine', kind: 'custom', key: '', enabled: true }];
  p.run('mix = { rate: 48000 }');
  p.answers.video_start = 44100;
  await p.ctx.goVade();
  assert.deepEqual(p.calls.map((c) => c.name), ['video_start']);
  assert.deepEqual(plain(p.calls[0].args), { meta: { width: 1280, height: 720, fps: 30, video_kbps: 2500, audio_kbps: 128 } });
  const start = p.posted.find((m) => m.type === 'start');
  assert.deepEqual([start.cfg.w, start.cfg.h, start.cfg.fps, start.cfg.rate, start.cfg.audio.sampleRate, start.cfg.video.codec],
    [1280, 720, 30, 44100, 44100, 'avc1.4d401f']);
  assert.equal(p.run('vVade'), true);
  assert.deepEqual(p.msgs.at(-1), ['', false]);

  const fails = page();
  fails.vs.destinations = [{ name: 'Mine', kind: 'custom', key: '', enabled: true }];
  const going = fails.ctx.goVade();
  await settle();
  fails.calls[0].reject('The stream address is not a valid link.');
  await going;
  await settle();
  assert.deepEqual(fails.calls.map((c) => c.name), ['video_start', 'video_stop']);
  assert.deepEqual(fails.msgs.at(-1), ['The stream address is not a valid link.', true]);
  assert.equal(fails.run('vVade || vStarting'), false);
});

test('one sound pull at a time: ticks while one is out ask nothing, and the sound goes on with when it was asked', async () => {
  const p = page();
  const pulls = () => p.calls.filter((c) => c.name === 'video_audio_pull');
  const tick = () => p.ctx.onWorker({ data: { type: 'tick' } });
  const answer = new ArrayBuffer(4 + 8);
  new DataView(answer).setUint32(0, 48000, true);
  new Float32Array(answer, 4).set([0.5, -0.5]);
  p.clock.t = 100;
  tick();
  p.clock.t = 140;
  tick();
  tick();
  assert.equal(pulls().length, 1, 'answers to pulls made together may come back in any order');
  p.clock.t = 1600; // the page held up
  pulls()[0].resolve(answer);
  await settle();
  assert.deepEqual(p.posted.map((m) => [m.type, m.rate, Object.values(m.pcm), m.asked]), [['pcm', 48000, [0.5, -0.5], 5100]]);
  tick();
  assert.equal(pulls().length, 2);
  pulls()[1].reject('The program cannot be reached.');
  await settle();
  tick();
  assert.equal(pulls().length, 3, 'a failed pull lets the next tick ask');
});

test('a pull left unanswered gives way after its time limit or when the broadcast stops or starts, and its late answer is dropped', async () => {
  const soundAnswer = (v) => {
    const answer = new ArrayBuffer(4 + 8);
    new DataView(answer).setUint32(0, 48000, true);
    new Float32Array(answer, 4).set([v, v]);
    return answer;
  };
  const rows = [
    ['no answer in time', (p) => {
      const limit = p.timers.filter((t) => !t.cleared && t.ms === p.run('ANSWER_LIMIT_MS'));
      assert.equal(limit.length, 1, 'one time limit, for the pull out');
      limit[0].fn();
    }],
    ['the broadcast stopped', (p) => { p.run('vVade = true'); p.ctx.stopVade(); }],
    ['the broadcast started', async (p) => {
      p.vs.destinations = [{ name: 'Mine', kind: 'custom', key: '', enabled: true }];
      p.answers.video_start = 48000;
      await p.ctx.goVade();
      assert.equal(p.run('vVade'), true);
    }],
  ];
  for (const [why, giveUp] of rows) {
    const p = page();
    const pulls = () => p.calls.filter((c) => c.name === 'video_audio_pull');
    const tick = () => p.ctx.onWorker({ data: { type: 'tick' } });
    const pcm = () => p.posted.filter((m) => m.type === 'pcm').map((m) => Object.values(m.pcm)[0]);
    tick();
    tick();
    assert.equal(pulls().length, 1, why);
    await giveUp(p);
    await settle();
    tick();
    assert.equal(pulls().length, 2, `${why}: the next tick asks`);
    tick();
    assert.equal(pulls().length, 2, `${why}: still one pull at a time`);
    pulls()[0].resolve(soundAnswer(0.25));
    await settle();
    assert.deepEqual(pcm(), [], `${why}: the given-up pull's answer is dropped`);
    tick();
    assert.equal(pulls().length, 2, `${why}: the late answer does not free the pull out`);
    pulls()[1].resolve(soundAnswer(0.5));
    await settle();
    assert.deepEqual(pcm(), [0.5], why);
    tick();
    assert.equal(pulls().length, 3, why);
  }
});

test('the worker\'s sound calls are relayed to the program and answered by id, failures as text', async () => {
  const p = page();
  const body = new Uint8Array([1, 2, 3]).buffer;
  p.ctx.onWorker({ data: { type: 'aac', id: 7, body } });
  p.ctx.onWorker({ data: { type: 'aac', id: 8, body } });
  assert.deepEqual(p.calls.map((c) => c.name), ['video_aac_encode', 'video_aac_encode']);
  p.calls[1].reject('No sound encoder.');
  p.calls[0].resolve(new Uint8Array([9]).buffer);
  await settle();
  const answers = p.posted.map((m) => [m.type, m.id, m.err ?? null]).sort((a, b) => a[1] - b[1]);
  assert.deepEqual(answers, [['aacr', 7, null], ['aacr', 8, 'No sound encoder.']]);
});
