'use strict';
// The Song Info card: album search at iTunes or Zembo Music Info, the album
// sheet with its facts and track list, and the "ⓘ Song info" button of each
// deck, which looks up the artist of the loaded song.
//
// Uses the main script's `invoke`, `$`, `el`, `putText`, `writeStored` and
// `failureText`, and the deck script's `mix`. Everything the services send
// (titles, artists, genres, labels) goes in as text, never as HTML.

const ZMI_BASE = 'https://' + COVER_HOSTS.zmi;
const ZMI_SITE_NAME = 'Zembo Music Info';
const SRC_NAME = { zmi: 'Zembo Music Info', itunes: 'iTunes' };
const SONG_SRC_KEY = 'vorell.songsrc';
const ZMI_TYPING_MS = 450;
const ZMI_DECK_MS = 1000;
const ZMI_HINT = 'Talking about a song on air? Look up the album, the year and the track list in a second.';

// Pictures only from the hosts the page's content-security policy lets in:
// the ZMI site and Apple's artwork servers.
const COVER_OK = coverAddressTest([COVER_HOSTS.apple]);

// Flags drawn in a 30 × 20 box: each shape is [tag, attributes].
const STAR = '0,-1 0.2245,-0.309 0.9511,-0.309 0.3633,0.118 0.5878,0.809 0,0.382 -0.5878,0.809 -0.3633,0.118 -0.9511,-0.309 -0.2245,-0.309';
const star = (x, y, r, fill) => ['polygon', { points: STAR, fill, transform: `translate(${x} ${y}) scale(${r})` }];
const rect = (x, y, width, height, fill) => ['rect', { x, y, width, height, fill }];
const FLAGS = {
  ht: { name: 'Haiti', shapes: [rect(0, 0, 30, 10, '#00209F'), rect(0, 10, 30, 10, '#D21034'),
    rect(10, 6.5, 10, 7, '#FFFFFF'), ['circle', { cx: 15, cy: 10, r: 2, fill: '#016A16' }]] },
  us: { name: 'United States', shapes: [rect(0, 0, 30, 20, '#FFFFFF'),
    ...[0, 2, 4, 6, 8, 10, 12].map((k) => rect(0, k * 20 / 13, 30, 20 / 13, '#B22234')),
    rect(0, 0, 12, 10.77, '#3C3B6E'), star(3, 2.7, 1, '#FFFFFF'), star(6, 5.4, 1, '#FFFFFF'),
    star(9, 2.7, 1, '#FFFFFF'), star(3, 8.1, 1, '#FFFFFF'), star(9, 8.1, 1, '#FFFFFF')] },
  fr: { name: 'France', shapes: [rect(0, 0, 10, 20, '#002395'), rect(10, 0, 10, 20, '#FFFFFF'),
    rect(20, 0, 10, 20, '#ED2939')] },
  ca: { name: 'Canada', shapes: [rect(0, 0, 30, 20, '#FFFFFF'), rect(0, 0, 7.5, 20, '#D52B1E'),
    rect(22.5, 0, 7.5, 20, '#D52B1E'),
    ['polygon', { points: '15,3.5 16.4,6.5 18.6,5.8 17.6,10 20,8.6 19.5,11 21,11.5 17.4,13.8 17.8,15.2 15.4,14.6 15.4,17.5 14.6,17.5 14.6,14.6 12.2,15.2 12.6,13.8 9,11.5 10.5,11 10,8.6 12.4,10 11.4,5.8 13.6,6.5', fill: '#D52B1E' }]] },
  jm: { name: 'Jamaica', shapes: [rect(0, 0, 30, 20, '#009B3A'),
    ['polygon', { points: '0,0 13,10 0,20', fill: '#000000' }], ['polygon', { points: '30,0 17,10 30,20', fill: '#000000' }],
    ['path', { d: 'M0,0L30,20M30,0L0,20', stroke: '#FED100', 'stroke-width': 3 }]] },
  do: { name: 'Dominican Republic', shapes: [rect(0, 0, 30, 20, '#FFFFFF'), rect(0, 0, 13, 8, '#002D62'),
    rect(17, 0, 13, 8, '#CE1126'), rect(0, 12, 13, 8, '#CE1126'), rect(17, 12, 13, 8, '#002D62')] },
  cu: { name: 'Cuba', shapes: [rect(0, 0, 30, 20, '#FFFFFF'), rect(0, 0, 30, 4, '#002A8F'),
    rect(0, 8, 30, 4, '#002A8F'), rect(0, 16, 30, 4, '#002A8F'),
    ['polygon', { points: '0,0 17.3,10 0,20', fill: '#CF142B' }], star(5.8, 10.4, 3.2, '#FFFFFF')] },
  gp: { name: 'Guadeloupe / Martinique', shapes: [rect(0, 0, 30, 10, '#00A650'), rect(0, 10, 30, 10, '#000000'),
    ['polygon', { points: '0,0 14,10 0,20', fill: '#EF3340' }]] },
  br: { name: 'Brazil', shapes: [rect(0, 0, 30, 20, '#009C3B'),
    ['polygon', { points: '15,2.5 27,10 15,17.5 3,10', fill: '#FFDF00' }],
    ['circle', { cx: 15, cy: 10, r: 4.2, fill: '#002776' }]] },
  ng: { name: 'Nigeria', shapes: [rect(0, 0, 10, 20, '#008751'), rect(10, 0, 10, 20, '#FFFFFF'),
    rect(20, 0, 10, 20, '#008751')] },
  gb: { name: 'United Kingdom', shapes: [rect(0, 0, 30, 20, '#012169'),
    ['path', { d: 'M0,0L30,20M30,0L0,20', stroke: '#FFFFFF', 'stroke-width': 4 }],
    ['path', { d: 'M0,0L30,20M30,0L0,20', stroke: '#C8102E', 'stroke-width': 1.5 }],
    ['path', { d: 'M15,0V20M0,10H30', stroke: '#FFFFFF', 'stroke-width': 6 }],
    ['path', { d: 'M15,0V20M0,10H30', stroke: '#C8102E', 'stroke-width': 3.5 }]] },
  mx: { name: 'Mexico', shapes: [rect(0, 0, 10, 20, '#006847'), rect(10, 0, 10, 20, '#FFFFFF'),
    rect(20, 0, 10, 20, '#CE1126'), ['circle', { cx: 15, cy: 10, r: 2.4, fill: '#8C5A2B' }]] },
};
const WORLD_FLAGS = ['us', 'gb', 'ca', 'mx', 'br', 'fr', 'ng', 'jm', 'do', 'cu', 'gp', 'ht'];

// The source: stored choice, iTunes when none, ZMI when storage is unusable.
let songSrc = 'zmi';
try {
  songSrc = localStorage.getItem(SONG_SRC_KEY) === 'zmi' ? 'zmi' : 'itunes';
} catch (e) {
  // No storage at all: stays on ZMI.
}
let zmiLastQ = '';
let zmiTimer = null;
let albumLink = '';

// ---------------------------------------------------------------- pure helpers

function okCover(url) {
  return typeof url === 'string' && COVER_OK.test(url);
}

function secsTxt(s) {
  const n = Number(s);
  if (!s || !Number.isFinite(n)) return '';
  const whole = Math.round(n);
  return Math.floor(whole / 60) + ':' + String(whole % 60).padStart(2, '0');
}

// Newest first, albums without a year last, equal years by artist.
function sortAlbums(results) {
  const year = (r) => Number(r && r.year) || 0;
  return results.slice().sort((a, b) => (year(b) - year(a))
    || String((a && a.artist) ?? '').localeCompare(String((b && b.artist) ?? '')));
}

function present(v) {
  return v !== null && v !== undefined && v !== '';
}

function albumTooltip(r) {
  return String(r.artist ?? '') + ' — ' + String(r.title ?? '') + (present(r.year) ? ' (' + r.year + ')' : '');
}

function foundText(count, q, src) {
  return count + (count === 1 ? ' album' : ' albums') + ' for “' + q + '” on ' + SRC_NAME[src]
    + ' · click one for the track list';
}

function nothingText(q, src) {
  return src === 'zmi'
    ? 'Nothing on Zembo Music Info for “' + q + '”. Try the band name only, or switch to 🌍 iTunes.'
    : 'Nothing on iTunes for “' + q + '”. Check the spelling, or switch to Zembo Music Info.';
}

// The album sheet's facts line, from an album_details answer.
function albumMetaText(a, src) {
  const parts = [];
  if (present(a.date)) {
    const d = String(a.date);
    if (d.length > 4) {
      const day = new Date(d + 'T12:00:00');
      const shown = Number.isNaN(day.getTime()) ? d
        : day.toLocaleDateString(undefined, { year: 'numeric', month: 'long', day: 'numeric' });
      parts.push('Released: ' + shown);
    } else {
      parts.push('Year: ' + d);
    }
  }
  if (present(a.genre)) parts.push('Genre: ' + a.genre);
  if (present(a.label)) parts.push(src === 'itunes' ? String(a.label) : 'Label: ' + a.label);
  if (Array.isArray(a.tracks) && a.tracks.length > 0) parts.push(a.tracks.length + ' tracks');
  return parts.join(' · ');
}

// The three parts of a track row: number, title parts, length.
function trackParts(t, multiDisc, albumArtist) {
  const num = (multiDisc && present(t.disc) ? t.disc + '-' : '') + (present(t.n) ? String(t.n) : '');
  const extra = [];
  if (present(t.feat)) extra.push(' feat. ' + t.feat);
  if (present(t.artist) && t.artist !== albumArtist) extra.push(' · ' + t.artist);
  return { num, title: String(t.title ?? ''), extra, secs: secsTxt(t.secs) };
}

// ---------------------------------------------------------------- pictures

function svgNode(tag, attrs) {
  const node = document.createElementNS('http://www.w3.org/2000/svg', tag);
  for (const [key, value] of Object.entries(attrs)) node.setAttribute(key, String(value));
  return node;
}

function flagEl(code) {
  const flag = FLAGS[code];
  const svg = svgNode('svg', { viewBox: '0 0 30 20', width: 24, height: 16, 'aria-hidden': 'true' });
  for (const [tag, attrs] of flag.shapes) svg.append(svgNode(tag, attrs));
  const span = el('span', { class: 'flag', title: flag.name, role: 'img', 'aria-label': flag.name });
  span.append(svg);
  return span;
}

function coverEl(url, cls = 'zmi-noimg') {
  const placeholder = () => el('span', cls ? { class: cls } : {}, '💿');
  if (!okCover(url)) return placeholder();
  const img = el('img', { alt: '', loading: 'lazy', decoding: 'async' });
  img.addEventListener('error', () => img.replaceWith(placeholder()), { once: true });
  img.src = url;
  return img;
}

// ---------------------------------------------------------------- search

function zmiShowMsg(text) {
  putText('zmiMsg', text);
}

function zmiClearList() {
  const list = $('zmiResults');
  if (list) list.replaceChildren();
}

function openOnZmi(id) {
  invoke('open_album_page', { url: ZMI_BASE + '/album/' + id }).catch(() => {});
}

function albumItem(src, r) {
  const body = [
    coverEl(r.cover_url),
    el('b', {}, present(r.title) ? String(r.title) : 'Untitled'),
    el('span', { class: 'zmi-artist' }, String(r.artist ?? '')),
    el('span', { class: 'zmi-year' }, present(r.year) ? String(r.year) : 'year unknown'),
  ];
  if (present(r.tracks) && Number(r.tracks) !== 0) {
    body.push(el('span', { class: 'zmi-meta' }, r.tracks + ' tracks' + (present(r.genre) ? ' · ' + r.genre : '')));
  }
  if (src === 'zmi') {
    const open = (e) => {
      e.preventDefault();
      e.stopPropagation();
      openOnZmi(r.id);
    };
    body.push(el('span', {
      class: 'zmi-open', role: 'link', tabindex: '0', title: 'Open this album on ' + ZMI_SITE_NAME,
      onclick: open,
      onkeydown: (e) => { if (e.key === 'Enter' || e.key === ' ') open(e); },
    }, 'Open on ZMI ↗'));
  }
  return el('button', { type: 'button', class: 'zmi-item', title: albumTooltip(r), onclick: () => openAlbum(src, r) },
    ...body);
}

async function zmiSearch(q, scroll = false) {
  q = String(q ?? '').trim();
  const src = songSrc;
  const key = src + '|' + q;
  if (key === zmiLastQ) return;
  zmiLastQ = key;
  if (q.length < 2) {
    zmiClearList();
    zmiShowMsg(ZMI_HINT);
    return;
  }
  zmiShowMsg('Searching ' + SRC_NAME[src] + '…');
  if (scroll) $('zmiCard')?.scrollIntoView({ behavior: 'smooth', block: 'start' });
  let answer;
  try {
    answer = await invoke(src === 'zmi' ? 'zmi_search' : 'itunes_search', { q });
  } catch (e) {
    // A replaced search's failure is as stale as its answer.
    if (zmiLastQ !== key) return;
    zmiShowMsg(failureText(e));
    zmiClearList();
    return;
  }
  if (zmiLastQ !== key) return;
  const results = answer && Array.isArray(answer.results) ? sortAlbums(answer.results) : [];
  if (!answer || answer.found !== true || results.length === 0) {
    zmiClearList();
    zmiShowMsg(nothingText(q, src));
    return;
  }
  zmiShowMsg(foundText(results.length, q, src));
  $('zmiResults')?.replaceChildren(...results.map((r) => albumItem(src, r || {})));
}

function setSource(src) {
  songSrc = src;
  writeStored(SONG_SRC_KEY, src);
  $('srcZmi')?.classList.toggle('on', src === 'zmi');
  $('srcItunes')?.classList.toggle('on', src === 'itunes');
  zmiLastQ = '';
  const box = $('zmiQ');
  if (box && box.value.trim().length >= 2) zmiSearch(box.value);
}

// ---------------------------------------------------------------- album sheet

function setAlbumCover(url) {
  const old = $('alCover');
  if (!old) return;
  old.replaceChildren(coverEl(url, ''));
}

function closeAlbum() {
  putHidden('albumWrap', true);
}

async function openAlbum(src, r) {
  putHidden('albumWrap', false);
  putText('alTitle', present(r.title) ? String(r.title) : 'Album');
  putText('alArtist', String(r.artist ?? ''));
  setAlbumCover(r.cover_url);
  putText('alMeta', present(r.year) ? 'Year: ' + r.year : '');
  $('alTracks')?.replaceChildren();
  putText('alMsg', 'Loading the track list…');
  albumLink = src === 'itunes' ? (typeof r.link === 'string' ? r.link : '') : ZMI_BASE + '/album/' + r.id;
  const open = putText('alOpen', src === 'itunes' ? 'Open on Apple Music ↗' : 'Visit ' + ZMI_SITE_NAME + ' ↗');
  open?.classList.toggle('zmi-gold', src === 'zmi');

  let a;
  try {
    a = await invoke('album_details', { source: src, id: Number(r.id) });
  } catch (e) {
    putText('alMsg', failureText(e));
    return;
  }
  if (!a || a.found !== true) {
    putText('alMsg', src === 'zmi'
      ? 'The track list isn\'t available from ZMI yet — open the album page to see it.'
      : 'No track list found.');
    return;
  }
  if (typeof a.link === 'string' && a.link !== '') albumLink = a.link;
  if (okCover(a.cover_url)) setAlbumCover(a.cover_url);
  putText('alMeta', albumMetaText(a, src));
  const tracks = Array.isArray(a.tracks) ? a.tracks.filter((t) => t && typeof t === 'object') : [];
  const multiDisc = tracks.some((t) => Number(t.disc) > 1);
  $('alTracks')?.replaceChildren(...tracks.map((t) => {
    const p = trackParts(t, multiDisc, a.artist);
    return el('li', {},
      el('span', { class: 'n mono' }, p.num),
      el('span', { class: 't' }, p.title, ...p.extra.map((x) => el('small', {}, x))),
      el('span', { class: 'd mono' }, p.secs));
  }));
  putText('alMsg', tracks.length === 0 ? 'No track list for this album yet.' : '');
}

// ---------------------------------------------------------------- deck buttons

function deckTrack(i) {
  const deck = mix && Array.isArray(mix.decks) ? mix.decks[i] : null;
  return deck && deck.track ? deck.track : null;
}

function deckZmiButton(i) {
  return document.querySelector('#deck' + i + ' .deck-zmi');
}

function showDeckButtons() {
  for (const i of [0, 1]) {
    const button = deckZmiButton(i);
    const t = deckTrack(i);
    if (button) button.hidden = !(t && (present(t.artist) || present(t.title)));
  }
}

function lookUpDeck(i) {
  const t = deckTrack(i);
  if (!t) return;
  const q = String((present(t.artist) ? t.artist : t.title) ?? '').trim();
  const box = $('zmiQ');
  if (box) box.value = q;
  zmiLastQ = '';
  zmiSearch(q, true);
}

// ---------------------------------------------------------------- start

function initZmi() {
  onEl('srcZmi', 'click', () => setSource('zmi'));
  onEl('srcItunes', 'click', () => setSource('itunes'));
  const box = $('zmiQ');
  if (box) {
    box.addEventListener('input', () => {
      clearTimeout(zmiTimer);
      zmiTimer = setTimeout(() => zmiSearch(box.value), ZMI_TYPING_MS);
    });
    box.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      clearTimeout(zmiTimer);
      zmiLastQ = '';
      zmiSearch(box.value);
    });
  }
  for (const i of [0, 1]) deckZmiButton(i)?.addEventListener('click', () => lookUpDeck(i));
  onEl('alClose', 'click', closeAlbum);
  onEl('albumWrap', 'click', (e) => { if (e.target === e.currentTarget) closeAlbum(); });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && $('albumWrap') && !$('albumWrap').hidden) closeAlbum();
  });
  $('srcZmi')?.prepend(flagEl('ht'));
  $('srcItunes')?.prepend(el('span', { class: 'flag-globe' }));
  $('worldFlags')?.replaceChildren(el('span', { class: 'wf-label' }, 'Music from every country'),
    ...WORLD_FLAGS.map(flagEl));
  onEl('alOpen', 'click', () => {
    if (!albumLink) return;
    invoke('open_album_page', { url: albumLink }).catch((e) => putText('alMsg', failureText(e)));
  });
  setInterval(showDeckButtons, ZMI_DECK_MS);
  setSource(songSrc);
}

if (typeof document !== 'undefined') initZmi();
