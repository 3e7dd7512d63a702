// The five views as a DJ meets them on air: two songs on the decks, the
// library holding them, the mix going out to a real icecast2, at the
// window's own size. Saved as artefacts for a person to look at; checked
// for what reads as unfinished on the Decks view: a deck's title or artist
// cut short while the card has room, an empty stretch of card under the
// deck buttons, the library wholly below the first screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ICECAST_SOURCE_PASSWORD, fakeLibrary, makeSong, startIcecast, startStudio, until } from './harness.mjs';

const ARTIFACTS = process.env.VORELL_PAGE_ARTIFACTS;
const VIEWPORT = { width: 1280, height: 860 };
const VIEWS = ['decks', 'callers', 'scheduler', 'video', 'encoder'];

let icecast;
let studio;
let page;

before(async () => {
  icecast = await startIcecast();
  const settings = {
    server: {
      server_type: 'icecast', host: '127.0.0.1', port: icecast.port, password: ICECAST_SOURCE_PASSWORD,
      username: 'source', mount: '/live', station_name: 'Views FM',
    },
    audio: { input_enabled: false, bitrate: 128 },
  };
  studio = await startStudio({ viewport: VIEWPORT, files: { 'settings.json': JSON.stringify(settings) } });
  page = studio.page;
  const music = join(studio.root, 'Music');
  mkdirSync(music);
  const songs = [
    makeSong(music, 'night.mp3', { seconds: 240, title: 'Night Drive Through The Sleeping City', artist: 'The Owls', album: 'After Hours' }),
    makeSong(music, 'morning.mp3', { seconds: 200, freq: 550, title: 'Morning Light', artist: 'The Early Birds', album: 'Dawn' }),
  ];
  const meta = [
    { title: 'Night Drive Through The Sleeping City', artist: 'The Owls', album: 'After Hours', duration: 240 },
    { title: 'Morning Light', artist: 'The Early Birds', album: 'Dawn', duration: 200 },
  ];
  writeFileSync(join(studio.dataDir, 'library.json'),
    fakeLibrary(2, (k, s) => { Object.assign(s, meta[k]); return songs[k]; }, { folders: [music] }));
  await page.reload();
  await page.waitForFunction(() => typeof loadToDeck === 'function' && settings !== null && pollTimer !== null
    && document.querySelectorAll('#libRows .song-title').length === 2);
  for (const [deck, path] of songs.entries()) {
    await page.evaluate(([d, p]) => loadToDeck(d, { path: p }), [deck, path]);
  }
  await page.click('#deck0 .play');
  await page.click('#esGo');
  await until(() => page.textContent('#esState'), (t) => /ON AIR/.test(t), 'on air', 30_000);
});

after(async () => {
  await studio?.close();
  icecast?.stop();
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
