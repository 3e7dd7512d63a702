// The page's key across reloads in browser mode: a reload in the same tab
// keeps the key (session storage of the page's origin), so the stored
// settings and the status come back; a tab opened without the key shows
// only where the key is and sends nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expectVisibleText, startStudio } from './harness.mjs';

const NO_KEY = "Open the address VORELL Vade printed when it started (it holds this page's key).";

let studio;
let page;

before(async () => {
  studio = await startStudio({
    files: { 'settings.json': JSON.stringify({ server: { host: 'radio.example.com', station_name: 'Night Owls' } }) },
  });
  page = studio.page;
});

after(async () => {
  await studio?.close();
});

const settingsText = () => readFileSync(join(studio.dataDir, 'settings.json'), 'utf8');

async function openEncoder(p) {
  await p.click('#tabEncoder');
  await p.waitForSelector('#viewEncoder', { state: 'visible' });
}

test('a reload keeps the key: the saved form and the status come back', { timeout: 60_000 }, async () => {
  await openEncoder(page);
  await page.waitForFunction(() => document.getElementById('host').value === 'radio.example.com');
  await page.fill('#stationName', 'Late Shift');
  const deadline = Date.now() + 15_000;
  while (!settingsText().includes('Late Shift')) {
    assert.ok(Date.now() < deadline, 'the edit was never saved');
    await new Promise((r) => setTimeout(r, 50));
  }

  const refused = [];
  page.on('response', (r) => { if (r.url().includes('/ipc/') && r.status() === 403) refused.push(r.url()); });
  for (let i = 0; i < 2; i++) {
    await page.reload();
    await openEncoder(page);
    await page.waitForFunction(() => document.getElementById('host').value === 'radio.example.com');
    assert.equal(await page.inputValue('#stationName'), 'Late Shift');
    assert.equal(await page.textContent('#airText'), 'OFF AIR');
    const status = await page.evaluate(() => invoke('get_status'));
    assert.equal(status.running, false);
    assert.equal(await page.evaluate(() => location.hash), '');
    assert.ok(!page.url().includes('#'), page.url());
    assert.equal(await page.isHidden('#alert'), true, await page.textContent('#alert'));
    assert.equal(await page.isHidden('#keyAlert'), true);
  }
  assert.deepEqual(refused, []);
});

test('a fresh tab without the key shows the sentence and sends no command', { timeout: 60_000 }, async () => {
  const before = settingsText();
  const fresh = await studio.context.newPage();
  const sent = [];
  fresh.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/ipc/')) sent.push(r.url()); });
  try {
    await fresh.goto(studio.address.replace(/#.*$/, ''));
    // The sentence is what the tab shows, without looking for it; nothing
    // that needs the program is left to press, and no air pill tells a
    // state the page cannot know.
    await expectVisibleText(fresh.locator('#keyAlert'), NO_KEY);
    const usable = fresh.locator('button:visible:enabled, input:visible, select:visible, textarea:visible, [tabindex]:visible');
    assert.deepEqual(await usable.evaluateAll((list) => list.map((e) => e.id || e.outerHTML.slice(0, 60))), []);
    for (const hidden of ['#airPill', '.tabs', '#viewDecks', '#viewEncoder']) {
      assert.equal(await fresh.isHidden(hidden), true, hidden);
    }
    assert.equal(await fresh.isVisible('.brand-name'), true);
    assert.equal(await fresh.inputValue('#host'), '');
    const outcome = await fresh.evaluate(() => invoke('get_status').then(
      (answer) => ({ resolved: answer }),
      (failure) => ({ rejected: failure }),
    ));
    assert.deepEqual(outcome, { rejected: NO_KEY });
    // Long enough for the delayed save and the status poll to have run.
    await fresh.waitForTimeout(1500);
    assert.deepEqual(sent, []);
    assert.equal(settingsText(), before);
  } finally {
    await fresh.close();
  }
});
