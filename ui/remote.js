// Phone remote: the studio's state goes to the maker's remote service and
// the phone's button presses come back, about once a second while a phone
// is looking; the dialog pairs a phone by code or QR picture. Everything
// the service sends is shown as text.

const REMOTE_STORE = 'vorell.remote';
const REMOTE_LOOKING_S = 45;
const REMOTE_FAST_MS = 1000;
const REMOTE_SLOW_MS = 5000;
const REMOTE_START_MS = 4000;
const REMOTE_FADE_STEP_MS = 50;
const REMOTE_WAVE_BARS = 60;
const REMOTE_JINGLES = 40;
const REMOTE_CALLERS = 12;

let rmOn = false;
let rmTimer = null;
let rmInfo = {};
let rmError = '';
let rmTalk = false;
// The code the QR picture shows; undefined before the first picture.
let rmQrFor;
let rmFade = null;
// Per deck: the path the wave string was made for, and the string.
const rmWaves = [{ path: null, wave: '' }, { path: null, wave: '' }];

// ---------------------------------------------------------------- pure parts

// Rounded to `per` parts of one (10: tenths), without binary tails.
function rmRound(v, per) {
  return Math.round(v * per) / per;
}

function rmNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

// 60 digits, one per slice of the peaks, scaled by the loudest peak.
function waveString(peaks) {
  if (!Array.isArray(peaks) || peaks.length === 0) return '';
  const mag = (p) => {
    if (Array.isArray(p)) return p.reduce((m, x) => Math.max(m, rmNum(x) ? Math.abs(x) : 0), 0);
    return rmNum(p) ? Math.abs(p) : 0;
  };
  const values = peaks.map(mag);
  const scale = Math.max(1, ...values);
  const count = values.length;
  let out = '';
  for (let k = 0; k < REMOTE_WAVE_BARS; k++) {
    const from = Math.floor((k * count) / REMOTE_WAVE_BARS);
    const to = Math.floor(((k + 1) * count) / REMOTE_WAVE_BARS);
    let top = 0;
    for (let i = from; i < to; i++) top = Math.max(top, values[i]);
    out += String(Math.min(9, Math.round((top / scale) * 9)));
  }
  return out;
}

// The phone page's address, with the code while it is current.
function remotePhoneUrl(code) {
  return SITE_BASE + '/lic/remote.php' + (code ? '?c=' + encodeURIComponent(code) : '');
}

// The code while it works, else null.
function remoteCurrentCode(info, nowS) {
  const code = info && typeof info.code === 'string' && info.code ? info.code : null;
  const exp = info && rmNum(info.code_exp) ? info.code_exp : info && rmNum(info.exp) ? info.exp : null;
  return code && exp !== null && exp > nowS ? { code, exp } : null;
}

// The dialog's texts for an info at a moment.
function remoteTexts(info, nowS) {
  const current = remoteCurrentCode(info, nowS);
  const url = remotePhoneUrl(current && current.code);
  const phones = info && rmNum(info.phones) ? info.phones : 0;
  const looking = remoteLooking(info);
  let phonesText = 'No phone connected yet';
  if (phones > 0) {
    phonesText = phones + (phones === 1 ? ' phone' : ' phones') + ' paired' + (looking ? ' · ● connected now' : '');
  }
  return {
    url,
    code: current ? current.code.slice(0, 3) + ' ' + current.code.slice(3) : '— — —',
    sub: current
      ? 'Works for ' + Math.max(1, Math.round((current.exp - nowS) / 60)) + ' more min · ' + url.replace(/^https:\/\//, '')
      : 'Code used up or too old — click New code',
    phones: phonesText,
    looking: phones > 0 && looking,
    forget: phones > 0,
  };
}

function remoteLooking(info) {
  return !!info && rmNum(info.phone_ago) && info.phone_ago < REMOTE_LOOKING_S;
}

// The AutoDJ crossfade in ms for a phone's fade: 2..10 s, 5 s when unset.
function remoteFadeMs(crossfade) {
  const s = Number(crossfade);
  if (!Number.isFinite(s) || s <= 0) return 5000;
  return Math.min(10, Math.max(2, s)) * 1000;
}

// The air block of the state from a get_status answer.
function remoteAir(s) {
  s = s || {};
  const st = (s.stream) || {};
  const live = !!(s.running && s.broadcasting && st.state === 'vade');
  let text = 'OFF AIR';
  if (live) text = 'ON AIR';
  else if (s.running && s.broadcasting) text = 'CONNECTING';
  else if (s.running) text = 'RECORDING ONLY';
  let since = null;
  if (live) since = rmNum(st.vade_since) ? st.vade_since : null;
  else if (s.running && !s.broadcasting) since = rmNum(s.started_at) ? s.started_at : null;
  return { live, text, since };
}

function remoteListeners(s) {
  s = s || {};
  const streams = [s.stream || {}];
  if (s.running && Array.isArray(s.outputs)) for (const o of s.outputs) streams.push((o && o.stream) || {});
  const counted = streams.filter((x) => x.state === 'vade' && rmNum(x.listeners));
  return counted.length ? counted.reduce((sum, x) => sum + x.listeners, 0) : null;
}

function remoteDeck(st, wave) {
  const track = st && st.track;
  const title = track ? (track.title ? String(track.title) : 'Untitled') : '';
  return {
    title,
    artist: track && track.artist ? String(track.artist) : '',
    loaded: !!(st && st.loaded),
    playing: !!(st && st.playing),
    pos: st && rmNum(st.position) ? rmRound(st.position, 10) : 0,
    dur: st && rmNum(st.duration) ? rmRound(st.duration, 10) : null,
    wave,
  };
}

// "Artist – Title", an empty part left out; null without a song.
function remoteNextText(song) {
  if (!song) return null;
  return [song.artist, song.title].map((x) => String(x || '').trim()).filter((x) => x).join(' – ');
}

// ---------------------------------------------------------------- the page's state

function rmMix() {
  return typeof mix === 'undefined' ? null : mix;
}

function remoteWave(i) {
  const view = typeof deckView === 'undefined' ? null : deckView[i];
  const path = view ? view.path : null;
  const cache = rmWaves[i];
  if (!path) return '';
  if (cache.path !== path || (!cache.wave && view.peaks)) {
    cache.path = path;
    cache.wave = waveString(view.peaks);
  }
  return cache.wave;
}

// The call-in lines as the phone sees them: the active call and the first
// callers in the service's order.
function remoteCallers() {
  const open = typeof linesOpen !== 'undefined' && !!linesOpen;
  const call = typeof active !== 'undefined' ? active : null;
  const listed = typeof callers !== 'undefined' && Array.isArray(callers) ? callers : [];
  return {
    open,
    active: call ? { id: call.id, name: callerLabel(call), mode: call.mode } : null,
    list: listed
      .filter((c) => c && c.state !== 'ended' && !(call && c.id === call.id))
      .slice(0, REMOTE_CALLERS)
      .map((c) => ({ id: c.id, name: String(c.name || ''), city: c.city ? String(c.city) : '', state: c.state, since: c.since })),
  };
}

// A phone's "call" press: hang up, hold, or talk in a mode.
async function remoteCall(arg) {
  const id = arg && typeof arg.id === 'string' ? arg.id : null;
  if (id === null || typeof pickUp !== 'function') return;
  const isActive = typeof active !== 'undefined' && !!active && active.id === id;
  switch (arg.op) {
    case 'hangup':
      await hangUp(id);
      break;
    case 'hold':
      if (isActive) await putBack();
      break;
    case 'onair':
    case 'private':
      if (isActive) await setMode(arg.op);
      else if (callers.some((c) => c && c.id === id && c.state !== 'ended')) await pickUp(id, arg.op);
      break;
    default:
      break;
  }
}

function remoteState() {
  const m = rmMix();
  const s = typeof status === 'undefined' ? {} : status;
  const decks = [0, 1].map((i) => remoteDeck(m && Array.isArray(m.decks) ? m.decks[i] : null, remoteWave(i)));
  const c = (m && m.controls) || {};
  const xf = rmNum(c.crossfader) ? rmRound(c.crossfader, 100) : 0.5;
  const a = m && m.autodj;
  const q = typeof queue === 'undefined' ? null : queue;
  const nextIndex = a && Number.isInteger(a.next) ? a.next : null;
  const nextSong = q && nextIndex !== null ? q.songs[nextIndex] : null;
  const pad = typeof jinPadState === 'undefined' ? { items: [] } : jinPadState;
  const playing = m && m.jingle && m.jingle.playing ? m.jingle : null;
  const playingPath = playing && playing.track ? playing.track.path : null;
  const entry = playingPath ? pad.items.find((it) => it && it.path === playingPath) : null;
  return {
    v: 1,
    station: (typeof settings !== 'undefined' && settings && settings.server && settings.server.station_name) || '',
    air: remoteAir(s),
    listeners: remoteListeners(s),
    decks,
    xf,
    dominant: xf < 0.5 ? 0 : 1,
    talk: !!c.talk,
    autodj: { on: !!(a && a.enabled), next: remoteNextText(nextSong) },
    jingles: pad.items.slice(0, REMOTE_JINGLES).map((it) => ({ name: String((it && it.name) || '') })),
    jingle: entry ? String(entry.name || '') : null,
    callers: remoteCallers(),
  };
}

// ---------------------------------------------------------------- phone commands

function remoteDeckArg(arg) {
  return arg && (arg.d === 0 || arg.d === 1) ? arg.d : null;
}

function stopFade() {
  if (rmFade) clearInterval(rmFade);
  rmFade = null;
}

async function fadeTo(d) {
  stopFade();
  const m = rmMix();
  const st = m && Array.isArray(m.decks) ? m.decks[d] : null;
  if (st && st.loaded && !st.playing) await invoke('deck_cmd', { deck: d, cmd: 'play' });
  const c = (m && m.controls) || {};
  const from = rmNum(c.crossfader) ? c.crossfader : 0.5;
  const to = d === 0 ? 0 : 1;
  const ms = remoteFadeMs(typeof queue === 'undefined' ? null : queue.crossfade);
  const started = Date.now();
  const step = () => {
    const f = Math.min(1, (Date.now() - started) / ms);
    mixerSetSend('crossfader', from + (to - from) * f);
    if (f >= 1) stopFade();
  };
  rmFade = setInterval(step, REMOTE_FADE_STEP_MS);
  step();
}

async function runRemoteOne(cmd, arg) {
  switch (cmd) {
    case 'deck': {
      const d = remoteDeckArg(arg);
      if (d !== null) await invoke('deck_cmd', { deck: d, cmd: arg.op === 'stop' ? 'cue' : 'toggle' });
      break;
    }
    case 'fade': {
      const d = remoteDeckArg(arg);
      if (d !== null) await fadeTo(d);
      break;
    }
    case 'next': {
      const a = rmMix() && rmMix().autodj;
      if (a && a.enabled && Number.isInteger(a.next)) await invoke('queue_play', { index: a.next });
      break;
    }
    case 'autodj':
      if (typeof arg === 'boolean') await autodjSet('enabled', arg);
      break;
    case 'xf':
      stopFade();
      if (rmNum(arg)) await invoke('mixer_set', { key: 'crossfader', value: Math.min(1, Math.max(0, arg)) });
      break;
    case 'talk':
      if (typeof arg === 'boolean') {
        rmTalk = arg;
        await invoke('mixer_set', { key: 'talk', value: arg ? 1 : 0 });
      }
      break;
    case 'jingle': {
      const items = typeof jinPadState === 'undefined' ? [] : jinPadState.items;
      const it = Number.isInteger(arg) ? items[arg] : null;
      if (it && it.path) await jinPlay(it.path);
      break;
    }
    case 'jingle_stop':
      await invoke('jingle_stop');
      break;
    case 'lines':
      if (typeof arg !== 'boolean' || typeof openLines !== 'function') break;
      if (arg && !linesOpen) await openLines(true);
      else if (!arg && linesOpen) await closeLines();
      break;
    case 'call':
      await remoteCall(arg);
      break;
    default:
      break;
  }
}

async function runRemote(cmds) {
  for (const c of Array.isArray(cmds) ? cmds : []) {
    try {
      await runRemoteOne(c && c.cmd, c && c.arg);
    } catch (e) {
      console.warn('phone command ' + String(c && c.cmd) + ' failed: ' + failureText(e));
    }
  }
}

// ---------------------------------------------------------------- talking to the service

async function remoteSync() {
  clearTimeout(rmTimer);
  rmTimer = null;
  if (!rmOn) return;
  try {
    const answer = await invoke('remote_api', { action: 'pc_sync', body: { state: remoteState() } });
    rmInfo = answer && typeof answer === 'object' ? answer : {};
    rmError = '';
    const cmds = Array.isArray(rmInfo.cmds) ? rmInfo.cmds : [];
    await runRemote(cmds);
    if (cmds.length) pollMix();
    if (rmTalk && !remoteLooking(rmInfo)) {
      // A microphone opened from the phone never outlives the phone's look.
      rmTalk = false;
      mixerSetSend('talk', 0);
    }
  } catch (e) {
    rmError = failureText(e);
  }
  paintRemote();
  clearTimeout(rmTimer);
  if (rmOn) rmTimer = setTimeout(remoteSync, remoteLooking(rmInfo) ? REMOTE_FAST_MS : REMOTE_SLOW_MS);
}

async function remoteNewCode() {
  try {
    const answer = await invoke('remote_api', { action: 'pc_open', body: {} });
    const code = answer && typeof answer.code === 'string' ? answer.code : null;
    rmInfo = Object.assign({}, rmInfo, { code, code_exp: answer && rmNum(answer.exp) ? answer.exp : null });
    rmError = '';
  } catch (e) {
    rmError = failureText(e);
  }
  paintRemote();
}

async function remoteUnpair() {
  try {
    await invoke('remote_api', { action: 'pc_unpair', body: {} });
    rmInfo = { phones: 0 };
    rmError = '';
    paintRemote();
    await remoteNewCode();
  } catch (e) {
    rmError = failureText(e);
    paintRemote();
  }
}

function remoteTurn(on) {
  rmOn = !!on;
  writeStored(REMOTE_STORE, rmOn ? '1' : '0');
  clearTimeout(rmTimer);
  rmTimer = null;
  paintRemote();
  if (rmOn) {
    remoteNewCode();
    remoteSync();
  }
}

// ---------------------------------------------------------------- the dialog

function paintRemoteQr(url, code) {
  const box = $('rmQr');
  if (!box || rmQrFor === code) return;
  rmQrFor = code;
  if (typeof qrcode !== 'function') {
    box.replaceChildren();
    return;
  }
  const qr = qrcode(0, 'M');
  qr.addData(url);
  qr.make();
  box.replaceChildren(el('img', { src: qr.createDataURL(4, 0), alt: 'QR code for the phone remote' }));
}

function paintRemote() {
  const on = $('rmOn');
  if (on) on.checked = rmOn;
  putHidden('rmBody', !rmOn);
  const t = remoteTexts(rmInfo, Date.now() / 1000);
  const current = remoteCurrentCode(rmInfo, Date.now() / 1000);
  paintRemoteQr(t.url, current ? current.code : null);
  putText('rmCode', t.code);
  putText('rmCodeSub', t.sub);
  const phones = putText('rmPhones', t.phones);
  if (phones) phones.classList.toggle('ok', t.looking);
  putHidden('rmForget', !t.forget);
  putText('rmMsg', rmError);
}

function closeRemote() {
  const dlg = $('remoteDlg');
  if (dlg && dlg.open) dlg.close();
}

function openRemote() {
  paintRemote();
  const dlg = $('remoteDlg');
  if (dlg && !dlg.open && typeof dlg.showModal === 'function') dlg.showModal();
  if (rmOn && !remoteCurrentCode(rmInfo, Date.now() / 1000)) remoteNewCode();
}

function initRemote() {
  onEl('rmClose', 'click', closeRemote);
  onEl('remoteDlg', 'click', (e) => {
    if (e.target === e.currentTarget) closeRemote();
  });
  onEl('rmOn', 'change', (e) => remoteTurn(e.target.checked));
  onEl('rmNew', 'click', () => remoteNewCode());
  onEl('rmForget', 'click', () => remoteUnpair());
  paintRemote();
  if (readStored(REMOTE_STORE) === '1') {
    setTimeout(() => {
      rmOn = true;
      paintRemote();
      remoteSync();
    }, REMOTE_START_MS);
  }
}

if (typeof document !== 'undefined') initRemote();
