'use strict';
// The main page script: the page-wide helpers and state every later script
// uses, the status loop and the top bar, Go live / Record / Stop, titles,
// the main menu, About and updates; then the Encoder view's settings form,
// the archive list and the hosted-station box.
//
// Every lookup tolerates a missing element, so a document without one of
// the cards still runs. Outside text always goes in as text, never as HTML.

// The bridge's own `invoke`, looked up at each call through the global, so
// whatever the page holds under that name is what runs.
var invoke = globalThis.invoke;

const DAY_LETTERS = ['M', 'T', 'W', 'T', 'F', 'S', 'S'];
const DAY_NAMES = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];
const BITRATES = [64, 96, 112, 128, 192, 256, 320];
const ARC_DEFAULT_NAME = '{station}_{show}_{year}-{month}-{day}_{hour}{min}';
const GIB = 1073741824;
// The cover services: the ZMI site's host and the artwork servers' domains.
// The program's requests and its content-security policy name the same.
const COVER_HOSTS = { zmi: 'zmi.vorell.net', apple: 'mzstatic.com', deezer: 'dzcdn.net' };

// An allowed cover address: "https://", then the ZMI site's host or one
// lower-case label before one of `domains`, then "/".
function coverAddressTest(domains) {
  const esc = (text) => text.replace(/[.]/g, '\\.');
  const hosts = [esc(COVER_HOSTS.zmi), ...domains.map((d) => '[a-z0-9-]+\\.' + esc(d))];
  return new RegExp('^https://(?:' + hosts.join('|') + ')/');
}

let settings = null;
let status = {};
// When `status` came, in seconds of performance.now().
let statusAt = 0;
let busy = false;
let pollTimer = null;
let lastArcRefresh = 0;
let pendingUpdate = null;
// The broadcast the page sees: a new number whenever the engine starts
// broadcasting or stops, so a title sent in one broadcast never counts in
// the next (the server forgets it with the old connection).
let airTurn = 0;
let airSince = null;
let updateHidden = false;
let updateInstalling = false;

let settingsSaveTimer = null;
let openOutput = -1;
let arcPlaying = null; // { path, audio }

// ---------------------------------------------------------------- helpers

function $(id) {
  return document.getElementById(id);
}

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (key === 'class') node.className = value;
    else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else if (key in node) node[key] = value;
    else node.setAttribute(key, value);
  }
  for (const child of children) {
    if (child == null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// Small null-tolerant setters: the element may not be in the document yet.
function putText(id, text) {
  const e = $(id);
  if (e) e.textContent = text;
  return e;
}

function putHidden(id, hidden) {
  const e = $(id);
  if (e) e.hidden = hidden;
  return e;
}

function onEl(id, type, fn) {
  const e = $(id);
  if (e) e.addEventListener(type, fn);
  return e;
}

function readStored(key) {
  try {
    return localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

function writeStored(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch (e) {
    // The page then forgets on reload.
  }
}

function failureText(e) {
  return e instanceof Error ? e.message : String(e);
}

// ---------------------------------------------------------------- formatters

function fmtBytes(b) {
  if (!b) return '0 MB';
  if (b >= GIB) return (b / GIB).toFixed(2) + ' GB';
  return (b / 1048576).toFixed(1) + ' MB';
}

function fmtDuration(sec) {
  const s = Math.max(0, Math.floor(Number(sec) || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h + ':' + String(m).padStart(2, '0') + ':' + String(s % 60).padStart(2, '0');
}

function fmtLen(sec) {
  const s = Math.max(0, Math.round(Number(sec) || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? h + ':' + String(m).padStart(2, '0') + ':' + ss : m + ':' + ss;
}

function fmtGain(db) {
  const n = Number(db) || 0;
  return (n > 0 ? '+' : '') + n + ' dB';
}

// ---------------------------------------------------------------- status painting (pure parts)

function mainStream(s) {
  return (s && s.stream) || {};
}

function airState(s) {
  const st = mainStream(s);
  if (!s.running) return { text: 'OFF AIR', cls: 'pill-off', since: null };
  if (!s.broadcasting) return { text: 'RECORDING ONLY', cls: 'pill-rec', since: s.started_at ?? null };
  if (st.state === 'vade') return { text: 'ON AIR', cls: 'pill-vade', since: st.vade_since ?? null };
  if (st.state === 'reconnecting') return { text: 'RECONNECTING', cls: 'pill-wait', since: null };
  return { text: 'CONNECTING', cls: 'pill-wait', since: null };
}

function streamWord(state) {
  switch (state) {
    case 'vade': return 'Vade';
    case 'connecting': return 'Connecting…';
    case 'reconnecting': return 'Reconnecting…';
    case 'idle': return 'Off';
    default: return null;
  }
}

function serverTile(s) {
  if (!s.running) return 'Off';
  if (!s.broadcasting) return 'Not broadcasting';
  return streamWord(mainStream(s).state) || 'Starting…';
}

function isNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

// The listener total and its sub-line; total is null without a count.
function listenerSummary(s) {
  const main = mainStream(s);
  const streams = [main];
  if (s.running && Array.isArray(s.outputs)) for (const o of s.outputs) streams.push((o && o.stream) || {});
  const counted = streams.filter((x) => x.state === 'vade' && isNum(x.listeners));
  const live = !!(s.running && s.broadcasting);
  if (!live || counted.length === 0) {
    return { total: null, sub: live && main.state === 'vade' ? 'checking the server…' : '' };
  }
  const total = counted.reduce((sum, x) => sum + x.listeners, 0);
  let sub;
  if (counted.length > 1) {
    sub = 'on ' + counted.length + ' outputs';
  } else {
    const parts = [];
    if (isNum(main.listeners_peak)) parts.push('peak ' + main.listeners_peak);
    if (isNum(main.listeners_max)) parts.push('max ' + main.listeners_max);
    sub = parts.join(' · ');
  }
  return { total, sub };
}

function meterFill(level) {
  const peak = Number(level) || 0;
  const db = peak > 0 ? 20 * Math.log10(peak) : -90;
  const frac = Math.min(1, Math.max(0, (db + 60) / 60));
  const color = db > -3 ? 'var(--red)' : db > -9 ? 'var(--amber)' : 'var(--green)';
  return { pct: frac * 100, color };
}

// The state line of one extra output's summary, from its running stream
// (null when it has none).
function outputLine(enabled, stream) {
  if (!enabled) return { text: 'off', cls: 'muted' };
  if (stream && stream.state === 'vade') {
    return { text: '● live' + (isNum(stream.listeners) ? ' · ' + stream.listeners : ''), cls: 'ok' };
  }
  if (!stream || !stream.state || stream.state === 'idle') return { text: '', cls: 'warn' };
  return { text: '● connecting', cls: 'warn' };
}

function fileNameOf(path) {
  const p = String(path || '');
  return p.slice(p.lastIndexOf('/') + 1);
}

function archiveLine(s, archiveOn) {
  const a = (s && s.archive) || {};
  if (!archiveOn) return { text: 'Archives are off.', cls: '' };
  if (!s.running) return { text: 'Archives start when you Go Vade or press Record only.', cls: '' };
  const totals = a.file_count ? ' · ' + a.file_count + ' files, ' + fmtBytes(a.total_bytes) + ' total' : '';
  const free = isNum(a.free_bytes) ? ' · ' + fmtBytes(a.free_bytes) + ' free' : '';
  if (a.state === 'recording') {
    const note = a.moved_to && a.message ? ' — ' + a.message : '';
    return {
      text: '● Recording ' + fileNameOf(a.current_file) + ' · ' + fmtBytes(a.current_bytes) + totals + free + note,
      cls: 'rec',
    };
  }
  if (a.state === 'low_disk' || a.state === 'error') return { text: a.message || '', cls: 'bad' };
  return { text: (a.message || 'Waiting…') + totals + free, cls: '' };
}

// The running stream of each configured extra output: the engine runs only
// the outputs that were on and had a host, in the settings' order.
function pairOutputs(outputs, running) {
  const list = Array.isArray(running) ? running : [];
  let next = 0;
  return (outputs || []).map((o) => {
    if (!o.enabled || !String((o.server && o.server.host) || '').trim()) return null;
    const r = list[next++];
    return r ? r.stream || {} : null;
  });
}

// ---------------------------------------------------------------- alert, save

function showAlert(msg, warn = false) {
  const box = $('alert');
  if (!box) return;
  if (!msg) {
    box.hidden = true;
    return;
  }
  box.textContent = msg;
  box.classList.toggle('warn', !!warn);
  box.hidden = false;
}

// Leaves only the brand and the sentence on the page (see style.css
// `body.no-key`); the brand stops being a button, as its dialog needs the
// program.
function showKeyMissing(msg) {
  document.body.classList.add('no-key');
  const brand = $('brandBtn');
  if (brand) brand.disabled = true;
  putText('keyAlert', msg);
  putHidden('keyAlert', false);
}

// The program has stopped answering: the studio stays in view, dimmed and
// out of reach, under the sentence; it comes back when the program answers.
function showProgramGone(sentence) {
  const gone = !!sentence;
  document.body.classList.toggle('bridge-gone', gone);
  if (gone) {
    for (const dlg of document.querySelectorAll('dialog[open]')) dlg.close();
    const bar = document.querySelector('.topbar');
    document.body.style.setProperty('--bar-h', (bar ? bar.offsetHeight : 0) + 'px');
  }
  for (const part of document.body.children) {
    if (part.classList.contains('wrap')) {
      for (const inner of part.children) if (inner.id !== 'keyAlert') inner.inert = gone;
    } else if (part.tagName !== 'SCRIPT') {
      part.inert = gone;
    }
  }
  putText('keyAlert', sentence);
  putHidden('keyAlert', !gone);
}

// What the bridge tells of the program (its "vade-bridge" event).
function showBridgeState(detail) {
  if (document.body.classList.contains('no-key')) return;
  if (detail.state === 'refused') {
    showProgramGone('');
    showKeyMissing(detail.sentence);
  } else {
    showProgramGone(detail.state === 'gone' ? detail.sentence : '');
  }
}

function scheduleSave() {
  clearTimeout(settingsSaveTimer);
  settingsSaveTimer = setTimeout(saveNow, 400);
}

async function saveNow() {
  clearTimeout(settingsSaveTimer);
  settingsSaveTimer = null;
  if (!settings) return;
  readForm();
  drawExample();
  try {
    await invoke('save_settings', { settings });
  } catch (e) {
    showAlert('Could not save settings: ' + failureText(e));
  }
}

// ---------------------------------------------------------------- status loop

async function poll() {
  clearTimeout(pollTimer);
  pollTimer = null;
  try {
    status = (await invoke('get_status')) || {};
  } catch (e) {
    status = {};
  }
  statusAt = performance.now() / 1000;
  try {
    seeAir();
    paintStatus();
    if (status.running && Date.now() - lastArcRefresh > 15000) {
      lastArcRefresh = Date.now();
      refreshArchives();
    }
  } finally {
    clearTimeout(pollTimer);
    pollTimer = setTimeout(poll, status.running ? 150 : 1000);
  }
}

function seeAir() {
  const since = status.running && status.broadcasting ? (status.started_at ?? 0) : null;
  if (since === airSince) return;
  airSince = since;
  airTurn++;
  // What the title line said was about the broadcast that ended.
  putText('titleMsg', '');
}

// The title line for a send made in broadcast `turn`; dropped once the page
// has seen that broadcast end.
function putTitleMsg(text, turn) {
  if (turn === airTurn) putText('titleMsg', text);
}

function paintButtons() {
  const vade = $('btnVade');
  if (vade) {
    vade.disabled = busy;
    vade.textContent = status.running
      ? (status.broadcasting ? '■ STOP' : '■ STOP RECORDING')
      : '● GO VADE';
    vade.classList.toggle('is-stop', !!status.running);
  }
  const rec = $('btnRecord');
  if (rec) rec.disabled = busy || !!status.running;
  paintUpdateBar();
}

function paintPill() {
  const air = airState(status);
  const pill = $('airPill');
  if (pill) pill.className = 'pill ' + air.cls;
  putText('airText', air.text);
  putText('airClock', isNum(air.since) ? fmtDuration(Date.now() / 1000 - air.since) : '');
}

function paintStatus() {
  const s = status;
  const st = mainStream(s);
  paintButtons();
  paintPill();

  putText('stState', serverTile(s));
  putText('stUptime', isNum(st.vade_since) ? fmtDuration(Date.now() / 1000 - st.vade_since) : '—');
  putText('stSent', st.bytes_sent ? fmtBytes(st.bytes_sent) : '—');
  putText('stReconnects', String(st.reconnects || 0));

  const ls = listenerSummary(s);
  putText('stListeners', ls.total === null ? '—' : String(ls.total));
  putText('stListenersSub', ls.sub);
  putHidden('topListeners', ls.total === null);
  putText('topListenersN', String(ls.total === null ? 0 : ls.total));

  paintOutputs();

  putText('stGlitches', s.running && s.glitches ? s.glitches + ' tiny audio hiccups' : '');

  if (s.running) {
    if (s.error) showAlert(s.error);
    else if (s.broadcasting && st.state !== 'vade' && st.message) {
      showAlert(st.message + ' — retrying automatically…', true);
    } else if (!busy) showAlert('');
  }

  for (const [id, level] of [['mL', s.running ? s.level_l : 0], ['mR', s.running ? s.level_r : 0]]) {
    const bar = $(id);
    if (!bar) continue;
    const m = meterFill(level);
    bar.style.width = m.pct + '%';
    bar.style.background = m.color;
  }

  paintArchiveLine();
}

function paintArchiveLine() {
  const a = status.archive || {};
  if (settings && a.moved_to && a.moved_to !== settings.archive.folder) {
    // The recorder fell back to another folder: keep it from now on.
    settings.archive.folder = a.moved_to;
    const f = $('arcFolder');
    if (f) f.value = a.moved_to;
    scheduleSave();
    refreshArchives();
  }
  const line = $('arcStatus');
  if (!line) return;
  const out = archiveLine(status, !!(settings && settings.archive.enabled));
  line.className = 'arc-status' + (out.cls ? ' ' + out.cls : '');
  line.textContent = out.text;
}

function paintOutputs() {
  const s = status;
  const outs = settings ? settings.extra_outputs : [];
  const streams = pairOutputs(outs, s.running ? s.outputs : []);
  outs.forEach((o, i) => {
    const line = $('outSt' + i);
    if (!line) return;
    const l = outputLine(o.enabled, streams[i]);
    line.textContent = l.text;
    line.className = 'out-st small ' + l.cls;
  });

  const list = $('outStatus');
  if (!list) return;
  const show = !!(s.running && s.broadcasting && Array.isArray(s.outputs) && s.outputs.length);
  list.hidden = !show;
  if (!show) {
    list.replaceChildren();
    return;
  }
  const rows = [{ name: 'Main', bitrate: s.bitrate, stream: mainStream(s) }];
  for (const o of s.outputs) rows.push({ name: o.name || 'Output', bitrate: o.bitrate, stream: o.stream || {} });
  list.replaceChildren(...rows.map((r) => {
    const x = r.stream;
    const live = x.state === 'vade';
    const dot = live ? 'vade' : (x.state === 'connecting' || x.state === 'reconnecting') ? 'wait' : '';
    const msg = !live && x.message ? ' — ' + x.message : '';
    const stateCell = el('span', { class: 'out-state' },
      el('span', { class: 'dot' + (dot ? ' ' + dot : '') }), ' ', (streamWord(x.state) || '…') + msg);
    if (msg) stateCell.title = x.message;
    return el('div', { class: 'out-row' },
      el('span', { class: 'out-name' }, el('b', {}, r.name), ' · ' + (r.bitrate || 0) + 'k'),
      stateCell,
      el('span', { class: 'out-listeners' }, '🎧 ' + (isNum(x.listeners) ? x.listeners : '—')),
      el('span', { class: 'out-sent mono' }, x.bytes_sent ? fmtBytes(x.bytes_sent) : ''));
  }));
}

// ---------------------------------------------------------------- go live, record, stop

async function start(broadcast) {
  if (busy || !settings) return;
  await saveNow();
  const server = settings.server;
  if (broadcast && (!server.host || !server.password)) {
    showAlert('Enter the server address and password first (Connection box).', true);
    return;
  }
  if (!broadcast && !settings.archive.enabled) {
    showAlert('Turn on Stream archives first, then press Record only.', true);
    return;
  }
  busy = true;
  paintButtons();
  showAlert('');
  try {
    await invoke('start_engine', { settings, broadcast });
  } catch (e) {
    showAlert(failureText(e));
  }
  busy = false;
  poll();
}

async function stop() {
  if (busy) return;
  busy = true;
  paintButtons();
  try {
    await invoke('stop_engine');
  } catch (e) {
    showAlert(failureText(e));
  }
  busy = false;
  poll();
  refreshArchives();
}

async function sendTitle() {
  const field = $('title');
  const title = field ? field.value.trim() : '';
  if (!title) return;
  // The command reads the servers from the stored settings.
  await saveNow();
  const turn = airTurn;
  putTitleMsg('Sending…', turn);
  try {
    await invoke('send_title', { title });
    putTitleMsg('Sent: ' + title, turn);
  } catch (e) {
    putTitleMsg(failureText(e), turn);
  }
}

// ---------------------------------------------------------------- menu, about, updates

function openSite(page) {
  invoke('open_site', { page }).catch(() => {});
}

function openAbout() {
  const dlg = $('aboutDlg');
  if (dlg && !dlg.open && typeof dlg.showModal === 'function') dlg.showModal();
}

function mainMenuItems() {
  // The page functions of later scripts are looked up when chosen.
  return [
    { label: 'ℹ️  About VORELL Vade', run: openAbout },
    { label: '🔄  Check for updates', run: () => { openAbout(); checkUpdate(true); } },
    { label: '📱  Phone remote', run: () => { if (typeof openRemote === 'function') openRemote(); } },
    { label: '🌤  Weather', run: () => { if (typeof openWeather === 'function') openWeather(); } },
    { label: '↺  Reset the layout', run: () => { if (typeof resetLayout === 'function') resetLayout(); } },
    '-',
    { label: '❓  Help & guides ↗', run: () => openSite('help.php') },
    { label: '👤  My account ↗', run: () => openSite('account.php') },
    { label: '🧩  More VORELL apps ↗', run: () => openSite('products.php') },
  ];
}

async function checkUpdate(manual) {
  if (manual) putText('updateMsg', 'Checking…');
  try {
    pendingUpdate = await invoke('check_update');
    if (pendingUpdate) {
      if (manual) updateHidden = false;
      putText('updateTitle', 'VORELL Vade ' + pendingUpdate.version + ' is ready');
      putText('updateNotes', pendingUpdate.notes || 'New features and fixes.');
      if (manual) putText('updateMsg', 'Version ' + pendingUpdate.version + ' is available.');
    } else if (manual) {
      putText('updateMsg', 'You have the latest version.');
    }
  } catch (e) {
    if (manual) putText('updateMsg', failureText(e));
  }
  paintUpdateBar();
}

function paintUpdateBar() {
  putHidden('updateBar', !pendingUpdate || updateHidden);
  const btn = $('btnUpdate');
  if (!btn || updateInstalling) return;
  if (status.running) {
    btn.disabled = true;
    btn.title = 'Stop the broadcast first, then update';
    btn.textContent = 'Update after the show';
  } else {
    btn.disabled = false;
    btn.removeAttribute('title');
    btn.textContent = 'Update now';
  }
}

async function installUpdate() {
  const btn = $('btnUpdate');
  if (!pendingUpdate || status.running || !btn) return;
  updateInstalling = true;
  btn.dataset.busy = '1';
  btn.disabled = true;
  let downloading = true;
  const timer = setInterval(async () => {
    try {
      const pct = await invoke('update_progress');
      // A late answer must not cover "Installing…" or "Try again".
      if (downloading) btn.textContent = 'Downloading ' + pct + '%';
    } catch (e) {
      // The next poll tries again.
    }
  }, 300);
  try {
    const note = await invoke('install_update', { info: pendingUpdate });
    downloading = false;
    clearInterval(timer);
    putText('updateNotes', note == null ? '' : String(note));
    btn.textContent = 'Installing…';
    btn.disabled = true;
  } catch (e) {
    downloading = false;
    clearInterval(timer);
    updateInstalling = false;
    putText('updateNotes', failureText(e));
    delete btn.dataset.busy;
    btn.disabled = false;
    btn.textContent = 'Try again';
  }
}

// ---------------------------------------------------------------- form: pure normalisations

function cleanHost(text) {
  let h = String(text ?? '').trim().replace(/^https?:\/\//i, '');
  const slash = h.indexOf('/');
  return slash >= 0 ? h.slice(0, slash) : h;
}

// A whole number from the field's leading digits; NaN when there are none.
function wholeNumber(text) {
  return parseInt(String(text ?? '').trim(), 10);
}

function portValue(text) {
  const n = wholeNumber(text);
  return n ? n : 8000;
}

function sidValue(text) {
  const n = wholeNumber(text);
  return Number.isNaN(n) ? 1 : Math.max(1, n);
}

function textOr(text, fallback) {
  const t = String(text ?? '').trim();
  return t || fallback;
}

function numberOr0(text) {
  const n = parseFloat(String(text ?? '').trim());
  return Number.isNaN(n) ? 0 : n;
}

function gbValue(text) {
  return Math.max(0, numberOr0(text));
}

// ---------------------------------------------------------------- file names and archives (pure)

function sanitize(text) {
  const t = String(text ?? '')
    .replace(/[<>:"/\\|?*\u0000-\u001f ]/g, '-')
    .replace(/^[.-]+|[.-]+$/g, '');
  return t || 'untitled';
}

function pad2(n) {
  return String(n).padStart(2, '0');
}

function renderPattern(p, station, show, d) {
  const values = {
    station: sanitize(station),
    show: sanitize(show),
    year: String(d.getFullYear()).padStart(4, '0'),
    month: pad2(d.getMonth() + 1),
    day: pad2(d.getDate()),
    hour: pad2(d.getHours()),
    min: pad2(d.getMinutes()),
    sec: pad2(d.getSeconds()),
  };
  return String(p).replace(/\{(station|show|year|month|day|hour|min|sec)\}/g, (_, k) => values[k]);
}

function exampleShow(archive) {
  if (archive.mode === 'schedule') return (archive.windows && archive.windows[0] && archive.windows[0].name) || 'Show';
  return archive.mode === 'always' ? 'Logger' : 'Vade';
}

// The three example file names of a show at 06:00, 07:00 and 08:00 of `day`.
function exampleNames(archive, station, day) {
  return [6, 7, 8].map((h) => {
    const d = new Date(day.getFullYear(), day.getMonth(), day.getDate(), h, 0, 0);
    return sanitize(renderPattern(archive.filename || ARC_DEFAULT_NAME, station, exampleShow(archive), d)) + '.mp3';
  });
}

// The folder template's fixed part: the parts before the first that holds
// a placeholder.
function arcBase(folder) {
  const parts = String(folder || '').split('/');
  const fixed = [];
  for (const part of parts) {
    if (part.includes('{')) break;
    fixed.push(part);
  }
  return fixed.join('/').replace(/\/+$/, '');
}

function arcTitle(path) {
  const name = fileNameOf(path);
  const title = name
    .replace(/\.mp3$/i, '')
    .replace(/_?\d{4}-\d{2}-\d{2}_\d{3,4}[\s\S]*$/, '')
    .replace(/[_-]+/g, ' ')
    .trim();
  return title || name;
}

// The disk bars as percentages of the total.
function diskParts(info) {
  const total = Number(info.total) || 0;
  if (!total) return null;
  const arc = Math.min(Number(info.archive_bytes) || 0, total);
  const other = Math.max(0, total - (Number(info.free) || 0) - arc);
  let arcPct = (arc / total) * 100;
  if (arc > 0) arcPct = Math.max(0.8, arcPct);
  return { other: (other / total) * 100, arc: arcPct };
}

// ---------------------------------------------------------------- form: fill and read

function genreValues() {
  const sel = $('genreSel');
  return sel ? Array.from(sel.options, (o) => o.value).filter((v) => v !== '__other') : [];
}

function fillGenre(genre) {
  const sel = $('genreSel');
  const free = $('genre');
  if (!sel) return;
  if (genre && genreValues().includes(genre)) {
    sel.value = genre;
    if (free) free.value = '';
  } else if (genre) {
    sel.value = '__other';
    if (free) free.value = genre;
  } else {
    sel.value = 'Pop';
    if (free) free.value = '';
  }
  if (free) free.hidden = sel.value !== '__other';
}

function fillField(id, value) {
  const e = $(id);
  if (!e) return;
  if (e.type === 'checkbox') e.checked = !!value;
  else e.value = value ?? '';
}

function fillForm() {
  const sv = settings.server;
  fillField('serverType', sv.server_type);
  fillField('host', sv.host);
  fillField('port', sv.port);
  fillField('password', sv.password);
  fillField('sid', sv.sid);
  fillField('mount', sv.mount);
  fillField('username', sv.username);
  fillField('stationName', sv.station_name);
  fillGenre(sv.genre);
  fillField('url', sv.url);
  fillField('public', sv.public);

  const au = settings.audio;
  fillField('gain', au.gain_db);
  putText('gainVal', fmtGain(au.gain_db));
  fillField('bitrate', au.bitrate);
  fillField('mono', au.mono);
  fillField('inputEnabled', au.input_enabled !== false);
  const dev = $('device');
  if (dev) dev.disabled = au.input_enabled === false;
  fillField('inChannels', au.input_channels ?? 0);
  fillField('autoTalk', au.auto_talk);

  const ar = settings.archive;
  fillField('arcEnabled', ar.enabled);
  for (const r of document.querySelectorAll('input[name="arcMode"]')) r.checked = r.value === ar.mode;
  fillField('arcSplit', ar.split_minutes);
  fillField('arcAlign', ar.align_to_clock);
  fillField('arcFolder', ar.folder);
  fillField('arcName', ar.filename);
  fillField('arcKeepDays', ar.keep_days);
  fillField('arcMaxGb', ar.max_total_gb);
  fillField('arcMinFree', ar.min_free_gb);

  showTypeFields();
  drawOutputs();
  drawWindows();
  drawExample();
  paintArcFolder();
  paintStreamCard();
}

function showTypeFields() {
  const type = $('serverType') ? $('serverType').value : settings && settings.server.server_type;
  putHidden('sidField', type !== 'shoutcast2');
  putHidden('mountField', type !== 'icecast');
  putHidden('userField', type !== 'icecast');
}

// Reads the form back into `settings`; a control missing from the document
// leaves its value as it was.
function readForm() {
  const v = (id) => {
    const e = $(id);
    return e ? (e.type === 'checkbox' ? e.checked : e.value) : undefined;
  };
  const put = (obj, key, id, conv) => {
    const raw = v(id);
    if (raw !== undefined) obj[key] = conv ? conv(raw) : raw;
  };
  const whole = (fallback) => (t) => {
    const n = wholeNumber(t);
    return Number.isNaN(n) ? fallback : n;
  };

  const sv = settings.server;
  put(sv, 'server_type', 'serverType');
  put(sv, 'host', 'host', cleanHost);
  put(sv, 'port', 'port', portValue);
  put(sv, 'password', 'password');
  put(sv, 'sid', 'sid', sidValue);
  put(sv, 'mount', 'mount', (t) => textOr(t, '/stream'));
  put(sv, 'username', 'username', (t) => textOr(t, 'source'));
  put(sv, 'station_name', 'stationName');
  const sel = v('genreSel');
  if (sel !== undefined) sv.genre = sel === '__other' ? String(v('genre') ?? '').trim() : sel;
  put(sv, 'url', 'url', (t) => t.trim());
  put(sv, 'public', 'public');

  const au = settings.audio;
  put(au, 'device', 'device');
  put(au, 'gain_db', 'gain', numberOr0);
  put(au, 'bitrate', 'bitrate', whole(au.bitrate));
  put(au, 'mono', 'mono');
  put(au, 'input_enabled', 'inputEnabled');
  put(au, 'input_channels', 'inChannels', whole(0));
  put(au, 'auto_talk', 'autoTalk');

  const ar = settings.archive;
  put(ar, 'enabled', 'arcEnabled');
  if (document.querySelector('input[name="arcMode"]')) {
    const mode = document.querySelector('input[name="arcMode"]:checked');
    ar.mode = mode ? mode.value : 'vade';
  }
  put(ar, 'split_minutes', 'arcSplit', whole(ar.split_minutes));
  put(ar, 'align_to_clock', 'arcAlign');
  put(ar, 'folder', 'arcFolder', (t) => t.trim());
  put(ar, 'filename', 'arcName', (t) => textOr(t, ARC_DEFAULT_NAME));
  put(ar, 'keep_days', 'arcKeepDays', whole(ar.keep_days));
  put(ar, 'max_total_gb', 'arcMaxGb', gbValue);
  put(ar, 'min_free_gb', 'arcMinFree', gbValue);
}

// ---------------------------------------------------------------- devices

async function fillDevices() {
  const list = await invoke('list_devices');
  const sel = $('device');
  if (!sel) return;
  const stored = settings.audio.device || '';
  const devices = Array.isArray(list) ? list : [];
  const label = (d) => (d.kind === 'pc_sound' ? 'PC sound · ' : '') + d.name + (d.is_default ? '  (default)' : '');
  const inputs = el('optgroup', { label: 'Sound card, Line In, USB mixer, microphone' },
    el('option', { value: '' }, 'Default input'));
  const pc = el('optgroup', { label: 'PC sound (what this computer is playing)' });
  for (const d of devices) (d.kind === 'pc_sound' ? pc : inputs).append(el('option', { value: d.key }, label(d)));
  const groups = [inputs];
  if (pc.children.length) groups.push(pc);
  if (stored && !devices.some((d) => d.key === stored)) {
    inputs.append(el('option', { value: stored }, 'Saved device (not connected right now)'));
  }
  sel.replaceChildren(...groups);
  sel.value = stored;
  putText('deviceHint', pc.children.length
    ? 'Pick your USB sound card or Line In for an outside mixer. “PC sound” sends whatever is playing on this computer — no Stereo Mix needed.'
    : 'Pick your USB sound card or Line In for an outside mixer.');
}

// ---------------------------------------------------------------- extra outputs

function newOutput() {
  const count = settings.extra_outputs.length + 1;
  return {
    enabled: true,
    name: 'Output ' + (count + 1),
    server: {
      server_type: 'shoutcast2', host: '', port: 8000, password: '', sid: 1, mount: '/stream',
      username: 'source', station_name: '', genre: '', url: '', public: false,
    },
    bitrate: settings.audio.bitrate,
    mono: false,
  };
}

const OUT_ROW_STYLE = 'display:flex;flex-wrap:wrap;gap:10px;align-items:center;';

function outputField(caption, input) {
  return el('label', { class: 'field' }, el('span', { class: 'field-label' }, caption), input);
}

function drawOutputs() {
  const box = $('outputs');
  if (!box || !settings) return;
  const outs = settings.extra_outputs;
  if (!outs.length) {
    box.replaceChildren(el('p', { class: 'hint' }, 'No extra outputs. Your show goes to the main connection only.'));
    return;
  }
  box.replaceChildren(...outs.map((o, i) => {
    const sv = o.server;
    const isOpen = i === openOutput;
    const place = sv.host
      ? sv.host + ':' + sv.port + (sv.server_type === 'icecast' ? sv.mount : '')
      : 'no server yet';
    const summary = el('button', {
      type: 'button', class: 'out-sum', 'aria-expanded': String(isOpen),
      onclick: () => { openOutput = isOpen ? -1 : i; drawOutputs(); paintOutputs(); },
    },
    el('span', { class: 'out-chev' }, isOpen ? '▾' : '▸'),
    el('b', { class: 'out-title' }, o.name || 'Output ' + (i + 2)),
    el('span', { class: 'out-place small' }, place + ' · ' + o.bitrate + 'k'),
    el('span', { id: 'outSt' + i, class: 'out-st small' }));

    const box1 = el('div', { class: 'output' + (o.enabled ? '' : ' off') + (isOpen ? ' open' : '') }, summary);
    if (isOpen) box1.append(outputEditor(o, i));
    return box1;
  }));
}

function outputEditor(o, i) {
  const sv = o.server;
  const text = (key, props = {}) => el('input', {
    type: 'text', value: sv[key] ?? '', ...props,
    oninput: (e) => { sv[key] = e.target.value; scheduleSave(); },
  });
  const number = (key, props = {}) => el('input', {
    type: 'number', value: sv[key] ?? '', ...props,
    oninput: (e) => {
      const n = wholeNumber(e.target.value);
      sv[key] = Number.isNaN(n) ? 0 : n;
      scheduleSave();
    },
  });

  const typeSel = el('select', {
    onchange: (e) => { sv.server_type = e.target.value; drawOutputs(); paintOutputs(); scheduleSave(); },
  },
  el('option', { value: 'shoutcast2' }, 'Shoutcast v2'),
  el('option', { value: 'shoutcast1' }, 'Shoutcast v1'),
  el('option', { value: 'icecast' }, 'Icecast'));
  typeSel.value = sv.server_type;

  const quality = el('select', {
    onchange: (e) => { o.bitrate = wholeNumber(e.target.value); scheduleSave(); },
  }, ...BITRATES.map((b) => el('option', { value: String(b) }, 'MP3 ' + b + ' kbps')));
  quality.value = String(o.bitrate);

  const row1 = el('div', { class: 'row' }, outputField('Server type', typeSel), outputField('Quality', quality));
  if (sv.server_type === 'shoutcast2') row1.append(outputField('Stream ID', number('sid', { min: '1' })));
  if (sv.server_type === 'icecast') row1.append(outputField('Mount point', text('mount')));

  const row3 = el('div', { class: 'row' });
  if (sv.server_type === 'icecast') row3.append(outputField('User', text('username')));
  row3.append(outputField('Password', text('password', { type: 'password', autocomplete: 'off' })));

  return el('div', { class: 'out-edit' },
    el('div', { class: 'out-head', style: OUT_ROW_STYLE },
      el('label', { class: 'check' },
        el('input', {
          type: 'checkbox', checked: !!o.enabled,
          onchange: (e) => { o.enabled = e.target.checked; drawOutputs(); paintOutputs(); scheduleSave(); },
        }), ' On'),
      el('input', {
        type: 'text', class: 'out-name-input', value: o.name ?? '', 'aria-label': 'Output name',
        style: 'flex:1 1 160px;width:auto;',
        oninput: (e) => { o.name = e.target.value; scheduleSave(); },
      }),
      el('button', {
        type: 'button', class: 'btn btn-small',
        onclick: () => {
          settings.extra_outputs.splice(i, 1);
          openOutput = -1;
          drawOutputs();
          paintOutputs();
          scheduleSave();
        },
      }, 'Remove')),
    row1,
    el('div', { class: 'row' },
      outputField('Server address', text('host', { placeholder: 'radio.example.com' })),
      outputField('Port', number('port', { min: '1', max: '65534' }))),
    row3,
    el('div', { class: 'out-foot', style: OUT_ROW_STYLE + 'justify-content:space-between;' },
      el('label', { class: 'check' },
        el('input', {
          type: 'checkbox', checked: !!o.mono,
          onchange: (e) => { o.mono = e.target.checked; scheduleSave(); },
        }), ' Mono'),
      el('button', {
        type: 'button', class: 'btn btn-small',
        onclick: () => { openOutput = -1; drawOutputs(); paintOutputs(); },
      }, 'Done ▴')));
}

// ---------------------------------------------------------------- time windows

function drawWindows() {
  if (!settings) return;
  const ar = settings.archive;
  const show = ar.mode === 'schedule';
  const box = putHidden('windows', !show);
  putHidden('btnAddWindow', !show);
  if (!box) return;
  box.replaceChildren(...(ar.windows || []).map((w, i) => {
    const days = el('span', { class: 'days' }, ...DAY_LETTERS.map((letter, d) => {
      const isOn = (w.days || []).includes(d);
      return el('button', {
        type: 'button', class: 'day' + (isOn ? ' on' : ''), title: DAY_NAMES[d],
        'aria-label': DAY_NAMES[d], 'aria-pressed': String(isOn),
        onclick: () => {
          const set = new Set(w.days || []);
          if (set.has(d)) set.delete(d);
          else set.add(d);
          w.days = Array.from(set).sort((a, b) => a - b);
          drawWindows();
          scheduleSave();
        },
      }, letter);
    }));
    return el('div', { class: 'win' },
      el('input', {
        type: 'text', class: 'win-name', value: w.name ?? '', placeholder: 'Show name', 'aria-label': 'Show name',
        oninput: (e) => { w.name = e.target.value; scheduleSave(); },
      }),
      days,
      el('input', {
        type: 'time', value: w.start ?? '', 'aria-label': 'Starts',
        onchange: (e) => { w.start = e.target.value; scheduleSave(); },
      }),
      el('span', { class: 'muted' }, 'to'),
      el('input', {
        type: 'time', value: w.end ?? '', 'aria-label': 'Ends',
        onchange: (e) => { w.end = e.target.value; scheduleSave(); },
      }),
      el('button', {
        type: 'button', class: 'win-x', 'aria-label': 'Remove this time',
        onclick: () => { ar.windows.splice(i, 1); drawWindows(); scheduleSave(); },
      }, '✕'));
  }));
}

function drawExample() {
  const box = $('arcExample');
  if (!box || !settings) return;
  const names = exampleNames(settings.archive, settings.server.station_name, new Date());
  box.replaceChildren(...names.map((n) => el('div', {}, n)));
}

// ---------------------------------------------------------------- archive folder, list, disk

function paintArcFolder() {
  const base = arcBase(settings ? settings.archive.folder : '');
  if (base) {
    putText('arcFolderName', base.slice(base.lastIndexOf('/') + 1) || base);
    putText('arcFolderPath', base);
  } else {
    putText('arcFolderName', 'No folder yet');
    putText('arcFolderPath', 'Press Browse… to pick one');
  }
}

async function refreshArchives() {
  if (!settings) return;
  paintArcFolder();
  const list = $('arcFiles');
  const folder = settings.archive.folder;
  if (!folder) {
    if (list) list.replaceChildren();
    return;
  }
  let files;
  try {
    files = await invoke('list_archives', { folder });
  } catch (e) {
    files = [];
  }
  refreshDisk(folder);
  if (!list) return;
  if (!Array.isArray(files) || !files.length) {
    list.replaceChildren(el('div', { class: 'arc-empty' }, 'No archives yet. They show up here while you record.'));
    return;
  }
  const a = status.archive || {};
  list.replaceChildren(...files.map((f) => archiveRow(f, a)));
}

function fmtCreated(sec) {
  const d = new Date(sec * 1000);
  return d.toLocaleDateString(undefined, { weekday: 'short', month: 'short', day: 'numeric' }) +
    ' · ' + d.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
}

function archiveRow(f, a) {
  const rec = !!a.current_file && a.current_file === f.path;
  const isPlaying = !!arcPlaying && arcPlaying.path === f.path;
  const size = rec ? (a.current_bytes || f.bytes) : f.bytes;
  let stateCell;
  if (rec) stateCell = el('span', { class: 'arc-rec' }, '● Recording');
  else if (isPlaying) {
    stateCell = el('span', { id: 'arcPlayTime', class: 'ok' },
      '▶ Playing ' + fmtLen(arcPlaying.audio.currentTime || 0));
  } else stateCell = el('span', {}, f.keep ? 'Saved · ★ kept' : 'Saved');

  const row = el('div', { class: 'arc-row' + (rec ? ' rec' : '') + (isPlaying ? ' playing' : '') },
    el('div', { class: 'arc-name' }, el('b', {}, arcTitle(f.path)), el('div', { class: 'small muted' }, fmtCreated(f.created))),
    el('div', { class: 'arc-state' }, stateCell),
    el('div', { class: 'arc-len mono' }, f.kbps ? fmtLen((size * 8) / (f.kbps * 1000)) : '—'),
    el('div', { class: 'arc-size mono' }, fmtBytes(size)));
  const buttons = el('div', { class: 'arc-btns' });
  if (!rec) {
    buttons.append(
      isPlaying
        ? el('button', { type: 'button', class: 'arc-stop', onclick: () => stopArchive() }, '■ Stop')
        : el('button', { type: 'button', class: 'arc-play', onclick: () => playArchive(f.path) }, '▶ Play'),
      el('button', {
        type: 'button', class: 'star' + (f.keep ? ' on' : ''),
        'aria-label': f.keep ? 'Kept forever — click to allow auto-delete' : 'Keep forever',
        'aria-pressed': String(!!f.keep),
        onclick: async () => {
          try {
            await invoke('set_keep', { folder: settings.archive.folder, path: f.path, keep: !f.keep });
          } catch (e) {
            showAlert(failureText(e));
          }
          refreshArchives();
        },
      }, f.keep ? '★' : '☆'),
      el('button', {
        type: 'button', class: 'arc-show', 'aria-label': 'Show in folder', title: f.path,
        onclick: () => invoke('show_in_folder', { path: f.path }).catch((e) => showAlert(failureText(e))),
      }, '📂'));
  }
  row.append(buttons);
  return row;
}

async function refreshDisk(folder) {
  let info;
  try {
    info = await invoke('archive_info', { folder });
  } catch (e) {
    return;
  }
  if (!info) return;
  putText('diskName', info.drive ? 'Drive ' + info.drive : 'Drive');
  const parts = diskParts(info);
  const other = $('diskOther');
  const arc = $('diskArc');
  const free = $('diskFree');
  if (parts) {
    if (other) other.style.width = parts.other + '%';
    if (arc) arc.style.width = parts.arc + '%';
    if (free) {
      const low = info.free < (settings.archive.min_free_gb + 5) * GIB;
      free.classList.toggle('warn', low);
      free.classList.toggle('ok', !low);
      free.replaceChildren(el('b', {}, fmtBytes(info.free) + ' free'), ' of ' + fmtBytes(info.total));
    }
  } else if (free) free.replaceChildren();
  putText('diskArcTxt', fmtBytes(info.archive_bytes));
  putText('arcCount', info.count ? info.count + ' files · ' + fmtBytes(info.archive_bytes) : '');
  const next = $('arcNext');
  if (next) {
    const keep = settings.archive.keep_days;
    if (info.next && keep > 0) {
      const created = new Date(info.next.created * 1000);
      const gone = new Date((info.next.created + keep * 86400) * 1000);
      const day = (d) => d.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
      next.textContent = '🗑 Next to be auto-deleted: ' + arcTitle(info.next.path) + ' (' + day(created) + ') on ' +
        day(gone) + '. Want to keep it? ★ it below.';
      next.hidden = false;
    } else next.hidden = true;
  }
}

async function playArchive(path) {
  if (arcPlaying && arcPlaying.path === path) {
    stopArchive();
    return;
  }
  if (arcPlaying) {
    try { arcPlaying.audio.pause(); } catch (e) { /* already gone */ }
    arcPlaying = null;
  }
  try {
    await invoke('archive_play', { folder: settings.archive.folder, path });
  } catch (e) {
    showAlert(failureText(e), true);
    return;
  }
  const audio = new Audio(convertFileSrc(path));
  const me = { path, audio };
  arcPlaying = me;
  audio.addEventListener('timeupdate', () => {
    if (arcPlaying === me) putText('arcPlayTime', '▶ Playing ' + fmtLen(audio.currentTime));
  });
  audio.addEventListener('ended', () => { if (arcPlaying === me) stopArchive(); });
  audio.play().catch((e) => {
    if (arcPlaying !== me) return;
    showAlert('Can’t play that file: ' + failureText(e), true);
    stopArchive();
  });
  refreshArchives();
}

function stopArchive() {
  if (arcPlaying) {
    try { arcPlaying.audio.pause(); } catch (e) { /* already gone */ }
  }
  arcPlaying = null;
  refreshArchives();
}

// ---------------------------------------------------------------- hosted-station box

function storedStation() {
  try {
    const s = JSON.parse(readStored('vorell.stream'));
    return s && typeof s === 'object' ? s : null;
  } catch (e) {
    return null;
  }
}

function paintStreamCard() {
  const card = $('ssCard');
  const station = storedStation();
  const sv = settings ? settings.server : {};
  const isOn = !!station && sv.host === station.host && Number(sv.port) === Number(station.port);
  if (card) card.classList.toggle('on', isOn);
  if (isOn) {
    putText('ssTitle', '✓ VORELLStream · ' + (station.name ?? ''));
    putText('ssSub', (station.plan ?? '') + ' plan · up to ' + (station.listeners_max ?? '') +
      ' listeners · listen link: ' + (station.listen ?? ''));
    putHidden('ssPlans', true);
    putText('ssHave', 'Update from my station code');
  } else {
    putText('ssTitle', 'No radio server yet?');
    putText('ssSub', 'Get a VORELLStream station — your own Shoutcast server, on air in a minute.');
    putHidden('ssPlans', false);
    putText('ssHave', 'Use my VORELLStream');
  }
}

function showCodeRow(open) {
  putHidden('ssCodeRow', !open);
  putHidden('ssButtons', open);
  putHidden('ssPlans', open || (!!$('ssCard') && $('ssCard').classList.contains('on')));
  putHidden('ssHave', open);
}

// Applies a looked-up station to the settings; false when it is paused.
function applyStation(station) {
  const sv = settings.server;
  sv.server_type = station.server_type || 'shoutcast2';
  sv.host = station.host;
  sv.port = station.port;
  sv.password = station.password;
  sv.sid = station.sid || 1;
  if (!sv.station_name || sv.station_name.trim().toLowerCase() === 'my station') sv.station_name = station.name;
  if (station.kbps && settings.audio.bitrate > station.kbps) settings.audio.bitrate = station.kbps;
}

async function lookupStation() {
  const field = $('ssCode');
  const code = field ? field.value.trim() : '';
  if (!code) return;
  putText('ssMsg', 'Looking up your station…');
  let station;
  try {
    station = await invoke('stream_lookup', { code });
  } catch (e) {
    putText('ssMsg', '✗ ' + failureText(e));
    return;
  }
  if (!station || station.status !== 'active') {
    putText('ssMsg', 'The station ' + ((station && station.name) || code) + ' is paused, so nothing was changed.');
    return;
  }
  applyStation(station);
  // The password lives in the settings only, never in local storage.
  const { password, ...kept } = station;
  writeStored('vorell.stream', JSON.stringify(kept));
  fillForm();
  scheduleSave();
  showCodeRow(false);
  if (field) field.value = '';
  putText('ssMsg', '✓ Done — server, port and password are filled in. Press GO VADE.');
  paintStreamCard();
}

// ---------------------------------------------------------------- wiring

function wireApp() {
  onEl('btnVade', 'click', () => (status.running ? stop() : start(true)));
  onEl('btnRecord', 'click', () => start(false));
  onEl('btnTitle', 'click', sendTitle);
  onEl('title', 'keydown', (e) => { if (e.key === 'Enter') sendTitle(); });

  onEl('brandBtn', 'click', openAbout);
  onEl('tabMenu', 'click', (e) => {
    e.stopPropagation();
    if (typeof showMenu !== 'function') return;
    const r = e.currentTarget.getBoundingClientRect();
    showMenu(r.left, r.bottom + 6, mainMenuItems());
  });
  onEl('aboutClose', 'click', () => { const d = $('aboutDlg'); if (d && d.open) d.close(); });
  onEl('aboutDlg', 'click', (e) => { if (e.target === e.currentTarget && e.currentTarget.open) e.currentTarget.close(); });
  document.addEventListener('click', (e) => {
    const link = e.target instanceof Element ? e.target.closest('[data-site]') : null;
    if (link) openSite(link.dataset.site);
  });
  onEl('btnCheckUpdate', 'click', () => checkUpdate(true));
  onEl('btnUpdateLater', 'click', () => { updateHidden = true; putHidden('updateBar', true); });
  onEl('btnUpdate', 'click', installUpdate);

  for (const id of ['host', 'port', 'password', 'sid', 'mount', 'username', 'stationName', 'genre', 'url',
    'arcName', 'arcMaxGb', 'arcMinFree']) onEl(id, 'input', scheduleSave);
  for (const id of ['public', 'device', 'bitrate', 'mono', 'arcEnabled', 'arcSplit', 'arcAlign', 'arcKeepDays']) {
    onEl(id, 'change', scheduleSave);
  }
  onEl('arcFolder', 'change', () => {
    settings.archive.folder = $('arcFolder').value.trim();
    paintArcFolder();
    refreshArchives();
    scheduleSave();
  });
  onEl('inputEnabled', 'change', (e) => {
    const dev = $('device');
    if (dev) dev.disabled = !e.target.checked;
    scheduleSave();
  });
  onEl('serverType', 'change', () => { showTypeFields(); scheduleSave(); });
  onEl('genreSel', 'change', (e) => {
    const free = $('genre');
    if (free) {
      free.hidden = e.target.value !== '__other';
      if (!free.hidden) free.focus();
    }
    scheduleSave();
  });
  onEl('inChannels', 'change', (e) => {
    const mode = wholeNumber(e.target.value);
    invoke('set_input_channels', { mode: Number.isNaN(mode) ? 0 : mode }).catch(() => {});
    scheduleSave();
  });
  onEl('autoTalk', 'change', (e) => {
    invoke('mixer_set', { key: 'auto_talk', value: e.target.checked ? 1 : 0 }).catch(() => {});
    scheduleSave();
  });
  onEl('gain', 'input', (e) => {
    const db = numberOr0(e.target.value);
    putText('gainVal', fmtGain(db));
    invoke('set_gain', { db }).catch(() => {});
    scheduleSave();
  });
  for (const radio of document.querySelectorAll('input[name="arcMode"]')) {
    radio.addEventListener('change', () => {
      if (!radio.checked) return;
      settings.archive.mode = radio.value;
      drawWindows();
      drawExample();
      scheduleSave();
    });
  }
  onEl('btnRefresh', 'click', () => fillDevices().catch(() => {}));
  onEl('btnArcRefresh', 'click', () => refreshArchives());

  onEl('btnAddOutput', 'click', () => {
    settings.extra_outputs.push(newOutput());
    openOutput = settings.extra_outputs.length - 1;
    drawOutputs();
    paintOutputs();
    scheduleSave();
  });
  onEl('btnAddWindow', 'click', () => {
    settings.archive.windows = settings.archive.windows || [];
    settings.archive.windows.push({ name: 'Morning Show', days: [0, 1, 2, 3, 4], start: '06:00', end: '09:00' });
    drawWindows();
    drawExample();
    scheduleSave();
  });

  onEl('ssPlans', 'click', () => openSite('pricing.php#streams'));
  onEl('ssHave', 'click', () => {
    showCodeRow(true);
    putText('ssMsg', 'Type the station code from your e-mail (it begins with ST-).');
    const code = $('ssCode');
    if (code) code.focus();
  });
  onEl('ssCancel', 'click', () => { showCodeRow(false); putText('ssMsg', ''); });
  onEl('ssGo', 'click', lookupStation);
  onEl('ssCode', 'keydown', (e) => { if (e.key === 'Enter') lookupStation(); });
}

// ---------------------------------------------------------------- start

async function startApp() {
  // A page without its key: every command would be refused, so the studio
  // is put away (it would read OFF AIR whatever goes out) and the user is
  // told where the key is.
  if (typeof window !== 'undefined' && window.vadeNoKey) {
    showKeyMissing(window.vadeNoKey);
    return;
  }
  if (typeof window !== 'undefined') window.addEventListener('vade-bridge', (e) => showBridgeState(e.detail));
  try {
    settings = await invoke('get_settings');
    if (!settings.archive.folder) settings.archive.folder = await invoke('default_archive_folder');
    await fillDevices();
    fillForm();
    wireApp();
  } catch (e) {
    showAlert('VORELL Vade could not start: ' + failureText(e));
    return;
  }
  saveNow();
  poll();
  refreshArchives();
  invoke('app_version').then((v) => {
    putText('appVersion', 'v' + v);
    putText('footVersion', 'v' + v);
  }, () => {});
  setTimeout(() => {
    checkUpdate(false);
    setInterval(() => checkUpdate(false), 6 * 3600 * 1000);
  }, 5000);
}

if (typeof document !== 'undefined') startApp();
