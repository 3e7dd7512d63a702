// How long a library of 50,000 songs takes in the page: from the moment the
// page has the `library_get` answer to the first rows drawn, and each search
// over all of them until the next frame. Printed and written to
// library-load.json among the artefacts; never checked against a time.
// The songs need no files, so the whole library shows as missing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fakeLibrary, startStudio } from './harness.mjs';
import { watchFirstLoad } from './library_times.mjs';

const ARTIFACTS = process.env.VORELL_PAGE_ARTIFACTS;
const SONGS = 50_000;

// Searches: [what the DJ types, what it finds among the fake tags]
const SEARCHES = [
  ['night', 'a common word'],
  ['the river golds', 'one artist'],
  ['tapes 4', 'many albums and titles'],
  ['49999', 'one song'],
  ['zzz', 'nothing'],
  ['', 'back to all'],
];

let studio;
let page;

before(async () => {
  studio = await startStudio();
  page = studio.page;
  const text = fakeLibrary(SONGS, (k, s) => `/srv/none/${s.artist}/${k}.mp3`);
  writeFileSync(join(studio.dataDir, 'library.json'), text);
  await page.addInitScript(watchFirstLoad);
  await page.reload();
});

after(async () => {
  await studio?.close();
});

test('50,000 songs: first rows after the answer, and searches over them (reported, not checked)', { timeout: 120_000 }, async (t) => {
  await page.waitForFunction(() => window.__libTimes && window.__libTimes.drawn, null, { timeout: 60_000 });
  const first = await page.evaluate(() => window.__libTimes);
  assert.equal(await page.locator('#libRows .song-title').count(), 400);
  // The missing check has run, so it does not land in the middle of a search.
  await page.waitForSelector('#libMissing', { state: 'visible', timeout: 60_000 });

  const searches = [];
  for (const [query, what] of SEARCHES) {
    const r = await page.evaluate((q) => new Promise((resolve) => {
      const box = document.getElementById('libSearch');
      const start = performance.now();
      box.value = q;
      box.dispatchEvent(new Event('input', { bubbles: true }));
      const handled = performance.now();
      requestAnimationFrame(() => setTimeout(() => resolve({
        handled: handled - start,
        drawn: performance.now() - start,
        rows: document.querySelectorAll('#libRows .song-title').length,
        msg: document.getElementById('libMsg').textContent,
      }), 0));
    }), query);
    searches.push({ query, what, ...r });
  }
  // The searches found what the fake tags hold.
  const rows = Object.fromEntries(searches.map((s) => [s.query, s.rows]));
  assert.equal(rows['49999'], 1);
  assert.equal(rows.zzz, 0);
  assert.equal(rows[''], 400);

  const ms = (x) => Math.round(x * 10) / 10;
  const report = {
    songs: SONGS,
    request_ms: ms(first.answered - first.asked),
    answer_to_rows_in_table_ms: ms(first.inTable - first.answered),
    answer_to_first_drawn_rows_ms: ms(first.drawn - first.answered),
    searches: searches.map((s) => ({ query: s.query, what: s.what, rows: s.rows, handled_ms: ms(s.handled), drawn_ms: ms(s.drawn) })),
  };
  const lines = [
    `library of ${SONGS} songs: library_get took ${report.request_ms} ms; `
      + `from its answer to the first drawn rows ${report.answer_to_first_drawn_rows_ms} ms `
      + `(rows in the table after ${report.answer_to_rows_in_table_ms} ms)`,
    ...report.searches.map((s) => `search "${s.query}" (${s.what}, ${s.rows} rows): ${s.handled_ms} ms to handle, ${s.drawn_ms} ms to the next frame`),
  ];
  for (const line of lines) t.diagnostic(line);
  if (ARTIFACTS) {
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(join(ARTIFACTS, 'library-load.json'), JSON.stringify(report, null, 2) + '\n');
  }
});
