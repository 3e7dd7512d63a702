// The real program in browser mode with the real page in headless Chromium:
// the printed address opens the page, the key leaves the address bar, and
// the page's invoke reaches the program and reports its failures.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const PROGRAM = process.env.VORELL_VADE_PROGRAM;
const CHROMIUM = process.env.VORELL_CHROMIUM || '/usr/bin/chromium';
const START_MS = 30_000;

let root;
let program;
let context;
let address;
let page;

// Resolves with the first line the program prints, or fails after `ms`.
function firstLine(child, ms) {
  return new Promise((resolve, reject) => {
    let text = '';
    let errors = '';
    const timer = setTimeout(() => reject(new Error(`no address within ${ms} ms: ${errors}`)), ms);
    child.stderr.on('data', (d) => { errors += d; });
    child.stdout.on('data', (d) => {
      text += d;
      const nl = text.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(text.slice(0, nl));
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the program ended with ${code} before printing an address: ${errors}`));
    });
  });
}

before(async () => {
  assert.ok(PROGRAM, 'VORELL_VADE_PROGRAM names the program to test');
  root = mkdtempSync(join(tmpdir(), 'vade-page-'));
  const dirs = {};
  for (const name of ['home', 'data', 'cache', 'config', 'profile']) {
    dirs[name] = join(root, name);
    mkdirSync(dirs[name]);
  }
  program = spawn(PROGRAM, ['--no-window', '--port', '0'], {
    env: {
      PATH: process.env.PATH,
      HOME: dirs.home,
      XDG_DATA_HOME: dirs.data,
      XDG_CACHE_HOME: dirs.cache,
      XDG_CONFIG_HOME: dirs.config,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  address = await firstLine(program, START_MS);
  assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/#k=\S+$/);

  context = await chromium.launchPersistentContext(dirs.profile, {
    executablePath: CHROMIUM,
    headless: true,
    timeout: START_MS,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  context.setDefaultTimeout(START_MS);
  page = context.pages()[0] ?? await context.newPage();
  await page.goto(address);
});

after(async () => {
  await context?.close().catch(() => {});
  if (program && program.exitCode === null && program.signalCode === null) {
    program.kill('SIGKILL');
  }
  if (root) rmSync(root, { recursive: true, force: true });
});

test('the page shows its status call answer and the key leaves the address bar', { timeout: 60_000 }, async () => {
  await page.waitForFunction(
    () => document.getElementById('appStatus')?.textContent !== '',
  );
  const status = JSON.parse(await page.textContent('#appStatus'));
  assert.equal(status.running, false);
  assert.deepEqual(status.outputs, []);
  assert.equal(await page.evaluate(() => location.hash), '');
  assert.ok(!page.url().includes('#'), page.url());
});

test('a command name outside the table is refused with its sentence', { timeout: 60_000 }, async () => {
  const outcome = await page.evaluate(() => invoke('Get_Status').then(
    (answer) => ({ resolved: answer }),
    (failure) => ({ rejected: failure }),
  ));
  assert.deepEqual(outcome, { rejected: 'Command Get_Status not found' });
});
