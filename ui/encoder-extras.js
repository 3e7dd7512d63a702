'use strict';
// Stream health, never go silent, the sound-quality chips and the Radio
// sound card of the Encoder view.
//
// Reads what other scripts hold: `status` (main script), `mix` and
// `showView` (decks script), `queue` and `applyQueue` (AutoDJ script) and
// the processor and EQ state with its paint and send actions (sound cards:
// `COMP_PRESETS`, `comp`, `paintComp`, `sendComp`, `EQ_PRESETS`,
// `myPresets`, `eqState`, `paintGeq`, `sendEq`, `grShown`). Its own only
// command is the AutoDJ fill's `autodj_set`.

const HEALTH_BARS = 60;
const HEALTH_DEFAULT_KBPS = 128;
const HEALTH_OK_SHARE = 0.8;
const HEALTH_SCALE = 1.3;
const HEALTH_MEAN_OF = 5;
const HEALTH_SHAKY_OF = 10;

const SILENCE_PEAK = 0.003;
const ALARM_AFTER_S = 10;
const FILL_AFTER_S = 30;
const SILENT_SHOWN_FROM_S = 3;
const BEEP_EVERY_MS = 10000;

const GR_FULL_DB = 18;
const EQ_FULL_DB = 12;
const RS_BANDS = ['31', '62', '125', '250', '500', '1k', '2k', '4k', '8k', '16k'];

const DEAD_AIR_TEXT = (s) => '⚠ Dead air — your stream has been silent for ' + s + ' s. Play a deck or check your mixer.';
const FILL_TOOK_OVER = '🤖 Dead air — AutoDJ took over with your playlist.';
const FILL_EMPTY = '⚠ Dead air — AutoDJ could not take over: your playlist is empty.';

// Upload rates in kbit/s, one per live second, the newest last.
let hlHistory = [];
let hlLastBytes = null;
let hlLastTime = 0;

let ngsSilence = { silent: 0, filled: false, fillMessage: '' };
let ngsLastBeep = -Infinity;
let ngs = ngsOptions(readStored('vorell.ngs'));

let rsEqNames = null;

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

// Presets as [name, value] pairs, from a map or a plain object.
function presetPairs(x) {
  if (!x || typeof x !== 'object' || Array.isArray(x)) return [];
  if (typeof x.entries === 'function') return Array.from(x.entries(), ([k, v]) => [String(k), v]);
  return Object.entries(x);
}

function eqGainsOf(p) {
  return Array.isArray(p) ? p : [];
}

function compValuesOf(p) {
  const v = p || {};
  return { amount: Number(v.amount), punch: Number(v.punch), output_db: Number(v.output_db) };
}

// The ready-made EQ presets followed by the user's; a user preset of the
// same name takes the ready-made one's place.
function eqPresetList(readyMade, mine) {
  const out = new Map();
  for (const [name, p] of presetPairs(readyMade)) out.set(name, eqGainsOf(p));
  for (const [name, p] of presetPairs(mine)) out.set(name, eqGainsOf(p));
  return [...out].map(([name, gains]) => ({ name, gains }));
}

function sameGains(a, b) {
  return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((g, i) => g === b[i]);
}

function sameComp(a, b) {
  return ['amount', 'punch', 'output_db'].every((k) => Math.abs(a[k] - b[k]) <= 1e-6);
}

// One Radio sound EQ band: bar height and top (% of the track), class, label.
function rsBand(g) {
  const v = Number(g) || 0;
  return {
    height: (Math.abs(v) / EQ_FULL_DB) * 50,
    top: v >= 0 ? 50 - (v / EQ_FULL_DB) * 50 : 50,
    cls: v >= 0 ? 'up' : 'down',
    label: v > 0 ? '+' + v : String(v),
  };
}

// The gain-reduction meter: fill width (%) and text.
function rsGain(on, shown) {
  const g = on ? Number(shown) || 0 : 0;
  let text = 'off';
  if (on) text = g >= 0.5 ? '−' + g.toFixed(1) + ' dB' : '0 dB';
  return { width: Math.min(100, (g / GR_FULL_DB) * 100), text };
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

function healthTick() {
  const next = healthStep({ history: hlHistory, lastBytes: hlLastBytes, lastTime: hlLastTime }, status,
    performance.now() / 1000);
  hlHistory = next.history;
  hlLastBytes = next.lastBytes;
  hlLastTime = next.lastTime;
  paintHealth();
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
  const toast = $('deadAir');
  if (toast) {
    toast.hidden = !step.message || encoderViewShown();
    toast.textContent = step.message;
  }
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
  document.body.append(el('div', { id: 'deadAir', class: 'dead-air', role: 'alert', hidden: true }));
}

// ---------------------------------------------------------------- quality chips

function paintQuality() {
  const box = $('qPills');
  const select = $('bitrate');
  if (!box || !select) return;
  const options = Array.from(select.options);
  if (box.children.length !== options.length) {
    box.replaceChildren(...options.map((o, i) => el('button', {
      type: 'button', class: 'chip', title: 'MP3 ' + o.value + ' kbps',
      onclick: () => {
        select.selectedIndex = i;
        select.dispatchEvent(new Event('change'));
        paintQuality();
      },
    }, o.value + 'k')));
  }
  options.forEach((o, i) => box.children[i].classList.toggle('on', o.selected));
}

// ---------------------------------------------------------------- radio sound

function soundCardsReady() {
  return typeof comp !== 'undefined' && typeof eqState !== 'undefined';
}

function buildRadioSound() {
  const chips = $('rsComp');
  if (chips && typeof COMP_PRESETS !== 'undefined') {
    chips.replaceChildren(...presetPairs(COMP_PRESETS).map(([name, p]) => {
      const chip = el('button', { type: 'button', class: 'chip' }, name);
      chip.addEventListener('click', () => {
        Object.assign(comp.settings, compValuesOf(p));
        comp.on = true;
        paintComp();
        sendComp();
        paintRadioSound();
      });
      chip._preset = compValuesOf(p);
      return chip;
    }));
  }
  const bars = $('rsEqBars');
  if (bars) {
    bars.replaceChildren(...RS_BANDS.map((label) => el('div', { class: 'rs-band' },
      el('span', { class: 'rs-val mono' }, '0'),
      el('div', { class: 'rs-track' }, el('div', { class: 'rs-bar up' })),
      el('span', { class: 'rs-lab' }, label))));
  }
  onEl('rsCompOn', 'change', (e) => {
    if (!soundCardsReady()) return;
    comp.on = e.target.checked;
    paintComp();
    sendComp();
    paintRadioSound();
  });
  onEl('rsEqOn', 'change', (e) => {
    if (!soundCardsReady()) return;
    eqState.on = e.target.checked;
    paintGeq();
    sendEq();
    paintRadioSound();
  });
  onEl('rsFine', 'click', () => {
    showView('decks');
    setTimeout(() => {
      const row = document.querySelector('.sound-row');
      if (row) row.scrollIntoView({ behavior: 'smooth', block: 'start' });
    }, 50);
  });
}

function buildEqChips(presets) {
  const box = $('rsEq');
  if (!box) return;
  box.replaceChildren(...presets.map((p) => {
    const chip = el('button', { type: 'button', class: 'chip' }, p.name);
    chip.addEventListener('click', () => {
      eqState.gains = p.gains.slice();
      eqState.on = true;
      paintGeq();
      sendEq();
      paintRadioSound();
    });
    chip._gains = p.gains;
    return chip;
  }));
}

function paintRadioSound() {
  if (!soundCardsReady()) return;
  const compOn = !!comp.on;
  const onBox = $('rsCompOn');
  if (onBox) onBox.checked = compOn;
  const chips = $('rsComp');
  if (chips) {
    const now = compValuesOf(comp.settings);
    for (const chip of chips.children) chip.classList.toggle('on', compOn && !!chip._preset && sameComp(chip._preset, now));
    chips.classList.toggle('dim', !compOn);
  }
  const gr = rsGain(compOn, typeof grShown === 'undefined' ? 0 : grShown);
  const fill = $('rsGrFill');
  if (fill) fill.style.width = gr.width + '%';
  putText('rsGrVal', gr.text);

  const presets = eqPresetList(typeof EQ_PRESETS === 'undefined' ? [] : EQ_PRESETS,
    typeof myPresets === 'undefined' ? {} : myPresets);
  const names = presets.map((p) => p.name).join('\n');
  if (names !== rsEqNames) {
    rsEqNames = names;
    buildEqChips(presets);
  }
  const eqOn = !!eqState.on;
  const eqBox = $('rsEqOn');
  if (eqBox) eqBox.checked = eqOn;
  const eqChips = $('rsEq');
  if (eqChips) for (const chip of eqChips.children) chip.classList.toggle('on', eqOn && sameGains(chip._gains, eqState.gains));
  const bars = $('rsEqBars');
  if (bars) {
    bars.classList.toggle('off', !eqOn);
    Array.from(bars.children).forEach((band, i) => {
      const b = rsBand(eqState.gains ? eqState.gains[i] : 0);
      const bar = band.querySelector('.rs-bar');
      if (bar) {
        bar.style.height = b.height + '%';
        bar.style.top = b.top + '%';
        bar.className = 'rs-bar ' + b.cls;
      }
      const val = band.querySelector('.rs-val');
      if (val) val.textContent = b.label;
    });
  }
}

// ---------------------------------------------------------------- start

function encoderViewShown() {
  const view = $('viewEncoder');
  return !!view && !view.hidden;
}

function startEncoderExtras() {
  const bars = $('hlBars');
  if (bars) bars.replaceChildren(...Array.from({ length: HEALTH_BARS }, () => el('i', { class: 'none' })));
  bindNgs();
  buildRadioSound();
  paintQuality();
  setInterval(() => {
    try { healthTick(); } catch (e) { /* the next second tries again */ }
    try { silenceTick(); } catch (e) { /* the next second tries again */ }
    if (!encoderViewShown()) return;
    try {
      paintQuality();
      paintRadioSound();
    } catch (e) {
      // Painted again in a second.
    }
  }, 1000);
}

if (typeof document !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startEncoderExtras);
  else startEncoderExtras();
}
