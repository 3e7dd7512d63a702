// The five views as a DJ meets them on air: two songs on the decks, the
// library holding them, the mix going out to a real icecast2, at the
// window's own size. Saved as artefacts for a person to look at; checked
// for what reads as unfinished on the Decks view: a deck's title or artist
// cut short while the card has room, an empty stretch of card under the
// deck buttons, the library wholly below the first screen; and the top bar,
// with the weather chip showing two places and the ON AIR pill, in one row
// at the window's size; and every character the views show drawn by a font
// the machine has, none as the empty box of a missing glyph.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ICECAST_SOURCE_PASSWORD, fakeLibrary, makeSongs, startIcecast, startStudio, until } from './harness.mjs';
import { startServiceFake } from './service_fake.mjs';

const ARTIFACTS = process.env.VORELL_PAGE_ARTIFACTS;
const VIEWPORT = { width: 1280, height: 860 };
const VIEWS = ['decks', 'callers', 'scheduler', 'video', 'encoder'];

// Two places the weather chip shows, with the maker's service's answers.
const PLACES = [
  { name: 'Port-au-Prince', area: 'Haiti', lat: 18.54, lon: -72.34 },
  { name: 'Fort Lauderdale', area: 'Florida, United States', lat: 26.12, lon: -80.14 },
];
const WEATHER = { 18.54: { temp: 91, feels: 97, humidity: 64, wind: 9, code: 1, days: [] },
  26.12: { temp: 84, feels: 88, humidity: 70, wind: 12, code: 3, days: [] } };

let icecast;
let service;
let studio;
let page;
let musicDir;

before(async () => {
  musicDir = mkdtempSync(join(tmpdir(), 'vade-views-'));
  const music = join(musicDir, 'Music');
  mkdirSync(music);
  const made = makeSongs(music, [
    ['night.mp3', { seconds: 240, title: 'Night Drive Through The Sleeping City', artist: 'The Owls', album: 'After Hours' }],
    ['morning.mp3', { seconds: 200, freq: 550, title: 'Morning Light', artist: 'The Early Birds', album: 'Dawn' }],
  ]);
  made.catch(() => {});
  icecast = await startIcecast();
  service = await startServiceFake((path, body) => (path === '/lic/weather.php' && body?.a === 'get'
    ? { ok: true, weather: body.places.map((p) => WEATHER[p.lat] ?? null) }
    : { ok: false, error: 'Unknown request.' }));
  const settings = {
    server: {
      server_type: 'icecast', host: '127.0.0.1', port: icecast.port, password: ICECAST_SOURCE_PASSWORD,
      username: 'source', mount: '/live', station_name: 'Views FM',
    },
    audio: { input_enabled: false, bitrate: 128 },
  };
  const songs = await made;
  const meta = [
    { title: 'Night Drive Through The Sleeping City', artist: 'The Owls', album: 'After Hours', duration: 240 },
    { title: 'Morning Light', artist: 'The Early Birds', album: 'Dawn', duration: 200 },
  ];
  const library = fakeLibrary(2, (k, s) => { Object.assign(s, meta[k]); return songs[k]; }, { folders: [music] });
  // Cities for the weather chip; the video studio's PC check passed on an earlier visit.
  studio = await startStudio({
    viewport: VIEWPORT,
    env: service.env(),
    files: { 'settings.json': JSON.stringify(settings), 'library.json': library },
    prepare: (p, program) => p.addInitScript(([origin, places]) => {
      // Once, before the page's own scripts read them.
      if (location.origin !== origin || sessionStorage.getItem('views-seeded')) return;
      localStorage.setItem('vorell.weather', JSON.stringify({ unit: 'f', places }));
      localStorage.setItem('vorell.videoReady', 'sw');
      sessionStorage.setItem('views-seeded', '1');
    }, [new URL(program.address).origin, PLACES]),
  });
  page = studio.page;
  await page.waitForFunction(() => typeof loadToDeck === 'function' && settings !== null && pollTimer !== null
    && document.querySelectorAll('#libRows .song-title').length === 2);
  for (const [deck, path] of songs.entries()) {
    await page.evaluate(([d, p]) => loadToDeck(d, { path: p }), [deck, path]);
  }
  await page.click('#deck0 .play');
  await page.click('#esGo');
  await until(() => page.textContent('#esState'), (t) => /ON AIR/.test(t), 'on air', 30_000);
  await page.locator('#wxChip').waitFor({ state: 'visible' });
});

after(async () => {
  await studio?.close();
  icecast?.stop();
  await service?.stop();
  if (musicDir) rmSync(musicDir, { recursive: true, force: true });
});

test('the five views on air with two songs', { timeout: 120_000 }, async () => {
  for (const view of VIEWS) {
    await page.click(`.tab[data-view="${view}"]`);
    await page.waitForFunction((v) => {
      const id = 'view' + v[0].toUpperCase() + v.slice(1);
      const el = document.getElementById(id);
      return el && !el.hidden;
    }, view);
    // Let the polls draw the levels and the clock once more.
    await page.waitForTimeout(600);
    if (ARTIFACTS) {
      mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: join(ARTIFACTS, `view-${view}-1280.png`) });
    }
  }
});

test('the Decks view shows whole titles, full deck cards and the library on the first screen', async () => {
  await page.click('.tab[data-view="decks"]');
  const seen = await page.evaluate(() => {
    const titles = [...document.querySelectorAll('.deck-title, .deck-artist')].map((el) => ({
      text: el.textContent, cut: el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight,
    }));
    const empty = [...document.querySelectorAll('.deck')].map((card) =>
      card.getBoundingClientRect().bottom - card.querySelector('.deck-buttons').getBoundingClientRect().bottom);
    const lib = document.getElementById('libRows').getBoundingClientRect();
    return { titles, empty, libTop: lib.top, height: window.innerHeight };
  });
  for (const t of seen.titles) assert.equal(t.cut, false, `"${t.text}" is cut short`);
  // The card's own padding and border, no more.
  for (const gap of seen.empty) assert.ok(gap < 40, `${gap} px of empty card under the deck buttons`);
  assert.ok(seen.libTop < seen.height, `the library starts ${seen.libTop - seen.height} px below the window`);
});

// The top bar's shown items as boxes, and the weather places that show
// whole inside the chip.
function topBar() {
  const bar = document.querySelector('.topbar').getBoundingClientRect();
  const items = [...document.querySelectorAll('.topbar > *')]
    .filter((e) => e.getClientRects().length > 0 && !e.classList.contains('spacer'))
    .map((e) => {
      const r = e.getBoundingClientRect();
      return { id: e.id || e.className, left: r.left, right: r.right, top: r.top, bottom: r.bottom };
    });
  const chip = document.getElementById('wxChip').getBoundingClientRect();
  const places = [...document.querySelectorAll('#wxChip .wx-city')].filter((c) => {
    const r = c.getBoundingClientRect();
    return r.width > 0 && r.left >= chip.left - 0.5 && r.right <= chip.right + 0.5 && r.top >= chip.top - 0.5
      && r.bottom <= chip.bottom + 0.5;
  }).map((c) => c.textContent);
  return { height: bar.height, width: innerWidth, items, places };
}

test('the top bar keeps one row with the weather chip and the ON AIR pill', async () => {
  await page.click('.tab[data-view="decks"]');
  const onAir = await page.textContent('#airText');
  assert.match(onAir, /ON AIR/);
  const sizes = [['1280', VIEWPORT, 1], ['800', { width: 800, height: 600 }, 2]];
  try {
    for (const [name, viewport, rows] of sizes) {
      await page.setViewportSize(viewport);
      await page.waitForTimeout(200);
      if (ARTIFACTS) await page.screenshot({ path: join(ARTIFACTS, `topbar-${name}.png`), clip: { x: 0, y: 0, width: viewport.width, height: 140 } });
      const bar = await page.evaluate(topBar);
      // One row of items is 70 px with the bar's padding; each row more adds its height.
      assert.ok(bar.height <= 72 * rows, `at ${name} the bar is ${bar.height} px high: ${JSON.stringify(bar.items)}`);
      for (const item of bar.items) {
        assert.ok(item.left >= 0 && item.right <= bar.width, `at ${name} ${item.id} sticks out: ${JSON.stringify(item)}`);
      }
      // The pill and the clock never give way; the chip shows at least one whole place.
      for (const id of ['airPill', 'studio-clock']) assert.ok(bar.items.some((i) => i.id === id), `at ${name} no ${id}`);
      assert.ok(bar.places.length >= 1, `at ${name} the chip shows no whole place`);
      if (rows === 1) {
        const top = Math.min(...bar.items.map((i) => i.top));
        for (const item of bar.items) assert.ok(item.top < top + 40, `at ${name} ${item.id} is on a row of its own`);
      }
    }
  } finally {
    await page.setViewportSize(VIEWPORT);
  }
});

// The characters (whole graphemes) of the texts shown on the page that no
// font draws: each drawn in a canvas in its element's fonts, compared with
// a private-use character, which no font holds and so draws as the box of
// a missing glyph. Answers [character, code points, a text holding it].
function undrawnCharacters() {
  const texts = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const host = node.parentElement;
    if (!host || !node.data.trim() || !host.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    if ([...range.getClientRects()].some((r) => r.width > 0 && r.height > 0)) texts.push([node.data, host]);
  }
  for (const field of document.querySelectorAll('input[placeholder], textarea[placeholder]')) {
    if (!field.value && field.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) texts.push([field.placeholder, field]);
  }
  const canvas = document.createElement('canvas');
  canvas.width = 96;
  canvas.height = 64;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const draw = (text, font) => {
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    ctx.font = font;
    ctx.fillText(text, 8, 44);
    return ctx.getImageData(0, 0, canvas.width, canvas.height).data.join();
  };
  const boxes = new Map();
  const checked = new Set();
  const undrawn = new Map();
  const graphemes = new Intl.Segmenter('en', { granularity: 'grapheme' });
  for (const [text, host] of texts) {
    const style = getComputedStyle(host);
    const font = `${style.fontStyle} ${style.fontWeight} 32px ${style.fontFamily}`;
    if (!boxes.has(font)) boxes.set(font, draw('\u{10FFFD}', font));
    for (const { segment } of graphemes.segment(text)) {
      // Spaces and format characters have nothing to draw.
      if (/^[\p{White_Space}\p{Cc}\p{Cf}]+$/u.test(segment) || checked.has(segment + font)) continue;
      checked.add(segment + font);
      if (draw(segment, font) === boxes.get(font) && !undrawn.has(segment)) {
        undrawn.set(segment, [segment, [...segment].map((c) => 'U+' + c.codePointAt(0).toString(16).toUpperCase()).join(' '),
          text.trim()]);
      }
    }
  }
  return [...undrawn.values()];
}

test('every character the views show is drawn, none as a missing glyph\'s box', async () => {
  const undrawn = new Map();
  const look = async (where) => {
    for (const [c, codes, text] of await page.evaluate(undrawnCharacters)) {
      if (!undrawn.has(c)) undrawn.set(c, `${codes} in "${text}" (${where})`);
    }
  };
  for (const view of VIEWS) {
    await page.click(`.tab[data-view="${view}"]`);
    await page.waitForFunction((v) => !document.getElementById('view' + v[0].toUpperCase() + v.slice(1)).hidden, view);
    if (view === 'video') await page.click('#vAdj > summary');
    await look(`the ${view} view`);
    if (view === 'decks') {
      // A song's menu in the library.
      await page.click('#libRows .song-title >> nth=0', { button: 'right' });
      await page.locator('.ctx-menu').waitFor({ state: 'visible' });
      await look('a song\'s menu');
      await page.keyboard.press('Escape');
      await page.locator('.ctx-menu').waitFor({ state: 'hidden' });
    }
  }
  assert.deepEqual([...undrawn.values()], []);
});
