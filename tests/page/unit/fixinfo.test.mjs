// The fix-info script's pure functions: which songs need fixing, which
// cover addresses load, the fixes sent, and the texts of cards and bar.
import { test } from 'node:test';
import { pageContext } from './page_scripts.mjs';

const { table } = pageContext(['app.js', 'ctxmenu.js', 'decks.js', 'fixinfo.js', 'library-list.js']);

const song = (title, artist = 'A', more = {}) => ({ path: '/m/x.mp3', title, artist, ...more });

test('a song needs fixing when its artist is missing or its title says nothing or carries junk', () => {
  table('needsFix', [
    [song('Hello'), false],
    [song('Hello', ''), true],
    [song('Hello', '  '), true],
    [song('Song'), true], [song('song 2'), true], [song('Songbird'), false],
    // Titles that say nothing.
    [song('Track 3'), true], [song('track_03'), true], [song(''), true], [song('  '), true], [song('07'), true],
    [song('New Recording 12'), true], [song('Untitled'), true], [song('Track Star'), false],
    // File-name junk.
    [song('Song (1)'), true], [song('Song [2]'), true], [song('Song 128kbps'), true], [song('Song 320 kbps'), true],
    [song('Song final'), true], [song('Finally'), false], [song('Song - Copy'), true], [song('my_song'), true],
    [song('Song (Official Music Video)'), true], [song('Song official audio'), true], [song('Song (2021)'), true], [song('Hello 2021'), false],
    // A leading track number with a separator.
    [song('03 Song'), true], [song('3. Song'), true], [song('123-Song'), true], [song('1234 Song'), false],
    [song('99 Luftballons'), true], [song('2Pac Song'), false],
    // Fixed songs, links and no song never do.
    [song('Track 3', '', { fixed: true }), false],
    [song('Track 3', '', { path: 'http://radio.example/live' }), false],
    [song('Track 3', '', { path: 'HTTPS://radio.example/live' }), false],
    [null, false], [undefined, false],
  ]);
});

test('only https covers on the service hosts load; every other address is the placeholder', () => {
  table('fixCoverOk', [
    ['https://zmi.vorell.net/covers/1.jpg', true],
    ['https://is1-ssl.mzstatic.com/image/thumb/x/600x600bb.jpg', true],
    ['https://e-cdns-images.dzcdn.net/images/cover/x/500x500.jpg', true],
    ['http://is1-ssl.mzstatic.com/image.jpg', false],
    ['https://zmi.vorell.net.evil.example/a.jpg', false],
    ['https://a.b.mzstatic.com/x.jpg', false],
    ['https://mzstatic.com/x.jpg', false],
    ['https://IS1.mzstatic.com/x.jpg', false],
    ['https://evil.example/x.mzstatic.com/x.jpg', false],
    ['https://is1.mzstatic.com', false],
    ['', false], [null, false], [42, false],
  ]);
});

test('a candidate becomes a fix of texts, and typed fixes are trimmed and marked live', () => {
  table('fixFromCandidate', [
    [{ title: 'T', artist: 'A', album: 'B', year: 1999, cover: 'https://x', source: 'iTunes', score: 95 },
      { title: 'T', artist: 'A', album: 'B', year: '1999', cover: 'https://x', live: false, source: 'iTunes' }],
    [{ title: 'T' }, { title: 'T', artist: '', album: '', year: '', cover: '', live: false, source: 'you' }],
    [{ title: 'T', artist: null, year: null, source: '' },
      { title: 'T', artist: '', album: '', year: '', cover: '', live: false, source: 'you' }],
  ]);
  const typed = (title, artist, live) => ({ title, artist, album: '', year: '', cover: '', live, source: 'you' });
  table('fixFromTyped', [
    [[' A ', ' Song ', false], typed('Song', 'A', false)],
    [['', '   ', false], null],
    [['A', '', true], null],
    [['A', 'Show at the Hall', true], typed('Show at the Hall (Live)', 'A', true)],
    [['A', 'Show (Live 1999)', true], typed('Show (Live 1999)', 'A', true)],
    [['A', 'Concert for Two', true], typed('Concert for Two', 'A', true)],
    [['A', 'Oliver', true], typed('Oliver (Live)', 'A', true)],
    [['A', 'Alive', true], typed('Alive (Live)', 'A', true)],
  ]);
});

test('a card shows album, year and length, leaving out empty ones, and marks a matching time', () => {
  table('fixCardMeta', [
    [{ album: 'B', year: '1999', duration: 215.4, time_ok: true }, 'B · 1999 · 3:35 ✓ time'],
    [{ album: '', year: '2001', duration: null }, '2001'],
    [{ album: 'B', year: '', duration: 0 }, 'B'],
    [{ time_ok: true }, ' ✓ time'],
    [{}, ''],
  ]);
});

test('the bar counts the run, and after it the result and what waits', () => {
  const run = { done: 3, total: 10, fixed: 2, live: 1 };
  table('fixBarText', [
    [[run, null, 1], '✨ Fixing: 3 / 10 · 2 fixed · 1 need you — you can keep mixing'],
    [[null, { fixed: 4, live: 2 }, 3], '✨ Done: 4 fixed · 2 live left for you · 3 need you to pick'],
    [[null, { fixed: 4, live: 0 }, 0], '✨ Done: 4 fixed · 0 need you to pick'],
    [[null, null, 2], '✨ 2 need you to pick'],
  ]);
});
