'use strict';
// Fix info: marks the library's badly named songs, the pick dialog for one
// song, and "Fix all missing", which runs song after song in the background,
// applies the sure matches itself and keeps the rest for the DJ to review.
// It talks to the program through fixinfo_lookup, fixinfo_apply and
// fixinfo_undo only.
//
// Page-wide for other scripts: needsFix, openFix, fixShow, fixRowBits,
// renderFixAllBtn, fixRowMenu. Uses the library script's library, libSong,
// shownSongs, renderLibrary and isLink, the AutoDJ script's queue and
// renderQueue, the deck script's fmtTime and the menu script's showMenu,
// all at call time (those scripts load after this one).

const GENERIC = /^(track|audio|unknown|untitled|piste|pista|titre|song|new recording|recording|sound)?[\s_.-]*\d*$/i;
const JUNKY = /\b\d{2,3}\s?kbps\b|\bfinal\b|\(\d+\)|\[\d+\]|official\s+(music\s+)?(video|audio)|\bcopy\b|_/i;
const LIVEY = /(^|[^a-z0-9])(live|concert|bootleg|rehearsal|unreleased)([^a-z0-9]|$)/i;
const LEADING_NUMBER = /^\d{1,3}[\s.\-_]/;
// The hosts the lookups' covers come from; anything else is never loaded.
const FIX_COVER_OK = coverAddressTest([COVER_HOSTS.apple, COVER_HOSTS.deezer]);
const FIX_WRITE_KEY = 'vorell.fixWriteTags';
const LIVE_MARK = ' (Live)';
// About 20 uncached searches a minute, so the services never turn us away.
const FIX_PACE_MS = 3000;
const FIX_SEARCHING = 'Searching iTunes, ZMI and Deezer…';

let fixWrite = readStored(FIX_WRITE_KEY) === '1';
let fixRun = null;
let fixReview = [];
let fixCur = null;
// The counts of the last finished run, shown until the bar is hidden.
let fixResult = null;
let fixAsks = 0;

// ---------------------------------------------------------------- pure helpers

function needsFix(song) {
  if (!song || song.fixed || isLink(song.path)) return false;
  const title = String(song.title || '').trim();
  return String(song.artist || '').trim() === ''
    || GENERIC.test(title) || JUNKY.test(title) || LEADING_NUMBER.test(title);
}

function fixCoverOk(cover) {
  return typeof cover === 'string' && FIX_COVER_OK.test(cover);
}

function fixFileName(path) {
  const p = String(path || '');
  return p.slice(Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\')) + 1);
}

// The fix sent for a candidate the DJ (or a sure match) picked.
function fixFromCandidate(c) {
  const text = (x) => (x == null ? '' : String(x));
  return {
    title: text(c.title), artist: text(c.artist), album: text(c.album), year: text(c.year),
    cover: text(c.cover), live: false, source: c.source ? String(c.source) : 'you',
  };
}

// The fix for what the DJ typed; null when the title is empty.
function fixFromTyped(artist, title, live) {
  let t = String(title || '').trim();
  if (t === '') return null;
  if (live && !LIVEY.test(t)) t += LIVE_MARK;
  return { title: t, artist: String(artist || '').trim(), album: '', year: '', cover: '', live: !!live, source: 'you' };
}

// The card's middle line: album, year and length, then the time mark.
function fixCardMeta(c) {
  const d = Number(c.duration);
  const parts = [c.album, c.year, c.duration != null && Number.isFinite(d) && d > 0 ? fmtTime(d) : '']
    .map((x) => (x == null ? '' : String(x).trim())).filter((x) => x !== '');
  return parts.join(' · ') + (c.time_ok ? ' ✓ time' : '');
}

function fixBarText(run, result, waiting) {
  if (run) {
    return '✨ Fixing: ' + run.done + ' / ' + run.total + ' · ' + run.fixed + ' fixed · '
      + waiting + ' need you — you can keep mixing';
  }
  let text = '✨ ';
  if (result) {
    text = '✨ Done: ' + result.fixed + ' fixed';
    if (result.live) text += ' · ' + result.live + ' live left for you';
    text += ' · ';
  }
  return text + waiting + ' need you to pick';
}

// ---------------------------------------------------------------- the library's calls

function fixShow(song) {
  if (!song || typeof song !== 'object' || typeof song.path !== 'string') return;
  const at = library.songs.findIndex((s) => s.path === song.path);
  if (at >= 0) library.songs[at] = song;
  let queued = false;
  for (const q of queue.songs) {
    if (q.path !== song.path) continue;
    q.title = song.title;
    q.artist = song.artist;
    q.album = song.album;
    queued = true;
  }
  renderLibrary();
  if (queued) renderQueue();
}

function fixRowBits(song) {
  if (song && song.live) {
    return el('span', { class: 'fix-tag', title: 'Kept as live — not matched online' }, '🎤 Live / Unreleased');
  }
  if (!needsFix(song)) return null;
  return el('button', {
    type: 'button', class: 'fix-btn', title: 'Find the right title, artist, album and cover',
    onclick: (e) => {
      e.stopPropagation();
      openFix(song.path);
    },
    ondblclick: (e) => e.stopPropagation(),
  }, '✨ Fix info');
}

function renderFixAllBtn(songs) {
  const btn = $('btnFixAll');
  if (!btn) return;
  const n = (songs || []).filter(needsFix).length;
  btn.textContent = '✨ Fix all missing (' + n + ')';
  btn.hidden = n === 0 || fixRun !== null;
}

function fixUndoFromMenu(path) {
  return invoke('fixinfo_undo', { path }).then(fixShow, (err) => showAlert(failureText(err)));
}

function fixRowMenu(e, song) {
  if (!song) return;
  const items = [{ label: '✨  Fix info…', run: () => openFix(song.path) }];
  if (song.fixed) items.push({ label: '↩  Put back the file\'s info', run: () => fixUndoFromMenu(song.path) });
  showMenu(e.clientX, e.clientY, items);
}

// ---------------------------------------------------------------- the tag switch

function setFixWrite(on) {
  fixWrite = !!on;
  writeStored(FIX_WRITE_KEY, fixWrite ? '1' : '0');
  showFixWrite();
}

function showFixWrite() {
  for (const id of ['fixWriteSet', 'fixWriteDlg']) {
    const box = $(id);
    if (box) box.checked = fixWrite;
  }
}

// ---------------------------------------------------------------- the dialog

function fixSay(text) {
  putText('fixMsg', text);
}

function fixDialog() {
  let dlg = $('fixDlg');
  if (dlg) return dlg;
  const input = (id, label) => el('label', { class: 'fix-field' }, el('span', {}, label),
    el('input', { type: 'text', id, maxLength: 200, spellcheck: false, autocomplete: 'off' }));
  const button = (id, label, cls, run, tip) => {
    const b = el('button', { type: 'button', id, class: cls, onclick: run }, label);
    if (tip) b.title = tip;
    return b;
  };
  dlg = el('dialog', { id: 'fixDlg', class: 'plan-dlg fix-dlg', 'aria-labelledby': 'fixHead' },
    el('div', { class: 'fix-head' },
      el('h3', { id: 'fixHead' }, '✨ Fix info'),
      el('span', { id: 'fixCount', class: 'chip' }),
      el('span', { class: 'spacer' }),
      el('button', { type: 'button', class: 'dlg-x', 'aria-label': 'Close', onclick: () => fixClose() }, '×')),
    el('div', { id: 'fixFile', class: 'fix-file muted' }),
    el('div', { class: 'fix-inputs' },
      input('fixArtist', 'Artist'),
      input('fixTitleIn', 'Title'),
      button('fixSearch', 'Search', 'btn btn-small', () => fixLookup(true, true))),
    el('div', { id: 'fixMsg', class: 'msg', role: 'status' }),
    el('div', { id: 'fixList', class: 'fix-list', role: 'listbox', 'aria-label': 'Matches' }),
    el('label', { class: 'check' },
      el('input', { type: 'checkbox', id: 'fixWriteDlg', onchange: (e) => setFixWrite(e.target.checked) }),
      ' Also save into the file (MP3 tags)'),
    el('div', { class: 'fix-actions' },
      button('fixUse', 'Use this', 'btn btn-small btn-primary', () => fixUseChosen()),
      button('fixVade', '🎤 Keep as live', 'btn btn-small', () => fixApplyTyped(true)),
      button('fixTyped', 'Save as typed', 'btn btn-small', () => fixApplyTyped(false),
        'Save the artist and title exactly as you typed them'),
      button('fixUndo', '↩ Put back the file\'s info', 'btn btn-small', () => fixUndoInDialog()),
      el('span', { class: 'spacer' }),
      button('fixSkip', 'Skip', 'btn btn-small', () => fixSkip())));
  for (const id of ['fixArtist', 'fixTitleIn']) {
    dlg.querySelector('#' + id).addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      fixLookup(true, true);
    });
  }
  dlg.addEventListener('close', () => { fixCur = null; });
  document.body.append(dlg);
  return dlg;
}

function fixClose() {
  fixCur = null;
  const dlg = $('fixDlg');
  if (dlg && dlg.open) dlg.close();
}

function openFix(path, reviewing = false) {
  const dlg = fixDialog();
  fixCur = { path, look: null, pick: 0, reviewing: !!reviewing, ask: 0, busy: false };
  const at = fixReview.indexOf(path);
  putText('fixCount', reviewing && at >= 0 ? (at + 1) + ' of ' + fixReview.length : '');
  putHidden('fixCount', !(reviewing && at >= 0));
  putText('fixFile', 'File: ' + fixFileName(path));
  putHidden('fixSkip', !reviewing);
  const song = libSong(path);
  putHidden('fixUndo', !(song && song.fixed));
  showFixWrite();
  $('fixArtist').value = '';
  $('fixTitleIn').value = '';
  $('fixList').replaceChildren();
  if (!dlg.open) dlg.showModal();
  fixLookup(false, false);
}

async function fixLookup(typed, force) {
  const cur = fixCur;
  if (!cur) return;
  fixSay(FIX_SEARCHING);
  $('fixList').replaceChildren();
  $('fixUse').disabled = true;
  const args = typed
    ? { path: cur.path, artist: $('fixArtist').value.trim(), title: $('fixTitleIn').value.trim(), force: true }
    : { path: cur.path, force: !!force };
  const ask = ++fixAsks;
  cur.ask = ask;
  const current = () => fixCur === cur && cur.ask === ask;
  let look;
  try {
    look = await invoke('fixinfo_lookup', args);
  } catch (e) {
    if (current()) fixSay(failureText(e));
    return;
  }
  if (!current() || !look || typeof look !== 'object') return;
  cur.look = look;
  cur.pick = 0;
  if (!typed) {
    $('fixArtist').value = String(look.artist || '');
    $('fixTitleIn').value = String(look.title || '');
  }
  fixShowList(typed || force);
}

function fixCandidates(look) {
  return look && Array.isArray(look.candidates) ? look.candidates : [];
}

function fixShowList(searched) {
  const look = fixCur.look;
  const list = $('fixList');
  if (look.live && !searched) {
    fixSay('');
    list.replaceChildren(el('div', { class: 'fix-live' },
      el('b', {}, '🎤 This looks like a live or unreleased recording.'),
      el('p', {}, 'VORELL Vade won\'t guess — online versions are different recordings. '
        + 'Check the name above, then keep it as live.'),
      el('button', { type: 'button', class: 'btn btn-small', onclick: () => fixLookup(false, true) }, 'Search anyway')));
    $('fixUse').disabled = true;
    return;
  }
  const cands = fixCandidates(look);
  if (cands.length === 0) fixSay(String(look.note || '') || 'Nothing found.');
  else fixSay((look.auto ? 'Sure match — press Use this.' : 'Pick the right one:') + (look.cached ? ' (saved search)' : ''));
  list.replaceChildren(...cands.map((c, i) => fixCard(c, i)));
  $('fixUse').disabled = cands.length === 0;
}

function fixPlaceholder() {
  return el('span', { class: 'fix-cover fix-nocover', 'aria-hidden': 'true' }, '💿');
}

function fixCard(c, i) {
  let cover = fixPlaceholder();
  if (fixCoverOk(c.cover)) {
    cover = el('img', { class: 'fix-cover', alt: '', referrerPolicy: 'no-referrer' });
    cover.addEventListener('error', () => cover.replaceWith(fixPlaceholder()), { once: true });
    cover.src = c.cover;
  }
  const score = Math.round(Number(c.score) || 0);
  return el('div', {
    class: 'fix-card' + (i === fixCur.pick ? ' on' : ''), role: 'option', tabIndex: 0,
    'aria-selected': String(i === fixCur.pick),
    onclick: () => fixPick(i),
    ondblclick: () => {
      fixPick(i);
      fixUseChosen();
    },
    onkeydown: (e) => {
      if (e.key === 'Enter') fixUseChosen();
      else if (e.key === ' ') {
        e.preventDefault();
        fixPick(i);
      }
    },
  }, cover, el('div', { class: 'fix-text' },
    el('div', { class: 'fix-name' }, String(c.title || '') + ' — ' + String(c.artist || '')),
    el('div', { class: 'fix-meta muted' }, fixCardMeta(c)),
    el('div', { class: 'fix-src' + (score >= 90 ? ' sure' : '') }, String(c.source || '') + ' · ' + score + '% sure')));
}

function fixPick(i) {
  if (!fixCur) return;
  fixCur.pick = i;
  const cards = $('fixList').querySelectorAll('.fix-card');
  cards.forEach((card, k) => {
    card.classList.toggle('on', k === i);
    card.setAttribute('aria-selected', String(k === i));
  });
}

function fixUseChosen() {
  if (!fixCur) return;
  const c = fixCandidates(fixCur.look)[fixCur.pick];
  if (c) fixApplyInDialog(fixFromCandidate(c));
}

function fixApplyTyped(live) {
  if (!fixCur) return;
  const fix = fixFromTyped($('fixArtist').value, $('fixTitleIn').value, live);
  if (!fix) {
    fixSay('Type a title first.');
    return;
  }
  fixApplyInDialog(fix);
}

async function fixApplyInDialog(fix) {
  const cur = fixCur;
  if (!cur || cur.busy) return;
  cur.busy = true;
  let answer;
  try {
    answer = await invoke('fixinfo_apply', { path: cur.path, fix, writeFile: fixWrite });
  } catch (e) {
    cur.busy = false;
    if (fixCur === cur) fixSay(failureText(e));
    return;
  }
  cur.busy = false;
  fixShow(answer && answer.song);
  if (answer && answer.note) showAlert(answer.note, true);
  if (fixCur !== cur) return;
  if (!cur.reviewing) {
    fixClose();
    return;
  }
  const at = fixReview.indexOf(cur.path);
  if (at >= 0) fixReview.splice(at, 1);
  renderFixBar();
  const next = fixReview[Math.max(at, 0)];
  if (at >= 0 && next !== undefined) openFix(next, true);
  else fixClose();
}

async function fixUndoInDialog() {
  const cur = fixCur;
  if (!cur) return;
  let song;
  try {
    song = await invoke('fixinfo_undo', { path: cur.path });
  } catch (e) {
    if (fixCur === cur) fixSay(failureText(e));
    return;
  }
  fixShow(song);
  if (fixCur === cur) fixClose();
}

function fixSkip() {
  if (!fixCur) return;
  const next = fixReview[fixReview.indexOf(fixCur.path) + 1];
  if (next !== undefined) openFix(next, true);
  else fixClose();
}

// ---------------------------------------------------------------- "Fix all missing"

function fixAddReview(path) {
  if (!fixReview.includes(path)) fixReview.push(path);
}

// Ends early when the run is stopped.
function fixPause(run, ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    run.wake = () => {
      clearTimeout(timer);
      resolve();
    };
  });
}

async function fixOne(run, path) {
  let look;
  try {
    look = await invoke('fixinfo_lookup', { path });
  } catch (e) {
    return null;
  }
  if (!look || typeof look !== 'object') return null;
  const cands = fixCandidates(look);
  if (look.auto && cands.length > 0) {
    try {
      const answer = await invoke('fixinfo_apply', { path, fix: fixFromCandidate(cands[0]), writeFile: fixWrite });
      run.fixed += 1;
      fixShow(answer && answer.song);
    } catch (e) {
      fixAddReview(path);
    }
  } else {
    if (look.live) run.live += 1;
    fixAddReview(path);
  }
  return look;
}

async function fixAll() {
  if (fixRun) return;
  const paths = shownSongs().filter(needsFix).map((s) => s.path);
  if (paths.length === 0) return;
  const run = { stop: false, done: 0, total: paths.length, fixed: 0, live: 0, wake: null };
  fixRun = run;
  fixResult = null;
  const listed = new Set(paths);
  fixReview = fixReview.filter((p) => !listed.has(p));
  renderFixBar();
  renderFixAllBtn(shownSongs());
  for (const path of paths) {
    if (run.stop) break;
    if (!needsFix(libSong(path))) {
      run.done += 1;
      renderFixBar();
      continue;
    }
    const look = await fixOne(run, path);
    run.done += 1;
    renderFixBar();
    const last = path === paths[paths.length - 1];
    if (look && !look.cached && !look.live && !last && !run.stop) await fixPause(run, FIX_PACE_MS);
  }
  fixRun = null;
  fixResult = { fixed: run.fixed, live: run.live };
  renderFixBar();
  renderFixAllBtn(shownSongs());
}

function fixStop() {
  if (!fixRun) return;
  fixRun.stop = true;
  if (fixRun.wake) fixRun.wake();
  renderFixBar();
}

function renderFixBar() {
  const bar = $('fixBar');
  if (!bar) return;
  const waiting = fixReview.length;
  if (!fixRun && !fixResult && waiting === 0) {
    bar.hidden = true;
    bar.replaceChildren();
    return;
  }
  const text = el('span', { class: 'fix-bar-text' }, fixBarText(fixRun, fixResult, waiting));
  if (fixRun) {
    const pct = Math.round((fixRun.done / Math.max(1, fixRun.total)) * 100);
    const fill = el('div', { class: 'fix-fill' });
    fill.style.width = pct + '%';
    const stop = el('button', { type: 'button', class: 'btn btn-small', onclick: fixStop }, 'Stop');
    stop.disabled = fixRun.stop;
    bar.replaceChildren(el('div', {
      class: 'fix-progress', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100',
      'aria-valuenow': String(pct), 'aria-label': 'Fixing',
    }, fill), text, stop);
  } else {
    const review = el('button', {
      type: 'button', class: 'btn btn-small',
      onclick: () => { if (fixReview.length > 0) openFix(fixReview[0], true); },
    }, 'Review');
    review.hidden = waiting === 0;
    const hide = el('button', {
      type: 'button', class: 'dlg-x', title: 'Hide', 'aria-label': 'Hide',
      onclick: () => {
        fixReview = [];
        fixResult = null;
        renderFixBar();
      },
    }, '×');
    bar.replaceChildren(text, review, hide);
  }
  bar.classList.add('fix-bar');
  bar.hidden = false;
}

function wireFixInfo() {
  onEl('btnFixAll', 'click', fixAll);
  onEl('fixWriteSet', 'change', (e) => setFixWrite(e.target.checked));
  showFixWrite();
}

if (typeof document !== 'undefined') wireFixInfo();
