// The library and AutoDJ scripts' pure functions, loaded after the scripts
// they build on into a bare context: no document, so none of them starts
// itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageContext, plain } from './page_scripts.mjs';

const { ctx, table } = pageContext(['app.js', 'ctxmenu.js', 'decks.js', 'library-list.js', 'autodj.js']);

const song = (title, artist = '', album = '', duration = null, path = '/m/' + title + '.mp3') =>
  ({ path, title, artist, album, duration });

test('links are told by their scheme in any case, and named after their host', () => {
  table('isLink', [
    ['http://radio.example/live', true], ['HTTPS://radio.example', true], ['Http://x', true],
    ['ftp://radio.example', false], ['/music/http://x.mp3', false], [' http://x', false], ['', false], [null, false],
  ]);
  table('linkHost', [
    ['http://radio.example:8000/live?x=1#vorell=5;a', 'radio.example:8000'],
    ['https://a.example?q=/b', 'a.example'],
    ['HTTP://host.example', 'host.example'],
    ['http://host.example#frag/x', 'host.example'],
  ]);
});

test('total times round down to whole minutes and show hours from one hour on', () => {
  table('totalTime', [
    [[[]], '0 min'],
    [[[{ duration: 59.9 }]], '0 min'],
    [[[{ duration: 3599.9 }]], '59 min'],
    [[[{ duration: 3600 }]], '1 h 0 min'],
    [[[{ duration: 3000 }, { duration: 700 }, { duration: null }, {}]], '1 h 1 min'],
    [[[{ duration: 36000 * 3 + 125 }]], '30 h 2 min'],
  ]);
});

test('the cover tag takes its hue from the artist, else the title, and shows its first letter', () => {
  // Worked by hand: 7 -> (7*31 + 65) % 360 = 282 -> (282*31 + 98) % 360 = 200.
  table('coverDot', [
    [{ artist: 'Ab', title: 'x' }, { hue: 200, letter: 'A', background: 'hsl(200, 45%, 32%)' }],
    [{ artist: '', title: 'Ab' }, { hue: 200, letter: 'A', background: 'hsl(200, 45%, 32%)' }],
    [{ artist: ' ', title: 'zed' }, { hue: (7 * 31 + 32) % 360, letter: 'Z', background: 'hsl(249, 45%, 32%)' }],
    [{ artist: '', title: '' }, { hue: 7, letter: '?', background: 'hsl(7, 45%, 32%)' }],
    // One step per character, from its first UTF-16 unit (0xD83D here).
    [{ artist: '😀x', title: '' }, { hue: 314, letter: '😀', background: 'hsl(314, 45%, 32%)' }],
  ]);
});

test('a song is inside a folder only below a "/" after the folder', () => {
  table('inFolder', [
    [['/m/a/b.mp3', '/m/a'], true], [['/m/a/b.mp3', '/m/a/'], true], [['/m/a/x/y.mp3', '/m/a//'], true],
    [['/m/ab/c.mp3', '/m/a'], false], [['/m/a', '/m/a'], false], [['/m/a\\b.mp3', '/m/a'], false],
  ]);
});

test('the stored sort reads back, anything broken is no sort, and a header click cycles it', () => {
  table('readLibSort', [
    ['{"key":"title","dir":-1}', { key: 'title', dir: -1 }],
    ['{"key":"duration","dir":1}', { key: 'duration', dir: 1 }],
    ['{"key":"path","dir":1}', { key: '', dir: 1 }],
    ['{"key":"album","dir":7}', { key: 'album', dir: 1 }],
    ['not json', { key: '', dir: 1 }], [null, { key: '', dir: 1 }], ['"title"', { key: '', dir: 1 }],
  ]);
  table('nextSort', [
    [[{ key: '', dir: 1 }, 'title'], { key: 'title', dir: 1 }],
    [[{ key: 'title', dir: 1 }, 'title'], { key: 'title', dir: -1 }],
    [[{ key: 'title', dir: -1 }, 'title'], { key: '', dir: 1 }],
    [[{ key: 'title', dir: -1 }, 'artist'], { key: 'artist', dir: 1 }],
  ]);
});

test('shown songs: source, hidden missing songs, every search word anywhere, then the sort', () => {
  const lib = {
    folders: ['/m/rock'],
    files: ['/x/single.mp3'],
    songs: [
      song('Live Beat', 'Anyone', '', 200, '/m/rock/1.mp3'),
      song('Beat It', 'Someone', 'Live at Home', 100, '/m/rock/2.mp3'),
      song('Quiet', 'Live Band', '', null, '/m/pop/3.mp3'),
      song('Single', 'Solo', '', 50, '/x/single.mp3'),
    ],
  };
  const titles = (...args) => plain(ctx.filterSongs(lib, ...args)).map((s) => s.title);
  const none = { key: '', dir: 1 };
  assert.deepEqual(titles('all', new Set(), false, '', none), ['Live Beat', 'Beat It', 'Quiet', 'Single']);
  assert.deepEqual(titles('/m/rock', new Set(), false, '', none), ['Live Beat', 'Beat It']);
  assert.deepEqual(titles('files', new Set(), false, '', none), ['Single']);
  assert.deepEqual(titles('all', new Set(), false, '  BEAT   live ', none), ['Live Beat', 'Beat It']);
  assert.deepEqual(titles('all', new Set(), false, 'nothing', none), []);
  const gone = new Set(['/m/rock/1.mp3']);
  assert.deepEqual(titles('all', gone, true, '', none), ['Beat It', 'Quiet', 'Single']);
  assert.deepEqual(titles('all', gone, false, '', none), ['Live Beat', 'Beat It', 'Quiet', 'Single']);
  // No duration counts 0; equal keys keep the library's order.
  assert.deepEqual(titles('all', new Set(), false, '', { key: 'duration', dir: 1 }), ['Quiet', 'Single', 'Beat It', 'Live Beat']);
  assert.deepEqual(titles('all', new Set(), false, '', { key: 'album', dir: 1 }), ['Live Beat', 'Quiet', 'Single', 'Beat It']);
});

test('text sorts ignore case and accents and read digit runs as numbers', () => {
  const songs = ['Track 10', 'track 9', 'Éclair', 'apple', '', 'eclair 2'].map((t) => song(t));
  const sorted = (dir) => plain(ctx.sortSongs(songs, { key: 'title', dir })).map((s) => s.title);
  assert.deepEqual(sorted(1), ['', 'apple', 'Éclair', 'eclair 2', 'track 9', 'Track 10']);
  assert.deepEqual(sorted(-1), ['Track 10', 'track 9', 'eclair 2', 'Éclair', 'apple', '']);
});

test('the message line counts the shown songs and says when only 400 are drawn', () => {
  const many = Array.from({ length: 401 }, (_, k) => song('s' + k, '', '', 60));
  const tip = ' · tip: click to highlight, Ctrl / Shift-click for many, Ctrl+A for all';
  table('libMessage', [
    [[[], 0], ''],
    [[[], 3], '0 songs · 0 min' + tip],
    [[[song('a', '', '', 61)], 1], '1 songs · 1 min' + tip],
    [[many.slice(0, 400), 401], '400 songs · 6 h 40 min' + tip],
    [[many, 1000], '401 songs · 6 h 41 min · showing the first 400, search to find the rest' + tip],
  ]);
});

test('clicks highlight one, toggle with Ctrl, add a range with Shift', () => {
  const shown = ['a', 'b', 'c', 'd', 'e'];
  const pick = (sel, last, path, mods) => {
    const r = ctx.clickPick(new Set(sel), last, path, shown, mods);
    return { selected: [...r.selected].sort(), lastPick: r.lastPick };
  };
  const plainClick = { shift: false, ctrl: false };
  assert.deepEqual(pick([], null, 'b', plainClick), { selected: ['b'], lastPick: 'b' });
  assert.deepEqual(pick(['a', 'c'], 'a', 'b', plainClick), { selected: ['b'], lastPick: 'b' });
  // The only highlighted song clicked again: the highlight goes.
  assert.deepEqual(pick(['b'], 'b', 'b', plainClick), { selected: [], lastPick: 'b' });
  assert.deepEqual(pick(['b'], 'b', 'd', { shift: false, ctrl: true }), { selected: ['b', 'd'], lastPick: 'd' });
  assert.deepEqual(pick(['b', 'd'], 'b', 'd', { shift: false, ctrl: true }), { selected: ['b'], lastPick: 'd' });
  assert.deepEqual(pick(['a'], 'd', 'b', { shift: true, ctrl: false }), { selected: ['a', 'b', 'c', 'd'], lastPick: 'd' });
  // A last pick that is no longer shown adds nothing.
  assert.deepEqual(pick(['x'], 'x', 'c', { shift: true, ctrl: false }), { selected: ['x'], lastPick: 'x' });
  assert.deepEqual(pick([], null, 'c', { shift: true, ctrl: false }), { selected: [], lastPick: null });
});

test('the missing bar names unplugged drives, else counts songs moved or deleted', () => {
  table('missingText', [
    [[['/media/dj/USB/a.mp3', '/media/dj/USB/b.mp3'], ['/media/dj/USB']],
      "⚠ Drive /media/dj/USB is not plugged in — 2 songs can't play."],
    [[['/mnt/a/x.mp3', '/run/media/dj/B/y.mp3', '/home/dj/z.mp3'], ['/mnt/a', '/run/media/dj/B']],
      "⚠ Drive /mnt/a, /run/media/dj/B are not plugged in — 3 songs can't play."],
    // A drive none of these paths lies on (the other bar's) is not named.
    [[['/home/dj/z.mp3'], ['/mnt/a']], "⚠ 1 song can't be found (moved or deleted)."],
    [[['/mnt/ab/z.mp3'], ['/mnt/a']], "⚠ 1 song can't be found (moved or deleted)."],
    [[['/home/a.mp3', '/home/b.mp3'], []], "⚠ 2 songs can't be found (moved or deleted)."],
  ]);
  table('missingKeyOf', [
    [{ missing: [], drives: [] }, '|'],
    [{ missing: ['/a', '/b'], drives: ['/mnt/x'] }, '/a\n/b|/mnt/x'],
  ]);
});

test('relay links: URL before "#", minutes clamped, name encoded; the box fills the gaps', () => {
  table('makeLink', [
    [['  http://h.example/x#old ', ' Skyline FM ', 30], 'http://h.example/x#vorell=30;Skyline%20FM'],
    [['http://h.example', 'a/b&ü(!)', 0], 'http://h.example#vorell=1;a%2Fb%26%C3%BC(!)'],
    [['http://h.example', 'x', 2000], 'http://h.example#vorell=1440;x'],
    [['http://h.example', 'x', 12.9], 'http://h.example#vorell=12;x'],
  ]);
  table('linkMinutes', [['', 60], ['0', 60], ['abc', 60], ['30', 30], ['12.7', 12], ['2000', 1440], ['-5', 1], [' 45 ', 45]]);
  table('linkUrl', [['radio.example/x', 'http://radio.example/x'], [' HTTPS://a.example ', 'HTTPS://a.example'], ['  ', '']]);
  table('linkSong', [
    [['http://radio.example:8000/live', '  ', '0'], {
      path: 'http://radio.example:8000/live#vorell=60;radio.example%3A8000', title: 'radio.example:8000',
      artist: '', album: '📡 Relay', duration: 3600,
    }],
    [['http://r.example/s', 'Night', '2000'], {
      path: 'http://r.example/s#vorell=1440;Night', title: 'Night', artist: '', album: '📡 Relay', duration: 86400,
    }],
  ]);
});

test('list entries show links in minutes and songs in m:ss; the footer sums what is left', () => {
  table('queueLength', [
    [{ path: 'http://r.example#vorell=90;x', duration: 5400 }, '90 min'],
    [{ path: 'http://r.example', duration: null }, '60 min'],
    [{ path: '/m/a.mp3', duration: 75.5 }, '1:15'],
    [{ path: '/m/a.mp3', duration: null }, '—'],
  ]);
  const songs = [{ duration: 3000 }, { duration: 700 }, { duration: 130 }];
  table('queueFootText', [
    [{ songs: [], index: null, dirty: true }, ''],
    [{ songs: songs.slice(0, 1), index: null, dirty: false }, '1 song · 50 min'],
    [{ songs, index: 1, dirty: false }, '3 songs · 1 h 3 min · 13 min left'],
    [{ songs, index: 0, dirty: true }, '3 songs · 1 h 3 min · 1 h 3 min left · not saved'],
  ]);
});

test('list edits keep the index on the song that was current', () => {
  const list = ['a', 'b', 'c', 'd'].map((t) => song(t));
  const titles = (r) => ({ titles: r.songs.map((s) => s.title), index: r.index });
  const move = (index, from, to) => titles(ctx.moveSong(list, index, from, to));
  assert.deepEqual(move(1, 1, 3), { titles: ['a', 'c', 'd', 'b'], index: 3 });
  assert.deepEqual(move(1, 3, 0), { titles: ['d', 'a', 'b', 'c'], index: 2 });
  assert.deepEqual(move(null, 0, 99), { titles: ['b', 'c', 'd', 'a'], index: null });
  assert.deepEqual(move(2, 0, -4), { titles: ['a', 'b', 'c', 'd'], index: 2 });

  const ins = (index, at) => titles(ctx.insertSongs(list, index, at, [song('x'), song('y')]));
  assert.deepEqual(ins(1, 1), { titles: ['a', 'x', 'y', 'b', 'c', 'd'], index: 3 });
  assert.deepEqual(ins(1, 2), { titles: ['a', 'b', 'x', 'y', 'c', 'd'], index: 1 });
  assert.deepEqual(ins(null, 9), { titles: ['a', 'b', 'c', 'd', 'x', 'y'], index: null });

  const rm = (index, at) => titles(ctx.removeSong(list, index, at));
  assert.deepEqual(rm(2, 0), { titles: ['b', 'c', 'd'], index: 1 });
  assert.deepEqual(rm(2, 3), { titles: ['a', 'b', 'c'], index: 2 });
  assert.deepEqual(rm(2, 2), { titles: ['a', 'b', 'd'], index: null });

  const drop = (index, gone) => {
    const r = ctx.withoutMissing(list, index, new Set(gone.map((t) => '/m/' + t + '.mp3')));
    return { ...titles(r), dropped: r.dropped };
  };
  assert.deepEqual(drop(3, ['a', 'c']), { titles: ['b', 'd'], index: 1, dropped: 2 });
  assert.deepEqual(drop(2, ['c']), { titles: ['a', 'b', 'd'], index: null, dropped: 1 });
  assert.deepEqual(drop(0, []), { titles: ['a', 'b', 'c', 'd'], index: 0, dropped: 0 });
});

test('a drop moves a list entry, or inserts the library songs it carries', () => {
  const list = ['a', 'b', 'c'].map((t) => song(t));
  const lib = ['x', 'y', 'z'].map((t) => song(t));
  const drop = (index, p, data) => {
    const r = ctx.dropSongs(list, index, p, { row: '', songs: '', song: '', ...data }, lib);
    return r && { titles: r.songs.map((s) => s.title), index: r.index };
  };
  // From above, the entry lands before the one it was dropped on.
  assert.deepEqual(drop(0, 2, { row: '0' }), { titles: ['b', 'a', 'c'], index: 1 });
  assert.deepEqual(drop(0, 3, { row: '0' }), { titles: ['b', 'c', 'a'], index: 2 });
  assert.deepEqual(drop(null, 0, { row: '2' }), { titles: ['c', 'a', 'b'], index: null });
  assert.deepEqual(drop(null, 0, { row: '7' }), null);
  const many = JSON.stringify(['/m/z.mp3', '/gone.mp3', '/m/x.mp3']);
  assert.deepEqual(drop(1, 1, { songs: many, song: '/m/z.mp3' }), { titles: ['a', 'z', 'x', 'b', 'c'], index: 3 });
  assert.deepEqual(drop(1, 3, { songs: JSON.stringify(['/m/y.mp3']), song: '/m/y.mp3' }), { titles: ['a', 'b', 'c', 'y'], index: 1 });
  assert.deepEqual(drop(1, 3, { song: '/not/in/library.mp3' }), null);
  assert.deepEqual(drop(1, 3, {}), null);
});
