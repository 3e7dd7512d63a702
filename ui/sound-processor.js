'use strict';
// The "Sound Processor" card of the Decks view: three knobs, the preset
// chips and the "Working" meter; and the start of both sound cards, which
// follow the mixer together.
//
// The program holds the live values (comp_set); the page holds one copy,
// shared with the encoder page's "Radio sound" card: change `comp`, then
// call paintComp and sendComp. Uses the master EQ script's soundNum and
// SOUND_SEND_MS. The lights and the meter read the decks script's `mix`,
// once per new status (paintSoundMeters).
// Page-wide for the encoder page: COMP_PRESETS (a Map of name -> settings),
// comp, grShown, paintComp, sendComp.

// Processor presets, name -> settings.
const COMP_PRESETS = new Map([
  ['Gentle', { amount: 0.3, punch: 0.4, output_db: 0 }],
  ['Radio', { amount: 0.55, punch: 0.5, output_db: 0 }],
  ['Punchy', { amount: 0.6, punch: 0.75, output_db: 1 }],
  ['Loud & proud', { amount: 0.85, punch: 0.6, output_db: 2 }],
  ['Talk / voice', { amount: 0.7, punch: 0.25, output_db: 0 }],
  ['Late night', { amount: 0.4, punch: 0.2, output_db: -2 }],
]);

// The three knobs: range, step, and the steps one wheel notch or key moves.
const COMP_KNOBS = {
  amount: { label: 'AMOUNT', min: 0, max: 1, step: 0.01, notch: 5 },
  punch: { label: 'PUNCH', min: 0, max: 1, step: 0.01, notch: 5 },
  output_db: { label: 'OUTPUT', min: -6, max: 6, step: 0.5, notch: 1 },
};
const COMP_DRAG_PX = 150; // a drag this long covers a knob's whole range
const COMP_MATCH = 1e-6;

const comp = { on: false, settings: { amount: 0.5, punch: 0.5, output_db: 0 } };
let grShown = 0; // the "Working" meter's reading, dB

let compSendTimer = null;
let soundSeenMix = null; // the status the lights last moved for
let grSeen = false;

// ---------------------------------------------------------------- pure helpers

// A knob's value: snapped to its step, within its range, two decimals.
function compKnobValue(key, v) {
  const k = COMP_KNOBS[key];
  const n = soundNum(v) ? v : k.min;
  const snapped = Math.min(k.max, Math.max(k.min, Math.round(n / k.step) * k.step));
  return Math.round(snapped * 100) / 100 + 0;
}

function compKnobAngle(key, v) {
  const k = COMP_KNOBS[key];
  return -135 + (270 * (compKnobValue(key, v) - k.min)) / (k.max - k.min);
}

// "55%" for amount and punch, "+1.5 dB" for the output.
function compKnobText(key, v) {
  const n = compKnobValue(key, v);
  if (key === 'output_db') return (n > 0 ? '+' : '') + n + ' dB';
  return Math.round(n * 100) + '%';
}

// The value after `steps` of the knob's own notches (negative lowers).
function compKnobNudge(key, v, steps) {
  const k = COMP_KNOBS[key];
  return compKnobValue(key, compKnobValue(key, v) + steps * k.notch * k.step);
}

// The value a vertical drag of `dy` pixels (down positive) gives.
function compKnobDrag(key, start, dy) {
  const k = COMP_KNOBS[key];
  return compKnobValue(key, start - (dy / COMP_DRAG_PX) * (k.max - k.min));
}

// Notches for a key press: +1, -1, or 0 for a key the knob ignores.
function compKeySteps(key) {
  if (key === 'ArrowUp' || key === 'ArrowRight') return 1;
  if (key === 'ArrowDown' || key === 'ArrowLeft') return -1;
  return 0;
}

function compPresetSame(preset, settings) {
  return Object.keys(COMP_KNOBS).every((k) => soundNum(settings[k]) && Math.abs(preset[k] - settings[k]) <= COMP_MATCH);
}

// The processor settings from what comp_get answered; missing values keep
// the defaults.
function compFrom(answer) {
  const s = answer && answer.settings && typeof answer.settings === 'object' ? answer.settings : {};
  const out = { amount: 0.5, punch: 0.5, output_db: 0 };
  for (const k of Object.keys(out)) if (soundNum(s[k])) out[k] = s[k];
  return { on: !!(answer && answer.on === true), settings: out };
}

// The "Working" meter's next reading: up at once, down smoothly.
function grStep(shown, reading) {
  const r = soundNum(reading) && reading > 0 ? reading : 0;
  return r > shown ? r : 0.85 * shown + 0.15 * r;
}

function grText(shown, on, seen) {
  if (!seen) return '—';
  if (!on) return 'off';
  return shown >= 0.5 ? '−' + shown.toFixed(1) + ' dB' : '0 dB';
}

function grWidth(shown) {
  return Math.min(100, (shown / 18) * 100);
}

// ---------------------------------------------------------------- sound processor card

const compKnobEls = {};

function paintComp() {
  const on = $('compOn');
  if (on) on.checked = comp.on;
  const card = on && on.closest('.processor');
  if (card) card.classList.toggle('off', !comp.on);
  for (const [key, knob] of Object.entries(compKnobEls)) {
    const v = compKnobValue(key, comp.settings[key]);
    knob.el.style.setProperty('--rot', compKnobAngle(key, v) + 'deg');
    knob.el.setAttribute('aria-valuenow', String(v));
    knob.el.setAttribute('aria-valuetext', compKnobText(key, v));
    knob.value.textContent = compKnobText(key, v);
  }
  const chips = $('compPresets');
  if (chips) {
    for (const chip of chips.querySelectorAll('.chip')) {
      chip.classList.toggle('on', compPresetSame(COMP_PRESETS.get(chip.dataset.name), comp.settings));
    }
  }
  grPaint();
}

function sendComp() {
  clearTimeout(compSendTimer);
  compSendTimer = setTimeout(() => {
    compSendTimer = null;
    const s = comp.settings;
    invoke('comp_set', { on: comp.on, settings: { amount: s.amount, punch: s.punch, output_db: s.output_db } })
      .catch(() => {});
  }, SOUND_SEND_MS);
}

function compSetKnob(key, value) {
  const v = compKnobValue(key, value);
  if (v === comp.settings[key] && comp.on) return;
  comp.settings[key] = v;
  comp.on = true;
  paintComp();
  sendComp();
}

function compBuildKnob(block) {
  const key = block.dataset.key;
  const k = COMP_KNOBS[key];
  if (!k) return;
  const knob = el('div', {
    class: 'knob', tabindex: '0', role: 'slider', 'aria-label': k.label,
    'aria-valuemin': String(k.min), 'aria-valuemax': String(k.max),
  });
  const value = el('div', { class: 'ck-val mono' });
  block.querySelector('.ck-hint').before(knob, value);
  compKnobEls[key] = { el: knob, value };

  let drag = null;
  knob.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    knob.focus();
    drag = { y: e.clientY, start: compKnobValue(key, comp.settings[key]) };
    try {
      knob.setPointerCapture(e.pointerId);
    } catch (err) {
      // Without capture the drag still follows moves over the knob.
    }
  });
  knob.addEventListener('pointermove', (e) => {
    if (drag) compSetKnob(key, compKnobDrag(key, drag.start, e.clientY - drag.y));
  });
  const endDrag = () => { drag = null; };
  knob.addEventListener('pointerup', endDrag);
  knob.addEventListener('pointercancel', endDrag);
  knob.addEventListener('lostpointercapture', endDrag);
  knob.addEventListener('wheel', (e) => {
    e.preventDefault();
    if (e.deltaY) compSetKnob(key, compKnobNudge(key, comp.settings[key], e.deltaY < 0 ? 1 : -1));
  }, { passive: false });
  knob.addEventListener('keydown', (e) => {
    const steps = compKeySteps(e.key);
    if (!steps) return;
    e.preventDefault();
    compSetKnob(key, compKnobNudge(key, comp.settings[key], steps));
  });
  knob.addEventListener('dblclick', () => compSetKnob(key, COMP_PRESETS.get('Radio')[key]));
}

function compBind() {
  const chips = $('compPresets');
  if (chips) {
    chips.replaceChildren();
    for (const [name, preset] of COMP_PRESETS) {
      const chip = el('button', { type: 'button', class: 'chip' }, name);
      chip.dataset.name = name;
      chip.addEventListener('click', () => {
        comp.settings = { ...preset };
        comp.on = true;
        paintComp();
        sendComp();
      });
      chips.append(chip);
    }
  }
  for (const block of document.querySelectorAll('.processor .ck[data-key]')) compBuildKnob(block);
  onEl('compOn', 'change', (e) => {
    comp.on = e.target.checked;
    paintComp();
    sendComp();
  });
  paintComp();
}

function grPaint() {
  const shown = comp.on ? grShown : 0;
  const fill = $('grFill');
  if (fill) fill.style.width = grWidth(shown) + '%';
  putText('grVal', grText(shown, comp.on, grSeen));
}

// ---------------------------------------------------------------- following the mixer

// Moves the lights and the "Working" meter for a status not seen yet; the
// AutoDJ column calls it after each mixer status.
function paintSoundMeters() {
  const m = typeof mix === 'undefined' ? null : mix;
  if (!m || m === soundSeenMix) return;
  soundSeenMix = m;
  grShown = grStep(grShown, comp.on ? m.comp_gr : 0);
  grSeen = true;
  grPaint();
  geqFollow(m.spectrum, Date.now());
}

async function startSoundCards() {
  geqBind();
  compBind();
  try {
    const answer = await invoke('eq_presets_get');
    for (const [name, gains] of geqPresetsFrom(answer)) myPresets.set(name, gains);
  } catch (e) {
    // No presets of the user's own, then.
  }
  geqFillMenu();
  try {
    const answer = await invoke('master_eq_get');
    const gains = geqGains(answer && answer.gains);
    if (gains) eqState.gains = gains;
    eqState.on = !!(answer && answer.on === true);
  } catch (e) {
    // Flat and off until the DJ changes something.
  }
  paintGeq();
  try {
    const answer = compFrom(await invoke('comp_get'));
    comp.on = answer.on;
    comp.settings = answer.settings;
  } catch (e) {
    // Off with the defaults until the DJ changes something.
  }
  paintComp();
}

if (typeof document !== 'undefined') startSoundCards();
