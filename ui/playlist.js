'use strict';
// Library, playlist, AutoDJ, master EQ and sound processor cards.
//
// The "Library & Playlist" card: the library column (sources, the song
// table with search, sort and highlight, the song menu, drags to the list
// and the decks, the missing-songs check) and the AutoDJ column (the page's
// copy of the queue, sent whole with queue_set after every edit, relay
// links, the AutoDJ switches and the saved playlists). The copy follows the
// program through the mixer status the decks script polls: a new rev means
// the list was replaced elsewhere, and is fetched once.
//
// Page-wide for other scripts: library, queue, renderLibrary, shownSongs,
// renderQueue, applyQueue, renderQueueState, autodjSet, isLink.

const MAX_ROWS = 400;
const MAX_ADD_SHOWN = 2000;
const MISSING_EVERY_MS = 15000;
const CONFIRM_MS = 5000;
const RELAY_ALBUM = '📡 Relay';
const LINK_TAG = '#vorell=';
const SORT_KEYS = ['title', 'artist', 'album', 'duration'];
const NO_STATION_ON_DECK = 'A station link can only play from the playlist.';

let library = { folders: [], files: [], songs: [] };
let libSource = 'all';
let selected = new Set();
let lastPick = null;
let libSort = readLibSort(readStored('vorell.libSort'));
let missing = new Set();
let missDrives = [];
let hideMissing = readStored('vorell.hideMissing') === '1';

let queue = {
  name: 'New playlist', songs: [], index: null, next: null,
  enabled: false, shuffle: false, repeat: false, crossfade: 5, dirty: false,
};
let playlists = [];
let queueRev = -1;
// The rev the last mixer status carried: a rev is fetched once, even if the
// snapshot answered for it carries another.
let statusRev = null;
// The rev of the last snapshot taken whole: a fetch that answers the list the
// page already took from its own open or import is not taken again.
let takenRev = -1;

// The message a running library command keeps on the line, or null.
let libBusyText = null;
// The key of the last missing answer: an equal answer redraws nothing.
let missKey = null;
let libRemoveArmedUntil = 0;
let libRemoveTimer = null;
let switchArmedAt = 0;
// The footer's note (an error, "Saved …"), shown until the list changes.
let qNote = '';
// The list position whose relay link the link box edits, or null.
let linkEdit = null;

// ---------------------------------------------------------------- pure helpers

function isLink(path) {
  return /^https?:\/\//i.test(String(path || ''));
}

// The host part of a link: before "#", without the scheme, up to "/" or "?".
function linkHost(path) {
  let s = String(path || '');
  const hash = s.indexOf('#');
  if (hash >= 0) s = s.slice(0, hash);
  s = s.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '');
  const end = s.search(/[/?]/);
  return end >= 0 ? s.slice(0, end) : s;
}

function totalTime(songs) {
  let sum = 0;
  for (const s of songs || []) {
    const d = Number(s && s.duration);
    if (Number.isFinite(d) && d > 0) sum += d;
  }
  const h = Math.floor(sum / 3600);
  const m = Math.floor((sum % 3600) / 60);
  return h >= 1 ? h + ' h ' + m + ' min' : m + ' min';
}

// The little round tag before a title: its hue and its letter.
function coverDot(song) {
  const artist = String((song && song.artist) || '');
  const title = String((song && song.title) || '');
  let hue = 7;
  for (const ch of artist || title) hue = (hue * 31 + ch.charCodeAt(0)) % 360;
  const word = artist.trim() || title.trim();
  const letter = word ? [...word][0].toUpperCase() : '?';
  return { hue, letter, background: 'hsl(' + hue + ', 45%, 32%)' };
}

// "/" is the only separator; "\" is an ordinary character of a name.
function inFolder(path, folder) {
  const base = String(folder || '').replace(/\/+$/, '');
  return String(path || '').startsWith(base + '/');
}

function lastPart(path) {
  const p = String(path || '').replace(/\/+$/, '');
  return p.slice(p.lastIndexOf('/') + 1) || p;
}

function plural(n, word) {
  return n + ' ' + word + (n === 1 ? '' : 's');
}

function readLibSort(text) {
  try {
    const v = JSON.parse(text);
    if (v && typeof v === 'object') {
      return { key: SORT_KEYS.includes(v.key) ? v.key : '', dir: v.dir === -1 ? -1 : 1 };
    }
  } catch (e) {
    // Falls through to no sort.
  }
  return { key: '', dir: 1 };
}

// A click on a header: another key ascending, then descending, then none.
function nextSort(sort, key) {
  if (sort.key !== key) return { key, dir: 1 };
  if (sort.dir === 1) return { key, dir: -1 };
  return { key: '', dir: 1 };
}

const libCollator = typeof Intl !== 'undefined'
  ? new Intl.Collator(undefined, { sensitivity: 'base', numeric: true })
  : { compare: (a, b) => (a < b ? -1 : a > b ? 1 : 0) };

function sortSongs(songs, sort) {
  if (!sort || !sort.key) return songs;
  const key = sort.key;
  const dir = sort.dir === -1 ? -1 : 1;
  const num = (s) => {
    const d = Number(s.duration);
    return Number.isFinite(d) ? d : 0;
  };
  const cmp = key === 'duration'
    ? (a, b) => num(a) - num(b)
    : (a, b) => libCollator.compare(String(a[key] || ''), String(b[key] || ''));
  return songs.slice().sort((a, b) => dir * cmp(a, b));
}

// The songs the table shows for a source, a search and a sort.
function filterSongs(lib, source, missingSet, hide, search, sort) {
  const all = (lib && lib.songs) || [];
  let songs;
  if (source === 'all') {
    songs = all.slice();
  } else if (source === 'files') {
    const files = new Set((lib && lib.files) || []);
    songs = all.filter((s) => files.has(s.path));
  } else {
    songs = all.filter((s) => inFolder(s.path, source));
  }
  if (hide && missingSet && missingSet.size > 0) songs = songs.filter((s) => !missingSet.has(s.path));
  const words = String(search || '').trim().toLowerCase().split(/\s+/).filter((w) => w);
  if (words.length > 0) {
    songs = songs.filter((s) => {
      const hay = [s.title, s.artist, s.album].map((x) => String(x || '')).join(' ').toLowerCase();
      return words.every((w) => hay.includes(w));
    });
  }
  return sortSongs(songs, sort);
}

// The message line under the search field.
function libMessage(shown, total) {
  if (total === 0) return '';
  let text = shown.length + ' songs · ' + totalTime(shown);
  if (shown.length > MAX_ROWS) text += ' · showing the first ' + MAX_ROWS + ', search to find the rest';
  return text + ' · tip: click to highlight, Ctrl / Shift-click for many, Ctrl+A for all';
}

// The highlight after a click on `path` among the shown paths.
function clickPick(sel, last, path, shownPaths, mods) {
  const next = new Set(sel);
  if (mods.shift) {
    const from = last === null ? -1 : shownPaths.indexOf(last);
    const to = shownPaths.indexOf(path);
    if (from >= 0 && to >= 0) {
      for (let k = Math.min(from, to); k <= Math.max(from, to); k++) next.add(shownPaths[k]);
    }
    return { selected: next, lastPick: last };
  }
  if (mods.ctrl) {
    if (next.has(path)) next.delete(path);
    else next.add(path);
    return { selected: next, lastPick: path };
  }
  if (sel.size === 1 && sel.has(path)) return { selected: new Set(), lastPick: path };
  return { selected: new Set([path]), lastPick: path };
}

// The bar's sentence for the missing paths it counts.
function missingText(paths, drives) {
  const gone = (drives || []).filter((d) => paths.some((p) => String(p).startsWith(d + '/')));
  const n = paths.length;
  if (gone.length > 0) {
    return '⚠ Drive ' + gone.join(', ') + ' ' + (gone.length === 1 ? 'is' : 'are') + ' not plugged in — '
      + plural(n, 'song') + " can't play.";
  }
  return '⚠ ' + plural(n, 'song') + " can't be found (moved or deleted).";
}

function missingKeyOf(report) {
  return (report.missing || []).join('\n') + '|' + (report.drives || []).join(',');
}

// A relay link: the URL before "#", the minutes and the encoded name.
function makeLink(url, name, minutes) {
  let u = String(url || '').trim();
  const hash = u.indexOf('#');
  if (hash >= 0) u = u.slice(0, hash);
  const m = Math.min(1440, Math.max(1, Math.trunc(Number(minutes)) || 0));
  return u + LINK_TAG + m + ';' + encodeURIComponent(String(name || '').trim());
}

// What the "Play for" field means: a whole number of minutes in 1..1440.
function linkMinutes(text) {
  const n = Math.trunc(Number(String(text ?? '').trim()));
  if (!Number.isFinite(n) || n === 0) return 60;
  return Math.min(1440, Math.max(1, n));
}

function linkUrl(text) {
  const t = String(text || '').trim();
  return t && !isLink(t) ? 'http://' + t : t;
}

function linkSong(url, name, minutes) {
  const title = String(name || '').trim() || linkHost(url);
  const m = linkMinutes(minutes);
  return { path: makeLink(url, title, m), title, artist: '', album: RELAY_ALBUM, duration: m * 60 };
}

function linkSeconds(song) {
  const d = song.duration;
  return typeof d === 'number' && Number.isFinite(d) ? d : 3600;
}

function queueLength(song) {
  if (isLink(song.path)) return Math.round(linkSeconds(song) / 60) + ' min';
  return fmtTime(song.duration);
}

function queueFootText(q) {
  const n = q.songs.length;
  if (n === 0) return '';
  let text = plural(n, 'song') + ' · ' + totalTime(q.songs);
  if (q.index !== null && q.index !== undefined) text += ' · ' + totalTime(q.songs.slice(q.index)) + ' left';
  if (q.dirty) text += ' · not saved';
  return text;
}

// The list after a move, with the index still on the song that was current.
function moveSong(songs, index, from, to) {
  const list = songs.slice();
  const current = index === null ? null : list[index];
  moveIn(list, from, to);
  const at = current ? list.indexOf(current) : -1;
  return { songs: list, index: at >= 0 ? at : null };
}

function insertSongs(songs, index, at, added) {
  const list = songs.slice();
  const p = Math.max(0, Math.min(at, list.length));
  list.splice(p, 0, ...added);
  const moved = index !== null && p <= index ? index + added.length : index;
  return { songs: list, index: moved };
}

function removeSong(songs, index, at) {
  const list = songs.slice();
  list.splice(at, 1);
  let next = index;
  if (index !== null) {
    if (at < index) next = index - 1;
    else if (at === index) next = null;
  }
  return { songs: list, index: next };
}

// Drops every missing song; the index follows the current one.
function withoutMissing(songs, index, missingSet) {
  const current = index === null ? null : songs[index];
  const kept = songs.filter((s) => !missingSet.has(s.path));
  const at = current ? kept.indexOf(current) : -1;
  return { songs: kept, index: at >= 0 ? at : null, dropped: songs.length - kept.length };
}

// Where a drop at position p puts the list: a row moves, library songs go in.
function dropSongs(songs, index, p, data, libSongs) {
  if (data.row !== undefined && data.row !== '') {
    const from = Number(data.row);
    if (!Number.isInteger(from) || from < 0 || from >= songs.length) return null;
    return moveSong(songs, index, from, from < p ? p - 1 : p);
  }
  const byPath = new Map();
  for (const s of libSongs) if (!byPath.has(s.path)) byPath.set(s.path, s);
  let paths = [];
  try {
    paths = data.songs ? JSON.parse(data.songs) : [];
  } catch (e) {
    paths = [];
  }
  let added = [];
  if (Array.isArray(paths) && paths.length > 1) {
    added = paths.map((x) => byPath.get(x)).filter((s) => s);
  } else if (data.song && byPath.has(data.song)) {
    added = [byPath.get(data.song)];
  }
  if (added.length === 0) return null;
  return insertSongs(songs, index, p, added.map(copySong));
}

function copySong(s) {
  return { ...s };
}

// ---------------------------------------------------------------- the library column

function shownSongs() {
  return filterSongs(library, libSource, missing, hideMissing, ($('libSearch') || {}).value, libSort);
}

function libSay(text) {
  putText('libMsg', text);
}

function libSong(path) {
  return library.songs.find((s) => s.path === path) || null;
}

function renderSources() {
  const box = $('libSources');
  if (!box) return;
  const pick = (source) => () => {
    libSource = source;
    renderLibrary();
  };
  const item = (source, label, count, tip) => {
    const li = el('li', { class: libSource === source ? 'on' : '', onclick: pick(source) },
      el('span', { class: 'src-name' }, label), el('span', { class: 'src-count' }, String(count)));
    if (tip) li.title = tip;
    return li;
  };
  const items = [item('all', 'All songs', library.songs.length)];
  for (const folder of library.folders) {
    const li = item(folder, '📁 ' + lastPart(folder), library.songs.filter((s) => inFolder(s.path, folder)).length, folder);
    const gone = 'Remove from the library (the files stay on your PC)';
    li.append(el('button', {
      type: 'button', class: 'src-x', title: gone, 'aria-label': gone,
      onclick: (e) => {
        e.stopPropagation();
        if (libSource === folder) libSource = 'all';
        libraryBusy('Updating the library…', 'library_remove_folder', { folder });
      },
    }, '×'));
    items.push(li);
  }
  if (library.files.length > 0) items.push(item('files', '🎵 Single songs', library.files.length));
  box.replaceChildren(...items);
}

function sourceTitle() {
  if (libSource === 'all') return 'All songs';
  if (libSource === 'files') return 'Single songs';
  return lastPart(libSource);
}

function renderSortHeads() {
  for (const th of document.querySelectorAll('table.songs th[data-sort]')) {
    if (!th.dataset.label) th.dataset.label = th.textContent;
    const on = libSort.key === th.dataset.sort;
    th.textContent = th.dataset.label + (on ? (libSort.dir === 1 ? ' ▲' : ' ▼') : '');
    th.title = 'Click to sort';
  }
}

// A small button inside a row; its clicks never reach the row behind it.
function rowButton(label, cls, tip, run) {
  return el('button', {
    type: 'button', class: cls, title: tip, 'aria-label': tip,
    onclick: (e) => {
      e.stopPropagation();
      run();
    },
    ondblclick: (e) => e.stopPropagation(),
  }, label);
}

function songRow(song) {
  const path = song.path;
  const gone = missing.has(path);
  const dot = coverDot(song);
  const titleCell = el('td', {},
    el('span', { class: 'cover-dot', style: 'background:' + dot.background, 'aria-hidden': 'true' }, dot.letter),
    el('span', { class: 'song-title' }, song.title || ''));
  if (typeof fixRowBits === 'function') {
    const bits = fixRowBits(song);
    if (bits instanceof Node) titleCell.append(bits);
  }
  const row = el('tr', { draggable: true },
    titleCell,
    el('td', {}, song.artist || ''),
    el('td', {}, song.album || ''),
    el('td', { class: 'mono' }, fmtTime(song.duration)),
    el('td', {}, rowButton('+', 'btn btn-small add-one', 'Add to the playlist', () => addToQueue([song]))),
    el('td', {},
      rowButton('A', 'load-a', 'Load to deck A', () => loadToDeck(0, song)),
      ' ',
      rowButton('B', 'load-b', 'Load to deck B', () => loadToDeck(1, song))));
  row.dataset.path = path;
  row.title = gone ? "Can't be found: " + path : path;
  if (gone) row.classList.add('missing');
  return row;
}

function renderLibrary() {
  const known = new Set(library.songs.map((s) => s.path));
  for (const p of [...selected]) if (!known.has(p)) selected.delete(p);
  if (libSource !== 'all' && libSource !== 'files' && !library.folders.includes(libSource)) libSource = 'all';

  renderSources();
  putText('libTitle', sourceTitle());
  renderSortHeads();
  const shown = shownSongs();
  const body = $('libRows');
  if (body) {
    if (library.songs.length === 0) {
      body.replaceChildren(el('tr', { class: 'empty' }, el('td', { colSpan: 6 },
        el('b', {}, 'Your music stays on your PC.'),
        ' Press “+ Folder” for a whole folder, or “+ Songs” to pick single MP3s (also M4A, FLAC, WAV, OGG).')));
    } else if (shown.length === 0) {
      body.replaceChildren(el('tr', { class: 'empty' }, el('td', { colSpan: 6 }, 'No song matches that search.')));
    } else {
      // Built off the document and put in at once: one layout for the table.
      const rows = document.createDocumentFragment();
      for (const song of shown.slice(0, MAX_ROWS)) rows.append(songRow(song));
      body.replaceChildren(rows);
    }
  }
  if (libBusyText === null) libSay(libMessage(shown, library.songs.length));
  paintHighlight();
  renderLibMissing();
  if (typeof renderFixAllBtn === 'function') renderFixAllBtn(shown);
}

// The highlight changes in place: a click must not replace the row a
// double-click is about to land on.
function paintHighlight() {
  const body = $('libRows');
  if (body) for (const row of body.children) row.classList.toggle('sel', selected.has(row.dataset.path));
  const add = $('btnAddSel');
  if (add) {
    add.hidden = selected.size === 0;
    add.textContent = '+ ' + selected.size + ' selected to playlist';
  }
}

function libMissingSongs() {
  return library.songs.filter((s) => missing.has(s.path));
}

function renderLibMissing() {
  const bar = $('libMissing');
  if (!bar) return;
  const gone = libMissingSongs();
  bar.hidden = gone.length === 0;
  if (gone.length === 0) {
    bar.replaceChildren();
    return;
  }
  const paths = gone.map((s) => s.path);
  const driveGone = missDrives.some((d) => paths.some((p) => p.startsWith(d + '/')));
  const armed = Date.now() < libRemoveArmedUntil;
  const remove = el('button', {
    type: 'button', class: 'btn btn-small',
    title: driveGone
      ? 'Takes them out of the library. Plug the drive back in and press + Folder to bring them back.'
      : 'Takes them out of the library (your files are not touched).',
    onclick: () => {
      if (Date.now() < libRemoveArmedUntil) {
        libRemoveArmedUntil = 0;
        clearTimeout(libRemoveTimer);
        removeMissingFromLibrary();
        return;
      }
      libRemoveArmedUntil = Date.now() + CONFIRM_MS;
      clearTimeout(libRemoveTimer);
      libRemoveTimer = setTimeout(renderLibMissing, CONFIRM_MS);
      renderLibMissing();
    },
  }, armed ? 'Click again to remove ' + gone.length : 'Remove them');
  const hide = el('button', {
    type: 'button', class: 'btn btn-small',
    onclick: () => {
      hideMissing = !hideMissing;
      writeStored('vorell.hideMissing', hideMissing ? '1' : '0');
      renderLibrary();
    },
  }, hideMissing ? 'Show them' : 'Hide them');
  bar.replaceChildren(el('span', {}, missingText(paths, missDrives)), ' ', hide, ' ', remove);
}

// A folder source that left the library falls back to all songs as the
// table is drawn.
function removeMissingFromLibrary() {
  return libraryBusy('Taking the missing songs out of the library…', 'library_remove_missing');
}

// Runs a library command, keeping `text` on the message line meanwhile.
async function libraryBusy(text, command, args) {
  libBusyText = text;
  libSay(text);
  let answer;
  try {
    answer = await invoke(command, args);
  } catch (e) {
    libBusyText = null;
    libSay(failureText(e));
    return false;
  }
  libBusyText = null;
  if (answer && typeof answer === 'object') library = takeLibrary(answer);
  renderLibrary();
  checkMissing();
  return true;
}

function takeLibrary(answer) {
  return {
    folders: Array.isArray(answer.folders) ? answer.folders : [],
    files: Array.isArray(answer.files) ? answer.files : [],
    songs: Array.isArray(answer.songs) ? answer.songs : [],
  };
}

function highlightShown() {
  selected = new Set(shownSongs().slice(0, MAX_ROWS).map((s) => s.path));
  paintHighlight();
}

function clearHighlight() {
  selected = new Set();
  paintHighlight();
}

// The songs a menu or drag of `path` works on, in shown order.
function groupFor(path) {
  if (!selected.has(path) || selected.size < 2) {
    const song = libSong(path);
    return song ? [song] : [];
  }
  return shownSongs().filter((s) => selected.has(s.path));
}

function queueInsertAfterCurrent(songs) {
  const at = queue.index === null ? queue.songs.length : queue.index + 1;
  const next = insertSongs(queue.songs, queue.index, at, songs.map(copySong));
  queue.songs = next.songs;
  queue.index = next.index;
  return at;
}

function songInfo(song) {
  const q = [song.artist, song.title].map((x) => String(x || '').trim()).filter((x) => x).join(' ');
  const box = $('zmiQ');
  if (box) box.value = q;
  if (typeof zmiLastQ !== 'undefined') zmiLastQ = '';
  if (typeof zmiSearch === 'function') zmiSearch(q, true);
}

function openSongMenu(e, path) {
  const songs = groupFor(path);
  if (songs.length === 0) return;
  const group = songs.length > 1;
  const song = songs[0];
  const tail = group ? ' (' + songs.length + ' songs)' : '';
  const items = [
    {
      label: '▶  Play now' + tail,
      run: async () => {
        const at = queueInsertAfterCurrent(songs);
        if (!(await pushQueue())) return;
        try {
          await invoke('queue_play', { index: at });
        } catch (err) {
          qSay(failureText(err));
        }
        pollMix();
      },
    },
    {
      label: '⏭  Play next' + tail,
      run: () => {
        queueInsertAfterCurrent(songs);
        pushQueue();
      },
    },
    { label: '＋  Add to the end of AutoDJ' + tail, run: () => addToQueue(songs) },
    '-',
    { label: 'Load on Deck A', off: group, run: () => loadToDeck(0, song) },
    { label: 'Load on Deck B', off: group, run: () => loadToDeck(1, song) },
    '-',
    { label: '🔎  Song Info', off: group, run: () => songInfo(song) },
  ];
  if (!group && typeof fixRowMenu === 'function') {
    items.push({ label: '✨  Fix info…', run: () => openFix(song.path) });
    if (song.fixed) {
      items.push({
        label: '↩  Put back the file\'s info',
        run: () => {
          invoke('fixinfo_undo', { path: song.path }).then(
            (answer) => { if (typeof fixShow === 'function') fixShow(answer); },
            (err) => showAlert(failureText(err)));
        },
      });
    }
  }
  items.push({
    label: '📂  Show in folder', off: group,
    run: () => { invoke('show_in_folder', { path: song.path }).catch((err) => libSay(failureText(err))); },
  });
  items.push('-');
  items.push({ label: '☑  Highlight every song shown', run: highlightShown });
  if (selected.size > 0) items.push({ label: '☐  Clear the highlight', run: clearHighlight });
  showMenu(e.clientX, e.clientY, items);
}

function rowOf(target) {
  const row = target && target.closest ? target.closest('tr') : null;
  return row && row.dataset.path !== undefined ? row : null;
}

function wireSongTable() {
  const body = $('libRows');
  if (!body) return;
  body.addEventListener('click', (e) => {
    const row = rowOf(e.target);
    if (!row || e.target.closest('button')) return;
    const paths = shownSongs().map((s) => s.path);
    const next = clickPick(selected, lastPick, row.dataset.path, paths,
      { shift: e.shiftKey, ctrl: e.ctrlKey || e.metaKey });
    selected = next.selected;
    lastPick = next.lastPick;
    paintHighlight();
  });
  body.addEventListener('dblclick', (e) => {
    const row = rowOf(e.target);
    if (!row || e.target.closest('button')) return;
    const song = libSong(row.dataset.path);
    if (song) loadToDeck(freeDeck(), song);
  });
  body.addEventListener('contextmenu', (e) => {
    const row = rowOf(e.target);
    if (!row) return;
    e.preventDefault();
    openSongMenu(e, row.dataset.path);
  });
  body.addEventListener('dragstart', (e) => {
    const row = rowOf(e.target);
    if (!row || !e.dataTransfer) return;
    const path = row.dataset.path;
    const paths = selected.has(path) ? shownSongs().filter((s) => selected.has(s.path)).map((s) => s.path) : [path];
    e.dataTransfer.setData('text/vorell-songs', JSON.stringify(paths));
    e.dataTransfer.setData('text/vorell-song', path);
    e.dataTransfer.effectAllowed = 'copy';
  });

  // Focusable, so Ctrl+A and Escape reach it after a click on a row.
  const table = body.closest('table');
  if (table) {
    table.tabIndex = 0;
    table.addEventListener('keydown', (e) => {
      if ((e.ctrlKey || e.metaKey) && (e.key === 'a' || e.key === 'A')) {
        e.preventDefault();
        highlightShown();
      } else if (e.key === 'Escape' && selected.size > 0) {
        clearHighlight();
      }
    });
  }
  for (const th of document.querySelectorAll('table.songs th[data-sort]')) {
    th.addEventListener('click', () => {
      libSort = nextSort(libSort, th.dataset.sort);
      writeStored('vorell.libSort', JSON.stringify(libSort));
      renderLibrary();
    });
  }
}

// ---------------------------------------------------------------- decks as drop targets

const SONG_DRAGS = ['text/vorell-row', 'text/vorell-song', 'text/vorell-songs'];

function carriesSongs(e) {
  const types = e.dataTransfer ? [...e.dataTransfer.types] : [];
  return SONG_DRAGS.some((t) => types.includes(t));
}

function clearDeckDrops() {
  for (const i of [0, 1]) {
    const card = $('deck' + i);
    if (card) card.classList.remove('drop-on');
  }
}

function wireDeckDrops() {
  for (const i of [0, 1]) {
    const card = $('deck' + i);
    if (!card) continue;
    const over = (e) => {
      if (!carriesSongs(e)) return;
      e.preventDefault();
      card.classList.add('drop-on');
    };
    card.addEventListener('dragenter', over);
    card.addEventListener('dragover', over);
    card.addEventListener('dragleave', (e) => {
      if (!card.contains(e.relatedTarget)) card.classList.remove('drop-on');
    });
    card.addEventListener('drop', (e) => {
      if (!carriesSongs(e)) return;
      e.preventDefault();
      card.classList.remove('drop-on');
      const dt = e.dataTransfer;
      const row = dt.getData('text/vorell-row');
      let song = null;
      if (row !== '') {
        song = queue.songs[Number(row)] || null;
      } else {
        let path = dt.getData('text/vorell-song');
        if (!path) {
          try {
            path = JSON.parse(dt.getData('text/vorell-songs'))[0];
          } catch (err) {
            path = '';
          }
        }
        song = libSong(path);
      }
      if (!song || isLink(song.path)) {
        libSay(NO_STATION_ON_DECK);
        return;
      }
      loadToDeck(i, song);
    });
  }
  document.addEventListener('dragend', clearDeckDrops);
  document.addEventListener('drop', clearDeckDrops);
}

// ---------------------------------------------------------------- missing songs

async function checkMissing() {
  const paths = [...new Set([...library.songs, ...queue.songs].map((s) => s.path))];
  let report;
  try {
    report = await invoke('missing_songs', { paths });
  } catch (e) {
    return;
  }
  if (!report || typeof report !== 'object') return;
  const key = missingKeyOf(report);
  if (key === missKey) return;
  missKey = key;
  missing = new Set(report.missing || []);
  missDrives = (report.drives || []).slice();
  renderLibrary();
  renderQueue();
}

// ---------------------------------------------------------------- the AutoDJ list

function qSay(text) {
  qNote = text;
  putText('qFoot', text);
}

function queuePaths() {
  return queue.songs.map((s) => s.path);
}

function applyQueue(snap, keepDirty = false) {
  if (!snap || typeof snap !== 'object') return;
  const dirty = keepDirty && queue.dirty;
  queue = {
    name: String(snap.name ?? 'New playlist'),
    songs: Array.isArray(snap.songs) ? snap.songs : [],
    index: Number.isInteger(snap.index) ? snap.index : null,
    next: Number.isInteger(snap.next) ? snap.next : null,
    enabled: !!snap.enabled,
    shuffle: !!snap.shuffle,
    repeat: !!snap.repeat,
    crossfade: snap.crossfade ?? 5,
    dirty,
  };
  if (typeof snap.rev === 'number') {
    queueRev = snap.rev;
    takenRev = snap.rev;
  }
  const name = $('plName');
  if (name) name.value = queue.name;
  qNote = '';
  renderQueue();
  checkMissing();
}

// Sends the edited list; answers whether the program took it.
async function pushQueue() {
  queue.dirty = true;
  qNote = '';
  let ok = true;
  try {
    const answer = await invoke('queue_set', { name: queue.name, paths: queuePaths() });
    if (answer && typeof answer === 'object') {
      if (typeof answer.rev === 'number') queueRev = answer.rev;
      queue.index = Number.isInteger(answer.index) ? answer.index : null;
    }
  } catch (e) {
    ok = false;
    qNote = failureText(e);
  }
  renderQueue();
  checkMissing();
  return ok;
}

function addToQueue(songs) {
  if (songs.length === 0) return Promise.resolve(true);
  queue.songs = queue.songs.concat(songs.map(copySong));
  return pushQueue();
}

function setQueueSongs(next) {
  queue.songs = next.songs;
  queue.index = next.index;
  return pushQueue();
}

async function playAt(i) {
  try {
    await invoke('queue_play', { index: i });
  } catch (e) {
    qSay(failureText(e));
  }
  pollMix();
}

function renderQueue() {
  const list = $('qList');
  if (list) {
    if (queue.songs.length === 0) {
      list.replaceChildren(el('li', { class: 'empty' }, el('b', {}, 'Your playlist is empty.'),
        ' Press + next to a song, drag songs here, or open a saved playlist on the left.'));
    } else {
      list.replaceChildren(...queue.songs.map(queueRow));
    }
  }
  putText('qFoot', qNote || queueFootText(queue));
  const save = $('btnSavePl');
  if (save) save.classList.toggle('dirty', !!queue.dirty);
  renderQueueControls();
  renderQueueMissing();
  renderPlaylists();
}

function queueRow(song, i) {
  const link = isLink(song.path);
  const gone = missing.has(song.path);
  const li = el('li', { draggable: true },
    el('span', { class: 'q-pos mono' }, i === queue.index ? '▶' : String(i + 1)),
    el('span', { class: 'q-song' },
      el('span', { class: 'q-title' }, (link ? '📡 ' : '') + (song.title || '')),
      el('span', { class: 'q-sub' }, link ? 'Relay · ' + linkHost(song.path) : (song.artist || ''))),
    el('span', { class: 'q-len mono' }, queueLength(song)),
    link ? null : rowButton('A', 'load-a', 'Load on Deck A', () => loadToDeck(0, song)),
    link ? null : rowButton('B', 'load-b', 'Load on Deck B', () => loadToDeck(1, song)),
    rowButton('×', 'q-x', 'Remove from the playlist', () => setQueueSongs(removeSong(queue.songs, queue.index, i))));
  li.dataset.pos = String(i);
  if (i === queue.index) li.classList.add('now');
  if (i === queue.next) li.classList.add('next');
  if (gone) {
    li.classList.add('missing');
    li.title = "Can't be found: " + song.path;
  }
  return li;
}

function openQueueMenu(e, i) {
  const song = queue.songs[i];
  if (!song) return;
  const link = isLink(song.path);
  const last = queue.songs.length - 1;
  const cur = queue.index;
  const move = (to) => () => setQueueSongs(moveSong(queue.songs, queue.index, i, to));
  const items = [
    { label: '▶  Play now', run: () => playAt(i) },
    {
      label: '⏭  Play next',
      off: cur === null || i === cur || i === cur + 1,
      run: () => {
        const current = queue.songs[queue.index];
        const list = queue.songs.slice();
        const [entry] = list.splice(i, 1);
        list.splice(list.indexOf(current) + 1, 0, entry);
        setQueueSongs({ songs: list, index: list.indexOf(current) });
      },
    },
    '-',
    { label: 'Load on Deck A', off: link, run: () => loadToDeck(0, song) },
    { label: 'Load on Deck B', off: link, run: () => loadToDeck(1, song) },
    '-',
    { label: '⤒  Move to the top', off: i === 0, run: move(0) },
    { label: '↑  Move up', off: i === 0, run: move(i - 1) },
    { label: '↓  Move down', off: i === last, run: move(i + 1) },
    { label: '⤓  Move to the bottom', off: i === last, run: move(last) },
    '-',
  ];
  if (link) {
    items.push({ label: '✎  Edit link', run: () => editLink(i) });
  } else {
    items.push({ label: '🔎  Song Info', run: () => songInfo(song) });
    items.push({
      label: '📂  Show in folder',
      run: () => { invoke('show_in_folder', { path: song.path }).catch((err) => qSay(failureText(err))); },
    });
  }
  items.push('-');
  items.push({
    label: '✕  Remove from the playlist', danger: true,
    run: () => setQueueSongs(removeSong(queue.songs, queue.index, i)),
  });
  showMenu(e.clientX, e.clientY, items);
}

function wireQueueList() {
  const list = $('qList');
  if (!list) return;
  const entryOf = (target) => {
    const li = target && target.closest ? target.closest('li') : null;
    return li && li.dataset.pos !== undefined ? li : null;
  };
  const clearDropMarks = () => {
    for (const li of list.querySelectorAll('.drop-here')) li.classList.remove('drop-here');
  };
  list.addEventListener('dblclick', (e) => {
    const li = entryOf(e.target);
    if (li && !e.target.closest('button')) playAt(Number(li.dataset.pos));
  });
  list.addEventListener('contextmenu', (e) => {
    const li = entryOf(e.target);
    if (!li) return;
    e.preventDefault();
    openQueueMenu(e, Number(li.dataset.pos));
  });
  list.addEventListener('dragstart', (e) => {
    const li = entryOf(e.target);
    if (!li || !e.dataTransfer) return;
    e.dataTransfer.setData('text/vorell-row', li.dataset.pos);
    e.dataTransfer.effectAllowed = 'move';
    li.classList.add('dragging');
  });
  list.addEventListener('dragend', (e) => {
    const li = entryOf(e.target);
    if (li) li.classList.remove('dragging');
    clearDropMarks();
  });
  list.addEventListener('dragover', (e) => {
    if (!carriesSongs(e)) return;
    e.preventDefault();
    const li = entryOf(e.target);
    for (const x of list.querySelectorAll('.drop-here')) if (x !== li) x.classList.remove('drop-here');
    if (li) li.classList.add('drop-here');
  });
  list.addEventListener('dragleave', (e) => {
    if (!list.contains(e.relatedTarget)) clearDropMarks();
  });
  list.addEventListener('drop', (e) => {
    if (!carriesSongs(e)) return;
    e.preventDefault();
    clearDropMarks();
    const li = entryOf(e.target);
    const p = li ? Number(li.dataset.pos) : queue.songs.length;
    const dt = e.dataTransfer;
    const next = dropSongs(queue.songs, queue.index, p, {
      row: dt.getData('text/vorell-row'),
      songs: dt.getData('text/vorell-songs'),
      song: dt.getData('text/vorell-song'),
    }, library.songs);
    if (next) setQueueSongs(next);
  });
}

function renderQueueMissing() {
  const bar = $('qMissing');
  if (!bar) return;
  const paths = queue.songs.filter((s) => missing.has(s.path)).map((s) => s.path);
  bar.hidden = paths.length === 0;
  if (paths.length === 0) {
    bar.replaceChildren();
    return;
  }
  bar.replaceChildren(el('span', {}, missingText(paths, missDrives)), ' ',
    el('button', { type: 'button', class: 'btn btn-small', onclick: removeMissingFromQueue }, 'Remove them'));
}

function removeMissingFromQueue() {
  const next = withoutMissing(queue.songs, queue.index, missing);
  if (next.dropped === 0) return;
  setQueueSongs(next);
}

// ---------------------------------------------------------------- relay links

function linkSay(text) {
  putText('qLinkMsg', text);
}

function endLinkEdit() {
  linkEdit = null;
  putText('qLinkAdd', 'Add to playlist');
}

function showLinkBox(open) {
  const box = $('qLinkBox');
  if (!box) return;
  box.hidden = !open;
  linkSay('');
  if (open) {
    const url = $('qLinkUrl');
    if (url) url.focus();
  }
}

function editLink(i) {
  const song = queue.songs[i];
  if (!song) return;
  const path = String(song.path);
  const hash = path.indexOf('#');
  $('qLinkUrl').value = hash >= 0 ? path.slice(0, hash) : path;
  $('qLinkName').value = song.title || '';
  $('qLinkMin').value = String(Math.round(linkSeconds(song) / 60));
  linkEdit = i;
  putText('qLinkAdd', 'Save link');
  showLinkBox(true);
}

async function testLink() {
  const url = linkUrl($('qLinkUrl').value);
  if (!url) {
    linkSay('Paste the stream link first.');
    return;
  }
  linkSay('Testing…');
  try {
    linkSay('✓ ' + (await invoke('relay_test', { url })));
  } catch (e) {
    linkSay('✗ ' + failureText(e));
  }
}

async function addLink() {
  const url = linkUrl($('qLinkUrl').value);
  if (!url) {
    linkSay('Paste the stream link first.');
    return;
  }
  const song = linkSong(url, $('qLinkName').value, $('qLinkMin').value);
  const at = linkEdit;
  if (at !== null && queue.songs[at] && isLink(queue.songs[at].path)) {
    queue.songs = queue.songs.slice();
    queue.songs[at] = song;
  } else {
    queue.songs = queue.songs.concat([song]);
  }
  const sent = pushQueue();
  endLinkEdit();
  $('qLinkUrl').value = '';
  $('qLinkName').value = '';
  showLinkBox(false);
  await sent;
}

// ---------------------------------------------------------------- AutoDJ switches

function renderQueueControls() {
  const a = mix && mix.autodj;
  const enabled = a ? !!a.enabled : !!queue.enabled;
  const btn = $('btnAutoDj');
  if (btn) {
    btn.classList.toggle('on', enabled);
    const text = enabled ? ' AutoDJ ON · plays the list by itself' : ' AutoDJ · continuous play';
    if (btn.textContent !== text) btn.textContent = text;
  }
  const shuffle = $('btnShuffle');
  if (shuffle) shuffle.classList.toggle('on', !!queue.shuffle);
  const repeat = $('btnRepeat');
  if (repeat) repeat.classList.toggle('on', !!queue.repeat);
  const fade = $('adjFade');
  if (fade && document.activeElement !== fade) fade.value = String(queue.crossfade);
}

// Sends one AutoDJ switch and takes the answered list; page-wide for the
// phone remote.
async function autodjSet(key, value) {
  try {
    applyQueue(await invoke('autodj_set', { key, value }), true);
  } catch (e) {
    qSay(failureText(e));
  }
  pollMix();
}

// After every mixer status: a new rev fetches the list once, otherwise the
// current and next positions and the switch are followed.
function renderQueueState() {
  if (typeof paintSoundMeters === 'function') paintSoundMeters();
  const a = mix && mix.autodj;
  if (!a) return;
  const fresh = a.rev !== queueRev && a.rev !== statusRev;
  statusRev = a.rev;
  if (fresh) {
    queueRev = a.rev;
    invoke('queue_get').then((snap) => {
      if (!snap || snap.rev !== takenRev) applyQueue(snap);
    }, () => {});
    return;
  }
  const index = Number.isInteger(a.index) ? a.index : null;
  const next = Number.isInteger(a.next) ? a.next : null;
  const enabled = !!a.enabled;
  // The switch is drawn from the status itself, which an answer may precede.
  renderQueueControls();
  if (index === queue.index && next === queue.next && enabled === queue.enabled) return;
  queue.index = index;
  queue.next = next;
  queue.enabled = enabled;
  renderQueue();
}

// ---------------------------------------------------------------- saved playlists

function renderPlaylists() {
  const box = $('plList');
  if (!box) return;
  if (playlists.length === 0) {
    box.replaceChildren(el('li', { class: 'muted empty' }, 'No saved playlists yet.'));
    return;
  }
  box.replaceChildren(...playlists.map((p) => {
    const li = el('li', { class: p.name === queue.name ? 'on' : '', onclick: () => openPlaylist(p.name) },
      el('span', { class: 'src-name' }, '♫ ' + p.name), el('span', { class: 'src-count' }, String(p.count)));
    li.title = p.count + ' songs · ' + totalTime([{ duration: p.duration }]);
    return li;
  }));
}

async function refreshPlaylists() {
  try {
    const answer = await invoke('playlists_list');
    playlists = Array.isArray(answer) ? answer : [];
  } catch (e) {
    playlists = [];
  }
  renderPlaylists();
}

// A dirty list asks once before it is replaced (open, new, import); a
// second try within 5 s goes.
function confirmSwitch() {
  if (!queue.dirty || queue.songs.length === 0) return true;
  const now = Date.now();
  if (switchArmedAt && now - switchArmedAt <= CONFIRM_MS) {
    switchArmedAt = 0;
    return true;
  }
  switchArmedAt = now;
  qSay('This playlist has changes that are not saved. Press Save, or click again to open the other one anyway.');
  return false;
}

async function openPlaylist(name) {
  if (!confirmSwitch()) return;
  try {
    applyQueue(await invoke('playlist_open', { name }));
  } catch (e) {
    qSay(failureText(e));
  }
}

async function savePlaylist() {
  const name = String(($('plName') || {}).value || '').trim() || 'My playlist';
  queue.name = name;
  try {
    await invoke('playlist_save', { name, paths: queuePaths() });
  } catch (e) {
    qSay(failureText(e));
    return;
  }
  queue.dirty = false;
  await refreshPlaylists();
  qNote = '';
  renderQueue();
  qSay('Saved “' + name + '” · ' + plural(queue.songs.length, 'song') + '.');
}

async function newPlaylist() {
  if (!confirmSwitch()) return;
  queue.name = 'New playlist';
  queue.songs = [];
  queue.index = null;
  const field = $('plName');
  if (field) field.value = queue.name;
  await pushQueue();
  if (field) field.select();
}

async function importPlaylist() {
  if (!confirmSwitch()) return;
  let snap;
  try {
    snap = await invoke('playlist_import');
  } catch (e) {
    qSay(failureText(e));
    return;
  }
  if (!snap) return;
  applyQueue(snap);
  queue.dirty = true;
  renderQueue();
}

async function exportPlaylist() {
  try {
    const path = await invoke('playlist_export', { name: queue.name, paths: queuePaths() });
    if (path) qSay('Saved ' + path);
  } catch (e) {
    qSay(failureText(e));
  }
}

async function deletePlaylist() {
  const name = queue.name;
  try {
    await invoke('playlist_delete', { name });
  } catch (e) {
    qSay(failureText(e));
    return;
  }
  await refreshPlaylists();
  qSay('Deleted “' + name + '”. The songs are still in this list until you clear it.');
}

async function addFromPc(folder) {
  qSay(folder ? 'Pick a folder… then reading its songs.' : 'Pick songs (hold Ctrl or Shift for many)…');
  let songs;
  try {
    songs = await invoke('pick_songs', { folder });
  } catch (e) {
    qSay(failureText(e));
    return;
  }
  if (!Array.isArray(songs) || songs.length === 0) {
    qNote = '';
    renderQueue();
    return;
  }
  if (await addToQueue(songs)) qSay('Added ' + plural(songs.length, 'song') + ' from your PC.');
}

// ---------------------------------------------------------------- wiring and start

// Tooltips, placeholders and labels of the card's controls.
const CARD_TEXTS = [
  ['btnAddFolder', 'title', 'Add a whole folder (and its sub-folders)'],
  ['btnAddFiles', 'title', 'Pick one or more songs'],
  ['btnRescan', 'title', 'Look for new songs in your folders'],
  ['btnAddShown', 'title', 'Add every song in this list to the playlist'],
  ['btnPlMenu', 'title', 'More'],
  ['btnQFolder', 'title', 'Add a whole folder from your PC to this playlist'],
  ['btnQFiles', 'title', 'Add songs from your PC to this playlist'],
  ['btnQLink', 'title', "Add another station's live stream (Shoutcast, Icecast, .m3u8, .pls)"],
  ['btnShuffle', 'title', 'Shuffle'],
  ['btnRepeat', 'title', 'Start again at the end'],
  ['btnImportPl', 'title', 'Open a Winamp / SAM .m3u or .pls playlist'],
  ['qLinkUrl', 'placeholder', 'http://… Shoutcast / Icecast / .m3u8 / .pls'],
  ['qLinkUrl', 'aria-label', 'Stream link'],
  ['qLinkName', 'placeholder', 'Skyline FM'],
  ['qLinkTest', 'text', 'Test'],
  ['qLinkAdd', 'text', 'Add to playlist'],
];

const PL_MENU_LABELS = {
  export: 'Save as .m3u file (Winamp / SAM)',
  clear: 'Clear the list',
  missing: 'Remove songs that can’t be found',
  delete: 'Delete this playlist',
};

function applyCardTexts() {
  for (const [id, what, text] of CARD_TEXTS) {
    const e = $(id);
    if (!e) continue;
    if (what === 'text') e.textContent = text;
    else e.setAttribute(what, text);
  }
  for (const b of document.querySelectorAll('#plMenu [data-act]')) {
    if (PL_MENU_LABELS[b.dataset.act]) b.textContent = PL_MENU_LABELS[b.dataset.act];
  }
}

function wirePlMenu() {
  const menu = $('plMenu');
  const button = $('btnPlMenu');
  if (!menu || !button) return;
  button.addEventListener('click', (e) => {
    e.stopPropagation();
    menu.hidden = !menu.hidden;
  });
  document.addEventListener('click', (e) => {
    if (!menu.hidden && !menu.contains(e.target)) menu.hidden = true;
  });
  const acts = {
    export: exportPlaylist,
    clear: () => setQueueSongs({ songs: [], index: null }),
    missing: removeMissingFromQueue,
    delete: deletePlaylist,
  };
  for (const b of menu.querySelectorAll('[data-act]')) {
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      menu.hidden = true;
      const act = acts[b.dataset.act];
      if (act) act();
    });
  }
}

function wirePlaylist() {
  applyCardTexts();
  wireSongTable();
  wireDeckDrops();
  wireQueueList();
  wirePlMenu();
  onEl('libSearch', 'input', () => renderLibrary());
  onEl('btnAddFolder', 'click', () => libraryBusy(
    'Pick your music folder… then reading your songs (big folders take a minute).', 'library_add_folder'));
  onEl('btnAddFiles', 'click', () => libraryBusy(
    'Pick your songs (hold Ctrl or Shift to pick many)…', 'library_add_files'));
  onEl('btnRescan', 'click', () => libraryBusy('Looking for new songs…', 'library_scan'));
  onEl('btnAddSel', 'click', async () => {
    const songs = shownSongs().filter((s) => selected.has(s.path));
    selected = new Set();
    paintHighlight();
    if (await addToQueue(songs)) qSay('Added ' + plural(songs.length, 'song') + ' to the playlist.');
  });
  onEl('btnAddShown', 'click', () => addToQueue(shownSongs().slice(0, MAX_ADD_SHOWN)));

  onEl('btnQFolder', 'click', () => addFromPc(true));
  onEl('btnQFiles', 'click', () => addFromPc(false));
  onEl('btnQLink', 'click', () => showLinkBox($('qLinkBox').hidden));
  onEl('qLinkCancel', 'click', () => {
    showLinkBox(false);
    endLinkEdit();
  });
  onEl('qLinkTest', 'click', testLink);
  onEl('qLinkAdd', 'click', addLink);

  onEl('btnAutoDj', 'click', () => autodjSet('enabled', !(mix && mix.autodj ? mix.autodj.enabled : queue.enabled)));
  onEl('btnShuffle', 'click', () => autodjSet('shuffle', !queue.shuffle));
  onEl('btnRepeat', 'click', () => autodjSet('repeat', !queue.repeat));
  onEl('adjFade', 'change', (e) => autodjSet('crossfade', Number(e.target.value)));

  onEl('btnSavePl', 'click', savePlaylist);
  onEl('btnNewPl', 'click', newPlaylist);
  onEl('btnImportPl', 'click', importPlaylist);
  onEl('plName', 'input', (e) => {
    queue.name = e.target.value;
    queue.dirty = true;
    renderQueue();
  });
}

async function initPlaylist() {
  wirePlaylist();
  try {
    library = takeLibrary(await invoke('library_get'));
  } catch (e) {
    // The empty library stays.
  }
  renderLibrary();
  try {
    applyQueue(await invoke('queue_get'));
  } catch (e) {
    renderQueue();
  }
  checkMissing();
  setInterval(() => {
    if (!document.hidden) checkMissing();
  }, MISSING_EVERY_MS);
  refreshPlaylists();
}

if (typeof document !== 'undefined') initPlaylist();
// ---- Master EQ and sound processor cards ----
// The "Master EQ" and "Sound Processor" cards of the Decks view.
//
// The program holds the live values and the files (master_eq_set, comp_set,
// eq_presets_save); the page holds one copy, shared with the encoder page's
// "Radio sound" card: change `eqState` or `comp`, then call paintGeq and
// sendEq, or paintComp and sendComp. Sends wait 40 ms for the next change,
// so a drag sends one command per pause, not one per pixel. The lights read
// the decks script's `mix`, once per new status (paintSoundMeters).
// Page-wide for the encoder page: EQ_PRESETS and COMP_PRESETS (Maps of name
// -> gains / settings), eqState, myPresets (a Map), comp, grShown, paintGeq,
// sendEq, paintComp, sendComp.

const GEQ_LABELS = ['31', '62', '125', '250', '500', '1k', '2k', '4k', '8k', '16k'];
const GEQ_MIN = -12;
const GEQ_MAX = 12;
const GEQ_SEGMENTS = 14;
const GEQ_HOLD_MS = 900;
const GEQ_NAME_MAX = 40;
const SOUND_SEND_MS = 40;
const GEQ_DELETE_MS = 3000;

// Ready-made EQ presets, name -> ten gains (dB) in band order.
const EQ_PRESETS = new Map([
  ['Flat', [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]],
  ['Warm bass', [4, 4, 3, 1, 0, -1, 0, 1, 2, 2]],
  ['Smooth', [3, 3, 2, 1, 0, 0, 1, 1, 2, 1]],
  ['Rap / Hip-hop', [6, 5, 3, 0, -1, 0, 1, 1, 2, 3]],
  ['Carnival / Party', [3, 3, 1, 0, 1, 2, 3, 3, 2, 2]],
  ['Gospel / Vocals', [0, 0, 1, 2, 3, 3, 2, 1, 1, 0]],
  ['Talk radio', [-6, -4, -1, 1, 3, 4, 3, 1, -1, -3]],
  ['Loud & clear', [3, 2, 1, 0, -1, 0, 1, 2, 3, 3]],
]);

// Processor presets, name -> settings.
const COMP_PRESETS = new Map([
  ['Gentle', { amount: 0.3, punch: 0.4, output_db: 0 }],
  ['Radio', { amount: 0.55, punch: 0.5, output_db: 0 }],
  ['Punchy', { amount: 0.6, punch: 0.75, output_db: 1 }],
  ['Loud & proud', { amount: 0.85, punch: 0.6, output_db: 2 }],
  ['Talk / voice', { amount: 0.7, punch: 0.25, output_db: 0 }],
  ['Late night', { amount: 0.4, punch: 0.2, output_db: -2 }],
]);

// The three knobs: range, step, and the steps one wheel notch or key moves.
const COMP_KNOBS = {
  amount: { label: 'AMOUNT', min: 0, max: 1, step: 0.01, notch: 5 },
  punch: { label: 'PUNCH', min: 0, max: 1, step: 0.01, notch: 5 },
  output_db: { label: 'OUTPUT', min: -6, max: 6, step: 0.5, notch: 1 },
};
const COMP_DRAG_PX = 150; // a drag this long covers a knob's whole range
const COMP_MATCH = 1e-6;

// Page-wide sound state; flat and off until the program has answered.
const eqState = { gains: new Array(10).fill(0), on: false };
const myPresets = new Map(); // the user's presets, name -> ten gains, in the order held
const comp = { on: false, settings: { amount: 0.5, punch: 0.5, output_db: 0 } };
let grShown = 0; // the "Working" meter's reading, dB

let geqSendTimer = null;
let compSendTimer = null;
let geqDeleteTimer = null;
let soundSeenMix = null; // the status the lights last moved for
let grSeen = false;
const geqLights = []; // per band: { level, hold, holdAt }

// ---------------------------------------------------------------- pure helpers

function soundNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

// A gain as its label shows it: "+3", "0", "-4.5".
function geqGainText(g) {
  const n = soundNum(g) ? g : 0;
  return (n > 0 ? '+' : '') + (n + 0); // + 0 turns -0 into 0
}

function geqSame(a, b) {
  return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((g, i) => g === b[i]);
}

// Ten finite numbers, or null.
function geqGains(v) {
  return Array.isArray(v) && v.length === 10 && v.every(soundNum) ? v.slice() : null;
}

// The user's presets from what eq_presets_get answered: an object of name ->
// ten numbers; any other value, or a member of another shape, is left out
// (the program would refuse to save it back).
function geqPresetsFrom(answer) {
  const out = new Map();
  if (!answer || typeof answer !== 'object' || Array.isArray(answer)) return out;
  for (const [name, value] of Object.entries(answer)) {
    const gains = geqGains(value);
    if (gains) out.set(name, gains);
  }
  return out;
}

// The gains a preset name stands for: the user's first, then the
// ready-made one, else flat.
function geqPresetGains(name, mine) {
  const g = (mine && mine.get(name)) || EQ_PRESETS.get(name) || EQ_PRESETS.get('Flat');
  return g.slice();
}

// The preset the menu shows for `gains`: the selected one while it still
// matches, else the first match among the ready-made and then the user's
// presets; "" (Custom) when none matches.
function geqMatch(gains, selected, mine) {
  if ((EQ_PRESETS.has(selected) || mine.has(selected)) && geqSame(geqPresetGains(selected, mine), gains)) {
    return selected;
  }
  for (const [name, g] of EQ_PRESETS) if (geqSame(g, gains)) return name;
  for (const [name, g] of mine) if (geqSame(g, gains)) return name;
  return '';
}

// The key a typed preset name is saved under, or null for an empty name:
// trimmed, cut to 40 characters, one leading star replaced by the page's own.
function geqSaveKey(typed) {
  const name = Array.from(String(typed || '').trim()).slice(0, GEQ_NAME_MAX).join('');
  if (!name) return null;
  return '★ ' + name.replace(/^★\s*/u, '');
}

// One band's light after a status with linear peak `peak`, at `now` ms.
function geqLightStep(light, peak, now) {
  const db = soundNum(peak) && peak > 0 ? 20 * Math.log10(peak) : -90;
  const target = Math.min(1, Math.max(0, (db + 48) / 46)) * GEQ_SEGMENTS;
  const level = target >= light.level ? target : Math.max(target, light.level - 0.9);
  let { hold, holdAt } = light;
  if (level >= hold) {
    hold = level;
    holdAt = now;
  } else if (now - holdAt >= GEQ_HOLD_MS) {
    hold = Math.max(level, hold - 0.5);
  }
  return { level, hold, holdAt };
}

// Which of a column's segments are lit, bottom first.
function geqLit(light) {
  const lit = [];
  const top = Math.round(light.level);
  const hold = Math.round(light.hold) - 1;
  for (let k = 0; k < GEQ_SEGMENTS; k++) lit.push(k < top || (hold > 0 && k === hold));
  return lit;
}

// Segment colour class, bottom first: the top two red, two yellow below.
function geqSegClass(k) {
  if (k >= GEQ_SEGMENTS - 2) return 'r';
  if (k >= GEQ_SEGMENTS - 4) return 'y';
  return 'g';
}

// A knob's value: snapped to its step, within its range, two decimals.
function compKnobValue(key, v) {
  const k = COMP_KNOBS[key];
  const n = soundNum(v) ? v : k.min;
  const snapped = Math.min(k.max, Math.max(k.min, Math.round(n / k.step) * k.step));
  return Math.round(snapped * 100) / 100 + 0;
}

function compKnobAngle(key, v) {
  const k = COMP_KNOBS[key];
  return -135 + (270 * (compKnobValue(key, v) - k.min)) / (k.max - k.min);
}

// "55%" for amount and punch, "+1.5 dB" for the output.
function compKnobText(key, v) {
  const n = compKnobValue(key, v);
  if (key === 'output_db') return (n > 0 ? '+' : '') + n + ' dB';
  return Math.round(n * 100) + '%';
}

// The value after `steps` of the knob's own notches (negative lowers).
function compKnobNudge(key, v, steps) {
  const k = COMP_KNOBS[key];
  return compKnobValue(key, compKnobValue(key, v) + steps * k.notch * k.step);
}

// The value a vertical drag of `dy` pixels (down positive) gives.
function compKnobDrag(key, start, dy) {
  const k = COMP_KNOBS[key];
  return compKnobValue(key, start - (dy / COMP_DRAG_PX) * (k.max - k.min));
}

// Notches for a key press: +1, -1, or 0 for a key the knob ignores.
function compKeySteps(key) {
  if (key === 'ArrowUp' || key === 'ArrowRight') return 1;
  if (key === 'ArrowDown' || key === 'ArrowLeft') return -1;
  return 0;
}

function compPresetSame(preset, settings) {
  return Object.keys(COMP_KNOBS).every((k) => soundNum(settings[k]) && Math.abs(preset[k] - settings[k]) <= COMP_MATCH);
}

// The processor settings from what comp_get answered; missing values keep
// the defaults.
function compFrom(answer) {
  const s = answer && answer.settings && typeof answer.settings === 'object' ? answer.settings : {};
  const out = { amount: 0.5, punch: 0.5, output_db: 0 };
  for (const k of Object.keys(out)) if (soundNum(s[k])) out[k] = s[k];
  return { on: !!(answer && answer.on === true), settings: out };
}

// The "Working" meter's next reading: up at once, down smoothly.
function grStep(shown, reading) {
  const r = soundNum(reading) && reading > 0 ? reading : 0;
  return r > shown ? r : 0.85 * shown + 0.15 * r;
}

function grText(shown, on, seen) {
  if (!seen) return '—';
  if (!on) return 'off';
  return shown >= 0.5 ? '−' + shown.toFixed(1) + ' dB' : '0 dB';
}

function grWidth(shown) {
  return Math.min(100, (shown / 18) * 100);
}

// ---------------------------------------------------------------- master EQ card

function geqSelect() {
  return $('eqPreset');
}

function geqFillMenu() {
  const menu = geqSelect();
  if (!menu) return;
  const groups = [el('option', { value: '' }, 'Custom')];
  const ready = el('optgroup', { label: 'Ready-made' });
  for (const name of EQ_PRESETS.keys()) ready.append(el('option', { value: name }, name));
  groups.push(ready);
  if (myPresets.size) {
    const mine = el('optgroup', { label: 'My presets' });
    for (const name of myPresets.keys()) mine.append(el('option', { value: name }, name));
    groups.push(mine);
  }
  const keep = menu.value;
  menu.replaceChildren(...groups);
  menu.value = keep;
  if (menu.value !== keep) menu.value = '';
}

function geqBuildBands() {
  const box = $('geq');
  if (!box) return;
  box.replaceChildren();
  geqLights.length = 0;
  GEQ_LABELS.forEach((label, i) => {
    const leds = el('div', { class: 'leds' });
    for (let k = 0; k < GEQ_SEGMENTS; k++) leds.append(el('span', { class: 'led ' + geqSegClass(k) }));
    const slider = el('input', {
      type: 'range', min: String(GEQ_MIN), max: String(GEQ_MAX), step: '0.5', value: '0',
      'aria-label': label + ' Hz',
    });
    slider.addEventListener('input', () => {
      eqState.gains[i] = Number(slider.value);
      geqSelect().value = '';
      sendEq();
      paintGeq();
    });
    slider.addEventListener('dblclick', () => {
      // The slider keeps the focus, so the repaint leaves it alone.
      slider.value = '0';
      eqState.gains[i] = 0;
      geqSelect().value = '';
      sendEq();
      paintGeq();
    });
    box.append(el('div', { class: 'band' },
      el('span', { class: 'band-val mono' }, '0'), leds, slider, el('span', { class: 'band-label' }, label)));
    geqLights.push({ level: 0, hold: 0, holdAt: 0 });
  });
}

// Shows the current gains and switch; the menu follows the gains.
function paintGeq() {
  const bands = $('geq') ? $('geq').querySelectorAll('.band') : [];
  bands.forEach((band, i) => {
    const g = eqState.gains[i];
    const slider = band.querySelector('input');
    if (slider && document.activeElement !== slider) slider.value = String(g);
    band.querySelector('.band-val').textContent = geqGainText(g);
  });
  const on = $('eqOn');
  if (on) on.checked = eqState.on;
  if ($('geq')) $('geq').classList.toggle('off', !eqState.on);
  const menu = geqSelect();
  if (menu && document.activeElement !== menu) menu.value = geqMatch(eqState.gains, menu.value, myPresets);
  const del = $('eqDelPreset');
  if (del) del.hidden = !(menu && myPresets.has(menu.value));
}

function sendEq() {
  clearTimeout(geqSendTimer);
  geqSendTimer = setTimeout(() => {
    geqSendTimer = null;
    invoke('master_eq_set', { gains: eqState.gains.slice(), on: eqState.on }).catch(() => {});
  }, SOUND_SEND_MS);
}

function geqSavePresets() {
  return invoke('eq_presets_save', { presets: Object.fromEntries(myPresets) }).catch(() => {});
}

function geqApplyPreset(name) {
  eqState.gains = geqPresetGains(name, myPresets);
  if (name !== 'Flat') eqState.on = true;
  paintGeq();
  sendEq();
}

function geqShowSaveRow(shown) {
  const row = $('eqSaveRow');
  if (!row) return;
  row.hidden = !shown;
  if (shown) {
    $('eqPresetName').value = '';
    $('eqPresetName').focus();
  }
}

function geqSaveTyped() {
  const field = $('eqPresetName');
  const key = geqSaveKey(field.value);
  if (!key) {
    field.focus();
    return;
  }
  myPresets.set(key, eqState.gains.slice());
  geqSavePresets();
  geqFillMenu();
  geqSelect().value = key;
  geqShowSaveRow(false);
  eqState.on = true;
  paintGeq();
  sendEq();
}

function geqDeleteClick() {
  const del = $('eqDelPreset');
  if (!geqDeleteTimer) {
    del.textContent = 'Delete?';
    geqDeleteTimer = setTimeout(() => {
      geqDeleteTimer = null;
      del.textContent = '🗑';
    }, GEQ_DELETE_MS);
    return;
  }
  clearTimeout(geqDeleteTimer);
  geqDeleteTimer = null;
  myPresets.delete(geqSelect().value);
  geqSavePresets();
  del.textContent = '🗑';
  geqFillMenu();
  paintGeq();
}

function geqBind() {
  geqBuildBands();
  geqFillMenu();
  onEl('eqPreset', 'change', (e) => {
    if (e.target.value) geqApplyPreset(e.target.value);
    else paintGeq();
  });
  onEl('eqFlat', 'click', () => {
    geqSelect().value = 'Flat';
    eqState.gains = new Array(10).fill(0);
    paintGeq();
    sendEq();
  });
  onEl('eqOn', 'change', (e) => {
    eqState.on = e.target.checked;
    paintGeq();
    sendEq();
  });
  onEl('eqSavePreset', 'click', () => geqShowSaveRow(true));
  onEl('eqSaveCancel', 'click', () => geqShowSaveRow(false));
  onEl('eqSaveOk', 'click', geqSaveTyped);
  onEl('eqPresetName', 'keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      geqSaveTyped();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      geqShowSaveRow(false);
    }
  });
  onEl('eqDelPreset', 'click', geqDeleteClick);
  paintGeq();
}

// Moves the ten columns one status on.
function geqFollow(spectrum, now) {
  const bands = $('geq') ? $('geq').querySelectorAll('.band') : [];
  bands.forEach((band, i) => {
    if (!geqLights[i]) return;
    const light = geqLightStep(geqLights[i], Array.isArray(spectrum) ? spectrum[i] : 0, now);
    geqLights[i] = light;
    const lit = geqLit(light);
    band.querySelectorAll('.led').forEach((led, k) => led.classList.toggle('on', lit[k]));
    band.style.setProperty('--glow', ((light.level / GEQ_SEGMENTS) * 8).toFixed(1) + 'px');
  });
}

// ---------------------------------------------------------------- sound processor card

const compKnobEls = {};

function paintComp() {
  const on = $('compOn');
  if (on) on.checked = comp.on;
  const card = on && on.closest('.processor');
  if (card) card.classList.toggle('off', !comp.on);
  for (const [key, knob] of Object.entries(compKnobEls)) {
    const v = compKnobValue(key, comp.settings[key]);
    knob.el.style.setProperty('--rot', compKnobAngle(key, v) + 'deg');
    knob.el.setAttribute('aria-valuenow', String(v));
    knob.el.setAttribute('aria-valuetext', compKnobText(key, v));
    knob.value.textContent = compKnobText(key, v);
  }
  const chips = $('compPresets');
  if (chips) {
    for (const chip of chips.querySelectorAll('.chip')) {
      chip.classList.toggle('on', compPresetSame(COMP_PRESETS.get(chip.dataset.name), comp.settings));
    }
  }
  grPaint();
}

function sendComp() {
  clearTimeout(compSendTimer);
  compSendTimer = setTimeout(() => {
    compSendTimer = null;
    const s = comp.settings;
    invoke('comp_set', { on: comp.on, settings: { amount: s.amount, punch: s.punch, output_db: s.output_db } })
      .catch(() => {});
  }, SOUND_SEND_MS);
}

function compSetKnob(key, value) {
  const v = compKnobValue(key, value);
  if (v === comp.settings[key] && comp.on) return;
  comp.settings[key] = v;
  comp.on = true;
  paintComp();
  sendComp();
}

function compBuildKnob(block) {
  const key = block.dataset.key;
  const k = COMP_KNOBS[key];
  if (!k) return;
  const knob = el('div', {
    class: 'knob', tabindex: '0', role: 'slider', 'aria-label': k.label,
    'aria-valuemin': String(k.min), 'aria-valuemax': String(k.max),
  });
  const value = el('div', { class: 'ck-val mono' });
  block.querySelector('.ck-hint').before(knob, value);
  compKnobEls[key] = { el: knob, value };

  let drag = null;
  knob.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    knob.focus();
    drag = { y: e.clientY, start: compKnobValue(key, comp.settings[key]) };
    try {
      knob.setPointerCapture(e.pointerId);
    } catch (err) {
      // Without capture the drag still follows moves over the knob.
    }
  });
  knob.addEventListener('pointermove', (e) => {
    if (drag) compSetKnob(key, compKnobDrag(key, drag.start, e.clientY - drag.y));
  });
  const endDrag = () => { drag = null; };
  knob.addEventListener('pointerup', endDrag);
  knob.addEventListener('pointercancel', endDrag);
  knob.addEventListener('lostpointercapture', endDrag);
  knob.addEventListener('wheel', (e) => {
    e.preventDefault();
    if (e.deltaY) compSetKnob(key, compKnobNudge(key, comp.settings[key], e.deltaY < 0 ? 1 : -1));
  }, { passive: false });
  knob.addEventListener('keydown', (e) => {
    const steps = compKeySteps(e.key);
    if (!steps) return;
    e.preventDefault();
    compSetKnob(key, compKnobNudge(key, comp.settings[key], steps));
  });
  knob.addEventListener('dblclick', () => compSetKnob(key, COMP_PRESETS.get('Radio')[key]));
}

function compBind() {
  const chips = $('compPresets');
  if (chips) {
    chips.replaceChildren();
    for (const [name, preset] of COMP_PRESETS) {
      const chip = el('button', { type: 'button', class: 'chip' }, name);
      chip.dataset.name = name;
      chip.addEventListener('click', () => {
        comp.settings = { ...preset };
        comp.on = true;
        paintComp();
        sendComp();
      });
      chips.append(chip);
    }
  }
  for (const block of document.querySelectorAll('.processor .ck[data-key]')) compBuildKnob(block);
  onEl('compOn', 'change', (e) => {
    comp.on = e.target.checked;
    paintComp();
    sendComp();
  });
  paintComp();
}

function grPaint() {
  const shown = comp.on ? grShown : 0;
  const fill = $('grFill');
  if (fill) fill.style.width = grWidth(shown) + '%';
  putText('grVal', grText(shown, comp.on, grSeen));
}

// ---------------------------------------------------------------- following the mixer

// Moves the lights and the "Working" meter for a status not seen yet; the
// AutoDJ column calls it after each mixer status.
function paintSoundMeters() {
  const m = typeof mix === 'undefined' ? null : mix;
  if (!m || m === soundSeenMix) return;
  soundSeenMix = m;
  grShown = grStep(grShown, comp.on ? m.comp_gr : 0);
  grSeen = true;
  grPaint();
  geqFollow(m.spectrum, Date.now());
}

async function startSoundCards() {
  geqBind();
  compBind();
  try {
    const answer = await invoke('eq_presets_get');
    for (const [name, gains] of geqPresetsFrom(answer)) myPresets.set(name, gains);
  } catch (e) {
    // No presets of the user's own, then.
  }
  geqFillMenu();
  try {
    const answer = await invoke('master_eq_get');
    const gains = geqGains(answer && answer.gains);
    if (gains) eqState.gains = gains;
    eqState.on = !!(answer && answer.on === true);
  } catch (e) {
    // Flat and off until the DJ changes something.
  }
  paintGeq();
  try {
    const answer = compFrom(await invoke('comp_get'));
    comp.on = answer.on;
    comp.settings = answer.settings;
  } catch (e) {
    // Off with the defaults until the DJ changes something.
  }
  paintComp();
}

if (typeof document !== 'undefined') startSoundCards();
