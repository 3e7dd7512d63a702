// The video view's picture and overlay scripts without a browser: the
// preview-to-page mapping against the worker's own framing, the box
// rules, the file-name reading, the song on air, and the now-playing bar
// with its cover lookups against a fake `invoke` the test answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { pageContext, plain } from './page_scripts.mjs';

const settle = () => new Promise((r) => setImmediate(r));
const W = 1280;
const H = 720;
const near = (a, b) => Math.abs(a - b) < 1e-9;

function closeTo(got, want, what) {
  if (want === null || got === null) {
    assert.deepEqual(got, want, what);
    return;
  }
  assert.ok(near(got.x, want.x) && near(got.y, want.y), `${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

test('previewToPage undoes fit, zoom, shift and crop; black bars and points past the picture are off the page', () => {
  const { ctx } = pageContext(['video-picture.js']);
  // [px, py, adjust, wanted page point or null]
  const rows = [
    [0.5, 0.5, {}, { x: 0.5, y: 0.5 }],
    [0, 0, {}, { x: 0, y: 0 }],
    [1, 1, { fit: 'stretch' }, { x: 1, y: 1 }],
    [0.3, 0.7, { fit: 'fit' }, { x: 0.3, y: 0.7 }],
    // half the width cropped: "fit" leaves bars left and right
    [0.1, 0.5, { fit: 'fit', crop_l: 0.25, crop_r: 0.25 }, null],
    [0.75, 0.5, { fit: 'fit', crop_l: 0.25, crop_r: 0.25 }, { x: 0.75, y: 0.5 }],
    [0.375, 0.5, { fit: 'fit', crop_l: 0.25, crop_r: 0.25 }, { x: 0.375, y: 0.5 }],
    // the same crop filled: twice as large, cut top and bottom
    [0, 0, { crop_l: 0.25, crop_r: 0.25 }, { x: 0.25, y: 0.25 }],
    [1, 1, { crop_l: 0.25, crop_r: 0.25 }, { x: 0.75, y: 0.75 }],
    [0, 0, { fit: 'anything else', crop_l: 0.25, crop_r: 0.25 }, { x: 0.25, y: 0.25 }],
    // stretched crop of the top and bottom
    [0.5, 0, { fit: 'stretch', crop_t: 0.1, crop_b: 0.3 }, { x: 0.5, y: 0.1 }],
    [0.5, 0.5, { fit: 'stretch', crop_t: 0.1, crop_b: 0.3 }, { x: 0.5, y: 0.4 }],
    [0.5, 1, { fit: 'stretch', crop_t: 0.1, crop_b: 0.3 }, { x: 0.5, y: 0.7 }],
    // zoomed in and out
    [0, 0, { zoom: 2 }, { x: 0.25, y: 0.25 }],
    [0.25, 0.25, { zoom: 0.5 }, { x: 0, y: 0 }],
    [0.75, 0.75, { zoom: 0.5 }, { x: 1, y: 1 }],
    [0.2, 0.5, { zoom: 0.5 }, null],
    [0.5, 0.8, { zoom: 0.5 }, null],
    // shifted: the picture moves right, its left part uncovered
    [0.5, 0.5, { zoom: 0.5, x: 0.5 }, null],
    [0.75, 0.5, { zoom: 0.5, x: 0.5 }, { x: 0.25, y: 0.5 }],
    [0.99, 0.5, { x: 1 }, null],
    [0.5, 0.1, { y: -0.5 }, { x: 0.5, y: 0.6 }],
    [0.5, 0.6, { y: -0.5 }, null],
    // crops that meet leave a 16-pixel-wide source
    [0.5, 0.5, { crop_l: 0.6, crop_r: 0.45 }, { x: (768 + 8) / 1280, y: 0.5 }],
  ];
  for (const [px, py, a, want] of rows) {
    closeTo(plain(ctx.previewToPage(px, py, W, H, a)), want, `(${px}, ${py}) with ${JSON.stringify(a)}`);
  }
  // 480p is not exactly 16:9
  assert.equal(ctx.previewToPage(0.02, 0.5, 854, 480, { fit: 'fit', crop_l: 0.1 }), null);
  closeTo(plain(ctx.previewToPage(0.5, 0.5, 854, 480, { fit: 'fit', crop_l: 0.1 })), { x: 0.55, y: 0.5 }, '480p centre');
});

test('previewToPage is the inverse of the worker\'s placePicture for a page shown at the picture size', () => {
  const { ctx } = pageContext(['video-worker.js', 'video-picture.js']);
  let seed = 7;
  const rnd = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const fits = ['fill', 'fit', 'stretch'];
  let inside = 0;
  let outside = 0;
  for (let n = 0; n < 1500; n++) {
    const [w, h] = n % 3 === 0 ? [854, 480] : n % 3 === 1 ? [1280, 720] : [1920, 1080];
    const a = {
      fit: fits[n % 3], zoom: 0.5 + rnd() * 2.5, x: rnd() * 2 - 1, y: rnd() * 2 - 1,
      crop_l: rnd() * 0.45, crop_r: rnd() * 0.45, crop_t: rnd() * 0.45, crop_b: rnd() * 0.45,
    };
    const p = ctx.placePicture(w, h, w, h, a);
    // A page point inside the source rectangle, drawn where the worker puts it.
    const u = rnd();
    const v = rnd();
    const cx = p.dx + u * p.dw;
    const cy = p.dy + v * p.dh;
    if (cx >= 0 && cx <= w && cy >= 0 && cy <= h) {
      inside++;
      closeTo(plain(ctx.previewToPage(cx / w, cy / h, w, h, a)), { x: (p.sx + u * p.sw) / w, y: (p.sy + v * p.sh) / h }, JSON.stringify(a));
    }
    // A preview point the drawn picture does not cover.
    const qx = rnd();
    const qy = rnd();
    const covered = qx * w >= p.dx && qx * w <= p.dx + p.dw && qy * h >= p.dy && qy * h <= p.dy + p.dh;
    if (!covered) {
      outside++;
      assert.equal(ctx.previewToPage(qx, qy, w, h, a), null, JSON.stringify([qx, qy, a]));
    }
  }
  assert.ok(inside > 100 && outside > 100, `both kinds tried (${inside}, ${outside})`);
});

test('boxes are at least 0.02 each way and stay inside the picture when drawn, moved or resized', () => {
  const { table } = pageContext(['video-picture.js']);
  const P = (x, y) => ({ x, y });
  table('spanBox', [
    [[P(0.2, 0.3), P(0.2, 0.3)], { x: 0.2, y: 0.3, w: 0.02, h: 0.02 }],
    [[P(0.5, 0.5), P(0.25, 0.75)], { x: 0.25, y: 0.5, w: 0.25, h: 0.25 }],
    [[P(1, 1), P(1, 1)], { x: 0.98, y: 0.98, w: 0.02, h: 0.02 }],
    [[P(0.5, 0.5), P(0.51, 0.5)], { x: 0.5, y: 0.5, w: 0.02, h: 0.02 }],
  ]);
  const box = { x: 0.5, y: 0.5, w: 0.25, h: 0.25 };
  table('movedBox', [
    [[box, 0.125, -0.25], { x: 0.625, y: 0.25 }],
    [[box, 0.5, 0.5], { x: 0.75, y: 0.75 }],
    [[box, -0.75, -1], { x: 0, y: 0 }],
  ]);
  table('resizedBox', [
    [[box, 0.125, 0.125], { w: 0.375, h: 0.375 }],
    [[box, 1, 1], { w: 0.5, h: 0.5 }],
    [[box, -1, -0.24], { w: 0.02, h: 0.02 }],
  ]);
});

test('a video file name reads as artist and title without the video words', () => {
  const { table } = pageContext(['video-overlay.js']);
  const t = (artist, title) => ({ artist, title, album: '' });
  table('trackFromFileName', [
    ['Artist_Name - Song Title (Official Video).mp4', t('Artist Name', 'Song Title')],
    ['Intro (HD).mov', t('', 'Intro')],
    ['Band | Vade at Home.webm', t('Band', 'Vade at Home')],
    ['Band – Song [4K Remaster].mkv', t('Band', 'Song')],
    ['Band — Song (Lyrics).mp4', t('Band', 'Song')],
    ['Band - Song (Remix) [Official Music Video].mp4', t('Band', 'Song (Remix)')],
    ['Band - Song (feat. Someone (Official HD Video)).mp4', t('Band', 'Song')],
    ['Band - Song Official   Music\tVideo.mp4', t('Band', 'Song')],
    ['Band - Song music video.mp4', t('Band', 'Song')],
    ['Band - Song - .mp4', t('Band', 'Song')],
    ['Band - Song |.mp4', t('Band', 'Song')],
    ['AC-DC - Thunder.mp4', t('AC-DC', 'Thunder')],
    ['A - B - C.mp4', t('A', 'B - C')],
    ['Band-Song.mp4', t('', 'Band-Song')],
    ['Just a clip name.mp4', t('', 'Just a clip name')],
    ['Band - Song (Live).mp4', t('Band', 'Song (Live)')],
    ['Band - Song (Videoclip.mp4', t('Band', 'Song (Videoclip')],
    ['Mr. Brown - Song.mov', t('Mr. Brown', 'Song')],
    ['no extension', t('', 'no extension')],
  ]);
});

test('the song on air: the one playing deck, or by the crossfader when both play', () => {
  const { table } = pageContext(['video-overlay.js']);
  const A = { path: '/a.mp3', title: 'A' };
  const B = { path: '/b.mp3', title: 'B' };
  const mix = (pa, pb, x) => ({ decks: [{ playing: pa, track: A }, { playing: pb, track: B }], controls: { crossfader: x } });
  table('onAirTrack', [
    [mix(true, true, 0.5), A],
    [mix(true, true, 0.51), B],
    [mix(true, true, 0), A],
    [mix(false, true, 0), B],
    [mix(true, false, 1), A],
    [mix(false, false, 0.5), null],
    [{ decks: [{ playing: true, track: null }, { playing: false, track: B }] }, null],
    [null, null],
  ]);
});

// The overlay script in a page with a worker, decks, sources and a cover
// lookup the test controls.
function studio() {
  const calls = [];
  const posted = [];
  const invoke = (name, args) => new Promise((resolve, reject) => calls.push({ name, args: plain(args), resolve, reject }));
  const g = {
    invoke, atob, Blob, posted,
    // A decoded picture names its bytes, so the test sees which one arrived.
    createImageBitmap: async (blob) => {
      const text = await blob.text();
      if (text.startsWith('bad')) throw new Error('not a picture');
      return { pic: text, type: blob.type, close() { this.closed = true; } };
    },
    vHooks: { vw: () => g.worker },
    worker: {},
    vPost: (msg, transfer) => posted.push({ msg, transfer: transfer || [] }),
    mix: { decks: [{ playing: false }, { playing: false }], controls: { crossfader: 0.5 } },
    vSource: 'camera',
    vFileName: '',
    vlCur: () => g.cur,
    cur: null,
    soundOn: false,
    fileSoundRunning: () => g.soundOn,
    settings: { server: { station_name: '' }, video: { file_sound: true } },
    vset: () => g.settings.video,
  };
  const { ctx } = pageContext(['video-overlay.js'], g);
  const sent = () => {
    const out = posted.map((p) => ({ ...p.msg.ov, moved: p.transfer.length }));
    posted.length = 0;
    return out.map((o) => JSON.parse(JSON.stringify(o)));
  };
  const play = (deck, track) => {
    g.mix.decks[deck] = { playing: true, track };
  };
  return { ctx, g, calls, sent, play, run: (code) => vm.runInContext(code, ctx) };
}

const dataUrl = (text, type = 'image/png') => `data:${type};base64,${Buffer.from(text).toString('base64')}`;
const song1 = { path: '/music/one.mp3', title: 'One', artist: 'First', album: 'Debut' };
const song2 = { path: '/music/two.mp3', title: 'Two', artist: 'Second', album: '' };

test('the bar follows the deck song once per change, and a cover that answers late is dropped', async () => {
  const s = studio();
  s.play(0, song1);
  s.ctx.followNowPlaying();
  assert.deepEqual(s.sent(), [{ now: { title: 'One', artist: 'First', album: 'Debut' }, cover: null, moved: 0 }]);
  assert.deepEqual(s.calls.map((c) => [c.name, c.args]), [['cover_for', { path: '/music/one.mp3', artist: 'First', title: 'One' }]]);
  s.ctx.followNowPlaying();
  assert.equal(s.calls.length, 1, 'the same song looks nothing up again');

  s.play(0, song2);
  s.ctx.followNowPlaying();
  assert.deepEqual(s.sent(), [{ now: { title: 'Two', artist: 'Second', album: '' }, cover: null, moved: 0 }]);
  s.calls[0].resolve(dataUrl('cover one'));
  await settle();
  await settle();
  assert.deepEqual(s.sent(), [], 'the first song\'s cover came too late');
  s.calls[1].resolve(dataUrl('cover two', 'image/jpeg'));
  await settle();
  await settle();
  assert.deepEqual(s.sent(), [{ cover: { pic: 'cover two', type: 'image/jpeg' }, moved: 1 }]);

  // no cover, and a failed lookup, leave the cover empty
  s.play(0, { path: '/music/three.mp3', title: '', artist: '' });
  s.ctx.followNowPlaying();
  assert.deepEqual(s.sent(), [{ now: { title: 'three', artist: '', album: '' }, cover: null, moved: 0 }]);
  s.calls[2].reject(new Error('offline'));
  s.g.mix.decks[0] = { playing: false };
  s.ctx.followNowPlaying();
  assert.deepEqual(s.sent(), [{ now: null, cover: null, moved: 0 }]);
  await settle();
  assert.deepEqual(s.sent(), []);
});

test('a playlist video takes the bar from an earlier deck song after pickFile, and a new deck song takes it back', () => {
  const s = studio();
  s.play(0, song1);
  s.ctx.followNowPlaying();
  s.sent();
  Object.assign(s.g, { vSource: 'list', soundOn: true, cur: { path: '/videos/Band - Clip (Official Video).mp4', name: 'Band - Clip (Official Video).mp4' } });
  s.ctx.followNowPlaying();
  assert.deepEqual(s.sent(), [], 'the bar stays with the deck until the video is picked');
  assert.equal(s.ctx.videoNowForRadio(), null);

  s.ctx.pickFile();
  s.ctx.followNowPlaying();
  assert.deepEqual(s.sent(), [{ now: { title: 'Clip', artist: 'Band', album: '' }, cover: null, moved: 0 }]);
  assert.deepEqual(s.calls.at(-1).args, { path: '', artist: 'Band', title: 'Clip' });
  assert.deepEqual(plain(s.ctx.videoNowForRadio()), { key: 'file|/videos/Band - Clip (Official Video).mp4', path: '', artist: 'Band', title: 'Clip', album: '' });

  // the same deck song paused and played again is not a new song
  s.g.mix.decks[0].playing = false;
  s.ctx.followNowPlaying();
  s.play(0, song1);
  s.ctx.followNowPlaying();
  assert.deepEqual(s.sent(), []);

  s.play(1, song2);
  s.g.mix.controls.crossfader = 0.9;
  s.ctx.followNowPlaying();
  assert.deepEqual(s.sent(), [{ now: { title: 'Two', artist: 'Second', album: '' }, cover: null, moved: 0 }]);
  assert.equal(s.ctx.videoNowForRadio(), null);

  // a video picked in the same second as a new deck song keeps the bar
  s.play(1, { ...song1, path: '/music/four.mp3' });
  s.ctx.pickFile();
  s.ctx.followNowPlaying();
  assert.deepEqual(s.sent(), [{ now: { title: 'Clip', artist: 'Band', album: '' }, cover: null, moved: 0 }]);
});

test('a video file holds the bar while no deck plays and its sound is on air', () => {
  const s = studio();
  Object.assign(s.g, { vSource: 'file', vFileName: 'Intro (HD).mov', soundOn: true });
  const rows = [
    // [file_sound, capture running, wanted title]
    [true, true, 'Intro'],
    [false, true, null],
    [true, false, null],
  ];
  for (const [setting, running, want] of rows) {
    s.g.settings.video.file_sound = setting;
    s.g.soundOn = running;
    const item = s.ctx.nowPlayingItem();
    assert.equal(item ? item.title : null, want, JSON.stringify([setting, running]));
  }
  s.g.settings.video.file_sound = true;
  s.g.soundOn = true;
  s.ctx.followNowPlaying();
  assert.deepEqual(s.sent(), [{ now: { title: 'Intro', artist: '', album: '' }, cover: null, moved: 0 }]);
  assert.equal(s.calls.length, 0, 'no path and no artist: no cover to look up');
  s.play(0, song1);
  s.ctx.followNowPlaying();
  assert.equal(s.sent()[0].now.title, 'One', 'a deck song that starts takes the bar');
});

test('nothing is sent before the worker exists, and the bar goes out once it does', () => {
  const s = studio();
  s.g.worker = null;
  s.play(0, song1);
  s.ctx.followNowPlaying();
  assert.deepEqual(s.sent(), []);
  assert.equal(s.ctx.videoNowForRadio(), null);
  s.g.worker = {};
  s.ctx.followNowPlaying();
  assert.equal(s.sent()[0].now.title, 'One');
});

test('overlays: the switches, the logo text\'s fallbacks and the logo picture moved to the worker', async () => {
  const s = studio();
  const vs = s.g.settings.video;
  const rows = [
    // [logo_text, station name, wanted logoText]
    ['My Show', 'Radio X', 'My Show'],
    ['   ', 'Radio X', 'Radio X'],
    ['', '', 'VORELL Vade'],
  ];
  for (const [text, station, want] of rows) {
    vs.logo_text = text;
    s.g.settings.server.station_name = station;
    s.ctx.sendOverlays();
    await settle();
    await settle();
    assert.deepEqual(s.sent(), [
      { showLogo: true, showNow: true, showClock: true, showVade: true, logoText: want, moved: 0 },
      { logo: null, moved: 0 },
    ]);
  }
  Object.assign(vs, { show_logo: false, show_now_playing: false, show_clock: false, show_vade: false, logo_image: dataUrl('logo') });
  s.ctx.sendOverlays();
  vs.logo_image = dataUrl('newer logo', 'image/webp');
  s.ctx.sendOverlays();
  await settle();
  await settle();
  const got = s.sent();
  assert.deepEqual(got.filter((o) => 'logoText' in o).map((o) => [o.showLogo, o.showNow, o.showClock, o.showVade]), [[false, false, false, false], [false, false, false, false]]);
  assert.deepEqual(got.filter((o) => 'logo' in o), [{ logo: { pic: 'newer logo', type: 'image/webp' }, moved: 1 }], 'only the newest logo goes');

  vs.logo_image = dataUrl('bad bytes');
  s.ctx.sendOverlays();
  await settle();
  await settle();
  assert.deepEqual(s.sent().filter((o) => 'logo' in o), [{ logo: null, moved: 0 }], 'an undecodable logo is none');
});
