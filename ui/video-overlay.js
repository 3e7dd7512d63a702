'use strict';
// Video view, overlays: the four overlay switches, the logo (text or a
// picture) and the now-playing bar with its cover, sent to the encoder
// worker as "ov" messages; and the song the bar shows, which the radio's
// stream title follows while it is a video.
//
// The bar belongs to the decks or to the video: `pickFile` gives it to the
// video until a new song starts on a deck. The cover and logo pictures are
// decoded asynchronously; an answer that arrives after its item or logo
// changed is dropped. Runs on the page's one thread.

const VIDEO_WORDS = ['official', 'video', 'audio', 'lyric', 'lyrics', 'hd', '4k', '1080p', '720p', 'clip', 'visualizer'];
const VIDEO_PHRASES = /\b(?:official\s+music\s+video|official\s+video|official\s+audio|music\s+video|lyric\s+video)\b/gi;
const OPENERS = '([';
const CLOSERS = ')]';

let ovBar = 'deck'; // who the now-playing bar belongs to: "deck" or "video"
let ovDeckKey = ''; // the last deck song seen on air
let ovShownKey = null; // the item the worker was last sent ('' for none)
let ovCoverAsk = 0;
let ovLogoAsk = 0;

// The song of the deck on air: the one playing deck's track; with both
// playing, deck A's up to the crossfader's middle, else deck B's.
function onAirTrack(m) {
  const decks = m && Array.isArray(m.decks) ? m.decks : [];
  const on = [0, 1].filter((i) => decks[i] && decks[i].playing && decks[i].track);
  if (!on.length) return null;
  if (on.length === 1) return decks[on[0]].track;
  const x = Number(m.controls && m.controls.crossfader);
  return decks[Number.isFinite(x) && x > 0.5 ? 1 : 0].track;
}

// `text` without its top-level bracketed groups that name a video word.
function ovDropGroups(text) {
  let out = '';
  let depth = 0;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (OPENERS.includes(ch)) {
      if (depth === 0) {
        out += text.slice(start, i);
        start = i;
      }
      depth++;
    } else if (CLOSERS.includes(ch) && depth > 0) {
      depth--;
      if (depth === 0) {
        const group = text.slice(start, i + 1);
        const lower = group.toLowerCase();
        if (!VIDEO_WORDS.some((w) => lower.includes(w))) out += group;
        start = i + 1;
      }
    }
  }
  return out + text.slice(start); // an unclosed group stays as written
}

// A video file's name as {artist, title, album}: the extension, video
// words in brackets and video phrases dropped; "Artist - Title" (or with
// "–", "—", "|") split at its first separator.
function trackFromFileName(name) {
  let t = String(name || '');
  const dot = t.lastIndexOf('.');
  if (dot >= 0) t = t.slice(0, dot);
  t = t.replace(/_/g, ' ');
  t = ovDropGroups(t);
  t = t.replace(VIDEO_PHRASES, ' ');
  t = t.replace(/\s+/g, ' ').trim();
  t = t.replace(/[\s\-–—|]+$/u, '').trim();
  const m = /^(.+?)\s+[-–—|]\s+(.+)$/su.exec(t);
  if (m) return { artist: m[1].trim(), title: m[2].trim(), album: '' };
  return { artist: '', title: t, album: '' };
}

// ---------------------------------------------------------------- the bar

function ovVideo() {
  if (typeof vset === 'function') return vset();
  if (typeof settings !== 'undefined' && settings) {
    if (!settings.video) settings.video = {};
    return settings.video;
  }
  return {};
}

function ovWorker() {
  return typeof vHooks !== 'undefined' && vHooks ? vHooks.vw() : null;
}

function ovSend(msg, transfer) {
  if (typeof vPost === 'function') vPost(msg, transfer);
}

function ovMix() {
  return typeof mix !== 'undefined' ? mix : null;
}

function ovTrackKey(track) {
  return String(track.path || '') + '|' + String(track.title || '');
}

function ovStem(path) {
  const p = String(path || '');
  const name = p.slice(p.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

function ovSoundRunning() {
  return !!ovVideo().file_sound && typeof fileSoundRunning === 'function' && !!fileSoundRunning();
}

// The video item that may hold the bar: the playlist's playing item, else
// the chosen video file, while its sound goes on air.
function ovVideoItem() {
  const source = typeof vSource !== 'undefined' ? vSource : '';
  if (!ovSoundRunning()) return null;
  if (source === 'list') {
    const cur = typeof vlCur === 'function' ? vlCur() : null;
    if (cur) return { key: 'file|' + String(cur.path || ''), path: '', ...trackFromFileName(cur.name) };
  }
  if (source === 'file') {
    const name = typeof vFileName !== 'undefined' ? String(vFileName || '') : '';
    if (name) return { key: 'file|' + name, path: '', ...trackFromFileName(name) };
  }
  return null;
}

// What the now-playing bar shows, with its key; null for nothing. A deck
// song with a new key takes the bar back for the decks.
function nowPlayingItem() {
  const track = onAirTrack(ovMix());
  let deck = null;
  if (track) {
    const key = ovTrackKey(track);
    if (key !== ovDeckKey) {
      ovDeckKey = key;
      ovBar = 'deck';
    }
    deck = {
      key,
      path: String(track.path || ''),
      title: String(track.title || '') || ovStem(track.path),
      artist: String(track.artist || ''),
      album: String(track.album || ''),
    };
  }
  if (ovBar === 'video' || !deck) {
    const video = ovVideoItem();
    if (video) return video;
  }
  return deck;
}

// Gives the bar to the video until a new song starts on a deck.
function pickFile() {
  const track = onAirTrack(ovMix());
  if (track) ovDeckKey = ovTrackKey(track);
  ovBar = 'video';
}

// A data URL's picture as a bitmap, or null.
async function bitmapOf(url) {
  const m = /^data:([^;,]*)(?:;[^;,]*)*;base64,(.*)$/s.exec(String(url || ''));
  if (!m || typeof createImageBitmap !== 'function') return null;
  try {
    const text = atob(m[2]);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return await createImageBitmap(new Blob([bytes], { type: m[1] || 'image/png' }));
  } catch (e) {
    return null;
  }
}

// Sends the bar's item when it changed, then looks its cover up.
function followNowPlaying() {
  if (!ovWorker()) return;
  const item = nowPlayingItem();
  const key = item ? item.key : '';
  if (key === ovShownKey) return;
  ovShownKey = key;
  const ask = ++ovCoverAsk;
  if (!item) {
    ovSend({ type: 'ov', ov: { now: null, cover: null } });
    return;
  }
  ovSend({ type: 'ov', ov: { now: { title: item.title, artist: item.artist, album: item.album }, cover: null } });
  if (!item.path && !item.artist) return;
  invoke('cover_for', { path: item.path || '', artist: item.artist || '', title: item.title || '' })
    .then(async (url) => {
      if (ask !== ovCoverAsk || !url) return;
      const bmp = await bitmapOf(url);
      if (!bmp) return;
      if (ask !== ovCoverAsk) {
        if (typeof bmp.close === 'function') bmp.close();
        return;
      }
      ovSend({ type: 'ov', ov: { cover: bmp } }, [bmp]);
    })
    .catch(() => {});
}

// The bar's item when it is a video, for the radio's stream title; else
// null (the decks' song then names the stream).
function videoNowForRadio() {
  if (!ovWorker()) return null;
  const item = nowPlayingItem();
  return item && item.key.startsWith('file|') ? item : null;
}

// ---------------------------------------------------------------- logo and switches

const OV_SWITCHES = { vOvLogo: 'show_logo', vOvNow: 'show_now_playing', vOvClock: 'show_clock', vOvVade: 'show_vade' };

function ovLogoText(vs) {
  const own = String(vs.logo_text || '').trim();
  if (own) return own;
  const server = typeof settings !== 'undefined' && settings ? settings.server : null;
  const station = String((server && server.station_name) || '').trim();
  return station || 'VORELL Vade';
}

// The switches and the logo text, then the logo picture once decoded.
function sendOverlays() {
  const vs = ovVideo();
  ovSend({
    type: 'ov',
    ov: {
      showLogo: vs.show_logo !== false,
      showNow: vs.show_now_playing !== false,
      showClock: vs.show_clock !== false,
      showVade: vs.show_vade !== false,
      logoText: ovLogoText(vs),
    },
  });
  const ask = ++ovLogoAsk;
  const image = String(vs.logo_image || '');
  (image ? bitmapOf(image) : Promise.resolve(null)).then((bmp) => {
    if (ask !== ovLogoAsk) {
      if (bmp && typeof bmp.close === 'function') bmp.close();
      return;
    }
    ovSend({ type: 'ov', ov: { logo: bmp } }, bmp ? [bmp] : []);
  });
}

function paintOverlays() {
  const vs = ovVideo();
  for (const [id, key] of Object.entries(OV_SWITCHES)) {
    const box = $(id);
    if (box) box.checked = vs[key] !== false;
  }
  const text = $('vLogoText');
  if (text && document.activeElement !== text) text.value = String(vs.logo_text || '');
  putHidden('vLogoClear', !vs.logo_image);
}

function overlaysChanged() {
  paintOverlays();
  if (typeof scheduleSave === 'function') scheduleSave();
  sendOverlays();
}

async function pickLogo() {
  try {
    const url = await invoke('video_pick_logo');
    if (url == null) return;
    ovVideo().logo_image = String(url);
    overlaysChanged();
  } catch (e) {
    if (typeof vMsg === 'function') vMsg(failureText(e), true);
  }
}

function bindOverlays() {
  for (const [id, key] of Object.entries(OV_SWITCHES)) {
    onEl(id, 'change', (e) => {
      ovVideo()[key] = !!e.target.checked;
      overlaysChanged();
    });
  }
  onEl('vLogoText', 'input', (e) => {
    ovVideo().logo_text = String(e.target.value).slice(0, 40);
    overlaysChanged();
  });
  onEl('vLogoPick', 'click', pickLogo);
  onEl('vLogoClear', 'click', () => {
    ovVideo().logo_image = '';
    overlaysChanged();
  });
  paintOverlays();
}
