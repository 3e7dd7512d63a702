// Pictures of the Decks view with a song on each deck, wide and narrow,
// saved as artefacts for a person to look at; checked only for what must
// hold at any width: both cards show their song and nothing spills sideways.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { makeSong, startStudio } from './harness.mjs';

const ARTIFACTS = process.env.VORELL_PAGE_ARTIFACTS;

const SIZES = [
  // [artefact name, viewport]
  ['decks-1280', { width: 1280, height: 860 }],
  ['decks-400', { width: 400, height: 860 }],
];

let dir;
let studio;
let page;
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
