// The call-in lines on the page without a browser: the link's name, the
// caller badges and clocks, the waiting list, and the active call's life
// (signalling order, how it ends, hold and hang-up) with a stand-in peer
// connection and a recorded bridge; then the phone remote's call presses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { pageContext, plain } from './page_scripts.mjs';

// A peer connection that gathers at once and records what it was given.
class FakePeer {
  constructor(config) {
    this.config = config;
    this.iceGatheringState = 'new';
    this.remote = null;
    this.closed = false;
    this.failRemote = null;
    FakePeer.made.push(this);
  }
  addTrack() {}
  addEventListener() {}
  removeEventListener() {}
  async createOffer() {
    return { type: 'offer', sdp: 'v=0\r\n' };
  }
  async setLocalDescription(d) {
    this.localDescription = { type: d.type, sdp: d.sdp + 'a=candidate:1 1 udp 1 192.0.2.2 5000 typ host\r\n' };
    this.iceGatheringState = 'complete';
  }
  async setRemoteDescription(d) {
    if (this.failRemote) throw new Error(this.failRemote);
    this.remote = d;
  }
  close() {
    this.closed = true;
  }
}
FakePeer.made = [];

// The three scripts with a recorded bridge. `hold` names call_api actions
// whose answer waits until release(action) is called.
function callersPage() {
  const sent = [];
  const held = {};
  const globals = {
    console,
    $: () => null,
    putText: () => null,
    putHidden: () => null,
    failureText: (e) => (e instanceof Error ? e.message : String(e)),
    settings: { server: { station_name: 'Harbour FM' }, calls: { slug: 'harbour-fm', dj_name: 'Mo', max: 3, dip: true, ring: true } },
    setTimeout: () => 0,
    clearTimeout: () => {},
    setInterval: () => 0,
    clearInterval: () => {},
    RTCPeerConnection: FakePeer,
    invoke: (name, args) => {
      sent.push(name === 'call_api' ? { api: args.action, body: args.body } : { cmd: name, args });
      if (name === 'call_api' && held[args.action]) return new Promise((resolve) => held[args.action].push(resolve));
      return Promise.resolve(name === 'call_api' && args.action === 'list' ? { callers: globals.list } : null);
    },
  };
  const { ctx, table } = pageContext(['call-audio.js', 'callers.js', 'remote.js'], globals);
  const run = (code) => vm.runInContext(code, ctx);
  run('ensureAudio = async () => null;');
  const setList = (list) => {
    ctx.list = list;
    run('callers = list.slice();');
  };
  return {
    ctx, table, run, sent, setList,
    hold: (action) => { held[action] = []; },
    release: (action) => { for (const r of held[action].splice(0)) r(null); delete held[action]; },
    active: () => run('active'),
    log: () => plain(run('callLog')),
    apis: () => plain(sent.filter((s) => s.api).map((s) => [s.api, s.body])),
  };
}

const ann = { id: 'a1', name: 'Ann Lee', city: 'Oslo', msg: 'Hi!', state: 'waiting', since: 100 };
const bo = { id: 'b2', name: 'Bo', city: '', state: 'waiting', since: 90 };

test('slugify lowers, strips accents, joins runs with one dash, trims the ends and keeps 40 characters', () => {
  const { table } = callersPage();
  table('slugify', [
    ['Radio Zürich FM', 'radio-zurich-fm'],
    ['Ça va — TRÈS bien', 'ca-va-tres-bien'],
    ['  --Hello,,  World!!--  ', 'hello-world'],
    ['ÅÉÎÕÜ 99', 'aeiou-99'],
    ['a'.repeat(50), 'a'.repeat(40)],
    // The cut comes after the ends are trimmed.
    ['x'.repeat(39) + ' yz', 'x'.repeat(39) + '-'],
    ['!!!', ''],
    ['', ''],
  ]);
});

test('caller badges: initials of two words and a colour from the name', () => {
  const { table, ctx } = callersPage();
  table('callInitials', [
    ['Ann Lee', 'AL'],
    ['  maria  de la cruz ', 'MD'],
    ['Bo', 'B'],
    ['élan vital', 'ÉV'],
    ['', '?'],
    ['   ', '?'],
  ]);
  table('callColour', [
    ['', '#7C3AED'], // 7 mod 7
    ['A', '#EA580C'], // 7 × 31 + 65 = 282
    ['Ann', '#16A34A'], // 274522
  ]);
  // Held as an unsigned 32-bit number all the way.
  const colours = ['#7C3AED', '#0891B2', '#EA580C', '#16A34A', '#DB2777', '#2563EB', '#CA8A04'];
  for (const name of ['Maximilian Alexander von Hohenberg-Strauss', 'Zoë 🎧 Ng']) {
    let h = 7n;
    for (let i = 0; i < name.length; i++) h = (h * 31n + BigInt(name.charCodeAt(i))) % 2n ** 32n;
    assert.equal(ctx.callColour(name), colours[Number(h % 7n)], name);
  }
});

test('clocks read m:ss, negatives as 0:00', () => {
  const { table } = callersPage();
  table('callClock', [[0, '0:00'], [59.9, '0:59'], [60, '1:00'], [61, '1:01'], [3600, '60:00'], [-5, '0:00']]);
});

test('the waiting list: no ended or active caller, those on hold first, then the longest waiting', () => {
  const { ctx } = callersPage();
  const list = [
    { id: 'w1', state: 'waiting', since: 300 },
    { id: 'e1', state: 'ended', since: 10 },
    { id: 'h1', state: 'hold', since: 400 },
    { id: 'p1', state: 'private', since: 50 },
    { id: 'w2', state: 'waiting', since: 200 },
    { id: 'h2', state: 'hold', since: 350 },
    { id: 'act', state: 'onair', since: 20 },
  ];
  assert.deepEqual(ctx.waitingList(list, 'act').map((c) => c.id), ['h2', 'h1', 'p1', 'w2', 'w1']);
  assert.deepEqual(plain(ctx.waitingList(null, undefined)), []);
  const rows = [
    [{ state: 'hold' }, '⏸ ON HOLD'],
    [{ state: 'waiting', since: 1000 }, 'waiting 1:05'],
    [{ state: 'waiting', since: 1070 }, 'waiting 0:00'],
    [{ state: 'onair' }, 'picked up'],
  ];
  for (const [c, want] of rows) assert.equal(ctx.callerState(c, 1065), want, JSON.stringify(c));
});

test('picking up sends the offer with its candidates, then the mode; the phone remote sees the call', async () => {
  const p = callersPage();
  p.setList([ann, bo]);
  await p.ctx.pickUp('a1', 'onair');
  assert.deepEqual(p.apis(), [
    ['offer', { id: 'a1', sdp: 'v=0\r\na=candidate:1 1 udp 1 192.0.2.2 5000 typ host\r\n' }],
    ['state', { id: 'a1', to: 'onair' }],
  ]);
  const peer = FakePeer.made.at(-1);
  assert.deepEqual(plain(peer.config.iceServers).length, 2, 'two public servers without a list from the program');
  assert.equal(p.active().offerSent, true);
  assert.ok(p.active().airSince > 0);
  assert.deepEqual(plain(p.ctx.remoteCallers()), {
    open: false,
    active: { id: 'a1', name: 'Ann Lee · Oslo', mode: 'onair' },
    list: [{ id: 'b2', name: 'Bo', city: '', state: 'waiting', since: 90 }],
  });

  // The program's list replaces the public servers, even when empty.
  p.run('var vadeIceServers = [];');
  p.setList([ann, bo]);
  await p.ctx.pickUp('b2', 'private');
  assert.deepEqual(plain(FakePeer.made.at(-1).config.iceServers), []);
});

test('an answer listed before the offer went out waits for a later list', async () => {
  const p = callersPage();
  p.setList([ann]);
  p.hold('offer');
  const picking = p.ctx.pickUp('a1', 'private');
  await new Promise((r) => setImmediate(r));
  const peer = FakePeer.made.at(-1);
  const answered = [{ ...ann, state: 'private', answer: 'v=0 answer' }];
  p.setList(answered);
  p.ctx.syncActive();
  assert.equal(peer.remote, null, 'no offer sent yet');
  p.release('offer');
  await picking;
  assert.equal(peer.remote, null, 'the list seen before the offer is not taken');
  p.ctx.syncActive();
  assert.deepEqual(plain(peer.remote), { type: 'answer', sdp: 'v=0 answer' });
  peer.remote = null;
  p.ctx.syncActive();
  assert.equal(peer.remote, null, 'an answer is taken once');

  // A refused answer shows as the call's hint.
  const q = callersPage();
  q.setList([ann]);
  await q.ctx.pickUp('a1', 'private');
  FakePeer.made.at(-1).failRemote = 'bad sdp';
  q.setList(answered);
  q.ctx.syncActive();
  await new Promise((r) => setImmediate(r));
  assert.equal(q.active().hint, 'Voice setup failed: bad sdp');
});

test('a call the service ends is logged by its why, and the line is switched off', async () => {
  const rows = [
    [[{ ...ann, state: 'ended', why: 'caller' }], 'hung up'],
    [[{ ...ann, state: 'ended', why: 'left' }], 'dropped'],
    [[{ ...ann, state: 'ended', why: 'timeout' }], 'ended'],
    [[{ ...ann, state: 'ended' }], 'ended'],
    [[bo], 'ended'],
  ];
  for (const [list, why] of rows) {
    const p = callersPage();
    p.setList([ann, bo]);
    await p.ctx.pickUp('a1', 'private');
    const peer = FakePeer.made.at(-1);
    p.setList(list);
    p.ctx.syncActive();
    assert.equal(p.active(), null, why);
    assert.equal(peer.closed, true, why);
    assert.deepEqual(p.log(), [{ name: 'Ann Lee', city: 'Oslo', secs: 0, why }], JSON.stringify(list));
    assert.deepEqual(plain(p.sent.filter((s) => s.cmd === 'call_set').map((s) => s.args)), [{ mode: 0, gain: 1, dip: true }]);
  }
});

test('hold puts the caller back with no log entry; hang-up logs "ended"', async () => {
  const p = callersPage();
  p.setList([ann, bo]);
  await p.ctx.pickUp('a1', 'private');
  p.sent.length = 0;
  await p.ctx.putBack();
  assert.equal(p.active(), null);
  assert.deepEqual(p.log(), []);
  assert.deepEqual(p.apis(), [['state', { id: 'a1', to: 'hold' }]]);
  assert.deepEqual(p.ctx.waitingList(p.run('callers')).map((c) => c.id), ['a1', 'b2'], 'first in line');

  // Picking up another puts the active one on hold first.
  await p.ctx.pickUp('a1', 'private');
  p.sent.length = 0;
  await p.ctx.pickUp('b2', 'onair');
  assert.deepEqual(p.apis().map(([a, b]) => [a, b.id]), [['state', 'a1'], ['offer', 'b2'], ['state', 'b2']]);
  assert.deepEqual(p.log(), []);

  p.sent.length = 0;
  await p.ctx.hangUp('b2');
  assert.equal(p.active(), null);
  assert.deepEqual(p.apis(), [['hangup', { id: 'b2' }]]);
  assert.equal(p.log().length, 1);
  assert.equal(p.log()[0].why, 'ended');
  assert.equal(p.log()[0].name, 'Bo');
});

test('the phone remote drives the lines and the callers', async () => {
  const p = callersPage();
  const ended = { id: 'e3', name: 'Cy', state: 'ended', since: 5 };
  const rows = [
    // [command, argument, call_api actions sent (polls left out), then the active call]
    ['lines', true, ['open'], null],
    ['lines', true, [], null],
    ['call', { id: 'a1', op: 'private' }, ['offer', 'state'], ['a1', 'private']],
    ['call', { id: 'a1', op: 'onair' }, ['state'], ['a1', 'onair']],
    ['call', { id: 'b2', op: 'hold' }, [], ['a1', 'onair']],
    ['call', { id: 'zz', op: 'onair' }, [], ['a1', 'onair']],
    ['call', { id: 'e3', op: 'private' }, [], ['a1', 'onair']],
    ['call', { id: 7, op: 'hangup' }, [], ['a1', 'onair']],
    ['call', { id: 'a1', op: 'mute' }, [], ['a1', 'onair']],
    ['call', null, [], ['a1', 'onair']],
    ['call', { id: 'b2', op: 'onair' }, ['state', 'offer', 'state'], ['b2', 'onair']],
    ['call', { id: 'b2', op: 'hold' }, ['state'], null],
    ['call', { id: 'b2', op: 'hangup' }, ['hangup'], null],
    ['call', { id: 'a1', op: 'onair' }, ['offer', 'state'], ['a1', 'onair']],
    ['call', { id: 'a1', op: 'hangup' }, ['hangup'], null],
    ['lines', 'yes', [], null],
    ['lines', false, ['close'], null],
    ['lines', false, [], null],
  ];
  p.setList([ann, bo, ended]);
  for (const [cmd, arg, actions, want] of rows) {
    p.sent.length = 0;
    await p.ctx.runRemoteOne(cmd, arg);
    const what = `${cmd} ${JSON.stringify(arg)}`;
    assert.deepEqual(p.apis().map(([a]) => a).filter((a) => a !== 'list'), actions, what);
    const a = p.active();
    assert.deepEqual(a ? [a.id, a.mode] : null, want, what);
  }
  assert.deepEqual(p.log().map((x) => [x.name, x.why]), [['Ann Lee', 'ended']], 'only the hang-up is logged');
  assert.equal(p.run('linesOpen'), false);
});
