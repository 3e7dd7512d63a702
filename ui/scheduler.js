'use strict';
// Scheduler view and the station-ID chip.
//
// The page keeps one copy of the whole schedule: read once at start with
// schedule_get, changed in place and sent back whole with schedule_save
// after every change. What is on now, what comes up and the station-ID
// countdown are worked out here, in the computer's local time, with the
// runner's own rules; the program is asked only for its log and, while
// editing, for the saved playlists. Changes made elsewhere show after a
// reload.
//
// Page-wide for other scripts: nothing; it reads `mix` from the decks script.

const DAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
const SHOW_COLORS = ['#3B9EFF', '#FF8A3D', '#A78BFA', '#2DD4BF', '#F472B6', '#FACC15', '#4ADE80', '#F87171'];
const HOUR_PX = 26;
const ACTION_ICONS = { go_vade: '🔴', stop: '⏹', autodj_on: '🎛️', autodj_off: '⏸' };
const ACTION_NAMES = {
  go_vade: 'Go live on the server', stop: 'Stop the broadcast',
  autodj_on: 'Turn on AutoDJ', autodj_off: 'Turn off AutoDJ',
};
const MINUTE_CHOICES = [0, 15, 30, 45, 55];
const WEEK_MINUTES = 7 * 1440;
const SCH_LOG_LINES = 8;
const SCH_REFRESH_MS = 10000;
const CHIP_EVERY_MS = 500;
const CHIP_LEAD_S = 10;
const DELETE_ARM_MS = 4000;
const RELAY_TEST_MS = 15000;
const UP_COUNT = 6;
const NEXT_SHOW_LOOKAHEAD = 60;

let schedule = { enabled: false, shows: [], inserts: [], actions: [] };
// { kind, item, isNew } while the editor is open, else null.
let editing = null;
let schLog = [];
let schSaveError = '';
let delArmTimer = null;
let relayTesting = false;
let relayTestTimer = null;
let chipKey = '';
let chipOnAir = false;

// ---------------------------------------------------------------- pure helpers

// "HH:MM" as minutes of the day; NaN when a part is not a number.
function toMinutes(text) {
  const [h, m] = String(text == null ? '' : text).split(':');
  return Number(h) * 60 + Number(m);
}

// Minutes of the day as a 12-hour clock label ("6:00 PM").
function clock12(minutes) {
  const h = ((Math.floor(minutes / 60) % 24) + 24) % 24;
  const m = ((minutes % 60) + 60) % 60;
  return ((h + 11) % 12) + 1 + ':' + String(m).padStart(2, '0') + ' ' + (h < 12 ? 'AM' : 'PM');
}

function clockOf(text) {
  return clock12(toMinutes(text));
}

// Monday = 0.
function weekdayOf(date) {
  return (date.getDay() + 6) % 7;
}

function minuteOf(date) {
  return date.getHours() * 60 + date.getMinutes();
}

function relayHost(url) {
  try {
    return new URL(String(url)).host || 'another station';
  } catch (e) {
    return 'another station';
  }
}

function hasDay(days, day) {
  return Array.isArray(days) && days.some((d) => Number(d) === day);
}

function dayLabel(days) {
  const set = [...new Set((days || []).map(Number))].filter((d) => d >= 0 && d <= 6).sort((a, b) => a - b);
  const key = set.join(',');
  if (key === '0,1,2,3,4,5,6') return 'Every day';
  if (key === '0,1,2,3,4') return 'Mon–Fri';
  if (key === '5,6') return 'Weekends';
  return set.map((d) => DAYS[d]).join(' ');
}

function timingText(timing) {
  if (timing === 'break') return 'station ID break';
  if (timing === 'now') return 'right on time';
  return 'after the song';
}

// The first enabled show on at `minute` of weekday `day`, or null.
function showOnNow(shows, day, minute) {
  for (const s of shows || []) {
    if (!s.enabled) continue;
    const st = toMinutes(s.start);
    const en = toMinutes(s.end);
    if (en > st) {
      if (hasDay(s.days, day) && st <= minute && minute < en) return s;
    } else if ((hasDay(s.days, day) && minute >= st) || (hasDay(s.days, (day + 6) % 7) && minute < en)) {
      return s;
    }
  }
  return null;
}

function insertDue(ins, minute) {
  if (ins.every === 'hour') return minute % 60 === Number(ins.minute);
  if (ins.every === '30') return minute % 30 === Number(ins.minute) % 30;
  return minute === toMinutes(ins.time);
}

// The next `want` events after the minute of `now`, for at most a week:
// within a minute each show's start then its end, then inserts, then actions.
function comingUp(sch, now, want) {
  const out = [];
  const base = weekdayOf(now) * 1440 + minuteOf(now);
  for (let step = 1; step <= WEEK_MINUTES && out.length < want; step++) {
    const at = base + step;
    const day = Math.floor(at / 1440) % 7;
    const minute = at % 1440;
    const ev = (kind, name, detail, color) => {
      if (out.length < want) out.push({ kind, day, minute, name, detail, color });
    };
    for (const s of sch.shows || []) {
      if (!s.enabled) continue;
      const st = toMinutes(s.start);
      const en = toMinutes(s.end);
      if (hasDay(s.days, day) && st === minute) {
        const relay = s.kind === 'relay';
        ev('show', (relay ? '📡 ' : '') + s.name,
          (relay ? 'relay from ' + relayHost(s.url) : s.playlist) + ' · until ' + clockOf(s.end), s.color);
      }
      const endDay = en > st ? day : (day + 6) % 7;
      if (en === minute && hasDay(s.days, endDay) && !showOnNow(sch.shows, day, minute)) {
        ev('end', s.name + ' ends', 'back to AutoDJ', s.color);
      }
    }
    for (const ins of sch.inserts || []) {
      if (ins.enabled && hasDay(ins.days, day) && insertDue(ins, minute)) {
        ev('insert', ins.name, timingText(ins.timing), '');
      }
    }
    for (const a of sch.actions || []) {
      if (a.enabled && hasDay(a.days, day) && toMinutes(a.time) === minute) ev('action', a.name, '', '');
    }
  }
  return out;
}

// Percent of the show gone at `minute`; a show past midnight counts on.
function showProgress(show, minute) {
  const st = toMinutes(show.start);
  let en = toMinutes(show.end);
  let cur = minute;
  if (en <= st) {
    en += 1440;
    if (cur < st) cur += 1440;
  }
  const pct = ((cur - st) / (en - st)) * 100;
  return Number.isFinite(pct) ? Math.max(0, Math.min(100, pct)) : 0;
}

// The week's pieces of enabled shows: { show, day, from, to } in minutes.
function weekPieces(shows) {
  const out = [];
  for (const s of shows || []) {
    if (!s.enabled) continue;
    const st = toMinutes(s.start);
    const en = toMinutes(s.end);
    for (let day = 0; day < 7; day++) {
      if (en > st) {
        if (hasDay(s.days, day)) out.push({ show: s, day, from: st, to: en });
      } else if (en < st) {
        if (hasDay(s.days, day)) out.push({ show: s, day, from: st, to: 1440 });
        if (en > 0 && hasDay(s.days, (day + 6) % 7)) out.push({ show: s, day, from: 0, to: en });
      }
    }
  }
  return out;
}

// A click at `y` pixels down a day column: a two-hour show on full hours.
function slotAt(y) {
  const hour = Math.min(23, Math.max(0, Math.floor(y / HOUR_PX)));
  return { start: pad2(hour) + ':00', end: pad2((hour + 2) % 24) + ':00' };
}

function insertDetail(ins) {
  let when;
  if (ins.every === 'hour') {
    when = 'Every hour at :' + pad2(ins.minute);
  } else if (ins.every === '30') {
    const a = Number(ins.minute) % 30;
    when = 'Every 30 min (:' + pad2(a) + ' and :' + pad2(a + 30) + ')';
  } else {
    when = 'At ' + clockOf(ins.time);
  }
  return when + ' · ' + dayLabel(ins.days) + ' · ' + timingText(ins.timing);
}

function actionDetail(a) {
  return 'At ' + clockOf(a.time) + ' · ' + dayLabel(a.days);
}

// The other enabled show that `item` overlaps and the day, or null; spans
// are compared in minutes of the week, the other moved to each day pair.
function findOverlap(item, shows) {
  const es = toMinutes(item.start);
  let ee = toMinutes(item.end);
  if (ee <= es) ee += 1440;
  for (const o of shows || []) {
    if (!o.enabled || o.id === item.id) continue;
    const os = toMinutes(o.start);
    let oe = toMinutes(o.end);
    if (oe <= os) oe += 1440;
    for (const d of item.days || []) {
      for (const e of o.days || []) {
        const move = ((e - d + 7) % 7) * 1440;
        for (const mv of [move, move - WEEK_MINUTES]) {
          if (es < oe + mv && os + mv < ee) return { show: o, day: d };
        }
      }
    }
  }
  return null;
}

// The first check an edited item fails, as its message, or ''.
function checkItem(kind, item, shows) {
  if (!item.days || item.days.length === 0) return 'Pick at least one day.';
  if (kind === 'relay' && !/^https?:\/\/\S+/.test(item.url || '')) {
    return 'Paste the other station\'s stream link (it starts with http:// or https://).';
  }
  if (kind === 'show' && !item.playlist) return 'Pick a playlist for this show.';
  if (kind === 'show' || kind === 'relay') {
    if (!item.start || !item.end || item.start === item.end) return 'Set a start and an end time.';
    const hit = findOverlap(item, shows);
    if (hit) {
      return 'This overlaps “' + hit.show.name + '” on ' + DAYS[hit.day] + '. Change the time or the days.';
    }
  }
  if (kind === 'insert' && !item.source) return 'Pick a sound file or a folder of sounds.';
  return '';
}

// The editor's starting values for a new item of `kind` on `now`.
function blankItem(kind, now, showCount) {
  const today = weekdayOf(now);
  const all = [0, 1, 2, 3, 4, 5, 6];
  if (kind === 'relay') {
    return {
      id: 0, enabled: true, name: 'Relay', kind: 'relay', url: '', playlist: '', days: [today],
      start: '20:00', end: '22:00', color: '#3B9EFF', start_mode: 'song_end', shuffle: false, back_to_autodj: true,
    };
  }
  if (kind === 'insert') {
    return {
      id: 0, enabled: true, name: 'Station ID', icon: '🔔', source: '', every: 'hour', minute: 0,
      time: '12:00', days: all, timing: 'break',
    };
  }
  if (kind === 'action') {
    return { id: 0, enabled: true, name: ACTION_NAMES.go_vade, icon: ACTION_ICONS.go_vade, action: 'go_vade', time: '06:00', days: all };
  }
  return {
    id: 0, enabled: true, kind: 'playlist', url: '', name: 'New show', playlist: '', days: [today],
    start: '18:00', end: '20:00', color: SHOW_COLORS[showCount % SHOW_COLORS.length], start_mode: 'song_end',
    shuffle: false, back_to_autodj: true,
  };
}

function isDefaultName(name) {
  return name === 'New show' || name === 'Relay' || name === 'Station ID'
    || Object.values(ACTION_NAMES).includes(name);
}

function newItemId(now = Date.now()) {
  return now * 10 + Math.floor(Math.random() * 10);
}

// What the chip shows at `now`: { onAir: true }, { seconds } before a
// break insert's minute, or null.
function chipState(sch, mixStatus, now) {
  if (mixStatus && mixStatus.station_break) return { onAir: true };
  if (!sch.enabled) return null;
  const next = new Date(now.getTime());
  next.setSeconds(0, 0);
  next.setMinutes(next.getMinutes() + 1);
  const day = weekdayOf(next);
  const minute = minuteOf(next);
  const due = (sch.inserts || []).some((ins) => ins.enabled && ins.timing === 'break' && hasDay(ins.days, day)
    && (ins.every === 'hour' ? minute % 60 === Number(ins.minute) % 60 : insertDue(ins, minute)));
  if (!due) return null;
  const seconds = Math.ceil((next.getTime() - now.getTime()) / 1000);
  return seconds <= CHIP_LEAD_S ? { seconds } : null;
}

function fileTitle(path) {
  const name = String(path || '').replace(/\/+$/, '').split('/').pop();
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

// ---------------------------------------------------------------- drawing

function eventWhen(ev, today) {
  return (ev.day !== today ? DAYS[ev.day] + ' ' : '') + clock12(ev.minute);
}

function drawNow() {
  const now = new Date();
  const today = weekdayOf(now);
  const show = showOnNow(schedule.shows, today, minuteOf(now));
  const bar = $('schNowBar');
  if (show) {
    putText('schNowTitle', show.name);
    putText('schNowSub', (show.kind === 'relay' ? '📡 Relay from ' + relayHost(show.url) : show.playlist)
      + ' · ' + clockOf(show.start) + ' – ' + clockOf(show.end));
    if (bar) {
      bar.style.width = showProgress(show, minuteOf(now)) + '%';
      bar.style.background = show.color || '';
    }
  } else {
    putText('schNowTitle', 'AutoDJ');
    putText('schNowSub', 'No show right now — AutoDJ plays your playlist');
    if (bar) {
      bar.style.width = '0%';
      bar.style.background = '';
    }
  }
  const next = $('schNext');
  if (next) {
    const ev = comingUp(schedule, now, NEXT_SHOW_LOOKAHEAD).find((e) => e.kind === 'show');
    if (ev) next.replaceChildren('Next show: ', el('b', {}, ev.name), ' · ' + eventWhen(ev, today));
    else next.replaceChildren('No other show this week');
  }
  const list = $('schUpcoming');
  if (list) {
    list.replaceChildren(...comingUp(schedule, now, UP_COUNT).map((ev) => {
      const dot = el('span', { class: 'up-dot' });
      if (ev.color) dot.style.background = ev.color;
      return el('li', { class: 'up-' + ev.kind },
        el('span', { class: 'up-when' }, eventWhen(ev, today)), dot,
        el('b', {}, ev.name), ev.detail ? ' · ' + ev.detail : null);
    }));
  }
  const sw = $('btnSchOn');
  if (sw) {
    sw.classList.toggle('on', !!schedule.enabled);
    const label = sw.lastElementChild || sw;
    label.textContent = schedule.enabled ? 'Scheduler ON' : 'Scheduler OFF';
  }
}

function drawWeek() {
  const week = $('week');
  if (!week) return;
  const now = new Date();
  const today = weekdayOf(now);
  const head = [el('div', { class: 'wk-corner' })];
  DAYS.forEach((name, d) => head.push(el('div', { class: 'wk-day' + (d === today ? ' today' : '') }, name)));
  const hours = el('div', { class: 'wk-hours' });
  for (let h = 0; h < 24; h++) {
    hours.append(el('div', { class: 'wk-hour' }, h === 0 ? '' : clock12(h * 60).replace(':00', '')));
  }
  const cols = DAYS.map((_, d) => {
    const col = el('div', { class: 'wk-col' + (d === today ? ' today' : '') });
    col.dataset.day = String(d);
    col.style.height = HOUR_PX * 24 + 'px';
    col.addEventListener('click', (e) => {
      if (e.target !== col) return;
      const slot = slotAt(e.clientY - col.getBoundingClientRect().top);
      openEditor('show', null, { days: [d], start: slot.start, end: slot.end });
    });
    return col;
  });
  for (const p of weekPieces(schedule.shows)) {
    const s = p.show;
    const relay = s.kind === 'relay';
    const span = clockOf(s.start) + ' – ' + clockOf(s.end);
    const block = el('button', {
      type: 'button', class: 'wk-block' + (relay ? ' relay' : ''),
      title: s.name + ' · ' + clockOf(s.start) + '–' + clockOf(s.end),
      onclick: (e) => {
        e.stopPropagation();
        openEditor(relay ? 'relay' : 'show', s);
      },
    }, el('b', {}, (s.go_vade ? '🔴 ' : '') + (relay ? '📡 ' : '') + s.name), el('small', {}, span));
    block.style.top = (p.from / 60) * HOUR_PX + 'px';
    block.style.height = Math.max(18, ((p.to - p.from) / 60) * HOUR_PX - 2) + 'px';
    block.style.setProperty('--c', s.color || '');
    cols[p.day].append(block);
  }
  const line = el('div', { class: 'wk-now' });
  line.style.top = (minuteOf(now) / 60) * HOUR_PX + 'px';
  cols[today].append(line);
  week.replaceChildren(...head, hours, ...cols);
}

function eventRow(kind, item) {
  const isInsert = kind === 'insert';
  const box = el('input', {
    type: 'checkbox', checked: !!item.enabled, 'aria-label': 'On / off',
    onchange: () => {
      item.enabled = box.checked;
      saveSchedule().then(redrawAll);
    },
  });
  const toggle = el('label', { class: 'mini-switch', title: 'On / off', onclick: (e) => e.stopPropagation() },
    box, el('span'));
  return el('li', {
    class: 'sch-row' + (item.enabled ? '' : ' off'),
    onclick: () => openEditor(kind, item),
  },
  el('span', { class: 'sch-icon' }, item.icon || (isInsert ? '🔔' : '⚡')),
  el('span', { class: 'sch-what' }, el('b', {}, item.name),
    el('small', {}, isInsert ? insertDetail(item) : actionDetail(item))),
  toggle);
}

function drawLists() {
  const events = $('events');
  if (events) {
    events.replaceChildren(...(schedule.inserts.length
      ? schedule.inserts.map((i) => eventRow('insert', i))
      : [el('li', { class: 'muted' }, 'Add your station ID to play at the top of every hour.')]));
  }
  const actions = $('actions');
  if (actions) {
    actions.replaceChildren(...(schedule.actions.length
      ? schedule.actions.map((a) => eventRow('action', a))
      : [el('li', { class: 'muted' }, 'For example: go live at 5:55 AM and turn on AutoDJ at 6:00 AM.')]));
  }
}

function drawLog() {
  const list = $('schLog');
  if (!list) return;
  const rows = schLog.slice(0, SCH_LOG_LINES).map((line) => el('li', {}, line));
  if (rows.length === 0) rows.push(el('li', { class: 'muted' }, 'Nothing yet.'));
  if (schSaveError) rows.unshift(el('li', { class: 'bad-text' }, schSaveError));
  list.replaceChildren(...rows);
}

function redrawAll() {
  drawNow();
  drawWeek();
  drawLists();
}

async function readLog() {
  try {
    const answer = await invoke('schedule_status');
    schLog = Array.isArray(answer && answer.log) ? answer.log.map(String) : [];
    schSaveError = '';
  } catch (e) {
    return;
  }
  drawLog();
}

async function saveSchedule() {
  try {
    await invoke('schedule_save', { schedule });
  } catch (e) {
    schSaveError = 'Could not save: ' + failureText(e);
    drawLog();
  }
}

// ---------------------------------------------------------------- editor

function edMessage(id, text, cls) {
  const e = $(id);
  if (!e) return;
  e.textContent = text;
  e.className = 'msg' + (cls ? ' ' + cls : '');
}

function edShow(kind) {
  for (const b of document.querySelectorAll('#schEditorWrap .ed-kind')) {
    b.classList.toggle('on', b.dataset.kind === kind);
    b.disabled = !editing.isNew && b.dataset.kind !== kind;
  }
  for (const part of document.querySelectorAll('#schEditorWrap .ed-part')) {
    part.hidden = !String(part.dataset.for || '').split(/\s+/).includes(kind);
  }
  putText('edSave', kind === 'show' ? 'Save show' : kind === 'relay' ? 'Save relay' : 'Save');
}

function edEveryShown() {
  const time = $('edEvery') && $('edEvery').value === 'time';
  putHidden('edMinuteF', time);
  putHidden('edTimeF', !time);
}

function edSetDays(days) {
  for (const b of document.querySelectorAll('#edDays > button')) {
    const on = hasDay(days, Number(b.dataset.day));
    b.classList.toggle('on', on);
    b.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
}

function edSetColor(color) {
  const want = String(color || '').toLowerCase();
  for (const b of document.querySelectorAll('#edColors > button')) {
    b.classList.toggle('on', b.dataset.color.toLowerCase() === want);
  }
}

async function edFillPlaylists(current) {
  let lists = [];
  try {
    const answer = await invoke('playlists_list');
    if (Array.isArray(answer)) lists = answer;
  } catch (e) {
    // An empty choice, then.
  }
  const select = $('edPlaylist');
  if (!select) return;
  const options = lists.map((p) => el('option', { value: String(p.name) }, p.name + ' (' + p.count + ')'));
  if (current && !lists.some((p) => p.name === current)) {
    options.push(el('option', { value: current }, current + ' (missing)'));
  }
  select.replaceChildren(...options);
  if (current) select.value = current;
  else if (options.length) select.selectedIndex = 0;
  putText('edPlHint', lists.length ? ''
    : 'Save a playlist first (Decks tab → playlist → Save). Shows play saved playlists.');
}

function setValue(id, value) {
  const e = $(id);
  if (e) e.value = value;
}

function setChecked(id, on) {
  const e = $(id);
  if (e) e.checked = on;
}

async function openEditor(kind, item, values = {}) {
  const isNew = !item || !item.id;
  const copy = JSON.parse(JSON.stringify(isNew
    ? { ...blankItem(kind, new Date(), schedule.shows.length), ...(item || {}), ...values } : item));
  editing = { kind, item: copy, isNew };
  const titles = { show: 'New show', relay: 'New relay', insert: 'New station ID / jingle / ad', action: 'New action' };
  putText('edTitle', isNew ? titles[kind] : 'Edit · ' + copy.name);
  edMessage('edMsg', '');
  edMessage('edUrlMsg', '');
  stopRelayTest();
  disarmDelete();
  putHidden('edDelete', isNew);

  setValue('edName', copy.name || '');
  setValue('edUrl', copy.url || '');
  setValue('edStart', copy.start || '18:00');
  setValue('edEnd', copy.end || '20:00');
  setValue('edSource', copy.source || '');
  setValue('edEvery', copy.every || 'hour');
  setValue('edMinute', MINUTE_CHOICES.includes(Number(copy.minute)) ? String(Number(copy.minute)) : '0');
  setValue('edTime', copy.time || '12:00');
  setValue('edAction', copy.action || 'go_vade');
  setValue('edActTime', copy.time || '06:00');
  setChecked('edShuffle', !!copy.shuffle);
  setChecked('edBack', copy.back_to_autodj !== false);
  setChecked('edGoVade', !!copy.go_vade);
  setChecked('edStopAfter', !!copy.stop_after);

  await edFillPlaylists(copy.playlist || '');
  if (editing === null || editing.item !== copy) return;

  const mode = (kind === 'insert' ? copy.timing : copy.start_mode) || 'song_end';
  for (const r of document.querySelectorAll('input[name="edStartMode"]')) r.checked = r.value === mode;
  edSetDays(copy.days);
  edSetColor(copy.color);
  edEveryShown();
  edShow(kind);
  putHidden('schEditorWrap', false);
  const name = $('edName');
  if (name) name.focus();
}

function readEditor() {
  const { kind } = editing;
  const item = JSON.parse(JSON.stringify(editing.item));
  const name = $('edName').value.trim();
  item.days = [...document.querySelectorAll('#edDays > button.on')].map((b) => Number(b.dataset.day));
  const chosen = document.querySelector('input[name="edStartMode"]:checked');
  const mode = chosen ? chosen.value : 'song_end';
  if (kind === 'show' || kind === 'relay') {
    item.start = $('edStart').value;
    item.end = $('edEnd').value;
    item.start_mode = mode;
    item.back_to_autodj = $('edBack').checked;
    item.go_vade = $('edGoVade').checked;
    item.stop_after = $('edStopAfter').checked;
    if (kind === 'show') {
      item.kind = 'playlist';
      item.playlist = $('edPlaylist').value;
      item.shuffle = $('edShuffle').checked;
    } else {
      item.kind = 'relay';
      item.url = $('edUrl').value.trim();
      item.playlist = '';
    }
    const swatch = document.querySelector('#edColors > button.on');
    if (swatch) item.color = swatch.dataset.color;
    item.name = name || (kind === 'relay' ? 'Relay' : item.playlist || 'Show');
  } else if (kind === 'insert') {
    item.source = $('edSource').value.trim();
    item.every = $('edEvery').value;
    const minute = parseInt($('edMinute').value, 10);
    item.minute = Number.isNaN(minute) ? 0 : minute;
    item.time = $('edTime').value;
    item.timing = mode;
    item.name = name || 'Station ID';
  } else {
    item.action = $('edAction').value;
    item.time = $('edActTime').value;
    item.icon = ACTION_ICONS[item.action] || '⚡';
    item.name = !name || Object.values(ACTION_NAMES).includes(name) ? ACTION_NAMES[item.action] || name : name;
  }
  return item;
}

function listOf(kind) {
  if (kind === 'insert') return schedule.inserts;
  if (kind === 'action') return schedule.actions;
  return schedule.shows;
}

async function saveEditor() {
  if (!editing) return;
  const { kind, isNew } = editing;
  const item = readEditor();
  const problem = checkItem(kind, item, schedule.shows);
  if (problem) {
    edMessage('edMsg', problem, 'bad-text');
    return;
  }
  const list = listOf(kind);
  if (isNew) {
    item.id = newItemId();
    list.push(item);
  } else {
    const at = list.findIndex((x) => x.id === item.id);
    if (at >= 0) list[at] = item;
    else list.push(item);
  }
  schedule.actions.sort((a, b) => toMinutes(a.time) - toMinutes(b.time));
  closeEditor();
  await saveSchedule();
  redrawAll();
}

function disarmDelete() {
  clearTimeout(delArmTimer);
  delArmTimer = null;
  putText('edDelete', 'Delete');
}

async function deleteClicked() {
  if (!editing) return;
  if (!delArmTimer) {
    putText('edDelete', 'Click again to delete');
    delArmTimer = setTimeout(disarmDelete, DELETE_ARM_MS);
    return;
  }
  const id = editing.item.id;
  disarmDelete();
  schedule.shows = schedule.shows.filter((x) => x.id !== id);
  schedule.inserts = schedule.inserts.filter((x) => x.id !== id);
  schedule.actions = schedule.actions.filter((x) => x.id !== id);
  closeEditor();
  await saveSchedule();
  redrawAll();
}

function closeEditor() {
  stopRelayTest();
  disarmDelete();
  editing = null;
  putHidden('schEditorWrap', true);
}

function stopRelayTest() {
  clearTimeout(relayTestTimer);
  relayTestTimer = null;
  if (relayTesting) {
    relayTesting = false;
    invoke('relay_listen_stop').catch(() => {});
  }
  putText('edTestUrl', '▶ Test');
}

async function relayTestClicked() {
  const button = $('edTestUrl');
  if (relayTesting) {
    stopRelayTest();
    edMessage('edUrlMsg', 'Stopped.');
    return;
  }
  const url = $('edUrl').value.trim();
  if (!url) {
    $('edUrl').focus();
    return;
  }
  button.disabled = true;
  edMessage('edUrlMsg', 'Connecting to that station…');
  try {
    const answer = await invoke('relay_listen', { url });
    edMessage('edUrlMsg', '✅ ' + answer, 'ok');
    relayTesting = true;
    button.textContent = '■ Stop';
    clearTimeout(relayTestTimer);
    relayTestTimer = setTimeout(() => {
      relayTesting = false;
      relayTestTimer = null;
      button.textContent = '▶ Test';
    }, RELAY_TEST_MS);
  } catch (e) {
    edMessage('edUrlMsg', '❌ ' + failureText(e), 'bad-text');
  }
  button.disabled = false;
}

async function pickSound(folder) {
  let path;
  try {
    path = await invoke('pick_sound', { folder });
  } catch (e) {
    edMessage('edMsg', failureText(e), 'bad-text');
    return;
  }
  if (!path || !editing) return;
  setValue('edSource', path);
  const name = $('edName');
  if (!folder && name && (name.value.trim() === '' || name.value.trim() === 'Station ID')) {
    name.value = fileTitle(path);
  }
}

function bindEditor() {
  const days = $('edDays');
  if (days) {
    days.replaceChildren(...DAYS.map((name, d) => el('button', {
      type: 'button', 'data-day': String(d), 'aria-pressed': 'false',
      onclick: (e) => {
        const on = !e.currentTarget.classList.contains('on');
        e.currentTarget.classList.toggle('on', on);
        e.currentTarget.setAttribute('aria-pressed', on ? 'true' : 'false');
      },
    }, name)));
  }
  const colors = $('edColors');
  if (colors) {
    colors.replaceChildren(...SHOW_COLORS.map((c) => {
      const b = el('button', {
        type: 'button', class: 'swatch', 'data-color': c, title: c, 'aria-label': c,
        onclick: () => edSetColor(c),
      });
      b.style.background = c;
      return b;
    }));
  }
  for (const b of document.querySelectorAll('#schEditorWrap .ed-kind')) {
    b.addEventListener('click', () => {
      if (!editing || !editing.isNew || b.dataset.kind === editing.kind) return;
      const typed = $('edName').value;
      openEditor(b.dataset.kind, null, isDefaultName(typed.trim()) ? {} : { name: typed });
    });
  }
  onEl('edAction', 'change', () => {
    const name = $('edName');
    if (name.value.trim() === '' || Object.values(ACTION_NAMES).includes(name.value.trim())) {
      name.value = ACTION_NAMES[$('edAction').value] || name.value;
    }
  });
  onEl('edEvery', 'change', edEveryShown);
  onEl('edSave', 'click', saveEditor);
  onEl('edDelete', 'click', deleteClicked);
  onEl('edClose', 'click', closeEditor);
  onEl('edCancel', 'click', closeEditor);
  onEl('schEditorWrap', 'click', (e) => {
    if (e.target === e.currentTarget) closeEditor();
  });
  document.addEventListener('keydown', (e) => {
    const wrap = $('schEditorWrap');
    if (e.key === 'Escape' && wrap && !wrap.hidden) closeEditor();
  });
  onEl('edPickFile', 'click', () => pickSound(false));
  onEl('edPickFolder', 'click', () => pickSound(true));
  onEl('edTestUrl', 'click', relayTestClicked);
}

// ---------------------------------------------------------------- chip

function drawChip() {
  const chip = $('sidChip');
  if (!chip) return;
  const state = chipState(schedule, typeof mix === 'undefined' ? null : mix, new Date());
  const key = !state ? '' : state.onAir ? 'air' : String(state.seconds);
  chipOnAir = !!(state && state.onAir);
  if (key === chipKey) return;
  chipKey = key;
  if (!state) {
    chip.hidden = true;
    return;
  }
  chip.className = state.onAir ? 'sid-chip on' : 'sid-chip';
  if (state.onAir) chip.replaceChildren('🔔 Station ID on air ', el('u', {}, 'Stop'));
  else chip.replaceChildren('🔔 Station ID in 0:' + pad2(state.seconds));
  chip.hidden = false;
}

// ---------------------------------------------------------------- start

// A hidden view cannot scroll: the grid goes to 6 AM when it first has a size.
function scrollWeekToMorning() {
  const wrap = document.querySelector('.week-wrap');
  if (!wrap) return;
  const scroll = () => {
    if (wrap.clientHeight === 0) return false;
    wrap.scrollTop = 6 * HOUR_PX;
    return true;
  };
  if (scroll() || typeof ResizeObserver === 'undefined') return;
  const watch = new ResizeObserver(() => {
    if (scroll()) watch.disconnect();
  });
  watch.observe(wrap);
}

async function startScheduler() {
  bindEditor();
  onEl('btnSchOn', 'click', async () => {
    schedule.enabled = !schedule.enabled;
    drawNow();
    drawChip();
    await saveSchedule();
  });
  onEl('btnAddShow', 'click', () => openEditor('show'));
  onEl('btnAddEvent', 'click', () => openEditor('insert'));
  onEl('btnAddAction', 'click', () => openEditor('action'));
  onEl('sidChip', 'click', () => {
    if (chipOnAir) invoke('station_break_stop').catch(() => {});
  });
  try {
    const answer = await invoke('schedule_get');
    if (answer && typeof answer === 'object') {
      schedule = {
        ...answer,
        enabled: !!answer.enabled,
        shows: Array.isArray(answer.shows) ? answer.shows : [],
        inserts: Array.isArray(answer.inserts) ? answer.inserts : [],
        actions: Array.isArray(answer.actions) ? answer.actions : [],
      };
    }
  } catch (e) {
    // The empty schedule stays.
  }
  redrawAll();
  scrollWeekToMorning();
  drawLog();
  readLog();
  setInterval(() => {
    drawNow();
    readLog();
  }, SCH_REFRESH_MS);
  setInterval(drawChip, CHIP_EVERY_MS);
}

if (typeof document !== 'undefined') startScheduler();
