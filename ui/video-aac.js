'use strict';
// An AAC encoder shaped like the browser's AudioEncoder, for engines that
// have none: the PCM goes to the program's `video_aac_encode` through
// `transport(body) → Promise<ArrayBuffer>` (one call at a time, in order)
// and each ADTS frame of the answer comes back as one key chunk.
//
// Timestamps: a frame's is the timestamp of the first input sample it
// covers, counted in 1024-sample frames along the input timeline; a jump in
// the input timestamps moves the frames after it. The encoder's start-up
// delay (its priming frame) is not taken off, so the sound plays about
// 21 ms after its stamp, well inside the page's 400 ms tolerance.

const AAC_FRAME = 1024;
const AAC_START = 1;
const AAC_FLUSH = 2;
// At most 2 s of 48 kHz stereo in one call.
const AAC_BATCH_SAMPLES = 2 * 48000 * 2;

// The ADTS frames in `bytes`, each with its header; a truncated tail or a
// lost sync ends the list.
function adtsSplit(bytes) {
  const frames = [];
  let at = 0;
  while (at + 7 <= bytes.length) {
    if (bytes[at] !== 0xff || (bytes[at + 1] & 0xf6) !== 0xf0) break;
    const len = ((bytes[at + 3] & 0x03) << 11) | (bytes[at + 4] << 3) | (bytes[at + 5] >> 5);
    if (len < 7 || at + len > bytes.length) break;
    frames.push(bytes.subarray(at, at + len));
    at += len;
  }
  return frames;
}

// The body of one call: rate, bit rate, flags, then interleaved f32 stereo.
function aacBody(rate, bitrate, flags, pcm) {
  const body = new ArrayBuffer(12 + pcm.length * 4);
  const view = new DataView(body);
  view.setUint32(0, rate >>> 0, true);
  view.setUint32(4, bitrate >>> 0, true);
  view.setUint32(8, flags, true);
  new Float32Array(body, 12).set(pcm);
  return body;
}

function aacJoin(pieces, samples) {
  if (pieces.length === 1) return pieces[0];
  const out = new Float32Array(samples);
  let at = 0;
  for (const p of pieces) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function aacStateError(msg) {
  const e = new Error(msg);
  e.name = 'InvalidStateError';
  return e;
}

class VadeAacEncoder {
  constructor(init, transport) {
    this._output = init.output;
    this._error = init.error;
    this._send = transport;
    this.state = 'unconfigured';
    this.encodeQueueSize = 0;
    this._chain = Promise.resolve();
    this._out = 0; // calls made and not yet answered
    this._open = null; // the waiting batch that takes further pieces
  }

  static async isConfigSupported(config) {
    const c = config || {};
    const supported = c.codec === 'mp4a.40.2' && Number.isInteger(c.sampleRate) && c.sampleRate >= 8000
      && c.sampleRate <= 96000 && c.numberOfChannels === 2
      && (c.bitrate === undefined || (Number.isFinite(c.bitrate) && c.bitrate > 0));
    return { supported, config: { ...c } };
  }

  configure(config) {
    if (this.state === 'closed') throw aacStateError('The sound encoder is closed.');
    this._rate = config.sampleRate;
    this._bitrate = Math.round(config.bitrate || 128000);
    this._config = { codec: config.codec, sampleRate: config.sampleRate, numberOfChannels: 2 };
    this._afresh();
    this.state = 'configured';
  }

  _afresh() {
    this._fresh = true; // the next call starts a new stream
    this._inFrames = 0; // frames handed in since the fresh start
    this._outFrames = 0; // frames the answers covered
    this._segs = []; // {frame, ts}: where the input timeline starts or jumps
    this._sentConfig = false;
  }

  // Where input frame `frame` lies on the input timeline, in µs.
  _stampOf(frame) {
    while (this._segs.length > 1 && this._segs[1].frame <= frame) this._segs.shift();
    const seg = this._segs[0];
    if (!seg) return 0;
    return Math.round(seg.ts + ((frame - seg.frame) * 1e6) / this._rate);
  }

  encode(data) {
    if (this.state !== 'configured') throw aacStateError('The sound encoder is not configured.');
    const n = data.numberOfFrames;
    const pcm = new Float32Array(n * 2);
    if (typeof data.copyTo === 'function') data.copyTo(pcm, { planeIndex: 0 });
    else pcm.set(data.data.subarray(0, n * 2));
    const at = this._inFrames;
    const last = this._segs[this._segs.length - 1];
    const expected = last ? last.ts + ((at - last.frame) * 1e6) / this._rate : null;
    // Half a millisecond of drift is rounding, not a jump.
    if (expected === null || Math.abs(data.timestamp - expected) > 500) this._segs.push({ frame: at, ts: data.timestamp });
    this._inFrames += n;
    // Failures reach the error callback; the promise has no one waiting.
    this._call(pcm, 0).catch(() => {});
  }

  flush() {
    if (this.state !== 'configured') return Promise.reject(aacStateError('The sound encoder is not configured.'));
    const done = this._call(new Float32Array(0), AAC_FLUSH);
    // After a flush the program's encoder is spent; the next sound starts anew.
    return done.then(() => {
      if (this.state === 'configured') this._afresh();
    });
  }

  close() {
    this.state = 'closed';
  }

  // Pieces that arrive while a call is out wait in one open batch and go
  // together in the next body: on a busy machine each round trip may take
  // longer than a piece lasts, and one call per piece would fall behind.
  _call(pcm, flags) {
    if (this._fresh) flags |= AAC_START;
    this._fresh = false;
    this.encodeQueueSize++;
    const open = this._open;
    if (open && !flags && open.samples + pcm.length <= AAC_BATCH_SAMPLES) {
      open.pieces.push(pcm);
      open.samples += pcm.length;
      open.count++;
      return open.run;
    }
    const batch = { rate: this._rate, bitrate: this._bitrate, flags, pieces: [pcm], samples: pcm.length, count: 1 };
    // Only a batch that has to wait takes others; a flush ends its stream.
    this._open = this._out > 0 && !(flags & AAC_FLUSH) ? batch : null;
    this._out++;
    const run = this._chain.then(async () => {
      if (this._open === batch) this._open = null;
      const body = aacBody(batch.rate, batch.bitrate, batch.flags, aacJoin(batch.pieces, batch.samples));
      let answer;
      try {
        if (this.state !== 'configured') throw aacStateError('The sound encoder is closed.');
        answer = await this._send(body);
      } catch (e) {
        if (e && e.name !== 'InvalidStateError') this._fail(e);
        throw e;
      } finally {
        this.encodeQueueSize -= batch.count;
        this._out--;
      }
      if (this.state !== 'configured') return;
      for (const frame of adtsSplit(new Uint8Array(answer))) {
        const ts = this._stampOf(this._outFrames);
        this._outFrames += AAC_FRAME;
        const chunk = {
          type: 'key',
          timestamp: ts,
          duration: Math.round((AAC_FRAME * 1e6) / this._rate),
          byteLength: frame.length,
          copyTo: (dest) => new Uint8Array(dest.buffer || dest, dest.byteOffset || 0).set(frame),
        };
        const meta = this._sentConfig ? {} : { decoderConfig: { ...this._config } };
        this._sentConfig = true;
        this._output(chunk, meta);
      }
    });
    batch.run = run;
    // A failed call closes the encoder; later calls only see the state.
    this._chain = run.catch(() => {});
    return run;
  }

  _fail(e) {
    if (this.state === 'closed') return;
    this.state = 'closed';
    const err = e instanceof Error ? e : new Error(String(e));
    if (this._error) this._error(err);
  }
}
