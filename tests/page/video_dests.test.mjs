// The Video view's places to go live against the real program: the editor
// sheet by clicks and keys, the on/off switch, and the TV channel found by
// its code through a fake of the maker's web service (HTTPS with a test
// authority). Stream keys stay in the settings file and the password field.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expectVisibleText, openBrowser, startProgram, until, watchFaults } from './harness.mjs';
import { startServiceFake } from './service_fake.mjs';

const YT_KEY = 'yt-key-5150-secret';
const OWN_KEY = 'own-key-8080-secret';
const TV_KEY = 'tv-key-7777-secret';
const CHANNEL = {
  status: 'active', name: 'Night <i>Owl</i> TV', type: 'live', vade_too: false,
  rtmp_server: 'rtmp://tv.example/vade', rtmp_key: TV_KEY, viewers_max: 50, watch: 'https://tv.example/w/owl',
};
const KEYS = [YT_KEY, OWN_KEY, TV_KEY];

let fake;
let program;
let context;
let page;
let root;
let faults;

function readSettings() {
  try {
    return JSON.parse(readFileSync(join(program.dataDir, 'settings.json'), 'utf8'));
  } catch (e) {
    return null; // not written yet, or caught mid-rename
  }
}

const savedDests = (check, what) => until(() => readSettings()?.video?.destinations, (d) => Array.isArray(d) && check(d), what);

// What a person reads in the list: one entry per row.
const rows = () => page.$$eval('#vDests > li', (lis) => lis.map((li) => ({
  name: li.querySelector('b')?.textContent ?? null,
  line: li.querySelector('small')?.textContent ?? li.textContent,
  on: li.querySelector('input[type=checkbox]')?.checked ?? null,
})));

// A text that comes with an answer: waited for, then checked as a person sees it.
async function seeText(locator, text) {
  const fits = (t) => (text instanceof RegExp ? text.test(t) : t === text);
  await until(() => locator.textContent(), fits, `the text ${text}`);
  await expectVisibleText(locator, text);
}

function closedPort() {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function shot(name) {
  const dir = process.env.VORELL_PAGE_ARTIFACTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`) });
}

const focused = () => page.evaluate(() => document.activeElement?.id);
const sheet = () => page.locator('#vDestWrap');

before(async () => {
  fake = await startServiceFake((path, body) => {
    if (path !== '/lic/tv.php') return { ok: false, error: 'Unknown request.' };
    if (body?.code === 'TV-OWL') return { ok: true, channel: CHANNEL };
    if (body?.code === 'TV-NAP') return { ok: true, channel: { ...CHANNEL, name: 'Nap TV', status: 'paused', rtmp_key: 'nap-key' } };
    if (body?.code === 'TV-LOOP') return { ok: true, channel: { ...CHANNEL, name: 'Loop TV', type: 'playlist', rtmp_key: 'loop-key' } };
    return { ok: false, error: 'That channel code was not found.' };
  });
  root = mkdtempSync(join(tmpdir(), 'vade-video-dests-'));
  program = await startProgram({ env: fake.env() });
  context = await openBrowser(join(root, 'profile'));
  // The PC check passed once on this PC, so the view opens on its main screen.
  await context.addInitScript(() => localStorage.setItem('vorell.videoReady', 'sw'));
  page = context.pages()[0] ?? await context.newPage();
  faults = watchFaults(page);
  await page.goto(program.address);
  await page.waitForFunction(() => settings !== null);
  await page.click('#tabVideo');
  await page.locator('#vMain').waitFor({ state: 'visible' });
});

after(async () => {
  if (page) await shot('video_dests').catch(() => {});
  await context?.close().catch(() => {});
  program?.stop();
  await fake?.stop();
  if (program) rmSync(program.root, { recursive: true, force: true });
  if (root) rmSync(root, { recursive: true, force: true });
});

test('places to go live are added, checked, edited, switched and deleted by clicks and keys', async () => {
  await expectVisibleText(page.locator('#vDests > li'), 'Add where to go live: YouTube, Facebook or your own server.');

  // A new place starts as YouTube with its own address, the key field ready.
  await page.getByRole('button', { name: '+ Add where to go live' }).click();
  await sheet().waitFor({ state: 'visible' });
  await until(focused, (id) => id === 'vdKey', 'the key field focused');
  assert.equal(await page.locator('#vdKinds').isVisible(), true);
  assert.equal(await page.locator('#vdDelete').isVisible(), false);
  assert.equal(await page.inputValue('#vdName'), 'YouTube');
  assert.equal(await page.inputValue('#vdUrl'), 'rtmp://a.rtmp.youtube.com/live2');

  // Each kind fills its own name, address and placeholder.
  await page.locator('#vdKinds').getByRole('button', { name: /Facebook/ }).click();
  assert.equal(await page.inputValue('#vdName'), 'Facebook');
  assert.equal(await page.inputValue('#vdUrl'), 'rtmps://live-api-s.facebook.com:443/rtmp/');
  await page.locator('#vdKinds').getByRole('button', { name: /My own server/ }).click();
  assert.equal(await page.inputValue('#vdName'), 'My server');
  assert.equal(await page.inputValue('#vdUrl'), '');
  assert.equal(await page.getAttribute('#vdUrl', 'placeholder'), 'rtmp://your-server/vade');

  // A web address is refused where the person is looking, with the field focused.
  await page.fill('#vdUrl', 'http://me.example/vade');
  await page.click('#vdKey');
  await page.keyboard.type(OWN_KEY);
  await sheet().getByRole('button', { name: 'Save', exact: true }).click();
  await seeText(page.locator('#vdMsg'), 'The server link must start with rtmp:// or rtmps://');
  await shot('video_dests_sheet');
  assert.equal(await focused(), 'vdUrl');
  assert.equal(await sheet().isVisible(), true);

  // Any letter case of the scheme is fine.
  await page.keyboard.press('Control+A');
  await page.keyboard.type('RTMPS://me.example:443/vade');
  await sheet().getByRole('button', { name: 'Save', exact: true }).click();
  await sheet().waitFor({ state: 'hidden' });
  await until(rows, (r) => r.length === 1 && r[0].name === 'My server', 'the own server listed');
  await expectVisibleText(page.locator('#vDests > li small').first(), 'me.example:443/vade');
  await savedDests((d) => d.length === 1, 'the own server saved');
  assert.deepEqual(readSettings().video.destinations,
    [{ kind: 'custom', name: 'My server', url: 'RTMPS://me.example:443/vade', key: OWN_KEY, enabled: true }]);

  // YouTube at its own address: stored empty, so the program keeps its default.
  await page.getByRole('button', { name: '+ Add where to go live' }).click();
  await until(focused, (id) => id === 'vdKey', 'the key field focused');
  await page.keyboard.type(YT_KEY);
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'vdName');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('Main channel');
  await sheet().getByRole('button', { name: 'Save', exact: true }).click();
  await sheet().waitFor({ state: 'hidden' });
  await savedDests((d) => d.length === 2, 'YouTube saved');
  assert.deepEqual(readSettings().video.destinations[1],
    { kind: 'youtube', name: 'Main channel', url: '', key: YT_KEY, enabled: true });
  assert.deepEqual(await rows(), [
    { name: 'My server', line: 'me.example:443/vade', on: true },
    { name: 'Main channel', line: 'a.rtmp.youtube.com/live2', on: true },
  ]);

  // Editing shows the stored place without the kinds; the key only as dots.
  await page.locator('#vDests > li').nth(1).getByRole('button', { name: 'Edit' }).click();
  await sheet().waitFor({ state: 'visible' });
  assert.equal(await page.locator('#vdKinds').isVisible(), false);
  assert.equal(await page.locator('#vdDelete').isVisible(), true);
  assert.equal(await page.getAttribute('#vdKey', 'type'), 'password');
  assert.equal(await page.inputValue('#vdKey'), YT_KEY);
  assert.equal(await page.inputValue('#vdUrl'), 'rtmp://a.rtmp.youtube.com/live2');
  await page.fill('#vdKey', '');
  await sheet().getByRole('button', { name: 'Save', exact: true }).click();
  await until(rows, (r) => r[1]?.line === 'No stream key yet', 'the key-less warning');
  await savedDests((d) => d[1]?.key === '', 'the key removed');

  // The switch saves at once; Escape closes the sheet unchanged.
  await page.locator('#vDests > li').nth(0).locator('label.mini-switch').click();
  await savedDests((d) => d[0].enabled === false, 'the own server switched off');
  assert.equal((await rows())[0].on, false);
  await page.locator('#vDests > li').nth(0).getByRole('button', { name: 'Edit' }).click();
  await sheet().waitFor({ state: 'visible' });
  await page.keyboard.press('Escape');
  await sheet().waitFor({ state: 'hidden' });

  // Delete takes the edited place out.
  await page.locator('#vDests > li').nth(1).getByRole('button', { name: 'Edit' }).click();
  await sheet().getByRole('button', { name: 'Delete', exact: true }).click();
  await sheet().waitFor({ state: 'hidden' });
  await savedDests((d) => d.length === 1 && d[0].kind === 'custom' && d[0].enabled === false, 'YouTube deleted');
  assert.deepEqual((await rows()).map((r) => r.name), ['My server']);

  const shown = await page.evaluate(() => document.body.innerText + document.title);
  for (const key of KEYS) assert.ok(!shown.includes(key), 'no stream key in the page text');
  assert.deepEqual(faults, []);
});

test('a channel code adds the TV channel once, paints its card and keeps no key in local storage', async () => {
  const card = page.locator('#tvCard');
  await expectVisibleText(card.locator('#tvTitle'), 'VORELL TV — your own TV channel');
  assert.equal(await page.locator('#tvPlans').isVisible(), false);

  // A paused channel and a 24/7 playlist channel add nothing.
  await card.getByRole('button', { name: 'I have one' }).click();
  await seeText(page.locator('#tvMsg'), 'Paste the channel code from your email (it starts with TV-).');
  assert.equal(await focused(), 'tvCode');
  await page.keyboard.type('TV-NAP');
  await page.keyboard.press('Enter');
  await seeText(page.locator('#tvMsg'), /“Nap TV” is paused/);
  await page.fill('#tvCode', 'TV-LOOP');
  await page.getByRole('button', { name: 'Use my channel' }).click();
  await seeText(page.locator('#tvMsg'), /“Loop TV” is a 24\/7 channel/);
  await page.fill('#tvCode', 'TV-NONE');
  await page.keyboard.press('Enter');
  await seeText(page.locator('#tvMsg'), '✗ That channel code was not found.');
  assert.deepEqual((await rows()).map((r) => r.name), ['My server']);

  // The channel kind of the editor asks for the code instead.
  await page.getByRole('button', { name: '+ Add where to go live' }).click();
  await page.locator('#vdKinds').getByRole('button', { name: /VORELL TV/ }).click();
  await sheet().waitFor({ state: 'hidden' });
  await until(focused, (id) => id === 'tvCode', 'the code field focused');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('TV-OWL');
  await page.keyboard.press('Enter');
  await seeText(page.locator('#tvMsg'),
    '✓ Done — “Night <i>Owl</i> TV” is in your list and turned on. Press GO VADE WITH VIDEO.');
  assert.equal(await page.locator('#tvCodeRow').isVisible(), false);
  await until(rows, (r) => r.length === 2, 'the channel listed');
  assert.deepEqual((await rows())[0], { name: 'Night <i>Owl</i> TV', line: 'tv.example/vade', on: true });
  await seeText(page.locator('#tvTitle'), '✓ VORELL TV · Night <i>Owl</i> TV');
  await expectVisibleText(page.locator('#tvSub'), 'up to 50 viewers · watch page: https://tv.example/w/owl');
  await expectVisibleText(page.locator('#tvPlans'), 'Open my watch page ↗');
  await expectVisibleText(page.locator('#tvHave'), 'Update from my channel code');
  await savedDests((d) => d.length === 2 && d[0].kind === 'zuruvori', 'the channel saved first');
  assert.deepEqual(readSettings().video.destinations[0],
    { kind: 'zuruvori', name: 'Night <i>Owl</i> TV', url: 'rtmp://tv.example/vade', key: TV_KEY, enabled: true });

  // Looking the same code up again replaces the entry instead of adding one.
  await page.getByRole('button', { name: 'Update from my channel code' }).click();
  await page.keyboard.type('TV-OWL');
  await page.getByRole('button', { name: 'Use my channel' }).click();
  await page.waitForFunction(() => document.getElementById('tvMsg').textContent.startsWith('✓ Done'));
  await savedDests((d) => d.length === 2, 'still two places');
  assert.equal(readSettings().video.destinations.filter((d) => d.kind === 'zuruvori').length, 1);

  const kept = await page.evaluate(() => Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)])));
  const channel = JSON.parse(kept['vorell.tv']);
  assert.equal('rtmp_key' in channel, false);
  assert.equal(channel.watch, 'https://tv.example/w/owl');
  for (const [name, value] of Object.entries(kept)) {
    for (const key of KEYS) assert.ok(!value.includes(key), `no stream key in local storage "${name}"`);
  }
  const shown = await page.evaluate(() => document.body.innerText);
  for (const key of KEYS) assert.ok(!shown.includes(key), 'no stream key in the page text');
  assert.deepEqual(fake.requests.map((r) => r.body?.code), ['TV-NAP', 'TV-LOOP', 'TV-NONE', 'TV-OWL', 'TV-OWL']);
  assert.deepEqual(faults, []);
});

test('while live a place that cannot connect says so on its row, and cannot be edited or switched', async () => {
  const port = await closedPort();
  await page.getByRole('button', { name: '+ Add where to go live' }).click();
  await page.locator('#vdKinds').getByRole('button', { name: /My own server/ }).click();
  await page.fill('#vdUrl', `rtmp://127.0.0.1:${port}/vade`);
  await page.fill('#vdName', 'Nowhere');
  await page.fill('#vdKey', OWN_KEY);
  await sheet().getByRole('button', { name: 'Save', exact: true }).click();
  await sheet().waitFor({ state: 'hidden' });
  // Only this place goes live.
  for (const name of ['Night <i>Owl</i> TV']) {
    const row = page.locator('#vDests > li').filter({ hasText: name });
    await row.locator('label.mini-switch').click();
  }
  await savedDests((d) => d.filter((x) => x.enabled).map((x) => x.name).join() === 'Nowhere', 'only Nowhere on');

  await page.getByRole('button', { name: '● GO VADE WITH VIDEO' }).click();
  const row = page.locator('#vDests > li').filter({ hasText: 'Nowhere' });
  // The rows are drawn anew with each status answer, so they are read, not held.
  const line = () => row.locator('small').textContent();
  await until(line, (t) => t === 'Connecting…' || t.startsWith('Reconnecting… '), 'the place connecting');
  await until(line, (t) => /^Reconnecting… \S/.test(t), 'the refused connection shown', 30_000);
  assert.equal(await row.isVisible(), true);
  await shot('video_dests_live');
  for (const r of await page.locator('#vDests > li').all()) {
    assert.equal(await r.getByRole('button', { name: 'Edit' }).isVisible(), false);
    assert.equal(await r.locator('input[type=checkbox]').isDisabled(), true);
  }
  const shown = await page.evaluate(() => document.body.innerText);
  for (const key of KEYS) assert.ok(!shown.includes(key), 'no stream key in the page text');

  await page.getByRole('button', { name: '■ STOP VIDEO' }).click();
  await row.getByRole('button', { name: 'Edit' }).waitFor({ state: 'visible' });
  await expectVisibleText(row.locator('small'), `127.0.0.1:${port}/vade`);
  assert.equal(await row.locator('input[type=checkbox]').isDisabled(), false);
  assert.deepEqual(faults, []);
});
