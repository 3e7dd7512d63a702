// The AutoDJ column against the real program: the list edited from the
// library (buttons, drags, the list's own menu), saved as a playlist and
// opened again after a reload, the switch warning for unsaved changes
// (before opening, starting a new list or importing),
// relay links through the link box, the AutoDJ switches, and a list
// replaced behind the page's back fetched exactly once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { answerDialog, expectVisibleText, makeSongs, startStudio, until, watchFaults } from './harness.mjs';

const MARKUP = '<img src=x onerror="window.__pwned=1">';
const UNSAVED = 'This playlist has changes that are not saved. Press Save, or click again to open the other one anyway.';

let root;
let studio;
let page;
let answers;
let music;
let faults;
const songs = {};

async function ready() {
  await page.waitForFunction(() => typeof renderQueue === 'function' && mix !== null && queueRev >= 0
    && document.querySelectorAll('#libRows tr[data-path]').length > 0);
}

before(async () => {
  root = join(tmpdir(), `vade-autodj-page-${process.pid}`);
  rmSync(root, { recursive: true, force: true });
  music = join(root, 'Music');
  mkdirSync(music, { recursive: true });
  const made = makeSongs(music, [
    ['1.mp3', { seconds: 30, title: 'First Light', artist: 'Owls' }],
    ['2.mp3', { seconds: 30, freq: 550, title: 'Second Wind', artist: 'Larks' }],
    ['3.mp3', { seconds: 30, freq: 660, title: 'Third Rail', artist: 'Crows' }],
    ['4.mp3', { seconds: 30, freq: 770, title: MARKUP, artist: 'Jays' }],
  ]);
  made.catch(() => {});
  answers = join(root, 'answers.jsonl');
  writeFileSync(answers, JSON.stringify(music) + '\n');
  // Tall enough that the decks and the song table show together: a drag
  // cannot scroll the page on its way.
  studio = await startStudio({ env: { VORELL_TEST_DIALOGS: answers }, viewport: { width: 1280, height: 1700 } });
  page = studio.page;
  faults = watchFaults(page);
  [songs.one, songs.two, songs.three, songs.markup] = await made;
  await page.waitForFunction(() => typeof renderQueue === 'function' && mix !== null);
  await page.click('#btnAddFolder');
  await ready();
});

after(async () => {
  await studio?.close();
  if (root) rmSync(root, { recursive: true, force: true });
});

const answer = (value) => answerDialog(answers, value);

// The program's own queue, asked past the page's copy.
const programQueue = () => page.evaluate(() => invoke('queue_get'));
const savedPaths = async () => (await programQueue()).songs.map((x) => x.path);

// What the DJ sees in the AutoDJ column.
const column = () => page.evaluate(() => ({
  name: document.getElementById('plName').value,
  entries: [...document.querySelectorAll('#qList li')].map((li) => li.dataset.pos === undefined ? li.textContent
    : [li.querySelector('.q-pos').textContent, li.querySelector('.q-title').textContent,
      li.querySelector('.q-sub').textContent, li.querySelector('.q-len').textContent]),
  foot: document.getElementById('qFoot').textContent,
  dirty: document.getElementById('btnSavePl').classList.contains('dirty'),
  saved: [...document.querySelectorAll('#plList li')].map((li) => li.textContent + (li.classList.contains('on') ? ' (on)' : '')),
}));

const libRow = (title) => page.locator('#libRows tr', { has: page.locator('.song-title', { hasText: title }) });
const entry = (n) => page.locator(`#qList li[data-pos="${n}"]`);
const menuItem = (label) => page.locator('.ctx-menu button', { hasText: label });

test('an empty list invites songs; "+" and a drag from the library fill it and mark it not saved', async () => {
  let c = await column();
  assert.deepEqual(c.entries, ['Your playlist is empty. Press + next to a song, drag songs here, or open a saved playlist on the left.']);
  assert.equal(c.foot, '');
  assert.deepEqual(c.saved, ['No saved playlists yet.']);

  await libRow('First Light').locator('button.add-one').click();
  await libRow('Second Wind').locator('button.add-one').click();
  await until(savedPaths, (p) => p.length === 2, 'two songs in the program list');
  // Dropped on the free area under the entries, the song goes to the end.
  const list = await page.locator('#qList').boundingBox();
  const last = await entry(1).boundingBox();
  const below = last.y + last.height - list.y;
  assert.ok(list.height - below > 20, `room under the entries: ${below} of ${list.height}`);
  await libRow('Third Rail').dragTo(page.locator('#qList'), { targetPosition: { x: list.width / 2, y: (below + list.height) / 2 } });
  await until(savedPaths, (p) => p.length === 3, 'the dragged song in the program list');
  // Dropped on the first entry, the song goes before it.
  await libRow(MARKUP).dragTo(entry(0));
  await until(savedPaths, (p) => p.length === 4, 'the song dropped on the first entry');
  assert.deepEqual(await savedPaths(), [songs.markup, songs.one, songs.two, songs.three]);
  const stored = JSON.parse(readFileSync(join(studio.dataDir, 'queue.json'), 'utf8'));
  assert.deepEqual([stored.name, stored.paths], ['New playlist', [songs.markup, songs.one, songs.two, songs.three]]);
  c = await column();
  assert.deepEqual(c.entries, [
    ['1', MARKUP, 'Jays', '0:30'], ['2', 'First Light', 'Owls', '0:30'],
    ['3', 'Second Wind', 'Larks', '0:30'], ['4', 'Third Rail', 'Crows', '0:30'],
  ]);
  assert.equal(c.foot, '4 songs · 2 min · not saved');
  assert.equal(c.dirty, true);
  assert.equal(await page.locator('#qList img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('entries move by drag and by their menu, and leave with ×', async () => {
  // The first entry dragged onto the last one lands just before it.
  await entry(0).dragTo(entry(3));
  await until(savedPaths, (p) => p[2] === songs.markup, 'the entry moved down');
  assert.deepEqual(await savedPaths(), [songs.one, songs.two, songs.markup, songs.three]);

  await entry(2).click({ button: 'right' });
  assert.deepEqual(await page.locator('.ctx-menu button').allTextContents(), [
    '▶  Play now', '⏭  Play next', 'Load on Deck A', 'Load on Deck B', '⤒  Move to the top', '↑  Move up',
    '↓  Move down', '⤓  Move to the bottom', '🔎  Song Info', '📂  Show in folder', '✕  Remove from the playlist',
  ]);
  assert.equal(await menuItem('Play next').isDisabled(), true, 'nothing plays');
  await menuItem('Move to the bottom').click();
  await until(savedPaths, (p) => p[3] === songs.markup, 'the entry at the bottom');

  await entry(3).locator('.q-x').click();
  await until(savedPaths, (p) => p.length === 3, 'the entry removed');
  assert.deepEqual(await savedPaths(), [songs.one, songs.two, songs.three]);
  assert.equal((await column()).foot, '3 songs · 1 min · not saved');
});

test('the list saved as a playlist opens again after a reload', async () => {
  await page.fill('#plName', 'Night Mix');
  await page.click('#btnSavePl');
  let c = await until(column, (x) => x.foot.startsWith('Saved'), 'the save');
  assert.equal(c.foot, 'Saved “Night Mix” · 3 songs.');
  assert.equal(c.dirty, false);
  assert.deepEqual(c.saved, ['♫ Night Mix3 (on)']);
  assert.equal(await page.getAttribute('#plList li', 'title'), '3 songs · 1 min');
  assert.ok(existsSync(join(studio.dataDir, 'playlists', 'Night Mix.m3u8')));

  await page.click('#btnNewPl');
  c = await until(column, (x) => x.name === 'New playlist' && x.entries.length === 1, 'a new empty list');
  assert.equal((await programQueue()).name, 'New playlist');
  assert.deepEqual(await savedPaths(), []);

  await page.reload();
  await ready();
  await page.click('#plList li');
  c = await until(column, (x) => x.name === 'Night Mix' && x.entries.length === 3, 'the saved playlist opened');
  assert.deepEqual(c.entries.map((e) => e[1]), ['First Light', 'Second Wind', 'Third Rail']);
  assert.equal(c.foot, '3 songs · 1 min');
  assert.deepEqual(c.saved, ['♫ Night Mix3 (on)']);
});

test('a list with unsaved changes asks once before another playlist replaces it', async () => {
  await libRow('First Light').locator('button.add-one').click();
  await until(column, (x) => x.foot.endsWith('not saved'), 'the list marked not saved');
  await page.click('#plList li');
  await expectVisibleText(page.locator('#qFoot'), UNSAVED);
  const c = await column();
  assert.equal(c.entries.length, 4, 'the first click changes nothing');
  await page.click('#plList li');
  await until(column, (x) => x.entries.length === 3 && !x.dirty, 'the playlist opened on the second click');
});

test('a new rev seen in the mixer status makes exactly one queue_get', async () => {
  const asked = [];
  const count = (r) => { if (r.url().endsWith('/ipc/queue_get')) asked.push(r.url()); };
  const polls = () => page.evaluate(() => mixAsked);
  await libRow('Third Rail').locator('button.add-one').click();
  await until(column, (x) => x.entries.length === 4, 'a fourth song on the page');
  page.on('request', count);
  try {
    // Opened behind the page's back, as the scheduler does.
    const rev = await page.evaluate(async () => (await window.invoke('playlist_open', { name: 'Night Mix' })).rev);
    await until(() => page.evaluate(() => queueRev), (r) => r === rev, 'the page on the new rev');
    await until(() => asked.length, (n) => n >= 1, 'the list fetched');
    const seen = await polls();
    await until(polls, (n) => n >= seen + 10, 'ten more mixer polls');
  } finally {
    page.off('request', count);
  }
  assert.equal(asked.length, 1);
  const c = await column();
  assert.deepEqual([c.name, c.entries.length, c.foot], ['Night Mix', 3, '3 songs · 1 min']);
});

test('station links: the box names them after their host, clamps the minutes, and edits in place', async () => {
  await page.click('#btnQLink');
  assert.equal(await page.isVisible('#qLinkBox'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'qLinkUrl');
  await page.click('#qLinkAdd');
  await expectVisibleText(page.locator('#qLinkMsg'), 'Paste the stream link first.');

  await page.fill('#qLinkUrl', '  radio.example:8000/live  ');
  await page.fill('#qLinkMin', '0');
  await page.click('#qLinkAdd');
  await until(savedPaths, (p) => p.length === 4, 'the first link in the program list');
  assert.equal((await savedPaths())[3], 'http://radio.example:8000/live#vorell=60;radio.example%3A8000');
  assert.equal(await page.isVisible('#qLinkBox'), false);

  await page.click('#btnQLink');
  await page.fill('#qLinkUrl', 'https://sky.example/stream#old');
  await page.fill('#qLinkName', ' Skyline FM ');
  await page.fill('#qLinkMin', '2000');
  await page.click('#qLinkAdd');
  await until(savedPaths, (p) => p.length === 5, 'the second link in the program list');
  assert.equal((await savedPaths())[4], 'https://sky.example/stream#vorell=1440;Skyline%20FM');
  let c = await column();
  assert.deepEqual(c.entries.slice(3), [
    ['4', '📡 radio.example:8000', 'Relay · radio.example:8000', '60 min'],
    ['5', '📡 Skyline FM', 'Relay · sky.example', '1440 min'],
  ]);

  await entry(3).click({ button: 'right' });
  assert.equal(await menuItem('Load on Deck A').isDisabled(), true);
  await menuItem('Edit link').click();
  assert.equal(await page.inputValue('#qLinkUrl'), 'http://radio.example:8000/live');
  assert.equal(await page.inputValue('#qLinkName'), 'radio.example:8000');
  assert.equal(await page.inputValue('#qLinkMin'), '60');
  assert.equal(await page.textContent('#qLinkAdd'), 'Save link');
  await page.fill('#qLinkName', 'Harbour Radio');
  await page.fill('#qLinkMin', '90');
  await page.click('#qLinkAdd');
  await until(savedPaths, (p) => p[3] === 'http://radio.example:8000/live#vorell=90;Harbour%20Radio', 'the link replaced in place');
  assert.equal((await savedPaths()).length, 5);
  c = await column();
  assert.deepEqual(c.entries[3], ['4', '📡 Harbour Radio', 'Relay · radio.example:8000', '90 min']);
  assert.equal(await page.textContent('#qLinkAdd'), 'Add to playlist');

  // A link can't go onto a deck.
  await page.evaluate(() => scrollTo(0, 0));
  await entry(4).dragTo(page.locator('#deck1'));
  await expectVisibleText(page.locator('#libMsg'), 'A station link can only play from the playlist.');
});

test('Shuffle, Repeat and Mix reach the program and come back in its answer', async () => {
  await page.click('#btnShuffle');
  await until(() => page.getAttribute('#btnShuffle', 'class'), (c) => /\bon\b/.test(c), 'Shuffle on');
  await page.click('#btnRepeat');
  await until(() => page.getAttribute('#btnRepeat', 'class'), (c) => /\bon\b/.test(c), 'Repeat on');
  await page.selectOption('#adjFade', '8');
  await until(programQueue, (q) => q.shuffle === true && q.repeat === true && q.crossfade === 8, 'the program holding the switches');
  // Switches are not list edits: the unsaved mark stays as it was.
  assert.equal((await column()).foot.endsWith('not saved'), true);
  await page.click('#btnShuffle');
  await until(programQueue, (q) => q.shuffle === false, 'Shuffle off again');
});

test('songs from the PC, the ⋯ menu (export, delete, clear), Import, and a song gone from the list', async () => {
  answer([songs.two]);
  await page.click('#btnQFiles');
  let c = await until(column, (x) => x.foot === 'Added 1 song from your PC.', 'the picked song added');
  assert.deepEqual(c.entries.at(-1), [String(c.entries.length), 'Second Wind', 'Larks', '0:30']);

  await page.click('#btnPlMenu');
  assert.deepEqual(await page.locator('#plMenu button').allTextContents(), [
    'Save as .m3u file (Winamp / SAM)', 'Clear the list', 'Remove songs that can’t be found', 'Delete this playlist',
  ]);
  const out = join(root, 'out.m3u');
  answer(out);
  await page.click('#plMenu [data-act="export"]');
  await until(column, (x) => x.foot === 'Saved ' + out, 'the export');
  assert.equal(await page.isHidden('#plMenu'), true);
  assert.ok(readFileSync(out, 'utf8').includes(songs.one));
  const log = readFileSync(answers + '.log', 'utf8').trim().split('\n');
  assert.match(log.at(-1), /Night Mix\.m3u"/);

  await page.click('#btnPlMenu');
  await page.click('#plMenu [data-act="delete"]');
  c = await until(column, (x) => x.foot.startsWith('Deleted'), 'the delete');
  assert.equal(c.foot, 'Deleted “Night Mix”. The songs are still in this list until you clear it.');
  assert.deepEqual(c.saved, ['No saved playlists yet.']);
  assert.equal(existsSync(join(studio.dataDir, 'playlists', 'Night Mix.m3u8')), false);

  const party = join(root, 'Party.m3u');
  writeFileSync(party, `#EXTM3U\n${songs.three}\n${songs.one}\n`);
  answer(party);
  // The list has unsaved changes: the first click only warns, and asks for
  // no file; a second one within 5 s imports.
  const unsaved = await column();
  const asked = readFileSync(answers + '.log', 'utf8');
  await page.locator('#btnImportPl').click();
  await expectVisibleText(page.locator('#qFoot'), UNSAVED);
  assert.equal(readFileSync(answers + '.log', 'utf8'), asked, 'a file dialog was asked for');
  assert.deepEqual((await column()).entries, unsaved.entries);
  assert.equal((await programQueue()).name, unsaved.name);
  await page.locator('#btnImportPl').click();
  // The mixer status may fetch the new list before the import's own
  // answer marks it unsaved: the page shows the mark once that answer is in.
  c = await until(column, (x) => x.name === 'Party' && x.foot.endsWith('not saved'), 'the imported list, not saved');
  assert.deepEqual(c.entries.map((e) => e[1]), ['Third Rail', 'First Light']);
  assert.equal(c.foot, '2 songs · 1 min · not saved');

  // A file deleted meanwhile is found by the check that repeats every 15 s.
  unlinkSync(songs.one);
  const bar = await until(() => page.evaluate(() => {
    const b = document.getElementById('qMissing');
    return b.hidden ? null : b.textContent;
  }), (t) => t !== null, 'the list missing bar', 25_000);
  assert.equal(bar, "⚠ 1 song can't be found (moved or deleted). Remove them");
  assert.equal(await entry(1).getAttribute('title'), "Can't be found: " + songs.one);
  await page.click('#qMissing button');
  await until(savedPaths, (p) => p.length === 1 && p[0] === songs.three, 'the missing song out of the program list');
  // The page hides the bar once the program's answer reaches it, which may
  // come after the program already holds the shorter list.
  await page.locator('#qMissing').waitFor({ state: 'hidden' });

  await page.click('#btnPlMenu');
  await page.click('#plMenu [data-act="clear"]');
  await until(savedPaths, (p) => p.length === 0, 'the program list cleared');
  assert.equal((await column()).entries.length, 1);
});

test('"Play now" from the song menu starts AutoDJ on that song; the AutoDJ button follows and switches it off', async () => {
  const mixer = () => page.evaluate(() => invoke('mixer_status'));
  await libRow('Second Wind').click({ button: 'right' });
  await menuItem('Play now').click();
  const m = await until(mixer, (x) => x.autodj.enabled && x.autodj.index === 0
    && x.decks.some((d) => d.playing && d.track && d.track.path === songs.two), 'AutoDJ playing the song', 20_000);
  assert.equal(m.autodj.index, 0);
  await until(column, (x) => x.entries[0][0] === '▶', 'the entry marked as playing');
  // Repeat is on from before: the only song is also the next one.
  assert.equal(await entry(0).getAttribute('class'), 'now next');
  const button = () => page.evaluate(() => {
    const b = document.getElementById('btnAutoDj');
    return [b.textContent, b.classList.contains('on')];
  });
  await until(button, (b) => b[1], 'the AutoDJ button on');
  assert.deepEqual(await button(), [' AutoDJ ON · plays the list by itself', true]);

  await page.click('#btnAutoDj');
  await until(mixer, (x) => !x.autodj.enabled, 'AutoDJ off');
  await until(button, (b) => !b[1], 'the AutoDJ button off');
  assert.deepEqual(await button(), [' AutoDJ · continuous play', false]);
  assert.deepEqual(faults, []);
});
