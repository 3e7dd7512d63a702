'use strict';
// The station card of the Encoder view: the station a code looked up, while
// the connection settings point at its server, with its listen link.
//
// Uses the main script's `invoke`, `$`, `putText`, `writeStored`,
// `storedStation`, `failureText`, `settings`, `status`, `showAlert` and
// `paintStreamCard`. The station record kept in "vorell.stream" never
// holds the password.

const ST_PAINT_MS = 1000;
const ST_FIRST_PAINT_MS = 600;
const ST_COPIED_MS = 1500;

// The station code is looked up again once per page load.
let stRefreshAsked = false;
let stCopyTimer = null;

// ---------------------------------------------------------------- pure helpers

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

// ---------------------------------------------------------------- start

function encoderShown() {
  const view = $('viewEncoder');
  return !!view && !view.hidden;
}

function startStationCard() {
  bindStationCard();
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
  }, ST_FIRST_PAINT_MS);
}

if (typeof document !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startStationCard);
  else startStationCard();
}
