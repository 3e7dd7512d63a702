// Going live from the Video view as a DJ does it, against a real nginx
// with its RTMP module: the PC check, a destination typed into the
// editor, the clock on, a tone playing on deck A, "● GO VADE WITH VIDEO",
// some seconds on air, "■ STOP VIDEO". The recording nginx made is the
// proof: H.264 and AAC that start together, the tone at its pitch and a
// sensible level, the camera's moving test card (a wide luma range), and a
// recording closed by the stop. Chromium's fake camera stands in for a
// webcam. Screenshots of the main screen with its destination and camera
// picture at two window sizes are saved as artefacts; nothing may spill
// sideways at either.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expectVisibleText, makeSongLater, startStudio, until, watchFaults } from './harness.mjs';
import { decodePcm, firstPacketMs, goertzel, lumaRanges, probe, sizeOf, startNginx, streamOf, toneOf } from './nginx_rtmp.mjs';

const ARTIFACTS = process.env.VORELL_PAGE_ARTIFACTS;
const KEY = 'friday-show';
const TONE = 1000;
const ON_AIR_MS = 8000;
const SIZES = [
  // [artefact name, viewport]
  ['video-main-1280', { width: 1280, height: 860 }],
  ['video-main-800', { width: 800, height: 600 }],
];

let dir;
let nginx;
let studio;
let page;
let faults;
let song;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'vade-video-live-'));
  // Deck A's long tone is made while the servers start.
  const making = makeSongLater(dir, 'tone.mp3', { seconds: 180, freq: TONE, title: 'Test Tone' });
  making.catch(() => {}); // awaited below; a failure meanwhile is not left unhandled
  nginx = await startNginx();
  studio = await startStudio({
    viewport: SIZES[0][1],
    browserArgs: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'],
  });
  page = studio.page;
  faults = watchFaults(page);
  await page.waitForFunction(() => typeof loadToDeck === 'function' && typeof settings !== 'undefined'
    && settings !== null && typeof mix !== 'undefined' && mix !== null);
  song = await making;
});

after(async () => {
  await studio?.close();
  await nginx?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// The destination rows' texts, one a row.
const destRows = () => page.$$eval('#vDests > *', (rows) => rows.map((r) => r.textContent));

test('the studio goes live with the camera, the clock and deck A to an RTMP server and stops', { timeout: 240_000 }, async () => {
  // A long tone on deck A, started with the deck's own play button.
  await page.evaluate((p) => loadToDeck(0, { path: p }), song);
  await page.click('#deck0 .play');
  await page.waitForFunction(() => mix && mix.decks[0].playing, null, { timeout: 30_000 });

  // First visit: the setup card and its check.
  await page.click('#tabVideo');
  await page.locator('#vSetup').waitFor({ state: 'visible' });
  assert.equal(await page.isVisible('#vMain'), false, 'the main screen waits for the check');
  await page.click('#vCheck');
  const findings = page.locator('#vCheckList > li');
  await until(() => findings.allTextContents(), (t) => t.length >= 3 && !t.some((x) => /Checking/.test(x)),
    'the findings of the PC check', 60_000);
  const lines = await findings.allTextContents();
  assert.match(lines[0], /^✅ Video encoder: your (graphics card \(fast, cool\)|processor \(works, uses more CPU\))$/);
  assert.equal(lines[1], '✅ Sound encoder: AAC, ready');
  assert.match(lines[2], /^✅ Camera: .+/);
  await page.locator('#vMain').waitFor({ state: 'visible', timeout: 15_000 });
  assert.equal(await page.isVisible('#vSetup'), false);
  await expectVisibleText(page.locator('#vEnc'), /^(Graphics card|Processor)$/);
  // The fake camera is the picture.
  await page.waitForFunction(() => document.getElementById('vCam').value !== '');
  assert.match(await page.locator('#vCam option:checked').textContent(), /^📷 /);
  assert.equal(await page.isVisible('#vNoCam'), false, 'a camera picture, not the no-camera note');
  // Only the camera's own controls: no other source's panel.
  for (const panel of ['#vTv', '#vList', '#vWeb', '#vFileSnd']) {
    assert.equal(await page.isVisible(panel), false, `${panel} shows with the camera`);
  }

  // The clock over the picture.
  await page.locator('#vOvClock').check();
  assert.equal(await page.evaluate(() => settings.video.show_clock), true);

  // A destination of one's own, typed into the editor.
  await expectVisibleText(page.locator('#vDests'), 'Add where to go live: YouTube, Facebook or your own server.');
  await page.click('#vAddDest');
  await page.locator('#vDestWrap').waitFor({ state: 'visible' });
  await page.click('#vdKinds [data-kind="custom"]');
  assert.equal(await page.inputValue('#vdName'), 'My server');
  await page.fill('#vdUrl', 'http://127.0.0.1/live');
  await page.click('#vdSave');
  const refusal = 'The server link must start with rtmp:// or rtmps://';
  await expectVisibleText(page.getByText(refusal, { exact: true }), refusal);
  await page.fill('#vdUrl', nginx.server);
  await page.click('#vdKey');
  await page.keyboard.type(KEY);
  await page.keyboard.press('Tab');
  await page.click('#vdSave');
  await page.locator('#vDestWrap').waitFor({ state: 'hidden' });
  assert.deepEqual(await page.evaluate(() => settings.video.destinations),
    [{ kind: 'custom', name: 'My server', url: nginx.server, key: KEY, enabled: true }]);
  const idle = await destRows();
  assert.equal(idle.length, 1);
  assert.match(idle[0], new RegExp(`My server.*127\\.0\\.0\\.1:${nginx.port}/live`));

  // The main screen as the DJ sees it, wide and small, before going live:
  // a screenshot holds up the page's thread, which also carries the sound
  // to the encoder.
  for (const [name, viewport] of SIZES) {
    await page.setViewportSize(viewport);
    // A few frames painted at this size: the layout is redone and the
    // preview drawn into it before it is measured and shot.
    await page.evaluate(() => new Promise((done) => {
      let frames = 0;
      const next = () => (++frames >= 3 ? done() : requestAnimationFrame(next));
      requestAnimationFrame(next);
    }));
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, `${name}: the page is ${overflow} px wider than the window`);
    if (ARTIFACTS) {
      mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: true });
    }
  }
  await page.setViewportSize(SIZES[0][1]);

  // On air.
  const go = page.locator('#vGo');
  await expectVisibleText(go, '● GO VADE WITH VIDEO');
  await go.click();
  await until(destRows, (rows) => /Vade · \d+\.\d Mbps/.test(rows[0] || ''), 'the destination live', 60_000);
  await expectVisibleText(go, '■ STOP VIDEO');
  await page.locator('#videoBadge').waitFor({ state: 'visible' });
  await nginx.waitStarted(KEY);
  const liveSince = Date.now();
  // "Your PC" follows the encoder: frames against the chosen rate, the
  // sound sent with the tone's level.
  await until(() => page.textContent('#vFps'), (t) => /^\d+ \/ 30 per second$/.test(t), 'the frame rate shown', 15_000);
  await until(() => page.textContent('#vSnd'), (t) => /^✓ Sending · AAC 128 kbps · \d\d kHz · level -\d+ dB$/.test(t),
    'the sound shown as sent', 15_000);
  await expectVisibleText(page.locator('#vFps'), /per second/);

  const left = ON_AIR_MS - (Date.now() - liveSince);
  if (left > 0) await page.waitForTimeout(left);
  assert.match((await destRows())[0], /Vade · /, 'still live before the stop');

  // Off air: the button, the server's session and the recording all end.
  await go.click();
  await expectVisibleText(go, '● GO VADE WITH VIDEO');
  await nginx.waitEnded(KEY);
  await page.locator('#videoBadge').waitFor({ state: 'hidden' });
  const file = nginx.recording(KEY);
  const size = sizeOf(file);
  await page.waitForTimeout(1500);
  assert.equal(sizeOf(file), size, 'the recording still grows after the stop');
  assert.match((await destRows())[0], new RegExp(`127\\.0\\.0\\.1:${nginx.port}/live`));

  const probed = probe(file);
  assert.equal(probed.error, '');
  const video = streamOf(probed, 'video');
  const audio = streamOf(probed, 'audio');
  const gapsOf = (s) => s.packets.slice(1).map((k, i) => k.ms - s.packets[i].ms);
  assert.equal(video?.codec, 'h264', JSON.stringify(probed.streams.map((s) => s.codec)));
  assert.equal(audio?.codec, 'aac');
  assert.ok(probed.duration >= 6, `only ${probed.duration} s recorded`);
  // A picture that kept coming to the end, not one that froze; a machine
  // far busier than its cores skips frames for a second or more.
  const gaps = gapsOf(video);
  assert.ok(Math.max(...gaps) <= 3000, `the picture stood still for ${Math.max(...gaps)} ms`);
  assert.ok(video.packets[0].key, 'the picture starts on a key frame');
  const first = firstPacketMs(probed);
  assert.ok(Math.abs(first.video - first.audio) <= 400, `first packets ${JSON.stringify(first)} ms apart by more than 400 ms`);
  // The sound goes on with the picture, without holes. Its tail may be
  // short: the stop cuts what the busy machine had not yet encoded.
  const span = (s) => s.packets[s.packets.length - 1].ms - s.packets[0].ms;
  const soundGap = Math.max(...gapsOf(audio));
  assert.ok(span(audio) >= 0.75 * span(video) && soundGap <= 1000,
    `the picture spans ${span(video)} ms, the sound ${span(audio)} ms in ${audio.packets.length} packets, `
    + `its longest hole ${soundGap} ms`);

  // The tone, away from the edges of the recording.
  const rate = 48000;
  const pcm = decodePcm(file, { rate });
  const middle = pcm.subarray(rate * 2, Math.min(pcm.length, rate * 6));
  assert.ok(middle.length >= rate * 2, `only ${pcm.length / rate} s of sound`);
  const tone = toneOf(middle, rate);
  assert.ok(Math.abs(tone.hz - TONE) < 5, `the sound's pitch is ${tone.hz.toFixed(1)} Hz`);
  assert.ok(tone.dbfs > -40 && tone.dbfs < 0, `the tone's level is ${tone.dbfs.toFixed(1)} dBFS`);
  // Nearly all of it at the tone's frequency, not noise or a neighbour:
  // measured in 100 ms blocks, so that a skip in the sound (a busy
  // machine) breaks one block and not the whole phase.
  const share = [];
  for (let at = 0; at + rate / 10 <= middle.length; at += rate / 10) {
    const block = middle.subarray(at, at + rate / 10);
    const whole = toneOf(block, rate).rms * Math.SQRT2;
    share.push({ tone: goertzel(block, rate, TONE) / whole, other: goertzel(block, rate, 440) / whole });
  }
  const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  assert.ok(median(share.map((x) => x.tone)) > 0.9, `only ${JSON.stringify(share.slice(0, 5))} at ${TONE} Hz`);
  assert.ok(median(share.map((x) => x.other)) < 0.05);

  // The camera's test card, not a flat colour.
  const luma = lumaRanges(file, 5);
  assert.ok(luma.length >= 5);
  for (const f of luma) {
    assert.ok(f.max - f.min >= 80, `a flat picture: luma ${f.min} to ${f.max}`);
    // The camera fills the frame; overlays alone over black stay dark.
    assert.ok(f.avg >= 50, `a dark picture: mean luma ${f.avg}`);
  }

  assert.deepEqual(faults, []);
});
