// The page document against the real program: it loads clean under the
// content-security policy, its ids are unique, what must start hidden does,
// its scripts run in their order, the tabs switch views and remember the
// choice, and the studio clock ticks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startStudio } from './harness.mjs';

const SCRIPTS = [
  '/deck-cards.js', '/vade-bridge.js',
  '/app.js', '/ctxmenu.js', '/decks.js', '/fixinfo.js', '/library-list.js', '/autodj.js',
  '/master-eq.js', '/sound-processor.js',
  '/layout.js', '/scheduler.js', '/zmi.js?v=4', '/vendor/qrcode.js', '/call-audio.js', '/callers.js',
  '/jingles.js',
  '/vendor/hls.light.min.js', '/video-aac.js', '/video-output.js', '/video-list.js', '/video-picture.js',
  '/video-overlay.js', '/video-dests.js', '/video.js', '/stream-health.js',
  '/never-go-silent.js', '/radio-sound.js', '/station-card.js', '/archive-folder.js',
  '/card-folding.js', '/remote.js', '/weather.js',
];

const VIEWS = ['decks', 'callers', 'scheduler', 'video', 'encoder'];
const cap = (w) => w[0].toUpperCase() + w.slice(1);

// Elements that wait for their scripts before they show.
const START_HIDDEN = [
  'updateBar', 'topListeners', 'callBadge', 'videoBadge', 'sidChip', 'wxChip', 'alert',
  'outStatus', 'stCard', 'mountField', 'userField', 'genre', 'qLinkBox', 'vlLinkBox',
  'ssCodeRow', 'tvCodeRow', 'vlNameBox', 'albumWrap', 'schEditorWrap', 'vDestWrap', 'vSetup',
  'vMain', 'rmBody', 'rmForget', 'callActive', 'ngsAlarm', 'arcNext', 'plMenu', 'qMissing',
  'libMissing', 'fixBar', 'btnAddSel', 'btnFixAll', 'jinStop', 'eqDelPreset', 'eqSaveRow',
  'vLogoClear', 'viewVideo', 'keyAlert',
];

const ARTIFACTS = process.env.VORELL_PAGE_ARTIFACTS;

let studio;
let page;
const responses = [];
// Console errors and page exceptions since the suite's first load, less
// two kinds that are no fault of the page: a command's failure answer (the
// bridge answers it with status 400 and the page shows its sentence) and
// the browser's own request for a site icon.
const errors = [];

function expected(message) {
  const where = message.location().url;
  if (!where) return false;
  const path = new URL(where).pathname;
  return (path.startsWith('/ipc/') && /status of 400/.test(message.text())) || path === '/favicon.ico';
}

// A fresh load of the page with its key, as the program's address opens it
// (the key left the address bar, so a plain reload would come up keyless).
async function reopen() {
  await page.goto('about:blank');
  await page.goto(studio.address);
  await page.waitForFunction(() => typeof showView === 'function');
}

async function shownView() {
  return page.evaluate((views) => views.filter((v) => {
    const el = document.getElementById('view' + v[0].toUpperCase() + v.slice(1));
    return !el.hidden && getComputedStyle(el).display !== 'none';
  }), VIEWS);
}

async function tabStates() {
  return page.evaluate((views) => views.map((v) => {
    const tab = document.getElementById('tab' + v[0].toUpperCase() + v.slice(1));
    return [v, tab.getAttribute('aria-selected'), tab.classList.contains('on')];
  }), VIEWS);
}

async function assertOnly(name) {
  assert.deepEqual(await shownView(), [name]);
  assert.deepEqual(await tabStates(), VIEWS.map((v) => [v, String(v === name), v === name]));
}

before(async () => {
  studio = await startStudio();
  page = studio.page;
  page.on('response', (r) => {
    const u = new URL(r.url());
    responses.push({ path: u.pathname + u.search, status: r.status() });
  });
  page.on('console', (m) => {
    if (m.type() === 'error' && !expected(m)) errors.push(`${m.text()} (${m.location().url})`);
  });
  page.on('pageerror', (e) => { errors.push(String(e)); });
  page.on('requestfailed', (r) => {
    // Leaving the page cuts its polls short; that is no failure of the page.
    if (r.failure()?.errorText === 'net::ERR_ABORTED') return;
    errors.push(`request failed: ${r.url()} ${r.failure()?.errorText}`);
  });
  await reopen();
  if (ARTIFACTS) mkdirSync(ARTIFACTS, { recursive: true });
});

after(async () => {
  await studio?.close();
});

test('the page loads every script in order with no console error and no missing file', { timeout: 60_000 }, async () => {
  // Settled: the clock ticked and the main script has had its first answers.
  await page.waitForFunction(() => document.getElementById('clkTime').textContent !== '--:--:--');
  // The decks poll keeps the network busy while Decks shows, so the page is
  // settled once it has loaded and both status loops have had an answer.
  await page.waitForLoadState('load');
  await page.waitForFunction(() => settings !== null && pollTimer !== null && mix !== null);

  const order = await page.evaluate(() => [...document.scripts].map((s) => {
    const u = new URL(s.src);
    return u.pathname + u.search;
  }));
  assert.deepEqual(order, SCRIPTS);
  assert.equal(await page.evaluate(() => document.querySelectorAll('script:not([src])').length), 0);

  for (const path of SCRIPTS) {
    const got = responses.filter((r) => r.path === path);
    assert.ok(got.length > 0, `${path} was not requested`);
    assert.ok(got.every((r) => r.status === 200), `${path}: ${JSON.stringify(got)}`);
  }
  assert.deepEqual(responses.filter((r) => r.status === 404 && r.path !== '/favicon.ico'), []);
  // The libraries ran and left their globals for the later scripts.
  assert.deepEqual(await page.evaluate(() => [typeof qrcode, typeof Hls, typeof showView]),
    ['function', 'function', 'function']);
  assert.deepEqual(errors, []);
  assert.equal(await page.title(), 'VORELL Vade');
});

test('every id in the document occurs once', { timeout: 60_000 }, async () => {
  const dup = await page.evaluate(() => {
    const seen = new Map();
    for (const el of document.querySelectorAll('[id]')) seen.set(el.id, (seen.get(el.id) ?? 0) + 1);
    return [...seen].filter(([, n]) => n > 1);
  });
  assert.deepEqual(dup, []);
});

test('what starts hidden carries hidden in the document and stays hidden after start', { timeout: 60_000 }, async () => {
  // The document as served, before any script ran.
  const served = await page.evaluate(async (ids) => {
    const text = await (await fetch('/index.html')).text();
    const doc = new DOMParser().parseFromString(text, 'text/html');
    return {
      missing: ids.filter((id) => !doc.getElementById(id)),
      shown: ids.filter((id) => doc.getElementById(id) && !doc.getElementById(id).hasAttribute('hidden')),
      hiddenViews: [...doc.querySelectorAll('main.wrap > .view')]
        .filter((v) => v.hasAttribute('hidden')).map((v) => v.id),
      views: [...doc.querySelectorAll('main.wrap > div.view')].map((v) => v.id),
    };
  }, START_HIDDEN);
  assert.deepEqual(served.missing, []);
  assert.deepEqual(served.shown, []);
  assert.deepEqual(served.hiddenViews, ['viewVideo']);
  assert.deepEqual(served.views, ['viewDecks', 'viewCallers', 'viewScheduler', 'viewVideo', 'viewEncoder']);

  // The live page after the main script loaded the settings. The default
  // genre is none of the list's, so its free-text field shows by then.
  await page.waitForFunction(() => typeof settings !== 'undefined' && settings !== null && pollTimer !== null);
  const visible = await page.evaluate((ids) => ids.filter((id) => {
    const el = document.getElementById(id);
    return !el.hidden || getComputedStyle(el).display !== 'none';
  }), START_HIDDEN.filter((id) => id !== 'viewVideo' && id !== 'genre'));
  assert.deepEqual(visible, []);
  // The quality chips stand in for the bitrate select, which is never displayed.
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('bitrate')).display), 'none');
});

test('the tabs show one view at a time and the choice survives a reload', { timeout: 60_000 }, async () => {
  await assertOnly('decks');
  await page.evaluate(() => {
    window.videoShownCalls = [];
    window.videoViewShown = (on) => window.videoShownCalls.push(on);
  });
  for (const name of ['encoder', 'scheduler', 'callers', 'video', 'decks']) {
    await page.click(`#tab${cap(name)}`);
    await assertOnly(name);
    assert.equal(await page.evaluate(() => localStorage.getItem('vorell.view')), name);
    if (ARTIFACTS) await page.screenshot({ path: join(ARTIFACTS, `document-${name}.png`) });
  }
  assert.deepEqual(await page.evaluate(() => window.videoShownCalls), [false, false, false, true, false]);

  for (const name of ['encoder', 'scheduler', 'callers', 'video', 'decks']) {
    await page.click(`#tab${cap(name)}`);
    await reopen();
    await assertOnly(name);
  }
  assert.deepEqual(errors, []);
});

test('a stored view word outside the four, or none, opens Decks', { timeout: 60_000 }, async () => {
  for (const word of ['bogus', 'Encoder', 'decks', '', ' video', null]) {
    await page.click('#tabEncoder');
    await page.evaluate((w) => {
      if (w === null) localStorage.removeItem('vorell.view');
      else localStorage.setItem('vorell.view', w);
    }, word);
    await reopen();
    await assertOnly('decks');
  }
});

test('the page switches views when local storage refuses to work', { timeout: 60_000 }, async () => {
  await page.click('#tabEncoder');
  await page.context().addInitScript(() => {
    Storage.prototype.getItem = () => { throw new Error('storage off'); };
    Storage.prototype.setItem = () => { throw new Error('storage off'); };
  });
  await reopen();
  await assertOnly('decks');
  await page.click('#tabScheduler');
  await assertOnly('scheduler');
  assert.deepEqual(errors, []);
});

test('the studio clock shows the time and date and ticks every second', { timeout: 60_000 }, async () => {
  const first = await page.textContent('#clkTime');
  assert.match(first, /^\d{1,2}:\d{2}:\d{2}(\s?[AP]M)?$/);
  assert.match(await page.textContent('#clkDate'), /\S+ \S+ \d{1,2}|\S+, \S+ \d{1,2}/);
  await page.waitForFunction((t) => document.getElementById('clkTime').textContent !== t, first,
    { timeout: 3_000 });
});
