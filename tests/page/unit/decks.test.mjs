// The decks script's pure functions, loaded after the main page script into
// a bare context: no document, so neither script starts itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageContext, plain } from './page_scripts.mjs';

const { ctx, table } = pageContext(['app.js', 'decks.js']);

test('times read m:ss, a dash when unknown', () => {
  table('fmtTime', [
    [0, '0:00'], [59.99, '0:59'], [60, '1:00'], [605.4, '10:05'], [3725, '62:05'],
    [-3, '0:00'], [null, '—'], [undefined, '—'], [NaN, '—'], ['12', '—'],
  ]);
});

test('EQ values keep to -26..+6 in half dB, with their angle and tooltip', () => {
  table('eqValue', [[0, 0], [6, 6], [7.9, 6], [-30, -26], [1.24, 1], [1.26, 1.5], [-0.25, 0], ['x', 0]]);
  table('eqAngle', [[-26, -135], [6, 135], [-10, 0], [20, 135], [-100, -135]]);
  table('eqTip', [[-26, 'killed'], [-40, 'killed'], [0, '0 dB'], [2.5, '+2.5 dB'], [-25.5, '-25.5 dB'], [9, '+6 dB']]);
});

test('EQ steps by key, wheel and drag', () => {
  table('eqKeyStep', [
    [[0, 'ArrowUp'], 1], [[0, 'ArrowRight'], 1], [[0, 'ArrowDown'], -1], [[0, 'ArrowLeft'], -1],
    [[6, 'ArrowUp'], 6], [[-26, 'ArrowDown'], -26], [[5.5, 'ArrowUp'], 6], [[0, 'Enter'], null],
  ]);
  table('eqWheelStep', [[[0, -100], 1], [[0, 100], -1], [[0, -3], 1], [[6, -100], 6], [[-26, 53], -26], [[2, 0], 2]]);
  // 0.25 dB per pixel, upward (negative dy) raises.
  table('eqDragValue', [[[0, -4], 1], [[0, 4], -1], [[0, -200], 6], [[0, 1000], -26], [[0, -2], 0.5], [[0, -3], 1], [[0, 21], -5]]);
});

test('the placeholder wave is the same every time, and differs per deck', () => {
  const a = plain(ctx.placeholderWave(0));
  const b = plain(ctx.placeholderWave(1));
  assert.equal(a.length, 800);
  assert.deepEqual(plain(ctx.placeholderWave(0)), a);
  assert.notDeepEqual(a, b);
  for (const w of [a, b]) {
    assert.ok(w.every((v) => Number.isInteger(v) && v >= 31 && v <= 255), 'clamped to 0.12..1 of 255');
  }
  // First values worked by hand: s = 7 -> (7*9301+49297) % 233280 = 114404.
  const first = Math.round(255 * Math.min(1, Math.max(0.12, 0.45 + 0.35 * (114404 / 233280))));
  assert.equal(a[0], first);
});

test('bars take the largest value of their share', () => {
  table('waveBars', [
    [[[1, 5, 2, 8], 2], [5, 8]],
    [[[1, 5, 2, 8], 4], [1, 5, 2, 8]],
    [[[1, 5, 2], 6], [1, 1, 5, 5, 2, 2]],
    [[[3, 9, 4], 1], [9]],
    [[[], 3], []],
    [[[1, 2], 0], []],
  ]);
});

test('the load error hint names the drive, the move, or the error itself', () => {
  const missing = "Can't open the song (No such file or directory (os error 2))";
  const notDir = "Can't open the song (Not a directory (os error 20))";
  table('loadErrorHint', [
    [[missing, '/home/dj/Music/a.mp3'], 'It may have been moved or deleted.'],
    [[notDir, '/home/dj/Music/a.mp3/b.mp3'], 'It may have been moved or deleted.'],
    [[missing, '/media/dj/USB/set/a.mp3'], 'Is drive /media/dj/USB plugged in?'],
    [[missing, '/run/media/dj/Disk 2/a.mp3'], 'Is drive /run/media/dj/Disk 2 plugged in?'],
    [[notDir, '/mnt/crate/a.mp3'], 'Is drive /mnt/crate plugged in?'],
    [[missing, '/media/a.mp3'], 'It may have been moved or deleted.'],
    // Only the exact numbers count: 21, 3 or 200 are other errors.
    [["Can't open the song (Is a directory (os error 21))", '/x'], 'Is a directory (os error 21)'],
    [["Can't open the song (No such process (os error 3))", '/media/dj/USB/a.mp3'], 'No such process (os error 3)'],
    [['That file is not a song we can play', '/x'], 'That file is not a song we can play'],
    [["Can't open the song (" + 'x'.repeat(120) + ')', '/x'], 'x'.repeat(90)],
  ]);
});

test('the free deck', () => {
  const d = (loaded, playing) => ({ loaded, playing });
  table('freeDeckOf', [
    [[[d(false, false), d(false, false)]], 0],
    [[[d(true, false), d(false, false)]], 1],
    [[[d(true, true), d(false, false)]], 1],
    [[[d(true, false), d(true, false)]], 0],
    [[[d(true, true), d(true, false)]], 1],
    [[[d(true, false), d(true, true)]], 0],
    [[[d(true, true), d(true, true)]], 1],
    [[null], 0],
  ]);
});

test('the dominant deck follows crossfader, volume and play state', () => {
  const deck = (playing, volume = 0.8, loaded = true) => ({ loaded, playing, volume, track: { title: 't' } });
  const m = (x, a, b) => ({ controls: { crossfader: x }, decks: [a, b] });
  table('dominantDeck', [
    [m(0.5, deck(true), deck(true)), 0],
    [m(0.51, deck(true), deck(true)), 1],
    [m(0, deck(true), deck(true)), 0],
    [m(1, deck(true), deck(true)), 1],
    [m(0.5, deck(false), deck(true)), 1],
    [m(0.5, deck(true, 0.2), deck(true, 0.8)), 1],
    // 0.707 * 0.25^2 = 0.044 is not above 0.05.
    [m(0.5, deck(true, 0.25), deck(false)), -1],
    [m(0.5, deck(false), deck(false)), -1],
    [m(1, deck(true), deck(false)), -1],
    [null, -1],
  ]);
});

test('song titles and the retry wait', () => {
  table('songTitle', [
    [{ artist: 'The Owls', title: 'Night Drive' }, 'The Owls - Night Drive'],
    [{ artist: '', title: 'Night Drive' }, 'Night Drive'],
    [{ artist: ' The Owls ', title: '  ' }, 'The Owls'],
    [{ artist: '', title: '' }, ''],
    [null, ''],
  ]);
  table('titleRetrySeconds', [[1, 5], [2, 10], [3, 15], [11, 55], [12, 60], [13, 60], [40, 60]]);
});

test('deck card texts', () => {
  const st = (extra) => ({
    loaded: true, playing: false, position: 12.3, duration: 200.9, pitch: 0,
    track: { path: '/m/a.mp3', title: 'Night Drive', artist: 'The Owls', album: 'Late' }, ...extra,
  });
  const texts = (s, i = 0) => plain(ctx.deckTexts(s, i));
  assert.deepEqual(texts(st()), {
    title: 'Night Drive', artist: 'The Owls · Late', big: '-3:08', pos: '0:12', dur: '3:20',
    play: '▶ PLAY', ending: false,
  });
  const none = texts({ loaded: false, playing: false, position: null, duration: null, track: null }, 1);
  assert.deepEqual(none, {
    title: 'Load a song', artist: 'Pick one from the library below — press B', big: '—', pos: '—', dur: '—',
    play: '▶ PLAY', ending: false,
  });
  const cases = [
    [{ track: { path: '/x', title: '', artist: '', album: 'Late' } }, 'title', 'Untitled'],
    [{ track: { path: '/x', title: '', artist: '', album: 'Late' } }, 'artist', 'Late'],
    [{ duration: null }, 'big', '0:12'],
    [{ playing: true }, 'play', '❚❚ PAUSE'],
    [{ playing: true, position: 171 }, 'ending', true],
    [{ playing: true, position: 170.8 }, 'ending', false],
    [{ playing: false, position: 199 }, 'ending', false],
    [{ playing: true, duration: null }, 'ending', false],
  ];
  for (const [extra, key, want] of cases) assert.deepEqual(texts(st(extra))[key], want, JSON.stringify(extra));
  table('pitchText', [[0, 'pitch 0.0%'], [0.035, 'pitch +3.5%'], [-0.08, 'pitch -8.0%'], [-0.0004, 'pitch 0.0%'], [0.0799, 'pitch +8.0%']]);
});

test('the encoder strip', () => {
  const on = (state) => ({ running: true, broadcasting: true, stream: { state } });
  table('stripState', [
    [{}, { text: '● ENCODER OFF', cls: '' }],
    [on('vade'), { text: '● ON AIR', cls: 'vade' }],
    [on('connecting'), { text: '● CONNECTING', cls: 'wait' }],
    [on('reconnecting'), { text: '● RECONNECTING', cls: 'wait' }],
    [{ running: true, broadcasting: false }, { text: '● RECORDING ONLY', cls: 'rec' }],
  ]);
  table('stripServer', [
    [{ server: { host: 'radio.example.com', port: 8000 } }, 'radio.example.com:8000'],
    [{ server: { host: '  ', port: 8000 } }, 'No server set — open the Encoder tab'],
    [null, 'No server set — open the Encoder tab'],
  ]);
  table('stripFormat', [
    [{ audio: { bitrate: 128, mono: false } }, 'MP3 128 kbps'],
    [{ audio: { bitrate: 64, mono: true } }, 'MP3 64 kbps mono'],
  ]);
});

test('the speakers menu lines', () => {
  const devices = [
    { key: 'sink-a', name: 'Desk speakers', kind: 'speakers', is_default: false },
    { key: 'sink-b', name: 'Headphones', kind: 'speakers', is_default: true },
  ];
  assert.deepEqual(plain(ctx.speakerLines(devices, '')), [
    { label: 'Hear the show on:', off: true },
    { label: 'PC default (Headphones)', key: '', chosen: true },
    '-',
    { label: 'Desk speakers', key: 'sink-a', chosen: false },
    { label: 'Headphones', key: 'sink-b', chosen: false },
  ]);
  const picked = plain(ctx.speakerLines([{ ...devices[0], is_default: false }], 'sink-a'));
  assert.deepEqual(picked.slice(1), [
    { label: 'PC default', key: '', chosen: false }, '-', { label: 'Desk speakers', key: 'sink-a', chosen: true },
  ]);
  assert.deepEqual(plain(ctx.speakerLines([], 'sink-a')), [
    { label: 'Hear the show on:', off: true },
    { label: 'No speakers or headphones found — plug them in', off: true },
  ]);
});
