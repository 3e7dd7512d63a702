// The AAC encoder wrapper against a fake of the program's command: the
// bodies it sends, one call at a time, the ADTS answers split into frames
// with their place on the input timeline, flush and failures.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { pageContext, plain } from './page_scripts.mjs';

const { ctx } = pageContext(['video-aac.js']);
const VadeAacEncoder = vm.runInContext('VadeAacEncoder', ctx);

function adts(size) {
  const b = new Uint8Array(size).fill(0xaa);
  b.set([0xff, 0xf1, 0x4c, 0x80 | ((size >> 11) & 3), (size >> 3) & 0xff, ((size & 7) << 5) | 0x1f, 0xfc]);
  return b;
}

const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out.buffer;
};

const settle = () => new Promise((r) => setImmediate(r));

// The fake program: each call waits until the test answers it.
function fakeProgram() {
  const calls = [];
  const transport = (body) => new Promise((resolve, reject) => {
    const v = new DataView(body);
    const pcm = new Float32Array(body.slice(12));
    calls.push({ rate: v.getUint32(0, true), bitrate: v.getUint32(4, true), flags: v.getUint32(8, true), pcm: [...pcm], resolve, reject });
  });
  return { calls, transport };
}

function encoder(rate = 48000) {
  const program = fakeProgram();
  const chunks = [];
  const errors = [];
  const enc = new VadeAacEncoder({
    output: (c, meta) => {
      const bytes = new Uint8Array(c.byteLength);
      c.copyTo(bytes);
      chunks.push({ type: c.type, ts: c.timestamp, len: bytes.length, head: bytes[0], meta: plain(meta) });
    },
    error: (e) => errors.push(e.message),
  }, program.transport);
  enc.configure({ codec: 'mp4a.40.2', sampleRate: rate, numberOfChannels: 2, bitrate: 96000 });
  return { enc, chunks, errors, program };
}

const audio = (frames, timestamp, value = 0.5) => ({
  format: 'f32', sampleRate: 48000, numberOfFrames: frames, numberOfChannels: 2, timestamp,
  copyTo: (dest) => dest.fill(value),
});

test('the wrapper is offered for AAC-LC stereo at a real rate only', async () => {
  const base = { codec: 'mp4a.40.2', sampleRate: 48000, numberOfChannels: 2, bitrate: 128000 };
  const rows = [
    [base, true],
    [{ ...base, sampleRate: 44100, aac: { format: 'aac' } }, true],
    [{ ...base, codec: 'opus' }, false],
    [{ ...base, numberOfChannels: 1 }, false],
    [{ ...base, sampleRate: 0 }, false],
    [{ ...base, sampleRate: 44100.5 }, false],
    [{ ...base, bitrate: -1 }, false],
  ];
  for (const [config, want] of rows) {
    const r = await VadeAacEncoder.isConfigSupported(config);
    assert.equal(r.supported, want, JSON.stringify(config));
  }
});

test('pieces that arrive while a call is out go together in the next call, never joining a fresh start or a flush', async () => {
  const { enc, chunks, program } = encoder();
  enc.encode(audio(1920, 0, 0.1));
  for (let i = 1; i <= 3; i++) enc.encode(audio(1920, i * 40_000, 0.1 * (i + 1)));
  await settle();
  assert.equal(program.calls.length, 1);
  assert.equal(enc.encodeQueueSize, 4);
  program.calls[0].resolve(cat(adts(10)));
  await settle();
  // The three waiting pieces are one body, in their order.
  assert.equal(program.calls.length, 2);
  const second = program.calls[1];
  assert.deepEqual([second.flags, second.pcm.length], [0, 3 * 3840]);
  assert.deepEqual([second.pcm[0], second.pcm[3840], second.pcm[7680]].map((x) => Math.round(x * 10)), [2, 3, 4]);
  const flushed = enc.flush();
  enc.encode(audio(1920, 160_000));
  second.resolve(cat(adts(11), adts(12), adts(13), adts(14), adts(15)));
  await settle();
  assert.deepEqual(program.calls[2].flags, 2, 'the flush goes alone');
  program.calls[2].resolve(cat(adts(16)));
  await flushed;
  await settle();
  // The piece after the flush went on its own (this wrapper does not start
  // afresh until the flush has answered).
  assert.deepEqual([program.calls[3].pcm.length], [3840]);
  program.calls[3].resolve(new ArrayBuffer(0));
  await settle();
  assert.equal(enc.encodeQueueSize, 0);
  assert.deepEqual(chunks.map((c) => c.ts), [0, 21_333, 42_667, 64_000, 85_333, 106_667, 128_000]);
});

test('one call at a time, in order; frames split and stamped along the input timeline', async () => {
  const { enc, chunks, program } = encoder();
  enc.encode(audio(2048, 1_000_000));
  enc.encode(audio(1024, 1_042_667)); // follows on: no jump
  await settle();
  assert.equal(program.calls.length, 1, 'the second call waits for the first answer');
  assert.equal(enc.encodeQueueSize, 2);
  const first = program.calls[0];
  assert.deepEqual([first.rate, first.bitrate, first.flags, first.pcm.length], [48000, 96000, 1, 4096]);
  assert.ok(first.pcm.every((x) => x === 0.5));
  first.resolve(cat(adts(20)));
  await settle();
  assert.equal(program.calls.length, 2);
  assert.equal(program.calls[1].flags, 0, 'only the first call starts afresh');
  program.calls[1].resolve(cat(adts(30), adts(25)));
  await settle();
  const flushed = enc.flush();
  await settle();
  const last = program.calls[2];
  assert.deepEqual([last.flags, last.pcm.length], [2, 0]);
  last.resolve(cat(adts(9), new Uint8Array([0xff, 0xf1, 0x4c]))); // a torn tail is left out
  await flushed;
  assert.equal(enc.encodeQueueSize, 0);
  assert.deepEqual(chunks.map((c) => [c.type, c.ts, c.len, c.head]), [
    ['key', 1_000_000, 20, 0xff],
    ['key', 1_021_333, 30, 0xff],
    ['key', 1_042_667, 25, 0xff],
    ['key', 1_064_000, 9, 0xff],
  ]);
  assert.deepEqual(chunks[0].meta, { decoderConfig: { codec: 'mp4a.40.2', sampleRate: 48000, numberOfChannels: 2 } });
  assert.deepEqual(chunks[1].meta, {});

  // After a flush the next sound starts a new stream and a new timeline.
  enc.encode(audio(1024, 5_000_000));
  await settle();
  assert.equal(program.calls[3].flags, 1);
  program.calls[3].resolve(cat(adts(8)));
  await settle();
  assert.equal(chunks.at(-1).ts, 5_000_000);
});

test('a jump in the input timestamps moves the frames after it, not those before', async () => {
  const { enc, chunks, program } = encoder();
  enc.encode(audio(1024, 0));
  enc.encode(audio(1024, 21_333)); // rounding, not a jump
  enc.encode(audio(2048, 900_000));
  await settle();
  program.calls[0].resolve(new ArrayBuffer(0)); // the encoder's delay: nothing yet
  await settle();
  // The two pieces that waited went as one call, the jump inside it.
  assert.equal(program.calls.length, 2);
  program.calls[1].resolve(cat(adts(10), adts(10), adts(10), adts(10)));
  await settle();
  assert.deepEqual(chunks.map((c) => c.ts), [0, 21_333, 900_000, 921_333]);
});

test('a failing call closes the encoder once, with its text; later use is refused', async () => {
  const { enc, chunks, errors, program } = encoder();
  enc.encode(audio(1024, 0));
  enc.encode(audio(1024, 21_333));
  await settle();
  program.calls[0].reject('Sound encoding failed: out of memory');
  await settle();
  await settle();
  assert.deepEqual(errors, ['Sound encoding failed: out of memory']);
  assert.equal(enc.state, 'closed');
  assert.equal(program.calls.length, 1, 'nothing more is sent');
  assert.equal(enc.encodeQueueSize, 0);
  assert.equal(chunks.length, 0);
  assert.throws(() => enc.encode(audio(1024, 42_667)), { name: 'InvalidStateError' });
  await assert.rejects(enc.flush(), { name: 'InvalidStateError' });
  assert.throws(() => enc.configure({ codec: 'mp4a.40.2', sampleRate: 48000, numberOfChannels: 2 }), { name: 'InvalidStateError' });
});

test('answers that arrive after close emit nothing', async () => {
  const { enc, chunks, errors, program } = encoder();
  enc.encode(audio(1024, 0));
  await settle();
  enc.close();
  program.calls[0].resolve(cat(adts(12)));
  await settle();
  assert.deepEqual([chunks.length, errors.length], [0, 0]);
});
