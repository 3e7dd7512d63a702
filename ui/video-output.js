'use strict';
// Video view, output side: picks the encoder configurations, starts and
// stops the program's video outputs, moves the worker's packets to the
// program in order, feeds the worker the radio mix, shows encoder and sound
// health (a PC that stays behind is told so) and lowers the picture bitrate
// when the destinations fall behind.
//
// What the rest of the Video view owns (the quality table, its settings,
// the message line, the worker, the camera, the destinations list, whether
// the tab shows, the playlist and TV players) is reached through `vHooks`,
// which that view fills in; the defaults let this script run without it.

const UP_STEPS = [1, 0.7, 0.5, 0.35];
const PKT_LINE_MAX = 400;
// How long the encoded rate must stay under two thirds of the chosen rate,
// or back at it, before the load line says so.
const SHORTFALL_MS = 3000;
// The least load that reads as working hard.
const HARD_LOAD = 61;
const LOAD_HARD_TEXT = 'Your PC is working hard — pick a lower quality (480p or 720p). Your radio stream stays safe.';
// The load line keeps the room of its longer sentence from the start, so
// what lies under it stays put as its first words come and as the PC's
// load comes and goes.
{
  const room = typeof document === 'undefined' ? null : document.getElementById('vLoadRoom');
  if (room) room.textContent = LOAD_HARD_TEXT;
}
// How long a call on one of the video's sound lines may go unanswered
// before it counts as failed: far past a busy page's holds, which hand
// answers on a second or more late.
const ANSWER_LIMIT_MS = 4000;

const vHooks = {
  vq: {}, // quality → {w, h, kbps}
  vset: () => (typeof settings !== 'undefined' && settings && settings.video) || {},
  vMsg: () => {},
  vw: () => null,
  camIsOn: () => true,
  camOn: () => {},
  camOff: () => {},
  renderDests: () => {},
  tabShown: () => false,
  mediaPlaying: () => false, // the video playlist or the TV link
  followSong: () => {},
};

let vVade = false;
let vStarting = false;
let pktQ = [];
let pktBusy = false;
let pktSkip = false;
let pullBusy = false;
let pullGen = 0; // bumped when the broadcast stops or starts
let up = { step: 0, lastDrop: 0, changedAt: 0, calmSince: 0 };
let shortfall = { behindMs: 0, backMs: 0, hard: false };
let vStatus = null;
let vPollStarted = false;

const vNow = () => Date.now();

function vQuality() {
  const name = vHooks.vset().quality;
  return vHooks.vq[name] ? name : '720p';
}

function vQualityInfo() {
  return vHooks.vq[vQuality()] || null;
}

function vFps() {
  return Number(vHooks.vset().fps) || 30;
}

function vAudioKbps() {
  return Number(vHooks.vset().audio_kbps) || 128;
}

function vPost(msg, transfer) {
  const w = vHooks.vw();
  if (w) w.postMessage(msg, transfer || []);
}

// ---------------------------------------------------------------- configurations

async function videoConfig(w, h, fps, kbps) {
  if (typeof VideoEncoder !== 'function') return null;
  const base = { width: w, height: h, framerate: fps, bitrate: kbps * 1000, latencyMode: 'realtime', avc: { format: 'avc' } };
  for (const codec of [h > 720 ? 'avc1.4d4028' : 'avc1.4d401f', 'avc1.42e01f', 'avc1.42001f']) {
    for (const hardwareAcceleration of ['prefer-hardware', 'no-preference']) {
      for (const mode of ['constant', null]) {
        const cand = { ...base, codec, hardwareAcceleration };
        if (mode) cand.bitrateMode = mode;
        try {
          const r = await VideoEncoder.isConfigSupported(cand);
          if (r && r.supported) return { config: r.config || cand, hw: hardwareAcceleration === 'prefer-hardware' };
        } catch (e) {
          // Counts as unsupported.
        }
      }
    }
  }
  return null;
}

// The engine's own AAC encoder when it has one, else the program's (the
// worker then uses its wrapper, told so by `viaProgram`; the page loads
// video-aac.js for its isConfigSupported).
async function audioConfig(rate, kbps = 128) {
  const full = { codec: 'mp4a.40.2', sampleRate: rate, numberOfChannels: 2, bitrate: kbps * 1000, aac: { format: 'aac' } };
  const plain = { codec: 'mp4a.40.2', sampleRate: rate, numberOfChannels: 2, bitrate: kbps * 1000 };
  const tryWith = async (enc, extra) => {
    if (!enc || typeof enc.isConfigSupported !== 'function') return null;
    for (const cand of [full, plain]) {
      try {
        const r = await enc.isConfigSupported(cand);
        if (r && r.supported) return { ...cand, ...(r.config || {}), ...extra };
      } catch (e) {
        // Counts as unsupported.
      }
    }
    return null;
  };
  return (await tryWith(typeof AudioEncoder === 'function' ? AudioEncoder : null, {}))
    || tryWith(typeof VadeAacEncoder === 'function' ? VadeAacEncoder : null, { viaProgram: true });
}

// ---------------------------------------------------------------- going live

async function goVade() {
  if (vStarting) return;
  const vs = vHooks.vset();
  const dests = Array.isArray(vs.destinations) ? vs.destinations : [];
  const on = dests.filter((d) => d && d.enabled);
  if (!on.length) {
    vHooks.vMsg('Add and turn on at least one place to go live.', true);
    return;
  }
  const keyless = on.find((d) => !d.key && d.kind !== 'custom');
  if (keyless) {
    vHooks.vMsg(`${keyless.name || 'A destination'} needs its stream key.`, true);
    return;
  }
  if (!vHooks.camIsOn()) vHooks.camOn();
  const q = vQualityInfo();
  vStarting = true;
  const btn = $('vGo');
  if (btn) btn.disabled = true;
  vHooks.vMsg('Starting…', false);
  try {
    const fps = vFps();
    const akbps = vAudioKbps();
    const vc = q ? await videoConfig(q.w, q.h, fps, q.kbps) : null;
    const rate = (typeof mix !== 'undefined' && mix && mix.rate) || 48000;
    const ac = await audioConfig(rate, akbps);
    if (!vc || !ac) throw "This PC can't encode video here — run \"Check my PC\" again.";
    if (typeof saveNow === 'function') await saveNow();
    const realRate = await invoke('video_start', {
      meta: { width: q.w, height: q.h, fps, video_kbps: q.kbps, audio_kbps: akbps },
    });
    if (realRate !== rate) ac.sampleRate = realRate;
    vPost({ type: 'start', cfg: { w: q.w, h: q.h, fps, rate: realRate, video: vc.config, audio: ac } });
    vVade = true;
    pullReset();
    upReset();
    shortfallReset();
    putText('vEnc', vc.hw ? 'Graphics card' : 'Processor');
    vHooks.vMsg('', false);
  } catch (e) {
    vHooks.vMsg(failureText(e), true);
    invoke('video_stop').catch(() => {});
  } finally {
    vStarting = false;
    if (btn) btn.disabled = false;
    paintVideo();
  }
}

function stopVade() {
  vVade = false;
  pullReset();
  shortfallReset();
  vPost({ type: 'stop' });
  // The last packets go out before the outputs close.
  setTimeout(() => invoke('video_stop').catch(() => {}), 400);
  paintVideo();
  if (!vHooks.tabShown()) {
    setTimeout(() => {
      if (vVade || vHooks.tabShown() || vHooks.mediaPlaying()) return;
      vHooks.camOff();
      vPost({ type: 'pause' });
    }, 600);
  }
}

function paintVideo() {
  const go = $('vGo');
  if (go) {
    go.textContent = vVade ? '■ STOP VIDEO' : '● GO VADE WITH VIDEO';
    go.classList.toggle('is-stop', vVade);
  }
  putHidden('videoBadge', !vVade);
  const quality = vQuality();
  const chips = $('vQuality');
  if (chips) {
    for (const c of chips.querySelectorAll('.chip')) {
      c.classList.toggle('on', c.dataset.q === quality);
      c.disabled = vVade;
    }
  }
  const cam = $('vCam');
  if (cam) cam.disabled = vVade;
  const aq = $('vAudioQ');
  if (aq) {
    const kbps = String(vAudioKbps());
    for (const c of aq.querySelectorAll('.chip')) {
      c.classList.toggle('on', c.dataset.kbps === kbps);
      c.disabled = vVade;
      c.title = vVade ? 'Stop the video to change it' : '';
    }
  }
  vHooks.renderDests();
}

// ---------------------------------------------------------------- packets

// One packet from the worker onto the line; when the line overflows the
// picture frames go and the picture waits for a key frame.
function pktSend(buf) {
  if (!vVade) return;
  const b = new Uint8Array(buf);
  if (b[0] === 2) {
    if (b[1] === 1) pktSkip = false;
    else if (pktSkip) return;
  }
  pktQ.push(b);
  if (pktQ.length > PKT_LINE_MAX) {
    pktQ = pktQ.filter((p) => p[0] !== 2);
    pktSkip = true;
  }
  if (!pktBusy) pktPump();
}

// [u32 LE length][packet] for each packet, in order.
function pktBody(batch) {
  const size = batch.reduce((n, p) => n + 4 + p.length, 0);
  const body = new Uint8Array(size);
  const view = new DataView(body.buffer);
  let at = 0;
  for (const p of batch) {
    view.setUint32(at, p.length, true);
    body.set(p, at + 4);
    at += 4 + p.length;
  }
  return body;
}

async function pktPump() {
  pktBusy = true;
  try {
    while (pktQ.length) {
      const batch = pktQ;
      pktQ = [];
      try {
        await invoke('video_packets', pktBody(batch));
      } catch (e) {
        // The next batch goes anyway.
      }
    }
  } finally {
    pktBusy = false;
  }
}

// ---------------------------------------------------------------- worker

// A program call that counts as failed once `ms` passed without its answer,
// so one lost answer cannot hold up a line of calls for good.
function invokeWithin(name, args, ms = ANSWER_LIMIT_MS) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject('The program did not answer in time.'), ms);
  });
  return Promise.race([invoke(name, args), late]).finally(() => clearTimeout(timer));
}

// One pull at a time: answers to pulls made together can come back in any
// order, and the worker would then put later sound before earlier. A tick
// while one is out is skipped; the next pull takes everything since. A pull
// given up (no answer in time, or the broadcast stopped or started) lets
// the next tick ask, and its answer, should it still come, is dropped.
async function pullSound() {
  if (pullBusy) return;
  pullBusy = true;
  const gen = pullGen;
  try {
    // On the clock the worker shares, so it can tell late sound from a late answer.
    const asked = performance.timeOrigin + performance.now();
    const got = readRawAudio(await invokeWithin('video_audio_pull'));
    if (got && gen === pullGen) vPost({ type: 'pcm', rate: got.rate, pcm: got.samples, asked }, [got.samples.buffer]);
  } catch (e) {
    // The next tick asks again.
  } finally {
    if (gen === pullGen) pullBusy = false;
  }
}

function pullReset() {
  pullGen++;
  pullBusy = false;
}

async function relayAac(m) {
  try {
    const bytes = await invoke('video_aac_encode', m.body);
    vPost({ type: 'aacr', id: m.id, bytes }, [bytes]);
  } catch (e) {
    vPost({ type: 'aacr', id: m.id, err: failureText(e) });
  }
}

function onWorker(ev) {
  const m = ev.data || {};
  switch (m.type) {
    case 'pkt':
      pktSend(m.buf);
      break;
    case 'tick':
      pullSound();
      break;
    case 'aac':
      relayAac(m);
      break;
    case 'stats':
      paintVideoHealth(m);
      break;
    case 'err':
      vHooks.vMsg(String(m.msg), true);
      if (m.fatal && vVade) stopVade();
      break;
    case 'wtick':
      if (typeof webFrame === 'function') webFrame();
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- health

// `hard`: the shortfall below holds, so the load reads as working hard, the
// higher the more frames are missing.
function vLoad(st, fps, hard = false) {
  const behind = st.live && st.encFps < fps - 3 ? 30 : 0;
  const load = Math.min(100, Math.round((st.queue / 4) * 50 + (st.slow / Math.max(1, fps)) * 100 + behind));
  if (!hard) return load;
  const missing = Math.round(100 * (1 - st.encFps / Math.max(1, fps)));
  return Math.max(load, HARD_LOAD, Math.min(100, missing));
}

function shortfallReset() {
  shortfall = { behindMs: 0, backMs: 0, hard: false };
}

// One stats report, covering `st.ms` of the worker's own time (a page too
// busy to read them as they come still counts them right): whether the
// encoded rate has stayed under two thirds of the chosen rate for
// SHORTFALL_MS, until it has been back at it for as long.
function shortfallStep(st, fps) {
  if (!st.live || !vVade) {
    shortfallReset();
    return false;
  }
  const ms = Number(st.ms) > 0 ? Number(st.ms) : 1000;
  if (st.encFps * 3 < fps * 2) {
    shortfall.behindMs += ms;
    shortfall.backMs = 0;
    if (shortfall.behindMs >= SHORTFALL_MS) shortfall.hard = true;
  } else {
    shortfall.backMs += ms;
    shortfall.behindMs = 0;
    if (shortfall.backMs >= SHORTFALL_MS) shortfall.hard = false;
  }
  return shortfall.hard;
}

// The sound line and whether it is bad.
function vSndText(st, akbps) {
  if (!st.live) return { text: 'starts when you go live', bad: false };
  const s = st.snd || {};
  if (s.err) return { text: '❌ ' + s.err, bad: true };
  if (s.in < s.rate * 0.5) return { text: '❌ No radio sound reaching the video', bad: true };
  if (s.packets < 5) return { text: '❌ Sound encoder gives nothing', bad: true };
  if (s.peak < 0.003) return { text: '⚠ Sending, but your radio mix is silent — play a deck or turn on the input', bad: true };
  return {
    text: `✓ Sending · AAC ${akbps} kbps · ${Math.round(s.rate / 1000)} kHz · level ${Math.round(20 * Math.log10(s.peak))} dB`,
    bad: false,
  };
}

function vHealth(st, hard = false) {
  const fps = vFps();
  const load = vLoad(st, fps, hard);
  return {
    fps: st.live ? `${st.encFps} / ${fps} per second` : `${st.fps} / ${fps} (preview)`,
    stats: st.live ? `${vQuality()} · ${fps} fps · ${st.dropped || 0} skipped${upNote()}` : 'preview',
    load,
    loadText: load > 60 ? LOAD_HARD_TEXT : 'Light — your radio stream is safe.',
    snd: vSndText(st, vAudioKbps()),
  };
}

// Named apart from the radio's health card painter: the page's scripts
// share one scope.
function paintVideoHealth(st) {
  const h = vHealth(st, shortfallStep(st, vFps()));
  putText('vFps', h.fps);
  putText('vStats', h.stats);
  const bar = $('vLoadBar');
  if (bar) {
    bar.style.width = Math.max(8, h.load) + '%';
    bar.classList.toggle('warn', h.load > 60);
  }
  putText('vLoadText', h.loadText);
  const snd = putText('vSnd', h.snd.text);
  if (snd) snd.classList.toggle('bad', h.snd.bad);
}

// ---------------------------------------------------------------- upload protection

function upReset() {
  const t = vNow();
  up = { step: 0, lastDrop: 0, changedAt: t, calmSince: t };
}

function upSet(step) {
  if (step === up.step) return;
  up.step = step;
  up.changedAt = up.calmSince = vNow();
  const q = vQualityInfo();
  if (q) vPost({ type: 'bitrate', bps: q.kbps * 1000 * UP_STEPS[step] });
}

function upCheck(status) {
  const outs = ((status && status.outputs) || []).filter((o) => o.state === 'vade');
  if (!outs.length) return;
  const queue = Math.max(...outs.map((o) => o.queue || 0));
  const drops = outs.reduce((n, o) => n + (o.dropped || 0), 0);
  const newDrops = drops > up.lastDrop;
  up.lastDrop = drops;
  const t = vNow();
  if ((queue > 20 || newDrops) && t - up.changedAt > 4000) {
    upSet(Math.min(3, up.step + 1));
    up.calmSince = t;
  } else if (queue > 5 || newDrops) {
    up.calmSince = t;
  } else if (up.step > 0 && t - up.calmSince > 30000) {
    upSet(up.step - 1);
  }
}

function upNote() {
  if (!vVade || up.step <= 0) return '';
  return ` · internet tight: video at ${Math.round(UP_STEPS[up.step] * 100)}% to protect your radio`;
}

// ---------------------------------------------------------------- polling

async function pollVideo() {
  try {
    if (vVade) {
      try {
        vStatus = await invoke('video_status');
      } catch (e) {
        // The previous answer stands.
      }
      upCheck(vStatus);
      paintVideo();
    }
    vHooks.followSong();
  } finally {
    setTimeout(pollVideo, 1000);
  }
}

// Started once, by the view when it binds its controls.
function startVideoPolling() {
  if (vPollStarted) return;
  vPollStarted = true;
  pollVideo();
}
