// The page in browser mode when its program ends and is started again on
// the same port: the page says the program has stopped and keeps the
// studio out of reach; the new program refuses the old key and the page
// says where the key is instead of the old studio; the address the new
// program prints, opened in the same tab, loads the page with the new key.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { expectVisibleText, freePort, openBrowser, startProgram, until } from './harness.mjs';

const GONE = 'VORELL Vade has stopped. Start it again and open the address it prints.';
const NO_KEY = "Open the address VORELL Vade printed when it started (it holds this page's key).";
// The page waits a few seconds of failed calls before it speaks.
const SPEAKS_WITHIN_MS = 10_000;
const ARTIFACTS = process.env.VORELL_PAGE_ARTIFACTS;
const SETTINGS = JSON.stringify({ server: { host: '127.0.0.1', port: 9, password: 'hackme', station_name: 'Night Owls' } });

const programs = [];
let context;

after(async () => {
  await context?.close().catch(() => {});
  for (const p of programs) {
    p.stop();
    rmSync(p.root, { recursive: true, force: true });
  }
});

async function shot(page, name) {
  if (!ARTIFACTS) return;
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, `program-${name}.png`) });
}

const commandsOf = (list) => list.map((url) => new URL(url).pathname.replace(/^\/ipc\//, ''));

test('the page says the program stopped, then that its key is refused, and takes the new address', { timeout: 120_000 }, async () => {
  const port = await freePort();
  const first = await startProgram({ port, files: { 'settings.json': SETTINGS } });
  programs.push(first);
  context = await openBrowser(first.dirs.profile);
  const page = context.pages()[0] ?? await context.newPage();
  const exceptions = [];
  page.on('pageerror', (e) => { exceptions.push(String(e)); });
  const sent = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/ipc/')) sent.push(r.url()); });
  await page.goto(first.address);
  await page.waitForFunction(() => settings !== null && pollTimer !== null);
  await expectVisibleText(page.locator('#esGo'), '● GO VADE');
  assert.equal(await page.isHidden('#keyAlert'), true);

  // The program ends as a crash would end it.
  first.stop();
  const stoppedAt = Date.now();
  await expectVisibleText(page.locator('#keyAlert'), GONE);
  assert.ok(Date.now() - stoppedAt < SPEAKS_WITHIN_MS, `the sentence came after ${Date.now() - stoppedAt} ms`);
  // Scrolled down the page, the sentence is still there under the bar.
  await page.mouse.move(640, 600);
  await page.mouse.wheel(0, 1500);
  await page.waitForFunction(() => scrollY > 0);
  await expectVisibleText(page.locator('#keyAlert'), GONE);
  await shot(page, 'gone-scrolled');
  await page.mouse.wheel(0, -3000);

  // GO, clicked where it shows, starts nothing and says nothing new.
  const go = await page.locator('#esGo').boundingBox();
  assert.ok(go, 'GO VADE is still in view');
  sent.length = 0;
  await page.mouse.click(go.x + go.width / 2, go.y + go.height / 2);
  await page.waitForTimeout(1500);
  assert.deepEqual(commandsOf(sent).filter((c) => c === 'start_engine' || c === 'save_settings'), []);
  assert.equal(await page.isHidden('#alert'), true, await page.textContent('#alert'));
  assert.equal(await page.textContent('#esGo'), '● GO VADE');
  // Nor can a key reach the studio's controls.
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement === document.body || document.activeElement === null), true,
    await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80)));
  await expectVisibleText(page.locator('#keyAlert'), GONE);

  // Started again on the same port: the old key is refused, and the old
  // studio leaves the page.
  const second = await startProgram({ port, files: { 'settings.json': SETTINGS } });
  programs.push(second);
  assert.equal(new URL(second.address).port, String(port), 'the new start took another port');
  await until(() => page.textContent('#keyAlert'), (t) => t === NO_KEY, 'the refusal told', SPEAKS_WITHIN_MS);
  await expectVisibleText(page.locator('#keyAlert'), NO_KEY);
  await shot(page, 'refused');
  for (const hidden of ['#viewDecks', '#airPill', '.tabs']) assert.equal(await page.isHidden(hidden), true, hidden);
  // Refused once, the page sends the old key no more.
  await page.waitForTimeout(300);
  sent.length = 0;
  await page.waitForTimeout(1500);
  assert.deepEqual(sent, []);

  // The newly printed address in the same tab differs only after "#".
  assert.equal(second.address.split('#')[0], page.url().split('#')[0]);
  const loaded = page.waitForEvent('load', { timeout: 15_000 });
  await page.goto(second.address);
  await loaded;
  await page.waitForFunction(() => settings !== null && pollTimer !== null);
  assert.equal(await page.isHidden('#keyAlert'), true, await page.textContent('#keyAlert'));
  assert.ok(!page.url().includes('#'), page.url());
  await expectVisibleText(page.locator('#esGo'), '● GO VADE');
  // The controls reach the new program.
  await page.click('#tabEncoder');
  await page.locator('#stationName').fill('Late Shift');
  await until(() => readFileSync(join(second.dataDir, 'settings.json'), 'utf8'), (t) => t.includes('Late Shift'),
    'the new program saving the edit');
  assert.deepEqual(exceptions, []);
});
