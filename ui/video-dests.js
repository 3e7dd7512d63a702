'use strict';
// Video view, where the video goes live: the list of destinations with
// their live status, the editor sheet for one of them, and the channel-code
// card that adds the hosted TV channel found by its code.
//
// Stream keys live only in the settings' destinations and in the editor's
// password field: never in a message, a title, the status line or local
// storage ("vorell.tv" keeps the channel without its `rtmp_key`).
//
// Uses the main script's `invoke`, `$`, `el`, `putText`, `putHidden`,
// `onEl`, `readStored`, `writeStored`, `failureText`, `scheduleSave`; the
// studio core's `vset` and `vMsg`; the output side's `vVade` and
// `vStatus`. Each is looked up when used, so the pure helpers load alone.

// The YouTube and Facebook addresses are the program's own defaults for
// those kinds: an address equal to one is stored empty.
const DEST_KIND = {
  youtube: { name: 'YouTube', icon: '▶', color: '#FF0000', url: 'rtmp://a.rtmp.youtube.com/live2' },
  facebook: { name: 'Facebook', icon: 'f', color: '#1877F2', url: 'rtmps://live-api-s.facebook.com:443/rtmp/' },
  custom: { name: 'My server', icon: 'TV', color: '#334155', url: '' },
  zuruvori: { name: 'VORELL TV', icon: '📺', color: '#FF5A36', url: '' },
};

const TV_KEY = 'vorell.tv';
const TV_FIRST_PAINT_MS = 300;
const VD_KEY_FOCUS_MS = 30;
const VD_BAD_URL = 'The server link must start with rtmp:// or rtmps://';
const VD_OWN_SERVER = 'rtmp://your-server/vade';

// The destination being edited: its index (-1 for a new one), its kind and
// whether it is switched on.
let vdEdit = null;

// ---------------------------------------------------------------- pure helpers

// The kind a destination is shown as: an unknown one is "custom".
function destKind(kind) {
  return Object.prototype.hasOwnProperty.call(DEST_KIND, kind) ? kind : 'custom';
}

function destUrlOk(url) {
  const u = String(url ?? '').trim();
  return u === '' || /^rtmps?:\/\//i.test(u);
}

// The record kept in the settings for what the editor holds.
function destToStore(kind, name, url, key, enabled) {
  const k = destKind(kind);
  const u = String(url ?? '').trim();
  return {
    kind: k,
    name: String(name ?? '').trim() || DEST_KIND[k].name,
    url: u === DEST_KIND[k].url ? '' : u,
    key: String(key ?? '').trim(),
    enabled: !!enabled,
  };
}

// The address shown for a destination: its own, else its kind's.
function destAddress(dest) {
  return String(dest.url || DEST_KIND[destKind(dest.kind)].url).replace(/^rtmps?:\/\//i, '');
}

// One character of a key as a test for one character of a text: the same
// after simple case folding, which the "u" and "i" flags compare by.
function keyCharTest(c) {
  return new RegExp(`^\\u{${c.codePointAt(0).toString(16)}}$`, 'ui');
}

const KEY_ESCAPES = /(?:%[0-9a-f]{2}){1,4}/iy;

// A run of "%XX" from `i` read as the UTF-8 of one character: {ch, end},
// or null.
function escapedChar(t, i) {
  KEY_ESCAPES.lastIndex = i;
  const run = KEY_ESCAPES.exec(t);
  if (!run) return null;
  const lead = parseInt(run[0].slice(1, 3), 16);
  const n = lead < 0x80 ? 1 : lead < 0xc2 ? 0 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : lead < 0xf5 ? 4 : 0;
  if (!n || run[0].length < 3 * n) return null;
  try {
    return { ch: decodeURIComponent(run[0].slice(0, 3 * n)), end: i + 3 * n };
  } catch {
    return null;
  }
}

// Where the longest spelling of the key that starts at `at` ends; `at`
// when none does. A '%' of the key may stand as itself or as "%25", so
// every way is followed.
function keySpellingEnd(t, at, keyChars) {
  let ends = [at];
  for (const same of keyChars) {
    const next = new Set();
    for (const i of ends) {
      if (i >= t.length) continue;
      const ch = String.fromCodePoint(t.codePointAt(i));
      if (same.test(ch)) next.add(i + ch.length);
      const e = escapedChar(t, i);
      if (e && same.test(e.ch)) next.add(e.end);
    }
    if (!next.size) return at;
    ends = [...next];
  }
  return Math.max(...ends);
}

// A text from outside with every spelling of the destination's key cut
// out, should a server ever echo it back, by the program's own rule: each
// character of the key as any character of the same simple case folding,
// as it is or as the "%XX" of its UTF-8 bytes; from each place the longest
// stretch, which becomes one "…", overlapping ones as one, touching ones
// two, until nothing changes. A key of any length is hidden.
function withoutKey(text, key) {
  let t = String(text ?? '');
  if (!key) return t;
  const keyChars = Array.from(String(key), keyCharTest);
  for (;;) {
    let out = '';
    let kept = 0;
    for (let i = 0; i < t.length; i++) {
      const end = keySpellingEnd(t, i, keyChars);
      if (end === i) continue;
      if (i >= kept) out += t.slice(kept, i) + '…';
      kept = Math.max(kept, end);
    }
    if (kept === 0) return t;
    const next = out + t.slice(kept);
    if (next === t) return t;
    t = next;
  }
}

// The live output of each destination: outputs come in the order of the
// enabled destinations; a disabled one has none.
function destOutputs(dests, status) {
  const outs = (status && Array.isArray(status.outputs)) ? status.outputs : [];
  let next = 0;
  return dests.map((d) => (d && d.enabled ? outs[next++] || null : null));
}

// The status line of one destination: {text, cls} with cls "ok", "warn",
// "bad" or "".
function destLine(dest, out, live) {
  if (live && dest.enabled) {
    if (!out || out.state === 'connecting') return { text: 'Connecting…', cls: 'warn' };
    if (out.state === 'vade') {
      let text = `Vade · ${((Number(out.kbps) || 0) / 1000).toFixed(1)} Mbps`;
      if (out.dropped > 0) text += ` · ${out.dropped} frames skipped`;
      return { text, cls: 'ok' };
    }
    const message = withoutKey(out.message, dest.key);
    if (out.state === 'error') return { text: message, cls: 'bad' };
    return { text: `Reconnecting… ${message}`.trim(), cls: 'warn' };
  }
  if (dest.key) return { text: destAddress(dest), cls: '' };
  return { text: 'No stream key yet', cls: 'warn' };
}

// Why a found channel cannot take the live picture, or '' when it can.
function channelProblem(ch) {
  const name = String(ch.name ?? '');
  if (ch.status !== 'active') {
    return `The channel “${name}” is paused, so it can't go live now. Nothing was added.`;
  }
  if (ch.type === 'playlist' && !ch.vade_too) {
    return `The channel “${name}” is a 24/7 channel: it plays its own videos by itself and takes no live picture. Nothing was added.`;
  }
  return '';
}

function channelDest(ch) {
  return {
    kind: 'zuruvori',
    name: String(ch.name ?? ''),
    url: String(ch.rtmp_server ?? ''),
    key: String(ch.rtmp_key ?? ''),
    enabled: true,
  };
}

// The list with the channel in it: it replaces the first channel entry of
// the same name or key, else it goes first.
function withChannel(dests, dest) {
  const list = dests.slice();
  const at = list.findIndex((d) => d && d.kind === 'zuruvori'
    && (d.name === dest.name || (dest.key !== '' && d.key === dest.key)));
  if (at >= 0) list[at] = dest;
  else list.unshift(dest);
  return list;
}

// A found channel as local storage may keep it.
function channelToKeep(ch) {
  const { rtmp_key, ...kept } = ch;
  return kept;
}

// The card is on when a channel is kept and a channel entry with a key is
// in the list.
function tvCardOn(kept, dests) {
  return !!kept && typeof kept === 'object'
    && dests.some((d) => d && d.kind === 'zuruvori' && String(d.key ?? '') !== '');
}

// ---------------------------------------------------------------- page state

function vdSettings() {
  if (typeof vset === 'function') return vset();
  if (typeof settings === 'undefined' || !settings) return { destinations: [] };
  settings.video = settings.video || {};
  return settings.video;
}

function vdList() {
  const vs = vdSettings();
  if (!Array.isArray(vs.destinations)) vs.destinations = [];
  return vs.destinations;
}

function vdLive() {
  return typeof vVade !== 'undefined' && !!vVade;
}

function vdSay(text, bad) {
  if (typeof vMsg === 'function') vMsg(text, bad);
}

function vdSave() {
  if (typeof scheduleSave === 'function') scheduleSave();
}

function keptChannel() {
  try {
    const kept = JSON.parse(readStored(TV_KEY));
    return kept && typeof kept === 'object' && !Array.isArray(kept) ? kept : null;
  } catch (e) {
    return null;
  }
}

// ---------------------------------------------------------------- the list

function destRow(dest, index, out, live) {
  const kind = DEST_KIND[destKind(dest.kind)];
  const line = destLine(dest, out, live);
  const box = el('input', {
    type: 'checkbox', checked: !!dest.enabled, disabled: live, 'aria-label': 'On / off',
    onchange: () => {
      dest.enabled = box.checked;
      vdSave();
      renderDests();
    },
  });
  const edit = el('button', { type: 'button', class: 'btn btn-small btn-plain2', onclick: () => openDest(index) }, 'Edit');
  edit.hidden = live;
  const icon = el('span', { class: 'vd-icon', 'aria-hidden': 'true' }, kind.icon);
  icon.style.background = kind.color;
  return el('li', { class: 'vd-row' + (dest.enabled ? '' : ' off') },
    icon,
    el('span', { class: 'vd-what' },
      el('b', {}, dest.name || kind.name),
      el('small', { class: 'vd-line ' + line.cls }, line.text)),
    edit,
    el('label', { class: 'mini-switch', title: live ? 'Stop the video to change it' : 'On / off' }, box, el('span')));
}

function renderDests() {
  const list = $('vDests');
  if (!list) return;
  const dests = vdList();
  if (!dests.length) {
    list.replaceChildren(el('li', { class: 'vd-empty' }, 'Add where to go live: YouTube, Facebook or your own server.'));
    return;
  }
  const live = vdLive();
  const outs = destOutputs(dests, live && typeof vStatus !== 'undefined' ? vStatus : null);
  list.replaceChildren(...dests.map((d, i) => destRow(d || {}, i, outs[i], live)));
}

// ---------------------------------------------------------------- the editor

function vdNote(text) {
  const note = putText('vdMsg', text);
  if (note) note.classList.toggle('bad-text', !!text);
}

function vdShowKind(kind, stored) {
  vdEdit.kind = kind;
  const k = DEST_KIND[kind];
  $('vdName').value = stored.name || k.name;
  $('vdUrl').value = stored.url || k.url;
  $('vdUrl').placeholder = kind === 'custom' || kind === 'zuruvori' ? VD_OWN_SERVER : k.url;
  for (const b of document.querySelectorAll('#vdKinds [data-kind]')) b.classList.toggle('on', b.dataset.kind === kind);
}

// `index` of the entry to edit, or -1 for a new one of `kind`.
function openDest(index, kind = 'youtube') {
  const dests = vdList();
  const old = index >= 0 ? dests[index] : null;
  if (index >= 0 && !old) return;
  const start = old ? destKind(old.kind) : (kind === 'zuruvori' ? 'youtube' : destKind(kind));
  vdEdit = { index: old ? index : -1, kind: start, enabled: old ? !!old.enabled : true };
  putHidden('vdKinds', !!old);
  putHidden('vdDelete', !old);
  vdNote('');
  vdShowKind(start, old || {});
  $('vdKey').value = old ? String(old.key ?? '') : '';
  putHidden('vDestWrap', false);
  setTimeout(() => {
    const key = $('vdKey');
    if (key && vdEdit) key.focus();
  }, VD_KEY_FOCUS_MS);
}

function closeDest() {
  vdEdit = null;
  putHidden('vDestWrap', true);
  const key = $('vdKey');
  if (key) key.value = '';
}

function saveDest() {
  if (!vdEdit) return;
  const url = $('vdUrl');
  if (!destUrlOk(url.value)) {
    url.focus();
    vdNote(VD_BAD_URL);
    return;
  }
  const dest = destToStore(vdEdit.kind, $('vdName').value, url.value, $('vdKey').value, vdEdit.enabled);
  const dests = vdList();
  if (vdEdit.index >= 0 && vdEdit.index < dests.length) dests[vdEdit.index] = dest;
  else dests.push(dest);
  vdSave();
  renderDests();
  closeDest();
  vdSay('', false);
  paintTvCard();
}

function deleteDest() {
  if (!vdEdit) return;
  const dests = vdList();
  if (vdEdit.index >= 0) dests.splice(vdEdit.index, 1);
  vdSave();
  renderDests();
  closeDest();
  paintTvCard();
}

function pickDestKind(kind) {
  if (!vdEdit) return;
  if (kind === 'zuruvori') {
    closeDest();
    tvAsk();
    return;
  }
  vdShowKind(destKind(kind), {});
}

// ---------------------------------------------------------------- the channel card

function tvSay(text, cls = '') {
  const line = putText('tvMsg', text);
  if (line) {
    line.classList.toggle('bad-text', cls === 'bad');
    line.classList.toggle('ok', cls === 'ok');
  }
}

function tvAsk() {
  putHidden('tvCodeRow', false);
  tvSay('Paste the channel code from your email (it starts with TV-).');
  const card = $('tvCard');
  if (card && card.scrollIntoView) card.scrollIntoView({ block: 'nearest' });
  const code = $('tvCode');
  if (code) code.focus();
}

function tvCancel() {
  putHidden('tvCodeRow', true);
  tvSay('');
}

async function tvLookup() {
  const input = $('tvCode');
  const code = input ? input.value.trim() : '';
  if (!code) return;
  tvSay('Looking up your channel…');
  let ch;
  try {
    ch = await invoke('tv_lookup', { code });
  } catch (e) {
    tvSay('✗ ' + failureText(e), 'bad');
    return;
  }
  if (!ch || typeof ch !== 'object' || Array.isArray(ch)) {
    tvSay('✗ That channel code was not found.', 'bad');
    return;
  }
  const problem = channelProblem(ch);
  if (problem) {
    tvSay(problem, 'bad');
    return;
  }
  const dest = channelDest(ch);
  const vs = vdSettings();
  vs.destinations = withChannel(vdList(), dest);
  writeStored(TV_KEY, JSON.stringify(channelToKeep(ch)));
  vdSave();
  renderDests();
  putHidden('tvCodeRow', true);
  if (input) input.value = '';
  tvSay(`✓ Done — “${dest.name}” is in your list and turned on. Press GO VADE WITH VIDEO.`, 'ok');
  paintTvCard();
}

function openWatch() {
  const kept = keptChannel();
  const url = kept ? String(kept.watch ?? '') : '';
  return invoke('open_watch', { url }).catch(() => invoke('open_site', { page: 'account.php' }).catch(() => {}));
}

function paintTvCard() {
  if (!$('tvCard')) return;
  const kept = keptChannel();
  const on = tvCardOn(kept, vdList());
  if (on) {
    putText('tvTitle', '✓ VORELL TV · ' + String(kept.name ?? ''));
    putText('tvSub', `up to ${kept.viewers_max ?? ''} viewers · watch page: ${kept.watch ?? ''}`);
    putText('tvPlans', 'Open my watch page ↗');
    putText('tvHave', 'Update from my channel code');
  } else {
    putText('tvTitle', 'VORELL TV — your own TV channel');
    putText('tvSub', 'A watch page to share, a link for smart TVs and IPTV apps, and a player for your website. Vade or 24/7.');
    putText('tvHave', 'I have one');
  }
  putHidden('tvPlans', !on);
  const card = $('tvCard');
  card.classList.toggle('on', on);
}

// ---------------------------------------------------------------- binding

function bindDests() {
  onEl('vAddDest', 'click', () => openDest(-1, 'youtube'));
  for (const b of document.querySelectorAll('#vdKinds [data-kind]')) {
    b.addEventListener('click', () => pickDestKind(b.dataset.kind));
  }
  onEl('vdSave', 'click', saveDest);
  onEl('vdDelete', 'click', deleteDest);
  onEl('vdClose', 'click', closeDest);
  onEl('vDestWrap', 'click', (e) => {
    if (e.target === e.currentTarget) closeDest();
  });
  document.addEventListener('keydown', (e) => {
    const wrap = $('vDestWrap');
    if (e.key === 'Escape' && wrap && !wrap.hidden) closeDest();
  });
  onEl('tvGo', 'click', tvLookup);
  onEl('tvCode', 'keydown', (e) => {
    if (e.key === 'Enter') tvLookup();
  });
  onEl('tvCancel', 'click', tvCancel);
  onEl('tvPlans', 'click', () => {
    if (tvCardOn(keptChannel(), vdList())) openWatch();
  });
  onEl('tvHave', 'click', tvAsk);
  renderDests();
  setTimeout(paintTvCard, TV_FIRST_PAINT_MS);
}
