'use strict';
// Callers view: the call-in lines. Listeners call from a phone's browser;
// the maker's call service keeps the line (who waits, who is on hold) and
// passes the WebRTC offer and answer; the voice flows straight between the
// phone and this page. Here: the call-in settings, the link and its QR
// picture, opening and closing the lines, the waiting list, the one active
// call with its modes, its signalling, and the log of the day's calls.
//
// Everything runs on the page's one script thread; the list poll and the
// phone remote's commands meet only at their awaits, so every step after
// an await checks that its call is still the active one.
//
// Names, cities, notes and failure texts come from outside: always text.

// The maker's site; the phone remote builds its addresses on it too.
const SITE_BASE = 'https://vorell.example';
const CALL_POLL_MS = 1500;
const CALL_TICK_MS = 100;
const CALL_FORM_MS = 700;
const CALL_ICE_WAIT_MS = 3500;
const CALL_SLUG_MAX = 40;
const CALL_LOG_SHOWN = 12;
// Used when the program hands the page no list of its own.
const CALL_STUN = [{ urls: 'stun:stun.l.google.com:19302' }, { urls: 'stun:stun1.l.google.com:19302' }];
const CALL_COLOURS = ['#7C3AED', '#0891B2', '#EA580C', '#16A34A', '#DB2777', '#2563EB', '#CA8A04'];
const CALL_DEFAULTS = { slug: '', key: '', dj_name: '', max: 5, dip: true, ring: true };
// Ring: four tones, [start s, Hz], each 0.12 s long.
const CALL_RING = [[0, 880], [0.12, 1175], [0.36, 880], [0.48, 1175]];

const LINES_OPEN_TEXT = 'Lines are open. Share your link — callers will show up on the left.';
const LINES_CLOSED_TEXT = 'Lines are closed. Nobody can call until you open them again.';
const NO_SLUG_TEXT = 'Type a call-in name first (Settings below).';
const SLUG_CHANGED_TEXT = 'Your call-in name changed — press “Open the lines” again.';
const VOICE_BLOCKED_TEXT = 'Could not connect the voice (their network blocks it). Try again, or ask them to use Wi-Fi.';

// The one active call, read by the audio side and the phone remote.
let active = null;
let linesOpen = false;
// The service's last list of caller records, in its order.
let callers = [];

let callLog = []; // newest first: { name, city, secs, why }
const callSeen = new Set(); // every caller id listed so far
const callNew = new Set(); // ids to mark on the next drawing
let callLinesSlug = ''; // the slug the lines were opened with
let callLinesGen = 0; // moves on every open and close; a late list is dropped
let callPollTimer = null;
let callPolling = false;
let callPollAgain = false;
let callListFailed = false;
let callFormTimer = null;
let callListKey = null; // what the drawn rows show
let callLogKey = null;

// ---------------------------------------------------------------- pure parts

function slugify(text) {
  return String(text || '')
    .toLowerCase()
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, CALL_SLUG_MAX);
}

// The call-in link, with a stand-in while there is no call-in name.
function callLinkFor(slug) {
  return SITE_BASE + '/call/?' + (slug || 'your-station');
}

function siteHost() {
  return SITE_BASE.replace(/^https:\/\//, '');
}

function callInitials(name) {
  const words = String(name || '').trim().split(/\s+/).filter(Boolean);
  if (!words.length) return '?';
  return words.slice(0, 2).map((w) => Array.from(w)[0]).join('').toUpperCase();
}

function callColour(name) {
  let h = 7;
  const text = String(name || '');
  for (let i = 0; i < text.length; i++) h = (h * 31 + text.charCodeAt(i)) >>> 0;
  return CALL_COLOURS[h % CALL_COLOURS.length];
}

// m:ss of whole seconds; negatives read 0:00.
function callClock(secs) {
  const s = Math.max(0, Math.floor(Number(secs) || 0));
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

function callerLabel(c) {
  const name = String((c && c.name) || '');
  return c && c.city ? name + ' · ' + String(c.city) : name;
}

// The waiting list: not ended, not the active call; on hold first, then
// the longest waiting.
function waitingList(list, activeId) {
  const shown = (Array.isArray(list) ? list : []).filter((c) => c && c.state !== 'ended' && c.id !== activeId);
  const rank = (c) => (c.state === 'hold' ? 0 : 1);
  const since = (c) => Number(c.since) || 0;
  return shown
    .map((c, i) => ({ c, i }))
    .sort((a, b) => rank(a.c) - rank(b.c) || since(a.c) - since(b.c) || a.i - b.i)
    .map((x) => x.c);
}

// The log's word for how a call ended, from the service's why.
function endedWhy(why) {
  if (why === 'caller') return 'hung up';
  if (why === 'left') return 'dropped';
  return 'ended';
}

function callerState(c, nowS) {
  if (c.state === 'hold') return '⏸ ON HOLD';
  if (c.state === 'waiting') return 'waiting ' + callClock(nowS - (Number(c.since) || 0));
  return 'picked up';
}

function callHint(call, dip) {
  if (call.hint) return call.hint;
  if (call.mode !== 'onair') return 'Only you hear them. Listeners hear nothing until you press “Put on air”.';
  return dip ? 'Music dips by itself while they talk. They hear you and the show.' : 'They hear you and the show.';
}

function callIceServers() {
  return typeof vadeIceServers !== 'undefined' && Array.isArray(vadeIceServers) ? vadeIceServers : CALL_STUN;
}

// ---------------------------------------------------------------- settings and form

function callSettings() {
  if (typeof settings === 'undefined' || !settings) return Object.assign({}, CALL_DEFAULTS);
  if (!settings.calls || typeof settings.calls !== 'object') settings.calls = Object.assign({}, CALL_DEFAULTS);
  return settings.calls;
}

function stationName() {
  return (typeof settings !== 'undefined' && settings && settings.server && settings.server.station_name) || '';
}

function callLink() {
  return callLinkFor(callSettings().slug);
}

function qrFor(text) {
  if (typeof qrcode !== 'function') return null;
  try {
    const qr = qrcode(0, 'M');
    qr.addData(text);
    qr.make();
    return qr;
  } catch (e) {
    return null;
  }
}

function drawLink() {
  const link = callLink();
  putText('callLink', link.replace(/^https:\/\//, ''));
  const box = $('callQr');
  if (!box) return;
  const qr = qrFor(link);
  box.replaceChildren(...(qr ? [el('img', { src: qr.createDataURL(4, 0), alt: 'QR code' })] : []));
}

function linesMessage(text, bad) {
  const m = putText('linesMsg', text);
  if (m) m.classList.toggle('bad-text', !!bad);
}

function fillCallForm() {
  const c = callSettings();
  const put = (id, key, value) => {
    const e = $(id);
    if (e) e[key] = value;
  };
  put('callSlug', 'value', c.slug || '');
  put('callDj', 'value', c.dj_name || '');
  put('callDip', 'checked', c.dip !== false);
  put('callRing', 'checked', c.ring !== false);
  put('callMax', 'value', String(c.max || 5));
  drawLink();
}

function callFormChanged() {
  const c = callSettings();
  const value = (id) => ($(id) ? $(id).value : '');
  c.slug = slugify(value('callSlug'));
  c.dj_name = value('callDj').trim();
  c.dip = $('callDip') ? $('callDip').checked : c.dip;
  c.ring = $('callRing') ? $('callRing').checked : c.ring;
  c.max = parseInt(value('callMax'), 10) || 5;
  drawLink();
  renderCalls();
  if (typeof sendCallSet === 'function') sendCallSet();
  clearTimeout(callFormTimer);
  callFormTimer = setTimeout(async () => {
    callFormTimer = null;
    if (typeof saveNow === 'function') await saveNow();
    if (!linesOpen) return;
    if (callSettings().slug !== callLinesSlug) closeLines(SLUG_CHANGED_TEXT);
    else openLines(true);
  }, CALL_FORM_MS);
}

// ---------------------------------------------------------------- link and QR picture

function copyLink() {
  const link = callLink();
  const refused = () => linesMessage(link);
  try {
    navigator.clipboard.writeText(link).then(
      () => linesMessage('Link copied — paste it on Facebook, WhatsApp, your website…'), refused);
  } catch (e) {
    refused();
  }
}

// The QR picture as PNG data: `cell` pixels a module, `margin` modules of
// white round it.
function qrPng(qr, cell, margin) {
  const n = qr.getModuleCount();
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = (n + 2 * margin) * cell;
  const g = canvas.getContext('2d');
  g.fillStyle = '#fff';
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.fillStyle = '#000';
  for (let r = 0; r < n; r++) {
    for (let c = 0; c < n; c++) if (qr.isDark(r, c)) g.fillRect((c + margin) * cell, (r + margin) * cell, cell, cell);
  }
  return canvas.toDataURL('image/png');
}

async function saveQr() {
  const qr = qrFor(callLink());
  if (!qr) return;
  try {
    const path = await invoke('save_png', { dataUrl: qrPng(qr, 12, 4), name: 'call-' + callSettings().slug + '-qr.png' });
    if (path) linesMessage('QR picture saved: ' + path);
  } catch (e) {
    linesMessage(failureText(e), true);
  }
}

// ---------------------------------------------------------------- talking to the service

function callApi(action, body) {
  return invoke('call_api', { action, body });
}

function openBody() {
  const c = callSettings();
  return { name: stationName() || 'My Station', dj: c.dj_name || '', max: c.max || 5 };
}

// Opens the lines; `quiet` opens without the message (a form change or
// the phone remote). Answers whether they are open.
async function openLines(quiet) {
  const slug = callSettings().slug;
  if (!slug) {
    linesMessage(NO_SLUG_TEXT, true);
    return false;
  }
  if (typeof ensureAudio === 'function') ensureAudio().catch(() => {});
  const gen = callLinesGen;
  try {
    await callApi('open', openBody());
  } catch (e) {
    if (gen !== callLinesGen) return linesOpen;
    callLinesGen++;
    linesOpen = false;
    clearTimeout(callPollTimer);
    linesMessage(failureText(e), true);
    renderCalls();
    return false;
  }
  // Closed meanwhile: the close stands.
  if (gen !== callLinesGen) return linesOpen;
  const wasOpen = linesOpen;
  linesOpen = true;
  callLinesSlug = slug;
  if (!quiet) linesMessage(LINES_OPEN_TEXT);
  renderCalls();
  if (!wasOpen) pollList();
  return true;
}

async function closeLines(text) {
  if (active) hangUp(active.id);
  callLinesGen++;
  linesOpen = false;
  clearTimeout(callPollTimer);
  callPollTimer = null;
  callers = [];
  linesMessage(typeof text === 'string' ? text : LINES_CLOSED_TEXT);
  renderCalls();
  try {
    await callApi('close', {});
  } catch (e) {
    // The service closes a line nobody asks for anyway.
  }
}

// One pass over the line; a pass asked for while one runs follows it.
async function pollList() {
  clearTimeout(callPollTimer);
  callPollTimer = null;
  if (!linesOpen) return;
  if (callPolling) {
    callPollAgain = true;
    return;
  }
  callPolling = true;
  callPollAgain = false;
  const gen = callLinesGen;
  try {
    const answer = await callApi('list', { open: true });
    if (gen === callLinesGen) {
      callers = answer && Array.isArray(answer.callers) ? answer.callers.filter((c) => c && typeof c === 'object') : [];
      syncActive();
      ringForNew();
      if (callListFailed) linesMessage(LINES_OPEN_TEXT);
      callListFailed = false;
    }
  } catch (e) {
    if (gen === callLinesGen) {
      callListFailed = true;
      linesMessage('Connection to ' + siteHost() + ' lost — retrying… (' + failureText(e) + ')', true);
    }
  } finally {
    callPolling = false;
  }
  renderCalls();
  if (!linesOpen) return;
  if (callPollAgain) pollList();
  else callPollTimer = setTimeout(pollList, CALL_POLL_MS);
}

function ringForNew() {
  let fresh = false;
  for (const c of callers) {
    if (c.state === 'waiting' && !callSeen.has(c.id)) {
      fresh = true;
      callNew.add(c.id);
    }
    callSeen.add(c.id);
  }
  if (fresh && callSettings().ring !== false) ring();
}

// Only through a call audio context already started: never one of its own.
function ring() {
  const ctx = typeof callCtx === 'undefined' ? null : callCtx;
  if (!ctx) return;
  try {
    const t0 = ctx.currentTime;
    for (const [at, hz] of CALL_RING) {
      const t = t0 + at;
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.frequency.value = hz;
      gain.gain.setValueAtTime(0, t);
      gain.gain.linearRampToValueAtTime(0.12, t + 0.02);
      gain.gain.linearRampToValueAtTime(0, t + 0.11);
      osc.connect(gain);
      gain.connect(ctx.destination);
      osc.start(t);
      osc.stop(t + 0.12);
    }
  } catch (e) {
    // A ring that cannot sound is no reason to stop the list.
  }
}

// ---------------------------------------------------------------- the active call

function waitIceGathered(pc, ms) {
  return new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') {
      resolve();
      return;
    }
    const done = () => {
      clearTimeout(timer);
      pc.removeEventListener('icegatheringstatechange', check);
      resolve();
    };
    const check = () => {
      if (pc.iceGatheringState === 'complete') done();
    };
    const timer = setTimeout(done, ms);
    pc.addEventListener('icegatheringstatechange', check);
  });
}

function setCallHint(call, text) {
  if (active !== call) return;
  call.hint = text;
  renderCalls();
}

// The phone's stream plays in a hidden muted element: the browser feeds a
// remote stream to audio processing only while something plays it.
function attachCallerStream(call, stream) {
  const audio = el('audio', { autoplay: true, muted: true });
  audio.hidden = true;
  audio.srcObject = stream;
  document.body.append(audio);
  const played = audio.play && audio.play();
  if (played && played.catch) played.catch(() => {});
  call.audio = audio;
  call.source = typeof connectCallerStream === 'function' ? connectCallerStream(stream) : null;
}

async function pickUp(id, mode) {
  mode = mode === 'onair' ? 'onair' : 'private';
  if (active && active.id === id) {
    await setMode(mode);
    return;
  }
  const rec = callers.find((c) => c.id === id && c.state !== 'ended');
  if (!rec) return;
  if (active) putBack();
  const now = Date.now();
  const call = {
    id, name: String(rec.name || ''), city: rec.city ? String(rec.city) : '', msg: rec.msg ? String(rec.msg) : '',
    pc: null, mode, live: false, since: now, airSince: mode === 'onair' ? now : 0,
    offerSent: false, answered: false, audio: null, source: null, hint: '',
  };
  active = call;
  renderCalls();
  try {
    if (typeof ensureAudio === 'function') await ensureAudio();
  } catch (e) {
    setCallHint(call, failureText(e));
    return;
  }
  if (active !== call) return;
  let pc;
  try {
    pc = new RTCPeerConnection({ iceServers: callIceServers() });
  } catch (e) {
    setCallHint(call, failureText(e));
    return;
  }
  call.pc = pc;
  const out = typeof callOutDest === 'undefined' ? null : callOutDest;
  if (out) for (const track of out.stream.getAudioTracks()) pc.addTrack(track, out.stream);
  pc.ontrack = (ev) => {
    if (active !== call || call.audio) return;
    attachCallerStream(call, (ev.streams && ev.streams[0]) || new MediaStream([ev.track]));
  };
  pc.onconnectionstatechange = () => {
    if (active !== call) return;
    if (pc.connectionState === 'connected' && !call.live) {
      call.live = true;
      call.hint = '';
      if (typeof sendCallSet === 'function') sendCallSet();
      if (typeof startPump === 'function') startPump();
      renderCalls();
    } else if (pc.connectionState === 'failed') {
      setCallHint(call, VOICE_BLOCKED_TEXT);
    }
  };
  try {
    await pc.setLocalDescription(await pc.createOffer());
    await waitIceGathered(pc, CALL_ICE_WAIT_MS);
    if (active !== call) return;
    await callApi('offer', { id, sdp: pc.localDescription.sdp });
    call.offerSent = true;
    await callApi('state', { id, to: call.mode });
  } catch (e) {
    setCallHint(call, failureText(e));
  }
}

// The active call against the service's list: ended there, or its answer
// to take.
function syncActive() {
  const call = active;
  if (!call) return;
  const rec = callers.find((c) => c.id === call.id);
  if (!rec || rec.state === 'ended') {
    endActive(endedWhy(rec && rec.why));
    return;
  }
  if (typeof rec.answer === 'string' && rec.answer && call.offerSent && !call.answered && call.pc) {
    call.answered = true;
    call.pc.setRemoteDescription({ type: 'answer', sdp: rec.answer }).catch((e) => {
      setCallHint(call, 'Voice setup failed: ' + failureText(e));
    });
  }
}

async function setMode(mode) {
  const call = active;
  if (!call) return;
  call.mode = mode === 'onair' ? 'onair' : 'private';
  if (call.mode === 'onair' && !call.airSince) call.airSince = Date.now();
  if (call.live && typeof sendCallSet === 'function') sendCallSet();
  renderCalls();
  try {
    await callApi('state', { id: call.id, to: call.mode });
  } catch (e) {
    // The next list shows the service's view.
  }
}

// Ends the active call here (the service is told by the caller of this);
// answers its log entry.
function endActive(why) {
  const call = active;
  if (!call) return null;
  active = null;
  if (typeof stopPump === 'function') stopPump();
  if (typeof sendCallOff === 'function') sendCallOff();
  try {
    if (call.pc) call.pc.close();
  } catch (e) {
    // Closed already.
  }
  try {
    if (call.source) call.source.disconnect();
  } catch (e) {
    // Gone with the connection.
  }
  if (call.audio) {
    call.audio.srcObject = null;
    call.audio.remove();
  }
  if (typeof dropCaptured === 'function') dropCaptured();
  const secs = call.airSince ? Math.max(0, Math.floor((Date.now() - call.airSince) / 1000)) : 0;
  const entry = { name: call.name, city: call.city, secs, why };
  callLog.unshift(entry);
  renderCalls();
  return entry;
}

// The active caller back into the line, first in it.
async function putBack() {
  const call = active;
  if (!call) return;
  const entry = endActive('on hold');
  callLog = callLog.filter((x) => x !== entry);
  const rec = callers.find((c) => c.id === call.id);
  if (rec) rec.state = 'hold';
  renderCalls();
  try {
    await callApi('state', { id: call.id, to: 'hold' });
  } catch (e) {
    // The next list shows the service's view.
  }
  pollList();
}

// Hangs up the active call or a caller in the line.
async function hangUp(id) {
  if (active && active.id === id) endActive('ended');
  try {
    await callApi('hangup', { id });
  } catch (e) {
    // The next list shows the service's view.
  }
  pollList();
}

// ---------------------------------------------------------------- drawing

function avatar(name, cls) {
  const a = el('div', { class: cls }, callInitials(name));
  a.style.setProperty('--c-bg', callColour(name));
  return a;
}

function callerRow(c, nowS) {
  const cls = [c.state === 'hold' ? 'on-hold' : '', callNew.has(c.id) ? 'new' : ''].filter(Boolean).join(' ');
  const state = el('div', { class: 'call-state' }, callerState(c, nowS));
  if (c.state === 'waiting') state.dataset.since = String(Number(c.since) || 0);
  const who = el('div', { class: 'call-who' },
    el('div', { class: 'call-name' }, callerLabel(c)),
    state,
    c.msg ? el('div', { class: 'call-note' }, '“' + String(c.msg) + '”') : null);
  const btn = (text, fn, title) => el('button', { type: 'button', class: 'btn btn-small', onclick: fn, title: title || '' }, text);
  return el('li', { class: cls }, avatar(c.name, 'avatar'), who,
    el('div', { class: 'call-btns' },
      btn('🎧 Talk private', () => pickUp(c.id, 'private')),
      btn('🔴 Put on air', () => pickUp(c.id, 'onair')),
      btn('✕', () => hangUp(c.id), 'Hang up')));
}

function paintActive(nowMs) {
  const card = putHidden('callActive', !active);
  if (!active || !card) return;
  const onAir = active.mode === 'onair';
  card.classList.toggle('priv', !onAir);
  putText('caTitle', onAir ? 'ON AIR WITH YOU' : 'TALKING PRIVATELY (off air)');
  const av = putText('caAv', callInitials(active.name));
  if (av) av.style.setProperty('--c-bg', callColour(active.name));
  putText('caName', callerLabel(active));
  putText('caLine', active.live ? '📱 connected' : 'connecting the voice…');
  putText('caMsg', active.msg ? '“' + active.msg + '”' : '');
  putHidden('caPrivate', !onAir);
  putHidden('caAir', onAir);
  putText('caHint', callHint(active, callSettings().dip !== false));
  paintActiveClock(nowMs);
}

function paintActiveClock(nowMs) {
  if (!active) return;
  const onAir = active.mode === 'onair' && active.airSince;
  putText('caTime', callClock((nowMs - (onAir ? active.airSince : active.since)) / 1000) + (onAir ? ' on air' : ' private'));
}

function renderCalls() {
  if (typeof document === 'undefined') return;
  const now = Date.now();
  const lines = $('btnLines');
  if (lines) {
    lines.textContent = linesOpen ? '● Lines open' : 'Open the lines';
    lines.title = linesOpen ? 'Click to close the lines' : '';
    lines.classList.toggle('open', linesOpen);
  }
  const waiting = waitingList(callers, active ? active.id : undefined);
  putText('waitCount', linesOpen ? '· ' + waiting.length + ' in line' : '· lines closed');
  const badge = putText('callBadge', String(waiting.length));
  if (badge) badge.hidden = waiting.length === 0;
  const list = $('callList');
  // Rows are rebuilt only when they change: a row replaced under the
  // pointer would swallow the DJ's click. The clocks tick on their own, and
  // a new caller's mark stays on its row until the rows change anyway, so
  // the drawing after a caller rings in keeps the row the DJ reaches for.
  const listKey = JSON.stringify([linesOpen, waiting.map((c) => [c.id, c.state, c.name, c.city, c.msg, c.since])]);
  if (list && listKey !== callListKey) {
    callListKey = listKey;
    const empty = linesOpen ? 'Nobody in line yet. Share your link on air!' : 'Open the lines (on the right) so listeners can call.';
    list.replaceChildren(...(waiting.length
      ? waiting.map((c) => callerRow(c, now / 1000))
      : [el('li', { class: 'call-empty' }, empty)]));
  }
  callNew.clear();
  paintActive(now);
  const log = $('callHistory');
  const logKey = JSON.stringify(callLog.slice(0, CALL_LOG_SHOWN));
  if (log && logKey !== callLogKey) {
    callLogKey = logKey;
    const rows = callLog.slice(0, CALL_LOG_SHOWN).map((x) => el('li', {},
      avatar(x.name, 'avatar'),
      el('div', { class: 'call-who call-name' }, callerLabel(x)),
      el('span', { class: 'mono call-when' }, x.secs > 0 ? callClock(x.secs) + ' on air' : x.why)));
    log.replaceChildren(...(rows.length ? rows : [el('li', { class: 'call-empty' }, 'No calls yet today.')]));
  }
}

// The clocks and the meter, every 100 ms.
function tickCalls() {
  const now = Date.now();
  const list = $('callList');
  if (list) {
    for (const e of list.querySelectorAll('[data-since]')) e.textContent = 'waiting ' + callClock(now / 1000 - Number(e.dataset.since));
  }
  if (!active) return;
  paintActiveClock(now);
  if (typeof drawCallMeter === 'function') drawCallMeter(performance.now());
}

// ---------------------------------------------------------------- start

function sendCloseOnExit() {
  if (!linesOpen) return;
  callLinesGen++;
  linesOpen = false;
  clearTimeout(callPollTimer);
  invoke('call_api', { action: 'close', body: {} }, { keepalive: true }).catch(() => {});
  // A page the browser keeps and shows again shows them closed.
  renderCalls();
}

function initCallers() {
  if (typeof settings === 'undefined' || !settings) {
    setTimeout(initCallers, 200);
    return;
  }
  const c = callSettings();
  for (const [k, v] of Object.entries(CALL_DEFAULTS)) if (c[k] === undefined || c[k] === null) c[k] = v;
  if (!c.slug) c.slug = slugify(stationName()) || 'my-station';
  fillCallForm();
  onEl('btnLines', 'click', () => (linesOpen ? closeLines() : openLines()));
  onEl('callSlug', 'input', callFormChanged);
  // Leaving the field shows the name as the link carries it.
  onEl('callSlug', 'change', (e) => { e.target.value = callSettings().slug; });
  onEl('callDj', 'input', callFormChanged);
  for (const id of ['callDip', 'callRing', 'callMax']) onEl(id, 'change', callFormChanged);
  onEl('btnCopyLink', 'click', copyLink);
  onEl('btnSaveQr', 'click', saveQr);
  onEl('caPrivate', 'click', () => setMode('private'));
  onEl('caAir', 'click', () => setMode('onair'));
  onEl('caHold', 'click', () => putBack());
  onEl('caHang', 'click', () => active && hangUp(active.id));
  window.addEventListener('pagehide', sendCloseOnExit);
  window.addEventListener('beforeunload', sendCloseOnExit);
  renderCalls();
  setInterval(tickCalls, CALL_TICK_MS);
}

if (typeof document !== 'undefined') initCallers();
