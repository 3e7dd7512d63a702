'use strict';
// Video view, two picture sources: the video playlist (local files and
// outside links played one after another, the decks paused meanwhile) and
// the live TV link (one outside video or HLS stream). Each has one video
// element whose pictures a pump sends to the encoder worker at the studio's
// frame rate, and whose sound the studio takes with `fileSoundOn`.
//
// Outside addresses always go through the program's media proxy, so their
// pictures may be drawn into the outgoing video. Local files play from the
// program's file address once `vlist_allow` or `vlist_pick` admitted them.
//
// Offered to the studio: vlShow, vlOff, vlCur, vlPlaying, tvShow, tvOff,
// tvPlaying, bindVideoList, bindTv. Used from it at run time (guarded, as a
// unit test loads this file alone): vset, vMsg, fileSoundOn, pickFile,
// vPost/vHooks; the link entry form is the radio playlist's (readLink,
// makeLink, linkHost, isLink).

const VL_DEFAULT_LIST = 'My videos';
const VL_PROBE_MS = 4000;
const VL_DELETE_ARM_MS = 3000;
const VL_NONE_PLAY = 'None of these videos can be played here — use MP4 (H.264) files.';

// The list in use, in memory: { path, name, missing, bad }.
let vlItems = [];
let vlIdx = -1;
let vlPlaying = false;
// Decks this list paused, started again when it stops.
let vlPausedDecks = [];
let vlFails = 0;
let vlVideo = null;
let vlPump = null;
let vlHls = null;
let vlLinkTimer = null;
// Bumped on every start and stop, so late answers of an old item are dropped.
let vlSeq = 0;
let vlFailedSeq = -1;
let vlLoadSeq = 0;
// Deck pauses and restarts run one after another, in the order asked.
let vlDeckChain = Promise.resolve();
const vlLengths = new Map();
let vlProbing = false;
let vlProbeEl = null;
// The item whose link the link box edits, or -1.
let vlLinkEditAt = -1;
let vlDelTimer = null;
// What the name prompt is for: 'new' or 'saveas'.
let vlNameFor = '';
// The element last handed to the studio's sound capture.
let vlSoundOf = null;
// What the painted rows show.
let vlRowsKey = '';

let tvVideo = null;
let tvPlaying = false;
let tvPump = null;
let tvHls = null;

// ---------------------------------------------------------------- pure helpers

function vlPrefix() {
  return typeof vadeMediaPrefix === 'string' ? vadeMediaPrefix : '';
}

function vlOrigin() {
  return typeof location !== 'undefined' && location && location.origin ? location.origin : '';
}

// The proxy address of an outside address; `origin` lets an address the
// player already made absolute count as proxied.
function vlProxy(url, prefix = vlPrefix(), origin = vlOrigin()) {
  const s = String(url ?? '');
  if (prefix && (s.startsWith(prefix) || (origin && s.startsWith(origin + prefix)))) return s;
  const m = /^(https?):\/\//i.exec(s);
  if (!m) return s;
  return prefix + m[1].toLowerCase() + '/' + s.slice(m[0].length);
}

function vlIsHlsUrl(url) {
  return /\.m3u8?(\?|$)/i.test(String(url ?? ''));
}

function vlUseHls(url) {
  return vlIsHlsUrl(url) && typeof Hls === 'function' && Hls.isSupported();
}

// The TV link leaves low-latency mode at the library's default.
function vlHlsConfig(tv) {
  const cfg = {
    enableWorker: false,
    liveSyncDurationCount: 3,
    xhrSetup(xhr, url) {
      const proxied = vlProxy(url);
      if (proxied !== url) xhr.open('GET', proxied, true);
    },
  };
  if (!tv) cfg.lowLatencyMode = false;
  return cfg;
}

// A typed link: trimmed, https:// when it names no http(s) scheme, cut at "#".
function vlLinkAddress(text) {
  let s = String(text ?? '').trim();
  if (!s) return '';
  if (!/^https?:\/\//i.test(s)) s = 'https://' + s;
  const hash = s.indexOf('#');
  return hash >= 0 ? s.slice(0, hash) : s;
}

// The minutes field: a whole number (60 when unreadable) in 1..1440.
function vlLinkMinutes(text) {
  const n = parseInt(String(text ?? '').trim(), 10);
  return Number.isFinite(n) ? Math.min(1440, Math.max(1, n)) : 60;
}

// What a link test found, from the answer's text and content type.
function vlLinkVerdict(text, type) {
  const body = String(text ?? '');
  if (body.includes('#EXTM3U')) {
    return '✓ Vade TV link found' + (body.includes('#EXT-X-STREAM-INF') ? ' (several qualities)' : '') + '.';
  }
  if (String(type ?? '').toLowerCase().startsWith('video')) return '✓ Video link found.';
  return '✓ The link answers. If it is a web page, use “Web page” as the picture instead.';
}

function vlItem(path, missing) {
  const p = String(path);
  const name = isLink(p) ? readLink(p).name : p.slice(Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\')) + 1);
  return { path: p, name, missing: !!missing, bad: false };
}

function vlFmt(sec) {
  const n = Number(sec);
  if (sec == null || !Number.isFinite(n) || n < 0) return '–:––';
  const whole = Math.floor(n);
  return Math.floor(whole / 60) + ':' + String(whole % 60).padStart(2, '0');
}

function vlRowTitle(item) {
  return item.missing ? 'This file is no longer on your PC' : item.path;
}

function vlRowLength(item) {
  if (isLink(item.path)) return '📡 ' + readLink(item.path).minutes + ' min';
  return vlFmt(vlLengths.get(item.path));
}

// The index after `cur` of `n` items, or -1 to stop: with shuffle, any
// other item; past the end, the first one unless an automatic step of a
// list without loop.
function vlNextIndex(cur, n, { shuffle, loop, auto }, rand = Math.random) {
  if (n <= 0) return -1;
  let i;
  if (shuffle && n > 1) {
    if (cur < 0 || cur >= n) return Math.floor(rand() * n);
    i = Math.floor(rand() * (n - 1));
    if (i >= cur) i += 1;
  } else {
    i = cur + 1;
  }
  if (i >= n) {
    if (auto && !loop) return -1;
    i = 0;
  }
  return i;
}

// ---------------------------------------------------------------- settings

function vlSet() {
  if (typeof vset === 'function') return vset();
  if (!settings) settings = {};
  if (!settings.video) settings.video = {};
  return settings.video;
}

// The list in use: list_name's, else the first; a new empty one when none.
function vlList() {
  const vs = vlSet();
  if (!Array.isArray(vs.lists)) vs.lists = [];
  if (vs.lists.length === 0) vs.lists.push({ name: VL_DEFAULT_LIST, items: [] });
  const list = vs.lists.find((l) => l && l.name === vs.list_name) || vs.lists[0];
  if (!Array.isArray(list.items)) list.items = [];
  vs.list_name = list.name;
  return list;
}

function vlSave() {
  vlList().items = vlItems.map((it) => it.path);
  if (typeof scheduleSave === 'function') scheduleSave();
}

function vlLoop() {
  return vlSet().list_loop !== false;
}

function vlShuffle() {
  return vlSet().list_shuffle === true;
}

function vlSay(text, bad) {
  if (typeof vMsg === 'function') vMsg(text, bad);
}

function vlFps() {
  return Number(vlSet().fps) || 30;
}

function vlSoundOn() {
  return !!vlSet().file_sound;
}

function vlHasDom() {
  return typeof document !== 'undefined' && !!document.createElement;
}

// ---------------------------------------------------------------- frames

function vlSendFrame(media) {
  if (typeof VideoFrame !== 'function') return;
  const worker = typeof vHooks === 'object' && vHooks ? vHooks.vw() : null;
  if (!worker) return;
  let frame = null;
  try {
    frame = new VideoFrame(media, { timestamp: Math.round(performance.now() * 1000) });
  } catch (e) {
    // Not drawable yet (a new source); the next tick tries again.
    return;
  }
  vPost({ type: 'frame', frame }, [frame]);
}

function vlFrame() {
  const v = vlVideo;
  if (vlPlaying && v && v.readyState >= 2 && !v.paused) vlSendFrame(v);
  vlPaintNow();
}

function tvFrame() {
  const v = tvVideo;
  if (tvPlaying && v && v.readyState >= 2 && !v.paused) vlSendFrame(v);
}

function vlNewVideo(preload) {
  const v = document.createElement('video');
  v.crossOrigin = 'anonymous';
  v.playsInline = true;
  if (preload) v.preload = preload;
  return v;
}

// Pauses and empties a media element, leaving no request behind.
function vlEmpty(v) {
  if (!v) return;
  v.pause();
  v.removeAttribute('src');
  v.load();
}

// The studio switches the sound capture off when a source stops, and an
// element whose sound is routed to a graph that renders nothing stalls; so
// a shown source hands its element over again whenever no capture runs.
function vlTakeSound(media) {
  if (!media || typeof fileSoundOn !== 'function') return;
  if (typeof fileSoundRunning === 'function' && fileSoundRunning() && vlSoundOf === media) return;
  vlSoundOf = media;
  fileSoundOn(media);
}

// ---------------------------------------------------------------- the playlist source

function vlShow() {
  putHidden('vList', false);
  if (!vlVideo && vlHasDom()) {
    const v = vlNewVideo('auto');
    v.addEventListener('ended', () => {
      if (vlPlaying && v === vlVideo) vlNext(true);
    });
    v.addEventListener('error', () => {
      if (vlPlaying && v === vlVideo && v.getAttribute('src')) vlFailed(vlSeq);
    });
    v.addEventListener('playing', () => {
      vlFails = 0;
      vlPaint();
    });
    v.addEventListener('pause', vlPaintNow);
    vlVideo = v;
  }
  vlTakeSound(vlVideo);
  if (vlItems.length === 0) vlLoad();
  else vlPaint();
  clearInterval(vlPump);
  vlPump = setInterval(vlFrame, 1000 / vlFps());
}

function vlOff() {
  vlStop();
  clearInterval(vlPump);
  vlPump = null;
  vlEmpty(vlVideo);
  vlVideo = null;
  putHidden('vList', true);
}

function vlCur() {
  return vlPlaying ? vlItems[vlIdx] || null : null;
}

async function vlLoad() {
  const seq = ++vlLoadSeq;
  const paths = vlList().items.map(String);
  let allowed = [];
  try {
    const answer = await invoke('vlist_allow', { paths });
    if (Array.isArray(answer)) allowed = answer;
  } catch (e) {
    // Nothing admitted: the files show as missing.
  }
  if (seq !== vlLoadSeq) return;
  const back = new Set(allowed.map(String));
  vlItems = paths.map((p) => vlItem(p, !isLink(p) && !back.has(p)));
  vlIdx = -1;
  vlPaint();
  vlProbe();
}

// The decks that play now are paused, and remembered to start again.
function vlPauseDecks() {
  const decks = typeof mix !== 'undefined' && mix && Array.isArray(mix.decks) ? mix.decks : [];
  const playing = [];
  decks.forEach((d, i) => {
    if (d && d.playing) playing.push(i);
  });
  vlPausedDecks = playing;
  vlDecks(playing, 'pause');
}

function vlDecks(decks, cmd) {
  if (decks.length === 0) return;
  for (const deck of decks) {
    vlDeckChain = vlDeckChain.then(() => invoke('deck_cmd', { deck, cmd })).catch(() => {});
  }
  // The page's mixer status follows at once, as after a deck's own button,
  // so a list started right after a stop sees the decks it restarted.
  vlDeckChain = vlDeckChain.then(() => {
    if (typeof pollMix === 'function') pollMix();
  });
}

function vlStopLink() {
  clearTimeout(vlLinkTimer);
  vlLinkTimer = null;
  if (vlHls) {
    const hls = vlHls;
    vlHls = null;
    hls.destroy();
  }
}

// Plays the element; a refusal other than an abort is the item's failure.
function vlStartElement(seq) {
  const v = vlVideo;
  if (!v) return;
  const p = v.play();
  if (p && typeof p.catch === 'function') {
    p.catch((e) => {
      if (e && e.name === 'AbortError') return;
      if (vlPlaying && seq === vlSeq) vlFailed(seq);
    });
  }
}

function vlPlayAt(index) {
  const n = vlItems.length;
  if (n === 0) {
    vlSay('Add some videos to the playlist first.', true);
    return;
  }
  const i = ((Math.trunc(index) % n) + n) % n;
  if (!vlPlaying) {
    // A new start begins a new row of failures.
    vlFails = 0;
    vlPauseDecks();
  }
  vlIdx = i;
  vlPlaying = true;
  const seq = ++vlSeq;
  if (vlSoundOn() && typeof pickFile === 'function') pickFile();
  vlStopLink();
  const item = vlItems[i];
  const v = vlVideo;
  if (isLink(item.path)) {
    const { url, minutes } = readLink(item.path);
    vlLinkTimer = setTimeout(() => {
      if (vlPlaying && seq === vlSeq) vlNext(true);
    }, minutes * 60000);
    if (vlUseHls(url) && v) {
      const hls = new Hls(vlHlsConfig(false));
      vlHls = hls;
      hls.on(Hls.Events.ERROR, (_, data) => {
        if (!data || !data.fatal || vlHls !== hls || seq !== vlSeq) return;
        vlSay('Can\'t play “' + item.name + '” (' + data.details + ').', true);
        vlFailed(seq);
      });
      hls.on(Hls.Events.MANIFEST_PARSED, () => {
        if (vlHls === hls) vlStartElement(seq);
      });
      hls.loadSource(vlProxy(url));
      hls.attachMedia(v);
      vlPaint();
      return;
    }
    if (v) v.src = vlProxy(url);
  } else if (v) {
    v.src = convertFileSrc(item.path);
  }
  vlStartElement(seq);
  vlPaint();
}

// The item playing as `seq` failed: skip it, or stop when every item failed in a row.
function vlFailed(seq) {
  if (seq !== vlSeq || vlFailedSeq === seq) return;
  vlFailedSeq = seq;
  const item = vlItems[vlIdx];
  if (item) item.bad = true;
  vlFails += 1;
  if (vlFails >= vlItems.length) {
    vlSay(VL_NONE_PLAY, true);
    vlStop();
    vlFails = 0;
    return;
  }
  vlNext(true);
}

function vlNext(auto) {
  const i = vlNextIndex(vlIdx, vlItems.length, { shuffle: vlShuffle(), loop: vlLoop(), auto: !!auto });
  if (i < 0) vlStop();
  else vlPlayAt(i);
}

function vlStop() {
  if (!vlPlaying) return;
  vlPlaying = false;
  vlSeq += 1;
  vlStopLink();
  if (vlVideo) vlVideo.pause();
  const decks = vlPausedDecks;
  vlPausedDecks = [];
  vlDecks(decks, 'play');
  vlPaint();
}

function vlToggle() {
  if (!vlPlaying) {
    vlPlayAt(vlIdx >= 0 ? vlIdx : 0);
    return;
  }
  const v = vlVideo;
  if (v) {
    if (v.paused) v.play().catch(() => {});
    else v.pause();
  }
  vlPaint();
}

// The length of the playing item, when known.
function vlPlayingLength() {
  const item = vlCur();
  if (!item) return null;
  const d = vlVideo ? vlVideo.duration : NaN;
  if (Number.isFinite(d) && d > 0) return d;
  if (isLink(item.path)) return null;
  return vlLengths.has(item.path) ? vlLengths.get(item.path) : null;
}

function vlSeekTo(fraction) {
  const len = vlPlayingLength();
  if (!vlVideo || len == null || !(len > 0)) return;
  vlVideo.currentTime = Math.max(0, Math.min(1, fraction)) * len;
}

// ---------------------------------------------------------------- editing

function vlMoveTo(from, to) {
  if (from < 0 || from >= vlItems.length) return;
  const cur = vlIdx >= 0 ? vlItems[vlIdx] : null;
  moveIn(vlItems, from, to);
  if (cur) vlIdx = vlItems.indexOf(cur);
  vlSave();
  vlPaint();
}

// Right after the playing item.
function vlPlayNext(i) {
  if (!vlPlaying || i === vlIdx || i === vlIdx + 1) return;
  vlMoveTo(i, i < vlIdx ? vlIdx : vlIdx + 1);
}

function vlRemove(i) {
  if (i < 0 || i >= vlItems.length || (vlPlaying && i === vlIdx)) return;
  vlItems.splice(i, 1);
  if (i < vlIdx) vlIdx -= 1;
  if (vlIdx >= vlItems.length) vlIdx = -1;
  vlSave();
  vlPaint();
}

function vlMenuItems(i) {
  const item = vlItems[i];
  if (!item) return [];
  const last = vlItems.length - 1;
  const items = [
    { label: '▶  Play now', run: () => vlPlayAt(i) },
    { label: '⏭  Play next', off: !vlPlaying || i === vlIdx || i === vlIdx + 1, run: () => vlPlayNext(i) },
    '-',
    { label: '⤒  Move to the top', off: i === 0, run: () => vlMoveTo(i, 0) },
    { label: '↑  Move up', off: i === 0, run: () => vlMoveTo(i, i - 1) },
    { label: '↓  Move down', off: i === last, run: () => vlMoveTo(i, i + 1) },
    { label: '⤓  Move to the bottom', off: i === last, run: () => vlMoveTo(i, last) },
    '-',
  ];
  if (isLink(item.path)) {
    items.push({ label: '✎  Edit link', run: () => vlEditLink(i) });
  } else {
    items.push({
      label: '📂  Show in folder',
      run: () => {
        invoke('show_in_folder', { path: item.path }).catch((e) => vlSay(failureText(e), true));
      },
    });
  }
  items.push('-');
  items.push({ label: '✕  Remove from the playlist', danger: true, off: vlPlaying && i === vlIdx, run: () => vlRemove(i) });
  return items;
}

async function vlAdd(folder) {
  let paths;
  try {
    paths = await invoke('vlist_pick', { folder: !!folder });
  } catch (e) {
    vlSay(failureText(e), true);
    return;
  }
  if (!Array.isArray(paths) || paths.length === 0) return;
  for (const p of paths) vlItems.push(vlItem(p, false));
  vlSave();
  vlPaint();
  vlProbe();
}

// ---------------------------------------------------------------- lengths

function vlProbeOne(v, src) {
  return new Promise((resolve) => {
    let timer = null;
    const done = (secs) => {
      clearTimeout(timer);
      v.onloadedmetadata = null;
      v.onerror = null;
      resolve(secs);
    };
    v.onloadedmetadata = () => done(Number.isFinite(v.duration) ? v.duration : null);
    v.onerror = () => done(null);
    timer = setTimeout(() => done(null), VL_PROBE_MS);
    v.src = src;
    v.load();
  });
}

// One run at a time; items added meanwhile are taken by the running one.
async function vlProbe() {
  if (vlProbing || !vlHasDom()) return;
  vlProbing = true;
  const skipped = new Set();
  try {
    if (!vlProbeEl) {
      vlProbeEl = vlNewVideo('metadata');
      vlProbeEl.muted = true;
    }
    for (;;) {
      const item = vlItems.find((it) => !it.missing && !isLink(it.path)
        && !vlLengths.has(it.path) && !skipped.has(it.path));
      if (!item) break;
      const secs = await vlProbeOne(vlProbeEl, convertFileSrc(item.path));
      if (secs == null) skipped.add(item.path);
      else vlLengths.set(item.path, secs);
    }
    vlEmpty(vlProbeEl);
  } finally {
    vlProbing = false;
  }
  vlPaint();
}

// ---------------------------------------------------------------- painting

// Painted at every frame tick, so a text that stays is not written again.
function vlPut(id, text) {
  const e = $(id);
  if (e && e.textContent !== text) e.textContent = text;
}

function vlPaintNow() {
  const cur = vlCur();
  let name = 'Add videos to start';
  if (cur) name = cur.name;
  else if (vlItems.length) name = 'Stopped — press ⏯ or double-click a video';
  vlPut('vlNowName', name);
  let time = '';
  let frac = 0;
  if (cur) {
    const pos = vlVideo ? Number(vlVideo.currentTime) || 0 : 0;
    const len = vlPlayingLength();
    time = vlFmt(pos) + ' / ' + vlFmt(len);
    if (len > 0) frac = Math.max(0, Math.min(1, pos / len));
  }
  vlPut('vlNowTime', time);
  const bar = $('vlBar');
  const width = (frac * 100).toFixed(2) + '%';
  if (bar && bar.style.width !== width) bar.style.width = width;
  vlPut('vlPlay', cur && vlVideo && !vlVideo.paused ? '⏸' : '▶');
}

function vlRow(item, i) {
  const now = vlPlaying && i === vlIdx;
  const li = el('li', { class: 'vl-row', draggable: true, title: vlRowTitle(item) },
    el('span', { class: 'vl-grip' }, '≡'),
    el('span', { class: 'vl-pos mono' }, String(i + 1)),
    el('span', { class: 'vl-name' }, item.name),
    el('span', { class: 'vl-len mono' }, vlRowLength(item)),
    now ? el('span', { class: 'vl-now-tag' }, '▶ now')
      : el('button', { type: 'button', class: 'vl-x', title: 'Remove from the playlist', 'aria-label': 'Remove ' + item.name }, '×'));
  li.dataset.pos = String(i);
  if (now) li.classList.add('playing');
  if (item.missing || item.bad) li.classList.add('bad');
  return li;
}

function vlPaint() {
  if (!vlHasDom()) return;
  vlPaintNow();
  const loop = $('vlLoop');
  if (loop) {
    loop.classList.toggle('on', vlLoop());
    loop.setAttribute('aria-pressed', String(vlLoop()));
  }
  const shuffle = $('vlShuffle');
  if (shuffle) {
    shuffle.classList.toggle('on', vlShuffle());
    shuffle.setAttribute('aria-pressed', String(vlShuffle()));
  }
  const pick = $('vlName');
  if (pick) {
    const current = vlList().name;
    pick.replaceChildren(...vlSet().lists.map((l) => el('option', { value: l.name }, l.name)));
    pick.value = current;
  }
  const list = $('vlItems');
  // Rows are made anew only when they would differ, so a row under the
  // mouse stays the same node through a double-click or a drag.
  const key = JSON.stringify([vlPlaying ? vlIdx : -1, vlItems.map((it) => [it.path, it.missing || it.bad, vlRowLength(it)])]);
  if (list && (key !== vlRowsKey || list.childElementCount === 0)) {
    vlRowsKey = key;
    if (vlItems.length === 0) {
      list.replaceChildren(el('li', { class: 'empty' }, 'No videos yet — use + Add videos or + Folder.'));
    } else {
      list.replaceChildren(...vlItems.map(vlRow));
    }
  }
}

// ---------------------------------------------------------------- links

function vlLinkSay(text) {
  putText('vlLinkMsg', text);
}

function vlShowLinkBox(open) {
  const box = $('vlLinkBox');
  if (!box) return;
  box.hidden = !open;
  vlLinkSay('');
  if (!open) {
    vlLinkEditAt = -1;
    putText('vlLinkAdd', 'Add to playlist');
  } else {
    $('vlLinkUrl').focus();
  }
}

function vlEditLink(i) {
  const item = vlItems[i];
  if (!item || !isLink(item.path)) return;
  const link = readLink(item.path);
  vlShowLinkBox(true);
  $('vlLinkUrl').value = link.url;
  $('vlLinkName').value = link.name;
  $('vlLinkMin').value = String(link.minutes);
  vlLinkEditAt = i;
  putText('vlLinkAdd', 'Save link');
}

async function vlTestLink() {
  const url = vlLinkAddress($('vlLinkUrl').value);
  if (!url) {
    vlLinkSay('Paste the video link first.');
    return;
  }
  vlLinkSay('Testing…');
  try {
    const r = await fetch(vlProxy(url), { headers: { Range: 'bytes=0-65535' } });
    if (!r.ok) {
      vlLinkSay('✗ the site answered ' + r.status);
      return;
    }
    const text = await r.text();
    vlLinkSay(vlLinkVerdict(text, r.headers.get('content-type')));
  } catch (e) {
    vlLinkSay('✗ ' + failureText(e));
  }
}

function vlSaveLink() {
  const url = vlLinkAddress($('vlLinkUrl').value);
  if (!url) {
    vlLinkSay('Paste the video link first.');
    return;
  }
  const minutes = vlLinkMinutes($('vlLinkMin').value);
  const name = $('vlLinkName').value.trim() || linkHost(url);
  const item = vlItem(makeLink(url, name, minutes), false);
  const at = vlLinkEditAt;
  if (at >= 0 && vlItems[at] && isLink(vlItems[at].path)) vlItems[at] = item;
  else vlItems.push(item);
  $('vlLinkUrl').value = '';
  $('vlLinkName').value = '';
  $('vlLinkMin').value = '60';
  vlShowLinkBox(false);
  vlSave();
  vlPaint();
}

// ---------------------------------------------------------------- lists

function vlChooseList(name) {
  vlStop();
  vlSet().list_name = name;
  if (typeof scheduleSave === 'function') scheduleSave();
  vlLoad();
}

function vlAskName(what) {
  vlNameFor = what;
  putHidden('vlNameBox', false);
  const input = $('vlNameIn');
  input.value = '';
  input.focus();
}

function vlHideName() {
  vlNameFor = '';
  putHidden('vlNameBox', true);
}

// The prompt's answer; false when the name was refused.
function vlNamed(what, text) {
  const name = String(text ?? '').trim();
  if (!name) return false;
  const vs = vlSet();
  vlList();
  if (vs.lists.some((l) => l.name === name)) {
    vlSay('There is already a list with that name.', true);
    return false;
  }
  if (what === 'new') {
    vlStop();
    vs.lists.push({ name, items: [] });
    vs.list_name = name;
    if (typeof scheduleSave === 'function') scheduleSave();
    vlLoad();
  } else {
    vs.lists.push({ name, items: vlItems.map((it) => it.path) });
    vs.list_name = name;
    if (typeof scheduleSave === 'function') scheduleSave();
    vlPaint();
  }
  return true;
}

function vlDelete() {
  const vs = vlSet();
  const list = vlList();
  if (vs.lists.length <= 1) {
    vlStop();
    vlItems = [];
    vlIdx = -1;
    vlSave();
    vlPaint();
    return;
  }
  if (!vlDelTimer) {
    putText('vlDel', 'Sure?');
    vlDelTimer = setTimeout(() => {
      vlDelTimer = null;
      putText('vlDel', 'Delete');
    }, VL_DELETE_ARM_MS);
    return;
  }
  clearTimeout(vlDelTimer);
  vlDelTimer = null;
  putText('vlDel', 'Delete');
  vlStop();
  vs.lists.splice(vs.lists.indexOf(list), 1);
  vs.list_name = vs.lists[0].name;
  if (typeof scheduleSave === 'function') scheduleSave();
  vlLoad();
}

// ---------------------------------------------------------------- wiring

function vlRowOf(target) {
  const li = target && target.closest ? target.closest('li.vl-row') : null;
  return li && li.dataset.pos !== undefined ? li : null;
}

function bindVideoList() {
  onEl('vlAdd', 'click', () => vlAdd(false));
  onEl('vlFolder', 'click', () => vlAdd(true));
  onEl('vlLink', 'click', () => vlShowLinkBox($('vlLinkBox').hidden));
  onEl('vlLinkTest', 'click', vlTestLink);
  onEl('vlLinkAdd', 'click', vlSaveLink);
  onEl('vlLinkCancel', 'click', () => vlShowLinkBox(false));
  putText('vlLinkAdd', 'Add to playlist');
  onEl('vlPrev', 'click', () => vlPlayAt((vlIdx >= 0 ? vlIdx : 0) - 1));
  onEl('vlPlay', 'click', vlToggle);
  onEl('vlNext', 'click', () => vlNext(false));
  onEl('vlStop', 'click', vlStop);
  onEl('vlLoop', 'click', () => {
    vlSet().list_loop = !vlLoop();
    scheduleSave();
    vlPaint();
  });
  onEl('vlShuffle', 'click', () => {
    vlSet().list_shuffle = !vlShuffle();
    scheduleSave();
    vlPaint();
  });
  onEl('vlBarWrap', 'click', (e) => {
    const r = e.currentTarget.getBoundingClientRect();
    if (r.width > 0) vlSeekTo((e.clientX - r.left) / r.width);
  });
  onEl('vlName', 'change', (e) => vlChooseList(e.target.value));
  onEl('vlNew', 'click', () => vlAskName('new'));
  onEl('vlSaveAs', 'click', () => vlAskName('saveas'));
  onEl('vlDel', 'click', vlDelete);
  const okName = () => {
    if (vlNamed(vlNameFor, $('vlNameIn').value)) vlHideName();
  };
  onEl('vlNameOk', 'click', okName);
  onEl('vlNameCancel', 'click', vlHideName);
  onEl('vlNameIn', 'keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      okName();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      vlHideName();
    }
  });

  const list = $('vlItems');
  if (!list) return;
  list.addEventListener('click', (e) => {
    const li = vlRowOf(e.target);
    if (li && e.target.closest('.vl-x')) vlRemove(Number(li.dataset.pos));
  });
  list.addEventListener('dblclick', (e) => {
    const li = vlRowOf(e.target);
    if (li && !e.target.closest('button')) vlPlayAt(Number(li.dataset.pos));
  });
  list.addEventListener('contextmenu', (e) => {
    const li = vlRowOf(e.target);
    if (!li) return;
    e.preventDefault();
    showMenu(e.clientX, e.clientY, vlMenuItems(Number(li.dataset.pos)));
  });
  const clearMarks = () => {
    for (const x of list.querySelectorAll('.drop-here, .dragging')) x.classList.remove('drop-here', 'dragging');
  };
  const carriesRow = (e) => !!e.dataTransfer && [...e.dataTransfer.types].includes('text/vorell-vrow');
  list.addEventListener('dragstart', (e) => {
    const li = vlRowOf(e.target);
    if (!li || !e.dataTransfer) return;
    e.dataTransfer.setData('text/vorell-vrow', li.dataset.pos);
    e.dataTransfer.effectAllowed = 'move';
    li.classList.add('dragging');
  });
  list.addEventListener('dragend', clearMarks);
  list.addEventListener('dragover', (e) => {
    if (!carriesRow(e)) return;
    e.preventDefault();
    const li = vlRowOf(e.target);
    for (const x of list.querySelectorAll('.drop-here')) if (x !== li) x.classList.remove('drop-here');
    if (li) li.classList.add('drop-here');
  });
  list.addEventListener('drop', (e) => {
    if (!carriesRow(e)) return;
    e.preventDefault();
    clearMarks();
    const li = vlRowOf(e.target);
    const from = Number(e.dataTransfer.getData('text/vorell-vrow'));
    if (li && Number.isInteger(from)) vlMoveTo(from, Number(li.dataset.pos));
  });
}

// ---------------------------------------------------------------- the live TV link

function tvLinkSay(text, bad) {
  const m = putText('vTvMsg', text);
  if (m) m.classList.toggle('bad-text', !!bad);
}

function tvShow() {
  putHidden('vTv', false);
  const field = $('vTvUrl');
  if (field) field.value = vlSet().tv_url || '';
  if (!tvVideo && vlHasDom()) {
    const v = vlNewVideo('');
    v.addEventListener('error', () => {
      if (tvPlaying && v === tvVideo && v.getAttribute('src')) {
        tvLinkSay('✗ That link stopped playing. Check it, then press Play again.', true);
      }
    });
    v.addEventListener('playing', () => {
      if (tvPlaying && v === tvVideo) tvLinkSay('● Playing — this is your picture now.');
    });
    tvVideo = v;
  }
  vlTakeSound(tvVideo);
  clearInterval(tvPump);
  tvPump = setInterval(tvFrame, 1000 / vlFps());
}

function tvPlay() {
  const url = vlLinkAddress($('vTvUrl').value);
  if (!url) {
    tvLinkSay('Paste the live TV link first.', true);
    return;
  }
  vlSet().tv_url = url;
  scheduleSave();
  tvStop();
  const v = tvVideo;
  if (!v) return;
  tvPlaying = true;
  tvLinkSay('Connecting…');
  if (vlSoundOn() && typeof pickFile === 'function') pickFile();
  if (vlUseHls(url)) {
    const hls = new Hls(vlHlsConfig(true));
    tvHls = hls;
    hls.on(Hls.Events.ERROR, (_, data) => {
      if (!data || !data.fatal || tvHls !== hls) return;
      tvStop();
      tvLinkSay('✗ Can\'t play that link (' + data.details + ').', true);
    });
    hls.on(Hls.Events.MANIFEST_PARSED, () => {
      if (tvHls === hls) v.play().catch(() => {});
    });
    hls.loadSource(vlProxy(url));
    hls.attachMedia(v);
    return;
  }
  v.src = vlProxy(url);
  v.play().catch(() => {});
}

function tvStop() {
  tvPlaying = false;
  if (tvHls) {
    const hls = tvHls;
    tvHls = null;
    hls.destroy();
  }
  vlEmpty(tvVideo);
}

function tvOff() {
  tvStop();
  clearInterval(tvPump);
  tvPump = null;
  tvVideo = null;
  putHidden('vTv', true);
}

function bindTv() {
  onEl('vTvGo', 'click', tvPlay);
  onEl('vTvUrl', 'keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      tvPlay();
    }
  });
  onEl('vTvStop', 'click', () => {
    tvStop();
    tvLinkSay('Stopped.');
  });
}
