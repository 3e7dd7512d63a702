// The video playlist's logic without a browser: link entries, proxy
// addresses, the HLS rule, the order of play, the item menu, editing and
// the saved lists, against a fake `invoke` and the page's settings object.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { pageContext, plain } from './page_scripts.mjs';

const settle = () => new Promise((r) => setImmediate(r));

function page() {
  const calls = [];
  const answers = {};
  const msgs = [];
  const timers = [];
  const invoke = (name, args) => {
    calls.push({ name, args: plain(args) });
    const a = answers[name];
    if (a instanceof Error) return Promise.reject(a);
    return Promise.resolve(typeof a === 'function' ? a(args) : a);
  };
  const { ctx, table } = pageContext(
    // In the page's order, with the Video view's scripts that load after it.
    ['app.js', 'ctxmenu.js', 'decks.js', 'library-list.js', 'autodj.js', 'video-aac.js', 'video-output.js',
      'video-list.js', 'video-picture.js', 'video-overlay.js', 'video-dests.js'],
    { invoke, setTimeout: (fn, ms) => timers.push({ fn, ms }), clearTimeout: () => {} },
  );
  // A document only now, so no script started itself at load.
  ctx.document = { getElementById: () => null };
  ctx.vMsg = (text, bad) => msgs.push([text, !!bad]);
  const run = (code) => vm.runInContext(code, ctx);
  run('settings = { video: { fps: 30 } }');
  const vs = () => plain(run('settings.video'));
  const deckCalls = async () => {
    await settle();
    await settle();
    return calls.filter((c) => c.name === 'deck_cmd').map((c) => [c.args.deck, c.args.cmd]);
  };
  return { ctx, table, run, calls, answers, msgs, timers, vs, deckCalls };
}

// A page with `paths` as the list in use, loaded with every file admitted.
async function loaded(paths, more = {}) {
  const p = page();
  p.run(`settings.video = ${JSON.stringify({ fps: 30, lists: [{ name: 'Show', items: paths }], list_name: 'Show', ...more })}`);
  p.answers.vlist_allow = (a) => a.paths.filter((x) => !x.startsWith('http'));
  await p.run('vlLoad()');
  return p;
}

test('link entries read as the radio playlist writes them', () => {
  const { table, run } = page();
  table('readLink', [
    ['https://tv.example/live.m3u8#vorell=30;Morning%20TV', { url: 'https://tv.example/live.m3u8', minutes: 30, name: 'Morning TV' }],
    ['https://tv.example:8443/a?b=1#vorell=5;', { url: 'https://tv.example:8443/a?b=1', minutes: 5, name: 'tv.example:8443' }],
    ['http://tv.example/x#vorell=0;A', { url: 'http://tv.example/x', minutes: 1, name: 'A' }],
    ['http://tv.example/x#vorell=2000;A', { url: 'http://tv.example/x', minutes: 1440, name: 'A' }],
    ['http://tv.example/x', { url: 'http://tv.example/x', minutes: 60, name: 'tv.example' }],
    ['http://tv.example/x#other', { url: 'http://tv.example/x', minutes: 60, name: 'tv.example' }],
    ['http://tv.example/x#vorell=15', { url: 'http://tv.example/x', minutes: 60, name: 'tv.example' }],
    ['http://tv.example/x#vorell=ten;A', { url: 'http://tv.example/x', minutes: 60, name: 'A' }],
    ['http://tv.example/x#vorell=15;%E0%A4%A', { url: 'http://tv.example/x', minutes: 15, name: 'tv.example' }],
    ['http://tv.example/x#vorell=15;%20%20', { url: 'http://tv.example/x', minutes: 15, name: 'tv.example' }],
  ]);
  // What the link box stores reads back the same.
  assert.deepEqual(plain(run('readLink(makeLink("https://a.example/v.mp4#x", "Ünï; 100%", 90))')),
    { url: 'https://a.example/v.mp4', minutes: 90, name: 'Ünï; 100%' });
  table('vlItem', [
    [['https://a.example/v.mp4#vorell=9;Clip', false], { path: 'https://a.example/v.mp4#vorell=9;Clip', name: 'Clip', missing: false, bad: false }],
    [['/home/dj/Videos/intro.mp4', true], { path: '/home/dj/Videos/intro.mp4', name: 'intro.mp4', missing: true, bad: false }],
    [['/home/dj/a\\b.mp4', false], { path: '/home/dj/a\\b.mp4', name: 'b.mp4', missing: false, bad: false }],
  ]);
});

test('the link box cleans what was typed', () => {
  const { table } = page();
  table('vlLinkAddress', [
    ['  tv.example/live.m3u8  ', 'https://tv.example/live.m3u8'],
    ['HTTP://tv.example/a#b', 'HTTP://tv.example/a'],
    ['http://tv.example/a', 'http://tv.example/a'],
    ['   ', ''],
  ]);
  table('vlLinkMinutes', [['', 60], ['abc', 60], ['0', 1], ['-4', 1], ['12.7', 12], ['2000', 1440], [' 45 ', 45]]);
  table('vlLinkVerdict', [
    [['#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n', 'application/vnd.apple.mpegurl'], '✓ Vade TV link found (several qualities).'],
    [['#EXTM3U\n#EXTINF:4,\nseg0.ts\n', 'text/plain'], '✓ Vade TV link found.'],
    [['\0\0\0 ftypisom', 'video/mp4'], '✓ Video link found.'],
    [['<html>', 'text/html'], '✓ The link answers. If it is a web page, use “Web page” as the picture instead.'],
  ]);
});

test('outside addresses go through the proxy once, and HLS requests are reopened through it', () => {
  const { table, run } = page();
  const pre = '/m/tok/vrelay/';
  const origin = 'http://127.0.0.1:4000';
  table('vlProxy', [
    [['http://tv.example/a/b.m3u8?x=1', pre, origin], '/m/tok/vrelay/http/tv.example/a/b.m3u8?x=1'],
    [['HTTPS://tv.example:8443/v.mp4', pre, origin], '/m/tok/vrelay/https/tv.example:8443/v.mp4'],
    [['/m/tok/vrelay/https/tv.example/v.mp4', pre, origin], '/m/tok/vrelay/https/tv.example/v.mp4'],
    [['http://127.0.0.1:4000/m/tok/vrelay/http/tv.example/s1.ts', pre, origin], 'http://127.0.0.1:4000/m/tok/vrelay/http/tv.example/s1.ts'],
    [['ftp://tv.example/v.mp4', pre, origin], 'ftp://tv.example/v.mp4'],
    [['blob:http://127.0.0.1:4000/1', pre, origin], 'blob:http://127.0.0.1:4000/1'],
  ]);
  table('vlIsHlsUrl', [
    ['https://tv.example/live.m3u8', true], ['https://tv.example/LIVE.M3U', true],
    ['https://tv.example/live.m3u8?token=a', true], ['https://tv.example/list.m3u?x', true],
    ['https://tv.example/live.m3u8x', false], ['https://tv.example/m3u8', false],
    ['https://tv.example/live.m3u8/seg.ts', false], ['https://tv.example/v.mp4', false],
  ]);
  // Without the library nothing plays as HLS.
  assert.equal(run('vlUseHls("https://tv.example/live.m3u8")'), false);

  run('vadeMediaPrefix = "/m/tok/vrelay/"');
  const opened = [];
  const xhr = { open: (...a) => opened.push(a) };
  const list = run('vlHlsConfig(false)');
  const tv = run('vlHlsConfig(true)');
  assert.deepEqual([list.enableWorker, list.lowLatencyMode, list.liveSyncDurationCount], [false, false, 3]);
  assert.deepEqual([tv.enableWorker, 'lowLatencyMode' in tv, tv.liveSyncDurationCount], [false, false, 3]);
  list.xhrSetup(xhr, 'https://cdn.example/seg1.ts');
  list.xhrSetup(xhr, '/m/tok/vrelay/https/cdn.example/seg2.ts');
  assert.deepEqual(opened, [['GET', '/m/tok/vrelay/https/cdn.example/seg1.ts', true]]);
});

test('the next item: shuffle alternates two, leaves one alone, and the end stops only automatic steps without loop', () => {
  const { run } = page();
  const next = (cur, n, opts, r) => run(`vlNextIndex(${cur}, ${n}, ${JSON.stringify(opts)}, () => ${r})`);
  for (const r of [0, 0.3, 0.99]) {
    assert.equal(next(0, 2, { shuffle: true, loop: false, auto: true }, r), 1);
    assert.equal(next(1, 2, { shuffle: true, loop: false, auto: true }, r), 0);
    assert.equal(next(0, 1, { shuffle: true, loop: true, auto: true }, r), 0);
    assert.notEqual(next(2, 5, { shuffle: true, loop: true, auto: true }, r), 2);
  }
  const rows = [
    // cur, n, loop, auto → index
    [0, 3, false, true, 1],
    [2, 3, false, true, -1],
    [2, 3, true, true, 0],
    [2, 3, false, false, 0],
    [-1, 3, false, true, 0],
    [0, 0, true, false, -1],
  ];
  for (const [cur, n, loop, auto, want] of rows) {
    assert.equal(next(cur, n, { shuffle: false, loop, auto }, 0), want, JSON.stringify({ cur, n, loop, auto }));
  }
});

test('the end of the list without loop stops it and starts again only the decks it paused', async () => {
  const p = await loaded(['/v/a.mp4', '/v/b.mp4'], { list_loop: false });
  p.run('mix = { decks: [{ playing: true }, { playing: false }] }');
  p.run('globalThis.polled = 0; pollMix = () => { polled += 1; }');
  p.run('vlPlayAt(1)');
  assert.deepEqual(await p.deckCalls(), [[0, 'pause']]);
  // The decks' status is asked again once the commands went.
  assert.equal(p.run('polled'), 1);
  // A deck started meanwhile is not the list's to restart.
  p.run('mix.decks[1].playing = true');
  p.run('vlNext(true)');
  assert.equal(p.run('vlPlaying'), false);
  assert.deepEqual(await p.deckCalls(), [[0, 'pause'], [0, 'play']]);

  // The button goes round to the first item even without loop.
  p.run('vlPlayAt(1)');
  p.run('vlNext(false)');
  assert.deepEqual([p.run('vlPlaying'), p.run('vlIdx')], [true, 0]);
  assert.deepEqual(await p.deckCalls(), [[0, 'pause'], [0, 'play'], [0, 'pause'], [1, 'pause']]);
});

test('failed items are skipped until every one failed in a row, then the list stops', async () => {
  const p = await loaded(['/v/a.mp4', '/v/b.mp4', '/v/c.mp4']);
  p.run('vlPlayAt(0)');
  p.run('{ const s = vlSeq; vlFailed(s); vlFailed(s); }'); // the element's error and its refused play
  assert.deepEqual([p.run('vlIdx'), p.run('vlFails'), p.run('vlPlaying')], [1, 1, true]);
  p.run('vlFailed(vlSeq)');
  p.run('vlFailed(vlSeq)');
  assert.equal(p.run('vlPlaying'), false);
  assert.deepEqual(p.msgs.at(-1), ['None of these videos can be played here — use MP4 (H.264) files.', true]);
  assert.deepEqual(plain(p.run('vlItems.map((i) => i.bad)')), [true, true, true]);
  // Started again, the row of failures starts anew.
  p.run('vlPlayAt(0); vlFailed(vlSeq); vlStop()');
  p.run('vlPlayAt(0); vlFailed(vlSeq); vlFailed(vlSeq)');
  assert.deepEqual([p.run('vlIdx'), p.run('vlPlaying')], [2, true]);
  p.run('vlStop()');
  p.run('vlItems = []; vlPlayAt(0)');
  assert.deepEqual(p.msgs.at(-1), ['Add some videos to the playlist first.', true]);
});

test('a link item plays its minutes, then the next item', async () => {
  const p = await loaded(['/v/a.mp4', 'https://tv.example/v.mp4#vorell=2;Clip']);
  p.run('vlPlayAt(-1)');
  assert.equal(p.run('vlIdx'), 1);
  const timer = p.timers.at(-1);
  assert.equal(timer.ms, 120000);
  timer.fn();
  assert.equal(p.run('vlIdx'), 0);
  // A timer of an item no longer playing does nothing.
  timer.fn();
  assert.equal(p.run('vlIdx'), 0);
});

test('the item menu: what is disabled where', async () => {
  const p = await loaded(['/v/a.mp4', '/v/b.mp4', 'https://tv.example/c.m3u8#vorell=5;C', '/v/d.mp4']);
  const menu = (i) => plain(p.run(`vlMenuItems(${i})`)).map((m) => (m === '-' ? '-' : m.label + (m.off ? ' (off)' : '') + (m.danger ? ' (!)' : '')));
  const offs = (i) => plain(p.run(`vlMenuItems(${i})`)).filter((m) => m !== '-' && m.off).map((m) => m.label.trim());
  assert.deepEqual(menu(0), [
    '▶  Play now', '⏭  Play next (off)', '-',
    '⤒  Move to the top (off)', '↑  Move up (off)', '↓  Move down', '⤓  Move to the bottom', '-',
    '📂  Show in folder', '-', '✕  Remove from the playlist (!)',
  ]);
  p.run('vlPlayAt(1)');
  assert.deepEqual(offs(0), ['⤒  Move to the top', '↑  Move up']);
  assert.deepEqual(offs(1), ['⏭  Play next', '✕  Remove from the playlist']);
  assert.deepEqual(offs(2), ['⏭  Play next']);
  assert.ok(menu(2).includes('✎  Edit link'));
  assert.deepEqual(offs(3), ['↓  Move down', '⤓  Move to the bottom']);
});

test('moving and removing keep the playing item and its index, and are saved', async () => {
  const p = await loaded(['/v/a.mp4', '/v/b.mp4', '/v/c.mp4', '/v/d.mp4', '/v/e.mp4']);
  const names = () => p.run('vlItems.map((i) => i.name).join(" ")');
  const saved = () => p.vs().lists[0].items.map((x) => x.slice(3, 4)).join(' ');
  p.run('vlPlayAt(2)'); // c
  const steps = [
    ['vlMoveTo(4, 0)', 'e a b c d', 3],
    ['vlMoveTo(3, 99)', 'e a b d c', 4],
    ['vlPlayNext(0)', 'a b d c e', 3],
    ['vlPlayNext(1)', 'a d c b e', 2],
    ['vlRemove(0)', 'd c b e', 1],
    ['vlRemove(1)', 'd c b e', 1], // the playing item stays
    ['vlRemove(3)', 'd c b', 1],
  ];
  for (const [code, order, idx] of steps) {
    p.run(code);
    assert.deepEqual([names(), p.run('vlIdx'), p.run('vlCur().name')], [order.split(' ').map((x) => x + '.mp4').join(' '), idx, 'c.mp4'], code);
    assert.equal(saved(), order.split(' ').join(' '), code);
  }
});

test('a file that is gone loads marked missing with its tooltip', async () => {
  const p = page();
  p.run('settings.video = { lists: [{ name: "A", items: ["/v/here.mp4", "/v/gone.mp4", "HTTPS://tv.example/x.mp4"] }] }');
  p.answers.vlist_allow = ['/v/here.mp4'];
  await p.run('vlLoad()');
  assert.deepEqual(p.calls.find((c) => c.name === 'vlist_allow').args, { paths: ['/v/here.mp4', '/v/gone.mp4', 'HTTPS://tv.example/x.mp4'] });
  assert.deepEqual(plain(p.run('vlItems.map((i) => [i.missing, vlRowTitle(i)])')), [
    [false, '/v/here.mp4'], [true, 'This file is no longer on your PC'], [false, 'HTTPS://tv.example/x.mp4'],
  ]);
  assert.equal(p.vs().list_name, 'A');
  // A refused answer counts as none admitted.
  p.answers.vlist_allow = new Error('no');
  await p.run('vlLoad()');
  assert.deepEqual(plain(p.run('vlItems.map((i) => i.missing)')), [true, true, false]);
});

test('lists: a first one is made, names are unique, and deleting the only list empties it', async () => {
  const p = page();
  p.answers.vlist_allow = (a) => a.paths;
  await p.run('vlLoad()');
  assert.deepEqual(p.vs().lists, [{ name: 'My videos', items: [] }]);
  p.run('vlItems = [vlItem("/v/a.mp4"), vlItem("/v/b.mp4")]; vlSave()');

  assert.equal(p.run('vlNamed("saveas", "  Late show ")'), true);
  assert.equal(p.run('vlNamed("new", "Late show")'), false);
  assert.deepEqual(p.msgs.at(-1), ['There is already a list with that name.', true]);
  assert.equal(p.run('vlNamed("new", "   ")'), false);
  assert.deepEqual(p.vs().lists, [
    { name: 'My videos', items: ['/v/a.mp4', '/v/b.mp4'] },
    { name: 'Late show', items: ['/v/a.mp4', '/v/b.mp4'] },
  ]);
  assert.equal(p.vs().list_name, 'Late show');

  // Two lists: the first press only asks.
  p.run('vlDelete()');
  assert.equal(p.vs().lists.length, 2);
  p.run('vlDelete()');
  await settle();
  assert.deepEqual([p.vs().lists.map((l) => l.name), p.vs().list_name], [['My videos'], 'My videos']);

  // The only list: emptied and kept, at the first press.
  await p.run('vlLoad()');
  p.run('vlPlayAt(0)');
  p.run('vlDelete()');
  assert.deepEqual([p.vs().lists, p.run('vlPlaying'), p.run('vlItems.length')], [[{ name: 'My videos', items: [] }], false, 0]);
});

test('the TV link speaks in its own row, whatever the scripts loaded after it define', () => {
  const p = page();
  const nodes = {};
  const node = (id) => (nodes[id] ||= { id, value: '', textContent: '', hidden: false, classList: { toggle() {} } });
  p.ctx.document = { getElementById: node };
  p.run('tvPlay()');
  assert.equal(node('vTvMsg').textContent, 'Paste the live TV link first.');
  assert.equal(node('tvMsg').textContent, '');
  node('vTvUrl').value = ' tv.example/live.m3u8#x ';
  p.run('tvPlay()'); // saved, though no element plays it before the row was shown
  assert.equal(p.vs().tv_url, 'https://tv.example/live.m3u8');
});
