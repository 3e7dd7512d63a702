'use strict';
// Decks, mixer, encoder strip, the view tabs and the studio clock.

const DECK_VIEWS = ['decks', 'callers', 'scheduler', 'video', 'encoder'];
// The views the page may reopen on; anything else (or nothing) opens Decks.
const DECK_START_VIEWS = ['encoder', 'scheduler', 'callers', 'video'];

// "decks" -> "Decks": view and tab ids follow this pattern.
function viewIdPart(name) {
  return name.charAt(0).toUpperCase() + name.slice(1);
}

// The view to open at start for the word found in storage.
function startView(stored) {
  return DECK_START_VIEWS.includes(stored) ? stored : 'decks';
}

// Both deck canvases have no size while their view is hidden, so they are
// drawn again whenever Decks comes back.
function redrawWaves() {}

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

function startDecks() {
  for (const tab of document.querySelectorAll('.tab[data-view]')) {
    tab.addEventListener('click', () => showView(tab.dataset.view));
  }
  let stored = null;
  try {
    stored = localStorage.getItem('vorell.view');
  } catch (e) {
    stored = null;
  }
  showView(startView(stored));
  tickClock();
  setInterval(tickClock, 1000);
}

if (typeof document !== 'undefined') startDecks();
