'use strict';
// The video worker: draws the program picture on an off-screen canvas at
// the video's size and rate (the preview and, while live, what is encoded),
// encodes it as H.264 and the radio sound as AAC, and posts every packet to
// the page. Nothing here is shared with the page but messages.
//
// Loaded as a worker it answers messages; loaded into a bare context (the
// Node tests) it only defines its functions and state.

if (typeof importScripts === 'function') importScripts('video-aac.js');

const FONT = 'system-ui, Segoe UI, sans-serif';
const MONO = 'ui-monospace, Consolas, monospace';
const AAC_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000];

let canvas = null;
let g = null;
let W = 1280;
let H = 720;
let FPS = 30;
let pic = null; // the newest frame or picture
let camCopy = null; // the camera's newest picture, copied out of its frame
let camCopyG = null;
let adj = { fit: 'fill', zoom: 1, x: 0, y: 0, crop_l: 0, crop_r: 0, crop_t: 0, crop_b: 0 };
let covers = [];
let ov = { showLogo: true, showNow: true, showClock: true, showVade: true, logoText: '', logo: null, now: null, cover: null };
let nowSince = 0;
let scratch = null;
let scratchG = null;
let drawTimer = null;
let webTimer = null;

let live = false;
let venc = null;
let aenc = null;
let t0 = 0;
let frameNo = 0;
let sentVcfg = null;
let sentAcfg = false;
let aRate = 48000;
let aFrames = 0;
let aBase = null;
let vBase = null;
let tickTimer = null;
let snd = { inFrames: 0, peak: 0, packets: 0, err: '' };
let stats = { drawn: 0, encoded: 0, dropped: 0, slow: 0, lastAt: 0 };

// Sound calls waiting for the page's relay to the program.
let aacCalls = new Map();
let aacNext = 1;

const now = () => performance.now();

function post(msg, transfer) {
  self.postMessage(msg, transfer || []);
}

function errText(e) {
  return e && e.message ? e.message : String(e);
}

// ---------------------------------------------------------------- packets

// [kind][key][timestamp ms, u32 LE][payload]
function packetBytes(kind, key, t, payload) {
  const out = new Uint8Array(6 + payload.length);
  out[0] = kind;
  out[1] = key ? 1 : 0;
  new DataView(out.buffer).setUint32(2, Math.max(0, Math.round(t)) >>> 0, true);
  out.set(payload, 6);
  return out;
}

function sendPacket(kind, key, t, payload) {
  const bytes = packetBytes(kind, key, t, payload);
  post({ type: 'pkt', buf: bytes.buffer }, [bytes.buffer]);
}

// A description is an ArrayBuffer or a view of one.
function asBytes(d) {
  return ArrayBuffer.isView(d) ? new Uint8Array(d.buffer, d.byteOffset, d.byteLength) : new Uint8Array(d);
}

function chunkBytes(chunk) {
  const bytes = new Uint8Array(chunk.byteLength);
  chunk.copyTo(bytes);
  return bytes;
}

function onVideoChunk(chunk, meta) {
  const desc = meta && meta.decoderConfig && meta.decoderConfig.description;
  if (desc) {
    const bytes = asBytes(desc);
    const text = bytes.join(',');
    if (text !== sentVcfg) {
      sendPacket(0, 1, 0, bytes);
      sentVcfg = text;
    }
  }
  sendPacket(2, chunk.type === 'key', Math.round(chunk.timestamp / 1000), chunkBytes(chunk));
}

// The AudioSpecificConfig an ADTS header describes, and the header's length
// (9 with a checksum); nothing when `bytes` does not start with one.
function adtsConfig(bytes) {
  if (bytes.length <= 7 || bytes[0] !== 0xff || (bytes[1] & 0xf6) !== 0xf0) return null;
  const profile = (bytes[2] >> 6) + 1;
  const freq = (bytes[2] >> 2) & 0x0f;
  const channels = (bytes[2] & 1) * 4 + (bytes[3] >> 6);
  const config = new Uint8Array([profile * 8 + (freq >> 1), ((freq & 1) ? 0x80 : 0) + channels * 8]);
  return { config, header: (bytes[1] & 1) ? 7 : 9 };
}

// AAC-LC stereo at `rate`, for encoders that describe nothing.
function builtAacConfig(rate) {
  const at = AAC_RATES.indexOf(rate);
  const freq = at < 0 ? 0 : at;
  return new Uint8Array([2 * 8 + (freq >> 1), ((freq & 1) ? 0x80 : 0) + 2 * 8]);
}

function onSoundChunk(chunk, meta) {
  let bytes = chunkBytes(chunk);
  const adts = adtsConfig(bytes);
  if (adts) bytes = bytes.subarray(adts.header);
  if (!sentAcfg) {
    const desc = meta && meta.decoderConfig && meta.decoderConfig.description;
    let cfg;
    if (desc) {
      cfg = asBytes(desc);
    } else {
      cfg = adts ? adts.config : builtAacConfig(aRate);
    }
    sendPacket(1, 0, 0, cfg);
    sentAcfg = true;
  }
  snd.packets++;
  sendPacket(3, 0, Math.round(chunk.timestamp / 1000), bytes);
}

// ---------------------------------------------------------------- sound

// The sound encoder: the engine's own when it has AAC, else the program's
// through the page.
function soundEncoder(init, cfg) {
  if (typeof AudioEncoder === 'function' && cfg.codec && !cfg.viaProgram) return new AudioEncoder(init);
  return new VadeAacEncoder(init, aacTransport);
}

function aacTransport(body) {
  return new Promise((resolve, reject) => {
    const id = aacNext++;
    aacCalls.set(id, { resolve, reject });
    post({ type: 'aac', id, body }, [body]);
  });
}

function onAacAnswer(m) {
  const call = aacCalls.get(m.id);
  if (!call) return;
  aacCalls.delete(m.id);
  if (m.err !== undefined) call.reject(new Error(String(m.err)));
  else call.resolve(m.bytes);
}

// Where `n` new frames go on the sound timeline: their timestamp in µs, or
// null when they are dropped for running ahead. The page asked for them at
// worker time `asked` and they arrived at `wall` (ms); the program took
// them in between. A busy page may hand an answer on a second or more
// after the program took its sound, so the sound is behind only as far as
// it lags the asking, and ahead only as far as it leads the arrival.
function soundPlace(n, wall, asked = wall) {
  const at = Math.min(asked, wall);
  if (aBase === null) aBase = Math.max(0, at - (n / aRate) * 1000);
  const end = aBase + ((aFrames + n) / aRate) * 1000;
  if (end > wall + 400) return null;
  if (end < at - 400) aBase = at - ((aFrames + n) / aRate) * 1000;
  const ts = Math.round((aBase + (aFrames / aRate) * 1000) * 1000);
  aFrames += n;
  return ts;
}

// `asked`: when the page asked for this sound, as time origin plus now.
function onPcm(rate, pcm, asked) {
  if (!live || !aenc || !pcm || !pcm.length) return;
  if (rate !== aRate) {
    snd.err = `sound card changed to ${rate} Hz — stop and start the video again`;
    return;
  }
  const n = Math.floor(pcm.length / 2);
  snd.inFrames += n;
  let peak = 0;
  for (let i = 0; i < pcm.length; i += 16) peak = Math.max(peak, Math.abs(pcm[i]));
  snd.peak = peak;
  const wall = now() - t0;
  const ts = soundPlace(n, wall, Number.isFinite(asked) ? asked - (performance.timeOrigin || 0) - t0 : wall);
  if (ts === null) return;
  const init = { format: 'f32', sampleRate: aRate, numberOfFrames: n, numberOfChannels: 2, timestamp: ts, data: pcm.subarray(0, n * 2) };
  let data = null;
  try {
    data = typeof AudioData === 'function' ? new AudioData(init) : init;
    aenc.encode(data);
  } catch (e) {
    post({ type: 'err', msg: 'Sound encoder: ' + errText(e) });
  } finally {
    if (data && typeof data.close === 'function') data.close();
  }
}

// ---------------------------------------------------------------- encoding

async function startEncoding(cfg) {
  try {
    aRate = cfg.rate;
    W = cfg.w;
    H = cfg.h;
    FPS = cfg.fps;
    if (canvas) {
      canvas.width = W;
      canvas.height = H;
    }
    t0 = now();
    frameNo = 0;
    sentVcfg = null;
    sentAcfg = false;
    aFrames = 0;
    aBase = null;
    stats.dropped = 0;
    snd = { inFrames: 0, peak: 0, packets: 0, err: '' };
    venc = new VideoEncoder({
      output: onVideoChunk,
      error: (e) => post({ type: 'err', msg: 'Video encoder stopped: ' + errText(e) }),
    });
    venc.configure(cfg.video);
    vBase = cfg.video;
    aenc = soundEncoder({
      output: onSoundChunk,
      error: (e) => {
        snd.err = errText(e);
        post({ type: 'err', msg: 'Sound encoder stopped: ' + errText(e) });
      },
    }, cfg.audio);
    aenc.configure(cfg.audio);
    live = true;
    clearInterval(tickTimer);
    tickTimer = setInterval(() => post({ type: 'tick' }), 40);
    startDrawing();
  } catch (e) {
    live = false;
    for (const enc of [venc, aenc]) {
      try {
        if (enc) enc.close();
      } catch (e2) {
        // Never configured.
      }
    }
    venc = null;
    aenc = null;
    post({ type: 'err', msg: errText(e), fatal: true });
  }
}

async function stopEncoding() {
  live = false;
  clearInterval(tickTimer);
  tickTimer = null;
  const encoders = [venc, aenc];
  venc = null;
  aenc = null;
  for (const enc of encoders) {
    try {
      if (enc && enc.state === 'configured') await enc.flush();
    } catch (e) {
      // A failing flush still closes below.
    }
  }
  for (const enc of encoders) {
    try {
      if (enc) enc.close();
    } catch (e) {
      // Already closed.
    }
  }
  post({ type: 'stopped' });
}

function setBitrate(bps) {
  if (!live || !venc || !vBase) return;
  try {
    venc.configure({ ...vBase, bitrate: Math.round(bps) });
    frameNo = 0;
  } catch (e) {
    // The old rate goes on.
  }
}

function encodeFrame() {
  if (!venc) return;
  if (venc.encodeQueueSize > 3) {
    stats.dropped++;
    return;
  }
  let frame;
  try {
    frame = new VideoFrame(canvas, { timestamp: Math.round((now() - t0) * 1000) });
  } catch (e) {
    return;
  }
  const keyFrame = frameNo % (2 * FPS) === 0;
  frameNo++;
  try {
    venc.encode(frame, { keyFrame });
    stats.encoded++;
  } catch (e) {
    post({ type: 'err', msg: 'Video encoder: ' + errText(e) });
  } finally {
    frame.close();
  }
}

// ---------------------------------------------------------------- picture

// Where the picture goes: the source rectangle (crop, at least 16 pixels
// each way) and the canvas rectangle (fit, zoom, shift); black when the
// picture may leave parts of the canvas uncovered.
function placePicture(fw, fh, cw, ch, a) {
  const sx = fw * a.crop_l;
  const sy = fh * a.crop_t;
  const sw = Math.max(16, fw * (1 - a.crop_l - a.crop_r));
  const sh = Math.max(16, fh * (1 - a.crop_t - a.crop_b));
  let dw;
  let dh;
  if (a.fit === 'stretch') {
    dw = cw;
    dh = ch;
  } else {
    const k = a.fit === 'fit' ? Math.min(cw / sw, ch / sh) : Math.max(cw / sw, ch / sh);
    dw = sw * k;
    dh = sh * k;
  }
  dw *= a.zoom;
  dh *= a.zoom;
  const dx = (cw - dw) / 2 + (a.x * (cw + dw)) / 2;
  const dy = (ch - dh) / 2 + (a.y * (ch + dh)) / 2;
  const black = a.fit === 'fit' || a.zoom < 1 || a.x !== 0 || a.y !== 0;
  return { sx, sy, sw, sh, dx, dy, dw, dh, black };
}

// A cover's box on the canvas (at least 4 pixels each way) and the size it
// is pixelated down to.
function coverBox(c, cw, ch, s) {
  const x = Math.round(c.x * cw);
  const y = Math.round(c.y * ch);
  const w = Math.round(Math.max(4, c.w * cw));
  const h = Math.round(Math.max(4, c.h * ch));
  const tw = Math.max(2, Math.round(w / (14 * s)));
  const th = Math.max(2, Math.round(h / (14 * s)));
  return { x, y, w, h, tw, th };
}

// `text` cut from its end until it and "…" fit `width`.
function shorten(ctx, text, width) {
  if (ctx.measureText(text).width <= width) return text;
  let t = text;
  while (t.length > 1 && ctx.measureText(t + '…').width > width) t = t.slice(0, -1);
  return t + '…';
}

// The card's slide-in: 0 at a title change, 1 after 600 ms, eased.
function slideIn(elapsed) {
  const k = Math.min(1, Math.max(0, elapsed) / 600);
  return 1 - (1 - k) ** 3;
}

function roundBox(x, y, w, h, r, fill) {
  g.beginPath();
  g.moveTo(x + r, y);
  g.arcTo(x + w, y, x + w, y + h, r);
  g.arcTo(x + w, y + h, x, y + h, r);
  g.arcTo(x, y + h, x, y, r);
  g.arcTo(x, y, x + w, y, r);
  g.closePath();
  g.fillStyle = fill;
  g.fill();
}

function picSize(p) {
  return [p.displayWidth || p.width || 0, p.displayHeight || p.height || 0];
}

function drawPicture() {
  if (!pic) {
    const grad = g.createRadialGradient(0.35 * W, 0.35 * H, 10, 0.5 * W, 0.5 * H, 0.7 * W);
    grad.addColorStop(0, '#2b2140');
    grad.addColorStop(1, '#0b0d12');
    g.fillStyle = grad;
    g.fillRect(0, 0, W, H);
    return;
  }
  const [fw, fh] = picSize(pic);
  const p = placePicture(fw, fh, W, H, adj);
  if (p.black) {
    g.fillStyle = '#000';
    g.fillRect(0, 0, W, H);
  }
  try {
    g.drawImage(pic, p.sx, p.sy, p.sw, p.sh, p.dx, p.dy, p.dw, p.dh);
  } catch (e) {
    // A released frame draws nothing until the next one.
  }
}

function drawCovers(s) {
  for (const c of covers) {
    const b = coverBox(c, W, H, s);
    if (c.mode === 'black') {
      g.fillStyle = '#000';
      g.fillRect(b.x, b.y, b.w, b.h);
      continue;
    }
    if (!scratch) {
      scratch = new OffscreenCanvas(Math.max(64, b.tw), Math.max(64, b.th));
      scratchG = scratch.getContext('2d');
    } else if (scratch.width < b.tw || scratch.height < b.th) {
      scratch.width = Math.max(scratch.width, b.tw);
      scratch.height = Math.max(scratch.height, b.th);
    }
    scratchG.imageSmoothingEnabled = true;
    scratchG.drawImage(canvas, b.x, b.y, b.w, b.h, 0, 0, b.tw, b.th);
    g.imageSmoothingEnabled = false;
    g.drawImage(scratch, 0, 0, b.tw, b.th, b.x, b.y, b.w, b.h);
    g.imageSmoothingEnabled = true;
  }
}

function drawOverlays(s, t) {
  const pad = 22 * s;
  let y = pad;
  g.textBaseline = 'middle';
  if (ov.showVade) {
    g.font = `800 ${16 * s}px ${FONT}`;
    const label = live ? '● VADE' : 'PREVIEW';
    roundBox(pad, y, g.measureText(label).width + 22 * s, 30 * s, 7 * s, live ? '#E11D48' : 'rgba(20,24,33,.85)');
    g.fillStyle = '#fff';
    g.fillText(label, pad + 11 * s, y + 15.5 * s);
    y += 38 * s;
  }
  if (ov.showClock) {
    g.font = `700 ${17 * s}px ${MONO}`;
    const text = new Date().toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' });
    roundBox(pad, y, g.measureText(text).width + 18 * s, 28 * s, 6 * s, 'rgba(0,0,0,.6)');
    g.fillStyle = '#fff';
    g.fillText(text, pad + 9 * s, y + 14.5 * s);
  }
  if (ov.showLogo) {
    if (ov.logo) {
      const [lw0, lh0] = picSize(ov.logo);
      if (lw0 > 0 && lh0 > 0) {
        const lh = 64 * s;
        const lw = Math.min(0.3 * W, (lw0 * lh) / lh0);
        const k = Math.min(lw / lw0, lh / lh0);
        g.globalAlpha = 0.95;
        g.drawImage(ov.logo, W - pad - lw0 * k, pad, lw0 * k, lh0 * k);
        g.globalAlpha = 1;
      }
    } else if (ov.logoText) {
      g.font = `900 ${20 * s}px ${FONT}`;
      const w = g.measureText(ov.logoText).width + 28 * s;
      roundBox(W - pad - w, pad, w, 40 * s, 10 * s, 'rgba(255,138,61,.94)');
      g.fillStyle = '#0b0d12';
      g.fillText(ov.logoText, W - pad - w + 14 * s, pad + 21 * s);
    }
  }
  const nowOn = ov.now && ov.now.title;
  if (ov.showNow && nowOn) drawNowCard(s, pad, slideIn(t - nowSince));
}

function drawNowCard(s, pad, ease) {
  const ch = 76 * s;
  const cx = pad - (1 - ease) * 420 * s;
  const cy = H - pad - ch;
  g.textBaseline = 'alphabetic';
  g.font = `700 ${21 * s}px ${FONT}`;
  const title = shorten(g, String(ov.now.title), 520 * s);
  const titleW = g.measureText(title).width;
  g.font = `500 ${15 * s}px ${FONT}`;
  const sub = shorten(g, [ov.now.artist, ov.now.album].filter((v) => v).join(' · '), 520 * s);
  const subW = g.measureText(sub).width;
  const coverW = ov.cover ? ch - 16 * s : 0;
  const w = 24 * s + coverW + (coverW ? 14 * s : 0) + Math.max(titleW, subW, 120 * s);
  g.globalAlpha = ease;
  const grad = g.createLinearGradient(cx, 0, cx + w, 0);
  grad.addColorStop(0, 'rgba(11,13,18,.92)');
  grad.addColorStop(1, 'rgba(11,13,18,.7)');
  roundBox(cx, cy, w, ch, 12 * s, grad);
  g.fillStyle = '#FF8A3D';
  g.fillRect(cx, cy + 8 * s, 4 * s, ch - 16 * s);
  let tx = cx + 16 * s;
  if (coverW) {
    try {
      g.drawImage(ov.cover, tx, cy + 8 * s, coverW, coverW);
    } catch (e) {
      // A cover that cannot be drawn leaves its place empty.
    }
    tx += coverW + 14 * s;
  }
  g.font = `700 ${11 * s}px ${FONT}`;
  g.fillStyle = '#FFD2B3';
  g.fillText('NOW PLAYING', tx, cy + 24 * s);
  g.font = `700 ${21 * s}px ${FONT}`;
  g.fillStyle = '#fff';
  g.fillText(title, tx, cy + 48 * s);
  g.font = `500 ${15 * s}px ${FONT}`;
  g.fillStyle = '#c9cfdb';
  g.fillText(sub, tx, cy + 68 * s);
  g.globalAlpha = 1;
}

function drawOnce() {
  if (!g) return;
  const t = now();
  const s = H / 720;
  drawPicture();
  drawCovers(s);
  drawOverlays(s, t);
  stats.drawn++;
  if (live) encodeFrame();
  if (now() - t > 1000 / FPS) stats.slow++;
  reportStats();
}

function reportStats() {
  const t = now();
  const elapsed = t - stats.lastAt;
  if (elapsed < 1000) return;
  const per = 1000 / elapsed;
  post({
    type: 'stats',
    ms: Math.round(elapsed),
    fps: Math.round(stats.drawn * per),
    encFps: Math.round(stats.encoded * per),
    dropped: stats.dropped,
    slow: stats.slow,
    queue: venc ? venc.encodeQueueSize : 0,
    live,
    snd: { in: Math.round(snd.inFrames * per), peak: snd.peak, packets: Math.round(snd.packets * per), err: snd.err, rate: aRate },
  });
  stats.drawn = 0;
  stats.encoded = 0;
  stats.slow = 0;
  stats.lastAt = t;
  snd.inFrames = 0;
  snd.packets = 0;
  snd.peak = 0;
}

function startDrawing() {
  clearInterval(drawTimer);
  stats.drawn = 0;
  stats.encoded = 0;
  stats.slow = 0;
  stats.lastAt = now();
  drawTimer = setInterval(drawOnce, 1000 / FPS);
}

// ---------------------------------------------------------------- sources

function releasePic() {
  if (pic && typeof pic.close === 'function') pic.close();
  pic = null;
}

// Draws a camera frame into the worker's own copy and closes it at once:
// the browser hands out no more of a camera's frames while two are open in
// the page, this worker included, so with a frame kept here until the next
// came, any one frame left open elsewhere would stop the camera.
function takeCamFrame(frame) {
  try {
    const [w, h] = picSize(frame);
    if (!camCopy) {
      camCopy = new OffscreenCanvas(w, h);
      camCopyG = camCopy.getContext('2d', { alpha: false });
    } else if (camCopy.width !== w || camCopy.height !== h) {
      camCopy.width = w;
      camCopy.height = h;
    }
    camCopyG.drawImage(frame, 0, 0, w, h);
    if (pic !== camCopy) releasePic();
    pic = camCopy;
  } catch (e) {
    // The picture stays until a frame draws.
  } finally {
    frame.close();
  }
}

// ---------------------------------------------------------------- messages

function setOv(fields) {
  if ('now' in fields) {
    const was = ov.now && ov.now.title;
    const is = fields.now && fields.now.title;
    if (is !== was) nowSince = now();
  }
  Object.assign(ov, fields);
}

function onMsg(ev) {
  const m = ev.data || {};
  switch (m.type) {
    case 'init':
      canvas = m.canvas;
      W = m.w;
      H = m.h;
      FPS = m.fps;
      canvas.width = W;
      canvas.height = H;
      g = canvas.getContext('2d', { alpha: false, desynchronized: true });
      startDrawing();
      break;
    case 'size':
      if (live) break;
      W = m.w;
      H = m.h;
      FPS = m.fps;
      if (canvas) {
        canvas.width = W;
        canvas.height = H;
      }
      startDrawing();
      break;
    case 'cam':
      if (m.frame) takeCamFrame(m.frame);
      else releasePic();
      break;
    case 'frame':
      releasePic();
      pic = m.frame || null;
      break;
    case 'adj':
      Object.assign(adj, m.adj || {});
      break;
    case 'covers':
      covers = Array.isArray(m.covers) ? m.covers : [];
      break;
    case 'ov':
      setOv(m.ov || {});
      break;
    case 'web':
      clearInterval(webTimer);
      webTimer = null;
      if (m.fps > 0) webTimer = setInterval(() => post({ type: 'wtick' }), 1000 / m.fps);
      break;
    case 'wtick':
      break;
    case 'pause':
      clearInterval(drawTimer);
      drawTimer = null;
      break;
    case 'resume':
      if (!drawTimer && g) startDrawing();
      break;
    case 'start':
      startEncoding(m.cfg || {});
      break;
    case 'stop':
      stopEncoding();
      break;
    case 'bitrate':
      setBitrate(m.bps);
      break;
    case 'pcm':
      onPcm(m.rate, m.pcm, m.asked);
      break;
    case 'aacr':
      onAacAnswer(m);
      break;
    default:
      break;
  }
}

if (typeof importScripts === 'function') self.onmessage = onMsg;
