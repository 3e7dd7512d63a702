// The jingle pad against the real program: sounds added through the file
// dialog (answered from a file), played and stopped from the tile with the
// mouse and the keys, removed, the dip switch, and jingles.json after each
// change.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { answerDialog, dialogsAsked, expectVisibleText, makeSong, startStudio, until } from './harness.mjs';

const EMPTY = 'Add your jingles, drops and sound effects — then one click plays them over the music.';

let dir;
let answers;
let studio;
let page;
const songs = {};

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'vade-jingles-'));
  songs.id = makeSong(dir, 'Station ID.v2.mp3', { seconds: 8, freq: 660, title: 'Not the name' });
  songs.drop = makeSong(dir, 'Drop.mp3', { seconds: 8, freq: 880 });
  // Outside text: a file name that reads as markup stays text on the pad.
  songs.marked = makeSong(dir, '<b>Boom.ogg.mp3', { seconds: 2, freq: 330 });
  answers = join(dir, 'answers.jsonl');
  writeFileSync(answers, '');
  studio = await startStudio({ env: { VORELL_TEST_DIALOGS: answers } });
  page = studio.page;
  await page.waitForSelector('#jinPad .jin-empty');
});

after(async () => {
  await studio?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const answer = (value) => answerDialog(answers, value);
const dialogs = () => dialogsAsked(answers);

function stored() {
  try {
    return JSON.parse(readFileSync(join(studio.dataDir, 'jingles.json'), 'utf8'));
  } catch (e) {
    return null; // not written yet
  }
}

// Polls `read` until `check` accepts its value; answers that value.
const storedWhere = (check, what) => until(stored, (s) => s !== null && check(s), what);
const jingleNow = () => page.evaluate(() => invoke('mixer_status')).then((m) => m.jingle);

// What the DJ sees on each tile.
function tiles() {
  return page.$$eval('#jinPad .jin-tile', (list) => list.map((t) => ({
    name: t.querySelector('.jin-name').textContent,
    tip: t.title,
    button: t.querySelector('.jin-play').textContent,
    label: t.querySelector('.jin-play').getAttribute('aria-label'),
    on: t.classList.contains('on'),
  })));
}

const tile = (name) => page.locator('#jinPad .jin-tile', { has: page.locator('.jin-name', { hasText: name }) });

test('sounds are added once each, named by their file, and the pad is saved', { timeout: 60_000 }, async () => {
  assert.equal(await page.textContent('#jinPad'), EMPTY);
  assert.equal(await page.isChecked('#jinDip'), true);

  const cases = [
    // [dialog answer, names on the pad afterwards]
    [[songs.id, songs.drop], ['Station ID.v2', 'Drop']],
    [[songs.drop, songs.marked, songs.id], ['Station ID.v2', 'Drop', '<b>Boom.ogg']],
    [null, ['Station ID.v2', 'Drop', '<b>Boom.ogg']],
  ];
  for (const [picked, names] of cases) {
    const asked = dialogs().length;
    answer(picked);
    await page.click('#jinAdd');
    await until(() => dialogs().length, (n) => n > asked, 'the file dialog');
    await until(tiles, (t) => t.length === names.length, `${names.length} tiles`);
    const seen = await tiles();
    assert.deepEqual(seen.map((t) => t.name), names);
    assert.deepEqual(seen.map((t) => t.label), names.map((n) => 'Play ' + n));
    const saved = await storedWhere((s) => s.items.length === names.length, 'the saved pad');
    assert.deepEqual(saved.items.map((i) => i.name), names);
    assert.equal(saved.dip, true);
  }
  assert.deepEqual((await tiles()).map((t) => t.tip), [songs.id, songs.drop, songs.marked]);
  assert.equal(await page.locator('#jinPad b').count(), 0, 'a file name became markup');
  assert.equal(dialogs()[0].kind, 'open_files');
  assert.deepEqual(stored(), {
    items: [
      { path: songs.id, name: 'Station ID.v2' },
      { path: songs.drop, name: 'Drop' },
      { path: songs.marked, name: '<b>Boom.ogg' },
    ],
    dip: true,
  });
});

test('a tile plays its jingle, a second click stops it, a third starts it again', { timeout: 60_000 }, async () => {
  await tile('Drop').locator('.jin-play').click();
  const playing = await until(jingleNow, (j) => j && j.playing, 'the jingle playing');
  assert.equal(playing.track.path, songs.drop);
  await page.waitForSelector('#jinStop', { state: 'visible' });
  await until(tiles, (t) => t[1].on && t[1].button === '■', 'the playing tile');
  assert.deepEqual((await tiles()).map((t) => [t.on, t.button]), [[false, '▶'], [true, '■'], [false, '▶']]);
  await page.waitForFunction(() => {
    const bar = document.querySelectorAll('#jinPad .jin-prog')[1];
    return parseFloat(bar.style.width) > 0;
  });

  const stoppedAt = (await until(jingleNow, (j) => j && j.position >= 1.5, 'the jingle a while in')).position;
  await tile('Drop').locator('.jin-play').click();
  await until(jingleNow, (j) => j === null, 'the jingle stopped');
  await page.waitForSelector('#jinStop', { state: 'hidden' });
  await until(tiles, (t) => t.every((x) => !x.on && x.button === '▶'), 'every tile at rest');

  await tile('Drop').locator('.jin-play').click();
  const again = await until(jingleNow, (j) => j && j.playing, 'the jingle playing again');
  assert.ok(again.position < stoppedAt, `it went on from ${stoppedAt} instead of the top: ${again.position}`);

  // Another tile replaces it; the stop button stops whatever plays.
  await tile('Station ID.v2').locator('.jin-play').click();
  await until(jingleNow, (j) => j && j.track.path === songs.id, 'the other jingle');
  await page.click('#jinStop');
  await until(jingleNow, (j) => j === null, 'the stop button stopping it');
  await page.waitForSelector('#jinStop', { state: 'hidden' });
});

test('the whole tile plays and stops: a click on it, on its ▶, Enter or Space while it has the focus', { timeout: 90_000 }, async () => {
  const drop = tile('Drop');
  await expectVisibleText(drop.locator('.jin-name'), 'Drop');
  const pressOn = (key) => async () => {
    await drop.focus();
    await page.keyboard.press(key);
  };
  const cases = [
    // [how, what the DJ does]
    ['a click on the name', () => drop.locator('.jin-name').click()],
    ['a click on the tile\'s edge', async () => {
      await drop.scrollIntoViewIfNeeded();
      const box = await drop.boundingBox();
      await page.mouse.click(box.x + 4, box.y + box.height / 2);
    }],
    ['a click on ▶', () => drop.locator('.jin-play').click()],
    ['Enter', pressOn('Enter')],
    ['Space', pressOn(' ')],
  ];
  for (const [how, act] of cases) {
    await act();
    const playing = await until(jingleNow, (j) => j && j.playing, `${how} playing the jingle`);
    assert.equal(playing.track.path, songs.drop, how);
    await until(tiles, (t) => t[1].on && t[1].button === '■', `${how}: the tile marked`);
    const scrolled = await page.evaluate(() => scrollY);
    await act();
    await until(jingleNow, (j) => j === null, `${how} again stopping it`);
    assert.equal(await page.evaluate(() => scrollY), scrolled, `${how} scrolled the page`);
    await until(tiles, (t) => t.every((x) => !x.on), `${how}: every tile at rest`);
  }
});

test('a sound that cannot be played says why for a few seconds', { timeout: 60_000 }, async () => {
  rmSync(songs.marked);
  await tile('<b>Boom.ogg').locator('.jin-play').click();
  const note = page.locator('#jinPad .jin-msg');
  await expectVisibleText(note, /os error 2/);
  assert.equal(await jingleNow(), null);
  await note.waitFor({ state: 'detached', timeout: 8000 });
  assert.equal((await tiles()).length, 3, 'a failed play changed the pad');
});

test('removing a tile saves the pad and leaves the file alone', { timeout: 60_000 }, async () => {
  await tile('Station ID.v2').locator('.jin-x').click();
  assert.deepEqual((await tiles()).map((t) => t.name), ['Drop', '<b>Boom.ogg']);
  const saved = await storedWhere((s) => s.items.length === 2, 'the pad without the tile');
  assert.equal(await jingleNow(), null, '× played the tile it removes');
  assert.deepEqual(saved.items.map((i) => i.path), [songs.drop, songs.marked]);
  assert.ok(existsSync(songs.id));
  assert.equal(await page.getAttribute('#jinPad .jin-x', 'title'), 'Remove from the pad (the file stays on your PC)');
});

test('the dip switch is saved and the pad comes back after a reload', { timeout: 60_000 }, async () => {
  await page.uncheck('#jinDip');
  await storedWhere((s) => s.dip === false, 'dip off');
  await page.reload();
  await page.waitForSelector('#jinPad .jin-tile');
  assert.equal(await page.isChecked('#jinDip'), false);
  assert.deepEqual((await tiles()).map((t) => t.name), ['Drop', '<b>Boom.ogg']);

  await page.check('#jinDip');
  const saved = await storedWhere((s) => s.dip === true, 'dip on');
  assert.equal(saved.items.length, 2);

  await page.locator('#jinPad .jin-x').first().click();
  await page.locator('#jinPad .jin-x').first().click();
  await page.waitForSelector('#jinPad .jin-empty');
  assert.equal(await page.textContent('#jinPad'), EMPTY);
  assert.deepEqual(await storedWhere((s) => s.items.length === 0, 'the empty pad'), { items: [], dip: true });
});
