'use strict';
// The "Stream health" card of the Encoder view: the upload rate of the
// last minute, one bar a second, and its tiles. Reads the main script's
// `status`.

const HEALTH_BARS = 60;
const HEALTH_DEFAULT_KBPS = 128;
const HEALTH_OK_SHARE = 0.8;
const HEALTH_SCALE = 1.3;
const HEALTH_MEAN_OF = 5;
const HEALTH_SHAKY_OF = 10;

// Upload rates in kbit/s, one per live second, the newest last.
let hlHistory = [];
let hlLastBytes = null;
let hlLastTime = 0;

// ---------------------------------------------------------------- pure helpers

function mainStreamOf(s) {
  return (s && s.stream) || {};
}

function healthLive(s) {
  return !!(s && s.running && s.broadcasting && mainStreamOf(s).state === 'vade');
}

// The bitrate the rates are judged against.
function healthWant(s) {
  return (s && Number(s.bitrate)) || HEALTH_DEFAULT_KBPS;
}

// One second of the health card: the new history and last reading.
function healthStep(prev, s, now) {
  if (!healthLive(s)) return { history: prev.history, lastBytes: null, lastTime: prev.lastTime };
  const b = Number(mainStreamOf(s).bytes_sent) || 0;
  let history = prev.history;
  if (prev.lastBytes != null && b >= prev.lastBytes && now > prev.lastTime) {
    history = [...history, ((b - prev.lastBytes) * 8) / 1000 / (now - prev.lastTime)].slice(-HEALTH_BARS);
  }
  return { history, lastBytes: b, lastTime: now };
}

// The 60 bars, the newest at the right: { height (%), cls }.
function healthBars(history, want) {
  const bars = [];
  for (let i = 0; i < HEALTH_BARS; i++) {
    const k = history[history.length - HEALTH_BARS + i];
    if (k === undefined) {
      bars.push({ height: 4, cls: 'none' });
      continue;
    }
    let cls = 'zero';
    if (k >= want * HEALTH_OK_SHARE) cls = 'ok';
    else if (k > 0) cls = 'low';
    bars.push({ height: Math.max(6, Math.min(100, (k / (want * HEALTH_SCALE)) * 100)), cls });
  }
  return bars;
}

// The tiles and the state line of the health card.
function healthView(s, history) {
  const live = healthLive(s);
  const want = healthWant(s);
  const st = mainStreamOf(s);
  const some = live && history.length > 0;
  const recent = history.slice(-HEALTH_MEAN_OF);
  const steadyShare = history.filter((k) => k >= want * HEALTH_OK_SHARE).length / (history.length || 1);
  const shaky = live && history.slice(-HEALTH_SHAKY_OF).some((k) => k < want * HEALTH_OK_SHARE);
  let state;
  if (!s || !s.running) state = { text: "Shows while you're on air", cls: 'muted' };
  else if (!live) state = { text: st.state === 'reconnecting' ? 'Reconnecting…' : 'Connecting…', cls: 'muted' };
  else if (shaky) state = { text: 'Shaky internet — listeners may hear gaps', cls: 'hl-warn' };
  else state = { text: 'Steady', cls: 'hl-good' };
  return {
    kbps: some ? Math.round(recent.reduce((a, k) => a + k, 0) / recent.length) + ' kbps' : '—',
    steady: some ? Math.round(steadyShare * 100) + '%' : '—',
    dropped: s && s.running ? Number(s.dropped_blocks) || 0 : 0,
    reconnects: Number(st.reconnects) || 0,
    state,
  };
}

// ---------------------------------------------------------------- health card

function paintHealth() {
  const want = healthWant(status);
  const bars = $('hlBars');
  if (bars) {
    healthBars(hlHistory, want).forEach((b, i) => {
      const bar = bars.children[i];
      if (!bar) return;
      bar.style.height = b.height + '%';
      bar.className = b.cls;
    });
  }
  const v = healthView(status, hlHistory);
  putText('hlKbps', v.kbps);
  putText('hlSteady', v.steady);
  putText('hlDropped', String(v.dropped));
  putText('hlReconnects', String(v.reconnects));
  const line = putText('hlState', v.state.text);
  if (line) line.className = 'small ' + v.state.cls;
}

// Rates are taken between status arrivals, not between ticks: a tick
// that finds no new status (a busy machine answers late) adds no rate,
// where it would otherwise add a false zero and a double after it.
function healthTick() {
  const next = healthStep({ history: hlHistory, lastBytes: hlLastBytes, lastTime: hlLastTime }, status, statusAt);
  hlHistory = next.history;
  hlLastBytes = next.lastBytes;
  hlLastTime = next.lastTime;
  paintHealth();
}

// ---------------------------------------------------------------- start

function startStreamHealth() {
  const bars = $('hlBars');
  if (bars) bars.replaceChildren(...Array.from({ length: HEALTH_BARS }, () => el('i', { class: 'none' })));
  setInterval(() => {
    try { healthTick(); } catch (e) { /* the next second tries again */ }
  }, 1000);
}

if (typeof document !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startStreamHealth);
  else startStreamHealth();
}
