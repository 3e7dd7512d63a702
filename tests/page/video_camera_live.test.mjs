// The camera keeps moving in the outgoing video, from its first frame to
// the stop, as a viewer sees it in the recording a real nginx with its RTMP
// module made (read back with ffmpeg). Chromium's fake camera stands in for
// a webcam: its picture turns and its frame count goes up all the time, so
// the middle of the outgoing picture, where no overlay lies, and that count
// may never stay the same for a second.
//
// Chromium stops handing out a camera's frames while the page holds two of
// them open, and it may leave one open in the page itself when the camera's
// stream moves to the video worker, until a garbage collection that may be
// minutes away. So the DJ's own go-live on a busy machine (a webcam that
// takes its time to open, GO pressed before it shows) comes first, then the
// same with one of the camera's frames held open in the page on purpose.
//
// Chromium hands a camera's frames out on the page's main thread only (a
// worker can neither take the track nor make a track processor, and a
// processor's stream moved to one still gets its frames through the main
// thread), so while that thread gets no turn on a starved machine no
// camera can move: the machine's pace, which no test here asserts. The
// page's main thread is watched while on air, and a picture counts as
// stuck only for the time that thread ran. A round in which it ran for
// less than half the time on air judged too little of the camera to pass:
// it is run once more, and a second such round fails the suite.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { busyCores, makeSong, startStudio, watchFaults } from './harness.mjs';
import { greyDistance, greyFrames, playingToServer, probe, startNginx, streamOf } from './nginx_rtmp.mjs';

const KEY = 'camera-show';
// The middle of the picture: the camera's own, clear of the badge, the
// clock, the logo and the song card.
const CAMERA_AREA = { x: 0.25, y: 0.25, w: 0.5, h: 0.5 };
// The fake camera's clock and frame count, top left beside the badge: its
// turning picture comes back to the same every 0.6 s, its count never.
const COUNT_AREA = { x: 0.1, y: 0.035, w: 0.22, h: 0.06 };
// The fake camera's green is far lighter than the dark picture shown
// before a camera gives its first frame.
const CAMERA_LUMA = 60;
// A picture encoded twice differs by a fraction of a level; the fake
// camera's picture moves by several from one of its frames to the next.
const STILL = 1.5;
// A viewer sees a picture that stays for a second as stuck.
const STUCK_S = 1;
// A webcam takes a second or two to open; Chromium's fake one opens at once.
const CAMERA_OPENS_MS = 2500;
// Two turns of a 10 ms timer further apart than this are a stretch in
// which the page's main thread stood still.
const STALL_MS = 100;
// The least share of a round's time on air the page's main thread must
// have run for the round to count.
const RAN_AT_LEAST = 0.5;

let dir;
let nginx;
let studio;
let page;
let faults;
// Publishes to nginx so far: each round's recording replaces the last.
let rounds = 0;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'vade-video-camera-'));
  nginx = await startNginx();
  studio = await startStudio({
    // gc() lets a test collect the frames it leaves behind itself.
    browserArgs: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', '--js-flags=--expose-gc'],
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

// The Video view opened from the Decks view, GO pressed `goAfterMs` after
// its main screen shows, `onAirMs` on air (`onAir` done meanwhile), then
// stopped; answers the recording's path once nginx closed it, and where
// the page's main thread stood still meanwhile, in the recording's seconds.
async function goLive({ goAfterMs, onAirMs, onAir = async () => {} }) {
  const round = ++rounds;
  await page.click('#tabVideo');
  await page.locator('#vMain').waitFor({ state: 'visible' });
  await page.evaluate((ms) => {
    const at = () => performance.timeOrigin + performance.now();
    window.stoodStill = [];
    let last = at();
    clearInterval(window.stillWatch);
    window.stillWatch = setInterval(() => {
      const t = at();
      if (t - last > ms) window.stoodStill.push([last, t]);
      last = t;
    }, 10);
  }, STALL_MS);
  await page.waitForTimeout(goAfterMs);
  await page.click('#vGo');
  await nginx.waitStarted(KEY, round);
  const since = Date.now();
  await onAir();
  await page.waitForTimeout(Math.max(0, onAirMs - (Date.now() - since)));
  await page.click('#vGo');
  await nginx.waitEnded(KEY, round);
  const stood = await page.evaluate(() => {
    clearInterval(window.stillWatch);
    return window.stoodStill;
  });
  // The recording's times count from the video worker's start of encoding.
  const worker = page.workers().find((w) => w.url().endsWith('/video-worker.js'));
  const start = await worker.evaluate(() => performance.timeOrigin + t0);
  await page.click('#tabDecks');
  return { file: nginx.recording(KEY), stood: stood.map(([a, b]) => [(a - start) / 1000, (b - start) / 1000]) };
}

// What a viewer would have seen go wrong with the camera, or nothing, from
// `round()` (which answers what goLive does), run once more where the page
// ran for too little of its time on air; fails where it did so twice.
async function cameraProblems(round, limits) {
  const short = [];
  while (short.length < 2) {
    const seen = cameraStandsStill(await round(), limits);
    if (seen.ranS >= RAN_AT_LEAST * seen.onAirS) return seen.problems;
    short.push(`${(seen.onAirS - seen.ranS).toFixed(1)} s of ${seen.onAirS.toFixed(1)} s`);
  }
  assert.fail(`the page's main thread stood still for ${short.join(', then for ')} on air: `
    + 'too little of either round ran to judge the camera by');
}

// What a viewer would have seen go wrong with the camera (`problems`), and
// how long the page's main thread ran (`ranS`) of the recording's time on
// air (`onAirS`). The camera must show within `showsWithinS` of the start,
// for `minS` at least, and from its first frame on no run of recorded
// frames may show one picture while the page ran for STUCK_S. What counts
// is what the frames show of the camera: frames repeating while the page's
// main thread stood still (`stood`, in the recording's seconds) and
// stretches with no frame at all are both the machine's pace, and count
// for nothing; a gap between two frames of one picture counts as the
// frames around it do.
function cameraStandsStill({ file, stood }, { showsWithinS, minS }) {
  assert.equal(streamOf(probe(file), 'video')?.codec, 'h264');
  const all = greyFrames(file, CAMERA_AREA);
  const counts = greyFrames(file, COUNT_AREA, { width: 220, height: 30 });
  const lit = (f) => f.grey.reduce((n, v) => n + v, 0) / f.grey.length > CAMERA_LUMA;
  const from = all.findIndex(lit);
  const last = all[all.length - 1].s;
  const ran = (a, b) => stood.reduce((s, [x, y]) => s - Math.max(0, Math.min(b, y) - Math.max(a, x)), b - a);
  const onAir = { onAirS: last - all[0].s, ranS: ran(all[0].s, last) };
  if (from < 0) return { ...onAir, problems: ['the camera never showed'] };
  const first = all[from].s;
  const problems = [];
  if (first - all[0].s > showsWithinS) problems.push(`the camera showed only ${(first - all[0].s).toFixed(1)} s in`);
  if (last - first < minS) problems.push(`only ${(last - first).toFixed(1)} s of camera`);
  const same = (i, j) => greyDistance(all[i].grey, all[j].grey) < STILL
    && greyDistance(counts[i].grey, counts[j].grey) < STILL;
  const stuck = (run, end) => {
    const s = ran(all[run].s, all[end].s);
    if (s >= STUCK_S) {
      problems.push(`one picture from ${(all[run].s - first).toFixed(1)} s to ${(all[end].s - first).toFixed(1)} s, `
        + `the page running ${s.toFixed(1)} s of it`);
    }
  };
  let run = from;
  let end = run;
  for (let i = from + 1; i < all.length; i++) {
    if (same(i, run)) {
      end = i;
      continue;
    }
    stuck(run, end);
    run = i;
    end = i;
  }
  stuck(run, end);
  return { ...onAir, problems };
}

test('the camera moves in the outgoing video from its first frame on a busy machine', { timeout: 120_000 }, async () => {
  await page.evaluate((ms) => {
    const open = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
    navigator.mediaDevices.getUserMedia = async (c) => {
      const stream = await open(c);
      await new Promise((r) => setTimeout(r, ms));
      return stream;
    };
  }, CAMERA_OPENS_MS);
  const round = async () => {
    const load = busyCores(60_000);
    try {
      // Long enough that a camera showing as late as it may still leaves
      // seconds of it to judge, with the busy machine's encoding lag.
      return await goLive({ goAfterMs: 1500, onAirMs: 8000 });
    } finally {
      load.stop();
    }
  };
  try {
    assert.deepEqual(await cameraProblems(round, { showsWithinS: 5, minS: 2 }), []);
  } finally {
    await page.evaluate(() => delete navigator.mediaDevices.getUserMedia);
  }
  assert.deepEqual(faults, []);
});

test('the camera moves in the outgoing video while the page holds one of its frames', { timeout: 120_000 }, async () => {
  // A second of air, then one of the camera's frames is read in the page
  // and left open, its reader and track closed: it counts against the
  // camera as one Chromium leaves open does. Closing the reader may leave
  // one more behind; the collection takes that one, so one frame is held.
  // It stays held for seconds, so that a busy page still runs through a
  // second of them.
  const holdFrame = async () => {
    await page.waitForTimeout(1000);
    await page.evaluate(async () => {
      const stream = await navigator.mediaDevices.getUserMedia({ video: true });
      const reader = new MediaStreamTrackProcessor({ track: stream.getVideoTracks()[0] }).readable.getReader();
      window.heldFrame = (await reader.read()).value;
      await reader.cancel();
      for (const t of stream.getTracks()) t.stop();
      gc();
    });
  };
  const round = async () => {
    try {
      return await goLive({ goAfterMs: 1500, onAirMs: 6000, onAir: holdFrame });
    } finally {
      await page.evaluate(() => window.heldFrame?.close());
    }
  };
  assert.deepEqual(await cameraProblems(round, { showsWithinS: 2, minS: 3 }), []);
  assert.deepEqual(faults, []);
});
