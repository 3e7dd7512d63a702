// The radio sound goes on in the outgoing video while the page's own thread
// is held up, as on a DJ's fully loaded PC: the sound reaches the video
// encoder through the page, and a busy page hands the program's answers on
// a second or more late. Late answers carry sound taken on time, so the
// recording a real nginx with its RTMP module made (read back with ffprobe)
// must have the tone throughout, without holes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expectVisibleText, makeSong, startStudio, until, watchFaults } from './harness.mjs';
import { playingToServer, probe, startNginx, streamOf } from './nginx_rtmp.mjs';

const KEY = 'held-show';
// How long the page's thread is held each time, how often, and the least
// time between holds.
const HOLD_MS = 1500;
const HOLDS = 4;
const BREATH_MS = 500;
// What a listener hears as a hole, as the live suite counts it.
const HOLE_MS = 1000;

let dir;
let nginx;
let studio;
let page;
let faults;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'vade-video-held-'));
  nginx = await startNginx();
  studio = await startStudio({
    browserArgs: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'],
  });
  page = studio.page;
  faults = watchFaults(page);
  await playingToServer(page, { server: nginx.server, key: KEY,
    song: makeSong(dir, 'tone.mp3', { seconds: 120, freq: 1000, title: 'Test Tone' }) });
});

after(async () => {
  await studio?.close();
  await nginx?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the sound in the outgoing video has no hole when the page is held up again and again', { timeout: 120_000 }, async () => {
  await page.click('#tabVideo');
  await page.locator('#vMain').waitFor({ state: 'visible' });
  const go = page.locator('#vGo');
  await go.click();
  await nginx.waitStarted(KEY);
  await until(() => page.textContent('#vSnd'), (t) => /^✓ Sending · AAC /.test(t), 'the sound shown as sent', 30_000);

  // The page's thread busy right after it asked the program for sound, as
  // a loaded PC holds it, again after a breath.
  await page.evaluate(({ holdMs, holds, breathMs }) => new Promise((done) => {
    const w = vHooks.vw();
    let held = 0;
    let last = performance.now();
    const hold = (ev) => {
      if (ev.data?.type !== 'tick' || performance.now() - last < breathMs) return;
      const until = performance.now() + holdMs;
      while (performance.now() < until);
      last = performance.now();
      if (++held < holds) return;
      w.removeEventListener('message', hold);
      done();
    };
    w.addEventListener('message', hold);
  }), { holdMs: HOLD_MS, holds: HOLDS, breathMs: BREATH_MS });
  // Some sound after the holds, as it comes again on time.
  await page.waitForTimeout(2000);

  await go.click();
  await expectVisibleText(go, '● GO VADE WITH VIDEO');
  await nginx.waitEnded(KEY);

  const probed = probe(nginx.recording(KEY));
  assert.equal(probed.error, '');
  const video = streamOf(probed, 'video');
  const audio = streamOf(probed, 'audio');
  assert.equal(audio?.codec, 'aac');
  const span = (s) => s.packets[s.packets.length - 1].ms - s.packets[0].ms;
  const holes = audio.packets.slice(1).map((k, i) => [audio.packets[i].ms, k.ms - audio.packets[i].ms])
    .filter(([, gap]) => gap > HOLE_MS);
  assert.deepEqual(holes, [], 'holes in the sound: [from ms, length ms]');
  // The sound spans three quarters of the picture at least: the stop may
  // cut its tail, what the busy machine had not yet encoded, as in the
  // live suite. Holes under HOLE_MS pass too; the message says what was
  // missing at either end and the largest hole.
  const ends = (s) => [s.packets[0].ms, s.packets[s.packets.length - 1].ms];
  const [[v0, v1], [a0, a1]] = [ends(video), ends(audio)];
  const largest = Math.max(...audio.packets.slice(1).map((k, i) => k.ms - audio.packets[i].ms));
  assert.ok(span(audio) >= 0.75 * span(video) && span(video) >= HOLDS * HOLD_MS,
    `the picture spans ${v0} to ${v1} ms, the sound ${a0} to ${a1} ms: ${Math.max(0, a0 - v0)} ms of sound `
    + `missing at the start, ${Math.max(0, v1 - a1)} ms at the end, its largest hole ${largest} ms`);
  assert.deepEqual(faults, []);
});
