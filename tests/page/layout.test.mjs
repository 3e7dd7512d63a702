// The home stack's folding and ordering and the pop-up menu, on the real
// page against the real program: folds and drags survive a reload, reset
// brings back the document, menus stay inside the window and close when
// they should.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startStudio } from './harness.mjs';

const WIDE = { width: 1280, height: 860 };
const SMALL = { width: 360, height: 480 };
const KEY = 'vorell.layout.v1';
const DOC_ORDER = ['library', 'jingles', 'sound', 'info'];
const CARDS = {
  library: '.card.library', jingles: '.card.jingles', eq: '.card.master-eq',
  processor: '.card.processor', info: '.card.zmi',
};
const ARTIFACTS = process.env.VORELL_PAGE_ARTIFACTS;

let studio;
let page;
// Uncaught errors thrown by the two scripts under test.
const ownErrors = [];

function watch(p) {
  p.on('pageerror', (e) => {
    if (/(ctxmenu|layout)\.js/.test(`${e.stack || ''}`)) ownErrors.push(String(e));
  });
}

async function ready(p = page) {
  await p.waitForFunction(() => document.readyState === 'complete'
    && typeof showMenu === 'function' && typeof resetLayout === 'function'
    && document.querySelector('#homeStack .sec-tog'));
}

// A reload by the address the program prints (its key is in the fragment,
// so the page is left first: a change of fragment alone reloads nothing).
async function reopen(p = page) {
  await p.goto('about:blank');
  await p.goto(studio.address);
  await ready(p);
}

// Drags a grip onto the top or bottom edge of a block.
async function drag(p, grip, block, where) {
  const box = await p.locator(`[data-sec="${block}"]`).boundingBox();
  const y = where === 'after' ? box.height - 4 : 4;
  await p.dragAndDrop(grip, `[data-sec="${block}"]`, { targetPosition: { x: 40, y } });
}

async function shot(name) {
  if (!ARTIFACTS) return;
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, `layout-${name}.png`) });
}

// The blocks' order and the folded cards, as the page shows them.
function stackState(p = page) {
  return p.evaluate((cards) => ({
    order: [...document.getElementById('homeStack').children]
      .filter((c) => c.hasAttribute('data-sec')).map((c) => c.getAttribute('data-sec')),
    folded: Object.keys(cards).filter((n) => document.querySelector(cards[n]).classList.contains('collapsed')),
  }), CARDS);
}

const stored = () => page.evaluate((k) => localStorage.getItem(k), KEY);

before(async () => {
  studio = await startStudio({ viewport: WIDE });
  page = studio.page;
  watch(page);
  await ready();
});

after(async () => {
  await studio?.close();
});

test('every card folds on its own and only the movable ones have a grip', { timeout: 60_000 }, async () => {
  const controls = await page.evaluate((cards) => Object.fromEntries(Object.entries(cards).map(([n, sel]) => {
    const card = document.querySelector(sel);
    return [n, {
      grips: [...card.querySelectorAll('.sec-grip')].map((g) => [g.textContent, g.title, g.draggable]),
      toggles: [...card.querySelectorAll('.sec-tog')].map((t) => [t.textContent, t.title, t.getAttribute('aria-expanded')]),
      ctlHolders: [...card.querySelectorAll('.has-ctl')].map((h) => (h.classList.contains('card-head') ? 'head' : h.className)),
    }];
  })), CARDS);
  const grip = ['⠿', 'Drag to move this section up or down', true];
  const open = ['−', 'Close this section', 'true'];
  // The library has no head: controls on its LIBRARY title and on its folded bar.
  assert.deepEqual(controls.library, { grips: [grip, grip], toggles: [open, open], ctlHolders: ['side-title has-ctl'] });
  for (const name of ['jingles', 'eq', 'info']) {
    assert.deepEqual(controls[name], { grips: [grip], toggles: [open], ctlHolders: ['head'] }, name);
  }
  assert.deepEqual(controls.processor, { grips: [], toggles: [open], ctlHolders: ['head'] });
  assert.equal(await page.locator('.card.library > .sec-bar').isVisible(), false);
  assert.equal(await page.locator('.card.library > .sec-bar b').textContent(), 'Library & Playlist');
});

test('folds and drags survive a reload, and reset brings back the document', { timeout: 90_000 }, async () => {
  await page.evaluate((k) => localStorage.removeItem(k), KEY);
  await reopen();
  assert.deepEqual(await stackState(), { order: DOC_ORDER, folded: [] });

  await page.click('.card.jingles .card-head .sec-tog');
  await page.click('.card.processor .card-head .sec-tog');
  await page.click('.card.library .side-title .sec-tog');
  // Folded, the library shows only its bar, whose toggle now offers to open.
  assert.equal(await page.locator('.card.library > .sec-bar').isVisible(), true);
  assert.equal(await page.locator('.card.library .lib-grid').isVisible(), false);
  assert.deepEqual(
    await page.locator('.card.library .sec-bar .sec-tog').evaluate((t) => [t.textContent, t.title, t.getAttribute('aria-expanded')]),
    ['+', 'Open this section', 'false'],
  );
  assert.equal(await page.locator('.card.processor').evaluate((c) => c.querySelector('.card-head').offsetHeight > 0), true);

  // Song info above the library, then the sound row (grabbed by the EQ's
  // grip) above song info: the processor travels with the EQ.
  await drag(page, '.card.zmi .sec-grip', 'library', 'before');
  assert.deepEqual((await stackState()).order, ['info', 'library', 'jingles', 'sound']);
  await drag(page, '.card.master-eq .sec-grip', 'info', 'before');
  const moved = { order: ['sound', 'info', 'library', 'jingles'], folded: ['library', 'jingles', 'processor'] };
  assert.deepEqual(await stackState(), moved);
  assert.equal(await page.evaluate(() => document.querySelector('[data-sec="sound"] .card.processor') !== null), true);
  assert.equal(await page.locator('#homeStack .sec-moving, #homeStack .sec-drop-before, #homeStack .sec-drop-after').count(), 0);
  // Other drags (songs, files) pass through the blocks untouched.
  const foreign = await page.evaluate(() => {
    const target = document.querySelector('[data-sec="jingles"]');
    const fire = (type) => {
      const data = new DataTransfer();
      data.setData('text/plain', 'info');
      const e = new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true, clientY: 1 });
      target.dispatchEvent(e);
      return e.defaultPrevented;
    };
    return [fire('dragover'), fire('drop'), document.querySelectorAll('.sec-drop-before, .sec-drop-after').length];
  });
  assert.deepEqual(foreign, [false, false, 0]);
  assert.deepEqual(await stackState(), moved);
  // Dropping a block below the one after it.
  await drag(page, '.card.library > .sec-bar .sec-grip', 'jingles', 'after');
  moved.order = ['sound', 'info', 'jingles', 'library'];
  assert.deepEqual(await stackState(), moved);
  await shot('folded-moved');

  await reopen();
  assert.deepEqual(await stackState(), moved);

  // A click on the folded library bar's name opens it again, for good.
  await page.click('.card.library > .sec-bar b');
  assert.deepEqual((await stackState()).folded, ['jingles', 'processor']);
  assert.deepEqual(JSON.parse(await stored()).closed, ['jingles', 'processor']);

  // Reset from the main menu.
  await page.click('#tabMenu');
  await page.click('.ctx-menu button:has-text("Reset the layout")');
  assert.equal(await page.locator('.ctx-menu').count(), 0);
  assert.deepEqual(await stackState(), { order: DOC_ORDER, folded: [] });
  assert.deepEqual(JSON.parse(await stored()), { order: [], closed: [] });
  await reopen();
  assert.deepEqual(await stackState(), { order: DOC_ORDER, folded: [] });
});

test('a stored layout is read with care, a corrupt one ignored', { timeout: 90_000 }, async () => {
  const rows = [
    ['{"order":["info","library"],"closed":[]}', ['info', 'library', 'jingles', 'sound'], []],
    ['{"order":["bogus","sound","sound"],"closed":["processor","bogus"]}', ['sound', 'library', 'jingles', 'info'], ['processor']],
    ['{"order":"info","closed":{"eq":true}}', DOC_ORDER, []],
    ['{"order":["info"', DOC_ORDER, []],
    ['{"order":["info"],"closed":"library"}', ['info', 'library', 'jingles', 'sound'], []],
  ];
  for (const [text, order, folded] of rows) {
    await page.evaluate(([k, v]) => localStorage.setItem(k, v), [KEY, text]);
    await reopen();
    assert.deepEqual(await stackState(), { order, folded }, text);
  }
  // Whatever was read, the next change writes a sound layout.
  await page.click('.card.master-eq .card-head .sec-tog');
  assert.deepEqual(JSON.parse(await stored()), { order: ['info'], closed: ['eq'] });
  await page.evaluate((k) => localStorage.removeItem(k), KEY);
  assert.deepEqual(ownErrors, []);
});

test('without local storage the layout still works for the page', { timeout: 60_000 }, async () => {
  const p = await studio.context.newPage();
  watch(p);
  // Tall enough that the grip and the filled library card show together.
  await p.setViewportSize({ width: WIDE.width, height: 1400 });
  await p.addInitScript(() => {
    const fail = () => { throw new DOMException('storage is off', 'SecurityError'); };
    Storage.prototype.getItem = fail;
    Storage.prototype.setItem = fail;
  });
  try {
    await reopen(p);
    await p.click('.card.jingles .card-head .sec-tog');
    await drag(p, '.card.zmi .sec-grip', 'library', 'before');
    assert.deepEqual(await stackState(p), { order: ['info', 'library', 'jingles', 'sound'], folded: ['jingles'] });
    await p.evaluate(() => resetLayout());
    assert.deepEqual(await stackState(p), { order: DOC_ORDER, folded: [] });
  } finally {
    await p.close();
  }
  assert.deepEqual(ownErrors, []);
});

// Resizes the window and waits for the page to see it: a late resize
// event would close the next menu.
async function resizeTo(view) {
  const now = page.viewportSize();
  if (now && now.width === view.width && now.height === view.height) return;
  const seen = page.evaluate(() => new Promise((resolve) => window.addEventListener('resize', resolve, { once: true })));
  await page.setViewportSize(view);
  await seen;
}

// Opens the test menu on every right-click, ahead of the page's own menus.
async function installRightClick() {
  await page.evaluate(() => {
    if (window.testMenuOn) return;
    window.testMenuOn = true;
    window.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      e.stopPropagation();
      showMenu(e.clientX, e.clientY, [
        { label: 'Play now', run() {} }, { label: 'Add to the playlist', run() {} }, '-',
        { label: 'Fix info…', run() {} }, { label: 'Show in folder', off: true }, '-',
        { label: 'Remove from the library', danger: true, run() {} },
      ]);
    }, true);
  });
}

function menuBox() {
  return page.evaluate(() => {
    const all = document.querySelectorAll('.ctx-menu');
    if (all.length !== 1) return { count: all.length };
    const r = all[0].getBoundingClientRect();
    return {
      count: 1, left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height,
      w: document.documentElement.clientWidth, h: document.documentElement.clientHeight,
    };
  });
}

test('a right-click menu stays 6 px inside the window near every edge and corner', { timeout: 60_000 }, async () => {
  for (const view of [WIDE, SMALL]) {
    await resizeTo(view);
    await page.evaluate(() => window.scrollTo(0, 0));
    await installRightClick();
    const { width: W, height: H } = view;
    const points = [
      [0, 0], [W - 1, 0], [0, H - 1], [W - 1, H - 1],
      [W / 2, 0], [W / 2, H - 1], [0, H / 2], [W - 1, H / 2], [W / 2, H / 2], [30, 40],
    ];
    for (const [x, y] of points) {
      await page.mouse.click(x, y, { button: 'right' });
      const m = await menuBox();
      const at = `${W}×${H} at (${x}, ${y})`;
      assert.equal(m.count, 1, at);
      assert.ok(m.left >= 6 && m.top >= 6 && m.right <= m.w - 6 + 0.5 && m.bottom <= m.h - 6 + 0.5, `${at}: ${JSON.stringify(m)}`);
      assert.ok(Math.abs(m.left - Math.max(6, Math.min(x, m.w - m.width - 6))) < 1, `${at}: left ${m.left}`);
      assert.ok(Math.abs(m.top - Math.max(6, Math.min(y, m.h - m.height - 6))) < 1, `${at}: top ${m.top}`);
      if (x === W - 1 && y === H - 1) await shot(`menu-corner-${W}x${H}`);
    }
    await page.evaluate(() => showMenu(-40, -30, [{ label: 'Only' }]));
    const m = await menuBox();
    assert.deepEqual([m.count, m.left, m.top], [1, 6, 6]);
    await page.keyboard.press('Escape');
  }
  await resizeTo(WIDE);
  assert.deepEqual(ownErrors, []);
});

test('a menu closes on Escape, a press outside, focus loss, resizing and a later scroll', { timeout: 60_000 }, async () => {
  await page.evaluate(() => window.scrollTo(0, 0));
  const open = () => page.evaluate(() => {
    showMenu(500, 300, [{ label: 'One' }, { label: 'Two' }]);
    window.testOpenedAt = performance.now();
  });
  const closers = [
    ['Escape', () => page.keyboard.press('Escape')],
    ['a press outside', async () => { await page.mouse.move(4, 500); await page.mouse.down(); await page.mouse.up(); }],
    ['focus loss', () => page.evaluate(() => window.dispatchEvent(new Event('blur')))],
    ['resizing', () => resizeTo({ width: WIDE.width - 40, height: WIDE.height })],
    ['a scroll after a moment', async () => {
      await page.waitForFunction(() => performance.now() - window.testOpenedAt > 300);
      await page.mouse.move(640, 600);
      await page.mouse.wheel(0, 300);
    }],
  ];
  for (const [name, close] of closers) {
    await open();
    assert.equal((await menuBox()).count, 1, name);
    await close();
    await page.waitForFunction(() => !document.querySelector('.ctx-menu'), null, { timeout: 5000 })
      .catch(() => assert.fail(`the menu stays open after ${name}`));
    await resizeTo(WIDE);
    await page.evaluate(() => window.scrollTo(0, 0));
  }

  // A scroll right after opening (focusing the first entry may cause one)
  // keeps the menu open.
  const stillOpen = await page.evaluate(() => new Promise((resolve) => {
    showMenu(500, 300, [{ label: 'One' }]);
    window.addEventListener('scroll', () => resolve(document.querySelectorAll('.ctx-menu').length), { once: true });
    window.scrollBy(0, 120);
  }));
  assert.equal(stillOpen, 1);
  await page.keyboard.press('Escape');
  await page.evaluate(() => window.scrollTo(0, 0));
  assert.deepEqual(ownErrors, []);
});

test('a menu opened over a modal dialog can be used, and Escape closes only the menu', { timeout: 60_000 }, async () => {
  await page.click('#brandBtn');
  await page.waitForFunction(() => document.getElementById('aboutDlg').open);
  await page.evaluate(() => {
    window.testPicked = 0;
    const r = document.getElementById('aboutClose').getBoundingClientRect();
    showMenu(r.left, r.bottom + 6, [{ label: 'Pick', run: () => { window.testPicked += 1; } }, { label: 'Other' }]);
  });
  await page.keyboard.press('Escape');
  assert.deepEqual(
    await page.evaluate(() => [document.querySelectorAll('.ctx-menu').length, document.getElementById('aboutDlg').open]),
    [0, true],
  );
  await page.evaluate(() => showMenu(200, 150, [{ label: 'Pick', run: () => { window.testPicked += 1; } }]));
  // A real click reaches the entry only if the menu is above the dialog.
  await page.click('.ctx-menu button:has-text("Pick")');
  assert.equal(await page.evaluate(() => window.testPicked), 1);
  await page.click('#aboutClose');
  await page.waitForFunction(() => !document.getElementById('aboutDlg').open);
  assert.deepEqual(ownErrors, []);
});

test('menu entries: separators, skipped blanks, disabled entries and a click that closes first', { timeout: 60_000 }, async () => {
  await page.evaluate(() => {
    window.testRuns = [];
    window.testDocClicks = 0;
    if (!window.testDocClickOn) {
      window.testDocClickOn = true;
      document.addEventListener('click', () => { window.testDocClicks += 1; });
    }
    const run = (name) => () => window.testRuns.push([name, document.querySelectorAll('.ctx-menu').length]);
    showMenu(300, 200, [
      { label: 'One', run: run('One') }, null, '-',
      { label: 'Off', off: true, run: run('Off') },
      { label: 'Two', danger: true, run: run('Two') }, '',
      { label: '<img src=x>Three', run: run('Three') },
    ]);
  });
  const shape = await page.evaluate(() => {
    const box = document.querySelector('.ctx-menu');
    return {
      role: box.getAttribute('role'),
      parts: [...box.children].map((c) => (c.classList.contains('ctx-sep') ? '-'
        : [c.getAttribute('role'), c.textContent, c.disabled, c.classList.contains('danger')])),
      focused: document.activeElement.textContent,
    };
  });
  assert.deepEqual(shape, {
    role: 'menu',
    parts: [
      ['menuitem', 'One', false, false], '-', ['menuitem', 'Off', true, false],
      ['menuitem', 'Two', false, true], ['menuitem', '<img src=x>Three', false, false],
    ],
    focused: 'One',
  });

  const focusAfter = async (key) => {
    await page.keyboard.press(key);
    return page.evaluate(() => document.activeElement.textContent);
  };
  const walk = [];
  for (const key of ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowUp', 'ArrowUp']) walk.push(await focusAfter(key));
  assert.deepEqual(walk, ['Two', '<img src=x>Three', 'One', '<img src=x>Three', 'Two']);

  await page.click('.ctx-menu button:has-text("Off")', { force: true });
  assert.equal((await menuBox()).count, 1);
  await page.click('.ctx-menu button:has-text("Two")');
  assert.deepEqual(await page.evaluate(() => [window.testRuns, window.testDocClicks]), [[['Two', 0]], 0]);
  assert.equal((await menuBox()).count, 0);
  assert.deepEqual(ownErrors, []);
});
