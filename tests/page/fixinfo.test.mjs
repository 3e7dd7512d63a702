// Fix info against the real program, with HTTPS fakes of the three music
// services' track searches: the rows that need fixing, the pick dialog with
// its candidates, applying and putting back, the live box, answers that
// come too late, "Fix all missing" paced on the page's clock, the review and
// its bar, and the switch that writes the tags into the file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { expectVisibleText, makeSongs, startStudio, until, watchFaults } from './harness.mjs';
import { answerTracks, startMusicFake } from './music_fake.mjs';

const ARTIFACTS = process.env.VORELL_PAGE_ARTIFACTS;
const MARKUP = '<img src=x onerror="window.__pwned=1">';
// A 1×1 PNG, the picture every allowed cover host answers with.
const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

let studio;
let page;
let music;
let faults;
let root;
const paths = {};
let releaseLate = null;

const track = (title, artist, more = {}) => ({ title, artist, ...more });
// What each service finds, by the words searched for.
const TRACKS = {
  'blue lights': {
    itunes: [track('Blue Lights', 'Nova Band', {
      album: 'Night Drive', year: '2019', duration: 215, cover: 'https://is1-ssl.mzstatic.com/image/thumb/a/100x100bb.jpg',
    })],
    deezer: [track('Blue Lights', 'Nova Band', { album: 'Night Drive', duration: 215 })],
    zmi: [track('Blue Lights Forever', 'Nova Band', {
      album: MARKUP, year: '2020', duration: 5, cover: 'http://zmi.vorell.net/covers/blue.jpg',
    })],
  },
  'at the hall': { deezer: [track('Live at the Hall', 'Nova Band', { album: 'Tour' })] },
  'late reply': { itunes: [track('Late Reply', 'Slow Folk')], deezer: () => new Promise((r) => { releaseLate = r; }) },
  'fast reply': { itunes: [track('Fast Reply', 'Quick Folk', { album: 'Quick' })] },
  'pace one': {
    itunes: [track('Pace One', 'Run Crew', { album: 'Tempo' })],
    deezer: [track('Pace One', 'Run Crew', { album: 'Tempo' })],
  },
  'pace three': { zmi: [track('Pace Three Remix', 'Run Crew')] },
  'odd song': {
    itunes: [track('Odd Song', 'Mark Up', { album: 'Strange' })],
    deezer: [track('Odd Song', 'Mark Up', { album: 'Strange' })],
  },
};

function pick({ service, text }) {
  for (const [words, found] of Object.entries(TRACKS)) {
    if (!text.includes(words)) continue;
    const list = found[service] ?? [];
    return typeof list === 'function' ? list().then(() => []) : list;
  }
  return [];
}

before(async () => {
  root = join(process.env.TMPDIR || '/tmp', `vade-fixinfo-${process.pid}`);
  rmSync(root, { recursive: true, force: true });
  const dir = join(root, 'Music');
  mkdirSync(dir, { recursive: true });
  const songs = [];
  const made = [];
  const add = (key, file, title, artist, more = {}) => {
    made.push([file, { seconds: 5, title, artist }]);
    paths[key] = join(dir, file);
    songs.push({ path: paths[key], title, artist, album: '', duration: 5, mtime: 0, ...more });
  };
  add('blue', 'Nova Band - Blue Lights.mp3', 'Blue Lights 128kbps', 'Nova Band');
  add('good', 'Clean Song.mp3', 'Morning Glory', 'Wide Sky');
  add('kept', 'Nova Band - Hall Show live.mp3', 'Hall Show (Live)', 'Nova Band', { fixed: true, live: true });
  songs.push({ path: 'http://radio.example/stream#vorell=60;Radio', title: 'Track 1', artist: '', album: '', duration: 3600, mtime: 0 });
  add('markup', 'Mark Up - Odd Song.mp3', MARKUP, '');
  add('late', 'Slow Folk - Late Reply.mp3', 'Track 7', '');
  add('fast', 'Quick Folk - Fast Reply.mp3', 'Track 8', '');
  add('hall', 'Nova Band - Live at the Hall.mp3', 'Live at the Hall', '');
  add('p1', 'Run Crew - Pace One.mp3', 'Pace One', '');
  add('p2', 'Run Crew - Pace Two live.mp3', 'Pace Two', '');
  add('p3', 'Run Crew - Pace Three.mp3', 'Pace Three', '');
  add('p4', 'Run Crew - Pace Four.mp3', 'Pace Four', '');
  add('halt1', 'Stop Gap - First Halt.mp3', 'First Halt', '');
  add('halt2', 'Stop Gap - Second Halt.mp3', 'Second Halt', '');
  const library = JSON.stringify({ folders: [], files: songs.filter((s) => !s.path.startsWith('http')).map((s) => s.path), songs, fixed: {} });

  await makeSongs(dir, made);
  music = await startMusicFake();
  answerTracks(music, pick);
  studio = await startStudio({
    files: { 'library.json': library },
    env: music.env(),
    viewport: { width: 1280, height: 1700 },
    prepare: async (p) => {
      faults = watchFaults(p);
      await p.route(/^https:\/\/[a-z0-9-]+\.mzstatic\.com\//, (route) => route.fulfill({ contentType: 'image/png', body: PIXEL }));
      // The page's clock runs as usual until the pacing test holds it.
      await p.clock.install();
    },
  });
  page = studio.page;
  await page.waitForFunction(() => typeof renderLibrary === 'function' && library.songs.length > 0);
});

after(async () => {
  await studio?.close();
  await music?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

const stored = () => JSON.parse(readFileSync(join(studio.dataDir, 'library.json'), 'utf8'));
const row = (title) => page.locator('#libRows tr', { has: page.locator('.song-title', { hasText: title }) });
const dlg = () => page.locator('#fixDlg');
const asked = (words) => music.requests.filter((r) => [...r.query.values()].join(' ').toLowerCase().includes(words));

const rowBits = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#libRows tr')].map((tr) => {
  const btn = tr.querySelector('.fix-btn');
  const tag = tr.querySelector('.fix-tag');
  return [tr.querySelector('.song-title').textContent,
    btn ? [btn.textContent, btn.title] : tag ? [tag.textContent, tag.title] : null];
})));

const cards = () => page.evaluate(() => [...document.querySelectorAll('#fixList .fix-card')].map((c) => ({
  name: c.querySelector('.fix-name').textContent,
  meta: c.querySelector('.fix-meta').textContent,
  src: c.querySelector('.fix-src').textContent,
  sure: c.querySelector('.fix-src').classList.contains('sure'),
  cover: c.querySelector('img') ? c.querySelector('img').naturalWidth : c.querySelector('.fix-cover').textContent,
  on: c.classList.contains('on'),
})));

// A picture of what the DJ sees, for a person to look at.
async function snap(name, locator = null) {
  if (!ARTIFACTS) return;
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = join(ARTIFACTS, `fixinfo-${name}.png`);
  if (locator) await locator.screenshot({ path: file });
  else await page.screenshot({ path: file });
}

// A text as a person meets it, once the page has come to show it.
async function see(locator, text) {
  await until(() => locator.textContent(), (t) => t === text, `"${text}" shown`);
  await expectVisibleText(locator, text);
}

async function dialogFor(file) {
  await see(dlg().locator('#fixFile'), 'File: ' + file);
}

test('songs that need fixing carry the button, kept-live songs the tag, and the bar button counts them', async () => {
  await see(page.locator('#btnFixAll'), '✨ Fix all missing (11)');
  const fix = ['✨ Fix info', 'Find the right title, artist, album and cover'];
  assert.deepEqual(await rowBits(), {
    'Blue Lights 128kbps': fix,
    'Morning Glory': null,
    'Hall Show (Live)': ['🎤 Live / Unreleased', 'Kept as live — not matched online'],
    'Track 1': null,
    [MARKUP]: fix,
    'Track 7': fix,
    'Track 8': fix,
    'Live at the Hall': fix,
    'Pace One': fix,
    'Pace Two': fix,
    'Pace Three': fix,
    'Pace Four': fix,
    'First Halt': fix,
    'Second Halt': fix,
  });
  await see(row('Blue Lights 128kbps').locator('.fix-btn'), '✨ Fix info');
  await see(row('Hall Show (Live)').locator('.fix-tag'), '🎤 Live / Unreleased');
  await snap('rows', page.locator('.lib-main'));
  // A long title gives way: the button and the tag are seen whole.
  const cut = await page.evaluate(() => [...document.querySelectorAll('#libRows .fix-btn, #libRows .fix-tag')]
    .filter((b) => {
      const td = b.closest('td');
      return b.getBoundingClientRect().right > td.getBoundingClientRect().right - parseFloat(getComputedStyle(td).paddingRight) + 0.5;
    })
    .map((b) => b.textContent));
  assert.deepEqual(cut, []);
  await page.locator('#libSearch').fill('pace');
  await see(page.locator('#btnFixAll'), '✨ Fix all missing (4)');
  await page.locator('#libSearch').fill('glory');
  await page.locator('#btnFixAll').waitFor({ state: 'hidden' });
  await page.locator('#libSearch').fill('');
});

test('the dialog shows the candidates, a chosen one is applied and the row and the playlist show it at once', async () => {
  await row('Blue Lights 128kbps').locator('button.add-one').click();
  await see(page.locator('#qList li .q-title').first(), 'Blue Lights 128kbps');
  await row('Blue Lights 128kbps').locator('.fix-btn').click();
  await dialogFor('Nova Band - Blue Lights.mp3');
  await see(dlg().locator('#fixMsg'), 'Sure match — press Use this.');
  // The button's click stays out of the row's highlight.
  assert.equal(await page.locator('#libRows tr.sel').count(), 0);
  assert.equal(await dlg().locator('#fixArtist').inputValue(), 'Nova Band');
  assert.equal(await dlg().locator('#fixTitleIn').inputValue(), 'Blue Lights');
  await until(cards, (c) => c.length === 2 && c[0].cover === 1, 'the allowed cover loaded');
  const [first, second] = await cards();
  assert.deepEqual(first, {
    name: 'Blue Lights — Nova Band', meta: 'Night Drive · 2019 · 3:35', src: 'iTunes + Deezer · 100% sure',
    sure: true, cover: 1, on: true,
  });
  assert.equal(second.name, 'Blue Lights Forever — Nova Band');
  assert.equal(second.meta, MARKUP + ' · 2020 · 0:05 ✓ time');
  assert.match(second.src, /^ZMI · \d\d% sure$/);
  assert.equal(second.sure, false, second.src);
  assert.equal(second.cover, '💿');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await snap('dialog', dlg());
  assert.ok(await dlg().locator('#fixUse').isEnabled());
  assert.ok(await dlg().locator('#fixSkip').isHidden());
  assert.ok(await dlg().locator('#fixUndo').isHidden());

  await dlg().locator('.fix-card').nth(1).click();
  assert.deepEqual((await cards()).map((c) => c.on), [false, true]);
  await dlg().getByRole('button', { name: 'Use this' }).click();
  await dlg().waitFor({ state: 'hidden' });
  await see(row('Blue Lights Forever').locator('.song-title'), 'Blue Lights Forever');
  assert.equal((await rowBits())['Blue Lights Forever'], null);
  await see(page.locator('#qList li .q-title').first(), 'Blue Lights Forever');
  const fix = stored().fixed[paths.blue];
  assert.deepEqual({ ...fix, cover: undefined }, {
    title: 'Blue Lights Forever', artist: 'Nova Band', album: MARKUP, year: '2020', cover: undefined, live: false, source: 'ZMI',
  });
  await see(page.locator('#btnFixAll'), '✨ Fix all missing (10)');
});

test('the song menu opens the dialog and puts back the file\'s info of a fixed song', async () => {
  await row('Morning Glory').click({ button: 'right' });
  const menu = page.locator('.ctx-menu');
  assert.equal(await menu.locator('button', { hasText: 'Put back' }).count(), 0);
  await menu.locator('button', { hasText: '✨  Fix info…' }).click();
  await dialogFor('Clean Song.mp3');
  await see(dlg().locator('#fixMsg'), 'Nothing found on iTunes, ZMI or Deezer. Check the spelling, or keep it as live.');
  assert.ok(await dlg().locator('#fixUse').isDisabled());
  await page.keyboard.press('Escape');
  await dlg().waitFor({ state: 'hidden' });

  await row('Blue Lights Forever').click({ button: 'right' });
  await menu.locator('button', { hasText: '↩  Put back the file\'s info' }).click();
  await see(row('Blue Lights 128kbps').locator('.fix-btn'), '✨ Fix info');
  assert.equal(stored().fixed[paths.blue], undefined);
});

test('a live recording shows the live box and is only searched on request, then kept as live', async () => {
  const before = music.requests.length;
  await row('Live at the Hall').locator('.fix-btn').click();
  await dialogFor('Nova Band - Live at the Hall.mp3');
  await see(dlg().locator('.fix-live b'), '🎤 This looks like a live or unreleased recording.');
  await see(dlg().locator('.fix-live p'),
    'VORELL Vade won\'t guess — online versions are different recordings. Check the name above, then keep it as live.');
  assert.equal(await dlg().locator('#fixTitleIn').inputValue(), 'at the Hall (Live)');
  assert.ok(await dlg().locator('#fixUse').isDisabled());
  assert.equal(music.requests.length, before, 'no service was asked');
  await snap('live', dlg());

  await dlg().getByRole('button', { name: 'Search anyway' }).click();
  await see(dlg().locator('#fixMsg'), 'Pick the right one:');
  assert.deepEqual((await cards()).map((c) => c.name), ['Live at the Hall — Nova Band']);
  assert.equal(asked('at the hall').length, 3);

  await dlg().locator('#fixTitleIn').fill('Show at the Hall');
  await dlg().getByRole('button', { name: '🎤 Keep as live' }).click();
  await dlg().waitFor({ state: 'hidden' });
  const fix = stored().fixed[paths.hall];
  assert.deepEqual([fix.title, fix.artist, fix.live, fix.source], ['Show at the Hall (Live)', 'Nova Band', true, 'you']);
  assert.deepEqual((await rowBits())['Show at the Hall (Live)'], ['🎤 Live / Unreleased', 'Kept as live — not matched online']);
});

test('an answer for a song the dialog no longer shows is dropped', async () => {
  await row('Track 7').locator('.fix-btn').click();
  await dialogFor('Slow Folk - Late Reply.mp3');
  await see(dlg().locator('#fixMsg'), 'Searching iTunes, ZMI and Deezer…');
  await until(() => releaseLate, (r) => r !== null, 'the late search reached the fake');
  await dlg().getByRole('button', { name: 'Close' }).click();
  await row('Track 8').locator('.fix-btn').click();
  await dialogFor('Quick Folk - Fast Reply.mp3');
  await see(dlg().locator('#fixMsg'), 'Sure match — press Use this.');

  const late = page.waitForResponse((r) => r.url().endsWith('/ipc/fixinfo_lookup')
    && r.request().postData().includes(JSON.stringify(paths.late).slice(1, -1)));
  releaseLate();
  await late;
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  assert.deepEqual((await cards()).map((c) => c.name), ['Fast Reply — Quick Folk']);
  assert.equal(await dlg().locator('#fixArtist').inputValue(), 'Quick Folk');
  await see(dlg().locator('#fixFile'), 'File: Quick Folk - Fast Reply.mp3');
  await page.keyboard.press('Escape');
  await dlg().waitFor({ state: 'hidden' });
});

test('"Fix all missing" waits 3 s on the page clock after each uncached search, applies sure matches and leaves the rest for review', async () => {
  await page.locator('#libSearch').fill('pace');
  // Pace Three is searched once first, so the run finds it saved.
  await row('Pace Three').locator('.fix-btn').click();
  await see(dlg().locator('#fixMsg'), 'Pick the right one:');
  await page.keyboard.press('Escape');
  const searches = (w) => asked(w).length;
  assert.equal(searches('pace three'), 3);

  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1000);
  await see(page.locator('#btnFixAll'), '✨ Fix all missing (4)');
  await page.locator('#btnFixAll').click();
  const bar = page.locator('#fixBar .fix-bar-text');
  await until(() => bar.textContent(), (t) => t === '✨ Fixing: 1 / 4 · 1 fixed · 0 need you — you can keep mixing',
    'the first song fixed');
  assert.ok(await page.locator('#btnFixAll').isHidden());
  await see(page.locator('#fixBar button', { hasText: 'Stop' }), 'Stop');
  assert.equal(await page.locator('#fixBar [role=progressbar]').getAttribute('aria-valuenow'), '25');
  await snap('running', page.locator('.lib-main'));
  await see(row('Pace One').locator('.song-title'), 'Pace One');
  assert.equal(stored().fixed[paths.p1].source, 'iTunes + Deezer');

  await page.clock.runFor(2900);
  // Nothing moves before the pause is over, however long the real wait.
  await new Promise((r) => setTimeout(r, 700));
  assert.equal(await bar.textContent(), '✨ Fixing: 1 / 4 · 1 fixed · 0 need you — you can keep mixing');
  assert.equal(searches('pace four'), 0);
  // The live and the saved answers do not wait; the last song neither.
  await page.clock.runFor(100);
  await until(() => bar.textContent(), (t) => t === '✨ Done: 1 fixed · 1 live left for you · 3 need you to pick',
    'the run to end');
  assert.deepEqual([searches('pace two'), searches('pace three'), searches('pace four')], [0, 3, 3]);
  await see(page.locator('#btnFixAll'), '✨ Fix all missing (3)');
  await snap('done', page.locator('.lib-main'));
  await page.clock.resume();

  await page.locator('#fixBar button', { hasText: 'Review' }).click();
  await dialogFor('Run Crew - Pace Two live.mp3');
  await see(dlg().locator('#fixCount'), '1 of 3');
  await see(dlg().locator('.fix-live b'), '🎤 This looks like a live or unreleased recording.');
  await dlg().getByRole('button', { name: 'Skip' }).click();
  await dialogFor('Run Crew - Pace Three.mp3');
  await see(dlg().locator('#fixCount'), '2 of 3');
  await see(dlg().locator('#fixMsg'), 'Pick the right one: (saved search)');

  await dlg().locator('#fixTitleIn').fill('  ');
  await dlg().getByRole('button', { name: 'Save as typed' }).click();
  await see(dlg().locator('#fixMsg'), 'Type a title first.');
  assert.equal(stored().fixed[paths.p3], undefined);
  await dlg().locator('#fixTitleIn').fill('Pace Three');
  await dlg().locator('#fixTitleIn').press('Enter');
  await see(dlg().locator('#fixMsg'), 'Pick the right one: (saved search)');
  await dlg().getByRole('button', { name: 'Save as typed' }).click();
  await dialogFor('Run Crew - Pace Four.mp3');
  await see(dlg().locator('#fixCount'), '2 of 2');
  await see(dlg().locator('#fixMsg'), 'Nothing found on iTunes, ZMI or Deezer. Check the spelling, or keep it as live.');
  assert.deepEqual([stored().fixed[paths.p3].title, stored().fixed[paths.p3].artist], ['Pace Three', 'Run Crew']);
  await see(bar, '✨ Done: 1 fixed · 1 live left for you · 2 need you to pick');

  await dlg().getByRole('button', { name: 'Skip' }).click();
  await dlg().waitFor({ state: 'hidden' });
  await see(bar, '✨ Done: 1 fixed · 1 live left for you · 2 need you to pick');
  await page.locator('#fixBar').getByRole('button', { name: 'Hide' }).click();
  await page.locator('#fixBar').waitFor({ state: 'hidden' });
  await page.locator('#libSearch').fill('');
});

test('"Stop" ends a run during its pause, before the next song is searched', async () => {
  await page.locator('#libSearch').fill('halt');
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1000);
  await page.locator('#btnFixAll').click();
  const bar = page.locator('#fixBar .fix-bar-text');
  await see(bar, '✨ Fixing: 1 / 2 · 0 fixed · 1 need you — you can keep mixing');
  await page.locator('#fixBar').getByRole('button', { name: 'Stop' }).click();
  await see(bar, '✨ Done: 0 fixed · 1 need you to pick');
  await page.clock.runFor(10_000);
  await page.clock.resume();
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(asked('second halt').length, 0);
  await see(page.locator('#btnFixAll'), '✨ Fix all missing (2)');
  await page.locator('#fixBar').getByRole('button', { name: 'Hide' }).click();
  await page.locator('#fixBar').waitFor({ state: 'hidden' });
  await page.locator('#libSearch').fill('');
});

test('the tag switch is one setting for the card and the dialog, kept across a reload, and sends writeFile', async () => {
  const setBox = page.locator('#fixWriteSet');
  await setBox.scrollIntoViewIfNeeded();
  await setBox.check();
  assert.equal(await page.evaluate(() => localStorage.getItem('vorell.fixWriteTags')), '1');
  await page.reload();
  await page.waitForFunction(() => typeof renderLibrary === 'function' && library.songs.length > 0);
  assert.ok(await page.locator('#fixWriteSet').isChecked());

  await row(MARKUP).locator('.fix-btn').click();
  await dialogFor('Mark Up - Odd Song.mp3');
  assert.ok(await dlg().locator('#fixWriteDlg').isChecked());
  await see(dlg().locator('#fixMsg'), 'Sure match — press Use this.');
  await dlg().locator('.fix-card').first().dblclick();
  await dlg().waitFor({ state: 'hidden' });
  await see(row('Odd Song').locator('.song-title'), 'Odd Song');
  const tags = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'format_tags=title,artist,album', '-of', 'json', paths.markup],
    { encoding: 'utf8' });
  const seen = Object.fromEntries(Object.entries(JSON.parse(tags.stdout).format.tags).map(([k, v]) => [k.toLowerCase(), v]));
  assert.deepEqual(seen, { title: 'Odd Song', artist: 'Mark Up', album: 'Strange' });

  await row('Odd Song').click({ button: 'right' });
  await page.locator('.ctx-menu button', { hasText: '✨  Fix info…' }).click();
  await dialogFor('Mark Up - Odd Song.mp3');
  await see(dlg().locator('#fixUndo'), '↩ Put back the file\'s info');
  await dlg().locator('#fixWriteDlg').uncheck();
  assert.equal(await page.evaluate(() => localStorage.getItem('vorell.fixWriteTags')), '0');
  assert.equal(await page.locator('#fixWriteSet').isChecked(), false);
  await page.keyboard.press('Escape');
  assert.deepEqual(faults, []);
});
