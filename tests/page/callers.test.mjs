// The Callers view against the real program and a fake of the maker's call
// service (HTTPS with a test authority) that keeps a scripted line: who
// waits, who is on hold, who hung up. Everything is reached by clicks and
// typing and read from what the page shows; the fake records each request
// as the program sent it, with the line's name and secret from the
// settings file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { answerDialog, dialogsAsked, expectVisibleText, startStudio, until, watchFaults } from './harness.mjs';
import { startServiceFake } from './service_fake.mjs';

const ARTIFACTS = process.env.VORELL_PAGE_ARTIFACTS;
const KEY = '0123456789abcdef'.repeat(3);
const OPEN_TEXT = 'Lines are open. Share your link — callers will show up on the left.';
const MARKUP = '<img src=x onerror="window.__pwned=1">Bo';

let fake;
let studio;
let page;
let faults;
let dialogs;
let dialogsDir;
// The scripted line: callers by id in the service's order; `failList` and
// `failOpen` make "list" and "open" refuse with that text.
const line = { callers: [], failList: null, failOpen: null };

const nowS = () => Math.floor(Date.now() / 1000);

function answer(path, body) {
  if (path !== '/call/api.php' || !body) return { ok: false, error: 'wrong path' };
  const c = line.callers.find((x) => x.id === body.id);
  switch (body.a) {
    case 'open':
      return line.failOpen ? { ok: false, error: line.failOpen } : { ok: true };
    case 'list':
      return line.failList ? { ok: false, error: line.failList } : { ok: true, callers: line.callers };
    case 'state':
      if (c) c.state = body.to;
      return { ok: true };
    case 'hangup':
      if (c) Object.assign(c, { state: 'ended', why: 'studio' });
      return { ok: true };
    default:
      return { ok: true };
  }
}

const sent = (action) => fake.requests.filter((r) => r.body && r.body.a === action);
const text = (selector) => page.locator(selector).innerText();
const rows = () => page.locator('#callList > li');
const row = (name) => page.locator('#callList > li', { hasText: name });

// Waits until `locator` reads `want` (a text or a RegExp), then checks it
// as a person sees it.
async function shows(locator, want) {
  const read = () => locator.textContent({ timeout: 500 }).catch(() => null);
  const fits = (t) => t !== null && (want instanceof RegExp ? want.test(t) : t === want);
  await until(read, fits, `${JSON.stringify(String(want))} shown`);
  await expectVisibleText(locator, want);
}

async function shot(name, viewport) {
  if (!ARTIFACTS) return;
  mkdirSync(ARTIFACTS, { recursive: true });
  if (viewport) await page.setViewportSize(viewport);
  await page.screenshot({ path: join(ARTIFACTS, `callers-${name}.png`) });
}

before(async () => {
  fake = await startServiceFake(answer);
  dialogsDir = mkdtempSync(join(tmpdir(), 'vade-callers-'));
  dialogs = join(dialogsDir, 'dialogs');
  studio = await startStudio({
    env: { ...fake.env(), VORELL_TEST_ICE_SERVERS: '[]', VORELL_TEST_DIALOGS: dialogs },
    files: {
      'settings.json': JSON.stringify({
        server: { station_name: 'Harbour FM' },
        calls: { slug: '', key: KEY, dj_name: 'DJ Mo', max: 3, dip: true, ring: true },
      }),
    },
  });
  page = studio.page;
  faults = watchFaults(page);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.waitForFunction(() => typeof initCallers === 'function' && settings !== null
    && document.getElementById('callLink').textContent !== '');
  // What the page itself hands the bridge, to show the secret is not in it.
  await page.evaluate(() => {
    window.__callArgs = [];
    window.__opensAt = [];
    const bridge = window.invoke;
    window.invoke = (name, args) => {
      if (name === 'call_api') window.__callArgs.push(JSON.stringify(args));
      if (name === 'call_api' && args.action === 'open') window.__opensAt.push(performance.now());
      return bridge(name, args);
    };
  });
  await page.click('#tabCallers');
});

after(async () => {
  await studio?.close();
  await fake?.stop();
  if (dialogsDir) rmSync(dialogsDir, { recursive: true, force: true });
});

test('the view starts closed with the link made from the station name and its QR picture', async () => {
  await shows(page.locator('#btnLines'), 'Open the lines');
  await shows(page.locator('#waitCount'), '· lines closed');
  await shows(rows().first(), 'Open the lines (on the right) so listeners can call.');
  await shows(page.locator('#callLink'), 'vorell.example/call/?harbour-fm');
  await shows(page.locator('#callHistory > li'), 'No calls yet today.');
  assert.equal(await page.inputValue('#callSlug'), 'harbour-fm');
  assert.equal(await page.inputValue('#callDj'), 'DJ Mo');
  assert.equal(await page.inputValue('#callMax'), '3');
  const qr = page.locator('#callQr img');
  await qr.waitFor({ state: 'visible' });
  assert.equal(await qr.getAttribute('alt'), 'QR code');
  // Four pixels a cell, no margin: a whole number of cells of at least 21.
  const width = await qr.evaluate((img) => img.naturalWidth);
  assert.ok(width % 4 === 0 && width >= 84, `QR picture ${width} px wide`);
  assert.equal(await page.locator('#callBadge').isVisible(), false);
});

test('without a call-in name the lines stay closed and say why', async () => {
  await page.fill('#callSlug', '');
  await page.click('#btnLines');
  const msg = page.locator('#linesMsg');
  await shows(msg, 'Type a call-in name first (Settings below).');
  assert.ok(await msg.evaluate((e) => e.classList.contains('bad-text')));
  assert.equal(sent('open').length, 0);
  await shows(page.locator('#callLink'), 'vorell.example/call/?your-station');

  await page.fill('#callSlug', 'Harbour FM Nights!');
  await shows(page.locator('#callLink'), 'vorell.example/call/?harbour-fm-nights');
  const file = join(studio.dataDir, 'settings.json');
  await until(() => JSON.parse(readFileSync(file, 'utf8')).calls.slug, (s) => s === 'harbour-fm-nights', 'the name saved');
  await page.locator('#callSlug').blur();
  assert.equal(await page.inputValue('#callSlug'), 'harbour-fm-nights');
});

test('opening the lines tells the service the station, and polls it with the line\'s name and secret', async () => {
  // A refusal is shown as an error, and the lines stay closed.
  line.failOpen = 'This line is <b>suspended</b>';
  await page.click('#btnLines');
  await shows(page.locator('#linesMsg'), 'This line is <b>suspended</b>');
  assert.ok(await page.locator('#linesMsg').evaluate((e) => e.classList.contains('bad-text')));
  await shows(page.locator('#btnLines'), 'Open the lines');
  assert.equal(sent('list').length, 0);
  line.failOpen = null;
  fake.requests.length = 0;

  await page.click('#btnLines');
  await shows(page.locator('#btnLines'), '● Lines open');
  assert.equal(await page.getAttribute('#btnLines', 'title'), 'Click to close the lines');
  await shows(page.locator('#linesMsg'), OPEN_TEXT);
  await shows(page.locator('#waitCount'), '· 0 in line');
  await shows(rows().first(), 'Nobody in line yet. Share your link on air!');
  assert.deepEqual(sent('open').map((r) => r.body), [
    { a: 'open', dj: 'DJ Mo', key: KEY, max: 3, name: 'Harbour FM', s: 'harbour-fm-nights' },
  ]);
  await until(() => sent('list').length, (n) => n >= 2, 'two passes over the line');
  assert.deepEqual(sent('list')[0].body, { a: 'list', key: KEY, open: true, s: 'harbour-fm-nights' });
  // The program adds the secret; the page never hands it over nor shows it.
  const args = await page.evaluate(() => window.__callArgs);
  assert.ok(args.length >= 2 && args.every((a) => !a.includes(KEY)), args.join(' '));
  assert.ok(!(await page.content()).includes(KEY));
});

test('callers waiting are listed by time with their badge, city, note and clock, and the tab counts them', async () => {
  const annSince = nowS() - 65;
  line.callers = [
    { id: 'c2', name: MARKUP, city: '', msg: '', state: 'waiting', since: nowS() - 5 },
    { id: 'c1', name: 'Ann Lee', city: 'Oslo', msg: 'Play <i>more</i> jazz', state: 'waiting', since: annSince },
    { id: 'c0', name: 'Gone Guy', city: 'Rome', state: 'ended', why: 'caller', since: nowS() - 300 },
  ];
  await shows(page.locator('#waitCount'), '· 2 in line');
  await shows(page.locator('#callBadge'), '2');
  const ann = row('Ann Lee');
  // Her row as it first showed: the DJ may reach for it at once.
  const first = await ann.elementHandle();
  await shows(ann.locator('.avatar'), 'AL');
  assert.equal(await ann.locator('.avatar').evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(202, 138, 4)');
  await shows(ann.locator('.call-name'), 'Ann Lee · Oslo');
  await shows(ann.locator('.call-note'), '“Play <i>more</i> jazz”');
  // Her clock counts from when she called, however long the page took to show her.
  await until(() => ann.locator('.call-state').innerText(), (t) => {
    const clock = /^waiting (\d+):([0-5]\d)$/.exec(t);
    return clock !== null && Math.abs(Number(clock[1]) * 60 + Number(clock[2]) - (nowS() - annSince)) <= 2;
  }, 'Ann\'s clock');
  // The oldest first; the markup of a name is only text.
  assert.match(await rows().first().innerText(), /Ann Lee/);
  await shows(rows().nth(1).locator('.call-name'), MARKUP);
  assert.equal(await page.locator('#callList img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await row('Gone Guy').count(), 0);
  // An unchanged line keeps its rows, so a click is never lost to a redraw.
  const passes = () => sent('list').length;
  const seen = passes();
  await until(passes, (n) => n >= seen + 2, 'two more passes');
  assert.ok(await first.evaluate((e) => e.isConnected), 'Ann\'s row was redrawn');
  await shows(ann.getByRole('button', { name: '🎧 Talk private' }), '🎧 Talk private');
  await shows(ann.getByRole('button', { name: '🔴 Put on air' }), '🔴 Put on air');
  assert.equal(await ann.getByRole('button', { name: '✕' }).getAttribute('title'), 'Hang up');
});

test('talking privately sends the offer with its candidates, then the mode, and shows the call', async () => {
  await row('Ann Lee').getByRole('button', { name: '🎧 Talk private' }).click();
  await until(() => sent('state').length, (n) => n >= 1, 'the mode sent');
  const offer = sent('offer');
  assert.equal(offer.length, 1);
  assert.equal(offer[0].body.id, 'c1');
  assert.match(offer[0].body.sdp, /^v=0\r\n/);
  assert.match(offer[0].body.sdp, /\r\na=candidate:/);
  assert.ok(fake.requests.indexOf(offer[0]) < fake.requests.indexOf(sent('state')[0]), 'the offer first');
  assert.deepEqual(sent('state')[0].body, { a: 'state', id: 'c1', key: KEY, s: 'harbour-fm-nights', to: 'private' });

  await shows(page.locator('#caTitle'), 'TALKING PRIVATELY (off air)');
  await shows(page.locator('#caName'), 'Ann Lee · Oslo');
  await shows(page.locator('#caAv'), 'AL');
  await shows(page.locator('#caLine'), 'connecting the voice…');
  await shows(page.locator('#caMsg'), '“Play <i>more</i> jazz”');
  await shows(page.locator('#caHint'),
    'Only you hear them. Listeners hear nothing until you press “Put on air”.');
  await until(() => text('#caTime'), (t) => /^0:0\d private$/.test(t), 'the private clock');
  await shows(page.locator('#caAir'), '🔴 Put on air');
  assert.equal(await page.locator('#caPrivate').isVisible(), false);
  await shows(page.locator('#caHold'), '⏸ Hold');
  await shows(page.locator('#caHang'), '✕ Hang up');
  // Ann left the waiting list.
  await shows(page.locator('#waitCount'), '· 1 in line');
  await shows(page.locator('#callBadge'), '1');
  await shot('private');

  await page.click('#caAir');
  await shows(page.locator('#caTitle'), 'ON AIR WITH YOU');
  await shows(page.locator('#caHint'), 'Music dips by itself while they talk. They hear you and the show.');
  await until(() => text('#caTime'), (t) => /^0:0\d on air$/.test(t), 'the on-air clock');
  await until(() => sent('state').length, (n) => n >= 2, 'on air sent');
  assert.equal(sent('state')[1].body.to, 'onair');
  await shows(page.locator('#caPrivate'), '🎧 Back to private');
  await page.uncheck('#callDip');
  await shows(page.locator('#caHint'), 'They hear you and the show.');
  await page.check('#callDip');
  await shot('on-air');
  await shot('on-air-small', { width: 800, height: 600 });
  await page.setViewportSize({ width: 1280, height: 860 });
});

test('hold puts the caller back first in line with no log entry; hanging up logs "ended"', async () => {
  await page.click('#caHold');
  await page.locator('#callActive').waitFor({ state: 'hidden' });
  await until(() => sent('state').at(-1).body, (b) => b.id === 'c1' && b.to === 'hold', 'hold sent');
  const first = rows().first();
  await shows(first.locator('.call-name'), 'Ann Lee · Oslo');
  await shows(first.locator('.call-state'), '⏸ ON HOLD');
  assert.ok(await first.evaluate((e) => e.classList.contains('on-hold')));
  await shows(page.locator('#callHistory > li'), 'No calls yet today.');

  await row('Ann Lee').getByRole('button', { name: '🎧 Talk private' }).click();
  await shows(page.locator('#caName'), 'Ann Lee · Oslo');
  await until(() => sent('state').at(-1).body.to, (t) => t === 'private', 'picked up again');
  await page.click('#caHang');
  await page.locator('#callActive').waitFor({ state: 'hidden' });
  await until(() => sent('hangup').length, (n) => n === 1, 'hangup sent');
  assert.equal(sent('hangup')[0].body.id, 'c1');
  const logged = page.locator('#callHistory > li').first();
  await shows(logged.locator('.call-name'), 'Ann Lee · Oslo');
  await shows(logged.locator('.mono'), 'ended');
  await until(() => rows().count(), (n) => n === 1, 'Ann gone from the line');
});

test('a caller who hangs up ends the call and is logged as "hung up"', async () => {
  await rows().first().getByRole('button', { name: '🔴 Put on air' }).click();
  await shows(page.locator('#caTitle'), 'ON AIR WITH YOU');
  await shows(page.locator('#caName'), MARKUP);
  await until(() => sent('state').at(-1).body, (b) => b.id === 'c2' && b.to === 'onair', 'picked up on air');
  // A call on air for under a second is logged by why it ended, not by
  // its time: this one stays on air for a second first.
  await shows(page.locator('#caTime'), /^0:0[1-9] on air$/);
  Object.assign(line.callers.find((c) => c.id === 'c2'), { state: 'ended', why: 'caller' });
  await page.locator('#callActive').waitFor({ state: 'hidden' });
  const logged = page.locator('#callHistory > li').first();
  await shows(logged.locator('.call-name'), MARKUP);
  // It went on air: the log shows for how long.
  await shows(logged.locator('.mono'), /^0:0\d on air$/);
  await shows(rows().first(), 'Nobody in line yet. Share your link on air!');
  assert.equal(await page.locator('#callBadge').isVisible(), false);

  line.callers.push({ id: 'c3', name: 'Cy', city: 'Lima', state: 'waiting', since: nowS() });
  await row('Cy').getByRole('button', { name: '🎧 Talk private' }).click();
  await shows(page.locator('#caName'), 'Cy · Lima');
  await until(() => sent('state').at(-1).body.id, (id) => id === 'c3', 'Cy picked up');
  Object.assign(line.callers.find((c) => c.id === 'c3'), { state: 'ended', why: 'caller' });
  await shows(page.locator('#callHistory > li').first().locator('.mono'), 'hung up');
  await shot('log');
});

test('a failing list shows the retry text and the polling goes on', async () => {
  line.failList = 'Service <b>busy</b>';
  const msg = page.locator('#linesMsg');
  await shows(msg, 'Connection to vorell.example lost — retrying… (Service <b>busy</b>)');
  assert.ok(await msg.evaluate((e) => e.classList.contains('bad-text')));
  const failing = sent('list').length;
  await until(() => sent('list').length, (n) => n >= failing + 2, 'more passes while failing');
  line.failList = null;
  await shows(msg, OPEN_TEXT);
  assert.equal(await msg.evaluate((e) => e.classList.contains('bad-text')), false);
});

test('a new DJ name is sent 700 ms later; a new call-in name closes the lines', async () => {
  const opens = sent('open').length;
  // Both moments on the page's own clock: a busy machine may hand the
  // typing back to the test late, but never moves the page's wait.
  await page.evaluate(() => {
    document.getElementById('callDj').addEventListener('input', () => { window.__typedAt = performance.now(); });
  });
  await page.fill('#callDj', '  DJ Mo Jr ');
  await until(() => sent('open').length, (n) => n > opens, 'open sent again');
  const gap = await page.evaluate(() => window.__opensAt.at(-1) - window.__typedAt);
  assert.ok(gap >= 650, `sent after ${Math.round(gap)} ms`);
  assert.deepEqual(sent('open').at(-1).body,
    { a: 'open', dj: 'DJ Mo Jr', key: KEY, max: 3, name: 'Harbour FM', s: 'harbour-fm-nights' });
  await shows(page.locator('#btnLines'), '● Lines open');

  await page.selectOption('#callMax', '8');
  await until(() => sent('open').at(-1).body.max, (m) => m === 8, 'the new maximum sent');

  const closes = sent('close').length;
  await page.fill('#callSlug', 'harbour-late');
  await shows(page.locator('#linesMsg'), 'Your call-in name changed — press “Open the lines” again.');
  await shows(page.locator('#btnLines'), 'Open the lines');
  await shows(page.locator('#waitCount'), '· lines closed');
  await until(() => sent('close').length, (n) => n > closes, 'close sent');
  const lists = sent('list').length;
  await page.waitForTimeout(2000);
  assert.equal(sent('list').length, lists, 'no polling while closed');
});

test('"Copy link" puts the link on the clipboard', async () => {
  await page.click('#btnCopyLink');
  await shows(page.locator('#linesMsg'), 'Link copied — paste it on Facebook, WhatsApp, your website…');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'https://vorell.example/call/?harbour-late');
});

test('"Save QR picture" saves a PNG of the link through the save dialog', async () => {
  const target = join(studio.root, 'qr.png');
  answerDialog(dialogs, target);
  await page.click('#btnSaveQr');
  await shows(page.locator('#linesMsg'), 'QR picture saved: ' + target);
  const png = readFileSync(target);
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  // 12 pixels a cell with 4 cells of margin round a QR code (21 + 4k cells).
  const width = png.readUInt32BE(16);
  assert.equal(png.readUInt32BE(20), width);
  const cells = width / 12 - 8;
  assert.ok(Number.isInteger(cells) && cells >= 21 && (cells - 21) % 4 === 0, `${width} px wide`);
  const asked = dialogsAsked(dialogs).at(-1);
  assert.match(JSON.stringify(asked), /call-harbour-late-qr\.png/);

  // Cancelled: nothing is said.
  await page.click('#btnSaveQr');
  await until(() => dialogsAsked(dialogs).length, (n) => n === 2, 'the second dialog');
  await page.waitForTimeout(300);
  await shows(page.locator('#linesMsg'), 'QR picture saved: ' + target);
  assert.deepEqual(faults, []);
});

test('a page closed with the lines open closes them at the service', async () => {
  const second = await page.context().newPage();
  await second.goto(studio.address);
  await second.waitForFunction(() => typeof initCallers === 'function' && settings !== null
    && document.getElementById('callLink').textContent !== '');
  await second.click('#tabCallers');
  const opens = sent('open').length;
  await second.click('#btnLines');
  await shows(second.locator('#btnLines'), '● Lines open');
  assert.equal(sent('open').length, opens + 1);
  const closes = sent('close').length;
  await second.close({ runBeforeUnload: true });
  await until(() => sent('close').length, (n) => n === closes + 1, 'close sent as the page went');
});
