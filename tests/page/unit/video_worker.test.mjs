// The video worker without a browser: its messages drive it as the page
// does, with stand-ins for the engine's H.264 encoder and frames, a clock
// the test moves, and the program's AAC answers handed back by the test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { pageContext, plain } from './page_scripts.mjs';

// ADTS frame of AAC-LC, 48 kHz (frequency index 3), stereo, `payload`
// bytes long; with `crc` the header has the 2 checksum bytes.
function adts(payload, { crc = false, freq = 3 } = {}) {
  const head = crc ? 9 : 7;
  const len = head + payload.length;
  const b = new Uint8Array(len);
  b[0] = 0xff;
  b[1] = crc ? 0xf0 : 0xf1;
  b[2] = (1 << 6) | (freq << 2);
  b[3] = (2 << 6) | ((len >> 11) & 3);
  b[4] = (len >> 3) & 0xff;
  b[5] = ((len & 7) << 5) | 0x1f;
  b[6] = 0xfc;
  b.set(payload, head);
  return b;
}

const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};

// A packet as the page receives it.
const unpack = (buf) => {
  const b = new Uint8Array(buf);
  return { kind: b[0], key: b[1], t: new DataView(b.buffer).getUint32(2, true), data: [...b.subarray(6)] };
};

function worker() {
  const out = [];
  const clock = { t: 0 };
  const video = { configs: [], frames: [], init: null, queue: 0 };
  class VideoEncoder {
    constructor(init) {
      video.init = init;
      this.state = 'unconfigured';
    }
    get encodeQueueSize() { return video.queue; }
    configure(c) {
      video.configs.push(c);
      this.state = 'configured';
    }
    encode(frame, opts) { video.frames.push({ ts: frame.timestamp, key: opts.keyFrame }); }
    flush() { return Promise.resolve(); }
    close() { this.state = 'closed'; }
  }
  class VideoFrame {
    constructor(src, { timestamp }) { this.timestamp = timestamp; }
    close() {}
  }
  const { ctx, table } = pageContext(['video-aac.js', 'video-worker.js'], {
    self: { postMessage: (m) => out.push(m) },
    performance: { now: () => clock.t },
    setInterval: () => 1,
    clearInterval: () => {},
    VideoEncoder,
    VideoFrame,
  });
  const send = (data) => ctx.onMsg({ data });
  const run = (code) => vm.runInContext(code, ctx);
  const pkts = () => out.filter((m) => m.type === 'pkt').map((m) => unpack(m.buf));
  const start = (rate = 48000) => send({
    type: 'start',
    cfg: {
      w: 1280, h: 720, fps: 30, rate,
      video: { codec: 'avc1.42e01f', width: 1280, height: 720, bitrate: 2500000 },
      audio: { codec: 'mp4a.40.2', sampleRate: rate, numberOfChannels: 2, bitrate: 128000, viaProgram: true },
    },
  });
  return { ctx, table, out, clock, video, send, run, pkts, start };
}

const chunk = (type, timestamp, bytes) => ({
  type, timestamp, byteLength: bytes.length, copyTo: (d) => d.set(bytes),
});

test('packets carry kind, key flag and a little-endian millisecond timestamp, never below 0', () => {
  const { ctx } = worker();
  const rows = [
    [[2, true, 1234.4, [9, 8]], [2, 1, 0xd2, 0x04, 0, 0, 9, 8]],
    [[3, false, 0x01020304, []], [3, 0, 4, 3, 2, 1]],
    [[2, false, -40, [7]], [2, 0, 0, 0, 0, 0, 7]],
    [[0, 1, 4294967295, [1]], [0, 1, 255, 255, 255, 255, 1]],
  ];
  for (const [[kind, key, t, payload], want] of rows) {
    assert.deepEqual([...ctx.packetBytes(kind, key, t, new Uint8Array(payload))], want, `${kind} ${t}`);
  }
});

test('ADTS headers give the AudioSpecificConfig and their length; other bytes give nothing', () => {
  const { ctx } = worker();
  const rows = [
    [adts([1, 2, 3]), { config: [0x11, 0x90], header: 7 }],
    [adts([1, 2, 3], { crc: true }), { config: [0x11, 0x90], header: 9 }],
    [adts([1], { freq: 4 }), { config: [0x12, 0x10], header: 7 }],
    [adts([]), null], // header alone: nothing to strip it from
    [new Uint8Array([0x21, 0x10, 0x04, 0x60, 0x8c, 0x1c, 0, 0]), null],
    [new Uint8Array([0xff, 0xf7, 0x50, 0x80, 0, 0, 0, 0]), null], // layer bits set
  ];
  for (const [bytes, want] of rows) {
    const got = ctx.adtsConfig(bytes);
    assert.deepEqual(got && { config: [...got.config], header: got.header }, want, [...bytes].join(','));
  }
  for (const [rate, want] of [[44100, [0x12, 0x10]], [48000, [0x11, 0x90]], [8000, [0x15, 0x90]], [44000, [0x10, 0x10]]]) {
    assert.deepEqual([...ctx.builtAacConfig(rate)], want, String(rate));
  }
});

test('a repeated decoder configuration is sent once, a changed one again, before its frame', () => {
  const w = worker();
  w.start();
  const desc = (b) => ({ decoderConfig: { description: new Uint8Array(b) } });
  const out = w.video.init.output;
  out(chunk('key', 0, new Uint8Array([1])), desc([1, 100, 0, 31]));
  out(chunk('delta', 33333, new Uint8Array([2])), desc([1, 100, 0, 31]));
  out(chunk('delta', 66667, new Uint8Array([3])), {});
  out(chunk('key', 2000500, new Uint8Array([4])), { decoderConfig: { description: new Uint8Array([1, 66, 0, 31]).buffer } });
  assert.deepEqual(w.pkts().map((p) => [p.kind, p.key, p.t, p.data]), [
    [0, 1, 0, [1, 100, 0, 31]],
    [2, 1, 0, [1]],
    [2, 0, 33, [2]],
    [2, 0, 67, [3]],
    [0, 1, 0, [1, 66, 0, 31]],
    [2, 1, 2001, [4]],
  ]);
});

test('a key frame every two seconds of frames and after a bitrate change; more than 3 waiting skips', () => {
  const w = worker();
  w.start();
  for (let i = 0; i < 61; i++) {
    w.clock.t = i * 33;
    w.ctx.encodeFrame();
  }
  const keys = w.video.frames.map((f, i) => (f.key ? i : -1)).filter((i) => i >= 0);
  assert.deepEqual(keys, [0, 60]);
  w.send({ type: 'bitrate', bps: 1749999.6 });
  assert.deepEqual(plain(w.video.configs.at(-1)), { codec: 'avc1.42e01f', width: 1280, height: 720, bitrate: 1750000 });
  w.ctx.encodeFrame();
  assert.equal(w.video.frames.at(-1).key, true, 'the first frame at the new rate is a key frame');
  w.video.queue = 4;
  w.ctx.encodeFrame();
  assert.equal(w.video.frames.length, 62);
  assert.equal(w.run('stats.dropped'), 1);
  w.video.queue = 3;
  w.ctx.encodeFrame();
  assert.equal(w.video.frames.length, 63);
});

test('sound ahead of the clock by more than 400 ms is dropped, sound behind jumps forward', () => {
  const w = worker();
  w.start();
  // [worker ms, frames at 48 kHz, timestamp µs or null for dropped]
  const rows = [
    [40, 1920, 0], // the first sound starts n frames before now
    [80, 1920, 40000],
    [80, 19200, 80000], // ends at 480 ms: 400 ahead of the clock, kept
    [80, 48, null], // would end past 480: dropped
    [500, 1920, 480000],
    [3000, 1920, 2960000], // 2.5 s behind: the timeline moves up
    [3040, 1920, 3000000],
  ];
  for (const [wall, n, want] of rows) assert.equal(w.ctx.soundPlace(n, wall), want, `${wall} ms, ${n} frames`);
});

test('an answer the page hands on late is not sound behind: the asking time counts for behind, the arrival for ahead', () => {
  const w = worker();
  w.start();
  // [worker ms asked, worker ms arrived, frames at 48 kHz, timestamp µs or null]
  const rows = [
    [40, 1540, 1920, 0], // the first answer held up 1.5 s: placed by its asking
    [1550, 1560, 72000, 40000], // the sound of the hold, on time
    [1600, 1600, 1920, 1540000],
    [1640, 3640, 1920, 1580000], // handed on 2 s late: still in its place
    [3650, 3660, 96000, 1620000],
    [6100, 6100, 1920, 6060000], // 2.4 s behind its asking (lost before the page): jumps forward
    [6100, 6100, 48000, null], // a second ahead of its arrival: dropped
    [6140, 6140, 1920, 6100000],
  ];
  for (const [asked, wall, n, want] of rows) {
    assert.equal(w.ctx.soundPlace(n, wall, asked), want, `asked ${asked} ms, arrived ${wall} ms, ${n} frames`);
  }
});

test('radio sound goes to the program and comes back as configuration and frames on its timeline', async () => {
  const w = worker();
  w.clock.t = 1000;
  w.start();
  const pcm = new Float32Array(2048 * 2).fill(0.25);
  w.clock.t = 1000 + 2048 / 48;
  w.send({ type: 'pcm', rate: 48000, pcm });
  await new Promise((r) => setImmediate(r));
  const asks = w.out.filter((m) => m.type === 'aac');
  assert.equal(asks.length, 1);
  const head = new DataView(asks[0].body);
  assert.deepEqual([head.getUint32(0, true), head.getUint32(4, true), head.getUint32(8, true)], [48000, 128000, 1]);
  assert.equal(asks[0].body.byteLength, 12 + 2048 * 8);
  const answer = cat(adts([5, 5]), adts([6, 6, 6]));
  w.send({ type: 'aacr', id: asks[0].id, bytes: answer.buffer });
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(w.pkts().map((p) => [p.kind, p.key, p.t, p.data]), [
    [1, 0, 0, [0x11, 0x90]],
    [3, 0, 0, [5, 5]],
    [3, 0, 21, [6, 6, 6]],
  ]);
  w.send({ type: 'pcm', rate: 44100, pcm: new Float32Array(8) });
  assert.equal(w.out.filter((m) => m.type === 'aac').length, 1, 'a changed rate encodes nothing');
  assert.equal(w.run('snd.err'), 'sound card changed to 44100 Hz — stop and start the video again');
});

test('sound frames without ADTS or description get the built configuration for the started rate', () => {
  const w = worker();
  w.start(44100);
  w.ctx.onSoundChunk(chunk('key', 23220, new Uint8Array([33, 16, 4])), {});
  w.ctx.onSoundChunk(chunk('key', 46440, new Uint8Array([34])), {});
  assert.deepEqual(w.pkts().map((p) => [p.kind, p.t, p.data]), [[1, 0, [0x12, 0x10]], [3, 23, [33, 16, 4]], [3, 46, [34]]]);
});

test('a start that fails is fatal and leaves the worker not live', () => {
  const w = worker();
  w.send({ type: 'start', cfg: { w: 1280, h: 720, fps: 30, rate: 48000, video: { codec: 'x' }, audio: null } });
  assert.deepEqual(plain(w.out.filter((m) => m.type === 'err').map((m) => m.fatal)), [true]);
  assert.equal(w.run('live'), false);
});

test('picture placement: fill cuts, fit bars, crop and zoom and shift, at least 16 source pixels', () => {
  const { ctx } = worker();
  const a = (o) => ({ fit: 'fill', zoom: 1, x: 0, y: 0, crop_l: 0, crop_r: 0, crop_t: 0, crop_b: 0, ...o });
  const rows = [
    // 4:3 filling 16:9: full width, cut top and bottom
    [[640, 480, a({})], { sx: 0, sy: 0, sw: 640, sh: 480, dx: 0, dy: -120, dw: 1280, dh: 960, black: false }],
    // fit: bars left and right
    [[640, 480, a({ fit: 'fit' })], { sx: 0, sy: 0, sw: 640, sh: 480, dx: 160, dy: 0, dw: 960, dh: 720, black: true }],
    [[640, 480, a({ fit: 'stretch' })], { sx: 0, sy: 0, sw: 640, sh: 480, dx: 0, dy: 0, dw: 1280, dh: 720, black: false }],
    [[640, 480, a({ crop_l: 0.7, crop_r: 0.5 })], { sx: 448, sy: 0, sw: 16, sh: 480, dx: 0, dy: -18840, dw: 1280, dh: 38400, black: false }],
    [[1280, 720, a({ zoom: 0.5 })], { sx: 0, sy: 0, sw: 1280, sh: 720, dx: 320, dy: 180, dw: 640, dh: 360, black: true }],
    [[1280, 720, a({ x: 1, y: -0.5 })], { sx: 0, sy: 0, sw: 1280, sh: 720, dx: 1280, dy: -360, dw: 1280, dh: 720, black: true }],
    [[1280, 720, a({ crop_t: 0.25, crop_b: 0.25, fit: 'fit' })], { sx: 0, sy: 180, sw: 1280, sh: 360, dx: 0, dy: 180, dw: 1280, dh: 360, black: true }],
  ];
  for (const [[fw, fh, adj], want] of rows) assert.deepEqual(plain(ctx.placePicture(fw, fh, 1280, 720, adj)), want, JSON.stringify(adj));
});

test('covers are at least 4 pixels each way and pixelate to at least 2 by 2', () => {
  const { table } = worker();
  table('coverBox', [
    [[{ x: 0.5, y: 0.5, w: 0, h: 0 }, 1280, 720, 1], { x: 640, y: 360, w: 4, h: 4, tw: 2, th: 2 }],
    [[{ x: 0.1, y: 0.2, w: 0.25, h: 0.5 }, 1280, 720, 1], { x: 128, y: 144, w: 320, h: 360, tw: 23, th: 26 }],
    [[{ x: 0.1, y: 0.2, w: 0.25, h: 0.5 }, 1920, 1080, 1.5], { x: 192, y: 216, w: 480, h: 540, tw: 23, th: 26 }],
  ]);
});

test('long texts lose characters from the end until they fit with an ellipsis', () => {
  const { ctx } = worker();
  const g = { measureText: (t) => ({ width: [...t].length * 10 }) };
  const rows = [
    [['Short', 50], 'Short'],
    [['Longer title', 50], 'Long…'],
    [['Longer title', 5], 'L…'],
    [['', 5], ''],
  ];
  for (const [[text, width], want] of rows) assert.equal(ctx.shorten(g, text, width), want, text);
});

test('a new title slides the card in over 600 ms again; the same title does not', () => {
  const w = worker();
  assert.deepEqual([0, 300, 600, 900].map((t) => w.ctx.slideIn(t)), [0, 0.875, 1, 1]);
  w.clock.t = 5000;
  w.send({ type: 'ov', ov: { now: { title: 'A', artist: 'x' } } });
  assert.equal(w.run('nowSince'), 5000);
  w.clock.t = 9000;
  w.send({ type: 'ov', ov: { now: { title: 'A', artist: 'y' } } });
  w.send({ type: 'ov', ov: { showClock: false } });
  assert.equal(w.run('nowSince'), 5000);
  w.send({ type: 'ov', ov: { now: { title: 'B' } } });
  assert.equal(w.run('nowSince'), 9000);
});

test('size changes the picture while previewing, not while encoding', () => {
  const w = worker();
  w.send({ type: 'size', w: 854, h: 480, fps: 25 });
  assert.deepEqual(plain(w.run('[W, H, FPS]')), [854, 480, 25]);
  w.start();
  w.send({ type: 'size', w: 1920, h: 1080, fps: 30 });
  assert.deepEqual(plain(w.run('[W, H, FPS]')), [1280, 720, 30]);
});
