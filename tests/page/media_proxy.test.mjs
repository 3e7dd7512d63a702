// An outside HLS stream played by the page's hls.js through the program's
// media proxy: the playlist and every segment come by the vrelay route,
// and a stream on a loopback port not listed for tests is refused.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { serveFiles, startStudio, until, watchFaults } from './harness.mjs';

let studio;
let page;
let faults;
let hlsDir;
let origin;
let stray;
const requests = [];

before(async () => {
  hlsDir = mkdtempSync(join(tmpdir(), 'vade-hls-'));
  const made = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440',
    '-t', '8', '-c:v', 'libx264', '-preset', 'veryfast', '-g', '25', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
    '-f', 'hls', '-hls_time', '2', '-hls_playlist_type', 'vod', join(hlsDir, 'live.m3u8')], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  origin = await serveFiles(hlsDir, (req) => requests.push(req.url));
  stray = await serveFiles(hlsDir);
  studio = await startStudio({ env: { VORELL_TEST_MEDIA_HOSTS: `127.0.0.1:${origin.address().port}` } });
  page = studio.page;
  faults = watchFaults(page, /status of (400|502)/);
  await page.waitForFunction(() => typeof Hls === 'function' && Hls.isSupported());
});

after(async () => {
  await studio?.close();
  origin?.close();
  stray?.close();
  if (hlsDir) rmSync(hlsDir, { recursive: true, force: true });
});

// Plays `port`'s stream in a new video element of the page; answers what
// happened within `ms`: { played, time, fatal }.
function play(port, ms) {
  return page.evaluate(([p, limit]) => new Promise((resolve) => {
    const video = document.createElement('video');
    video.muted = true;
    video.id = 'hlsProbe' + p;
    video.style.cssText = 'position:fixed;left:0;top:0;width:320px;height:180px;z-index:99';
    document.body.append(video);
    // The player settings the video list uses: no worker, playlist only.
    const hls = new Hls({ enableWorker: false, lowLatencyMode: false, liveSyncDurationCount: 3 });
    const done = (result) => {
      hls.destroy();
      video.remove();
      resolve(result);
    };
    const timer = setTimeout(() => done({ played: false, time: video.currentTime, fatal: '' }), limit);
    hls.on(Hls.Events.ERROR, (_, data) => {
      if (!data.fatal) return;
      clearTimeout(timer);
      done({ played: false, time: video.currentTime, fatal: data.details });
    });
    video.addEventListener('timeupdate', () => {
      if (video.currentTime < 2.5) return;
      clearTimeout(timer);
      done({ played: true, time: video.currentTime, fatal: '' });
    });
    hls.attachMedia(video);
    hls.loadSource(window.vadeMediaPrefix + 'http/127.0.0.1:' + p + '/live.m3u8');
    video.play().catch(() => {});
  }), [port, ms]);
}

test('an outside HLS stream plays through the media proxy', async () => {
  const result = await play(origin.address().port, 60_000);
  assert.deepEqual([result.played, result.fatal], [true, ''], `played to ${result.time} s`);
  assert.ok(requests.includes('/live.m3u8'), requests.join(' '));
  assert.ok(requests.filter((r) => r.endsWith('.ts')).length >= 2, requests.join(' '));
  // Every request the page made went to the program, none to the origin.
  const direct = await page.evaluate((port) => performance.getEntriesByType('resource')
    .map((e) => e.name).filter((n) => n.includes(`127.0.0.1:${port}`) && !n.includes('/vrelay/')), origin.address().port);
  assert.deepEqual(direct, []);
});

test('a loopback port not listed for tests is refused', async () => {
  const result = await play(stray.address().port, 30_000);
  assert.equal(result.played, false);
  assert.equal(result.fatal, 'manifestLoadError');
});

test('no page errors but the refused loads', () => {
  const others = faults.filter((f) => !(/status of 502/.test(f) && f.includes(`/127.0.0.1:${stray.address().port}/`)));
  assert.deepEqual(others, []);
});
