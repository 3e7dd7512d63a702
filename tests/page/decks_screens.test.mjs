// Pictures of the Decks view with a song on each deck, wide and narrow,
// saved as artefacts for a person to look at; checked only for what must
// hold at any width: both cards show their song and nothing spills sideways,
// and a speakers line cut short still gives its whole text on hover.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { makeSong, startPulse, startStudio, until } from './harness.mjs';

const ARTIFACTS = process.env.VORELL_PAGE_ARTIFACTS;

const SIZES = [
  // [artefact name, viewport]
  ['decks-1280', { width: 1280, height: 860 }],
  ['decks-400', { width: 400, height: 860 }],
];

let dir;
let studio;
let page;
let pulse;
const songs = [];

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'vade-decks-shots-'));
  songs.push(makeSong(dir, 'morning.mp3', { seconds: 40, freq: 440, title: 'Morning Light', artist: 'The Early Birds', album: 'Dawn' }));
  songs.push(makeSong(dir, 'late.mp3', { seconds: 30, freq: 550, title: 'Late Train', artist: 'Night Shift' }));
  studio = await startStudio({ viewport: SIZES[0][1] });
  page = studio.page;
  await page.waitForSelector('#viewDecks', { state: 'visible' });
  for (const [deck, path] of songs.entries()) {
    await page.evaluate(([d, p]) => loadToDeck(d, { path: p }), [deck, path]);
  }
  // Deck A plays, so its wave shows a played part and a moving play-head.
  await page.evaluate(() => invoke('deck_cmd', { deck: 0, cmd: 'toggle' }).then(pollMix));
  await page.waitForFunction(() => mix && mix.decks[0].playing && mix.decks[1].loaded);
});

after(async () => {
  await studio?.close();
  pulse?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the Decks view with two songs, wide and narrow', { timeout: 60_000 }, async () => {
  for (const [name, viewport] of SIZES) {
    await page.setViewportSize(viewport);
    await page.waitForFunction(() => [0, 1].every((i) => {
      const card = document.getElementById('deck' + i);
      return card && /Morning Light|Late Train/.test(card.textContent);
    }));
    const seen = await page.evaluate(() => ({
      a: document.getElementById('deck0').textContent,
      b: document.getElementById('deck1').textContent,
      overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
    }));
    assert.match(seen.a, /Morning Light/, name);
    assert.match(seen.a, /The Early Birds · Dawn/, name);
    assert.match(seen.b, /Late Train/, name);
    assert.ok(seen.overflow <= 0, `${name}: the page is ${seen.overflow} px wider than the window`);
    if (ARTIFACTS) {
      mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: true });
    }
  }
});

test('the speakers line cut short at 1280 px shows its whole text on hover', { timeout: 90_000 }, async () => {
  await page.setViewportSize(SIZES[0][1]);
  const line = page.locator('#monName');
  const long = 'USB_Audio_Interface_Line_Outputs_1_and_2_Studio_Monitors';
  const cases = [
    // [artefact name, the whole text, what brings it]
    ['speakers-none-1280', 'No speakers — click to pick your headphones ▾', null],
    ['speakers-long-1280', long + ' ▾', async () => {
      pulse = await startPulse(studio.dirs.runtime, [{ name: 'monitors', description: long }], 'monitors');
    }],
  ];
  // Read at one moment: on a busy machine the program may let go of a
  // stalling device and open it again, so the line can change under us.
  const seen = () => line.evaluate((e) => ({ text: e.textContent, title: e.title, cut: e.scrollWidth > e.clientWidth }));
  for (const [name, text, bring] of cases) {
    await bring?.();
    await line.hover();
    const now = await until(seen, (x) => x.text === text, name, 30_000);
    assert.equal(now.title, text, name);
    assert.ok(now.cut, `${name}: the line is not cut short, so it needs no hover`);
    if (ARTIFACTS) await page.locator('.card.mixer').screenshot({ path: join(ARTIFACTS, `${name}.png`) });
  }
});
