// The video studio against the real program, in a Chromium with a fake
// camera: the PC check, the camera in the preview, the web page source on
// a loopback site, and a video file whose picture is the preview and whose
// sound reaches the program's mixer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expectVisibleText, ffmpegLater, startStudio, until, watchFaults } from './harness.mjs';

const ARTIFACTS = process.env.VORELL_PAGE_ARTIFACTS;
const WAIT = 60_000;

let studio;
let page;
let faults;
let site;
let dir;
let videoFile;

// A page that is one colour, magenta until clicked anywhere, then cyan.
const SITE_PAGE = `<!doctype html><html><head><style>
html, body { margin: 0; height: 100%; background: #ff00ff; }
body.hit { background: #00ffff; }
</style></head><body><script>
document.addEventListener('click', () => document.body.classList.add('hit'));
</script></body></html>`;

function serveSite() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(SITE_PAGE);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The preview as a person sees it: a screenshot of the canvas, read back
// in the page into the average colour of its middle and the share of its
// pixels that are not near black.
async function preview() {
  const png = await page.locator('#vCanvas').screenshot();
  return page.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const bmp = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const c = new OffscreenCanvas(bmp.width, bmp.height);
    const g = c.getContext('2d');
    g.drawImage(bmp, 0, 0);
    const all = g.getImageData(0, 0, bmp.width, bmp.height).data;
    let lit = 0;
    for (let i = 0; i < all.length; i += 4) if (all[i] + all[i + 1] + all[i + 2] > 60) lit++;
    const w = Math.round(bmp.width / 5);
    const h = Math.round(bmp.height / 5);
    const mid = g.getImageData(2 * w, 2 * h, w, h).data;
    const sum = [0, 0, 0];
    for (let i = 0; i < mid.length; i += 4) for (let k = 0; k < 3; k++) sum[k] += mid[i + k];
    const n = mid.length / 4;
    return { lit: lit / (all.length / 4), mid: sum.map((s) => Math.round(s / n)) };
  }, png.toString('base64'));
}

const near = (rgb, want, tol = 50) => rgb.every((v, i) => Math.abs(v - want[i]) <= tol);

// The page's commands, counted on their way to the program.
async function countCommands() {
  await page.evaluate(() => {
    window.__calls = [];
    const real = window.invoke;
    window.invoke = (name, args) => {
      const raw = args instanceof Uint8Array || args instanceof ArrayBuffer;
      window.__calls.push({ name, bytes: raw ? args.byteLength : -1, args: raw ? null : args });
      return real(name, args);
    };
  });
}

// A message that comes once a command answered.
async function expectMessage(text) {
  const msg = page.locator('#vMsg');
  await until(() => msg.textContent(), (t) => t === text, `the message "${text}"`, WAIT);
  await expectVisibleText(msg, text);
}

// The picture selector's shown entry.
async function chosenSource() {
  await page.locator('#vCam').waitFor({ state: 'visible' });
  return page.evaluate(() => {
    const sel = document.getElementById('vCam');
    return sel.options[sel.selectedIndex]?.textContent;
  });
}

const calls = (name) => page.evaluate((n) => window.__calls.filter((c) => c.name === n), name);

// The master meter's peak, as the page shows it.
const masterPeak = () => page.evaluate(() => mix && Math.max(mix.master_l || 0, mix.master_r || 0));

async function chooseSource(value) {
  await page.selectOption('#vCam', value);
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'vade-vstudio-'));
  videoFile = join(dir, 'Artist_Name - Song Title (Official Video).mp4');
  // Made while the program and its page start.
  const making = ffmpegLater(['-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000',
    '-t', '6', '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-b:a', '128k',
    '-movflags', '+faststart', videoFile], 'the video file');
  making.catch(() => {}); // awaited below; a failure meanwhile is not left unhandled
  site = await serveSite();
  studio = await startStudio({
    browserArgs: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
      '--auto-select-desktop-capture-source=Entire screen'],
  });
  await making;
  page = studio.page;
  faults = watchFaults(page, /status of 400/);
  if (ARTIFACTS) mkdirSync(ARTIFACTS, { recursive: true });
  await page.waitForFunction(() => typeof settings !== 'undefined' && settings !== null && mix !== null);
  await countCommands();
});

after(async () => {
  // Ended in its own way, the program ends its web page viewer with it,
  // so nothing writes into the folder the close removes.
  if (studio && studio.child.exitCode === null) {
    let timer;
    const ended = new Promise((r) => studio.child.once('exit', r));
    studio.child.kill('SIGTERM');
    // The timer is cleared once the program ended: left running, it would
    // hold the suite's process open for its whole time.
    await Promise.race([ended, new Promise((r) => { timer = setTimeout(r, 20_000); })]);
    clearTimeout(timer);
  }
  await studio?.close();
  site?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the PC check shows its findings, then the main screen with the camera in the preview', { timeout: 120_000 }, async () => {
  await page.click('#tabVideo');
  await expectVisibleText(page.locator('#vCheck'), 'Check my PC');
  assert.equal(await page.locator('#vMain').isVisible(), false);
  await page.click('#vCheck');
  const lines = await until(
    () => page.locator('#vCheckList li').allTextContents(),
    (l) => l.length === 3, 'the findings', WAIT);
  assert.match(lines[0], /^✅ Video encoder: your (processor \(works, uses more CPU\)|graphics card \(fast, cool\))$/);
  assert.equal(lines[1], '✅ Sound encoder: AAC, ready');
  assert.match(lines[2], /^✅ Camera: .+/);
  await expectVisibleText(page.locator('#vCheckList li').first(), lines[0]);

  await page.locator('#vMain').waitFor({ state: 'visible', timeout: WAIT });
  assert.equal(await page.locator('#vSetup').isVisible(), false);
  assert.match(await page.evaluate(() => localStorage.getItem('vorell.videoReady')), /^(sw|hw)$/);
  assert.match(await page.locator('#vEnc').textContent(), /^(Processor|Graphics card)$/);
  assert.match(await chosenSource(), /^📷 /);
  // The fake camera's picture fills the preview, not black with overlays.
  const seen = await until(preview, (p) => p.lit > 0.6, 'the camera picture', WAIT);
  assert.ok(seen.lit > 0.6, JSON.stringify(seen));
  assert.equal(await page.locator('#vNoCam').isVisible(), false);
  if (ARTIFACTS) await page.screenshot({ path: join(ARTIFACTS, 'video-studio-camera.png') });

  // A new quality restarts the source; on an engine without track
  // processors the camera's frames are grabbed and sent one by one.
  await page.evaluate(() => { delete window.MediaStreamTrackProcessor; window.__calls.length = 0; });
  await page.click('#vQuality .chip[data-q="480p"]');
  await until(() => page.locator('#vQuality .chip.on').textContent(), (t) => t === '480p', 'the 480p chip', WAIT);
  assert.equal(await page.evaluate(() => settings.video.quality), '480p');
  await until(preview, (p) => p.lit > 0.6, 'the grabbed camera picture', WAIT);
  await page.click('#vQuality .chip[data-q="720p"]');
  await until(preview, (p) => p.lit > 0.6, 'the camera picture at 720p', WAIT);

  // The sound quality chips save the choice and show it.
  await page.click('#vAudioQ .chip[data-kbps="192"]');
  await until(() => page.locator('#vAudioQ .chip.on').textContent(), (t) => t === '192', 'the 192 chip', WAIT);
  assert.equal(await page.evaluate(() => settings.video.audio_kbps), 192);
  assert.deepEqual(faults, []);
});

test('a shared screen becomes the picture', { timeout: 120_000 }, async () => {
  await chooseSource('__screen');
  await until(preview, (p) => p.lit > 0.6, 'the screen in the preview', WAIT);
  // Still the screen: a failed share would have gone back to the camera.
  assert.equal(await chosenSource(), '🖥 Share my screen or a window…');
  assert.equal(await page.locator('#vMsg').textContent(), '');
  assert.equal(await page.locator('#vNoCam').isVisible(), false);
});

test('the web page source refuses what it cannot open and shows a loopback page', { timeout: 120_000 }, async () => {
  await chooseSource('__web');
  const url = page.locator('#vWebUrl');
  await url.waitFor({ state: 'visible' });
  await url.fill('');
  await page.click('#vWebGo');
  await expectMessage('Type the web page address first.');

  await url.fill('file:///etc/hostname');
  await page.click('#vWebGo');
  await expectMessage("That web address doesn't look right");

  const address = `http://127.0.0.1:${site.address().port}/`;
  await url.fill(address);
  await url.press('Enter');
  await expectMessage('Loading the page… it shows in the picture in a few seconds.');
  const opened = await calls('webpage_open');
  assert.deepEqual(opened.at(-1).args, { url: address, width: 1280, height: 720 });
  await until(preview, (p) => near(p.mid, [255, 0, 255]), 'the magenta page in the preview', WAIT);
  // The refused address left the source off: no picture was asked for
  // until the page that opened.
  const order = await page.evaluate(() => window.__calls.map((c) => c.name));
  assert.ok(order.indexOf('webpage_frame') > order.lastIndexOf('webpage_open'), order.join(' '));
  assert.equal(await page.evaluate(() => settings.video.web_url), address);
  if (ARTIFACTS) await page.screenshot({ path: join(ARTIFACTS, 'video-studio-web.png') });
});

test('in click mode a click on the preview clicks the web page and the wheel scrolls it', { timeout: 120_000 }, async () => {
  await page.click('#vWebInteract');
  await expectVisibleText(page.locator('#vWebInteract'), '🖱 Clicking on the page — done');
  await expectVisibleText(page.locator('#vMsg'),
    'Click on the picture to click on the page: close a banner, press play. Scroll with the mouse wheel.');
  await page.click('#vCovers', { position: { x: 200, y: 150 } });
  const box = await page.locator('#vCovers').boundingBox();
  await until(preview, (p) => near(p.mid, [0, 255, 255]), 'the clicked page in the preview', WAIT);
  const clicks = await calls('webpage_click');
  assert.equal(clicks.length, 1);
  // The wheel over the picture goes to the web page; the studio stays put.
  const scrolled = await page.evaluate(() => window.scrollY);
  await page.mouse.move(box.x + 200, box.y + 150);
  await page.mouse.wheel(0, 240);
  const scrolls = await until(() => calls('webpage_scroll'), (c) => c.length >= 1, 'a scroll of the page', WAIT);
  assert.equal(scrolls[0].args.dy, 240);
  assert.equal(await page.evaluate(() => window.scrollY), scrolled);
  await page.click('#vWebInteract');
  await expectVisibleText(page.locator('#vWebInteract'), '🖱 Click on the page');
});

test('a video file plays as the picture and its sound reaches the mixer', { timeout: 120_000 }, async () => {
  await page.evaluate(() => { window.__calls.length = 0; });
  // A person moves through the picture selector with the keys, as a click
  // on the list would; the file entry opens the file dialog.
  await chooseSource('__list');
  const chooser = page.waitForEvent('filechooser');
  await page.focus('#vCam');
  await page.keyboard.press('ArrowUp');
  await (await chooser).setFiles(videoFile);

  await until(chosenSource, (t) => t === '🎞 Artist_Name - Song Title (Official Video).mp4 (pick another…)',
    'the file as the chosen source', WAIT);
  await page.locator('#vFileSnd').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#vFileSndOn').isChecked(), true);
  assert.equal(await page.locator('#vWeb').isVisible(), false);
  // The web source stopped with the change of source.
  assert.ok((await calls('webpage_close')).length >= 1);

  // The test picture's coloured pattern, not the magenta page.
  await until(preview, (p) => p.lit > 0.6 && !near(p.mid, [255, 0, 255]), 'the video picture', WAIT);
  // 20 ms pieces at 48 kHz stereo: the rate and at least 1920 floats.
  const pieces = await until(() => calls('video_sound_in'), (c) => c.length >= 10, 'sound pieces', WAIT);
  assert.ok(pieces.every((c) => c.bytes >= 4 + 1920 * 4), JSON.stringify(pieces.slice(0, 3)));
  const switches = await calls('video_sound_set');
  assert.deepEqual(switches.at(-1).args, { on: true, gain: 1 });
  // The mixer plays it: the master meter moves.
  await until(() => page.evaluate(() => mix && Math.max(mix.master_l || 0, mix.master_r || 0)),
    (v) => v > 0.05, 'the video sound in the mix', WAIT);

  // Switched off, the mixer is told so and the meter falls back.
  await page.click('#vFileSndOn');
  await until(() => calls('video_sound_set'), (c) => c.at(-1).args.on === false, 'the sound switched off', WAIT);
  assert.equal(await page.evaluate(() => settings.video.file_sound), false);
  if (ARTIFACTS) await page.screenshot({ path: join(ARTIFACTS, 'video-studio-file.png') });
  assert.deepEqual(faults, []);
});

test('the file\'s sound stays in the mix when the program takes each switch off late, as on a busy PC', { timeout: 120_000 }, async () => {
  // Each switch off reaches the program half a second late; a switch on
  // the page makes after it must not overtake it.
  const SET = '**/ipc/video_sound_set';
  const isOff = (req) => req.url().endsWith('/ipc/video_sound_set') && req.postDataJSON()?.on === false;
  let late = 0;
  let landed = 0;
  const onFinished = (req) => { if (isOff(req)) landed++; };
  page.on('requestfinished', onFinished);
  await page.route(SET, async (route) => {
    if (isOff(route.request())) {
      late++;
      await new Promise((r) => setTimeout(r, 500));
    }
    await route.continue();
  });
  const allLanded = (atLeast) => until(() => [late, landed], ([l, n]) => n === l && n >= atLeast, 'the late switches answered', WAIT);
  try {
    await page.click('#vFileSndOn');
    assert.equal(await page.locator('#vFileSndOn').isChecked(), true);
    // Away from the file, its sound leaves the mix.
    await chooseSource('__list');
    await allLanded(1);
    await until(masterPeak, (v) => v < 0.01, 'the video sound gone from the mix', WAIT);
    const before = landed;
    const chooser = page.waitForEvent('filechooser');
    await page.focus('#vCam');
    await page.keyboard.press('ArrowUp');
    await (await chooser).setFiles(videoFile);
    await until(chosenSource, (t) => t === '🎞 Artist_Name - Song Title (Official Video).mp4 (pick another…)',
      'the file as the chosen source', WAIT);
    await until(preview, (p) => p.lit > 0.6, 'the video picture', WAIT);
    // Once every switch the page made has reached the program, the meter,
    // read afresh, still moves with the video's sound.
    await allLanded(before + 1);
    const asked = await page.evaluate(() => mixAsked);
    const freshPeak = () => page.evaluate((n) => (mixShown > n && mix ? Math.max(mix.master_l || 0, mix.master_r || 0) : 0), asked);
    await until(freshPeak, (v) => v > 0.05,
      'the video sound in the mix after the late switches', WAIT);
  } finally {
    await page.unroute(SET);
    page.off('requestfinished', onFinished);
  }
});

test('a file that is no video leaves the picture empty with a note', { timeout: 120_000 }, async () => {
  const fake = join(dir, 'not a video.mp4');
  writeFileSync(fake, 'plain text, not a video');
  const chooser = page.waitForEvent('filechooser');
  await chooseSource('__list');
  await page.focus('#vCam');
  await page.keyboard.press('ArrowUp');
  await (await chooser).setFiles(fake);
  await expectMessage("This video file can't be played here — try an MP4 (H.264).");
  await page.locator('#vNoCam').waitFor({ state: 'visible' });
  // The worker's dark backdrop, not the last video's pattern.
  await until(preview, (p) => p.mid.every((v) => v < 80), 'an empty picture', WAIT);
});

test('opened again on the Video tab, the studio comes back with its camera', { timeout: 120_000 }, async () => {
  await chooseSource(await page.evaluate(() => document.getElementById('vCam').options[0].value));
  await page.goto('about:blank');
  await page.goto(studio.address);
  await page.locator('#vMain').waitFor({ state: 'visible', timeout: WAIT });
  assert.equal(await page.locator('#vSetup').isVisible(), false);
  assert.match(await chosenSource(), /^📷 /);
  await until(preview, (p) => p.lit > 0.6, 'the camera picture', WAIT);
});
