// The library column against the real program: a folder of tagged songs
// added through the folder dialog (answered from a file), search, the sort
// cycle across a reload, highlighting, loading onto the decks by drag,
// double-click and menu, the missing-songs bar, and a library too big to
// draw whole.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { answerDialog, expectVisibleText, makeSong, startStudio, until, watchFaults } from './harness.mjs';

const TIP = ' · tip: click to highlight, Ctrl / Shift-click for many, Ctrl+A for all';
const MARKUP = '<img src=x onerror="window.__pwned=1">';

let studio;
let page;
let answers;
let music;
let faults;
const songs = {};

// One studio for the whole suite; the dialog answers come from a file the
// tests append to.
before(async () => {
  const root = join(process.env.TMPDIR || '/tmp', `vade-library-${process.pid}`);
  rmSync(root, { recursive: true, force: true });
  mkdirSync(root, { recursive: true });
  music = join(root, 'Music');
  mkdirSync(music);
  songs.beat = makeSong(music, 'a.mp3', { seconds: 5, title: 'Live Beat', artist: 'Zed', album: 'Nights' });
  songs.again = makeSong(music, 'b.mp3', { seconds: 7, freq: 550, title: 'Beat It Again', artist: 'Alpha', album: 'Live Tapes' });
  songs.calm = makeSong(music, 'c.mp3', { seconds: 4, freq: 330, title: 'Calm', artist: 'Mid' });
  songs.markup = makeSong(music, 'x.mp3', { seconds: 3, freq: 770, title: MARKUP, artist: '<b>Bold</b>' });
  songs.gone = makeSong(music, 'g.mp3', { seconds: 3, freq: 220, title: 'Soon Gone', artist: 'Beta' });
  answers = join(root, 'answers.jsonl');
  writeFileSync(answers, '');
  // Tall enough that the decks and the song table show together: a drag
  // cannot scroll the page on its way.
  studio = await startStudio({ env: { VORELL_TEST_DIALOGS: answers }, viewport: { width: 1280, height: 1700 } });
  studio.extra = root;
  page = studio.page;
  faults = watchFaults(page);
  await page.waitForFunction(() => typeof renderLibrary === 'function' && mix !== null);
});

after(async () => {
  await studio?.close();
  if (studio?.extra) rmSync(studio.extra, { recursive: true, force: true });
});

const answer = (value) => answerDialog(answers, value);

const storedLibrary = () => JSON.parse(readFileSync(join(studio.dataDir, 'library.json'), 'utf8'));
const mixerStatus = () => page.evaluate(() => invoke('mixer_status'));

// What the DJ sees in the library column.
const view = () => page.evaluate(() => ({
  sources: [...document.querySelectorAll('#libSources li')].map((li) => ({
    text: li.querySelector('.src-name').textContent,
    count: li.querySelector('.src-count').textContent,
    on: li.classList.contains('on'),
    tip: li.title,
  })),
  title: document.getElementById('libTitle').textContent,
  msg: document.getElementById('libMsg').textContent,
  // A title cell's text less the fix-info button or tag beside the title.
  rows: [...document.querySelectorAll('#libRows tr')].map((tr) => [...tr.children].slice(0, 4).map((td) => [...td.childNodes]
    .filter((n) => !(n.classList && (n.classList.contains('fix-btn') || n.classList.contains('fix-tag'))))
    .map((n) => n.textContent).join(''))),
  sel: [...document.querySelectorAll('#libRows tr.sel')].length,
  addSel: document.getElementById('btnAddSel').hidden ? null : document.getElementById('btnAddSel').textContent,
  heads: [...document.querySelectorAll('table.songs th[data-sort]')].map((th) => th.textContent),
}));

const titles = async () => (await view()).rows.map((r) => r[0].slice(1)); // less the cover letter
const row = (title) => page.locator('#libRows tr', { has: page.locator('.song-title', { hasText: title }) });

async function reload() {
  await page.reload();
  await page.waitForFunction(() => typeof renderLibrary === 'function' && mix !== null);
}

test('an empty library invites the DJ to add music', async () => {
  const v = await until(view, (x) => x.rows.length === 1, 'the empty table');
  assert.deepEqual(v.rows, [['Your music stays on your PC. Press “+ Folder” for a whole folder, or “+ Songs” to pick single MP3s (also M4A, FLAC, WAV, OGG).']]);
  assert.equal(v.msg, '');
  assert.deepEqual(v.sources, [{ text: 'All songs', count: '0', on: true, tip: '' }]);
  assert.equal(await page.getAttribute('#btnAddFolder', 'title'), 'Add a whole folder (and its sub-folders)');
});

test('a folder picked in the dialog fills the table; tags that look like markup stay text', async () => {
  answer(music);
  await page.click('#btnAddFolder');
  const v = await until(view, (x) => x.rows.length === 5, 'five songs in the table');
  assert.deepEqual(storedLibrary().folders, [music]);
  assert.deepEqual(v.sources, [
    { text: 'All songs', count: '5', on: true, tip: '' },
    { text: '📁 Music', count: '5', on: false, tip: music },
  ]);
  await expectVisibleText(page.locator('#libMsg'), '5 songs · 0 min' + TIP);
  const marked = v.rows.find((r) => r[0].endsWith(MARKUP));
  assert.deepEqual(marked.slice(1), ['<b>Bold</b>', '', '0:03']);
  assert.equal(await page.locator('#libRows img, #libRows b').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // The folder as a source, then back.
  await page.click('#libSources li:nth-child(2)');
  assert.equal((await view()).title, 'Music');
  await page.click('#libSources li:nth-child(1)');
  assert.equal((await view()).title, 'All songs');
});

test('search keeps songs holding every word in any field', async () => {
  await page.fill('#libSearch', 'beat live');
  let t = await until(titles, (x) => x.length === 2, 'two songs for "beat live"');
  assert.deepEqual(t.sort(), ['Beat It Again', 'Live Beat']);
  await expectVisibleText(page.locator('#libMsg'), /^2 songs · 0 min · tip/);
  await page.fill('#libSearch', 'nothing like this');
  assert.deepEqual((await view()).rows, [['No song matches that search.']]);
  await page.fill('#libSearch', '');
  t = await until(titles, (x) => x.length === 5, 'all songs back');
});

test('the Title header cycles A to Z, Z to A and library order, and the choice outlives a reload', async () => {
  const plainOrder = await titles();
  const letters = (list) => list.filter((x) => /^[A-Z]/.test(x));
  await page.click('th[data-sort="title"]');
  const up = await titles();
  assert.deepEqual(letters(up), ['Beat It Again', 'Calm', 'Live Beat', 'Soon Gone']);
  assert.deepEqual((await view()).heads, ['Title ▲', 'Artist', 'Album', 'Time']);
  await page.click('th[data-sort="title"]');
  assert.deepEqual(await titles(), [...up].reverse());
  assert.deepEqual((await view()).heads, ['Title ▼', 'Artist', 'Album', 'Time']);
  assert.equal(await page.getAttribute('th[data-sort="title"]', 'title'), 'Click to sort');

  await reload();
  await until(titles, (x) => x.length === 5, 'the songs after the reload');
  assert.deepEqual(await titles(), [...up].reverse());
  assert.equal(await page.evaluate(() => localStorage.getItem('vorell.libSort')), '{"key":"title","dir":-1}');

  await page.click('th[data-sort="title"]');
  assert.deepEqual(await titles(), plainOrder);
  assert.deepEqual((await view()).heads, ['Title', 'Artist', 'Album', 'Time']);
  await page.click('th[data-sort="duration"]');
  assert.deepEqual(letters(await titles()), ['Soon Gone', 'Calm', 'Live Beat', 'Beat It Again']);
  await page.click('th[data-sort="duration"]');
  await page.click('th[data-sort="duration"]');
});

test('clicks highlight: alone, with Ctrl, a Shift range; a plain click on the only one clears it', async () => {
  const order = await titles();
  await row(order[1]).click();
  assert.equal((await view()).sel, 1);
  assert.equal((await view()).addSel, '+ 1 selected to playlist');
  await row(order[3]).click({ modifiers: ['Shift'] });
  assert.equal((await view()).sel, 3);
  await row(order[0]).click({ modifiers: ['Control'] });
  assert.equal((await view()).addSel, '+ 4 selected to playlist');
  await row(order[4]).click();
  assert.equal((await view()).sel, 1);
  await row(order[4]).click();
  const v = await view();
  assert.equal(v.sel, 0);
  assert.equal(v.addSel, null);
});

test('a song dragged onto deck A loads there; a double-click and the menu use the decks too', async () => {
  await page.evaluate(() => scrollTo(0, 0));
  await row('Live Beat').dragTo(page.locator('#deck0'));
  await until(mixerStatus, (m) => m.decks[0].loaded && m.decks[0].track.path === songs.beat, 'deck A holding the dragged song');
  assert.equal(await page.locator('.deck.drop-on').count(), 0);

  // Deck A is loaded, so a double-click goes to the free deck B.
  await row('Calm').dblclick();
  await until(mixerStatus, (m) => m.decks[1].loaded && m.decks[1].track.path === songs.calm, 'deck B holding the double-clicked song');

  await row('Beat It Again').click({ button: 'right' });
  const labels = await page.locator('.ctx-menu button').allTextContents();
  assert.deepEqual(labels.slice(0, 6), ['▶  Play now', '⏭  Play next', '＋  Add to the end of AutoDJ', 'Load on Deck A', 'Load on Deck B', '🔎  Song Info']);
  await page.locator('.ctx-menu button', { hasText: 'Load on Deck B' }).click();
  await until(mixerStatus, (m) => m.decks[1].track && m.decks[1].track.path === songs.again, 'deck B holding the song from the menu');
});

test('a song removed from the disk shows in the missing bar, hides across a reload and leaves on a second click', async () => {
  unlinkSync(songs.gone);
  await reload();
  const bar = await until(() => page.evaluate(() => {
    const b = document.getElementById('libMissing');
    return { hidden: b.hidden, text: b.textContent };
  }), (b) => !b.hidden, 'the missing bar');
  assert.equal(bar.text, "⚠ 1 song can't be found (moved or deleted). Hide them Remove them");
  const missingRow = row('Soon Gone');
  assert.equal(await missingRow.getAttribute('class'), 'missing');
  assert.equal(await missingRow.getAttribute('title'), "Can't be found: " + songs.gone);

  await page.click('#libMissing button:has-text("Hide them")');
  await until(titles, (x) => x.length === 4, 'the missing song hidden');
  assert.equal(await page.evaluate(() => localStorage.getItem('vorell.hideMissing')), '1');
  await reload();
  await until(() => page.textContent('#libMissing'), (x) => x.includes('Show them'), 'the bar after the reload');
  assert.deepEqual((await titles()).includes('Soon Gone'), false);
  await page.click('#libMissing button:has-text("Show them")');
  await until(titles, (x) => x.length === 5, 'the missing song shown again');

  const remove = page.locator('#libMissing button', { hasText: /Remove them|Click again/ });
  assert.equal(await remove.getAttribute('title'), 'Takes them out of the library (your files are not touched).');
  await remove.click();
  assert.equal(await remove.textContent(), 'Click again to remove 1');
  assert.ok(storedLibrary().songs.some((s) => s.path === songs.gone), 'one click removes nothing');
  await remove.click();
  await until(() => storedLibrary().songs.map((s) => s.path), (p) => p.length === 4 && !p.includes(songs.gone), 'the song out of library.json');
  await until(titles, (x) => x.length === 4, 'four rows');
  assert.equal(await page.isHidden('#libMissing'), true);
});

test('a big library draws 400 rows and says so; Ctrl+A highlights them; an unplugged drive is named; a folder leaves with its ×', async () => {
  const kept = storedLibrary();
  const drive = `/mnt/vade-test-${process.pid}`;
  const extra = Array.from({ length: 1000 }, (_, k) => ({
    path: k < 3 ? `${drive}/song${k}.mp3` : join(music, `made${k}.mp3`),
    title: `Made ${k}`, artist: 'Bulk', album: '', duration: 60, mtime: 0,
  }));
  writeFileSync(join(studio.dataDir, 'library.json'), JSON.stringify({ ...kept, songs: [...kept.songs, ...extra] }));
  await reload();
  const v = await until(view, (x) => x.rows.length === 400, '400 rows');
  await expectVisibleText(page.locator('#libMsg'), '1004 songs · 16 h 40 min · showing the first 400, search to find the rest' + TIP);
  await expectVisibleText(page.locator('#libMissing span'), `⚠ Drive ${drive} is not plugged in — 1000 songs can't play.`);
  assert.equal(await page.getAttribute('#libMissing button:has-text("Remove them")', 'title'),
    'Takes them out of the library. Plug the drive back in and press + Folder to bring them back.');

  await page.locator('#libRows tr').first().click();
  await page.keyboard.press('Control+A');
  assert.equal((await view()).sel, 400);
  assert.equal((await view()).addSel, '+ 400 selected to playlist');
  await page.keyboard.press('Escape');
  assert.equal((await view()).sel, 0);

  // A rescan reads the folder again: the made-up songs go.
  await page.click('#btnRescan');
  await until(view, (x) => x.rows.length === 4 && x.msg.startsWith('4 songs'), 'the library rebuilt from the folder');

  // The folder's × takes it out of the library, not off the disk.
  await page.click('#libSources li:nth-child(2)');
  assert.equal(await page.getAttribute('#libSources .src-x', 'title'), 'Remove from the library (the files stay on your PC)');
  await page.click('#libSources .src-x');
  const empty = await until(view, (x) => x.sources.length === 1, 'the folder gone from the sources');
  assert.deepEqual(empty.sources, [{ text: 'All songs', count: '0', on: true, tip: '' }]);
  assert.equal(empty.title, 'All songs');
  assert.deepEqual(storedLibrary().folders, []);
  assert.ok(readFileSync(songs.beat).length > 0);
  assert.deepEqual(faults, []);
});
