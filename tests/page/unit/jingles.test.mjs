// The jingle pad's pure functions, loaded into a bare context: no
// document, so the script must not start itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageContext, plain } from './page_scripts.mjs';

const { ctx, table } = pageContext(['jingles.js']);

test('the pad taken from a stored value', () => {
  const items = [{ path: '/j/a.mp3', name: 'a' }];
  table('jinPadFrom', [
    [{ items, dip: false }, { items, dip: false }],
    [{ items, dip: true }, { items, dip: true }],
    [{ items }, { items, dip: true }],
    [{ items, dip: 0 }, { items, dip: true }],
    [{ items, dip: 'false' }, { items, dip: true }],
    [{ items: {}, dip: false }, null],
    [[1, 2], null],
    ['text', null],
    [null, null],
  ]);
});

test('a name is the file name without its folder and last extension', () => {
  table('jinNameOf', [
    ['/music/ids/Station ID.v2.mp3', 'Station ID.v2'],
    ['/music/Drop', 'Drop'],
    ['/music/.hidden', '.hidden'],
    ['/music/back\\slash.ogg', 'back\\slash'],
    ['Sweeper.wav', 'Sweeper'],
    ['', ''],
  ]);
});

test('picked songs are appended once each, in order', () => {
  const items = [{ path: '/j/a.mp3', name: 'Mine' }];
  const picked = [{ path: '/j/b.mp3' }, { path: '/j/a.mp3' }, { path: '/j/b.mp3' }, { title: 'no path' }, { path: '/j/c.flac' }];
  assert.equal(ctx.jinAppendPicked(items, picked), 5);
  assert.deepEqual(plain(items), [
    { path: '/j/a.mp3', name: 'Mine' }, { path: '/j/b.mp3', name: 'b' }, { path: '/j/c.flac', name: 'c' },
  ]);
  assert.equal(ctx.jinAppendPicked(items, []), 0);
  assert.equal(ctx.jinAppendPicked(items, null), 0);
  assert.equal(items.length, 3);
});

test('what plays and how far it is', () => {
  const j = (playing, position, duration) => ({ jingle: { playing, position, duration, track: { path: '/j/a.mp3' } } });
  assert.equal(ctx.jinPlaying(null), null);
  assert.equal(ctx.jinPlaying({ jingle: null }), null);
  assert.equal(ctx.jinPlaying(j(false, 1, 2)), null);
  assert.equal(ctx.jinPlaying(j(true, 1, 2)).track.path, '/j/a.mp3');
  table('jinProgress', [
    [{ position: 1, duration: 4 }, 25],
    [{ position: 5, duration: 4 }, 100],
    [{ position: 1, duration: null }, 0],
    [{ position: 1, duration: 0 }, 0],
    [{ position: null, duration: 4 }, 0],
    [null, 0],
  ]);
});
