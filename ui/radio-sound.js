'use strict';
// The "Radio sound" card of the Encoder view, and the sound-quality chips
// of the view's "Audio source" card, painted each second while it shows.
//
// Drives the Decks view's sound cards through what their scripts hold:
// `COMP_PRESETS`, `comp`, `paintComp`, `sendComp`, `grShown` (processor)
// and `EQ_PRESETS`, `myPresets`, `eqState`, `paintGeq`, `sendEq` (master
// EQ); and the decks script's `showView`. Uses the never-go-silent
// script's encoderViewShown.

const GR_FULL_DB = 18;
const EQ_FULL_DB = 12;
const RS_BANDS = ['31', '62', '125', '250', '500', '1k', '2k', '4k', '8k', '16k'];

let rsEqNames = null;

// ---------------------------------------------------------------- pure helpers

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

function startRadioSound() {
  buildRadioSound();
  paintQuality();
  setInterval(() => {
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
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startRadioSound);
  else startRadioSound();
}
