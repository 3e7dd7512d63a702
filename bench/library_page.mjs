// The page over a DJ-sized library, in headless Chromium: builds nothing.
//
//   node bench/library_page.mjs [build dir] [program] [rounds]
//
// Writes a generated library of 50,000 songs into a private data folder,
// starts the program in browser mode and loads its page with its key. For
// the first load after the start and for each reload: the time from the
// navigation to the library's first rows drawn (the frame after they are
// put into the table), and the library_get answer as the page waited for
// it. Then, from outside the page, library_get's time and a get_status
// asked 20 ms after it, so it lands while library_get runs, and the
// program's CPU time (utime+stime) per call. Uses the page tests'
// playwright-core.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { keyHeaderFrom } from '../tests/page/key_header.mjs';
import { watchFirstLoad } from '../tests/page/library_times.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '../tests/page/package.json'));
const { chromium } = require('playwright-core');

const build = resolve(process.argv[2] || 'build');
const program = resolve(process.argv[3] || join(build, 'src/shell/vorell-vade'));
const rounds = Number(process.argv[4] || 5);
const songs = Number(process.env.BENCH_SONGS || 50000);

const root = mkdtempSync(join(tmpdir(), 'vade-bench-page-'));
const dirs = {};
for (const name of ['home', 'data', 'cache', 'config', 'profile', 'runtime']) {
  dirs[name] = join(root, name);
  mkdirSync(dirs[name], { mode: 0o700 });
}
const made = spawnSync(join(build, 'bench/bench_make_library'), [join(dirs.data, 'dar.uduri.vozadazi'), String(songs)]);
if (made.status !== 0) throw new Error(`bench_make_library failed: ${made.stderr}`);
writeFileSync(join(root, 'client.conf'), 'autospawn = no\n');

const child = spawn(program, ['--no-window', '--port', '0'], {
  env: {
    PATH: process.env.PATH, HOME: dirs.home, LANG: 'C.UTF-8', XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache, XDG_CONFIG_HOME: dirs.config, XDG_RUNTIME_DIR: dirs.runtime,
    PULSE_CLIENTCONFIG: join(root, 'client.conf'),
  },
  stdio: ['ignore', 'pipe', 'inherit'],
});
const address = await new Promise((res, rej) => {
  let text = '';
  child.stdout.on('data', (d) => {
    text += d;
    if (text.includes('\n')) res(text.slice(0, text.indexOf('\n')).trim());
  });
  child.on('exit', (code) => rej(new Error(`the program ended with ${code}`)));
});
const base = address.slice(0, address.indexOf('/#k='));
// Sent as the page sends it, or a key holding "%" and two hex digits is refused.
const keyHeader = keyHeaderFrom(address);

async function call(name) {
  const t0 = performance.now();
  const r = await fetch(`${base}/ipc/${name}`, {
    method: 'POST', body: '{}', headers: { 'X-Vade-Key': keyHeader, 'Content-Type': 'application/json' },
  });
  const body = await r.arrayBuffer();
  if (r.status !== 200) throw new Error(`${name}: ${r.status}`);
  return { ms: performance.now() - t0, bytes: body.byteLength };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const f = (x) => x.toFixed(0);

let context;
try {
  context = await chromium.launchPersistentContext(dirs.profile, {
    executablePath: process.env.VORELL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 860 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] ?? await context.newPage();
  await page.addInitScript(watchFirstLoad);
  const loads = [];
  for (let i = 0; i <= rounds; i++) {
    if (i === 0) await page.goto(address);
    else await page.reload();
    await page.waitForFunction(() => window.__libTimes && window.__libTimes.drawn, null, { timeout: 120000 });
    const t = await page.evaluate(() => window.__libTimes);
    loads.push(t);
    console.log(`${i === 0 ? 'first load after the start' : `reload ${i}`}: rows drawn ${f(t.drawn)} ms after the navigation; `
      + `library_get asked at ${f(t.asked)} ms, answered after ${f(t.answered - t.asked)} ms; `
      + `rows in the table ${f(t.inTable - t.answered)} ms after the answer`);
  }
  const reloads = loads.slice(1);
  console.log(`median of ${reloads.length} reloads: rows drawn ${f(median(reloads.map((t) => t.drawn)))} ms, `
    + `library_get ${f(median(reloads.map((t) => t.answered - t.asked)))} ms`);
  // The same call from the settled page, and its parts: the bytes over
  // the bridge, then the page's parse of them.
  const settled = await page.evaluate(async (k) => {
    const out = [];
    for (let i = 0; i < 3; i++) {
      const t0 = performance.now();
      const r = await fetch('/ipc/library_get', { method: 'POST', body: '{}', headers: { 'X-Vade-Key': k, 'Content-Type': 'application/json' } });
      const text = await r.text();
      if (!r.ok) throw new Error(`library_get: ${r.status} ${text}`);
      const t1 = performance.now();
      JSON.parse(text);
      out.push({ fetch: t1 - t0, parse: performance.now() - t1 });
    }
    return out;
  }, keyHeader);
  console.log(`from the settled page: library_get's bytes ${settled.map((x) => f(x.fetch)).join(', ')} ms, `
    + `their parse ${settled.map((x) => f(x.parse)).join(', ')} ms`);
  await context.close();
  context = null;

  const ticks = () => {
    const fields = readFileSync(`/proc/${child.pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return Number(fields[11]) + Number(fields[12]);
  };
  const gets = [];
  const statuses = [];
  const ticksBefore = ticks();
  for (let i = 0; i < rounds; i++) {
    const get = call('library_get');
    await new Promise((r) => setTimeout(r, 20));
    statuses.push((await call('get_status')).ms);
    gets.push(await get);
  }
  const cpuMs = ((ticks() - ticksBefore) * 10) / rounds;  // 100 ticks a second
  console.log(`library_get (${gets[0].bytes} bytes): median ${f(median(gets.map((g) => g.ms)))} ms over ${rounds}, `
    + `the program's CPU ${f(cpuMs)} ms a call (with the get_status beside it and the idle mixer); `
    + `get_status asked while it runs: median ${f(median(statuses))} ms, worst ${f(Math.max(...statuses))} ms`);
} finally {
  await context?.close().catch(() => {});
  child.kill('SIGKILL');
  rmSync(root, { recursive: true, force: true });
}
