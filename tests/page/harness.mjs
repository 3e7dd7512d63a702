// The real program in browser mode with its page in headless Chromium, for
// the page suites: a private HOME and data folder, no audio server.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const PROGRAM = process.env.VORELL_VADE_PROGRAM;
export const CHROMIUM = process.env.VORELL_CHROMIUM || '/usr/bin/chromium';
const START_MS = 30_000;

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

// Starts the program with a fresh data folder. `files` maps names in the
// data folder to their contents, written before the start; `env` adds to
// the program's environment.
export async function startProgram({ files = {}, env = {} } = {}) {
  assert.ok(PROGRAM, 'VORELL_VADE_PROGRAM names the program to test');
  const root = mkdtempSync(join(tmpdir(), 'vade-page-'));
  const dirs = {};
  for (const name of ['home', 'data', 'cache', 'config', 'profile', 'runtime']) {
    dirs[name] = join(root, name);
    mkdirSync(dirs[name], { mode: 0o700 });
  }
  const dataDir = join(dirs.data, 'dar.uduri.vozadazi');
  if (Object.keys(files).length > 0) {
    mkdirSync(dataDir, { recursive: true, mode: 0o700 });
    for (const [name, text] of Object.entries(files)) writeFileSync(join(dataDir, name), text);
  }
  writeFileSync(join(root, 'client.conf'), 'autospawn = no\n');
  const child = spawn(PROGRAM, ['--no-window', '--port', '0'], {
    env: {
      PATH: process.env.PATH,
      HOME: dirs.home,
      LANG: 'C.UTF-8',
      XDG_DATA_HOME: dirs.data,
      XDG_CACHE_HOME: dirs.cache,
      XDG_CONFIG_HOME: dirs.config,
      XDG_RUNTIME_DIR: dirs.runtime,
      PULSE_CLIENTCONFIG: join(root, 'client.conf'),
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const address = await firstLine(child, START_MS);
  assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/#k=\S+$/);
  return {
    root, dirs, dataDir, address, child,
    stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    },
  };
}

// A headless Chromium with its own profile, `viewport` in CSS pixels.
export async function openBrowser(profileDir, { viewport = { width: 1280, height: 860 } } = {}) {
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    timeout: START_MS,
    viewport,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  context.setDefaultTimeout(START_MS);
  return context;
}

// Program and page together; `errors` collects console errors and page
// exceptions. Call close() in `after`.
export async function startStudio(options = {}) {
  const program = await startProgram(options);
  const context = await openBrowser(program.dirs.profile, options);
  const page = context.pages()[0] ?? await context.newPage();
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => { errors.push(String(e)); });
  await page.goto(program.address);
  return {
    ...program, context, page, errors,
    async close() {
      await context.close().catch(() => {});
      program.stop();
      rmSync(program.root, { recursive: true, force: true });
    },
  };
}
