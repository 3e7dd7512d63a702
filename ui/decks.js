'use strict';
// Decks, mixer, encoder strip, the view tabs and the studio clock.
//
// Everything the cards show comes from `mixer_status`, polled by `pollMix`;
// the controls only send commands and let the next poll draw the result.
// The library, jingles and encoder scripts use `mix`, `loadToDeck`,
// `freeDeck`, `pollMix`, `fmtTime` and `showView`.

const DECK_VIEWS = ['decks', 'callers', 'scheduler', 'video', 'encoder'];
// The views the page may reopen on; anything else (or nothing) opens Decks.
const DECK_START_VIEWS = ['encoder', 'scheduler', 'callers', 'video'];

const DECK_LETTERS = ['A', 'B'];
const DECK_COLOURS = [
  { main: '#3B9EFF', soft: '#7CC0FF', dim: '#1E3550', wave: '#2B5C8F' },
  { main: '#FF8A3D', soft: '#FFB27F', dim: '#4A2A14', wave: '#8F5126' },
];
const WAVE_POINTS = 800;
const CUE_COLOUR = '#FFD27A';
const LOAD_ERROR_MS = 9000;
const GLOW_MS = 4500;

// Top to bottom on each deck's EQ column; the status lists eq as low, mid, high.
const EQ_BANDS = [
  { key: 'eq_high', label: 'HI', index: 2 },
  { key: 'eq_mid', label: 'MID', index: 1 },
  { key: 'eq_low', label: 'LOW', index: 0 },
];
const EQ_MIN = -26;
const EQ_MAX = 6;
const EQ_DRAG_PER_PX = 0.25;
const EQ_NOTCH = 1;

const TITLE_DELAY_MS = 3000;

// The last mixer_status answer, null when the call failed.
let mix = null;
let mixTimer = null;
// Polls are numbered as they are asked; an answer older than the one shown
// is dropped, and a knob changed here ignores answers asked before it.
let mixAsked = 0;
let mixShown = 0;

// Per deck: what the card shows beyond the status.
const deckView = [0, 1].map((i) => ({
  path: null, // path whose waveform and cover are shown
  peaks: null,
  waveError: null,
  loadError: null, // { hint, until }
  waveText: [], // the lines last written on the waveform
  placeholder: placeholderWave(i),
}));

// Knob elements by deck and key, with the value each shows.
const deckKnobs = [{}, {}];

// Automatic song titles: what was sent and what failed belong to one
// broadcast (`airTurn`); see autoTitleNow.
let autoTitleAir = { turn: -1, sent: '', failed: { title: '', count: 0, retryAt: 0 } };
let autoTitleTimer = null;

// ---------------------------------------------------------------- pure helpers

// "decks" -> "Decks": view and tab ids follow this pattern.
function viewIdPart(name) {
  return name.charAt(0).toUpperCase() + name.slice(1);
}

// The view to open at start for the word found in storage.
function startView(stored) {
  return DECK_START_VIEWS.includes(stored) ? stored : 'decks';
}

function deckNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

// Seconds as m:ss; "—" when there is no number.
function fmtTime(sec) {
  if (!deckNum(sec)) return '—';
  const s = Math.max(0, Math.floor(sec));
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

// The same wave for a deck every time, drawn until the real one is there.
function placeholderWave(i) {
  let s = 7 + 13 * i;
  const rnd = () => {
    s = (s * 9301 + 49297) % 233280;
    return s / 233280;
  };
  const out = new Array(WAVE_POINTS);
  for (let k = 0; k < WAVE_POINTS; k++) {
    const v = 0.45 + 0.3 * Math.sin(k / 37 + i) * Math.sin(k / 11) + 0.35 * rnd();
    out[k] = Math.round(255 * Math.min(1, Math.max(0.12, v)));
  }
  return out;
}

// Each of n bars takes the largest value of its share of the points.
function waveBars(values, n) {
  const out = [];
  const len = values.length;
  if (n <= 0 || len === 0) return out;
  for (let b = 0; b < n; b++) {
    const from = Math.floor((b * len) / n);
    const to = Math.min(len, Math.max(from + 1, Math.floor(((b + 1) * len) / n)));
    let top = 0;
    for (let k = from; k < to; k++) if (values[k] > top) top = values[k];
    out.push(top);
  }
  return out;
}

// An EQ value as the knob holds it: within its range, in half dB.
function eqValue(v) {
  const n = Number(v);
  if (!Number.isFinite(n)) return 0;
  return Math.round(Math.min(EQ_MAX, Math.max(EQ_MIN, n)) * 2) / 2 + 0; // no -0
}

function eqAngle(v) {
  return -135 + (270 * (eqValue(v) - EQ_MIN)) / (EQ_MAX - EQ_MIN);
}

function eqTip(v) {
  const n = eqValue(v);
  return n === EQ_MIN ? 'killed' : fmtGain(n);
}

// The knob's value after a key press, or null for a key it ignores.
function eqKeyStep(value, key) {
  if (key === 'ArrowUp' || key === 'ArrowRight') return eqValue(value + EQ_NOTCH);
  if (key === 'ArrowDown' || key === 'ArrowLeft') return eqValue(value - EQ_NOTCH);
  return null;
}

// One notch per wheel event, up raises.
function eqWheelStep(value, deltaY) {
  if (!deltaY) return eqValue(value);
  return eqValue(value + (deltaY < 0 ? EQ_NOTCH : -EQ_NOTCH));
}

function eqDragValue(start, dy) {
  return eqValue(start - dy * EQ_DRAG_PER_PX);
}

function pitchText(pitch) {
  const p = Math.round((Number(pitch) || 0) * 1000) / 10;
  return 'pitch ' + (p > 0 ? '+' : p < 0 ? '-' : '') + Math.abs(p).toFixed(1) + '%';
}

// The texts of a deck card for one status entry.
function deckTexts(st, i) {
  const track = st && st.loaded ? st.track : null;
  const pos = st && deckNum(st.position) ? st.position : null;
  const dur = st && deckNum(st.duration) ? st.duration : null;
  const loaded = !!(st && st.loaded);
  return {
    title: track ? (track.title || 'Untitled') : 'Load a song',
    artist: track
      ? [track.artist, track.album].filter((x) => x).join(' · ')
      : 'Pick one from the library below — press ' + DECK_LETTERS[i],
    big: loaded && dur !== null ? '-' + fmtTime(dur - (pos || 0)) : fmtTime(pos),
    pos: fmtTime(pos),
    dur: fmtTime(dur),
    play: st && st.playing ? '❚❚ PAUSE' : '▶ PLAY',
    ending: !!(st && st.playing && dur !== null && dur - (pos || 0) < 30),
  };
}

// Removable-media folders count as drives here: /media/<user>/<name>,
// /run/media/<user>/<name> and /mnt/<name>.
function driveOf(path) {
  const m = /^(\/media\/[^/]+\/[^/]+|\/run\/media\/[^/]+\/[^/]+|\/mnt\/[^/]+)\//.exec(String(path || ''));
  return m ? m[1] : null;
}

// The second line of the load error box.
function loadErrorHint(error, path) {
  const text = String(error || '');
  const missing = text.includes('(os error 2)') || text.includes('(os error 20)');
  const drive = driveOf(path);
  if (missing && drive) return 'Is drive ' + drive + ' plugged in?';
  if (missing) return 'It may have been moved or deleted.';
  let bare = text;
  if (bare.startsWith("Can't open the song (")) bare = bare.slice("Can't open the song (".length);
  if (bare.endsWith(')')) bare = bare.slice(0, -1);
  return bare.slice(0, 90);
}

// The deck to load into when the DJ did not choose one.
function freeDeckOf(decks) {
  const d = (i) => (decks && decks[i]) || {};
  if (!d(0).playing && !d(0).loaded) return 0;
  if (!d(1).playing && !d(1).loaded) return 1;
  if (!d(0).playing) return 0;
  return 1;
}

// The index of the deck the listeners mostly hear, or -1.
function dominantDeck(m) {
  if (!m || !Array.isArray(m.decks)) return -1;
  const x = Number(m.controls && m.controls.crossfader);
  const fade = Number.isFinite(x) ? x : 0.5;
  const gains = [Math.cos((fade * Math.PI) / 2), Math.sin((fade * Math.PI) / 2)];
  let best = -1;
  let top = 0.05;
  for (let i = 0; i < 2; i++) {
    const st = m.decks[i];
    if (!st || !st.loaded) continue;
    const vol = Number(st.volume) || 0;
    const v = st.playing ? gains[i] * vol * vol : 0;
    if (v > top) {
      best = i;
      top = v;
    }
  }
  return best;
}

function songTitle(track) {
  if (!track) return '';
  return [track.artist, track.title].map((x) => String(x || '').trim()).filter((x) => x).join(' - ');
}

function titleRetrySeconds(failures) {
  return Math.min(60, 5 * failures);
}

// The encoder strip's state line and its class.
function stripState(s) {
  if (!s || !s.running) return { text: '● ENCODER OFF', cls: '' };
  const air = airState(s);
  const cls = { 'pill-vade': 'vade', 'pill-wait': 'wait', 'pill-rec': 'rec' }[air.cls] || '';
  return { text: '● ' + air.text, cls };
}

function stripServer(stored) {
  const server = (stored && stored.server) || {};
  const host = String(server.host || '').trim();
  return host ? host + ':' + server.port : 'No server set — open the Encoder tab';
}

function stripFormat(stored) {
  const audio = (stored && stored.audio) || {};
  return 'MP3 ' + (audio.bitrate || 0) + ' kbps' + (audio.mono ? ' mono' : '');
}

// Speakers menu lines: { label, key, off, chosen } or "-".
function speakerLines(devices, chosenKey) {
  const list = Array.isArray(devices) ? devices : [];
  const key = String(chosenKey || '');
  const lines = [{ label: 'Hear the show on:', off: true }];
  if (list.length === 0) {
    lines.push({ label: 'No speakers or headphones found — plug them in', off: true });
    return lines;
  }
  const def = list.find((d) => d.is_default);
  lines.push({ label: 'PC default' + (def ? ' (' + def.name + ')' : ''), key: '', chosen: key === '' });
  lines.push('-');
  for (const d of list) lines.push({ label: String(d.name || d.key), key: d.key, chosen: d.key === key });
  return lines;
}

// ---------------------------------------------------------------- views and clock

function showView(name) {
  if (!DECK_VIEWS.includes(name)) name = 'decks';
  for (const v of DECK_VIEWS) {
    const part = viewIdPart(v);
    const view = document.getElementById('view' + part);
    const tab = document.getElementById('tab' + part);
    if (view) view.hidden = v !== name;
    if (tab) {
      tab.classList.toggle('on', v === name);
      tab.setAttribute('aria-selected', v === name ? 'true' : 'false');
    }
  }
  try {
    localStorage.setItem('vorell.view', name);
  } catch (e) {
    // Without storage the page opens on Decks next time.
  }
  if (name === 'decks') redrawWaves();
  if (typeof videoViewShown === 'function') videoViewShown(name === 'video');
}

function decksShown() {
  const view = document.getElementById('viewDecks');
  return !!view && !view.hidden;
}

function tickClock() {
  const now = new Date();
  const time = document.getElementById('clkTime');
  const date = document.getElementById('clkDate');
  if (time) {
    time.textContent = now.toLocaleTimeString([], { hour: 'numeric', minute: '2-digit', second: '2-digit' });
  }
  if (date) {
    date.textContent = now.toLocaleDateString([], { weekday: 'short', month: 'short', day: 'numeric' });
  }
}

// ---------------------------------------------------------------- waveform

function deckCard(i) {
  return document.getElementById('deck' + i);
}

function deckPart(i, cls) {
  const card = deckCard(i);
  return card ? card.querySelector('.' + cls) : null;
}

function deckStatus(i) {
  return mix && Array.isArray(mix.decks) ? mix.decks[i] || null : null;
}

function waveDrawBars(g, values, w, h, dpr, colourAt) {
  const barW = 3 * dpr;
  const step = barW + dpr;
  const n = Math.floor(w / step);
  const bars = waveBars(values, n);
  const room = h - 8 * dpr;
  for (let b = 0; b < bars.length; b++) {
    const x = b * step;
    const bh = Math.max(2 * dpr, (bars[b] / 255) * room);
    g.fillStyle = colourAt((x + barW / 2) / w);
    g.fillRect(x, (h - bh) / 2, barW, bh);
  }
}

function waveDrawLines(g, lines, w, h, dpr, colours) {
  g.textAlign = 'center';
  g.textBaseline = 'middle';
  const gap = 17 * dpr;
  const top = h / 2 - ((lines.length - 1) * gap) / 2;
  lines.forEach((line, k) => {
    g.font = (k === 0 ? 'bold ' : '') + Math.round(13 * dpr) + 'px system-ui, sans-serif';
    g.fillStyle = colours[Math.min(k, colours.length - 1)];
    g.fillText(line, w / 2, top + k * gap);
  });
}

function drawWave(i) {
  const canvas = deckPart(i, 'wave');
  const view = deckView[i];
  // Without a status the card keeps its last drawing.
  if (!canvas || !mix) return;
  const dpr = window.devicePixelRatio || 1;
  const w = Math.round(canvas.clientWidth * dpr);
  const h = Math.round(canvas.clientHeight * dpr);
  // A hidden view has no size; Decks draws again when it is shown.
  if (w <= 0 || h <= 0) return;
  if (canvas.width !== w) canvas.width = w;
  if (canvas.height !== h) canvas.height = h;
  const g = canvas.getContext('2d');
  if (!g) return;
  const c = DECK_COLOURS[i];
  const st = deckStatus(i);
  const dur = st && deckNum(st.duration) && st.duration > 0 ? st.duration : null;
  const pos = st && deckNum(st.position) ? st.position : 0;
  const frac = dur ? Math.min(1, Math.max(0, pos / dur)) : 0;
  const texts = [];
  g.clearRect(0, 0, w, h);

  if (!st || !st.loaded) {
    const glow = ((Date.now() % GLOW_MS) / GLOW_MS) * w;
    const reach = w * 0.12;
    waveDrawBars(g, view.placeholder, w, h, dpr, (f) => (Math.abs(f * w - glow) < reach ? c.wave : c.dim));
    const shade = g.createLinearGradient(0, 0, w, 0);
    shade.addColorStop(0, 'rgba(11,13,18,0)');
    shade.addColorStop(0.5, 'rgba(11,13,18,0.75)');
    shade.addColorStop(1, 'rgba(11,13,18,0)');
    g.fillStyle = shade;
    g.fillRect(0, 0, w, h);
    const L = DECK_LETTERS[i];
    texts.push('🎵  Deck ' + L + ' is ready', 'Click ' + L + ' on a song, or turn on AutoDJ', 'to start your broadcast');
    waveDrawLines(g, texts, w, h, dpr, [c.soft, '#C9D1E0']);
  } else if (!view.peaks) {
    waveDrawBars(g, view.placeholder, w, h, dpr, (f) => (f < frac ? c.dim : c.wave));
    texts.push(view.waveError ? 'No wave picture for this one — it still plays fine' : 'Reading the song…');
    waveDrawLines(g, texts, w, h, dpr, [c.soft]);
  } else {
    waveDrawBars(g, view.peaks, w, h, dpr, (f) => (f < frac ? c.wave : c.main));
    if (st.cue > 0 && dur) {
      g.fillStyle = CUE_COLOUR;
      g.fillRect(Math.round((st.cue / dur) * w), 0, Math.max(1, Math.round(2 * dpr)), h);
    }
    if (dur) {
      g.fillStyle = '#FFFFFF';
      g.fillRect(Math.min(w - dpr, Math.round(frac * w)), 0, Math.max(1, Math.round(2 * dpr)), h);
    }
  }

  const err = view.loadError;
  if (err && Date.now() < err.until) {
    const pad = 8 * dpr;
    g.fillStyle = '#2A0E12';
    g.fillRect(pad, pad, w - 2 * pad, h - 2 * pad);
    g.strokeStyle = '#FF3B4E';
    g.lineWidth = dpr;
    g.strokeRect(pad, pad, w - 2 * pad, h - 2 * pad);
    const lines = ["⚠ Can't find this song", err.hint];
    texts.push(...lines);
    waveDrawLines(g, lines, w, h, dpr, ['#FF8A95', '#F1F3F8']);
  } else if (err) {
    view.loadError = null;
  }
  view.waveText = texts;
}

// Both deck canvases have no size while their view is hidden, so they are
// drawn again whenever Decks comes back.
function redrawWaves() {
  drawWave(0);
  drawWave(1);
}

// ---------------------------------------------------------------- taking in a track

function deckShowCover(i, url) {
  const img = deckCard(i) ? deckCard(i).querySelector('.cover img') : null;
  if (!img) return;
  if (url) {
    img.src = url;
    img.hidden = false;
  } else {
    img.hidden = true;
    img.removeAttribute('src');
  }
}

function deckTakeIn(i, track) {
  const view = deckView[i];
  const path = track ? track.path : null;
  view.path = path;
  view.peaks = null;
  view.waveError = null;
  deckShowCover(i, null);
  if (!path) return;
  const still = () => deckView[i].path === path;
  invoke('deck_waveform', { path }).then((answer) => {
    if (!still()) return;
    const peaks = answer && Array.isArray(answer.peaks) ? answer.peaks : [];
    if (peaks.some((p) => p > 0)) view.peaks = peaks;
    else view.waveError = 'the song looks empty';
    drawWave(i);
  }, (e) => {
    if (!still()) return;
    view.waveError = failureText(e).slice(0, 120);
    drawWave(i);
  });
  invoke('cover_for', { path, artist: track.artist || '', title: track.title || '' }).then((url) => {
    if (still() && typeof url === 'string' && url) deckShowCover(i, url);
  }, () => {});
}

// ---------------------------------------------------------------- drawing the cards

function deckFollow(input, value) {
  if (!input || document.activeElement === input || !deckNum(value)) return;
  input.value = String(value);
}

function renderDeck(i) {
  const st = deckStatus(i);
  const card = deckCard(i);
  if (!card || !st) return;
  const t = deckTexts(st, i);
  const text = (cls, value) => {
    const e = card.querySelector('.' + cls);
    if (e && e.textContent !== value) e.textContent = value;
  };
  text('deck-title', t.title);
  text('deck-artist', t.artist);
  text('big-time', t.big);
  text('t-pos', t.pos);
  text('t-left', t.dur);
  text('deck-pitch-read', pitchText(st.pitch));
  deckFollow(card.querySelector('.pitch'), Math.round((Number(st.pitch) || 0) * 1000) / 10);

  const play = card.querySelector('.play');
  if (play) {
    if (play.textContent !== t.play) play.textContent = t.play;
    play.classList.toggle('on', !!st.playing);
  }
  for (const cls of ['play', 'cue', 'setcue']) {
    const b = card.querySelector('.' + cls);
    if (b) b.disabled = !st.loaded;
  }
  card.classList.toggle('playing', !!st.playing);
  card.classList.toggle('ending', t.ending);

  const track = st.loaded ? st.track : null;
  const path = track ? track.path : null;
  if (path !== deckView[i].path) deckTakeIn(i, track);

  const eq = Array.isArray(st.eq) ? st.eq : [];
  for (const band of EQ_BANDS) {
    const knob = deckKnobs[i][band.key];
    if (knob && !knob.dragging && document.activeElement !== knob.el && mixShown > knob.changedAt
      && deckNum(eq[band.index])) {
      paintEqKnob(knob, eq[band.index]);
    }
  }
  deckFollow($(i === 0 ? 'volA' : 'volB'), st.volume);
}

function renderMixerCard() {
  const c = (mix && mix.controls) || {};
  deckFollow($('xfader'), c.crossfader);
  deckFollow($('monVol'), c.monitor_volume);
  const mute = $('monMute');
  if (mute) {
    const icon = c.monitor_mute ? '🔇' : '🔊';
    if (mute.textContent !== icon) mute.textContent = icon;
    mute.classList.toggle('muted-on', !!c.monitor_mute);
  }
  const vol = $('monVol');
  if (vol) vol.disabled = !!c.monitor_mute;
  const talk = $('btnTalk');
  if (talk) talk.classList.toggle('on', !!c.talk);
  const name = ((mix && mix.monitor) || 'No speakers — click to pick your headphones') + ' ▾';
  const line = $('monName');
  if (line && line.textContent !== name) {
    line.textContent = name;
    // The line is cut short in a narrow mixer; hovering reads all of it.
    line.title = name;
  }
  for (const [id, peak] of [['mmL', mix && mix.master_l], ['mmR', mix && mix.master_r]]) {
    const bar = $(id);
    if (!bar) continue;
    const m = meterFill(peak);
    bar.style.height = m.pct + '%';
    bar.style.background = m.color;
  }
}

function renderEncStrip() {
  const s = status || {};
  const state = stripState(s);
  const strip = $('encStrip');
  if (strip) {
    strip.classList.toggle('vade', state.cls === 'vade');
    strip.classList.toggle('wait', state.cls === 'wait');
    strip.classList.toggle('rec', state.cls === 'rec');
  }
  putText('esState', state.text);
  putText('esServer', stripServer(settings));
  putText('esFormat', stripFormat(settings));
  const relay = mix && mix.autodj && mix.autodj.relay;
  const sent = autoTitleNow().sent;
  putText('esTitle', relay || (sent ? 'Now playing: ' + sent : ''));
  const go = $('esGo');
  if (go) go.textContent = s.running ? '■ STOP' : '● GO VADE';
}

function renderMix() {
  if (mix) {
    renderDeck(0);
    renderDeck(1);
    renderMixerCard();
  }
  if (decksShown()) redrawWaves();
  renderEncStrip();
  if (typeof renderQueueState === 'function') {
    try {
      renderQueueState();
    } catch (e) {
      // The list draws itself on its own next time.
    }
  }
  autoTitleCheck();
}

// ---------------------------------------------------------------- polling

async function pollMix() {
  clearTimeout(mixTimer);
  mixTimer = null;
  const asked = ++mixAsked;
  let answer = null;
  try {
    answer = await invoke('mixer_status');
  } catch (e) {
    answer = null;
  }
  try {
    if (asked > mixShown) {
      mixShown = asked;
      mix = answer;
      renderMix();
    }
  } finally {
    clearTimeout(mixTimer);
    const playing = !!(mix && Array.isArray(mix.decks) && mix.decks.some((d) => d && d.playing));
    let wait = 600;
    if (playing || decksShown()) wait = document.hidden ? 500 : 80;
    mixTimer = setTimeout(pollMix, wait);
  }
}

function freeDeck() {
  return freeDeckOf(mix && mix.decks);
}

async function loadToDeck(deck, song) {
  const st = deckStatus(deck);
  if (st && st.playing) {
    putText('libMsg', 'Deck ' + DECK_LETTERS[deck] + ' is playing. Pause it first, or load to the other deck.');
    return false;
  }
  const path = song && song.path;
  try {
    const meta = await invoke('deck_load', { deck, path });
    const pitch = deckPart(deck, 'pitch');
    if (pitch) pitch.value = '0';
    invoke('deck_set', { deck, key: 'pitch', value: 0 }).catch(() => {});
    deckView[deck].loadError = null;
    deckTakeIn(deck, meta || { path });
  } catch (e) {
    const text = failureText(e);
    putText('libMsg', text);
    deckView[deck].loadError = { hint: loadErrorHint(text, path), until: Date.now() + LOAD_ERROR_MS };
    drawWave(deck);
    pollMix();
    return false;
  }
  pollMix();
  return true;
}

// ---------------------------------------------------------------- controls

function deckSetSend(deck, key, value) {
  return invoke('deck_set', { deck, key, value }).catch(() => {});
}

function mixerSetSend(key, value) {
  return invoke('mixer_set', { key, value }).catch(() => {});
}

function deckCommand(deck, cmd, value) {
  const args = { deck, cmd };
  if (value !== undefined) args.value = value;
  invoke('deck_cmd', args).catch(() => {}).then(() => pollMix());
}

function paintEqKnob(knob, value) {
  knob.value = eqValue(value);
  knob.el.style.setProperty('--rot', eqAngle(knob.value) + 'deg');
  knob.el.title = eqTip(knob.value);
  knob.el.setAttribute('aria-valuenow', String(knob.value));
  knob.el.setAttribute('aria-valuetext', eqTip(knob.value));
  knob.label.classList.toggle('kill', knob.value === EQ_MIN);
}

function setEqKnob(knob, value) {
  const v = eqValue(value);
  if (v === knob.value) return;
  knob.changedAt = mixAsked;
  paintEqKnob(knob, v);
  deckSetSend(knob.deck, knob.key, v).then(() => { knob.changedAt = mixAsked; });
}

function buildEqKnob(col, deck, band) {
  const el0 = el('div', {
    class: 'knob', tabindex: '0', role: 'slider',
    'aria-label': 'Deck ' + DECK_LETTERS[deck] + ' ' + band.label,
    'aria-valuemin': String(EQ_MIN), 'aria-valuemax': String(EQ_MAX),
  });
  el0.dataset.key = band.key;
  const label = el('label', { class: 'knob-label', title: 'Kill this band, or bring it back' }, band.label);
  const knob = { el: el0, label, deck, key: band.key, value: 0, dragging: false, changedAt: 0 };
  deckKnobs[deck][band.key] = knob;
  paintEqKnob(knob, 0);

  let startY = 0;
  let startValue = 0;
  el0.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    el0.focus();
    knob.dragging = true;
    startY = e.clientY;
    startValue = knob.value;
    try {
      el0.setPointerCapture(e.pointerId);
    } catch (err) {
      // Without capture the drag still follows moves over the knob.
    }
  });
  el0.addEventListener('pointermove', (e) => {
    if (knob.dragging) setEqKnob(knob, eqDragValue(startValue, e.clientY - startY));
  });
  const endDrag = () => { knob.dragging = false; };
  el0.addEventListener('pointerup', endDrag);
  el0.addEventListener('pointercancel', endDrag);
  el0.addEventListener('lostpointercapture', endDrag);
  el0.addEventListener('wheel', (e) => {
    e.preventDefault();
    setEqKnob(knob, eqWheelStep(knob.value, e.deltaY));
  }, { passive: false });
  el0.addEventListener('keydown', (e) => {
    const next = eqKeyStep(knob.value, e.key);
    if (next === null) return;
    e.preventDefault();
    setEqKnob(knob, next);
  });
  el0.addEventListener('dblclick', () => setEqKnob(knob, 0));
  label.addEventListener('click', () => setEqKnob(knob, knob.value === EQ_MIN ? 0 : EQ_MIN));

  col.append(el0, label);
}

function buildEqKnobs() {
  for (const col of document.querySelectorAll('.mixer-eq .eq-col')) {
    const deck = Number(col.dataset.deck);
    if (deck !== 0 && deck !== 1) continue;
    col.replaceChildren(el('span', { class: 'knob-label' }, col.dataset.name || DECK_LETTERS[deck]));
    for (const band of EQ_BANDS) buildEqKnob(col, deck, band);
  }
}

function bindDeckCard(i) {
  const card = deckCard(i);
  if (!card) return;
  const on = (cls, type, fn) => {
    const e = card.querySelector('.' + cls);
    if (e) e.addEventListener(type, fn);
  };
  on('play', 'click', () => deckCommand(i, 'toggle'));
  on('cue', 'click', () => deckCommand(i, 'cue'));
  on('setcue', 'click', () => deckCommand(i, 'set_cue'));
  on('pitch', 'input', (e) => deckSetSend(i, 'pitch', Number(e.target.value) / 100));
  on('pitch-reset', 'click', () => {
    const p = card.querySelector('.pitch');
    if (p) p.value = '0';
    deckSetSend(i, 'pitch', 0);
  });
  on('wave', 'click', (e) => {
    const st = deckStatus(i);
    if (!st || !deckNum(st.duration) || st.duration <= 0) return;
    const rect = e.currentTarget.getBoundingClientRect();
    if (rect.width <= 0) return;
    const frac = Math.min(1, Math.max(0, (e.clientX - rect.left) / rect.width));
    deckCommand(i, 'seek', frac * st.duration);
  });
}

async function openSpeakersMenu(x, y) {
  let devices = [];
  let key = '';
  try {
    const [list, stored] = await Promise.all([invoke('list_speakers'), invoke('get_settings')]);
    devices = list;
    key = (stored && stored.audio && stored.audio.speakers) || '';
  } catch (e) {
    showAlert(failureText(e));
    return;
  }
  const items = speakerLines(devices, key).map((line) => {
    if (line === '-') return line;
    if (line.off) return { label: line.label, off: true };
    return {
      label: (line.chosen ? '✓ ' : '') + line.label,
      run: () => {
        invoke('set_speakers', { key: line.key }).then(
          () => setTimeout(pollMix, 400),
          (e) => showAlert(failureText(e)));
      },
    };
  });
  showMenu(x, y, items);
}

function bindMixerCard() {
  const volume = (id, deck) => onEl(id, 'input', (e) => deckSetSend(deck, 'volume', Number(e.target.value)));
  volume('volA', 0);
  volume('volB', 1);
  onEl('xfader', 'input', (e) => mixerSetSend('crossfader', Number(e.target.value)));
  onEl('xfader', 'dblclick', (e) => {
    e.target.value = '0.5';
    mixerSetSend('crossfader', 0.5);
  });
  onEl('monVol', 'input', (e) => mixerSetSend('monitor_volume', Number(e.target.value)));
  onEl('monMute', 'click', () => {
    const muted = !!(mix && mix.controls && mix.controls.monitor_mute);
    mixerSetSend('monitor_mute', muted ? 0 : 1).then(() => pollMix());
  });

  // Talk while held: released, cancelled or lost all end it.
  const talk = $('btnTalk');
  if (talk) {
    let held = false;
    const press = () => {
      if (held) return;
      held = true;
      mixerSetSend('talk', 1).then(() => pollMix());
    };
    const release = () => {
      if (!held) return;
      held = false;
      mixerSetSend('talk', 0).then(() => pollMix());
    };
    talk.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      try {
        talk.setPointerCapture(e.pointerId);
      } catch (err) {
        // The release still arrives on the button.
      }
      press();
    });
    talk.addEventListener('pointerup', release);
    talk.addEventListener('pointercancel', release);
    talk.addEventListener('lostpointercapture', release);
    talk.addEventListener('keydown', (e) => {
      if ((e.key === ' ' || e.key === 'Enter') && !e.repeat) press();
    });
    talk.addEventListener('keyup', (e) => {
      if (e.key === ' ' || e.key === 'Enter') release();
    });
    talk.addEventListener('blur', release);
  }

  const name = $('monName');
  if (name) {
    name.addEventListener('click', () => {
      const r = name.getBoundingClientRect();
      openSpeakersMenu(r.left, r.bottom + 4);
    });
    name.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      e.preventDefault();
      const r = name.getBoundingClientRect();
      openSpeakersMenu(r.left, r.bottom + 4);
    });
  }
}

function bindEncStrip() {
  onEl('esGo', 'click', () => {
    if (status && status.running) stop();
    else start(true);
  });
  const box = $('autoTitle');
  if (box) {
    box.checked = readStored('vorell.autoTitle') !== '0';
    box.addEventListener('change', () => writeStored('vorell.autoTitle', box.checked ? '1' : '0'));
  }
}

// ---------------------------------------------------------------- automatic titles

function titleOnAir() {
  return !!(status && status.running && status.broadcasting);
}

function deckRadioTrack() {
  if (typeof videoNowForRadio === 'function') {
    const now = videoNowForRadio();
    if (now) return now;
  }
  const i = dominantDeck(mix);
  return i >= 0 ? mix.decks[i].track : null;
}

// The automatic title's record for the broadcast the page sees now: a new
// broadcast starts with nothing sent, so it sends the song in front.
function autoTitleNow() {
  if (autoTitleAir.turn !== airTurn) {
    autoTitleAir = { turn: airTurn, sent: '', failed: { title: '', count: 0, retryAt: 0 } };
  }
  return autoTitleAir;
}

function autoTitleCheck() {
  const box = $('autoTitle');
  if (box && !box.checked) return;
  if (!titleOnAir() || autoTitleTimer) return;
  const title = songTitle(deckRadioTrack());
  const air = autoTitleNow();
  if (!title || title === air.sent) return;
  const retry = air.failed.title === title && air.failed.count > 0;
  if (retry && Date.now() < air.failed.retryAt) return;
  autoTitleTimer = setTimeout(() => autoTitleSend(title), retry ? 0 : TITLE_DELAY_MS);
}

async function autoTitleSend(title) {
  try {
    if (!titleOnAir() || songTitle(deckRadioTrack()) !== title) return;
    const air = autoTitleNow();
    const field = $('title');
    if (field) field.value = title;
    try {
      await invoke('send_title', { title });
      // An answer that outlived its broadcast tells nothing about this one.
      if (air.turn !== airTurn) return;
      air.sent = title;
      air.failed = { title: '', count: 0, retryAt: 0 };
      putTitleMsg('Sent: ' + title, air.turn);
    } catch (e) {
      if (air.turn !== airTurn) return;
      const count = air.failed.title === title ? air.failed.count + 1 : 1;
      const wait = titleRetrySeconds(count);
      air.failed = { title, count, retryAt: Date.now() + wait * 1000 };
      putTitleMsg(failureText(e) + ' — trying again in ' + wait + ' s', air.turn);
    }
  } finally {
    // Pending until the answer is in, so a slow server gets one request.
    autoTitleTimer = null;
  }
}

// ---------------------------------------------------------------- start

function startDecks() {
  for (const tab of document.querySelectorAll('.tab[data-view]')) {
    tab.addEventListener('click', () => showView(tab.dataset.view));
  }
  buildEqKnobs();
  bindDeckCard(0);
  bindDeckCard(1);
  bindMixerCard();
  bindEncStrip();
  showView(startView(readStored('vorell.view')));
  tickClock();
  setInterval(tickClock, 1000);
  pollMix();
}

if (typeof document !== 'undefined') startDecks();
