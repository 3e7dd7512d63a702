'use strict';
// Weather: the DJ's short list of cities, their weather now and for the next
// five days, a sentence to read on air, and the top-bar chip. The forecast
// comes from the maker's web service through the `weather` command; the
// list and the unit live only in the page's local storage.
//
// Page-wide for other scripts: openWeather (the main menu calls it). Uses
// the main script's $, el, readStored, writeStored and failureText at call
// time. City names and every other word of the service go in as text.

const WX_KEY = 'vorell.weather';
const WX_MAX = 6;
const WX_EVERY_MS = 30 * 60 * 1000;
const WX_COPIED_MS = 1500;
const WX_FULL = 'You can keep up to 6 cities. Remove one first.';
const WX_EMPTY = 'Add your city and the cities your listeners live in. The first one also shows in the top bar.';
// Heights in pixels of the chip's little bars, left to right.
const WX_BARS = [6, 10, 14, 9, 16, 12, 7, 13, 17, 11, 8, 15, 10, 6, 12, 16, 9, 13, 7, 11, 15, 10, 8, 14, 12, 6, 10,
  16, 9, 12];

let wx = { unit: 'f', places: [] };
// One entry per place, in the same order: the service's weather or null.
let wxData = [];
let wxRunning = false;
// Numbers of the last refresh and the last city search asked: an answer to
// an older one is dropped.
let wxAsk = 0;
let wxFindAsk = 0;
let wxCopyTimer = null;

// ---------------------------------------------------------------- pure parts

// The words and icon of a WMO weather code: the first row it fits.
function wxCode(code) {
  const c = Number(code);
  if (c === 0) return { words: 'sunny', icon: '☀️' };
  if (c <= 2) return { words: 'partly cloudy', icon: '🌤' };
  if (c === 3) return { words: 'cloudy', icon: '☁️' };
  if (c <= 48) return { words: 'foggy', icon: '🌫' };
  if (c <= 57) return { words: 'drizzle', icon: '🌦' };
  if (c <= 67) return { words: 'rain', icon: '🌧' };
  if (c <= 77) return { words: 'snow', icon: '🌨' };
  if (c <= 82) return { words: 'rain showers', icon: '🌧' };
  if (c <= 86) return { words: 'snow showers', icon: '🌨' };
  return { words: 'thunderstorms', icon: '⛈' };
}

// The chip's glow as "r,g,b" for the top-bar city's code.
function wxGlow(code) {
  const c = Number(code);
  if (c <= 2) return '255,176,0';
  if (c >= 95) return '167,139,250';
  if ((c >= 71 && c <= 77) || c === 85 || c === 86) return '255,255,255';
  return '133,183,235';
}

function wxPlace(p) {
  if (!p || typeof p !== 'object' || Array.isArray(p)) return null;
  const { lat, lon } = p;
  if (!Number.isFinite(lat) || !Number.isFinite(lon)) return null;
  return { name: p.name == null ? '' : String(p.name), area: p.area == null ? '' : String(p.area), lat, lon };
}

// The kept settings from their stored text; anything damaged gives the
// defaults, places that cannot be asked for are left out.
function wxLoad(text) {
  let v = null;
  try {
    v = JSON.parse(text);
  } catch (e) {
    v = null;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return { unit: 'f', places: [] };
  const places = Array.isArray(v.places) ? v.places.map(wxPlace).filter(Boolean).slice(0, WX_MAX) : [];
  return { unit: v.unit === 'c' ? 'c' : 'f', places };
}

// A weather entry the page can draw: an object, else nothing.
function wxHas(w) {
  return !!w && typeof w === 'object' && !Array.isArray(w);
}

// A number of the service as the page prints it.
function wxNum(v) {
  return v == null || typeof v === 'object' ? '–' : String(v);
}

function wxDays(w) {
  return wxHas(w) && Array.isArray(w.days) ? w.days : [];
}

// The short US English weekday of a "yyyy-mm-dd" date, taken at noon local
// time so no zone shift moves it to a neighbouring day.
function wxWeekday(date) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(date));
  if (!m) return '';
  const day = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 12);
  // A month or day out of range would roll over into another date.
  if (day.getMonth() !== Number(m[2]) - 1 || day.getDate() !== Number(m[3])) return '';
  return day.toLocaleDateString('en-US', { weekday: 'short' });
}

// The sentence to read on air, '' when no place has weather.
function wxScript(places, data) {
  const parts = [];
  places.forEach((p, i) => {
    const w = data[i];
    if (!wxHas(w)) return;
    let part = p.name + ', ' + wxNum(w.temp) + ' degrees and ' + wxCode(w.code).words + ' right now';
    const next = wxDays(w)[1];
    if (wxHas(next)) {
      if (Number(next.rain) >= 50) {
        part += ', with a good chance of ' + (wxCode(next.code).words.includes('snow') ? 'snow' : 'rain') + ' tomorrow';
      } else {
        part += ', tomorrow a high of ' + wxNum(next.hi);
      }
    }
    parts.push(part);
  });
  return parts.length ? "Here's your weather check. " + parts.join('. ') + '. Stay tuned!' : '';
}

// What the chip shows: up to two cities with weather, and the glow of the
// top-bar city (code 3 while it has none). Hidden when no city has weather.
function wxChipParts(places, data) {
  const cities = [];
  places.forEach((p, i) => {
    const w = data[i];
    if (cities.length < 2 && wxHas(w)) cities.push({ icon: wxCode(w.code).icon, name: p.name, temp: wxNum(w.temp) + '°' });
  });
  const first = data[0];
  return { hidden: cities.length === 0, cities, glow: wxGlow(wxHas(first) ? first.code : 3) };
}

// The list after adding `place`, or the refusal when it is full.
function wxAdd(places, place) {
  if (places.length >= WX_MAX) return { error: WX_FULL };
  return { places: [...places, place] };
}

// Places and their weather after moving place `i` to the top.
function wxToTop(places, data, i) {
  const d = places.map((x, k) => data[k] ?? null);
  if (i <= 0 || i >= places.length) return { places, data: d };
  const order = (list) => [list[i], ...list.slice(0, i), ...list.slice(i + 1)];
  return { places: order(places), data: order(d) };
}

// Places and their weather without place `i`.
function wxWithout(places, data, i) {
  const keep = (x, k) => k !== i;
  return { places: places.filter(keep), data: places.map((x, k) => data[k] ?? null).filter(keep) };
}

// ---------------------------------------------------------------- state

function wxSave() {
  writeStored(WX_KEY, JSON.stringify({ unit: wx.unit, places: wx.places }));
}

function wxSay(text) {
  const m = $('wxMsg');
  if (!m) return;
  m.textContent = text;
  m.hidden = !text;
}

async function wxRefresh() {
  const ask = ++wxAsk;
  if (wx.places.length === 0) {
    wxData = [];
    wxRunning = false;
    wxRender();
    return;
  }
  // The answer comes in this order; the list may change while it travels.
  const asked = wx.places.slice();
  wxRunning = true;
  wxRender();
  try {
    const answer = await invoke('weather', {
      req: { a: 'get', unit: wx.unit, places: asked.map((p) => ({ lat: p.lat, lon: p.lon })) },
    });
    if (ask !== wxAsk) return;
    const list = answer && Array.isArray(answer.weather) ? answer.weather : [];
    wxData = wx.places.map((p) => {
      const at = asked.indexOf(p);
      return at >= 0 && wxHas(list[at]) ? list[at] : null;
    });
    wxSay('');
  } catch (e) {
    if (ask !== wxAsk) return;
    wxSay(failureText(e));
  }
  wxRunning = false;
  wxRender();
}

async function wxFind() {
  const box = $('wxCity');
  const found = $('wxFound');
  if (!box || !found) return;
  const q = box.value.trim();
  if ([...q].length < 2) return;
  const ask = ++wxFindAsk;
  const note = (text) => found.replaceChildren(el('div', { class: 'wx-note' }, text));
  if (wx.places.length >= WX_MAX) {
    note(WX_FULL);
    return;
  }
  note('Searching…');
  try {
    const answer = await invoke('weather', { req: { a: 'find', q } });
    if (ask !== wxFindAsk) return;
    const places = answer && Array.isArray(answer.places) ? answer.places.map(wxPlace).filter(Boolean) : [];
    if (places.length === 0) {
      note('No city found with that name.');
      return;
    }
    found.replaceChildren(...places.map((p) => el('button', {
      type: 'button', class: 'wx-pick', onclick: () => wxChoose(p),
    }, el('b', {}, p.name), ' ', el('span', { class: 'muted' }, p.area))));
  } catch (e) {
    if (ask === wxFindAsk) note(failureText(e));
  }
}

function wxChoose(place) {
  const found = $('wxFound');
  const next = wxAdd(wx.places, place);
  if (next.error) {
    found?.replaceChildren(el('div', { class: 'wx-note' }, next.error));
    return;
  }
  wx.places = next.places;
  wxData = [...wxData, null];
  wxSave();
  wxFindAsk++;
  found?.replaceChildren();
  const box = $('wxCity');
  if (box) box.value = '';
  wxRefresh();
}

function wxSetUnit(unit) {
  if (unit === wx.unit) return;
  wx.unit = unit;
  wxSave();
  // Numbers in the other unit would read wrong until the new ones come.
  wxData = wx.places.map(() => null);
  wxRefresh();
}

function wxMove(i) {
  ({ places: wx.places, data: wxData } = wxToTop(wx.places, wxData, i));
  wxSave();
  wxRender();
}

function wxRemove(i) {
  ({ places: wx.places, data: wxData } = wxWithout(wx.places, wxData, i));
  wxSave();
  wxRender();
}

// ---------------------------------------------------------------- drawing

function wxCard(p, i) {
  const w = wxData[i];
  const remove = el('button', {
    type: 'button', class: 'wx-x', title: 'Remove ' + p.name, 'aria-label': 'Remove ' + p.name,
    onclick: () => wxRemove(i),
  }, '×');
  if (!wxHas(w)) {
    return el('div', { class: 'wx-card wx-wait' },
      el('div', { class: 'wx-top' }, el('b', { class: 'wx-name' }, p.name), el('span', { class: 'spacer' }), remove),
      el('div', { class: 'muted' }, wxRunning ? 'Loading…' : 'Not available right now.'));
  }
  const look = wxCode(w.code);
  const place = i === 0
    ? el('span', { class: 'wx-tag' }, 'Top bar')
    : el('button', {
      type: 'button', class: 'wx-up', title: 'Show ' + p.name + ' in the top bar',
      'aria-label': 'Move ' + p.name + ' to the top', onclick: () => wxMove(i),
    }, '↑');
  const speed = wx.unit === 'c' ? 'km/h' : 'mph';
  const days = wxDays(w).slice(1, 6).filter(wxHas).map((d) => el('div', { class: 'wx-day' },
    el('span', { class: 'muted' }, wxWeekday(d.date)),
    el('span', { class: 'wx-day-icon' }, wxCode(d.code).icon),
    el('span', {}, wxNum(d.hi) + '°', el('small', { class: 'muted' }, '/' + wxNum(d.lo) + '°'))));
  return el('div', { class: 'wx-card' },
    el('div', { class: 'wx-top' },
      el('b', { class: 'wx-name' }, p.name), el('span', { class: 'muted wx-area' }, p.area),
      el('span', { class: 'spacer' }), place, remove),
    el('div', { class: 'wx-now' },
      el('span', { class: 'wx-icon' }, look.icon), el('span', { class: 'wx-temp' }, wxNum(w.temp) + '°'),
      el('span', { class: 'wx-words' }, look.words)),
    el('div', { class: 'wx-more muted' },
      'Feels like ' + wxNum(w.feels) + '°' + ' · 💧' + wxNum(w.humidity) + '% · 💨' + wxNum(w.wind) + ' ' + speed),
    days.length ? el('div', { class: 'wx-days' }, ...days) : null);
}

function wxDrawChip() {
  const chip = $('wxChip');
  if (!chip) return;
  const parts = wxChipParts(wx.places, wxData);
  chip.hidden = parts.hidden;
  chip.style.setProperty('--wc', parts.glow);
  const bars = el('span', { class: 'wx-bars', 'aria-hidden': 'true' },
    ...WX_BARS.map((h) => { const b = el('i'); b.style.height = h + 'px'; return b; }));
  const cities = [];
  // The dot goes with the place after it, so a place out of sight takes it along.
  parts.cities.forEach((c, k) => {
    cities.push(el('span', { class: 'wx-city' }, k ? el('span', { class: 'wx-dot' }, '·') : null,
      c.icon + ' ', el('span', { class: 'wx-cname' }, c.name), ' ' + c.temp));
  });
  chip.replaceChildren(bars, ...cities);
}

function wxRender() {
  for (const [id, unit] of [['wxUnitF', 'f'], ['wxUnitC', 'c']]) {
    const b = $(id);
    if (!b) continue;
    b.classList.toggle('on', wx.unit === unit);
    b.setAttribute('aria-pressed', String(wx.unit === unit));
  }
  const cards = $('wxCards');
  if (cards) {
    cards.replaceChildren(...(wx.places.length
      ? wx.places.map(wxCard)
      : [el('div', { class: 'wx-note' }, WX_EMPTY)]));
  }
  const text = wxScript(wx.places, wxData);
  const air = $('wxAir');
  if (air) air.hidden = !text;
  const script = $('wxScript');
  if (script) script.textContent = text;
  wxDrawChip();
}

async function wxCopy() {
  const script = $('wxScript');
  const btn = $('wxCopy');
  if (!script || !btn) return;
  try {
    await navigator.clipboard.writeText(script.textContent);
  } catch (e) {
    // Selected instead, so Ctrl+C copies it.
    getSelection()?.selectAllChildren(script);
    return;
  }
  btn.textContent = 'Copied';
  clearTimeout(wxCopyTimer);
  wxCopyTimer = setTimeout(() => { btn.textContent = 'Copy'; }, WX_COPIED_MS);
}

function wxDialog() {
  let dlg = $('wxDlg');
  if (dlg) return dlg;
  const unitBtn = (id, unit, label) => el('button', {
    type: 'button', id, class: 'wx-unit', onclick: () => wxSetUnit(unit),
  }, label);
  dlg = el('dialog', { id: 'wxDlg', class: 'plan-dlg wx-dlg', 'aria-labelledby': 'wxHead' },
    el('div', { class: 'wx-head' },
      el('h3', { id: 'wxHead' }, '🌤 Weather'),
      el('span', { class: 'wx-units', role: 'group', 'aria-label': 'Unit' },
        unitBtn('wxUnitF', 'f', '°F'), unitBtn('wxUnitC', 'c', '°C')),
      el('span', { class: 'spacer' }),
      el('button', { type: 'button', id: 'wxClose', class: 'dlg-x', 'aria-label': 'Close', onclick: () => dlg.close() },
        '×')),
    el('div', { class: 'wx-add' },
      el('input', {
        type: 'text', id: 'wxCity', maxLength: 60, placeholder: 'Add a city — Miami, London, Toronto…',
        'aria-label': 'City', spellcheck: false, autocomplete: 'off',
      }),
      el('button', { type: 'button', id: 'wxAddBtn', class: 'btn btn-small btn-primary', onclick: () => wxFind() }, 'Add')),
    el('div', { id: 'wxFound', class: 'wx-found' }),
    el('div', { id: 'wxCards', class: 'wx-cards' }),
    el('div', { id: 'wxAir', class: 'wx-air', hidden: true },
      el('div', { class: 'wx-air-head' },
        el('b', {}, '🎙 Read on air'), el('span', { class: 'muted small' }, 'Ready to read live'),
        el('span', { class: 'spacer' }),
        el('button', { type: 'button', id: 'wxCopy', class: 'btn btn-small', onclick: () => wxCopy() }, 'Copy')),
      el('p', { id: 'wxScript', class: 'wx-script' })),
    el('div', { id: 'wxMsg', class: 'msg', role: 'status', hidden: true }),
    el('div', { class: 'wx-credit muted small' }, 'Forecast from Open-Meteo · updates every 30 minutes'));
  dlg.querySelector('#wxCity').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    wxFind();
  });
  // Only a click on the backdrop closes it, not one in the dialog's padding.
  dlg.addEventListener('click', (e) => {
    if (e.target !== dlg || !dlg.open) return;
    const r = dlg.getBoundingClientRect();
    const inside = e.clientX >= r.left && e.clientX <= r.right && e.clientY >= r.top && e.clientY <= r.bottom;
    if (!inside) dlg.close();
  });
  document.body.append(dlg);
  return dlg;
}

function openWeather() {
  const dlg = wxDialog();
  if (!dlg.open) dlg.showModal();
  wxRender();
  wxRefresh();
}

function startWeather() {
  wx = wxLoad(readStored(WX_KEY));
  wxData = wx.places.map(() => null);
  wxDialog();
  onEl('wxChip', 'click', openWeather);
  window.openWeather = openWeather;
  wxRefresh();
  setInterval(wxRefresh, WX_EVERY_MS);
}

if (typeof document !== 'undefined') startWeather();
