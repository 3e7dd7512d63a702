// The Video view's load line tells the DJ when the PC cannot keep up: live
// against a real nginx with its RTMP module, the page's processes slowed
// as on a slow PC so that the encoder makes far fewer frames than chosen,
// the line turns to "working hard", its bar turns from green to red, and stays
// so while the PC is slow, then turns back to "Light" once the PC
// makes its frames again. A screenshot of the Video view with the warning
// is saved as an artefact.
//
// Chromium's own CPU throttling slows only a page's main thread, while the
// frames are drawn and encoded in the video worker, so the whole page
// process is stopped and started instead. No camera: its frames cost the
// worker more than the picture itself on a busy machine. Ten frames a
// second (the stored video settings) at 480p, which a busy test machine
// still makes, so that the line can come back. The suite's close ends the
// video.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { slowPages, startStudio, until, watchFaults } from './harness.mjs';
import { startNginx } from './nginx_rtmp.mjs';

const ARTIFACTS = process.env.VORELL_PAGE_ARTIFACTS;
const KEY = 'load-show';
const FPS = 10;
const HARD = 'Your PC is working hard — pick a lower quality (480p or 720p). Your radio stream stays safe.';
const LIGHT = 'Light — your radio stream is safe.';
// The slowed page runs three tenths of the time: three or four frames a
// second, while its main thread still keeps up with the page's own work.
const SLOW = { runMs: 300, stopMs: 700 };

let nginx;
let studio;
let page;
let faults;

before(async () => {
  nginx = await startNginx();
  studio = await startStudio();
  page = studio.page;
  faults = watchFaults(page);
  await page.waitForFunction(() => typeof settings !== 'undefined' && settings !== null);
  // The PC check passed on an earlier visit; the DJ's own server is set.
  await page.evaluate(([dest, fps]) => {
    localStorage.setItem('vorell.videoReady', 'sw');
    settings.video = settings.video || {};
    settings.video.destinations = [dest];
    settings.video.fps = fps;
    return saveNow();
  }, [{ kind: 'custom', name: 'My server', url: nginx.server, key: KEY, enabled: true }, FPS]);
});

after(async () => {
  await studio?.close();
  await nginx?.close();
});

// Shown, with a size and inside the window as it stands, read by the page
// itself: Playwright's own checks wait for the page to paint the box twice
// alike, which a slowed or busy page may not do for long.
async function onScreen(selector) {
  const seen = await page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const r = el.getBoundingClientRect();
    return { shown: el.checkVisibility(), x: r.x, y: r.y, width: r.width, height: r.height, vw: innerWidth, vh: innerHeight };
  }, selector);
  assert.ok(seen.shown && seen.width > 0 && seen.height > 0 && seen.x >= 0 && seen.y >= 0
    && seen.x + seen.width <= seen.vw + 0.5 && seen.y + seen.height <= seen.vh + 0.5,
  `${selector} is not shown inside the window: ${JSON.stringify(seen)}`);
}

// The load line's text, whether its bar is marked as a warning, the
// bar's paint as a person sees it and the frames line, as one report
// painted them.
const loadLine = () => page.evaluate(() => {
  const bar = document.getElementById('vLoadBar');
  return {
    text: document.getElementById('vLoadText').textContent,
    warn: bar.classList.contains('warn'),
    paint: getComputedStyle(bar).backgroundImage,
    frames: document.getElementById('vFps').textContent,
    // Where the sound chips under the line lie: the sentence's change must
    // not move them under the DJ's hand.
    chips: (({ x, y }) => `${Math.round(x)} ${Math.round(y)}`)(document.getElementById('vAudioQ').getBoundingClientRect()),
  };
});
// A report of the slowed page: a few frames of the ten.
const slowed = (l) => /^[0-6] \/ 10 per second$/.test(l.frames);

test('a PC that stays far behind the chosen frame rate is told it works hard, and Light once it keeps up', { timeout: 240_000 }, async () => {
  await page.click('#tabVideo');
  await page.locator('#vMain').waitFor({ state: 'visible' });
  await page.click('#vQuality .chip[data-q="480p"]');
  await page.click('#vGo');
  await nginx.waitStarted(KEY);
  await until(() => page.textContent('#vFps'), (t) => /^\d+ \/ 10 per second$/.test(t), 'the frame rate shown', 30_000);

  const slow = slowPages(studio.dirs.profile, SLOW);
  let hardPaint;
  let hardChips;
  try {
    // The busy machine alone may already have brought it: what counts is
    // that it shows while the page makes few frames.
    const hard = await until(loadLine, (l) => l.text === HARD && l.warn && slowed(l), 'the working-hard line', 60_000);
    hardPaint = hard.paint;
    hardChips = hard.chips;
    await onScreen('#vLoadText');
    // It holds while the PC stays slow, though a second may come out
    // better now and then.
    for (let i = 0; i < 3; i++) {
      await page.evaluate(() => new Promise((done) => {
        const seen = (e) => {
          if (e.data.type !== 'stats') return;
          vWorker.removeEventListener('message', seen);
          done();
        };
        vWorker.addEventListener('message', seen);
      }));
      const l = await loadLine();
      assert.deepEqual([l.text, l.warn], [HARD, true], l.frames);
    }
    if (ARTIFACTS) {
      mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: join(ARTIFACTS, 'video-working-hard.png') });
    }
  } finally {
    await slow.stop();
  }

  const light = await until(loadLine, (l) => l.text === LIGHT && !l.warn, 'the Light line again', 90_000);
  await onScreen('#vLoadText');
  // The bar itself tells the two apart, not only the sentence under it.
  assert.notEqual(light.paint, hardPaint, 'the load bar looks the same working hard as light');
  assert.equal(light.chips, hardChips, 'the sound chips moved as the line changed');
  assert.deepEqual(faults, []);
});
