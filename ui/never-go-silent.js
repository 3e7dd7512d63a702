'use strict';
// The "Never go silent" card of the Encoder view: the dead-air alarm, its
// box and beep, its strip under the top bar on the other views, and the
// AutoDJ fill. Reads the main script's `status`, the decks script's `mix`
// and the AutoDJ script's `queue` and `applyQueue`. Its own only command
// is the AutoDJ fill's `autodj_set`.

const SILENCE_PEAK = 0.003;
const ALARM_AFTER_S = 10;
const FILL_AFTER_S = 30;
const SILENT_SHOWN_FROM_S = 3;
const BEEP_EVERY_MS = 10000;

const DEAD_AIR_TEXT = (s) => '⚠ Dead air — your stream has been silent for ' + s + ' s. Play a deck or check your mixer.';
const FILL_TOOK_OVER = '🤖 Dead air — AutoDJ took over with your playlist.';
const FILL_EMPTY = '⚠ Dead air — AutoDJ could not take over: your playlist is empty.';

let ngsSilence = { silent: 0, filled: false, fillMessage: '' };
let ngsLastBeep = -Infinity;
let ngs = ngsOptions(readStored('vorell.ngs'));

// ---------------------------------------------------------------- pure helpers

// The stored options over the defaults; unreadable JSON is ignored.
function ngsOptions(text) {
  const out = { alarm: true, fill: false };
  try {
    const stored = JSON.parse(text);
    if (stored && typeof stored === 'object' && !Array.isArray(stored)) Object.assign(out, stored);
  } catch (e) {
    // The defaults stand.
  }
  return out;
}

// The loudest master channel; 1 until the first mixer status.
function masterPeak(m) {
  if (!m) return 1;
  return Math.max(Number(m.master_l) || 0, Number(m.master_r) || 0);
}

// One second of the silence watch. `queued`: the AutoDJ list has songs;
// `autodjOn`: AutoDJ is already playing it. Answers the new state, the
// message to show, whether the alarm is up, and whether to switch AutoDJ on.
function silenceStep(prev, broadcasting, peak, opts, queued, autodjOn) {
  const silent = broadcasting && peak < SILENCE_PEAK ? prev.silent + 1 : 0;
  let filled = silent === 0 ? false : prev.filled;
  let fillMessage = silent === 0 ? '' : prev.fillMessage;
  let startAutoDj = false;
  if (opts.fill && silent >= FILL_AFTER_S && !filled) {
    filled = true;
    if (queued) {
      startAutoDj = !autodjOn;
      fillMessage = FILL_TOOK_OVER;
    } else {
      fillMessage = FILL_EMPTY;
    }
  }
  const alarm = !!opts.alarm && silent >= ALARM_AFTER_S;
  let message = alarm ? DEAD_AIR_TEXT(silent) : '';
  if (filled && fillMessage) message = fillMessage;
  return { state: { silent, filled, fillMessage }, message, alarm, startAutoDj };
}

// The never-go-silent state line.
function ngsStateView(broadcasting, silent) {
  let text = '';
  if (broadcasting) text = silent >= SILENT_SHOWN_FROM_S ? 'silent ' + silent + ' s' : 'Watching';
  let cls = 'small muted';
  if (silent >= ALARM_AFTER_S) cls = 'small hl-warn';
  else if (broadcasting) cls = 'small hl-good';
  return { text, cls };
}

// ---------------------------------------------------------------- never go silent

function queueHasSongs() {
  return typeof queue !== 'undefined' && !!queue && Array.isArray(queue.songs) && queue.songs.length > 0;
}

function autoDjEnabled() {
  return typeof queue !== 'undefined' && !!queue && !!queue.enabled;
}

function startAutoDjFill() {
  invoke('autodj_set', { key: 'enabled', value: true }).then((snapshot) => {
    if (typeof applyQueue === 'function') applyQueue(snapshot);
  }, () => {});
}

function beep() {
  try {
    const ctx = new AudioContext();
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.frequency.value = 880;
    gain.gain.value = 0.15;
    osc.connect(gain).connect(ctx.destination);
    osc.onended = () => { ctx.close().catch(() => {}); };
    osc.start();
    osc.stop(ctx.currentTime + 0.25);
  } catch (e) {
    // No sound: the box still shows.
  }
}

function silenceTick() {
  const broadcasting = !!(status && status.running && status.broadcasting);
  const step = silenceStep(ngsSilence, broadcasting, masterPeak(typeof mix === 'undefined' ? null : mix), ngs,
    queueHasSongs(), autoDjEnabled());
  ngsSilence = step.state;
  if (step.startAutoDj) startAutoDjFill();

  const box = $('ngsAlarm');
  if (box) {
    box.hidden = !step.message;
    box.textContent = step.message;
  }
  // The strip's room and its hiding on the Encoder view are the style
  // sheet's: only its words change here.
  putText('deadAir', step.message);
  if (step.alarm && performance.now() - ngsLastBeep >= BEEP_EVERY_MS) {
    ngsLastBeep = performance.now();
    beep();
  }
  const line = ngsStateView(broadcasting, ngsSilence.silent);
  const el2 = putText('ngsState', line.text);
  if (el2) el2.className = line.cls;

  const push = $('ngsTitles');
  const auto = $('autoTitle');
  if (push && auto && document.activeElement !== push) push.checked = auto.checked;
}

function saveNgs() {
  writeStored('vorell.ngs', JSON.stringify(ngs));
}

function bindNgs() {
  const alarm = $('ngsAlarmOn');
  if (alarm) {
    alarm.checked = !!ngs.alarm;
    alarm.addEventListener('change', () => { ngs.alarm = alarm.checked; saveNgs(); });
  }
  const fill = $('ngsFill');
  if (fill) {
    fill.checked = !!ngs.fill;
    fill.addEventListener('change', () => { ngs.fill = fill.checked; saveNgs(); });
  }
  onEl('ngsTitles', 'change', (e) => {
    const auto = $('autoTitle');
    if (!auto) return;
    auto.checked = e.target.checked;
    auto.dispatchEvent(new Event('change'));
  });
  keepUnderBar($('deadAir'));
}

// The dead-air strip sticks right under the sticky top bar, whose height
// changes as its row wraps.
function keepUnderBar(strip) {
  const bar = document.querySelector('.topbar');
  if (!strip || !bar || typeof ResizeObserver === 'undefined') return;
  new ResizeObserver(() => { strip.style.top = bar.offsetHeight + 'px'; }).observe(bar);
}

function encoderViewShown() {
  const view = $('viewEncoder');
  return !!view && !view.hidden;
}

// ---------------------------------------------------------------- start

function startNeverGoSilent() {
  bindNgs();
  setInterval(() => {
    try { silenceTick(); } catch (e) { /* the next second tries again */ }
  }, 1000);
}

if (typeof document !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startNeverGoSilent);
  else startNeverGoSilent();
}
