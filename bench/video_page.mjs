// The page's video encoder live at 720p30, measured: builds nothing.
//
//   node bench/video_page.mjs [build dir] [program]
//
// Starts a private nginx with its RTMP module (recording every stream), the
// program in browser mode and its page in headless Chromium (the page
// tests' harness and playwright-core). With the page's own video scripts,
// starts an encoder worker on an off-screen canvas with a colour test card
// and the clock over it, plays a tone on deck A and goes
// live through goVade at 1280×720, 30 fps, 2500 kbit/s and AAC 128 kbit/s.
// In the same run the peer, ffmpeg, makes a 720p30 test picture and a tone
// in real time (-re) and sends them with libx264 (veryfast) and its AAC
// encoder to another stream of the same server. Over BENCH_SECONDS (60)
// seconds: CPU seconds (utime + stime) per minute of the program, of every
// Chromium process (browser, renderer, GPU, utility; one that ends within
// the window counts up to its last reading) and of the peer, the worker's
// encoded frames per second and skipped frames, the page's health texts;
// afterwards ffprobe reads both recordings. Before going live, the same
// figures for BENCH_IDLE_SECONDS (10) of preview alone. Needs nginx with libnginx-mod-rtmp, ffmpeg and chromium.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const build = resolve(process.argv[2] || 'build');
process.env.VORELL_VADE_PROGRAM = resolve(process.argv[3] || join(build, 'src/shell/vorell-vade'));
const { makeSong, openBrowser, startProgram, watchFaults } = await import('../tests/page/harness.mjs');
const { startNginx, summary } = await import('../tests/page/nginx_rtmp.mjs');

const seconds = Number(process.env.BENCH_SECONDS || 60);
const idleSeconds = Number(process.env.BENCH_IDLE_SECONDS || 10);
const QUALITY = { w: 1280, h: 720, kbps: 2500 };
const FPS = 30;
const hz = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout) || 100;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(read, check, what, ms = 30_000) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    last = await read();
    if (check(last)) return last;
    await sleep(100);
  }
  throw new Error(`${what} never happened; last seen: ${JSON.stringify(last)}`);
}

// ---------------------------------------------------------------- processes

function stat(pid) {
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return { ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) };
  } catch {
    return null;
  }
}

// The process and every descendant, pid → CPU ticks.
function tree(root) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const s = stat(name);
    if (!s) continue;
    if (!children.has(s.ppid)) children.set(s.ppid, []);
    children.get(s.ppid).push(Number(name));
  }
  const out = new Map();
  const walk = (pid) => {
    const s = stat(pid);
    if (s) out.set(pid, s.ticks);
    for (const c of children.get(pid) || []) walk(c);
  };
  walk(root);
  return out;
}

// CPU ticks of a tree between two readings; processes born in between
// count from zero.
function ticksBetween(before, after) {
  let n = 0;
  for (const [pid, t] of after) n += t - (before.get(pid) || 0);
  return n;
}

function chromiumRoot() {
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const s = stat(name);
    if (!s || s.ppid !== process.pid) continue;
    const cmd = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
    if (/chrom/.test(cmd[0])) return Number(name);
  }
  throw new Error('no Chromium process found');
}

// ---------------------------------------------------------------- the page

// Runs in the page once the video scripts are in: the worker with its
// canvas, a colour test card as its picture, the hooks goVade needs.
function setUpPage({ quality, fps, url }) {
  // Every command the page sends, counted by name (the scripts look
  // `invoke` up at each call).
  const real = window.invoke;
  window.__calls = {};
  window.invoke = (name, args) => {
    window.__calls[name] = (window.__calls[name] || 0) + 1;
    return real(name, args);
  };
  const worker = new Worker('video-worker.js');
  window.__vstats = [];
  window.__verrors = [];
  worker.onmessage = (ev) => {
    const m = ev.data || {};
    if (m.type === 'stats' && m.live) window.__vstats.push(m);
    if (m.type === 'err') window.__verrors.push(m.msg);
    onWorker(ev);
  };
  const canvas = new OffscreenCanvas(quality.w, quality.h);
  worker.postMessage({ type: 'init', canvas, w: quality.w, h: quality.h, fps }, [canvas]);
  const card = new OffscreenCanvas(quality.w, quality.h);
  const g = card.getContext('2d');
  const bars = ['#c0c0c0', '#c0c000', '#00c0c0', '#00c000', '#c000c0', '#c00000', '#0000c0'];
  bars.forEach((c, i) => {
    g.fillStyle = c;
    g.fillRect((i * quality.w) / bars.length, 0, quality.w / bars.length + 1, quality.h * 0.75);
  });
  const ramp = g.createLinearGradient(0, 0, quality.w, 0);
  ramp.addColorStop(0, '#000');
  ramp.addColorStop(1, '#fff');
  g.fillStyle = ramp;
  g.fillRect(0, quality.h * 0.75, quality.w, quality.h * 0.25);
  const bitmap = card.transferToImageBitmap();
  worker.postMessage({ type: 'frame', frame: bitmap }, [bitmap]);
  worker.postMessage({ type: 'ov', ov: { showClock: true, showVade: true, showNow: false, showLogo: false } });
  settings.video = {
    quality: '720p', fps, audio_kbps: 128,
    destinations: [{ kind: 'custom', name: 'Bench', url, key: 'page', enabled: true }],
  };
  vHooks.vq = { '720p': quality };
  vHooks.vw = () => worker;
  vHooks.vMsg = (text, bad) => { if (bad) window.__verrors.push(text); };
}

// ---------------------------------------------------------------- the run

const root = mkdtempSync(join(tmpdir(), 'vade-bench-video-'));
let nginx;
let program;
let context;
let peer;
try {
  nginx = await startNginx();
  const songDir = join(root, 'songs');
  mkdirSync(songDir);
  const song = makeSong(songDir, 'tone.mp3', { seconds: seconds + 90, freq: 440 });

  program = await startProgram();
  context = await openBrowser(program.dirs.profile, { viewport: { width: 1280, height: 860 } });
  const page = context.pages()[0] ?? await context.newPage();
  const faults = watchFaults(page);
  await page.goto(program.address);
  await page.waitForFunction(() => typeof settings !== 'undefined' && settings !== null);
  await page.waitForFunction(() => typeof goVade === 'function' && typeof vHooks === 'object');
  await page.evaluate(setUpPage, { quality: QUALITY, fps: FPS, url: nginx.server });

  await page.evaluate(async (path) => {
    await invoke('deck_load', { deck: 0, path });
    await invoke('deck_cmd', { deck: 0, cmd: 'play' });
  }, song);
  await until(() => page.evaluate(() => invoke('mixer_status')), (m) => m.decks[0].playing, 'deck A playing');

  // The preview alone first: the worker draws, nothing is encoded.
  const browserPid = chromiumRoot();
  await sleep(3000);
  const i0 = { chromium: tree(browserPid), program: stat(program.child.pid).ticks, at: performance.now() };
  await sleep(idleSeconds * 1000);
  const idle = {
    chromium: ticksBetween(i0.chromium, tree(browserPid)),
    program: stat(program.child.pid).ticks - i0.program,
    seconds: (performance.now() - i0.at) / 1000,
  };

  // What goVade will pick, asked the same way.
  const chosen = await page.evaluate(({ w, h, kbps }) => videoConfig(w, h, 30, kbps), QUALITY);
  const sound = await page.evaluate(() => audioConfig(48000, 128));
  await page.evaluate(() => goVade());
  const startErrors = await page.evaluate(() => window.__verrors);
  if (!(await page.evaluate(() => vVade))) throw new Error(`goVade did not go live: ${startErrors.join('; ')} ${faults.join('; ')}`);
  await until(() => page.evaluate(() => invoke('video_status')),
    (s) => s.outputs.length > 0 && s.outputs.every((o) => o.state === 'vade'), 'the output live', 30_000);

  // The peer, in real time, to a stream of its own.
  peer = spawn('ffmpeg', ['-v', 'error', '-nostdin',
    '-re', '-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=30',
    '-re', '-f', 'lavfi', '-i', 'sine',
    '-c:v', 'libx264', '-preset', 'veryfast', '-c:a', 'aac', '-f', 'flv', nginx.url('peer')],
  { stdio: ['ignore', 'ignore', 'pipe'] });
  let peerSaid = '';
  peer.stderr.on('data', (d) => { peerSaid += d; });

  // Both in their steady state before the window opens.
  await sleep(5000);
  if (peer.exitCode !== null) throw new Error(`the peer ended: ${peerSaid}`);
  console.log(`live at ${QUALITY.w}×${QUALITY.h} ${FPS} fps, ${QUALITY.kbps} kbit/s H.264 + AAC 128 kbit/s for ${seconds} s; `
    + 'peer: ffmpeg -re testsrc2 + sine, libx264 veryfast + aac');
  const c0 = tree(browserPid);
  const v0 = stat(program.child.pid).ticks;
  const p0 = stat(peer.pid).ticks;
  await page.evaluate(() => {
    window.__vstats = [];
    window.__calls = {};
  });
  const t0 = performance.now();
  await sleep(seconds * 1000);
  const c1 = tree(browserPid);
  const v1 = stat(program.child.pid).ticks;
  const p1 = stat(peer.pid).ticks;
  const elapsed = (performance.now() - t0) / 1000;
  const st = await page.evaluate(() => window.__vstats);
  const calls = await page.evaluate(() => window.__calls);
  const status = await page.evaluate(() => invoke('video_status'));

  await page.evaluate(() => stopVade());
  peer.kill('SIGINT');
  await until(() => page.evaluate(() => invoke('video_status')), (s) => !s.live, 'the video stopped', 15_000);
  await until(() => peer.exitCode !== null || peer.signalCode !== null, (x) => x, 'the peer ended', 15_000);
  await nginx.stop();

  const perMin = (ticks) => (ticks / hz) * 60 / elapsed;
  const idlePerMin = (ticks) => (ticks / hz) * 60 / idle.seconds;
  console.log(`video encoder: ${chosen.config.codec}, ${chosen.config.bitrateMode || 'variable'} bit rate, `
    + `${chosen.hw ? 'Graphics card' : 'Processor'}; sound: ${sound.viaProgram ? "the program's" : "the engine's"} AAC`);
  console.log(`preview only (deck A playing, worker drawing, nothing encoded) over ${idle.seconds.toFixed(1)} s: `
    + `program ${idlePerMin(idle.program).toFixed(2)}, Chromium ${idlePerMin(idle.chromium).toFixed(2)} CPU s per minute`);
  const rows = [
    ['program (vorell-vade)', v1 - v0],
    [`Chromium (${c1.size} processes)`, ticksBetween(c0, c1)],
    ['program + Chromium', v1 - v0 + ticksBetween(c0, c1)],
    ['peer (ffmpeg)', p1 - p0],
  ];
  console.log(`over ${elapsed.toFixed(1)} s:`);
  console.log('  what                          CPU s   CPU s per minute');
  for (const [name, ticks] of rows) {
    console.log(`  ${name.padEnd(28)} ${(ticks / hz).toFixed(2).padStart(6)}   ${perMin(ticks).toFixed(2).padStart(6)}`);
  }
  const ours = v1 - v0 + ticksBetween(c0, c1);
  if (p1 > p0) console.log(`ratio program + Chromium / peer: ${(ours / (p1 - p0)).toFixed(2)}`);
  // Chromium's share by process type.
  const types = new Map();
  for (const [pid, t] of c1) {
    let type = 'browser';
    try {
      const m = /--type=([a-z-]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, 'utf8'));
      if (m) type = m[1];
      if (m && m[1] === 'utility') {
        const sub = /--utility-sub-type=([\w.]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, 'utf8'));
        if (sub) type = `utility ${sub[1].split('.').pop()}`;
      }
    } catch {
      type = 'ended';
    }
    types.set(type, (types.get(type) || 0) + t - (c0.get(pid) || 0));
  }
  console.log('  Chromium by process: ' + [...types].map(([k, t]) => `${k} ${perMin(t).toFixed(2)}`).join(', '));
  const enc = st.map((s) => s.encFps);
  const avg = enc.reduce((a, b) => a + b, 0) / Math.max(1, enc.length);
  console.log(`worker: ${avg.toFixed(1)} frames encoded per second (lowest ${Math.min(...enc)}), `
    + `${st.length ? st[st.length - 1].dropped : 0} skipped since the start, `
    + `sound ${st.length ? st[st.length - 1].snd.packets : 0} AAC packets in the last second`);
  console.log('bridge calls per second: ' + Object.entries(calls).sort((a, b) => b[1] - a[1])
    .map(([name, n]) => `${name} ${(n / elapsed).toFixed(1)}`).join(', '));
  const out = status.outputs[0] || {};
  console.log(`program's output: ${out.state}, ${Math.round((out.kbps || 0) / 1000 * 10) / 10} Mbit/s, dropped ${out.dropped || 0}`);
  console.log(`page's recording: ${summary(nginx.recording('page'))}`);
  console.log(`peer's recording: ${summary(nginx.recording('peer'))}`);
  console.log('health: ' + JSON.stringify(await page.evaluate((s) => vHealth(s), st[st.length - 1])));
  const errors = await page.evaluate(() => window.__verrors);
  if (errors.length || faults.length) console.log(`page errors: ${[...errors, ...faults].join('; ')}`);
} finally {
  if (peer && peer.exitCode === null) peer.kill('SIGKILL');
  await context?.close().catch(() => {});
  program?.stop();
  if (program) rmSync(program.root, { recursive: true, force: true });
  await nginx?.close().catch(() => {});
  rmSync(root, { recursive: true, force: true });
}
