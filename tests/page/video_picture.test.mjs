// The Video view's picture controls and overlays against the real program:
// a hiding box drawn, moved, resized, switched and removed with the mouse
// on the preview, the adjust controls, the overlay switches, the logo text
// and a logo picked through the file dialog (answered from a file), each
// checked on screen, in settings.json and in what reaches the encoder
// worker.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expectVisibleText, startStudio, until, watchFaults } from './harness.mjs';

const ARTIFACTS = process.env.VORELL_PAGE_ARTIFACTS;

let dir;
let answers;
let logo;
let studio;
let page;
let faults;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'vade-vpicture-'));
  logo = join(dir, 'logo.png');
  const made = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=orange:s=96x48', '-frames:v', '1', logo], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  answers = join(dir, 'answers.jsonl');
  writeFileSync(answers, '');
  studio = await startStudio({ env: { VORELL_TEST_DIALOGS: answers } });
  page = studio.page;
  faults = watchFaults(page);
  // The PC check passed on an earlier visit.
  await page.waitForFunction(() => typeof settings !== 'undefined' && settings);
  await page.evaluate(() => localStorage.setItem('vorell.videoReady', 'sw'));
  await page.reload();
  await page.waitForFunction(() => typeof settings !== 'undefined' && settings);
  await page.click('#tabVideo');
  await page.locator('#vMain').waitFor({ state: 'visible' });
  await page.waitForFunction(() => typeof vWorker !== 'undefined' && vWorker);
  // Everything the page sends the worker from now on, pictures by size.
  await page.evaluate(() => {
    window.toWorker = [];
    const pic = (v) => (v && typeof v === 'object' && 'width' in v ? { bitmap: [v.width, v.height] } : v);
    const post = vWorker.postMessage.bind(vWorker);
    vWorker.postMessage = (m, transfer) => {
      const seen = JSON.parse(JSON.stringify({ ...m, ov: undefined }));
      if (m.ov) seen.ov = Object.fromEntries(Object.entries(m.ov).map(([k, v]) => [k, pic(v)]));
      window.toWorker.push(seen);
      post(m, transfer);
    };
  });
});

after(async () => {
  await studio?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

function shot(name) {
  if (!ARTIFACTS) return Promise.resolve();
  mkdirSync(ARTIFACTS, { recursive: true });
  return page.screenshot({ path: join(ARTIFACTS, `video-picture-${name}.png`) });
}

function savedVideo() {
  try {
    return JSON.parse(readFileSync(join(studio.dataDir, 'settings.json'), 'utf8')).video;
  } catch (e) {
    return null; // not written yet
  }
}

const savedWhere = (check, what) => until(savedVideo, (v) => v !== null && check(v), `saved: ${what}`);
const sent = (type) => page.evaluate((t) => window.toWorker.filter((m) => m.type === t), type);
const lastSent = async (type) => (await sent(type)).at(-1);
const near = (a, b) => Math.abs(a - b) < 0.012;
const boxNear = (c, want) => c && ['x', 'y', 'w', 'h'].every((k) => near(c[k], want[k])) && c.mode === want.mode;

// The preview's layer and a point on it, as fractions.
async function stage() {
  const layer = page.locator('#vCovers');
  // Centred, so no part of it lies under the page's fixed header.
  await layer.evaluate((e) => e.scrollIntoView({ block: 'center' }));
  const r = await layer.boundingBox();
  return (fx, fy) => [r.x + r.width * fx, r.y + r.height * fy];
}

async function drag(from, to) {
  await page.mouse.move(...from);
  await page.mouse.down();
  await page.mouse.move(...to, { steps: 6 });
  await page.mouse.up();
}

async function openPicture() {
  if (!(await page.locator('#vAdj').evaluate((d) => d.open))) await page.click('#vAdj > summary');
}

test('a blur box is drawn by dragging on the preview, moved, resized, switched to black and removed', { timeout: 90_000 }, async () => {
  await openPicture();
  let at = await stage();
  await page.mouse.click(...at(0.7, 0.7));
  assert.equal(await page.locator('#vCovers .hide-box').count(), 0, 'a press outside drawing mode draws nothing');

  await page.getByRole('button', { name: '＋ Blur box' }).click();
  await expectVisibleText(page.locator('#vCoverHint'), 'Now drag on the picture over the part to hide.');
  at = await stage();
  await drag(at(0.2, 0.2), at(0.5, 0.6));
  const box = page.locator('#vCovers .hide-box');
  await expectVisibleText(box.locator('.hide-mode'), 'Blur');
  assert.equal(await page.textContent('#vCoverHint'), '');
  const drawn = { x: 0.2, y: 0.2, w: 0.3, h: 0.4, mode: 'blur' };
  await savedWhere((v) => v.covers.length === 1 && boxNear(v.covers[0], drawn), 'the drawn box');
  assert.ok(boxNear((await lastSent('covers')).covers[0], drawn), 'the worker hides the drawn part');
  // the box lies where it was drawn on screen (reading its mode may have
  // scrolled the page, so the layer is measured again)
  at = await stage();
  const r = await box.boundingBox();
  const [x0, y0] = at(0.2, 0.2);
  const [x1, y1] = at(0.5, 0.6);
  assert.ok(Math.abs(r.x - x0) < 3 && Math.abs(r.y - y0) < 3 && Math.abs(r.x + r.width - x1) < 3 && Math.abs(r.y + r.height - y1) < 3, JSON.stringify({ r, x0, y0, x1, y1 }));
  await shot('box-drawn');

  // moved by its body, then pushed past the right edge: it stays inside
  await drag(at(0.3, 0.3), at(0.4, 0.4));
  await savedWhere((v) => boxNear(v.covers[0], { ...drawn, x: 0.3, y: 0.3 }), 'the moved box');
  await drag(at(0.45, 0.5), at(0.99, 0.5));
  await savedWhere((v) => boxNear(v.covers[0], { ...drawn, x: 0.7, y: 0.3 }), 'the box at the right edge');
  assert.ok(boxNear((await lastSent('covers')).covers[0], { ...drawn, x: 0.7, y: 0.3 }));

  // resized by its grip, not past the bottom edge and not below the least size
  // (the grip's visible part: it overhangs the box, and the preview clips it at an edge)
  const grip = await box.locator('.handle').boundingBox();
  const g = [grip.x + grip.width / 4, grip.y + grip.height / 4];
  await drag(g, [g[0], g[1] + 2000]);
  await savedWhere((v) => boxNear(v.covers[0], { ...drawn, x: 0.7, y: 0.3, h: 0.7 }), 'the box grown to the bottom');
  const grip2 = await box.locator('.handle').boundingBox();
  const g2 = [grip2.x + grip2.width / 4, grip2.y + grip2.height / 4];
  await drag(g2, [g2[0] - 2000, g2[1]]);
  await savedWhere((v) => boxNear(v.covers[0], { ...drawn, x: 0.7, y: 0.3, w: 0.02, h: 0.7 }), 'the narrowest box');

  await box.locator('.hide-mode').click();
  await expectVisibleText(box.locator('.hide-mode'), 'Black');
  await savedWhere((v) => v.covers[0].mode === 'black', 'a black box');
  assert.equal((await lastSent('covers')).covers[0].mode, 'black');

  // a second box in black, then both removed
  await page.getByRole('button', { name: '＋ Black box' }).click();
  at = await stage();
  await drag(at(0.3, 0.1), at(0.05, 0.15));
  await savedWhere((v) => v.covers.length === 2 && boxNear(v.covers[1], { x: 0.05, y: 0.1, w: 0.25, h: 0.05, mode: 'black' }), 'the second box');
  await shot('two-boxes');
  await page.locator('#vCovers .hide-box').first().locator('.hide-x').click();
  await savedWhere((v) => v.covers.length === 1 && v.covers[0].w > 0.2, 'the first box removed');
  await page.locator('#vCovers .hide-x').click();
  await savedWhere((v) => v.covers.length === 0, 'no boxes');
  assert.deepEqual((await lastSent('covers')).covers, []);
  assert.equal(await page.locator('#vCovers .hide-box').count(), 0);
  assert.deepEqual(faults, []);
});

test('the picture controls save and send the adjust record; a double-click and Reset put defaults back', { timeout: 60_000 }, async () => {
  await openPicture();
  await page.click('#vFit [data-fit="fit"]');
  assert.equal(await page.getAttribute('#vFit [data-fit="fit"]', 'aria-pressed'), 'true');
  await page.locator('#vZoom').fill('2');
  await expectVisibleText(page.locator('#vZoomV'), '200%');
  await page.locator('#vCl').fill('0.1');
  await savedWhere((v) => v.adjust.fit === 'fit' && near(v.adjust.zoom, 2) && near(v.adjust.crop_l, 0.1), 'fit, zoom and crop');
  assert.deepEqual(await lastSent('adj'), { type: 'adj', adj: { fit: 'fit', zoom: 2, x: 0, y: 0, crop_l: 0.1, crop_r: 0, crop_t: 0, crop_b: 0 } });

  await page.locator('#vZoom').dblclick();
  await expectVisibleText(page.locator('#vZoomV'), '100%');
  await savedWhere((v) => v.adjust.zoom === 1 && near(v.adjust.crop_l, 0.1), 'zoom back to 1');
  await page.click('#vAdjReset');
  await savedWhere((v) => v.adjust.fit === 'fill' && v.adjust.crop_l === 0, 'all back');
  assert.deepEqual((await lastSent('adj')).adj, { fit: 'fill', zoom: 1, x: 0, y: 0, crop_l: 0, crop_r: 0, crop_t: 0, crop_b: 0 });
  assert.equal(await page.getAttribute('#vFit [data-fit="fill"]', 'aria-pressed'), 'true');
  assert.equal(await page.inputValue('#vCl'), '0');
});

test('the overlay switches, the logo text and a picked logo are saved and sent', { timeout: 60_000 }, async () => {
  const clock = page.locator('label.switch-row', { has: page.locator('#vOvClock') });
  await clock.scrollIntoViewIfNeeded();
  assert.equal(await page.isChecked('#vOvClock'), true);
  await clock.click();
  assert.equal(await page.isChecked('#vOvClock'), false);
  await savedWhere((v) => v.show_clock === false && v.show_logo === true, 'the clock off');
  const ov = (await sent('ov')).filter((m) => 'showClock' in m.ov).at(-1).ov;
  assert.deepEqual(ov, { showLogo: true, showNow: true, showClock: false, showVade: true, logoText: 'My Station' });

  await page.locator('#vLogoText').fill('Night <b>Shift</b>');
  await savedWhere((v) => v.logo_text === 'Night <b>Shift</b>', 'the logo text');
  assert.equal((await sent('ov')).filter((m) => 'logoText' in m.ov).at(-1).ov.logoText, 'Night <b>Shift</b>');
  await page.locator('#vLogoText').fill('');
  await savedWhere((v) => v.logo_text === '', 'no logo text');
  assert.equal((await sent('ov')).filter((m) => 'logoText' in m.ov).at(-1).ov.logoText, 'My Station', 'the station name stands in');

  // a cancelled pick changes nothing
  appendFileSync(answers, 'null\n');
  await page.getByRole('button', { name: 'Pick a picture…' }).click();
  await until(() => existsSync(answers + '.log') && readFileSync(answers + '.log', 'utf8').split('\n').filter(Boolean).length, (n) => n === 1, 'the first dialog');
  assert.equal(await page.isVisible('#vLogoClear'), false);

  appendFileSync(answers, JSON.stringify([logo]) + '\n');
  await page.getByRole('button', { name: 'Pick a picture…' }).click();
  await expectVisibleText(page.locator('#vLogoClear'), 'Remove');
  await savedWhere((v) => v.logo_image.startsWith('data:image/png;base64,'), 'the logo picture');
  await until(() => sent('ov'), (list) => list.some((m) => m.ov.logo && m.ov.logo.bitmap), 'the logo bitmap');
  assert.deepEqual((await sent('ov')).filter((m) => 'logo' in m.ov).at(-1).ov.logo, { bitmap: [96, 48] });
  await shot('logo');

  await page.click('#vLogoClear');
  assert.equal(await page.isVisible('#vLogoClear'), false);
  await savedWhere((v) => v.logo_image === '', 'the logo removed');
  await until(() => sent('ov'), (list) => list.filter((m) => 'logo' in m.ov).at(-1).ov.logo === null, 'no logo sent');
  assert.deepEqual(faults, []);
});
