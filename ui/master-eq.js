'use strict';
// The "Master EQ" card of the Decks view: ten bands with their lights and
// the presets, ready-made and the DJ's own.
//
// The program holds the live values and the files (master_eq_set,
// eq_presets_save); the page holds one copy, shared with the encoder page's
// "Radio sound" card: change `eqState`, then call paintGeq and sendEq. Sends
// wait 40 ms for the next change (SOUND_SEND_MS, the processor card's too),
// so a drag sends one command per pause, not one per pixel. The processor
// script, loaded after this one, starts both sound cards and moves the
// lights once per new mixer status (geqFollow).
// Page-wide for the encoder page: EQ_PRESETS (a Map of name -> gains),
// eqState, myPresets (a Map), paintGeq, sendEq.

const GEQ_LABELS = ['31', '62', '125', '250', '500', '1k', '2k', '4k', '8k', '16k'];
const GEQ_MIN = -12;
const GEQ_MAX = 12;
const GEQ_SEGMENTS = 14;
const GEQ_HOLD_MS = 900;
const GEQ_NAME_MAX = 40;
const SOUND_SEND_MS = 40;
const GEQ_DELETE_MS = 3000;

// Ready-made EQ presets, name -> ten gains (dB) in band order.
const EQ_PRESETS = new Map([
  ['Flat', [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]],
  ['Warm bass', [4, 4, 3, 1, 0, -1, 0, 1, 2, 2]],
  ['Smooth', [3, 3, 2, 1, 0, 0, 1, 1, 2, 1]],
  ['Rap / Hip-hop', [6, 5, 3, 0, -1, 0, 1, 1, 2, 3]],
  ['Carnival / Party', [3, 3, 1, 0, 1, 2, 3, 3, 2, 2]],
  ['Gospel / Vocals', [0, 0, 1, 2, 3, 3, 2, 1, 1, 0]],
  ['Talk radio', [-6, -4, -1, 1, 3, 4, 3, 1, -1, -3]],
  ['Loud & clear', [3, 2, 1, 0, -1, 0, 1, 2, 3, 3]],
]);


// Page-wide sound state; flat and off until the program has answered.
const eqState = { gains: new Array(10).fill(0), on: false };
const myPresets = new Map(); // the user's presets, name -> ten gains, in the order held

let geqSendTimer = null;
let geqDeleteTimer = null;
const geqLights = []; // per band: { level, hold, holdAt }

// ---------------------------------------------------------------- pure helpers

function soundNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

// A gain as its label shows it: "+3", "0", "-4.5".
function geqGainText(g) {
  const n = soundNum(g) ? g : 0;
  return (n > 0 ? '+' : '') + (n + 0); // + 0 turns -0 into 0
}

function geqSame(a, b) {
  return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((g, i) => g === b[i]);
}

// Ten finite numbers, or null.
function geqGains(v) {
  return Array.isArray(v) && v.length === 10 && v.every(soundNum) ? v.slice() : null;
}

// The user's presets from what eq_presets_get answered: an object of name ->
// ten numbers; any other value, or a member of another shape, is left out
// (the program would refuse to save it back).
function geqPresetsFrom(answer) {
  const out = new Map();
  if (!answer || typeof answer !== 'object' || Array.isArray(answer)) return out;
  for (const [name, value] of Object.entries(answer)) {
    const gains = geqGains(value);
    if (gains) out.set(name, gains);
  }
  return out;
}

// The gains a preset name stands for: the user's first, then the
// ready-made one, else flat.
function geqPresetGains(name, mine) {
  const g = (mine && mine.get(name)) || EQ_PRESETS.get(name) || EQ_PRESETS.get('Flat');
  return g.slice();
}

// The preset the menu shows for `gains`: the selected one while it still
// matches, else the first match among the ready-made and then the user's
// presets; "" (Custom) when none matches.
function geqMatch(gains, selected, mine) {
  if ((EQ_PRESETS.has(selected) || mine.has(selected)) && geqSame(geqPresetGains(selected, mine), gains)) {
    return selected;
  }
  for (const [name, g] of EQ_PRESETS) if (geqSame(g, gains)) return name;
  for (const [name, g] of mine) if (geqSame(g, gains)) return name;
  return '';
}

// The key a typed preset name is saved under, or null for an empty name:
// trimmed, cut to 40 characters, one leading star replaced by the page's own.
function geqSaveKey(typed) {
  const name = Array.from(String(typed || '').trim()).slice(0, GEQ_NAME_MAX).join('');
  if (!name) return null;
  return '★ ' + name.replace(/^★\s*/u, '');
}

// One band's light after a status with linear peak `peak`, at `now` ms.
function geqLightStep(light, peak, now) {
  const db = soundNum(peak) && peak > 0 ? 20 * Math.log10(peak) : -90;
  const target = Math.min(1, Math.max(0, (db + 48) / 46)) * GEQ_SEGMENTS;
  const level = target >= light.level ? target : Math.max(target, light.level - 0.9);
  let { hold, holdAt } = light;
  if (level >= hold) {
    hold = level;
    holdAt = now;
  } else if (now - holdAt >= GEQ_HOLD_MS) {
    hold = Math.max(level, hold - 0.5);
  }
  return { level, hold, holdAt };
}

// Which of a column's segments are lit, bottom first.
function geqLit(light) {
  const lit = [];
  const top = Math.round(light.level);
  const hold = Math.round(light.hold) - 1;
  for (let k = 0; k < GEQ_SEGMENTS; k++) lit.push(k < top || (hold > 0 && k === hold));
  return lit;
}

// Segment colour class, bottom first: the top two red, two yellow below.
function geqSegClass(k) {
  if (k >= GEQ_SEGMENTS - 2) return 'r';
  if (k >= GEQ_SEGMENTS - 4) return 'y';
  return 'g';
}

// ---------------------------------------------------------------- master EQ card

function geqSelect() {
  return $('eqPreset');
}

function geqFillMenu() {
  const menu = geqSelect();
  if (!menu) return;
  const groups = [el('option', { value: '' }, 'Custom')];
  const ready = el('optgroup', { label: 'Ready-made' });
  for (const name of EQ_PRESETS.keys()) ready.append(el('option', { value: name }, name));
  groups.push(ready);
  if (myPresets.size) {
    const mine = el('optgroup', { label: 'My presets' });
    for (const name of myPresets.keys()) mine.append(el('option', { value: name }, name));
    groups.push(mine);
  }
  const keep = menu.value;
  menu.replaceChildren(...groups);
  menu.value = keep;
  if (menu.value !== keep) menu.value = '';
}

function geqBuildBands() {
  const box = $('geq');
  if (!box) return;
  box.replaceChildren();
  geqLights.length = 0;
  GEQ_LABELS.forEach((label, i) => {
    const leds = el('div', { class: 'leds' });
    for (let k = 0; k < GEQ_SEGMENTS; k++) leds.append(el('span', { class: 'led ' + geqSegClass(k) }));
    const slider = el('input', {
      type: 'range', min: String(GEQ_MIN), max: String(GEQ_MAX), step: '0.5', value: '0',
      'aria-label': label + ' Hz',
    });
    slider.addEventListener('input', () => {
      eqState.gains[i] = Number(slider.value);
      geqSelect().value = '';
      sendEq();
      paintGeq();
    });
    slider.addEventListener('dblclick', () => {
      // The slider keeps the focus, so the repaint leaves it alone.
      slider.value = '0';
      eqState.gains[i] = 0;
      geqSelect().value = '';
      sendEq();
      paintGeq();
    });
    box.append(el('div', { class: 'band' },
      el('span', { class: 'band-val mono' }, '0'), leds, slider, el('span', { class: 'band-label' }, label)));
    geqLights.push({ level: 0, hold: 0, holdAt: 0 });
  });
}

// Shows the current gains and switch; the menu follows the gains.
function paintGeq() {
  const bands = $('geq') ? $('geq').querySelectorAll('.band') : [];
  bands.forEach((band, i) => {
    const g = eqState.gains[i];
    const slider = band.querySelector('input');
    if (slider && document.activeElement !== slider) slider.value = String(g);
    band.querySelector('.band-val').textContent = geqGainText(g);
  });
  const on = $('eqOn');
  if (on) on.checked = eqState.on;
  if ($('geq')) $('geq').classList.toggle('off', !eqState.on);
  const menu = geqSelect();
  if (menu && document.activeElement !== menu) menu.value = geqMatch(eqState.gains, menu.value, myPresets);
  const del = $('eqDelPreset');
  if (del) del.hidden = !(menu && myPresets.has(menu.value));
}

function sendEq() {
  clearTimeout(geqSendTimer);
  geqSendTimer = setTimeout(() => {
    geqSendTimer = null;
    invoke('master_eq_set', { gains: eqState.gains.slice(), on: eqState.on }).catch(() => {});
  }, SOUND_SEND_MS);
}

function geqSavePresets() {
  return invoke('eq_presets_save', { presets: Object.fromEntries(myPresets) }).catch(() => {});
}

function geqApplyPreset(name) {
  eqState.gains = geqPresetGains(name, myPresets);
  if (name !== 'Flat') eqState.on = true;
  paintGeq();
  sendEq();
}

function geqShowSaveRow(shown) {
  const row = $('eqSaveRow');
  if (!row) return;
  row.hidden = !shown;
  if (shown) {
    $('eqPresetName').value = '';
    $('eqPresetName').focus();
  }
}

function geqSaveTyped() {
  const field = $('eqPresetName');
  const key = geqSaveKey(field.value);
  if (!key) {
    field.focus();
    return;
  }
  myPresets.set(key, eqState.gains.slice());
  geqSavePresets();
  geqFillMenu();
  geqSelect().value = key;
  geqShowSaveRow(false);
  eqState.on = true;
  paintGeq();
  sendEq();
}

function geqDeleteClick() {
  const del = $('eqDelPreset');
  if (!geqDeleteTimer) {
    del.textContent = 'Delete?';
    geqDeleteTimer = setTimeout(() => {
      geqDeleteTimer = null;
      del.textContent = '🗑';
    }, GEQ_DELETE_MS);
    return;
  }
  clearTimeout(geqDeleteTimer);
  geqDeleteTimer = null;
  myPresets.delete(geqSelect().value);
  geqSavePresets();
  del.textContent = '🗑';
  geqFillMenu();
  paintGeq();
}

function geqBind() {
  geqBuildBands();
  geqFillMenu();
  onEl('eqPreset', 'change', (e) => {
    if (e.target.value) geqApplyPreset(e.target.value);
    else paintGeq();
  });
  onEl('eqFlat', 'click', () => {
    geqSelect().value = 'Flat';
    eqState.gains = new Array(10).fill(0);
    paintGeq();
    sendEq();
  });
  onEl('eqOn', 'change', (e) => {
    eqState.on = e.target.checked;
    paintGeq();
    sendEq();
  });
  onEl('eqSavePreset', 'click', () => geqShowSaveRow(true));
  onEl('eqSaveCancel', 'click', () => geqShowSaveRow(false));
  onEl('eqSaveOk', 'click', geqSaveTyped);
  onEl('eqPresetName', 'keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      geqSaveTyped();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      geqShowSaveRow(false);
    }
  });
  onEl('eqDelPreset', 'click', geqDeleteClick);
  paintGeq();
}

// Moves the ten columns one status on.
function geqFollow(spectrum, now) {
  const bands = $('geq') ? $('geq').querySelectorAll('.band') : [];
  bands.forEach((band, i) => {
    if (!geqLights[i]) return;
    const light = geqLightStep(geqLights[i], Array.isArray(spectrum) ? spectrum[i] : 0, now);
    geqLights[i] = light;
    const lit = geqLit(light);
    band.querySelectorAll('.led').forEach((led, k) => led.classList.toggle('on', lit[k]));
    band.style.setProperty('--glow', ((light.level / GEQ_SEGMENTS) * 8).toFixed(1) + 'px');
  });
}

