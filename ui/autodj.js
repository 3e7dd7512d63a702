'use strict';
// The AutoDJ column of the "Library & Playlist" card, and the start of the
// whole card (the library script, loaded before this one, draws the other
// column): the page's copy of the queue, sent whole with queue_set after
// every edit, relay links, the AutoDJ switches and the saved playlists. The
// copy follows the program through the mixer status the decks script polls:
// a new rev means the list was replaced elsewhere, and is fetched once.
//
// Page-wide for other scripts: queue, renderQueue, applyQueue,
// renderQueueState, autodjSet.

const RELAY_ALBUM = '📡 Relay';
const LINK_TAG = '#vorell=';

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
let switchArmedAt = 0;
// The footer's note (an error, "Saved …"), shown until the list changes.
let qNote = '';
// The list position whose relay link the link box edits, or null.
let linkEdit = null;

// ---------------------------------------------------------------- pure helpers

// The host part of a link: before "#", without the scheme, up to "/" or "?".
function linkHost(path) {
  let s = String(path || '');
  const hash = s.indexOf('#');
  if (hash >= 0) s = s.slice(0, hash);
  s = s.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '');
  const end = s.search(/[/?]/);
  return end >= 0 ? s.slice(0, end) : s;
}

// A relay link: the URL before "#", the minutes and the encoded name.
function makeLink(url, name, minutes) {
  let u = String(url || '').trim();
  const hash = u.indexOf('#');
  if (hash >= 0) u = u.slice(0, hash);
  const m = Math.min(1440, Math.max(1, Math.trunc(Number(minutes)) || 0));
  return u + LINK_TAG + m + ';' + encodeURIComponent(String(name || '').trim());
}

// What a link entry holds: the URL before "#", the minutes (1..1440; 60
// when the tag or its ";" is missing or the number is unreadable) and the
// decoded name (the host when it is missing, blank or undecodable).
function readLink(path) {
  const s = String(path || '');
  const hash = s.indexOf('#');
  const url = hash >= 0 ? s.slice(0, hash) : s;
  const out = { url, minutes: 60, name: linkHost(url) };
  const tag = hash >= 0 ? s.slice(hash) : '';
  if (!tag.startsWith(LINK_TAG)) return out;
  const rest = tag.slice(LINK_TAG.length);
  const semi = rest.indexOf(';');
  if (semi < 0) return out;
  const minutes = rest.slice(0, semi);
  if (/^\+?[0-9]+$/.test(minutes)) out.minutes = Math.min(1440, Math.max(1, Number(minutes)));
  try {
    const name = decodeURIComponent(rest.slice(semi + 1));
    if (name.trim()) out.name = name;
  } catch (e) {
    // A broken escape: the host stays.
  }
  return out;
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
  wireLibrary();
  wireQueueList();
  wirePlMenu();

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
