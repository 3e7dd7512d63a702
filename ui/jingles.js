'use strict';
// The jingle pad: sounds the DJ fires over the music with one click.
//
// The pad {items: [{path, name}], dip} belongs to the page; the program
// keeps it in jingles.json and reads only `dip` from it. What plays is read
// from the decks script's last mixer status (`mix`), never polled here.

const JIN_EMPTY_TEXT = 'Add your jingles, drops and sound effects — then one click plays them over the music.';
const JIN_REMOVE_TIP = 'Remove from the pad (the file stays on your PC)';
const JIN_TICK_MS = 120;
const JIN_MESSAGE_MS = 4000;

let jinPadState = { items: [], dip: true };
let jinMessageTimer = null;

// The pad as the page keeps it, from what jingles_get answered; null when
// the answer has no items array (the pad then stays as it is).
function jinPadFrom(answer) {
  if (!answer || typeof answer !== 'object' || !Array.isArray(answer.items)) return null;
  return { items: answer.items, dip: answer.dip !== false };
}

// "/music/ids/Station ID.v2.mp3" -> "Station ID.v2".
function jinNameOf(path) {
  const p = String(path || '');
  const file = p.slice(p.lastIndexOf('/') + 1);
  const dot = file.lastIndexOf('.');
  return dot > 0 ? file.slice(0, dot) : file;
}

// Appends the picked songs whose path is not on the pad yet, in order;
// answers how many were picked (a save follows when any were).
function jinAppendPicked(items, picked) {
  const list = Array.isArray(picked) ? picked : [];
  for (const song of list) {
    const path = song && typeof song.path === 'string' ? song.path : '';
    if (!path || items.some((it) => it && it.path === path)) continue;
    items.push({ path, name: jinNameOf(path) });
  }
  return list.length;
}

// The jingle deck's entry while it plays, else null.
function jinPlaying(m) {
  const j = m && m.jingle;
  return j && j.playing ? j : null;
}

// Width of the playing tile's bar, in percent.
function jinProgress(j) {
  if (!j || !(j.duration > 0) || typeof j.position !== 'number') return 0;
  return Math.max(0, Math.min(100, (j.position / j.duration) * 100));
}

function jinMix() {
  return typeof mix === 'undefined' ? null : mix;
}

function jinSave() {
  invoke('jingles_save', { data: jinPadState }).catch(() => {});
}

function jinShowMessage(text) {
  const pad = $('jinPad');
  if (!pad) return;
  const old = pad.querySelector('.jin-msg');
  if (old) old.remove();
  clearTimeout(jinMessageTimer);
  pad.prepend(el('div', { class: 'jin-msg bar-note' }, text));
  jinMessageTimer = setTimeout(() => {
    const box = pad.querySelector('.jin-msg');
    if (box) box.remove();
  }, JIN_MESSAGE_MS);
}

async function jinPlay(path) {
  const now = jinPlaying(jinMix());
  try {
    if (now && now.track && now.track.path === path) await invoke('jingle_stop');
    else await invoke('jingle_play', { path });
  } catch (e) {
    putHidden('jinStop', true);
    jinShowMessage(failureText(e));
  }
}

function jinRemove(index) {
  jinPadState.items.splice(index, 1);
  jinSave();
  jinDraw();
}

function jinDraw() {
  const pad = $('jinPad');
  if (!pad) return;
  pad.replaceChildren();
  if (jinPadState.items.length === 0) {
    pad.append(el('div', { class: 'jin-empty hint' }, JIN_EMPTY_TEXT));
    return;
  }
  jinPadState.items.forEach((item, index) => {
    const path = String((item && item.path) || '');
    const name = String((item && item.name) || '');
    // The whole tile plays: a click anywhere on it (the ▶ included, its
    // click reaches the tile), or Enter or Space while it has the focus.
    const tile = el('div', { class: 'jin-tile', title: path, tabindex: '0' },
      el('button', { type: 'button', class: 'jin-play', tabindex: '-1', 'aria-label': 'Play ' + name }, '▶'),
      el('span', { class: 'jin-name' }, name),
      el('button', {
        type: 'button',
        class: 'dlg-x jin-x',
        title: JIN_REMOVE_TIP,
        onclick: (e) => {
          e.stopPropagation();
          jinRemove(index);
        },
      }, '×'),
      el('div', { class: 'jin-prog' }));
    tile.dataset.path = path;
    tile.addEventListener('click', () => jinPlay(path));
    tile.addEventListener('keydown', (e) => {
      if (e.target !== tile || (e.key !== 'Enter' && e.key !== ' ') || e.repeat) return;
      e.preventDefault();
      jinPlay(path);
    });
    pad.append(tile);
  });
  jinTick();
}

async function jinAdd() {
  try {
    const picked = await invoke('pick_songs', { folder: false });
    if (jinAppendPicked(jinPadState.items, picked) > 0) {
      jinSave();
      jinDraw();
    }
  } catch (e) {
    jinShowMessage(failureText(e));
  }
}

// Follows what plays: the stop button, the playing tile and its bar.
function jinTick() {
  const now = jinPlaying(jinMix());
  putHidden('jinStop', !now);
  const pad = $('jinPad');
  if (!pad) return;
  for (const tile of pad.querySelectorAll('.jin-tile')) {
    const on = !!now && !!now.track && now.track.path === tile.dataset.path;
    tile.classList.toggle('on', on);
    const button = tile.querySelector('.jin-play');
    if (button) button.textContent = on ? '■' : '▶';
    const bar = tile.querySelector('.jin-prog');
    if (bar) bar.style.width = (on ? jinProgress(now) : 0) + '%';
  }
}

async function startJingles() {
  onEl('jinAdd', 'click', jinAdd);
  onEl('jinStop', 'click', () => invoke('jingle_stop').catch(() => {}));
  onEl('jinDip', 'change', (e) => {
    jinPadState.dip = e.target.checked;
    jinSave();
  });
  try {
    const pad = jinPadFrom(await invoke('jingles_get'));
    if (pad) jinPadState = pad;
  } catch (e) {
    // An unreadable pad starts empty, as a missing one does.
  }
  const dip = $('jinDip');
  if (dip) dip.checked = jinPadState.dip;
  jinDraw();
  setInterval(jinTick, JIN_TICK_MS);
}

if (typeof document !== 'undefined') startJingles();
