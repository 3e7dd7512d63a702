// The Video view's playlist against the real program: videos added
// through the file dialog (answered from a file), played by double-click
// with the decks paused and the video's tone in the mix, stopped with the
// decks playing again, broken and deleted files, an HLS link from a
// loopback web server played through the media proxy, and the saved lists.
// Every fixture is made by ffmpeg here; the mixer runs on its own clock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  copyFileSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  answerDialog, dialogsAsked, expectVisibleText, ffmpegLater, serveFiles, startStudio, until, watchFaults,
} from './harness.mjs';

const ARTIFACTS = process.env.VORELL_PAGE_ARTIFACTS;
const LONG = 60_000; // waits that a busy machine may stretch
const EMPTY_LIST = 'No videos yet — use + Add videos or + Folder.';
const STOPPED = 'Stopped — press ⏯ or double-click a video';
const ALL_FAILED = 'None of these videos can be played here — use MP4 (H.264) files.';
const MISSING = 'This file is no longer on your PC';

// The mixer's spectrum bands (Hz); each fixture's tone sits on one.
const BANDS = [31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000];
const band = (hz) => BANDS.indexOf(hz);

let dir;
let answers;
let studio;
let page;
let faults;
let origin;
const files = {};
const originLog = [];
const sent = []; // the page's bridge commands: { name, body }
const pageUrls = [];

// A small H.264/AAC picture and a sine tone of `freq`, `seconds` long: the
// checks read the sound and the lengths, so the picture is tiny and slow.
const clipArgs = (seconds, freq) => [
  '-f', 'lavfi', '-i', `testsrc2=size=160x90:rate=10:duration=${seconds}`,
  '-f', 'lavfi', '-i', `sine=frequency=${freq}:sample_rate=48000:duration=${seconds}`,
  '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '10', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-ac', '2'];

// An MP4 of the clip above.
async function makeVideo(name, { seconds, freq }) {
  const path = join(dir, name);
  await ffmpegLater([...clipArgs(seconds, freq), '-movflags', '+faststart', path], name);
  return path;
}

// A tone of `seconds` at `freq` for a deck: plain PCM, which takes no time
// to encode however long the song.
async function makeDeckSong(name, { seconds, freq }) {
  const path = join(dir, name);
  await ffmpegLater(['-f', 'lavfi', '-i', `sine=frequency=${freq}:duration=${seconds}:sample_rate=22050`,
    '-c:a', 'pcm_s16le', path], name);
  return path;
}

// An HLS stream of `seconds` with a 1000 Hz tone: a media playlist
// "live.m3u8", the same segments under "low.m3u8", and a master playlist
// naming both.
async function makeHls(into, seconds) {
  await ffmpegLater([...clipArgs(seconds, 1000), '-f', 'hls', '-hls_time', '2', '-hls_playlist_type', 'vod',
    join(into, 'live.m3u8')], 'the HLS stream');
  copyFileSync(join(into, 'live.m3u8'), join(into, 'low.m3u8'));
  writeFileSync(join(into, 'master.m3u8'), [
    '#EXTM3U',
    '#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=160x90',
    'live.m3u8',
    '#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=160x90',
    'low.m3u8',
    '',
  ].join('\n'));
}

before(async () => {
  // Canonical, as the program hands picked files back.
  dir = realpathSync(mkdtempSync(join(tmpdir(), 'vade-vlist-')));
  const web = join(dir, 'web');
  mkdirSync(web);
  origin = await serveFiles(web, (req) => originLog.push({ url: req.url, agent: req.headers['user-agent'] || '' }));
  answers = join(dir, 'answers.jsonl');
  writeFileSync(answers, '');
  // The program and its page start while ffmpeg makes the fixtures, which
  // no test reads before the first one runs. Deck A plays through two
  // tests, so its song is long; deck B only waits.
  const starting = startStudio({
    env: { VORELL_TEST_DIALOGS: answers, VORELL_TEST_MEDIA_HOSTS: `127.0.0.1:${origin.address().port}` },
  }).then((s) => { studio = s; });
  [, files.sunrise, files.harbour, files.gone, files.deckA, files.deckB] = await Promise.all([
    starting,
    makeVideo('Sunrise.mp4', { seconds: 40, freq: 2000 }),
    makeVideo('Harbour.mp4', { seconds: 20, freq: 500 }),
    makeVideo('Gone soon.mp4', { seconds: 4, freq: 500 }),
    makeDeckSong('deck-a.wav', { seconds: 300, freq: 125 }),
    makeDeckSong('deck-b.wav', { seconds: 20, freq: 250 }),
    makeHls(web, 30),
  ]);
  files.broken = join(dir, 'Broken.mp4');
  writeFileSync(files.broken, 'this is not a video at all\n'.repeat(40));
  files.broken2 = join(dir, 'Also broken.mov');
  writeFileSync(files.broken2, Buffer.alloc(4096, 7));
  copyFileSync(files.harbour, join(web, 'clip.mp4'));
  writeFileSync(join(web, 'page.html'), '<!doctype html><title>A page</title><p>Not a video.</p>\n');
  page = studio.page;
  faults = watchFaults(page);
  // The PC check passed on an earlier day: the Video tab opens on its
  // studio, not on the setup card.
  await page.evaluate(() => localStorage.setItem('vorell.videoReady', 'sw'));
  await page.reload();
  page.on('request', (r) => {
    pageUrls.push(r.url());
    const at = r.url().indexOf('/ipc/');
    if (at >= 0) sent.push({ name: r.url().slice(at + 5), body: r.postDataBuffer() });
  });
  await page.waitForFunction(() => typeof loadToDeck === 'function' && typeof settings !== 'undefined'
    && settings !== null && mix !== null);
});

after(async () => {
  await studio?.close();
  origin?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const answer = (value) => answerDialog(answers, value);
const dialogs = () => dialogsAsked(answers);

function savedVideo() {
  try {
    return JSON.parse(readFileSync(join(studio.dataDir, 'settings.json'), 'utf8')).video || {};
  } catch {
    return {}; // not written yet, or being replaced
  }
}

const savedWhere = (check, what) => until(savedVideo, (v) => check(v), what, LONG);
const listItems = (v, name) => (v.lists || []).find((l) => l.name === name)?.items;

const mixerStatus = () => page.evaluate(() => invoke('mixer_status'));
const deckCmds = () => sent.filter((c) => c.name === 'deck_cmd').map((c) => JSON.parse(c.body.toString()));
const soundPieces = () => sent.filter((c) => c.name === 'video_sound_in').length;
const loudestBand = (s) => s.spectrum.indexOf(Math.max(...s.spectrum));

// The playlist's rows as the DJ reads them: the text with white space
// made single, the tooltip, and the look (so a marked row shows as
// different from a plain one, whatever marks it).
async function rows() {
  // Read in one turn of the page: the list is drawn anew as it plays.
  const seen = await page.evaluate(() => [...document.querySelectorAll('#vlItems > *')]
    .filter((r) => r.innerText.includes('≡')).map((r) => {
    const s = getComputedStyle(r);
    return {
      text: r.innerText.replace(/\s+/g, ' ').trim(),
      tip: r.title,
      look: [s.color, s.opacity, s.textDecorationLine, s.backgroundColor, s.borderLeftColor].join(' ').trim(),
    };
    }));
  for (const r of seen) assert.ok(r.look, `no style for the row "${r.text}"`);
  return seen;
}

const row = (name) => page.locator('#vlItems > *').filter({ hasText: name });
const playRow = (name) => row(name).getByText(name, { exact: true }).dblclick();
const nowName = () => page.textContent('#vlNowName');

// Seconds of the first m:ss in a text, or -1.
function seconds(text) {
  const m = /(\d+):(\d\d)/.exec(text || '');
  return m ? Number(m[1]) * 60 + Number(m[2]) : -1;
}

async function openVideoTab() {
  await page.click('#tabVideo');
  await page.locator('#vMain').waitFor({ state: 'visible' });
}

// Picks "📺 Video playlist" as the picture, as the DJ does in the
// selector, unless it is the picture already.
async function choosePlaylist() {
  await openVideoTab();
  if (await page.inputValue('#vCam') === '__list') return;
  await page.waitForFunction(() => [...document.querySelectorAll('#vCam option')]
    .some((o) => o.value === '__list' && o.textContent === '📺 Video playlist'));
  await page.selectOption('#vCam', '__list');
  await page.locator('#vList').waitFor({ state: 'visible' });
}

async function addVideos(paths) {
  const asked = dialogs().length;
  answer(paths);
  await page.click('#vlAdd');
  await until(() => dialogs().length, (n) => n > asked, 'the file dialog', LONG);
}

// The press of Delete that confirms while "Sure?" shows. "Sure?" holds for
// 3 s: where a busy machine took longer to press again, that press armed it
// anew (the button reads "Sure?" again), and the next press confirms.
async function confirmDelete() {
  for (let presses = 1; ; presses++) {
    await page.click('#vlDel');
    if (await page.textContent('#vlDel') !== 'Sure?') return;
    assert.ok(presses < 3, 'Delete never confirmed the deletion');
  }
}

async function untilNotPlaying() {
  await until(nowName, (t) => t === STOPPED, 'the playlist stopped', LONG);
}

// What shows under the preview for each picture: [the selector's value,
// whether the playlist panel shows, whether the TV link row shows].
test('the playlist panel shows while the playlist is the picture, and only then', { timeout: 120_000 }, async () => {
  await openVideoTab();
  const panels = () => page.evaluate(() => [document.getElementById('vCam').value,
    ...['vList', 'vTv'].map((id) => !!document.getElementById(id).offsetParent)]);
  const picture = await page.inputValue('#vCam');
  assert.notEqual(picture, '__list');
  assert.deepEqual(await panels(), [picture, false, false], 'panels of other sources show under the camera');
  for (const [choice, list, tv] of [['__list', true, false], ['__tv', false, true], ['__list', true, false]]) {
    await page.selectOption('#vCam', choice);
    await until(panels, (p) => p[1] === list && p[2] === tv, `the panels for ${choice}`, LONG);
  }
});

test('videos added through the file dialog show with their names and lengths', { timeout: 120_000 }, async () => {
  await choosePlaylist();
  await expectVisibleText(page.locator('#vlItems'), EMPTY_LIST);
  await expectVisibleText(page.locator('#vlNowName'), 'Add videos to start');
  // The empty list names the buttons the DJ sees.
  for (const button of ['#vlAdd', '#vlFolder']) {
    await page.locator(button).waitFor({ state: 'visible' });
    const label = await page.textContent(button);
    assert.ok(EMPTY_LIST.includes(` ${label} `) || EMPTY_LIST.includes(` ${label}.`), `"${label}" is not what the list names`);
  }

  // A cancelled dialog adds nothing.
  await addVideos(null);
  await expectVisibleText(page.locator('#vlItems'), EMPTY_LIST);

  await addVideos([files.sunrise, files.harbour]);
  const seen = await until(rows, (r) => r.length === 2 && !r.some((x) => x.text.includes('–:––')),
    'both lengths learned', LONG);
  assert.match(seen[0].text, /^≡ 1\.? Sunrise\.mp4 0:40 ×$/);
  assert.match(seen[1].text, /^≡ 2\.? Harbour\.mp4 0:20 ×$/);
  assert.deepEqual(seen.map((r) => r.tip), [files.sunrise, files.harbour]);
  await expectVisibleText(page.locator('#vlNowName'), STOPPED);
  const last = dialogs().at(-1);
  assert.equal(last.kind, 'open_files');
  assert.equal(last.title, 'Add videos');
  const saved = await savedWhere((v) => listItems(v, 'My videos')?.length === 2, 'the list saved');
  assert.deepEqual(listItems(saved, 'My videos'), [files.sunrise, files.harbour]);
  assert.equal(saved.list_name, 'My videos');
});

test('a video plays with its own sound while the playing deck pauses, and stop plays that deck again', { timeout: 180_000 }, async () => {
  // Deck A plays a 125 Hz song; deck B holds one and stays paused.
  await page.click('#tabDecks');
  for (const [deck, path] of [[0, files.deckA], [1, files.deckB]]) {
    await page.evaluate(([d, p]) => loadToDeck(d, { path: p }), [deck, path]);
  }
  await page.click('#deck0 .play');
  await until(mixerStatus, (s) => s.decks[0].playing && loudestBand(s) === band(125), 'deck A on air', LONG);
  assert.equal((await mixerStatus()).decks[1].playing, false);

  await choosePlaylist();
  await page.locator('#vFileSnd').waitFor({ state: 'visible' });
  if (!await page.isChecked('#vFileSndOn')) await page.click('#vFileSndOn');
  assert.equal(await page.isChecked('#vFileSndOn'), true);
  sent.length = 0;

  await playRow('Sunrise.mp4');
  await expectVisibleText(page.locator('#vlNowName'), 'Sunrise.mp4');
  await until(rows, (r) => r[0].text.endsWith('▶ now') && !r[1].text.includes('▶ now'), 'the ▶ now mark', LONG);
  await expectVisibleText(page.locator('#vlPlay'), '⏸');
  await until(() => page.textContent('#vlNowTime'), (t) => seconds(t) >= 2 && /\/ 0:40$/.test(t),
    'the video playing on', LONG);
  // Deck A is paused, deck B was not touched, and what the mixer plays is
  // the video's 2000 Hz tone, sent by the page in pieces.
  const playing = await until(mixerStatus, (s) => !s.decks[0].playing && loudestBand(s) === band(2000)
    && s.master_l > 0.01, 'the video tone in the mix', LONG);
  assert.equal(playing.decks[1].playing, false);
  assert.ok(soundPieces() > 10, `${soundPieces()} sound pieces`);
  assert.deepEqual(deckCmds(), [{ deck: 0, cmd: 'pause' }]);

  if (ARTIFACTS) {
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.locator('#vList').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(ARTIFACTS, 'video-list-playing.png') });
    await page.screenshot({ path: join(ARTIFACTS, 'video-list-playing-whole.png'), fullPage: true });
  }

  // The Decks view shows deck A paused and the MASTER meter moving.
  await page.click('#tabDecks');
  await expectVisibleText(page.locator('#deck0 .play'), '▶ PLAY');
  await until(() => page.evaluate(() => parseFloat(document.getElementById('mmL').style.height) || 0),
    (h) => h > 10, 'the master meter', LONG);
  await openVideoTab();
  await page.locator('#vList').waitFor({ state: 'visible' });
  assert.equal(await nowName(), 'Sunrise.mp4', 'the video stopped while the Decks view showed');

  await page.click('#vlStop');
  await untilNotPlaying();
  await until(rows, (r) => r.every((x) => !x.text.includes('▶ now')), 'the mark gone', LONG);
  await expectVisibleText(page.locator('#vlPlay'), '▶');
  const back = await until(mixerStatus, (s) => s.decks[0].playing && loudestBand(s) === band(125),
    'deck A on air again', LONG);
  assert.equal(back.decks[1].playing, false);
  assert.deepEqual(deckCmds(), [{ deck: 0, cmd: 'pause' }, { deck: 0, cmd: 'play' }]);
});

test('a broken file is marked and skipped; a list where every file fails stops with a hint', { timeout: 180_000 }, async () => {
  await addVideos([files.broken]);
  await until(rows, (r) => r.length === 3, 'the broken file listed', LONG);
  sent.length = 0;

  await playRow('Broken.mp4');
  // Skipped to the next item, past the end of the list to the first.
  await until(nowName, (t) => t === 'Sunrise.mp4', 'the next video after the broken one', LONG);
  let seen = await until(rows, (r) => r[0].text.endsWith('▶ now'), 'the first row playing', LONG);
  const plain = seen[1].look;
  assert.notEqual(seen[2].look, plain, 'the broken row looks like any other');
  assert.match(seen[2].text, /^≡ 3\.? Broken\.mp4 –:–– ×$/);
  await page.click('#vlStop');
  await untilNotPlaying();

  // A list of nothing but broken files: each is tried once, then the list
  // stops, the hint shows and the paused deck plays again.
  await page.click('#vlNew');
  await page.locator('#vlNameIn').waitFor({ state: 'visible' });
  await page.fill('#vlNameIn', 'Broken ones');
  await page.press('#vlNameIn', 'Enter');
  await expectVisibleText(page.locator('#vlItems'), EMPTY_LIST);
  await addVideos([files.broken, files.broken2]);
  await until(rows, (r) => r.length === 2, 'two broken files listed', LONG);
  sent.length = 0;
  await page.click('#vlPlay');
  await expectVisibleText(page.locator('#vMsg'), ALL_FAILED);
  await untilNotPlaying();
  seen = await rows();
  assert.ok(seen.every((r) => r.look !== plain && !r.text.includes('▶ now')), `${plain}: ${JSON.stringify(seen)}`);
  await until(mixerStatus, (s) => s.decks[0].playing, 'deck A on air again', LONG);
  assert.deepEqual(deckCmds(), [{ deck: 0, cmd: 'pause' }, { deck: 0, cmd: 'play' }]);
  await savedWhere((v) => v.list_name === 'Broken ones' && listItems(v, 'Broken ones')?.length === 2,
    'the new list saved');
});

test('a file deleted after it was added is marked missing after a reload', { timeout: 180_000 }, async () => {
  await page.selectOption('#vlName', 'My videos');
  await until(rows, (r) => r.length === 3, 'My videos loaded', LONG);
  await addVideos([files.gone]);
  await until(rows, (r) => r.length === 4 && r[3].text.includes('0:04'), 'its length learned', LONG);
  await savedWhere((v) => v.list_name === 'My videos' && listItems(v, 'My videos')?.length === 4, 'the list saved');
  rmSync(files.gone);

  await page.reload();
  await page.waitForFunction(() => typeof settings !== 'undefined' && settings !== null);
  await choosePlaylist();
  const seen = await until(rows, (r) => r.length === 4, 'the list after the reload', LONG);
  assert.deepEqual(seen.map((r) => r.tip), [files.sunrise, files.harbour, files.broken, MISSING]);
  assert.notEqual(seen[3].look, seen[0].look, 'the missing row looks like any other');
  assert.match(seen[3].text, /^≡ 4\.? Gone soon\.mp4 –:–– ×$/);
  // The tooltip shows under the mouse.
  await row('Gone soon.mp4').hover();
  assert.equal(await row('Gone soon.mp4').getAttribute('title'), MISSING);
});

test('a link is tested, added and played through the media proxy', { timeout: 180_000 }, async () => {
  const base = `http://127.0.0.1:${origin.address().port}`;
  await page.click('#vlLink');
  await page.locator('#vlLinkBox').waitFor({ state: 'visible' });
  const cases = [
    // [what the DJ pastes, what the test answers]
    ['', 'Paste the video link first.'],
    [`${base}/master.m3u8`, '✓ Vade TV link found (several qualities).'],
    [`${base}/live.m3u8#start`, '✓ Vade TV link found.'],
    [`${base}/clip.mp4`, '✓ Video link found.'],
    [`${base}/page.html`, '✓ The link answers. If it is a web page, use “Web page” as the picture instead.'],
    [`${base}/nothing.m3u8`, '✗ the site answered 404'],
  ];
  for (const [url, said] of cases) {
    await page.fill('#vlLinkUrl', url);
    await page.click('#vlLinkTest');
    await until(() => page.textContent('#vlLinkMsg'), (t) => t === said, `the test of "${url}"`, LONG);
    await expectVisibleText(page.locator('#vlLinkMsg'), said);
  }
  // Every test went through the proxy.
  assert.deepEqual(pageUrls.filter((u) => u.startsWith(base)), []);

  // A link without a name shows its host; minutes are kept within a day.
  await page.fill('#vlLinkUrl', `${base}/clip.mp4`);
  await page.fill('#vlLinkName', '');
  await page.fill('#vlLinkMin', '2000');
  await page.click('#vlLinkAdd');
  await page.locator('#vlLinkBox').waitFor({ state: 'hidden' });
  await until(rows, (r) => r.length === 5, 'the clip link listed', LONG);
  assert.match((await rows())[4].text, new RegExp(`^≡ 5\\.? 127\\.0\\.0\\.1:${origin.address().port} 📡 1440 min ×$`));

  await page.click('#vlLink');
  await page.fill('#vlLinkUrl', `${base}/master.m3u8`);
  await page.fill('#vlLinkName', 'Neighbour TV');
  await page.fill('#vlLinkMin', '5');
  await page.click('#vlLinkAdd');
  await until(rows, (r) => r.length === 6, 'the HLS link listed', LONG);
  assert.match((await rows())[5].text, /^≡ 6\.? Neighbour TV 📡 5 min ×$/);
  // Stored as link entries: address, "#vorell=", minutes, ";" and the
  // percent-encoded name.
  const saved = await savedWhere((v) => listItems(v, 'My videos')?.length === 6, 'the links saved');
  const entries = listItems(saved, 'My videos').slice(4).map((e) => {
    const m = /^([^#]*)#vorell=(\d+);(.*)$/.exec(e);
    return m ? [m[1], Number(m[2]), decodeURIComponent(m[3])] : e;
  });
  assert.deepEqual(entries, [
    [`${base}/clip.mp4`, 1440, `127.0.0.1:${origin.address().port}`],
    [`${base}/master.m3u8`, 5, 'Neighbour TV'],
  ]);

  originLog.length = 0;
  pageUrls.length = 0;
  sent.length = 0;
  await playRow('Neighbour TV');
  await expectVisibleText(page.locator('#vlNowName'), 'Neighbour TV');
  await until(rows, (r) => r[5].text.endsWith('▶ now'), 'the link marked playing', LONG);
  await until(() => page.textContent('#vlNowTime'), (t) => seconds(t) >= 3, 'the stream playing on', LONG);
  // Its 1000 Hz tone is in the mix: the proxied stream's sound is the
  // page's own, not silenced as a foreign one.
  await until(mixerStatus, (s) => !s.decks[0].playing && loudestBand(s) === band(1000), 'the stream tone in the mix', LONG);
  await page.click('#vlStop');
  await untilNotPlaying();

  // The player asked the proxy for the playlists and segments, never the
  // web server itself; the server saw only the program.
  const asked = originLog.map((r) => r.url);
  assert.ok(asked.includes('/master.m3u8'), asked.join(' '));
  assert.ok(asked.some((u) => u === '/live.m3u8' || u === '/low.m3u8'), asked.join(' '));
  assert.ok(asked.filter((u) => u.endsWith('.ts')).length >= 2, asked.join(' '));
  assert.deepEqual(originLog.filter((r) => /Chrom/.test(r.agent)).map((r) => r.url), []);
  assert.deepEqual(pageUrls.filter((u) => u.startsWith(base)), []);
  assert.ok(pageUrls.some((u) => u.includes(`/vrelay/http/127.0.0.1:${origin.address().port}/`)), pageUrls.join(' '));
});

test('lists are made, copied and deleted; deleting the only list empties it', { timeout: 180_000 }, async () => {
  const names = () => page.$$eval('#vlName option', (o) => o.map((x) => x.textContent));
  const chosen = () => page.$eval('#vlName', (s) => s.options[s.selectedIndex]?.textContent);
  assert.deepEqual(await names(), ['My videos', 'Broken ones']);
  assert.equal(await chosen(), 'My videos');

  // New: a name that exists is refused, an empty one does nothing, Escape
  // and Cancel hide the prompt.
  const ask = async (button, text, key) => {
    await page.click(button);
    await page.locator('#vlNameIn').waitFor({ state: 'visible' });
    await page.fill('#vlNameIn', text);
    if (key) await page.press('#vlNameIn', key);
    else await page.click('#vlNameOk');
  };
  const hidePrompt = async () => {
    if (await page.isVisible('#vlNameBox')) await page.click('#vlNameCancel');
    await page.locator('#vlNameBox').waitFor({ state: 'hidden' });
  };
  await ask('#vlNew', 'Broken ones', 'Enter');
  const taken = 'There is already a list with that name.';
  await expectVisibleText(page.getByText(taken, { exact: true }), taken);
  await hidePrompt();
  await ask('#vlNew', 'Not wanted', 'Escape');
  await page.locator('#vlNameBox').waitFor({ state: 'hidden' });
  await ask('#vlNew', '   ');
  await hidePrompt();
  assert.deepEqual(await names(), ['My videos', 'Broken ones']);
  assert.equal((await rows()).length, 6);

  await ask('#vlNew', 'Evening', 'Enter');
  await until(chosen, (c) => c === 'Evening', 'Evening chosen', LONG);
  await expectVisibleText(page.locator('#vlItems'), EMPTY_LIST);
  await expectVisibleText(page.locator('#vlNowName'), 'Add videos to start');

  // Save as…: the list in use under a new name, chosen.
  await page.selectOption('#vlName', 'My videos');
  await until(rows, (r) => r.length === 6, 'My videos loaded', LONG);
  await ask('#vlSaveAs', 'Morning copy', 'Enter');
  await until(chosen, (c) => c === 'Morning copy', 'the copy chosen', LONG);
  assert.equal((await rows()).length, 6);
  let saved = await savedWhere((v) => v.list_name === 'Morning copy', 'the copy saved');
  assert.deepEqual(saved.lists.map((l) => l.name), ['My videos', 'Broken ones', 'Evening', 'Morning copy']);
  assert.deepEqual(listItems(saved, 'Morning copy'), listItems(saved, 'My videos'));

  // Delete asks "Sure?" and forgets after a while; two presses delete the
  // list in use and choose the first one left.
  await page.click('#vlDel');
  await expectVisibleText(page.locator('#vlDel'), 'Sure?');
  await until(() => page.textContent('#vlDel'), (t) => t === 'Delete', '"Sure?" going back', 15_000);
  assert.deepEqual(await names(), ['My videos', 'Broken ones', 'Evening', 'Morning copy']);
  await page.click('#vlDel');
  await confirmDelete();
  await until(names, (n) => n.length === 3, 'the copy deleted', LONG);
  assert.equal(await chosen(), 'My videos');
  assert.equal((await rows()).length, 6);
  for (const name of ['Evening', 'Broken ones']) {
    await page.selectOption('#vlName', name);
    await until(chosen, (c) => c === name, `${name} chosen`, LONG);
    await page.click('#vlDel');
    await expectVisibleText(page.locator('#vlDel'), 'Sure?');
    await confirmDelete();
    await until(names, (n) => !n.includes(name), `${name} deleted`, LONG);
  }
  assert.deepEqual(await names(), ['My videos']);
  await until(rows, (r) => r.length === 6, 'the last list loaded', LONG);

  // The only list left is emptied by one press, and kept.
  await page.click('#vlDel');
  await expectVisibleText(page.locator('#vlItems'), EMPTY_LIST);
  assert.deepEqual(await names(), ['My videos']);
  await expectVisibleText(page.locator('#vlDel'), 'Delete');
  saved = await savedWhere((v) => (v.lists || []).length === 1 && listItems(v, 'My videos')?.length === 0,
    'the emptied list saved');
  assert.deepEqual(saved.lists, [{ name: 'My videos', items: [] }]);
  assert.equal(saved.list_name, 'My videos');
});

test('no page errors but the refused link', () => {
  const port = origin.address().port;
  assert.deepEqual(faults.filter((f) => !(/status of 404/.test(f) && f.includes(`127.0.0.1:${port}/nothing.m3u8`))), []);
});
