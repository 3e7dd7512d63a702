// The real program in browser mode with its page in headless Chromium, for
// the page suites: a private HOME and data folder, no audio server.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import {
  appendFileSync, chmodSync, chownSync, existsSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync,
} from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { connect, createServer } from 'node:net';
import { availableParallelism, tmpdir } from 'node:os';
import { join, normalize } from 'node:path';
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
// the program's environment; `port` fixes the bridge's port (the page's
// local storage belongs to it), 0 takes a free one.
export async function startProgram({ files = {}, env = {}, port = 0 } = {}) {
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
  const child = spawn(PROGRAM, ['--no-window', '--port', String(port)], {
    env: {
      PATH: process.env.PATH,
      HOME: dirs.home,
      LANG: 'C.UTF-8',
      XDG_DATA_HOME: dirs.data,
      XDG_CACHE_HOME: dirs.cache,
      XDG_CONFIG_HOME: dirs.config,
      XDG_RUNTIME_DIR: dirs.runtime,
      PULSE_CLIENTCONFIG: join(root, 'client.conf'),
      // Links and folders are recorded, never opened in a real browser.
      VORELL_TEST_OPENER: join(root, 'opener.log'),
      // The page checks for updates a few seconds after it opens: on a
      // loopback port where nothing listens, unless a suite serves a feed.
      VORELL_UPDATE_URL: 'https://127.0.0.1:1',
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

// A headless Chromium with its own profile, `viewport` in CSS pixels;
// `browserArgs` adds to its command line.
export async function openBrowser(profileDir, { viewport = { width: 1280, height: 860 }, browserArgs = [] } = {}) {
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    timeout: START_MS,
    viewport,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ...browserArgs,
    ],
  });
  context.setDefaultTimeout(START_MS);
  return context;
}

// Program and page together; `errors` collects console errors and page
// exceptions; `prepare(page, program)`, when given, readies the page before
// its first load (routes, a clock, init scripts, listeners). Call close() in
// `after`.
export async function startStudio(options = {}) {
  const program = await startProgram(options);
  const context = await openBrowser(program.dirs.profile, options);
  const page = context.pages()[0] ?? await context.newPage();
  try {
    await options.prepare?.(page, program);
  } catch (e) {
    await context.close().catch(() => {});
    program.stop();
    throw e;
  }
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => { errors.push(String(e)); });
  await page.goto(program.address);
  return {
    ...program, context, page, errors,
    async close() {
      await context.close().catch(() => {});
      program.stop();
      // The program ends at once; its off-screen browser may still be
      // writing its profile for a moment after.
      rmSync(program.root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    },
  };
}

// Runs ffmpeg with `args` (after its quiet, overwriting options) to make a
// fixture `what`, without holding up the suite: fixtures made this way are
// made side by side, each in its own process.
export function ffmpegLater(args, what) {
  return new Promise((resolve, reject) => {
    const child = spawn('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', ...args],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    let said = '';
    child.stderr.on('data', (d) => { said += d; });
    child.on('error', reject);
    child.on('close', (code) => (code === 0 ? resolve() : reject(new Error(`ffmpeg could not make ${what}: ${said}`))));
  });
}

// ffmpeg's input and output arguments for a tagged sine tone at `path`,
// its input numbered `input`.
function songArgs(path, input, { seconds = 6, freq = 440, title = '', artist = '', album = '' } = {}) {
  const tags = [];
  for (const [key, value] of Object.entries({ title, artist, album })) {
    if (value) tags.push('-metadata', `${key}=${value}`);
  }
  return {
    input: ['-f', 'lavfi', '-i', `sine=frequency=${freq}:duration=${seconds}:sample_rate=44100`],
    output: ['-map', String(input), '-ac', '2', ...tags, '-c:a', 'libmp3lame', '-b:a', '128k', path],
  };
}

// A tagged sine tone made by ffmpeg in `dir`; answers its path.
export function makeSong(dir, name, options = {}) {
  const path = join(dir, name);
  const { input, output } = songArgs(path, 0, options);
  const made = spawnSync('ffmpeg', ['-v', 'error', '-y', ...input, ...output], { encoding: 'utf8' });
  assert.equal(made.status, 0, `ffmpeg could not make ${name}: ${made.stderr}`);
  return path;
}

// makeSong's tone made while the suite goes on; resolves with its path.
export async function makeSongLater(dir, name, options = {}) {
  const path = join(dir, name);
  const { input, output } = songArgs(path, 0, options);
  await ffmpegLater([...input, ...output], name);
  return path;
}

// Several songs as makeSong makes them, by one ffmpeg (each start of it
// costs more than a short song) and without blocking, so a suite can make
// them while the program and the browser start. `songs` lists
// [name, options]; resolves with their paths in order.
export async function makeSongs(dir, songs) {
  const paths = songs.map(([name]) => join(dir, name));
  const parts = songs.map(([, options], k) => songArgs(paths[k], k, options));
  await ffmpegLater([...parts.flatMap((p) => p.input), ...parts.flatMap((p) => p.output)], 'the songs');
  return paths;
}

export const ICECAST = '/usr/bin/icecast2';
export const ICECAST_SOURCE_PASSWORD = 'vade-source';

function portFree(port) {
  return new Promise((resolve) => {
    const server = createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

function portOpen(port) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// A free loopback port for a test's server, picked below the kernel's
// ephemeral range (32768 up), so a program of a test running beside this
// one that listens on port 0 cannot take it between this check and the
// server's bind (another picker still may: a server retries on a new one).
export async function freePort() {
  for (let tries = 0; tries < 100; tries++) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    if (await portFree(port)) return port;
  }
  throw new Error('no free port');
}

// Two neighbouring free loopback ports: icecast2's own and its source port,
// picked like freePort's.
async function freePortPair() {
  for (let tries = 0; tries < 100; tries++) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    if (await portFree(port) && await portFree(port + 1)) return port;
  }
  throw new Error('no two neighbouring free ports');
}

// A real icecast2 on loopback, started as "nobody" when the tests run as
// root (it refuses root). Call stop() in `after`.
export async function startIcecast() {
  let last;
  for (let attempt = 0; attempt < 3; attempt++) {
    try {
      return await startIcecastOnce();
    } catch (e) {
      last = e;
    }
  }
  throw last;
}

// The port counts as icecast2's only when its status page answers while
// the child still runs: an open port alone may belong to someone else.
async function isIcecast(port) {
  try {
    const r = await fetch(`http://127.0.0.1:${port}/status-json.xsl`, { signal: AbortSignal.timeout(2000) });
    return r.ok && 'icestats' in (await r.json());
  } catch {
    return false;
  }
}

async function startIcecastOnce() {
  const dir = mkdtempSync(join(tmpdir(), 'vade-icecast-'));
  chmodSync(dir, 0o755);
  const logDir = join(dir, 'log');
  mkdirSync(logDir);
  const port = await freePortPair();
  const config = join(dir, 'icecast.xml');
  writeFileSync(config, `<icecast>
  <location>loopback</location>
  <admin>test@localhost</admin>
  <hostname>127.0.0.1</hostname>
  <limits><clients>50</clients><sources>10</sources><source-timeout>10</source-timeout></limits>
  <authentication>
    <source-password>${ICECAST_SOURCE_PASSWORD}</source-password>
    <relay-password>${ICECAST_SOURCE_PASSWORD}</relay-password>
    <admin-user>admin</admin-user>
    <admin-password>vade-admin</admin-password>
  </authentication>
  <listen-socket><port>${port}</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <paths>
    <basedir>/usr/share/icecast2</basedir>
    <logdir>${logDir}</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel></logging>
  <security><chroot>0</chroot></security>
</icecast>
`, { mode: 0o644 });
  const options = { stdio: ['ignore', 'pipe', 'pipe'] };
  if (process.getuid && process.getuid() === 0) {
    const ids = spawnSync('id', ['-u', 'nobody'], { encoding: 'utf8' });
    const gids = spawnSync('id', ['-g', 'nobody'], { encoding: 'utf8' });
    assert.equal(ids.status, 0, 'no user nobody to run icecast2 as');
    options.uid = Number(ids.stdout.trim());
    options.gid = Number(gids.stdout.trim());
    chownSync(logDir, options.uid, options.gid);
  }
  const child = spawn(ICECAST, ['-c', config], options);
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const stop = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
  };
  const deadline = Date.now() + 15_000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) {
      stop();
      throw new Error(`icecast2 ended at start: ${output}`);
    }
    if (await portOpen(port) && await isIcecast(port) && child.exitCode === null) return { port, stop };
    await new Promise((r) => setTimeout(r, 50));
  }
  stop();
  throw new Error(`icecast2 did not open port ${port}`);
}

// A PulseAudio server with one null sink per { name, description }, on the
// socket a program started by startProgram looks for in its runtime folder
// (the program finds it at its next device check). Call stop() in `after`.
export async function startPulse(runtimeDir, sinks, defaultSink) {
  const dir = mkdtempSync(join(tmpdir(), 'vade-pulse-'));
  mkdirSync(join(dir, 'home'));
  mkdirSync(join(runtimeDir, 'pulse'), { recursive: true });
  const socket = join(runtimeDir, 'pulse', 'native');
  const lines = [`load-module module-native-protocol-unix socket=${socket} auth-anonymous=1`];
  for (const s of sinks) {
    lines.push(`load-module module-null-sink sink_name=${s.name} sink_properties=device.description=${s.description}`);
  }
  if (defaultSink) lines.push(`set-default-sink ${defaultSink}`);
  writeFileSync(join(dir, 'script.pa'), lines.join('\n') + '\n');
  const child = spawn('pulseaudio', [
    '-n', '--daemonize=no', '--system=false', '--exit-idle-time=-1', '--disallow-exit', '--use-pid-file=no',
    `--log-target=file:${join(dir, 'server.log')}`, '-F', join(dir, 'script.pa'),
  ], {
    stdio: 'ignore',
    env: {
      PATH: process.env.PATH, HOME: join(dir, 'home'), XDG_CONFIG_HOME: join(dir, 'home'), XDG_RUNTIME_DIR: dir,
      PULSE_RUNTIME_PATH: join(dir, 'runtime'), PULSE_STATE_PATH: join(dir, 'state'),
    },
  });
  const stop = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
  };
  const deadline = Date.now() + 15_000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) {
      stop();
      throw new Error('pulseaudio ended at start');
    }
    if (existsSync(socket)) return { stop };
    await new Promise((r) => setTimeout(r, 50));
  }
  stop();
  throw new Error('pulseaudio did not open its socket');
}

// library.json text holding `count` songs with varied made-up tags (the
// same for the same count); `pathOf(k, song)` names each song's file.
export function fakeLibrary(count, pathOf, { folders = [] } = {}) {
  const words = ['Night', 'River', 'Gold', 'Summer', 'Echo', 'Velvet', 'Island', 'Morning', 'Fire', 'Blue',
    'Drive', 'Sugar', 'Shadow', 'Rain', 'Dance', 'Harbour', 'Star', 'Wild', 'Paper', 'Silver'];
  const word = (k) => words[k % words.length];
  const songs = [];
  for (let k = 0; k < count; k++) {
    const song = {
      path: '',
      title: `${word(k * 7 + 3)} ${word(k * 13 + 5)} ${k}`,
      artist: `The ${word(k % 97)} ${word(Math.floor(k / 97) + 11)}s`,
      album: k % 5 === 0 ? '' : `${word(Math.floor(k / 12))} Tapes`,
      duration: 120 + ((k * 37) % 240) + 0.5,
      mtime: 0,
    };
    song.path = pathOf(k, song);
    songs.push(song);
  }
  return JSON.stringify({ folders, files: [], songs, fixed: {} });
}

// A busy machine: one busy loop for each processor this test may use, each
// ending by itself after `ms` at the latest; stop() ends them sooner.
export function busyCores(ms) {
  const loops = Array.from({ length: availableParallelism() }, () => spawn(process.execPath,
    ['-e', `const end = Date.now() + ${Math.round(ms)}; while (Date.now() < end);`], { stdio: 'ignore' }));
  return {
    stop() {
      for (const loop of loops) if (loop.exitCode === null && loop.signalCode === null) loop.kill('SIGKILL');
    },
  };
}

// A slow PC for the pages of the Chromium whose profile is `profileDir`:
// its page processes (each page's main thread, workers and encoders alike)
// run `runMs` of every `runMs + stopMs` and stand stopped the rest, until
// stop(). Chromium's own CPU throttling slows a page's main thread only.
export function slowPages(profileDir, { runMs = 300, stopMs = 700 } = {}) {
  const cmdline = (pid) => {
    try {
      // Chromium rewrites its processes' titles: spaces for NULs.
      return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
    } catch {
      return []; // ended meanwhile
    }
  };
  const pids = readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(Number).filter((pid) => {
    const args = cmdline(pid);
    // Not the renderer of the browser's own (headless) window parts.
    return args.includes('--type=renderer') && !args.includes('--top-chrome-webui')
      && args.includes(`--user-data-dir=${profileDir}`);
  });
  assert.ok(pids.length > 0, `no page process of ${profileDir}`);
  const signal = (name) => {
    for (const pid of pids) {
      try {
        process.kill(pid, name);
      } catch {
        // Ended meanwhile.
      }
    }
  };
  let on = true;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const cycling = (async () => {
    while (on) {
      signal('SIGSTOP');
      await sleep(stopMs);
      signal('SIGCONT');
      await sleep(runMs);
    }
  })();
  return {
    async stop() {
      on = false;
      await cycling;
      signal('SIGCONT');
    },
  };
}

// Reads until `check` holds; fails with the last reading after `ms`.
export async function until(read, check, what, ms = 15_000) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    last = await read();
    if (check(last)) return last;
    await new Promise((r) => setTimeout(r, 40));
  }
  assert.fail(`${what} never happened; last seen: ${JSON.stringify(last)}`);
}

// A message as a person meets it: `text` (a string for the whole text, or
// a RegExp), shown, with a size, and inside the window once scrolled to.
// A box of zero size, one hidden with its view, or one placed off the
// window fails here even when its text is right. The text may come a
// moment after its box shows (an answer still on its way).
export async function expectVisibleText(locator, text) {
  await locator.waitFor({ state: 'visible' });
  const matches = (t) => (text instanceof RegExp ? text.test(t) : t === text);
  const deadline = Date.now() + 10_000;
  let seen = await locator.textContent();
  while (!matches(seen) && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 40));
    seen = await locator.textContent();
  }
  if (text instanceof RegExp) assert.match(seen, text);
  else assert.equal(seen, text);
  // A list redrawn with the same rows swaps the element under the locator
  // while it is scrolled to; the next try finds the new one.
  for (let tries = 1; ; tries++) {
    try {
      await locator.scrollIntoViewIfNeeded();
      break;
    } catch (e) {
      if (tries >= 5 || !/not attached to the DOM/.test(String(e?.message))) throw e;
    }
  }
  const box = await locator.boundingBox();
  assert.ok(box && box.width > 0 && box.height > 0, `"${seen}" has no size: ${JSON.stringify(box)}`);
  const view = await locator.page().evaluate(() => ({ width: innerWidth, height: innerHeight }));
  const inside = box.x >= 0 && box.y >= 0 && box.x + box.width <= view.width + 0.5
    && box.y + box.height <= view.height + 0.5;
  assert.ok(inside, `"${seen}" lies outside the ${view.width}×${view.height} window: ${JSON.stringify(box)}`);
}

// Console errors and page exceptions of a page, less a command's failure
// answer (`answered`: the bridge's refusal status; the page shows the
// sentence) and the site icon.
export function watchFaults(p, answered = /status of 4\d\d/) {
  const list = [];
  p.on('console', (m) => {
    if (m.type() !== 'error') return;
    const where = m.location().url;
    const path = where ? new URL(where).pathname : '';
    if ((path.startsWith('/ipc/') && answered.test(m.text())) || path === '/favicon.ico') return;
    list.push(`${m.text()} (${where})`);
  });
  p.on('pageerror', (e) => { list.push(String(e)); });
  return list;
}

// The file dialogs answered from `file` (VORELL_TEST_DIALOGS): each dialog
// takes the next line.
export function answerDialog(file, value) {
  appendFileSync(file, JSON.stringify(value) + '\n');
}

// The dialogs asked for so far, from the program's log beside `file`.
export function dialogsAsked(file) {
  const log = file + '.log';
  return existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
}

// A plain static file server on loopback for the files under `root`;
// `onRequest` sees each request first.
export function serveFiles(root, onRequest) {
  const types = {
    '.m3u8': 'application/vnd.apple.mpegurl', '.ts': 'video/mp2t', '.mp4': 'video/mp4', '.html': 'text/html',
  };
  const server = createHttpServer((req, res) => {
    onRequest?.(req);
    const name = normalize(decodeURIComponent(req.url.split('?')[0])).replace(/^\/+/, '');
    try {
      const body = readFileSync(join(root, name));
      res.writeHead(200, { 'Content-Type': types[name.slice(name.lastIndexOf('.'))] || 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}
