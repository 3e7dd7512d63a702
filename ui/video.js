'use strict';
// Video view, studio core: the PC check, the main screen and its encoder
// worker, the picture sources (camera, video file, screen, web page, and the
// playlist and TV link of video-list.js), the quality and sound-quality
// chips, the web page source with its click mode, and the video file's own
// sound, which goes to the program's mixer and is never played by the page.
//
// Everything runs on the page's one thread; the worker talks by messages
// only, and frames move to it by transfer. Work that waits (a source
// starting, a web page opening, a picture request) checks on return that
// nothing replaced it meanwhile. The other video scripts are reached only
// from inside functions, each guarded so a missing one leaves its part out.

const VQ = {
  '480p': { w: 854, h: 480, kbps: 1200 },
  '720p': { w: 1280, h: 720, kbps: 2500 },
  '1080p': { w: 1920, h: 1080, kbps: 4500 },
};
const AUDIO_KBPS = [96, 128, 192];
const WEB_FPS = 10;
const SOUND_PIECE_S = 0.02;
// The most sound that waits on its line for the program: the mixer keeps
// no more than this of an outside feed anyway.
const SOUND_LINE_S = 0.5;
const READY_KEY = 'vorell.videoReady';
const VIEWER_GONE = 'The web page viewer';

const TEXT_NO_H264 = "This PC can't encode H.264 video here. Update the system and Chromium, then try again.";
const TEXT_NO_AAC = "This PC can't encode AAC sound here. Update the system and Chromium, then try again.";
const TEXT_NO_CAM = 'No camera found — plug one in (USB webcam or capture card).';
const TEXT_CAM_BLOCKED = "Camera blocked — allow VORELL Vade to use the camera (the system's settings → Privacy → Camera).";
const TEXT_FILE_BAD = "This video file can't be played here — try an MP4 (H.264).";

let vSource = 'camera';
let vWorker = null;
let vFileName = '';

let vBound = false;
let vFile = null; // the chosen File
let vStream = null; // the running picture stream
let vCamGen = 0; // bumped by every stop; a start that sees it move gives up
let vCamPending = -1; // the generation whose start is under way
let vFileEl = null;
let vFileUrl = '';
let vGrabEl = null;
let vGrabTimer = null;

let vWebOn = false;
let vWebTry = 0;
let vWebOpening = 0; // webpage_open calls under way
let vWebBusy = false;
let vWebTimer = null;
let vWebClearTimer = null;
let vClickOn = false;

let vSndCtx = null;
let vSndReady = null; // the worklet module loading
let vSnd = null; // the running capture: {media, node, src, floats, count}
const vSndSources = new WeakMap(); // an element gets one source node for life
let vSndLine = []; // switches {set} and pieces {rate, floats, count} not yet sent
let vSndSending = false;

// ---------------------------------------------------------------- settings

// The page's defaults filled into a settings.video record, in place.
function vDefaults(v) {
  if (!VQ[v.quality]) v.quality = '720p';
  if (!Number(v.fps)) v.fps = 30;
  for (const k of ['show_logo', 'show_now_playing', 'show_clock', 'show_vade', 'file_sound']) {
    if (typeof v[k] !== 'boolean') v[k] = true;
  }
  if (typeof v.file_sound_gain !== 'number' || !Number.isFinite(v.file_sound_gain)) v.file_sound_gain = 1;
  if (!AUDIO_KBPS.includes(Number(v.audio_kbps))) v.audio_kbps = 128;
  if (!Array.isArray(v.destinations)) v.destinations = [];
  return v;
}

function vset() {
  if (typeof settings === 'undefined' || !settings) return vDefaults({});
  if (!settings.video || typeof settings.video !== 'object') settings.video = {};
  return vDefaults(settings.video);
}

function vMsg(text, bad) {
  const m = typeof $ === 'function' ? $('vMsg') : null;
  if (!m) return;
  m.textContent = text || '';
  m.classList.toggle('bad-text', !!bad && !!text);
}

function vTabShown() {
  const view = document.getElementById('viewVideo');
  return !!view && !view.hidden;
}

// The playlist and TV scripts may keep their state in a variable or a function.
function vlIsPlaying() {
  if (typeof vlPlaying === 'undefined') return false;
  return typeof vlPlaying === 'function' ? !!vlPlaying() : !!vlPlaying;
}

function tvIsPlaying() {
  if (typeof tvPlaying === 'undefined') return false;
  return typeof tvPlaying === 'function' ? !!tvPlaying() : !!tvPlaying;
}

const vCall = (name, ...args) => (typeof globalThis[name] === 'function' ? globalThis[name](...args) : undefined);

// ---------------------------------------------------------------- pure helpers

// The PC check's lines from what it found: cam is {labels} or {blocked}.
function pcFindings(vc, ac, cam) {
  const line = (ok, text) => (ok ? '✅ ' : '❌ ') + text;
  let camLine;
  if (cam && cam.blocked) camLine = line(false, TEXT_CAM_BLOCKED);
  else if (cam && cam.labels && cam.labels.length) {
    const more = cam.labels.length > 1 ? ` (+${cam.labels.length - 1} more)` : '';
    camLine = line(true, 'Camera: ' + (cam.labels[0] || 'found') + more);
  } else camLine = line(false, TEXT_NO_CAM);
  return [
    vc
      ? line(true, vc.hw ? 'Video encoder: your graphics card (fast, cool)' : 'Video encoder: your processor (works, uses more CPU)')
      : line(false, TEXT_NO_H264),
    ac ? line(true, 'Sound encoder: AAC, ready') : line(false, TEXT_NO_AAC),
    camLine,
  ];
}

// The picture selector's entries for the cameras found (each {deviceId,
// label}), the chosen file's name and whether the screen can be shared.
function camOptions(cams, fileName, screenOk) {
  const opts = cams.length
    ? cams.map((c, i) => ({ value: c.deviceId, label: '📷 ' + (c.label || 'Camera ' + (i + 1)) }))
    : [{ value: '', label: '📷 No camera found' }];
  opts.push({ value: '__file', label: fileName ? `🎞 ${fileName} (pick another…)` : '🎞 Play a video file from my PC…' });
  opts.push({ value: '__list', label: '📺 Video playlist' });
  opts.push({ value: '__tv', label: '📡 Vade TV link (.m3u8)' });
  opts.push({ value: '__web', label: '🌐 Web page (address)…' });
  if (screenOk) opts.push({ value: '__screen', label: '🖥 Share my screen or a window…' });
  return opts;
}

// The selector's value for a source; the camera source shows the saved
// camera when it is present, else the first one.
function camValue(source, saved, cams) {
  if (source !== 'camera') return '__' + source;
  if (saved && cams.some((c) => c.deviceId === saved)) return saved;
  return cams.length ? cams[0].deviceId : '';
}

// ---------------------------------------------------------------- start and tabs

function vWaitForSettings() {
  if (typeof settings !== 'undefined' && settings && typeof document !== 'undefined') bindVideo();
  else setTimeout(vWaitForSettings, 200);
}

function bindVideo() {
  if (vBound) return;
  vBound = true;
  Object.assign(vHooks, {
    vq: VQ,
    vset,
    vMsg,
    vw: () => vWorker,
    camIsOn: () => !!vStream || vWebOn,
    camOn,
    camOff,
    renderDests: () => vCall('renderDests'),
    tabShown: vTabShown,
    mediaPlaying: () => vlIsPlaying() || tvIsPlaying(),
    followSong: () => vCall('followNowPlaying'),
  });
  const vs = vset();
  const ready = readStored(READY_KEY);
  if (ready === 'hw' || ready === 'sw') putText('vEnc', ready === 'hw' ? 'Graphics card' : 'Processor');

  onEl('vCheck', 'click', checkPc);
  onEl('vGo', 'click', () => (vVade ? stopVade() : goVade()));
  onEl('vCam', 'change', onCamPick);
  onEl('vFileInput', 'change', onFilePicked);
  const quality = $('vQuality');
  if (quality) quality.addEventListener('click', (e) => {
    const chip = e.target.closest('.chip');
    if (chip && chip.dataset.q) setQuality(chip.dataset.q);
  });
  const audioQ = $('vAudioQ');
  if (audioQ) audioQ.addEventListener('click', (e) => {
    const chip = e.target.closest('.chip');
    if (chip && chip.dataset.kbps) setAudioKbps(Number(chip.dataset.kbps));
  });
  bindSoundRow(vs);
  bindWebRow(vs);

  for (const name of ['bindPicture', 'bindOverlays', 'bindDests', 'bindVideoList', 'bindTv']) {
    try {
      vCall(name);
    } catch (e) {
      // One part failing to bind leaves the rest of the view working.
      console.warn(name, e);
    }
  }
  paintVideo();
  paintSoundRow();
  startVideoPolling();
  if (vTabShown()) videoViewShown(true);
}

function videoViewShown(on) {
  if (!vBound) return;
  if (on) {
    const ready = readStored(READY_KEY);
    if (ready !== 'hw' && ready !== 'sw') {
      putHidden('vSetup', false);
      putHidden('vMain', true);
    } else {
      showVideoMain();
    }
  } else if (!vVade && !vlIsPlaying() && !tvIsPlaying()) {
    camOff();
    vPost({ type: 'pause' });
  }
}

function showVideoMain() {
  putHidden('vSetup', true);
  putHidden('vMain', false);
  if (!vWorker) startWorker();
  closeOtherPanels();
  if (vTabShown()) {
    vPost({ type: 'resume' });
    camOn();
  }
  listCams();
}

function startWorker() {
  const canvas = $('vCanvas');
  if (!canvas || typeof canvas.transferControlToOffscreen !== 'function') {
    vMsg(TEXT_NO_H264, true);
    return;
  }
  vWorker = new Worker('video-worker.js');
  vWorker.onmessage = onWorker;
  vWorker.onerror = (e) => vMsg(failureText(e.message || e), true);
  const off = canvas.transferControlToOffscreen();
  const q = VQ[vQuality()];
  vWorker.postMessage({ type: 'init', canvas: off, w: q.w, h: q.h, fps: vFps() }, [off]);
  vCall('sendOverlays');
  vCall('sendPicture');
}

// ---------------------------------------------------------------- PC check

async function cameraProbe() {
  const md = navigator.mediaDevices;
  if (!md || typeof md.getUserMedia !== 'function') return { labels: [] };
  try {
    const s = await md.getUserMedia({ video: true, audio: false });
    for (const t of s.getTracks()) t.stop();
  } catch (e) {
    const name = e && e.name;
    if (name === 'NotAllowedError' || name === 'SecurityError') return { blocked: true };
    return { labels: [] };
  }
  try {
    const cams = (await md.enumerateDevices()).filter((d) => d.kind === 'videoinput');
    return { labels: cams.map((c) => c.label) };
  } catch (e) {
    return { labels: [] };
  }
}

async function checkPc() {
  const btn = $('vCheck');
  const list = $('vCheckList');
  if (!list) return;
  list.replaceChildren(el('li', null, '⏳ Checking…'));
  if (btn) btn.disabled = true;
  let vc = null;
  let ac = null;
  let cam = { labels: [] };
  try {
    const rate = (typeof mix !== 'undefined' && mix && mix.rate) || 48000;
    vc = await videoConfig(1280, 720, 30, 2500);
    ac = await audioConfig(rate, 128);
    cam = await cameraProbe();
  } finally {
    if (btn) btn.disabled = false;
  }
  list.replaceChildren(...pcFindings(vc, ac, cam).map((t) => el('li', null, t)));
  if (!vc || !ac) return;
  writeStored(READY_KEY, vc.hw ? 'hw' : 'sw');
  putText('vEnc', vc.hw ? 'Graphics card' : 'Processor');
  const found = !cam.blocked && cam.labels && cam.labels.length > 0;
  setTimeout(() => {
    if (vTabShown()) showVideoMain();
  }, found ? 900 : 2500);
}

// ---------------------------------------------------------------- picture selector

let vCams = [];

async function listCams() {
  const md = typeof navigator !== 'undefined' ? navigator.mediaDevices : null;
  let cams = [];
  try {
    if (md) cams = (await md.enumerateDevices()).filter((d) => d.kind === 'videoinput' && d.deviceId);
  } catch (e) {
    cams = [];
  }
  vCams = cams;
  const sel = $('vCam');
  if (!sel) return;
  const screenOk = !!md && typeof md.getDisplayMedia === 'function';
  sel.replaceChildren(...camOptions(cams, vFileName, screenOk).map((o) => el('option', { value: o.value }, o.label)));
  sel.value = camValue(vSource, vset().camera, cams);
}

function vSetSource(source) {
  vSource = source;
  restartSource();
}

function onCamPick() {
  const sel = $('vCam');
  const v = sel.value;
  if (v === '__file') {
    // The selection stays on the current source until a file is chosen.
    sel.value = camValue(vSource, vset().camera, vCams);
    const input = $('vFileInput');
    if (input) input.click();
    return;
  }
  if (v === '__screen' || v === '__list' || v === '__tv' || v === '__web') {
    vSetSource(v.slice(2));
    if (v === '__web') setTimeout(() => $('vWebUrl')?.focus(), 50);
    return;
  }
  vset().camera = v;
  scheduleSave();
  vSetSource('camera');
}

function onFilePicked() {
  const input = $('vFileInput');
  const file = input && input.files && input.files[0];
  if (!file) return;
  vFile = file;
  vFileName = file.name;
  input.value = '';
  vSource = 'file';
  vCall('pickFile');
  vMsg('', false);
  restartSource();
}

function setQuality(q) {
  if (vVade || !VQ[q]) return;
  const vs = vset();
  vs.quality = q;
  scheduleSave();
  const s = VQ[q];
  vPost({ type: 'size', w: s.w, h: s.h, fps: vFps() });
  paintVideo();
  restartSource();
}

function setAudioKbps(kbps) {
  if (vVade || !AUDIO_KBPS.includes(kbps)) return;
  vset().audio_kbps = kbps;
  scheduleSave();
  paintVideo();
}

// ---------------------------------------------------------------- sources

function restartSource() {
  camOff();
  camOn();
}

async function openCamera(q, fps) {
  const md = navigator.mediaDevices;
  if (!md || typeof md.getUserMedia !== 'function') return null;
  const base = { width: { ideal: q.w }, height: { ideal: q.h }, frameRate: { ideal: fps } };
  const saved = vset().camera;
  const tries = saved ? [{ ...base, deviceId: { exact: saved } }, base] : [base];
  for (const video of tries) {
    try {
      return await md.getUserMedia({ video, audio: false });
    } catch (e) {
      // The next try asks for less.
    }
  }
  return null;
}

async function openScreen(q, fps) {
  try {
    const stream = await navigator.mediaDevices.getDisplayMedia({
      video: { width: { ideal: q.w }, height: { ideal: q.h }, frameRate: { ideal: fps } },
      audio: false,
    });
    const track = stream.getVideoTracks()[0];
    if (track) {
      track.addEventListener('ended', () => {
        // Stopped from the system's bar: back to the camera.
        if (vStream === stream && vSource === 'screen') vSetSource('camera');
      });
    }
    return { stream, note: '' };
  } catch (e) {
    const name = (e && e.name) || '';
    const text = (e && e.message) || String(e);
    const note = name === 'NotAllowedError'
      ? `Screen sharing was cancelled or blocked (${text || name}).`
      : `Screen sharing didn't start: ${name} ${text} — use 🌐 Web page or 🎞 a video file instead.`;
    return { stream: null, note };
  }
}

async function openFile() {
  if (!vFile) return { stream: null, note: TEXT_FILE_BAD };
  const v = document.createElement('video');
  v.loop = true;
  v.playsInline = true;
  v.preload = 'auto';
  vFileUrl = URL.createObjectURL(vFile);
  v.src = vFileUrl;
  vFileEl = v;
  // The sound is routed to the mixer before the first sample plays.
  await fileSoundOn(v);
  try {
    await v.play();
  } catch (e) {
    return { stream: null, note: TEXT_FILE_BAD };
  }
  const stream = typeof v.captureStream === 'function' ? v.captureStream() : null;
  if (!stream || !stream.getVideoTracks().length) return { stream: null, note: TEXT_FILE_BAD };
  return { stream, note: '' };
}

async function camOn() {
  if (vStream || vCamPending === vCamGen) return;
  const gen = vCamGen;
  vCamPending = gen;
  try {
    await sourceOn(gen);
  } finally {
    if (vCamPending === gen) vCamPending = -1;
  }
}

async function sourceOn(gen) {
  const q = VQ[vQuality()];
  const fps = vFps();
  if (vSource === 'tv' || vSource === 'list') {
    putHidden('vNoCam', true);
    vCall(vSource === 'tv' ? 'tvShow' : 'vlShow');
    paintSoundRow();
    listCams();
    return;
  }
  if (vSource === 'web') {
    putHidden('vNoCam', true);
    putHidden('vWeb', false);
    paintSoundRow();
    listCams();
    const url = vset().web_url;
    if (url) {
      const input = $('vWebUrl');
      if (input && !input.value.trim()) input.value = url;
      startWeb();
    }
    return;
  }
  let stream = null;
  let note = '';
  if (vSource === 'file') {
    ({ stream, note } = await openFile());
  } else if (vSource === 'screen') {
    ({ stream, note } = await openScreen(q, fps));
    if (!stream && gen === vCamGen) vSource = 'camera';
  }
  if (!stream && vSource !== 'file' && gen === vCamGen) stream = await openCamera(q, fps);
  if (gen !== vCamGen) {
    if (stream) for (const t of stream.getTracks()) t.stop();
    return;
  }
  vStream = stream;
  putHidden('vNoCam', !!stream);
  if (!stream) putText('vNoCam', 'No picture — pick a camera, a video file or a web page below.');
  paintSoundRow();
  if (note) vMsg(note, true);
  listCams();
  feedStream(stream, vSource === 'file' ? vFileEl : null);
}

// Hands the picture to the worker: a stream of frames where the engine can
// make one, else frames grabbed from a video element at the video's rate.
function feedStream(stream, media) {
  const track = stream && stream.getVideoTracks()[0];
  if (!track) {
    vPost({ type: 'cam', frame: null });
    return;
  }
  let reader = null;
  try {
    if (typeof MediaStreamTrackProcessor === 'function') reader = new MediaStreamTrackProcessor({ track }).readable.getReader();
  } catch (e) {
    // Grabbed frames below.
  }
  if (reader) {
    passFrames(reader, vCamGen);
    return;
  }
  let v = media;
  if (!v) {
    v = document.createElement('video');
    v.muted = true;
    v.playsInline = true;
    v.srcObject = stream;
    v.play().catch(() => {});
    vGrabEl = v;
  }
  const gen = vCamGen;
  const every = 1000 / vFps();
  const grab = async () => {
    if (gen !== vCamGen) return;
    if (v.readyState >= 2 && v.videoWidth > 0) {
      try {
        const frame = typeof VideoFrame === 'function'
          ? new VideoFrame(v, { timestamp: Math.round(performance.now() * 1000) })
          : await createImageBitmap(v);
        if (gen === vCamGen) vPost({ type: 'frame', frame }, [frame]);
        else frame.close();
      } catch (e) {
        // The next turn tries again.
      }
    }
    if (gen === vCamGen) vGrabTimer = setTimeout(grab, every);
  };
  grab();
}

// Moves the stream's frames to the worker one by one as they come, each
// closed here by its move. The stream itself stays on the page: moved to
// the worker, Chromium may leave one of a camera's frames open in the page
// until a garbage collection, seconds or minutes away, and it hands out no
// more of the camera's frames while two are open. Nor would a move spare
// the page's main thread: Chromium passes a moved stream's frames through
// it, and a worker can neither take the track nor make a processor itself.
async function passFrames(reader, gen) {
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      if (gen !== vCamGen || !vWorker) {
        value.close();
        break;
      }
      vPost({ type: 'cam', frame: value }, [value]);
    }
  } catch (e) {
    // The track ended.
  }
  reader.cancel().catch(() => {});
}

// The playlist panel and the TV link row show only for their own source.
function closeOtherPanels() {
  if (vSource !== 'list') vCall('vlOff');
  if (vSource !== 'tv') vCall('tvOff');
}

function camOff() {
  vCamGen++;
  stopWeb();
  closeOtherPanels();
  // The playlist's or TV link's element stays with its panel, and so does
  // its capture: an element cut from the audio graph would stop playing.
  const keepSound = (vSource === 'list' || vSource === 'tv') && vSnd && vSnd.media !== vFileEl;
  if (!keepSound) fileSoundOff();
  putHidden('vWeb', vSource !== 'web');
  clearTimeout(vGrabTimer);
  vGrabTimer = null;
  if (vGrabEl) {
    vGrabEl.srcObject = null;
    vGrabEl = null;
  }
  if (vStream) {
    for (const t of vStream.getTracks()) t.stop();
    vStream = null;
  }
  if (vFileEl) {
    vFileEl.pause();
    vFileEl.removeAttribute('src');
    vFileEl.load();
    vFileEl = null;
  }
  if (vFileUrl) {
    URL.revokeObjectURL(vFileUrl);
    vFileUrl = '';
  }
  vPost({ type: 'cam', frame: null });
}

// ---------------------------------------------------------------- video sound

function paintSoundRow() {
  putHidden('vFileSnd', !['file', 'list', 'tv'].includes(vSource));
  const vs = vset();
  const on = $('vFileSndOn');
  if (on) on.checked = !!vs.file_sound;
  const gain = $('vFileSndGain');
  if (gain) gain.value = String(vs.file_sound_gain);
  putText('vFileSndV', Math.round(vs.file_sound_gain * 100) + '%');
}

function sendSoundSwitch() {
  const vs = vset();
  soundLine({ set: { on: !!vs.file_sound && fileSoundRunning(), gain: Number(vs.file_sound_gain) } });
}

// The switches and pieces go to the program on one line, one call at a
// time, in the order they were made: calls made together may arrive in any
// order, and a switch off overtaken by the next switch on left the mixer
// off while the page showed the sound on. Pieces that wait meanwhile go
// together; past SOUND_LINE_S of them the oldest are dropped.
function soundLine(item) {
  vSndLine.push(item);
  if (item.floats) {
    let waiting = 0;
    for (const x of vSndLine) if (x.floats) waiting += x.count;
    while (waiting > SOUND_LINE_S * 2 * item.rate) {
      const old = vSndLine.findIndex((x) => x.floats);
      if (vSndLine[old] === item) break;
      waiting -= vSndLine[old].count;
      vSndLine.splice(old, 1);
    }
  }
  if (!vSndSending) soundPump();
}

async function soundPump() {
  vSndSending = true;
  const call = typeof invokeWithin === 'function' ? invokeWithin : invoke;
  try {
    while (vSndLine.length) {
      const first = vSndLine.shift();
      let name = 'video_sound_set';
      let args = first.set;
      if (first.floats) {
        const floats = [...first.floats];
        while (vSndLine.length && vSndLine[0].rate === first.rate) floats.push(...vSndLine.shift().floats);
        name = 'video_sound_in';
        args = rawAudioBody(first.rate, floats);
      }
      try {
        await call(name, args);
      } catch (e) {
        // The line goes on.
      }
    }
  } finally {
    vSndSending = false;
  }
}

function bindSoundRow() {
  onEl('vFileSndOn', 'change', (e) => {
    const vs = vset();
    vs.file_sound = !!e.target.checked;
    scheduleSave();
    sendSoundSwitch();
    if (vs.file_sound) vCall('pickFile');
  });
  onEl('vFileSndGain', 'input', (e) => {
    const g = Math.min(1.5, Math.max(0, Number(e.target.value) || 0));
    vset().file_sound_gain = g;
    putText('vFileSndV', Math.round(g * 100) + '%');
    scheduleSave();
    sendSoundSwitch();
  });
}

async function soundContext() {
  if (!vSndCtx) {
    const rate = (typeof mix !== 'undefined' && mix && mix.rate) || 48000;
    vSndCtx = new AudioContext({ sampleRate: rate });
    vSndReady = vSndCtx.audioWorklet.addModule('call-worklet.js');
  }
  try {
    await vSndReady;
  } catch (e) {
    // A later start loads the module again.
    vSndReady = vSndCtx.audioWorklet.addModule('call-worklet.js');
    throw e;
  }
  if (vSndCtx.state === 'suspended') await vSndCtx.resume();
  return vSndCtx;
}

function fileSoundRunning() {
  return !!(vSnd && vSnd.node);
}

async function fileSoundOn(media) {
  fileSoundOff();
  const run = { media, node: null, src: null, mute: null, floats: [], count: 0 };
  vSnd = run;
  try {
    const ctx = await soundContext();
    if (vSnd !== run) return;
    let src = vSndSources.get(media);
    if (!src) {
      src = ctx.createMediaElementSource(media);
      vSndSources.set(media, src);
    }
    const node = new AudioWorkletNode(ctx, 'vorell-cap2', {
      numberOfInputs: 1,
      numberOfOutputs: 1,
      outputChannelCount: [2],
    });
    const need = Math.round(ctx.sampleRate * 2 * SOUND_PIECE_S);
    node.port.onmessage = (ev) => {
      if (vSnd !== run || !(ev.data instanceof Float32Array)) return;
      run.floats.push(ev.data);
      run.count += ev.data.length;
      if (run.count < need) return;
      soundLine({ rate: ctx.sampleRate, floats: run.floats, count: run.count });
      run.floats = [];
      run.count = 0;
    };
    // A silent path to the speakers keeps the graph rendering.
    const mute = ctx.createGain();
    mute.gain.value = 0;
    src.connect(node);
    node.connect(mute);
    mute.connect(ctx.destination);
    Object.assign(run, { node, src, mute });
    sendSoundSwitch();
  } catch (e) {
    if (vSnd === run) vSnd = null;
    vMsg("The video's sound couldn't start: " + failureText(e && e.message ? e.message : e), true);
  }
}

function fileSoundOff() {
  const run = vSnd;
  vSnd = null;
  if (run && run.node) {
    run.node.port.onmessage = null;
    try {
      run.src.disconnect();
      run.node.disconnect();
      run.mute.disconnect();
    } catch (e) {
      // Already apart.
    }
  }
  soundLine({ set: { on: false, gain: 1 } });
}

// ---------------------------------------------------------------- web page source

function bindWebRow(vs) {
  const url = $('vWebUrl');
  if (url) {
    url.value = vs.web_url || '';
    url.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        restartWeb();
      }
    });
  }
  const refresh = $('vWebRefresh');
  if (refresh) {
    refresh.value = String(Number(vs.web_refresh) || 0);
    refresh.addEventListener('change', () => {
      if (vWebOn) restartWeb();
      else {
        vset().web_refresh = Number(refresh.value) || 0;
        scheduleSave();
      }
    });
  }
  onEl('vWebGo', 'click', restartWeb);
  onEl('vWebReload', 'click', () => invoke('webpage_reload').catch(() => {}));
  onEl('vWebPlay', 'click', () => invoke('webpage_play').catch((e) => vMsg(failureText(e), true)));
  onEl('vWebInteract', 'click', () => setClickMode(!vClickOn));
  putText('vWebInteract', '🖱 Click on the page');
  putHidden('vWeb', vSource !== 'web');
}

function restartWeb() {
  stopWeb();
  startWeb();
}

async function startWeb() {
  const input = $('vWebUrl');
  const url = input ? input.value.trim() : '';
  if (!url) {
    vMsg('Type the web page address first.', true);
    return;
  }
  const vs = vset();
  vs.web_url = url;
  vs.web_refresh = Number($('vWebRefresh')?.value) || 0;
  scheduleSave();
  const q = VQ[vQuality()];
  const attempt = ++vWebTry;
  vWebOpening++;
  try {
    await invoke('webpage_open', { url, width: q.w, height: q.h });
  } catch (e) {
    if (attempt === vWebTry) vMsg(failureText(e), true);
    return;
  } finally {
    vWebOpening--;
  }
  if (attempt !== vWebTry || vSource !== 'web') {
    // Stopped while it opened; a newer start owns the viewer if there is one.
    if (!vWebOn && !vWebOpening) invoke('webpage_close').catch(() => {});
    return;
  }
  vWebOn = true;
  vMsg('Loading the page… it shows in the picture in a few seconds.', false);
  vPost({ type: 'web', fps: WEB_FPS });
  if (vs.web_refresh > 0) {
    vWebTimer = setInterval(() => invoke('webpage_reload').catch(() => {}), vs.web_refresh * 60_000);
  }
  clearTimeout(vWebClearTimer);
  vWebClearTimer = setTimeout(() => {
    if (vWebOn && attempt === vWebTry && !vClickOn) vMsg('', false);
  }, 4000);
}

// One picture request at a time; a tick that finds one waiting is skipped.
async function webFrame() {
  if (!vWebOn || vWebBusy) return;
  vWebBusy = true;
  const attempt = vWebTry;
  try {
    const bytes = await invoke('webpage_frame');
    if (!bytes || bytes.byteLength <= 100 || !vWebOn || attempt !== vWebTry) return;
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
    if (vWebOn && attempt === vWebTry) vPost({ type: 'frame', frame: bitmap }, [bitmap]);
    else bitmap.close();
  } catch (e) {
    const text = failureText(e);
    if (text.startsWith(VIEWER_GONE) && attempt === vWebTry) {
      stopWeb();
      vMsg(text, true);
    }
  } finally {
    vWebBusy = false;
  }
}

function stopWeb() {
  vWebTry++;
  if (!vWebOn) return;
  vWebOn = false;
  setClickMode(false);
  clearInterval(vWebTimer);
  vWebTimer = null;
  clearTimeout(vWebClearTimer);
  vPost({ type: 'web', fps: 0 });
  invoke('webpage_close').catch(() => {});
}

function webAdjust() {
  const def = typeof ADJ_DEF !== 'undefined' ? ADJ_DEF : {};
  return { ...def, ...(vset().adjust || {}) };
}

function setClickMode(on) {
  on = !!on && vSource === 'web' && vWebOn;
  const was = vClickOn;
  vClickOn = on;
  putText('vWebInteract', on ? '🖱 Clicking on the page — done' : '🖱 Click on the page');
  if (typeof pictureClickMode === 'function') {
    pictureClickMode(on ? {
      click(px, py) {
        const q = VQ[vQuality()];
        const p = typeof previewToPage === 'function' ? previewToPage(px, py, q.w, q.h, webAdjust()) : null;
        if (!p) return;
        invoke('webpage_click', { x: p.x, y: p.y }).catch((e) => vMsg(failureText(e), true));
      },
      wheel(dy) {
        invoke('webpage_scroll', { dy }).catch(() => {});
      },
    } : null);
  }
  if (on) vMsg('Click on the picture to click on the page: close a banner, press play. Scroll with the mouse wheel.', false);
  else if (was) vMsg('', false);
}

if (typeof document !== 'undefined' && typeof window !== 'undefined') vWaitForSettings();
