// The Video view's destinations without a browser: the editor's checks and
// the stored record, the status line of each destination while live, and
// the channel code against a fake `invoke` and a bare stand-in document.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { readFileSync } from 'node:fs';
import { pageContext, plain } from './page_scripts.mjs';

const YT = 'rtmp://a.rtmp.youtube.com/live2';
const FB = 'rtmps://live-api-s.facebook.com:443/rtmp/';

const { ctx, table } = pageContext(['app.js', 'video-dests.js']);

test('the server link check and the record the editor stores', () => {
  table('destUrlOk', [
    ['', true], ['   ', true], ['rtmp://host/app', true], ['RTMPS://host:443/app', true], [' rtmps://h/a ', true],
    ['http://host/app', false], ['https://host/app', false], ['host/app', false], ['rtmp:/host', false],
  ]);
  table('destToStore', [
    // A kind's default address is stored empty, so the program's own default follows.
    [['youtube', '', YT, ' k1 ', true], { kind: 'youtube', name: 'YouTube', url: '', key: 'k1', enabled: true }],
    [['facebook', ' Page ', ` ${FB} `, 'k2', false], { kind: 'facebook', name: 'Page', url: '', key: 'k2', enabled: false }],
    [['youtube', 'Backup', 'rtmp://b.rtmp.youtube.com/live2?backup=1', 'k', true],
      { kind: 'youtube', name: 'Backup', url: 'rtmp://b.rtmp.youtube.com/live2?backup=1', key: 'k', enabled: true }],
    [['custom', '', 'rtmp://me/vade', '', true], { kind: 'custom', name: 'My server', url: 'rtmp://me/vade', key: '', enabled: true }],
    // An unknown kind is kept and shown as an own server.
    [['twitch', '', 'rtmp://x/app', 'k', true], { kind: 'custom', name: 'My server', url: 'rtmp://x/app', key: 'k', enabled: true }],
  ]);
  table('destKind', [['youtube', 'youtube'], ['zuruvori', 'zuruvori'], ['twitch', 'custom'], [undefined, 'custom'], ['toString', 'custom']]);
});

test('the status line of a destination, live or not', () => {
  const yt = { kind: 'youtube', name: 'YT', url: '', key: 'sk-secret', enabled: true };
  const own = { kind: 'custom', name: 'Mine', url: 'RTMPS://me.example/vade', key: 'k', enabled: true };
  const rows = [
    [[yt, { state: 'vade', kbps: 2480, dropped: 0 }, true], { text: 'Vade · 2.5 Mbps', cls: 'ok' }],
    [[yt, { state: 'vade', kbps: 950, dropped: 12 }, true], { text: 'Vade · 0.9 Mbps · 12 frames skipped', cls: 'ok' }],
    [[yt, { state: 'connecting', message: '' }, true], { text: 'Connecting…', cls: 'warn' }],
    [[yt, null, true], { text: 'Connecting…', cls: 'warn' }],
    [[yt, { state: 'reconnecting', message: 'Connection refused' }, true], { text: 'Reconnecting… Connection refused', cls: 'warn' }],
    [[yt, { state: 'reconnecting', message: '' }, true], { text: 'Reconnecting…', cls: 'warn' }],
    [[yt, { state: 'error', message: 'The server refused the stream key.' }, true], { text: 'The server refused the stream key.', cls: 'bad' }],
    // A server that echoes the key back never gets it onto the screen, in
    // any case of its letters or percent-encoded; overlapping echoes are one.
    [[yt, { state: 'error', message: 'rejected sk-secret' }, true], { text: 'rejected …', cls: 'bad' }],
    [[yt, { state: 'error', message: 'The stream SK-SECRET is already publishing' }, true],
      { text: 'The stream … is already publishing', cls: 'bad' }],
    [[yt, { state: 'reconnecting', message: 'Sk%2DSeCrEt or %73k-secret%2f' }, true],
      { text: 'Reconnecting… … or …%2f', cls: 'warn' }],
    [[{ ...yt, key: 'abab' }, { state: 'error', message: 'xABABABy' }, true], { text: 'x…y', cls: 'bad' }],
    [[{ ...yt, key: 'Clé/1' }, { state: 'error', message: 'CLÉ/1 cl%C3%A9%2F1 Cl%c3%89/1' }, true],
      { text: '… … …', cls: 'bad' }],
    // Not live, or switched off: the address without its scheme, else a warning.
    [[yt, null, false], { text: 'a.rtmp.youtube.com/live2', cls: '' }],
    [[{ ...yt, enabled: false }, { state: 'vade', kbps: 1000 }, true], { text: 'a.rtmp.youtube.com/live2', cls: '' }],
    [[own, null, false], { text: 'me.example/vade', cls: '' }],
    [[{ kind: 'facebook', url: '', key: 'x', enabled: true }, null, false], { text: 'live-api-s.facebook.com:443/rtmp/', cls: '' }],
    [[{ ...yt, key: '' }, null, false], { text: 'No stream key yet', cls: 'warn' }],
  ];
  table('destLine', rows);
});

// The program hides the key by the same rule, from the same table.
test('every spelling of the key in a server\'s words becomes an ellipsis', () => {
  const rows = JSON.parse(readFileSync(new URL('../../video/key_spellings.json', import.meta.url), 'utf8'));
  assert.ok(rows.length > 0);
  // Every row in one comparison, so a failure lists each row that differs.
  const got = rows.map(({ why, key, text }) => `${why}: ${ctx.withoutKey(text, key)}`);
  assert.deepEqual(got, rows.map(({ why, want }) => `${why}: ${want}`));
});

test('live outputs belong to the enabled destinations in their order', () => {
  const dests = [{ enabled: true }, { enabled: false }, { enabled: true }, { enabled: true }];
  const status = { live: true, outputs: [{ name: 'a' }, { name: 'c' }] };
  assert.deepEqual(plain(ctx.destOutputs(dests, status)), [{ name: 'a' }, null, { name: 'c' }, null]);
  assert.deepEqual(plain(ctx.destOutputs(dests, null)), [null, null, null, null]);
});

const CH = {
  status: 'active', name: 'Night Owl TV', type: 'live', vade_too: false,
  rtmp_server: 'rtmp://tv.example/vade', rtmp_key: 'tv-key-777', viewers_max: 50, watch: 'https://tv.example/w/owl',
};

test('a found channel replaces its own entry, else goes first, and is kept without its key', () => {
  const chDest = { kind: 'zuruvori', name: 'Night Owl TV', url: 'rtmp://tv.example/vade', key: 'tv-key-777', enabled: true };
  assert.deepEqual(plain(ctx.channelDest(CH)), chDest);
  const yt = { kind: 'youtube', name: 'YT', url: '', key: 'y', enabled: true };
  const rows = [
    [[[yt], chDest], [chDest, yt]],
    [[[], chDest], [chDest]],
    // Same name, old key: replaced where it stood.
    [[[yt, { ...chDest, key: 'old', enabled: false }], chDest], [yt, chDest]],
    // Renamed channel, same key: replaced too.
    [[[yt, { ...chDest, name: 'Old name' }], chDest], [yt, chDest]],
    // Another channel entry stays; a custom entry of the same name is no channel.
    [[[{ ...chDest, name: 'Other', key: 'o' }, { ...yt, kind: 'custom', name: 'Night Owl TV' }], chDest],
      [chDest, { ...chDest, name: 'Other', key: 'o' }, { ...yt, kind: 'custom', name: 'Night Owl TV' }]],
  ];
  table('withChannel', rows);
  const kept = plain(ctx.channelToKeep(CH));
  assert.equal('rtmp_key' in kept, false);
  assert.equal(kept.watch, CH.watch);
});

test('a paused channel and a 24/7 playlist channel name the channel and are refused', () => {
  const rows = [
    [{ ...CH, status: 'paused' }, /“Night Owl TV” is paused/],
    [{ ...CH, status: 'expired', type: 'playlist' }, /“Night Owl TV” is paused/],
    [{ ...CH, type: 'playlist' }, /“Night Owl TV” is a 24\/7 channel: it plays its own videos by itself and takes no live picture/],
  ];
  for (const [ch, text] of rows) assert.match(ctx.channelProblem(ch), text);
  assert.equal(ctx.channelProblem(CH), '');
  assert.equal(ctx.channelProblem({ ...CH, type: 'playlist', vade_too: true }), '');
});

// The channel card's flow with the page's elements as plain objects.
function cardPage(answer) {
  const els = {};
  const node = (id) => (els[id] ??= {
    id, value: '', textContent: '', hidden: false, placeholder: '',
    classList: { toggle() {} }, focus() { els.focused = id; }, scrollIntoView() {}, addEventListener() {},
  });
  const store = new Map();
  const calls = [];
  const globals = {
    // The list itself is left out: its rows are the browser suite's.
    document: { getElementById: (id) => (id === 'vDests' ? null : node(id)), querySelectorAll: () => [], addEventListener() {} },
    localStorage: { getItem: (k) => (store.has(k) ? store.get(k) : null), setItem: (k, v) => store.set(k, String(v)) },
    // The main script's own start-up calls stay unanswered.
    invoke: async (name, args) => {
      if (name === 'get_settings') return new Promise(() => {});
      calls.push({ name, args });
      return answer(name, args);
    },
    setTimeout: () => 0, clearTimeout() {},
  };
  const { ctx: c } = pageContext(['app.js', 'video-dests.js'], globals);
  vm.runInContext('settings = { video: { destinations: [] } }; scheduleSave = () => { saves++; }; var saves = 0;', c);
  const run = (code) => vm.runInContext(code, c);
  return { c, els, node, store, calls, run, dests: () => plain(run('settings.video.destinations')) };
}

test('looking a code up adds the channel, stores it without the key and turns the card on', async () => {
  const p = cardPage(() => CH);
  p.run('settings.video.destinations.push({ kind: "zuruvori", name: "Night Owl TV", url: "", key: "old", enabled: false })');
  p.node('tvCode').value = '  TV-1234 ';
  await p.run('tvLookup()');
  assert.deepEqual(plain(p.calls), [{ name: 'tv_lookup', args: { code: 'TV-1234' } }]);
  assert.deepEqual(p.dests(), [plain(p.run('channelDest')(CH))]);
  assert.equal(p.run('saves'), 1);
  assert.equal(p.els.tvMsg.textContent, '✓ Done — “Night Owl TV” is in your list and turned on. Press GO VADE WITH VIDEO.');
  assert.equal(p.els.tvCodeRow.hidden, true);
  assert.equal(p.els.tvCode.value, '');
  for (const [, value] of p.store) assert.ok(!value.includes('tv-key-777'), 'no key in local storage');
  assert.equal(JSON.parse(p.store.get('vorell.tv')).name, 'Night Owl TV');
  assert.equal(p.els.tvTitle.textContent, '✓ VORELL TV · Night Owl TV');
  assert.equal(p.els.tvSub.textContent, 'up to 50 viewers · watch page: https://tv.example/w/owl');
  assert.equal(p.els.tvPlans.hidden, false);
  assert.equal(p.els.tvHave.textContent, 'Update from my channel code');
});

test('a refused channel, a failed look-up and an empty code add nothing', async () => {
  const rows = [
    [() => ({ ...CH, status: 'paused' }), /is paused/],
    [() => ({ ...CH, type: 'playlist', vade_too: false }), /24\/7/],
    [() => { throw 'That channel code was not found.'; }, /^✗ That channel code was not found\.$/],
    [() => null, /^✗ That channel code was not found\.$/],
  ];
  for (const [answer, text] of rows) {
    const p = cardPage(answer);
    p.node('tvCode').value = 'TV-9';
    await p.run('tvLookup()');
    assert.match(p.els.tvMsg.textContent, text);
    assert.deepEqual(p.dests(), []);
    assert.equal(p.store.size, 0);
    assert.equal(p.run('saves'), 0);
  }
  const p = cardPage(() => CH);
  p.node('tvCode').value = '   ';
  await p.run('tvLookup()');
  assert.deepEqual(p.calls, []);
});

test('the card is on only with a kept channel and a channel entry that has a key', () => {
  const ch = { kind: 'zuruvori', key: 'k' };
  const rows = [
    [[{ name: 'A' }, [ch]], true],
    [[{ name: 'A' }, [{ ...ch, key: '' }]], false],
    [[{ name: 'A' }, [{ kind: 'youtube', key: 'k' }]], false],
    [[null, [ch]], false],
  ];
  table('tvCardOn', rows);
});

test('the watch page opens, and the account page where it cannot', async () => {
  for (const [watchFails, want] of [[false, ['open_watch']], [true, ['open_watch', 'open_site']]]) {
    const p = cardPage((name) => {
      if (name === 'open_watch' && watchFails) throw new Error('no');
      return null;
    });
    p.store.set('vorell.tv', JSON.stringify({ name: 'A', watch: 'https://tv.example/w/a' }));
    await p.run('openWatch()');
    assert.deepEqual(p.calls.map((c) => c.name), want);
    assert.deepEqual(plain(p.calls[0].args), { url: 'https://tv.example/w/a' });
    if (watchFails) assert.deepEqual(plain(p.calls[1].args), { page: 'account.php' });
  }
});

// The list drawn into plain stand-in elements, live or not.
function listPage() {
  class Node {
    constructor(tag) {
      Object.assign(this, { tag, children: [], style: {}, hidden: false, disabled: false, checked: false, type: '', className: '', title: '' });
    }
    append(c) { this.children.push(c); }
    replaceChildren(...c) { this.children = c; }
    addEventListener() {}
    setAttribute(k, v) { this[k] = v; }
    get text() { return this.children.map((c) => (c instanceof Node ? c.text : c.data)).join(''); }
  }
  const list = new Node('ul');
  const document = {
    getElementById: (id) => (id === 'vDests' ? list : null),
    createElement: (tag) => new Node(tag),
    createTextNode: (data) => ({ data }),
  };
  const { ctx: c } = pageContext(['app.js', 'video-output.js', 'video-dests.js'],
    { Node, document, invoke: () => new Promise(() => {}), setTimeout: () => 0, clearTimeout() {} });
  const run = (code) => vm.runInContext(code, c);
  const find = (n, tag) => (n.tag === tag ? [n] : []).concat(...n.children.filter((k) => k instanceof Node).map((k) => find(k, tag)));
  const shown = () => list.children.map((li) => ({
    name: find(li, 'b')[0]?.text, line: find(li, 'small')[0]?.text ?? li.text,
    editHidden: find(li, 'button')[0]?.hidden, switchOff: find(li, 'input')[0]?.disabled,
  }));
  return { run, shown };
}

test('while live each enabled place shows its own output, without Edit and with its switch locked', () => {
  const p = listPage();
  p.run('settings = { video: { destinations: [] } }');
  p.run('renderDests()');
  assert.deepEqual(p.shown(), [{ name: undefined, line: 'Add where to go live: YouTube, Facebook or your own server.', editHidden: undefined, switchOff: undefined }]);
  p.run(`settings.video.destinations = [
    { kind: 'youtube', name: 'YT', url: '', key: 'k1', enabled: true },
    { kind: 'facebook', name: '', url: '', key: 'k2', enabled: false },
    { kind: 'custom', name: 'Mine', url: 'rtmp://me/vade', key: 'k3', enabled: true }]`);
  p.run('renderDests()');
  assert.deepEqual(p.shown(), [
    { name: 'YT', line: 'a.rtmp.youtube.com/live2', editHidden: false, switchOff: false },
    { name: 'Facebook', line: 'live-api-s.facebook.com:443/rtmp/', editHidden: false, switchOff: false },
    { name: 'Mine', line: 'me/vade', editHidden: false, switchOff: false },
  ]);
  p.run(`vVade = true; vStatus = { live: true, outputs: [
    { state: 'vade', kbps: 2500, dropped: 3 }, { state: 'reconnecting', message: 'Connection reset' }] }`);
  p.run('renderDests()');
  assert.deepEqual(p.shown(), [
    { name: 'YT', line: 'Vade · 2.5 Mbps · 3 frames skipped', editHidden: true, switchOff: true },
    { name: 'Facebook', line: 'live-api-s.facebook.com:443/rtmp/', editHidden: true, switchOff: true },
    { name: 'Mine', line: 'Reconnecting… Connection reset', editHidden: true, switchOff: true },
  ]);
});
