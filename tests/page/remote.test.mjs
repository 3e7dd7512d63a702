// The phone remote against the real program and a fake of the maker's
// service: the dialog opened from the menu, the remote switched on, the
// pairing code and its QR picture, the state the page sends, and the
// phone's presses (answered by the fake to the page's sync) showing on the
// real mixer; the microphone a phone opened closes when the phone goes
// quiet; refusals and outside text stay text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expectVisibleText, makeSongs, startStudio, until, watchFaults } from './harness.mjs';
import { startServiceFake } from './service_fake.mjs';

const CODE = '482913';

let dir;
let fake;
let studio;
let page;
let faults;
const songs = {};
// What the fake phone does: its queued presses, whether it is looking, and
// what pc_open answers next.
const phone = { cmds: [], ago: 2, open: null, paired: 1, syncCode: true };
// When each sync arrived.
const syncTimes = [];

function answer(path, body) {
  if (path !== '/lic/remote_api.php' || !body) return { ok: false, error: 'wrong path' };
  if (body.a === 'pc_sync') syncTimes.push(Date.now());
  const exp = Math.floor(Date.now() / 1000) + 600;
  if (body.a === 'pc_open') {
    const next = phone.open;
    phone.open = null;
    return next ?? { ok: true, code: CODE, exp };
  }
  if (body.a === 'pc_unpair') {
    phone.paired = 0;
    return { ok: true };
  }
  const cmds = phone.cmds;
  phone.cmds = [];
  const code = phone.syncCode ? { code: CODE, code_exp: exp } : {};
  return { ok: true, phones: phone.paired, phone_ago: phone.ago, ...code, cmds };
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'vade-remote-'));
  [songs.a, songs.id] = await makeSongs(dir, [
    ['a.mp3', { seconds: 60, title: 'Morning <b>Tide</b>', artist: 'Gulls' }],
    ['id.mp3', { seconds: 20, freq: 880 }],
  ]);
  fake = await startServiceFake(answer);
  studio = await startStudio({
    env: fake.env(),
    files: {
      'jingles.json': JSON.stringify({ items: [{ path: songs.id, name: 'Station <i>ID</i>' }], dip: true }),
      'settings.json': JSON.stringify({ server: { station_name: 'Harbour FM' } }),
    },
  });
  page = studio.page;
  faults = watchFaults(page);
  await page.waitForFunction(() => typeof openRemote === 'function' && mix !== null
    && document.querySelectorAll('#jinPad .jin-tile').length === 1);
  await page.evaluate((path) => loadToDeck(0, { path }), songs.a);
  await page.waitForFunction(() => deckView[0].peaks !== null);
});

after(async () => {
  await studio?.close();
  await fake?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const mixer = () => page.evaluate(() => invoke('mixer_status'));
const syncs = () => fake.requests.filter((r) => r.body && r.body.a === 'pc_sync');
const dialogText = () => page.evaluate(() => ({
  code: document.getElementById('rmCode').textContent,
  sub: document.getElementById('rmCodeSub').textContent,
  phones: document.getElementById('rmPhones').textContent,
  forget: !document.getElementById('rmForget').hidden,
  msg: document.getElementById('rmMsg').textContent,
}));

// Queues one phone press and waits until the page has fetched it.
async function press(cmd, arg) {
  const before = syncs().length;
  phone.cmds.push(arg === undefined ? { cmd } : { cmd, arg });
  await until(() => syncs().length, (n) => n > before, `the page fetching ${cmd}`);
}

// Waits for the sync after the next, by which the page has run what it fetched.
async function settled() {
  const n = syncs().length;
  await until(() => syncs().length, (x) => x >= n + 2, 'two more syncs');
}

test('the dialog opens from the menu, and switching on shows the code and its QR picture', async () => {
  await page.click('#tabMenu');
  await page.locator('.ctx-menu').getByRole('menuitem', { name: 'Phone remote' }).click();
  const dlg = page.locator('#remoteDlg');
  await dlg.waitFor({ state: 'visible' });
  assert.equal(await page.isChecked('#rmOn'), false);
  assert.equal(await page.locator('#rmBody').isVisible(), false);
  assert.equal(fake.requests.length, 0, 'nothing is sent while the remote is off');

  await page.check('#rmOn');
  await expectVisibleText(page.locator('#rmCode'), '482 913');
  await expectVisibleText(page.locator('#rmCodeSub'), 'Works for 10 more min · vorell.example/lic/remote.php?c=482913');
  await expectVisibleText(page.locator('#rmPhones'), '1 phone paired · ● connected now');
  assert.equal(await page.locator('#rmForget').isVisible(), true);
  const qr = page.locator('#rmQr img');
  await qr.waitFor({ state: 'visible' });
  assert.equal(await qr.getAttribute('alt'), 'QR code for the phone remote');
  // Four pixels a cell, no margin: a whole number of cells of at least 21.
  const width = await qr.evaluate((img) => img.naturalWidth);
  assert.ok(width % 4 === 0 && width >= 84, `QR picture ${width} px wide`);
  assert.equal(await page.evaluate(() => localStorage.getItem('vorell.remote')), '1');

  const opens = fake.requests.filter((r) => r.body && r.body.a === 'pc_open');
  assert.equal(opens.length, 1);
  assert.deepEqual(Object.keys(opens[0].body), ['a', 'pc', 'room']);
  // The ids the program made once are private to this user.
  assert.equal(statSync(join(studio.dataDir, 'remote.json')).mode & 0o777, 0o600);
});

test('the state sent names the station, the decks, the pad and the mixer', async () => {
  const before = syncs().length;
  await until(() => syncs().length, (n) => n > before, 'a sync with the deck loaded');
  const state = syncs().at(-1).body.state;
  assert.equal(state.v, 1);
  assert.equal(state.station, 'Harbour FM');
  assert.deepEqual(state.air, { live: false, text: 'OFF AIR', since: null });
  assert.equal(state.listeners, null);
  const [a, b] = state.decks;
  assert.deepEqual([a.title, a.artist, a.loaded, a.playing, a.dur], ['Morning <b>Tide</b>', 'Gulls', true, false, 60]);
  assert.match(a.wave, /^[0-9]{60}$/);
  assert.deepEqual(b, { title: '', artist: '', loaded: false, playing: false, pos: 0, dur: null, wave: '' });
  assert.deepEqual([state.xf, state.dominant, state.talk], [0.5, 1, false]);
  assert.deepEqual(state.autodj, { on: false, next: null });
  assert.deepEqual([state.jingles, state.jingle], [[{ name: 'Station <i>ID</i>' }], null]);
});

test('the phone plays a deck, switches AutoDJ, plays a jingle and moves the crossfader', async () => {
  await press('deck', { d: 0, op: 'play' });
  await until(mixer, (m) => m.decks[0].playing, 'deck A playing');
  await page.waitForFunction(() => document.querySelector('.deck').classList.contains('playing')
    && document.querySelector('.deck .play').textContent === '❚❚ PAUSE');

  await press('autodj', true);
  await until(mixer, (m) => m.autodj.enabled, 'AutoDJ on');
  await expectVisibleText(page.locator('#btnAutoDj'), ' AutoDJ ON · plays the list by itself');
  await press('autodj', false);
  await until(mixer, (m) => !m.autodj.enabled, 'AutoDJ off');

  await press('jingle', 0);
  await until(mixer, (m) => m.jingle && m.jingle.playing, 'the jingle playing');
  await page.waitForFunction(() => document.querySelector('#jinPad .jin-tile').classList.contains('on'));
  await until(() => syncs().at(-1).body.state.jingle, (name) => name === 'Station <i>ID</i>', 'the jingle named in the state');
  await press('jingle_stop');
  await until(mixer, (m) => !(m.jingle && m.jingle.playing), 'the jingle stopped');

  // Out of range, clamped; a press of another form does nothing.
  await press('xf', 1.7);
  await until(mixer, (m) => m.controls.crossfader === 1, 'the crossfader at B');
  await press('deck', { d: 2, op: 'play' });
  await press('xf', 'left');
  await settled();
  assert.equal((await mixer()).controls.crossfader, 1);
  assert.equal((await mixer()).decks[1].loaded, false);

  await press('deck', { d: 0, op: 'stop' });
  await until(mixer, (m) => !m.decks[0].playing, 'deck A stopped');

  // A fade to a stopped deck starts it and moves the crossfader all the way.
  await press('fade', { d: 0 });
  await until(mixer, (m) => m.decks[0].playing, 'deck A started by the fade');
  await until(mixer, (m) => m.controls.crossfader === 0, 'the crossfader at A', 30_000);
  await press('deck', { d: 0, op: 'stop' });
  await until(mixer, (m) => !m.decks[0].playing, 'deck A stopped again');
  assert.deepEqual(faults, []);
});

test('a microphone opened from the phone closes when the phone goes quiet', async () => {
  await press('talk', true);
  await until(mixer, (m) => m.controls.talk, 'talk on');
  await page.waitForFunction(() => document.getElementById('btnTalk').classList.contains('on'));
  // Still looking: the microphone stays open over the next syncs.
  await settled();
  assert.equal((await mixer()).controls.talk, true);

  phone.ago = 45;
  const quiet = syncTimes.length;
  await until(mixer, (m) => !m.controls.talk, 'talk off once the phone is quiet');
  await expectVisibleText(page.locator('#rmPhones'), '1 phone paired');
  // A quiet phone is asked every 5 s, no sooner.
  await until(() => syncTimes.length, (n) => n >= quiet + 2, 'the sync after the quiet one', 30_000);
  const gap = syncTimes[quiet + 1] - syncTimes[quiet];
  assert.ok(gap >= 4500, `synced again after ${gap} ms`);
  phone.ago = 2;
});

test('a refusal shows as text, and disconnecting forgets the phones and fetches a new code', async () => {
  phone.open = { ok: false, error: '<img src=x onerror=alert(1)>Too many codes' };
  await page.click('#rmNew');
  await expectVisibleText(page.locator('#rmMsg'), '<img src=x onerror=alert(1)>Too many codes');
  assert.equal(await page.locator('#remoteDlg img:not(#rmQr img)').count(), 0);

  phone.ago = null;
  await until(dialogText, (t) => t.phones === '1 phone paired' && t.msg === '', 'the error cleared by a sync');
  const opens = () => fake.requests.filter((r) => r.body && r.body.a === 'pc_open').length;
  const opened = opens();
  await page.click('#rmForget');
  await until(() => fake.requests.some((r) => r.body && r.body.a === 'pc_unpair'), Boolean, 'pc_unpair sent');
  await until(opens, (n) => n > opened, 'a new code asked for');
  const t = await until(dialogText, (x) => x.phones === 'No phone connected yet' && x.code === '482 913',
    'no phone paired and the new code');
  assert.equal(t.forget, false);

  // Switched off: the pairing part hides and no more syncs go out.
  await page.uncheck('#rmOn');
  assert.equal(await page.locator('#rmBody').isVisible(), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('vorell.remote')), '0');
  assert.equal(await page.evaluate(() => rmTimer), null);
  await page.click('#rmClose');
  await page.locator('#remoteDlg').waitFor({ state: 'hidden' });
  assert.deepEqual(faults, []);
});

test('a remote left on starts syncing by itself after a reload, and opening the dialog fetches a code', async () => {
  await page.evaluate(() => localStorage.setItem('vorell.remote', '1'));
  // Sync answers without a code: only opening the dialog asks for one.
  phone.syncCode = false;
  const opens = () => fake.requests.filter((r) => r.body && r.body.a === 'pc_open').length;
  const opened = opens();
  const synced = syncs().length;
  await page.reload();
  await until(() => syncs().length, (n) => n > synced, 'a sync after the reload', 30_000);
  assert.equal(opens(), opened, 'no code is asked for before the dialog opens');
  await page.waitForFunction(() => typeof openRemote === 'function');
  await page.click('#tabMenu');
  await page.locator('.ctx-menu').getByRole('menuitem', { name: 'Phone remote' }).click();
  assert.equal(await page.isChecked('#rmOn'), true);
  await until(opens, (n) => n > opened, 'a code asked for');
  await expectVisibleText(page.locator('#rmCode'), '482 913');
});
