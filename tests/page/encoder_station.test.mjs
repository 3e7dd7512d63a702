// The Encoder view's station card, archive folder buttons and card folding
// against the real program, with a fake of the maker's web service (HTTPS
// with a test authority) answering the station codes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { openBrowser, startProgram, until } from './harness.mjs';
import { startServiceFake } from './service_fake.mjs';

let fake;
let program;
let context;
let page;
let answers;
let root;
let stationName = 'Kiss <b>FM</b>';
const faults = [];

const STATION = {
  code: 'ST-4242', status: 'active', server_type: 'icecast', host: '127.0.0.1', port: 8010, sid: 1,
  password: 'hush-4242', plan: 'Pro', listeners_max: 100, listen: 'https://listen.example/kiss',
};

function freePort() {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function readSettings() {
  try {
    return JSON.parse(readFileSync(join(program.dataDir, 'settings.json'), 'utf8'));
  } catch (e) {
    return null; // not written yet, or caught mid-rename
  }
}

// The page's studio clock ticks once a second: `n` ticks have passed.
async function secondsPass(n) {
  for (let i = 0; i < n; i++) {
    const now = await page.textContent('#clkTime');
    await page.waitForFunction((t) => document.getElementById('clkTime').textContent !== t, now);
  }
}

const lookups = (code) => fake.requests.filter((r) => r.path === '/lic/stream.php' && r.body?.code === code).length;
const stored = () => page.evaluate(() => Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)])));
const card = () => page.evaluate(() => ({
  hidden: document.getElementById('stCard').hidden,
  name: document.getElementById('stName').textContent,
  air: document.getElementById('stAir').textContent,
  airClass: document.getElementById('stAir').className,
  link: document.getElementById('stLink').textContent,
}));

// Starts (or restarts) the program on the same port, so the page keeps its
// local storage, and opens the Encoder view.
async function startOnPort(port) {
  program = await startProgram({ port, env: { ...fake.env(), VORELL_TEST_DIALOGS: answers } });
  // A fresh load, as the address opened in a new tab: only the key after
  // "#" differs from the page already open, and the page would reload
  // itself for that while the checks below already ran.
  await page.goto('about:blank');
  await page.goto(program.address);
  await page.waitForFunction(() => settings !== null && pollTimer !== null);
  await page.click('#tabEncoder');
  await page.waitForSelector('#viewEncoder', { state: 'visible' });
}

async function restart() {
  const port = Number(new URL(program.address).port);
  const old = program;
  old.stop();
  await until(() => old.child.exitCode ?? old.child.signalCode, (x) => x !== null, 'the program ending');
  rmSync(old.root, { recursive: true, force: true });
  await startOnPort(port);
}

before(async () => {
  fake = await startServiceFake((path, body) => {
    if (path === '/lic/stream.php' && body && body.code === STATION.code) {
      return { ok: true, station: { ...STATION, name: stationName } };
    }
    return { ok: false, error: 'No station has that code.' };
  });
  root = mkdtempSync(join(tmpdir(), 'vade-encoder-station-'));
  answers = join(root, 'dialogs');
  writeFileSync(answers, '');
  context = await openBrowser(join(root, 'profile'));
  page = context.pages()[0] ?? await context.newPage();
  page.on('console', (m) => {
    const where = m.location().url;
    const path = where ? new URL(where).pathname : '';
    if (m.type() === 'error' && !path.startsWith('/ipc/') && path !== '/favicon.ico') faults.push(`${m.text()} (${where})`);
  });
  page.on('pageerror', (e) => { faults.push(String(e)); });
  await startOnPort(await freePort());
});

after(async () => {
  await context?.close().catch(() => {});
  program?.stop();
  await fake?.stop();
  if (program) rmSync(program.root, { recursive: true, force: true });
  if (root) rmSync(root, { recursive: true, force: true });
});

test('a station code fills the connection and the station card, and no password stays in the page', async () => {
  await page.click('#ssHave');
  await page.fill('#ssCode', 'ST-4242');
  await page.click('#ssGo');
  await page.waitForFunction(() => document.getElementById('ssMsg').textContent.startsWith('✓ Done'));
  await until(readSettings, (s) => s && s.server.host === '127.0.0.1' && s.server.port === 8010 &&
    s.server.password === 'hush-4242', 'the station saved to the settings');

  // The card appears within a paint, with the service's text as text.
  await page.waitForFunction(() => !document.getElementById('stCard').hidden);
  assert.deepEqual(await card(), {
    hidden: false, name: '✓ Kiss <b>FM</b>', air: 'Off air', airClass: 'st-air', link: 'https://listen.example/kiss',
  });
  // Copy puts the listen link on the clipboard and says so for a moment.
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(program.address).origin });
  await page.click('#stCopy');
  await page.waitForFunction(() => document.getElementById('stCopy').textContent === 'Copied ✓');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'https://listen.example/kiss');
  await page.waitForFunction(() => document.getElementById('stCopy').textContent === 'Copy');

  // Its first paint asks the service again, once for this page load.
  await until(() => lookups('ST-4242'), (n) => n === 2, 'the station refreshed');
  await secondsPass(3);
  assert.equal(lookups('ST-4242'), 2);
  for (const r of fake.requests) {
    assert.equal(r.type, 'application/json');
    assert.equal(r.agent, 'VORELL-Vade');
  }

  let kept = await stored();
  assert.equal(JSON.parse(kept['vorell.stream']).code, 'ST-4242');
  assert.ok(!('password' in JSON.parse(kept['vorell.stream'])));
  assert.ok(!Object.values(kept).some((v) => v.includes('hush-4242')), 'no password in local storage');

  // A new load refreshes the record once more; the card and the box follow.
  stationName = 'Kiss FM Two';
  await page.reload();
  await page.waitForFunction(() => document.getElementById('stName').textContent === '✓ Kiss FM Two');
  assert.equal(await page.textContent('#ssTitle'), '✓ VORELLStream · Kiss FM Two');
  assert.equal(lookups('ST-4242'), 3);
  kept = await stored();
  assert.ok(!Object.values(kept).some((v) => v.includes('hush-4242')), 'no password in local storage');
});

test('a station kept for another server hides the card and asks nothing', async () => {
  await page.evaluate(() => localStorage.setItem('vorell.stream', JSON.stringify({
    code: 'ST-9', name: 'Elsewhere', host: 'elsewhere.example', port: 8010, listen: 'https://x.example/',
  })));
  await page.reload();
  await page.waitForFunction(() => settings !== null && pollTimer !== null);
  await secondsPass(3);
  assert.equal((await card()).hidden, true);
  assert.equal(lookups('ST-9'), 0);
  assert.equal(await page.textContent('#ssTitle'), 'No radio server yet?');
});

test('cancelling the folder picker changes nothing; a picked folder becomes the archive folder', async () => {
  const folder = await until(readSettings, (s) => s && s.archive.folder, 'the archive folder saved');
  const log = answers + '.log';
  const dialogs = () => (existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n').filter(Boolean).length : 0);

  appendFileSync(answers, 'null\n');
  await page.click('#arcBrowse');
  await until(dialogs, (n) => n === 1, 'the folder picker');
  await secondsPass(2);
  assert.equal(readSettings().archive.folder, folder.archive.folder);
  assert.equal(await page.evaluate(() => settings.archive.folder), folder.archive.folder);
  assert.equal(await page.evaluate(() => document.getElementById('alert').hidden), true);

  const picked = join(program.root, 'My Shows');
  mkdirSync(picked);
  appendFileSync(answers, JSON.stringify(picked) + '\n');
  await page.click('#arcBrowse');
  // The picker answers a template with a folder per month.
  const template = picked + '/{year}/{month}';
  await until(readSettings, (s) => s.archive.folder === template, 'the picked folder saved');
  assert.equal(await page.inputValue('#arcFolder'), template);
  assert.equal(await page.textContent('#arcFolderPath'), picked);
  assert.equal(await page.textContent('#arcFolderName'), 'My Shows');
  assert.equal(await page.evaluate(() => document.getElementById('alert').hidden), true);
});

test('folded cards stay folded across a restart; a damaged list opens them all', async () => {
  const folds = () => page.evaluate(() => Array.from(document.querySelectorAll('#viewEncoder .fold-btn')).map((b) => ({
    card: b.closest('section').querySelector('h2, h3').textContent.trim(),
    folded: b.closest('section').classList.contains('folded'),
    text: b.textContent,
    expanded: b.getAttribute('aria-expanded'),
    label: b.getAttribute('aria-label'),
  })));
  const open = (name) => ({ card: name, folded: false, text: '▴', expanded: 'true', label: 'Fold ' + name });
  const shut = (name) => ({ card: name, folded: true, text: '▾', expanded: 'false', label: 'Open ' + name });
  const names = ['Audio source', 'Extra outputs', 'Radio sound', 'Stream archives'];
  assert.deepEqual(await folds(), names.map(open));

  const fold = (name) => page.click(`#viewEncoder .fold-btn[aria-label$=" ${name}"]`);
  await fold('Radio sound');
  await fold('Audio source');
  await fold('Extra outputs');
  await fold('Extra outputs');
  assert.deepEqual(await folds(), [shut('Audio source'), open('Extra outputs'), shut('Radio sound'), open('Stream archives')]);
  assert.equal(await page.evaluate(() => localStorage.getItem('vorell.fold')), '["Radio sound","Audio source"]');
  // Only the head of a folded card shows.
  assert.equal(await page.isVisible('#rsCompOn'), false);
  assert.equal(await page.isVisible('#btnRefresh'), true);
  assert.equal(await page.isVisible('#gain'), false);

  await restart();
  assert.deepEqual(await folds(), [shut('Audio source'), open('Extra outputs'), shut('Radio sound'), open('Stream archives')]);

  await page.evaluate(() => localStorage.setItem('vorell.fold', '["Radio sound", broken'));
  await page.reload();
  await page.waitForSelector('#viewEncoder .fold-btn');
  assert.deepEqual(await folds(), names.map(open));
  assert.equal(await page.isVisible('#rsCompOn'), true);
});

test('two cards without an id and with the same title fold and open together', async () => {
  // A second "Extra outputs" card, its ids dropped, put in before the
  // script binds its fold buttons.
  await page.addInitScript(() => {
    document.addEventListener('DOMContentLoaded', () => {
      const card = Array.from(document.querySelectorAll('#viewEncoder section.card'))
        .find((c) => c.querySelector('.card-head h3')?.textContent === 'Extra outputs');
      const twin = card.cloneNode(true);
      for (const e of twin.querySelectorAll('[id]')) e.removeAttribute('id');
      twin.classList.add('twin');
      card.after(twin);
    });
  });
  await page.evaluate(() => localStorage.removeItem('vorell.fold'));
  await page.reload();
  await page.waitForSelector('#viewEncoder section.twin .fold-btn');
  const both = () => page.evaluate(() => Array.from(document.querySelectorAll('#viewEncoder section.card'))
    .filter((c) => c.querySelector('.card-head h3')?.textContent === 'Extra outputs')
    .map((c) => c.classList.contains('folded')));
  assert.deepEqual(await both(), [false, false]);
  await page.click('#viewEncoder section.twin .fold-btn');
  assert.deepEqual(await both(), [true, true]);
  assert.equal(await page.evaluate(() => localStorage.getItem('vorell.fold')), '["Extra outputs"]');
  await page.click('#viewEncoder section.card:not(.twin) .fold-btn[aria-label="Open Extra outputs"]');
  assert.deepEqual(await both(), [false, false]);
  assert.equal(await page.evaluate(() => localStorage.getItem('vorell.fold')), '[]');
});

test('no page errors on the way', () => {
  assert.deepEqual(faults, []);
});
