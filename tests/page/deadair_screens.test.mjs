// The dead-air warning as a DJ meets it: on air to a real icecast2, deck A
// faded down into silence and up again, at 1280×800 and 1920×1080, in
// every view. The warning shows whole in the window, no control lies under
// it or moves when it comes or goes, and the controls a DJ reaches for at
// that moment take their clicks. Pictures of each view before, with and
// after the warning are saved as artefacts for a person to look at.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  ICECAST, ICECAST_SOURCE_PASSWORD, dialogsAsked, expectVisibleText, makeSongLater, startIcecast, startStudio, until,
  watchFaults,
} from './harness.mjs';

const ARTIFACTS = process.env.VORELL_PAGE_ARTIFACTS;
const SIZES = [{ width: 1280, height: 800 }, { width: 1920, height: 1080 }];
const VIEWS = ['decks', 'callers', 'scheduler', 'video', 'encoder'];
const WARNING = /^⚠ Dead air — your stream has been silent for \d+ s\. Play a deck or check your mixer\.$/;

let icecast;
let studio;
let page;
let answers;
let faults;
let songDir;
let song;

const viewId = (v) => 'view' + v[0].toUpperCase() + v.slice(1);

before(async () => {
  if (!existsSync(ICECAST)) return;
  // Sound that outlasts the test's time limit, so it never ends on its own.
  songDir = mkdtempSync(join(tmpdir(), 'vade-deadair-'));
  const made = makeSongLater(songDir, 'tone.mp3', { seconds: 250, title: 'Tone', artist: 'Test' });
  made.catch(() => {});
  icecast = await startIcecast();
  const settings = {
    server: {
      server_type: 'icecast', host: '127.0.0.1', port: icecast.port, password: ICECAST_SOURCE_PASSWORD,
      username: 'source', mount: '/quiet', station_name: 'Quiet FM',
    },
    audio: { input_enabled: false, bitrate: 128 },
    archive: { enabled: false },
  };
  answers = join(tmpdir(), `vade-deadair-dialogs-${process.pid}`);
  writeFileSync(answers, '');
  studio = await startStudio({
    viewport: SIZES[0],
    env: { VORELL_TEST_DIALOGS: answers },
    files: { 'settings.json': JSON.stringify(settings) },
    // The video studio's PC check passed on an earlier visit.
    prepare: (p, program) => p.addInitScript((origin) => {
      if (location.origin === origin) localStorage.setItem('vorell.videoReady', 'sw');
    }, new URL(program.address).origin),
  });
  page = studio.page;
  faults = watchFaults(page);
  song = await made;
  await page.waitForFunction(() => settings !== null && pollTimer !== null && typeof applyQueue === 'function');
});

after(async () => {
  await studio?.close();
  icecast?.stop();
  for (const f of [answers, answers + '.log']) if (f) rmSync(f, { force: true });
  if (songDir) rmSync(songDir, { recursive: true, force: true });
});

const CONTROLS = 'button, input, select, textarea, [role=button], a[href], summary';

// The warning's box and the shown controls (`selector`) whose boxes
// overlap it.
function controlsUnderWarning(selector) {
  const warning = document.getElementById('deadAir');
  const w = warning.getBoundingClientRect();
  const covered = [];
  for (const c of document.querySelectorAll(selector)) {
    if (warning.contains(c) || !c.checkVisibility({ checkVisibilityCSS: true })) continue;
    const r = c.getBoundingClientRect();
    const across = Math.min(r.right, w.right) - Math.max(r.left, w.left);
    const down = Math.min(r.bottom, w.bottom) - Math.max(r.top, w.top);
    if (r.width > 0 && r.height > 0 && across > 0.5 && down > 0.5) {
      covered.push(`${c.tagName.toLowerCase()}#${c.id} "${(c.textContent || c.placeholder || '').trim().slice(0, 30)}"`);
    }
  }
  return { box: { top: w.top, bottom: w.bottom, left: w.left, right: w.right }, covered };
}

// A control scrolled to the window's bottom edge, where a notice pinned
// there would lie over it: whether the warning is still in sight, whether
// any of the control's box lies under it, what shows at the point `at`
// (fractions of its box) if not the control itself, that point within
// the box, and the control's value.
function reachAtBottom([selector, at]) {
  const el = document.querySelector(selector);
  el.scrollIntoView({ block: 'end' });
  const r = el.getBoundingClientRect();
  const w = document.getElementById('deadAir').getBoundingClientRect();
  const across = Math.min(r.right, w.right) - Math.max(r.left, w.left);
  const down = Math.min(r.bottom, w.bottom) - Math.max(r.top, w.top);
  const position = { x: r.width * at.x, y: r.height * at.y };
  const hit = document.elementFromPoint(r.left + position.x, r.top + position.y);
  return {
    warningInSight: w.height > 0 && w.top >= 0 && w.bottom <= innerHeight,
    underWarning: across > 0.5 && down > 0.5,
    over: el === hit || el.contains(hit) ? '' : `${hit?.tagName.toLowerCase()}#${hit?.id}.${hit?.className}`,
    position,
    value: el.value,
  };
}

// Clicks `selector` as a person does once it is scrolled to the window's
// bottom edge, after checking that nothing lies over it; answers its value
// before the click.
async function clickOn(selector, at = { x: 0.5, y: 0.5 }) {
  const seen = await page.evaluate(reachAtBottom, [selector, at]);
  assert.equal(seen.warningInSight, true, `the warning went out of sight on the way to ${selector}`);
  assert.equal(seen.underWarning, false, `${selector} lies partly under the warning`);
  assert.equal(seen.over, '', `${selector} lies under ${seen.over}`);
  await page.click(selector, { position: seen.position });
  return seen.value;
}

async function picture(name) {
  if (!ARTIFACTS) return;
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
}

async function showView(view) {
  await page.click(`.tab[data-view="${view}"]`);
  await page.waitForFunction((id) => !document.getElementById(id).hidden, viewId(view));
  await page.evaluate(() => window.scrollTo(0, 0));
}

// A view at a size, at the page's top, with the video view's adjustments
// open as the DJ leaves them for its sliders.
async function showScreen(size, view) {
  await page.setViewportSize(size);
  await showView(view);
  if (view === 'video' && !(await page.evaluate(() => document.getElementById('vAdj').open))) {
    await page.click('#vAdj > summary');
    await page.evaluate(() => window.scrollTo(0, 0));
  }
}

// Where each shown control lies at the page's top, by its place among
// the controls, and those whose middle in the window shows something
// else, with what lies over them.
function controlsInPlace(selector) {
  window.scrollTo(0, 0);
  const boxes = {};
  const labels = {};
  const covered = [];
  for (const [k, c] of [...document.querySelectorAll(selector)].entries()) {
    if (!c.checkVisibility({ checkVisibilityCSS: true })) continue;
    const r = c.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    const name = `${c.tagName.toLowerCase()}#${c.id}:${k}`;
    boxes[name] = [r.left, r.top, r.width, r.height].map(Math.round).join(' ');
    labels[name] = (c.getAttribute('aria-label') || c.textContent || c.placeholder || '').trim().slice(0, 20);
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) continue;
    const hit = document.elementFromPoint(x, y);
    if (!c.contains(hit)) covered.push(`${name} under ${hit?.tagName.toLowerCase()}#${hit?.id}.${hit?.className}`);
  }
  return { boxes, labels, covered };
}

// The controls whose box (left, top, width, height) is not where it was.
function moved(was, now) {
  const names = new Set([...Object.keys(was.boxes), ...Object.keys(now.boxes)]);
  return [...names].filter((n) => was.boxes[n] !== now.boxes[n])
    .map((n) => `${n} "${now.labels[n] ?? was.labels[n]}": ${was.boxes[n] ?? 'none'} → ${now.boxes[n] ?? 'none'}`);
}

// Every view at both sizes: a picture of each and where its controls lie,
// none of them covered.
async function everyScreen(phase) {
  const seen = {};
  for (const size of SIZES) {
    for (const view of VIEWS) {
      await showScreen(size, view);
      await picture(`deadair-${view}-${size.width}-${phase}`);
      const place = await page.evaluate(controlsInPlace, CONTROLS);
      assert.deepEqual(place.covered, [], `${view} at ${size.width}×${size.height} ${phase} the warning`);
      seen[`${view} at ${size.width}×${size.height}`] = place;
    }
  }
  return seen;
}

// The controls the DJ reaches for in each view, each clicked and seen to
// have done its work.
const REACH = {
  async decks() {
    await clickOn('#libSearch');
    await page.keyboard.type('owls');
    assert.equal(await page.inputValue('#libSearch'), 'owls');
    await page.fill('#libSearch', '');

    const asked = dialogsAsked(answers).length;
    await clickOn('#btnQFolder');
    await until(() => dialogsAsked(answers).length, (n) => n === asked + 1, 'the folder dialog');

    // Deck A plays, so AutoDJ stays on with the playlist empty; off
    // again, the decks are as the DJ found them.
    await clickOn('#btnAutoDj');
    await until(() => page.textContent('#btnAutoDj'), (t) => /AutoDJ ON/.test(t), 'AutoDJ on');
    await clickOn('#btnAutoDj');
    await until(() => page.textContent('#btnAutoDj'), (t) => !/AutoDJ ON/.test(t), 'AutoDJ off');
  },
  async callers() {
    await clickOn('#callMax');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'callMax');
  },
  async video() {
    // The adjustments fold shut and open again, the way the DJ left them.
    for (const open of [false, true]) {
      await clickOn('#vAdj > summary');
      await until(() => page.evaluate(() => document.getElementById('vAdj').open), (x) => x === open, 'the fold');
    }
    for (const id of ['vZoom', 'vX', 'vY', 'vCt', 'vCb', 'vCl', 'vCr']) {
      const was = await clickOn(`#${id}`, { x: 0.8, y: 0.5 });
      assert.notEqual(await page.inputValue(`#${id}`), was, `the ${id} slider did not move`);
    }
    await clickOn('#vAdjReset');
  },
};

describe('on air in silence', { skip: existsSync(ICECAST) ? false : 'icecast2 is not installed' }, () => {
  const name = 'the dead-air warning covers no control and moves none, in any view at either size';
  test(name, { timeout: 240_000 }, async () => {
    // The Encoder view's radio sound card draws its chips within a second
    // of the view's first showing: the places compared start from them.
    await showView('encoder');
    await until(() => page.locator('#rsEq > .chip').count(), (n) => n > 0, 'the EQ chips drawn');
    await showView('decks');
    // On air with deck A playing: the silence watch starts with sound. No
    // title goes out, whose note on the Encoder view would grow its card
    // while the places are compared.
    await page.evaluate((p) => loadToDeck(0, { path: p }), song);
    await page.click('#deck0 .play');
    await page.click('#autoTitle');
    assert.equal(await page.isChecked('#autoTitle'), false);
    await page.click('#esGo');
    await until(() => page.textContent('#esState'), (t) => /ON AIR/.test(t), 'on air', 30_000);
    await until(() => page.textContent('#ngsState'), (t) => t === 'Watching', 'the silence watch on air');
    const before = await everyScreen('before');

    // Deck A's fader down: the deck plays on, so its buttons keep their
    // labels, and the station goes silent.
    await showScreen(SIZES[0], 'decks');
    await page.locator('#volA').press('Home');
    await until(() => page.textContent('#deadAir'), (t) => WARNING.test(t), 'the dead-air warning', 40_000);

    for (const size of SIZES) {
      for (const view of VIEWS) {
        await showScreen(size, view);
        const where = `${view} at ${size.width}×${size.height}`;
        if (view === 'encoder') {
          // The view's own line stands in for it.
          await until(() => page.isVisible('#deadAir'), (x) => !x, 'the warning hidden on the Encoder view');
          await expectVisibleText(page.locator('#ngsAlarm'), WARNING);
        } else {
          await expectVisibleText(page.locator('#deadAir'), WARNING);
          const seen = await page.evaluate(controlsUnderWarning, CONTROLS);
          assert.deepEqual(seen.covered, [], `${where}: ${JSON.stringify(seen.box)}`);
        }
        await page.evaluate(() => window.scrollTo(0, 0));
        await picture(`deadair-${view}-${size.width}`);
        const place = await page.evaluate(controlsInPlace, CONTROLS);
        assert.deepEqual(place.covered, [], `${where} with the warning`);
        assert.deepEqual(moved(before[where], place), [], `${where}: moved as the warning came`);
        await REACH[view]?.();
      }
    }
    // Silence all along: the warning still up.
    assert.match(await page.textContent('#ngsAlarm'), WARNING);

    await showScreen(SIZES[0], 'decks');
    await page.locator('#volA').press('End');
    await until(() => page.textContent('#ngsState'), (t) => t === 'Watching', 'sound again');
    const after = await everyScreen('after');
    for (const [where, place] of Object.entries(after)) {
      assert.deepEqual(moved(before[where], place), [], `${where}: moved as the warning went`);
    }
  });

  test('no page errors on the way', () => {
    assert.deepEqual(faults, []);
  });
});
