'use strict';
// Station card, archive folder buttons and card folding of the Encoder view.
//
// Uses the main script's `invoke`, `$`, `el`, `putText`, `readStored`,
// `writeStored`, `storedStation`, `failureText`, `settings`, `status`,
// `showAlert`, `scheduleSave`, `refreshArchives`, `paintArcFolder` and
// `paintStreamCard`. The station record kept in "vorell.stream" never holds
// the password; "vorell.fold" lists the keys of the folded cards.

const ST_PAINT_MS = 1000;
const ST_FIRST_PAINT_MS = 600;
const ST_COPIED_MS = 1500;

// The station code is looked up again once per page load.
let stRefreshAsked = false;
let stCopyTimer = null;
let foldedCards = [];
// Every Encoder card whose head holds a heading: { card, key, title, button }.
const foldable = [];

// ---------------------------------------------------------------- pure helpers

// The folded keys stored as JSON; anything unreadable folds nothing.
function foldedKeys(text) {
  try {
    const list = JSON.parse(text);
    return Array.isArray(list) ? list.filter((k) => typeof k === 'string') : [];
  } catch (e) {
    return [];
  }
}

// The list with `key` taken out when it is in, else added at the end.
function toggleFold(list, key) {
  return list.includes(key) ? list.filter((k) => k !== key) : [...list, key];
}

// The stored station when it is the one the connection settings point at.
function stationOnServer(station, server) {
  if (!station || !server) return null;
  if (server.host !== station.host || Number(server.port) !== Number(station.port)) return null;
  return station;
}

function stationLive(s) {
  return !!(s && s.running && s.broadcasting && s.stream && s.stream.state === 'vade');
}

// What the card's on-air mark says.
function stationAir(s) {
  if (stationLive(s)) return { text: '● ON AIR', live: true };
  if (s && s.running && s.broadcasting) return { text: 'Connecting…', live: false };
  return { text: 'Off air', live: false };
}

// A looked-up station as it may be kept in local storage.
function stationToKeep(station) {
  const { password, ...kept } = station;
  return kept;
}

// ---------------------------------------------------------------- station card

function refreshStation(code) {
  invoke('stream_lookup', { code }).then((answer) => {
    if (!answer || typeof answer !== 'object' || Array.isArray(answer) || answer.code == null) return;
    writeStored('vorell.stream', JSON.stringify(stationToKeep(answer)));
    if (typeof paintStreamCard === 'function') paintStreamCard();
  }, () => {});
}

function paintStationCard() {
  const card = $('stCard');
  if (!card) return;
  const station = stationOnServer(storedStation(), settings && settings.server);
  if (!station) {
    card.hidden = true;
    return;
  }
  card.hidden = false;
  if (!stRefreshAsked && station.code) {
    stRefreshAsked = true;
    refreshStation(station.code);
  }
  putText('stName', '✓ ' + (station.name ?? ''));
  const air = stationAir(status);
  const mark = putText('stAir', air.text);
  if (mark) mark.className = air.live ? 'st-air vade' : 'st-air';
  putText('stLink', station.listen == null ? '' : String(station.listen));
}

function copiedFeedback(button) {
  button.textContent = 'Copied ✓';
  clearTimeout(stCopyTimer);
  stCopyTimer = setTimeout(() => { button.textContent = 'Copy'; }, ST_COPIED_MS);
}

// The clipboard interface first; where it refuses, the link's own text is
// selected and copied the old way.
async function copyListenLink(button) {
  const link = $('stLink');
  const text = link ? link.textContent : '';
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    if (link) {
      const range = document.createRange();
      range.selectNodeContents(link);
      const sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
    }
    try {
      document.execCommand('copy');
    } catch (e2) {
      // Nothing more to try.
    }
  }
  copiedFeedback(button);
}

function bindStationCard() {
  onEl('stCopy', 'click', (e) => copyListenLink(e.currentTarget));
  onEl('stOpen', 'click', () => {
    const link = $('stLink');
    invoke('open_watch', { url: link ? link.textContent : '' }).catch((e) => showAlert(failureText(e)));
  });
  onEl('stAcct', 'click', () => {
    invoke('open_site', { page: 'account.php' }).catch(() => {});
  });
}

// ---------------------------------------------------------------- archive folder

async function browseArchiveFolder() {
  let folder;
  try {
    folder = await invoke('pick_archive_folder');
  } catch (e) {
    showAlert(failureText(e), true);
    return;
  }
  if (folder == null) return;
  settings.archive.folder = folder;
  const field = $('arcFolder');
  if (field) field.value = folder;
  scheduleSave();
  refreshArchives();
  showAlert('');
}

function openArchiveFolder() {
  const folder = settings ? settings.archive.folder : '';
  invoke('open_archive_folder', { folder }).catch((e) => showAlert(failureText(e), true));
}

function bindArchiveButtons() {
  onEl('arcBrowse', 'click', browseArchiveFolder);
  onEl('arcOpen', 'click', openArchiveFolder);
  onEl('arcOpen2', 'click', openArchiveFolder);
}

// ---------------------------------------------------------------- folding

function paintFold(f) {
  const folded = foldedCards.includes(f.key);
  f.card.classList.toggle('folded', folded);
  f.button.textContent = folded ? '▾' : '▴';
  f.button.setAttribute('aria-expanded', folded ? 'false' : 'true');
  f.button.setAttribute('aria-label', (folded ? 'Open ' : 'Fold ') + f.title);
}

function bindFolding() {
  const view = $('viewEncoder');
  if (!view) return;
  foldedCards = foldedKeys(readStored('vorell.fold'));
  for (const card of view.querySelectorAll('section.card')) {
    const head = Array.from(card.children).find((c) => c.classList.contains('card-head'));
    const heading = head && head.querySelector('h2, h3');
    if (!heading) continue;
    const title = heading.textContent.trim();
    const f = { card, key: card.id || title, title };
    f.button = el('button', { type: 'button', class: 'fold-btn', 'aria-label': 'Fold this card' });
    f.button.addEventListener('click', (e) => {
      e.stopPropagation();
      foldedCards = toggleFold(foldedCards, f.key);
      writeStored('vorell.fold', JSON.stringify(foldedCards));
      // Cards sharing a key fold and open together.
      for (const other of foldable) if (other.key === f.key) paintFold(other);
    });
    head.append(f.button);
    foldable.push(f);
    paintFold(f);
  }
}

// ---------------------------------------------------------------- start

function encoderShown() {
  const view = $('viewEncoder');
  return !!view && !view.hidden;
}

function startEncoderMore() {
  bindStationCard();
  bindArchiveButtons();
  bindFolding();
  setInterval(() => {
    if (!encoderShown()) return;
    try {
      paintStationCard();
    } catch (e) {
      // The next second paints again.
    }
  }, ST_PAINT_MS);
  setTimeout(() => {
    try {
      paintStationCard();
    } catch (e) {
      // The loop above paints it later.
    }
    try {
      paintArcFolder();
    } catch (e) {
      // Painted again with the archive list.
    }
  }, ST_FIRST_PAINT_MS);
}

if (typeof document !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startEncoderMore);
  else startEncoderMore();
}
