'use strict';
// Callers view, the audio side: the caller's voice goes from the phone's
// stream through the capture node to the program's caller line, and what
// the caller should hear comes back from the program into the play node,
// whose stream is the track sent to the phone.
//
// One audio context for calls, made on first need and kept for the page's
// life. Captured blocks are sent in chunks of at least CALL_SEND_SAMPLES;
// the return pump asks for the program's return every 40 ms while a call
// is live. Lost sound is never sent again.
//
// The call-in lines script owns the active call (`active`, with its mode
// and live flag); this script only reads it.

const CALL_SEND_SAMPLES = 1920;
const CALL_PUMP_MS = 40;
// The caller volume slider's range in dB.
const CALL_VOL_MIN_DB = -12;
const CALL_VOL_MAX_DB = 12;

let callCtx = null; // the call audio context
let callCapNode = null; // "vorell-cap": the phone's voice, as mono blocks
let callCapMute = null; // gain 0 to the speakers, keeps the capture running
let callPlayNode = null; // "vorell-play": the return for the caller
let callOutDest = null; // media-stream destination: its track goes to each call
let callAudioStart = null; // the first start, while it runs or once it worked
let callCaptured = []; // captured chunks not yet sent
let callCapturedLen = 0;
let callPeak = 0; // meter peak
let callPumpTimer = null;
let callPumpBusy = false;

// ---------------------------------------------------------------- raw audio bodies

// The raw audio bodies the program takes and gives (the call's and the
// video's sound): sample rate as u32 little-endian, then the chunks'
// samples as f32.
function rawAudioBody(rate, chunks) {
  const count = chunks.reduce((n, c) => n + c.length, 0);
  const body = new Uint8Array(4 + count * 4);
  new DataView(body.buffer).setUint32(0, rate >>> 0, true);
  const floats = new Float32Array(body.buffer, 4, count);
  let at = 0;
  for (const c of chunks) {
    floats.set(c, at);
    at += c.length;
  }
  return body;
}

// The rate and samples of a raw answer; null for 4 bytes or fewer.
function readRawAudio(answer) {
  if (!answer || answer.byteLength <= 4) return null;
  const rate = new DataView(answer, 0, 4).getUint32(0, true);
  const n = Math.floor((answer.byteLength - 4) / 4);
  return { rate, samples: new Float32Array(answer.slice(4, 4 + n * 4)) };
}

// Linear resampling from `rate` to `toRate`; past the last sample the last
// one stands in for its neighbour.
function resampleCallAudio(samples, rate, toRate) {
  const n = Math.floor((samples.length * toRate) / rate);
  const out = new Float32Array(n);
  const last = samples.length - 1;
  for (let i = 0; i < n; i++) {
    const x = (i * rate) / toRate;
    const j = Math.floor(x);
    const f = x - j;
    const a = samples[j];
    const b = j + 1 <= last ? samples[j + 1] : a;
    out[i] = a * (1 - f) + b * f;
  }
  return out;
}

// ---------------------------------------------------------------- the context and its nodes

async function startCallAudio() {
  if (!callCtx) {
    const rate = (typeof mix !== 'undefined' && mix && mix.rate) || 48000;
    try {
      callCtx = new AudioContext({ sampleRate: rate });
    } catch (e) {
      callCtx = new AudioContext();
    }
  }
  const ctx = callCtx;
  await ctx.audioWorklet.addModule('call-worklet.js');
  const cap = new AudioWorkletNode(ctx, 'vorell-cap', {
    numberOfInputs: 1,
    numberOfOutputs: 1,
    outputChannelCount: [1],
  });
  const mute = ctx.createGain();
  mute.gain.value = 0;
  cap.connect(mute);
  mute.connect(ctx.destination);
  cap.port.onmessage = (ev) => onCapture(ev.data);
  const play = new AudioWorkletNode(ctx, 'vorell-play', {
    numberOfInputs: 0,
    numberOfOutputs: 1,
    outputChannelCount: [1],
  });
  const dest = ctx.createMediaStreamDestination();
  play.connect(dest);
  callCapNode = cap;
  callCapMute = mute;
  callPlayNode = play;
  callOutDest = dest;
  if (ctx.state === 'suspended') await ctx.resume();
  return ctx;
}

// The call audio context with its nodes, made on first need; a later call
// resumes it when suspended. A failed start is tried again next time.
async function ensureAudio() {
  if (!callAudioStart) {
    callAudioStart = startCallAudio();
    try {
      return await callAudioStart;
    } catch (e) {
      callAudioStart = null;
      throw e;
    }
  }
  const ctx = await callAudioStart;
  if (ctx.state === 'suspended') await ctx.resume();
  return ctx;
}

// The phone's incoming stream into the capture node; answers the source,
// to disconnect when the call ends.
function connectCallerStream(stream) {
  if (!callCtx || !callCapNode) return null;
  const src = callCtx.createMediaStreamSource(stream);
  src.connect(callCapNode);
  return src;
}

// ---------------------------------------------------------------- the voice in

function callIsLive() {
  return typeof active !== 'undefined' && !!active && !!active.live;
}

function onCapture(chunk) {
  if (!callIsLive() || !chunk || !chunk.length) return;
  for (let i = 0; i < chunk.length; i++) {
    const a = Math.abs(chunk[i]);
    if (a > callPeak) callPeak = a;
  }
  callCaptured.push(chunk);
  callCapturedLen += chunk.length;
  if (callCapturedLen < CALL_SEND_SAMPLES) return;
  const body = rawAudioBody(callCtx ? callCtx.sampleRate : 48000, callCaptured);
  dropCaptured();
  invoke('call_audio_in', body).catch(() => {});
}

// Forgets what was captured and not yet sent (a call ended).
function dropCaptured() {
  callCaptured = [];
  callCapturedLen = 0;
}

// ---------------------------------------------------------------- the return out

async function pumpOut() {
  // A slow answer is not overtaken by the next tick's.
  if (callPumpBusy) return;
  callPumpBusy = true;
  try {
    const got = readRawAudio(await invoke('call_audio_out'));
    if (!got || !callPlayNode || !callCtx) return;
    const rate = callCtx.sampleRate;
    const samples = got.rate > 0 && got.rate !== rate ? resampleCallAudio(got.samples, got.rate, rate) : got.samples;
    if (samples.length) callPlayNode.port.postMessage(samples, [samples.buffer]);
  } catch (e) {
    // Lost sound is not asked for again.
  } finally {
    callPumpBusy = false;
  }
}

function startPump() {
  stopPump();
  callPumpTimer = setInterval(pumpOut, CALL_PUMP_MS);
}

function stopPump() {
  if (callPumpTimer !== null) clearInterval(callPumpTimer);
  callPumpTimer = null;
}

// ---------------------------------------------------------------- volume, mode and meter

function callVolumeDb() {
  const input = $('caVol');
  const db = input ? Number(input.value) : 0;
  return Number.isFinite(db) ? Math.min(CALL_VOL_MAX_DB, Math.max(CALL_VOL_MIN_DB, db)) : 0;
}

function callerGain() {
  return Math.pow(10, callVolumeDb() / 20);
}

function callVolumeText(db) {
  return (db > 0 ? '+' : '') + db + ' dB';
}

// The caller line's mode for a call mode: 2 on air, 1 private.
function callLineMode(mode) {
  return mode === 'onair' ? 2 : 1;
}

function callDipOn() {
  return !(typeof settings !== 'undefined' && settings && settings.calls && settings.calls.dip === false);
}

// The live call's mode, the caller gain and the dip setting to the program.
function sendCallSet() {
  if (!callIsLive()) return;
  invoke('call_set', { mode: callLineMode(active.mode), gain: callerGain(), dip: callDipOn() }).catch(() => {});
}

// The line switched off when a call ends.
function sendCallOff() {
  invoke('call_set', { mode: 0, gain: 1, dip: true }).catch(() => {});
}

// Heights in pixels of the eight meter bars for peak `p` at page time `t` (ms).
function callMeterHeights(p, t) {
  const out = [];
  for (let i = 0; i < 8; i++) {
    out.push(Math.max(4, Math.min(32, p * 90 * (0.55 + 0.45 * Math.sin(i * 1.7 + t / 120)))));
  }
  return out;
}

// Run by the call clock every 100 ms during a call.
function drawCallMeter(t) {
  const card = $('callActive');
  const bars = card ? card.querySelectorAll('.vu i') : [];
  const heights = callMeterHeights(callPeak, t);
  bars.forEach((bar, i) => {
    if (i < heights.length) bar.style.height = heights[i] + 'px';
  });
  callPeak *= 0.6;
}

function bindCallVolume() {
  const input = $('caVol');
  if (!input) return;
  const label = $('caVolVal');
  input.addEventListener('input', () => {
    if (label) label.textContent = callVolumeText(callVolumeDb());
    sendCallSet();
  });
}

if (typeof document !== 'undefined') bindCallVolume();
