// A real nginx with its RTMP module for the page suites and benches, on
// loopback, from a private prefix folder (configuration, pid file, logs,
// recordings); /etc/nginx and the system's server are never touched. It
// takes publishes into the application "live" and records every stream as
// an FLV file named by its key. Started by root it runs as "nobody", in
// its own process group; stop() is nginx's fast shutdown, which ends open
// sessions and so closes their recordings whole.
//
// Also what a test reads from a recording with ffprobe and ffmpeg: the
// streams and their packets, the sound as mono PCM, a tone's frequency and
// level, the picture's luma range.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort } from './harness.mjs';

export const NGINX = '/usr/sbin/nginx';
export const RTMP_MODULE = '/usr/lib/nginx/modules/ngx_rtmp_module.so';
export const APP = 'live';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(check, what, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    const seen = await check();
    if (seen) return seen;
    if (Date.now() > deadline) throw new Error(`${what} never happened`);
    await sleep(50);
  }
}

const textOf = (file) => (existsSync(file) ? readFileSync(file, 'utf8') : '');
const countOf = (text, needle) => text.split(needle).length - 1;

function nobody() {
  const id = (flag) => Number(spawnSync('id', [flag, 'nobody'], { encoding: 'utf8' }).stdout.trim());
  return { uid: id('-u'), gid: id('-g') };
}

function config(dir, port) {
  // In the foreground, so the child is the master; one worker, so a
  // publisher and its recording stay in one process.
  return `load_module ${RTMP_MODULE};
daemon off;
worker_processes 1;
pid ${dir}/nginx.pid;
lock_file ${dir}/nginx.lock;
error_log ${dir}/error.log info;
events { worker_connections 256; }
rtmp {
  access_log ${dir}/access.log;
  server {
    listen 127.0.0.1:${port};
    chunk_size 4096;
    application ${APP} {
      live on;
      record all;
      record_path ${dir}/record;
      record_suffix .flv;
      record_unique off;
      record_append off;
    }
  }
}
`;
}

// One try on a fresh port: the server, or null when someone took the port
// between the pick and nginx's bind.
async function startOnce(dir, user) {
  const port = await freePort();
  writeFileSync(join(dir, 'nginx.conf'), config(dir, port), { mode: 0o644 });
  rmSync(join(dir, 'nginx.pid'), { force: true });
  const options = { stdio: ['ignore', 'ignore', 'pipe'], detached: true };
  if (user) Object.assign(options, user);
  const child = spawn(NGINX, ['-p', dir + '/', '-c', join(dir, 'nginx.conf'), '-e', join(dir, 'error.log')], options);
  let said = '';
  child.stderr.on('data', (d) => { said += d; });
  const ended = () => child.exitCode !== null || child.signalCode !== null;
  // nginx writes its pid file once every port is bound.
  await waitFor(() => ended() || Number(textOf(join(dir, 'nginx.pid'))) === child.pid, 'nginx up', 20_000)
    .catch((e) => { child.kill('SIGKILL'); throw e; });
  if (ended()) {
    const why = said + textOf(join(dir, 'error.log'));
    if (/Address already in use/.test(why)) return null;
    throw new Error(`nginx ended at start: ${why}`);
  }
  return { child, port };
}

// Starts the server and waits until it is up. Call stop() in `after`.
export async function startNginx() {
  if (!existsSync(NGINX) || !existsSync(RTMP_MODULE)) throw new Error('nginx with its RTMP module is not installed');
  const dir = mkdtempSync(join(tmpdir(), 'vade-nginx-'));
  mkdirSync(join(dir, 'record'));
  chmodSync(dir, 0o755);
  const user = process.getuid() === 0 ? nobody() : null;
  if (user) {
    chownSync(dir, user.uid, user.gid);
    chownSync(join(dir, 'record'), user.uid, user.gid);
  }
  let up = null;
  for (let attempt = 0; attempt < 5 && !up; attempt++) up = await startOnce(dir, user);
  if (!up) throw new Error('nginx found no free port');
  const { child, port } = up;
  const access = () => textOf(join(dir, 'access.log'));
  const server = {
    port,
    folder: dir,
    // "rtmp://127.0.0.1:<port>/live", the server address a destination takes.
    server: `rtmp://127.0.0.1:${port}/${APP}`,
    url: (key) => `rtmp://127.0.0.1:${port}/${APP}/${key}`,
    recording: (key) => join(dir, 'record', `${key}.flv`),
    log: () => textOf(join(dir, 'error.log')),
    // Publishes of the key begun / ended so far; the access log's line for
    // a session is written when it ends, after its recording was closed.
    started: (key) => countOf(server.log(), `publish: name='${key}' `),
    ended: (key) => countOf(access(), ` PUBLISH "${APP}" "${key}" `),
    waitStarted: (key, count = 1, ms = 30_000) => waitFor(() => server.started(key) >= count, `a publish of ${key}`, ms),
    waitEnded: (key, count = 1, ms = 30_000) => waitFor(() => server.ended(key) >= count, `the end of ${key}'s publish`, ms),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await waitFor(() => child.exitCode !== null || child.signalCode !== null, 'nginx stopped', 15_000)
          .catch(() => process.kill(-child.pid, 'SIGKILL'));
      }
    },
    // Stops the server and removes its folder, recordings included.
    async close() {
      await server.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
  return server;
}

// The size of a file, 0 when missing.
export function sizeOf(file) {
  try {
    return statSync(file).size;
  } catch {
    return 0;
  }
}

// What ffprobe reads from a media file: { error, duration, streams: [{ type,
// codec, width, height, packets: [{ ms, key, size }] }] }, packets in file
// order, ms the decoding time (else the presentation time). Never throws.
export function probe(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-show_entries',
    'stream=index,codec_type,codec_name,width,height:format=duration:packet=stream_index,dts_time,pts_time,flags,size',
    '-of', 'json', file], { encoding: 'utf8', maxBuffer: 256 << 20 });
  if (r.status !== 0) return { error: `ffprobe could not read ${file}: ${r.stderr.trim()}`, duration: 0, streams: [] };
  const p = JSON.parse(r.stdout);
  const byIndex = new Map();
  const streams = (p.streams || []).map((s) => {
    const out = { type: s.codec_type, codec: s.codec_name, width: s.width || 0, height: s.height || 0, packets: [] };
    byIndex.set(s.index, out);
    return out;
  });
  for (const k of p.packets || []) {
    const s = byIndex.get(k.stream_index);
    if (!s) continue;
    const t = k.dts_time !== undefined && k.dts_time !== 'N/A' ? k.dts_time : k.pts_time;
    s.packets.push({ ms: Math.round(Number(t) * 1000), key: /K/.test(k.flags || ''), size: Number(k.size) });
  }
  return { error: '', duration: Number(p.format?.duration || 0), streams };
}

// The first stream of a type ("video", "audio") of a probe, or undefined.
export const streamOf = (probed, type) => probed.streams.find((s) => s.type === type);

// The time of each stream's first packet in ms, by type.
export function firstPacketMs(probed) {
  const out = {};
  for (const s of probed.streams) if (s.packets.length && !(s.type in out)) out[s.type] = s.packets[0].ms;
  return out;
}

// One line per recording for a bench: codec, size, packets, bit rate, span.
export function summary(file) {
  const p = probe(file);
  if (p.error) return p.error;
  const streams = p.streams.map((s) => {
    const bytes = s.packets.reduce((n, k) => n + k.size, 0);
    const first = s.packets[0]?.ms || 0;
    const last = s.packets[s.packets.length - 1]?.ms || 0;
    return `${s.type} ${s.codec}` + (s.width ? ` ${s.width}×${s.height}` : '')
      + ` (${s.packets.length} packets, ${Math.round((bytes * 8) / 1000 / Math.max(p.duration, 0.001))} kbit/s,`
      + ` ${(first / 1000).toFixed(3)} to ${(last / 1000).toFixed(3)} s)`;
  });
  return `${p.duration.toFixed(1)} s: ${streams.join(', ')}`;
}

// The first audio stream decoded by ffmpeg to mono 32-bit floats at `rate`.
export function decodePcm(file, { rate = 48000 } = {}) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-nostdin', '-i', file, '-map', '0:a:0', '-ac', '1', '-ar', String(rate),
    '-f', 'f32le', '-'], { maxBuffer: 1 << 30 });
  if (r.status !== 0) throw new Error(`ffmpeg could not decode the sound of ${file}: ${r.stderr}`);
  const bytes = r.stdout;
  return new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length - (bytes.length % 4)));
}

// The power of one frequency in samples (Goertzel), as an amplitude: a
// full-scale sine at `freq` gives about 1.
export function goertzel(samples, rate, freq) {
  const w = (2 * Math.PI * freq) / rate;
  const c = 2 * Math.cos(w);
  let s1 = 0;
  let s2 = 0;
  for (const x of samples) {
    const s0 = x + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return (2 * Math.sqrt(Math.max(0, power))) / samples.length;
}

// A steady tone in mono samples: its frequency from the rising zero
// crossings, its level as RMS and in dBFS.
export function toneOf(samples, rate) {
  let first = -1;
  let last = -1;
  let crossings = 0;
  for (let i = 1; i < samples.length; i++) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (first < 0) first = i;
      else crossings++;
      last = i;
    }
  }
  let sum = 0;
  for (const x of samples) sum += x * x;
  const rms = Math.sqrt(sum / Math.max(1, samples.length));
  return {
    hz: crossings > 0 ? (crossings * rate) / (last - first) : 0,
    rms,
    dbfs: 20 * Math.log10(Math.max(rms, 1e-9) * Math.SQRT2),
  };
}

// The picture's luma in each of the first `frames` frames (ffmpeg's
// signalstats): [{ min, max, avg }], 0 to 255.
export function lumaRanges(file, frames = 5) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-nostdin', '-i', file, '-map', '0:v:0', '-frames:v', String(frames),
    '-vf', 'signalstats,metadata=print:file=-', '-f', 'null', '-'], { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error(`ffmpeg could not read the picture of ${file}: ${r.stderr}`);
  const out = [];
  let cur = null;
  for (const line of r.stdout.split('\n')) {
    if (line.startsWith('frame:')) out.push(cur = {});
    const m = /lavfi\.signalstats\.Y(MIN|MAX|AVG)=([\d.]+)/.exec(line);
    if (m && cur) cur[m[1].toLowerCase()] = Number(m[2]);
  }
  return out;
}

// Each frame of the picture, shrunk to a grey `width` × `height` picture of
// the part `area` of the frame ({ x, y, w, h }, fractions of the frame), with
// its time: [{ s, grey }] in the order shown, grey a Uint8Array.
export function greyFrames(file, area, { width = 160, height = 90 } = {}) {
  const times = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'frame=pts_time',
    '-of', 'csv=p=0', file], { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (times.status !== 0) throw new Error(`ffprobe could not read the frames of ${file}: ${times.stderr}`);
  const crop = `crop=iw*${area.w}:ih*${area.h}:iw*${area.x}:ih*${area.y},scale=${width}:${height}`;
  const r = spawnSync('ffmpeg', ['-v', 'error', '-nostdin', '-i', file, '-map', '0:v:0', '-fps_mode', 'passthrough',
    '-vf', crop, '-f', 'rawvideo', '-pix_fmt', 'gray', '-'], { maxBuffer: 1 << 30 });
  if (r.status !== 0) throw new Error(`ffmpeg could not read the picture of ${file}: ${r.stderr}`);
  const s = times.stdout.split('\n').filter((l) => l.trim() !== '').map(Number);
  const size = width * height;
  const count = Math.min(s.length, Math.floor(r.stdout.length / size));
  return Array.from({ length: count }, (_, i) => ({ s: s[i], grey: r.stdout.subarray(i * size, (i + 1) * size) }));
}

// How far two grey pictures of one size differ: the mean of the absolute
// differences of their pixels, 0 to 255.
export function greyDistance(a, b) {
  let sum = 0;
  for (let i = 0; i < a.length; i++) sum += Math.abs(a[i] - b[i]);
  return sum / a.length;
}

// The studio `page` ready to go live: the PC check passed on an earlier
// visit, the DJ's own `server` with `key` is the one destination, and deck
// A plays `song`.
export async function playingToServer(page, { server, key, song }) {
  await page.waitForFunction(() => typeof loadToDeck === 'function' && typeof settings !== 'undefined'
    && settings !== null && typeof mix !== 'undefined' && mix !== null);
  await page.evaluate((dest) => {
    localStorage.setItem('vorell.videoReady', 'sw');
    settings.video = settings.video || {};
    settings.video.destinations = [dest];
    return saveNow();
  }, { kind: 'custom', name: 'My server', url: server, key, enabled: true });
  await page.evaluate((p) => loadToDeck(0, { path: p }), song);
  await page.click('#deck0 .play');
  await page.waitForFunction(() => mix && mix.decks[0].playing, null, { timeout: 30_000 });
}
