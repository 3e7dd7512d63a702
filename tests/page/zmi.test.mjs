// The Song Info card against the real program, its searches answered by the
// music-service fake: typing and the pause before a search, the source
// switch, the sorted album list, covers, the album sheet with its track list,
// answers of replaced searches, failures, and the decks' "ⓘ Song info"
// buttons. Links open through the opener seam; cover pictures on Apple's
// artwork hosts are answered inside the browser, so nothing leaves loopback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expectVisibleText, makeSong, startStudio, until, watchFaults } from './harness.mjs';
import { startMusicFake } from './music_fake.mjs';

const ARTIFACTS = process.env.VORELL_PAGE_ARTIFACTS;
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
const ART_OK = 'https://is1-ssl.mzstatic.com/image/thumb/ok/100x100bb.jpg';
const ART_GONE = 'https://is2-ssl.mzstatic.com/image/thumb/gone/100x100bb.jpg';

let music;
let studio;
let page;
let faults;
let openerLog;
let openerRoot;

// iTunes albums as the search interface sends them.
const itunesAlbum = (id, name, artist, date, art, extra = {}) => ({
  wrapperType: 'collection', collectionId: id, collectionName: name, artistName: artist,
  releaseDate: date, primaryGenreName: 'Pop', trackCount: 11, artworkUrl100: art,
  collectionViewUrl: `https://music.apple.com/us/album/${id}`, ...extra,
});
const ITUNES_ADELE = [
  itunesAlbum(21, '21', 'Adele', '2011-01-24T08:00:00Z', ART_GONE),
  itunesAlbum(19, '19', 'Adele', '2008-01-28T08:00:00Z', ART_OK),
  itunesAlbum(25, 'Live at the <b>Hall</b>', 'Adele', undefined, 'http://is1-ssl.mzstatic.com/x/100x100bb.jpg'),
  itunesAlbum(30, '30', 'Adele', '2021-11-19T08:00:00Z', undefined, { trackCount: undefined }),
];

const sentTo = (service, path) => music.requests.filter((r) => r.service === service && r.path === path);
const shownItems = () => page.$$eval('#zmiResults > .zmi-item', (items) => items.map((b) => ({
  title: b.querySelector('b').textContent,
  year: b.querySelector('.zmi-year').textContent,
  meta: b.querySelector('.zmi-meta')?.textContent ?? null,
  tip: b.title,
  cover: b.querySelector('img') ? 'img' : b.querySelector('.zmi-noimg')?.textContent,
  open: b.querySelector('.zmi-open')?.textContent ?? null,
})));
const opened = () => (existsSync(openerLog) ? readFileSync(openerLog, 'utf8').trim().split('\n').filter((l) => l)
  .map((l) => JSON.parse(l).target) : []);
// The card, or with the album sheet open the window, for a person to look at.
const shot = async (name, what = page) => {
  if (ARTIFACTS) await what.screenshot({ path: join(ARTIFACTS, `zmi-${name}.png`) });
};
const msg = () => page.locator('#zmiMsg');
// Page faults, less the cover picture this suite makes fail on purpose.
const unexpected = () => faults.filter((f) => !f.includes('/gone/'));

// The text, once it is there, as a person sees it.
async function see(locator, text) {
  await until(() => locator.textContent(), (t) => t === text, `"${text}" shown`);
  await expectVisibleText(locator, text);
}

async function search(text) {
  const box = page.locator('#zmiQ');
  await box.fill('');
  await box.pressSequentially(text, { delay: 30 });
  await box.press('Enter');
}

before(async () => {
  music = await startMusicFake();
  music.on('itunes', '/search', (req) => ({
    body: { resultCount: 4, results: req.query.get('term') === 'Adele' ? ITUNES_ADELE : [] },
  }));
  openerRoot = mkdtempSync(join(tmpdir(), 'vade-zmi-'));
  openerLog = join(openerRoot, 'opened.jsonl');
  studio = await startStudio({ env: { ...music.env(), VORELL_TEST_OPENER: openerLog } });
  page = studio.page;
  faults = watchFaults(page, /status of [45]\d\d/);
  await page.route('https://*.mzstatic.com/**', (route) => (route.request().url().includes('/ok/')
    ? route.fulfill({ status: 200, contentType: 'image/png', body: PNG })
    : route.abort()));
  await page.waitForFunction(() => typeof zmiSearch === 'function' && mix !== null);
});

after(async () => {
  await studio?.close();
  await music?.stop();
  if (openerRoot) rmSync(openerRoot, { recursive: true, force: true });
});

test('typed letters search iTunes once after the pause, newest album first, covers only from the artwork hosts', async () => {
  assert.equal(await page.getAttribute('#srcItunes', 'class'), 'chip on', 'iTunes is the first source');
  assert.equal(await page.getAttribute('#srcZmi', 'class'), 'chip');
  await page.locator('#zmiQ').pressSequentially('Adele', { delay: 40 });
  await see(msg(), '4 albums for “Adele” on iTunes · click one for the track list');
  await new Promise((r) => setTimeout(r, 900));
  assert.deepEqual(sentTo('itunes', '/search').map((r) => r.query.get('term')), ['Adele']);
  await until(() => page.$$eval('#zmiResults img', (imgs) => imgs.map((i) => i.naturalWidth)),
    (w) => w.length === 1 && w[0] === 1, 'the one good cover loaded');
  assert.deepEqual(await shownItems(), [
    { title: '30', year: '2021', meta: null, tip: 'Adele — 30 (2021)', cover: '💿', open: null },
    { title: '21', year: '2011', meta: '11 tracks · Pop', tip: 'Adele — 21 (2011)', cover: '💿', open: null },
    { title: '19', year: '2008', meta: '11 tracks · Pop', tip: 'Adele — 19 (2008)', cover: 'img', open: null },
    { title: 'Live at the <b>Hall</b>', year: 'year unknown', meta: '11 tracks · Pop', tip: 'Adele — Live at the <b>Hall</b>',
      cover: '💿', open: null },
  ]);
  await shot('results', page.locator('#zmiCard'));

  // Enter searches again at once, even for the same text.
  await page.locator('#zmiQ').press('Enter');
  await until(() => sentTo('itunes', '/search').length, (n) => n === 2, 'a second search after Enter');
  assert.deepEqual(unexpected(), []);
});

test('the page takes covers from exactly the hosts the program lets pictures come from', async () => {
  const served = await page.request.get(page.url());
  const policy = served.headers()['content-security-policy'];
  const imgSrc = policy.split(';').map((d) => d.trim().split(/\s+/)).find((d) => d[0] === 'img-src');
  const hosts = await page.evaluate(() => COVER_HOSTS);
  assert.deepEqual(imgSrc.slice(1), ["'self'", 'data:', `https://${hosts.zmi}`, `https://*.${hosts.apple}`,
    `https://*.${hosts.deezer}`]);
});

test('an iTunes album opens in the sheet with its dates, discs and featured artists', async () => {
  music.on('itunes', '/lookup', (req) => ({
    body: { results: req.query.get('id') !== '21' ? [] : [
      { wrapperType: 'collection', collectionId: 21, collectionName: '21', artistName: 'Adele',
        releaseDate: '2012-03-05T08:00:00Z', primaryGenreName: 'Pop', copyright: '℗ 2011 XL Recordings',
        artworkUrl100: ART_OK, collectionViewUrl: 'https://music.apple.com/us/album/21-deluxe' },
      { wrapperType: 'track', trackNumber: 1, discNumber: 1, trackName: 'Rolling in the Deep', artistName: 'Adele',
        trackTimeMillis: 228_000 },
      { wrapperType: 'track', trackNumber: 2, discNumber: 1, trackName: 'Rumour Has It', artistName: 'Adele & <i>Co</i>',
        trackTimeMillis: 215_000 },
      { wrapperType: 'track', trackNumber: 1, discNumber: 2, trackName: 'Need You Now', artistName: 'Adele' },
    ] },
  }));
  await page.locator('#zmiResults > .zmi-item').nth(1).click();
  await see(page.locator('#alTitle'), '21');
  await until(() => page.textContent('#alMsg'), (t) => t === '', 'the track list loaded');
  await see(page.locator('#alMeta'), 'Released: March 5, 2012 · Genre: Pop · ℗ 2011 XL Recordings · 3 tracks');
  const rows = await page.$$eval('#alTracks > li', (lis) => lis.map((li) => [...li.children].map((c) => c.textContent)));
  assert.deepEqual(rows, [
    ['1-1', 'Rolling in the Deep', '3:48'],
    ['1-2', 'Rumour Has It · Adele & <i>Co</i>', '3:35'],
    ['2-1', 'Need You Now', ''],
  ]);
  await until(() => page.$eval('#alCover img', (i) => i.naturalWidth).catch(() => 0), (w) => w === 1, 'the album cover');
  await see(page.locator('#alOpen'), 'Open on Apple Music ↗');
  assert.equal(await page.locator('#alOpen.zmi-gold').count(), 0);
  await shot('album-itunes');
  await page.locator('#alOpen').click();
  await until(opened, (o) => o.includes('https://music.apple.com/us/album/21-deluxe'), 'the album page opened');
  await page.keyboard.press('Escape');
  await page.locator('#albumWrap').waitFor({ state: 'hidden' });

  // An album without a record says so; the backdrop closes the sheet.
  await page.locator('#zmiResults > .zmi-item').nth(0).click();
  await see(page.locator('#alMsg'), 'No track list found.');
  await page.mouse.click(5, 5);
  await page.locator('#albumWrap').waitFor({ state: 'hidden' });
});

test('switching to ZMI searches at once with two letters, not with one, and ZMI albums open on its site', async () => {
  music.on('zmi', '/api/v1/search', (req) => ({
    body: { found: true, results: [
      { id: 7, title: 'Kanaval', artist: 'Tabou Combo', year: 1998, tracks: 9, genre: 'Kompa', cover_url: `${music.url.zmi}/c/7.jpg` },
      { id: 8, title: 'Bèl Fanm', artist: 'Ab ' + req.query.get('q'), year: 1998, tracks: 0 },
    ] },
  }));
  music.on('zmi', '/api/v1/album', () => ({
    body: { found: true, title: 'Kanaval', artist: 'Tabou Combo', year: '1998', label: 'Mini Records',
      tracks: [{ track_num: 1, title: 'Lakay', feat: 'Sweet Micky' }, { track_num: 2, title: 'Fèt' }] },
  }));
  await search('a');
  await see(msg(),
    'Talking about a song on air? Look up the album, the year and the track list in a second.');
  assert.equal(await page.locator('#zmiResults > *').count(), 0);
  await page.locator('#srcZmi').click();
  await new Promise((r) => setTimeout(r, 600));
  assert.equal(sentTo('zmi', '/api/v1/search').length, 0, 'one letter: no search');
  await page.locator('#srcItunes').click();
  await page.locator('#zmiQ').fill('ab');
  await page.locator('#srcZmi').click();
  await see(msg(), '2 albums for “ab” on Zembo Music Info · click one for the track list');
  assert.deepEqual(sentTo('zmi', '/api/v1/search').map((r) => [r.query.get('q'), r.query.get('limit')]), [['ab', '500']]);
  assert.equal(await page.getAttribute('#srcZmi', 'class'), 'chip on');
  assert.equal(await page.evaluate(() => localStorage.getItem('vorell.songsrc')), 'zmi');
  assert.deepEqual((await shownItems()).map((i) => [i.title, i.meta, i.cover, i.open]), [
    ['Bèl Fanm', null, '💿', 'Open on ZMI ↗'],
    ['Kanaval', '9 tracks · Kompa', '💿', 'Open on ZMI ↗'],
  ]);

  // The result's link opens the album page without opening the sheet.
  await page.locator('#zmiResults .zmi-open').nth(1).click();
  await until(opened, (o) => o.includes('https://zmi.vorell.net/album/7'), 'the ZMI album page opened');
  assert.equal(await page.isHidden('#albumWrap'), true);

  await page.locator('#zmiResults > .zmi-item').nth(1).click();
  await see(page.locator('#alMeta'), 'Year: 1998 · Label: Mini Records · 2 tracks');
  const rows = await page.$$eval('#alTracks > li', (lis) => lis.map((li) => [...li.children].map((c) => c.textContent)));
  assert.deepEqual(rows, [['1', 'Lakay feat. Sweet Micky', ''], ['2', 'Fèt', '']]);
  await see(page.locator('#alOpen'), 'Visit Zembo Music Info ↗');
  assert.equal(await page.locator('#alOpen.zmi-gold').count(), 1);
  assert.equal(await page.locator('#alCover .zmi-noimg').count(), 0, 'the sheet\'s placeholder has no class');
  assert.equal(await page.textContent('#alCover'), '💿');
  await shot('album-zmi');
  await page.locator('#alClose').click();
  await page.locator('#albumWrap').waitFor({ state: 'hidden' });

  // The choice outlives a reload.
  await page.reload();
  await page.waitForFunction(() => typeof zmiSearch === 'function' && mix !== null);
  assert.equal(await page.getAttribute('#srcZmi', 'class'), 'chip on');
  assert.equal(await page.getAttribute('#srcItunes', 'class'), 'chip');
  assert.deepEqual(unexpected(), []);
});

test('an answer to a replaced search is dropped, and a service failure is said in its sentence', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  music.on('zmi', '/api/v1/search', async (req) => {
    const q = req.query.get('q');
    if (q === 'Slow') await held;
    if (q === 'Busy') return { status: 429, body: {} };
    return { body: { found: true, results: [{ id: 1, title: `${q} album`, artist: q, year: 2000 }] } };
  });
  await page.locator('#srcZmi').click();
  await search('Slow');
  await until(() => sentTo('zmi', '/api/v1/search').at(-1)?.query.get('q'), (q) => q === 'Slow', 'the slow search asked');
  await search('Fast');
  await see(msg(), '1 album for “Fast” on Zembo Music Info · click one for the track list');
  release();
  await new Promise((r) => setTimeout(r, 1000));
  await see(msg(), '1 album for “Fast” on Zembo Music Info · click one for the track list');
  assert.deepEqual((await shownItems()).map((i) => i.title), ['Fast album']);

  const failures = [
    ['zmi', 'Busy', 'ZMI daily limit reached — try again tomorrow'],
    ['itunes', 'Gone', 'The music service answered with error 503'],
  ];
  music.on('itunes', '/search', { status: 503, body: {} });
  for (const [source, q, sentence] of failures) {
    await page.locator(source === 'zmi' ? '#srcZmi' : '#srcItunes').click();
    await search(q);
    await see(msg(), sentence);
    assert.equal(await page.locator('#zmiResults > *').count(), 0);
  }
  await shot('failure', page.locator('#zmiCard'));
});

test('a deck\'s Song info button shows with a song and looks up its artist, else its title', async () => {
  const dir = join(studio.root, 'songs');
  mkdirSync(dir, { recursive: true });
  const owls = makeSong(dir, 'owls.mp3', { seconds: 20, title: 'Night Drive', artist: 'The Owls' });
  const bare = makeSong(dir, 'bare.mp3', { seconds: 20, title: 'Morning' });
  music.on('itunes', '/search', (req) => ({
    body: { results: [itunesAlbum(5, `${req.query.get('term')} Tapes`, 'Someone', '2001-01-01T00:00:00Z', ART_GONE)] },
  }));
  await page.locator('#srcItunes').click();
  const button = (i) => page.locator(`#deck${i} .deck-zmi`);
  assert.equal(await button(0).isHidden(), true);
  await page.evaluate((p) => loadToDeck(0, { path: p }), owls);
  await button(0).waitFor({ state: 'visible' });
  assert.equal(await button(1).isHidden(), true, 'an empty deck has no button');
  assert.equal(await button(0).textContent(), 'ⓘ Song info');
  assert.equal(await button(0).getAttribute('title'), 'Look this artist up on Zembo Music Info');
  if (ARTIFACTS) await page.locator('#deck0').screenshot({ path: join(ARTIFACTS, 'zmi-deck-button.png') });

  await page.evaluate(() => window.scrollTo(0, 0));
  await button(0).click();
  await see(msg(), '1 album for “The Owls” on iTunes · click one for the track list');
  assert.equal(await page.inputValue('#zmiQ'), 'The Owls');

  await page.evaluate((p) => loadToDeck(1, { path: p }), bare);
  await button(1).waitFor({ state: 'visible' });
  await page.evaluate(() => window.scrollTo(0, 0));
  await button(1).click();
  await see(msg(), '1 album for “Morning” on iTunes · click one for the track list');
  await see(page.locator('#zmiResults .zmi-noimg'), '💿');
  assert.deepEqual(unexpected(), []);
});
