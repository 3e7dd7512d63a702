// The style sheet against the real document in headless Chromium: the
// theme, the hidden attribute, the breakpoints and reduced motion, with a
// screenshot of every view wide and narrow for a look by eye.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startStudio } from './harness.mjs';

const WIDE = { width: 1280, height: 860 };
const NARROW = { width: 400, height: 860 };
const VIEWS = ['decks', 'callers', 'scheduler', 'video', 'encoder'];
const ARTIFACTS = process.env.VORELL_PAGE_ARTIFACTS;

let studio;
let page;

before(async () => {
  studio = await startStudio({ viewport: WIDE });
  page = studio.page;
  await page.waitForFunction(() => document.readyState === 'complete'
    && [...document.styleSheets].some((s) => (s.href || '').endsWith('/style.css')));
});

after(async () => {
  await studio?.close();
});

const cap = (word) => word[0].toUpperCase() + word.slice(1);

// Shows a view the way the user does, through its tab; without a tab or a
// switcher the view elements are toggled directly.
async function showView(name) {
  const viaTab = await page.evaluate((n) => {
    const tab = document.getElementById('tab' + n[0].toUpperCase() + n.slice(1));
    return Boolean(tab && typeof window.showView === 'function');
  }, name);
  if (viaTab) {
    await page.click(`#tab${cap(name)}`);
  } else {
    await page.evaluate((views) => {
      const [want, all] = views;
      for (const v of all) {
        const e = document.getElementById('view' + v[0].toUpperCase() + v.slice(1));
        if (e) e.hidden = v !== want;
      }
    }, [name, VIEWS]);
  }
  await page.waitForFunction((id) => {
    const e = document.getElementById(id);
    return !e || (!e.hidden && getComputedStyle(e).display !== 'none');
  }, `view${cap(name)}`);
  // Opening the tab shows the PC check in place of the grid again.
  if (name === 'video') await revealVideoGrid();
}

// The video view's main grid stays hidden until the PC check has passed;
// show it so its layout is checked too.
async function revealVideoGrid() {
  await page.evaluate(() => {
    const grid = document.getElementById('vMain');
    if (grid) grid.hidden = false;
  });
}

// Horizontal overflow of the document, in CSS pixels (0 when it fits).
const overflow = () => page.evaluate(() => {
  const root = document.documentElement;
  return Math.max(root.scrollWidth, document.body.scrollWidth) - root.clientWidth;
});

// The widest element that sticks out past the right edge, to name it in a failure.
const culprit = () => page.evaluate(() => {
  const w = document.documentElement.clientWidth;
  let worst = null;
  for (const e of document.body.querySelectorAll('*')) {
    const r = e.getBoundingClientRect();
    if (r.width === 0 || r.right <= w + 0.5) continue;
    if (!worst || r.right > worst.right) {
      worst = { right: r.right, what: `${e.tagName.toLowerCase()}#${e.id}.${[...e.classList].join('.')}` };
    }
  }
  return worst;
});

test('the theme paints the page dark with light text and orange focus', async () => {
  const look = await page.evaluate(() => {
    const body = getComputedStyle(document.body);
    const root = getComputedStyle(document.documentElement);
    const input = document.createElement('input');
    document.body.append(input);
    input.focus();
    const focused = getComputedStyle(input);
    const out = {
      background: body.backgroundColor,
      color: body.color,
      fontSize: body.fontSize,
      margin: body.margin,
      scheme: root.colorScheme,
      accent: root.getPropertyValue('--orange').trim(),
      sizing: getComputedStyle(input).boxSizing,
      outline: `${focused.outlineStyle} ${focused.outlineWidth} ${focused.outlineColor}`,
      inputBg: focused.backgroundColor,
    };
    input.remove();
    return out;
  });
  assert.deepEqual(look, {
    background: 'rgb(11, 13, 18)',
    color: 'rgb(232, 234, 240)',
    fontSize: '14px',
    margin: '0px',
    scheme: 'dark',
    accent: '#FF8A3D',
    sizing: 'border-box',
    outline: 'solid 2px rgb(255, 138, 61)',
    inputBg: 'rgb(14, 17, 24)',
  });
});

test('overlays stack in order: bar with the dead-air strip, playlist menu, sheets, pop-up menus', async () => {
  const levels = await page.evaluate(() => {
    const probe = (cls) => {
      const e = document.createElement('div');
      e.className = cls;
      document.body.append(e);
      const z = getComputedStyle(e).zIndex;
      e.remove();
      return z;
    };
    return {
      topbar: getComputedStyle(document.querySelector('.topbar')).zIndex,
      deadAir: getComputedStyle(document.getElementById('deadAir')).zIndex,
      playlistMenu: probe('pop-menu'),
      sheet: getComputedStyle(document.getElementById('albumWrap')).zIndex,
      popUp: probe('ctx-menu'),
    };
  });
  assert.deepEqual(levels, { topbar: '5', deadAir: '5', playlistMenu: '10', sheet: '20', popUp: '1000' });
});

test('a folded card shows only its head, the folded library only its bar', async () => {
  await showView('decks');
  const shownChildren = (selector, cls) => page.evaluate(([sel, klass]) => {
    const card = document.querySelector(sel);
    const had = card.classList.contains(klass);
    card.classList.add(klass);
    const shown = [...card.children]
      .filter((c) => getComputedStyle(c).display !== 'none')
      .map((c) => c.className);
    if (!had) card.classList.remove(klass);
    return shown;
  }, [selector, cls]);
  assert.deepEqual(await shownChildren('.card.jingles', 'collapsed'), ['card-head has-ctl']);
  assert.deepEqual(await shownChildren('.card.library', 'collapsed'), ['sec-bar']);
  // Encoder cards fold the same way with their own class.
  await showView('encoder');
  assert.deepEqual(await shownChildren('.card.arc-card', 'folded'), ['card-head']);
  // An open library card keeps its bar out of sight.
  await showView('decks');
  const bar = await page.evaluate(() => getComputedStyle(document.querySelector('.library .sec-bar')).display);
  assert.equal(bar, 'none');
});

test('the hidden attribute wins over every display rule', async () => {
  // Everything the document hides, plus a box of each class that gives a
  // display mode of its own.
  const shown = await page.evaluate(() => {
    const classes = ['sheet-wrap', 'card', 'btn btn-vade', 'stats', 'out-status', 'update-bar',
      'listeners-chip', 'pill pill-vade', 'tab-badge', 'lib-grid', 'call-grid', 'v-grid',
      'sch-grid', 'decks', 'row2', 'alert', 'sec-bar', 'ctx-menu', 'arc-row', 'mini-switch'];
    const host = document.createElement('div');
    for (const c of classes) {
      const e = document.createElement('div');
      e.className = c;
      e.hidden = true;
      host.append(e);
    }
    // A sec-bar shows inside a folded card; hidden still wins there.
    const folded = document.createElement('div');
    folded.className = 'card collapsed';
    const bar = document.createElement('div');
    bar.className = 'sec-bar';
    bar.hidden = true;
    folded.append(bar);
    host.append(folded);
    document.body.append(host);
    const visible = [...document.querySelectorAll('[hidden]')]
      .filter((e) => getComputedStyle(e).display !== 'none')
      .map((e) => e.id || e.className);
    host.remove();
    return visible;
  });
  assert.deepEqual(shown, []);
});

test('every view at 1280 × 860 and narrow: screenshots and no sideways scrolling', { timeout: 120_000 }, async () => {
  assert.ok(ARTIFACTS, 'VORELL_PAGE_ARTIFACTS names the screenshot folder');
  mkdirSync(ARTIFACTS, { recursive: true });
  await revealVideoGrid();
  for (const size of [WIDE, NARROW]) {
    await page.setViewportSize(size);
    for (const view of VIEWS) {
      await showView(view);
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: join(ARTIFACTS, `style-${view}-${size.width}.png`), fullPage: true });
      assert.equal(await overflow(), 0, `${view} at ${size.width} px: ${JSON.stringify(await culprit())}`);
    }
  }
  await page.setViewportSize(WIDE);
  await showView('decks');
});

// The master EQ's ten bands as its script lays them out: a slider each.
async function fillEqBands() {
  await page.evaluate(() => {
    const geq = document.getElementById('geq');
    if (!geq || geq.children.length) return;
    for (let i = 0; i < 10; i++) {
      const band = document.createElement('div');
      band.className = 'band';
      const slider = document.createElement('input');
      slider.type = 'range';
      band.append(slider);
      geq.append(band);
    }
  });
}

test('no view scrolls sideways at any breakpoint width', { timeout: 120_000 }, async () => {
  await revealVideoGrid();
  await fillEqBands();
  const widths = [1180, 1000, 980, 760, 720, 700, 620, 560, 520, 360];
  for (const view of VIEWS) {
    await showView(view);
    for (const width of widths) {
      await page.setViewportSize({ width, height: 860 });
      assert.equal(await overflow(), 0, `${view} at ${width} px: ${JSON.stringify(await culprit())}`);
    }
  }
  // At the narrowest width the EQ bands scroll inside their own grid.
  await showView('decks');
  const eq = await page.evaluate(() => {
    const geq = document.getElementById('geq');
    return geq && { scrolls: geq.scrollWidth > geq.clientWidth, band: geq.firstElementChild.getBoundingClientRect().width };
  });
  if (eq) {
    assert.equal(eq.scrolls, true);
    assert.ok(eq.band >= 52, `a band is ${eq.band} px wide`);
  }
  await page.setViewportSize(WIDE);
});

// Laid-out columns of the document's grid `selector`.
async function gridColumns(width, selector) {
  await page.setViewportSize({ width, height: 860 });
  return page.evaluate((sel) => {
    const e = document.querySelector(sel);
    if (!e) return `no ${sel}`;
    return getComputedStyle(e).gridTemplateColumns.split(' ').length;
  }, selector);
}

// Laid-out columns of a row of class `cls` with `cells` cells, put into
// the list `listId` the way the page script fills it.
async function rowColumns(width, listId, cls, cells) {
  await page.setViewportSize({ width, height: 860 });
  return page.evaluate(([id, klass, n]) => {
    const list = document.getElementById(id);
    if (!list) return `no #${id}`;
    const wasHidden = list.hidden;
    list.hidden = false;
    const row = document.createElement('div');
    if (klass) row.className = klass;
    for (let i = 0; i < n; i++) row.append(document.createElement('span'));
    list.append(row);
    const cols = getComputedStyle(row).gridTemplateColumns.split(' ').length;
    row.remove();
    list.hidden = wasHidden;
    return cols;
  }, [listId, cls, cells]);
}

test('the area grids change their columns exactly at their breakpoints', { timeout: 60_000 }, async () => {
  await revealVideoGrid();
  const grid = (selector) => (width) => gridColumns(width, selector);
  const cases = [
    { name: 'library', view: 'decks', measure: grid('.lib-grid'), at: { 1181: 3, 1180: 2, 761: 2, 760: 1 } },
    { name: 'scheduler', view: 'scheduler', measure: grid('.sch-grid'), at: { 1001: 2, 1000: 1 } },
    { name: 'callers', view: 'callers', measure: grid('.call-grid'), at: { 981: 2, 980: 1 } },
    // Opening the tab shows the setup card in place of the main screen on
    // a PC not yet checked: the grid is revealed again once it is open.
    { name: 'video', view: 'video', measure: async (w) => { await revealVideoGrid(); return grid('.v-grid')(w); }, at: { 1001: 2, 1000: 1 } },
    { name: 'output status row', view: 'encoder', measure: (w) => rowColumns(w, 'outStatus', '', 4), at: { 621: 4, 620: 2 } },
    { name: 'archive row', view: 'encoder', measure: (w) => rowColumns(w, 'arcFiles', 'arc-row', 5), at: { 761: 5, 760: 2 } },
  ];
  const got = {};
  const want = {};
  for (const c of cases) {
    await showView(c.view);
    for (const [width, cols] of Object.entries(c.at)) {
      want[`${c.name} at ${width}`] = cols;
      got[`${c.name} at ${width}`] = await c.measure(Number(width));
    }
  }
  await page.setViewportSize(WIDE);
  await showView('decks');
  assert.deepEqual(got, want);
});

test('state classes that scripts switch change the look of the document\'s own elements', async () => {
  await showView('decks');
  const cases = [
    ['#tabCallers', 'on'],
    ['#srcZmi', 'on'],
    ['#btnShuffle', 'on'],
    ['#btnRepeat', 'on'],
    ['#btnAutoDj', 'on'],
    ['#btnTalk', 'on'],
    ['#deck0 .play', 'on'],
    ['#btnSchOn', 'on'],
    ['#sidChip', 'on'],
    ['#btnLines', 'open'],
    ['#arcStatus', 'rec'],
    ['#arcStatus', 'bad'],
  ];
  const unchanged = await page.evaluate((rows) => {
    const look = (e) => {
      const s = getComputedStyle(e);
      return [s.backgroundColor, s.backgroundImage, s.borderTopColor, s.color, s.boxShadow].join(' | ');
    };
    const out = [];
    for (const [sel, cls] of rows) {
      const e = document.querySelector(sel);
      if (!e) { out.push(`${sel}: missing`); continue; }
      const had = e.classList.contains(cls);
      const wasHidden = e.hidden;
      e.hidden = false;
      // A pulse would change the shadow by itself; hold it still.
      e.style.animation = 'none';
      e.classList.remove(cls);
      const plain = look(e);
      e.classList.add(cls);
      const marked = look(e);
      e.classList.toggle(cls, had);
      e.style.animation = '';
      e.hidden = wasHidden;
      if (plain === marked) out.push(`${sel}.${cls}`);
    }
    return out;
  }, cases);
  assert.deepEqual(unchanged, []);
});

test('the song list drops the album, then the time column, as its own column narrows', { timeout: 60_000 }, async () => {
  await showView('decks');
  // A song row as the library script fills it: six plain cells.
  await page.evaluate(() => {
    const tr = document.createElement('tr');
    tr.id = 'styleProbeRow';
    for (const text of ['Title', 'Artist', 'Album', '3:45', '+', 'A B']) {
      const td = document.createElement('td');
      td.textContent = text;
      tr.append(td);
    }
    document.getElementById('libRows').append(tr);
  });
  const measure = async (width) => {
    await page.setViewportSize({ width, height: 860 });
    return page.evaluate(() => {
      const table = document.querySelector('table.songs');
      const heads = [...table.querySelectorAll('thead th')];
      const cells = [...document.getElementById('styleProbeRow').children];
      const shown = (e) => getComputedStyle(e).display !== 'none';
      const box = (e) => { const r = e.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.width)]; };
      return {
        column: document.querySelector('.lib-main').clientWidth,
        heads: heads.filter(shown).map((h) => h.textContent),
        // Every shown cell sits under its own header.
        aligned: heads.every((h, i) => shown(h) === shown(cells[i])
          && (!shown(h) || JSON.stringify(box(h)) === JSON.stringify(box(cells[i])))),
        artistShare: Math.round(100 * heads[1].getBoundingClientRect().width / table.getBoundingClientRect().width),
      };
    });
  };
  const got = {};
  for (const width of [1100, 700, 460]) got[width] = await measure(width);
  await page.evaluate(() => document.getElementById('styleProbeRow').remove());
  await page.setViewportSize(WIDE);
  const all = ['Title', 'Artist', 'Album', 'Time', 'Add', 'Load'];
  assert.ok(got[1100].column > 640 && got[700].column <= 640 && got[700].column > 420 && got[460].column <= 420,
    `song column widths ${got[1100].column}, ${got[700].column}, ${got[460].column}`);
  const want = {
    1100: { heads: all, aligned: true, artistShare: 24 },
    700: { heads: all.filter((h) => h !== 'Album'), aligned: true, artistShare: 30 },
    460: { heads: all.filter((h) => h !== 'Album' && h !== 'Time'), aligned: true, artistShare: 30 },
  };
  for (const w of Object.keys(got)) delete got[w].column;
  assert.deepEqual(got, want);
});

test('narrow windows: the go-live button fills its row, the clock drops its date, hide-sm goes', { timeout: 60_000 }, async () => {
  await showView('encoder');
  const probe = async (width) => {
    await page.setViewportSize({ width, height: 860 });
    return page.evaluate(() => {
      const btn = document.getElementById('btnVade');
      const row = btn.parentElement;
      const pad = parseFloat(getComputedStyle(row).paddingLeft) + parseFloat(getComputedStyle(row).paddingRight);
      const extra = document.createElement('span');
      extra.className = 'hide-sm';
      document.body.append(extra);
      const out = {
        fills: Math.abs(btn.getBoundingClientRect().width - (row.clientWidth - pad)) < 1,
        date: getComputedStyle(document.getElementById('clkDate')).display !== 'none',
        hideSm: getComputedStyle(extra).display !== 'none',
      };
      extra.remove();
      return out;
    });
  };
  const rows = {};
  for (const width of [621, 620, 521, 520]) rows[width] = await probe(width);
  await page.setViewportSize(WIDE);
  await showView('decks');
  assert.deepEqual(rows, {
    621: { fills: false, date: true, hideSm: true },
    620: { fills: false, date: false, hideSm: false },
    521: { fills: false, date: false, hideSm: false },
    520: { fills: true, date: false, hideSm: false },
  });
});

test('reduced motion stops the pulses, blinks and spins but keeps the colours', async () => {
  // Copies of the real air pill and deck card in their animated states.
  const sample = () => page.evaluate(() => {
    const host = document.createElement('div');
    const bare = (id) => {
      const copy = document.getElementById(id).cloneNode(true);
      copy.removeAttribute('id');
      copy.querySelectorAll('[id]').forEach((e) => e.removeAttribute('id'));
      return copy;
    };
    const pill = bare('airPill');
    pill.className = 'pill pill-vade';
    const dot = pill.querySelector('.dot');
    const deck = bare('deck0');
    deck.classList.add('playing', 'ending');
    const vinyl = deck.querySelector('.vinyl');
    const time = deck.querySelector('.big-time');
    const led = document.createElement('span');
    led.className = 'led g on';
    host.append(pill, deck, led);
    host.style.position = 'absolute';
    host.style.left = '-5000px';
    document.body.append(host);
    const s = (e) => getComputedStyle(e);
    const out = {
      pill: s(pill).animationName,
      dot: s(dot).animationName,
      vinyl: s(vinyl).animationName,
      time: s(time).animationName,
      ledTransition: s(led).transitionDuration,
      pillBackground: s(pill).backgroundImage.startsWith('linear-gradient'),
      pillColour: s(pill).color,
    };
    host.remove();
    return out;
  });
  const moving = await sample();
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const still = await sample();
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  assert.deepEqual(moving, {
    pill: 'glow-red', dot: 'blink', vinyl: 'spin', time: 'blink-soft',
    ledTransition: '0.06s, 0.06s', pillBackground: true, pillColour: 'rgb(255, 255, 255)',
  });
  assert.deepEqual(still, {
    pill: 'none', dot: 'none', vinyl: 'none', time: 'none',
    ledTransition: '0s', pillBackground: true, pillColour: 'rgb(255, 255, 255)',
  });
});

test('the page loaded its style sheet without a console error', () => {
  assert.deepEqual(studio.errors.filter((e) => /style\.css|Content Security Policy.*style/i.test(e)), []);
});
