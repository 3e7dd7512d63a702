'use strict';
// The library column of the "Library & Playlist" card: sources, the song
// table with search, sort and highlight, the song menu, drags to the AutoDJ
// list and the decks, and the missing-songs check. The AutoDJ script, loaded
// after this one, wires and starts the whole card.
//
// Page-wide for other scripts: library, renderLibrary, shownSongs, isLink;
// the AutoDJ column also uses missing, missDrives, checkMissing, rowButton,
// totalTime, plural and missingText. Uses the AutoDJ script's queue,
// addToQueue, pushQueue, insertSongs, copySong, qSay and renderQueue.

const MAX_ROWS = 400;
const MAX_ADD_SHOWN = 2000;
const MISSING_EVERY_MS = 15000;
const CONFIRM_MS = 5000;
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

// The message a running library command keeps on the line, or null.
let libBusyText = null;
// The key of the last missing answer: an equal answer redraws nothing.
let missKey = null;
let libRemoveArmedUntil = 0;
let libRemoveTimer = null;

// ---------------------------------------------------------------- pure helpers

function isLink(path) {
  return /^https?:\/\//i.test(String(path || ''));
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

function wireLibrary() {
  wireSongTable();
  wireDeckDrops();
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
