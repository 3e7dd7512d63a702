// The dead-air warning as a DJ meets it: on air to a real icecast2 with no
// deck playing, at 1280×800 and 1920×1080, in every view. The warning
// shows whole in the window, no control lies under it, and the controls a
// DJ reaches for at that moment take their clicks. Pictures of each view
// with the warning are saved as artefacts for a person to look at.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  ICECAST, ICECAST_SOURCE_PASSWORD, dialogsAsked, expectVisibleText, startIcecast, startStudio, until, watchFaults,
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

const viewId = (v) => 'view' + v[0].toUpperCase() + v.slice(1);

before(async () => {
  if (!existsSync(ICECAST)) return;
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
  await page.waitForFunction(() => settings !== null && pollTimer !== null && typeof applyQueue === 'function');
  // The commands the page sends, counted on their way.
  await page.evaluate(() => {
    window.__sent = [];
    const real = window.invoke;
    window.invoke = (name, args) => {
      window.__sent.push({ name, args });
      return real(name, args);
    };
  });
});

after(async () => {
  await studio?.close();
  icecast?.stop();
  for (const f of [answers, answers + '.log']) if (f) rmSync(f, { force: true });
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

    // With the playlist empty the program turns AutoDJ off again at once:
    // the page asking for it is the click's work.
    const asks = () => page.evaluate(() => window.__sent
      .filter((c) => c.name === 'autodj_set' && c.args.key === 'enabled').length);
    const before = await asks();
    await clickOn('#btnAutoDj');
    await until(asks, (n) => n === before + 1, 'AutoDJ asked for');
  },
  async callers() {
    await clickOn('#callMax');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'callMax');
  },
  async video() {
    for (const id of ['vZoom', 'vX', 'vY', 'vCt', 'vCb', 'vCl', 'vCr']) {
      const was = await clickOn(`#${id}`, { x: 0.8, y: 0.5 });
      assert.notEqual(await page.inputValue(`#${id}`), was, `the ${id} slider did not move`);
    }
    await clickOn('#vAdjReset');
  },
};

describe('on air in silence', { skip: existsSync(ICECAST) ? false : 'icecast2 is not installed' }, () => {
  test('the dead-air warning covers no control in any view at either size', { timeout: 240_000 }, async () => {
    await page.click('#esGo');
    await until(() => page.textContent('#esState'), (t) => /ON AIR/.test(t), 'on air', 30_000);
    await until(() => page.textContent('#deadAir'), (t) => WARNING.test(t), 'the dead-air warning', 40_000);

    for (const size of SIZES) {
      await page.setViewportSize(size);
      for (const view of VIEWS) {
        await showView(view);
        if (view === 'video' && !(await page.evaluate(() => document.getElementById('vAdj').open))) {
          await clickOn('#vAdj > summary');
          await page.evaluate(() => window.scrollTo(0, 0));
        }
        if (view === 'encoder') {
          // The view's own line stands in for it.
          await until(() => page.isVisible('#deadAir'), (x) => !x, 'the warning hidden on the Encoder view');
          await expectVisibleText(page.locator('#ngsAlarm'), WARNING);
          await page.evaluate(() => window.scrollTo(0, 0));
          await picture(`deadair-${view}-${size.width}`);
        } else {
          await expectVisibleText(page.locator('#deadAir'), WARNING);
          await page.evaluate(() => window.scrollTo(0, 0));
          await picture(`deadair-${view}-${size.width}`);
          const seen = await page.evaluate(controlsUnderWarning, CONTROLS);
          assert.deepEqual(seen.covered, [], `${view} at ${size.width}×${size.height}: ${JSON.stringify(seen.box)}`);
        }
        await REACH[view]?.();
      }
    }
    // Silence all along: the warning still up.
    assert.match(await page.textContent('#ngsAlarm'), WARNING);
  });

  test('no page errors on the way', () => {
    assert.deepEqual(faults, []);
  });
});
