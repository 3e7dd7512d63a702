// Pictures of the "Library & Playlist" card with 500 songs in the library
// and a dozen in the AutoDJ list, wide and narrow, saved as artefacts for a
// person to look at; checked only for what must hold at any width: the
// table and the list show their songs and nothing spills sideways.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fakeLibrary, makeSong, startStudio } from './harness.mjs';

const ARTIFACTS = process.env.VORELL_PAGE_ARTIFACTS;
const SONGS = 500;
const QUEUED = 12;

const SIZES = [
  // [artefact name, viewport]
  ['library-1280', { width: 1280, height: 860 }],
  ['library-400', { width: 400, height: 860 }],
];

let studio;
let page;

before(async () => {
  studio = await startStudio({ viewport: SIZES[0][1] });
  page = studio.page;
  // One short tone copied under 500 names: every song can play, none is missing.
  const music = join(studio.root, 'Music');
  mkdirSync(music);
  const tone = makeSong(studio.root, 'tone.mp3', { seconds: 2 });
  const text = fakeLibrary(SONGS, (k, s) => {
    const path = join(music, `${String(k).padStart(3, '0')} ${s.title}.mp3`);
    copyFileSync(tone, path);
    return path;
  }, { folders: [music] });
  // The program reads the library afresh at each command: a reload shows it.
  writeFileSync(join(studio.dataDir, 'library.json'), text);
  await page.reload();
  await page.waitForFunction(() => typeof addToQueue === 'function'
    && document.querySelectorAll('#libRows .song-title').length === 400);
  await page.evaluate((n) => addToQueue(shownSongs().slice(0, n)), QUEUED);
  await page.waitForFunction((n) => document.querySelectorAll('#qList > li').length === n, QUEUED);
});

after(async () => {
  await studio?.close();
});

test('the library and AutoDJ columns with 500 songs, wide and narrow', { timeout: 60_000 }, async () => {
  for (const [name, viewport] of SIZES) {
    await page.setViewportSize(viewport);
    const seen = await page.evaluate(() => ({
      rows: document.querySelectorAll('#libRows .song-title').length,
      msg: document.getElementById('libMsg').textContent,
      queued: document.querySelectorAll('#qList > li').length,
      missing: !document.getElementById('libMissing').hidden,
      overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
    }));
    assert.equal(seen.rows, 400, name);
    assert.match(seen.msg, /^500 songs · /, name);
    assert.equal(seen.queued, QUEUED, name);
    assert.equal(seen.missing, false, name);
    assert.ok(seen.overflow <= 0, `${name}: the page is ${seen.overflow} px wider than the window`);
    if (ARTIFACTS) {
      mkdirSync(ARTIFACTS, { recursive: true });
      // Cut from the whole page, so the sticky top bar stays at the top
      // instead of being stitched over the card.
      await page.evaluate(() => window.scrollTo(0, 0));
      const clip = await page.evaluate(() => {
        const r = document.querySelector('section.card.library').getBoundingClientRect();
        return { x: r.left + window.scrollX, y: r.top + window.scrollY, width: r.width, height: r.height };
      });
      await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: true, clip });
    }
  }
});
