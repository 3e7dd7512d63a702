// The real program in browser mode with the real page in headless Chromium:
// the printed address opens the page, the key leaves the address bar, and
// the page's invoke reaches the program and reports its failures.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStudio } from './harness.mjs';
import { keyHeaderFrom } from './key_header.mjs';

let studio;
let page;

before(async () => {
  studio = await startStudio();
  page = studio.page;
});

after(async () => {
  await studio?.close();
});

test('the key leaves the address bar and the page\'s status call answers', { timeout: 60_000 }, async () => {
  await page.waitForFunction(() => typeof invoke === 'function' && document.readyState === 'complete');
  assert.equal(await page.evaluate(() => location.hash), '');
  assert.ok(!page.url().includes('#'), page.url());
  const status = await page.evaluate(() => invoke('get_status'));
  assert.equal(status.running, false);
  assert.deepEqual(status.outputs, []);
});

test('a command name outside the table is refused with its sentence', { timeout: 60_000 }, async () => {
  const outcome = await page.evaluate(() => invoke('Get_Status').then(
    (answer) => ({ resolved: answer }),
    (failure) => ({ rejected: failure }),
  ));
  assert.deepEqual(outcome, { rejected: 'Command Get_Status not found' });
});

test('a caller outside the page that sends the key as the page does is answered', { timeout: 60_000 }, async () => {
  const base = studio.address.slice(0, studio.address.indexOf('/#'));
  const r = await fetch(`${base}/ipc/get_status`, {
    method: 'POST', body: '{}', headers: { 'X-Vade-Key': keyHeaderFrom(studio.address), 'Content-Type': 'application/json' },
  });
  assert.equal(r.status, 200, await r.clone().text());
  assert.equal((await r.json()).running, false);
});
